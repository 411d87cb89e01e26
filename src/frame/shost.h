#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include "protocol/zvconfig.h"

class QDomElement;
class QObject;
class QSqlDatabase;
class QXmppServer;
class QXmppServerExtension;
class QXmppStanza;
class QXmppStream;
class SEntityRegistry;
class SPersonManager;
class SRequestRoad;
class SStreamsRelay;

// What a handler gets of the server it runs in: the database connection,
// the configuration, the road its requests run on and the one seam every
// stanza it sends leaves through. The servers of the process implement it;
// the frame and the areas know the server only as this.
class SHost
{
public:
    virtual ~SHost();

    // The server as a QObject: the parent of the handlers, and the object
    // whose thread is the event loop.
    virtual QObject *object() = 0;

    // The server's shared connection; on a request thread, that thread's own
    // connection to the same database.
    virtual QSqlDatabase database() const = 0;
    virtual QString databaseName() const = 0;
    virtual QString databaseUser() const = 0;
    virtual QString databasePassword() const = 0;
    // The configuration the server was started with (empty before start).
    virtual const ZVConfig &config() const = 0;
    virtual QString domain() const = 0;
    // The key the account passwords are encrypted with in user_tb.
    virtual QString passwordKey() const = 0;
    // True for the out-of-band registration server: it creates accounts and
    // never changes an existing one.
    virtual bool isRegistrationServer() const = 0;

    virtual SPersonManager *personManager() const = 0;
    // The entity extensions and handlers of the in-band server; null in a
    // server that has none (the registration server).
    virtual SEntityRegistry *registry() const = 0;
    // Adds an extension to the server's dispatch, behind those already added.
    virtual void addExtension(QXmppServerExtension *extension) = 0;

    // Sends a stanza: every stanza of our handlers leaves through here.
    virtual bool sendStanza(const QXmppStanza &stanza) = 0;
    // The same for a stanza the caller wrote itself, as the library would
    // write it, to an account of this server (a large answer built once,
    // in its final form, as it was read).
    virtual bool sendSerialised(const QString &to, const QByteArray &data) = 0;
    // Sends one stanza to each account (bare JID) with a logged-in stream but
    // `skip`; returns how many were reached.
    virtual int sendToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip = QString()) = 0;
    // Whether a JID of this server has a logged-in stream; any thread.
    virtual bool hasStream(const QString &jid) const = 0;
    // The same as sendStanza and sendToEach for what goes to a person (a
    // chat message, a thread's push, a presence): an account logged in to
    // another process over the same database is reached there too. On a
    // request thread (the event loop reaches this process's streams only).
    // sendAnywhere is false when the addressee has a stream nowhere (a
    // message to a full JID reaches the account's other streams when that
    // one is gone).
    virtual bool sendAnywhere(const QXmppStanza &stanza) = 0;
    virtual int sendToEachAnywhere(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip = QString()) = 0;

    // Delivery to the other processes over the database, and which streams
    // each process has (see SStreamsRelay).
    virtual SStreamsRelay *relay() const = 0;
    // Runs a job of the server's own (no station's request: it takes no
    // store and holds no stream) off the event loop, after the earlier such
    // jobs of `line`; on the event loop when there are no request threads.
    virtual void runServerJob(const QString &line, std::function<void()> job) = 0;

    // The road of the stations' requests (see SRequestRoad).
    virtual SRequestRoad *road() const = 0;
    // Runs a request of a station off the event loop: `read` on the readers;
    // else as a write in the lanes of `stores`, or without stores as the
    // sender's own in its lane.
    virtual void runRequest(const QString &from, std::function<void()> job, bool read = false,
                            const QStringList &stores = QStringList()) = 0;
    // Runs the handling of a stanza off the event loop; false without
    // workers (the caller handles it itself).
    virtual bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read = false) = 0;
    // The same for a request whose rows of several stores may be written
    // apart, one part per store: `partJob` handles one part.
    virtual bool runStanza(const QDomElement &stanza, std::function<void()> job, bool read,
                           std::function<void(const QDomElement &)> partJob) = 0;

    // The host of a library extension's server; null when it has none.
    static SHost *of(QXmppServer *server);
};
