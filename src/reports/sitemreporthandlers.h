#pragma once

#include <QDomElement>

#include "reports/sreportcommon.h"

class ZVOrderDetailReportIq;
class ZVSalaryReportIq;
class ZVTaskLogReportIq;
class ZVExpenseReportIq;

// Item sales of one store: paid, unpaid, deleted, voided, by tax, discounts.
class SOrderDetailReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    using SReportQueryHandler::SReportQueryHandler;
public Q_SLOTS:
    void handleIq(QDomElement stanza);
private:
    void get(const ZVOrderDetailReportIq &request);
};

// Totals of the pay rows of a period.
class SSalaryReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    using SReportQueryHandler::SReportQueryHandler;
public Q_SLOTS:
    void handleIq(QDomElement stanza);
private:
    void get(const ZVSalaryReportIq &request);
};

// Worked minutes per employee, position and rate.
class STaskLogReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    using SReportQueryHandler::SReportQueryHandler;
public Q_SLOTS:
    void handleIq(QDomElement stanza);
private:
    void get(const ZVTaskLogReportIq &request);
};

// Expenses counted and summed by employee and by name.
class SExpenseReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    using SReportQueryHandler::SReportQueryHandler;
public Q_SLOTS:
    void handleIq(QDomElement stanza);
private:
    void get(const ZVExpenseReportIq &request);
};
