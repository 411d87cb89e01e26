#pragma once

#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

class ZVConfig;

// Named MySQL connections and the creation of the database.

// The database's set-up lock: processes that start at once on one database
// take their set-up steps (creating the database, its tables, indexes and
// account tables; the station accounts and views) one after another. Held
// from construction to destruction, as a row of the database's table
// setup_lock_tb taken by an INSERT (its duplicate key the refusal), which
// every node of a replicated cluster decides alike; the row has a lease of a
// minute that the holder renews while it holds it, and names the holder's
// database session. A process killed while it holds it is known to have
// stopped once its session is gone from the database's process list: the
// next one takes the lock at once (through a node of a cluster other than
// the holder's, whose sessions it does not see, once the lease lapsed: at
// most a minute). A lock that cannot be
// taken within `waitSeconds` (the server does not answer) is logged and the
// steps run without it. The lock makes the database, empty, when there is
// none.
class ZVSetUpLock
{
public:
    ZVSetUpLock(const QString &databaseName, const QString &user, const QString &password, int waitSeconds = 300);
    ~ZVSetUpLock();
    ZVSetUpLock(const ZVSetUpLock &) = delete;
    ZVSetUpLock &operator=(const ZVSetUpLock &) = delete;

    bool held() const { return m_held; }
    // The lock's name for a database (at most 64 characters).
    static QString lockName(const QString &databaseName);

private:
    QString m_connection;
    QString m_name;
    QString m_database;
    QString m_user;
    QString m_password;
    QString m_owner;
    bool m_held = false;
    std::thread m_renewer;
    std::mutex m_renewLock;
    std::condition_variable m_renewWake;
    bool m_stop = false;
};

// Applies host, port, user name, password and connect options from the user
// text "user[@host[:port]]" to a connection that is not yet open.
void configureConnection(QSqlDatabase &db, const QString &user, const QString &password);
// Opens (or reuses) the named connection on a database; the outcome is in `db`.
void openConnection(const QString &databaseName, const QString &connectionName, QSqlDatabase &db,
                    const QString &user, const QString &password);
// True when a connection with these credentials opens.
bool testConnection(const QString &user, const QString &password);

// True when the text can be used as a database name (letters, digits, '_').
// Every operation below refuses (and logs) any other name before it reaches
// SQL text.
bool isValidDatabaseName(const QString &name);

// Creates the database with all tables and seed rows when it does not exist
// yet; an existing database keeps its tables and rows and gains the indexes
// and the server's account tables (database/zvaccounttables.h) it lacks. An
// existing database that lacks tables of the schema (its first start ended
// half-way) gains them, with their seed rows, and the seed rows of its other
// tables are completed (rows already there stay as they are). Runs under
// the set-up lock (ZVSetUpLock). Empty when the database is complete (or
// does not answer: that is reported where it is used), else one line that
// says which tables are missing and what to do. The seed rows take the
// operator's domain and the built-in secrets from the configuration settings
// ("operator_domain", "test_gateway_*", "file_storage_*").
QString setUpDatabase(const QString &databaseName, const QString &user, const QString &password,
                      const ZVConfig &config);
// The same, the line logged; always true. The form without a configuration
// uses the settings' defaults.
bool createDatabaseAndTables(const QString &databaseName, const QString &user, const QString &password);
bool createDatabaseAndTables(const QString &databaseName, const QString &user, const QString &password,
                             const ZVConfig &config);
// True only when this call created the database.
bool createDatabaseIfAbsent(const QString &databaseName, const QString &user, const QString &password);
// Creates every table of the schema, in creation order, with the seed rows
// and the indexes, and the server's account tables, on an open connection to
// a new database. Always true.
bool createTables(QSqlDatabase &db);
bool createTables(QSqlDatabase &db, const ZVConfig &config);
// Creates the secondary indexes (database/zvindexes.h) that the tables of an
// open database lack; true when none failed (a failure is logged).
bool createIndexes(QSqlDatabase &db);
// Drops the database when it exists; true when the server connection opened.
bool dropDatabase(const QString &databaseName, const QString &user, const QString &password);
// Drops the database and creates it again with all tables. Always true.
bool recreateDatabase(const QString &databaseName, const QString &user, const QString &password);
bool recreateDatabase(const QString &databaseName, const QString &user, const QString &password,
                      const ZVConfig &config);
