#include "database/zvquerycache.h"
#include "orders/sordercompanions.h"

#include <QDebug>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"

namespace {
const QString kLinesNs = QStringLiteral("urn:xmpp:zvorderdetails");
const QString kNoteNs = QStringLiteral("urn:xmpp:zvorderdetailsnote");
const QString kPrintNs = QStringLiteral("urn:xmpp:zvprint");
const QString kCallerIdNs = QStringLiteral("urn:xmpp:zvcallerid");

QString marks(int n)
{
    QStringList m;
    for (int i = 0; i < n; ++i)
        m << QStringLiteral("?");
    return m.join(QStringLiteral(", "));
}

QString nonNull(const QString &v) { return v.isNull() ? QString(QLatin1String("")) : v; }
QVariant textOrNull(const QString &v) { return v.isNull() ? QVariant(QVariant::String) : QVariant(v); }

// The stored rows whose id is among the request's ids, every column a key.
// False when the statement failed.
bool loadRowsByIds(const QSqlDatabase &db, const QString &table, const ZVBaseIq &request, ZVBaseIq &reply)
{
    const QList<ZVItem> &rows = request.itemsRef();
    if (rows.isEmpty())
        return true;
    QSqlQuery q = zvPrepared(db, ZVSql::select(table) + QStringLiteral(" WHERE id IN ( ") + marks(rows.size()) + QStringLiteral(") "));
    for (const ZVItem &r : rows)
        q.addBindValue(nonNull(r.getId()));
    if (!q.exec()) {
        qDebug() << "select failed:" << table << q.lastError();
        return false;
    }
    while (q.next()) {
        const QSqlRecord rec = q.record();
        ZVItem row;
        for (int i = 0; i < rec.count(); ++i)
            row.setValue(rec.fieldName(i), rec.value(i).toString());
        reply.addItem(row);
    }
    return true;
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
    if (!loadRowsByIds(database(), QStringLiteral("order_detail_tb"), request, reply))
        reply.setType(QXmppIq::Error);
    if (!admit(request, values(reply, QStringLiteral("store")), kLinesNs))
        return;
    send(reply);
}

void SOrderDetailsHandler::set(ZVOrderDetailsIq &request)
{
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
    saveItems(request, reply, ZVSql::upsert(QStringLiteral("order_detail_tb")), request.store());
    send(reply);
    // The lines go to the other stations first, then the orders are re-announced.
    Q_EMIT dataChanged(reply.store(), reply);
    Q_EMIT orderDetailsChanged(reply);
}

// ---------------------------------------------------------------- line notes

void SOrderDetailsNoteHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SOrderDetailsNoteHandler::get, &SOrderDetailsNoteHandler::set);
}

QStringList SOrderDetailsNoteHandler::lineStores(const QStringList &lineIds) const
{
    return storedValues(QStringLiteral("order_detail_tb"), QStringLiteral("id"), lineIds, QStringLiteral("store"));
}

void SOrderDetailsNoteHandler::get(ZVOrderDetailsNoteIq &request)
{
    ZVOrderDetailsNoteIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    const QList<ZVOrderDetailsNoteIq::Row> rows = request.rows();
    QHash<QString, ZVOrderDetailsNoteIq::Row> found;
    if (!rows.isEmpty()) {
        QSqlQuery q = zvPrepared(database(), ZVSql::select(QStringLiteral("order_details_note_tb")) + QStringLiteral(" WHERE id IN ( ")
                  + marks(rows.size()) + QStringLiteral(")"));
        for (const auto &r : rows)
            q.addBindValue(nonNull(r.id()));
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
        } else {
            while (q.next()) {
                ZVOrderDetailsNoteIq::Row r;
                r.setOrderDetailsId(q.value(QStringLiteral("order_details_id")).toString());
                r.setNote(q.value(QStringLiteral("note")).toString());
                r.setCount(q.value(QStringLiteral("count")).toDouble());
                r.setStatus(q.value(QStringLiteral("status")).toString());
                found.insert(q.value(QStringLiteral("id")).toString(), r);
            }
        }
    }
    QStringList lines;
    for (const auto &r : rows) {
        if (!found.contains(r.id()))
            continue;
        ZVOrderDetailsNoteIq::Row out(r);
        const ZVOrderDetailsNoteIq::Row stored = found.value(r.id());
        out.setOrderDetailsId(stored.orderDetailsId());
        out.setNote(stored.note());
        out.setCount(stored.count());
        out.setStatus(stored.status());
        lines << stored.orderDetailsId();
        reply.addRow(out);
    }
    if (!admit(request, lineStores(lines), kNoteNs))
        return;
    send(reply);
}

