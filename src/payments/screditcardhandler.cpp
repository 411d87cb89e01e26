#include "payments/screditcardhandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "payments/gatewaytransactions.h"
#include "payments/zvpaymentstanzas.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"

namespace {
const QString kTable = QStringLiteral("credit_card_tb");

// The values of a card item under its columns: empty text where the item
// has none, but no value (NULL) for an empty approval flag or client time.
ZVItem columnValues(const ZVItem &item, const QString &serverUtc, bool approvedAsInt)
{
    ZVItem values;
    for (const QString &c : SCreditCardHandler::columns()) {
        const QString v = item.value(c);
        if (c == QLatin1String("server_utc")) {
            values.setValue(c, serverUtc);
        } else if (c == QLatin1String("response_approved") && approvedAsInt) {
            bool ok = false;
            const int n = v.toInt(&ok, 10);
            values.setValue(c, QString::number(ok ? n : 0));
        } else if (c == QLatin1String("response_approved") || c == QLatin1String("client_utc")) {
            if (!v.isEmpty())
                values.setValue(c, v);
        } else if (c == QLatin1String("masked_payment_account")) {
            // No card row keeps more of a card's account than its masked
            // form, whoever recorded it.
            values.setValue(c, ZVUtils::maskedCardNumber(v.isNull() ? QString(QLatin1String("")) : v));
        } else {
            values.setValue(c, v.isNull() ? QString(QLatin1String("")) : v);
        }
    }
    return values;
}

void bindColumns(const ZVItem &values, QSqlQuery &query)
{
    for (const QString &c : SCreditCardHandler::columns())
        query.bindValue(QLatin1Char(':') + c, values.contains(c) ? QVariant(values.value(c)) : QVariant(QVariant::String));
}

QString now()
{
    return QString::number(ZVClock::now().toMSecsSinceEpoch());
}
}

const QStringList &SCreditCardHandler::columns()
{
    static const QStringList c = {
        QStringLiteral("id"), QStringLiteral("action"), QStringLiteral("store"), QStringLiteral("bjid"),
        QStringLiteral("order_id"), QStringLiteral("cashier"), QStringLiteral("amount"),
        QStringLiteral("global_gateway_id"), QStringLiteral("gateway_id"), QStringLiteral("gateway_kind"),
        QStringLiteral("gateway_mode"), QStringLiteral("rate"), QStringLiteral("transaction_id"),
        QStringLiteral("response_approved"), QStringLiteral("message"), QStringLiteral("status"),
        QStringLiteral("avs"), QStringLiteral("masked_payment_account"), QStringLiteral("card_type"),
        QStringLiteral("authorization_code"), QStringLiteral("client_utc"), QStringLiteral("server_utc"),
        QStringLiteral("payment_id"), QStringLiteral("master_id"), QStringLiteral("ext_info"),
        QStringLiteral("created_on")};
    return c;
}

SCreditCardHandler::SCreditCardHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                                       const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
    // A station's row is its own record (the same placeholders).
    m_upsert = upsert("");
}

QString SCreditCardHandler::upsert(const char *recordedBy)
{
    // The table's upsert, with who recorded the row: a constant of ours,
    // never a value a station sent.
    const QString by = QString::fromLatin1(recordedBy);
    QString text = ZVSql::upsert(kTable);
    const int values = text.indexOf(QLatin1String(") VALUES ("));
    const int updates = text.indexOf(QLatin1String(") ON DUPLICATE KEY UPDATE "));
    Q_ASSERT(values > 0 && updates > values);
    text.insert(updates, QStringLiteral(", '%1'").arg(by));
    text.insert(values, QStringLiteral(", recorded_by"));
    if (!by.isEmpty())
        text = text.trimmed() + QStringLiteral(", recorded_by=VALUES(recorded_by) ");
    return text;
}

QString SCreditCardHandler::recordedByServer(const QString &alias)
{
    return QStringLiteral("%1.recorded_by<>''").arg(alias);
}

