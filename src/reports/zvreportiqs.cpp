#include "reports/zvreportiqs.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include "protocol/zvutils.h"

namespace {
const QString kReportNs = QStringLiteral("urn:xmpp:zvreport");
const QString kOrderReportNs = QStringLiteral("urn:xmpp:zvorderreport");
const QString kPaymentReportNs = QStringLiteral("urn:xmpp:zvpaymentreport");
const QString kOrderDetailReportNs = QStringLiteral("urn:xmpp:zvorderdetailreport");
const QString kSalaryReportNs = QStringLiteral("urn:xmpp:zvsalaryreport");
const QString kTaskLogReportNs = QStringLiteral("urn:xmpp:zvtasklogreport");
const QString kExpenseReportNs = QStringLiteral("urn:xmpp:zvexpensereport");
}

ZVReportIq::ZVReportIq() : ZVBaseIq(kReportNs) {}

bool ZVReportIq::isReportIq(const QDomElement &element)
{
    return ZVReportQueryIq::hasQueryNamespace(element, kReportNs);
}

void ZVReportIq::parseElementFromChild(const QDomElement &element)
{
    ZVBaseIq::parseElementFromChild(element);
    m_store = element.firstChildElement(QStringLiteral("query")).attribute(QStringLiteral("store"));
}

void ZVReportIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("store"), m_store);
    writeQueryBody(writer);
    writer->writeEndElement();
}

ZVReportQueryIq::ZVReportQueryIq(const QString &ns, const QStringList &attributes)
    : QXmppIq(QXmppIq::Get), m_ns(ns), m_attributes(attributes)
{
}

QDateTime ZVReportQueryIq::start() const
{
    return ZVUtils::stringToDate(attribute(QStringLiteral("start")));
}

void ZVReportQueryIq::setStart(const QDateTime &v)
{
    setAttribute(QStringLiteral("start"), ZVUtils::dateToString(v));
}

QDateTime ZVReportQueryIq::end() const
{
    return ZVUtils::stringToDate(attribute(QStringLiteral("end")));
}

void ZVReportQueryIq::setEnd(const QDateTime &v)
{
    setAttribute(QStringLiteral("end"), ZVUtils::dateToString(v));
}

bool ZVReportQueryIq::hasQueryNamespace(const QDomElement &element, const QString &ns)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    return !query.isNull() && query.namespaceURI() == ns;
}

void ZVReportQueryIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    for (const QString &name : m_attributes)
        m_values.insert(name, query.attribute(name));
}

void ZVReportQueryIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), m_ns);
    for (const QString &name : m_attributes)
        writer->writeAttribute(name, m_values.value(name));
    writer->writeEndElement();
}

ZVOrderReportIq::ZVOrderReportIq()
    : ZVReportQueryIq(kOrderReportNs, {"sql", "start", "end", "report", "store", "kind"})
{
}

bool ZVOrderReportIq::isOrderReportIq(const QDomElement &element)
{
    return hasQueryNamespace(element, kOrderReportNs);
}

ZVPaymentReportIq::ZVPaymentReportIq()
    : ZVReportQueryIq(kPaymentReportNs, {"sql", "request", "start", "end", "report"})
{
}

bool ZVPaymentReportIq::isPaymentReportIq(const QDomElement &element)
{
    return hasQueryNamespace(element, kPaymentReportNs);
}

ZVOrderDetailReportIq::ZVOrderDetailReportIq()
    : ZVReportQueryIq(kOrderDetailReportNs, {"sql", "start", "end", "report", "cashier", "store"})
{
}

bool ZVOrderDetailReportIq::isOrderDetailReportIq(const QDomElement &element)
{
    return hasQueryNamespace(element, kOrderDetailReportNs);
}

ZVSalaryReportIq::ZVSalaryReportIq() : ZVReportQueryIq(kSalaryReportNs, {"sql", "start", "end", "report"}) {}

bool ZVSalaryReportIq::isSalaryReportIq(const QDomElement &element)
{
    return hasQueryNamespace(element, kSalaryReportNs);
}

ZVTaskLogReportIq::ZVTaskLogReportIq() : ZVReportQueryIq(kTaskLogReportNs, {"sql", "start", "end", "report"}) {}

bool ZVTaskLogReportIq::isTaskLogReportIq(const QDomElement &element)
{
    return hasQueryNamespace(element, kTaskLogReportNs);
}

ZVExpenseReportIq::ZVExpenseReportIq() : ZVReportQueryIq(kExpenseReportNs, {"sql", "start", "end", "report"}) {}

bool ZVExpenseReportIq::isExpenseReportIq(const QDomElement &element)
{
    return hasQueryNamespace(element, kExpenseReportNs);
}
