// Card sales whose process was killed (SIGKILL) after the gateway charged
// them and before their card row was stored (a trigger holds the row, then
// refuses it): the built-in gateway's ledger, in the database, is what was
// charged. Another process that serves the store afterwards records each
// charge as it was made and never charges it again: a repeat with another
// amount and order is refused and the earlier charge recorded; a repeat
// after the store's gateway row moved to another merchant account finds
// the charge at the account it went through; another store's spelling of
// the payment id takes nothing of it; an authorisation of the same payment
// id is refused, not charged; another store's cash write under the payment
// id is refused, and the charge is recorded for the store that made it; and
// a charge no till sends again is recorded by a process that starts,
// without any request, of the time it was charged.
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <utility>

#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "serverprocesses.h"
#include "testdatabase.h"
#include "teststation.h"

namespace {
using zvstanza::errorCondition;
using zvstanza::errorText;
using zvstanza::items;

const QString kDomain = QStringLiteral("zorvik");
const int kLeaseSeconds = 3;

QString sale(const QString &store, const QString &id, const QString &total, const QString &order,
            const QString &action = QStringLiteral("SALE"))
{
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                          "use_gateway='1' gateway_action='%6' card_number='%3' month='12' year='2030' cvv2='123' "
                          "total='%4' order_id='%5' status='NEW'/></query></iq>")
        .arg(store, id, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), total, order, action);
}

// One sale in flight when its process is killed.
struct Sale
{
    QString store;
    QString till;
    QString id;
    QString order;
};
}

