#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sidsearchhandler.h"

namespace {
// The tables an order search may name.
const QStringList &orderFamily()
{
    static const QStringList t = {"order_tb", "order_detail_tb", "order_status_tb", "order_details_note_tb",
                                  "order_reason_tb", "open_tab_tb", "callerid_tb", "daily_sequence_tb",
                                  "transfer_tb"};
    return t;
}

SSearchDesc orderSearch(const char *ns, SSearchDesc::Shape shape, const char *key = "id")
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.wire.keyAttr = QString::fromLatin1(key);
    d.wire.hasPeriod = shape != SSearchDesc::Plain;
    d.shape = shape;
    d.keyColumn = QString::fromLatin1(key);
    d.rule.tables = orderFamily();
    d.rule.secretColumns = QStringList{QStringLiteral("card_number")};
    return d;
}

void addSearch(SEntityRegistry &registry, const char *extension, const SSearchDesc &desc)
{
    registry.registerHandler(QString::fromLatin1(extension), [desc](InBandServer *s, SPersonManager *pm) {
        return new SIdSearchHandler(s, pm, s, desc);
    });
}
}

void registerOrderEntities(SEntityRegistry &registry)
{
    SSearchDesc orders = orderSearch("urn:xmpp:zvordersearch", SSearchDesc::PlainPeriod, "order_id");
    orders.log = SSearchDesc::LogStatement;
    addSearch(registry, "SOrderSearch", orders);

    SSearchDesc lines = orderSearch("urn:xmpp:zvorderdetailssearch", SSearchDesc::PlainPeriod);
    lines.repeatPeriod = true;
    addSearch(registry, "SOrderDetailsSearch", lines);

    addSearch(registry, "SOrderStatusSearch", orderSearch("urn:xmpp:zvorderstatussearch", SSearchDesc::Plain));
    addSearch(registry, "SOrderDetailsNoteSearch",
              orderSearch("urn:xmpp:zvorderdetailsnotesearch", SSearchDesc::Plain));
    addSearch(registry, "SOpenTabSearch", orderSearch("urn:xmpp:zvopentabsearch", SSearchDesc::Plain));

    // Start and end are read but not applied.
    SSearchDesc reasons = orderSearch("urn:xmpp:zvorderreasonsearch", SSearchDesc::Plain);
    reasons.wire.hasPeriod = true;
    reasons.log = SSearchDesc::LogExecuted;
    addSearch(registry, "SOrderReasonSearch", reasons);

    SSearchDesc callers = orderSearch("urn:xmpp:zvcalleridsearch", SSearchDesc::Prefix);
    callers.wire.hasTail = true;
    callers.prefix = QStringLiteral("SELECT id FROM callerid_tb ");
    addSearch(registry, "SCallerIdSearch", callers);
}
