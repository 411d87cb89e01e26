// What a day's report holds while it runs: a store with a few thousand
// orders (each with its lines and a payment) asks the item-sales, order and
// payment reports over the whole day, while a thread samples the heap in use
// (the allocator's own figure for the whole process, where the server runs).
// A report keeps its answer and the keys of the orders it read, never every
// column of every row; the peak above the level before the request stays
// well below what the rows themselves take. The answers are checked against
// the totals of the rows inserted.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QtTest>

#include "heapinuse.h"
#include "reports/reportentries.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {

using reportentries::entries;
using reportentries::entry;
using zvstanza::query;

const QString kStore = QStringLiteral("s1@zorvik");
const QString kDay = QStringLiteral("2024-03-05");
constexpr int kOrders = 3000;

// Order i: paid unless i % 4 == 0; its fries voided when i % 10 == 0.
bool paidOrder(int i) { return i % 4 != 0; }
bool voidedFries(int i) { return i % 10 == 0; }

QJsonValue reportOf(const QDomElement &iq)
{
    const QJsonDocument d = QJsonDocument::fromJson(query(iq).attribute("report").toUtf8());
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

} // namespace

class TestReportMemory : public QObject
{
    Q_OBJECT

private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;

    bool load()
    {
        TestDatabase &db = m_server->database();
        if (!db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')", {kStore, kStore}))
            return false;
        // A few hundred rows a statement.
        constexpr int kBatch = 250;
        for (int first = 0; first < kOrders; first += kBatch) {
            QStringList orderMarks, lineMarks, payMarks;
            QVariantList orders, lines, pays;
            for (int i = first; i < qMin(first + kBatch, kOrders); ++i) {
                const QString id = QStringLiteral("order-%1").arg(i, 5, 10, QLatin1Char('0'));
                const QString time = kDay + QStringLiteral(" %1:%2:00").arg(8 + i / 600, 2, 10, QLatin1Char('0'))
                                                 .arg((i / 10) % 60, 2, 10, QLatin1Char('0'));
                orderMarks << QStringLiteral("(?, 10, 10.25, 0.25, 0.025, 1, ?, ?, 0, 'DINE_IN', ?, 'server@zorvik', "
                                             "'cashier@zorvik', 2, 1, 1, 0, ?)");
                orders << id << kStore << (paidOrder(i) ? "PAID" : "OPEN") << QStringLiteral("table-%1").arg(i % 40)
                       << time;
                const char *kinds[3] = {"ITEM", "ITEM", "DISCOUNT"};
                const char *names[3] = {"Burger", "Fries", "Promo"};
                const char *prices[3] = {"2.5", "3", "-1"};
                const char *counts[3] = {"2", "1", "1"};
                const char *taxes[3] = {"0.08", "0.08", ""};
                for (int k = 0; k < 3; ++k) {
                    lineMarks << QStringLiteral("(?, ?, 'menu-item', ?, ?, 'icon.png', ?, ?, 'cashier@zorvik', "
                                                "'content', 'category', ?, ?, ?, ?)");
                    lines << QStringLiteral("%1-%2").arg(id).arg(k) << id << kinds[k] << names[k] << prices[k]
                          << counts[k] << taxes[k] << (k == 1 && voidedFries(i) ? "VOID" : "") << kStore << time;
                }
                payMarks << QStringLiteral("(?, 'APPROVED', 'VISA', 'SALE', 'CREDIT', 11.25, 10.25, 0, 1, 0, ?, "
                                           "'cashier@zorvik', ?, '', ?)");
                pays << QStringLiteral("pay-%1").arg(i) << id << kStore << time;
            }
            if (!db.exec(QStringLiteral("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, tax, "
                                        "discount_by_percentage, store, status, open, kind, table_id, server, "
                                        "cashier, num_of_adult, num_of_senior, num_of_kid, num_of_free, "
                                        "created_on) VALUES ")
                             + orderMarks.join(", "),
                         orders)
                || !db.exec(QStringLiteral("INSERT INTO order_detail_tb (id, order_id, menu_id, kind, name, icon, "
                                           "unit_price, `count`, owner, content_id, category_id, tax, status, "
                                           "store, created_on) VALUES ")
                                + lineMarks.join(", "),
                            lines)
                || !db.exec(QStringLiteral("INSERT INTO payment_tb (id, status, card_type, action, method, total, "
                                           "amount, tender, tip, refund, order_id, cashier, store, master_id, "
                                           "created_on) VALUES ")
                                + payMarks.join(", "),
                            pays))
                return false;
        }
        return true;
    }

    // The heap once the server has nothing left to do: two readings a
    // moment apart that agree.
    static qint64 settledHeap()
    {
        qint64 last = -1;
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(50);
            const qint64 now = heapInUse();
            if (last >= 0 && qAbs(now - last) < 4096)
                return now;
            last = now;
        }
        return heapInUse();
    }

