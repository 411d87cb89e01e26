#pragma once

// road/: which thread, which lane, which order, and where the answer goes.
// Uses streams/, access/, database/ and protocol/ only; the database
// connection of a thread comes from the wiring (docs/architecture.md).

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QDomElement;
class QXmppStanza;
class QXmppIncomingClient;
class QXmppStream;
class SLoginGate;
class SRelayedRequests;
class SStoreHolds;
class SStreams;
class SWorkerPool;
class QTimer;
class ZVConfig;

// The road of a station's request, from its stanza to its answer and
// pushes, off the event loop:
//  - the stream's later stanzas wait in the login gate until the request is
//    done, so a station's requests keep their order (the stream is the
//    station: a station that comes back under the same address is another
//    stream, and waits for nothing of the old one);
//  - a request that writes runs in the lane of each store it writes for:
//    the writes of one store run one after another in the order they came,
//    and what each sends leaves before the next one starts, so every
//    station sees a store's changes in the order they took effect; stores
//    run side by side, and gets, searches and reports wait for no lane;
//  - threads are shared out by store (see SWorkerPool): a request counts
//    against the stores of its sender that it names (a store it names but
//    its sender does not belong to counts for nothing), else against all
//    of its sender's stores, else against the sender's account; the stores
//    of an account are read as its stream logs in;
//  - the answer to the request goes to the stream that sent it and to no
//    other; once that stream is gone it is dropped (see post);
//  - a stream is closed for its stores (held elsewhere, given up) only once
//    each request it sent is answered (see closeWhenAnswered).
// Uses: the streams (what a request sends is written to them, on the event
// loop), the login gate (a stream's later stanzas wait there), the access
// tables (the stores of an account) and the database connection of the
// calling thread, given by the wiring.
class SRequestRoad : public QObject
{
    Q_OBJECT
public:
    enum Kind {
        Write,   // in the lanes of its stores
        Account, // the sender's own rows (presence, roster): in its own lane
        Get,     // beside the writes, on the same threads
        Read,  // searches and reports, on threads of their own
    };

    // `database`: the calling thread's connection (on a request thread, its
    // own); `config` is read as the threads start (the server's own, alive
    // as long as the road, whose parent it is).
    SRequestRoad(QObject *parent, SStreams *streams, SLoginGate *gate, const ZVConfig &config,
                 std::function<QSqlDatabase()> database);
    ~SRequestRoad() override;

    void start(int threads);
    // Only the login threads (a server whose requests all run on the event
    // loop); none with `threads` at 0.
    void startLoginThreads(int threads);
    void stop();
    SWorkerPool *workers() const { return m_workers; }
    SWorkerPool *readers() const { return m_readers; }
    SWorkerPool *loginWorkers() const { return m_loginWorkers; }

