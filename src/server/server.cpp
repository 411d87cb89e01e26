#include "server/server.h"

#include "access/saccess.h"
#include "frame/sentityregistry.h"

#include <QDebug>
#include <QDomElement>
#include <QHostAddress>
#include <QMetaMethod>
#include <QSet>
#include <QSqlError>
#include <QThread>
#include <QUuid>
#include <QXmlStreamWriter>

#include <QXmppIncomingClient.h>
#include <QXmppIq.h>
#include <QXmppMessage.h>
#include <QXmppPresence.h>
#include <QXmppStanza.h>
#include <QXmppUtils.h>

#include "access/sreadcache.h"
#include "database/zvdatabase.h"
#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvmemory.h"
#include "frame/shandler.h"
#include "frame/spersonmanager.h"
#include "road/srelayedrequests.h"
#include "road/srequestroad.h"
#include "road/sunservediq.h"
#include "road/sworkerpool.h"
#include "streams/sstreamguard.h"
#include "streams/sstreams.h"
#include "streams/sstreamsrelay.h"

Server::Server(QObject *parent)
    : QXmppServer(parent), m_run(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // The heaps of the threads to come keep little of what they free.
    ZVMemory::setUp();
    // Before any connection writes: the caches of store access and store
    // settings learn of every write to their tables.
    SReadCache::watchWrites();
    // Presence, roster and vCard services share one person registry.
    m_personManager = new SPersonManager(this);
    // The streams, and the road from a stanza to its answer, which writes
    // to them; the road's threads each reach the database on a connection
    // of their own (see database()).
    m_streams = new SStreams(this, m_config);
    m_road = new SRequestRoad(this, m_streams, &m_gate, m_config, [this] { return database(); });
    m_streams->setLoggedIn([this](const QString &jid, QXmppIncomingClient *stream, const QString &key) {
        m_road->loggedIn(jid, stream, key);
    });
    m_streams->setAtOutputEnd(&SWorkerPool::atOutputEnd);
    SStreams::SentWatch watch;
    watch.owner = this;
    watch.observed = [](const QObject *server) { return static_cast<const Server *>(server)->sentObserved(); };
    watch.sent = [](QObject *server, const QString &to, const QString &xml) {
        Q_EMIT static_cast<Server *>(server)->stanzaSent(to, xml);
    };
    m_streams->setSentWatch(watch);
    // The relay's thread reaches the database on a connection of its own,
    // closed as the thread ends.
    m_relay = new SStreamsRelay(m_streams, [this] { return database(); }, [] { SWorkerPool::runThreadCleanups(); });
    m_relay->setParent(this);
    m_streams->setRelay(m_relay);
    // The password look-ups of logins: this server's connection (a login
    // thread's own there), its key, its login threads.
    m_loginAccess.database = [this] { return database(); };
    m_loginAccess.passwordKey = [this] { return passwordKey(); };
    m_loginAccess.runOnLoginThread = [this](const QString &station, std::function<void()> job,
                                            std::function<void()> done) {
        SWorkerPool *pool = loginWorkers();
        if (!pool)
            return false;
        pool->run(station, std::move(job), std::move(done));
        return true;
    };
    m_loginAccess.waits = &m_loginWaits;
    // A check waits for a place of its account at its stream's address.
    m_loginAccess.admit = &SStreamGuard::admitLoginCheck;
    // Every stanza of ours leaves through sendStanza, the ping's and the
    // unserved request's answers too.
    const auto send = [this](const QXmppStanza &stanza) { return sendStanza(stanza); };
    m_ping.setSend(send);
    // Whether a pinged address has a stream: here, else on another process
    // (a read of the database, off the event loop).
    m_ping.setHere([this](const QString &jid) { return m_streams->hasStream(jid); });
    m_ping.setAnywhere([this](const QString &line, std::function<void()> job) { runServerJob(line, std::move(job)); },
                       [this](const QString &jid, bool *ok) {
                           if (!m_relay->isRunning()) {
                               *ok = true;
                               return false;
                           }
                           return m_relay->reachable(database(), jid, ok);
                       });
    m_ping.setAccount([this](const QString &jid, bool *ok) {
        bool failed = false;
        const bool exists = !SStoreAccess::storedAccount(database(), jid, &failed).isEmpty();
        *ok = !failed;
        return exists;
    });
    // The gate goes first: nothing of a stream without login gets past it.
    addExtension(&m_gate);
    addExtension(&m_ping);
    addExtension(m_road->relayedRequests());
    addServerExtension(new SUnservedIq(send));
    registerStaffServerExtensions(*this);
}

