// Menu items, stock counts, menu-row documents, menu links, schedules,
// modifiers, promotions and the menu searches, through real stations.
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include "atonce.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;
// Resolves the namespace of the query inside an iq for both ways of parsing. Qt fills namespaceURI
// only when the XML was parsed with namespace processing; otherwise xmlns is left as an ordinary
// attribute, so that is read instead. With neither present the result is an empty string, which
// matches none of the namespaces the tests wait for.
QString nsOf(const QDomElement &iq)
{
    const QDomElement q = query(iq);
    return q.namespaceURI().isEmpty() ? q.attribute(QStringLiteral("xmlns")) : q.namespaceURI();
}

// Gives one entry per item, so the length of the list is also the number of rows. A row without
// the attribute adds an empty string and is not skipped, which means "" in an expected list stands
// for absent or empty alike. Tests that must tell the two apart call hasAttribute on the item.
QStringList values(const QDomElement &iq, const QString &attr)
{
    QStringList out;
    for (const QDomElement &e : items(iq))
        out << e.attribute(attr);
    return out;
}

// Reads the version attribute as a JSON object of counter path to number. Text that is missing or
// does not parse gives an empty object, not a failure here. QJsonObject returns its keys sorted,
// so comparing keys() shows which counters were named but not the order in which they were raised.
QJsonObject versionMap(const QDomElement &iq)
{
    return QJsonDocument::fromJson(query(iq).attribute(QStringLiteral("version")).toUtf8()).object();
}

// Makes the predicate that waitFor uses to pick a stanza out of the other traffic. The namespace
// is captured by value because the returned function outlives the argument it was made from.
std::function<bool(const QDomElement &)> inNamespace(const QString &ns)
{
    return [ns](const QDomElement &e) { return nsOf(e) == ns; };
}
}

// One server and one database serve the whole run, and nothing resets the tables between tests. Qt
// Test runs the slots in the order of their declaration, and menuVersionSequence relies on coming
// first: it expects exactly three menu rows for s1 and counters that start at 0. A new test should
// use ids, kinds and names of its own, or the counts checked elsewhere will shift.
class TestMenu : public QObject
{
    Q_OBJECT
private:
    // Runs the server for the test case and logs in further accounts through add(), as some later
    // tests do. It has to be started before m_server or the station pointers are used.
    StoreTills m_stores;
    // Set from the return value of start(). Tests use it to look into the database behind the
    // replies and to turn account names into jids.
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;  // station of s1
    TestStation *m_t1b = nullptr; // second station of s1
    TestStation *m_t2 = nullptr;  // station of s2
    // Full jids of the two stores. They serve as the store attribute in requests, as the store
    // column in queries and as the prefix of the counter paths in version maps.
    QString m_s1, m_s2;



