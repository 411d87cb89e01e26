#pragma once

// server/: the wiring, and nothing else. It may use every room; no room
// uses it (docs/architecture.md).

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <QXmppServer.h>

#include "frame/shost.h"
#include "protocol/zvconfig.h"
#include "streams/passwordchecker.h"
#include "streams/slogingate.h"
#include "streams/xep0199ping.h"

class QDomElement;
class QXmppStanza;
class QXmppServerExtension;
class QXmppStream;
class SPersonManager;
class SRequestRoad;
class SStreams;
class SStreamsRelay;
class SWorkerPool;
class SLoginPace;
namespace ZVMariaDb {
class SessionsDeadline;
}

// The XMPP server both servers of the process derive from: the one database
// connection every handler uses, the stored database credentials, the login
// gate, the ping, the extensions areas add to every server (the user
// accounts), and the send seam through which every stanza of our handlers
// leaves.
class Server : public QXmppServer, public SHost
{
    Q_OBJECT
    Q_PROPERTY(QString domain READ domain WRITE setDomain)
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // The server's shared connection (a handle on the same connection); on
    // a worker thread, that thread's own connection to the same database.
    QSqlDatabase database() const override;
    QString databaseName() const override { return m_databaseName; }
    QString databaseUser() const override { return m_databaseUser; }
    QString databasePassword() const override { return m_databasePassword; }

    // The configuration the server was started with (empty before start);
    // settings with defaults read through ZVConfig::setting.
    const ZVConfig &config() const override { return m_config; }
    void setConfig(const ZVConfig &config);
    // The key the account passwords are encrypted with in user_tb.
    QString passwordKey() const override;

    // True for the out-of-band registration server: it creates accounts and
    // never changes an existing one.
    bool isRegistrationServer() const override { return false; }

    SPersonManager *personManager() const override { return m_personManager; }
    // None but in the in-band server.
    SEntityRegistry *registry() const override { return nullptr; }
    QObject *object() override { return this; }
    QString domain() const override { return QXmppServer::domain(); }
    void addExtension(QXmppServerExtension *extension) override { QXmppServer::addExtension(extension); }

    // Adds an extension of an area behind those already added; the server
    // owns it (see the registration functions below).
    void addServerExtension(QXmppServerExtension *extension);

    // Sends a stanza through the library. Every stanza our handlers send
    // goes through here; `stanzaSent` is emitted only when connected.
    bool sendStanza(const QXmppStanza &stanza) override;
    bool sendSerialised(const QString &to, const QByteArray &data) override;
    // Sends one stanza to each of the accounts (bare JIDs) that have a
    // logged-in stream, re-addressed to each; it is serialised only once.
    // An account equal to `skip` is left out. Returns how many accounts were
    // reached. Afterwards the stanza's `to` is the last account it was
    // addressed to (unchanged when none).
    int sendToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip = QString()) override;
    // Whether a JID of this server has a logged-in stream (a full JID: that
    // stream; a bare one: any stream of the account); callable from any thread.
    bool hasStream(const QString &jid) const override;
    bool sendAnywhere(const QXmppStanza &stanza) override;
    int sendToEachAnywhere(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip = QString()) override;
    // From now on the accounts logged in here are reached from the other
    // processes over the database, as the place `address` (see
    // SStreamsRelay); a clean stop ends it.
    void startRelay(const QString &address, int leaseSeconds, const QString &run = QString());
    // This start of the process (a random id): the run that holds its
    // stores and whose database sessions are noted (see noteSessions).
    QString run() const { return m_run; }
    void stopRelay();
    SStreamsRelay *relay() const override { return m_relay; }
    void runServerJob(const QString &line, std::function<void()> job) override;

    // The road of the stations' requests: threads, lanes, shares, answers
    // (see SRequestRoad).
    SRequestRoad *road() const override { return m_road; }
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
    // A stop has begun: the logins waiting for their password look-up are
    // answered as a temporary failure now, and every login from now on at
    // once (see SLoginWaits); the login threads' sessions are ended once
    // `boundMs` have passed (one still waiting for the database then).
    void stopLogins(int boundMs);
    // The threads that run stations' reads (searches, reports), beside the
    // order road (none with request_threads at 0).
    SWorkerPool *readers() const;
    // Runs a request of a station off the event loop (see SRequestRoad::run):
    // `read` on the readers; else as a write in the lanes of the `stores`,
    // or without stores as the sender's own (presence, roster) in its lane.
    void runRequest(const QString &from, std::function<void()> job, bool read = false,
                    const QStringList &stores = QStringList()) override;
    // Runs the handling of a stanza off the event loop (see
    // SRequestRoad::runStanza); false without workers (the caller handles
    // it itself).
    bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read = false) override;
    // The same for a request whose rows of several stores may be written
    // apart, one part per store: `partJob` handles one part.
    bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read,
                   std::function<void(const QDomElement &)> partJob) override;
    // Requests handed to the workers and not yet done.
    int requestsInFlight() const;
    // The logged-in stream of a full JID (the latest of two that share it),
    // on the event loop; null when none.
    QXmppStream *streamOf(const QString &jid) const;

    // Stops accepting new streams; the streams already open go on.
    void stopListening();
    // Whether a stream still has output waiting to be handed to its socket
    // (a large answer being written in pieces), on the event loop.
    bool outputWaiting() const;
    // Whether the last listenForClients listens, and why not when it does not.
    bool isListening() const;
    QString listenError() const;
    // What the password look-ups of logins use (see PasswordChecker).
    const SLoginAccess &loginAccess() const { return m_loginAccess; }
    // What refused logins cost their address (see SLoginPace).
    SLoginPace *loginPace() const;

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
    // From now on each database session of a worker thread (a request's,
    // a login's, the relay's, the holds') is noted under this run, as it is
    // made: a process that takes a store over from this run, once its
    // lease lapsed, ends them before it serves the store (see
    // SStoreHolds::fence). Before the threads' first connection.
    void noteSessions() { m_noteSessions = true; }

    QSqlDatabase m_database;
    QString m_databaseName;
    QString m_databaseUser;
    QString m_databasePassword;
    ZVConfig m_config;

private:
    // The connect options of a request thread's connection: `base` with the
    // session's lock wait and the time limits of connecting and reading.
    QString sessionOptions(const QString &base) const;
    // The session group of the login threads' connections: a part of the
    // server's own.
    QString loginGroup() const;
    // Whether anything listens to `stanzaSent` (the text is made only then).
    bool sentObserved() const;
    // A stanza as the library would write it; an error answer carries its
    // <error> element.
    static QByteArray serialise(const QXmppStanza &stanza);
    // Writes a serialised stanza to the streams of an account of this
    // server here (see sendStanza); true when the addressee has a stream.
    bool deliverHere(const QString &to, const QByteArray &data);

    // The client streams: who is logged in where, writing to them, their
    // bounds (see SStreams).
    SStreams *m_streams = nullptr;
    // Delivery to the streams of other processes (see SStreamsRelay).
    SStreamsRelay *m_relay = nullptr;
    SLoginGate m_gate;
    XEP0199Ping m_ping;
    SLoginAccess m_loginAccess;
    SLoginWaits m_loginWaits;
    std::unique_ptr<ZVMariaDb::SessionsDeadline> m_loginsDeadline;
    SPersonManager *m_personManager = nullptr;
    SRequestRoad *m_road = nullptr;
    const QString m_run;
    bool m_noteSessions = false;
};