void Server::addServerExtension(QXmppServerExtension *extension)
{
    extension->setParent(this);
    addExtension(extension);
}

void Server::setConfig(const ZVConfig &config)
{
    // Threads that init starts read the configuration at once (the card
    // recorder's first look), and the start sets it again: an equal one is
    // not written over what they may be reading.
    if (config.isValid() != m_config.isValid() || config.object() != m_config.object())
        m_config = config;
    m_streams->configure();
}

int Server::sendToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip)
{
    int posted = 0;
    if (m_road->postToEach(stanza, bareJids, skip, &posted))
        return posted;
    // Serialised where the stanza is made: on a worker, on the worker's
    // time; the event loop only hands the bytes to the streams.
    QList<QByteArray> parts;
    if (QThread::currentThread() != thread())
        parts = SStreams::addresseeParts(stanza);
    int reached = 0;
    QString last;
    auto deliver = [&] {
        if (parts.isEmpty())
            parts = SStreams::addresseeParts(stanza);
        reached = m_streams->deliverEach(parts, bareJids, skip, &last);
    };
    if (!SWorkerPool::handOver(this, deliver)) {
        // Serialised only when an addressee has a stream.
        for (const QString &bare : bareJids) {
            if (bare != skip && m_streams->isOnline(bare)) {
                deliver();
                break;
            }
        }
    }
    if (!last.isEmpty())
        stanza.setTo(last);
    return reached;
}

Server::~Server()
{
    stopWorkers();
    // The relay's thread ends while the server it reaches the database through is whole.
    m_relay->stop();
    QXmppServer::close();
    // No parse thread reports to a stream of this server once it is gone.
    SStreamGuard::waitForParses();
}

void Server::refuseRequests()
{
    m_gate.setStopping(true);
}

SLoginPace *Server::loginPace() const
{
    return m_streams->loginPace();
}

QString Server::loginGroup() const
{
    return ZVMariaDb::sessionGroup(m_database) + QStringLiteral("/logins");
}

void Server::stopLogins(int boundMs)
{
    if (m_loginWaits.stopping())
        return;
    m_loginWaits.stop();
    // What the login threads still do (a look-up answered meanwhile, the
    // stores of a login that got in before) waits for the database this
    // long at most.
    if (!ZVMariaDb::sessionGroup(m_database).isEmpty())
        m_loginsDeadline = std::make_unique<ZVMariaDb::SessionsDeadline>(boundMs, loginGroup(),
                                                                         QStringLiteral("a login"));
}

namespace {
// A worker thread's own connection, as last looked up (by the name of the
// connection it is made like): a request asks for it many times.
struct WorkerConnection
{
    QString base;
    QSqlDatabase db;
};
thread_local WorkerConnection t_connection;
}

