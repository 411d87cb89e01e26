#include "sync/ssynchandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "frame/sentityregistry.h"
#include "frame/sservices.h"
#include "sync/zvsyncstanzas.h"

namespace {
QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }
}

// ---------------------------------------------------------------- i18n

ZVItem SI18nHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SEntityHandler::boundRow(row, request);
    for (const QString &column : m_placeholders)
        if (bound.value(column).isNull())
            bound.setValue(column, QString(QLatin1String("")));
    return bound;
}

// ---------------------------------------------------------------- meta

// ---------------------------------------------------------------- relations

namespace {
// Why the look-up of the link being written on this thread failed, when it
// and not the write did.
thread_local QSqlError t_lookupFailure;
}

bool SRelationHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    // The id the row came with (or was given): each try settles it afresh.
    const QString sent = row.getId();
    // A transaction that lost a deadlock (or, on a replicated cluster, its
    // certification) left nothing behind: the id is settled once more.
    QSqlError failure;
    QSqlQuery step(database());
    const auto done = ZVMariaDb::inTransaction(database(), [&](QSqlError *failed) {
        row.setId(sent);
        step = QSqlQuery(database());
        t_lookupFailure = QSqlError();
        const bool wrote = settleId(row) && SEntityHandler::writeRow(row, upsert, request);
        if (!wrote)
            *failed = t_lookupFailure.type() != QSqlError::NoError ? t_lookupFailure : upsert.lastError();
        return wrote;
    }, &failure, &step);
    if (done == ZVMariaDb::Transaction::Committed)
        return true;
    // The transaction's start or its COMMIT failed, not the write.
    if (step.lastError().type() != QSqlError::NoError)
        t_lookupFailure = failure;
    return false;
}

bool SRelationHandler::settleId(ZVItem &row)
{
    // Every writer of a store's links first locks the store's account row,
    // so a second writer of the same link waits until the first has
    // committed. The look-up after it is the transaction's first plain read:
    // it sees what the writers before committed, and itself locks nothing
    // (the link's rows are reached through indexes that other stores' rows
    // share).
    QSqlQuery lock = zvPrepared(database(), QStringLiteral("SELECT gid FROM user_tb WHERE gid = ? FOR UPDATE"));
    lock.addBindValue(orEmpty(row.value(QStringLiteral("store"))));
    if (!lock.exec()) {
        t_lookupFailure = lock.lastError();
        return false;
    }
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT id FROM relation_tb WHERE lhs=? AND rhs=? AND kind=? "
                                                        "AND store=? ORDER BY created_on DESC"));
    for (const char *col : {"lhs", "rhs", "kind", "store"})
        q.addBindValue(orEmpty(row.value(QString::fromLatin1(col))));
    if (!q.exec()) {
        t_lookupFailure = q.lastError();
        return false;
    }
    QStringList matches;
    while (q.next())
        matches << q.value(0).toString();
    // A row takes the id of the newest stored row of the same link.
    if (!matches.isEmpty() && !matches.contains(row.value(QStringLiteral("id"))))
        row.setId(matches.first());
    return true;
}

void SRelationHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    if (t_lookupFailure.type() == QSqlError::NoError) {
        SEntityHandler::writeFailed(row, query, reply);
        return;
    }
    // The look-up or the commit failed, not the write.
    const QString error = ZVMariaDb::failureText(t_lookupFailure);
    qDebug().noquote() << m_desc.failureLabel << t_lookupFailure.text();
    setFailure(reply, statementCondition(error), m_desc.failureLabel.trimmed() + QLatin1Char(' ') + error);
}

void SRelationHandler::stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump)
{
    const QString versioned = request.query(QStringLiteral("is_versioned"));
    reply.setQuery(QStringLiteral("is_versioned"), bump ? versioned : QStringLiteral("1"));
    if (versioned != QLatin1String("1"))
        return;
    SVersionService *v = registry() ? registry()->versions() : nullptr;
    QMap<QString, int> map;
    for (const ZVItem &row : reply.itemsRef()) {
        const QString path = row.value(QStringLiteral("store")) + QStringLiteral("/relation_tb/")
            + row.value(QStringLiteral("kind"));
        if (map.contains(path))
            continue;
        int version = -1;
        if (v)
            version = bump ? v->bumpVersion(request.store(), path, request.from()) : v->getVersion(request.store(), path);
        map.insert(path, version);
    }
    reply.setQuery(QStringLiteral("version"), zvVersionMap(map));
}

SRelationSearchHandler::SRelationSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SIdSearchHandler(server, personManager, parent, [] {
          SSearchDesc d = SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvrelationsearch"),
                                                        QStringLiteral("relation_tb"));
          d.shape = SSearchDesc::PlainPeriod;
          d.wire.hasPeriod = true;
          return d;
      }())
{
}

QStringList SRelationSearchHandler::rhsIds(const QString &lhs, const QString &kind, const QString &store)
{
    QStringList out;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT rhs AS id FROM relation_tb WHERE store=? AND kind=? AND lhs=? AND status!=0"));
    q.addBindValue(orEmpty(store));
    q.addBindValue(orEmpty(kind));
    q.addBindValue(orEmpty(lhs));
    if (q.exec())
        while (q.next())
            out << q.value(QStringLiteral("id")).toString();
    qDebug() << q.lastQuery() << lhs << kind << store;
    return out;
}
