#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sidsearchhandler.h"
#include "stored_value/scashdrawerhandler.h"
#include "stored_value/scashhandler.h"
#include "stored_value/scustomercirclereporthandler.h"
#include "stored_value/scustomerhandler.h"
#include "stored_value/sgiftcardhandler.h"
#include "stored_value/sglobalbalancehandler.h"
#include "stored_value/svoucherhandler.h"

namespace {
SSearchDesc search(const char *ns, const QStringList &family, const char *keyColumn = "id",
                   SSearchDesc::Shape shape = SSearchDesc::Plain)
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.wire.hasPeriod = shape != SSearchDesc::Plain;
    d.shape = shape;
    d.keyColumn = QString::fromLatin1(keyColumn);
    d.rule.mode = SqlGuardRule::Statement;
    d.rule.tables = family;
    return d;
}

void addSearch(SEntityRegistry &registry, const char *extension, const SSearchDesc &desc)
{
    registry.registerHandler(QString::fromLatin1(extension), [desc](InBandServer *s, SPersonManager *pm) {
        return new SIdSearchHandler(s, pm, s, desc);
    });
}

template<typename H> void addHandler(SEntityRegistry &registry, const char *extension)
{
    registry.registerHandler(QString::fromLatin1(extension),
                             [](InBandServer *s, SPersonManager *pm) { return new H(s, pm, s); });
}
}

// Handlers of this area that replace the generic frame handlers.
void registerStoredValueEntities(SEntityRegistry &registry)
{
    addHandler<SGiftCardHandler>(registry, "SGiftCard");
    addHandler<SGiftCardStatusHandler>(registry, "SGiftCardStatus");
    addHandler<SCashHandler>(registry, "SCash");
    addHandler<SCashCountHandler>(registry, "SCashCount");
    addHandler<SCashDrawerHandler>(registry, "SCashDrawer");
    addHandler<SGlobalBalanceHandler>(registry, "SGlobalBalance");
    addHandler<SVoucherHandler>(registry, "SVoucher");
    addHandler<SCustomerHandler>(registry, "SCustomer");
    addHandler<SCustomerSearchHandler>(registry, "SCustomerSearch");
    addHandler<SCustomerCircleReportHandler>(registry, "SCustomerCircleReport");

    const QStringList giftCards = {QStringLiteral("gift_card_tb"), QStringLiteral("gift_card_status_tb")};
    addSearch(registry, "SGiftCardSearch", search("urn:xmpp:zvgiftcardsearch", giftCards, "card_number"));
    addSearch(registry, "SGiftCardStatusSearch", search("urn:xmpp:zvgiftcardstatussearch", giftCards));

    SSearchDesc shifts = search("urn:xmpp:zvcashsearch", {QStringLiteral("cash_tb")}, "id", SSearchDesc::PlainPeriod);
    shifts.periodColumn = QStringLiteral("created_on");
    shifts.log = SSearchDesc::LogExecuted;
    addSearch(registry, "SCashSearch", shifts);

    addSearch(registry, "SGlobalBalanceSearch",
              search("urn:xmpp:zvglobalbalancesearch", {QStringLiteral("global_balance_tb")}));
    addSearch(registry, "SVoucherSearch", search("urn:xmpp:zvvouchersearch", {QStringLiteral("voucher_tb")}));
}
