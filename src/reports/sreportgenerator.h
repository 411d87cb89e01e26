#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

class QSqlQuery;
class QSqlRecord;

// Totals of one stored report row: money and count column -> sum.
using ReportTotals = QMap<QString, double>;
// Totals per key (order kind, card type).
using ReportBreakdown = QMap<QString, ReportTotals>;
// Payment breakdown: method -> card type -> totals.
using NestedBreakdown = QMap<QString, ReportBreakdown>;

// One run of a stored report for one store, period and kind, on a database
// connection of its own (its own name, opened in the report thread).
class SReportGenerator : public QObject
{
    Q_OBJECT
public:
    SReportGenerator(const QString &databaseName, const QString &user, const QString &password,
                     const QString &store, const QDateTime &start, const QDateTime &end, const QString &kind,
                     QObject *parent = nullptr);
    ~SReportGenerator() override;

    virtual void run() = 0;
    virtual void initTotals(ReportTotals &totals) = 0;
    virtual void accumulate(ReportTotals &totals, const QSqlRecord &row) = 0;

    QString connectionName() const { return m_connectionName; }
    // False when the source rows could not be read (nothing was written then).
    bool sourceRead() const { return m_sourceRead; }

    static QString extInfoText(const ReportBreakdown &breakdown);
    static QString nestedExtInfoText(const NestedBreakdown &breakdown);

protected:
    QString findReportId(const QString &table, const QString &category);
    void bindCommonColumns(const ReportTotals &totals, QSqlQuery &query) const;
    void addToBreakdown(ReportBreakdown &breakdown, const QString &key, const QSqlRecord &row);
    // Writes one stored row with the upsert; false (and logged) on failure.
    bool writeRow(const QString &table, const QString &upsert, const ReportTotals &totals, const QString &category,
                  const QString &extInfo);
    bool periodValid() const;

    QSqlDatabase m_database;
    QString m_store;
    QDateTime m_start;
    QDateTime m_end;
    QString m_kind;
    QString m_connectionName;
    bool m_sourceRead = false;
};

// Order totals into order_report_tb: PAID, VOIDED, REFUNDED, OPENED, OTHER.
class SOrderReportGenerator : public SReportGenerator
{
    Q_OBJECT
public:
    using SReportGenerator::SReportGenerator;
    void run() override;
    void initTotals(ReportTotals &totals) override;
    void accumulate(ReportTotals &totals, const QSqlRecord &row) override;

private:
    void generate();
    bool writeReportRow(const ReportTotals &totals, const QString &category, const ReportBreakdown &breakdown);
};

// Approved payment totals into payment_report_tb: SALE and REFUND.
class SPaymentReportGenerator : public SReportGenerator
{
    Q_OBJECT
public:
    using SReportGenerator::SReportGenerator;
    void run() override;
    void initTotals(ReportTotals &totals) override;
    void accumulate(ReportTotals &totals, const QSqlRecord &row) override;

private:
    void generate();
    bool writeReportRow(const ReportTotals &totals, const QString &category, const NestedBreakdown &breakdown);
};
