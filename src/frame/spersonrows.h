#pragma once

#include <QList>

#include "frame/sentityhandler.h"

class SStoreAccess;

// Whose a record of a person is (a file record, an upload token, settings,
// a coupon, a QR code, an identity, a coordinate, a caller id: the tables
// of ZVOwnerNames), decided once for the write and the read: the sender
// reaches the person a record names by the same condition that limits
// every read of the table (ZVStationViews::senderRowCondition, which the
// station views and the gets by key apply), evaluated by the database on
// the name the row names. No compare of names in C++ stands beside it.
struct SPersonOwner
{
    // The account as the record is stored: the bare JID named (what
    // follows a '/' is a stream's resource, no part of the account), in the
    // spelling the database keeps for the account when the sender reaches
    // it; the bare JID as named otherwise, and when no account has that
    // name. Empty when the row names no one.
    QString owner;
    bool reached = false;  // the sender reads the records of `owner`
    bool isSender = false; // `owner` is the sender's own account
    // A stored record that a key of the row finds: its person, and the same
    // two for it; and whether stores made it of which the sender is no
    // member or station (ZVOwnerNames::madeElsewhere: never for a table
    // whose records' makers are not kept).
    struct Stored
    {
        QString person;
        bool reached = false;
        bool isSender = false;
        bool madeElsewhere = false;
    };
    QList<Stored> stored;
    QString error; // the database's text when the look-up failed

    // A key of a stored record: each of its columns with the value sent.
    using Key = QList<QPair<QString, QString>>;

    // The decision for a row of `table` that names `named`, and for the
    // stored records its keys find (`storedBy`: column and value of each
    // key the row carries, each a key of one column). One statement at
    // most; none for the sender's own name and a name decided already in
    // this request, without keys. Operators and open store access reach
    // every person.
    static SPersonOwner of(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                           const QString &table, const QString &named,
                           const QList<QPair<QString, QString>> &storedBy = {});
    // The same with keys of several columns (a setting's account and name).
    static SPersonOwner ofKeys(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                               const QString &table, const QString &named, const QList<Key> &storedBy);
    // Forgets what the calling thread decided for an earlier request.
    static void forget();
};

// What the row check of a set of records of a person looks at.
enum class SPersonRule {
    // The person a row names (one the sender reaches) and the stored record
    // its key finds (one of a person the sender reaches, made by none of
    // the stores the sender is not in).
    Whole,
    // Only who made the stored record: the entity checks the persons
    // itself (caller ids: the stores they belong to).
    MadeOnly,
};

// Why the sender may not write one row of a set of such records (`index`:
// its place in the request): it names no person, a person the sender does
// not reach, or its key finds a stored record of such a person (whose
// person the text does not name), or one that a store the sender is not in
// made, the sender not being its person (`rule` says which of these are
// looked at). `condition` receives bad-request, forbidden, or the failure
// of a look-up. Empty when it may.
//
// Where the sender is checked, a row is written with a plain INSERT first
// (SEntityHandler::writeRow): a key that is taken sends the row to this
// check again, inside the write, once the failed INSERT holds the stored
// record. The stored record is read there, and only there (the answer of
// the row's check after the write reads what that read found): a record
// stored by another request between the two is judged all the same.
QString personRowWriteRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const ZVItem &row, int index, const SEntityDesc &desc, const QString &personAttr,
                              QXmppStanza::Error::Condition *condition, SPersonRule rule = SPersonRule::Whole);

// Marks the write of one row for personRowWriteRefusal, while it lives.
class SPersonRowWrite
{
public:
    SPersonRowWrite();
    ~SPersonRowWrite();
    SPersonRowWrite(const SPersonRowWrite &) = delete;
    SPersonRowWrite &operator=(const SPersonRowWrite &) = delete;
};

// After a row of `desc` was written (`ran`: the statement that wrote it):
// where it was stored new by a sender the rule applies to, the stores that
// made it are recorded (ZVOwnerNames::recordMakers), in the write's
// transaction. False when that failed: the record is taken away again, and
// `ran` holds the statement that failed.
bool personRowMade(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender, const ZVItem &row,
                   const SEntityDesc &desc, QSqlQuery &ran);

// An entity handler whose rows are records of a person. A get reads the
// records of the persons the sender reaches, and finds no other
// (SEntityDesc::readsAsViews). A set is checked row by row: a refused row
// is that row's error, the others are written. A record a store made is
// that store's: another store that reaches its person neither changes nor
// deletes it (see ZVOwnerNames::madeElsewhere).
template<typename Base, SPersonRule Rule = SPersonRule::Whole> class SPersonRows : public Base
{
public:
    using Base::Base;

protected:
    QString rowRefusal(const ZVEntityIq &request, const ZVItem &row, int index,
                       QXmppStanza::Error::Condition *condition) override
    {
        const QString why = Base::rowRefusal(request, row, index, condition);
        if (!why.isEmpty())
            return why;
        return personRowWriteRefusal(this->database(), personAccess(), this->sender(request), row, index, this->m_desc,
                                     this->personAttr(), condition, Rule);
    }
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override
    {
        const SPersonRowWrite writing;
        return Base::writeRow(row, upsert, request)
            && personRowMade(this->database(), personAccess(), this->sender(request), row, this->m_desc, upsert);
    }

private:
    const SStoreAccess *personAccess() { return this->registry() ? this->registry()->access() : nullptr; }
};
