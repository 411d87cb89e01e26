#include "floor/sfloorhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"

bool SWaitListHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    const QString sequence = QStringLiteral("sequence");
    const bool numbered = row.value(sequence).isEmpty();
    if (!numbered)
        return SEntityHandler::writeRow(row, upsert, request);
    row.remove(sequence);
    QSqlDatabase db = database();
    // The number is taken in a transaction of its own, which locks the gaps
    // it reads (repeatable read): what the request wrote before is stored
    // first.
    if (!ZVMariaDb::storeRequestWorkNow())
        return false;
    for (int attempt = 1;; ++attempt) {
        // The rows read stay locked until the row is written, so two
        // writers (of this process or another over the same database) never
        // take the same number: the second waits, or loses a deadlock and
        // takes the number again.
        QSqlQuery(db).exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
        const bool inTransaction = db.transaction();
        QSqlQuery next(db);
        QSqlError failure;
        if (next.exec(QString::fromLatin1(ZVSql::kNextWaitListSequence) + QStringLiteral(" FOR UPDATE")) && next.next()) {
            row.setValue(sequence, next.value(0).toString());
        } else {
            qDebug() << next.lastError();
            qDebug() << next.executedQuery();
            failure = next.lastError();
            if (inTransaction && attempt < ZVMariaDb::kTries && ZVMariaDb::isRetriable(failure)) {
                db.rollback();
                ZVMariaDb::pauseBeforeRetry(attempt);
                continue;
            }
        }
        // Without a number (its look-up failed otherwise) the row is still
        // written: inserted first, as every write of the frame.
        bool ok = SEntityHandler::writeRow(row, upsert, request);
        failure = upsert.lastError();
        if (inTransaction) {
            if (ok && !db.commit()) {
                ok = false;
                failure = db.lastError();
            }
            if (!ok)
                db.rollback();
        }
        if (ok || !inTransaction || attempt >= ZVMariaDb::kTries || !ZVMariaDb::isRetriable(failure))
            return ok;
        qDebug() << "wait list: number taken again after" << failure.nativeErrorCode();
        row.remove(sequence);
        ZVMariaDb::pauseBeforeRetry(attempt);
    }
}
