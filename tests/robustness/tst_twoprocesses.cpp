// Two server processes over one database, each serving its own store with
// two tills, the four tills sending order sets (an order asking for a daily
// number, then its lines) at the same time. Every order set answered as done
// is stored once with its lines and the numbers its reply carried; running
// numbers are unique over all stores, daily numbers unique per store.
// A store is served by one process: a station of a store the other process
// holds is sent there (see-other-host), an account of stores held by both is
// served by neither, a killed process's stores are taken over when its
// lease lapses, and a clean stop gives them up.
// Two processes with settlement and report generation on, whose runs start
// at once: every due payment is captured once, and a period's totals are
// stored once.
//
// The second process may be pointed at another node of a replicated cluster
// (ZV_TWOPROC_SECOND_DB="host:port"), and the number of order sets per till
// raised (ZV_TWOPROC_SETS): the cluster script runs this test that way. On a
// single database no order set may be refused; on a cluster refusals are
// counted, and each must have been answered as an error.
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <QXmppLogger.h>

#include <memory>

#include <signal.h>

#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "dbrelay.h"
#include "holder.h"
#include "testdatabase.h"
#include "serverconfig.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

const QString kDomain = QStringLiteral("zorvik");

struct Till
{
    TestStation *station = nullptr;
    QString store;
    // The order set in progress: its order id, the id of the request
    // awaiting its reply, and the step (0 order, 1 lines).
    QString orderId;
    QString pending;
    int step = 0;
    int sent = 0;
    QString sequence;
    QString daily;
};

struct Acked
{
    QString store;
    QString sequence;
    QString daily;
};
}

