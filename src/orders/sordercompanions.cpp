#include "database/zvquerycache.h"
#include "orders/sordercompanions.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/spersonrows.h"
#include "protocol/zvutils.h"

namespace {
const QString kLinesNs = QStringLiteral("urn:xmpp:zvorderdetails");
const QString kPrintNs = QStringLiteral("urn:xmpp:zvprint");

QString marks(int n)
{
    QStringList m;
    for (int i = 0; i < n; ++i)
        m << QStringLiteral("?");
    return m.join(QStringLiteral(", "));
}


// A row whose write failed is still answered, marked "ERROR" (and, where
// asked, filed in the change journal under its store or bjid).
void echoFailedRow(SHandler *handler, const ZVItem &row, ZVEntityIq &reply, bool journal)
{
    ZVItem failed(row);
    failed.setStatus(QStringLiteral("ERROR"));
    if (journal)
        handler->journalFailedRow(failed, QString());
    reply.addItem(failed);
}

QStringList ids(const ZVBaseIq &iq)
{
    QStringList out;
    for (const ZVItem &r : iq.itemsRef())
        out << r.getId();
    return out;
}

QStringList values(const ZVBaseIq &iq, const QString &key)
{
    QStringList out;
    for (const ZVItem &r : iq.itemsRef())
        out << r.value(key);
    return out;
}
}

// ---------------------------------------------------------------- order lines

void SOrderDetailsHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SOrderDetailsHandler::get, &SOrderDetailsHandler::set);
}

void SOrderDetailsHandler::get(ZVOrderDetailsIq &request)
{
    ZVOrderDetailsIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    // The lines of the sender's stores alone: a line another store holds
    // under an id asked for is not there.
    QVariantList storeBinds;
    const QString ownStores = ownStoresOnly(request, QStringLiteral("store"), storeBinds);
    loadItemsByIds(request, reply, ZVSql::select(QStringLiteral("order_detail_tb")), ownStores, storeBinds);
    if (!admit(request, values(reply, QStringLiteral("store")), kLinesNs))
        return;
    send(reply);
}

