#include "sync/sstationhandler.h"

#include <QDebug>

#include "sync/syncaccess.h"

bool SStationHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    if (request.type() != QXmppIq::Set)
        return SEntityHandler::admits(request, stores);
    if (!SEntityHandler::admits(request, {request.store()}))
        return false;
    if (SyncAccess::isOpen(this))
        return true;
    const QString who = sender(request);
    for (const ZVItem &row : request.itemsRef()) {
        const QString store = row.value(QStringLiteral("store"));
        const QString station = row.value(QStringLiteral("station"));
        if (SyncAccess::ownsOrWorksFor(database(), who, store))
            continue;
        if (station == who && SyncAccess::stationRowExists(database(), store, station))
            continue;
        qDebug() << "station registration refused:" << who;
        return false;
    }
    return true;
}

void SStationHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT stationChanged(reply);
}

bool SStoreHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    if (request.type() != QXmppIq::Set)
        return SEntityHandler::admits(request, stores);
    if (SyncAccess::isOpen(this))
        return true;
    const QString who = sender(request);
    if (isOperator(request))
        return true;
    for (const ZVItem &row : request.itemsRef()) {
        const QString store = row.value(QStringLiteral("store"));
        if (!SyncAccess::isStoreOrOwner(database(), who, store)) {
            qDebug() << "owner row refused:" << who << "to store" << store << "owner"
                     << row.value(QStringLiteral("owner"));
            return false;
        }
    }
    return true;
}
