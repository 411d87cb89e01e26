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

namespace {
const QString kSecret = QStringLiteral("secret_key");

void maskSecret(ZVItem &row)
{
    if (!row.value(kSecret).isEmpty())
        row.setValue(kSecret, QString::fromLatin1(SGateWayHandler::kMaskedSecret));
}
}

bool SGateWayHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    return isOperator(request) || SEntityHandler::admits(request, stores);
}

ZVItem SGateWayHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SEntityHandler::boundRow(row, request);
    if (row.value(kSecret) != QLatin1String(kMaskedSecret))
        return bound;
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT secret_key FROM gate_way_tb WHERE id=?"));
    q.addBindValue(row.getId());
    if (q.exec() && q.next())
        bound.setValue(kSecret, q.value(0).toString());
    else
        bound.remove(kSecret);
    return bound;
}

void SGateWayHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    maskSecret(row);
}

void SGateWayHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    QList<ZVItem> rows = reply.items();
    reply.clearItems();
    for (ZVItem &row : rows) {
        maskSecret(row);
        reply.addItem(row);
    }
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
