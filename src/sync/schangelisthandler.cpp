#include "sync/schangelisthandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "sync/syncaccess.h"
#include "sync/zvsyncstanzas.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvchangelist");

QVariant textOrNull(const QString &s) { return s.isNull() ? QVariant(QVariant::String) : QVariant(s); }

void bindJournalRow(QSqlQuery &q, const ZVChangeListRow &row)
{
    q.bindValue(QStringLiteral(":id"), row.id.isEmpty() ? QVariant(QVariant::String) : QVariant(row.id));
    q.bindValue(QStringLiteral(":item_id"), textOrNull(row.item_id));
    q.bindValue(QStringLiteral(":name"), textOrNull(row.name));
    q.bindValue(QStringLiteral(":value"), textOrNull(row.value));
    q.bindValue(QStringLiteral(":store"), textOrNull(row.store));
    q.bindValue(QStringLiteral(":created_on"),
                row.created_on.isValid() ? QVariant(row.created_on) : QVariant(QVariant::DateTime));
}

ZVChangeListRow journalRow(const ZVItem &item)
{
    ZVChangeListRow row;
    row.id = item.value(QStringLiteral("id"));
    row.item_id = item.value(QStringLiteral("item_id"));
    row.name = item.value(QStringLiteral("name"));
    row.value = item.value(QStringLiteral("value"));
    row.store = item.value(QStringLiteral("store"));
    row.created_on = ZVUtils::stringToDate(item.value(QStringLiteral("created_on")));
    return row;
}
}

SChangeListHandler::SChangeListHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

bool SChangeListHandler::addChangeList(const ZVChangeListRow &row)
{
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("change_list_tb")));
    bindJournalRow(q, row);
    if (q.exec())
        return true;
    logWriteFailure(QStringLiteral("error inserting change list : "), q);
    return false;
}

void SChangeListHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SChangeListHandler::get, &SChangeListHandler::set);
}

void SChangeListHandler::get(ZVChangeListIq &request)
{
    if (!allowStores(request, {request.store()})) {
        refuse(request, kNs, QStringLiteral("store access"));
        return;
    }
    ZVChangeListIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QStringList found;
    for (const ZVItem &r : request.itemsRef()) {
        QSqlQuery q(database());
        q.prepare(ZVSql::select(QStringLiteral("change_list_tb")) + QStringLiteral(" WHERE id=?"));
        q.addBindValue(r.value(QStringLiteral("id")).isNull() ? QString(QLatin1String("")) : r.value(QStringLiteral("id")));
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        while (q.next()) {
            ZVItem row(r);
            for (const char *col : {"item_id", "store", "name", "value"}) {
                const QVariant v = q.value(QString::fromLatin1(col));
                if (v.isNull())
                    row.remove(QString::fromLatin1(col));
                else
                    row.setValue(QString::fromLatin1(col), v.toString());
            }
            const QDateTime created = q.value(QStringLiteral("created_on")).toDateTime();
            if (created.isValid())
                row.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(created));
            else
                row.remove(QStringLiteral("created_on"));
            // A record of no store is an operator's to read.
            found << SStoreAccess::storedStore(q.value(QStringLiteral("store")));
            reply.addItem(row);
        }
    }
    // Records reached by id: each must belong to a store the sender may read.
    if (!allowStores(request, found)) {
        refuse(request, kNs, QStringLiteral("store access"));
        return;
    }
    send(reply);
}

void SChangeListHandler::set(ZVChangeListIq &request)
{
    QStringList stores{request.store()};
    QStringList ids;
    for (const ZVItem &r : request.itemsRef()) {
        stores << r.value(QStringLiteral("store"));
        ids << r.value(QStringLiteral("id"));
    }
    // A stored record of no store is an operator's to overwrite.
    for (const QString &stored : SyncAccess::storedValues(database(), QStringLiteral("change_list_tb"),
                                                          QStringLiteral("store"), QStringLiteral("id"), ids))
        stores << SStoreAccess::storedStore(stored);
    if (!allowStores(request, stores)) {
        refuse(request, kNs, QStringLiteral("store access"));
        return;
    }
    ZVChangeListIq reply;
    reply.setId(request.id());
    reply.setFrom(request.from());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("change_list_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        bindJournalRow(q, journalRow(r));
        if (q.exec()) {
            reply.addItem(r);
        } else {
            logWriteFailure(QStringLiteral("error inserting change list : "), q);
            reply.setType(QXmppIq::Error);
        }
    }
    send(reply);
    Q_EMIT changeListChanged(reply);
}

SSearchDesc changeListSearchDesc()
{
    SSearchDesc d = SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvchangelistsearch"),
                                                  QStringLiteral("change_list_tb"));
    d.shape = SSearchDesc::Prefix;
    d.prefix = QStringLiteral("SELECT id from change_list_tb WHERE ");
    return d;
}
