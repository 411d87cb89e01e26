// A store given up while its requests are in flight: every order set a till
// sent is answered before the till's stream is closed, and each answer says
// what the table holds: a set answered as done is stored, an error is not, unless its text
// says the rows may have been stored. The store is given up
//  - by the lease running out here while the database is down (eight tills
//    of four stores, the database killed and kept down past the lease);
//  - by another process taking the stores while this one was paused
//    (SIGSTOP past the lease, SIGCONT once the other serves them);
//  - during a stop (SIGTERM) whose requests wait on rows while the lease
//    cannot be renewed.
// A till sends its next set only once the last one is answered, so a set
// without an answer is one the server dropped, unless it crossed its
// stream's close on the wire (see RequestsRead): then nothing of it is
// stored.
//
// The test runs a MariaDB of its own (it kills it), with short leases.
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <cstdio>
#include <memory>

#include <signal.h>

#include "privatemariadb.h"
#include "requestsread.h"
#include "server/inbandserver.h"
#include "serverprocesses.h"
#include "storetills.h"
#include "testdatabase.h"
#include "testserver.h"
#include "teststation.h"

namespace {
const QString kDomain = QStringLiteral("zorvik");
// The lease of the processes under test: a quarter of it is the margin.
const int kLeaseSeconds = 3;

// How the stores are given up (see storesGivenUpUnderEightTills).
enum Away { Killed, Frozen, StoresTaken };

QString orderSet(const QString &id, const QString &store, const QString &order, const QString &attributes)
{
    return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'><item order_id='%3' "
                          "store='%2' status='OPEN' %4/></query></iq>")
        .arg(id, store, order, attributes);
}

// Tills that send order sets, each its next once the last is answered (a
// moment later after an error; none after one saying the server does not
// serve it now, until it logged in again), and what became of each set: its
// answer, or none when the till's stream closed before it came.
class OrderTills
{
public:
    struct Set
    {
        int till;
        QString id;
        QString order;
        bool update = false; // of an order stored before: stored means its table is T2
        QString type;        // of the answer (an order set is answered "set", or "error"); empty: none
        QString text;
        bool closedFirst = false;
    };

    void add(TestStation *station, const QString &user, const QString &store)
    {
        m_stations << station;
        m_users << user;
        m_stores << store;
        m_waiting << -1;
        m_pausedUntil << 0;
        m_closed << false;
        m_quiet << false;
    }
    int count() const { return m_stations.size(); }
    TestStation *station(int till) const { return m_stations.at(till); }
    QString user(int till) const { return m_users.at(till); }
    QString store(int till) const { return m_stores.at(till); }
    bool closed(int till) const { return m_closed.at(till); }
    const QVector<Set> &sets() const { return m_sets; }

    // Each till sends new orders, asking for a daily number, while true.
    void setSending(bool sending) { m_sending = sending; }
    // The server runs in the test's process: what it read on an open
    // stream tells a set it dropped from one that crossed its stream's
    // close. Without it, every set without an answer counts as dropped.
    void watch(const RequestsRead *read) { m_read = read; }

    // One set of `till`, now.
    void send(int till, const QString &order, bool update)
    {
        const QString id = QStringLiteral("set-%1").arg(m_sets.size());
        m_waiting[till] = m_sets.size();
        m_sets << Set{till, id, order, update, QString(), QString(), false};
        m_stations[till]->sendXml(orderSet(id, m_stores[till], order,
                                           update ? QStringLiteral("table_id='T2'")
                                                  : QStringLiteral("daily_sequence='-1' table_id='T1'")));
    }

    // Reads the answers and the closed streams for `ms`.
    void pump(int ms)
    {
        if (!m_clock.isValid())
            m_clock.start();
        const qint64 until = m_clock.elapsed() + ms;
        do {
            QTest::qWait(1);
            look();
        } while (m_clock.elapsed() < until);
    }
    // Until every set is answered or its till's stream closed.
    bool settle(int ms)
    {
        return waitUntil([this] {
            look();
            return std::all_of(m_waiting.cbegin(), m_waiting.cend(), [](int w) { return w < 0; });
        }, ms);
    }
    bool allClosed(int ms)
    {
        return waitUntil([this] {
            look();
            return std::all_of(m_closed.cbegin(), m_closed.cend(), [](bool c) { return c; });
        }, ms);
    }
    // A till that logged in again sends again.
    void reopened(int till)
    {
        m_closed[till] = false;
        m_quiet[till] = false;
    }

