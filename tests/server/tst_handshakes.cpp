// TLS handshakes take turns on the event loop: a crowd of clients from a
// few addresses that open a stream, start TLS, finish the handshake and go,
// again and again, while a till of another address logs in over STARTTLS.
// A handshake's first step costs the server a signature with its key, far
// more than anything else one stream sends; the event loop's turns must
// stay short all the same, and the till gets in each time. The loop's own
// measure of its turns (processor time of its thread in each turn) is the
// benchmark's figure (see benchfigure.h): a machine that runs the suite
// beside it makes a turn cost more than its bound now and then. That the
// throttled steps take turns, one group after another, is the dispatcher's
// test (tst_dispatcher).
#include <QScopeGuard>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include <QXmppConfiguration.h>

#include "benchfigure.h"
#include "rawclient.h"
#include "streams/sepolldispatcher.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

namespace {
// The benchmark's bounds of the loop's turns in the crowd (see bench/run.sh,
// step "turns"): half of them under 4 ms of processor time, 99 of 100 under
// 16 ms, none over 50 ms. A handshake's first step takes one to three
// milliseconds here and a turn runs about one; when every handshake that
// was ready ran in the turn that found it, half the turns took 8 to 32 ms,
// and several of 100 more than 16. Without TLS: half the turns under 2 ms,
// 99 of 100 under 8 ms (2 to 4 ms and 7 ms at the median and p99 when each
// turn took every connection ready; 1 ms and 2 ms now).
QString figuresText(const SEpollDispatcher::TurnFigures &f)
{
    QString buckets;
    for (int k = 0; k < SEpollDispatcher::TurnFigures::kBuckets; ++k)
        buckets += QStringLiteral(" %1").arg(f.byCpu[k]);
    return QStringLiteral("%1 turns of %9 us of processor time in all, p50 under %11 us, p99 under %2 us, p99.9 "
                          "under %3 us, the longest %4 us; by time:%5; %6 throttled steps of %10 us in all, at most "
                          "%7 in a turn, the longest %8 us")
        .arg(f.turns)
        .arg(f.cpuUsAt(0.99))
        .arg(f.cpuUsAt(0.999))
        .arg(f.longestCpuUs)
        .arg(buckets)
        .arg(f.throttledSteps)
        .arg(f.mostThrottledSteps)
        .arg(f.longestThrottledStepCpuUs)
        .arg(f.cpuUs)
        .arg(f.throttledCpuUs)
        .arg(f.cpuUsAt(0.5));
}

// Clients that open a stream from 127.0.0.(2 + i % addresses), start TLS,
// finish the handshake and close, without end (or, without `tls`, close
// once the stream's features came); each on a thread of its own, as the
// clients of other machines are.
class HandshakeCrowd
{
public:
    HandshakeCrowd(quint16 port, const QString &domain, int clients, int addresses, bool tls = true) : m_tls(tls)
    {
        for (int i = 0; i < clients; ++i) {
            const quint32 from = INADDR_LOOPBACK + 1 + quint32(i % addresses);
            QThread *t = QThread::create([this, port, domain, from] { run(port, domain, from); });
            t->start();
            m_threads.emplace_back(t);
        }
    }
    ~HandshakeCrowd() { stop(); }
    void stop()
    {
        m_stop = true;
        for (auto &t : m_threads)
            t->wait();
        m_threads.clear();
    }
    int handshakes() const { return m_handshakes.load(); }

private:
    void run(quint16 port, const QString &domain, quint32 from)
    {
        const QByteArray header = RawClient::header(domain);
        while (!m_stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                return;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
                || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ::close(fd);
                QThread::msleep(5);
                continue;
            }
            QSslSocket socket;
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            if (!socket.setSocketDescriptor(fd)) {
                ::close(fd);
                continue;
            }
            QByteArray in;
            auto waitFor = [&](const QByteArray &needle) {
                for (int i = 0; i < 50 && !m_stop; ++i) {
                    in += socket.readAll();
                    if (in.contains(needle))
                        return true;
                    if (socket.state() != QAbstractSocket::ConnectedState)
                        return false;
                    socket.waitForReadyRead(100);
                }
                return false;
            };
            socket.write(header);
            if (waitFor("</stream:features>") && !m_tls) {
                ++m_handshakes;
            } else if (in.contains("</stream:features>")) {
                socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
                if (waitFor("<proceed")) {
                    socket.startClientEncryption();
                    if (socket.waitForEncrypted(5000))
                        ++m_handshakes;
                }
            }
            socket.abort();
        }
    }

    const bool m_tls;
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
};
}