QString SCreditCardHandler::rowRefusal(const ZVEntityIq &request, const ZVItem &row, int index,
                                       QXmppStanza::Error::Condition *condition)
{
    Q_UNUSED(index)
    // The row stored under the id (as the table compares ids), when the
    // server recorded it, of the store the row names (another store's row
    // is that store's: its key is refused as any other, naming nothing of
    // it).
    const QString store = row.value(QStringLiteral("store")).isEmpty() ? request.store()
                                                                       : row.value(QStringLiteral("store"));
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT id, recorded_by, action, status FROM credit_card_tb "
                                                        "WHERE id=? AND store=? AND ")
                                             + recordedByServer(QStringLiteral("credit_card_tb")));
    q.addBindValue(row.getId());
    q.addBindValue(store);
    if (!q.exec()) {
        logWriteFailure(QStringLiteral("error reading card row : "), q);
        *condition = QXmppStanza::Error::InternalServerError;
        return QStringLiteral("card row %1 not written: the stored row could not be read").arg(row.getId());
    }
    if (!q.next())
        return QString();
    qDebug() << "card row refused, the server's record of an answer:" << sender(request) << q.value(0).toString()
             << q.value(1).toString();
    *condition = QXmppStanza::Error::Conflict;
    const QString by = q.value(1).toString();
    const QString what = by == QLatin1String(kByTerminal) ? QStringLiteral("the server's record of a card terminal's answer")
        : by == QLatin1String(kByGateway)                  ? QStringLiteral("the server's record of a gateway's answer")
                                                           : QStringLiteral("counted as the server's record of an answer "
                                                                            "(stored before stations' rows were told apart)");
    return QStringLiteral("card row %1 is %2, %3 %4: a station's row does not replace it (write yours under an id of "
                          "its own)")
        .arg(q.value(0).toString(), what, q.value(2).toString(), q.value(3).toString());
}

void SCreditCardHandler::bindCreditCardRow(const ZVItem &item, QSqlQuery &query)
{
    bindColumns(columnValues(item, now(), false), query);
}

void SCreditCardHandler::bindCreditCardResult(const ZVItem &item, QSqlQuery &query)
{
    const QString utc = item.value(QStringLiteral("Server_utc"));
    bindColumns(columnValues(item, utc.isEmpty() ? now() : utc, true), query);
}

void SCreditCardHandler::set(ZVEntityIq &request)
{
    // A card's account a station sent in full is its masked form from here
    // on: stored, answered and logged so.
    const QList<ZVItem> sent = request.items();
    request.clearItems();
    for (ZVItem row : sent) {
        maskCardAccount(row);
        request.addItem(row);
    }
    SEntityHandler::set(request);
}

bool SCreditCardHandler::allowsWrite(const ZVEntityIq &request, QString *why)
{
    // A card row names only accounts and gateway transactions of its own store.
    for (const ZVItem &r : request.itemsRef()) {
        const QString store = r.value(QStringLiteral("store")).isEmpty() ? request.store()
                                                                         : r.value(QStringLiteral("store"));
        QString reason;
        if (!cardRowAllowed(r, store, database(), &reason)) {
            qDebug() << "card row refused:" << sender(request) << reason << r.getId();
            *why = QStringLiteral("gateway account");
            return false;
        }
    }
    return true;
}

ZVItem SCreditCardHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    Q_UNUSED(request)
    return columnValues(row, now(), false);
}

void SCreditCardHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    stripCardData(row);
    // Who recorded a row is the server's to say: a station's is its own.
    row.remove(QStringLiteral("recorded_by"));
}

void SCreditCardHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    // Each row already answers the request row that asked for it, its
    // stored columns over what the station sent (the frame does so for every
    // request row, two that ask for the same id included); the server time
    // travels as "Server_utc".
    // The stored time went out as "Server_utc": a "server_utc" of the
    // answer is the station's own, from the request row that asked (the
    // rows come in the order they were asked for).
    const QList<ZVItem> &asked = request.itemsRef();
    int next = 0;
    QList<ZVItem> rows = reply.items();
    reply.clearItems();
    for (const ZVItem &stored : rows) {
        ZVItem row(stored);
        row.remove(QStringLiteral("server_utc"));
        while (next < asked.size() && asked.at(next).getId().compare(stored.getId(), Qt::CaseInsensitive) != 0)
            ++next;
        if (next < asked.size()) {
            if (asked.at(next).contains(QStringLiteral("server_utc")))
                row.setValue(QStringLiteral("server_utc"), asked.at(next).value(QStringLiteral("server_utc")));
            ++next;
        }
        for (const QString &c : columns())
            row.setValue(c == QLatin1String("server_utc") ? QStringLiteral("Server_utc") : c, stored.value(c));
        stripCardData(row);
        maskCardAccount(row);
        reply.addItem(row);
    }
}
