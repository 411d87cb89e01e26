#include "stored_value/svoucherhandler.h"

#include <QDebug>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "protocol/zvutils.h"

namespace {
const char kTable[] = "voucher_tb";
}

SVoucherHandler::SVoucherHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

const ZVStanzaDesc &SVoucherHandler::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvvoucher"),
                                {},
                                {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
    return d;
}

void SVoucherHandler::handleIq(QDomElement stanza)
{
    ZVVoucherIq request(&wire());
    request.parse(stanza);
    if (request.type() == QXmppIq::Get)
        get(request);
    else if (request.type() == QXmppIq::Set)
        set(request);
}

bool SVoucherHandler::saveVoucher(ZVItem &row)
{
    const QSqlDatabase db = database();
    if (row.getId().isEmpty()) {
        row.setId(ZVUtils::uuid());
        QSqlQuery probe(db);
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
    }
    const QString upsert = ZVSql::upsert(QLatin1String(kTable));
    QSqlQuery q(db);
    q.prepare(upsert);
    bindRow(q, QLatin1String(kTable), placeholders(upsert), row, db);
    if (q.exec())
        return true;
    logWriteFailure(QString(), q);
    return false;
}

void SVoucherHandler::get(ZVVoucherIq &request)
{
    ZVVoucherIq reply(&wire());
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(QString());
    QStringList stores;
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        QSqlQuery q(database());
        q.prepare(ZVSql::select(QLatin1String(kTable)) + QStringLiteral(" WHERE id=?"));
        q.addBindValue(row.getId().isNull() ? QString(QLatin1String("")) : row.getId());
        if (!q.exec() || !q.next()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        const QSqlRecord rec = q.record();
        for (int i = 0; i < rec.count(); ++i) {
            const QVariant v = rec.value(i);
            row.setValue(rec.fieldName(i), rec.fieldName(i) == QLatin1String("amount") && !v.isNull()
                                               ? zvNumber(v.toDouble())
                                               : v.toString());
        }
        stores << row.value(QStringLiteral("store"));
        reply.addItem(row);
    }
    if (!allowStores(request, stores)) {
        refuse(request, wire().ns, QStringLiteral("store access"));
        return;
    }
    send(reply);
}

void SVoucherHandler::set(ZVVoucherIq &request)
{
    // The stores named by the rows, and the stores of the vouchers they overwrite.
    QStringList stores;
    for (const ZVItem &r : request.itemsRef()) {
        stores << r.value(QStringLiteral("store"));
        if (r.getId().isEmpty())
            continue;
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT store FROM voucher_tb WHERE id=?"));
        q.addBindValue(r.getId());
        if (q.exec())
            while (q.next())
                stores << q.value(0).toString();
    }
    if (!allowStores(request, stores)) {
        refuse(request, wire().ns, QStringLiteral("store access"));
        return;
    }
    ZVVoucherIq reply(&wire());
    reply.setType(QXmppIq::Result);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(QString());
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (!saveVoucher(row))
            reply.setType(QXmppIq::Error);
        reply.addItem(row);
    }
    send(reply);
}
