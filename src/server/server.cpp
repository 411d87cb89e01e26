#include "server/server.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaMethod>
#include <QXmlStreamWriter>

#include <QXmppLogger.h>
#include <QXmppStanza.h>

#include "database/zvdatabase.h"
#include "protocol/zvlog.h"
#include "staff/suserhandler.h"

namespace {
// The library's lines about this server and its streams, handed on to the
// process-wide logger. A login name is part of a stream's JID and so of
// every traffic line; the out-of-band login name is JSON, which the traffic
// lines carry with escaped quotes. Unescaped, the process-wide masking
// recognises a secret member in it like in any other JSON text.
class ServerLogger : public QXmppLogger
{
public:
    explicit ServerLogger(QObject *parent) : QXmppLogger(parent)
    {
        setLoggingType(QXmppLogger::SignalLogging);
        setMessageTypes(QXmppLogger::AnyMessage);
        connect(this, &QXmppLogger::message, this, [](QXmppLogger::MessageType type, const QString &text) {
            QXmppLogger *global = ZVLog::globalLogger();
            if (text.contains(QLatin1String("&quot;"))) {
                QString plain = text;
                plain.replace(QLatin1String("&quot;"), QLatin1String("\""));
                global->log(type, plain);
            } else {
                global->log(type, text);
            }
        });
    }
};
}

Server::Server(QObject *parent) : QXmppServer(parent)
{
    m_userHandler = new SUserHandler(this, m_personManager, this);
    setLogger(new ServerLogger(this));
    // The gate goes first: nothing of a stream without login gets past it.
    addExtension(&m_gate);
    addExtension(&m_ping);
    addExtension(&m_user);
    connect(&m_user, &SUser::iqReceived, m_userHandler, &SUserHandler::handleIq);
}

Server::~Server()
{
    QXmppServer::close();
}

QString Server::passwordKey() const
{
    return m_config.setting(QStringLiteral("password_key"));
}

bool Server::sendStanza(const QXmppStanza &stanza)
{
    const bool sent = sendPacket(stanza);
    static const QMetaMethod signal = QMetaMethod::fromSignal(&Server::stanzaSent);
    if (isSignalConnected(signal)) {
        QString xml;
        QXmlStreamWriter writer(&xml);
        stanza.toXml(&writer);
        Q_EMIT stanzaSent(stanza.to(), xml);
    }
    return sent;
}

void Server::listenForClients(int port)
{
    qDebug() << "listen for client: " << port;
    const bool ok = port >= 0 && port <= 65535
        && QXmppServer::listenForClients(QHostAddress::Any, quint16(port));
    Q_EMIT serverStatus(ok ? QStringLiteral("STARTED") : QStringLiteral("FAILED"));
}

void Server::listenForServers(int port)
{
    if (port >= 0 && port <= 65535)
        QXmppServer::listenForServers(QHostAddress::Any, quint16(port));
}

bool Server::isReady(const QString &user, const QString &password)
{
    return testConnection(user, password);
}

void Server::close()
{
    QXmppServer::close();
    Q_EMIT serverStatus(QStringLiteral("IDLE"));
}

void Server::setLocalCertificate(const QString &path)
{
    QXmppServer::setLocalCertificate(path);
}

void Server::setPrivateKey(const QString &path)
{
    QXmppServer::setPrivateKey(path);
}