void SOrderDetailsNoteHandler::set(ZVOrderDetailsNoteIq &request)
{
    const QList<ZVOrderDetailsNoteIq::Row> rows = request.rows();
    QStringList noteIds, lines;
    for (const auto &r : rows) {
        noteIds << r.id();
        lines << r.orderDetailsId();
    }
    // The store of each named line, and of the line of each stored note.
    lines << storedValues(QStringLiteral("order_details_note_tb"), QStringLiteral("id"), noteIds,
                          QStringLiteral("order_details_id"));
    QStringList stores{request.store()};
    stores << lineStores(lines);
    if (!admit(request, stores, kNoteNs))
        return;

    ZVOrderDetailsNoteIq reply;
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(request.store());
    QSqlQuery q = zvPrepared(database(), ZVSql::upsert(QStringLiteral("order_details_note_tb")));
    for (const auto &r : rows) {
        ZVOrderDetailsNoteIq::Row row(r);
        if (row.id().isEmpty())
            row.setId(ZVUtils::uuid());
        q.bindValue(QStringLiteral(":id"), row.id());
        q.bindValue(QStringLiteral(":order_details_id"), textOrNull(row.orderDetailsId()));
        q.bindValue(QStringLiteral(":count"), row.count());
        q.bindValue(QStringLiteral(":note"), textOrNull(row.note()));
        q.bindValue(QStringLiteral(":status"), textOrNull(row.status()));
        if (!q.exec()) {
            qDebug() << "error inserting order details id ...";
            qDebug() << q.lastError();
            qDebug() << q.lastQuery();
            reply.setType(QXmppIq::Error);
            row.setStatus(QStringLiteral("ERROR"));
        }
        reply.addRow(row);
    }
    send(reply);
    Q_EMIT dataChanged(reply.store(), reply);
    Q_EMIT orderDetailsNoteChanged(reply);
}

// ---------------------------------------------------------------- open tabs

namespace {
void maskCard(ZVItem &row)
{
    const QString card = QStringLiteral("card_number");
    if (row.contains(card))
        row.setValue(card, ZVOpenTabIq::maskCardNumber(row.value(card)));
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
    ZVItem failed(row);
    failed.setStatus(QStringLiteral("ERROR"));
    reply.addItem(failed);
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
        if (store.isEmpty() || !access->isMember(db, sender(request), store)
            || !access->isMember(db, addressee, store)) {
            qDebug() << "print relay refused:" << sender(request) << "to" << addressee << "store" << store;
            refuse(request, kPrintNs, QStringLiteral("store access"));
            return;
        }
    }
    ZVPrintIq answer;
    answer.setId(request.id());
    answer.setFrom(request.from());
    answer.setTo(request.from());
    answer.setStore(request.store());
    answer.setType(send(request) ? QXmppIq::Result : QXmppIq::Error);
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

void SCallerIdHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SCallerIdHandler::get, &SCallerIdHandler::set);
}

bool SCallerIdHandler::recordsAllowed(const QXmppIq &request, const QString &store, const QStringList &owners)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access || access->isOpen())
        return true;
    const QSqlDatabase db = database();
    if (!store.isEmpty() && !access->isMember(db, sender(request), store))
        return false;
    QStringList seen;
    for (const QString &owner : owners) {
        if (owner.isEmpty() || seen.contains(owner))
            continue;
        seen << owner;
        // A record belongs to the sender's store, or to a member of the
        // request's store (the store itself or one of its stations).
        if (access->isMember(db, sender(request), owner))
            continue;
        if (!store.isEmpty() && access->isMember(db, owner, store))
            continue;
        return false;
    }
    return true;
}

void SCallerIdHandler::get(ZVCallerIdIq &request)
{
    ZVCallerIdIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    if (!loadRowsByIds(database(), QStringLiteral("callerid_tb"), request, reply))
        reply.setType(QXmppIq::Error);
    if (!recordsAllowed(request, request.store(), values(reply, QStringLiteral("bjid")))) {
        refuse(request, kCallerIdNs, QStringLiteral("store access"));
        return;
    }
    send(reply);
}

void SCallerIdHandler::set(ZVCallerIdIq &request)
{
    QStringList owners = values(request, QStringLiteral("bjid"));
    owners << storedValues(QStringLiteral("callerid_tb"), QStringLiteral("id"), ids(request), QStringLiteral("bjid"));
    if (!recordsAllowed(request, request.store(), owners)) {
        refuse(request, kCallerIdNs, QStringLiteral("store access"));
        return;
    }
    ZVCallerIdIq reply;
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(request.store());
    saveItems(request, reply, ZVSql::upsert(QStringLiteral("callerid_tb")));
    send(reply);
    Q_EMIT dataChanged(reply.store(), reply);
    Q_EMIT callerIdChanged(reply);
}

// ---------------------------------------------------------------- transfers

void STransferHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    ZVItem failed(row);
    failed.setStatus(QStringLiteral("ERROR"));
    journalFailedRow(failed, QString());
    reply.addItem(failed);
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
