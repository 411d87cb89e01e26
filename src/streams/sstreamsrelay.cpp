#include "streams/sstreamsrelay.h"

#include <atomic>

#include <QCoreApplication>
#include <QDebug>
#include <QMap>
#include <QDomDocument>
#include <QXmlStreamWriter>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QVariant>

#include <QXmppMessage.h>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "streams/sstreams.h"

namespace {
// `one` `n` times, separated by commas (placeholders of a statement).
QString repeated(int n, const QString &one)
{
    QStringList all;
    all.reserve(n);
    for (int i = 0; i < n; ++i)
        all << one;
    return all.join(QLatin1Char(','));
}

// The most rows one statement of the publication writes.
constexpr int kChunk = 200;

// The rows a statement is written for when `n` are to go: the next of a
// few sizes up. The rows past `n` repeat the last one, which each of these
// statements takes twice as it takes it once (a delete, an insert that
// ignores or updates a row it meets again): a few texts serve every batch
// and stay prepared on the relay's connection, where a text for each
// number of rows was prepared and closed again each time.
int batchRows(int n)
{
    for (int size : {1, 2, 4, 8, 16, 32, 64, 128})
        if (n <= size)
            return size;
    return kChunk;
}
}

// The relay's own thread: one turn every kReadMs, and one soon when an
// account comes or goes or a message comes back (that one publishes and
// returns; the copies waiting here are read on the timer's turns). Such a
// turn comes at once, or kWakeSpacingMs after the last such turn when that
// was more recent: a lone login is published at once (a friend logging in
// on another process right after finds it), a crowd of logins in a few
// turns, not one each.
class SStreamsRelay::Worker : public QObject
{
public:
    explicit Worker(SStreamsRelay *relay) : m_relay(relay) { m_clock.start(); }
    void begin()
    {
        m_timer = new QTimer(this);
        m_timer->setInterval(kReadMs);
        QObject::connect(m_timer, &QTimer::timeout, this, [this] { runTurn(true); });
        m_wakeTimer = new QTimer(this);
        m_wakeTimer->setSingleShot(true);
        QObject::connect(m_wakeTimer, &QTimer::timeout, this, [this] { runTurn(false); });
        m_timer->start();
        runTurn(true);
    }
    // From any thread.
    void wake()
    {
        if (m_wakeQueued.exchange(true))
            return;
        QMetaObject::invokeMethod(this, [this] {
            const qint64 wait = m_lastWakeTurn + kWakeSpacingMs - m_clock.elapsed();
            if (wait > 0)
                m_wakeTimer->start(int(wait));
            else
                runTurn(false);
        }, Qt::QueuedConnection);
    }
    qint64 now() const { return m_clock.elapsed(); }

private:
    void runTurn(bool timed)
    {
        // A wake from here on asks for a turn after this one.
        if (!timed || !m_wakeTimer->isActive())
            m_wakeQueued = false;
        if (!timed)
            m_lastWakeTurn = m_clock.elapsed();
        m_relay->turn(this, timed);
    }

    SStreamsRelay *m_relay;
    QTimer *m_timer = nullptr;
    QTimer *m_wakeTimer = nullptr;
    QElapsedTimer m_clock;
    qint64 m_lastWakeTurn = -kWakeSpacingMs;
    std::atomic<bool> m_wakeQueued{false};
};

SStreamsRelay::SStreamsRelay(SStreams *streams, std::function<QSqlDatabase()> database,
                             std::function<void()> threadDone)
    : m_streams(streams), m_database(std::move(database)), m_threadDone(std::move(threadDone))
{
}

SStreamsRelay::~SStreamsRelay()
{
    stop();
}

QString SStreamsRelay::placeOf(const QString &address, const QString &run)
{
    return address + QLatin1Char(' ') + run;
}

void SStreamsRelay::start(const QString &address, int leaseSeconds, const QString &run)
{
    if (m_thread)
        return;
    m_address = address;
    m_leaseSeconds = qMax(1, leaseSeconds);
    m_place = placeOf(address, run.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : run);
    {
        QMutexLocker lock(&m_lock);
        m_republish = true;
        m_renewedAt = -1;
        m_earlierEnded = false;
        m_published.clear();
    }
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("relay"));
    m_worker = new Worker(this);
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::started, m_worker, [this] { m_worker->begin(); });
    QObject::connect(m_thread, &QThread::finished, m_worker, [this] {
        delete m_worker;
        m_worker = nullptr;
        if (m_threadDone)
            m_threadDone();
    }, Qt::DirectConnection);
    m_thread->start();
    qInfo().noquote() << "delivery to the other processes as" << m_place;
}

