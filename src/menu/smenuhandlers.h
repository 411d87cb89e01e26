#pragma once

#include <functional>

#include "menu/zvmenustanzas.h"
#include "server/sentityhandler.h"
#include "server/sidsearchhandler.h"

class QSqlQuery;

// Menu links, schedules, dine-in pages, modifiers and promotions are the
// standard handler on their descriptions (menu_entities.cpp).
using SMenuGroupHandler = SEntityHandler;
using SMenuScheduleHandler = SEntityHandler;
using SDineInPageMenuHandler = SEntityHandler;
using SModifierHandler = SEntityHandler;
using SCouponHandler = SEntityHandler;
using SProfileHandler = SEntityHandler;
using STimeRangeHandler = SEntityHandler;
using SDiscountHandler = SEntityHandler;
// The menu family's id searches: the station's statement after the guard.
using SMenuFamilySearchHandler = SIdSearchHandler;

// Menu items: one counter per kind next to the menu's total. Also the base
// of stock counts and menu-row documents: every row's version path has a
// counter of its own, and a row whose write fails is marked "ERROR" and
// filed in the change journal.
class SMenuHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    void stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    // The version map of a reply as indented JSON (path to counter, sorted by
    // path): the path of each row (first sight of each), then the store's
    // total, read or raised (bump) under the request's store.
    QString versionMap(const ZVEntityIq &request, const ZVEntityIq &reply,
                       const std::function<QString(const ZVItem &)> &rowPath, bool bump);
};

// Stock counts: plain writes, relative adjustments done inside the database,
// and one tracking row per written row. Changes reach other stations only
// through the counters.
class SQuantityHandler : public SMenuHandler
{
    Q_OBJECT
public:
    using SMenuHandler::SMenuHandler;

    // The amount an adjustment adds: the number of "ADJUST_QUANTITY" in the
    // action's JSON object, 0 otherwise.
    static double adjustAmount(const QString &action);

protected:
    void set(ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
    // Adds the row's amount to the stored count and re-reads the row.
    bool adjust(ZVItem &row);
};

// JSON documents keyed by (id, kind, store), versioned on request.
class SMenuRowsHandler : public SMenuHandler
{
    Q_OBJECT
public:
    using SMenuHandler::SMenuHandler;

protected:
    void get(ZVEntityIq &request) override;
    void stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump) override;
};
