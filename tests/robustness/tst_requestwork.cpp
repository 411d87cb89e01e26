// What a station's request writes for its store is one transaction, with
// one confirmation against the store's holder row right before its COMMIT.
// A transaction that the database rolls back for a deadlock takes the
// request's earlier rows with it: the request runs again as a whole, and
// what the lost run would have sent is never sent. A statement that gives
// up waiting for a lock undoes only itself: its row is answered as an
// error, the request's other rows are stored. What a request wrote is
// stored before a card gateway is called.
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include "holder.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
using zvstanza::itemValues;
using zvstanza::query;

const QString kLinesNs = QStringLiteral("urn:xmpp:zvorderdetails");

QString linesSet(const QString &store, const QStringList &ids)
{
    QString rows;
    for (const QString &id : ids)
        rows += QStringLiteral("<item id='%1' order_id='work-order' store='%2' name='%1' count='1'/>").arg(id, store);
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>%2</query></iq>")
        .arg(store, rows);
}

// Waits until a session other than the test's waits for a lock.
bool serverWaits(TestDatabase &db)
{
    // (The table is read afresh only 0.1 s after its last read.)
    for (int i = 0; i < 60; ++i) {
        QTest::qWait(150);
        if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'"))
                .toInt()
            > 0)
            return true;
    }
    return false;
}

// Store "shop" with its tills t1 and t2, both logged in.
StoreTills::Plan shopOfTwo(TestStation **t1, TestStation **t2)
{
    return StoreTills::Plan().store("shop", {"t1", "t2"}).logins({{t1, "t1"}, {t2, "t2"}});
}

// Store "shop" with its till t1 logged in, on a server whose sessions wait
// for a lock one second at most.
StoreTills::Plan shopWaitingASecond(TestStation **t1)
{
    return StoreTills::Plan().setting("database_lock_wait_seconds", 1).store("shop", {"t1"}).logins({{t1, "t1"}});
}

// The built-in test gateway that, as each call arrives, asks the database
// whether the calling connection holds rows it wrote and has not committed.
struct WatchingGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        if (rq.method != InPay::Retail::Lookup) {
            QSqlQuery self(InPayGateway::settings().database());
            const bool known = self.exec(QStringLiteral("SELECT CONNECTION_ID()")) && self.next();
            Holder watcher(database);
            const int open = known ? watcher.rows(QStringLiteral("SELECT * FROM information_schema.INNODB_TRX "
                                                                 "WHERE trx_mysql_thread_id = ? AND trx_rows_modified > 0"),
                                                  {self.value(0)})
                                   : -1;
            uncommitted.append(open);
        }
        return TestGateway::exchange(rq, check, note);
    }
    QString database;
    QList<int> uncommitted; // by call: the caller's transactions with rows not committed
};
} // namespace

