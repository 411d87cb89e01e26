// The server process as an operator starts it: a start that cannot serve
// says why in one line on standard error and exits non-zero before it
// serves anything; a start that can shows its port and its warnings on
// standard error, and "server stopped" at the end.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>

#include "testdatabase.h"
#include "serverconfig.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

class TestTerminal : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    QString writeConfig(const QJsonObject &config)
    {
        const QString path = m_dir.filePath(QStringLiteral("config.json"));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QJsonDocument(config).toJson());
        return path;
    }

    QJsonObject baseConfig(const TestDatabase &db, quint16 port)
    {
        QJsonObject o = serverconfig::database(db.name(), port);
        o.insert("log_output_path", m_dir.path());
        o.insert("card_gateway_ledger", "");
        return o;
    }

    static QString makeCertificate(const QString &dir)
    {
        return testcert::make(dir) == 0 ? testcert::certPath(dir) : QString();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    void startFails_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("port taken") << "" << QJsonValue() << "cannot listen for stations on port";
        QTest::newRow("registration port taken") << "enable_out_of_band_server" << QJsonValue(true)
                                                 << "cannot listen for registrations on port";
        QTest::newRow("port as text") << "port" << QJsonValue("6666") << "\"port\" is text";
        QTest::newRow("port out of range") << "port" << QJsonValue(70000) << "\"port\" is 70000";
        QTest::newRow("setting of another type") << "request_threads" << QJsonValue(true)
                                                 << "\"request_threads\" is a boolean";
        QTest::newRow("tls_required a word") << "tls_required" << QJsonValue("yes") << "\"tls_required\" is \"yes\"";
        QTest::newRow("certificate missing") << "certificate" << QJsonValue("/nonexistent/cert.pem")
                                             << "cannot read the TLS certificate /nonexistent/cert.pem";
        QTest::newRow("certificate not PEM") << "certificate" << QJsonValue("garbage")
                                             << "no PEM certificate in it";
        QTest::newRow("key missing") << "key" << QJsonValue("/nonexistent/key.pem")
                                     << "cannot read the TLS key /nonexistent/key.pem";
        QTest::newRow("key without certificate") << "certificate" << QJsonValue("")
                                                 << "\"key\" is set but \"certificate\" is empty";
        QTest::newRow("database name with a dash") << "database_name" << QJsonValue("x-y")
                                                   << "\"database_name\" is \"x-y\", a name of letters, digits and _";
        QTest::newRow("database name empty") << "database_name" << QJsonValue("")
                                             << "\"database_name\" is \"\"";
        // A station sent to this process is given the address as it is:
        // without a port it would go to the default port of XMPP.
        const QString followable = ", host:port is expected";
        QTest::newRow("process address without a port") << "process_address" << QJsonValue("127.0.0.1")
                                                        << "\"process_address\" is \"127.0.0.1\"" + followable;
        QTest::newRow("process address with an empty port") << "process_address" << QJsonValue("till.local:")
                                                             << "\"process_address\" is \"till.local:\"";
        QTest::newRow("process address with port 0") << "process_address" << QJsonValue("10.0.0.5:0")
                                                     << "\"process_address\" is \"10.0.0.5:0\"";
        QTest::newRow("process address, IPv6 without brackets") << "process_address" << QJsonValue("::1:6666")
                                                                 << "\"process_address\" is \"::1:6666\"";
        QTest::newRow("process address without a host") << "process_address" << QJsonValue(":6666")
                                                        << "\"process_address\" is \":6666\"";
    }

    void startFails()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, expected);
        QTemporaryDir tls;
        const QString cert = makeCertificate(tls.path());
        QVERIFY2(!cert.isEmpty(), "openssl could not make a test certificate");
        QFile garbage(tls.filePath("garbage.pem"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a certificate\n");
        garbage.close();

        TestDatabase db(false);
        QTcpServer taken; // something else on the port (on the next one, for registrations)
        quint16 port = 0;
        if (key == QLatin1String("enable_out_of_band_server")) {
            QTcpServer free;
            QVERIFY(waitUntil([&] {
                port = TestServer::freePort();
                return port < 65535 && taken.listen(QHostAddress::Any, port + 1) && free.listen(QHostAddress::Any, port);
            }));
            free.close();
        } else {
            QVERIFY(taken.listen(QHostAddress::Any));
            port = key.isEmpty() ? taken.serverPort() : TestServer::freePort();
        }
        QJsonObject o = baseConfig(db, port);
        // A readable certificate and key, but for the value under test.
        o.insert("certificate", cert);
        o.insert("key", tls.filePath("key.pem"));
        if (!key.isEmpty())
            o.insert(key, value.isString() && value.toString() == "garbage" ? QJsonValue(garbage.fileName()) : value);

        QProcess process;
        process.start(QStringLiteral(ZVSERVER_PATH), {writeConfig(o)});
        QVERIFY(process.waitForStarted(5000));
        QVERIFY2(process.waitForFinished(60000), "the server kept running");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY(process.exitCode() != 0);
        const QStringList errors = QString::fromUtf8(process.readAllStandardError())
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QStringLiteral("not started"));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("zvserver: not started: ")), qPrintable(errors.first()));
        QVERIFY2(errors.first().contains(expected), qPrintable(errors.first()));
        // Said before any database work: the database it names was not made.
        QSqlQuery made(TestDatabase::serverConnection());
        QVERIFY(made.exec(QStringLiteral("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '%1'")
                              .arg(db.name())));
        QVERIFY(made.next());
        QCOMPARE(made.value(0).toInt(), 0);
        if (!key.isEmpty()) {
            // Nothing listens on the port it was given.
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(!probe.waitForConnected(500));
        }
    }

    // A database account that cannot set up the station accounts and views:
    // station-written SQL would run unconfined, so the server does not start.
    void stationAccountCannotBeSetUp()
    {
        TestDatabase db;
        const QString user = QStringLiteral("zvterm_%1").arg(QCoreApplication::applicationPid());
        QSqlQuery q(TestDatabase::serverConnection());
        QVERIFY(q.exec(QStringLiteral("CREATE USER IF NOT EXISTS '%1'@'%' IDENTIFIED BY 'limitedpw'").arg(user)));
        QVERIFY(q.exec(QStringLiteral("GRANT ALL ON `%1`.* TO '%2'@'%'").arg(db.name(), user)));
        const quint16 port = TestServer::freePort();
        QJsonObject o = baseConfig(db, port);
        o.insert("database_user", QStringLiteral("%1@%2:%3").arg(user, TestDatabase::host()).arg(TestDatabase::port()));
        o.insert("database_password", "limitedpw");
        QProcess process;
        process.start(QStringLiteral(ZVSERVER_PATH), {writeConfig(o)});
        QVERIFY(process.waitForStarted(5000));
        const bool finished = process.waitForFinished(60000);
        q.exec(QStringLiteral("DROP USER IF EXISTS '%1'@'%'").arg(user));
        QVERIFY2(finished, "the server kept running");
        QVERIFY(process.exitCode() != 0);
        const QStringList errors = QString::fromUtf8(process.readAllStandardError())
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QStringLiteral("not started"));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("zvserver: not started: the configured database account "
                                                          "cannot set up the account that station-written SQL runs on")),
                 qPrintable(errors.first()));
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(500));
    }

    // The port, each warning as a warning, and the stop, on standard error.
    void terminalLines()
    {
        TestDatabase db(false);
        const quint16 port = TestServer::freePort();
        QJsonObject o = baseConfig(db, port);
        o.insert("store_access", "open");
        QProcess process;
        process.start(QStringLiteral(ZVSERVER_PATH), {writeConfig(o)});
        QVERIFY(process.waitForStarted(5000));
        QString err;
        QVERIFY(waitUntil(
            [&] {
                err += QString::fromUtf8(process.readAllStandardError());
                return err.contains(QStringLiteral("listening for stations"));
            },
            60000));
        QVERIFY2(err.contains(QStringLiteral("listening for stations on port %1 (domain zorvik, no TLS)").arg(port)),
                 qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("warning: no TLS certificate and key configured")), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("warning: store access is open")), qPrintable(err));
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(probe.waitForConnected(2000));
        probe.abort();

        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        err += QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.trimmed().endsWith(QStringLiteral("server stopped")), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_terminal.moc"
