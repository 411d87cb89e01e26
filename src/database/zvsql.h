#pragma once

#include <QString>
#include <QStringList>

// The constant SQL statements: for every table one select ("SELECT * FROM "
// and the table, to which callers append " WHERE ...") and one prepared
// upsert with a named placeholder ":column" per column. The texts are built
// once per process from the schema descriptions (database/zvschema.h).
namespace ZVSql {

// Empty text when the table has no such statement.
QString select(const QString &table);
QString upsert(const QString &table);

// Columns of a table in schema order (empty for an unknown table).
QStringList columns(const QString &table);
// Columns of the primary key.
QStringList primaryKey(const QString &table);
// The columns the upsert binds, in statement order (":" + column each); the
// user_tb upsert binds ":key" besides them.
QStringList upsertColumns(const QString &table);

// The account password look-up: id and the decrypted password of user_tb;
// callers append " WHERE gid=:gid" and bind ":key" (the password key setting).
// It is also select("user_tb").
QString userPasswordSelect();

// Every table of the schema, in creation order.
QStringList tables();
// The CREATE TABLE text of a table (empty for an unknown table).
QString createStatement(const QString &table);
// A column name as it must stand in SQL text: reserved words (`rows`) are
// back-quoted.
QString quoteColumn(const QString &column);

// The setting that holds the key bound to ":key" in the user_tb statements.
constexpr char kPasswordKeySetting[] = "password_key";

// The next running order number over all stores, in one column `sequence`.
constexpr char kNextOrderSequence[] = "SELECT IFNULL(MAX(sequence), 0) + 1 AS sequence FROM order_tb";
// The next wait-list number: the greatest `sequence` plus 10, or 10.
constexpr char kNextWaitListSequence[] = "SELECT IFNULL(MAX(sequence), 0) + 10 AS sequence FROM wait_list_tb";
// The gateway catalogue; it has no upsert.
constexpr char kGatewayInfoSelect[] = "SELECT * FROM gateway_info_tb";

// The key of a name (a store, an id) as the tables compare text: the
// expression `expression` (a column or a placeholder) in the collation of
// the tables, utf8mb3_general_ci, as the weights of that collation without
// the trailing spaces that its comparison ignores, in hexadecimal. Two names
// have one key exactly when the database takes them for one (letter case,
// accents, `ß` and `s`, trailing spaces), and two it keeps apart (a
// combining mark, a letter with a mark of its own, a syllable and its
// letters, vowel points) two keys.
QString nameKey(const QString &expression);

// The database session of the connection that runs the statement, as a
// text that names the database server too ("host:port:server-id#id"): a
// run of the server writes it where others look whether it still runs.
constexpr char kSessionOf[] = "CONCAT(@@hostname, ':', @@port, ':', @@server_id, '#', CONNECTION_ID())";
// A condition on `column`, which holds such a text: true when that session
// ran on the database server the statement runs on and has ended there
// (its id is no longer in the server's process list): its process was
// killed, or stopped. False for a session of another server (a node of a
// cluster lists its own sessions only) and for an empty text: whether
// those ended cannot be told here.
QString sessionEnded(const QString &column);

} // namespace ZVSql
