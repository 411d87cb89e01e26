#include "sync/sstationhandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"
#include "sync/syncaccess.h"
#include "sync/zvsyncstanzas.h"

namespace {
const QString kStationNs = QStringLiteral("urn:xmpp:zvstation");
const QString kStoreNs = QStringLiteral("urn:xmpp:zvstore");

QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }
QVariant textOrNull(const QString &s) { return s.isNull() ? QVariant(QVariant::String) : QVariant(s); }

// Each request row read back by its two key columns: the row as asked, with
// the status stored for it (left out when NULL). A failed read makes the
// reply an error.
void readBackStatus(const QSqlDatabase &db, const QString &table, const QString &key1, const QString &key2,
                    const ZVBaseIq &request, ZVBaseIq &reply)
{
    for (const ZVItem &r : request.itemsRef()) {
        QSqlQuery q(db);
        q.prepare(ZVSql::select(table) + QStringLiteral(" WHERE %1=? AND %2=?").arg(key1, key2));
        q.addBindValue(orEmpty(r.value(key1)));
        q.addBindValue(orEmpty(r.value(key2)));
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        while (q.next()) {
            ZVItem row(r);
            const QVariant status = q.value(QStringLiteral("status"));
            if (status.isNull())
                row.remove(QStringLiteral("status"));
            else
                row.setValue(QStringLiteral("status"), status.toString());
            reply.addItem(row);
        }
    }
}
}

SStationHandler::SStationHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SStationHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SStationHandler::get, &SStationHandler::set);
}

void SStationHandler::get(ZVStationIq &request)
{
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(QStringLiteral("store"));
    if (!allowStores(request, stores)) {
        refuse(request, kStationNs, QStringLiteral("store access"));
        return;
    }
    ZVStationIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    readBackStatus(database(), QStringLiteral("station_tb"), QStringLiteral("station"), QStringLiteral("store"), request,
                   reply);
    send(reply);
}

bool SStationHandler::mayRegister(const QString &sender, const QString &store, const QString &station) const
{
    SEntityRegistry *reg = registry();
    if (!reg || !reg->access() || reg->access()->isOpen())
        return true;
    if (SyncAccess::ownsOrWorksFor(database(), sender, store))
        return true;
    return station == sender && SyncAccess::stationRowExists(database(), store, station);
}

void SStationHandler::set(ZVStationIq &request)
{
    const QString who = sender(request);
    bool allowed = allowStores(request, {request.store()});
    for (const ZVItem &row : request.itemsRef()) {
        if (!allowed)
            break;
        allowed = mayRegister(who, row.value(QStringLiteral("store")), row.value(QStringLiteral("station")));
    }
    if (!allowed) {
        qDebug() << "station registration refused:" << who;
        refuse(request, kStationNs, QStringLiteral("store access"));
        return;
    }
    ZVStationIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("station_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        q.bindValue(QStringLiteral(":store"), textOrNull(row.value(QStringLiteral("store"))));
        q.bindValue(QStringLiteral(":station"), textOrNull(row.value(QStringLiteral("station"))));
        q.bindValue(QStringLiteral(":status"), textOrNull(row.value(QStringLiteral("status"))));
        if (!q.exec()) {
            logWriteFailure(QStringLiteral("error inserting station ..."), q);
            reply.setType(QXmppIq::Error);
            row.setStatus(QStringLiteral("ERROR"));
        }
        reply.addItem(row);
    }
    send(reply);
    Q_EMIT stationChanged(reply);
}

SStoreHandler::SStoreHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SStoreHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SStoreHandler::get, &SStoreHandler::set);
}

void SStoreHandler::get(ZVStoreIq &request)
{
    QStringList stores;
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(QStringLiteral("store"));
    if (!allowStores(request, stores)) {
        refuse(request, kStoreNs, QStringLiteral("store access"));
        return;
    }
    ZVStoreIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    readBackStatus(database(), QStringLiteral("store_tb"), QStringLiteral("store"), QStringLiteral("owner"), request,
                   reply);
    send(reply);
}

void SStoreHandler::set(ZVStoreIq &request)
{
    // Owners are added by the store itself, an owner or an employee of it.
    SEntityRegistry *reg = registry();
    const bool open = !reg || !reg->access() || reg->access()->isOpen();
    const QString who = sender(request);
    for (const ZVItem &row : request.itemsRef()) {
        if (!open && !SyncAccess::ownsOrWorksFor(database(), who, row.value(QStringLiteral("store")))) {
            qDebug() << "access refused:" << who << "to store" << row.value(QStringLiteral("store"));
            refuse(request, kStoreNs, QStringLiteral("store access"));
            return;
        }
    }
    ZVStoreIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("store_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        q.bindValue(QStringLiteral(":owner"), textOrNull(row.value(QStringLiteral("owner"))));
        q.bindValue(QStringLiteral(":store"), textOrNull(row.value(QStringLiteral("store"))));
        q.bindValue(QStringLiteral(":status"), textOrNull(row.value(QStringLiteral("status"))));
        if (!q.exec()) {
            logWriteFailure(QStringLiteral("error inserting store ..."), q);
            reply.setType(QXmppIq::Error);
            row.setStatus(QStringLiteral("ERROR"));
        }
        reply.addItem(row);
    }
    send(reply);
    Q_EMIT storeChanged(reply);
}

SSearchDesc stationSearchDesc()
{
    return SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvstationsearch"), QStringLiteral("station_tb"));
}

SSearchDesc storeSearchDesc()
{
    return SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvstoresearch"), QStringLiteral("store_tb"));
}
