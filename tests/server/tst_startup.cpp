// The in-band server's start: database creation and connection, the
// settings taken from the configuration text, TLS, and a failing database.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <QXmppClient.h>
#include <QXmppConfiguration.h>

#include "rawstream.h"
#include "server/inbandserver.h"
#include "serverconfig.h"
#include "testcertificate.h"
#include "logcapture.h"
#include "testserver.h"
#include "teststation.h"

#include <mutex>

namespace {
// What was logged since the test function began, each line led by its type.
QStringList capturedMessages() { return LogCapture::lines(); }

// Builds the text that start() takes. QJsonObject::insert replaces a key that is already there, so
// an entry in extra wins over the one from serverconfig::database: databaseRefused() relies on
// this to put its wrong database_password in place.
QString configText(const TestDatabase &db, quint16 port, const QJsonObject &extra = {})
{
    QJsonObject o = serverconfig::database(db.name(), port);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(o).toJson());
}

// Call this only once the server and its queries are gone: Qt warns and leaves queries unusable
// when a connection is removed while a QSqlDatabase or QSqlQuery still refers to it. That is why
// firstStart() and databaseRefused() keep their server in an inner block. With no connection of
// that name it does nothing.
void dropConnection(const QString &name)
{
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}
}

// Each test function builds a server of its own, while one log capture in m_log serves the whole
// run. It is a pointer so that capturing begins in initTestCase() and ends in cleanupTestCase(),
// not with the life of the test object.
class TestStartup : public QObject
{
    Q_OBJECT
    QScopedPointer<LogCapture> m_log;

private Q_SLOTS:
    // A QVERIFY that fails here makes Qt Test skip the test functions, so without a database none
    // of them runs. WithType puts the message type's number before each line, which the tests for
    // warnings compare.
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_log.reset(new LogCapture(LogCapture::PassOn | LogCapture::WithType));
    }

    void cleanupTestCase() { m_log.reset(); }

    // Qt Test calls this before each data row too, not just before each function, so an exact
    // count of log lines, as in tlsRequired(), covers one row alone.
    void init() { LogCapture::clear(); }

    // First start: the database is created, the connection named after it
    // opens, and databaseConnected() comes once from init and once from start.
    void firstStart()
    {
        TestDatabase db(false);
        {
            InBandServer server;
            // The spies must be attached before init(), which emits databaseConnected() before it
            // returns; the count is compared right after the call, with no wait.
            QSignalSpy connected(&server, &Server::databaseConnected);
            QSignalSpy status(&server, &Server::serverStatus);
            server.init(db.name(), TestDatabase::userText(), TestDatabase::password());
            QCOMPARE(connected.count(), 1);
            QCOMPARE(server.database().connectionName(), db.name());
            QVERIFY(server.database().isOpen());
            QCOMPARE(server.databaseName(), db.name());
            server.start(configText(db, TestServer::freePort()));
            QCOMPARE(connected.count(), 2);
            QCOMPARE(status.count(), 1);
            QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("STARTED"));
            QCOMPARE(server.domain(), QStringLiteral("zorvik"));
            // An open connection does not show that the tables were made. This query succeeds only
            // if user_tb exists; the number of rows does not matter.
            QSqlQuery q(server.database());
            QVERIFY(q.exec("SELECT COUNT(*) FROM user_tb"));
        }
        dropConnection(db.name());
    }

    // Only a positive JSON number is taken: 1 is the smallest value tried that is kept, while 0,
    // -5 and the text "60000", which is not converted, all give the default of 900000. Undefined
    // marks the row where the key is left out.
    void settleInterval_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 900000;
        QTest::newRow("zero") << QJsonValue(0) << 900000;
        QTest::newRow("negative") << QJsonValue(-5) << 900000;
        QTest::newRow("text") << QJsonValue("60000") << 900000;
        QTest::newRow("one") << QJsonValue(1) << 1;
        QTest::newRow("configured") << QJsonValue(60000) << 60000;
    }

    void settleInterval()
    {
        QFETCH(QJsonValue, value);
        QFETCH(int, expected);
        InBandServer server;
        // The spy is there before start(), so the count of 0 at the end means that taking the
        // interval from the configuration does not emit the change signal, even in the row where
        // 60000 replaces the default.
        QSignalSpy changed(&server, &InBandServer::creditCardSettleIntervalChanged);
        QJsonObject o;
        o.insert("server", "zorvik");
        o.insert("port", int(TestServer::freePort()));
        o.insert("database_user", "nobody@127.0.0.1:1");
        if (!value.isUndefined())
            o.insert("credit_card_settle_interval", value);
        server.start(QString::fromUtf8(QJsonDocument(o).toJson()));
        QCOMPARE(server.creditCardSettleInterval(), expected);
        QCOMPARE(changed.count(), 0);
    }

    // The first text does not parse, the second is valid JSON but an array, the third is empty:
    // three different ways of not getting an object.
    void notAJsonObject_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("garbage") << "port: 6666";
        QTest::newRow("array") << "[1, 2]";
        QTest::newRow("empty") << "";
    }

    // With such text start() must stop before it takes anything over: no status is emitted, not
    // even STARTED, and the domain stays empty.
    void notAJsonObject()
    {
        QFETCH(QString, text);
        InBandServer server;
        QSignalSpy status(&server, &Server::serverStatus);
        server.start(text);
        QCOMPARE(status.count(), 0);
        QVERIFY(server.domain().isEmpty());
    }

    // MySQL refuses the credentials: nothing is connected, the server still
    // listens, and no strict login gets in.
    void databaseRefused()
    {
        TestDatabase db(false);
        const QString wrong = TestDatabase::password() + QStringLiteral("-wrong");
        const quint16 port = TestServer::freePort();
        {
            InBandServer server;
            QSignalSpy connected(&server, &Server::databaseConnected);
            QSignalSpy status(&server, &Server::serverStatus);
            // The wrong password goes in twice, here and in the configuration text below, because
            // start() connects as well: in firstStart() it brings the second databaseConnected().
            // The count of 0 therefore covers both calls.
            server.init(db.name(), TestDatabase::userText(), wrong);
            QJsonObject extra;
            extra.insert("database_password", wrong);
            server.start(configText(db, port, extra));
            QCOMPARE(connected.count(), 0);
            QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("STARTED"));
            TestStation station;
            // A login that returns false could also mean that nobody answered on the port, so the
            // refusal is checked separately.
            QVERIFY(!station.login("anna", "zorvik", "", port));
            QVERIFY(station.refused());
        }
        dropConnection(db.name());
    }

    void freeCheckerWarns()
    {
        TestServer::Options o;
        o.freeChecker = true;
        TestServer server(o);
        QVERIFY(server.isStarted());
        const QStringList warnings = capturedMessages().filter(QStringLiteral("free passcode checker enabled ..."));
        QCOMPARE(warnings.size(), 1);
        // QtWarningMsg has the value 1, so the captured line has to begin with "1".
        QVERIFY(warnings.first().startsWith(QString::number(int(QtWarningMsg))));
    }

    // Without certificate and key, passwords cross the network in clear:
    // the start says so; a value that cannot be used is named at start too.
    void startWarnings()
    {
        TestServer::Options o;
        o.extra.insert("request_threads", true);
        TestServer server(o);
        QVERIFY(server.isStarted());
        // The space closes the type number: the prefix is "1 ", which a line led by a longer
        // number would not match.
        const QString warning = QString::number(int(QtWarningMsg)) + QLatin1Char(' ');
        const QStringList clear = capturedMessages().filter(QStringLiteral("no TLS certificate"));
        QCOMPARE(clear.size(), 1);
        QVERIFY(clear.first().startsWith(warning));
        const QStringList typed = capturedMessages().filter(QStringLiteral("\"request_threads\""));
        QCOMPARE(typed.size(), 1);
        QVERIFY(typed.first().startsWith(warning));
    }

    void tls()
    {
        // Declared before the server, so the directory with the certificate and key is deleted
        // only after the server is destroyed.
        QTemporaryDir dir;
        const QString cert = testcert::certPath(dir.path());
        const QString key = testcert::keyPath(dir.path());
        const int rc = testcert::make(dir.path());
        QVERIFY2(rc == 0, "openssl could not make a test certificate");

        TestServer::Options o;
        o.extra.insert("certificate", cert);
        o.extra.insert("key", key);
        TestServer server(o);
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("anna", "anna-pw"));
        RawStream raw;
        QVERIFY(raw.open(server.port(), server.domain()));
        QVERIFY2(raw.features().contains("urn:ietf:params:xml:ns:xmpp-tls"), raw.features().constData());

        QXmppClient client;
        bool done = false;
        // Success and failure both end the wait, so a refused connection shows at once in
        // isConnected() below and not after ten seconds.
        connect(&client, &QXmppClient::connected, this, [&] { done = true; });
        connect(&client, &QXmppClient::error, this, [&] { done = true; });
        QXmppConfiguration config;
        config.setHost("127.0.0.1");
        config.setPort(server.port());
        config.setUser("anna");
        config.setDomain(server.domain());
        config.setPassword("anna-pw");
        // With TLSRequired the client gives up if the server offers no TLS, so being connected
        // proves that encryption was negotiated. The certificate was made for this test and no
        // known authority signed it, hence the ignored SSL errors.
        config.setStreamSecurityMode(QXmppConfiguration::TLSRequired);
        config.setIgnoreSslErrors(true);
        config.setAutoReconnectionEnabled(false);
        client.connectToServer(config);
        QVERIFY(waitUntil([&] { return done; }, 10000));
        QVERIFY(client.isConnected());
        QVERIFY(client.isAuthenticated());
        client.disconnectFromServer();
        QVERIFY(capturedMessages().filter(QStringLiteral("no TLS certificate")).isEmpty());
    }

    // With a certificate and key, a station must start TLS before it logs
    // in (tls_required, on by default then); switched off, it may log in
    // in clear as before.
    void tlsRequired_data()
    {
        QTest::addColumn<QJsonValue>("setting");
        QTest::addColumn<bool>("required");
        QTest::newRow("default") << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("text true") << QJsonValue("true") << true;
        QTest::newRow("false") << QJsonValue(false) << false;
    }
    void tlsRequired()
    {
        QFETCH(QJsonValue, setting);
        QFETCH(bool, required);
        QTemporaryDir dir;
        const QString cert = testcert::certPath(dir.path());
        const QString key = testcert::keyPath(dir.path());
        QVERIFY2(testcert::make(dir.path()) == 0, "openssl could not make a test certificate");
        TestServer::Options o;
        o.extra.insert("certificate", cert);
        o.extra.insert("key", key);
        if (!setting.isUndefined())
            o.extra.insert("tls_required", setting);
        TestServer server(o);
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("anna", "anna-pw"));

        // A standard client, with TLS and without.
        auto login = [&](QXmppConfiguration::StreamSecurityMode mode) {
            // A fresh client for each mode, so nothing carries over from the login before. The
            // result of the wait is not needed: after a timeout isAuthenticated() is simply false.
            // It is read before disconnecting, which ends the session.
            QXmppClient client;
            bool done = false;
            connect(&client, &QXmppClient::connected, this, [&] { done = true; });
            connect(&client, &QXmppClient::error, this, [&] { done = true; });
            connect(&client, &QXmppClient::disconnected, this, [&] { done = true; });
            QXmppConfiguration config;
            config.setHost("127.0.0.1");
            config.setPort(server.port());
            config.setUser("anna");
            config.setDomain(server.domain());
            config.setPassword("anna-pw");
            config.setStreamSecurityMode(mode);
            config.setIgnoreSslErrors(true);
            config.setAutoReconnectionEnabled(false);
            client.connectToServer(config);
            waitUntil([&] { return done; }, 10000);
            const bool in = client.isAuthenticated();
            client.disconnectFromServer();
            return in;
        };
        // TLS has to work in each row; the login in clear succeeds only in the "false" row.
        QVERIFY(login(QXmppConfiguration::TLSRequired));
        QCOMPARE(login(QXmppConfiguration::TLSDisabled), !required);

        // A stream that skips STARTTLS: no login mechanism is offered, and
        // a login attempt is refused, with the reason in the log.
        RawStream raw;
        QVERIFY(raw.open(server.port(), server.domain()));
        QVERIFY2(raw.features().contains("urn:ietf:params:xml:ns:xmpp-tls"), raw.features().constData());
        QCOMPARE(raw.features().contains("<required/>"), required);
        QCOMPARE(raw.features().contains("mechanisms"), !required);
        // SASL PLAIN sends an empty authorization identity, the user and the password, separated
        // by NUL bytes: 1 + 4 + 1 + 7 = 13. The length is given because the text starts with a
        // NUL, where a plain C string would end.
        raw.write(QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%1</auth>")
                      .arg(QString::fromLatin1(QByteArray("\0anna\0anna-pw", 13).toBase64())));
        if (required) {
            QVERIFY(raw.waitFor("encryption-required"));
            QVERIFY(waitUntil([&] { return !raw.isOpen(); }, 5000));
            // The log covers the whole row, so a count of 1 also says that the client with TLS
            // disabled above caused no such line; only the raw attempt did.
            const QStringList refused = capturedMessages().filter(QStringLiteral("login refused"));
            QCOMPARE(refused.size(), 1);
            QVERIFY2(refused.first().contains(QStringLiteral("tls_required")), qPrintable(refused.first()));
            QVERIFY(capturedMessages().filter(QStringLiteral("tls_required is false")).isEmpty());
        } else {
            QVERIFY(raw.waitFor("<success"));
            QCOMPARE(capturedMessages().filter(QStringLiteral("tls_required is false")).size(), 1);
        }
    }

    // Only a certificate together with a key turns TLS on.
    void certificateWithoutKey()
    {
        // The server has to start all the same; it just does not offer STARTTLS.
        QTemporaryDir dir;
        const QString cert = testcert::certPath(dir.path());
        QVERIFY2(testcert::make(dir.path()) == 0, "openssl could not make a test certificate");
        TestServer::Options o;
        o.extra.insert("certificate", cert);
        TestServer server(o);
        QVERIFY(server.isStarted());
        RawStream raw;
        QVERIFY(raw.open(server.port(), server.domain()));
        QVERIFY2(!raw.features().contains("urn:ietf:params:xml:ns:xmpp-tls"), raw.features().constData());
    }
};

// The tests need an event loop for sockets and signals but no display, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
