#pragma once

#include <QDomElement>

#include "server/sentityhandler.h"
#include "server/shandler.h"
#include "server/sidsearchhandler.h"

class ZVRelationIq;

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
// store), versioned per kind when the stanza asks for it.
class SRelationHandler : public SHandler
{
    Q_OBJECT
public:
    SRelationHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

Q_SIGNALS:
    void relationChanged(ZVRelationIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVRelationIq &request);
    void set(ZVRelationIq &request);
};

// The relation id search (with a creation-time period) and the look-up of
// the active right-hand sides of a left-hand side.
class SRelationSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    SRelationSearchHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    QStringList rhsIds(const QString &lhs, const QString &kind, const QString &store);
};

SSearchDesc metaSearchDesc();
