#include "messaging/spresencehandler.h"

#include <QDebug>
#include <QMap>
#include <QPointer>
#include <QTimer>

#include <memory>

#include <QXmppPresence.h>
#include <QXmppRosterIq.h>
#include <QXmppStream.h>

#include "protocol/zvstanzaid.h"
#include "streams/sstreamguard.h"
#include "streams/sstreamsrelay.h"
#include "road/srequestroad.h"
#include "road/sstoreholds.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/spersonmanager.h"

SPresenceHandler::SPresenceHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
    // What the other processes' ends bring (told on the relay's thread,
    // handled here on the event loop).
    if (SStreamsRelay *relay = server ? server->relay() : nullptr) {
        connect(relay, &SStreamsRelay::streamsGone, this, &SPresenceHandler::announceGone);
        connect(relay, &SStreamsRelay::placeChecked, this, &SPresenceHandler::placeChecked);
    }
}

void SPresenceHandler::handlePresence(QDomElement stanza)
{
    if (!m_server || !m_personManager)
        return;
    QXmppPresence presence;
    presence.parse(stanza);
    if (presence.to() == m_server->domain()) {
        // Once this process's stop announced its streams unavailable, what
        // they say goes nowhere: they are about to close.
        if (m_stopping)
            return;
        // The stream announces itself: available, or unavailable as it
        // said. One that ends while available is announced unavailable
        // then (see streamEnded).
        const bool unavailable = presence.type() == QXmppPresence::Unavailable;
        const bool initial = noteAnnounced(SStreamGuard::dispatching().stream, presence.from(), !unavailable);
        // The first presence of a session: its reads run on a request thread
        // (the stream's next stanzas wait for them), so a storm of logins
        // does not hold the event loop.
        SPerson *self = m_personManager->personFor(sender(presence));
        QPointer<SPresenceHandler> handler(this);
        const QString from = presence.from();
        m_server->runRequest(from, [handler, self, from, unavailable, initial] {
            if (!handler)
                return;
            if (!initial) {
                handler->broadcastToFriends(self, from, unavailable, true);
                handler->deliverPending(self);
                return;
            }
            // Its initial presence: the current presence of those whose
            // friend it is comes back to the stream (RFC 6121 4.2.2). The
            // presences waiting for it are read with its relations. Those
            // on other processes are reached and read once this stream is
            // written where they look (see reachElsewhere).
            bool ok = false;
            const SPerson::Relations relations = self->relations(&ok, true);
            const QStringList own = handler->ownOtherStreams(from);
            const bool elsewhereLater = handler->reachElsewhere(from, false, relations.friends, relations.whoseFriend);
            handler->announce(relations.friends, from, false, &own, elsewhereLater);
            for (const QXmppPresence &p : relations.waiting)
                handler->send(p);
            handler->sendFriendsPresence(relations.whoseFriend, from, elsewhereLater);
            // And that of the account's other available streams (the
            // account sees its own presence).
            for (const QString &jid : own) {
                QXmppPresence current(QXmppPresence::Available);
                current.setId(QString());
                current.setFrom(jid);
                current.setTo(from);
                handler->m_server->sendAnywhere(current);
            }
        });
        return;
    }
    const QXmppPresence::Type type = presence.type();
    if (type != QXmppPresence::Subscribe && type != QXmppPresence::Subscribed && type != QXmppPresence::Unsubscribed
        && type != QXmppPresence::Unsubscribe)
        return; // directed presences and probes go nowhere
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
            handler->relayRevocation(presence);
            break;
        }
    });
}

void SPresenceHandler::broadcastToFriends(SPerson *self, const QString &from, bool unavailable, bool elsewhereLater)
{
    const QStringList friends = self->friends();
    announce(friends, from, unavailable, nullptr, elsewhereLater && reachElsewhere(from, unavailable, friends, {}));
}

