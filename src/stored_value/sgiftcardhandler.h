#pragma once

#include "frame/sentityhandler.h"

// Gift cards, keyed by card number: the balance is stored as the station
// sends it; a row whose write failed comes back with status "ERROR". A row
// that carries `read_balance` (the balance the till read) is written only
// while the stored balance is still that one: otherwise it is refused with
// conflict and answered with the stored balance, so of tills that redeem
// one card at once none overwrites another's redeem.
class SGiftCardHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SGiftCardHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

protected:
    void set(ZVEntityIq &request) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    // The stations of the store get the cards written, as stored, and none
    // of the rows refused.
    void announce(ZVEntityIq &reply) override;

private:
    // Writes a row that carries read_balance, under a lock on the card.
    void writeFromRead(const ZVEntityIq &request, const ZVItem &row, ZVEntityIq &reply, Written &count);
};

// The event log of the gift cards: entries are stored as sent, under a new
// id when they come without one.
class SGiftCardStatusHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SGiftCardStatusHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

protected:
    // Besides the stores of the entries: the store of each card named,
    // unless the entry's store has entries of that card number of its own.
    QStringList storesOf(const ZVEntityIq &request) override;
    // The entries of each card named that belong to the sender's stores
    // (an entry another store wrote under the number is not answered).
    void get(ZVEntityIq &request) override;
};

using ZVGiftCardIq = ZVEntityIq;
using ZVGiftCardStatusIq = ZVEntityIq;
