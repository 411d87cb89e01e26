#pragma once

#include <QDomElement>

#include <QXmppServerExtension.h>

// The user-account extension: accepts every `iq` whose first `query` child
// is in "urn:xmpp:zvuser" and hands it to the user handler.
class SUser : public QXmppServerExtension
{
    Q_OBJECT
public:
    SUser();
    ~SUser() override;

    static const char *const kNamespace;
    // True when the first `query` child of the element is in the user namespace.
    static bool isUserIq(const QDomElement &element);

    bool handleStanza(const QDomElement &stanza) override;

Q_SIGNALS:
    void iqReceived(QDomElement stanza);
};
