#pragma once

#include <functional>

#include <QXmppServerExtension.h>

class QXmppStanza;

// Last in the dispatch list: a get or set addressed to the server that no
// extension took is answered feature-not-implemented, with a text that
// names what was not served (the library's own answer carries none).
// The answer leaves through the send seam it is given (`send`); without
// one it answers nothing.
class SUnservedIq : public QXmppServerExtension
{
    Q_OBJECT
public:
    using Send = std::function<bool(const QXmppStanza &)>;
    explicit SUnservedIq(Send send = Send()) : m_send(std::move(send)) {}

    // Below every other extension (the library orders them by priority,
    // highest first).
    static constexpr int kPriority = -1000000;

    int extensionPriority() const override { return kPriority; }
    bool handleStanza(const QDomElement &stanza) override;

private:
    Send m_send;
};
