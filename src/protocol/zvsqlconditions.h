#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <QVariantList>

class QSqlQuery;

// Date-time inside SQL text: STR_TO_DATE('yyyy-MM-dd hh:mm:ss', '%Y-%m-%d %H:%i:%s').
// The value comes from a QDateTime, never from station text.
QString sqlDateTime(const QDateTime &d);

// The period as a condition on a column: "<column> BETWEEN <start> AND <end>"
// for two bounds, "<column> >= <start>" or "<column> <= <end>" for the one
// bound given (an invalid date-time is no bound), empty text for none.
QString periodCondition(const QDateTime &start, const QDateTime &end, const QString &column);
// The same with the bounds as placeholders, their values appended to
// `binds` (a statement with values runs prepared: its rows come in the
// database's binary form, which the client keeps in about half the memory
// of the text form).
QString boundPeriodCondition(const QDateTime &start, const QDateTime &end, const QString &column, QVariantList &binds);
// The same for a column that holds date-times as text.
QString textPeriodCondition(const QDateTime &start, const QDateTime &end, const QString &column);

// " AND " followed by periodCondition, or empty text when there is no bound.
QString timeRangeCondition(const QDateTime &start, const QDateTime &end, const QString &column);
QString createdOnCondition(const QDateTime &start, const QDateTime &end);
// The same for a column that holds date-times as text.
QString textTimeRangeCondition(const QDateTime &start, const QDateTime &end, const QString &column);

// Every column of the query's current row as a JSON string member.
void queryRowToJson(QJsonObject &obj, const QSqlQuery &query);

QDateTime dayStartOf(const QDateTime &d);
QDateTime dayEndOf(const QDateTime &d);
QDateTime weekStartOf(const QDateTime &d);
QDateTime weekEndOf(const QDateTime &d);
QDateTime monthStartOf(const QDateTime &d);
QDateTime monthEndOf(const QDateTime &d);
QDateTime yearStartOf(const QDateTime &d);
QDateTime yearEndOf(const QDateTime &d);
QString dateTimeText(const QDateTime &d);
QString inCondition(const QStringList &items);
