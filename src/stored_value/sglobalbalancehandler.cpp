#include "stored_value/sglobalbalancehandler.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include "stored_value/sechorows.h"

SGlobalBalanceHandler::SGlobalBalanceHandler(SHost *server, SPersonManager *personManager, QObject *parent)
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

QString SGlobalBalanceHandler::balanceRowId(const QString &bjid, const QString &kind)
{
    // The database compares accounts and kinds without letter case: so does the key.
    static const QUuid space(QStringLiteral("{0c5b8f7e-4d21-5a3b-8e6f-9b2d71c4a083}"));
    return QUuid::createUuidV5(space, bjid.toLower() + QLatin1Char('\n') + kind.toLower()).toString();
}

bool SGlobalBalanceHandler::addGlobalBalance(const QString &bjid, double amount, const QString &kind,
                                             const QSqlDatabase &db)
{
    // The credit is added by the database, so two credits never overwrite
    // each other, and to one row of the pair only (an installation may hold
    // more than one from earlier versions: the first by id takes it).
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE global_balance_tb SET balance = IFNULL(balance, 0) + ?, "
                                  "accumulated = IFNULL(accumulated, 0) + ? WHERE bjid=? AND kind=? "
                                  "ORDER BY id LIMIT 1"));
    // The first credit of a pair makes its row under an id made from the
    // pair: of two first credits at once, the second meets the first's key
    // and adds to that row instead.
    const int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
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
        // Nothing changed: no row yet, a credit that changes nothing (0), or
        // a row made since the update by a first credit at the same time
        // (then this credit is added to it).
        QSqlQuery probe(db);
        probe.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM global_balance_tb WHERE bjid=? AND kind=?) AS mycheck"));
        probe.addBindValue(bjid);
        probe.addBindValue(kind);
        if (!probe.exec() || !probe.next()) {
            SHandler::logWriteFailure(QStringLiteral("error updating global payment : "), probe);
            return false;
        }
        if (probe.value(0).toInt() != 0) {
            if (amount == 0.0 || attempt == attempts)
                return true;
            continue;
        }
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO global_balance_tb (id, bjid, balance, accumulated, kind, status) "
                                      "VALUES (?, ?, ?, ?, ?, 'ACTIVE')"));
        insert.addBindValue(balanceRowId(bjid, kind));
        insert.addBindValue(bjid);
        insert.addBindValue(amount);
        insert.addBindValue(amount);
        insert.addBindValue(kind);
        if (insert.exec())
            return true;
        if (insert.lastError().nativeErrorCode() != QLatin1String("1062")) {
            SHandler::logWriteFailure(QStringLiteral("error init global payment : "), insert);
            return false;
        }
    }
    qDebug() << "global balance neither raised nor made:" << bjid << kind;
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