void SPresenceHandler::announce(const QStringList &friends, const QString &from, bool unavailable,
                                const QStringList *own, bool hereOnly)
{
    QXmppPresence announced(unavailable ? QXmppPresence::Unavailable : QXmppPresence::Available);
    announced.setFrom(from);
    announced.setId(QString());
    if (!friends.isEmpty() && hereOnly)
        m_server->sendToEach(announced, friends);
    else if (!friends.isEmpty())
        m_server->sendToEachAnywhere(announced, friends);
    // The account's other available streams see it too (RFC 6121 4.2.2,
    // 4.4.2, 4.5.2), each at its own address: the stream itself is not
    // sent its own presence.
    for (const QString &jid : own ? *own : ownOtherStreams(from)) {
        announced.setTo(jid);
        m_server->sendAnywhere(announced);
    }
}

QStringList SPresenceHandler::ownOtherStreams(const QString &from)
{
    const QString bare = SStoreAccess::bare(from);
    QStringList jids;
    {
        QMutexLocker lock(&m_availableLock);
        jids = m_availableOfAccount.value(bare);
    }
    // A store's stations, and an account of no store, are served by the
    // process that holds the store (or the account): all of its streams
    // are here. Only an account that holds nothing (an operator's) may be
    // logged in to several processes: those are read.
    SRequestRoad *road = m_server->road();
    SStreamsRelay *relay = m_server->relay();
    if (relay && relay->isRunning() && (!road || !road->storeHolds() || road->storesToHold(bare).isEmpty())) {
        bool ok = false;
        for (const QString &jid : relay->availableOf(database(), {bare}, &ok))
            if (!jids.contains(jid))
                jids << jid;
    }
    jids.removeAll(from);
    return jids;
}

void SPresenceHandler::shareCurrentPresence(const QString &a, const QString &b)
{
    bool ok = false;
    for (const QString &jid : availableStreams({a, b}, &ok)) {
        QXmppPresence current(QXmppPresence::Available);
        current.setId(QString());
        current.setFrom(jid);
        current.setTo(SStoreAccess::bare(jid) == a ? b : a);
        m_server->sendAnywhere(current);
    }
}

QStringList SPresenceHandler::availableStreams(const QStringList &accounts, bool *ok)
{
    // Those here as this process knows them now, those elsewhere as their
    // processes published them. This process's own rows are left out: they
    // are written a moment after the change, and a stream that ended here
    // would still be found available in them.
    QStringList jids;
    {
        QMutexLocker lock(&m_availableLock);
        for (const QString &account : accounts)
            jids += m_availableOfAccount.value(account);
    }
    *ok = true;
    if (SStreamsRelay *relay = m_server->relay(); relay && relay->isRunning()) {
        for (const QString &jid : relay->availableOf(database(), accounts, ok))
            if (!jids.contains(jid))
                jids << jid;
    }
    return jids;
}

bool SPresenceHandler::reachElsewhere(const QString &from, bool unavailable, const QStringList &friends,
                                      const QStringList &sharers)
{
    SStreamsRelay *relay = m_server->relay();
    if (!relay || !relay->isRunning() || (friends.isEmpty() && sharers.isEmpty()))
        return false;
    // RFC 6121 4.2 across processes: each side's stream is written (its
    // account's place, whether its stream is available) before that side
    // reads the other's, so of two friends whose presences cross on two
    // processes, at least one finds the other written: its broadcast
    // reaches the other, its probe finds the other's stream as it is now.
    // Both see each other, and a friend that leaves as the other logs in
    // is not left shown available.
    QPointer<SPresenceHandler> handler(this);
    auto once = std::make_shared<std::atomic<bool>>(false);
    // On the event loop: the request, once (after the relay's publication,
    // or the bound).
    auto start = [handler, once, from, unavailable, friends, sharers] {
        if (!handler || once->exchange(true))
            return;
        // After the presence is handled here (the stream's own line); an
        // available one only while the stream still is: one that said
        // unavailable, or ended, meanwhile was announced so.
        handler->m_server->runRequest(from, [handler, from, unavailable, friends, sharers] {
            if (!handler || (!unavailable && !handler->isAvailableHere(from)))
                return;
            QStringList away;
            for (const QString &f : friends)
                if (!handler->m_server->hasStream(f))
                    away << f;
            if (!away.isEmpty()) {
                QXmppPresence announced(unavailable ? QXmppPresence::Unavailable : QXmppPresence::Available);
                announced.setFrom(from);
                announced.setId(QString());
                handler->m_server->sendToEachAnywhere(announced, away);
            }
            bool ok = false;
            if (!sharers.isEmpty())
                for (const QString &jid : handler->m_server->relay()->availableOf(handler->database(), sharers, &ok))
                    handler->sendPresenceOf(jid, from);
        });
    };
    relay->afterPublished([handler, start] {
        // Told on the relay's thread.
        if (SPresenceHandler *here = handler.data())
            QMetaObject::invokeMethod(here, start, Qt::QueuedConnection);
    });
    // A relay that does not write within the bound (its thread held up, a
    // slow database) does not keep the friends from the presence: it goes
    // then, its stream's own row written first (see publishStream).
    QMetaObject::invokeMethod(this, [this, start] { QTimer::singleShot(kElsewhereWaitMs, this, start); },
                              Qt::QueuedConnection);
    return true;
}

