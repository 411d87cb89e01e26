// The reports through the real road: stations logged in over loopback, the
// report control stanza and the report thread, the stored-report look-up
// and every on-request report, with the guard and store access.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "protocol/zvclock.h"
#include "reports/sreporthandler.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "reportfixture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

using namespace fixture;

namespace {
using zvstanza::query;
QJsonValue reportOf(const QDomElement &iq)
{
    const QJsonDocument d = QJsonDocument::fromJson(query(iq).attribute("report").toUtf8());
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

QString esc(const QString &s) { return s.toHtmlEscaped().replace('"', "&quot;").replace('\'', "&apos;"); }

QString reportIq(const QString &ns, const QMap<QString, QString> &attrs)
{
    QString a;
    for (auto it = attrs.constBegin(); it != attrs.constEnd(); ++it)
        a += QStringLiteral(" %1='%2'").arg(it.key(), esc(it.value()));
    return QStringLiteral("<iq type='get'><query xmlns='%1'%2/></iq>").arg(ns, a);
}

// [name, count, sum] rows of a bucket array.
QList<QVariantList> rowsOf(const QJsonArray &a)
{
    QList<QVariantList> out;
    for (const QJsonValue &v : a) {
        const QJsonObject o = v.toObject();
        out << QVariantList{o.value("name").toString(), o.value("count").toInt(), o.value("sum").toDouble()};
    }
    return out;
}

const QString kD1s = QStringLiteral("2024-03-05 00:00:00");
const QString kD1e = QStringLiteral("2024-03-05 23:59:59");
}

class TestReports : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;
    TestStation *m_t2 = nullptr;
    TestStation *m_op = nullptr;

