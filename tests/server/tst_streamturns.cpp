// One stream's input takes a bounded share of the event loop, whatever it
// sends: floods of tiny stanzas before and after login, large gets. Before
// login a stream sends login steps only, within a bound; the bound of
// streams without login in all never closes a stream of an address that
// holds few while another holds many, and a stream counts as logged in
// once its login succeeds. Figures come from the server's own measure of
// its turns (bytes read, stanzas found and handed on in one turn of one
// stream), not from a clock on a loaded machine; the processor time of the
// longest turn is the benchmark's figure (see benchfigure.h).
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "benchfigure.h"
#include "holder.h"
#include "logcapture.h"
#include "rawclient.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "streams/sstreamguard.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

namespace {
QString figuresText(const SStreamGuard::SliceFigures &f)
{
    return QStringLiteral("%1 turns, the longest %2 us of processor time, at most %3 bytes, %4 stanzas found and %5 "
                          "handed on in one")
        .arg(f.slices)
        .arg(f.longestCpuUs)
        .arg(f.mostBytes)
        .arg(f.mostScanned)
        .arg(f.mostUnits);
}

// What one turn of one stream did stayed within what the server allows a
// turn: bytes read, stanzas found, stanzas handed on (the floods took
// 400 ms to seconds of processor time in one turn, all of it in one turn;
// the benchmark holds the longest turn to 30 ms).
void verifyBoundedTurns()
{
    const SStreamGuard::SliceFigures f = SStreamGuard::sliceFigures();
    qInfo("%s", qPrintable(figuresText(f)));
    benchFigure(QStringLiteral("stream_turns_longest_slice_us_") + QLatin1String(QTest::currentTestFunction()),
                f.longestCpuUs);
    QVERIFY2(f.mostBytes <= SStreamGuard::kReadSlice, qPrintable(figuresText(f)));
    QVERIFY2(f.mostUnits <= SStreamGuard::kUnitsPerSlice, qPrintable(figuresText(f)));
    QVERIFY2(f.mostScanned <= SStreamGuard::kUnitsPerSlice, qPrintable(figuresText(f)));
    // And the turns were measured: one that read a kilobyte or more took
    // some processor time.
    if (f.mostBytes >= 1024)
        QVERIFY2(f.longestCpuUs > 0, qPrintable(figuresText(f)));
}

// Streams without login from several addresses, each opened again the
// moment the server closes it, from a thread of their own: the crowd comes
// back while the server's event loop is still at work, as a crowd of other
// machines does.
class Crowd
{
public:
    Crowd(quint16 port, const QByteArray &header, int streams, int addresses)
        : m_port(port), m_header(header), m_fds(size_t(streams), -1), m_sentHeader(size_t(streams), false),
          m_addresses(addresses)
    {
        for (int i = 0; i < streams; ++i)
            open(i);
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    int reopened() const { return m_reopened; }

private:
    void open(int i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        m_fds[size_t(i)] = fd;
        if (fd < 0)
            return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + quint32(i % m_addresses));
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        m_sentHeader[size_t(i)] = false;
    }
    void run()
    {
        std::vector<pollfd> polled(m_fds.size());
        while (!m_stop) {
            for (size_t i = 0; i < m_fds.size(); ++i)
                polled[i] = {m_fds[i], short(POLLIN | (m_sentHeader[i] ? 0 : POLLOUT)), 0};
            if (::poll(polled.data(), nfds_t(polled.size()), 20) <= 0)
                continue;
            for (size_t i = 0; i < m_fds.size(); ++i) {
                bool gone = m_fds[i] < 0 || (polled[i].revents & (POLLERR | POLLHUP | POLLNVAL));
                if (!gone && (polled[i].revents & POLLOUT) && !m_sentHeader[i]) {
                    gone = ::send(m_fds[i], m_header.constData(), size_t(m_header.size()), MSG_NOSIGNAL) < 0;
                    m_sentHeader[i] = true;
                }
                if (!gone && (polled[i].revents & POLLIN)) {
                    char buf[4096];
                    const ssize_t n = ::recv(m_fds[i], buf, sizeof buf, 0);
                    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (gone) {
                    if (m_fds[i] >= 0)
                        ::close(m_fds[i]);
                    open(int(i));
                    ++m_reopened;
                }
            }
        }
    }

    const quint16 m_port;
    const QByteArray m_header;
    std::vector<int> m_fds;
    std::vector<bool> m_sentHeader;
    const int m_addresses;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reopened{0};
    std::thread m_thread;
};

// A connection closed with a reset: the server learns at once that its
// peer is gone.
void reset(RawClient *c, int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c->close();
}
}

class TestStreamTurns : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_tlsDir;

