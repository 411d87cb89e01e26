#pragma once

#include <atomic>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include <functional>

class QXmppMessage;

class QThread;
class SStreams;

// Delivery to the streams of other processes over the same database: what
// a chat message, a thread's push or a presence is for an account logged in
// to another process goes there through the database.
//
// - Each run of a process is a place (its `process_address` and a run id
//   made at start), in relay_place_tb with a lease it renews every third of
//   the lease, as the store holds do, and the database session it renewed
//   it on. A place whose lease lapsed (its process died, or is cut from
//   the database) counts for nothing.
// - stream_place_tb says where each logged-in account has streams: one row
//   per account and place, written as its first stream here logs in and
//   removed as its last one goes (off the event loop, at once).
// - stream_jid_tb says which streams each place has (the full JIDs, one
//   row each) and which of them announced themselves available: written
//   with stream_place_tb, and a stream's row before its available presence
//   is passed on to another place (publishStream), so that no friend
//   there sees a stream that no row tells of. A process that ends takes
//   its rows back; those of a place that ended without it (killed, or its
//   lease lapsed) are taken by another process, which tells them as gone.
// - relay_tb holds the copies for another place: the sending request stores
//   them (on its request thread, before its answer leaves), and the
//   addressee's process reads those of its place every 100 ms, in the order
//   stored, writes them to the streams and deletes them. A chat or normal
//   message whose addressee left before it was read is answered
//   service-unavailable to its sender, wherever the sender is logged in
//   (as a message to an account logged in nowhere is); an error or a
//   headline is dropped.
// - A copy is taken by the statement that removes it, so one process has
//   it. Copies for a place whose lease lapsed (its process was killed, or
//   cut from the database) or that is gone are taken by the next renewal of
//   any process and their messages answered service-unavailable to their
//   senders, as for an account logged in nowhere: nothing passed on is
//   dropped in silence.
//
// A clean stop removes the rows of its own place only (a process that
// starts on the same address is another place and keeps its own): its
// place first, so that nothing more is passed on to it, then the copies
// still waiting for it, whose senders are told.
class SStreamsRelay : public QObject
{
    Q_OBJECT
public:
    // The error a message that reached no one earns its sender
    // (service-unavailable, RFC 6121): from the addressee, with the
    // message's id. Not for an error or a headline, which earn nothing.
    static QXmppMessage notDelivered(const QXmppMessage &message);
    // `database`: the calling thread's own connection; `threadDone`: a thread
    // that used `database` ends (its connection is closed).
    SStreamsRelay(SStreams *streams, std::function<QSqlDatabase()> database, std::function<void()> threadDone);
    ~SStreamsRelay() override;

    // From now on this process is a place at `address` (leases of
    // `leaseSeconds`), for its run `run` (a new id when empty): its
    // accounts are published, copies for them read. An earlier run on the
    // same address whose database session is gone (it was killed) ends at
    // once: what waits for it is returned to its senders.
    void start(const QString &address, int leaseSeconds, const QString &run = QString());
    // The place of the run `run` of the process at `address`.
    static QString placeOf(const QString &address, const QString &run);
    // A clean stop: the thread ends and the rows of this place go.
    void stop();
    bool isRunning() const { return m_thread != nullptr; }
    // Statements the relay's thread has sent to the database, as of its last turn.
    quint64 statementsSent() const { return m_statements.load(); }
    QString place() const { return m_place; }
    // Whether another process may have taken this place's streams for gone
    // and not been found out yet: the last renewal is three quarters of a
    // lease old or more (by this process's clock), or a check of it
    // (placeChecked) is not handled yet. Any thread.
    bool mayHaveLapsed() const;
    // The last placeChecked is handled (on the event loop).
    void lapseHandled();

    // On the event loop: the account `bare` has a stream here now (or has
    // none any more).
    void accountOnline(const QString &bare, bool online);
    // On the event loop: a stream of the full JID `jid` came here, or went
    // (it is published at the next turn, as it is then).
    void streamChanged(const QString &jid);
    // On the event loop: a stream here of the full JID `jid` announced
    // itself available (or none of that JID is available any more).
    void streamAvailable(const QString &jid, bool available);

    // Runs `then` (on the relay's thread) once what this process noted of
    // its accounts and streams until now (accountOnline, streamChanged,
    // streamAvailable) is written where the other processes read it: after
    // the relay's next publication. A stream's first presence reads its
    // friends elsewhere only then (see SPresenceHandler): were both sides
    // of two friends logging in at once on two processes to read before
    // either is written, neither would see the other. Any thread; nothing
    // runs once the relay stopped.
    void afterPublished(std::function<void()> then);

    // The full JIDs of the streams of `accounts` that announced themselves
    // available, in every other live place (this process knows its own
    // better than its rows, which follow a moment later); on a thread with
    // a connection of its own. `*ok` false when the database did not answer.
    QStringList availableOf(QSqlDatabase db, const QStringList &accounts, bool *ok) const;
    // Whether a JID of this domain has a stream in a live place: a bare JID
    // any stream of the account (named as the database compares names), a
    // full JID the stream of that resource (compared exactly). Same thread
    // rule as availableOf.
    bool reachable(QSqlDatabase db, const QString &jid, bool *ok) const;

