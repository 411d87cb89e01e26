// The login gate: nothing a stream sends before it has logged in reaches any
// extension or handler; what a logged-in station sends does, stamped with
// its own JID.
#include <QtTest>

#include <QXmppServer.h>
#include <QXmppServerExtension.h>

#include "rawstream.h"
#include "server/inbandserver.h"
#include "streams/slogingate.h"
#include "staff/suser.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
// Placed right behind the gate: records every stanza that gets past it and
// lets it go on.
class Probe : public QXmppServerExtension
{
public:
    explicit Probe(int priority) : m_priority(priority) {}
    int extensionPriority() const override { return m_priority; }
    // Each call adds one entry to both lists, so the same index in seen and froms is the same
    // stanza. A stanza without a from attribute still adds an empty string, which
    // libraryPassesStanzasBeforeLogin relies on.
    bool handleStanza(const QDomElement &stanza) override
    {
        seen << TestStation::toText(stanza);
        froms << stanza.attribute(QStringLiteral("from"));
        return false;
    }
    QStringList seen;
    QStringList froms;

private:
    int m_priority;
};

// Returns the first extension that casts to SUser, or null when the server has none, so callers
// check the result before connecting to it.
SUser *userExtension(QXmppServer *server)
{
    for (QXmppServerExtension *e : server->extensions())
        if (auto *u = qobject_cast<SUser *>(e))
            return u;
    return nullptr;
}

// The bjid here is the gid that the cases count in user_tb: a count of 0 shows that the request
// made no account.
const char *kUserSet = "<iq type='set' id='u1'><query xmlns='urn:xmpp:zvuser'>"
                       "<item bjid='intruder@zorvik' passcode='p'/></query></iq>";
}