void SStreamsRelay::stop()
{
    if (!m_thread)
        return;
    // The thread's turn in progress ends within the database's read time.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    // What its last turn read is written to the streams (or, for those gone,
    // returned to its senders below).
    if (m_streams)
        QCoreApplication::sendPostedEvents(m_streams, QEvent::MetaCall);
    // This run's rows only: a process on the same address keeps its own.
    // Its streams go first (no other process is to take them for those of a
    // process that ended without a word). Then the place: from then on no
    // process passes anything on to it, and what was passed on before is
    // returned to its senders here (or by another process, for a copy
    // stored after this read).
    {
        // No request writes a stream's row from now on, and nothing waits
        // for a publication.
        QMutexLocker publishing(&m_publishLock);
        QMutexLocker lock(&m_lock);
        m_renewedAt = -1;
        m_published.clear();
        m_afterPublished.clear();
    }
    QSqlDatabase db = m_database();
    for (const char *table : {"stream_jid_tb", "relay_place_tb", "stream_place_tb"}) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE place = ?").arg(QLatin1String(table)));
        q.addBindValue(m_place);
        if (!q.exec())
            qWarning().noquote() << "cannot remove this process's place from" << table << ":" << q.lastError().text();
    }
    int taken = 0;
    do {
        taken = takeCopies(db, QStringLiteral("place = ?"), {m_place}, [this](const Copy &c) { bounce(c.data); });
    } while (taken == kTakeBatch);
    if (taken < 0)
        qWarning().noquote() << "cannot return what waits for this process to its senders: another process does";
    returnBounced(db);
}

void SStreamsRelay::streamChanged(const QString &jid)
{
    // Written at the next turn (within kReadMs): a login's stream and its
    // first presence are mostly one write.
    QMutexLocker lock(&m_lock);
    m_streamsChanged.insert(jid);
}

void SStreamsRelay::streamAvailable(const QString &jid, bool available)
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    if (slash <= 0)
        return;
    QMutexLocker lock(&m_lock);
    if (available == m_available.contains(jid))
        return;
    if (available)
        m_available.insert(jid);
    else
        m_available.remove(jid);
    m_streamsChanged.insert(jid);
}

void SStreamsRelay::afterPublished(std::function<void()> then)
{
    {
        QMutexLocker lock(&m_lock);
        m_afterPublished.append(std::move(then));
    }
    // A turn soon, asked from the event loop (where the relay's thread is
    // started and stopped).
    QMetaObject::invokeMethod(this, [this] {
        if (m_worker)
            m_worker->wake();
    }, Qt::QueuedConnection);
}

void SStreamsRelay::accountOnline(const QString &bare, bool online)
{
    {
        QMutexLocker lock(&m_lock);
        if (online)
            m_here.insert(bare);
        else
            m_here.remove(bare);
        m_changed.insert(bare, online);
    }
    if (m_worker)
        m_worker->wake();
}

void SStreamsRelay::turn(Worker *worker, bool timed)
{
    QSqlDatabase db = m_database();
    bool due = false;
    {
        QMutexLocker lock(&m_lock);
        due = m_renewedAt < 0 || worker->now() - m_renewedAt >= m_leaseSeconds * 1000 / 3;
    }
    bool renewed = false;
    if (due && renew(db)) {
        renewed = true;
        QMutexLocker lock(&m_lock);
        // Renewed a whole lease after the last time (by this thread's
        // clock): the other processes may have taken this place's streams
        // for gone meanwhile; they are published again (those whose stores
        // were lost meanwhile are closed by the road, and announced gone).
        const bool lapsed = m_renewedAt >= 0 && worker->now() - m_renewedAt >= m_leaseSeconds * 1000;
        m_renewedAt = worker->now();
        if (lapsed) {
            m_republish = true;
            m_checkTaken = true;
            m_lapseUnhandled = true;
        }
        const bool drop = m_droppedAt < 0 || m_renewedAt - m_droppedAt > 60000;
        if (drop)
            m_droppedAt = m_renewedAt;
        const bool first = !m_earlierEnded;
        m_earlierEnded = true;
        lock.unlock();
        if (first)
            endEarlierRuns(db);
        returnLapsed(db);
        if (drop)
            dropLapsedPlaces(db);
    }
    publish(db);
    // A turn that renewed takes the streams of ended places below: the
    // copies come first, whatever asked for the turn.
    if (timed || renewed)
        readCopies(db);
    returnBounced(db);
    // After the copies: what an ended process sent before it ended reaches
    // its addressees before its streams are announced gone.
    if (renewed)
        takeEndedStreams(db);
    m_statements = ZVMariaDb::statementsSent();
}

