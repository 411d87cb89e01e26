#include "floor/zvfloorstanzas.h"

namespace {
ZVField text(const char *attr, const char *column = "")
{
    return {QString::fromLatin1(attr), ZVFieldType::Text, QString::fromLatin1(column)};
}
ZVField typed(const char *attr, ZVFieldType type)
{
    return {QString::fromLatin1(attr), type, QString()};
}

// Query attributes: the store and a version text or number.
QList<ZVField> storeVersion(ZVFieldType versionType)
{
    return {text("store"), typed("version", versionType)};
}

ZVStanzaDesc place(const char *ns, bool withTitle)
{
    ZVStanzaDesc d;
    d.ns = QString::fromLatin1(ns);
    d.fields = {text("id"), text("name"), text("status"), text("store")};
    if (withTitle)
        d.fields << text("title");
    d.queryAttrs = storeVersion(ZVFieldType::Text);
    return d;
}

// A link row: two linked names, an on/off flag and the store.
ZVStanzaDesc link(const char *ns, const char *first, const char *firstColumn, const char *second)
{
    ZVStanzaDesc d;
    d.ns = QString::fromLatin1(ns);
    d.fields = {text(first, firstColumn), text(second), typed("status", ZVFieldType::Bool), text("store")};
    d.queryAttrs = storeVersion(ZVFieldType::Int);
    return d;
}

QList<ZVField> headCounts()
{
    return {typed("num_of_adult", ZVFieldType::Int), typed("num_of_senior", ZVFieldType::Int),
            typed("num_of_kid", ZVFieldType::Int), typed("num_of_free", ZVFieldType::Int)};
}

ZVSearchWire search(const char *ns, bool period)
{
    ZVSearchWire w;
    w.ns = QString::fromLatin1(ns);
    w.hasPeriod = period;
    return w;
}
} // namespace

namespace ZVFloorWire {
const ZVStanzaDesc &table()
{
    static const ZVStanzaDesc d = place("urn:xmpp:zvtable", true);
    return d;
}

const ZVStanzaDesc &room()
{
    static const ZVStanzaDesc d = place("urn:xmpp:zvroom", false);
    return d;
}

const ZVStanzaDesc &house()
{
    static const ZVStanzaDesc d = place("urn:xmpp:zvhouse", false);
    return d;
}

const ZVStanzaDesc &userTable()
{
    static const ZVStanzaDesc d = link("urn:xmpp:zvusertable", "user", "user_gid", "table_id");
    return d;
}

const ZVStanzaDesc &roomTable()
{
    static const ZVStanzaDesc d = link("urn:xmpp:zvroomtable", "room_id", "", "table_id");
    return d;
}

const ZVStanzaDesc &houseRoom()
{
    static const ZVStanzaDesc d = link("urn:xmpp:zvhouseroom", "room_id", "", "house_id");
    return d;
}

const ZVStanzaDesc &stationHouse()
{
    // The house is written before the station.
    static const ZVStanzaDesc d = link("urn:xmpp:zvstationhouse", "house_id", "", "station");
    return d;
}

const ZVStanzaDesc &layout()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = QStringLiteral("urn:xmpp:zvlayout");
        w.fields = {text("master_id"), text("item_id"), text("status"), text("store")};
        for (const char *n : {"x", "y", "width", "height", "rotation"})
            w.fields << typed(n, ZVFieldType::Double);
        w.queryAttrs = storeVersion(ZVFieldType::Text);
        return w;
    }();
    return d;
}

const ZVStanzaDesc &waitList()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = QStringLiteral("urn:xmpp:zvwaitlist");
        w.fields = {text("id"), text("name"), text("status"), text("store")};
        w.fields << headCounts();
        // The place number is text on the wire and a number in the table.
        w.fields << typed("arrival", ZVFieldType::DateTime) << typed("served", ZVFieldType::DateTime)
                 << typed("ewt", ZVFieldType::Int) << text("sequence") << text("message");
        w.queryAttrs = {text("store")};
        return w;
    }();
    return d;
}

const ZVStanzaDesc &reservation()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = QStringLiteral("urn:xmpp:zvreservation");
        w.fields = {text("id"), text("bjid"), text("name"), text("status"), text("store")};
        w.fields << headCounts();
        // The table asked for is kept in the column `desk`.
        w.fields << typed("arrival", ZVFieldType::DateTime) << text("table", "desk") << text("message")
                 << text("phone");
        w.queryAttrs = {text("store")};
        return w;
    }();
    return d;
}

const ZVStanzaDesc &coordinate()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = QStringLiteral("urn:xmpp:zvcoordinate");
        w.fields = {text("id"), text("bjid"), text("kind"), text("status"), typed("latitude", ZVFieldType::Double),
                    typed("longitude", ZVFieldType::Double)};
        return w;
    }();
    return d;
}

const ZVSearchWire &tableSearch()
{
    static const ZVSearchWire w = search("urn:xmpp:zvtablesearch", true);
    return w;
}

const ZVSearchWire &roomSearch()
{
    static const ZVSearchWire w = search("urn:xmpp:zvroomsearch", true);
    return w;
}

const ZVSearchWire &houseSearch()
{
    static const ZVSearchWire w = search("urn:xmpp:zvhousesearch", true);
    return w;
}

const ZVSearchWire &waitListSearch()
{
    static const ZVSearchWire w = search("urn:xmpp:zvwaitlistsearch", true);
    return w;
}

const ZVSearchWire &reservationSearch()
{
    static const ZVSearchWire w = search("urn:xmpp:zvreservationsearch", true);
    return w;
}

const ZVSearchWire &coordinateSearch()
{
    static const ZVSearchWire w = search("urn:xmpp:zvcoordinatesearch", false);
    return w;
}
} // namespace ZVFloorWire
