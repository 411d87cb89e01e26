// The entity registry, the generic frame handlers, the row helpers, the id
// searches on the guard, and the store access rule, through real stations.
#include <QSqlQuery>
#include <QtTest>

#include <QXmppServerExtension.h>

#include "database/zvsql.h"
#include "protocol/zvbaseiq.h"
#include "protocol/zvnamespaces.h"
#include "server/inbandserver.h"
#include "server/sentityextension.h"
#include "server/sentityregistry.h"
#include "server/shandler.h"
#include "logcapture.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::itemValues;
QString q(const QString &xml) { return xml; }

}

class TestFrame : public QObject
{
    Q_OBJECT
private:
    TestServer *m_server = nullptr;

    // Accounts: store s1 with station t1, store s2 with station t2.
    void enrol(const QString &store, const QString &station)
    {
        QVERIFY(m_server->createAccount(store, "pw"));
        QVERIFY(m_server->createAccount(station, "pw"));
        QVERIFY(m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                          {m_server->jid(store), m_server->jid(station)}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = new TestServer;
        QVERIFY(m_server->isStarted());
        enrol("s1", "t1");
        enrol("s2", "t2");
        // A second station of s1, logged in where a test needs one.
        QVERIFY(m_server->createAccount("t1b", "pw"));
        QVERIFY(m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                          {m_server->jid("s1"), m_server->jid("t1b")}));
    }
    void cleanupTestCase() { delete m_server; }

