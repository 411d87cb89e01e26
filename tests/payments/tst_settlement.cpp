// Settlement through the real road: authorised payments captured through the
// gateway of our card-payment library and post-authorised by card terminals
// (real stations scripted to approve, decline, stay silent, be offline,
// answer late, or have their answer forged), the settlement log, switching
// settlement on and off, and the settlement schedule.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QSemaphore>
#include <QtTest>

#include <functional>

#include <QXmppClient.h>
#include <QXmppClientExtension.h>

#include "payments/screditcardsettlehandler.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "payments/settleworkers.h"
#include "database/zvmariadb.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "holder.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;
// Terminal wait of this test server: a capture that the terminal answers
// ends well within it on a busy machine too.
const int kWait = 4000;
const int kLockWait = 2; // database_lock_wait_seconds of this test server


// A card terminal behind a station: answers post-authorisation requests as
// scripted, from inside the event loop (the server waits in a nested loop).
class ScriptedTerminal : public QXmppClientExtension
{
public:
    enum Mode { Approve, Decline, NumericCode, Silent, Late, ForgedByOther, WrongItem, NotDone };
    Mode mode = Approve;
    TestStation *station = nullptr;
    TestStation *forger = nullptr;
    QString domain;
    int delayMs = 0;
    // Answers kept until release() (instead of after delayMs).
    bool hold = false;
    QList<std::function<void()>> held;
    // Runs (outside the stanza's handling) once each request is seen.
    std::function<void()> onRequest;
    QList<QJsonObject> requests;

    void release()
    {
        const QList<std::function<void()>> answers = held;
        held.clear();
        for (const auto &answer : answers)
            answer();
    }

    bool handleStanza(const QDomElement &stanza) override
    {
        const QDomElement q = stanza.firstChildElement(QStringLiteral("query"));
        if (stanza.tagName() != QLatin1String("iq") || q.namespaceURI() != QLatin1String("urn:xmpp:zvpax")
            || stanza.attribute(QStringLiteral("type")) != QLatin1String("set"))
            return false;
        const QJsonObject req = QJsonDocument::fromJson(q.attribute(QStringLiteral("json")).toUtf8()).object();
        requests << req;
        if (onRequest)
            QTimer::singleShot(0, station, onRequest);
        if (mode == Silent)
            return false;
        QJsonObject answer = req;
        answer.insert(QStringLiteral("RESPONSE"), mode == NotDone ? QStringLiteral("PROCESSING")
                                                                 : QStringLiteral("PROCESS_DONE"));
        QJsonObject result = req.value(QStringLiteral("RESULT")).toObject();
        if (mode == NumericCode)
            result.insert(QStringLiteral("ResultCode"), 0);
        else
            result.insert(QStringLiteral("ResultCode"), mode == Decline ? QStringLiteral("000100")
                                                                       : QStringLiteral("000000"));
        result.insert(QStringLiteral("RefNum"), QStringLiteral("R-77"));
        result.insert(QStringLiteral("ResultTxt"), mode == Decline ? QStringLiteral("DECLINED")
                                                                  : QStringLiteral("APPROVED"));
        answer.insert(QStringLiteral("RESULT"), result);
        if (mode == WrongItem) {
            QJsonObject data = answer.value(QStringLiteral("DATA")).toObject();
            data.insert(QStringLiteral("CapItemId"), QStringLiteral("{not-this-item}"));
            answer.insert(QStringLiteral("DATA"), data);
        }
        const QString xml = QStringLiteral("<iq type='result' id='%1' to='%2'><query xmlns='urn:xmpp:zvpax' json='%3'/>"
                                           "</iq>")
                                .arg(stanza.attribute(QStringLiteral("id")), domain,
                                     QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))
                                         .toHtmlEscaped());
        TestStation *from = mode == ForgedByOther ? forger : station;
        const int delay = mode == Late ? kWait + 400 : delayMs;
        if (hold)
            held << [from, xml] { from->sendXml(xml); };
        else if (delay > 0)
            QTimer::singleShot(delay, from, [from, xml] { from->sendXml(xml); });
        else
            from->sendXml(xml);
        return false;
    }
};
}

