#include <QDebug>

#include "payments/spaymenthandler.h"
#include "payments/spaymentrelays.h"
#include "payments/screditcardhandler.h"
#include "payments/screditcardsettlehandler.h"
#include "payments/zvpaymentstanzas.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"

namespace {
// The tables a payment search may name.
const QStringList &paymentFamily()
{
    static const QStringList t = {"payment_tb", "credit_card_tb", "batch_tb", "gate_way_tb", "gateway_info_tb",
                                  "global_gateway_tb", "global_payment_tb", "credit_card_settle_tb",
                                  "credit_card_settle_schedule_tb"};
    return t;
}

SSearchDesc paymentSearch(const char *ns, SSearchDesc::Shape shape)
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.wire.hasPeriod = shape != SSearchDesc::Plain;
    d.shape = shape;
    d.rule.tables = paymentFamily();
    d.rule.secretColumns = QStringList{QStringLiteral("card_number"), QStringLiteral("secret_key")};
    return d;
}

// The batch search logs its statement before it runs.
class SBatchSearchHandler : public SIdSearchHandler
{
public:
    using SIdSearchHandler::SIdSearchHandler;

protected:
    QString statement(const ZVIdSearchIq &request, QString *refused) const override
    {
        const QString text = SIdSearchHandler::statement(request, refused);
        if (!text.isEmpty())
            qDebug() << "batch q: " << text;
        return text;
    }
};

// An entity of the area read by id.
SEntityDesc byId(const ZVStanzaDesc &wire, const char *table)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.getKeys = QStringList{QStringLiteral("id")};
    return d;
}

}

void registerPaymentEntities(SEntityRegistry &registry)
{
    // Payments: every requested id read at once; a set is the card-payment road.
    SEntityDesc payment = byId(ZVPaymentIq::wire(), "payment_tb");
    payment.getMode = SEntityDesc::KeyList;
    payment.failureLabel = QStringLiteral("error inserting payment item for order : ");
    registry.addHandler<SPaymentHandler>(QStringLiteral("SPayment"), payment);

    // Card transactions: answered with the request's store; a row keeps the
    // time of writing it brings.
    SEntityDesc card = byId(ZVCreditCardIq::wire(), "credit_card_tb");
    card.getReplyStore = true;
    card.stampCreatedOn = false;
    card.failureLabel = QStringLiteral("error inserting payment item for order : ");
    // Who recorded a row is the server's own bookkeeping.
    card.hiddenColumns << QStringLiteral("recorded_by");
    registry.addHandler<SCreditCardHandler>(QStringLiteral("SCreditCard"), card);

    // Merchant gateway accounts: a row that names no store is one of the
    // operator's own accounts.
    SEntityDesc gateway = byId(ZVGateWayIq::wire(), "gate_way_tb");
    gateway.operatorsWriteUnowned = true;
    gateway.failureLabel = QStringLiteral("error inserting gate way : ");
    registry.addHandler<SGateWayHandler>(QStringLiteral("SGateWay"), gateway);

    registry.addHandler<SPaxHandler>(QStringLiteral("SPax"));

    // Batches: a batch missing turns the get into an error; the written
    // batch reaches the store's stations.
    SEntityDesc batch = byId(ZVBatchIq::wire(), "batch_tb");
    batch.getMissingIsError = true;
    batch.setReplyFrom = false;
    registry.addHandler<SBatchHandler>(QStringLiteral("SBatch"), batch);

    // The gateway catalogue: what a station may choose from.
    ZVStanzaDesc catalogue{QStringLiteral("urn:xmpp:zvgatewayinfo"),
                           {{QStringLiteral("gateway_name")},
                            {QStringLiteral("id")},
                            {QStringLiteral("support_test_gateway"), ZVFieldType::Bool}},
                           {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
    SEntityDesc info = byId(catalogue, "gateway_info_tb");
    info.storeAttr.clear();
    registry.addHandler<SGatewayInfoHandler>(QStringLiteral("SGatewayInfo"), info);

    // The operator's global accounts: written by operators only.
    SEntityDesc global = byId(ZVStanzaDesc{QStringLiteral("urn:xmpp:zvglobalgateway"), {}, {}}, "global_gateway_tb");
    global.getMode = SEntityDesc::KeyList;
    global.storeAttr.clear();
    global.operatorWrite = true;
    global.setReplyFrom = false;
    registry.addHandler<SGlobalGatewayHandler>(QStringLiteral("SGlobalGateway"), global);

    SSearchDesc payments = paymentSearch("urn:xmpp:zvpaymentsearch", SSearchDesc::PlainPeriod);
    payments.repeatPeriod = true;
    registry.addSearch(QStringLiteral("SPaymentSearch"), payments);

    SSearchDesc cards = paymentSearch("urn:xmpp:zvcreditcardsearch", SSearchDesc::PlainPeriod);
    cards.log = SSearchDesc::LogExecuted;
    registry.addSearch(QStringLiteral("SCreditCardSearch"), cards);

    registry.addSearch(QStringLiteral("SGlobalGatewaySearch"),
                       paymentSearch("urn:xmpp:zvglobalgatewaysearch", SSearchDesc::Plain));

    // Start and end are carried but not applied.
    SSearchDesc accounts = paymentSearch("urn:xmpp:zvgatewaysearch", SSearchDesc::Plain);
    accounts.wire.hasPeriod = true;
    accounts.log = SSearchDesc::LogExecuted;
    registry.addSearch(QStringLiteral("SGateWaySearch"), accounts);

    SSearchDesc batches = paymentSearch("urn:xmpp:zvbatchsearch", SSearchDesc::Prefix);
    batches.wire.hasTail = true;
    batches.wire.tailAttr = QStringLiteral("ext");
    batches.prefix = QStringLiteral("SELECT id FROM batch_tb ");
    batches.periodColumn = QStringLiteral("start");
    batches.textPeriod = true;
    registry.addHandler<SBatchSearchHandler>(QStringLiteral("SBatchSearch"), batches);

    registerSettlementEntities(registry);
}
