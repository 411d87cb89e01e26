// A stop (SIGTERM) is obeyed within seconds in every phase, while the
// database does not answer (SIGSTOP: its sessions stay open, as with a
// paused or cut-off host): while the process starts on it, while it makes
// the tables of a new database, while a login or a registration waits for
// its password look-up (a thread with a session, and one still connecting;
// a login whose check waits for a place of its account meanwhile; a login
// beside right DIGEST-MD5 logins that never sent their last step), while a
// report and a settlement run wait for it. Each time the process
// exits with code 0 and its last log line says so, a login that waited is
// told to try again later (SASL temporary-auth-failure), and once the
// database answers again the next start completes (the tables a stopped
// start left unmade included) and serves.
//
// The test runs a MariaDB of its own (it freezes it), and the server
// executable (ZVSERVER_PATH).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <signal.h>

#include "database/zvschema.h"
#include "privatemariadb.h"
#include "server/rawclient.h"
#include "streams/sloginpace.h"
#include "serverconfig.h"
#include "testdatabase.h"
#include "testserver.h"
#include "teststation.h"

namespace {
const QString kDomain = QStringLiteral("zorvik");
// From SIGTERM to the process's end: a few seconds each step of the stop
// may wait at most, and room for a loaded machine. Before, each of these
// stops took from 40 s to the database's return.
const int kStopBoundMs = 15000;

// One start of the server executable, its configuration and log in a
// folder of its own.
class Run
{
public:
    Run(const QString &folder, const QJsonObject &config) : m_folder(folder)
    {
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral("/config.json"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QJsonDocument(config).toJson());
        f.close();
        m_process.setStandardOutputFile(QProcess::nullDevice());
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process, [this] {
            const QByteArray text = m_process.readAllStandardError();
            m_output += QString::fromUtf8(text);
            fputs(text.constData(), stderr);
        });
        m_process.start(QStringLiteral(ZVSERVER_PATH), {folder + QStringLiteral("/config.json")});
    }
    ~Run()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    bool started() { return m_process.waitForStarted(5000); }
    bool says(const QString &text) const { return m_output.contains(text); }
    bool listening(quint16 port, int ms = 120000)
    {
        const QString line = QStringLiteral("listening for stations on port %1").arg(port);
        waitUntil([&] { return says(line) || m_process.state() == QProcess::NotRunning; }, ms);
        return says(line);
    }
    // The log, all files of it.
    QString log() const
    {
        QString text;
        const QDir dir(m_folder + QStringLiteral("/log"));
        for (const QString &file : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(file));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }
    // SIGTERM, then `meanwhile`; the milliseconds until the process ended
    // (-1: not within a minute).
    qint64 stop(const std::function<void()> &meanwhile = {})
    {
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (meanwhile)
            meanwhile();
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 60000))
            return -1;
        return t.elapsed();
    }
    QProcess &process() { return m_process; }

private:
    QString m_folder;
    QProcess m_process;
    QString m_output;
};
}

class TestStopWhileWaiting : public QObject
{
    Q_OBJECT
private:
    PrivateMariaDb m_mariadb;
    QTemporaryDir m_dir;
    int m_runs = 0;

