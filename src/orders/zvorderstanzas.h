#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <QXmppIq.h>

#include "protocol/zvbaseiq.h"
#include "protocol/zventityiq.h"
#include "protocol/zvitem.h"

class QDomElement;
class QJsonObject;
class QXmlStreamWriter;

// Takes a daily order number, or creates the counter of a store day.
class ZVDailySequenceIq : public QXmppIq
{
public:
    ZVDailySequenceIq();

    QString store() const { return m_store; }
    void setStore(const QString &v) { m_store = v; }
    QString yearMonthDay() const { return m_yearMonthDay; }
    void setYearMonthDay(const QString &v) { m_yearMonthDay = v; }
    int sequence() const { return m_sequence; }
    void setSequence(int v) { m_sequence = v; }

    static bool isDailySequenceIq(const QDomElement &element);
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_store;
    QString m_yearMonthDay;
    int m_sequence = -1;
};

// A row stanza with a `store` attribute on `query`, always written.
class ZVOrderRowsIq : public ZVBaseIq
{
public:
    explicit ZVOrderRowsIq(const QString &ns);
    QString store() const { return m_store; }
    void setStore(const QString &v) { m_store = v; }
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_store;
};

// Order lines ("urn:xmpp:zvorderdetails").
class ZVOrderDetailsIq : public ZVOrderRowsIq
{
public:
    ZVOrderDetailsIq();
};

// Caller-id records ("urn:xmpp:zvcallerid"): untyped rows, a `store`
// attribute on `query`.
class ZVCallerIdIq : public ZVEntityIq
{
public:
    ZVCallerIdIq();
    static const ZVStanzaDesc &wire();
};

// Transfer records ("urn:xmpp:zvtransfer"): the plain row stanza.
class ZVTransferIq : public ZVEntityIq
{
public:
    ZVTransferIq();
    static const ZVStanzaDesc &wire();
};

// One order line with named accessors.
class ZVOrderDetailsItem : public ZVItem
{
    Q_OBJECT
public:
    explicit ZVOrderDetailsItem(QObject *parent = nullptr) : ZVItem(parent) {}
    ZVOrderDetailsItem(const ZVItem &other) : ZVItem(other) {}

    void fromJson(const QJsonObject &object);

public Q_SLOTS:
    QString getMenuId() const { return value(QStringLiteral("menu_id")); }
    void setMenuId(QString v) { setValue(QStringLiteral("menu_id"), v); }
    QString getName() const { return value(QStringLiteral("name")); }
    void setName(QString v) { setValue(QStringLiteral("name"), v); }
    QString getIcon() const { return value(QStringLiteral("icon")); }
    void setIcon(QString v) { setValue(QStringLiteral("icon"), v); }
    QString getUnitPrice() const { return value(QStringLiteral("unit_price")); }
    void setUnitPrice(QString v) { setValue(QStringLiteral("unit_price"), v); }
    QString getCount() const { return value(QStringLiteral("count")); }
    void setCount(QString v) { setValue(QStringLiteral("count"), v); }
    QString getOwner() const { return value(QStringLiteral("owner")); }
    void setOwner(QString v) { setValue(QStringLiteral("owner"), v); }
    QString getTax() const { return value(QStringLiteral("tax")); }
    void setTax(QString v) { setValue(QStringLiteral("tax"), v); }
    QString getOrderId() const { return value(QStringLiteral("order_id")); }
    void setOrderId(QString v) { setValue(QStringLiteral("order_id"), v); }
    QString getKind() const { return value(QStringLiteral("kind")); }
    void setKind(QString v) { setValue(QStringLiteral("kind"), v); }
    QString getStore() const { return value(QStringLiteral("store")); }
    void setStore(QString v) { setValue(QStringLiteral("store"), v); }
    QString getTimeStamp() const { return value(QStringLiteral("created_on")); }
    void setTimeStamp(QString v) { setValue(QStringLiteral("created_on"), v); }
    QString getContentId() const { return value(QStringLiteral("content_id")); }
    void setContentId(QString v) { setValue(QStringLiteral("content_id"), v); }
    QString getCategoryId() const { return value(QStringLiteral("category_id")); }
    void setCategoryId(QString v) { setValue(QStringLiteral("category_id"), v); }
    QString getExtInfo() const { return value(QStringLiteral("ext_info")); }
    void setExtInfo(QString v) { setValue(QStringLiteral("ext_info"), v); }
    void setUnitPrice(double v);
    void setCount(double v);
    void setTimeStamp(QDateTime v);
    bool isIngredient() const { return !getOwner().isEmpty(); }
    bool isDeleteOrVoid() const;
    static void copy(ZVOrderDetailsItem *a, ZVOrderDetailsItem *b) { *a = *b; }
};

// Line notes ("urn:xmpp:zvorderdetailsnote"): rows after the wire
// description below (the count always written), a `store` attribute on `query`.
class ZVOrderDetailsNoteIq : public ZVEntityIq
{
public:
    ZVOrderDetailsNoteIq();
    static const ZVStanzaDesc &wire();
};

// Open tabs ("urn:xmpp:zvopentab"): rows after the wire description below,
// a `store` attribute on `query`.
class ZVOpenTabIq : public ZVEntityIq
{
public:
    ZVOpenTabIq();
    static const ZVStanzaDesc &wire();
};

// Print jobs relayed between stations ("urn:xmpp:zvprint").
class ZVPrintIq : public QXmppIq
{
public:
    ZVPrintIq();
    QString json() const { return m_json; }
    void setJson(const QString &v) { m_json = v; }
    QString store() const { return m_store; }
    void setStore(const QString &v) { m_store = v; }
    static bool isPrintIq(const QDomElement &element);
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_json;
    QString m_store;
};

// Order status events ("urn:xmpp:zvorderstatus"): rows after the wire
// description below, a `store` attribute on `query`.
class ZVOrderStatusIq : public ZVEntityIq
{
public:
    ZVOrderStatusIq();
    static const ZVStanzaDesc &wire();
};

// Order reasons ("urn:xmpp:zvorderreason"): rows after the wire description
// below, a `store` attribute on `query`.
class ZVOrderReasonIq : public ZVEntityIq
{
public:
    ZVOrderReasonIq();
    static const ZVStanzaDesc &wire();
};
