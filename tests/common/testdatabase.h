#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <thread>

#include "answerwait.h"

// A throw-away database on the MariaDB that the test command started. The
// command exports ZV_TEST_DB_HOST, ZV_TEST_DB_PORT, ZV_TEST_DB_USER and
// ZV_TEST_DB_PASSWORD. The database is dropped when the object goes away.
class TestDatabase
{
public:
    // `create` false leaves the database absent, for tests of first start.
    explicit TestDatabase(bool create = true);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    static bool available();
    static QString host();
    static int port();
    static QString user();
    static QString password();
    // The user text the server's configuration takes: user@host:port.
    static QString userText();

    QString name() const { return m_name; }
    // A connection on this database, opened on first use.
    QSqlDatabase db();
    // A connection with no database selected (server level).
    static QSqlDatabase serverConnection();
    // A connection of the caller's own, named `name`, to the test's MariaDB
    // (on `database` where given), with the connect options given; not
    // opened yet. For a session on a thread of its own, or one that must not
    // wait long.
    static QSqlDatabase connection(const QString &name, const QString &database, const QString &options = QString());

    // Runs a statement with positional bound values; fails the test on error.
    bool exec(const QString &sql, const QVariantList &binds = {});
    QVariant scalar(const QString &sql, const QVariantList &binds = {});
    QList<QVariantMap> rows(const QString &sql, const QVariantList &binds = {});
    int count(const QString &table, const QString &where = QString(), const QVariantList &binds = {});

private:
    QString m_name;
    QString m_connection;
};

// Holds a write lock on one table of the database from a connection of its
// own, on a thread of its own, for `ms` milliseconds or until release(): the
// server's reads of that table wait meanwhile. locked() is true once the
// lock is held, released() once it has been let go.
class TableLock
{
public:
    TableLock(const QString &database, const QString &table, int ms);
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

    bool locked() const { return m_phase.load() == 1; }
    bool released() const { return m_phase.load() == 2; }
    // Waits until the lock is held (or the attempt failed); true when held.
    bool waitLocked();
    // Lets the lock go now (before its time is up), and waits until it is.
    void release();

private:
    std::atomic<int> m_phase{0}; // 1: held, 2: let go (or never held)
    std::atomic<bool> m_tried{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};
