#include "payments/spaymentrelays.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"

// ---------------------------------------------------------------- terminals

SPaxHandler::SPaxHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SPaxHandler::handleIq(QDomElement stanza)
{
    ZVPaxIq iq;
    iq.parse(stanza);
    switch (iq.type()) {
    case QXmppIq::Set: relay(iq); break;
    case QXmppIq::Get: answerGet(iq); break;
    case QXmppIq::Result: deliverResult(iq); break;
    default: break;
    }
}

bool SPaxHandler::sameStore(const QString &from, const QString &to)
{
    SEntityRegistry *reg = registry();
    if (!reg || !reg->access() || reg->access()->isOpen())
        return true;
    return !reg->access()->sharedStore(database(), from, to).isEmpty();
}

void SPaxHandler::relay(const ZVPaxIq &request)
{
    ZVPaxIq answer;
    answer.setId(request.id());
    answer.setFrom(request.from());
    answer.setTo(request.from());
    bool handed = false;
    if (sameStore(sender(request), request.to())) {
        ZVPaxIq forward;
        forward.setId(request.id());
        forward.setFrom(request.from());
        forward.setTo(request.to());
        forward.setType(QXmppIq::Set);
        forward.setJson(request.json());
        handed = send(forward);
    } else {
        qDebug() << "pax relay refused:" << sender(request) << "to" << request.to();
    }
    answer.setType(handed ? QXmppIq::Result : QXmppIq::Error);
    send(answer);
}

void SPaxHandler::answerGet(const ZVPaxIq &request)
{
    ZVPaxIq answer;
    answer.setId(request.id());
    answer.setTo(request.from());
    answer.setType(QXmppIq::Result);
    send(answer);
}

void SPaxHandler::deliverResult(const ZVPaxIq &result)
{
    if (server() && result.to() == server()->domain()) {
        Q_EMIT resultReceived(result);
        return;
    }
    if (!sameStore(sender(result), result.to())) {
        qDebug() << "pax result refused:" << sender(result) << "to" << result.to();
        return;
    }
    send(result);
}

// ------------------------------------------------------------------ batches

SBatchHandler::SBatchHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
    connect(this, &SBatchHandler::batchChanged, this, [this](ZVBatchIq &iq) { Q_EMIT dataChanged(iq.store(), iq); });
}

void SBatchHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SBatchHandler::get, &SBatchHandler::set);
}

void SBatchHandler::loadRows(const ZVBatchIq &source, ZVBatchIq &reply)
{
    QSqlQuery q(database());
    q.prepare(ZVSql::select(QStringLiteral("batch_tb")) + QStringLiteral(" WHERE id=?"));
    for (const ZVItem &r : source.itemsRef()) {
        ZVItem row(r);
        q.addBindValue(r.getId().isNull() ? QString(QLatin1String("")) : r.getId());
        if (q.exec() && q.next()) {
            const QSqlRecord rec = q.record();
            for (int i = 0; i < rec.count(); ++i)
                row.setValue(rec.fieldName(i), rec.value(i).toString());
            reply.addItem(row);
        } else {
            reply.setType(QXmppIq::Error);
        }
        qDebug() << q.lastQuery();
    }
}

void SBatchHandler::get(ZVBatchIq &request)
{
    ZVBatchIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    loadRows(request, reply);
    QStringList stores;
    for (const ZVItem &r : reply.itemsRef())
        stores << r.value(QStringLiteral("store"));
    if (!allowStores(request, stores)) {
        refuse(request, QStringLiteral("urn:xmpp:zvbatch"), QStringLiteral("store access"));
        return;
    }
    send(reply);
}

