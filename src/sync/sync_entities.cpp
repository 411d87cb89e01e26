#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "sync/schangelisthandler.h"
#include "sync/sstoreinfomanager.h"

void registerSyncEntities(SEntityRegistry &registry)
{
    InBandServer *server = registry.server();
    registry.registerExtension(QStringLiteral("SStoreInfoManager"),
                               [server] { return new SStoreInfoManager(server); });
    registry.registerHandler(QStringLiteral("SChangeList"), [&registry](InBandServer *s, SPersonManager *pm) {
        auto *h = new SChangeListHandler(s, pm, s);
        registry.setJournal(h);
        return h;
    });
}
