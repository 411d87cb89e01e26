// A person's address and phones, through real stations of two stores: they
// go to the person, to the stores it is tied to by more than the store's own
// word, and to operators, whichever road reads them (the address look-ups,
// a vCard get, the store forward of a vCard set, the driver report).
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "database/zvaccounttables.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
using zvstanza::query;

std::function<bool(const QDomElement &)> vcardIq(const QString &type)
{
    return [type](const QDomElement &e) {
        return e.tagName() == "iq" && e.attribute("type") == type && !e.firstChildElement("vCard").isNull();
    };
}

QStringList phonesOf(const QDomElement &iq)
{
    QStringList out;
    const QDomElement card = iq.firstChildElement("vCard");
    // Each phone comes as "TEL" and again as "PHONE": the stations' name.
    for (QDomElement e = card.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() == "PHONE")
            out << e.firstChildElement("NUMBER").text();
    return out;
}

QStringList streetsOfCard(const QDomElement &iq)
{
    QStringList out;
    const QDomElement card = iq.firstChildElement("vCard");
    for (QDomElement e = card.firstChildElement("ADR"); !e.isNull(); e = e.nextSiblingElement("ADR"))
        out << e.firstChildElement("STREET").text();
    return out;
}
} // namespace

class TestPersonAddress : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QString jid(const QString &u) const { return m_server->jid(u); }

    // Each person's vCard as the person sets it through its own station.
    bool setCard(const QString &user, const QString &given, const QString &phone, const QStringList &streets)
    {
        TestStation st;
        if (!st.login(user, m_server->domain(), "pw", m_server->port()))
            return false;
        QString adr;
        for (const QString &s : streets)
            adr += QStringLiteral("<ADR><%1/><STREET>%2</STREET><LOCALITY>Town of %3</LOCALITY></ADR>")
                       .arg(adr.isEmpty() ? "HOME" : "WORK", s, given);
        const QDomElement r = st.request(QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>%1</GIVEN></N>"
                                                        "<TEL><CELL/><NUMBER>%2</NUMBER></TEL>%3</vCard></iq>")
                                             .arg(given, phone, adr));
        return r.attribute("type") == "set";
    }

    QStringList lookup(const QString &who, const QString &kind, const QString &json, QString *type = nullptr,
                       QStringList *owners = nullptr)
    {
        TestStation st;
        if (!st.login(who, m_server->domain(), "pw", m_server->port()))
            return {QStringLiteral("login failed")};
        QDomElement q = TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch'/></iq>");
        q.firstChildElement("query").setAttribute("kind", kind);
        q.firstChildElement("query").setAttribute("sql", json);
        const QDomElement r = st.request(TestStation::toText(q));
        if (type)
            *type = r.attribute("type");
        QStringList streets;
        for (const QDomElement &i : items(r)) {
            const QJsonObject a = QJsonDocument::fromJson(i.attribute("id").toUtf8()).object();
            streets << a.value("street").toString();
            if (owners)
                *owners << a.value("bjid").toString();
        }
        return streets;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().operators({"op"}).twoStores().accounts({"custb", "lone"}));
        if (!m_server)
            return;
        TestDatabase &db = m_server->database();
        // custb is store B's customer (a row B wrote); store A names custb
        // in rows of its own: an employee row and a customer row that
        // custb never agreed to.
        QVERIFY(db.exec("INSERT INTO customer_tb (id, kind, bjid, store) VALUES ('cub', 'MEMBER', ?, ?), "
                        "('cua', 'MEMBER', ?, ?)",
                        {jid("custb"), jid("storeb"), jid("custb"), jid("storea")}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {jid("storea"), jid("custb")}));

        // custb's "5 Oak Street" is the newest row of that street.
        QVERIFY(setCard("empa", "Ada", "555-3000", {"5 Oak Street"}));
        QVERIFY(setCard("empb", "Ben", "555-2000", {"3 Elm Road"}));
        QVERIFY(setCard("lone", "Lou", "555-4000", {"9 Pine Way"}));
        QVERIFY(setCard("custb", "Cal", "555-1000", {"7 Birch Lane", "5 Oak Street"}));
        QVERIFY(db.exec("UPDATE vcard_address_tb SET created_on = '2020-01-01 00:00:00' WHERE jid = ?", {jid("empa")}));
        QVERIFY(db.exec("UPDATE vcard_address_tb SET created_on = '2021-01-01 00:00:00' WHERE jid = ?", {jid("empb")}));
        QVERIFY(db.exec("UPDATE vcard_address_tb SET created_on = '2022-01-01 00:00:00' WHERE jid = ?", {jid("lone")}));
        QVERIFY(db.exec("UPDATE vcard_address_tb SET created_on = '2023-01-01 00:00:00' WHERE jid = ? AND type = 1", {jid("custb")}));
        QVERIFY(db.exec("UPDATE vcard_address_tb SET created_on = '2023-06-01 00:00:00' WHERE jid = ? AND type = 2", {jid("custb")}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    // Whatever a look-up text matches, the answer holds the addresses of the
    // people the sender reaches; one item per street among those.
    void lookups_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("streets");
        QTest::addColumn<QStringList>("owners");
        const QString every = R"({"str":"","limit":50})";
        const QString e = "ADDRESSBYSTRING", p = "ADDRESSBYPHONE";
        QTest::newRow("A's till, every street: A's employee only")
            << "tilla" << e << every << QStringList{"5 Oak Street"} << QStringList{jid("empa")};
        QTest::newRow("A's store account, every street")
            << "storea" << e << every << QStringList{"5 Oak Street"} << QStringList{jid("empa")};
        QTest::newRow("B's till, every street: B's employee only")
            << "tillb" << e << every << QStringList{"3 Elm Road"} << QStringList{jid("empb")};
        QTest::newRow("an account of no store: its own")
            << "lone" << e << every << QStringList{"9 Pine Way"} << QStringList{jid("lone")};
        QTest::newRow("nobody's own: none") << "nobody" << e << every << QStringList{} << QStringList{};
        QTest::newRow("the customer: its own two")
            << "custb" << e << every << QStringList{"5 Oak Street", "7 Birch Lane"}
            << QStringList{jid("custb"), jid("custb")};
        QTest::newRow("operator: everyone's, one per street")
            << "op" << e << every << QStringList{"5 Oak Street", "7 Birch Lane", "9 Pine Way", "3 Elm Road"}
            << QStringList{jid("custb"), jid("custb"), jid("lone"), jid("empb")};
        QTest::newRow("A's till, a street of B's customer")
            << "tilla" << e << R"({"str":"birch","limit":5})" << QStringList{} << QStringList{};
        QTest::newRow("A's till, B's employee's street")
            << "tilla" << e << R"({"str":"Elm","limit":5})" << QStringList{} << QStringList{};
        QTest::newRow("A's till, a street it shares with B's customer: its own row")
            << "tilla" << e << R"({"str":"oak","limit":5})" << QStringList{"5 Oak Street"} << QStringList{jid("empa")};
        QTest::newRow("A's till, the phone of B's customer")
            << "tilla" << p << R"({"phone":"555-1000","limit":5})" << QStringList{} << QStringList{};
        QTest::newRow("A's till, the phone of B's employee")
            << "tilla" << p << R"({"phone":"555-2000","limit":5})" << QStringList{} << QStringList{};
        QTest::newRow("A's till, its employee's phone")
            << "tilla" << p << R"({"phone":"555-3000","limit":5})" << QStringList{"5 Oak Street"} << QStringList{jid("empa")};
        QTest::newRow("B's till, its own customer's phone (B's word only)")
            << "tillb" << p << R"({"phone":"555-1000","limit":5})" << QStringList{} << QStringList{};
        QTest::newRow("B's till, its employee's phone")
            << "tillb" << p << R"({"phone":"555-2000","limit":5})" << QStringList{"3 Elm Road"} << QStringList{jid("empb")};
        QTest::newRow("an account of no store, another's phone")
            << "nobody" << p << R"({"phone":"555-4000","limit":5})" << QStringList{} << QStringList{};
        QTest::newRow("operator, the customer's phone")
            << "op" << p << R"({"phone":"555-1000","limit":5})" << QStringList{"5 Oak Street", "7 Birch Lane"}
            << QStringList{jid("custb"), jid("custb")};
    }
    void lookups()
    {
        QFETCH(QString, who);
        QFETCH(QString, kind);
        QFETCH(QString, json);
        QFETCH(QStringList, streets);
        QFETCH(QStringList, owners);
        QString type;
        QStringList gotOwners;
        const QStringList got = lookup(who, kind, json, &type, &gotOwners);
        QCOMPARE(type, QStringLiteral("result"));
        QCOMPARE(got, streets);
        QCOMPARE(gotOwners, owners);
    }

    // The delivery road: B's till makes a customer account through the
    // server, writes its vCard (signed in as the customer, with the password
    // it gave it) and its customer row; another till of B finds the address
    // by phone and by street, A's till finds nothing.
    void deliveryRoad()
    {
        QVERIFY(m_server->enrol("storeb", {"tillb2"}));
        TestStation till;
        QVERIFY(till.login("tillb", m_server->domain(), "pw", m_server->port()));
        const QString customer = jid("deliv");
        QDomElement r = till.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                                    "<item bjid='%1' passcode='Cust-1'/></query></iq>").arg(customer));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        TestStation card;
        QVERIFY(card.login("deliv", m_server->domain(), "Cust-1", m_server->port()));
        r = card.request(QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Dee</GIVEN></N>"
                                        "<TEL><CELL/><NUMBER>555-8000</NUMBER></TEL>"
                                        "<ADR><HOME/><STREET>12 Maple Drive</STREET><LOCALITY>Town</LOCALITY></ADR></vCard></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("set"));
        r = till.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcustomer' store='%1'>"
                                        "<item id='cdeliv' kind='MEMBER' bjid='%2' store='%1'/></query></iq>")
                             .arg(jid("storeb"), customer));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        const QString byPhone = R"({"phone":"555-8000","limit":5})";
        const QString byStreet = R"({"str":"maple","limit":5})";
        QStringList owners;
        QCOMPARE(lookup("tillb2", "ADDRESSBYPHONE", byPhone, nullptr, &owners), QStringList{"12 Maple Drive"});
        QCOMPARE(owners, QStringList{customer});
        QCOMPARE(lookup("tillb2", "ADDRESSBYSTRING", byStreet), QStringList{"12 Maple Drive"});
        QCOMPARE(lookup("tilla", "ADDRESSBYPHONE", byPhone), QStringList{});
        QCOMPARE(lookup("tilla", "ADDRESSBYSTRING", byStreet), QStringList{});
        // A customer B only lists (custb made itself) stays out of reach.
        QCOMPARE(lookup("tillb2", "ADDRESSBYPHONE", R"({"phone":"555-1000","limit":5})"), QStringList{});
    }

    // A customer follows the store it was made for, not the employee who
    // made it: B's employee makes a customer with B's customer row; B lets
    // the employee go and still finds the address, the employee no longer
    // does; store C takes the employee on, on its own word, and names the
    // customer in a row of its own: C finds nothing of it.
    void customerStaysWithTheStore()
    {
        StoreTills::Plan plan;
        plan.accounts({"empx"}).employees("storeb", {"empx"}).store("storec", {"tillc"}).employees("storec", {});
        QVERIFY(m_stores.add(plan));
        const QString customer = jid("custx");
        const QString byPhone = R"({"phone":"555-9100","limit":5})";
        const QString byStreet = R"({"str":"cedar","limit":5})";
        {
            TestStation emp;
            QVERIFY(emp.login("empx", m_server->domain(), "pw", m_server->port()));
            QDomElement r = emp.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                                       "<item bjid='%1' passcode='Cust-9'/></query></iq>").arg(customer));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            TestStation card;
            QVERIFY(card.login("custx", m_server->domain(), "Cust-9", m_server->port()));
            r = card.request(QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Cy</GIVEN></N>"
                                            "<TEL><CELL/><NUMBER>555-9100</NUMBER></TEL>"
                                            "<ADR><HOME/><STREET>4 Cedar Court</STREET><LOCALITY>Town</LOCALITY></ADR>"
                                            "</vCard></iq>"));
            QCOMPARE(r.attribute("type"), QStringLiteral("set"));
            r = emp.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcustomer' store='%1'>"
                                           "<item id='cx-b' kind='MEMBER' bjid='%2' store='%1'/></query></iq>")
                                .arg(jid("storeb"), customer));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        QCOMPARE(lookup("tillb", "ADDRESSBYPHONE", byPhone), QStringList{"4 Cedar Court"});
        QCOMPARE(lookup("empx", "ADDRESSBYPHONE", byPhone), QStringList{"4 Cedar Court"});

        // B lets the employee go on its own road.
        TestStation storeb;
        QVERIFY(storeb.login("storeb", m_server->domain(), "pw", m_server->port()));
        QDomElement r = storeb.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                                      "<item store='%1' employee='%2' status='DELETE'/></query></iq>")
                                           .arg(jid("storeb"), jid("empx")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(lookup("tillb", "ADDRESSBYPHONE", byPhone), QStringList{"4 Cedar Court"});
        QCOMPARE(lookup("tillb", "ADDRESSBYSTRING", byStreet), QStringList{"4 Cedar Court"});
        QCOMPARE(lookup("storeb", "ADDRESSBYPHONE", byPhone), QStringList{"4 Cedar Court"});
        QCOMPARE(lookup("empx", "ADDRESSBYPHONE", byPhone), QStringList{});

        // C takes the employee on and lists the customer.
        TestStation storec;
        QVERIFY(storec.login("storec", m_server->domain(), "pw", m_server->port()));
        r = storec.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                          "<item store='%1' employee='%2' status='ACTIVE'/></query></iq>")
                               .arg(jid("storec"), jid("empx")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = storec.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcustomer' store='%1'>"
                                          "<item id='cx-c' kind='MEMBER' bjid='%2' store='%1'/></query></iq>")
                               .arg(jid("storec"), customer));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(lookup("tillc", "ADDRESSBYPHONE", byPhone), QStringList{});
        QCOMPARE(lookup("tillc", "ADDRESSBYSTRING", byStreet), QStringList{});
        QCOMPARE(lookup("empx", "ADDRESSBYPHONE", byPhone), QStringList{});
        // Nor does C take the customer's account on as its own: it is held
        // for B, whoever enrols it for C (its maker included).
        TestStation maker;
        QVERIFY(maker.login("empx", m_server->domain(), "pw", m_server->port()));
        for (TestStation *enroller : {&maker, &storec}) {
            r = enroller->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                                 "<item store='%1' employee='%2' status='ACTIVE'/></query></iq>")
                                      .arg(jid("storec"), customer));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        }
        QCOMPARE(m_server->database().count("store_employee_tb", "employee=?", {customer}), 0);
        QCOMPARE(m_server->database().count("account_consent_tb", "account=?", {customer}), 0);
        QCOMPARE(lookup("tillc", "ADDRESSBYPHONE", byPhone), QStringList{});
        // The maker, an owner of C now by both sides' word, names the
        // customer an owner of C: an invitation, which takes nothing from B.
        auto ownerIq = [&](const QString &owner) {
            return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstore'>"
                                  "<item owner='%2' store='%1' status='ACTIVE'/></query></iq>").arg(jid("storec"), owner);
        };
        QCOMPARE(storec.request(ownerIq(jid("empx"))).attribute("type"), QStringLiteral("result"));
        QCOMPARE(maker.request(ownerIq(jid("empx"))).attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().count("store_tb", "store=? AND owner=?", {jid("storec"), jid("empx")}), 1);
        QCOMPARE(maker.request(ownerIq(customer)).attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().count("store_tb", "owner=?", {customer}), 0);
        QCOMPARE(lookup("tillb", "ADDRESSBYPHONE", byPhone), QStringList{"4 Cedar Court"});
        TestStation tillc;
        QVERIFY(tillc.login("tillc", m_server->domain(), "pw", m_server->port()));
        r = tillc.request(QStringLiteral("<iq type='get' to='%1'><vCard xmlns='vcard-temp'/></iq>").arg(customer));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(phonesOf(r), QStringList{});
        QCOMPARE(streetsOfCard(r), QStringList{});
        // And a station text of C reads nothing of the card either.
        QDomElement q = TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch'/></iq>");
        q.firstChildElement("query").setAttribute(
            "sql", QStringLiteral("SELECT jid AS id FROM vcard_address_tb WHERE street LIKE '%Cedar%'"));
        r = tillc.request(TestStation::toText(q));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 0);
        // B's station text still reads it.
        TestStation tillb;
        QVERIFY(tillb.login("tillb", m_server->domain(), "pw", m_server->port()));
        r = tillb.request(TestStation::toText(q));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        // The customer is B's alone, as made.
        QCOMPARE(m_server->database().count("account_made_for_tb", "account=?", {customer}), 1);
    }

    // A database of an earlier version: the accounts made through the server
    // before their stores were kept get the stores that reached them as
    // customers then, and the promotion parts claimed before the stores of a
    // part were kept get their writer's stores. Once: a later start adds
    // nothing.
    void storesOfEarlierRows()
    {
        TestDatabase &db = m_server->database();
        const QString B = jid("storeb");
        QVERIFY(db.exec("DROP TABLE account_made_for_tb"));
        QVERIFY(db.exec("INSERT INTO account_origin_tb (account, created_by, way) VALUES (?, ?, 'client'), "
                        "(?, ?, 'client'), (?, '', 'registration')",
                        {jid("old1"), jid("empb"), jid("old2"), jid("lone"), jid("old3")}));
        QVERIFY(db.exec("INSERT INTO promotion_part_owner_tb (part, id, owner) VALUES ('discount_tb', 'DI-OLD1', ?), "
                        "('discount_tb', 'DI-OLD2', ?)",
                        {jid("empb"), jid("lone")}));
        QSqlDatabase conn = db.db();
        QCOMPARE(ZVAccountTables::create(conn), QString());
        QCOMPARE(db.count("account_made_for_tb", "account=? AND store=?", {jid("old1"), B}), 1);
        QCOMPARE(db.count("account_made_for_tb", "account=? AND store=?", {jid("old1"), jid("empb")}), 1);
        QCOMPARE(db.count("account_made_for_tb", "account=?", {jid("old2")}), 1); // its creator alone
        QCOMPARE(db.count("account_made_for_tb", "account=?", {jid("old3")}), 0);
        QCOMPARE(db.count("promotion_part_store_tb", "part='discount_tb' AND id='DI-OLD1'", {}), 1);
        QCOMPARE(db.count("promotion_part_store_tb", "part='discount_tb' AND id='DI-OLD1' AND store=?", {B}), 1);
        QCOMPARE(db.count("promotion_part_store_tb", "part='discount_tb' AND id='DI-OLD2'", {}), 0);

        // A second start finds the table and adds nothing.
        QVERIFY(db.exec("INSERT INTO account_origin_tb (account, created_by, way) VALUES (?, ?, 'client')",
                        {jid("old4"), jid("empb")}));
        QCOMPARE(ZVAccountTables::create(conn), QString());
        QCOMPARE(db.count("account_made_for_tb", "account=?", {jid("old4")}), 0);
    }

    // A vCard get answers everyone the names; the phones and addresses only
    // to whom the person's records go, however the JID is spelt.
    void vcardGet_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("reached");
        QTest::newRow("A's till, B's customer") << "tilla" << jid("custb") << "Cal" << false;
        QTest::newRow("A's till, B's employee") << "tilla" << jid("empb") << "Ben" << false;
        QTest::newRow("A's till, B's employee in capitals") << "tilla" << jid("EMPB") << "Ben" << false;
        QTest::newRow("A's till, an account of no store") << "tilla" << jid("lone") << "Lou" << false;
        QTest::newRow("A's till, its employee") << "tilla" << jid("empa") << "Ada" << true;
        QTest::newRow("A's till, its employee otherwise spelt") << "tilla" << jid("EmpA") << "Ada" << true;
        QTest::newRow("B's till, its employee") << "tillb" << jid("empb") << "Ben" << true;
        QTest::newRow("B's till, its customer") << "tillb" << jid("custb") << "Cal" << false;
        QTest::newRow("an account of no store, another") << "nobody" << jid("lone") << "Lou" << false;
        QTest::newRow("a person, itself by its JID") << "lone" << jid("lone") << "Lou" << true;
        QTest::newRow("a person, itself") << "lone" << QString() << "Lou" << true;
        QTest::newRow("operator, the customer") << "op" << jid("custb") << "Cal" << true;
    }
    void vcardGet()
    {
        QFETCH(QString, who);
        QFETCH(QString, to);
        QFETCH(QString, given);
        QFETCH(bool, reached);
        TestStation st;
        QVERIFY(st.login(who, m_server->domain(), "pw", m_server->port()));
        const QString toAttr = to.isEmpty() ? QString() : QStringLiteral(" to='%1'").arg(to);
        const QDomElement r = st.request(QStringLiteral("<iq type='get'%1><vCard xmlns='vcard-temp'/></iq>").arg(toAttr));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(r.firstChildElement("vCard").firstChildElement("N").firstChildElement("GIVEN").text(), given);
        QCOMPARE(phonesOf(r).isEmpty(), !reached);
        QCOMPARE(streetsOfCard(r).isEmpty(), !reached);
    }

    // A vCard set is forwarded to the stations of the stores that employ its
    // owner; a store whose employee row the owner never agreed to gets the
    // vCard without its phones and addresses.
    void vcardForward()
    {
        TestStation tilla, tillb, custb, empb;
        QVERIFY(tilla.login("tilla", m_server->domain(), "pw", m_server->port()));
        QVERIFY(tillb.login("tillb", m_server->domain(), "pw", m_server->port()));
        QVERIFY(custb.login("custb", m_server->domain(), "pw", m_server->port()));
        QVERIFY(empb.login("empb", m_server->domain(), "pw", m_server->port()));
        tilla.receivesNothing(100);
        tillb.receivesNothing(100);
        tilla.clear();
        tillb.clear();

        QDomElement r = custb.request("<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Cal</GIVEN></N>"
                                      "<TEL><CELL/><NUMBER>555-1000</NUMBER></TEL>"
                                      "<ADR><HOME/><STREET>7 Birch Lane</STREET></ADR></vCard></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("set"));
        QCOMPARE(phonesOf(r), QStringList{"555-1000"}); // the owner's answer is whole
        const QDomElement toA = tilla.waitFor(vcardIq("set"));
        QVERIFY(!toA.isNull());
        QCOMPARE(toA.firstChildElement("vCard").firstChildElement("N").firstChildElement("GIVEN").text(), QStringLiteral("Cal"));
        QCOMPARE(phonesOf(toA), QStringList{});
        QCOMPARE(streetsOfCard(toA), QStringList{});
        QVERIFY(tillb.receivesNothing(200)); // B employs custb in no row

        r = empb.request("<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Ben</GIVEN></N>"
                         "<TEL><CELL/><NUMBER>555-2000</NUMBER></TEL>"
                         "<ADR><HOME/><STREET>3 Elm Road</STREET></ADR></vCard></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("set"));
        const QDomElement toB = tillb.waitFor(vcardIq("set"));
        QVERIFY(!toB.isNull());
        QCOMPARE(phonesOf(toB), QStringList{"555-2000"});
        QCOMPARE(streetsOfCard(toB), QStringList{"3 Elm Road"});
        QVERIFY(tilla.receivesNothing(200));
    }

    // The driver report lists a customer's address through relation rows of
    // the sender's stores, and only of a person the sender reaches: a
    // customer row and a relation that A wrote itself reach nobody.
    void driverReportAddresses()
    {
        TestDatabase &db = m_server->database();
        if (db.count("order_tb", "order_id LIKE 'pa%'", {}) == 0) {
            QVERIFY(db.exec("INSERT INTO order_tb (order_id, store, status, open, kind, created_on) VALUES "
                            "('pa1', ?, 'PAID', 0, 'DELIVERY', '2024-03-09 18:00:00'), "
                            "('pa2', ?, 'PAID', 0, 'DELIVERY', '2024-03-09 18:10:00'), "
                            "('pa3', ?, 'PAID', 0, 'DELIVERY', '2024-03-09 18:20:00')",
                            {jid("storea"), jid("storea"), jid("storea")}));
            // A relates its orders to B's customer, to its own employee and
            // to B's employee (spelt in capitals).
            QVERIFY(db.exec("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) VALUES "
                            "('pr1', 'pa1', ?, ?, 'OPEN_ORDER_2_CUSTOMER', 0), "
                            "('pr2', 'pa2', ?, ?, 'OPEN_ORDER_2_CUSTOMER', 0), "
                            "('pr3', 'pa3', ?, ?, 'OPEN_ORDER_2_CUSTOMER', 0)",
                            {jid("custb"), jid("storea"), jid("empa"), jid("storea"), jid("EMPB"), jid("storea")}));
        }
        TestStation st;
        QVERIFY(st.login("tilla", m_server->domain(), "pw", m_server->port()));
        QDomElement q = TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport'/></iq>");
        q.firstChildElement("query").setAttribute("sql", QStringLiteral("WHERE store='%1' AND order_id LIKE 'pa%'").arg(jid("storea")));
        q.firstChildElement("query").setAttribute("request", R"({"call": "generateDriverReport"})");
        const QDomElement r = st.request(TestStation::toText(q));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QJsonObject rep = QJsonDocument::fromJson(query(r).attribute("report").toUtf8()).object();
        QCOMPARE(rep.value("order_info").toArray().size(), 3);
        QStringList got;
        for (const QJsonValue &c : rep.value("cust_info").toArray())
            got << c.toObject().value("cust_id").toString();
        QCOMPARE(got, QStringList{jid("empa")});
    }
};

QTEST_GUILESS_MAIN(TestPersonAddress)
#include "tst_personaddress.moc"
