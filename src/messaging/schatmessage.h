#pragma once

#include <QXmppServerExtension.h>

// Chat messages (<message> stanzas) between accounts of this server. One to
// an account with a stream here is written to it by the library, as ever;
// one to an account logged in to another process over the same database
// goes there (see SHost::sendAnywhere), on a request thread in the sender's
// lane, so a station's messages keep their order. One to an address with no
// stream anywhere is answered with the error service-unavailable under its
// id (RFC 6121 8.5.2.2.1): nothing is kept for a later login. A headline or
// error message that reaches no one is dropped.
class SChatMessage : public QXmppServerExtension
{
    Q_OBJECT
public:
    bool handleStanza(const QDomElement &stanza) override;
};
