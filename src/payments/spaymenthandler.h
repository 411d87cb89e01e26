#pragma once

#include <QDomElement>

#include "server/shandler.h"

class ZVPaymentIq;
class ZVItem;
class QXmppStanza;

// Fills a card-transaction item from a terminal payment and the terminal's
// result document in its ext_info.
void cardTransactionFromPax(const ZVItem &payment, ZVItem &item);

// Payments (payment_tb): get by id; set decides per row whether money moves
// (card check and gateway operation, terminal result, or nothing), stores
// the row and announces it to the other stations of the store.
class SPaymentHandler : public SHandler
{
    Q_OBJECT
public:
    SPaymentHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

    bool processCard(ZVItem &row);
    bool storePaxCardTransaction(const ZVItem &payment);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    void paymentChanged(ZVPaymentIq &iq);
    // The fan-out's form of paymentChanged.
    void dataChanged(QString store, QXmppStanza &iq);

private:
    void get(ZVPaymentIq &request);
    void set(ZVPaymentIq &request);
    bool validateCard(ZVItem &row);
    // Money moves only through the accounts of the payment's own store: a
    // capture or refund of another store's card row, account or gateway
    // transaction, or a terminal result naming such an account, refuses the
    // whole request.
    bool moneyRoadAllowed(const ZVPaymentIq &request);
    void configureLibrary();
};
