#pragma once

#include <QDateTime>
#include <QDomElement>

#include <QXmppIq.h>

#include "server/shandler.h"

class ZVCustomerCircleReportIq : public QXmppIq
{
public:
    ZVCustomerCircleReportIq();

    QString sql() const { return m_sql; }
    void setSql(const QString &v) { m_sql = v; }
    QDateTime start() const { return m_start; }
    void setStart(const QDateTime &v) { m_start = v; }
    QDateTime end() const { return m_end; }
    void setEnd(const QDateTime &v) { m_end = v; }
    QString store() const { return m_store; }
    void setStore(const QString &v) { m_store = v; }
    QString circleId() const { return m_circleId; }
    void setCircleId(const QString &v) { m_circleId = v; }
    QString kind() const { return m_kind; }
    void setKind(const QString &v) { m_kind = v; }
    QString report() const { return m_report; }
    void setReport(const QString &v) { m_report = v; }

    static bool isIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_sql;
    QDateTime m_start;
    QDateTime m_end;
    QString m_store;
    QString m_circleId;
    QString m_kind;
    QString m_report;
};

// Counts the customers of a circle, or gives each of them a new voucher and
// pushes it to the customer's address. A circle's conditions are metadata
// rows linked to it by relations; they run through the station SQL guard.
class SCustomerCircleReportHandler : public SHandler
{
    Q_OBJECT
public:
    SCustomerCircleReportHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

    // The WHERE clause of the circle; empty with `refused` set when the
    // store or a condition cannot stand in SQL text.
    QString circleCondition(const ZVCustomerCircleReportIq &request, QString *refused) const;

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void report(ZVCustomerCircleReportIq &request);
};
