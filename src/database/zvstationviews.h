#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

// The database side of station-written SQL. Such texts never run on the
// server's own account: they run on two accounts of their own that can read
// nothing but views.
//
// - The schema "<database>_station" holds one view per table a station may
//   read, named as the table, with the table's columns but its secret ones,
//   limited to the rows of the connection's scope: the stores (and the
//   accounts of those stores, and the sender itself) that the station
//   connection itself takes before a sender's statements (see setStatement),
//   kept under its own connection id and database node. The scope tables
//   live in the server's database where the station account cannot read or
//   write them.
// - The schema "<database>_station_one" holds the same views for a sender
//   of one store: their scope is a row keyed by the connection alone, which
//   the database reads as a constant, so that a read of the store's newest
//   rows or of one day costs an index range however large the store grows.
//   The station connection reads there when the server found one store for
//   the sender as it wrote the token (see tokenStatement).
// - The schema "<database>_station_all" holds the same views over every row,
//   for operator accounts and open store access.
//
// The accounts get SELECT on their own schemas and nothing else.
struct ZVStationAccount
{
    QString user;      // reads the scoped views
    QString allUser;   // reads the views over every row
    QString password;  // of both
    QString host;      // the host part both are created for
    QString schema;
    QString oneSchema; // the scoped account's views for a sender of one store
    QString allSchema;
    QString database;  // the server's own database (the scope tables)

    bool isValid() const { return !user.isEmpty() && !password.isEmpty() && !schema.isEmpty(); }
};

namespace ZVStationViews {

// The file beside the configuration that keeps the accounts' names and password.
QString credentialsFile(const QString &configDirectory);

// The accounts of this configuration: read from the credentials file in
// `configDirectory`, or generated and written there (readable by its owner
// only) when it does not exist yet; with no directory, generated for this run
// only. Empty `error` on success.
ZVStationAccount credentials(const QString &configDirectory, const QString &databaseName, QString *error);

// A view of the server's own beside those of the tables, in each schema:
// the rows of `table`'s view (its columns, limited to the same rows) that
// also meet the server's `condition`, an SQL condition over the table (named
// by its own name; `{db}` stands for the server's database). The condition
// may read what no view shows (who recorded a card row); the view shows
// only which rows meet it.
struct Subset
{
    QString view;
    QString table;
    QString condition;
};

// Creates or brings up to date, on a connection of the configured account to
// the server's database: the scope tables and the procedure that fills them,
// both view schemas with their views (and those of `subsets`), the two
// accounts with the password of `account` and their grants. Empty on
// success, else what could not be done. `account.host` is filled with the
// host the accounts are created for.
QString setUp(QSqlDatabase &admin, ZVStationAccount &account, const QList<Subset> &subsets = QList<Subset>());

// The accounts of a connection slot: every thread that runs station texts
// has accounts of its own (slot 0 the ones made at start), so that no text
// sees another thread's statements in the process list. Created or updated
// on the server's account; empty on success.
QString makeAccount(QSqlDatabase &admin, const ZVStationAccount &account, int slot);
QString slotUser(const QString &user, int slot);

// Drops both view schemas of a database (with the database itself).
void dropSchemas(QSqlDatabase &admin, const QString &databaseName);

// How a station connection takes its sender's scope: the server writes a
// new token on its own account (tokenStatement, bound: tokenBinds), which
// answers one row: whether the sender has one store (column `one`). The
// station connection itself then calls setStatement (bound: token), which
// uses the token up and writes the scope under that connection's own id on
// its own database node, and reads on the schema schemaOf(account, one).
// Without a valid token the call fails and the connection has no scope.
QString tokenStatement(const QString &databaseName);
QVariantList tokenBinds(const QString &token, const QString &sender);
QString setStatement(const QString &databaseName);
// Removes a token whose call failed (bound: token), on the server's account:
// a failed call leaves nothing behind.
QString forgetTokenStatement(const QString &databaseName);
QString schemaOf(const ZVStationAccount &account, bool oneStore);
QString newToken();

// Installation records that every station reads whole (their views show
// every row, and their gets answer every station alike).
const QStringList &readByEveryStation();
// Tables with a view, and the columns each view leaves out.
QStringList secretColumns(const QString &table);
// How a table's rows are limited to the scope: a condition over the table's
// own columns, with `{db}` standing for the server's database.
QString rowCondition(const QString &table);

} // namespace ZVStationViews
