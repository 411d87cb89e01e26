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

void ZVGateWayIq::Row::fromXml(const QDomElement &item)
{
    auto text = [&item](const char *name) {
        const QString n = QString::fromLatin1(name);
        return item.hasAttribute(n) ? item.attribute(n) : QString();
    };
    id = text("id");
    kind = text("kind");
    name = text("name");
    status = text("status");
    store = text("store");
    account_id = text("account_id");
    secret_key = text("secret_key");
    mode = text("mode");
    bool ok = false;
    const int flag = item.attribute(QStringLiteral("use_test_gateway")).toInt(&ok, 10);
    use_test_gateway = ok && flag != 0;
}

void ZVGateWayIq::Row::toXml(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("item"));
    auto put = [writer](const char *name, const QString &v) {
        if (!v.isEmpty())
            writer->writeAttribute(QString::fromLatin1(name), v);
    };
    put("id", id);
    put("kind", kind);
    put("name", name);
    put("status", status);
    put("store", store);
    put("account_id", account_id);
    put("secret_key", secret_key);
    put("mode", mode);
    writer->writeAttribute(QStringLiteral("use_test_gateway"), use_test_gateway ? QStringLiteral("1")
                                                                                  : QStringLiteral("0"));
    writer->writeEndElement();
}

bool ZVGateWayIq::isIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, QStringLiteral("urn:xmpp:zvgateway"));
}

void ZVGateWayIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    for (QDomElement e = query.firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement()) {
        Row r;
        r.fromXml(e);
        m_rows.append(r);
    }
}

void ZVGateWayIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), QStringLiteral("urn:xmpp:zvgateway"));
    for (const Row &r : m_rows)
        r.toXml(writer);
    writer->writeEndElement();
}
