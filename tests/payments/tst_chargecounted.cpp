// What was charged is what is counted: once a card operation moved money
// under a payment id, what a till writes over it keeps what the money moved
// with (refused where it would change it), and the day's TOTAL report counts
// what the gateway's ledger shows, to the cent; a cash write of the id from
// another till while the store's own sale is at work is refused, the sale
// recorded; a card operation is charged or refused, never answered approved
// for nothing; and no card holder detail reaches the log, however the stanza
// is spelled.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "payments/settleworkers.h"
#include "protocol/zvlog.h"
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
                          const QString &extra = QString())
    {
        return payment(store, QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' card_number='%3' month='12' "
                                             "year='2030' cvv2='4827' total='%4' amount='%4' method='CREDIT' "
                                             "action='SALE' order_id='order-%5' status='NEW' %6")
                                  .arg(id, action, kVisa, total)
                                  .arg(++m_order)
                                  .arg(extra));
    }
    QVariantMap paymentRow(const QString &id) { return db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0); }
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
    // a tip past the margin is declined at the capture. After each row, the
    // day's TOTAL report counts what the gateway's ledger shows.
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
        QTest::newRow("a tip past the margin, its capture declined") << "AUTH" << QStringList{"tip=3", "total=13"}
                                                                     << QStringList() << false << "DECLINED";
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
            const QVariantMap captured = paymentRow(id);
            QCOMPARE(captured.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QCOMPARE(captured.value("status").toString(), capture);
            const QVariantMap card =
                db().rows("SELECT * FROM credit_card_tb WHERE id=?", {captured.value("transaction_id")}).value(0);
            QCOMPARE(card.value("amount").toDouble(), captured.value("total").toDouble());
            QCOMPARE(card.value("status").toString(), capture);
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
        QTest::qWait(1500);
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
            }, 5000);
            QVERIFY2(!copy.isNull(), qPrintable(st->bareJid()));
            QCOMPARE(items(copy).value(0).attribute("transaction_id"), cardRow);
        }
        for (TestStation *st : {t0, t1, t2})
            for (const QDomElement &e : st->pending())
                for (const QDomElement &row : items(e))
                    QVERIFY2(row.attribute("method") != QLatin1String("CASH"), qPrintable(TestStation::toText(e)));
    }

    // A card operation is charged or refused. A use_gateway that is no
    // whole number on a row that carries card data or names a card
    // operation is refused, naming use_gateway; a gateway_action that is a
    // card operation in another spelling, or any action the server does not
    // know on a row with card data, is refused naming the action. Whole
    // numbers charge; 0 and an absent one store the row approved without a
    // gateway, and an action the server does not know on a row without card
    // data is stored as sent, as they always were.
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
        QTest::newRow("true, a capture without card data") << "true" << "CAPTURE" << false << "use_gateway";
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
        const QDomElement r = till->request(payment(m_s1, attrs), 20000);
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
};

QTEST_MAIN(TestChargeCounted)
#include "tst_chargecounted.moc"
