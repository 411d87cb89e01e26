#include "payments/screditcardhandler.h"

#include <QDebug>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "payments/gatewaytransactions.h"
#include "payments/zvpaymentstanzas.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"

namespace {
const QString kTable = QStringLiteral("credit_card_tb");

QString keyOf(const QString &column)
{
    return column == QLatin1String("server_utc") ? QStringLiteral("Server_utc") : column;
}

// Empty text into an integer column binds the column's default.
void bindColumns(const ZVItem &item, QSqlQuery &query, const QString &serverUtc, bool approvedAsInt)
{
    for (const QString &c : SCreditCardHandler::columns()) {
        QVariant v;
        if (c == QLatin1String("server_utc")) {
            v = serverUtc;
        } else if (c == QLatin1String("response_approved")) {
            bool ok = false;
            const int n = item.value(c).toInt(&ok, 10);
            if (approvedAsInt)
                v = ok ? n : 0;
            else
                v = item.value(c).isEmpty() ? QVariant(QVariant::String) : QVariant(item.value(c));
        } else if (c == QLatin1String("client_utc")) {
            v = item.value(c).isEmpty() ? QVariant(QVariant::String) : QVariant(item.value(c));
        } else {
            v = item.value(c).isNull() ? QString(QLatin1String("")) : item.value(c);
        }
        query.bindValue(QLatin1Char(':') + c, v);
    }
}
}

SCreditCardHandler::SCreditCardHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

const QStringList &SCreditCardHandler::columns()
{
    static const QStringList c = {
        QStringLiteral("id"), QStringLiteral("action"), QStringLiteral("store"), QStringLiteral("bjid"),
        QStringLiteral("order_id"), QStringLiteral("cashier"), QStringLiteral("amount"),
        QStringLiteral("global_gateway_id"), QStringLiteral("gateway_id"), QStringLiteral("gateway_kind"),
        QStringLiteral("gateway_mode"), QStringLiteral("rate"), QStringLiteral("transaction_id"),
        QStringLiteral("response_approved"), QStringLiteral("message"), QStringLiteral("status"),
        QStringLiteral("avs"), QStringLiteral("masked_payment_account"), QStringLiteral("card_type"),
        QStringLiteral("authorization_code"), QStringLiteral("client_utc"), QStringLiteral("server_utc"),
        QStringLiteral("payment_id"), QStringLiteral("master_id"), QStringLiteral("ext_info"),
        QStringLiteral("created_on")};
    return c;
}

QString SCreditCardHandler::upsert()
{
    return ZVSql::upsert(kTable);
}

void SCreditCardHandler::readCreditCardRow(const QSqlQuery &query, ZVItem &item)
{
    const QSqlRecord rec = query.record();
    for (const QString &c : columns())
        item.setValue(keyOf(c), rec.value(c).toString());
}

void SCreditCardHandler::bindCreditCardRow(const ZVItem &item, QSqlQuery &query)
{
    bindColumns(item, query, QString::number(ZVClock::now().toMSecsSinceEpoch()), false);
}

void SCreditCardHandler::bindCreditCardResult(const ZVItem &item, QSqlQuery &query)
{
    const QString utc = item.value(QStringLiteral("Server_utc"));
    bindColumns(item, query, utc.isEmpty() ? QString::number(ZVClock::now().toMSecsSinceEpoch()) : utc, true);
}

void SCreditCardHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SCreditCardHandler::get, &SCreditCardHandler::set);
}

void SCreditCardHandler::get(ZVCreditCardIq &request)
{
    ZVCreditCardIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QStringList stores;
    QSqlQuery q(database());
    q.prepare(ZVSql::select(kTable) + QStringLiteral(" WHERE id=?"));
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem item(r);
        q.addBindValue(r.getId().isNull() ? QString(QLatin1String("")) : r.getId());
        if (!q.exec())
            continue;
        while (q.next()) {
            readCreditCardRow(q, item);
            stripCardData(item);
            stores << item.value(QStringLiteral("store"));
            reply.addItem(item);
        }
    }
    // Every row answered must belong to a store the sender may read.
    if (!allowStores(request, stores)) {
        refuse(request, QStringLiteral("urn:xmpp:zvcreditcard"), QStringLiteral("store access"));
        return;
    }
    send(reply);
}

void SCreditCardHandler::set(ZVCreditCardIq &request)
{
    // The stores named, and the stores of the rows the ids already reach.
    QStringList stores{request.store()};
    {
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT store FROM credit_card_tb WHERE id=?"));
        for (const ZVItem &r : request.itemsRef()) {
            stores << r.value(QStringLiteral("store"));
            if (r.getId().isEmpty())
                continue;
            q.addBindValue(r.getId());
            if (q.exec())
                while (q.next())
                    stores << q.value(0).toString();
        }
    }
    if (!allowStores(request, stores)) {
        refuse(request, QStringLiteral("urn:xmpp:zvcreditcard"), QStringLiteral("store access"));
        return;
    }
    // A card row names only accounts and gateway transactions of its own store.
    for (const ZVItem &r : request.itemsRef()) {
        const QString store = r.value(QStringLiteral("store")).isEmpty() ? request.store()
                                                                         : r.value(QStringLiteral("store"));
        QString why;
        if (!cardRowAllowed(r, store, database(), &why)) {
            qDebug() << "card row refused:" << sender(request) << why << r.getId();
            refuse(request, QStringLiteral("urn:xmpp:zvcreditcard"), QStringLiteral("gateway account"));
            return;
        }
    }
    ZVCreditCardIq reply;
    reply.setId(request.id());
    reply.setFrom(request.from());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QSqlQuery q(database());
    q.prepare(upsert());
    for (const ZVItem &r : request.itemsRef()) {
        ZVCreditCardItem item(r);
        if (item.getId().isEmpty())
            item.setId(ZVUtils::uuid());
        bindCreditCardRow(item, q);
        if (q.exec()) {
            stripCardData(item);
            reply.addItem(item);
        } else {
            logWriteFailure(QStringLiteral("error inserting payment item for order : "), q);
            reply.setType(QXmppIq::Error);
        }
    }
    send(reply);
    Q_EMIT creditCardChanged(reply);
}
