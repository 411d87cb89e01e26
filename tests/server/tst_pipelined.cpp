// Login steps sent ahead of the server's answers, in one write, in any order
// or cut: the server stays up and serves the others, on both ports.
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "rawstream.h"
#include "storetills.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

namespace {
const QByteArray kSasl("urn:ietf:params:xml:ns:xmpp-sasl");

QByteArray header(const QString &domain)
{
    return QStringLiteral("<stream:stream to='%1' xmlns='jabber:client' "
                          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
        .arg(domain)
        .toUtf8();
}

QByteArray plain(const QByteArray &user, const QByteArray &password)
{
    return "<auth xmlns='" + kSasl + "' mechanism='PLAIN'>" + (QByteArray(1, '\0') + user + '\0' + password).toBase64()
        + "</auth>";
}

// The steps of a script, by letter:
//   H stream header     A login (the account's password)   W login (a wrong password)
//   N login (no such account)   V login as another account (a wrong password)
//   D DIGEST-MD5 start   R a DIGEST response
//   B bind   C bind another resource   S session   P ping   E stream end   T starttls   X a stray stanza
//   | one write ends here (the next goes out at once)
//   % the write so far is cut in two halves (inside an element)
QList<QByteArray> writes(const QByteArray &script, const QString &domain, const QByteArray &user,
                         const QByteArray &password)
{
    QList<QByteArray> out{QByteArray()};
    for (const char step : script) {
        QByteArray &w = out.last();
        switch (step) {
        case 'H': w += header(domain); break;
        case 'A': w += plain(user, password); break;
        case 'W': w += plain(user, password + "-wrong"); break;
        case 'N': w += plain("nobody-at-all", "x"); break;
        case 'V': w += plain("boss", "guess"); break;
        case 'D': w += "<auth xmlns='" + kSasl + "' mechanism='DIGEST-MD5'/>"; break;
        case 'R':
            w += "<response xmlns='" + kSasl + "'>"
                + QByteArray("username=\"" + user + "\",nonce=\"x\",cnonce=\"y\",nc=00000001,qop=auth,"
                             "digest-uri=\"xmpp/" + domain.toUtf8() + "\",response=00,charset=utf-8")
                      .toBase64()
                + "</response>";
            break;
        case 'B':
            w += "<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>r</resource>"
                 "</bind></iq>";
            break;
        case 'C':
            w += "<iq type='set' id='b2'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>r2</resource>"
                 "</bind></iq>";
            break;
        case 'S': w += "<iq type='set' id='s1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>"; break;
        case 'P': w += "<iq type='get' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>"; break;
        case 'E': w += "</stream:stream>"; break;
        case 'T': w += "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"; break;
        case 'X': w += "<message to='x@" + domain.toUtf8() + "'><body>hi</body></message>"; break;
        case '|': out << QByteArray(); break;
        case '%': {
            const QByteArray whole = w;
            w = whole.left(whole.size() / 2);
            out << whole.mid(whole.size() / 2);
            break;
        }
        }
    }
    return out;
}
}

class TestPipelined : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_watcher = nullptr;
    QTemporaryDir m_tlsDir;
    StoreTills m_tlsStores;
    TestServer *m_tlsServer = nullptr;

