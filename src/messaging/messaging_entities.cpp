#include "messaging/schathandlers.h"
#include "messaging/schatmessage.h"
#include "messaging/sdropboxhandler.h"
#include "messaging/semailhandler.h"
#include "messaging/sfile.h"
#include "messaging/spresencehandler.h"
#include "messaging/svcardhandler.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"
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

// A chat row of no store keyed by the two attributes the station names
// (a member of a thread, a read status of a member): a get answers every
// requested row by both keys, as they were asked; a write adds no key of
// the server's.
SEntityDesc pairDesc(const ZVStanzaDesc &wire, const char *table, const QStringList &keys, const char *failureLabel)
{
    SEntityDesc d = chatDesc(wire, table, keys, failureLabel);
    d.getMode = SEntityDesc::RowAllKeys;
    d.getKeyAsRequested = true;
    d.keyAttrs = d.getKeys;
    d.newIdAttr.clear();
    d.storeAttr.clear();
    return d;
}

// Records of one person, keyed by one attribute as the station sent it: no
// store, no key of the server's, no `from` and no creation stamp.
SEntityDesc personalDesc(const ZVStanzaDesc &wire, const char *table, const char *key)
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.getKeys = QStringList{QString::fromLatin1(key)};
    d.getKeyAsRequested = true;
    d.keyAttrs = d.getKeys;
    d.newIdAttr.clear();
    d.storeAttr.clear();
    d.setReplyFrom = false;
    d.stampCreatedOn = false;
    return d;
}
}

