// A database session lost in the middle of a request (ended by an operator's
// KILL, or with the whole database, crashed and started again) costs that
// request and nothing more: it is answered truthfully (an order answered
// as stored is stored, one answered as an error is not), and every later
// request of every store runs on a working session.
#include <QElapsedTimer>
#include <QtTest>

#include <signal.h>

#include "holder.h"
#include "privatemariadb.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::errorText;

QString orderSet(const QString &store, const QString &orderId)
{
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' store='%1' "
                          "status='OPEN' daily_sequence='-1' table_id='T1'/></query></iq>")
        .arg(store, orderId);
}

// The server's session that waits for a lock in a statement that `like`
// describes (0 while there is none).
qlonglong waitingSession(TestDatabase &db, const QString &like)
{
    // (The table is read afresh only 0.1 s after its last read.)
    QTest::qWait(150);
    return db.scalar(QStringLiteral("SELECT t.trx_mysql_thread_id FROM information_schema.INNODB_TRX t "
                                    "JOIN information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id "
                                    "WHERE t.trx_state = 'LOCK WAIT' AND (p.INFO LIKE ? OR t.trx_query LIKE ?) LIMIT 1"),
                     {like, like})
        .toLongLong();
}
} // namespace

class TestLostSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    // The session that confirms a request's commit (the call that checks
    // the store's holder row and commits) waits for that row, which a
    // session at the database's console holds, and is ended there with
    // KILL CONNECTION. The request is answered truthfully, and from then
    // on every order set of both stores on the process is stored.
    void theConfirmationsSessionKilled()
    {
        StoreTills stores;
        TestStation *t1 = nullptr, *t2 = nullptr;
        TestServer *server = stores.start(StoreTills::Plan()
                                              .store("shop1", {"till1"})
                                              .store("shop2", {"till2"})
                                              .logins({{&t1, "till1"}, {&t2, "till2"}}));
        QVERIFY(server);
        TestDatabase &db = server->database();
        const QString shop1 = server->jid("shop1"), shop2 = server->jid("shop2");
        for (TestStation *t : {t1, t2}) {
            const QString store = t == t1 ? shop1 : shop2;
            const QDomElement r = t->request(orderSet(store, QStringLiteral("first-") + store));
            QVERIFY2(r.attribute("type") == QLatin1String("set"), qPrintable(TestStation::toText(r)));
        }

        Holder console(db.name());
        QVERIFY(console.exec(QStringLiteral("BEGIN")));
        QCOMPARE(console.rows(QStringLiteral("SELECT * FROM store_holder_tb WHERE store = ? FOR UPDATE"), {shop1}), 1);
        const QString id = t1->sendXml(orderSet(shop1, QStringLiteral("killed")));
        qlonglong victim = 0;
        for (int i = 0; i < 60 && !victim; ++i)
            victim = waitingSession(db, QStringLiteral("%store_holder_tb%"));
        QVERIFY(victim > 0);
        QVERIFY(db.exec(QStringLiteral("KILL CONNECTION %1").arg(victim)));
        QTest::qWait(200);
        QVERIFY(console.exec(QStringLiteral("ROLLBACK")));
        const QDomElement killed = t1->waitReply(id, 20000);
        QVERIFY(!killed.isNull());
        const int stored = db.count("order_tb", "order_id = 'killed'");
        QVERIFY2(killed.attribute("type") == (stored ? QLatin1String("set") : QLatin1String("error")),
                 qPrintable(TestStation::toText(killed) + QStringLiteral(" (stored: %1)").arg(stored)));

        QStringList refused;
        for (int i = 0; i < 32; ++i) {
            TestStation *t = i % 2 ? t2 : t1;
            const QString store = i % 2 ? shop2 : shop1;
            const QString order = QStringLiteral("after-%1").arg(i);
            const QDomElement r = t->request(orderSet(store, order), 15000);
            if (r.attribute("type") != QLatin1String("set") || db.count("order_tb", "order_id = ?", {order}) != 1)
                refused << order + QStringLiteral(": ") + errorText(r);
        }
        QVERIFY2(refused.isEmpty(), qPrintable(QStringLiteral("%1 of 32 refused, first: %2")
                                                   .arg(refused.size())
                                                   .arg(refused.value(0))));
        stores.stop();
    }
};

QTEST_GUILESS_MAIN(TestLostSession)
#include "tst_lostsession.moc"
