#include "payments/spaymentrelays.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "database/zvstationviews.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "road/srelayedrequests.h"
#include "road/srequestroad.h"

// ---------------------------------------------------------------- terminals

void SPaxHandler::handleIq(QDomElement stanza)
{
    ZVPaxIq iq;
    iq.parse(stanza);
    switch (iq.type()) {
    case QXmppIq::Set: relay(iq); break;
    case QXmppIq::Get: answer(iq, QXmppIq::Result, false); break;
    case QXmppIq::Result: deliverResult(iq); break;
    case QXmppIq::Error:
        // The terminal's answer all the same: it is not passed on, but the
        // request it answers waits no longer.
        takeNote(iq);
        break;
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
    // Access: the terminal belongs to a store of the sender.
    const bool allowed = sameStore(sender(request), request.to());
    if (!allowed)
        qDebug() << "pax relay refused:" << sender(request) << "to" << request.to();
    // Enact: the request goes on to the terminal.
    bool handed = false;
    if (allowed) {
        ZVPaxIq forward;
        forward.setId(request.id());
        forward.setFrom(request.from());
        forward.setTo(request.to());
        forward.setType(QXmppIq::Set);
        forward.setJson(request.json());
        // The terminal's answer may come back without the relay's query
        // (an error of its library): it answers the station's request.
        SRelayedRequests *notes = m_server->road() ? m_server->road()->relayedRequests() : nullptr;
        if (notes)
            notes->noteRelayed(request.from(), request.to(), request.id());
        handed = send(forward);
        // Not handed on: no answer comes.
        if (!handed && notes)
            notes->takeAnswer(request.from(), request.to(), request.id());
    }
    // The asker learns whether it was handed on.
    answer(request, handed ? QXmppIq::Result : QXmppIq::Error, true);
}

void SPaxHandler::answer(const ZVPaxIq &request, QXmppIq::Type type, bool withFrom)
{
    ZVPaxIq answer;
    answer.setId(request.id());
    if (withFrom)
        answer.setFrom(request.from());
    answer.setTo(request.from());
    answer.setType(type);
    // A terminal of another store is answered as one that is not there.
    if (type == QXmppIq::Error)
        setFailure(answer, QXmppStanza::Error::RecipientUnavailable,
                   QStringLiteral("pax not handed on: ") + request.to()
                       + QStringLiteral(" is no connected terminal of the sender's stores"));
    send(answer);
}

void SPaxHandler::deliverResult(const ZVPaxIq &result)
{
    if (server() && result.to() == server()->domain()) {
        // An answer to the settlement: applied here, on the terminal's
        // request thread (the settlement's own thread may be waiting for it).
        Q_EMIT resultReceived(result);
        return;
    }
    if (!sameStore(sender(result), result.to())) {
        qDebug() << "pax result refused:" << sender(result) << "to" << result.to();
        return;
    }
    takeNote(result);
    send(result);
}

void SPaxHandler::takeNote(const ZVPaxIq &answer)
{
    if (m_server && m_server->road())
        m_server->road()->relayedRequests()->takeAnswer(answer.to(), answer.from(), answer.id());
}

// ------------------------------------------------------------------ batches

void SBatchHandler::set(ZVEntityIq &request)
{
    // A running number names the batch that has it: another batch may not
    // take it over. Whether the batch that has the number is another is the database's to
    // say (a spelling of this batch's id is this batch, and is answered as
    // such where it is written).
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT id FROM batch_tb WHERE sequence=? AND NOT (id <=> ?)"));
    for (const ZVItem &r : request.itemsRef()) {
        const QString sequence = r.value(QStringLiteral("sequence"));
        if (sequence.isEmpty())
            continue;
        q.addBindValue(sequence);
        q.addBindValue(r.getId());
        if (!q.exec())
            continue;
        if (q.next()) {
            qDebug() << "batch refused:" << sender(request) << "running number of another batch";
            refuse(request, m_desc.wire.ns, QXmppStanza::Error::Conflict, QStringLiteral("running number taken"));
            return;
        }
    }
    if (!admitsWrite(request))
        return;
    ZVEntityIq reply = makeReply(request, true);
    reply.setType(m_desc.setReplyType);
    bool taken = false;
    for (const ZVItem &r : request.itemsRef()) {
        if (r.value(QStringLiteral("sequence")).isEmpty()) {
            // The database gives the number.
            writeRows(request, {r}, reply);
            continue;
        }
        ZVItem row(r);
        if (row.getId().isEmpty())
            row.setId(ZVUtils::uuid());
        // A batch not stored is its sender's alone (see announce).
        const int answered = reply.itemsRef().size();
        if (!writeNumbered(row, request, reply, &taken))
            notStored(reply, answered);
    }
    stampVersion(reply, request, true);
    send(reply);
    // A number found taken only now is refused as when it was found taken
    // before: to the sender alone.
    if (!taken || !reply.itemsRef().isEmpty())
        announce(reply);
}

namespace {
// The statements of a batch that brings its running number: a plain insert
// of the upsert's columns, and an update of every one of them but the id.
struct NumberedStatements
{
    QString insert, update;
    NumberedStatements()
    {
        const QString table = QStringLiteral("batch_tb");
        QStringList columns, marks, sets;
        for (const QString &c : ZVSql::upsertColumns(table)) {
            const QString column = ZVSql::quoteColumn(c);
            columns << column;
            marks << QLatin1Char(':') + c;
            if (c != QLatin1String("id"))
                sets << column + QStringLiteral("=:") + c;
        }
        insert = QStringLiteral("INSERT INTO batch_tb (") + columns.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (")
            + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
        update = QStringLiteral("UPDATE batch_tb SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id=:id");
    }
};
}

bool SBatchHandler::writeNumbered(ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply, bool *taken)
{
    // The number is the table's primary key and the id a unique key, so the
    // database decides: a new batch is inserted, and refused when its number
    // is taken; an existing batch is updated under a lock on its row, and
    // refused when it would take another batch's number. Of two batches with
    // one number at once, one is stored and the other refused.
    static const NumberedStatements statements;
    QSqlDatabase db = database();
    const ZVItem bound = boundRow(row, request);
    QSqlQuery insert = zvPrepared(db, statements.insert);
    bindRow(insert, m_desc.table, SHandler::placeholders(statements.insert), bound, db);
    if (insert.exec()) {
        afterWrite(row, insert);
        reply.addItem(row);
        return true;
    }
    if (insert.lastError().nativeErrorCode() != QLatin1String("1062")) {
        writeFailed(row, insert, reply);
        return false;
    }
    auto refuseTaken = [&] {
        *taken = true;
        qDebug() << "batch refused:" << sender(request) << "running number of another batch"
                 << row.value(QStringLiteral("sequence"));
        // As when the number was found taken before: the other batch (of
        // another store, maybe) is not answered.
        setFailure(reply, QXmppStanza::Error::Conflict, QStringLiteral("running number taken"));
    };
    if (!db.transaction()) {
        statementFailed(reply, QStringLiteral("error writing batch: no transaction"), db.lastError());
        return false;
    }
    QSqlQuery lock = zvPrepared(db, QStringLiteral("SELECT id FROM batch_tb WHERE id=? FOR UPDATE"));
    lock.addBindValue(row.getId());
    if (!lock.exec()) {
        db.rollback();
        writeFailed(row, lock, reply);
        return false;
    }
    if (!lock.next()) {
        // Not this id: the number is another batch's.
        db.rollback();
        refuseTaken();
        return false;
    }
    // The batch is stored under this id (by another store, maybe, since the
    // request was checked): changed only when the check admits it, while the
    // lock holds its store.
    const QString refusal = checksStores(request) ? reachRefusal(request, row) : QString();
    if (!refusal.isEmpty()) {
        db.rollback();
        *taken = true;
        qDebug() << "batch refused:" << sender(request) << "stored under another store" << row.getId();
        setFailure(reply, QXmppStanza::Error::Forbidden, refusal);
        return false;
    }
    // One key is one row: a batch stored under another spelling of the id
    // is not written over.
    const QString spelling = keyConflict(db, bound);
    if (!spelling.isEmpty()) {
        db.rollback();
        setFailure(reply, QXmppStanza::Error::Conflict, spelling);
        return false;
    }
    QSqlQuery update = zvPrepared(db, statements.update);
    bindRow(update, m_desc.table, SHandler::placeholders(statements.update), bound, db);
    if (!update.exec()) {
        db.rollback();
        if (update.lastError().nativeErrorCode() == QLatin1String("1062"))
            refuseTaken();
        else
            writeFailed(row, update, reply);
        return false;
    }
    if (!db.commit()) {
        statementFailed(reply, QStringLiteral("error writing batch"), db.lastError());
        db.rollback();
        return false;
    }
    afterWrite(row, update);
    reply.addItem(row);
    return true;
}

bool SBatchHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    // The batch's key is its running number; the id is a unique key beside
    // it. Where the id is taken, the upsert locks its index entry with the
    // gap before it (as the database does for a duplicate of a unique key
    // that is not the primary one), and while it waits for a row locked
    // elsewhere, every new batch of any store whose id falls in that gap
    // waits too. Its row is locked first, alone: the upsert then waits for
    // nothing, and the gap is held only for the rest of this request.
    if (!row.getId().isEmpty()) {
        QSqlQuery lock = zvPrepared(database(), QStringLiteral("SELECT id FROM batch_tb WHERE id=? FOR UPDATE"));
        lock.addBindValue(row.getId());
        if (!lock.exec()) {
            upsert = lock;
            return false;
        }
    }
    return SEntityHandler::writeRow(row, upsert, request);
}

void SBatchHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    loadItem(row, m_select, database());
}

void SBatchHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    ZVItem stored(row);
    if (loadItem(stored, m_select, database()))
        reply.addItem(stored);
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
        statementFailed(reply, QStringLiteral("select failed: gateway_info_tb"), q.lastError());
    }
    send(reply);
}

void SGatewayInfoHandler::set(ZVEntityIq &request)
{
    Q_UNUSED(request)
}

bool SGlobalGatewayHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    if (request.type() == QXmppIq::Get && ZVStationViews::readByEveryStation().contains(m_desc.table))
        return true;
    return SEntityHandler::admits(request, stores);
}

void SGlobalGatewayHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    SEntityHandler::writeFailed(row, query, reply);
    markFailedRow(row, reply, QString());
}
