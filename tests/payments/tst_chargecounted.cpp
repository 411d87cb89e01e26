// What was charged is what is counted: once a card operation moved money
// under a payment id, what a till writes over it keeps what the money moved
// with (refused where it would change it) and the moment it moved, and the
// day's TOTAL and payment reports count what the gateway's ledger (and the
// card terminal) shows, to the cent; a declined operation leaves the
// payment it names as it was; a refund goes under an id of its own; an
// authorisation captured under another id is captured; an authorisation
// the customer paid another way is never captured; a card terminal's
// approved sale is kept as the terminal charged it; a cash write of the id
// from another till while the store's own sale is at work is refused, the
// sale recorded; a card operation is charged or refused, never answered
// approved for nothing; a capture keeps its authorisation's card, and the
// reports count it under that card type (one an earlier version stored
// without it gets it at the next start); and no card holder detail reaches
// the log, however the stanza is spelled.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "database/zvaccounttables.h"
#include "payments/gatewaytransactions.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "payments/settleworkers.h"
#include "protocol/zvlog.h"
#include "protocol/zvutils.h"
#include "reports/sreportgenerator.h"
#include "server/rawclient.h"
#include "atonce.h"
#include "cardstores.h"
#include "teststation.h"

namespace {
using zvstanza::items;

const QString kVisa = QString::fromLatin1(InPayGateway::TestCards::kVisaApproved);

// A row's attributes as XML text, in the quotes of the stanzas below.
QString attributes(const QMap<QString, QString> &row)
{
    QString out;
    for (auto it = row.constBegin(); it != row.constEnd(); ++it)
        out += QStringLiteral(" %1='%2'").arg(it.key(), it.value().toHtmlEscaped().replace('\'', "&apos;"));
    return out;
}

QMap<QString, QString> attributesOf(const QDomElement &row)
{
    QMap<QString, QString> out;
    const QDomNamedNodeMap attrs = row.attributes();
    for (int i = 0; i < attrs.count(); ++i)
        if (attrs.item(i).nodeName() != QLatin1String("xmlns"))
            out.insert(attrs.item(i).nodeName(), attrs.item(i).nodeValue());
    return out;
}
}

class TestChargeCounted : public QObject, protected CardStores
{
    Q_OBJECT
private:
    QTemporaryDir m_logRoot;
    ZVLog m_log;
    int m_order = 0;

