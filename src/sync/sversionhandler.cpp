#include "sync/sversionhandler.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvquerycache.h"
#include "protocol/zvclock.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "sync/zvsyncstanzas.h"

bool SVersionHandler::readVersion(const QString &store, const QString &path, int *value)
{
    QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE bjid=? AND table_name=?"));
    q.addBindValue(store);
    q.addBindValue(path);
    if (!q.exec() || !q.next())
        return false;
    *value = q.value(QStringLiteral("version")).toInt();
    return true;
}

int SVersionHandler::getVersion(const QString &store, const QString &path)
{
    int v = m_defaultVersion;
    readVersion(store, path, &v);
    return v;
}

int SVersionHandler::incrementVersion(const QString &store, const QString &path)
{
    // One statement raises the counter and tells its new value: a raise of
    // another request in between can neither be answered twice nor skipped.
    // A new row starts at 0; a raised one hands its value over through
    // LAST_INSERT_ID, which holds it as an unsigned number (the cast keeps a
    // counter below 0 storable).
    QSqlQuery q = zvPrepared(database(), QStringLiteral("INSERT INTO version_tb (bjid, table_name, version, status) "
                                                        "VALUES(:bjid, :table_name, 0, :status) ON DUPLICATE KEY "
                                                        "UPDATE version = CAST(LAST_INSERT_ID(IFNULL(version, 0) + 1) AS SIGNED)"));
    q.bindValue(QStringLiteral(":bjid"), store);
    q.bindValue(QStringLiteral(":table_name"), path);
    q.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
    if (!q.exec()) {
        logWriteFailure(QStringLiteral("error add one version tb : "), q);
        return -1;
    }
    // 1: the row was inserted; 2: an existing row was raised.
    if (q.numRowsAffected() == 1)
        return 0;
    // A raise to 0 (from -1) leaves the driver no id to give: read as 0.
    return int(q.lastInsertId().toLongLong());
}

int SVersionHandler::incrementTotalVersion(const QString &store)
{
    return incrementVersion(store, totalPath(store));
}

void SVersionHandler::journal(const QString &store, const QString &path, int value, const QString &who)
{
    SEntityRegistry *reg = registry();
    SChangeJournal *j = reg ? reg->journal() : nullptr;
    if (!j)
        return;
    ZVChangeListRow row;
    row.name = path;
    row.value = QString::number(value) + QStringLiteral(" by ") + who;
    row.store = store;
    row.created_on = ZVClock::now();
    j->addChangeList(row);
}

int SVersionHandler::bumpVersion(const QString &store, const QString &path, const QString &requester)
{
    const int v = incrementVersion(store, path);
    const int total = incrementTotalVersion(store);
    ZVVersionIq push;
    push.setType(QXmppIq::Result);
    push.setStore(store);
    push.setVersion(total);
    push.addRow(store, path, v, QStringLiteral("ACTIVE"));
    announce(push);
    journal(store, path, v, requester);
    return v;
}

namespace {
// The stores of a version request: the query's and each row's bjid. The
// counters of no store (an empty one) would be a scratch area every
// station shares: the operators' alone.
QStringList versionStores(const ZVEntityIq &request)
{
    QStringList stores{SStoreAccess::storedStore(request.store())};
    for (const ZVItem &row : request.itemsRef())
        stores << SStoreAccess::storedStore(row.value(QStringLiteral("bjid")));
    return stores;
}
}

