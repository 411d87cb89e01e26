#include "reports/spaymentreporthandler.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <functional>

#include "payments/paymentcharge.h"
#include "protocol/zvsqlconditions.h"
#include "reports/zvreportiqs.h"
#include "access/spersonreach.h"
#include "access/sqlscope.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvpaymentreport");

QString text(const ReportRow &r, const char *column)
{
    return r.value(QString::fromLatin1(column)).toString();
}

double number(const ReportRow &r, const char *column)
{
    const QVariant v = r.value(QString::fromLatin1(column));
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0.0;
}
}

QString SPaymentReportHandler::PaymentRows::shared(const QString &text)
{
    const auto it = m_texts.constFind(text);
    if (it != m_texts.constEnd())
        return *it;
    m_texts.insert(text);
    return text;
}

void SPaymentReportHandler::PaymentRows::add(const ReportRow &r)
{
    Payment p;
    p.id = text(r, "id");
    p.master = text(r, "master_id");
    // Counted as the database reads them: one method (or action) in any
    // spelling it takes for one of the server's is that one.
    p.action = shared(PaymentCharge::spelling(text(r, "action")));
    p.method = shared(PaymentCharge::spelling(text(r, "method")));
    p.cardType = shared(text(r, "card_type"));
    p.amount = number(r, "amount");
    p.tip = number(r, "tip");
    p.refund = number(r, "refund");
    m_rows.append(p);
}

SqlGuardRule SPaymentReportHandler::paymentRule()
{
    SqlGuardRule rule;
    rule.tables << QStringLiteral("payment_tb");
    rule.secretColumns << QStringLiteral("card_number");
    return rule;
}

QString SPaymentReportHandler::countedView()
{
    return QStringLiteral("payment_counted_tb");
}

ZVStationViews::Subset SPaymentReportHandler::countedSubset()
{
    return {countedView(), QStringLiteral("payment_tb"),
            PaymentCharge::countedSql(QStringLiteral("payment_tb"), QStringLiteral("{db}"))};
}

bool SPaymentReportHandler::readCounted(const ZVPaymentReportIq &request, const ReportRowFn &onRow)
{
    // The counted payments read under the name of payment_tb, so that the
    // station's text reads as it reads on payment_tb; the period's bounds
    // bound values (every row of a year is held by the client once).
    QVariantList binds;
    const QString period = boundPeriodCondition(request.start(), request.end(), QStringLiteral("created_on"), binds);
    QString statement;
    return withPeriod(request, kNs,
                      QStringLiteral("SELECT * FROM %1 AS payment_tb ").arg(countedView())
                          + SqlGuard::enclosed(request.sql()),
                      period, statement)
        && runStation(request, kNs, statement, request.sql(), paymentRule(), binds, QStringLiteral("store"), onRow,
                      {countedView()});
}

void SPaymentReportHandler::handleIq(QDomElement stanza)
{
    dispatchGet(this, stanza, &SPaymentReportHandler::get);
}

void SPaymentReportHandler::get(const ZVPaymentReportIq &request)
{
    if (!checkPeriod(request, kNs, {QStringLiteral("start"), QStringLiteral("end")},
                     {request.attribute(QStringLiteral("start")), request.attribute(QStringLiteral("end"))}))
        return;
    ZVPaymentReportIq reply;
    beginReply(request, reply);
    reply.setRequest(request.request());
    // Applied to the rows the driver report reads (see withPeriod; the
    // summary and the tips apply it themselves, see readCounted).
    const QString condition = periodCondition(request.start(), request.end(), QStringLiteral("created_on"));

    QString report;
    bool ok = true;
    // Every report reads the store the `sql` names.
    if (request.request().isEmpty()) {
        ok = checkSqlNamesStore(request, kNs, request.sql()) && generateSummaryReport(request, report);
    } else {
        const QJsonDocument doc = QJsonDocument::fromJson(request.request().toUtf8());
        if (doc.isObject() && doc.object().contains(QStringLiteral("call"))) {
            const QString call = doc.object().value(QStringLiteral("call")).toString();
            if (call == QLatin1String("generateTipReport")) {
                ok = checkSqlNamesStore(request, kNs, request.sql()) && generateTipReport(request, report);
            } else if (call == QLatin1String("generateDriverReport")) {
                // Its answer is built in its final form as the rows are read.
                QByteArray answer;
                if (checkSqlNamesStore(request, kNs, request.sql())
                    && generateDriverReport(request, condition, reply, answer))
                    sendSerialised(reply.to(), answer);
                return;
            }
        }
    }
    if (!ok)
        return;
    reply.setReport(report);
    send(reply);
}

