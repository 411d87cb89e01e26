#include "floor/sfloorhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"

namespace {
// Whether the procedures of the wait-list numbers can be run (see
// ZVAccountTables); else the statements they hold are sent.
std::atomic<bool> g_callable{true};

bool procedureMissing(const QSqlError &error)
{
    // Not there, or not to be run by this account.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("1305") || code == QLatin1String("1370");
}

// The next place number, `*number`, in one call that commits at once: the
// greatest number of the table, or the last one handed out if greater, plus
// 10. `*failed` is the statement that failed.
bool takeNumber(const QSqlDatabase &db, QString *number, QSqlQuery *failed)
{
    if (g_callable.load(std::memory_order_relaxed)) {
        QSqlQuery call = zvPrepared(db, QStringLiteral("CALL zv_next_wait_list_number()"));
        if (call.exec()) {
            QSqlQuery taken = zvPrepared(db, QStringLiteral("SELECT LAST_INSERT_ID()"));
            if (taken.exec() && taken.next()) {
                *number = taken.value(0).toString();
                return true;
            }
            *failed = taken;
            return false;
        }
        if (!procedureMissing(call.lastError())) {
            *failed = call;
            return false;
        }
        qWarning().noquote() << "wait-list numbers are taken without zv_next_wait_list_number:"
                             << call.lastError().databaseText();
        g_callable.store(false, std::memory_order_relaxed);
    }
    QSqlQuery top = zvPrepared(db, QString::fromLatin1(ZVSql::kNextWaitListSequence));
    if (!top.exec() || !top.next()) {
        *failed = top;
        return false;
    }
    const qlonglong next = top.value(0).toLongLong();
    top.finish();
    QSqlQuery raise = zvPrepared(db, QStringLiteral("INSERT INTO next_number_tb (name, number) VALUES ('wait_list', "
                                                    "LAST_INSERT_ID(?)) ON DUPLICATE KEY UPDATE "
                                                    "number = LAST_INSERT_ID(GREATEST(number + 10, ?))"));
    raise.addBindValue(next);
    raise.addBindValue(next);
    if (!raise.exec()) {
        *failed = raise;
        return false;
    }
    *number = raise.lastInsertId().toString();
    return true;
}

// The row of a number is written, or refused: unless a later number was
// handed out since, the counter is cleared, and the next number is again
// the greatest of the table plus 10 (a number whose row was refused is
// handed out again, as if it had never been taken).
void numberDone(const QSqlDatabase &db, const QString &number)
{
    QSqlQuery q = zvPrepared(db, g_callable.load(std::memory_order_relaxed)
                                     ? QStringLiteral("CALL zv_wait_list_number_done(?)")
                                     : QStringLiteral("UPDATE next_number_tb SET number = 0 "
                                                      "WHERE name = 'wait_list' AND number = ?"));
    q.addBindValue(number.toLongLong());
    if (!q.exec())
        qDebug().noquote() << "wait list: the counter kept number" << number << q.lastError().text();
}
}

bool SWaitListHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    const QString sequence = QStringLiteral("sequence");
    const bool numbered = row.value(sequence).isEmpty();
    if (!numbered)
        return SEntityHandler::writeRow(row, upsert, request);
    row.remove(sequence);
    QSqlDatabase db = database();
    // The number is taken by a call that commits at once, so that no
    // writer of any store waits for this request's rows (or for a lock one
    // of them waits for): what the request wrote before is stored first.
    if (!ZVMariaDb::storeRequestWorkNow())
        return false;
    QString number;
    QSqlQuery failed;
    if (takeNumber(db, &number, &failed)) {
        row.setValue(sequence, number);
    } else {
        qDebug() << failed.lastError();
        qDebug() << failed.executedQuery();
    }
    // Without a number (its look-up failed) the row is still written. It is
    // committed before the counter is cleared (a write of the request is
    // alone from now on).
    const bool ok = SEntityHandler::writeRow(row, upsert, request);
    if (!number.isEmpty())
        numberDone(db, number);
    return ok;
}
