#pragma once

#include <QDomElement>

#include "server/shandler.h"
#include "server/sidsearchhandler.h"

class ZVStationIq;
class ZVStoreIq;

// Stations register for their store, and change their status, through rows
// of station_tb; "CONNECT" and "ACTIVE" stations receive the store's changes.
class SStationHandler : public SHandler
{
    Q_OBJECT
public:
    SStationHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

Q_SIGNALS:
    void stationChanged(ZVStationIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVStationIq &request);
    void set(ZVStationIq &request);
    // A station registers itself for a store it already belongs to (as the
    // store, an owner or an employee) or changes the status of its own row;
    // the store, an owner or an employee registers other stations.
    bool mayRegister(const QString &sender, const QString &store, const QString &station) const;
};

// Which owner holds which store, in store_tb. Not forwarded, not versioned.
class SStoreHandler : public SHandler
{
    Q_OBJECT
public:
    SStoreHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

Q_SIGNALS:
    void storeChanged(ZVStoreIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVStoreIq &request);
    void set(ZVStoreIq &request);
};

SSearchDesc stationSearchDesc();
SSearchDesc storeSearchDesc();