int SStreamsRelay::takeCopies(QSqlDatabase db, const QString &where, const QVariantList &binds,
                              const std::function<void(const Copy &)> &each)
{
    // Taken and removed by one statement: whichever process takes a copy
    // first (its own place reading it, or another returning it for a place
    // that lapsed) is the only one that has it.
    // Prepared once (it runs every turn); its rows are let go of once read.
    QSqlQuery q = zvPrepared(db, QStringLiteral("DELETE FROM relay_tb WHERE %1 ORDER BY id LIMIT %2 RETURNING id, "
                                                "place, addressee, stanza")
                                     .arg(where)
                                     .arg(kTakeBatch));
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec())
        return -1;
    QMap<qulonglong, Copy> copies;
    while (q.next())
        copies.insert(q.value(0).toULongLong(), {q.value(1).toString(), q.value(2).toString(), q.value(3).toByteArray()});
    q.finish();
    for (const Copy &c : qAsConst(copies))
        each(c);
    return copies.size();
}

void SStreamsRelay::bounce(const QByteArray &data)
{
    if (!data.startsWith("<message"))
        return;
    QMutexLocker lock(&m_lock);
    m_bounced << data;
}

void SStreamsRelay::returnLapsed(QSqlDatabase db)
{
    // Copies for a place whose lease lapsed (its process was killed, or
    // stopped answering) or that is gone (stopped while they were stored):
    // their accounts are logged in nowhere, as for a message sent now, so
    // the senders are told. Found by a read that locks nothing; each such
    // place's copies are then taken by its own key, while it is still
    // lapsed (a process that came back keeps what is left).
    QSqlQuery lapsed(db);
    if (!lapsed.exec(QStringLiteral("SELECT DISTINCT r.place FROM relay_tb r LEFT JOIN relay_place_tb p ON "
                                    "p.place = r.place AND p.lease_until > NOW(3) WHERE p.place IS NULL LIMIT 20")))
        return;
    QStringList places;
    while (lapsed.next())
        places << lapsed.value(0).toString();
    int returned = 0;
    for (const QString &place : qAsConst(places)) {
        int n = 0;
        do {
            n = takeCopies(db,
                           QStringLiteral("place = ? AND NOT EXISTS (SELECT 1 FROM relay_place_tb p WHERE "
                                          "p.place = relay_tb.place AND p.lease_until > NOW(3))"),
                           {place}, [this](const Copy &c) { bounce(c.data); });
            returned += qMax(0, n);
        } while (n == kTakeBatch);
    }
    if (returned > 0)
        qInfo().noquote() << returned << "stanzas passed on to a process that stopped or lapsed are returned to their "
                                         "senders";
}

QByteArray SStreamsRelay::undeliverable(const QByteArray &data)
{
    if (!data.startsWith("<message"))
        return QByteArray();
    QDomDocument doc;
    if (!doc.setContent(data))
        return QByteArray();
    QXmppMessage message;
    message.parse(doc.documentElement());
    // An error or a headline is dropped (RFC 6121 8.5.2.1.1).
    if (message.type() == QXmppMessage::Error || message.type() == QXmppMessage::Headline || message.from().isEmpty())
        return QByteArray();
    qDebug().noquote() << "message from" << message.from() << "to" << message.to()
                       << "not delivered: the addressee left before it arrived";
    QByteArray out;
    QXmlStreamWriter writer(&out);
    notDelivered(message).toXml(&writer);
    return out;
}

QXmppMessage SStreamsRelay::notDelivered(const QXmppMessage &message)
{
    QXmppMessage error;
    error.setType(QXmppMessage::Error);
    error.setId(message.id());
    error.setFrom(message.to());
    error.setTo(message.from());
    error.setError(QXmppStanza::Error(QXmppStanza::Error::Cancel, QXmppStanza::Error::ServiceUnavailable,
                                      QStringLiteral("the addressee is not logged in")));
    return error;
}

