#pragma once

#include <functional>

#include "menu/zvmenustanzas.h"
#include "frame/sentityhandler.h"
#include "frame/sidsearchhandler.h"

class QSqlQuery;
class SStoreAccess;

// Menu links, schedules, dine-in pages and modifiers are the standard
// handler on their descriptions (menu_entities.cpp).
using SMenuGroupHandler = SEntityHandler;
using SMenuScheduleHandler = SEntityHandler;
using SDineInPageMenuHandler = SEntityHandler;
using SModifierHandler = SEntityHandler;

// The parts of a coupon (its profile, time range and discount) name no store
// or account. A part belongs to the first writer: of the part itself, or of
// a coupon that named its id (promotion_part_owner_tb), and to the stores
// that writer belonged to at that write (promotion_part_store_tb). The claim
// is one transaction, so of two writers at once one is first. A part of
// stores is reached by their members and stations of today alone, whoever
// wrote it; a part of an account of no store (or claimed before stores were
// kept) by that account and whom reaches it (a store it belongs to, an
// account of such a store). Any other part is answered as one that does not
// exist and is not written, and no coupon of that sender names it. A part
// stored before owners were kept follows the rule of old: it belongs to whom
// the coupons that name it belong. Operators and open access reach every
// part.
class SPromotionPartHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

    // The coupon column that names a part of `table` (empty for another table).
    static QString couponColumn(const QString &table);
    enum class Reach { New, Reached, Closed };
    // Whether `sender` reaches the part `id` of `table` (see above); a part
    // that is not stored is New when no coupon the sender does not reach
    // names it, Closed else.
    // With `claim`, a part that belongs to no one yet becomes the sender's.
    static Reach reach(const QSqlDatabase &db, const SStoreAccess &access, const QString &sender,
                       const QString &table, const QString &id, bool claim = false);

private:
    // Claims the part `id` of `table` for `who` unless it has an owner: the
    // owner row, and the stores `who` belongs to now. False when the claim
    // could not be made (the part is then reached by no one).
    static bool claimPart(const QSqlDatabase &db, const SStoreAccess &access, const QString &who,
                          const QString &table, const QString &id);

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
};

// Coupons: the standard handler, but a coupon names only parts the sender
// reaches or that no coupon names yet (it cannot take another's part).
class SCouponHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
};
using SProfileHandler = SPromotionPartHandler;
using STimeRangeHandler = SPromotionPartHandler;
using SDiscountHandler = SPromotionPartHandler;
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
    // An adjustment changes the stored count it names by id, in that
    // count's store: under the query's store it need not name one.
    bool needsStore(const ZVItem &row) const override;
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
