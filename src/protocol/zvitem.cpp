/*
 * Holds a row as a text map and converts it to and from XML attributes and JSON, with the shared
 * text forms for numbers and stored columns. Both readers merge into the map: a key they meet is
 * overwritten and the others stay, so a reused row needs clear() first.
 */
#include "protocol/zvitem.h"

#include <QDebug>
#include <QDomElement>
#include <QDomNamedNodeMap>
#include <QJsonDocument>
#include <QXmlStreamWriter>

#include "protocol/zvrowwriter.h"
#include "protocol/zvutils.h"

QString zvNumber(double v)
{
    // 0.1 + 0.2 gives "0.3"; from 1e15 upwards the text takes exponent form, "1e+15".
    return QString::number(v, 'g', 15);
}

QString zvColumnText(const QVariant &value, bool ownDateTimeText)
{
    // A NULL of a number column would read as "0" (QVariant's text of a
    // null number): a row sent back so would store 0 where nothing was.
    if (value.isNull())
        return QString();
    switch (value.type()) {
    case QVariant::Double:
        return zvNumber(value.toDouble());
    case QVariant::DateTime:
        return ownDateTimeText ? value.toString() : ZVUtils::dateToString(value.toDateTime());
    default:
        return value.toString();
    }
}

ZVItem::ZVItem(QObject *parent) : QObject(parent) {}

// QObject cannot be copied, so only the map is taken over. The copy has no parent, whatever the
// source had, and its holder must manage its lifetime.
ZVItem::ZVItem(const ZVItem &other) : QObject(nullptr), m_map(other.m_map) {}

ZVItem &ZVItem::operator=(const ZVItem &other)
{
    if (this != &other)
        m_map = other.m_map;
    return *this;
}

void ZVItem::toXml(QXmlStreamWriter *writer) const
{
    static const QString element = QStringLiteral("item");
    ZVRowWriter row(writer, element);
    for (auto it = m_map.constBegin(); it != m_map.constEnd(); ++it) {
        if (!it.value().isEmpty())
            row.attribute(it.key(), it.value());
    }
    row.end();
}

void ZVItem::fromXml(const QDomElement &element)
{
    const QDomNamedNodeMap attrs = element.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QDomAttr a = attrs.item(i).toAttr();
        m_map.insert(a.name(), a.value());
    }
}

QJsonObject ZVItem::toJsonObj() const
{
    QJsonObject obj;
    // Every value goes out as a JSON string, numbers too, and empty ones are kept, unlike in
    // toXml().
    for (auto it = m_map.constBegin(); it != m_map.constEnd(); ++it)
        obj.insert(it.key(), it.value());
    return obj;
}

QString ZVItem::toJson() const
{
    return QString::fromUtf8(QJsonDocument(toJsonObj()).toJson(QJsonDocument::Indented));
}

void ZVItem::fromJson(QString j_str)
{
    const QJsonDocument doc = QJsonDocument::fromJson(j_str.toUtf8());
    if (!doc.isObject()) {
        // Malformed text or a top-level array leaves the row unchanged.
        qDebug() << "ZVItem json data error ...";
        return;
    }
    QJsonObject obj = doc.object();
    fromJson(obj);
}

void ZVItem::fromJson(QJsonObject &obj)
{
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        const QJsonValue v = it.value();
        QString text;
        switch (v.type()) {
        case QJsonValue::Double:
            text = zvNumber(v.toDouble());
            break;
        case QJsonValue::Bool:
            text = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
            break;
        case QJsonValue::String:
            text = v.toString();
            break;
        // The key is still inserted below, with an empty value.
        case QJsonValue::Null:
            break;
        default:
            qDebug() << "json error: " << it.key() << v.toString();
            break;
        }
        m_map.insert(it.key(), text);
    }
}

bool ZVItem::isSame(ZVItem &b) const
{
    // Texts are compared, not meanings: "1.0" differs from "1", and an empty value from a missing
    // key.
    return m_map == b.m_map;
}
