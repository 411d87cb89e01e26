#include "server/server.h"

#include <QSslSocket>
#include <cmath>
#include <QXmlStreamWriter>

#include <QXmppIncomingClient.h>
#include <QXmppIq.h>
#include <QXmppUtils.h>

#include <QDebug>
#include <QDomElement>
#include <QHostAddress>
#include <QMetaMethod>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QTcpServer>
#include <QXmlStreamWriter>

#include <QXmppLogger.h>
#include <QXmppStanza.h>

#include "database/zvdatabase.h"
#include "database/zvmariadb.h"
#include "protocol/zvlog.h"
#include "server/shandler.h"
#include "server/sreadcache.h"
#include "server/spersonmanager.h"
#include "server/sstreamguard.h"
#include "server/sworkerpool.h"
#include "database/zvquerycache.h"

namespace {
// A stream's socket, as the library's own code reaches it.
struct StreamSocket : QXmppStream
{
    using QXmppStream::socket;
};

// Properties a client stream carries: its peer address, and that it logged in.
const char kPeerProperty[] = "zvPeerAddress";
const char kLoggedInProperty[] = "zvLoggedIn";
const char kClosingProperty[] = "zvClosing";

// Closes a stream that never logged in: no waiting for a peer that may
// never read what is still to be written.
void closeWithoutLogin(QXmppIncomingClient *stream)
{
    stream->setProperty(kClosingProperty, true);
    stream->disconnectFromHost();
    if (QSslSocket *socket = stream->findChild<QSslSocket *>())
        socket->abort();
}

// The library's lines about this server and its streams, handed on to the
// process-wide logger. A login name is part of a stream's JID and so of
// every traffic line; the out-of-band login name is JSON, which the traffic
// lines carry with escaped quotes. Unescaped, the process-wide masking
// recognises a secret member in it like in any other JSON text.
class ServerLogger : public QXmppLogger
{
public:
    explicit ServerLogger(QObject *parent) : QXmppLogger(parent)
    {
        setLoggingType(QXmppLogger::SignalLogging);
        setMessageTypes(QXmppLogger::AnyMessage);
        // The unescaping, the masking and the writing are the log writer
        // thread's.
        connect(this, &QXmppLogger::message, this, [](QXmppLogger::MessageType type, const QString &text) {
            ZVLog::logLibraryLine(type, text);
        });
    }
};
}

Server::Server(QObject *parent) : QXmppServer(parent)
{
    // Before any connection writes: the caches of store access and store
    // settings learn of every write to their tables.
    SReadCache::watchWrites();
    // Presence, roster and vCard services share one person registry.
    m_personManager = new SPersonManager(this);
    m_logger = new ServerLogger(this);
    setLogger(m_logger);
    // The gate goes first: nothing of a stream without login gets past it.
    addExtension(&m_gate);
    addExtension(&m_ping);
    registerStaffServerExtensions(*this);
    connect(this, &QXmppServer::clientConnected, this, &Server::onClientConnected);
    connect(this, &QXmppServer::clientDisconnected, this, &Server::onClientDisconnected);
}

void Server::addServerExtension(QXmppServerExtension *extension)
{
    extension->setParent(this);
    addExtension(extension);
}

bool Server::writeToStream(QXmppIncomingClient *stream, const QByteArray &first, const QByteArray &second,
                           const QByteArray &third)
{
    // As the library's own sendData: the "sent" line, then the bytes to a
    // connected socket. The line goes to the log writer in its pieces, to
    // be joined and decoded there: a change copied to every station of a
    // store is one such line per station, too much text to handle here.
    if (logger() != m_logger)
        return stream->sendData(first + second + third);
    ZVLog::logLibraryLine(QXmppLogger::SentMessage, first, second, third);
    QSslSocket *socket = (stream->*(&StreamSocket::socket))();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    qint64 written = socket->write(first);
    if (!second.isEmpty())
        written += socket->write(second);
    if (!third.isEmpty())
        written += socket->write(third);
    return written == first.size() + second.size() + third.size();
}

