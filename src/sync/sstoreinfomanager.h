#pragma once

#include <QDateTime>
#include <QDomElement>
#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QStringList>

#include <QXmppServerExtension.h>

#include <functional>

#include "protocol/zventityiq.h"

class QXmppStanza;
class QXmppVCardIq;
class SHost;
class ZVVersionIq;
class ZVStoreInfoIq;
class ZVI18nIq;
class ZVMetaIq;
class ZVRelationIq;

// Forwards every change of a store to the stations registered for it with
// status "CONNECT" or "ACTIVE", and answers the store-information stanza
// (urn:xmpp:zvstoreinfo), the named settings of a store.
//
// The process that holds a store keeps its stations: loaded on the first
// forward to the store while it holds it, and dropped at every station
// change of the store, here or (told by the relay) on another process, so
// forwarding itself touches no database. A process that does not hold the
// store reads them when it sends.
class SStoreInfoManager : public QXmppServerExtension
{
    Q_OBJECT
public:
    explicit SStoreInfoManager(SHost *server);
    bool handleStanza(const QDomElement &element) override;

    // The receivers of a store as they are now (kept while this process
    // holds the store).
    QStringList stationsOf(const QString &store);
    // The stores that employ an account.
    QStringList storesOfEmployee(const QString &jid) const;
    // Whether the store's stations are kept here (tests).
    bool isCached(const QString &store) const;

    // Bare JIDs of the stations of a store that receive its changes.
    QStringList receivers(const QString &store) { return stationsOf(store); }
    // Called on the thread of a station change, right after what was kept
    // of the stations went and before the change is stored (tests).
    void setStationsDroppedHookForTests(std::function<void(const QString &store)> hook)
    {
        m_stationsDroppedHook = std::move(hook);
    }

    // Store settings read by other subsystems.
    // The stored text of one setting; a null text when there is none.
    static QString storeSetting(const QSqlDatabase &db, const QString &store, const QString &name);
    // "timezone": minutes east of UTC (the setting is in hours: whole,
    // halves or quarters, see ZVUtils::timeZoneMinutes); 0 when absent or
    // not readable.
    static int timezoneMinutes(const QSqlDatabase &db, const QString &store);
    // Why a set of settings is refused: a "timezone" that is not one (the
    // text names the row); empty when every row holds.
    static QString settingRefusal(const QList<ZVItem> &rows);
    // The store's current day, "yyyy-MM-dd": the UTC time plus the offset.
    static QString storeDay(const QSqlDatabase &db, const QString &store, const QDateTime &now);
    // "daily_start_sequence": the first daily order number; 1 when absent.
    static int dailyStartSequence(const QSqlDatabase &db, const QString &store);
    // "enable_global_gateway": a non-zero whole number selects the
    // operator's global gateway account.
    static bool enableGlobalGateway(const QSqlDatabase &db, const QString &store);

public Q_SLOTS:
    void handleVersionChanged(ZVVersionIq &iq);
    void handleOrderChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleOrderStatusChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleOrderDetailsChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleOrderReasonChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleMenuChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleAuthorChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleEmployeeChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handlePaymentChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleUserCardChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleUserCodeChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleGiftCardChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleGiftCardStatusChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleSuperUserChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleGroupChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleGroupAuthorChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleUserGroupChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleTaskLogChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleTableChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleUserTableChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleModifierChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleWaitListChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleGateWayChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleOverTimeChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleCashCountChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleExpenseChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleSchedulerChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleMenuScheduleChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleTimeChartChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleReservationChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleRoomChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleRoomTableChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleLayoutChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleHouseChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleHouseRoomChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleStationHouseChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleUserSsnChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleOrderDetailsNoteChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleMenuGroupChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleOpenTabChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleBatchChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleCallerIdChanged(ZVEntityIq &iq) { handleDataChanged(iq.store(), iq); }
    void handleVCardChanged(QXmppVCardIq &iq);
    void handleStationChanged(ZVEntityIq &iq);
    void handleI18nChanged(ZVI18nIq &iq);
    void handleRelationChanged(ZVRelationIq &iq);
    void handleMetaChanged(ZVMetaIq &iq);
    void handleDataChanged(QString store, QXmppStanza &iq);
    // The stations of `store` changed: what is kept of them goes (any
    // thread).
    void dropStations(const QString &store);

private:
    const class SStoreHolds *holds() const;
    // The key `store`'s stations are kept by, and the hold they are kept
    // for; false when they are not kept (the store is not held here now).
    bool cacheKey(const QString &store, QString *key, quint64 *hold) const;
    // The receivers of a store as the database has them; false when the
    // statement failed.
    bool readStations(const QString &store, QStringList *stations) const;
    void handleStoreInfoGet(ZVStoreInfoIq &request);
    void handleStoreInfoSet(ZVStoreInfoIq &request);
    bool allowed(const ZVStoreInfoIq &request);
    class SVersionService *versions() const;

    SHost *m_server;
    // The cache is read and filled by the request threads and the event loop.
    mutable QMutex m_stationsLock;
    struct Cached
    {
        QStringList stations;
        quint64 hold = 0;
    };
    QHash<QString, Cached> m_stations; // by the store's key
    quint64 m_drops = 0;               // stations dropped so far
    std::function<void(const QString &)> m_stationsDroppedHook;
};
