#include "stored_value/scashdrawerhandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"

SCashDrawerHandler::SCashDrawerHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

const ZVStanzaDesc &SCashDrawerHandler::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvcashdrawer"),
                                {},
                                {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
    return d;
}

void SCashDrawerHandler::handleIq(QDomElement stanza)
{
    ZVCashDrawerIq request(&wire());
    request.parse(stanza);
    if (request.type() == QXmppIq::Get)
        get(request);
    else if (request.type() == QXmppIq::Set)
        set(request);
}

bool SCashDrawerHandler::isMemberOf(const QString &who, const QString &store) const
{
    SEntityRegistry *reg = registry();
    if (!reg || !reg->access())
        return true;
    return reg->access()->allows(database(), SStoreAccess::bare(who), {store});
}

void SCashDrawerHandler::get(ZVCashDrawerIq &request)
{
    ZVCashDrawerIq reply(&wire());
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(QString());
    loadItemsByIds(request, reply, ZVSql::select(QStringLiteral("cashdrawer_tb")));
    // A command is read by the stations that sent or received it, and by the
    // members of the named store when one of its stations sent it.
    const QString me = sender(request);
    const QString store = request.store();
    const bool inStore = !store.isEmpty() && isMemberOf(me, store);
    for (const ZVItem &row : reply.itemsRef()) {
        const QString from = SStoreAccess::bare(row.value(QStringLiteral("from_station")));
        const QString to = SStoreAccess::bare(row.value(QStringLiteral("to_station")));
        if (from == me || to == me)
            continue;
        if (inStore && isMemberOf(from, store))
            continue;
        qDebug() << "access refused:" << me << "to cash drawer command" << row.getId();
        refuse(request, wire().ns, QStringLiteral("store access"));
        return;
    }
    send(reply);
}

void SCashDrawerHandler::set(ZVCashDrawerIq &request)
{
    const QString me = sender(request);
    const QString addressee = SStoreAccess::bare(request.to());
    // Sender and addressee both belong to the store the request names; a
    // command that names no store goes only between members of one store.
    QString store = request.store();
    if (store.isEmpty()) {
        SEntityRegistry *reg = registry();
        if (reg && reg->access())
            store = reg->access()->sharedStore(database(), me, addressee);
    }
    bool allowed = !store.isEmpty() && !addressee.isEmpty() && isMemberOf(me, store) && isMemberOf(addressee, store);
    // A logged command is overwritten only from within the store that sent it.
    if (allowed) {
        for (const ZVItem &row : request.itemsRef()) {
            if (row.getId().isEmpty())
                continue;
            QSqlQuery q(database());
            q.prepare(QStringLiteral("SELECT from_station FROM cashdrawer_tb WHERE id=?"));
            q.addBindValue(row.getId());
            if (q.exec() && q.next() && !isMemberOf(q.value(0).toString(), store)) {
                allowed = false;
                break;
            }
        }
    }
    if (!allowed) {
        qDebug() << "access refused:" << me << "cash drawer command to" << request.to() << "for store"
                 << request.store();
        refuse(request, wire().ns, QStringLiteral("store access"));
        return;
    }

    ZVCashDrawerIq reply(&wire());
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.to());
    reply.setFrom(request.from());
    reply.setStore(request.store());

    const QString upsert = ZVSql::upsert(QStringLiteral("cashdrawer_tb"));
    const QStringList names = placeholders(upsert);
    const QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(upsert);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (row.getId().isEmpty())
            row.setId(ZVUtils::uuid());
        ZVItem bound(row);
        bound.setValue(QStringLiteral("from_station"), request.from());
        bound.setValue(QStringLiteral("to_station"), request.to());
        bindRow(q, QStringLiteral("cashdrawer_tb"), names, bound, db);
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            logWriteFailure(QString(), q);
        }
        reply.addItem(row);
    }
    send(reply);
    Q_EMIT CashDrawerChanged(reply);
}