void SOrderDetailsHandler::set(ZVOrderDetailsIq &request)
{
    // (One store's part of a request is checked on the whole request.)
    ZVOrderDetailsIq whole;
    const bool cut = readWholeRequest([&whole](const QDomElement &e) { whole.parse(e); });
    const ZVOrderDetailsIq &checked = cut ? whole : request;
    const QString bad = valueRefusal(database(), QStringLiteral("order_detail_tb"), checked.itemsRef(), nullptr,
                                     {QStringLiteral("id")},
                                     storeNumbers(checked, QStringLiteral("store"), QStringLiteral("store"),
                                                  checked.store()));
    if (!bad.isEmpty()) {
        refuse(request, kLinesNs, QXmppStanza::Error::BadRequest, bad);
        return;
    }
    // A line that names an empty store, or none under a query that names
    // none, would belong to no one. A line that names no store of its own
    // is one of the store the query names: stored, answered and copied
    // under it, as a line that names it.
    const QString storeAttr = QStringLiteral("store");
    bool unnamed = false;
    for (const ZVItem &r : request.itemsRef()) {
        if (!r.value(storeAttr).isEmpty())
            continue;
        if (request.store().isEmpty() || r.contains(storeAttr)) {
            refuseStoreless(request, kLinesNs, QStringLiteral("order_detail_tb"));
            return;
        }
        unnamed = true;
    }
    if (unnamed) {
        const QList<ZVItem> rows = request.items();
        request.clearItems();
        for (ZVItem r : rows) {
            if (!r.contains(storeAttr))
                r.setValue(storeAttr, request.store());
            request.addItem(r);
        }
    }
    QStringList stores{request.store()};
    stores << values(request, QStringLiteral("store"))
           << storedValues(QStringLiteral("order_detail_tb"), QStringLiteral("id"), ids(request),
                           QStringLiteral("store"))
           // the orders the lines belong to, which are re-announced
           << storedValues(QStringLiteral("order_tb"), QStringLiteral("order_id"),
                           values(request, QStringLiteral("order_id")), QStringLiteral("store"));
    if (!admit(request, stores, kLinesNs))
        return;
    ZVOrderDetailsIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setFrom(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QSet<int> unstored;
    saveItems(request, reply, ZVSql::upsert(QStringLiteral("order_detail_tb")), request.store(), &unstored);
    send(reply);
    // The lines go to the other stations first, then the orders are
    // re-announced; each store's lines to its own stations. Their last
    // copy of a line is the stored one: a line not stored goes to no one
    // but its sender.
    QList<ZVOrderDetailsIq> parts;
    QStringList partStores;
    int place = -1;
    for (const ZVItem &row : reply.itemsRef()) {
        if (unstored.contains(++place))
            continue;
        const QString store = row.value(storeAttr);
        int at = partStores.indexOf(store);
        if (at < 0) {
            // What was stored is no failure: the copy is a result, without
            // the error its sender was answered.
            ZVOrderDetailsIq part(reply);
            part.clearItems();
            part.setType(QXmppIq::Result);
            part.setError(QXmppStanza::Error());
            part.setStore(store);
            parts << part;
            partStores << store;
            at = partStores.size() - 1;
        }
        parts[at].addItem(row);
    }
    // None stored: nothing changed for the other stations, nor of the
    // orders.
    if (parts.isEmpty() && !unstored.isEmpty())
        return;
    if (parts.isEmpty() || (parts.size() == 1 && partStores.first() == reply.store())) {
        // Every line is the request's store's (or the set had none: the
        // answer goes without lines).
        ZVOrderDetailsIq copy(reply);
        if (parts.isEmpty())
            copy.clearItems();
        else
            copy = parts.first();
        Q_EMIT dataChanged(copy.store(), copy);
        Q_EMIT orderDetailsChanged(copy);
        return;
    }
    for (ZVOrderDetailsIq &part : parts) {
        if (part.store().isEmpty())
            continue;
        Q_EMIT dataChanged(part.store(), part);
        Q_EMIT orderDetailsChanged(part);
    }
}

// ---------------------------------------------------------------- line notes

namespace {
// The values of `column` of the rows of `table` whose `key` is one of `keys`.
QStringList columnOfRows(const QSqlDatabase &db, const QString &table, const QString &key, QStringList keys,
                         const QString &column)
{
    keys.removeAll(QString());
    keys.removeDuplicates();
    QStringList out;
    if (keys.isEmpty())
        return out;
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN ( %4)").arg(column, table, key, marks(keys.size())));
    for (const QString &k : qAsConst(keys))
        q.addBindValue(k);
    if (q.exec())
        while (q.next())
            out << q.value(0).toString();
    return out;
}
}

QStringList SOrderDetailsNoteHandler::storesOf(const ZVEntityIq &request)
{
    // The store of each line a set names, and of the line of each stored
    // note. A note whose line is gone, belongs to no store, or is none
    // belongs to no one: the operators'.
    const QSqlDatabase db = database();
    const QString lineAttr = QStringLiteral("order_details_id");
    QStringList lines;
    for (const ZVItem &row : request.itemsRef()) {
        if (request.type() == QXmppIq::Set)
            lines << row.value(lineAttr);
        lines << columnOfRows(db, QStringLiteral("order_details_note_tb"), QStringLiteral("id"), {row.getId()},
                              lineAttr);
    }
    QStringList stores{request.store()};
    lines.removeDuplicates();
    for (const QString &line : qAsConst(lines)) {
        const QStringList found = line.isEmpty() ? QStringList()
                                                 : columnOfRows(db, QStringLiteral("order_detail_tb"),
                                                                QStringLiteral("id"), {line}, QStringLiteral("store"));
        if (found.isEmpty())
            stores << SStoreAccess::noStore();
        for (const QString &store : found)
            stores << SStoreAccess::storedStore(store);
    }
    return stores;
}

void SOrderDetailsNoteHandler::set(ZVEntityIq &request)
{
    // A note belongs to the store of its line: one whose line (named, or
    // that of the stored note) belongs to no store would belong to no one.
    if (request.store().isEmpty()) {
        const QSqlDatabase db = database();
        for (const ZVItem &row : request.itemsRef()) {
            QStringList lines{row.value(QStringLiteral("order_details_id"))};
            lines << columnOfRows(db, QStringLiteral("order_details_note_tb"), QStringLiteral("id"), {row.getId()},
                                  QStringLiteral("order_details_id"));
            QStringList stores = columnOfRows(db, QStringLiteral("order_detail_tb"), QStringLiteral("id"), lines,
                                              QStringLiteral("store"));
            stores.removeAll(QString());
            stores.removeAll(QLatin1String(""));
            if (stores.isEmpty()) {
                refuseStoreless(request, m_desc.wire.ns, m_desc.table);
                return;
            }
        }
    }
    SEntityHandler::set(request);
}

void SOrderDetailsNoteHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    echoFailedRow(this, row, reply, false);
}

