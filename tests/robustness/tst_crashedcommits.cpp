// A database crash in the middle of commits, under eight tills of four
// stores that send order sets back to back: once the database answers
// again, every store is served within seconds, also a store whose request
// was being committed when the database went (its commit's answer lost:
// whether it was stored is read back once the database answers), and every
// answer says what the table holds.
//
// The commits are caught at the crash on purpose: the test holds every
// commit back (a backup's BLOCK_COMMIT stage) until a request of each store
// waits in its commit, then kills the database (SIGKILL) and starts it again
// after a pause, in several rounds. The stores' lease is shorter than most
// pauses: the process gives the stores up meanwhile, and the tills log in
// again as a till does, every moment, until they are let in. A set a till
// sent as its stream was being closed may cross the close on the wire (see
// RequestsRead): it is not handled, and the till sends its next one where
// it logs in again.
//
// The test runs a MariaDB of its own (it kills it).
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "privatemariadb.h"
#include "requestsread.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testdatabase.h"
#include "testserver.h"
#include "teststation.h"

namespace {
// The lease of the stores: most pauses outlast it, one does not.
const int kLeaseSeconds = 3;
// How soon after the database answers again each store is served, at most.
const qint64 kServedWithinMs = 2000;

// Tills that send order sets back to back, and log in again whenever their
// stream is closed, without waiting for it (the others go on meanwhile).
class CrashTills
{
public:
    struct Set
    {
        int till;
        QString id;
        qint64 sentAt;
        qint64 answeredAt = -1;
        QString type; // of the answer; empty: none
        QString text;
        bool closedFirst = false; // its stream closed before its answer came
    };

    CrashTills(const TestServer &server) : m_server(server) { m_clock.start(); }

    void add(TestStation *station, const QString &user, const QString &store)
    {
        m_tills << Till{station, user, store};
    }
    int count() const { return m_tills.size(); }
    QString user(int till) const { return m_tills.at(till).user; }
    QString store(int till) const { return m_tills.at(till).store; }
    const QVector<Set> &sets() const { return m_sets; }
    qint64 now() const { return m_clock.elapsed(); }
    void setSending(bool sending) { m_sending = sending; }

    void pump(qint64 ms)
    {
        const qint64 until = now() + ms;
        do {
            QTest::qWait(1);
            look();
        } while (now() < until);
    }
    // Pumps until `done` holds or `ms` ran out.
    bool pumpUntil(const std::function<bool()> &done, qint64 ms)
    {
        const qint64 until = now() + ms;
        while (!done()) {
            if (now() >= until)
                return false;
            QTest::qWait(1);
            look();
        }
        return true;
    }
    bool waiting() const
    {
        return std::any_of(m_tills.cbegin(), m_tills.cend(), [](const Till &t) { return t.waiting >= 0; });
    }
    bool allIn() const
    {
        return std::all_of(m_tills.cbegin(), m_tills.cend(), [](const Till &t) { return t.station->isConnected(); });
    }

    // The first set of `store` sent at `from` or later and answered as
    // stored: when it was answered, or -1.
    qint64 servedAfter(const QString &store, qint64 from) const
    {
        for (const Set &s : m_sets)
            if (s.answeredAt >= from && s.type == QLatin1String("set") && m_tills.at(s.till).store == store)
                return s.answeredAt;
        return -1;
    }

private:
    struct Till
    {
        TestStation *station;
        QString user;
        QString store;
        int waiting = -1;       // the set it waits for
        qint64 pausedUntil = 0; // after an error, a moment
        qint64 triedAt = -1;    // its last login, while it is out
        bool wasIn = true;
        bool quiet = false; // told it is not served here: it sends nothing until it logged in again
    };

