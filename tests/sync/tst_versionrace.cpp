// Version counters under stations that send at once: six stations of one
// store pipeline their sets (and gets) after one barrier, several rounds.
// Every raise is answered once, with its own value; a station's answers
// rise; the pushes, copies and journal rows carry distinct values; a
// counter set by two stations at once keeps the greater value; and a get
// answers no version whose rows it does not answer.
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <functional>
#include <limits>

#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::itemValues;
using zvstanza::items;
using zvstanza::query;

QString nsOf(const QDomElement &iq)
{
    const QDomElement q = query(iq);
    return q.namespaceURI().isEmpty() ? q.attribute("xmlns") : q.namespaceURI();
}

// The counter of `path` in a reply's version: an integer, or a map of paths.
int versionIn(const QDomElement &iq, const QString &path)
{
    const QString text = query(iq).attribute("version");
    bool ok = false;
    const int v = text.toInt(&ok);
    if (ok)
        return v;
    return QJsonDocument::fromJson(text.toUtf8()).object().value(path).toInt(-2);
}

template<typename T> bool distinct(const QList<T> &values)
{
    return QSet<T>(values.begin(), values.end()).size() == values.size();
}

bool rising(const QList<int> &values)
{
    for (int i = 1; i < values.size(); ++i)
        if (values.at(i) <= values.at(i - 1))
            return false;
    return true;
}
}

