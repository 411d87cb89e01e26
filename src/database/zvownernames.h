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

} // namespace ZVOwnerNames
