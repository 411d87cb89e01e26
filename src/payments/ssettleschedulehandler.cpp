/*
 * Adds the marking of a failed row, under its bjid, to the base class's failure handling.
 */
#include "payments/ssettleschedulehandler.h"

void SCreditCardSettleScheduleHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    // Runs after the base handler, so the mark goes onto the reply as that handler left it.
    markFailedRow(row, reply, row.getBjid());
}