    void look()
    {
        const qint64 t = now();
        for (int i = 0; i < m_tills.size(); ++i) {
            Till &till = m_tills[i];
            if (till.waiting >= 0) {
                Set &set = m_sets[till.waiting];
                for (const QDomElement &e : till.station->takeAll()) {
                    if (e.tagName() != QLatin1String("iq") || e.attribute("id") != set.id)
                        continue;
                    set.type = e.attribute("type");
                    set.text = zvstanza::errorText(e);
                    set.answeredAt = t;
                    till.waiting = -1;
                    if (set.type != QLatin1String("set"))
                        till.pausedUntil = t + 50;
                    // Not served here any more: it waits for its stream's end.
                    if (zvstanza::errorCondition(e) == QLatin1String("service-unavailable"))
                        till.quiet = true;
                    break;
                }
            }
            QXmppClient *client = till.station->client();
            const bool in = client->state() == QXmppClient::ConnectedState;
            if (!in && till.waiting >= 0) {
                m_sets[till.waiting].closedFirst = true;
                till.waiting = -1;
            }
            if (!in) {
                // Out: it logs in again, every quarter of a second while refused.
                till.wasIn = false;
                till.quiet = false;
                if (client->state() == QXmppClient::DisconnectedState && (till.triedAt < 0 || t - till.triedAt >= 250)) {
                    till.triedAt = t;
                    till.station->takeAll();
                    till.station->startLogin(till.user, m_server.domain(), QStringLiteral("pw"), m_server.port());
                }
                continue;
            }
            if (!till.wasIn) {
                till.wasIn = true;
                till.triedAt = -1;
                till.pausedUntil = t;
            }
            if (m_sending && !till.quiet && till.waiting < 0 && t >= till.pausedUntil) {
                const QString id = QStringLiteral("c-%1").arg(m_sets.size());
                till.waiting = m_sets.size();
                m_sets << Set{i, id, t};
                till.station->sendXml(QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' "
                                                     "store='%2'><item order_id='%1' store='%2' status='OPEN' "
                                                     "daily_sequence='-1' table_id='T1'/></query></iq>")
                                          .arg(id, till.store));
            }
        }
    }

    const TestServer &m_server;
    QList<Till> m_tills;
    QVector<Set> m_sets;
    QElapsedTimer m_clock;
    bool m_sending = false;
};
}

// Every commit of the database waits from hold() on, as under a backup's
// BLOCK_COMMIT stage, on a session of the test's own, until the object goes
// (or the database with it).
class CommitsHeld
{
public:
    explicit CommitsHeld(const QString &database)
        : m_db(TestDatabase::connection(QStringLiteral("zv_commits_held"), database))
    {
    }
    ~CommitsHeld()
    {
        if (m_db.isOpen())
            QSqlQuery(m_db).exec(QStringLiteral("BACKUP STAGE END"));
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("zv_commits_held"));
    }
    bool hold()
    {
        if (!m_db.open()) {
            m_error = m_db.lastError().text();
            return false;
        }
        QSqlQuery q(m_db);
        for (const char *stage : {"START", "FLUSH", "BLOCK_DDL", "BLOCK_COMMIT"})
            if (!q.exec(QStringLiteral("BACKUP STAGE ") + QLatin1String(stage))) {
                m_error = q.lastError().text();
                return false;
            }
        return true;
    }
    QString error() const { return m_error; }
    // The sessions in a request's commit: the call that confirms and
    // commits it (a statement of it, or its COMMIT).
    int committing()
    {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                   "'CALL zv_commit_work%' OR INFO LIKE 'UPDATE store_holder_tb SET writes%' OR "
                                   "INFO = 'COMMIT'"))
            || !q.next())
            return 0;
        return q.value(0).toInt();
    }

private:
    QSqlDatabase m_db;
    QString m_error;
};

class TestCrashedCommits : public QObject
{
    Q_OBJECT
private:
    PrivateMariaDb m_db;

    // Whether a transaction holds the store's row of store_holder_tb now.
    static bool rowHeld(TestDatabase &db, const QString &store)
    {
        QSqlQuery q(db.db());
        q.prepare(QStringLiteral("SELECT writes FROM store_holder_tb WHERE store = ? LOCK IN SHARE MODE NOWAIT"));
        q.addBindValue(store);
        return !q.exec() && q.lastError().nativeErrorCode() == QLatin1String("1205");
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString installed = m_db.install();
        QVERIFY2(installed.isEmpty(), qPrintable(installed));
        QVERIFY2(m_db.start(), qPrintable(m_db.logTail()));
        m_db.exportForFixtures();
    }

