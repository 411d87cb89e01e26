#include "app/myservice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTextStream>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "database/zvdatabase.h"
#include "database/zvmariadb.h"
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
    ZVLog::notice(QStringLiteral("stopping: no new streams, waiting for the requests in progress"));
    if (m_setUp) {
        // The start still waits for the database: what it made is kept (the
        // next start completes the rest), its sessions are ended.
        qWarning().noquote() << "stopping while the start sets the database up: its database sessions are ended";
        if (m_inBandServer)
            ZVMariaDb::endSessions(m_inBandServer->run());
        if (m_outOfBandServer)
            ZVMariaDb::endSessions(m_outOfBandServer->run());
        if (!m_setUp->wait(InBandServer::kStopDatabaseMs)) {
            // Nothing of it can be let go while it runs: the process ends
            // as it is, its log written.
            qCritical().noquote() << "stopping: the start's database set-up did not end within"
                                  << InBandServer::kStopDatabaseMs / 1000 << "s; the process ends without it";
            ZVLog::lastNotice(QStringLiteral("server stopped"));
            ZVLog::flush();
            ::_exit(0);
        }
        delete m_setUp;
        m_setUp = nullptr;
    }
    // Logins waiting for their password look-up are answered at once (the
    // server is stopping), and so are those that come from now on.
    if (m_outOfBandServer)
        m_outOfBandServer->stopLogins(InBandServer::kStopDatabaseMs);
    if (m_inBandServer)
        m_inBandServer->stopLogins(InBandServer::kStopDatabaseMs);
    if (m_outOfBandServer)
        m_outOfBandServer->stopListening();
    if (m_inBandServer)
        m_inBandServer->shutdown(kStopWaitMs);
    if (m_outOfBandServer)
        m_outOfBandServer->close();
    // A thread of the server that still runs (a settlement run waiting for
    // a card gateway) uses it: the process ends without letting it go.
    const bool left = m_inBandServer && m_inBandServer->threadsLeft();
    // The handlers go with their server: the report thread ends its run
    // (one that waits for a database that does not answer, a few seconds).
    if (m_inBandServer && !left) {
        const ZVMariaDb::SessionsDeadline late(InBandServer::kStopDatabaseMs, m_inBandServer->run(),
                                               QStringLiteral("the report thread"));
        delete m_inBandServer;
        m_inBandServer = nullptr;
    }
    if (m_outOfBandServer) {
        // A registration being written waits for the database a few seconds
        // at most.
        const ZVMariaDb::SessionsDeadline late(InBandServer::kStopDatabaseMs, m_outOfBandServer->run(),
                                               QStringLiteral("a registration in progress"));
        delete m_outOfBandServer;
        m_outOfBandServer = nullptr;
    }
    if (left) {
        ZVLog::lastNotice(QStringLiteral("server stopped"));
        ZVLog::flush();
        ::_exit(0);
    }
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::database(name, false).close();
    ZVLog::notice(QStringLiteral("server stopped"));
    ZVLog::flush();
    QCoreApplication::exit(0);
}

namespace {
// An address a station sent to this process follows as it is given
// (see-other-host): a host name or an IPv4 address, or an IPv6 address in
// brackets, then a colon and a port. Without the port a station goes to
// the default port of XMPP, or cannot read the address at all.
bool followableAddress(const QString &address)
{
    static const QRegularExpression form(
        QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9_.-]+)):([0-9]{1,5})$"));
    const QRegularExpressionMatch m = form.match(address);
    if (!m.hasMatch())
        return false;
    const int port = m.captured(3).toInt();
    if (port < 1 || port > 65535)
        return false;
    return m.captured(1).isEmpty() || QHostAddress(m.captured(1)).protocol() == QAbstractSocket::IPv6Protocol;
}
}

