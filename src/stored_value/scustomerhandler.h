#pragma once

#include <QDomElement>

#include "frame/sentityhandler.h"
#include "frame/sidsearchhandler.h"

using ZVCustomerIq = ZVEntityIq;

// Customers: read by id, written whole, or (a row whose `info` is a JSON
// object of ADJUST_* amounts) have their counters adjusted in the database.
// Changes reach no other station.
class SCustomerHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCustomerHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();

protected:
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    // An adjustment reaches a stored customer by id and rests on its store.
    bool needsStore(const ZVItem &row) const override;
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    void announce(ZVEntityIq &reply) override;

private:
    // The statements of an adjustment name the sender's stores: a customer
    // of another store stored under the id meanwhile is "not found".
    bool adjust(ZVItem &row, const ZVEntityIq &request);
};

// The customer id search: the station's clause after "SELECT id FROM customer_tb ".
class SCustomerSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    SCustomerSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SSearchDesc searchDesc();

protected:
    QString statement(const ZVIdSearchIq &request, QString *refused) const override;
};
