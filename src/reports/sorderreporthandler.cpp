#include "reports/sorderreporthandler.h"
#include "access/sqlscope.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <new>

#include "payments/paymentcharge.h"
#include "protocol/zvsqlconditions.h"
#include "reports/spaymentreporthandler.h"
#include "reports/zvreportiqs.h"
#include "frame/shost.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvorderreport");
const QString kOrderSelect = QStringLiteral(
    "SELECT order_tb.*, menurows_tb.`rows` FROM order_tb LEFT JOIN menurows_tb ON order_tb.order_id=menurows_tb.id "
    " AND menurows_tb.kind='ORDER_2_CAP' ");

void appendToInList(ReportIds &inList, const QString &id)
{
    inList.add(id);
}

enum { Adult, Senior, Kid, KidFree, PriceWithTax, PriceNoTax, TaxPrice, Gratitude, ServiceFee, OpenOrders };

CountSumRow combine(const QString &name, const CountSumRow &a, const CountSumRow &b, int sign)
{
    CountSumRow r;
    r.name = name;
    r.count = a.count + b.count;
    r.sum = a.sum + sign * b.sum;
    return r;
}

void computePaymentTotals(QVector<CountSumRow> &t, CountSumMap &saleByMethod, CountSumMap &tipByMethod,
                          CountSumMap &refundByMethod, CountSumMap &tipRefundByMethod)
{
    t.resize(18); // 1-based
    auto copy = [&t](int i, const char *name, CountSumMap &m, const char *key) {
        const CountSum c = m[QString::fromLatin1(key)]; // inserts an absent entry
        t[i].name = QString::fromLatin1(name);
        t[i].count = c.count;
        t[i].sum = c.sum;
    };
    copy(10, "Credit Sale", saleByMethod, "CREDIT");
    copy(11, "Credit Refund", refundByMethod, "CREDIT");
    copy(12, "Credit Tip Sale", tipByMethod, "CREDIT");
    copy(13, "Credit Tip Refund", tipRefundByMethod, "CREDIT");
    copy(14, "Cash Sale", saleByMethod, "CASH");
    copy(15, "Cash Refund", refundByMethod, "CASH");
    copy(16, "Cash Tip Sale", tipByMethod, "CASH");
    copy(17, "Cash Tip Refund", tipRefundByMethod, "CASH");
    t[9] = combine(QStringLiteral("Cash Tip Total"), t[16], t[17], -1);
    t[8] = combine(QStringLiteral("Cash Sale Total"), t[14], t[15], -1);
    t[7] = combine(QStringLiteral("Credit Tip Total"), t[12], t[13], -1);
    t[6] = combine(QStringLiteral("Credit Sale Total"), t[10], t[11], -1);
    t[5] = combine(QStringLiteral("Credit Total (Sale + Tip)"), t[6], t[7], 1);
    t[4] = combine(QStringLiteral("Cash Total (Sale + Tip)"), t[9], t[8], 1);
    t[3] = combine(QStringLiteral("Cash Total (Sale + Tip) - Credit Tip Total"), t[4], t[7], -1);
    t[2] = combine(QStringLiteral("Cash Sale Total - Credit Tip Total"), t[8], t[7], -1);
    t[1] = combine(QStringLiteral("Grand Total"), t[5], t[2], 1);
}

// The order lines of the report, counted as the order rows are read: of each
// order only its id stays (to count it once and to find its payments).
class OrderTally
{
public:
    OrderTally(QVector<CountSumRow> &t, ReportIds &inList)
        : t(t)
        , inList(inList)
    {
        const char *names[10] = {"Adult",     "Senior",      "Kid",       "Kid Free",    "Price with tax",
                                 "Price no tax", "Tax price", "Gratitude", "Service fee", "Open Orders"};
        t.resize(10);
        for (int i = 0; i < 10; ++i)
            t[i].name = QString::fromLatin1(names[i]);
    }