void Server::onClientConnected(const QString &jid)
{
    const QString bare = QXmppUtils::jidToBareJid(jid);
    QList<QPointer<QXmppIncomingClient>> &streams = m_online[bare];
    for (QXmppIncomingClient *c : findChildren<QXmppIncomingClient *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (c->jid() == jid) {
            c->setProperty(kLoggedInProperty, true);
            if (!streams.contains(c))
                streams.append(c);
        }
    }
    noteStreams(bare);
}

void Server::onClientDisconnected(const QString &jid)
{
    const QString bare = QXmppUtils::jidToBareJid(jid);
    auto it = m_online.find(bare);
    if (it == m_online.end())
        return;
    for (int i = it->size() - 1; i >= 0; --i) {
        QXmppIncomingClient *c = it->at(i);
        if (!c || c->jid() == jid)
            it->removeAt(i);
    }
    if (it->isEmpty()) {
        m_online.erase(it);
        m_addressBytes.remove(bare);
    }
    noteStreams(bare);
}

void Server::noteStreams(const QString &bare)
{
    QStringList jids;
    const auto it = m_online.constFind(bare);
    if (it != m_online.constEnd()) {
        for (const QPointer<QXmppIncomingClient> &c : *it)
            if (c)
                jids << c->jid();
    }
    QMutexLocker lock(&m_streamsLock);
    if (jids.isEmpty())
        m_streamJids.remove(bare);
    else
        m_streamJids.insert(bare, jids);
}

bool Server::hasStream(const QString &jid) const
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    QMutexLocker lock(&m_streamsLock);
    const auto it = m_streamJids.constFind(slash < 0 ? jid : jid.left(slash));
    if (it == m_streamJids.constEnd())
        return false;
    return slash < 0 || it->contains(jid);
}

namespace {
const QString kAddresseeMarker = QStringLiteral("zv-fan-out-addressee-3f9c1b");

// The stanza serialised once with a marker as the addressee, cut where the
// addressee goes: each copy gets its addressee spliced into the stanza's
// own `to` attribute. The first ` to="marker"` is that attribute: the start
// tag of the stanza comes before its payload, and an attribute value before
// it holds no bare quote. A payload holding the marker text stays as it is.
QList<QByteArray> addresseeParts(QXmppStanza &stanza)
{
    const QString original = stanza.to();
    stanza.setTo(kAddresseeMarker);
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    stanza.toXml(&writer);
    stanza.setTo(original);
    static const QByteArray attribute = QByteArrayLiteral(" to=\"") + kAddresseeMarker.toUtf8() + '"';
    const int at = xml.indexOf(attribute);
    if (at < 0)
        return {xml};
    const int valueAt = at + 5; // after ` to="`
    return {xml.left(valueAt), xml.mid(valueAt + kAddresseeMarker.size())};
}
}

namespace {
// An address as an attribute value: escaped as the XML writer escapes it
// (a JID of this server needs none, but a station's name comes from a row).
QByteArray attributeBytes(const QString &address)
{
    for (const QChar c : address) {
        if (c == QLatin1Char('&') || c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('"'))
            return address.toHtmlEscaped().toUtf8();
    }
    return address.toUtf8();
}
}