    SReportHandler *handler() const
    {
        return m_server->server()->registry()->handlerAs<SReportHandler>(QStringLiteral("SReport"));
    }
    TestStation *login(const QString &user)
    {
        auto *st = new TestStation(this);
        if (!st->login(user, m_server->domain(), "pw", m_server->port()))
            return nullptr;
        return st;
    }
    // The ids an order search finds, sorted, joined by blanks; the error
    // condition when it fails.
    QString orderSearch(const QString &sql, const QString &start, const QString &end)
    {
        const QDomElement r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' "
                                                           "sql='%1' start='%2' end='%3'/></iq>")
                                                .arg(esc(sql), start, end));
        if (r.attribute("type") != QLatin1String("result"))
            return QStringLiteral("error: ") + TestStation::toText(r);
        QStringList ids;
        for (QDomElement i = query(r).firstChildElement("item"); !i.isNull(); i = i.nextSiblingElement("item"))
            ids << i.attribute("order_id");
        ids.sort();
        return ids.join(' ');
    }
    QDomElement controlSet(TestStation *st, const QStringList &requests)
    {
        QString rows;
        for (const QString &r : requests)
            rows += QStringLiteral("<item request='%1'/>").arg(esc(r));
        return st->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvreport' store='%1'>%2</query></iq>").arg(s1(), rows));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan()
                                      .operators({"op"})
                                      .accounts({"s1", "s2", "op"})
                                      .stationRows("s1", {"t1"})
                                      .stationRows("s2", {"t2"}));
        if (!m_server)
            return;
        QVERIFY(load(m_server->database()));
        m_stores.logIn({{&m_t1, "t1"}, {&m_t2, "t2"}, {&m_op, "op"}});
    }
    void cleanupTestCase() { m_stores.stop(); }

    void reportThreadFollowsTheSwitch()
    {
        // Start-up made one driver and queued "init" then "stop".
        QVERIFY(handler()->driver());
        QVERIFY(waitUntil([this] { return handler()->lastStatus() == "IDLE"; }));
        QVERIFY(!m_server->server()->enableReportGenerator());

        QSignalSpy changed(m_server->server(), &InBandServer::enableReportGeneratorChanged);
        m_server->server()->setEnableReportGenerator(true);
        QVERIFY(waitUntil([this] { return m_server->server()->enableReportGenerator(); }));
        QCOMPARE(changed.first().at(0).toBool(), false); // nothing answered yet
        QCOMPARE(changed.last().at(0).toBool(), true);

        // An operator's repeated "start" is echoed; the driver answers WARNING.
        const QDomElement r = controlSet(m_op, {"{\"CALL\": \"start\"}"});
        QCOMPARE(r.attribute("type"), QString("result"));
        QCOMPARE(query(r).attribute("store"), s1());
        QCOMPARE(query(r).firstChildElement("item").attribute("request"), QString("{\"CALL\": \"start\"}"));
        QVERIFY(waitUntil([this] { return handler()->lastStatus() == "WARNING"; }));
        QVERIFY(!m_server->server()->enableReportGenerator());
    }

    void controlIsForOperatorsOnly()
    {
        const QString before = handler()->lastStatus();
        const QDomElement r = controlSet(m_t1, {"{\"CALL\": \"stop\"}"});
        QCOMPARE(r.attribute("type"), QString("error"));
        QTest::qWait(300);
        QCOMPARE(handler()->lastStatus(), before);
        // A set without rows: an empty result, nothing sent on.
        const QDomElement e = controlSet(m_op, {});
        QCOMPARE(e.attribute("type"), QString("result"));
        QVERIFY(query(e).firstChildElement("item").isNull());
    }

    // A control row comes back as it was sent, without the secrets it
    // carried: the database password of an "init" reads "***" as in the
    // log, however the JSON spells its name; a secret attribute of the row,
    // and a secret in a report get's rows, likewise.
    void controlAnswersCarryNoSecret_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("row"); // the item's attributes, as sent
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("masked"); // the echoed request's database_password reads "***"
        QTest::addColumn<QString>("answer");
        const QString init = QStringLiteral("{\"CALL\": \"init\", \"database_name\": \"zv_other\", "
                                            "\"database_user\": \"zv_user\", \"%1\": \"%2\"}");
        auto request = [](const QString &json) { return QStringLiteral("request='%1'").arg(esc(json)); };
        QTest::newRow("init") << "op" << "set" << request(init.arg("database_password", "Pw-init-41")) << "Pw-init-41"
                              << true << "result";
        QTest::newRow("init, name escaped") << "op" << "set"
                                            << request(init.arg("database\\u005fpassword", "Pw-init-42"))
                                            << "Pw-init-42" << true << "result";
        QTest::newRow("init, two rows")
            << "op" << "set"
            << request(init.arg("database_password", "Pw-init-43")) + "/><item "
                   + request(init.arg("database_password", "Pw-init-44"))
            << "Pw-init-4" << true << "result";
        QTest::newRow("secret attribute") << "op" << "set"
                                          << request("{\"CALL\": \"generate\"}") + " password='Pw-attr-45'"
                                          << "Pw-attr-45" << false << "result";
        QTest::newRow("report get") << "t1" << "get"
                                    << request("{\"action\": \"none\", \"database_password\": \"Pw-get-46\"}")
                                    << "Pw-get-46" << true << "result";
        QTest::newRow("report get, no JSON") << "t1" << "get" << request("password=\"Pw-get-47\"") << "Pw-get-47"
                                             << false << "error";
    }

    void controlAnswersCarryNoSecret()
    {
        QFETCH(QString, who);
        QFETCH(QString, type);
        QFETCH(QString, row);
        QFETCH(QString, secret);
        QFETCH(bool, masked);
        QFETCH(QString, answer);
        TestStation *st = who == "op" ? m_op : m_t1;
        if (type == "set") {
            // The report thread set up on the server's own database first:
            // the "init" rows below change nothing of it.
            const QJsonObject stop{{"CALL", "stop"}};
            const QJsonObject own{{"CALL", "init"},
                                  {"database_name", m_server->database().name()},
                                  {"database_user", TestDatabase::userText()},
                                  {"database_password", TestDatabase::password()}};
            QCOMPARE(controlSet(m_op, {QString::fromUtf8(QJsonDocument(stop).toJson()),
                                       QString::fromUtf8(QJsonDocument(own).toJson())})
                         .attribute("type"),
                     QString("result"));
        }
        st->takeAll();
        const QDomElement r = st->request(
            QStringLiteral("<iq type='%1'><query xmlns='urn:xmpp:zvreport' store='%2'><item %3/></query></iq>")
                .arg(type, s1(), row));
        QCOMPARE(r.attribute("type"), answer);
        const QString text = TestStation::toText(r);
        QVERIFY2(!text.contains(secret), qPrintable(text));
        const QDomElement item = query(r).firstChildElement("item");
        QVERIFY(item.hasAttribute("request"));
        if (masked) {
            const QJsonObject echoed = QJsonDocument::fromJson(item.attribute("request").toUtf8()).object();
            QCOMPARE(echoed.value("database_password").toString(), QString("***"));
        }
        // Nothing else reached the sender with it.
        QTest::qWait(200);
        for (const QDomElement &e : st->takeAll())
            QVERIFY2(!TestStation::toText(e).contains(secret), qPrintable(TestStation::toText(e)));
    }

    void generateThenLookUp()
    {
        QJsonObject range{{"tables", QJsonArray({"order", "payment"})}, {"kind", "DAILY"}, {"start", kD1s},
                          {"end", kD1e}, {"store", s1()}};
        QJsonObject gen{{"CALL", "generate"}, {"date_ranges", QJsonArray({range})}};
        QCOMPARE(controlSet(m_op, {QString::fromUtf8(QJsonDocument(gen).toJson())}).attribute("type"),
                 QString("result"));
        TestDatabase &db = m_server->database();
        QVERIFY(waitUntil([&db] {
            return db.count("payment_report_tb", "kind='DAILY' AND start_of_day='2024-03-05 00:00:00'") == 2;
        }));

        const QJsonObject look{{"action", "search_and_get"}, {"kind", "daily"},
                               {"items", QJsonArray({QJsonObject{{"start", kD1s}, {"end", kD1e}, {"kind", "WEEKLY"}},
                                                     QJsonObject{{"start", "2024-03-05T00:00:00"}, {"end", kD1e}}})},
                               {"tables", QJsonArray({"order", "payment", "orders"})}};
        const QString lookText = QString::fromUtf8(QJsonDocument(look).toJson());
        const QString xml = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvreport' store='%1'>"
                                           "<item request='%2'/></query></iq>")
                                .arg(s1(), esc(lookText));
        const QDomElement r = m_t1->request(xml);
        QCOMPARE(r.attribute("type"), QString("result"));
        const QDomElement item = query(r).firstChildElement("item");
        const QJsonArray resp = QJsonDocument::fromJson(item.attribute("response").toUtf8()).array();
        QCOMPARE(resp.size(), 2);
        const QJsonObject first = resp.at(0).toObject();
        QCOMPARE(first.keys(), QStringList({"order", "payment"}));
        QCOMPARE(first.value("order").toObject().keys(),
                 QStringList({"OPENED", "OTHER", "PAID", "REFUNDED", "VOIDED"}));
        QCOMPARE(first.value("order").toObject().value("PAID").toObject().value("num_of_order").toString(),
                 QString("2.00"));
        QCOMPARE(first.value("payment").toObject().value("SALE").toObject().value("amount").toString(),
                 QString("39.75"));
        // Another text form of the period matches nothing.
        QCOMPARE(resp.at(1).toObject().value("order").toObject(), QJsonObject());

        // Another store's station may not read s1's totals.
        QCOMPARE(m_t2->request(xml).attribute("type"), QString("error"));

        // A row that is not JSON turns the reply into an error; both rows come back.
        const QString two = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvreport' store='%1'>"
                                           "<item request='not json'/><item request='%2'/></query></iq>")
                                .arg(s1(), esc(lookText));
        const QDomElement e = m_t1->request(two);
        QCOMPARE(e.attribute("type"), QString("error"));
        const QDomElement i1 = query(e).firstChildElement("item");
        QVERIFY(!i1.hasAttribute("response"));
        QVERIFY(i1.nextSiblingElement("item").hasAttribute("response"));
    }

    void paymentSummary()
    {
        const QDomElement r = m_t1->request(reportIq(
            "urn:xmpp:zvpaymentreport",
            {{"sql", "WHERE store='s1@zorvik' AND status='APPROVED'"}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonObject rep = reportOf(r).toObject();
        using R = QList<QVariantList>;
        QCOMPARE(rowsOf(rep.value("SALE").toArray()),
                 R({{"", 1, 21.5}, {"MASTERCARD", 1, 5.25}, {"VISA", 1, 10.0}}));
        QCOMPARE(rowsOf(rep.value("SALE_SUM").toArray()),
                 R({{"CASH", 1, 21.5}, {"CREDIT", 2, 15.25}, {"GIFTCARD", 0, 0.0}, {"VOUCHER", 0, 0.0}}));
        QCOMPARE(rowsOf(rep.value("SALE_TIP").toArray()),
                 R({{"", 1, 1.5}, {"SERVICE_FEECASH", 1, 3.0}, {"VISA", 1, 2.0}, {"VISA_GRAT", 1, 2.0},
                    {"_TIP", 1, 1.5}}));
        QCOMPARE(rowsOf(rep.value("SALE_TIP_SUM").toArray()),
                 R({{"CASH", 2, 4.5}, {"CREDIT", 1, 2.0}, {"GIFTCARD", 0, 0.0}, {"VOUCHER", 0, 0.0}}));
        QCOMPARE(rowsOf(rep.value("REFUND").toArray()), R({{"MASTERCARD", 1, 5.25}}));
        QCOMPARE(rowsOf(rep.value("REFUDN_SUM").toArray()).at(1), (QVariantList{"CREDIT", 1, 5.25}));
        QCOMPARE(rep.value("REFUND_TIP").toArray().size(), 0);
        QCOMPARE(rep.value("REFUND_TIP_SUM").toArray().size(), 4);
        // Reply attributes: request echoed, the rest empty.
        QCOMPARE(query(r).attribute("sql"), QString());
        QCOMPARE(query(r).attribute("start"), QString());
        QVERIFY(query(r).hasAttribute("request"));
    }

    void refusalsAndFailures_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("type");
        QTest::newRow("other store's payments") << "t2" << "urn:xmpp:zvpaymentreport" << "WHERE store='s1@zorvik'" << ""
                                                << "result"; // reads only its own store's rows: none
        QTest::newRow("all stores' salaries") << "t1" << "urn:xmpp:zvsalaryreport" << "" << "" << "error";
        QTest::newRow("invalid sql") << "t1" << "urn:xmpp:zvsalaryreport" << "WHERE store=" << "" << "error";
        QTest::newRow("other store's orders") << "t2" << "urn:xmpp:zvorderreport" << "WHERE order_tb.store='s1@zorvik'"
                                              << s2() << "result"; // as above
        QTest::newRow("other store's items") << "t2" << "urn:xmpp:zvorderdetailreport" << "WHERE 1=1" << s1() << "error";
        // The item sales read the orders' table in the server's own part of
        // their statement; a station's filter may still name its lines' only.
        QTest::newRow("items filter naming the orders") << "t2" << "urn:xmpp:zvorderdetailreport"
                                                        << "WHERE order_tb.store='s1@zorvik'" << s2() << "error";
    }
    void refusalsAndFailures()
    {
        QFETCH(QString, who);
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QString, store);
        QFETCH(QString, type);
        TestStation *st = who == "t1" ? m_t1 : m_t2;
        QMap<QString, QString> attrs{{"sql", sql}, {"start", kD1s}, {"end", kD1e}};
        if (!store.isEmpty())
            attrs.insert("store", store);
        const QDomElement r = st->request(reportIq(ns, attrs));
        QCOMPARE(r.attribute("type"), type);
        QCOMPARE(m_server->database().count("task_log_tb"), 8);
    }

    void tipReport()
    {
        const QDomElement r = m_t1->request(reportIq(
            "urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik' AND status='APPROVED'"},
                                         {"request", "{\"call\": \"generateTipReport\"}"}, {"start", kD1s},
                                         {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonArray list = reportOf(r).toObject().value("by_cashier").toArray();
        QCOMPARE(list.size(), 2);
        const QJsonObject c1 = list.at(0).toObject();
        QCOMPARE(c1.value("name").toString(), j("c1"));
        QCOMPARE(c1.value("count").toInt(), 2); // p1 and the refunded p3
        QCOMPARE(c1.value("sum").toDouble(), 2.5);
        QCOMPARE(c1.value("first_name").toString(), QString("Ann"));
        // A station of the store may not read the number: the member stays, empty.
        QVERIFY(c1.contains("ssn"));
        QCOMPARE(c1.value("ssn").toString(), QString());
        const QJsonObject c2 = list.at(1).toObject();
        QCOMPARE(c2.value("sum").toDouble(), 1.5);
        QCOMPARE(c2.value("first_name").toString(), QString());
        QCOMPARE(c2.value("ssn").toString(), QString());
        // An unknown call: empty report.
        const QDomElement e = m_t1->request(reportIq("urn:xmpp:zvpaymentreport", {{"request", "{\"call\": \"x\"}"}}));
        QCOMPARE(e.attribute("type"), QString("result"));
        QCOMPARE(query(e).attribute("report"), QString());
    }

    void driverReport()
    {
        auto report = [this] {
            const QDomElement r = m_t1->request(reportIq(
                "urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik' AND order_id='o2'"},
                                             {"request", "{\"call\": \"generateDriverReport\"}"}, {"start", kD1s},
                                             {"end", kD1e}}));
            return r;
        };
        // cust1 is in s1's customer list, a row s1 wrote: its address is
        // not s1's to read.
        QCOMPARE(reportOf(report()).toObject().value("cust_info").toArray().size(), 0);
        // Once cust1 agreed to a tie to s1, it is.
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')", {s1(), j("cust1")}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)", {j("cust1"), s1(), j("cust1")}));
        const QDomElement r = report();
        QVERIFY(db.exec("DELETE FROM store_employee_tb WHERE store = ? AND employee = ?", {s1(), j("cust1")}));
        QVERIFY(db.exec("DELETE FROM account_consent_tb WHERE account = ?", {j("cust1")}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonObject rep = reportOf(r).toObject();
        QCOMPARE(rep.value("order_info").toArray().size(), 1);
        QCOMPARE(rep.value("order_info").toArray().at(0).toObject().value("order_id").toString(), QString("o2"));
        QCOMPARE(rep.value("cust_info").toArray().size(), 2); // two address rows
        const QJsonArray drivers = rep.value("driver_info").toArray();
        QCOMPARE(drivers.size(), 1); // d2's relation is inactive
        QCOMPARE(drivers.at(0).toObject().value("driver_id").toString(), j("d1"));
        QCOMPARE(drivers.at(0).toObject().value("last_name").toString(), QString("Rue"));
        QCOMPARE(rep.value("pay_info").toArray().size(), 2); // p2, p6
        QCOMPARE(rep.value("fee_info").toArray().size(), 1); // s1's document, not s2's
        QVERIFY(rep.value("fee_info").toArray().at(0).toObject().value("rows").toString().contains("sub_orders"));
    }

    // The tip report's numbers go to whom may read them: the store account
    // (s1's number of c1, not s2's), its owner, the person; nobody else.
    void tipReportSsn_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("ssn");
        QTest::newRow("store account") << "s1" << "123-45-6789";
        QTest::newRow("owner") << "owner" << "123-45-6789";
        QTest::newRow("the person") << "c1" << "123-45-6789";
        QTest::newRow("another cashier") << "c2" << "";
    }
    void tipReportSsn()
    {
        QFETCH(QString, who);
        QFETCH(QString, ssn);
        // The fixture's people have no password: give this one a login.
        QVERIFY(m_server->database().exec("UPDATE user_tb SET password = AES_ENCRYPT('pw', ?) WHERE gid = ?",
                                          {m_server->server()->passwordKey(), j(qPrintable(who))}));
        TestStation *st = login(who);
        QVERIFY(st);
        const QDomElement r = st->request(reportIq(
            "urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik' AND status='APPROVED'"},
                                         {"request", "{\"call\": \"generateTipReport\"}"}, {"start", kD1s},
                                         {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonObject c1 = reportOf(r).toObject().value("by_cashier").toArray().at(0).toObject();
        QCOMPARE(c1.value("name").toString(), j("c1"));
        QCOMPARE(c1.value("first_name").toString(), QString("Ann"));
        QCOMPARE(c1.value("ssn").toString(), ssn);
        delete st;
    }

    // Follow-up reads of another store's rows answer as rows that do not
    // exist: a cashier, a driver or a customer of s2 named by s1's own rows,
    // and an order of s2 named by a relation row s1 wrote.
    void followUpsStayInTheStore()
    {
        TestDatabase &db = m_server->database();
        QVERIFY(fixture::users(db, {j("x2cash"), j("x2drv"), j("x2cust")}));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                        {s2(), j("x2cash"), s2(), j("x2drv")}));
        QVERIFY(db.exec("INSERT INTO customer_tb (id, kind, bjid, store) VALUES ('cu2', 'MEMBER', ?, ?)",
                        {j("x2cust"), s2()}));
        QVERIFY(db.exec("INSERT INTO vcard_tb (jid, first_name, last_name) VALUES (?, 'Bee', 'Cash'), (?, 'Bee', 'Drv')",
                        {j("x2cash"), j("x2drv")}));
        QVERIFY(db.exec("INSERT INTO vcard_address_tb (jid, locality, street, type) VALUES (?, 'Elsewhere', '9 Far', 1)",
                        {j("x2cust")}));
        QVERIFY(db.exec("INSERT INTO order_tb (order_id, store, status, open, kind, created_on) "
                        "VALUES ('fx1', ?, 'PAID', 0, 'DELIVERY', '2024-03-09 18:00:00')",
                        {s1()}));
        QVERIFY(db.exec("INSERT INTO payment_tb (id, status, action, method, total, amount, tip, order_id, cashier, "
                        "store, created_on) VALUES ('fxp', 'APPROVED', 'SALE', 'CASH', 5, 5, 1, 'fx1', ?, ?, "
                        "'2024-03-09 18:05:00')",
                        {j("x2cash"), s1()}));
        QVERIFY(db.exec("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) VALUES "
                        "('fr1', 'fx1', ?, ?, 'OPEN_ORDER_2_CUSTOMER', 0), ('fr2', ?, 'fx1', ?, 'DRIVER_2_ORDER', 1), "
                        "('fr3', ?, 'o7', ?, 'DRIVER_2_ORDER', 1), ('fr4', ?, 'no-such-order', ?, 'DRIVER_2_ORDER', 1)",
                        {j("x2cust"), s1(), j("x2drv"), s1(), j("dx"), s1(), j("dy"), s1()}));

        const QDomElement tip = m_t1->request(reportIq(
            "urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik' AND id='fxp'"},
                                         {"request", "{\"call\": \"generateTipReport\"}"}}));
        QCOMPARE(tip.attribute("type"), QString("result"));
        const QJsonObject cashier = reportOf(tip).toObject().value("by_cashier").toArray().at(0).toObject();
        QCOMPARE(cashier.value("name").toString(), j("x2cash"));
        QCOMPARE(cashier.value("first_name").toString(), QString());
        QCOMPARE(cashier.value("last_name").toString(), QString());

        const QDomElement drv = m_t1->request(reportIq(
            "urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik' AND order_id='fx1'"},
                                         {"request", "{\"call\": \"generateDriverReport\"}"}}));
        QCOMPARE(drv.attribute("type"), QString("result"));
        const QJsonObject rep = reportOf(drv).toObject();
        QCOMPARE(rep.value("order_info").toArray().size(), 1);
        QCOMPARE(rep.value("cust_info").toArray().size(), 0);
        QCOMPARE(rep.value("driver_info").toArray().size(), 0);

        // A driver report naming s2's order reads as one naming no order.
        auto driverTotals = [this](const QString &driver) {
            const QDomElement r = m_t1->request(reportIq(
                "urn:xmpp:zvorderreport", {{"sql", QString("WHERE lhs='%1' AND kind='DRIVER_2_ORDER'").arg(driver)},
                                           {"kind", "DRIVER"}, {"store", s1()}}));
            return r.attribute("type") + QLatin1Char(' ') + query(r).attribute("report");
        };
        const QString otherStore = driverTotals(j("dx"));
        QVERIFY2(otherStore.startsWith("result "), qPrintable(otherStore));
        QCOMPARE(otherStore, driverTotals(j("dy")));
    }

    void orderReport_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sql");
        QTest::newRow("orders by filter") << "" << "WHERE order_tb.store='s1@zorvik'";
        QTest::newRow("store totals") << "TOTAL" << "WHERE order_tb.store='s1@zorvik'";
        QTest::newRow("empty filter: the store's orders") << "" << "";
    }
    void orderReport()
    {
        QFETCH(QString, kind);
        QFETCH(QString, sql);
        const QDomElement r = m_t1->request(reportIq(
            "urn:xmpp:zvorderreport", {{"sql", sql}, {"kind", kind}, {"store", s1()}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        QCOMPARE(query(r).attribute("store"), QString());
        const QJsonObject rep = reportOf(r).toObject();
        using R = QList<QVariantList>;
        // o1, o2, o3, o4, o5 (4 guests, no price), o8 of s1 that day; o2 is
        // linked to two documents and counted once.
        QCOMPARE(rowsOf(rep.value("ORDER").toArray()),
                 R({{"Adult", 11, 0.0}, {"Senior", 0, 0.0}, {"Kid", 1, 0.0}, {"Kid Free", 0, 0.0},
                    {"Price with tax", 6, 44.25}, {"Price no tax", 6, 42.0}, {"Tax price", 6, 2.5},
                    {"Gratitude", 6, 2.0}, {"Service fee", 1, 3.0}, {"Open Orders", 1, 21.5}}));
        QCOMPARE(rowsOf(rep.value("SALE").toArray()),
                 R({{"", 1, 21.5}, {"MASTERCARD", 1, 5.25}, {"VISA", 1, 10.0}}));
        QCOMPARE(rowsOf(rep.value("GRAND").toArray()),
                 R({{"Open Orders", 1, 21.5},
                    {"Cash Sale", 1, 21.5},
                    {"Cash Tip Sale", 2, 4.5},
                    {"Credit Sale", 2, 15.25},
                    {"Credit Tip Sale", 1, 2.0},
                    {"Cash Refund", 0, 0.0},
                    {"Cash Tip Refund", 0, 0.0},
                    {"Credit Refund", 1, 5.25},
                    {"Credit Tip Refund", 0, 0.0},
                    {"Cash Sale Total", 1, 21.5},
                    {"Cash Tip Total", 2, 4.5},
                    {"Credit Sale Total", 3, 10.0},
                    {"Credit Tip Total", 1, 2.0},
                    {"Credit Total (Sale + Tip)", 4, 12.0},
                    {"Cash Total (Sale + Tip)", 3, 26.0},
                    {"Cash Total (Sale + Tip) - Credit Tip Total", 4, 24.0},
                    {"Cash Sale Total - Credit Tip Total", 2, 19.5},
                    {"Grand Total", 6, 31.5}}));
    }

    void driverOrderReport()
    {
        const QDomElement r = m_t1->request(reportIq(
            "urn:xmpp:zvorderreport",
            {{"sql", QString("WHERE lhs='%1' AND kind='DRIVER_2_ORDER' AND status=1").arg(j("d1"))},
             {"kind", "DRIVER"}, {"store", s1()}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonObject rep = reportOf(r).toObject();
        // o1 and o2; their payments p1, p2, p6 (p7 a void, p5 declined).
        const QJsonArray order = rep.value("ORDER").toArray();
        QCOMPARE(order.at(4).toObject().value("count").toInt(), 2);
        QCOMPARE(order.at(4).toObject().value("sum").toDouble(), 31.75);
        QCOMPARE(rowsOf(rep.value("SALE_SUM").toArray()).at(1), (QVariantList{"CREDIT", 1, 10.0}));
    }

    void itemSales_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("cashier");
        QTest::addColumn<QString>("expected");
        const QString all = QStringLiteral("paid:Burger/2/5 unpaid:Fries/1/3 deleted:Soda/3/4.5 voided:Burger/1/2.5 "
                                           "taxed:/3/4.5,0.08/3/7.5,0.080/1/3 dicounted:Promo/1/-1");
        QTest::newRow("all cashiers") << "WHERE 1=1" << "" << all;
        QTest::newRow("one cashier") << "WHERE 1=1" << j("c1")
                                     << "paid:Burger/2/5 unpaid: deleted: voided:Burger/1/2.5 taxed:0.08/3/7.5 "
                                        "dicounted:Promo/1/-1";
        // No filter of the station's own: every line of the orders found.
        QTest::newRow("empty sql") << "" << "" << all;
        QTest::newRow("ORDER BY") << "WHERE 1=1 ORDER BY id" << "" << all;
        QTest::newRow("ORDER BY alone") << "ORDER BY id" << "" << all;
        QTest::newRow("OR") << "WHERE kind='ITEM' OR kind='DISCOUNT'" << "" << all;
        QTest::newRow("a filter") << "WHERE kind='DISCOUNT'" << ""
                                  << "paid: unpaid: deleted: voided: taxed: dicounted:Promo/1/-1";
    }
    void itemSales()
    {
        QFETCH(QString, sql);
        QFETCH(QString, cashier);
        QFETCH(QString, expected);
        const QDomElement r = m_t1->request(reportIq("urn:xmpp:zvorderdetailreport",
                                                     {{"sql", sql}, {"store", s1()}, {"cashier", cashier},
                                                      {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        QCOMPARE(query(r).attribute("store"), s1());
        QCOMPARE(query(r).attribute("cashier"), QString());
        const QJsonObject rep = reportOf(r).toObject();
        QStringList parts;
        for (const char *k : {"paid", "unpaid", "deleted", "voided", "taxed", "dicounted"}) {
            QStringList items;
            for (const QJsonValue &v : rep.value(k).toArray()) {
                const QJsonObject o = v.toObject();
                items << QString("%1/%2/%3")
                             .arg(o.value("name").toString())
                             .arg(o.value("count").toDouble())
                             .arg(o.value("sub_total").toDouble());
            }
            parts << QString::fromLatin1(k) + ':' + items.join(',');
        }
        QCOMPARE(parts.join(' '), expected);
    }

    // One bound of a period is that bound; none is all time. s1's orders:
    // o0 on 4 March, o1..o5 and o8 on 5 March, o6 on 6 March, fx1 (paid 5
    // in cash) on 9 March.
    void periodWithOneBound_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("orders");  // the order search's ids
        QTest::addColumn<int>("reportCount"); // the order report's priced orders
        QTest::addColumn<double>("totalCash"); // TOTAL: cash sales of the store's payments
        QTest::addColumn<double>("totalCredit");
        QTest::newRow("start only") << "2024-03-06 00:00:00" << "" << "fx1 o6" << 2 << 5.0 << 8.0;
        QTest::newRow("end only") << "" << "2024-03-04 23:59:59" << "o0" << 1 << 0.0 << 0.0;
        QTest::newRow("end only, two days") << "" << "2024-03-05 12:59:59" << "o0 o1" << 2 << 0.0 << 10.0;
        QTest::newRow("both") << kD1s << kD1e << "o1 o2 o3 o4 o5 o8" << 6 << 21.5 << 15.25;
        QTest::newRow("none") << "" << "" << "fx1 o0 o1 o2 o3 o4 o5 o6 o8" << 9 << 0.0 << 0.0;
    }
    void periodWithOneBound()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, orders);
        QFETCH(int, reportCount);
        QFETCH(double, totalCash);
        QFETCH(double, totalCredit);
        QCOMPARE(orderSearch("SELECT order_id FROM order_tb WHERE store='s1@zorvik'", start, end), orders);

        const QDomElement r = m_t1->request(reportIq(
            "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", ""}, {"store", s1()}, {"start", start}, {"end", end}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        QCOMPARE(reportOf(r).toObject().value("ORDER").toArray().at(4).toObject().value("count").toInt(), reportCount);

        // TOTAL reads the store's payments of the period; none without one.
        const QDomElement t = m_t1->request(reportIq(
            "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", "TOTAL"}, {"store", s1()}, {"start", start}, {"end", end}}));
        QCOMPARE(t.attribute("type"), QString("result"));
        const QList<QVariantList> grand = rowsOf(reportOf(t).toObject().value("GRAND").toArray());
        QCOMPARE(grand.at(1), (QVariantList{"Cash Sale", totalCash > 0 ? 1 : 0, totalCash}));
        QCOMPARE(grand.at(3).at(2).toDouble(), totalCredit);
    }

    // The period applies to the rows whatever follows the station's
    // condition: GROUP BY, ORDER BY, LIMIT, HAVING, an OR, no WHERE at all.
    void periodAndStationTail_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("orders");
        const QString day = QStringLiteral("o1 o2 o3 o4 o5 o8");
        QTest::newRow("GROUP BY") << "SELECT order_id FROM order_tb WHERE store='s1@zorvik' GROUP BY order_id" << day;
        QTest::newRow("ORDER BY") << "SELECT order_id FROM order_tb WHERE store='s1@zorvik' ORDER BY order_id DESC"
                                  << day;
        QTest::newRow("LIMIT") << "SELECT order_id FROM order_tb WHERE store='s1@zorvik' LIMIT 100" << day;
        QTest::newRow("HAVING") << "SELECT order_id FROM order_tb WHERE store='s1@zorvik' GROUP BY order_id "
                                   "HAVING COUNT(*) > 0" << day;
        QTest::newRow("OR") << "SELECT order_id FROM order_tb WHERE store='s1@zorvik' OR status='PAID'" << day;
        QTest::newRow("no WHERE") << "SELECT order_id FROM order_tb" << day;
        QTest::newRow("no WHERE, ORDER BY") << "SELECT order_id FROM order_tb ORDER BY order_id" << day;
        QTest::newRow("sub-select") << "SELECT order_id FROM order_tb WHERE order_id IN (SELECT order_id FROM "
                                       "order_tb WHERE store='s1@zorvik' GROUP BY order_id) ORDER BY order_id" << day;
        QTest::newRow("lower case") << "select order_id from order_tb where store='s1@zorvik' group by order_id" << day;
    }
    void periodAndStationTail()
    {
        QFETCH(QString, sql);
        QFETCH(QString, orders);
        QCOMPARE(orderSearch(sql, kD1s, kD1e), orders);
    }

    // The same for the reports whose `sql` is a clause of their statement.
    void reportPeriodAndStationTail_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("WHERE") << "WHERE order_tb.store='s1@zorvik'";
        QTest::newRow("GROUP BY") << "WHERE order_tb.store='s1@zorvik' GROUP BY order_tb.order_id";
        QTest::newRow("ORDER BY") << "WHERE order_tb.store='s1@zorvik' ORDER BY order_tb.order_id";
        QTest::newRow("LIMIT") << "WHERE order_tb.store='s1@zorvik' LIMIT 100";
        QTest::newRow("OR") << "WHERE order_tb.store='s1@zorvik' OR order_tb.status='PAID'";
        QTest::newRow("no WHERE") << "ORDER BY order_tb.order_id";
    }
    void reportPeriodAndStationTail()
    {
        QFETCH(QString, sql);
        const QDomElement r = m_t1->request(reportIq(
            "urn:xmpp:zvorderreport", {{"sql", sql}, {"kind", ""}, {"store", s1()}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonObject price = reportOf(r).toObject().value("ORDER").toArray().at(4).toObject();
        QCOMPARE(price.value("count").toInt(), 6);
        QCOMPARE(price.value("sum").toDouble(), 44.25);

        // The payment summary and the salary report, each with a tail.
        const QDomElement p = m_t1->request(reportIq(
            "urn:xmpp:zvpaymentreport",
            {{"sql", "WHERE store='s1@zorvik' AND status='APPROVED' ORDER BY id"}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(p.attribute("type"), QString("result"));
        QCOMPARE(rowsOf(reportOf(p).toObject().value("SALE_SUM").toArray()).at(1),
                 (QVariantList{"CREDIT", 2, 15.25}));
        const QDomElement s = m_t1->request(reportIq(
            "urn:xmpp:zvsalaryreport", {{"sql", "WHERE store='s1@zorvik' ORDER BY id"}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(s.attribute("type"), QString("result"));
        QCOMPARE(reportOf(s).toArray().at(0).toObject().value("value").toDouble(), 180.0);
    }

    void salaryReport()
    {
        const QDomElement r = m_t1->request(
            reportIq("urn:xmpp:zvsalaryreport", {{"sql", "WHERE store='s1@zorvik'"}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonArray a = reportOf(r).toArray();
        QCOMPARE(a.size(), 7);
        QStringList got;
        for (const QJsonValue &v : a)
            got << QString("%1=%2").arg(v.toObject().value("name").toString()).arg(v.toObject().value("value").toDouble());
        QCOMPARE(got, QStringList({"Total Minutes=180", "Before Tax Pay=45", "Federal Tax Pay=4.5",
                                   "State Tax Pay=2.25", "City Tax Pay=0.75", "Unemployment Pension Pay=0.375",
                                   "After Tax Pay=37.125"}));
        // Without a period: both days.
        const QDomElement all = m_t1->request(reportIq("urn:xmpp:zvsalaryreport", {{"sql", "WHERE store='s1@zorvik'"}}));
        QCOMPARE(reportOf(all).toArray().at(0).toObject().value("value").toDouble(), 210.0);
    }

    void taskLogReport()
    {
        const QDomElement r = m_t1->request(reportIq("urn:xmpp:zvtasklogreport",
                                                     {{"sql", "WHERE store='s1@zorvik'"}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        QStringList got;
        for (const QJsonValue &v : reportOf(r).toArray()) {
            const QJsonObject o = v.toObject();
            got << QString("%1/%2/%3/%4")
                       .arg(o.value("Employee").toString(), o.value("Position").toString())
                       .arg(o.value("Rate").toDouble())
                       .arg(o.value("Minutes").toDouble());
        }
        QCOMPARE(got, QStringList({j("c1") + "/Cashier/12/0", j("c1") + "/Cook/15/255", j("c1") + "/Cook/16.5/60"}));
    }

    void expenseReport()
    {
        const QDomElement r = m_t1->request(reportIq("urn:xmpp:zvexpensereport",
                                                     {{"sql", "WHERE store='s1@zorvik'"}, {"start", kD1s}, {"end", kD1e}}));
        QCOMPARE(r.attribute("type"), QString("result"));
        const QJsonObject rep = reportOf(r).toObject();
        auto flat = [](const QJsonArray &a) {
            QStringList out;
            for (const QJsonValue &v : a)
                out << QString("%1/%2/%3")
                           .arg(v.toObject().value("Name").toString())
                           .arg(v.toObject().value("Count").toDouble())
                           .arg(v.toObject().value("Amount").toDouble());
            return out;
        };
        QCOMPARE(flat(rep.value("By Employee").toArray()), QStringList({j("c1") + "/2/35.5", j("c2") + "/2/7"}));
        QCOMPARE(flat(rep.value("By Name").toArray()), QStringList({"Fuel/3/35.5", "Supplies/1/7"}));
    }

    // A cash payment as a till writes it (no created_on): the day's reports
    // agree on it. One sent with created_on keeps it; a later write of the
    // payment without one keeps the stored one.
    void paymentWithoutCreatedOn()
    {
        ZVClock::setNow(QDateTime(QDate(2024, 3, 7), QTime(10, 0)));
        const QString order = QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item store='%1' order_id='o-cash' "
            "status='OPEN' price_with_tax='4.5' daily_sequence='-1'/></query></iq>").arg(s1());
        QCOMPARE(m_t1->request(order).attribute("type"), QString("set"));
        const QString pay = QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item id='%2' order_id='o-cash' store='%1' "
            "method='CASH' action='SALE' amount='4.5' total='4.5' tender='5'%3/></query></iq>");
        const QDomElement written = m_t1->request(pay.arg(s1(), "pay-cash", ""));
        QCOMPARE(written.attribute("type"), QString("result"));
        QCOMPARE(m_server->database().scalar("SELECT created_on FROM payment_tb WHERE id='pay-cash'").toString(),
                 QString("2024-03-07 10:00:00"));
        // The answer (and so every station's copy) carries what is stored.
        QCOMPARE(zvstanza::itemValues(written, "created_on"), QStringList{"2024-03-07 10:00:00"});

        const QString ds = QStringLiteral("2024-03-07 00:00:00");
        const QString de = QStringLiteral("2024-03-07 23:59:59");
        auto cashSale = [&](const QString &kind) {
            const QDomElement r = m_t1->request(reportIq(
                "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", kind}, {"store", s1()}, {"start", ds}, {"end", de}}));
            return rowsOf(reportOf(r).toObject().value("GRAND").toArray()).value(1);
        };
        QCOMPARE(cashSale(""), (QVariantList{"Cash Sale", 1, 4.5}));
        QCOMPARE(cashSale("TOTAL"), (QVariantList{"Cash Sale", 1, 4.5}));
        const QDomElement p = m_t1->request(
            reportIq("urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik'"}, {"start", ds}, {"end", de}}));
        QCOMPARE(p.attribute("type"), QString("result"));
        QCOMPARE(rowsOf(reportOf(p).toObject().value("SALE_SUM").toArray()).at(0), (QVariantList{"CASH", 1, 4.5}));

        // Written again a day later without created_on: the stamp stays.
        ZVClock::setNow(QDateTime(QDate(2024, 3, 8), QTime(9, 0)));
        const QDomElement again = m_t1->request(pay.arg(s1(), "pay-cash", ""));
        QCOMPARE(again.attribute("type"), QString("result"));
        QCOMPARE(zvstanza::itemValues(again, "created_on"), QStringList{"2024-03-07 10:00:00"});
        QCOMPARE(m_server->database().scalar("SELECT created_on FROM payment_tb WHERE id='pay-cash'").toString(),
                 QString("2024-03-07 10:00:00"));
        // A created_on sent is stored as sent, also over a stored one.
        QCOMPARE(m_t1->request(pay.arg(s1(), "pay-sent", " created_on='2024-03-07 11:00:00'")).attribute("type"),
                 QString("result"));
        QCOMPARE(m_server->database().scalar("SELECT created_on FROM payment_tb WHERE id='pay-sent'").toString(),
                 QString("2024-03-07 11:00:00"));
        QCOMPARE(m_t1->request(pay.arg(s1(), "pay-cash", " created_on='2024-03-07 12:00:00'")).attribute("type"),
                 QString("result"));
        QCOMPARE(m_server->database().scalar("SELECT created_on FROM payment_tb WHERE id='pay-cash'").toString(),
                 QString("2024-03-07 12:00:00"));
        ZVClock::reset();
        QVERIFY(m_server->database().exec("DELETE FROM payment_tb WHERE id IN ('pay-cash', 'pay-sent')"));
        QVERIFY(m_server->database().exec("DELETE FROM order_tb WHERE order_id='o-cash'"));
    }

    // An order opened at 23:50 and paid after midnight: the order report
    // counts the payments of the period's orders, TOTAL and the payment
    // report the payments made in the period (as the reference explains).
    void orderPaidAfterMidnight()
    {
        ZVClock::setNow(QDateTime(QDate(2024, 3, 11), QTime(23, 50)));
        const QString order = QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item store='%1' order_id='o-late' "
            "status='%2' price_with_tax='7' daily_sequence='-1'/></query></iq>").arg(s1());
        QCOMPARE(m_t1->request(order.arg("OPEN")).attribute("type"), QString("set"));
        ZVClock::setNow(QDateTime(QDate(2024, 3, 12), QTime(0, 10)));
        QCOMPARE(m_t1->request(QStringLiteral(
                     "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item id='pay-late' order_id='o-late' "
                     "store='%1' method='CASH' action='SALE' amount='7' total='7' tender='7' status='APPROVED'/></query></iq>")
                     .arg(s1())).attribute("type"),
                 QString("result"));
        QCOMPARE(m_t1->request(order.arg("PAID")).attribute("type"), QString("set"));
        ZVClock::reset();

        auto cashSale = [&](const QString &kind, const QString &day) {
            const QDomElement r = m_t1->request(reportIq(
                "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", kind}, {"store", s1()}, {"start", day + " 00:00:00"},
                                           {"end", day + " 23:59:59"}}));
            return rowsOf(reportOf(r).toObject().value("GRAND").toArray()).value(1);
        };
        auto paymentReport = [&](const QString &day) {
            const QDomElement r = m_t1->request(reportIq("urn:xmpp:zvpaymentreport",
                                                         {{"sql", "WHERE store='s1@zorvik'"}, {"start", day + " 00:00:00"},
                                                          {"end", day + " 23:59:59"}}));
            return rowsOf(reportOf(r).toObject().value("SALE_SUM").toArray()).value(0);
        };
        // The day it was opened: the order report has the sale, the others not.
        QCOMPARE(cashSale("", "2024-03-11"), (QVariantList{"Cash Sale", 1, 7}));
        QCOMPARE(cashSale("TOTAL", "2024-03-11"), (QVariantList{"Cash Sale", 0, 0}));
        QCOMPARE(paymentReport("2024-03-11"), (QVariantList{"CASH", 0, 0}));
        // The day it was paid: the other way round.
        QCOMPARE(cashSale("", "2024-03-12"), (QVariantList{"Cash Sale", 0, 0}));
        QCOMPARE(cashSale("TOTAL", "2024-03-12"), (QVariantList{"Cash Sale", 1, 7}));
        QCOMPARE(paymentReport("2024-03-12"), (QVariantList{"CASH", 1, 7}));
        // A period in the form with T names the same instants.
        const QDomElement t = m_t1->request(reportIq(
            "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", "TOTAL"}, {"store", s1()}, {"start", "2024-03-12T00:00:00"},
                                       {"end", "2024-03-12T23:59:59.000"}}));
        QCOMPARE(t.attribute("type"), QString("result"));
        QCOMPARE(rowsOf(reportOf(t).toObject().value("GRAND").toArray()).value(1), (QVariantList{"Cash Sale", 1, 7}));
        QVERIFY(m_server->database().exec("DELETE FROM payment_tb WHERE id='pay-late'"));
        QVERIFY(m_server->database().exec("DELETE FROM order_tb WHERE order_id='o-late'"));
    }

    // A refund row is counted or refused: its amount above 0 is counted
    // under the refunds of every report; one of 0, below 0 or none is
    // refused naming the attribute, and nothing of it is stored. A refund
    // is one in every spelling of its action and method the database takes
    // for REFUND and CASH.
    void refundIsCountedOrRefused_data()
    {
        QTest::addColumn<QString>("amount"); // the refund row's, "-": none
        QTest::addColumn<bool>("counted");
        QTest::addColumn<QString>("action"); // the refund row's action and method
        QTest::addColumn<QString>("method");
        QTest::newRow("below 0") << "-4" << false << "REFUND" << "CASH";
        QTest::newRow("0") << "0" << false << "REFUND" << "CASH";
        QTest::newRow("none") << "-" << false << "REFUND" << "CASH";
        QTest::newRow("empty") << "" << false << "REFUND" << "CASH";
        QTest::newRow("above 0") << "4" << true << "REFUND" << "CASH";
        QTest::newRow("0, in lower case") << "0" << false << "refund" << "cash";
        QTest::newRow("above 0, in lower case") << "4" << true << "refund" << "cash";
        QTest::newRow("above 0, with trailing blanks and an accent") << "4" << true << "Refund  " << "C\u00e1sh ";
    }
    void refundIsCountedOrRefused()
    {
        QFETCH(QString, amount);
        QFETCH(bool, counted);
        QFETCH(QString, action);
        QFETCH(QString, method);
        const QString day = QStringLiteral("2024-03-20");
        const QString pay = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item "
                                           "store='%1' order_id='o-rf' created_on='%2 10:00:00' %3/>"
                                           "</query></iq>");
        QCOMPARE(m_t1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item "
                                              "store='%1' order_id='o-rf' status='PAID' price_with_tax='10' "
                                              "created_on='%2 09:00:00' daily_sequence='0'/></query></iq>")
                                   .arg(s1(), day))
                     .attribute("type"),
                 QString("set"));
        QCOMPARE(m_t1->request(pay.arg(s1(), day, "id='rf-sale' method='CASH' action='SALE' amount='10' total='10'"))
                     .attribute("type"),
                 QString("result"));
        const QString given = amount == "-" ? QString() : QStringLiteral(" amount='%1'").arg(amount);
        const QDomElement r = m_t1->request(
            pay.arg(s1(), day,
                    QStringLiteral("id='rf-ref' action='%1' method='%2' master_id='rf-sale' total='4'").arg(action, method)
                        + given));
        auto grand = [&](const QString &kind, const QString &name) {
            const QDomElement rep = m_t1->request(reportIq(
                "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", kind}, {"store", s1()}, {"start", day + " 00:00:00"},
                                           {"end", day + " 23:59:59"}}));
            for (const QVariantList &row : rowsOf(reportOf(rep).toObject().value("GRAND").toArray()))
                if (row.value(0).toString() == name)
                    return row;
            return QVariantList();
        };
        const QDomElement p = m_t1->request(reportIq(
            "urn:xmpp:zvpaymentreport",
            {{"sql", "WHERE store='s1@zorvik'"}, {"start", day + " 00:00:00"}, {"end", day + " 23:59:59"}}));
        const QVariantList refunds = rowsOf(reportOf(p).toObject().value("REFUDN_SUM").toArray()).value(0);
        if (counted) {
            QCOMPARE(r.attribute("type"), QString("result"));
            QCOMPARE(refunds, (QVariantList{"CASH", 1, 4.0}));
            for (const QString kind : {"", "TOTAL"}) {
                QCOMPARE(grand(kind, "Cash Refund"), (QVariantList{"Cash Refund", 1, 4.0}));
                QCOMPARE(grand(kind, "Cash Sale Total"), (QVariantList{"Cash Sale Total", 2, 6.0}));
            }
        } else {
            QCOMPARE(r.attribute("type"), QString("error"));
            QCOMPARE(zvstanza::errorCondition(r), QString("bad-request"));
            QVERIFY2(zvstanza::errorText(r).startsWith("value refused: amount of row 1 (id=rf-ref)"),
                     qPrintable(zvstanza::errorText(r)));
            QCOMPARE(m_server->database().count("payment_tb", "id='rf-ref'"), 0);
            QCOMPARE(refunds, (QVariantList{"CASH", 0, 0.0}));
            for (const QString kind : {"", "TOTAL"})
                QCOMPARE(grand(kind, "Cash Sale Total"), (QVariantList{"Cash Sale Total", 1, 10.0}));
        }
        QVERIFY(m_server->database().exec("DELETE FROM payment_tb WHERE id IN ('rf-sale', 'rf-ref')"));
        QVERIFY(m_server->database().exec("DELETE FROM order_tb WHERE order_id='o-rf'"));
    }

    // A sale stamped at midnight, an order and its cash payment, counts on
    // one day when each day is asked for as the reference's examples ask:
    // on the day that midnight begins.
    void saleAtMidnightCountsOnOneDay()
    {
        // The period of the reference's order report example.
        QFile doc(QStringLiteral(ZV_PROTOCOL_DOC));
        QVERIFY(doc.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(doc.readAll());
        const QRegularExpression example(QStringLiteral(
            "<iq [^>]*type=\"get\"><query xmlns=\"urn:xmpp:zvorderreport\"[^>]* start=\"([^\"]*)\" end=\"([^\"]*)\""));
        const QRegularExpressionMatch m = example.match(text);
        QVERIFY(m.hasMatch());
        const QDateTime exampleStart = QDateTime::fromString(m.captured(1), "yyyy-MM-dd hh:mm:ss");
        const QDateTime exampleEnd = QDateTime::fromString(m.captured(2), "yyyy-MM-dd hh:mm:ss");
        QVERIFY(exampleStart.isValid() && exampleEnd.isValid());
        const qint64 span = exampleStart.secsTo(exampleEnd);
        QCOMPARE(exampleStart.time(), QTime(0, 0)); // the example asks for whole days

        ZVClock::setNow(QDateTime(QDate(2026, 12, 1), QTime(0, 0)));
        QCOMPARE(m_t1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item "
                                              "store='%1' order_id='o-midnight' status='PAID' price_with_tax='5' "
                                              "daily_sequence='0'/></query></iq>").arg(s1()))
                     .attribute("type"),
                 QString("set"));
        QCOMPARE(m_t1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item "
                                              "id='pay-midnight' store='%1' order_id='o-midnight' method='CASH' "
                                              "action='SALE' amount='5' total='5' created_on='2026-12-01 00:00:00'/>"
                                              "</query></iq>").arg(s1()))
                     .attribute("type"),
                 QString("result"));
        ZVClock::reset();
        QCOMPARE(m_server->database().scalar("SELECT created_on FROM order_tb WHERE order_id='o-midnight'")
                     .toDateTime(),
                 QDateTime(QDate(2026, 12, 1), QTime(0, 0)));

        struct Counted
        {
            int order = 0, total = 0, payments = 0;
        };
        auto countedOn = [&](const QDate &day) {
            const QDateTime start(day, exampleStart.time());
            const QString s = start.toString("yyyy-MM-dd hh:mm:ss");
            const QString e = start.addSecs(span).toString("yyyy-MM-dd hh:mm:ss");
            Counted c;
            auto cashSale = [&](const QString &kind) {
                const QDomElement r = m_t1->request(reportIq(
                    "urn:xmpp:zvorderreport", {{"sql", ""}, {"kind", kind}, {"store", s1()}, {"start", s}, {"end", e}}));
                return rowsOf(reportOf(r).toObject().value("GRAND").toArray()).value(1).value(1).toInt();
            };
            c.order = cashSale("");
            c.total = cashSale("TOTAL");
            const QDomElement p = m_t1->request(
                reportIq("urn:xmpp:zvpaymentreport", {{"sql", "WHERE store='s1@zorvik'"}, {"start", s}, {"end", e}}));
            c.payments = rowsOf(reportOf(p).toObject().value("SALE_SUM").toArray()).value(0).value(1).toInt();
            return c;
        };
        const Counted before = countedOn(QDate(2026, 11, 30));
        const Counted day = countedOn(QDate(2026, 12, 1));
        QCOMPARE(before.order, 0);
        QCOMPARE(before.total, 0);
        QCOMPARE(before.payments, 0);
        QCOMPARE(day.order, 1);
        QCOMPARE(day.total, 1);
        QCOMPARE(day.payments, 1);
        QVERIFY(m_server->database().exec("DELETE FROM payment_tb WHERE id='pay-midnight'"));
        QVERIFY(m_server->database().exec("DELETE FROM order_tb WHERE order_id='o-midnight'"));
    }

    // A drawer's shift and an expense written without their time are of the
    // time they are stored, as payments are: the day's cash search and
    // expense report find them; written again without it, the stamp stays.
    void cashAndExpenseWithoutTheirTime()
    {
        ZVClock::setNow(QDateTime(QDate(2024, 3, 14), QTime(10, 0)));
        const QString shift = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcash' store='%1'><item id='sh-1' "
                                             "store='%1' cashier='ann' cash_in='%2' status='OPEN'/></query></iq>")
                                  .arg(s1());
        const QString expense = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvexpense' store='%1'><item id='ex-1' "
                                               "store='%1' name='Ice' submit_by='%2' amount='%3'/></query></iq>")
                                    .arg(s1(), j("c1"));
        QDomElement r = m_t1->request(shift.arg("10"));
        QCOMPARE(r.attribute("type"), QString("result"));
        QCOMPARE(zvstanza::itemValues(r, "created_on"), QStringList{"2024-03-14 10:00:00"});
        r = m_t1->request(expense.arg("3.5"));
        QCOMPARE(r.attribute("type"), QString("result"));
        QCOMPARE(zvstanza::itemValues(r, "time_stamp"), QStringList{"2024-03-14 10:00:00"});

        // Written again the next day without their time: the stamp stays.
        ZVClock::setNow(QDateTime(QDate(2024, 3, 15), QTime(9, 0)));
        r = m_t1->request(shift.arg("12"));
        QCOMPARE(zvstanza::itemValues(r, "created_on"), QStringList{"2024-03-14 10:00:00"});
        r = m_t1->request(expense.arg("4"));
        QCOMPARE(zvstanza::itemValues(r, "time_stamp"), QStringList{"2024-03-14 10:00:00"});
        ZVClock::reset();
        QCOMPARE(m_server->database().count("cash_tb", "id='sh-1' AND created_on='2024-03-14 10:00:00' AND cash_in=12"), 1);
        QCOMPARE(m_server->database().count("expense_tb", "id='ex-1' AND time_stamp='2024-03-14 10:00:00' AND amount=4"), 1);

        const QDomElement found = m_t1->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcashsearch' sql=\"SELECT id FROM cash_tb WHERE "
                           "store='s1@zorvik'\" start='2024-03-14 00:00:00' end='2024-03-14 23:59:59'/></iq>"));
        QCOMPARE(found.attribute("type"), QString("result"));
        QCOMPARE(zvstanza::itemValues(found, "id"), QStringList{"sh-1"});
        const QDomElement rep = m_t1->request(reportIq("urn:xmpp:zvexpensereport",
                                                       {{"sql", "WHERE store='s1@zorvik'"},
                                                        {"start", "2024-03-14 00:00:00"},
                                                        {"end", "2024-03-14 23:59:59"}}));
        QCOMPARE(rep.attribute("type"), QString("result"));
        const QJsonArray byName = reportOf(rep).toObject().value("By Name").toArray();
        QCOMPARE(byName.size(), 1);
        QCOMPARE(byName.at(0).toObject().value("Name").toString(), QString("Ice"));
        QCOMPARE(byName.at(0).toObject().value("Amount").toDouble(), 4.0);
        QVERIFY(m_server->database().exec("DELETE FROM cash_tb WHERE id='sh-1'"));
        QVERIFY(m_server->database().exec("DELETE FROM expense_tb WHERE id='ex-1'"));
    }
};

QTEST_GUILESS_MAIN(TestReports)
#include "tst_reports.moc"