    struct Place
    {
        QString account; // as the account is stored (and logged in)
        QString place;
    };
    // Where the accounts are logged in, in every live place (this one's
    // too), names compared as the database compares them; on a thread with
    // a connection of its own. `*ok` false when the database did not answer.
    QList<Place> placesOf(QSqlDatabase db, const QStringList &accounts, bool *ok) const;
    struct Copy
    {
        QString place;
        QString addressee;
        QByteArray data;
    };
    // Stores copies for other places; false when the database refused them.
    bool store(QSqlDatabase db, const QVector<Copy> &copies) const;
    // Before an available presence of `jid` goes to another place: when it
    // is a stream here, its row is written now unless the relay's thread
    // wrote it already, so that were this process killed right after, the
    // process that takes its streams for gone finds it and tells the friend.
    // A row that is there is left as it is (the relay's thread writes what
    // the stream said last). Nothing is written while the place is not
    // published yet or may have lapsed (the relay's thread publishes all
    // of its streams again then). On a thread with a connection of its
    // own; false when the database refused.
    bool publishStream(QSqlDatabase db, const QString &jid);
    // The stations of `store` changed here while this process does not
    // hold it: every other live place is told with its copies, and drops
    // what it knew of the store's stations (stationsChanged). False when
    // the database refused.
    bool tellStationsChanged(QSqlDatabase db, const QString &store) const;

    // How often a place reads the copies for it.
    static constexpr int kReadMs = 100;
    // The least time between two turns that accounts' comings and goings
    // ask for.
    static constexpr int kWakeSpacingMs = 20;

Q_SIGNALS:
    // The streams of a place whose process stopped without taking them
    // back, or whose lease lapsed: their full JIDs. One process takes each
    // such place's streams and tells them here (from the relay's thread),
    // once.
    void streamsGone(const QStringList &jids);
    // This process's place was published again after it may have lapsed
    // (the process was paused, or cut from the database, past its lease):
    // `taken` when another process took its streams for gone meanwhile (and
    // told their friends so), with the full JIDs of those of them still
    // available here (`available`). Told from the relay's thread; until the
    // receiver calls lapseHandled, mayHaveLapsed stays true.
    void placeChecked(bool taken, const QStringList &available);
    // Another process changed the stations of `store` (as it was named
    // there): told from the relay's thread, in the order of the copies.
    void stationsChanged(const QString &store);

private:
    class Worker;
    friend class Worker;
    // On the relay thread: accounts published, lease renewed, and on the
    // timer's turns (`timed`) and those that renewed the copies read.
    void turn(Worker *worker, bool timed);
    bool publish(QSqlDatabase db);
    // The streams of the full JIDs `jids` (all of this place's: `all`)
    // written as they are now: each with whether it announced itself
    // available, or removed when gone.
    bool publishStreams(QSqlDatabase db, const QStringList &jids, bool all);
    // Takes the streams of the places that ended without taking them back
    // and tells them (streamsGone).
    void takeEndedStreams(QSqlDatabase db);
    bool renew(QSqlDatabase db);
    // The places of earlier runs of this address that are known to have
    // stopped (see ZVSql::sessionEnded) lapse now.
    void endEarlierRuns(QSqlDatabase db);
    void readCopies(QSqlDatabase db);
    // Takes (removes) the copies that `where` names, oldest first, at most
    // kTakeBatch, and hands each to `each`; how many it took, -1 when the
    // database failed.
    static constexpr int kTakeBatch = 500;
    int takeCopies(QSqlDatabase db, const QString &where, const QVariantList &binds,
                   const std::function<void(const Copy &)> &each);
    // A copy that reaches no one: a message's sender is told (see
    // returnBounced), anything else is dropped.
    void bounce(const QByteArray &data);
    // Takes the copies of places that lapsed or are gone, and tells their
    // senders.
    void returnLapsed(QSqlDatabase db);
    // A message that could not be delivered here: the error to its sender
    // (service-unavailable), or nothing for an error or a headline.
    static QByteArray undeliverable(const QByteArray &data);
    // Sends the senders of messages whose addressee left their errors.
    void returnBounced(QSqlDatabase db);
    void dropLapsedPlaces(QSqlDatabase db);
    // mayHaveLapsed, m_lock held.
    bool mayHaveLapsedLocked() const;

    QPointer<SStreams> m_streams;
    std::atomic<quint64> m_statements{0};
    std::function<QSqlDatabase()> m_database;
    std::function<void()> m_threadDone;
    QString m_address;
    QString m_place;
    int m_leaseSeconds = 30;
    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;

    mutable QMutex m_lock;
    // The accounts with a stream here, and those whose row is to be
    // written (true) or removed (false).
    QSet<QString> m_here;
    QHash<QString, bool> m_changed;
    // The full JIDs whose streams changed, and those here that announced
    // themselves available.
    QSet<QString> m_streamsChanged;
    QSet<QString> m_available;
    // What waits for the next publication (afterPublished).
    QVector<std::function<void()>> m_afterPublished;
    // The full JIDs whose rows are written (as far as this process wrote
    // them). Changed only while m_publishLock is held: the relay's thread
    // publishing and a request's publishStream write one after the other,
    // so a stream's row that a request wrote is never removed by a turn
    // that read the stream gone before it came again.
    QSet<QString> m_published;
    QMutex m_publishLock;
    // Messages whose addressee left before they arrived: their senders
    // are told.
    QVector<QByteArray> m_bounced;
    bool m_republish = true;
    qint64 m_renewedAt = -1; // ms of the relay thread's clock
    qint64 m_droppedAt = -1;
    bool m_earlierEnded = false;
    // The place may have lapsed: whether its streams were taken is to be
    // read at the next publication of all of them (m_checkTaken), and told
    // (placeChecked) until handled (m_lapseUnhandled).
    bool m_checkTaken = false;
    bool m_lapseUnhandled = false;
};