bool SPresenceHandler::isAvailableHere(const QString &jid) const
{
    QMutexLocker lock(&m_availableLock);
    return m_availableOfAccount.value(SStoreAccess::bare(jid)).contains(jid);
}

void SPresenceHandler::sendPresenceOf(const QString &jid, const QString &to)
{
    QXmppPresence current(QXmppPresence::Available);
    current.setId(QString());
    current.setFrom(jid);
    current.setTo(to);
    send(current);
}

void SPresenceHandler::sendFriendsPresence(const QStringList &sharers, const QString &to, bool hereOnly)
{
    if (sharers.isEmpty())
        return;
    if (hereOnly) {
        QStringList here;
        {
            QMutexLocker lock(&m_availableLock);
            for (const QString &account : sharers)
                here += m_availableOfAccount.value(account);
        }
        for (const QString &jid : qAsConst(here))
            sendPresenceOf(jid, to);
        return;
    }
    bool ok = false;
    for (const QString &jid : availableStreams(sharers, &ok)) {
        QXmppPresence current(QXmppPresence::Available);
        current.setId(QString());
        current.setFrom(jid);
        current.setTo(to);
        send(current);
    }
}

bool SPresenceHandler::noteAnnounced(QXmppStream *stream, const QString &jid, bool available)
{
    if (!stream)
        return false;
    auto it = m_announced.find(stream);
    if (it != m_announced.end()) {
        const Announced was = *it;
        *it = {jid, available};
        if (was.available && (!available || was.jid != jid))
            streamLeft(was.jid);
        if (available && (!was.available || was.jid != jid))
            streamTook(jid);
        return available && !was.available;
    }
    m_announced.insert(stream, {jid, available});
    if (available)
        streamTook(jid);
    // Once per stream: its end, and its going without one (the server
    // closes).
    QPointer<QXmppStream> guarded(stream);
    connect(stream, &QXmppStream::disconnected, this, [this, guarded] {
        if (guarded)
            streamEnded(guarded);
    });
    connect(stream, &QObject::destroyed, this, [this, stream] {
        const auto gone = m_announced.find(stream);
        if (gone == m_announced.end())
            return;
        if (gone->available)
            streamLeft(gone->jid);
        m_announced.erase(gone);
    });
    return available;
}

bool SPresenceHandler::streamTook(const QString &jid)
{
    if (++m_availableStreams[jid] > 1)
        return false;
    m_toldGone.remove(jid);
    {
        QMutexLocker lock(&m_availableLock);
        m_availableOfAccount[SStoreAccess::bare(jid)].append(jid);
    }
    if (SStreamsRelay *relay = m_server->relay())
        relay->streamAvailable(jid, true);
    return true;
}

bool SPresenceHandler::streamLeft(const QString &jid)
{
    const auto it = m_availableStreams.find(jid);
    if (it == m_availableStreams.end() || --it.value() > 0)
        return false;
    m_availableStreams.erase(it);
    forget(jid);
    return true;
}

