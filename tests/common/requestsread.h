#pragma once

#include <QSet>
#include <QString>

#include <QXmppServerExtension.h>

#include "streams/slogingate.h"

class QXmppServer;

// Which requests a server (in the test's process) read from a stream it had
// not closed: the ones it owes an answer before that stream's end.
//
// A request a till sends while the server is closing its stream (its store
// given up here) may cross the close on the wire: the server reads it after
// its stream error, or never, and handles nothing of it (no answer can
// follow the stream's end). The till learns so from the close itself, and
// sends it again where it logs in. A request without an answer at its
// stream's end that the server read while the stream was open is one whose
// answer the server dropped.
//
// It sees each stanza as the server hands it on, above every extension of
// the server's own (the login gate first among them); it answers nothing
// and takes nothing. The server owns it once added.
class RequestsRead : public QXmppServerExtension
{
    Q_OBJECT
public:
    // Added to `server`.
    explicit RequestsRead(QXmppServer *server);

    int extensionPriority() const override { return SLoginGate::kPriority + 1; }
    bool handleStanza(const QDomElement &stanza) override;

    // Whether the server read the request (an iq get or set) `id` from a
    // stream of `from` (a bare or full JID) that it had not closed.
    bool readOnOpenStream(const QString &from, const QString &id) const;

private:
    // Bare JID and id of each request read so.
    QSet<QString> m_read;
};
