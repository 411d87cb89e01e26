#include "server/srequestroad.h"

#include <QDebug>
#include <QDomElement>
#include <QSqlQuery>

#include <QThread>
#include <QXmppIncomingClient.h>
#include <QXmppStanza.h>
#include <QXmppStream.h>
#include <QXmppUtils.h>

#include "database/zvmariadb.h"
#include "server/server.h"
#include "server/slogingate.h"
#include "server/sqlscope.h"
#include "server/sreadcache.h"
#include "server/sstreamguard.h"
#include "server/sworkerpool.h"

namespace {
thread_local const SRequestRoad::Origin *t_origin = nullptr;

// An account's stores read at most (a manager of more names them).
constexpr int kMostStores = 256;

struct OriginScope
{
    explicit OriginScope(const SRequestRoad::Origin *o) { t_origin = o; }
    ~OriginScope() { t_origin = nullptr; }
};
}

SRequestRoad::SRequestRoad(Server *server, SLoginGate *gate) : QObject(server), m_server(server), m_gate(gate)
{
    // A large request's stores are read with its tree, on its parse thread.
    SStreamGuard::setStoresReader(&SRequestRoad::storesOf);
}

SRequestRoad::~SRequestRoad()
{
    stop();
}

const SRequestRoad::Origin *SRequestRoad::origin()
{
    return t_origin;
}

void SRequestRoad::start(int threads)
{
    stop();
    // Read once: the configuration does not change while the server runs.
    const ZVConfig &config = m_server->config();
    m_open = config.storeAccessOpen();
    const QStringList operators = config.operatorAccounts();
    m_operators = QSet<QString>(operators.begin(), operators.end());
    if (threads > 0) {
        m_workers = new SWorkerPool(threads, this);
        // Half as many as the order road has: heavy reads share the
        // processors and the database with it, and the order road comes first.
        m_readers = new SWorkerPool(qMax(1, threads / 2), this, QStringLiteral("reader"));
    }
    startLoginThreads(threads);
}

void SRequestRoad::startLoginThreads(int threads)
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

void SRequestRoad::stop()
{
    for (SWorkerPool **pool : {&m_loginWorkers, &m_readers, &m_workers}) {
        if (!*pool)
            continue;
        (*pool)->stop();
        delete *pool;
        *pool = nullptr;
    }
}

QStringList SRequestRoad::storesOf(const QDomElement &stanza)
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

bool SRequestRoad::runStanza(const QDomElement &stanza, std::function<void()> job, bool read)
{
    if (!m_workers)
        return false;
    const Kind kind = read ? Read
                           : (stanza.attribute(QStringLiteral("type")) == QLatin1String("get") ? Get : Write);
    // A large request's stores were read on its parse thread: no walk over
    // its rows here, on the event loop.
    const SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
    const QStringList stores =
        dispatch.storesKnown && dispatch.element == stanza ? dispatch.stores : storesOf(stanza);
    run(stanza.attribute(QStringLiteral("from")), std::move(job), kind, stores);
    return true;
}

bool SRequestRoad::seesAll(const QString &bare) const
{
    return m_open || m_operators.contains(bare);
}

bool SRequestRoad::storesFresh(const Stores &s) const
{
    return s.known && s.generation == SReadCache::storeAccess().generation() && !s.read.hasExpired(kStoresMs);
}

