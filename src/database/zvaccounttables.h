#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Two tables the server keeps beside the tables of the schema, about
// accounts, written by the server alone (no stanza writes them, no station
// view shows them):
//
// - account_origin_tb: who created an account. One row per account the
//   server creates: on the client port the signed-in account that sent the
//   request (`way` "client"), on the registration port no one (`created_by`
//   empty, `way` "registration": a registration login names itself).
// - account_consent_tb: the stores whose tie to an account (an employee or
//   station row) rests on more than the store's own word: the account wrote
//   the tie itself, or its creator did, or an operator did (`given_by`). A
//   store reaches an account's password and personal rows only through such
//   a tie (see SStoreAccess::soleStore). When the table is first created,
//   the ties that exist then are taken as agreed (`given_by` "existing"), so
//   a database of an earlier version keeps working as before.
namespace ZVAccountTables {

QStringList names();

// Creates the tables when they are absent, on an open connection: in
// `schema`, or in the connection's database when that is empty. Empty on
// success, else what failed.
QString create(QSqlDatabase &db, const QString &schema = QString());

} // namespace ZVAccountTables
