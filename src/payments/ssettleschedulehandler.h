#pragma once

#include "protocol/zventityiq.h"
#include "frame/sentityhandler.h"

// Settlement schedule records of a store (credit_card_settle_schedule_tb):
// stored and handed to the store's stations, versioned per store under
// "/creditcardsettleschedule_tb"; a record belongs to the store in its bjid.
// Nothing on the server reads them.
using ZVCreditCardSettleScheduleIq = ZVEntityIq;

class SCreditCardSettleScheduleHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    // A failed row is echoed with status "ERROR" and journalled under its bjid.
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};