int Server::sendToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip)
{
    if (QThread::currentThread() != thread() && SWorkerPool::inJob()) {
        // From a request thread: the accounts with a stream are named and
        // the stanza serialised here; the event loop writes the copies with
        // the request's other output, in the order sent.
        QStringList reached;
        {
            QMutexLocker lock(&m_streamsLock);
            for (const QString &bare : bareJids)
                if (bare != skip && m_streamJids.contains(bare))
                    reached << bare;
        }
        if (reached.isEmpty())
            return 0;
        SWorkerPool::defer(this, [this, parts = addresseeParts(stanza), reached] {
            deliverEach(parts, reached, QString(), nullptr);
        });
        stanza.setTo(reached.last());
        return reached.size();
    }
    // Serialised where the stanza is made: on a worker, on the worker's
    // time; the event loop only hands the bytes to the streams.
    QList<QByteArray> parts;
    if (QThread::currentThread() != thread())
        parts = addresseeParts(stanza);
    int reached = 0;
    QString last;
    auto deliver = [&] {
        if (parts.isEmpty())
            parts = addresseeParts(stanza);
        reached = deliverEach(parts, bareJids, skip, &last);
    };
    if (!SWorkerPool::handOver(this, deliver)) {
        // Serialised only when an addressee has a stream.
        for (const QString &bare : bareJids) {
            if (bare != skip && m_online.contains(bare)) {
                deliver();
                break;
            }
        }
    }
    if (!last.isEmpty())
        stanza.setTo(last);
    return reached;
}

int Server::deliverEach(const QList<QByteArray> &parts, const QStringList &bareJids, const QString &skip,
                        QString *last)
{
    const bool observed = sentObserved();
    int reached = 0;
    for (const QString &bare : bareJids) {
        auto it = m_online.constFind(bare);
        if (it == m_online.constEnd() || bare == skip)
            continue;
        // The copy is written in its pieces, the addressee's between the
        // stanza's two parts (see addresseeParts): nothing is put together
        // here for each station.
        auto to = m_addressBytes.constFind(bare);
        if (to == m_addressBytes.constEnd())
            to = m_addressBytes.insert(bare, attributeBytes(bare));
        const bool split = parts.size() > 1;
        bool any = false;
        for (const QPointer<QXmppIncomingClient> &c : *it) {
            if (c && c->isConnected()) {
                if (split)
                    writeToStream(c, parts.at(0), *to, parts.at(1));
                else
                    writeToStream(c, parts.at(0));
                any = true;
            }
        }
        if (any) {
            ++reached;
            if (last)
                *last = bare;
            if (observed)
                Q_EMIT stanzaSent(bare, QString::fromUtf8(split ? parts.at(0) + *to + parts.at(1) : parts.at(0)));
        }
    }
    return reached;
}

Server::~Server()
{
    stopWorkers();
    QXmppServer::close();
}

QSqlDatabase Server::database() const
{
    if (QThread::currentThread() == thread())
        return m_database;
    // A worker thread: its own connection, made like the shared one.
    const QString name = m_database.connectionName() + QStringLiteral("@worker-")
        + QString::number(quintptr(QThread::currentThreadId()));
    if (!QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::cloneDatabase(m_database.connectionName(), name);
        db.setConnectOptions(sessionOptions(db.connectOptions()));
        if (!db.open())
            qDebug() << "worker database connection failed:" << db.lastError().text();
        SWorkerPool::addThreadCleanup([name] {
            if (!QSqlDatabase::contains(name))
                return;
            zvForgetPrepared(QSqlDatabase::database(name, false));
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        });
        return db;
    }
    QSqlDatabase db = QSqlDatabase::database(name, false);
    if (!db.isOpen())
        db.open();
    return db;
}

QString Server::sessionOptions(const QString &base) const
{
    // A statement waits for a lock at most the setting's seconds (row locks
    // and table or metadata locks alike), and for the database itself at
    // most the read time: never longer than a station's read may run.
    const int lockWait = m_config.databaseLockWaitSeconds();
    const double readLimit = m_config.setting(QStringLiteral("station_read_seconds")).toDouble();
    const int read = qMax(m_config.databaseReadTimeoutSeconds(), lockWait + int(std::ceil(qMax(0.0, readLimit))) + 2);
    QStringList options;
    for (const QString &o : base.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString key = o.section(QLatin1Char('='), 0, 0).trimmed();
        if (key != QLatin1String("MYSQL_INIT_COMMAND") && !key.endsWith(QLatin1String("_TIMEOUT")))
            options << o.trimmed();
    }
    options << QStringLiteral("MYSQL_INIT_COMMAND=SET SESSION lock_wait_timeout=%1, innodb_lock_wait_timeout=%1")
                   .arg(lockWait)
            << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(qMin(read, 10))
            << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(read)
            << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(read);
    return options.join(QLatin1Char(';'));
}