void SStreamsRelay::returnBounced(QSqlDatabase db)
{
    QVector<QByteArray> bounced;
    {
        QMutexLocker lock(&m_lock);
        bounced.swap(m_bounced);
    }
    if (bounced.isEmpty())
        return;
    // Each to its addressee (the sender of the message) wherever it is
    // logged in now: here, or through its process's place.
    QVector<Copy> away, here;
    for (const QByteArray &message : qAsConst(bounced)) {
        const QByteArray data = undeliverable(message);
        if (data.isEmpty())
            continue;
        QDomDocument doc;
        if (!doc.setContent(data))
            continue;
        const QString to = doc.documentElement().attribute(QStringLiteral("to"));
        const int slash = to.indexOf(QLatin1Char('/'));
        const QString resource = slash > 0 ? to.mid(slash) : QString();
        bool ok = false;
        for (const Place &p : placesOf(db, {slash > 0 ? to.left(slash) : to}, &ok)) {
            const Copy copy{p.place, p.account + resource, data};
            (p.place == m_place ? here : away).append(copy);
        }
    }
    if (!away.isEmpty() && !store(db, away))
        qWarning().noquote() << "cannot return" << away.size() << "undelivered messages to their senders";
    if (here.isEmpty())
        return;
    QPointer<SStreams> streams = m_streams;
    QMetaObject::invokeMethod(streams.data(), [streams, here] {
        if (streams)
            for (const Copy &c : here)
                streams->deliverLocal(c.addressee, c.data);
    }, Qt::QueuedConnection);
}

void SStreamsRelay::endEarlierRuns(QSqlDatabase db)
{
    // Started again on its address after a kill: the earlier run's session
    // is gone from the database, so that run stopped, and its place ends
    // now rather than a lease later. An earlier run still at work (a
    // rolling restart: it finishes its requests) keeps its place.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE relay_place_tb SET lease_until = NOW(3) - INTERVAL 1 SECOND WHERE address = ? "
                             "AND place <> ? AND lease_until >= NOW(3) - INTERVAL 1 SECOND AND %1")
                  .arg(ZVSql::sessionEnded(QStringLiteral("session"))));
    q.addBindValue(m_address);
    q.addBindValue(m_place);
    if (!q.exec()) {
        qWarning().noquote() << "cannot tell whether the earlier runs of this process stopped:" << q.lastError().text();
        return;
    }
    if (q.numRowsAffected() > 0)
        qInfo().noquote() << "an earlier run of this process at" << m_address
                          << "has stopped (its database session is gone): its place ends now";
}

bool SStreamsRelay::renew(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE relay_place_tb SET lease_until = NOW(3) + INTERVAL ? SECOND, session = %1 "
                             "WHERE place = ?")
                  .arg(QLatin1String(ZVSql::kSessionOf)));
    q.addBindValue(m_leaseSeconds);
    q.addBindValue(m_place);
    if (!q.exec()) {
        qWarning().noquote() << "cannot renew this process's place:" << q.lastError().text();
        return false;
    }
    if (q.numRowsAffected() > 0)
        return true;
    // New, or removed as lapsed while this process could not renew it: its
    // accounts are published anew.
    QSqlQuery add(db);
    add.prepare(QStringLiteral("INSERT INTO relay_place_tb (place, address, lease_until, session) VALUES (?, ?, NOW(3) "
                               "+ INTERVAL ? SECOND, %1) ON DUPLICATE KEY UPDATE lease_until = VALUES(lease_until), "
                               "session = VALUES(session)")
                    .arg(QLatin1String(ZVSql::kSessionOf)));
    add.addBindValue(m_place);
    add.addBindValue(m_address);
    add.addBindValue(m_leaseSeconds);
    if (!add.exec()) {
        qWarning().noquote() << "cannot publish this process's place:" << add.lastError().text();
        return false;
    }
    QMutexLocker lock(&m_lock);
    m_republish = true;
    // Removed as lapsed: its streams may have been taken for gone.
    if (m_renewedAt >= 0) {
        m_checkTaken = true;
        m_lapseUnhandled = true;
    }
    return true;
}

bool SStreamsRelay::mayHaveLapsed() const
{
    QMutexLocker lock(&m_lock);
    return mayHaveLapsedLocked();
}

bool SStreamsRelay::mayHaveLapsedLocked() const
{
    if (m_lapseUnhandled)
        return true;
    return m_worker && m_renewedAt >= 0 && m_worker->now() - m_renewedAt >= m_leaseSeconds * 750LL;
}

void SStreamsRelay::lapseHandled()
{
    QMutexLocker lock(&m_lock);
    if (!m_checkTaken)
        m_lapseUnhandled = false;
}

