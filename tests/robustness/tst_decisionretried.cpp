// A decision on rows that two processes may write at once (a look-up under
// a locking read, then a write) that the database refuses for a conflict
// (a deadlock here; on a replicated cluster a commit that lost
// certification, where a locking read on one node does not hold back
// another) is taken again, and stores one result.
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QtTest>

#include "holder.h"
#include "testserver.h"
#include "teststation.h"

class TestDecisionRetried : public QObject
{
    Q_OBJECT

private:
    // A session of the test that is the deadlock's survivor: it has written
    // many rows (a deadlock rolls back the lighter side), holds the gap the
    // server's insert needs, and, once the server waits for it, asks for a
    // row the server locked.
    struct Survivor
    {
        explicit Survivor(const QString &database) : holder(database) {}
        Holder holder;

        bool weigh()
        {
            QStringList values;
            for (int i = 1; i <= 300; ++i)
                values << QStringLiteral("(%1)").arg(i);
            return holder.exec(QStringLiteral("BEGIN"))
                && holder.exec(QStringLiteral("INSERT INTO zv_weight (id) VALUES ") + values.join(QLatin1Char(',')));
        }
    };

    // Waits until a session other than the test's waits for a lock.
    static bool serverWaits(TestDatabase &db)
    {
        // (The server reads that table afresh only when it was last read
        // 0.1 s ago or more.)
        for (int i = 0; i < 60; ++i) {
            QTest::qWait(150);
            if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                                         "WHERE trx_state = 'LOCK WAIT'")).toInt() > 0)
                return true;
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    // A roster set makes a friend pair: the account rows locked, the pair
    // looked up, the row inserted. The insert is made to wait and then to
    // lose a deadlock: the pair is written on the next try, once.
    void friendPairAfterADeadlock()
    {
        TestServer server;
        QVERIFY(server.isStarted());
        TestDatabase &db = server.database();
        QVERIFY(server.createAccount("a", "pw"));
        QVERIFY(server.createAccount("b", "pw"));
        QVERIFY(db.exec(QStringLiteral("CREATE TABLE zv_weight (id INT PRIMARY KEY) ENGINE=InnoDB")));
        std::unique_ptr<TestStation> a(server.loggedIn("a"));
        QVERIFY(a);

        Survivor other(db.name());
        QVERIFY(other.weigh());
        // The gap of a's friend rows: the server's insert waits for it.
        QCOMPARE(other.holder.rows(QStringLiteral("SELECT id FROM roaster_tb WHERE gid_self = ? FOR UPDATE"),
                                   {server.jid("a")}),
                 0);
        const QString id = a->sendXml(QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'>"
                                                     "<item jid='%1'/></query></iq>")
                                          .arg(server.jid("b")));
        QVERIFY(serverWaits(db));
        // The server holds a's account row: this closes the circle, and the
        // server's transaction, the lighter one, is rolled back. This side
        // gets the row only once the server's transaction is gone.
        QCOMPARE(other.holder.rows(QStringLiteral("SELECT gid FROM user_tb WHERE gid = ? FOR UPDATE"),
                                   {server.jid("a")}),
                 1);
        QVERIFY(other.holder.exec(QStringLiteral("ROLLBACK")));

        // (The roster push comes first, under the request's id.)
        const QDomElement reply = a->waitFor([&](const QDomElement &e) {
            return e.attribute("id") == id && e.attribute("type") != QLatin1String("set");
        }, 10000);
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db.count("roaster_tb", "gid_self = ? AND gid_friend = ?", {server.jid("a"), server.jid("b")}), 1);
    }
};

QTEST_GUILESS_MAIN(TestDecisionRetried)
#include "tst_decisionretried.moc"