void SPaymentReportHandler::classifyPayments(const PaymentRows &payments, CountSumMap &saleByType,
                                             CountSumMap &tipByType, CountSumMap &refundByType,
                                             CountSumMap &tipRefundByType, CountSumMap &saleByMethod,
                                             CountSumMap &tipByMethod, CountSumMap &refundByMethod,
                                             CountSumMap &tipRefundByMethod)
{
    Q_UNUSED(tipRefundByType)
    seedMethodBuckets(saleByMethod);
    seedMethodBuckets(tipByMethod);
    seedMethodBuckets(refundByMethod);
    seedMethodBuckets(tipRefundByMethod);

    QSet<QString> refunded;
    for (const PaymentRows::Payment &r : payments.m_rows) {
        if (r.action == QLatin1String("REFUND") && !r.master.isEmpty())
            refunded.insert(r.master);
    }

    // Adds to a bucket keyed by card type (only a value above 0) and, with
    // the same test, to the method bucket.
    auto add = [](CountSumMap &byType, const QString &typeKey, CountSumMap *byMethod, const QString &method,
                  double value) {
        if (!(value > 0))
            return;
        addPositiveCountSum(byType, typeKey, value);
        if (byMethod)
            addCountSum(*byMethod, method, value);
    };

    for (const PaymentRows::Payment &r : payments.m_rows) {
        const QString &action = r.action;
        const QString &method = r.method;
        const QString &cardType = r.cardType;
        const double amount = r.amount;
        const double tip = r.tip;
        const double refund = r.refund;
        const QString &id = r.id;
        const bool fee = cardType == QLatin1String("SERVICE_FEE") || cardType == QLatin1String("FEE");
        if (action == QLatin1String("SALE") || action == QLatin1String("TIP_SALE")) {
            if (!refunded.contains(id)) {
                add(tipByType, cardType, &tipByMethod, method, tip);
                add(tipByType,
                    cardType + (action == QLatin1String("SALE") ? QStringLiteral("_GRAT") : QStringLiteral("_TIP")),
                    nullptr, method, tip);
            }
            if (fee)
                add(tipByType, cardType + method, &tipByMethod, method, amount);
            else
                add(saleByType, cardType, &saleByMethod, method, amount);
            add(refundByType, cardType, &refundByMethod, method, refund);
        } else if (action == QLatin1String("REFUND")) {
            add(refundByType, fee ? cardType + method : cardType, &refundByMethod, method, amount);
        } else {
            qDebug() << "oops, mysterious payment actions ...";
        }
    }
}

