#pragma once

#include <QXmppServerExtension.h>

// Last in the dispatch list: a get or set addressed to the server that no
// extension took is answered feature-not-implemented, with a text that
// names what was not served (the library's own answer carries none).
class SUnservedIq : public QXmppServerExtension
{
    Q_OBJECT
public:
    // Below every other extension (the library orders them by priority,
    // highest first).
    static constexpr int kPriority = -1000000;

    int extensionPriority() const override { return kPriority; }
    bool handleStanza(const QDomElement &stanza) override;
};
