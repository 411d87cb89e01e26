#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QQueue>
#include <QSet>
#include <QMutex>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>

#include <QXmppServer.h>

#include "protocol/zvconfig.h"
#include "streams/slogingate.h"
#include "streams/xep0199ping.h"

class QDomElement;
class QXmppStanza;
class QXmppIncomingClient;
class QXmppLogger;
class QXmppServerExtension;
class QSslSocket;
class QTimer;
class QTcpServer;
class SPersonManager;
class SWorkerPool;
class SRequestRoad;
class QXmppStream;

// The XMPP server both servers of the process derive from: the one database
// connection every handler uses, the stored database credentials, the login
// gate, the ping, the extensions areas add to every server (the user
// accounts), and the send seam through which every stanza of our handlers
// leaves.
class Server : public QXmppServer
{
    Q_OBJECT
    Q_PROPERTY(QString domain READ domain WRITE setDomain)
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // The server's shared connection (a handle on the same connection); on
    // a worker thread, that thread's own connection to the same database.
    QSqlDatabase database() const;
    QString databaseName() const { return m_databaseName; }
    QString databaseUser() const { return m_databaseUser; }
    QString databasePassword() const { return m_databasePassword; }

    // The configuration the server was started with (empty before start);
    // settings with defaults read through ZVConfig::setting.
    const ZVConfig &config() const { return m_config; }
    void setConfig(const ZVConfig &config);
    // The key the account passwords are encrypted with in user_tb.
    QString passwordKey() const;

    // True for the out-of-band registration server: it creates accounts and
    // never changes an existing one.
    virtual bool isRegistrationServer() const { return false; }

    SPersonManager *personManager() const { return m_personManager; }

    // Adds an extension of an area behind those already added; the server
    // owns it (see the registration functions below).
    void addServerExtension(QXmppServerExtension *extension);

    // Sends a stanza through the library. Every stanza our handlers send
    // goes through here; `stanzaSent` is emitted only when connected.
    bool sendStanza(const QXmppStanza &stanza);
    // Sends one stanza to each of the accounts (bare JIDs) that have a
    // logged-in stream, re-addressed to each; it is serialised only once.
    // An account equal to `skip` is left out. Returns how many accounts were
    // reached. Afterwards the stanza's `to` is the last account it was
    // addressed to (unchanged when none).
    int sendToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip = QString());
    // Whether a JID of this server has a logged-in stream (a full JID: that
    // stream; a bare one: any stream of the account); callable from any thread.
    bool hasStream(const QString &jid) const;

    // The road of the stations' requests: threads, lanes, shares, answers
    // (see SRequestRoad).
    SRequestRoad *road() const { return m_road; }
    // The threads that run the database work of the order road (none until
    // `startWorkers`, and none with the setting request_threads at 0).
    SWorkerPool *workers() const;
    // The threads of the password look-ups of logins (none without workers).
    SWorkerPool *loginWorkers() const;
    void startWorkers(int threads);
    // Only the login threads (a server whose requests all run on the event
    // loop); none with `threads` at 0.
    void startLoginWorkers(int threads);
    void stopWorkers();
    // A stop has begun: every request from now on is answered with an
    // error saying the server is stopping (see SLoginGate::setStopping).
    void refuseRequests();
    // The threads that run stations' reads (searches, reports), beside the
    // order road (none with request_threads at 0).
    SWorkerPool *readers() const;
    // Runs a request of a station off the event loop (see SRequestRoad::run):
    // `read` on the readers; else as a write in the lanes of the `stores`,
    // or without stores as the sender's own (presence, roster) in its lane.
    void runRequest(const QString &from, std::function<void()> job, bool read = false,
                    const QStringList &stores = QStringList());
    // Runs the handling of a stanza off the event loop (see
    // SRequestRoad::runStanza); false without workers (the caller handles
    // it itself).
    bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read = false);
    // The same for a request whose rows of several stores may be written
    // apart, one part per store: `partJob` handles one part.
    bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read,
                   std::function<void(const QDomElement &)> partJob);
    // Requests handed to the workers and not yet done.
    int requestsInFlight() const;
    // The logged-in stream of a full JID (the latest of two that share it),
    // on the event loop; null when none.
    QXmppStream *streamOf(const QString &jid) const;

    // Stops accepting new streams; the streams already open go on.
    void stopListening();
    // Whether the last listenForClients listens, and why not when it does not.
    bool isListening() const { return m_listening; }
    QString listenError() const { return m_listenError; }

Q_SIGNALS:
    void extensionLoaded();
    void databaseConnected();
    void serverStatus(QString message);
    void stanzaSent(const QString &to, const QString &xml);

public Q_SLOTS:
    void listenForClients(int port);
    void listenForServers(int port);
    bool isReady(const QString &user, const QString &password);
    void close();
    void setLocalCertificate(const QString &path);
    void setPrivateKey(const QString &path);

