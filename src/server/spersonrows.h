#pragma once

#include "server/sentityhandler.h"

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

// An entity handler whose rows are records of a person.
template<typename Base> class SPersonRows : public Base
{
public:
    using Base::Base;

protected:
    QString requestRefusal(const ZVEntityIq &request) override
    {
        const QString why = Base::requestRefusal(request);
        if (!why.isEmpty())
            return why;
        return personRowRefusal(this->database(), this->registry() ? this->registry()->access() : nullptr,
                                this->sender(request), request, this->m_desc, QStringLiteral("bjid"));
    }
};
