// Staff time, payroll and training through real stations: wire forms, get,
// set, searches, fan-out to the store, store access and failed rows.
#include <QtTest>

#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
// QDom leaves namespaceURI() empty when a document is parsed without namespace processing and
// keeps xmlns as a plain attribute, so both places are read. An iq without a query child gives an
// empty string, which matches none of the namespaces tested here.
QString ns(const QDomElement &iq)
{
    const QDomElement q = iq.firstChildElement("query");
    return q.namespaceURI().isEmpty() ? q.attribute("xmlns") : q.namespaceURI();
}
}

// One server and three logged-in stations serve all tests: t1 and t1b belong to store s1, t2 to
// store s2. As a rule t1 writes, t1b shows what reaches the rest of the store, and t2 shows that
// nothing leaks into another store.
class TestTimekeeping : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr, *m_t1b = nullptr, *m_t2 = nullptr;
    // Raw text of the stanzas the server has sent since the last init(), filled by the lambda
    // connected in initTestCase().
    QStringList m_sent;
    QString s1, s2, emp;

    // Plain substring match on the serialized stanza, so attribute order, quoting and number
    // format all count. Comparing parsed elements would not show attribute order.
    bool sent(const QString &text) const
    {
        for (const QString &x : m_sent)
            if (x.contains(text))
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The logins take the addresses of the station pointers, which are null until start() has
        // filled them. The returned server pointer is what the tests use for direct database
        // checks.
        m_server = m_stores.start(StoreTills::Plan()
                                      .accounts({"s1", "s2", "emp"})
                                      .stationRows("s1", {"t1", "t1b"})
                                      .stationRows("s2", {"t2"})
                                      .logins({{&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_t2, "t2"}}));
        s1 = m_stores.server()->jid("s1");
        s2 = m_stores.server()->jid("s2");
        emp = m_stores.server()->jid("emp");
        if (!m_server)
            return;
        QObject::connect(m_server->server(), &Server::stanzaSent,
                         [this](const QString &, const QString &xml) { m_sent << xml; });
    }
    void cleanupTestCase() { m_stores.stop(); }
    void init()
    {
        // Qt Test calls init() before each test function and again before each data row, so a
        // stanza recorded for one row cannot satisfy sent() in the next.
        m_stores.clear();
        m_sent.clear();
    }

    void taskLogRoad()
    {
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtasklog' store='%1'>"
            "<item bjid='%2' store='%1' name='prep' unit_price='12.345678' start='2026-12-01 09:00:00'/></query></iq>").arg(s1, emp));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString logId = items(r).at(0).attribute("log_id");
        // toInt() gives 0 for a missing or non-numeric attribute, so this one check covers both
        // presence and a real row number.
        QVERIFY(logId.toInt() > 0);
        const QString uuid = items(r).at(0).attribute("uuid");
        // 38 characters is a UUID in braces: 32 hex digits, 4 hyphens and 2 braces. The station
        // sent none, so the server made it.
        QCOMPARE(uuid.size(), 38);
        // Start and end always written, in the entity's order; numbers in full.
        QVERIFY(sent(QStringLiteral("<item log_id=\"%1\" bjid=\"%2\" store=\"%3\" start=\"2026-12-01 09:00:00\" end=\"\" "
                                    "name=\"prep\" unit_price=\"12.345678\" uuid=\"%4\"/>").arg(logId, emp, s1, uuid)));
        // t1b is waited for first: once its push has arrived the fan-out is under way, which gives
        // the short silence check on t2 its meaning.
        QVERIFY(!m_t1b->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvtasklog"; }).isNull());
        QVERIFY(m_t2->receivesNothing(100));
        // Sent again without log_id but with the uuid: the same row changes.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtasklog' store='%1'><item bjid='%2' store='%1' name='prep2' uuid='%3' start='2026-12-01 09:30:00'/></query></iq>")
                              .arg(s1, emp, uuid));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Still one row: the uuid alone identified it. An insert would have made the count 2.
        QCOMPARE(m_server->database().count("task_log_tb"), 1);
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvtasklog'><item log_id='%1'/></query></iq>").arg(logId));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("name"), QStringLiteral("prep2"));
        // A row without name fails; the others are written; the reply is an error.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtasklog' store='%1'><item bjid='%2' store='%1' name='a'/>"
            "<item bjid='%2' store='%1'/><item bjid='%2' store='%1' name='c'/></query></iq>").arg(s1, emp));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Only the rows named a and c come back. With the row from the first step that makes the 3
        // counted in the table, so the failed middle item neither stops nor undoes its neighbours.
        QCOMPARE(items(r).size(), 2);
        QCOMPARE(m_server->database().count("task_log_tb"), 3);
        // The search restricts the station's text to the period on start.
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvtasklogsearch' sql=\"SELECT id FROM task_log_tb WHERE store='%1'\" "
            "start='2026-12-01 00:00:00' end='2026-12-01 23:59:59'/></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The SQL text alone matches all three rows of the store. Rows a and c were sent without a
        // start, so only the first row, moved to 09:30, lies within the day.
        QCOMPARE(items(r).size(), 1);
        // The search names the key task_log_id, while set and get call the same number log_id.
        QCOMPARE(items(r).at(0).attribute("task_log_id"), logId);
    }

    void entities_data()
    {
        // In the item column %1 stands for the store and %2 for the employee. The key column names
        // the attribute that carries the row's id, and announced tells whether t1b must receive a
        // push after a set.
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("announced");
        QTest::newRow("salary") << "urn:xmpp:zvsalary" << "bjid='%2' store='%1' minutes='480' after_tax_pay='98.765432'"
                                << "salary_id" << false;
        QTest::newRow("training") << "urn:xmpp:zvtraining" << "store='%1' name='Grill'" << "id" << false;
        QTest::newRow("training path") << "urn:xmpp:zvtrainingpath" << "store='%1' path='/a' name='n' training_id='t'"
                                       << "id" << false;
        QTest::newRow("overtime") << "urn:xmpp:zvovertime" << "store='%1' name='weekend' length='8' repeat='2'" << "id" << true;
        QTest::newRow("expense") << "urn:xmpp:zvexpense" << "store='%1' name='soap' amount='12.3456789' time_stamp='2026-12-02 10:00:00'"
                                 << "id" << true;
        QTest::newRow("schedule") << "urn:xmpp:zvscheduler" << "store='%1' name='open' hour='8'" << "id" << true;
        QTest::newRow("time chart") << "urn:xmpp:zvtimechart" << "store='%1' kind='k' name='shift' week_day='3'" << "id" << true;
    }
    void entities()
    {
        // This local variable hides the helper function of the same name, which is why the push
        // check below calls ::ns.
        QFETCH(QString, ns);
        QFETCH(QString, item);
        QFETCH(QString, key);
        QFETCH(bool, announced);
        // The inner arg() fills the item first, then the outer one places it whole at %3. The
        // training row, for example, becomes store='<s1>' name='Grill' inside the item.
        QDomElement r = m_t1->request(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'><item %3/></query></iq>")
                                          .arg(ns, s1, item.arg(s1, emp)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString id = items(r).at(0).attribute(key);
        QCOMPARE(id.size(), 38);
        // Read back by key by a station of the store; another store's finds
        // nothing under it.
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='%1'><item %2='%3'/></query></iq>").arg(ns, key, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute(key), id);
        r = m_t2->request(QStringLiteral("<iq type='get'><query xmlns='%1'><item %2='%3'/></query></iq>").arg(ns, key, id));
        // Reading another store's row is answered with an empty result, not an error, unlike the
        // write that follows.
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
        // Another store's station may not write into this store.
        r = m_t2->request(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'><item %3/></query></iq>")
                              .arg(ns, s2, item.arg(s1, emp)));
        // The query names t2's own store s2 while the item names s1, so checking the query's store
        // alone would let this write through.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The other station of the store sees the change where the entity announces it.
        const QDomElement pushed = m_t1b->waitFor([&](const QDomElement &e) { return ::ns(e) == ns; }, announced ? 3000 : 300);
        // Checks both directions: a missing push fails an announced entity, and an unexpected one
        // fails the others. Where silence is expected the wait is cut to 300 ms.
        QCOMPARE(!pushed.isNull(), announced);
        QVERIFY(m_t2->receivesNothing(100));
    }

    void numbersAndFlags()
    {
        // A flag or number that reads as none is refused, never stored as 0.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvovertime' store='%1'><item store='%1' name='x' repeat='true' length='abc'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The refusal must carry the bad-request condition, and the count below shows that no row
        // was left behind.
        QVERIFY(!r.firstChildElement("error").firstChildElement("bad-request").isNull());
        QCOMPARE(m_server->database().count("over_time_tb", "name='x'"), 0);
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvovertime' store='%1'><item store='%1' name='x' repeat='0' length=''/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString id = items(r).at(0).attribute("id");
        // The wire attribute repeat is stored in the column reoccur. An empty length is accepted
        // and reads as 0, whereas 'abc' was refused above.
        QCOMPARE(m_server->database().scalar("SELECT reoccur FROM over_time_tb WHERE id=?", {id}).toInt(), 0);
        QCOMPARE(m_server->database().scalar("SELECT length FROM over_time_tb WHERE id=?", {id}).toInt(), 0);
        const int v1 = r.firstChildElement("query").attribute("version").toInt();
        // A set without items still counts as a change: the version rises by exactly one.
        r = m_t1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvovertime' store='%1'/></iq>").arg(s1));
        const int v2 = r.firstChildElement("query").attribute("version").toInt();
        QVERIFY2(v1 >= 0, qPrintable(TestStation::toText(r)));
        QCOMPARE(v2, v1 + 1);
        // The version is kept per store under the store's address plus "/overtime_tb", a spelling
        // that differs from the data table over_time_tb. The get that follows reports the same
        // number without raising it.
        QCOMPARE(m_server->database().scalar("SELECT version FROM version_tb WHERE bjid=? AND table_name=?",
                                             {s1, s1 + "/overtime_tb"}).toInt(), v2);
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvovertime' store='%1'/></iq>").arg(s1));
        QCOMPARE(r.firstChildElement("query").attribute("version").toInt(), v2);
        // A path that the table refuses is still echoed, in an error.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtrainingpath' store='%1'><item store='%1' name='no path'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Here the refused item is echoed, whereas the task log reply leaves its failed row out.
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(m_server->database().count("training_path_tb", "name='no path'"), 0);
    }

    void amountsAreStoredAsSent()
    {
        // Every digit the station sent is stored; the server writes 15.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvsalary' store='%1'>"
            "<item bjid='%2' store='%1' after_tax_pay='98.76543210987654' minutes='0.1'/></query></iq>").arg(s1, emp));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The sent amount has 16 significant digits. Written with 15 it loses the final 4, giving
        // 98.7654321098765.
        QCOMPARE(items(r).at(0).attribute("after_tax_pay"), QStringLiteral("98.7654321098765"));
        QCOMPARE(items(r).at(0).attribute("minutes"), QStringLiteral("0.1"));
        const QString id = items(r).at(0).attribute("salary_id");
        // Compares inside the database with all 16 digits, so a value rounded to the 15 of the
        // reply would not match. The reply's salary_id is the table's id column.
        QCOMPARE(m_server->database().count("salary_tb", "id=? AND after_tax_pay=98.76543210987654", {id}), 1);
        QCOMPARE(m_server->database().count("salary_tb", "id=? AND minutes=0.1", {id}), 1);
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsalary'><item salary_id='%1'/></query></iq>").arg(id));
        QCOMPARE(items(r).at(0).attribute("after_tax_pay"), QStringLiteral("98.7654321098765"));
    }

    void trainingStepsBelongToTheirTrainingsStore()
    {
        // The training must exist before its step: the step's item carries no store of its own,
        // only training_id='tr-1'. Both ids are chosen by the station and kept, as the later
        // lookups rely on them.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtraining' store='%1'><item id='tr-1' store='%1' name='Fryer'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtrainingdetail' store='%1'><item id='st-1' training_id='tr-1' sequence='2' detail='oil'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvtrainingdetail'><item id='st-1'/></query></iq>");
        QCOMPARE(items(r).at(0).attribute("sequence"), QStringLiteral("2"));
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvtrainingdetailsearch' sql=\"SELECT id FROM training_detail_tb WHERE training_id='tr-1'\"/></iq>"));
        QCOMPARE(items(r).size(), 1);
        // A training search whose text selects from salary_tb must end in an error, not in a list
        // of salary ids.
        r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvtrainingsearch' sql='SELECT id FROM salary_tb'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
    }

    void overlapSearch_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("found");
        // The chart under test runs from 10:00:00 to 12:00:00 and both ends are inclusive. A
        // period starting at 12:00:00 is found, one starting at 12:00:01 is not; one ending at
        // 10:00:00 is found, one ending at 09:59:59 is not.
        QTest::newRow("touches the end") << "2026-12-05 12:00:00" << "2026-12-05 13:00:00" << true;
        QTest::newRow("touches the start") << "2026-12-05 08:00:00" << "2026-12-05 10:00:00" << true;
        QTest::newRow("inside") << "2026-12-05 10:30:00" << "2026-12-05 11:00:00" << true;
        QTest::newRow("around") << "2026-12-05 09:00:00" << "2026-12-05 13:00:00" << true;
        QTest::newRow("before") << "2026-12-05 07:00:00" << "2026-12-05 09:59:59" << false;
        QTest::newRow("after") << "2026-12-05 12:00:01" << "2026-12-05 14:00:00" << false;
        // Without a period nothing is found, although the SQL text by itself matches the chart.
        QTest::newRow("no period") << "" << "" << false;
        QTest::newRow("start only, inside") << "2026-12-05 11:00:00" << "" << true;
    }
    void overlapSearch()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(bool, found);
        // Runs once per data row with the same id, so IGNORE lets a chart that is already there
        // stand instead of failing on the duplicate key.
        m_server->database().exec("INSERT IGNORE INTO time_chart_tb (id, kind, name, store, start, end) VALUES "
                                  "('ch-1', 'k', 'n', ?, '2026-12-05 10:00:00', '2026-12-05 12:00:00')", {s1});
        const QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvtimechartsearch' sql=\"SELECT id FROM time_chart_tb WHERE store='%1'\" start='%2' end='%3'/></iq>")
                                                .arg(s1, start, end));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QStringList ids;
        for (const QDomElement &e : items(r))
            ids << e.attribute("id");
        // Looks for ch-1 alone, so other charts of the store in the reply do not disturb the
        // check.
        QCOMPARE(ids.contains("ch-1"), found);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTimekeeping)
#include "tst_timekeeping.moc"
