#include "sync/sstationhandler.h"

#include <QDebug>

#include <QSqlError>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "sync/syncaccess.h"

namespace {
// The refusal of a station that brings itself back where its store withdrew it.
QString withdrawnByStoreText()
{
    return QStringLiteral("station registration refused: the store withdrew this station; the store, an owner or "
                          "an employee of the store brings it back");
}
}

bool SStationHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    if (request.type() != QXmppIq::Set || SyncAccess::isOpen(this))
        return SEntityHandler::admits(request, request.type() == QXmppIq::Set ? QStringList{request.store()} : stores);
    const QString who = sender(request);
    // The stores whose row of its own registration the station writes: it
    // may, signed off and no member of them for now.
    QStringList own;
    for (const ZVItem &row : request.itemsRef()) {
        const QString store = row.value(QStringLiteral("store"));
        const QString station = row.value(QStringLiteral("station"));
        // A till or an employee registers nothing for its own account.
        if (!allowsOwnAccount(request, {store}))
            return false;
        if (SyncAccess::ownsOrWorksFor(database(), who, store)) {
            const QString why = registry()->access()->enrolmentRefusal(database(), who, store, station);
            // A registration that exists may always be let go.
            if (why.isEmpty()
                || (row.value(QStringLiteral("status")) == QLatin1String("DELETE")
                    && SyncAccess::stationRowExists(database(), store, station)))
                continue;
            qDebug() << "station registration refused:" << who << "registering" << station << "for" << store
                     << "-" << why;
            setStoreRefusal(QStringLiteral("station registration refused: ") + why);
            return false;
        }
        // A station changes its own registration: it signs off (DELETE,
        // INACTIVE) and comes back by itself. One its store withdrew stays
        // withdrawn: only the store, an owner or an employee brings it back.
        const bool itself = station == who;
        const bool registered = itself && SyncAccess::stationRowExists(database(), store, station);
        const bool byStore = registered
            && SyncAccess::withdrawal(database(), store, station) == SyncAccess::Withdrawal::ByStore;
        if (registered && (!byStore || SyncAccess::withdrawn(row.value(QStringLiteral("status"))))) {
            own << store;
            continue;
        }
        qDebug() << "station registration refused:" << who << "registering" << station << "for" << store;
        // Why, as it is: the sender may belong to the store and still not
        // register this station.
        if (byStore)
            setStoreRefusal(withdrawnByStoreText());
        else if (!itself && registry()->access()->allows(database(), who, {store}))
            setStoreRefusal(QStringLiteral("station registration refused: a station registers itself only; another "
                                           "station is registered by the store, an owner or an employee of the store"));
        return false;
    }
    // The query's store, whose stations get the copy: one the sender belongs
    // to, or one whose row of its own registration it writes.
    for (const QString &store : qAsConst(own))
        if (SStoreAccess::sameName(database(), store, request.store()))
            return true;
    return SEntityHandler::admits(request, {request.store()});
}

bool SStationHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access)
        return SEntityHandler::writeRow(row, upsert, request);
    const QSqlDatabase db = database();
    const QString who = sender(request);
    const QString store = row.value(QStringLiteral("store"));
    const QString station = row.value(QStringLiteral("station"));
    // Another store may enrol the account at the same moment, in its own
    // lane: the check of admits is read again (a registration that exists
    // may always be let go), and the row and its tie written, while the
    // account's row is locked.
    const bool recheck = !(row.value(QStringLiteral("status")) == QLatin1String("DELETE")
                           && SyncAccess::stationRowExists(db, store, station));
    QString refusal;
    const SStoreAccess::Enrolment done = access->enrol(
        db, who, store, station, recheck, true, upsert,
        [&] {
            // Every write of the station's registration holds the station
            // account's row (on every process): who withdrew it is read
            // here, after a withdrawal by its store that came first, and
            // recorded with the row.
            const bool storeSide = access->isOpen() || access->isOperator(who)
                || SyncAccess::ownsOrWorksFor(db, who, store);
            const SyncAccess::Withdrawal before = SyncAccess::withdrawal(db, store, station);
            if (!storeSide && before == SyncAccess::Withdrawal::ByStore
                && !SyncAccess::withdrawn(row.value(QStringLiteral("status")))) {
                qDebug() << "station registration refused:" << who << "for" << store << "- withdrawn by its store";
                return refuseReach(withdrawnByStoreText());
            }
            if (!SEntityHandler::writeRow(row, upsert, request))
                return false;
            const bool byItself = !storeSide && station == who && before != SyncAccess::Withdrawal::ByStore;
            QSqlQuery failed;
            if (SyncAccess::noteWithdrawal(db, store, station, byItself, who, &failed))
                return true;
            qDebug() << "cannot record who wrote the registration of" << station << "for" << store
                     << failed.lastError().text();
            upsert = failed;
            return false;
        },
        &refusal);
    if (done == SStoreAccess::Enrolment::Refused) {
        qDebug() << "station registration refused:" << who << "registering" << station << "for" << store << "-"
                 << refusal;
        // Told as a registration refused before the lock is: why, as read
        // under it.
        return refuseReach(refusal.isEmpty() ? m_desc.refusal
                                             : QStringLiteral("station registration refused: ") + refusal);
    }
    return done == SStoreAccess::Enrolment::Written;
}

