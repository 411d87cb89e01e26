/*
 * Describes cash shifts and cash-count units to the base SEntityHandler: each constructor hands
 * its entityDesc() to the base, which does the request handling from it. Only SCashHandler adds
 * behaviour of its own, dropping empty date-times from a bound row and doing nothing on announce.
 */
#include "stored_value/scashhandler.h"

namespace {
ZVField field(const char *attr, ZVFieldType type = ZVFieldType::Text)
{
    return ZVField{QString::fromLatin1(attr), type, QString()};
}
}

SCashHandler::SCashHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

ZVItem SCashHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SEntityHandler::boundRow(row, request);
    // Takes each empty date-time column out of what the base class bound, except the stampAbsent
    // one, whose value must survive. For a shift just opened, with checkin filled and checkout and
    // created_on empty, checkout is removed, checkin stays, and created_on keeps whatever the base
    // bound. The Double columns are not touched.
    for (const ZVField &f : m_desc.wire.fields)
        if (f.type == ZVFieldType::DateTime && row.value(f.attr).isEmpty() && f.col() != m_desc.stampAbsent)
            bound.remove(f.col());
    return bound;
}

void SCashHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply)
}

SEntityDesc SCashHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvcash");
    d.wire.fields = {field("id"),
                     field("store"),
                     field("cashier"),
                     field("station"),
                     field("manager_in"),
                     field("manager_out"),
                     field("checkin", ZVFieldType::DateTime),
                     field("checkout", ZVFieldType::DateTime),
                     field("cash_in", ZVFieldType::Double),
                     field("cash_out", ZVFieldType::Double),
                     field("status"),
                     field("created_on", ZVFieldType::DateTime)};
    d.wire.queryAttrs = {field("store")};
    d.table = QStringLiteral("cash_tb");
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getKeyAsRequested = true;
    d.getReplyStore = false;
    d.setReplyFrom = false;
    d.keyAttrs = QStringList{QStringLiteral("id")};
    d.stampCreatedOn = false; // the station's own creation time is kept
    // ... and a shift sent without one is of the time it is stored: the
    // day's cash search finds it by created_on.
    d.stampAbsent = QStringLiteral("created_on");
    d.failureLabel = QStringLiteral("error inserting cash ...");
    d.echoFailed = true;
    return d;
}

SCashCountHandler::SCashCountHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

// Reading and writing go by different keys: getKeys is the store, so one request fetches a store's
// units, while keyAttrs is the id, so each written unit is identified on its own.
SEntityDesc SCashCountHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvcashcount");
    d.wire.fields = {field("id"), field("name"), field("status"), field("store"), field("unit", ZVFieldType::Double)};
    d.wire.queryAttrs = {field("store")};
    d.table = QStringLiteral("cash_count_tb");
    d.getKeys = QStringList{QStringLiteral("store")};
    d.getReplyStore = false;
    d.setReplyFrom = true;
    d.keyAttrs = QStringList{QStringLiteral("id")};
    d.stampCreatedOn = false;
    d.failureLabel = QStringLiteral("error inserting cash count : ");
    return d;
}
