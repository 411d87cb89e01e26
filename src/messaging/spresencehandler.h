#pragma once

#include <QDomElement>
#include <QHash>
#include <QString>

#include "frame/shandler.h"

class QXmppPresence;
class QXmppStream;
class SPerson;

// Presence routing: a presence to the server announces the sender to its
// friends (available, or unavailable as it said; a stream that ends while
// available is announced unavailable) and hands it the subscription
// presences waiting for it; subscribe
// and subscribed presences to another user are relayed, or kept for later
// when the addressee has no stream. Everything else is dropped.
//
// Subscription presences are stamped with the sender's bare JID. A
// subscribe stays stored until the addressee answers it, so that a
// subscribed is honoured only as the answer to a request (an unsolicited
// "subscribed" makes nobody a friend).
class SPresenceHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

Q_SIGNALS:
    void subscribeAccepted(QString accepter, QString acceptee);

public Q_SLOTS:
    void handlePresence(QDomElement stanza);

private:
    // An available presence in `from`'s name to each friend, or an
    // unavailable one.
    void broadcastToFriends(SPerson *self, const QString &from, bool unavailable);
    // Which streams announced themselves available (as `jid`), on the event
    // loop: one that ends without having announced itself unavailable is
    // announced unavailable to the friends then (RFC 6121 4.5.2).
    void noteAnnounced(QXmppStream *stream, const QString &jid, bool available);
    void streamEnded(QXmppStream *stream);
    struct Announced
    {
        QString jid;
        bool available = false;
    };
    QHash<QXmppStream *, Announced> m_announced;
    void deliverPending(SPerson *self);
    void relaySubscribe(QXmppPresence &presence);
    void relaySubscribed(QXmppPresence &presence);
    void relayUnsubscribed(QXmppPresence &presence);
};

// The standard roster (jabber:iq:roster) from the friend rows of the
// sender, and the roster pushes after an accepted subscription.
class SRosterHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

public Q_SLOTS:
    void handleRosterIq(QDomElement stanza);
    void handleSubscribe(QString accepter, QString acceptee);
};
