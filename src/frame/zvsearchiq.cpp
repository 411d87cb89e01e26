/*
 * Carries a user search between its XML and an object: QXmppIq calls parseElementFromChild() when
 * it parses and toXmlElementFromChild() when it writes. Parsing does not look at the namespace, so
 * isSearchIq() has to be asked first.
 */
#include "frame/zvsearchiq.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include "protocol/zvstanzaid.h"

const char *const ZVSearchIq::kNamespace = "urn:xmpp:zvsearch";

ZVSearchIq::ZVSearchIq() : QXmppIq(QXmppIq::Get)
{
    setId(zvNextStanzaId());
}

ZVSearchIq::~ZVSearchIq() = default;

bool ZVSearchIq::isSearchIq(const QDomElement &element)
{
    // Without a query child the element is null and its namespace empty, so the answer is false.
    return element.firstChildElement(QStringLiteral("query")).namespaceURI() == QLatin1String(kNamespace);
}

void ZVSearchIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    m_search = query.attribute(QStringLiteral("search"));
    // Parsing into a used object replaces its rows.
    m_items.clear();
    for (QDomElement e = query.firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement())
        m_items.append(Row{e.attribute(QStringLiteral("jid"))});
}

void ZVSearchIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), QLatin1String(kNamespace));
    // A reply that was given no fragment leaves the attribute out.
    if (!m_search.isEmpty())
        writer->writeAttribute(QStringLiteral("search"), m_search);
    for (const Row &row : m_items) {
        writer->writeStartElement(QStringLiteral("item"));
        if (!row.jid.isEmpty())
            writer->writeAttribute(QStringLiteral("jid"), row.jid);
        writer->writeEndElement();
    }
    writer->writeEndElement();
}