QSqlDatabase Server::database() const
{
    if (QThread::currentThread() == thread())
        return m_database;
    const QString base = m_database.connectionName();
    if (t_connection.db.isValid() && t_connection.base == base) {
        if (!t_connection.db.isOpen())
            t_connection.db.open();
        return t_connection.db;
    }
    // A worker thread: its own connection, made like the shared one.
    const QString name = base + QStringLiteral("@worker-") + QString::number(quintptr(QThread::currentThreadId()));
    if (!QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::cloneDatabase(base, name);
        // The request threads' connections run without autocommit: a
        // request's writes then begin their transaction with the first of
        // them, where a START TRANSACTION would cost a round trip of its own
        // (reads and the other threads' connections commit as before).
        const bool requests = m_road && SWorkerPool::current() && SWorkerPool::current() == m_road->workers()
            && ZVMariaDb::isOwnDriver(db);
        QString options = sessionOptions(db.connectOptions());
        if (requests)
            options += QStringLiteral(";ZV_IMPLICIT_TRANSACTIONS=1");
        db.setConnectOptions(options);
        // A login thread's sessions are a part of the server's: a stop
        // ends them after a step of its own (see stopLogins), not after the
        // answer time of the requests.
        if (m_road && SWorkerPool::current() && SWorkerPool::current() == m_road->loginWorkers()
            && !ZVMariaDb::sessionGroup(m_database).isEmpty())
            ZVMariaDb::setSessionGroup(db, loginGroup());
        if (m_noteSessions)
            ZVMariaDb::noteSessions(db,
                                    // Never held up for long (a backup that holds
                                    // every commit, a global read lock): the
                                    // session then goes on unnoted.
                                    QStringLiteral("SET STATEMENT max_statement_time = 0.5, lock_wait_timeout = 1, "
                                                   "innodb_lock_wait_timeout = 1 FOR INSERT INTO run_session_tb (run, "
                                                   "slot, session, noted_on) VALUES (?, ?, %1, UTC_TIMESTAMP(3)) ON DUPLICATE "
                                                   "KEY UPDATE session = VALUES(session), noted_on = VALUES(noted_on)")
                                        .arg(QLatin1String(ZVSql::kSessionOf)),
                                    {m_run, name});
        if (!db.open())
            qDebug() << "worker database connection failed:" << db.lastError().text();
        if (requests) {
            // The reads' transaction such a connection leaves open ends
            // once the thread is idle (no job for a moment), and after a
            // job once it is open 50 ms, on a thread that never idles.
            SWorkerPool::addThreadJobEnd([name](bool idle) {
                if (QSqlDatabase::contains(name))
                    ZVMariaDb::endOpenRead(QSqlDatabase::database(name, false), idle ? 0 : 50);
            });
        }
        SWorkerPool::addThreadCleanup([name] {
            if (t_connection.db.connectionName() == name)
                t_connection = WorkerConnection();
            if (!QSqlDatabase::contains(name))
                return;
            zvForgetPrepared(QSqlDatabase::database(name, false));
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        });
        // A thread long without work keeps no prepared statements.
        SWorkerPool::addThreadIdleRelease([name] {
            if (!QSqlDatabase::contains(name))
                return;
            const QSqlDatabase kept = QSqlDatabase::database(name, false);
            zvForgetPrepared(kept);
            ZVMariaDb::closeKeptStatements(kept);
        });
        t_connection = {base, db};
        return db;
    }
    QSqlDatabase db = QSqlDatabase::database(name, false);
    if (!db.isOpen())
        db.open();
    t_connection = {base, db};
    return db;
}

QString Server::sessionOptions(const QString &base) const
{
    // A statement waits for a lock at most the setting's seconds (row locks
    // and table or metadata locks alike), and for the database itself at
    // most the read time: never longer than a station's read may run. A
    // transaction reads what is committed at each statement (a request's
    // writes are one transaction: a check it makes after its first write
    // sees a row another process stored meanwhile, as it would alone); a
    // read that needs one moment's rows says so itself.
    const int lockWait = m_config.databaseLockWaitSeconds();
    const int read = m_config.requestReadSeconds();
    QStringList options;
    for (const QString &o : base.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString key = o.section(QLatin1Char('='), 0, 0).trimmed();
        if (key != QLatin1String("MYSQL_INIT_COMMAND") && !key.endsWith(QLatin1String("_TIMEOUT")))
            options << o.trimmed();
    }
    options << QStringLiteral("MYSQL_INIT_COMMAND=SET SESSION lock_wait_timeout=%1, innodb_lock_wait_timeout=%1, "
                              "tx_isolation='READ-COMMITTED'")
                   .arg(lockWait)
            << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(qMin(read, 10))
            << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(read)
            << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(read);
    return options.join(QLatin1Char(';'));
}

void Server::startWorkers(int threads)
{
    m_road->start(threads);
}

void Server::startLoginWorkers(int threads)
{
    m_road->startLoginThreads(threads);
}

void Server::stopWorkers()
{
    if (m_road)
        m_road->stop();
    // The login threads have ended: nothing of them waits any more.
    m_loginsDeadline.reset();
}

SWorkerPool *Server::workers() const
{
    return m_road->workers();
}

SWorkerPool *Server::readers() const
{
    return m_road->readers();
}

SWorkerPool *Server::loginWorkers() const
{
    return m_road->loginWorkers();
}

int Server::requestsInFlight() const
{
    return m_road->inFlight();
}

void Server::runRequest(const QString &from, std::function<void()> job, bool read, const QStringList &stores)
{
    m_road->run(from, std::move(job),
                read ? SRequestRoad::Read : stores.isEmpty() ? SRequestRoad::Account : SRequestRoad::Write, stores);
}

