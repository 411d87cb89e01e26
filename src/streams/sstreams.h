#pragma once

// streams/: bytes to stanzas and back, and login. Uses access/, database/
// and protocol/ only; what it needs of the rooms above (the send seam, the
// login threads) the wiring gives it (docs/architecture.md).

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QSslSocket;
class QTcpServer;
class QTimer;
class QXmppIncomingClient;
class QXmppLogger;
class QXmppServer;
class QXmppStanza;
class QXmppStream;
class SClientStream;
class SLoginPace;
class SStreamsRelay;
class ZVConfig;

// The client streams of one server: who is logged in on which stream, the
// bytes written to them, and the bounds that keep one stream from harming
// the others (unsent output, streams without login, silence).
//
// Offers: the logged-in streams of each account (on the event loop; as JIDs
// from any thread), writing serialised stanzas to them (one addressee, one
// stream's answer, one stanza to many accounts), closing a stream with a
// stream error, and listening for new streams, each guarded (see
// SStreamGuard) as the library makes it.
// Uses: the library's server whose streams these are (its children), the
// configuration, and what the wiring gives it (see the setters below): no
// request road, no handler.
class SStreams : public QObject
{
    Q_OBJECT
public:
    // `server` makes and owns the streams; `config` is read when a setting
    // is used (the server's own, alive as long as it).
    SStreams(QXmppServer *server, const ZVConfig &config);
    ~SStreams() override;

    // The configuration changed: the output and silence bounds are read again.
    void configure();
    // What refused logins cost their address.
    SLoginPace *loginPace() const { return m_loginPace; }

    // What the wiring gives the streams:
    //  - an account's stream has logged in (its JID, the stream, the key
    //    of its input guard): the road reads its stores;
    //  - `atOutputEnd` (see SWorkerPool::atOutputEnd): what one request
    //    writes to a stream is handed to the system at once, after all of
    //    the request's output;
    //  - who looks at the stanzas written (the server's stanzaSent): whether
    //    anything does, asked of `owner` (the text is made only then), and
    //    the look itself.
    using LoggedIn = std::function<void(const QString &jid, QXmppIncomingClient *stream, const QString &key)>;
    void setLoggedIn(LoggedIn loggedIn) { m_loggedIn = std::move(loggedIn); }
    using AtOutputEnd = bool (*)(std::function<void()> call);
    void setAtOutputEnd(AtOutputEnd atOutputEnd) { m_atOutputEnd = atOutputEnd; }
    struct SentWatch
    {
        QObject *owner = nullptr;
        bool (*observed)(const QObject *owner) = nullptr;
        void (*sent)(QObject *owner, const QString &to, const QString &xml) = nullptr;
    };
    void setSentWatch(const SentWatch &watch) { m_watch = watch; }
    //  - the relay to other processes, told of each account that comes and
    //    goes (see SStreamsRelay).
    void setRelay(SStreamsRelay *relay) { m_relay = relay; }

    // The logged-in streams of each account (on the event loop).
    using Online = QHash<QString, QList<QPointer<QXmppIncomingClient>>>;
    const Online &online() const { return m_online; }
    // Whether the account (a bare JID) has a logged-in stream, on the event loop.
    bool isOnline(const QString &bare) const { return m_online.contains(bare); }
    // Whether a JID of this server has a logged-in stream (a full JID: that
    // stream; a bare one: any stream of the account); callable from any thread.
    bool hasStream(const QString &jid) const;
    // The full JIDs of the account's logged-in streams; any thread.
    QStringList streamsOf(const QString &bare) const;
    // The accounts among `bareJids` (but `skip`) with a logged-in stream;
    // callable from any thread.
    QStringList reachable(const QStringList &bareJids, const QString &skip) const;
    // The logged-in stream of a full JID (the latest of two that share it),
    // on the event loop; null when none.
    QXmppStream *streamOf(const QString &jid) const;

    // On the event loop: writes serialised stanzas to the streams (but
    // `except`); true when the addressee has a stream.
    bool deliverLocal(const QString &to, const QByteArray &data, const QXmppStream *except = nullptr);
    // On the event loop: writes the answer of a request to the stream that
    // asked (`jid` its full JID), when it is still there; an answer to the
    // account's bare address goes to its other streams too, but for one
    // that took the asking stream's JID since.
    void deliverAnswer(QXmppIncomingClient *stream, const QString &jid, const QString &to, const QByteArray &data);
    // On the event loop: one stanza, cut by addresseeParts, to each of the
    // accounts `bareJids` (but `skip`) with a logged-in stream (but the
    // stream `except`), re-addressed to each; returns how many were
    // reached, `*last` the last of them.
    int deliverEach(const QList<QByteArray> &parts, const QStringList &bareJids, const QString &skip, QString *last,
                    const QXmppStream *except = nullptr);
    // The stanza serialised once, cut where its addressee goes (see
    // deliverEach).
    static QList<QByteArray> addresseeParts(QXmppStanza &stanza);
    // The copy of such a stanza addressed to `to`.
    static QByteArray addressedCopy(const QList<QByteArray> &parts, const QString &to);
    // Closes a logged-in stream this process does not serve (its store is
    // held by another process) with a stream error: `see-other-host`
    // naming `host` where there is one to send it to, else `reset` (log in
    // again) or, where one process cannot serve it, `policy-violation`;
    // `text` says why. Nothing it sends from now on is handled.
    void closeElsewhere(QXmppIncomingClient *stream, const QString &host, const QString &text, bool again = true);

