#include "frame/sentityregistry.h"
#include "protocol/zvconfig.h"

#include <QDebug>
#include <QMetaMethod>

#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityextension.h"
#include "frame/sentityhandler.h"
#include "frame/sidsearchhandler.h"
#include "stationsql/sqlguard.h"
#include "stationsql/stationsql.h"

namespace {
SEntityExtension::Mode modeOf(SExtensionEntry::Kind kind)
{
    switch (kind) {
    case SExtensionEntry::Roster: return SEntityExtension::Roster;
    case SExtensionEntry::Presence: return SEntityExtension::Presence;
    case SExtensionEntry::VCard: return SEntityExtension::VCard;
    case SExtensionEntry::EntityTime: return SEntityExtension::EntityTime;
    default: return SEntityExtension::Namespace;
    }
}

bool hasSignal(const QObject *o, const char *signature)
{
    return o && o->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signature)) >= 0;
}

bool hasSlot(const QObject *o, const char *signature)
{
    return o && o->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(signature)) >= 0;
}
}

SEntityRegistry::SEntityRegistry(SHost *server)
    : QObject(server->object()), m_server(server), m_access(new SStoreAccess), m_stationSql(new StationSql)
{
}

SEntityRegistry::~SEntityRegistry()
{
    qDeleteAll(m_owned);
    delete m_stationSql;
    delete m_access;
}

const SExtensionEntry *SEntityRegistry::tableEntry(const QString &extension)
{
    for (const SExtensionEntry &s : extensionTable())
        if (extension == QLatin1String(s.extension))
            return &s;
    return nullptr;
}

void SEntityRegistry::addSearch(const QString &extension, const SSearchDesc &desc)
{
    addHandler<SIdSearchHandler>(extension, desc);
}

void SEntityRegistry::registerHandler(const QString &extension, HandlerFactory factory)
{
    m_handlerFactories.insert(extension, factory);
}

void SEntityRegistry::registerExtension(const QString &extension, ExtensionFactory factory)
{
    m_extensionFactories.insert(extension, factory);
}

void SEntityRegistry::addWiring(std::function<void(SEntityRegistry &)> wiring)
{
    m_wirings.append(wiring);
}

void SEntityRegistry::registerTask(const QString &extension, Task task)
{
    m_tasks.insert(extension, task);
}

const SEntityRegistry::Task *SEntityRegistry::task(const QString &extension) const
{
    const auto it = m_tasks.constFind(extension);
    return it == m_tasks.constEnd() ? nullptr : &it.value();
}

void SEntityRegistry::registerPendingWork(std::function<int()> pending)
{
    m_pending.append(pending);
}

int SEntityRegistry::pendingWork() const
{
    int n = 0;
    for (const auto &pending : m_pending)
        n += pending();
    return n;
}

void SEntityRegistry::registerAtStop(std::function<void()> atStop)
{
    m_atStop.append(atStop);
}

void SEntityRegistry::atStop() const
{
    for (const auto &run : m_atStop)
        run();
}

