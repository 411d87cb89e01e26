// A number is handed out once: wait-list place numbers (over every store),
// batch and order running numbers, with server processes over one database
// (or, with ZV_TWOPROC_SECOND_DB="host:port", the second process on another
// node of a replicated cluster: scripts/galera.sh).
// - A row of store sa is held at the database's console, so sa's till waits
//   for it with the number its row took, while sb's till sends a row the
//   database refuses and then a good one: sb's good row never gets the
//   number sa's row waits with.
// - Tills of eight stores on two processes send wait-list entries at once,
//   round after round: every number once, in steps of 10, none skipped.
// - A number a station writes leaves the numbering room: above the bound
//   it is refused, and another store's new rows are numbered and stored.
// - A wait-list entry is never stored without its number: a number refused
//   for a conflict is taken again, and an entry whose number cannot be
//   taken is answered as not stored.
// - Tills of six stores on two processes add entries back to back for a
//   while: every entry stored has its number, as answered.
#include <QElapsedTimer>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <memory>

#include "holder.h"
#include "serverprocesses.h"
#include "storetills.h"
#include "testdatabase.h"
#include "teststation.h"

namespace {
using zvstanza::items;

const QString kDomain = QStringLiteral("zorvik");

QString jid(const QString &name)
{
    return name + QLatin1Char('@') + kDomain;
}

// The database account of the second process: on a cluster, another node.
QString secondUser()
{
    const QString second = qEnvironmentVariable("ZV_TWOPROC_SECOND_DB");
    return second.isEmpty() ? TestDatabase::userText() : TestDatabase::user() + QLatin1Char('@') + second;
}

bool addStores(TestDatabase &db, const QList<QPair<QString, QString>> &storeTills)
{
    for (const auto &st : storeTills)
        if (!db.exec("INSERT IGNORE INTO user_tb (gid) VALUES (?), (?)", {jid(st.first), jid(st.second)})
            || !db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                        {jid(st.first), jid(st.second)}))
            return false;
    return true;
}

// A set of one row of `road` for `store` under `key` (an account: its
// address; an order reason: its text), with its running number `number`
// (none: the server's); a task log names `till`.
QString numberedSet(const QString &road, const QString &store, const QString &key, const QString &number,
                    const QString &till = QString())
{
    const QString attr = road == QLatin1String("order reason") || road == QLatin1String("account") ? QStringLiteral("id")
        : road == QLatin1String("task log")                                                        ? QStringLiteral("log_id")
                                                                                                   : QStringLiteral("sequence");
    const QString num = number.isEmpty() ? QString() : QStringLiteral(" %1='%2'").arg(attr, number);
    if (road == QLatin1String("order"))
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' "
                              "store='%1' status='OPEN'%3/></query></iq>").arg(store, key, num);
    if (road == QLatin1String("batch"))
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'><item id='%2' "
                              "kind='CARD' store='%1'%3/></query></iq>").arg(store, key, num);
    if (road == QLatin1String("wait list"))
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvwaitlist' store='%1'><item id='%2' "
                              "name='party' store='%1'%3/></query></iq>").arg(store, key, num);
    if (road == QLatin1String("order reason"))
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderreason' store='%1'><item "
                              "reason='%2' store='%1'%3/></query></iq>").arg(store, key, num);
    if (road == QLatin1String("task log"))
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtasklog' store='%1'><item uuid='%2' "
                              "bjid='%3' store='%1' name='shift'%4/></query></iq>").arg(store, key, till, num);
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'><item bjid='%1'%2 passcode='pw'/>"
                          "</query></iq>").arg(key, num);
}

QString waitListSet(const QString &store, const QString &id, const QString &name)
{
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvwaitlist' store='%1'>"
                          "<item id='%2' name='%3' store='%1'/></query></iq>")
        .arg(store, id, name);
}
} // namespace

class TestNumbersOnce : public QObject
{
    Q_OBJECT

    // The server of the in-process cases, started by the first of them.
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr, *m_b = nullptr;

    bool startInProcess()
    {
        if (!m_server)
            m_server = m_stores.start(StoreTills::Plan()
                                          .setting("database_lock_wait_seconds", 2)
                                          .accounts({"sa", "sb"})
                                          .store("sa", {"ta"})
                                          .store("sb", {"tb"})
                                          .logins({{&m_a, "ta"}, {&m_b, "tb"}}));
        m_stores.clear();
        return m_server != nullptr;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }
    void cleanupTestCase() { m_stores.stop(); }

