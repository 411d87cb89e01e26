/*
 * Turns a list of rows into the query element of an IQ and back. Writing goes from toXmlText
 * through QXmppIq to toXmlElementFromChild, which opens the query and lets writeQueryBody fill it.
 */
#include "protocol/zvbaseiq.h"

#include <QDomElement>
#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamWriter>

#include "protocol/zvstanzaid.h"

ZVBaseIq::ZVBaseIq(const QString &xmlns) : QXmppIq(QXmppIq::Get), m_xmlns(xmlns)
{
    setId(zvNextStanzaId());
}

ZVBaseIq::~ZVBaseIq() = default;

QString ZVBaseIq::itemsToJson() const
{
    QJsonArray arr;
    for (const ZVItem &item : m_items)
        arr.append(item.toJsonObj());
    return QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Indented));
}

void ZVBaseIq::writeQueryBody(QXmlStreamWriter *writer) const
{
    // Has to come before the rows: QXmlStreamWriter takes attributes only until the first child is
    // written.
    writer->writeAttribute(QStringLiteral("xmlns"), m_xmlns);
    for (const ZVItem &item : m_items)
        item.toXml(writer);
}

void ZVBaseIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writeQueryBody(writer);
    writer->writeEndElement();
}

void ZVBaseIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    // Without a query the rows already held stay as they are.
    if (query.isNull())
        return;
    QDomElement row = query.firstChildElement(QStringLiteral("item"));
    for (; !row.isNull(); row = row.nextSiblingElement()) {
        ZVItem item;
        item.fromXml(row);
        // Rows are added to those already held, so parsing twice into one object accumulates them;
        // call clearItems first to reuse it.
        m_items.append(item);
    }
}

QString ZVBaseIq::toXmlText() const
{
    QString out;
    QXmlStreamWriter writer(&out);
    toXml(&writer);
    return out;
}
