#include "floor/sfloorhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "floor/zvfloorstanzas.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sservices.h"

namespace {
// Tables, rooms and houses: rows by id, a text version, the get repeats the store.
SEntityDesc place(const ZVStanzaDesc &wire, const char *table, const char *path, const char *label)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.path = QString::fromLatin1(path);
    d.version = SEntityDesc::TextVersion;
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getReplyStore = true;
    d.failureLabel = QString::fromLatin1(label);
    return d;
}

// Link rows: no id, the store is part of the key, a get answers all links
// of the store of each request row, an integer version.
SEntityDesc link(const ZVStanzaDesc &wire, const char *table, const char *path, const char *label)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.path = QString::fromLatin1(path);
    d.version = SEntityDesc::IntVersion;
    d.getKeys = QStringList{QStringLiteral("store")};
    d.newIdAttr.clear();
    d.keyAttrs.clear(); // an existing link belongs to the store it names
    d.failureLabel = QString::fromLatin1(label);
    return d;
}

// Wait list and reservations: rows by id, no version.
SEntityDesc party(const ZVStanzaDesc &wire, const char *table, const char *label)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.getKeys = QStringList{QStringLiteral("id")};
    d.failureLabel = QString::fromLatin1(label);
    return d;
}

const QStringList &seatingFamily()
{
    static const QStringList t = {"table_tb", "room_tb", "house_tb", "user_table_tb", "room_table_tb",
                                  "house_room_tb", "station_house_tb", "layout_tb", "wait_list_tb",
                                  "reservation_tb"};
    return t;
}

SSearchDesc seatingSearch(const ZVSearchWire &wire, bool byArrival)
{
    SSearchDesc d;
    d.wire = wire;
    d.shape = byArrival ? SSearchDesc::PlainPeriod : SSearchDesc::Plain;
    d.periodColumn = QStringLiteral("arrival");
    d.log = SSearchDesc::LogExecuted;
    d.rule.tables = seatingFamily();
    return d;
}

int versionOf(SEntityRegistry *registry, const QString &store, const QString &path)
{
    SVersionService *v = registry ? registry->versions() : nullptr;
    return v ? v->getVersion(store, path) : -1;
}
} // namespace

SEntityDesc floorEntityDesc(const QString &extension)
{
    if (extension == QLatin1String("STable"))
        return place(ZVFloorWire::table(), "table_tb", "/table_tb", "error inserting table : ");
    if (extension == QLatin1String("SRoom"))
        return place(ZVFloorWire::room(), "room_tb", "/room_tb", "error inserting room : ");
    if (extension == QLatin1String("SHouse"))
        return place(ZVFloorWire::house(), "house_tb", "/house_tb", "error inserting house : ");
    if (extension == QLatin1String("SUserTable"))
        return link(ZVFloorWire::userTable(), "user_table_tb", "/usertable_tb", "error inserting user table : ");
    if (extension == QLatin1String("SRoomTable"))
        return link(ZVFloorWire::roomTable(), "room_table_tb", "/roomtable_tb", "error inserting room table : ");
    if (extension == QLatin1String("SHouseRoom"))
        return link(ZVFloorWire::houseRoom(), "house_room_tb", "/houseroom_tb", "error inserting house room : ");
    if (extension == QLatin1String("SStationHouse"))
        return link(ZVFloorWire::stationHouse(), "station_house_tb", "/stationhouse_tb",
                    "error inserting station house : ");
    if (extension == QLatin1String("SLayout")) {
        SEntityDesc d = link(ZVFloorWire::layout(), "layout_tb", "/layout_tb", "error inserting layout : ");
        d.version = SEntityDesc::TextVersion;
        d.getReplyStore = true;
        return d;
    }
    if (extension == QLatin1String("SWaitList"))
        return party(ZVFloorWire::waitList(), "wait_list_tb", "error inserting wait list : ");
    if (extension == QLatin1String("SReservation"))
        return party(ZVFloorWire::reservation(), "reservation_tb", "error inserting reservation : ");
    if (extension == QLatin1String("SCoordinate")) {
        // A position kept for a JID: no store, no version, not forwarded. A
        // row whose write fails is echoed with the others.
        SEntityDesc d = party(ZVFloorWire::coordinate(), "coordinate_tb", "error inserting coordinate : ");
        d.storeAttr.clear();
        d.echoFailed = true;
        return d;
    }
    return SEntityDesc();
}

