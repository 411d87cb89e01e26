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
// Whether a station status is one of a station its store withdrew.
bool withdrawn(const QString &status);
// Whether the station's registration for the store is withdrawn (DELETE or
// INACTIVE); true as well when that cannot be read.
bool stationWithdrawn(const QSqlDatabase &db, const QString &store, const QString &station);

} // namespace SyncAccess
