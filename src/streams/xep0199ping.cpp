#include "streams/xep0199ping.h"

#include <QDomElement>

#include <QXmppIq.h>

#include "server/server.h"

XEP0199Ping::XEP0199Ping() = default;

XEP0199Ping::~XEP0199Ping() = default;

bool XEP0199Ping::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != QLatin1String("iq"))
        return false;
    if (stanza.attribute(QStringLiteral("type")) != QLatin1String("get")
        || stanza.firstChildElement(QStringLiteral("ping")).namespaceURI() != QLatin1String("urn:xmpp:ping"))
        return false;

    QXmppIq reply(QXmppIq::Result);
    reply.setId(stanza.attribute(QStringLiteral("id")));
    reply.setTo(stanza.attribute(QStringLiteral("from")));
    reply.setFrom(QString());
    if (auto *s = qobject_cast<Server *>(server()))
        s->sendStanza(reply);
    else if (server())
        server()->sendPacket(reply);
    return true;
}
