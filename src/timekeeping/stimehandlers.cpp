#include "timekeeping/stimehandlers.h"

#include <QSqlQuery>
#include <QSqlRecord>

#include "protocol/zvsqlconditions.h"
#include "access/saccess.h"

STimeHandler::STimeHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                           const SEntityDesc &desc, const STimeRules &rules)
    : SEntityHandler(server, personManager, parent, desc), m_rules(rules)
{
}

QStringList STimeHandler::storesOf(const ZVEntityIq &request)
{
    if (m_rules.trainingStore.isEmpty())
        return SEntityHandler::storesOf(request);
    // Steps name no store: they belong to the store of their training (the
    // one a set names, and that of the stored step). A step whose training
    // is gone, belongs to no store, or is none belongs to no one: the
    // operators'. So no step waits for a training another store creates.
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef()) {
        QStringList trainings;
        if (request.type() == QXmppIq::Set)
            trainings << row.value(m_rules.trainingStore);
        if (!row.getId().isEmpty()) {
            QSqlQuery q(database());
            q.prepare(QStringLiteral("SELECT training_id FROM %1 WHERE id=?").arg(m_desc.table));
            q.addBindValue(row.getId());
            if (!q.exec())
                stores << SStoreAccess::noStore(); // unknown: operators only
            while (q.next())
                trainings << q.value(0).toString();
        }
        for (const QString &t : qAsConst(trainings)) {
            bool found = false;
            if (!t.isEmpty()) {
                QSqlQuery q(database());
                q.prepare(QStringLiteral("SELECT store FROM training_tb WHERE id=?"));
                q.addBindValue(t);
                if (q.exec())
                    while (q.next()) {
                        found = true;
                        stores << SStoreAccess::storedStore(q.value(0));
                    }
            }
            if (!found)
                stores << SStoreAccess::noStore();
        }
    }
    return stores;
}

void STimeHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    const QVariant key = query.lastInsertId();
    if (!m_rules.autoKeyAttr.isEmpty() && key.isValid() && key.toLongLong() != 0)
        row.setValue(m_rules.autoKeyAttr, key.toString());
}

QString STimeChartSearchHandler::overlapCondition(const QDateTime &start, const QDateTime &end)
{
    const QString s = sqlDateTime(start);
    const QString e = sqlDateTime(end);
    return QStringLiteral(" AND ( (") + s + QStringLiteral(" BETWEEN start AND end) ") + QStringLiteral(" OR ")
        + QStringLiteral("(") + e + QStringLiteral(" BETWEEN start AND end) ") + QStringLiteral(" OR ")
        + QStringLiteral(" (start ") + QStringLiteral(" BETWEEN ") + s + QStringLiteral(" AND ") + e
        + QStringLiteral(" ) ") + QStringLiteral(" OR ") + QStringLiteral(" (end ") + QStringLiteral(" BETWEEN ") + s
        + QStringLiteral(" AND ") + e + QStringLiteral(" ) ") + QStringLiteral(" ) ");
}

QString STimeChartSearchHandler::statement(const ZVIdSearchIq &request, QString *refused) const
{
    const QString reason = request.sql().isEmpty() ? QString() : SqlGuard::check(request.sql(), m_desc.rule);
    if (!reason.isEmpty()) {
        if (refused)
            *refused = reason;
        return QString();
    }
    if (request.sql().isEmpty())
        return overlapCondition(request.start(), request.end());
    // The overlap applies to the rows the text reads, whatever follows its
    // condition (GROUP BY, ORDER BY, LIMIT...).
    QString why;
    const QString text = SqlGuard::withCondition(
        request.sql(), overlapCondition(request.start(), request.end()).mid(QStringLiteral(" AND ").size()), &why);
    if (!why.isEmpty() && refused)
        *refused = why;
    return text;
}
