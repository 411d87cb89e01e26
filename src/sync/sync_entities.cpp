#include "frame/shost.h"
#include "frame/sentityextension.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"
#include "frame/spersonrows.h"
#include "sync/schangelisthandler.h"
#include "sync/sentitytimehandler.h"
#include "sync/ssettingshandler.h"
#include "sync/sstationhandler.h"
#include "sync/sstoreinfomanager.h"
#include "sync/ssynchandlers.h"
#include "sync/sversionhandler.h"
#include "sync/zvsyncstanzas.h"

namespace {
// A table keyed by two columns that the station names: a get reads each
// request row by both and answers it as asked with the stored values; a
// failed write is answered marked "ERROR"; no stamp of the server's.
SEntityDesc keyedDesc(const ZVStanzaDesc &wire, const char *table, std::initializer_list<const char *> keys,
                      const char *failureLabel)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.getKeys.clear();
    for (const char *k : keys)
        d.getKeys << QString::fromLatin1(k);
    d.getMode = SEntityDesc::RowAllKeys;
    d.getKeyAsRequested = true;
    d.keyAttrs = d.getKeys;
    d.newIdAttr.clear();
    d.setReplyFrom = false;
    d.stampCreatedOn = false;
    d.echoFailed = true;
    d.markFailed = true;
    d.failureLabel = QString::fromLatin1(failureLabel);
    return d;
}

// A table of a store's records with a text version "<store>/<table>": a set
// is answered without a `from`, a failed row still echoed in the error reply.
SEntityDesc versionedDesc(const ZVStanzaDesc &wire, const char *table)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.path = QLatin1Char('/') + d.table;
    d.version = SEntityDesc::TextVersion;
    d.setReplyFrom = false;
    d.echoFailed = true;
    return d;
}

SSearchDesc tableSearch(const char *ns, const char *table)
{
    return SIdSearchHandler::genericDesc(QString::fromLatin1(ns), QString::fromLatin1(table));
}
}

