// A clean stop of the server process: on SIGTERM or SIGINT it takes no new
// streams, lets the requests in progress finish and answers them, writes
// every log line, and exits with code 0.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "testdatabase.h"
#include "serverconfig.h"
#include "testserver.h"
#include "teststation.h"
#include "../server/rawclient.h"

namespace {
QString readLog(const QString &root)
{
    QString all;
    QDir dir(root + QStringLiteral("/log"));
    for (const QString &name : dir.entryList({"*.txt"}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(f.readAll());
    }
    return all;
}

// The soft and hard "Max open files" of a process.
QStringList openFileLimits(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Max open files"))
            return QString::fromLatin1(line.mid(26)).simplified().split(QLatin1Char(' ')).mid(0, 2);
    return {};
}
}

class TestStop : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    // Starts the server process; returns once a station has logged in.
    bool startServer(QProcess &process, TestDatabase &db, quint16 port, quint16 smtpPort, TestStation &station)
    {
        QJsonObject o = serverconfig::database(db.name(), port);
        o.insert("log_output_path", m_dir.path());
        o.insert("use_free_checker", true);
        o.insert("store_access", "open");
        o.insert("smtp_host", "127.0.0.1");
        o.insert("smtp_port", int(smtpPort));
        o.insert("smtp_timeout", 2);
        o.insert("card_gateway_ledger", "");
        const QString config = m_dir.filePath("config.json");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(QJsonDocument(o).toJson());
        f.close();
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        // Started with the usual soft limit of open files, below the hard one.
        process.start(QStringLiteral("/bin/sh"),
                      {"-c", QStringLiteral("ulimit -Sn 256; exec \"$0\" \"$1\""), QStringLiteral(ZVSERVER_PATH), config});
        if (!process.waitForStarted(5000))
            return false;
        return waitUntil([&] { return station.login("s1", "zorvik", "pw", port, "PLAIN", 1000); }, 30000);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    void stopsCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopsCleanly()
    {
        QFETCH(int, signal);
        QTcpServer silent; // a mail server that never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> taken;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = silent.nextPendingConnection())
                taken << s;
        });
        TestDatabase db(false);
        const quint16 port = TestServer::freePort();
        QProcess process;
        TestStation station;
        QVERIFY(startServer(process, db, port, silent.serverPort(), station));

        // Every station is a socket: the process runs with the highest
        // open-file limit the system allows.
        const QStringList limits = openFileLimits(process.processId());
        QCOMPARE(limits.size(), 2);
        QVERIFY(limits.at(1) == QLatin1String("unlimited") || limits.at(1).toLong() > 256);
        QCOMPARE(limits.at(0), limits.at(1));

