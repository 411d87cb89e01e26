#include "server/sentityregistry.h"

// Handlers of this area that replace the generic frame handlers.
void registerReportEntities(SEntityRegistry &registry)
{
    Q_UNUSED(registry)
}
