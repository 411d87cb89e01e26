/*
 * Declares the row and stanza classes through which menu, stock and promotion data is exchanged.
 * The row classes hold no data members of their own: their accessors read and write string values
 * in the ZVItem base under fixed keys, so a row can pass between the generic and the named form.
 * The stanza classes come from two macros, each giving a constructor, a wire() description defined
 * in the .cpp file and a static namespace test. The constructor passes the address of that
 * description to the base, so the description must outlive every stanza.
 */
#pragma once

#include "protocol/zventityiq.h"
#include "protocol/zvidsearchiq.h"
#include "protocol/zvitem.h"

// Wire classes of the menu, stock and promotion entities.

// Row classes with named accessors over the key/value map.
class ZVMenuItem : public ZVItem
{
    Q_OBJECT
public:
    // Has to be spelled out, since the constructor below would otherwise suppress the implicit
    // one.
    ZVMenuItem() = default;
    // Not explicit on purpose of use: a plain ZVItem converts to this class wherever one is
    // expected. The result is a separate object, so setters called on it act on the new row and
    // not on `other`.
    ZVMenuItem(const ZVItem &other) : ZVItem(other) {}

public Q_SLOTS:
    // Getter and setter of a pair must use the same key, which is also the attribute name. As
    // slots they can be called by name through Qt's meta-object system.
    QString getName() const { return value(QStringLiteral("name")); }
    void setName(QString v) { setValue(QStringLiteral("name"), v); }
    QString getDescription() const { return value(QStringLiteral("description")); }
    void setDescription(QString v) { setValue(QStringLiteral("description"), v); }
    QString getIcon() const { return value(QStringLiteral("icon")); }
    void setIcon(QString v) { setValue(QStringLiteral("icon"), v); }
    // The price stays text, with no conversion or number check here; a caller that calculates with
    // it must parse it.
    QString getUnitPrice() const { return value(QStringLiteral("unit_price")); }
    void setUnitPrice(QString v) { setValue(QStringLiteral("unit_price"), v); }
    QString getParent() const { return value(QStringLiteral("parent")); }
    void setParent(QString v) { setValue(QStringLiteral("parent"), v); }
    QString getColor() const { return value(QStringLiteral("color")); }
    void setColor(QString v) { setValue(QStringLiteral("color"), v); }
    QString getFontColor() const { return value(QStringLiteral("font_color")); }
    void setFontColor(QString v) { setValue(QStringLiteral("font_color"), v); }
    // Text as well, although the modifier stanza types its own "sequence" as Int.
    QString getSequence() const { return value(QStringLiteral("sequence")); }
    void setSequence(QString v) { setValue(QStringLiteral("sequence"), v); }
    QString getTax() const { return value(QStringLiteral("tax")); }
    void setTax(QString v) { setValue(QStringLiteral("tax"), v); }
    QString getKind() const { return value(QStringLiteral("kind")); }
    void setKind(QString v) { setValue(QStringLiteral("kind"), v); }
    QString getStore() const { return value(QStringLiteral("store")); }
    void setStore(QString v) { setValue(QStringLiteral("store"), v); }
    // Overwrites `*a` with the contents of `*b`: the target comes first, the source second. Both
    // are dereferenced unchecked, so neither may be null. The object it is called on plays no part
    // unless it is also passed as an argument.
    void copy(ZVMenuItem *a, ZVMenuItem *b) { *a = ZVMenuItem(*b); }
};

// A stock count's row. The amount and its two bounds are independent strings: no setter compares
// them, so a quantity of "12" is accepted beside an upper bound of "10".
class ZVQuantityItem : public ZVItem
{
    Q_OBJECT
public:
    ZVQuantityItem() = default;
    // Same conversion as for menu items: a generic row gains the named accessors by being copied
    // into this class.
    ZVQuantityItem(const ZVItem &other) : ZVItem(other) {}

public Q_SLOTS:
    QString getQuantity() const { return value(QStringLiteral("quantity")); }
    void setQuantity(QString v) { setValue(QStringLiteral("quantity"), v); }
    QString getUpperBound() const { return value(QStringLiteral("upper_bound")); }
    void setUpperBound(QString v) { setValue(QStringLiteral("upper_bound"), v); }
    QString getLowerBound() const { return value(QStringLiteral("lower_bound")); }
    void setLowerBound(QString v) { setValue(QStringLiteral("lower_bound"), v); }
    // May hold a JSON object as text. An object such as {"ADJUST_QUANTITY": -2} is the form
    // SQuantityHandler::adjustAmount describes, for a relative change instead of a plain write.
    // Setting it here only stores the string and leaves "quantity" as it was.
    QString getAction() const { return value(QStringLiteral("action")); }
    void setAction(QString v) { setValue(QStringLiteral("action"), v); }
    QString getKind() const { return value(QStringLiteral("kind")); }
    void setKind(QString v) { setValue(QStringLiteral("kind"), v); }
    QString getStore() const { return value(QStringLiteral("store")); }
    void setStore(QString v) { setValue(QStringLiteral("store"), v); }
    // The time is handed over as the stored string; no date type or time zone is applied here.
    QString getCreatedOn() const { return value(QStringLiteral("created_on")); }
    void setCreatedOn(QString v) { setValue(QStringLiteral("created_on"), v); }
    // Target first, source second, and both must be non-null, as in ZVMenuItem::copy.
    void copy(ZVQuantityItem *a, ZVQuantityItem *b) { *a = ZVQuantityItem(*b); }
};

