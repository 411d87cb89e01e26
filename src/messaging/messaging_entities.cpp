#include "messaging/schathandlers.h"
#include "messaging/sdropboxhandler.h"
#include "messaging/semailhandler.h"
#include "messaging/sfile.h"
#include "messaging/spresencehandler.h"
#include "messaging/svcardhandler.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sidsearchhandler.h"
#include "sync/sstoreinfomanager.h"

namespace {
SSearchDesc familySearch(const QString &ns, const QStringList &tables)
{
    SSearchDesc d;
    d.wire.ns = ns;
    d.rule.tables = tables;
    return d;
}

// What every chat entity shares: rows answered without a `from`, no creation
// stamp of the server's, a failed row still echoed in the error reply.
SEntityDesc chatDesc(const ZVStanzaDesc &wire, const char *table, const QStringList &getKeys,
                     const char *failureLabel)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.getKeys = getKeys;
    d.setReplyFrom = false;
    d.stampCreatedOn = false;
    d.echoFailed = true;
    d.failureLabel = QString::fromLatin1(failureLabel);
    return d;
}
}

void registerMessagingEntities(SEntityRegistry &registry)
{
    InBandServer *server = registry.server();
    registry.registerHandler(QStringLiteral("SEmail"), [](InBandServer *s, SPersonManager *pm) {
        return new SEmailHandler(s, pm, s);
    });
    // A clean stop waits for the mails still being sent.
    registry.addWiring([](SEntityRegistry &r) {
        if (SEmailHandler *mail = r.handlerAs<SEmailHandler>(QStringLiteral("SEmail")))
            r.registerPendingWork([mail] { return mail->pending(); });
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

    // Presence and rosters.
    registry.registerHandler(QStringLiteral("SPresence"), [](InBandServer *s, SPersonManager *pm) {
        return new SPresenceHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SRoasterIq"), [](InBandServer *s, SPersonManager *pm) {
        return new SRosterHandler(s, pm, s);
    });
    registry.addWiring([](SEntityRegistry &r) {
        SPresenceHandler *presence = r.handlerAs<SPresenceHandler>(QStringLiteral("SPresence"));
        SRosterHandler *roster = r.handlerAs<SRosterHandler>(QStringLiteral("SRoasterIq"));
        if (presence && roster)
            QObject::connect(presence, &SPresenceHandler::subscribeAccepted, roster, &SRosterHandler::handleSubscribe);
    });

    // Chat threads, members, messages, read statuses, online flags.
    registry.registerHandler(QStringLiteral("SThread"), [](InBandServer *s, SPersonManager *pm) {
        // Threads: a new one gets a uuid; a failed row is still echoed; the
        // owner named in a written row gets a copy.
        SEntityDesc d = chatDesc(ZVChatWire::thread(), "thread_tb",
                                 QStringList{QStringLiteral("id")}, "error inserting thread ...");
        d.getKeyAsRequested = true;
        d.storeAttr.clear();
        return new SThreadHandler(s, pm, s, d);
    });
    registry.registerHandler(QStringLiteral("SThreadRoster"), [](InBandServer *s, SPersonManager *pm) {
        // Thread members: one per thread and user; a failed row is still
        // echoed; each written row goes to the thread's other members.
        SEntityDesc d = chatDesc(ZVChatWire::threadRoster(), "thread_roster_tb",
                                 QStringList{QStringLiteral("thread_id"), QStringLiteral("bjid")}, "error inserting thread ...");
        d.getMode = SEntityDesc::RowAllKeys;
        d.keyAttrs = d.getKeys;
        d.newIdAttr.clear();
        d.storeAttr.clear();
        return new SThreadRosterHandler(s, pm, s, d);
    });
    registry.registerHandler(QStringLiteral("SThreadRosterSearch"), [](InBandServer *s, SPersonManager *pm) {
        return new SIdSearchHandler(s, pm, s, familySearch(QStringLiteral("urn:xmpp:zvthreadrostersearch"),
                                                           {QStringLiteral("thread_roster_tb"), QStringLiteral("thread_tb")}));
    });
    registry.registerHandler(QStringLiteral("SMessage"), [](InBandServer *s, SPersonManager *pm) {
        // Messages: the database assigns the key; a failed row is still
        // echoed; each stored message goes to the thread's other members.
        SEntityDesc d = chatDesc(ZVChatWire::message(), "message_tb",
                                 QStringList{QStringLiteral("id")}, "error inserting message ...");
        d.getKeyAsRequested = true;
        d.newIdAttr.clear();
        d.storeAttr.clear();
        return new SMessageHandler(s, pm, s, d);
    });
    registry.registerHandler(QStringLiteral("SMessageSearch"), [](InBandServer *s, SPersonManager *pm) {
        return new SMessageSearchHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SMessageStatus"), [](InBandServer *s, SPersonManager *pm) {
        // Read statuses: one per member and message; a failed row is still
        // echoed; no other station is told.
        SEntityDesc d = chatDesc(ZVChatWire::messageStatus(), "message_status_tb",
                                 QStringList{QStringLiteral("bjid"), QStringLiteral("message_id")}, "error inserting message status ...");
        d.getMode = SEntityDesc::RowAllKeys;
        d.keyAttrs = d.getKeys;
        d.newIdAttr.clear();
        d.storeAttr.clear();
        return new SMessageStatusHandler(s, pm, s, d);
    });
    registry.registerHandler(QStringLiteral("SMessageStatusSearch"), [](InBandServer *s, SPersonManager *pm) {
        return new SIdSearchHandler(s, pm, s, familySearch(QStringLiteral("urn:xmpp:zvmessagestatussearch"),
                                                           {QStringLiteral("message_status_tb")}));
    });
    registry.registerHandler(QStringLiteral("SMyOnline"), [](InBandServer *s, SPersonManager *pm) {
        // Online flags: one per user and store, no new key; a failed row is
        // still echoed; no other station is told.
        SEntityDesc d = chatDesc(ZVChatWire::myOnline(), "my_online_tb",
                                 QStringList{QStringLiteral("store"), QStringLiteral("bjid")}, "error inserting my online ...");
        d.getMode = SEntityDesc::RowAllKeys;
        d.keyAttrs = QStringList{QStringLiteral("bjid"), QStringLiteral("store")};
        d.newIdAttr.clear();
        return new SMyOnlineHandler(s, pm, s, d);
    });
    registry.registerHandler(QStringLiteral("SMyOnlineSearch"), [](InBandServer *s, SPersonManager *pm) {
        return new SIdSearchHandler(s, pm, s, familySearch(QStringLiteral("urn:xmpp:zvmyonlinesearch"),
                                                           {QStringLiteral("my_online_tb")}));
    });

    // vCards, their search and the delivery-address look-ups.
    registry.registerHandler(QStringLiteral("SVCard"), [](InBandServer *s, SPersonManager *pm) {
        return new SVCardHandler(s, pm, s);
    });
    registry.registerHandler(QStringLiteral("SVCardSearch"), [](InBandServer *s, SPersonManager *pm) {
        return new SVCardSearchHandler(s, pm, s);
    });
    registry.addWiring([](SEntityRegistry &r) {
        SVCardHandler *vcard = r.handlerAs<SVCardHandler>(QStringLiteral("SVCard"));
        SStoreInfoManager *fanOut = qobject_cast<SStoreInfoManager *>(r.fanOut());
        if (vcard && fanOut)
            QObject::connect(vcard, &SVCardHandler::vcardChanged, fanOut, &SStoreInfoManager::handleVCardChanged);
    });
}
