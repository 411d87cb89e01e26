#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// The schema of the server's database: one description per table, in the
// order the tables are created. The CREATE TABLE text, the select and the
// upsert of every table are produced from its description once per process.
namespace ZVSchema {

// What a table's creator logs when its CREATE TABLE fails.
enum class FailureLog {
    Standard,                // failure text and the SQL error, one message
    StandardThenStatement,   // as Standard, then the executed statement
    StatementOnly,           // the executed statement only
    TextWithStatementAndError, // failure text with the statement; failure text with the error
    StatementStatementError, // last query, executed query, SQL error: three messages
    ErrorThenStatement,      // SQL error, then the executed statement
    StatementThenError,      // executed statement, then the SQL error
    TableNameAndError,       // failure text, the table name and the SQL error, one message
};

struct Column
{
    QString name;
    QString type;         // SQL type and constraints as written in the CREATE text
    QString defaultValue; // SQL text of the default; empty when the column has none
};

struct ForeignKey
{
    QString column;
    QString refTable;
    QString refColumn;
};

struct Table
{
    QString name;
    QVector<Column> columns;
    QStringList columnNames; // the names of `columns`, in order
    QStringList primaryKey;
    QList<QStringList> uniqueKeys;
    QVector<ForeignKey> foreignKeys;
    QStringList keyClauses; // PRIMARY KEY, UNIQUE and FOREIGN KEY clauses in written order

    QStringList upsertColumns;  // the columns the upsert writes, in statement order
    QStringList placeholders;   // one per upsert column (":column" but for user_tb's password)
    QStringList updateColumns;  // the ON DUPLICATE KEY UPDATE list
    int upsertForm = 0;         // whitespace form 1..8; 0: the table has no upsert
    bool hasSelect = false;
    bool selectEndsWithBlank = false;

    // Creation log: on success either `successText` alone, or the quoted table
    // name followed by it (`successNamesTable`); on failure as `failureLog` says.
    QString label;
    QString successText;
    bool successNamesTable = false;
    QString failureText;
    FailureLog failureLog = FailureLog::Standard;

    QString createText;
    QString selectText;
    QString upsertText;

    bool hasColumn(const QString &column) const;
    const Column *column(const QString &column) const;
};

// Every table in creation order (99 of them).
const QVector<Table> &tables();
// The description of a table; nullptr for an unknown name.
const Table *table(const QString &name);

// A column name as it stands in SQL text: reserved words are back-quoted.
QString quoted(const QString &column);

} // namespace ZVSchema