class TestRequestWork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    // The request's second line waits for a gap the test holds; then the
    // test asks for the first line's row, which the request's transaction
    // wrote: a deadlock, and the request's transaction, the lighter one,
    // is rolled back with its first line. The request runs again: both
    // lines stored once, one answer, and the other station gets the lines
    // once, never the first run's.
    void aDeadlockRunsTheWholeRequestAgain()
    {
        StoreTills stores;
        TestStation *t1 = nullptr, *t2 = nullptr;
        TestServer *server = stores.start(shopOfTwo(&t1, &t2));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop = server->jid("shop");
        // Rows that part the gaps: the second line's gap is not the first's.
        QVERIFY(db.exec(QStringLiteral("INSERT INTO order_detail_tb (id, order_id, store) VALUES ('line-a5', 'x', ?), "
                                       "('line-c', 'x', ?)"),
                        {shop, shop}));
        QVERIFY(db.exec(QStringLiteral("CREATE TABLE zv_weight (id INT PRIMARY KEY) ENGINE=InnoDB")));

        // The test's session has written many rows: a deadlock rolls back
        // the lighter side, the request's.
        Holder other(db.name());
        QStringList values;
        for (int i = 1; i <= 300; ++i)
            values << QStringLiteral("(%1)").arg(i);
        QVERIFY(other.exec(QStringLiteral("BEGIN")));
        QVERIFY(other.exec(QStringLiteral("INSERT INTO zv_weight (id) VALUES ") + values.join(QLatin1Char(','))));
        QCOMPARE(other.rows(QStringLiteral("SELECT * FROM order_detail_tb WHERE id = 'line-b' FOR UPDATE")), 0);

        t2->clear();
        const QString id = t1->sendXml(linesSet(shop, {"line-a", "line-b"}));
        QVERIFY(serverWaits(db));
        // Returns once the request's transaction is gone: its first line went with it.
        QCOMPARE(other.rows(QStringLiteral("SELECT * FROM order_detail_tb WHERE id = 'line-a' FOR UPDATE")), 0);
        QVERIFY(other.exec(QStringLiteral("ROLLBACK")));

        const QDomElement reply = t1->waitFor([&](const QDomElement &e) {
            return e.attribute("id") == id && query(e).namespaceURI() == kLinesNs;
        }, 10000);
        QVERIFY2(reply.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(reply)));
        QCOMPARE(reply.attribute("to"), t1->fullJid());
        QCOMPARE(itemValues(reply, "id"), (QStringList{"line-a", "line-b"}));
        QCOMPARE(db.count("order_detail_tb", "id IN ('line-a', 'line-b')"), 2);

        // The orders are announced after the lines: by then every line push is in.
        // Each station of the store (the sender's account too) has the lines once.
        for (TestStation *station : {t1, t2}) {
            QVERIFY(!station->waitFor([&](const QDomElement &e) {
                           return e.attribute("id") == id && query(e).namespaceURI() == QLatin1String("urn:xmpp:zvorder");
                       }).isNull());
            QList<QDomElement> pushed;
            for (const QDomElement &e : station->takeAll())
                if (e.attribute("id") == id && query(e).namespaceURI() == kLinesNs)
                    pushed << e;
            QCOMPARE(pushed.size(), 1);
            QCOMPARE(pushed.first().attribute("type"), QStringLiteral("result"));
            QCOMPARE(itemValues(pushed.first(), "id"), (QStringList{"line-a", "line-b"}));
        }
        stores.stop();
    }

    // A line that waits for a lock past the session's lock wait is answered
    // as the request's error; that statement alone is undone, and the lines
    // before and after it in the same transaction are stored.
    void aLineHeldPastTheLockWaitIsTheOnlyOneLost()
    {
        StoreTills stores;
        TestStation *t1 = nullptr;
        TestServer *server = stores.start(shopWaitingASecond(&t1));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop = server->jid("shop");
        QVERIFY(db.exec(QStringLiteral("INSERT INTO order_detail_tb (id, order_id, store) VALUES ('line-a5', 'x', ?), "
                                       "('line-b5', 'x', ?)"),
                        {shop, shop}));
        Holder holder(db.name());
        QVERIFY(holder.exec(QStringLiteral("BEGIN")));
        QCOMPARE(holder.rows(QStringLiteral("SELECT * FROM order_detail_tb WHERE id = 'line-b' FOR UPDATE")), 0);

        const QDomElement reply = t1->request(linesSet(shop, {"line-a", "line-b", "line-c"}), 15000);
        QVERIFY2(reply.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(reply)));
        QVERIFY2(TestStation::toText(reply).contains(QLatin1String("Lock wait timeout")),
                 qPrintable(TestStation::toText(reply)));
        QVERIFY(holder.exec(QStringLiteral("ROLLBACK")));
        QCOMPARE(db.count("order_detail_tb", "id IN ('line-a', 'line-c')"), 2);
        QCOMPARE(db.count("order_detail_tb", "id = 'line-b'"), 0);
        stores.stop();
    }

    // The store's holder row is held at the database's console past the
    // session's lock wait: the request's commit cannot be confirmed. The
    // order set is answered as that, in the database's words (a lock wait:
    // resource-constraint), not as a failure of its first row; each row is
    // answered in its place marked "ERROR", and nothing of it is stored.
    void aConfirmationThatCannotBeMadeIsAnsweredAsSuch()
    {
        StoreTills stores;
        TestStation *t1 = nullptr;
        TestServer *server = stores.start(shopWaitingASecond(&t1));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop = server->jid("shop");
        Holder console(db.name());
        QVERIFY(console.exec(QStringLiteral("BEGIN")));
        QCOMPARE(console.rows(QStringLiteral("SELECT * FROM store_holder_tb WHERE store = ? FOR UPDATE"), {shop}), 1);
        const QDomElement reply = t1->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'>"
                           "<item store='%1' order_id='c1' status='OPEN'/><item store='%1' order_id='c2' status='OPEN'/>"
                           "</query></iq>")
                .arg(shop),
            15000);
        QVERIFY(console.exec(QStringLiteral("ROLLBACK")));
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        const QString text = zvstanza::errorText(reply);
        QVERIFY2(text.contains(QLatin1String("could not be confirmed")) && text.contains(QLatin1String("Lock wait timeout"))
                     && !text.contains(QLatin1String("error inserting")),
                 qPrintable(text));
        QCOMPARE(zvstanza::errorCondition(reply), QStringLiteral("resource-constraint"));
        QCOMPARE(itemValues(reply, "order_id"), (QStringList{"c1", "c2"}));
        QCOMPARE(itemValues(reply, "status"), (QStringList{"ERROR", "ERROR"}));
        QCOMPARE(db.count("order_tb", "order_id IN ('c1', 'c2')"), 0);
        stores.stop();
    }

    // A row the database refuses (a value too long for its column, in
    // strict mode) undoes its own statement only: the request's
    // transaction goes on, the rows before and after it are stored with one
    // confirmation, and the sender is answered with the refusal. The
    // connection serves the next request as before.
    void aRowTheDatabaseRefusesIsTheOnlyOneLost()
    {
        StoreTills stores;
        TestStation *t1 = nullptr;
        TestServer *server = stores.start(StoreTills::Plan().store("shop", {"t1"}).logins({{&t1, "t1"}}));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop = server->jid("shop");
        auto versions = [&](const QStringList &tables) {
            QString rows;
            for (const QString &table : tables)
                rows += QStringLiteral("<item bjid='%1' table_name='%2' version='3' status='v'/>").arg(shop, table);
            return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvversion' store='%1'>%2</query></iq>")
                .arg(shop, rows);
        };
        auto confirmed = [&] {
            return db.scalar(QStringLiteral("SELECT writes FROM store_holder_tb WHERE store = ?"), {shop}).toInt();
        };
        const int before = confirmed();
        const QDomElement reply = t1->request(versions({"kept-1", QString(300, QLatin1Char('x')), "kept-2"}));
        QVERIFY2(reply.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(reply)));
        QVERIFY2(TestStation::toText(reply).contains(QLatin1String("Data too long")), qPrintable(TestStation::toText(reply)));
        QCOMPARE(db.count("version_tb", "table_name IN ('kept-1', 'kept-2')"), 2);
        QCOMPARE(db.count("version_tb", "LENGTH(table_name) > 200"), 0);
        QCOMPARE(confirmed() - before, 1);

        const QDomElement next = t1->request(versions({"kept-3"}));
        QVERIFY2(next.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(next)));
        QCOMPARE(db.count("version_tb", "table_name = 'kept-3'"), 1);
        stores.stop();
    }

    // A request thread's connection runs without autocommit: a till's
    // reads leave their transaction open behind their answer, holding the
    // tables they read against a change of the table (another process's
    // index build, a LOCK TABLES). It ends once the thread has had no
    // request for a moment (20 ms), so the table is free soon after the
    // answer (the LOCK TABLES may wait three seconds: a loaded machine may
    // run the thread late, never that late).
    void aTillsReadHoldsNoTableOnceAnswered()
    {
        StoreTills stores;
        TestStation *t1 = nullptr;
        TestServer *server = stores.start(StoreTills::Plan().store("shop", {"t1"}).logins({{&t1, "t1"}}));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop = server->jid("shop");
        QCOMPARE(t1->request(linesSet(shop, {"line-read"})).attribute("type"), QStringLiteral("result"));
        QVERIFY(db.exec(QStringLiteral("SET SESSION lock_wait_timeout = 3")));
        for (int round = 0; round < 3; ++round) {
            const QDomElement reply = t1->request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
                               "<item id='line-read'/></query></iq>")
                    .arg(shop));
            QVERIFY2(reply.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(reply)));
            QVERIFY2(TestStation::toText(reply).contains(QLatin1String("line-read")), qPrintable(TestStation::toText(reply)));
            QVERIFY2(db.exec(QStringLiteral("LOCK TABLES order_detail_tb WRITE")), "the read still holds its table");
            QVERIFY(db.exec(QStringLiteral("UNLOCK TABLES")));
        }
        stores.stop();
    }

    // The store's holder row names another run (a process that took the
    // store while this one still counts its lease as fresh): the request's
    // lines are written in its transaction, but its COMMIT is refused at the
    // confirmation. Nothing is stored, the sender is answered with why, and
    // no station is told the lines were stored (what the stations get is
    // the failed answer, as for any write that failed).
    void aRequestOfAStoreTakenMeanwhileStoresNothing()
    {
        StoreTills stores;
        TestStation *t1 = nullptr, *t2 = nullptr;
        TestServer *server = stores.start(shopOfTwo(&t1, &t2));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop = server->jid("shop");
        QCOMPARE(t1->request(linesSet(shop, {"line-held"})).attribute("type"), QStringLiteral("result"));
        QVERIFY(db.exec(QStringLiteral("UPDATE store_holder_tb SET holder = 'elsewhere:5222', run = 'other-run' "
                                       "WHERE store = ?"),
                        {shop}));
        t2->clear();
        const QDomElement reply = t1->request(linesSet(shop, {"line-lost", "line-lost-2"}));
        QVERIFY2(reply.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(reply)));
        QVERIFY2(TestStation::toText(reply).contains(QLatin1String("no longer holds the stores of the request")),
                 qPrintable(TestStation::toText(reply)));
        QCOMPARE(db.count("order_detail_tb", "id IN ('line-lost', 'line-lost-2')"), 0);
        QTest::qWait(300);
        for (const QDomElement &e : t2->takeAll())
            QVERIFY2(e.attribute("id") != reply.attribute("id") || query(e).namespaceURI() != kLinesNs
                         || e.attribute("type") == QLatin1String("error"),
                     qPrintable(TestStation::toText(e)));
        stores.stop();
    }

    // A card sale: the request's claim of the operation (and whatever else
    // it wrote before) is committed when the gateway is called, not held in
    // the request's transaction.
    void whatTheRequestWroteIsStoredBeforeTheGatewayCall()
    {
        StoreTills stores;
        TestStation *t1 = nullptr;
        WatchingGateway gateway;
        TestServer *server = stores.start(StoreTills::Plan().store("shop", {"t1"}).logins({{&t1, "t1"}}));
        QVERIFY(server);
        const QString shop = server->jid("shop");
        QVERIFY(stores.add(StoreTills::Plan().gatewayAccount("gw-shop", shop, "ACC-shop", "SECRET")));
        gateway.database = server->database().name();
        InPayGateway::setTransport(&gateway);
        auto restore = qScopeGuard([] { InPayGateway::setTransport(nullptr); });
        const QDomElement reply = t1->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='P-work' "
                           "use_gateway='1' gateway_action='SALE' card_number='%2' month='12' year='2030' cvv2='4827' "
                           "total='12.5' order_id='work-order' status='NEW'/></query></iq>")
                .arg(shop, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved)),
            20000);
        QVERIFY2(reply.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(reply)));
        QCOMPARE(items(reply).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(gateway.uncommitted, QList<int>{0});
        stores.stop();
    }
};

QTEST_GUILESS_MAIN(TestRequestWork)
#include "tst_requestwork.moc"
