#pragma once

#include "protocol/zventityiq.h"
#include "protocol/zvidsearchiq.h"

class QDomElement;

// Wire forms of the floor-plan stanzas: places (tables, rooms, houses),
// links (user-table, room-table, house-room, station-house), the layout,
// the wait list, reservations and coordinates, and their id searches.
namespace ZVFloorWire {
const ZVStanzaDesc &table();
const ZVStanzaDesc &room();
const ZVStanzaDesc &house();
const ZVStanzaDesc &userTable();
const ZVStanzaDesc &roomTable();
const ZVStanzaDesc &houseRoom();
const ZVStanzaDesc &stationHouse();
const ZVStanzaDesc &layout();
const ZVStanzaDesc &waitList();
const ZVStanzaDesc &reservation();
const ZVStanzaDesc &coordinate();

const ZVSearchWire &tableSearch();
const ZVSearchWire &roomSearch();
const ZVSearchWire &houseSearch();
const ZVSearchWire &waitListSearch();
const ZVSearchWire &reservationSearch();
const ZVSearchWire &coordinateSearch();
} // namespace ZVFloorWire

// A floor-plan entity stanza: the shared entity stanza on one wire form.
// Rows are ZVItem values keyed by their wire attribute names.
template<const ZVStanzaDesc &(*Wire)()>
class ZVFloorIq : public ZVEntityIq
{
public:
    ZVFloorIq() : ZVEntityIq(&Wire()) {}
    static bool isIq(const QDomElement &element) { return hasQueryNamespace(element, Wire().ns); }
    QString version() const { return query(QStringLiteral("version")); }
    void setVersion(const QString &v) { setQuery(QStringLiteral("version"), v); }
};

// A floor-plan id search stanza.
template<const ZVSearchWire &(*Wire)()>
class ZVFloorSearchIq : public ZVIdSearchIq
{
public:
    ZVFloorSearchIq() : ZVIdSearchIq(&Wire()) {}
    static bool isIq(const QDomElement &element) { return ZVEntityIq::hasQueryNamespace(element, Wire().ns); }
};

class ZVTableIq : public ZVFloorIq<&ZVFloorWire::table>
{
public:
    static bool isTableIq(const QDomElement &e) { return isIq(e); }
};
class ZVRoomIq : public ZVFloorIq<&ZVFloorWire::room>
{
public:
    static bool isRoomIq(const QDomElement &e) { return isIq(e); }
};
class ZVHouseIq : public ZVFloorIq<&ZVFloorWire::house>
{
public:
    static bool isHouseIq(const QDomElement &e) { return isIq(e); }
};
class ZVUserTableIq : public ZVFloorIq<&ZVFloorWire::userTable>
{
public:
    static bool isUserTableIq(const QDomElement &e) { return isIq(e); }
};
class ZVRoomTableIq : public ZVFloorIq<&ZVFloorWire::roomTable>
{
public:
    static bool isRoomTableIq(const QDomElement &e) { return isIq(e); }
};
class ZVHouseRoomIq : public ZVFloorIq<&ZVFloorWire::houseRoom>
{
public:
    static bool isHouseRoomIq(const QDomElement &e) { return isIq(e); }
};
class ZVStationHouseIq : public ZVFloorIq<&ZVFloorWire::stationHouse>
{
public:
    static bool isStationHouseIq(const QDomElement &e) { return isIq(e); }
};
class ZVLayoutIq : public ZVFloorIq<&ZVFloorWire::layout>
{
public:
    static bool isLayoutIq(const QDomElement &e) { return isIq(e); }
};
class ZVWaitListIq : public ZVFloorIq<&ZVFloorWire::waitList>
{
public:
    static bool isWaitListIq(const QDomElement &e) { return isIq(e); }
};
class ZVReservationIq : public ZVFloorIq<&ZVFloorWire::reservation>
{
public:
    static bool isReservationIq(const QDomElement &e) { return isIq(e); }
};
class ZVCoordinateIq : public ZVFloorIq<&ZVFloorWire::coordinate>
{
public:
    static bool isCoordinateIq(const QDomElement &e) { return isIq(e); }
};

class ZVTableSearchIq : public ZVFloorSearchIq<&ZVFloorWire::tableSearch>
{
public:
    static bool isTableSearchIq(const QDomElement &e) { return isIq(e); }
};
class ZVRoomSearchIq : public ZVFloorSearchIq<&ZVFloorWire::roomSearch>
{
public:
    static bool isRoomSearchIq(const QDomElement &e) { return isIq(e); }
};
class ZVHouseSearchIq : public ZVFloorSearchIq<&ZVFloorWire::houseSearch>
{
public:
    static bool isHouseSearchIq(const QDomElement &e) { return isIq(e); }
};
class ZVWaitListSearchIq : public ZVFloorSearchIq<&ZVFloorWire::waitListSearch>
{
public:
    static bool isWaitListSearchIq(const QDomElement &e) { return isIq(e); }
};
class ZVReservationSearchIq : public ZVFloorSearchIq<&ZVFloorWire::reservationSearch>
{
public:
    static bool isReservationSearchIq(const QDomElement &e) { return isIq(e); }
};
class ZVCoordinateSearchIq : public ZVFloorSearchIq<&ZVFloorWire::coordinateSearch>
{
public:
    static bool isCoordinateSearchIq(const QDomElement &e) { return isIq(e); }
};
