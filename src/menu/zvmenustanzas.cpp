/*
 * Builds the descriptions that tie each stanza class of the menu family to an XML namespace and
 * the attributes it carries. Each wire() fills one function-local static on its first call and
 * returns a reference to that same object afterwards, so the pointer the class constructors hand
 * to their base stays valid. Entity stanzas get a ZVStanzaDesc with query attributes and row
 * fields, id searches a smaller ZVSearchWire.
 */
#include "menu/zvmenustanzas.h"

namespace {
using T = ZVFieldType;

// The two lists keep the order given here, and by the header that is the order of writing, so
// moving an entry changes the stanza. An empty `fields` list stands for generic rows.
ZVStanzaDesc stanza(const char *ns, QList<ZVField> queryAttrs, QList<ZVField> fields)
{
    ZVStanzaDesc d;
    d.ns = QString::fromLatin1(ns);
    d.queryAttrs = queryAttrs;
    d.fields = fields;
    return d;
}

// Shared by the descriptions below, which copy it when first built. It is set up during static
// initialisation, so no static object of another source file may call wire() before that.
const ZVField kStoreAttr{QStringLiteral("store"), T::Text, QString()};
// A single counter as a number. The stanzas that carry a whole version map use text("version")
// instead, because a JSON map does not fit an Int.
const ZVField intVersion{QStringLiteral("version"), T::Int, QString()};

ZVField text(const char *attr) { return {QString::fromLatin1(attr), T::Text, QString()}; }
ZVField typed(const char *attr, T type) { return {QString::fromLatin1(attr), type, QString()}; }

// `period` is off unless asked for; of the searches below only the schedule search turns it on.
ZVSearchWire search(const char *ns, bool period = false)
{
    ZVSearchWire w;
    w.ns = QString::fromLatin1(ns);
    w.hasPeriod = period;
    return w;
}
}

// Menu items and stock counts: the store and the version map as text.
const ZVStanzaDesc &ZVMenuIq::wire()
{
    static const ZVStanzaDesc d = stanza("urn:xmpp:zvmenu", {kStoreAttr, text("version")}, {});
    return d;
}

const ZVStanzaDesc &ZVQuantityIq::wire()
{
    static const ZVStanzaDesc d = stanza("urn:xmpp:zvquantity", {kStoreAttr, text("version")}, {});
    return d;
}

// Menu-row documents: "1" in version_control asks for versions.
const ZVStanzaDesc &ZVMenuRowsIq::wire()
{
    static const ZVStanzaDesc d =
        stanza("urn:xmpp:zvmenurows", {kStoreAttr, typed("version_control", T::Bool), text("version")}, {});
    return d;
}

const ZVStanzaDesc &ZVMenuGroupIq::wire()
{
    // "store" stands both on the query and in each row, as two separate attributes.
    static const ZVStanzaDesc d = stanza("urn:xmpp:zvmenugroup", {kStoreAttr, intVersion},
                                         {text("menu_id"), text("group_id"), typed("status", T::Bool), text("store")});
    return d;
}

const ZVStanzaDesc &ZVDineInPageMenuIq::wire()
{
    static const ZVStanzaDesc d = stanza("urn:xmpp:zvdineinpagemenu", {kStoreAttr},
                                         {text("page_id"), text("menu_id"), typed("status", T::Bool), text("store")});
    return d;
}

const ZVStanzaDesc &ZVModifierIq::wire()
{
    static const ZVStanzaDesc d =
        stanza("urn:xmpp:zvmodifier", {kStoreAttr},
               {text("id"), text("name"), text("icon"), text("unit_price"), text("tax"), text("status"), text("color"),
                text("font_color"), text("store"), typed("sequence", T::Int)});
    return d;
}

const ZVStanzaDesc &ZVMenuScheduleIq::wire()
{
    static const ZVStanzaDesc d =
        stanza("urn:xmpp:zvmenuschedule", {kStoreAttr, intVersion},
               {text("id"), text("name"), text("status"), text("store"), typed("start", T::DateTime),
                typed("end", T::DateTime), typed("week_day", T::Int), typed("priority", T::Int),
                typed("day_start", T::DateTime), typed("day_end", T::DateTime)});
    return d;
}

const ZVStanzaDesc &ZVCouponIq::wire()
{
    // No query attributes, so the stanza names no store. The bjid field is written out because
    // text() leaves the third member empty and this one needs "gid".
    static const ZVStanzaDesc d =
        stanza("urn:xmpp:zvcoupon", {},
               {text("id"), {QStringLiteral("bjid"), T::Text, QStringLiteral("gid")}, text("profile_id"),
                text("quantity_id"), text("timerange_id"), text("discount_id"), text("status")});
    return d;
}

const ZVStanzaDesc &ZVProfileIq::wire()
{
    static const ZVStanzaDesc d =
        stanza("urn:xmpp:zvprofile", {}, {text("id"), text("name"), text("icon"), text("status")});
    return d;
}

const ZVStanzaDesc &ZVTimeRangeIq::wire()
{
    static const ZVStanzaDesc d = stanza("urn:xmpp:zvtimerange", {},
                                         {text("id"), typed("start", T::DateTime), typed("end", T::DateTime),
                                          text("status")});
    return d;
}

const ZVStanzaDesc &ZVDiscountIq::wire()
{
    // Both discounts are Double, unlike the modifier's unit_price and tax, which travel as text.
    static const ZVStanzaDesc d =
        stanza("urn:xmpp:zvdiscount", {},
               {text("id"), typed("discount_by_credit", T::Double), typed("discount_by_percentage", T::Double),
                text("status")});
    return d;
}

const ZVSearchWire &ZVMenuSearchIq::wire()
{
    static const ZVSearchWire w = search("urn:xmpp:zvmenusearch");
    return w;
}

const ZVSearchWire &ZVMenuRowsSearchIq::wire()
{
    static const ZVSearchWire w = search("urn:xmpp:zvmenurowssearch");
    return w;
}

const ZVSearchWire &ZVQuantitySearchIq::wire()
{
    static const ZVSearchWire w = search("urn:xmpp:zvquantitysearch");
    return w;
}

const ZVSearchWire &ZVMenuScheduleSearchIq::wire()
{
    static const ZVSearchWire w = search("urn:xmpp:zvmenuschedulesearch", true);
    return w;
}
