/*
 * Builds the wire descriptions of the store, station and client sync stanzas: the namespace, the
 * attributes of the query element and those of the rows. Each stanza class passes the address of
 * its description to its ZVEntityIq base, and the handler registrations copy the same description,
 * so parsing and serving work from one list. The last function writes version counters as JSON
 * text.
 */
#include "sync/zvsyncstanzas.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace {
ZVField text(const char *attr) { return {QString::fromLatin1(attr), ZVFieldType::Text, QString()}; }
ZVField typed(const char *attr, ZVFieldType type) { return {QString::fromLatin1(attr), type, QString()}; }

ZVStanzaDesc makeDesc(const char *ns, QList<ZVField> query, QList<ZVField> fields)
{
    ZVStanzaDesc d;
    d.ns = QString::fromLatin1(ns);
    d.queryAttrs = query;
    d.fields = fields;
    return d;
}
}

const ZVStanzaDesc &ZVVersionIq::wire()
{
    // Built once, on the first call, and then shared. The constructor passes its address on, so it
    // has to be an object that outlives the call; the same holds for the other wire() functions.
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvversion", {text("store"), typed("version", ZVFieldType::Int)},
                                       {text("table_name"), text("bjid"), text("status"),
                                        typed("version", ZVFieldType::Int)});
    return d;
}

// The names set here have to match the row fields in wire(). The counter travels as decimal text,
// so 7 becomes "7".
void ZVVersionIq::addRow(const QString &bjid, const QString &tableName, int version, const QString &status)
{
    ZVItem row;
    row.setValue(QStringLiteral("bjid"), bjid);
    row.setValue(QStringLiteral("table_name"), tableName);
    row.setValue(QStringLiteral("version"), QString::number(version));
    row.setValue(QStringLiteral("status"), status);
    addItem(row);
}

// A new ZVStoreInfoIq starts at version -1, set by its constructor, which keeps an unset version
// apart from a counter of 0.
const ZVStanzaDesc &ZVStoreInfoIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvstoreinfo", {text("store"), typed("version", ZVFieldType::Int)},
                                       {text("name"), text("value"), text("store")});
    return d;
}

const ZVStanzaDesc &ZVStationIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvstation", {text("store")},
                                       {text("store"), text("station"), text("status")});
    return d;
}

// The query element has no store attribute here, so the store is named by the rows alone.
const ZVStanzaDesc &ZVStoreIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvstore", {}, {text("owner"), text("store"), text("status")});
    return d;
}

const ZVStanzaDesc &ZVChangeListIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvchangelist", {text("store")},
                                       {text("id"), text("item_id"), text("name"), text("value"), text("store"),
                                        typed("created_on", ZVFieldType::DateTime)});
    return d;
}

// Rows name an account and no store, which is why the registration clears storeAttr for them.
const ZVStanzaDesc &ZVSettingsIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvsettings", {}, {text("name"), text("value"), text("bjid")});
    return d;
}

const ZVStanzaDesc &ZVGlobalInfoIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvglobalinfo", {text("domain")},
                                       {text("name"), text("value"), text("domain")});
    return d;
}

// No row fields are listed because the rows are generic; the registration names the key columns
// instead. The version is text, in keeping with the TextVersion that versionedDesc() sets.
const ZVStanzaDesc &ZVI18nIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvi18n", {text("store"), text("version")}, {});
    return d;
}

const ZVStanzaDesc &ZVMetaIq::wire()
{
    static const ZVStanzaDesc d = makeDesc("urn:xmpp:zvmeta", {text("store"), text("version")}, {});
    return d;
}

// is_versioned stands both on the query and on each row, as two separate values.
const ZVStanzaDesc &ZVRelationIq::wire()
{
    static const ZVStanzaDesc d = makeDesc(
        "urn:xmpp:zvrelation",
        {text("store"), text("version"), typed("is_versioned", ZVFieldType::Bool)},
        {text("id"), text("lhs"), text("rhs"), typed("status", ZVFieldType::Bool),
         typed("is_versioned", ZVFieldType::Bool), text("store"), text("kind"),
         typed("created_on", ZVFieldType::DateTime)});
    return d;
}

// Both QMap and QJsonObject keep their keys sorted, so equal counters give equal text. An empty
// map still gives a JSON object, not an empty string.
QString zvVersionMap(const QMap<QString, int> &counters)
{
    QJsonObject o;
    for (auto it = counters.constBegin(); it != counters.constEnd(); ++it)
        o.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}