void SBatchHandler::set(ZVBatchIq &request)
{
    QStringList stores{request.store()};
    bool numberTaken = false;
    {
        // A batch is reached by its id and by its running number: both keep
        // the store the batch already belongs to, and a running number is
        // never taken over by another batch.
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT store FROM batch_tb WHERE id=?"));
        QSqlQuery bySequence(database());
        bySequence.prepare(QStringLiteral("SELECT id, store FROM batch_tb WHERE sequence=?"));
        for (const ZVItem &r : request.itemsRef()) {
            stores << r.value(QStringLiteral("store"));
            if (!r.getId().isEmpty()) {
                q.addBindValue(r.getId());
                if (q.exec())
                    while (q.next())
                        stores << q.value(0).toString();
            }
            const QString sequence = r.value(QStringLiteral("sequence"));
            if (sequence.isEmpty())
                continue;
            bySequence.addBindValue(sequence);
            if (bySequence.exec()) {
                while (bySequence.next()) {
                    stores << bySequence.value(1).toString();
                    if (bySequence.value(0).toString() != r.getId())
                        numberTaken = true;
                }
            }
        }
    }
    if (numberTaken) {
        qDebug() << "batch refused:" << sender(request) << "running number of another batch";
        refuse(request, QStringLiteral("urn:xmpp:zvbatch"), QStringLiteral("running number taken"), false);
        return;
    }
    if (!allowStores(request, stores)) {
        refuse(request, QStringLiteral("urn:xmpp:zvbatch"), QStringLiteral("store access"));
        return;
    }
    const QSqlDatabase db = database();
    const QString upsert = ZVSql::upsert(QStringLiteral("batch_tb"));
    const QStringList names = placeholders(upsert);
    QSqlQuery q(db);
    q.prepare(upsert);
    ZVBatchIq written;
    bool failed = false;
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (row.getId().isEmpty())
            row.setId(ZVUtils::uuid());
        bindRow(q, QStringLiteral("batch_tb"), names, row, db);
        if (!q.exec()) {
            logWriteFailure(QString(), q);
            failed = true;
        }
        written.addItem(row);
    }
    ZVBatchIq answer;
    answer.setId(request.id());
    answer.setTo(request.from());
    answer.setType(QXmppIq::Result);
    answer.setStore(request.store());
    loadRows(written, answer);
    if (failed)
        answer.setType(QXmppIq::Error);
    send(answer);
    Q_EMIT batchChanged(answer);
}

// --------------------------------------------------------- gateway accounts

SGateWayHandler::SGateWayHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
    connect(this, &SGateWayHandler::gateWayChanged, this,
            [this](ZVGateWayIq &iq) { Q_EMIT dataChanged(iq.store(), iq); });
}

void SGateWayHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SGateWayHandler::get, &SGateWayHandler::set);
}

bool SGateWayHandler::mayReach(const ZVGateWayIq &request, const QStringList &stores)
{
    // Operator accounts keep every account (the global ones among them).
    return isOperator(request) || allowStores(request, stores);
}

void SGateWayHandler::get(ZVGateWayIq &request)
{
    ZVGateWayIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    QStringList stores;
    QSqlQuery q(database());
    q.prepare(ZVSql::select(QStringLiteral("gate_way_tb")) + QStringLiteral(" WHERE id=?"));
    bool failed = false;
    for (const ZVGateWayIq::Row &r : request.items()) {
        q.addBindValue(r.id.isNull() ? QString(QLatin1String("")) : r.id);
        if (!q.exec()) {
            qDebug() << "select failed: gate_way_tb" << q.lastError().text();
            failed = true;
            continue;
        }
        while (q.next()) {
            ZVGateWayIq::Row row;
            row.id = q.value(QStringLiteral("id")).toString();
            row.kind = q.value(QStringLiteral("kind")).toString();
            row.name = q.value(QStringLiteral("name")).toString();
            row.store = q.value(QStringLiteral("store")).toString();
            row.status = q.value(QStringLiteral("status")).toString();
            row.account_id = q.value(QStringLiteral("account_id")).toString();
            row.secret_key = q.value(QStringLiteral("secret_key")).toString().isEmpty()
                ? QString()
                : QString::fromLatin1(kMaskedSecret);
            row.mode = q.value(QStringLiteral("mode")).toString();
            row.use_test_gateway = q.value(QStringLiteral("use_test_gateway")).toBool();
            stores << SStoreAccess::storedStore(row.store);
            reply.addRow(row);
        }
    }
    if (!stores.isEmpty() && !mayReach(request, stores)) {
        refuse(request, QStringLiteral("urn:xmpp:zvgateway"), QStringLiteral("store access"));
        return;
    }
    if (failed)
        reply.setType(QXmppIq::Error);
    send(reply);
}

