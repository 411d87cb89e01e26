#include "protocol/zvsqlconditions.h"

#include <QSqlQuery>
#include <QSqlRecord>

#include <functional>

#include "protocol/zvutils.h"

QString sqlDateTime(const QDateTime &d)
{
    return QStringLiteral("STR_TO_DATE('") + ZVUtils::dateToString(d)
        + QStringLiteral("', '%Y-%m-%d %H:%i:%s')");
}

namespace {
// The period's condition on `column`, each bound as `bound` writes it.
QString period(const QDateTime &start, const QDateTime &end, const QString &column,
               const std::function<QString(const QDateTime &)> &bound)
{
    if (start.isValid() && end.isValid()) {
        // The start's bound first (a bound may be a placeholder).
        const QString from = bound(start);
        return column + QStringLiteral(" BETWEEN ") + from + QStringLiteral(" AND ") + bound(end);
    }
    if (start.isValid())
        return column + QStringLiteral(" >= ") + bound(start);
    if (end.isValid())
        return column + QStringLiteral(" <= ") + bound(end);
    return QString();
}
}

QString periodCondition(const QDateTime &start, const QDateTime &end, const QString &column)
{
    return period(start, end, column, sqlDateTime);
}

QString boundPeriodCondition(const QDateTime &start, const QDateTime &end, const QString &column, QVariantList &binds)
{
    return period(start, end, column, [&binds](const QDateTime &d) {
        binds << ZVUtils::dateToString(d);
        return QStringLiteral("STR_TO_DATE(?, '%Y-%m-%d %H:%i:%s')");
    });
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