protected:
    QSqlDatabase m_database;
    QString m_databaseName;
    QString m_databaseUser;
    QString m_databasePassword;
    ZVConfig m_config;

private:
    // The connect options of a request thread's connection: `base` with the
    // session's lock wait and the time limits of connecting and reading.
    QString sessionOptions(const QString &base) const;
    void guardStream(QSslSocket *socket);
    void acceptedOne(QTcpServer *listener);
    // A stream must complete its login within the setting login_timeout
    // (seconds), and at most streams_without_login_per_address streams of
    // one peer address may be without login: beyond, the oldest of them is
    // closed, so a station that logs in always gets its turn.
    void boundStreamWithoutLogin(QXmppIncomingClient *stream, QSslSocket *socket);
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
    // encrypted counts too.
    bool outputFits(QXmppIncomingClient *stream, QSslSocket *socket, qint64 more);
    void closeForOutput(QXmppIncomingClient *stream, QSslSocket *socket, qint64 pending);
    // Writes a stream error, ends the stream, and cuts off a peer that does
    // not take it within the grace.
    void endWithError(QXmppIncomingClient *stream, QSslSocket *socket, const QByteArray &error);
    // What the library writes itself (answers to pings, stanzas it routes
    // between stations) is looked at once a second.
    void sweepOutput();
    // Gives the memory of large buffers back to the system, shortly after
    // a stream that held them is gone.
    void trimSoon();
    void onClientDisconnected(const QString &jid);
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
    // On the event loop: writes serialised stanzas to the streams; true when
    // the addressee has a stream.
    bool deliverLocal(const QString &to, const QByteArray &data);
    // On the event loop: writes the answer of a request to the stream that
    // asked (`jid` its full JID), when it is still there; an answer to the
    // account's bare address goes to its other streams too, but for one
    // that took the asking stream's JID since.
    void deliverAnswer(QXmppIncomingClient *stream, const QString &jid, const QString &to, const QByteArray &data);
    // Closes a logged-in stream this process does not serve (its store is
    // held by another process) with a stream error: `see-other-host`
    // naming `host` where there is one to send it to, else `reset` (log in
    // again) or, where one process cannot serve it, `policy-violation`;
    // `text` says why. Nothing it sends from now on is handled.
    void closeElsewhere(QXmppIncomingClient *stream, const QString &host, const QString &text, bool again = true);
    // Whether anything listens to `stanzaSent` (the text is made only then).
    bool sentObserved() const;
    int deliverEach(const QList<QByteArray> &parts, const QStringList &bareJids, const QString &skip, QString *last);
    // The accounts among `bareJids` (but `skip`) with a logged-in stream;
    // callable from any thread.
    QStringList reachable(const QStringList &bareJids, const QString &skip) const;
    // The stanza serialised once, cut where its addressee goes (see
    // deliverEach).
    static QList<QByteArray> addresseeParts(QXmppStanza &stanza);
    // The request road hands a request's output to the streams through the
    // functions above.
    friend class SRequestRoad;

    // The logged-in streams of each account.
    QHash<QString, QList<QPointer<QXmppIncomingClient>>> m_online;
    // The same as JIDs, for the request threads: the full JIDs of each
    // account's logged-in streams.
    mutable QMutex m_streamsLock;
    QHash<QString, QStringList> m_streamJids;
    // Each logged-in account's address as an attribute value (see deliverEach).
    QHash<QString, QByteArray> m_addressBytes;
    // Each stream's last input (ms of m_uptime), for the inactivity bound
    // the library would otherwise keep with a timer per stream (whose
    // restart on every stanza costs time in the number of streams).
    QHash<QXmppIncomingClient *, qint64> m_lastInput;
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
    void closeIdleStreams();
    // The streams without login of each peer address, the oldest first.
    QHash<QString, QList<QPointer<QXmppIncomingClient>>> m_withoutLogin;
    // The streams without login of all addresses.
    QSet<QObject *> m_withoutLoginAll;
    // The stream whose login the library is announcing (see guardStream).
    QPointer<QXmppIncomingClient> m_connecting;
    qint64 m_outputLimit = 0;
    // The sockets past the limit at the last sweep, with their unsent output.
    QHash<QSslSocket *, qint64> m_pastOutputLimit;
    QTimer *m_outputSweep = nullptr;
    QTimer *m_trim = nullptr;
    bool m_listening = false;
    // New connections taken in this round of the event loop (see acceptedOne).
    int m_acceptedThisRound = 0;
    static constexpr int kAcceptsPerRound = 16;
    QString m_listenError;
    SLoginGate m_gate;
    XEP0199Ping m_ping;
    SPersonManager *m_personManager = nullptr;
    QXmppLogger *m_logger = nullptr; // the server's own (see writeToStream)
    SRequestRoad *m_road = nullptr;
};

// What areas add to every server of the process, in-band and out-of-band,
// right after the login gate and the ping; one function per area, called
// once by each server as it is made.
void registerStaffServerExtensions(Server &server); // the user accounts