void SPresenceHandler::forget(const QString &jid)
{
    {
        QMutexLocker lock(&m_availableLock);
        const QString bare = SStoreAccess::bare(jid);
        const auto of = m_availableOfAccount.find(bare);
        if (of != m_availableOfAccount.end()) {
            of->removeAll(jid);
            if (of->isEmpty())
                m_availableOfAccount.erase(of);
        }
    }
    if (SStreamsRelay *relay = m_server->relay())
        relay->streamAvailable(jid, false);
}

void SPresenceHandler::streamEnded(QXmppStream *stream)
{
    const auto it = m_announced.find(stream);
    if (it == m_announced.end())
        return;
    const Announced ended = it.value();
    m_announced.erase(it);
    // A stream that took the same address since (a station that came back)
    // and announced itself stays available.
    if (!ended.available || !streamLeft(ended.jid))
        return;
    // Its friends were told it is gone by the process that took this one's
    // streams while it was paused: not told twice. While that cannot be
    // told yet (this process may have lapsed), its end waits for the word.
    if (m_toldGone.remove(ended.jid))
        return;
    if (SStreamsRelay *relay = m_server->relay(); relay && relay->isRunning() && relay->mayHaveLapsed()) {
        if (!m_endedWhileLapsed.contains(ended.jid))
            m_endedWhileLapsed << ended.jid;
        return;
    }
    announceEnd(ended.jid);
}

void SPresenceHandler::announceEnd(const QString &jid)
{
    if (!m_personManager)
        return;
    SPerson *self = m_personManager->personFor(SStoreAccess::bare(jid));
    QPointer<SPresenceHandler> handler(this);
    m_server->runRequest(jid, [handler, self, jid] {
        if (handler)
            handler->broadcastToFriends(self, jid, true, true);
    });
}

void SPresenceHandler::placeChecked(bool taken, const QStringList &available)
{
    // The streams that ended meanwhile: their friends were told they are
    // gone when this process's streams were taken, else they are told now.
    const QStringList ended = m_endedWhileLapsed;
    m_endedWhileLapsed.clear();
    if (!taken) {
        for (const QString &jid : ended)
            if (!m_availableStreams.contains(jid))
                announceEnd(jid);
    } else {
        // Those still available here stay gone until this process serves
        // them again: told back then (at once for most); one whose stores
        // were lost is closed meanwhile, and its end tells nothing more.
        for (const QString &jid : available)
            if (m_availableStreams.contains(jid))
                m_toldGone.insert(jid);
        tellServedBack();
    }
    if (SStreamsRelay *relay = m_server->relay())
        relay->lapseHandled();
}

bool SPresenceHandler::servedHere(const QString &jid) const
{
    SRequestRoad *road = m_server->road();
    const SStoreHolds *holds = road ? road->storeHolds() : nullptr;
    if (!holds)
        return true;
    const QStringList stores = road->storesToHold(SStoreAccess::bare(jid));
    return stores.isEmpty() || holds->holdsNow(stores);
}

void SPresenceHandler::tellServedBack()
{
    QStringList back;
    for (auto it = m_toldGone.begin(); it != m_toldGone.end();) {
        if (m_availableStreams.contains(*it) && servedHere(*it)) {
            back << *it;
            it = m_toldGone.erase(it);
        } else {
            ++it;
        }
    }
    announceToFriends(back, false);
    // Those waiting for their stores' lease to be renewed (or for their
    // stream's end), looked at again shortly.
    if (m_toldGone.isEmpty())
        return;
    if (!m_backCheck) {
        m_backCheck = new QTimer(this);
        m_backCheck->setSingleShot(true);
        connect(m_backCheck, &QTimer::timeout, this, &SPresenceHandler::tellServedBack);
    }
    m_backCheck->start(250);
}

