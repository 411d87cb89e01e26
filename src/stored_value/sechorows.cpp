#include "stored_value/sechorows.h"

#include "protocol/zvutils.h"

void echoRequestRows(ZVEntityIq &reply, const ZVEntityIq &request, const QStringList &amounts)
{
    QList<ZVItem> rows;
    for (const ZVItem &stored : reply.itemsRef()) {
        ZVItem row(stored);
        // The database found the row without regard to letter case.
        for (const ZVItem &asked : request.itemsRef()) {
            if (asked.getId().compare(stored.getId(), Qt::CaseInsensitive) != 0)
                continue;
            const QMap<QString, QString> own = asked.toMap();
            for (auto it = own.cbegin(); it != own.cend(); ++it)
                if (!row.contains(it.key()))
                    row.setValue(it.key(), it.value());
            break;
        }
        for (const QString &attr : amounts)
            if (row.contains(attr))
                row.setValue(attr, zvNumber(row.value(attr).toDouble()));
        rows << row;
    }
    reply.clearItems();
    for (const ZVItem &row : qAsConst(rows))
        reply.addItem(row);
}
