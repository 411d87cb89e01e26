// The database restarted while stations work: requests during the outage
// are answered with type error (never success), the server reconnects by
// itself, and every write it acknowledged is still there afterwards.
//
// The MariaDB of the test command is shared by every test, so this test
// runs its own: mariadbd on a free loopback port with a temporary data
// folder, without grant tables (nothing but this test reaches it).
//
// The crashes under eight tills may be made to a node of a replicated
// cluster instead (scripts/galera.sh does): ZV_CRASH_NODE_PIDFILE names the
// node's process id file, ZV_CRASH_NODE_START a shell command that starts
// it again (it joins the cluster), and ZV_TEST_DB_* where it is.
#include <QProcess>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>

#include <signal.h>

#include "privatemariadb.h"
#include "robustfixture.h"
#include "server/inbandserver.h"
#include "access/sreadcache.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestDbRestart : public QObject
{
    Q_OBJECT
private:
    PrivateMariaDb m_db;
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_station = nullptr;
    QString m_store;
    int m_ids = 0;

    // A node of a cluster crashed and started again (see above), else the
    // test's own MariaDB.
    const QString m_nodePidFile = qEnvironmentVariable("ZV_CRASH_NODE_PIDFILE");
    bool onNode() const { return !m_nodePidFile.isEmpty(); }

    bool startDatabase()
    {
        if (!onNode())
            return m_db.start();
        return QProcess::execute(QStringLiteral("bash"), {"-c", qEnvironmentVariable("ZV_CRASH_NODE_START")}) == 0;
    }
    void stopDatabase() { QVERIFY(m_db.stop()); }
    bool crashDatabase()
    {
        if (!onNode())
            return m_db.crash();
        QFile file(m_nodePidFile);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const pid_t pid = pid_t(file.readAll().trimmed().toInt());
        file.close();
        if (pid <= 0 || ::kill(pid, SIGKILL) != 0)
            return false;
        return waitUntil([pid] { return ::kill(pid, 0) != 0; }, 30000);
    }

    QString orderSet(const QString &orderId)
    {
        return QStringLiteral("<iq type='set' id='r%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item store='%2' order_id='%3' table_id='T1'/></query></iq>")
            .arg(++m_ids)
            .arg(m_store, orderId);
    }
    QString orderGet(const QString &orderId)
    {
        return QStringLiteral("<iq type='get' id='g%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item order_id='%3'/></query></iq>")
            .arg(++m_ids)
            .arg(m_store, orderId);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!onNode()) {
            const QString installed = m_db.install();
            QVERIFY2(installed.isEmpty(), qPrintable(installed));
            QVERIFY(startDatabase());
            // The fixtures read where the database is from these.
            m_db.exportForFixtures();
        }

        m_server = m_stores.start(
            StoreTills::Plan().accounts({"s1"}).stationRows("s1", {"a1"}).logins({{&m_station, "a1"}}));
        m_store = m_stores.server()->jid("s1");
    }

    void cleanupTestCase()
    {
        m_stores.stop();
        m_db.stop();
    }

    void outageAnsweredWithErrorAndNothingLost()
    {
        // Acknowledged before the outage.
        QStringList acknowledged;
        for (int i = 0; i < 3; ++i) {
            const QString id = QStringLiteral("before-%1").arg(i);
            QCOMPARE(m_station->request(orderSet(id)).attribute("type"), QStringLiteral("set"));
            acknowledged << id;
        }

        stopDatabase();
        // The test's own connection went with it; the stations keep their streams.
        m_server->database().db().close();
        for (int i = 0; i < 3; ++i) {
            const QDomElement set = m_station->request(orderSet(QStringLiteral("during-%1").arg(i)), 15000);
            QCOMPARE(set.attribute("type"), QStringLiteral("error"));
            const QDomElement get = m_station->request(orderGet("before-0"), 15000);
            QCOMPARE(get.attribute("type"), QStringLiteral("error"));
        }
        QVERIFY(m_station->isConnected());

        QVERIFY(startDatabase());
        // The server reconnects on its own: the first requests after the
        // restart may still fail, none may claim success and be lost.
        QStringList failedAfter;
        bool served = false;
        for (int i = 0; i < 40 && !served; ++i) {
            const QString id = QStringLiteral("after-%1").arg(i);
            const QString type = m_station->request(orderSet(id), 15000).attribute("type");
            if (type == QLatin1String("set")) {
                acknowledged << id;
                served = true;
            } else {
                QCOMPARE(type, QStringLiteral("error"));
                failedAfter << id;
                waitUntil([] { return false; }, 250);
            }
        }
        QVERIFY2(served, "the server did not reconnect to the restarted database");
        // Prepared statements work again, for writes and reads alike.
        for (int i = 0; i < 3; ++i) {
            const QString id = QStringLiteral("later-%1").arg(i);
            QCOMPARE(m_station->request(orderSet(id)).attribute("type"), QStringLiteral("set"));
            acknowledged << id;
        }
        const QDomElement get = m_station->request(orderGet("before-1"));
        QCOMPARE(get.attribute("type"), QStringLiteral("result"));
        QCOMPARE(firstQuery(get).firstChildElement("item").attribute("table_id"), QStringLiteral("T1"));

        for (const QString &id : acknowledged)
            QVERIFY2(m_server->database().count("order_tb", "order_id=?", {id}) == 1, qPrintable(id));
        QCOMPARE(m_server->database().count("order_tb", "order_id LIKE 'during-%'"), 0);
        for (const QString &id : failedAfter)
            QVERIFY2(m_server->database().count("order_tb", "order_id=?", {id}) == 0, qPrintable(id));
    }

    // Eight tills of four stores send order sets back to back while the
    // database crashes (SIGKILL) and starts again 1.5 s later, three times
    // in a row. Every set is answered as it was stored (an acknowledged set
    // is stored once, one answered with an error is not), and once the
    // database answers again no set sent from 2 s on is refused and every
    // till is served again before the next crash (a busy machine may hold
    // the set it had in flight a few seconds longer).
    void crashesUnderEightTills()
    {
        // The other tests' own connection goes with the crashes too: it is
        // opened again for them, whatever this test finds.
        auto ownConnection = qScopeGuard([this] { m_server->database().db().close(); });
        StoreTills crowd;
        StoreTills::Plan plan;
        QStringList names;
        for (int s = 1; s <= 4; ++s) {
            const QStringList tills{QStringLiteral("c%1a").arg(s), QStringLiteral("c%1b").arg(s)};
            plan.store(QStringLiteral("c%1").arg(s), tills);
            names << tills;
        }
        TestServer *server = crowd.start(plan);
        QVERIFY(server);
        QList<TestStation *> tills;
        QVERIFY(crowd.logInto(&tills, names));

        struct Set
        {
            int till;
            QString id;
            qint64 sentAt;
            qint64 answeredAt;
            QString type;
            QString text;
        };
        QVector<Set> sets;
        QVector<int> waiting(tills.size(), -1); // by till: the set it waits for
        QVector<qint64> pausedUntil(tills.size(), 0);
        bool sending = true;
        QElapsedTimer clock;
        clock.start();
        // Each till sends its next set once the last is answered (after an
        // error a moment later, as a till that shows it would).
        auto pump = [&](qint64 until) {
            while (clock.elapsed() < until) {
                QTest::qWait(1);
                const qint64 now = clock.elapsed();
                for (int i = 0; i < tills.size(); ++i) {
                    if (waiting[i] >= 0) {
                        Set &set = sets[waiting[i]];
                        for (const QDomElement &e : tills[i]->takeAll()) {
                            if (e.tagName() != QLatin1String("iq") || e.attribute("id") != set.id)
                                continue;
                            set.type = e.attribute("type");
                            set.answeredAt = now;
                            set.text = zvstanza::errorText(e);
                            waiting[i] = -1;
                            if (set.type != QLatin1String("set"))
                                pausedUntil[i] = now + 50;
                            break;
                        }
                    }
                    if (sending && waiting[i] < 0 && now >= pausedUntil[i]) {
                        const QString id = QStringLiteral("c-%1").arg(sets.size());
                        const QString store = server->jid(names[i].left(2));
                        waiting[i] = sets.size();
                        sets << Set{i, id, now, -1, QString(), QString()};
                        tills[i]->sendXml(QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' "
                                                         "store='%2'><item order_id='%1' store='%2' status='OPEN' "
                                                         "daily_sequence='-1' table_id='T1'/></query></iq>")
                                              .arg(id, store));
                    }
                }
            }
        };
        pump(2000);
        QVector<qint64> back;
        for (int round = 0; round < 3; ++round) {
            QVERIFY(crashDatabase());
            pump(clock.elapsed() + 1500);
            QVERIFY(startDatabase());
            // Back once it answers a read of a table on a new session (a
            // cluster's node, once it has joined: before, it may take a
            // connection and answer nothing).
            QVERIFY(waitUntil([&] { return PrivateMariaDb::answers(server->database().name()); }, 60000));
            back << clock.elapsed();
            pump(back.last() + 6000);
        }
        sending = false;
        const qint64 end = clock.elapsed();
        pump(end + 100);
        QVERIFY(waitUntil([&] {
            pump(clock.elapsed() + 50);
            return std::all_of(waiting.cbegin(), waiting.cend(), [](int w) { return w < 0; });
        }, 30000));

        // The test's own connection went with the first crash.
        server->database().db().close();
        QSet<QString> stored;
        for (const QVariantMap &row : server->database().rows("SELECT order_id FROM order_tb WHERE order_id LIKE 'c-%'"))
            stored << row.value("order_id").toString();
        QStringList untrue;
        for (const Set &set : qAsConst(sets))
            if ((set.type == QLatin1String("set")) != stored.contains(set.id))
                untrue << QStringLiteral("%1 answered %2 (%3), %4").arg(set.id, set.type, set.text,
                                                                     stored.contains(set.id) ? "stored" : "not stored");
        QStringList late;
        for (int round = 0; round < 3; ++round) {
            int sent = 0;
            QStringList refused;
            QSet<int> served;
            for (const Set &set : qAsConst(sets)) {
                // Every till is served again before the next crash, however
                // long a busy machine takes over the set it had in flight.
                if (set.sentAt >= back[round] && set.sentAt < back[round] + 6000 && set.type == QLatin1String("set"))
                    served << set.till;
                // None is refused from 2 s after the database answered
                // again. (Those sent later may meet the next crash.)
                if (set.sentAt < back[round] + 2000 || set.sentAt >= back[round] + 5000)
                    continue;
                ++sent;
                if (set.type != QLatin1String("set"))
                    refused << QStringLiteral("%1 (sent %2 ms after, answered %3 ms after): %4")
                                   .arg(set.id)
                                   .arg(set.sentAt - back[round])
                                   .arg(set.answeredAt - back[round])
                                   .arg(set.text);
            }
            qInfo("crash %d: %d sets sent from 2 s to 5 s after the database answered again, %d refused; %d tills "
                  "served before the next crash",
                  round + 1, sent, int(refused.size()), int(served.size()));
            if (!refused.isEmpty() || served.size() != tills.size())
                late << QStringLiteral("crash %1: %2 of %3 refused, %4 of %5 tills served, first: %6")
                            .arg(round + 1)
                            .arg(refused.size())
                            .arg(sent)
                            .arg(served.size())
                            .arg(tills.size())
                            .arg(refused.value(0));
        }
        QVERIFY2(untrue.isEmpty(), qPrintable(QStringLiteral("%1 answered otherwise than stored: ").arg(untrue.size())
                                               + untrue.mid(0, 5).join(QLatin1String("; "))));
        QVERIFY2(late.isEmpty(), qPrintable(late.join(QLatin1String("; "))));
        crowd.stop();
    }

    // After a restart of the database each station's searches are answered
    // with its own store's rows: the first ones after an idle restart
    // already, and under load every answer is an error or its own rows,
    // never another store's.
    QString search(int n)
    {
        return QStringLiteral("<iq type='get' id='q%1'><query xmlns='urn:xmpp:zvordersearch' "
                              "sql=\"SELECT order_id FROM order_tb WHERE order_id IN ('OA1', 'OB1')\"/></iq>")
            .arg(n);
    }
    static QStringList idsOf(const QDomElement &reply)
    {
        QStringList ids;
        for (const QDomElement &i : zvstanza::items(reply))
            ids << i.attribute("id") + i.attribute("order_id");
        return ids;
    }

    void scopesHoldAcrossRestarts()
    {
        QVERIFY(m_server->enrol("sa", {"ta", "ta2"}));
        QVERIFY(m_server->enrol("sb", {"tb", "tb2"}));
        for (const char *store : {"sa", "sb"})
            QVERIFY(m_server->database().exec("INSERT INTO order_tb (order_id, store, status, open, price_with_tax, "
                                              "sequence, created_on) VALUES (?, ?, 'PAID', 0, 1, ?, NOW())",
                                              {QStringLiteral("O%1").arg(QChar(store[1]).toUpper()) + "1",
                                               m_server->jid(QString::fromLatin1(store)), 9000 + store[1]}));
        struct Till { TestStation *station; QString own; };
        QList<Till> tills;
        for (const char *name : {"ta", "tb", "ta2", "tb2"}) {
            TestStation *st = m_server->loggedIn(QString::fromLatin1(name), this);
            QVERIFY(st);
            tills << Till{st, name[1] == 'a' ? QStringLiteral("OA1") : QStringLiteral("OB1")};
        }
        int n = 0;
        for (const Till &t : tills) {
            const QDomElement r = t.station->request(search(++n));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QCOMPARE(idsOf(r), QStringList{t.own});
        }

        // An idle restart: the first search of each till is answered.
        stopDatabase();
        m_server->database().db().close();
        QVERIFY(startDatabase());
        for (const Till &t : tills) {
            const QDomElement r = t.station->request(search(++n), 15000);
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(idsOf(r), QStringList{t.own});
        }

        // Under load: searches in flight while the database goes down and
        // comes back; every answer is an error or the till's own row.
        int answered = 0, results = 0;
        for (int round = 0; round < 6; ++round) {
            QList<QPair<int, QString>> sent; // till, id
            for (int k = 0; k < 4; ++k)
                for (int i = 0; i < tills.size(); ++i)
                    sent << qMakePair(i, tills[i].station->sendXml(search(++n)));
            if (round == 2) {
                stopDatabase();
                QVERIFY(startDatabase());
            }
            for (const auto &s : qAsConst(sent)) {
                const QDomElement r = tills[s.first].station->waitReply(s.second, 20000);
                QVERIFY2(!r.isNull(), "no answer");
                ++answered;
                if (r.attribute("type") == QLatin1String("error"))
                    continue;
                QCOMPARE(r.attribute("type"), QStringLiteral("result"));
                QCOMPARE(idsOf(r), QStringList{tills[s.first].own});
                ++results;
            }
        }
        QCOMPARE(answered, 6 * 4 * tills.size());
        QVERIFY2(results >= 3 * 4 * tills.size(), qPrintable(QString::number(results)));
        for (const Till &t : tills)
            delete t.station;
    }

    // A restart of the database while the server is idle (its connections
    // found lost only when next used, the scopes of its reading
    // connections out of date): the first logins, all at once, are let in
    // and the first searches answered with each till's own rows. While the
    // database does not answer, a login is refused as a temporary failure,
    // never as a wrong password; once it is back the same login succeeds.
    void idleRestartNeverBlamesTheStation()
    {
        QVERIFY(m_server->enrol("sc", {"tc1", "tc2", "tc3", "tc4"}));
        QVERIFY(m_server->database().exec("INSERT INTO order_tb (order_id, store, status, open, price_with_tax, "
                                          "sequence, created_on) VALUES ('OC1', ?, 'PAID', 0, 1, 9100, NOW())",
                                          {m_server->jid("sc")}));
        QList<TestStation *> tills;
        for (const char *name : {"tc1", "tc2"}) {
            TestStation *st = m_server->loggedIn(QString::fromLatin1(name), this);
            QVERIFY(st);
            tills << st;
        }
        const QString search = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' "
                                              "sql='SELECT order_id FROM order_tb'/></iq>");
        for (TestStation *st : tills)
            QCOMPARE(st->request(search).attribute("type"), QStringLiteral("result"));

        for (int round = 0; round < 2; ++round) {
            stopDatabase();
            QVERIFY(startDatabase());
            m_server->database().db().close();
            // Idle past the lifetime of a taken scope.
            waitUntil([] { return false; }, SReadCache::kLifetimeMs + 500);
            // Logins all at once, on the login threads' connections.
            const QStringList names{"tc3", "tc4", "a1", "s1"};
            QList<TestStation *> late;
            for (const QString &name : names) {
                late << new TestStation(this);
                late.last()->startLogin(name, m_server->domain(), QStringLiteral("pw"), m_server->port());
            }
            QVERIFY(waitUntil([&] {
                for (TestStation *st : late)
                    if (st->client()->state() == QXmppClient::ConnectingState)
                        return false;
                return true;
            }, 15000));
            for (int i = 0; i < late.size(); ++i)
                QVERIFY2(late[i]->isConnected(), qPrintable(QStringLiteral("%1 refused after an idle restart (%2)")
                                                               .arg(names[i]).arg(int(late[i]->client()->xmppStreamError()))));
            for (TestStation *st : tills) {
                const QDomElement r = st->request(search, 15000);
                QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
                QCOMPARE(zvstanza::itemValues(r, "order_id"), QStringList{"OC1"});
            }
            qDeleteAll(late);
        }

        // The database down: refused, but not as a wrong password.
        stopDatabase();
        m_server->database().db().close();
        TestStation down;
        QVERIFY(!down.login("tc3", m_server->domain(), "pw", m_server->port(), "PLAIN", 15000));
        QVERIFY(down.refused());
        QVERIFY2(down.client()->xmppStreamError() != QXmppStanza::Error::NotAuthorized,
                 "a failed password look-up was answered as a wrong password");
        QVERIFY(startDatabase());
        TestStation back;
        QVERIFY(back.login("tc3", m_server->domain(), "pw", m_server->port(), "PLAIN", 15000));
        // A wrong password is still one.
        TestStation wrong;
        QVERIFY(!wrong.login("tc3", m_server->domain(), "not-the-password", m_server->port(), "PLAIN", 15000));
        QCOMPARE(wrong.client()->xmppStreamError(), QXmppStanza::Error::NotAuthorized);
        qDeleteAll(tills);
    }
};

QTEST_GUILESS_MAIN(TestDbRestart)
#include "tst_dbrestart.moc"
