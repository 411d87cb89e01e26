#include "floor/sfloorhandlers.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"

// Handlers of this area that replace the generic frame handlers.
void registerFloorEntities(SEntityRegistry &registry)
{
    for (const QString &name : floorEntityExtensions()) {
        if (name == QLatin1String("SLayout")) {
            registry.registerHandler(name, [](InBandServer *s, SPersonManager *pm) {
                return new SLayoutHandler(s, pm, s);
            });
        } else if (name == QLatin1String("SWaitList")) {
            registry.registerHandler(name, [](InBandServer *s, SPersonManager *pm) {
                return new SWaitListHandler(s, pm, s);
            });
        } else {
            const SEntityDesc desc = floorEntityDesc(name);
            registry.registerHandler(name, [desc](InBandServer *s, SPersonManager *pm) {
                return new SEntityHandler(s, pm, s, desc);
            });
        }
    }
    for (const QString &name : floorSearchExtensions()) {
        const SSearchDesc desc = floorSearchDesc(name);
        registry.registerHandler(name, [desc](InBandServer *s, SPersonManager *pm) {
            return new SIdSearchHandler(s, pm, s, desc);
        });
    }
}
