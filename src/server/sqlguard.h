#pragma once

#include <QSqlDatabase>
#include <QStringList>
#include <QVariantList>
#include <functional>

#include "server/sqlscope.h"

class QSqlQuery;

// What a station-written SQL text may be: one SELECT, or a clause appended
// to a fixed prefix; over the tables of one entity family only.
struct SqlGuardRule
{
    enum Mode { Statement, Clause };
    Mode mode = Statement;
    QStringList tables;              // the entity family
    QStringList secretColumns;       // columns of the family that must not be named
};

class SqlGuard
{
public:
    // Empty text when the text may run; otherwise why it was refused.
    static QString check(const QString &sql, const SqlGuardRule &rule);
    // Checks as `check` does and gives the text to run: every table it reads
    // limited to the rows of `scope`, with the values of its own "?"
    // placeholders (`binds`) and of the limits in `allBinds`, in text order.
    static QString scoped(const QString &sql, const SqlGuardRule &rule, const SqlScope &scope,
                          const QVariantList &binds, QString *text, QVariantList *allBinds);
    // A station's condition appended to a fixed statement, enclosed in
    // parentheses so that it cannot widen what the server appends after it:
    // "WHERE a OR b ORDER BY c" becomes "WHERE (a OR b) ORDER BY c"; with
    // `afterWhere` the text is a condition that follows the server's WHERE.
    static QString enclosed(const QString &clause, bool afterWhere = false);
    // Columns that no station text may name, whatever the family.
    static const QStringList &alwaysSecret();
};

// Runs station-written SQL that passed the guard on a separate read-only
// connection (a clone of the server's), inside a read-only transaction and
// with a statement time limit, reading only the rows of the sender's scope.
// The connection reads quotes and backslashes as the guard does: its SQL
// mode never holds NO_BACKSLASH_ESCAPES or ANSI_QUOTES.
class StationSql
{
public:
    // Clones the given connection under its own name on first use.
    explicit StationSql(const QString &connectionName = QStringLiteral("station_sql"));
    ~StationSql();

    void setTimeLimitSeconds(double s) { m_timeLimit = s; }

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

private:
    QSqlDatabase connection(const QSqlDatabase &source);
    QString m_name;
    double m_timeLimit = 5.0;
};
