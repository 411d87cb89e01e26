#include "stored_value/sglobalbalancehandler.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "stored_value/sechorows.h"

SGlobalBalanceHandler::SGlobalBalanceHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

SEntityDesc SGlobalBalanceHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvglobalbalance");
    d.table = QStringLiteral("global_balance_tb");
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getMissingIsError = true;
    d.getKeyAsRequested = true;
    d.storeAttr = QStringLiteral("bjid");
    return d;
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

void SGlobalBalanceHandler::set(ZVEntityIq &request)
{
    Q_UNUSED(request)
}

void SGlobalBalanceHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    echoRequestRows(reply, request, {QStringLiteral("balance"), QStringLiteral("accumulated")});
}
