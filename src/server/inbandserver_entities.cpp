#include "server/inbandserver.h"
#include "frame/sentityregistry.h"

void InBandServer::createEntities()
{
    m_registry = new SEntityRegistry(this);
    // The user search is a member of the server; the registry adds it at
    // its place in the dispatch order.
    m_registry->registerExtension(QStringLiteral("SZVSearchIq"), [this] { return &m_search; });
    m_registry->build(personManager());
}
