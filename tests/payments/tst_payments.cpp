// Payments through the real road: card checks and gateway operations on our
// own card-payment library and its test gateway, card-transaction rows,
// terminal results, gateway accounts, the terminal relay, batches, searches,
// and the card-data rules (nothing of a card number or CVV2 left anywhere).
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSqlQuery>
#include <QScopeGuard>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "protocol/zvclock.h"
#include "protocol/zvlog.h"
#include "road/srelayedrequests.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;

// A transport that answers as the test configures it.
struct FakeTransport : InPayGateway::Transport
{
    enum Mode { Approve, Decline, Error, Timeout } mode = Approve;
    InPayGateway::Response exchange(const InPayGateway::Request &, const InPayGateway::CertificateCheck &,
                                    const InPayGateway::StatusNote &) override
    {
        InPayGateway::Response r;
        r.delivered = mode == Approve || mode == Decline;
        r.approved = mode == Approve;
        r.transactionId = QStringLiteral("FAKE-%1").arg(++count);
        if (r.delivered)
            r.responseText = mode == Approve ? QStringLiteral("APPROVED") : QStringLiteral("DECLINED");
        if (mode == Error) {
            r.errorCode = 500;
            r.errorText = QStringLiteral("gateway error");
        } else if (mode == Timeout) {
            r.errorCode = 408;
            r.errorText = QStringLiteral("gateway timed out");
        }
        return r;
    }
    int count = 0;
};

// The built-in test gateway, counting what reaches it.
struct CountingGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        ++count;
        return TestGateway::exchange(rq, check, note);
    }
    int count = 0;
};
}

