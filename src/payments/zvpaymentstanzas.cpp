#include "payments/zvpaymentstanzas.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include "protocol/zventityiq.h"

ZVStoreRowsIq::ZVStoreRowsIq(const QString &ns, bool writesVersion) : ZVBaseIq(ns), m_writesVersion(writesVersion) {}

void ZVStoreRowsIq::parseElementFromChild(const QDomElement &element)
{
    ZVBaseIq::parseElementFromChild(element);
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    m_store = query.attribute(QStringLiteral("store"));
    if (m_writesVersion)
        m_version = query.attribute(QStringLiteral("version"));
}

void ZVStoreRowsIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("store"), m_store);
    if (m_writesVersion)
        writer->writeAttribute(QStringLiteral("version"), m_version);
    writeQueryBody(writer);
    writer->writeEndElement();
}

const ZVStanzaDesc &ZVCreditCardIq::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvcreditcard"), {},
                                {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
    return d;
}

const QStringList &cardDataKeys()
{
    static const QStringList keys = {QStringLiteral("card_number"), QStringLiteral("cvv2"),
                                     QStringLiteral("track_data")};
    return keys;
}

void stripCardData(ZVItem &row)
{
    for (const QString &k : cardDataKeys())
        row.remove(k);
}

const ZVStanzaDesc &ZVBatchIq::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvbatch"), {},
                                {{QStringLiteral("store"), ZVFieldType::Text, QString()},
                                 {QStringLiteral("version"), ZVFieldType::Text, QString()}}};
    return d;
}

bool ZVPaxIq::isIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, QStringLiteral("urn:xmpp:zvpax"));
}

void ZVPaxIq::parseElementFromChild(const QDomElement &element)
{
    m_json = element.firstChildElement(QStringLiteral("query")).attribute(QStringLiteral("json"));
}

void ZVPaxIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), QStringLiteral("urn:xmpp:zvpax"));
    writer->writeAttribute(QStringLiteral("json"), m_json);
    writer->writeEndElement();
}

const ZVStanzaDesc &ZVGateWayIq::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvgateway"),
                                {{QStringLiteral("id")},
                                 {QStringLiteral("kind")},
                                 {QStringLiteral("name")},
                                 {QStringLiteral("status")},
                                 {QStringLiteral("store")},
                                 {QStringLiteral("account_id")},
                                 {QStringLiteral("secret_key")},
                                 {QStringLiteral("mode")},
                                 {QStringLiteral("use_test_gateway"), ZVFieldType::Bool}},
                                {}};
    return d;
}