void SPresenceHandler::runAnnouncement(const QString &jid, std::function<void()> job)
{
    // Counted until the job is done, or dropped unrun.
    ++m_pending;
    QPointer<SPresenceHandler> handler(this);
    std::shared_ptr<void> done(nullptr, [handler](void *) {
        if (handler)
            --handler->m_pending;
    });
    m_server->runServerJob(SStoreAccess::bare(jid), [job = std::move(job), done] { job(); });
}

void SPresenceHandler::announceStop()
{
    if (!m_personManager)
        return;
    // Each available address once; the streams' ends that follow announce
    // nothing more, nor does what the streams say from now on.
    m_stopping = true;
    QStringList jids = m_availableStreams.keys();
    // Those that ended while this process may have lapsed, still waiting
    // for the word: told now, as nothing will tell them once it stopped.
    for (const QString &jid : qAsConst(m_endedWhileLapsed))
        if (!jids.contains(jid))
            jids << jid;
    m_endedWhileLapsed.clear();
    for (Announced &a : m_announced)
        a.available = false;
    for (const QString &jid : jids) {
        m_availableStreams.remove(jid);
        forget(jid);
    }
    QPointer<SPresenceHandler> handler(this);
    for (const QString &jid : jids) {
        if (m_toldGone.contains(jid))
            continue; // told by the process that took it for gone
        SPerson *self = m_personManager->personFor(SStoreAccess::bare(jid));
        runAnnouncement(jid, [handler, self, jid] {
            if (handler)
                handler->broadcastToFriends(self, jid, true);
        });
    }
}

void SPresenceHandler::announceGone(const QStringList &jids)
{
    announceToFriends(jids, true);
}

void SPresenceHandler::announceToFriends(const QStringList &jids, bool unavailable)
{
    if (!m_personManager)
        return;
    // One read of the friends of each account, for all of its streams.
    QMap<QString, QStringList> ofAccount;
    for (const QString &jid : jids)
        ofAccount[SStoreAccess::bare(jid)] << jid;
    QPointer<SPresenceHandler> handler(this);
    for (auto it = ofAccount.cbegin(); it != ofAccount.cend(); ++it) {
        qDebug().noquote() << (unavailable ? "announced unavailable, their process ended:"
                                           : "announced available again, their process runs again:")
                           << it.value();
        SPerson *self = m_personManager->personFor(it.key());
        const QStringList streams = it.value();
        runAnnouncement(it.key(), [handler, self, streams, unavailable] {
            if (!handler)
                return;
            const QStringList friends = self->friends();
            for (const QString &jid : streams)
                handler->announce(friends, jid, unavailable);
        });
    }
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
    // Only an account can answer: a request to any other address is neither
    // relayed nor kept. One to an account goes, and is kept, under the name
    // the account is stored with, however the request spelled it.
    const QString to = SStoreAccess::bare(presence.to());
    const QString account = SStoreAccess::storedAccount(database(), to);
    presence.setFrom(sender(presence));
    if (account.isEmpty()) {
        qDebug() << "subscribe to an address that is no account dropped:" << presence.from() << "to" << to;
        return;
    }
    presence.setTo(account);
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
    int waited = 0;
    addressee->removePresence(presence, &waited);
    addressee->addPresence(presence);
    // The requester's roster now says that its request waits (RFC 6121
    // 3.1.2), on every stream of its account; the addressee's lists nothing
    // of it until it approves.
    SRosterHandler::pushStoredItem(m_server, m_personManager, presence.from(), presence.to(),
                                   [waited](SPerson::Contact &c) {
                                       if (waited == 0)
                                           c.asked = false;
                                   });
}

void SPresenceHandler::relaySubscribed(QXmppPresence &presence)
{
    const QString accepter = sender(presence);
    const QString named = SStoreAccess::bare(presence.to());
    if (!m_personManager->personFor(accepter)->hasPresence(named, accepter, QStringLiteral("subscribe"))) {
        qDebug() << "unsolicited subscribed dropped:" << accepter << "to" << named;
        return;
    }
    // The requester under its name as stored.
    const QString stored = SStoreAccess::storedAccount(database(), named);
    const QString acceptee = stored.isEmpty() ? named : stored;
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
    // Each now sees the other: the current presence of the other's
    // available streams comes at once (RFC 6121 3.1.5), not at the other's
    // next change.
    shareCurrentPresence(accepter, acceptee);
}