class TestVersionRace : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_tills; // six stations of store s
    QString m_s;

    TestDatabase &db() { return m_server->database(); }

    int stored(const QString &path)
    {
        const QVariant v = db().scalar("SELECT version FROM version_tb WHERE bjid=? AND table_name=?", {m_s, path});
        return v.isValid() ? v.toInt() : -1;
    }

    // The version pushes naming `path` that a station holds.
    static int pushesOf(TestStation *st, const QString &path)
    {
        int n = 0;
        for (const QDomElement &e : st->pending())
            if (nsOf(e) == QLatin1String("urn:xmpp:zvversion") && itemValues(e, "table_name").contains(path))
                ++n;
        return n;
    }

    void drain()
    {
        m_tills.first()->receivesNothing(100);
        for (TestStation *st : m_tills)
            st->clear();
    }

    // Sends what each station has to send, every station's stanzas one after
    // the other without waiting, and waits for every answer. The answers
    // per station in sending order.
    QMap<TestStation *, QList<QDomElement>> atOnce(const QMap<TestStation *, QStringList> &stanzas)
    {
        QMap<TestStation *, QStringList> ids;
        int longest = 0;
        for (const QStringList &l : stanzas)
            longest = qMax(longest, l.size());
        // Round robin, so the stations' requests interleave on the wire.
        for (int i = 0; i < longest; ++i)
            for (auto it = stanzas.cbegin(); it != stanzas.cend(); ++it)
                if (i < it.value().size())
                    ids[it.key()] << it.key()->sendXml(it.value().at(i));
        QMap<TestStation *, QList<QDomElement>> answers;
        for (auto it = ids.cbegin(); it != ids.cend(); ++it)
            for (const QString &id : it.value())
                answers[it.key()] << it.key()->waitReply(id, 20000);
        return answers;
    }

    // What each station sends in a round of writers and readers: the
    // stations at even places `perStation` sets (`set(station, k)`), the
    // others as many copies of `get`.
    QMap<TestStation *, QStringList> writersAndReaders(int perStation, const std::function<QString(int, int)> &set,
                                                       const QString &get) const
    {
        QMap<TestStation *, QStringList> sent;
        for (int i = 0; i < m_tills.size(); ++i)
            for (int k = 0; k < perStation; ++k)
                sent[m_tills.at(i)] << (i % 2 == 0 ? set(i, k) : get);
        return sent;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().crowd(&m_tills, "s", "t", 6));
        m_s = m_stores.server()->jid("s");
    }

    void cleanupTestCase() { m_stores.stop(); }

    // One raise alone: its value from what is stored (a new counter starts
    // at 0), the same in the answer, the push and the journal.
    void raiseAnswersItsValue_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: no row
        QTest::addColumn<int>("raised");
        QTest::newRow("new counter") << QVariant() << 0;
        QTest::newRow("counter of 7") << QVariant(7) << 8;
        QTest::newRow("counter of -1") << QVariant(-1) << 0;
        QTest::newRow("counter below -1") << QVariant(-5) << -4;
        QTest::newRow("counter of NULL") << QVariant(QVariant::Int) << 1;
    }

    void raiseAnswersItsValue()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, raised);
        drain();
        const QString path = m_s + QStringLiteral("/group_tb");
        QVERIFY(db().exec("DELETE FROM version_tb WHERE bjid=? AND table_name=?", {m_s, path}));
        if (stored.isValid())
            QVERIFY(db().exec("INSERT INTO version_tb (bjid, table_name, version, status) VALUES (?, ?, ?, 'INIT')",
                              {m_s, path, stored}));
        const QDomElement r = m_tills.first()->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'><item group='one' store='%1'/>"
                           "</query></iq>").arg(m_s));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("version"), QString::number(raised));
        QCOMPARE(this->stored(path), raised);
        const QDomElement push = m_tills.at(1)->waitFor([&](const QDomElement &e) {
            return nsOf(e) == QLatin1String("urn:xmpp:zvversion") && itemValues(e, "table_name").contains(path);
        });
        QCOMPARE(itemValues(push, "version"), QStringList{QString::number(raised)});
        QCOMPARE(db().scalar("SELECT value FROM change_list_tb WHERE name=? ORDER BY id DESC LIMIT 1", {path})
                     .toString().section(' ', 0, 0),
                 QString::number(raised));
    }

    // Sets of one counter from all six stations at once: each raise is
    // answered once, every answer and push a value of its own, the
    // journal's values too, and nothing is skipped.
    void raisesAnsweredOnce_data()
    {
        QTest::addColumn<QString>("stanza"); // %1 store, %2 a number of the set
        QTest::addColumn<QString>("path");   // the counter after the store
        QTest::newRow("staff groups") << "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'>"
                                         "<item group='g-%2' store='%1'/></query></iq>"
                                      << "/group_tb";
        QTest::newRow("one menu document")
            << "<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='%1' version_control='1'>"
               "<item id='doc-1' kind='LAYOUT' rows='r%2' store='%1'/></query></iq>"
            << "/menurows_tb/doc-1/LAYOUT";
    }

    void raisesAnsweredOnce()
    {
        QFETCH(QString, stanza);
        QFETCH(QString, path);
        const QString counter = m_s + path;
        const int perStation = 5;
        for (int round = 0; round < 4; ++round) {
            drain();
            const int before = stored(counter);
            const int journalled = db().count("change_list_tb", "name=?", {counter});
            QMap<TestStation *, QStringList> sent;
            for (int i = 0; i < m_tills.size(); ++i)
                for (int k = 0; k < perStation; ++k)
                    sent[m_tills.at(i)] << stanza.arg(m_s).arg(QStringLiteral("%1-%2-%3").arg(round).arg(i).arg(k));
            const auto answers = atOnce(sent);
            const int total = m_tills.size() * perStation;

            QList<int> answered;
            for (TestStation *st : m_tills) {
                QList<int> own;
                for (const QDomElement &r : answers.value(st)) {
                    QVERIFY2(!r.isNull(), "no answer");
                    QCOMPARE(r.attribute("type"), QStringLiteral("result"));
                    own << versionIn(r, counter);
                }
                // A station's own sets run one after the other: its answers rise.
                QVERIFY2(rising(own), qPrintable(QStringLiteral("round %1: answers of %2 do not rise")
                                                     .arg(round).arg(st->bareJid())));
                answered << own;
            }
            // Each raise answered once, none skipped.
            std::sort(answered.begin(), answered.end());
            QList<int> expected;
            for (int v = before + 1; v <= before + total; ++v)
                expected << v;
            QVERIFY2(answered == expected,
                     qPrintable(QStringLiteral("round %1: %2 sets answered %3 different counters")
                                    .arg(round).arg(total).arg(QSet<int>(answered.begin(), answered.end()).size())));
            QCOMPARE(stored(counter), before + total);

            // What every station is told: a push per raise, each with a value
            // of its own, the last value stored among them; and a copy per
            // set of another station.
            // (They arrive in no particular order: which job's stanzas leave
            // first is the request road's business.)
            for (TestStation *st : m_tills)
                QVERIFY(waitUntil([&] { return pushesOf(st, counter) >= total; }, 20000));
            m_tills.first()->receivesNothing(100);
            for (TestStation *st : m_tills) {
                QList<int> pushed, totals, copied;
                for (const QDomElement &e : st->takeAll()) {
                    if (nsOf(e) == QLatin1String("urn:xmpp:zvversion")) {
                        const QStringList paths = itemValues(e, "table_name");
                        if (!paths.contains(counter))
                            continue;
                        pushed << itemValues(e, "version").value(paths.indexOf(counter)).toInt();
                        totals << query(e).attribute("version").toInt();
                    } else if (e.attribute("type") == QLatin1String("result")
                               || e.attribute("type") == QLatin1String("set")) {
                        copied << versionIn(e, counter);
                    }
                }
                QCOMPARE(pushed.size(), total);
                QVERIFY2(distinct(pushed), qPrintable(QStringLiteral("round %1: %2 pushes to %3 carry %4 values")
                                                          .arg(round).arg(total).arg(st->bareJid())
                                                          .arg(QSet<int>(pushed.begin(), pushed.end()).size())));
                QVERIFY(distinct(totals));
                std::sort(pushed.begin(), pushed.end());
                QCOMPARE(pushed, expected);
                // Copies, where the entity sends them, each of one set.
                QVERIFY(distinct(copied));
                for (int v : copied)
                    QVERIFY(expected.contains(v));
            }
            // One journal row per raise, each with its own value.
            const QList<QVariantMap> rows =
                db().rows("SELECT value FROM change_list_tb WHERE name=? ORDER BY id", {counter});
            QCOMPARE(rows.size(), journalled + total);
            QList<int> values;
            for (int i = journalled; i < rows.size(); ++i)
                values << rows.at(i).value("value").toString().section(' ', 0, 0).toInt();
            std::sort(values.begin(), values.end());
            QCOMPARE(values, expected);
        }
    }

    // Two stations set the same counters at once, one to a greater value
    // than the other: the greater value stays on every counter, and every
    // answer and copy tells what is stored.
    void greaterValueStays()
    {
        const int paths = 40;
        for (int round = 0; round < 3; ++round) {
            drain();
            const int high = 10 + 100 * round, low = 5 + 100 * round;
            QMap<TestStation *, QStringList> sent;
            for (int p = 0; p < paths; ++p) {
                const QString path = QStringLiteral("%1/race-%2-%3").arg(m_s).arg(round).arg(p);
                const QString set = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                                   "<item bjid='%1' table_name='%2' version='%3' status='ACTIVE'/>"
                                                   "</query></iq>");
                sent[m_tills.at(0)] << set.arg(m_s, path).arg(high);
                sent[m_tills.at(1)] << set.arg(m_s, path).arg(low);
            }
            const auto answers = atOnce(sent);
            int lowStored = 0;
            QList<int> totals;
            for (int p = 0; p < paths; ++p) {
                const QString path = QStringLiteral("%1/race-%2-%3").arg(m_s).arg(round).arg(p);
                if (stored(path) != high)
                    ++lowStored;
                const QDomElement h = answers.value(m_tills.at(0)).at(p);
                const QDomElement l = answers.value(m_tills.at(1)).at(p);
                QCOMPARE(h.attribute("type"), QStringLiteral("result"));
                QCOMPARE(l.attribute("type"), QStringLiteral("result"));
                // The greater value is stored when its set is answered.
                QCOMPARE(itemValues(h, "version"), QStringList{QString::number(high)});
                // The smaller one was stored for a while, or never.
                const QString lowAnswer = itemValues(l, "version").value(0);
                QVERIFY2(lowAnswer == QString::number(low) || lowAnswer == QString::number(high), qPrintable(lowAnswer));
                totals << query(h).attribute("version").toInt() << query(l).attribute("version").toInt();
            }
            QVERIFY2(lowStored == 0, qPrintable(QStringLiteral("round %1: %2 of %3 counters went down")
                                                    .arg(round).arg(lowStored).arg(paths)));
            // Every set raised the store's total once, each to a value of its own.
            QVERIFY(distinct(totals));
            // The other stations: the newest copy of each counter is what is stored.
            for (int i = 2; i < m_tills.size(); ++i) {
                TestStation *st = m_tills.at(i);
                QVERIFY(waitUntil([&] {
                    int n = 0;
                    for (int p = 0; p < paths; ++p)
                        n += pushesOf(st, QStringLiteral("%1/race-%2-%3").arg(m_s).arg(round).arg(p));
                    return n >= 2 * paths;
                }, 20000));
                QMap<QString, int> newest;
                for (const QDomElement &e : st->takeAll()) {
                    if (nsOf(e) != QLatin1String("urn:xmpp:zvversion"))
                        continue;
                    for (const QDomElement &item : items(e))
                        if (item.attribute("table_name").contains(QStringLiteral("/race-%1-").arg(round)))
                            newest[item.attribute("table_name")] =
                                qMax(newest.value(item.attribute("table_name"), -1), item.attribute("version").toInt());
                }
                QCOMPARE(newest.size(), paths);
                for (auto it = newest.cbegin(); it != newest.cend(); ++it)
                    QCOMPARE(it.value(), stored(it.key()));
            }
        }
    }

    // A get of counters: each pair asked once, as stored or, not stored,
    // -1 and "INIT"; the store's total in the query, -1 when not stored.
    // Once the statement is prepared and the sender's store is known, the
    // whole get is one statement.
    void getAnswersCountersAndTotal_data()
    {
        QTest::addColumn<QStringList>("asked");    // paths after the store
        QTest::addColumn<bool>("totalStored");
        QTest::addColumn<QStringList>("answered"); // path=version/status, in any order
        QTest::newRow("nothing asked") << QStringList() << true << QStringList();
        QTest::newRow("a stored counter") << QStringList{"/a_tb"} << true << QStringList{"/a_tb=4/ACTIVE"};
        QTest::newRow("stored, unknown, the total's own, one twice")
            << QStringList{"/a_tb", "/none_tb", "/version_tb", "/a_tb"} << true
            << QStringList{"/a_tb=4/ACTIVE", "/none_tb=-1/INIT", "/version_tb=9/ACTIVE"};
        QTest::newRow("no total stored") << QStringList{"/a_tb", "/version_tb"} << false
                                         << QStringList{"/a_tb=4/ACTIVE", "/version_tb=-1/INIT"};
    }

    void getAnswersCountersAndTotal()
    {
        QFETCH(QStringList, asked);
        QFETCH(bool, totalStored);
        QFETCH(QStringList, answered);
        drain();
        QVERIFY(db().exec("DELETE FROM version_tb WHERE bjid=? AND table_name IN (?, ?)",
                          {m_s, m_s + "/a_tb", m_s + "/version_tb"}));
        QVERIFY(db().exec("INSERT INTO version_tb (bjid, table_name, version, status) VALUES (?, ?, 4, 'ACTIVE')",
                          {m_s, m_s + "/a_tb"}));
        if (totalStored)
            QVERIFY(db().exec("INSERT INTO version_tb (bjid, table_name, version, status) VALUES (?, ?, 9, 'ACTIVE')",
                              {m_s, m_s + "/version_tb"}));
        QString rows;
        for (const QString &path : asked)
            rows += QStringLiteral("<item bjid='%1' table_name='%1%2'/>").arg(m_s, path);
        const QString get = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvversion' store='%1'>%2</query></iq>")
                                .arg(m_s, rows);
        SRequestRoad *road = m_server->server()->road();
        QVERIFY(m_tills.first()->request(get).attribute("type") == QLatin1String("result")); // prepared, store known
        // The get's own statements: a request that comes when its store's
        // lease wants renewing claims the store first (one statement more,
        // on a loaded machine now and then), so the fewest of three.
        quint64 sent = std::numeric_limits<quint64>::max();
        QDomElement r;
        for (int i = 0; i < 3 && sent > 1; ++i) {
            const quint64 before = road->statementsOfRequests();
            r = m_tills.first()->request(get);
            sent = std::min(sent, road->statementsOfRequests() - before);
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QStringList got;
        for (const QDomElement &item : items(r))
            got << item.attribute("table_name").mid(m_s.size()) + QLatin1Char('=') + item.attribute("version")
                    + QLatin1Char('/') + item.attribute("status");
        got.sort();
        answered.sort();
        QCOMPARE(got, answered);
        QCOMPARE(query(r).attribute("version"), QString::number(totalStored ? 9 : -1));
        QVERIFY2(sent <= 1, qPrintable(QString::number(sent)));
    }

    // Three stations raise a counter (each raise moves it and the store's
    // total together) while three ask for it, at once: every get answers a
    // total and a counter of one moment, their difference as before.
    void getTotalIsOfTheMomentOfItsCounter()
    {
        const QString counter = m_s + QStringLiteral("/group_tb");
        const QString totalPath = m_s + QStringLiteral("/version_tb");
        const int perStation = 40;
        int gets = 0;
        QStringList apart;
        for (int round = 0; round < 4; ++round) {
            drain();
            const auto sent = writersAndReaders(
                perStation,
                [&](int i, int k) {
                    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'>"
                                          "<item group='moment-%2-%3-%4' store='%1'/></query></iq>")
                        .arg(m_s).arg(round).arg(i).arg(k);
                },
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                               "<item bjid='%1' table_name='%2'/></query></iq>")
                    .arg(m_s, counter));
            const int difference = stored(totalPath) - stored(counter);
            const auto answers = atOnce(sent);
            for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
                for (const QDomElement &r : it.value()) {
                    QVERIFY2(!r.isNull(), "no answer");
                    QCOMPARE(r.attribute("type"), QStringLiteral("result"));
                    if (nsOf(r) != QLatin1String("urn:xmpp:zvversion"))
                        continue;
                    ++gets;
                    const int total = query(r).attribute("version").toInt();
                    const int value = itemValues(r, "version").value(0).toInt();
                    if (total - value != difference)
                        apart << QStringLiteral("%1 - %2").arg(total).arg(value);
                }
            }
        }
        QCOMPARE(gets, 4 * perStation * m_tills.size() / 2);
        QVERIFY2(apart.isEmpty(), qPrintable(QStringLiteral("%1 of %2 gets answered a total of another moment: %3")
                                                 .arg(apart.size()).arg(gets).arg(apart.join(", "))));
    }

    // Three stations add rows while three read them all, at once: the
    // version a get answers covers every row whose set answered that version
    // or less.
    void getCoversItsVersion()
    {
        const QString counter = m_s + QStringLiteral("/group_tb");
        const int perStation = 25;
        int gets = 0, missing = 0;
        for (int round = 0; round < 4; ++round) {
            drain();
            const auto sent = writersAndReaders(
                perStation,
                [&](int i, int k) {
                    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'>"
                                          "<item id='cover-%2-%3-%4' group='g' store='%1'/></query></iq>")
                        .arg(m_s).arg(round).arg(i).arg(k);
                },
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgroup' store='%1'><item store='%1'/></query></iq>")
                    .arg(m_s));
            const auto answers = atOnce(sent);
            QMap<int, QString> written; // answered version -> id of the row written
            QList<QPair<int, QSet<QString>>> read;
            for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
                // The stations at even places wrote, the others read.
                const bool writer = m_tills.indexOf(it.key()) % 2 == 0;
                for (const QDomElement &r : it.value()) {
                    QVERIFY2(!r.isNull(), "no answer");
                    QCOMPARE(r.attribute("type"), QStringLiteral("result"));
                    const QStringList ids = itemValues(r, "id");
                    if (!writer) {
                        read << qMakePair(versionIn(r, counter), QSet<QString>(ids.begin(), ids.end()));
                    } else {
                        QCOMPARE(ids.size(), 1);
                        written.insert(versionIn(r, counter), ids.first());
                    }
                }
            }
            QCOMPARE(written.size(), perStation * m_tills.size() / 2);
            for (const auto &get : read) {
                ++gets;
                for (auto w = written.cbegin(); w != written.cend() && w.key() <= get.first; ++w)
                    if (!get.second.contains(w.value()))
                        ++missing;
            }
        }
        QVERIFY2(missing == 0, qPrintable(QStringLiteral("%1 rows missing from %2 gets under their version")
                                              .arg(missing).arg(gets)));
    }
};

QTEST_GUILESS_MAIN(TestVersionRace)
#include "tst_versionrace.moc"
