/*
 * Turns entity stanzas into rows and back, steered by the field lists of a ZVStanzaDesc. On
 * reading, the query attributes are normalised into m_query, the base class appends the rows to
 * m_items, and those new rows are then rebuilt field by field. On writing, the same lists fix
 * which attributes appear and in which order. An empty field list switches both directions to the
 * generic form, where rows pass with the attributes they carry.
 */
#include "protocol/zventityiq.h"

#include <QDomElement>
#include <QXmlStreamWriter>
#include <QtNumeric>

#include "protocol/zvutils.h"

// The description is dereferenced here and its pointer kept, so it must be non-null and outlive
// the stanza.
ZVEntityIq::ZVEntityIq(const ZVStanzaDesc *desc) : ZVBaseIq(desc->ns), m_desc(desc) {}

bool ZVEntityIq::hasQueryNamespace(const QDomElement &element, const QString &ns)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    if (query.isNull())
        return false;
    // A DOM built without namespace processing has a null namespaceURI and keeps xmlns as a plain
    // attribute, so that is the second place to look.
    QString uri = query.namespaceURI();
    if (uri.isNull())
        uri = query.attribute(QStringLiteral("xmlns"));
    return uri == ns;
}

QString ZVEntityIq::normalise(ZVFieldType type, const QString &raw, bool present)
{
    switch (type) {
    case ZVFieldType::Text:
        return present ? raw : QString();
    case ZVFieldType::Int: {
        bool ok = false;
        const qlonglong v = raw.toLongLong(&ok, 10);
        // The whole text has to parse: "007" becomes "7", while "1.5", an empty text or a value
        // beyond 64 bits becomes "0".
        return QString::number(ok ? v : 0);
    }
    case ZVFieldType::Double: {
        // A number keeps the station's own text, so it is stored with every
        // digit sent; the 15-digit form is for what the server writes.
        bool ok = false;
        const double v = raw.toDouble(&ok);
        if (ok && qIsFinite(v))
            return raw.trimmed();
        return zvNumber(ok ? v : 0.0);
    }
    case ZVFieldType::Bool: {
        bool ok = false;
        const qlonglong v = raw.toLongLong(&ok, 10);
        // A non-zero whole number counts as true, so "2" gives "1"; the word "true" does not parse
        // and gives "0".
        return (ok && v != 0) ? QStringLiteral("1") : QStringLiteral("0");
    }
    case ZVFieldType::DateTime: {
        const QDateTime d = ZVUtils::stringToDate(raw);
        return d.isValid() ? ZVUtils::dateToString(d) : QString();
    }
    }
    return raw;
}

bool ZVEntityIq::readable(ZVFieldType type, const QString &text)
{
    bool ok = false;
    switch (type) {
    case ZVFieldType::Text:
        return true;
    case ZVFieldType::Int:
    case ZVFieldType::Bool:
        text.trimmed().toLongLong(&ok, 10);
        return ok;
    case ZVFieldType::Double: {
        const double v = text.trimmed().toDouble(&ok);
        return ok && qIsFinite(v);
    }
    case ZVFieldType::DateTime:
        return ZVUtils::rowDate(text).isValid();
    }
    return true;
}

void ZVEntityIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    for (const ZVField &f : m_desc->queryAttrs) {
        const bool present = query.hasAttribute(f.attr);
        const QString v = normalise(f.type, query.attribute(f.attr), present);
        // An absent number is stored as "0", an absent text not at all. Query attributes get no
        // readable() check, so "abc" sent for a number also ends up as "0".
        if (present || f.type != ZVFieldType::Text)
            m_query.insert(f.attr, v);
    }
    // Marks where the new rows begin, so that rows held before this call are left as they are.
    const int before = m_items.size();
    ZVBaseIq::parseElementFromChild(element);
    if (m_desc->fields.isEmpty())
        return;
    for (int i = before; i < m_items.size(); ++i) {
        const ZVItem raw = m_items.at(i);
        // Built afresh, so attributes the description does not name are dropped.
        ZVItem row;
        for (const ZVField &f : m_desc->fields) {
            const bool present = raw.contains(f.attr);
            if (f.type == ZVFieldType::Text && !present)
                continue;
            const QString sent = raw.value(f.attr);
            // A value its type cannot read is kept as sent: the handler
            // refuses it, naming it, instead of storing 0 or NULL.
            if (present && !sent.trimmed().isEmpty() && !readable(f.type, sent)) {
                row.setValue(f.attr, sent);
                continue;
            }
            // Dates go through rowDate, the reader readable() used above; normalise() would read
            // them with stringToDate instead.
            const QString v = f.type == ZVFieldType::DateTime
                ? ZVUtils::dateToString(ZVUtils::rowDate(sent))
                : normalise(f.type, sent, present);
            // An unset date-time stays absent, so it binds as NULL.
            if (f.type == ZVFieldType::DateTime && v.isEmpty())
                continue;
            row.setValue(f.attr, v);
        }
        m_items[i] = row;
    }
}

void ZVEntityIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), m_xmlns);
    for (const ZVField &f : m_desc->queryAttrs) {
        QString v = m_query.value(f.attr);
        if (v.isEmpty() && f.type != ZVFieldType::Text && f.type != ZVFieldType::DateTime)
            v = normalise(f.type, v, false);
        writer->writeAttribute(f.attr, v);
    }
    if (m_desc->fields.isEmpty()) {
        for (const ZVItem &item : m_items)
            item.toXml(writer);
    } else {
        for (const ZVItem &item : m_items) {
            writer->writeStartElement(QStringLiteral("item"));
            for (const ZVField &f : m_desc->fields) {
                QString v = item.value(f.attr);
                // An empty value (a column stored NULL) is written by no
                // attribute, a number's as a text's; a row read from the
                // wire holds every number it names.
                if (v.isEmpty() && !f.always)
                    continue;
                // Trailing zeros go here: "12.50" as read is written as "12.5". An empty Double
                // marked `always` misses this branch and takes the next, where normalise() turns
                // it into "0".
                if (f.type == ZVFieldType::Double && !v.isEmpty())
                    v = zvNumber(v.toDouble());
                else if (f.type != ZVFieldType::Text && f.type != ZVFieldType::DateTime)
                    v = normalise(f.type, v, true); // a whole number, or 0
                writer->writeAttribute(f.attr, v);
            }
            writer->writeEndElement();
        }
    }
    writer->writeEndElement();
}
