#include "orders/zvorderiq.h"

#include <QDomElement>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamWriter>

#include "protocol/zventityiq.h"
#include "protocol/zvitem.h"
#include "protocol/zvrowwriter.h"
#include "protocol/zvutils.h"
#include "protocol/zvstanzaid.h"

namespace {
const QString kOrderNs = QStringLiteral("urn:xmpp:zvorder");

void writeIfSet(ZVRowWriter &w, const QString &name, const QString &value)
{
    if (!value.isEmpty())
        w.attribute(name, value);
}
}

double ZVOrderWire::toDouble(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok ? v : 0.0;
}

int ZVOrderWire::toInt(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

bool ZVOrderWire::toFlag(const QString &text)
{
    return toDouble(text) != 0.0;
}

ZVOrderIq::ZVOrderIq() : QXmppIq(QXmppIq::Get)
{
    setId(zvNextStanzaId());
}

bool ZVOrderIq::isOrderIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, kOrderNs);
}

void ZVOrderIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    for (QDomElement e = query.firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement()) {
        Row row;
        row.fromXml(e);
        m_rows.append(row);
        ZVItem sent;
        sent.fromXml(e);
        m_sent.append(sent);
    }
    m_store = query.attribute(QStringLiteral("store"));
}

void ZVOrderIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), kOrderNs);
    writer->writeAttribute(QStringLiteral("store"), m_store);
    for (const Row &r : m_rows)
        r.toXml(writer);
    writer->writeEndElement();
}

void ZVOrderIq::Row::fromXml(const QDomElement &e)
{
    using namespace ZVOrderWire;
    m_store = e.attribute(QStringLiteral("store"));
    m_orderId = e.attribute(QStringLiteral("order_id"));
    m_status = e.attribute(QStringLiteral("status"));
    m_priceNoTax = toDouble(e.attribute(QStringLiteral("price_no_tax")));
    m_priceWithTax = toDouble(e.attribute(QStringLiteral("price_with_tax")));
    m_taxPrice = toDouble(e.attribute(QStringLiteral("tax_price")));
    m_tax = toDouble(e.attribute(QStringLiteral("tax")));
    m_discountByPercentage = toDouble(e.attribute(QStringLiteral("discount_by_percentage")));
    m_discountByCredit = toDouble(e.attribute(QStringLiteral("discount_by_credit")));
    m_gratitudeByPercentage = toDouble(e.attribute(QStringLiteral("gratitude_by_percentage")));
    m_gratitudeByCredit = toDouble(e.attribute(QStringLiteral("gratitude_by_credit")));
    m_open = toFlag(e.attribute(QStringLiteral("open")));
    m_kind = e.attribute(QStringLiteral("kind"));
    // Either date form a station may send (the wire form, or with 'T').
    m_createdOn = ZVUtils::rowDate(e.attribute(QStringLiteral("created_on")));
    m_sequence = e.attribute(QStringLiteral("sequence"));
    m_dailySequence = toInt(e.attribute(QStringLiteral("daily_sequence")));
    m_tableId = e.attribute(QStringLiteral("table_id"));
    m_server = e.attribute(QStringLiteral("server"));
    m_cashier = e.attribute(QStringLiteral("cashier"));
    m_numOfAdult = toInt(e.attribute(QStringLiteral("num_of_adult")));
    m_numOfSenior = toInt(e.attribute(QStringLiteral("num_of_senior")));
    m_numOfKid = toInt(e.attribute(QStringLiteral("num_of_kid")));
    m_numOfFree = toInt(e.attribute(QStringLiteral("num_of_free")));
}

