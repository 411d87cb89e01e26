#pragma once

#include "frame/sentityhandler.h"

// Stations register for their store, and change their status, through rows
// of station_tb; "CONNECT" and "ACTIVE" stations receive the store's changes.
class SStationHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

Q_SIGNALS:
    // The answered set: the store's station list changed.
    void stationChanged(ZVEntityIq &iq);

protected:
    // A set: a station registers itself for a store it already belongs to
    // (as the store, an owner or an employee) or changes the status of its
    // own row; the store, an owner or an employee registers other stations,
    // but never one that is another store, an owner or a station of another
    // store.
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;
    // A registration written records whether its tie is agreed (the station
    // itself, its creator or an operator wrote it).
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
};

// Which owner holds which store, in store_tb. Not forwarded, not versioned.
// An owner row is a tie of an account to a store, and counts only when both
// sides agreed: the store's side (the store, one of its owners, an
// operator) and the account's (its own row, or an account the store made
// through the server). A row the store's side writes on its own word is
// kept as an invitation (owner_invite_tb) that gives nothing, until the
// named account writes its own owner row of the store. The named account
// ends its tie (or declines the invitation) by writing its row with the
// status "DELETE"; the store's side withdraws an invitation likewise (a
// row "DELETE" for an account not tied yet: the invitation is gone, and no
// tie is written). The owner is named as the database keeps the account.
class SStoreHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    // A set: owners are named by the store itself, one of its owners or an
    // operator account; an account names itself only to take up an
    // invitation or to end its own tie. Any other row (an employee or a
    // station naming itself owner above all) is refused.
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;
    // The owner as the database keeps the account; none: refused.
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;

private:
    bool invited(const QString &store, const QString &owner) const;
};
