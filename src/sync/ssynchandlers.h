#pragma once

#include <QDomElement>

#include "frame/sentityhandler.h"
#include "frame/shandler.h"
#include "frame/sidsearchhandler.h"

// Translations of a store in i18n_tb, versioned under "<store>/i18n_tb".
// A column that a row leaves out is written as an empty text.
class SI18nHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
};

// Generic metadata records in meta_tb, versioned under "<store>/meta_tb":
// the standard entity.
using SMetaHandler = SEntityHandler;

// Typed links between records in relation_tb: one row per (lhs, rhs, kind,
// store), read by a list of ids, versioned per kind when the request asks
// for it. The table has no key on the link, so the look-up of a link and
// its write are one transaction, after the store's account row is locked.
class SRelationHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    // Writes a row under the id of the newest stored row of the same link.
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    // In the row's transaction: locks the store's account row and gives the
    // row the id of the newest stored row of its link. False when a read
    // failed (the row is then not written).
    bool settleId(ZVItem &row);
    // A get answers is_versioned "1", a set the request's; a versioned
    // request reads (or raises) the version of each kind of its answered rows.
    void stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump) override;
};

// The relation id search (with a creation-time period) and the look-up of
// the active right-hand sides of a left-hand side.
class SRelationSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    SRelationSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    QStringList rhsIds(const QString &lhs, const QString &kind, const QString &store);
};
