#include "messaging/schatmessage.h"

#include <QDebug>
#include <QDomElement>

#include <QXmppMessage.h>
#include <QXmppServer.h>
#include <QXmppUtils.h>

#include "frame/shost.h"
#include "streams/sstreamsrelay.h"

namespace {
void route(SHost *host, const QXmppMessage &message)
{
    if (host->sendAnywhere(message))
        return;
    if (message.type() == QXmppMessage::Error || message.type() == QXmppMessage::Headline)
        return;
    qDebug().noquote() << "message from" << message.from() << "to" << message.to()
                       << "not delivered: the addressee is logged in nowhere";
    host->sendStanza(SStreamsRelay::notDelivered(message));
}
}

bool SChatMessage::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != QLatin1String("message"))
        return false;
    SHost *host = SHost::of(server());
    const QString to = stanza.attribute(QStringLiteral("to"));
    // The server itself and other domains are the library's; so is an
    // addressee with a stream here.
    if (!host || QXmppUtils::jidToDomain(to) != host->domain() || QXmppUtils::jidToUser(to).isEmpty()
        || host->hasStream(to))
        return false;
    QXmppMessage message;
    message.parse(stanza);
    host->runRequest(message.from(), [host, message] { route(host, message); });
    return true;
}
