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
        return waitUntil([&] { return station.login("s1", "zorvik", "pw", port, "PLAIN", 10000); }, 120000);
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

    // A stop right after a till read three large answers (a driver report
    // of 20,000 orders, about 37 MiB each), and while it waits for a fourth:
    // the log has the answers as excerpts, so the stop has little left to
    // write, the fourth is answered whole before the stream ends, and the
    // server is gone within seconds, as after any other request. (When the
    // log kept each answer whole, its writer took minutes over them, and so
    // did the stop.)
    void stopsSoonAfterLargeAnswers()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        TestDatabase db(false);
        const quint16 port = TestServer::freePort();
        QProcess process;
        TestStation station;
        QVERIFY(startServer(process, db, port, silent.serverPort(), station));
        station.logout();
        const QString store = QStringLiteral("s1@zorvik");
        QVERIFY(db.exec(QStringLiteral("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, store, "
                                       "status, open, kind, cashier, num_of_adult, created_on) SELECT CONCAT('o', seq), "
                                       "10, 10.5, 0.5, ?, 'PAID', 0, 'DELIVERY', 'c1@zorvik', 1, TIMESTAMP "
                                       "'2025-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_1_to_20000"),
                        {store}));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, "
                                       "tender, tip, refund, order_id, cashier, store, master_id) SELECT CONCAT('p', "
                                       "seq), 'APPROVED', 'VISA', 'SALE', 'CREDIT', 11.5, 10.5, 0, 1, 0, CONCAT('o', "
                                       "seq), 'c1@zorvik', ?, '' FROM seq_1_to_20000"),
                        {store}));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO menurows_tb (id, `rows`, kind, store) SELECT CONCAT('o', seq), "
                                       "REPEAT('x', 256), 'ORDER_2_CAP', ? FROM seq_1_to_20000"),
                        {store}));
        RawClient till;
        QVERIFY(till.login(port, QStringLiteral("t1"), QStringLiteral("zorvik")));
        QVERIFY(till.waitFor("</iq>"));
        auto ask = [&](int i) {
            till.send("<iq type='get' id='big-" + QByteArray::number(i)
                      + "'><query xmlns='urn:xmpp:zvpaymentreport' sql=\"WHERE store='s1@zorvik'\" "
                        "request='{\"call\":\"generateDriverReport\"}'/></iq>");
        };
        // Reads what comes up to the end of `end`, keeping only the last
        // bytes (and what came after `end`, for the next read): their count,
        // or -1 when `end` did not come in time.
        QByteArray after;
        auto readUntil = [&](const QByteArray &end) -> qint64 {
            QByteArray tail;
            qint64 size = 0;
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 120000) {
                const bool open = till.readMore();
                const QByteArray got = after + till.received();
                after.clear();
                till.clearReceived();
                const QByteArray seen = tail + got;
                const int at = seen.indexOf(end);
                if (at >= 0) {
                    const int used = at + end.size() - tail.size();
                    after = got.mid(used);
                    return size + used;
                }
                size += got.size();
                tail = seen.right(end.size());
                if (!open)
                    return -1;
                if (got.isEmpty())
                    QTest::qWait(2);
            }
            return -1;
        };
        qint64 answered = 0;
        for (int i = 0; i < 3; ++i) {
            ask(i);
            const qint64 size = readUntil("</iq>");
            QVERIFY(size > 30 * 1024 * 1024);
            answered = size;
        }

        ask(3);
        QTest::qWait(50);
        QElapsedTimer stopping;
        stopping.start();
        ::kill(pid_t(process.processId()), SIGTERM);
        // The request in progress is answered whole, then the stream ends.
        const qint64 last = readUntil("</iq>");
        QCOMPARE(last, answered);
        QVERIFY(readUntil("</stream:stream>") >= 0);
        const bool stopped = process.waitForFinished(10000);
        qInfo("stopped in %lld ms after answers of %lld bytes", stopping.elapsed(), answered);
        if (!stopped) {
            process.kill();
            process.waitForFinished(5000);
        }
        QVERIFY2(stopped, "still running 10 s after SIGTERM");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString log = readLog(m_dir.path());
        QVERIFY(log.trimmed().split(QLatin1Char('\n')).last().contains(QLatin1String("server stopped")));
        int excerpts = 0;
        for (const QString &line : log.split(QLatin1Char('\n'))) {
            if (!line.contains(QLatin1String(" SENT <iq id=\"big-")))
                continue;
            ++excerpts;
            QVERIFY2(line.size() < 64 * 1024 + 200, qPrintable(QString::number(line.size())));
            QVERIFY(line.endsWith(QLatin1String(" bytes in all]")));
        }
        QCOMPARE(excerpts, 4);
        QDir(m_dir.path() + QStringLiteral("/log")).removeRecursively();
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