    // Listens for client streams on `port` (false, and listenError, when it
    // cannot); the output and silence bounds are looked at from then on.
    bool listen(int port);
    // Stops accepting new streams; the streams already open go on.
    void stopListening();
    // Whether a logged-in stream still has output waiting to be handed to
    // its socket (see SClientStream).
    bool outputWaiting() const;
    // What the streams measured since the last reset: the pings and closes
    // for silence, and the most of them one turn of the event loop made.
    struct SilenceFigures
    {
        qint64 steps = 0;
        qint64 mostStepsInOneTurn = 0;
    };
    static SilenceFigures silenceFigures();
    static void resetSilenceFigures();
    // The listeners are closed (the server closes).
    void closed() { m_listening = false; }
    // Whether the last listen listens, and why not when it does not.
    bool isListening() const { return m_listening; }
    QString listenError() const { return m_listenError; }

private:
    // Makes the stream of a new connection (false: the socket is gone).
    bool makeStream(QSslSocket *socket);
    // Whether the "sent" lines of the streams go to the log writer as bytes
    // (the server's logger is ours).
    static bool logsBytes(const QObject *owner);
    void guardStream(QSslSocket *socket);
    void acceptedOne(QTcpServer *listener);
    // A stream must complete its login within the setting login_timeout
    // (seconds), and at most streams_without_login_per_address streams of
    // one peer address may be without login: beyond, the oldest of them is
    // closed, so a station that logs in always gets its turn.
    void boundStreamWithoutLogin(QXmppIncomingClient *stream, const QString &peer);
    // At most streams_without_login streams of all addresses together may
    // be without login: beyond, the oldest of the address that holds the
    // most of them is closed.
    void boundStreamsWithoutLoginInAll(QXmppIncomingClient *stream);
    void noteClosedWithoutLogin(const QString &peer, const QString &why);
    // The stream's login has succeeded: it no longer counts as one without
    // login (its bind may come later).
    void loginSucceeded(QXmppIncomingClient *stream);
    int m_closedWithoutLogin = 0;
    QElapsedTimer m_closedWithoutLoginLine;
    void onClientConnected(const QString &jid);
    // A stream's output not yet taken by its peer: past the setting
    // output_buffer_limit (bytes) the stream is closed with a stream error
    // and what it still had to send is dropped. Over TLS, what waits
    // encrypted counts too, and so does what waits in the stream for the
    // socket, but for a large stanza being handed on in pieces: what waits
    // behind it counts.
    bool outputFits(QXmppIncomingClient *stream, QSslSocket *socket, qint64 more);
    void closeForOutput(QXmppIncomingClient *stream, QSslSocket *socket, qint64 pending);
    // Drops what waits for the stream and ends it with `error`; in the
    // middle of a stanza, with nothing more (no error, no stream end,
    // which would land inside the stanza): its socket is closed after
    // what it holds. A peer that does not take that within the grace is
    // cut off.
    void closeWith(QXmppIncomingClient *stream, QSslSocket *socket, const QByteArray &error);
    // Writes a stream error, ends the stream, and cuts off a peer that does
    // not take it within the grace.
    void endWithError(QXmppIncomingClient *stream, QSslSocket *socket, const QByteArray &error);
    // Once a second, each stream: whether its peer took any of the output
    // that waits for it, whether that output is past the bound, and
    // whether it has been silent (sent nothing and taken nothing) for the
    // setting idle_timeout: then it is pinged (XEP-0199) and closed only
    // if it stays silent for ping_timeout more. A stream without login is
    // closed at once when silent; login_timeout is shorter.
    void sweep();
    // The pings and closes the sweep decided, kSilenceTurnUs of processor
    // time's worth a turn of the event loop (one at least), the rest in
    // the next turns.
    void workOnSilence();
    void pingSilent(QXmppIncomingClient *stream);
    void closeSilent(QXmppIncomingClient *stream);
    // Gives the memory of large buffers back to the system, shortly after
    // a stream that held them is gone.
    void trimSoon();
    // A listed stream of `jid` ended (or was deleted): it goes from the
    // list, and the account when it was its last.
    void streamEnded(const QObject *stream, const QString &jid);
    // Copies the account's streams from m_online for the other threads.
    void noteStreams(const QString &bare);
    // Writes a serialised stanza to one stream, as the library would; the
    // stanza may come in up to three pieces.
    bool writeToStream(QXmppIncomingClient *stream, const QByteArray &first, const QByteArray &second = QByteArray(),
                       const QByteArray &third = QByteArray());
    // Hands what was written to `socket` to the system: once the output of
    // the request being written is (see SWorkerPool::atOutputEnd), else at
    // once.
    void flushSoon(QSslSocket *socket);
    void flushWritten();
    QVector<QPointer<QSslSocket>> m_unflushed;
    // Whether anything looks at the stanzas written (the text is made only then).
    bool sentObserved() const { return m_watch.observed && m_watch.observed(m_watch.owner); }
    void noteSent(const QString &to, const QString &xml) { m_watch.sent(m_watch.owner, to, xml); }

