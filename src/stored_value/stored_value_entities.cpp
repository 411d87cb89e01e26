/*
 * Fills the registry it is given with the stored-value entities, in two groups. Entities with
 * behaviour of their own are bound by name to a handler class; the plain searches have no class
 * here and are registered as descriptions built by one local helper. The customer search is in the
 * first group, since it has its own handler.
 */
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"
#include "stored_value/scashdrawerhandler.h"
#include "stored_value/scashhandler.h"
#include "stored_value/scustomercirclereporthandler.h"
#include "stored_value/scustomerhandler.h"
#include "stored_value/sgiftcardhandler.h"
#include "stored_value/sglobalbalancehandler.h"
#include "stored_value/svoucherhandler.h"

namespace {
// Starts from a default description and fills in what the searches here differ in. A caller that
// asks for a shape with a period must still set `periodColumn` itself, as the helper takes no such
// argument.
SSearchDesc search(const char *ns, const QStringList &family, const char *keyColumn = "id",
                   SSearchDesc::Shape shape = SSearchDesc::Plain)
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    // Derived from the shape so the two cannot disagree: PlainPeriod gives true, Plain gives
    // false.
    d.wire.hasPeriod = shape != SSearchDesc::Plain;
    d.shape = shape;
    d.keyColumn = QString::fromLatin1(keyColumn);
    d.rule.mode = SqlGuardRule::Statement;
    d.rule.tables = family;
    return d;
}

}

// Handlers of this area that replace the generic frame handlers.
void registerStoredValueEntities(SEntityRegistry &registry)
{
    registry.addHandler<SGiftCardHandler>(QStringLiteral("SGiftCard"));
    registry.addHandler<SGiftCardStatusHandler>(QStringLiteral("SGiftCardStatus"));
    registry.addHandler<SCashHandler>(QStringLiteral("SCash"));
    registry.addHandler<SCashCountHandler>(QStringLiteral("SCashCount"));
    registry.addHandler<SCashDrawerHandler>(QStringLiteral("SCashDrawer"));
    registry.addHandler<SGlobalBalanceHandler>(QStringLiteral("SGlobalBalance"));
    registry.addHandler<SVoucherHandler>(QStringLiteral("SVoucher"));
    registry.addHandler<SCustomerHandler>(QStringLiteral("SCustomer"));
    registry.addHandler<SCustomerSearchHandler>(QStringLiteral("SCustomerSearch"));
    registry.addHandler<SCustomerCircleReportHandler>(QStringLiteral("SCustomerCircleReport"));

    // Both gift card searches share this table list, so a table added here widens the rule of
    // both.
    const QStringList giftCards = {QStringLiteral("gift_card_tb"), QStringLiteral("gift_card_status_tb")};
    registry.addSearch(QStringLiteral("SGiftCardSearch"),
                       search("urn:xmpp:zvgiftcardsearch", giftCards, "card_number"));
    registry.addSearch(QStringLiteral("SGiftCardStatusSearch"), search("urn:xmpp:zvgiftcardstatussearch", giftCards));

    // "id" is spelled out only because the shape argument follows it.
    SSearchDesc shifts = search("urn:xmpp:zvcashsearch", {QStringLiteral("cash_tb")}, "id", SSearchDesc::PlainPeriod);
    shifts.periodColumn = QStringLiteral("created_on");
    shifts.log = SSearchDesc::LogExecuted;
    registry.addSearch(QStringLiteral("SCashSearch"), shifts);

    registry.addSearch(QStringLiteral("SGlobalBalanceSearch"),
                       search("urn:xmpp:zvglobalbalancesearch", {QStringLiteral("global_balance_tb")}));
    registry.addSearch(QStringLiteral("SVoucherSearch"),
                       search("urn:xmpp:zvvouchersearch", {QStringLiteral("voucher_tb")}));
}
