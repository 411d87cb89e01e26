/*
 * Stores one journal row through the handler's prepared upsert: the fields that are set become an
 * item, which is bound to the statement. A failed write is logged and returned as false.
 */
#include "sync/schangelisthandler.h"

#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "protocol/zvutils.h"

bool SChangeListHandler::addChangeList(const ZVChangeListRow &row)
{
    ZVItem item;
    const QList<QPair<const char *, QString>> texts{
        {"id", row.id}, {"item_id", row.item_id}, {"name", row.name}, {"value", row.value}, {"store", row.store}};
    for (const auto &t : texts)
        if (!t.second.isNull())
            item.setValue(QString::fromLatin1(t.first), t.second);
    // A null id was never set, but an empty one passed the test above and would be bound as a
    // value.
    if (row.id.isEmpty())
        item.remove(QStringLiteral("id")); // the database assigns it
    if (row.created_on.isValid())
        item.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(row.created_on));
    const QSqlDatabase db = database();
    QSqlQuery q = zvPrepared(db, m_upsert);
    bindRow(q, m_desc.table, m_placeholders, item, db);
    if (q.exec())
        return true;
    logWriteFailure(m_desc.failureLabel, q);
    return false;
}
