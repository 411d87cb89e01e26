#include "app/myservice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/zvconfig.h"
#include "protocol/zvlog.h"
#include "server/inbandserver.h"
#include "server/outofbandserver.h"

namespace {
// Written to by the signal handler, read on the event loop.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 1;
    const ssize_t n = ::write(g_signalPipe[0], &c, 1);
    (void)n;
}
}

MyService::MyService(QCoreApplication *app, int argc, char **argv) : m_app(app)
{
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    m_configPath = configPathFor(app->arguments(), QCoreApplication::applicationDirPath());
    qDebug() << "config file: " << m_configPath;
}

QString MyService::configPathFor(const QStringList &arguments, const QString &appDir)
{
    if (arguments.size() >= 2)
        return arguments.at(1);
    return appDir + QDir::separator() + QStringLiteral("config") + QDir::separator()
        + QStringLiteral("config.json");
}

QString MyService::readConfig() const
{
    if (QFileInfo::exists(m_configPath)) {
        QFile file(m_configPath);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return QString();
        QTextStream in(&file);
        return in.readAll();
    }
    const QString text = ZVConfig::defaultText();
    QDir().mkpath(QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("config"));
    QFile file(m_configPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        file.write(text.toLocal8Bit());
        file.close();
    }
    return text;
}

void MyService::stopOnSignals()
{
    if (g_signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        qWarning() << "no clean stop on signals: socketpair failed";
        return;
    }
    auto *notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char c;
        const ssize_t n = ::read(g_signalPipe[1], &c, 1);
        (void)n;
        stop();
    });
    struct sigaction action = {};
    action.sa_handler = &onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

long MyService::raiseOpenFileLimit()
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : long(limit.rlim_cur);
}

void MyService::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    qDebug() << "stopping: no new streams, waiting for the requests in progress";
    if (m_outOfBandServer)
        m_outOfBandServer->stopListening();
    if (m_inBandServer)
        m_inBandServer->shutdown(kStopWaitMs);
    if (m_outOfBandServer)
        m_outOfBandServer->close();
    // The handlers go with their server: the report thread ends its run.
    delete m_inBandServer;
    m_inBandServer = nullptr;
    delete m_outOfBandServer;
    m_outOfBandServer = nullptr;
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::database(name, false).close();
    qDebug() << "server stopped";
    ZVLog::flush();
    QCoreApplication::exit(0);
}

void MyService::start()
{
    if (m_stopping)
        return;
    const ZVConfig config = ZVConfig::fromText(readConfig(), false);
    QString logRoot = QCoreApplication::applicationDirPath();
    bool outOfBand = false;
    if (config.isValid()) {
        if (config.has(QStringLiteral("log_output_path")))
            logRoot = config.text(QStringLiteral("log_output_path"));
        outOfBand = config.boolean(QStringLiteral("enable_out_of_band_server"));
    }

    ZVLog::setLogPath(logRoot);
    ZVLog::initGlobalLogger();
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("deamon"));
        log.setRunning(true);
    }
    qDebug() << "open-file limit:" << raiseOpenFileLimit();

    if (!config.isValid()) {
        // Without a readable configuration nothing can listen: say so.
        qCritical() << "configuration unreadable or not a JSON object, server not started: " << m_configPath;
    }

    startInBandServer(m_app);
    if (outOfBand)
        startOutOfBandServer(m_app);
}

void MyService::startInBandServer(QObject *parent)
{
    m_inBandServer = new InBandServer(parent);
    const QString text = readConfig();
    const ZVConfig config = ZVConfig::fromText(text, false);
    if (!config.isValid())
        return;
    // The settings (seed values of a new database among them) hold from init on.
    m_inBandServer->setConfig(config);
    m_inBandServer->init(config.text(QStringLiteral("database_name")),
                         config.text(QStringLiteral("database_user")),
                         config.text(QStringLiteral("database_password")));
    m_inBandServer->setConfigDirectory(QFileInfo(m_configPath).absolutePath());
    m_inBandServer->start(text);
    if (!m_inBandServer->startError().isEmpty()) {
        // Said on the terminal too; the service manager sees the exit code.
        fprintf(stderr, "%s\n", qPrintable(QStringLiteral("server not started: ") + m_inBandServer->startError()));
        QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
        return;
    }
    m_inBandServer->setEnableCreditCardSettle(config.boolean(QStringLiteral("enable_credit_card_settle")));
    m_inBandServer->setEnableReportGenerator(config.boolean(QStringLiteral("enable_report_generation")));
}

void MyService::startOutOfBandServer(QObject *parent)
{
    m_outOfBandServer = new OutOfBandServer(parent);
    const ZVConfig config = ZVConfig::fromText(readConfig(), false);
    if (!config.isValid())
        return;
    m_outOfBandServer->setConfig(config);
    m_outOfBandServer->setDomain(config.text(QStringLiteral("server")));
    const QString cert = config.text(QStringLiteral("certificate"));
    const QString key = config.text(QStringLiteral("key"));
    if (!cert.isEmpty() && !key.isEmpty()) {
        m_outOfBandServer->setLocalCertificate(cert);
        m_outOfBandServer->setPrivateKey(key);
    }
    m_outOfBandServer->init(config.text(QStringLiteral("database_name")),
                            config.text(QStringLiteral("database_user")),
                            config.text(QStringLiteral("database_password")));
    m_outOfBandServer->listenForClients(config.integer(QStringLiteral("port")) + 1);
}
