#include "server/inbandserver.h"

#include <QDebug>

#include "app/zvconfig.h"

InBandServer::InBandServer(QObject *parent) : Server(parent) {}

void InBandServer::init(const QString &, const QString &, const QString &) {}

void InBandServer::setEnableCreditCardSettle(bool) {}

void InBandServer::setEnableReportGenerator(bool) {}

void InBandServer::start(const QString &config)
{
    const ZVConfig c = ZVConfig::fromText(config);
    setDomain(c.text(QStringLiteral("server")));
    listenForClients(QHostAddress::Any, c.integer(QStringLiteral("port")));
}
