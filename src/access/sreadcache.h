#pragma once

#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>

// Answers of look-ups that many requests repeat (who belongs to a store, a
// store's settings), kept until the next write to a table they come from.
// The server is the only writer of those tables, and every statement of its
// connections passes the driver's change watch (see ZVMariaDb::
// setChangeWatch): a write naming one of a cache's tables empties that cache
// at once, on whichever thread it ran, and again when its transaction ends.
// An entry also lives at most a few seconds, so a row changed by hand in the
// database takes effect soon as well. Safe to use from every thread.
class SReadCache
{
public:
    // Store access decisions: store_tb, store_employee_tb, station_tb.
    static SReadCache &storeAccess();
    // Store settings: store_info_tb.
    static SReadCache &storeSettings();
    // Makes both caches and starts watching the driver's writes; call once
    // at start, before any connection runs statements.
    static void watchWrites();

    // A write that ran outside the server's connections (by hand, or a
    // test's fixture standing for the server): empties the caches whose
    // tables the statement names.
    static void noteWrite(const QByteArray &statement) { written(statement); }

    // A key of the given parts for the database of `db`.
    static QString key(const QSqlDatabase &db, std::initializer_list<QString> parts);

    // Take it BEFORE reading the database: insert() keeps the answer only
    // when no watched write came in between.
    quint64 generation() const;
    bool find(const QString &key, QVariant *value) const;
    void insert(const QString &key, const QVariant &value, quint64 generationBeforeRead);
    void clear();
    int size() const;

    // How long an entry is kept at most, in milliseconds.
    static constexpr qint64 kLifetimeMs = 5000;
    // Entries kept at most; beyond, the cache starts afresh.
    static constexpr int kMaxEntries = 100000;

private:
    explicit SReadCache(const QStringList &tables);
    bool names(const QByteArray &statement) const;
    static bool written(const QByteArray &statement);
    static void settled();

    struct Entry {
        QVariant value;
        qint64 at;
    };
    const QList<QByteArray> m_tables;
    mutable QMutex m_lock;
    QHash<QString, Entry> m_entries;
    quint64 m_generation = 0;
};

// A setting of store_info_tb: the `value` of the row (store, name), through
// the settings cache. False when the read failed; otherwise `found` tells
// whether the row exists and `value` holds its value.
bool zvStoreSetting(const QSqlDatabase &db, const QString &store, const QString &name, QString *value, bool *found);
