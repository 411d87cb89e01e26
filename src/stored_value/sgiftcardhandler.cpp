#include "stored_value/sgiftcardhandler.h"

#include <QSqlQuery>

namespace {
const ZVField text(const char *attr, const char *column = "")
{
    return ZVField{QString::fromLatin1(attr), ZVFieldType::Text, QString::fromLatin1(column)};
}
}

SGiftCardHandler::SGiftCardHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

void SGiftCardHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    ZVItem marked(row);
    marked.setStatus(QStringLiteral("ERROR"));
    SEntityHandler::writeFailed(marked, query, reply);
}

SEntityDesc SGiftCardHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvgiftcard");
    d.wire.fields = {text("bjid", "user_gid"), text("store"), text("card_number"), text("status"),
                     {QStringLiteral("balance"), ZVFieldType::Double, QString()}};
    d.wire.queryAttrs = {text("store")};
    d.table = QStringLiteral("gift_card_tb");
    d.getKeys = QStringList{QStringLiteral("card_number")};
    d.getReplyStore = true;
    d.setReplyFrom = false;
    d.newIdAttr.clear();
    d.keyAttrs = QStringList{QStringLiteral("card_number")};
    d.stampCreatedOn = false;
    d.failureLabel = QStringLiteral("error inserting gift card item ...");
    d.echoFailed = true;
    return d;
}

SGiftCardStatusHandler::SGiftCardStatusHandler(InBandServer *server, SPersonManager *personManager,
                                               QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

SEntityDesc SGiftCardStatusHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvgiftcardstatus");
    d.wire.fields = {text("id"),    text("status"),      text("jid"),   text("station"), text("name"),
                     text("value"), text("card_number"), text("store"),
                     {QStringLiteral("time_stamp"), ZVFieldType::DateTime, QString()}};
    d.wire.queryAttrs = {text("store")};
    d.table = QStringLiteral("gift_card_status_tb");
    d.getKeys = QStringList{QStringLiteral("card_number")};
    d.getReplyStore = false;
    d.setReplyFrom = true;
    d.keyAttrs = QStringList{QStringLiteral("id")};
    d.stampCreatedOn = true; // created_on is the time the entry was stored
    d.failureLabel = QStringLiteral("error inserting gift status for order : ");
    return d;
}

QStringList SGiftCardStatusHandler::storesOf(const ZVEntityIq &request)
{
    QStringList stores = SEntityHandler::storesOf(request);
    for (const ZVItem &row : request.itemsRef()) {
        if (row.value(QStringLiteral("card_number")).isEmpty())
            continue;
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT store FROM gift_card_tb WHERE card_number=?"));
        q.addBindValue(row.value(QStringLiteral("card_number")));
        if (q.exec())
            while (q.next())
                stores << q.value(0).toString();
    }
    return stores;
}
