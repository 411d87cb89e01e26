#include "stored_value/sechorows.h"

#include "protocol/zvutils.h"

void echoRequestRows(ZVEntityIq &reply, const ZVEntityIq &request, const QStringList &amounts)
{
    // Each row already answers the request row that asked for it (the
    // frame lays the stored columns over that row's own attributes): a
    // second look-up by id would hand one row's attributes to another that
    // asked for the same id.
    Q_UNUSED(request)
    QList<ZVItem> rows;
    for (const ZVItem &stored : reply.itemsRef()) {
        ZVItem row(stored);
        // An amount stored NULL stays the empty text, as every row answers it.
        for (const QString &attr : amounts)
            if (!row.value(attr).isEmpty())
                row.setValue(attr, zvNumber(row.value(attr).toDouble()));
        rows << row;
    }
    reply.clearItems();
    for (const ZVItem &row : qAsConst(rows))
        reply.addItem(row);
}
