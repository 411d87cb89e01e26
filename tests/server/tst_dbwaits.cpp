// A wait for the database holds up only the request that waits: a table
// another session locked, or one store's row held by a transaction, leaves
// pings, logins and the other stores' requests answered while it waits; the
// waiting request gives up after the session's lock wait, is answered with
// type error, and the log names its sender. One store's requests never keep
// another store waiting for a thread; a store's writes run in one order; a
// station that comes back waits for nothing of its old stream. Judged by
// order (the others are answered before the waiting request is), never by
// a clock on a loaded machine: the times are shown, not judged.
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

#include <algorithm>

#include "holder.h"
#include "logcapture.h"
#include "server/inbandserver.h"
#include "stationsql/sqlguard.h"
#include "road/srequestroad.h"
#include "road/sstorekeys.h"
#include "stationsql/stationsql.h"
#include "road/sworkerpool.h"
#include "testdatabase.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
constexpr int kLockWait = 4; // database_lock_wait_seconds of the test server

QString ping(const QString &id)
{
    return QStringLiteral("<iq type='get' id='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(id);
}

double percentile(QList<qint64> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int at = qBound(0, int(std::ceil(p * values.size())) - 1, values.size() - 1);
    return double(values.at(at));
}
} // namespace

class TestDbWaits : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_a; // stations of store A
    QList<TestStation *> m_b; // tills of store B
    QString A, B;
    int m_ids = 0;

    QString orderSet(const QString &store, bool dailyNumber)
    {
        ++m_ids;
        return QStringLiteral("<iq type='set' id='o%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item store='%2' order_id='o-%1' table_id='T1' daily_sequence='%3'/></query></iq>")
            .arg(m_ids)
            .arg(store)
            .arg(dailyNumber ? -1 : 0);
    }
    QString orderGet(const QString &store, const QString &orderId)
    {
        return QStringLiteral("<iq type='get' id='g%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item order_id='%3'/></query></iq>")
            .arg(++m_ids)
            .arg(store, orderId);
    }
    QString menuSet(const QString &store)
    {
        return QStringLiteral("<iq type='set' id='m%1'><query xmlns='urn:xmpp:zvmenu' store='%2'>"
                              "<item id='menu-%1' name='dish' store='%2'/></query></iq>")
            .arg(++m_ids)
            .arg(store);
    }
    QString search(const QString &sql)
    {
        return QStringLiteral("<iq type='get' id='s%1'><query xmlns='urn:xmpp:zvordersearch' sql=\"%2\"/></iq>")
            .arg(++m_ids)
            .arg(sql);
    }

    // Each station sends `rounds` requests one after the other (the next as
    // soon as the last is answered), all stations at once; the time each
    // request took to be answered, in ms. A request unanswered within the
    // time counts as the time.
    QList<qint64> roundsOf(const QList<TestStation *> &stations, int rounds,
                           const std::function<QString(int)> &request, QStringList *types = nullptr,
                           int timeoutMs = kAnswerWaitMs)
    {
        struct Pending
        {
            QString id;
            QElapsedTimer sent;
            int done = 0;
        };
        QVector<Pending> pending(stations.size());
        QList<qint64> times;
        for (int i = 0; i < stations.size(); ++i) {
            pending[i].id = stations.at(i)->sendXml(request(i));
            pending[i].sent.start();
        }
        QElapsedTimer all;
        all.start();
        int left = stations.size();
        while (left > 0 && all.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            for (int i = 0; i < stations.size(); ++i) {
                Pending &p = pending[i];
                if (p.done >= rounds)
                    continue;
                for (const QDomElement &e : stations.at(i)->takeAll()) {
                    if (e.tagName() != QLatin1String("iq") || e.attribute("id") != p.id)
                        continue;
                    times << p.sent.elapsed();
                    if (types)
                        *types << e.attribute("type");
                    if (++p.done < rounds) {
                        p.id = stations.at(i)->sendXml(request(i));
                        p.sent.restart();
                    } else {
                        --left;
                    }
                    break;
                }
            }
        }
        for (const Pending &p : pending)
            for (int n = p.done; n < rounds; ++n)
                times << timeoutMs;
        return times;
    }

    // A ping and a new login of store B, and its till's order set and get,
    // each answered, while the request `waiting` of `station` is not yet
    // (it waits for the database); what went wrong, empty when all held.
    QString othersAnsweredWhileWaiting(TestStation *station, const QString &waiting)
    {
        QElapsedTimer t;
        t.start();
        auto stillWaits = [&](const QString &what) {
            for (const QDomElement &e : station->pending())
                if (e.attribute("id") == waiting)
                    return QStringLiteral("the waiting request was answered before %1 (after %2 ms): %3")
                        .arg(what)
                        .arg(t.elapsed())
                        .arg(TestStation::toText(e));
            return QString();
        };
        if (m_b.at(0)->request(ping(QStringLiteral("p%1").arg(++m_ids))).attribute("type") != "result")
            return QStringLiteral("ping not answered");
        QString why = stillWaits(QStringLiteral("the ping"));
        if (!why.isEmpty())
            return why;
        TestStation late;
        if (!late.login(QStringLiteral("lateb"), m_server->domain(), QStringLiteral("pw"), m_server->port()))
            return QStringLiteral("login not answered");
        if (!(why = stillWaits(QStringLiteral("the login"))).isEmpty())
            return why;
        const QDomElement set = m_b.at(1)->request(orderSet(B, false));
        if (set.attribute("type") != "set")
            return QStringLiteral("order set: %1").arg(TestStation::toText(set));
        if (!(why = stillWaits(QStringLiteral("the order set"))).isEmpty())
            return why;
        const QString orderId = zvstanza::itemValues(set, "order_id").value(0);
        const QDomElement get = m_b.at(2)->request(orderGet(B, orderId));
        if (get.attribute("type") != "result" || zvstanza::itemValues(get, "order_id") != QStringList{orderId})
            return QStringLiteral("order get: %1").arg(TestStation::toText(get));
        if (!(why = stillWaits(QStringLiteral("the order get"))).isEmpty())
            return why;
        qInfo("store B's ping, login, order set and get answered in %lld ms", t.elapsed());
        return QString();
    }

    // Whether a station has an answer to one of `ids` (not taken yet).
    static bool answered(TestStation *station, const QStringList &ids)
    {
        for (const QDomElement &e : station->pending())
            if (ids.contains(e.attribute("id")))
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStringList as, bs;
        for (int i = 1; i <= 4; ++i)
            as << QStringLiteral("tilla%1").arg(i);
        for (int i = 1; i <= 12; ++i)
            bs << QStringLiteral("tillb%1").arg(i);
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("database_lock_wait_seconds", kLockWait)
                                      .setting("station_read_seconds", 2)
                                      .setting("request_threads", 4)
                                      .store("storea", as)
                                      .store("storeb", bs + QStringList{"lateb"}));
        A = m_stores.server()->jid("storea");
        B = m_stores.server()->jid("storeb");
        if (!m_server || !m_stores.logInto(&m_a, as) || !m_stores.logInto(&m_b, bs))
            return;
        QCOMPARE(m_server->server()->workers()->size(), 4);
        QCOMPARE(m_server->server()->readers()->size(), 2);
    }

    // The pool itself. A lane's jobs run one after the other in their order
    // (each one's output handed on before the next starts), lanes run side
    // by side; a group alone takes every thread; a group that waits while
    // another holds every thread gets a spare thread at once; a station's
    // jobs keep their order.
    void poolLanesAndShares()
    {
        SWorkerPool pool(4);
        QCOMPARE(pool.spares(), 4);
        std::atomic<int> runningA{0}, mostA{0}, doneB{0}, inLane{0}, laneOverlap{0};
        std::atomic<bool> release{false};
        struct Release
        {
            std::atomic<bool> &flag;
            ~Release() { flag = true; }
        } releaseAtEnd{release};
        QMutex orderLock;
        QStringList order, laneOrder, outputOrder;
        int ended = 0;
        // Store A: six reads that hold their thread until released.
        for (int i = 0; i < 6; ++i)
            pool.run(QStringLiteral("a%1").arg(i), [&] {
                const int now = ++runningA;
                int most = mostA;
                while (now > most && !mostA.compare_exchange_weak(most, now)) {
                }
                while (!release)
                    QThread::msleep(1);
                --runningA;
            }, [&] { ++ended; }, {QStringLiteral("A")});
        QVERIFY(waitUntil([&] { return runningA == 4; }, 3000));
        // Store B, one station: its jobs run on spare threads, in order.
        for (int i = 0; i < 3; ++i)
            pool.run(QStringLiteral("b"), [&, i] {
                QMutexLocker guard(&orderLock);
                order << QString::number(i);
                ++doneB;
            }, [&] { ++ended; }, {QStringLiteral("B")});
        QVERIFY(waitUntil([&] { return doneB == 3; }, 3000));
        QCOMPARE(order, (QStringList{"0", "1", "2"}));
        // Store C's writes from eight stations: one at a time, in the order
        // given, output in that order.
        for (int i = 0; i < 8; ++i)
            pool.run(QStringLiteral("c%1").arg(i), [&, i] {
                if (++inLane > 1)
                    ++laneOverlap;
                QThread::msleep(2);
                {
                    QMutexLocker guard(&orderLock);
                    laneOrder << QString::number(i);
                }
                SWorkerPool::defer(&pool, [&, i] { outputOrder << QString::number(i); });
                --inLane;
            }, [&] { ++ended; }, {QStringLiteral("C")}, {QStringLiteral("C")});
        QVERIFY(waitUntil([&] { return outputOrder.size() == 8; }, 5000));
        const QStringList expected{"0", "1", "2", "3", "4", "5", "6", "7"};
        QCOMPARE(laneOrder, expected);
        QCOMPARE(outputOrder, expected);
        QCOMPARE(laneOverlap.load(), 0);
        QCOMPARE(mostA.load(), 4); // alone, A took every thread
        QVERIFY(pool.threadCount() > 4);
        QVERIFY(pool.threadCount() <= 8);
        release = true;
        QVERIFY(waitUntil([&] { return ended == 17; }, 5000));
    }

    // A job in two lanes waits until it is first in both; jobs of either
    // lane behind it wait for it; nothing waits for a younger job.
    void poolJobInTwoLanes()
    {
        SWorkerPool pool(4);
        QMutex lock;
        QStringList order;
        int ended = 0;
        auto job = [&](const QString &name) {
            return [&, name] {
                QThread::msleep(5);
                QMutexLocker guard(&lock);
                order << name;
            };
        };
        pool.run("s1", job("x1"), [&] { ++ended; }, {"X"}, {"X"});
        pool.run("s2", job("y1"), [&] { ++ended; }, {"Y"}, {"Y"});
        pool.run("s3", job("xy"), [&] { ++ended; }, {"X", "Y"}, {"X", "Y"});
        pool.run("s4", job("x2"), [&] { ++ended; }, {"X"}, {"X"});
        pool.run("s5", job("y2"), [&] { ++ended; }, {"Y"}, {"Y"});
        pool.run("s6", job("z"), [&] { ++ended; }, {"Z"}, {"Z"});
        QVERIFY(waitUntil([&] { return ended == 6; }, 5000));
        auto at = [&](const char *name) { return order.indexOf(QString::fromLatin1(name)); };
        QVERIFY2(at("x1") < at("xy") && at("y1") < at("xy"), qPrintable(order.join(' ')));
        QVERIFY2(at("xy") < at("x2") && at("xy") < at("y2"), qPrintable(order.join(' ')));
    }

    // A lane's jobs given at once run on one thread, each taken by the
    // thread that ended the one before (no hand-over to another thread, one
    // database connection); what a job writes is followed by what it asked
    // to run once its output is written, before the next job's output.
    void poolLaneStaysOnItsThread()
    {
        SWorkerPool pool(4);
        QMutex lock;
        QList<QThread *> threads;
        QStringList output;
        int ended = 0;
        for (int i = 0; i < 8; ++i)
            pool.run(QStringLiteral("t%1").arg(i), [&, i] {
                {
                    QMutexLocker guard(&lock);
                    threads << QThread::currentThread();
                }
                QThread::msleep(1);
                SWorkerPool::defer(&pool, [&, i] {
                    output << QStringLiteral("w%1").arg(i);
                    QVERIFY(SWorkerPool::atOutputEnd([&, i] { output << QStringLiteral("end%1").arg(i); }));
                });
                SWorkerPool::defer(&pool, [&, i] { output << QStringLiteral("v%1").arg(i); });
            }, [&] { ++ended; }, {QStringLiteral("L")}, {QStringLiteral("L")});
        QVERIFY(waitUntil([&] { return ended == 8; }, 5000));
        QCOMPARE(threads.size(), 8);
        QCOMPARE(threads.count(threads.first()), 8);
        QStringList expected;
        for (int i = 0; i < 8; ++i)
            expected << QStringLiteral("w%1").arg(i) << QStringLiteral("v%1").arg(i) << QStringLiteral("end%1").arg(i);
        QCOMPARE(output, expected);
        QVERIFY(!SWorkerPool::atOutputEnd([] {}));
    }

    void cleanupTestCase()
    {
        m_stores.stop();
    }

    void cleanup()
    {
        for (TestStation *s : m_a + m_b)
            s->takeAll();
    }

    // A table locked by another session: the set that needs it waits the
    // lock wait and is answered with an error naming its sender in the log;
    // every other station is served meanwhile; once the lock is gone the
    // same set goes through.
    void lockedTableHoldsUpOnlyItsRequest()
    {
        LogCapture log;
        Holder holder(m_server->database().name());
        QVERIFY(holder.isOpen());
        QVERIFY(holder.exec(QStringLiteral("LOCK TABLES menu_tb WRITE")));
        QElapsedTimer t;
        t.start();
        const QString blocked = m_a.at(0)->sendXml(menuSet(A));
        QTest::qWait(100); // the set waits for the lock now
        const QString why = othersAnsweredWhileWaiting(m_a.at(0), blocked);
        QVERIFY2(why.isEmpty(), qPrintable(why));

        // It gives up after the lock wait (not the database's own, of a
        // minute and more), the lock still held.
        const QDomElement r = m_a.at(0)->waitReply(blocked);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY2(t.elapsed() >= kLockWait * 1000 - 200, qPrintable(QString::number(t.elapsed())));
        const QString lines = log.lines().join('\n');
        QVERIFY2(lines.contains(QStringLiteral("request of %1 gave up waiting for the database").arg(m_a.at(0)->fullJid())),
                 qPrintable(lines.right(3000)));

        QVERIFY(holder.exec(QStringLiteral("UNLOCK TABLES")));
        QCOMPARE(m_a.at(0)->request(menuSet(A)).attribute("type"), QStringLiteral("result"));
    }

    // Store A's daily-number row held by another session's transaction: A's
    // order sets that need a number wait on it (one after the other, in the
    // store's lane), while store B's twelve tills go on as when idle.
    void lockedStoreRowHoldsUpNoOtherStore()
    {
        const QString today = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"));
        QVERIFY(m_server->database().exec(
            "INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES (?, ?, 1) "
            "ON DUPLICATE KEY UPDATE sequence = sequence",
            {A, today}));
        auto bSet = [this](int) { return orderSet(B, true); };
        // Idle: B's tills alone (for the record).
        roundsOf(m_b, 1, bSet); // warm up
        QStringList idleTypes;
        const QList<qint64> idle = roundsOf(m_b, 2, bSet, &idleTypes);
        QVERIFY(!idleTypes.contains(QStringLiteral("error")));
        const double idleP99 = percentile(idle, 0.99);

        LogCapture log;
        Holder holder(m_server->database().name());
        QVERIFY(holder.isOpen());
        QVERIFY(holder.exec(QStringLiteral("START TRANSACTION")));
        QVERIFY(holder.exec(QStringLiteral("SELECT sequence FROM daily_sequence_tb WHERE store='%1' AND "
                                           "year_month_day='%2' FOR UPDATE").arg(A, today)));
        QElapsedTimer t;
        t.start();
        QStringList waiting;
        for (TestStation *a : m_a)
            waiting << a->sendXml(orderSet(A, true));
        QTest::qWait(100); // A's sets wait for the row now
        // Two rounds of B's twelve tills, each answered while all of A's
        // sets still wait (the first gives up after a lock wait).
        QStringList types;
        const QList<qint64> locked = roundsOf(m_b, 2, bSet, &types);
        const qint64 bDone = t.elapsed();
        const double lockedP99 = percentile(locked, 0.99);
        // Past the log capture, for the record.
        fprintf(stderr, "store B order sets: p99 idle %.0f ms, with A's row locked %.0f ms; B done after %lld ms\n",
                idleP99, lockedP99, qlonglong(bDone));
        QVERIFY(!types.contains(QStringLiteral("error")));
        // Nothing of A's was answered while B's were.
        for (int i = 0; i < m_a.size(); ++i)
            QVERIFY2(!answered(m_a.at(i), {waiting.at(i)}),
                     qPrintable(QStringLiteral("A's set answered before B's were, %1 ms in").arg(bDone)));
        // A's sets give up after the lock wait, each answered with an error.
        for (int i = 0; i < m_a.size(); ++i)
            QCOMPARE(m_a.at(i)->waitReply(waiting.at(i), 4 * kLockWait * 1000 + kAnswerWaitMs).attribute("type"),
                     QStringLiteral("error"));
        QVERIFY(log.lines().join('\n').contains(
            QStringLiteral("request of %1 gave up waiting for the database").arg(m_a.at(0)->fullJid())));
        QVERIFY(holder.exec(QStringLiteral("ROLLBACK")));
        QCOMPARE(m_a.at(0)->request(orderSet(A, true)).attribute("type"), QStringLiteral("set"));
    }

    // A store's first daily number of a day (no counter row of its own
    // yet) never waits on another store's counter row held by a
    // transaction (locked by key, or its number being taken), while that
    // store's own order sets wait on it; the new row falling before or
    // after the held store's row in the table.
    void firstCounterRowWaitsOnNoOtherStore_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("store");
        const QList<QPair<QString, QString>> holds = {
            {"row", "SELECT sequence FROM daily_sequence_tb WHERE store='{A}' AND year_month_day='{day}' FOR UPDATE"},
            {"number", "INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES ('{A}', '{day}', 1) "
                       "ON DUPLICATE KEY UPDATE sequence = sequence + 1"}};
        int n = 0;
        for (const auto &h : holds)
            for (const QString &where : {QStringLiteral("before"), QStringLiteral("after")}) {
                // "stor0..." sorts before "storea@", "storeaa..." right after it.
                const QString store = (where == QLatin1String("before") ? QStringLiteral("stor0first%1")
                                                                         : QStringLiteral("storeaafirst%1"))
                                          .arg(++n);
                QTest::newRow(qPrintable(h.first + ", new store " + where)) << h.second << store;
            }
    }

    void firstCounterRowWaitsOnNoOtherStore()
    {
        QFETCH(QString, hold);
        QFETCH(QString, store);
        const QString today = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"));
        QVERIFY(m_server->database().exec(
            "INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES (?, ?, 1) "
            "ON DUPLICATE KEY UPDATE sequence = sequence",
            {A, today}));
        const QString till = store + QStringLiteral("till");
        QVERIFY(m_server->enrol(store, {till}));
        const QString S = m_server->jid(store);
        QCOMPARE(m_server->database().count("daily_sequence_tb", "store = ?", {S}), 0);
        TestStation *st = m_server->loggedIn(till, this);
        QVERIFY(st);

        Holder holder(m_server->database().name());
        QVERIFY(holder.isOpen());
        QVERIFY(holder.exec(QStringLiteral("START TRANSACTION")));
        QVERIFY(holder.exec(QString(hold).replace("{A}", A).replace("{day}", today)));
        // A's own set waits on the row (its number is being taken).
        const QString waiting = m_a.at(0)->sendXml(orderSet(A, true));
        QTest::qWait(100);
        // A wait would end in an error after the lock wait.
        const QDomElement r = st->request(orderSet(S, true));
        QVERIFY2(r.attribute("type") == QLatin1String("set"), qPrintable(TestStation::toText(r)));
        QCOMPARE(zvstanza::itemValues(r, "daily_sequence"), QStringList{"1"});
        QCOMPARE(m_server->database().count("daily_sequence_tb", "store = ? AND sequence = 1", {S}), 1);
        QCOMPARE(m_a.at(0)->waitReply(waiting, 2 * kLockWait * 1000 + kAnswerWaitMs).attribute("type"),
                 QStringLiteral("error"));
        QVERIFY(holder.exec(QStringLiteral("ROLLBACK")));
        delete st;
    }

    // Store A runs reads that last to the time limit on every stream it
    // has; store B's searches are answered while all of A's wait (a read
    // thread is always left to the other stores: one that waited for A's
    // would come after A's first answer, at the time limit).
    void longReadsOfOneStoreLeaveOthersTheirReads()
    {
        struct GuardOff
        {
            GuardOff() { StationSql::setGuardForTests(false); }
            ~GuardOff() { StationSql::setGuardForTests(true); }
        } off;
        QVERIFY(m_server->database().exec("INSERT INTO order_tb (order_id, store, status, open) VALUES ('b-read', ?, 'PAID', 0), "
                                          "('a-read', ?, 'PAID', 0)",
                                          {B, A}));
        auto bSearch = [this](int) { return search(QStringLiteral("SELECT order_id FROM order_tb")); };
        const QList<TestStation *> searchers = m_b.mid(0, 3);
        roundsOf(searchers, 1, bSearch);
        const double idleP99 = percentile(roundsOf(searchers, 3, bSearch), 0.99);

        QStringList longOnes;
        for (TestStation *a : m_a)
            longOnes << a->sendXml(search(QStringLiteral("SELECT order_id FROM order_tb WHERE SLEEP(10) = 0")));
        QTest::qWait(100);
        QStringList types;
        const double busyP99 = percentile(roundsOf(searchers, 3, bSearch, &types), 0.99);
        qInfo() << "store B searches, p99 idle" << idleP99 << "ms, beside A's long reads" << busyP99 << "ms";
        const bool aAnswered = std::any_of(m_a.cbegin(), m_a.cend(),
                                           [&](TestStation *a) { return answered(a, longOnes); });
        // Their answers are in before any verdict, so none of them is still
        // at work when the next test starts.
        QStringList aTypes;
        for (int i = 0; i < m_a.size(); ++i)
            aTypes << m_a.at(i)->waitReply(longOnes.at(i), 4 * 2000 + kAnswerWaitMs).attribute("type");
        QVERIFY2(!types.contains(QStringLiteral("error")), qPrintable(types.join(' ')));
        QVERIFY2(!aAnswered, "a long read of A was answered before B's searches were");
        for (const QString &type : aTypes)
            QCOMPARE(type, QStringLiteral("error"));
    }

    // A station that comes back under the same address (same resource)
    // while its old stream's request waits on a lock: the new stream's
    // requests wait for nothing of the old one, and it gets only its own
    // answers, even under the same id.
    void reconnectedStationWaitsForNothingOfTheOld()
    {
        Holder holder(m_server->database().name());
        QVERIFY(holder.isOpen());
        QVERIFY(holder.exec(QStringLiteral("LOCK TABLES menu_tb WRITE")));
        TestStation *old = m_a.at(0);
        const QString blocked = old->sendXml(menuSet(A));
        QTest::qWait(100);
        TestStation again;
        QVERIFY(again.login(QStringLiteral("tilla1"), m_server->domain(), QStringLiteral("pw"), m_server->port()));
        QCOMPARE(again.fullJid(), old->fullJid());
        // Answered while the old stream's set still waits (it gives up
        // after the lock wait).
        QCOMPARE(again.request(ping(QStringLiteral("again-ping"))).attribute("type"), QStringLiteral("result"));
        // The same id as the old stream's waiting set.
        const QString get = orderGet(A, QStringLiteral("nothing")).replace(QRegularExpression("id='g\\d+'"),
                                                                           QStringLiteral("id='%1'").arg(blocked));
        const QDomElement mine = again.request(get);
        QCOMPARE(mine.attribute("type"), QStringLiteral("result"));
        QVERIFY2(m_server->server()->requestsInFlight() > 0 && !answered(old, {blocked}),
                 "the old stream's set was done before the new stream's requests were answered");
        // The old stream's answer goes to the old stream alone (the library
        // lets the old stream go as the new one binds its address: then the
        // answer is dropped).
        QVERIFY(waitUntil([&] { return m_server->server()->requestsInFlight() == 0; }, kLockWait * 1000 + kAnswerWaitMs));
        if (old->isConnected())
            QCOMPARE(old->waitReply(blocked).attribute("type"), QStringLiteral("error"));
        QVERIFY(holder.exec(QStringLiteral("UNLOCK TABLES")));
        QTest::qWait(200);
        for (const QDomElement &e : again.takeAll())
            QVERIFY2(e.attribute("id") != blocked, qPrintable(TestStation::toText(e)));
    }

    // Store A's tills name store B on slow searches: they count against
    // A, not B, whose searches are answered while A's wait; the stores of a
    // till are known from its login on.
    void namingAnotherStoreTakesNothingOfIt()
    {
        struct GuardOff
        {
            GuardOff() { StationSql::setGuardForTests(false); }
            ~GuardOff() { StationSql::setGuardForTests(true); }
        } off;
        SRequestRoad *road = m_server->server()->road();
        const QString tillA = m_a.at(1)->bareJid();
        // (A lane is its store's key.)
        const QStringList laneA{SStoreKeys::known(A)}, laneB{SStoreKeys::known(B)};
        QVERIFY(!laneA.first().isEmpty() && laneA != laneB);
        QCOMPARE(road->lanesOf(tillA, {}), laneA);
        QCOMPARE(road->lanesOf(tillA, {B}), laneA);
        QCOMPARE(road->lanesOf(tillA, {A, B}), laneA);
        QCOMPARE(road->lanesOf(m_b.at(0)->bareJid(), {B}), laneB);

        auto bSearch = [this](int) { return search(QStringLiteral("SELECT order_id FROM order_tb")); };
        const QList<TestStation *> searchers = m_b.mid(0, 3);
        roundsOf(searchers, 1, bSearch);
        const double idleP99 = percentile(roundsOf(searchers, 3, bSearch), 0.99);
        QStringList longOnes;
        for (TestStation *a : m_a)
            longOnes << a->sendXml(search(QStringLiteral("SELECT order_id FROM order_tb WHERE SLEEP(10) = 0"))
                                       .replace(QStringLiteral("<query "), QStringLiteral("<query store='%1' ").arg(B)));
        QTest::qWait(100);
        QStringList types;
        const double busyP99 = percentile(roundsOf(searchers, 3, bSearch, &types), 0.99);
        qInfo() << "store B searches, p99 idle" << idleP99 << "ms, beside A's long reads naming B" << busyP99 << "ms";
        const bool aAnswered = std::any_of(m_a.cbegin(), m_a.cend(),
                                           [&](TestStation *a) { return answered(a, longOnes); });
        for (int i = 0; i < m_a.size(); ++i)
            m_a.at(i)->waitReply(longOnes.at(i), 4 * 2000 + kAnswerWaitMs);
        QVERIFY2(!types.contains(QStringLiteral("error")), qPrintable(types.join(' ')));
        QVERIFY2(!aAnswered, "a long read of A was answered before B's searches were");
    }
};

QTEST_MAIN(TestDbWaits)
#include "tst_dbwaits.moc"