    QXmppServer *m_server;
    const ZVConfig &m_config;
    LoggedIn m_loggedIn;
    AtOutputEnd m_atOutputEnd = nullptr;
    SentWatch m_watch;
    SStreamsRelay *m_relay = nullptr;

    // The logged-in streams of each account.
    Online m_online;
    // The same as JIDs, for the request threads: the full JIDs of each
    // account's logged-in streams.
    mutable QMutex m_streamsLock;
    QHash<QString, QStringList> m_streamJids;
    // Each logged-in account's address as an attribute value (see deliverEach).
    QHash<QString, QByteArray> m_addressBytes;
    // What the sweep knows of each stream's silence and of its output (ms
    // of m_uptime), for the idle bound the library would otherwise keep
    // with a timer per stream (whose restart on every stanza costs time in
    // the number of streams).
    struct Silence
    {
        qint64 lastHeard = 0; // its last input, or the last sweep that saw its peer read output
        qint64 pinged = -1;   // when it was pinged for its silence, if it was since
        // What the system told of the stream's output at the last sweeps,
        // since some had to wait here (bytes on the wire; -1: not asked):
        // acknowledged by the peer at the last, handed to the system by
        // the last and by the one before (see tookOutput).
        qint64 acked = -1;
        qint64 sent = -1;
        qint64 sentBefore = -1;
        qint64 handed = 0; // SClientStream::handed at the last sweep
        bool pastLimit = false; // its output was past output_buffer_limit at the last sweep
        bool queued = false;    // a ping or a close waits in m_silenceWork
    };
    QHash<QXmppIncomingClient *, Silence> m_silence;
    // Whether the stream's peer read any of its output since the last
    // sweep (see Silence); `waitsHere`: some waits in the stream or its
    // socket.
    static bool tookOutput(SClientStream *own, QSslSocket *socket, bool waitsHere, Silence &s);
    enum class SilenceStep { Ping, Close, CloseForOutput };
    QQueue<QPair<QPointer<QXmppIncomingClient>, SilenceStep>> m_silenceWork;
    // What the pings and closes of one turn may take of the loop's thread.
    static constexpr qint64 kSilenceTurnUs = 1000;
    // Logins a stream may try (see SClientStream::setLoginAttempts).
    int m_loginAttempts = 1;
    // What refused logins cost their address (see SLoginPace).
    SLoginPace *m_loginPace = nullptr;
    qint64 m_idleMs = 0;
    qint64 m_pingMs = 0;
    quint64 m_pings = 0;
    // The receiver of the connections made for each stream: the library
    // asks the server for the sender of its slots, which costs time in the
    // number of connections made to the server.
    QObject *m_streamBook = nullptr;
    QElapsedTimer m_uptime;
    // When each stream without login must have logged in, in the order the
    // streams came (all have the same time): one timer for all of them.
    QQueue<QPair<qint64, QPointer<QXmppIncomingClient>>> m_loginDeadlines;
    QTimer *m_loginDeadline = nullptr;
    void closeLateLogins();
    // The streams without login of each peer address, the oldest first.
    QHash<QString, QList<QPointer<QXmppIncomingClient>>> m_withoutLogin;
    // The streams without login of all addresses.
    QSet<QObject *> m_withoutLoginAll;
    // The stream whose login the library is announcing (see guardStream).
    QPointer<QXmppIncomingClient> m_connecting;
    qint64 m_outputLimit = 0;
    QTimer *m_sweep = nullptr;
    QTimer *m_trim = nullptr;
    bool m_listening = false;
    // New connections taken in this round of the event loop (see acceptedOne).
    int m_acceptedThisRound = 0;
    qint64 m_acceptsStartUs = 0; // thread processor time at its first
    qint64 m_acceptsTurn = -1;   // the turn of the loop they were taken in
    // The listeners whose accepts take turns (see listen), with their handles.
    QHash<QObject *, int> m_throttledListeners;
    static constexpr int kAcceptsPerRound = 16;
    QString m_listenError;
    QXmppLogger *m_logger = nullptr; // the server's own (see writeToStream)
};