class TestTwoProcesses : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QList<QProcess *> m_processes;

    // Stops the processes a test started beyond the first `count`, the
    // newest first.
    void stopProcessesSince(int count)
    {
        while (m_processes.size() > count) {
            QProcess *p = m_processes.takeLast();
            p->terminate();
            if (!p->waitForFinished(20000))
                p->kill();
            delete p;
        }
    }

    // Starts a server process on a port free at this moment, and chooses
    // another when a program beside this test took that port before the
    // process listened on it (then the probe below could have reached that
    // program's server). `port` is the one it listens on; when it is given
    // (not 0), the process listens on that one.
    bool startServer(const QString &name, const QString &databaseName, const QString &databaseUser, quint16 &port,
                     const QJsonObject &extra = QJsonObject())
    {
        const quint16 fixed = port; // a port asked for: that one
        for (int attempt = 0; attempt < 4; ++attempt) {
            port = fixed ? fixed : TestServer::freePort();
            QJsonObject o = serverconfig::process(databaseName, port, m_dir.filePath(name), kDomain, databaseUser);
            o.insert("process_address", QStringLiteral("127.0.0.1:%1").arg(port));
            for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
                o.insert(it.key(), it.value());
            QDir().mkpath(m_dir.filePath(name));
            const QString config = m_dir.filePath(name + QStringLiteral(".json"));
            QFile f(config);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            f.write(QJsonDocument(o).toJson());
            f.close();
            auto *process = new QProcess(this);
            process->setStandardOutputFile(QProcess::nullDevice());
            // What the process prints is passed on, and read for its start.
            auto output = std::make_shared<QString>();
            connect(process, &QProcess::readyReadStandardError, process, [process, output] {
                const QByteArray text = process->readAllStandardError();
                *output += QString::fromUtf8(text);
                fputs(text.constData(), stderr);
            });
            process->start(QStringLiteral(ZVSERVER_PATH), {config});
            m_processes << process;
            if (!process->waitForStarted(5000))
                return false;
            const QString listening = QStringLiteral("listening for stations on port %1").arg(port);
            waitUntil([&] { return output->contains(listening) || process->state() == QProcess::NotRunning; }, 120000);
            if (process->state() == QProcess::NotRunning) {
                process->waitForFinished(1000);
                *output += QString::fromUtf8(process->readAllStandardError());
                if (output->contains(QLatin1String("cannot listen for stations")))
                    continue;
                return false;
            }
            if (!output->contains(listening))
                return false;
            TestStation probe;
            return waitUntil([&] { return probe.login("probe-" + name, kDomain, "pw", port, "PLAIN", 10000); }, 120000);
        }
        return false;
    }

    // The end of a process's log, for a failure's message.
    QString logTail(const QString &name, int lines = 40) const
    {
        QString text;
        const QDir dir(m_dir.filePath(name + QStringLiteral("/log")));
        for (const QString &file : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(file));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        QStringList all = text.split(QLatin1Char('\n'));
        return all.mid(qMax(0, all.size() - lines)).join(QLatin1Char('\n'));
    }

    static QString orderSet(const QString &id, const QString &store, const QString &orderId)
    {
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item order_id='%3' store='%2' status='OPEN' price_no_tax='21.5' price_with_tax='23.5' "
                              "tax='2' open='1' kind='DINE_IN' num_of_adult='2' daily_sequence='-1'/></query></iq>")
            .arg(id, store, orderId);
    }
    // What a station's stream received, as text (its stream errors among it).
    static std::shared_ptr<QString> recordInput(TestStation &station)
    {
        auto text = std::make_shared<QString>();
        auto *logger = new QXmppLogger(station.client());
        logger->setLoggingType(QXmppLogger::SignalLogging);
        logger->setMessageTypes(QXmppLogger::ReceivedMessage);
        connect(logger, &QXmppLogger::message, logger, [text](QXmppLogger::MessageType, const QString &line) {
            *text += line;
        });
        station.client()->setLogger(logger);
        return text;
    }

    static QString i18nSet(const QString &store, const QString &value)
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvi18n' store='%1'><item store='%1' path='menu' "
                              "name='Hello' language='fr' value='%2'/></query></iq>")
            .arg(store, value);
    }

    static QString lines(const QString &id, const QString &store, const QString &orderId)
    {
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorderdetails' store='%2'>"
                              "<item order_id='%3' store='%2' name='Soup' count='1' unit_price='4.5'/>"
                              "<item order_id='%3' store='%2' name='Bread' count='2' unit_price='1.25'/>"
                              "</query></iq>")
            .arg(id, store, orderId);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }
    void cleanupTestCase() { stopProcessesSince(0); }

    void orderSetsOfTwoProcesses()
    {
        const int perTill = qEnvironmentVariableIsSet("ZV_TWOPROC_SETS") ? qEnvironmentVariableIntValue("ZV_TWOPROC_SETS") : 60;
        const QString second = qEnvironmentVariable("ZV_TWOPROC_SECOND_DB");
        const bool cluster = !second.isEmpty();

        TestDatabase db(false); // the first process creates it
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("one", db.name(), TestDatabase::userText(), port1));
        const QString store1 = "s1@" + kDomain, store2 = "s2@" + kDomain;
        const QStringList names{"t11", "t12", "t21", "t22"};
        for (const QString &account : QStringList{store1, store2})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        for (const QString &t : names)
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {t + "@" + kDomain}));
        for (const QString &t : names)
            QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                            {t.at(1) == '1' ? store1 : store2, t + "@" + kDomain}));
        QVERIFY(startServer("two", db.name(),
                            cluster ? TestDatabase::user() + "@" + second : TestDatabase::userText(), port2));

        QList<Till> tills;
        for (const QString &t : names) {
            Till till;
            till.store = t.at(1) == '1' ? store1 : store2;
            till.station = new TestStation(this);
            QVERIFY(till.station->login(t, kDomain, "pw", till.store == store1 ? port1 : port2));
            tills << till;
        }

        // All tills at once, each with one order set in flight; a set is
        // acknowledged when its order and its lines were both answered as done.
        QHash<QString, Acked> acked;
        QStringList refused;
        int finished = 0, serial = 0;
        auto sendNext = [&](Till &t) {
            const QString id = QStringLiteral("w-%1").arg(++serial);
            t.pending = id;
            if (t.step == 0) {
                t.orderId = QUuid::createUuid().toString();
                t.station->sendXml(orderSet(id, t.store, t.orderId));
            } else {
                t.station->sendXml(lines(id, t.store, t.orderId));
            }
        };
        for (Till &t : tills)
            sendNext(t);
        const bool done = waitUntil(
            [&] {
                for (Till &t : tills) {
                    if (t.pending.isEmpty())
                        continue;
                    QDomElement reply;
                    for (const QDomElement &e : t.station->pending())
                        if (e.tagName() == QLatin1String("iq") && e.attribute("id") == t.pending) {
                            reply = e; // the first with the id is the reply; a forwarded copy may follow
                            break;
                        }
                    if (reply.isNull())
                        continue;
                    const bool ok = reply.attribute("type") != QLatin1String("error");
                    if (t.step == 0 && ok) {
                        const QDomElement row = items(reply).value(0);
                        t.sequence = row.attribute("sequence");
                        t.daily = row.attribute("daily_sequence");
                        t.step = 1;
                    } else {
                        if (ok)
                            acked.insert(t.orderId, {t.store, t.sequence, t.daily});
                        else
                            refused << t.orderId;
                        t.step = 0;
                        ++finished;
                        if (++t.sent >= perTill) {
                            t.pending.clear();
                            continue;
                        }
                    }
                    t.station->clear();
                    sendNext(t);
                }
                return finished == perTill * tills.size();
            },
            60000 + perTill * 4000);
        QVERIFY2(done, qPrintable(QStringLiteral("%1 of %2 order sets answered").arg(finished).arg(perTill * tills.size())));

        // Every acknowledged set is stored once, with the numbers it was
        // given and its lines.
        int stored = 0;
        QSet<QString> sequences;
        QHash<QString, QSet<QString>> dailies;
        QStringList lost;
        for (auto it = acked.cbegin(); it != acked.cend(); ++it) {
            const QList<QVariantMap> rows = db.rows("SELECT store, sequence, daily_sequence FROM order_tb WHERE order_id=?", {it.key()});
            const int lineCount = db.count("order_detail_tb", "order_id=?", {it.key()});
            if (rows.size() == 1 && rows.at(0).value("store").toString() == it->store
                && rows.at(0).value("sequence").toString() == it->sequence
                && rows.at(0).value("daily_sequence").toString() == it->daily && lineCount == 2)
                ++stored;
            else
                lost << it.key();
            QVERIFY2(!sequences.contains(it->sequence), qPrintable("running number given twice: " + it->sequence));
            sequences << it->sequence;
            QVERIFY2(it->daily.toInt() > 0, qPrintable("no daily number: " + it.key()));
            QVERIFY2(!dailies[it->store].contains(it->daily), qPrintable("daily number given twice: " + it->daily));
            dailies[it->store] << it->daily;
        }
        qInfo().noquote() << QStringLiteral("order sets: acknowledged %1 stored %2 refused %3")
                                 .arg(acked.size()).arg(stored).arg(refused.size());
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 acknowledged order sets not stored as answered, e.g. %2")
                                                .arg(lost.size()).arg(lost.value(0))));
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM (SELECT store, daily_sequence FROM order_tb "
                           "GROUP BY store, daily_sequence HAVING COUNT(*) > 1) d").toInt(), 0);
        if (!cluster)
            QCOMPARE(refused.size(), 0);
        QCOMPARE(acked.size() + refused.size(), perTill * tills.size());

        for (Till &t : tills)
            delete t.station;
    }

    // A row of store sa that a numbering road takes its number from, or
    // writes, is held at the database's console (the till of sa waits for
    // it), while store sb's till takes numbers of the same road: sb's writes
    // are all answered while sa's still waits, with numbers that are unique
    // and keep their steps; on one process, and with sb on another process.
    // Roads: the wait list (numbers over every store), daily order numbers
    // (per store), vouchers (codes unique per store) and batches (running
    // numbers over every store).
    void aStoresLockedRowHoldsNoOtherStore_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("twoProcesses");
        for (const char *road : {"wait list", "daily number", "voucher", "batch"})
            for (const bool two : {false, true})
                QTest::addRow("%s, %s", road, two ? "two processes" : "one process") << QString::fromLatin1(road) << two;
    }
    void aStoresLockedRowHoldsNoOtherStore()
    {
        QFETCH(QString, road);
        QFETCH(bool, twoProcesses);
        const int processesBefore = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(processesBefore); });
        TestDatabase db(false);
        quint16 port1 = 0, port2 = 0;
        // sa's till waits for the console longer than the test runs.
        const QJsonObject slow{{"database_lock_wait_seconds", 30}};
        QVERIFY(startServer("locked-one", db.name(), TestDatabase::userText(), port1, slow));
        const QString sa = "sa@" + kDomain, sb = "sb@" + kDomain;
        for (const QString &account : {sa, sb, "ta@" + kDomain, "tb@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {sa, "ta@" + kDomain, sb, "tb@" + kDomain}));
        if (twoProcesses)
            QVERIFY(startServer("locked-two", db.name(), TestDatabase::userText(), port2, slow));
        TestStation ta, tb;
        QVERIFY(ta.login("ta", kDomain, "pw", port1));
        QVERIFY(tb.login("tb", kDomain, "pw", twoProcesses ? port2 : port1));

        // What each road writes: a new row of a store (numbered by the
        // server where the road numbers it), and sa's row written again.
        auto write = [&](const QString &store, const QString &key) {
            if (road == QLatin1String("wait list"))
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvwaitlist' store='%1'>"
                                      "<item id='%2' name='party' store='%1'/></query></iq>").arg(store, key);
            if (road == QLatin1String("daily number"))
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' "
                                      "store='%1' status='OPEN' daily_sequence='-1'/></query></iq>").arg(store, key);
            if (road == QLatin1String("voucher"))
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvvoucher' store='%1'>"
                                      "<item id='%2' code='C-%2' amount='5' store='%1'/></query></iq>").arg(store, key);
            return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'>"
                                  "<item id='%2' kind='CARD' store='%1'/></query></iq>").arg(store, key);
        };
        const QString number = road == QLatin1String("daily number") ? QStringLiteral("daily_sequence")
                                                                    : QStringLiteral("sequence");
        const QDomElement first = ta.request(write(sa, "held"), 15000);
        QVERIFY2(first.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(first)));
        const QString lock = road == QLatin1String("wait list")      ? "SELECT * FROM wait_list_tb WHERE id = 'held' FOR UPDATE"
                             : road == QLatin1String("daily number") ? "SELECT * FROM daily_sequence_tb WHERE store = ? FOR UPDATE"
                             : road == QLatin1String("voucher")      ? "SELECT * FROM voucher_tb WHERE id = 'held' FOR UPDATE"
                                                                     : "SELECT * FROM batch_tb WHERE id = 'held' FOR UPDATE";
        // Held as a request of sa on another process would hold it (its
        // sessions read committed rows, and lock the rows they read).
        Holder console(db.name());
        QVERIFY(console.exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
        QVERIFY(console.exec(QStringLiteral("BEGIN")));
        QCOMPARE(console.rows(lock, road == QLatin1String("daily number") ? QVariantList{sa} : QVariantList{}), 1);
        // sa's till: its own row again (the daily number: a new order of sa).
        const QString waiting = ta.sendXml(write(sa, road == QLatin1String("daily number") ? "held-2" : "held"));
        QTest::qWait(300);
        QStringList numbers;
        for (int i = 1; i <= 3; ++i) {
            const QDomElement r = tb.request(write(sb, QStringLiteral("b-%1").arg(i)), 10000);
            QVERIFY2(r.attribute("type") == QLatin1String("result") || r.attribute("type") == QLatin1String("set"),
                     qPrintable(QStringLiteral("sb's write %1: ").arg(i) + TestStation::toText(r)));
            numbers << items(r).value(0).attribute(number);
        }
        // All answered while sa's till still waits for the console.
        QVERIFY2(ta.pending().isEmpty() || ta.waitReply(waiting, 0).isNull(), "sa's write was not held");
        QVERIFY(console.exec(QStringLiteral("ROLLBACK")));
        const QDomElement held = ta.waitReply(waiting, 20000);
        QVERIFY2(held.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(held)));

        // The numbers sb was given: unique, in their steps.
        if (road == QLatin1String("wait list") || road == QLatin1String("daily number")
            || road == QLatin1String("batch")) {
            // (The database's own step for a batch: a replicated cluster
            // spaces its nodes' numbers.)
            const int step = road == QLatin1String("wait list") ? 10
                : road == QLatin1String("batch")                ? db.scalar("SELECT @@auto_increment_increment").toInt()
                                                                 : 1;
            for (int i = 1; i < numbers.size(); ++i)
                QVERIFY2(numbers.at(i).toInt() == numbers.at(i - 1).toInt() + step,
                         qPrintable(numbers.join(QLatin1String(", "))));
        }
        if (road == QLatin1String("daily number"))
            QCOMPARE(numbers.value(0), QStringLiteral("1"));
        if (road == QLatin1String("wait list")) {
            // Over every store: sa's entry took its number first, and
            // keeps it.
            const int before = items(first).value(0).attribute(number).toInt();
            QCOMPARE(items(held).value(0).attribute(number).toInt(), before + 10);
            QCOMPARE(numbers.value(0).toInt(), before + 20);
            QCOMPARE(db.scalar("SELECT COUNT(*) - COUNT(DISTINCT sequence) FROM wait_list_tb").toInt(), 0);
        }
    }

    // Two processes, 24 tills of 12 stores (six stores on each) searching back to back, each
    // search taking its sender's scope on its reading connection, beside
    // the tokens a long uptime left over: every search is answered with the
    // till's own store's rows, none fails because of another's.
    void searchesOfTwoProcesses()
    {
        const int perTill = 40;
        TestDatabase db(false);
        const int mine = m_processes.size();
        quint16 ports[2] = {0, 0};
        const QJsonObject threads{{"request_threads", 16}};
        QVERIFY(startServer("search-one", db.name(), TestDatabase::userText(), ports[0], threads));
        QVERIFY(startServer("search-two", db.name(), TestDatabase::userText(), ports[1], threads));
        QVERIFY(db.exec("INSERT INTO station_scope_token_tb (token, sender, made) SELECT SHA2(CONCAT('left-over-', seq), 256), "
                        "'nobody@zorvik', NOW(6) - INTERVAL 10 MINUTE FROM seq_1_to_20000"));
        struct Searcher
        {
            TestStation *station = nullptr;
            QString own;
            QString pending;
            int answered = 0;
        };
        QList<Searcher> tills;
        for (int i = 0; i < 24; ++i) {
            const QString store = QStringLiteral("ss%1@%2").arg(i / 2).arg(kDomain);
            const QString till = QStringLiteral("st%1").arg(i);
            if (i % 2 == 0)
                QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {store}));
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {till + "@" + kDomain}));
            if (i % 2 == 0)
                QVERIFY(db.exec("INSERT INTO order_tb (order_id, store, status, open, sequence, created_on) "
                                "VALUES (?, ?, 'PAID', 0, ?, NOW())",
                                {QStringLiteral("own-%1").arg(i / 2), store, 1000 + i}));
            QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                            {store, till + "@" + kDomain}));
            Searcher s;
            s.station = new TestStation(this);
            s.own = QStringLiteral("own-%1").arg(i / 2);
            // A store's two tills on one process, the stores alternating.
            QVERIFY(s.station->login(till, kDomain, "pw", ports[(i / 2) % 2]));
            tills << s;
        }
        const QString search = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' "
                                              "sql='SELECT order_id FROM order_tb'/></iq>");
        QStringList failed;
        int answered = 0;
        for (Searcher &t : tills)
            t.pending = t.station->sendXml(search);
        const bool done = waitUntil(
            [&] {
                for (Searcher &t : tills) {
                    if (t.pending.isEmpty())
                        continue;
                    for (const QDomElement &e : t.station->takeAll()) {
                        if (e.attribute("id") != t.pending)
                            continue;
                        const QStringList ids = zvstanza::itemValues(e, "order_id");
                        if (e.attribute("type") != QLatin1String("result") || ids != QStringList{t.own})
                            failed << TestStation::toText(e).left(300);
                        ++answered;
                        t.pending = ++t.answered < perTill ? t.station->sendXml(search) : QString();
                        break;
                    }
                }
                return answered == perTill * tills.size();
            },
            240000);
        qInfo().noquote() << QStringLiteral("searches: %1 answered, %2 failed").arg(answered).arg(failed.size());
        QVERIFY2(done, qPrintable(QStringLiteral("%1 of %2 searches answered").arg(answered).arg(perTill * tills.size())));
        QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 searches failed, e.g. %2").arg(failed.size()).arg(failed.value(0))));
        for (Searcher &t : tills)
            delete t.station;
        stopProcessesSince(mine);
    }

    // A store is served by one process at a time. Two processes on one
    // database: the first station of a store takes it for its process; a
    // station of it that reaches the other process is sent to the holder
    // with `see-other-host` and served nowhere else, so every station of
    // the store sees every change of it. An account of two stores held by
    // two processes is refused by both, saying why; an operator is no
    // store's station and is served by both. A killed process's stores are
    // taken over once its lease lapses; a process that comes back on its
    // own address takes its stores back at once; a clean stop gives them up.
    void aStoreMeetsInOneProcess()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 2}, {"operator_accounts", QJsonArray{"op@" + kDomain}}};
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("hold-one", db.name(), TestDatabase::userText(), port1, lease));
        QProcess *first = m_processes.last();
        const QString shop1 = "shop1@" + kDomain, shop2 = "shop2@" + kDomain;
        for (const QString &account : {shop1, shop2, "t1@" + kDomain, "t2@" + kDomain, "t3@" + kDomain,
                                       "m@" + kDomain, "op@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT'), "
                        "(?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain, shop2, "t3@" + kDomain}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                        {shop1, "m@" + kDomain, shop2, "m@" + kDomain}));
        QVERIFY(startServer("hold-two", db.name(), TestDatabase::userText(), port2, lease));
        QProcess *second = m_processes.last();
        const QString one = QStringLiteral("127.0.0.1:%1").arg(port1), two = QStringLiteral("127.0.0.1:%1").arg(port2);

        // t1 takes shop1 for the first process, t3 shop2 for the second.
        TestStation t1, t3;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        QVERIFY(t3.login("t3", kDomain, "pw", port2));
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), one);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop2}).toString(), two);

        // t2 of shop1 reaches the second process: sent to the first.
        {
            TestStation t2;
            const auto input = recordInput(t2);
            t2.login("t2", kDomain, "pw", port2);
            QVERIFY2(waitUntil([&] { return input->contains("see-other-host"); }, 10000), qPrintable(*input));
            QVERIFY2(input->contains(QStringLiteral(">%1</see-other-host>").arg(one)), qPrintable(*input));
            QVERIFY(input->contains("store " + shop1 + " is served by the process at " + one));
            // The process says in its log which process holds the store.
            QVERIFY(waitUntil([&] {
                const QString log = logTail("hold-two", 400);
                return log.contains("t2@" + kDomain) && log.contains("not served by this process")
                    && log.contains("served by the process at " + one);
            }));
        }
        // Where it is sent, it meets t1: each sees the other's change.
        TestStation t2;
        QVERIFY(t2.login("t2", kDomain, "pw", port1));
        t1.clear();
        t2.clear();
        QCOMPARE(t1.request(i18nSet(shop1, "Bonjour")).attribute("type"), QStringLiteral("result"));
        QVERIFY(!t2.waitFor([](const QDomElement &e) {
                       return zvstanza::itemValues(e, "value") == QStringList{"Bonjour"};
                   }).isNull());
        QCOMPARE(t2.request(i18nSet(shop1, "Salut")).attribute("type"), QStringLiteral("result"));
        QVERIFY(!t1.waitFor([](const QDomElement &e) {
                       return zvstanza::itemValues(e, "value") == QStringList{"Salut"};
                   }).isNull());

        // m works for both stores, held by two processes: neither serves it.
        for (const quint16 port : {port1, port2}) {
            TestStation m;
            const auto input = recordInput(m);
            m.login("m", kDomain, "pw", port);
            QVERIFY2(waitUntil([&] { return input->contains("policy-violation"); }, 10000), qPrintable(*input));
            QVERIFY2(input->contains("are served by different processes"), qPrintable(*input));
            QVERIFY(!input->contains("see-other-host"));
        }
        // The operator is served by both and takes no store.
        for (const quint16 port : {port1, port2}) {
            TestStation op;
            QVERIFY(op.login("op", kDomain, "pw", port));
            const QDomElement r = op.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QVERIFY(op.isConnected());
        }
        QCOMPARE(db.count("store_holder_tb", "store=?", {"op@" + kDomain}), 0);

        // The first process is killed: once its lease lapses, the second
        // takes shop1, and t1 and t2 meet there.
        first->kill();
        QVERIFY(first->waitForFinished(10000));
        std::unique_ptr<TestStation> t1b;
        QVERIFY2(waitUntil([&] {
                     if (t1b)
                         QTest::qWait(200);
                     t1b.reset(new TestStation);
                     if (!t1b->login("t1", kDomain, "pw", port2, "PLAIN", 2000))
                         return false;
                     // Served: its request is answered (not sent away).
                     return t1b->request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>", 2000).attribute("type")
                         == QLatin1String("result");
                 }, 30000),
                 qPrintable(logTail("hold-two")));
        TestStation t2b;
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), two);
        QVERIFY(t2b.login("t2", kDomain, "pw", port2));
        t2b.clear();
        QCOMPARE(t1b->request(i18nSet(shop1, "Coucou")).attribute("type"), QStringLiteral("result"));
        QVERIFY(!t2b.waitFor([](const QDomElement &e) {
                        return zvstanza::itemValues(e, "value") == QStringList{"Coucou"};
                    }).isNull());

        // The second is killed too and comes back on its own address while
        // the lease of its earlier run still runs: that run is known to have
        // stopped (its database session is gone), so the new run takes its
        // stores at once, and a station of them is served there, not told to
        // wait for the earlier run. (A run still stopping keeps them: see
        // aRestartOnTheSameAddressKeepsItsStores.)
        second->kill();
        QVERIFY(second->waitForFinished(10000));
        QVERIFY(db.exec("UPDATE store_holder_tb SET lease_until = NOW(3) + INTERVAL 1 HOUR WHERE holder=?", {two}));
        const QString earlierRun = db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop2}).toString();
        QVERIFY(!earlierRun.isEmpty());
        quint16 again = port2;
        QVERIFY(startServer("hold-two-again", db.name(), TestDatabase::userText(), again, lease));
        TestStation t3b;
        const auto input = recordInput(t3b);
        QVERIFY(t3b.login("t3", kDomain, "pw", again));
        QCOMPARE(t3b.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
        QVERIFY2(t3b.isConnected() && !input->contains("</stream:error>"), qPrintable(*input));
        const QString newRun = db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop2}).toString();
        QVERIFY(newRun != earlierRun);

        // A clean stop gives its run's stores up (a row the killed run left
        // lapses).
        QVERIFY(db.count("store_holder_tb", "holder=? AND run=?", {two, newRun}) > 0);
        QProcess *back = m_processes.last();
        back->terminate();
        QVERIFY(back->waitForFinished(20000));
        QCOMPARE(back->exitCode(), 0);
        QCOMPARE(db.count("store_holder_tb", "holder=? AND run=?", {two, newRun}), 0);
        for (QProcess *p : {first, second, back}) {
            m_processes.removeAll(p);
            delete p;
        }
    }

    // A station that joins a store after its login, on a process other
    // than the one that holds the store: its first request for the store
    // takes it as a login would, so it is sent to the holder and nothing
    // of it is written here.
    void aStoreJoinedAfterLoginIsTaken()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 2}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("join-one", db.name(), TestDatabase::userText(), port1, lease));
        QVERIFY(startServer("join-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "late@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {shop1, "t1@" + kDomain}));
        const QString one = QStringLiteral("127.0.0.1:%1").arg(port1);
        TestStation t1, late;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        const auto input = recordInput(late);
        QVERIFY(late.login("late", kDomain, "pw", port2));
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), one);
        // Now the store takes it on.
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {shop1, "late@" + kDomain}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                        {"late@" + kDomain, shop1, "late@" + kDomain}));
        t1.clear();
        late.sendXml(i18nSet(shop1, "Spaet"));
        QVERIFY2(waitUntil([&] { return input->contains("see-other-host"); }, 10000), qPrintable(logTail("join-two")));
        QVERIFY2(input->contains(QStringLiteral(">%1</see-other-host>").arg(one)), qPrintable(*input));
        QCOMPARE(db.count("i18n_tb", "value=?", {"Spaet"}), 0);
        // Where it is sent, it meets t1.
        TestStation there;
        QVERIFY(there.login("late", kDomain, "pw", port1));
        QCOMPARE(there.request(i18nSet(shop1, "Spaet")).attribute("type"), QStringLiteral("result"));
        QVERIFY(!t1.waitFor([](const QDomElement &e) {
                       return zvstanza::itemValues(e, "value") == QStringList{"Spaet"};
                   }).isNull());
    }

    // An owner row on the store's word alone ties no one: an account that
    // makes itself a store (held by the first process) names a till and
    // the store account of a store the second process holds as its owners.
    // Both still log in where their store is held and are served there.
    void anOwnerRowOnOneSidesWordLocksNoOneOut()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 2}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("owner-one", db.name(), TestDatabase::userText(), port1, lease));
        QVERIFY(startServer("owner-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop2 = "shop2@" + kDomain, t3 = "t3@" + kDomain, lone = "lone@" + kDomain;
        for (const QString &account : {shop2, t3, lone})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {shop2, t3}));
        TestStation till, loner;
        QVERIFY(till.login("t3", kDomain, "pw", port2));
        QVERIFY(loner.login("lone", kDomain, "pw", port1));
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop2}).toString(),
                 QStringLiteral("127.0.0.1:%1").arg(port2));
        for (const QString &owner : {lone, t3, shop2}) {
            const QDomElement r = loner.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstore'>"
                                                               "<item owner='%1' store='%2' status='ACTIVE'/></query></iq>")
                                                    .arg(owner, lone));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        for (const QString &user : {QStringLiteral("t3"), QStringLiteral("shop2")}) {
            TestStation st;
            const auto input = recordInput(st);
            QVERIFY2(st.login(user, kDomain, "pw", port2), qPrintable(*input));
            QCOMPARE(st.request(i18nSet(shop2, "Hallo " + user)).attribute("type"), QStringLiteral("result"));
            QVERIFY2(!input->contains("policy-violation") && !input->contains("see-other-host"), qPrintable(*input));
        }
        QCOMPARE(db.count("store_tb", "store=?", {lone}), 1);
    }

    // A claim that fails is no claim: a station whose store's row could not
    // be taken (here a session of the test holds the row's lock past the
    // process's lock wait) is not served; it is told why and logs in again.
    // Nothing it sent meanwhile is stored, and once the row is free it is
    // sent to the store's holder.
    void aClaimThatFailsServesNothing()
    {
        TestDatabase db(false);
        // A lease far longer than the row is held here: the holder's
        // renewals wait for the row too, and its lease must not lapse.
        const QJsonObject lease{{"store_lease_seconds", 60}, {"database_lock_wait_seconds", 1}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("claim-one", db.name(), TestDatabase::userText(), port1, lease));
        QVERIFY(startServer("claim-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "t2@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain}));
        TestStation t1;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        const QString one = QStringLiteral("127.0.0.1:%1").arg(port1);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), one);

        Holder holder(db.name());
        QVERIFY(holder.exec("BEGIN"));
        QCOMPARE(holder.rows("SELECT * FROM store_holder_tb WHERE store=? FOR UPDATE", {shop1}), 1);
        {
            TestStation t2;
            const auto input = recordInput(t2);
            t2.login("t2", kDomain, "pw", port2);
            t2.sendXml(i18nSet(shop1, "Unclaimed"));
            QVERIFY2(waitUntil([&] { return input->contains("</stream:error>"); }, 15000), qPrintable(*input));
            QVERIFY2(input->contains("<reset") && input->contains("could not be taken for this process"),
                     qPrintable(*input));
            QVERIFY(!input->contains("see-other-host"));
        }
        QVERIFY(holder.exec("ROLLBACK"));
        QCOMPARE(db.count("i18n_tb", "value=?", {"Unclaimed"}), 0);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), one);
        // Logged in again, it is sent to the holder.
        TestStation again;
        const auto input = recordInput(again);
        again.login("t2", kDomain, "pw", port2);
        QVERIFY2(waitUntil([&] { return input->contains("see-other-host"); }, 10000), qPrintable(*input));
        QVERIFY(input->contains(QStringLiteral(">%1</see-other-host>").arg(one)));
    }

    // A login's claim is all or nothing: an account of a store held by one
    // process and of a store held by none, refused by the other process,
    // leaves the second store to nobody (not to the process that refused
    // it), so that store's station is served where it logs in.
    void aRefusedLoginGivesItsStoresBack()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 3}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("refused-one", db.name(), TestDatabase::userText(), port1, lease));
        QVERIFY(startServer("refused-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop1 = "shop1@" + kDomain, shop2 = "shop2@" + kDomain;
        for (const QString &account : {shop1, shop2, "t1@" + kDomain, "t3@" + kDomain, "m@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop2, "t3@" + kDomain}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                        {shop1, "m@" + kDomain, shop2, "m@" + kDomain}));
        TestStation t1;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        {
            TestStation m;
            const auto input = recordInput(m);
            m.login("m", kDomain, "pw", port2);
            QVERIFY2(waitUntil([&] { return input->contains("</stream:error>"); }, 10000), qPrintable(*input));
            QVERIFY2(input->contains("see-other-host") || input->contains("policy-violation"), qPrintable(*input));
        }
        QCOMPARE(db.count("store_holder_tb", "store=?", {shop2}), 0);
        // shop2's till is served by the first process, where it logs in.
        TestStation t3;
        const auto input = recordInput(t3);
        QVERIFY(t3.login("t3", kDomain, "pw", port1));
        QCOMPARE(t3.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
        QVERIFY2(!input->contains("see-other-host"), qPrintable(*input));
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop2}).toString(),
                 QStringLiteral("127.0.0.1:%1").arg(port1));
    }

    // A store's name in another spelling is the same store: an employee
    // row written as `SHOP1@…` ties its employee to shop1, and its login
    // neither takes another store nor makes the process close shop1's
    // stations at its renewals; the two spellings share one lane.
    void anotherSpellingIsTheSameStore()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 1}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port = 0;
        QVERIFY(startServer("spelling", db.name(), TestDatabase::userText(), port, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "e@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {shop1, "t1@" + kDomain}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {"SHOP1@" + kDomain.toUpper(), "e@" + kDomain}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                        {"e@" + kDomain, "SHOP1@" + kDomain.toUpper(), "e@" + kDomain}));
        TestStation t1, e;
        const auto input = recordInput(t1);
        QVERIFY(t1.login("t1", kDomain, "pw", port));
        QVERIFY(e.login("e", kDomain, "pw", port));
        QCOMPARE(e.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
        // One store held (beside the probe's own account).
        QCOMPARE(db.count("store_holder_tb", "store <> ?", {"probe-spelling@" + kDomain}), 1);
        // Several renewals (one every quarter second).
        QTest::qWait(2500);
        QVERIFY2(t1.isConnected() && e.isConnected(), qPrintable(*input + logTail("spelling")));
        QVERIFY2(!input->contains("stream:error"), qPrintable(*input));
        t1.clear();
        QCOMPARE(e.request(i18nSet("SHOP1@" + kDomain.toUpper(), "Gross")).attribute("type"), QStringLiteral("result"));
        QCOMPARE(t1.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
        QVERIFY(!logTail("spelling", 400).contains("no longer holds"));
    }

    // A process frozen past its lease (a paused machine) serves nothing of
    // its stores when it wakes: the other process took the store for a till
    // that logged in there, and the order its own till sent while it was
    // frozen is not stored; the till is sent where the store is served now.
    void aFrozenProcessServesNothingPastItsLease()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 3}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] {
            for (QProcess *p : m_processes.mid(mine))
                ::kill(pid_t(p->processId()), SIGCONT);
            stopProcessesSince(mine);
        });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("frozen-one", db.name(), TestDatabase::userText(), port1, lease));
        QProcess *first = m_processes.last();
        QVERIFY(startServer("frozen-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "t2@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain}));
        TestStation t1;
        const auto input = recordInput(t1);
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        QCOMPARE(t1.request(i18nSet(shop1, "Before")).attribute("type"), QStringLiteral("result"));

        QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
        QVERIFY(waitUntil([&] { return db.count("store_holder_tb", "store=? AND lease_until < NOW(3)", {shop1}) == 1; },
                          15000));
        TestStation t2;
        QVERIFY(t2.login("t2", kDomain, "pw", port2));
        QCOMPARE(t2.request(i18nSet(shop1, "Taken")).attribute("type"), QStringLiteral("result"));
        const QString two = QStringLiteral("127.0.0.1:%1").arg(port2);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), two);
        // Sent while the first process is frozen: it waits in its socket.
        t1.sendXml(i18nSet(shop1, "Frozen"));
        QTest::qWait(200);
        QCOMPARE(::kill(pid_t(first->processId()), SIGCONT), 0);
        QVERIFY2(waitUntil([&] { return input->contains("</stream:error>") || !t1.isConnected(); }, 15000),
                 qPrintable(*input));
        QTest::qWait(500);
        QCOMPARE(db.count("i18n_tb", "value=?", {"Frozen"}), 0);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), two);
        // Logged in there again, it is sent to the holder.
        TestStation back;
        const auto again = recordInput(back);
        back.login("t1", kDomain, "pw", port1);
        QVERIFY2(waitUntil([&] { return again->contains("see-other-host"); }, 10000), qPrintable(*again));
        QVERIFY(again->contains(QStringLiteral(">%1</see-other-host>").arg(two)));
    }

    // A card sale claimed on one process, which is then frozen (a paused
    // machine) while it reads the gateway catalogue: the same sale sent to
    // the process that took the store over is "in progress" until the
    // frozen one's hold lapsed and the holds' margin passed, and is charged
    // then; the frozen process, resumed, charges nothing. One ledger
    // charge, one approved card row, one payment.
    void aFrozenClaimHolderChargesNothing()
    {
        TestDatabase db(false);
        const int leaseSeconds = 12;
        const qint64 marginMs = leaseSeconds * 1000 / 4;
        const QJsonObject lease{{"store_lease_seconds", leaseSeconds}, {"database_lock_wait_seconds", 60}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] {
            for (QProcess *p : m_processes.mid(mine))
                ::kill(pid_t(p->processId()), SIGCONT);
            stopProcessesSince(mine);
        });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("claim-frozen-one", db.name(), TestDatabase::userText(), port1, lease));
        QProcess *first = m_processes.last();
        QVERIFY(startServer("claim-frozen-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "t2@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain}));
        QVERIFY(db.exec("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, "
                        "use_test_gateway, status) VALUES ('gw-stop', 'BluePay', 'own', ?, 'ACC-STOP', 'STOP-KEY', "
                        "'TEST', 0, 'ACTIVE')",
                        {shop1}));
        const QString sale = QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='P-stop-1' "
            "use_gateway='1' gateway_action='SALE' card_number='%2' month='12' year='2030' cvv2='123' total='10' "
            "order_id='order-stop-1' status='NEW'/></query></iq>")
                                 .arg(shop1, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved));

        TestStation t1;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        {
            // The sale is claimed on the first process and waits there for
            // the gateway catalogue; the process is frozen meanwhile.
            Holder hold(db.name());
            QVERIFY(hold.exec(QStringLiteral("LOCK TABLES gateway_info_tb WRITE")));
            t1.sendXml(sale);
            QVERIFY(waitUntil([&] { return db.count("card_claim_tb", "payment_id='P-stop-1'") == 1; },
                              15000));
            QTest::qWait(300);
            QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
        }
        QVERIFY(waitUntil([&] { return db.count("store_holder_tb", "store=? AND lease_until < NOW(3)", {shop1}) == 1; },
                          3 * leaseSeconds * 1000));

        // A till of the store on the second process, which takes the store.
        TestStation t2;
        QVERIFY(t2.login("t2", kDomain, "pw", port2));
        const QString two = QStringLiteral("127.0.0.1:%1").arg(port2);
        const QDomElement early = t2.request(sale, 20000);
        const qint64 sinceTaken =
            db.scalar("SELECT TIMESTAMPDIFF(MICROSECOND, taken_on, NOW(3)) DIV 1000 FROM store_holder_tb WHERE store=? "
                      "AND holder=?",
                      {shop1, two})
                .toLongLong();
        // Answered within the margin after the store changed hands (as the
        // database's clock tells): the frozen holder may still be at work.
        if (sinceTaken < marginMs) {
            QCOMPARE(early.attribute("type"), QStringLiteral("error"));
            QVERIFY2(TestStation::toText(early).contains(QLatin1String("in progress")),
                     qPrintable(TestStation::toText(early)));
            QCOMPARE(db.count("credit_card_tb", "payment_id='P-stop-1' AND status='APPROVED'"), 0);
            QVERIFY(waitUntil([&] {
                return db.count("store_holder_tb", "store=? AND taken_on < NOW(3) - INTERVAL ? MICROSECOND",
                                {shop1, marginMs * 1000 + 200000}) == 1;
            }, 20000));
            const QDomElement later = t2.request(sale, 20000);
            QCOMPARE(items(later).value(0).attribute("status"), QStringLiteral("APPROVED"));
        } else {
            qWarning() << "the first sale on the second process came" << sinceTaken << "ms after the store changed hands";
            QCOMPARE(items(early).value(0).attribute("status"), QStringLiteral("APPROVED"));
        }

        // Resumed, the first process finds its claim taken over and sends
        // nothing.
        QCOMPARE(::kill(pid_t(first->processId()), SIGCONT), 0);
        QVERIFY2(waitUntil([&] { return logTail("claim-frozen-one", 400).contains("card operation claim lost"); }, 20000),
                 qPrintable(logTail("claim-frozen-one")));
        QTest::qWait(500);
        QCOMPARE(db.count("test_gateway_ledger_tb", "order_id='order-stop-1' AND method=?", {int(InPay::Retail::Sale)}),
                 1);
        QCOMPARE(db.count("credit_card_tb", "payment_id='P-stop-1' AND action='SALE' AND status='APPROVED'"), 1);
        QCOMPARE(db.count("card_claim_tb", "payment_id='P-stop-1'"), 0);
        QCOMPARE(db.count("payment_tb", "id='P-stop-1' AND status='APPROVED'"), 1);
    }

    // A write sent while the lease was fresh but held up at the database
    // past it (here by a row lock, while its process is paused) is not
    // stored once another process took the store: the write is confirmed
    // against the store's row inside its own transaction.
    void aWriteHeldPastTheLeaseIsNotStored()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 3}, {"database_lock_wait_seconds", 60}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] {
            for (QProcess *p : m_processes.mid(mine))
                ::kill(pid_t(p->processId()), SIGCONT);
            stopProcessesSince(mine);
        });
        quint16 port1 = 0, port2 = 0;
        QVERIFY(startServer("held-one", db.name(), TestDatabase::userText(), port1, lease));
        QProcess *first = m_processes.last();
        QVERIFY(startServer("held-two", db.name(), TestDatabase::userText(), port2, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "t2@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain}));
        TestStation t1;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        QCOMPARE(t1.request(i18nSet(shop1, "One")).attribute("type"), QStringLiteral("result"));

        // The next write, a new row, waits for the test's lock of its key at
        // the database; then its process is paused past its lease.
        Holder holder(db.name());
        QVERIFY(holder.exec("BEGIN"));
        QCOMPARE(holder.rows("SELECT * FROM i18n_tb WHERE store=? AND path='menu' AND name='Bye' AND language='fr' "
                             "FOR UPDATE", {shop1}),
                 0);
        const QString held = t1.sendXml(QString(i18nSet(shop1, "Held")).replace("name='Hello'", "name='Bye'"));
        bool waits = false;
        for (int i = 0; i < 60 && !waits; ++i) {
            // (The table is read afresh only 0.1 s after its last read.)
            QTest::qWait(150);
            waits = db.scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'").toInt() > 0;
        }
        QVERIFY(waits);
        QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
        QVERIFY(waitUntil([&] { return db.count("store_holder_tb", "store=? AND lease_until < NOW(3)", {shop1}) == 1; },
                          15000));
        TestStation t2;
        QVERIFY(t2.login("t2", kDomain, "pw", port2));
        QCOMPARE(t2.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
        const QString two = QStringLiteral("127.0.0.1:%1").arg(port2);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), two);
        // The lock goes: the held write runs at the database now, while
        // the other process holds the store.
        QVERIFY(holder.exec("ROLLBACK"));
        QTest::qWait(1000);
        QCOMPARE(db.count("i18n_tb", "value=?", {"Held"}), 0);
        QCOMPARE(::kill(pid_t(first->processId()), SIGCONT), 0);
        const QDomElement answer = t1.waitReply(held, 15000);
        QVERIFY2(answer.isNull() || answer.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(answer)));
        QTest::qWait(500);
        QCOMPARE(db.count("i18n_tb", "value=?", {"Held"}), 0);
        QCOMPARE(db.count("i18n_tb", "value=?", {"One"}), 1);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), two);
    }

    // A rolling restart: the process stops, waiting for a request in
    // progress, and its successor starts on the same address. The successor
    // does not serve the store while the stopping run holds it; the stop
    // gives up only its own run's rows, so the successor, which took the
    // store then, keeps it and serves it past several leases.
    void aRestartOnTheSameAddressKeepsItsStores()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 2}, {"database_lock_wait_seconds", 30}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port = 0;
        QVERIFY(startServer("restart", db.name(), TestDatabase::userText(), port, lease));
        QProcess *first = m_processes.last();
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "t2@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain}));
        TestStation t1;
        QVERIFY(t1.login("t1", kDomain, "pw", port));
        QCOMPARE(t1.request(i18nSet(shop1, "One")).attribute("type"), QStringLiteral("result"));
        const QString firstRun = db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop1}).toString();
        // A request in progress: it waits for a row the test holds.
        Holder holder(db.name());
        QVERIFY(holder.exec("BEGIN"));
        QCOMPARE(holder.rows("SELECT * FROM i18n_tb WHERE value='One' FOR UPDATE"), 1);
        const QString slow = t1.sendXml(i18nSet(shop1, "Two"));
        QTest::qWait(300);
        first->terminate();
        QVERIFY(waitUntil([&] { return logTail("restart", 400).contains("stopping"); }, 10000));
        quint16 same = port;
        QVERIFY(startServer("restart-again", db.name(), TestDatabase::userText(), same, lease));
        {
            TestStation early;
            const auto input = recordInput(early);
            early.login("t2", kDomain, "pw", port);
            QVERIFY2(waitUntil([&] { return input->contains("</stream:error>"); }, 10000), qPrintable(*input));
            QVERIFY2(input->contains("still held by the earlier run"), qPrintable(*input));
        }
        QCOMPARE(db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop1}).toString(), firstRun);
        // The request in progress ends, and the first run stops.
        QVERIFY(holder.exec("ROLLBACK"));
        QCOMPARE(t1.waitReply(slow, 20000).attribute("type"), QStringLiteral("result"));
        QVERIFY(first->waitForFinished(30000));
        QCOMPARE(first->exitCode(), 0);
        TestStation t2;
        QVERIFY(waitUntil([&] {
            if (!t2.login("t2", kDomain, "pw", port, "PLAIN", 2000))
                return false;
            return t2.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>", 2000).attribute("type")
                == QLatin1String("result");
        }, 20000));
        const QString secondRun = db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop1}).toString();
        QVERIFY(!secondRun.isEmpty() && secondRun != firstRun);
        // Several leases later it still holds and serves the store.
        QTest::qWait(5000);
        QVERIFY2(t2.isConnected(), qPrintable(logTail("restart-again")));
        QCOMPARE(t2.request(i18nSet(shop1, "Three")).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop1}).toString(), secondRun);
        m_processes.removeAll(first);
        delete first;
    }

    // A process killed (kill -9) and started again at once on its address:
    // the new run takes the stores of the killed one at once (that run's
    // database session is gone, so it is known to have stopped), and the
    // store's stations are served before the killed run's lease would
    // have lapsed.
    void aRestartAfterAKillServesAtOnce()
    {
        TestDatabase db(false);
        const QJsonObject lease{{"store_lease_seconds", 60}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        quint16 port = 0;
        QVERIFY(startServer("crash", db.name(), TestDatabase::userText(), port, lease));
        QProcess *first = m_processes.last();
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {shop1, "t1@" + kDomain}));
        {
            TestStation t1;
            QVERIFY(t1.login("t1", kDomain, "pw", port));
            QCOMPARE(t1.request(i18nSet(shop1, "One")).attribute("type"), QStringLiteral("result"));
        }
        const QVariant leaseUntil = db.scalar("SELECT lease_until FROM store_holder_tb WHERE store=?", {shop1});
        const QString firstRun = db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop1}).toString();
        first->kill();
        QVERIFY(first->waitForFinished(10000));
        m_processes.removeAll(first);
        delete first;
        QElapsedTimer restart;
        restart.start();
        quint16 same = port;
        QVERIFY(startServer("crash-again", db.name(), TestDatabase::userText(), same, lease));
        const qint64 listening = restart.elapsed();
        TestStation t1;
        const auto input = recordInput(t1);
        QVERIFY(t1.login("t1", kDomain, "pw", port));
        const QDomElement answer = t1.request(i18nSet(shop1, "Two"));
        QVERIFY2(answer.attribute("type") == QLatin1String("result"), qPrintable(*input + logTail("crash-again")));
        qInfo() << "served" << restart.elapsed() << "ms after the restart began," << restart.elapsed() - listening
                << "ms after it listened";
        QVERIFY(db.scalar("SELECT NOW(3) < ?", {leaseUntil}).toBool());
        const QString secondRun = db.scalar("SELECT run FROM store_holder_tb WHERE store=?", {shop1}).toString();
        QVERIFY(!secondRun.isEmpty() && secondRun != firstRun);
        QCOMPARE(db.count("i18n_tb", "value=?", {"Two"}), 1);
    }

    // A process cut off from its database stops acting for its stores once
    // its last renewal is older than the lease: it closes their streams, so
    // that their stations log in where the stores are served now, and
    // nothing it was sent meanwhile is stored. Another process takes the
    // store once its lease lapsed; when the database is back, the cut
    // process sends the store's stations there.
    void aProcessCutFromItsDatabaseStopsActing()
    {
        TestDatabase db(false);
        QJsonObject lease{{"store_lease_seconds", 3}, {"database_read_timeout_seconds", 2},
                          {"database_lock_wait_seconds", 1}};
        const int mine = m_processes.size();
        auto stop = qScopeGuard([&] { stopProcessesSince(mine); });
        DbRelay relay;
        QVERIFY(relay.listen(TestDatabase::host(), TestDatabase::port()));
        quint16 port1 = 0, port2 = 0;
        // The first process creates the database, directly; then it runs
        // through the relay.
        QVERIFY(startServer("cut-two", db.name(), TestDatabase::userText(), port2, lease));
        QVERIFY(startServer("cut-one", db.name(),
                            TestDatabase::user() + QStringLiteral("@127.0.0.1:%1").arg(relay.port()), port1, lease));
        const QString shop1 = "shop1@" + kDomain;
        for (const QString &account : {shop1, "t1@" + kDomain, "t2@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {shop1, "t1@" + kDomain, shop1, "t2@" + kDomain}));
        TestStation t1;
        const auto input = recordInput(t1);
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        QCOMPARE(t1.request(i18nSet(shop1, "Before")).attribute("type"), QStringLiteral("result"));

        relay.cut();
        t1.sendXml(i18nSet(shop1, "Cut"));
        if (!waitUntil([&] { return input->contains("</stream:error>") || !t1.isConnected(); }, 20000)) {
            // Whole, where a failure's message is cut short.
            qWarning().noquote() << "t1 read:" << *input << "\ncut-one's log:\n" << logTail("cut-one", 200);
            QFAIL("the process cut from its database did not close its station's stream within 20 s");
        }
        // Another process takes the store once its lease lapsed.
        TestStation t2;
        QVERIFY(waitUntil([&] {
            if (!t2.login("t2", kDomain, "pw", port2, "PLAIN", 2000))
                return false;
            return t2.request(i18nSet(shop1, "Elsewhere"), 3000).attribute("type") == QLatin1String("result");
        }, 30000));
        const QString two = QStringLiteral("127.0.0.1:%1").arg(port2);
        QCOMPARE(db.scalar("SELECT holder FROM store_holder_tb WHERE store=?", {shop1}).toString(), two);
        relay.mend();
        TestStation back;
        const auto again = recordInput(back);
        QVERIFY(waitUntil([&] {
            back.login("t1", kDomain, "pw", port1, "PLAIN", 3000);
            return waitUntil([&] { return again->contains("</stream:error>"); }, 8000)
                && again->contains("see-other-host");
        }, 40000));
        QVERIFY2(again->contains(QStringLiteral(">%1</see-other-host>").arg(two)), qPrintable(*again));
        QCOMPARE(db.count("i18n_tb", "value=?", {"Cut"}), 0);
    }

    void settlementAndTotalsOfTwoProcesses()
    {
        TestDatabase db(false);
        quint16 port1 = 0, port2 = 0;
        QJsonObject on;
        on.insert("enable_credit_card_settle", true);
        on.insert("enable_report_generation", true);
        on.insert("operator_accounts", QJsonArray{"op@" + kDomain});
        // One ledger file: the second process reads it at its first capture,
        // after the first one stored every authorisation in it.
        on.insert("card_gateway_ledger", m_dir.filePath("settle-ledger.json"));
        QVERIFY(startServer("settle-one", db.name(), TestDatabase::userText(), port1, on));
        const QStringList stores{"s1@" + kDomain, "s2@" + kDomain, "s3@" + kDomain};
        for (const QString &account : stores + QStringList{"t1@" + kDomain, "t2@" + kDomain, "op@" + kDomain})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        for (const QString &store : stores)
            QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')", {store, store}));
        // t1 of the first store on the first process, t2 of the second store
        // on the second: a store is served by one process.
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT')",
                        {stores.at(0), "t1@" + kDomain, stores.at(1), "t2@" + kDomain}));
        // A payment of the second store without a card, which no run captures.
        QVERIFY(db.exec("INSERT INTO payment_tb (id, store, status) VALUES ('s2-cash', ?, 'APPROVED')", {stores.at(1)}));
        QVERIFY(db.exec("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, "
                        "use_test_gateway, status) VALUES ('gw-s1', 'BluePay', 'own', ?, 'ACC-S1', 'S1-KEY', 'TEST', 0, "
                        "'ACTIVE')",
                        {stores.first()}));
        QVERIFY(startServer("settle-two", db.name(), TestDatabase::userText(), port2, on));
        TestStation t1, t2, op1, op2;
        QVERIFY(t1.login("t1", kDomain, "pw", port1));
        QVERIFY(t2.login("t2", kDomain, "pw", port2));
        QVERIFY(op1.login("op", kDomain, "pw", port1));
        QVERIFY(op2.login("op", kDomain, "pw", port2));

        // A few dozen authorisations, all due.
        const qint64 due = QDateTime::currentMSecsSinceEpoch() - 60000;
        QStringList payments;
        for (int batch = 0; batch < 4; ++batch) {
            QString rows;
            for (int i = 0; i < 9; ++i)
                rows += QStringLiteral("<item store='%1' use_gateway='1' gateway_action='AUTH' card_number='%2' "
                                       "month='12' year='2030' cvv2='123' total='%3' order_id='o-%4' status='NEW' "
                                       "settle_utc='%5'/>")
                            .arg(stores.first(), InPayGateway::TestCards::kVisaApproved)
                            .arg(10 + batch * 9 + i)
                            .arg(batch * 9 + i)
                            .arg(due);
            const QDomElement r = t1.request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'>%2</query></iq>")
                    .arg(stores.first(), rows),
                20000);
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            for (const QDomElement &row : items(r)) {
                QCOMPARE(row.attribute("status"), QStringLiteral("APPROVED"));
                payments << row.attribute("id");
            }
        }
        QCOMPARE(payments.size(), 36);

        // Both processes settle now, at once (a run of either looks at the
        // due payments of the stores it holds, or that no process holds).
        const QString settle = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'>"
                                              "<item payment_id='%1'/></query></iq>");
        QElapsedTimer clock;
        clock.start();
        const QString id1 = t1.sendXml(settle.arg(payments.first())), id2 = t2.sendXml(settle.arg("s2-cash"));
        const QDomElement r1 = t1.waitReply(id1, 30000);
        const qint64 ms1 = clock.elapsed();
        const QDomElement r2 = t2.waitReply(id2, 30000);
        qInfo().noquote() << QStringLiteral("settle answered after %1 ms and %2 ms").arg(ms1).arg(clock.elapsed());
        auto why = [](const TestStation &t, const QDomElement &r, const QString &log) {
            return QStringLiteral("answer %1, stream %2, the end of the process's log:\n%3")
                .arg(r.isNull() ? QStringLiteral("none") : r.attribute("type"),
                     t.isConnected() ? QStringLiteral("open") : QStringLiteral("closed"), log);
        };
        QVERIFY2(r1.attribute("type") == QLatin1String("result"), qPrintable(why(t1, r1, logTail("settle-one"))));
        // A payment without a card has nothing due: said so, and the runs go on.
        QVERIFY2(r2.attribute("type") == QLatin1String("error"), qPrintable(why(t2, r2, logTail("settle-two"))));
        // Each process runs both of its workers once.
        QVERIFY(waitUntil([&] { return db.count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= 4; },
                          30000));
        for (const QString &p : payments) {
            QCOMPARE(db.count("credit_card_tb", "payment_id=? AND action='CAPTURE'", {p}), 1);
            QCOMPARE(db.count("credit_card_settle_tb", "payment_id=?", {p}), 1);
            const QVariantMap row = db.rows("SELECT * FROM payment_tb WHERE id=?", {p}).value(0);
            QCOMPARE(row.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QVERIFY2(row.value("status").toString() == QLatin1String("APPROVED"),
                     qPrintable(db.scalar("SELECT message FROM credit_card_tb WHERE payment_id=? AND action='CAPTURE'",
                                          {p}).toString()));
            QCOMPARE(row.value("transaction_id").toString(),
                     db.scalar("SELECT id FROM credit_card_tb WHERE payment_id=? AND action='CAPTURE'", {p}).toString());
        }

        // One day's totals of three stores, generated by both processes at once.
        for (int i = 0; i < stores.size(); ++i)
            for (int n = 0; n <= i; ++n)
                QVERIFY(db.exec("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, store, "
                                "status, open, kind, created_on) VALUES (?, ?, ?, 0, ?, 'PAID', 0, 'DINE_IN', ?)",
                                {QStringLiteral("day-%1-%2").arg(i).arg(n), 10, 10, stores.at(i),
                                 "2024-05-10 12:00:00"}));
        // New rows wait until both runs have looked for the rows they write,
        // as when both day ends fire in the same instant: the test holds a
        // lock that keeps inserts out but lets reads through.
        QSqlDatabase hold = db.db();
        QVERIFY(hold.transaction());
        QSqlQuery lock(hold);
        QVERIFY(lock.exec("SELECT * FROM order_report_tb FOR UPDATE"));
        QJsonArray ranges;
        for (const QString &store : stores)
            for (const char *kind : {"DAILY"}) {
                QJsonObject range;
                range.insert("tables", QJsonArray({"order", "payment"}));
                range.insert("kind", QString::fromLatin1(kind));
                range.insert("start", "2024-05-10 00:00:00");
                range.insert("end", "2024-05-10 23:59:59");
                range.insert("store", store);
                ranges.append(range);
            }
        QJsonObject generate;
        generate.insert("CALL", "generate");
        generate.insert("date_ranges", ranges);
        const QString control = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvreport'><item request='%1'/>"
                                               "</query></iq>")
                                    .arg(QString::fromUtf8(QJsonDocument(generate).toJson(QJsonDocument::Compact))
                                             .toHtmlEscaped());
        const QString g1 = op1.sendXml(control), g2 = op2.sendXml(control);
        QCOMPARE(op1.waitReply(g1).attribute("type"), QStringLiteral("result"));
        QCOMPARE(op2.waitReply(g2).attribute("type"), QStringLiteral("result"));
        QTest::qWait(500);
        QVERIFY(hold.commit());
        const int expected = stores.size() * 5;
        QVERIFY(waitUntil([&] { return db.count("order_report_tb") >= expected
                                    && db.count("payment_report_tb") >= stores.size() * 2; },
                          20000));
        QTest::qWait(1000); // the later of the two runs ends
        QCOMPARE(db.count("order_report_tb"), expected);
        QCOMPARE(db.count("payment_report_tb"), stores.size() * 2);
        for (int i = 0; i < stores.size(); ++i) {
            const QList<QVariantMap> paid = db.rows("SELECT * FROM order_report_tb WHERE store=? AND kind='DAILY' "
                                                    "AND category='PAID' AND start_of_day='2024-05-10 00:00:00'",
                                                    {stores.at(i)});
            QCOMPARE(paid.size(), 1);
            QCOMPARE(paid.first().value("num_of_order").toDouble(), double(i + 1));
            QCOMPARE(paid.first().value("price_no_tax").toDouble(), 10.0 * (i + 1));
        }
    }

    // Two processes, each holding its own store; both stores charge through
    // one merchant account and neither process keeps a ledger file. Each
    // process settles the payments of its own store only, and the test
    // gateway's transactions are one ledger over the database: every
    // authorisation is captured once, none refused as another store's.
    void settlementOfTwoProcessesSharingAnAccount()
    {
        TestDatabase db(false);
        quint16 port1 = 0, port2 = 0;
        QJsonObject on;
        on.insert("enable_credit_card_settle", true);
        on.insert("credit_card_settle_interval", 500);
        on.insert("card_gateway_ledger", "");
        QVERIFY(startServer("shared-one", db.name(), TestDatabase::userText(), port1, on));
        QVERIFY(startServer("shared-two", db.name(), TestDatabase::userText(), port2, on));
        auto stop = qScopeGuard([&] { stopProcessesSince(0); });
        const QStringList stores{"a1@" + kDomain, "a2@" + kDomain};
        const QStringList tills{"ta1@" + kDomain, "ta2@" + kDomain};
        for (const QString &account : stores + tills)
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')", {stores[i], stores[i]}));
            QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {stores[i], tills[i]}));
            QVERIFY(db.exec("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, "
                            "use_test_gateway, status) VALUES (?, 'BluePay', 'shared', ?, 'ACC-SHARED', 'KEY', 'TEST', 0, "
                            "'ACTIVE')",
                            {QStringLiteral("gw-a%1").arg(i + 1), stores[i]}));
        }
        TestStation t1, t2;
        QVERIFY(t1.login("ta1", kDomain, "pw", port1));
        QVERIFY(t2.login("ta2", kDomain, "pw", port2));
        TestStation *station[2] = {&t1, &t2};
        const qint64 due = QDateTime::currentMSecsSinceEpoch() - 60000;
        QStringList payments;
        for (int i = 0; i < 2; ++i) {
            QString rows;
            for (int n = 0; n < 6; ++n)
                rows += QStringLiteral("<item store='%1' use_gateway='1' gateway_action='AUTH' card_number='%2' "
                                       "month='12' year='2030' cvv2='123' total='%3' order_id='sh-%4-%5' status='NEW' "
                                       "settle_utc='%6'/>")
                            .arg(stores[i], InPayGateway::TestCards::kVisaApproved)
                            .arg(10 + n)
                            .arg(i)
                            .arg(n)
                            .arg(due);
            const QDomElement r = station[i]->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'>%2</query></iq>")
                    .arg(stores[i], rows),
                20000);
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            for (const QDomElement &row : items(r)) {
                QCOMPARE(row.attribute("status"), QStringLiteral("APPROVED"));
                payments << row.attribute("id");
            }
        }
        QVERIFY(waitUntil([&] {
            return db.count("payment_tb", "gateway_action='CAPTURE' AND status='APPROVED'") == payments.size();
        }, 30000));
        QString captures;
        for (const QVariantMap &c : db.rows("SELECT payment_id, master_id, status, message, store FROM credit_card_tb "
                                            "WHERE action='CAPTURE' AND status<>'PENDING'"))
            captures += QStringLiteral("%1 %2 %3 %4 %5\n").arg(c.value("payment_id").toString(), c.value("master_id").toString(),
                                                              c.value("status").toString(), c.value("message").toString(),
                                                              c.value("store").toString());
        // (A claim of a capture, PENDING, ends a moment after its payment
        // is written.)
        QVERIFY2(db.count("credit_card_tb", "action='CAPTURE' AND status<>'PENDING'") == payments.size(),
                 qPrintable(captures));
        // Each capture by the process that holds its store. (Its log row
        // ends a moment after the payment is written; on a cluster the
        // test reads on another node than the one the process writes on.)
        QVERIFY2(waitUntil([&] {
                     return db.count("credit_card_settle_tb", "payment_id<>'PARENT' AND status<>'DONE'") == 0;
                 }, 10000),
                 qPrintable(captures));
    }
};

QTEST_GUILESS_MAIN(TestTwoProcesses)
#include "tst_twoprocesses.moc"
