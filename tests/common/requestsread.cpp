#include "requestsread.h"

#include <QDomElement>

#include <QXmppServer.h>
#include <QXmppStream.h>
#include <QXmppUtils.h>

#include "streams/sstreamguard.h"

namespace {
QString keyOf(const QString &from, const QString &id)
{
    return QXmppUtils::jidToBareJid(from) + QLatin1Char(' ') + id;
}
}

RequestsRead::RequestsRead(QXmppServer *server)
{
    server->addExtension(this);
}

bool RequestsRead::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != QLatin1String("iq"))
        return false;
    const QString type = stanza.attribute(QStringLiteral("type"));
    if (type != QLatin1String("get") && type != QLatin1String("set"))
        return false;
    // A stream the server closed (or closes because it serves its stores no
    // more) has nothing it sends handled any more.
    const QXmppStream *stream = SStreamGuard::dispatching().stream;
    if (stream && stream->isConnected() && !stream->property(SLoginGate::kServedElsewhere).toBool())
        m_read.insert(keyOf(stanza.attribute(QStringLiteral("from")), stanza.attribute(QStringLiteral("id"))));
    return false;
}

bool RequestsRead::readOnOpenStream(const QString &from, const QString &id) const
{
    return m_read.contains(keyOf(from, id));
}
