// The order road: ids, rounding, running and daily numbers, fan-out to the
// other stations of the store, re-announcement after line changes, store
// access, and several stations writing at once.
#include <QSet>
#include <QtTest>

#include "atonce.h"

#include "orders/sorderhandler.h"
#include "protocol/zvclock.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;
using zvstanza::itemValues;
bool inNs(const QDomElement &e, const QString &ns) { return query(e).namespaceURI() == ns; }

const QString kOrderNs = QStringLiteral("urn:xmpp:zvorder");
}

class TestOrders : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a1 = nullptr, *m_a2 = nullptr, *m_b1 = nullptr;
    QString m_s1, m_s2;

    QString orderSet(const QString &store, const QString &rows)
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'>%2</query></iq>").arg(store, rows);
    }
    int scalarInt(const QString &sql, const QVariantList &binds = {})
    {
        return m_server->database().scalar(sql, binds).toInt();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan::threeTillsAndOne(&m_a1, &m_a2, &m_b1));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase()
    {
        ZVClock::reset();
        m_stores.stop();
    }
    void init() { m_stores.clear(); }

    void orderSetRoad()
    {
        const int before = scalarInt("SELECT IFNULL(MAX(sequence), 0) FROM order_tb");
        const QDomElement reply = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' status='OPEN' price_no_tax='10.125' price_with_tax='2.344' "
                                 "tax_price='12345.6751' tax='0.08255' discount_by_percentage='1.005' discount_by_credit='0.005' "
                                 "gratitude_by_percentage='2.115' gratitude_by_credit='1.994' open='1' daily_sequence='-1' "
                                 "table_id='T4' num_of_adult='2'/>"
                                 "<item store='%1' order_id='fixed-1' open='2' daily_sequence='-1'/>")
                      .arg(m_s1)));
        QCOMPARE(reply.attribute("type"), QStringLiteral("set"));
        QCOMPARE(reply.attribute("to"), m_a1->fullJid());
        QVERIFY(!reply.hasAttribute("from")); // asked of no one
        QCOMPARE(query(reply).attribute("store"), m_s1);
        const QList<QDomElement> rows = items(reply);
        QCOMPARE(rows.size(), 2);
        const QString id = rows.at(0).attribute("order_id");
        QVERIFY(id.startsWith('{') && id.endsWith('}') && id.size() == 38);
        QCOMPARE(rows.at(1).attribute("order_id"), QStringLiteral("fixed-1"));
        // Money totals rounded half up to cents; percentages and tax untouched.
        QCOMPARE(rows.at(0).attribute("price_no_tax"), QStringLiteral("10.13"));
        QCOMPARE(rows.at(0).attribute("price_with_tax"), QStringLiteral("2.34"));
        QCOMPARE(rows.at(0).attribute("tax_price"), QStringLiteral("12345.68"));
        QCOMPARE(rows.at(0).attribute("discount_by_credit"), QStringLiteral("0.01"));
        QCOMPARE(rows.at(0).attribute("gratitude_by_credit"), QStringLiteral("1.99"));
        QCOMPARE(rows.at(0).attribute("tax"), QStringLiteral("0.08255"));
        QCOMPARE(rows.at(0).attribute("discount_by_percentage"), QStringLiteral("1.005"));
        QCOMPARE(rows.at(0).attribute("open"), QStringLiteral("1"));
        QCOMPARE(rows.at(1).attribute("open"), QStringLiteral("1"));
        QVERIFY(!rows.at(0).attribute("created_on").isEmpty());
        // Running numbers over all stores, daily numbers per store day.
        QCOMPARE(rows.at(0).attribute("sequence"), QString::number(before + 1));
        QCOMPARE(rows.at(1).attribute("sequence"), QString::number(before + 2));
        const int d0 = rows.at(0).attribute("daily_sequence").toInt();
        QVERIFY(d0 >= 1);
        QCOMPARE(rows.at(1).attribute("daily_sequence").toInt(), d0 + 1);

        const QVariantMap stored = m_server->database().rows("SELECT * FROM order_tb WHERE order_id=?", {id}).value(0);
        QCOMPARE(stored.value("price_no_tax").toDouble(), 10.13);
        QCOMPARE(stored.value("tax_price").toDouble(), 12345.68);
        QCOMPARE(stored.value("tax").toDouble(), 0.08255);
        QCOMPARE(stored.value("store").toString(), m_s1);
        QCOMPARE(stored.value("daily_sequence").toInt(), d0);
        QVERIFY(!stored.value("created_on").isNull());

        // The other station of the store receives the same stanza; the other store nothing.
        const QDomElement pushed = m_a2->waitFor([&](const QDomElement &e) { return inNs(e, kOrderNs); });
        QVERIFY(!pushed.isNull());
        QCOMPARE(pushed.attribute("id"), reply.attribute("id"));
        QCOMPARE(pushed.attribute("type"), QStringLiteral("set"));
        QCOMPARE(itemValues(pushed, "order_id"), (QStringList{id, "fixed-1"}));
        QVERIFY(m_b1->receivesNothing(200));

        // Saved again: the same order, its first created_on and its numbers kept.
        m_server->database().exec("UPDATE order_tb SET created_on='2020-01-02 03:04:05' WHERE order_id=?", {id});
        const QDomElement again = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='%2' status='PAID' sequence='%3' daily_sequence='%4' "
                                 "created_on='2024-05-05 10:00:00'/>")
                      .arg(m_s1, id, QString::number(before + 1), QString::number(d0))));
        QCOMPARE(again.attribute("type"), QStringLiteral("set"));
        QCOMPARE(itemValues(again, "created_on"), QStringList{"2020-01-02 03:04:05"});
        QCOMPARE(m_server->database().count("order_tb", "order_id=?", {id}), 1);
        const QVariantMap after = m_server->database().rows("SELECT * FROM order_tb WHERE order_id=?", {id}).value(0);
        QCOMPARE(after.value("status").toString(), QStringLiteral("PAID"));
        QCOMPARE(after.value("sequence").toInt(), before + 1);
        QCOMPARE(after.value("created_on").toDateTime().toString("yyyy-MM-dd hh:mm:ss"),
                 QStringLiteral("2020-01-02 03:04:05"));
    }

    // A till's order goes to the other stations of its store under the
    // till's id and address. A station whose library answers that push
    // (feature-not-implemented, or a result) reaches no one: the till never
    // reads it as the answer to its own request. A request one station
    // sends another is relayed, and so is its answer.
    void repliesToAPushReachNoOne_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("bare");
        const QString error = QStringLiteral(
            "<iq type='error' id='%1' to='%2'><error type='cancel'><feature-not-implemented "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>"
            "No handlers registered for this request.</text></error></iq>");
        QTest::newRow("error") << error << false;
        QTest::newRow("result") << QStringLiteral("<iq type='result' id='%1' to='%2'/>") << false;
        QTest::newRow("error to the till's bare address") << error << true;
    }
    void repliesToAPushReachNoOne()
    {
        QFETCH(QString, reply);
        QFETCH(bool, bare);
        const QString id = m_a1->sendXml(orderSet(m_s1, QStringLiteral("<item store='%1' status='OPEN'/>").arg(m_s1)));
        const QString full = m_a1->fullJid();
        const QDomElement answer = m_a1->waitFor(
            [&](const QDomElement &e) { return e.attribute("id") == id && e.attribute("to") == full; });
        QCOMPARE(answer.attribute("type"), QStringLiteral("set"));
        const QDomElement push = m_a2->waitFor([&](const QDomElement &e) { return e.attribute("id") == id; });
        QVERIFY(!push.isNull());
        QCOMPARE(push.attribute("from"), full);
        // a2's library answers the push, to where it came from.
        m_a2->sendXml(reply.arg(id, bare ? m_a1->bareJid() : full));
        // Then a2 asks a1 something: relayed after it, and answered.
        const QDomElement version = m_a2->request(
            QStringLiteral("<iq type='get' to='%1'><query xmlns='jabber:iq:version'/></iq>").arg(full));
        QCOMPARE(version.attribute("type"), QStringLiteral("result"));
        QCOMPARE(version.attribute("from"), full);
        QVERIFY(!m_a1->waitFor([](const QDomElement &e) {
                         return query(e).namespaceURI() == "jabber:iq:version" && e.attribute("type") == "get";
                     }).isNull());
        // Before that request, a1 got its own copy of the order, and no
        // answer of a2's under its request's id.
        for (const QDomElement &e : m_a1->pending())
            QVERIFY2(e.attribute("id") != id || e.attribute("type") == "set", qPrintable(TestStation::toText(e)));
    }

    void dailySequenceAbsentOrZeroTakesNoNumber()
    {
        const QDomElement reply = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='no-daily'/><item store='%1' order_id='zero' daily_sequence='0'/>")
                      .arg(m_s1)));
        QCOMPARE(itemValues(reply, "daily_sequence"), (QStringList{"0", "0"}));
        QCOMPARE(scalarInt("SELECT daily_sequence FROM order_tb WHERE order_id='no-daily'"), 0);
    }

    // One id is one order: an id the database takes for a stored order's
    // (letter case, a trailing blank, an accent) is refused with conflict,
    // naming the stored id; the stored order keeps what it held.
    void idOfAnotherSpellingIsRefused_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("variant");
        QTest::newRow("letter case") << "ab1" << "AB1";
        QTest::newRow("trailing blank") << "ab2" << "ab2 ";
        QTest::newRow("accent") << "ab3" << QString::fromUtf8("\xc3\xa1" "b3");
    }
    void idOfAnotherSpellingIsRefused()
    {
        QFETCH(QString, stored);
        QFETCH(QString, variant);
        QDomElement r = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='%2' price_no_tax='5' daily_sequence='0'/>").arg(m_s1, stored)));
        QCOMPARE(r.attribute("type"), QStringLiteral("set"));
        const QString sequence = items(r).value(0).attribute("sequence");
        r = m_a2->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='%2' price_no_tax='7' daily_sequence='0'/>").arg(m_s1, variant)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(r).contains(QStringLiteral("order_id '%1'").arg(stored)), qPrintable(zvstanza::errorText(r)));
        // Answered in its place, marked, as the other areas answer a key of another spelling.
        QCOMPARE(itemValues(r, "order_id"), QStringList{variant});
        QCOMPARE(itemValues(r, "status"), QStringList{"ERROR"});
        const QList<QVariantMap> rows = m_server->database().rows(
            "SELECT order_id, price_no_tax, sequence FROM order_tb WHERE order_id=?", {stored});
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value("order_id").toString(), stored);
        QCOMPARE(rows.first().value("price_no_tax").toDouble(), 5.0);
        QCOMPARE(rows.first().value("sequence").toString(), sequence);
        // The same till again under the stored id changes it, as ever.
        r = m_a2->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='%2' sequence='%3' price_no_tax='8' daily_sequence='0'/>")
                      .arg(m_s1, stored, sequence)));
        QCOMPARE(r.attribute("type"), QStringLiteral("set"));
        QCOMPARE(scalarInt("SELECT price_no_tax FROM order_tb WHERE order_id=?", {stored}), 8);
    }

    // Two tills send one new id in two spellings at once: one order is
    // stored and answered, the other till is told of the conflict.
    void idSpellingsAtOnce()
    {
        int both = 0;
        for (int round = 0; round < 6; ++round) {
            const QString lower = QStringLiteral("race-id-%1").arg(round);
            const QString upper = lower.toUpper();
            const QList<QDomElement> answers = atonce::sendAtOnce(
                {{m_a1, orderSet(m_s1, QStringLiteral("<item store='%1' order_id='%2' price_no_tax='5' daily_sequence='0'/>")
                                           .arg(m_s1, lower))},
                 {m_a2, orderSet(m_s1, QStringLiteral("<item store='%1' order_id='%2' price_no_tax='7' daily_sequence='0'/>")
                                           .arg(m_s1, upper))}});
            QCOMPARE(answers.size(), 2);
            QVERIFY(!answers.at(0).isNull() && !answers.at(1).isNull());
            const QList<QVariantMap> rows = m_server->database().rows(
                "SELECT order_id, price_no_tax FROM order_tb WHERE order_id=?", {lower});
            QCOMPARE(rows.size(), 1);
            const bool lowerWon = rows.first().value("order_id").toString() == lower;
            QCOMPARE(rows.first().value("price_no_tax").toDouble(), lowerWon ? 5.0 : 7.0);
            const QDomElement won = answers.at(lowerWon ? 0 : 1);
            const QDomElement lost = answers.at(lowerWon ? 1 : 0);
            if (lost.attribute("type") != QLatin1String("error"))
                ++both;
            QCOMPARE(won.attribute("type"), QStringLiteral("set"));
        }
        QCOMPARE(both, 0);
    }

    void getByIds()
    {
        m_a1->request(orderSet(m_s1, QStringLiteral("<item store='%1' order_id='g-1' price_no_tax='12345.67'/>").arg(m_s1)));
        const QDomElement r = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='g-1'/>"
            "<item order_id=\"x' OR '1'='1\"/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!r.hasAttribute("from"));
        QCOMPARE(query(r).attribute("store"), QString());
        QVERIFY(query(r).hasAttribute("store"));
        QCOMPARE(itemValues(r, "order_id"), QStringList{"g-1"});
        QCOMPARE(itemValues(r, "price_no_tax"), QStringList{"12345.67"});
        QCOMPARE(itemValues(r, "store"), QStringList{m_s1});
        const QDomElement empty = m_a2->request("<iq type='get'><query xmlns='urn:xmpp:zvorder'/></iq>");
        QCOMPARE(empty.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(empty).isEmpty());
    }

    void linesForwardFirstThenOrdersAreAnnounced()
    {
        const QDomElement reply = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item order_id='oa' store='%1' name='Soup' count='1' unit_price='4.5'/>"
            "<item order_id='oa' store='%1' name='Bread' count='2'/>"
            "<item order_id='ob' store='%1' name='Tea'/>"
            "<item store='%1' name='loose'/></query></iq>").arg(m_s1));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(reply, "id").size(), 4);
        QVERIFY(itemValues(reply, "id").at(0).startsWith('{'));
        QCOMPARE(m_server->database().count("order_detail_tb", "order_id IN ('oa','ob')"), 3);

        // The requester gets the announcement too, with the lines' id.
        const QDomElement announced = m_a1->waitFor([](const QDomElement &e) { return inNs(e, kOrderNs); });
        QVERIFY(!announced.isNull());
        QCOMPARE(announced.attribute("id"), reply.attribute("id"));
        QCOMPARE(announced.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(announced).attribute("store"), m_s1);
        QCOMPARE(itemValues(announced, "order_id"), (QStringList{"oa", "ob"}));
        QCOMPARE(itemValues(announced, "daily_sequence"), (QStringList{"-1", "-1"}));
        QCOMPARE(itemValues(announced, "open"), (QStringList{"0", "0"}));
        QCOMPARE(itemValues(announced, "price_no_tax"), (QStringList{"0", "0"}));

        // The other station: the lines first, then the orders.
        QVERIFY(waitUntil([&] { return m_a2->pending().size() >= 2; }));
        const QList<QDomElement> got = m_a2->takeAll();
        QVERIFY(inNs(got.at(0), "urn:xmpp:zvorderdetails"));
        QVERIFY(inNs(got.at(1), kOrderNs));
        QCOMPARE(itemValues(got.at(1), "order_id"), (QStringList{"oa", "ob"}));
        QVERIFY(m_b1->receivesNothing(200));

        // Lines are read back by id, only the stored ones.
        const QString first = itemValues(reply, "id").at(0);
        const QDomElement lines = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderdetails'><item id='%1'/><item id='none'/></query></iq>").arg(first));
        QCOMPARE(itemValues(lines, "name"), QStringList{"Soup"});
        QCOMPARE(query(lines).attribute("store"), QString());
    }

    // A line that names no store of its own, sent under the query's store,
    // is a line of that store: stored and answered under it, copied to its
    // other stations before its order is announced again, read back by id
    // from each of its tills, found by the line search, and a note may be
    // written on it.
    void lineUnderTheQueryStore()
    {
        const QDomElement reply = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item id='qs-1' order_id='qs-o' name='Soup' count='1'/></query></iq>").arg(m_s1));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(reply).attribute("store"), m_s1);
        QCOMPARE(itemValues(reply, "id"), QStringList{"qs-1"});
        QCOMPARE(itemValues(reply, "store"), QStringList{m_s1});
        QCOMPARE(m_server->database().scalar("SELECT store FROM order_detail_tb WHERE id='qs-1'").toString(), m_s1);

        // The store's other station: the line as stored, then its order.
        QVERIFY(waitUntil([&] { return m_a2->pending().size() >= 2; }));
        const QList<QDomElement> got = m_a2->takeAll();
        QVERIFY(inNs(got.at(0), "urn:xmpp:zvorderdetails"));
        QCOMPARE(query(got.at(0)).attribute("store"), m_s1);
        QCOMPARE(itemValues(got.at(0), "id"), QStringList{"qs-1"});
        QCOMPARE(itemValues(got.at(0), "store"), QStringList{m_s1});
        QVERIFY(inNs(got.at(1), kOrderNs));
        QCOMPARE(query(got.at(1)).attribute("store"), m_s1);
        QCOMPARE(itemValues(got.at(1), "order_id"), QStringList{"qs-o"});
        QVERIFY(m_b1->receivesNothing(200));

        for (TestStation *st : {m_a1, m_a2}) {
            const QDomElement line = st->request(
                "<iq type='get'><query xmlns='urn:xmpp:zvorderdetails'><item id='qs-1'/></query></iq>");
            QCOMPARE(line.attribute("type"), QStringLiteral("result"));
            QCOMPARE(itemValues(line, "name"), QStringList{"Soup"});
            QCOMPARE(itemValues(line, "store"), QStringList{m_s1});
            const QDomElement found = sqlSearch(st, "urn:xmpp:zvorderdetailssearch",
                                                "SELECT id FROM order_detail_tb WHERE order_id='qs-o'");
            QCOMPARE(found.attribute("type"), QStringLiteral("result"));
            QCOMPARE(itemValues(found, "id"), QStringList{"qs-1"});
        }
        // Another store's till reads it as a line no one holds.
        const QDomElement other = m_b1->request(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderdetails'><item id='qs-1'/></query></iq>");
        QVERIFY(items(other).isEmpty());

        const QDomElement note = m_a2->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%1'>"
            "<item id='qs-n' order_details_id='qs-1' count='1' note='no onions'/></query></iq>").arg(m_s1));
        QCOMPARE(note.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().count("order_details_note_tb", "id='qs-n'"), 1);
    }

    // A line under the query's store alone reaches no more than a line that
    // names it: refused, with nothing stored or sent on, when the sender
    // does not belong to that store, when the line's order is another
    // store's, or when neither the line nor the query names a store.
    void lineUnderTheQueryStoreRefused_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("store"); // of the query: "s1", "s2" or none
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("condition");
        QTest::newRow("query store not the sender's") << "b1" << "s1" << "qr-o1" << "forbidden";
        QTest::newRow("order of another store") << "a1" << "s1" << "qr-o2" << "forbidden";
        QTest::newRow("no store at all") << "a1" << "" << "qr-o1" << "bad-request";
    }

    void lineUnderTheQueryStoreRefused()
    {
        QFETCH(QString, who);
        QFETCH(QString, store);
        QFETCH(QString, order);
        QFETCH(QString, condition);
        QVERIFY(m_server->database().exec("INSERT IGNORE INTO order_tb (order_id, store, status) VALUES "
                                          "('qr-o1', ?, 'OPEN'), ('qr-o2', ?, 'OPEN')",
                                          {m_s1, m_s2}));
        TestStation *st = who == "b1" ? m_b1 : m_a1;
        const QString storeAttr = store.isEmpty() ? QString()
                                                  : QStringLiteral(" store='%1'").arg(m_stores.server()->jid(store));
        const QDomElement r = st->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderdetails'%1>"
                                                         "<item id='qr-1' order_id='%2' name='Tea' count='1'/>"
                                                         "</query></iq>")
                                              .arg(storeAttr, order));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), condition);
        QCOMPARE(m_server->database().count("order_detail_tb", "id='qr-1'"), 0);
        for (TestStation *other : {m_a1, m_a2, m_b1})
            if (other != st)
                QVERIFY(other->receivesNothing(100));
    }

    // A line whose id the database takes for a stored line's in another
    // spelling is not written: it is answered in its place, marked "ERROR",
    // and filed in the change journal, as a line the database refused; the
    // other lines are written. The answer names the stored id. The store's
    // other stations get the lines stored; their copy of the stored line
    // stays the stored one.
    void lineOfAnotherSpellingAnsweredInItsPlace()
    {
        QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item id='kq-1' order_id='ok' store='%1' name='Soup' count='1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        m_stores.clear();
        const int journal = m_server->database().count("change_list_tb", "name='HANDLER INSERT ERROR'");
        r = m_a2->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item id='KQ-1' order_id='ok' store='%1' name='Tea' count='2'/>"
            "<item id='ln-9' order_id='ok' store='%1' name='Bread' count='1'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("id 'kq-1'")), qPrintable(zvstanza::errorText(r)));
        QCOMPARE(itemValues(r, "id"), (QStringList{"KQ-1", "ln-9"}));
        QCOMPARE(itemValues(r, "status"), (QStringList{"ERROR", ""}));
        QCOMPARE(itemValues(r, "name"), (QStringList{"Tea", "Bread"}));
        QCOMPARE(m_server->database().scalar("SELECT name FROM order_detail_tb WHERE id='kq-1'").toString(),
                 QStringLiteral("Soup"));
        QCOMPARE(m_server->database().count("order_detail_tb", "id='ln-9'"), 1);
        QCOMPARE(m_server->database().count("change_list_tb", "name='HANDLER INSERT ERROR'"), journal + 1);
        const QString filed = m_server->database()
                                  .scalar("SELECT CONCAT(store, ' ', value) FROM change_list_tb WHERE "
                                          "name='HANDLER INSERT ERROR' ORDER BY id DESC LIMIT 1")
                                  .toString();
        QVERIFY2(filed.startsWith(m_s1 + ' ') && filed.contains(QLatin1String("KQ-1")), qPrintable(filed));
        const QDomElement copy = m_a1->waitFor([&](const QDomElement &e) {
            return e.attribute("id") == r.attribute("id") && inNs(e, "urn:xmpp:zvorderdetails");
        });
        QVERIFY2(!copy.isNull(), "the store's other station got no copy of the lines");
        QCOMPARE(itemValues(copy, "id"), QStringList{"ln-9"});
        // Every line refused: nothing changed, no other station hears of it
        // (nor of the order). The store's copies leave in the order its
        // sets were answered: once the next set's copy is there, none of
        // this one came before it.
        m_stores.clear();
        r = m_a2->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item id='KQ-1' order_id='ok' store='%1' name='Tea' count='3'/></query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QDomElement next = m_a2->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item id='ln-10' order_id='ok' store='%1' name='Jam' count='1'/></query></iq>").arg(m_s1));
        QCOMPARE(next.attribute("type"), QStringLiteral("result"));
        QVERIFY(!m_a1->waitFor([&](const QDomElement &e) {
                          return e.attribute("id") == next.attribute("id") && inNs(e, "urn:xmpp:zvorderdetails");
                      }).isNull());
        for (const QDomElement &e : m_a1->pending())
            QVERIFY2(e.attribute("id") != r.attribute("id"), qPrintable(TestStation::toText(e)));
    }

    // An order set, an order with its daily number and then its five
    // lines, is two requests. Each is one transaction whose writes are
    // confirmed against the store's holder row once, right before its
    // COMMIT (the row's count of confirmed writes rises by one a request),
    // and the whole set sends at most 16 statements (the server's own
    // count of what its requests sent): the two look-ups, a transaction's
    // start, the number, the order, the lines, a confirmation and a COMMIT
    // for each request.
    void orderSetIsOneConfirmedTransactionPerRequest()
    {
        SRequestRoad *road = m_server->server()->road();
        auto orderSetOf = [this](const QString &id) {
            const QDomElement order = m_a1->request(orderSet(
                m_s1, QStringLiteral("<item store='%1' order_id='%2' status='OPEN' daily_sequence='-1'/>").arg(m_s1, id)));
            QString lines;
            for (int i = 0; i < 5; ++i)
                lines += QStringLiteral("<item order_id='%1' store='%2' name='Item %3' count='1' unit_price='4.3'/>")
                             .arg(id, m_s1)
                             .arg(i);
            const QDomElement detail = m_a1->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>%2</query></iq>")
                    .arg(m_s1, lines));
            return order.attribute("type") == QLatin1String("set") && items(order).size() == 1
                && detail.attribute("type") == QLatin1String("result") && items(detail).size() == 5;
        };
        auto confirmed = [this] { return scalarInt("SELECT writes FROM store_holder_tb WHERE store=?", {m_s1}); };
        // The first set prepares the statements and reads what is kept.
        QVERIFY(orderSetOf("counted-warm"));
        const quint64 sent = road->statementsOfRequests();
        const int writes = confirmed();
        QVERIFY(orderSetOf("counted"));
        const quint64 statements = road->statementsOfRequests() - sent;
        QVERIFY2(statements <= 16, qPrintable(QString::number(statements)));
        QCOMPARE(confirmed() - writes, 2);
        QCOMPARE(m_server->database().count("order_detail_tb", "order_id='counted'"), 5);
    }

    // A kitchen screen marks an order: a status row. Its write reads the row
    // once before it (whose it is, as stored) and, where its key is taken,
    // once more after the INSERT that found it taken, which locks it: that
    // read also gives the key as stored and the store the row leaves. A new
    // row costs its look-up, its INSERT and the confirmation; a changed one
    // two statements more. The other station of the store gets each change;
    // a key of another spelling changes nothing.
    void aStatusRowIsReadOnceBeforeAndOnceUnderItsLock_data()
    {
        QTest::addColumn<QString>("id");       // the key the change sends
        QTest::addColumn<bool>("stored");      // the row is there before it
        QTest::addColumn<QString>("answer");   // the answer's type
        QTest::addColumn<int>("statements");   // at most, for the change
        QTest::addColumn<QString>("status");   // stored after it
        QTest::newRow("new row") << "mark-new" << false << "result" << 3 << "READY";
        QTest::newRow("changed row") << "mark-old" << true << "result" << 5 << "READY";
        QTest::newRow("key of another spelling") << "MARK-SPELT" << true << "error" << 5 << "SENT";
    }
    void aStatusRowIsReadOnceBeforeAndOnceUnderItsLock()
    {
        QFETCH(QString, id);
        QFETCH(bool, stored);
        QFETCH(QString, answer);
        QFETCH(int, statements);
        QFETCH(QString, status);
        SRequestRoad *road = m_server->server()->road();
        const QString set = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderstatus' store='%1'>"
                                           "<item id='%2' order_id='o-marked' status='%3' store='%1'/></query></iq>");
        const auto pushOf = [this](const QString &key) {
            return m_a2->waitFor([&key](const QDomElement &e) {
                return inNs(e, "urn:xmpp:zvorderstatus") && itemValues(e, "id").contains(key);
            });
        };
        // The statements prepared and the store's stations read.
        QCOMPARE(m_a1->request(set.arg(m_s1, "mark-warm", "SENT")).attribute("type"), QStringLiteral("result"));
        QVERIFY(!pushOf("mark-warm").isNull());
        const QString storedKey = id.toLower();
        if (stored) {
            QCOMPARE(m_a1->request(set.arg(m_s1, storedKey, "SENT")).attribute("type"), QStringLiteral("result"));
            QVERIFY(!pushOf(storedKey).isNull());
        }
        m_a2->clear();
        const quint64 before = road->statementsOfRequests();
        const QDomElement r = m_a1->request(set.arg(m_s1, id, "READY"));
        const quint64 sent = road->statementsOfRequests() - before;
        QCOMPARE(r.attribute("type"), answer);
        QVERIFY2(sent <= quint64(statements), qPrintable(QString::number(sent)));
        QCOMPARE(m_server->database().count("order_status_tb", QStringLiteral("id='%1'").arg(storedKey)), 1);
        QCOMPARE(m_server->database().scalar("SELECT CAST(status AS BINARY) FROM order_status_tb WHERE id=?", {storedKey})
                     .toString(),
                 status);
        if (answer == QLatin1String("error")) {
            const QString text = r.firstChildElement("error").firstChildElement("text").text();
            QVERIFY2(text.contains(QLatin1Char('\'') + storedKey + QLatin1Char('\'')), qPrintable(text));
            // The store's stations get the refusal, no row.
            QVERIFY(m_a2->waitFor([&id](const QDomElement &e) { return itemValues(e, "id").contains(id); }, 300)
                        .isNull());
        } else {
            QVERIFY(!pushOf(id).isNull());
        }
    }

    void linesOfAnotherStoresOrderRefusedWhenItsStoreCannotBeRead()
    {
        // Store s1's order; a station of s2 sends lines for it under its own
        // store while the order's store cannot be looked up: refused, not
        // taken as s2's.
        const QDomElement stored =
            m_a1->request(orderSet(m_s1, QStringLiteral("<item store='%1' order_id='guarded' status='OPEN'/>").arg(m_s1)));
        QCOMPARE(m_server->database().count("order_tb", "order_id='guarded'"), 1);
        // The order's own announcement reaches its station first.
        QVERIFY(!m_a1->waitFor([&](const QDomElement &e) { return e.attribute("id") == stored.attribute("id"); }).isNull());
        m_a1->clear();
        QVERIFY(m_server->database().exec("RENAME TABLE order_tb TO order_tb_away"));
        const QDomElement r = m_b1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item order_id='guarded' store='%1' name='Intruder'/></query></iq>").arg(m_s2));
        QVERIFY(m_server->database().exec("RENAME TABLE order_tb_away TO order_tb"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("order_detail_tb", "order_id='guarded'"), 0);
        QVERIFY(m_a1->receivesNothing(200));
    }

    void sequenceOfAnotherOrderIsRefused()
    {
        m_a1->request(orderSet(m_s1, QStringLiteral("<item store='%1' order_id='victim' status='KEEP' cashier='c1'/>").arg(m_s1)));
        const QString seq = m_server->database().scalar("SELECT sequence FROM order_tb WHERE order_id='victim'").toString();
        const QDomElement r = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='intruder' sequence='%2' status='BAD'/>"
                                 "<item store='%1' order_id='fine' status='OK'/>").arg(m_s1, seq)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The refused row is answered in its place, marked.
        QCOMPARE(itemValues(r, "order_id"), (QStringList{"intruder", "fine"}));
        QCOMPARE(itemValues(r, "status"), (QStringList{"ERROR", "OK"}));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("belongs to another order")),
                 qPrintable(TestStation::toText(r)));
        const QVariantMap victim = m_server->database().rows("SELECT * FROM order_tb WHERE order_id='victim'").value(0);
        QCOMPARE(victim.value("status").toString(), QStringLiteral("KEEP"));
        QCOMPARE(victim.value("cashier").toString(), QStringLiteral("c1"));
        QCOMPARE(m_server->database().count("order_tb", "order_id='intruder'"), 0);
        // The other stations get the stored rows only, as an order set's
        // copy (type set) without the writer's error.
        const QDomElement pushed = m_a2->waitFor([&](const QDomElement &e) { return e.attribute("id") == r.attribute("id"); });
        QCOMPARE(pushed.attribute("type"), QStringLiteral("set"));
        QVERIFY(pushed.firstChildElement("error").isNull());
        QCOMPARE(itemValues(pushed, "order_id"), QStringList{"fine"});

        // A stored order saved again with the victim's number: refused, both kept.
        const QString fineSeq = m_server->database().scalar("SELECT sequence FROM order_tb WHERE order_id='fine'").toString();
        const QDomElement again = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='fine' sequence='%2' status='WORSE'/>").arg(m_s1, seq)));
        QCOMPARE(again.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemValues(again, "status"), QStringList{"ERROR"});
        const QVariantMap fine = m_server->database().rows("SELECT * FROM order_tb WHERE order_id='fine'").value(0);
        QCOMPARE(fine.value("status").toString(), QStringLiteral("OK"));
        QCOMPARE(fine.value("sequence").toString(), fineSeq);
        QCOMPARE(m_server->database().rows("SELECT status FROM order_tb WHERE order_id='victim'").value(0).value("status").toString(),
                 QStringLiteral("KEEP"));
    }

    // A row the database refuses (a status longer than its column) in the
    // middle of an order set: the rows before and after it are stored; it
    // is answered in its place with status "ERROR" and filed in the change
    // journal under the store; the other stations get the stored rows only.
    void aRowTheDatabaseRefusesIsAnsweredInItsPlace()
    {
        const QDomElement r = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='kept-1' status='OPEN'/>"
                                 "<item store='%1' order_id='refused-1' status='%2'/>"
                                 "<item store='%1' order_id='kept-2' status='OPEN'/>")
                      .arg(m_s1, QString(300, QLatin1Char('x')))));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemValues(r, "order_id"), (QStringList{"kept-1", "refused-1", "kept-2"}));
        QCOMPARE(itemValues(r, "status"), (QStringList{"OPEN", "ERROR", "OPEN"}));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("error inserting order refused-1")),
                 qPrintable(TestStation::toText(r)));
        QCOMPARE(m_server->database().count("order_tb", "order_id IN ('kept-1', 'kept-2')"), 2);
        QCOMPARE(m_server->database().count("order_tb", "order_id = 'refused-1'"), 0);
        QCOMPARE(m_server->database().count("change_list_tb", "name = 'HANDLER INSERT ERROR' AND store = ? AND "
                                                              "value LIKE '%refused-1%' AND value LIKE '%ERROR%'",
                                            {m_s1}),
                 1);
        const QDomElement pushed = m_a2->waitFor([&](const QDomElement &e) { return e.attribute("id") == r.attribute("id"); });
        QCOMPARE(itemValues(pushed, "order_id"), (QStringList{"kept-1", "kept-2"}));
    }

    void savedAgainWithoutNumberTakesTheNext()
    {
        const QDomElement first = m_a1->request(orderSet(m_s1, QStringLiteral("<item store='%1' order_id='renumbered'/>").arg(m_s1)));
        const int was = itemValues(first, "sequence").value(0).toInt();
        QVERIFY(was > 0);
        const QDomElement other = m_a1->request(orderSet(m_s1, QStringLiteral("<item store='%1'/>").arg(m_s1)));
        const int between = itemValues(other, "sequence").value(0).toInt();
        QVERIFY(between > was);
        // The reply carries the number stored, higher than any given before.
        const QDomElement again = m_a1->request(
            orderSet(m_s1, QStringLiteral("<item store='%1' order_id='renumbered' status='AGAIN'/>").arg(m_s1)));
        QCOMPARE(again.attribute("type"), QStringLiteral("set"));
        const int now = itemValues(again, "sequence").value(0).toInt();
        QVERIFY2(now > between, qPrintable(QString::number(now)));
        QCOMPARE(scalarInt("SELECT sequence FROM order_tb WHERE order_id='renumbered'"), now);
        QCOMPARE(m_server->database().count("order_tb", "order_id='renumbered'"), 1);
    }

    void dailyNumbersFollowTheStoreDay()
    {
        // A store five hours west of UTC, starting its days at 100.
        QVERIFY(m_server->createAccount("s3", "pw"));
        QVERIFY(m_server->enrol("s3", {"c1"}));
        const QString s3 = m_server->jid("s3");
        m_server->database().exec("INSERT INTO store_info_tb (store, name, value) VALUES (?, 'timezone', '-5')", {s3});
        m_server->database().exec("INSERT INTO store_info_tb (store, name, value) VALUES (?, 'daily_start_sequence', '100')",
                                  {s3});
        TestStation c1;
        QVERIFY(c1.login("c1", m_server->domain(), "pw", m_server->port()));
        auto take = [&](const QString &orderId) {
            const QDomElement r = c1.request(orderSet(
                s3, QStringLiteral("<item store='%1' order_id='%2' daily_sequence='-1'/>").arg(s3, orderId)));
            return itemValues(r, "daily_sequence").value(0).toInt();
        };
        ZVClock::setNow(QDateTime(QDate(2024, 3, 10), QTime(3, 0, 0), Qt::UTC).toLocalTime());
        QCOMPARE(take("d1"), 100);
        QCOMPARE(take("d2"), 101);
        QCOMPARE(m_server->database().scalar("SELECT sequence FROM daily_sequence_tb WHERE store=? AND year_month_day='2024-03-09'",
                                             {s3}).toInt(), 101);
        // 05:30 UTC is 00:30 in the store: a new store day, starting again.
        ZVClock::setNow(QDateTime(QDate(2024, 3, 10), QTime(5, 30, 0), Qt::UTC).toLocalTime());
        QCOMPARE(take("d3"), 100);
        // Another store counts on its own, in UTC days, from 1 by default.
        m_server->database().exec("DELETE FROM daily_sequence_tb WHERE store=?", {m_s1});
        const QDomElement r = m_a1->request(orderSet(
            m_s1, QStringLiteral("<item store='%1' order_id='u1' daily_sequence='-1'/>").arg(m_s1)));
        QCOMPARE(itemValues(r, "daily_sequence"), QStringList{"1"});
        QCOMPARE(m_server->database().count("daily_sequence_tb", "store=? AND year_month_day='2024-03-10'", {m_s1}), 1);
        // A start setting that is not a number counts from 1.
        m_server->database().exec("UPDATE store_info_tb SET value='abc' WHERE store=? AND name='daily_start_sequence'", {s3});
        ZVClock::setNow(QDateTime(QDate(2024, 3, 12), QTime(12, 0, 0), Qt::UTC).toLocalTime());
        QCOMPARE(take("d4"), 1);
        QCOMPARE(take("d5"), 2);
        ZVClock::reset();
    }

    // A store's time zone in halves and quarters of an hour, set as a
    // station sets it: the daily number counts in the store's own day.
    void dailyNumbersInZonesOfHalvesAndQuarters_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDateTime>("utc");
        QTest::addColumn<QString>("day");
        const QDateTime evening(QDate(2024, 3, 9), QTime(18, 45, 0), Qt::UTC);
        QTest::newRow("India, in hours") << "5.5" << evening << "2024-03-10";           // 00:15
        QTest::newRow("India, as a clock") << "+05:30" << evening << "2024-03-10";
        QTest::newRow("just before its midnight") << "5.5" << evening.addSecs(-30 * 60) << "2024-03-09"; // 23:45
        QTest::newRow("Nepal") << "5.75" << evening.addSecs(-30 * 60) << "2024-03-10";   // 00:00
        QTest::newRow("Newfoundland") << "-3.5" << QDateTime(QDate(2024, 3, 10), QTime(3, 15), Qt::UTC)
                                      << "2024-03-09"; // 23:45
        QTest::newRow("Marquesas") << "-09:30" << QDateTime(QDate(2024, 3, 10), QTime(9, 30), Qt::UTC)
                                   << "2024-03-10"; // 00:00
    }
    void dailyNumbersInZonesOfHalvesAndQuarters()
    {
        QFETCH(QString, zone);
        QFETCH(QDateTime, utc);
        QFETCH(QString, day);
        static int round = 0;
        const QString name = QStringLiteral("hz%1").arg(++round);
        QVERIFY(m_server->createAccount(name, "pw"));
        QVERIFY(m_server->enrol(name, {name + "t"}));
        const QString store = m_server->jid(name);
        TestStation till;
        QVERIFY(till.login(name + "t", m_server->domain(), "pw", m_server->port()));
        const QDomElement set = till.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'><item name='timezone' value='%2'/>"
                           "</query></iq>").arg(store, zone));
        QCOMPARE(set.attribute("type"), QStringLiteral("result"));
        ZVClock::setNow(utc.toLocalTime());
        const QDomElement r = till.request(orderSet(
            store, QStringLiteral("<item store='%1' order_id='%2-o' daily_sequence='-1'/>").arg(store, name)));
        ZVClock::reset();
        QCOMPARE(itemValues(r, "daily_sequence"), QStringList{"1"});
        QCOMPARE(m_server->database().scalar("SELECT year_month_day FROM daily_sequence_tb WHERE store=?", {store}).toString(),
                 day);
    }

    void dailyNumberComponent()
    {
        auto *daily = m_server->server()->registry()->handlerAs<SDailySequenceHandler>("SDailySequence");
        QVERIFY(daily);
        ZVDailySequenceIq req, rep;
        req.setStore("direct@zorvik");
        req.setYearMonthDay("2030-01-01");
        daily->nextDailySequence(req, rep);
        QCOMPARE(rep.sequence(), 1);
        QCOMPARE(rep.store(), QStringLiteral("direct@zorvik"));
        ZVDailySequenceIq rep2;
        daily->nextDailySequence(req, rep2);
        QCOMPARE(rep2.sequence(), 2);
        // A quote in the store text is only a value.
        ZVDailySequenceIq odd, oddRep;
        odd.setStore("x' OR '1'='1");
        odd.setYearMonthDay("2030-01-01");
        daily->nextDailySequence(odd, oddRep);
        QCOMPARE(oddRep.sequence(), 1);
    }

    // Orders and lines are written off the event loop; a station that does
    // not wait for its replies still has its stanzas served in their order,
    // whether they go to the order road or elsewhere.
    void stationStanzasKeepTheirOrder()
    {
        m_a1->clear();
        QStringList ids;
        ids << m_a1->sendXml(orderSet(m_s1, QStringLiteral("<item store='%1' order_id='p-1' price_no_tax='3'/>").arg(m_s1)));
        ids << m_a1->sendXml(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
            "<item id='p-1-a' order_id='p-1' store='%1' name='soup'/></query></iq>").arg(m_s1));
        // Searches are served on the event loop: they must see the order and
        // the line written just before.
        ids << m_a1->sendXml(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderdetailssearch' "
            "sql=\"SELECT id FROM order_detail_tb WHERE id='p-1-a'\"/></iq>"));
        ids << m_a1->sendXml(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvordersearch' "
            "sql=\"SELECT order_id FROM order_tb WHERE order_id='p-1'\"/></iq>"));
        auto firstSeen = [&] {
            QStringList seen;
            for (const QDomElement &e : m_a1->pending())
                if (e.tagName() == QLatin1String("iq") && ids.contains(e.attribute("id")) && !seen.contains(e.attribute("id")))
                    seen << e.attribute("id");
            return seen;
        };
        QTRY_COMPARE_WITH_TIMEOUT(firstSeen().size(), ids.size(), kAnswerWaitMs);
        QStringList replies;
        QList<QDomElement> got = m_a1->takeAll();
        for (const QDomElement &e : got)
            if (ids.contains(e.attribute("id")) && !replies.contains(e.attribute("id")))
                replies << e.attribute("id");
        QCOMPARE(replies, ids);
        int checked = 0;
        for (const QDomElement &e : got) {
            QVERIFY2(e.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(e)));
            if (e.attribute("id") == ids.at(2) && e.attribute("type") == QLatin1String("result")) {
                QCOMPARE(itemValues(e, "id"), QStringList{"p-1-a"});
                ++checked;
            }
            if (e.attribute("id") == ids.at(3) && e.attribute("type") == QLatin1String("result")) {
                QCOMPARE(itemValues(e, "order_id"), QStringList{"p-1"});
                ++checked;
            }
        }
        QCOMPARE(checked, 2);
    }

    // Many stanzas at once: while an order is written the stream's further
    // input stays in the socket; every request is still answered, in order.
    void burstOfStanzasIsServedInOrder()
    {
        m_a2->clear();
        QStringList ids;
        for (int i = 0; i < 60; ++i) {
            ids << m_a2->sendXml(orderSet(m_s1, QStringLiteral("<item store='%1' order_id='burst-%2'/>").arg(m_s1).arg(i)));
            ids << m_a2->sendXml(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' "
                                                "sql=\"SELECT order_id FROM order_tb WHERE order_id='burst-%1'\"/></iq>")
                                     .arg(i));
        }
        auto firstSeen = [&] {
            QStringList seen;
            for (const QDomElement &e : m_a2->pending())
                if (e.tagName() == QLatin1String("iq") && ids.contains(e.attribute("id")) && !seen.contains(e.attribute("id")))
                    seen << e.attribute("id");
            return seen;
        };
        QTRY_COMPARE_WITH_TIMEOUT(firstSeen().size(), ids.size(), kAnswerWaitMs);
        QCOMPARE(firstSeen(), ids);
        int found = 0;
        for (const QDomElement &e : m_a2->takeAll()) {
            QVERIFY(e.attribute("type") != QLatin1String("error"));
            const int at = ids.indexOf(e.attribute("id"));
            if (at % 2 == 1 && e.attribute("type") == QLatin1String("result")) {
                QCOMPARE(itemValues(e, "order_id"), QStringList{QStringLiteral("burst-%1").arg(at / 2)});
                ++found;
            }
        }
        QCOMPARE(found, 60);
    }

    void concurrentStationsGetUniqueNumbers()
    {
        TestStation a3;
        QVERIFY(a3.login("a3", m_server->domain(), "pw", m_server->port()));
        QList<TestStation *> stations{m_a1, m_a2, &a3};
        QMap<TestStation *, QStringList> sent;
        for (int round = 0; round < 5; ++round)
            for (TestStation *st : stations)
                sent[st] << st->sendXml(orderSet(
                    m_s1, QStringLiteral("<item store='%1' daily_sequence='-1' price_no_tax='1.005'/>"
                                         "<item store='%1' daily_sequence='-1'/>").arg(m_s1)));
        QStringList ids;
        for (TestStation *st : stations)
            for (const QString &id : sent.value(st)) {
                const QDomElement r = st->waitReply(id, 10000);
                QCOMPARE(r.attribute("type"), QStringLiteral("set"));
                ids << itemValues(r, "order_id");
            }
        QCOMPARE(ids.size(), 30);
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 30);
        const QList<QVariantMap> rows = m_server->database().rows(
            "SELECT sequence, daily_sequence, created_on FROM order_tb WHERE order_id IN ('" + ids.join("','") + "')");
        QCOMPARE(rows.size(), 30);
        QSet<int> seqs, dailies;
        for (const QVariantMap &r : rows) {
            seqs << r.value("sequence").toInt();
            dailies << r.value("daily_sequence").toInt();
        }
        QCOMPARE(seqs.size(), 30);
        QCOMPARE(dailies.size(), 30);
        QVERIFY(!dailies.contains(-1));
    }
};

QTEST_GUILESS_MAIN(TestOrders)
#include "tst_orders.moc"