// A menu-row document's row. The handler keys these by id, kind and store; kind and store have
// accessors here, while the id has none in this class and is reached through the base.
class ZVMenuRowsItem : public ZVItem
{
    Q_OBJECT
public:
    ZVMenuRowsItem() = default;
    ZVMenuRowsItem(const ZVItem &other) : ZVItem(other) {}

public Q_SLOTS:
    // The whole document as one string. It is neither parsed nor validated here, so malformed JSON
    // passes through unchanged.
    QString getRows() const { return value(QStringLiteral("rows")); }
    void setRows(QString v) { setValue(QStringLiteral("rows"), v); }
    QString getKind() const { return value(QStringLiteral("kind")); }
    void setKind(QString v) { setValue(QStringLiteral("kind"), v); }
    QString getStore() const { return value(QStringLiteral("store")); }
    void setStore(QString v) { setValue(QStringLiteral("store"), v); }
    // A string held by the row itself, separate from the Bool "version_control" that the stanza
    // carries on its query.
    QString getIsVersioned() const { return value(QStringLiteral("is_versioned")); }
    void setIsVersioned(QString v) { setValue(QStringLiteral("is_versioned"), v); }
};

// Entity stanzas after a fixed description (query attributes and typed row
// attributes in writer order). Menu items, stock counts and menu-row
// documents carry generic rows: every attribute a row was given.
#define ZV_TYPED_STANZA(Class, Test)                                                                                   \
    class Class : public ZVEntityIq                                                                                    \
    {                                                                                                                  \
    public:                                                                                                            \
        Class() : ZVEntityIq(&wire()) {}                                                                               \
        static const ZVStanzaDesc &wire();                                                                             \
        static bool Test(const QDomElement &element) { return hasQueryNamespace(element, wire().ns); }                \
    };

// Each line makes one class: this one yields ZVMenuIq with a static isMenuIq(), which tests an
// element for "urn:xmpp:zvmenu" before any stanza object exists. A new entity needs a line here
// and a matching wire() definition in the .cpp file, or linking fails once the class is used. The
// macro takes the namespace from wire() for the test too, so it is written in one place only.
ZV_TYPED_STANZA(ZVMenuIq, isMenuIq)
ZV_TYPED_STANZA(ZVQuantityIq, isQuantityIq)
ZV_TYPED_STANZA(ZVMenuRowsIq, isMenuRowsIq)
ZV_TYPED_STANZA(ZVMenuGroupIq, isMenuGroupIq)
ZV_TYPED_STANZA(ZVDineInPageMenuIq, isDineInPageMenuIq)
ZV_TYPED_STANZA(ZVModifierIq, isModifierIq)
ZV_TYPED_STANZA(ZVMenuScheduleIq, isMenuScheduleIq)
ZV_TYPED_STANZA(ZVCouponIq, isCouponIq)
ZV_TYPED_STANZA(ZVProfileIq, isProfileIq)
ZV_TYPED_STANZA(ZVTimeRangeIq, isTimeRangeIq)
ZV_TYPED_STANZA(ZVDiscountIq, isDiscountIq)
#undef ZV_TYPED_STANZA

// Id-search stanzas of the menu family.
#define ZV_SEARCH_STANZA(Class, Test)                                                                                  \
    class Class : public ZVIdSearchIq                                                                                  \
    {                                                                                                                  \
    public:                                                                                                            \
        Class() : ZVIdSearchIq(&wire()) {}                                                                             \
        static const ZVSearchWire &wire();                                                                             \
        static bool Test(const QDomElement &element)                                                                   \
        {                                                                                                              \
            return ZVEntityIq::hasQueryNamespace(element, wire().ns);                                                  \
        }                                                                                                              \
    };

ZV_SEARCH_STANZA(ZVMenuSearchIq, isMenuSearchIq)
ZV_SEARCH_STANZA(ZVMenuRowsSearchIq, isMenuRowsSearchIq)
ZV_SEARCH_STANZA(ZVQuantitySearchIq, isQuantitySearchIq)
ZV_SEARCH_STANZA(ZVMenuScheduleSearchIq, isMenuScheduleSearchIq)
#undef ZV_SEARCH_STANZA
