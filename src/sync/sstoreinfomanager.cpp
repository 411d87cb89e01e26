#include "sync/sstoreinfomanager.h"

#include <QSqlQuery>

#include <QXmppStanza.h>

#include "protocol/zvbaseiq.h"
#include "protocol/zventityiq.h"
#include "server/inbandserver.h"
#include "server/saccess.h"

SStoreInfoManager::SStoreInfoManager(InBandServer *server) : m_server(server)
{
    setObjectName(QStringLiteral("SStoreInfoManager"));
}

bool SStoreInfoManager::handleStanza(const QDomElement &element)
{
    if (element.tagName() != QLatin1String("iq")
        || !ZVEntityIq::hasQueryNamespace(element, QStringLiteral("urn:xmpp:zvstoreinfo")))
        return false;
    ZVBaseIq request(QStringLiteral("urn:xmpp:zvstoreinfo"));
    request.parse(element);
    if (request.type() == QXmppIq::Get || request.type() == QXmppIq::Set) {
        ZVBaseIq reply(QStringLiteral("urn:xmpp:zvstoreinfo"));
        reply.setId(request.id());
        reply.setTo(request.from());
        reply.setType(QXmppIq::Error);
        reply.setError(QXmppStanza::Error(QXmppStanza::Error::Cancel, QXmppStanza::Error::FeatureNotImplemented,
                                          QStringLiteral("not served")));
        m_server->sendStanza(reply);
    }
    return true;
}

QStringList SStoreInfoManager::receivers(const QString &store) const
{
    QStringList out;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("SELECT station FROM station_tb WHERE store = ? AND status IN ('CONNECT', 'ACTIVE')"));
    q.addBindValue(store);
    if (q.exec())
        while (q.next())
            out << q.value(0).toString();
    return out;
}

void SStoreInfoManager::handleDataChanged(QString store, QXmppStanza &iq)
{
    if (store.isEmpty())
        return;
    const QString original = iq.to();
    const QString requester = SStoreAccess::bare(original);
    for (const QString &station : receivers(store)) {
        if (station == requester || station == original)
            continue;
        iq.setTo(station);
        m_server->sendStanza(iq);
    }
    iq.setTo(original);
}
