#pragma once

#include <QXmppServerExtension.h>

// Answers XMPP pings (XEP-0199) itself: an `iq` of type get whose first
// `ping` child is in "urn:xmpp:ping" gets an empty result, without `from`.
class XEP0199Ping : public QXmppServerExtension
{
    Q_OBJECT
public:
    XEP0199Ping();
    ~XEP0199Ping() override;

    bool handleStanza(const QDomElement &stanza) override;
};
