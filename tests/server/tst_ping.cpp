// Pings: answered by the server itself, result for the server, for an
// account's bare JID whether or not it has a stream, and for a full JID
// with a stream; an error for a full JID with none and for no account. A
// vCard get to no account is answered as such a ping.
#include <QtTest>

#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestPing : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_anna = nullptr;
    TestStation *m_bob = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_server = m_stores.start(StoreTills::Plan().accounts({"anna", "bob", "dora"}).logins({{&m_anna, "anna"}}));
        if (!m_server)
            return;
        // The other station's stream logged in by the other mechanism.
        m_bob = new TestStation;
        QVERIFY(m_bob->login("bob", m_server->domain(), "pw", m_server->port(), "DIGEST-MD5"));
    }

    void cleanupTestCase()
    {
        delete m_bob;
        m_stores.stop();
    }

    // A ping to the server, to an account's bare JID (the server answers
    // for the account, alike whether it has a stream or none), or to a full
    // JID with a stream is answered result by the server itself (no
    // payload); one to a full JID with no stream or to no account is
    // answered service-unavailable, one to another domain
    // remote-server-not-found. Each answer comes from the address pinged,
    // as written (none when no address was).
    void answered_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("condition"); // empty: result
        QTest::newRow("no addressee") << "" << "";
        QTest::newRow("the server") << "zorvik" << "";
        QTest::newRow("another station") << "bob@zorvik/station" << "";
        QTest::newRow("another user") << "bob@zorvik" << "";
        QTest::newRow("another user, other letter case") << "BOB@zorvik" << "";
        QTest::newRow("a stream the user does not have") << "bob@zorvik/phone" << "service-unavailable";
        QTest::newRow("the stream's resource in other letter case") << "bob@zorvik/Station" << "service-unavailable";
        QTest::newRow("a user logged in nowhere") << "dora@zorvik" << "";
        QTest::newRow("a user logged in nowhere, other letter case") << "Dora@zorvik" << "";
        QTest::newRow("a device of a user logged in nowhere") << "dora@zorvik/till" << "service-unavailable";
        QTest::newRow("no such user") << "nobody@zorvik" << "service-unavailable";
        QTest::newRow("no such user, a user's name with more to it") << "bobby@zorvik" << "service-unavailable";
        QTest::newRow("a device of no user") << "nobody@zorvik/phone" << "service-unavailable";
        QTest::newRow("a resource of the server") << "zorvik/admin" << "service-unavailable";
        QTest::newRow("another domain") << "carl@elsewhere" << "remote-server-not-found";
    }

    void answered()
    {
        QFETCH(QString, to);
        QFETCH(QString, condition);
        QStringList sentTo;
        auto c = connect(m_server->server(), &Server::stanzaSent, this,
                         [&sentTo](const QString &t, const QString &) { sentTo << t; });
        const QString toAttr = to.isEmpty() ? QString() : QStringLiteral(" to='%1'").arg(to);
        const QDomElement reply =
            m_anna->request(QStringLiteral("<iq type='get' id='ping-1'%1><ping xmlns='urn:xmpp:ping'/></iq>").arg(toAttr));
        disconnect(c);
        QVERIFY(!reply.isNull());
        QCOMPARE(reply.attribute("id"), QStringLiteral("ping-1"));
        // From the address pinged, as written; none when none was.
        if (to.isEmpty())
            QVERIFY(!reply.hasAttribute("from"));
        else
            QCOMPARE(reply.attribute("from"), to);
        if (condition.isEmpty()) {
            QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
            QVERIFY(reply.firstChildElement().isNull());
        } else {
            QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
            QCOMPARE(zvstanza::errorCondition(reply), condition);
            QVERIFY(!zvstanza::errorText(reply).isEmpty());
        }
        QCOMPARE(sentTo, QStringList{m_anna->fullJid()});
        QVERIFY(m_bob->receivesNothing(100));
    }

    // A vCard get to an address that is no account is answered as a ping
    // to it is (type, condition, from); one to an account, in any spelling
    // or at a device of it, gets the account's card.
    void vcardGetAsAPing_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("account");
        QTest::newRow("no such user") << "nobody@zorvik" << false;
        QTest::newRow("a user's name with more to it") << "bobby@zorvik" << false;
        QTest::newRow("a device of no user") << "nobody@zorvik/phone" << false;
        QTest::newRow("a resource of the server") << "zorvik/admin" << false;
        QTest::newRow("another domain") << "carl@elsewhere" << false;
        QTest::newRow("a user logged in nowhere") << "dora@zorvik" << true;
        QTest::newRow("a user, other letter case") << "BOB@zorvik" << true;
        QTest::newRow("a device of a user logged in nowhere") << "dora@zorvik/till" << true;
    }
    void vcardGetAsAPing()
    {
        QFETCH(QString, to);
        QFETCH(bool, account);
        const QDomElement card = m_anna->request(
            QStringLiteral("<iq type='get' id='card-1' to='%1'><vCard xmlns='vcard-temp'/></iq>").arg(to));
        QVERIFY(!card.isNull());
        QCOMPARE(card.attribute("id"), QStringLiteral("card-1"));
        QCOMPARE(card.attribute("from"), to);
        if (account) {
            QCOMPARE(card.attribute("type"), QStringLiteral("result"));
            QVERIFY(!card.firstChildElement("vCard").isNull());
            return;
        }
        const QDomElement ping =
            m_anna->request(QStringLiteral("<iq type='get' id='ping-2' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(to));
        QCOMPARE(card.attribute("type"), QStringLiteral("error"));
        QCOMPARE(card.attribute("type"), ping.attribute("type"));
        QCOMPARE(card.attribute("from"), ping.attribute("from"));
        QCOMPARE(zvstanza::errorCondition(card), zvstanza::errorCondition(ping));
        QVERIFY(!zvstanza::errorText(card).isEmpty());
        QVERIFY(m_bob->receivesNothing(100));
    }

    // Not a ping for the extension: the library's own answer to an IQ it
    // does not serve.
    void notAPing_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::newRow("set") << "<iq type='set' id='np'><ping xmlns='urn:xmpp:ping'/></iq>";
        QTest::newRow("other namespace") << "<iq type='get' id='np'><ping xmlns='urn:xmpp:pong'/></iq>";
        QTest::newRow("namespace case") << "<iq type='get' id='np'><ping xmlns='urn:xmpp:Ping'/></iq>";
    }

    void notAPing()
    {
        QFETCH(QString, xml);
        const QDomElement reply = m_anna->request(xml);
        QVERIFY(!reply.isNull());
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        QVERIFY(!reply.firstChildElement("error").isNull());
    }
};

QTEST_GUILESS_MAIN(TestPing)
#include "tst_ping.moc"
