#include "access/sreadcache.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"

namespace {
qint64 now()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}
}

SReadCache::SReadCache(const QStringList &tables)
    : m_tables([&] {
          QList<QByteArray> out;
          for (const QString &t : tables)
              out << t.toLatin1();
          return out;
      }())
{
}

SReadCache &SReadCache::storeAccess()
{
    static SReadCache cache(
        {QStringLiteral("store_tb"), QStringLiteral("store_employee_tb"), QStringLiteral("station_tb")});
    return cache;
}

SReadCache &SReadCache::storeSettings()
{
    static SReadCache cache({QStringLiteral("store_info_tb")});
    return cache;
}

void SReadCache::watchWrites()
{
    static const bool once = [] {
        storeAccess();
        storeSettings();
        now();
        ZVMariaDb::ChangeWatch watch;
        watch.written = &SReadCache::written;
        watch.settled = &SReadCache::settled;
        ZVMariaDb::setChangeWatch(watch);
        return true;
    }();
    Q_UNUSED(once)
}

bool SReadCache::names(const QByteArray &statement) const
{
    // A table name anywhere in the text: a statement that only mentions one
    // empties the cache needlessly, which costs a read and nothing else.
    for (const QByteArray &t : m_tables)
        if (statement.contains(t))
            return true;
    return false;
}

bool SReadCache::written(const QByteArray &statement)
{
    bool any = false;
    for (SReadCache *c : {&storeAccess(), &storeSettings()}) {
        if (c->names(statement)) {
            c->clear();
            any = true;
        }
    }
    return any;
}

void SReadCache::settled()
{
    storeAccess().clear();
    storeSettings().clear();
}

QString SReadCache::key(const QSqlDatabase &db, std::initializer_list<QString> parts)
{
    QString k = db.databaseName();
    for (const QString &p : parts) {
        k += QChar(0x1f);
        k += p;
    }
    return k;
}

quint64 SReadCache::generation() const
{
    QMutexLocker guard(&m_lock);
    return m_generation;
}

bool SReadCache::find(const QString &key, QVariant *value) const
{
    QMutexLocker guard(&m_lock);
    const auto it = m_entries.constFind(key);
    if (it == m_entries.constEnd() || now() - it->at >= kLifetimeMs)
        return false;
    *value = it->value;
    return true;
}

void SReadCache::insert(const QString &key, const QVariant &value, quint64 generationBeforeRead)
{
    QMutexLocker guard(&m_lock);
    if (generationBeforeRead != m_generation)
        return;
    if (m_entries.size() >= kMaxEntries)
        m_entries.clear();
    m_entries.insert(key, Entry{value, now()});
}

void SReadCache::clear()
{
    QMutexLocker guard(&m_lock);
    ++m_generation;
    m_entries.clear();
}

int SReadCache::size() const
{
    QMutexLocker guard(&m_lock);
    return m_entries.size();
}

bool zvStoreSetting(const QSqlDatabase &db, const QString &store, const QString &name, QString *value, bool *found)
{
    SReadCache &cache = SReadCache::storeSettings();
    const QString key = SReadCache::key(db, {store, name});
    QVariant known;
    if (!cache.find(key, &known)) {
        const quint64 generation = cache.generation();
        QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT value FROM store_info_tb WHERE store=? AND name=?"));
        q.addBindValue(store);
        q.addBindValue(name);
        if (!q.exec())
            return false;
        // A row present holds a text (a NULL value reads as a null text);
        // no row is kept as an invalid value.
        known = q.next() ? QVariant(q.value(0).toString()) : QVariant();
        cache.insert(key, known, generation);
    }
    *found = known.isValid();
    *value = known.toString();
    return true;
}
