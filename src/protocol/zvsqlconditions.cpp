#include "protocol/zvsqlconditions.h"

#include <QSqlQuery>
#include <QSqlRecord>

#include "protocol/zvutils.h"

QString sqlDateTime(const QDateTime &d)
{
    return QStringLiteral("STR_TO_DATE('") + ZVUtils::dateToString(d)
        + QStringLiteral("', '%Y-%m-%d %H:%i:%s')");
}

QString periodCondition(const QDateTime &start, const QDateTime &end, const QString &column)
{
    if (start.isValid() && end.isValid())
        return column + QStringLiteral(" BETWEEN ") + sqlDateTime(start) + QStringLiteral(" AND ") + sqlDateTime(end);
    if (start.isValid())
        return column + QStringLiteral(" >= ") + sqlDateTime(start);
    if (end.isValid())
        return column + QStringLiteral(" <= ") + sqlDateTime(end);
    return QString();
}

QString textPeriodCondition(const QDateTime &start, const QDateTime &end, const QString &column)
{
    return periodCondition(start, end, QStringLiteral("STR_TO_DATE(") + column + QStringLiteral(", '%Y-%m-%d %H:%i:%s')"));
}

QString timeRangeCondition(const QDateTime &start, const QDateTime &end, const QString &column)
{
    const QString c = periodCondition(start, end, column);
    return c.isEmpty() ? c : QStringLiteral(" AND ") + c;
}

QString createdOnCondition(const QDateTime &start, const QDateTime &end)
{
    return timeRangeCondition(start, end, QStringLiteral("created_on"));
}

QString textTimeRangeCondition(const QDateTime &start, const QDateTime &end, const QString &column)
{
    const QString c = textPeriodCondition(start, end, column);
    return c.isEmpty() ? c : QStringLiteral(" AND ") + c;
}

void queryRowToJson(QJsonObject &obj, const QSqlQuery &query)
{
    const QSqlRecord rec = query.record();
    const bool onRow = query.isValid();
    for (int i = 0; i < rec.count(); ++i)
        obj.insert(rec.fieldName(i), onRow ? rec.value(i).toString() : QString());
}

QDateTime dayStartOf(const QDateTime &d) { return ZVUtils::startOfDay(d); }
QDateTime dayEndOf(const QDateTime &d) { return ZVUtils::endOfDay(d); }
QDateTime weekStartOf(const QDateTime &d) { return ZVUtils::startOfWeek(d); }
QDateTime weekEndOf(const QDateTime &d) { return ZVUtils::endOfWeek(d); }
QDateTime monthStartOf(const QDateTime &d) { return ZVUtils::startOfMonth(d); }
QDateTime monthEndOf(const QDateTime &d) { return ZVUtils::endOfMonth(d); }
QDateTime yearStartOf(const QDateTime &d) { return ZVUtils::startOfYear(d); }
QDateTime yearEndOf(const QDateTime &d) { return ZVUtils::endOfYear(d); }
QString dateTimeText(const QDateTime &d) { return ZVUtils::dateToString(d); }
QString inCondition(const QStringList &items) { return ZVUtils::genInCond(items); }
