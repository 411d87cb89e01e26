#include "messaging/schathandlers.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"

namespace SChat {
bool isParticipant(const QSqlDatabase &db, const QString &threadId, const QString &bareJid)
{
    if (threadId.isEmpty() || bareJid.isEmpty())
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT owner FROM thread_tb WHERE id=?"));
    q.addBindValue(threadId);
    if (q.exec() && q.next() && SStoreAccess::bare(q.value(0).toString()) == bareJid)
        return true;
    QSqlQuery m(db);
    m.prepare(QStringLiteral("SELECT 1 FROM thread_roster_tb WHERE thread_id=? AND bjid=?"));
    m.addBindValue(threadId);
    m.addBindValue(bareJid);
    return m.exec() && m.next();
}

bool members(const QSqlDatabase &db, const QString &threadId, QStringList *out)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT bjid FROM thread_roster_tb WHERE thread_id=?"));
    q.addBindValue(threadId);
    if (!q.exec())
        return false;
    while (q.next())
        *out << q.value(0).toString();
    return true;
}

QString threadOfMessage(const QSqlDatabase &db, const QString &messageId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT thread_id FROM message_tb WHERE id=?"));
    q.addBindValue(messageId);
    if (q.exec() && q.next())
        return q.value(0).isNull() ? QString(QLatin1String("")) : q.value(0).toString();
    return QString();
}

bool sameAccount(const QSqlDatabase &db, const QString &a, const QString &b)
{
    return SStoreAccess::sameName(db, a, b);
}

bool isInvited(const QSqlDatabase &db, const QString &threadId, const QString &bareJid)
{
    if (threadId.isEmpty() || bareJid.isEmpty())
        return false;
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT 1 FROM thread_invite_tb WHERE thread_id=? AND bjid=?"));
    q.addBindValue(threadId);
    q.addBindValue(bareJid);
    return q.exec() && q.next();
}

StoreGrant storeGrant(const QSqlDatabase &db, const SStoreAccess *access, const QString &who, const QString &account,
                      QString *why)
{
    if (!access || access->readsEveryStore(who) || sameAccount(db, account, who))
        return StoreGrant::Member;
    QSqlQuery stores = zvPrepared(db, QStringLiteral("SELECT s FROM (%1) m")
                                          .arg(ZVStationViews::memberStores(QStringLiteral("?"))
                                                   .replace(QStringLiteral("`{db}`."), QString())));
    const int marks = stores.lastQuery().count(QLatin1Char('?'));
    for (int i = 0; i < marks; ++i)
        stores.addBindValue(account);
    if (!stores.exec()) {
        qDebug() << "thread members refused: the stores of" << account << "cannot be read";
        *why = QStringLiteral("the member's stores cannot be read");
        return StoreGrant::Refused;
    }
    bool ofStore = false, granted = false;
    while (stores.next() && !granted) {
        const QString store = stores.value(0).toString();
        // The account itself is one row of the list: a store only when
        // something names it so.
        if (store == account) {
            QSqlQuery isStore = zvPrepared(db, QStringLiteral(
                "SELECT 1 FROM store_tb WHERE store = ? UNION ALL SELECT 1 FROM station_tb WHERE store = ? "
                "UNION ALL SELECT 1 FROM store_employee_tb WHERE store = ? LIMIT 1"));
            for (int i = 0; i < 3; ++i)
                isStore.addBindValue(store);
            if (!(isStore.exec() && isStore.next()))
                continue;
        }
        ofStore = true;
        granted = access->isMember(db, who, store);
    }
    if (!ofStore)
        return StoreGrant::NoStore;
    if (granted)
        return StoreGrant::Member;
    *why = QStringLiteral("a member of a store joins a thread by itself or through its store");
    return StoreGrant::OtherStore;
}
}

// ---------------------------------------------------------------- the chat frame

bool SChatEntityHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    if (!SEntityHandler::writeRow(row, upsert, request))
        return false;
    written(row, upsert, request);
    return true;
}

