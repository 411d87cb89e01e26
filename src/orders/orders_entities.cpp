#include "orders/sordercompanions.h"
#include "frame/sentityextension.h"
#include "orders/sorderhandler.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"
#include "frame/spersonrows.h"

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

// A companion of the order road served by the standard frame: rows keyed by
// `id`, the request's store on the query, a failed row left out of the reply.
SEntityDesc companion(const ZVStanzaDesc &wire, const char *table, const char *failureLabel)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.getKeys = QStringList{QStringLiteral("id")};
    d.failureLabel = QString::fromLatin1(failureLabel);
    return d;
}

}

void registerOrderEntities(SEntityRegistry &registry)
{
    registry.addHandler<SOrderHandler>(QStringLiteral("SOrder"));
    registry.addHandler<SDailySequenceHandler>(QStringLiteral("SDailySequence"));
    registry.addHandler<SOrderDetailsHandler>(QStringLiteral("SOrderDetails"));

    // Line notes: the store is the line's; a get answers each requested id
    // as it was asked for, of the lines of the sender's stores; a note keeps
    // no time of writing.
    SEntityDesc note = companion(ZVOrderDetailsNoteIq::wire(), "order_details_note_tb",
                                 "error inserting order details id ...");
    note.storeAttr.clear();
    note.readsAsViews = true;
    note.getKeyAsRequested = true;
    note.setReplyFrom = false;
    note.stampCreatedOn = false;
    registry.addHandler<SOrderDetailsNoteHandler>(QStringLiteral("SOrderDetailsNote"), note);

    // Open tabs: one per order and store, read by both.
    SEntityDesc tab = companion(ZVOpenTabIq::wire(), "open_tab_tb", "error inserting open tab ...");
    tab.getKeys = QStringList{QStringLiteral("store"), QStringLiteral("order_id")};
    tab.getMode = SEntityDesc::RowAllKeys;
    tab.keyAttrs = QStringList{QStringLiteral("order_id"), QStringLiteral("store")};
    tab.newIdAttr.clear();
    tab.setReplyFrom = false;
    registry.addHandler<SOpenTabHandler>(QStringLiteral("SOpenTab"), tab);
    registry.addHandler<SPrintHandler>(QStringLiteral("SPrint"));

    // Caller ids: every column answered; a record belongs to its bjid, and
    // is read by key by whom reaches that account (the station views); one
    // a store made is that store's (SPersonRows: the handler checks the
    // accounts and stores itself).
    SEntityDesc caller = companion(ZVCallerIdIq::wire(), "callerid_tb", "error inserting caller id : ");
    caller.getMode = SEntityDesc::KeyList;
    caller.storeAttr = QStringLiteral("bjid");
    caller.readsAsViews = true;
    caller.setReplyFrom = false;
    caller.stampCreatedOn = false;
    registry.addHandler<SPersonRows<SCallerIdHandler, SPersonRule::MadeOnly>>(QStringLiteral("SCallerId"), caller);

    // Transfers: every column answered; a record belongs to its bjid, and
    // the write goes to the sender alone.
    SEntityDesc transfer = companion(ZVTransferIq::wire(), "transfer_tb", "error inserting transfer : ");
    transfer.getMode = SEntityDesc::KeyList;
    transfer.storeAttr = QStringLiteral("bjid");
    transfer.accountRecords = true;
    transfer.setReplyFrom = false;
    registry.addHandler<STransferHandler>(QStringLiteral("STransfer"), transfer);

    // Status events: a new event gets a uuid and is stamped with the time of
    // writing (the upsert keeps the first stamp).
    // A get answers each stored event once.
    SEntityDesc status = companion(ZVOrderStatusIq::wire(), "order_status_tb",
                                   "error inserting order status for order : ");
    status.getMode = SEntityDesc::KeyList;
    registry.addHandler<SOrderStatusHandler>(QStringLiteral("SOrderStatus"), status);

    // Reasons: an empty id asks the database for the next number; the row
    // keeps no time of writing.
    SEntityDesc reason = companion(ZVOrderReasonIq::wire(), "order_reason_tb", "error inserting order reason : ");
    reason.newIdAttr.clear();
    reason.stampCreatedOn = false;
    reason.getReplyStore = true;
    reason.setReplyType = QXmppIq::Set;
    registry.addHandler<SOrderReasonHandler>(QStringLiteral("SOrderReason"), reason);

    // Changed lines re-announce their orders, after the fan-out has
    // forwarded the lines themselves.
    registry.addWiring([](SEntityRegistry &r) {
        auto *lines = r.handlerAs<SOrderDetailsHandler>(QStringLiteral("SOrderDetails"));
        auto *orders = r.handlerAs<SOrderHandler>(QStringLiteral("SOrder"));
        // Direct: lines saved on a worker re-announce their orders there (the
        // announcement itself is handed to the event loop).
        if (lines && orders)
            QObject::connect(lines, &SOrderDetailsHandler::orderDetailsChanged, orders,
                             &SOrderHandler::handleOrderDetailsChanged, Qt::DirectConnection);
    });

    SSearchDesc orders = orderSearch("urn:xmpp:zvordersearch", SSearchDesc::PlainPeriod, "order_id");
    orders.log = SSearchDesc::LogStatement;
    registry.addSearch(QStringLiteral("SOrderSearch"), orders);

    SSearchDesc lines = orderSearch("urn:xmpp:zvorderdetailssearch", SSearchDesc::PlainPeriod);
    lines.repeatPeriod = true;
    registry.addSearch(QStringLiteral("SOrderDetailsSearch"), lines);

    registry.addSearch(QStringLiteral("SOrderStatusSearch"),
                       orderSearch("urn:xmpp:zvorderstatussearch", SSearchDesc::Plain));
    registry.addSearch(QStringLiteral("SOrderDetailsNoteSearch"),
                       orderSearch("urn:xmpp:zvorderdetailsnotesearch", SSearchDesc::Plain));
    registry.addSearch(QStringLiteral("SOpenTabSearch"), orderSearch("urn:xmpp:zvopentabsearch", SSearchDesc::Plain));

    // Start and end are read but not applied.
    SSearchDesc reasons = orderSearch("urn:xmpp:zvorderreasonsearch", SSearchDesc::Plain);
    reasons.wire.hasPeriod = true;
    reasons.log = SSearchDesc::LogExecuted;
    registry.addSearch(QStringLiteral("SOrderReasonSearch"), reasons);

    SSearchDesc callers = orderSearch("urn:xmpp:zvcalleridsearch", SSearchDesc::Prefix);
    callers.wire.hasTail = true;
    callers.prefix = QStringLiteral("SELECT id FROM callerid_tb ");
    registry.addSearch(QStringLiteral("SCallerIdSearch"), callers);
}
