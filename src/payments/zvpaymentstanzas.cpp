/*
 * Supplies the wire descriptions that the payment stanzas hand to ZVEntityIq, the reading and
 * writing of the relay stanza's JSON text, and the helpers that remove or mask card data in a row.
 * Each description is a function-local static, built on the first call and shared afterwards, so
 * the pointer a stanza's constructor takes stays good while the program runs. The card helpers
 * change the row they are given, so a caller that still needs the card data must keep its own
 * copy.
 */
#include "payments/zvpaymentstanzas.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include "protocol/zventityiq.h"
#include "protocol/zvutils.h"

namespace {
ZVStanzaDesc storeRows(const char *ns)
{
    // The empty middle list declares no row fields, which leaves the rows untyped; the last list
    // holds the attributes of the query element.
    return ZVStanzaDesc{QString::fromLatin1(ns), {}, {{QStringLiteral("store"), ZVFieldType::Text, QString()}}};
}
}

const ZVStanzaDesc &ZVPaymentIq::wire()
{
    static const ZVStanzaDesc d = storeRows("urn:xmpp:zvpayment");
    return d;
}

const ZVStanzaDesc &ZVCreditCardIq::wire()
{
    static const ZVStanzaDesc d = storeRows("urn:xmpp:zvcreditcard");
    return d;
}

const QStringList &cardDataKeys()
{
    // stripCardData removes exactly these keys, so a new key that carries card data must be added
    // here too. masked_payment_account and card_type are not listed and stay in the row.
    static const QStringList keys = {QStringLiteral("card_number"), QStringLiteral("cvv2"),
                                     QStringLiteral("track_data"),  QStringLiteral("track_number"),
                                     QStringLiteral("month"),       QStringLiteral("year"),
                                     QStringLiteral("first_name"),  QStringLiteral("last_name"),
                                     QStringLiteral("addr1"),       QStringLiteral("addr2"),
                                     QStringLiteral("city"),        QStringLiteral("state"),
                                     QStringLiteral("zip"),         QStringLiteral("country"),
                                     QStringLiteral("phone"),       QStringLiteral("email")};
    return keys;
}

void stripCardData(ZVItem &row)
{
    for (const QString &k : cardDataKeys())
        row.remove(k);
}

void maskCardAccount(ZVItem &row)
{
    const QString key = QStringLiteral("masked_payment_account");
    // The check keeps a row that came without the key from gaining an empty one.
    if (row.contains(key))
        row.setValue(key, ZVUtils::maskedCardNumber(row.value(key)));
}

const ZVStanzaDesc &ZVBatchIq::wire()
{
    // The lambda runs once and adds version while the description can still be changed; later
    // calls return the finished constant.
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w = storeRows("urn:xmpp:zvbatch");
        w.queryAttrs << ZVField{QStringLiteral("version"), ZVFieldType::Text, QString()};
        return w;
    }();
    return d;
}

bool ZVPaxIq::isIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, QStringLiteral("urn:xmpp:zvpax"));
}

void ZVPaxIq::parseElementFromChild(const QDomElement &element)
{
    // A stanza without a query element or a json attribute leaves the text empty; no error is
    // reported.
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
    // The fields are declared per row here, store among them, and the empty last list means that
    // the query has no attributes of its own. Only use_test_gateway is given a type; the others
    // take the default of ZVField.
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