QString MyService::startProblem(const ZVConfig &config)
{
    QStringList problems;
    for (QString warning : config.warnings()) {
        // At start a value that cannot be used stops the server: what it
        // would read as instead does not apply.
        for (const char *tail : {"; it reads as ", "; the default ", "; no operator account applies"}) {
            const int at = warning.indexOf(QLatin1String(tail));
            if (at > 0)
                warning.truncate(at);
        }
        problems << warning;
    }
    // The database's name goes into statements as an identifier: a name
    // that is none would leave every login without its database.
    const QString databaseName = config.text(QStringLiteral("database_name"));
    if (!isValidDatabaseName(databaseName))
        problems << QStringLiteral("configuration: \"database_name\" is \"%1\", a name of letters, digits and _ "
                                   "is expected")
                        .arg(databaseName);
    const QJsonValue port = config.object().value(QStringLiteral("port"));
    const int number = config.integer(QStringLiteral("port"));
    if (port.isUndefined())
        problems << QStringLiteral("configuration: \"port\" is missing, the client port is expected");
    else if (port.isDouble() && (number < 1 || number > 65535 - 1))
        problems << QStringLiteral("configuration: \"port\" is %1, a port from 1 to 65534 is expected "
                                   "(the registration server takes the next one)")
                        .arg(port.toDouble());
    const QString address = config.setting(QStringLiteral("process_address")).trimmed();
    if (!address.isEmpty() && !followableAddress(address))
        problems << QStringLiteral("configuration: \"process_address\" is \"%1\", host:port is expected (the address "
                                   "stations sent to this process connect to: \"192.0.2.7:6666\", \"pos1.example:6666\", "
                                   "\"[2001:db8::7]:6666\")")
                        .arg(address);
    const QString certificate = config.text(QStringLiteral("certificate"));
    const QString key = config.text(QStringLiteral("key"));
    if (certificate.isEmpty() != key.isEmpty()) {
        problems << QStringLiteral("configuration: \"%1\" is set but \"%2\" is empty; TLS needs both")
                        .arg(certificate.isEmpty() ? QStringLiteral("key") : QStringLiteral("certificate"),
                             certificate.isEmpty() ? QStringLiteral("certificate") : QStringLiteral("key"));
    } else if (!certificate.isEmpty()) {
        QFile file(certificate);
        if (!file.open(QIODevice::ReadOnly))
            problems << QStringLiteral("cannot read the TLS certificate %1: %2").arg(certificate, file.errorString());
        else if (QSslCertificate::fromData(file.readAll(), QSsl::Pem).isEmpty())
            problems << QStringLiteral("cannot read the TLS certificate %1: no PEM certificate in it").arg(certificate);
        QFile keyFile(key);
        if (!keyFile.open(QIODevice::ReadOnly)) {
            problems << QStringLiteral("cannot read the TLS key %1: %2").arg(key, keyFile.errorString());
        } else {
            const QByteArray pem = keyFile.readAll();
            bool found = false;
            for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa})
                found = found || !QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey).isNull();
            if (!found)
                problems << QStringLiteral("cannot read the TLS key %1: no unencrypted PEM private key in it").arg(key);
        }
    } else if (config.tlsRequired()) {
        problems << QStringLiteral("configuration: \"tls_required\" is true, but no \"certificate\" and \"key\" "
                                   "are configured");
    }
    return problems.join(QStringLiteral("; "));
}

void MyService::fail(const QString &why)
{
    // One line on the terminal, the same in the log; nothing is served.
    m_stopping = true;
    ZVLog::toTerminal(QStringLiteral("zvserver: not started: ") + why);
    {
        const bool echo = ZVLog::terminalEcho();
        ZVLog::setTerminalEcho(false); // said once on the terminal
        qCritical().noquote() << "not started:" << why;
        ZVLog::setTerminalEcho(echo);
    }
    if (m_outOfBandServer)
        m_outOfBandServer->close();
    if (m_inBandServer)
        m_inBandServer->shutdown(0);
    delete m_inBandServer;
    m_inBandServer = nullptr;
    delete m_outOfBandServer;
    m_outOfBandServer = nullptr;
    ZVLog::flush();
    QCoreApplication::exit(1);
}

void MyService::start()
{
    if (m_stopping)
        return;
    const QString text = readConfig();
    const ZVConfig config = ZVConfig::fromText(text, false);
    QString logRoot = QCoreApplication::applicationDirPath();
    bool outOfBand = false;
    if (config.isValid()) {
        if (config.has(QStringLiteral("log_output_path")))
            logRoot = config.text(QStringLiteral("log_output_path"));
        outOfBand = config.boolean(QStringLiteral("enable_out_of_band_server"));
    }

    ZVLog::setLogPath(logRoot);
    if (config.isValid())
        ZVLog::setBounds(config.setting(QStringLiteral("log_file_max_bytes")).toLongLong(),
                         config.setting(QStringLiteral("log_files_kept")).toInt(),
                         config.setting(QStringLiteral("log_queue_max_bytes")).toLongLong());
    ZVLog::initGlobalLogger();
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("deamon"));
        log.setRunning(true);
    }
    ZVLog::notice(QStringLiteral("log files in %1").arg(QFileInfo(ZVLog::currentFile()).absolutePath()));
    qDebug() << "open-file limit:" << raiseOpenFileLimit();

    if (!config.isValid()) {
        fail(QStringLiteral("the configuration %1 is unreadable or not a JSON object").arg(m_configPath));
        return;
    }
    const QString problem = startProblem(config);
    if (!problem.isEmpty()) {
        fail(problem);
        return;
    }

    const int port = config.integer(QStringLiteral("port"));
    // The ports first: a start whose port another program holds says so
    // before it sets the database up (which may take a while).
    const QString taken = takenPort(port, outOfBand);
    if (!taken.isEmpty()) {
        fail(taken);
        return;
    }
    // The steps that wait for the database (making or completing it, the
    // servers' connections) run off the event loop: a stop that comes
    // meanwhile is obeyed at once, whatever the database does. Their
    // sessions are the in-band server's run's: the stop ends them.
    m_configText = text;
    makeServers(m_app, text, outOfBand);
    InBandServer *inBand = m_inBandServer;
    OutOfBandServer *registrations = m_outOfBandServer;
    m_setUp = QThread::create([inBand, registrations, config] {
        ZVMariaDb::setThreadSessionGroup(inBand->run());
        inBand->prepareDatabase();
        if (registrations)
            registrations->openDatabase(config.text(QStringLiteral("database_name")),
                                        config.text(QStringLiteral("database_user")),
                                        config.text(QStringLiteral("database_password")));
    });
    m_setUp->setObjectName(QStringLiteral("database set-up"));
    connect(m_setUp, &QThread::finished, this, &MyService::serve, Qt::QueuedConnection);
    m_setUp->start();
}