SSearchDesc floorSearchDesc(const QString &extension)
{
    if (extension == QLatin1String("STableSearch"))
        return seatingSearch(ZVFloorWire::tableSearch(), false);
    if (extension == QLatin1String("SRoomSearch"))
        return seatingSearch(ZVFloorWire::roomSearch(), false);
    if (extension == QLatin1String("SHouseSearch"))
        return seatingSearch(ZVFloorWire::houseSearch(), false);
    if (extension == QLatin1String("SWaitListSearch"))
        return seatingSearch(ZVFloorWire::waitListSearch(), true);
    if (extension == QLatin1String("SReservationSearch"))
        return seatingSearch(ZVFloorWire::reservationSearch(), true);
    if (extension == QLatin1String("SCoordinateSearch")) {
        SSearchDesc d;
        d.wire = ZVFloorWire::coordinateSearch();
        d.rule.tables = QStringList{QStringLiteral("coordinate_tb")};
        return d;
    }
    return SSearchDesc();
}

QStringList floorEntityExtensions()
{
    return {"STable", "SUserTable", "SRoomTable", "SRoom", "SWaitList", "SReservation",
            "SHouse", "SHouseRoom", "SStationHouse", "SLayout", "SCoordinate"};
}

QStringList floorSearchExtensions()
{
    return {"STableSearch", "SRoomSearch", "SHouseSearch", "SWaitListSearch", "SReservationSearch",
            "SCoordinateSearch"};
}

SLayoutHandler::SLayoutHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, floorEntityDesc(QStringLiteral("SLayout")))
{
}

void SLayoutHandler::get(ZVEntityIq &request)
{
    if (!allowStores(request, {request.store()})) {
        refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
        return;
    }
    ZVEntityIq reply = makeReply(request, false);
    QSqlQuery q(database());
    q.prepare(m_select + QStringLiteral(" WHERE store=?"));
    q.addBindValue(request.store().isNull() ? QString(QLatin1String("")) : request.store());
    if (q.exec())
        readRows(q, reply);
    else
        reply.setType(QXmppIq::Error);
    putVersion(reply, versionOf(registry(), request.store(), fullPath(request.store())), request.store());
    send(reply);
}

SWaitListHandler::SWaitListHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, floorEntityDesc(QStringLiteral("SWaitList")))
{
}

void SWaitListHandler::set(ZVEntityIq &request)
{
    if (!allowStores(request, storesOf(request))) {
        refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
        return;
    }
    const QString sequence = QStringLiteral("sequence");
    ZVEntityIq reply = makeReply(request, true);
    QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(m_upsert);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (row.value(QStringLiteral("id")).isEmpty())
            row.setValue(QStringLiteral("id"), ZVUtils::uuid());
        const bool numbered = row.value(sequence).isEmpty();
        if (numbered)
            row.remove(sequence);
        bool ok = false;
        for (int attempt = 1;; ++attempt) {
            bool inTransaction = false;
            QSqlError failure;
            if (numbered) {
                // The rows read stay locked until the row is written, so two
                // writers (of this process or another over the same database)
                // never take the same number: the second waits, or loses a
                // deadlock and takes the number again.
                inTransaction = db.transaction();
                QSqlQuery next(db);
                if (next.exec(QString::fromLatin1(ZVSql::kNextWaitListSequence) + QStringLiteral(" FOR UPDATE"))
                    && next.next()) {
                    row.setValue(sequence, next.value(0).toString());
                } else {
                    qDebug() << next.lastError();
                    qDebug() << next.executedQuery();
                    failure = next.lastError();
                }
            }
            if (failure.type() != QSqlError::NoError && inTransaction && attempt < ZVMariaDb::kTries
                && ZVMariaDb::isRetriable(failure)) {
                db.rollback();
                ZVMariaDb::pauseBeforeRetry(attempt);
                continue;
            }
            // Without a number (its look-up failed otherwise) the row is still written.
            ZVItem bound;
            for (const ZVField &f : m_desc.wire.fields)
                if (row.contains(f.attr))
                    bound.setValue(f.col(), row.value(f.attr));
            bindRow(q, m_desc.table, m_placeholders, bound, db);
            ok = q.exec();
            if (!ok)
                failure = q.lastError();
            if (inTransaction) {
                if (ok && !db.commit()) {
                    ok = false;
                    failure = db.lastError();
                }
                if (!ok)
                    db.rollback();
            }
            if (ok || !inTransaction || attempt >= ZVMariaDb::kTries || !ZVMariaDb::isRetriable(failure))
                break;
            qDebug() << "wait list: number taken again after" << failure.nativeErrorCode();
            row.remove(sequence);
            ZVMariaDb::pauseBeforeRetry(attempt);
        }
        if (ok) {
            reply.addItem(row);
        } else {
            logWriteFailure(m_desc.failureLabel, q);
            reply.setType(QXmppIq::Error);
        }
    }
    send(reply);
    Q_EMIT dataChanged(reply.store(), reply);
}
