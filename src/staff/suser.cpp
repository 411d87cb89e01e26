#include "staff/suser.h"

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
    Q_EMIT iqReceived(stanza);
    return true;
}