bool SPaymentReportHandler::generateSummaryReport(const ZVPaymentReportIq &request, QString &report)
{
    PaymentRows rows;
    if (!readCounted(request, [&rows](const ReportRow &r) { rows.add(r); }))
        return false;
    CountSumMap b[8];
    classifyPayments(rows, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    const char *keys[8] = {"SALE", "SALE_TIP", "REFUND", "REFUND_TIP",
                           "SALE_SUM", "SALE_TIP_SUM", "REFUDN_SUM", "REFUND_TIP_SUM"};
    QJsonObject o;
    for (int i = 0; i < 8; ++i) {
        QJsonArray a;
        appendCountSumRows(a, b[i]);
        o.insert(QString::fromLatin1(keys[i]), a);
    }
    report = QString::fromUtf8(QJsonDocument(o).toJson());
    return true;
}

bool SPaymentReportHandler::generateTipReport(const ZVPaymentReportIq &request, QString &report)
{
    CountSumMap byCashier;
    QStringList stores;
    auto addTip = [&byCashier, &stores](const ReportRow &r) {
        const QString action = PaymentCharge::spelling(text(r, "action"));
        if (action != QLatin1String("SALE") && action != QLatin1String("TIP_SALE"))
            return;
        const double tip = number(r, "tip");
        addPositiveCountSum(byCashier, text(r, "cashier"), tip);
        if (tip > 0 && !stores.contains(text(r, "store")))
            stores << text(r, "store");
    };
    if (!readCounted(request, addTip))
        return false;
    const QStringList cashiers = byCashier.keys();
    ReportIds people;
    for (const QString &c : cashiers)
        if (!c.isEmpty())
            people.add(c);
    QMap<QString, QPair<QString, QString>> names;
    QMap<QString, QString> ssns;
    if (!loadNames(request, people, names) || !loadSsns(request, people, stores, ssns))
        return false;
    QJsonArray list;
    for (const QString &c : cashiers) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), c);
        o.insert(QStringLiteral("count"), byCashier.value(c).count);
        o.insert(QStringLiteral("sum"), jsonNumber(byCashier.value(c).sum));
        o.insert(QStringLiteral("first_name"), names.value(c).first);
        o.insert(QStringLiteral("last_name"), names.value(c).second);
        o.insert(QStringLiteral("ssn"), ssns.value(c));
        list.append(o);
    }
    QJsonObject out;
    out.insert(QStringLiteral("by_cashier"), list);
    report = QString::fromUtf8(QJsonDocument(out).toJson());
    return true;
}

bool SPaymentReportHandler::loadNames(const ZVPaymentReportIq &request, const ReportIds &cashiers,
                                      QMap<QString, QPair<QString, QString>> &names)
{
    // The cashiers are named by payment rows a station wrote: their names
    // are read on the station views, so only persons the sender may read
    // are named. As many as the rows name: a slice at a time.
    return readBySlices(cashiers, [&](const QString &marks, const QVariantList &slice) {
        return runScoped(request, kNs,
                         QStringLiteral("SELECT jid, first_name, last_name FROM vcard_tb WHERE jid IN (") + marks
                             + QStringLiteral(")"),
                         {QStringLiteral("vcard_tb")}, slice, [&names](const ReportRow &r) {
                             names.insert(text(r, "jid"), qMakePair(text(r, "first_name"), text(r, "last_name")));
                         });
    });
}

bool SPaymentReportHandler::loadSsns(const ZVPaymentReportIq &request, const ReportIds &cashiers,
                                     const QStringList &stores, QMap<QString, QString> &ssns)
{
    // Social-security numbers go only to the stores whose payments were read.
    QVariantList storeBinds;
    for (const QString &s : stores)
        if (!s.isEmpty())
            storeBinds << s;
    if (storeBinds.isEmpty())
        return true;
    // A number is answered only to whom may read it: the person, the store
    // account the number is filed under, or an owner of that store.
    const QString me = sender(request);
    return readBySlices(cashiers, [&](const QString &marks, const QVariantList &slice) {
        const QString statement = QStringLiteral("SELECT user_gid, ssn FROM user_ssn_tb WHERE user_gid IN (") + marks
            + QStringLiteral(") AND store IN (") + placeholderList(storeBinds.size())
            + QStringLiteral(") AND (user_gid = ? OR store = ? OR store IN (SELECT store FROM store_tb WHERE owner = ?))");
        return runPlain(request, kNs, statement, slice + storeBinds + QVariantList{me, me, me},
                        [&ssns](const ReportRow &r) { ssns.insert(text(r, "user_gid"), text(r, "ssn")); });
    });
}