    void cleanupTestCase() { m_db.stop(); }

    // Rounds of: the tills send for a moment; every commit is held back
    // until a request of each store waits in its commit; the database is
    // killed, and started again after the round's pause. From the moment
    // it answers again (a probe of the test's own on a new session), each
    // store's first set is answered as stored within two seconds, the
    // store whose commit was lost included. At the end every answer is
    // true to the table: a set answered as stored is there, one refused is
    // not (unless its answer says it may have been), and no set the server
    // read before it closed its stream is left without an answer; one that
    // crossed the close is not stored.
    void everyStoreServedSoonAfterACrash()
    {
        QList<TestStation *> stations;
        StoreTills crowd;
        StoreTills::Plan plan;
        plan.setting(QStringLiteral("store_lease_seconds"), kLeaseSeconds);
        QStringList names;
        for (int s = 1; s <= 4; ++s) {
            const QString store = QStringLiteral("shop%1").arg(s);
            const QStringList tills{store + QLatin1Char('a'), store + QLatin1Char('b')};
            plan.store(store, tills);
            names << tills;
        }
        TestServer *server = crowd.start(plan);
        QVERIFY(server);
        const RequestsRead *read = new RequestsRead(server->server());
        QVERIFY(crowd.logInto(&stations, names));
        CrashTills tills(*server);
        for (int i = 0; i < stations.size(); ++i)
            tills.add(stations[i], names[i], server->jid(names[i].left(names[i].size() - 1)));
        const QString database = server->database().name();
        // The test's own connection goes with each crash: it is opened again.
        server->database().db().close();

        struct Round
        {
            qint64 pauseMs;
            int caught = 0; // commits waiting when the database was killed
            qint64 back = -1;
            QVector<qint64> served; // by store: ms from `back`, -1: not within the watch
        };
        QVector<Round> rounds{{8000}, {1500}, {5000}, {5000}, {5000}, {5000}, {5000}, {5000}, {5000}};
        tills.setSending(true);
        for (Round &round : rounds) {
            QVERIFY2(tills.pumpUntil([&] { return tills.allIn(); }, 30000), "tills not logged in again");
            tills.pump(1500);
            {
                CommitsHeld held(database);
                QVERIFY2(held.hold(), qPrintable(held.error()));
                // A request of each store in its commit (the call that
                // confirms and commits it; its confirmation may wait for
                // its row, which a renewal of the lease holds while it
                // waits to commit too).
                tills.pumpUntil([&] {
                    round.caught = held.committing();
                    return round.caught >= 4;
                }, 4000);
                QVERIFY2(round.caught > 0, "no commit waited to be caught by the crash");
                QVERIFY(m_db.crash());
            }
            tills.pump(round.pauseMs);
            QVERIFY2(m_db.start(), qPrintable(m_db.logTail()));
            QVERIFY(waitUntil([&] { return PrivateMariaDb::answers(database); }, 60000));
            round.back = tills.now();
            // Watched well past the bound, to say how late a late store is.
            tills.pumpUntil([&] {
                for (int s = 0; s < tills.count(); s += 2)
                    if (tills.servedAfter(tills.store(s), round.back) < 0)
                        return false;
                return true;
            }, 70000);
            for (int s = 0; s < tills.count(); s += 2) {
                const qint64 at = tills.servedAfter(tills.store(s), round.back);
                round.served << (at < 0 ? -1 : at - round.back);
            }
        }
        tills.setSending(false);
        QVERIFY2(tills.pumpUntil([&] { return !tills.waiting(); }, 150000), "sets still without an answer");

        server->database().db().close();
        QSet<QString> stored;
        for (const QVariantMap &row : server->database().rows("SELECT order_id FROM order_tb WHERE order_id LIKE 'c-%'"))
            stored << row.value("order_id").toString();
        QStringList untrue, unanswered, unseen;
        int maybe = 0, crossed = 0;
        for (const CrashTills::Set &set : tills.sets()) {
            const bool readOpen = read->readOnOpenStream(server->jid(tills.user(set.till)), set.id);
            if (set.closedFirst && readOpen)
                unanswered << set.id;
            if (set.closedFirst && !readOpen) {
                ++crossed;
                if (stored.contains(set.id))
                    untrue << QStringLiteral("%1 crossed its stream's close, stored").arg(set.id);
            }
            if (set.type.isEmpty())
                continue;
            // What the server answered, it read.
            if (!readOpen)
                unseen << set.id;
            const bool may = set.type == QLatin1String("error") && set.text.contains(QLatin1String("may have been"));
            maybe += may ? 1 : 0;
            if (!may && (set.type == QLatin1String("set")) != stored.contains(set.id))
                untrue << QStringLiteral("%1 answered %2 (%3), %4")
                              .arg(set.id, set.type, set.text, stored.contains(set.id) ? "stored" : "not stored");
        }
        QStringList late;
        for (int r = 0; r < rounds.size(); ++r) {
            QStringList figures;
            for (int s = 0; s < rounds[r].served.size(); ++s) {
                const qint64 ms = rounds[r].served[s];
                figures << (ms < 0 ? QStringLiteral("-") : QString::number(ms));
                if (ms < 0 || ms > kServedWithinMs)
                    late << QStringLiteral("round %1 (%2 s down, %3 commits caught): store %4 served %5 ms after the "
                                           "database answered again")
                                .arg(r + 1)
                                .arg(rounds[r].pauseMs / 1000)
                                .arg(rounds[r].caught)
                                .arg(tills.store(2 * s))
                                .arg(ms < 0 ? QStringLiteral("not within 70 s") : QString::number(ms));
            }
            std::fprintf(stderr, "round %d: %lld s down, %d commits caught, stores served after %s ms\n", r + 1,
                         rounds[r].pauseMs / 1000, rounds[r].caught, qPrintable(figures.join(QLatin1String(", "))));
        }
        std::fprintf(stderr, "%d sets, %d answered as maybe stored, %d crossed their stream's close\n",
                     int(tills.sets().size()), maybe, crossed);
        QVERIFY2(unseen.isEmpty(), qPrintable(QStringLiteral("answered, yet not seen read on an open stream: ")
                                               + unseen.mid(0, 6).join(QLatin1String("; "))));
        QVERIFY2(unanswered.isEmpty(),
                 qPrintable(QStringLiteral("%1 sets read on an open stream and without an answer: ").arg(unanswered.size())
                            + unanswered.mid(0, 6).join(QLatin1String("; "))));
        QVERIFY2(untrue.isEmpty(), qPrintable(QStringLiteral("%1 answered otherwise than stored: ").arg(untrue.size())
                                               + untrue.mid(0, 6).join(QLatin1String("; "))));
        QVERIFY2(late.isEmpty(), qPrintable(late.join(QLatin1String("; "))));
        crowd.stop();
    }

