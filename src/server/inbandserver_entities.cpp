#include "server/inbandserver.h"
#include "frame/sentityregistry.h"

void InBandServer::createEntities()
{
    m_registry = new SEntityRegistry(this);
    // The handlers that start work of their own start it with the database,
    // and the server's switches follow the tasks they run.
    connect(this, &Server::databaseConnected, m_registry, &SEntityRegistry::databaseConnected);
    connect(m_registry, &SEntityRegistry::taskRunningChanged, this, [this](const QString &extension, bool running) {
        if (extension == QLatin1String("SCreditCardSettle"))
            Q_EMIT enableCreditCardSettleChanged(running);
        else if (extension == QLatin1String("SReport"))
            Q_EMIT enableReportGeneratorChanged(running);
    });
    // The user search is a member of the server; the registry adds it at
    // its place in the dispatch order.
    m_registry->registerExtension(QStringLiteral("SZVSearchIq"), [this] { return &m_search; });
    m_registry->build(personManager());
}
