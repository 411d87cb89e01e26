#include "streams/sstreamsrelay.h"

#include <atomic>

#include <QDebug>
#include <QDomDocument>
#include <QXmlStreamWriter>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QVariant>

#include <QXmppMessage.h>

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
}

// The relay's own thread: one turn every kReadMs, and one at once when an
// account comes or goes.
class SStreamsRelay::Worker : public QObject
{
public:
    explicit Worker(SStreamsRelay *relay) : m_relay(relay) { m_clock.start(); }
    void begin()
    {
        m_timer = new QTimer(this);
        m_timer->setInterval(kReadMs);
        QObject::connect(m_timer, &QTimer::timeout, this, [this] { m_relay->turn(this); });
        m_timer->start();
        m_relay->turn(this);
    }
    void wake()
    {
        if (m_wakeQueued)
            return;
        m_wakeQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_wakeQueued = false;
            m_relay->turn(this);
        }, Qt::QueuedConnection);
    }
    qint64 now() const { return m_clock.elapsed(); }

private:
    SStreamsRelay *m_relay;
    QTimer *m_timer = nullptr;
    QElapsedTimer m_clock;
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

void SStreamsRelay::start(const QString &address, int leaseSeconds)
{
    if (m_thread)
        return;
    m_address = address;
    m_leaseSeconds = qMax(1, leaseSeconds);
    m_place = address + QLatin1Char(' ') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QMutexLocker lock(&m_lock);
        m_republish = true;
        m_renewedAt = -1;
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
    // This run's rows only: a process on the same address keeps its own.
    QSqlDatabase db = m_database();
    for (const char *table : {"stream_place_tb", "relay_tb", "relay_place_tb"}) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE place = ?").arg(QLatin1String(table)));
        q.addBindValue(m_place);
        if (!q.exec())
            qWarning().noquote() << "cannot remove this process's place from" << table << ":" << q.lastError().text();
    }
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

void SStreamsRelay::turn(Worker *worker)
{
    QSqlDatabase db = m_database();
    bool due = false;
    {
        QMutexLocker lock(&m_lock);
        due = m_renewedAt < 0 || worker->now() - m_renewedAt >= m_leaseSeconds * 1000 / 3;
    }
    if (due && renew(db)) {
        QMutexLocker lock(&m_lock);
        m_renewedAt = worker->now();
        if (m_droppedAt < 0 || m_renewedAt - m_droppedAt > 60000) {
            m_droppedAt = m_renewedAt;
            lock.unlock();
            dropLapsedPlaces(db);
        }
    }
    publish(db);
    readCopies(db);
    returnBounced(db);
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

bool SStreamsRelay::renew(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE relay_place_tb SET lease_until = NOW(3) + INTERVAL ? SECOND WHERE place = ?"));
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
    add.prepare(QStringLiteral("INSERT INTO relay_place_tb (place, address, lease_until) VALUES (?, ?, NOW(3) + "
                               "INTERVAL ? SECOND) ON DUPLICATE KEY UPDATE lease_until = VALUES(lease_until)"));
    add.addBindValue(m_place);
    add.addBindValue(m_address);
    add.addBindValue(m_leaseSeconds);
    if (!add.exec()) {
        qWarning().noquote() << "cannot publish this process's place:" << add.lastError().text();
        return false;
    }
    QMutexLocker lock(&m_lock);
    m_republish = true;
    return true;
}

bool SStreamsRelay::publish(QSqlDatabase db)
{
    QStringList add, remove;
    bool all = false;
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
    }
    auto retry = [this, &add, &remove, all] {
        // Written again at the next turn.
        QMutexLocker lock(&m_lock);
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
    constexpr int kChunk = 200;
    for (int at = 0; at < remove.size(); at += kChunk) {
        const QStringList part = remove.mid(at, kChunk);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM stream_place_tb WHERE place = ? AND account IN (%1)")
                      .arg(repeated(part.size(), QStringLiteral("?"))));
        q.addBindValue(m_place);
        for (const QString &a : part)
            q.addBindValue(a);
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the accounts gone from this process:" << q.lastError().text();
            retry();
            return false;
        }
    }
    for (int at = 0; at < add.size(); at += kChunk) {
        const QStringList part = add.mid(at, kChunk);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT IGNORE INTO stream_place_tb (account, place, since) VALUES %1")
                      .arg(repeated(part.size(), QStringLiteral("(?, ?, NOW(3))"))));
        for (const QString &a : part) {
            q.addBindValue(a);
            q.addBindValue(m_place);
        }
        if (!q.exec()) {
            qWarning().noquote() << "cannot note the accounts logged in to this process:" << q.lastError().text();
            retry();
            return false;
        }
    }
    return true;
}

void SStreamsRelay::readCopies(QSqlDatabase db)
{
    constexpr int kBatch = 500;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, addressee, stanza FROM relay_tb WHERE place = ? ORDER BY id LIMIT %1").arg(kBatch));
    q.addBindValue(m_place);
    if (!q.exec())
        return;
    QVector<Copy> copies;
    QStringList ids;
    while (q.next()) {
        ids << q.value(0).toString();
        copies.append({QString(), q.value(1).toString(), q.value(2).toByteArray()});
    }
    if (copies.isEmpty())
        return;
    // Written to the streams on the event loop, in the order stored; an id
    // committed late (out of its order) is read at the next turn.
    QPointer<SStreams> streams = m_streams;
    QPointer<SStreamsRelay> self(this);
    QMetaObject::invokeMethod(streams.data(), [streams, self, copies] {
        if (!streams)
            return;
        QVector<QByteArray> bounced;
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
            if (c.data.startsWith("<message"))
                bounced << c.data;
        }
        if (!self || bounced.isEmpty())
            return;
        {
            QMutexLocker lock(&self->m_lock);
            self->m_bounced += bounced;
        }
        if (self->m_worker)
            self->m_worker->wake();
    }, Qt::QueuedConnection);
    QSqlQuery done(db);
    done.prepare(QStringLiteral("DELETE FROM relay_tb WHERE id IN (%1)")
                     .arg(repeated(ids.size(), QStringLiteral("?"))));
    for (const QString &id : qAsConst(ids))
        done.addBindValue(id);
    if (!done.exec())
        qWarning().noquote() << "cannot remove the copies delivered:" << done.lastError().text();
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
    for (const QString &place : qAsConst(places)) {
        for (const char *table : {"stream_place_tb", "relay_tb"}) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("DELETE FROM %1 WHERE place = ? LIMIT 10000").arg(QLatin1String(table)));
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
