#include "reports/sreportgenerator.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include "database/zvdatabase.h"
#include "payments/paymentcharge.h"
#include "protocol/zvclock.h"
#include "protocol/zvsqlconditions.h"
#include "protocol/zvutils.h"
#include "reports/sreportcommon.h"

namespace {

double numberOf(const QSqlRecord &row, const QString &column)
{
    const QVariant v = row.value(column);
    return v.isNull() ? 0.0 : v.toDouble();
}

qlonglong integerOf(const QSqlRecord &row, const QString &column)
{
    const QVariant v = row.value(column);
    return v.isNull() ? 0 : v.toLongLong();
}

// A breakdown's figures to the cent, as the row's own columns are written
// (a sum of many prices leaves binary leftovers: 8253.81999999999).
double toCents(double v)
{
    return QString::number(v, 'f', 2).toDouble() + 0.0; // (+ 0.0: never -0)
}

QJsonObject totalsToJson(const ReportTotals &totals)
{
    QJsonObject o;
    for (auto it = totals.constBegin(); it != totals.constEnd(); ++it)
        o.insert(it.key(), toCents(it.value()));
    return o;
}

QJsonObject breakdownToJson(const ReportBreakdown &breakdown)
{
    QJsonObject o;
    for (auto it = breakdown.constBegin(); it != breakdown.constEnd(); ++it)
        o.insert(it.key(), totalsToJson(it.value()));
    return o;
}

// Every re-run refreshes the whole row, its breakdown included; only the
// id and the time of the first write stay.
const QString kOrderUpsert = QStringLiteral(
    "INSERT INTO order_report_tb (id, price_with_tax_no_discount, price_no_tax, price_with_tax, tax_price, "
    "created_on, store, discount_by_credit, gratitude_by_credit, status, kind, category, num_of_order, "
    "num_of_adult, num_of_senior, num_of_kid, num_of_free, start_of_day, end_of_day, ext_info) "
    "VALUES (:id, :price_with_tax_no_discount, :price_no_tax, :price_with_tax, :tax_price, :created_on, :store, "
    ":discount_by_credit, :gratitude_by_credit, :status, :kind, :category, :num_of_order, :num_of_adult, "
    ":num_of_senior, :num_of_kid, :num_of_free, :start_of_day, :end_of_day, :ext_info) "
    "ON DUPLICATE KEY UPDATE price_with_tax_no_discount=VALUES(price_with_tax_no_discount), "
    "price_no_tax=VALUES(price_no_tax), price_with_tax=VALUES(price_with_tax), tax_price=VALUES(tax_price), "
    "discount_by_credit=VALUES(discount_by_credit), gratitude_by_credit=VALUES(gratitude_by_credit), "
    "status=VALUES(status), kind=VALUES(kind), num_of_order=VALUES(num_of_order), "
    "num_of_adult=VALUES(num_of_adult), num_of_senior=VALUES(num_of_senior), num_of_kid=VALUES(num_of_kid), "
    "num_of_free=VALUES(num_of_free), ext_info=VALUES(ext_info) ");

const QString kPaymentUpsert = QStringLiteral(
    "INSERT INTO payment_report_tb (id, status, total, amount, tender, tip, refund, num_of_payment, start_of_day, "
    "end_of_day, store, kind, category, ext_info, created_on) "
    "VALUES (:id, :status, :total, :amount, :tender, :tip, :refund, :num_of_payment, :start_of_day, :end_of_day, "
    ":store, :kind, :category, :ext_info, :created_on) "
    "ON DUPLICATE KEY UPDATE status=VALUES(status), total=VALUES(total), amount=VALUES(amount), "
    "tender=VALUES(tender), tip=VALUES(tip), refund=VALUES(refund), store=VALUES(store), "
    "num_of_payment=VALUES(num_of_payment), start_of_day=VALUES(start_of_day), end_of_day=VALUES(end_of_day), "
    "kind=VALUES(kind), category=VALUES(category), ext_info=VALUES(ext_info), created_on=VALUES(created_on) ");

} // namespace

SReportGenerator::SReportGenerator(const QString &databaseName, const QString &user, const QString &password,
                                   const QString &store, const QDateTime &start, const QDateTime &end,
                                   const QString &kind, QObject *parent)
    : QObject(parent), m_store(store), m_start(start), m_end(end), m_kind(kind)
{
    // A name of its own: closing it never pulls the connection from under
    // another generator.
    m_connectionName = databaseName + QStringLiteral("_order_report_gen_") + start.toString(Qt::TextDate)
        + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    openConnection(databaseName, m_connectionName, m_database, user, password);
}

