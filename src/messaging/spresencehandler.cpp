#include "messaging/spresencehandler.h"

#include <QDebug>
#include <QPointer>

#include <QXmppPresence.h>
#include <QXmppRosterIq.h>
#include <QXmppStream.h>

#include "protocol/zvstanzaid.h"
#include "streams/sstreamguard.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/spersonmanager.h"

void SPresenceHandler::handlePresence(QDomElement stanza)
{
    if (!m_server || !m_personManager)
        return;
    QXmppPresence presence;
    presence.parse(stanza);
    if (presence.to() == m_server->domain()) {
        // The stream announces itself: available, or unavailable as it
        // said. One that ends while available is announced unavailable
        // then (see streamEnded).
        const bool unavailable = presence.type() == QXmppPresence::Unavailable;
        noteAnnounced(SStreamGuard::dispatching().stream, presence.from(), !unavailable);
        // The first presence of a session: its reads run on a request thread
        // (the stream's next stanzas wait for them), so a storm of logins
        // does not hold the event loop.
        SPerson *self = m_personManager->personFor(sender(presence));
        QPointer<SPresenceHandler> handler(this);
        const QString from = presence.from();
        m_server->runRequest(from, [handler, self, from, unavailable] {
            if (!handler)
                return;
            handler->broadcastToFriends(self, from, unavailable);
            handler->deliverPending(self);
        });
        return;
    }
    const QXmppPresence::Type type = presence.type();
    if (type != QXmppPresence::Subscribe && type != QXmppPresence::Subscribed && type != QXmppPresence::Unsubscribed)
        return; // directed presences, probes and unsubscribes go nowhere
    // Subscriptions are read and written on a request thread too.
    QPointer<SPresenceHandler> handler(this);
    m_server->runRequest(presence.from(), [handler, presence]() mutable {
        if (!handler)
            return;
        switch (presence.type()) {
        case QXmppPresence::Subscribe:
            handler->relaySubscribe(presence);
            break;
        case QXmppPresence::Subscribed:
            handler->relaySubscribed(presence);
            break;
        default:
            handler->relayUnsubscribed(presence);
            break;
        }
    });
}

void SPresenceHandler::broadcastToFriends(SPerson *self, const QString &from, bool unavailable)
{
    const QStringList friends = self->friends();
    if (friends.isEmpty())
        return;
    QXmppPresence announced(unavailable ? QXmppPresence::Unavailable : QXmppPresence::Available);
    announced.setFrom(from);
    announced.setId(QString());
    m_server->sendToEachAnywhere(announced, friends);
}

void SPresenceHandler::noteAnnounced(QXmppStream *stream, const QString &jid, bool available)
{
    if (!stream)
        return;
    auto it = m_announced.find(stream);
    if (it != m_announced.end()) {
        *it = {jid, available};
        return;
    }
    m_announced.insert(stream, {jid, available});
    // Once per stream: its end, and its going without one (the server
    // closes).
    QPointer<QXmppStream> guarded(stream);
    connect(stream, &QXmppStream::disconnected, this, [this, guarded] {
        if (guarded)
            streamEnded(guarded);
    });
    connect(stream, &QObject::destroyed, this, [this, stream] { m_announced.remove(stream); });
}

void SPresenceHandler::streamEnded(QXmppStream *stream)
{
    const auto it = m_announced.find(stream);
    if (it == m_announced.end())
        return;
    const Announced ended = it.value();
    m_announced.erase(it);
    if (!ended.available)
        return;
    // A stream that took the same address since (a station that came back)
    // and announced itself stays available.
    for (auto other = m_announced.cbegin(); other != m_announced.cend(); ++other)
        if (other->available && other->jid == ended.jid)
            return;
    if (!m_personManager)
        return;
    SPerson *self = m_personManager->personFor(SStoreAccess::bare(ended.jid));
    QPointer<SPresenceHandler> handler(this);
    const QString jid = ended.jid;
    m_server->runRequest(jid, [handler, self, jid] {
        if (handler)
            handler->broadcastToFriends(self, jid, true);
    });
}

