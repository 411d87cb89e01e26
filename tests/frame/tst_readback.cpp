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
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("where"); // finds the stored row
        QTest::addColumn<QString>("set");   // the first write
        QTest::addColumn<QString>("get");
        QTest::addColumn<QStringList>("nulls"); // columns the first write leaves NULL
        QTest::addColumn<QString>("changed");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("stamped"); // columns the server stamps at each write

        // A payment written without its times and amounts: settle_utc
        // answered "0" and sent back made a stored authorisation due.
        QTest::newRow("payment")
            << "urn:xmpp:zvpayment" << "payment_tb" << "id='rb-p1'"
            << "<item id='rb-p1' store='{S}' order_id='rb-o1' method='CASH' amount='10' action='SALE'/>"
            << "<item id='rb-p1'/>"
            << QStringList{"settle_utc", "client_utc"}
            << "cashier" << "anna" << QStringList{"server_utc"};
        // A till's own card row: response_approved and client_utc.
        QTest::newRow("card row")
            << "urn:xmpp:zvcreditcard" << "credit_card_tb" << "id='rb-c1'"
            << "<item id='rb-c1' store='{S}' payment_id='rb-p9' order_id='rb-o9' action='SALE' status='APPROVED' "
               "amount='10.00' gateway_kind='PAX'/>"
            << "<item id='rb-c1'/>" << QStringList{"response_approved", "client_utc"} << "message" << "noted"
            << QStringList{"server_utc"};
        QTest::newRow("stock count")
            << "urn:xmpp:zvquantity" << "quantity_tb" << "id='rb-q1'"
            << "<item id='rb-q1' store='{S}' kind='DRINK' status='ON'/>" << "<item id='rb-q1'/>"
            << QStringList{"quantity", "upper_bound", "lower_bound"} << "status" << "OFF" << QStringList{};
        QTest::newRow("menu rows")
            << "urn:xmpp:zvmenurows" << "menurows_tb" << "id='rb-mr1'"
            << "<item id='rb-mr1' kind='PAGE' store='{S}' rows='[]' status='ON'/>" << "<item id='rb-mr1'/>"
            << QStringList{"is_versioned"} << "status" << "OFF" << QStringList{};
        QTest::newRow("customer")
            << "urn:xmpp:zvcustomer" << "customer_tb" << "id='rb-cu1'"
            << "<item id='rb-cu1' store='{S}' kind='GUEST' status='ON'/>" << "<item id='rb-cu1'/>"
            << QStringList{"last_visit", "info"} << "status" << "OFF" << QStringList{};
        QTest::newRow("menu item")
            << "urn:xmpp:zvmenu" << "menu_tb" << "id='rb-m1'"
            << "<item id='rb-m1' store='{S}' name='Tea' kind='DRINK'/>" << "<item id='rb-m1'/>"
            << QStringList{"unit_price", "sequence"} << "name" << "Green tea" << QStringList{};
        // Typed rows: a number the row leaves out is 0 there, a date-time
        // none; sent back, each is what it was.
        QTest::newRow("wait list")
            << "urn:xmpp:zvwaitlist" << "wait_list_tb" << "id='rb-w1'"
            << "<item id='rb-w1' store='{S}' name='Ann' status='WAIT'/>" << "<item id='rb-w1'/>"
            << QStringList{"arrival", "served"} << "message" << "table for two" << QStringList{};
        QTest::newRow("menu schedule")
            << "urn:xmpp:zvmenuschedule" << "menu_schedule_tb" << "id='rb-ms1'"
            << "<item id='rb-ms1' store='{S}' name='Lunch' status='ON'/>" << "<item id='rb-ms1'/>"
            << QStringList{"start", "end", "day_start", "day_end"} << "name" << "Dinner" << QStringList{};
        QTest::newRow("layout")
            << "urn:xmpp:zvlayout" << "layout_tb" << "master_id='rb-l1'"
            << "<item master_id='rb-l1' item_id='t1' store='{S}' status='ON'/>"
            << "<item master_id='rb-l1' item_id='t1' store='{S}'/>" << QStringList{} << "status" << "OFF"
            << QStringList{};
        QTest::newRow("order")
            << "urn:xmpp:zvorder" << "order_tb" << "order_id='rb-o1'"
            << "<item store='{S}' order_id='rb-o1' status='OPEN'/>" << "<item order_id='rb-o1'/>" << QStringList{}
            << "status" << "PAID" << QStringList{};
    }

    void rowSentBackAsReadStoresWhatWasThere()
    {
        QFETCH(QString, ns);
        QFETCH(QString, table);
        QFETCH(QString, where);
        QFETCH(QString, set);
        QFETCH(QString, get);
        QFETCH(QStringList, nulls);
        QFETCH(QString, changed);
        QFETCH(QString, value);
        QFETCH(QStringList, stamped);

        const QDomElement first = send(ns, QStringLiteral("set"), set);
        QVERIFY2(answered(first), qPrintable(TestStation::toText(first)));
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
        // Stored NULL: no attribute.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.value().isNull())
                QVERIFY2(!row.hasAttribute(it.key()),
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

        QTest::newRow("staff group: number and whole number")
            << "urn:xmpp:zvgroup" << "<item id='nl-g1' group='Bar' store='{S}' unit_price='2.5' sequence='3'/>"
            << "<item store='{S}'/>" << "UPDATE group_tb SET unit_price=NULL, sequence=NULL WHERE id='nl-g1'"
            << QStringList{"unit_price", "sequence"};
        QTest::newRow("wait list: whole numbers")
            << "urn:xmpp:zvwaitlist" << "<item id='nl-w1' store='{S}' name='Ann' num_of_adult='2' ewt='15'/>"
            << "<item id='nl-w1'/>" << "UPDATE wait_list_tb SET num_of_adult=NULL, ewt=NULL WHERE id='nl-w1'"
            << QStringList{"num_of_adult", "ewt"};
        QTest::newRow("cash: numbers")
            << "urn:xmpp:zvcash" << "<item id='nl-c1' store='{S}' cash_in='4.5' cash_out='1'/>"
            << "<item id='nl-c1'/>" << "UPDATE cash_tb SET cash_in=NULL, cash_out=NULL WHERE id='nl-c1'"
            << QStringList{"cash_in", "cash_out"};
        QTest::newRow("relation: flag")
            << "urn:xmpp:zvrelation" << "<item id='nl-rel1' lhs='a' rhs='b' kind='K' status='1' is_versioned='1' "
                                        "store='{S}'/>"
            << "<item id='nl-rel1'/>" << "UPDATE relation_tb SET is_versioned=NULL WHERE id='nl-rel1'"
            << QStringList{"is_versioned"};
        QTest::newRow("order: prices, daily number, guests")
            << "urn:xmpp:zvorder"
            << "<item store='{S}' order_id='nl-o1' status='OPEN' price_with_tax='4.5' daily_sequence='7' "
               "num_of_adult='2'/>"
            << "<item order_id='nl-o1'/>"
            << "UPDATE order_tb SET price_with_tax=NULL, tax=NULL, daily_sequence=NULL, num_of_adult=NULL "
               "WHERE order_id='nl-o1'"
            << QStringList{"price_with_tax", "tax", "daily_sequence", "num_of_adult"};
        QTest::newRow("payment: amounts")
            << "urn:xmpp:zvpayment" << "<item id='nl-p1' store='{S}' method='CASH' amount='10' total='10' tip='1'/>"
            << "<item id='nl-p1'/>" << "UPDATE payment_tb SET total=NULL, tip=NULL WHERE id='nl-p1'"
            << QStringList{"total", "tip"};
    }

    void storedNullHasNoAttribute()
    {
        QFETCH(QString, ns);
        QFETCH(QString, set);
        QFETCH(QString, get);
        QFETCH(QString, null);
        QFETCH(QStringList, absent);

        const QDomElement first = send(ns, QStringLiteral("set"), set);
        QVERIFY2(answered(first), qPrintable(TestStation::toText(first)));
        QVERIFY(db().exec(null));
        const QDomElement read = send(ns, QStringLiteral("get"), get);
        QVERIFY2(answered(read) && items(read).size() == 1, qPrintable(TestStation::toText(read)));
        const QDomElement row = items(read).first();
        for (const QString &a : absent)
            QVERIFY2(!row.hasAttribute(a), qPrintable(a + QStringLiteral(" answered: ") + TestStation::toText(row)));
    }
};

QTEST_MAIN(TestReadBack)
#include "tst_readback.moc"
