#include "app/myservice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include "app/zvconfig.h"
#include "protocol/zvlog.h"
#include "server/inbandserver.h"
#include "server/outofbandserver.h"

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

void MyService::start()
{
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
    m_inBandServer->start(text);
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
