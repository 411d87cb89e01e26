#include "streams/xep0199ping.h"

#include <QDomElement>

#include <QXmppIq.h>
#include <QXmppServer.h>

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
    if (m_send)
        m_send(reply);
    else if (server())
        server()->sendPacket(reply);
    return true;
}