    // The sets that found no answer before their stream closed, but those
    // that crossed the close.
    QStringList unanswered() const
    {
        QStringList out;
        for (const Set &s : m_sets)
            if (s.closedFirst && !crossed(s))
                out << QStringLiteral("%1 of %2").arg(s.id, m_users[s.till]);
        return out;
    }
    int crossedCount() const
    {
        return int(std::count_if(m_sets.cbegin(), m_sets.cend(), [this](const Set &s) { return crossed(s); }));
    }
    // The sets answered that the server is not seen to have read on an
    // open stream (the watch misses what it should see).
    QStringList unseen() const
    {
        QStringList out;
        for (const Set &s : m_sets)
            if (m_read && !s.type.isEmpty() && !readOpen(s))
                out << s.id;
        return out;
    }
    // The answers that say otherwise than the table, and the sets that
    // crossed their stream's close but are stored: `stored` tells whether
    // a set is stored.
    QStringList untrue(const std::function<bool(const Set &)> &stored) const
    {
        QStringList out;
        for (const Set &s : m_sets) {
            if (crossed(s) && stored(s))
                out << QStringLiteral("%1 crossed its stream's close, but stored").arg(s.id);
            if (s.type.isEmpty())
                continue;
            const bool isStored = stored(s);
            const bool maybe = s.type == QLatin1String("error") && s.text.contains(QLatin1String("may have been"));
            if (maybe || (s.type != QLatin1String("error")) == isStored)
                continue;
            out << QStringLiteral("%1 answered %2 (%3) but %4").arg(s.id, s.type, s.text,
                                                                  isStored ? "stored" : "not stored");
        }
        return out;
    }
    int stored() const
    {
        return int(std::count_if(m_sets.cbegin(), m_sets.cend(),
                                 [](const Set &s) { return !s.type.isEmpty() && s.type != QLatin1String("error"); }));
    }
    int refused() const
    {
        return int(std::count_if(m_sets.cbegin(), m_sets.cend(),
                                 [](const Set &s) { return s.type == QLatin1String("error"); }));
    }
    QString answers() const
    {
        QStringList out;
        for (const Set &s : m_sets)
            if (!s.type.isEmpty())
                out << QStringLiteral("%1 %2 %3").arg(s.id, s.type, s.text);
        return out.join(QLatin1String("; "));
    }
    int maybeStored() const
    {
        return int(std::count_if(m_sets.cbegin(), m_sets.cend(),
                                 [](const Set &s) { return s.text.contains(QLatin1String("may have been")); }));
    }

private:
    bool readOpen(const Set &s) const { return m_read->readOnOpenStream(jid(m_users[s.till]), s.id); }
    bool crossed(const Set &s) const { return s.closedFirst && m_read && !readOpen(s); }
    static QString jid(const QString &user) { return user + QLatin1Char('@') + kDomain; }

    void look()
    {
        const qint64 now = m_clock.isValid() ? m_clock.elapsed() : 0;
        for (int i = 0; i < m_stations.size(); ++i) {
            // The answer first: it comes before the stream's end.
            if (m_waiting[i] >= 0) {
                Set &set = m_sets[m_waiting[i]];
                for (const QDomElement &e : m_stations[i]->takeAll()) {
                    if (e.tagName() != QLatin1String("iq") || e.attribute("id") != set.id)
                        continue;
                    set.type = e.attribute("type");
                    set.text = zvstanza::errorText(e);
                    m_waiting[i] = -1;
                    if (set.type == QLatin1String("error"))
                        m_pausedUntil[i] = now + 50;
                    // Not served here any more: it waits for its stream's end.
                    if (zvstanza::errorCondition(e) == QLatin1String("service-unavailable"))
                        m_quiet[i] = true;
                    break;
                }
            }
            if (!m_closed[i] && !m_stations[i]->isConnected()) {
                m_closed[i] = true;
                if (m_waiting[i] >= 0) {
                    m_sets[m_waiting[i]].closedFirst = true;
                    m_waiting[i] = -1;
                }
            }
            if (m_sending && !m_closed[i] && !m_quiet[i] && m_waiting[i] < 0 && now >= m_pausedUntil[i])
                send(i, QStringLiteral("o-%1").arg(m_sets.size()), false);
        }
    }

    QList<TestStation *> m_stations;
    QStringList m_users;
    QStringList m_stores;
    QVector<Set> m_sets;
    QVector<int> m_waiting;
    QVector<qint64> m_pausedUntil;
    QVector<bool> m_closed;
    QVector<bool> m_quiet;
    bool m_sending = false;
    const RequestsRead *m_read = nullptr;
    QElapsedTimer m_clock;
};

// A session of the test's own that holds rows (FOR UPDATE) until it lets
// them go.
class RowHold
{
public:
    explicit RowHold(const QString &database)
        : m_name(QStringLiteral("zv_rowhold_%1").arg(++s_count))
    {
        m_db = TestDatabase::connection(m_name, database);
    }
    ~RowHold()
    {
        release();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Holds the rows the statement reads (a locking read), in one transaction.
    bool hold(const QString &statement, const QVariantList &binds = {})
    {
        if (!m_db.isOpen() && !m_db.open())
            return false;
        if (!m_open) {
            if (!m_db.transaction())
                return false;
            m_open = true;
        }
        QSqlQuery q(m_db);
        q.prepare(statement);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        if (!q.exec()) {
            qWarning() << "cannot hold rows:" << q.lastError().text();
            return false;
        }
        while (q.next()) {
        }
        return true;
    }
    void release()
    {
        if (m_open)
            m_db.rollback();
        m_open = false;
    }
    // The session's id on the database server.
    qlonglong session()
    {
        if (!m_db.isOpen() && !m_db.open())
            return -1;
        QSqlQuery q(m_db);
        return q.exec(QStringLiteral("SELECT CONNECTION_ID()")) && q.next() ? q.value(0).toLongLong() : -1;
    }
    // Commits what the session wrote meanwhile, and lets the rows go.
    bool commit()
    {
        const bool ok = !m_open || m_db.commit();
        m_open = false;
        return ok;
    }

private:
    static int s_count;
    QString m_name;
    QSqlDatabase m_db;
    bool m_open = false;
};
int RowHold::s_count = 0;
}