class TestSettlement : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_dir;
    TestStation m_t1, m_t1b, m_term, m_other, m_t2;
    ScriptedTerminal *m_script = nullptr;
    int m_order = 0;

    QString jid(const char *u) const { return m_server->jid(QString::fromLatin1(u)); }
    QString s1() const { return jid("s1"); }
    TestDatabase &db() { return m_server->database(); }
    SCreditCardSettleHandler *handler() const
    {
        return m_server->server()->registry()->handlerAs<SCreditCardSettleHandler>(
            QStringLiteral("SCreditCardSettle"));
    }
    qint64 nowMs() const { return ZVClock::now().toMSecsSinceEpoch(); }


    // An authorisation through the gateway, stored by the payment handler.
    QString authorise(const QString &card, const QString &total, qint64 settleUtc, QString *authRow = nullptr)
    {
        const QString order = QStringLiteral("settle-order-%1").arg(++m_order);
        const QDomElement r = m_t1.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' "
                           "use_gateway='1' gateway_action='AUTH' card_number='%2' month='12' year='2030' cvv2='4827' "
                           "total='%3' order_id='%4' status='NEW' settle_utc='%5'/></query></iq>")
                .arg(s1(), card, total, order, QString::number(settleUtc)));
        const QDomElement row = items(r).value(0);
        if (authRow)
            *authRow = row.attribute("transaction_id");
        if (row.attribute("status") != QLatin1String("APPROVED"))
            qWarning() << "authorisation not approved" << TestStation::toText(r);
        return row.attribute("id");
    }

    // A payment a card terminal authorised (as the terminal's station stored it).
    QString terminalPayment(const QString &terminal, qint64 settleUtc)
    {
        const QString card = ZVUtils::uuid();
        const QString payment = ZVUtils::uuid();
        db().exec("INSERT INTO credit_card_tb (id, store, transaction_id, gateway_id, gateway_kind, gateway_mode, "
                  "status, action, amount) VALUES (?, ?, 'T1', ?, 'PAX', 'TEST', '000000', 'AUTH', '25.5')",
                  {card, s1(), terminal});
        db().exec("INSERT INTO payment_tb (id, status, gateway_kind, gateway_action, gateway_status, transaction_id, "
                  "method, total, amount, store, settle_utc) VALUES (?, 'APPROVED', 'PAX', 'AUTH', 'APPROVED', ?, "
                  "'CREDIT', 27, 25.5, ?, ?)",
                  {payment, card, s1(), settleUtc});
        return payment;
    }

    QVariantMap payment(const QString &id) { return db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0); }
    QList<QVariantMap> itemRows(const QString &paymentId)
    {
        return db().rows("SELECT * FROM credit_card_settle_tb WHERE payment_id=?", {paymentId});
    }
    QString itemStatus(const QString &paymentId) { return itemRows(paymentId).value(0).value("status").toString(); }

    QDomElement settleNow(const QStringList &paymentIds, TestStation *st = nullptr)
    {
        QString rows;
        for (const QString &p : paymentIds)
            rows += QStringLiteral("<item payment_id='%1'/>").arg(p);
        return (st ? st : &m_t1)->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'>%1</query></iq>").arg(rows));
    }

    // Runs of both workers after a settle-now request have ended.
    bool runsEnded(int runRowsBefore, int runs = 2)
    {
        return waitUntil([&] {
            return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runRowsBefore + runs
                && !handler()->gatewayWorker()->isBusy() && !handler()->terminalWorker()->isBusy();
        }, kWait * 4 + kAnswerWaitMs);
    }
    int doneRuns() { return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'"); }
    // No run in progress or asked for (a run row not yet done), twice in a row.
    bool quiet()
    {
        auto idle = [&] {
            return !handler()->gatewayWorker()->isBusy() && !handler()->terminalWorker()->isBusy()
                && db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='STARTED'") == 0;
        };
        return waitUntil([&] { return idle() && (QTest::qWait(200), idle()); }, kWait * 4 + kAnswerWaitMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("card_gateway_ledger", m_dir.filePath(QStringLiteral("ledger.json")))
                                      .setting("credit_card_terminal_wait", QString::number(kWait))
                                      .setting("database_lock_wait_seconds", kLockWait));
        if (!m_server)
            return;
        ZVClock::setOffset(0);
        if (!m_stores.add(StoreTills::Plan()
                              .accounts({"s1", "s2"})
                              .store("s1", {"t1", "t1b", "term", "other"})
                              .store("s2", {"t2"})
                              .gatewayAccount("gw-s1", "s1", "ACC-S1", "S1-SECRET-KEY"))
            || !m_stores.logIn({{&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_term, "term"}, {&m_other, "other"}, {&m_t2, "t2"}}))
            return;
        m_script = new ScriptedTerminal;
        m_script->station = &m_term;
        m_script->forger = &m_other;
        m_script->domain = m_server->domain();
        m_term.client()->insertExtension(0, m_script);
        QVERIFY(handler());
        QVERIFY(handler()->gatewayWorker());
        QCOMPARE(handler()->terminalWorker()->waitMs(), kWait);
        QVERIFY(!handler()->isRunning()); // switched off by the configuration
    }

    void cleanupTestCase()
    {
        ZVClock::reset();
        m_stores.stop();
    }

    void init()
    {
        for (TestStation *s : {&m_t1, &m_t1b, &m_term, &m_other, &m_t2})
            s->clear();
        m_script->mode = ScriptedTerminal::Approve;
        m_script->delayMs = 0;
        m_script->hold = false;
        m_script->held.clear();
        m_script->onRequest = nullptr;
        m_script->requests.clear();
    }

    void gatewayCaptureOfDuePayments()
    {
        LogCapture log;
        QString authRow;
        const QString due = authorise(InPayGateway::TestCards::kVisaApproved, "12.5", nowMs() - 1000, &authRow);
        const QString later = authorise(InPayGateway::TestCards::kVisaApproved, "40", nowMs() + 86400000);
        const QString never = ZVUtils::uuid();
        QVERIFY(db().exec("INSERT INTO payment_tb (id, status, gateway_kind, gateway_action, gateway_status, store) "
                          "VALUES (?, 'APPROVED', 'PRIVATE', 'AUTH', 'APPROVED', ?)", {never, s1()}));
        QVERIFY(db().scalar("SELECT client_utc FROM payment_tb WHERE id=?", {due}).isNull());

        // Settle-now makes `later` due at once; the run takes every due payment.
        const int runs = doneRuns();
        const qint64 asked = nowMs();
        const QDomElement r = settleNow({later});
        const qint64 answered = nowMs();
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("payment_id"), later);
        // Due from the moment it was asked (a second's leeway for the
        // clock's rounding), however long the answer took.
        const qint64 settleUtc = payment(later).value("settle_utc").toLongLong();
        QVERIFY2(settleUtc >= asked - 1000 && settleUtc <= answered + 1000,
                 qPrintable(QStringLiteral("%1 not within %2..%3").arg(settleUtc).arg(asked).arg(answered)));
        QVERIFY(runsEnded(runs));

        for (const QString &id : {due, later}) {
            const QVariantMap p = payment(id);
            QCOMPARE(p.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QCOMPARE(p.value("status").toString(), QStringLiteral("APPROVED"));
            QCOMPARE(p.value("gateway_status").toString(), QStringLiteral("APPROVED"));
            const QList<QVariantMap> rows = itemRows(id);
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first().value("status").toString(), QStringLiteral("DONE"));
            QVERIFY(!rows.first().value("start").toString().isEmpty());
            QVERIFY(!rows.first().value("end").toString().isEmpty());
            QVERIFY(rows.first().value("store").isNull());
        }
        // The capture continues the authorisation, for the total with two decimals.
        const QVariantMap cap = db().rows("SELECT * FROM credit_card_tb WHERE id=?",
                                          {payment(due).value("transaction_id")}).value(0);
        QCOMPARE(cap.value("master_id").toString(), authRow);
        QCOMPARE(cap.value("action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(cap.value("amount").toString(), QStringLiteral("12.50"));
        QCOMPARE(cap.value("gateway_id").toString(), QStringLiteral("gw-s1"));
        // Written back without turning NULLs into values.
        QVERIFY(db().scalar("SELECT client_utc FROM payment_tb WHERE id=?", {due}).isNull());
        // No settle_utc: never due, never attempted.
        QCOMPARE(itemRows(never).size(), 0);
        QCOMPARE(payment(never).value("gateway_action").toString(), QStringLiteral("AUTH"));
        // Run rows of both workers.
        const auto runRows = db().rows("SELECT * FROM credit_card_settle_tb WHERE payment_id='PARENT' "
                                       "AND status='DONE' AND `end` IS NOT NULL");
        QVERIFY(runRows.size() >= 2);
        // Neither the card number nor the account's key is logged.
        QVERIFY(!log.all().contains(InPayGateway::TestCards::kVisaApproved));
        QVERIFY(!log.all().contains(QLatin1String("S1-SECRET-KEY")));

        // A second run attempts nothing again.
        const int cards = db().count("credit_card_tb");
        handler()->gatewayWorker()->process();
        QCOMPARE(db().count("credit_card_tb"), cards);
        QCOMPARE(itemRows(due).size(), 1);
    }

    void dueBoundary()
    {
        const QDateTime frozen = QDateTime::currentDateTime().addSecs(3600);
        ZVClock::setNow(frozen);
        const QString atNow = authorise(InPayGateway::TestCards::kVisaApproved, "5", frozen.toMSecsSinceEpoch());
        const QString after = authorise(InPayGateway::TestCards::kVisaApproved, "5", frozen.toMSecsSinceEpoch() + 1);
        handler()->gatewayWorker()->process();
        QCOMPARE(itemRows(atNow).size(), 1);
        QCOMPARE(itemRows(after).size(), 0);
        ZVClock::advance(1);
        handler()->gatewayWorker()->process();
        QCOMPARE(itemRows(after).size(), 1);
        ZVClock::setOffset(0);
    }

    // Two authorisations written without settle_utc (stored NULL: not due
    // until a settle-now names them). A till reads one and sends it back
    // whole with a tip, as a till that keeps its copy does: it stays
    // undue, and is captured with the other, for its new total, when a
    // settle-now makes both due.
    void authorisationSentBackAsReadIsNotDueEarly()
    {
        auto authoriseUndue = [&](const QString &order) {
            const QDomElement r = m_t1.request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' "
                               "use_gateway='1' gateway_action='AUTH' card_number='%2' month='12' year='2030' "
                               "cvv2='4827' amount='10' total='10' order_id='%3' status='NEW'/></query></iq>")
                    .arg(s1(), InPayGateway::TestCards::kVisaApproved, order));
            return items(r).value(0).attribute("status") == QLatin1String("APPROVED") ? items(r).value(0).attribute("id")
                                                                                     : QString();
        };
        const QString p0 = authoriseUndue(QStringLiteral("readback-order-0"));
        const QString p1 = authoriseUndue(QStringLiteral("readback-order-1"));
        QVERIFY(!p0.isEmpty() && !p1.isEmpty());
        QVERIFY(payment(p1).value("settle_utc").isNull());

        const QDomElement read = m_t1.request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpayment' store='%1'><item id='%2'/></query></iq>")
                .arg(s1(), p1));
        QDomElement row = items(read).value(0);
        QCOMPARE(row.attribute("id"), p1);
        row.setAttribute("tip", "2");
        row.setAttribute("total", "12");
        const QString item = TestStation::toText(row);
        const QDomElement back = m_t1.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'>%2</query></iq>")
                .arg(s1(), item));
        QCOMPARE(back.attribute("type"), QStringLiteral("result"));
        QCOMPARE(payment(p1).value("total").toDouble(), 12.0);

        // The timer's runs, now and a week on: neither is due.
        handler()->gatewayWorker()->process();
        ZVClock::advance(qint64(7) * 86400 * 1000);
        handler()->gatewayWorker()->process();
        ZVClock::setOffset(0);
        for (const QString &id : {p0, p1}) {
            QCOMPARE(itemRows(id).size(), 0);
            QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("AUTH"));
            QVERIFY(payment(id).value("settle_utc").isNull());
        }
        QVERIFY2(!row.hasAttribute("settle_utc"), qPrintable(TestStation::toText(row)));

        // Named by a settle-now, both are captured by the same run.
        const int runs = doneRuns();
        QCOMPARE(settleNow({p0, p1}).attribute("type"), QStringLiteral("result"));
        QVERIFY(runsEnded(runs));
        for (const QString &id : {p0, p1}) {
            QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QCOMPARE(itemStatus(id), QStringLiteral("DONE"));
        }
        QCOMPARE(db().rows("SELECT amount FROM credit_card_tb WHERE id=?", {payment(p1).value("transaction_id")})
                     .value(0).value("amount").toString(),
                 QStringLiteral("12.00"));
    }

    // A declined capture leaves the authorisation as it was (open, naming
    // its own card row); the decline is its card row and the item's
    // status. The next run does not send the same capture again.
    void declinedCaptureIsNotRetried()
    {
        const QString id = authorise(InPayGateway::TestCards::kCaptureDeclined, "20", nowMs() - 10);
        const QVariantMap before = payment(id);
        handler()->gatewayWorker()->process();
        const QVariantMap p = payment(id);
        for (const char *k : {"gateway_action", "status", "gateway_status", "transaction_id", "total", "created_on"})
            QCOMPARE(p.value(k).toString(), before.value(k).toString());
        QCOMPARE(p.value("gateway_action").toString(), QStringLiteral("AUTH"));
        QCOMPARE(itemStatus(id), QStringLiteral("DECLINED"));
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE' AND status='DECLINED' "
                                              "AND master_id=?",
                            {id, before.value("transaction_id")}),
                 1);
        const int cards = db().count("credit_card_tb", "payment_id=?", {id});
        handler()->gatewayWorker()->process();
        QCOMPARE(db().count("credit_card_tb", "payment_id=?", {id}), cards);
    }

    // The account that authorised is gone by the time of the capture: no
    // gateway is asked, nothing of the payment changes, no card row is
    // written, and the payment is not tried again.
    void captureWithoutItsAccountReachesNoGateway()
    {
        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "15", nowMs() - 10);
        const QVariantMap before = payment(id);
        const int cards = db().count("credit_card_tb", "payment_id=?", {id});
        QVERIFY(db().exec("UPDATE gate_way_tb SET status='CLOSED' WHERE id='gw-s1'"));
        auto reopen = qScopeGuard([this] { db().exec("UPDATE gate_way_tb SET status='ACTIVE' WHERE id='gw-s1'"); });
        handler()->gatewayWorker()->process();
        QCOMPARE(itemStatus(id), QStringLiteral("REFUSED"));
        const QVariantMap after = payment(id);
        for (const char *k : {"status", "gateway_status", "gateway_action", "transaction_id"})
            QCOMPARE(after.value(k).toString(), before.value(k).toString());
        QCOMPARE(db().count("credit_card_tb", "payment_id=?", {id}), cards);
    }

    void globalAccountCapturesCreditTheBalanceOnlyWhenApproved()
    {
        QVERIFY(db().exec("INSERT INTO store_info_tb (store, name, value) VALUES (?, 'enable_global_gateway', '1')",
                          {s1()}));
        auto balance = [&] {
            return db().scalar("SELECT balance FROM global_balance_tb WHERE bjid=? AND kind='USD'", {s1()}).toDouble();
        };
        const double before = balance();
        const QString ok = authorise(InPayGateway::TestCards::kVisaApproved, "12345.67", nowMs() - 10);
        const QString bad = authorise(InPayGateway::TestCards::kCaptureDeclined, "99", nowMs() - 10);
        QCOMPARE(payment(ok).value("gateway_kind").toString(), QStringLiteral("GLOBAL"));
        QCOMPARE(balance(), before); // an authorisation credits nothing
        handler()->gatewayWorker()->process();
        QCOMPARE(payment(ok).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(payment(bad).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(payment(bad).value("gateway_action").toString(), QStringLiteral("AUTH"));
        QCOMPARE(itemStatus(bad), QStringLiteral("DECLINED"));
        // Exactly the amount, not a six-digit text of it.
        QCOMPARE(balance(), before + 12345.67);
        const auto declined = db().rows("SELECT * FROM global_payment_tb WHERE payment_id=? AND action='CAPTURE'",
                                        {bad});
        QCOMPARE(declined.size(), 1);
        QCOMPARE(declined.first().value("status").toString(), QStringLiteral("OPEN"));
        QCOMPARE(db().rows("SELECT status FROM global_payment_tb WHERE payment_id=? AND action='CAPTURE'", {ok})
                     .value(0).value("status").toString(),
                 QStringLiteral("CLOSE"));
        QVERIFY(db().exec("DELETE FROM store_info_tb WHERE store=?", {s1()}));
    }

    // A due payment of s1 whose card row names store s2's account and
    // authorisation (or is s2's card row itself): the timed capture moves none
    // of s2's money and writes nothing.
    void timedCaptureNeverUsesAnotherStoresAccount_data()
    {
        QTest::addColumn<bool>("ownCardRow");
        QTest::newRow("s1's card row naming s2's account") << true;
        QTest::newRow("s2's card row") << false;
    }

    void timedCaptureNeverUsesAnotherStoresAccount()
    {
        QFETCH(bool, ownCardRow);
        db().exec("INSERT IGNORE INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, "
                  "use_test_gateway, status) VALUES ('gw-s2', 'BluePay', 'own', ?, 'ACC-S2', 'S2-KEY', 'TEST', 0, "
                  "'ACTIVE')",
                  {jid("s2")});
        const QDomElement r = m_t2.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' "
                           "use_gateway='1' gateway_action='AUTH' card_number='%2' month='12' year='2030' cvv2='4827' "
                           "total='30' order_id='s2-order-%3' status='NEW'/></query></iq>")
                .arg(jid("s2"), InPayGateway::TestCards::kVisaApproved, QString::number(++m_order)));
        const QDomElement theirs = items(r).value(0);
        QCOMPARE(theirs.attribute("status"), QStringLiteral("APPROVED"));
        const QString theirRow = theirs.attribute("transaction_id");
        QString cardRow = theirRow;
        if (ownCardRow) {
            cardRow = ZVUtils::uuid();
            QVERIFY(db().exec("INSERT INTO credit_card_tb (id, store, action, amount, gateway_id, gateway_kind, "
                              "gateway_mode, transaction_id, response_approved, status) SELECT ?, ?, 'AUTH', amount, "
                              "gateway_id, gateway_kind, gateway_mode, transaction_id, 1, 'APPROVED' "
                              "FROM credit_card_tb WHERE id=?",
                              {cardRow, s1(), theirRow}));
        }
        const QString mine = ZVUtils::uuid();
        QVERIFY(db().exec("INSERT INTO payment_tb (id, status, gateway_kind, gateway_action, gateway_status, "
                          "transaction_id, total, store, settle_utc) VALUES (?, 'APPROVED', 'PRIVATE', 'AUTH', "
                          "'APPROVED', ?, 30, ?, ?)",
                          {mine, cardRow, s1(), nowMs() - 10}));
        const int cards = db().count("credit_card_tb");
        handler()->gatewayWorker()->process();
        QCOMPARE(db().count("credit_card_tb"), cards);
        const QVariantMap p = payment(mine);
        QCOMPARE(p.value("gateway_action").toString(), QStringLiteral("AUTH"));
        QCOMPARE(p.value("transaction_id").toString(), cardRow);
        QCOMPARE(itemRows(mine).size(), 1); // attempted once, never again
        QVERIFY(itemStatus(mine) != QLatin1String("DONE"));
        // s2's authorisation is still whole at the gateway.
        const QDomElement own = m_t2.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                           "use_gateway='1' gateway_action='CAPTURE' total='30' transaction_id='%3' status='X'/>"
                           "</query></iq>")
                .arg(jid("s2"), theirs.attribute("id"), theirRow));
        QCOMPARE(items(own).value(0).attribute("status"), QStringLiteral("APPROVED"));
    }

    void captureWhosePaymentCannotBeSavedIsNotRepeated()
    {
        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "7", nowMs() - 10);
        QVERIFY(db().exec(QStringLiteral("CREATE TRIGGER settle_block BEFORE UPDATE ON payment_tb FOR EACH ROW "
                                         "BEGIN IF NEW.id = '%1' AND NEW.gateway_action = 'CAPTURE' THEN "
                                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked'; END IF; END")
                              .arg(id)));
        handler()->gatewayWorker()->process();
        handler()->gatewayWorker()->process();
        QVERIFY(db().exec("DROP TRIGGER settle_block"));
        QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("AUTH"));
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE'", {id}), 1);
        QCOMPARE(itemRows(id).size(), 1);
    }

    void paymentWithoutItemRowIsNotCaptured()
    {
        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "8", nowMs() - 10);
        QVERIFY(db().exec(QStringLiteral("CREATE TRIGGER settle_log_block BEFORE INSERT ON credit_card_settle_tb "
                                         "FOR EACH ROW BEGIN IF NEW.payment_id = '%1' THEN "
                                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked'; END IF; END")
                              .arg(id)));
        // Ends, instead of selecting it again and again without end (the
        // bound only ends a test that hangs).
        QElapsedTimer t;
        t.start();
        handler()->gatewayWorker()->process();
        QVERIFY(t.elapsed() < kAnswerWaitMs);
        QVERIFY(db().exec("DROP TRIGGER settle_log_block"));
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE'", {id}), 0);
        handler()->gatewayWorker()->process();
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE'", {id}), 1);
    }

    void terminalAnswers_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("cardRow");
        QTest::newRow("approves") << int(ScriptedTerminal::Approve) << "DONE" << true << true;
        QTest::newRow("declines") << int(ScriptedTerminal::Decline) << "DECLINED" << false << true;
        QTest::newRow("result code as number") << int(ScriptedTerminal::NumericCode) << "DECLINED" << false << true;
        QTest::newRow("silent") << int(ScriptedTerminal::Silent) << "TIMEOUT" << false << false;
        QTest::newRow("not done yet") << int(ScriptedTerminal::NotDone) << "TIMEOUT" << false << false;
        QTest::newRow("forged by another station") << int(ScriptedTerminal::ForgedByOther) << "TIMEOUT" << false
                                                   << false;
        QTest::newRow("names another item") << int(ScriptedTerminal::WrongItem) << "TIMEOUT" << false << false;
        QTest::newRow("late") << int(ScriptedTerminal::Late) << "DONE" << true << true;
    }

    void terminalAnswers()
    {
        QFETCH(int, mode);
        QFETCH(QString, item);
        QFETCH(bool, approved);
        QFETCH(bool, cardRow);
        m_script->mode = ScriptedTerminal::Mode(mode);
        const QString id = terminalPayment(m_term.bareJid(), nowMs() - 10);
        const QString authCard = payment(id).value("transaction_id").toString();
        const int cards = db().count("credit_card_tb");
        QElapsedTimer t;
        t.start();
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(waitUntil([&] { return itemStatus(id) == item; }, kWait * 4 + kAnswerWaitMs));
        if (item == QLatin1String("TIMEOUT"))
            QVERIFY(t.elapsed() >= kWait);
        else if (mode != ScriptedTerminal::Late)
            QVERIFY2(t.elapsed() < kWait, "the answer ends the wait at once");

        // The request the terminal got.
        QCOMPARE(m_script->requests.size(), 1);
        const QJsonObject req = m_script->requests.first();
        const QJsonObject data = req.value("DATA").toObject();
        QCOMPARE(data.value("TransType").toString(), QStringLiteral("POSTAUTH"));
        QCOMPARE(data.value("TenderType").toString(), QStringLiteral("CREDIT"));
        QCOMPARE(data.value("Amount").toString(), QStringLiteral("25.5"));
        QCOMPARE(data.value("OrigRefNum").toString(), QStringLiteral("T1"));
        QCOMPARE(data.value("OrigPaymentId").toString(), id);
        QCOMPARE(data.value("CapItemId").toString(), itemRows(id).value(0).value("id").toString());
        QCOMPARE(req.value("RESULT").toObject().value("gateway_id").toString(), m_term.bareJid());
        QCOMPARE(req.value("RESULT").toObject().value("gateway_mode").toString(), QStringLiteral("TEST"));

        if (mode == ScriptedTerminal::Late)
            QVERIFY(waitUntil([&] { return payment(id).value("status").toString() == "APPROVED"
                                           && payment(id).value("gateway_action").toString() == "POSTAUTH"; },
                              kWait * 2 + kAnswerWaitMs));
        const QVariantMap p = payment(id);
        if (approved) {
            QCOMPARE(p.value("gateway_action").toString(), QStringLiteral("POSTAUTH"));
            QCOMPARE(p.value("status").toString(), QStringLiteral("APPROVED"));
            QCOMPARE(p.value("transaction_id").toString(), req.value("ID").toString());
            QCOMPARE(p.value("master_id").toString(), id);
            QVERIFY(p.value("ext_info").toString().contains("PROCESS_DONE"));
        } else {
            QCOMPARE(p.value("gateway_action").toString(), QStringLiteral("AUTH"));
            QCOMPARE(p.value("transaction_id").toString(), authCard);
        }
        if (cardRow) {
            QVERIFY(waitUntil([&] { return db().count("credit_card_tb") == cards + 1; }));
            const QVariantMap c = db().rows("SELECT * FROM credit_card_tb WHERE id=?", {req.value("ID").toString()})
                                      .value(0);
            QCOMPARE(c.value("master_id").toString(), authCard);
            QVERIFY(!itemRows(id).value(0).value("end").toString().isEmpty());
            // The store's other stations hear of the payment, another store nothing.
            const QDomElement push = m_t1b.waitFor([&](const QDomElement &e) {
                return query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpayment")
                    && items(e).value(0).attribute("id") == id;
            });
            QVERIFY(!push.isNull());
        } else {
            QCOMPARE(db().count("credit_card_tb"), cards);
        }
        QVERIFY(m_t2.receivesNothing(100));
        // The payment is never asked for again; but a declined one, whose
        // authorisation stays open, is asked for again when a settle-now
        // names it.
        m_script->requests.clear();
        const int runs = doneRuns();
        settleNow({id});
        QVERIFY(runsEnded(runs));
        QCOMPARE(m_script->requests.size(), item == QLatin1String("DECLINED") ? 1 : 0);
        QCOMPARE(itemRows(id).size(), 1);
    }

    // The run that waits for the terminal ends only once the terminal's
    // answer is stored: a console session holds the store's holder row, so
    // the commit of the answer waits; meanwhile the run goes on waiting (it
    // ended at once, with its item read as STARTED), and once the session
    // lets go the item is DONE and the payment post-authorised.
    void runEndsOnceTheAnswerIsStored()
    {
        m_script->hold = true;
        const QString id = terminalPayment(m_term.bareJid(), nowMs() - 10);
        const int runs = doneRuns();
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(waitUntil([&] { return m_script->requests.size() == 1; }, kWait));
        LogCapture log;
        {
            Holder console(db().name());
            QVERIFY(console.exec(QStringLiteral("START TRANSACTION")));
            QCOMPARE(console.rows(QStringLiteral("SELECT store FROM store_holder_tb WHERE store=? FOR UPDATE"), {s1()}),
                     1);
            m_script->hold = false;
            m_script->release();
            // The answer is applied (its rows written), and its commit waits
            // for the row (this server's lock wait is kLockWait seconds: the
            // row is let go well before).
            QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("cc write back item id")); }, kAnswerWaitMs));
            waitUntil([] { return false; }, 500);
            QVERIFY2(handler()->terminalWorker()->isBusy(), qPrintable(itemStatus(id)));
        }
        QVERIFY(runsEnded(runs));
        QCOMPARE(itemStatus(id), QStringLiteral("DONE"));
        QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("POSTAUTH"));
    }

    // A till writes a terminal payment while the terminal is asked to
    // post-authorise it: refused, the terminal being asked for its amount.
    // Once post-authorised, the payment is captured: a write of another
    // total or tip is refused; one that keeps what was captured (a note) is
    // stored, and the payment still names the post-authorisation.
    void writesDuringAndAfterThePostAuthorisation()
    {
        m_script->delayMs = 800;
        const QString id = terminalPayment(m_term.bareJid(), nowMs() - 10);
        const QString tip = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item "
                                           "store='%1' id='%2' total='30' tip='3' amount='25.5' method='CREDIT'/>"
                                           "</query></iq>")
                                .arg(s1(), id);
        const int runs = doneRuns();
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(waitUntil([&] { return m_script->requests.size() == 1; }, kWait));
        const QDomElement during = m_t1.request(tip);
        QCOMPARE(zvstanza::errorCondition(during), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(during).contains(QLatin1String("in progress: POSTAUTH of payment ") + id),
                 qPrintable(TestStation::toText(during)));
        QCOMPARE(payment(id).value("total").toDouble(), 27.0);
        QVERIFY(runsEnded(runs));
        QCOMPARE(itemStatus(id), QStringLiteral("DONE"));
        const QVariantMap captured = payment(id);
        QCOMPARE(captured.value("gateway_action").toString(), QStringLiteral("POSTAUTH"));

        const QDomElement after = m_t1.request(tip);
        QCOMPARE(zvstanza::errorCondition(after), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(after).contains(QLatin1String("POSTAUTH approved for 27.00")),
                 qPrintable(TestStation::toText(after)));
        QCOMPARE(payment(id), captured);
        const QDomElement kept = m_t1.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                           "total='27' amount='25.5' method='CREDIT' cashier='ann'/></query></iq>")
                .arg(s1(), id));
        QVERIFY2(kept.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(kept)));
        QCOMPARE(payment(id).value("cashier").toString(), QStringLiteral("ann"));
        QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("POSTAUTH"));
        QCOMPARE(payment(id).value("transaction_id"), captured.value("transaction_id"));
    }

    // The store's TOTAL report of today: the sum of the GRAND row `name`.
    double grandSum(const QString &name)
    {
        const QString day = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        const QDomElement r = m_t1.request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' kind='TOTAL' store='%1' "
                           "start='%2 00:00:00' end='%2 23:59:59'/></iq>")
                .arg(s1(), day));
        const QJsonObject report =
            QJsonDocument::fromJson(query(r).attribute(QStringLiteral("report")).toUtf8()).object();
        for (const QJsonValue &v : report.value(QStringLiteral("GRAND")).toArray())
            if (v.toObject().value(QStringLiteral("name")).toString() == name)
                return v.toObject().value(QStringLiteral("sum")).toDouble();
        return -1;
    }

    // The terminal answers a post-authorisation after the wait ended (its
    // item TIMEOUT), and a till wrote the payment meanwhile: the terminal
    // captured the amount it was asked for, and that is what the payment
    // records (and the day's report counts), whatever the till wrote; a
    // payment whose money moved otherwise meanwhile keeps that record. A
    // declined late answer changes nothing.
    void lateAnswerIsRecordedAsTheTerminalDid_data()
    {
        QTest::addColumn<QString>("meanwhile"); // attributes a till writes after the wait ended
        QTest::addColumn<bool>("approves");
        QTest::addColumn<QString>("after");     // the payment's status, gateway_action and total then
        QTest::newRow("voided meanwhile") << "status='VOID' gateway_action='VOID' total='27' amount='25.5'" << true
                                          << "APPROVED POSTAUTH 27";
        QTest::newRow("another total meanwhile") << "status='APPROVED' gateway_action='AUTH' total='8' amount='8'"
                                                 << true << "APPROVED POSTAUTH 27";
        QTest::newRow("written as cash meanwhile")
            << "status='APPROVED' gateway_action='' gateway_kind='' method='CASH' total='27' amount='25.5'" << true
            << "APPROVED POSTAUTH 27";
        QTest::newRow("declined, voided meanwhile") << "status='VOID' gateway_action='VOID' total='27' amount='25.5'"
                                                    << false << "VOID VOID 27";
    }

    void lateAnswerIsRecordedAsTheTerminalDid()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, approves);
        QFETCH(QString, after);
        const double credit = grandSum(QStringLiteral("Credit Total (Sale + Tip)"));
        const double cash = grandSum(QStringLiteral("Cash Total (Sale + Tip)"));
        const QString id = terminalPayment(m_term.bareJid(), nowMs() - 10);
        QVERIFY(db().exec("UPDATE payment_tb SET action='SALE', created_on=? WHERE id=?",
                          {ZVUtils::dateToString(ZVClock::now()), id}));
        m_script->mode = approves ? ScriptedTerminal::Approve : ScriptedTerminal::Decline;
        m_script->hold = true;
        auto release = qScopeGuard([this] {
            m_script->hold = false;
            m_script->held.clear();
        });
        const int runs = doneRuns();
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(runsEnded(runs));
        QCOMPARE(itemStatus(id), QStringLiteral("TIMEOUT"));
        QCOMPARE(m_script->held.size(), 1);

        const QDomElement w = m_t1.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                           "action='SALE' method='CREDIT' gateway_kind='PAX' %3/></query></iq>")
                .arg(s1(), id, meanwhile));
        QVERIFY2(w.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(w)));
        m_t1b.clear();
        m_script->release();
        QVERIFY(waitUntil([&] { return itemStatus(id) != QLatin1String("TIMEOUT"); }, kWait * 2));

        const QVariantMap p = payment(id);
        QCOMPARE(QStringLiteral("%1 %2 %3").arg(p.value("status").toString(), p.value("gateway_action").toString(),
                                                p.value("total").toString()),
                 after);
        if (approves) {
            // What the terminal captured: the amount it was asked for.
            const QString asked =
                m_script->requests.last().value("DATA").toObject().value("Amount").toString();
            QCOMPARE(p.value("amount").toString(), asked);
            QCOMPARE(p.value("method").toString(), QStringLiteral("CREDIT"));
            QCOMPARE(p.value("gateway_status").toString(), QStringLiteral("APPROVED"));
            QCOMPARE(itemStatus(id), QStringLiteral("DONE"));
            QCOMPARE(qRound64(grandSum(QStringLiteral("Credit Total (Sale + Tip)")) * 100),
                     qRound64(credit * 100) + qRound64(asked.toDouble() * 100));
            // The store's other stations get the payment as stored.
            const QDomElement push = m_t1b.waitFor([&](const QDomElement &e) {
                return query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpayment")
                    && items(e).value(0).attribute("id") == id;
            });
            QCOMPARE(items(push).value(0).attribute("gateway_action"), QStringLiteral("POSTAUTH"));
        } else {
            QCOMPARE(itemStatus(id), QStringLiteral("DECLINED"));
            QCOMPARE(grandSum(QStringLiteral("Credit Total (Sale + Tip)")), credit);
        }
        QCOMPARE(grandSum(QStringLiteral("Cash Total (Sale + Tip)")), cash);
        m_script->requests.clear();
    }

    void offlineTerminal()
    {
        const QString id = terminalPayment(jid("nobody"), nowMs() - 10);
        QElapsedTimer t;
        t.start();
        const int runs = doneRuns();
        settleNow({id});
        QVERIFY(runsEnded(runs));
        QVERIFY(t.elapsed() < kWait);
        QCOMPARE(itemStatus(id), QStringLiteral("OFFLINE"));
        QVERIFY(itemRows(id).value(0).value("end").isNull());
    }

    // A capture that reached no terminal is tried again, like one that
    // reached no gateway: by the timer once the pause after the attempt
    // passed (not before), and by a settle-now at once, which reaches the
    // terminal once it is there.
    void unreachedTerminalIsTriedAgain()
    {
        const QString id = terminalPayment(jid("nobody"), nowMs() - 10);
        handler()->terminalWorker()->process();
        QCOMPARE(itemStatus(id), QStringLiteral("OFFLINE"));
        const QString first = itemRows(id).value(0).value("start").toString();
        // Within the pause: left alone.
        ZVClock::setOffset(2000);
        handler()->terminalWorker()->process();
        QCOMPARE(itemRows(id).value(0).value("start").toString(), first);
        // After it: attempted again (still no terminal there).
        ZVClock::setOffset(62000); // the pause is a minute
        handler()->terminalWorker()->process();
        QCOMPARE(itemStatus(id), QStringLiteral("OFFLINE"));
        QVERIFY(itemRows(id).value(0).value("start").toString() != first);
        ZVClock::setOffset(0);
        // The terminal is there now: a settle-now reaches it.
        const QString card = payment(id).value("transaction_id").toString();
        QVERIFY(db().exec("UPDATE credit_card_tb SET gateway_id=? WHERE id=?", {m_term.bareJid(), card}));
        const int runs = doneRuns();
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(runsEnded(runs));
        QCOMPARE(m_script->requests.size(), 1);
        QCOMPARE(itemStatus(id), QStringLiteral("DONE"));
        QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("POSTAUTH"));
        QCOMPARE(itemRows(id).size(), 1);
    }

    void otherStationsAreServedDuringTheWait()
    {
        m_script->mode = ScriptedTerminal::Silent;
        const QString id = terminalPayment(m_term.bareJid(), nowMs() - 10);
        const QString gw = authorise(InPayGateway::TestCards::kVisaApproved, "3", nowMs() + 86400000);
        QDomElement served;
        QString statusMeanwhile;
        bool busyMeanwhile = false;
        QString gatewayMeanwhile;
        // Once the terminal has the request (and the worker waits the
        // terminal wait for its answer).
        m_script->onRequest = [&] {
            // (The gateway worker's own run, that the settle-now started
            // as well, has ended first.)
            waitUntil([&] { return !handler()->gatewayWorker()->isBusy(); });
            busyMeanwhile = handler()->terminalWorker()->isBusy();
            statusMeanwhile = itemStatus(id);
            served = m_t2.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgatewayinfo'/></iq>"));
            // A gateway run may take place inside the terminal wait.
            db().exec("UPDATE payment_tb SET settle_utc=? WHERE id=?", {nowMs() - 1, gw});
            handler()->gatewayWorker()->process();
            gatewayMeanwhile = payment(gw).value("gateway_action").toString();
        };
        const int runs = doneRuns();
        settleNow({id});
        QVERIFY(runsEnded(runs));
        QVERIFY(busyMeanwhile);
        QCOMPARE(statusMeanwhile, QStringLiteral("STARTED"));
        QCOMPARE(served.attribute("type"), QStringLiteral("result"));
        QVERIFY(!items(served).isEmpty());
        QCOMPARE(gatewayMeanwhile, QStringLiteral("CAPTURE"));
        QCOMPARE(itemStatus(id), QStringLiteral("TIMEOUT"));
    }

    void noSecondRunInsideAWait()
    {
        // The terminal keeps its answer to the first request; meanwhile a
        // settle-now request and a due pass arrive for the same worker;
        // then it answers.
        m_script->mode = ScriptedTerminal::Approve;
        m_script->hold = true;
        const QString first = terminalPayment(m_term.bareJid(), nowMs() - 10);
        QString second;
        int secondRowsMeanwhile = -1;
        int requestsMeanwhile = -1;
        m_script->onRequest = [&] {
            if (!second.isEmpty())
                return;
            m_script->hold = false; // the second payment's request, if one went out
            second = terminalPayment(m_term.bareJid(), nowMs() - 10);
            m_t1.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'>"
                                        "<item payment_id='%1'/></query></iq>").arg(second));
            handler()->terminalWorker()->process(); // as a timer would
            secondRowsMeanwhile = itemRows(second).size();
            requestsMeanwhile = m_script->requests.size();
            m_script->release();
        };
        const int runs = doneRuns();
        settleNow({first});
        QVERIFY(waitUntil([&] { return itemStatus(second) == QLatin1String("DONE"); }, kWait * 4 + kAnswerWaitMs));
        QVERIFY(runsEnded(runs, 3));
        QCOMPARE(secondRowsMeanwhile, 0);
        QCOMPARE(requestsMeanwhile, 1);
        // The first answer was applied and its row never rewritten.
        QCOMPARE(itemStatus(first), QStringLiteral("DONE"));
        QCOMPARE(payment(first).value("gateway_action").toString(), QStringLiteral("POSTAUTH"));
        QCOMPARE(payment(second).value("gateway_action").toString(), QStringLiteral("POSTAUTH"));
        QCOMPARE(m_script->requests.size(), 2);
        // Two settle-now requests are four runs: the last of them ends here,
        // not in the next test's count.
        QVERIFY(quiet());
    }

    void terminalDisconnectsDuringTheWait()
    {
        QVERIFY(quiet());
        TestStation late;
        QVERIFY(m_server->createAccount("term2", "pw"));
        QVERIFY(db().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                          {s1(), jid("term2")}));
        QVERIFY(late.login("term2", m_server->domain(), "pw", m_server->port()));
        const QString id = terminalPayment(late.bareJid(), nowMs() - 10);
        // Gone once it has the request (the worker waits for its answer).
        QTimer seen;
        seen.setInterval(5);
        connect(&seen, &QTimer::timeout, &late, [&] {
            for (const QDomElement &e : late.pending()) {
                if (query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpax")) {
                    seen.stop();
                    late.logout();
                    return;
                }
            }
        });
        seen.start();
        const int runs = doneRuns();
        settleNow({id});
        QVERIFY(runsEnded(runs));
        QVERIFY(quiet());
        QCOMPARE(itemStatus(id), QStringLiteral("TIMEOUT"));
        // Back again: the payment is not asked for a second time.
        QVERIFY(late.login("term2", m_server->domain(), "pw", m_server->port()));
        late.clear();
        const int runs2 = doneRuns();
        settleNow({id});
        QVERIFY(runsEnded(runs2));
        QVERIFY(late.waitFor([](const QDomElement &e) {
                        return query(e).namespaceURI() == QLatin1String("urn:xmpp:zvpax");
                    }, 300).isNull());
        QCOMPARE(itemRows(id).size(), 1);
    }

    void switchingSettlementOnAndOff()
    {
        InBandServer *server = m_server->server();
        QSignalSpy changed(server, &InBandServer::enableCreditCardSettleChanged);
        server->setCreditCardSettleInterval(150);
        handler()->init(); // takes the interval as it stands now
        QCOMPARE(handler()->gatewayTimer()->interval(), 150);

        server->setEnableCreditCardSettle(true);
        QVERIFY(server->enableCreditCardSettle());
        QVERIFY(handler()->isRunning());
        QVERIFY(!changed.isEmpty());
        QCOMPARE(changed.last().value(0).toBool(), true);
        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "2", nowMs() - 10);
        const int runs = doneRuns();
        // Periodic runs of both workers; the due payment is captured.
        QVERIFY(waitUntil([&] { return doneRuns() >= runs + 4 && itemStatus(id) == QLatin1String("DONE"); }));

        server->setEnableCreditCardSettle(false);
        QVERIFY(!server->enableCreditCardSettle());
        QCOMPARE(changed.last().value(0).toBool(), false);
        waitUntil([&] { return !handler()->gatewayWorker()->isBusy() && !handler()->terminalWorker()->isBusy(); });
        const int stopped = doneRuns();
        QTest::qWait(500);
        QCOMPARE(doneRuns(), stopped);

        // A settle-now request runs both workers once, and settlement stays off.
        settleNow({});
        QVERIFY(runsEnded(stopped));
        QVERIFY(!handler()->gatewayTimer()->isActive());
        QVERIFY(!handler()->terminalTimer()->isActive());
        const int once = doneRuns();
        QTest::qWait(500);
        QCOMPARE(doneRuns(), once);
        QVERIFY(!handler()->isRunning());
        server->setCreditCardSettleInterval(900000);
        handler()->init();
    }

    void settlementLogAndAccess()
    {
        // A finished run with an item row of an s1 payment.
        const char *s1Items = "SELECT COUNT(*) FROM credit_card_settle_tb s JOIN payment_tb p ON p.id = s.payment_id WHERE p.store=?";
        if (doneRuns() == 0 || db().scalar(s1Items, {s1()}).toInt() == 0) {
            const int before = doneRuns();
            const QString due = authorise(InPayGateway::TestCards::kVisaApproved, "5", nowMs() - 1000);
            QCOMPARE(settleNow({due}).attribute("type"), QStringLiteral("result"));
            QVERIFY(runsEnded(before));
        }
        const QString runId = db().scalar("SELECT id FROM credit_card_settle_tb WHERE payment_id='PARENT' LIMIT 1")
                                  .toString();
        const QDomElement r = m_t1.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsettle'>"
                                                          "<item id='%1'/><item id='{nothing}'/></query></iq>")
                                               .arg(runId));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).first().attribute("payment_id"), QStringLiteral("PARENT"));
        QCOMPARE(items(r).first().attribute("status"), QStringLiteral("DONE"));

        // Item rows and settle-now of another store's payments are refused.
        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "4", nowMs() + 86400000);
        const qint64 settle = payment(id).value("settle_utc").toLongLong();
        QCOMPARE(settleNow({id}, &m_t2).attribute("type"), QStringLiteral("error"));
        QCOMPARE(payment(id).value("settle_utc").toLongLong(), settle);
        QCOMPARE(itemRows(id).size(), 0);
        const QString itemId = db().scalar("SELECT s.id FROM credit_card_settle_tb s JOIN payment_tb p "
                                           "ON p.id = s.payment_id WHERE p.store=? LIMIT 1", {s1()}).toString();
        QVERIFY(!itemId.isEmpty());
        const QDomElement g = m_t2.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsettle'>"
                                                          "<item id='%1'/></query></iq>").arg(itemId));
        QCOMPARE(g.attribute("type"), QStringLiteral("error"));
        // A payment that does not exist is not settled as if it did.
        const int runs = doneRuns();
        QCOMPARE(settleNow({QStringLiteral("{no-such-payment}")}).attribute("type"), QStringLiteral("error"));
        QVERIFY(runsEnded(runs));
    }

    // A ping and a request of the other store, round after round, each
    // answered while the lock is held and, where given, while `waiting` (a
    // request of `station`) is not answered yet; at least three rounds, and
    // until `enough` holds. What went wrong, empty when all held. The
    // stations share the server's event loop: a loop that waited for the
    // lock would answer them after the waiting request, or once it is gone.
    QString othersServedWhileLocked(const TableLock &lock, TestStation *station = nullptr,
                                    const QString &waiting = QString(),
                                    const std::function<bool()> &enough = [] { return true; })
    {
        QElapsedTimer all;
        all.start();
        for (int round = 0; round < 3 || !enough(); ++round) {
            if (all.elapsed() > kAnswerWaitMs)
                return QStringLiteral("what the rounds waited for never came");
            const QDomElement pong = m_t2.request(QStringLiteral("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>"));
            if (pong.attribute("type") != QLatin1String("result"))
                return QStringLiteral("ping not answered (round %1)").arg(round);
            const QDomElement own = m_t2.request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsettleschedule' store='%1'>"
                               "<item id='{none}'/></query></iq>").arg(jid("s2")));
            if (own.attribute("type") != QLatin1String("result"))
                return QStringLiteral("the other store's request not answered (round %1)").arg(round);
            if (!lock.locked())
                return QStringLiteral("the lock was gone before round %1 was answered").arg(round);
            if (station) {
                for (const QDomElement &e : station->pending())
                    if (e.attribute("id") == waiting)
                        return QStringLiteral("the waiting request was answered before round %1").arg(round);
            }
        }
        return QString();
    }

    // A table of the settlement locked by another session: the settle-now
    // request waits for it off the event loop (pings and the other store are
    // served meanwhile), gives up after the lock wait, says so in its error
    // answer, and leaves nothing written and no run started.
    void settleNowWithATableLocked_data()
    {
        QTest::addColumn<QString>("table");
        QTest::newRow("settlement log") << "credit_card_settle_tb";
        QTest::newRow("payments") << "payment_tb";
    }

    void settleNowWithATableLocked()
    {
        QFETCH(QString, table);
        QVERIFY(quiet());
        // An item row of a payment of s1.
        const char *s1Item = "SELECT s.id FROM credit_card_settle_tb s JOIN payment_tb p ON p.id = s.payment_id "
                             "WHERE p.store=? LIMIT 1";
        if (db().scalar(s1Item, {s1()}).toString().isEmpty()) {
            const int before = doneRuns();
            QCOMPARE(settleNow({authorise(InPayGateway::TestCards::kVisaApproved, "5", nowMs() - 1000)})
                         .attribute("type"),
                     QStringLiteral("result"));
            QVERIFY(runsEnded(before));
        }
        const QString itemId = db().scalar(s1Item, {s1()}).toString();
        QVERIFY(!itemId.isEmpty());

        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "6", nowMs() + 86400000);
        const qint64 settle = payment(id).value("settle_utc").toLongLong();
        const int logRows = db().count("credit_card_settle_tb");
        const int cards = db().count("credit_card_tb");

        TableLock lock(db().name(), table, 2 * kAnswerWaitMs);
        QVERIFY(lock.waitLocked());
        QElapsedTimer t;
        t.start();
        const QString sent = m_t1.sendXml(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'>"
                                                         "<item payment_id='%1'/></query></iq>").arg(id));
        // A read of the log whose access check cannot be made answers nothing.
        const QString read = m_t1b.sendXml(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsettle'>"
                                                          "<item id='%1'/></query></iq>").arg(itemId));
        const QString why = othersServedWhileLocked(lock, &m_t1, sent);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Both give up after the lock wait, with the lock still held.
        const QDomElement g = m_t1b.waitReply(read);
        QCOMPARE(g.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(g).isEmpty());

        const QDomElement r = m_t1.waitReply(sent);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY2(t.elapsed() >= kLockWait * 1000 - 200, qPrintable(QString::number(t.elapsed())));
        const QDomElement error = r.firstChildElement("error");
        QCOMPARE(error.attribute("type"), QStringLiteral("wait"));
        QVERIFY(!error.firstChildElement("resource-constraint").isNull());
        QVERIFY2(error.firstChildElement("text").text().contains("gave up"), qPrintable(TestStation::toText(r)));
        QVERIFY(!TestStation::toText(r).contains("not found"));

        // Nothing written, nothing run after it: the runs it started gave up
        // on the lock too (before it goes).
        auto idle = [&] { return !handler()->gatewayWorker()->isBusy() && !handler()->terminalWorker()->isBusy(); };
        QVERIFY(waitUntil([&] { return idle() && (QTest::qWait(500), idle()); }));
        lock.release();
        QCOMPARE(payment(id).value("settle_utc").toLongLong(), settle);
        QCOMPARE(db().count("credit_card_settle_tb"), logRows);
        QCOMPARE(db().count("credit_card_tb"), cards);
        QVERIFY(!handler()->gatewayWorker()->isBusy());
        QVERIFY(!handler()->terminalWorker()->isBusy());

        // Once the lock is gone the same request goes through.
        const int runs = doneRuns();
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(runsEnded(runs));
        QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
    }

    // Three stations of the store settle the same payments at once, ten
    // requests each sent without waiting, naming the payments in opposite
    // orders: each request is answered with its rows (a deadlock between
    // two of them is tried again, never answered), and each payment is
    // captured once.
    void settleNowAtOnce()
    {
        const QString a = authorise(InPayGateway::TestCards::kVisaApproved, "3", nowMs() + 86400000);
        const QString b = authorise(InPayGateway::TestCards::kVisaApproved, "4", nowMs() + 86400000);
        const int runs = doneRuns();
        const int each = 10;
        const QList<TestStation *> stations{&m_t1, &m_t1b, &m_other};
        QList<QStringList> sent;
        for (int i = 0; i < stations.size(); ++i)
            sent << QStringList();
        for (int k = 0; k < each; ++k)
            for (int i = 0; i < stations.size(); ++i)
                sent[i] << stations.at(i)->sendXml(
                    QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'><item payment_id='%1'/>"
                                   "<item payment_id='%2'/></query></iq>").arg((i + k) % 2 ? a : b, (i + k) % 2 ? b : a));
        for (int i = 0; i < stations.size(); ++i) {
            for (const QString &id : sent.at(i)) {
                // Once both are captured, nothing is due: said so.
                const QDomElement r = stations.at(i)->waitReply(id);
                QVERIFY2(r.attribute("type") == QLatin1String("result")
                             || zvstanza::errorCondition(r) == QLatin1String("item-not-found"),
                         qPrintable(TestStation::toText(r)));
                QCOMPARE(items(r).size(), 2);
            }
        }
        QVERIFY(runsEnded(runs, 2 * each * stations.size()));
        QVERIFY(quiet());
        for (const QString &id : {a, b}) {
            QCOMPARE(itemRows(id).size(), 1);
            QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE'", {id}), 1);
        }
    }

    // Timer-driven runs wait for a locked table on a thread of their own:
    // the stations are served meanwhile, and once the lock is gone the due
    // payment is captured.
    void timedRunsWaitOffTheEventLoop()
    {
        InBandServer *server = m_server->server();
        QVERIFY(quiet());
        server->setCreditCardSettleInterval(150);
        handler()->init();
        QString id;
        {
            TableLock lock(db().name(), QStringLiteral("credit_card_settle_tb"), 2 * kAnswerWaitMs);
            QVERIFY(lock.waitLocked());
            id = authorise(InPayGateway::TestCards::kVisaApproved, "9", nowMs() - 10);
            server->setEnableCreditCardSettle(true);
            // Rounds until a timed run has been seen at work on the lock.
            bool seenBusy = false;
            const QString why = othersServedWhileLocked(lock, nullptr, QString(), [&] {
                return seenBusy = seenBusy || handler()->gatewayWorker()->isBusy();
            });
            QVERIFY2(why.isEmpty(), qPrintable(why));
            lock.release();
        }
        QVERIFY(waitUntil([&] { return itemStatus(id) == QLatin1String("DONE"); }, kLockWait * 3000 + kAnswerWaitMs));
        QCOMPARE(payment(id).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        server->setEnableCreditCardSettle(false);
        QVERIFY(waitUntil([&] { return !handler()->gatewayWorker()->isBusy() && !handler()->terminalWorker()->isBusy(); }));
        server->setCreditCardSettleInterval(900000);
        handler()->init();
    }

    void settlementSchedule()
    {
        const QString ns = QStringLiteral("urn:xmpp:zvcreditcardsettleschedule");
        const QString path = s1() + QStringLiteral("/creditcardsettleschedule_tb");
        const QDomElement first = m_t1.request(QStringLiteral("<iq type='get'><query xmlns='%1' store='%2'>"
                                                              "<item id='{none}'/></query></iq>").arg(ns, s1()));
        QCOMPARE(first.attribute("type"), QStringLiteral("result"));
        QCOMPARE(QJsonDocument::fromJson(query(first).attribute("version").toUtf8()).object().value(path).toInt(), -1);

        const QDomElement r = m_t1.request(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>"
                                                          "<item status='ACTIVE' time='23:30' bjid='%2'/>"
                                                          "<item time='01:00' bjid='%2'/></query></iq>")
                                               .arg(ns, s1()));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(r).size(), 2);
        const QString id = items(r).value(0).attribute("id");
        QVERIFY(id.startsWith('{'));
        QCOMPARE(items(r).value(1).attribute("status"), QStringLiteral("ERROR"));
        const int version = QJsonDocument::fromJson(query(r).attribute("version").toUtf8()).object().value(path).toInt();
        QVERIFY(version >= 0);
        QCOMPARE(db().count("credit_card_settle_schedule_tb"), 1);
        QCOMPARE(db().count("change_list_tb", "name='HANDLER INSERT ERROR'"), 1);
        // The store's other till gets the row stored, not the one refused.
        const QDomElement push = m_t1b.waitFor([&](const QDomElement &e) { return query(e).namespaceURI() == ns; });
        QVERIFY(!push.isNull());
        QCOMPARE(items(push).size(), 1);
        QCOMPARE(items(push).value(0).attribute("id"), id);
        QVERIFY(m_t2.receivesNothing(200));

        const QDomElement g = m_t1b.request(QStringLiteral("<iq type='get'><query xmlns='%1' store='%2'>"
                                                           "<item id='%3'/></query></iq>").arg(ns, s1(), id));
        QCOMPARE(items(g).value(0).attribute("time"), QStringLiteral("23:30"));
        QCOMPARE(QJsonDocument::fromJson(query(g).attribute("version").toUtf8()).object().value(path).toInt(), version);

        // Another store's station can neither read (it finds no schedule
        // under that id) nor overwrite it.
        QCOMPARE(m_t2.request(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'><item id='%3' "
                                             "status='X'/></query></iq>").arg(ns, jid("s2"), id))
                     .attribute("type"),
                 QStringLiteral("error"));
        const QDomElement theirs = m_t2.request(QStringLiteral("<iq type='get'><query xmlns='%1' store='%2'><item id='%3'/>"
                                                               "</query></iq>").arg(ns, jid("s2"), id));
        QCOMPARE(theirs.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(theirs).size(), 0);
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_schedule_tb WHERE id=?", {id}).toString(),
                 QStringLiteral("ACTIVE"));

        // The id search.
        const QDomElement s = m_t1.request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsettleschedulesearch' "
                           "sql=\"SELECT id FROM credit_card_settle_schedule_tb WHERE time='23:30'\"/></iq>"));
        QCOMPARE(s.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(s).size(), 1);
        QCOMPARE(items(s).first().attribute("id"), id);
    }

    // A stop while a settlement run waits for a card gateway that does not
    // answer: the stop waits for the run a step's time (and ends the run's
    // database sessions then), no longer, and says that a thread of the
    // server still runs (the process ends without letting the server go).
    // The run ends once the gateway answers. Last: it stops the server.
    void stopWhileACaptureWaitsForTheGateway()
    {
        struct HangingGateway : InPayGateway::TestGateway
        {
            std::atomic<bool> entered{false};
            QSemaphore answer;
            InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                            const InPayGateway::StatusNote &note) override
            {
                if (rq.method == InPay::Retail::Capture) {
                    entered = true;
                    answer.acquire();
                }
                return InPayGateway::TestGateway::exchange(rq, check, note);
            }
        } gateway;
        InPayGateway::setTransport(&gateway);
        auto restore = qScopeGuard([&] {
            gateway.answer.release(100);
            m_stores.stop();
            InPayGateway::setTransport(nullptr);
        });
        const QString id = authorise(InPayGateway::TestCards::kVisaApproved, "9.5", nowMs() - 1000);
        QCOMPARE(payment(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(settleNow({id}).attribute("type"), QStringLiteral("result"));
        QVERIFY(waitUntil([&] { return gateway.entered.load(); }));

        QElapsedTimer stopping;
        stopping.start();
        m_server->server()->shutdown(2000);
        const qint64 took = stopping.elapsed();
        qInfo("stopped in %lld ms while the gateway held the capture", took);
        QVERIFY2(took < 20000, qPrintable(QString::number(took)));
        QVERIFY(m_server->server()->threadsLeft());
        // The gateway answers: the run ends, and the server can go.
        gateway.answer.release();
    }
};

QTEST_GUILESS_MAIN(TestSettlement)
#include "tst_settlement.moc"