void registerSyncEntities(SEntityRegistry &registry)
{
    SHost *server = registry.server();
    registry.registerExtension(QStringLiteral("SStoreInfoManager"),
                               [server] { return new SStoreInfoManager(server); });
    registry.addHandler<SChangeListHandler>(QStringLiteral("SChangeList"), [] {
        // Journal records: read by id (as asked), a key the database
        // assigns, written with the creation time the station gives.
        SEntityDesc d;
        d.wire = ZVChangeListIq::wire();
        d.table = QStringLiteral("change_list_tb");
        d.getKeys = QStringList{QStringLiteral("id")};
        d.getKeyAsRequested = true;
        d.getReplyStore = true;
        d.newIdAttr.clear();
        d.stampCreatedOn = false;
        d.unownedOperatorsOnly = true;
        d.failureLabel = QStringLiteral("error inserting change list : ");
        return d;
    }());
    registry.addHandler<SVersionHandler>(QStringLiteral("SVersion"), [] {
        // Version counters: a row's bjid is the store it counts for; a failed
        // row is answered marked "ERROR".
        SEntityDesc d;
        d.wire = ZVVersionIq::wire();
        d.table = QStringLiteral("version_tb");
        d.keyAttrs = QStringList{QStringLiteral("bjid"), QStringLiteral("table_name")};
        d.storeAttr = QStringLiteral("bjid");
        d.getReplyStore = true;
        d.setReplyFrom = false;
        d.echoFailed = true;
        d.markFailed = true;
        d.failureLabel = QStringLiteral("error inserting Version ...");
        return d;
    }());
    // Every handler reaches the journal and the version counters through
    // the registry (when it serves a request, never while being built).
    registry.addWiring([](SEntityRegistry &r) {
        r.setJournal(r.handlerAs<SChangeListHandler>(QStringLiteral("SChangeList")));
        r.setVersions(r.handlerAs<SVersionHandler>(QStringLiteral("SVersion")));
    });
    registry.addHandler<SStationHandler>(QStringLiteral("SStation"), [] {
        // Stations of a store: read by station and store (as asked, with the
        // stored status), a failed row answered marked "ERROR".
        SEntityDesc d = keyedDesc(ZVStationIq::wire(), "station_tb", {"station", "store"}, "error inserting station ...");
        d.getReplyStore = true;
        return d;
    }());
    registry.addHandler<SStoreHandler>(QStringLiteral("SStore"), [] {
        // Owners of a store: read by store and owner like stations.
        return keyedDesc(ZVStoreIq::wire(), "store_tb", {"store", "owner"}, "error inserting store ...");
    }());
    registry.addHandler<SPersonRows<SSettingsHandler>>(QStringLiteral("SSettings"), [] {
        // Settings of an account: read by account and name like stations,
        // a failed row echoed as sent; they belong to no store, but one a
        // store made is that store's (SPersonRows), refused row by row.
        SEntityDesc d = keyedDesc(ZVSettingsIq::wire(), "settings_tb", {"bjid", "name"}, "error inserting settings ...");
        d.markFailed = false;
        d.storeAttr.clear();
        d.refusal = QStringLiteral("account access refused: settings of an account the sender may not reach");
        return d;
    }());
    registry.addHandler<SGlobalInfoHandler>(QStringLiteral("SGlobalInfo"), [] {
        // Global information: rows of the server's domain by name, written
        // by operator accounts only, a failed row echoed as sent.
        SEntityDesc d =
            keyedDesc(ZVGlobalInfoIq::wire(), "global_info_tb", {"domain", "name"}, "error inserting GlobalInfo ...");
        d.markFailed = false;
        d.storeAttr.clear();
        d.refusal = QStringLiteral("operator only");
        return d;
    }());
    registry.addHandler<SI18nHandler>(QStringLiteral("SI18n"), [] {
        // Translations: rows of a store, a version of the store's, failed
        // rows echoed in the error reply, no stamp of the server's.
        SEntityDesc d = versionedDesc(ZVI18nIq::wire(), "i18n_tb");
        d.keyAttrs = QStringList{QStringLiteral("store"), QStringLiteral("path"), QStringLiteral("name"),
                                 QStringLiteral("language")};
        d.newIdAttr.clear();
        d.stampCreatedOn = false;
        d.failureLabel = QStringLiteral("error inserting i18n ...");
        d.hiddenColumns = QStringList{QStringLiteral("created_on")};
        return d;
    }());
    registry.addHandler<SMetaHandler>(QStringLiteral("SMeta"), [] {
        // Metadata records: read by id (one that is not there makes the
        // reply an error), a version of the store's, failed rows echoed.
        SEntityDesc d = versionedDesc(ZVMetaIq::wire(), "meta_tb");
        d.getKeys = QStringList{QStringLiteral("id")};
        d.getMissingIsError = true;
        return d;
    }());
    registry.addHandler<SRelationHandler>(QStringLiteral("SRelation"), [] {
        // Links between records: read by a list of ids, written with the
        // creation time the station gives.
        SEntityDesc d;
        d.wire = ZVRelationIq::wire();
        d.table = QStringLiteral("relation_tb");
        d.getKeys = QStringList{QStringLiteral("id")};
        d.getMode = SEntityDesc::KeyList;
        d.stampCreatedOn = false;
        d.failureLabel = QStringLiteral("error inserting relaiton table : ");
        return d;
    }());
    registry.addHandler<SRelationSearchHandler>(QStringLiteral("SRelationSearch"));
    registry.addHandler<SEntityTimeHandler>(QStringLiteral("SEntityTime"));

    // Id searches over one table each; the journal's text is a condition.
    registry.addSearch(QStringLiteral("SVersionSearch"), tableSearch("urn:xmpp:zvversionsearch", "version_tb"));
    SSearchDesc journal = SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvchangelistsearch"),
                                                        QStringLiteral("change_list_tb"));
    journal.shape = SSearchDesc::Prefix;
    journal.prefix = QStringLiteral("SELECT id from change_list_tb WHERE ");
    registry.addSearch(QStringLiteral("SChangeListSearch"), journal);
    registry.addSearch(QStringLiteral("SStationSearch"), tableSearch("urn:xmpp:zvstationsearch", "station_tb"));
    registry.addSearch(QStringLiteral("SStoreSearch"), tableSearch("urn:xmpp:zvstoresearch", "store_tb"));
    registry.addSearch(QStringLiteral("SSettingsSearch"), tableSearch("urn:xmpp:zvsettingssearch", "settings_tb"));
    registry.addSearch(QStringLiteral("SMetaSearch"), tableSearch("urn:xmpp:zvmetasearch", "meta_tb"));

    // A station change reloads the fan-out's station list before it is forwarded.
    registry.addWiring([](SEntityRegistry &r) {
        auto *fanOut = qobject_cast<SStoreInfoManager *>(r.fanOut());
        if (!fanOut)
            return;
        if (auto *h = r.handlerAs<SStationHandler>(QStringLiteral("SStation")))
            // Direct: on the request thread that changed the station.
            QObject::connect(h, &SStationHandler::stationChanged, fanOut, &SStoreInfoManager::handleStationChanged,
                             Qt::DirectConnection);
    });
}