    QJsonObject config(const QString &database, quint16 port, const QJsonObject &extra)
    {
        QJsonObject o = serverconfig::process(database, port, QString(), kDomain, TestDatabase::userText());
        o.insert("process_address", QStringLiteral("127.0.0.1:%1").arg(port));
        // Leases and waits of a test's length.
        o.insert("store_lease_seconds", 4);
        o.insert("database_read_timeout_seconds", 60);
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            o.insert(it.key(), it.value());
        return o;
    }
    std::unique_ptr<Run> start(const QString &database, quint16 &port, const QJsonObject &extra)
    {
        port = TestServer::freePort(2);
        const QString folder = m_dir.filePath(QStringLiteral("run%1").arg(++m_runs));
        QJsonObject o = config(database, port, extra);
        o.insert("log_output_path", folder);
        auto run = std::make_unique<Run>(folder, o);
        return run;
    }
    // The stop's outcome: within the bound, code 0, the log written to its end.
    static QString stoppedWell(Run &run, qint64 took)
    {
        if (took < 0)
            return QStringLiteral("still running a minute after SIGTERM");
        if (took > kStopBoundMs)
            return QStringLiteral("stopped %1 ms after SIGTERM").arg(took);
        if (run.process().exitStatus() != QProcess::NormalExit || run.process().exitCode() != 0)
            return QStringLiteral("exit code %1").arg(run.process().exitCode());
        const QStringList lines = run.log().trimmed().split(QLatin1Char('\n'));
        if (!lines.last().contains(QLatin1String("server stopped")))
            return QStringLiteral("the log ends: ") + lines.mid(qMax(0, lines.size() - 8)).join(QLatin1Char('\n'));
        return QString();
    }
    // The database answers again: a new start over it completes and serves
    // (a station logs in, with `password` the account's own), and stops.
    QString nextStartServes(const QString &database, const QJsonObject &extra, const QString &user,
                            const QString &password)
    {
        quint16 port = 0;
        std::unique_ptr<Run> run = start(database, port, extra);
        if (!run->started() || !run->listening(port))
            return QStringLiteral("the next start does not listen: ") + run->log().right(3000);
        // A stop whose database did not answer left its stores to their
        // lease: a station of them is sent back until it lapsed.
        TestStation station;
        if (!waitUntil([&] { return station.login(user, kDomain, password, port); }, 60000))
            return QStringLiteral("no login after the next start: ") + run->log().right(3000);
        station.logout();
        const qint64 took = run->stop();
        const QString stopped = stoppedWell(*run, took);
        return stopped.isEmpty() ? QString() : QStringLiteral("the next start's stop: ") + stopped;
    }
    // A raw login of `user` sent (PLAIN) from a new stream.
    static bool sendLogin(RawClient &raw, quint16 port, const QString &user, const QString &password)
    {
        const QByteArray token = (QByteArray(1, '\0') + user.toUtf8() + '\0' + password.toUtf8()).toBase64();
        return raw.connectTo(port) && raw.send(RawClient::header(kDomain)) && raw.waitFor("</stream:features>")
            && raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + token + "</auth>");
    }
    // An account with a stored password (the key the server uses by default).
    static bool addAccount(TestDatabase &db, const QString &user, const QString &password)
    {
        return db.exec(QStringLiteral("INSERT INTO user_tb (gid, password) VALUES (?, AES_ENCRYPT(?, "
                                      "'an_opaque_phrase_for_pwd'))"),
                       {user + QLatin1Char('@') + kDomain, password});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString installed = m_mariadb.install();
        QVERIFY2(installed.isEmpty(), qPrintable(installed));
        QVERIFY(m_mariadb.start());
        m_mariadb.exportForFixtures();
    }

    void cleanupTestCase()
    {
        m_mariadb.thaw();
        m_mariadb.stop();
    }

    void cleanup() { m_mariadb.thaw(); }

    void stopWhileTheDatabaseIsFrozen_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("starting") << "starting";
        QTest::newRow("making the tables") << "making the tables";
        QTest::newRow("a login's look-up") << "a login's look-up";
        QTest::newRow("a login thread connecting") << "a login thread connecting";
        QTest::newRow("a login waiting for its place") << "a login waiting for its place";
        QTest::newRow("a login beside right logins left unfinished") << "a login beside right logins left unfinished";
        QTest::newRow("a registration") << "a registration";
        QTest::newRow("a report") << "a report";
        QTest::newRow("a settlement run") << "a settlement run";
    }
    void stopWhileTheDatabaseIsFrozen()
    {
        QFETCH(QString, phase);
        TestDatabase db(phase != QLatin1String("making the tables"));
        // Before the database is dropped, whatever failed.
        auto thaw = qScopeGuard([&] { m_mariadb.thaw(); });
        QJsonObject extra;
        bool strict = false;
        if (phase.startsWith(QLatin1String("a login"))) {
            extra.insert("use_free_checker", false);
            strict = true;
        } else if (phase == QLatin1String("a registration")) {
            extra.insert("enable_out_of_band_server", true);
        } else if (phase == QLatin1String("a report")) {
            extra.insert("enable_report_generation", true);
            extra.insert("operator_accounts", QJsonArray{QStringLiteral("op@") + kDomain});
        } else if (phase == QLatin1String("a settlement run")) {
            extra.insert("enable_credit_card_settle", true);
            extra.insert("credit_card_settle_interval", 300);
        }
        const QString user = strict ? QStringLiteral("till") : QStringLiteral("anyone");

        quint16 port = 0;
        std::unique_ptr<Run> run;
        if (phase == QLatin1String("starting")) {
            // A database made before, then frozen: the start waits for it.
            QString first = nextStartServes(db.name(), extra, user, QStringLiteral("pw"));
            QVERIFY2(first.isEmpty(), qPrintable(first));
            QVERIFY(m_mariadb.freeze());
            run = start(db.name(), port, extra);
            QVERIFY(run->started());
            QVERIFY(waitUntil([&] { return run->says(QStringLiteral("log files in")); }));
            // The start has begun to wait for the database.
            QTest::qWait(3000);
            QVERIFY(!run->says(QStringLiteral("listening for stations")));
        } else if (phase == QLatin1String("making the tables")) {
            run = start(db.name(), port, extra);
            QVERIFY(run->started());
            // Frozen once the first tables are made.
            QVERIFY(waitUntil([&] {
                QSqlQuery q(TestDatabase::serverConnection());
                q.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?"));
                q.addBindValue(db.name());
                return q.exec() && q.next() && q.value(0).toInt() >= 5;
            }, 120000));
            QVERIFY(m_mariadb.freeze());
        } else {
            run = start(db.name(), port, extra);
            QVERIFY(run->started());
            QVERIFY2(run->listening(port), qPrintable(run->log().right(3000)));
            if (strict)
                QVERIFY(addAccount(db, user, QStringLiteral("pw")));
        }

        RawClient waiting;
        RawClient late; // its login comes once the stop has begun
        TestStation op;
        // Logins of the account whose checks hold its places meanwhile.
        std::vector<std::unique_ptr<RawClient>> ahead;
        // Right DIGEST-MD5 logins that never send their last step.
        std::vector<std::unique_ptr<RawClient>> unfinished;
        if (phase == QLatin1String("a login's look-up") || phase == QLatin1String("a login waiting for its place")
            || phase == QLatin1String("a login beside right logins left unfinished")) {
            // Its login thread has a session, then the database freezes
            // (once the first station's end is done with: nothing else of
            // the process waits for it).
            TestStation before;
            QVERIFY(before.login(user, kDomain, QStringLiteral("pw"), port));
            before.logout();
            if (phase == QLatin1String("a login beside right logins left unfinished")) {
                for (int i = 0; i < SLoginPace::kAddressPlaces; ++i) {
                    unfinished.push_back(std::make_unique<RawClient>());
                    RawClient &raw = *unfinished.back();
                    QVERIFY(raw.connectTo(port) && raw.send(RawClient::header(kDomain)) && raw.waitFor("</stream:features>"));
                    QVERIFY(raw.sendDigestResponse(user, QStringLiteral("pw"), kDomain));
                }
                for (auto &raw : unfinished)
                    QVERIFY2(raw->waitFor("</challenge>"), raw->received().constData()); // the server's proof
            }
            QTest::qWait(2000);
            QVERIFY(m_mariadb.freeze());
            if (phase == QLatin1String("a login waiting for its place")) {
                for (int i = 0; i < SLoginPace::kPlaces; ++i) {
                    ahead.push_back(std::make_unique<RawClient>());
                    QVERIFY(sendLogin(*ahead.back(), port, user, QStringLiteral("pw")));
                }
            }
            QVERIFY(sendLogin(waiting, port, user, QStringLiteral("pw")));
            late.connectTo(port);
            QVERIFY(late.send(RawClient::header(kDomain)) && late.waitFor("</stream:features>"));
        } else if (phase == QLatin1String("a login thread connecting")) {
            // The process's sessions are ended (its threads make new ones as
            // they need them), then the database freezes: the look-up's
            // thread waits to connect.
            QVERIFY(db.exec(QStringLiteral("SELECT 1")));
            const QList<QVariantMap> sessions = db.rows(
                QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()"),
                {db.name()});
            for (const QVariantMap &s : sessions)
                db.exec(QStringLiteral("KILL CONNECTION %1").arg(s.value("ID").toLongLong()));
            QVERIFY(m_mariadb.freeze());
            QVERIFY(sendLogin(waiting, port, user, QStringLiteral("pw")));
        } else if (phase == QLatin1String("a registration")) {
            QVERIFY(m_mariadb.freeze());
            QVERIFY(sendLogin(waiting, quint16(port + 1), QStringLiteral("{\"NAME\":\"newbie\"}"), QString()));
        } else if (phase == QLatin1String("a report")) {
            QVERIFY(op.login(QStringLiteral("op"), kDomain, QStringLiteral("pw"), port));
            QCOMPARE(op.request(QStringLiteral("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>")).attribute("type"),
                     QStringLiteral("result"));
            // The report thread is told to start again, without a word of
            // the session group its database sessions belong to.
            auto control = [&](const QJsonObject &o) {
                QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)).toHtmlEscaped();
                return op.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvreport'><item request='%1'/>"
                                                 "</query></iq>")
                                      .arg(text.replace(QLatin1Char('\''), QStringLiteral("&apos;"))));
            };
            QCOMPARE(control({{"CALL", "stop"}}).attribute("type"), QStringLiteral("result"));
            QCOMPARE(control({{"CALL", "init"},
                              {"database_name", db.name()},
                              {"database_user", TestDatabase::userText()},
                              {"database_password", TestDatabase::password()}})
                         .attribute("type"),
                     QStringLiteral("result"));
            QVERIFY(m_mariadb.freeze());
            const QJsonObject range{{"kind", "DAILY"},
                                    {"start", "2025-01-01 00:00:00"},
                                    {"end", "2025-01-01 23:59:59"},
                                    {"store", QStringLiteral("s1@") + kDomain},
                                    {"tables", QJsonArray{"order", "payment"}}};
            QCOMPARE(control({{"CALL", "generate"}, {"date_ranges", QJsonArray{range}}}).attribute("type"),
                     QStringLiteral("result"));
        } else if (phase == QLatin1String("a settlement run")) {
            // Runs every 300 ms: one of them waits for the database.
            QTest::qWait(1000);
            QVERIFY(m_mariadb.freeze());
        }
        if (phase != QLatin1String("starting") && phase != QLatin1String("making the tables"))
            QTest::qWait(1500); // the waits have begun

        const qint64 took = run->stop([&] {
            if (late.fd() < 0)
                return;
            QTest::qWait(200);
            const QByteArray token = (QByteArray(1, '\0') + user.toUtf8() + '\0' + QByteArray("pw")).toBase64();
            late.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + token + "</auth>");
        });
        std::fprintf(stderr, "%s: stopped %lld ms after SIGTERM\n", qPrintable(phase), took);
        const QString stopped = stoppedWell(*run, took);
        QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
        if (phase.startsWith(QLatin1String("a login")) || phase == QLatin1String("a registration")) {
            // The login that waited was told to try again later, and so
            // was one that came during the stop.
            QVERIFY2(waiting.waitFor("<temporary-auth-failure", 5000), waiting.received().constData());
            for (auto &raw : ahead)
                QVERIFY2(raw->waitFor("<temporary-auth-failure", 5000), raw->received().constData());
            // Those left unfinished were closed.
            for (auto &raw : unfinished) {
                QVERIFY(raw->closedByPeer());
                QVERIFY2(!raw->received().contains("<success"), raw->received().constData());
            }
            if (late.fd() >= 0)
                QVERIFY2(late.waitFor("<temporary-auth-failure", 5000), late.received().constData());
        }

        QVERIFY(m_mariadb.thaw());
        if (phase == QLatin1String("making the tables")) {
            // What the stopped start made is kept; the next completes it.
            const int made = db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                                      "TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE'"),
                                       {db.name()})
                                 .toInt();
            std::fprintf(stderr, "tables made before the stop: %d\n", made);
            QVERIFY(made < ZVSchema::tables().size());
        }
        const QString next = nextStartServes(db.name(), extra, user, QStringLiteral("pw"));
        QVERIFY2(next.isEmpty(), qPrintable(next));
        if (phase == QLatin1String("making the tables")) {
            for (const ZVSchema::Table &t : ZVSchema::tables())
                QVERIFY2(db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                                                  "AND TABLE_NAME = ?"),
                                   {db.name(), t.name})
                                 .toInt()
                             == 1,
                         qPrintable(t.name));
            // Its seed rows too: the gateways of the catalogue, the
            // operator's global account.
            QVERIFY(db.count("gateway_info_tb") > 50);
            QCOMPARE(db.count("global_gateway_tb"), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestStopWhileWaiting)
#include "tst_stopwhilewaiting.moc"
