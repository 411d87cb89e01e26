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

// The statements of zv_take_wait_list_number, for a database where it
// cannot be run: the counter's row is locked for this transaction's round
// trips.
bool takeNumberByStatements(const QSqlDatabase &db, QString *number, QSqlError *failure)
{
    const auto done = ZVMariaDb::inTransaction(db, [&](QSqlError *failed) {
        auto run = [&](QSqlQuery &q) {
            if (q.exec())
                return true;
            *failed = q.lastError();
            return false;
        };
        QSqlQuery lock = zvPrepared(db, QStringLiteral("INSERT INTO next_number_tb (name, number) VALUES ('wait_list', 0) "
                                                       "ON DUPLICATE KEY UPDATE number = number"));
        QSqlQuery held = zvPrepared(db, QStringLiteral("SELECT IFNULL(MAX(number), 0) FROM number_taken_tb "
                                                       "WHERE name = 'wait_list'"));
        if (!run(lock) || !run(held) || !held.next())
            return false;
        const qlonglong out = held.value(0).toLongLong();
        held.finish();
        QSqlQuery top = zvPrepared(db, QString::fromLatin1(ZVSql::kNextWaitListSequence));
        if (!run(top) || !top.next())
            return false;
        const qlonglong taken = qMax(top.value(0).toLongLong(), out + 10);
        top.finish();
        QSqlQuery out2 = zvPrepared(db, QStringLiteral("INSERT INTO number_taken_tb (name, number, taken_on) "
                                                       "VALUES ('wait_list', ?, NOW(3))"));
        out2.addBindValue(taken);
        QSqlQuery counter = zvPrepared(db, QStringLiteral("UPDATE next_number_tb SET number = ? WHERE name = 'wait_list'"));
        counter.addBindValue(taken);
        if (!run(out2) || !run(counter))
            return false;
        *number = QString::number(taken);
        return true;
    }, failure);
    return done == ZVMariaDb::Transaction::Committed;
}

// Calls of the next place number, refused as a conflict, before the entry
// is given up: on a cluster two nodes that take a number at once meet on the
// counter's row, and one of them is refused at its commit. Each call is
// also run again by the driver (ZVMariaDb::kTries in all); with their
// pauses (ZVMariaDb::pauseBeforeRetry) they last three seconds at most,
// less than a session's lock wait.
constexpr int kNumberTries = 16;

// One call of zv_take_wait_list_number: the number it handed out, in
// `*number`.
bool callForNumber(const QSqlDatabase &db, QString *number, QSqlError *failure)
{
    QSqlQuery call = zvPrepared(db, QStringLiteral("CALL zv_take_wait_list_number()"));
    if (!call.exec()) {
        *failure = call.lastError();
        return false;
    }
    QSqlQuery taken = zvPrepared(db, QStringLiteral("SELECT LAST_INSERT_ID()"));
    if (taken.exec() && taken.next()) {
        *number = taken.value(0).toString();
        return true;
    }
    // Handed out, but which one is not known: it stays out, and the
    // numbers go on above it.
    *failure = taken.lastError();
    return false;
}
}

bool SWaitListHandler::takeNumber(const QSqlDatabase &db, QString *number, QSqlError *failure)
{
    for (int attempt = 1;; ++attempt) {
        QSqlError why;
        bool taken = false;
        if (g_callable.load(std::memory_order_relaxed)) {
            taken = callForNumber(db, number, &why);
            if (!taken && procedureMissing(why)) {
                qWarning().noquote() << "wait-list numbers are taken without zv_take_wait_list_number:"
                                     << ZVMariaDb::failureText(why);
                g_callable.store(false, std::memory_order_relaxed);
                taken = takeNumberByStatements(db, number, &why);
            }
        } else {
            taken = takeNumberByStatements(db, number, &why);
        }
        if (taken)
            return true;
        // Refused for a conflict: nothing of the call stayed; it is taken
        // again, on what the other one stored.
        if (attempt >= kNumberTries || !ZVMariaDb::isRetriable(why)) {
            *failure = why;
            return false;
        }
        qDebug() << "wait list: place number taken again after" << why.nativeErrorCode() << "try" << attempt + 1
                 << "of" << kNumberTries;
        ZVMariaDb::pauseBeforeRetry(attempt);
    }
}

namespace {
// The row of a number is written, or known not to be: the number is no
// longer out, and the next one is again the greatest of the table (or of
// those still out) plus 10. A number whose row may have been written
// though its answer was lost stays out: the numbers go on above it.
void numberSettled(const QSqlDatabase &db, const QString &number)
{
    QSqlQuery q = zvPrepared(db, g_callable.load(std::memory_order_relaxed)
                                     ? QStringLiteral("CALL zv_wait_list_number_settled(?)")
                                     : QStringLiteral("DELETE FROM number_taken_tb "
                                                      "WHERE name = 'wait_list' AND number = ?"));
    q.addBindValue(number.toLongLong());
    if (!q.exec())
        qDebug().noquote() << "wait list: number" << number << "stays handed out:" << ZVMariaDb::failureText(q.lastError());
}
}

namespace {
// Why this thread's last entry was given no place number (see writeRow).
thread_local QString t_noNumber;
thread_local QString t_noNumberDatabaseText;
}

bool SWaitListHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    t_noNumber.clear();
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
    QSqlError failure;
    if (!takeNumber(db, &number, &failure)) {
        // An entry is never stored without its place number: it is not
        // stored, and answered so (writeFailed).
        qDebug() << failure;
        qDebug() << "wait list: no place number taken";
        t_noNumber = QStringLiteral("no place number taken for wait-list entry %1: %2")
                         .arg(row.getId(), ZVMariaDb::failureText(failure));
        t_noNumberDatabaseText = failure.databaseText();
        return false;
    }
    row.setValue(sequence, number);
    // The entry's write is committed on its own (the request's writes are
    // alone from now on) before its number is let go: written, or refused
    // by the database or by a check before it was sent.
    const bool ok = SEntityHandler::writeRow(row, upsert, request);
    if (!number.isEmpty() && (ok || !ZVMariaDb::mayHaveRun(upsert.lastError())))
        numberSettled(db, number);
    return ok;
}

void SWaitListHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    if (t_noNumber.isEmpty()) {
        SEntityHandler::writeFailed(row, query, reply);
        return;
    }
    QString why;
    why.swap(t_noNumber);
    qDebug().noquote() << m_desc.failureLabel + why;
    setFailure(reply, statementCondition(t_noNumberDatabaseText), why);
    if (m_desc.echoFailed)
        reply.addItem(row);
}