void SEntityRegistry::build(SPersonManager *personManager)
{
    registerSyncEntities(*this);
    registerMenuEntities(*this);
    registerOrderEntities(*this);
    registerPaymentEntities(*this);
    registerStoredValueEntities(*this);
    registerStaffEntities(*this);
    registerFloorEntities(*this);
    registerReportEntities(*this);
    registerTimekeepingEntities(*this);
    registerMessagingEntities(*this);

    // Extensions and handlers, in dispatch order.
    for (const SExtensionEntry &s : extensionTable()) {
        const QString name = QString::fromLatin1(s.extension);
        const QString ns = QString::fromLatin1(s.ns);
        const QString table = QString::fromLatin1(s.table);
        QXmppServerExtension *ext = nullptr;
        if (m_extensionFactories.contains(name))
            ext = m_extensionFactories.value(name)();
        else
            ext = new SEntityExtension(name, ns, modeOf(s.kind));
        if (ext->objectName().isEmpty())
            ext->setObjectName(name);
        m_extensions.insert(name, ext);

        QObject *handler = nullptr;
        if (m_handlerFactories.contains(name)) {
            handler = m_handlerFactories.value(name)(m_server, personManager);
        } else if (s.kind == SExtensionEntry::Self && m_extensionFactories.contains(name)) {
            handler = nullptr; // the extension answers itself
        } else if (s.kind == SExtensionEntry::Entity && !table.isEmpty()) {
            SEntityDesc desc = SEntityHandler::genericDesc(ns, table);
            // Installation-wide records: written by operator accounts only.
            desc.operatorWrite = name == QLatin1String("SGlobalGateway") || name == QLatin1String("SGlobalInfo")
                || name == QLatin1String("SGatewayInfo");
            handler = new SEntityHandler(m_server, personManager, m_server->object(), desc);
        } else if (s.kind == SExtensionEntry::Search) {
            handler = new SIdSearchHandler(m_server, personManager, m_server->object(), SIdSearchHandler::genericDesc(ns, table));
        } else {
            handler = new SNotServedHandler(m_server, personManager, m_server->object(), ns);
        }
        if (handler) {
            if (handler->objectName().isEmpty())
                handler->setObjectName(QString::fromLatin1(s.handler).isEmpty() ? name + QStringLiteral("Handler")
                                                                               : QString::fromLatin1(s.handler));
            m_handlers.insert(name, handler);
        }

        // Every request runs on a request thread (see SEntityExtension).
        // Searches and reports read what may be many rows: on the read
        // threads, so that no station waits for another's read. The report
        // control's sets (they talk to the report thread) go with the writes.
        if ((s.kind == SExtensionEntry::Search
             || (s.kind == SExtensionEntry::Report && name != QLatin1String("SReport"))))
            if (auto *entity = qobject_cast<SEntityExtension *>(ext))
                entity->setRunOnReaders(true);
        if (name == QLatin1String("SReport"))
            if (auto *entity = qobject_cast<SEntityExtension *>(ext))
                entity->setRunGetsOnReaders(true);
        // So are the gets of the entities the frame serves as it is (a get by
        // store reads every row of the store); handlers of their own answer
        // theirs on the request threads with their sets.
        if (s.kind == SExtensionEntry::Entity && handler && handler->metaObject() == &SEntityHandler::staticMetaObject)
            if (auto *entity = qobject_cast<SEntityExtension *>(ext))
                entity->setRunGetsOnReaders(true);

        if (s.added) {
            m_server->addExtension(ext);
            m_order.append(ext);
        } else {
            m_owned.append(ext);
        }

        if (!handler)
            continue;
        if (hasSignal(ext, "presenceReceived(QDomElement)") && hasSlot(handler, "handlePresence(QDomElement)"))
            connect(ext, SIGNAL(presenceReceived(QDomElement)), handler, SLOT(handlePresence(QDomElement)));
        if (hasSignal(ext, "rosterIqReceived(QDomElement)") && hasSlot(handler, "handleRosterIq(QDomElement)"))
            connect(ext, SIGNAL(rosterIqReceived(QDomElement)), handler, SLOT(handleRosterIq(QDomElement)));
        if (hasSignal(ext, "iqReceived(QDomElement)") && hasSlot(handler, "handleIq(QDomElement)"))
            // Direct: a request run on a worker is handled there.
            connect(ext, SIGNAL(iqReceived(QDomElement)), handler, SLOT(handleIq(QDomElement)),
                    Qt::DirectConnection);
    }

    // The fan-out: the store-information extension forwards changes.
    QObject *fanOut = m_extensions.value(QStringLiteral("SStoreInfoManager"));
    if (hasSlot(fanOut, "handleDataChanged(QString,QXmppStanza&)"))
        m_fanOut = fanOut;
    for (const SExtensionEntry &s : extensionTable()) {
        if (!s.broadcast || !m_fanOut)
            continue;
        QObject *handler = m_handlers.value(QString::fromLatin1(s.extension));
        if (hasSignal(handler, "dataChanged(QString,QXmppStanza&)"))
            // Direct: a change made on a worker is handed to the event loop by
            // the fan-out itself.
            connect(handler, SIGNAL(dataChanged(QString, QXmppStanza &)), m_fanOut,
                    SLOT(handleDataChanged(QString, QXmppStanza &)), Qt::DirectConnection);
    }
    for (const auto &wiring : m_wirings)
        wiring(*this);
}

void SEntityRegistry::configure(const ZVConfig &config)
{
    m_access->configure(config.storeAccessOpen(), config.operatorAccounts());
    if (config.storeAccessOpen())
        qWarning() << "store access is open: every station reaches every store";
    // How long a station's read may run before the database stops it; a
    // configuration of an earlier version names it station_sql_time_limit.
    const QString key = config.has(QStringLiteral("station_sql_time_limit"))
            && !config.has(QStringLiteral("station_read_seconds"))
        ? QStringLiteral("station_sql_time_limit")
        : QStringLiteral("station_read_seconds");
    bool ok = false;
    const double limit = config.setting(key).toDouble(&ok);
    if (ok && limit > 0)
        m_stationSql->setTimeLimitSeconds(limit);
}
