// User accounts through real stations: creation, sign-in with the stored
// password, who may read or change a password, the registration server,
// and that neither passwords nor the key reach the log.
#include <QtTest>

#include "server/inbandserver.h"
#include "server/outofbandserver.h"
#include "logcapture.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;
}

class TestUser : public QObject
{
    Q_OBJECT
private:
    TestServer *m_server = nullptr;

    QString userIq(const QString &type, const QString &items) const
    {
        return QStringLiteral("<iq type='%1'><query xmlns='urn:xmpp:zvuser'>%2</query></iq>").arg(type, items);
    }
    QString idOf(const QString &user) { return m_server->database().scalar("SELECT id FROM user_tb WHERE gid=?", {m_server->jid(user)}).toString(); }
    QString storedPassword(const QString &user)
    {
        return m_server->database()
            .scalar("SELECT AES_DECRYPT(password, ?) FROM user_tb WHERE gid=?",
                    {m_server->server()->passwordKey(), m_server->jid(user)})
            .toString();
    }
    QDomElement as(const QString &user, const QString &xml)
    {
        TestStation st;
        if (!st.login(user, m_server->domain(), user == "u1" ? storedPassword("u1") : QStringLiteral("pw"),
                      m_server->port()))
            return QDomElement();
        return st.request(xml);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestServer::Options o;
        o.outOfBand = true;
        m_server = new TestServer(o);
        QVERIFY(m_server->isStarted());
        for (const char *u : {"s1", "t1", "u1", "u2", "o1", "x"})
            QVERIFY(m_server->createAccount(u, "pw"));
        auto &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                        {m_server->jid("s1"), m_server->jid("t1")}));
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("o1"), m_server->jid("s1")}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("s1"), m_server->jid("u1")}));
    }
    void cleanupTestCase() { delete m_server; }

    void createSignInAndRefuseSecond()
    {
        const QString jid = m_server->jid("newbie");
        const QString set = userIq("set", QStringLiteral("<item bjid='%1' passcode='Fresh-1'/>").arg(jid));
        QDomElement r = as("x", set);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString id = items(r).value(0).attribute("id");
        QVERIFY(id.toInt() > 0);
        QCOMPARE(id, idOf("newbie"));
        // Stored encrypted under the key, readable with it, and good for sign-in.
        QVERIFY(m_server->database().scalar("SELECT password FROM user_tb WHERE id=?", {id}).toString() != "Fresh-1");
        QCOMPARE(storedPassword("newbie"), QStringLiteral("Fresh-1"));
        TestStation st;
        QVERIFY(st.login("newbie", m_server->domain(), "Fresh-1", m_server->port()));
        // The same request again: no second account.
        r = as("x", set);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("user_tb", "gid=?", {jid}), 1);
        QCOMPARE(storedPassword("newbie"), QStringLiteral("Fresh-1"));
    }

    void whoReadsAPassword_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<bool>("sees");
        QTest::newRow("the account") << "u1" << true;
        QTest::newRow("its store") << "s1" << true;
        QTest::newRow("the store's owner") << "o1" << true;
        QTest::newRow("a station of the store") << "t1" << false;
        QTest::newRow("another employee") << "u2" << false;
        QTest::newRow("an outsider") << "x" << false;
    }
    void whoReadsAPassword()
    {
        QFETCH(QString, reader);
        QFETCH(bool, sees);
        const QDomElement r = as(reader, userIq("get", QStringLiteral("<item bjid='%1'/>").arg(m_server->jid("u1"))));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).first().attribute("id"), idOf("u1"));
        QCOMPARE(items(r).first().hasAttribute("passcode"), sees);
        if (sees)
            QCOMPARE(items(r).first().attribute("passcode"), storedPassword("u1"));
    }

    void getOfAMissingAccountIsError()
    {
        const QDomElement r = as("x", userIq("get", QStringLiteral("<item bjid='%1'/><item bjid=\"no'body@zorvik\"/>")
                                                        .arg(m_server->jid("x"))));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).first().attribute("passcode"), QStringLiteral("pw"));
    }

    void whoChangesAPassword_data()
    {
        QTest::addColumn<QString>("changer");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("a station of the store") << "t1" << false;
        QTest::newRow("another employee") << "u2" << false;
        QTest::newRow("an outsider") << "x" << false;
        QTest::newRow("the account") << "u1" << true;
        QTest::newRow("its store") << "s1" << true;
        QTest::newRow("the store's owner") << "o1" << true;
    }
    void whoChangesAPassword()
    {
        QFETCH(QString, changer);
        QFETCH(bool, allowed);
        const QString before = storedPassword("u1");
        const QString wanted = "by-" + changer;
        LogCapture log;
        const QDomElement r = as(changer, userIq("set", QStringLiteral("<item id='%1' bjid='%2' passcode='%3'/>")
                                                            .arg(idOf("u1"), m_server->jid("u1"), wanted)));
        QCOMPARE(r.attribute("type"), allowed ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(storedPassword("u1"), allowed ? wanted : before);
        QVERIFY(!log.contains(wanted));
        // The id of one account under the JID of another reaches both.
        if (!allowed) {
            const QDomElement r2 = as(changer, userIq("set", QStringLiteral("<item id='%1' bjid='%2' passcode='%3'/>")
                                                                 .arg(idOf("u1"), m_server->jid(changer), wanted)));
            QCOMPARE(r2.attribute("type"), QStringLiteral("error"));
            QCOMPARE(storedPassword("u1"), before);
        }
    }

    void changeWithoutPasswordKeepsIt()
    {
        const QString before = storedPassword("u1");
        const QDomElement r = as("s1", userIq("set", QStringLiteral("<item id='%1' bjid='%2'/>")
                                                         .arg(idOf("u1"), m_server->jid("u1"))));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(storedPassword("u1"), before);
        QVERIFY(!before.isEmpty());
    }

    void failedWriteLogsNoSecret()
    {
        LogCapture log;
        const QDomElement r = as("x", userIq("set", "<item passcode='Hidden-99'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY(!log.lines().isEmpty());
        QVERIFY(!log.contains("Hidden-99"));
        QVERIFY(!log.contains(m_server->server()->passwordKey()));
    }

    void registrationServerOnlyCreates()
    {
        TestStation reg;
        QVERIFY(reg.login("{\"NAME\":\"reg1\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
        const QString before = storedPassword("u1");
        // A new account is created there.
        QDomElement r = reg.request(userIq("set", QStringLiteral("<item bjid='%1' passcode='Reg-1'/>")
                                                       .arg(m_server->jid("registered"))));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(storedPassword("registered"), QStringLiteral("Reg-1"));
        // An existing one is never changed, by id or by JID.
        r = reg.request(userIq("set", QStringLiteral("<item id='%1' bjid='%2' passcode='Taken'/>")
                                          .arg(idOf("u1"), m_server->jid("u1"))));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = reg.request(userIq("set", QStringLiteral("<item bjid='%1' passcode='Taken'/>").arg(m_server->jid("u1"))));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(storedPassword("u1"), before);
        // Nor does it answer someone else's password.
        r = reg.request(userIq("get", QStringLiteral("<item bjid='%1'/>").arg(m_server->jid("u1"))));
        QVERIFY(!items(r).value(0).hasAttribute("passcode"));
    }
};

QTEST_GUILESS_MAIN(TestUser)
#include "tst_user.moc"
