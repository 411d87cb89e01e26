#include "server/sentityregistry.h"

#include "reports/sitemreporthandlers.h"
#include "reports/sorderreporthandler.h"
#include "reports/spaymentreporthandler.h"
#include "reports/sreporthandler.h"
#include "server/inbandserver.h"

// Handlers of this area that replace the generic frame handlers.
void registerReportEntities(SEntityRegistry &registry)
{
    registry.registerHandler(QStringLiteral("SReport"), [](InBandServer *s, SPersonManager *pm) {
        return new SReportHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SOrderReport"), [](InBandServer *s, SPersonManager *pm) {
        return new SOrderReportHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SPaymentReport"), [](InBandServer *s, SPersonManager *pm) {
        return new SPaymentReportHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SOrderDetailReport"), [](InBandServer *s, SPersonManager *pm) {
        return new SOrderDetailReportHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SSalaryReport"), [](InBandServer *s, SPersonManager *pm) {
        return new SSalaryReportHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("STaskLogReport"), [](InBandServer *s, SPersonManager *pm) {
        return new STaskLogReportHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SExpenseReport"), [](InBandServer *s, SPersonManager *pm) {
        return new SExpenseReportHandler(s, pm, s);
    });
    // The server's report switch starts and stops the report thread and
    // follows its state.
    registry.addWiring([](SEntityRegistry &r) {
        auto *h = r.handlerAs<SReportHandler>(QStringLiteral("SReport"));
        if (!h)
            return;
        QObject::connect(h, &SReportHandler::isRunningChanged, r.server(),
                         &InBandServer::enableReportGeneratorChanged);
        r.registerTask(QStringLiteral("SReport"),
                       {[h] { h->start(); }, [h] { h->stop(); }, [h] { return h->isRunning(); }});
    });
}
