#include "sync/sstoreinfomanager.h"

#include <QDebug>
#include <QPointer>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <QXmppStanza.h>
#include <QXmppVCardIq.h>


#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityhandler.h"
#include "frame/sentityregistry.h"
#include "frame/shandler.h"
#include "access/spersonreach.h"
#include "access/sqlscope.h"
#include "frame/sservices.h"
#include "protocol/zvutils.h"
#include "road/srequestroad.h"
#include "road/sworkerpool.h"
#include "road/sstoreholds.h"
#include "road/sstorekeys.h"
#include "streams/sstreamsrelay.h"
#include "sync/zvsyncstanzas.h"

SStoreInfoManager::SStoreInfoManager(SHost *server) : m_server(server)
{
    setObjectName(QStringLiteral("SStoreInfoManager"));
    // Another process changed a store's stations: what is known of them
    // here goes (told on the relay's thread).
    if (SStreamsRelay *relay = server ? server->relay() : nullptr)
        connect(relay, &SStreamsRelay::stationsChanged, this, &SStoreInfoManager::dropStations,
                Qt::DirectConnection);
}

// ---------------------------------------------------------------- fan-out

bool SStoreInfoManager::readStations(const QString &store, QStringList *stations) const
{
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("SELECT station FROM station_tb WHERE store=? AND (status='CONNECT' OR status='ACTIVE')"));
    q.addBindValue(store.isNull() ? QString(QLatin1String("")) : store);
    if (!q.exec()) {
        qWarning() << "station list of" << store << "not read:" << q.lastError().text();
        return false;
    }
    while (q.next())
        *stations << q.value(0).toString();
    return true;
}

const SStoreHolds *SStoreInfoManager::holds() const
{
    return m_server->road() ? m_server->road()->storeHolds() : nullptr;
}

bool SStoreInfoManager::cacheKey(const QString &store, QString *key, quint64 *hold) const
{
    // A process that holds stores keeps the stations of those it holds
    // now, by the store's key: the station sets of a store are made
    // where it is held (another process that makes one tells it, see
    // handleStationChanged). What it knew of a store it held before is
    // out of date (the store was served elsewhere meanwhile): that is
    // another hold. A store it does not hold is read when it sends.
    if (const SStoreHolds *h = holds()) {
        *hold = h->holdNow(store);
        *key = SStoreKeys::known(store);
        return *hold != 0 && !key->isEmpty();
    }
    *hold = 1;
    *key = SStoreKeys::orSpelling(store);
    return true;
}

QStringList SStoreInfoManager::stationsOf(const QString &store)
{
    QString key;
    quint64 hold = 0;
    const bool cached = cacheKey(store, &key, &hold);
    quint64 drops = 0;
    if (cached) {
        QMutexLocker lock(&m_stationsLock);
        auto it = m_stations.constFind(key);
        if (it != m_stations.constEnd() && it->hold == hold)
            return it->stations;
        drops = m_drops;
    }
    // Read on the caller's own connection, outside the lock. Kept only when
    // nothing was dropped meanwhile (a station change may have come in
    // after the read began).
    QStringList stations;
    if (!readStations(store, &stations) || !cached)
        return stations;
    QMutexLocker lock(&m_stationsLock);
    if (m_drops == drops)
        m_stations.insert(key, Cached{stations, hold});
    return stations;
}

void SStoreInfoManager::dropStations(const QString &store)
{
    const QString key = SStoreKeys::known(store);
    QMutexLocker lock(&m_stationsLock);
    ++m_drops;
    // A name whose key is not known here may be any store's: none is kept.
    if (key.isEmpty())
        m_stations.clear();
    else
        m_stations.remove(key);
}

bool SStoreInfoManager::isCached(const QString &store) const
{
    QString key;
    quint64 hold = 0;
    if (!cacheKey(store, &key, &hold))
        return false;
    QMutexLocker lock(&m_stationsLock);
    const auto it = m_stations.constFind(key);
    return it != m_stations.constEnd() && it->hold == hold;
}