class TestHandshakes : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_tlsDir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        QVERIFY(qobject_cast<SEpollDispatcher *>(QAbstractEventDispatcher::instance()));
        QVERIFY2(testcert::make(m_tlsDir.path()) == 0, "openssl could not make a test certificate");
    }

    // Thirty-two clients from two addresses handshake without end (TLS is
    // offered, not required); a till of a third address logs in over
    // STARTTLS five times meanwhile. Every turn of the loop stays short,
    // and the till gets in each time.
    void crowdOfHandshakes()
    {
        TestServer::Options o;
        o.extra.insert(QStringLiteral("certificate"), testcert::certPath(m_tlsDir.path()));
        o.extra.insert(QStringLiteral("key"), testcert::keyPath(m_tlsDir.path()));
        o.extra.insert(QStringLiteral("tls_required"), false);
        TestServer server(o);
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("till", "pw"));

        HandshakeCrowd crowd(server.port(), server.domain(), 32, 2);
        auto stopCrowd = qScopeGuard([&] { crowd.stop(); });
        QVERIFY(waitUntil([&] { return crowd.handshakes() >= 20; }, 20000));
        SEpollDispatcher::resetTurnFigures();
        const int before = crowd.handshakes();

        int loggedIn = 0;
        QElapsedTimer took;
        for (int round = 0; round < 5; ++round) {
            TestStation till;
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
            took.start();
            till.client()->connectToServer(config);
            waitUntil([&] { return till.client()->isConnected(); });
            qInfo("the till's login over STARTTLS in the crowd: %lld ms", took.elapsed());
            loggedIn += till.client()->isConnected() ? 1 : 0;
            till.client()->disconnectFromServer();
            QTest::qWait(200);
        }
        // Turns of a few hundred handshakes at least, however slow the machine.
        waitUntil([&] { return crowd.handshakes() - before >= 300; }, 60000);
        const SEpollDispatcher::TurnFigures f = SEpollDispatcher::turnFigures();
        const int handshakes = crowd.handshakes() - before;
        crowd.stop();
        qInfo("%d handshakes of the crowd; %s", handshakes, qPrintable(figuresText(f)));
        benchFigure(QStringLiteral("handshakes_tls_turn_p50_us"), f.cpuUsAt(0.5));
        benchFigure(QStringLiteral("handshakes_tls_turn_p99_us"), f.cpuUsAt(0.99));
        benchFigure(QStringLiteral("handshakes_tls_longest_turn_us"), f.longestCpuUs);
        QCOMPARE(loggedIn, 5);
        QVERIFY2(handshakes >= 300, qPrintable(QString::number(handshakes)));
    }

    // The same crowd without TLS: 64 clients of two addresses open a stream,
    // read its features and close, without end, while a till of a third
    // address logs in (in clear) five times. A connection costs the loop
    // its stream's objects, its header and features and its end; when each
    // turn took up to 16 new connections and served every stream without
    // login that was ready, half the turns took several milliseconds and
    // the slowest tens. New connections and the reads of streams without
    // login now take turns, as handshakes do.
    void crowdWithoutTls()
    {
        TestServer server;
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("till", "pw"));

        HandshakeCrowd crowd(server.port(), server.domain(), 64, 2, false);
        auto stopCrowd = qScopeGuard([&] { crowd.stop(); });
        QVERIFY(waitUntil([&] { return crowd.handshakes() >= 200; }, 20000));
        SEpollDispatcher::resetTurnFigures();
        const int before = crowd.handshakes();

        int loggedIn = 0;
        for (int round = 0; round < 5; ++round) {
            TestStation till;
            QElapsedTimer took;
            took.start();
            loggedIn += till.login(QStringLiteral("till"), server.domain(), QStringLiteral("pw"), server.port(),
                                   QStringLiteral("PLAIN"));
            qInfo("the till's login in the crowd: %lld ms", took.elapsed());
            till.logout();
            QTest::qWait(100);
        }
        waitUntil([&] { return crowd.handshakes() - before >= 3000; }, 60000);
        const SEpollDispatcher::TurnFigures f = SEpollDispatcher::turnFigures();
        const int streams = crowd.handshakes() - before;
        crowd.stop();
        qInfo("%d streams of the crowd; %s", streams, qPrintable(figuresText(f)));
        benchFigure(QStringLiteral("handshakes_clear_turn_p50_us"), f.cpuUsAt(0.5));
        benchFigure(QStringLiteral("handshakes_clear_turn_p99_us"), f.cpuUsAt(0.99));
        QCOMPARE(loggedIn, 5);
        QVERIFY2(streams >= 3000, qPrintable(QString::number(streams)));
    }
};

int main(int argc, char **argv)
{
    // The server process's own loop (see main.cpp).
    QCoreApplication::setEventDispatcher(new SEpollDispatcher);
    QCoreApplication app(argc, argv);
    TestHandshakes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_handshakes.moc"
