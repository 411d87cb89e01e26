#include "menu/smenuhandlers.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/spersonrows.h"

namespace {
SEntityDesc desc(const ZVStanzaDesc &wire, const char *table, const char *path = "")
{
    SEntityDesc d;
    d.wire = wire;
    d.table = QString::fromLatin1(table);
    d.path = QString::fromLatin1(path);
    return d;
}

// Menu items, stock counts and menu-row documents: generic rows read by
// their ids, the station's own creation time kept, a version map of their
// own (see SMenuHandler).
SEntityDesc storeRows(const ZVStanzaDesc &wire, const char *table, const char *path)
{
    SEntityDesc d = desc(wire, table, path);
    d.version = SEntityDesc::TextVersion;
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getMode = SEntityDesc::KeyList;
    d.stampCreatedOn = false;
    return d;
}

// Menu links and dine-in pages: no id, the store is part of the key, so an
// existing link belongs to the store it names.
SEntityDesc link(const ZVStanzaDesc &wire, const char *table, const char *label)
{
    SEntityDesc d = desc(wire, table);
    d.getKeys = QStringList{QStringLiteral("store")};
    d.newIdAttr.clear();
    d.keyAttrs.clear();
    d.failureLabel = QString::fromLatin1(label);
    return d;
}

// Promotion records: rows without a store, read and written by id (reached
// through the coupon's account, see SPromotionPartHandler); a requested id
// that is not stored turns the reply into an error.
SEntityDesc promotion(const ZVStanzaDesc &wire, const char *table)
{
    SEntityDesc d = desc(wire, table);
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getMissingIsError = true;
    d.storeAttr.clear();
    d.setReplyFrom = false;
    d.echoFailed = true;
    d.stampCreatedOn = false;
    return d;
}

const QStringList &menuFamily()
{
    static const QStringList t = {"menu_tb",       "menurows_tb", "quantity_tb",        "menu_schedule_tb",
                                  "menu_group_tb", "modifier_tb", "dineinpage_menu_tb", "coupon_tb",
                                  "profile_tb",    "time_range_tb", "discount_tb"};
    return t;
}

// The menu family's id searches; a period, where the stanza has one, is
// read but not applied.
SSearchDesc familySearch(const ZVSearchWire &wire)
{
    SSearchDesc d;
    d.wire = wire;
    d.shape = SSearchDesc::Plain;
    d.rule.tables = menuFamily();
    return d;
}
}

void registerMenuEntities(SEntityRegistry &registry)
{
    registry.addHandler<SMenuHandler>(QStringLiteral("SMenu"), [] {
        SEntityDesc d = storeRows(ZVMenuIq::wire(), "menu_tb", "/menu_tb");
        d.dateTimeOwnText = true;
        return d;
    }());
    registry.addHandler<SQuantityHandler>(QStringLiteral("SQuantity"), [] {
        SEntityDesc d = storeRows(ZVQuantityIq::wire(), "quantity_tb", "/quantity_tb");
        d.setReplyFrom = false;
        d.setReplyStore = false;
        return d;
    }());
    registry.addHandler<SMenuRowsHandler>(QStringLiteral("SMenuRows"), [] {
        SEntityDesc d = storeRows(ZVMenuRowsIq::wire(), "menurows_tb", "/menurows_tb");
        d.keyAttrs = QStringList{QStringLiteral("id"), QStringLiteral("kind"), QStringLiteral("store")};
        d.getReplyStore = true;
        d.setReplyFrom = false;
        d.dateTimeOwnText = true;
        return d;
    }());

    SEntityDesc group = link(ZVMenuGroupIq::wire(), "menu_group_tb", "error inserting menu group : ");
    group.path = QStringLiteral("/menugroup_tb");
    group.version = SEntityDesc::IntVersion;
    registry.addHandler<SMenuGroupHandler>(QStringLiteral("SMenuGroup"), group);

    SEntityDesc schedule = desc(ZVMenuScheduleIq::wire(), "menu_schedule_tb", "/menuschedule_tb");
    schedule.version = SEntityDesc::IntVersion;
    schedule.getKeys = QStringList{QStringLiteral("id")};
    schedule.failureLabel = QStringLiteral("error inserting menu schedule : ");
    registry.addHandler<SMenuScheduleHandler>(QStringLiteral("SMenuSchedule"), schedule);

    registry.addHandler<SDineInPageMenuHandler>(
        QStringLiteral("SDineInPageMenu"),
        link(ZVDineInPageMenuIq::wire(), "dineinpage_menu_tb", "error inserting dineinepage menu : "));

    // Modifiers: a get answers every modifier of the query's store.
    SEntityDesc modifier = desc(ZVModifierIq::wire(), "modifier_tb");
    modifier.getMode = SEntityDesc::QueryStore;
    modifier.getReplyStore = true;
    modifier.echoFailed = true;
    modifier.failureLabel = QStringLiteral("error inserting modifier item ...");
    registry.addHandler<SModifierHandler>(QStringLiteral("SModifier"), modifier);

    // A coupon is a record of the account it names: a get reads the coupons
    // of the accounts the sender reaches.
    registry.addHandler<SPersonRows<SCouponHandler>>(QStringLiteral("SCoupon"), [] {
        SEntityDesc d = promotion(ZVCouponIq::wire(), "coupon_tb");
        d.readsAsViews = true;
        return d;
    }());
    registry.addHandler<SProfileHandler>(QStringLiteral("SProfile"), promotion(ZVProfileIq::wire(), "profile_tb"));
    registry.addHandler<STimeRangeHandler>(QStringLiteral("STimeRange"),
                                           promotion(ZVTimeRangeIq::wire(), "time_range_tb"));
    registry.addHandler<SDiscountHandler>(QStringLiteral("SDiscount"), promotion(ZVDiscountIq::wire(), "discount_tb"));

    registry.addHandler<SMenuFamilySearchHandler>(QStringLiteral("SMenuSearch"), familySearch(ZVMenuSearchIq::wire()));
    registry.addHandler<SMenuFamilySearchHandler>(QStringLiteral("SMenuRowsSearch"),
                                                  familySearch(ZVMenuRowsSearchIq::wire()));
    registry.addHandler<SMenuFamilySearchHandler>(QStringLiteral("SQuantitySearch"),
                                                  familySearch(ZVQuantitySearchIq::wire()));
    registry.addHandler<SMenuFamilySearchHandler>(QStringLiteral("SMenuScheduleSearch"),
                                                  familySearch(ZVMenuScheduleSearchIq::wire()));
}
