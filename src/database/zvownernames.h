#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Records of a person whose person the writing station names in each row
// (file records, upload tokens, settings, coupons, QR codes, identities,
// coordinates, caller ids). The server stores that person as the account's
// bare JID, in the spelling the database keeps for the account (see
// SPersonOwner): a resource sent with it is no part of the account.
namespace ZVOwnerNames {

// The tables of such records; the column that names the person is
// ZVStationViews::personColumn of each.
const QStringList &tables();

// Rows an earlier version stored under a full JID (the bare JID and a
// resource) are read by no one through the station views' condition: each
// is given its bare JID, once for good over this database. A row whose bare
// JID would take the key of a row stored under it already (settings, upload
// tokens) is left as it is, and counted in the log. Empty on success (done
// now or before), else what failed; the next start tries again then.
QString mendResources(QSqlDatabase &db);

} // namespace ZVOwnerNames
