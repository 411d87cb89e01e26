#pragma once

#include <QDomElement>
#include <QList>
#include <QSqlRecord>

#include "reports/sreportcommon.h"

class ZVPaymentReportIq;

// Payment summary, tips by cashier and the delivery-driver report; its
// payment classifier is shared with the order report.
class SPaymentReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    using SReportQueryHandler::SReportQueryHandler;

    // Fills the eight buckets from payment rows (two passes: the refunded
    // sales first, then the amounts).
    static void classifyPayments(const QList<QSqlRecord> &payments, CountSumMap &saleByType, CountSumMap &tipByType,
                                 CountSumMap &refundByType, CountSumMap &tipRefundByType, CountSumMap &saleByMethod,
                                 CountSumMap &tipByMethod, CountSumMap &refundByMethod,
                                 CountSumMap &tipRefundByMethod);

    static SqlGuardRule paymentRule();

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(const ZVPaymentReportIq &request);
    // Each returns false when the request was answered with an error.
    bool generateSummaryReport(const ZVPaymentReportIq &request, const QString &condition, QString &report);
    bool generateTipReport(const ZVPaymentReportIq &request, const QString &condition, QString &report);
    bool generateDriverReport(const ZVPaymentReportIq &request, const QString &condition, QString &report);
    bool loadNames(const ZVPaymentReportIq &request, const QStringList &cashiers,
                   QMap<QString, QPair<QString, QString>> &names);
    bool loadSsns(const ZVPaymentReportIq &request, const QStringList &cashiers, const QStringList &stores,
                  QMap<QString, QString> &ssns);
};
