#pragma once

#include <QDomElement>
#include <QSet>
#include <QVector>

#include "database/zvstationviews.h"
#include "reports/sreportcommon.h"

class ZVPaymentReportIq;

// Payment summary, tips by cashier and the delivery-driver report; its
// payment classifier is shared with the order report.
class SPaymentReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    using SReportQueryHandler::SReportQueryHandler;

    // Of each payment row what the buckets are made of, kept as the rows
    // are read (the texts that repeat from row to row shared).
    class PaymentRows
    {
    public:
        void add(const ReportRow &row);

    private:
        friend class SPaymentReportHandler;
        struct Payment
        {
            QString id;
            QString master;
            QString action;
            QString method;
            QString cardType;
            double amount = 0.0;
            double tip = 0.0;
            double refund = 0.0;
        };
        QString shared(const QString &text);
        QVector<Payment> m_rows;
        QSet<QString> m_texts;
    };

    // Fills the eight buckets from payment rows (two passes: the refunded
    // sales first, then the amounts).
    static void classifyPayments(const PaymentRows &payments, CountSumMap &saleByType, CountSumMap &tipByType,
                                 CountSumMap &refundByType, CountSumMap &tipRefundByType, CountSumMap &saleByMethod,
                                 CountSumMap &tipByMethod, CountSumMap &refundByMethod,
                                 CountSumMap &tipRefundByMethod);

    static SqlGuardRule paymentRule();
    // The station views' payments that the reports count (a view of the
    // server's own beside payment_tb's, see ZVStationViews::Subset): an
    // authorisation captured under another payment is counted there (see
    // PaymentCharge::countedSql), which only card rows the server recorded
    // tell. Its name, and the view as the server makes it.
    static QString countedView();
    static ZVStationViews::Subset countedSubset();

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(const ZVPaymentReportIq &request);
    // The payments of the station's `sql` in the request's period that the
    // reports count, read by one statement on the station views (every
    // figure of a report of one moment), each to `onRow`. False when the
    // request was answered with an error.
    bool readCounted(const ZVPaymentReportIq &request, const ReportRowFn &onRow);
    // Each returns false when the request was answered with an error.
    bool generateSummaryReport(const ZVPaymentReportIq &request, QString &report);
    bool generateTipReport(const ZVPaymentReportIq &request, QString &report);
    // Writes the whole answer (`reply` with the report) into `answer`.
    bool generateDriverReport(const ZVPaymentReportIq &request, const QString &condition, ZVPaymentReportIq &reply,
                              QByteArray &answer);
    bool loadNames(const ZVPaymentReportIq &request, const ReportIds &cashiers,
                   QMap<QString, QPair<QString, QString>> &names);
    bool loadSsns(const ZVPaymentReportIq &request, const ReportIds &cashiers, const QStringList &stores,
                  QMap<QString, QString> &ssns);
};