QStringList SRequestRoad::classify(const QString &bare, const QStringList &named, bool *unsure, bool *refresh) const
{
    *unsure = false;
    *refresh = false;
    QStringList own;
    bool fresh = false;
    {
        QMutexLocker lock(&m_storesLock);
        const auto it = m_stores.constFind(bare);
        if (it != m_stores.constEnd() && it->known) {
            own = it->stores;
            fresh = storesFresh(*it);
            *refresh = it->read.hasExpired(kStoresMs);
        } else {
            *refresh = true;
        }
    }
    if (own.isEmpty())
        own << bare;
    // A store named: the sender's own among them (any for an account that
    // sees every store). One the cache does not know may have become the
    // sender's since it was read.
    QStringList lanes;
    if (!named.isEmpty()) {
        const bool all = seesAll(bare);
        for (const QString &store : named) {
            if (all || own.contains(store))
                lanes << store;
            else if (!fresh)
                *unsure = true;
        }
        if (!lanes.isEmpty())
            return lanes;
    }
    // None named (or none of the sender's): every store of the sender, its
    // own account only when it has no other.
    for (const QString &store : qAsConst(own))
        if (store != bare)
            lanes << store;
    if (lanes.isEmpty())
        lanes << bare;
    return lanes;
}

QStringList SRequestRoad::lanesOf(const QString &bare, const QStringList &named) const
{
    bool unsure = false, refresh = false;
    return classify(bare, named, &unsure, &refresh);
}

void SRequestRoad::readStores(const QString &bare)
{
    // The same stores a station-written text of the sender reads, its own
    // account first (a store account is its own store).
    const quint64 generation = SReadCache::storeAccess().generation();
    SqlScope scope;
    scope.sender = bare;
    QVariantList binds;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("SELECT * FROM (%1) s LIMIT %2").arg(scope.stores(binds)).arg(kMostStores));
    for (const QVariant &v : qAsConst(binds))
        q.addBindValue(v);
    QStringList stores;
    const bool ok = q.exec();
    if (ok) {
        while (q.next())
            if (!q.value(0).toString().isEmpty())
                stores << q.value(0).toString();
    }
    QMutexLocker lock(&m_storesLock);
    if (m_stores.size() > 100000)
        m_stores.clear();
    Stores &entry = m_stores[bare];
    if (!ok) {
        // Tried again by the next request.
        entry.read.invalidate();
        return;
    }
    entry.stores = stores;
    entry.generation = generation;
    entry.known = true;
    entry.read.start();
}

void SRequestRoad::hold(const QString &key, QXmppStream *stream)
{
    m_gate->hold(key, stream);
    if (stream)
        if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
            guard->setPaused(true);
}

void SRequestRoad::release(const QString &key, const QPointer<QXmppStream> &stream)
{
    if (!m_gate->release(key) || !stream)
        return;
    if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
        guard->setPaused(false);
}

void SRequestRoad::loggedIn(const QString &jid, QXmppStream *stream, const QString &key)
{
    if (!m_loginWorkers || key.isEmpty())
        return;
    const QString bare = QXmppUtils::jidToBareJid(jid);
    {
        QMutexLocker lock(&m_storesLock);
        const auto it = m_stores.constFind(bare);
        if (it != m_stores.constEnd() && storesFresh(*it))
            return;
    }
    // The stream's first request waits for its stores, so it counts
    // against them from the start.
    hold(key, stream);
    ++m_inFlight;
    QPointer<SRequestRoad> self(this);
    QPointer<QXmppStream> guarded(stream);
    m_loginWorkers->run(key, [this, bare] { readStores(bare); }, [self, key, guarded] {
        if (!self)
            return;
        --self->m_inFlight;
        self->release(key, guarded);
    });
}

