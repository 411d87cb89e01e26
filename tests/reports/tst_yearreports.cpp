// A busy store's year: 70,000 orders in 2025 (about 190 a day), each with a
// payment, two lines and a driver, asked for by the store's reports over the
// whole year. The reports read the payments, lines and orders of what they
// selected first by its ids, which they named one bound value each, past
// the 65,535 a statement may carry; each answers `result` now, with the
// year's figures. (The driver report reads the same way; its answer holds
// every order of the year with all its columns, a hundred MiB here: the
// benchmark's year step asks it, see docs/benchmarks.md.) The rows are made
// by the database itself (INSERT ... SELECT over a sequence), not one by one.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QtTest>

#include "reports/reportentries.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {

using reportentries::entries;
using reportentries::entry;
using zvstanza::query;

const QString kStore = QStringLiteral("s1@zorvik");
const QString kDriver = QStringLiteral("d1@zorvik");
constexpr int kOrders = 70000;
// Every tenth order is still open (not paid).
constexpr int kOpen = kOrders / 10;

QJsonObject reportOf(const QDomElement &iq)
{
    return QJsonDocument::fromJson(query(iq).attribute("report").toUtf8()).object();
}

QString yearIq(const QString &ns, const QString &attributes)
{
    return QStringLiteral("<iq type='get'><query xmlns='%1' start='2025-01-01 00:00:00' end='2025-12-31 23:59:59' "
                          "report='' %2/></iq>")
        .arg(ns, attributes);
}

} // namespace

class TestYearReports : public QObject
{
    Q_OBJECT

private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;

    // Order i (1..70,000) is created 450 s after order i - 1 from the
    // year's first second: the last on 2025-12-31. Its payment of 10.5 and
    // a tip of 1 at the same time; a line of two burgers at 2.5 (tax 0.08)
    // and a soda at 1.5 (no tax); a relation to its driver d1.
    bool load()
    {
        TestDatabase &db = m_server->database();
        const QString order = QStringLiteral("CONCAT('y', seq)");
        const QString time = QStringLiteral("TIMESTAMP '2025-01-01 00:00:00' + INTERVAL seq * 450 SECOND");
        const QString seq = QStringLiteral(" FROM seq_1_to_%1").arg(kOrders);
        return db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')", {kStore, kStore})
            && db.exec(QStringLiteral("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, "
                                      "gratitude_by_credit, store, status, open, kind, cashier, num_of_adult, "
                                      "created_on) SELECT %1, 10, 10.5, 0.5, 0, ?, IF(seq MOD 10 = 0, 'OPEN', 'PAID'), "
                                      "seq MOD 10 = 0, 'DELIVERY', 'c1@zorvik', 1, %2")
                               .arg(order, time)
                           + seq,
                       {kStore})
            && db.exec(QStringLiteral("INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, "
                                      "tender, tip, refund, order_id, cashier, store, master_id, created_on) "
                                      "SELECT CONCAT('yp', seq), 'APPROVED', 'VISA', 'SALE', 'CREDIT', 11.5, 10.5, 0, "
                                      "1, 0, %1, 'c1@zorvik', ?, '', %2")
                               .arg(order, time)
                           + seq,
                       {kStore})
            && db.exec(QStringLiteral("INSERT INTO order_detail_tb (id, order_id, kind, name, unit_price, `count`, "
                                      "tax, status, store, created_on) "
                                      "SELECT CONCAT('yl', seq, '-', n), %1, 'ITEM', IF(n = 1, 'Burger', 'Soda'), "
                                      "IF(n = 1, '2.5', '1.5'), IF(n = 1, '2', '1'), IF(n = 1, '0.08', ''), '', ?, "
                                      "DATE_FORMAT(%2, '%Y-%m-%d %H:%i:%s') FROM seq_1_to_%3, "
                                      "(SELECT 1 AS n UNION ALL SELECT 2) AS k")
                               .arg(order, time)
                               .arg(kOrders),
                       {kStore})
            && db.exec(QStringLiteral("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) "
                                      "SELECT CONCAT('yr', seq), ?, %1, ?, 'DRIVER_2_ORDER', 1")
                               .arg(order)
                           + seq,
                       {kDriver, kStore});
    }

