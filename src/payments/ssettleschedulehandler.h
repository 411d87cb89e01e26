#pragma once

#include "protocol/zventityiq.h"
#include "server/sentityhandler.h"

// Settlement schedule records of a store (credit_card_settle_schedule_tb):
// stored and handed to the store's stations, versioned per store under
// "/creditcardsettleschedule_tb". Nothing on the server reads them.
using ZVCreditCardSettleScheduleIq = ZVEntityIq;

class SCreditCardSettleScheduleHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCreditCardSettleScheduleHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc scheduleDesc();

protected:
    // The query's store, and the bjid (the owning store) of every row and
    // of every stored row a request names by id.
    QStringList storesOf(const ZVEntityIq &request) override;
    // A failed row is echoed with status "ERROR" and journalled.
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};