    // A running number a station writes, new or over its own stored row:
    // up to the bound it is stored (and the numbering goes on above it),
    // above it it is refused naming the attribute, unless a stored row
    // holds that number already (one the server handed out, written
    // again). Either way another store's new rows are numbered and stored,
    // also once the first store's row is gone.
    void aStationsNumberLeavesTheOthersRoom_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("over");   // "new", "own" (its stored row) or "held" (stored with it)
        QTest::addColumn<bool>("stored");
        const struct {
            const char *road, *top;
        } roads[] = {{"order", "2147483647"}, {"batch", "2147483647"}, {"wait list", "2147483640"}};
        for (const auto &r : roads) {
            const QString road = QString::fromLatin1(r.road);
            QTest::newRow(qPrintable(road + ", at the column's top")) << road << r.top << "new" << false;
            QTest::newRow(qPrintable(road + ", just over the bound")) << road << "1000000001" << "new" << false;
            QTest::newRow(qPrintable(road + ", at the bound")) << road << "1000000000" << "new" << true;
            QTest::newRow(qPrintable(road + ", just under the bound")) << road << "999999999" << "new" << true;
            QTest::newRow(qPrintable(road + ", its row's number raised to the top")) << road << r.top << "own" << false;
            QTest::newRow(qPrintable(road + ", its row's number raised to the bound")) << road << "1000000000" << "own" << true;
            QTest::newRow(qPrintable(road + ", the number its row holds above the bound"))
                << road << "1500000000" << "held" << true;
        }
        QTest::newRow("order reason, at the column's top") << "order reason" << "2147483647" << "new" << false;
        QTest::newRow("order reason, at the bound") << "order reason" << "1000000000" << "new" << true;
        QTest::newRow("account, at the column's top") << "account" << "2147483647" << "new" << false;
        QTest::newRow("account, just over the bound") << "account" << "1000000001" << "new" << false;
    }
    void aStationsNumberLeavesTheOthersRoom()
    {
        QFETCH(QString, road);
        QFETCH(QString, number);
        QFETCH(QString, over);
        QFETCH(bool, stored);
        QVERIFY(startInProcess());
        TestDatabase &db = m_server->database();
        const QString sa = m_server->jid("sa"), sb = m_server->jid("sb");
        struct Road
        {
            QString table, column, key, attr; // attr: the number's attribute
            int step;
        };
        const QMap<QString, Road> all = {{"order", {"order_tb", "sequence", "order_id", "sequence", 1}},
                                         {"batch", {"batch_tb", "sequence", "id", "sequence", 1}},
                                         {"wait list", {"wait_list_tb", "sequence", "id", "sequence", 10}},
                                         {"order reason", {"order_reason_tb", "id", "id", "id", 1}},
                                         {"account", {"user_tb", "id", "gid", "id", 1}}};
        const Road r = all.value(road);
        if (road != QLatin1String("account"))
            QVERIFY(db.exec(QStringLiteral("TRUNCATE TABLE %1").arg(r.table)));
        static int serial = 0;
        const QString tag = QString::number(++serial);
        // One row of `store` under `key` (a new one: none), with the number
        // (none: the server's).
        auto write = [&](const QString &store, const QString &key, const QString &n) {
            return numberedSet(road, store, key, n);
        };
        auto numberOf = [&](const QDomElement &answer) { return items(answer).value(0).attribute(r.attr); };
        const QString aKey = road == QLatin1String("account") ? m_server->jid("new" + tag) : "a" + tag;
        QString before;
        if (over == QLatin1String("own")) {
            const QDomElement first = m_a->request(write(sa, aKey, QString()));
            QCOMPARE(first.attribute("type"), road == QLatin1String("order") ? QStringLiteral("set") : QStringLiteral("result"));
            before = numberOf(first);
            QVERIFY(!before.isEmpty());
        } else if (over == QLatin1String("held")) {
            // As the server would have handed it out.
            QVERIFY(db.exec(QStringLiteral("INSERT INTO %1 (%2, store, %3%4) VALUES (?, ?, ?%5)")
                                .arg(r.table, r.key, r.column,
                                     road == QLatin1String("wait list") ? ", name" : road == QLatin1String("order") ? ", open" : "",
                                     road == QLatin1String("wait list") ? ", 'party'" : road == QLatin1String("order") ? ", 1" : ""),
                            {aKey, sa, number}));
            before = number;
        }
        const QDomElement answer = m_a->request(write(sa, aKey, number));
        if (stored) {
            QVERIFY2(answer.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(answer)));
            if (road != QLatin1String("order reason"))
                QCOMPARE(db.scalar(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?").arg(r.column, r.table, r.key), {aKey})
                             .toString(),
                         number);
            else
                QCOMPARE(db.count(r.table, "id = ?", {number}), 1);
        } else {
            QCOMPARE(answer.attribute("type"), QStringLiteral("error"));
            const QDomElement error = answer.firstChildElement("error");
            QVERIFY2(!error.firstChildElement("bad-request").isNull(), qPrintable(TestStation::toText(answer)));
            QVERIFY2(error.firstChildElement("text").text().contains(r.attr + QLatin1String(" of row 1")),
                     qPrintable(TestStation::toText(answer)));
            QCOMPARE(db.count(r.table, r.column + QLatin1String(" = ?"), {number}), 0);
            if (!before.isEmpty())
                QCOMPARE(db.scalar(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?").arg(r.column, r.table, r.key), {aKey})
                             .toString(),
                         before);
        }

        // Another store's new rows: numbered, above what the first store
        // wrote, and stored as answered; again once that row is gone.
        for (int round = 1; round <= 2; ++round) {
            if (round == 2)
                QVERIFY(db.exec(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(r.table, r.column), {number}));
            const int max = db.scalar(QStringLiteral("SELECT IFNULL(MAX(%1), 0) FROM %2").arg(r.column, r.table)).toInt();
            const QString bKey = road == QLatin1String("account") ? m_server->jid(QStringLiteral("b%1-%2").arg(tag).arg(round))
                                                                  : QStringLiteral("b%1-%2").arg(tag).arg(round);
            const QDomElement next = m_b->request(write(sb, bKey, QString()));
            QVERIFY2(next.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(next)));
            const QString n = numberOf(next);
            QVERIFY2(n.toLongLong() > 0 && n.toLongLong() <= 2147483647, qPrintable(TestStation::toText(next)));
            if (stored && round == 1)
                QVERIFY2(n.toLongLong() > number.toLongLong(), qPrintable(n));
            // The database's numbers go up by its auto-increment step (on a
            // cluster, one per node).
            const int step = r.step == 10 ? 10 : db.scalar("SELECT @@auto_increment_increment").toInt();
            if (road != QLatin1String("account") && road != QLatin1String("order reason") && round == 1)
                QVERIFY2(n.toInt() > max && n.toInt() <= max + step, qPrintable(QStringLiteral("%1 after %2").arg(n).arg(max)));
            QCOMPARE(db.count(r.table, r.column + QLatin1String(" = ?"), {n}), 1);
        }
    }

    // A number above the bound that another store's row holds is no number
    // of the sender's: it is refused as a free one is, with the same answer,
    // whether the row names the sender's store or the other's, and nothing
    // is stored. The store whose row holds it still sends it back. An
    // account's id is the account's own in the same way.
    void aNumberAnotherStoreHoldsIsAFreeOne_data()
    {
        QTest::addColumn<QString>("road");
        for (const char *road : {"wait list", "order", "batch", "order reason", "task log", "account"})
            QTest::newRow(road) << QString::fromLatin1(road);
    }
    void aNumberAnotherStoreHoldsIsAFreeOne()
    {
        QFETCH(QString, road);
        QVERIFY(startInProcess());
        TestDatabase &db = m_server->database();
        const QString sa = m_server->jid("sa"), sb = m_server->jid("sb");
        static int serial = 0;
        const QString tag = QString::number(++serial);
        const QString number = QString::number(1700000000 + serial * 10);
        const bool account = road == QLatin1String("account");
        // sa's row, under `key`, holding the number as the server would
        // have handed it out.
        const QString aKey = account ? m_server->jid("held" + tag) : "a-held" + tag;
        struct Road
        {
            QString table, column, key;
        };
        const QMap<QString, Road> all = {{"wait list", {"wait_list_tb", "sequence", "id"}},
                                         {"order", {"order_tb", "sequence", "order_id"}},
                                         {"batch", {"batch_tb", "sequence", "id"}},
                                         {"order reason", {"order_reason_tb", "id", "reason"}},
                                         {"task log", {"task_log_tb", "id", "uuid"}},
                                         {"account", {"user_tb", "id", "gid"}}};
        const Road r = all.value(road);
        if (!account)
            QVERIFY(db.exec(QStringLiteral("TRUNCATE TABLE %1").arg(r.table)));
        // A row of `store` under `key` with the number.
        auto write = [&](const QString &store, const QString &key) {
            return numberedSet(road, store, key, number, store == sa ? m_server->jid("ta") : m_server->jid("tb"));
        };
        auto held = [&] { return db.count(r.table, r.column + QLatin1String(" = ?"), {number}); };
        // The answer as the station sees it: type, condition, text.
        auto answer = [](const QDomElement &e) {
            return QStringList{e.attribute("type"), zvstanza::errorCondition(e), zvstanza::errorText(e)};
        };
        // sb's till: its own row, and one naming sa, while the number is free.
        const QString bOwn = account ? m_server->jid("b-own" + tag) : "b-own" + tag;
        const QString bThere = account ? m_server->jid("b-there" + tag) : "b-there" + tag;
        QCOMPARE(held(), 0);
        const QStringList freeOwn = answer(m_b->request(write(sb, bOwn)));
        QCOMPARE(freeOwn.value(0), QStringLiteral("error"));
        QCOMPARE(freeOwn.value(1), QStringLiteral("bad-request"));
        const QStringList freeThere = answer(m_b->request(write(sa, bThere)));
        QCOMPARE(freeThere.value(0), QStringLiteral("error"));
        QCOMPARE(held(), 0);

        // sa's row takes the number.
        if (account)
            QVERIFY(db.exec("INSERT INTO user_tb (gid, id) VALUES (?, ?)", {aKey, number}));
        else if (road == QLatin1String("order reason"))
            QVERIFY(db.exec("INSERT INTO order_reason_tb (id, reason, store) VALUES (?, ?, ?)", {number, aKey, sa}));
        else if (road == QLatin1String("task log"))
            QVERIFY(db.exec("INSERT INTO task_log_tb (id, uuid, user_gid, store, name) VALUES (?, ?, ?, ?, 'shift')",
                            {number, aKey, m_server->jid("ta"), sa}));
        else
            QVERIFY(db.exec(QStringLiteral("INSERT INTO %1 (%2, store, %3%4) VALUES (?, ?, ?%5)")
                                .arg(r.table, r.key, r.column,
                                     road == QLatin1String("wait list") ? ", name" : road == QLatin1String("order") ? ", open" : "",
                                     road == QLatin1String("wait list") ? ", 'party'" : road == QLatin1String("order") ? ", 1" : ""),
                            {aKey, sa, number}));
        m_stores.clear();
        QCOMPARE(answer(m_b->request(write(sb, bOwn))), freeOwn);
        QCOMPARE(answer(m_b->request(write(sa, bThere))), freeThere);
        // Nothing of sb's, sa's row as it was, and sa's stations told nothing.
        QCOMPARE(held(), 1);
        QCOMPARE(db.count(r.table, r.key + QLatin1String(" IN (?, ?)"), {bOwn, bThere}), 0);
        QCOMPARE(db.count(r.table, r.key + QLatin1String(" = ? AND ") + r.column + QLatin1String(" = ?"), {aKey, number}), 1);
        QVERIFY(m_a->receivesNothing(200));
        // The store whose row holds it sends it back.
        if (!account) {
            const QDomElement again = m_a->request(write(sa, aKey));
            QVERIFY2(again.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(again)));
            QCOMPARE(held(), 1);
        }
    }

    // The wait list on one process and on two; the running numbers of
    // batches and orders (the database's own) on two.
    void aRefusedRowHandsOutNoNumberStillOut_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("twoProcesses");
        QTest::newRow("wait list, one process") << "wait list" << false;
        QTest::newRow("wait list, two processes") << "wait list" << true;
        QTest::newRow("batch, two processes") << "batch" << true;
        QTest::newRow("order, two processes") << "order" << true;
    }
    void aRefusedRowHandsOutNoNumberStillOut()
    {
        QFETCH(QString, road);
        QFETCH(bool, twoProcesses);
        TestDatabase db(false);
        ServerProcesses processes(kDomain);
        quint16 port1 = 0, port2 = 0;
        // sa's till waits for the console longer than the test runs.
        const QJsonObject slow{{"database_lock_wait_seconds", 30}};
        QVERIFY(processes.start("one", db.name(), TestDatabase::userText(), port1, slow));
        QVERIFY(addStores(db, {{"sa", "ta"}, {"sb", "tb"}}));
        if (twoProcesses)
            QVERIFY(processes.start("two", db.name(), secondUser(), port2, slow));
        TestStation ta, tb;
        QVERIFY(ta.login("ta", kDomain, "pw", port1));
        QVERIFY(tb.login("tb", kDomain, "pw", twoProcesses ? port2 : port1));
        const QString sa = jid("sa"), sb = jid("sb");

        // A new row of a store without its number (or sa's row again), or
        // one whose text its column cannot hold.
        const QString tooLong(300, QLatin1Char('x'));
        auto write = [&](const QString &store, const QString &key, bool refused = false) {
            if (road == QLatin1String("wait list"))
                return waitListSet(store, key, refused ? tooLong : QStringLiteral("party"));
            if (road == QLatin1String("batch"))
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'>"
                                      "<item id='%2' kind='%3' store='%1'/></query></iq>")
                    .arg(store, key, refused ? tooLong : QStringLiteral("CARD"));
            return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' "
                                  "store='%1' status='%3'/></query></iq>")
                .arg(store, key, refused ? tooLong : QStringLiteral("OPEN"));
        };
        const QString table = road == QLatin1String("wait list") ? "wait_list_tb"
            : road == QLatin1String("batch")                     ? "batch_tb"
                                                                 : "order_tb";
        const QString key = road == QLatin1String("order") ? "order_id" : "id";
        auto numberOf = [](const QDomElement &answer) { return items(answer).value(0).attribute("sequence"); };
        const QDomElement first = ta.request(write(sa, "held"), 15000);
        QVERIFY2(first.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(first)));

        // Held as a request of sa on another process would hold it.
        Holder console(db.name());
        QVERIFY(console.exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
        QVERIFY(console.exec(QStringLiteral("BEGIN")));
        QCOMPARE(console.rows(QStringLiteral("SELECT * FROM %1 WHERE %2 = 'held' FOR UPDATE").arg(table, key)), 1);
        // sa's till sends its row again without its number: it takes one,
        // and waits for the console.
        const QString waiting = ta.sendXml(write(sa, "held"));
        QVERIFY(QTest::qWaitFor([&] {
            return db.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND IN "
                             "('Query', 'Execute') AND INFO LIKE ? AND TIME_MS > 300",
                             {db.name(), QStringLiteral("%") + table + QStringLiteral("%")})
                       .toInt()
                > 0;
        }, 10000));
        const QDomElement refused = tb.request(write(sb, "b-refused", true), 10000);
        QVERIFY2(refused.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(refused)));
        const QDomElement next = tb.request(write(sb, "b-next"), 10000);
        QVERIFY2(next.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(next)));
        QVERIFY2(ta.waitReply(waiting, 0).isNull(), "sa's write was not held");
        QVERIFY(console.exec(QStringLiteral("ROLLBACK")));
        const QDomElement held = ta.waitReply(waiting, 20000);
        QVERIFY2(held.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(held)));

        // Each number once, as answered and as stored.
        QVERIFY2(numberOf(held) != numberOf(next), qPrintable(numberOf(held) + " twice"));
        QCOMPARE(db.scalar(QStringLiteral("SELECT sequence FROM %1 WHERE %2 = 'held'").arg(table, key)).toString(),
                 numberOf(held));
        QCOMPARE(db.scalar(QStringLiteral("SELECT sequence FROM %1 WHERE %2 = 'b-next'").arg(table, key)).toString(),
                 numberOf(next));
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) - COUNT(DISTINCT sequence) FROM %1").arg(table)).toInt(), 0);
        QCOMPARE(db.count(table, key + QStringLiteral(" = 'b-refused'")), 0);
        if (road == QLatin1String("wait list")) {
            // sa's entry keeps the number it took first; sb's next entry
            // gets the one its refused entry was given.
            const int before = numberOf(first).toInt();
            QCOMPARE(numberOf(held).toInt(), before + 10);
            QCOMPARE(numberOf(next).toInt(), before + 20);
        }
    }

    // The call that takes a place number is refused: as a conflict (a
    // deadlock, or on a cluster a commit that lost to another node's) a
    // number of times and then taken, as a conflict every time, or after
    // the counter's row was held at the console past the lock wait. The
    // entry is stored with its number, or not at all and answered as an
    // error; then the next entry is numbered and stored.
    void anEntryIsNeverStoredWithoutItsNumber_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("refusals"); // as a conflict, before one goes through
        QTest::addColumn<bool>("stored");
        QTest::newRow("refused as a conflict 20 times, then taken") << "conflict" << 20 << true;
        QTest::newRow("refused as a conflict every time") << "conflict" << 1000000 << false;
        QTest::newRow("the counter's row held past the lock wait") << "held" << 0 << false;
    }
    void anEntryIsNeverStoredWithoutItsNumber()
    {
        QFETCH(QString, cause);
        QFETCH(int, refusals);
        QFETCH(bool, stored);
        QVERIFY(startInProcess());
        TestDatabase &db = m_server->database();
        const QString sa = m_server->jid("sa");
        static int serial = 0;
        const QString tag = QString::number(++serial);
        const QString before = "w" + tag;
        QCOMPARE(m_a->request(waitListSet(sa, before, "first")).attribute("type"), QStringLiteral("result"));
        const int top = db.scalar("SELECT MAX(sequence) FROM wait_list_tb").toInt();

        std::unique_ptr<Holder> console;
        auto cleanUp = qScopeGuard([&] {
            console.reset();
            db.exec("DROP TRIGGER IF EXISTS zv_test_refuse_number");
            db.exec("DROP TABLE IF EXISTS zv_test_refusals");
        });
        if (cause == QLatin1String("conflict")) {
            // Its count is kept by a table the refusal does not roll back.
            QVERIFY(db.exec("CREATE TABLE zv_test_refusals (n INT NOT NULL, upto INT NOT NULL) ENGINE=MEMORY"));
            QVERIFY(db.exec("INSERT INTO zv_test_refusals VALUES (0, ?)", {refusals}));
            QVERIFY(db.exec("CREATE TRIGGER zv_test_refuse_number BEFORE INSERT ON number_taken_tb FOR EACH ROW BEGIN "
                            "UPDATE zv_test_refusals SET n = n + 1; "
                            "IF (SELECT n <= upto FROM zv_test_refusals) THEN SIGNAL SQLSTATE '40001' SET "
                            "MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get lock; try "
                            "restarting transaction'; END IF; END"));
        } else {
            console = std::make_unique<Holder>(db.name());
            QVERIFY(console->exec("BEGIN"));
            QVERIFY(console->exec("SELECT * FROM next_number_tb WHERE name = 'wait_list' FOR UPDATE"));
        }
        const QString entry = "e" + tag;
        const QDomElement answer = m_a->request(waitListSet(sa, entry, "party"));
        if (stored) {
            QVERIFY2(answer.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(answer)));
            QCOMPARE(items(answer).value(0).attribute("sequence"), QString::number(top + 10));
            QCOMPARE(db.scalar("SELECT sequence FROM wait_list_tb WHERE id = ?", {entry}).toInt(), top + 10);
            QCOMPARE(db.scalar("SELECT n FROM zv_test_refusals").toInt(), refusals + 1);
        } else {
            QVERIFY2(answer.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(answer)));
            const QString text = answer.firstChildElement("error").firstChildElement("text").text();
            QVERIFY2(text.startsWith("no place number taken for wait-list entry " + entry), qPrintable(text));
            QVERIFY2(!answer.firstChildElement("error").firstChildElement("resource-constraint").isNull(),
                     qPrintable(TestStation::toText(answer)));
            QCOMPARE(db.count("wait_list_tb", "id = ?", {entry}), 0);
            QCOMPARE(db.count("wait_list_tb", "sequence IS NULL"), 0);
            if (cause == QLatin1String("conflict"))
                qInfo("number calls refused: %d", db.scalar("SELECT n FROM zv_test_refusals").toInt());
        }
        cleanUp.dismiss();
        console.reset();
        QVERIFY(db.exec("DROP TRIGGER IF EXISTS zv_test_refuse_number"));
        QVERIFY(db.exec("DROP TABLE IF EXISTS zv_test_refusals"));
        // The next entry is numbered as ever.
        const QString next = "n" + tag;
        const QDomElement after = m_a->request(waitListSet(sa, next, "next"));
        QVERIFY2(after.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(after)));
        const int expected = stored ? top + 20 : top + 10;
        QCOMPARE(items(after).value(0).attribute("sequence"), QString::number(expected));
        QCOMPARE(db.scalar("SELECT sequence FROM wait_list_tb WHERE id = ?", {next}).toInt(), expected);
    }

    // Tills of six stores, two each, on two processes (on a cluster, two
    // nodes) add wait-list entries back to back for a while
    // (ZV_NUMBERS_SECONDS, 3 s unless told): each entry answered stored
    // carries its number and is stored with it, each entry answered as an
    // error is not stored, no entry is stored without a number, and no
    // number twice.
    void everyEntryStoredHasItsNumber()
    {
        const int seconds = qEnvironmentVariableIsSet("ZV_NUMBERS_SECONDS") ? qEnvironmentVariableIntValue("ZV_NUMBERS_SECONDS") : 3;
        TestDatabase db(false);
        ServerProcesses processes(kDomain);
        quint16 ports[2] = {0, 0};
        QVERIFY(processes.start("one", db.name(), TestDatabase::userText(), ports[0]));
        QList<QPair<QString, QString>> storeTills;
        for (int i = 0; i < 12; ++i)
            storeTills << qMakePair(QStringLiteral("l%1").arg(i / 2), QStringLiteral("lt%1").arg(i));
        QVERIFY(addStores(db, storeTills));
        QVERIFY(processes.start("two", db.name(), secondUser(), ports[1]));
        std::vector<std::unique_ptr<TestStation>> tills;
        for (int i = 0; i < 12; ++i) {
            tills.push_back(std::make_unique<TestStation>());
            // The two tills of a store on one process (a store is served by one).
            QVERIFY(tills.back()->login(storeTills.at(i).second, kDomain, "pw", ports[(i / 2) % 2]));
        }
        // On a cluster, what the other node stored is read once it is
        // applied on this one.
        QSqlQuery(db.db()).exec(QStringLiteral("SET SESSION wsrep_sync_wait = 1"));
        // Two requests in flight per till.
        QHash<QString, QPair<int, QString>> waiting; // request id -> till, entry
        QStringList problems;
        int sent = 0, answered = 0, refused = 0;
        auto send = [&](int till) {
            const QString entry = QStringLiteral("t%1-%2").arg(till).arg(++sent);
            const QString id = tills.at(size_t(till))->sendXml(waitListSet(jid(storeTills.at(till).first), entry, entry));
            waiting.insert(id, qMakePair(till, entry));
        };
        for (int i = 0; i < 12; ++i) {
            send(i);
            send(i);
        }
        QElapsedTimer clock;
        clock.start();
        QElapsedTimer quiet; // since the last answer
        quiet.start();
        while (!waiting.isEmpty() && quiet.elapsed() < kAnswerWaitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            for (int i = 0; i < 12; ++i) {
                for (const QDomElement &r : tills.at(size_t(i))->takeAll()) {
                    if (r.tagName() != QLatin1String("iq") || !waiting.contains(r.attribute("id"))
                        || waiting.value(r.attribute("id")).first != i)
                        continue; // another till's entry, pushed
                    const QPair<int, QString> w = waiting.take(r.attribute("id"));
                    quiet.restart();
                    ++answered;
                    const QVariant stored = db.scalar("SELECT IFNULL(sequence, 'NULL') FROM wait_list_tb WHERE id = ?", {w.second});
                    if (r.attribute("type") == QLatin1String("result")) {
                        const QString number = items(r).value(0).attribute("sequence");
                        if (number.isEmpty() || stored.toString() != number)
                            problems << QStringLiteral("%1 answered stored with number '%2', stored '%3'")
                                            .arg(w.second, number, stored.toString());
                    } else {
                        ++refused;
                        if (stored.isValid())
                            problems << QStringLiteral("%1 answered %2 but stored with '%3'")
                                            .arg(w.second, TestStation::toText(r).left(200), stored.toString());
                    }
                    if (clock.elapsed() < seconds * 1000)
                        send(w.first);
                }
            }
        }
        const int unnumbered = db.count("wait_list_tb", "sequence IS NULL");
        const int twice = db.scalar("SELECT COUNT(*) - COUNT(DISTINCT sequence) FROM wait_list_tb").toInt();
        qInfo("wait-list entries: %d sent, %d answered, %d answered as errors, %d stored without a number, "
              "%d numbers twice, %d answers unlike the rows stored",
              sent, answered, refused, unnumbered, twice, int(problems.size()));
        for (const QString &p : problems.mid(0, 8))
            qInfo("%s", qPrintable(p));
        QVERIFY2(waiting.isEmpty(), qPrintable(QStringLiteral("%1 entries without an answer").arg(waiting.size())));
        QVERIFY(problems.isEmpty());
        QCOMPARE(unnumbered, 0);
        QCOMPARE(twice, 0);
    }

    // Eight stores, four on each process, one till each, every till sending
    // three new entries back to back, all at once, in rounds: each number is
    // answered and stored once, and a round's numbers are the next ones in
    // steps of 10.
    void entriesAtOnceOnTwoProcesses()
    {
        const int rounds = 4, perTill = 3;
        TestDatabase db(false);
        ServerProcesses processes(kDomain);
        quint16 ports[2] = {0, 0};
        QVERIFY(processes.start("one", db.name(), TestDatabase::userText(), ports[0]));
        QList<QPair<QString, QString>> storeTills;
        for (int i = 0; i < 8; ++i)
            storeTills << qMakePair(QStringLiteral("w%1").arg(i), QStringLiteral("wt%1").arg(i));
        QVERIFY(addStores(db, storeTills));
        QVERIFY(processes.start("two", db.name(), secondUser(), ports[1]));
        std::vector<std::unique_ptr<TestStation>> tills;
        for (int i = 0; i < 8; ++i) {
            tills.push_back(std::make_unique<TestStation>());
            QVERIFY(tills.back()->login(storeTills.at(i).second, kDomain, "pw", ports[i % 2]));
        }
        QStringList problems;
        for (int round = 1; round <= rounds; ++round) {
            const int before = db.scalar("SELECT IFNULL(MAX(sequence), 0) FROM wait_list_tb").toInt();
            QList<QPair<int, QString>> sent; // till, request id
            QHash<QString, QString> entryOf;  // request id -> entry id
            for (int k = 0; k < perTill; ++k)
                for (int i = 0; i < 8; ++i) {
                    const QString entry = QStringLiteral("r%1-%2-%3").arg(round).arg(i).arg(k);
                    const QString id = tills.at(size_t(i))->sendXml(waitListSet(jid(storeTills.at(i).first), entry, entry));
                    sent << qMakePair(i, id);
                    entryOf.insert(id, entry);
                }
            QList<int> numbers;
            for (const auto &s : qAsConst(sent)) {
                const QDomElement r = tills.at(size_t(s.first))->waitReply(s.second, 20000);
                if (r.attribute("type") != QLatin1String("result")) {
                    problems << QStringLiteral("round %1: %2").arg(round).arg(TestStation::toText(r).left(300));
                    continue;
                }
                const QString number = items(r).value(0).attribute("sequence");
                const QString stored =
                    db.scalar("SELECT sequence FROM wait_list_tb WHERE id = ?", {entryOf.value(s.second)}).toString();
                if (stored != number)
                    problems << QStringLiteral("round %1: %2 answered %3, stored %4")
                                    .arg(round)
                                    .arg(entryOf.value(s.second), number, stored);
                numbers << number.toInt();
            }
            std::sort(numbers.begin(), numbers.end());
            QList<int> want;
            for (int k = 1; k <= sent.size(); ++k)
                want << before + 10 * k;
            if (numbers != want) {
                QStringList got;
                for (int n : qAsConst(numbers))
                    got << QString::number(n);
                problems << QStringLiteral("round %1: numbers %2, expected %3 to %4 in steps of 10")
                                .arg(round)
                                .arg(got.join(QLatin1Char(',')))
                                .arg(before + 10)
                                .arg(before + 10 * sent.size());
            }
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.mid(0, 8).join(QLatin1Char('\n'))));
        QCOMPARE(db.scalar("SELECT COUNT(*) - COUNT(DISTINCT sequence) FROM wait_list_tb").toInt(), 0);
    }
};

QTEST_GUILESS_MAIN(TestNumbersOnce)
#include "tst_numbersonce.moc"
