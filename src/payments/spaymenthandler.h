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
    // A capture or refund may continue only a card row of the payment's store.
    bool earlierCardRowAllowed(const ZVPaymentIq &request, const ZVItem &row);
    void configureLibrary();
};
