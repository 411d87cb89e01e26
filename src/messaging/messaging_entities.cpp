#include "messaging/sdropboxhandler.h"
#include "messaging/semailhandler.h"
#include "messaging/sfile.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sidsearchhandler.h"

void registerMessagingEntities(SEntityRegistry &registry)
{
    InBandServer *server = registry.server();
    registry.registerHandler(QStringLiteral("SEmail"), [](InBandServer *s, SPersonManager *pm) {
        return new SEmailHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SDropbox"), [](InBandServer *s, SPersonManager *pm) {
        return new SDropboxHandler(s, pm, s);
    });
    registry.registerExtension(QStringLiteral("SFile"), [server] { return new SFile(server); });
    registry.registerHandler(QStringLiteral("SFileSearch"), [](InBandServer *s, SPersonManager *pm) {
        SSearchDesc d;
        d.wire.ns = QStringLiteral("urn:xmpp:zvfilesearch");
        d.rule.tables = QStringList{QStringLiteral("file_tb")};
        return new SIdSearchHandler(s, pm, s, d);
    });
}