    QDomElement ask(const QString &xml)
    {
        return m_t1->request(xml, 120000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The reports write debug lines per row read: far past the test's
        // limit of messages.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        m_server = m_stores.start(StoreTills::Plan().accounts({"s1"}).stationRows("s1", {"t1"}));
        if (!m_server)
            return;
        QVERIFY(load());
        QCOMPARE(m_server->database().count("order_tb"), kOrders);
        m_stores.logIn({{&m_t1, "t1"}});
    }
    void cleanupTestCase() { m_stores.stop(); }

    // The order report of each kind: the orders of the year, the payments
    // of those orders (of the store's period for TOTAL), the same figures.
    void orderReportOfAYear_data()
    {
        QTest::addColumn<QString>("attributes");
        QTest::newRow("plain") << QStringLiteral("store='%1' sql='' kind=''").arg(kStore);
        QTest::newRow("TOTAL") << QStringLiteral("store='%1' sql='' kind='TOTAL'").arg(kStore);
        QTest::newRow("DRIVER") << QStringLiteral("store='%1' sql=\"WHERE kind='DRIVER_2_ORDER'\" kind='DRIVER'").arg(kStore);
    }
    void orderReportOfAYear()
    {
        QFETCH(QString, attributes);
        const QDomElement reply = ask(yearIq("urn:xmpp:zvorderreport", attributes));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QJsonObject report = reportOf(reply);
        QCOMPARE(entries(report.value("ORDER").toArray()),
                 QStringLiteral("Adult 70000 0; Senior 0 0; Kid 0 0; Kid Free 0 0; Price with tax 70000 735000; "
                                "Price no tax 70000 700000; Tax price 70000 35000; Gratitude 70000 0; "
                                "Service fee 0 0; Open Orders 7000 73500"));
        QCOMPARE(entries(report.value("SALE").toArray()), QStringLiteral("VISA 70000 735000"));
        QCOMPARE(entries(report.value("TIP").toArray()), QStringLiteral("VISA 70000 70000; VISA_GRAT 70000 70000"));
        QCOMPARE(entry(report.value("GRAND").toArray(), "Credit Sale"), QStringLiteral("Credit Sale 70000 735000"));
        QCOMPARE(entry(report.value("GRAND").toArray(), "Grand Total"), QStringLiteral("Grand Total 210000 735000"));
    }

    void paymentReportOfAYear()
    {
        const QDomElement reply = ask(yearIq("urn:xmpp:zvpaymentreport", QStringLiteral("sql=\"WHERE store='%1'\" request=''").arg(kStore)));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QJsonObject report = reportOf(reply);
        QCOMPARE(entries(report.value("SALE").toArray()), QStringLiteral("VISA 70000 735000"));
        QCOMPARE(entries(report.value("SALE_TIP").toArray()), QStringLiteral("VISA 70000 70000; VISA_GRAT 70000 70000"));
    }

    // The best sellers of the year.
    void itemSalesOfAYear()
    {
        const QDomElement reply = ask(yearIq("urn:xmpp:zvorderdetailreport",
                                             QStringLiteral("store='%1' sql='' cashier=''").arg(kStore)));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QJsonObject report = reportOf(reply);
        const int paid = kOrders - kOpen;
        QCOMPARE(entries(report.value("paid").toArray(), "sub_total"),
                 QStringLiteral("Burger %1 %2; Soda %3 %4").arg(2 * paid).arg(5 * paid).arg(paid).arg(1.5 * paid));
        QCOMPARE(entries(report.value("unpaid").toArray(), "sub_total"),
                 QStringLiteral("Burger %1 %2; Soda %3 %4").arg(2 * kOpen).arg(5 * kOpen).arg(kOpen).arg(1.5 * kOpen));
        QCOMPARE(entries(report.value("taxed").toArray(), "sub_total"),
                 QStringLiteral(" %1 %2; 0.08 %3 %4").arg(kOrders).arg(1.5 * kOrders).arg(2 * kOrders).arg(5 * kOrders));
    }

    // The station's filter ends in ORDER BY and LIMIT: the limit holds for
    // the lines of the whole year, once (not once per group of orders the
    // server reads them by). The first five line ids are those of orders
    // y1 (paid), y10 and y100 (open); the last three sodas by id those of
    // y9999, y9998 and y9997 (paid).
    void itemSalesLimitHoldsOnce_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("paid");
        QTest::addColumn<QString>("unpaid");
        QTest::addColumn<QString>("taxed");
        QTest::newRow("first five lines") << "WHERE 1=1 ORDER BY id LIMIT 5"
                                          << "Burger 2 5; Soda 1 1.5" << "Burger 4 10; Soda 1 1.5"
                                          << " 2 3; 0.08 6 15";
        QTest::newRow("last three sodas") << "WHERE name='Soda' ORDER BY id DESC LIMIT 3"
                                          << "Soda 3 4.5" << "" << " 3 4.5";
    }
    void itemSalesLimitHoldsOnce()
    {
        QFETCH(QString, sql);
        QFETCH(QString, paid);
        QFETCH(QString, unpaid);
        QFETCH(QString, taxed);
        const QDomElement reply = ask(yearIq("urn:xmpp:zvorderdetailreport",
                                             QStringLiteral("store='%1' sql=\"%2\" cashier=''").arg(kStore, sql)));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QJsonObject report = reportOf(reply);
        QCOMPARE(entries(report.value("paid").toArray(), "sub_total"), paid);
        QCOMPARE(entries(report.value("unpaid").toArray(), "sub_total"), unpaid);
        QCOMPARE(entries(report.value("taxed").toArray(), "sub_total"), taxed);
    }
};

QTEST_MAIN(TestYearReports)
#include "tst_yearreports.moc"