    // A crash can leave a transaction that holds a store's row after the
    // database is back (its log written: the database rolls it back, which
    // takes a while for a large one). A request whose commit waited for that
    // row when the database was killed is answered as soon as the database
    // answers, from what is committed (the lost commit cannot have gone
    // through since), not as maybe stored once the moment given to the
    // row's lock has passed. Here the test's own transaction holds the row
    // (its change of the row first, written to the log by another commit,
    // then half a million rows: the database undoes the row's change last,
    // seconds after it answers again).
    void lostCommitAnsweredWhileACrashedTransactionHoldsItsRow()
    {
        QList<TestStation *> stations;
        StoreTills crowd;
        StoreTills::Plan plan;
        // A lease that outlasts the writing of those rows, but not the pause.
        const int leaseSeconds = 10;
        plan.setting(QStringLiteral("store_lease_seconds"), leaseSeconds).store(QStringLiteral("held"), {"helda"});
        TestServer *server = crowd.start(plan);
        QVERIFY(server);
        QVERIFY(crowd.logInto(&stations, {QStringLiteral("helda")}));
        TestStation *till = stations.first();
        const QString store = server->jid(QStringLiteral("held"));
        const QString database = server->database().name();
        auto orderSet = [&](const QString &id) {
            return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'><item order_id='%1' "
                                  "store='%2' status='OPEN' daily_sequence='-1' table_id='T1'/></query></iq>")
                .arg(id, store);
        };
        QCOMPARE(till->request(orderSet(QStringLiteral("held-0"))).attribute("type"), QStringLiteral("set"));
        QVERIFY(server->database().exec("CREATE TABLE zv_crash_scratch (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB"));
        server->database().db().close();

