#pragma once

#include "server/sentityhandler.h"

// Gift cards, keyed by card number: the balance is stored as the station
// sends it; a row whose write failed comes back with status "ERROR".
class SGiftCardHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SGiftCardHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

protected:
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};

// The event log of the gift cards: entries are stored as sent, under a new
// id when they come without one.
class SGiftCardStatusHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SGiftCardStatusHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

protected:
    // Besides the stores of the entries: the store of each card named.
    QStringList storesOf(const ZVEntityIq &request) override;
};

using ZVGiftCardIq = ZVEntityIq;
using ZVGiftCardStatusIq = ZVEntityIq;
