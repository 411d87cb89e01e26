#include "sync/syncaccess.h"

#include <QSqlQuery>
#include <QVariant>

#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/shandler.h"

namespace SyncAccess {

bool isOpen(const SHandler *handler)
{
    SEntityRegistry *reg = handler->registry();
    return !reg || !reg->access() || reg->access()->isOpen();
}

QStringList storedValues(const QSqlDatabase &db, const QString &table, const QString &column,
                         const QString &keyColumn, const QStringList &keys)
{
    QStringList out;
    QStringList marks;
    QStringList binds;
    for (const QString &k : keys) {
        if (k.isEmpty() || binds.contains(k))
            continue;
        marks << QStringLiteral("?");
        binds << k;
    }
    if (binds.isEmpty())
        return out;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT `%1` FROM %2 WHERE `%3` IN (%4)")
                  .arg(column, table, keyColumn, marks.join(QStringLiteral(", "))));
    for (const QString &b : binds)
        q.addBindValue(b);
    if (!q.exec()) {
        out << SStoreAccess::noStore(); // unknown owner: operators only
        return out;
    }
    while (q.next())
        out << q.value(0).toString();
    return out;
}

namespace {

// The account is the store itself or one of its owners (and, with
// `employees`, one of its employees that is not let go).
bool belongs(const QSqlDatabase &db, const QString &account, const QString &store, bool employees)
{
    const QString who = SStoreAccess::bare(account);
    if (who.isEmpty() || store.isEmpty())
        return false;
    if (who == store)
        return true;
    QSqlQuery q(db);
    // The store itself in another spelling the database takes for its name.
    QString sql = QStringLiteral("SELECT 1 FROM user_tb WHERE gid = ? AND gid = ? "
                                 "UNION ALL SELECT 1 FROM store_tb WHERE store = ? AND owner = ? ");
    if (employees)
        sql += QStringLiteral("UNION ALL SELECT 1 FROM store_employee_tb WHERE store = ? AND employee = ? "
                              "AND (status IS NULL OR status <> 'DELETE') ");
    q.prepare(sql + QStringLiteral("LIMIT 1"));
    for (int i = 0; i < (employees ? 3 : 2); ++i) {
        q.addBindValue(store);
        q.addBindValue(who);
    }
    return q.exec() && q.next();
}

} // namespace

bool ownsOrWorksFor(const QSqlDatabase &db, const QString &account, const QString &store)
{
    return belongs(db, account, store, true);
}

bool isStoreOrOwner(const QSqlDatabase &db, const QString &account, const QString &store)
{
    return belongs(db, account, store, false);
}

bool withdrawn(const QString &status)
{
    return status == QLatin1String("DELETE") || status == QLatin1String("INACTIVE");
}

bool stationWithdrawn(const QSqlDatabase &db, const QString &store, const QString &station)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM station_tb WHERE store = ? AND station = ? AND status IN ('DELETE', 'INACTIVE')"));
    q.addBindValue(store);
    q.addBindValue(station);
    // A look-up that fails is taken as withdrawn: nothing is brought back on it.
    return !q.exec() || q.next();
}

bool stationRowExists(const QSqlDatabase &db, const QString &store, const QString &station)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM station_tb WHERE store = ? AND station = ?"));
    q.addBindValue(store);
    q.addBindValue(station);
    return q.exec() && q.next();
}

} // namespace SyncAccess