    void dispatchOrderAndNamespaces()
    {
        SEntityRegistry *reg = m_server->server()->registry();
        QVERIFY(reg);
        const QList<SExtensionEntry> &table = SEntityRegistry::extensionTable();
        QCOMPARE(table.size(), 155);
        // The server base's own extensions come first, then the list in order.
        const QList<QXmppServerExtension *> all = m_server->server()->extensions();
        QList<QXmppServerExtension *> tail = all.mid(all.size() - reg->dispatchOrder().size());
        QCOMPARE(tail, reg->dispatchOrder());
        QCOMPARE(reg->dispatchOrder().size(), 154);
        int i = 0;
        for (const SExtensionEntry &s : table) {
            if (!s.added)
                continue;
            QCOMPARE(reg->dispatchOrder().at(i)->objectName(), QString::fromLatin1(s.extension));
            ++i;
        }
        // Every namespace of the table but the four unused and the server
        // base's user entry belongs to exactly one extension.
        const QStringList unused = {"urn:xmpp:zvlocalprinter", "urn:xmpp:zvcouponsearch", "urn:xmpp:zvorderid",
                                    "urn:xmpp:zvcredit", "urn:xmpp:zvuser"};
        for (int n = 0; n < entityNamespaceCount; ++n) {
            const QString ns = QString::fromLatin1(entityNamespaces[n]);
            QDomElement iq = TestStation::parse(QStringLiteral("<iq type='get'><query xmlns='%1'/></iq>").arg(ns));
            QStringList takers;
            for (const SExtensionEntry &s : table) {
                auto *ext = qobject_cast<SEntityExtension *>(reg->extension(s.extension));
                if (ext && ext->accepts(iq))
                    takers << ext->objectName();
                else if (!ext && QString::fromLatin1(s.ns) == ns)
                    takers << QString::fromLatin1(s.extension);
            }
            if (unused.contains(ns))
                QVERIFY2(takers.isEmpty(), qPrintable(ns));
            else
                QVERIFY2(takers.size() == 1, qPrintable(ns + ": " + takers.join(',')));
        }
        // Each extension but the self-answering ones reaches a handler.
        for (const SExtensionEntry &s : table) {
            QObject *h = reg->handler(s.extension);
            if (QString::fromLatin1(s.handler).isEmpty())
                continue;
            QVERIFY2(h, s.extension);
            QCOMPARE(h->objectName(), QString::fromLatin1(s.handler));
        }
        // A namespace differing in case only is refused.
        auto *order = qobject_cast<SEntityExtension *>(reg->extension("SOrder"));
        QVERIFY(!order->accepts(TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvOrder'/></iq>")));
        QVERIFY(!order->accepts(TestStation::parse("<IQ type='get'><query xmlns='urn:xmpp:zvorder'/></IQ>")));
        QVERIFY(order->accepts(TestStation::parse(
            "<iq type='get'><x/><query xmlns='urn:xmpp:zvorder'/><query xmlns='urn:xmpp:zvmenu'/></iq>")));
    }

    void unusedNamespaceGetsLibraryAnswer()
    {
        TestStation st;
        QVERIFY(st.login("t1", m_server->domain(), "pw", m_server->port()));
        const QDomElement r = st.request(QStringLiteral("<iq type='get' to='%1'><query xmlns='urn:xmpp:zvorderid'/></iq>")
                                             .arg(m_server->domain()));
        QVERIFY(!r.isNull());
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(st.receivesNothing(300));
    }

    // A result or error a station sends in an entity's namespace, and a set
    // to a search or report that only answers gets, is taken and dropped:
    // no answer, nothing written, nothing forwarded. One row per namespace.
    void strayStanzaGetsNoAnswer_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("table");
        const QString s1 = QStringLiteral("s1@zorvik");
        QTest::newRow("group result") << "<iq type='result'><query xmlns='urn:xmpp:zvgroup'><item id='x' store='" + s1 + "'/></query></iq>"
                                      << "group_tb";
        QTest::newRow("group error") << "<iq type='error'><query xmlns='urn:xmpp:zvgroup'><item id='x' store='" + s1 + "'/></query></iq>"
                                     << "group_tb";
        QTest::newRow("wait list result") << "<iq type='result'><query xmlns='urn:xmpp:zvwaitlist' store='" + s1 + "'/></iq>"
                                          << "wait_list_tb";
        QTest::newRow("file result") << "<iq type='result'><query xmlns='urn:xmpp:zvfile'><item local_name='x'/></query></iq>"
                                     << "file_tb";
        QTest::newRow("payment result") << "<iq type='result' id='r1'><query xmlns='urn:xmpp:zvpayment'/></iq>"
                                        << "payment_tb";
        QTest::newRow("settlement result")
            << "<iq type='result' id='r-settle'><query xmlns='urn:xmpp:zvcreditcardsettle'/></iq>" << "credit_card_settle_tb";
        QTest::newRow("user search set") << "<iq type='set' id='s3'><query xmlns='urn:xmpp:zvsearch' search='t1'/></iq>"
                                         << "user_tb";
        QTest::newRow("order search set")
            << "<iq type='set'><query xmlns='urn:xmpp:zvordersearch' sql='SELECT order_id FROM order_tb'/></iq>" << "order_tb";
        QTest::newRow("gift card search set")
            << "<iq type='set'><query xmlns='urn:xmpp:zvgiftcardsearch' sql='SELECT card_number FROM gift_card_tb'/></iq>"
            << "gift_card_tb";
        QTest::newRow("circle report set") << "<iq type='set'><query xmlns='urn:xmpp:zvcustomercirclereport' store='" + s1
                                                  + "' circle_id='c-none' kind='HEADCOUNT'/></iq>"
                                           << "voucher_tb";
    }

    void strayStanzaGetsNoAnswer()
    {
        QFETCH(QString, xml);
        QFETCH(QString, table);
        TestStation t1, t1b;
        QVERIFY(t1.login("t1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(t1b.login("t1b", m_server->domain(), "pw", m_server->port()));
        t1.receivesNothing(100);
        t1.clear();
        t1b.clear();
        const int rows = m_server->database().count(table);
        t1.sendXml(xml);
        QVERIFY(t1.receivesNothing(300));
        QVERIFY(t1b.receivesNothing(100));
        QCOMPARE(m_server->database().count(table), rows);
    }

    void genericSetGetAndFanOut()
    {
        TestStation store, t1, t2;
        QVERIFY(store.login("s1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(t1.login("t1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(t2.login("t2", m_server->domain(), "pw", m_server->port()));
        const QString s1 = m_server->jid("s1");
        const QDomElement reply = store.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'>"
            "<item group='Kitchen' store='%1' status='ACTIVE' unit_price='12345.67' sequence='3'/></query></iq>").arg(s1));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QString id = itemValues(reply, "id").value(0);
        QVERIFY(id.startsWith('{') && id.size() == 38);
        QCOMPARE(m_server->database().scalar("SELECT name FROM group_tb WHERE id=?", {id}).toString(),
                 QStringLiteral("Kitchen"));
        // The other station of the store sees the change; the other store's does not.
        const QDomElement pushed = t1.waitFor([](const QDomElement &e) {
            return query(e).attribute("xmlns") == QLatin1String("urn:xmpp:zvgroup") || query(e).namespaceURI() == "urn:xmpp:zvgroup";
        });
        QVERIFY(!pushed.isNull());
        QCOMPARE(itemValues(pushed, "id"), QStringList{id});
        QVERIFY(t2.receivesNothing(200));

        const QDomElement got = t1.request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvgroup'><item store='%1'/></query></iq>").arg(s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(got, "id"), QStringList{id});
        QCOMPARE(itemValues(got, "unit_price"), QStringList{"12345.67"});
    }

    void accessRule()
    {
        TestStation t2;
        QVERIFY(t2.login("t2", m_server->domain(), "pw", m_server->port()));
        const QString s1 = m_server->jid("s1"), s2 = m_server->jid("s2");
        const int before = m_server->database().count("group_tb");
        // Write into another store, under its name or one's own.
        QDomElement r = t2.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'><item group='x' store='%1'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = t2.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'><item group='x' store='%2'/></query></iq>").arg(s2, s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("group_tb"), before);
        // Reach another store's row by its id under one's own store name.
        // A group of s1 on record.
        const QString foreign = QStringLiteral("{frame-group-of-s1}");
        QVERIFY(m_server->database().exec("INSERT IGNORE INTO group_tb (id, name, store, status) VALUES (?, 'Bar', ?, 'ACTIVE')",
                                          {foreign, s1}));
        QVERIFY(!foreign.isEmpty());
        r = t2.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'><item id='%2' group='stolen' store='%1'/></query></iq>")
                           .arg(s2, foreign));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar("SELECT store FROM group_tb WHERE id=?", {foreign}).toString(), s1);
        r = t2.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgroup'><item store='%1'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(itemValues(r, "id").isEmpty());
        // Registering oneself as a station of another store.
        r = t2.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'><item store='%1' station='%2' status='CONNECT'/></query></iq>")
                           .arg(s1, m_server->jid("t2")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("station_tb", "store=? AND station=?", {s1, m_server->jid("t2")}), 0);
    }

    // Store access decisions are kept between requests; a membership taken
    // away counts on the very next request, on the event loop and on the
    // request threads alike.
    void accessRevokedAtOnce()
    {
        QVERIFY(m_server->createAccount("e1", "pw"));
        QVERIFY(m_server->createAccount("t3", "pw"));
        const QString s1 = m_server->jid("s1"), e1 = m_server->jid("e1"), t3 = m_server->jid("t3");
        TestStation store, employee, till;
        QVERIFY(store.login("s1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(employee.login("e1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(till.login("t3", m_server->domain(), "pw", m_server->port()));
        auto readGroups = [&](TestStation &st) {
            return st.request(QStringLiteral(
                "<iq type='get'><query xmlns='urn:xmpp:zvgroup'><item store='%1'/></query></iq>").arg(s1))
                .attribute("type");
        };
        // The order road echoes a stored order set with type set.
        auto orderSet = [&](TestStation &st, const QString &orderId) {
            return st.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item store='%1' order_id='%2'/></query></iq>")
                .arg(s1, orderId)).attribute("type");
        };
        auto setEmployee = [&](const QString &status) {
            return store.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                "<item store='%1' employee='%2' status='%3'/></query></iq>").arg(s1, e1, status))
                .attribute("type");
        };

        // An employee taken on, then let go by the store.
        QCOMPARE(readGroups(employee), QStringLiteral("error"));
        QCOMPARE(setEmployee("ACTIVE"), QStringLiteral("result"));
        QCOMPARE(readGroups(employee), QStringLiteral("result"));
        QCOMPARE(orderSet(employee, "revoke-e1"), QStringLiteral("set"));
        QCOMPARE(readGroups(employee), QStringLiteral("result"));
        QCOMPARE(setEmployee("DELETE"), QStringLiteral("result"));
        QCOMPARE(readGroups(employee), QStringLiteral("error"));
        QCOMPARE(orderSet(employee, "revoke-e2"), QStringLiteral("error"));

        // A station registered through the server, then removed from the
        // store by a statement of the server's own connection (as any
        // handler's write would be), first in a transaction rolled back.
        QCOMPARE(store.request(QStringLiteral(
                     "<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                     "<item store='%1' station='%2' status='CONNECT'/></query></iq>").arg(s1, t3))
                     .attribute("type"),
                 QStringLiteral("result"));
        QCOMPARE(orderSet(till, "revoke-t1"), QStringLiteral("set"));
        QCOMPARE(readGroups(till), QStringLiteral("result"));
        QSqlDatabase own = m_server->server()->database();
        QVERIFY(own.transaction());
        {
            QSqlQuery del(own);
            QVERIFY(del.prepare("DELETE FROM station_tb WHERE store=? AND station=?"));
            del.addBindValue(s1);
            del.addBindValue(t3);
            QVERIFY(del.exec());
        }
        QVERIFY(own.rollback());
        QCOMPARE(readGroups(till), QStringLiteral("result"));
        QCOMPARE(orderSet(till, "revoke-t2"), QStringLiteral("set"));
        {
            QSqlQuery del(own);
            QVERIFY(del.prepare("DELETE FROM station_tb WHERE store=? AND station=?"));
            del.addBindValue(s1);
            del.addBindValue(t3);
            QVERIFY(del.exec());
        }
        QCOMPARE(orderSet(till, "revoke-t3"), QStringLiteral("error"));
        QCOMPARE(readGroups(till), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("order_tb", "order_id IN ('revoke-e2', 'revoke-t3')"), 0);
        QCOMPARE(m_server->database().count("order_tb", "order_id IN ('revoke-e1', 'revoke-t1', 'revoke-t2')"), 3);
        QVERIFY(m_server->database().exec("DELETE FROM order_tb WHERE order_id LIKE 'revoke-%'"));
    }

    // A store's settings are kept between requests too; a setting written
    // through the server counts on the next order (read on a request thread).
    void storeSettingsFollowTheirWrites()
    {
        enrol("s4", "t4");
        const QString s4 = m_server->jid("s4");
        TestStation store, till;
        QVERIFY(store.login("s4", m_server->domain(), "pw", m_server->port()));
        QVERIFY(till.login("t4", m_server->domain(), "pw", m_server->port()));
        auto setStart = [&](const QString &start) {
            return store.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'>"
                "<item name='daily_start_sequence' value='%2'/></query></iq>").arg(s4, start))
                .attribute("type");
        };
        auto dailyNumber = [&](const QString &orderId) {
            const QDomElement r = till.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'>"
                "<item store='%1' order_id='%2' daily_sequence='-1'/></query></iq>").arg(s4, orderId));
            return itemValues(r, "daily_sequence").value(0);
        };
        QCOMPARE(dailyNumber("st-1"), QStringLiteral("1"));
        QVERIFY(m_server->database().exec("DELETE FROM daily_sequence_tb WHERE store=?", {s4}));
        QCOMPARE(setStart("40"), QStringLiteral("result"));
        QCOMPARE(dailyNumber("st-2"), QStringLiteral("40"));
        QVERIFY(m_server->database().exec("DELETE FROM daily_sequence_tb WHERE store=?", {s4}));
        QCOMPARE(setStart("70"), QStringLiteral("result"));
        QCOMPARE(dailyNumber("st-3"), QStringLiteral("70"));
    }

    void rowHelpersMarkTheFailingRow()
    {
        InBandServer *srv = m_server->server();
        SHandler helper(srv, nullptr, nullptr);
        ZVBaseIq request("urn:xmpp:zvgroup"), reply("urn:xmpp:zvgroup");
        reply.setType(QXmppIq::Result);
        const QString s1 = m_server->jid("s1");
        for (const QString &name : {QStringLiteral("one"), QString(300, QLatin1Char('x')), QStringLiteral("three")}) {
            ZVItem row;
            row.setValue("name", name);
            row.setValue("store", s1);
            row.setBjid(s1);
            request.addItem(row);
        }
        const int journal = m_server->database().count("change_list_tb", "name='HANDLER INSERT ERROR'");
        helper.saveItems(request, reply, ZVSql::upsert("group_tb"));
        QCOMPARE(reply.type(), QXmppIq::Error);
        QCOMPARE(reply.items().size(), 3);
        QCOMPARE(reply.items().at(0).value("name"), QStringLiteral("one"));
        QCOMPARE(reply.items().at(1).getStatus(), QStringLiteral("ERROR"));
        QCOMPARE(reply.items().at(2).value("name"), QStringLiteral("three"));
        QCOMPARE(m_server->database().count("change_list_tb", "name='HANDLER INSERT ERROR'"), journal + 1);
        QCOMPARE(m_server->database().scalar("SELECT store FROM change_list_tb WHERE name='HANDLER INSERT ERROR'").toString(), s1);

        // Load by a list of ids: bound, a quote in an id changes nothing.
        ZVBaseIq ids("urn:xmpp:zvgroup"), found("urn:xmpp:zvgroup");
        for (const QString &id : {reply.items().at(0).getId(), QStringLiteral("x' OR '1'='1")}) {
            ZVItem r;
            r.setId(id);
            ids.addItem(r);
        }
        helper.loadItemsByIds(ids, found, ZVSql::select("group_tb"));
        QCOMPARE(found.items().size(), 1);
        ZVItem one;
        one.setId(reply.items().at(2).getId());
        QVERIFY(SHandler::loadItem(one, ZVSql::select("group_tb"), srv->database()));
        QCOMPARE(one.value("name"), QStringLiteral("three"));
    }

    void idSearchesRunGuardedText_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("type");
        QTest::newRow("served") << "SELECT order_id FROM order_tb WHERE store='%1'" << "result";
        QTest::newRow("delete") << "DELETE FROM order_tb" << "error";
        QTest::newRow("two statements") << "SELECT 1; DROP TABLE order_tb" << "error";
        QTest::newRow("sleep") << "SELECT SLEEP(10)" << "error";
        QTest::newRow("password") << "SELECT user_tb.password FROM user_tb" << "error";
        QTest::newRow("other family") << "SELECT id AS order_id FROM payment_tb" << "error";
        QTest::newRow("comment") << "SELECT order_id FROM order_tb -- x" << "error";
        QTest::newRow("failing statement") << "SELECT order_id FROM order_tb WHERE no_such_column=1" << "error";
    }
    void idSearchesRunGuardedText()
    {
        QFETCH(QString, sql);
        QFETCH(QString, type);
        const QString s1 = m_server->jid("s1");
        m_server->database().exec("INSERT IGNORE INTO order_tb (order_id, store) VALUES ('o-1', ?)", {s1});
        TestStation st;
        QVERIFY(st.login("t1", m_server->domain(), "pw", m_server->port()));
        LogCapture log;
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement qe = doc.createElement("query");
        qe.setAttribute("xmlns", "urn:xmpp:zvordersearch");
        qe.setAttribute("sql", sql.contains("%1") ? sql.arg(s1) : sql);
        iq.appendChild(qe);
        const QDomElement r = st.request(TestStation::toText(iq));
        QCOMPARE(r.attribute("type"), type);
        if (type == QLatin1String("result")) {
            QCOMPARE(itemValues(r, "order_id"), QStringList{"o-1"});
        } else if (QTest::currentDataTag() != QLatin1String("failing statement")) {
            QVERIFY(log.contains("station sql refused:"));
            QVERIFY(log.contains(m_server->jid("t1")));
        }
        QVERIFY(m_server->database().count("order_tb") >= 1);
    }
};

QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
