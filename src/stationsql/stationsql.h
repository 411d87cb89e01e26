#pragma once

// stationsql/: a station's text through the guard and the views. Uses road/,
// streams/, access/, database/ and protocol/ only (docs/architecture.md).

#include <QElapsedTimer>
#include <QMutex>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

#include "database/zvstationviews.h"
#include "stationsql/sqlguard.h"

class QSqlQuery;
class QThread;

// Runs station-written SQL on the station database accounts (see
// ZVStationViews): a sender's text on the account whose views show the rows
// of the sender's scope, which the connection itself took with a one-time
// token of the server's just before (and keeps for a few seconds); an
// operator's (or any text under open store access) on the account whose views
// show every row. Either reads no secret column and nothing but its views.
// The guard runs first for a clear refusal; it is not what keeps stores apart.
// Each statement is a read-only transaction with a time limit. The station
// connections read quotes and backslashes as the guard does: their SQL mode
// never holds NO_BACKSLASH_ESCAPES or ANSI_QUOTES.
class StationSql
{
public:
    explicit StationSql(const QString &connectionName = QStringLiteral("station_sql"));
    ~StationSql();

    void setTimeLimitSeconds(double s) { m_timeLimit = s; }
    double timeLimitSeconds() const { return m_timeLimit; }
    // The accounts to run on; until set, every text fails.
    void setAccount(const ZVStationAccount &account);
    ZVStationAccount account() const;
    // How to set the accounts up when they were not at start (the database
    // did not answer then): tried before a text runs, until it succeeds.
    void setSetUp(const std::function<bool(ZVStationAccount *)> &setUp);
    // A view of the server's own that setUp() makes beside the views of the
    // tables (see ZVStationViews::Subset); added before setUp().
    void addView(const ZVStationViews::Subset &view);
    // Sets up the accounts and views station-written SQL runs on, on a
    // connection of the configured account, and takes them. A database
    // that does not answer leaves the set-up for the first station text.
    // Why it cannot be done (the start's refusal); empty when it is done or
    // left for later.
    QString setUp(const QString &configDirectory, const QString &database_name, const QString &user,
                  const QString &password);

    // Checks and runs; calls onRow for every result row. Returns false when
    // the text was refused (`refused` set) or the statement failed (`error`).
    bool run(const QSqlDatabase &source, const QString &sql, const SqlGuardRule &rule, const SqlScope &scope,
             const std::function<void(const QSqlQuery &)> &onRow, QString *refused, QString *error);
    // The same with values bound to the statement's "?" placeholders (values
    // of the server's own, e.g. the requested store or ids read before).
    bool run(const QSqlDatabase &source, const QString &sql, const SqlGuardRule &rule, const SqlScope &scope,
             const QVariantList &binds, const std::function<void(const QSqlQuery &)> &onRow, QString *refused,
             QString *error);

    // The SQL mode a station connection runs with, made from the server's.
    static QString stationSqlMode(const QString &serverMode);
    // Sets up an open connection for station texts: that SQL mode, and
    // read-only transactions.
    static bool prepareSession(QSqlDatabase &db);

    // Tests only: with the guard off (SqlGuard::check passes everything)
    // every text goes to the database as it is, to show that the database
    // alone keeps the stores apart.
    static void setGuardForTests(bool on);

private:
    struct Connections
    {
        QString scoped, all, writer; // connection names
        // Set once the thread that opened them has ended and closed them: a
        // later thread (one at the same address too) takes new ones.
        std::shared_ptr<std::atomic<bool>> ended;
        QString sessionSender[2];    // whose statements the scoped [0] and all [1] sessions ran last
        int generation = 0;          // of the account they were opened for
        int slot = 0;                // whose accounts they log in as
        bool accountsMade = false;   // this slot's accounts exist (slot 0: made at start)
        QString scopeSender;         // whose scope the scoped connection took
        QString scopeSchema;         // the views it reads for that scope (empty: to be chosen)
        quint64 scopeGeneration = 0; // of the membership cache when it was written
        QElapsedTimer scopeAge;
        // The connection is new, reset or gone: no scope, and its views to
        // be chosen again.
        void forgetScope()
        {
            scopeSender.clear();
            scopeSchema.clear();
        }
    };
    Connections &connections();
    QSqlDatabase open(const QString &name, const QSqlDatabase &source, const QString &user, const QString &schema,
                      bool station, QString *error, bool *lost = nullptr);
    bool execute(const QSqlDatabase &source, const QString &sql, const SqlScope &scope, const QVariantList &binds,
                 const std::function<void(const QSqlQuery &)> &onRow, QString *error);
    bool runOnce(Connections &c, const ZVStationAccount &a, const QSqlDatabase &source, const QString &sql,
                  const SqlScope &scope, const QVariantList &binds,
                  const std::function<void(const QSqlQuery &)> &onRow, QString *error, bool *lost);

    QString m_name;
    double m_timeLimit = 10.0;
    mutable QMutex m_mutex;
    ZVStationAccount m_account;
    std::function<bool(ZVStationAccount *)> m_setUp;
    QList<ZVStationViews::Subset> m_views;
    int m_generation = 0;
    quint64 m_opened = 0; // sets of connections opened, for their names
    std::unordered_map<QThread *, Connections> m_connections;
};
