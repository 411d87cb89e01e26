#pragma once

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <signal.h>

#include "testdatabase.h"
#include "testserver.h"
#include "teststation.h"

// A MariaDB of a test's own, for tests that stop, freeze or restart their
// database (the one the test command started is shared by every test):
// mariadbd on a free loopback port with a temporary data folder that
// nothing but the test reaches. `install` then `start`; the fixtures read
// where it is from the ZV_TEST_DB_* variables that `exportForFixtures` sets.
class PrivateMariaDb
{
public:
    ~PrivateMariaDb() { stop(); }

    // mariadb-server is one of the packages the test command installs;
    // Debian puts mariadbd in /usr/sbin, which a user's PATH may lack.
    static QString program(const QString &name)
    {
        const QString found = QStandardPaths::findExecutable(name);
        return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/usr/bin"}) : found;
    }

    // Makes the data folder; empty when it went well, else why not.
    QString install()
    {
        if (program("mariadbd").isEmpty() || program("mariadb-install-db").isEmpty())
            return QStringLiteral("mariadbd or mariadb-install-db not found");
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        // A temporary folder of its own: installs that run at once (other
        // tests of the suite) otherwise clash on their temporary tables.
        QDir().mkpath(m_dir.filePath("tmp"));
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(program("mariadb-install-db"),
                      {"--no-defaults", "--datadir=" + m_dir.filePath("data"), "--user=root", "--skip-test-db",
                       "--auth-root-authentication-method=normal", "--tmpdir=" + m_dir.filePath("tmp")});
        if (!install.waitForFinished(120000) || install.exitCode() != 0)
            return QStringLiteral("mariadb-install-db failed: ") + QString::fromLocal8Bit(install.readAll().right(2000));
        m_port = TestServer::freePort();
        return QString();
    }

    // Starts mariadbd (again, on the same port) and waits until it answers.
    // What answers is this test's own server: its socket file is reached
    // (made only once the TCP port is bound), since any other MariaDB on
    // the port (another test's, its root without password too) would
    // answer a probe of the port alike. A first start whose port another
    // program took since it was chosen takes another one; a restart stays
    // on its port and is tried again a moment later (another test's look
    // for a free port may hold it for that moment).
    bool start()
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            m_mariadb.setProgram(program("mariadbd"));
            m_mariadb.setArguments({"--no-defaults", "--datadir=" + m_dir.filePath("data"),
                                    "--socket=" + m_dir.filePath("sock"), "--port=" + QString::number(m_port),
                                    "--bind-address=127.0.0.1", "--user=root", "--skip-name-resolve", "--skip-log-bin",
                                    "--tmpdir=" + m_dir.filePath("tmp"), "--innodb-buffer-pool-size=64M",
                                    "--log-error=" + m_dir.filePath("err.log")});
            m_mariadb.start();
            if (!m_mariadb.waitForStarted(5000))
                return false;
            waitUntil(
                [&] {
                    if (m_mariadb.state() == QProcess::NotRunning)
                        return true;
                    QLocalSocket own;
                    own.connectToServer(m_dir.filePath("sock"));
                    return own.waitForConnected(200);
                },
                30000);
            if (m_mariadb.state() != QProcess::NotRunning) {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, m_port);
                const bool up = probe.waitForConnected(2000) && m_mariadb.state() != QProcess::NotRunning;
                m_started = m_started || up;
                return up;
            }
            if (m_started)
                waitUntil([] { return false; }, 250);
            else
                m_port = TestServer::freePort();
        }
        return false;
    }

    // Stops it (a frozen one is woken first, so that it can stop).
    bool stop()
    {
        if (m_mariadb.state() == QProcess::NotRunning)
            return true;
        ::kill(pid_t(m_mariadb.processId()), SIGCONT);
        m_mariadb.terminate();
        return m_mariadb.waitForFinished(30000);
    }

    // Ends the database at once (SIGKILL), as a crash or a power cut would:
    // nothing of it is shut down, its sessions end without a word.
    bool crash()
    {
        if (!running())
            return false;
        ::kill(pid(), SIGKILL);
        return m_mariadb.waitForFinished(30000);
    }

    // Stops the database with SIGSTOP and returns once it can answer no
    // more: kill() returns as soon as the signal is sent, and a thread of
    // mariadbd that is running or woken by a statement (on a loaded
    // machine, for some milliseconds) still answers it. Every thread of the
    // process is seen stopped first. False when it is not running, or not
    // all stopped within `ms`.
    bool freeze(int ms = 30000)
    {
        if (!running() || ::kill(pid(), SIGSTOP) != 0)
            return false;
        return waitUntil([this] { return allStopped(); }, ms);
    }
    // Lets a frozen database go on.
    bool thaw() { return running() && ::kill(pid(), SIGCONT) == 0; }

    void exportForFixtures() const
    {
        qputenv("ZV_TEST_DB_HOST", "127.0.0.1");
        qputenv("ZV_TEST_DB_PORT", QByteArray::number(m_port));
        qputenv("ZV_TEST_DB_USER", "root");
        qputenv("ZV_TEST_DB_PASSWORD", "");
    }

    // Whether the database `name` (a server's) answers a read of one of
    // its tables on a new session, within a second or two: a database
    // started again is back (a node of a cluster, once it has joined:
    // before, it may take a connection and answer nothing).
    static bool answers(const QString &name)
    {
        const QString connection = QStringLiteral("zv_probe");
        bool ok = false;
        {
            QSqlDatabase db = TestDatabase::connection(connection, name,
                                                       QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=2;MYSQL_OPT_READ_TIMEOUT=2"));
            QSqlQuery q(db);
            ok = db.open() && q.exec(QStringLiteral("SELECT COUNT(*) FROM store_holder_tb")) && q.next();
        }
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

    // The last lines mariadbd logged (why a start failed).
    QString logTail() const
    {
        QFile log(m_dir.filePath("err.log"));
        if (!log.open(QIODevice::ReadOnly))
            return QStringLiteral("(no log)");
        const QByteArray all = log.readAll();
        return QString::fromLocal8Bit(all.right(1500));
    }

    quint16 port() const { return m_port; }
    pid_t pid() const { return pid_t(m_mariadb.processId()); }
    bool running() const { return m_mariadb.state() != QProcess::NotRunning; }

private:
    // Whether every thread of mariadbd is stopped now (state T in its
    // /proc stat; a thread that ended meanwhile runs no more either).
    bool allStopped() const
    {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid()));
        const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (threads.isEmpty())
            return false;
        for (const QString &thread : threads) {
            QFile stat(tasks.filePath(thread + QStringLiteral("/stat")));
            if (!stat.open(QIODevice::ReadOnly))
                continue; // ended
            // "tid (name) state ...": the name may hold spaces and brackets.
            const QByteArray line = stat.readAll();
            const int end = line.lastIndexOf(')');
            if (end < 0 || end + 2 >= line.size())
                return false;
            const char state = line.at(end + 2);
            if (state != 'T' && state != 't' && state != 'Z' && state != 'X')
                return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QProcess m_mariadb;
    quint16 m_port = 0;
    bool m_started = false; // once: a restart keeps the port
};