void SPresenceHandler::relayRevocation(QXmppPresence &presence)
{
    const QString self = sender(presence);
    const QString other = SStoreAccess::storedAccount(database(), SStoreAccess::bare(presence.to()));
    if (other.isEmpty())
        return;
    revoke(presence, self, other, true);
}

bool SPresenceHandler::revoke(QXmppPresence &presence, const QString &self, const QString &other, bool pushRosters,
                              int *askedOut, int *sharedOut)
{
    // "unsubscribed": the sender's presences no longer go to the addressee
    // (RFC 6121 3.2), and a request of the addressee's is refused;
    // "unsubscribe": the addressee's presences no longer go to the sender
    // (RFC 6121 3.3), and the sender's own request stops waiting.
    const bool mine = presence.type() == QXmppPresence::Unsubscribed;
    const QString sharer = mine ? self : other, watcher = mine ? other : self;
    QXmppPresence request(QXmppPresence::Subscribe);
    request.setFrom(watcher);
    request.setTo(sharer);
    int asked = 0, shared = 0;
    bool ok = m_personManager->personFor(sharer)->removePresence(request, &asked);
    ok = m_personManager->personFor(sharer)->removeFriend(watcher, &shared) && ok;
    if (askedOut)
        *askedOut = asked;
    if (sharedOut)
        *sharedOut = shared;
    // Nothing was revoked: it goes nowhere (no account sends another such
    // presences at will).
    if (asked == 0 && shared == 0)
        return ok;
    presence.setFrom(self);
    presence.setTo(other);
    m_server->sendAnywhere(presence);
    if (shared > 0) {
        // The watcher no longer sees the sharer: its available streams go
        // unavailable there (RFC 6121 3.2.2, 3.3.3).
        bool read = false;
        for (const QString &jid : availableStreams({sharer}, &read)) {
            QXmppPresence gone(QXmppPresence::Unavailable);
            gone.setId(QString());
            gone.setFrom(jid);
            gone.setTo(watcher);
            m_server->sendAnywhere(gone);
        }
    }
    // Each roster whose item changed says what is left, both ways (the
    // other direction may still stand). A refused request was no item of
    // the one refusing it.
    if (pushRosters) {
        SRosterHandler::pushStoredItem(m_server, m_personManager, sharer, watcher, [asked, shared](SPerson::Contact &c) {
            c.from = c.from || shared > 0;
            c.askedBy = c.askedBy || asked > 0;
        });
        SRosterHandler::pushStoredItem(m_server, m_personManager, watcher, sharer, [asked, shared](SPerson::Contact &c) {
            c.to = c.to || shared > 0;
            c.asked = c.asked || asked > 0;
        });
    }
    return ok;
}

bool SPresenceHandler::removeContact(const QString &self, const QString &contact, QString *stored)
{
    bool failed = false;
    const QString other = SStoreAccess::storedAccount(database(), contact, &failed);
    *stored = other.isEmpty() ? contact : other;
    if (failed)
        return false;
    // A name of no account: only the remover's own rows of it, if any.
    if (other.isEmpty())
        return m_personManager->personFor(self)->removeFriend(contact);
    // Both directions end (RFC 6121 2.5.2): the contact is told as if the
    // remover had sent "unsubscribed" and "unsubscribe", each where it ends
    // something, and each sees the other's available streams go.
    bool ok = true;
    int asked[2] = {0, 0}, shared[2] = {0, 0};
    const QXmppPresence::Type types[2] = {QXmppPresence::Unsubscribed, QXmppPresence::Unsubscribe};
    for (int i = 0; i < 2; ++i) {
        QXmppPresence revocation(types[i]);
        revocation.setId(QString());
        ok = revoke(revocation, self, other, false, &asked[i], &shared[i]) && ok;
    }
    // The contact's roster says what is stored now, where its item
    // changed; the remover's own push is the roster set's. "unsubscribed"
    // ended the contact's request and the remover's presences to it,
    // "unsubscribe" the remover's request and the contact's presences to
    // the remover.
    if (asked[0] + shared[0] + asked[1] + shared[1] > 0)
        SRosterHandler::pushStoredItem(m_server, m_personManager, other, self, [&asked, &shared](SPerson::Contact &c) {
            c.asked = c.asked || asked[0] > 0;
            c.to = c.to || shared[0] > 0;
            c.askedBy = c.askedBy || asked[1] > 0;
            c.from = c.from || shared[1] > 0;
        });
    return ok;
}

