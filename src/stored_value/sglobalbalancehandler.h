#pragma once

#include "frame/sentityhandler.h"

class QSqlDatabase;

using ZVGlobalBalanceIq = ZVEntityIq;

// Global balances per account and kind: stations read them by id; only the
// server credits them. The account (`bjid`) is the store a balance belongs to.
class SGlobalBalanceHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SGlobalBalanceHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

    // Adds `amount` to the balance and the accumulated total of (bjid, kind)
    // in one statement, creating the row on the first credit (one row per
    // pair, however many first credits come at once). True when the credit
    // was stored.
    static bool addGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db);
    // The id of the row a first credit of (bjid, kind) makes: one per pair.
    static QString balanceRowId(const QString &bjid, const QString &kind);

protected:
    // A station never writes a balance: a set gets no answer.
    void set(ZVEntityIq &request) override;
    // Each row comes back with what the station put on it.
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
};