void SStationHandler::announce(ZVEntityIq &reply)
{
    // The stations are read again whatever was stored; the copies carry
    // the rows stored, and a set that stored none changed nothing.
    ZVEntityIq stored = storedPart(reply);
    if (someNotStored() && stored.itemsRef().isEmpty())
        return;
    Q_EMIT stationChanged(stored);
}

bool SStoreHandler::invited(const QString &store, const QString &owner) const
{
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT 1 FROM owner_invite_tb WHERE store = ? AND owner = ? "
                                                        "AND (status IS NULL OR status <> 'DELETE')"));
    q.addBindValue(store);
    q.addBindValue(owner);
    return q.exec() && q.next();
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
        const QString owner = row.value(QStringLiteral("owner"));
        // A till or an employee does not make its own account a store.
        if (!allowsOwnAccount(request, {store}))
            return false;
        if (SyncAccess::isStoreOrOwner(database(), who, store))
            continue;
        // The named account takes up its invitation.
        if (SStoreAccess::sameName(database(), owner, who) && invited(store, who))
            continue;
        qDebug() << "owner row refused:" << who << "to store" << store << "owner" << owner;
        setStoreRefusal(QStringLiteral("owner row refused: owners are named by the store, one of its owners or an "
                                       "operator; an account names itself only to take up an invitation of the "
                                       "store or to end its own tie"));
        return false;
    }
    return true;
}

bool SStoreHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    if (SyncAccess::isOpen(this))
        return true;
    bool failed = false;
    const QString owner = row.value(QStringLiteral("owner"));
    const QString stored = SStoreAccess::storedAccount(database(), owner, &failed);
    if (stored.isEmpty()) {
        qDebug() << "owner row refused:" << sender(request) << "to store" << row.value(QStringLiteral("store"))
                 << "owner" << owner << (failed ? "cannot be read" : "is no account");
        return refuseRow(failed ? QStringLiteral("owner row refused: the owner's account cannot be read")
                                : QStringLiteral("owner row refused: the owner is no account"));
    }
    row.setValue(QStringLiteral("owner"), stored);
    return true;
}

bool SStoreHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access || access->isOpen())
        return SEntityHandler::writeRow(row, upsert, request);
    const QSqlDatabase db = database();
    const QString who = sender(request);
    const QString store = row.value(QStringLiteral("store"));
    const QString owner = row.value(QStringLiteral("owner"));
    const bool storeSide = isOperator(request) || SyncAccess::isStoreOrOwner(db, who, store);
    const bool self = SStoreAccess::sameName(db, owner, who);
    const bool itself = SStoreAccess::sameName(db, owner, store);
    auto forgetInvitation = [&](QSqlQuery &ran) {
        ran = zvPrepared(db, QStringLiteral("DELETE FROM owner_invite_tb WHERE store = ? AND owner = ?"));
        ran.addBindValue(store);
        ran.addBindValue(owner);
        return ran.exec();
    };
    // The named account ends its tie, or declines the invitation.
    if (self && !itself && row.value(QStringLiteral("status")) == QLatin1String("DELETE")) {
        if (!forgetInvitation(upsert))
            return false;
        upsert = zvPrepared(db, QStringLiteral("DELETE FROM store_tb WHERE store = ? AND owner = ?"));
        upsert.addBindValue(store);
        upsert.addBindValue(owner);
        if (!upsert.exec())
            return false;
        qDebug() << "owner tie ended:" << owner << "of" << store;
        return true;
    }
    QSqlQuery stored = zvPrepared(db, QStringLiteral("SELECT 1 FROM store_tb WHERE store = ? AND owner = ?"));
    stored.addBindValue(store);
    stored.addBindValue(owner);
    if (!stored.exec()) {
        upsert = stored;
        return false;
    }
    const bool tied = stored.next();
    // The store's side withdraws its invitation: gone, and nothing tied.
    if (storeSide && !tied && !itself && row.value(QStringLiteral("status")) == QLatin1String("DELETE")) {
        if (!forgetInvitation(upsert))
            return false;
        qDebug() << "owner invitation withdrawn:" << who << "for" << owner << "of" << store;
        return true;
    }
    // Both sides: a tie that stands, the store's own row, or the store's
    // side writing a row the account agrees to, or the account taking up
    // the store's invitation.
    const bool agreed = tied || itself || (storeSide && access->accountAgrees(db, who, store, owner))
        || (self && invited(store, owner));
    if (agreed) {
        if (!SEntityHandler::writeRow(row, upsert, request))
            return false;
        QSqlQuery gone;
        if (!forgetInvitation(gone))
            qDebug() << "owner invitation not removed:" << store << owner;
        return true;
    }
    if (!storeSide) {
        qDebug() << "owner row refused:" << who << "to store" << store << "owner" << owner;
        return refuseReach(QStringLiteral("owner row refused: the sender is neither the store nor its owner"));
    }
    // The store's word alone: an invitation, which gives nothing yet.
    upsert = zvPrepared(db, QStringLiteral(
        "INSERT INTO owner_invite_tb (store, owner, status, invited_by) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE status = VALUES(status), invited_by = VALUES(invited_by)"));
    upsert.addBindValue(store);
    upsert.addBindValue(owner);
    upsert.addBindValue(row.value(QStringLiteral("status")));
    upsert.addBindValue(who);
    if (!upsert.exec())
        return false;
    qDebug() << "owner invited:" << who << "names" << owner << "owner of" << store;
    return true;
}