    // Runs a request of `from` (full JID). `named`: the stores the request
    // names. Without threads, at once.
    void run(const QString &from, std::function<void()> job, Kind kind, const QStringList &named = QStringList());
    // A stanza's request: a get of type get, a set else (`read`: a search or
    // report). False without threads (the caller handles it itself).
    bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read);
    // The same for a set that may be cut by store: `partJob` handles one
    // part (see splitByStore).
    bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read,
                   std::function<void(const QDomElement &)> partJob);
    // The stores a request names: its query's `store` and its rows'.
    static QStringList storesOf(const QDomElement &stanza);
    int inFlight() const { return m_inFlight; }
    // Stations' requests handed on and not answered yet (on the event loop).
    int unanswered() const;
    // The longest a request's work may wait for the database (a lock, a
    // statement, the read-back of a commit whose answer was lost): a
    // request still without an answer then is answered as maybe stored
    // (see closeWhenAnswered), and a stop ends its database session.
    qint64 answerBoundMs() const;

    // An account's stream has logged in: its stores are read before its
    // first request, which waits for them. Where this process holds stores
    // (see holdStores), the stores of the account are taken for it first;
    // a station of a store another process holds is sent there.
    void loggedIn(const QString &jid, QXmppStream *stream, const QString &key);

    // From now on this process takes the stores of the stations that log
    // in (see SStoreHolds), as `self`, and renews its lease every quarter of
    // `leaseSeconds`, on a thread of its own. A login is admitted, and a
    // request handed on, only while the lease of its stores is fresh here
    // (SStoreHolds::holdsNow); else they are claimed again first, and a
    // station whose stores are held elsewhere, or could not be claimed, is
    // not served (its stream is closed, saying where to log in or why).
    void holdStores(const QString &self, int leaseSeconds, const QString &run = QString());
    // Gives this process's stores up (a clean stop, its streams closed).
    void releaseStores();
    // At a stop, once the request threads have ended (a job they had not
    // started is dropped with them), before the streams close: each
    // request still without an answer is answered, as not stored (`why`)
    // where its job never began, and each request waiting behind another
    // one of its stream too.
    void answerLeft(const QString &why);
    SStoreHolds *storeHolds() const { return m_holds.get(); }
    // The stores an account's login takes: its stores but itself, or only
    // itself when it belongs to none (a store's own account); none for an
    // operator account, which is no store's station.
    QStringList storesToHold(const QString &bare) const;

    // The request the calling worker thread runs: who sent it and the
    // stream to answer on (null when it is gone, or when it came on none).
    struct Gather;
    struct Asked;
    struct Origin
    {
        QString from;
        QString key;
        QPointer<QXmppStream> stream;
        // One store's part of a request cut by store: what it sends to the
        // sender waits for the other parts (see splitByStore).
        std::shared_ptr<Gather> gather;
        int part = 0;
        // The stream's full JID as it logged in (empty without one).
        QString jid;
        // A station's request (an iq get or set): whether it was answered.
        std::shared_ptr<Asked> asked;
    };
    static const Origin *origin();
    // An answer's text with `from` as whom its request was sent to (none
    // when the request named no one); the rest as it was.
    static QByteArray withAnswerFrom(const QByteArray &data, const QString &from);
    // What goes to `to` on the event loop outside any request's work: the
    // answer to a request of the server's (sent without `to`, or to the
    // domain) being handed on there says who answered; anything else as
    // it is. A request sent to an account or a station is answered as its
    // handler answers it (the ping, a relay).
    QByteArray answeredHere(const QString &to, const QByteArray &data) const;
    // Inside one store's part of a request cut by store: calls `read` with
    // the whole request as it came (one part at a time) and returns true;
    // false, without calling it, for a request that was not cut. A part
    // checks its values on the whole request, so that a value refused in
    // one store's rows refuses every part.
    static bool readWholeRequest(const std::function<void(const QDomElement &)> &read);
    // The origin of the request being handled now, for a step that ends
    // later (a mail dialogue): inside a request's job its own; else the
    // stream the stanza being dispatched came on, or `from`'s stream.
    Origin originNow(const QString &from) const;
    // Runs the later step of a request as a request of `origin`: its answer
    // goes to the stream that asked, and is dropped once that stream is gone
    // (not to another stream that logged in under the same address since).
    void runFor(const Origin &origin, std::function<void()> job, Kind kind, const QStringList &named = QStringList());

    // What a request thread's job sends to accounts of this server: handed
    // to the event loop with the job's other output, in the order sent, and
    // written there after the job (see SWorkerPool::defer). The answer to
    // the request goes to the stream that sent it, and is dropped once that
    // stream is gone; anything else to the address's streams as they are
    // then. False when the caller is not a job of the road (the server
    // delivers itself); else `*sent` says whether the addressee has a stream
    // now.
    bool post(const QString &to, const QByteArray &data, bool *sent);
    // The same for one stanza to each of the accounts `bareJids` but `skip`
    // (see Server::sendToEach): serialised once, here; `*reached` the
    // accounts with a stream, and the stanza's `to` the last of them.
    bool postToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip, int *reached);

    // Which replies between stations are answers (see SRelayedRequests):
    // an extension of the server, added by the wiring.
    SRelayedRequests *relayedRequests() const { return m_relayed; }

    // The lanes and share groups of a request of `bare` naming `named`, as
    // the sender's stores are known now (for tests).
    QStringList lanesOf(const QString &bare, const QStringList &named) const;
    // Statements the requests' jobs have sent to the database so far, the
    // checks of their stores and the confirmations of their writes included.
    quint64 statementsOfRequests() const { return m_statements.load(std::memory_order_relaxed); }

