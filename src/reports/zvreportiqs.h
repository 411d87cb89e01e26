#pragma once

#include <QDateTime>
#include <QMap>
#include <QStringList>

#include <QXmppIq.h>

#include "protocol/zvbaseiq.h"

// The report control stanza: rows carry JSON texts ("request", "response");
// the `store` attribute precedes `xmlns` in the query element.
class ZVReportIq : public ZVBaseIq
{
public:
    ZVReportIq();

    QString store() const { return m_store; }
    void setStore(const QString &store) { m_store = store; }

    static bool isReportIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_store;
};

// A report stanza whose query element carries attributes only: every
// attribute of the class is written, in its fixed order, also when empty.
class ZVReportQueryIq : public QXmppIq
{
public:
    ZVReportQueryIq(const QString &ns, const QStringList &attributes);

    QString ns() const { return m_ns; }
    QString attribute(const QString &name) const { return m_values.value(name); }
    void setAttribute(const QString &name, const QString &value) { m_values.insert(name, value); }

    QString sql() const { return attribute(QStringLiteral("sql")); }
    void setSql(const QString &v) { setAttribute(QStringLiteral("sql"), v); }
    QDateTime start() const;
    void setStart(const QDateTime &v);
    QDateTime end() const;
    void setEnd(const QDateTime &v);
    QString report() const { return attribute(QStringLiteral("report")); }
    void setReport(const QString &v) { setAttribute(QStringLiteral("report"), v); }
    QString store() const { return attribute(QStringLiteral("store")); }
    void setStore(const QString &v) { setAttribute(QStringLiteral("store"), v); }
    QString kind() const { return attribute(QStringLiteral("kind")); }
    void setKind(const QString &v) { setAttribute(QStringLiteral("kind"), v); }
    QString request() const { return attribute(QStringLiteral("request")); }
    void setRequest(const QString &v) { setAttribute(QStringLiteral("request"), v); }
    QString cashier() const { return attribute(QStringLiteral("cashier")); }
    void setCashier(const QString &v) { setAttribute(QStringLiteral("cashier"), v); }

    // True when the first `query` child of the element is in the namespace.
    static bool hasQueryNamespace(const QDomElement &element, const QString &ns);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_ns;
    QStringList m_attributes;
    QMap<QString, QString> m_values;
};

class ZVOrderReportIq : public ZVReportQueryIq
{
public:
    ZVOrderReportIq();
    static bool isOrderReportIq(const QDomElement &element);
};

class ZVPaymentReportIq : public ZVReportQueryIq
{
public:
    ZVPaymentReportIq();
    static bool isPaymentReportIq(const QDomElement &element);
};

class ZVOrderDetailReportIq : public ZVReportQueryIq
{
public:
    ZVOrderDetailReportIq();
    static bool isOrderDetailReportIq(const QDomElement &element);
};

class ZVSalaryReportIq : public ZVReportQueryIq
{
public:
    ZVSalaryReportIq();
    static bool isSalaryReportIq(const QDomElement &element);
};

class ZVTaskLogReportIq : public ZVReportQueryIq
{
public:
    ZVTaskLogReportIq();
    static bool isTaskLogReportIq(const QDomElement &element);
};

class ZVExpenseReportIq : public ZVReportQueryIq
{
public:
    ZVExpenseReportIq();
    static bool isExpenseReportIq(const QDomElement &element);
};
