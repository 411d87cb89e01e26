#pragma once

#include "stored_value/sechoentityhandler.h"

// Cash-drawer shifts: rows of cash_tb read by id and written whole; every
// written row is echoed, and the change reaches no other station.
class SCashHandler : public SEchoEntityHandler
{
    Q_OBJECT
public:
    SCashHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();
};

// The units of a store's cash count, read per store.
class SCashCountHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCashCountHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();
};

using ZVCashIq = ZVEntityIq;
using ZVCashCountIq = ZVEntityIq;