class TestKilledHolder : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<ServerProcesses> m_processes;
    quint16 m_port = 0; // the process that serves the stores afterwards
    // When the sales were sent, and when their process was killed.
    QDateTime m_sentAt;
    QDateTime m_killedAt;

    QString jid(const QString &name) const { return name + "@" + kDomain; }

    // A store with its till and its merchant account (a gate_way_tb row
    // of its own, naming `account`).
    bool addStore(const QString &store, const QString &till, const QString &account)
    {
        return m_db->exec("INSERT INTO user_tb (gid) VALUES (?), (?)", {jid(store), jid(till)})
            && m_db->exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                          {jid(store), jid(till)})
            && m_db->exec("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, "
                          "use_test_gateway, status) VALUES (?, 'BluePay', 'own', ?, ?, 'KEY', 'TEST', 0, 'ACTIVE')",
                          {"gw-" + store, jid(store), account});
    }

    int ledgerCharges(const QString &order)
    {
        return m_db->count("test_gateway_ledger_tb", "order_id=? AND method=?", {order, int(InPay::Retail::Sale)});
    }
    QString ledgerTransaction(const QString &order)
    {
        return QStringLiteral("TG%1").arg(m_db->scalar("SELECT seq FROM test_gateway_ledger_tb WHERE order_id=? "
                                                       "AND method=?",
                                                       {order, int(InPay::Retail::Sale)})
                                              .toLongLong(),
                                          10, 10, QLatin1Char('0'));
    }

    // The sales, each of 10.00 from its store's till, on a process of their
    // own that is killed once the gateway charged all of them, while their
    // card rows wait at the database. Their stores' holds have lapsed when
    // it returns.
    bool chargeAndKill(const QString &name, const QList<Sale> &sales)
    {
        quint16 port = 0;
        if (!m_processes->start(name, m_db->name(), TestDatabase::userText(), port,
                                {{"store_lease_seconds", kLeaseSeconds}}))
            return false;
        QProcess *process = m_processes->last();
        QStringList ids;
        for (const Sale &s : sales)
            ids << QStringLiteral("'%1'").arg(s.id);
        if (!m_db->exec(QStringLiteral("CREATE TRIGGER hold_card_row BEFORE INSERT ON credit_card_tb FOR EACH ROW "
                                       "BEGIN IF NEW.payment_id IN (%1) AND NEW.status = 'APPROVED' THEN "
                                       "DO SLEEP(4); SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'card row refused'; "
                                       "END IF; END")
                            .arg(ids.join(QStringLiteral(", ")))))
            return false;
        QList<TestStation *> tills;
        bool sent = true;
        m_sentAt = QDateTime::currentDateTime();
        for (const Sale &s : sales) {
            auto *till = new TestStation;
            tills << till;
            sent = sent && till->login(s.till, kDomain, "pw", port);
            if (sent)
                till->sendXml(sale(jid(s.store), s.id, QStringLiteral("10"), s.order));
        }
        const bool charged = sent && waitUntil([&] {
            for (const Sale &s : sales)
                if (ledgerCharges(s.order) != 1)
                    return false;
            return true;
        }, 20000);
        QTest::qWait(300);
        m_processes->kill(process);
        m_killedAt = QDateTime::currentDateTime();
        qDeleteAll(tills);
        m_db->exec("DROP TRIGGER hold_card_row");
        if (!charged)
            return false;
        // Nothing recorded the charges; their holds lapse.
        for (const Sale &s : sales)
            if (m_db->count("payment_tb", "id=?", {s.id}) != 0
                || m_db->count("credit_card_tb", "payment_id=? AND status='APPROVED'", {s.id}) != 0)
                return false;
        return waitUntil([&] {
            for (const Sale &s : sales)
                if (m_db->count("store_holder_tb", "store=? AND lease_until > NOW(3)", {jid(s.store)}) != 0)
                    return false;
            return true;
        }, 15000);
    }

    // The request sent again while the answer says the operation is in
    // progress (the killed holder's hold and margin running out).
    QDomElement untilNotInProgress(TestStation &till, const QString &request)
    {
        QDomElement r;
        QElapsedTimer t;
        t.start();
        do {
            r = till.request(request, 20000);
            if (r.attribute("type") != QLatin1String("error") || !errorText(r).contains(QLatin1String("in progress")))
                return r;
            QTest::qWait(250);
        } while (t.elapsed() < 20000);
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_db.reset(new TestDatabase(false));
        m_processes.reset(new ServerProcesses(kDomain));
        QVERIFY(m_processes->start("after", m_db->name(), TestDatabase::userText(), m_port,
                                   {{"store_lease_seconds", kLeaseSeconds}}));
        QVERIFY(addStore("amt", "t-amt", "ACC-AMT"));
        QVERIFY(addStore("acct", "t-acct", "ACC-ACCT"));
        // shop1 and shop2 share a merchant account; shop3 and shop4 have
        // their own.
        QVERIFY(addStore("shop1", "t-shop1", "ACC-SHARED"));
        QVERIFY(addStore("shop2", "t-shop2", "ACC-SHARED"));
        QVERIFY(addStore("shop3", "t-shop3", "ACC-3"));
        QVERIFY(addStore("shop4", "t-shop4", "ACC-4"));
        QVERIFY(addStore("left", "t-left", "ACC-LEFT"));
        // A card row an earlier version left carrying its payment as sent.
        QVERIFY(m_db->exec("INSERT INTO credit_card_tb (id, store, action, payment_id, status, amount, ext_info) "
                           "VALUES ('c-carried', ?, 'SALE', 'P-old', 'APPROVED', '5.00', "
                           "'{\"payment\":{\"first_name\":\"Zelda\",\"addr1\":\"12 Elm St\",\"month\":\"12\"}}')",
                           {jid("left")}));
        // The database is one of before: the cleaning of such rows is not
        // done yet (the process started above found none).
        QVERIFY(m_db->exec("DELETE FROM server_task_tb"));
        QVERIFY(addStore("sa", "t-sa", "ACC-SA"));
        QVERIFY(addStore("oc1", "t-oc1", "ACC-OC1"));
        QVERIFY(addStore("oc2", "t-oc2", "ACC-OC2"));
        QVERIFY(chargeAndKill("killed", {{"amt", "t-amt", "P-amt", "o-amt-1"},
                                         {"acct", "t-acct", "P-acct", "o-acct-1"},
                                         {"shop1", "t-shop1", "PE-s", "o-shop1"},
                                         {"shop3", "t-shop3", "PE-o", "o-shop3"},
                                         {"left", "t-left", "P-left", "o-left"},
                                         {"sa", "t-sa", "P-sa", "o-sa"},
                                         {"oc1", "t-oc1", "P-oc", "o-oc1"}}));
    }

    void cleanupTestCase() { m_processes.reset(); }

    // The till never got its answer and sends the payment again with
    // another amount and order: refused, and the earlier sale is recorded
    // as charged (10.00, its order, its gateway transaction).
    void aRepeatOfAnotherAmountRecordsTheCharge()
    {
        TestStation till;
        QVERIFY(till.login("t-amt", kDomain, "pw", m_port));
        const QDomElement r = untilNotInProgress(till, sale(jid("amt"), "P-amt", "100", "o-amt-2"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(errorText(r).contains(QLatin1String("already approved for 10.00")), qPrintable(TestStation::toText(r)));
        const QVariantMap payment = m_db->rows("SELECT * FROM payment_tb WHERE id='P-amt'").value(0);
        QCOMPARE(payment.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(payment.value("total").toDouble(), 10.0);
        QCOMPARE(payment.value("order_id").toString(), QStringLiteral("o-amt-1"));
        const QVariantMap card =
            m_db->rows("SELECT * FROM credit_card_tb WHERE id=?", {payment.value("transaction_id")}).value(0);
        QCOMPARE(card.value("amount").toString(), QStringLiteral("10.00"));
        QCOMPARE(card.value("order_id").toString(), QStringLiteral("o-amt-1"));
        QCOMPARE(card.value("transaction_id").toString(), ledgerTransaction("o-amt-1"));
        QCOMPARE(ledgerCharges("o-amt-1") + ledgerCharges("o-amt-2"), 1);
        QCOMPARE(m_db->count("card_claim_tb", "payment_id='P-amt'"), 0);
    }

    // The store's gateway row names another merchant account since the
    // charge: the repeat finds the charge at the account it went through,
    // and nothing is charged again.
    void theLookUpAsksTheAccountOfTheCall()
    {
        QVERIFY(m_db->exec("UPDATE gate_way_tb SET account_id='ACC-ACCT-NEW' WHERE id='gw-acct'"));
        TestStation till;
        QVERIFY(till.login("t-acct", kDomain, "pw", m_port));
        const QDomElement r = untilNotInProgress(till, sale(jid("acct"), "P-acct", "10", "o-acct-1"));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(ledgerCharges("o-acct-1"), 1);
        const QVariantMap payment = m_db->rows("SELECT * FROM payment_tb WHERE id='P-acct'").value(0);
        QCOMPARE(payment.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_db->scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {payment.value("transaction_id")})
                     .toString(),
                 ledgerTransaction("o-acct-1"));
    }

    // The payment id in another store's spelling, from a store that shares
    // the merchant account and from one that does not: refused, nothing
    // charged; the store that made the claim records its own charge.
    void anotherStoresSpellingTakesNothing()
    {
        TestStation t2, t4;
        QVERIFY(t2.login("t-shop2", kDomain, "pw", m_port));
        QVERIFY(t4.login("t-shop4", kDomain, "pw", m_port));
        for (const auto &other : {std::make_pair(&t2, QStringLiteral("shop2")), std::make_pair(&t4, QStringLiteral("shop4"))}) {
            const QString id = other.second == QLatin1String("shop2") ? QStringLiteral("PÉ-s") : QStringLiteral("PÉ-o");
            const QDomElement r = untilNotInProgress(*other.first, sale(jid(other.second), id, "10", "o-" + other.second));
            QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
            QCOMPARE(errorCondition(r), QStringLiteral("conflict"));
            QCOMPARE(ledgerCharges("o-" + other.second), 0);
            QCOMPARE(m_db->count("payment_tb", "store=?", {jid(other.second)}), 0);
        }
        for (const QString &shop : {QStringLiteral("shop1"), QStringLiteral("shop3")}) {
            const QString id = shop == QLatin1String("shop1") ? QStringLiteral("PE-s") : QStringLiteral("PE-o");
            TestStation till;
            QVERIFY(till.login("t-" + shop, kDomain, "pw", m_port));
            const QDomElement r = untilNotInProgress(till, sale(jid(shop), id, "10", "o-" + shop));
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
            const QVariantMap payment = m_db->rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0);
            QCOMPARE(payment.value("store").toString(), jid(shop));
            QCOMPARE(m_db->scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?",
                                  {payment.value("transaction_id")})
                         .toString(),
                     ledgerTransaction("o-" + shop));
            QCOMPARE(ledgerCharges("o-" + shop), 1);
        }
    }

    // The till sends the payment id again as an authorisation, on the
    // process that serves the store now: the sale charged is found, and the
    // authorisation is refused naming it; nothing more is charged.
    void anAuthorisationOfAChargedSaleIsRefused()
    {
        TestStation till;
        QVERIFY(till.login("t-sa", kDomain, "pw", m_port));
        const QDomElement r = untilNotInProgress(till, sale(jid("sa"), "P-sa", "10", "o-sa", "AUTH"));
        QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
        QCOMPARE(errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(errorText(r).contains(QLatin1String("SALE")), qPrintable(TestStation::toText(r)));
        QCOMPARE(ledgerCharges("o-sa"), 1);
        QCOMPARE(m_db->count("test_gateway_ledger_tb", "order_id='o-sa' AND method=?", {int(InPay::Retail::Authorize)}),
                 0);
        const QVariantMap payment = m_db->rows("SELECT * FROM payment_tb WHERE id='P-sa'").value(0);
        QCOMPARE(payment.value("gateway_action").toString(), QStringLiteral("SALE"));
        QCOMPARE(payment.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_db->scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {payment.value("transaction_id")})
                     .toString(),
                 ledgerTransaction("o-sa"));
    }

    // A till of another store writes a cash payment under the id of a sale
    // charged for store oc1 and not recorded (its process was killed): the
    // write is refused, and the charge ends recorded for oc1 (see the next
    // test, where a process that starts records it).
    void anotherStoresPlainWriteOfAChargedId()
    {
        TestStation till;
        QVERIFY(till.login("t-oc2", kDomain, "pw", m_port));
        const QDomElement r = till.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='P-oc' "
                           "total='10' method='CASH' status='PAID' order_id='o-oc2'/></query></iq>")
                .arg(jid("oc2")),
            20000);
        QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
        QCOMPARE(m_db->count("payment_tb", "id='P-oc' AND store=?", {jid("oc2")}), 0);
        QCOMPARE(ledgerCharges("o-oc1"), 1);
    }

    // No till sends the sale again: a process that starts records it,
    // without any request, of the time it was charged, and cleans the card
    // rows an earlier version left carrying their payment.
    void aProcessThatStartsRecordsTheCharge()
    {
        QCOMPARE(m_db->count("payment_tb", "id='P-left'"), 0);
        quint16 port = 0;
        QVERIFY(m_processes->start("starts", m_db->name(), TestDatabase::userText(), port,
                                   {{"store_lease_seconds", kLeaseSeconds}}));
        QVERIFY2(waitUntil([&] { return m_db->count("payment_tb", "id='P-left' AND status='APPROVED'") == 1; }, 20000),
                 qPrintable(m_processes->logTail("starts")));
        const QVariantMap payment = m_db->rows("SELECT * FROM payment_tb WHERE id='P-left'").value(0);
        QCOMPARE(payment.value("total").toDouble(), 10.0);
        QCOMPARE(payment.value("store").toString(), jid("left"));
        // Charged before its process was killed, recorded seconds later.
        const QDateTime createdOn =
            QDateTime::fromString(payment.value("created_on").toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        QVERIFY2(createdOn >= m_sentAt.addSecs(-1) && createdOn <= m_killedAt,
                 qPrintable(payment.value("created_on").toString() + QStringLiteral(", killed at ")
                            + m_killedAt.toString(Qt::ISODate)));
        // The sale of the id another store wrote meanwhile is oc1's.
        QVERIFY(waitUntil([&] { return m_db->count("payment_tb", "id='P-oc' AND status='APPROVED'") == 1; }, 20000));
        QCOMPARE(m_db->scalar("SELECT store FROM payment_tb WHERE id='P-oc'").toString(), jid("oc1"));
        QCOMPARE(ledgerCharges("o-oc1"), 1);
        QCOMPARE(m_db->scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {payment.value("transaction_id")})
                     .toString(),
                 ledgerTransaction("o-left"));
        QCOMPARE(ledgerCharges("o-left"), 1);
        QVERIFY(waitUntil([&] { return m_db->count("card_claim_tb") == 0; }, 5000));
        QVERIFY(waitUntil([&] {
            return m_db->scalar("SELECT ext_info FROM credit_card_tb WHERE id='c-carried'").toString().isEmpty();
        }, 10000));
        // The charge left was recorded before the card rows of earlier
        // versions were looked at.
        QVERIFY(waitUntil([&] {
            return m_processes->logTail("starts", 100000).contains(QLatin1String("card rows of earlier versions"));
        }, 10000));
        const QString log = m_processes->logTail("starts", 100000);
        const int recorded = log.indexOf(QLatin1String("charged payment recorded by the server"));
        const int looked = log.indexOf(QLatin1String("card rows of earlier versions"));
        QVERIFY2(recorded >= 0 && looked > recorded, qPrintable(m_processes->logTail("starts")));
    }

    // Once the card rows of earlier versions are cleaned, a process that
    // starts reads none of them: many card rows, the database's count of
    // the rows read of the table over the start of another process.
    void aLaterStartReadsNoCardRows()
    {
        QVERIFY(m_db->exec("INSERT INTO credit_card_tb (id, store, action, order_id, amount, status, ext_info) "
                           "SELECT CONCAT('c-many-', seq), ?, 'SALE', CONCAT('o-many-', seq), '1.00', 'APPROVED', '' "
                           "FROM seq_1_to_3000",
                           {jid("left")}));
        // A station's card row whose text only looks like one of before stays.
        QVERIFY(m_db->exec("INSERT INTO credit_card_tb (id, store, action, payment_id, status, amount, ext_info) "
                           "VALUES ('c-station', ?, 'SALE', 'P-station', 'APPROVED', '5.00', ?)",
                           {jid("left"), QStringLiteral("{\"payment\":{\"note\":\"the till's own\"}}")}));
        QVERIFY(m_db->exec("SET GLOBAL userstat=1"));
        auto off = qScopeGuard([this] { m_db->exec("SET GLOBAL userstat=0"); });
        auto rowsRead = [this] {
            return m_db->scalar("SELECT IFNULL(SUM(ROWS_READ), 0) FROM information_schema.TABLE_STATISTICS "
                                "WHERE TABLE_SCHEMA=? AND TABLE_NAME='credit_card_tb'",
                                {m_db->name()})
                .toLongLong();
        };
        const qint64 before = rowsRead();
        quint16 port = 0;
        QVERIFY(m_processes->start("again", m_db->name(), TestDatabase::userText(), port,
                                   {{"store_lease_seconds", kLeaseSeconds}}));
        QVERIFY2(waitUntil([&] {
                     return m_processes->logTail("again", 100000)
                         .contains(QLatin1String("card rows of earlier versions: none left to clean"));
                 }, 20000),
                 qPrintable(m_processes->logTail("again", 20)));
        const qint64 read = rowsRead() - before;
        QVERIFY2(read < 100, qPrintable(QStringLiteral("rows of credit_card_tb read: %1").arg(read)));
        // The count counts: a read of the whole table shows in it.
        const qint64 seen = rowsRead();
        QVERIFY(m_db->scalar("SELECT COUNT(*) FROM credit_card_tb WHERE ext_info IS NOT NULL").toInt() > 3000);
        QVERIFY(rowsRead() - seen >= 3000);
        QVERIFY(!m_db->scalar("SELECT ext_info FROM credit_card_tb WHERE id='c-station'").toString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestKilledHolder)
#include "tst_killedholder.moc"
