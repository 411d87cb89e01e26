#pragma once

#include <QSqlError>

#include "staff/staffdescs.h"

// A staff entity on the standard frame: its description by extension name
// and the way it logs a refused row.
class SStaffHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SStaffHandler(SHost *server, SPersonManager *personManager, QObject *parent, const QString &extension);

protected:
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    void announce(ZVEntityIq &reply) override;
    // Logs a refused row in the entity's form; secret values never reach the log.
    void logFailure(const QSqlQuery &query) const;
    // Puts a failed write into the reply's <error>, its secrets masked.
    void failWrite(ZVEntityIq &reply, const QSqlQuery &query) const;
    void failWrite(ZVEntityIq &reply, const QSqlError &failure) const;
    // Texts that must not appear in a log line (set for the row being
    // written, cleared once the set is answered): the request thread's own.
    static thread_local QStringList m_secrets;

private:
    StaffFailureLog m_failureLog;
};

// Staff entities with nothing of their own: the description does it all.
using SGroupHandler = SStaffHandler;
using SUserGroupHandler = SStaffHandler;
using SGroupAuthorHandler = SStaffHandler;
using SSuperUserHandler = SStaffHandler;
using SQRCodeHandler = SStaffHandler;
using SIdentHandler = SStaffHandler;

// Employees: a store never enrols another store, an owner of another store
// or a station of another store (the account itself and operators may), and
// an enrolment written records whether its tie is agreed (the account, its
// creator or an operator wrote it: see SStoreAccess::noteTie).
class SEmployeeHandler : public SStaffHandler
{
    Q_OBJECT
public:
    using SStaffHandler::SStaffHandler;

protected:
    bool allowsWrite(const ZVEntityIq &request, QString *why) override;
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
};

// Pages: a new page records the time of its first write in both date columns.
class SPageHandler : public SStaffHandler
{
    Q_OBJECT
public:
    using SStaffHandler::SStaffHandler;

protected:
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
};

// Social-security numbers: answered only to the store that holds them (the
// store itself or its owner) and to the person they belong to; never
// forwarded, never logged.
class SUserSsnHandler : public SStaffHandler
{
    Q_OBJECT
public:
    using SStaffHandler::SStaffHandler;

    // Whether the sender may read the number of `person` held by `store`.
    bool mayRead(const QString &sender, const QString &store, const QString &person) const;

protected:
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    // A set answers its rows without the number sent, written or not.
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
};

// Page grants of single users: every row is written under the query's
// store, and a grant that another store already holds is not overwritten.
// The grant's key names no store, so two stores may write it at once: the
// write itself only changes a grant of the row's store, and what it left
// tells whether the grant was another store's.
class SAuthorHandler : public SStaffHandler
{
    Q_OBJECT
public:
    SAuthorHandler(SHost *server, SPersonManager *personManager, QObject *parent, const QString &extension);

protected:
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;

    // The row being written (on this request thread) names a grant that
    // another store (or no store) holds.
    static thread_local bool m_heldElsewhere;
};

// Login cards and codes: a number is held by at most one user of a store. A
// row whose number another user of its store holds is echoed with a refusal
// text in place of the number; one that its own user already holds is echoed
// and not written. A set's answer and its forwarded copy never carry the
// number sent (the store's get still answers the numbers: stations sign
// staff in with them). Who holds a number is read and the row written in one
// transaction that first locks the store's account row, so two writers of a
// store's numbers take turns (see claimNumber).
class SUserTokenHandler : public SStaffHandler
{
    Q_OBJECT
public:
    SUserTokenHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                      const QString &extension);

protected:
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void rowRefused(const ZVItem &row, ZVEntityIq &reply) override;
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;

    // What the look-up of a row's number found: no one else holds it (the
    // row is written), its own user does, another user of the store does,
    // or the look-up failed.
    enum class Outcome { Free, Held, Used, Failed };
    // Inside the open transaction: locks the row's store and reads who
    // holds its number.
    Outcome claimNumber(ZVItem &row, QSqlError *failure);

    bool m_isCode;
    QString m_numberAttr;
    QString m_usedText;
    QString m_check;
    // The look-up of the row being written (on this request thread), and
    // why it or its transaction failed when the write itself did not.
    static thread_local Outcome m_outcome;
    static thread_local QSqlError m_failure;
};

using SUserCardHandler = SUserTokenHandler;
using SUserCodeHandler = SUserTokenHandler;
