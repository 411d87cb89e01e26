#include "stored_value/svoucherhandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "protocol/zvutils.h"
#include "stored_value/sechorows.h"

SVoucherHandler::SVoucherHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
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
    d.newIdAttr.clear(); // given in beforeWrite, where a new code is checked
    d.stampCreatedOn = false;
    d.echoFailed = true;
    return d;
}

bool SVoucherHandler::newCodeIsFree(ZVItem &row)
{
    if (!row.getId().isEmpty())
        return true;
    row.setId(ZVUtils::uuid());
    QSqlQuery probe(database());
    probe.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM voucher_tb WHERE code=? AND store=?) AS mycheck"));
    probe.addBindValue(row.value(QStringLiteral("code")).isNull() ? QString(QLatin1String(""))
                                                                   : row.value(QStringLiteral("code")));
    probe.addBindValue(row.value(QStringLiteral("store")).isNull() ? QString(QLatin1String(""))
                                                                    : row.value(QStringLiteral("store")));
    if (probe.exec() && probe.next() && probe.value(0).toInt() != 0) {
        qDebug() << "Dup vouch detected ... " << row.value(QStringLiteral("code"))
                 << row.value(QStringLiteral("store"));
        return false;
    }
    return true;
}

bool SVoucherHandler::saveVoucher(ZVItem &row)
{
    if (!newCodeIsFree(row))
        return false;
    const QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(m_upsert);
    bindRow(q, m_desc.table, m_placeholders, row, db);
    if (q.exec())
        return true;
    logWriteFailure(m_desc.failureLabel, q);
    return false;
}

bool SVoucherHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    if (newCodeIsFree(row))
        return true;
    return refuseRow(QStringLiteral("voucher code taken: ") + row.value(QStringLiteral("code")));
}

void SVoucherHandler::rowRefused(const ZVItem &row, ZVEntityIq &reply)
{
    SEntityHandler::rowRefused(row, reply);
    reply.addItem(row);
}

void SVoucherHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply)
}

void SVoucherHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    echoRequestRows(reply, request, {QStringLiteral("amount")});
}