    void add(const ReportRow &r)
    {
        const QString id = r.value(QStringLiteral("order_id")).toString();
        // An order linked to two documents comes back twice from the join:
        // it is counted once.
        if (seen.contains(id))
            return;
        seen.insert(id);
        const double withTax = r.value(QStringLiteral("price_with_tax")).toDouble();
        t[Adult].count += r.value(QStringLiteral("num_of_adult")).toInt();
        t[Senior].count += r.value(QStringLiteral("num_of_senior")).toInt();
        t[Kid].count += r.value(QStringLiteral("num_of_kid")).toInt();
        t[KidFree].count += r.value(QStringLiteral("num_of_free")).toInt();
        t[PriceWithTax].count += 1;
        t[PriceWithTax].sum += withTax;
        t[PriceNoTax].count += 1;
        t[PriceNoTax].sum += r.value(QStringLiteral("price_no_tax")).toDouble();
        t[TaxPrice].count += 1;
        t[TaxPrice].sum += r.value(QStringLiteral("tax_price")).toDouble();
        t[Gratitude].count += 1;
        t[Gratitude].sum += r.value(QStringLiteral("gratitude_by_credit")).toDouble();
        if (r.value(QStringLiteral("open")).toBool() && withTax > 0) {
            t[OpenOrders].count += 1;
            t[OpenOrders].sum += withTax;
        }
        appendToInList(inList, id);
        const QString doc = r.value(QStringLiteral("rows")).toString();
        if (doc.isEmpty())
            return;
        const QJsonDocument d = QJsonDocument::fromJson(doc.toUtf8());
        if (!d.isObject())
            return;
        const QJsonObject o = d.object();
        if (o.contains(QStringLiteral("fee"))) {
            t[ServiceFee].count += 1;
            t[ServiceFee].sum += o.value(QStringLiteral("fee")).toDouble();
        }
        if (o.contains(QStringLiteral("sub_orders"))) {
            for (const QJsonValue &s : o.value(QStringLiteral("sub_orders")).toArray())
                appendToInList(inList, s.toObject()
                                           .value(QStringLiteral("order"))
                                           .toObject()
                                           .value(QStringLiteral("order_id"))
                                           .toString());
        }
    }

private:
    QVector<CountSumRow> &t;
    ReportIds &inList;
    QSet<QString> seen;
};
}

SOrderReportHandler::SOrderReportHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SReportQueryHandler(server, personManager, parent)
{
    if (!server || !server->registry())
        throw std::bad_alloc();
}

void SOrderReportHandler::handleIq(QDomElement stanza)
{
    dispatchGet(this, stanza, &SOrderReportHandler::get);
}

bool SOrderReportHandler::queryOrders(const ZVOrderReportIq &request, QVector<CountSumRow> &totals,
                                      ReportIds &inList)
{
    SqlGuardRule rule;
    rule.tables << QStringLiteral("order_tb") << QStringLiteral("menurows_tb");
    QString clause = SqlGuard::enclosed(request.sql());
    QVariantList binds;
    // Without a filter of its own a request counts the orders of its store.
    if (clause.trimmed().isEmpty()) {
        clause = QStringLiteral("WHERE order_tb.store=? ");
        binds << request.store();
    }
    // The period limits the orders, wherever the station's clause ends.
    QString statement;
    if (!withPeriod(request, kNs, kOrderSelect + clause,
                    periodCondition(request.start(), request.end(), QStringLiteral("order_tb.created_on")), statement))
        return false;
    qDebug() << "order report q: " << statement;
    OrderTally tally(totals, inList);
    return runStation(request, kNs, statement, request.sql(), rule, binds, QStringLiteral("store"),
                      [&tally](const ReportRow &r) { tally.add(r); });
}

bool SOrderReportHandler::queryDriverOrders(const ZVOrderReportIq &request, QVector<CountSumRow> &totals,
                                            ReportIds &inList)
{
    SqlGuardRule rule;
    rule.tables << QStringLiteral("relation_tb");
    if (!runStation(request, kNs, QStringLiteral("SELECT rhs, store FROM relation_tb ") + SqlGuard::enclosed(request.sql()),
                    request.sql(), rule, {}, QStringLiteral("store"),
                    [&inList](const ReportRow &r) { appendToInList(inList, r.value(QStringLiteral("rhs")).toString()); }))
        return false;
    ReportIds unused;
    OrderTally tally(totals, unused);
    // The period, when given, limits the orders by their creation time.
    // The relation rows name orders by id: read on the station views, an
    // order of another store is no order at all, as one that does not exist.
    return readBySlices(inList, [&](const QString &marks, const QVariantList &ids) {
        const QString statement = kOrderSelect + QStringLiteral(" WHERE order_id IN (") + marks + QStringLiteral(")")
            + timeRangeCondition(request.start(), request.end(), QStringLiteral("order_tb.created_on"));
        if (!runScoped(request, kNs, statement, {QStringLiteral("order_tb"), QStringLiteral("menurows_tb")}, ids,
                       [&tally](const ReportRow &r) { tally.add(r); }))
            return false;
        qDebug() << "driver report: " << statement;
        return true;
    });
}

