#include "road/sunservediq.h"

#include <QDebug>
#include <QDomElement>

#include <QXmppIq.h>
#include <QXmppServer.h>

#include "streams/sstreamguard.h"

bool SUnservedIq::handleStanza(const QDomElement &stanza)
{
    QXmppServer *host = server();
    if (!host || !m_send || stanza.tagName() != QLatin1String("iq"))
        return false;
    const QString type = stanza.attribute(QStringLiteral("type"));
    const QString to = stanza.attribute(QStringLiteral("to"));
    // Only requests to the server itself; the library routes the others.
    if ((type != QLatin1String("get") && type != QLatin1String("set")) || (!to.isEmpty() && to != host->domain()))
        return false;
    const QDomElement child = stanza.firstChildElement();
    const QString why = child.isNull()
        ? QStringLiteral("not served: the request carries no element")
        : QStringLiteral("not served: no handler for <%1 xmlns='%2'>").arg(child.tagName(), child.namespaceURI());
    qDebug().noquote() << why << "from" << stanza.attribute(QStringLiteral("from"));
    QXmppIq answer(QXmppIq::Error);
    answer.setId(stanza.attribute(QStringLiteral("id")));
    // From the server when it was asked, none when the request named no one.
    answer.setFrom(SStreamGuard::addressedTo(stanza));
    answer.setTo(stanza.attribute(QStringLiteral("from")));
    answer.setError(QXmppStanza::Error(QXmppStanza::Error::Cancel, QXmppStanza::Error::FeatureNotImplemented, why));
    m_send(answer);
    return true;
}
