/*
 * Answers from the database who stands behind a store and how a station's registration came to be
 * withdrawn. The queries run on the connection the caller passes, and nothing is kept between
 * calls. The two account checks share one query, with employees counted or left out.
 * noteWithdrawal() copies its names from the station's row, so that row has to be written first;
 * withdrawal() later joins the record back to it. A failed read of owners, membership or
 * withdrawal gives the stricter answer.
 */
#include "sync/syncaccess.h"

#include <QSqlQuery>
#include <QVariant>

#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/shandler.h"

namespace SyncAccess {

// A handler with no registry, or a registry with no access object, counts as open; both pointers
// are tested before isOpen() is asked.
bool isOpen(const SHandler *handler)
{
    SEntityRegistry *reg = handler->registry();
    return !reg || !reg->access() || reg->access()->isOpen();
}

// Only the keys are bound. Table and column names go into the text as given, since a placeholder
// cannot stand for a name, so callers must pass fixed names and not request text.
QStringList storedValues(const QSqlDatabase &db, const QString &table, const QString &column,
                         const QString &keyColumn, const QStringList &keys)
{
    QStringList out;
    QStringList marks;
    QStringList binds;
    for (const QString &k : keys) {
        // Keys "a", "", "a", "b" leave two marks, IN (?, ?), bound to a and b.
        if (k.isEmpty() || binds.contains(k))
            continue;
        marks << QStringLiteral("?");
        binds << k;
    }
    // IN () is a syntax error in MySQL; the failure branch below would then report an unknown
    // owner where there is nothing to look up.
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
    // A NULL column comes out as an empty string, and a value held by several rows is repeated.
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
    // Each branch of the union takes the store and then the account, so the pair is bound once per
    // branch: four values without employees, six with them.
    for (int i = 0; i < (employees ? 3 : 2); ++i) {
        q.addBindValue(store);
        q.addBindValue(who);
    }
    // A query that fails counts as not belonging.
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

// This comparison is case-sensitive, while withdrawal() leaves the same two words to the database
// and its collation.
bool withdrawn(const QString &status)
{
    return status == QLatin1String("DELETE") || status == QLatin1String("INACTIVE");
}

Withdrawal withdrawal(const QSqlDatabase &db, const QString &store, const QString &station)
{
    // One read: the row's status, and the record kept beside it.
    QSqlQuery q(db);
    // The LEFT JOIN keeps a station that has no withdrawal record; its by_itself is then NULL and
    // reads as withdrawn by the store.
    q.prepare(QStringLiteral("SELECT s.status IN ('DELETE', 'INACTIVE'), w.by_itself FROM station_tb s "
                             "LEFT JOIN station_withdrawal_tb w ON w.store = s.store AND w.station = s.station "
                             "WHERE s.store = ? AND s.station = ?"));
    q.addBindValue(store);
    q.addBindValue(station);
    if (!q.exec())
        return Withdrawal::ByStore;
    // A NULL status makes the IN test NULL, which counts as not withdrawn, as does a missing row.
    if (!q.next() || q.value(0).isNull() || q.value(0).toInt() == 0)
        return Withdrawal::None;
    return !q.value(1).isNull() && q.value(1).toInt() == 1 ? Withdrawal::ByItself : Withdrawal::ByStore;
}

bool noteWithdrawal(const QSqlDatabase &db, const QString &store, const QString &station, bool byItself,
                    const QString &by, QSqlQuery *failed)
{
    // Under the registration's stored names; whether its status withdraws
    // it is the database's to say when it is read.
    QSqlQuery q(db);
    // INSERT ... SELECT adds nothing when the station has no row, and that still returns true: the
    // result says that the statement ran, not that a record exists.
    q.prepare(QStringLiteral("INSERT INTO station_withdrawal_tb (store, station, by_itself, written_by, written_on) "
                             "SELECT s.store, s.station, ?, ?, NOW(3) FROM station_tb s WHERE s.store = ? AND s.station = ? "
                             "ON DUPLICATE KEY UPDATE by_itself = VALUES(by_itself), written_by = VALUES(written_by), "
                             "written_on = VALUES(written_on)"));
    q.addBindValue(byItself ? 1 : 0);
    q.addBindValue(SStoreAccess::bare(by));
    q.addBindValue(store);
    q.addBindValue(station);
    if (q.exec())
        return true;
    // The caller gets the statement itself so that it can still read the error after q is gone.
    if (failed)
        *failed = q;
    return false;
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
