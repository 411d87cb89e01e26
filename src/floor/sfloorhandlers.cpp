#include "floor/sfloorhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"

SWaitListHandler::SWaitListHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                                   const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
}

void SWaitListHandler::set(ZVEntityIq &request)
{
    if (!allowStores(request, storesOf(request))) {
        refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
        return;
    }
    const QString sequence = QStringLiteral("sequence");
    ZVEntityIq reply = makeReply(request, true);
    QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(m_upsert);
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
            ZVItem bound;
            for (const ZVField &f : m_desc.wire.fields)
                if (row.contains(f.attr))
                    bound.setValue(f.col(), row.value(f.attr));
            bindRow(q, m_desc.table, m_placeholders, bound, db);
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
        if (ok) {
            reply.addItem(row);
        } else {
            logWriteFailure(m_desc.failureLabel, q);
            reply.setType(QXmppIq::Error);
        }
    }
    send(reply);
    Q_EMIT dataChanged(reply.store(), reply);
}