    // The other station is still served, and a new stream on the port
    // under test is answered.
    void stillServing(quint16 port)
    {
        QVERIFY(m_watcher->isConnected());
        const QDomElement pong = m_watcher->request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
        QCOMPARE(pong.attribute("type"), QStringLiteral("result"));
        RawStream fresh;
        QVERIFY(fresh.open(port, m_server->domain()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        TestServer::Options options;
        options.outOfBand = true;
        m_server = m_stores.start(StoreTills::Plan().options(options).accounts({"till", "boss"}).logins({{&m_watcher, "till"}}));
        QVERIFY(m_server);

        // A server with TLS, required before login.
        const QString cert = testcert::certPath(m_tlsDir.path());
        const QString key = testcert::keyPath(m_tlsDir.path());
        QVERIFY2(testcert::make(m_tlsDir.path()) == 0, "openssl could not make a test certificate");
        m_tlsServer =
            m_tlsStores.start(StoreTills::Plan().setting("certificate", cert).setting("key", key).accounts({"till"}));
        QVERIFY(m_tlsServer);
    }

    void cleanupTestCase()
    {
        m_stores.stop();
        m_tlsStores.stop();
    }

    void pipelined_data()
    {
        QTest::addColumn<bool>("outOfBand");
        QTest::addColumn<QByteArray>("script");
        // What a station that logged in by it may expect: a bound stream
        // that answers its ping ("" when nothing is promised but a server
        // that stays up).
        QTest::addColumn<QByteArray>("expect");
        // What must never be answered.
        QTest::addColumn<QByteArray>("never");
        const QList<std::tuple<const char *, QByteArray, QByteArray, QByteArray>> rows{
            {"login, header", "HAH", "", ""},
            {"wrong password, header", "HWH", "", ""},
            {"no such account, header", "HNH", "", ""},
            {"login, header, bind, ping", "HAHBP", "id=\"p1\" to=\"", ""},
            {"login, header, bind, session, ping, end", "HAHBSPE", "", ""},
            {"login, bind", "HAB", "", ""},
            {"two logins", "HAA", "", ""},
            {"two logins, header", "HAAH", "", ""},
            {"wrong, then right login", "HWA", "", ""},
            {"login, end", "HAE", "", ""},
            {"login, two headers", "HAHH", "", ""},
            {"login, header, login", "HAHA", "", ""},
            {"login, stray stanza, header", "HAXH", "", ""},
            {"login, header, stray, bind, ping", "HAHXBP", "", ""},
            {"login, then header in the next write", "HA|H", "", ""},
            {"login, next write header, bind, ping", "HA|HBP", "id=\"p1\" to=\"", ""},
            {"login cut inside, header, bind, ping", "HA%HBP", "id=\"p1\" to=\"", ""},
            {"login and header cut inside, bind, ping", "HAH%BP", "id=\"p1\" to=\"", ""},
            {"digest start, response, header", "HDRH", "", ""},
            {"digest start, login, header", "HDAH", "", ""},
            {"login, digest start, header", "HADH", "", ""},
            {"starttls, login, header", "HTAH", "", ""},
            {"login, starttls", "HAT", "", ""},
            {"two headers, login, header", "HHAH", "", ""},
            {"bind without login, ping", "HBP", "", "<jid>"},
            {"own login, another account's login, header, bind", "HAVHB", "", "boss@"},
            {"another account's login, own login, header, bind", "HVAHB", "", "boss@"},
        };
        for (const auto &row : rows) {
            QTest::addRow("in-band: %s", std::get<0>(row))
                << false << std::get<1>(row) << std::get<2>(row) << std::get<3>(row);
            QTest::addRow("out-of-band: %s", std::get<0>(row))
                << true << std::get<1>(row) << std::get<2>(row) << std::get<3>(row);
        }
    }

    void pipelined()
    {
        QFETCH(bool, outOfBand);
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, expect);
        QFETCH(QByteArray, never);
        const quint16 port = outOfBand ? m_server->outOfBandPort() : m_server->port();
        const QByteArray user = outOfBand ? QByteArray("{\"NAME\":\"pipe\"}") : QByteArray("till");
        const QByteArray password = outOfBand ? QByteArray() : QByteArray("pw");

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        for (const QByteArray &w : writes(script, m_server->domain(), user, password)) {
            socket.write(w);
            socket.flush();
        }
        QByteArray received;
        waitUntil(
            [&] {
                received += socket.readAll();
                return socket.state() != QAbstractSocket::ConnectedState
                    || (!expect.isEmpty() && received.contains(expect));
            },
            400);
        received += socket.readAll();
        if (!expect.isEmpty())
            QVERIFY2(received.contains(expect), received.constData());
        if (!never.isEmpty())
            QVERIFY2(!received.contains(never), received.constData());
        stillServing(port);
    }

    // Over TLS: the login steps pipelined inside the encrypted stream, and
    // steps sent in clear right behind STARTTLS (which are dropped: nothing
    // of them is taken as part of the encrypted stream).
    void overTls_data()
    {
        QTest::addColumn<QByteArray>("clear");     // after the first header, in one write
        QTest::addColumn<QByteArray>("encrypted"); // once TLS is up, in one write
        QTest::addColumn<QByteArray>("expect");
        QTest::addColumn<QByteArray>("never");
        QTest::newRow("login, header") << QByteArray("T") << QByteArray("HAH") << QByteArray("<bind") << QByteArray();
        QTest::newRow("login, header, bind, ping")
            << QByteArray("T") << QByteArray("HAHBP") << QByteArray("id=\"p1\" to=\"") << QByteArray();
        QTest::newRow("two logins") << QByteArray("T") << QByteArray("HAA") << QByteArray() << QByteArray();
        QTest::newRow("login, end") << QByteArray("T") << QByteArray("HAE") << QByteArray() << QByteArray();
        QTest::newRow("wrong password, header") << QByteArray("T") << QByteArray("HWH") << QByteArray("not-authorized")
                                                << QByteArray("<success");
        QTest::newRow("login in clear behind starttls")
            << QByteArray("TAHBP") << QByteArray("H") << QByteArray("<mechanisms") << QByteArray("<success");
    }
    void overTls()
    {
        QFETCH(QByteArray, clear);
        QFETCH(QByteArray, encrypted);
        QFETCH(QByteArray, expect);
        QFETCH(QByteArray, never);
        const QString domain = m_tlsServer->domain();
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHost(QHostAddress::LocalHost, m_tlsServer->port());
        QVERIFY(socket.waitForConnected(5000));
        QByteArray received;
        auto waitFor = [&](const QByteArray &needle, int ms) {
            return waitUntil(
                [&] {
                    received += socket.readAll();
                    return received.contains(needle);
                },
                ms);
        };
        socket.write(header(domain));
        QVERIFY(waitFor("</stream:features>", kAnswerWaitMs));
        for (const QByteArray &w : writes(clear, domain, "till", "pw"))
            socket.write(w);
        QVERIFY(waitFor("<proceed", kAnswerWaitMs));
        received.clear();
        socket.startClientEncryption();
        QVERIFY(waitUntil([&] { return socket.isEncrypted(); }));
        for (const QByteArray &w : writes(encrypted, domain, "till", "pw"))
            socket.write(w);
        if (!expect.isEmpty())
            QVERIFY2(waitFor(expect, kAnswerWaitMs), received.constData());
        waitFor("never", 300);
        if (!never.isEmpty())
            QVERIFY2(!received.contains(never), received.constData());
        QVERIFY(m_watcher->isConnected());
        RawStream fresh;
        QVERIFY(fresh.open(m_tlsServer->port(), domain));
        stillServing(m_server->port());
    }

    // A login that fails, with a header, a bind and a ping behind it, on
    // several connections one after the other: the stream stays one without
    // login (a refused login leaves it open for another try, its header is
    // answered with the login's features again), nothing of it is bound or
    // answered, and it is let go whole when its client goes.
    void failedLoginThenBind_data()
    {
        QTest::addColumn<bool>("outOfBand");
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("in-band: digest") << false << QByteArray("HDRHBP");
        QTest::newRow("in-band: plain") << false << QByteArray("HWHBP");
        QTest::newRow("out-of-band: digest") << true << QByteArray("HDRHBP");
        QTest::newRow("out-of-band: plain") << true << QByteArray("HNHBP");
    }
    void failedLoginThenBind()
    {
        QFETCH(bool, outOfBand);
        QFETCH(QByteArray, script);
        const quint16 port = outOfBand ? m_server->outOfBandPort() : m_server->port();
        for (int i = 0; i < 3; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket.waitForConnected(5000));
            for (const QByteArray &w : writes(script, m_server->domain(), "till", "pw"))
                socket.write(w);
            socket.flush();
            QByteArray received;
            QVERIFY(waitUntil(
                [&] {
                    received += socket.readAll();
                    const int failure = received.indexOf("<failure");
                    return failure >= 0 && received.indexOf("<mechanisms", failure) >= 0;
                },
                kAnswerWaitMs));
            // What the bind and the ping would bring has come by then.
            waitUntil([&] { received += socket.readAll(); return false; }, 300);
            QVERIFY2(socket.state() == QAbstractSocket::ConnectedState, received.constData());
            QVERIFY2(!received.contains("<bind"), received.constData());
            QVERIFY2(!received.contains("id=\"p1\""), received.constData());
            QVERIFY2(!received.contains("<success"), received.constData());
            socket.abort();
        }
        stillServing(port);
    }

