#pragma once

#include <functional>

#include <QXmppServerExtension.h>

class QXmppStanza;

// Answers XMPP pings (XEP-0199) itself: an `iq` of type get whose first
// `ping` child is in "urn:xmpp:ping" gets an empty result, without `from`.
// The answer leaves through the send seam the server gives it (see
// setSend); without one, through the library.
class XEP0199Ping : public QXmppServerExtension
{
    Q_OBJECT
public:
    using Send = std::function<bool(const QXmppStanza &)>;

    XEP0199Ping();
    ~XEP0199Ping() override;

    void setSend(Send send) { m_send = std::move(send); }
    bool handleStanza(const QDomElement &stanza) override;

private:
    Send m_send;
};
