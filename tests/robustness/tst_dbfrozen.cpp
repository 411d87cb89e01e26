// A database that stops answering, or that holds a global read lock, holds
// up only the requests that wait for it: the event loop goes on serving
// pings, logins and reads (they are answered before the waiting requests
// are); each waiting request is answered with type error once its session's
// lock wait or read time is past, and service comes back when the database
// does. Judged by order, not by a clock on a loaded machine.
//
// The MariaDB of the test command is shared by every test, so this test
// runs its own: mariadbd on a free loopback port with a temporary data
// folder (nothing but this test reaches it), stopped with SIGSTOP.
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include "logcapture.h"
#include "privatemariadb.h"
#include "robustfixture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestDbFrozen : public QObject
{
    Q_OBJECT
private:
    PrivateMariaDb m_db;
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr; // a till of store s1
    TestStation *m_b = nullptr; // a till of store s2
    TestStation *m_c = nullptr; // another till of store s2
    QString m_s1, m_s2;
    int m_ids = 0;

    QString orderSet(const QString &store)
    {
        ++m_ids;
        return QStringLiteral("<iq type='set' id='r%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item store='%2' order_id='f-%1' table_id='T1'/></query></iq>")
            .arg(m_ids)
            .arg(store);
    }
    QString orderGet(const QString &store, const QString &orderId)
    {
        return QStringLiteral("<iq type='get' id='g%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item order_id='%3'/></query></iq>")
            .arg(++m_ids)
            .arg(store, orderId);
    }
    // A ping of the station answered.
    bool pinged(TestStation *station)
    {
        const QDomElement r = station->request(
            QStringLiteral("<iq type='get' id='p%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(++m_ids));
        return r.attribute("type") == QLatin1String("result");
    }
    // Whether the station has the answer to `id` (not taken yet).
    static bool answered(TestStation *station, const QString &id)
    {
        for (const QDomElement &e : station->pending())
            if (e.attribute("id") == id)
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString installed = m_db.install();
        QVERIFY2(installed.isEmpty(), qPrintable(installed));
        QVERIFY(m_db.start());
        m_db.exportForFixtures();

        m_server = m_stores.start(StoreTills::Plan()
                                      // Long enough for the others' answers to come
                                      // first on a busy machine.
                                      .setting("database_lock_wait_seconds", 5)
                                      .setting("database_read_timeout_seconds", 2)
                                      .setting("station_read_seconds", 1)
                                      .store("s1", {"a1"})
                                      .accounts({"solo"})
                                      .store("s2", {"b1", "c1", "late"})
                                      .logins({{&m_a, "a1"}, {&m_b, "b1"}, {&m_c, "c1"}}));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
        if (!m_server)
            return;
        QCOMPARE(m_b->request(orderSet(m_s2)).attribute("type"), QStringLiteral("set"));
    }

    void cleanupTestCase()
    {
        m_db.thaw();
        m_stores.stop();
        m_db.stop();
    }

    // A backup holds every commit (its stage BLOCK_COMMIT) while a station
    // sets its vCard. The session that commits the request is ended while
    // it waits (an operator's KILL): nothing of it was committed, and the
    // request runs again with each of its writes alone, so the card's
    // transaction is committed by its own COMMIT, which waits past the lock
    // wait and is refused. The set is answered as an error, and nothing of
    // the card is stored.
    void vCardWhoseCommitIsRefused()
    {
        TestDatabase &database = m_server->database();
        QSqlDatabase db = database.db();
        const QString solo = m_server->jid("solo");
        TestStation station;
        QVERIFY(station.login(QStringLiteral("solo"), m_server->domain(), QStringLiteral("pw"), m_server->port()));
        // The login is written down for other processes first (a commit of
        // its own, which the backup would hold too).
        QVERIFY(QTest::qWaitFor([&] { return database.count("stream_jid_tb", "account = ?", {solo}) > 0; }, 5000));
        QTest::qWait(100);
        QSqlQuery backup(db);
        for (const char *stage : {"START", "FLUSH", "BLOCK_DDL", "BLOCK_COMMIT"})
            QVERIFY2(backup.exec(QStringLiteral("BACKUP STAGE ") + QLatin1String(stage)), qPrintable(backup.lastError().text()));
        auto end = qScopeGuard([&] { backup.exec(QStringLiteral("BACKUP STAGE END")); });
        const QString id = station.sendXml(QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'>"
                                                          "<NICKNAME>Held</NICKNAME></vCard></iq>"));
        qlonglong committing = 0;
        QVERIFY(QTest::qWaitFor([&] {
            committing = database.scalar("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO = 'COMMIT' "
                                         "AND STATE LIKE '%backup lock%' AND TIME_MS > 200 LIMIT 1",
                                         {database.name()})
                             .toLongLong();
            return committing > 0;
        }, 5000));
        QVERIFY(database.exec(QStringLiteral("KILL CONNECTION %1").arg(committing)));
        const QDomElement r = station.waitReply(id, 10000);
        QVERIFY(backup.exec(QStringLiteral("BACKUP STAGE END")));
        end.dismiss();
        QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("commit")), qPrintable(zvstanza::errorText(r)));
        QCOMPARE(database.count("vcard_tb", "jid = ?", {solo}), 0);
        // Once the backup is done, the same set is stored.
        const QDomElement again = station.request(QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'>"
                                                                 "<NICKNAME>Held</NICKNAME></vCard></iq>"));
        QVERIFY2(again.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(again)));
        QCOMPARE(database.count("vcard_tb", "jid = ? AND nick_name = 'Held'", {solo}), 1);
    }

    // A global read lock: writes wait the lock wait and are answered with an
    // error; pings, logins and reads go on meanwhile.
    void globalReadLock()
    {
        QSqlDatabase db = m_server->database().db();
        QSqlQuery lock(db);
        QVERIFY(lock.exec(QStringLiteral("FLUSH TABLES WITH READ LOCK")));
        QElapsedTimer t;
        t.start();
        const QString blocked = m_a->sendXml(orderSet(m_s1));
        QTest::qWait(100);
        QVERIFY(pinged(m_c));
        TestStation late;
        QVERIFY(late.login(QStringLiteral("late"), m_server->domain(), QStringLiteral("pw"), m_server->port()));
        const QDomElement get = m_c->request(orderGet(m_s2, QStringLiteral("f-1")));
        QCOMPARE(get.attribute("type"), QStringLiteral("result"));
        qInfo("ping, login and read answered %lld ms after the write began to wait", t.elapsed());
        QVERIFY2(!answered(m_a, blocked), "the waiting write was answered before the others");
        // It gives up after its lock wait (the database's own is a year).
        const QDomElement r = m_a->waitReply(blocked);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(lock.exec(QStringLiteral("UNLOCK TABLES")));
        QCOMPARE(m_a->request(orderSet(m_s1)).attribute("type"), QStringLiteral("set"));
    }

    // The database stops answering: pings are answered throughout, the
    // waiting requests get errors within a bounded time, and once it answers
    // again so do the requests.
    void databaseStopsAnswering()
    {
        LogCapture log;
        // Sent once the database can answer nothing more: a request sent
        // while it is still stopping may be served, rightly.
        QVERIFY(m_db.freeze());
        QElapsedTimer t;
        t.start();
        const QString set = m_a->sendXml(orderSet(m_s1));
        const QString get = m_b->sendXml(orderGet(m_s2, QStringLiteral("f-1")));
        // Pings are answered while both wait for the database (a loop that
        // waited with them would answer the pings after them).
        for (int i = 0; i < 3; ++i)
            QVERIFY2(pinged(m_c), qPrintable(QStringLiteral("ping %1 after %2 ms").arg(i).arg(t.elapsed())));
        const bool waitedOn = !answered(m_a, set) && !answered(m_b, get);
        // Each statement waits at most the read time (4 s here), a new
        // connection at most the connect time: answered within this wait.
        const QDomElement setReply = m_a->waitReply(set, 60000);
        const QDomElement getReply = m_b->waitReply(get, 60000);
        const qint64 answeredMs = t.elapsed();
        QVERIFY(m_db.thaw());
        // Past the log capture, for the record.
        fprintf(stderr, "requests answered %lld ms after the database stopped\n", qlonglong(answeredMs));
        QVERIFY2(waitedOn, "a request waiting for the database was answered before the pings");
        QCOMPARE(setReply.attribute("type"), QStringLiteral("error"));
        QCOMPARE(getReply.attribute("type"), QStringLiteral("error"));
        QVERIFY(log.lines().join('\n').contains(
            QStringLiteral("request of %1 gave up waiting for the database").arg(m_a->fullJid())));

        // Service comes back with the database.
        bool served = false;
        for (int i = 0; i < 20 && !served; ++i)
            served = m_a->request(orderSet(m_s1), 15000).attribute("type") == QLatin1String("set");
        QVERIFY(served);
        QCOMPARE(m_b->request(orderGet(m_s2, QStringLiteral("f-1"))).attribute("type"), QStringLiteral("result"));
    }
};

QTEST_GUILESS_MAIN(TestDbFrozen)
#include "tst_dbfrozen.moc"