void MyService::serve()
{
    if (!m_setUp)
        return; // a stop came first
    m_setUp->wait();
    delete m_setUp;
    m_setUp = nullptr;
    if (m_stopping)
        return;
    const ZVConfig config = ZVConfig::fromText(m_configText, false);
    const int port = config.integer(QStringLiteral("port"));
    const bool outOfBand = m_outOfBandServer != nullptr;
    m_inBandServer->start(m_configText);
    if (!m_inBandServer->startError().isEmpty()) {
        fail(m_inBandServer->startError());
        return;
    }
    if (!m_inBandServer->isListening()) {
        fail(QStringLiteral("cannot listen for stations on port %1: %2").arg(port).arg(m_inBandServer->listenError()));
        return;
    }
    if (outOfBand) {
        m_outOfBandServer->init(config.text(QStringLiteral("database_name")),
                                config.text(QStringLiteral("database_user")),
                                config.text(QStringLiteral("database_password")));
        m_outOfBandServer->listenForClients(port + 1);
        if (!m_outOfBandServer->isListening()) {
            fail(QStringLiteral("cannot listen for registrations on port %1: %2")
                     .arg(port + 1)
                     .arg(m_outOfBandServer->listenError()));
            return;
        }
    }
    // Only a server that listens runs its timers.
    m_inBandServer->setEnableCreditCardSettle(config.boolean(QStringLiteral("enable_credit_card_settle")));
    m_inBandServer->setEnableReportGenerator(config.boolean(QStringLiteral("enable_report_generation")));
    const QString tls = config.tlsRequired() ? QStringLiteral("TLS required")
        : config.text(QStringLiteral("certificate")).isEmpty() ? QStringLiteral("no TLS")
                                                               : QStringLiteral("TLS offered");
    ZVLog::notice(QStringLiteral("listening for stations on port %1 (domain %2, %3)")
                      .arg(port)
                      .arg(config.text(QStringLiteral("server")), tls));
    if (outOfBand)
        ZVLog::notice(QStringLiteral("listening for registrations on port %1").arg(port + 1));
}

QString MyService::takenPort(int port, bool outOfBand)
{
    // Bound as the servers bind them, and let go at once: the servers
    // listen a moment later (one that takes a port meanwhile is found then).
    QTcpServer stations;
    if (!stations.listen(QHostAddress::Any, quint16(port)))
        return QStringLiteral("cannot listen for stations on port %1: %2").arg(port).arg(stations.errorString());
    QTcpServer registrations;
    if (outOfBand && !registrations.listen(QHostAddress::Any, quint16(port + 1)))
        return QStringLiteral("cannot listen for registrations on port %1: %2")
            .arg(port + 1)
            .arg(registrations.errorString());
    return QString();
}

void MyService::makeServers(QObject *parent, const QString &text, bool outOfBand)
{
    const ZVConfig config = ZVConfig::fromText(text, false);
    m_inBandServer = new InBandServer(parent);
    // The settings (seed values of a new database among them) hold from the
    // database's set-up on.
    m_inBandServer->setConfig(config);
    m_inBandServer->setConfigDirectory(QFileInfo(m_configPath).absolutePath());
    if (!outOfBand)
        return;
    m_outOfBandServer = new OutOfBandServer(parent);
    m_outOfBandServer->setConfig(config);
    m_outOfBandServer->setDomain(config.text(QStringLiteral("server")));
    const QString cert = config.text(QStringLiteral("certificate"));
    const QString key = config.text(QStringLiteral("key"));
    if (!cert.isEmpty() && !key.isEmpty()) {
        m_outOfBandServer->setLocalCertificate(cert);
        m_outOfBandServer->setPrivateKey(key);
    }
}
