#include "stored_value/svoucherhandler.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"

#include "protocol/zvutils.h"
#include "stored_value/sechorows.h"

SVoucherHandler::SVoucherHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

const ZVStanzaDesc &SVoucherHandler::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvvoucher"),
                                {},
                                {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
    return d;
}

SEntityDesc SVoucherHandler::entityDesc()
{
    SEntityDesc d;
    d.wire = wire();
    d.table = QStringLiteral("voucher_tb");
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getMissingIsError = true;
    d.setReplyFrom = false;
    d.setReplyStore = false;
    d.newIdAttr.clear(); // given where the row is written: a row without id is a new voucher
    d.stampCreatedOn = false;
    d.echoFailed = true;
    return d;
}

QString SVoucherHandler::insertText()
{
    // The table's upsert without its update: the same columns and placeholders.
    static const QString text = [] {
        const QString table = QStringLiteral("voucher_tb");
        QStringList columns, marks;
        for (const QString &c : ZVSql::upsertColumns(table)) {
            columns << ZVSql::quoteColumn(c);
            marks << QLatin1Char(':') + c;
        }
        return QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + columns.join(QStringLiteral(", "))
            + QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }();
    return text;
}

SVoucherHandler::Written SVoucherHandler::writeVoucher(ZVItem &row, QSqlQuery &query, const ZVEntityIq *request,
                                                       QString *refusal)
{
    // A new voucher is only ever inserted: the unique key of its code in its
    // store refuses a code already used, so of two new vouchers with one
    // code, however close together, one is stored and the other refused. A
    // voucher named by its id is written whole, and belongs to the store
    // that stored it first.
    const bool isNew = row.getId().isEmpty();
    if (isNew)
        row.setId(ZVUtils::uuid());
    const QSqlDatabase db = database();
    const bool insertFirst = isNew || (request && checksStores(*request));
    // One key is one row: a voucher stored under another spelling of the
    // id (or of its code) is not written over.
    auto spelledOtherwise = [&] {
        const QString why = keyConflict(db, row);
        if (why.isEmpty())
            return false;
        if (refusal)
            *refusal = why;
        return true;
    };
    if (!insertFirst && spelledOtherwise())
        return Written::KeySpelling;
    query = zvPrepared(db, insertFirst ? insertText() : m_upsert);
    bindRow(query, m_desc.table, m_placeholders, row, db);
    if (query.exec())
        return Written::Stored;
    if (isNew && query.lastError().nativeErrorCode() == QLatin1String("1062")) {
        qDebug() << "Dup vouch detected ... " << row.value(QStringLiteral("code"))
                 << row.value(QStringLiteral("store"));
        return Written::CodeTaken;
    }
    if (!insertFirst || !isDuplicateKey(query.lastError()))
        return Written::Failed;
    const QString why = reachRefusal(*request, row);
    if (!why.isEmpty()) {
        if (refusal)
            *refusal = why;
        return Written::Refused;
    }
    if (spelledOtherwise())
        return Written::KeySpelling;
    query = zvPrepared(db, m_upsert);
    bindRow(query, m_desc.table, m_placeholders, row, db);
    return query.exec() ? Written::Stored : Written::Failed;
}

bool SVoucherHandler::saveVoucher(ZVItem &row, QString *why)
{
    QSqlQuery q;
    QString refusal;
    const Written written = writeVoucher(row, q, nullptr, &refusal);
    if (written == Written::Failed)
        logWriteFailure(m_desc.failureLabel, q);
    if (why && written != Written::Stored)
        *why = written == Written::Failed     ? ZVMariaDb::failureText(q.lastError())
            : written == Written::CodeTaken ? QStringLiteral("voucher code taken: ") + row.value(QStringLiteral("code"))
                                            : refusal;
    return written == Written::Stored;
}

void SVoucherHandler::set(ZVEntityIq &request)
{
    if (!admitsWrite(request))
        return;
    ZVEntityIq reply = makeReply(request, true);
    reply.setType(m_desc.setReplyType);
    // Every row comes back, stored or not, with the id it was given.
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        QSqlQuery q;
        QString refusal;
        switch (writeVoucher(row, q, &request, &refusal)) {
        case Written::Stored:
            reply.addItem(row);
            break;
        case Written::Refused:
            qDebug() << "voucher refused:" << sender(request) << "stored under another store" << row.getId();
            setFailure(reply, QXmppStanza::Error::Forbidden, refusal);
            break;
        case Written::KeySpelling:
            setFailure(reply, QXmppStanza::Error::Conflict, refusal);
            reply.addItem(row);
            break;
        case Written::CodeTaken:
            setFailure(reply, QXmppStanza::Error::NotAcceptable,
                       QStringLiteral("voucher code taken: ") + row.value(QStringLiteral("code")));
            reply.addItem(row);
            break;
        case Written::Failed:
            writeFailed(row, q, reply);
            break;
        }
    }
    stampVersion(reply, request, true);
    send(reply);
}

void SVoucherHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply)
}

void SVoucherHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    echoRequestRows(reply, request, {QStringLiteral("amount")});
}
