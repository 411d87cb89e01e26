#pragma once

#include <QDomElement>

#include "messaging/zvchatstanzas.h"
#include "frame/sentityhandler.h"
#include "frame/sidsearchhandler.h"

class SStoreAccess;

// Chat threads, their members, messages with a read status per member, and
// per-store online flags. Access rules (the sender is the authenticated
// bare JID):
// - a thread's participants are its owner and its member rows; only they
//   read or change the thread, read or write its members, post to it and
//   read its messages;
// - an account becomes a member by its own row, or by one written by
//   someone of its stores; another's row naming an account of no store is
//   an invitation, which that account takes up by writing its own row;
// - the author of a message is its sender;
// - a read status is written only by the member it belongs to, and read by
//   that member or a participant of the message's thread;
// - online flags belong to the user named in them, within a store the
//   sender belongs to.

namespace SChat {
// Whether the account is the owner of the thread or one of its members.
bool isParticipant(const QSqlDatabase &db, const QString &threadId, const QString &bareJid);
// The bare JIDs of a thread's member rows; false when they could not be read.
bool members(const QSqlDatabase &db, const QString &threadId, QStringList *out);
// The thread of a stored message; a null text when there is none.
QString threadOfMessage(const QSqlDatabase &db, const QString &messageId);
// Whether the database takes the two names for one account (the tables
// compare names as utf8mb3_general_ci does); false when it cannot tell.
bool sameAccount(const QSqlDatabase &db, const QString &a, const QString &b);
// Whether the account holds an invitation to the thread.
bool isInvited(const QSqlDatabase &db, const QString &threadId, const QString &bareJid);
// What `who` may make of `account` by naming it in a thread (a member or
// the owner): Member when the account is itself, or belongs to a store that
// `who` belongs to too (or `access` is missing, open, or `who` reads every
// store); NoStore for an account of no store, which joins by its own row
// only; OtherStore (with `why`) for an account of a store `who` does not
// belong to, which likewise joins a thread by its own row alone; Refused
// (with `why`) when its stores cannot be read.
enum class StoreGrant { Member, NoStore, OtherStore, Refused };
StoreGrant storeGrant(const QSqlDatabase &db, const SStoreAccess *access, const QString &who, const QString &account,
                      QString *why);
}

// A chat entity on the shared frame: its own guard (who takes part in a
// thread, whose status or flag a row is) is the frame's refusal. The
// handler is shared by every request thread: what belongs to one request
// travels in the calls, never in a member.
class SChatEntityHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    // Writes one row; a row the database took goes on to `written` with
    // the request that wrote it.
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    // What follows a written row (its key, copies to others), before it
    // goes into the reply; nothing by default.
    virtual void written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request);
};

class SThreadHandler : public SChatEntityHandler
{
    Q_OBJECT
public:
    using SChatEntityHandler::SChatEntityHandler;

Q_SIGNALS:
    void threadChanged(ZVThreadIq &iq);

protected:
    // Besides the participants' rule: a thread's owner is a tie like a
    // member row, named by itself or by someone of its stores (an account of
    // no store only once it is a member by its own row); the owner of a
    // stored thread stays as it is.
    QString requestRefusal(const ZVEntityIq &request) override;
    // The owner as the database keeps the account; a name of no account is refused.
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    void written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
};

class SThreadRosterHandler : public SChatEntityHandler
{
    Q_OBJECT
public:
    using SChatEntityHandler::SChatEntityHandler;

    // Sends one written member row to the other members of its thread.
    void notifyMembers(const QString &id, const QString &sender, const ZVItem &row);

Q_SIGNALS:
    void threadRosterChanged(ZVThreadRosterIq &iq);

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    // The member as the database keeps the account; a name of no account is refused.
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;

private:
    // What the sender's row makes of the account it names.
    enum class Grant { Member, Invitation, Refused };
    Grant grantOf(const QSqlDatabase &db, const QString &who, const ZVItem &row, QString *why) const;
    // Keeps the row as the named account's invitation and tells that
    // account; false when the write failed (`write` holds it).
    bool invite(const ZVItem &row, QSqlQuery &write, const ZVEntityIq &request);
};

class SMessageHandler : public SChatEntityHandler
{
    Q_OBJECT
public:
    using SChatEntityHandler::SChatEntityHandler;

    // Pushes one stored message to the thread's other members and records
    // "NEW" for each of them and "READ" for the author.
    void fanOut(const QString &requestId, const QString &author, const ZVItem &row);

Q_SIGNALS:
    void messageChanged(ZVMessageIq &iq);

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    void written(ZVItem &row, const QSqlQuery &query, const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
};

// Message ids found by a station's search text. The text reads the
// messages of the threads the sender takes part in (the station views reach
// them through its threads), so what it answers needs no second look.
class SMessageSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    SMessageSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent);
};

class SMessageStatusHandler : public SChatEntityHandler
{
    Q_OBJECT
public:
    using SChatEntityHandler::SChatEntityHandler;

    // Upserts one (bjid, message id) status row; failures are logged.
    bool saveStatus(const QString &bjid, const QString &messageId, const QString &threadId, const QString &status);

Q_SIGNALS:
    void messageStatusChanged(ZVMessageStatusIq &iq);

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    // A status written names the thread of its message (bad-request).
    QString valuesRefusal(const ZVEntityIq &request, const QList<ZVItem> &rows) override;
    void announce(ZVEntityIq &reply) override;
};

class SMyOnlineHandler : public SChatEntityHandler
{
    Q_OBJECT
public:
    using SChatEntityHandler::SChatEntityHandler;

Q_SIGNALS:
    void myOnlineChanged(ZVMyOnlineIq &iq);

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
};
