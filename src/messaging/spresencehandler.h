#pragma once

#include <QDomElement>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

#include <QXmppRosterIq.h>

#include "frame/shandler.h"
#include "frame/spersonmanager.h"

class QXmppPresence;
class QXmppStream;

// Presence routing: a presence to the server announces the sender to its
// friends and to its account's other available streams (available, or
// unavailable as it said; a stream that ends while available is announced
// unavailable) and hands it the subscription presences waiting for it; a
// stream's first one also brings it the presence of the available streams
// of those whose friend it is, and of its account's other ones. An
// accepted subscription brings each side the other's current presence.
// Subscribe and subscribed presences to another user are relayed, or kept
// for later when the addressee has no stream; unsubscribed and unsubscribe
// revoke a subscription (or a request) and are relayed. Everything else is
// dropped.
//
// Which streams announced themselves available is known to every process
// (see SStreamsRelay): a process that stops announces its own unavailable
// to their friends before its streams close, and those of a process that
// ended without it (killed, or its lease lapsed) are announced by another.
//
// Subscription presences are stamped with the sender's bare JID. A
// subscribe stays stored until the addressee answers it, so that a
// subscribed is honoured only as the answer to a request (an unsolicited
// "subscribed" makes nobody a friend).
class SPresenceHandler : public SHandler
{
    Q_OBJECT
public:
    SPresenceHandler(SHost *server, SPersonManager *personManager, QObject *parent);

    // A clean stop begins: every stream here that is available is announced
    // unavailable to its friends, on the request threads; pendingWork counts
    // them until done.
    void announceStop();
    int pendingWork() const { return m_pending; }

Q_SIGNALS:
    void subscribeAccepted(QString accepter, QString acceptee);

public Q_SLOTS:
    void handlePresence(QDomElement stanza);

private:
    // An available presence in `from`'s name to each friend, or an
    // unavailable one, and to the account's other available streams (`own`
    // when known); with `elsewhereLater`, to the friends on other
    // processes once this process wrote what the stream said (see
    // reachElsewhere).
    void broadcastToFriends(SPerson *self, const QString &from, bool unavailable, bool elsewhereLater = false);
    // `hereOnly`: the friends' streams on this process only.
    void announce(const QStringList &friends, const QString &from, bool unavailable,
                  const QStringList *own = nullptr, bool hereOnly = false);
    // The presence of each available stream of the accounts `sharers` (whose
    // friend the stream's account is) to `to` (the stream that became
    // available); `hereOnly`: of their streams on this process only.
    void sendFriendsPresence(const QStringList &sharers, const QString &to, bool hereOnly = false);
    // A presence of `from` (available, or `unavailable`) towards other
    // processes: its `friends` there are sent it and, for a stream's first
    // presence, it is sent the presence of the available streams there of
    // `sharers`, once the relay has written what the stream said where
    // the other processes read it, or kElsewhereWaitMs at most (on a
    // request thread, in the stream's own line). False when there is no
    // other process to reach (no relay) or no one to reach.
    bool reachElsewhere(const QString &from, bool unavailable, const QStringList &friends, const QStringList &sharers);
    // How long that waits for the relay at most (ms); it writes within a
    // turn or two (see SStreamsRelay::kWakeSpacingMs).
    static constexpr int kElsewhereWaitMs = 500;
    // Whether the stream `jid` here announced itself available (any thread).
    bool isAvailableHere(const QString &jid) const;
    // An available presence of `jid` to `to`.
    void sendPresenceOf(const QString &jid, const QString &to);
    // The other available streams of the account of the stream `from`
    // (on a request thread).
    QStringList ownOtherStreams(const QString &from);
    // After an accepted subscription between the accounts `a` and `b` (as
    // stored): each is sent the presence of the other's available streams.
    void shareCurrentPresence(const QString &a, const QString &b);
    // The full JIDs of the available streams of `accounts`, here and on
    // every other process (on a request thread).
    QStringList availableStreams(const QStringList &accounts, bool *ok);
    // Which streams announced themselves available (as `jid`), on the event
    // loop: one that ends without having announced itself unavailable is
    // announced unavailable to the friends then (RFC 6121 4.5.2). True when
    // the stream became available now (its initial presence).
    bool noteAnnounced(QXmppStream *stream, const QString &jid, bool available);
    void streamEnded(QXmppStream *stream);
    // One more or one less available stream of the JID; true when it is the
    // first, or was the last.
    bool streamTook(const QString &jid);
    bool streamLeft(const QString &jid);
    // The JID has no available stream here any more.
    void forget(const QString &jid);
    // The streams of an ended process announced unavailable to their
    // friends (those that never said they were available too: their
    // friends were never told otherwise).
    void announceGone(const QStringList &jids);
    // This process may have lapsed and is checked now (see
    // SStreamsRelay::placeChecked): when another process took its streams
    // for gone, those it still serves are announced available again and
    // the others stay gone; the streams that ended meanwhile are
    // announced unavailable only when nothing was taken.
    void placeChecked(bool taken, const QStringList &available);
    // A stream's end told to its friends (on a request thread).
    void announceEnd(const QString &jid);
    // Whether this process serves the stream's account now (it holds its
    // stores, or it holds none).
    bool servedHere(const QString &jid) const;
    // The streams told gone by another process that this one serves (again)
    // are announced available; the others are looked at again shortly.
    void tellServedBack();
    void announceToFriends(const QStringList &jids, bool unavailable);
    // Runs `job` as work of the server's own that a clean stop waits for.
    void runAnnouncement(const QString &jid, std::function<void()> job);
    struct Announced
    {
        QString jid;
        bool available = false;
    };
    QHash<QXmppStream *, Announced> m_announced;
    QHash<QString, int> m_availableStreams; // full JID -> its available streams
    // Streams whose friends another process told they are gone, while this
    // one was paused, and that are not served here any more: their end
    // tells nothing. Streams that ended while this process may have lapsed,
    // waiting for the word (placeChecked).
    QSet<QString> m_toldGone;
    QStringList m_endedWhileLapsed;
    class QTimer *m_backCheck = nullptr;
    // The available full JIDs of each account here, for the request threads.
    mutable QMutex m_availableLock;
    QHash<QString, QStringList> m_availableOfAccount;
    std::atomic<int> m_pending{0};
    bool m_stopping = false; // on the event loop
    void deliverPending(SPerson *self);
    void relaySubscribe(QXmppPresence &presence);
    void relaySubscribed(QXmppPresence &presence);
    // An unsubscribed or unsubscribe presence.
    void relayRevocation(QXmppPresence &presence);
    // The revocation `presence` (its type) of `self` towards `other` (both
    // as stored): the friend row and the waiting request it ends are
    // deleted (`asked`, `shared`: how many of each); when that changed
    // anything, the presence goes to `other` and, with `pushRosters`, each
    // whose roster item changed gets it as it stands now; when the
    // sharer's presences no longer go to the watcher, the sharer's
    // available streams are announced unavailable to the watcher. False
    // when a write failed.
    bool revoke(QXmppPresence &presence, const QString &self, const QString &other, bool pushRosters,
                int *asked = nullptr, int *shared = nullptr);

public:
    // A roster "remove" of `contact` by the account `self` (on a request
    // thread): both directions of their subscription end, as for an
    // "unsubscribed" and an "unsubscribe" of `self`, and the contact's
    // roster is pushed what is stored. `*stored`: the contact's name as
    // the database keeps it. False when a write failed.
    bool removeContact(const QString &self, const QString &contact, QString *stored);
};

