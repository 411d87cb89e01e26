#pragma once

#include <QObject>
#include <QString>

class QCoreApplication;
class QThread;
class ZVConfig;
class InBandServer;
class OutOfBandServer;

// The service object: one second after the event loop starts it reads the
// configuration, sets up logging and starts the XMPP servers.
class MyService : public QObject
{
    Q_OBJECT
public:
    MyService(QCoreApplication *app, int argc, char **argv);
    // The configuration path as the command line fixes it: the first argument,
    // otherwise config/config.json under the application directory.
    static QString configPathFor(const QStringList &arguments, const QString &appDir);

    QString configPath() const { return m_configPath; }
    void setConfigPath(const QString &path) { m_configPath = path; }
    QString readConfig() const;
    // Makes the servers of the configuration (the registration server with
    // `outOfBand`), configured but not started.
    void makeServers(QObject *parent, const QString &configText, bool outOfBand);
    // Why the server cannot start with this configuration (a setting of an
    // unusable type, a missing or out-of-range port, a certificate or key
    // that cannot be read); empty when nothing stands in the way.
    static QString startProblem(const ZVConfig &config);
    // Why the servers could not listen on their ports (`port`, and the next
    // one for registrations when `outOfBand`): another program holds one;
    // empty when both are free now.
    static QString takenPort(int port, bool outOfBand);

    InBandServer *inBandServer() const { return m_inBandServer; }
    OutOfBandServer *outOfBandServer() const { return m_outOfBandServer; }

    // SIGTERM and SIGINT call `stop` on the event loop.
    void stopOnSignals();
    // Raises the process's soft open-file limit to the hard one: every
    // station is a socket. Returns the limit now in force.
    static long raiseOpenFileLimit();

    // How long a stop waits for the requests in progress.
    static constexpr int kStopWaitMs = 60000;

public Q_SLOTS:
    void start();
    // A clean stop: no new streams, the requests in progress finish, every
    // log line is written, the database connections close, exit code 0.
    void stop();

private Q_SLOTS:
    // The database's set-up is done: the servers start serving.
    void serve();

private:
    // A start that cannot go on: one line on standard error and in the log,
    // whatever was started closes, exit code 1.
    void fail(const QString &why);

    QCoreApplication *m_app;
    InBandServer *m_inBandServer = nullptr;
    OutOfBandServer *m_outOfBandServer = nullptr;
    QString m_configPath;
    QString m_configText;
    // The start's database set-up, while it runs.
    QThread *m_setUp = nullptr;
    bool m_stopping = false;
};
