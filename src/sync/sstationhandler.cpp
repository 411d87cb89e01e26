#include "sync/sstationhandler.h"

#include <QDebug>

#include "access/saccess.h"
#include "frame/sentityregistry.h"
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
        if (SyncAccess::ownsOrWorksFor(database(), who, store)) {
            const QString why = registry()->access()->enrolmentRefusal(database(), who, store, station);
            // A registration that exists may always be let go.
            if (why.isEmpty()
                || (row.value(QStringLiteral("status")) == QLatin1String("DELETE")
                    && SyncAccess::stationRowExists(database(), store, station)))
                continue;
            qDebug() << "station registration refused:" << who << "registering" << station << "for" << store
                     << "-" << why;
            return false;
        }
        // A station changes its own registration, but one its store
        // withdrew (DELETE, INACTIVE) stays withdrawn: only the store or an
        // operator brings it back.
        if (station == who && SyncAccess::stationRowExists(database(), store, station)
            && (!SyncAccess::stationWithdrawn(database(), store, station)
                || SyncAccess::withdrawn(row.value(QStringLiteral("status")))))
            continue;
        qDebug() << "station registration refused:" << who;
        return false;
    }
    return true;
}

bool SStationHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access)
        return SEntityHandler::writeRow(row, upsert, request);
    const QString who = sender(request);
    const QString store = row.value(QStringLiteral("store"));
    const QString station = row.value(QStringLiteral("station"));
    // Another store may enrol the account at the same moment, in its own
    // lane: the check of admits is read again (a registration that exists
    // may always be let go), and the row and its tie written, while the
    // account's row is locked.
    const bool recheck = !(row.value(QStringLiteral("status")) == QLatin1String("DELETE")
                           && SyncAccess::stationRowExists(database(), store, station));
    QString refusal;
    const SStoreAccess::Enrolment done = access->enrol(
        database(), who, store, station, recheck, true, upsert,
        [&] { return SEntityHandler::writeRow(row, upsert, request); }, &refusal);
    if (done == SStoreAccess::Enrolment::Refused) {
        qDebug() << "station registration refused:" << who << "registering" << station << "for" << store << "-"
                 << refusal;
        return refuseReach(m_desc.refusal);
    }
    return done == SStoreAccess::Enrolment::Written;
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