    // A card sale or authorisation of `total`, counted as a credit sale.
    QString cardOperation(const QString &store, const QString &id, const QString &action, const QString &total,
                          const QString &extra = QString(), const QString &card = kVisa)
    {
        return payment(store, QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' card_number='%3' month='12' "
                                             "year='2030' cvv2='4827' total='%4' amount='%4' method='CREDIT' "
                                             "action='SALE' order_id='order-%5' status='NEW' %6")
                                  .arg(id, action, card, total)
                                  .arg(++m_order)
                                  .arg(extra));
    }
    // An authorisation of 10.00 by a till of store 1, to be settled
    // tomorrow: the card row of its approval (empty: not approved).
    QString authoriseUntilTomorrow(TestStation *till, const QString &id)
    {
        const QDomElement r = till->request(cardOperation(m_s1, id, QStringLiteral("AUTH"), QStringLiteral("10"),
                                                          QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)),
                                            20000);
        const QDomElement item = items(r).value(0);
        return item.attribute("status") == QLatin1String("APPROVED") ? item.attribute("transaction_id") : QString();
    }
    QVariantMap paymentRow(const QString &id) { return db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0); }
    // A till's capture under payment `id` of the authorisation whose card
    // row is `authorisation`, of the order `order`: `amount` and a `tip`
    // (none when empty) on it, `extra` further attributes.
    static QString tillCapture(const QString &store, const QString &id, const QString &authorisation,
                               const QString &order, const QString &amount, const QString &tip = QString(),
                               const QString &extra = QString())
    {
        const QString total = QString::number(amount.toDouble() + tip.toDouble(), 'g', 15);
        return payment(store, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' transaction_id='%2' "
                                             "total='%3' amount='%4' method='CREDIT' action='SALE' order_id='%5' "
                                             "status='NEW' %6 %7")
                                  .arg(id, authorisation, total, amount, order,
                                       tip.isEmpty() ? QString() : QStringLiteral("tip='%1'").arg(tip), extra));
    }
    // The payment as a till has it: the stored row, read by id.
    QDomElement storedPayment(TestStation *till, const QString &store, const QString &id)
    {
        const QDomElement r = till->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpayment' store='%1'><item id='%2'/></query></iq>")
                .arg(store, id));
        return items(r).value(0);
    }
    // Settle-now of one payment, and the runs it starts waited for.
    QDomElement settle(TestStation *till, const QString &id)
    {
        const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
        const QDomElement r = till->request(settleNow(id), 20000);
        waitUntil([&] {
            return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 2
                && !settlement()->gatewayWorker()->isBusy() && !settlement()->terminalWorker()->isBusy();
        }, 20000);
        return r;
    }
    // The store's TOTAL report of today: the GRAND row of `name`, [count, sum].
    QPair<int, double> grand(TestStation *till, const QString &store, const QString &name)
    {
        const QString day = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        const QDomElement r = till->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' kind='TOTAL' store='%1' "
                           "start='%2 00:00:00' end='%2 23:59:59'/></iq>")
                .arg(store, day),
            20000);
        const QJsonObject report
            = QJsonDocument::fromJson(zvstanza::query(r).attribute(QStringLiteral("report")).toUtf8()).object();
        for (const QJsonValue &v : report.value(QStringLiteral("GRAND")).toArray()) {
            const QJsonObject row = v.toObject();
            if (row.value(QStringLiteral("name")).toString() == name)
                return {row.value(QStringLiteral("count")).toInt(), row.value(QStringLiteral("sum")).toDouble()};
        }
        return {-1, 0};
    }
    // Money the gateway moved at the account: sales and captures approved,
    // less refunds approved, in cents.
    qint64 ledgerCents(const QString &account)
    {
        return db().scalar(QStringLiteral("SELECT IFNULL(SUM(CASE method WHEN %1 THEN cents WHEN %2 THEN cents "
                                          "WHEN %3 THEN -cents ELSE 0 END), 0) FROM test_gateway_ledger_tb "
                                          "WHERE account=? AND approved=1")
                               .arg(int(InPay::Retail::Sale))
                               .arg(int(InPay::Retail::Capture))
                               .arg(int(InPay::Retail::Refund)),
                           {account})
            .toLongLong();
    }
    // A card holder's sale as a till's raw stream writes it (`query` is the
    // start of its query element, `item` of its row element).
    QByteArray holderSale(const QString &id, const QByteArray &query, const QByteArray &item, const QStringList &holder,
                          const QByteArray &endQuery = "</query>")
    {
        return "<iq type='set' id='" + id.toUtf8() + "'>" + query + " store='" + m_s1.toUtf8() + "'>" + item
            + " store='" + m_s1.toUtf8() + "' id='" + id.toUtf8() + "' use_gateway='1' gateway_action='SALE' "
            + "card_number='" + kVisa.toUtf8() + "' month='11' year='2031' cvv2='4827' total='6' order_id='order-"
            + id.toUtf8() + "' status='NEW' first_name='" + holder.at(0).toUtf8() + "' last_name='"
            + holder.at(1).toUtf8() + "' addr1='" + holder.at(2).toUtf8() + "' city='" + holder.at(3).toUtf8()
            + "' zip='" + holder.at(4).toUtf8() + "' phone='" + holder.at(5).toUtf8() + "' email='"
            + holder.at(6).toUtf8() + "'/>" + endQuery + "</iq>";
    }
    // What the log files hold.
    QString logText()
    {
        ZVLog::flush();
        QString text;
        const QString dir = QFileInfo(ZVLog::currentFile()).absolutePath();
        for (const QFileInfo &f : QDir(dir).entryInfoList(QDir::Files, QDir::Name)) {
            QFile file(f.absoluteFilePath());
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    // Money a card terminal of the store moved, as its approved rows
    // record it, in cents: sales and captures less refunds and voids.
    // (A card row a till wrote itself, named "…till-…" here, records
    // nothing a terminal did.)
    qint64 terminalCents(const QString &store)
    {
        return db().scalar("SELECT IFNULL(SUM(CASE WHEN action IN ('SALE', 'CAPTURE', 'POSTAUTH') THEN "
                           "ROUND(amount * 100) WHEN action IN ('REFUND', 'VOID', 'RETURN') THEN -ROUND(amount * 100) "
                           "ELSE 0 END), 0) FROM credit_card_tb WHERE store=? AND gateway_kind='PAX' "
                           "AND response_approved=1 AND id NOT LIKE '%till-%'",
                           {store})
            .toLongLong();
    }
    // The payment report's credit of today (sales and tips less refunds),
    // in cents.
    qint64 summaryCreditCents(TestStation *till, const QString &store)
    {
        const QString day = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        const QDomElement r = till->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' request='' "
                           "sql=\"WHERE store='%1' AND status='APPROVED'\" start='%2 00:00:00' end='%2 23:59:59'/></iq>")
                .arg(store, day),
            20000);
        const QJsonObject report =
            QJsonDocument::fromJson(zvstanza::query(r).attribute(QStringLiteral("report")).toUtf8()).object();
        auto credit = [&](const char *key) {
            for (const QJsonValue &v : report.value(QString::fromLatin1(key)).toArray())
                if (v.toObject().value(QStringLiteral("name")).toString() == QLatin1String("CREDIT"))
                    return qRound64(v.toObject().value(QStringLiteral("sum")).toDouble() * 100);
            return qint64(0);
        };
        if (r.attribute("type") != QLatin1String("result"))
            return -1;
        return credit("SALE_SUM") + credit("SALE_TIP_SUM") - credit("REFUDN_SUM");
    }
    // The tip report's tips of today (every cashier's), in cents; -1 when
    // it is not answered.
    qint64 tipCents(TestStation *till, const QString &store)
    {
        const QString day = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        const QDomElement r = till->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' "
                           "request='{\"call\":\"generateTipReport\"}' "
                           "sql=\"WHERE store='%1' AND status='APPROVED'\" start='%2 00:00:00' end='%2 23:59:59'/></iq>")
                .arg(store, day),
            20000);
        if (r.attribute("type") != QLatin1String("result"))
            return -1;
        const QJsonObject report =
            QJsonDocument::fromJson(zvstanza::query(r).attribute(QStringLiteral("report")).toUtf8()).object();
        qint64 cents = 0;
        for (const QJsonValue &v : report.value(QStringLiteral("by_cashier")).toArray())
            cents += qRound64(v.toObject().value(QStringLiteral("sum")).toDouble() * 100);
        return cents;
    }
    // What moved and what is counted, of a store, in cents.
    struct Counted
    {
        qint64 moved = 0;   // the gateway's ledger and the card terminal's rows
        qint64 total = 0;   // the TOTAL report's credit
        qint64 summary = 0; // the payment report's credit
        qint64 cash = 0;    // the TOTAL report's cash
        int strays = 0;     // card rows of no store
    };
    Counted counted(TestStation *till, const QString &store)
    {
        Counted c;
        c.moved = ledgerCents("ACC-" + store) + terminalCents(store);
        c.total = qRound64(grand(till, store, QStringLiteral("Credit Total (Sale + Tip)")).second * 100);
        c.summary = summaryCreditCents(till, store);
        c.cash = qRound64(grand(till, store, QStringLiteral("Cash Total (Sale + Tip)")).second * 100);
        c.strays = db().count("credit_card_tb", "IFNULL(store, '')=''");
        return c;
    }
    // What differs between the money moved from `before` to `after` and
    // what the reports counted, when `cents` of credit moved and no cash;
    // empty when they agree.
    static QString countedAsMoved(const Counted &before, const Counted &after, qint64 cents)
    {
        QStringList off;
        const QList<QPair<QString, qint64>> figures = {{QStringLiteral("moved"), after.moved - before.moved},
                                                       {QStringLiteral("total"), after.total - before.total},
                                                       {QStringLiteral("summary"), after.summary - before.summary}};
        for (const auto &f : figures)
            if (f.second != cents)
                off << QStringLiteral("%1 %2").arg(f.first).arg(f.second);
        if (after.cash != before.cash)
            off << QStringLiteral("cash %1").arg(after.cash - before.cash);
        return off.join(QStringLiteral(", "));
    }
    // A card terminal's result as a till stores it with its payment.
    // (`exchange`: its id, a new one when empty; `master`: the card row it
    // continues.)
    static QString terminalResult(const QString &code, const QString &exchange = QString(),
                                  const QString &master = QString())
    {
        QJsonObject result;
        result.insert(QStringLiteral("ResultCode"), code);
        result.insert(QStringLiteral("RefNum"), QStringLiteral("R") + ZVUtils::uuid().mid(1, 8));
        result.insert(QStringLiteral("ResultTxt"), QStringLiteral("OK"));
        result.insert(QStringLiteral("Message"), code == QLatin1String("000000") ? "APPROVED" : "DECLINED");
        if (!master.isEmpty())
            result.insert(QStringLiteral("cc_master_id"), master);
        QJsonObject doc;
        doc.insert(QStringLiteral("ID"), exchange.isEmpty() ? ZVUtils::uuid() : exchange);
        doc.insert(QStringLiteral("RESULT"), result);
        return QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact));
    }
    // What today's reports of a store count under each card type, in
    // cents: the payment summary's and TOTAL's sales and tips by card type,
    // the DAILY totals the report generator stores (card payments' totals
    // by card type); and the tips of the tip report, of every cashier.
    struct ByCard
    {
        QMap<QString, qint64> summary, total, daily;
        qint64 tips = 0;
    };
    ByCard byCard(TestStation *till, const QString &store)
    {
        const QString day = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        const QString sql = QStringLiteral("WHERE store='%1' AND status='APPROVED'").arg(store);
        auto report = [&](const QString &query) {
            const QDomElement r = till->request(QStringLiteral("<iq type='get'>") + query + QStringLiteral("</iq>"), 20000);
            if (r.attribute("type") != QLatin1String("result"))
                qWarning().noquote() << "report not answered:" << TestStation::toText(r);
            return QJsonDocument::fromJson(zvstanza::query(r).attribute(QStringLiteral("report")).toUtf8()).object();
        };
        // A tip is listed once more under the card type and _GRAT or _TIP.
        auto add = [](QMap<QString, qint64> &into, const QJsonObject &report, const char *key) {
            for (const QJsonValue &v : report.value(QString::fromLatin1(key)).toArray()) {
                const QString name = v.toObject().value(QStringLiteral("name")).toString();
                if (!name.endsWith(QLatin1String("_GRAT")) && !name.endsWith(QLatin1String("_TIP")))
                    into[name] += qRound64(v.toObject().value(QStringLiteral("sum")).toDouble() * 100);
            }
        };
        ByCard c;
        const QString period = QStringLiteral("start='%1 00:00:00' end='%1 23:59:59'").arg(day);
        const QJsonObject summary = report(
            QStringLiteral("<query xmlns='urn:xmpp:zvpaymentreport' request='' sql=\"%1\" %2/>").arg(sql, period));
        add(c.summary, summary, "SALE");
        add(c.summary, summary, "SALE_TIP");
        const QJsonObject total = report(
            QStringLiteral("<query xmlns='urn:xmpp:zvorderreport' sql='' kind='TOTAL' store='%1' %2/>").arg(store, period));
        add(c.total, total, "SALE");
        add(c.total, total, "TIP");
        const QJsonObject tips = report(QStringLiteral("<query xmlns='urn:xmpp:zvpaymentreport' "
                                                       "request='{\"call\":\"generateTipReport\"}' sql=\"%1\" %2/>")
                                            .arg(sql, period));
        for (const QJsonValue &v : tips.value(QStringLiteral("by_cashier")).toArray())
            c.tips += qRound64(v.toObject().value(QStringLiteral("sum")).toDouble() * 100);
        const QDateTime start(ZVClock::now().date(), QTime(0, 0));
        SPaymentReportGenerator(db().name(), TestDatabase::userText(), TestDatabase::password(), store, start,
                                start.addSecs(86399), QStringLiteral("CARDTYPES"))
            .run();
        const QJsonObject daily = QJsonDocument::fromJson(
            db().scalar("SELECT ext_info FROM payment_report_tb WHERE store=? AND kind='CARDTYPES' AND category='SALE' "
                        "AND start_of_day=?",
                        {store, start.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))})
                .toString()
                .toUtf8())
            .object();
        const QJsonObject credit = daily.value(QStringLiteral("CREDIT")).toObject();
        for (auto it = credit.constBegin(); it != credit.constEnd(); ++it)
            c.daily[it.key()] = qRound64(it.value().toObject().value(QStringLiteral("total")).toDouble() * 100);
        return c;
    }
    // What differs between what the reports counted from `before` to
    // `after` and what moved: the cents of `moved` on each card type it
    // names, nothing on any other, `tips` of them tips; empty when they
    // agree.
    static QString countedOnCards(const ByCard &before, const ByCard &after, const QMap<QString, qint64> &moved,
                                  qint64 tips)
    {
        QStringList off;
        const QList<QPair<const char *, QPair<QMap<QString, qint64>, QMap<QString, qint64>>>> reports = {
            {"summary", {before.summary, after.summary}},
            {"total", {before.total, after.total}},
            {"daily", {before.daily, after.daily}}};
        for (const auto &r : reports) {
            QSet<QString> types;
            for (const QString &t : moved.keys() + r.second.first.keys() + r.second.second.keys())
                types << t;
            for (const QString &t : types) {
                const qint64 counted = r.second.second.value(t) - r.second.first.value(t);
                if (counted != moved.value(t))
                    off << QStringLiteral("%1 '%2' %3").arg(QLatin1String(r.first), t).arg(counted);
            }
        }
        if (after.tips - before.tips != tips)
            off << QStringLiteral("tips %1").arg(after.tips - before.tips);
        return off.join(QStringLiteral(", "));
    }
    // The approved entries of the test gateway's ledger at the account for
    // the order of `method`: their cents, and the last four digits of the
    // card of the latest.
    QPair<qint64, QString> ledgerEntry(const QString &account, const QString &order, int method)
    {
        const QVariantMap e = db().rows("SELECT SUM(cents) AS cents, MAX(last4) AS last4, COUNT(DISTINCT last4) AS cards "
                                        "FROM test_gateway_ledger_tb WHERE account=? AND order_id=? AND method=? "
                                        "AND approved=1",
                                        {account, order, method})
                                  .value(0);
        return {e.value("cents").toLongLong(), e.value("cards").toInt() == 1 ? e.value("last4").toString() : QString()};
    }
    // The stored payment `id` written by another till with a tip of 2 on
    // its total of 10 (`extra`: further attributes): an authorisation's tip.
    QDomElement tipOfTwo(TestStation *till, const QString &store, const QString &id, const QString &extra = QString())
    {
        QMap<QString, QString> row = attributesOf(storedPayment(till, store, id));
        row.insert("tip", "2");
        row.insert("total", "12");
        return till->request(payment(store, attributes(row) + QLatin1Char(' ') + extra), 20000);
    }

    // Today at `time` plus `days`, as a till stamps created_on.
    static QString stamped(int days, const char *time)
    {
        return ZVClock::now().date().addDays(days).toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
            + QLatin1String(time);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_logRoot.isValid());
        QVERIFY(startCardStores(3, 2));
    }

    void cleanupTestCase()
    {
        m_log.setRunning(false);
        stopCardStores();
    }

    void init()
    {
        for (TestStation *s : m_s1Tills + m_s2Tills)
            s->clear();
    }

    // Store s2's card payments, each written again by another till as the
    // row says: a write that would change what the money moved with is
    // refused, naming the payment and what it was charged, and changes
    // nothing; one that keeps it is stored (its gateway columns as they
    // were, whatever it left out). An authorisation not yet captured takes
    // a tip, and is captured with it (the gateway allows a margin for tips);
    // a tip past the margin is declined at the capture, which leaves the
    // authorisation open, and the authorised amount is captured then. After
    // each row, the day's TOTAL report counts what the gateway's ledger
    // shows.
    void writesOverChargedPayments_data()
    {
        QTest::addColumn<QString>("operation");  // SALE, or AUTH captured by settle-now
        QTest::addColumn<QStringList>("changes"); // name=value written over the stored row
        QTest::addColumn<QStringList>("dropped"); // names the write leaves out
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("capture");     // AUTH written over before its capture: APPROVED, DECLINED, none
        QTest::newRow("tip and total over a sale") << "SALE" << QStringList{"tip=3", "total=13"} << QStringList()
                                                   << true << "";
        QTest::newRow("total and amount over a sale") << "SALE" << QStringList{"total=1", "amount=1"}
                                                      << QStringList() << true << "";
        QTest::newRow("a void over a sale") << "SALE" << QStringList{"use_gateway=1", "gateway_action=VOID"}
                                            << QStringList{"method"} << true << "";
        QTest::newRow("a sale written as a refund") << "SALE" << QStringList{"action=REFUND"} << QStringList() << true
                                                    << "";
        QTest::newRow("a capture written as a refund") << "CAPTURE" << QStringList{"action=REFUND"} << QStringList()
                                                       << true << "";
        QTest::newRow("cash over a sale") << "SALE" << QStringList{"method=CASH"} << QStringList() << true << "";
        QTest::newRow("a tip over a capture") << "CAPTURE" << QStringList{"tip=2"} << QStringList() << true << "";
        QTest::newRow("another card row named") << "SALE" << QStringList{"transaction_id={not-its-row}"}
                                                 << QStringList() << true << "";
        QTest::newRow("a note over a sale") << "SALE" << QStringList{"cashier=bob"} << QStringList() << false << "";
        QTest::newRow("a note over a capture, gateway columns left out")
            << "CAPTURE" << QStringList{"cashier=bob"}
            << QStringList{"transaction_id", "gateway_action", "gateway_status", "gateway_kind", "card_type",
                           "masked_payment_account"}
            << false << "";
        QTest::newRow("a tip over an authorisation, captured") << "AUTH" << QStringList{"tip=2.5", "total=12.5"}
                                                               << QStringList() << false << "APPROVED";
        QTest::newRow("a tip past the margin, its capture declined, then the authorised amount captured")
            << "AUTH" << QStringList{"tip=3", "total=13"} << QStringList() << false << "DECLINED";
        QTest::newRow("a void of an authorisation") << "AUTH"
                                                    << QStringList{"use_gateway=1", "gateway_action=VOID", "status=VOID"}
                                                    << QStringList() << false << "";
    }

    void writesOverChargedPayments()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, dropped);
        QFETCH(bool, refused);
        QFETCH(QString, capture);
        static int round = 0;
        const QString id = QStringLiteral("P-over-%1").arg(++round);
        TestStation *seller = m_s2Tills.at(0);
        TestStation *writer = m_s2Tills.at(1);
        const bool authorise = operation != QLatin1String("SALE");
        const QDomElement sold = seller->request(
            cardOperation(m_s2, id, authorise ? QStringLiteral("AUTH") : QStringLiteral("SALE"), QStringLiteral("10"),
                          authorise ? QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000) : QString()),
            20000);
        QCOMPARE(items(sold).value(0).attribute("status"), QStringLiteral("APPROVED"));
        if (operation == QLatin1String("CAPTURE")) {
            QCOMPARE(settle(seller, id).attribute("type"), QStringLiteral("result"));
            QCOMPARE(paymentRow(id).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        }
        QMap<QString, QString> row = attributesOf(storedPayment(writer, m_s2, id));
        QCOMPARE(row.value("id"), id);
        for (const QString &change : changes)
            row.insert(change.section('=', 0, 0), change.section('=', 1));
        for (const QString &name : dropped)
            row.remove(name);
        const QVariantMap before = paymentRow(id);
        seller->clear();
        writer->clear();

        const QDomElement w = writer->request(payment(m_s2, attributes(row)), 20000);
        if (refused) {
            QVERIFY2(w.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(w)));
            QCOMPARE(atonce::errorCondition(w), QStringLiteral("conflict"));
            const QString text = zvstanza::errorText(w);
            QVERIFY2(text.contains(id) && text.contains(QLatin1String("10.00"))
                         && text.contains(operation == QLatin1String("SALE") ? "SALE" : "CAPTURE"),
                     qPrintable(text));
            QVERIFY(items(w).isEmpty());
            QCOMPARE(paymentRow(id), before);
            // The store's other stations get no row of it.
            QVERIFY(seller->waitFor([&](const QDomElement &e) { return !items(e).isEmpty(); }, 300).isNull());
        } else {
            QVERIFY2(w.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(w)));
            const QVariantMap after = paymentRow(id);
            for (const char *kept : {"transaction_id", "gateway_action", "gateway_status", "gateway_kind", "card_type",
                                     "masked_payment_account"})
                if (!row.contains(QLatin1String(kept)))
                    QCOMPARE(after.value(kept), before.value(kept));
            for (const QString &change : changes)
                if (after.contains(change.section('=', 0, 0)))
                    QCOMPARE(after.value(change.section('=', 0, 0)).toString(), change.section('=', 1));
            QVERIFY(!seller->waitFor([&](const QDomElement &e) { return items(e).value(0).attribute("id") == id; })
                         .isNull());
        }
        if (!capture.isEmpty()) {
            QCOMPARE(settle(seller, id).attribute("type"), QStringLiteral("result"));
            if (capture == QLatin1String("DECLINED")) {
                // The authorisation stays open, naming its own card row; the
                // decline is its card row and the settlement item. The store
                // captures the authorised amount then.
                const QVariantMap open = paymentRow(id);
                QCOMPARE(open.value("gateway_action").toString(), QStringLiteral("AUTH"));
                QCOMPARE(open.value("status").toString(), QStringLiteral("APPROVED"));
                QCOMPARE(open.value("transaction_id"), before.value("transaction_id"));
                QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {id}).toString(),
                         QStringLiteral("DECLINED"));
                QCOMPARE(db().count("credit_card_tb", "master_id=? AND action='CAPTURE' AND status='DECLINED'",
                                    {open.value("transaction_id")}),
                         1);
                row.insert("tip", "0");
                row.insert("total", "10");
                QCOMPARE(writer->request(payment(m_s2, attributes(row)), 20000).attribute("type"),
                         QStringLiteral("result"));
                QCOMPARE(settle(seller, id).attribute("type"), QStringLiteral("result"));
            }
            const QVariantMap captured = paymentRow(id);
            QCOMPARE(captured.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QCOMPARE(captured.value("status").toString(), QStringLiteral("APPROVED"));
            const QVariantMap card =
                db().rows("SELECT * FROM credit_card_tb WHERE id=?", {captured.value("transaction_id")}).value(0);
            QCOMPARE(card.value("amount").toDouble(), captured.value("total").toDouble());
            QCOMPARE(card.value("status").toString(), QStringLiteral("APPROVED"));
        }

        // The day's report counts what the gateway moved, to the cent.
        const QPair<int, double> credit = grand(writer, m_s2, QStringLiteral("Credit Total (Sale + Tip)"));
        QVERIFY(credit.first >= 0);
        QCOMPARE(qRound64(credit.second * 100), ledgerCents("ACC-" + m_s2));
        QCOMPARE(grand(writer, m_s2, QStringLiteral("Cash Total (Sale + Tip)")).second, 0.0);
    }

    // Three tills write a charged sale at once, several rounds: a tip and a
    // cash payment over it are refused, a note is stored; the sale keeps
    // what it was charged with whatever order the writes took, and the
    // report counts what the ledger shows.
    void writesAtOnceOverACharge()
    {
        for (int round = 0; round < 4; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("P-atonce-%1").arg(round);
            const QDomElement sold =
                m_s2Tills.at(0)->request(cardOperation(m_s2, id, QStringLiteral("SALE"), QStringLiteral("10")), 20000);
            QCOMPARE(items(sold).value(0).attribute("status"), QStringLiteral("APPROVED"));
            const QMap<QString, QString> row = attributesOf(storedPayment(m_s2Tills.at(1), m_s2, id));
            const QVariantMap charged = paymentRow(id);
            QList<QPair<TestStation *, QString>> writes;
            const QStringList changes = {"tip=3", "method=CASH", "cashier=bob"};
            for (int i = 0; i < changes.size(); ++i) {
                QMap<QString, QString> w = row;
                w.insert(changes.at(i).section('=', 0, 0), changes.at(i).section('=', 1));
                writes << qMakePair(i == 2 ? m_s2Tills.at(0) : m_s2Tills.at(i % 2), payment(m_s2, attributes(w)));
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(writes);
            QVERIFY2(atonce::errorCondition(answers.at(0)) == QLatin1String("conflict"), qPrintable(where));
            QVERIFY2(atonce::errorCondition(answers.at(1)) == QLatin1String("conflict"), qPrintable(where));
            QVERIFY2(answers.at(2).attribute("type") == QLatin1String("result"),
                     qPrintable(where + ": " + TestStation::toText(answers.at(2))));
            QVariantMap stored = paymentRow(id);
            QCOMPARE(stored.value("cashier").toString(), QStringLiteral("bob"));
            for (const char *kept : {"amount", "total", "tip", "refund", "status", "action", "method", "transaction_id",
                                     "gateway_action", "gateway_status", "gateway_kind"})
                QVERIFY2(stored.value(kept) == charged.value(kept), qPrintable(where + ": " + kept));
        }
        QCOMPARE(qRound64(grand(m_s2Tills.at(1), m_s2, QStringLiteral("Credit Total (Sale + Tip)")).second * 100),
                 ledgerCents("ACC-" + m_s2));
    }

    // Till 1 sells by card (its card row held on its way into the database
    // for 4 s); 1.5 s later till 2 writes the same payment as a cash payment
    // (the terminal seemed stuck). The sale is recorded and told to the
    // store's stations; the cash write is refused, naming the sale: the
    // payment names its card row, and no station hears of cash.
    void cashWriteDuringTheStoresOwnSale()
    {
        const QString id = QStringLiteral("P-cash-during");
        QVERIFY(db().exec(QStringLiteral("CREATE TRIGGER hold_card_row BEFORE INSERT ON credit_card_tb FOR EACH ROW "
                                         "BEGIN IF NEW.payment_id = '%1' THEN DO SLEEP(4); END IF; END")
                              .arg(id)));
        auto drop = qScopeGuard([this] { db().exec("DROP TRIGGER IF EXISTS hold_card_row"); });
        TestStation *t0 = m_s1Tills.at(0);
        TestStation *t1 = m_s1Tills.at(1);
        TestStation *t2 = m_s1Tills.at(2);
        const QString saleId = t0->sendXml(cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("10")));
        // The sale is writing its card row (held by the trigger's sleep).
        QVERIFY(waitUntil([&] {
            return db().scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND STATE = 'User sleep'",
                               {db().name()}).toInt() > 0;
        }));
        const QDomElement cash = t1->request(
            payment(m_s1, QStringLiteral("id='%1' method='CASH' total='10' amount='10' action='SALE' status='PAID' "
                                         "order_id='order-cash'")
                              .arg(id)),
            20000);
        const QDomElement sold = t0->waitReply(saleId, 20000);
        QVERIFY2(sold.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(sold)));
        QCOMPARE(items(sold).value(0).attribute("status"), QStringLiteral("APPROVED"));
        const QString cardRow = items(sold).value(0).attribute("transaction_id");

        QVERIFY2(cash.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(cash)));
        QCOMPARE(atonce::errorCondition(cash), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(cash).contains(id) && zvstanza::errorText(cash).contains(QLatin1String("SALE")),
                 qPrintable(TestStation::toText(cash)));

        const QVariantMap stored = paymentRow(id);
        QCOMPARE(stored.value("method").toString(), QStringLiteral("CREDIT"));
        QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("SALE"));
        QCOMPARE(stored.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(stored.value("transaction_id").toString(), cardRow);
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND status='APPROVED'", {id}), 1);
        // One truth: the sale, to every other station of the store; no cash.
        for (TestStation *st : {t1, t2}) {
            const QDomElement copy = st->waitFor([&](const QDomElement &e) {
                return zvstanza::query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpayment")
                    && items(e).value(0).attribute("id") == id;
            });
            QVERIFY2(!copy.isNull(), qPrintable(st->bareJid()));
            QCOMPARE(items(copy).value(0).attribute("transaction_id"), cardRow);
        }
        for (TestStation *st : {t0, t1, t2})
            for (const QDomElement &e : st->pending())
                for (const QDomElement &row : items(e))
                    QVERIFY2(row.attribute("method") != QLatin1String("CASH"), qPrintable(TestStation::toText(e)));
    }

    // A card operation is charged or refused. A use_gateway that is no
    // whole number on a row that carries card data is refused, naming
    // use_gateway; without card data it reads as 0 (no gateway), whatever
    // action the row names. A gateway_action that is a card operation in
    // another spelling, or any action the server does not know on a row with
    // card data, is refused naming the action. Whole numbers charge; 0 and
    // an absent one store the row approved without a gateway, and an action
    // the server does not know on a row without card data is stored as sent,
    // as they always were. A refusal stores nothing of the set: the cash
    // row sent with it neither.
    void cardOperationIsChargedOrRefused_data()
    {
        QTest::addColumn<QString>("useGateway"); // "-": absent
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("cardData");
        QTest::addColumn<QString>("outcome"); // charged, stored, or the refusal's word
        QTest::newRow("true") << "true" << "SALE" << true << "use_gateway";
        QTest::newRow("yes") << "yes" << "SALE" << true << "use_gateway";
        QTest::newRow("1.0") << "1.0" << "SALE" << true << "use_gateway";
        QTest::newRow("true, an authorisation") << "true" << "AUTH" << true << "use_gateway";
        // On a row that names a gateway operation, a use_gateway that is no
        // whole number is refused whatever the row carries, unless it spells
        // 0.
        QTest::newRow("true, a capture without card data") << "true" << "CAPTURE" << false << "use_gateway";
        QTest::newRow("1.0, a refund without card data") << "1.0" << "REFUND" << false << "use_gateway";
        QTest::newRow("yes, a void") << "yes" << "VOID" << false << "use_gateway";
        QTest::newRow("true, a post-authorisation") << "true" << "POSTAUTH" << false << "use_gateway";
        QTest::newRow("true, a capture in lower case") << "true" << "capture" << false << "use_gateway";
        QTest::newRow("2.5, an authorisation without card data") << "2.5" << "AUTH" << false << "use_gateway";
        QTest::newRow("no, a capture without card data") << "no" << "CAPTURE" << false << "stored";
        QTest::newRow("FALSE, a refund without card data") << "FALSE" << "REFUND" << false << "stored";
        QTest::newRow("0.00, a void") << "0.00" << "VOID" << false << "stored";
        QTest::newRow("false, a sale without card data") << "false" << "SALE" << false << "stored";
        QTest::newRow("no, a sale without card data") << "no" << "SALE" << false << "stored";
        QTest::newRow("0.0, a sale without card data") << "0.0" << "SALE" << false << "stored";
        QTest::newRow("false, a sale with card data") << "false" << "SALE" << true << "use_gateway";
        QTest::newRow("1") << "1" << "SALE" << true << "charged";
        QTest::newRow("blank and 1") << " 1" << "SALE" << true << "charged";
        QTest::newRow("+1") << "+1" << "SALE" << true << "charged";
        QTest::newRow("01") << "01" << "SALE" << true << "charged";
        QTest::newRow("sale in lower case") << "1" << "sale" << true << "'sale'";
        QTest::newRow("sale with a blank") << "1" << "SALE " << true << "'SALE '";
        QTest::newRow("an unknown action with card data") << "1" << "CHARGE" << true << "'CHARGE'";
        QTest::newRow("0: no gateway") << "0" << "SALE" << true << "stored";
        QTest::newRow("absent: no gateway") << "-" << "SALE" << true << "stored";
        QTest::newRow("yes on a cash row") << "yes" << "" << false << "stored";
        QTest::newRow("an unknown action without card data") << "1" << "VOID" << false << "stored";
    }

    void cardOperationIsChargedOrRefused()
    {
        QFETCH(QString, useGateway);
        QFETCH(QString, action);
        QFETCH(bool, cardData);
        QFETCH(QString, outcome);
        static int round = 0;
        const QString id = QStringLiteral("P-flag-%1").arg(++round);
        const qint64 ledger = ledgerCents("ACC-" + m_s1);
        QString attrs = QStringLiteral("id='%1' total='8' order_id='order-flag-%2' status='NEW'").arg(id).arg(round);
        if (useGateway != QLatin1String("-"))
            attrs += QStringLiteral(" use_gateway='%1'").arg(useGateway);
        if (!action.isEmpty())
            attrs += QStringLiteral(" gateway_action='%1'").arg(action);
        if (cardData)
            attrs += QStringLiteral(" card_number='%1' month='12' year='2030' cvv2='4827'").arg(kVisa);
        TestStation *till = m_s1Tills.at(0);
        // A cash row of the same set.
        const QString cashId = id + QStringLiteral("-cash");
        const QDomElement r = till->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' %2/>"
                           "<item store='%1' id='%3' method='CASH' total='2' amount='2' order_id='order-flag-%4'/>"
                           "</query></iq>")
                .arg(m_s1, attrs, cashId)
                .arg(round),
            20000);
        const bool refused = outcome != QLatin1String("charged") && outcome != QLatin1String("stored");
        QCOMPARE(db().count("payment_tb", "id=?", {cashId}), refused ? 0 : 1);
        if (outcome == QLatin1String("charged")) {
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
            QCOMPARE(ledgerCents("ACC-" + m_s1), ledger + 800);
            QCOMPARE(paymentRow(id).value("transaction_id").toString(), items(r).value(0).attribute("transaction_id"));
            return;
        }
        QCOMPARE(ledgerCents("ACC-" + m_s1), ledger);
        if (outcome == QLatin1String("stored")) {
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            const QString status = useGateway == QLatin1String("1") ? QStringLiteral("NEW") : QStringLiteral("APPROVED");
            QCOMPARE(items(r).value(0).attribute("status"), status);
            QCOMPARE(paymentRow(id).value("status").toString(), status);
            QVERIFY(paymentRow(id).value("transaction_id").toString().isEmpty());
            QCOMPARE(db().count("credit_card_tb", "payment_id=?", {id}), 0);
            return;
        }
        QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("bad-request"));
        QVERIFY2(zvstanza::errorText(r).contains(outcome), qPrintable(zvstanza::errorText(r)));
        QVERIFY(items(r).isEmpty());
        QCOMPARE(db().count("payment_tb", "id=?", {id}), 0);
    }

    // A card holder's sale as a till's stream may spell it: the namespace
    // with character references, in another prefix (on the query, or on the
    // stream's header), the stanza in two reads, the holder's values in
    // references. The traffic line is in the log, and nothing of the holder.
    void holderDetailsNeverReachTheLog_data()
    {
        QTest::addColumn<QByteArray>("header");      // more of the stream header
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QByteArray>("endQuery");
        QTest::addColumn<bool>("split");
        QTest::addColumn<bool>("referencedValues");
        QTest::newRow("namespace with a character reference")
            << QByteArray() << QByteArray("<query xmlns='urn:xmpp:zvpaym&#101;nt'") << QByteArray("<item")
            << QByteArray("</query>") << false << false;
        QTest::newRow("namespace with a hexadecimal reference")
            << QByteArray() << QByteArray("<query xmlns=\"urn:xmpp:zv&#x70;ayment\"") << QByteArray("<item")
            << QByteArray("</query>") << false << false;
        QTest::newRow("another prefix") << QByteArray() << QByteArray("<z:query xmlns:z='urn:xmpp:zvpayment'")
                                        << QByteArray("<item") << QByteArray("</z:query>") << false << false;
        QTest::newRow("a prefix of the stream's header")
            << QByteArray(" xmlns:z='urn:xmpp:zvpayment'") << QByteArray("<z:query") << QByteArray("<item")
            << QByteArray("</z:query>") << false << false;
        QTest::newRow("split across reads") << QByteArray() << QByteArray("<query xmlns='urn:xmpp:zvpayment'")
                                            << QByteArray("<item") << QByteArray("</query>") << true << false;
        QTest::newRow("references in the values, split")
            << QByteArray() << QByteArray("<query xmlns='urn:xmpp:zvpaym&#x65;nt'") << QByteArray("<item")
            << QByteArray("</query>") << true << true;
    }

    void holderDetailsNeverReachTheLog()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, item);
        QFETCH(QByteArray, endQuery);
        QFETCH(bool, split);
        QFETCH(bool, referencedValues);
        if (ZVLog::currentFile().isEmpty()) {
            ZVLog::setLogPath(m_logRoot.path());
            m_log.setRunning(true);
        }
        static int round = 0;
        const QString id = QStringLiteral("P-log-%1").arg(++round);
        const QString n = QString(QChar(QLatin1Char('a' + round)));
        const QStringList holder = {"Quorvyn" + n, "Ashbelle" + n, "Elmrow Lane " + n, "Thistlemoor" + n,
                                    "QX" + n + "ZW", "five-five-" + n, n + "holder@example.org"};
        QStringList written = holder;
        if (referencedValues)
            for (QString &v : written)
                v = QStringLiteral("&#%1;").arg(v.at(0).unicode()) + v.mid(1);
        const QByteArray stanza = holderSale(id, query, item, written, endQuery);
        const int logged = logText().size();

        RawClient raw;
        const QString domain = m_server->domain();
        const QByteArray plain = QByteArray(1, '\0') + "till3" + QByteArray(1, '\0') + "pw";
        QVERIFY(raw.connectTo(m_server->port()));
        QVERIFY(raw.send(RawClient::header(domain, header)) && raw.waitFor("</stream:features>"));
        QVERIFY(raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain.toBase64()
                         + "</auth>")
                && raw.waitFor("<success"));
        QVERIFY(raw.send(RawClient::header(domain, header)) && raw.waitFor("</stream:features>"));
        QVERIFY(raw.send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                         "<resource>raw</resource></bind></iq>")
                && raw.waitFor("bind-1"));
        if (split) {
            const int cut = stanza.indexOf("Ashbelle") >= 0 ? stanza.indexOf("Ashbelle") + 4 : stanza.indexOf("shbelle");
            QVERIFY(cut > 0);
            raw.send(stanza.left(cut));
            QTest::qWait(200);
            raw.send(stanza.mid(cut));
        } else {
            raw.send(stanza);
        }
        QVERIFY(raw.waitFor(id.toUtf8(), 20000));
        raw.close();
        // Handled as a card sale of the store.
        QVERIFY(waitUntil([&] { return paymentRow(id).value("status").toString() == QLatin1String("APPROVED"); }));

        const QString text = logText().mid(logged);
        QVERIFY2(text.contains(QStringLiteral("RECEIVED")) && text.contains(id), "the sale's traffic is not logged");
        for (int i = 0; i < holder.size(); ++i) {
            QVERIFY2(!text.contains(holder.at(i)), qPrintable(holder.at(i)));
            QVERIFY2(!text.contains(written.at(i).mid(1)), qPrintable(written.at(i)));
        }
        for (const char *expiry : {"year='2031'", "month='11'"})
            QVERIFY2(!text.contains(QLatin1String(expiry)), expiry);
    }

    // What is recorded is what moved: each row a store's tills at work on
    // its payments, step by step, each step with the outcome it must have
    // (names are payment ids of the row). Then the day's TOTAL report and
    // the payment report count, to the cent, what the test gateway's ledger
    // and the card terminal's approved rows moved; cash counts nothing; no
    // card row of no store appears.
    //   sale P 10 / auth P 10 [card=declined|capturedeclined] [=> how]
    //                                  a card sale or authorisation (APPROVED
    //                                  unless said; card: a test card the
    //                                  gateway declines, or whose captures it
    //                                  declines)
    //   capture C A 20 [k=v] => how    a till's capture under C of A's
    //                                  authorisation: APPROVED, DECLINED,
    //                                  conflict, bad-request
    //   refund R P 3 [k=v] => how      a card refund under R of P's charge (master_id P)
    //   write P k=v ... => how         a till writes the stored row of P, changed
    //                                  (@tomorrow09, @yesterday21: created_on stamps)
    //   writeback P [k=v] => how       a till writes P as the last card
    //                                  operation under P was answered (no
    //                                  use_gateway: a plain write), changed
    //   stored P k=v ...               P's stored row is changed in the
    //                                  database itself (as an earlier build
    //                                  left it)
    //   cardrow K k=v ... => how       a till writes a card row (urn:xmpp:zvcreditcard)
    //                                  under K (an id of its own, or @card:X)
    //   pay P CASH [k=v] => how        a till writes P as paid by CASH (or
    //                                  GIFTCARD, VOUCHER): its id, method,
    //                                  status PAID, total, amount, action
    //                                  SALE and order, nothing else unless
    //                                  given (k= : present and empty)
    //   settle P => DUE | NOT_DUE      settle-now of P, its runs waited for
    //   run [later]                    a run of the settlement's own timer
    //                                  (later: with the clock two days on,
    //                                  past every settle_utc of the row)
    //   terminal P 10 [code=C] [k=v]   a till records a card terminal's sale
    //                                  (approved, or with the result code C)
    //   terminalvoid V P 10            ... and its void of P, under an id of its own
    //   expect P k=v ...               the stored payment (auth: an open
    //                                  authorisation naming its own card row;
    //                                  created_on=@made: as first stored;
    //                                  item=S: its settlement item's status)
    //   cardrows P n                   card rows naming P
    //   cash 10                        the cash the reports count rises by 10
    //   tips 2                         the tip report's tips rise by 2
    //   again P => how                 the last write of P (write, writeback,
    //                                  pay) sent again unchanged by the same
    //                                  till: answered as it was, the stored
    //                                  row as it was (but server_utc, the
    //                                  server's stamp of each write), the
    //                                  store's other till given that row
    // A ␠ in a step is a blank (a value's trailing spaces). Values: @card:X is the card row X names (an authorisation's, a sale's,
    // a declined capture's), @id:X the payment id X, @lastcapture:X the
    // latest capture card row of X's authorisation, @settle:X the
    // settle_utc stored of X.
    void whatMovedIsRecorded_data()
    {
        QTest::addColumn<QStringList>("steps");
        // A declined operation never changes the payment it names.
        QTest::newRow("a till's capture past the margin declined, then the authorised amount captured")
            << QStringList{"auth A 10", "capture A A 20 => DECLINED", "expect A auth", "cardrows A 2",
                           "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED total=10"};
        QTest::newRow("settle-now's capture of a tip declined, then the tip lowered and captured by the next run")
            << QStringList{"auth A 10",
                           "write A tip=5 total=15 => result",
                           "settle A => DUE",
                           "expect A auth item=DECLINED total=15",
                           "settle A => DUE",
                           "expect A auth item=DECLINED",
                           "run",
                           "cardrows A 3",
                           "write A tip=2 total=12 => result",
                           "run",
                           "expect A gateway_action=CAPTURE status=APPROVED total=12 item=DONE"};
        QTest::newRow("a declined capture, then a till's capture within the margin")
            << QStringList{"auth A 10", "capture A A 20 => DECLINED", "capture A A 12 => APPROVED",
                           "expect A gateway_action=CAPTURE status=APPROVED total=12", "settle A => NOT_DUE"};
        QTest::newRow("a declined capture, then a void")
            << QStringList{"auth A 10", "write A tip=5 total=15 => result", "settle A => DUE",
                           "write A use_gateway=1 gateway_action=VOID status=VOID => result",
                           "expect A status=VOID", "settle A => NOT_DUE"};
        QTest::newRow("a declined capture under a new id")
            << QStringList{"auth A 10", "capture C A 20 => DECLINED", "expect A auth", "expect C status=DECLINED",
                           "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED"};
        // A payment keeps the moment its money moved.
        QTest::newRow("a note stamped tomorrow over a sale")
            << QStringList{"sale P 10", "write P cashier=bob created_on=@tomorrow09 => result",
                           "expect P cashier=bob created_on=@made"};
        QTest::newRow("a note stamped yesterday evening over a capture")
            << QStringList{"auth A 10", "settle A => DUE", "write A cashier=bob created_on=@yesterday21 => result",
                           "expect A cashier=bob created_on=@made gateway_action=CAPTURE"};
        QTest::newRow("a tip stamped tomorrow over an authorisation, captured")
            << QStringList{"auth A 10", "write A tip=2 total=12 created_on=@tomorrow09 => result",
                           "expect A created_on=@made total=12", "settle A => DUE",
                           "expect A created_on=@made gateway_action=CAPTURE"};
        QTest::newRow("a till's capture keeps the authorisation's moment")
            << QStringList{"auth A 10", "capture A A 10 created_on=@tomorrow09 => APPROVED",
                           "expect A created_on=@made gateway_action=CAPTURE"};
        // A card operation under an id whose money moved is refused.
        QTest::newRow("a refund of all under the sale's id, then under its own")
            << QStringList{"sale P 10", "refund P P 10 => conflict", "expect P gateway_action=SALE status=APPROVED",
                           "refund R P 10 => APPROVED"};
        QTest::newRow("a refund of part under the sale's id, then under its own")
            << QStringList{"sale P 10", "refund P P 3 => conflict", "refund R P 3 => APPROVED",
                           "expect P gateway_action=SALE total=10"};
        QTest::newRow("a refund past the sale under its id, then cash over the sale")
            << QStringList{"sale P 10", "refund P P 20 => conflict", "write P method=CASH => conflict",
                           "refund R P 20 => DECLINED", "expect P gateway_action=SALE status=APPROVED method=CREDIT"};
        QTest::newRow("a capture and a sale under a sale's id")
            << QStringList{"sale P 10", "capture P P 10 => conflict", "refund R P 4 => APPROVED",
                           "refund R P 4 => APPROVED", "expect R status=APPROVED total=4"};
        // An authorisation captured under another id is captured.
        QTest::newRow("an authorisation captured under another id that says SALE")
            << QStringList{"auth A 10", "capture C A 10 => APPROVED", "expect A auth",
                           "write A tip=2 total=12 => conflict", "settle A => NOT_DUE", "capture A A 10 => conflict",
                           "capture D A 10 => conflict", "run", "cardrows A 1"};
        QTest::newRow("an authorisation captured under another id that says CAPTURE")
            << QStringList{"auth A 10", "capture C A 10 action=CAPTURE => APPROVED", "settle A => NOT_DUE",
                           "write A cashier=bob => result", "expect A cashier=bob"};
        // A terminal's approved sale is kept as the terminal charged it.
        QTest::newRow("cash and a lower total over a terminal's sale")
            << QStringList{"terminal P 10", "write P method=CASH gateway_kind= => conflict",
                           "write P total=1 amount=1 => conflict", "write P status=VOID gateway_action=VOID => conflict",
                           "refund R P 10 => DECLINED", "refund P P 10 => conflict",
                           "write P cashier=bob ext_info=a-note created_on=@tomorrow09 => result",
                           "expect P cashier=bob method=CREDIT total=10 created_on=@made", "cardrows P 1"};
        QTest::newRow("a terminal's sale voided by the terminal under an id of its own")
            << QStringList{"terminal P 10", "terminalvoid V P 10", "expect P status=APPROVED gateway_action=SALE",
                           "cardrows V 1"};
        // No terminal result, no card row.
        QTest::newRow("a terminal's payment written without its result")
            << QStringList{"terminal P 10 status=NEW ext_info=", "cardrows P 0",
                           "write P cashier=bob ext_info=a-note => result", "cardrows P 0",
                           "terminal Q 6", "write Q cashier=ann ext_info= => result", "cardrows Q 1"};
        // A write that names no gateway call never turns a gateway's or a
        // terminal's decision into money moved: over a declined operation it
        // keeps the decline (a note is stored), and a way of paying other
        // than a card is a payment of its own.
        QTest::newRow("a declined sale written back as answered, with a note, then paid in cash")
            << QStringList{"sale P 10 card=declined => DECLINED",
                           "writeback P ext_info=a-note => result",
                           "expect P status=DECLINED gateway_status=DECLINED gateway_action=SALE ext_info=a-note",
                           "writeback P method=CASH => result",
                           "expect P status=APPROVED method=CASH gateway_status= gateway_action= transaction_id=",
                           "cardrows P 1",
                           "cash 10"};
        QTest::newRow("a declined sale written by another till, its gateway columns left out")
            << QStringList{"sale P 10 card=declined => DECLINED",
                           "write P gateway_status= transaction_id= gateway_kind= cashier=bob => result",
                           "expect P status=DECLINED gateway_status=DECLINED transaction_id=@card:P cashier=bob",
                           "write P status=APPROVED gateway_status=APPROVED => result",
                           "expect P status=DECLINED gateway_status=DECLINED"};
        QTest::newRow("a declined authorisation written back")
            << QStringList{"auth A 10 card=declined => DECLINED", "writeback A => result",
                           "expect A status=DECLINED gateway_action=AUTH", "settle A => NOT_DUE", "run"};
        QTest::newRow("a declined sale written back, then sold again under its id")
            << QStringList{"sale P 10 card=declined => DECLINED", "writeback P => result", "sale P 10",
                           "expect P status=APPROVED gateway_status=APPROVED gateway_action=SALE", "cardrows P 2",
                           "writeback P cashier=bob => result", "expect P status=APPROVED cashier=bob"};
        QTest::newRow("a terminal's declined sale written again as approved, without a result")
            << QStringList{"terminal P 10 code=000001 status=DECLINED",
                           "write P status=APPROVED ext_info=a-note => result", "expect P status=DECLINED",
                           "cardrows P 1", "write P method=CASH gateway_kind= ext_info= => result",
                           "expect P status=APPROVED method=CASH", "cash 10"};
        // A declined capture's answer written back changes nothing: the
        // authorisation stays open, and its authorised amount is captured.
        QTest::newRow("a till's declined capture written back under the authorisation's id")
            << QStringList{"auth A 10", "capture A A 20 => DECLINED", "writeback A => conflict", "expect A auth",
                           "writeback A cashier=bob => conflict", "settle A => DUE",
                           "expect A gateway_action=CAPTURE status=APPROVED total=10"};
        QTest::newRow("a till's declined capture under another id written back")
            << QStringList{"auth A 10", "capture C A 20 => DECLINED", "writeback C cashier=bob => result",
                           "expect C status=DECLINED gateway_action=CAPTURE cashier=bob", "expect A auth",
                           "capture A A 10 => APPROVED", "expect A gateway_action=CAPTURE status=APPROVED",
                           "expect C status=DECLINED"};
        QTest::newRow("settlement's declined capture written over the authorisation")
            << QStringList{"auth A 10", "write A tip=5 total=15 => result", "settle A => DUE",
                           "expect A auth item=DECLINED",
                           "write A gateway_action=CAPTURE gateway_status=DECLINED status=DECLINED "
                           "transaction_id=@lastcapture:A => conflict",
                           "write A gateway_action=CAPTURE => conflict", "write A gateway_action=SALE => conflict",
                           "expect A auth", "write A tip=0 total=10 => result", "settle A => DUE",
                           "expect A gateway_action=CAPTURE status=APPROVED total=10 item=DONE"};
        // Only what a gateway or terminal did closes an authorisation, or is
        // a charge: a card row a till writes is its own record.
        QTest::newRow("a till's card row names an authorisation captured")
            << QStringList{"auth A 10",
                           "cardrow K action=CAPTURE status=APPROVED response_approved=1 master_id=@card:A "
                           "payment_id=@id:C amount=10.00 gateway_kind=PRIVATE => result",
                           "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED"};
        QTest::newRow("a till's card row names an authorisation captured, then the till captures it")
            << QStringList{"auth A 10",
                           "cardrow K action=CAPTURE status=APPROVED master_id=@card:A payment_id=@id:C amount=10 "
                           "=> result",
                           "write A tip=1 total=11 => result", "capture A A 11 => APPROVED", "run",
                           "expect A gateway_action=CAPTURE status=APPROVED total=11"};
        QTest::newRow("a till's card row of a terminal's capture names a gateway's authorisation")
            << QStringList{"auth A 10",
                           "cardrow K action=POSTAUTH gateway_kind=PAX status=000000 response_approved=1 "
                           "master_id=@card:A payment_id=@id:C amount=10 => result",
                           "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED"};
        QTest::newRow("a till's card row of an approved sale, then the sale")
            << QStringList{"cardrow K action=SALE status=APPROVED response_approved=1 payment_id=@id:P amount=10.00 "
                           "gateway_kind=PRIVATE => result",
                           "sale P 10", "expect P status=APPROVED gateway_action=SALE", "cardrows P 2"};
        QTest::newRow("a till's card row written over a declined capture's")
            << QStringList{"auth A 10", "capture C A 20 => DECLINED",
                           "cardrow @card:C action=CAPTURE status=APPROVED response_approved=1 master_id=@card:A "
                           "payment_id=@id:C amount=20.00 gateway_kind=PRIVATE => conflict",
                           "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED"};
        // A terminal captures only what it authorised: its capture naming a
        // gateway's authorisation leaves that authorisation open.
        QTest::newRow("a terminal's capture names a gateway's authorisation")
            << QStringList{"auth A 10", "terminal T 10 code=000000 master=@card:A gateway_action=POSTAUTH",
                           "cardrows T 1", "expect A auth", "settle A => DUE",
                           "expect A gateway_action=CAPTURE status=APPROVED"};
        // A till's record of a terminal's capture of the terminal's own
        // authorisation, naming no card: the card stays the authorisation's.
        QTest::newRow("a terminal's capture recorded over its authorisation, naming no card")
            << QStringList{"terminal A 10 gateway_action=AUTH gateway_status=APPROVED exchange=@id:AX "
                           "transaction_id=@id:AX card_type=VISA masked_payment_account=************1111",
                           "expect A auth",
                           "terminal A 10 exchange=@id:PX master=@id:AX gateway_action=POSTAUTH transaction_id=@id:PX",
                           "expect A gateway_action=POSTAUTH status=APPROVED card_type=VISA "
                           "masked_payment_account=************1111",
                           "cardrows A 2"};
        QTest::newRow("a terminal's result under the id of a gateway's declined capture row")
            << QStringList{"auth A 10", "capture C A 20 => DECLINED",
                           "terminal T 10 exchange=@card:C master=@card:A gateway_action=POSTAUTH => conflict",
                           "cardrows T 0", "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED"};
        // An authorisation the customer then paid another way is that
        // payment, and the card is never captured for it: not by settle-now,
        // the settlement's timer (when the till writes the row's settle_utc
        // with it) or a till's capture naming its card row; the reports
        // count the cash. A tip over it is captured with its tip.
        QTest::newRow("cash over an authorisation, then settle-now")
            << QStringList{"auth A 10", "pay A CASH => result",
                           "expect A status=APPROVED method=CASH gateway_action= gateway_status= transaction_id= "
                           "gateway_kind= card_type= masked_payment_account= created_on=@made",
                           "settle A => NOT_DUE", "run later", "cardrows A 1", "cash 10"};
        QTest::newRow("cash over an authorisation with its settle_utc, then the timer")
            << QStringList{"auth A 10", "pay A CASH settle_utc=@settle:A => result",
                           "expect A method=CASH gateway_action= transaction_id=", "run later", "run",
                           "expect A method=CASH gateway_action=", "cardrows A 1", "cash 10"};
        QTest::newRow("cash over an authorisation, its gateway columns empty, then settle-now and the timer")
            << QStringList{"auth A 10",
                           "pay A CASH settle_utc=@settle:A transaction_id= gateway_action= gateway_status= "
                           "gateway_kind= card_type= masked_payment_account= => result",
                           "expect A method=CASH gateway_action= gateway_status= transaction_id=",
                           "settle A => NOT_DUE", "run later", "cardrows A 1", "cash 10"};
        QTest::newRow("the whole row written back as cash, then the timer")
            << QStringList{"auth A 10", "write A method=CASH => result",
                           "expect A status=APPROVED method=CASH gateway_action= gateway_status= transaction_id= "
                           "created_on=@made",
                           "run later", "settle A => NOT_DUE", "cardrows A 1", "cash 10"};
        QTest::newRow("a gift card over an authorisation, then settle-now")
            << QStringList{"auth A 10", "pay A GIFTCARD => result",
                           "expect A status=APPROVED method=GIFTCARD gateway_action= transaction_id=",
                           "settle A => NOT_DUE", "run later", "cardrows A 1"};
        QTest::newRow("a gift card over an authorisation, its gateway columns empty, with its settle_utc")
            << QStringList{"auth A 10",
                           "pay A GIFTCARD settle_utc=@settle:A transaction_id= gateway_action= gateway_status= => "
                           "result",
                           "expect A method=GIFTCARD gateway_action= transaction_id=", "run later",
                           "settle A => NOT_DUE", "cardrows A 1"};
        QTest::newRow("a voucher over an authorisation with its settle_utc, then the timer")
            << QStringList{"auth A 10", "pay A VOUCHER settle_utc=@settle:A => result",
                           "expect A method=VOUCHER gateway_action= transaction_id=", "run later",
                           "settle A => NOT_DUE", "cardrows A 1"};
        QTest::newRow("the whole row written back as a voucher, then settle-now")
            << QStringList{"auth A 10", "write A method=VOUCHER => result",
                           "expect A method=VOUCHER gateway_action= transaction_id=", "settle A => NOT_DUE",
                           "run later", "cardrows A 1"};
        QTest::newRow("cash over an authorisation, then a till's capture under its id and under another")
            << QStringList{"auth A 10", "pay A CASH => result", "capture A A 10 => conflict",
                           "capture C A 10 => conflict", "cardrows C 0", "expect A method=CASH gateway_action=",
                           "settle A => NOT_DUE", "run later", "cardrows A 1", "cash 10"};
        QTest::newRow("cash over an authorisation, then a void, then a capture")
            << QStringList{"auth A 10", "pay A CASH => result",
                           "write A use_gateway=1 gateway_action=VOID status=VOID => result",
                           "expect A status=VOID method=CASH gateway_action=VOID transaction_id=",
                           "capture C A 10 => conflict", "settle A => NOT_DUE", "run later", "cardrows A 1"};
        QTest::newRow("cash over an authorisation, then the authorisation written back or repeated")
            << QStringList{"auth A 10", "pay A CASH => result", "writeback A => conflict",
                           "write A method=CREDIT gateway_action=AUTH gateway_status=APPROVED "
                           "transaction_id=@card:A => conflict",
                           "auth A 10", "expect A method=CASH gateway_action= transaction_id=", "settle A => NOT_DUE",
                           "run later", "cardrows A 1", "cash 10"};
        // A build before this one stored such a cash write with the
        // authorisation's gateway columns: it is not captured either.
        QTest::newRow("cash stored with the authorisation's columns by an earlier build")
            << QStringList{"auth A 10", "pay A CASH => result",
                           "stored A gateway_action=AUTH gateway_status=APPROVED transaction_id=@card:A "
                           "settle_utc=@settle:A",
                           "settle A => NOT_DUE", "run later", "capture C A 10 => conflict", "cardrows C 0",
                           "cardrows A 1", "cash 10"};
        // A value in a spelling the database takes for the docs' (letter
        // case, trailing blanks, an accent it folds) is that value on every
        // road: the write over an authorisation or a decline and its
        // repeats, the authorisation written back, settle-now, the timer, a
        // till's capture and the reports. The docs' spellings are the
        // controls.
        const QList<QStringList> spellings = {
            // what, CASH, AUTH, APPROVED, SALE, CREDIT, PRIVATE
            {"as the docs spell them", "CASH", "AUTH", "APPROVED", "SALE", "CREDIT", "PRIVATE"},
            {"in lower case", "cash", "auth", "approved", "sale", "credit", "private"},
            {"with trailing blanks", "Cash\u2420", "Auth\u2420\u2420", "Approved\u2420", "Sale\u2420", "Credit\u2420\u2420",
             "Private\u2420"},
            {"with accents", "C\u00c1SH", "\u00e1uth", "\u00c0PPR\u00d4V\u00c9D", "S\u00c2L\u00c9", "cr\u00e9dit", "pr\u00edvate"}};
        for (const QStringList &spelled : spellings) {
            const QString cash = spelled.at(1), auth = spelled.at(2), approved = spelled.at(3), sale = spelled.at(4),
                          credit = spelled.at(5), kind = spelled.at(6);
            auto row = [&](const char *what) -> QTestData & {
                return QTest::addRow("%s, %s", what, qPrintable(spelled.at(0)));
            };
            row("cash over an authorisation, then settle-now, the timer and a till's capture under its id and another")
                << QStringList{"auth A 10", "pay A " + cash + " => result",
                               "expect A status=APPROVED method=CASH gateway_action= gateway_status= transaction_id= "
                               "gateway_kind= created_on=@made",
                               "settle A => NOT_DUE", "run later", "capture A A 10 => conflict",
                               "capture C A 10 => conflict", "cardrows C 0", "cardrows A 1", "cash 10"};
            row("the whole row written back as cash, and sent again twice")
                << QStringList{"auth A 10", "write A method=" + cash + " => result",
                               "expect A status=APPROVED method=CASH gateway_action= gateway_status= transaction_id= "
                               "created_on=@made",
                               "again A => result", "again A => result", "settle A => NOT_DUE", "run later",
                               "cardrows A 1", "cash 10"};
            row("cash over a declined sale, and sent again")
                << QStringList{"sale P 10 card=declined => DECLINED", "writeback P method=" + cash + " => result",
                               "expect P status=APPROVED method=CASH gateway_status= gateway_action= transaction_id=",
                               "again P => result", "cardrows P 1", "cash 10"};
            row("the authorisation written back over cash")
                << QStringList{"auth A 10", "pay A CASH => result",
                               "writeback A gateway_action=" + auth + " gateway_status=" + approved + " => conflict",
                               "write A method=" + credit + " gateway_action=" + auth + " gateway_status=" + approved
                                   + " transaction_id=@card:A => conflict",
                               "expect A method=CASH gateway_action= transaction_id=", "settle A => NOT_DUE",
                               "run later", "cardrows A 1", "cash 10"};
            row("cash stored with the authorisation's columns by an earlier build")
                << QStringList{"auth A 10", "pay A CASH => result",
                               "stored A method=" + cash + " gateway_action=" + auth + " gateway_status=" + approved
                                   + " transaction_id=@card:A settle_utc=@settle:A",
                               "settle A => NOT_DUE", "run later", "capture A A 10 => conflict",
                               "capture C A 10 => conflict", "cardrows C 0", "write A cashier=bob => result",
                               "expect A cashier=bob method=CASH", "cardrows A 1", "cash 10"};
            row("an authorisation stored by an earlier build, captured by settle-now")
                << QStringList{"auth A 10",
                               "stored A gateway_action=" + auth + " gateway_status=" + approved + " status=" + approved
                                   + " gateway_kind=" + kind,
                               "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED", "cardrows A 2"};
            row("a captured tip whose sale is stored in another spelling, in the reports")
                << QStringList{"auth A 10", "write A tip=2 total=12 => result", "settle A => DUE",
                               "expect A gateway_action=CAPTURE status=APPROVED total=12",
                               "stored A action=" + sale + " method=" + credit, "tips 2"};
            row("a note over a sale that names its method and action")
                << QStringList{"sale P 10", "write P cashier=bob method=" + credit + " action=" + sale + " => result",
                               "expect P cashier=bob method=CREDIT action=SALE gateway_action=SALE",
                               "again P => result"};
        }
        // A reference of its own that a payment paid another way is given
        // later (no card operation's) is stored, and so is its repeat.
        QTest::newRow("a gift card over an authorisation, then given a reference of its own")
            << QStringList{"auth A 10", "pay A GIFTCARD => result", "write A transaction_id=gift-7 => result",
                           "again A => result", "expect A method=GIFTCARD transaction_id=gift-7 gateway_action=",
                           "settle A => NOT_DUE", "capture C A 10 => conflict", "cardrows A 1"};
        // Settle-now answers DUE only for what its run selects: an
        // authorisation of no gateway kind is captured by no run (a till's
        // capture takes it).
        QTest::newRow("an authorisation stored without its gateway kind")
            << QStringList{"auth A 10", "stored A gateway_kind=", "settle A => NOT_DUE", "run later", "expect A auth",
                           "cardrows A 1", "capture A A 10 => APPROVED", "expect A gateway_action=CAPTURE"};
        QTest::newRow("a tip over an authorisation with its settle_utc, then the timer")
            << QStringList{"auth A 10", "write A tip=2 total=12 => result", "run later",
                           "expect A gateway_action=CAPTURE status=APPROVED method=CREDIT total=12 item=DONE",
                           "settle A => NOT_DUE", "run later", "cardrows A 2"};
        // A use_gateway that is no whole number on a row naming a gateway
        // operation is refused, and nothing is stored.
        QTest::newRow("use_gateway true on a capture of an authorisation")
            << QStringList{"auth A 10", "capture A A 10 use_gateway=true => bad-request", "expect A auth",
                           "settle A => DUE", "expect A gateway_action=CAPTURE status=APPROVED"};
        QTest::newRow("use_gateway 1.0 on a capture under another id")
            << QStringList{"auth A 10", "capture C A 10 use_gateway=1.0 => bad-request", "expect A auth",
                           "settle A => DUE"};
        QTest::newRow("use_gateway yes on a refund")
            << QStringList{"sale P 10", "refund R P 10 use_gateway=yes => bad-request",
                           "expect P status=APPROVED gateway_action=SALE", "refund R P 10 => APPROVED"};
        QTest::newRow("use_gateway true on a void of an authorisation")
            << QStringList{"auth A 10", "write A use_gateway=true gateway_action=VOID status=VOID => bad-request",
                           "expect A auth", "settle A => DUE"};
        QTest::newRow("use_gateway false on a capture: a plain write, refused over the authorisation")
            << QStringList{"auth A 10", "capture A A 10 use_gateway=false => conflict", "expect A auth",
                           "settle A => DUE"};
    }

    void whatMovedIsRecorded()
    {
        QFETCH(QStringList, steps);
        static int round = 0;
        const QString prefix = QStringLiteral("W%1-").arg(++round);
        TestStation *till = m_s2Tills.at(0);
        TestStation *other = m_s2Tills.at(1);
        const Counted before = counted(other, m_s2);
        QMap<QString, QString> cardOf; // an authorisation's or a sale's card row
        QMap<QString, QString> made;   // created_on as first stored
        // The answer to the last card operation under each payment id.
        QMap<QString, QMap<QString, QString>> answerOf;
        qint64 cashCounted = 0; // what the reports must count as cash, in cents
        // What the tip report counts (only where a step says what it must).
        const qint64 tipsBefore = steps.filter(QRegularExpression(QStringLiteral("^tips "))).isEmpty()
            ? 0
            : tipCents(other, m_s2);
        // The last write of each payment id, and its answer (for again).
        QMap<QString, QMap<QString, QString>> sentOf;
        QMap<QString, QMap<QString, QString>> answeredOf;
        auto wrote = [&](const QString &id, const QMap<QString, QString> &row, const QDomElement &r) {
            sentOf.insert(id, row);
            answeredOf.insert(id, attributesOf(items(r).value(0)));
        };
        auto remember = [&](const QString &id) {
            const QVariantMap p = paymentRow(id);
            if (!made.contains(id) && !p.isEmpty())
                made.insert(id, p.value("created_on").toString());
            if (!cardOf.contains(id) && !p.value("transaction_id").toString().isEmpty())
                cardOf.insert(id, p.value("transaction_id").toString());
        };
        auto value = [&](const QString &text) {
            if (text == QLatin1String("@tomorrow09"))
                return stamped(1, "09:00:00");
            if (text == QLatin1String("@yesterday21"))
                return stamped(-1, "21:00:00");
            if (text.startsWith(QLatin1String("@card:")))
                return cardOf.value(prefix + text.mid(6));
            if (text.startsWith(QLatin1String("@id:")))
                return prefix + text.mid(4);
            if (text.startsWith(QLatin1String("@settle:")))
                return paymentRow(prefix + text.mid(8)).value("settle_utc").toString();
            if (text.startsWith(QLatin1String("@lastcapture:")))
                return db().scalar("SELECT id FROM credit_card_tb WHERE master_id=? AND action='CAPTURE' "
                                   "ORDER BY server_utc DESC LIMIT 1",
                                   {cardOf.value(prefix + text.mid(13))})
                    .toString();
            return text;
        };
        auto settings = [&](const QStringList &words, int from) {
            QMap<QString, QString> out;
            for (int i = from; i < words.size(); ++i)
                out.insert(words.at(i).section('=', 0, 0), value(words.at(i).section('=', 1)));
            return out;
        };
        // The answer to a card operation as the step says it must be.
        auto answered = [&](const QDomElement &r, const QString &how, const QString &where) {
            if (how == QLatin1String("conflict") || how == QLatin1String("bad-request")) {
                QVERIFY2(atonce::errorCondition(r) == how, qPrintable(where + ": " + TestStation::toText(r)));
                return;
            }
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(where + ": " + TestStation::toText(r)));
            QVERIFY2(items(r).value(0).attribute("status") == how, qPrintable(where + ": " + TestStation::toText(r)));
        };
        for (const QString &step : steps) {
            QStringList words = step.section(QStringLiteral(" => "), 0, 0).split(' ', Qt::SkipEmptyParts);
            words.replaceInStrings(QString(QChar(0x2420)), QStringLiteral(" "));
            const QString how = step.section(QStringLiteral(" => "), 1);
            const QString verb = words.at(0);
            const QString id = words.size() > 1 ? prefix + words.at(1) : QString();
            const QString where = QStringLiteral("%1: %2").arg(QTest::currentDataTag(), step);
            // Every request the test gateway got, approved or not.
            const int sent = db().count("test_gateway_ledger_tb");
            if (verb == QLatin1String("sale") || verb == QLatin1String("auth")) {
                const bool auth = verb == QLatin1String("auth");
                const QString card = settings(words, 3).value(QStringLiteral("card"));
                const QString number = card == QLatin1String("declined")
                    ? QString::fromLatin1(InPayGateway::TestCards::kDeclined)
                    : card == QLatin1String("capturedeclined")
                    ? QString::fromLatin1(InPayGateway::TestCards::kCaptureDeclined)
                    : kVisa;
                const QDomElement r = till->request(
                    cardOperation(m_s2, id, auth ? QStringLiteral("AUTH") : QStringLiteral("SALE"), words.at(2),
                                  auth ? QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000) : QString(),
                                  number),
                    20000);
                answered(r, how.isEmpty() ? QStringLiteral("APPROVED") : how, where);
                answerOf.insert(id, attributesOf(items(r).value(0)));
                remember(id);
            } else if (verb == QLatin1String("capture") || verb == QLatin1String("refund")) {
                const bool refund = verb == QLatin1String("refund");
                const QString of = prefix + words.at(2);
                QMap<QString, QString> row{{"id", id},
                                           {"use_gateway", "1"},
                                           {"gateway_action", refund ? "REFUND" : "CAPTURE"},
                                           {"transaction_id", refund ? paymentRow(of).value("transaction_id").toString()
                                                                     : cardOf.value(of)},
                                           {"total", words.at(3)},
                                           {"amount", words.at(3)},
                                           {"method", "CREDIT"},
                                           {"action", refund ? "REFUND" : "SALE"},
                                           {"order_id", paymentRow(of).value("order_id").toString()},
                                           {"status", "NEW"}};
                if (refund) {
                    row.insert("refund", words.at(3));
                    row.insert("master_id", of);
                }
                const QMap<QString, QString> extra = settings(words, 4);
                for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
                    row.insert(it.key(), it.value());
                const QVariantMap kept = paymentRow(id);
                const QDomElement r = till->request(payment(m_s2, attributes(row)), 20000);
                answered(r, how, where);
                if (how == QLatin1String("conflict") || how == QLatin1String("bad-request")) {
                    // Nothing sent, nothing changed.
                    QVERIFY2(db().count("test_gateway_ledger_tb") == sent, qPrintable(where));
                    QVERIFY2(paymentRow(id) == kept, qPrintable(where));
                } else {
                    answerOf.insert(id, attributesOf(items(r).value(0)));
                }
                remember(id);
            } else if (verb == QLatin1String("write") || verb == QLatin1String("writeback")) {
                // The row as stored (read by another till), or as the last
                // card operation was answered.
                QMap<QString, QString> row;
                if (verb == QLatin1String("write")) {
                    row = attributesOf(storedPayment(other, m_s2, id));
                } else {
                    QVERIFY2(answerOf.contains(id), qPrintable(where));
                    row = answerOf.value(id);
                    QVERIFY2(!row.contains(QStringLiteral("use_gateway")), qPrintable(where));
                }
                QVERIFY2(row.value("id") == id, qPrintable(where));
                const QMap<QString, QString> changes = settings(words, 2);
                for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
                    row.insert(it.key(), it.value());
                const QVariantMap kept = paymentRow(id);
                const QDomElement r = other->request(payment(m_s2, attributes(row)), 20000);
                if (how == QLatin1String("conflict") || how == QLatin1String("bad-request")) {
                    QVERIFY2(atonce::errorCondition(r) == how, qPrintable(where + ": " + TestStation::toText(r)));
                    QVERIFY2(zvstanza::errorText(r).contains(id), qPrintable(where + ": " + TestStation::toText(r)));
                    QVERIFY2(paymentRow(id) == kept, qPrintable(where));
                    QVERIFY2(db().count("test_gateway_ledger_tb") == sent, qPrintable(where));
                } else {
                    QVERIFY2(r.attribute("type") == how, qPrintable(where + ": " + TestStation::toText(r)));
                    // The till's copy says what is stored.
                    const QVariantMap stored = paymentRow(id);
                    for (const char *c : {"created_on", "status", "gateway_status", "gateway_action", "transaction_id"})
                        QVERIFY2(items(r).value(0).attribute(c) == stored.value(c).toString(),
                                 qPrintable(where + ": " + c + ": " + TestStation::toText(r)));
                    wrote(id, row, r);
                }
            } else if (verb == QLatin1String("pay")) {
                // Paid another way, as a till writes such a payment.
                const QVariantMap stored = paymentRow(id);
                QMap<QString, QString> row{{"id", id},
                                           {"method", words.at(2)},
                                           {"status", "PAID"},
                                           {"total", stored.value("total").toString()},
                                           {"amount", stored.value("total").toString()},
                                           {"action", "SALE"},
                                           {"order_id", stored.value("order_id").toString()}};
                const QMap<QString, QString> extra = settings(words, 3);
                for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
                    row.insert(it.key(), it.value());
                const QDomElement r = other->request(payment(m_s2, attributes(row)), 20000);
                QVERIFY2(r.attribute("type") == how, qPrintable(where + ": " + TestStation::toText(r)));
                const QVariantMap now = paymentRow(id);
                for (const char *c : {"status", "method", "gateway_action", "transaction_id"})
                    QVERIFY2(items(r).value(0).attribute(c) == now.value(c).toString(),
                             qPrintable(where + ": " + c + ": " + TestStation::toText(r)));
                wrote(id, row, r);
            } else if (verb == QLatin1String("again")) {
                QVERIFY2(sentOf.contains(id), qPrintable(where));
                QVariantMap kept = paymentRow(id);
                till->clear();
                const QDomElement r = other->request(payment(m_s2, attributes(sentOf.value(id))), 20000);
                QVERIFY2(r.attribute("type") == how, qPrintable(where + ": " + TestStation::toText(r)));
                QVERIFY2(attributesOf(items(r).value(0)) == answeredOf.value(id),
                         qPrintable(where + ": " + TestStation::toText(r)));
                QVariantMap now = paymentRow(id);
                now.remove(QStringLiteral("server_utc"));
                kept.remove(QStringLiteral("server_utc"));
                QVERIFY2(now == kept, qPrintable(where));
                const QDomElement copy = till->waitFor([&](const QDomElement &e) {
                    return e.attribute("type") == QLatin1String("result") && items(e).value(0).attribute("id") == id;
                });
                QVERIFY2(attributesOf(items(copy).value(0)) == answeredOf.value(id),
                         qPrintable(where + ": " + TestStation::toText(copy)));
            } else if (verb == QLatin1String("tips")) {
                QVERIFY2(tipCents(other, m_s2) - tipsBefore == qRound64(words.at(1).toDouble() * 100),
                         qPrintable(where + ": " + QString::number(tipCents(other, m_s2) - tipsBefore)));
            } else if (verb == QLatin1String("stored")) {
                const QMap<QString, QString> columns = settings(words, 2);
                for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
                    QVERIFY2(db().exec(QStringLiteral("UPDATE payment_tb SET %1=? WHERE id=?").arg(it.key()),
                                       {it.value(), id}),
                             qPrintable(where));
            } else if (verb == QLatin1String("cardrow")) {
                // A card row a till writes itself, under an id of its own
                // (named "…till-…") or another's.
                const QString rowId = words.at(1).startsWith('@') ? value(words.at(1)) : prefix + "till-" + words.at(1);
                QVERIFY2(!rowId.isEmpty(), qPrintable(where));
                QMap<QString, QString> row = settings(words, 2);
                row.insert("id", rowId);
                row.insert("store", m_s2);
                const QVariantMap kept = db().rows("SELECT * FROM credit_card_tb WHERE id=?", {rowId}).value(0);
                const QDomElement r = till->request(
                    QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item%2/></query>"
                                   "</iq>")
                        .arg(m_s2, attributes(row)),
                    20000);
                if (how == QLatin1String("conflict")) {
                    QVERIFY2(atonce::errorCondition(r) == how, qPrintable(where + ": " + TestStation::toText(r)));
                    QVERIFY2(zvstanza::errorText(r).contains(rowId), qPrintable(where + ": " + TestStation::toText(r)));
                    QVERIFY2(db().rows("SELECT * FROM credit_card_tb WHERE id=?", {rowId}).value(0) == kept,
                             qPrintable(where));
                } else {
                    QVERIFY2(r.attribute("type") == how, qPrintable(where + ": " + TestStation::toText(r)));
                    QVERIFY2(db().count("credit_card_tb", "id=? AND status=?", {rowId, row.value("status")}) == 1,
                             qPrintable(where));
                }
            } else if (verb == QLatin1String("cash")) {
                cashCounted += qRound64(words.at(1).toDouble() * 100);
            } else if (verb == QLatin1String("settle")) {
                const QDomElement r = settle(till, id);
                QVERIFY2(items(r).value(0).attribute("status") == how, qPrintable(where + ": " + TestStation::toText(r)));
            } else if (verb == QLatin1String("run")) {
                // Later: the clock two days on (every settle_utc of the row
                // is past), for this run alone.
                const bool later = words.value(1) == QLatin1String("later");
                if (later)
                    ZVClock::setOffset(2 * 86400000LL);
                auto back = qScopeGuard([later] {
                    if (later)
                        ZVClock::setOffset(0);
                });
                settlement()->gatewayWorker()->process();
            } else if (verb == QLatin1String("terminal") || verb == QLatin1String("terminalvoid")) {
                const bool voids = verb == QLatin1String("terminalvoid");
                const QString amount = words.at(voids ? 3 : 2);
                QMap<QString, QString> row{{"id", id},
                                           {"use_gateway", "0"},
                                           {"gateway_kind", "PAX"},
                                           {"gateway_action", voids ? "VOID" : "SALE"},
                                           {"total", amount},
                                           {"amount", amount},
                                           {"method", "CREDIT"},
                                           {"action", voids ? "REFUND" : "SALE"},
                                           {"order_id", "order-" + id},
                                           {"status", "APPROVED"},
                                           {"ext_info", terminalResult(QStringLiteral("000000"))}};
                if (voids)
                    row.insert("master_id", prefix + words.at(2));
                QMap<QString, QString> extra = settings(words, voids ? 4 : 3);
                const QString code = extra.take(QStringLiteral("code"));
                const QString exchange = extra.take(QStringLiteral("exchange"));
                const QString master = extra.take(QStringLiteral("master"));
                if (!code.isEmpty() || !exchange.isEmpty())
                    row.insert("ext_info",
                               terminalResult(code.isEmpty() ? QStringLiteral("000000") : code, exchange, master));
                for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
                    row.insert(it.key(), it.value());
                const QVariantMap kept = paymentRow(id);
                const int terminalRows = db().count("credit_card_tb", "gateway_kind='PAX'");
                const QDomElement r = till->request(payment(m_s2, attributes(row)), 20000);
                if (how == QLatin1String("conflict")) {
                    QVERIFY2(atonce::errorCondition(r) == how, qPrintable(where + ": " + TestStation::toText(r)));
                    QVERIFY2(paymentRow(id) == kept, qPrintable(where));
                    QVERIFY2(db().count("credit_card_tb", "gateway_kind='PAX'") == terminalRows, qPrintable(where));
                } else {
                    QVERIFY2(r.attribute("type") == QLatin1String("result"),
                             qPrintable(where + ": " + TestStation::toText(r)));
                }
                remember(id);
            } else if (verb == QLatin1String("expect")) {
                const QVariantMap p = paymentRow(id);
                for (const QString &word : words.mid(2)) {
                    const QString key = word.section('=', 0, 0);
                    const QString want = word.section('=', 1) == QLatin1String("@made") ? QStringLiteral("@made")
                                                                                        : value(word.section('=', 1));
                    if (word == QLatin1String("auth")) {
                        // An open authorisation naming its own card row.
                        const QString got = QStringLiteral("%1 %2 %3 %4").arg(
                            p.value("gateway_action").toString(), p.value("status").toString(),
                            p.value("gateway_status").toString(), p.value("transaction_id").toString());
                        QVERIFY2(got == QStringLiteral("AUTH APPROVED APPROVED ") + cardOf.value(id),
                                 qPrintable(where + ": " + got));
                    } else if (key == QLatin1String("item")) {
                        const QString got =
                            db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {id}).toString();
                        QVERIFY2(got == want, qPrintable(where + ": " + got));
                    } else if (want == QLatin1String("@made")) {
                        QVERIFY2(p.value(key).toString() == made.value(id),
                                 qPrintable(where + ": " + p.value(key).toString()));
                    } else if (key == QLatin1String("total")) {
                        QVERIFY2(gatewayAmount(p.value(key).toString()) == gatewayAmount(want),
                                 qPrintable(where + ": " + p.value(key).toString()));
                    } else {
                        QVERIFY2(p.value(key).toString() == want, qPrintable(where + ": " + p.value(key).toString()));
                    }
                }
            } else if (verb == QLatin1String("cardrows")) {
                const int n = db().count("credit_card_tb", "payment_id=?", {id});
                QVERIFY2(n == words.at(2).toInt(), qPrintable(where + ": " + QString::number(n)));
            } else {
                QFAIL(qPrintable(QStringLiteral("no such step: ") + step));
            }
        }
        // What the reports count is what moved, to the cent.
        const Counted after = counted(other, m_s2);
        QCOMPARE(after.total - before.total, after.moved - before.moved);
        QCOMPARE(after.summary - before.summary, after.moved - before.moved);
        QCOMPARE(after.cash - before.cash, cashCounted);
        QCOMPARE(after.strays, before.strays);
    }

    // A capture keeps its authorisation's card. An authorisation of 10.00
    // on a VISA card, then its capture with a tip of 2.00 on every road: a
    // till's capture under the authorisation's payment id or another (with
    // no card named, or another card's type and full number), and
    // settlement's capture by its timer (the clock moved past the
    // authorisation's settle_utc) or by a settle-now after a till wrote the
    // tip. The capture's answer (and its repeat), the store's copy, its
    // payment row and its card row name the authorisation's card_type and
    // masked account, which are those of the card the gateway charged; no
    // row holds the full number a till sent; and the payment summary, TOTAL
    // and the generated DAILY totals count the 12.00 the gateway moved
    // under VISA, nothing under any other card type, the tip report its
    // 2.00 of tip.
    void capturesKeepTheirCard_data()
    {
        QTest::addColumn<QString>("road"); // own, other (a till's capture), timer, settle
        QTest::addColumn<QString>("sent"); // further attributes of a till's capture
        const QString another = QStringLiteral("card_type='MASTERCARD' masked_payment_account='5555555555554444'");
        QTest::newRow("a till's capture under the authorisation's id") << "own" << "";
        QTest::newRow("a till's capture under another id") << "other" << "";
        QTest::newRow("a till's capture under the authorisation's id naming another card") << "own" << another;
        QTest::newRow("a till's capture under another id naming another card") << "other" << another;
        QTest::newRow("the settlement timer's capture") << "timer" << "";
        QTest::newRow("settle-now's capture") << "settle" << "";
    }

    void capturesKeepTheirCard()
    {
        QFETCH(QString, road);
        QFETCH(QString, sent);
        static int round = 0;
        const QString a = QStringLiteral("CK%1-A").arg(++round);
        const QString id = road == QLatin1String("other") ? QStringLiteral("CK%1-C").arg(round) : a;
        TestStation *till = m_s1Tills.at(0);
        TestStation *other = m_s1Tills.at(1);
        const QString account = "ACC-" + m_s1;
        const ByCard before = byCard(other, m_s1);
        const QString authorisation = authoriseUntilTomorrow(till, a);
        QVERIFY(!authorisation.isEmpty());
        const QVariantMap auth = db().rows("SELECT * FROM credit_card_tb WHERE id=?", {authorisation}).value(0);
        const QString type = auth.value("card_type").toString();
        const QString masked = auth.value("masked_payment_account").toString();
        QCOMPARE(type, QStringLiteral("VISA"));
        QCOMPARE(masked, QString(12, QLatin1Char('*')) + kVisa.right(4));
        auto namesTheCard = [&](const QDomElement &row) {
            return row.attribute("card_type") == type && row.attribute("masked_payment_account") == masked;
        };

        if (road == QLatin1String("own") || road == QLatin1String("other")) {
            const QString capture = tillCapture(m_s1, id, authorisation, paymentRow(a).value("order_id").toString(),
                                                QStringLiteral("10"), QStringLiteral("2"), sent);
            for (const char *send : {"first", "again"}) {
                const QDomElement r = till->request(capture, 20000);
                QVERIFY2(r.attribute("type") == QLatin1String("result") && namesTheCard(items(r).value(0))
                             && items(r).value(0).attribute("status") == QLatin1String("APPROVED"),
                         qPrintable(QLatin1String(send) + QStringLiteral(": ") + TestStation::toText(r)));
            }
        } else {
            QCOMPARE(tipOfTwo(other, m_s1, a).attribute("type"), QStringLiteral("result"));
            other->clear();
            if (road == QLatin1String("timer")) {
                ZVClock::setOffset(2 * 86400000LL);
                auto back = qScopeGuard([] { ZVClock::setOffset(0); });
                settlement()->gatewayWorker()->process();
            } else {
                QCOMPARE(items(settle(till, a)).value(0).attribute("status"), QStringLiteral("DUE"));
            }
        }

        // The store's copy, the payment and its card row.
        const QDomElement copy = other->waitFor([&](const QDomElement &e) {
            const QDomElement row = items(e).value(0);
            return zvstanza::query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpayment")
                && row.attribute("id") == id && row.attribute("gateway_action") == QLatin1String("CAPTURE");
        });
        QVERIFY2(namesTheCard(items(copy).value(0)), qPrintable(TestStation::toText(copy)));
        const QVariantMap captured = paymentRow(id);
        QCOMPARE(captured.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(captured.value("status").toString(), QStringLiteral("APPROVED"));
        const QVariantMap card = db().rows("SELECT * FROM credit_card_tb WHERE id=?",
                                           {captured.value("transaction_id")}).value(0);
        QCOMPARE(card.value("action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(card.value("master_id").toString(), authorisation);
        for (const QVariantMap &row : {captured, card}) {
            QCOMPARE(row.value("card_type").toString(), type);
            QCOMPARE(row.value("masked_payment_account").toString(), masked);
        }
        // The card the gateway captured on.
        const QString order = captured.value("order_id").toString();
        const QPair<qint64, QString> moved = ledgerEntry(account, order, InPay::Retail::Capture);
        QCOMPARE(moved.first, qint64(1200));
        QCOMPARE(moved.second, masked.right(4));
        QCOMPARE(db().count("payment_tb", "id IN (?, ?) AND masked_payment_account LIKE '%5555555555554444%'", {a, id}),
                 0);
        QCOMPARE(db().count("credit_card_tb", "payment_id IN (?, ?) AND masked_payment_account LIKE '%5555555555554444%'",
                            {a, id}),
                 0);

        // What the reports count is what moved, under the card it moved on
        // (a run of the timer captures every authorisation due: those it
        // captured besides were counted as authorised before).
        const QString off = countedOnCards(before, byCard(other, m_s1), {{type, moved.first}},
                                           moved.first - ledgerEntry(account, order, InPay::Retail::Authorize).first);
        QVERIFY2(off.isEmpty(), qPrintable(off));
    }

    // Several rounds: an authorisation, then at once a till's capture past
    // the margin (declined, or refused once captured), another till's
    // capture within it, and a third till's settle-now. Whatever the order,
    // the authorisation is captured once, the payment records that capture
    // (never a decline), and the reports count what the ledger shows.
    void capturesOfOneAuthorisationAtOnce()
    {
        for (int round = 0; round < 4; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("P-capatonce-%1").arg(round);
            const Counted before = counted(m_s1Tills.at(0), m_s1);
            const QString authRow = authoriseUntilTomorrow(m_s1Tills.at(0), id);
            QVERIFY2(!authRow.isEmpty(), qPrintable(where));
            const QString order = paymentRow(id).value("order_id").toString();
            auto capture = [&](const QString &total) {
                return payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' "
                                                    "transaction_id='%2' total='%3' amount='%3' method='CREDIT' "
                                                    "action='SALE' order_id='%4' status='NEW'")
                                         .arg(id, authRow, total, order));
            };
            const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
            const QList<QDomElement> answers = atonce::sendAtOnce({{m_s1Tills.at(0), capture("20")},
                                                                   {m_s1Tills.at(1), capture("12")},
                                                                   {m_s1Tills.at(2), settleNow(id)}});
            for (const QDomElement &r : answers)
                QVERIFY2(!r.isNull(), qPrintable(where));
            QVERIFY(waitUntil([&] {
                return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 2
                    && !settlement()->gatewayWorker()->isBusy();
            }, 20000));
            const QString past = items(answers.at(0)).value(0).attribute("status");
            QVERIFY2(past == QLatin1String("DECLINED") || atonce::errorCondition(answers.at(0)) == "conflict",
                     qPrintable(where + ": " + TestStation::toText(answers.at(0))));
            const QList<QVariantMap> captures = db().rows(
                "SELECT * FROM credit_card_tb WHERE master_id=? AND action='CAPTURE' AND status='APPROVED'", {authRow});
            QVERIFY2(captures.size() == 1, qPrintable(where));
            const QVariantMap p = paymentRow(id);
            QCOMPARE(p.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QCOMPARE(p.value("status").toString(), QStringLiteral("APPROVED"));
            QCOMPARE(p.value("transaction_id").toString(), captures.first().value("id").toString());
            QCOMPARE(gatewayAmount(p.value("total").toString()), gatewayAmount(captures.first().value("amount").toString()));
            const Counted after = counted(m_s1Tills.at(0), m_s1);
            QVERIFY2(after.total - before.total == after.moved - before.moved, qPrintable(where));
            QVERIFY2(after.summary - before.summary == after.moved - before.moved, qPrintable(where));
        }
    }

    // Several rounds: an authorisation, then at once a till writes it as
    // paid in cash, another captures it under a payment id of its own, and
    // a third asks settle-now of it (whose run goes beside the store's
    // writes). Either the cash is stored and the card is not captured (the
    // capture refused, settlement passing it over), or the card is
    // captured and the cash write refused: never both. The reports count
    // what the ledger shows, and the cash stored.
    void cashAndCapturesOfOneAuthorisationAtOnce()
    {
        int paidInCash = 0;
        int capturedRounds = 0;
        for (int round = 0; round < 6; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("P-cashatonce-%1").arg(round);
            const QString other = QStringLiteral("C-cashatonce-%1").arg(round);
            const Counted before = counted(m_s1Tills.at(0), m_s1);
            const QString authRow = authoriseUntilTomorrow(m_s1Tills.at(0), id);
            QVERIFY2(!authRow.isEmpty(), qPrintable(where));
            const QString order = paymentRow(id).value("order_id").toString();
            const QString cash = payment(m_s1, QStringLiteral("id='%1' method='CASH' status='PAID' total='10' "
                                                              "amount='10' action='SALE' order_id='%2'")
                                                   .arg(id, order));
            const QString capture = payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' "
                                                                 "transaction_id='%2' total='10' amount='10' "
                                                                 "method='CREDIT' action='SALE' order_id='%3' "
                                                                 "status='NEW'")
                                                      .arg(other, authRow, order));
            const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
            const QList<QDomElement> answers = atonce::sendAtOnce(
                {{m_s1Tills.at(0), cash}, {m_s1Tills.at(1), capture}, {m_s1Tills.at(2), settleNow(id)}});
            for (const QDomElement &r : answers)
                QVERIFY2(!r.isNull(), qPrintable(where));
            QVERIFY(waitUntil([&] {
                return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 2
                    && !settlement()->gatewayWorker()->isBusy();
            }, 20000));
            const bool cashStored = answers.at(0).attribute("type") == QLatin1String("result");
            const int captures = db().count("credit_card_tb", "master_id=? AND action='CAPTURE' AND status='APPROVED'",
                                            {authRow});
            QVERIFY2(captures <= 1, qPrintable(where));
            QVERIFY2(cashStored != (captures == 1),
                     qPrintable(where + ": " + TestStation::toText(answers.at(0)) + " "
                                + TestStation::toText(answers.at(1))));
            const QVariantMap p = paymentRow(id);
            if (cashStored) {
                ++paidInCash;
                QCOMPARE(p.value("method").toString(), QStringLiteral("CASH"));
                QVERIFY2(p.value("gateway_action").toString().isEmpty(), qPrintable(where));
                QVERIFY2(atonce::errorCondition(answers.at(1)) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(answers.at(1))));
            } else {
                ++capturedRounds;
                QVERIFY2(atonce::errorCondition(answers.at(0)) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(answers.at(0))));
                QCOMPARE(p.value("method").toString(), QStringLiteral("CREDIT"));
            }
            const Counted after = counted(m_s1Tills.at(0), m_s1);
            QVERIFY2(after.total - before.total == after.moved - before.moved, qPrintable(where));
            QVERIFY2(after.summary - before.summary == after.moved - before.moved, qPrintable(where));
            QVERIFY2(after.cash - before.cash == (cashStored ? 1000 : 0), qPrintable(where));
        }
        qInfo("paid in cash %d times, captured %d times", paidInCash, capturedRounds);
    }

    // Several rounds: a declined sale, and an authorisation whose till's
    // capture past the margin was declined; then at once three tills write
    // the declined sale back as they were answered (each with a note of its
    // own), two write the declined capture's answer back over the
    // authorisation, and a third asks settle-now of it, while a run of the
    // settlement's timer goes on. The sale stays declined (one note
    // stored), the capture's answers written back are refused, the
    // authorisation is captured once for its authorised amount, and the
    // reports count what the ledger shows.
    void declinedAnswersWrittenBackAtOnce()
    {
        for (int round = 0; round < 4; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString sale = QStringLiteral("P-backatonce-%1").arg(round);
            const QString auth = QStringLiteral("A-backatonce-%1").arg(round);
            const Counted before = counted(m_s1Tills.at(0), m_s1);
            const QDomElement declined = m_s1Tills.at(0)->request(
                cardOperation(m_s1, sale, QStringLiteral("SALE"), QStringLiteral("10"), QString(),
                              QString::fromLatin1(InPayGateway::TestCards::kDeclined)),
                20000);
            QCOMPARE(items(declined).value(0).attribute("status"), QStringLiteral("DECLINED"));
            const QString authRow = authoriseUntilTomorrow(m_s1Tills.at(0), auth);
            QVERIFY(!authRow.isEmpty());
            const QDomElement past = m_s1Tills.at(1)->request(
                tillCapture(m_s1, auth, authRow, paymentRow(auth).value("order_id").toString(), QStringLiteral("20")),
                20000);
            QCOMPARE(items(past).value(0).attribute("status"), QStringLiteral("DECLINED"));
            auto writeBack = [&](const QDomElement &answer, const QString &cashier) {
                QMap<QString, QString> row = attributesOf(items(answer).value(0));
                if (!cashier.isEmpty())
                    row.insert("cashier", cashier);
                return payment(m_s1, attributes(row));
            };
            const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
            QMetaObject::invokeMethod(settlement()->gatewayWorker(), "process", Qt::QueuedConnection);
            const QList<QDomElement> answers = atonce::sendAtOnce({{m_s1Tills.at(0), writeBack(declined, "ann")},
                                                                   {m_s1Tills.at(1), writeBack(declined, "bob")},
                                                                   {m_s1Tills.at(2), writeBack(declined, "cy")},
                                                                   {m_s1Tills.at(0), writeBack(past, QString())},
                                                                   {m_s1Tills.at(1), settleNow(auth)},
                                                                   {m_s1Tills.at(2), writeBack(past, "dee")}});
            QVERIFY(waitUntil([&] {
                return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 3
                    && !settlement()->gatewayWorker()->isBusy() && !settlement()->terminalWorker()->isBusy();
            }, 20000));
            for (int i : {0, 1, 2}) {
                QVERIFY2(answers.at(i).attribute("type") == QLatin1String("result"),
                         qPrintable(where + ": " + TestStation::toText(answers.at(i))));
                QVERIFY2(items(answers.at(i)).value(0).attribute("status") == QLatin1String("DECLINED"),
                         qPrintable(where + ": " + TestStation::toText(answers.at(i))));
            }
            for (int i : {3, 5})
                QVERIFY2(atonce::errorCondition(answers.at(i)) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(answers.at(i))));
            const QVariantMap s = paymentRow(sale);
            QVERIFY2(s.value("status").toString() == QLatin1String("DECLINED"), qPrintable(where));
            QVERIFY2(QStringList({"ann", "bob", "cy"}).contains(s.value("cashier").toString()), qPrintable(where));
            const QList<QVariantMap> captures = db().rows(
                "SELECT * FROM credit_card_tb WHERE master_id=? AND action='CAPTURE' AND status='APPROVED'", {authRow});
            QVERIFY2(captures.size() == 1, qPrintable(where));
            const QVariantMap p = paymentRow(auth);
            QVERIFY2(p.value("gateway_action").toString() == QLatin1String("CAPTURE"), qPrintable(where));
            QVERIFY2(p.value("status").toString() == QLatin1String("APPROVED"), qPrintable(where));
            QVERIFY2(p.value("transaction_id") == captures.first().value("id"), qPrintable(where));
            QVERIFY2(gatewayAmount(p.value("total").toString()) == QLatin1String("10.00"), qPrintable(where));
            const QString off = countedAsMoved(before, counted(m_s1Tills.at(0), m_s1), 1000);
            QVERIFY2(off.isEmpty(), qPrintable(where + ": " + off));
        }
    }

    // Several rounds: a card terminal's approved sale, then at once tills
    // write it as cash, lower it, refund it through the gateway under its
    // id, and add a note stamped tomorrow. The sale stays as the terminal
    // charged it (the note is stored, its moment kept), and the reports
    // count what the terminal moved.
    void writesAtOnceOverATerminalSale()
    {
        for (int round = 0; round < 4; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("P-paxatonce-%1").arg(round);
            const Counted before = counted(m_s1Tills.at(0), m_s1);
            QMap<QString, QString> row{{"id", id},           {"use_gateway", "0"},  {"gateway_kind", "PAX"},
                                       {"gateway_action", "SALE"}, {"total", "10"}, {"amount", "10"},
                                       {"method", "CREDIT"}, {"action", "SALE"},    {"status", "APPROVED"},
                                       {"order_id", "order-" + id},
                                       {"ext_info", terminalResult(QStringLiteral("000000"))}};
            QCOMPARE(m_s1Tills.at(0)->request(payment(m_s1, attributes(row)), 20000).attribute("type"),
                     QStringLiteral("result"));
            const QVariantMap sold = paymentRow(id);
            QMap<QString, QString> cash = row, lower = row, note = row;
            cash.insert("method", "CASH");
            cash.insert("gateway_kind", "");
            lower.insert("total", "1");
            lower.insert("amount", "1");
            note.insert("cashier", "bob");
            note.insert("ext_info", "");
            note.insert("created_on", stamped(1, "09:00:00"));
            const QString refund = payment(
                m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='REFUND' transaction_id='%2' "
                                     "total='10' amount='10' refund='10' action='REFUND' master_id='%1' "
                                     "method='CREDIT' order_id='order-%1'")
                          .arg(id, sold.value("transaction_id").toString()));
            const int sent = db().count("test_gateway_ledger_tb");
            const QList<QDomElement> answers = atonce::sendAtOnce({{m_s1Tills.at(0), payment(m_s1, attributes(cash))},
                                                                   {m_s1Tills.at(1), payment(m_s1, attributes(lower))},
                                                                   {m_s1Tills.at(2), refund},
                                                                   {m_s1Tills.at(1), payment(m_s1, attributes(note))}});
            for (int i = 0; i < 3; ++i)
                QVERIFY2(atonce::errorCondition(answers.at(i)) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(answers.at(i))));
            QVERIFY2(answers.at(3).attribute("type") == QLatin1String("result"),
                     qPrintable(where + ": " + TestStation::toText(answers.at(3))));
            QCOMPARE(db().count("test_gateway_ledger_tb"), sent);
            const QVariantMap kept = paymentRow(id);
            QCOMPARE(kept.value("cashier").toString(), QStringLiteral("bob"));
            for (const char *column : {"amount", "total", "tip", "status", "action", "method", "gateway_kind",
                                       "gateway_action", "transaction_id", "created_on"})
                QVERIFY2(kept.value(column) == sold.value(column), qPrintable(where + ": " + column));
            QCOMPARE(db().count("credit_card_tb", "payment_id=?", {id}), 1);
            const QString off = countedAsMoved(before, counted(m_s1Tills.at(0), m_s1), 1000);
            QVERIFY2(off.isEmpty(), qPrintable(where + ": " + off));
        }
    }

    // A station of s1 writes card rows under the ids of s2's card rows that
    // the server recorded (a declined capture's, an approved sale's), in
    // its own store's name: refused as any key of another store is, the
    // answer the same whether or not the server recorded the row, and it
    // says nothing of them; s2's rows stay as they were.
    void cardRowOfAnotherStore()
    {
        TestStation *other = m_s2Tills.at(0);
        const QDomElement a = other->request(cardOperation(m_s2, QStringLiteral("P-foreign-A"), QStringLiteral("AUTH"),
                                                           QStringLiteral("10"),
                                                           QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)),
                                             20000);
        const QString authRow = items(a).value(0).attribute("transaction_id");
        const QDomElement declined = other->request(
            payment(m_s2, QStringLiteral("id='P-foreign-C' use_gateway='1' gateway_action='CAPTURE' transaction_id='%1' "
                                         "total='20' amount='20' method='CREDIT' action='SALE' status='NEW'")
                              .arg(authRow)),
            20000);
        QCOMPARE(items(declined).value(0).attribute("status"), QStringLiteral("DECLINED"));
        QVERIFY(db().exec("INSERT INTO credit_card_tb (id, store, action, status, payment_id, recorded_by) "
                          "VALUES ('P-foreign-till-K', ?, 'SALE', 'APPROVED', 'P-foreign-X', '')",
                          {m_s2}));
        const QStringList ids = {items(declined).value(0).attribute("transaction_id"), authRow,
                                 QStringLiteral("P-foreign-till-K")};
        QStringList answers;
        for (const QString &id : ids) {
            const QVariantMap kept = db().rows("SELECT * FROM credit_card_tb WHERE id=?", {id}).value(0);
            const QDomElement r = m_s1Tills.at(0)->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2' store='%1' "
                               "action='CAPTURE' status='APPROVED' response_approved='1' master_id='%3' "
                               "payment_id='P-foreign-D' amount='10.00'/></query></iq>")
                    .arg(m_s1, id, authRow),
                20000);
            QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
            QCOMPARE(atonce::errorCondition(r), QStringLiteral("forbidden"));
            answers << atonce::errorCondition(r) + QLatin1Char(' ') + zvstanza::errorText(r);
            QCOMPARE(db().rows("SELECT * FROM credit_card_tb WHERE id=?", {id}).value(0), kept);
        }
        QCOMPARE(answers.at(0), answers.at(2));
        QCOMPARE(answers.at(1), answers.at(2));
        QVERIFY2(!answers.at(0).contains(QLatin1String("server")), qPrintable(answers.at(0)));
        QCOMPARE(items(settle(other, QStringLiteral("P-foreign-A"))).value(0).attribute("status"), QStringLiteral("DUE"));
    }

    // Captures an earlier version stored without their card (a till's
    // capture under the authorisation's id, and one under another id:
    // their payments and capture card rows with card_type and
    // masked_payment_account empty, or NULL) are counted by the reports
    // under no card type; the next start gives each its authorisation's
    // card, once, and the reports count them under it, to the cent of the
    // ledger. A capture stored naming a card keeps it, and a card row a
    // till wrote itself stays as it wrote it.
    void capturesStoredWithoutTheirCardAreMended()
    {
        TestStation *till = m_s1Tills.at(0);
        TestStation *other = m_s1Tills.at(1);
        const QString account = "ACC-" + m_s1;
        // A card row a till writes itself, naming an authorisation as captured.
        const QString auth4 = authoriseUntilTomorrow(till, QStringLiteral("MEND-A4"));
        const QDomElement own = till->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='till-mend-K' "
                           "store='%1' action='CAPTURE' status='APPROVED' response_approved='1' master_id='%2' "
                           "payment_id='MEND-K' amount='10.00' gateway_kind='PRIVATE' card_type=''/></query></iq>")
                .arg(m_s1, auth4),
            20000);
        QCOMPARE(own.attribute("type"), QStringLiteral("result"));

        const ByCard before = byCard(other, m_s1);
        const qint64 movedBefore = ledgerCents(account);
        QStringList payments;
        QStringList captures;
        for (const QString &under : {QStringLiteral("MEND-A1"), QStringLiteral("MEND-C2"), QStringLiteral("MEND-C3")}) {
            const QString a = QStringLiteral("MEND-A") + under.right(1);
            const QString authorisation = authoriseUntilTomorrow(till, a);
            QVERIFY(!authorisation.isEmpty());
            const QDomElement r = till->request(tillCapture(m_s1, under, authorisation,
                                                            paymentRow(a).value("order_id").toString(),
                                                            QStringLiteral("10"), QStringLiteral("2")),
                                                20000);
            QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
            payments << under;
            captures << paymentRow(under).value("transaction_id").toString();
        }
        // As an earlier version stored them.
        auto store = [&](int i, const QVariant &type, const QVariant &masked) {
            QVERIFY(db().exec("UPDATE payment_tb SET card_type=?, masked_payment_account=? WHERE id=?",
                              {type, masked, payments.at(i)}));
            QVERIFY(db().exec("UPDATE credit_card_tb SET card_type=?, masked_payment_account=? WHERE id=?",
                              {type, masked, captures.at(i)}));
        };
        store(0, QString(QLatin1String("")), QString(QLatin1String("")));
        store(1, QVariant(QVariant::String), QVariant(QVariant::String));
        store(2, QStringLiteral("MASTERCARD"), QStringLiteral("************4444"));
        const qint64 moved = ledgerCents(account) - movedBefore;
        QCOMPARE(moved, qint64(3600));
        QString off = countedOnCards(before, byCard(other, m_s1), {{"", 2400}, {"MASTERCARD", 1200}}, 600);
        QVERIFY2(off.isEmpty(), qPrintable(off));
        QVERIFY(db().exec("DELETE FROM server_task_tb WHERE task='captures keep their card'"));

        // The next start.
        QTemporaryDir dir;
        InBandServer next;
        TestServer::startBeside(next, m_server->besideConfig(), dir.path());
        QVERIFY2(next.startError().isEmpty(), qPrintable(next.startError()));
        auto stop = qScopeGuard([&next] { next.shutdown(1000); });
        QVERIFY(waitUntil([&] {
            return db().count("credit_card_tb", "id IN (?, ?) AND card_type='VISA'", {captures.at(0), captures.at(1)})
                == 2;
        }, 20000));
        // Once, for good: the next start looks no more.
        QVERIFY(waitUntil([&] { return db().count("server_task_tb", "task='captures keep their card'") == 1; }));
        const QString masked = QString(12, QLatin1Char('*')) + kVisa.right(4);
        for (int i = 0; i < 3; ++i) {
            const QString type = i < 2 ? QStringLiteral("VISA") : QStringLiteral("MASTERCARD");
            const QString shown = i < 2 ? masked : QStringLiteral("************4444");
            for (const QVariantMap &row : {paymentRow(payments.at(i)),
                                           db().rows("SELECT * FROM credit_card_tb WHERE id=?", {captures.at(i)})
                                               .value(0)}) {
                QCOMPARE(row.value("card_type").toString(), type);
                QCOMPARE(row.value("masked_payment_account").toString(), shown);
            }
        }
        QCOMPARE(db().count("credit_card_tb", "id='till-mend-K' AND card_type=''"), 1);
        off = countedOnCards(before, byCard(other, m_s1), {{"VISA", 2400}, {"MASTERCARD", 1200}}, 600);
        QVERIFY2(off.isEmpty(), qPrintable(off));
    }

    // A database whose card rows were stored before the server kept which
    // of them it recorded from a gateway's or terminal's answer (last: it
    // leaves every row of the tests before it so): each row stored then
    // counts as it did, a capture the server recorded then closing its
    // authorisation, and a station's row of then as well; from then on only
    // what the server records does, and a till's row written since is its
    // own. No till writes over a row stored then.
    void cardRowsStoredBeforeCountAsTheyDid()
    {
        TestStation *till = m_s1Tills.at(0);
        auto authorise = [&](const QString &id) { return authoriseUntilTomorrow(till, id); };
        auto cardRow = [&](const QString &id, const QString &master, const QString &paymentId) {
            return till->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2' "
                               "store='%1' action='CAPTURE' status='APPROVED' response_approved='1' master_id='%3' "
                               "payment_id='%4' amount='10.00' gateway_kind='PRIVATE'/></query></iq>")
                    .arg(m_s1, id, master, paymentId),
                20000);
        };
        const QString a = authorise(QStringLiteral("P-before-A"));
        const QDomElement captured = till->request(
            payment(m_s1, QStringLiteral("id='P-before-C' use_gateway='1' gateway_action='CAPTURE' transaction_id='%1' "
                                         "total='10' amount='10' method='CREDIT' action='SALE' order_id='%2' status='NEW'")
                              .arg(a, paymentRow(QStringLiteral("P-before-A")).value("order_id").toString())),
            20000);
        QCOMPARE(items(captured).value(0).attribute("status"), QStringLiteral("APPROVED"));
        const QString b = authorise(QStringLiteral("P-before-B"));
        QCOMPARE(cardRow(QStringLiteral("till-before-K"), b, QStringLiteral("P-before-D")).attribute("type"),
                 QStringLiteral("result"));
        QCOMPARE(db().count("credit_card_tb", "recorded_by=''"), db().count("credit_card_tb", "id LIKE '%till-%'"));

        // As an earlier version left the table.
        QVERIFY(db().exec("ALTER TABLE credit_card_tb DROP COLUMN recorded_by"));
        const int rows = db().count("credit_card_tb");
        QSqlDatabase conn = db().db();
        QCOMPARE(ZVAccountTables::create(conn), QString());
        QCOMPARE(db().count("credit_card_tb", "recorded_by='before'"), rows);
        QCOMPARE(ZVAccountTables::create(conn), QString());
        QCOMPARE(db().count("credit_card_tb", "recorded_by='before'"), rows);

        // What was counted before still is.
        QCOMPARE(items(settle(till, QStringLiteral("P-before-A"))).value(0).attribute("status"), QStringLiteral("NOT_DUE"));
        QCOMPARE(items(settle(till, QStringLiteral("P-before-B"))).value(0).attribute("status"), QStringLiteral("NOT_DUE"));
        const int sent = db().count("test_gateway_ledger_tb");
        const QDomElement again = till->request(
            payment(m_s1, QStringLiteral("id='P-before-A' use_gateway='1' gateway_action='CAPTURE' transaction_id='%1' "
                                         "total='10' amount='10' method='CREDIT' action='SALE' status='NEW'")
                              .arg(a)),
            20000);
        QVERIFY2(atonce::errorCondition(again) == QLatin1String("conflict"), qPrintable(TestStation::toText(again)));
        QVERIFY2(zvstanza::errorText(again).contains(QLatin1String("P-before-C")), qPrintable(TestStation::toText(again)));
        QCOMPARE(db().count("test_gateway_ledger_tb"), sent);
        const QDomElement over = cardRow(QStringLiteral("till-before-K"), b, QStringLiteral("P-before-E"));
        QVERIFY2(atonce::errorCondition(over) == QLatin1String("conflict"), qPrintable(TestStation::toText(over)));
        QCOMPARE(db().count("credit_card_tb", "id='till-before-K' AND payment_id='P-before-D'"), 1);

        // Since: a till's row is its own, a capture the server records counts.
        const QString f = authorise(QStringLiteral("P-before-F"));
        QCOMPARE(cardRow(QStringLiteral("till-after-K"), f, QStringLiteral("P-before-G")).attribute("type"),
                 QStringLiteral("result"));
        QCOMPARE(db().count("credit_card_tb", "id='till-after-K' AND recorded_by=''"), 1);
        QCOMPARE(items(settle(till, QStringLiteral("P-before-F"))).value(0).attribute("status"), QStringLiteral("DUE"));
        QCOMPARE(paymentRow(QStringLiteral("P-before-F")).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(db().count("credit_card_tb", "master_id=? AND recorded_by='gateway'", {f}), 1);
    }
};

QTEST_MAIN(TestChargeCounted)
#include "tst_chargecounted.moc"