        // A request answered just before the stop: its lines are in the
        // log buffer when the signal comes.
        const QString lastId = QStringLiteral("last-words-%1").arg(signal);
        const QDomElement pong =
            station.request(QStringLiteral("<iq type='get' id='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(lastId));
        QCOMPARE(pong.attribute("type"), QStringLiteral("result"));

        // A request in progress: its mail is being sent when the signal comes.
        const QString store = QStringLiteral("s1@zorvik");
        const QString mailId = station.sendXml(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemail' store='%1'><item from='a@b.test' "
                           "to='c@d.test' store='%1' message='{}'/></query></iq>")
                .arg(store));
        QVERIFY(waitUntil([&] { return !taken.isEmpty(); }, 10000));

        ::kill(pid_t(process.processId()), signal);
        // No new streams from now on.
        QVERIFY(waitUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port);
                return !probe.waitForConnected(200);
            },
            5000));
        // A request that comes once the stop has begun is refused, saying
        // why (or its stream is closed).
        const QDomElement late = station.request(
            QStringLiteral("<iq type='get' id='late-%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(signal), 5000);
        if (late.isNull()) {
            QVERIFY(!station.isConnected());
        } else {
            QCOMPARE(late.attribute("type"), QStringLiteral("error"));
            QVERIFY2(late.firstChildElement("error").text().contains(QLatin1String("the server is stopping")),
                     qPrintable(late.firstChildElement("error").text()));
        }
        // The request in progress is answered and recorded.
        const QDomElement mail = station.waitReply(mailId, 15000);
        QCOMPARE(mail.attribute("type"), QStringLiteral("result"));
        QCOMPARE(mail.firstChildElement("query").firstChildElement("item").attribute("status"),
                 QStringLiteral("FAILED TO CONNECT TO HOST"));

        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(waitUntil([&] { return !station.isConnected(); }, 5000));
        QCOMPARE(db.count("email_tb", "store=?", {store}), 1);

        const QString log = readLog(m_dir.path());
        QVERIFY2(log.contains(lastId), "the last lines before the stop are missing from the log");
        QVERIFY(log.contains(mailId));
        QVERIFY(log.trimmed().split(QLatin1Char('\n')).last().contains(QLatin1String("server stopped")));
        qDeleteAll(taken);
        QDir(m_dir.path() + QStringLiteral("/log")).removeRecursively();
        station.logout();
    }

    // A stop while stations send without pause, some of them large gets
    // parsed on the parse threads: the requests that come once it has
    // begun are refused (or their streams closed), those in progress
    // finish, every parse is waited for, and the process exits cleanly and
    // soon, round after round (ZV_STOP_ROUNDS, 3 by default).
    void stopsUnderTrafficAndLargeStanzas()
    {
        const int rounds = qMax(1, qEnvironmentVariableIntValue("ZV_STOP_ROUNDS") > 0
                                       ? qEnvironmentVariableIntValue("ZV_STOP_ROUNDS")
                                       : 3);
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        TestDatabase db(false);
        QByteArray large = "<iq type='get' id='large'><query xmlns='urn:xmpp:zvmenurows' store='s1@zorvik'>";
        for (int i = 0; i < 45000; ++i)
            large += "<item id='n" + QByteArray::number(100000 + i) + "'/>";
        large += "</query></iq>";
        const QByteArray small =
            "<iq type='get' id='small'><query xmlns='urn:xmpp:zvmenurows' store='s1@zorvik'><item id='x'/></query></iq>";
        int refusedInAll = 0;
        for (int round = 0; round < rounds; ++round) {
            const quint16 port = TestServer::freePort();
            QProcess process;
            TestStation station;
            QVERIFY(startServer(process, db, port, silent.serverPort(), station));
            station.logout();
            QList<RawClient *> clients;
            for (int i = 0; i < 40; ++i) {
                auto *c = new RawClient;
                clients << c;
                QVERIFY(c->login(port, QStringLiteral("t%1").arg(i), QStringLiteral("zorvik")));
            }
            QVector<bool> started(clients.size());
            int refused = 0;
            // Each station sends its next request once the last is answered
            // (or refused): traffic without end.
            auto pump = [&] {
                for (int i = 0; i < clients.size(); ++i) {
                    RawClient *c = clients.at(i);
                    c->writeMore();
                    c->readMore();
                    const bool isLarge = i < 8;
                    const QByteArray answer = isLarge ? "id=\"large\"" : "id=\"small\"";
                    int answers = 0;
                    QByteArray in = c->received();
                    refused += in.count("the server is stopping");
                    for (int at = in.indexOf(answer); at >= 0; at = in.indexOf(answer, at + 1))
                        ++answers;
                    if (answers > 0)
                        c->clearReceived();
                    if (c->allWritten() && (answers > 0 || !started.at(i)))
                    {
                        c->send(isLarge ? large : small);
                        started[i] = true;
                    }
                }
            };
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 400) {
                pump();
                QTest::qWait(1);
            }
            ::kill(pid_t(process.processId()), SIGTERM);
            QElapsedTimer stopping;
            stopping.start();
            while (process.state() != QProcess::NotRunning && stopping.elapsed() < 30000) {
                pump();
                process.waitForFinished(5);
            }
            const qint64 took = stopping.elapsed();
            qDeleteAll(clients);
            qInfo("round %d: stopped in %lld ms, %d requests refused meanwhile", round + 1, took, refused);
            QVERIFY2(process.state() == QProcess::NotRunning, "still running 30 s after SIGTERM");
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            refusedInAll += refused;
        }
        // The stations that went on sending were told the server stops (in
        // a round whose requests all ended before another came, none was).
        QVERIFY(refusedInAll > 0);
        QDir(m_dir.path() + QStringLiteral("/log")).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TestStop)
#include "tst_stop.moc"
