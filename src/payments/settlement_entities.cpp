#include "payments/screditcardsettlehandler.h"
#include "payments/ssettleschedulehandler.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"

void registerSettlementEntities(SEntityRegistry &registry)
{
    // Settlement control: the settlement log read by id, and settle now.
    SEntityDesc settle;
    settle.wire = ZVCreditCardSettleIq::wire();
    settle.table = QStringLiteral("credit_card_settle_tb");
    settle.failureLabel = QStringLiteral("error settling payment : ");
    registry.addHandler<SCreditCardSettleHandler>(QStringLiteral("SCreditCardSettle"), settle);

    // Settlement schedule records: a record belongs to the store in its
    // bjid; the store's version is raised under "/creditcardsettleschedule_tb".
    SEntityDesc schedule;
    schedule.wire.ns = QStringLiteral("urn:xmpp:zvcreditcardsettleschedule");
    schedule.wire.queryAttrs = {{QStringLiteral("store"), ZVFieldType::Text, QString()},
                                {QStringLiteral("version"), ZVFieldType::Text, QString()}};
    schedule.table = QStringLiteral("credit_card_settle_schedule_tb");
    schedule.path = QStringLiteral("/creditcardsettleschedule_tb");
    schedule.version = SEntityDesc::TextVersion;
    schedule.getKeys = QStringList{QStringLiteral("id")};
    schedule.setReplyFrom = false;
    schedule.storeAttr = QStringLiteral("bjid");
    schedule.stampCreatedOn = false;
    registry.addHandler<SCreditCardSettleScheduleHandler>(QStringLiteral("SCreditCardSettleSchedule"), schedule);

    // The schedule search: ids of the records the station's text selects.
    SSearchDesc search;
    search.wire.ns = QStringLiteral("urn:xmpp:zvcreditcardsettleschedulesearch");
    search.wire.hasPeriod = false;
    search.shape = SSearchDesc::Plain;
    search.rule.tables = QStringList{QStringLiteral("credit_card_settle_schedule_tb")};
    registry.addSearch(QStringLiteral("SCreditCardSettleScheduleSearch"), search);

    // Every start or stop of settlement is the server's change too; the
    // server's settlement switch starts and stops it.
    registry.addWiring([](SEntityRegistry &r) {
        auto *h = r.handlerAs<SCreditCardSettleHandler>(QStringLiteral("SCreditCardSettle"));
        if (!h)
            return;
        QObject::connect(h, &SCreditCardSettleHandler::isRunningChanged, &r, [&r](bool running) {
            Q_EMIT r.taskRunningChanged(QStringLiteral("SCreditCardSettle"), running);
        });
        r.registerTask(QStringLiteral("SCreditCardSettle"),
                       {[h] { h->start(); }, [h] { h->stop(); }, [h] { return h->isRunning(); }});
    });
}