bool SStreamsRelay::publish(QSqlDatabase db)
{
    QStringList add, remove, streams;
    bool all = false;
    // Released once this publication is written.
    QVector<std::function<void()>> waiting;
    {
        QMutexLocker lock(&m_lock);
        all = m_republish;
        if (all) {
            add = QStringList(m_here.cbegin(), m_here.cend());
        } else {
            for (auto it = m_changed.cbegin(); it != m_changed.cend(); ++it)
                (it.value() ? add : remove) << it.key();
        }
        m_changed.clear();
        m_republish = false;
        // The streams only once the place is written: a place's rows
        // without its place would be taken for those of one that ended.
        if (m_renewedAt >= 0) {
            streams = QStringList(m_streamsChanged.cbegin(), m_streamsChanged.cend());
            m_streamsChanged.clear();
            waiting.swap(m_afterPublished);
        }
    }
    auto retry = [this, &add, &remove, &streams, &waiting, all] {
        // Written again at the next turn; what waited for it waits on.
        QMutexLocker lock(&m_lock);
        waiting += m_afterPublished;
        m_afterPublished.swap(waiting);
        waiting.clear();
        for (const QString &a : streams)
            m_streamsChanged.insert(a);
        if (all) {
            m_republish = true;
            return;
        }
        for (const QString &a : add)
            if (!m_changed.contains(a))
                m_changed.insert(a, true);
        for (const QString &r : remove)
            if (!m_changed.contains(r))
                m_changed.insert(r, false);
    };
    for (int at = 0; at < remove.size(); at += kChunk) {
        const QStringList part = remove.mid(at, kChunk);
        const int rows = batchRows(part.size());
        QSqlQuery q = zvPrepared(db, QStringLiteral("DELETE FROM stream_place_tb WHERE place = ? AND account IN (%1)")
                                         .arg(repeated(rows, QStringLiteral("?"))));
        q.addBindValue(m_place);
        for (int i = 0; i < rows; ++i)
            q.addBindValue(part.at(qMin(i, part.size() - 1)));
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the accounts gone from this process:" << q.lastError().text();
            retry();
            return false;
        }
    }
    for (int at = 0; at < add.size(); at += kChunk) {
        const QStringList part = add.mid(at, kChunk);
        const int rows = batchRows(part.size());
        QSqlQuery q = zvPrepared(db, QStringLiteral("INSERT IGNORE INTO stream_place_tb (account, place, since) VALUES %1")
                                         .arg(repeated(rows, QStringLiteral("(?, ?, NOW(3))"))));
        for (int i = 0; i < rows; ++i) {
            q.addBindValue(part.at(qMin(i, part.size() - 1)));
            q.addBindValue(m_place);
        }
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the accounts logged in to this process:" << q.lastError().text();
            retry();
            return false;
        }
    }
    if ((all || !streams.isEmpty()) && !publishStreams(db, streams, all)) {
        retry();
        return false;
    }
    for (const std::function<void()> &then : qAsConst(waiting))
        then();
    return true;
}

namespace {
// The key of a stream's row: its full JID, as its stream has it.
QByteArray streamKey(const QString &jid)
{
    return QCryptographicHash::hash(jid.toUtf8(), QCryptographicHash::Md5);
}
}