void Server::runServerJob(const QString &line, std::function<void()> job)
{
    if (SWorkerPool *pool = workers())
        pool->run(line, std::move(job), {});
    else
        job();
}

bool Server::runStanza(const QDomElement &stanza, std::function<void()> job, bool read)
{
    return m_road->runStanza(stanza, std::move(job), read);
}

bool Server::runStanza(const QDomElement &stanza, std::function<void()> job, bool read,
                       std::function<void(const QDomElement &)> partJob)
{
    return m_road->runStanza(stanza, std::move(job), read, std::move(partJob));
}

bool Server::hasStream(const QString &jid) const
{
    return m_streams->hasStream(jid);
}

QXmppStream *Server::streamOf(const QString &jid) const
{
    return m_streams->streamOf(jid);
}

QString Server::passwordKey() const
{
    return m_config.setting(QStringLiteral("password_key"));
}

QByteArray Server::serialise(const QXmppStanza &stanza)
{
    QByteArray data;
    QXmlStreamWriter writer(&data);
    stanza.toXml(&writer);
    // An answer of type error never leaves without its <error> element.
    if (const auto *iq = dynamic_cast<const QXmppIq *>(&stanza)) {
        // Whether it has one is read from the text written: the library
        // keeps "no condition" as a value outside its enumeration, which an
        // optimising compiler may take for impossible.
        if (iq->type() == QXmppIq::Error && !data.contains("<error")) {
            qDebug() << "error answer without a reason:" << iq->id();
            const QByteArray error = SHandler::defaultErrorXml();
            if (data.endsWith("</iq>"))
                data.insert(data.size() - 5, error);
            else if (data.endsWith("/>"))
                data = data.left(data.size() - 2) + '>' + error + "</iq>";
        }
    }
    return data;
}

bool Server::deliverHere(const QString &to, const QByteArray &data)
{
    bool posted = false;
    if (m_road->post(to, data, &posted))
        return posted;
    // From any other worker: the streams belong to the event loop. The
    // worker waits, so the stanza is sent in the order the handler meant.
    bool sent = false;
    auto deliver = [&] { sent = m_streams->deliverLocal(to, m_road->answeredHere(to, data)); };
    if (!SWorkerPool::handOver(this, deliver))
        deliver();
    return sent;
}

bool Server::sendStanza(const QXmppStanza &stanza)
{
    // Serialised here, on the caller's thread (a worker's time, not the
    // event loop's), as the library would serialise it.
    const QByteArray data = serialise(stanza);
    const QString to = stanza.to();
    const bool local = QXmppUtils::jidToDomain(to) == domain() && to != domain();
    if (local)
        return sendSerialised(to, data);
    // Anywhere else: the library's routing, on the event loop. The worker
    // waits, so the stanza is sent in the order the handler meant.
    bool sent = false;
    auto deliver = [&] {
        sent = sendPacket(stanza);
        if (sentObserved())
            Q_EMIT stanzaSent(to, QString::fromUtf8(data));
    };
    if (!SWorkerPool::handOver(this, deliver))
        deliver();
    return sent;
}

bool Server::sendSerialised(const QString &to, const QByteArray &data)
{
    return deliverHere(to, data);
}

void Server::startRelay(const QString &address, int leaseSeconds, const QString &run)
{
    m_relay->start(address, leaseSeconds, run);
}

void Server::stopRelay()
{
    m_relay->stop();
}

namespace {
// Stores the copies of `stanza` for other processes; false when the
// database refused. A stream here that tells another process it is
// available is first among this process's streams there: were this
// process killed before its relay wrote it, the friend would see it online
// for good.
bool storeCopies(SStreamsRelay *relay, QSqlDatabase db, const QXmppStanza &stanza,
                 const QVector<SStreamsRelay::Copy> &copies)
{
    const auto *presence = dynamic_cast<const QXmppPresence *>(&stanza);
    if (presence && presence->type() == QXmppPresence::Available && !relay->publishStream(db, stanza.from()))
        return false;
    return relay->store(db, copies);
}

// A chat message to a full JID whose stream is gone goes to the account's
// other streams (RFC 6121 8.5.3.2.1).
bool isChatMessage(const QXmppStanza &stanza)
{
    const auto *message = dynamic_cast<const QXmppMessage *>(&stanza);
    return message && (message->type() == QXmppMessage::Chat || message->type() == QXmppMessage::Normal);
}
}