void registerMessagingEntities(SEntityRegistry &registry)
{
    SHost *server = registry.server();
    registry.addHandler<SEmailHandler>(QStringLiteral("SEmail"), [] {
        // Mails: read by id; the insert never overwrites a recorded mail, a
        // row without an id gets a new one and keeps the time the station
        // gave it. Sent off the main thread before the rows are written.
        SEntityDesc d;
        d.wire = SEmailHandler::wire();
        d.table = QStringLiteral("email_tb");
        d.getKeys = QStringList{QStringLiteral("id")};
        d.stampCreatedOn = false;
        d.failureLabel = QStringLiteral("error inserting email : ");
        return d;
    }());
    // A clean stop waits for the mails still being sent.
    registry.addWiring([](SEntityRegistry &r) {
        if (SEmailHandler *mail = r.handlerAs<SEmailHandler>(QStringLiteral("SEmail")))
            r.registerPendingWork([mail] { return mail->pending(); });
    });
    registry.addHandler<SDropboxHandler>(QStringLiteral("SDropbox"), [] {
        // File-storage tokens: one row per bare JID, read and written by that
        // user only; a failed row is still echoed in the error reply.
        SEntityDesc d = personalDesc(SDropboxHandler::wire(), "dropbox_tb", "bjid");
        d.echoFailed = true;
        return d;
    }());
    registry.registerExtension(QStringLiteral("SFile"), [server] {
        // Uploaded-file records, answered by the extension itself: the
        // database numbers a new record; a failed row is left out; a get
        // reads the records of the accounts the sender reaches.
        SEntityDesc d = personalDesc(SFile::wire(), "file_tb", "global_id");
        d.readsAsViews = true;
        return new SFile(server, d);
    });
    registry.addSearch(QStringLiteral("SFileSearch"), [] {
        SSearchDesc d;
        d.wire.ns = QStringLiteral("urn:xmpp:zvfilesearch");
        d.rule.tables = QStringList{QStringLiteral("file_tb")};
        return d;
    }());

    // Presence and rosters.
    registry.addHandler<SPresenceHandler>(QStringLiteral("SPresence"));
    registry.addHandler<SRosterHandler>(QStringLiteral("SRoasterIq"));
    registry.addWiring([](SEntityRegistry &r) {
        SPresenceHandler *presence = r.handlerAs<SPresenceHandler>(QStringLiteral("SPresence"));
        SRosterHandler *roster = r.handlerAs<SRosterHandler>(QStringLiteral("SRoasterIq"));
        if (presence && roster) {
            // Direct: the roster push and the friend row belong to the
            // request that accepted, on its request thread.
            QObject::connect(presence, &SPresenceHandler::subscribeAccepted, roster, &SRosterHandler::handleSubscribe,
                             Qt::DirectConnection);
            roster->setPresence(presence);
        }
        if (presence) {
            // A clean stop announces this process's stations gone.
            r.registerAtStop([presence] { presence->announceStop(); });
            r.registerPendingWork([presence] { return presence->pendingWork(); });
        }
    });

    // Chat messages between accounts, here or on another process.
    registry.addWiring([](SEntityRegistry &r) {
        auto *chat = new SChatMessage;
        chat->setParent(r.server()->object());
        r.server()->addExtension(chat);
    });

    // Chat threads, members, messages, read statuses, online flags.
    registry.addHandler<SThreadHandler>(QStringLiteral("SThread"), [] {
        // Threads: a new one gets a uuid; a failed row is still echoed; the
        // owner named in a written row gets a copy.
        SEntityDesc d = chatDesc(ZVChatWire::thread(), "thread_tb",
                                 QStringList{QStringLiteral("id")}, "error inserting thread ...");
        d.getKeyAsRequested = true;
        d.storeAttr.clear();
        d.readsAsViews = true; // the threads the sender takes part in
        return d;
    }());
    // Thread members: one per thread and user; a failed row is still
    // echoed; each written row goes to the thread's other members.
    registry.addHandler<SThreadRosterHandler>(
        QStringLiteral("SThreadRoster"),
        pairDesc(ZVChatWire::threadRoster(), "thread_roster_tb",
                 QStringList{QStringLiteral("thread_id"), QStringLiteral("bjid")}, "error inserting thread ..."));
    registry.addSearch(QStringLiteral("SThreadRosterSearch"),
                       familySearch(QStringLiteral("urn:xmpp:zvthreadrostersearch"),
                                    {QStringLiteral("thread_roster_tb"), QStringLiteral("thread_tb")}));
    registry.addHandler<SMessageHandler>(QStringLiteral("SMessage"), [] {
        // Messages: the database assigns the key; a failed row is still
        // echoed; each stored message goes to the thread's other members.
        SEntityDesc d = chatDesc(ZVChatWire::message(), "message_tb",
                                 QStringList{QStringLiteral("id")}, "error inserting message ...");
        d.getKeyAsRequested = true;
        d.newIdAttr.clear();
        d.storeAttr.clear();
        d.readsAsViews = true; // the messages of the threads the sender takes part in
        return d;
    }());
    registry.addHandler<SMessageSearchHandler>(QStringLiteral("SMessageSearch"));
    // Read statuses: one per member and message; a failed row is still
    // echoed; no other station is told.
    registry.addHandler<SMessageStatusHandler>(
        QStringLiteral("SMessageStatus"),
        pairDesc(ZVChatWire::messageStatus(), "message_status_tb",
                 QStringList{QStringLiteral("bjid"), QStringLiteral("message_id")},
                 "error inserting message status ..."));
    registry.addSearch(QStringLiteral("SMessageStatusSearch"),
                       familySearch(QStringLiteral("urn:xmpp:zvmessagestatussearch"),
                                    {QStringLiteral("message_status_tb")}));
    registry.addHandler<SMyOnlineHandler>(QStringLiteral("SMyOnline"), [] {
        // Online flags: one per user and store, no new key, a get answers
        // both keys as they were asked; a failed row is still echoed; no
        // other station is told.
        SEntityDesc d = chatDesc(ZVChatWire::myOnline(), "my_online_tb",
                                 QStringList{QStringLiteral("store"), QStringLiteral("bjid")}, "error inserting my online ...");
        d.getMode = SEntityDesc::RowAllKeys;
        d.getKeyAsRequested = true;
        d.keyAttrs = QStringList{QStringLiteral("bjid"), QStringLiteral("store")};
        d.newIdAttr.clear();
        return d;
    }());
    registry.addSearch(QStringLiteral("SMyOnlineSearch"),
                       familySearch(QStringLiteral("urn:xmpp:zvmyonlinesearch"), {QStringLiteral("my_online_tb")}));

    // vCards, their search and the delivery-address look-ups.
    registry.addHandler<SVCardHandler>(QStringLiteral("SVCard"));
    registry.addHandler<SVCardSearchHandler>(QStringLiteral("SVCardSearch"));
    registry.addWiring([](SEntityRegistry &r) {
        SVCardHandler *vcard = r.handlerAs<SVCardHandler>(QStringLiteral("SVCard"));
        SStoreInfoManager *fanOut = qobject_cast<SStoreInfoManager *>(r.fanOut());
        if (vcard && fanOut)
            // Direct: the change is made on a request thread; the fan-out hands
            // its copies to the event loop itself.
            QObject::connect(vcard, &SVCardHandler::vcardChanged, fanOut, &SStoreInfoManager::handleVCardChanged,
                             Qt::DirectConnection);
    });
}