    QString makeCertificate()
    {
        const QString cert = testcert::certPath(m_tlsDir.path());
        if (!QFile::exists(cert))
            testcert::make(m_tlsDir.path());
        return cert;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    // A stream without login that floods tiny stanzas: closed after a few,
    // in turns of bounded work, with one log line for what it dropped.
    void floodBeforeLogin_data()
    {
        QTest::addColumn<int>("stanzas");
        QTest::addColumn<QByteArray>("stanza");
        QTest::newRow("40,000 <a/> in one write") << 40000 << QByteArray("<a/>");
        QTest::newRow("20,000 pings") << 20000 << QByteArray("<iq type='get' id='x'><ping xmlns='urn:xmpp:ping'/></iq>");
    }
    void floodBeforeLogin()
    {
        QFETCH(int, stanzas);
        QFETCH(QByteArray, stanza);
        TestServer server;
        QVERIFY(server.isStarted());
        LogCapture log;
        SStreamGuard::resetSliceFigures();
        RawClient flood;
        QVERIFY(flood.connectTo(server.port()));
        QByteArray all = RawClient::header(server.domain());
        for (int i = 0; i < stanzas; ++i)
            all += stanza;
        flood.send(all);
        QVERIFY(waitUntil([&] { return flood.closedByPeer(); }));
        QVERIFY(flood.received().contains("policy-violation"));
        QTest::qWait(100);
        verifyBoundedTurns();
        QVERIFY(SStreamGuard::sliceFigures().mostUnits <= SStreamGuard::kStanzasBeforeLogin);
        int dropLines = 0;
        for (const QString &line : LogCapture::lines())
            dropLines += line.contains(QLatin1String("dropped")) && line.contains(QLatin1String("without login")) ? 1 : 0;
        QCOMPARE(dropLines, 1);
    }

    // A logged-in stream that sends many tiny stanzas in one write: every
    // one is answered, in turns of bounded work; a turn whose time is spent
    // goes no further (with no time at all: one step of reading and one
    // stanza handed on).
    void floodAfterLogin_data()
    {
        QTest::addColumn<qint64>("budgetUs");
        QTest::newRow("the usual time") << qint64(-1);
        QTest::newRow("no time") << qint64(0);
    }
    void floodAfterLogin()
    {
        QFETCH(qint64, budgetUs);
        SStreamGuard::setTurnBudget(budgetUs);
        const auto usualBudget = qScopeGuard([] { SStreamGuard::setTurnBudget(-1); });
        TestServer server;
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("flood", "pw"));
        RawClient flood;
        QVERIFY(flood.login(server.port(), "flood", server.domain()));
        SStreamGuard::resetSliceFigures();
        QByteArray all;
        const int count = 40000;
        for (int i = 0; i < count; ++i)
            all += "<iq type='get' id='p" + QByteArray::number(i) + "'><ping xmlns='urn:xmpp:ping'/></iq>";
        flood.send(all);
        const QByteArray last = "id=\"p" + QByteArray::number(count - 1) + '"';
        QVERIFY(waitUntil(
            [&] {
                flood.writeMore();
                flood.readMore();
                return flood.received().contains(last);
            },
            60000));
        verifyBoundedTurns();
        const SStreamGuard::SliceFigures f = SStreamGuard::sliceFigures();
        QVERIFY(f.slices >= count / SStreamGuard::kUnitsPerSlice);
        if (budgetUs == 0) {
            QVERIFY2(f.mostUnits == 1 && f.mostBytes <= SStreamGuard::kReadStep && f.slices >= count,
                     qPrintable(figuresText(f)));
        }
    }

    // Large gets of many streams at once: each turn reads a slice of them,
    // the stores they name are read on the parse threads.
    void largeGets()
    {
        TestServer server;
        QVERIFY(server.isStarted());
        QStringList stations;
        for (int i = 0; i < 16; ++i)
            stations << QStringLiteral("big%1").arg(i);
        QVERIFY(server.enrol("store", stations));
        QByteArray get = "<iq type='get' id='large'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>";
        for (int i = 0; i < 25000; ++i)
            get += "<item id='n" + QByteArray::number(100000 + i) + "'/>";
        get += "</query></iq>";
        QList<RawClient *> clients;
        for (const QString &s : stations) {
            auto *c = new RawClient;
            clients << c;
            QVERIFY(c->login(server.port(), s, server.domain()));
        }
        SStreamGuard::resetSliceFigures();
        for (RawClient *c : clients)
            c->send(get);
        QVector<bool> answered(clients.size());
        QVERIFY(waitUntil(
            [&] {
                for (int i = 0; i < clients.size(); ++i) {
                    clients.at(i)->writeMore();
                    clients.at(i)->readMore();
                    answered[i] = answered.at(i) || clients.at(i)->received().contains("id=\"large\"");
                }
                return !answered.contains(false);
            },
            60000));
        qDeleteAll(clients);
        verifyBoundedTurns();
    }

