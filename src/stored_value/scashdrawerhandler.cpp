/*
 * Handles cash-drawer commands between stations: entityDesc() and wire() describe the table and
 * the stanza to the base SEntityHandler, and the overrides decide who may write and read a
 * command. A write has to pass admits(), which needs sender and addressee in one store, and
 * boundRow() puts the stanza's own addresses in the row; announce() raises a signal with the
 * reply. A read in get() tests the loaded rows against those recorded addresses, so it depends on
 * what boundRow() wrote.
 */
#include "database/zvquerycache.h"
#include "stored_value/scashdrawerhandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "access/saccess.h"
#include "frame/sentityregistry.h"

SCashDrawerHandler::SCashDrawerHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

const ZVStanzaDesc &SCashDrawerHandler::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvcashdrawer"),
                                {},
                                {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
    return d;
}

SEntityDesc SCashDrawerHandler::entityDesc()
{
    SEntityDesc d;
    d.wire = wire();
    d.table = QStringLiteral("cashdrawer_tb");
    d.storeAttr.clear(); // the store is the request's, checked over sender and addressee
    d.setReplyToAddressee = true;
    d.stampCreatedOn = false;
    d.echoFailed = true;
    return d;
}

// With no registry or no access object, every membership question is answered yes. The address is
// reduced to its bare form here, so callers may pass one straight from a stored row.
bool SCashDrawerHandler::isMemberOf(const QString &who, const QString &store) const
{
    SEntityRegistry *reg = registry();
    if (!reg || !reg->access())
        return true;
    return reg->access()->allows(database(), SStoreAccess::bare(who), {store});
}

void SCashDrawerHandler::get(ZVEntityIq &request)
{
    ZVCashDrawerIq reply = makeReply(request, false);
    loadItemsByIds(request, reply, m_select);
    // A command is read by the stations that sent or received it, and by the
    // members of the named store when one of its stations sent it.
    const QString me = sender(request);
    const QString store = request.store();
    const bool inStore = !store.isEmpty() && isMemberOf(me, store);
    // One row that fails both tests refuses the whole request, even when earlier rows passed, so a
    // partial list is never sent.
    for (const ZVItem &row : reply.itemsRef()) {
        const QString from = SStoreAccess::bare(row.value(QStringLiteral("from_station")));
        const QString to = SStoreAccess::bare(row.value(QStringLiteral("to_station")));
        if (from == me || to == me)
            continue;
        if (inStore && isMemberOf(from, store))
            continue;
        qDebug() << "access refused:" << me << "to cash drawer command" << row.getId();
        refuse(request, wire().ns, storeAccessText());
        return;
    }
    send(reply);
}

bool SCashDrawerHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    Q_UNUSED(stores)
    const QString me = sender(request);
    const QString addressee = SStoreAccess::bare(request.to());
    // Sender and addressee both belong to the store the request names; a
    // command that names no store goes only between members of one store.
    QString store = request.store();
    // Without an access object no store can be looked up, so a command that names none stays
    // refused although isMemberOf() would say yes.
    if (store.isEmpty()) {
        SEntityRegistry *reg = registry();
        if (reg && reg->access())
            store = reg->access()->sharedStore(database(), me, addressee);
    }
    bool allowed = !store.isEmpty() && !addressee.isEmpty() && isMemberOf(me, store) && isMemberOf(addressee, store);
    if (allowed) {
        const QString logged = QStringLiteral("SELECT from_station FROM cashdrawer_tb WHERE id=?");
        // If an id is already logged by a sender outside the store, that one row refuses the whole
        // set. An id not logged yet has no earlier sender to test.
        for (const ZVItem &row : request.itemsRef()) {
            if (row.getId().isEmpty())
                continue;
            QSqlQuery q = zvPrepared(database(), logged);
            q.addBindValue(row.getId());
            if (q.exec() && q.next() && !isMemberOf(q.value(0).toString(), store)) {
                allowed = false;
                break;
            }
        }
    }
    if (!allowed)
        qDebug() << "access refused:" << me << "cash drawer command to" << request.to() << "for store"
                 << request.store();
    return allowed;
}

ZVItem SCashDrawerHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    // The addresses are set after the base class has bound the row, so from_station and to_station
    // values sent inside the item are replaced by the stanza's, on which get() relies.
    ZVItem bound = SEntityHandler::boundRow(row, request);
    bound.setValue(QStringLiteral("from_station"), request.from());
    bound.setValue(QStringLiteral("to_station"), request.to());
    return bound;
}

void SCashDrawerHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT CashDrawerChanged(reply);
}
