#include "frame/sentityregistry.h"

#include "reports/sitemreporthandlers.h"
#include "reports/sorderreporthandler.h"
#include "reports/spaymentreporthandler.h"
#include "reports/sreporthandler.h"
#include "frame/shost.h"
#include "stationsql/stationsql.h"

// Handlers of this area that replace the generic frame handlers.
void registerReportEntities(SEntityRegistry &registry)
{
    registry.addHandler<SReportHandler>(QStringLiteral("SReport"));
    registry.addHandler<SOrderReportHandler>(QStringLiteral("SOrderReport"));
    registry.addHandler<SPaymentReportHandler>(QStringLiteral("SPaymentReport"));
    // The payments the reports count, as the station views show them.
    registry.stationSql()->addView(SPaymentReportHandler::countedSubset());
    registry.addHandler<SOrderDetailReportHandler>(QStringLiteral("SOrderDetailReport"));
    registry.addHandler<SSalaryReportHandler>(QStringLiteral("SSalaryReport"));
    registry.addHandler<STaskLogReportHandler>(QStringLiteral("STaskLogReport"));
    registry.addHandler<SExpenseReportHandler>(QStringLiteral("SExpenseReport"));
    // The server's report switch starts and stops the report thread and
    // follows its state.
    registry.addWiring([](SEntityRegistry &r) {
        auto *h = r.handlerAs<SReportHandler>(QStringLiteral("SReport"));
        if (!h)
            return;
        QObject::connect(h, &SReportHandler::isRunningChanged, &r,
                         [&r](bool running) { Q_EMIT r.taskRunningChanged(QStringLiteral("SReport"), running); });
        r.registerTask(QStringLiteral("SReport"),
                       {[h] { h->start(); }, [h] { h->stop(); }, [h] { return h->isRunning(); }});
    });
}
