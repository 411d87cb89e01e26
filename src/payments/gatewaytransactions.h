#pragma once

#include <QSqlDatabase>
#include <QString>

class ZVItem;
class Retail;

// Gateway operations of card payments: each builds a card-transaction row
// from the payment row, runs one retail object of the card-payment library
// on the chosen merchant account, records the answer as a new card row and
// writes the outcome back into the payment row. The card row carries card
// data in memory only; only credit_card_tb columns are stored.
void paymentSale(ZVItem &payment, const QSqlDatabase &db);
void paymentAuthorize(ZVItem &payment, const QSqlDatabase &db);
void paymentCapture(ZVItem &payment, const QSqlDatabase &db);
void paymentRefund(ZVItem &payment, const QSqlDatabase &db);

void saleManualCard(ZVItem &card, const QSqlDatabase &db);
void saleTrackCard(ZVItem &card, const QSqlDatabase &db);
void authorizeManualCard(ZVItem &card, const QSqlDatabase &db);
void authorizeTrackCard(ZVItem &card, const QSqlDatabase &db);
void captureTransaction(ZVItem &card, const QSqlDatabase &db);
void refundTransaction(ZVItem &card, const QSqlDatabase &db);

// Account selection.
void setupGateway(ZVItem &card, Retail &retail, const QSqlDatabase &db);
void setupGatewayById(ZVItem &card, Retail &retail, const QSqlDatabase &db);
void setGatewayByName(const QString &name, Retail &retail, bool useTest, const QSqlDatabase &db);

void cardItemFromPayment(const ZVItem &payment, ZVItem &card, const QSqlDatabase &db);
void copyResultToPayment(const ZVItem &card, ZVItem &payment);
void saveTransactionResult(ZVItem &card, Retail &retail, const QSqlDatabase &db);

// Credits a store's global balance of a kind (creates the row on first use).
bool creditGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db);

// The amount as the gateway gets it: two decimals (0.00 when not a number).
QString gatewayAmount(const QString &text);