void SChatEntityHandler::written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request)
{
    Q_UNUSED(row)
    Q_UNUSED(query)
    Q_UNUSED(request)
}

// ---------------------------------------------------------------- threads

// An existing thread is read or changed only by its participants; a thread
// written names its owner (an empty or blank one could never be opened). A
// get reads the threads the sender takes part in alone (readsAsViews):
// another's thread is answered as one that is not there.
QString SThreadHandler::requestRefusal(const ZVEntityIq &request)
{
    if (request.type() != QXmppIq::Set && m_desc.readsAsViews)
        return QString();
    const QString who = sender(request);
    for (const ZVItem &r : request.itemsRef()) {
        if (request.type() == QXmppIq::Set) {
            const QString owner = r.value(QStringLiteral("owner"));
            if (owner.trimmed().isEmpty() || owner != owner.trimmed()) {
                qDebug() << "thread refused:" << who << "without an owner";
                return QStringLiteral("a thread names its owner");
            }
        }
        const QString id = r.value(QStringLiteral("id"));
        QString storedOwner;
        if (!id.isEmpty()) {
            QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT owner FROM thread_tb WHERE id=?"));
            q.addBindValue(id);
            if (q.exec() && q.next()) {
                storedOwner = q.value(0).toString();
                if (!SChat::isParticipant(database(), id, who)) {
                    qDebug() << "thread refused:" << who << id;
                    return QStringLiteral("not a participant of the thread");
                }
            }
        }
        if (request.type() != QXmppIq::Set)
            continue;
        // The owner takes part in the thread: named by itself, by someone of
        // its stores, or (an account of no store) once it is a member by its
        // own row. The owner a stored thread has stays.
        const QString owner = SStoreAccess::bare(r.value(QStringLiteral("owner")));
        if (!storedOwner.isEmpty() && SChat::sameAccount(database(), owner, storedOwner))
            continue;
        QString why;
        switch (SChat::storeGrant(database(), registry() ? registry()->access() : nullptr, who, owner, &why)) {
        case SChat::StoreGrant::Member:
            continue;
        case SChat::StoreGrant::NoStore:
            if (!id.isEmpty() && SChat::isParticipant(database(), id, owner))
                continue;
            why = QStringLiteral("an account of no store owns a thread by itself");
            break;
        case SChat::StoreGrant::OtherStore:
        case SChat::StoreGrant::Refused:
            break;
        }
        qDebug() << "thread refused:" << who << "naming" << owner << "its owner -" << why;
        return why;
    }
    return QString();
}

bool SThreadHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    bool failed = false;
    const QString owner = SStoreAccess::storedAccount(database(), row.value(QStringLiteral("owner")), &failed);
    if (owner.isEmpty()) {
        qDebug() << "thread refused:" << sender(request) << "owner" << row.value(QStringLiteral("owner"))
                 << (failed ? "cannot be read" : "is no account");
        return refuseRow(failed ? QStringLiteral("thread refused: the owner's account cannot be read")
                                : QStringLiteral("thread refused: the owner is no account"));
    }
    row.setValue(QStringLiteral("owner"), owner);
    return true;
}

// The owner named in a written row gets a copy.
void SThreadHandler::written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request)
{
    Q_UNUSED(query)
    const QString owner = row.value(QStringLiteral("owner"));
    if (owner == request.from())
        return;
    ZVThreadIq copy(&m_desc.wire);
    copy.setType(QXmppIq::Result);
    copy.setId(request.id());
    copy.setTo(owner);
    copy.addItem(row);
    m_server->sendAnywhere(copy);
}

void SThreadHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT threadChanged(reply);
}

// ---------------------------------------------------------------- thread members