        // The transaction, on a thread of its own (the server's loop runs
        // on this one): it stays open until the crash.
        std::atomic<int> phase{0}; // 1: the row held and the rows written; -1: failed
        std::thread holder([&] {
            const QString name = QStringLiteral("zv_crash_holder");
            {
                QSqlDatabase db = TestDatabase::connection(name, database);
                bool ok = db.open() && QSqlQuery(db).exec(QStringLiteral("START TRANSACTION"));
                QSqlQuery q(db);
                ok = ok && q.prepare(QStringLiteral("UPDATE store_holder_tb SET writes = writes + 1 WHERE store = ?"));
                q.addBindValue(store);
                ok = ok && q.exec() && q.numRowsAffected() == 1
                    && QSqlQuery(db).exec(QStringLiteral("INSERT INTO zv_crash_scratch (id) SELECT NULL FROM seq_1_to_500000"));
                phase = ok ? 1 : -1;
                // Until the database goes, with the session.
                QSqlQuery(db).exec(QStringLiteral("DO SLEEP(600)"));
            }
            QSqlDatabase::removeDatabase(name);
        });
        auto joined = qScopeGuard([&] {
            m_db.crash();
            holder.join();
        });
        QVERIFY(waitUntil([&] { return phase != 0; }, 120000));
        QCOMPARE(int(phase), 1);
        // A commit writes the log so far to disk, the row's change in it.
        QVERIFY(server->database().exec("INSERT INTO zv_crash_scratch (id) VALUES (NULL)"));
        // The set's commit waits for the row.
        const QString id = till->sendXml(orderSet(QStringLiteral("held-1")));
        QVERIFY(waitUntil([&] {
            return server->database()
                       .scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                               "'UPDATE store_holder_tb SET writes%'")
                       .toInt()
                > 0;
        }, 15000));
        server->database().db().close();
        QVERIFY(m_db.crash());
        holder.join();
        joined.dismiss();
        // Past the lease: the process no longer holds the store, and writes
        // nothing more of the set whatever the question finds.
        QTest::qWait(leaseSeconds * 1000 + 1000);
        QVERIFY2(m_db.start(), qPrintable(m_db.logTail()));
        QVERIFY(waitUntil([&] { return PrivateMariaDb::answers(database); }, 60000));
        QElapsedTimer back;
        back.start();
        const QDomElement answer = till->waitReply(id, 60000);
        const qint64 answeredMs = back.elapsed();
        // The crashed transaction still holds the row.
        server->database().db().close();
        const bool heldStill = rowHeld(server->database(), store);
        std::fprintf(stderr, "the set answered %lld ms after the database answered again (a crashed transaction still "
                             "rolled back: %s): %s\n",
                     answeredMs, heldStill ? "yes" : "no", qPrintable(TestStation::toText(answer)));
        QCOMPARE(answer.attribute("type"), QStringLiteral("error"));
        QVERIFY2(!zvstanza::errorText(answer).contains(QLatin1String("may have been")),
                 qPrintable(zvstanza::errorText(answer)));
        QVERIFY2(answeredMs <= kServedWithinMs, qPrintable(QString::number(answeredMs)));
        QVERIFY2(heldStill, "the crashed transaction let go of the row before the set was answered");
        QVERIFY(waitUntil([&] { return !rowHeld(server->database(), store); }, 120000));
        QCOMPARE(server->database().count("order_tb", "order_id = 'held-1'"), 0);
        QCOMPARE(server->database().count("order_tb", "order_id = 'held-0'"), 1);
        crowd.stop();
    }
};

QTEST_GUILESS_MAIN(TestCrashedCommits)
#include "tst_crashedcommits.moc"