// ---------------------------------------------------------------- roster

QXmppRosterIq::Item SRosterHandler::rosterItem(const SPerson::Contact &c)
{
    QXmppRosterIq::Item item;
    item.setBareJid(c.jid);
    // Both directions as they stand: the owner's presences go to the
    // contact ("from"), the contact's to the owner ("to"), both, or
    // neither ("none", while a request between them waits). One out of
    // everything is out of the roster.
    if (!c.listed())
        item.setSubscriptionType(QXmppRosterIq::Item::Remove);
    else if (c.from && c.to)
        item.setSubscriptionType(QXmppRosterIq::Item::Both);
    else if (c.from)
        item.setSubscriptionType(QXmppRosterIq::Item::From);
    else if (c.to)
        item.setSubscriptionType(QXmppRosterIq::Item::To);
    else
        item.setSubscriptionType(QXmppRosterIq::Item::None);
    // The owner's own request, while the contact's presences do not reach
    // it yet.
    if (c.asked && !c.to)
        item.setSubscriptionStatus(QStringLiteral("subscribe"));
    return item;
}

QXmppRosterIq::Item SRosterHandler::storedItem(SPersonManager *persons, const QString &owner, const QString &contact,
                                               bool *ok)
{
    return rosterItem(persons->personFor(owner)->contact(contact, ok));
}

bool SRosterHandler::sameItem(const QXmppRosterIq::Item &a, const QXmppRosterIq::Item &b)
{
    return a.subscriptionType() == b.subscriptionType() && a.subscriptionStatus() == b.subscriptionStatus();
}