class TestPayments : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_dir;
    TestStation m_t1, m_t1b, m_p1, m_t2, m_op;
    int m_order = 0;

    QString jid(const char *u) const { return m_server->jid(QString::fromLatin1(u)); }
    QString s1() const { return jid("s1"); }


    QString nextOrder() { return QStringLiteral("order-%1").arg(++m_order); }

    // A payment set from t1 for store s1 with the given row attributes.
    QDomElement pay(const QString &attrs, TestStation *st = nullptr)
    {
        TestStation &station = st ? *st : m_t1;
        return station.request(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvpayment' store='%2'>"
                                              "<item store='%2' %3/></query></iq>")
                                   .arg(m_server->domain(), s1(), attrs));
    }

    QString cardSale(const QString &card, const QString &order, const QString &action = QStringLiteral("SALE"),
                     const QString &extra = QString())
    {
        return QStringLiteral("use_gateway='1' gateway_action='%1' card_number='%2' month='12' year='2030' "
                              "cvv2='4827' total='25.5' order_id='%3' status='NEW' %4")
            .arg(action, card, order, extra);
    }

    QVariantMap cardRow(const QString &id)
    {
        const auto rows = m_server->database().rows("SELECT * FROM credit_card_tb WHERE id=?", {id});
        return rows.isEmpty() ? QVariantMap() : rows.first();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The stores' own accounts at a gateway of the catalogue.
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("card_gateway_ledger", m_dir.filePath(QStringLiteral("ledger.json")))
                                      .operators({"op"}));
        if (!m_server)
            return;
        ZVClock::setNow(QDateTime(QDate(2025, 6, 15), QTime(12, 0)));
        m_stores.add(StoreTills::Plan()
                         .accounts({"s1", "s2", "op"})
                         .store("s1", {"t1", "t1b", "p1"})
                         .store("s2", {"t2"})
                         .gatewayAccount("gw-s1", "s1", "ACC-S1", "S1-SECRET-KEY")
                         .gatewayAccount("gw-s2", "s2", "ACC-S2", "S2-SECRET-KEY"));
        m_stores.logIn({{&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_p1, "p1"}, {&m_t2, "t2"}, {&m_op, "op"}});
    }

    void cleanupTestCase()
    {
        ZVClock::reset();
        m_stores.stop();
    }

    void init()
    {
        for (TestStation *s : {&m_t1, &m_t1b, &m_p1, &m_t2, &m_op})
            s->clear();
    }

    void approvedSaleIsStoredRecordedAndForwarded()
    {
        const QString order = nextOrder();
        const QDomElement r = pay(cardSale(InPayGateway::TestCards::kVisaApproved, order));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("store"), s1());
        const QList<QDomElement> rows = items(r);
        QCOMPARE(rows.size(), 1);
        const QDomElement row = rows.first();
        QVERIFY(row.attribute("id").startsWith('{'));
        QCOMPARE(row.attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(row.attribute("gateway_status"), QStringLiteral("APPROVED"));
        QCOMPARE(row.attribute("gateway_kind"), QStringLiteral("PRIVATE"));
        QCOMPARE(row.attribute("card_type"), QStringLiteral("VISA"));
        QCOMPARE(row.attribute("masked_payment_account"), QStringLiteral("************1111"));
        QVERIFY(!row.hasAttribute("card_number") && !row.hasAttribute("cvv2"));

        const QVariantMap card = cardRow(row.attribute("transaction_id"));
        QCOMPARE(card.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(card.value("action").toString(), QStringLiteral("SALE"));
        QCOMPARE(card.value("amount").toString(), QStringLiteral("25.50"));
        QCOMPARE(card.value("gateway_id").toString(), QStringLiteral("gw-s1"));
        QCOMPARE(card.value("gateway_mode").toString(), QStringLiteral("TEST"));
        QCOMPARE(card.value("response_approved").toInt(), 1);
        QVERIFY(card.value("master_id").toString().isEmpty());
        QVERIFY(card.value("transaction_id").toString().startsWith("TG"));
        QCOMPARE(card.value("message").toString(), QStringLiteral("APPROVED error code: 0"));

        const auto stored = m_server->database().rows("SELECT * FROM payment_tb WHERE id=?", {row.attribute("id")});
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().value("masked_payment_account").toString(), QStringLiteral("************1111"));
        QVERIFY(stored.first().value("client_utc").isNull());
        QCOMPARE(stored.first().value("server_utc").toLongLong(), ZVClock::now().toMSecsSinceEpoch());

        // The other station of the store receives it, the other store nothing.
        const QDomElement push = m_t1b.waitFor([&](const QDomElement &e) {
            return query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpayment");
        });
        QVERIFY(!push.isNull());
        QCOMPARE(items(push).value(0).attribute("id"), row.attribute("id"));
        QVERIFY(!items(push).value(0).hasAttribute("card_number"));
        QVERIFY(m_t2.receivesNothing(200));
    }

    // A sale and its refund naming the store in capitals: the database
    // takes the name for the store's, so its own gateway account charges
    // and refunds it, as under the name it is stored with.
    void saleUnderTheStoreInCapitals()
    {
        const QString upper = s1().toUpper();
        const QDomElement r = m_t1.request(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvpayment' "
                                                          "store='%2'><item store='%2' %3/></query></iq>")
                                               .arg(m_server->domain(), upper,
                                                    cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder())));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        const QDomElement row = items(r).value(0);
        QCOMPARE(row.attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(cardRow(row.attribute("transaction_id")).value("gateway_id").toString(), QStringLiteral("gw-s1"));
        const QDomElement refund = m_t1.request(
            QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvpayment' store='%2'><item store='%2' "
                           "use_gateway='1' gateway_action='REFUND' transaction_id='%3' total='25.5' order_id='%4' "
                           "status='NEW'/></query></iq>")
                .arg(m_server->domain(), upper, row.attribute("transaction_id"), row.attribute("order_id")));
        QVERIFY2(refund.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(refund)));
        QVERIFY2(items(refund).value(0).attribute("status") == QLatin1String("APPROVED"),
                 qPrintable(TestStation::toText(refund)));
    }

    void gatewayOutcomes_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("month");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("mastercard") << InPayGateway::TestCards::kMastercardApproved << "12" << true << "APPROVED" << "APPROVED";
        QTest::newRow("amex") << InPayGateway::TestCards::kAmexApproved << "12" << true << "APPROVED" << "APPROVED";
        // A decline says why, with the gateway's response code.
        QTest::newRow("declined") << InPayGateway::TestCards::kDeclined << "12" << true << "DECLINED"
                                  << "DECLINED: do not honour error code: 0 response code: 05";
        QTest::newRow("expired at gateway") << InPayGateway::TestCards::kExpired << "12" << true << "DECLINED"
                                            << "DECLINED: expired card error code: 0 response code: 54";
        QTest::newRow("cvv mismatch") << InPayGateway::TestCards::kCvvMismatch << "12" << true << "DECLINED"
                                      << "DECLINED: CVV2 mismatch error code: 0 response code: N7";
        QTest::newRow("network") << InPayGateway::TestCards::kNetworkError << "12" << true << "DECLINED" << "error code: 101";
        QTest::newRow("bad luhn") << "4111111111111112" << "12" << false << "" << "";
        QTest::newRow("letters") << "4111abcd11111111" << "12" << false << "" << "";
        QTest::newRow("past expiry") << InPayGateway::TestCards::kVisaApproved << "13" << false << "" << "";
        QTest::newRow("empty") << "" << "12" << false << "" << "";
    }

    void gatewayOutcomes()
    {
        QFETCH(QString, card);
        QFETCH(QString, month);
        QFETCH(bool, stored);
        QFETCH(QString, status);
        QFETCH(QString, message);
        const QString order = nextOrder();
        const int before = m_server->database().count("payment_tb");
        // A cash row travels in the same request and is always stored.
        const QDomElement r = m_t1.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'>"
                           "<item store='%1' use_gateway='1' gateway_action='SALE' card_number='%2' month='%3' "
                           "year='2030' cvv2='4827' total='10' order_id='%4' status='NEW'/>"
                           "<item store='%1' method='CASH' total='3' order_id='%4' status='NEW'/></query></iq>")
                .arg(s1(), card, month, order));
        QCOMPARE(r.attribute("type"), stored ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(m_server->database().count("payment_tb"), before + (stored ? 2 : 1));
        QCOMPARE(items(r).size(), stored ? 2 : 1);
        QCOMPARE(items(r).last().attribute("status"), QStringLiteral("APPROVED"));
        if (!stored) {
            // Refused by the server's own card check: no gateway was asked.
            const QDomElement error = r.firstChildElement("error");
            QVERIFY(!error.firstChildElement("bad-request").isNull());
            QCOMPARE(error.firstChildElement("text").text(),
                     QStringLiteral("card operation not sent: card number or expiry not valid"));
        }
        if (stored) {
            const QDomElement row = items(r).first();
            QCOMPARE(row.attribute("status"), status);
            const QVariantMap c = cardRow(row.attribute("transaction_id"));
            QVERIFY2(c.value("message").toString().contains(message), qPrintable(c.value("message").toString()));
            QCOMPARE(c.value("amount").toString(), QStringLiteral("10.00"));
        }
    }

    void fakeTransportOutcomes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("approve") << int(FakeTransport::Approve) << "APPROVED" << "APPROVED error code: 0";
        QTest::newRow("decline") << int(FakeTransport::Decline) << "DECLINED" << "DECLINED error code: 0";
        QTest::newRow("error") << int(FakeTransport::Error) << "DECLINED" << "gateway error error code: 500";
        QTest::newRow("time-out") << int(FakeTransport::Timeout) << "DECLINED" << "gateway timed out error code: 408";
    }

    void fakeTransportOutcomes()
    {
        QFETCH(int, mode);
        QFETCH(QString, status);
        QFETCH(QString, message);
        FakeTransport fake;
        fake.mode = FakeTransport::Mode(mode);
        InPayGateway::setTransport(&fake);
        const QDomElement r = pay(cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder()));
        InPayGateway::setTransport(nullptr);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement row = items(r).value(0);
        QCOMPARE(row.attribute("status"), status);
        QCOMPARE(cardRow(row.attribute("transaction_id")).value("message").toString(), message);
    }

    // The test gateway's own trouble accounts, through the built-in transport:
    // the store's account is made one of them for one card sale.
    void gatewayAccountFailures_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QVariant>("key");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        QTest::newRow("unreachable") << "GATEWAY-DOWN" << QVariant("DOWN-KEY")
                                     << "ERRORgateway unreachable: connection timed out error code: 101" << "";
        QTest::newRow("untrusted certificate") << "UNTRUSTED-CERT" << QVariant("CERT-KEY")
                                               << "ERRORserver certificate rejected error code: 301"
                                               << "CN=Unknown Test Authority";
        QTest::newRow("no secret key") << "ACC-S1" << QVariant(QString()) << "ERRORmerchant authentication failed error code: 203"
                                       << "";
        QTest::newRow("null secret key") << "ACC-S1" << QVariant(QVariant::String)
                                         << "ERRORmerchant authentication failed error code: 203" << "";
    }

    void gatewayAccountFailures()
    {
        QFETCH(QString, account);
        QFETCH(QVariant, key);
        QFETCH(QString, message);
        QFETCH(QString, logged);
        QVERIFY(dynamic_cast<InPayGateway::TestGateway *>(InPayGateway::transport()));
        QVERIFY(m_server->database().exec("UPDATE gate_way_tb SET account_id=?, secret_key=? WHERE id='gw-s1'", {account, key}));
        // The store's own account comes back however the case ends.
        struct Restore
        {
            TestServer *server;
            bool now()
            {
                return server->database().exec(
                    "UPDATE gate_way_tb SET account_id='ACC-S1', secret_key='S1-SECRET-KEY' WHERE id='gw-s1'");
            }
            ~Restore() { now(); }
        } restore{m_server};

        LogCapture log;
        const QString order = nextOrder();
        const QDomElement r = pay(cardSale(InPayGateway::TestCards::kVisaApproved, order));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement row = items(r).value(0);
        QCOMPARE(row.attribute("status"), QStringLiteral("DECLINED"));
        const QVariantMap card = cardRow(row.attribute("transaction_id"));
        QCOMPARE(card.value("message").toString(), message);
        QCOMPARE(card.value("gateway_id").toString(), QStringLiteral("gw-s1"));
        QCOMPARE(card.value("status").toString(), QStringLiteral("DECLINED"));
        QCOMPARE(m_server->database().scalar("SELECT status FROM payment_tb WHERE id=?", {row.attribute("id")}).toString(),
                 QStringLiteral("DECLINED"));
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.all()));
        // The same card goes through once the account is the store's own again.
        QVERIFY(restore.now());
        const QDomElement again = pay(cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder()));
        QCOMPARE(items(again).value(0).attribute("status"), QStringLiteral("APPROVED"));
    }

    void authorisationCaptureAndRefundChain()
    {
        const QString order = nextOrder();
        const QDomElement a = pay(cardSale(InPayGateway::TestCards::kVisaApproved, order, "AUTH"));
        const QDomElement auth = items(a).value(0);
        QCOMPARE(auth.attribute("status"), QStringLiteral("APPROVED"));
        const QString paymentId = auth.attribute("id");
        const QString authRow = auth.attribute("transaction_id");

        // Capture (not validated: no card data is needed any more).
        const QDomElement c = pay(QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' total='25.5' "
                                                 "order_id='%2' transaction_id='%3' status='AUTH'")
                                      .arg(paymentId, order, authRow));
        const QDomElement cap = items(c).value(0);
        QCOMPARE(cap.attribute("status"), QStringLiteral("APPROVED"));
        const QVariantMap capRow = cardRow(cap.attribute("transaction_id"));
        QCOMPARE(capRow.value("master_id").toString(), authRow);
        QCOMPARE(capRow.value("action").toString(), QStringLiteral("CAPTURE"));
        // On the card of the authorisation, which the row did not name.
        QVERIFY(!auth.attribute("card_type").isEmpty());
        for (const char *card : {"card_type", "masked_payment_account"}) {
            QCOMPARE(capRow.value(card).toString(), auth.attribute(card));
            QCOMPARE(cap.attribute(card), auth.attribute(card));
        }

        // The same capture again is answered from the stored one; a second
        // capture of the authorisation under another payment is refused, and
        // reaches no gateway.
        const QDomElement c2 = pay(QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' total='25.5' "
                                                  "order_id='%2' transaction_id='%3' status='AUTH'")
                                       .arg(paymentId, order, authRow));
        QCOMPARE(items(c2).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(items(c2).value(0).attribute("transaction_id"), cap.attribute("transaction_id"));
        const QDomElement c3 = pay(QStringLiteral("use_gateway='1' gateway_action='CAPTURE' total='25.5' "
                                                  "order_id='%1' transaction_id='%2' status='AUTH'")
                                       .arg(order, authRow));
        QCOMPARE(c3.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(c3), QStringLiteral("conflict"));
        QCOMPARE(m_server->database().count("credit_card_tb", "master_id=? AND action='CAPTURE'", {authRow}), 1);

        // Refund of the capture, under a payment id of its own naming the
        // payment it refunds; under the captured payment's own id, refused.
        const QDomElement under = pay(QStringLiteral("id='%1' use_gateway='1' gateway_action='REFUND' total='10' "
                                                     "order_id='%2' transaction_id='%3' status='X'")
                                          .arg(paymentId, order, cap.attribute("transaction_id")));
        QCOMPARE(zvstanza::errorCondition(under), QStringLiteral("conflict"));
        QCOMPARE(m_server->database().count("credit_card_tb", "master_id=? AND action='REFUND'",
                                            {cap.attribute("transaction_id")}),
                 0);
        const QDomElement f = pay(QStringLiteral("use_gateway='1' gateway_action='REFUND' total='10' action='REFUND' "
                                                 "amount='10' master_id='%1' order_id='%2' transaction_id='%3' "
                                                 "status='X'")
                                      .arg(paymentId, order, cap.attribute("transaction_id")));
        const QDomElement ref = items(f).value(0);
        QCOMPARE(ref.attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(cardRow(ref.attribute("transaction_id")).value("amount").toString(), QStringLiteral("10.00"));
        // Money goes back to the card it was taken from.
        for (const char *card : {"card_type", "masked_payment_account"}) {
            QCOMPARE(cardRow(ref.attribute("transaction_id")).value(card).toString(), auth.attribute(card));
            QCOMPARE(ref.attribute(card), auth.attribute(card));
        }
    }

    // A till that lost its connection sends the same payment row again: an
    // operation approved under the payment's id is answered from the stored
    // card row, and nothing reaches the gateway, the tables or the other
    // stations.
    void repeatedOperationIsAnsweredFromTheStoredRow_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("sale") << "SALE";
        QTest::newRow("authorisation") << "AUTH";
        QTest::newRow("capture") << "CAPTURE";
        QTest::newRow("refund") << "REFUND";
    }

    void repeatedOperationIsAnsweredFromTheStoredRow()
    {
        QFETCH(QString, action);
        const QString order = nextOrder();
        const QString id = QStringLiteral("P-once-") + action;
        QString row;
        if (action == QLatin1String("SALE") || action == QLatin1String("AUTH")) {
            row = QStringLiteral("id='%1' ").arg(id) + cardSale(InPayGateway::TestCards::kVisaApproved, order, action);
        } else {
            // The operation continues an approved authorisation of the
            // payment, or a sale (a refund goes under an id of its own,
            // naming the sale).
            const bool capture = action == QLatin1String("CAPTURE");
            const QString earlier = capture ? id : id + QStringLiteral("-sale");
            const QDomElement first = pay(QStringLiteral("id='%1' ").arg(earlier)
                                          + cardSale(InPayGateway::TestCards::kVisaApproved, order,
                                                     capture ? "AUTH" : "SALE"));
            QCOMPARE(items(first).value(0).attribute("status"), QStringLiteral("APPROVED"));
            row = QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' total='10' order_id='%3' "
                                 "transaction_id='%4' status='X'%5")
                      .arg(id, action, order, items(first).value(0).attribute("transaction_id"),
                           capture ? QString() : QStringLiteral(" action='REFUND' amount='10' master_id='%1'").arg(earlier));
        }
        init();
        CountingGateway gateway;
        InPayGateway::setTransport(&gateway);
        auto restore = qScopeGuard([] { InPayGateway::setTransport(nullptr); });

        const QDomElement r1 = pay(row);
        QCOMPARE(r1.attribute("type"), QStringLiteral("result"));
        const QDomElement first = items(r1).value(0);
        QCOMPARE(first.attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(gateway.count, 1);
        QVERIFY(!m_t1b.waitFor([](const QDomElement &e) {
                           return query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpayment");
                       }).isNull());
        const QVariantMap stored = m_server->database().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0);
        m_t1b.clear();

        // Sent again: the stored payment comes back.
        LogCapture log;
        const QDomElement r2 = pay(row);
        QCOMPARE(r2.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r2).size(), 1);
        const QDomElement again = items(r2).value(0);
        QCOMPARE(again.attribute("id"), id);
        for (const char *a : {"status", "gateway_status", "transaction_id", "gateway_kind", "masked_payment_account",
                              "card_type"})
            QCOMPARE(again.attribute(a), first.attribute(a));
        QVERIFY(!again.hasAttribute("card_number") && !again.hasAttribute("cvv2"));
        QCOMPARE(gateway.count, 1);
        QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=? AND action=?", {id, action}), 1);
        QCOMPARE(m_server->database().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0), stored);
        QVERIFY(m_t1b.receivesNothing(200));
        QCOMPARE(log.startingWith(QStringLiteral("card operation repeated, answered from the stored row: \"%1\" \"%2\" \"%3\"")
                                      .arg(jid("t1"), action, id)),
                 1);

        // Sent again with a total of its own: refused, as that amount was
        // never charged; nothing is sent or changed.
        const QDomElement r3 = pay(row.replace(QStringLiteral("total='"), QStringLiteral("total='9")));
        QCOMPARE(r3.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r3), QStringLiteral("conflict"));
        QVERIFY(items(r3).isEmpty());
        QCOMPARE(gateway.count, 1);
        QCOMPARE(m_server->database().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0), stored);
        QVERIFY(m_t1b.receivesNothing(200));
    }

    // A declined sale may be tried again under its id (another card); once
    // approved, it is not charged again.
    void declinedSaleIsTriedAgainUnderItsId()
    {
        CountingGateway gateway;
        InPayGateway::setTransport(&gateway);
        auto restore = qScopeGuard([] { InPayGateway::setTransport(nullptr); });
        const QString order = nextOrder();
        const QString id = QStringLiteral("P-declined-first");
        const QDomElement r1 = pay(QStringLiteral("id='%1' ").arg(id) + cardSale(InPayGateway::TestCards::kDeclined, order));
        QCOMPARE(items(r1).value(0).attribute("status"), QStringLiteral("DECLINED"));
        const QDomElement r2 = pay(QStringLiteral("id='%1' ").arg(id) + cardSale(InPayGateway::TestCards::kDeclined, order));
        QCOMPARE(items(r2).value(0).attribute("status"), QStringLiteral("DECLINED"));
        QCOMPARE(gateway.count, 2);
        const QDomElement r3 = pay(QStringLiteral("id='%1' ").arg(id)
                                   + cardSale(InPayGateway::TestCards::kVisaApproved, order));
        QCOMPARE(items(r3).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(gateway.count, 3);
        const QDomElement r4 = pay(QStringLiteral("id='%1' ").arg(id)
                                   + cardSale(InPayGateway::TestCards::kVisaApproved, order));
        QCOMPARE(items(r4).value(0).attribute("transaction_id"), items(r3).value(0).attribute("transaction_id"));
        QCOMPARE(gateway.count, 3);
        QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=? AND action='SALE'", {id}), 3);
        QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=? AND status='APPROVED'", {id}), 1);

        // The payment id of store s1 sent by a station of store s2 stays refused.
        const QDomElement other = m_t2.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' %3/>"
                           "</query></iq>")
                .arg(jid("s2"), id, cardSale(InPayGateway::TestCards::kVisaApproved, order)));
        QCOMPARE(other.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(other).size(), 0);
        QCOMPARE(gateway.count, 3);
    }

    void captureAndRefundDeclinedByTestCards()
    {
        const QString order = nextOrder();
        const QDomElement a = pay(cardSale(InPayGateway::TestCards::kCaptureDeclined, order, "AUTH"));
        QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
        const QDomElement c = pay(QStringLiteral("use_gateway='1' gateway_action='CAPTURE' total='25.5' order_id='%1' "
                                                 "transaction_id='%2' status='AUTH'")
                                      .arg(order, items(a).value(0).attribute("transaction_id")));
        QCOMPARE(items(c).value(0).attribute("status"), QStringLiteral("DECLINED"));

        const QString order2 = nextOrder();
        const QDomElement s = pay(cardSale(InPayGateway::TestCards::kRefundDeclined, order2));
        QCOMPARE(items(s).value(0).attribute("status"), QStringLiteral("APPROVED"));
        const QDomElement f = pay(QStringLiteral("use_gateway='1' gateway_action='REFUND' total='25.5' order_id='%1' "
                                                 "transaction_id='%2' status='X'")
                                      .arg(order2, items(s).value(0).attribute("transaction_id")));
        QCOMPARE(items(f).value(0).attribute("status"), QStringLiteral("DECLINED"));
    }

    // A store whose gateway account is missing or names no gateway of the
    // catalogue: the sale reaches no gateway, is answered with an error that
    // says why, stores nothing and leaves its claim free, so the same
    // payment goes through once the account is set up.
    void saleThatReachesNoGateway_data()
    {
        QTest::addColumn<QString>("breakAccount");
        QTest::addColumn<QString>("why");
        QTest::newRow("no account") << "UPDATE gate_way_tb SET status='CLOSED' WHERE id='gw-s1'"
                                    << QStringLiteral("no gateway account for the store ");
        QTest::newRow("blank kind") << "UPDATE gate_way_tb SET kind='' WHERE id='gw-s1'"
                                    << QStringLiteral("unknown gateway kind \"\" of gateway account gw-s1");
        QTest::newRow("unknown kind") << "UPDATE gate_way_tb SET kind='NoSuchPay' WHERE id='gw-s1'"
                                      << QStringLiteral("unknown gateway kind \"NoSuchPay\" of gateway account gw-s1");
    }

    void saleThatReachesNoGateway()
    {
        QFETCH(QString, breakAccount);
        QFETCH(QString, why);
        CountingGateway gateway;
        InPayGateway::setTransport(&gateway);
        auto restore = qScopeGuard([this] {
            InPayGateway::setTransport(nullptr);
            m_server->database().exec("UPDATE gate_way_tb SET status='ACTIVE', kind='BluePay' WHERE id='gw-s1'");
        });
        QVERIFY(m_server->database().exec(breakAccount));
        const QString id = QStringLiteral("P-unsent-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const QString sale = QStringLiteral("id='%1' ").arg(id) + cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder());
        const int cardsBefore = m_server->database().count("credit_card_tb");
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QDomElement r = pay(sale);
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            const QDomElement error = r.firstChildElement("error");
            QVERIFY(!error.firstChildElement("item-not-found").isNull());
            const QString text = error.firstChildElement("text").text();
            QVERIFY2(text.startsWith(QStringLiteral("card operation not sent: ") + why), qPrintable(text));
            QVERIFY(!TestStation::toText(r).contains(QLatin1String("S1-SECRET-KEY")));
            QCOMPARE(items(r).size(), 0);
        }
        QCOMPARE(gateway.count, 0);
        QCOMPARE(m_server->database().count("payment_tb", "id=?", {id}), 0);
        QCOMPARE(m_server->database().count("credit_card_tb"), cardsBefore); // no row, no claim left

        // Set up again, the same payment is charged once.
        restore.dismiss();
        InPayGateway::setTransport(nullptr);
        QVERIFY(m_server->database().exec("UPDATE gate_way_tb SET status='ACTIVE', kind='BluePay' WHERE id='gw-s1'"));
        InPayGateway::setTransport(&gateway);
        const QDomElement ok = pay(sale);
        InPayGateway::setTransport(nullptr);
        QCOMPARE(ok.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(ok).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(gateway.count, 1);
        QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=? AND status='APPROVED'", {id}), 1);
    }

    // An answer that carries no gateway transaction (the gateway could not
    // be reached) is no duplicate of an earlier one: the order's second try
    // is declined for its own reason again.
    void unreachedGatewayIsNoDuplicate()
    {
        const QString order = nextOrder();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QDomElement r = pay(cardSale(InPayGateway::TestCards::kNetworkError, order));
            const QDomElement row = items(r).value(0);
            QCOMPARE(row.attribute("status"), QStringLiteral("DECLINED"));
            QVERIFY(cardRow(row.attribute("transaction_id")).value("message").toString().contains("error code: 101"));
        }
        QCOMPARE(m_server->database().count("credit_card_tb", "order_id=? AND status='DUPLICATE'", {order}), 0);
    }

    void duplicateTransactionIsMarked()
    {
        const QString order = nextOrder();
        QCOMPARE(items(pay(cardSale(InPayGateway::TestCards::kDuplicate, order))).value(0).attribute("status"),
                 QStringLiteral("APPROVED"));
        QCOMPARE(items(pay(cardSale(InPayGateway::TestCards::kDuplicate, order))).value(0).attribute("status"),
                 QStringLiteral("DUPLICATE"));
    }

    void captureWorksAfterRestartOfTheLedger()
    {
        const QString order = nextOrder();
        const QDomElement a = pay(cardSale(InPayGateway::TestCards::kVisaApproved, order, "AUTH"));
        InPayGateway::TestGateway::reset(); // as after a restart: read from the file again
        const QDomElement c = pay(QStringLiteral("use_gateway='1' gateway_action='CAPTURE' total='20' order_id='%1' "
                                                 "transaction_id='%2' status='AUTH'")
                                      .arg(order, items(a).value(0).attribute("transaction_id")));
        QCOMPARE(items(c).value(0).attribute("status"), QStringLiteral("APPROVED"));
        // The ledger keeps the last four digits, never the card number or a key.
        const QList<QVariantMap> ledger = m_server->database().rows("SELECT * FROM test_gateway_ledger_tb");
        QVERIFY(!ledger.isEmpty());
        for (const QVariantMap &entry : ledger)
            for (const QVariant &v : entry) {
                QVERIFY(!v.toString().contains(QLatin1String(InPayGateway::TestCards::kVisaApproved)));
                QVERIFY(!v.toString().contains(QLatin1String("S1-SECRET-KEY")));
            }
    }

    void refundOfAnotherStoresCardRowIsRefused()
    {
        // A sale of store s2.
        const QDomElement s = m_t2.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'>"
                                                          "<item store='%1' %2/></query></iq>")
                                               .arg(jid("s2"), cardSale(InPayGateway::TestCards::kVisaApproved,
                                                                        nextOrder())));
        const QString otherRow = items(s).value(0).attribute("transaction_id");
        QVERIFY(!otherRow.isEmpty());
        const int cards = m_server->database().count("credit_card_tb");
        const QDomElement f = pay(QStringLiteral("use_gateway='1' gateway_action='REFUND' total='25.5' order_id='x' "
                                                 "transaction_id='%1' status='X'")
                                      .arg(otherRow));
        QCOMPARE(f.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(f).size(), 0);
        QCOMPARE(m_server->database().count("credit_card_tb"), cards);
        // And a payment of another store is not reached from here: no
        // payment under its id among this store's.
        const QDomElement g = m_t1.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpayment'>"
                                                          "<item id='%1'/></query></iq>")
                                               .arg(items(s).value(0).attribute("id")));
        QCOMPARE(g.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(g).size(), 0);
        const QDomElement cc = m_t1.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcard'>"
                                                           "<item id='%1'/></query></iq>")
                                                .arg(otherRow));
        QCOMPARE(cc.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(cc).size(), 0);
    }

    void globalAccountCreditsTheGlobalBalance()
    {
        QVERIFY(m_server->database().exec(
            "INSERT INTO store_info_tb (store, name, value) VALUES (?, 'enable_global_gateway', '1')", {s1()}));
        const QDomElement r = pay(cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder()));
        const QDomElement row = items(r).value(0);
        QCOMPARE(row.attribute("gateway_kind"), QStringLiteral("GLOBAL"));
        QCOMPARE(row.attribute("status"), QStringLiteral("APPROVED"));
        const QVariantMap card = cardRow(row.attribute("transaction_id"));
        QCOMPARE(card.value("gateway_id").toString(), QStringLiteral("0"));
        QCOMPARE(card.value("global_gateway_id").toString(), QStringLiteral("0"));
        QCOMPARE(card.value("rate").toString(), QStringLiteral("0.03"));
        const auto global = m_server->database().rows("SELECT * FROM global_payment_tb WHERE payment_id=?",
                                                      {row.attribute("id")});
        QCOMPARE(global.size(), 1);
        QCOMPARE(global.first().value("status").toString(), QStringLiteral("CLOSE"));
        QCOMPARE(m_server->database().scalar("SELECT balance FROM global_balance_tb WHERE bjid=? AND kind='USD'",
                                             {s1()}).toDouble(), 25.5);
        // A second sale raises the same row.
        pay(cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder()));
        QCOMPARE(m_server->database().scalar("SELECT balance FROM global_balance_tb WHERE bjid=? AND kind='USD'",
                                             {s1()}).toDouble(), 51.0);
        // Refunds never go through the global account.
        const QDomElement f = pay(QStringLiteral("use_gateway='1' gateway_action='REFUND' total='5' order_id='x' "
                                                 "transaction_id='%1' status='X'")
                                      .arg(row.attribute("transaction_id")));
        QCOMPARE(items(f).value(0).attribute("status"), QStringLiteral("DECLINED"));
        QCOMPARE(items(f).value(0).attribute("transaction_id"), row.attribute("transaction_id"));
        QVERIFY(m_server->database().exec("DELETE FROM store_info_tb WHERE store=?", {s1()}));
    }

    // Store s2's own card payment (SALE or AUTH) through its own account: the
    // payment row as echoed to t2.
    QDomElement otherStorePayment(const QString &action)
    {
        const QDomElement s = m_t2.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'>"
                                                          "<item store='%1' %2/></query></iq>")
                                               .arg(jid("s2"), cardSale(InPayGateway::TestCards::kVisaApproved,
                                                                        nextOrder(), action)));
        return items(s).value(0);
    }

    // Both stores charge through the operator's global account, or neither.
    void useGlobalAccount(bool on)
    {
        QVERIFY(m_server->database().exec("DELETE FROM store_info_tb WHERE name='enable_global_gateway'"));
        if (on)
            for (const QString &store : {s1(), jid("s2")})
                QVERIFY(m_server->database().exec(
                    "INSERT INTO store_info_tb (store, name, value) VALUES (?, 'enable_global_gateway', '1')", {store}));
    }

    // A card row of store s1, as if a station of s1 had written it earlier.
    QString plantCardRow(const QString &gatewayId, const QString &kind, const QString &gatewayTx, const QString &action)
    {
        const QString id = QStringLiteral("planted-%1").arg(++m_order);
        if (!m_server->database().exec(
                "INSERT INTO credit_card_tb (id, store, action, amount, gateway_id, gateway_kind, gateway_mode, "
                "transaction_id, response_approved, status) VALUES (?, ?, ?, '25.50', ?, ?, 'TEST', ?, 1, 'APPROVED')",
                {id, s1(), action, gatewayId, kind, gatewayTx}))
            return QString();
        return id;
    }

    void cardRowNamingAnotherStoresAccountIsRefused_data()
    {
        QTest::addColumn<QString>("gatewayId");
        QTest::addColumn<bool>("global");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("own account") << "gw-s1" << false << true;
        QTest::newRow("another store's account") << "gw-s2" << false << false;
        QTest::newRow("operator's account, global not used") << "0" << false << false;
        QTest::newRow("global account, s2's transaction on it") << "0" << true << false;
        QTest::newRow("no account (a terminal)") << "p1@zorvik/till" << false << true;
    }

    void cardRowNamingAnotherStoresAccountIsRefused()
    {
        QFETCH(QString, gatewayId);
        QFETCH(bool, global);
        QFETCH(bool, accepted);
        QString tx = QStringLiteral("OWN-TX-%1").arg(++m_order);
        if (global) {
            useGlobalAccount(true);
            tx = cardRow(otherStorePayment("SALE").attribute("transaction_id")).value("transaction_id").toString();
        }
        QVERIFY(!tx.isEmpty());
        LogCapture log;
        const QString id = QStringLiteral("written-%1").arg(++m_order);
        const QDomElement r = m_t1.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2' store='%1' "
                           "action='SALE' amount='25.50' gateway_id='%3' gateway_kind='PRIVATE' "
                           "transaction_id='%4' status='APPROVED'/></query></iq>")
                .arg(s1(), id, gatewayId, tx));
        QCOMPARE(r.attribute("type"), accepted ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(m_server->database().count("credit_card_tb", "id=?", {id}), accepted ? 1 : 0);
        if (!accepted)
            QVERIFY2(log.contains(m_t1.bareJid()), qPrintable(log.all()));

        // A terminal result naming that account is a payment that names it.
        const QString paxId = QStringLiteral("pax-acc-%1").arg(m_order);
        const QString doc = QStringLiteral("{\"ID\":\"%1\",\"RESULT\":{\"ResultCode\":\"000000\",\"RefNum\":\"%3\","
                                           "\"gateway_id\":\"%2\"}}")
                                .arg(paxId, gatewayId, tx);
        const int payments = m_server->database().count("payment_tb");
        const QDomElement p = pay(QStringLiteral("gateway_kind='PAX' use_gateway='0' gateway_action='AUTH' total='3' "
                                                 "status='NEW' ext_info='%1'")
                                      .arg(doc.toHtmlEscaped()),
                                  &m_p1);
        QCOMPARE(p.attribute("type"), accepted ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(m_server->database().count("credit_card_tb", "id=?", {paxId}), accepted ? 1 : 0);
        QCOMPARE(m_server->database().count("payment_tb"), payments + (accepted ? 1 : 0));
        useGlobalAccount(false);
    }

    // A station of s1 continues a card row that names store s2's account and
    // s2's gateway transaction: nothing may reach the card library.
    void followUpThroughAnotherStoresAccountIsRefused_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("original");
        QTest::newRow("refund") << "REFUND" << "SALE";
        QTest::newRow("capture") << "CAPTURE" << "AUTH";
    }

    void followUpThroughAnotherStoresAccountIsRefused()
    {
        QFETCH(QString, action);
        QFETCH(QString, original);
        const QDomElement theirs = otherStorePayment(original);
        QCOMPARE(theirs.attribute("status"), QStringLiteral("APPROVED"));
        const QString tx = cardRow(theirs.attribute("transaction_id")).value("transaction_id").toString();
        const QString planted = plantCardRow("gw-s2", "PRIVATE", tx, original);
        QVERIFY(!planted.isEmpty());
        m_t2.clear();

        LogCapture log;
        const int cards = m_server->database().count("credit_card_tb");
        const int payments = m_server->database().count("payment_tb");
        FakeTransport gateway;
        InPayGateway::setTransport(&gateway);
        const QDomElement f = pay(QStringLiteral("use_gateway='1' gateway_action='%1' total='25.5' order_id='x' "
                                                 "transaction_id='%2' status='X'")
                                      .arg(action, planted));
        InPayGateway::setTransport(nullptr);
        QCOMPARE(gateway.count, 0);
        QCOMPARE(f.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(f).size(), 0);
        QCOMPARE(m_server->database().count("credit_card_tb"), cards);
        QCOMPARE(m_server->database().count("payment_tb"), payments);
        QVERIFY2(log.contains(m_t1.bareJid()), qPrintable(log.all()));
        QVERIFY(m_t1b.receivesNothing(200));
        QVERIFY(m_t2.receivesNothing(100));

        // s2's transaction is untouched at the gateway: s2 still moves it in
        // full (a capture under its authorisation's id, a refund under an
        // id of its own naming the sale).
        const bool refund = action == QLatin1String("REFUND");
        const QDomElement own = m_t2.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                           "use_gateway='1' gateway_action='%3' total='25.5' transaction_id='%4' status='X' %5/>"
                           "</query></iq>")
                .arg(jid("s2"), refund ? theirs.attribute("id") + QStringLiteral("-refund") : theirs.attribute("id"),
                     action, theirs.attribute("transaction_id"),
                     refund ? QStringLiteral("action='REFUND' amount='25.5' master_id='%1'").arg(theirs.attribute("id"))
                            : QString()));
        QCOMPARE(items(own).value(0).attribute("status"), QStringLiteral("APPROVED"));
    }

    // A card row under s1's own account, or the global account both stores
    // charge through, that names s2's gateway transaction: s2's money stays.
    void anotherStoresGatewayTransactionIsRefused_data()
    {
        QTest::addColumn<bool>("global");
        QTest::newRow("own account: unknown at the gateway") << false;
        QTest::newRow("global account of both stores: refused") << true;
    }

    void anotherStoresGatewayTransactionIsRefused()
    {
        QFETCH(bool, global);
        useGlobalAccount(global);
        const QDomElement theirs = otherStorePayment("AUTH");
        QCOMPARE(theirs.attribute("status"), QStringLiteral("APPROVED"));
        const QVariantMap theirRow = cardRow(theirs.attribute("transaction_id"));
        QCOMPARE(theirRow.value("gateway_id").toString(), global ? QStringLiteral("0") : QStringLiteral("gw-s2"));
        const QString planted = plantCardRow(global ? QStringLiteral("0") : QStringLiteral("gw-s1"), "PRIVATE",
                                             theirRow.value("transaction_id").toString(), "AUTH");
        const double balance =
            m_server->database().scalar("SELECT balance FROM global_balance_tb WHERE bjid=? AND kind='USD'", {s1()})
                .toDouble();
        const int cards = m_server->database().count("credit_card_tb");
        const QDomElement c = pay(QStringLiteral("use_gateway='1' gateway_action='CAPTURE' total='25.5' order_id='x' "
                                                 "transaction_id='%1' status='X'")
                                      .arg(planted));
        QCOMPARE(m_server->database()
                     .scalar("SELECT balance FROM global_balance_tb WHERE bjid=? AND kind='USD'", {s1()})
                     .toDouble(),
                 balance);
        if (global) {
            // One account, so only the server can tell whose transaction it is.
            QCOMPARE(c.attribute("type"), QStringLiteral("error"));
            QCOMPARE(m_server->database().count("credit_card_tb"), cards);
        } else {
            // Another account: the gateway does not know the transaction there.
            QCOMPARE(items(c).value(0).attribute("status"), QStringLiteral("DECLINED"));
            // s2 captures its own authorisation in full.
            const QDomElement own = m_t2.request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                               "use_gateway='1' gateway_action='CAPTURE' total='25.5' transaction_id='%3' status='X'/>"
                               "</query></iq>")
                    .arg(jid("s2"), theirs.attribute("id"), theirs.attribute("transaction_id")));
            QCOMPARE(items(own).value(0).attribute("status"), QStringLiteral("APPROVED"));
        }
        useGlobalAccount(false);
    }

    // The test gateway keeps every merchant account apart: the same account
    // name at another gateway is another account.
    void testGatewayKeepsAccountsOfGatewaysApart()
    {
        InPayGateway::TestGateway gateway;
        InPayGateway::Request auth;
        auth.method = InPay::Retail::Authorize;
        auth.gateway = 67;
        auth.accountId = QStringLiteral("SHARED-NAME");
        auth.secretKey = QStringLiteral("k");
        auth.cardNumber = QString::fromLatin1(InPayGateway::TestCards::kVisaApproved);
        auth.month = 12;
        auth.year = 2030;
        auth.amount = QStringLiteral("10.00");
        const InPayGateway::Response a = gateway.exchange(auth, {}, {});
        QVERIFY(a.approved);
        InPayGateway::Request capture = auth;
        capture.method = InPay::Retail::Capture;
        capture.cardNumber.clear();
        capture.transactionId = a.transactionId;
        capture.gateway = 10;
        QVERIFY(!gateway.exchange(capture, {}, {}).approved);
        capture.gateway = 67;
        QVERIFY(gateway.exchange(capture, {}, {}).approved);
    }

    void terminalPaymentBecomesCardRow()
    {
        const QString doc = QStringLiteral("{\"ID\":\"pax-1\",\"RESULT\":{\"ResultCode\":\"000000\",\"RefNum\":\"77\","
                                           "\"ResultTxt\":\"APPROVED\",\"Message\":\"OK\",\"AuthCode\":\"A1\"}}");
        const QString attrs = QStringLiteral("gateway_kind='PAX' use_gateway='0' gateway_action='SALE' total='12.5' "
                                             "order_id='o-pax' status='NEW' ext_info='%1'")
                                  .arg(doc.toHtmlEscaped());
        const QDomElement r = pay(attrs, &m_p1);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("NEW"));
        const QVariantMap card = cardRow("pax-1");
        QCOMPARE(card.value("status").toString(), QStringLiteral("000000"));
        QCOMPARE(card.value("response_approved").toInt(), 1);
        QCOMPARE(card.value("message").toString(), QStringLiteral("APPROVED, OK"));
        QCOMPARE(card.value("amount").toString(), QStringLiteral("12.5"));
        QVERIFY(card.value("client_utc").isNull()); // no client_utc: the column's default
        // The same exchange again, for the same payment, is the same row; for
        // another payment it is refused: the terminal approved it once.
        const QString paymentId = items(r).value(0).attribute("id");
        QCOMPARE(pay(QStringLiteral("id='%1' ").arg(paymentId) + attrs, &m_p1).attribute("type"),
                 QStringLiteral("result"));
        QCOMPARE(zvstanza::errorCondition(pay(attrs, &m_p1)), QStringLiteral("conflict"));
        QCOMPARE(m_server->database().count("credit_card_tb", "id='pax-1'"), 1);
        QCOMPARE(cardRow("pax-1").value("payment_id").toString(), paymentId);
        // A terminal result may not take over a card row of another store.
        const QString otherId = otherStorePayment("SALE").attribute("transaction_id");
        QVERIFY(!otherId.isEmpty());
        QCOMPARE(cardRow(otherId).value("store").toString(), jid("s2"));
        const QDomElement bad = pay(QStringLiteral("gateway_kind='PAX' total='1' status='NEW' ext_info='%1'")
                                        .arg(QStringLiteral("{\"ID\":\"%1\"}").arg(otherId).toHtmlEscaped()),
                                    &m_p1);
        QCOMPARE(bad.attribute("type"), QStringLiteral("error"));
        QCOMPARE(cardRow(otherId).value("store").toString(), jid("s2"));
    }

    // Keys a payment row lacks are written as empty texts (a numeric column
    // then takes its default); only settle_utc and client_utc stay NULL.
    void paymentRowWithoutSomeKeys_data()
    {
        QTest::addColumn<QString>("attrs");
        QTest::addColumn<QString>("status");
        QTest::newRow("terminal payment without status")
            << "gateway_kind='PAX' use_gateway='0' gateway_action='SALE' total='8' ext_info='{\"ID\":\"%1\"}'" << "";
        QTest::newRow("other gateway action without status") << "use_gateway='1' gateway_action='VOID' total='8'" << "";
        QTest::newRow("cash without tip") << "method='CASH' total='8'" << "APPROVED";
    }

    void paymentRowWithoutSomeKeys()
    {
        QFETCH(QString, attrs);
        QFETCH(QString, status);
        const QString paxId = QStringLiteral("pax-keys-%1").arg(++m_order);
        const QDomElement r = pay(attrs.arg(paxId).replace(QLatin1Char('"'), QStringLiteral("&quot;")), &m_p1);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString id = items(r).value(0).attribute("id");
        const QVariantMap row = m_server->database().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0);
        QCOMPARE(row.value("status").toString(), status);
        QVERIFY(!row.value("status").isNull());
        for (const char *money : {"tip", "tender", "amount", "refund"}) {
            QVERIFY2(!row.value(money).isNull(), money);
            QCOMPARE(row.value(money).toDouble(), 0.0);
        }
        QCOMPARE(row.value("cashier").toString(), QString());
        QVERIFY(!row.value("cashier").isNull());
        QVERIFY(row.value("settle_utc").isNull());
        QVERIFY(row.value("client_utc").isNull());
        if (attrs.contains("PAX"))
            QCOMPARE(m_server->database().count("credit_card_tb", "id=? AND payment_id=?", {paxId, id}), 1);
    }

    // A terminal result is kept only together with the payment that wrote it.
    void terminalCardRowNeverOutlivesAFailedPayment()
    {
        const QString paxId = QStringLiteral("pax-orphan-%1").arg(++m_order);
        const QDomElement r = pay(QStringLiteral("gateway_kind='PAX' use_gateway='0' gateway_action='SALE' total='8' "
                                                 "status='NEW' order_id='%1' ext_info='{&quot;ID&quot;:&quot;%2&quot;}'")
                                      .arg(QString(60, QLatin1Char('o')), paxId),
                                  &m_p1);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("credit_card_tb", "id=?", {paxId}), 0);
        // A failed rewrite of the same exchange keeps the row as it was.
        const QDomElement ok = pay(QStringLiteral("gateway_kind='PAX' use_gateway='0' gateway_action='SALE' "
                                                  "total='8' status='NEW' order_id='o1' "
                                                  "ext_info='{&quot;ID&quot;:&quot;%1&quot;}'")
                                       .arg(paxId),
                                   &m_p1);
        QCOMPARE(ok.attribute("type"), QStringLiteral("result"));
        const QString paymentId = items(ok).value(0).attribute("id");
        const QDomElement again = pay(QStringLiteral("id='%1' gateway_kind='PAX' use_gateway='0' total='9' "
                                                     "status='NEW' order_id='%2' "
                                                     "ext_info='{&quot;ID&quot;:&quot;%3&quot;}'")
                                          .arg(paymentId, QString(60, QLatin1Char('o')), paxId),
                                      &m_p1);
        QCOMPARE(again.attribute("type"), QStringLiteral("error"));
        QCOMPARE(cardRow(paxId).value("order_id").toString(), QStringLiteral("o1"));
        QCOMPARE(cardRow(paxId).value("amount").toString(), QStringLiteral("8"));
    }

    void cashPaymentAndStoreAccess()
    {
        const QDomElement r = pay(QStringLiteral("use_gateway='true' method='CASH' total='4' client_utc='' status='X'"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        // A station of another store cannot write into s1.
        const int before = m_server->database().count("payment_tb");
        const QDomElement bad = pay(QStringLiteral("method='CASH' total='4' status='X'"), &m_t2);
        QCOMPARE(bad.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("payment_tb"), before);
    }

    // A payment id the database takes for a stored one of another spelling
    // is that payment: the write is refused naming the stored id, a card
    // sale before any card is charged, and the stored row stays as it was.
    void idOfAnotherSpellingIsRefused_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("card");
        QTest::newRow("cash, letter case") << "PX1" << "px1" << false;
        QTest::newRow("cash, trailing blank") << "PX2" << "PX2 " << false;
        QTest::newRow("cash, accent") << "PU3" << QString::fromUtf8("P\xc3\x9c" "3") << false;
        QTest::newRow("card sale, letter case") << "PX4" << "px4" << true;
    }
    void idOfAnotherSpellingIsRefused()
    {
        QFETCH(QString, stored);
        QFETCH(QString, variant);
        QFETCH(bool, card);
        QDomElement r = pay(QStringLiteral("id='%1' method='CASH' total='4' status='X'").arg(stored));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const int cards = m_server->database().count("credit_card_tb", "status<>'PENDING'");
        r = card ? pay(cardSale(InPayGateway::TestCards::kVisaApproved, nextOrder(), QStringLiteral("SALE"),
                                QStringLiteral("id='%1'").arg(variant)),
                       &m_t1b)
                 : pay(QStringLiteral("id='%1' method='CASH' total='9' status='X'").arg(variant), &m_t1b);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(r).contains(QStringLiteral("id '%1'").arg(stored)), qPrintable(zvstanza::errorText(r)));
        const QList<QVariantMap> rows = m_server->database().rows("SELECT id, total FROM payment_tb WHERE id=?", {stored});
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value("id").toString(), stored);
        QCOMPARE(rows.first().value("total").toDouble(), 4.0);
        // No card was charged for it.
        QCOMPARE(m_server->database().count("credit_card_tb", "status<>'PENDING'"), cards);
    }

    void gatewayAccountsKeepTheirSecret()
    {
        const QDomElement g = m_t1.request(
            "<iq type='get'><query xmlns='urn:xmpp:zvgateway'><item id='gw-s1'/></query></iq>");
        QCOMPARE(g.attribute("type"), QStringLiteral("result"));
        const QDomElement row = items(g).value(0);
        QCOMPARE(row.attribute("account_id"), QStringLiteral("ACC-S1"));
        QCOMPARE(row.attribute("secret_key"), QStringLiteral("***"));
        QCOMPARE(row.attribute("use_test_gateway"), QStringLiteral("0"));
        // The masked secret sent back keeps the stored one.
        const QDomElement s = m_t1.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgateway'><item id='gw-s1' kind='BluePay' name='renamed' "
            "status='ACTIVE' store='%1' account_id='ACC-S1' secret_key='***' mode='TEST' use_test_gateway='0'/>"
            "</query></iq>").arg(s1()));
        QCOMPARE(s.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().scalar("SELECT secret_key FROM gate_way_tb WHERE id='gw-s1'").toString(),
                 QStringLiteral("S1-SECRET-KEY"));
        QCOMPARE(m_server->database().scalar("SELECT name FROM gate_way_tb WHERE id='gw-s1'").toString(),
                 QStringLiteral("renamed"));
        // A new account: its secret is stored and answered masked; no kind fails.
        const QDomElement n = m_t1.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgateway'><item kind='BluePay' store='%1' secret_key='NEW-KEY' "
            "status='OFF' use_test_gateway='2'/><item store='%1' status='OFF'/></query></iq>").arg(s1()));
        QCOMPARE(n.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(n).size(), 1);
        QCOMPARE(items(n).value(0).attribute("secret_key"), QStringLiteral("***"));
        QCOMPARE(items(n).value(0).attribute("use_test_gateway"), QStringLiteral("1"));
        QCOMPARE(m_server->database()
                     .scalar("SELECT secret_key FROM gate_way_tb WHERE id=?", {items(n).value(0).attribute("id")})
                     .toString(),
                 QStringLiteral("NEW-KEY"));
        // Another store's account, and the operator's accounts, are out of
        // reach: no account under their ids among this store's.
        for (const char *id : {"gw-s2", "0"}) {
            const QDomElement other = m_t1.request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgateway'><item id='%1'/></query></iq>").arg(id));
            QCOMPARE(other.attribute("type"), QStringLiteral("result"));
            QCOMPARE(items(other).size(), 0);
        }
        QCOMPARE(m_t1.request("<iq type='set'><query xmlns='urn:xmpp:zvgateway'><item id='0' kind='BluePay'/>"
                              "</query></iq>").attribute("type"),
                 QStringLiteral("error"));
        const QDomElement op = m_op.request("<iq type='get'><query xmlns='urn:xmpp:zvgateway'><item id='0'/></query></iq>");
        QCOMPARE(op.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(op).value(0).attribute("secret_key"), QStringLiteral("***"));
        // The account search may not name the secret.
        QCOMPARE(m_t1.request("<iq type='get'><query xmlns='urn:xmpp:zvgatewaysearch' "
                              "sql=\"SELECT id FROM gate_way_tb WHERE secret_key LIKE 'S%'\"/></iq>")
                     .attribute("type"),
                 QStringLiteral("error"));
    }

    void globalRecordsAreOperatorOnly()
    {
        const QDomElement info = m_t1.request("<iq type='get'><query xmlns='urn:xmpp:zvgatewayinfo'/></iq>");
        QCOMPARE(info.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(info).size() > 5);
        QCOMPARE(items(info).first().attributes().count(), 3);
        QVERIFY(m_t1.request("<iq type='set'><query xmlns='urn:xmpp:zvgatewayinfo'/></iq>", 500).isNull());
        QCOMPARE(m_t1.request("<iq type='set'><query xmlns='urn:xmpp:zvglobalgateway'><item gateway_id='gw-s1'/>"
                              "</query></iq>").attribute("type"),
                 QStringLiteral("error"));
        const QDomElement ok = m_op.request("<iq type='set'><query xmlns='urn:xmpp:zvglobalgateway'>"
                                            "<item gateway_id='0' rate='0.05' status='OFF'/></query></iq>");
        QCOMPARE(ok.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().count("global_gateway_tb"), 2);
    }

    // The global gateway accounts: a station's id search finds what its gets
    // by id answer (one rule for both); the search still sees no secret.
    void globalGatewaySearchAnswersWhatGetsAnswer()
    {
        QVERIFY(m_server->database().exec("INSERT INTO global_gateway_tb (id, gateway_id, rate, status) "
                                          "VALUES ('gg-open', 'gw-s1', '0.03', 'ACTIVE')"));
        auto cleanup = qScopeGuard([this] { m_server->database().exec("DELETE FROM global_gateway_tb WHERE id='gg-open'"); });
        const QStringList stored = [this] {
            QStringList ids;
            for (const QVariantMap &row : m_server->database().rows("SELECT id FROM global_gateway_tb ORDER BY id"))
                ids << row.value("id").toString();
            return ids;
        }();
        QVERIFY(stored.contains("gg-open"));
        for (TestStation *st : {&m_t1, &m_t2, &m_op}) {
            const QDomElement search = st->request(
                "<iq type='get'><query xmlns='urn:xmpp:zvglobalgatewaysearch' "
                "sql='SELECT id FROM global_gateway_tb ORDER BY id'/></iq>");
            QCOMPARE(search.attribute("type"), QStringLiteral("result"));
            QCOMPARE(zvstanza::itemValues(search, "id"), stored);
            QString asked;
            for (const QString &id : stored)
                asked += QStringLiteral("<item id='%1'/>").arg(id);
            const QDomElement got = st->request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalgateway'>%1</query></iq>").arg(asked));
            QCOMPARE(got.attribute("type"), QStringLiteral("result"));
            QCOMPARE(zvstanza::itemValues(got, "id"), stored);
        }
        // The account the global one names keeps its secret from the search.
        const QDomElement secret = m_t2.request(
            "<iq type='get'><query xmlns='urn:xmpp:zvglobalgatewaysearch' "
            "sql='SELECT secret_key AS id FROM gate_way_tb'/></iq>");
        QCOMPARE(secret.attribute("type"), QStringLiteral("error"));
        QVERIFY(!TestStation::toText(secret).contains("SECRET-KEY"));
    }

    void batchesAreNumberedAndForwarded()
    {
        const QDomElement r = m_t1.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'><item store='%1' kind='CC' sequence='500' "
            "start='2025-06-15 08:00:00' status='OPEN'/><item store='%1' kind='CC' start='bad' note='x'/>"
            "</query></iq>").arg(s1()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("store"), s1());
        QVERIFY(query(r).hasAttribute("version"));
        const QList<QDomElement> rows = items(r);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).attribute("sequence"), QStringLiteral("500"));
        QCOMPARE(rows.at(1).attribute("sequence"), QStringLiteral("501"));
        QCOMPARE(rows.at(1).attribute("note"), QStringLiteral("x"));
        QVERIFY(!m_t1b.waitFor([](const QDomElement &e) {
                     return query(e).namespaceURI() == QLatin1String("urn:xmpp:zvbatch");
                 }).isNull());
        QVERIFY(m_t2.receivesNothing(200));
        // Search: every batch, then by period.
        const QDomElement all = m_t1.request("<iq type='get'><query xmlns='urn:xmpp:zvbatchsearch' sql='' ext=''/></iq>");
        QCOMPARE(items(all).size(), 2);
        const QDomElement period = m_t1.request(
            "<iq type='get'><query xmlns='urn:xmpp:zvbatchsearch' sql='WHERE 1=1' ext='' "
            "start='2025-06-15 00:00:00' end='2025-06-15 23:59:59'/></iq>");
        QCOMPARE(items(period).size(), 1);
        QCOMPARE(items(period).first().attribute("id"), rows.at(0).attribute("id"));
        // A get of an unknown id is an error; another store's batch is out of reach.
        QCOMPARE(m_t1.request("<iq type='get'><query xmlns='urn:xmpp:zvbatch'><item id='nope'/></query></iq>")
                     .attribute("type"),
                 QStringLiteral("error"));
        QCOMPARE(m_t2.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvbatch'><item id='%1'/></query></iq>")
                                  .arg(rows.at(0).attribute("id"))).attribute("type"),
                 QStringLiteral("error"));
    }

    void paymentSearches()
    {
        // A cash payment of s1 and the terminal's card row pax-1.
        QCOMPARE(pay(QStringLiteral("method='CASH' total='3' order_id='%1' status='NEW'").arg(nextOrder())).attribute("type"),
                 QStringLiteral("result"));
        if (cardRow("pax-1").isEmpty()) {
            const QString doc = QStringLiteral("{\"ID\":\"pax-1\",\"RESULT\":{\"ResultCode\":\"000000\",\"ResultTxt\":\"APPROVED\"}}");
            pay(QStringLiteral("gateway_kind='PAX' use_gateway='0' gateway_action='SALE' total='12.5' order_id='o-pax' "
                               "status='NEW' ext_info='%1'").arg(doc.toHtmlEscaped()),
                &m_p1);
            QVERIFY(!cardRow("pax-1").isEmpty());
        }
        const QDomElement r = m_t1.request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvpaymentsearch' sql=\"SELECT id FROM payment_tb WHERE store='%1' "
            "AND method='CASH'\" start='' end=''/></iq>").arg(s1()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).size() >= 1);
        QVERIFY(query(r).hasAttribute("start"));
        const QDomElement cc = m_t1.request(
            "<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsearch' sql=\"SELECT id FROM credit_card_tb WHERE "
            "id='pax-1'\"/></iq>");
        QCOMPARE(items(cc).size(), 1);
        const QDomElement gg = m_t1.request("<iq type='get'><query xmlns='urn:xmpp:zvglobalgatewaysearch' sql=''/></iq>");
        QCOMPARE(gg.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(gg).size(), 0);
        // Writing and other families are refused.
        for (const char *sql : {"DELETE FROM payment_tb", "SELECT id FROM user_tb",
                                "SELECT id FROM payment_tb; DROP TABLE payment_tb"}) {
            const QDomElement bad = m_t1.request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpaymentsearch' sql='%1'/></iq>")
                    .arg(QString::fromLatin1(sql)));
            QCOMPARE(bad.attribute("type"), QStringLiteral("error"));
        }
    }

    void terminalRelay()
    {
        // A station asks its store's terminal.
        const QString json = QStringLiteral("{\"cmd\":\"sale\",\"a\":\"1&2\"}");
        const QDomElement r = m_t1.request(QStringLiteral("<iq type='set' id='pax-rq' to='%1'><query xmlns='urn:xmpp:zvpax' "
                                                          "json='%2'/></iq>")
                                               .arg(m_p1.fullJid(), json.toHtmlEscaped()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement got = m_p1.waitFor([](const QDomElement &e) { return e.attribute("id") == "pax-rq"; });
        QVERIFY(!got.isNull());
        QCOMPARE(query(got).attribute("json"), json);
        // The terminal's answer reaches the station.
        m_p1.sendXml(QStringLiteral("<iq type='result' id='pax-rq' to='%1'><query xmlns='urn:xmpp:zvpax' json='{}'/></iq>")
                         .arg(m_t1.fullJid()));
        QVERIFY(!m_t1.waitFor([](const QDomElement &e) {
                         return e.attribute("id") == "pax-rq" && e.attribute("type") == "result";
                     }).isNull());
        // So does an answer without the relay's query (an error of the
        // terminal's library): it answers the station's request.
        const QDomElement r2 = m_t1.request(QStringLiteral("<iq type='set' id='pax-rq2' to='%1'><query xmlns='urn:xmpp:zvpax' "
                                                           "json='{}'/></iq>")
                                                .arg(m_p1.fullJid()));
        QCOMPARE(r2.attribute("type"), QStringLiteral("result"));
        QVERIFY(!m_p1.waitFor([](const QDomElement &e) { return e.attribute("id") == "pax-rq2"; }).isNull());
        m_p1.sendXml(QStringLiteral("<iq type='error' id='pax-rq2' to='%1'><error type='cancel'><service-unavailable "
                                    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                         .arg(m_t1.fullJid()));
        QVERIFY(!m_t1.waitFor([](const QDomElement &e) {
                         return e.attribute("id") == "pax-rq2" && e.attribute("type") == "error";
                     }).isNull());
        // A station of another store cannot drive it; a get is answered empty.
        const QDomElement bad = m_t2.request(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvpax' json='x'/></iq>")
                                                 .arg(m_p1.fullJid()));
        QCOMPARE(bad.attribute("type"), QStringLiteral("error"));
        QVERIFY(m_p1.receivesNothing(200));
        // Handed on only to a stream that is there: another resource of the
        // terminal's account is not, and the asker learns it.
        const QDomElement gone = m_t1.request(QStringLiteral("<iq type='set' to='%1/elsewhere'><query xmlns='urn:xmpp:zvpax' "
                                                             "json='x'/></iq>")
                                                  .arg(m_p1.bareJid()));
        QCOMPARE(gone.attribute("type"), QStringLiteral("error"));
        QVERIFY(m_p1.receivesNothing(200));
        const QDomElement get = m_t1.request("<iq type='get'><query xmlns='urn:xmpp:zvpax' json='x'/></iq>");
        QCOMPARE(get.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(get).attribute("json"), QString());
    }

    // What the server routes between stations leaves a note until its answer
    // comes, so that the answer is let through once. Ordinary traffic ends
    // every note it makes: the terminal's answers to its relay (a result,
    // an error of the relay's namespace, or of its library), a relay not
    // handed on, a station's answer to a till's own request, a request to
    // a station that is not there (the library answers it). After many
    // times the 256 notes an account may have, a till's request to another
    // station still gets its answer.
    // (A test station answers no request of a `urn:xmpp:zv` namespace by
    // itself: `urn:xmpp:zvask` is a request between stations that only
    // the test answers.)
    void routedRequestsEndWithTheirAnswers()
    {
        SRelayedRequests *notes = m_server->server()->road()->relayedRequests();
        const int rounds = SRelayedRequests::kWaitingPerAccount + 44;
        auto paxIq = [this](const QString &id, const QString &to) {
            return QStringLiteral("<iq type='set' id='%1' to='%2'><query xmlns='urn:xmpp:zvpax' json='{}'/></iq>")
                .arg(id, to);
        };
        auto answered = [](TestStation &st, const QString &id, const QString &type) {
            return !st.waitFor([&](const QDomElement &e) {
                          return e.attribute("id") == id && e.attribute("type") == type && e.attribute("from") != e.attribute("to");
                      }).isNull();
        };
        for (int i = 0; i < rounds; ++i) {
            const QString id = QStringLiteral("busy-%1").arg(i);
            m_t1.sendXml(paxIq(id, m_p1.fullJid()));
            QVERIFY(!m_p1.waitFor([&](const QDomElement &e) { return e.attribute("id") == id; }).isNull());
            if (i % 3 == 0)
                m_p1.sendXml(QStringLiteral("<iq type='result' id='%1' to='%2'><query xmlns='urn:xmpp:zvpax' json='{}'/></iq>")
                                 .arg(id, m_t1.fullJid()));
            else if (i % 3 == 1)
                m_p1.sendXml(QStringLiteral("<iq type='error' id='%1' to='%2'><query xmlns='urn:xmpp:zvpax' json='{}'/>"
                                            "<error type='cancel'><not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                                            "</error></iq>")
                                 .arg(id, m_t1.fullJid()));
            else
                m_p1.sendXml(QStringLiteral("<iq type='error' id='%1' to='%2'><error type='cancel'><service-unavailable "
                                            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                                 .arg(id, m_t1.fullJid()));
            // A relay to a terminal that is not there; a request to a
            // station that is not there.
            m_t1.sendXml(paxIq(id + "-gone", m_p1.bareJid() + "/gone"));
            m_t1.sendXml(QStringLiteral("<iq type='get' id='%1-nobody' to='%2/gone'><query xmlns='urn:xmpp:zvask'/></iq>")
                             .arg(id, m_t1b.bareJid()));
        }
        // The last answers are through: a terminal's result (the relay's
        // query, not passed on when it is an error of that namespace) and its
        // library's error.
        const int last = rounds - 1;
        const int lastResult = last - last % 3;             // i % 3 == 0
        const int lastLibraryError = last - (last % 3 + 1) % 3; // i % 3 == 2
        QVERIFY(answered(m_t1, QStringLiteral("busy-%1").arg(lastResult), "result"));
        QVERIFY(answered(m_t1, QStringLiteral("busy-%1").arg(lastLibraryError), "error"));
        QVERIFY(answered(m_t1, QStringLiteral("busy-%1-nobody").arg(last), "error"));
        QCOMPARE(notes->waiting(m_t1.bareJid()), 0);

        // A till's own request to another station, answered by it.
        m_t1.sendXml("<iq type='get' id='ask-1' to='" + m_t1b.fullJid() + "'><query xmlns='urn:xmpp:zvask'/></iq>");
        QVERIFY(!m_t1b.waitFor([](const QDomElement &e) { return e.attribute("id") == "ask-1"; }).isNull());
        m_t1b.sendXml("<iq type='result' id='ask-1' to='" + m_t1.fullJid() + "'/>");
        QVERIFY(answered(m_t1, "ask-1", "result"));
        QCOMPARE(notes->waiting(m_t1.bareJid()), 0);
    }

    // Past the bound, the oldest note goes: the answer to the newest request
    // comes through, that to the oldest is dropped.
    void theOldestNoteGoesFirst()
    {
        const int count = SRelayedRequests::kWaitingPerAccount + 1;
        for (int i = 0; i < count; ++i)
            m_t1.sendXml(QStringLiteral("<iq type='get' id='wait-%1' to='%2'><query xmlns='urn:xmpp:zvask'/></iq>")
                             .arg(i)
                             .arg(m_t1b.fullJid()));
        const QString newest = QStringLiteral("wait-%1").arg(count - 1);
        QVERIFY(!m_t1b.waitFor([&](const QDomElement &e) { return e.attribute("id") == newest; }).isNull());
        m_t1b.sendXml("<iq type='result' id='" + newest + "' to='" + m_t1.fullJid() + "'/>");
        QVERIFY(!m_t1.waitFor([&](const QDomElement &e) { return e.attribute("id") == newest; }).isNull());
        m_t1b.sendXml("<iq type='result' id='wait-0' to='" + m_t1.fullJid() + "'/>");
        m_t1b.sendXml("<iq type='result' id='wait-1' to='" + m_t1.fullJid() + "'/>");
        const QDomElement next = m_t1.waitFor([](const QDomElement &e) { return e.attribute("id").startsWith("wait-"); });
        QCOMPARE(next.attribute("id"), QStringLiteral("wait-1"));
        QCOMPARE(m_server->server()->road()->relayedRequests()->waiting(m_t1.bareJid()),
                 SRelayedRequests::kWaitingPerAccount - 2);
        // The others are answered and end.
        for (int i = 2; i < count - 1; ++i)
            m_t1b.sendXml(QStringLiteral("<iq type='result' id='wait-%1' to='%2'/>").arg(i).arg(m_t1.fullJid()));
        QVERIFY(!m_t1.waitFor([&](const QDomElement &e) {
                         return e.attribute("id") == QStringLiteral("wait-%1").arg(count - 2);
                     }).isNull());
        QCOMPARE(m_server->server()->road()->relayedRequests()->waiting(m_t1.bareJid()), 0);
    }

    void cardDataIsNowhere()
    {
        const QString pan = QStringLiteral("6011111111111117");
        const QString cvv = QStringLiteral("9173");
        const QString track = QStringLiteral("%B6011111111111117^DOE/JANE^3012101000000?");
        // The log files, the raw traffic log among them, are written for this test.
        QTemporaryDir logRoot;
        QVERIFY(logRoot.isValid());
        ZVLog::setLogPath(logRoot.path());
        ZVLog fileLog;
        fileLog.setRunning(true);
        LogCapture capture;
        // The card holder: in memory for the gateway call only. (No value
        // is all digits: a row's running number may hold the same digits.)
        const QStringList holder = {QStringLiteral("Zelda"), QStringLiteral("Quirrelby"), QStringLiteral("12 Elm St"),
                                    QStringLiteral("Flat 9b"), QStringLiteral("Ossingmoor"), QStringLiteral("Wexshire"),
                                    QStringLiteral("QX7 4ZW"), QStringLiteral("Arvelland"), QStringLiteral("555-0101"),
                                    QStringLiteral("zq@example.org")};
        const QDomElement r = pay(QStringLiteral("use_gateway='1' gateway_action='SALE' card_number='%1' month='12' "
                                                 "year='2031' cvv2='%2' total='9.99' order_id='%3' status='NEW' "
                                                 "first_name='%4' last_name='%5' addr1='%6' addr2='%7' city='%8' "
                                                 "state='%9' zip='%10' country='%11' phone='%12' email='%13'")
                                      .arg(pan, cvv, nextOrder(), holder.at(0), holder.at(1), holder.at(2), holder.at(3),
                                           holder.at(4), holder.at(5))
                                      .arg(holder.at(6), holder.at(7), holder.at(8), holder.at(9)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        // Another till of the store reads the sale's card row: nothing of
        // the holder or the card's expiry.
        const QDomElement cardRow = m_t1b.request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2'/></query></iq>")
                .arg(s1(), items(r).value(0).attribute("transaction_id")));
        QCOMPARE(items(cardRow).size(), 1);
        for (const QString &v : holder)
            QVERIFY2(!TestStation::toText(cardRow).contains(v), qPrintable(v));
        for (const char *key : {"\"month\"", "\"year\"", "\"track_number\"", "2031"})
            QVERIFY2(!TestStation::toText(cardRow).contains(QLatin1String(key)), key);
        const QDomElement t = pay(QStringLiteral("use_gateway='1' gateway_action='SALE' track_number='1' "
                                                 "track_data='%1' total='1' order_id='%2' status='NEW'")
                                      .arg(track, nextOrder()));
        QCOMPARE(items(t).value(0).attribute("card_type"), QStringLiteral("DISCOVER"));
        // A failed row write logs its bound values: no card data among them.
        pay(QStringLiteral("use_gateway='1' gateway_action='SALE' card_number='%1' month='12' year='30' cvv2='%2' "
                           "total='1' order_id='%3'")
                .arg(pan, cvv, QString(60, QLatin1Char('o'))));
        // The two stored reach the other till (the one not stored does not).
        QVERIFY(waitUntil([&] { return m_t1b.pending().size() >= 2; }, 3000));

        auto clean = [&](const QString &text, const QString &where) {
            QVERIFY2(!text.contains(pan), qPrintable(where));
            QVERIFY2(!text.contains(QStringLiteral("cvv2=\"") + cvv), qPrintable(where));
            QVERIFY2(!text.contains(QStringLiteral("cvv2='") + cvv), qPrintable(where));
            QVERIFY2(!text.contains(QStringLiteral("DOE/JANE")), qPrintable(where));
            // Nothing of the card holder, nor the card's expiry.
            for (const QString &h : holder)
                QVERIFY2(!text.contains(h), qPrintable(where + ": " + h));
            for (const char *expiry : {"2031", "month=\"12\"", "month='12'", "month=&apos;12&apos;"})
                QVERIFY2(!text.contains(QLatin1String(expiry)), qPrintable(where + ": " + expiry));
        };
        clean(capture.all(), QStringLiteral("log lines"));
        for (TestStation *st : {&m_t1, &m_t1b, &m_p1, &m_t2})
            for (const QDomElement &e : st->pending())
                clean(TestStation::toText(e), QStringLiteral("received by ") + st->bareJid());
        clean(TestStation::toText(r), QStringLiteral("reply"));
        // A copy is the row as stored: the columns of the payment.
        QStringList columns;
        const QSqlRecord table = m_server->database().db().record(QStringLiteral("payment_tb"));
        for (int i = 0; i < table.count(); ++i)
            columns << table.fieldName(i);
        QVERIFY(!columns.isEmpty());
        int copies = 0;
        for (const QDomElement &e : m_t1b.pending()) {
            if (zvstanza::query(e).namespaceURI() != QLatin1String("urn:xmpp:zvpayment"))
                continue;
            for (const QDomElement &row : items(e)) {
                ++copies;
                const QDomNamedNodeMap attrs = row.attributes();
                for (int i = 0; i < attrs.count(); ++i) {
                    const QString name = attrs.item(i).nodeName();
                    QVERIFY2(name == QLatin1String("xmlns") || columns.contains(name),
                             qPrintable(QStringLiteral("a copy carries ") + name));
                }
            }
        }
        QVERIFY(copies >= 2);
        // Every log file: the traffic of the sales is there, masked.
        ZVLog::flush();
        QVERIFY(!ZVLog::currentFile().isEmpty());
        const QString logDir = QFileInfo(ZVLog::currentFile()).absolutePath();
        QString logged;
        for (const QFileInfo &f : QDir(logDir).entryInfoList(QDir::Files)) {
            QFile file(f.absoluteFilePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            clean(text, f.fileName());
            logged += text;
        }
        QVERIFY2(logged.contains(QStringLiteral("urn:xmpp:zvpayment")) && logged.contains(QStringLiteral("cvv2")),
                 "the traffic of the sales is not in the log files");
        fileLog.setRunning(false);
        // Every table.
        QSqlQuery tables(m_server->server()->database());
        QVERIFY(tables.exec("SHOW TABLES"));
        int seen = 0;
        while (tables.next()) {
            const QString table = tables.value(0).toString();
            for (const QVariantMap &row : m_server->database().rows(QStringLiteral("SELECT * FROM `%1`").arg(table))) {
                for (auto it = row.constBegin(); it != row.constEnd(); ++it) {
                    const QString v = it.value().toString();
                    QVERIFY2(!v.contains(pan) && !v.contains(QStringLiteral("DOE/JANE")),
                             qPrintable(table + "." + it.key()));
                    QVERIFY2(v != cvv, qPrintable(table + "." + it.key()));
                    // Nothing of the card holder, nor the card's expiry or
                    // track number in a text that carries a row.
                    for (const QString &h : holder)
                        QVERIFY2(!v.contains(h), qPrintable(table + "." + it.key() + ": " + h));
                    for (const char *key : {"\"month\"", "\"year\"", "\"track_number\"", "\"first_name\""})
                        QVERIFY2(!v.contains(QLatin1String(key)), qPrintable(table + "." + it.key() + ": " + key));
                }
            }
            ++seen;
        }
        QVERIFY(seen > 90);
    }
};

QTEST_GUILESS_MAIN(TestPayments)
#include "tst_payments.moc"
