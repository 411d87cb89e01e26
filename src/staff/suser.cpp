#include "staff/suser.h"

#include <QPointer>

#include "frame/shost.h"

const char *const SUser::kNamespace = "urn:xmpp:zvuser";

SUser::SUser() = default;

SUser::~SUser() = default;

bool SUser::isUserIq(const QDomElement &element)
{
    return element.firstChildElement(QStringLiteral("query")).namespaceURI() == QLatin1String(kNamespace);
}

bool SUser::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != QLatin1String("iq") || !isUserIq(stanza))
        return false;
    // Accounts are read and written on a request thread of the server.
    QPointer<SUser> self(this);
    auto *host = SHost::of(server());
    const QDomDocument doc = stanza.ownerDocument(); // lives as long as the element is read
    if (!host || !host->runStanza(stanza, [self, doc, stanza] {
            if (self)
                Q_EMIT self->iqReceived(stanza);
        }))
        Q_EMIT iqReceived(stanza);
    return true;
}