bool SStreamsRelay::publishStreams(QSqlDatabase db, const QStringList &jids, bool all)
{
    struct Row
    {
        QString jid;
        bool available;
    };
    QVector<Row> here;
    QStringList gone;
    // A request's publishStream waits for this publication, or this one
    // for it (see m_published).
    QMutexLocker publishing(&m_publishLock);
    {
        QMutexLocker lock(&m_lock);
        if (!m_streams)
            return true;
        // Rows about to go are no longer counted as written.
        if (all) {
            m_published.clear();
            for (const QString &bare : qAsConst(m_here))
                for (const QString &jid : m_streams->streamsOf(bare))
                    here.append({jid, m_available.contains(jid)});
        } else {
            for (const QString &jid : jids) {
                if (m_streams->hasStream(jid)) {
                    here.append({jid, m_available.contains(jid)});
                } else {
                    gone << jid;
                    m_published.remove(jid);
                }
            }
        }
    }
    // Published anew with none of this place's rows left: another process
    // took them for gone and told their friends so; they hear of those
    // still available again once they are published. After a lapse this is
    // read whatever is here, and told (placeChecked).
    QStringList back;
    bool check = false, taken = false;
    if (all) {
        for (const Row &row : qAsConst(here))
            if (row.available)
                back << row.jid;
        {
            QMutexLocker lock(&m_lock);
            check = m_checkTaken;
        }
        if (check || !back.isEmpty()) {
            QSqlQuery left(db);
            left.prepare(QStringLiteral("SELECT 1 FROM stream_jid_tb WHERE place = ? LIMIT 1"));
            left.addBindValue(m_place);
            if (!left.exec()) {
                qWarning().noquote() << "cannot note the streams of this process:" << left.lastError().text();
                return false;
            }
            taken = !left.next();
            if (!taken)
                back.clear();
        }
    }
    if (all) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM stream_jid_tb WHERE place = ?"));
        q.addBindValue(m_place);
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the streams of this process:" << q.lastError().text();
            return false;
        }
    }
    for (int at = 0; at < gone.size(); at += kChunk) {
        const QStringList part = gone.mid(at, kChunk);
        const int rows = batchRows(part.size());
        QSqlQuery q = zvPrepared(db, QStringLiteral("DELETE FROM stream_jid_tb WHERE place = ? AND jid_key IN (%1)")
                                         .arg(repeated(rows, QStringLiteral("?"))));
        q.addBindValue(m_place);
        for (int i = 0; i < rows; ++i)
            q.addBindValue(streamKey(part.at(qMin(i, part.size() - 1))));
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the streams gone from this process:" << q.lastError().text();
            return false;
        }
    }
    for (int at = 0; at < here.size(); at += kChunk) {
        const int n = qMin(kChunk, here.size() - at);
        const int rows = batchRows(n);
        QSqlQuery q = zvPrepared(db, QStringLiteral("INSERT INTO stream_jid_tb (place, jid_key, account, resource, "
                                                    "available) VALUES %1 ON DUPLICATE KEY UPDATE available = "
                                                    "VALUES(available)")
                                         .arg(repeated(rows, QStringLiteral("(?, ?, ?, ?, ?)"))));
        for (int r = 0; r < rows; ++r) {
            const Row &row = here.at(at + qMin(r, n - 1));
            const int slash = row.jid.indexOf(QLatin1Char('/'));
            q.addBindValue(m_place);
            q.addBindValue(streamKey(row.jid));
            q.addBindValue(row.jid.left(slash));
            q.addBindValue(row.jid.mid(slash + 1));
            q.addBindValue(row.available ? 1 : 0);
        }
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the streams of this process:" << q.lastError().text();
            return false;
        }
    }
    {
        QMutexLocker lock(&m_lock);
        for (const Row &row : qAsConst(here))
            m_published.insert(row.jid);
    }
    if (check) {
        {
            QMutexLocker lock(&m_lock);
            m_checkTaken = false;
        }
        Q_EMIT placeChecked(taken, back);
    } else if (!back.isEmpty()) {
        Q_EMIT placeChecked(true, back);
    }
    return true;
}

bool SStreamsRelay::publishStream(QSqlDatabase db, const QString &jid)
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    if (slash <= 0)
        return true;
    {
        QMutexLocker lock(&m_lock);
        if (m_published.contains(jid))
            return true;
    }
    // After the relay's publication in progress (which may remove the row
    // of an earlier stream of the same JID), before its next one.
    QMutexLocker publishing(&m_publishLock);
    bool available = false;
    {
        QMutexLocker lock(&m_lock);
        if (m_published.contains(jid) || !m_streams || !m_streams->hasStream(jid) || m_renewedAt < 0
            || mayHaveLapsedLocked())
            return true;
        available = m_available.contains(jid);
    }
    // Written as the relay's thread writes it, unless it is there already.
    QSqlQuery q = zvPrepared(db, QStringLiteral("INSERT INTO stream_jid_tb (place, jid_key, account, resource, "
                                                "available) VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
                                                "place = place"));
    q.addBindValue(m_place);
    q.addBindValue(streamKey(jid));
    q.addBindValue(jid.left(slash));
    q.addBindValue(jid.mid(slash + 1));
    q.addBindValue(available ? 1 : 0);
    if (!q.exec()) {
        qWarning().noquote() << "cannot note the stream" << jid << "of this process:" << q.lastError().text();
        return false;
    }
    QMutexLocker lock(&m_lock);
    m_published.insert(jid);
    return true;
}

