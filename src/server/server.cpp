#include "server/server.h"

#include "protocol/zvlog.h"

Server::Server(QObject *parent) : QXmppServer(parent)
{
    setLogger(ZVLog::globalLogger());
}