void Server::startWorkers(int threads)
{
    stopWorkers();
    if (threads > 0) {
        m_workers = new SWorkerPool(threads, this);
        // Half as many as the order road has: heavy reads share the
        // processors and the database with it, and the order road comes first.
        m_readers = new SWorkerPool(qMax(1, threads / 2), this, QStringLiteral("reader"));
        // No store's requests take more than half of either kind of thread:
        // what waits on one store's rows leaves the others' requests room.
        for (SWorkerPool *pool : {m_workers, m_readers})
            pool->setShare(qMax(1, pool->size() / 2));
    }
    startLoginWorkers(threads);
}

void Server::startLoginWorkers(int threads)
{
    if (m_loginWorkers) {
        m_loginWorkers->stop();
        delete m_loginWorkers;
        m_loginWorkers = nullptr;
    }
    // Logins have threads of their own: a storm of them does not queue
    // behind the order road, nor the order road behind it.
    if (threads > 0)
        m_loginWorkers = new SWorkerPool(qMin(threads, kLoginThreads), this, QStringLiteral("login"));
}

void Server::stopWorkers()
{
    for (SWorkerPool **pool : {&m_loginWorkers, &m_readers, &m_workers}) {
        if (!*pool)
            continue;
        (*pool)->stop();
        delete *pool;
        *pool = nullptr;
    }
}

void Server::runRequest(const QString &from, std::function<void()> job, bool read, const QStringList &stores)
{
    SWorkerPool *pool = read && m_readers ? m_readers : m_workers;
    if (!pool) {
        job();
        return;
    }
    m_gate.hold(from);
    pauseStream(from, true);
    ++m_inFlight;
    QPointer<Server> self(this);
    // A request counts against the stores it names, else against its
    // sender's account.
    QStringList groups;
    for (const QString &store : stores)
        if (!store.isEmpty())
            groups << store;
    const QString bare = QXmppUtils::jidToBareJid(from);
    bool learn = false;
    if (groups.isEmpty()) {
        // The stores the sender belongs to, as last read (on a request
        // thread); until they are known, its own account.
        QMutexLocker lock(&m_senderStoresLock);
        const auto it = m_senderStores.constFind(bare);
        learn = it == m_senderStores.constEnd() || it->read.hasExpired(kSenderStoresMs);
        if (it != m_senderStores.constEnd())
            groups = it->stores;
        if (learn)
            m_senderStores[bare].read.start(); // one request reads them
        if (groups.isEmpty())
            groups << bare;
    }
    pool->run(from, [this, job = std::move(job), from, bare, learn] {
        ZVMariaDb::takeWaitsGivenUp();
        if (learn)
            learnSenderStores(bare);
        job();
        if (const int n = ZVMariaDb::takeWaitsGivenUp())
            qWarning().noquote() << "request of" << from << "gave up waiting for the database:" << n
                                 << (n == 1 ? "statement" : "statements");
    }, [self, from] {
        if (!self)
            return;
        --self->m_inFlight;
        if (self->m_gate.release(from))
            self->pauseStream(from, false);
    }, groups);
}

void Server::learnSenderStores(const QString &bare)
{
    QSqlQuery q(database());
    q.prepare(QStringLiteral(
        "SELECT store FROM station_tb WHERE station=? UNION "
        "SELECT store FROM store_employee_tb WHERE employee=? AND (status IS NULL OR status <> 'DELETE') UNION "
        "SELECT store FROM store_tb WHERE owner=? OR store=? LIMIT 8"));
    for (int i = 0; i < 4; ++i)
        q.addBindValue(bare);
    QStringList stores;
    if (q.exec()) {
        while (q.next())
            if (!q.value(0).toString().isEmpty())
                stores << q.value(0).toString();
    }
    QMutexLocker lock(&m_senderStoresLock);
    if (m_senderStores.size() > 100000)
        m_senderStores.clear();
    SenderStores &entry = m_senderStores[bare];
    entry.stores = stores;
    entry.read.start();
}

