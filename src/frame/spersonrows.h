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
    // two for it.
    struct Stored
    {
        QString person;
        bool reached = false;
        bool isSender = false;
    };
    QList<Stored> stored;
    QString error; // the database's text when the look-up failed

    // The decision for a row of `table` that names `named`, and for the
    // stored records its keys find (`storedBy`: column and value of each
    // key the row carries). One statement at most; none for the sender's
    // own name and a name decided already in this request, without keys.
    // Operators and open store access reach every person.
    static SPersonOwner of(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                           const QString &table, const QString &named,
                           const QList<QPair<QString, QString>> &storedBy = {});
    // Forgets what the calling thread decided for an earlier request.
    static void forget();
};

// Why the sender may not write one row of a set of such records (`index`:
// its place in the request): it names no person, a person the sender does
// not reach, or its key finds a stored record of such a person (whose
// person the text does not name). `condition` receives bad-request,
// forbidden, or the failure of a look-up. Empty when it may.
QString personRowWriteRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const ZVItem &row, int index, const SEntityDesc &desc, const QString &personAttr,
                              QXmppStanza::Error::Condition *condition);

// An entity handler whose rows are records of a person. A get reads the
// records of the persons the sender reaches, and finds no other
// (SEntityDesc::readsAsViews). A set is checked row by row: a refused row
// is that row's error, the others are written.
template<typename Base> class SPersonRows : public Base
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
        return personRowWriteRefusal(this->database(), this->registry() ? this->registry()->access() : nullptr,
                                     this->sender(request), row, index, this->m_desc, this->personAttr(), condition);
    }
};
