#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

#include "frame/shost.h"

class ZVConfig;
class QXmppServerExtension;
class SPersonManager;
class SStoreAccess;
class StationSql;
class SVersionService;
class SChangeJournal;
struct SSearchDesc;

// One entry of the extension table (src/frame/sextensiontable.cpp): an
// extension, the namespace it accepts, the table behind it and the handler
// that serves it.
struct SExtensionEntry
{
    enum Kind {
        Entity,     // rows of one table, get and set
        Search,     // id search over an entity family
        Report,     // computed on request
        Relay,      // passed between stations
        Roster,     // jabber:iq:roster
        Presence,   // every presence stanza
        VCard,      // vcard-temp
        EntityTime, // urn:xmpp:time
        Self        // the extension answers itself
    };
    const char *extension; // class name of the extension, e.g. "SOrder"
    const char *ns;        // namespace accepted
    Kind kind;
    const char *table;     // main table ("" when none)
    const char *handler;   // class name of the handler ("" for self-answering extensions)
    bool broadcast;        // the handler's changes go to the stations of the store
    bool added;            // offered stanzas (false: created and wired, never added)
};

// Builds every entity extension and handler of the in-band server, adds the
// extensions in dispatch order and wires them. Areas register their own
// handler (and, where needed, extension) factories; an entity without one
// is served by the generic frame handler of its kind.
class SEntityRegistry : public QObject
{
    Q_OBJECT
public:
    using HandlerFactory = std::function<QObject *(SHost *, SPersonManager *)>;
    using ExtensionFactory = std::function<QXmppServerExtension *()>;

    explicit SEntityRegistry(SHost *server);
    ~SEntityRegistry() override;

    // Every extension of the in-band server, in dispatch order.
    static const QList<SExtensionEntry> &extensionTable();
    // The entry of the extension with that class name; null when none.
    static const SExtensionEntry *tableEntry(const QString &extension);

    void registerHandler(const QString &extension, HandlerFactory factory);
    // Registers handler H for the extension, built the way every handler is:
    // H(server, personManager, server as parent, args...), the arguments
    // (a description, usually) copied into the factory.
    template<typename H, typename... Args> void addHandler(const QString &extension, Args... args)
    {
        registerHandler(extension, [args...](SHost *s, SPersonManager *pm) -> QObject * {
            return new H(s, pm, s->object(), args...);
        });
    }
    // Registers the frame's id search for the extension with that description.
    void addSearch(const QString &extension, const SSearchDesc &desc);
    void registerExtension(const QString &extension, ExtensionFactory factory);

    // Extra connections between handlers, made after the standard ones.
    void addWiring(std::function<void(SEntityRegistry &)> wiring);

    // A background task of an area that the server switches on and off
    // (settlement, the report thread), registered under the name of the
    // extension whose handler runs it.
    struct Task
    {
        std::function<void()> start;
        std::function<void()> stop;
        std::function<bool()> isRunning;
    };
    void registerTask(const QString &extension, Task task);
    // The task registered under that name; null when none.
    const Task *task(const QString &extension) const;
    // Work of an area still in progress (mails being sent) that a clean
    // stop waits for; pendingWork is the sum of every registered count.
    void registerPendingWork(std::function<int()> pending);
    int pendingWork() const;
    // What an area does as a clean stop begins, once the requests in
    // progress are done and before the streams close (its stations
    // announced gone); work it starts counts in pendingWork until done.
    void registerAtStop(std::function<void()> atStop);
    void atStop() const;

    // Creates, adds and connects everything; called once by the server.
    void build(SPersonManager *personManager);
    // Applies the access settings of the configuration (at start).
    void configure(const ZVConfig &config);

    QXmppServerExtension *extension(const QString &name) const { return m_extensions.value(name); }
    QObject *handler(const QString &extensionName) const { return m_handlers.value(extensionName); }
    // Handler by its class name, cast to the requested type.
    template<typename T> T *handlerAs(const QString &extensionName) const
    {
        return qobject_cast<T *>(handler(extensionName));
    }
    const QList<QXmppServerExtension *> &dispatchOrder() const { return m_order; }

    // Services the frame reaches; set by the areas that provide them.
    SHost *server() const { return m_server; }
    SStoreAccess *access() const { return m_access; }
    StationSql *stationSql() const { return m_stationSql; }
    SVersionService *versions() const { return m_versions; }
    void setVersions(SVersionService *v) { m_versions = v; }
    SChangeJournal *journal() const { return m_journal; }
    void setJournal(SChangeJournal *j) { m_journal = j; }
    QObject *fanOut() const { return m_fanOut; }

Q_SIGNALS:
    // The server's database connection is open: handlers that start work of
    // their own (settlement, the report thread) start it then.
    void databaseConnected();
    // The task registered under `extension` started or stopped.
    void taskRunningChanged(const QString &extension, bool running);

private:
    SHost *m_server;
    SStoreAccess *m_access;
    StationSql *m_stationSql;
    SVersionService *m_versions = nullptr;
    SChangeJournal *m_journal = nullptr;
    QObject *m_fanOut = nullptr;
    QHash<QString, HandlerFactory> m_handlerFactories;
    QHash<QString, ExtensionFactory> m_extensionFactories;
    QHash<QString, QXmppServerExtension *> m_extensions;
    QHash<QString, QObject *> m_handlers;
    QList<QXmppServerExtension *> m_order;
    QList<QXmppServerExtension *> m_owned; // created but never added to the server
    QList<std::function<void(SEntityRegistry &)>> m_wirings;
    QHash<QString, Task> m_tasks;
    QList<std::function<int()>> m_pending;
    QList<std::function<void()>> m_atStop;
};

// What areas add to every server of the process, in-band and out-of-band,
// right after the login gate and the ping; one function per area, called
// once by each server as it is made.
void registerStaffServerExtensions(SHost &server); // the user accounts

// Each area registers its handlers here (one function per area).
void registerSyncEntities(SEntityRegistry &registry);
void registerMenuEntities(SEntityRegistry &registry);
void registerOrderEntities(SEntityRegistry &registry);
void registerPaymentEntities(SEntityRegistry &registry);
void registerStoredValueEntities(SEntityRegistry &registry);
void registerStaffEntities(SEntityRegistry &registry);
void registerFloorEntities(SEntityRegistry &registry);
void registerReportEntities(SEntityRegistry &registry);
void registerTimekeepingEntities(SEntityRegistry &registry);
void registerMessagingEntities(SEntityRegistry &registry);