// ---------------------------------------------------------------- open tabs

namespace {
void maskCard(ZVItem &row)
{
    const QString card = QStringLiteral("card_number");
    if (row.contains(card))
        row.setValue(card, ZVUtils::maskedCardNumber(row.value(card)));
}
}

bool SOpenTabHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    // Only the masked card number is kept, echoed and forwarded.
    maskCard(row);
    return true;
}

void SOpenTabHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    echoFailedRow(this, row, reply, false);
}

void SOpenTabHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    const QList<ZVItem> rows = reply.items();
    reply.clearItems();
    for (ZVItem row : rows) {
        maskCard(row);
        reply.addItem(row);
    }
}

// ---------------------------------------------------------------- print relay

void SPrintHandler::handleIq(QDomElement stanza)
{
    ZVPrintIq request;
    request.parse(stanza);
    if (request.type() == QXmppIq::Set)
        relay(request);
    else if (request.type() == QXmppIq::Get)
        answerGet(request);
}

void SPrintHandler::relay(ZVPrintIq &request)
{
    // Only between members of one store: the sender and the addressee.
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (access && !access->isOpen()) {
        const QString store = request.store();
        const QString addressee = SStoreAccess::bare(request.to());
        const QSqlDatabase db = database();
        QString why;
        if (store.isEmpty())
            why = QStringLiteral("print relay refused: no store named (store)");
        else if (!access->isMember(db, sender(request), store))
            why = QStringLiteral("print relay refused: the sender does not belong to the store named");
        else if (!access->isMember(db, addressee, store))
            why = QStringLiteral("print relay refused: the addressee does not belong to the store named");
        if (!why.isEmpty()) {
            const QString failure = SStoreAccess::takeLookupFailure();
            if (!failure.isEmpty()) {
                qDebug() << "print relay not checked:" << sender(request) << failure;
                refuse(request, kPrintNs, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("print relay not checked: a store could not be read: ")
                           + stationErrorText(failure));
                return;
            }
            qDebug() << "print relay refused:" << sender(request) << "to" << addressee << "store" << store;
            refuse(request, kPrintNs, why);
            return;
        }
    }
    ZVPrintIq answer;
    answer.setId(request.id());
    answer.setFrom(request.from());
    answer.setTo(request.from());
    answer.setStore(request.store());
    answer.setType(QXmppIq::Result);
    if (!send(request))
        setFailure(answer, QXmppStanza::Error::RecipientUnavailable,
             QStringLiteral("print not delivered: ") + request.to() + QStringLiteral(" is not connected"));
    send(answer);
}

void SPrintHandler::answerGet(ZVPrintIq &request)
{
    ZVPrintIq answer;
    answer.setId(request.id());
    answer.setTo(request.from());
    answer.setStore(request.store());
    answer.setType(QXmppIq::Result);
    send(answer);
}

// ---------------------------------------------------------------- caller id

bool SCallerIdHandler::admits(const ZVEntityIq &request, const QStringList &owners)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access || access->isOpen())
        return true;
    const QSqlDatabase db = database();
    const QString store = request.store();
    if (!store.isEmpty() && !access->isMember(db, sender(request), store))
        return false;
    // The query's store is one the sender belongs to: an account it reaches.
    QStringList seen{store};
    for (const QString &owner : owners) {
        if (owner.isEmpty() || seen.contains(owner))
            continue;
        seen << owner;
        // A record of an account the sender reaches: the condition of the
        // station views, which a get by key reads through as well.
        if (SPersonOwner::of(db, access, sender(request), m_desc.table, owner).reached)
            continue;
        return false;
    }
    return true;
}

void SCallerIdHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    echoFailedRow(this, row, reply, true);
}

// ---------------------------------------------------------------- transfers

void STransferHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    echoFailedRow(this, row, reply, true);
}

// ---------------------------------------------------------------- reasons

void SOrderReasonHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    if (!row.getId().isEmpty())
        return;
    const QVariant id = query.lastInsertId();
    if (id.isValid())
        row.setId(id.toString());
}
