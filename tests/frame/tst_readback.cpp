// What a get answers, a set takes back. A column stored NULL is answered by
// one rule in every namespace: no attribute carries it (whatever the
// column's type: text, number, flag or date-time). A till that keeps its
// copy of a row sends it back whole with one value changed: the stored row
// is what it was but for that value, and a column that was NULL stays NULL
// (never 0, which for a payment's settle_utc makes an authorisation due at
// once). Real stations, a real server, the stored rows compared.
#include <QtTest>

#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// The item of a get's answer as the item of a set: every attribute as
// answered, one changed.
QString itemText(const QDomElement &row, const QString &changed, const QString &value)
{
    QString out = QStringLiteral("<item");
    const QDomNamedNodeMap attrs = row.attributes();
    bool seen = false;
    for (int i = 0; i < attrs.count(); ++i) {
        const QDomAttr a = attrs.item(i).toAttr();
        const bool isChanged = a.name() == changed;
        seen = seen || isChanged;
        out += QStringLiteral(" %1='%2'").arg(a.name(), (isChanged ? value : a.value()).toHtmlEscaped());
    }
    if (!seen)
        out += QStringLiteral(" %1='%2'").arg(changed, value.toHtmlEscaped());
    return out + QStringLiteral("/>");
}

// A stored value as text, NULL told apart.
QString shown(const QVariant &v)
{
    return v.isNull() ? QStringLiteral("NULL") : QStringLiteral("'%1'").arg(v.toString());
}
}

