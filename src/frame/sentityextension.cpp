#include "frame/sentityextension.h"

#include <QPointer>

#include "protocol/zventityiq.h"
#include "frame/shost.h"
#include "road/sworkerpool.h"

namespace {
bool firstChildIn(const QDomElement &element, const QString &tag, const QString &ns)
{
    const QDomElement child = element.firstChildElement(tag);
    if (child.isNull())
        return false;
    QString uri = child.namespaceURI();
    if (uri.isNull())
        uri = child.attribute(QStringLiteral("xmlns"));
    return uri == ns;
}
}

SEntityExtension::SEntityExtension(const QString &className, const QString &ns, Mode mode)
    : m_ns(ns), m_mode(mode)
{
    setObjectName(className);
}

bool SEntityExtension::accepts(const QDomElement &element) const
{
    const QString tag = element.tagName();
    switch (m_mode) {
    case Presence:
        return tag == QLatin1String("presence");
    case Roster:
        return tag == QLatin1String("iq") && firstChildIn(element, QStringLiteral("query"), QStringLiteral("jabber:iq:roster"));
    case VCard:
        return tag == QLatin1String("iq") && firstChildIn(element, QStringLiteral("vCard"), QStringLiteral("vcard-temp"));
    case EntityTime:
        return tag == QLatin1String("iq") && firstChildIn(element, QStringLiteral("time"), QStringLiteral("urn:xmpp:time"));
    case Namespace:
        break;
    }
    return tag == QLatin1String("iq") && ZVEntityIq::hasQueryNamespace(element, m_ns);
}

bool SEntityExtension::handleStanza(const QDomElement &element)
{
    if (!accepts(element))
        return false;
    switch (m_mode) {
    case Presence:
        Q_EMIT presenceReceived(element);
        break;
    case Roster:
        Q_EMIT rosterIqReceived(element);
        break;
    default:
        const bool read = m_onReaders
            || (m_getsOnReaders && element.attribute(QStringLiteral("type")) == QLatin1String("get"));
        auto *host = SHost::of(server());
        // Each stanza comes in a document of its own, which nothing on the
        // event loop touches once it is handed on (its reference counts are
        // atomic): the worker reads it as it is.
        const QDomDocument doc = element.ownerDocument();
        QPointer<SEntityExtension> self(this);
        // A set of rows of several stores may be written one store at a
        // time, each part in its own store's lane (see SRequestRoad).
        if (host && host->runStanza(element, [self, doc, stanza = element] {
                if (self)
                    Q_EMIT self->iqReceived(stanza);
            }, read, [self](const QDomElement &part) {
                if (self)
                    Q_EMIT self->iqReceived(part);
            }))
            break;
        // A server without request threads: here.
        Q_EMIT iqReceived(element);
        break;
    }
    return true;
}
