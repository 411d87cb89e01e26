#pragma once

#include <QSqlDatabase>
#include <QStringList>
#include <QVariantList>

#include "access/sqlscope.h"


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
    // The number of "?" placeholders of a text; -1 when it cannot be read.
    static int placeholders(const QString &sql);
    // A station's condition appended to a fixed statement, enclosed in
    // parentheses so that it cannot widen what the server appends after it:
    // "WHERE a OR b ORDER BY c" becomes "WHERE (a OR b) ORDER BY c"; with
    // `afterWhere` the text is a condition that follows the server's WHERE.
    static QString enclosed(const QString &clause, bool afterWhere = false);
    // `statement` (one SELECT: a station's own, or a fixed start and a
    // station's clause) with the server's `condition` applied to the rows it
    // reads: ANDed to the statement's own WHERE (whose condition is enclosed
    // in parentheses first), or as a WHERE of its own, always before what
    // ends the condition (GROUP BY, HAVING, WINDOW, ORDER BY, LIMIT). An
    // empty condition leaves the statement as it is. Empty text, and `why`
    // set, when the statement cannot be read that way.
    static QString withCondition(const QString &statement, const QString &condition, QString *why = nullptr);
    // Tests only: switched off, `check` passes every text (see
    // StationSql::setGuardForTests).
    static void setEnabledForTests(bool on);
    static bool enabled();
    // Columns that no station text may name, whatever the family.
    static const QStringList &alwaysSecret();
};