// The standard roster (jabber:iq:roster), read both ways: the friend rows
// of the sender and those that name it, and the requests waiting between
// it and others; the roster pushes after an accepted or revoked
// subscription say the same.
class SRosterHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;
    // The presence road that a roster "remove" ends the subscription on.
    void setPresence(SPresenceHandler *presence) { m_presence = presence; }

    // The roster item of a contact as read both ways: its subscription
    // ("both", "from", "to" or "none", with ask "subscribe" while the
    // owner's request waits), or "remove" when it is not in the roster.
    static QXmppRosterIq::Item rosterItem(const SPerson::Contact &contact);
    // The item of `contact` in the roster of `owner` as stored now. `ok`
    // false when the read failed.
    static QXmppRosterIq::Item storedItem(SPersonManager *persons, const QString &owner, const QString &contact,
                                          bool *ok = nullptr);
    // A roster push of `contact`'s item, as stored, to every stream of
    // `owner` (on a request thread). With `undo`, which turns the contact as
    // stored back into what it was before the change, only when the item
    // the owner sees changed.
    static void pushStoredItem(SHost *server, SPersonManager *persons, const QString &owner, const QString &contact,
                               const std::function<void(SPerson::Contact &)> &undo = nullptr);
    // Whether two roster items say the same (the subscription and the ask).
    static bool sameItem(const QXmppRosterIq::Item &a, const QXmppRosterIq::Item &b);

public Q_SLOTS:
    void handleRosterIq(QDomElement stanza);
    void handleSubscribe(QString accepter, QString acceptee);

private:
    QPointer<SPresenceHandler> m_presence;
};