// Only participants of a thread read or write its members; an account
// invited to a thread writes its own row to join it.
QString SThreadRosterHandler::requestRefusal(const ZVEntityIq &request)
{
    const QString who = sender(request);
    const QSqlDatabase db = database();
    for (const ZVItem &r : request.itemsRef()) {
        const QString thread = r.value(QStringLiteral("thread_id"));
        if (!SChat::isParticipant(db, thread, who)) {
            const bool accepts = request.type() == QXmppIq::Set
                && SChat::sameAccount(db, SStoreAccess::bare(r.value(QStringLiteral("bjid"))), who)
                && SChat::isInvited(db, thread, who);
            if (!accepts) {
                qDebug() << "thread members refused:" << who << thread;
                return QStringLiteral("not a participant of the thread");
            }
        }
        if (request.type() != QXmppIq::Set)
            continue;
        QString why;
        if (grantOf(db, who, r, &why) == Grant::Refused)
            return why;
    }
    return QString();
}

// Membership is granted by the member's side, never by the thread alone:
// - the sender's own row makes it a member (of a thread it takes part in
//   or was invited to);
// - an account that belongs to a store is made a member by someone who
//   belongs to one of its stores;
// - any other account (of no store, or of stores the sender does not
//   belong to) is its own side: another's row naming it is an invitation,
//   kept apart from the members (it reads nothing of the thread, gets none
//   of its messages, and no member sees its online flag) until the account
//   writes its own row.
// A row already stored is a member's, whose status the thread's
// participants change as before (a thread that spans stores included).
// Operators (and open store access) write members as they are.
SThreadRosterHandler::Grant SThreadRosterHandler::grantOf(const QSqlDatabase &db, const QString &who,
                                                          const ZVItem &row, QString *why) const
{
    const SStoreAccess *access = registry() ? registry()->access() : nullptr;
    const QString member = SStoreAccess::bare(row.value(QStringLiteral("bjid")));
    switch (SChat::storeGrant(db, access, who, member, why)) {
    case SChat::StoreGrant::Member:
        return Grant::Member;
    case SChat::StoreGrant::Refused:
        return Grant::Refused;
    case SChat::StoreGrant::NoStore:
    case SChat::StoreGrant::OtherStore:
        why->clear();
        break;
    }
    QSqlQuery stored = zvPrepared(db, QStringLiteral("SELECT 1 FROM thread_roster_tb WHERE thread_id=? AND bjid=?"));
    stored.addBindValue(row.value(QStringLiteral("thread_id")));
    stored.addBindValue(member);
    if (!stored.exec()) {
        qDebug() << "thread members refused: the member row of" << member << "cannot be read";
        *why = QStringLiteral("the member row cannot be read");
        return Grant::Refused;
    }
    return stored.next() ? Grant::Member : Grant::Invitation;
}

bool SThreadRosterHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    bool failed = false;
    const QString member = SStoreAccess::storedAccount(database(), row.value(QStringLiteral("bjid")), &failed);
    if (member.isEmpty()) {
        qDebug() << "thread members refused:" << sender(request) << "member" << row.value(QStringLiteral("bjid"))
                 << (failed ? "cannot be read" : "is no account");
        return refuseRow(failed ? QStringLiteral("thread members refused: the member's account cannot be read")
                                : QStringLiteral("thread members refused: the member is no account"));
    }
    row.setValue(QStringLiteral("bjid"), member);
    return true;
}

// A row the sender may write as a member's goes to the members (and on to
// them all); one naming an account the sender may only invite is kept as
// its invitation, told to that account alone.
bool SThreadRosterHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    QString why;
    switch (grantOf(database(), sender(request), row, &why)) {
    case Grant::Refused:
        return refuseReach(why);
    case Grant::Invitation:
        return invite(row, upsert, request);
    case Grant::Member:
        break;
    }
    return SChatEntityHandler::writeRow(row, upsert, request);
}

