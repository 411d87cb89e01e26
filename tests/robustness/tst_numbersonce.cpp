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
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <memory>

#include "holder.h"
#include "serverprocesses.h"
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

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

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