void SStreamsRelay::takeEndedStreams(QSqlDatabase db)
{
    // Places with streams whose process is gone without taking them back:
    // no place any more (a stop that could not remove its rows), or one
    // whose lease lapsed. The places with streams are read one index entry
    // each, whatever their streams.
    QSqlQuery ended(db);
    ended.prepare(QStringLiteral("SELECT g.place FROM (SELECT place FROM stream_jid_tb GROUP BY place) g LEFT JOIN "
                                 "relay_place_tb p ON p.place = g.place WHERE g.place <> ? AND (p.place IS NULL OR "
                                 "p.lease_until < NOW(3)) LIMIT 5"));
    ended.addBindValue(m_place);
    if (!ended.exec())
        return;
    QStringList places;
    while (ended.next())
        places << ended.value(0).toString();
    for (const QString &place : qAsConst(places)) {
        QStringList gone;
        QSqlError failure;
        // Taken by one process: the place's row is locked while its streams
        // are read and removed, so a process that renews it meanwhile (it
        // was only paused) waits, and publishes them again after.
        const auto done = ZVMariaDb::inTransaction(db, [&](QSqlError *failed) {
            gone.clear();
            QSqlQuery still(db);
            still.prepare(QStringLiteral("SELECT lease_until >= NOW(3) FROM relay_place_tb WHERE place = ? FOR UPDATE"));
            still.addBindValue(place);
            if (!still.exec()) {
                *failed = still.lastError();
                return false;
            }
            if (still.next() && still.value(0).toInt() != 0)
                return false; // it came back
            QSqlQuery streams(db);
            streams.prepare(QStringLiteral("SELECT account, resource FROM stream_jid_tb WHERE place = ? FOR UPDATE"));
            streams.addBindValue(place);
            if (!streams.exec()) {
                *failed = streams.lastError();
                return false;
            }
            // Every stream, available or not as published: one that said it
            // was available a moment before its process died may not have
            // been published so yet.
            while (streams.next())
                gone << streams.value(0).toString() + QLatin1Char('/') + streams.value(1).toString();
            QSqlQuery take(db);
            take.prepare(QStringLiteral("DELETE FROM stream_jid_tb WHERE place = ?"));
            take.addBindValue(place);
            if (!take.exec()) {
                *failed = take.lastError();
                return false;
            }
            return true;
        }, &failure);
        if (done == ZVMariaDb::Transaction::Failed)
            qWarning().noquote() << "cannot take the streams of an ended process:" << failure.text();
        if (done != ZVMariaDb::Transaction::Committed)
            continue;
        qInfo().noquote() << "the" << gone.size() << "streams of" << place << "are gone";
        if (!gone.isEmpty())
            Q_EMIT streamsGone(gone);
    }
}

QStringList SStreamsRelay::availableOf(QSqlDatabase db, const QStringList &accounts, bool *ok) const
{
    QStringList found;
    *ok = true;
    constexpr int kChunk = 200;
    for (int at = 0; at < accounts.size(); at += kChunk) {
        const QStringList part = accounts.mid(at, kChunk);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT s.account, s.resource FROM stream_jid_tb s JOIN relay_place_tb p ON "
                                 "p.place = s.place WHERE s.account IN (%1) AND s.available = 1 AND s.place <> ? AND "
                                 "p.lease_until > NOW(3)")
                      .arg(repeated(part.size(), QStringLiteral("?"))));
        for (const QString &a : part)
            q.addBindValue(a);
        q.addBindValue(m_place);
        if (!q.exec()) {
            qWarning().noquote() << "cannot read which streams are available:" << q.lastError().text();
            *ok = false;
            return found;
        }
        while (q.next())
            found << q.value(0).toString() + QLatin1Char('/') + q.value(1).toString();
    }
    return found;
}

bool SStreamsRelay::reachable(QSqlDatabase db, const QString &jid, bool *ok) const
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return !placesOf(db, {jid}, ok).isEmpty();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM stream_jid_tb s JOIN relay_place_tb p ON p.place = s.place WHERE "
                             "s.account = ? AND s.resource = ? AND p.lease_until > NOW(3) LIMIT 1"));
    q.addBindValue(jid.left(slash));
    q.addBindValue(jid.mid(slash + 1));
    *ok = q.exec();
    if (!*ok)
        qWarning().noquote() << "cannot read where a stream is:" << q.lastError().text();
    return *ok && q.next();
}

namespace {
// The addressee of a copy that tells a place that a store's stations
// changed (its text the store): no account's name, which has an "@".
const QString kStationsChanged = QStringLiteral("#stations");
}

bool SStreamsRelay::tellStationsChanged(QSqlDatabase db, const QString &store) const
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO relay_tb (place, addressee, stanza, made) SELECT place, ?, ?, NOW(3) FROM "
                             "relay_place_tb WHERE place <> ? AND lease_until > NOW(3)"));
    q.addBindValue(kStationsChanged);
    q.addBindValue(store.toUtf8());
    q.addBindValue(m_place);
    if (!q.exec()) {
        qWarning().noquote() << "cannot tell the other processes that the stations of" << store
                             << "changed:" << q.lastError().text();
        return false;
    }
    return true;
}