QStringList Server::storesOf(const QDomElement &stanza)
{
    // The query's store and its rows' stores; a request naming more counts
    // against the first few of them.
    constexpr int kMost = 8;
    QStringList stores;
    const QDomElement query = stanza.firstChildElement();
    auto note = [&stores](const QDomElement &e) {
        const QString store = e.attribute(QStringLiteral("store"));
        if (!store.isEmpty() && !stores.contains(store))
            stores << store;
    };
    note(query);
    for (QDomElement row = query.firstChildElement(); !row.isNull() && stores.size() < kMost;
         row = row.nextSiblingElement())
        note(row);
    return stores;
}

bool Server::runStanza(const QDomElement &stanza, std::function<void()> job, bool read)
{
    if (!m_workers)
        return false;
    runRequest(stanza.attribute(QStringLiteral("from")), std::move(job), read, storesOf(stanza));
    return true;
}

void Server::pauseStream(const QString &jid, bool paused)
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    const auto it = m_online.constFind(slash < 0 ? jid : jid.left(slash));
    if (it == m_online.constEnd())
        return;
    for (const QPointer<QXmppIncomingClient> &c : *it)
        if (c && c->jid() == jid)
            if (auto *guard = c->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
                guard->setPaused(paused);
}

QString Server::passwordKey() const
{
    return m_config.setting(QStringLiteral("password_key"));
}

bool Server::sendStanza(const QXmppStanza &stanza)
{
    // Serialised here, on the caller's thread (a worker's time, not the
    // event loop's), as the library would serialise it.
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
    const QString to = stanza.to();
    const bool local = QXmppUtils::jidToDomain(to) == domain() && to != domain();
    if (local && QThread::currentThread() != thread() && SWorkerPool::inJob()) {
        // From a request thread, to an account of this server: written by
        // the event loop with the request's other output, in the order
        // sent. Sent means, as below, that the addressee has a stream.
        const bool sent = hasStream(to);
        SWorkerPool::defer(this, [this, to, data] { deliverLocal(to, data); });
        return sent;
    }
    // From any other worker: the streams belong to the event loop. The
    // worker waits, so the stanza is sent in the order the handler meant.
    bool sent = false;
    auto deliver = [&] {
        if (local) {
            sent = deliverLocal(to, data);
            return;
        }
        sent = sendPacket(stanza); // anywhere else: the library's routing
        if (sentObserved())
            Q_EMIT stanzaSent(to, QString::fromUtf8(data));
    };
    if (!SWorkerPool::handOver(this, deliver))
        deliver();
    return sent;
}

bool Server::deliverLocal(const QString &to, const QByteArray &data)
{
    // An account of this server: the streams it is logged in with, as the
    // library routes (a bare JID reaches every stream of the account, a full
    // JID the one stream of that JID, the latest if two share it).
    const int slash = to.indexOf(QLatin1Char('/'));
    const auto it = m_online.constFind(slash < 0 ? to : to.left(slash));
    QList<QXmppIncomingClient *> streams;
    if (it != m_online.constEnd()) {
        for (const QPointer<QXmppIncomingClient> &c : *it) {
            if (!c)
                continue;
            if (slash < 0)
                streams << c;
            else if (c->jid() == to)
                streams = {c.data()};
        }
    }
    for (QXmppIncomingClient *stream : qAsConst(streams))
        writeToStream(stream, data);
    if (sentObserved())
        Q_EMIT stanzaSent(to, QString::fromUtf8(data));
    return !streams.isEmpty();
}

bool Server::sentObserved() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&Server::stanzaSent);
    return isSignalConnected(signal);
}