    // Streams that send a large get and reset while it is parsed: the
    // memory comes back once the parses end.
    void memoryOfStreamsGoneWhileParsed()
    {
        TestServer server;
        QVERIFY(server.isStarted());
        QStringList stations;
        for (int i = 0; i < 16; ++i)
            stations << QStringLiteral("cut%1").arg(i);
        QVERIFY(server.enrol("store", stations));
        QByteArray get = "<iq type='get' id='large'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>";
        for (int i = 0; i < 25000; ++i)
            get += "<item id='n" + QByteArray::number(100000 + i) + "' kind='MENU'/>";
        get += "</query></iq>";
        auto round = [&] {
            QList<RawClient *> clients;
            QList<int> fds;
            for (const QString &s : stations) {
                auto *c = new RawClient;
                clients << c;
                if (!c->login(server.port(), s, server.domain()))
                    return false;
            }
            for (RawClient *c : clients)
                c->send(get);
            QElapsedTimer t;
            t.start();
            waitUntil(
                [&] {
                    for (RawClient *c : clients)
                        c->writeMore();
                    return t.elapsed() >= 200;
                },
                1000);
            for (RawClient *c : clients)
                reset(c, c->fd());
            qDeleteAll(clients);
            return true;
        };
        QVERIFY(round()); // the threads and buffers a get needs are there
        QTest::qWait(1000);
        const qint64 before = residentKiB();
        QVERIFY(round());
        qint64 after = 0;
        waitUntil([&] { return (after = residentKiB()) - before < 64 * 1024; });
        qInfo("resident memory grew by %lld KiB", after - before);
        QVERIFY2(after - before < 64 * 1024,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
    }

    // Gets of 25,000 ids whose requests start, wait for the table (held by
    // another session) and end only after their streams are gone: each
    // request's tree is let go on its worker then, long after its stream.
    // The memory comes back once the last of them has ended.
    void memoryOfRequestsThatOutliveTheirStreams()
    {
        TestServer::Options o;
        o.extra.insert(QStringLiteral("database_lock_wait_seconds"), 120);
        TestServer server(o);
        QVERIFY(server.isStarted());
        QStringList stations;
        for (int i = 0; i < 16; ++i)
            stations << QStringLiteral("late%1").arg(i);
        QVERIFY(server.enrol("store", stations));
        QByteArray get = "<iq type='get' id='large'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>";
        for (int i = 0; i < 25000; ++i)
            get += "<item id='n" + QByteArray::number(100000 + i) + "' kind='MENU'/>";
        get += "</query></iq>";
        SRequestRoad *road = server.server()->road();
        // Sends the gets, and cuts the streams once every get is a request
        // (while the table is held, they wait for it).
        auto round = [&](Holder *holder) {
            QList<RawClient *> clients;
            auto cleanup = qScopeGuard([&] { qDeleteAll(clients); });
            for (const QString &s : stations) {
                auto *c = new RawClient;
                clients << c;
                if (!c->login(server.port(), s, server.domain()))
                    return false;
            }
            if (holder && !holder->exec(QStringLiteral("LOCK TABLES menurows_tb WRITE")))
                return false;
            for (RawClient *c : clients)
                c->send(get);
            QElapsedTimer t;
            t.start();
            const bool waited = waitUntil(
                [&] {
                    for (RawClient *c : clients)
                        c->writeMore();
                    return holder ? road->inFlight() >= stations.size() : t.elapsed() >= 200;
                },
                120000);
            if (holder && !waited)
                return false;
            for (RawClient *c : clients)
                reset(c, c->fd());
            return true;
        };
        // The threads and buffers a get needs are there.
        QVERIFY(round(nullptr));
        QVERIFY(waitUntil([&] { return road->inFlight() == 0; }, 120000));
        QTest::qWait(1000);
        const qint64 before = residentKiB();
        {
            Holder holder(server.database().name());
            QVERIFY(round(&holder));
            // The streams are gone; their requests still wait.
            QTest::qWait(500);
            QCOMPARE(road->inFlight(), stations.size());
        }
        QVERIFY(waitUntil([&] { return road->inFlight() == 0; }, 120000));
        // Their trees alone took more than 500 MiB; the bound leaves room
        // for what the request threads keep from one request to the next.
        constexpr qint64 kBoundKiB = 128 * 1024;
        qint64 after = 0;
        waitUntil([&] { return (after = residentKiB()) - before < kBoundKiB; });
        qInfo("resident memory grew by %lld KiB", after - before);
        QVERIFY2(after - before < kBoundKiB,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
    }

    // The bound of streams without login in all closes streams of the
    // address that holds the most; a stream whose login succeeded counts
    // as logged in before its bind.
    void fewKeptWhileAnotherHoldsMany()
    {
        TestServer::Options o;
        o.extra.insert(QStringLiteral("streams_without_login"), 20);
        o.extra.insert(QStringLiteral("streams_without_login_per_address"), 16);
        TestServer server(o);
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("till", "pw"));
        // A till of its own address in the middle of its login, and one of
        // the crowd's address whose login succeeded (not bound yet).
        RawClient till;
        till.setSource("127.0.0.2");
        QVERIFY(till.connectTo(server.port()));
        QVERIFY(till.send(RawClient::header(server.domain())));
        QVERIFY(till.waitFor("</stream:features>"));
        RawClient authenticated;
        authenticated.setSource("127.0.0.3");
        QVERIFY(authenticated.connectTo(server.port()));
        const QByteArray plain = QByteArray(1, '\0') + "till" + QByteArray(1, '\0') + "pw";
        QVERIFY(authenticated.send(RawClient::header(server.domain())));
        QVERIFY(authenticated.waitFor("</stream:features>"));
        QVERIFY(authenticated.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
                                   + plain.toBase64() + "</auth>"));
        QVERIFY(authenticated.waitFor("<success"));
        QList<RawClient *> crowd;
        for (int i = 0; i < 40; ++i) {
            auto *c = new RawClient;
            c->setSource(i % 2 ? "127.0.0.3" : "127.0.0.4");
            QVERIFY(c->connectTo(server.port()));
            c->send(RawClient::header(server.domain()));
            crowd << c;
            QTest::qWait(5);
        }
        QTest::qWait(300);
        int open = 0;
        for (RawClient *c : crowd)
            open += c->closedByPeer() ? 0 : 1;
        qDeleteAll(crowd);
        QVERIFY2(open <= 20, qPrintable(QString::number(open)));
        QVERIFY(!till.closedByPeer());
        QVERIFY(!authenticated.closedByPeer());
        // Both go on with their login.
        const QByteArray tillPlain = QByteArray(1, '\0') + "till" + QByteArray(1, '\0') + "pw";
        QVERIFY(till.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + tillPlain.toBase64()
                          + "</auth>"));
        QVERIFY(till.waitFor("<success"));
        QVERIFY(authenticated.send(RawClient::header(server.domain())));
        QVERIFY(authenticated.waitFor("</stream:features>"));
        QVERIFY(authenticated.send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                   "<resource>late</resource></bind></iq>"));
        QVERIFY(authenticated.waitFor("bind-1"));
    }

    // Streams without login from many addresses that come back as soon as
    // they are closed: a till logs in every time, over TCP and STARTTLS.
    void tillLogsInUnderChurn_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("TCP") << false;
        QTest::newRow("STARTTLS") << true;
    }
    void tillLogsInUnderChurn()
    {
        QFETCH(bool, tls);
        TestServer::Options o;
        o.extra.insert(QStringLiteral("streams_without_login"), 40);
        o.extra.insert(QStringLiteral("streams_without_login_per_address"), 16);
        if (tls) {
            o.extra.insert(QStringLiteral("certificate"), makeCertificate());
            o.extra.insert(QStringLiteral("key"), m_tlsDir.filePath("key.pem"));
        }
        TestServer server(o);
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("till", "pw"));
        // Eleven addresses of ten or eleven streams each (under the bound
        // of one address, 76 over the bound in all), each back the moment
        // it is closed: the listener must still leave the till its turns.
        Crowd crowd(server.port(), RawClient::header(server.domain()), 116, 11);
        int loggedIn = 0;
        for (int round = 0; round < 10; ++round) {
            TestStation till;
            if (tls) {
                QXmppConfiguration config;
                config.setHost(QStringLiteral("127.0.0.1"));
                config.setPort(server.port());
                config.setUser(QStringLiteral("till"));
                config.setDomain(server.domain());
                config.setPassword(QStringLiteral("pw"));
                config.setResource(QStringLiteral("till"));
                config.setStreamSecurityMode(QXmppConfiguration::TLSRequired);
                config.setIgnoreSslErrors(true);
                config.setAutoReconnectionEnabled(false);
                config.setKeepAliveInterval(0);
                till.client()->connectToServer(config);
                waitUntil([&] { return till.client()->isConnected(); });
                loggedIn += till.client()->isConnected() ? 1 : 0;
            } else {
                loggedIn += till.login("till", server.domain(), "pw", server.port()) ? 1 : 0;
            }
            till.client()->disconnectFromServer();
        }
        const int reopened = crowd.reopened();
        qInfo("%d crowd streams closed and opened again meanwhile", reopened);
        QVERIFY(reopened > 0);
        QCOMPARE(loggedIn, 10);
    }
};

QTEST_GUILESS_MAIN(TestStreamTurns)
#include "tst_streamturns.moc"
