/*
 * Drives a real XMPP client from a test and turns its asynchronous traffic into calls that wait.
 * The recorder, placed first among the client's extensions, hands incoming stanzas to record(),
 * which stores copies in m_received; waitFor() spins the event loop until one of them matches and
 * takes it out. Outgoing stanzas leave through sendXml() or sendStanza(), which note the id in
 * m_sentIds, and that set is how the recorder and login() tell the station's replies from those
 * meant for the client library. A station has to be logged in before request() can get an answer.
 * The rest reads replies and checks a login held up by a table lock.
 */
#include "teststation.h"

#include "testdatabase.h"

#include <QDebug>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextStream>
#include <QTimer>
#include <QUuid>
#include <QXmlStreamWriter>

#include <QXmppClientExtension.h>
#include <QXmppConfiguration.h>
#include <QXmppRosterManager.h>
#include <QXmppElement.h>
#include <QXmppStanza.h>

// The condition is tested before the clock, so one that already holds returns at once without
// running the event loop. It may be called many times, so it has to bear repetition.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= timeoutMs)
            return condition();
        // A nested loop of about 5 ms lets this thread's sockets and timers work between two tests
        // of the condition; a plain sleep would block the very traffic being waited for.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// First in the client's extension list: records every stanza and consumes
// replies and entity requests so the client adds no answer of its own.
class StanzaRecorder : public QXmppClientExtension
{
public:
    explicit StanzaRecorder(TestStation *station) : m_station(station) {}
    // Returning true ends the client's handling of the stanza, false passes it on to the next
    // extension. Recording comes first, so a stanza is seen by the test either way.
    bool handleStanza(const QDomElement &stanza) override
    {
        m_station->record(stanza);
        if (stanza.tagName() != QLatin1String("iq"))
            return false;
        const QString type = stanza.attribute(QStringLiteral("type"));
        // A reply is claimed when the station sent its request. Replies to the library's own
        // requests, such as the roster, have to pass on or its login would not finish.
        if (type == QLatin1String("result") || type == QLatin1String("error"))
            return m_station->m_sentIds.contains(stanza.attribute(QStringLiteral("id")));
        // Requests are claimed by the namespace prefix of their first child and then stay
        // unanswered. A ping in urn:xmpp:ping does not match and is left to the library.
        const QString ns = stanza.firstChildElement().namespaceURI();
        return ns.startsWith(QLatin1String("urn:xmpp:zv"));
    }

private:
    TestStation *m_station;
};

namespace {
// A stanza written from raw XML, element by element.
class RawStanza : public QXmppStanza
{
public:
    explicit RawStanza(const QDomElement &e) : m_element(e) {}
    void toXml(QXmlStreamWriter *writer) const override { m_element.toXml(writer); }

private:
    QXmppElement m_element;
};
}

namespace {
// Marks the ids of the timer's pings, so that isKeepAlive() can recognise one from the id alone,
// without access to the station that sent it.
const char kKeepAlivePrefix[] = "keepalive-";
}

bool TestStation::isKeepAlive(const QString &id)
{
    return id.startsWith(QLatin1String(kKeepAlivePrefix));
}

