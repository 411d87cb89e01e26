// User accounts through real stations: creation, sign-in with the stored
// password, who may read or change a password, the registration server,
// and that neither passwords nor the key reach the log.
#include <QtTest>

#include "server/inbandserver.h"
#include "server/outofbandserver.h"
#include "staff/suserhandler.h"
#include "logcapture.h"
#include "storetills.h"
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
    StoreTills m_stores;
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
    // The database's words about a failed account write as the answer
    // gives them: the names of columns and keys stay, in whatever letter
    // case the database writes "column", "key" or "field"; every other
    // quoted text (the row's values: a name, an id, a password) is left
    // out, also one made to look like a column's name.
    void failureWordsKeepNamesOnly_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("answered");
        QTest::newRow("column cannot be null") << "Column 'gid' cannot be null" << "Column 'gid' cannot be null";
        QTest::newRow("data too long") << "Data too long for column 'gid' at row 1" << "Data too long for column 'gid' at row 1";
        QTest::newRow("out of range") << "Out of range value for column 'id' at row 1"
                                      << "Out of range value for column 'id' at row 1";
        QTest::newRow("no default") << "Field 'gid' doesn't have a default value" << "Field 'gid' doesn't have a default value";
        QTest::newRow("duplicate account") << "Duplicate entry 'anna@zorvik' for key 'gid'"
                                           << "Duplicate entry '...' for key 'gid'";
        QTest::newRow("duplicate id") << "Duplicate entry '17' for key 'PRIMARY'" << "Duplicate entry '...' for key 'PRIMARY'";
        QTest::newRow("key named with its table") << "Duplicate entry 'x' for key 'user_tb.gid'"
                                                  << "Duplicate entry '...' for key 'user_tb.gid'";
        QTest::newRow("value of a column named by the database")
            << "Incorrect integer value: 'abc' for column `zv`.`user_tb`.`id` at row 1"
            << "Incorrect integer value: '...' for column `zv`.`user_tb`.`id` at row 1";
        QTest::newRow("a value that reads as a column's name")
            << "Duplicate entry 'x' for key 'secret-pass' for key 'gid'"
            << "Duplicate entry '...' for key '...' for key 'gid'";
        QTest::newRow("a value in double quotes") << "Truncated incorrect DOUBLE value: \"s3cr3t\""
                                                  << "Truncated incorrect DOUBLE value: '...'";
        QTest::newRow("an escaped quote inside a value") << "Duplicate entry 'o\\'brien' for key 'gid'"
                                                          << "Duplicate entry '...' for key 'gid'";
        QTest::newRow("a short password's letters elsewhere") << "Lock wait timeout exceeded; try restarting transaction"
                                                               << "Lock wait timeout exceeded; try restarting transaction";
    }
    void failureWordsKeepNamesOnly()
    {
        QFETCH(QString, database);
        QFETCH(QString, answered);
        const QStringList names{"PRIMARY", "id", "gid", "password", "status", "created_on"};
        QCOMPARE(SUserHandler::failureWords(database, names), answered);
    }

    void initTestCase()
    {
        TestServer::Options o;
        o.outOfBand = true;
        m_server = m_stores.start(
            StoreTills::Plan()
                .options(o)
                .operators({"op1", "boss", "chief"})
                .accounts({"s1", "t1", "u1", "u2", "o1", "x", "s2", "o2", "f1", "f2", "f3", "op1", "chief"}));
        if (!m_server)
            return;
        auto &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                        {m_server->jid("s1"), m_server->jid("t1")}));
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("o1"), m_server->jid("s1")}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("s1"), m_server->jid("u1")}));
        // s1 made u1's account and enrolled it: what the server records then.
        QVERIFY(db.exec("INSERT INTO account_origin_tb (account, created_by, way) VALUES (?, ?, 'client')",
                        {m_server->jid("u1"), m_server->jid("s1")}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                        {m_server->jid("u1"), m_server->jid("s1"), m_server->jid("s1")}));
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("o2"), m_server->jid("s2")}));
        // The operator account chief works for s2, a tie it agreed to.
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                        {m_server->jid("s2"), m_server->jid("chief")}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                        {m_server->jid("chief"), m_server->jid("s2"), m_server->jid("chief")}));
        // f3 once worked for s1 and was let go.
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'DELETE')",
                        {m_server->jid("s1"), m_server->jid("f3")}));
    }
    void cleanupTestCase() { m_stores.stop(); }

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
        // The store wrote the enrolment alone: an account it did not make is not its own.
        QTest::newRow("store, fresh account someone else made") << "s2" << "s2" << "f1" << false << false;
        QTest::newRow("owner, fresh account someone else made") << "o2" << "s2" << "f2" << false << false;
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
        // Another store, an owner of one, a station of one, or an account
        // another store holds by an agreed tie is never enrolled.
        const bool othersOwn = QStringList{"s1", "o1", "t1", "u1"}.contains(victim) && claimant != "op1";
        QCOMPARE(r.attribute("type"), othersOwn ? QStringLiteral("error") : QStringLiteral("result"));
        QCOMPARE(db.count("store_employee_tb", "employee=?", {victimJid}), enrolments + (othersOwn ? 0 : 1));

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

        if (!othersOwn)
            QVERIFY(db.exec("DELETE FROM store_employee_tb WHERE store=? AND employee=?", {storeJid, victimJid}));
        QVERIFY(db.exec("DELETE FROM account_consent_tb WHERE store=? AND account=?", {storeJid, victimJid}));
        QVERIFY(db.exec("UPDATE user_tb SET password=AES_ENCRYPT(?, ?) WHERE gid=?",
                        {before, m_server->server()->passwordKey(), victimJid}));
        QCOMPARE(db.count("store_employee_tb", "employee=?", {victimJid}), enrolments);
    }

    // A new account, made on one of the two ports, is enrolled by a store;
    // whether that store may then read and change its password rests on who
    // made the account and who wrote the enrolment, never on rows the store
    // wrote alone. `maker` makes the account ("reg": the registration
    // server), `enroller` enrols it in `store`, `claimant` tries the takeover.
    // A self-made store is an account that first writes a store row naming
    // itself (and, with `ownerOfIt`, names that account an owner as well).
    void takeoverOfANewAccount_data()
    {
        QTest::addColumn<QString>("maker");
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("ownerOfIt");
        QTest::addColumn<QString>("enroller");
        QTest::addColumn<QString>("claimant");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("self-made store, fresh from registration") << "reg" << "m1" << "" << "m1" << "m1" << false;
        // An account a member of another store made is held for that store:
        // not even enrolled.
        QTest::newRow("self-made store, fresh from a till of another store") << "t1" << "m1" << "" << "m1" << "m1" << false;
        QTest::newRow("self-made store, made by the owner of another store") << "o2" << "m1" << "" << "m1" << "m1" << false;
        QTest::newRow("self-made store naming another store's owner its own, made by that owner")
            << "o2" << "m2" << "o2" << "m2" << "m2" << false;
        QTest::newRow("store, a cashier it made and enrolled") << "s2" << "s2" << "" << "s2" << "s2" << true;
        QTest::newRow("owner, a cashier it made and enrolled") << "o2" << "s2" << "" << "o2" << "o2" << true;
        QTest::newRow("store, a cashier its owner made and enrolled") << "o2" << "s2" << "" << "o2" << "s2" << true;
        QTest::newRow("owner, a cashier the store made and enrolled") << "s2" << "s2" << "" << "s2" << "o2" << true;
        QTest::newRow("store, a cashier its till made and enrolled") << "t1" << "s1" << "" << "t1" << "s1" << true;
        QTest::newRow("store, a cashier its owner made, enrolled by the store") << "o2" << "s2" << "" << "s2" << "s2" << false;
    }
    void takeoverOfANewAccount()
    {
        QFETCH(QString, maker);
        QFETCH(QString, store);
        QFETCH(QString, ownerOfIt);
        QFETCH(QString, enroller);
        QFETCH(QString, claimant);
        QFETCH(bool, allowed);
        auto &db = m_server->database();
        static int serial = 0;
        const QString name = QStringLiteral("new%1").arg(++serial);
        const QString jid = m_server->jid(name);
        const QString storeJid = m_server->jid(store);
        // The self-made store writes its own store row: allowed, it is itself.
        if (db.count("store_tb", "store=?", {storeJid}) == 0) {
            if (db.count("user_tb", "gid=?", {storeJid}) == 0)
                QVERIFY(m_server->createAccount(store, "pw"));
            QCOMPARE(as(store, ownerIq(storeJid, storeJid)).attribute("type"), QStringLiteral("result"));
        }
        if (!ownerOfIt.isEmpty())
            QCOMPARE(as(store, ownerIq(storeJid, m_server->jid(ownerOfIt))).attribute("type"), QStringLiteral("result"));
        // The account is made, on the registration port or by a signed-in account.
        const QString create = userIq("set", QStringLiteral("<item bjid='%1' passcode='First-1'/>").arg(jid));
        QDomElement r;
        if (maker == "reg") {
            TestStation reg;
            QVERIFY(reg.login("{\"NAME\":\"maker\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
            r = reg.request(create);
        } else {
            r = as(maker, create);
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(storedPassword(name), QStringLiteral("First-1"));
        // Naming the maker an owner on the store's word alone makes the
        // account no more the store's.
        const bool held = maker == QLatin1String("t1") ? storeJid != m_server->jid("s1")
                        : maker == QLatin1String("o2") && storeJid != m_server->jid("s2");
        QCOMPARE(as(enroller, employeeIq(storeJid, jid)).attribute("type"),
                 held ? QStringLiteral("error") : QStringLiteral("result"));

        r = as(claimant, userIq("get", QStringLiteral("<item bjid='%1'/>").arg(jid)));
        QCOMPARE(items(r).value(0).hasAttribute("passcode"), allowed);
        r = as(claimant, userIq("set", QStringLiteral("<item id='%1' bjid='%2' passcode='Taken-9'/>").arg(idOf(name), jid)));
        QCOMPARE(r.attribute("type"), allowed ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(storedPassword(name), allowed ? QStringLiteral("Taken-9") : QStringLiteral("First-1"));
        QVERIFY(!TestStation::toText(r).contains("Taken-9"));
        if (!ownerOfIt.isEmpty())
            QVERIFY(db.exec("DELETE FROM store_tb WHERE store=? AND owner=?", {storeJid, m_server->jid(ownerOfIt)}));
    }

    // Another store's account, one of its owners and one of its stations are
    // never enrolled; nothing is written and the refusal is logged.
    void enrolingAnotherStoresAccountIsRefused_data()
    {
        QTest::addColumn<QString>("account");
        QTest::newRow("another store") << "s1";
        QTest::newRow("an owner of another store") << "o1";
        QTest::newRow("a station of another store") << "t1";
    }
    void enrolingAnotherStoresAccountIsRefused()
    {
        QFETCH(QString, account);
        auto &db = m_server->database();
        const QString store = m_server->jid("s2");
        for (const QString &ns : {QStringLiteral("urn:xmpp:zvemployee"), QStringLiteral("urn:xmpp:zvstation")}) {
            LogCapture log;
            const QString row = ns.endsWith("employee") ? QStringLiteral("employee='%1'") : QStringLiteral("station='%1'");
            const QDomElement r = as("s2", QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'><item store='%2' %3 "
                                                           "status='ACTIVE'/></query></iq>")
                                               .arg(ns, store, row.arg(m_server->jid(account))));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QVERIFY(items(r).isEmpty());
            QCOMPARE(db.count("store_employee_tb", "store=? AND employee=?", {store, m_server->jid(account)}), 0);
            QCOMPARE(db.count("station_tb", "store=? AND station=?", {store, m_server->jid(account)}), 0);
            QVERIFY(log.contains(ns.endsWith("employee") ? "enrolment refused:" : "station registration refused:"));
        }
    }

    // Who may name an owner of a store: the store, an owner, an operator;
    // never an employee or a station of it, nor an outsider. The store's
    // side alone invites the account; an operator speaks for both sides.
    void whoNamesAnOwner_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("owns");
        QTest::newRow("the store") << "s1" << true << false;
        QTest::newRow("an owner") << "o1" << true << false;
        QTest::newRow("an operator") << "op1" << true << true;
        QTest::newRow("an employee") << "u1" << false << false;
        QTest::newRow("a station") << "t1" << false << false;
        QTest::newRow("an outsider") << "x" << false << false;
    }
    void whoNamesAnOwner()
    {
        QFETCH(QString, writer);
        QFETCH(bool, allowed);
        QFETCH(bool, owns);
        auto &db = m_server->database();
        if (db.count("user_tb", "gid=?", {m_server->jid("partner")}) == 0)
            QVERIFY(m_server->createAccount("partner", "pw"));
        const QString store = m_server->jid("s1");
        const QString owner = m_server->jid("partner");
        LogCapture log;
        const QDomElement r = as(writer, ownerIq(store, owner));
        QCOMPARE(r.attribute("type"), allowed ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(db.count("store_tb", "store=? AND owner=?", {store, owner}), owns ? 1 : 0);
        QCOMPARE(db.count("owner_invite_tb", "store=? AND owner=?", {store, owner}), allowed && !owns ? 1 : 0);
        if (!allowed)
            QVERIFY(log.contains(QStringLiteral("owner row refused: \"%1\"").arg(m_server->jid(writer))));
        QVERIFY(db.exec("DELETE FROM store_tb WHERE store=? AND owner=?", {store, owner}));
        QVERIFY(db.exec("DELETE FROM owner_invite_tb WHERE store=? AND owner=?", {store, owner}));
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

    // The operator account boss is listed but not yet made. A spelling the
    // database takes for it (case, accents, ß, a trailing blank) is no new
    // account, from a till or from the registration port; nor is any name
    // with a blank at an edge.
    void spellingOfAnOperatorIsNoNewAccount_data()
    {
        QTest::addColumn<QString>("bjid");
        QTest::addColumn<bool>("registration");
        const QStringList spellings{QStringLiteral("b\u00f6ss@zorvik"), QStringLiteral("boss@zorvik "),
                                    QStringLiteral("bo\u00dfs@zorvik"), QStringLiteral("BOSS@zorvik"),
                                    QStringLiteral("B\u00f4ss@zorvik"), QStringLiteral("boss @zorvik"),
                                    QStringLiteral(" boss@zorvik"), QStringLiteral("boss@zorvik")};
        for (const QString &s : spellings) {
            QTest::newRow(qPrintable("till, '" + s + "'")) << s << false;
            QTest::newRow(qPrintable("registration, '" + s + "'")) << s << true;
        }
    }
    void spellingOfAnOperatorIsNoNewAccount()
    {
        QFETCH(QString, bjid);
        QFETCH(bool, registration);
        const QString set = userIq("set", QStringLiteral("<item bjid='%1' passcode='Mine-1'/>").arg(bjid.toHtmlEscaped()));
        QDomElement r;
        if (registration) {
            TestStation reg;
            QVERIFY(reg.login("{\"NAME\":\"attacker\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
            r = reg.request(set);
        } else {
            r = as("x", set);
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("forbidden"));
        // No row the database takes for the operator's.
        QCOMPARE(m_server->database().count("user_tb", "gid=?", {QStringLiteral("boss@zorvik")}), 0);
        QCOMPARE(m_server->database().count("user_tb", "gid=?", {bjid}), 0);
        TestStation boss;
        QVERIFY(!boss.login("boss", m_server->domain(), "Mine-1", m_server->port()));
    }

    // Names with blanks at an edge are refused for any account.
    void blankEdgedNameIsNoNewAccount_data()
    {
        QTest::addColumn<QString>("bjid");
        QTest::newRow("trailing") << "edge@zorvik ";
        QTest::newRow("leading") << " edge@zorvik";
        QTest::newRow("before the domain") << "edge @zorvik";
        QTest::newRow("a tab") << "edge@zorvik\t";
    }
    void blankEdgedNameIsNoNewAccount()
    {
        QFETCH(QString, bjid);
        const QDomElement r = as("x", userIq("set", QStringLiteral("<item bjid='%1' passcode='P-1'/>").arg(bjid.toHtmlEscaped())));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("user_tb", "gid=?", {bjid}), 0);
    }

    // A login answers only for the name as stored; a spelling the database
    // takes for it is no login.
    void loginOnlyAsTheStoredName_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("in");
        QTest::newRow("as stored") << "cased" << true;
        QTest::newRow("upper case") << "CASED" << false;
        QTest::newRow("accent") << "c\u00e4sed" << false;
        QTest::newRow("trailing blank") << "cased " << false;
    }
    void loginOnlyAsTheStoredName()
    {
        QFETCH(QString, user);
        QFETCH(bool, in);
        if (m_server->database().count("user_tb", "gid=?", {m_server->jid("cased")}) == 0)
            QVERIFY(m_server->createAccount("cased", "pw"));
        TestStation st;
        QCOMPARE(st.login(user, m_server->domain(), "pw", m_server->port()), in);
        if (in)
            QCOMPARE(st.bareJid(), m_server->jid("cased"));
    }

    // The operator chief works for s2. s2 asking for chief's account under
    // another spelling reaches the stored account, and answers it under its
    // stored name, without the password, as the exact name would.
    void spellingOfAnOperatorReadsNoPassword_data()
    {
        QTest::addColumn<QString>("bjid");
        QTest::newRow("exact") << "chief@zorvik";
        QTest::newRow("accent") << "chi\u00e9f@zorvik";
        QTest::newRow("trailing blank") << "chief@zorvik ";
        QTest::newRow("upper case") << "CHIEF@zorvik";
    }
    void spellingOfAnOperatorReadsNoPassword()
    {
        QFETCH(QString, bjid);
        QDomElement r = as("s2", userIq("get", QStringLiteral("<item bjid='%1'/>").arg(bjid.toHtmlEscaped())));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).first().attribute("bjid"), m_server->jid("chief"));
        QVERIFY(!items(r).first().hasAttribute("passcode"));
        // Nor is its password changed that way.
        r = as("s2", userIq("set", QStringLiteral("<item id='%1' bjid='%2' passcode='Taken-1'/>")
                                        .arg(idOf("chief"), bjid.toHtmlEscaped())));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(storedPassword("chief"), QStringLiteral("pw"));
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

    // An account removed by hand and made again under its name is the new
    // maker's alone: its first maker's records end with it. The store that
    // makes it again enrols it; its password is the store's to change only
    // where that store made it.
    void aNameMadeAgainStartsWithItsNewMaker_data()
    {
        QTest::addColumn<QString>("maker");
        QTest::newRow("made again by another store") << "s2";
        QTest::newRow("made again on the registration port") << "reg";
    }
    void aNameMadeAgainStartsWithItsNewMaker()
    {
        QFETCH(QString, maker);
        auto &db = m_server->database();
        static int serial = 0;
        const QString name = QStringLiteral("remade%1").arg(++serial);
        const QString jid = m_server->jid(name);
        QCOMPARE(as("s1", userIq("set", QStringLiteral("<item bjid='%1' passcode='First-1'/>").arg(jid))).attribute("type"),
                 QStringLiteral("result"));
        QCOMPARE(db.count("account_made_for_tb", "account=? AND store=?", {jid, m_server->jid("s1")}), 1);
        QVERIFY(db.exec("DELETE FROM user_tb WHERE gid=?", {jid}));

        const QString create = userIq("set", QStringLiteral("<item bjid='%1' passcode='Second-2'/>").arg(jid));
        QDomElement r;
        if (maker == QLatin1String("reg")) {
            TestStation reg;
            QVERIFY(reg.login("{\"NAME\":\"again\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
            r = reg.request(create);
        } else {
            r = as(maker, create);
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const bool byStore = maker != QLatin1String("reg");
        QCOMPARE(db.scalar("SELECT created_by FROM account_origin_tb WHERE account=?", {jid}).toString(),
                 byStore ? m_server->jid(maker) : QString());
        QStringList madeFor;
        for (const QVariantMap &row : db.rows("SELECT store FROM account_made_for_tb WHERE account=?", {jid}))
            madeFor << row.value("store").toString();
        QCOMPARE(madeFor, byStore ? QStringList{m_server->jid(maker)} : QStringList());

        // s2 enrols it; only an account s2 made is s2's to change.
        QCOMPARE(as("s2", employeeIq(m_server->jid("s2"), jid)).attribute("type"), QStringLiteral("result"));
        r = as("s2", userIq("set", QStringLiteral("<item id='%1' bjid='%2' passcode='Third-3'/>").arg(idOf(name), jid)));
        QCOMPARE(r.attribute("type"), byStore ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(storedPassword(name), byStore ? QStringLiteral("Third-3") : QStringLiteral("Second-2"));
        // Its first maker reads none of it.
        r = as("s1", userIq("get", QStringLiteral("<item bjid='%1'/>").arg(jid)));
        QVERIFY(!items(r).value(0).hasAttribute("passcode"));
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