void SPresenceHandler::deliverPending(SPerson *self)
{
    for (const QXmppPresence &p : self->pendingPresences())
        send(p);
}

void SPresenceHandler::relaySubscribe(QXmppPresence &presence)
{
    // Subscription presences travel between bare JIDs, the sender's being
    // the stream's own.
    presence.setFrom(sender(presence));
    presence.setTo(SStoreAccess::bare(presence.to()));
    // Only an account can answer: a request to any other address is neither
    // relayed nor kept.
    if (!m_personManager->isAccount(presence.to())) {
        qDebug() << "subscribe to an address that is no account dropped:" << presence.from() << "to"
                 << presence.to();
        return;
    }
    SPerson *addressee = m_personManager->personFor(presence.to());
    // Already subscribed (the addressee has the requester as a friend, so
    // its presences reach the requester): the server answers for the
    // addressee and the request goes no further. A client that answers
    // every request with one of its own would otherwise keep the two
    // asking each other for ever.
    bool read = false;
    const bool subscribed = addressee->hasFriend(presence.from(), &read);
    if (read && subscribed) {
        QXmppPresence answer(QXmppPresence::Subscribed);
        answer.setId(QString());
        answer.setFrom(presence.to());
        answer.setTo(presence.from());
        send(answer);
        return;
    }
    m_server->sendAnywhere(presence);
    // One waiting request per pair, delivered or not: it is what a later
    // "subscribed" answers.
    addressee->removePresence(presence);
    addressee->addPresence(presence);
}

void SPresenceHandler::relaySubscribed(QXmppPresence &presence)
{
    const QString accepter = sender(presence);
    const QString acceptee = SStoreAccess::bare(presence.to());
    if (!m_personManager->personFor(accepter)->hasPresence(acceptee, accepter, QStringLiteral("subscribe"))) {
        qDebug() << "unsolicited subscribed dropped:" << accepter << "to" << acceptee;
        return;
    }
    SPerson *addressee = m_personManager->personFor(acceptee);
    presence.setFrom(accepter);
    presence.setTo(acceptee);
    const bool delivered = m_server->sendAnywhere(presence);
    addressee->removePresence(presence);
    if (!delivered)
        addressee->addPresence(presence);
    // The request is answered.
    QXmppPresence request(QXmppPresence::Subscribe);
    request.setFrom(acceptee);
    request.setTo(accepter);
    addressee->removePresence(request);
    Q_EMIT subscribeAccepted(accepter, acceptee);
    Q_EMIT subscribeAccepted(acceptee, accepter);
}

void SPresenceHandler::relayUnsubscribed(QXmppPresence &presence)
{
    // A refused request is answered too: it is no longer waiting.
    QXmppPresence request(QXmppPresence::Subscribe);
    request.setFrom(SStoreAccess::bare(presence.to()));
    request.setTo(sender(presence));
    m_personManager->personFor(request.to())->removePresence(request);
}

// ---------------------------------------------------------------- roster