void SRequestRoad::run(const QString &from, std::function<void()> job, Kind kind, const QStringList &named)
{
    SWorkerPool *pool = kind == Read && m_readers ? m_readers : m_workers;
    if (!pool) {
        job();
        return;
    }
    // The stream the stanza came on; a request started by no stanza (one
    // that waited for a mail server, say) belongs to the sender's stream
    // of that address.
    SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
    if (dispatch.key.isEmpty()) {
        if (QXmppStream *stream = m_server->streamOf(from)) {
            dispatch.stream = stream;
            if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
                dispatch.key = guard->key();
        }
        if (dispatch.key.isEmpty())
            dispatch.key = from;
    }
    const QString bare = QXmppUtils::jidToBareJid(from);
    bool unsure = false, refresh = false;
    const QStringList lanes = classify(bare, named, &unsure, &refresh);
    if (unsure && m_loginWorkers) {
        // A store named that the sender may have joined since its stores
        // were read: read them again first (the stream waits meanwhile),
        // then the request takes its place.
        hold(dispatch.key, dispatch.stream);
        ++m_inFlight;
        QPointer<SRequestRoad> self(this);
        m_loginWorkers->run(dispatch.key, [this, bare] { readStores(bare); },
                            [self, from, bare, dispatch, job = std::move(job), kind, named]() mutable {
                                if (!self)
                                    return;
                                bool unsure = false, refresh = false;
                                const QStringList lanes = self->classify(bare, named, &unsure, &refresh);
                                self->enqueue(from, bare, dispatch.key, dispatch.stream, std::move(job), kind, lanes,
                                              refresh);
                                --self->m_inFlight;
                                self->release(dispatch.key, dispatch.stream);
                            });
        return;
    }
    enqueue(from, bare, dispatch.key, dispatch.stream, std::move(job), kind, lanes, refresh);
}

void SRequestRoad::enqueue(const QString &from, const QString &bare, const QString &key,
                           QPointer<QXmppStream> stream, std::function<void()> job, Kind kind,
                           const QStringList &stores, bool refresh)
{
    SWorkerPool *pool = kind == Read && m_readers ? m_readers : m_workers;
    if (refresh) {
        // One request reads them again; the others go on with what is known.
        QMutexLocker lock(&m_storesLock);
        m_stores[bare].read.start();
    }
    hold(key, stream);
    ++m_inFlight;
    QPointer<SRequestRoad> self(this);
    auto origin = std::make_shared<Origin>(Origin{from, key, stream});
    pool->run(key, [this, job = std::move(job), origin, bare, refresh] {
        ZVMariaDb::takeWaitsGivenUp();
        if (refresh)
            readStores(bare);
        {
            const OriginScope scope(origin.get());
            job();
        }
        if (const int n = ZVMariaDb::takeWaitsGivenUp())
            qWarning().noquote() << "request of" << origin->from << "gave up waiting for the database:" << n
                                 << (n == 1 ? "statement" : "statements");
    }, [self, key, stream] {
        if (!self)
            return;
        --self->m_inFlight;
        self->release(key, stream);
    }, stores, kind == Write ? stores : kind == Account ? QStringList{bare} : QStringList());
}

bool SRequestRoad::post(const QString &to, const QByteArray &data, bool *sent)
{
    if (QThread::currentThread() == m_server->thread() || !SWorkerPool::inJob())
        return false;
    Server *server = m_server;
    *sent = server->hasStream(to);
    const Origin *o = origin();
    if (o && to == o->from && o->key.startsWith(QLatin1Char('#'))) {
        // The answer: to the stream that sent the request, not to another
        // stream of the same address (a station that came back).
        SWorkerPool::defer(server, [server, stream = o->stream, to, data] {
            if (auto *client = qobject_cast<QXmppIncomingClient *>(stream.data()))
                server->writeToStream(client, data);
            if (server->sentObserved())
                Q_EMIT server->stanzaSent(to, QString::fromUtf8(data));
        });
        return true;
    }
    SWorkerPool::defer(server, [server, to, data] { server->deliverLocal(to, data); });
    return true;
}

bool SRequestRoad::postToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip, int *reached)
{
    if (QThread::currentThread() == m_server->thread() || !SWorkerPool::inJob())
        return false;
    Server *server = m_server;
    const QStringList accounts = server->reachable(bareJids, skip);
    *reached = accounts.size();
    if (accounts.isEmpty())
        return true;
    SWorkerPool::defer(server, [server, parts = Server::addresseeParts(stanza), accounts] {
        server->deliverEach(parts, accounts, QString(), nullptr);
    });
    stanza.setTo(accounts.last());
    return true;
}