    // A second login on a stream that is logged in and bound, then the
    // stream goes; the same account and resource log in again and are
    // answered, and so is everyone else.
    void loginAgainWhenBound_data()
    {
        QTest::addColumn<bool>("outOfBand");
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("in-band: login again") << false << QByteArray("HAHB|A|E");
        QTest::newRow("in-band: login again, header, bind") << false << QByteArray("HAHB|AHB|E");
        QTest::newRow("in-band: another account") << false << QByteArray("HAHB|V|E");
        QTest::newRow("in-band: bind again") << false << QByteArray("HAHB|C|E");
        QTest::newRow("out-of-band: login again") << true << QByteArray("HAHB|A|E");
        QTest::newRow("out-of-band: bind again") << true << QByteArray("HAHB|C|E");
    }
    void loginAgainWhenBound()
    {
        QFETCH(bool, outOfBand);
        QFETCH(QByteArray, script);
        const quint16 port = outOfBand ? m_server->outOfBandPort() : m_server->port();
        const QByteArray user = outOfBand ? QByteArray("{\"NAME\":\"again\"}") : QByteArray("till");
        const QByteArray password = outOfBand ? QByteArray() : QByteArray("pw");
        for (int round = 0; round < 2; ++round) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket.waitForConnected(5000));
            for (const QByteArray &w : writes(script, m_server->domain(), user, password)) {
                socket.write(w);
                socket.flush();
                waitUntil([] { return false; }, 150);
            }
            waitUntil([&] { return socket.state() != QAbstractSocket::ConnectedState; }, 2000);
        }
        // The same resource again, and a ping on it.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        for (const QByteArray &w : writes("HAHBP", m_server->domain(), user, password))
            socket.write(w);
        QByteArray received;
        QVERIFY2(waitUntil(
                     [&] {
                         received += socket.readAll();
                         return received.contains("id=\"p1\" to=\"");
                     },
                     5000),
                 received.constData());
        stillServing(port);
    }

    // A login whose connection is gone before the check is answered.
    void loginThenGone_data()
    {
        QTest::addColumn<bool>("outOfBand");
        QTest::newRow("in-band") << false;
        QTest::newRow("out-of-band") << true;
    }
    void loginThenGone()
    {
        QFETCH(bool, outOfBand);
        const quint16 port = outOfBand ? m_server->outOfBandPort() : m_server->port();
        const QByteArray user = outOfBand ? QByteArray("{\"NAME\":\"gone\"}") : QByteArray("till");
        for (int i = 0; i < 20; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(header(m_server->domain()) + plain(user, outOfBand ? "" : "pw") + header(m_server->domain()));
            socket.flush();
            socket.abort();
        }
        waitUntil([] { return false; }, 300);
        stillServing(port);
    }
};

QTEST_GUILESS_MAIN(TestPipelined)
#include "tst_pipelined.moc"