void Server::listenForClients(int port)
{
    qDebug() << "listen for client: " << port;
    const bool ok = port >= 0 && port <= 65535
        && QXmppServer::listenForClients(QHostAddress::Any, quint16(port));
    m_listenError.clear();
    if (!ok) {
        // The library keeps no listener that failed: ask the system why.
        QTcpServer probe;
        if (port < 0 || port > 65535)
            m_listenError = QStringLiteral("no such port");
        else if (!probe.listen(QHostAddress::Any, quint16(port)))
            m_listenError = probe.errorString();
        else
            m_listenError = QStringLiteral("the listener could not start");
    }
    m_listening = ok;
    // Stanzas are small and answered at once: no waiting to fill a segment.
    for (QXmppSslServer *listener : findChildren<QXmppSslServer *>()) {
        connect(listener, &QXmppSslServer::newConnection, this,
                [this](QSslSocket *socket) {
                    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                    guardStream(socket);
                },
                Qt::UniqueConnection);
        // Out of file handles, the listener stops accepting for good: take
        // up again shortly, once closed streams have given handles back.
        connect(listener, &QTcpServer::acceptError, this,
                [listener](QAbstractSocket::SocketError error) {
                    qWarning() << "cannot accept a client connection:" << error << listener->errorString();
                    QTimer::singleShot(100, listener, [listener] { listener->resumeAccepting(); });
                },
                Qt::UniqueConnection);
    }
    Q_EMIT serverStatus(ok ? QStringLiteral("STARTED") : QStringLiteral("FAILED"));
}

// The library has just made the stream of this socket (its slot runs before
// ours): put the input guard between them, so one stream cannot make the
// server buffer without bound or stall on bad XML (see SStreamGuard).
void Server::guardStream(QSslSocket *socket)
{
    SStreamGuard::Limits limits;
    limits.bytes = m_config.setting(QStringLiteral("stream_input_limit")).toLongLong();
    limits.elements = m_config.setting(QStringLiteral("stream_element_limit")).toInt();
    limits.attributes = m_config.setting(QStringLiteral("stream_attribute_limit")).toInt();
    SStreamGuard *guard
        = SStreamGuard::guardNewStream(this, socket, limits, m_config.tlsRequired() ? domain() : QString());
    if (!guard) {
        qWarning() << "no input guard for a client stream";
        return;
    }
    boundStreamWithoutLogin(qobject_cast<QXmppIncomingClient *>(guard->parent()), socket);
}

void Server::boundStreamWithoutLogin(QXmppIncomingClient *stream, QSslSocket *socket)
{
    const QString peer = socket->peerAddress().toString();
    stream->setProperty(kPeerProperty, peer);

    const double seconds = m_config.setting(QStringLiteral("login_timeout")).toDouble();
    if (seconds > 0) {
        const int ms = int(qMin(seconds * 1000.0, 24.0 * 3600 * 1000));
        QPointer<QXmppIncomingClient> guarded(stream);
        QTimer::singleShot(qMax(1, ms), stream, [guarded, peer, seconds] {
            if (!guarded || guarded->property(kLoggedInProperty).toBool())
                return;
            qDebug() << "closing a stream without login after" << seconds << "seconds from" << peer;
            closeWithoutLogin(guarded);
        });
    }

    const int perAddress = m_config.setting(QStringLiteral("streams_without_login_per_address")).toInt();
    if (perAddress <= 0)
        return;
    QList<QXmppIncomingClient *> waiting;
    for (QXmppIncomingClient *c : findChildren<QXmppIncomingClient *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!c->property(kLoggedInProperty).toBool() && c->property(kPeerProperty).toString() == peer
            && !c->property(kClosingProperty).toBool())
            waiting << c; // in the order they came, the oldest first
    }
    for (int i = 0; i < waiting.size() - perAddress; ++i) {
        qDebug() << "closing the oldest stream without login of" << peer << ": more than" << perAddress;
        closeWithoutLogin(waiting.at(i));
    }
}

void Server::stopListening()
{
    m_listening = false;
    for (QXmppSslServer *listener : findChildren<QXmppSslServer *>())
        listener->close();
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
    m_listening = false;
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
