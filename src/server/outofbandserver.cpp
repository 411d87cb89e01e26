#include "server/outofbandserver.h"

OutOfBandServer::OutOfBandServer(QObject *parent) : Server(parent) {}

void OutOfBandServer::init(const QString &, const QString &, const QString &) {}
