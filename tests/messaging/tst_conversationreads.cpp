// A person's conversation reads cost what that person holds, not what the
// installation holds: with a hundred thousand messages of other people (and
// their threads, members, read statuses and online flags) in the tables, a
// till's search of its own messages keeps its round trip, the station views
// reach each conversation table through the sender's threads by an index
// (EXPLAIN), and the station account's session reads a few rows only.
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include <algorithm>

#include "database/zvstationviews.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "stationsql/stationsql.h"
#include "stationsession.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {

const int kOthersMessages = 100000;
const int kOthersThreads = 5000;
const int kOwnMessages = 30;

} // namespace

class TestConversationReads : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_till = nullptr;
    QString m_base, tillA;
    QSqlDatabase m_root;    // the configured account on the station views, scope of till A
    QSqlDatabase m_station; // the station account, scope of till A
    qint64 m_emptyMicros = 0;

    bool exec(const QString &sql, const QVariantList &binds = {})
    {
        const bool ok = m_server->database().exec(sql, binds);
        if (!ok)
            qWarning() << "fixture statement failed:" << sql;
        return ok;
    }

    QSqlDatabase connection(const QString &name, const QString &user, const QString &password, const QString &db)
    {
        return stationsession::open(*m_server, name, user, password, db);
    }

    bool takeScope(QSqlDatabase &db, const QString &sender)
    {
        return stationsession::takeScope(*m_server, m_base, db, sender);
    }

    // The median round trip of the till's search for its own message.
    qint64 searchMicros()
    {
        QList<qint64> times;
        for (int i = 0; i < 15; ++i) {
            QElapsedTimer t;
            t.start();
            const QDomElement reply = m_till->request(
                "<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' "
                "sql='SELECT id FROM message_tb WHERE message LIKE &apos;%needle%&apos;'/></iq>");
            times << t.nsecsElapsed() / 1000;
            if (reply.attribute("type") != QLatin1String("result") || zvstanza::items(reply).size() != 1) {
                qWarning() << "search answered" << TestStation::toText(reply);
                return -1;
            }
        }
        std::sort(times.begin(), times.end());
        return times.at(times.size() / 2);
    }


