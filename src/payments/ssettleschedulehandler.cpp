#include "payments/ssettleschedulehandler.h"

#include <QSqlQuery>

#include "protocol/zvclock.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sservices.h"

SCreditCardSettleScheduleHandler::SCreditCardSettleScheduleHandler(InBandServer *server,
                                                                   SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, scheduleDesc())
{
}

SEntityDesc SCreditCardSettleScheduleHandler::scheduleDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvcreditcardsettleschedule");
    d.wire.queryAttrs = {{QStringLiteral("store"), ZVFieldType::Text, QString()},
                         {QStringLiteral("version"), ZVFieldType::Text, QString()}};
    d.table = QStringLiteral("credit_card_settle_schedule_tb");
    d.path = QStringLiteral("/creditcardsettleschedule_tb");
    d.version = SEntityDesc::TextVersion;
    d.getKeys = QStringList{QStringLiteral("id")};
    d.setReplyFrom = false;
    d.storeAttr.clear();
    d.stampCreatedOn = false;
    d.echoFailed = true;
    return d;
}

QStringList SCreditCardSettleScheduleHandler::storesOf(const ZVEntityIq &request)
{
    QStringList stores{request.store()};
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT bjid FROM credit_card_settle_schedule_tb WHERE id=?"));
    for (const ZVItem &row : request.itemsRef()) {
        stores << row.getBjid();
        if (row.getId().isEmpty())
            continue;
        q.addBindValue(row.getId());
        if (q.exec())
            while (q.next())
                stores << q.value(0).toString();
    }
    return stores;
}

void SCreditCardSettleScheduleHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    logWriteFailure(m_desc.failureLabel, query);
    reply.setType(QXmppIq::Error);
    ZVItem failed(row);
    failed.setStatus(QStringLiteral("ERROR"));
    if (SEntityRegistry *reg = registry()) {
        if (SChangeJournal *journal = reg->journal()) {
            ZVChangeListRow entry;
            entry.store = failed.getBjid();
            entry.value = failed.toJson();
            entry.name = QStringLiteral("HANDLER INSERT ERROR");
            entry.created_on = ZVClock::now();
            journal->addChangeList(entry);
        }
    }
    reply.addItem(failed);
}
