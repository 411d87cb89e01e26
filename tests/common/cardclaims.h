#pragma once

// Claims of card operations as a process that stopped leaves them in the
// server's own table (see CardOperationClaim).
#include <QString>

#include "payments/gatewaytransactions.h"
#include "testdatabase.h"

namespace cardclaims {

struct Claim
{
    QString key;    // the payment id, or "authorisation:" and the authorised card row
    QString action = QStringLiteral("SALE");
    QString store;
    QString paymentId;
    QString reference;
    QString holder;  // the run (or address) of the process that held it
    qint64 heldSince = 0;
    // The call its holder made, when it made one: through `accountId` of the
    // built-in gateway (gateway "BluePay", test mode), for `amount` of
    // `order`, the outcome to be recorded under `cardRow`.
    QString accountId;
    QString amount;
    QString order;
    QString cardRow;
    QString masterRow;
    QString payment = QStringLiteral("{}"); // its payment's columns (JSON)
    // As an earlier version left it: keyed on its own action, naming no
    // operation.
    bool earlierForm = false;
};

inline bool plant(TestDatabase &db, const Claim &c)
{
    GatewayAccount account;
    if (!c.accountId.isEmpty()) {
        account.kind = QStringLiteral("BluePay");
        account.accountId = c.accountId;
        account.secretKey = QStringLiteral("SECRET");
        account.mode = QStringLiteral("TEST");
        account.gatewayKind = QStringLiteral("PRIVATE");
    }
    auto text = [](const QString &v) { return v.isNull() ? QString(QLatin1String("")) : v; };
    return db.exec("INSERT INTO card_claim_tb (claim_key, action, operation, store, payment_id, reference, holder, "
                   "held_since, called_on, amount, order_id, card_row, master_row, account, payment) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {c.key, c.earlierForm ? c.action : CardOperationClaim::keyAction(c.action),
                    c.earlierForm ? QString(QLatin1String("")) : c.action, c.store, text(c.paymentId), c.reference,
                    text(c.holder), c.heldSince,
                    c.accountId.isEmpty() ? 0 : qMax<qint64>(c.heldSince, 1), text(c.amount), text(c.order),
                    text(c.cardRow), text(c.masterRow), account.toJson(), c.payment});
}

} // namespace cardclaims
