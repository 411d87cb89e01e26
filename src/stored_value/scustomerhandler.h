#pragma once

#include <QDomElement>

#include "protocol/zvbaseiq.h"
#include "server/shandler.h"
#include "server/sidsearchhandler.h"

class ZVCustomerIq : public ZVBaseIq
{
public:
    ZVCustomerIq() : ZVBaseIq(QStringLiteral("urn:xmpp:zvcustomer")) {}
};

// Customers: read by id, written whole, or (a row whose `info` is a JSON
// object of ADJUST_* amounts) have their counters adjusted in the database.
class SCustomerHandler : public SHandler
{
    Q_OBJECT
public:
    SCustomerHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void get(ZVCustomerIq &request);
    void set(ZVCustomerIq &request);

private:
    bool adjust(ZVItem &row);
};

// The customer id search: the station's clause after "SELECT id FROM customer_tb ".
class SCustomerSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    SCustomerSearchHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static SSearchDesc searchDesc();

protected:
    QString statement(const ZVIdSearchIq &request, QString *refused) const override;
};
