#include "server/sentityregistry.h"

// Handlers of this area that replace the generic frame handlers.
void registerMenuEntities(SEntityRegistry &registry)
{
    Q_UNUSED(registry)
}
