// The staff entities through real stations: wire form, get and set, versions,
// fan-out, the failure rule, store refusals, secrecy of social-security
// numbers, uniqueness of login cards and codes, and the staff searches.
#include <QTemporaryDir>
#include <QXmlStreamWriter>
#include <QtTest>

#include "protocol/zventityiq.h"
#include "protocol/zvlog.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "staff/staffdescs.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;
QStringList values(const QDomElement &iq, const QString &attr)
{
    QStringList out;
    for (const QDomElement &e : items(iq))
        out << e.attribute(attr);
    return out;
}

}

class TestStaff : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;  // station of s1
    TestStation *m_t1b = nullptr; // second station of s1
    TestStation *m_t2 = nullptr;  // station of s2
    TestStation *m_s1 = nullptr;  // the store s1 itself

    QString sub(QString text, const QString &id = QString()) const
    {
        text.replace("{S}", m_server->jid("s1"));
        text.replace("{S2}", m_server->jid("s2"));
        text.replace("{U}", m_server->jid("u1"));
        text.replace("{U2}", m_server->jid("u2"));
        text.replace("{ID}", id);
        return text;
    }
    QString iq(const QString &type, const QString &ns, const QString &store, const QString &body,
               const QString &id = QString()) const
    {
        return sub(QStringLiteral("<iq type='%1'><query xmlns='%2' store='%3'>%4</query></iq>")
                       .arg(type, ns, store, body),
                   id);
    }
    TestStation *station(const QString &user)
    {
        auto *st = new TestStation(this);
        if (!st->login(user, m_server->domain(), "pw", m_server->port()))
            qWarning() << "login failed" << user;
        return st;
    }
    static std::function<bool(const QDomElement &)> inNs(const QString &ns)
    {
        return [ns](const QDomElement &e) {
            return query(e).namespaceURI() == ns || query(e).attribute("xmlns") == ns;
        };
    }

    // The rows of u1 in s1 that roundTrip and rowFailures write, made here
    // (where missing) for the functions that read them.
    void staffRows()
    {
        TestDatabase &db = m_server->database();
        const QString s1 = m_server->jid("s1"), u1 = m_server->jid("u1");
        QVERIFY(db.exec("INSERT IGNORE INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'A')", {s1, u1}));
        QVERIFY(db.exec("INSERT IGNORE INTO user_ssn_tb (ssn, user_gid, store, status) VALUES ('123-45-6789', ?, ?, 1)", {u1, s1}));
        QVERIFY(db.exec("INSERT IGNORE INTO author_tb (user_gid, page_name, status, store) VALUES (?, 'orders', 1, ?)", {u1, s1}));
        QVERIFY(db.exec("INSERT IGNORE INTO page_tb (name, store, title, body, status) VALUES ('home', ?, 'Home', 'b', 'A')", {s1}));
        QVERIFY(db.exec("INSERT IGNORE INTO ident_tb (id, gid) VALUES ('good', ?)", {u1}));
        QVERIFY(db.exec("INSERT IGNORE INTO qrcode_tb (id, bjid, prop) VALUES ('good', ?, 'p')", {u1}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan()
                                      .accounts({"s1", "s2", "u1", "u2", "o1"})
                                      .stationRows("s1", {"t1", "t1b"})
                                      .stationRows("s2", {"t2"}));
        if (!m_server)
            return;
        auto &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("o1"), m_server->jid("s1")}));
        // u1 works for s1, a tie u1 agreed to: the stations of s1 reach u1's records.
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'A')",
                        {m_server->jid("s1"), m_server->jid("u1")}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                        {m_server->jid("u1"), m_server->jid("s1"), m_server->jid("u1")}));
        QVERIFY(db.exec("INSERT INTO group_tb (id, name, store) VALUES ('g1', 'Floor', ?)", {m_server->jid("s1")}));
        QVERIFY(db.exec("INSERT INTO group_tb (id, name, store) VALUES ('g2', 'Bar', ?)", {m_server->jid("s2")}));
        m_stores.logIn({{&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_t2, "t2"}, {&m_s1, "s1"}});
    }
    void cleanupTestCase() { m_stores.stop(); }
    void init() { m_stores.clear(); }

    // Every staff entity writes its attributes in its own order.
    void wireOrder_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("expected");
        QTest::newRow("group") << "SGroup"
                               << "<query xmlns=\"urn:xmpp:zvgroup\" store=\"\" version=\"0\"><item id=\"i\" group=\"g\" "
                                  "status=\"7\" store=\"st\" unit_price=\"12345.67\" sequence=\"0\"/></query>";
        QTest::newRow("user group") << "SUserGroup"
                                    << "<query xmlns=\"urn:xmpp:zvusergroup\" store=\"\" version=\"0\"><item user=\"u\" "
                                       "group_id=\"g\" status=\"1\" store=\"st\"/></query>";
        QTest::newRow("employee") << "SEmployee"
                                  << "<query xmlns=\"urn:xmpp:zvemployee\" store=\"\"><item store=\"st\" "
                                     "employee=\"e\" status=\"7\"/></query>";
        QTest::newRow("ssn") << "SUserSsn"
                             << "<query xmlns=\"urn:xmpp:zvuserssn\" store=\"\"><item bjid=\"b\" store=\"st\" "
                                "ssn=\"n\" status=\"1\"/></query>";
        QTest::newRow("author") << "SAuthor"
                                << "<query xmlns=\"urn:xmpp:zvauthor\" store=\"\"><item jid=\"j\" page=\"p\" "
                                   "status=\"1\"/></query>";
        QTest::newRow("card") << "SUserCard"
                              << "<query xmlns=\"urn:xmpp:zvusercard\" store=\"\" version=\"0\"><item bjid=\"b\" "
                                 "store=\"st\" card_number=\"c\" status=\"1\"/></query>";
        QTest::newRow("code") << "SUserCode"
                              << "<query xmlns=\"urn:xmpp:zvusercode\" store=\"\" version=\"0\"><item bjid=\"b\" "
                                 "store=\"st\" code_number=\"c\" status=\"1\"/></query>";
        QTest::newRow("page") << "SPage"
                              << "<query xmlns=\"urn:xmpp:zvpage\"><item name=\"n\" status=\"7\" store=\"st\" "
                                 "title=\"t\" body=\"b\"/></query>";
        QTest::newRow("group author") << "SGroupAuthor"
                                      << "<query xmlns=\"urn:xmpp:zvgroupauthor\" store=\"\" version=\"0\"><item "
                                         "group_id=\"g\" page=\"p\" status=\"1\" store=\"st\"/></query>";
        QTest::newRow("super user") << "SSuperUser"
                                    << "<query xmlns=\"urn:xmpp:zvsuperuser\" store=\"\" version=\"0\"><item user=\"u\" "
                                       "status=\"1\" store=\"st\"/></query>";
        QTest::newRow("qr code") << "SQRCode"
                                 << "<query xmlns=\"urn:xmpp:zvqrcode\"><item id=\"i\" bjid=\"b\" prop=\"p\" "
                                    "status=\"7\"/></query>";
        QTest::newRow("ident") << "SIdent"
                               << "<query xmlns=\"urn:xmpp:zvident\"><item id=\"i\" bjid=\"b\" ident=\"d\" prop=\"p\" "
                                  "kind=\"k\" status=\"7\"/></query>";
    }
    void wireOrder()
    {
        QFETCH(QString, extension);
        QFETCH(QString, expected);
        const SEntityDesc desc = StaffDescs::desc(extension);
        // Read from a request whose attributes come in another order, with a
        // malformed sequence (0) and a status "7" (a bool status reads true).
        const QString in = QStringLiteral("<iq type='set'><query xmlns='%1'><item status='7' store='st' sequence='x' "
                                          "unit_price='12345.67' group='g' id='i' user='u' group_id='g' employee='e' "
                                          "bjid='b' ssn='n' jid='j' page='p' card_number='c' code_number='c' "
                                          "name='n' title='t' body='b' prop='p' ident='d' kind='k'/></query></iq>")
                               .arg(desc.wire.ns);
        ZVEntityIq parsed(&desc.wire);
        parsed.parse(TestStation::parse(in));
        ZVEntityIq out(&desc.wire);
        for (const ZVItem &row : parsed.itemsRef())
            out.addItem(row);
        QString xml;
        QXmlStreamWriter writer(&xml);
        out.toXmlElementFromChild(&writer);
        QCOMPARE(xml, expected);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("setItems");
        QTest::addColumn<QString>("getItems");
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("broadcast");
        QTest::addColumn<bool>("hasVersion");
        QTest::addColumn<bool>("replyFrom"); // the copies name their writer
        QTest::newRow("group") << "SGroup" << "<item group='Pastry' store='{S}' unit_price='1.5' sequence='2'/>"
                               << "<item store='{S}'/>" << "group_tb" << true << true << true;
        QTest::newRow("user group") << "SUserGroup" << "<item user='{U}' group_id='g1' status='1' store='{S}'/>"
                                    << "<item store='{S}'/>" << "user_group_tb" << true << true << true;
        QTest::newRow("employee") << "SEmployee" << "<item store='{S}' employee='{U2}' status='ACTIVE'/>"
                                  << "<item store='{S}' employee='{U2}' status='x'/>" << "store_employee_tb" << true
                                  << false << false;
        QTest::newRow("ssn") << "SUserSsn" << "<item bjid='{U}' store='{S}' ssn='123-45-6789' status='1'/>"
                             << "<item bjid='{U}' store='{S}'/>" << "user_ssn_tb" << true << false << false;
        QTest::newRow("author") << "SAuthor" << "<item jid='{U}' page='orders' status='1'/>" << "" << "author_tb"
                                << true << false << true;
        QTest::newRow("card") << "SUserCard" << "<item bjid='{U}' store='{S}' card_number='C-1' status='1'/>" << ""
                              << "user_card_tb" << true << true << false;
        QTest::newRow("code") << "SUserCode" << "<item bjid='{U}' store='{S}' code_number='K-1' status='1'/>" << ""
                              << "user_code_tb" << true << true << false;
        QTest::newRow("page") << "SPage" << "<item name='home' store='{S}' title='Home' body='b' status='A'/>"
                              << "<item store='{S}'/>" << "page_tb" << false << false << true;
        QTest::newRow("group author") << "SGroupAuthor" << "<item group_id='g1' page='orders' status='1' store='{S}'/>"
                                      << "<item store='{S}'/>" << "group_author_tb" << true << true << true;
        QTest::newRow("super user") << "SSuperUser" << "<item user='{U}' status='1' store='{S}'/>"
                                    << "<item store='{S}'/>" << "super_user_tb" << true << true << true;
        QTest::newRow("qr code") << "SQRCode" << "<item bjid='{U}' prop='p' status='A'/>" << "<item id='{ID}'/>"
                                 << "qrcode_tb" << false << false << false;
        QTest::newRow("ident") << "SIdent" << "<item bjid='{U}' ident='i1' kind='k' status='A'/>"
                               << "<item id='{ID}'/>" << "ident_tb" << false << false << false;
    }
    void roundTrip()
    {
        QFETCH(QString, extension);
        QFETCH(QString, setItems);
        QFETCH(QString, getItems);
        QFETCH(QString, table);
        QFETCH(bool, broadcast);
        QFETCH(bool, hasVersion);
        QFETCH(bool, replyFrom);
        const QString ns = StaffDescs::desc(extension).wire.ns;
        const int before = m_server->database().count(table);

        const QDomElement r = m_t1->request(iq("set", ns, "{S}", setItems));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(m_server->database().count(table), before + 1);
        // Asked of no one: answered without `from` (a copy names its writer).
        QVERIFY(!r.hasAttribute("from"));
        QString version;
        if (hasVersion) {
            version = query(r).attribute("version");
            bool number = false;
            QVERIFY2(version.toInt(&number) >= 0 && number, qPrintable(version));
            QCOMPARE(m_server->database().count("version_tb", "bjid=? AND version=?", {m_server->jid("s1"), version.toInt()}) > 0, true);
        } else {
            QVERIFY(!query(r).hasAttribute("version"));
        }
        // The other station of the store hears of it when the entity is
        // broadcast; the other store never does.
        if (broadcast) {
            const QDomElement pushed = m_t1b->waitFor(inNs(ns));
            QVERIFY(!pushed.isNull());
            QCOMPARE(pushed.attribute("id"), r.attribute("id"));
            QCOMPARE(pushed.attribute("from").startsWith(m_server->jid("t1")), replyFrom);
            QVERIFY(!TestStation::toText(pushed).contains("123-45-6789"));
        } else {
            QVERIFY(m_t1b->receivesNothing(200));
        }
        QVERIFY(m_t2->receivesNothing(100));

        const QString newId = values(r, "id").value(0);
        const QDomElement g = m_t1->request(iq("get", ns, "{S}", getItems, newId));
        QCOMPARE(g.attribute("type"), QStringLiteral("result"));
        QVERIFY(!items(g).isEmpty());
        if (hasVersion)
            QCOMPARE(query(g).attribute("version"), version);
        // What was written comes back (for the ssn station, without the number).
        const QDomElement first = items(r).first();
        bool found = false;
        for (const QDomElement &e : items(g)) {
            bool same = true;
            const QDomNamedNodeMap attrs = first.attributes();
            for (int i = 0; i < attrs.count(); ++i) {
                const QString name = attrs.item(i).nodeName();
                if (name == "ssn")
                    continue;
                same = same && e.attribute(name) == attrs.item(i).nodeValue();
            }
            found = found || same;
        }
        QVERIFY2(found, qPrintable(TestStation::toText(g)));
    }

    // A refused row answers type error; the entity either echoes it or leaves it out.
    void failedRows_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("setItems");
        QTest::addColumn<int>("replyRows");
        QTest::addColumn<QString>("goodRowSql");
        QTest::newRow("group") << "SGroup" << "<item group='Good' store='{S}'/><item store='{S}'/>" << 1
                               << "SELECT COUNT(*) FROM group_tb WHERE name='Good'";
        QTest::newRow("user group") << "SUserGroup"
                                    << "<item user='{U2}' group_id='g1' status='0' store='{S}'/>"
                                       "<item user='{U2}' group_id='nope' status='1' store='{S}'/>"
                                    << 1 << "SELECT COUNT(*) FROM user_group_tb WHERE user_gid='u2@zorvik'";
        QTest::newRow("employee") << "SEmployee"
                                  << "<item store='{S}' employee='{U}' status='A'/>"
                                     "<item store='{S}' employee='ghost@zorvik' status='A'/>"
                                  << 2 << "SELECT COUNT(*) FROM store_employee_tb WHERE employee='u1@zorvik'";
        QTest::newRow("ssn") << "SUserSsn"
                             << "<item bjid='{U2}' store='{S}' ssn='987-65-4321' status='1'/>"
                                "<item bjid='ghost@zorvik' store='{S}' ssn='555-55-5555' status='1'/>"
                             << 2 << "SELECT COUNT(*) FROM user_ssn_tb WHERE user_gid='u2@zorvik'";
        QTest::newRow("author") << "SAuthor"
                                << "<item jid='{U2}' page='good' status='1'/><item jid='ghost@zorvik' page='p'/>" << 2
                                << "SELECT COUNT(*) FROM author_tb WHERE user_gid='u2@zorvik' AND store='s1@zorvik'";
        QTest::newRow("card") << "SUserCard"
                              << "<item bjid='{U2}' store='{S}' card_number='C-2' status='1'/>"
                                 "<item bjid='ghost@zorvik' store='{S}' card_number='C-3'/>"
                              << 2 << "SELECT COUNT(*) FROM user_card_tb WHERE card_number='C-2'";
        QTest::newRow("page") << "SPage" << "<item name='good' store='{S}'/><item store='{S}' title='t'/>" << 1
                              << "SELECT COUNT(*) FROM page_tb WHERE name='good'";
        QTest::newRow("group author") << "SGroupAuthor"
                                      << "<item group_id='g1' page='good' status='1' store='{S}'/>"
                                         "<item group_id='nope' page='p' status='1' store='{S}'/>"
                                      << 2 << "SELECT COUNT(*) FROM group_author_tb WHERE page_name='good'";
        QTest::newRow("super user") << "SSuperUser"
                                    << "<item user='{U2}' status='1' store='{S}'/>"
                                       "<item user='ghost@zorvik' status='1' store='{S}'/>"
                                    << 1 << "SELECT COUNT(*) FROM super_user_tb WHERE user='u2@zorvik'";
        QTest::newRow("qr code") << "SQRCode"
                                 << QStringLiteral("<item id='good' bjid='{U}' prop='p'/><item id='bad' bjid='{U}' prop='%1'/>")
                                        .arg(QString(300, 'x'))
                                 << 2 << "SELECT COUNT(*) FROM qrcode_tb WHERE id='good'";
        QTest::newRow("ident") << "SIdent"
                               << QStringLiteral("<item id='good' bjid='{U}'/><item id='bad' bjid='{U}' ident='%1'/>")
                                      .arg(QString(300, 'x'))
                               << 2
                               << "SELECT COUNT(*) FROM ident_tb WHERE id='good'";
    }
    void failedRows()
    {
        QFETCH(QString, extension);
        QFETCH(QString, setItems);
        QFETCH(int, replyRows);
        QFETCH(QString, goodRowSql);
        const QString ns = StaffDescs::desc(extension).wire.ns;
        LogCapture log;
        const QDomElement r = m_t1->request(iq("set", ns, "{S}", setItems));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(r).size(), replyRows);
        QCOMPARE(m_server->database().scalar(goodRowSql).toInt(), 1);
        QVERIFY(!log.lines().isEmpty());
        QVERIFY(!log.contains("555-55-5555"));
        QVERIFY(!log.contains("987-65-4321"));
        if (extension == "SUserCard")
            QCOMPARE(values(r, "card_number").value(1), QStringLiteral("Something not right ..."));
    }

    // A store's counter: -1 before its first set, then one more per set,
    // also for a set without rows or whose rows all fail.
    void versionCounter()
    {
        const QString ns = "urn:xmpp:zvsuperuser";
        QDomElement r = m_t2->request(iq("get", ns, "{S2}", "<item store='{S2}'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("version"), QStringLiteral("-1"));
        r = m_t2->request(iq("set", ns, "{S2}", ""));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const int first = query(r).attribute("version").toInt();
        QCOMPARE(first, 0);
        r = m_t2->request(iq("set", ns, "{S2}", "<item user='ghost@zorvik' status='1' store='{S2}'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        QCOMPARE(query(r).attribute("version").toInt(), 1);
        r = m_t2->request(iq("get", ns, "{S2}", ""));
        QCOMPARE(query(r).attribute("version").toInt(), 1);
    }

    void employeeGetByPair()
    {
        staffRows();
        const QString ns = "urn:xmpp:zvemployee";
        // u1 works for s1 (written above); a pair that is not stored adds no row.
        const QDomElement r = m_t1->request(
            iq("get", ns, "{S}", "<item store='{S}' employee='{U}' status='x'/><item store='{S}' employee='s2@zorvik'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "employee"), QStringList{m_server->jid("u1")});
        QCOMPARE(values(r, "status"), QStringList{"A"});
        QCOMPARE(query(r).attribute("store"), m_server->jid("s1"));
    }

    void ssnOnlyForTheStore()
    {
        staffRows();
        const QString ns = "urn:xmpp:zvuserssn";
        const QString get = "<item bjid='{U}' store='{S}'/>";
        // The store itself and its owner read the number; a station of the store does not.
        QDomElement r = m_s1->request(iq("get", ns, "{S}", get));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "ssn"), QStringList{"123-45-6789"});
        TestStation owner;
        QVERIFY(owner.login("o1", m_server->domain(), "pw", m_server->port()));
        r = owner.request(iq("get", ns, "{S}", get));
        QCOMPARE(values(r, "ssn"), QStringList{"123-45-6789"});
        r = m_t1->request(iq("get", ns, "{S}", get));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY(!items(r).first().hasAttribute("ssn"));
        QCOMPARE(values(r, "status"), QStringList{"1"});
        // The person reads their own number.
        TestStation person;
        QVERIFY(person.login("u1", m_server->domain(), "pw", m_server->port()));
        r = person.request(iq("get", ns, "{S}", get));
        QCOMPARE(values(r, "ssn"), QStringList{"123-45-6789"});
        // A change is forwarded without the number.
        r = m_s1->request(iq("set", ns, "{S}", "<item bjid='{U}' store='{S}' ssn='111-22-3333' status='0'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The answer does not repeat the number either.
        QCOMPARE(items(r).size(), 1);
        QVERIFY(!TestStation::toText(r).contains("111-22-3333"));
        const QDomElement pushed = m_t1->waitFor(inNs(ns));
        QVERIFY(!pushed.isNull());
        QVERIFY(!items(pushed).first().hasAttribute("ssn"));
        QVERIFY(!TestStation::toText(pushed).contains("111-22-3333"));
        QCOMPARE(m_server->database().scalar("SELECT ssn FROM user_ssn_tb WHERE user_gid=?", {m_server->jid("u1")})
                     .toString(),
                 QStringLiteral("111-22-3333"));
    }

    // A station of s1 whose name Qt's case folding takes for a colleague's
    // ("Kim", the Kelvin sign, folds to kim) is another account to the
    // database: it reads no number of that colleague.
    void ssnNotForANameThatFoldsToAColleagues()
    {
        TestDatabase &db = m_server->database();
        const QString s1 = m_server->jid("s1"), kim = m_server->jid("kim");
        const QString kelvin = QString(QChar(0x212A)) + QStringLiteral("im");
        // Written by its bytes: the test's connection may not speak UTF-8.
        const QString hex = QString::fromLatin1(m_server->jid(kelvin).toUtf8().toHex());
        const QString name = QStringLiteral("CONVERT(UNHEX(?) USING utf8mb3)");
        if (db.count("user_tb", "gid=?", {kim}) == 0) {
            QVERIFY(m_server->createAccount("kim", "pw"));
            QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'A')", {s1, kim}));
            QVERIFY(db.exec("INSERT INTO user_ssn_tb (ssn, user_gid, store, status) VALUES ('222-33-4444', ?, ?, 1)",
                            {kim, s1}));
            QVERIFY(db.exec(QStringLiteral("INSERT INTO user_tb (gid, password) VALUES (%1, AES_ENCRYPT('pw', ?))").arg(name),
                            {hex, m_server->server()->passwordKey()}));
            QVERIFY(db.exec(QStringLiteral("INSERT INTO station_tb (store, station, status) VALUES (?, %1, 'CONNECT')").arg(name),
                            {s1, hex}));
        }
        // Two accounts to the database.
        QCOMPARE(db.count("user_tb", QStringLiteral("gid=%1 OR gid=?").arg(name), {hex, kim}), 2);
        TestStation st;
        QVERIFY(st.login(kelvin, m_server->domain(), "pw", m_server->port()));
        const QDomElement r = st.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvuserssn' store='%1'>"
                                                        "<item bjid='%2' store='%1'/></query></iq>").arg(s1, kim));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY2(!items(r).first().hasAttribute("ssn"), qPrintable(TestStation::toText(r)));
        // kim reads her own.
        TestStation own;
        QVERIFY(own.login("kim", m_server->domain(), "pw", m_server->port()));
        QCOMPARE(values(own.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvuserssn' store='%1'>"
                                                   "<item bjid='%2' store='%1'/></query></iq>").arg(s1, kim)), "ssn"),
                 QStringList{"222-33-4444"});
    }

    void authorGrantStaysWithItsStore()
    {
        staffRows();
        // s2 has its own station; a grant s1 wrote for (u1, orders) is not s2's to change.
        const QString ns = "urn:xmpp:zvauthor";
        QVERIFY(m_server->database().exec("UPDATE author_tb SET status=1 WHERE user_gid=? AND page_name='orders'",
                                          {m_server->jid("u1")}));
        const QDomElement r = m_t2->request(iq("set", ns, "{S2}", "<item jid='{U}' page='orders' status='0'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database()
                     .scalar("SELECT CONCAT(store, '/', status) FROM author_tb WHERE user_gid=? AND page_name='orders'",
                             {m_server->jid("u1")})
                     .toString(),
                 m_server->jid("s1") + "/1");
        // The get answers the query store's grants, whatever the rows.
        const QDomElement g = m_t2->request(iq("get", ns, "{S2}", "<item jid='{U}' page='orders'/>"));
        QCOMPARE(g.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(g).isEmpty());
    }

    void cardAndCodeUniqueness_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("attr");
        QTest::addColumn<QString>("used");
        QTest::newRow("card") << "SUserCard" << "card_number" << "Card used";
        QTest::newRow("code") << "SUserCode" << "code_number" << "Code used by existing user ...";
    }
    void cardAndCodeUniqueness()
    {
        QFETCH(QString, extension);
        QFETCH(QString, attr);
        QFETCH(QString, used);
        const QString ns = StaffDescs::desc(extension).wire.ns;
        const QString table = StaffDescs::desc(extension).table;
        auto row = [&](const QString &user, const QString &store, const QString &number, const QString &status) {
            return QStringLiteral("<item bjid='%1' store='%2' %3=\"%4\" status='%5'/>")
                .arg(user, store, attr, number, status);
        };
        auto holderOf = [&](const QString &user) {
            return m_server->database()
                .scalar(QStringLiteral("SELECT %1 FROM %2 WHERE user_gid=? AND store=?").arg(attr, table),
                        {m_server->jid(user), m_server->jid("s1")})
                .toString();
        };
        // u1 holds "O'Neil-7" in s1.
        QDomElement r = m_s1->request(iq("set", ns, "{S}", row("{U}", "{S}", "O'Neil-7", "1")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(holderOf("u1"), QStringLiteral("O'Neil-7"));
        const QString before = holderOf("u2");
        // The same number for u2, as sent, in other case, with blanks: refused.
        for (const QString &n : {QStringLiteral("O'Neil-7"), QStringLiteral("o'neil-7"), QStringLiteral(" O'NEIL-7 ")}) {
            LogCapture log;
            r = m_s1->request(iq("set", ns, "{S}", row("{U2}", "{S}", n, "1")));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(values(r, attr), QStringList{used});
            QCOMPARE(holderOf("u2"), before);
            if (extension == "SUserCode")
                QVERIFY(log.contains("Code Used by : "));
        }
        // u1 sending their own number again changes nothing, even the status.
        r = m_s1->request(iq("set", ns, "{S}", row("{U}", "{S}", "O'Neil-7", "0")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database()
                     .scalar(QStringLiteral("SELECT status FROM %1 WHERE user_gid=? AND store=?").arg(table),
                             {m_server->jid("u1"), m_server->jid("s1")})
                     .toInt(),
                 1);
        // Another store may hand out the same number.
        TestStation s2;
        QVERIFY(s2.login("s2", m_server->domain(), "pw", m_server->port()));
        r = s2.request(iq("set", ns, "{S2}", row("{U2}", "{S2}", "O'Neil-7", "1")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Two rows of one request for the same new number: the second is refused.
        r = m_s1->request(iq("set", ns, "{S}", row("{U2}", "{S}", "N-9", "1") + row("{U}", "{S}", "N-9", "1")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The number written is not answered; the refused row names why.
        QCOMPARE(values(r, attr), (QStringList{QString(), used}));
        QVERIFY(!TestStation::toText(r).contains("N-9"));
        QCOMPARE(holderOf("u1"), QStringLiteral("O'Neil-7"));
        // The other station hears of the refused set as well, with its version.
        const QDomElement pushed = m_t1->waitFor([&](const QDomElement &e) { return e.attribute("id") == r.attribute("id"); });
        QVERIFY(!pushed.isNull());
        QCOMPARE(query(pushed).attribute("version"), query(r).attribute("version"));
    }

    void identMissingIdIsError()
    {
        staffRows();
        const QDomElement r = m_t1->request(
            iq("get", "urn:xmpp:zvident", "", "<item id='good' bjid='someone'/><item id='missing'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "id"), QStringList{"good"});
        QCOMPARE(values(r, "bjid"), QStringList{m_server->jid("u1")});
        // QR codes: a missing id is simply not answered.
        const QDomElement q = m_t1->request(
            iq("get", "urn:xmpp:zvqrcode", "", "<item id='good'/><item id='missing'/>"));
        QCOMPARE(q.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(q, "id"), QStringList{"good"});
    }

    void pageKeepsCreatedOn()
    {
        staffRows();
        const QString ns = "urn:xmpp:zvpage";
        QVERIFY(m_server->database().exec("UPDATE page_tb SET created_on='2001-02-03 04:05:06' WHERE name='home'"));
        const QDomElement r = m_t1->request(iq("set", ns, "", "<item name='home' store='{S}' title='New'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QVariantMap row = m_server->database().rows("SELECT * FROM page_tb WHERE name='home'").value(0);
        QCOMPARE(row.value("title").toString(), QStringLiteral("New"));
        QCOMPARE(row.value("created_on").toDateTime().toString("yyyy"), QStringLiteral("2001"));
    }

    void searches_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("qr codes") << "urn:xmpp:zvqrcodesearch" << "SELECT id FROM qrcode_tb WHERE id='good'"
                                  << "result" << QStringList{"good"};
        QTest::newRow("identities") << "urn:xmpp:zvidentsearch" << "SELECT id FROM ident_tb WHERE id IN ('good','x')"
                                    << "result" << QStringList{"good"};
        QTest::newRow("users") << "urn:xmpp:zvusersearch" << "SELECT id FROM user_tb WHERE gid='s1@zorvik'"
                               << "result" << QStringList{"#s1"};
        QTest::newRow("empty") << "urn:xmpp:zvusersearch" << "" << "result" << QStringList{};
        QTest::newRow("employees") << "urn:xmpp:zvemployeesearch" << "WHERE store='s2@zorvik'" << "result"
                                   << QStringList{};
        QTest::newRow("employees of s1") << "urn:xmpp:zvemployeesearch" << "WHERE store='s1@zorvik' AND employee LIKE 'u1%'"
                                         << "result" << QStringList{"u1@zorvik"};
    }
    void searches()
    {
        staffRows();
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QString, type);
        QFETCH(QStringList, ids);
        if (ids == QStringList{"#s1"})
            ids = QStringList{m_server->database().scalar("SELECT id FROM user_tb WHERE gid='s1@zorvik'").toString()};
        // A code is read by the accounts of its person's stores: this one is the station's own.
        m_server->database().exec("UPDATE qrcode_tb SET bjid=? WHERE id='good'", {m_t1->bareJid()});
        const QDomElement r = m_t1->request(
            QStringLiteral("<iq type='get'><query xmlns='%1' sql=\"%2\"/></iq>").arg(ns, sql.toHtmlEscaped()));
        QCOMPARE(r.attribute("type"), type);
        QCOMPARE(values(r, "id"), ids);
        QCOMPARE(m_server->database().count("qrcode_tb", "id='good'"), 1);
    }

    // Every line of the log file (debug lines and the stanza traffic) for
    // the writes, reads and searches of login cards and codes.
    void loginSecretsNeverLogged_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("attr");
        QTest::newRow("card") << "SUserCard" << "card_number";
        QTest::newRow("code") << "SUserCode" << "code_number";
    }
    void loginSecretsNeverLogged()
    {
        QFETCH(QString, extension);
        QFETCH(QString, attr);
        const SEntityDesc desc = StaffDescs::desc(extension);
        const QString held = extension == "SUserCard" ? "LC88123456" : "C0DE-7781";
        const QString other = extension == "SUserCard" ? "LC55667788" : "C0DE-9902";
        auto row = [&](const QString &user, const QString &number) {
            return QStringLiteral("<item bjid='%1' store='{S}' %2='%3' status='1'/>").arg(user, attr, number);
        };
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ZVLog::setLogPath(dir.path());
        ZVLog::initGlobalLogger();
        ZVLog::redirectDebugInfo();
        // Written, refused as used by someone else, refused by the database,
        // read back, and named in a search.
        QDomElement r = m_s1->request(iq("set", desc.wire.ns, "{S}", row("{U}", held)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_s1->request(iq("set", desc.wire.ns, "{S}", row("{U2}", held)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = m_s1->request(iq("set", desc.wire.ns, "{S}", row("nobody@zorvik", other)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = m_t1->request(iq("get", desc.wire.ns, "{S}", ""));
        QVERIFY(values(r, attr).contains(held));
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvusersearch' sql=\"%1\"/></iq>")
                              .arg(QStringLiteral("SELECT user_gid AS id FROM %1 WHERE %2='%3'")
                                       .arg(desc.table, attr, held)
                                       .toHtmlEscaped()));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        ZVLog::flush();
        ZVLog::useDefaultDebugInfo();
        QFile f(ZVLog::currentFile());
        QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY2(text.contains(QStringLiteral("error inserting user")), "the failed write is logged");
        QVERIFY2(text.contains(attr + QStringLiteral("=\"***\"")), "the stanza traffic is logged, masked");
        // Not even the last digits, as payment cards keep them.
        for (const QString &number : {held, other, "***" + held.right(4), "***" + other.right(4)})
            QVERIFY2(!text.contains(number), qPrintable(number));
    }
};

QTEST_GUILESS_MAIN(TestStaff)
#include "tst_staff.moc"