QStringList SStoreInfoManager::storesOfEmployee(const QString &jid) const
{
    QSet<QString> stores;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("SELECT store FROM store_employee_tb WHERE employee=? AND (status IS NULL OR status <> 'DELETE')"));
    q.addBindValue(jid);
    if (q.exec())
        while (q.next())
            stores.insert(q.value(0).toString());
    return stores.values();
}

void SStoreInfoManager::handleDataChanged(QString store, QXmppStanza &iq)
{
    if (store.isEmpty())
        return;
    const QString requester = iq.to();
    // A copy tells the other stations what was stored: never an error,
    // whatever its sender was answered (a row not stored is the sender's
    // alone, and its handler left it out of the copy).
    auto *answer = dynamic_cast<QXmppIq *>(&iq);
    const bool failed = answer && answer->type() == QXmppIq::Error;
    const QXmppStanza::Error error = iq.error();
    if (failed) {
        answer->setType(QXmppIq::Result);
        iq.setError(QXmppStanza::Error());
    }
    // Serialised once, on the caller's thread; only stations with a stream
    // are written to. A store's stations all meet on the process that holds
    // it: from there, they are all here. A change written on another
    // process (an operator's, which any process serves) reaches them there.
    const SStoreHolds *h = holds();
    if (h && !h->holdsNow(store))
        m_server->sendToEachAnywhere(iq, stationsOf(store), requester);
    else
        m_server->sendToEach(iq, stationsOf(store), requester);
    if (failed) {
        answer->setType(QXmppIq::Error);
        iq.setError(error);
    }
}

void SStoreInfoManager::handleVersionChanged(ZVVersionIq &iq) { handleDataChanged(iq.store(), iq); }
void SStoreInfoManager::handleI18nChanged(ZVI18nIq &iq) { handleDataChanged(iq.store(), iq); }
void SStoreInfoManager::handleRelationChanged(ZVRelationIq &iq) { handleDataChanged(iq.store(), iq); }
void SStoreInfoManager::handleMetaChanged(ZVMetaIq &iq) { handleDataChanged(iq.store(), iq); }

void SStoreInfoManager::handleStationChanged(ZVEntityIq &iq)
{
    // The stations of the store named and of each store its rows name
    // changed: read again at the next send. The process that holds one of
    // them, when it is not this one, is told.
    QStringList stores{iq.store()};
    for (const ZVItem &row : iq.items())
        if (!stores.contains(row.value(QStringLiteral("store"))))
            stores << row.value(QStringLiteral("store"));
    const QSqlDatabase db = m_server->database();
    SStoreKeys::read(db, stores);
    const SStoreHolds *h = holds();
    SStreamsRelay *relay = m_server->relay();
    for (const QString &store : qAsConst(stores)) {
        dropStations(store);
        if (h && relay && relay->isRunning() && !store.isEmpty() && !h->holdsNow(store))
            relay->tellStationsChanged(db, store);
    }
    if (m_stationsDroppedHook)
        m_stationsDroppedHook(iq.store());
    // What the set wrote reaches the other connections at its request's
    // COMMIT, after this: a send on another thread in between reads, and
    // keeps, the stations as they were. They go again once the request is
    // done (the other processes hear of it only then: the relay's note is
    // written in the same transaction).
    QPointer<SStoreInfoManager> self(this);
    SWorkerPool::defer(this, [self, stores] {
        if (self)
            for (const QString &store : stores)
                self->dropStations(store);
    });
    handleDataChanged(iq.store(), iq);
}

void SStoreInfoManager::handleVCardChanged(QXmppVCardIq &iq)
{
    const QString owner = SStoreAccess::bare(iq.from());
    // A person's phones and addresses go only to the stores that reach the
    // person (see SPersonReach): an employee row the store wrote on
    // its own word brings the rest of the vCard, not those.
    SEntityRegistry *reg = m_server->registry();
    const SStoreAccess *access = reg ? reg->access() : nullptr;
    QStringList reached, others;
    for (const QString &store : storesOfEmployee(owner)) {
        SqlScope scope;
        scope.all = access && access->isOpen();
        scope.sender = store;
        (SPersonReach::reaches(m_server->database(), scope, owner) ? reached : others) << store;
    }
    for (const QString &store : qAsConst(reached))
        handleDataChanged(store, iq);
    if (others.isEmpty())
        return;
    const QList<QXmppVCardPhone> phones = iq.phones();
    const QList<QXmppVCardAddress> addresses = iq.addresses();
    iq.setPhones({});
    iq.setAddresses({});
    for (const QString &store : qAsConst(others))
        handleDataChanged(store, iq);
    iq.setPhones(phones);
    iq.setAddresses(addresses);
}

