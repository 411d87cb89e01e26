#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

// Records of a person whose person the writing station names in each row
// (file records, upload tokens, settings, coupons, QR codes, identities,
// coordinates, caller ids). The server stores that person as the account's
// bare JID, in the spelling the database keeps for the account (see
// SPersonOwner): a resource sent with it is no part of the account.
namespace ZVOwnerNames {

// The tables of such records; the column that names the person is
// ZVStationViews::personColumn of each.
const QStringList &tables();

// Who made a record: a record of a person that a store made (a coupon, a
// QR code, an identity, a coordinate, a caller id, a setting) is that
// store's, even where another store reaches its person too. The stores that
// made each one are the server's own bookkeeping (person_record_maker_tb,
// see ZVAccountTables), read by the record's key.
//
// The columns of the key by which the makers of a record of `table` are
// kept: its id, or a setting's account and name. Empty for a table whose
// records' makers are not kept (file records and upload tokens are their
// person's alone).
const QStringList &makerKey(const QString &table);
// For the stored record `alias` of `table` (a table of makerKey), an SQL
// expression that is 1 where stores made it and the sender is a member or
// station of none of them (ZVStationViews::senderStores), else 0; the
// values of its placeholders are appended to `binds`, in order. The record's
// person is the caller's to let through.
QString madeElsewhere(const QString &table, const QString &alias, const QString &sender, QVariantList &binds);
// Records the stores of `sender` (each store it is a member or station of,
// and itself where it is a store) as the makers of the record of `table`
// whose key has the values `key` (in makerKey's order), stored new a moment
// before in the calling thread's transaction. One call of the procedure
// zv_note_record_makers (a statement that names no table of the store
// ties, so the process's cached reads of those stay); where it cannot be
// run, one statement of its own. `*ran` is left holding the statement.
// False when it failed.
bool recordMakers(const QSqlDatabase &db, const QString &table, const QStringList &key, const QString &sender,
                  QSqlQuery *ran);
// Makes the procedure zv_note_record_makers where it is missing, on an open
// connection to the server's database, after the account tables
// (ZVAccountTables::create). A database where it cannot be made works
// without it (see recordMakers), and the warning says so.
void createMakerProcedure(QSqlDatabase &db);

// Rows an earlier version stored under a full JID (the bare JID and a
// resource) are read by no one through the station views' condition: each
// is given its bare JID, once for good over this database. A row whose bare
// JID would take the key of a row stored under it already (settings, upload
// tokens) is left as it is, and counted in the log. Empty on success (done
// now or before), else what failed; the next start tries again then.
QString mendResources(QSqlDatabase &db);

} // namespace ZVOwnerNames