void SRosterHandler::pushStoredItem(SHost *server, SPersonManager *persons, const QString &owner, const QString &contact,
                                    const std::function<void(SPerson::Contact &)> &undo)
{
    bool ok = false;
    const SPerson::Contact now = persons->personFor(owner)->contact(contact, &ok);
    if (!ok)
        return;
    const QXmppRosterIq::Item item = rosterItem(now);
    if (undo) {
        SPerson::Contact was = now;
        undo(was);
        if (sameItem(rosterItem(was), item))
            return;
    }
    QXmppRosterIq push;
    // Not the library's default id: its counter is shared with the request
    // threads, unguarded, and may hand out an id twice.
    push.setId(zvNextStanzaId());
    push.setType(QXmppIq::Set);
    push.setTo(owner);
    push.addItem(item);
    server->sendAnywhere(push);
}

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
            QString why;
            for (const SPerson::Contact &c : self->roster(&read, &why))
                reply.addItem(rosterItem(c));
            if (!read) {
                // A failed read is not an empty roster.
                reply.setType(QXmppIq::Error);
                reply.setError(QXmppStanza::Error(QXmppStanza::Error::Wait, QXmppStanza::Error::InternalServerError,
                                                  QStringLiteral("roster read failed: ") + why));
            }
            handler->send(reply);
        });
    } else if (request.type() == QXmppIq::Set) {
        QPointer<SRosterHandler> handler(this);
        m_server->runRequest(request.from(), [handler, self, request] {
            if (!handler)
                return;
            auto refuse = [&](QXmppStanza::Error::Type type, QXmppStanza::Error::Condition condition,
                              const QString &text) {
                qDebug().noquote() << text << "-" << self->gid();
                QXmppRosterIq reply;
                reply.setId(request.id());
                reply.setTo(request.from());
                for (const QXmppRosterIq::Item &item : request.items())
                    reply.addItem(item);
                reply.setType(QXmppIq::Error);
                reply.setError(QXmppStanza::Error(type, condition, text));
                handler->send(reply);
            };
            auto named = [](int index, const QXmppRosterIq::Item &item) {
                return QStringLiteral("item %1 (%2)").arg(index + 1).arg(item.bareJid());
            };
            // Each contact is added as a friend, or removed with the
            // subscription "remove". A friend row names the account as the
            // database keeps it (presences and pushes go by that name). The
            // contacts are checked before any is written: one that names no
            // account refuses the set, which then writes nothing.
            QList<QXmppRosterIq::Item> items = request.items();
            QStringList refused;
            for (int i = 0; i < items.size(); ++i) {
                if (items.at(i).subscriptionType() == QXmppRosterIq::Item::Remove)
                    continue;
                const QString stored = SStoreAccess::storedAccount(handler->database(), items.at(i).bareJid());
                if (stored.isEmpty())
                    refused << named(i, items.at(i));
                else
                    items[i].setBareJid(stored);
            }
            if (!refused.isEmpty()) {
                refuse(QXmppStanza::Error::Modify, QXmppStanza::Error::NotAcceptable,
                       QStringLiteral("not an account of this server, nothing stored: ") + refused.join(QStringLiteral(", ")));
                return;
            }
            // The roster push to every stream of the account (the
            // requester's too), under the request's id: each contact
            // written, as now stored (its subscription; no name or group,
            // which are not kept). Then the answer (RFC 6121). A contact
            // already in the roster keeps its subscription (RFC 6121 2.1.5:
            // a set changes the name and groups only); one added becomes a
            // friend (the owner's presences go to it), and its own roster
            // is pushed the owner as it now stands there.
            QXmppRosterIq push;
            push.setType(QXmppIq::Set);
            push.setId(request.id());
            push.setTo(self->gid());
            QStringList failed, added;
            for (int i = 0; i < items.size(); ++i) {
                QXmppRosterIq::Item stored;
                stored.setBareJid(items.at(i).bareJid());
                if (items.at(i).subscriptionType() == QXmppRosterIq::Item::Remove) {
                    // Both directions end, and the contact is told.
                    QString name = stored.bareJid();
                    const bool removed = handler->m_presence
                        ? handler->m_presence->removeContact(self->gid(), stored.bareJid(), &name)
                        : self->removeFriend(stored.bareJid());
                    if (!removed) {
                        failed << named(i, items.at(i));
                        continue;
                    }
                    stored.setBareJid(name);
                    stored.setSubscriptionType(QXmppRosterIq::Item::Remove);
                } else {
                    bool read = false;
                    const SPerson::Contact before = self->contact(stored.bareJid(), &read);
                    if (read && before.listed()) {
                        stored = rosterItem(before);
                    } else if (read) {
                        read = false;
                        if (self->addFriend(stored.bareJid())) {
                            stored = storedItem(handler->personManager(), self->gid(), stored.bareJid(), &read);
                            added << stored.bareJid();
                        }
                    }
                    if (!read) {
                        failed << named(i, items.at(i));
                        continue;
                    }
                }
                push.addItem(stored);
            }
            if (!push.items().isEmpty())
                handler->send(push);
            const auto pushContacts = [&] {
                for (const QString &contact : qAsConst(added))
                    pushStoredItem(handler->server(), handler->personManager(), contact, self->gid());
            };
            if (!failed.isEmpty()) {
                refuse(QXmppStanza::Error::Wait, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("roster items not written: ") + failed.join(QStringLiteral(", ")));
                pushContacts();
                return;
            }
            QXmppRosterIq reply;
            reply.setType(QXmppIq::Result);
            reply.setId(request.id());
            reply.setTo(request.from());
            handler->send(reply);
            pushContacts();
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
    m_personManager->personFor(accepter)->addFriend(acceptee);
    m_personManager->personFor(acceptee)->addFriend(accepter);
    pushStoredItem(m_server, m_personManager, accepter, acceptee);
}