// ---------------------------------------------------------------- store information

bool SStoreInfoManager::handleStanza(const QDomElement &element)
{
    if (element.tagName() != QLatin1String("iq") || !ZVStoreInfoIq::isStoreInfoIq(element))
        return false;
    const QDomDocument doc = element.ownerDocument(); // lives as long as the element is read
    auto run = [this, doc, element] {
        ZVStoreInfoIq request;
        request.parse(element);
        if (request.type() == QXmppIq::Get)
            handleStoreInfoGet(request);
        else if (request.type() == QXmppIq::Set)
            handleStoreInfoSet(request);
    };
    if (!m_server || !m_server->runStanza(element, run))
        run();
    return true;
}

bool SStoreInfoManager::allowed(const ZVStoreInfoIq &request)
{
    SEntityRegistry *reg = m_server->registry();
    const QString sender = SStoreAccess::bare(request.from());
    // The information of no store would be a scratch area every station
    // shares: the operators' alone.
    const QStringList stores{SStoreAccess::storedStore(request.store())};
    if (!reg || !reg->access()
        || (reg->access()->allows(m_server->database(), sender, stores)
            && (request.type() != QXmppIq::Set
                || reg->access()
                       ->ownAccountRefusal(m_server->database(), sender,
                                           SHandler::withOwnName(m_server->database(), sender, stores))
                       .isEmpty())))
        return true;
    qDebug() << "access refused:" << sender << "to store" << request.store();
    ZVStoreInfoIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    SHandler::setFailure(reply, QXmppStanza::Error::Forbidden, SHandler::storeAccessText());
    m_server->sendStanza(reply);
    return false;
}

namespace {
ZVStoreInfoIq replyTo(const ZVStoreInfoIq &request)
{
    ZVStoreInfoIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(request.store());
    reply.setType(QXmppIq::Result);
    return reply;
}

QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }
}

SVersionService *SStoreInfoManager::versions() const
{
    SEntityRegistry *reg = m_server->registry();
    return reg ? reg->versions() : nullptr;
}

void SStoreInfoManager::handleStoreInfoGet(ZVStoreInfoIq &request)
{
    if (!allowed(request))
        return;
    ZVStoreInfoIq reply = replyTo(request);
    // The settings and their version are read as of one moment: the version
    // answered covers the rows answered (a set writes its rows before it
    // raises the version).
    const SEntityHandler::ReadSnapshot snapshot(m_server->database());
    QSqlQuery q = zvPrepared(m_server->database(), ZVSql::select(QStringLiteral("store_info_tb")) + QStringLiteral(" WHERE store=?"));
    q.addBindValue(orEmpty(request.store()));
    if (q.exec()) {
        while (q.next()) {
            ZVItem row;
            for (const char *col : {"name", "value", "store"})
                row.setValue(QString::fromLatin1(col), q.value(QString::fromLatin1(col)).toString());
            reply.addItem(row);
        }
    } else {
        SHandler::statementFailed(reply, QStringLiteral("select failed: store_info_tb"), q.lastError());
    }
    SVersionService *v = versions();
    reply.setVersion(v ? v->getVersion(request.store(), request.store() + QStringLiteral("/storeinfo_tb")) : -1);
    m_server->sendStanza(reply);
}

