#pragma once

#include <QDomElement>

#include "protocol/zventityiq.h"
#include "frame/shandler.h"

using ZVCustomerCircleReportIq = ZVEntityIq;

// Counts the customers of a circle, or gives each of them a new voucher and
// pushes it to the customer's address. A circle's conditions are metadata
// rows linked to it by relations; they run through the station SQL guard.
class SCustomerCircleReportHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;
    static const ZVStanzaDesc &wire();

    // The WHERE clause of the circle; empty with `refused` set when the
    // store or a condition cannot stand in SQL text.
    QString circleCondition(const ZVCustomerCircleReportIq &request, QString *refused) const;

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void report(ZVCustomerCircleReportIq &request);
};