class TestGivenUpStores : public QObject
{
    Q_OBJECT
private:
    PrivateMariaDb m_mariadb;

    // ZV_GIVENUP_FIXTURES_DB set: the database of the fixtures
    // (ZV_TEST_DB_*, a node of a cluster in scripts/galera.sh) instead of a
    // MariaDB of the test's own; the cases that stop or freeze it are
    // skipped. ZV_TWOPROC_SECOND_DB: the second process's database server
    // (another node).
    static bool onFixturesDb() { return qEnvironmentVariableIsSet("ZV_GIVENUP_FIXTURES_DB"); }
    static QString secondUser()
    {
        const QString second = qEnvironmentVariable("ZV_TWOPROC_SECOND_DB");
        return second.isEmpty() ? TestDatabase::userText() : TestDatabase::user() + QLatin1Char('@') + second;
    }

    static QString jid(const QString &user) { return user + QLatin1Char('@') + kDomain; }

    // Stores s1..s4 of `prefix` (on a database a process made), each with tills a and b and a station c
    // (for another process to take it with), and an order of each stored
    // already (`prefix`-held-N).
    static bool addStores(TestDatabase &db, const QString &prefix)
    {
        for (int s = 1; s <= 4; ++s) {
            const QString store = jid(QStringLiteral("%1s%2").arg(prefix).arg(s));
            if (!db.exec("INSERT INTO user_tb (gid) VALUES (?)", {store}))
                return false;
            for (const char *till : {"a", "b", "c"}) {
                const QString station = jid(QStringLiteral("%1s%2%3").arg(prefix).arg(s).arg(QLatin1String(till)));
                if (!db.exec("INSERT INTO user_tb (gid) VALUES (?)", {station})
                    || !db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                {store, station}))
                    return false;
            }
            if (!db.exec("INSERT INTO order_tb (order_id, store, status, open, price_with_tax, sequence, table_id, "
                         "created_on) VALUES (?, ?, 'OPEN', 1, 1, ?, 'T1', NOW())",
                         {QStringLiteral("%1-held-%2").arg(prefix).arg(s), store, 9000 + s}))
                return false;
        }
        return true;
    }

    // Tills a and b of the four stores logged in on `port`, into `tills`.
    static bool logInTills(OrderTills &tills, QList<TestStation *> &owned, const QString &prefix, quint16 port)
    {
        for (int s = 1; s <= 4; ++s)
            for (const char *till : {"a", "b"}) {
                const QString user = QStringLiteral("%1s%2%3").arg(prefix).arg(s).arg(QLatin1String(till));
                auto *station = new TestStation;
                owned << station;
                if (!station->login(user, kDomain, "pw", port, "PLAIN", 15000))
                    return false;
                tills.add(station, user, jid(QStringLiteral("%1s%2").arg(prefix).arg(s)));
            }
        return true;
    }

    // Sends till a of each store a set of its store's order that `rows`
    // holds, and waits until the four wait for those rows at the database;
    // then till b of each store a new order, which waits behind it in its
    // store's order.
    // The statements like `like` at work in this test's database (the
    // suite's other tests share the database server).
    static int atWork(TestDatabase &db, const QString &like)
    {
        return db
            .scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND = 'Execute' "
                    "AND INFO LIKE ?",
                    {db.name(), like})
            .toInt();
    }

    static QString sendHeldUp(OrderTills &tills, TestDatabase &db, const QString &prefix)
    {
        for (int till = 0; till < tills.count(); till += 2)
            tills.send(till, QStringLiteral("%1-held-%2").arg(prefix).arg(till / 2 + 1), true);
        int waiting = 0;
        if (!waitUntil([&] {
                tills.pump(1);
                waiting = atWork(db, QStringLiteral("INSERT INTO order_tb%"));
                return waiting == 4 || tills.stored() + tills.refused() > 0;
            }, 15000)
            || waiting != 4)
            return QStringLiteral("%1 sets wait for the rows held; answered: %2").arg(waiting).arg(tills.answers());
        for (int till = 1; till < tills.count(); till += 2)
            tills.send(till, QStringLiteral("%1-new-%2").arg(prefix).arg(till / 2 + 1), false);
        tills.pump(500);
        return tills.stored() + tills.refused() == 0 ? QString() : QStringLiteral("answered: ") + tills.answers();
    }

    // Stores `prefix`1..4 of the plan, each with tills a and b: the eight
    // tills' names.
    static QStringList eightTills(StoreTills::Plan &plan, const QString &prefix)
    {
        QStringList names;
        for (int s = 1; s <= 4; ++s) {
            const QString store = prefix + QString::number(s);
            const QStringList tills{store + QLatin1Char('a'), store + QLatin1Char('b')};
            plan.store(store, tills);
            names << tills;
        }
        return names;
    }

    // The eight tills of eightTills logged in, into `stations` (which the
    // crowd empties as it stops: it outlives it) and `tills`.
    static bool logInEight(StoreTills &crowd, const TestServer &server, const QStringList &names,
                           QList<TestStation *> &stations, OrderTills &tills)
    {
        if (!crowd.logInto(&stations, names))
            return false;
        for (int i = 0; i < stations.size(); ++i)
            tills.add(stations[i], names[i], server.jid(names[i].left(names[i].size() - 1)));
        return true;
    }

    // Whether a set is stored: a new order is there, an update of a held
    // order wrote its table.
    static std::function<bool(const OrderTills::Set &)> storedIn(TestDatabase &db)
    {
        return [&db](const OrderTills::Set &s) {
            return s.update ? db.count("order_tb", "order_id=? AND table_id='T2'", {s.order}) == 1
                            : db.count("order_tb", "order_id=?", {s.order}) == 1;
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (onFixturesDb()) {
            QVERIFY(TestDatabase::available());
            return;
        }
        const QString installed = m_mariadb.install();
        QVERIFY2(installed.isEmpty(), qPrintable(installed));
        QVERIFY(m_mariadb.start());
        // Every database of this test is on it.
        m_mariadb.exportForFixtures();
    }

    void cleanupTestCase()
    {
        if (!onFixturesDb())
            m_mariadb.stop();
    }

    // Eight tills of four stores send order sets back to back while their
    // stores are given up:
    //  - the database killed past the lease, and started again;
    //  - the database frozen (SIGSTOP: its sessions wait for answers until
    //    their read time runs out) past the lease, and let go on;
    //  - another process takes the stores while the first set of each
    //    store waits to commit (its confirmation waits for its store's
    //    holder row, which a session of the test holds) and has its session
    //    ended: those commits cannot be read back (the rows are another's),
    //    and the four are answered as maybe stored.
    // The process closes their tills' streams, each once its requests are
    // answered. Once the database answers again, each till logs in again
    // and is served.
    void storesGivenUpUnderEightTills_data()
    {
        QTest::addColumn<int>("away");
        QTest::addColumn<int>("awayMs");
        QTest::newRow("killed") << int(Killed) << 5000;
        QTest::newRow("frozen") << int(Frozen) << 6000;
        QTest::newRow("stores taken while commits wait") << int(StoresTaken) << 1000;
    }
    void storesGivenUpUnderEightTills()
    {
        if (onFixturesDb())
            QSKIP("stops or freezes its database: not on the fixtures' database");
        QFETCH(int, away);
        QFETCH(int, awayMs);
        // Declared first: the crowd empties it as it goes.
        QList<TestStation *> stations;
        StoreTills crowd;
        StoreTills::Plan plan;
        // A request's session waits 6 s for an answer at most (a lock wait
        // of 3 s, a station's read of 1 s and 2 s more), and a commit whose
        // answer was lost is read back for 10 s.
        plan.setting(QStringLiteral("store_lease_seconds"), kLeaseSeconds)
            .setting(QStringLiteral("database_read_timeout_seconds"), 3)
            .setting(QStringLiteral("database_lock_wait_seconds"), 3)
            .setting(QStringLiteral("station_read_seconds"), 1);
        const QStringList names = eightTills(plan, QStringLiteral("d"));
        TestServer *server = crowd.start(plan);
        QVERIFY(server);
        OrderTills tills;
        tills.watch(new RequestsRead(server->server()));
        QVERIFY(logInEight(crowd, *server, names, stations, tills));

        tills.setSending(true);
        tills.pump(1500);
        RowHold holders(server->database().name());
        switch (away) {
        case Killed:
            QVERIFY(m_mariadb.crash());
            tills.pump(awayMs);
            QVERIFY(m_mariadb.start());
            break;
        case Frozen:
            QVERIFY(m_mariadb.freeze());
            tills.pump(awayMs);
            QVERIFY(m_mariadb.thaw());
            break;
        case StoresTaken: {
            QVERIFY(holders.hold("SELECT store FROM store_holder_tb FOR UPDATE"));
            // Each confirmation that waits for its row has its session
            // ended, as the database's console would end it.
            QSet<qlonglong> killed;
            QVERIFY(waitUntil([&] {
                tills.pump(1);
                // This test's database alone: the suite's other tests share
                // the database server.
                for (const QVariantMap &row : server->database().rows(
                         "SELECT id FROM information_schema.processlist WHERE db = ? AND command = 'Execute' AND info "
                         "LIKE 'UPDATE store_holder_tb SET writes%'",
                         {server->database().name()})) {
                    const qlonglong id = row.value("id").toLongLong();
                    if (!killed.contains(id) && server->database().exec(QStringLiteral("KILL CONNECTION %1").arg(id)))
                        killed << id;
                }
                return killed.size() == 4;
            }, 15000));
            // Another process takes the stores meanwhile.
            QVERIFY(holders.hold("UPDATE store_holder_tb SET holder = 'elsewhere:1', run = 'another run'"));
            QVERIFY(holders.commit());
            tills.pump(awayMs);
            break;
        }
        }
        tills.setSending(false);
        QVERIFY2(tills.settle(60000), "sets still waiting for an answer a minute after the database came back");
        // The stores were given up: every till's stream is closed.
        QVERIFY(tills.allClosed(30000));

        // Served again: each till logs in again and its next set is stored.
        for (int i = 0; i < tills.count(); ++i) {
            QVERIFY2(waitUntil([&] { return tills.station(i)->login(tills.user(i), server->domain(), "pw",
                                                                    server->port(), "PLAIN", 3000); }, 30000),
                     qPrintable(tills.user(i)));
            tills.reopened(i);
            tills.send(i, QStringLiteral("after-%1").arg(i), false);
        }
        QVERIFY(tills.settle(30000));

        server->database().db().close();
        const QStringList unanswered = tills.unanswered();
        const QStringList untrue = tills.untrue(storedIn(server->database()));
        std::fprintf(stderr, "%d sets: %d stored, %d refused (%d of them maybe stored), %d without an answer, %d "
                             "crossed their stream's close\n",
                     int(tills.sets().size()), tills.stored(), tills.refused(), tills.maybeStored(),
                     int(unanswered.size()), tills.crossedCount());
        QVERIFY2(tills.unseen().isEmpty(), qPrintable(tills.unseen().join(QLatin1String("; "))));
        QVERIFY2(unanswered.isEmpty(), qPrintable(QStringLiteral("%1 sets without an answer: ").arg(unanswered.size())
                                                   + unanswered.mid(0, 6).join(QLatin1String("; "))));
        QVERIFY2(untrue.isEmpty(), qPrintable(QStringLiteral("%1 answered otherwise than stored: ").arg(untrue.size())
                                               + untrue.mid(0, 6).join(QLatin1String("; "))));
        for (int i = 0; i < tills.count(); ++i)
            QCOMPARE(tills.sets().at(tills.sets().size() - tills.count() + i).type, QStringLiteral("set"));
        if (away == StoresTaken)
            QCOMPARE(tills.maybeStored(), 4);
        crowd.stop();
    }

    // Two processes over one database. The first serves four stores; their
    // tills' sets wait on rows the test holds (the first set of each store)
    // and behind it (the second). It is paused past its lease, the other
    // process takes the stores at a login of one of their stations, the
    // rows are let go and the first goes on: it answers each of the eight
    // sets (none of it stored: it no longer holds the stores) before it
    // closes the tills' streams.
    void pausedHolderWhoseStoresWereTaken()
    {
        TestDatabase db;
        ServerProcesses processes(kDomain);
        quint16 first = 0, second = 0;
        QVERIFY(processes.start("first", db.name(), TestDatabase::userText(), first,
                                {{"store_lease_seconds", kLeaseSeconds}, {"database_lock_wait_seconds", 30}}));
        QProcess *holder = processes.last();
        QVERIFY(addStores(db, "p"));
        QVERIFY(processes.start("second", db.name(), TestDatabase::userText(), second,
                                {{"store_lease_seconds", kLeaseSeconds}}));
        OrderTills tills;
        QList<TestStation *> owned;
        auto cleanup = qScopeGuard([&] {
            ::kill(pid_t(holder->processId()), SIGCONT);
            qDeleteAll(owned);
        });
        QVERIFY(logInTills(tills, owned, "p", first));

        RowHold rows(db.name());
        QVERIFY(rows.hold("SELECT order_id FROM order_tb WHERE order_id LIKE 'p-held-%' FOR UPDATE"));
        const QString heldUp = sendHeldUp(tills, db, "p");
        QVERIFY2(heldUp.isEmpty(), qPrintable(heldUp));

        QCOMPARE(::kill(pid_t(holder->processId()), SIGSTOP), 0);
        // The lease lapses on the database's clock: the other process may
        // take the stores.
        QVERIFY(waitUntil([&] {
            return db.count("store_holder_tb", "holder=? AND lease_until > NOW(3)",
                            {QStringLiteral("127.0.0.1:%1").arg(first)})
                == 0;
        }, 20000));
        for (int s = 1; s <= 4; ++s) {
            auto *taker = new TestStation;
            owned << taker;
            QVERIFY2(taker->login(QStringLiteral("ps%1c").arg(s), kDomain, "pw", second, "PLAIN", 15000),
                     qPrintable(processes.logTail("second")));
        }
        // Taken as they log in (their first request would wait for it).
        QVERIFY(waitUntil([&] {
            return db.count("store_holder_tb", "holder=? AND store LIKE 'ps_@%'",
                            {QStringLiteral("127.0.0.1:%1").arg(second)})
                == 4;
        }, 15000));
        rows.release();
        QCOMPARE(::kill(pid_t(holder->processId()), SIGCONT), 0);

        QVERIFY2(tills.settle(30000), qPrintable(processes.logTail("first")));
        QVERIFY2(tills.allClosed(30000), qPrintable(processes.logTail("first")));
        const QStringList unanswered = tills.unanswered();
        const QStringList untrue = tills.untrue(storedIn(db));
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QLatin1String("; ")) + QLatin1Char('\n')
                                                   + processes.logTail("first")));
        QVERIFY2(untrue.isEmpty(), qPrintable(untrue.join(QLatin1String("; "))));
        // Nothing of them is stored: the first process no longer held the
        // stores when they went on.
        QCOMPARE(tills.refused(), 8);
    }

    // Two processes over one database. A till of the first sends a set of
    // two rows: a new order, which takes its store's daily number (the
    // day's counter row, locked until the set commits), and an order whose
    // row a session of the test holds. The first process is paused while
    // that row waits (SIGSTOP: its transaction open, the counter locked),
    // and the row is let go. Once the lease lapsed, the other process
    // takes the store at a login of one of its stations and serves it
    // while the first stays paused: each new order gets its daily number
    // there. Let go on (SIGCONT), the first answers its set and stores
    // nothing of it.
    void pausedHolderHoldsNothingFromTheTaker()
    {
        TestDatabase db;
        ServerProcesses processes(kDomain);
        quint16 first = 0, second = 0;
        QVERIFY(processes.start("first", db.name(), TestDatabase::userText(), first,
                                {{"store_lease_seconds", kLeaseSeconds}, {"database_lock_wait_seconds", 30}}));
        QProcess *holder = processes.last();
        QVERIFY(addStores(db, "k"));
        // A lock wait of its own shorter than the test's waits: a set that
        // waited for the paused process's rows would be refused.
        QVERIFY(processes.start("second", db.name(), secondUser(), second,
                                {{"store_lease_seconds", kLeaseSeconds}, {"database_lock_wait_seconds", 5}}));
        QList<TestStation *> owned;
        auto cleanup = qScopeGuard([&] {
            ::kill(pid_t(holder->processId()), SIGCONT);
            qDeleteAll(owned);
        });
        const QString store = jid(QStringLiteral("ks1"));
        auto *till = new TestStation;
        owned << till;
        QVERIFY(till->login(QStringLiteral("ks1a"), kDomain, "pw", first, "PLAIN", 15000));

        RowHold rows(db.name());
        QVERIFY(rows.hold("SELECT order_id FROM order_tb WHERE order_id = 'k-held-1' FOR UPDATE"));
        const QString paused = till->sendXml(
            QStringLiteral("<iq type='set' id='paused'><query xmlns='urn:xmpp:zvorder' store='%1'>"
                           "<item order_id='k-new-paused' store='%1' status='OPEN' daily_sequence='-1' table_id='T1'/>"
                           "<item order_id='k-held-1' store='%1' status='OPEN' table_id='T2'/></query></iq>")
                .arg(store));
        // Its daily number taken, its second row waits for the one held.
        QVERIFY(waitUntil([&] { return atWork(db, QStringLiteral("INSERT INTO order_tb%")) == 1; }));
        QCOMPARE(::kill(pid_t(holder->processId()), SIGSTOP), 0);
        rows.release();
        QVERIFY(waitUntil([&] {
            return db.count("store_holder_tb", "holder=? AND lease_until > NOW(3)",
                            {QStringLiteral("127.0.0.1:%1").arg(first)})
                == 0;
        }));

        // Taken, and served, while the first process stays paused.
        auto *taker = new TestStation;
        owned << taker;
        QVERIFY2(taker->login(QStringLiteral("ks1c"), kDomain, "pw", second, "PLAIN", kAnswerWaitMs),
                 qPrintable(processes.logTail("second")));
        QList<int> numbers;
        for (int n = 1; n <= 2; ++n) {
            const QString order = QStringLiteral("k-taken-%1").arg(n);
            const QDomElement answer = taker->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' "
                               "store='%1' status='OPEN' daily_sequence='-1' table_id='T1'/></query></iq>")
                    .arg(store, order));
            QVERIFY2(answer.attribute("type") != QLatin1String("error") && !answer.isNull(),
                     qPrintable(TestStation::toText(answer) + QLatin1Char('\n') + processes.logTail("second")));
            numbers << db.scalar("SELECT daily_sequence FROM order_tb WHERE order_id = ?", {order}).toInt();
            QVERIFY2(numbers.last() > 0, qPrintable(order));
        }
        QVERIFY(numbers.at(1) > numbers.at(0));

        // Let go on: its set is answered, and nothing of it is stored.
        QCOMPARE(::kill(pid_t(holder->processId()), SIGCONT), 0);
        const QDomElement late = till->waitReply(paused);
        QCOMPARE(late.attribute("type"), QStringLiteral("error"));
        QVERIFY(waitUntil([&] { return !till->isConnected(); }));
        QCOMPARE(db.count("order_tb", "order_id='k-new-paused'"), 0);
        QCOMPARE(db.count("order_tb", "order_id='k-held-1' AND table_id='T2'"), 0);
        // The store stays the second's; its next order is numbered on.
        const QDomElement next = taker->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='k-taken-3' "
                           "store='%1' status='OPEN' daily_sequence='-1' table_id='T1'/></query></iq>")
                .arg(store));
        QVERIFY2(next.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(next)));
        QVERIFY(db.scalar("SELECT daily_sequence FROM order_tb WHERE order_id = 'k-taken-3'").toInt() > numbers.at(1));
        QCOMPARE(db.count("order_tb", "order_id='k-new-paused'"), 0);
    }

    // A store whose holder's lease lapsed while a session of that holder
    // keeps the store's holder row locked (a process paused between the
    // confirmation of a request of several stores and its commit; here a
    // session of the test, noted as that run's): a station of the store
    // that logs in to another process finds the claim waiting for the
    // row; the process ends the holder's sessions and takes the store.
    void lapsedHolderInTheMiddleOfACommit()
    {
        TestDatabase db;
        ServerProcesses processes(kDomain);
        quint16 port = 0;
        QVERIFY(processes.start("taker", db.name(), TestDatabase::userText(), port,
                                {{"store_lease_seconds", kLeaseSeconds}, {"database_lock_wait_seconds", 1}}));
        QVERIFY(addStores(db, "m"));
        const QString store = jid(QStringLiteral("ms1"));
        QVERIFY(db.exec("INSERT INTO store_holder_tb (store, holder, run, taken_on, lease_until) VALUES (?, "
                        "'elsewhere:1', 'paused-run', NOW(3) - INTERVAL 9 SECOND, NOW(3) - INTERVAL 2 SECOND)",
                        {store}));
        RowHold paused(db.name());
        const qlonglong session = paused.session();
        QVERIFY(session > 0);
        QVERIFY(db.exec("INSERT INTO run_session_tb (run, slot, session, noted_on) VALUES ('paused-run', 'a thread', "
                        "CONCAT(@@hostname, ':', @@port, ':', @@server_id, '#', ?), UTC_TIMESTAMP(3))",
                        {session}));
        QVERIFY(paused.hold("UPDATE store_holder_tb SET writes = writes + 1 WHERE store = ?", {store}));

        TestStation till;
        QVERIFY2(till.login(QStringLiteral("ms1a"), kDomain, "pw", port, "PLAIN", kAnswerWaitMs),
                 qPrintable(processes.logTail("taker")));
        const QDomElement answer = till.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='m-after' "
                           "store='%1' status='OPEN' daily_sequence='-1' table_id='T1'/></query></iq>")
                .arg(store));
        QVERIFY2(answer.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(answer)));
        QCOMPARE(db.count("order_tb", "order_id='m-after'"), 1);
        QCOMPARE(db.count("store_holder_tb", "store=? AND holder=?", {store, QStringLiteral("127.0.0.1:%1").arg(port)}),
                 1);
        // The paused holder's session was ended (read as it is: a failed read is no count).
        const QVariant alive = db.scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE id=?", {session});
        QVERIFY(alive.isValid());
        QCOMPARE(alive.toInt(), 0);
        // Its notes are done with.
        QCOMPARE(db.count("run_session_tb", "run='paused-run'"), 0);
    }

    // A stop (SIGTERM) while the database does not answer (SIGSTOP: its
    // sessions stay open, as with a paused or cut-off host), eight tills
    // sending: the process ends while the database is still frozen,
    // cleanly, and each set it was sent is answered first, truly (as the
    // table has it once the database goes on).
    void stopWhileTheDatabaseIsFrozen()
    {
        if (onFixturesDb())
            QSKIP("stops or freezes its database: not on the fixtures' database");
        TestDatabase db;
        ServerProcesses processes(kDomain);
        quint16 port = 0;
        // A request's session waits 4 s for an answer at most (a lock wait
        // of 1 s, a station's read of 1 s and 2 s more).
        QVERIFY(processes.start("frozen", db.name(), TestDatabase::userText(), port,
                                {{"store_lease_seconds", kLeaseSeconds},
                                 {"database_read_timeout_seconds", 3},
                                 {"database_lock_wait_seconds", 1},
                                 {"station_read_seconds", 1}}));
        QProcess *process = processes.last();
        QVERIFY(addStores(db, "z"));
        OrderTills tills;
        QList<TestStation *> owned;
        auto cleanup = qScopeGuard([&] {
            m_mariadb.thaw();
            qDeleteAll(owned);
        });
        QVERIFY(logInTills(tills, owned, "z", port));

        tills.setSending(true);
        tills.pump(1500);
        QVERIFY(m_mariadb.freeze());
        tills.pump(500);
        QElapsedTimer stopping;
        stopping.start();
        process->terminate();
        QVERIFY2(waitUntil([&] {
                     tills.pump(1);
                     return process->state() == QProcess::NotRunning;
                 }, 120000),
                 "the process still runs while the database is frozen");
        std::fprintf(stderr, "stopped %lld ms after the SIGTERM\n", stopping.elapsed());
        tills.setSending(false);
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QVERIFY(tills.settle(10000));
        QVERIFY(tills.allClosed(10000));
        const QString log = processes.logTail("frozen");
        QVERIFY2(log.contains(QLatin1String("server stopped")), qPrintable(log));

        QVERIFY(m_mariadb.thaw());
        const QStringList unanswered = tills.unanswered();
        const QStringList untrue = tills.untrue(storedIn(db));
        std::fprintf(stderr, "%d sets: %d stored, %d refused (%d of them maybe stored), %d without an answer\n",
                     int(tills.sets().size()), tills.stored(), tills.refused(), tills.maybeStored(),
                     int(unanswered.size()));
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QLatin1String("; ")) + QLatin1Char('\n') + log));
        QVERIFY2(untrue.isEmpty(), qPrintable(untrue.join(QLatin1String("; "))));
    }

    // A stop whose wait for the requests in progress runs out while the
    // first set of each store waits on rows the test holds and the second
    // waits behind it: the request threads end once the first ones are
    // done (the rows are let go meanwhile), the second ones are never
    // begun, and each is answered as not stored before the streams close.
    void stopWhoseWaitRunsOut()
    {
        // Declared first: the crowd empties it as it goes.
        QList<TestStation *> stations;
        StoreTills crowd;
        StoreTills::Plan plan;
        plan.setting(QStringLiteral("database_lock_wait_seconds"), 20);
        const QStringList names = eightTills(plan, QStringLiteral("w"));
        TestServer *server = crowd.start(plan);
        QVERIFY(server);
        for (int s = 1; s <= 4; ++s)
            QVERIFY(server->database().exec("INSERT INTO order_tb (order_id, store, status, open, price_with_tax, "
                                            "sequence, table_id, created_on) VALUES (?, ?, 'OPEN', 1, 1, ?, 'T1', "
                                            "NOW())",
                                            {QStringLiteral("w-held-%1").arg(s), server->jid(QStringLiteral("w%1").arg(s)),
                                             9000 + s}));
        OrderTills tills;
        QVERIFY(logInEight(crowd, *server, names, stations, tills));

        RowHold rows(server->database().name());
        QVERIFY(rows.hold("SELECT order_id FROM order_tb WHERE order_id LIKE 'w-held-%' FOR UPDATE"));
        const QString heldUp = sendHeldUp(tills, server->database(), "w");
        QVERIFY2(heldUp.isEmpty(), qPrintable(heldUp));
        // Let go while the stop waits for its threads to end.
        QTimer::singleShot(2000, [&rows] { rows.release(); });
        server->server()->shutdown(500);

        QVERIFY(tills.settle(10000));
        QVERIFY(tills.allClosed(10000));
        const QStringList unanswered = tills.unanswered();
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QLatin1String("; "))));
        const QStringList untrue = tills.untrue(storedIn(server->database()));
        QVERIFY2(untrue.isEmpty(), qPrintable(untrue.join(QLatin1String("; "))));
        for (const OrderTills::Set &set : tills.sets())
            if (!set.update)
                QVERIFY2(set.type == QLatin1String("error") && set.text.contains(QLatin1String("the server is stopping")),
                         qPrintable(set.id + QLatin1Char(' ') + set.type + QLatin1Char(' ') + set.text));
    }

    // A stop (SIGTERM) while the tills' sets wait on rows the test holds,
    // and the process cannot renew its lease (the holder rows are held
    // too): the lease runs out during the stop. Once the rows are let go,
    // each set is answered before the process closes its stream, and the
    // process ends cleanly.
    void stopWhileTheLeaseRunsOut()
    {
        TestDatabase db;
        ServerProcesses processes(kDomain);
        quint16 port = 0;
        QVERIFY(processes.start("stopping", db.name(), TestDatabase::userText(), port,
                                {{"store_lease_seconds", kLeaseSeconds}, {"database_lock_wait_seconds", 30}}));
        QProcess *process = processes.last();
        QVERIFY(addStores(db, "t"));
        OrderTills tills;
        QList<TestStation *> owned;
        auto cleanup = qScopeGuard([&] { qDeleteAll(owned); });
        QVERIFY(logInTills(tills, owned, "t", port));

        RowHold rows(db.name());
        QVERIFY(rows.hold("SELECT order_id FROM order_tb WHERE order_id LIKE 't-held-%' FOR UPDATE"));
        const QString heldUp = sendHeldUp(tills, db, "t");
        QVERIFY2(heldUp.isEmpty(), qPrintable(heldUp));
        QVERIFY(rows.hold("SELECT store FROM store_holder_tb FOR UPDATE"));
        process->terminate();
        // Past the lease: the process no longer knows that it holds the stores.
        tills.pump(kLeaseSeconds * 1000 + 1500);
        rows.release();

        QVERIFY2(tills.settle(30000), qPrintable(processes.logTail("stopping")));
        QVERIFY(process->waitForFinished(30000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QVERIFY(tills.allClosed(10000));
        const QStringList unanswered = tills.unanswered();
        const QStringList untrue = tills.untrue(storedIn(db));
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QLatin1String("; ")) + QLatin1Char('\n')
                                                   + processes.logTail("stopping")));
        QVERIFY2(untrue.isEmpty(), qPrintable(untrue.join(QLatin1String("; "))));
    }
};

QTEST_GUILESS_MAIN(TestGivenUpStores)
#include "tst_givenupstores.moc"