void SStoreInfoManager::handleStoreInfoSet(ZVStoreInfoIq &request)
{
    if (!allowed(request))
        return;
    const QString store = request.store();
    ZVStoreInfoIq reply = replyTo(request);
    const QSqlDatabase db = m_server->database();
    // A value its column cannot hold, or a setting the server reads that it
    // could not read: refused, nothing written.
    QString bad = SHandler::valueRefusal(db, QStringLiteral("store_info_tb"), request.itemsRef(), nullptr,
                                         {QStringLiteral("name")});
    if (bad.isEmpty())
        bad = settingRefusal(request.itemsRef());
    if (!bad.isEmpty()) {
        qDebug().noquote() << bad << request.from();
        SHandler::setFailure(reply, QXmppStanza::Error::BadRequest, bad);
        m_server->sendStanza(reply);
        return;
    }
    const QString upsert = ZVSql::upsert(QStringLiteral("store_info_tb"));
    const QStringList names = SHandler::placeholders(upsert);
    QSqlQuery q = zvPrepared(db, upsert);
    // The other stations get the settings stored; one the database refused
    // is answered to its sender alone.
    QList<ZVItem> stored;
    for (const ZVItem &row : request.itemsRef()) {
        // Every row is a setting of the request's store.
        ZVItem bound(row);
        bound.setValue(QStringLiteral("store"), orEmpty(store));
        SHandler::bindRow(q, QStringLiteral("store_info_tb"), names, bound, db);
        if (q.exec()) {
            stored << row;
        } else {
            qDebug() << q.lastQuery();
            SHandler::statementFailed(reply, QStringLiteral("error inserting store info"), q.lastError());
        }
        reply.addItem(row);
    }
    SVersionService *v = versions();
    reply.setVersion(v ? v->bumpVersion(store, store + QStringLiteral("/storeinfo_tb"), request.from()) : -1);
    m_server->sendStanza(reply);
    // A set that stored none of its rows changed nothing for the other
    // stations: it goes to no one (one without rows goes as answered).
    ZVStoreInfoIq copy(reply);
    if (stored.size() < reply.itemsRef().size()) {
        copy.clearItems();
        for (const ZVItem &row : qAsConst(stored))
            copy.addItem(row);
    }
    if (!stored.isEmpty() || reply.itemsRef().isEmpty())
        handleDataChanged(store, copy);
    if (v)
        v->bumpVersion(store, QStringLiteral("store_info_tb"), request.from());
}

// ---------------------------------------------------------------- settings readers

QString SStoreInfoManager::storeSetting(const QSqlDatabase &db, const QString &store, const QString &name)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT value FROM store_info_tb WHERE store=? AND name=?"));
    q.addBindValue(store);
    q.addBindValue(name);
    if (q.exec() && q.next())
        return q.value(0).isNull() ? QString(QLatin1String("")) : q.value(0).toString();
    return QString();
}

namespace {
int wholeNumber(const QString &text, int fallback)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : fallback;
}
}

int SStoreInfoManager::timezoneMinutes(const QSqlDatabase &db, const QString &store)
{
    return ZVUtils::timeZoneMinutes(storeSetting(db, store, QStringLiteral("timezone")));
}

QString SStoreInfoManager::storeDay(const QSqlDatabase &db, const QString &store, const QDateTime &now)
{
    return now.toUTC().addSecs(qint64(timezoneMinutes(db, store)) * 60).toString(QStringLiteral("yyyy-MM-dd"));
}

QString SStoreInfoManager::settingRefusal(const QList<ZVItem> &rows)
{
    for (int i = 0; i < rows.size(); ++i) {
        const ZVItem &row = rows.at(i);
        if (row.value(QStringLiteral("name")) != QLatin1String("timezone"))
            continue;
        bool ok = false;
        const QString value = row.value(QStringLiteral("value"));
        ZVUtils::timeZoneMinutes(value, &ok);
        if (!ok)
            return QStringLiteral("value refused: value of %1 is not a time zone (hours east of UTC, whole, halves "
                                  "or quarters, -12 to 14: 2, -3.5, 5.75, +05:30): '%2'")
                .arg(SHandler::rowName(row, i, {QStringLiteral("name")}), value.left(40));
    }
    return QString();
}

int SStoreInfoManager::dailyStartSequence(const QSqlDatabase &db, const QString &store)
{
    return wholeNumber(storeSetting(db, store, QStringLiteral("daily_start_sequence")), 1);
}

bool SStoreInfoManager::enableGlobalGateway(const QSqlDatabase &db, const QString &store)
{
    return wholeNumber(storeSetting(db, store, QStringLiteral("enable_global_gateway")), 0) != 0;
}
