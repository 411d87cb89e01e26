/*
 * Reads and writes the smaller order stanzas and fills an order line from JSON. Daily numbers and
 * print jobs handle the attributes of their `query` element by hand, and order lines add a store
 * to the base row stanza. The other stanzas pass ZVEntityIq the address of a description of their
 * namespace, row fields and query attributes. Each description is built on first use and shared by
 * the stanzas of its type, so a change to their wire format is made in wire().
 */
#include "orders/zvorderstanzas.h"

#include <QDomElement>
#include <QJsonObject>
#include <QJsonValue>
#include <QXmlStreamWriter>

#include "orders/zvorderiq.h"
#include "protocol/zventityiq.h"
#include "protocol/zvutils.h"
#include "protocol/zvstanzaid.h"

namespace {
void writeIfSet(QXmlStreamWriter *w, const QString &name, const QString &value)
{
    if (!value.isEmpty())
        w->writeAttribute(name, value);
}

// Gives a null element when the stanza has no `query`. Qt's DOM answers attribute reads on it with
// empty text, so the parsers below need no check of their own.
QDomElement queryOf(const QDomElement &iq) { return iq.firstChildElement(QStringLiteral("query")); }

// Every element from the first `item` of `query` on is a row.
template<typename Row> void readRows(const QDomElement &iq, QList<Row> &rows)
{
    for (QDomElement e = queryOf(iq).firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement()) {
        Row r;
        r.fromXml(e);
        rows.append(r);
    }
}

template<typename Row>
void writeRows(QXmlStreamWriter *w, const QString &ns, const QString &store, const QList<Row> &rows)
{
    w->writeStartElement(QStringLiteral("query"));
    w->writeAttribute(QStringLiteral("xmlns"), ns);
    w->writeAttribute(QStringLiteral("store"), store);
    for (const Row &r : rows)
        r.toXml(w);
    w->writeEndElement();
}

// Set up during static initialisation. The wire() functions that use these names copy them once,
// on their first call, so no static object elsewhere may ask for such a description before that.
const QString kDailyNs = QStringLiteral("urn:xmpp:zvdailysequence");
const QString kNoteNs = QStringLiteral("urn:xmpp:zvorderdetailsnote");
const QString kOpenTabNs = QStringLiteral("urn:xmpp:zvopentab");
const QString kPrintNs = QStringLiteral("urn:xmpp:zvprint");
const QString kStatusNs = QStringLiteral("urn:xmpp:zvorderstatus");
const QString kReasonNs = QStringLiteral("urn:xmpp:zvorderreason");
}

// ---- daily numbers

ZVDailySequenceIq::ZVDailySequenceIq() : QXmppIq(QXmppIq::Get)
{
    setId(zvNextStanzaId());
}

bool ZVDailySequenceIq::isDailySequenceIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, kDailyNs);
}

void ZVDailySequenceIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement q = queryOf(element);
    m_store = q.attribute(QStringLiteral("store"));
    m_yearMonthDay = q.attribute(QStringLiteral("year_month_day"));
    // A missing or unreadable number becomes 0 here, not the -1 a newly built stanza holds.
    m_sequence = ZVOrderWire::toInt(q.attribute(QStringLiteral("sequence")));
}

void ZVDailySequenceIq::toXmlElementFromChild(QXmlStreamWriter *w) const
{
    w->writeStartElement(QStringLiteral("query"));
    w->writeAttribute(QStringLiteral("xmlns"), kDailyNs);
    w->writeAttribute(QStringLiteral("store"), m_store);
    w->writeAttribute(QStringLiteral("year_month_day"), m_yearMonthDay);
    // Written whatever its value, so a stanza nobody gave a number sends "-1".
    w->writeAttribute(QStringLiteral("sequence"), QString::number(m_sequence));
    w->writeEndElement();
}

// ---- row stanzas with a store

ZVOrderRowsIq::ZVOrderRowsIq(const QString &ns) : ZVBaseIq(ns) {}

void ZVOrderRowsIq::parseElementFromChild(const QDomElement &element)
{
    // The base class reads its part first and the store is added from the same `query` element.
    // Leaving this call out would lose what the base reads.
    ZVBaseIq::parseElementFromChild(element);
    m_store = queryOf(element).attribute(QStringLiteral("store"));
}

void ZVOrderRowsIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    // The store has to come before the body: QXmlStreamWriter takes attributes only until the
    // element gets its first content.
    writer->writeAttribute(QStringLiteral("store"), m_store);
    writeQueryBody(writer);
    writer->writeEndElement();
}

ZVOrderDetailsIq::ZVOrderDetailsIq() : ZVOrderRowsIq(QStringLiteral("urn:xmpp:zvorderdetails")) {}
const ZVStanzaDesc &ZVCallerIdIq::wire()
{
    // Static because the constructor hands its address to ZVEntityIq; a local object would be gone
    // while stanzas still point at it.
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvcallerid"), {}, {ZVField{QStringLiteral("store")}}};
    return d;
}

ZVCallerIdIq::ZVCallerIdIq() : ZVEntityIq(&wire()) {}
const ZVStanzaDesc &ZVTransferIq::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvtransfer"), {}, {}};
    return d;
}

ZVTransferIq::ZVTransferIq() : ZVEntityIq(&wire()) {}

// ---- order line item

void ZVOrderDetailsItem::setUnitPrice(double v) { setValue(QStringLiteral("unit_price"), zvNumber(v)); }
// Stores the number as text through zvNumber(), under the same key as the string overload, so
// getCount() returns text whichever overload was used.
void ZVOrderDetailsItem::setCount(double v) { setValue(QStringLiteral("count"), zvNumber(v)); }
void ZVOrderDetailsItem::setTimeStamp(QDateTime v)
{
    setValue(QStringLiteral("created_on"), ZVUtils::dateToString(v));
}

