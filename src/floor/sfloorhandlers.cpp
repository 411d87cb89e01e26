#include "floor/sfloorhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"

void SWaitListHandler::set(ZVEntityIq &request)
{
    if (!admitsWrite(request))
        return;
    const QString sequence = QStringLiteral("sequence");
    ZVEntityIq reply = makeReply(request, true);
    QSqlDatabase db = database();
    QSqlQuery q = zvPrepared(db, m_upsert);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (row.value(QStringLiteral("id")).isEmpty())
            row.setValue(QStringLiteral("id"), ZVUtils::uuid());
        const bool numbered = row.value(sequence).isEmpty();
        if (numbered)
            row.remove(sequence);
        bool ok = false;
        for (int attempt = 1;; ++attempt) {
            bool inTransaction = false;
            QSqlError failure;
            if (numbered) {
                // The rows read stay locked until the row is written, so two
                // writers (of this process or another over the same database)
                // never take the same number: the second waits, or loses a
                // deadlock and takes the number again.
                inTransaction = db.transaction();
                QSqlQuery next(db);
                if (next.exec(QString::fromLatin1(ZVSql::kNextWaitListSequence) + QStringLiteral(" FOR UPDATE"))
                    && next.next()) {
                    row.setValue(sequence, next.value(0).toString());
                } else {
                    qDebug() << next.lastError();
                    qDebug() << next.executedQuery();
                    failure = next.lastError();
                }
            }
            if (failure.type() != QSqlError::NoError && inTransaction && attempt < ZVMariaDb::kTries
                && ZVMariaDb::isRetriable(failure)) {
                db.rollback();
                ZVMariaDb::pauseBeforeRetry(attempt);
                continue;
            }
            // Without a number (its look-up failed otherwise) the row is still written.
            bindRow(q, m_desc.table, m_placeholders, boundRow(row, request), db);
            ok = q.exec();
            if (!ok)
                failure = q.lastError();
            if (inTransaction) {
                if (ok && !db.commit()) {
                    ok = false;
                    failure = db.lastError();
                }
                if (!ok)
                    db.rollback();
            }
            if (ok || !inTransaction || attempt >= ZVMariaDb::kTries || !ZVMariaDb::isRetriable(failure))
                break;
            qDebug() << "wait list: number taken again after" << failure.nativeErrorCode();
            row.remove(sequence);
            ZVMariaDb::pauseBeforeRetry(attempt);
        }
        if (ok)
            reply.addItem(row);
        else
            writeFailed(row, q, reply);
    }
    send(reply);
    announce(reply);
}