    // The report asked once to warm up (connections, statements, caches),
    // then again while the heap is sampled: its answer, and the peak above
    // the level before the request into `peak`.
    QDomElement measured(const QString &xml, qint64 *peak)
    {
        const QDomElement warm = m_t1->request(xml, 60000);
        if (warm.attribute("type") != QLatin1String("result"))
            return warm;
        const qint64 before = settledHeap();
        HeapPeak sampler;
        const QDomElement reply = m_t1->request(xml, 60000);
        *peak = sampler.stop() - before;
        return reply;
    }

    static QString reportIq(const QString &ns, const QString &attributes)
    {
        return QStringLiteral("<iq type='get'><query xmlns='%1' start='%2 00:00:00' end='%2 23:59:59' %3/></iq>")
            .arg(ns, kDay, attributes);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The item-sales report writes a debug line per line read: thousands
        // here, past the test's limit of messages.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        m_server = m_stores.start(StoreTills::Plan().accounts({"s1"}).stationRows("s1", {"t1"}));
        if (!m_server)
            return;
        QVERIFY(load());
        m_stores.logIn({{&m_t1, "t1"}});
    }
    void cleanupTestCase() { m_stores.stop(); }

    // Held as full records (a field object and a value per column per row),
    // the rows of the day take about 36 MiB for the item sales (orders and
    // their lines) and 12 MiB for the orders and their payments, or for the
    // payments alone. Read one at a time, the peak is the database client's
    // copy of a result and of its statement (a few MiB: 3.6, 2.6 and 1.7),
    // the answer and the orders' keys. Each bound lies about halfway (by
    // ratio) between the two.
    // `expected`: "KEY=entries" for a whole group of the answer,
    // "KEY/name=entry" for one entry of it (see entries()).
    void dayReportHoldsItsAnswer_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("attributes");
        QTest::addColumn<QString>("sumKey");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("boundKiB");
        // 3000 orders: 2250 paid, 750 not; the fries of 300 voided (150 of
        // each kind of order).
        QTest::newRow("item sales")
            << "urn:xmpp:zvorderdetailreport" << QStringLiteral("store='%1' sql=''").arg(kStore) << "sub_total"
            << QStringList{"paid=Burger 4500 11250; Fries 2100 6300", "unpaid=Burger 1500 3750; Fries 600 1800",
                           "deleted=", "voided=Fries 300 900", "taxed=0.08 9000 24000", "dicounted=Promo 3000 -3000"}
            << 12 * 1024;
        QTest::newRow("orders")
            << "urn:xmpp:zvorderreport" << QStringLiteral("store='%1' sql='' kind=''").arg(kStore) << "sum"
            << QStringList{"ORDER=Adult 6000 0; Senior 3000 0; Kid 3000 0; Kid Free 0 0; Price with tax 3000 30750; "
                           "Price no tax 3000 30000; Tax price 3000 750; Gratitude 3000 0; Service fee 0 0; "
                           "Open Orders 0 0",
                           "SALE=VISA 3000 30750", "TIP=VISA 3000 3000; VISA_GRAT 3000 3000",
                           "SALE_SUM=CASH 0 0; CREDIT 3000 30750; GIFTCARD 0 0; VOUCHER 0 0",
                           "GRAND/Credit Sale=Credit Sale 3000 30750",
                           "GRAND/Credit Tip Sale=Credit Tip Sale 3000 3000",
                           "GRAND/Grand Total=Grand Total 9000 30750"}
            << 6 * 1024;
        QTest::newRow("payments")
            << "urn:xmpp:zvpaymentreport" << QStringLiteral("sql=\"WHERE store='%1'\"").arg(kStore) << "sum"
            << QStringList{"SALE=VISA 3000 30750", "SALE_TIP=VISA 3000 3000; VISA_GRAT 3000 3000", "REFUND=",
                           "SALE_SUM=CASH 0 0; CREDIT 3000 30750; GIFTCARD 0 0; VOUCHER 0 0",
                           "SALE_TIP_SUM=CASH 0 0; CREDIT 3000 3000; GIFTCARD 0 0; VOUCHER 0 0"}
            << 6 * 1024;
    }
    void dayReportHoldsItsAnswer()
    {
        QFETCH(QString, ns);
        QFETCH(QString, attributes);
        QFETCH(QString, sumKey);
        QFETCH(QStringList, expected);
        QFETCH(int, boundKiB);
        qint64 peak = 0;
        const QDomElement reply = measured(reportIq(ns, attributes), &peak);
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        qInfo("%s: heap peak above the level before the request: %lld KiB", qPrintable(ns), peak / 1024);

        const QJsonObject report = reportOf(reply).toObject();
        const QByteArray key = sumKey.toLatin1();
        for (const QString &e : expected) {
            const QString what = e.section('=', 0, 0);
            const QString want = e.section('=', 1);
            const QString group = what.section('/', 0, 0);
            const QString name = what.section('/', 1);
            const QJsonArray a = report.value(group).toArray();
            QCOMPARE(name.isEmpty() ? entries(a, key.constData()) : entry(a, name, key.constData()), want);
        }
        QVERIFY2(peak < qint64(boundKiB) * 1024, qPrintable(QStringLiteral("%1 KiB").arg(peak / 1024)));
    }
};

QTEST_MAIN(TestReportMemory)
#include "tst_reportmemory.moc"
