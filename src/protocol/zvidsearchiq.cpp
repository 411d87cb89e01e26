/*
 * Carries an id search both ways: the request's SQL text, with tail and period where the
 * ZVSearchWire has them, and the found keys as one `item` each. The wire form is borrowed by
 * pointer and used on every parse and write, so it must outlive the stanza.
 */
#include "protocol/zvidsearchiq.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include "protocol/zvutils.h"
#include "protocol/zvstanzaid.h"

ZVIdSearchIq::ZVIdSearchIq(const ZVSearchWire *wire) : QXmppIq(QXmppIq::Get), m_wire(wire)
{
    setId(zvNextStanzaId());
}

void ZVIdSearchIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    for (QDomElement e = query.firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement())
        m_ids.append(e.attribute(m_wire->keyAttr));
    m_sql = query.attribute(QStringLiteral("sql"));
    m_tail = query.attribute(m_wire->tailAttr);
    // Both forms are kept: the texts let a caller tell an unreadable bound from an absent one,
    // while writing uses only the parsed dates.
    m_startText = query.attribute(QStringLiteral("start"));
    m_endText = query.attribute(QStringLiteral("end"));
    m_start = ZVUtils::stringToDate(m_startText);
    m_end = ZVUtils::stringToDate(m_endText);
}

void ZVIdSearchIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), m_wire->ns);
    writer->writeAttribute(QStringLiteral("sql"), m_sql);
    if (m_wire->hasTail)
        writer->writeAttribute(m_wire->tailAttr, m_tail);
    if (m_wire->hasPeriod) {
        writer->writeAttribute(QStringLiteral("start"), ZVUtils::dateToString(m_start));
        writer->writeAttribute(QStringLiteral("end"), ZVUtils::dateToString(m_end));
    }
    for (const QString &id : m_ids) {
        writer->writeStartElement(QStringLiteral("item"));
        // An empty id still yields a bare `item`, so the count and order of ids survive.
        if (!id.isEmpty())
            writer->writeAttribute(m_wire->keyAttr, id);
        writer->writeEndElement();
    }
    writer->writeEndElement();
}