private:
    struct Stores
    {
        QStringList stores;
        QStringList keys; // of each store (see SStoreKeys)
        quint64 generation = 0; // of the store-access tables when read
        QElapsedTimer read;
        bool known = false;
    };
    // Reads the stores of `bare` (on a thread of a pool) into the cache,
    // with their keys and those of the names `named`.
    void readStores(const QString &bare, const QStringList &named = QStringList());
    // The key of the name `name` of a request of `bare` (see SStoreKeys):
    // empty when not read yet.
    QString keyOf(const QString &bare, const QString &name) const;
    bool storesFresh(const Stores &s) const;
    bool seesAll(const QString &bare) const;
    // The verified stores among `named` and whether some named store may
    // be one of the sender's that the cache does not know yet.
    QStringList classify(const QString &bare, const QStringList &named, bool *unsure, bool *refresh) const;
    // Hands a request to its threads; `stores`: its lanes and share groups
    // (see classify), `refresh`: the sender's stores are to be read again.
    void enqueue(const Origin &origin, const QString &bare, std::function<void()> job, Kind kind,
                 const QStringList &stores, bool refresh);
    void runOrigin(const Origin &origin, std::function<void()> job, Kind kind, const QStringList &named);
    // Runs a request's job. `together`: what it writes for its stores is one
    // transaction, confirmed once right before its COMMIT (see
    // ZVMariaDb::beginRequestWork). Nothing it sends leaves before that
    // COMMIT: a run whose transaction the database rolled back (a deadlock,
    // a lost certification) is dropped and the job runs again, up to
    // ZVMariaDb::kTries times, then once more with each write alone; one
    // whose COMMIT was refused runs once more with its writes refused, so
    // it answers what was not stored and why.
    static void runJob(const Origin &origin, const std::function<void()> &job, bool together);
    // A set of rows of several stores of its sender, cut into one write per
    // store: each part runs in its own store's lane alone, so a part held
    // up (a row locked) holds up its store only; the sender gets one answer
    // once every part is done (see mergeAnswers). False when the set is
    // not cut: it names one store, a store its sender is not known to
    // belong to, or a row of no store.
    bool splitByStore(const QDomElement &stanza, const QStringList &named,
                      const std::function<void(const QDomElement &)> &partJob);
    // A part of a request cut by store is done; the last one answers.
    void partDone(const Origin &origin);
    // A part's copy to the sender's own address, for the asking stream
    // once the answer is out.
    static void holdOwnCopy(const Origin &origin, const QByteArray &data);
    void hold(const QString &key, QXmppStream *stream);
    void release(const QString &key, const QPointer<QXmppStream> &stream);

    // On a thread of the login pool: the account's stores taken; on the
    // event loop: a stream whose stores are held elsewhere is sent there.
    struct Taken;
    void takeStores(const QString &bare, Taken *taken);
    // `atLogin`: nothing of the stream was served here yet; it is closed at
    // once, and what it sent is not handled (it sends it again where it is
    // sent). Else it is closed once its requests are answered (see
    // closeWhenAnswered).
    void tookStores(const QString &jid, const QString &key, const QPointer<QXmppStream> &stream, const Taken &taken,
                    bool atLogin = false);
    void renewStores();
    // The streams of the accounts of `stores` (which this process no
    // longer holds: `taken` by another, else their lease ran out here) are
    // closed: they log in again where the stores are served now.
    void lostStores(const QStringList &stores, bool taken = true);

    // Closes a stream this process no longer serves (see
    // SStreams::closeElsewhere), but each request of it first gets its
    // answer: its requests in flight end and answer as they do (stored or
    // not, or "may have been stored" where the database could not tell);
    // the ones that have not begun, and those it sends meanwhile, are
    // answered as not stored, saying `text`. A request still without an
    // answer after the longest its work may wait for the database (see
    // answerBoundMs) is answered as maybe stored, and the stream closed.
    void closeWhenAnswered(QXmppIncomingClient *stream, const QString &key, const QString &host, const QString &text,
                           bool again);
    // Its requests are answered: the stream is closed after a moment in
    // which what it sent before is read and answered too.
    void closeSoon(const QString &key);
    void closeNow(const QString &key);
    // Requests still without an answer after the bound (on a timer).
    void closeOverdue();
    // Why requests of the stream `key` are not begun (it is being closed);
    // empty else. Any thread.
    QString closingWhy(const QString &key) const;
    // A request answered by the road itself, as not handled (`why`), or
    // as maybe stored when its work began: from a job of it (sent as its
    // answer), or on the event loop (written now; the job's own answer is
    // dropped then).
    static QByteArray refusal(const Asked &asked, const QString &why);
    void answerFromJob(const Origin &origin, const QString &why);
    void answerHere(const Origin &origin, const QString &why);
    // Why a request is not served where its stores could not be taken.
    static QString notTaken(const Taken &taken);
    // The requests in flight of each stream, as given to the threads (a
    // request cut by store once for each part), for answers the road gives.
    void track(const Origin &origin);
    void untrack(const Origin &origin);
    QHash<QString, QList<Origin>> m_tracked;
    struct Closing
    {
        QPointer<QXmppIncomingClient> stream;
        QString host;
        QString text;
        bool again = true;
        QElapsedTimer since;
        bool soon = false; // its close is on its way
    };
    QHash<QString, Closing> m_closing; // by stream key
    QTimer *m_closeOverdue = nullptr;
    mutable QMutex m_closingLock;
    QHash<QString, QString> m_closingWhy; // the same, for the threads
    // What a stream sent before its close is read and answered meanwhile.
    static constexpr int kCloseGraceMs = 100;

    SStreams *m_streams;
    SLoginGate *m_gate;
    const ZVConfig &m_config;
    std::function<QSqlDatabase()> m_database;
    std::unique_ptr<SStoreHolds> m_holds;
    QTimer *m_renew = nullptr;
    bool m_renewing = false;
    SRelayedRequests *m_relayed = nullptr;
    SWorkerPool *m_holdsWorker = nullptr; // the renewal's own thread
    SWorkerPool *m_workers = nullptr;
    SWorkerPool *m_readers = nullptr;
    SWorkerPool *m_loginWorkers = nullptr;
    static constexpr int kLoginThreads = 2;
    int m_inFlight = 0;
    std::atomic<quint64> m_statements{0};
    bool m_open = false;
    QSet<QString> m_operators;
    mutable QMutex m_storesLock;
    QHash<QString, Stores> m_stores;
    static constexpr qint64 kStoresMs = 60000;
};