void SRosterHandler::handleRosterIq(QDomElement stanza)
{
    if (!m_personManager)
        return;
    QXmppRosterIq request;
    request.parse(stanza);
    // Every roster decision is about the sender's own friends.
    SPerson *self = m_personManager->personFor(sender(request));
    if (request.type() == QXmppIq::Get) {
        // Read on a request thread, like the session's first presence.
        QPointer<SRosterHandler> handler(this);
        const QString id = request.id(), to = request.from();
        m_server->runRequest(to, [handler, self, id, to] {
            if (!handler)
                return;
            QXmppRosterIq reply;
            reply.setType(QXmppIq::Result);
            reply.setId(id);
            reply.setTo(to);
            bool read = false;
            for (const SPerson::Contact &c : self->contacts(&read)) {
                QXmppRosterIq::Item item;
                item.setBareJid(c.jid);
                // The person's presences go to a friend ("from"); a friend
                // who has the person as a friend too: "both".
                item.setSubscriptionType(c.mutual ? QXmppRosterIq::Item::Both : QXmppRosterIq::Item::From);
                reply.addItem(item);
            }
            if (!read) {
                // A failed read is not an empty roster.
                reply.setType(QXmppIq::Error);
                reply.setError(QXmppStanza::Error(QXmppStanza::Error::Wait, QXmppStanza::Error::InternalServerError,
                                                  QStringLiteral("roster read failed")));
            }
            handler->send(reply);
        });
    } else if (request.type() == QXmppIq::Set) {
        QPointer<SRosterHandler> handler(this);
        m_server->runRequest(request.from(), [handler, self, request] {
            if (!handler)
                return;
            // Each contact is added as a friend, or removed with the
            // subscription "remove". A friend row names the account as the
            // database keeps it (presences and pushes go by that name); a
            // name of no account is refused.
            bool failed = false;
            QList<QXmppRosterIq::Item> items = request.items();
            for (QXmppRosterIq::Item &item : items) {
                if (item.subscriptionType() == QXmppRosterIq::Item::Remove) {
                    if (!self->removeFriend(item.bareJid()))
                        failed = true;
                    continue;
                }
                const QString stored = SStoreAccess::storedAccount(handler->database(), item.bareJid());
                if (stored.isEmpty() || !self->addFriend(stored))
                    failed = true;
                else
                    item.setBareJid(stored);
            }
            if (failed) {
                qDebug() << "error inserting roster item of" << self->gid();
                QXmppRosterIq reply;
                reply.setId(request.id());
                reply.setTo(request.from());
                for (const QXmppRosterIq::Item &item : request.items())
                    reply.addItem(item);
                reply.setType(QXmppIq::Error);
                reply.setError(QXmppStanza::Error(QXmppStanza::Error::Modify, QXmppStanza::Error::NotAcceptable,
                                                  QStringLiteral("not an account")));
                handler->send(reply);
                return;
            }
            // The roster push to every stream of the account (the
            // requester's too), under the request's id: the contacts as
            // sent, each with its subscription as now stored. Then the
            // answer, type result (RFC 6121).
            QXmppRosterIq push;
            push.setType(QXmppIq::Set);
            push.setId(request.id());
            push.setTo(self->gid());
            for (QXmppRosterIq::Item item : items) {
                if (item.subscriptionType() != QXmppRosterIq::Item::Remove) {
                    bool read = false;
                    const bool mutual = handler->personManager()->personFor(item.bareJid())->hasFriend(self->gid(), &read);
                    item.setSubscriptionType(read && mutual ? QXmppRosterIq::Item::Both : QXmppRosterIq::Item::From);
                }
                push.addItem(item);
            }
            handler->send(push);
            QXmppRosterIq reply;
            reply.setType(QXmppIq::Result);
            reply.setId(request.id());
            reply.setTo(request.from());
            handler->send(reply);
        });
    }
}

void SRosterHandler::handleSubscribe(QString accepter, QString acceptee)
{
    if (!m_personManager)
        return;
    // An accepted subscription makes the two friends of each other (each
    // pair stored once, under the names the database keeps); the
    // accepter's roster push says so.
    for (QString *name : {&accepter, &acceptee}) {
        const QString stored = SStoreAccess::storedAccount(database(), *name);
        if (!stored.isEmpty())
            *name = stored;
    }
    const bool mine = m_personManager->personFor(accepter)->addFriend(acceptee);
    const bool theirs = m_personManager->personFor(acceptee)->addFriend(accepter);
    QXmppRosterIq push;
    // Not the library's default id: its counter is shared with the request
    // threads, unguarded, and may hand out an id twice.
    push.setId(zvNextStanzaId());
    push.setType(QXmppIq::Set);
    push.setTo(accepter);
    QXmppRosterIq::Item item;
    item.setBareJid(acceptee);
    item.setSubscriptionType(mine && theirs ? QXmppRosterIq::Item::Both
                             : mine         ? QXmppRosterIq::Item::From
                             : theirs       ? QXmppRosterIq::Item::To
                                            : QXmppRosterIq::Item::None);
    push.addItem(item);
    m_server->sendAnywhere(push);
}