bool SThreadRosterHandler::invite(const ZVItem &row, QSqlQuery &write, const ZVEntityIq &request)
{
    const QSqlDatabase db = database();
    const QString member = SStoreAccess::bare(row.value(QStringLiteral("bjid")));
    write = zvPrepared(db, QStringLiteral(
        "INSERT INTO thread_invite_tb (thread_id, bjid, status, invited_by) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE status = VALUES(status), invited_by = VALUES(invited_by)"));
    write.addBindValue(row.value(QStringLiteral("thread_id")));
    write.addBindValue(member);
    write.addBindValue(row.value(QStringLiteral("status")));
    write.addBindValue(sender(request));
    if (!write.exec())
        return false;
    qDebug() << "thread members:" << sender(request) << "invites" << member << "to" << row.value(QStringLiteral("thread_id"));
    const QString account = SStoreAccess::storedAccount(db, member);
    ZVThreadRosterIq note(&ZVChatWire::threadRoster());
    note.setType(QXmppIq::Result);
    note.setId(request.id());
    note.setFrom(request.from());
    note.addItem(row);
    m_server->sendToEachAnywhere(note, {account.isEmpty() ? member : account});
    return true;
}

void SThreadRosterHandler::written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request)
{
    Q_UNUSED(query)
    notifyMembers(request.id(), request.from(), row);
}

void SThreadRosterHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT threadRosterChanged(reply);
}

void SThreadRosterHandler::notifyMembers(const QString &id, const QString &sender, const ZVItem &row)
{
    QStringList members;
    if (!SChat::members(database(), row.value(QStringLiteral("thread_id")), &members))
        return;
    members.removeAll(sender);
    ZVThreadRosterIq note(&ZVChatWire::threadRoster());
    note.setType(QXmppIq::Result);
    note.setId(id);
    note.setFrom(sender);
    note.addItem(row);
    m_server->sendToEachAnywhere(note, members);
}

// ---------------------------------------------------------------- messages

// Only participants of a thread post to it or read its stored messages. A
// get reads the messages of the threads the sender takes part in alone
// (readsAsViews): another's message is answered as one that is not there.
QString SMessageHandler::requestRefusal(const ZVEntityIq &request)
{
    if (request.type() != QXmppIq::Set && m_desc.readsAsViews)
        return QString();
    const QString who = sender(request);
    for (const ZVItem &r : request.itemsRef()) {
        if (request.type() == QXmppIq::Set) {
            if (!SChat::isParticipant(database(), r.value(QStringLiteral("thread_id")), who)) {
                qDebug() << "message refused:" << who << "to thread" << r.value(QStringLiteral("thread_id"));
                return QStringLiteral("not a participant of the thread");
            }
            continue;
        }
        const QString thread = SChat::threadOfMessage(database(), r.value(QStringLiteral("id")));
        if (!thread.isNull() && !SChat::isParticipant(database(), thread, who)) {
            qDebug() << "message refused:" << who << r.value(QStringLiteral("id"));
            return QStringLiteral("not a participant of the thread");
        }
    }
    return QString();
}

// The author is the sender; every row is a new message with a new key.
bool SMessageHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    row.setValue(QStringLiteral("from"), sender(request));
    row.remove(QStringLiteral("id"));
    return true;
}

void SMessageHandler::written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request)
{
    row.setValue(QStringLiteral("id"), query.lastInsertId().toString());
    fanOut(request.id(), sender(request), row);
}

void SMessageHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT messageChanged(reply);
}

void SMessageHandler::fanOut(const QString &requestId, const QString &author, const ZVItem &row)
{
    QStringList members;
    if (!SChat::members(database(), row.value(QStringLiteral("thread_id")), &members))
        return;
    QStringList recipients;
    for (const QString &m : members)
        if (m != author)
            recipients << m;
    ZVMessageIq push(&ZVChatWire::message());
    push.setType(QXmppIq::Result);
    push.setId(requestId);
    push.setFrom(author);
    push.addItem(row);
    // One stanza, serialised once, to every member with a stream, here or
    // on another process.
    m_server->sendToEachAnywhere(push, recipients);
    SMessageStatusHandler *statuses = registry() ? registry()->handlerAs<SMessageStatusHandler>(QStringLiteral("SMessageStatus"))
                                                 : nullptr;
    if (!statuses)
        return;
    for (const QString &m : members)
        statuses->saveStatus(m, row.value(QStringLiteral("id")), row.value(QStringLiteral("thread_id")),
                             m == author ? QStringLiteral("READ") : QStringLiteral("NEW"));
}

