// No answer, forwarded copy or error repeats a secret a station sent, on the
// client port or the registration port: passwords, social-security numbers,
// login-card and login-code numbers, file-storage tokens and secrets. The
// store's own get of its cards and codes still answers the numbers.
#include <QJsonArray>
#include <QtTest>

#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
}

class TestSecretAnswers : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_store = nullptr;  // store A's own account
    TestStation *m_till = nullptr;   // a till of A that sends
    TestStation *m_other = nullptr;  // another till of A: the forwarded copies
    TestStation *m_reg = nullptr;    // signed in on the registration port

    QString fill(QString text) const
    {
        return text.replace("{A}", m_server->jid("storea"))
            .replace("{T}", m_server->jid("tilla"))
            .replace("{E}", m_server->jid("empa"))
            .replace("{B}", m_server->jid("storeb"))
            .replace("{ID-E}", m_server->database().scalar("SELECT id FROM user_tb WHERE gid=?", {m_server->jid("empa")}).toString())
            .replace("{ID-B}", m_server->database().scalar("SELECT id FROM user_tb WHERE gid=?", {m_server->jid("storeb")}).toString());
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestServer::Options o;
        o.outOfBand = true;
        m_server = m_stores.start(StoreTills::Plan()
                                      .options(o)
                                      .twoStores()
                                      .store("storea", {"tilla2"})
                                      .logins({{&m_store, "storea"}, {&m_till, "tilla"}, {&m_other, "tilla2"}}));
        if (!m_server)
            return;
        m_reg = new TestStation(this);
        QVERIFY(m_reg->login("{\"NAME\":\"setup\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
    }
    void cleanupTestCase() { m_stores.stop(); }

    void nothingSentIsAnswered_data()
    {
        QTest::addColumn<QString>("sender"); // store, till or reg
        QTest::addColumn<QString>("iq");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("type");
        const QString user = "<iq type='set'><query xmlns='urn:xmpp:zvuser'>%1</query></iq>";
        QTest::newRow("account made on the client port")
            << "till" << user.arg("<item bjid='fresh1@zorvik' passcode='Pw-Fresh-1'/>") << "Pw-Fresh-1" << "result";
        QTest::newRow("account made on the registration port")
            << "reg" << user.arg("<item bjid='fresh2@zorvik' passcode='Pw-Fresh-2'/>") << "Pw-Fresh-2" << "result";
        QTest::newRow("a second account for a name, registration port")
            << "reg" << user.arg("<item bjid='{T}' passcode='Pw-Again-3'/>") << "Pw-Again-3" << "error";
        QTest::newRow("a change on the registration port")
            << "reg" << user.arg("<item id='{ID-E}' bjid='{E}' passcode='Pw-Reg-4'/>") << "Pw-Reg-4" << "error";
        QTest::newRow("a refused change on the client port")
            << "till" << user.arg("<item id='{ID-B}' bjid='{B}' passcode='Pw-Refused-5'/>") << "Pw-Refused-5" << "error";
        QTest::newRow("an account's own change")
            << "till" << user.arg("<item id='{ID-T}' bjid='{T}' passcode='pw'/><item bjid='fresh3@zorvik' passcode='Pw-Own-6'/>")
            << "Pw-Own-6" << "result";
        QTest::newRow("a social-security number")
            << "store"
            << "<iq type='set'><query xmlns='urn:xmpp:zvuserssn' store='{A}'><item bjid='{E}' store='{A}' "
               "ssn='123-45-6789' status='1'/></query></iq>"
            << "123-45-6789" << "result";
        QTest::newRow("a social-security number that fails")
            << "store"
            << "<iq type='set'><query xmlns='urn:xmpp:zvuserssn' store='{A}'><item bjid='ghost@zorvik' store='{A}' "
               "ssn='987-65-4321' status='1'/></query></iq>"
            << "987-65-4321" << "error";
        QTest::newRow("a login card")
            << "till"
            << "<iq type='set'><query xmlns='urn:xmpp:zvusercard' store='{A}'><item bjid='{E}' store='{A}' "
               "card_number='CARD-555' status='1'/></query></iq>"
            << "CARD-555" << "result";
        QTest::newRow("a login card its user holds already")
            << "till"
            << "<iq type='set'><query xmlns='urn:xmpp:zvusercard' store='{A}'><item bjid='{E}' store='{A}' "
               "card_number='CARD-555' status='1'/></query></iq>"
            << "CARD-555" << "result";
        QTest::newRow("a login code")
            << "till"
            << "<iq type='set'><query xmlns='urn:xmpp:zvusercode' store='{A}'><item bjid='{E}' store='{A}' "
               "code_number='KQ-4711' status='1'/></query></iq>"
            << "KQ-4711" << "result";
        QTest::newRow("a login code that fails")
            << "till"
            << "<iq type='set'><query xmlns='urn:xmpp:zvusercode' store='{A}'><item bjid='ghost@zorvik' store='{A}' "
               "code_number='KQ-8812' status='1'/></query></iq>"
            << "KQ-8812" << "error";
        QTest::newRow("file-storage credentials")
            << "till"
            << "<iq type='set'><query xmlns='urn:xmpp:zvdropbox'><item bjid='{T}' token='tokQZ' "
               "secret='secQZ'/></query></iq>"
            << "QZ" << "result";
    }
    void nothingSentIsAnswered()
    {
        QFETCH(QString, sender);
        QFETCH(QString, iq);
        QFETCH(QString, secret);
        QFETCH(QString, type);
        iq = fill(iq).replace("{ID-T}", m_server->database()
                                            .scalar("SELECT id FROM user_tb WHERE gid=?", {m_server->jid("tilla")})
                                            .toString());
        TestStation *st = sender == "store" ? m_store : sender == "reg" ? m_reg : m_till;
        m_other->clear();
        const QDomElement r = st->request(iq);
        QCOMPARE(r.attribute("type"), type);
        QVERIFY2(!TestStation::toText(r).contains(secret), qPrintable(TestStation::toText(r)));
        // The other station of the store gets its copy (where the entity is
        // forwarded) without the secret either.
        QTest::qWait(150);
        for (const QDomElement &e : m_other->takeAll())
            QVERIFY2(!TestStation::toText(e).contains(secret), qPrintable(TestStation::toText(e)));
    }

    // The store's get of its cards and codes answers the numbers.
    void storeGetsItsNumbers()
    {
        const QDomElement card = m_till->request(fill(
            "<iq type='get'><query xmlns='urn:xmpp:zvusercard' store='{A}'><item store='{A}'/></query></iq>"));
        QCOMPARE(card.attribute("type"), QStringLiteral("result"));
        QVERIFY(TestStation::toText(card).contains("CARD-555"));
        const QDomElement code = m_till->request(fill(
            "<iq type='get'><query xmlns='urn:xmpp:zvusercode' store='{A}'><item store='{A}'/></query></iq>"));
        QVERIFY(TestStation::toText(code).contains("KQ-4711"));
    }
};

QTEST_GUILESS_MAIN(TestSecretAnswers)
#include "tst_secretanswers.moc"
