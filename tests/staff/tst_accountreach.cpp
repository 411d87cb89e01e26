// Which accounts a store reaches, through real stations of two stores: a
// store never enrols another store's account, owner or station; the
// personal rows of an account (caller ids, settings, coordinates) reach a
// store's stations, by search or by id, only for an account of that store
// alone whose tie to it the store did not write on its own word alone.
#include <QJsonArray>
#include <QtTest>

#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
}

class TestAccountReach : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_tillA = nullptr; // a till of store A
    TestStation *m_empA = nullptr;  // an employee of store A
    TestStation *m_storeA = nullptr;
    QString A, B, tillA, tillB, empA;

    bool exec(const QString &sql, const QVariantList &binds = {}) { return m_server->database().exec(sql, binds); }

    QStringList ids(const QDomElement &iq)
    {
        QStringList out;
        for (const QDomElement &e : items(iq))
            out << e.attribute("id");
        out.sort();
        return out;
    }

    // What a till of A finds of the personal rows, by search.
    QStringList callerIds() { return ids(sqlSearch(m_tillA, "urn:xmpp:zvcalleridsearch", "WHERE 1=1")); }
    QStringList settingOwners()
    {
        return ids(sqlSearch(m_tillA, "urn:xmpp:zvsettingssearch", "SELECT CONCAT(bjid, '/', name) AS id FROM settings_tb"));
    }

    // The gets by key of B's records, as a till of A: settings refused (an
    // account's own), a caller id (B's store's record) and a coordinate read
    // among the rows A reaches alone and not found.
    void byIdClosed()
    {
        const QDomElement call = m_tillA->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcallerid' "
                                                                 "store='%1'><item id='call-b'/></query></iq>")
                                                      .arg(A));
        QCOMPARE(call.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(call).isEmpty());
        const QList<QPair<QString, QString>> gets = {
            {QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettings'><item bjid='%1' name='color'/></query></iq>")
                 .arg(B),
             QStringLiteral("error")},
            {QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettings'><item bjid='%1' name='color'/></query></iq>")
                 .arg(tillB),
             QStringLiteral("error")},
            {QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcoordinate'><item id='co-b'/></query></iq>"),
             QStringLiteral("result")}};
        for (const auto &get : gets) {
            const QDomElement r = m_tillA->request(get.first);
            QCOMPARE(r.attribute("type"), get.second);
            const QString text = TestStation::toText(r);
            for (const char *b : {"555-01b", "blue-b", "red-b", "co-b"})
                QVERIFY2(!text.contains(QLatin1String(b)), qPrintable(text));
            QVERIFY(items(r).isEmpty());
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestServer::Options o;
        o.outOfBand = true;
        m_server = m_stores.start(StoreTills::Plan().options(o).operators({"op"}).twoStores());
        A = m_stores.server()->jid("storea");
        B = m_stores.server()->jid("storeb");
        tillA = m_stores.server()->jid("tilla");
        tillB = m_stores.server()->jid("tillb");
        empA = m_stores.server()->jid("empa");
        if (!m_server)
            return;
        for (const QString &s : {A, B}) {
            const QString t = s == A ? tillA : tillB;
            const QString k = s == A ? QStringLiteral("a") : QStringLiteral("b");
            QVERIFY(exec("INSERT INTO callerid_tb (id, status, bjid, number) VALUES (?, 'NEW', ?, ?)",
                         {"call-" + k, t, "555-01" + k}));
            QVERIFY(exec("INSERT INTO settings_tb (bjid, name, value) VALUES (?, 'color', ?)", {s, "blue-" + k}));
            QVERIFY(exec("INSERT INTO settings_tb (bjid, name, value) VALUES (?, 'color', ?)", {t, "red-" + k}));
            QVERIFY(exec("INSERT INTO coordinate_tb (id, bjid, kind) VALUES (?, ?, 'till')", {"co-" + k, t}));
        }
        m_stores.logIn({{&m_tillA, "tilla"}, {&m_empA, "empa"}, {&m_storeA, "storea"}});
    }

    void cleanupTestCase() { m_stores.stop(); }

    // Store A's own: its till, its store account.
    void ownRowsFound()
    {
        QCOMPARE(callerIds(), QStringList{"call-a"});
        QCOMPARE(settingOwners(), (QStringList{A + "/color", tillA + "/color"}));
    }

    // An employee of A enrols B's station and B's store account as
    // employees of A (and registers B's station as a station of A): refused,
    // nothing written, and B's rows stay closed.
    void enrollingAnotherStoresAccounts_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("account");
        QTest::newRow("B's station as an employee") << "urn:xmpp:zvemployee" << "tillb";
        QTest::newRow("B's store account as an employee") << "urn:xmpp:zvemployee" << "storeb";
        QTest::newRow("B's station as a station") << "urn:xmpp:zvstation" << "tillb";
        QTest::newRow("B's store account as a station") << "urn:xmpp:zvstation" << "storeb";
    }
    void enrollingAnotherStoresAccounts()
    {
        QFETCH(QString, ns);
        QFETCH(QString, account);
        const QString jid = m_server->jid(account);
        const QString attr = ns.endsWith("employee") ? "employee" : "station";
        const int employees = m_server->database().count("store_employee_tb");
        const int stations = m_server->database().count("station_tb");
        // A new row "let go" would tie the account to A all the same.
        for (const QString &status : {QStringLiteral("ACTIVE"), QStringLiteral("DELETE")}) {
            for (TestStation *st : {m_empA, m_storeA}) {
                LogCapture log;
                const QDomElement r = st->request(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>"
                                                                 "<item store='%2' %3='%4' status='%5'/></query></iq>")
                                                      .arg(ns, A, attr, jid, status));
                QCOMPARE(r.attribute("type"), QStringLiteral("error"));
                QVERIFY(log.contains(attr == "employee" ? "enrolment refused:" : "station registration refused:"));
                if (attr == "employee")
                    QVERIFY(TestStation::toText(r).contains(account == "storeb" ? "the account is another store"
                                                                                : "the account is a station of another store"));
            }
        }
        QCOMPARE(m_server->database().count("store_employee_tb"), employees);
        QCOMPARE(m_server->database().count("station_tb"), stations);
        QCOMPARE(callerIds(), QStringList{"call-a"});
        QCOMPARE(settingOwners(), (QStringList{A + "/color", tillA + "/color"}));
        byIdClosed();
    }

    // The same ties written before enrolment was checked (and taken as
    // agreed when the server first recorded ties): B's station and store
    // account belong to B as well, so A reaches neither.
    void tiesFromBeforeStayClosed()
    {
        QVERIFY(exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                     {A, tillB, A, B}));
        QVERIFY(exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, 'existing'), "
                     "(?, ?, 'existing')",
                     {tillB, A, B, A}));
        QCOMPARE(callerIds(), QStringList{"call-a"});
        QCOMPARE(settingOwners(), (QStringList{A + "/color", tillA + "/color"}));
        byIdClosed();
        // A can let them go.
        const QDomElement r = m_storeA->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                                               "<item store='%1' employee='%2' status='DELETE'/></query></iq>")
                                                    .arg(A, tillB));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().scalar("SELECT status FROM store_employee_tb WHERE store=? AND employee=?", {A, tillB})
                     .toString(),
                 QStringLiteral("DELETE"));
        QVERIFY(exec("DELETE FROM store_employee_tb WHERE store=? AND employee IN (?, ?)", {A, tillB, B}));
        QVERIFY(exec("DELETE FROM account_consent_tb WHERE store=? AND account IN (?, ?)", {A, tillB, B}));
    }

    // A new account enrolled by A: its rows reach A's stations only when A
    // (or an account of A alone) made it, not when it came fresh from the
    // registration server or from an account of no store.
    void newAccountsOfTheStore_data()
    {
        QTest::addColumn<QString>("maker");
        QTest::addColumn<bool>("reached");
        QTest::newRow("made by the registration server") << "reg" << false;
        QTest::newRow("made by an account of no store") << "nobody" << false;
        QTest::newRow("made by B's till") << "tillb" << false;
        QTest::newRow("made by the store") << "storea" << true;
        QTest::newRow("made by a till of the store") << "tilla" << true;
    }
    void newAccountsOfTheStore()
    {
        QFETCH(QString, maker);
        QFETCH(bool, reached);
        static int serial = 0;
        const QString name = QStringLiteral("cashier%1").arg(++serial);
        const QString jid = m_server->jid(name);
        const QString create = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                              "<item bjid='%1' passcode='pw'/></query></iq>")
                                   .arg(jid);
        QDomElement r;
        if (maker == "reg") {
            TestStation reg;
            QVERIFY(reg.login("{\"NAME\":\"newcomer\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
            r = reg.request(create);
        } else if (maker == "storea" || maker == "tilla") {
            r = (maker == "storea" ? m_storeA : m_tillA)->request(create);
        } else {
            TestStation st;
            QVERIFY(st.login(maker, m_server->domain(), "pw", m_server->port()));
            r = st.request(create);
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!TestStation::toText(r).contains("passcode"));
        // Its own settings and position, written by itself.
        TestStation cashier;
        QVERIFY(cashier.login(name, m_server->domain(), "pw", m_server->port()));
        r = cashier.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvsettings'>"
                                           "<item bjid='%1' name='color' value='green'/></query></iq>")
                                .arg(jid));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Enrolled by the one who made it where that is A or a till of A,
        // else by A's employee.
        TestStation *enroller = maker == "storea" ? m_storeA : maker == "tilla" ? m_tillA : m_empA;
        r = enroller->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                             "<item store='%1' employee='%2' status='ACTIVE'/></query></iq>")
                                  .arg(A, jid));
        // An account B's till made is held for B: A does not even enrol it.
        QCOMPARE(r.attribute("type"), maker == "tillb" ? QStringLiteral("error") : QStringLiteral("result"));
        QCOMPARE(settingOwners().contains(jid + "/color"), reached);
        r = m_tillA->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettings'>"
                                            "<item bjid='%1' name='color'/></query></iq>")
                                 .arg(jid));
        QCOMPARE(r.attribute("type"), reached ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(TestStation::toText(r).contains("green"), reached);
    }

    // An account's own rows, and its store's, named in another letter
    // case: the database takes the name for the account's, so they are
    // read as the account's own.
    void ownRowsInAnotherSpelling_data()
    {
        QTest::addColumn<QString>("who");
        QTest::newRow("a till of one store") << "tilla";
        QTest::newRow("a store") << "storea";
        QTest::newRow("an account of no store") << "nobody";
        QTest::newRow("a till of two stores") << "twotill";
    }
    void ownRowsInAnotherSpelling()
    {
        QFETCH(QString, who);
        const QString jid = m_server->jid(who);
        if (who == "twotill" && m_server->database().count("user_tb", "gid=?", {jid}) == 0) {
            QVERIFY(m_server->createAccount(who, "pw"));
            for (const QString &s : {A, B})
                QVERIFY(exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'ACTIVE')", {s, jid}));
        }
        QVERIFY(exec("INSERT INTO settings_tb (bjid, name, value) VALUES (?, 'mine', 'own') "
                     "ON DUPLICATE KEY UPDATE value='own'", {jid}));
        TestStation st;
        st.setResource(QStringLiteral("spelling")); // beside the test's own streams
        QVERIFY(st.login(who, m_server->domain(), "pw", m_server->port()));
        const QString name = jid.toUpper();
        const QDomElement r = st.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettings'>"
                                                        "<item bjid='%1' name='mine'/></query></iq>")
                                             .arg(name));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(zvstanza::itemValues(r, "value"), QStringList{"own"});
        QVERIFY(exec("DELETE FROM settings_tb WHERE bjid=? AND name='mine'", {jid}));
        QVERIFY(exec("DELETE FROM station_tb WHERE station=?", {m_server->jid("twotill")}));
    }
};

QTEST_GUILESS_MAIN(TestAccountReach)
#include "tst_accountreach.moc"