void SStreamsRelay::readCopies(QSqlDatabase db)
{
    QVector<Copy> copies;
    takeCopies(db, QStringLiteral("place = ?"), {m_place}, [this, &copies](const Copy &c) {
        if (c.addressee == kStationsChanged)
            Q_EMIT stationsChanged(QString::fromUtf8(c.data));
        else
            copies.append(c);
    });
    if (copies.isEmpty())
        return;
    // Written to the streams on the event loop, in the order stored; an id
    // committed late (out of its order) is read at the next turn.
    QPointer<SStreams> streams = m_streams;
    QPointer<SStreamsRelay> self(this);
    QMetaObject::invokeMethod(streams.data(), [streams, self, copies] {
        if (!streams)
            return;
        bool bounced = false;
        for (const Copy &c : copies) {
            if (streams->deliverLocal(c.addressee, c.data))
                continue;
            // A chat message to a stream gone in the meantime goes to the
            // account's other streams.
            const int slash = c.addressee.indexOf(QLatin1Char('/'));
            if (slash > 0 && c.data.startsWith("<message") && streams->deliverLocal(c.addressee.left(slash), c.data))
                continue;
            // Its addressee left between the sending and now: the sender
            // is told, as for an account logged in nowhere (see
            // returnBounced, on the relay's thread).
            if (self) {
                self->bounce(c.data);
                bounced = true;
            }
        }
        if (bounced && self->m_worker)
            self->m_worker->wake();
    }, Qt::QueuedConnection);
}

void SStreamsRelay::dropLapsedPlaces(QSqlDatabase db)
{
    // A place lapsed for long (its process was killed): its rows go, a few
    // places at a time.
    QSqlQuery lapsed(db);
    if (!lapsed.exec(QStringLiteral("SELECT place FROM relay_place_tb WHERE lease_until < NOW(3) - INTERVAL 10 MINUTE "
                                    "LIMIT 5")))
        return;
    QStringList places;
    while (lapsed.next())
        places << lapsed.value(0).toString();
    // (Their copies were returned to their senders once they lapsed.)
    for (const QString &place : qAsConst(places)) {
        {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("DELETE FROM stream_place_tb WHERE place = ? LIMIT 10000"));
            q.addBindValue(place);
            q.exec();
        }
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM relay_place_tb WHERE place = ? AND lease_until < NOW(3) - INTERVAL 10 "
                                 "MINUTE AND NOT EXISTS (SELECT 1 FROM stream_place_tb WHERE place = ?)"));
        q.addBindValue(place);
        q.addBindValue(place);
        q.exec();
    }
}

QList<SStreamsRelay::Place> SStreamsRelay::placesOf(QSqlDatabase db, const QStringList &accounts, bool *ok) const
{
    QList<Place> found;
    *ok = true;
    constexpr int kChunk = 200;
    for (int at = 0; at < accounts.size(); at += kChunk) {
        const QStringList part = accounts.mid(at, kChunk);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT s.account, s.place FROM stream_place_tb s JOIN relay_place_tb p ON "
                                 "p.place = s.place WHERE s.account IN (%1) AND p.lease_until > NOW(3)")
                      .arg(repeated(part.size(), QStringLiteral("?"))));
        for (const QString &a : part)
            q.addBindValue(a);
        if (!q.exec()) {
            qWarning().noquote() << "cannot read where accounts are logged in:" << q.lastError().text();
            *ok = false;
            return found;
        }
        while (q.next())
            found.append({q.value(0).toString(), q.value(1).toString()});
    }
    return found;
}

bool SStreamsRelay::store(QSqlDatabase db, const QVector<Copy> &copies) const
{
    constexpr int kChunk = 100;
    for (int at = 0; at < copies.size(); at += kChunk) {
        const int n = qMin(kChunk, copies.size() - at);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO relay_tb (place, addressee, stanza, made) VALUES %1")
                      .arg(repeated(n, QStringLiteral("(?, ?, ?, NOW(3))"))));
        for (int i = at; i < at + n; ++i) {
            q.addBindValue(copies.at(i).place);
            q.addBindValue(copies.at(i).addressee);
            q.addBindValue(copies.at(i).data);
        }
        if (!q.exec()) {
            qWarning().noquote() << "cannot pass stanzas on to another process:" << q.lastError().text();
            return false;
        }
    }
    return true;
}