void SOrderReportHandler::get(const ZVOrderReportIq &request)
{
    ZVOrderReportIq reply;
    beginReply(request, reply);

    const bool driver = request.kind() == QLatin1String("DRIVER");
    const bool total = request.kind() == QLatin1String("TOTAL");
    if (!checkPeriod(request, kNs, {QStringLiteral("start"), QStringLiteral("end")},
                     {request.attribute(QStringLiteral("start")), request.attribute(QStringLiteral("end"))})
        || !checkWhereClause(request, kNs, request.sql()))
        return;
    // A request that names a store must belong to it, whatever its filter;
    // one without a filter of its own (or of kind TOTAL) reads its store,
    // and an empty one is the store of rows that belong to no one.
    if (total || request.sql().trimmed().isEmpty()) {
        if (!checkNamedStore(request, kNs, request.store()))
            return;
    } else if (!request.store().isEmpty() && !checkStores(request, kNs, {request.store()})) {
        return;
    }

    QVector<CountSumRow> orderTotals;
    ReportIds inList;
    if (!(driver ? queryDriverOrders(request, orderTotals, inList) : queryOrders(request, orderTotals, inList)))
        return;

    CountSumMap b[8];
    const QString range = createdOnCondition(request.start(), request.end());
    SPaymentReportHandler::PaymentRows payments;
    const ReportRowFn addPayment = [&payments](const ReportRow &r) { payments.add(r); };
    bool classify = false;
    if (total) {
        if (!range.isEmpty()) {
            if (!runPlain(request, kNs,
                          QStringLiteral("SELECT * FROM payment_tb WHERE status='APPROVED' AND store=? ") + range
                              + QStringLiteral(" AND ") + PaymentCharge::countedSql(QStringLiteral("payment_tb")),
                          {request.store()}, addPayment))
                return;
            classify = true;
        }
    } else if (!inList.isEmpty()) {
        // The orders named as sub-orders come from station-written documents:
        // only payments of the sender's own stores count.
        const SqlScope scope = scopeOf(request);
        if (!readBySlices(inList, [&](const QString &marks, const QVariantList &ids) {
                QString statement = QStringLiteral("SELECT * FROM payment_tb WHERE order_id IN (") + marks
                    + QStringLiteral(") AND status='APPROVED' AND ")
                    + PaymentCharge::countedSql(QStringLiteral("payment_tb")) + QStringLiteral(" ");
                QVariantList binds = ids;
                if (!scope.all)
                    statement += QStringLiteral("AND store IN (") + scope.stores(binds) + QStringLiteral(") ");
                return runPlain(request, kNs, statement, binds, addPayment);
            }))
            return;
        classify = true;
    }
    if (classify)
        SPaymentReportHandler::classifyPayments(payments, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);

    QVector<CountSumRow> pay;
    computePaymentTotals(pay, b[4], b[5], b[6], b[7]);

    QJsonObject o;
    QJsonArray order;
    for (const CountSumRow &r : orderTotals)
        appendCountSumRow(order, r.name, r.count, r.sum);
    o.insert(QStringLiteral("ORDER"), order);
    const char *keys[8] = {"SALE", "TIP", "REFUND", "TIP_REFUND", "SALE_SUM", "TIP_SUM", "REFUND_SUM",
                           "TIP_REFUND_SUM"};
    for (int i = 0; i < 8; ++i) {
        QJsonArray a;
        appendCountSumRows(a, b[i]);
        o.insert(QString::fromLatin1(keys[i]), a);
    }
    QJsonArray grand;
    appendCountSumRow(grand, orderTotals[OpenOrders].name, orderTotals[OpenOrders].count,
                      orderTotals[OpenOrders].sum);
    for (int i : {14, 16, 10, 12, 15, 17, 11, 13, 8, 9, 6, 7, 5, 4, 3, 2, 1})
        appendCountSumRow(grand, pay[i].name, pay[i].count, pay[i].sum);
    o.insert(QStringLiteral("GRAND"), grand);
    reply.setReport(QString::fromUtf8(QJsonDocument(o).toJson()));
    send(reply);
}
