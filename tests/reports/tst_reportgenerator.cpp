// The stored reports: the order and payment generators, the driver's
// control messages and the day-end schedule on an injected clock.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>
#include <QScopeGuard>
#include <QtTest>

#include <ctime>

#include "database/zvdatabase.h"
#include "protocol/zvclock.h"
#include "reports/sreportgenerator.h"
#include "reports/sreportgeneratordriver.h"
#include "reportfixture.h"
#include "testdatabase.h"

using namespace fixture;

namespace {
// The text is read as local time, so the instant depends on the TZ in force at the call. Text that
// does not fit the format gives an invalid QDateTime.
QDateTime at(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd hh:mm:ss"); }

// Text that is not a JSON object gives an empty object, so a later lookup yields an empty value
// and the comparison fails instead of crashing.
QJsonObject parse(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// Builds a control message for the driver. CALL goes in after the extra fields, so it wins over a
// CALL among them.
QString call(const char *name, const QJsonObject &extra = {})
{
    QJsonObject o = extra;
    o.insert("CALL", QString::fromLatin1(name));
    return QString::fromUtf8(QJsonDocument(o).toJson());
}
}

// Runs the generators and the driver against one real database and reads back the rows they store.
// The tables are loaded once and report rows stay from test to test, so tests keep apart by a
// kind, store or date of their own, and the slots count on running in the order they are declared.
// Source rows a test adds must go again, because later totals are fixed figures.
class TestReportGenerator : public QObject
{
    Q_OBJECT
private:
    // Owned by the class: made in initTestCase, deleted in cleanupTestCase. It stays null if no
    // database is available, which delete accepts.
    TestDatabase *m_db = nullptr;

    // Builds a generator, runs it and destroys it before returning. The rows are in the table by
    // then, so a test can read them on its next line.
    template<typename G> void runGen(const QString &store, const char *s, const char *e, const QString &kind)
    {
        G g(m_db->name(), TestDatabase::userText(), TestDatabase::password(), store, at(s), at(e), kind);
        g.run();
    }
    // Gives the row only if exactly one matches. A missing row and a duplicate both come back as
    // an empty map, so comparing any figure with it fails. The start is matched as stored text,
    // not as a time.
    QVariantMap orderRow(const QString &store, const QString &kind, const QString &category, const char *start)
    {
        const auto rows = m_db->rows("SELECT * FROM order_report_tb WHERE store=? AND kind=? AND category=? "
                                     "AND start_of_day=?",
                                     {store, kind, category, QString::fromLatin1(start)});
        return rows.size() == 1 ? rows.first() : QVariantMap();
    }
    // The same contract as orderRow, for the payment report's table.
    QVariantMap paymentRow(const QString &store, const QString &kind, const QString &category, const char *start)
    {
        const auto rows = m_db->rows("SELECT * FROM payment_report_tb WHERE store=? AND kind=? AND category=? "
                                     "AND start_of_day=?",
                                     {store, kind, category, QString::fromLatin1(start)});
        return rows.size() == 1 ? rows.first() : QVariantMap();
    }
    // A complete init message: the driver gets the name, user and password of the test database
    // and connects by itself.
    QString initText() const
    {
        QJsonObject o;
        o.insert("database_name", m_db->name());
        o.insert("database_user", TestDatabase::userText());
        o.insert("database_password", TestDatabase::password());
        return call("init", o);
    }

private Q_SLOTS:
    // A failed check here makes Qt Test skip the test functions, so none of them has to cope with
    // missing tables.
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_db = new TestDatabase;
        QSqlDatabase db = m_db->db();
        QVERIFY(createTables(db));
        QVERIFY(load(*m_db));
    }
    void cleanupTestCase()
    {
        ZVClock::reset();
        delete m_db;
    }
    // Runs after each test function, a failed one too, so a frozen or shifted clock never reaches
    // the next test.
    void cleanup() { ZVClock::reset(); }

    void orderTotalsOfADay()
    {
        runGen<SOrderReportGenerator>(s1(), "2024-03-05 00:00:00", "2024-03-05 23:59:59", "DAILY");
        // One row each for PAID, OPENED, VOIDED, REFUNDED and OTHER. The count is not limited to a
        // kind, so this test has to run before any other that stores order reports for s1.
        QCOMPARE(m_db->count("order_report_tb", "store=?", {s1()}), 5);
        const QVariantMap paid = orderRow(s1(), "DAILY", "PAID", "2024-03-05 00:00:00");
        QCOMPARE(paid.value("num_of_order").toString(), QString("2.00")); // o5 adds nothing
        QCOMPARE(paid.value("price_no_tax").toString(), QString("30.00"));
        // The figures hang together: 30.00 without tax and 2.00 of tax make 32.00 before discount,
        // and the 0.25 discount leaves 31.75.
        QCOMPARE(paid.value("price_with_tax").toString(), QString("31.75"));
        QCOMPARE(paid.value("tax_price").toString(), QString("2.00"));
        QCOMPARE(paid.value("price_with_tax_no_discount").toString(), QString("32.00"));
        QCOMPARE(paid.value("discount_by_credit").toString(), QString("0.25"));
        QCOMPARE(paid.value("gratitude_by_credit").toString(), QString("2.00"));
        QCOMPARE(paid.value("num_of_adult").toString(), QString("3.00"));
        QCOMPARE(paid.value("num_of_kid").toString(), QString("1.00"));
        QCOMPARE(paid.value("status").toString(), QString("ACTIVE"));
        QCOMPARE(paid.value("end_of_day").toString(), QString("2024-03-05 23:59:59"));
        QVERIFY(paid.value("id").toString().startsWith('{'));
        // The breakdown is keyed by the order's kind. QJsonObject returns its keys sorted, so the
        // expected list has to be in alphabetical order.
        const QJsonObject ext = parse(paid.value("ext_info").toString());
        QCOMPARE(ext.keys(), QStringList({"DINE_IN", "TAKE_OUT"}));
        QCOMPARE(ext.value("DINE_IN").toObject().value("price_with_tax").toDouble(), 10.25);
        QCOMPARE(ext.value("TAKE_OUT").toObject().value("num_of_order").toDouble(), 1.0);

        const QVariantMap opened = orderRow(s1(), "DAILY", "OPENED", "2024-03-05 00:00:00");
        QCOMPARE(opened.value("price_with_tax").toString(), QString("21.50"));
        QCOMPARE(opened.value("num_of_order").toString(), QString("1.00"));
        QCOMPARE(orderRow(s1(), "DAILY", "VOIDED", "2024-03-05 00:00:00").value("price_no_tax").toString(),
                 QString("5.00"));
        // The order created at the last second of the day counts.
        QCOMPARE(orderRow(s1(), "DAILY", "REFUNDED", "2024-03-05 00:00:00").value("num_of_adult").toString(),
                 QString("2.00"));
        // "paid" in lower case is not PAID.
        QCOMPARE(orderRow(s1(), "DAILY", "OTHER", "2024-03-05 00:00:00").value("price_no_tax").toString(),
                 QString("3.00"));
    }

    // A period without orders still gets its rows, with 0.00 in the figures and an empty
    // breakdown. Had no row been written, orderRow would give an empty text here and not 0.00.
    void emptyPeriodWritesZeroRows()
    {
        runGen<SOrderReportGenerator>(s2(), "2024-01-01 00:00:00", "2024-01-01 23:59:59", "DAILY");
        const QVariantMap paid = orderRow(s2(), "DAILY", "PAID", "2024-01-01 00:00:00");
        QCOMPARE(paid.value("price_no_tax").toString(), QString("0.00"));
        QCOMPARE(paid.value("num_of_order").toString(), QString("0.00"));
        QCOMPARE(parse(paid.value("ext_info").toString()), QJsonObject());
    }

    void invalidPeriodWritesNothing()
    {
        // Earlier tests have left rows in this table, so the check is that the count does not
        // change, not that it is zero.
        const int before = m_db->count("order_report_tb");
        // One generator lacks its start and the other its end. They are built directly because
        // runGen takes its bounds as text.
        SOrderReportGenerator g(m_db->name(), TestDatabase::userText(), TestDatabase::password(), s1(), QDateTime(),
                                at("2024-03-05 23:59:59"), "DAILY");
        g.run();
        SPaymentReportGenerator p(m_db->name(), TestDatabase::userText(), TestDatabase::password(), s1(),
                                  at("2024-03-05 00:00:00"), QDateTime(), "DAILY");
        p.run();
        QCOMPARE(m_db->count("order_report_tb"), before);
        QCOMPARE(m_db->count("payment_report_tb", "start_of_day=''"), 0);
    }

    void rerunRefreshesTheWholeRow()
    {
        // The kind RERUN belongs to this test alone, so the count of 5 below sees no other test's
        // rows.
        runGen<SOrderReportGenerator>(s1(), "2024-03-06 00:00:00", "2024-03-06 23:59:59", "RERUN");
        const QVariantMap first = orderRow(s1(), "RERUN", "PAID", "2024-03-06 00:00:00");
        QCOMPARE(first.value("price_no_tax").toString(), QString("7.00"));
        // One more paid order of 1.25 in the same period takes the total from 7.00 to 8.25, and
        // its kind BAR adds a new key to the breakdown.
        QVERIFY(m_db->exec("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, store, status, "
                           "open, kind, created_on) VALUES ('o10', 1.25, 1.25, 0, ?, 'PAID', 0, 'BAR', "
                           "'2024-03-06 11:00:00')",
                           {s1()}));
        runGen<SOrderReportGenerator>(s1(), "2024-03-06 00:00:00", "2024-03-06 23:59:59", "RERUN");
        const QVariantMap second = orderRow(s1(), "RERUN", "PAID", "2024-03-06 00:00:00");
        // The same id and creation time show that the second run updated the stored row in place
        // and did not replace it with a new one.
        QCOMPARE(second.value("id"), first.value("id"));
        QCOMPARE(second.value("created_on"), first.value("created_on"));
        QCOMPARE(second.value("price_no_tax").toString(), QString("8.25"));
        // The breakdown follows the totals.
        QCOMPARE(parse(second.value("ext_info").toString()).keys(), QStringList({"BAR", "DINE_IN"}));
        QCOMPARE(m_db->count("order_report_tb", "kind='RERUN'"), 5);
        // Left in, this order would count in the day-end test's month and year: 47.25 and five
        // orders where 46.00 and four are expected for March.
        QVERIFY(m_db->exec("DELETE FROM order_tb WHERE order_id='o10'"));
    }

    void failedSourceQueryKeepsStoredRows()
    {
        runGen<SPaymentReportGenerator>(s1(), "2024-03-05 00:00:00", "2024-03-05 23:59:59", "KEEP");
        const QVariantMap good = paymentRow(s1(), "KEEP", "SALE", "2024-03-05 00:00:00");
        QCOMPARE(good.value("amount").toString(), QString("39.75"));
        // With the source table out of the way the generator's query fails. It must then leave the
        // stored row alone and not overwrite it with zeros, as it would for a period that is
        // merely empty.
        QVERIFY(m_db->exec("RENAME TABLE payment_tb TO payment_tb_away"));
        runGen<SPaymentReportGenerator>(s1(), "2024-03-05 00:00:00", "2024-03-05 23:59:59", "KEEP");
        // The table goes back before the result is compared, so a failed comparison does not take
        // the payments away from the tests after this one.
        QVERIFY(m_db->exec("RENAME TABLE payment_tb_away TO payment_tb"));
        QCOMPARE(paymentRow(s1(), "KEEP", "SALE", "2024-03-05 00:00:00").value("amount").toString(),
                 QString("39.75"));
    }

    void paymentTotalsOfADay()
    {
        runGen<SPaymentReportGenerator>(s1(), "2024-03-05 00:00:00", "2024-03-05 23:59:59", "DAILY");
        // Limited to the kind DAILY because failedSourceQueryKeepsStoredRows has already stored
        // KEEP rows for the same store and day. The two rows are SALE and REFUND.
        QCOMPARE(m_db->count("payment_report_tb", "store=? AND kind='DAILY'", {s1()}), 2);
        const QVariantMap sale = paymentRow(s1(), "DAILY", "SALE", "2024-03-05 00:00:00");
        // p1, p2, p3, p6: approved sales of s1 that day (p5 declined, p7 a void).
        QCOMPARE(sale.value("num_of_payment").toString(), QString("4.00"));
        QCOMPARE(sale.value("total").toString(), QString("43.25"));
        QCOMPARE(sale.value("amount").toString(), QString("39.75"));
        QCOMPARE(sale.value("tender").toString(), QString("37.00"));
        QCOMPARE(sale.value("tip").toString(), QString("4.00"));
        QCOMPARE(sale.value("refund").toString(), QString("0.00"));
        // Payments are broken down on two levels, by method and then by card type. A cash payment
        // without a card type is filed under the empty key, which is a real entry and holds the
        // 1.5 of tips read below.
        const QJsonObject ext = parse(sale.value("ext_info").toString());
        QCOMPARE(ext.keys(), QStringList({"CASH", "CREDIT"}));
        QCOMPARE(ext.value("CREDIT").toObject().keys(), QStringList({"MASTERCARD", "VISA"}));
        QCOMPARE(ext.value("CASH").toObject().keys(), QStringList({"", "SERVICE_FEE"}));
        QCOMPARE(ext.value("CASH").toObject().value("").toObject().value("tip").toDouble(), 1.5);
        const QVariantMap refund = paymentRow(s1(), "DAILY", "REFUND", "2024-03-05 00:00:00");
        QCOMPARE(refund.value("num_of_payment").toString(), QString("1.00"));
        QCOMPARE(refund.value("amount").toString(), QString("5.25"));
    }

    // A payment whose action or method a till spelled otherwise than the
    // docs (letter case, trailing blanks, an accent the database folds) is
    // counted as that action and method: one category, one method.
    void otherSpellingsCountAsTheirValue()
    {
        const QString store = QStringLiteral("spelled@zorvik");
        // The two lists are paired by index. The first four actions all have to count as SALE and
        // the last as REFUND, while all five methods have to become CASH.
        const QStringList actions = {"SALE", "sale", "Sale  ", QString::fromUtf8("S\u00c1LE"), "refund "};
        const QStringList methods = {"CASH", "cash", "Cash ", QString::fromUtf8("C\u00e1sh"), "CASH"};
        // The status is written in lower case as well and the payments still count as approved.
        // Order statuses are stricter: orderTotalsOfADay expects "paid" under OTHER.
        for (int i = 0; i < actions.size(); ++i)
            QVERIFY(m_db->exec("INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, tender, "
                               "tip, refund, order_id, cashier, store, master_id, created_on) "
                               "VALUES (?, 'approved', '', ?, ?, 2, 2, 2, 0, 0, '', 'c', ?, '', '2024-04-02 12:00:00')",
                               {QStringLiteral("spelled-p%1").arg(i), actions.at(i), methods.at(i), store}));
        runGen<SPaymentReportGenerator>(store, "2024-04-02 00:00:00", "2024-04-02 23:59:59", "DAILY");
        const QVariantMap sale = paymentRow(store, "DAILY", "SALE", "2024-04-02 00:00:00");
        QCOMPARE(sale.value("num_of_payment").toString(), QString("4.00"));
        QCOMPARE(parse(sale.value("ext_info").toString()).keys(), QStringList({"CASH"}));
        QCOMPARE(paymentRow(store, "DAILY", "REFUND", "2024-04-02 00:00:00").value("num_of_payment").toString(),
                 QString("1.00"));
        QVERIFY(m_db->exec("DELETE FROM payment_tb WHERE store=?", {store}));
    }

    // A day of many small sums: the breakdowns of the stored rows are exact
    // to the cent, as the rows' own columns are (no binary leftovers such
    // as 0.99999999999999989, no discount of 1e-16 where none was given).
    void breakdownIsExactToTheCent()
    {
        // A store of its own keeps these sums out of the other tests' figures, and lets the rows
        // be removed by store at the end.
        const QString store = QStringLiteral("cents@zorvik");
        for (int i = 0; i < 10; ++i) {
            // Ten timestamps one second apart, 12:00:00 to 12:00:09. Inside this loop the name
            // hides the helper at().
            const QString at = QStringLiteral("2024-04-01 12:00:%1").arg(i, 2, 10, QLatin1Char('0'));
            // The amounts are chosen because doubles cannot hold them exactly: 0.1 added ten times
            // falls just short of 1, and 0.1 plus 0.2 minus 0.3 leaves about 5.5e-17 where the
            // discount should be zero.
            QVERIFY(m_db->exec("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, "
                               "gratitude_by_credit, store, status, open, kind, cashier, created_on) "
                               "VALUES (?, 0.1, 0.3, 0.2, 0.1, ?, 'PAID', 0, 'DINE_IN', 'c', ?)",
                               {QStringLiteral("cent-o%1").arg(i), store, at}));
            QVERIFY(m_db->exec("INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, tender, "
                               "tip, refund, order_id, cashier, store, master_id, created_on) "
                               "VALUES (?, 'APPROVED', 'VISA', 'SALE', 'CREDIT', 0.3, 0.1, 0.7, 0.2, 0, ?, 'c', ?, '', ?)",
                               {QStringLiteral("cent-p%1").arg(i), QStringLiteral("cent-o%1").arg(i), store, at}));
        }
        runGen<SOrderReportGenerator>(store, "2024-04-01 00:00:00", "2024-04-01 23:59:59", "DAILY");
        runGen<SPaymentReportGenerator>(store, "2024-04-01 00:00:00", "2024-04-01 23:59:59", "DAILY");
        // Finds each unquoted number after a colon in the raw JSON text. The text is checked
        // because QCOMPARE on doubles is approximate and would take 0.99999999999999989 for 1.
        static const QRegularExpression number(QStringLiteral(":\\s*(-?[0-9][0-9.eE+-]*)"));
        // At most two decimals and no exponent: 1 and 0.25 pass, 0.99999999999999989 and 1e-16 do
        // not.
        static const QRegularExpression cents(QStringLiteral("^-?[0-9]+(\\.[0-9]{1,2})?$"));
        int seen = 0;
        for (const char *table : {"order_report_tb", "payment_report_tb"}) {
            const auto rows = m_db->rows(QStringLiteral("SELECT category, ext_info FROM %1 WHERE store=?")
                                             .arg(QString::fromLatin1(table)),
                                         {store});
            QVERIFY(!rows.isEmpty());
            for (const QVariantMap &row : rows) {
                const QString ext = row.value("ext_info").toString();
                for (auto it = number.globalMatch(ext); it.hasNext();) {
                    const QString figure = it.next().captured(1);
                    QVERIFY2(cents.match(figure).hasMatch(),
                             qPrintable(QStringLiteral("%1 %2: %3 in %4")
                                            .arg(QString::fromLatin1(table), row.value("category").toString(), figure,
                                                 ext)));
                    ++seen;
                }
            }
        }
        // Without this the test would also pass if the pattern matched nothing at all, for
        // instance on empty breakdowns.
        QVERIFY(seen > 0);
        const QVariantMap paid = orderRow(store, "DAILY", "PAID", "2024-04-01 00:00:00");
        const QJsonObject dineIn = parse(paid.value("ext_info").toString()).value("DINE_IN").toObject();
        QCOMPARE(dineIn.value("price_no_tax").toDouble(), 1.0);
        QCOMPARE(dineIn.value("discount_by_credit").toDouble(), 0.0);
        QCOMPARE(paid.value("price_no_tax").toString(), QString("1.00"));
        QVERIFY(m_db->exec("DELETE FROM order_tb WHERE store=?", {store}));
        QVERIFY(m_db->exec("DELETE FROM payment_tb WHERE store=?", {store}));
    }

    void generatorsUseTheirOwnConnections()
    {
        SOrderReportGenerator a(m_db->name(), TestDatabase::userText(), TestDatabase::password(), s1(),
                                at("2024-03-05 00:00:00"), at("2024-03-05 23:59:59"), "SHARE");
        {
            // The second generator lives only inside this block while the first is still waiting
            // to run. With a shared connection name, its end would close the connection the first
            // one needs.
            SPaymentReportGenerator b(m_db->name(), TestDatabase::userText(), TestDatabase::password(), s1(),
                                      at("2024-03-05 00:00:00"), at("2024-03-05 23:59:59"), "SHARE");
            QVERIFY(a.connectionName() != b.connectionName());
            b.run();
        }
        // The first generator's connection survived the second one's end.
        a.run();
        // Five rows alone would not tell a read from an empty result, so the generator is also
        // asked whether it could read its source.
        QVERIFY(a.sourceRead());
        QCOMPARE(m_db->count("order_report_tb", "kind='SHARE'"), 5);
    }

    void controlMessages()
    {
        SReportGeneratorDriver driver;
        QSignalSpy spy(&driver, &SReportGeneratorDriver::respond);
        // Takes the newest answer off the spy. After each call the spy holds only answers not yet
        // looked at, which is what the size checks below count. It must not be called when no
        // answer has come.
        auto last = [&spy] { return parse(spy.takeLast().at(0).toString()); };

        driver.request(call("stop")); // before any init: no answer
        driver.request(QString());
        driver.request("[1, 2]");
        // Of the four messages so far only this one is answered: a stop before init, an empty text
        // and a JSON array are passed over in silence.
        driver.request(call("start"));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(last().value("status_details").toString(), QString("CAN NOT START REPORT GENERATOR"));

        // Call names are matched by case, so INIT is not init. The error still carries the CALL it
        // was sent.
        driver.request(call("INIT"));
        QJsonObject a = last();
        QCOMPARE(a.value("status").toString(), QString("ERROR"));
        QCOMPARE(a.value("status_details").toString(), QString("FAILED TO DISPATCH"));
        QCOMPARE(a.value("CALL").toString(), QString("INIT"));

        // An init with only the database name is refused and leaves the driver as it was, so the
        // complete init after it still succeeds.
        QJsonObject partial;
        partial.insert("database_name", m_db->name());
        driver.request(call("init", partial));
        QCOMPARE(last().value("status_details").toString(), QString("MISSING DATABASE INFO"));

        driver.request(initText());
        a = last();
        QCOMPARE(a.value("status").toString(), QString("INITED"));
        // The password never travels back.
        QCOMPARE(a.value("database_password").toString(), QString("***"));
        // The whole answer is searched, not just the one field. The second condition covers a test
        // password that is itself the mask.
        QVERIFY(!QJsonDocument(a).toJson().contains(TestDatabase::password().toUtf8()) || TestDatabase::password() == "***");
        driver.request(initText());
        QCOMPARE(last().value("status_details").toString(), QString("ALREADY INITED"));

        // The clock is frozen before start, because start works out the current day, week, month
        // and year from it.
        ZVClock::setNow(at("2024-03-06 10:00:00")); // a Wednesday
        QJsonObject extra;
        // The answer is built on the request: a field the driver does not know comes back
        // unchanged, while a status sent along is overwritten.
        extra.insert("status", "stale");
        extra.insert("note", "kept");
        driver.request(call("start", extra));
        a = last();
        QCOMPARE(a.value("status").toString(), QString("PASS"));
        QCOMPARE(a.value("note").toString(), QString("kept"));
        QCOMPARE(driver.driverState(), QString("STARTED"));
        // Weeks run from Monday to Sunday, so Wednesday the 6th falls in the week of the 4th to
        // the 10th.
        QCOMPARE(driver.weekFrom(), at("2024-03-04 00:00:00"));
        QCOMPARE(driver.weekTo(), at("2024-03-10 23:59:59"));
        QCOMPARE(driver.monthTo(), at("2024-03-31 23:59:59"));
        QCOMPARE(driver.yearFrom(), at("2024-01-01 00:00:00"));
        // Armed for 23:59:59 of that day (the clock is frozen).
        QVERIFY(qAbs(driver.dayEndRemaining() - 50399000) < 1000);
        driver.request(call("start"));
        QCOMPARE(last().value("status").toString(), QString("WARNING"));
        driver.request(call("stop"));
        QCOMPARE(last().value("status").toString(), QString("IDLE"));
        // -1 means that no day end is armed: stop has to cancel the timer as well as change the
        // state.
        QCOMPARE(driver.dayEndRemaining(), -1);
        driver.request(call("nothing"));
        QCOMPARE(last().value("status").toString(), QString("ERROR"));

        // generate: payment first, unknown tables skipped; nothing answered.
        QJsonObject range;
        // The driver was stopped above, yet generate still works: it needs the init but not a
        // running schedule.
        range.insert("tables", QJsonArray({"payment", "order", "orders"}));
        range.insert("kind", "CUSTOM");
        range.insert("start", "2024-03-05 00:00:00");
        range.insert("end", "2024-03-06 23:59:59");
        range.insert("store", s1());
        QJsonObject gen;
        gen.insert("date_ranges", QJsonArray({range}));
        driver.request(call("generate", gen));
        QCOMPARE(spy.size(), 0);
        // The two days make one period with one set of rows, five and not ten. Its sale amount of
        // 47.75 is the 39.75 of the 5th plus 8.00 from the 6th.
        QCOMPARE(m_db->count("order_report_tb", "kind='CUSTOM'"), 5);
        QCOMPARE(m_db->count("payment_report_tb", "kind='CUSTOM'"), 2);
        QCOMPARE(paymentRow(s1(), "CUSTOM", "SALE", "2024-03-05 00:00:00").value("amount").toString(),
                 QString("47.75"));
    }

    void dayEndStoresEveryPeriodOfEveryActiveStore()
    {
        SReportGeneratorDriver driver;
        // The spies stay attached through the whole test, so their sizes add up across both day
        // ends below.
        QSignalSpy weekEnd(&driver, &SReportGeneratorDriver::weekEnd);
        QSignalSpy monthEnd(&driver, &SReportGeneratorDriver::monthEnd);
        QSignalSpy yearEnd(&driver, &SReportGeneratorDriver::yearEnd);
        QSignalSpy monthStart(&driver, &SReportGeneratorDriver::monthStart);
        driver.request(initText());
        ZVClock::setNow(at("2024-03-31 08:00:00")); // a Sunday, last of the month
        driver.request(call("start"));

        // A timer that fires early changes nothing and waits for the rest.
        ZVClock::setNow(at("2024-03-31 23:59:58"));
        // Called by name through the meta-object in place of the timer. Driver and test share a
        // thread, so the slot has finished when this returns.
        QVERIFY(QMetaObject::invokeMethod(&driver, "handleDayEnd"));
        QCOMPARE(driver.dayFrom(), at("2024-03-31 00:00:00"));
        QVERIFY(driver.dayEndRemaining() > 0 && driver.dayEndRemaining() <= 1000);
        QCOMPARE(m_db->count("order_report_tb", "start_of_day='2024-03-31 00:00:00'"), 0);

        // The last second of the day already counts as its end, while 23:59:58 above did not.
        ZVClock::setNow(at("2024-03-31 23:59:59"));
        QVERIFY(QMetaObject::invokeMethod(&driver, "handleDayEnd"));
        QCOMPARE(weekEnd.size(), 1);
        QCOMPARE(monthEnd.size(), 1);
        QCOMPARE(yearEnd.size(), 0);
        QCOMPARE(monthStart.size(), 1);
        // s1 (two owners) and s2 are active, s3 is not.
        for (const QString &store : {s1(), s2()}) {
            QCOMPARE(m_db->count("order_report_tb", "store=? AND kind='DAILY' AND start_of_day=?",
                                 {store, "2024-03-31 00:00:00"}),
                     5);
            QCOMPARE(m_db->count("order_report_tb", "store=? AND kind='WEEKLY' AND start_of_day=?",
                                 {store, "2024-03-25 00:00:00"}),
                     5);
            // Every day end also refreshes the periods still running. The year's rows are stored
            // in March under the year's full bounds, ending 2024-12-31, with the figures so far.
            QCOMPARE(m_db->count("payment_report_tb", "store=? AND kind='YEARLY' AND end_of_day=?",
                                 {store, "2024-12-31 23:59:59"}),
                     2);
        }
        QCOMPARE(m_db->count("order_report_tb", "store=?", {j("s3")}), 0);
        const QVariantMap month = orderRow(s1(), "MONTHLY", "PAID", "2024-03-01 00:00:00");
        // o0, o1, o2, o6 (o5 counts nothing).
        QCOMPARE(month.value("num_of_order").toString(), QString("4.00"));
        QCOMPARE(month.value("price_no_tax").toString(), QString("46.00"));
        QCOMPARE(paymentRow(s2(), "MONTHLY", "SALE", "2024-03-01 00:00:00").value("amount").toString(),
                 QString("50.00"));
        // Moved on to the next day, armed for its end.
        QCOMPARE(driver.dayFrom(), at("2024-04-01 00:00:00"));
        QCOMPARE(driver.monthTo(), at("2024-04-30 23:59:59"));
        // From 23:59:59 on 31 March to 23:59:59 on 1 April is exactly 24 hours.
        QVERIFY(qAbs(driver.dayEndRemaining() - 86400000) < 1000);

        // Across the year end.
        driver.request(call("stop"));
        // The clock jumps nine months while the driver is stopped. The next start takes its
        // periods from the new date and does not catch up on the month ends between, so monthEnd
        // only reaches 2.
        ZVClock::setNow(at("2024-12-31 09:00:00"));
        driver.request(call("start"));
        ZVClock::setNow(at("2024-12-31 23:59:59"));
        QVERIFY(QMetaObject::invokeMethod(&driver, "handleDayEnd"));
        QCOMPARE(yearEnd.size(), 1);
        QCOMPARE(monthEnd.size(), 2);
        QCOMPARE(weekEnd.size(), 1); // a Tuesday
        // orderRow accepts a single row only, so this also shows that the December run refreshed
        // the yearly row stored in March and added no second one.
        const QVariantMap year = orderRow(s1(), "YEARLY", "PAID", "2024-01-01 00:00:00");
        QCOMPARE(year.value("end_of_day").toString(), QString("2024-12-31 23:59:59"));
        QCOMPARE(year.value("num_of_order").toString(), QString("4.00"));
        QCOMPARE(driver.yearFrom(), at("2025-01-01 00:00:00"));
        QCOMPARE(driver.dayTo(), at("2025-01-01 23:59:59"));
    }

    void dayWhoseClocksSkipMidnight()
    {
        // In Santiago the clocks go from 2024-09-08 00:00 to 01:00: the day
        // starts at 01:00 and its totals are still stored under its midnight.
        const QByteArray oldTz = qgetenv("TZ");
        // Changing TZ is not enough by itself: tzset makes the C library read it again. at() also
        // depends on it, so the dates below are Santiago times.
        qputenv("TZ", "America/Santiago");
        tzset();
        // A failed QVERIFY returns at once, so the zone is put back by a guard. A null value means
        // TZ was not set before and has to be unset, which is not the same as empty.
        auto restore = qScopeGuard([&] {
            if (oldTz.isNull())
                qunsetenv("TZ");
            else
                qputenv("TZ", oldTz);
            tzset();
        });
        // Confirms that the zone took effect and that this midnight does not exist. Otherwise the
        // test could pass on an ordinary day and prove nothing.
        QVERIFY(!QDateTime(QDate(2024, 9, 8), QTime(0, 0)).isValid());
        SReportGeneratorDriver driver;
        driver.request(initText());
        ZVClock::setNow(at("2024-09-07 08:00:00"));
        driver.request(call("start"));
        ZVClock::setNow(at("2024-09-07 23:59:59"));
        QVERIFY(QMetaObject::invokeMethod(&driver, "handleDayEnd"));
        // The driver's own bound is the first instant that exists, 01:00, while the rows below are
        // looked up under the text 00:00:00.
        QCOMPARE(driver.dayFrom(), at("2024-09-08 01:00:00"));
        QCOMPARE(driver.dayTo(), at("2024-09-08 23:59:59"));
        ZVClock::setNow(at("2024-09-08 23:59:59"));
        QVERIFY(QMetaObject::invokeMethod(&driver, "handleDayEnd"));
        for (const QString &store : {s1(), s2()}) {
            QCOMPARE(m_db->count("order_report_tb", "store=? AND kind='DAILY' AND start_of_day=?",
                                 {store, "2024-09-08 00:00:00"}),
                     5);
            QCOMPARE(m_db->count("payment_report_tb", "store=? AND kind='DAILY' AND start_of_day=?",
                                 {store, "2024-09-08 00:00:00"}),
                     2);
        }
        QCOMPARE(driver.dayFrom(), at("2024-09-09 00:00:00"));
        driver.request(call("stop"));
    }

    void theTimerFiresAtTheDayEnd()
    {
        // The clock runs, a little before a day end; the real timer fires.
        SReportGeneratorDriver driver;
        QSignalSpy dayEnd(&driver, &SReportGeneratorDriver::dayEnd);
        driver.request(initText());
        // Shifts the running clock to 23:59:58.700, so the timer is due about 300 ms after start.
        // The wait of up to 5 s only leaves room for a slow machine.
        ZVClock::setOffset(QDateTime::currentDateTime().msecsTo(at("2024-02-29 23:59:58").addMSecs(700)));
        driver.request(call("start"));
        QVERIFY(dayEnd.wait(5000));
        QCOMPARE(dayEnd.first().at(1).toDateTime(), at("2024-02-29 23:59:59"));
        QVERIFY(ZVClock::now() >= at("2024-02-29 23:59:59"));
        // Five order rows for each of the two active stores, s1 and s2.
        QCOMPARE(m_db->count("order_report_tb", "kind='DAILY' AND start_of_day='2024-02-29 00:00:00'"), 10);
        QCOMPARE(driver.dayFrom(), at("2024-03-01 00:00:00"));
    }

    // An operator's generate for a day whose clocks skip midnight, and a
    // range that ends in the skipped hour: each bound starts (or ends) at the
    // first valid instant after it, and the day's rows are stored under the
    // day's midnight text.
    void generateOnADayWithoutMidnight()
    {
        const QByteArray oldTz = qgetenv("TZ");
        qputenv("TZ", "America/Santiago");
        tzset();
        const QStringList orders{"dst-1", "dst-2", "dst-3"};
        // Beyond restoring the zone, the guard deletes the three orders even if a check fails
        // halfway, so they cannot enter another test's totals.
        auto restore = qScopeGuard([&] {
            if (oldTz.isNull())
                qunsetenv("TZ");
            else
                qputenv("TZ", oldTz);
            tzset();
            for (const QString &o : orders)
                m_db->exec("DELETE FROM order_tb WHERE order_id=?", {o});
        });
        const char *orderSql =
            "INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, store, status, open, kind, "
            "created_on) VALUES (?, ?, ?, 0, ?, 'PAID', 0, 'DINE_IN', ?)";
        // The prices 11, 13 and 17 give a different sum for each choice of orders, so a total
        // tells which ones were counted: 30 is 13 + 17, 24 is 11 + 13.
        QVERIFY(m_db->exec(orderSql, {"dst-1", 11, 11, s1(), "2024-09-07 23:30:00"}));
        QVERIFY(m_db->exec(orderSql, {"dst-2", 13, 13, s1(), "2024-09-08 01:00:00"}));
        QVERIFY(m_db->exec(orderSql, {"dst-3", 17, 17, s1(), "2024-09-08 22:00:00"}));
        // dayWhoseClocksSkipMidnight has already stored s1's rows for this day. They go first, so
        // that the rows found below can only come from this generate.
        QVERIFY(m_db->exec("DELETE FROM order_report_tb WHERE store=? AND start_of_day LIKE '2024-09-0%'", {s1()}));

        SReportGeneratorDriver driver;
        driver.request(initText());
        auto range = [](const char *kind, const char *start, const char *end) {
            QJsonObject r;
            r.insert("tables", QJsonArray({"order"}));
            r.insert("kind", QString::fromLatin1(kind));
            r.insert("start", QString::fromLatin1(start));
            r.insert("end", QString::fromLatin1(end));
            r.insert("store", s1());
            return r;
        };
        QJsonObject gen;
        // The first range starts at a midnight that does not exist, the second ends at 00:30 in
        // the same skipped hour. Both bounds move to 01:00.
        gen.insert("date_ranges", QJsonArray({range("DAILY", "2024-09-08 00:00:00", "2024-09-08 23:59:59"),
                                              range("DST_END", "2024-09-07 12:00:00", "2024-09-08 00:30:00")}));
        driver.request(call("generate", gen));

        const QVariantMap day = orderRow(s1(), "DAILY", "PAID", "2024-09-08 00:00:00");
        QCOMPARE(day.value("end_of_day").toString(), QString("2024-09-08 23:59:59"));
        // The order of 23:30 the evening before stays out. Those of 01:00 and 22:00 count, 13 + 17
        // = 30.00.
        QCOMPARE(day.value("num_of_order").toString(), QString("2.00"));
        QCOMPARE(day.value("price_no_tax").toString(), QString("30.00"));
        QCOMPARE(m_db->count("order_report_tb", "store=? AND kind='DAILY' AND start_of_day=?",
                             {s1(), "2024-09-08 00:00:00"}),
                 5);
        QCOMPARE(m_db->count("order_report_tb", "store=? AND start_of_day LIKE '2024-09-09%'", {s1()}), 0);

        const QVariantMap upTo = orderRow(s1(), "DST_END", "PAID", "2024-09-07 12:00:00");
        // Unlike a day's start, which keeps its midnight text, this end is stored as the moved
        // time. The bound is inclusive, so the order at exactly 01:00 counts along with the one of
        // 23:30: 11 + 13 = 24.00.
        QCOMPARE(upTo.value("end_of_day").toString(), QString("2024-09-08 01:00:00"));
        QCOMPARE(upTo.value("num_of_order").toString(), QString("2.00"));
        QCOMPARE(upTo.value("price_no_tax").toString(), QString("24.00"));
    }
};

// Gives the tests a QCoreApplication without a GUI. The driver's real timer and QSignalSpy::wait
// need its event loop.
QTEST_GUILESS_MAIN(TestReportGenerator)
#include "tst_reportgenerator.moc"