void ZVOrderIq::Row::toXml(QXmlStreamWriter *writer) const
{
    static const QString element = QStringLiteral("item");
    ZVRowWriter w(writer, element);
    writeIfSet(w, QStringLiteral("store"), m_store);
    writeIfSet(w, QStringLiteral("order_id"), m_orderId);
    writeIfSet(w, QStringLiteral("status"), m_status);
    // A number stored NULL has no attribute (see Number).
    const auto number = [&w, this](Number n, const QString &name, const QString &text) {
        if (!isNull(n))
            w.attribute(name, text);
    };
    number(PriceNoTax, QStringLiteral("price_no_tax"), zvNumber(m_priceNoTax));
    number(PriceWithTax, QStringLiteral("price_with_tax"), zvNumber(m_priceWithTax));
    number(TaxPrice, QStringLiteral("tax_price"), zvNumber(m_taxPrice));
    number(Tax, QStringLiteral("tax"), zvNumber(m_tax));
    number(DiscountByPercentage, QStringLiteral("discount_by_percentage"), zvNumber(m_discountByPercentage));
    number(DiscountByCredit, QStringLiteral("discount_by_credit"), zvNumber(m_discountByCredit));
    number(GratitudeByPercentage, QStringLiteral("gratitude_by_percentage"), zvNumber(m_gratitudeByPercentage));
    number(GratitudeByCredit, QStringLiteral("gratitude_by_credit"), zvNumber(m_gratitudeByCredit));
    w.attribute(QStringLiteral("open"), m_open ? QStringLiteral("1") : QStringLiteral("0"));
    writeIfSet(w, QStringLiteral("kind"), m_kind);
    writeIfSet(w, QStringLiteral("sequence"), m_sequence);
    number(DailySequence, QStringLiteral("daily_sequence"), QString::number(m_dailySequence));
    writeIfSet(w, QStringLiteral("table_id"), m_tableId);
    writeIfSet(w, QStringLiteral("server"), m_server);
    writeIfSet(w, QStringLiteral("cashier"), m_cashier);
    number(NumOfAdult, QStringLiteral("num_of_adult"), QString::number(m_numOfAdult));
    number(NumOfSenior, QStringLiteral("num_of_senior"), QString::number(m_numOfSenior));
    number(NumOfKid, QStringLiteral("num_of_kid"), QString::number(m_numOfKid));
    number(NumOfFree, QStringLiteral("num_of_free"), QString::number(m_numOfFree));
    writeIfSet(w, QStringLiteral("created_on"), ZVUtils::dateToString(m_createdOn));
    w.end();
}

QString ZVOrderIq::Row::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("store"), m_store);
    o.insert(QStringLiteral("order_id"), m_orderId);
    o.insert(QStringLiteral("status"), m_status);
    o.insert(QStringLiteral("kind"), m_kind);
    o.insert(QStringLiteral("sequence"), m_sequence);
    o.insert(QStringLiteral("table_id"), m_tableId);
    o.insert(QStringLiteral("server"), m_server);
    o.insert(QStringLiteral("cashier"), m_cashier);
    o.insert(QStringLiteral("open"), m_open);
    o.insert(QStringLiteral("tax"), m_tax);
    o.insert(QStringLiteral("price_no_tax"), m_priceNoTax);
    o.insert(QStringLiteral("price_with_tax"), m_priceWithTax);
    o.insert(QStringLiteral("tax_price"), m_taxPrice);
    o.insert(QStringLiteral("discount_by_percentage"), m_discountByPercentage);
    o.insert(QStringLiteral("discount_by_credit"), m_discountByCredit);
    o.insert(QStringLiteral("gratitude_by_percentage"), m_gratitudeByPercentage);
    o.insert(QStringLiteral("gratitude_by_credit"), m_gratitudeByCredit);
    o.insert(QStringLiteral("created_on"),
             m_createdOn.isValid() ? m_createdOn.toString(Qt::ISODate).left(19) : QString());
    o.insert(QStringLiteral("daily_sequence"), m_dailySequence);
    o.insert(QStringLiteral("num_of_adult"), m_numOfAdult);
    o.insert(QStringLiteral("num_of_senior"), m_numOfSenior);
    o.insert(QStringLiteral("num_of_kid"), m_numOfKid);
    o.insert(QStringLiteral("num_of_free"), m_numOfFree);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}
