#pragma once

#include "frame/sentityhandler.h"

// Cash-drawer shifts: rows of cash_tb read by id and written whole; every
// written row is echoed, and the change reaches no other station.
class SCashHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCashHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

protected:
    // An absent or empty date-time is stored as NULL, not as the column's
    // default (the shift was not checked in or out).
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    void announce(ZVEntityIq &reply) override;
};

// The units of a store's cash count, read per store.
class SCashCountHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCashCountHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();
};

using ZVCashIq = ZVEntityIq;
using ZVCashCountIq = ZVEntityIq;