bool ZVOrderDetailsItem::isDeleteOrVoid() const
{
    // The comparison is exact and minds case: "VOID" and "TO_VOID" count, "void" does not. A line
    // still waiting to be deleted or voided is treated like one already done.
    const QString s = getStatus();
    return s == QLatin1String("DELETE") || s == QLatin1String("VOID") || s == QLatin1String("TO_DELETE")
        || s == QLatin1String("TO_VOID");
}

void ZVOrderDetailsItem::fromJson(const QJsonObject &o)
{
    // Missing members and members of another type give an empty string that is not null. A JSON
    // number is not turned into text: a Tax sent as 8.5 ends up empty, while "8.5" is kept.
    auto text = [&o](const char *member) {
        const QJsonValue v = o.value(QLatin1String(member));
        return v.isString() ? v.toString() : QString(QLatin1String(""));
    };
    // The reverse rule for numbers: a Count sent as the text "2" reads as 0, only a JSON number is
    // taken.
    auto number = [&o](const char *member) {
        const QJsonValue v = o.value(QLatin1String(member));
        return v.isDouble() ? v.toDouble() : 0.0;
    };
    // The setters below run whether or not the member was there, so loading into a line already in
    // use blanks what the object lacks. Keys not named here keep their old values.
    setId(text("ItemId"));
    setMenuId(text("MenuId"));
    setContentId(text("ContentId"));
    setCategoryId(text("CategoryId"));
    setName(text("Name"));
    setIcon(text("Icon"));
    setUnitPrice(number("UnitPrice"));
    setCount(number("Count"));
    setTax(text("Tax"));
    setStatus(text("Status"));
    setOwner(text("Owner"));
    setOrderId(text("OrderId"));
    setKind(text("Kind"));
    setStore(text("Store"));
    // Expects Qt's text form of a date, such as "Wed May 20 03:40:13 1998". Other forms, ISO among
    // them, parse to an invalid date, which is then passed on to dateToString().
    setTimeStamp(QDateTime::fromString(text("TimeStamp"), Qt::TextDate));
    setExtInfo(text("ExtInfo"));
}

// ---- line notes

const ZVStanzaDesc &ZVOrderDetailsNoteIq::wire()
{
    // The lambda runs once, on the first call, and C++ makes that first run thread-safe for a
    // function's static. Later calls return the same object.
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kNoteNs;
        w.fields << ZVField{QStringLiteral("id")} << ZVField{QStringLiteral("count"), ZVFieldType::Double}
                 << ZVField{QStringLiteral("order_details_id")} << ZVField{QStringLiteral("note")}
                 << ZVField{QStringLiteral("status")};
        w.queryAttrs << ZVField{QStringLiteral("store")};
        return w;
    }();
    return d;
}

ZVOrderDetailsNoteIq::ZVOrderDetailsNoteIq() : ZVEntityIq(&wire()) {}

// ---- open tabs

const ZVStanzaDesc &ZVOpenTabIq::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kOpenTabNs;
        // The store is listed twice on purpose of the format: here as an attribute of each row,
        // and below as one of `query`.
        for (const char *a : {"order_id", "pay_info", "card_number", "store", "status"})
            w.fields << ZVField{QString::fromLatin1(a)};
        w.queryAttrs << ZVField{QStringLiteral("store")};
        return w;
    }();
    return d;
}

ZVOpenTabIq::ZVOpenTabIq() : ZVEntityIq(&wire()) {}

// ---- print relay

ZVPrintIq::ZVPrintIq() : QXmppIq(QXmppIq::Get)
{
    setId(zvNextStanzaId());
}

bool ZVPrintIq::isPrintIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, kPrintNs);
}

void ZVPrintIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement q = queryOf(element);
    // An absent attribute reads as empty text, so a print stanza without a job parses like one
    // with an empty job.
    m_json = q.attribute(QStringLiteral("json"));
    m_store = q.attribute(QStringLiteral("store"));
}

void ZVPrintIq::toXmlElementFromChild(QXmlStreamWriter *w) const
{
    w->writeStartElement(QStringLiteral("query"));
    w->writeAttribute(QStringLiteral("xmlns"), kPrintNs);
    w->writeAttribute(QStringLiteral("json"), m_json);
    w->writeAttribute(QStringLiteral("store"), m_store);
    w->writeEndElement();
}

// ---- status events

const ZVStanzaDesc &ZVOrderStatusIq::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kStatusNs;
        for (const char *a : {"id", "status", "jid", "station", "name", "value", "order_id", "store"})
            w.fields << ZVField{QString::fromLatin1(a)};
        // Kept out of the list above because it is typed as a date and carries a third value,
        // which the plain text fields do not have.
        w.fields << ZVField{QStringLiteral("time_stamp"), ZVFieldType::DateTime, QStringLiteral("client_time_stamp")};
        w.queryAttrs << ZVField{QStringLiteral("store")};
        return w;
    }();
    return d;
}

ZVOrderStatusIq::ZVOrderStatusIq() : ZVEntityIq(&wire()) {}

// ---- reasons

const ZVStanzaDesc &ZVOrderReasonIq::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kReasonNs;
        for (const char *a : {"id", "reason", "store", "status"})
            w.fields << ZVField{QString::fromLatin1(a)};
        w.queryAttrs << ZVField{QStringLiteral("store")};
        return w;
    }();
    return d;
}

ZVOrderReasonIq::ZVOrderReasonIq() : ZVEntityIq(&wire()) {}
