#pragma once

// Server processes (the server executable, ZVSERVER_PATH) started by a test
// over one database, each on a port of its own with `process_address`
// 127.0.0.1:port, each with its configuration and log under the test's
// temporary folder. Stopped (SIGTERM, else killed) when the test ends.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include "serverconfig.h"
#include "testserver.h"
#include "teststation.h"

class ServerProcesses
{
public:
    explicit ServerProcesses(QString domain) : m_domain(std::move(domain)) {}
    ~ServerProcesses() { stopSince(0); }

    // Starts the process `name` on a port free at this moment (another one
    // when a program took it first), or on `port` when that is given;
    // returns once a station can log in to it. `port` is the one it listens on.
    bool start(const QString &name, const QString &databaseName, const QString &databaseUser, quint16 &port,
               const QJsonObject &extra = QJsonObject())
    {
        const quint16 fixed = port;
        for (int attempt = 0; attempt < 4; ++attempt) {
            port = fixed ? fixed : TestServer::freePort();
            QJsonObject o = serverconfig::process(databaseName, port, m_dir.filePath(name), m_domain, databaseUser);
            o.insert("process_address", QStringLiteral("127.0.0.1:%1").arg(port));
            for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
                o.insert(it.key(), it.value());
            QDir().mkpath(m_dir.filePath(name));
            const QString config = m_dir.filePath(name + QStringLiteral(".json"));
            QFile f(config);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            f.write(QJsonDocument(o).toJson());
            f.close();
            auto *process = new QProcess;
            process->setStandardOutputFile(QProcess::nullDevice());
            auto output = std::make_shared<QString>();
            QObject::connect(process, &QProcess::readyReadStandardError, process, [process, output] {
                const QByteArray text = process->readAllStandardError();
                *output += QString::fromUtf8(text);
                fputs(text.constData(), stderr);
            });
            process->start(QStringLiteral(ZVSERVER_PATH), {config});
            m_processes << process;
            if (!process->waitForStarted(5000))
                return false;
            const QString listening = QStringLiteral("listening for stations on port %1").arg(port);
            waitUntil([&] { return output->contains(listening) || process->state() == QProcess::NotRunning; }, 120000);
            if (process->state() == QProcess::NotRunning) {
                process->waitForFinished(1000);
                *output += QString::fromUtf8(process->readAllStandardError());
                m_processes.removeAll(process);
                delete process;
                if (output->contains(QLatin1String("cannot listen for stations")))
                    continue;
                return false;
            }
            if (!output->contains(listening))
                return false;
            TestStation probe;
            return waitUntil([&] { return probe.login("probe-" + name, m_domain, "pw", port, "PLAIN", 10000); }, 120000);
        }
        return false;
    }

    QProcess *last() const { return m_processes.value(m_processes.size() - 1); }
    int count() const { return m_processes.size(); }

    // Stops one process cleanly; its exit code, -1 when it did not stop.
    int stop(QProcess *process)
    {
        m_processes.removeAll(process);
        process->terminate();
        const bool done = process->waitForFinished(20000);
        if (!done)
            process->kill();
        const int code = done ? process->exitCode() : -1;
        delete process;
        return code;
    }
    // Kills one process (SIGKILL): it ends at once, its rows as it left them.
    void kill(QProcess *process)
    {
        m_processes.removeAll(process);
        process->kill();
        process->waitForFinished(20000);
        delete process;
    }
    // Stops the processes started beyond the first `count`, the newest first.
    void stopSince(int count)
    {
        while (m_processes.size() > count)
            stop(m_processes.last());
    }

    // The end of a process's log, for a failure's message.
    QString logTail(const QString &name, int lines = 40) const
    {
        QString text;
        const QDir dir(m_dir.filePath(name + QStringLiteral("/log")));
        for (const QString &file : dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(file));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        const QStringList all = text.split(QLatin1Char('\n'));
        return all.mid(qMax(0, all.size() - lines)).join(QLatin1Char('\n'));
    }

private:
    QString m_domain;
    QTemporaryDir m_dir;
    QList<QProcess *> m_processes;
};
