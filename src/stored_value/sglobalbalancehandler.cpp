#include "stored_value/sglobalbalancehandler.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/shandler.h"

SGlobalBalanceHandler::SGlobalBalanceHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

bool SGlobalBalanceHandler::addGlobalBalance(const QString &bjid, double amount, const QString &kind,
                                             const QSqlDatabase &db)
{
    // The credit is added by the database, so two credits never overwrite
    // each other.
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE global_balance_tb SET balance = IFNULL(balance, 0) + ?, "
                                  "accumulated = IFNULL(accumulated, 0) + ? WHERE bjid=? AND kind=?"));
    update.addBindValue(amount);
    update.addBindValue(amount);
    update.addBindValue(bjid);
    update.addBindValue(kind);
    if (!update.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error updating global payment : "), update);
        return false;
    }
    if (update.numRowsAffected() > 0)
        return true;
    // Nothing changed: either no row yet, or a credit of 0 to an existing one.
    QSqlQuery probe(db);
    probe.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM global_balance_tb WHERE bjid=? AND kind=?) AS mycheck"));
    probe.addBindValue(bjid);
    probe.addBindValue(kind);
    if (probe.exec() && probe.next() && probe.value(0).toInt() != 0)
        return true;
    QSqlQuery insert(db);
    insert.prepare(ZVSql::upsert(QStringLiteral("global_balance_tb")));
    insert.bindValue(QStringLiteral(":id"), ZVUtils::uuid());
    insert.bindValue(QStringLiteral(":bjid"), bjid);
    insert.bindValue(QStringLiteral(":balance"), amount);
    insert.bindValue(QStringLiteral(":accumulated"), amount);
    insert.bindValue(QStringLiteral(":kind"), kind);
    insert.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
    if (insert.exec())
        return true;
    SHandler::logWriteFailure(QStringLiteral("error init global payment : "), insert);
    return false;
}

void SGlobalBalanceHandler::handleIq(QDomElement stanza)
{
    ZVGlobalBalanceIq request;
    request.parse(stanza);
    if (request.type() == QXmppIq::Get)
        get(request);
}

void SGlobalBalanceHandler::get(ZVGlobalBalanceIq &request)
{
    ZVGlobalBalanceIq reply;
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.from());
    QStringList accounts;
    for (const ZVItem &r : request.itemsRef()) {
        ZVGlobalBalanceItem row;
        static_cast<ZVItem &>(row) = r;
        QSqlQuery q(database());
        q.prepare(ZVSql::select(QStringLiteral("global_balance_tb")) + QStringLiteral(" WHERE id=?"));
        q.addBindValue(r.getId().isNull() ? QString(QLatin1String("")) : r.getId());
        if (!q.exec() || !q.next()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        row.setBalance(zvNumber(q.value(QStringLiteral("balance")).toDouble()));
        row.setAccumulated(zvNumber(q.value(QStringLiteral("accumulated")).toDouble()));
        row.setBjid(q.value(QStringLiteral("bjid")).toString());
        row.setKind(q.value(QStringLiteral("kind")).toString());
        row.setStatus(q.value(QStringLiteral("status")).toString());
        accounts << row.getBjid();
        reply.addItem(row);
    }
    // A balance is read only by the members of its account's store.
    if (!allowStores(request, accounts)) {
        refuse(request, QStringLiteral("urn:xmpp:zvglobalbalance"), QStringLiteral("store access"));
        return;
    }
    send(reply);
}
