// What one connection may make the server hold, whatever it sends: the
// output waiting for a station that does not read over TLS, the input of
// streams without login (each and all together), the cost of a stream
// header's namespaces, and the memory of a large stanza once it is handled.
// Meanwhile another station's pings are answered at once, and the memory
// comes back once the hostile clients are gone.
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "benchfigure.h"
#include "logcapture.h"
#include "rawclient.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "streams/sstreamguard.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

namespace {
constexpr int kOutputLimit = 1024 * 1024;
constexpr int kRowBytes = 60 * 1024;

// The other station's pings while `busy` holds (at most `ms`, a few at
// least): the slowest round trip (shown, not judged: a machine running the
// suite holds threads off the processor now and then), or -1 when one was
// not answered.
qint64 slowestPing(TestStation *station, const std::function<bool()> &busy, int ms)
{
    QElapsedTimer all;
    all.start();
    qint64 slowest = 0;
    int n = 0;
    while ((busy() || n < 3) && all.elapsed() < ms) {
        QElapsedTimer t;
        t.start();
        const QDomElement pong = station->request(
            QStringLiteral("<iq type='get' id='watch-%1' to='zorvik'><ping xmlns='urn:xmpp:ping'/></iq>").arg(n++));
        if (pong.attribute("type") != QLatin1String("result"))
            return -1;
        slowest = qMax(slowest, t.elapsed());
        QTest::qWait(5);
    }
    qInfo("%d pings, the slowest %lld ms", n, slowest);
    return slowest;
}

// Whether every turn of a stream on the event loop since the figures were
// reset stayed within the bytes and stanzas the server allows a turn (its
// own measure). The faults took a second and more of processor time in one
// turn; the longest turn's processor time is the benchmark's figure (see
// benchfigure.h), held to 30 ms there.
bool turnsBounded()
{
    const SStreamGuard::SliceFigures f = SStreamGuard::sliceFigures();
    qInfo("%lld turns, the longest %lld us of processor time, at most %lld bytes, %d stanzas found and %d handed "
          "on in one",
          f.slices, f.longestCpuUs, f.mostBytes, f.mostScanned, f.mostUnits);
    benchFigure(QStringLiteral("stream_bounds_longest_slice_us_") + QLatin1String(QTest::currentTestFunction()),
                f.longestCpuUs);
    return f.mostBytes <= SStreamGuard::kReadSlice && f.mostUnits <= SStreamGuard::kUnitsPerSlice
        && f.mostScanned <= SStreamGuard::kUnitsPerSlice;
}

// A station logged in over STARTTLS (TestStation's own login keeps TLS off).
TestStation *tlsStation(const TestServer &server, const QString &user)
{
    auto *station = new TestStation;
    QXmppConfiguration config;
    config.setHost(QStringLiteral("127.0.0.1"));
    config.setPort(server.port());
    config.setUser(user);
    config.setDomain(server.domain());
    config.setPassword(QStringLiteral("pw"));
    config.setResource(QStringLiteral("station"));
    config.setStreamSecurityMode(QXmppConfiguration::TLSRequired);
    config.setIgnoreSslErrors(true);
    config.setAutoReconnectionEnabled(false);
    config.setKeepAliveInterval(0);
    station->client()->connectToServer(config);
    waitUntil([&] { return station->client()->isConnected(); }, 5000);
    return station;
}

// A stream header with `count` namespace declarations of `size` bytes each.
QByteArray namespaces(int count, int size)
{
    QByteArray d;
    for (int i = 0; i < count; ++i)
        d += " xmlns:n" + QByteArray::number(i) + "='urn:" + QByteArray(size, 'a') + '\'';
    return d;
}
}