class TestGate : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    // Handed to the server through addExtension, so no case deletes it.
    Probe *m_probe = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_server = m_stores.start(StoreTills::Plan().accounts({"anna"}));
        if (!m_server)
            return;
        // Extensions with a higher priority are called first, so one below the gate's makes the
        // probe see just what the gate did not consume.
        m_probe = new Probe(SLoginGate::kPriority - 1);
        m_server->server()->addExtension(m_probe);
    }

    void cleanupTestCase()
    {
        m_stores.stop();
    }

    void init()
    {
        // Let the previous case's stations finish logging out.
        waitUntil([] { return false; }, 150);
        // Cleared after the wait, so that what leaving stations still send is not counted against
        // the next case.
        m_probe->seen.clear();
        m_probe->froms.clear();
    }

    // What the library alone does: a stanza sent before login reaches the
    // extensions, with an empty sender.
    void libraryPassesStanzasBeforeLogin()
    {
        // A server without SLoginGate is the control: it shows that kUserSet does reach an
        // extension when nothing holds it back, so the silence in the gated cases means something.
        QXmppServer bare;
        bare.setDomain(QStringLiteral("zorvik"));
        auto *probe = new Probe(0); // owned by the server from here on
        bare.addExtension(probe);
        const quint16 port = TestServer::freePort();
        QVERIFY(bare.listenForClients(QHostAddress::LocalHost, port));
        RawStream raw;
        QVERIFY(raw.open(port, QStringLiteral("zorvik")));
        raw.write(QString::fromLatin1(kUserSet));
        QVERIFY(waitUntil([&] { return !probe->seen.isEmpty(); }, 3000));
        QCOMPARE(probe->froms.first(), QString());
        bare.close();
    }

    void stanzaBeforeLoginGoesNowhere_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::newRow("user set") << QString::fromLatin1(kUserSet);
        QTest::newRow("user get")
            << "<iq type='get' id='u2'><query xmlns='urn:xmpp:zvuser'><item bjid='anna@zorvik'/></query></iq>";
        QTest::newRow("ping") << "<iq type='get' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>";
        QTest::newRow("search") << "<iq type='get' id='s1'><query xmlns='urn:xmpp:zvsearch' search=''/></iq>";
        QTest::newRow("presence") << "<presence/>";
        QTest::newRow("message") << "<message to='anna@zorvik' type='chat'><body>hi</body></message>";
        // The probe's sender check compares nothing but from, so a forged one might slip through
        // it; the userIq count and the user_tb count cover this row as well.
        QTest::newRow("forged sender")
            << "<iq type='set' id='u3' from='anna@zorvik/station'><query xmlns='urn:xmpp:zvuser'>"
               "<item bjid='intruder@zorvik' passcode='p'/></query></iq>";
        QTest::newRow("addressed to a user")
            << "<iq type='get' id='p2' to='anna@zorvik/station'><ping xmlns='urn:xmpp:ping'/></iq>";
    }

    void stanzaBeforeLoginGoesNowhere()
    {
        QFETCH(QString, xml);
        TestStation anna;
        QVERIFY(anna.login("anna", m_server->domain(), "pw", m_server->port()));
        SUser *user = userExtension(m_server->server());
        QVERIFY(user);
        int userIq = 0;
        // Connected after anna's login, so requests handled during that login are not counted.
        auto c = connect(user, &SUser::iqReceived, this, [&userIq](const QDomElement &) { ++userIq; });

        RawStream raw;
        QVERIFY(raw.open(m_server->port(), m_server->domain()));
        raw.write(xml);
        // Silence cannot be waited for with a condition, so the stream gets a fixed 400 ms. Its
        // header and features may arrive in that time; an iq or a message may not.
        const QByteArray answer = raw.receivedAfter(400);
        QVERIFY2(!answer.contains("<iq") && !answer.contains("<message"), answer.constData());
        // Only the logged-in station's own traffic got past the gate.
        for (const QString &from : qAsConst(m_probe->froms))
            QVERIFY2(from == anna.fullJid(), qPrintable(m_probe->seen.join('\n')));
        disconnect(c);
        QCOMPARE(userIq, 0);
        // Covers the rows addressed to anna and the presence: nothing from the raw stream may be
        // delivered to her.
        QVERIFY(anna.receivesNothing(100));
        QCOMPARE(m_server->database().count("user_tb", "gid = ?", {"intruder@zorvik"}), 0);
    }

    // A resource bound before login gives the stream a JID without user
    // or domain: still gated.
    void bindBeforeLogin()
    {
        RawStream raw;
        QVERIFY(raw.open(m_server->port(), m_server->domain()));
        raw.write("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                  "<resource>anna@zorvik</resource></bind></iq>");
        raw.receivedAfter(200);
        raw.write(QString::fromLatin1(kUserSet));
        raw.write("<iq type='get' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>");
        const QByteArray answer = raw.receivedAfter(400);
        // Looks for the ping's id in either quote style, so an answer to the bind itself does not
        // fail the case.
        QVERIFY2(!answer.contains("id=\"p1\"") && !answer.contains("id='p1'"), answer.constData());
        // No station logs in during this case, so the probe must have recorded nothing at all, the
        // bind included.
        QVERIFY2(m_probe->seen.isEmpty(), qPrintable(m_probe->seen.join('\n')));
        QCOMPARE(m_server->database().count("user_tb", "gid = ?", {"intruder@zorvik"}), 0);
    }

    void loggedInStanzaPasses()
    {
        SUser *user = userExtension(m_server->server());
        QList<QDomElement> userIq;
        auto c = connect(user, &SUser::iqReceived, this, [&userIq](const QDomElement &e) { userIq << e; });
        TestStation anna;
        QVERIFY(anna.login("anna", m_server->domain(), "pw", m_server->port()));
        // Drops what the login itself sent, so the sender found below belongs to a stanza that
        // came after it.
        m_probe->seen.clear();
        m_probe->froms.clear();
        anna.sendXml("<iq type='get' id='g1'><query xmlns='urn:xmpp:zvuser'><item bjid='anna@zorvik'/></query></iq>");
        QVERIFY(waitUntil([&] { return userIq.size() == 1; }, 3000));
        disconnect(c);
        // The request was sent without a from, so the full JID seen here was put in by the server.
        QCOMPARE(userIq.first().attribute("from"), anna.fullJid());
        QVERIFY(m_probe->froms.contains(anna.fullJid()));
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestGate)
#include "tst_gate.moc"