class TestReadBack : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;
    QString m_s1;

    QString sub(QString text) const
    {
        text.replace(QLatin1String("{S}"), m_s1);
        text.replace(QLatin1String("{T}"), m_t1 ? m_t1->bareJid() : QString());
        return text;
    }
    TestDatabase &db() { return m_server->database(); }
    QVariantMap stored(const QString &table, const QString &where)
    {
        const QList<QVariantMap> rows = db().rows(QStringLiteral("SELECT * FROM %1 WHERE %2").arg(table, where));
        return rows.size() == 1 ? rows.first() : QVariantMap();
    }
    QDomElement send(const QString &ns, const QString &type, const QString &item)
    {
        return m_t1->request(QStringLiteral("<iq type='%1'><query xmlns='%2' store='%3'>%4</query></iq>")
                                 .arg(type, ns, m_s1, sub(item)));
    }
    static bool answered(const QDomElement &iq)
    {
        // An order set is answered with type set.
        return iq.attribute(QStringLiteral("type")) == QLatin1String("result")
            || iq.attribute(QStringLiteral("type")) == QLatin1String("set");
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().store("s1", {"t1"}).logins({{&m_t1, "t1"}}));
        QVERIFY(m_server);
        m_s1 = m_server->jid(QStringLiteral("s1"));
    }
    void cleanupTestCase() { m_stores.stop(); }
    void init() { m_t1->clear(); }

    // A row written without some columns, read, and sent back as answered
    // with one other value changed: the stored row keeps every value but
    // that one, and each column written NULL is NULL still.
    void rowSentBackAsReadStoresWhatWasThere_data()
    {
        QTest::addColumn<QString>("prep"); // requests the row needs first
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("where"); // finds the stored row
        QTest::addColumn<QString>("set");   // the first write
        QTest::addColumn<QString>("key");   // the answer's attribute that {K} stands for in `get`
        QTest::addColumn<QString>("get");
        QTest::addColumn<QStringList>("nulls"); // columns the first write leaves NULL
        QTest::addColumn<QString>("changed");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("stamped"); // columns the server stamps at each write

        // Rows of the table's columns. A payment written without its times:
        // settle_utc answered "0" and sent back made an authorisation due.
        QTest::newRow("payment")
            << "" << "urn:xmpp:zvpayment" << "payment_tb" << "id='rb-p1'"
            << "<item id='rb-p1' store='{S}' order_id='rb-o1' method='CASH' amount='10' action='SALE'/>" << ""
            << "<item id='rb-p1'/>" << QStringList{"settle_utc", "client_utc"} << "cashier" << "anna"
            << QStringList{"server_utc"};
        // A till's own card row: response_approved and client_utc.
        QTest::newRow("card row")
            << "" << "urn:xmpp:zvcreditcard" << "credit_card_tb" << "id='rb-c1'"
            << "<item id='rb-c1' store='{S}' payment_id='rb-p9' order_id='rb-o9' action='SALE' status='APPROVED' "
               "amount='10.00' gateway_kind='PAX'/>"
            << "" << "<item id='rb-c1'/>" << QStringList{"response_approved", "client_utc"} << "message" << "noted"
            << QStringList{"server_utc"};
        QTest::newRow("stock count")
            << "" << "urn:xmpp:zvquantity" << "quantity_tb" << "id='rb-q1'"
            << "<item id='rb-q1' store='{S}' kind='DRINK' status='ON'/>" << "" << "<item id='rb-q1'/>"
            << QStringList{"quantity", "upper_bound", "lower_bound"} << "status" << "OFF" << QStringList{};
        QTest::newRow("menu rows")
            << "" << "urn:xmpp:zvmenurows" << "menurows_tb" << "id='rb-mr1'"
            << "<item id='rb-mr1' kind='PAGE' store='{S}' rows='[]' status='ON'/>" << "" << "<item id='rb-mr1'/>"
            << QStringList{"is_versioned"} << "status" << "OFF" << QStringList{};
        QTest::newRow("customer")
            << "" << "urn:xmpp:zvcustomer" << "customer_tb" << "id='rb-cu1'"
            << "<item id='rb-cu1' store='{S}' kind='GUEST' status='ON'/>" << "" << "<item id='rb-cu1'/>"
            << QStringList{"last_visit", "info"} << "status" << "OFF" << QStringList{};
        QTest::newRow("menu item")
            << "" << "urn:xmpp:zvmenu" << "menu_tb" << "id='rb-m1'"
            << "<item id='rb-m1' store='{S}' name='Tea' kind='DRINK'/>" << "" << "<item id='rb-m1'/>"
            << QStringList{"unit_price", "sequence"} << "name" << "Green tea" << QStringList{};

        // Typed rows: a number the row leaves out is stored 0 there, a
        // date-time none; sent back, each is what it was.
        QTest::newRow("wait list")
            << "" << "urn:xmpp:zvwaitlist" << "wait_list_tb" << "id='rb-w1'"
            << "<item id='rb-w1' store='{S}' name='Ann' status='WAIT'/>" << "" << "<item id='rb-w1'/>"
            << QStringList{"arrival", "served"} << "message" << "table for two" << QStringList{};
        QTest::newRow("reservation")
            << "" << "urn:xmpp:zvreservation" << "reservation_tb" << "id='rb-rs1'"
            << "<item id='rb-rs1' store='{S}' name='Ann' status='ON'/>" << "" << "<item id='rb-rs1'/>"
            << QStringList{"arrival"} << "message" << "window" << QStringList{};
        QTest::newRow("menu schedule")
            << "" << "urn:xmpp:zvmenuschedule" << "menu_schedule_tb" << "id='rb-ms1'"
            << "<item id='rb-ms1' store='{S}' name='Lunch' status='ON'/>" << "" << "<item id='rb-ms1'/>"
            << QStringList{"start", "end", "day_start", "day_end"} << "name" << "Dinner" << QStringList{};
        QTest::newRow("time chart")
            << "" << "urn:xmpp:zvtimechart" << "time_chart_tb" << "id='rb-tc1'"
            << "<item id='rb-tc1' store='{S}' kind='SHIFT' name='Week' status='ON'/>" << "" << "<item id='rb-tc1'/>"
            << QStringList{"start", "end", "day_start", "day_end"} << "message" << "busy" << QStringList{};
        QTest::newRow("overtime")
            << "" << "urn:xmpp:zvovertime" << "over_time_tb" << "id='rb-ot1'"
            << "<item id='rb-ot1' store='{S}' name='Late' status='ON'/>" << "" << "<item id='rb-ot1'/>"
            << QStringList{"start", "end"} << "name" << "Night" << QStringList{};
        QTest::newRow("task log")
            << "" << "urn:xmpp:zvtasklog" << "task_log_tb" << "name='rb-tl1'"
            << "<item bjid='{T}' store='{S}' name='rb-tl1' status='ON'/>" << "log_id" << "<item log_id='{K}'/>"
            << QStringList{"start", "end"} << "detail" << "till" << QStringList{};
        QTest::newRow("expense")
            << "" << "urn:xmpp:zvexpense" << "expense_tb" << "id='rb-e1'"
            << "<item id='rb-e1' store='{S}' name='Ice'/>" << "" << "<item id='rb-e1'/>" << QStringList{}
            << "description" << "for the bar" << QStringList{};
        QTest::newRow("cash count")
            << "" << "urn:xmpp:zvcashcount" << "cash_count_tb" << "id='rb-cc1'"
            << "<item id='rb-cc1' store='{S}' name='20 bill' status='ON'/>" << "" << "<item store='{S}'/>"
            << QStringList{} << "name" << "20 note" << QStringList{};
        QTest::newRow("layout")
            << "" << "urn:xmpp:zvlayout" << "layout_tb" << "master_id='rb-l1'"
            << "<item master_id='rb-l1' item_id='t1' store='{S}' status='ON'/>" << ""
            << "<item master_id='rb-l1' item_id='t1' store='{S}'/>" << QStringList{} << "status" << "OFF"
            << QStringList{};
        QTest::newRow("gift-card event")
            << "" << "urn:xmpp:zvgiftcardstatus" << "gift_card_status_tb" << "id='rb-gs1'"
            << "<item id='rb-gs1' card_number='rb-gc1' store='{S}' status='ON' name='issued'/>" << ""
            << "<item card_number='rb-gc1'/>" << QStringList{"time_stamp"} << "value" << "10" << QStringList{};
        QTest::newRow("order status event")
            << "" << "urn:xmpp:zvorderstatus" << "order_status_tb" << "id='rb-os1'"
            << "<item id='rb-os1' order_id='rb-o1' store='{S}' status='SENT' name='kitchen'/>" << ""
            << "<item id='rb-os1'/>" << QStringList{"client_time_stamp"} << "value" << "ready" << QStringList{};
        const QString coupon = QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='rb-cp1' bjid='{T}' timerange_id='rb-tr1' "
            "discount_id='rb-d1' status='ON'/></query></iq>");
        QTest::newRow("time range")
            << coupon << "urn:xmpp:zvtimerange" << "time_range_tb" << "id='rb-tr1'" << "<item id='rb-tr1' status='ON'/>"
            << "" << "<item id='rb-tr1'/>" << QStringList{"start", "end"} << "status" << "OFF" << QStringList{};
        QTest::newRow("discount")
            << coupon << "urn:xmpp:zvdiscount" << "discount_tb" << "id='rb-d1'" << "<item id='rb-d1' status='ON'/>"
            << "" << "<item id='rb-d1'/>" << QStringList{} << "status" << "OFF" << QStringList{};
        QTest::newRow("order line note")
            << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='{S}'><item id='rb-ol1' order_id='rb-o1' "
               "store='{S}' name='Tea'/></query></iq>"
            << "urn:xmpp:zvorderdetailsnote" << "order_details_note_tb" << "id='rb-n1'"
            << "<item id='rb-n1' order_details_id='rb-ol1' note='no sugar' status='ON'/>" << "" << "<item id='rb-n1'/>"
            << QStringList{} << "note" << "no milk" << QStringList{};
        QTest::newRow("order")
            << "" << "urn:xmpp:zvorder" << "order_tb" << "order_id='rb-o1'"
            << "<item store='{S}' order_id='rb-o1' status='OPEN'/>" << "" << "<item order_id='rb-o1'/>"
            << QStringList{} << "status" << "PAID" << QStringList{};
    }

    void rowSentBackAsReadStoresWhatWasThere()
    {
        QFETCH(QString, prep);
        QFETCH(QString, ns);
        QFETCH(QString, table);
        QFETCH(QString, where);
        QFETCH(QString, set);
        QFETCH(QString, key);
        QFETCH(QString, get);
        QFETCH(QStringList, nulls);
        QFETCH(QString, changed);
        QFETCH(QString, value);
        QFETCH(QStringList, stamped);

        if (!prep.isEmpty()) {
            const QDomElement r = m_t1->request(sub(prep));
            QVERIFY2(answered(r), qPrintable(TestStation::toText(r)));
        }
        const QDomElement first = send(ns, QStringLiteral("set"), set);
        QVERIFY2(answered(first), qPrintable(TestStation::toText(first)));
        if (!key.isEmpty())
            get.replace(QLatin1String("{K}"), items(first).value(0).attribute(key));
        const QVariantMap before = stored(table, where);
        QVERIFY(!before.isEmpty());
        for (const QString &c : nulls)
            QVERIFY2(before.value(c).isNull(), qPrintable(c + QStringLiteral(" is ") + shown(before.value(c))));

        const QDomElement read = send(ns, QStringLiteral("get"), get);
        QVERIFY2(answered(read) && items(read).size() == 1, qPrintable(TestStation::toText(read)));
        const QDomElement row = items(read).first();

        const QDomElement back = send(ns, QStringLiteral("set"), itemText(row, changed, value));
        QVERIFY2(answered(back), qPrintable(TestStation::toText(back)));
        const QVariantMap after = stored(table, where);
        QCOMPARE(after.value(changed).toString(), value);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (it.key() == changed || stamped.contains(it.key()))
                continue;
            QVERIFY2(shown(after.value(it.key())) == shown(it.value()),
                     qPrintable(QStringLiteral("%1 was %2, sent back it is %3")
                                    .arg(it.key(), shown(it.value()), shown(after.value(it.key())))));
        }
        // Stored NULL: answered as the empty text (no attribute, or for a
        // task log's and a time chart's start and end, always written, an
        // empty one).
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.value().isNull())
                QVERIFY2(row.attribute(it.key()).isEmpty(),
                         qPrintable(it.key() + QStringLiteral(" answered: ") + TestStation::toText(row)));
    }

    // A column stored NULL, by whatever road (an older row, the database's
    // own default), is answered without its attribute in every namespace:
    // typed rows, the order road, rows of the table's columns.
    void storedNullHasNoAttribute_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("get");
        QTest::addColumn<QString>("null"); // UPDATE ... SET <null>
        QTest::addColumn<QStringList>("absent");
        // Where the row keeps them NULL when it is sent back as read (a
        // typed row, an order and a payment's amounts take a number the
        // row leaves out as 0).
        QTest::addColumn<QString>("kept");

        QTest::newRow("staff group: number and whole number")
            << "urn:xmpp:zvgroup" << "<item id='nl-g1' group='Bar' store='{S}' unit_price='2.5' sequence='3'/>"
            << "<item store='{S}'/>" << "UPDATE group_tb SET unit_price=NULL, sequence=NULL WHERE id='nl-g1'"
            << QStringList{"unit_price", "sequence"} << "";
        QTest::newRow("wait list: whole numbers")
            << "urn:xmpp:zvwaitlist" << "<item id='nl-w1' store='{S}' name='Ann' num_of_adult='2' ewt='15'/>"
            << "<item id='nl-w1'/>" << "UPDATE wait_list_tb SET num_of_adult=NULL, ewt=NULL WHERE id='nl-w1'"
            << QStringList{"num_of_adult", "ewt"} << "";
        QTest::newRow("cash: numbers")
            << "urn:xmpp:zvcash" << "<item id='nl-c1' store='{S}' cash_in='4.5' cash_out='1'/>"
            << "<item id='nl-c1'/>" << "UPDATE cash_tb SET cash_in=NULL, cash_out=NULL WHERE id='nl-c1'"
            << QStringList{"cash_in", "cash_out"} << "";
        QTest::newRow("relation: flag")
            << "urn:xmpp:zvrelation" << "<item id='nl-rel1' lhs='a' rhs='b' kind='K' status='1' is_versioned='1' "
                                        "store='{S}'/>"
            << "<item id='nl-rel1'/>" << "UPDATE relation_tb SET is_versioned=NULL WHERE id='nl-rel1'"
            << QStringList{"is_versioned"} << "";
        QTest::newRow("order: prices, daily number, guests")
            << "urn:xmpp:zvorder"
            << "<item store='{S}' order_id='nl-o1' status='OPEN' price_with_tax='4.5' daily_sequence='7' "
               "num_of_adult='2'/>"
            << "<item order_id='nl-o1'/>"
            << "UPDATE order_tb SET price_with_tax=NULL, tax=NULL, daily_sequence=NULL, num_of_adult=NULL "
               "WHERE order_id='nl-o1'"
            << QStringList{"price_with_tax", "tax", "daily_sequence", "num_of_adult"} << "";
        QTest::newRow("card row: approval and times")
            << "urn:xmpp:zvcreditcard"
            << "<item id='nl-c2' store='{S}' payment_id='nl-p9' action='SALE' status='APPROVED' response_approved='1' "
               "client_utc='5' server_utc='6'/>"
            << "<item id='nl-c2'/>"
            << "UPDATE credit_card_tb SET response_approved=NULL, client_utc=NULL, server_utc=NULL WHERE id='nl-c2'"
            << QStringList{"response_approved", "client_utc", "Server_utc", "server_utc"}
            << "SELECT COUNT(*) FROM credit_card_tb WHERE id='nl-c2' AND response_approved IS NULL AND client_utc IS NULL";
        QTest::newRow("payment: amounts and times")
            << "urn:xmpp:zvpayment"
            << "<item id='nl-p1' store='{S}' method='CASH' amount='10' total='10' tip='1' client_utc='5' "
               "settle_utc='6'/>"
            << "<item id='nl-p1'/>"
            << "UPDATE payment_tb SET total=NULL, tip=NULL, client_utc=NULL, settle_utc=NULL WHERE id='nl-p1'"
            << QStringList{"total", "tip", "client_utc", "settle_utc"}
            << "SELECT COUNT(*) FROM payment_tb WHERE id='nl-p1' AND client_utc IS NULL AND settle_utc IS NULL";
    }

    void storedNullHasNoAttribute()
    {
        QFETCH(QString, ns);
        QFETCH(QString, set);
        QFETCH(QString, get);
        QFETCH(QString, null);
        QFETCH(QStringList, absent);
        QFETCH(QString, kept);

        const QDomElement first = send(ns, QStringLiteral("set"), set);
        QVERIFY2(answered(first), qPrintable(TestStation::toText(first)));
        QVERIFY(db().exec(null));
        const QDomElement read = send(ns, QStringLiteral("get"), get);
        QVERIFY2(answered(read) && items(read).size() == 1, qPrintable(TestStation::toText(read)));
        const QDomElement row = items(read).first();
        for (const QString &a : absent)
            QVERIFY2(!row.hasAttribute(a), qPrintable(a + QStringLiteral(" answered: ") + TestStation::toText(row)));
        if (kept.isEmpty())
            return;
        const QDomElement back = send(ns, QStringLiteral("set"), itemText(row, QStringLiteral("status"), "NOTED"));
        QVERIFY2(answered(back), qPrintable(TestStation::toText(back)));
        QCOMPARE(db().scalar(kept).toInt(), 1);
    }
};

QTEST_MAIN(TestReadBack)
#include "tst_readback.moc"