SMessageSearchHandler::SMessageSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SIdSearchHandler(server, personManager, parent, genericDesc(QStringLiteral("urn:xmpp:zvmessagesearch"),
                                                                  QStringLiteral("message_tb")))
{
}

// ---------------------------------------------------------------- read status

bool SMessageStatusHandler::saveStatus(const QString &bjid, const QString &messageId, const QString &threadId,
                                       const QString &status)
{
    ZVItem row;
    row.setValue(QStringLiteral("bjid"), bjid);
    row.setValue(QStringLiteral("message_id"), messageId);
    row.setValue(QStringLiteral("thread_id"), threadId);
    row.setValue(QStringLiteral("status"), status);
    const QSqlDatabase db = database();
    QSqlQuery q = zvPrepared(db, m_upsert);
    bindRow(q, m_desc.table, m_placeholders, row, db);
    if (q.exec())
        return true;
    logWriteFailure(m_desc.failureLabel, q);
    return false;
}

// Anyone in the thread may see who has read a message; only the member
// itself marks its own status, for a message of a thread it takes part in.
QString SMessageStatusHandler::requestRefusal(const ZVEntityIq &request)
{
    const QString who = sender(request);
    for (const ZVItem &r : request.itemsRef()) {
        // Refused for what it lacks (see valuesRefusal).
        if (request.type() == QXmppIq::Set && r.value(QStringLiteral("thread_id")).isEmpty())
            continue;
        const QString bjid = r.value(QStringLiteral("bjid"));
        bool allowed = bjid == who;
        const QString thread = SChat::threadOfMessage(database(), r.value(QStringLiteral("message_id")));
        if (allowed && request.type() == QXmppIq::Set) {
            // The status of a stored message, filed under that message's
            // thread, by one of its participants.
            allowed = !thread.isNull() && SChat::isParticipant(database(), thread, who)
                && r.value(QStringLiteral("thread_id")) == thread;
        } else if (!allowed && request.type() == QXmppIq::Get) {
            allowed = !thread.isNull() && SChat::isParticipant(database(), thread, who);
        }
        if (!allowed) {
            qDebug() << "message status refused:" << who << bjid << r.value(QStringLiteral("message_id"));
            return QStringLiteral("not the sender's status");
        }
    }
    return QString();
}

QString SMessageStatusHandler::valuesRefusal(const ZVEntityIq &request, const QList<ZVItem> &rows)
{
    for (int i = 0; i < rows.size(); ++i) {
        if (!rows.at(i).value(QStringLiteral("thread_id")).isEmpty())
            continue;
        return QStringLiteral("value refused: thread_id of %1 is missing: a read status names the thread of its "
                              "message")
            .arg(rowName(rows.at(i), i, m_desc.keyAttrs));
    }
    return SChatEntityHandler::valuesRefusal(request, rows);
}

void SMessageStatusHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT messageStatusChanged(reply);
}

// ---------------------------------------------------------------- online flags

// A flag is set only by the user it names.
QString SMyOnlineHandler::requestRefusal(const ZVEntityIq &request)
{
    if (request.type() != QXmppIq::Set)
        return QString();
    const QString who = sender(request);
    for (const ZVItem &r : request.itemsRef()) {
        if (r.value(QStringLiteral("bjid")) != who) {
            qDebug() << "online flag refused:" << who << r.value(QStringLiteral("bjid"));
            return QStringLiteral("not the sender's flag");
        }
    }
    return QString();
}

void SMyOnlineHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT myOnlineChanged(reply);
}