bool Server::sendAnywhere(const QXmppStanza &stanza)
{
    const QString to = stanza.to();
    const bool local = QXmppUtils::jidToDomain(to) == domain() && !QXmppUtils::jidToUser(to).isEmpty();
    // Here, or where the database can be asked only from a request thread.
    if (!local || m_streams->hasStream(to) || !m_relay->isRunning() || QThread::currentThread() == thread())
        return sendStanza(stanza);
    const QByteArray data = serialise(stanza);
    const QString bare = QXmppUtils::jidToBareJid(to);
    const QString resource = QXmppUtils::jidToResource(to);
    const bool orBare = isChatMessage(stanza);
    if (orBare && !resource.isEmpty() && m_streams->hasStream(bare))
        return deliverHere(bare, data);
    bool ok = false;
    const QList<SStreamsRelay::Place> places = m_relay->placesOf(database(), {bare}, &ok);
    bool reached = false;
    QVector<SStreamsRelay::Copy> copies;
    for (const SStreamsRelay::Place &p : places) {
        const QString addressee = resource.isEmpty() ? p.account : p.account + QLatin1Char('/') + resource;
        if (p.place != m_relay->place()) {
            copies.append({p.place, addressee, data});
            continue;
        }
        // The account is here under the spelling it is stored with.
        reached = deliverHere(addressee, data) || (orBare && deliverHere(p.account, data)) || reached;
    }
    if (!copies.isEmpty() && storeCopies(m_relay, database(), stanza, copies))
        reached = true;
    return reached;
}

int Server::sendToEachAnywhere(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip)
{
    QStringList away;
    for (const QString &bare : bareJids)
        if (bare != skip && !bare.isEmpty() && !m_streams->hasStream(bare) && !away.contains(bare))
            away << bare;
    const QString to = stanza.to();
    int reached = sendToEach(stanza, bareJids, skip);
    if (away.isEmpty() || !m_relay->isRunning() || QThread::currentThread() == thread())
        return reached;
    bool ok = false;
    const QList<SStreamsRelay::Place> places = m_relay->placesOf(database(), away, &ok);
    if (places.isEmpty())
        return reached;
    const QString last = stanza.to();
    stanza.setTo(to);
    const QList<QByteArray> parts = SStreams::addresseeParts(stanza);
    stanza.setTo(last);
    QVector<SStreamsRelay::Copy> copies;
    QSet<QString> accounts;
    for (const SStreamsRelay::Place &p : places) {
        if (p.account == skip)
            continue;
        const QByteArray address = p.account.toHtmlEscaped().toUtf8();
        const QByteArray data = parts.size() > 1 ? parts.at(0) + address + parts.at(1) : parts.at(0);
        if (p.place == m_relay->place()) {
            if (deliverHere(p.account, data))
                accounts.insert(p.account);
            continue;
        }
        copies.append({p.place, p.account, data});
        accounts.insert(p.account);
    }
    if (!copies.isEmpty() && !storeCopies(m_relay, database(), stanza, copies))
        return reached;
    return reached + accounts.size();
}

bool Server::sentObserved() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&Server::stanzaSent);
    return isSignalConnected(signal);
}

void Server::listenForClients(int port)
{
    qDebug() << "listen for client: " << port;
    const bool ok = m_streams->listen(port);
    Q_EMIT serverStatus(ok ? QStringLiteral("STARTED") : QStringLiteral("FAILED"));
}

void Server::stopListening()
{
    m_streams->stopListening();
}

bool Server::outputWaiting() const
{
    return m_streams->outputWaiting();
}

bool Server::isListening() const
{
    return m_streams->isListening();
}

QString Server::listenError() const
{
    return m_streams->listenError();
}

void Server::listenForServers(int port)
{
    if (port >= 0 && port <= 65535)
        QXmppServer::listenForServers(QHostAddress::Any, quint16(port));
}

bool Server::isReady(const QString &user, const QString &password)
{
    return testConnection(user, password);
}

void Server::close()
{
    m_streams->closed();
    QXmppServer::close();
    Q_EMIT serverStatus(QStringLiteral("IDLE"));
}

void Server::setLocalCertificate(const QString &path)
{
    QXmppServer::setLocalCertificate(path);
}

void Server::setPrivateKey(const QString &path)
{
    QXmppServer::setPrivateKey(path);
}
