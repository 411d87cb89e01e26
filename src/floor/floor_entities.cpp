#include "floor/sfloorhandlers.h"
#include "floor/zvfloorstanzas.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/spersonrows.h"

namespace {
// What every floor entity names: its wire form, table, version path and
// the first text of its failure log line.
SEntityDesc desc(const ZVStanzaDesc &wire, const char *table, const char *path, const char *label)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.path = QString::fromLatin1(path);
    d.failureLabel = QString::fromLatin1(label);
    return d;
}

// Tables, rooms and houses: rows by id, a text version, the get repeats the store.
SEntityDesc place(const ZVStanzaDesc &wire, const char *table, const char *path, const char *label)
{
    SEntityDesc d = desc(wire, table, path, label);
    d.version = SEntityDesc::TextVersion;
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getReplyStore = true;
    return d;
}

// Link rows: no id, the store is part of the key, a get answers all links
// of the store of each request row, an integer version.
SEntityDesc link(const ZVStanzaDesc &wire, const char *table, const char *path, const char *label)
{
    SEntityDesc d = desc(wire, table, path, label);
    d.version = SEntityDesc::IntVersion;
    d.getKeys = QStringList{QStringLiteral("store")};
    d.newIdAttr.clear();
    d.keyAttrs.clear(); // an existing link belongs to the store it names
    return d;
}

// Wait list and reservations: rows by id, no version.
SEntityDesc party(const ZVStanzaDesc &wire, const char *table, const char *label)
{
    SEntityDesc d = desc(wire, table, "", label);
    d.getKeys = QStringList{QStringLiteral("id")};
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
        // The layout get answers every row of the request's store with one
        // statement; the request's rows are not looked at.
        SEntityDesc d = link(ZVFloorWire::layout(), "layout_tb", "/layout_tb", "error inserting layout : ");
        d.version = SEntityDesc::TextVersion;
        d.getReplyStore = true;
        d.getMode = SEntityDesc::QueryStore;
        return d;
    }
    if (extension == QLatin1String("SWaitList"))
        return party(ZVFloorWire::waitList(), "wait_list_tb", "error inserting wait list : ");
    if (extension == QLatin1String("SReservation"))
        return party(ZVFloorWire::reservation(), "reservation_tb", "error inserting reservation : ");
    if (extension == QLatin1String("SCoordinate")) {
        // A position kept for a JID: no store, no version, not forwarded. A
        // row whose write fails is echoed with the others. A get answers
        // each id as it was asked for. Read and written by whom reaches the
        // JID (SPersonRows).
        SEntityDesc d = party(ZVFloorWire::coordinate(), "coordinate_tb", "error inserting coordinate : ");
        d.storeAttr.clear();
        d.readsAsViews = true;
        d.echoFailed = true;
        d.getKeyAsRequested = true;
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

// Handlers of this area that replace the generic frame handlers.
void registerFloorEntities(SEntityRegistry &registry)
{
    for (const QString &name : floorEntityExtensions()) {
        const SEntityDesc desc = floorEntityDesc(name);
        if (name == QLatin1String("SWaitList")) {
            registry.addHandler<SWaitListHandler>(name, desc);
        } else if (name == QLatin1String("SCoordinate")) {
            registry.addHandler<SPersonRows<SEntityHandler>>(name, desc);
        } else {
            registry.addHandler<SEntityHandler>(name, desc);
        }
    }
    for (const QString &name : floorSearchExtensions()) {
        const SSearchDesc desc = floorSearchDesc(name);
        registry.addSearch(name, desc);
    }
}
