#pragma once

#include <QSqlDatabase>
#include <QStringList>

class SHandler;

// Look-ups the sync handlers need for the store access rule.
namespace SyncAccess {

// Whether the deployment runs without the store access rule
// (`store_access: open`, or no access rule at all).
bool isOpen(const SHandler *handler);

// The stored `column` of every row of `table` whose `keyColumn` is one of
// the (non-empty) keys.
QStringList storedValues(const QSqlDatabase &db, const QString &table, const QString &column,
                         const QString &keyColumn, const QStringList &keys);

// Whether the account belongs to the store as the store itself, an owner
// or a (not deleted) employee: the ways a station may come to a store
// before it is registered there.
bool ownsOrWorksFor(const QSqlDatabase &db, const QString &account, const QString &store);

// Whether the account is the store itself or one of its owners: the ones
// who may name further owners.
bool isStoreOrOwner(const QSqlDatabase &db, const QString &account, const QString &store);

// Whether the station row (store, station) exists.
bool stationRowExists(const QSqlDatabase &db, const QString &store, const QString &station);
// Whether a station status withdraws its registration (DELETE, INACTIVE),
// whoever wrote it.
bool withdrawn(const QString &status);

// Who withdrew a station's registration, as the server recorded it when
// the row was written (station_withdrawal_tb): the station itself, signing
// off, or its store's side. A registration withdrawn with no record (before
// the server kept one) counts as withdrawn by its store.
enum class Withdrawal { None, ByItself, ByStore };
// The registration of the station for the store as it stands: not
// withdrawn (or not there), withdrawn by the station itself, or by its
// store (also when it cannot be read: nothing is brought back on it).
Withdrawal withdrawal(const QSqlDatabase &db, const QString &store, const QString &station);
// Records, with a registration just written (by `by`), whose word it
// stands on: the station's own (`byItself`: the station wrote it over a
// registration that stood, or that it had withdrawn itself) or its store's
// side. Read by withdrawal() while the registration is withdrawn, as the
// database takes its status. False when the record failed (`failed` then
// holds its statement).
bool noteWithdrawal(const QSqlDatabase &db, const QString &store, const QString &station, bool byItself,
                    const QString &by, QSqlQuery *failed);

} // namespace SyncAccess
