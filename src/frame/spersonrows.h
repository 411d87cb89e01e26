#pragma once

#include "frame/sentityhandler.h"

class SStoreAccess;

// Records of a person (a coordinate, a QR code, an identity: rows that name
// an account in `bjid` and no store) are reached by id under the rule of the
// station views: the sender may read or write a record only when it reaches
// the person the record names (SStoreAccess::reachesPerson). A get checks
// the stored row of each id; a set checks the stored row of an existing id
// and the person the row names now. Operators and open access reach all.
//
// The refusal text when the request reaches someone the sender may not
// reach (logged with the sender), empty when it may.
QString personRowRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                         const ZVEntityIq &request, const SEntityDesc &desc, const QString &personAttr);

// Why the sender may not write one row of a set of such records (`index`:
// its place in the request): it names no person, a person the sender does
// not reach, or its key finds a stored record of such a person (whose
// person the text does not name). `condition` receives bad-request,
// forbidden, or the failure of a look-up. Empty when it may.
QString personRowWriteRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const ZVItem &row, int index, const SEntityDesc &desc, const QString &personAttr,
                              QXmppStanza::Error::Condition *condition);

// An entity handler whose rows are records of a person. A get of an entity
// that reads as the station views do (SEntityDesc::readsAsViews) reads the
// records of the persons the sender reaches, and finds no other; else a get
// that reaches another's record is refused as a whole. A set is checked row
// by row: a refused row is that row's error, the others are written.
template<typename Base> class SPersonRows : public Base
{
public:
    using Base::Base;

protected:
    QString requestRefusal(const ZVEntityIq &request) override
    {
        const QString why = Base::requestRefusal(request);
        if (!why.isEmpty() || request.type() == QXmppIq::Set || this->m_desc.readsAsViews)
            return why;
        return personRowRefusal(this->database(), this->registry() ? this->registry()->access() : nullptr,
                                this->sender(request), request, this->m_desc, QStringLiteral("bjid"));
    }
    QString rowRefusal(const ZVEntityIq &request, const ZVItem &row, int index,
                       QXmppStanza::Error::Condition *condition) override
    {
        const QString why = Base::rowRefusal(request, row, index, condition);
        if (!why.isEmpty())
            return why;
        return personRowWriteRefusal(this->database(), this->registry() ? this->registry()->access() : nullptr,
                                     this->sender(request), row, index, this->m_desc, QStringLiteral("bjid"),
                                     condition);
    }
};