TestStation::TestStation(QObject *parent)
    : QObject(parent), m_client(new QXmppClient(this)), m_recorder(new StanzaRecorder(this)), m_keepAlive(new QTimer(this))
{
    // Extensions are asked in list order until one takes the stanza, so at any later index a
    // manager ahead of the recorder could hide stanzas from the test.
    m_client->insertExtension(0, m_recorder);
    // Half the server's two minutes of silence.
    m_keepAlive->setInterval(60 * 1000);
    // The id is noted before the ping goes out, so record() can drop the answer however soon it
    // comes.
    connect(m_keepAlive, &QTimer::timeout, this, [this] {
        const QString id = QLatin1String(kKeepAlivePrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_keepAliveIds.insert(id);
        sendXml(QStringLiteral("<iq type='get' id='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(id));
    });
    // QTimer::start is overloaded; qOverload<>() picks the one without arguments, which uses the
    // interval set above. The timer thus runs between connected and disconnected.
    connect(m_client, &QXmppClient::connected, m_keepAlive, qOverload<>(&QTimer::start));
    connect(m_client, &QXmppClient::disconnected, m_keepAlive, &QTimer::stop);
}

TestStation::~TestStation()
{
    // Ends the stream while the lists and id sets still exist. The client is a child object,
    // deleted later by QObject's destructor, after those members are gone.
    m_client->disconnectFromServer();
}

namespace {
// A station's login over loopback, without TLS (unless asked for),
// reconnection or keep-alive.
QXmppConfiguration stationConfig(const QString &user, const QString &domain, const QString &password, quint16 port,
                                 const QString &mechanism = QStringLiteral("PLAIN"),
                                 const QString &resource = QStringLiteral("station"), bool tls = false)
{
    QXmppConfiguration config;
    config.setHost(QStringLiteral("127.0.0.1"));
    config.setPort(port);
    config.setUser(user);
    config.setDomain(domain);
    config.setPassword(password);
    config.setResource(resource);
    config.setSaslAuthMechanism(mechanism);
    // TLSRequired makes a login fail when the server offers no TLS, instead of going on in clear
    // text.
    config.setStreamSecurityMode(tls ? QXmppConfiguration::TLSRequired : QXmppConfiguration::TLSDisabled);
    config.setIgnoreSslErrors(true);
    // With reconnection on, a refused or dropped session could come back by itself and hide the
    // result from the test.
    config.setAutoReconnectionEnabled(false);
    // Zero turns off the library's own pings; the station's timer sends them instead, under ids it
    // can recognise.
    config.setKeepAliveInterval(0);
    return config;
}
}

bool TestStation::login(const QString &user, const QString &domain, const QString &password, quint16 port,
                        const QString &mechanism, int timeoutMs)
{
    const QXmppConfiguration config = stationConfig(user, domain, password, port, mechanism, m_resource, m_tls);
    m_bareJid = user + QLatin1Char('@') + domain;
    m_refused = false;
    // The handlers below write to these locals by reference, so the connections must not outlive
    // this call.
    bool done = false;
    bool roster = false;
    auto c0 = connect(&m_client->rosterManager(), &QXmppRosterManager::rosterReceived, this, [&] { roster = true; });
    auto c1 = connect(m_client, &QXmppClient::connected, this, [&] { done = true; });
    // Any client error counts as a refusal. A plain time-out leaves m_refused false, which is how
    // refused() tells the two apart.
    auto c2 = connect(m_client, &QXmppClient::error, this, [&](QXmppClient::Error) {
        m_refused = true;
        done = true;
    });
    auto c3 = connect(m_client, &QXmppClient::disconnected, this, [&] { done = true; });
    m_client->connectToServer(config);
    waitUntil([&] { return done; }, timeoutMs);
    // The roster the client asks for at login is part of the set-up too
    // (answered, or refused with an error).
    if (m_client->isConnected())
        waitUntil([&] {
            // A session that drops meanwhile ends the wait too. This wait has its own timeoutMs,
            // so a login can take up to twice that time.
            if (roster || !m_client->isConnected())
                return true;
            // An error reply with an id the station did not send answers a request of the
            // library's own, and so ends the wait for the roster.
            for (const QDomElement &e : qAsConst(m_received))
                if (e.tagName() == QLatin1String("iq") && e.attribute(QStringLiteral("type")) == QLatin1String("error")
                    && !m_sentIds.contains(e.attribute(QStringLiteral("id"))))
                    return true;
            return false;
        }, timeoutMs);
    // Left connected, these handlers would write to dead locals at the next disconnect.
    disconnect(c0);
    disconnect(c1);
    disconnect(c2);
    disconnect(c3);
    // The answers to the client library's own set-up requests (bind,
    // session, roster) are taken here, as request() takes its reply. Every
    // other stanza that arrived during login stays recorded: a push the
    // server sends at login is something the station sees. A test that only
    // wants what comes later clears first.
    for (int i = m_received.size() - 1; i >= 0; --i) {
        // Going from the back keeps the indices still to visit valid: removing entry 2 of 0 to 2
        // leaves 0 and 1 where they were.
        const QDomElement &e = m_received.at(i);
        const QString type = e.attribute(QStringLiteral("type"));
        if (e.tagName() == QLatin1String("iq") && (type == QLatin1String("result") || type == QLatin1String("error"))
            && !m_sentIds.contains(e.attribute(QStringLiteral("id"))))
            m_received.removeAt(i);
    }
    return m_client->isConnected();
}

// Nothing is taken out of m_received here, so the answers to the library's set-up requests stay
// recorded, unlike after login().
void TestStation::startLogin(const QString &user, const QString &domain, const QString &password, quint16 port)
{
    m_bareJid = user + QLatin1Char('@') + domain;
    m_refused = false;
    m_client->connectToServer(stationConfig(user, domain, password, port, QStringLiteral("PLAIN"), m_resource, m_tls));
}

void TestStation::logout()
{
    // A login still under way does not count as connected, so it is left running.
    if (!m_client->isConnected())
        return;
    m_client->disconnectFromServer();
    waitUntil([this] { return !m_client->isConnected(); }, 2000);
}

bool TestStation::isConnected() const { return m_client->isConnected(); }

QString TestStation::fullJid() const { return m_client->configuration().jid(); }

QDomElement TestStation::parse(const QString &xml)
{
    QDomDocument doc;
    // Namespace processing is on, so namespaceURI() works on the result. Text that does not parse
    // gives a null element.
    doc.setContent(xml, true);
    return doc.documentElement();
}

QString TestStation::toText(const QDomElement &element)
{
    QString out;
    QTextStream stream(&out);
    // An indent of -1 adds no white space, which keeps the text on one line and the content
    // unchanged.
    element.save(stream, -1);
    return out.trimmed();
}

QString TestStation::sendXml(const QString &xml)
{
    QDomDocument doc;
    // Namespace processing is off, so xmlns stays an ordinary attribute and is written out again
    // with the others.
    doc.setContent(xml, false);
    QDomElement e = doc.documentElement();
    if (e.attribute(QStringLiteral("id")).isEmpty())
        e.setAttribute(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    RawStanza stanza(e);
    // The id has to be known before the stanza leaves, or the recorder would pass the reply on to
    // the library.
    m_sentIds.insert(e.attribute(QStringLiteral("id")));
    m_client->sendPacket(stanza);
    return e.attribute(QStringLiteral("id"));
}

// An id made here is set on the caller's stanza as well, so sending the same object twice repeats
// it.
QString TestStation::sendStanza(QXmppStanza &stanza)
{
    if (stanza.id().isEmpty())
        stanza.setId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_sentIds.insert(stanza.id());
    m_client->sendPacket(stanza);
    return stanza.id();
}

QDomElement TestStation::request(const QString &xml, int timeoutMs)
{
    return waitReply(sendXml(xml), timeoutMs);
}

// Replies stay in m_received until taken, so waiting may start late and in another order: send A
// and B, wait for B, then for A.
QDomElement TestStation::waitReply(const QString &id, int timeoutMs)
{
    return waitFor(
        [&id](const QDomElement &e) {
            return e.tagName() == QLatin1String("iq") && e.attribute(QStringLiteral("id")) == id;
        },
        timeoutMs);
}

// Takes the earliest match and leaves the other stanzas in place. The match function sees the same
// stanzas again at each poll, so it should have no side effects.
QDomElement TestStation::waitFor(const std::function<bool(const QDomElement &)> &match, int timeoutMs)
{
    QDomElement found;
    waitUntil(
        [&] {
            for (int i = 0; i < m_received.size(); ++i) {
                if (match(m_received.at(i))) {
                    found = m_received.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

QList<QDomElement> TestStation::pending() const { return m_received; }

QList<QDomElement> TestStation::takeAll()
{
    QList<QDomElement> out = m_received;
    m_received.clear();
    return out;
}

void TestStation::clear() { m_received.clear(); }

bool TestStation::receivesNothing(int ms)
{
    // A condition that cannot hold uses up the whole time, so later arrivals are printed too.
    // Stanzas left over from before count as well; clear() first if they should not.
    waitUntil([] { return false; }, ms);
    // What did arrive is printed, so a failing check says what it was.
    for (const QDomElement &e : qAsConst(m_received))
        qWarning().noquote() << m_bareJid << "received" << toText(e);
    return m_received.isEmpty();
}

void TestStation::record(const QDomElement &element)
{
    // Stanzas only: stream features and SASL steps are the stream itself.
    const QString tag = element.tagName();
    if (tag != QLatin1String("iq") && tag != QLatin1String("message") && tag != QLatin1String("presence"))
        return;
    // remove() tells whether the id was there and forgets it in one step, so the set holds just
    // the pings still unanswered.
    if (tag == QLatin1String("iq") && m_keepAliveIds.remove(element.attribute(QStringLiteral("id"))))
        return;
    // A deep copy in a document of its own makes the stanza a root element, apart from the stream
    // it was parsed from.
    QDomDocument doc;
    doc.appendChild(doc.importNode(element, true));
    m_received.append(doc.documentElement());
}

namespace zvstanza {
QDomElement query(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("query"));
}

QList<QDomElement> items(const QDomElement &iq)
{
    QList<QDomElement> out;
    // The sibling step names no tag: children x, item, y give item and y. Without a query or an
    // item the list is empty, since null elements yield null children.
    for (QDomElement e = query(iq).firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement())
        out << e;
    return out;
}

// A row without the attribute gives an empty string, so positions match those of items().
QStringList itemValues(const QDomElement &iq, const QString &attr)
{
    QStringList out;
    for (const QDomElement &e : items(iq))
        out << e.attribute(attr);
    return out;
}

QString errorCondition(const QDomElement &iq)
{
    const QDomElement error = iq.firstChildElement(QStringLiteral("error"));
    // The namespace test skips an application's own child of the error. Without an error element
    // the loop does not run and the result is empty.
    for (QDomElement e = error.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() != QLatin1String("text") && e.namespaceURI() == QLatin1String("urn:ietf:params:xml:ns:xmpp-stanzas"))
            return e.tagName();
    return QString();
}

QString errorText(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("error")).firstChildElement(QStringLiteral("text")).text();
}
}

// Building the request as a DOM tree escapes quotes and < in the SQL, as in a < 'b', which pasted
// text would turn into broken XML.
QDomElement sqlSearch(TestStation *station, const QString &ns, const QString &sql)
{
    QDomDocument doc;
    QDomElement iq = doc.createElement(QStringLiteral("iq"));
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
    QDomElement q = doc.createElement(QStringLiteral("query"));
    q.setAttribute(QStringLiteral("xmlns"), ns);
    q.setAttribute(QStringLiteral("sql"), sql);
    iq.appendChild(q);
    return station->request(TestStation::toText(iq));
}

QString loginWaitsOnLock(TestStation &early, QXmppClient &late, TableLock &lock, const QString &user,
                         const QString &domain, const QString &password, quint16 port)
{
    late.connectToServer(stationConfig(user, domain, password, port));
    // Here success is the failure: a login that completes within 300 ms was not held up by the
    // lock.
    if (waitUntil([&] { return late.isConnected(); }, 300))
        return QStringLiteral("the login did not wait for the locked table");
    const QDomElement pong = early.request(QStringLiteral("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>"));
    // A time-out gives a null element with an empty type, so it ends here as well.
    if (pong.attribute(QStringLiteral("type")) != QLatin1String("result"))
        return QStringLiteral("the connected station was not answered while the login waited");
    // Checked after the answer: had the lock gone earlier, the pong would not show that the server
    // answers while a login waits.
    if (!lock.locked())
        return QStringLiteral("the lock was let go before the connected station was answered");
    if (late.isConnected())
        return QStringLiteral("the login completed while the table was locked");
    lock.release();
    if (!waitUntil([&] { return late.isConnected(); }))
        return QStringLiteral("the login did not complete once the lock was let go");
    return QString();
}