class TestStreamBounds : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_till = nullptr;
    QTemporaryDir m_tlsDir;

    QString makeCertificate()
    {
        const QString cert = testcert::certPath(m_tlsDir.path());
        if (!QFile::exists(cert))
            testcert::make(m_tlsDir.path());
        return cert;
    }

    void setBigRow(TestStation *station)
    {
        const QDomElement set = station->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                           "<item id='big' kind='MENU' rows='%1' store='store@zorvik'/></query></iq>")
                .arg(QString(kRowBytes, QLatin1Char('m'))));
        QCOMPARE(set.attribute("type"), QStringLiteral("result"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        QStringList stations{"till"};
        for (int i = 0; i < 16; ++i)
            stations << QStringLiteral("big%1").arg(i);
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting(QStringLiteral("output_buffer_limit"), kOutputLimit)
                                      .store("store", stations)
                                      .logins({{&m_till, "till"}}));
        QVERIFY(m_server);
    }

    void cleanupTestCase()
    {
        m_stores.stop();
    }

    // A station logged in over STARTTLS that sends gets of a large row and
    // never reads: what waits for it encrypted counts against the output
    // limit, its stream is closed and the memory given back.
    void outputLimitOverTls()
    {
        StoreTills stores;
        TestServer *server = stores.start(StoreTills::Plan()
                                              .setting(QStringLiteral("certificate"), makeCertificate())
                                              .setting(QStringLiteral("key"), m_tlsDir.filePath("key.pem"))
                                              .setting(QStringLiteral("output_buffer_limit"), kOutputLimit)
                                              .store("store", {"till", "hog"}));
        QVERIFY(server);
        QScopedPointer<TestStation> till(tlsStation(*server, "till"));
        QVERIFY(till->client()->isConnected());
        QVERIFY(server->server()->hasStream(server->jid("till") + QStringLiteral("/station")));
        setBigRow(till.data());
        QCOMPARE(till->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                               "<item id='big'/></query></iq>")
                     .attribute("type"),
                 QStringLiteral("result"));
        QTest::qWait(200);
        const qint64 before = residentKiB();
        LogCapture log;

        auto *hog = new QSslSocket;
        hog->setPeerVerifyMode(QSslSocket::VerifyNone);
        hog->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        hog->connectToHost(QHostAddress::LocalHost, server->port());
        QVERIFY(hog->waitForConnected(5000));
        QByteArray in;
        auto waitFor = [&](const QByteArray &needle) {
            const bool found = waitUntil(
                [&] {
                    in += hog->readAll();
                    return in.contains(needle);
                },
                5000);
            in.clear();
            return found;
        };
        const QByteArray header = RawClient::header(server->domain());
        hog->write(header);
        QVERIFY(waitFor("</stream:features>"));
        hog->write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        QVERIFY(waitFor("<proceed"));
        hog->startClientEncryption();
        QVERIFY(waitUntil([&] { return hog->isEncrypted(); }, 5000));
        hog->write(header);
        QVERIFY(waitFor("</stream:features>"));
        const QByteArray plain = QByteArray("\0hog\0pw", 7).toBase64();
        hog->write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain + "</auth>");
        QVERIFY(waitFor("<success"));
        hog->write(header);
        QVERIFY(waitFor("</stream:features>"));
        hog->write("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>hog</resource>"
                   "</bind></iq>");
        QVERIFY(waitFor("bind-1"));
        const QString jid = server->jid("hog") + QStringLiteral("/hog");
        QVERIFY(server->server()->hasStream(jid));

        // From here on the hog reads nothing.
        hog->setReadBufferSize(4096);
        QByteArray flood;
        for (int i = 0; i < 200; ++i)
            flood += "<iq type='get' id='g" + QByteArray::number(i)
                + "'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'><item id='big'/></query></iq>";
        hog->write(flood);
        SStreamGuard::resetSliceFigures();
        const qint64 slowest
            = slowestPing(till.data(), [&] { return server->server()->hasStream(jid); }, kAnswerWaitMs);
        QVERIFY2(!server->server()->hasStream(jid), "the stream of the station that does not read stays open");
        QVERIFY(log.contains(QStringLiteral("more than output_buffer_limit")));
        QVERIFY(slowest >= 0);
        QVERIFY(turnsBounded());

        delete hog;
        QTest::qWait(300);
        const qint64 after = residentKiB();
        QVERIFY2(after - before < 8 * 1024,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
        QCOMPARE(till->request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
    }

    // Streams without login that each hold an unfinished large stanza: the
    // input limit before login is small, each is closed, and the server
    // holds no more than a little for all of them.
    void inputBeforeLoginIsSmall()
    {
        const qint64 before = residentKiB();
        const int count = 40;
        QList<RawClient *> clients;
        const QByteArray body = "<iq type='get' id='q'><query xmlns='urn:xmpp:zvmenurows'><item id='"
            + QByteArray(512 * 1024, 'x');
        for (int i = 0; i < count; ++i) {
            auto *c = new RawClient;
            QVERIFY(c->connectTo(m_server->port()));
            c->send(RawClient::header(m_server->domain()) + body);
            clients << c;
        }
        auto busy = [&] {
            int done = 0;
            for (RawClient *c : clients) {
                c->writeMore();
                if (c->closedByPeer()) {
                    c->dropUnsent(); // the client's own memory
                    ++done;
                }
            }
            return done < count;
        };
        SStreamGuard::resetSliceFigures();
        const qint64 slowest = slowestPing(m_till, busy, kAnswerWaitMs);
        int closed = 0;
        for (RawClient *c : clients) {
            if (c->closedByPeer()) {
                c->dropUnsent();
                ++closed;
            }
        }
        QTest::qWait(200);
        const qint64 held = residentKiB() - before;
        qDeleteAll(clients);
        QCOMPARE(closed, count);
        QVERIFY(slowest >= 0);
        QVERIFY(turnsBounded());
        QVERIFY2(held < 8 * 1024, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(held)));
    }

    // The login steps, registration and STARTTLS still fit the limit before
    // login (covered end to end in tst_pipelined and tst_login); the
    // streams without login of all addresses together are bounded, the
    // oldest closed first, and a station that logs in is never refused.
    void streamsWithoutLoginBoundedInAll()
    {
        StoreTills stores;
        TestServer *server =
            stores.start(StoreTills::Plan().setting(QStringLiteral("streams_without_login"), 20).accounts({"till"}));
        QVERIFY(server);
        QList<RawClient *> clients;
        for (int i = 0; i < 50; ++i) {
            auto *c = new RawClient;
            QVERIFY(c->connectTo(server->port()));
            c->send(RawClient::header(server->domain()));
            clients << c;
            QCoreApplication::processEvents();
        }
        QTest::qWait(500);
        QList<int> open;
        for (int i = 0; i < clients.size(); ++i)
            if (!clients.at(i)->closedByPeer())
                open << i;
        TestStation till;
        const bool loggedIn = till.login("till", server->domain(), "pw", server->port());
        qDeleteAll(clients);
        QVERIFY2(open.size() <= 20, qPrintable(QString::number(open.size())));
        QVERIFY(!open.isEmpty());
        QCOMPARE(open.last(), 49); // the newest stay
        QVERIFY(loggedIn);
        QCOMPARE(till.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                 QStringLiteral("result"));
    }

    // A stream header with large namespace declarations, then many small
    // stanzas: no stanza costs the header's size again.
    void headerNamespaces_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<int>("declarations"); // of 5000 bytes each; else of 50
        QTest::addColumn<int>("stanzas");
        QTest::newRow("250 KB of declarations, without login") << false << 50 << 2000;
        QTest::newRow("250 KB of declarations, after login") << true << 50 << 2000;
        // A header within its bound: the stream goes on, and its stanzas
        // cost what they are.
        QTest::newRow("1.7 KB of declarations, after login") << true << -28 << 2000;
    }
    void headerNamespaces()
    {
        QFETCH(bool, loggedIn);
        QFETCH(int, declarations);
        QFETCH(int, stanzas);
        RawClient c;
        if (loggedIn)
            QVERIFY(c.login(m_server->port(), "big0", m_server->domain()));
        else
            QVERIFY(c.connectTo(m_server->port()));
        QByteArray small;
        for (int i = 0; i < stanzas; ++i)
            small += "<a/>";
        c.send(RawClient::header(m_server->domain(),
                                 declarations > 0 ? namespaces(declarations, 5000) : namespaces(-declarations, 50))
               + small);
        // (Parsed in the header's namespaces, each small stanza would cost
        // the header's size again: seconds in all.)
        SStreamGuard::resetSliceFigures();
        const qint64 slowest = slowestPing(
            m_till,
            [&] {
                c.writeMore();
                return !c.closedByPeer();
            },
            1500);
        QVERIFY(slowest >= 0);
        QVERIFY(turnsBounded());
        // Whatever became of the stream, the server is free at once.
        const qint64 after = slowestPing(m_till, [] { return true; }, 300);
        QVERIFY(after >= 0);
    }

    // Logged-in streams that each send a large get and go: once handled,
    // the memory the stanzas took is given back.
    void memoryBackAfterLargeStanzas()
    {
        QByteArray get = "<iq type='get' id='large'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>";
        for (int i = 0; i < 25000; ++i)
            get += "<item id='n" + QByteArray::number(100000 + i) + "'/>";
        get += "</query></iq>";
        auto round = [&](int streams) {
            QList<RawClient *> clients;
            for (int i = 0; i < streams; ++i) {
                auto *c = new RawClient;
                clients << c;
                if (!c->login(m_server->port(), QStringLiteral("big%1").arg(i), m_server->domain()))
                    return false;
            }
            for (RawClient *c : clients)
                c->send(get);
            QVector<bool> answered(clients.size());
            const qint64 slowest = slowestPing(
                m_till,
                [&] {
                    for (int i = 0; i < clients.size(); ++i) {
                        clients.at(i)->writeMore();
                        clients.at(i)->readMore();
                        answered[i] = answered.at(i) || clients.at(i)->received().contains("id=\"large\"");
                    }
                    return answered.contains(false);
                },
                30000);
            qDeleteAll(clients);
            if (answered.contains(false) || slowest < 0)
                qWarning("answered %d of %d, the slowest ping %lld ms", int(answered.count(true)),
                         int(answered.size()), slowest);
            return !answered.contains(false) && slowest >= 0;
        };
        QVERIFY(round(1)); // the threads and connections a get needs are there
        QTest::qWait(300);
        const qint64 before = residentKiB();
        SStreamGuard::resetSliceFigures();
        QVERIFY(round(16)); // all answered, pings meanwhile
        QVERIFY(turnsBounded());
        // The streams end and the memory is given back on a thread of its
        // own, soon after: on a busy machine, later than on a quiet one.
        qint64 after = 0;
        waitUntil([&] { return (after = residentKiB()) - before < 64 * 1024; });
        qInfo("resident memory grew by %lld KiB", after - before);
        // (Without the memory given back: 260 to 320 MiB more. With it, what
        // stays depends on where the trees' pages lie among what the other
        // threads hold: -10 to +32 MiB in runs on one machine, near the top
        // with the whole suite running beside it.)
        QVERIFY2(after - before < 64 * 1024,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
    }
};

QTEST_GUILESS_MAIN(TestStreamBounds)
#include "tst_streambounds.moc"