private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().accounts({"tilla", "storea"}));
        if (!m_server)
            return;
        m_base = m_server->database().name();
        tillA = m_server->jid("tilla");
        // Till A's own conversation: a thread it owns with one other
        // member, one thread it is a member of, their messages and statuses.
        QVERIFY(exec("INSERT INTO thread_tb (id, owner, name) VALUES ('own-1', ?, 'mine'), ('own-2', 'friend@zorvik', 'theirs')",
                     {tillA}));
        QVERIFY(exec("INSERT INTO thread_roster_tb (thread_id, bjid, status) VALUES ('own-1', 'friend@zorvik', 'A'), "
                     "('own-2', ?, 'A'), ('own-2', 'friend@zorvik', 'A')",
                     {tillA}));
        QVERIFY(exec(QStringLiteral("INSERT INTO message_tb (thread_id, jid_from, message) SELECT IF(seq %% 2, 'own-1', 'own-2'), "
                                    "?, IF(seq = 1, 'the needle', CONCAT('hay ', seq)) FROM seq_1_to_%1")
                         .replace("%%", "%")
                         .arg(kOwnMessages),
                     {tillA}));
        QVERIFY(exec("INSERT INTO message_status_tb (bjid, message_id, thread_id, status) "
                     "SELECT ?, id, thread_id, 'READ' FROM message_tb",
                     {tillA}));
        QVERIFY(exec("INSERT INTO my_online_tb (bjid, store, status) VALUES (?, ?, 'ON')", {tillA, m_server->jid("storea")}));
        if (!m_stores.logIn({{&m_till, "tilla"}}))
            return;
        m_emptyMicros = searchMicros();
        QVERIFY(m_emptyMicros > 0);

        // Other people's conversations, in bulk: threads with two members
        // each, and a hundred thousand messages with a read status each.
        QElapsedTimer t;
        t.start();
        QVERIFY(exec("SET SESSION foreign_key_checks = 0"));
        QVERIFY(exec(QStringLiteral("INSERT INTO thread_tb (id, owner, name) SELECT CONCAT('t', seq), "
                                    "CONCAT('user', seq %% 3000, '@zorvik'), 'theirs' FROM seq_1_to_%1")
                         .replace("%%", "%")
                         .arg(kOthersThreads)));
        QVERIFY(exec(QStringLiteral("INSERT INTO thread_roster_tb (thread_id, bjid, status) SELECT CONCAT('t', seq DIV 2), "
                                    "CONCAT('user', seq, '@zorvik'), 'A' FROM seq_2_to_%1")
                         .arg(2 * kOthersThreads + 1)));
        QVERIFY(exec(QStringLiteral("INSERT INTO message_tb (thread_id, jid_from, message) SELECT CONCAT('t', 1 + seq %% %1), "
                                    "CONCAT('user', seq %% 3000, '@zorvik'), CONCAT('a needle of theirs ', seq) FROM seq_1_to_%2")
                         .replace("%%", "%")
                         .arg(kOthersThreads)
                         .arg(kOthersMessages)));
        QVERIFY(exec("INSERT INTO message_status_tb (bjid, message_id, thread_id, status) "
                     "SELECT CONCAT('user', id % 3000, '@zorvik'), id, thread_id, 'NEW' FROM message_tb WHERE thread_id LIKE 't%'"));
        QVERIFY(exec("INSERT INTO my_online_tb (bjid, store, status) SELECT CONCAT('user', seq, '@zorvik'), ?, 'ON' "
                     "FROM seq_1_to_10000",
                     {m_server->jid("storea")}));
        QVERIFY(exec("SET SESSION foreign_key_checks = 1"));
        for (const char *table : {"thread_tb", "thread_roster_tb", "message_tb", "message_status_tb", "my_online_tb"})
            QVERIFY(exec(QStringLiteral("ANALYZE TABLE %1").arg(QLatin1String(table))));
        qInfo() << "filled others' conversations in" << t.elapsed() << "ms";

        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QVERIFY(a.isValid());
        // EXPLAIN needs rights on the tables under the views: the plans are
        // read by the configured account with till A's scope.
        m_root = connection("talk_root", TestDatabase::user(), TestDatabase::password(), a.schema);
        QVERIFY(m_root.isOpen());
        QVERIFY(takeScope(m_root, tillA));
        m_station = connection("talk_station", a.user, a.password, a.schema);
        QVERIFY(m_station.isOpen());
        QVERIFY(takeScope(m_station, tillA));
    }

    void cleanupTestCase()
    {
        m_root = QSqlDatabase();
        m_station = QSqlDatabase();
        stationsession::closeAll({"talk_root", "talk_station"});
        m_stores.stop();
    }

    // Through the real road: the till's search of its own messages keeps
    // its round trip with others' messages in the table.
    void ownSearchKeepsItsRoundTrip()
    {
        const qint64 full = searchMicros();
        QVERIFY(full > 0);
        qInfo() << "message search median" << m_emptyMicros << "us alone," << full << "us beside others' messages";
        QVERIFY2(full <= 3 * m_emptyMicros + 20000,
                 qPrintable(QStringLiteral("%1 us against %2 us").arg(full).arg(m_emptyMicros)));
    }

    // Each conversation view, read as a station text reads it: every table
    // is reached by an index from the sender's scope (no full scan of a
    // table or an index), and the session reads about what the sender
    // holds, with the answer the sender's rows only.
    void viewsReachTheirTablesByIndex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("answered");
        QTest::newRow("messages") << "SELECT id FROM message_tb WHERE message LIKE '%needle%'" << 1;
        QTest::newRow("messages of a thread") << "SELECT id FROM message_tb WHERE thread_id = 'own-2'" << kOwnMessages / 2;
        QTest::newRow("messages of another's thread") << "SELECT id FROM message_tb WHERE thread_id = 't7'" << 0;
        QTest::newRow("a message by id") << "SELECT id FROM message_tb WHERE id = 5" << 1;
        QTest::newRow("another's message by id") << "SELECT id FROM message_tb WHERE id = 5000" << 0;
        QTest::newRow("threads") << "SELECT id FROM thread_tb" << 2;
        QTest::newRow("thread members") << "SELECT bjid FROM thread_roster_tb" << 3;
        QTest::newRow("members joined to threads")
            << "SELECT r.bjid FROM thread_roster_tb r JOIN thread_tb t ON t.id = r.thread_id WHERE t.name = 'mine'" << 1;
        QTest::newRow("read statuses") << "SELECT message_id FROM message_status_tb WHERE status = 'READ'" << kOwnMessages;
        QTest::newRow("another's read status") << "SELECT message_id FROM message_status_tb WHERE bjid = 'user7@zorvik'" << 0;
        QTest::newRow("online flags") << "SELECT bjid FROM my_online_tb" << 1;
        QTest::newRow("messages joined to statuses")
            << "SELECT m.id FROM message_tb m JOIN message_status_tb s ON s.message_id = m.id WHERE m.message LIKE '%needle%'" << 1;
    }

    void viewsReachTheirTablesByIndex()
    {
        QFETCH(QString, text);
        QFETCH(int, answered);
        QSqlQuery q(m_root);
        QVERIFY2(q.exec("SET SESSION optimizer_switch='condition_pushdown_for_derived=off,split_materialized=off'"),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.exec("EXPLAIN " + text), qPrintable(q.lastError().text()));
        QStringList plan;
        QStringList scans;
        while (q.next()) {
            const QString table = q.record().value("table").toString();
            const QString type = q.record().value("type").toString();
            plan << QStringLiteral("%1:%2:%3:%4").arg(table, type, q.record().value("key").toString(),
                                                    q.record().value("rows").toString());
            // What the views gathered (the sender's keys) may be read whole.
            if (table.startsWith('<'))
                continue;
            if (type == QLatin1String("ALL") || type == QLatin1String("index"))
                scans << table;
        }
        QVERIFY2(scans.isEmpty(), qPrintable(plan.join(" | ")));

        const qlonglong before = stationsession::handlerReads(m_station);
        const qlonglong idle = stationsession::handlerReads(m_station) - before;
        const qlonglong start = stationsession::handlerReads(m_station);
        QSqlQuery s(m_station);
        QVERIFY2(s.exec(QStringLiteral("SET STATEMENT optimizer_switch='condition_pushdown_for_derived=off,"
                                       "split_materialized=off' FOR ")
                        + text),
                 qPrintable(s.lastError().text()));
        int n = 0;
        while (s.next())
            ++n;
        const qlonglong read = stationsession::handlerReads(m_station) - start - idle;
        QCOMPARE(n, answered);
        QVERIFY2(read < 40 * kOwnMessages, qPrintable(QStringLiteral("%1 rows read: %2").arg(read).arg(plan.join(" | "))));
    }
};

QTEST_GUILESS_MAIN(TestConversationReads)
#include "tst_conversationreads.moc"