bool SPaymentReportHandler::generateDriverReport(const ZVPaymentReportIq &request, const QString &condition,
                                                 ZVPaymentReportIq &reply, QByteArray &answer)
{
    SqlGuardRule rule;
    rule.tables << QStringLiteral("order_tb");
    // The answer is every row read: each goes into it as it is read, in the
    // answer's final form (see ReportAnswer).
    const QString marker = QUuid::createUuid().toString(QUuid::Id128);
    reply.setReport(marker);
    ReportAnswer out(reply, marker);
    ReportIds ids;
    out.beginArray(QStringLiteral("order_info"));
    auto addOrder = [&out, &ids](const ReportRow &r) {
        out.addRow(r);
        ids.add(r.value(QStringLiteral("order_id")).toString());
    };
    // The orders' own columns only, never those of a table the filter joins.
    QString statement;
    if (!withPeriod(request, kNs, QStringLiteral("SELECT order_tb.* FROM order_tb ") + SqlGuard::enclosed(request.sql()),
                    condition, statement)
        || !runStation(request, kNs, statement, request.sql(), rule, {}, QStringLiteral("store"), addOrder))
        return false;
    qDebug() << "driver orders: " << statement;

    // The follow-ups read only what the sender may read: the orders came
    // from the sender's stores, but relation rows, customers and drivers are
    // named by rows a station wrote.
    const QStringList relCard = {QStringLiteral("relation_tb"), QStringLiteral("vcard_tb")};
    const SqlScope scope = scopeOf(request);
    auto into = [&out](const ReportRow &r) { out.addRow(r); };
    // Each list over the orders, a slice of them at a time: the customers,
    // the drivers, the payments, the documents.
    auto custs = [&](const QString &in, const QVariantList &slice) {
        // A customer is a person, not a row of the store: the address is
        // read through relation rows of the sender's stores, and only of a
        // person the sender reaches (see SPersonReach). Neither a relation
        // nor a customer row the store wrote itself reaches anyone.
        QString custStatement = QStringLiteral(
            "SELECT relation_tb.lhs as order_id, relation_tb.rhs as cust_id, "
            "vcard_address_tb.locality as cust_city, vcard_address_tb.street as cust_street "
            " FROM relation_tb, vcard_address_tb  WHERE relation_tb.lhs IN ( ")
            + in
            + QStringLiteral(" ) AND vcard_address_tb.jid=relation_tb.rhs "
                             "AND relation_tb.kind='OPEN_ORDER_2_CUSTOMER' ");
        QVariantList custBinds = slice;
        if (!scope.all) {
            custStatement += QStringLiteral("AND relation_tb.store IN (") + scope.stores(custBinds)
                + QStringLiteral(") AND vcard_address_tb.jid IN (") + SPersonReach::accounts(scope, custBinds)
                + QStringLiteral(") ");
        }
        return runPlain(request, kNs, custStatement, custBinds, into);
    };
    auto drivers = [&](const QString &in, const QVariantList &slice) {
        return runScoped(request, kNs,
                         QStringLiteral("SELECT relation_tb.rhs as order_id, relation_tb.lhs as driver_id, "
                                        "vcard_tb.last_name as last_name, vcard_tb.first_name as first_name "
                                        " FROM relation_tb, vcard_tb  WHERE relation_tb.rhs IN ( ")
                             + in
                             + QStringLiteral(" ) AND vcard_tb.jid=relation_tb.lhs "
                                              "AND relation_tb.kind='DRIVER_2_ORDER' AND relation_tb.status=1 "),
                         relCard, slice, into);
    };
    auto pays = [&](const QString &in, const QVariantList &slice) {
        return runScoped(request, kNs,
                         QStringLiteral("SELECT id as pay_id, order_id as order_id, method as pay_method, "
                                        "total as pay_total, action as action  FROM payment_tb  WHERE order_id IN ( ")
                             + in + QStringLiteral(" ) "),
                         {QStringLiteral("payment_tb")}, slice, into);
    };
    auto fees = [&](const QString &in, const QVariantList &slice) {
        return runScoped(request, kNs,
                         QStringLiteral("SELECT id as order_id, `rows` as `rows`  FROM menurows_tb  WHERE id IN ( ")
                             + in + QStringLiteral(" ) AND kind='ORDER_2_CAP' "),
                         {QStringLiteral("menurows_tb")}, slice, into);
    };
    const QPair<const char *, std::function<bool(const QString &, const QVariantList &)>> lists[] = {
        {"cust_info", custs}, {"driver_info", drivers}, {"pay_info", pays}, {"fee_info", fees}};
    for (const auto &list : lists) {
        out.beginArray(QString::fromLatin1(list.first));
        if (!readBySlices(ids, list.second))
            return false;
    }
    answer = out.finish();
    return true;
}
