#include "menu/smenuhandlers.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"

namespace {
template<typename H> void addHandler(SEntityRegistry &registry, const char *extension)
{
    registry.registerHandler(QString::fromLatin1(extension),
                             [](InBandServer *s, SPersonManager *pm) { return new H(s, pm, s); });
}

void addSearch(SEntityRegistry &registry, const char *extension, const ZVSearchWire &wire)
{
    registry.registerHandler(QString::fromLatin1(extension), [&wire](InBandServer *s, SPersonManager *pm) {
        return new SMenuFamilySearchHandler(s, pm, s, wire);
    });
}
}

// Handlers of this area that replace the generic frame handlers.
void registerMenuEntities(SEntityRegistry &registry)
{
    addHandler<SMenuHandler>(registry, "SMenu");
    addHandler<SQuantityHandler>(registry, "SQuantity");
    addHandler<SMenuRowsHandler>(registry, "SMenuRows");
    addHandler<SMenuGroupHandler>(registry, "SMenuGroup");
    addHandler<SMenuScheduleHandler>(registry, "SMenuSchedule");
    addHandler<SDineInPageMenuHandler>(registry, "SDineInPageMenu");
    addHandler<SModifierHandler>(registry, "SModifier");
    addHandler<SCouponHandler>(registry, "SCoupon");
    addHandler<SProfileHandler>(registry, "SProfile");
    addHandler<STimeRangeHandler>(registry, "STimeRange");
    addHandler<SDiscountHandler>(registry, "SDiscount");

    addSearch(registry, "SMenuSearch", ZVMenuSearchIq::wire());
    addSearch(registry, "SMenuRowsSearch", ZVMenuRowsSearchIq::wire());
    addSearch(registry, "SQuantitySearch", ZVQuantitySearchIq::wire());
    addSearch(registry, "SMenuScheduleSearch", ZVMenuScheduleSearchIq::wire());
}