void SGateWayHandler::set(ZVGateWayIq &request)
{
    QStringList stores;
    QSqlQuery owner(database());
    owner.prepare(QStringLiteral("SELECT store, secret_key FROM gate_way_tb WHERE id=?"));
    QHash<QString, QString> storedSecret;
    for (const ZVGateWayIq::Row &r : request.items()) {
        stores << r.store;
        if (r.id.isEmpty())
            continue;
        owner.addBindValue(r.id);
        if (owner.exec())
            while (owner.next()) {
                stores << owner.value(0).toString();
                storedSecret.insert(r.id, owner.value(1).toString());
            }
    }
    // A row without a store is an installation-wide account.
    bool unowned = false;
    for (const QString &s : stores)
        unowned = unowned || s.isEmpty();
    if ((unowned && !isOperator(request)) || !mayReach(request, stores)) {
        refuse(request, QStringLiteral("urn:xmpp:zvgateway"), QStringLiteral("store access"));
        return;
    }
    ZVGateWayIq reply;
    reply.setId(request.id());
    reply.setFrom(request.from());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("gate_way_tb")));
    auto text = [](const QString &v) { return v.isNull() ? QVariant(QVariant::String) : QVariant(v); };
    for (ZVGateWayIq::Row row : request.items()) {
        if (row.id.isEmpty())
            row.id = ZVUtils::uuid();
        // The masked form sent back keeps the stored secret.
        QString secret = row.secret_key;
        if (secret == QLatin1String(kMaskedSecret))
            secret = storedSecret.value(row.id);
        q.bindValue(QStringLiteral(":id"), row.id);
        q.bindValue(QStringLiteral(":status"), text(row.status));
        q.bindValue(QStringLiteral(":kind"), text(row.kind));
        q.bindValue(QStringLiteral(":name"), text(row.name));
        q.bindValue(QStringLiteral(":store"), text(row.store));
        q.bindValue(QStringLiteral(":account_id"), text(row.account_id));
        q.bindValue(QStringLiteral(":secret_key"), text(secret));
        q.bindValue(QStringLiteral(":mode"), text(row.mode));
        q.bindValue(QStringLiteral(":use_test_gateway"), row.use_test_gateway);
        if (q.exec()) {
            if (!row.secret_key.isEmpty())
                row.secret_key = QString::fromLatin1(kMaskedSecret);
            reply.addRow(row);
        } else {
            logWriteFailure(QStringLiteral("error inserting gate way : "), q);
            reply.setType(QXmppIq::Error);
        }
    }
    send(reply);
    Q_EMIT gateWayChanged(reply);
}

SGateWayHandler::ActiveGateway SGateWayHandler::activeGateway(const QString &store)
{
    ActiveGateway g;
    QSqlQuery q(database());
    q.prepare(ZVSql::select(QStringLiteral("gate_way_tb")) + QStringLiteral(" WHERE store=? AND status='ACTIVE'"));
    q.addBindValue(store);
    if (q.exec() && q.next()) {
        g.mode = q.value(QStringLiteral("mode")).toString();
        g.account_id = q.value(QStringLiteral("account_id")).toString();
        g.secret_key = q.value(QStringLiteral("secret_key")).toString();
    }
    return g;
}

// ------------------------------------------------- catalogue, global accounts

void SGatewayInfoHandler::get(ZVEntityIq &request)
{
    ZVEntityIq reply = makeReply(request, false);
    QSqlQuery q = zvPrepared(database(), QString::fromLatin1(ZVSql::kGatewayInfoSelect)
                                             + QStringLiteral(" WHERE status='ACTIVE'"));
    if (q.exec()) {
        readRows(q, reply);
    } else {
        qDebug() << "select failed: gateway_info_tb" << q.lastError().text();
        reply.setType(QXmppIq::Error);
    }
    send(reply);
}

void SGatewayInfoHandler::set(ZVEntityIq &request)
{
    Q_UNUSED(request)
}

void SGlobalGatewayHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    markFailedRow(row, reply, QString());
}
