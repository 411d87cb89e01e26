// User accounts through real stations: creation, sign-in with the stored
// password, who may read or change a password, the registration server,
// and that neither passwords nor the key reach the log.
#include <QJsonArray>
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
        if (!st.login(user, m_server->domain(), storedPassword(user), m_server->port()))
            return QDomElement();
        return st.request(xml);
    }
    QString ownerIq(const QString &store, const QString &owner) const
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstore'>"
                              "<item store='%1' owner='%2' status='ACTIVE'/></query></iq>")
            .arg(store, owner);
    }
    QString employeeIq(const QString &store, const QString &employee) const
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                              "<item store='%1' employee='%2' status='ACTIVE'/></query></iq>")
            .arg(store, employee);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestServer::Options o;
        o.outOfBand = true;
        o.extra.insert("operator_accounts", QJsonArray{"op1@zorvik"});
        m_server = new TestServer(o);
        QVERIFY(m_server->isStarted());
        for (const char *u : {"s1", "t1", "u1", "u2", "o1", "x", "s2", "o2", "f1", "f2", "f3", "op1"})
            QVERIFY(m_server->createAccount(u, "pw"));
        auto &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                        {m_server->jid("s1"), m_server->jid("t1")}));
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("o1"), m_server->jid("s1")}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("s1"), m_server->jid("u1")}));
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("o2"), m_server->jid("s2")}));
        // f3 once worked for s1 and was let go.
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'DELETE')",
                        {m_server->jid("s1"), m_server->jid("f3")}));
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

    // An account enrols someone as an employee of a store it speaks for (the
    // employee write itself is allowed), then tries to read and change that
    // account's password. Only a real store (or its owner) may, and only for
    // an account tied to no one else. With `selfOwner` the claimant first
    // names itself an owner of the store: refused, so it stays what it was.
    void takeoverByEnrolment_data()
    {
        QTest::addColumn<QString>("claimant");
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("victim");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("selfOwner");
        QTest::newRow("plain account, account of no store") << "x" << "x" << "u2" << false << false;
        QTest::newRow("plain account, fresh account") << "x" << "x" << "f2" << false << false;
        QTest::newRow("plain account, employee of a store") << "x" << "x" << "u1" << false << false;
        QTest::newRow("plain account, a store") << "x" << "x" << "s1" << false << false;
        QTest::newRow("store, another store's employee") << "s2" << "s2" << "u1" << false << false;
        QTest::newRow("store, another store") << "s2" << "s2" << "s1" << false << false;
        QTest::newRow("store, another store's owner") << "s2" << "s2" << "o1" << false << false;
        QTest::newRow("store, its own owner") << "s2" << "s2" << "o2" << false << false;
        QTest::newRow("store, a station of another store") << "s2" << "s2" << "t1" << false << false;
        QTest::newRow("store, an operator") << "s2" << "s2" << "op1" << false << false;
        QTest::newRow("store, a former employee elsewhere") << "s2" << "s2" << "f3" << false << false;
        QTest::newRow("owner, another store's employee") << "o2" << "s2" << "u1" << false << false;
        QTest::newRow("owner, another store") << "o2" << "s2" << "s1" << false << false;
        QTest::newRow("store, fresh account") << "s2" << "s2" << "f1" << true << false;
        QTest::newRow("owner, fresh account") << "o2" << "s2" << "f2" << true << false;
        QTest::newRow("operator, any account") << "op1" << "op1" << "u1" << true << false;
        QTest::newRow("employee made itself owner, a colleague") << "u1" << "s1" << "f1" << false << true;
        QTest::newRow("station made itself owner, a colleague") << "t1" << "s1" << "f2" << false << true;
    }
    void takeoverByEnrolment()
    {
        QFETCH(QString, claimant);
        QFETCH(QString, store);
        QFETCH(QString, victim);
        QFETCH(bool, allowed);
        QFETCH(bool, selfOwner);
        auto &db = m_server->database();
        const QString storeJid = m_server->jid(store);
        const QString victimJid = m_server->jid(victim);
        const int enrolments = db.count("store_employee_tb", "employee=?", {victimJid});
        QDomElement r;
        if (selfOwner) {
            const QString claimantJid = m_server->jid(claimant);
            LogCapture log;
            r = as(claimant, ownerIq(storeJid, claimantJid));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(db.count("store_tb", "store=? AND owner=?", {storeJid, claimantJid}), 0);
            QVERIFY(log.contains(QStringLiteral("owner row refused: \"%1\"").arg(claimantJid)));
        }
        r = as(claimant, employeeIq(storeJid, victimJid));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        const QString before = storedPassword(victim);
        r = as(claimant, userIq("get", QStringLiteral("<item bjid='%1'/>").arg(victimJid)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("id"), idOf(victim));
        QCOMPARE(items(r).value(0).hasAttribute("passcode"), allowed);
        if (allowed)
            QCOMPARE(items(r).value(0).attribute("passcode"), before);

        const QString wanted = QStringLiteral("Taken-%1-%2").arg(claimant, victim);
        // By id and JID, and by id alone.
        for (const QString &row : {QStringLiteral("<item id='%1' bjid='%2' passcode='%3'/>").arg(idOf(victim), victimJid, wanted),
                                   QStringLiteral("<item id='%1' passcode='%2'/>").arg(idOf(victim), wanted)}) {
            LogCapture log;
            r = as(claimant, userIq("set", row));
            QCOMPARE(r.attribute("type"), allowed ? QStringLiteral("result") : QStringLiteral("error"));
            QCOMPARE(storedPassword(victim), allowed ? wanted : before);
            QVERIFY(!log.contains(wanted));
            if (!allowed)
                QVERIFY(log.contains(QStringLiteral("account change refused: \"%1\"").arg(m_server->jid(claimant))));
        }
        // Sign-in follows the stored password.
        TestStation st;
        QVERIFY(st.login(victim, m_server->domain(), allowed ? wanted : before, m_server->port()));

        QVERIFY(db.exec("DELETE FROM store_employee_tb WHERE store=? AND employee=?", {storeJid, victimJid}));
        QVERIFY(db.exec("UPDATE user_tb SET password=AES_ENCRYPT(?, ?) WHERE gid=?",
                        {before, m_server->server()->passwordKey(), victimJid}));
        QCOMPARE(db.count("store_employee_tb", "employee=?", {victimJid}), enrolments);
    }

    // Who may name an owner of a store: the store, an owner, an operator;
    // never an employee or a station of it, nor an outsider.
    void whoNamesAnOwner_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("the store") << "s1" << true;
        QTest::newRow("an owner") << "o1" << true;
        QTest::newRow("an operator") << "op1" << true;
        QTest::newRow("an employee") << "u1" << false;
        QTest::newRow("a station") << "t1" << false;
        QTest::newRow("an outsider") << "x" << false;
    }
    void whoNamesAnOwner()
    {
        QFETCH(QString, writer);
        QFETCH(bool, allowed);
        auto &db = m_server->database();
        const QString store = m_server->jid("s1");
        const QString owner = m_server->jid("partner");
        LogCapture log;
        const QDomElement r = as(writer, ownerIq(store, owner));
        QCOMPARE(r.attribute("type"), allowed ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(db.count("store_tb", "store=? AND owner=?", {store, owner}), allowed ? 1 : 0);
        if (!allowed)
            QVERIFY(log.contains(QStringLiteral("owner row refused: \"%1\"").arg(m_server->jid(writer))));
        QVERIFY(db.exec("DELETE FROM store_tb WHERE store=? AND owner=?", {store, owner}));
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
