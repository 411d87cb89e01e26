// A station that sends requests and never reads the answers: the server
// keeps at most output_buffer_limit bytes for it, then closes its stream,
// gives the memory back, and serves every other station meanwhile.
#include <QtTest>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "logcapture.h"
#include "server/inbandserver.h"
#include "testserver.h"
#include "teststation.h"

namespace {
// Resident memory of this process (the server runs in it), in KiB.
qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// A client on a plain socket with a small receive window: it logs in and
// reads only during the login, never after.
class Hog
{
public:
    ~Hog()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool login(quint16 port, const QString &user, const QString &domain)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        const QByteArray header = QStringLiteral("<?xml version='1.0'?><stream:stream to='%1' xmlns='jabber:client' "
                                                 "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
                                      .arg(domain)
                                      .toUtf8();
        const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + "pw";
        return send(header) && waitFor("</stream:features>")
            && send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain.toBase64() + "</auth>")
            && waitFor("<success") && send(header) && waitFor("</stream:features>")
            && send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>hog</resource>"
                    "</bind></iq>")
            && waitFor("bind-1")
            && send("<iq type='set' id='session-1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>")
            && waitFor("session-1");
    }

    // Writes as much as the connection takes, without reading; the rest is
    // written as the server reads on (see writeMore).
    bool send(const QByteArray &bytes)
    {
        m_out += bytes;
        writeMore();
        return m_fd >= 0;
    }
    void writeMore()
    {
        while (!m_out.isEmpty()) {
            const ssize_t n = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                return;
            m_out.remove(0, int(n));
        }
    }
    // What the connection did not take is forgotten (this client's own
    // memory, not the server's).
    void dropUnsent()
    {
        m_out.clear();
        m_out.squeeze();
    }

private:
    bool waitFor(const QByteArray &needle)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                m_in.append(buf, int(n));
            const int at = m_in.indexOf(needle);
            if (at >= 0) {
                m_in.remove(0, at + needle.size());
                return true;
            }
            QTest::qWait(2);
        }
        return false;
    }

    int m_fd = -1;
    QByteArray m_in;
    QByteArray m_out;
};
}

class TestOutput : public QObject
{
    Q_OBJECT
private:
    TestServer *m_server = nullptr;
    TestStation *m_till = nullptr;
    static constexpr int kRowBytes = 60 * 1024;
    static constexpr int kLimit = 1024 * 1024;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        TestServer::Options o;
        o.extra.insert(QStringLiteral("output_buffer_limit"), kLimit);
        m_server = new TestServer(o);
        QVERIFY(m_server->isStarted());
        QVERIFY(m_server->enrol("store", {"till", "hog1", "hog2"}));
        m_till = m_server->loggedIn("till");
        QVERIFY(m_till);
        const QDomElement set = m_till->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                           "<item id='big' kind='MENU' rows='%1' store='store@zorvik'/></query></iq>")
                .arg(QString(kRowBytes, QLatin1Char('m'))));
        QCOMPARE(set.attribute("type"), QStringLiteral("result"));
    }

    void cleanupTestCase()
    {
        delete m_till;
        delete m_server;
    }

    // Requests answered by the handlers (gets of a large row), and by the
    // library's own road (pings).
    void closedWhenNotReading_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("stanza");
        QTest::addColumn<int>("count");
        QTest::newRow("gets of a 60 KB row")
            << "hog1"
            << "<iq type='get' id='g%1'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'><item id='big'/>"
               "</query></iq>"
            << 1500;
        QTest::newRow("pings") << "hog2"
                               << "<iq type='get' id='p%1' to='zorvik'><ping xmlns='urn:xmpp:ping'/></iq>" << 120000;
    }

    void closedWhenNotReading()
    {
        QFETCH(QString, user);
        QFETCH(QString, stanza);
        QFETCH(int, count);
        Server *server = m_server->server();
        // The till's own get of the row first: what the server keeps once
        // for such answers is in the figure before.
        QCOMPARE(m_till->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                                 "<item id='big'/></query></iq>")
                     .attribute("type"),
                 QStringLiteral("result"));
        QTest::qWait(200);
        const qint64 before = residentKiB();
        LogCapture log;
        Hog hog;
        QVERIFY(hog.login(m_server->port(), user, m_server->domain()));
        const QString jid = m_server->jid(user) + QStringLiteral("/hog");
        QVERIFY(server->hasStream(jid));
        QByteArray flood;
        for (int i = 0; i < count; ++i)
            flood += stanza.arg(i).toUtf8();
        hog.send(flood);
        flood.clear();
        flood.squeeze();
        // The other station is answered all along; the hog's stream goes.
        QElapsedTimer t;
        t.start();
        int pings = 0;
        while (server->hasStream(jid) && t.elapsed() < 30000) {
            hog.writeMore();
            const QDomElement pong = m_till->request(
                QStringLiteral("<iq type='get' id='till-%1' to='zorvik'><ping xmlns='urn:xmpp:ping'/></iq>").arg(pings));
            QCOMPARE(pong.attribute("type"), QStringLiteral("result"));
            ++pings;
        }
        QVERIFY2(!server->hasStream(jid), "the stream of the station that does not read stays open");
        QVERIFY(log.contains(QStringLiteral("more than output_buffer_limit")));
        // Its memory is given back.
        hog.dropUnsent();
        QTest::qWait(300);
        const qint64 after = residentKiB();
        QVERIFY2(after - before < 16 * 1024,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
        // Still served, and the hog can log in again.
        QCOMPARE(m_till->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                                 "<item id='big'/></query></iq>")
                     .attribute("type"),
                 QStringLiteral("result"));
        TestStation *again = m_server->loggedIn(user);
        QVERIFY(again);
        delete again;
    }

    // A station that reads is never closed: an answer larger than the limit
    // is sent when nothing else waits for the station, and taken in its time.
    void readerKeepsItsStream()
    {
        for (const QString id : {QStringLiteral("half1"), QStringLiteral("half2")}) {
            const QDomElement set = m_till->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                               "<item id='%1' kind='MENU' rows='%2' store='store@zorvik'/></query></iq>")
                    .arg(id, QString(600 * 1024, QLatin1Char('h'))),
                10000);
            QCOMPARE(set.attribute("type"), QStringLiteral("result"));
        }
        LogCapture log;
        TestStation *reader = m_server->loggedIn("hog1");
        QVERIFY(reader);
        for (int i = 0; i < 3; ++i) {
            const QDomElement both = reader->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' "
                                                     "store='store@zorvik'><item id='half1'/><item id='half2'/>"
                                                     "</query></iq>",
                                                     20000);
            QCOMPARE(both.attribute("type"), QStringLiteral("result"));
            QCOMPARE(zvstanza::items(both).size(), 2);
        }
        QTest::qWait(1200); // a look by the once-a-second sweep
        QVERIFY(reader->isConnected());
        QVERIFY(!log.contains(QStringLiteral("output_buffer_limit")));
        delete reader;
    }
};

QTEST_MAIN(TestOutput)
#include "tst_output.moc"