void SVersionHandler::get(ZVEntityIq &request)
{
    if (!admits(request, versionStores(request))) {
        refuseAccess(request);
        return;
    }
    ZVEntityIq reply = makeReply(request, false);
    // Requested pairs, in request order, each once.
    QList<QPair<QString, QString>> pending;
    QStringList pairs;
    QStringList binds;
    for (const ZVItem &row : request.itemsRef()) {
        const QPair<QString, QString> p(row.value(QStringLiteral("bjid")), row.value(QStringLiteral("table_name")));
        if (!pending.contains(p))
            pending << p;
        pairs << QStringLiteral("(?, ?)");
        binds << p.first << p.second;
    }
    // The pairs asked and the store's total in one statement, so the total
    // answered is of the same moment as the counters (a raise moves both
    // in one transaction); the total's row is the one marked 1.
    static const QString columns = QStringLiteral("bjid, table_name, version, status FROM version_tb");
    QString text;
    if (!pairs.isEmpty())
        text = QStringLiteral("SELECT 0 AS total, ") + columns + QStringLiteral(" WHERE (bjid, table_name) IN (")
            + pairs.join(QStringLiteral(", ")) + QStringLiteral(") UNION ALL ");
    text += QStringLiteral("SELECT 1 AS total, ") + columns + QStringLiteral(" WHERE bjid = ? AND table_name = ?");
    qDebug() << "version select: " << text;
    QSqlQuery q = zvPrepared(database(), text);
    for (const QString &b : binds)
        q.addBindValue(b.isNull() ? QString(QLatin1String("")) : b);
    q.addBindValue(request.store());
    q.addBindValue(totalPath(request.store()));
    int total = m_defaultVersion;
    if (q.exec()) {
        while (q.next()) {
            if (q.value(0).toInt() == 1) {
                total = q.value(3).toInt();
                continue;
            }
            const ZVItem row = readRow(q.record());
            reply.addItem(row);
            pending.removeAll(qMakePair(row.value(QStringLiteral("bjid")), row.value(QStringLiteral("table_name"))));
        }
    } else {
        statementFailed(reply, QStringLiteral("select failed: version_tb"), q.lastError());
    }
    for (const auto &p : pending) {
        ZVItem row;
        row.setValue(QStringLiteral("bjid"), p.first);
        row.setValue(QStringLiteral("table_name"), p.second);
        row.setValue(QStringLiteral("version"), QString::number(m_defaultVersion));
        row.setValue(QStringLiteral("status"), QStringLiteral("INIT"));
        reply.addItem(row);
    }
    reply.setQuery(QStringLiteral("version"), QString::number(total));
    send(reply);
}

void SVersionHandler::set(ZVEntityIq &request)
{
    if (!admits(request, versionStores(request))) {
        refuseAccess(request);
        return;
    }
    ZVEntityIq reply = makeReply(request, true);
    const QSqlDatabase db = database();
    // Only a newer counter replaces the stored one (or any counter a stored
    // -1): decided by the statement, so two stations setting one path at
    // once leave the greater value, whichever runs last. The status goes
    // with the counter and is assigned first, while `version` still holds
    // the stored value.
    static const QString newer = QStringLiteral("(IFNULL(version, 0) = -1 OR VALUES(version) > IFNULL(version, 0))");
    static const QString upsert = QStringLiteral("INSERT INTO version_tb (bjid, table_name, version, status) "
                                                 "VALUES(:bjid, :table_name, :version, :status) ON DUPLICATE KEY UPDATE "
                                                 "status = IF(%1, VALUES(status), status), "
                                                 "version = IF(%1, VALUES(version), version)").arg(newer);
    QSqlQuery q = zvPrepared(db, upsert);
    for (const ZVItem &row : request.itemsRef()) {
        const QString bjid = row.value(QStringLiteral("bjid"));
        const QString table = row.value(QStringLiteral("table_name"));
        const int wanted = row.value(QStringLiteral("version")).toInt();
        bindRow(q, m_desc.table, placeholders(upsert), row, db);
        if (!q.exec()) {
            // Its sender's alone: the other stations' copy carries the
            // counters stored.
            const int answered = reply.itemsRef().size();
            writeFailed(row, q, reply);
            notStored(reply, answered);
        } else if (q.numRowsAffected() == 0) {
            // Not newer: the answer (and the copies) tell what is stored.
            reply.addItem(storedRow(row));
        } else {
            reply.addItem(row);
        }
        journal(bjid, table, wanted, request.from());
    }
    reply.setQuery(QStringLiteral("version"), QString::number(incrementTotalVersion(request.store())));
    send(reply);
    announce(reply);
}

ZVItem SVersionHandler::storedRow(const ZVItem &row)
{
    ZVItem stored(row);
    QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE bjid=? AND table_name=?"));
    q.addBindValue(row.value(QStringLiteral("bjid")));
    q.addBindValue(row.value(QStringLiteral("table_name")));
    if (q.exec() && q.next()) {
        stored.setValue(QStringLiteral("version"), QString::number(q.value(QStringLiteral("version")).toInt()));
        stored.setValue(QStringLiteral("status"), q.value(QStringLiteral("status")).toString());
    }
    return stored;
}