SReportGenerator::~SReportGenerator()
{
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool SReportGenerator::periodValid() const
{
    if (m_start.isValid() && m_end.isValid())
        return true;
    qDebug() << "Daily report gen date error: " << m_start << m_end;
    return false;
}

QString SReportGenerator::findReportId(const QString &table, const QString &category)
{
    QSqlQuery q(m_database);
    q.prepare(QStringLiteral("SELECT id FROM ") + table
              + QStringLiteral(" WHERE store=? AND start_of_day=? AND end_of_day=? AND kind=? AND category=?"));
    q.addBindValue(m_store);
    q.addBindValue(ZVUtils::dayStartToString(m_start));
    q.addBindValue(ZVUtils::dateToString(m_end));
    q.addBindValue(m_kind);
    q.addBindValue(category);
    if (q.exec() && q.next())
        return q.value(0).toString();
    return QString();
}

void SReportGenerator::bindCommonColumns(const ReportTotals &totals, QSqlQuery &query) const
{
    for (auto it = totals.constBegin(); it != totals.constEnd(); ++it)
        query.bindValue(QLatin1Char(':') + it.key(), QString::number(it.value(), 'f', 2));
    query.bindValue(QStringLiteral(":kind"), m_kind);
    query.bindValue(QStringLiteral(":store"), m_store);
    query.bindValue(QStringLiteral(":start_of_day"), ZVUtils::dayStartToString(m_start));
    query.bindValue(QStringLiteral(":end_of_day"), ZVUtils::dateToString(m_end));
    query.bindValue(QStringLiteral(":created_on"), ZVUtils::dateToString(ZVClock::now()));
}

QString SReportGenerator::extInfoText(const ReportBreakdown &breakdown)
{
    return QString::fromUtf8(QJsonDocument(breakdownToJson(breakdown)).toJson());
}

QString SReportGenerator::nestedExtInfoText(const NestedBreakdown &breakdown)
{
    QJsonObject o;
    for (auto it = breakdown.constBegin(); it != breakdown.constEnd(); ++it)
        o.insert(it.key(), breakdownToJson(it.value()));
    return QString::fromUtf8(QJsonDocument(o).toJson());
}

void SReportGenerator::addToBreakdown(ReportBreakdown &breakdown, const QString &key, const QSqlRecord &row)
{
    if (!breakdown.contains(key))
        initTotals(breakdown[key]);
    accumulate(breakdown[key], row);
}

bool SReportGenerator::writeRow(const QString &table, const QString &upsert, const ReportTotals &totals,
                                const QString &category, const QString &extInfo)
{
    QString id = findReportId(table, category);
    if (id.isEmpty())
        id = QUuid::createUuid().toString();
    QSqlQuery q(m_database);
    q.prepare(upsert);
    bindCommonColumns(totals, q);
    q.bindValue(QStringLiteral(":ext_info"), extInfo);
    q.bindValue(QStringLiteral(":id"), id);
    q.bindValue(QStringLiteral(":category"), category);
    q.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
    if (q.exec())
        return true;
    qDebug() << q.lastError().text();
    qDebug() << q.executedQuery();
    qDebug() << q.boundValues();
    return false;
}

// --- orders -----------------------------------------------------------------

void SOrderReportGenerator::run()
{
    if (periodValid())
        generate();
}

void SOrderReportGenerator::initTotals(ReportTotals &totals)
{
    for (const char *key : {"price_with_tax_no_discount", "price_no_tax", "price_with_tax", "tax_price",
                            "discount_by_credit", "gratitude_by_credit", "num_of_adult", "num_of_senior",
                            "num_of_kid", "num_of_free", "num_of_order"})
        totals.insert(QString::fromLatin1(key), 0.0);
}

void SOrderReportGenerator::accumulate(ReportTotals &totals, const QSqlRecord &row)
{
    const double withTax = numberOf(row, QStringLiteral("price_with_tax"));
    const double noTax = numberOf(row, QStringLiteral("price_no_tax"));
    const double tax = numberOf(row, QStringLiteral("tax_price"));
    const double gratitude = numberOf(row, QStringLiteral("gratitude_by_credit"));
    if (!(noTax > 0) && !(tax > 0) && !(gratitude > 0))
        return;
    totals[QStringLiteral("price_with_tax_no_discount")] += noTax + tax;
    totals[QStringLiteral("price_no_tax")] += noTax;
    totals[QStringLiteral("price_with_tax")] += withTax;
    totals[QStringLiteral("tax_price")] += tax;
    totals[QStringLiteral("discount_by_credit")] += (noTax + tax) - withTax;
    totals[QStringLiteral("gratitude_by_credit")] += gratitude;
    totals[QStringLiteral("num_of_adult")] += double(integerOf(row, QStringLiteral("num_of_adult")));
    totals[QStringLiteral("num_of_senior")] += double(integerOf(row, QStringLiteral("num_of_senior")));
    totals[QStringLiteral("num_of_kid")] += double(integerOf(row, QStringLiteral("num_of_kid")));
    totals[QStringLiteral("num_of_free")] += double(integerOf(row, QStringLiteral("num_of_free")));
    totals[QStringLiteral("num_of_order")] += 1.0;
}

void SOrderReportGenerator::generate()
{
    qDebug() << "gen datily order report ...";
    const QStringList categories = {"PAID", "VOIDED", "REFUNDED", "OPENED", "OTHER"};
    QMap<QString, ReportTotals> totals;
    QMap<QString, ReportBreakdown> breakdowns;
    for (const QString &c : categories) {
        initTotals(totals[c]);
        breakdowns[c];
    }
    const QString text = QStringLiteral("SELECT * FROM order_tb WHERE store=? ") + createdOnCondition(m_start, m_end);
    qDebug() << "order report gen q_str: " << text;
    QSqlQuery q(m_database);
    q.prepare(text);
    q.addBindValue(m_store);
    if (!q.exec()) {
        // Nothing is written: stored rows of an earlier good run stay.
        qDebug() << "order report gen failed: " << q.lastError().text();
        m_sourceRead = false;
        return;
    }
    m_sourceRead = true;
    while (q.next()) {
        const QSqlRecord row = q.record();
        const bool open = row.value(QStringLiteral("open")).toBool();
        const QString status = row.value(QStringLiteral("status")).toString();
        const QString kind = row.value(QStringLiteral("kind")).toString();
        QString category = QStringLiteral("OTHER");
        if (status == QLatin1String("PAID"))
            category = QStringLiteral("PAID");
        else if (status == QLatin1String("CANCEL"))
            category = QStringLiteral("VOIDED");
        else if (status == QLatin1String("REFUND"))
            category = QStringLiteral("REFUNDED");
        accumulate(totals[category], row);
        addToBreakdown(breakdowns[category], kind, row);
        if (category == QLatin1String("OTHER"))
            qDebug() << "unknown order status detected: " << status;
        if (open) {
            accumulate(totals[QStringLiteral("OPENED")], row);
            addToBreakdown(breakdowns[QStringLiteral("OPENED")], kind, row);
        }
    }
    for (const QString &c : categories)
        writeReportRow(totals.value(c), c, breakdowns.value(c));
}

bool SOrderReportGenerator::writeReportRow(const ReportTotals &totals, const QString &category,
                                           const ReportBreakdown &breakdown)
{
    return writeRow(QStringLiteral("order_report_tb"), kOrderUpsert, totals, category, extInfoText(breakdown));
}

// --- payments ---------------------------------------------------------------

void SPaymentReportGenerator::run()
{
    if (periodValid())
        generate();
}

void SPaymentReportGenerator::initTotals(ReportTotals &totals)
{
    for (const char *key : {"total", "amount", "tender", "tip", "refund", "num_of_payment"})
        totals.insert(QString::fromLatin1(key), 0.0);
}

void SPaymentReportGenerator::accumulate(ReportTotals &totals, const QSqlRecord &row)
{
    for (const char *key : {"total", "amount", "tender", "tip", "refund"})
        totals[QString::fromLatin1(key)] += numberOf(row, QString::fromLatin1(key));
    totals[QStringLiteral("num_of_payment")] += 1.0;
}

void SPaymentReportGenerator::generate()
{
    qDebug() << "gen datily payment report ...";
    QMap<QString, ReportTotals> totals;
    QMap<QString, NestedBreakdown> breakdowns;
    for (const QString &c : {QStringLiteral("SALE"), QStringLiteral("REFUND")}) {
        initTotals(totals[c]);
        breakdowns[c];
    }
    const QString text = QStringLiteral("SELECT * FROM payment_tb WHERE status='APPROVED' AND store=? ")
        + createdOnCondition(m_start, m_end) + QStringLiteral(" AND ")
        + PaymentCharge::countedSql(QStringLiteral("payment_tb"));
    qDebug() << "payment report gen q_str: " << text;
    QSqlQuery q(m_database);
    q.prepare(text);
    q.addBindValue(m_store);
    if (!q.exec()) {
        qDebug() << "payment report gen failed: " << q.lastError().text();
        m_sourceRead = false;
        return;
    }
    m_sourceRead = true;
    while (q.next()) {
        const QSqlRecord row = q.record();
        const QString action = PaymentCharge::spelling(row.value(QStringLiteral("action")).toString());
        const QString method = PaymentCharge::spelling(row.value(QStringLiteral("method")).toString());
        const QString cardType = row.value(QStringLiteral("card_type")).toString();
        QString category;
        if (action == QLatin1String("SALE") || action == QLatin1String("TIP_SALE"))
            category = QStringLiteral("SALE");
        else if (action == QLatin1String("REFUND"))
            category = QStringLiteral("REFUND");
        if (category.isEmpty()) {
            qDebug() << "oops, mysterious payment actions ...";
            continue;
        }
        accumulate(totals[category], row);
        addToBreakdown(breakdowns[category][method], cardType, row);
    }
    writeReportRow(totals.value(QStringLiteral("SALE")), QStringLiteral("SALE"),
                   breakdowns.value(QStringLiteral("SALE")));
    writeReportRow(totals.value(QStringLiteral("REFUND")), QStringLiteral("REFUND"),
                   breakdowns.value(QStringLiteral("REFUND")));
}

bool SPaymentReportGenerator::writeReportRow(const ReportTotals &totals, const QString &category,
                                             const NestedBreakdown &breakdown)
{
    return writeRow(QStringLiteral("payment_report_tb"), kPaymentUpsert, totals, category,
                    nestedExtInfoText(breakdown));
}
