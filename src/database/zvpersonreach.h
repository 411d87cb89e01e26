#pragma once

#include <QString>
#include <QVariantList>

// Who reaches whom: the one decision of the scope that the station views
// apply (ZVStationViews), which the server's own statements use as well
// where they read the records of a person (an address, phones). `{db}`
// stands for the server's database; `who` is an SQL expression giving the
// sender's bare JID.
namespace ZVStationViews {

// The stores of the sender: itself (a store account), the stores it owns,
// works for (not let go) or is a station of. A select of one column, `s`.
QString memberStores(const QString &who);
// The accounts whose records of a person the sender reaches, the stores of
// the scope being those `inScope` selects: the sender, those stores, and each
// employee (not let go) or station of one of them that is tied to that store
// alone, by a tie that rests on more than the store's own word (the account,
// its creator or an operator wrote it: account_consent_tb), and that is
// itself no store and no owner; and the customers of those stores: an
// account a customer row of the store names that was made for that store
// through the server (account_made_for_tb) or agreed to a tie with it. A
// select of one column, `a`. Operators (and
// open store access) are the caller's to let through: the database does not
// know them.
QString scopeAccounts(const QString &who, const QString &inScope);
// The same for `sender`, as a select the server runs on its own connection
// to its own database (for "jid IN (...)"); the values of its placeholders
// are appended to `binds`, in order.
QString reachedAccounts(const QString &sender, QVariantList &binds);
// The stores of `sender` (memberStores) as a select of one column the
// server runs on its own connection (for "store IN (...)"); the values of
// its placeholders are appended to `binds`, in order.
QString senderStores(const QString &sender, QVariantList &binds);
// How the rows of `table` that `sender` may read are limited, as the
// station views limit them (rowCondition: by the table's store, through a
// parent row, the person a record names, the threads the sender takes part
// in), for a statement the server runs on its own connection: a condition
// over the table's own columns, unqualified, its placeholders' values
// appended to `binds` in order. Empty for a table every station reads
// whole; FALSE for one no station reads.
QString senderRowCondition(const QString &table, const QString &sender, QVariantList &binds);
// The column of `table` that names the account its records belong to (the
// one senderRowCondition limits); empty for a table that is no person's.
QString personColumn(const QString &table);

} // namespace ZVStationViews