    // Drops what earlier requests left in the stations' inboxes. The condition given to waitUntil
    // never holds, so the full 50 ms pass before each clear and stanzas still on their way can
    // arrive first. Without that wait a late push could land in the next test and break a
    // receivesNothing check.
    void clearAll()
    {
        for (TestStation *s : {m_t1, m_t1b, m_t2}) {
            waitUntil([] { return false; }, 50);
            s->clear();
        }
    }

private Q_SLOTS:
    // Qt Test calls this once before the first test. The plan takes the addresses of the three
    // station pointers, and they are usable once start() has returned.
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan::tillsOfTwoStores(&m_t1, &m_t1b, &m_t2));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase() { m_stores.stop(); }
    // Qt Test calls this before every test function and again for each data row, so a row never
    // sees pushes caused by the one before it.
    void init() { clearAll(); }

    // A set of kinds A, B, A raises A, B and the menu total once each, in
    // that order; the other station of the store gets the reply, the other
    // store's station nothing.
    void menuVersionSequence()
    {
        // None of the three rows has an id, so the server has to assign them. Kind A comes first
        // and last with B between, which lets the checks below tell one raise per kind from one
        // raise per row.
        const QDomElement reply = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenu' store='%1'>"
            "<item name='Soup' kind='A' store='%1' unit_price='12345.67'/>"
            "<item name='Tea' kind='B' store='%1'/>"
            "<item name='Bread' kind='A' store='%1' description=''/>"
            "</query></iq>").arg(m_s1));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(reply).attribute("store"), m_s1);
        // The ids come back in the order of the rows sent, so ids[0] is Soup and ids[1] is Tea in
        // the lookups further down.
        const QStringList ids = values(reply, "id");
        QCOMPARE(ids.size(), 3);
        // The length of 38 is a UUID in braces: 32 hex digits, 4 hyphens and the 2 braces.
        for (const QString &id : ids)
            QVERIFY(id.startsWith('{') && id.endsWith('}') && id.size() == 38);
        QCOMPARE(m_server->database().count("menu_tb", "store=?", {m_s1}), 3);
        // The price is compared as text, so a digit lost through rounding on the way to the column
        // would show.
        QCOMPARE(m_server->database().scalar("SELECT unit_price FROM menu_tb WHERE id=?", {ids[0]}).toString(),
                 QStringLiteral("12345.67"));

        const QJsonObject v = versionMap(reply);
        QCOMPARE(v.keys(), (QStringList{m_s1 + "/menu_tb", m_s1 + "/menu_tb/A", m_s1 + "/menu_tb/B"}));
        for (const QString &k : v.keys())
            QVERIFY2(v.value(k).isDouble(), qPrintable(k));
        // A counter raised for the first time stands at 0. Two rows have kind A, so raising per
        // row would leave A at 1, and the total would be at 2 after three rows.
        QCOMPARE(v.value(m_s1 + "/menu_tb/A").toInt(), 0);
        QCOMPARE(v.value(m_s1 + "/menu_tb").toInt(), 0);

        // The pushes of the raises come in first-seen order, then the total.
        QStringList pushed;
        // Each raise is pushed in a stanza of its own, so three waits collect A, B and the total.
        // The order of arrival is the thing tested, which the sorted keys of the version map above
        // cannot show.
        for (int i = 0; i < 3; ++i) {
            const QDomElement push = m_t1b->waitFor(inNamespace("urn:xmpp:zvversion"));
            QVERIFY(!push.isNull());
            // A pushed row names its counter in table_name; where that attribute is missing, path
            // is used.
            for (const QDomElement &row : items(push))
                pushed << row.attribute("table_name", row.attribute("path"));
        }
        QCOMPARE(pushed, (QStringList{m_s1 + "/menu_tb/A", m_s1 + "/menu_tb/B", m_s1 + "/menu_tb"}));
        const QDomElement forwarded = m_t1b->waitFor(inNamespace("urn:xmpp:zvmenu"));
        QVERIFY(!forwarded.isNull());
        // The copy for the other station keeps the stanza id and the assigned row ids that the
        // sender got, so both stations know the rows by the same ids.
        QCOMPARE(forwarded.attribute("id"), reply.attribute("id"));
        QCOMPARE(values(forwarded, "id"), ids);
        QVERIFY(m_t2->receivesNothing(200));

        // A get reads the same counters and returns the rows.
        const QDomElement got = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmenu' store='%1'><item id='%2'/><item id='%3'/></query></iq>")
                                                 .arg(m_s1, ids[0], ids[1]));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // Unlike the reply to the set above, the reply to a get has no store on its query.
        QCOMPARE(query(got).attribute("store"), QString());
        QCOMPARE(values(got, "name").size(), 2);
        // A read-back row carries the date-time in its own text form.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}$"))
                     .match(values(got, "created_on").first())
                     .hasMatch(),
                 qPrintable(values(got, "created_on").first()));
        // Equality with the map of the set also shows that reading raises nothing.
        QCOMPARE(versionMap(got), v);

        // A second set of kind A alone raises A and the total again.
        const QDomElement again = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenu' store='%1'><item id='%2' name='Soup2' kind='A' store='%1'/>"
            "</query></iq>").arg(m_s1, ids[0]));
        // The map names just the counters this set raised, so B is missing although it still
        // exists. A goes from 0 to 1. Because the row carries the id of Soup, it replaces that row
        // and adds no fourth one.
        const QJsonObject v2 = versionMap(again);
        QCOMPARE(v2.keys(), (QStringList{m_s1 + "/menu_tb", m_s1 + "/menu_tb/A"}));
        QCOMPARE(v2.value(m_s1 + "/menu_tb/A").toInt(), 1);
        QCOMPARE(m_server->database().scalar("SELECT name FROM menu_tb WHERE id=?", {ids[0]}).toString(),
                 QStringLiteral("Soup2"));
    }

    void menuFailuresAndAccess()
    {
        // A row without name is refused: marked, kind still raised, reply error.
        const QDomElement reply = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenu' store='%1'><item kind='C' store='%1'/>"
            "<item name='Ok' kind='D' store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        // Rows are judged one by one: the first lacks a name and is marked, the second is stored
        // and has no status. A single refused row is enough to make the type of the whole reply an
        // error.
        QCOMPARE(values(reply, "status"), (QStringList{"ERROR", ""}));
        QVERIFY(versionMap(reply).contains(m_s1 + "/menu_tb/C"));
        QCOMPARE(m_server->database().count("menu_tb", "name='Ok'"), 1);
        // The other station gets the row stored, as a result: the refused
        // row and the error are the sender's alone.
        const QDomElement copy = m_t1b->waitFor(inNamespace("urn:xmpp:zvmenu"));
        QCOMPARE(copy.attribute("type"), QStringLiteral("result"));
        QVERIFY(copy.firstChildElement("error").isNull());
        QCOMPARE(values(copy, "name"), QStringList{"Ok"});
    }

    // Two stations adjust the same count at once: no adjustment is lost,
    // every row leaves its tracking row, and amounts keep every digit.
    void quantityConcurrentAdjustments()
    {
        // A row without an action sets the count and its bounds outright. It gives the later
        // adjustments a known start of 10.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
            "<item id='{q1}' quantity='10' upper_bound='100' lower_bound='0' kind='flour' store='%1'/>"
            "</query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("store"), QString());
        // The kind of a stock row becomes part of the counter path, as it does for menu items.
        QCOMPARE(versionMap(r).keys(), (QStringList{m_s1 + "/quantity_tb", m_s1 + "/quantity_tb/flour"}));

        const int rounds = 15;
        QStringList sent;
        for (int i = 0; i < rounds; ++i) {
            // sendXml returns the stanza id without waiting for the answer, so all 30 requests can
            // be under way together. Using request() here would put them one after another and the
            // test would no longer show concurrent updates.
            sent << m_t1->sendXml(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
                "<item id='{q1}' action='{\"ADJUST_QUANTITY\": 1.25}' store='%1' kind='flour'/></query></iq>").arg(m_s1));
            sent << m_t1b->sendXml(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
                "<item id='{q1}' action='{\"ADJUST_QUANTITY\": -0.5}' store='%1' kind='flour'/></query></iq>").arg(m_s1));
        }
        QList<double> seen;
        for (int i = 0; i < sent.size(); ++i) {
            // The loop above sent in pairs, first m_t1 and then m_t1b. Even positions in the list
            // therefore belong to m_t1 and odd ones to m_t1b, and each reply has to be awaited at
            // the station that asked.
            TestStation *st = i % 2 == 0 ? m_t1 : m_t1b;
            const QDomElement reply = st->waitReply(sent[i], 10000);
            QVERIFY2(!reply.isNull(), qPrintable(sent[i]));
            QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
            // The reply carries the stored row re-read after its own update.
            QCOMPARE(values(reply, "upper_bound"), QStringList{"100"});
            seen << values(reply, "quantity").value(0).toDouble();
        }
        const double final = m_server->database().scalar("SELECT quantity FROM quantity_tb WHERE id='{q1}'").toDouble();
        // With 15 rounds this is 10 + 18.75 - 7.5 = 21.25. Both amounts are exact in binary, so
        // the sum does not depend on the order in which the server applied them.
        QCOMPARE(final, 10 + rounds * 1.25 - rounds * 0.5);
        // Whichever adjustment was applied last must have answered with the final count. If
        // replies were computed from an older read, this value could be missing from the list.
        QVERIFY(seen.contains(final));
        // The plain set that created the count leaves a tracking row too, which is the 1 in the
        // sum: 31 rows after 30 adjustments.
        QCOMPARE(m_server->database().count("quantity_tb", "kind='TRACK_CHANGE{q1}'"), 1 + 2 * rounds);
        // Tracking rows keep the values as sent, the action included.
        QCOMPARE(m_server->database().count("quantity_tb", "kind='TRACK_CHANGE{q1}' AND action LIKE '%-0.5%'"), rounds);
        // Tracking rows share the table with the counts and differ by kind, which is TRACK_CHANGE
        // followed by the id of the count. The real count must remain a single row under its own
        // kind.
        QCOMPARE(m_server->database().count("quantity_tb", "kind='flour'"), 1);

        // Two adjustments of one count in one set; an amount with more than
        // six significant digits is applied whole.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
            "<item id='{q1}' action='{\"ADJUST_QUANTITY\": 0.1234567}'/>"
            "<item id='{q1}' action='{\"ADJUST_QUANTITY\": 2500000}'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QStringList counts = values(r, "quantity");
        QCOMPARE(counts.size(), 2);
        QVERIFY(qAbs(counts[0].toDouble() - (final + 0.1234567)) < 1e-9);
        // The tolerance is wider than for the first count because a double near 2.5 million has
        // fewer digits left after the decimal point.
        QVERIFY(qAbs(counts[1].toDouble() - (final + 0.1234567 + 2500000)) < 1e-6);
        const double stored = m_server->database().scalar("SELECT quantity FROM quantity_tb WHERE id='{q1}'").toDouble();
        QVERIFY(qAbs(stored - (final + 0.1234567 + 2500000)) < 1e-6);
    }

    // In binary floating point 0.7 + 0.1 comes out as 0.7999999999999999. The count must be
    // answered as "0.8", both right after the adjustment and on a later read.
    void quantityReadBackWithoutLeftovers()
    {
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
            "<item id='{q3}' quantity='0.7' kind='oil' store='%1'/>"
            "<item id='{q3}' action='{\"ADJUST_QUANTITY\": 0.1}'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The first row answers 0.7, the count as it stood before the second row was applied, so a
        // row is read back before the next one changes it.
        QCOMPARE(values(r, "quantity"), (QStringList{"0.7", "0.8"}));
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvquantity' store='%1'><item id='{q3}'/></query></iq>").arg(m_s1));
        QCOMPARE(values(r, "quantity"), QStringList{"0.8"});
        QCOMPARE(values(r, "kind"), QStringList{"oil"});
        // The request names just the id, so the kind in the counter path has to come from the
        // stored row.
        QCOMPARE(versionMap(r).keys(), (QStringList{m_s1 + "/quantity_tb", m_s1 + "/quantity_tb/oil"}));
    }

    // Actions that yield no numeric amount: a number given as a string, an object without the key,
    // and text that is not JSON. The test expects the same outcome for the three of them, namely
    // no change to the count and no error.
    void quantityEdgeCases_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("string amount") << "{\"ADJUST_QUANTITY\": \"3\"}";
        QTest::newRow("empty object") << "{}";
        QTest::newRow("not json") << "three";
    }
    void quantityEdgeCases()
    {
        QFETCH(QString, action);
        // REPLACE puts the count back to 7 for each data row, whatever an earlier one did to it.
        m_server->database().exec("REPLACE INTO quantity_tb (id, quantity, kind, store) VALUES ('{q2}', 7, 'salt', ?)",
                                  {m_s1});
        // Tracking rows pile up over the data rows, so the test counts them beforehand and expects
        // exactly one more.
        const int tracks = m_server->database().count("quantity_tb", "kind='TRACK_CHANGE{q2}'");
        // The quantity of 99 is sent on purpose beside the action. As soon as a row has an action,
        // even an unusable one, its quantity must not be stored, so 7 has to survive. The action
        // is escaped because its double quotes would otherwise not be plain attribute text.
        const QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'><item id='{q2}' quantity='99' action='%2'/>"
            "</query></iq>").arg(m_s1, action.toHtmlEscaped()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "quantity"), QStringList{"7"});
        QCOMPARE(values(r, "kind"), QStringList{"salt"});
        QCOMPARE(m_server->database().scalar("SELECT quantity FROM quantity_tb WHERE id='{q2}'").toDouble(), 7.0);
        QCOMPARE(m_server->database().count("quantity_tb", "kind='TRACK_CHANGE{q2}'"), tracks + 1);
    }

    void quantityFailuresAndAccess()
    {
        // An adjustment of an id without count row: error, tracking row kept.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
            "<item action='{\"ADJUST_QUANTITY\": 3}' kind='none' store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QString id = values(r, "id").value(0);
        QVERIFY(id.startsWith('{'));
        QCOMPARE(m_server->database().count("quantity_tb", "kind=?", {"TRACK_CHANGE" + id}), 1);
        // A failed adjustment must not create a count row as a side effect.
        QCOMPARE(m_server->database().count("quantity_tb", "id=?", {id}), 0);
        // Stock changes reach the others only through the counters.
        QVERIFY(m_t1b->waitFor(inNamespace("urn:xmpp:zvquantity"), 300).isNull());
    }

    void quantityUnknownIsNotZero()
    {
        // A count or bound the database holds as NULL is unknown: answered
        // without its attribute, never as "0" (which is a real count).
        m_server->database().exec("REPLACE INTO quantity_tb (id, quantity, upper_bound, lower_bound, kind, store) "
                                  "VALUES ('{q4}', NULL, NULL, 0, 'yeast', ?)",
                                  {m_s1});
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvquantity' store='%1'><item id='{q4}'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY(!items(r).first().hasAttribute("quantity"));
        QVERIFY(!items(r).first().hasAttribute("upper_bound"));
        QCOMPARE(items(r).first().attribute("lower_bound"), QStringLiteral("0"));

        // The re-read after an adjustment: the count stays unknown.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
            "<item id='{q4}' quantity='5' action='{\"ADJUST_QUANTITY\": 2}'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY(!items(r).first().hasAttribute("quantity"));
        QVERIFY(!items(r).first().hasAttribute("upper_bound"));
        QCOMPARE(items(r).first().attribute("lower_bound"), QStringLiteral("0"));
        QCOMPARE(items(r).first().attribute("kind"), QStringLiteral("yeast"));
        QVERIFY(m_server->database().scalar("SELECT quantity FROM quantity_tb WHERE id='{q4}'").isNull());
    }

    // Documents keyed by (id, kind, store) in the column named `rows`.
    void menuRowsDocuments()
    {
        // The document contains both kinds of quotes, so it tests the escaping in the stanza and
        // in the SQL at once.
        const QString body = QStringLiteral("{\"fee\": 2.5, \"note\": \"it's \\\"hot\\\"\"}");
        // toHtmlEscaped leaves the apostrophe alone, and that would end the single-quoted
        // attribute, so it is replaced separately. The replacement has to come second: done first,
        // the ampersand of the entity would itself be escaped. The same document is sent twice to
        // show that a repeated key raises its counter once.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='%1' version_control='1'>"
            "<item id='d1' kind='LAYOUT' store='%1' rows='%2' status='ACTIVE'/>"
            "<item id='d1' kind='LAYOUT' store='%1' rows='%2' status='ACTIVE'/></query></iq>")
                                          .arg(m_s1, body.toHtmlEscaped().replace("'", "&apos;")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("version_control"), QStringLiteral("1"));
        QJsonObject v = versionMap(r);
        QCOMPARE(v.keys(), (QStringList{m_s1 + "/menurows_tb", m_s1 + "/menurows_tb/d1/LAYOUT"}));
        QCOMPARE(v.value(m_s1 + "/menurows_tb/d1/LAYOUT").toInt(), 0);
        // The column name needs backticks because ROWS is a keyword in MySQL. The text must come
        // back unchanged, without being parsed and written anew.
        QCOMPARE(m_server->database().scalar("SELECT `rows` FROM menurows_tb WHERE id='d1'").toString(), body);
        QVERIFY(!m_t1b->waitFor(inNamespace("urn:xmpp:zvmenurows")).isNull());
        QVERIFY(m_t2->receivesNothing(200));

        // By id alone and by the full key.
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='%1' version_control='1'>"
            "<item id='d1' store='%1' kind='LAYOUT'/><item id='d1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "rows"), (QStringList{body, body}));
        QCOMPARE(versionMap(r), v);
        // The request leaves version_control out. The reply then has no version, yet it still
        // states a version_control of 1.
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='%1'><item id='d1'/></query></iq>").arg(m_s1));
        QCOMPARE(query(r).attribute("version"), QString());
        QCOMPARE(query(r).attribute("version_control"), QStringLiteral("1"));

        // Without version control nothing is raised; a failing row makes "{}".
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='%1' version_control='0'>"
            "<item id='d2' kind='LAYOUT' store='%1' rows='[]'/></query></iq>").arg(m_s1));
        QCOMPARE(query(r).attribute("version"), QStringLiteral("{}"));
        // The id of 60 characters makes the second row fail. The first stays stored, so the rows
        // are not undone together, but the version is "{}" and names no counter even for d3.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='%1' version_control='1'>"
            "<item id='d3' kind='LAYOUT' store='%1' rows='[]'/>"
            "<item id='%2' kind='LAYOUT' store='%1' rows='[]'/></query></iq>").arg(m_s1, QString(60, 'x')));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(query(r).attribute("version"), QStringLiteral("{}"));
        QCOMPARE(values(r, "status"), (QStringList{"", "ERROR"}));
        QCOMPARE(m_server->database().count("menurows_tb", "id='d3'"), 1);
    }

    void menuGroupsSchedulesLinksModifiers()
    {
        // Menu groups: integer version, forwarded; a link keyed by its store.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenugroup' store='%1'>"
            "<item menu_id='m1' group_id='g1' store='%1' status='5'/><item group_id='g2' store='%1' status='1'/>"
            "</query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "menu_id"), QStringList{"m1"});
        QCOMPARE(values(r, "status"), QStringList{"1"});
        QCOMPARE(query(r).attribute("version").toInt(), 0);
        // The link that was stored is forwarded even though the sender's own reply is an error.
        QVERIFY(!m_t1b->waitFor(inNamespace("urn:xmpp:zvmenugroup")).isNull());
        // Another store may hold the same link.
        r = m_t2->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenugroup' store='%1'>"
            "<item menu_id='m1' group_id='g1' store='%1' status='0'/></query></iq>").arg(m_s2));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Both stores now hold the link m1 to g1. Asking by store must return the row of s1 alone;
        // if the second set had replaced the first, no row of s1 would be left.
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmenugroup' store='%1'><item store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(values(r, "store"), QStringList{m_s1});
        QCOMPARE(query(r).attribute("store"), QString());

        // Schedules: dates kept in either documented form; a value that is
        // no number is refused, never stored as 0.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenuschedule' store='%1'>"
            "<item name='Lunch' store='%1' start='2024-05-01 11:00:00' end='2024-05-01T15:00:00' week_day='x' priority='3'/>"
            "</query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!r.firstChildElement("error").firstChildElement("bad-request").isNull());
        // The error text names the attribute and the row, with rows counted from 1.
        QVERIFY(r.firstChildElement("error").text().contains(QLatin1String("week_day of row 1")));
        // The first row now leaves out week_day and is accepted. The second has no name, so it is
        // dropped from the reply and turns its type into an error.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenuschedule' store='%1'>"
            "<item name='Lunch' store='%1' start='2024-05-01 11:00:00' end='2024-05-01T15:00:00' priority='3'/>"
            "<item store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QString sid = values(r, "id").value(0);
        QCOMPARE(values(r, "id").size(), 1);
        // The same id is asked for twice and answered twice, so each list below repeats its value.
        // The end was sent with a T between date and time and comes back with a space, like the
        // start.
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmenuschedule' store='%1'><item id='%2'/><item id='%2'/></query></iq>")
                              .arg(m_s1, sid));
        QCOMPARE(values(r, "start"), (QStringList{"2024-05-01 11:00:00", "2024-05-01 11:00:00"}));
        QCOMPARE(values(r, "end"), (QStringList{"2024-05-01 15:00:00", "2024-05-01 15:00:00"}));
        // A week_day that was never sent is answered as 0, unlike the text value above, which was
        // refused.
        QCOMPARE(values(r, "week_day"), (QStringList{"0", "0"}));
        QCOMPARE(values(r, "priority"), (QStringList{"3", "3"}));
        QCOMPARE(query(r).attribute("version").toInt(), 0);

        // Dine-in links: stored and read by store, never forwarded.
        clearAll();
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvdineinpagemenu' store='%1'>"
            "<item page_id='p1' menu_id='m1' store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "status"), QStringList{"0"});
        QVERIFY(m_t1b->receivesNothing(300));

        // Modifiers: a get answers every modifier of the query's store; a
        // refused row is echoed and makes the reply an error.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmodifier' store='%1'>"
            "<item name='Cheese' unit_price='1.50' store='%1' sequence='-1'/><item store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "name"), (QStringList{"Cheese", ""}));
        QVERIFY(!m_t1b->waitFor(inNamespace("urn:xmpp:zvmodifier")).isNull());
        r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmodifier' store='%1'/></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("store"), m_s1);
        // One price in the list also shows that the refused modifier was not stored.
        QCOMPARE(values(r, "unit_price"), QStringList{"1.50"});
        QCOMPARE(values(r, "sequence"), QStringList{"-1"});
        // A station of s2 asks for the modifiers of s1 and gets an error.
        r = m_t2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvmodifier' store='%1'/></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
    }

    void promotionsById()
    {
        // The coupon may name its profile, time range and discount before they exist; the same
        // station writes them further down. The second row fails through a status of 300
        // characters, and its id is still echoed beside the one the server assigned to the first.
        QDomElement r = m_t1->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'>"
                           "<item bjid='%1' profile_id='p' quantity_id='{q1}' timerange_id='t' discount_id='d' status='ON'/>"
                           "<item id='nobjid' bjid='%1' status='%2'/></query></iq>")
                .arg(m_s1, QString(300, QLatin1Char('x'))));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!r.hasAttribute("from"));
        const QStringList cids = values(r, "id");
        QCOMPARE(cids.size(), 2);
        QCOMPARE(cids[1], QStringLiteral("nobjid"));
        // The account sent as bjid is kept in the column gid.
        QCOMPARE(m_server->database().scalar("SELECT gid FROM coupon_tb WHERE id=?", {cids[0]}).toString(), m_s1);
        QCOMPARE(m_server->database().count("coupon_tb", "id='nobjid'"), 0);
        // A coupon is a record of the account it names: a station of another
        // store neither reads it by id nor writes one for that account.
        r = m_t2->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcoupon'><item id='%1'/></query></iq>")
                              .arg(cids[0]));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        r = m_t2->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='%1' bjid='%2' "
                                         "status='OFF'/></query></iq>")
                              .arg(cids[0], m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The rejected set carried the status OFF, so ON shows that the row was left untouched.
        QCOMPARE(m_server->database().scalar("SELECT status FROM coupon_tb WHERE id=?", {cids[0]}).toString(),
                 QStringLiteral("ON"));

        r = m_t1->request(
            "<iq type='set'><query xmlns='urn:xmpp:zvdiscount'><item id='d' discount_by_credit='12345.67'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().scalar("SELECT discount_by_credit FROM discount_tb WHERE id='d'").toDouble(),
                 12345.67);
        // A date in another form is refused, never stored as no date.
        r = m_t1->request(
            "<iq type='set'><query xmlns='urn:xmpp:zvtimerange'><item id='t' start='2024-06-01 08:00:00' end='2024-06-01'/>"
            "</query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(r.firstChildElement("error").text().contains(QLatin1String("end of row 1 (id=t) is not a date")));
        QCOMPARE(m_server->database().count("time_range_tb", "id='t'"), 0);
        r = m_t1->request(
            "<iq type='set'><query xmlns='urn:xmpp:zvtimerange'><item id='t' start='2024-06-01 08:00:00'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_t1->request(
            "<iq type='set'><query xmlns='urn:xmpp:zvprofile'><item id='p' name='Happy hour' icon='hh.png'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        // One id exists and one does not. The missing one makes the reply an error, but the coupon
        // that was found is still delivered with it.
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcoupon'><item id='%1'/><item id='gone'/>"
                                         "</query></iq>").arg(cids[0]));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "bjid"), QStringList{m_s1});
        QCOMPARE(values(r, "quantity_id"), QStringList{"{q1}"});
        r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvdiscount'><item id='d'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The value has seven significant digits. Formatting a double with Qt's default of six
        // would give 12345.7.
        QCOMPARE(values(r, "discount_by_credit"), QStringList{"12345.67"});
        // A discount field that was never sent is answered as 0, while the end missing from the
        // time range is left out of its row below.
        QCOMPARE(values(r, "discount_by_percentage"), QStringList{"0"});
        r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvtimerange'><item id='t'/></query></iq>");
        QCOMPARE(values(r, "start"), QStringList{"2024-06-01 08:00:00"});
        QVERIFY(!items(r).first().hasAttribute("end"));
        r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvprofile'><item id='p'/></query></iq>");
        QCOMPARE(values(r, "name"), QStringList{"Happy hour"});
        // A get that names no items succeeds with an empty answer; it does not list the profiles.
        r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvprofile'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
        // Nothing of promotions is forwarded.
        QVERIFY(m_t1b->receivesNothing(200));
    }

    // A coupon's part belongs to whom wrote it first. s2's till makes a part
    // before its coupon (an id of its own, or one the server gives); s1's
    // coupon naming it is refused, s1 neither reads nor rewrites it, and s2's
    // own coupon names it and s2 reads it.
    void promotionPartsStayTheirWriters_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("check");
        QTest::addColumn<bool>("serverId");
        QTest::newRow("discount") << "zvdiscount" << "discount_id" << "discount_tb" << "discount_by_percentage='0.35'"
                                  << "discount_by_percentage" << false;
        QTest::newRow("discount, id from the server") << "zvdiscount" << "discount_id" << "discount_tb"
                                                      << "discount_by_percentage='0.35'" << "discount_by_percentage" << true;
        QTest::newRow("profile") << "zvprofile" << "profile_id" << "profile_tb" << "name='Mine'" << "name" << false;
        QTest::newRow("time range") << "zvtimerange" << "timerange_id" << "time_range_tb" << "start='2024-06-01 08:00:00'"
                                    << "start" << false;
    }
    void promotionPartsStayTheirWriters()
    {
        QFETCH(QString, ns);
        QFETCH(QString, column);
        QFETCH(QString, table);
        QFETCH(QString, fields);
        QFETCH(QString, check);
        QFETCH(bool, serverId);
        // The id is built from the data tag so that rows working on the same table do not meet.
        // The tag "time range", for example, gives own-time-range.
        QString id = QStringLiteral("own-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
        QDomElement r = m_t2->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:%1'><item %2 %3/></query></iq>")
                                          .arg(ns, serverId ? QString() : QStringLiteral("id='%1'").arg(id), fields));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        if (serverId)
            id = values(r, "id").value(0);
        QVERIFY(!id.isEmpty());
        // The value is read back before s1 tries anything. The later comparison is then between
        // two database texts and does not depend on how the column formats what was sent.
        const QString stored = m_server->database().scalar(QStringLiteral("SELECT %1 FROM %2 WHERE id=?").arg(check, table), {id}).toString();
        // Filled in once for each store. The third placeholder is the attribute name, so one
        // template serves discounts, profiles and time ranges.
        const QString coupon = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'>"
                                              "<item id='%1' bjid='%2' %3='%4' status='ON'/></query></iq>");
        // s1 names it in a coupon of its own: refused, nothing stored.
        r = m_t1->request(coupon.arg(QStringLiteral("c1-") + id, m_s1, column, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("coupon_tb", "id=?", {QStringLiteral("c1-") + id}), 0);
        // s1 neither reads nor rewrites it.
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:%1'><item id='%2'/></query></iq>").arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        // The three replacements cover all data rows, and in each row just one of them matches:
        // 0.35 becomes 0.99, Mine becomes Taken, or 08:00 becomes 09:00. What s1 sends therefore
        // differs from the stored value, and a write that slipped through would be noticed.
        r = m_t1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:%1'><item id='%2' %3/></query></iq>")
                              .arg(ns, id, QString(fields).replace("0.35", "0.99").replace("Mine", "Taken").replace("08:00", "09:00")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar(QStringLiteral("SELECT %1 FROM %2 WHERE id=?").arg(check, table), {id}).toString(),
                 stored);
        // s2's own coupon names it; s2 reads it.
        r = m_t2->request(coupon.arg(QStringLiteral("c2-") + id, m_s2, column, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_t2->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:%1'><item id='%2'/></query></iq>").arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "id"), QStringList{id});
    }

    // A part that a station or an employee of s1 writes is s1's: the
    // store's own account and its other stations read it, and the store's
    // coupon names it. Once the station is withdrawn, or the employee let
    // go, the writer neither reads nor rewrites it and s1 keeps it; a store
    // that takes the employee on afterwards gains nothing.
    void promotionPartsStayWithTheStore_data()
    {
        QTest::addColumn<bool>("employee");
        QTest::newRow("station") << false;
        QTest::newRow("employee") << true;
    }
    // Runs the same course for both kinds of writer. The writer creates a part, the store uses it,
    // the writer is removed from the store, and then the access of each side is checked again.
    void promotionPartsStayWithTheStore()
    {
        QFETCH(bool, employee);
        const QString name = employee ? QStringLiteral("cashier-p") : QStringLiteral("till-p");
        TestStation *writer = nullptr;
        TestStation *store = nullptr;
        // An employee has an account of its own that s1 takes on, while a station is created under
        // s1. In both cases s1 itself also logs in, because it has to send the removal.
        StoreTills::Plan plan;
        if (employee)
            plan.accounts({name}).employees(QStringLiteral("s1"), {name});
        else
            plan.store(QStringLiteral("s1"), {name});
        QVERIFY(m_stores.add(plan.logins({{&writer, name}, {&store, QStringLiteral("s1")}})));
        const QString jid = m_server->jid(name);
        // The name of the writer is part of the id, so the two data rows work on different
        // discounts.
        const QString id = QStringLiteral("di-") + name;
        auto get = [&](TestStation *st) {
            return st->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvdiscount'><item id='%1'/></query></iq>").arg(id));
        };
        auto set = [&](TestStation *st, const QString &value) {
            return st->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                                              "<item id='%1' discount_by_percentage='%2'/></query></iq>").arg(id, value));
        };
        QCOMPARE(set(writer, "0.2").attribute("type"), QStringLiteral("result"));
        // One reader is another station and the other is the account of the store itself. Neither
        // wrote the part, so their access can come only from belonging to s1.
        for (TestStation *st : {m_t1b, store}) {
            const QDomElement r = get(st);
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(values(r, "discount_by_percentage"), QStringList{"0.2"});
        }
        QDomElement r = store->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'>"
                                                      "<item id='cs-%1' bjid='%2' discount_id='%1' status='ON'/></query></iq>")
                                           .arg(id, m_s1));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));

        // The writer leaves the store, on the store's word.
        r = store->request(employee ? QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                                     "<item store='%1' employee='%2' status='DELETE'/></query></iq>").arg(m_s1, jid)
                                    : QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                                     "<item store='%1' station='%2' status='DELETE'/></query></iq>").arg(m_s1, jid));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        // The writer is still logged in and gets an answer, so the right to the part has to be
        // judged at the time of each request and not once at login.
        QCOMPARE(set(writer, "0.99").attribute("type"), QStringLiteral("error"));
        r = get(writer);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        // The value is still 0.2, so the rejected write changed nothing.
        QCOMPARE(m_server->database().scalar("SELECT discount_by_percentage FROM discount_tb WHERE id=?", {id}).toDouble(), 0.2);
        r = get(m_t1b);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "discount_by_percentage"), QStringList{"0.2"});
        // The store keeps the right to write as well as to read. The 0.3 set here is what the
        // final check expects.
        QCOMPARE(set(m_t1b, "0.3").attribute("type"), QStringLiteral("result"));
        if (employee) {
            // s2 takes the employee on: s2's till gains nothing of s1's.
            QVERIFY(m_stores.add(StoreTills::Plan().employees(QStringLiteral("s2"), {name})));
            r = get(m_t2);
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QVERIFY(items(r).isEmpty());
            QCOMPARE(set(writer, "0.99").attribute("type"), QStringLiteral("error"));
        }
        // The writer's attempts carried 0.99, so 0.3 shows that the last accepted write was the
        // one from m_t1b.
        QCOMPARE(m_server->database().scalar("SELECT discount_by_percentage FROM discount_tb WHERE id=?", {id}).toDouble(), 0.3);
    }

    // A part of an account of no store is its owner's: the database says
    // whether the stored owner is the sender, also when the row keeps
    // another spelling of the account; a stranger reaches it in none.
    void promotionPartOfAnotherSpellingOfItsOwner()
    {
        TestStation *lone = nullptr;
        TestStation *other = nullptr;
        QVERIFY(m_stores.add(StoreTills::Plan().accounts({"lone-p", "other-p"}).logins({{&lone, "lone-p"}, {&other, "other-p"}})));
        const QString get = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvdiscount'><item id='di-lone'/></query></iq>");
        QDomElement r = lone->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                                                     "<item id='di-lone' discount_by_percentage='0.1'/></query></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // An account without a store leaves no row in the store table, so access to this part
        // rests on the owner table alone.
        QCOMPARE(m_server->database().count("promotion_part_store_tb", "id='di-lone'", {}), 0);
        // The owner is rewritten directly in the database to get a spelling that differs from the
        // sender's in letter case. Reading must still work for lone-p, while other-p stays shut
        // out.
        QVERIFY(m_server->database().exec("UPDATE promotion_part_owner_tb SET owner = ? WHERE id = 'di-lone'",
                                          {m_server->jid("LONE-P")}));
        r = lone->request(get);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(values(r, "discount_by_percentage"), QStringList{"0.1"});
        r = other->request(get);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
    }

    // A coupon naming a part id longer than a part's id can be claims
    // nothing: least of all the part whose id is its first 50 characters,
    // which another store writes afterwards as its own.
    void couponWithTooLongPartIdClaimsNothing()
    {
        // The id has exactly 50 characters. With "-later" appended the coupon names one of 56, and
        // cutting that back to 50 would give precisely this part.
        const QString part = QStringLiteral("p").repeated(50);
        QDomElement r = m_t1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'>"
                                                     "<item id='c-long' bjid='%1' discount_id='%2' status='ON'/></query></iq>")
                                          .arg(m_s1, part + QStringLiteral("-later")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // An ownership row under the shortened id would hand the part to s1 before it exists and
        // make the write by s2 below fail.
        QCOMPARE(m_server->database().count("promotion_part_owner_tb", "id=?", {part}), 0);
        r = m_t2->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                                         "<item id='%1' discount_by_percentage='0.35'/></query></iq>").arg(part));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_t2->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvdiscount'><item id='%1'/></query></iq>").arg(part));
        QCOMPARE(values(r, "id"), QStringList{part});
    }

    // Coupons of two stores name one new part at once: one is stored, the
    // other refused, in every round.
    void couponsNamingOnePartAtOnce()
    {
        const QString coupon = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'>"
                                              "<item id='%1' bjid='%2' discount_id='%3' status='ON'/></query></iq>");
        int both = 0;
        // Each round uses a new part, because one already claimed in an earlier round would settle
        // the outcome before the two coupons met.
        for (int round = 0; round < 8; ++round) {
            const QString part = QStringLiteral("shared-d-%1").arg(round);
            const QList<QDomElement> answers = atonce::sendAtOnce(
                {{m_t1, coupon.arg(QStringLiteral("ca-%1").arg(round), m_s1, part)},
                 {m_t2, coupon.arg(QStringLiteral("cb-%1").arg(round), m_s2, part)}});
            QVERIFY(!answers.at(0).isNull() && !answers.at(1).isNull());
            const int stored = m_server->database().count("coupon_tb", "discount_id=?", {part});
            // Adds two comparisons, giving 0, 1 or 2 coupons that were answered as stored.
            const int answeredResult = (answers.at(0).attribute("type") == QLatin1String("result"))
                + (answers.at(1).attribute("type") == QLatin1String("result"));
            // Counts the rounds in which both stores got through, whether that shows in the table
            // or in the answers.
            if (stored > 1 || answeredResult > 1)
                ++both;
            // The answers must agree with the table: a coupon reported as stored is there, and a
            // refused one left no row.
            QCOMPARE(stored, answeredResult);
        }
        QCOMPARE(both, 0);
    }

    // The ids column is the number of rows expected in the answer. Two cases stand out: a query
    // that selects no id still returns its row, and one that fails in the database gives an error
    // without rows.
    void searchesThroughTheGuard_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("ids");
        QTest::newRow("menu") << "urn:xmpp:zvmenusearch" << "SELECT id FROM menu_tb WHERE name = 'Guard Tea'" << "result" << 1;
        QTest::newRow("tracking rows") << "urn:xmpp:zvquantitysearch"
                                       << "SELECT id FROM quantity_tb WHERE kind = 'TRACK_CHANGE{qg}'" << "result" << 3;
        QTest::newRow("menu rows") << "urn:xmpp:zvmenurowssearch" << "SELECT id FROM menurows_tb WHERE kind='GUARDED'"
                                   << "result" << 3;
        QTest::newRow("schedule") << "urn:xmpp:zvmenuschedulesearch" << "SELECT id FROM menu_schedule_tb WHERE name='Guard hours'" << "result"
                                  << 1;
        QTest::newRow("no id column") << "urn:xmpp:zvmenusearch" << "SELECT name FROM menu_tb WHERE name = 'Guard Tea'"
                                      << "result" << 1;
        QTest::newRow("failing") << "urn:xmpp:zvmenusearch" << "SELECT id FROM menu_tb WHERE nosuchcolumn = 1"
                                 << "error" << 0;
    }
    void searchesThroughTheGuard()
    {
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QString, type);
        QFETCH(int, ids);
        // Rows of s1 that only these searches look for.
        TestDatabase &db = m_server->database();
        // The inserts run again for every data row. IGNORE lets them pass over rows that already
        // exist, so the expected numbers stay the same.
        QVERIFY(db.exec("INSERT IGNORE INTO menu_tb (id, name, store) VALUES ('guard-m1', 'Guard Tea', ?)", {m_s1}));
        QVERIFY(db.exec("INSERT IGNORE INTO menu_schedule_tb (id, name, store) VALUES ('guard-s1', 'Guard hours', ?)", {m_s1}));
        // The three rows in each table are what the expected counts of 3 for tracking rows and
        // menu rows refer to.
        for (const char *n : {"1", "2", "3"}) {
            QVERIFY(db.exec("INSERT IGNORE INTO quantity_tb (id, kind, store) VALUES (?, 'TRACK_CHANGE{qg}', ?)",
                            {QStringLiteral("guard-q") + n, m_s1}));
            QVERIFY(db.exec("INSERT IGNORE INTO menurows_tb (id, kind, store, `rows`) VALUES (?, 'GUARDED', ?, '[]')",
                            {QStringLiteral("guard-r") + n, m_s1}));
        }
        // Counted before the search and compared afterwards, to show that running the SQL neither
        // adds nor removes menu rows.
        const int menuRows = m_server->database().count("menu_tb");
        // The SQL travels in a single-quoted attribute, so its apostrophes are replaced after the
        // general escaping. A start is sent with every search, and for schedules the reply must
        // not carry it back on the query.
        QDomElement r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='%1' sql='%2' start='2024-01-01 00:00:00'/></iq>")
                                          .arg(ns, sql.toHtmlEscaped().replace("'", "&apos;")));
        QVERIFY(!r.isNull());
        QCOMPARE(r.attribute("type"), type);
        QCOMPARE(items(r).size(), ids);
        if (QTest::currentDataTag() == QLatin1String("no id column"))
            QVERIFY(!items(r).first().hasAttribute("id"));
        if (ns.endsWith("menuschedulesearch") && type == "result")
            QCOMPARE(query(r).attribute("start"), QString());
        QCOMPARE(m_server->database().count("menu_tb"), menuRows);
    }

    // Eight stations of one store adjust one count at once, over several
    // rounds: each answer carries the count its own adjustment made, so the
    // answers of a round are the counts after one, two, ... eight of them.
    void quantityAdjustmentsAtOnceAnswerTheirOwnCount()
    {
        const QList<TestStation *> stations = atonce::stations(*m_server, "s1", "stock", 8, this);
        QCOMPARE(stations.size(), 8);
        // QCOMPARE and QVERIFY leave the function when they fail, so deleting the stations at the
        // end would be skipped. The guard deletes them on every way out; it refers to the list,
        // which is declared earlier and so is still alive when the guard runs.
        auto gone = qScopeGuard([&stations] { qDeleteAll(stations); });
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
            "<item id='{q-at-once}' quantity='0' kind='sugar' store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QStringList requests;
        // The requests are identical, one for each station, and can be sent again unchanged in
        // every round because they add to the count and do not set it.
        for (int i = 0; i < stations.size(); ++i)
            requests << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
                                       "<item id='{q-at-once}' action='{\"ADJUST_QUANTITY\": 1}' store='%1' kind='sugar'/>"
                                       "</query></iq>").arg(m_s1);
        int count = 0;
        for (int round = 0; round < 5; ++round) {
            QList<int> answered, expected;
            for (const QDomElement &a : atonce::send(stations, requests)) {
                QCOMPARE(a.attribute("type"), QStringLiteral("result"));
                answered << values(a, "quantity").value(0).toInt();
                // Builds the expected counts in rising order across rounds: 1 to 8 in the first, 9
                // to 16 in the second, up to 40.
                expected << ++count;
            }
            // The server may take the requests in any order, so it is not fixed which station gets
            // which count. Once sorted, the answers must match exactly; two stations reporting the
            // same count would leave a duplicate and a gap.
            std::sort(answered.begin(), answered.end());
            QCOMPARE(answered, expected);
        }
        QCOMPARE(m_server->database().scalar("SELECT quantity FROM quantity_tb WHERE id='{q-at-once}'").toInt(), count);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestMenu)
#include "tst_menu.moc"
