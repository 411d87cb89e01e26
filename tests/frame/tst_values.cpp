// What a till sends is stored as sent, or refused: a value that its column
// cannot hold as it was sent (a number with a decimal comma, a date in
// another form, a fraction in a whole-number column) is answered with
// bad-request naming the attribute and the row, and nothing of the request
// is stored; it never becomes 0 or NULL. An empty value keeps its meaning,
// and a date in the form with 'T' that some answers carry is taken. Real
// stations, a real server, typed rows (cash, expenses, gift-card events,
// staff groups), untyped rows (stock counts) and the order road.
#include <QtTest>

#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

// Drives two table-driven tests through one logged-in station against a server that is started
// once and kept for the whole run. A data method supplies requests with a {S1} placeholder. The
// test method fills in the store's real jid, sends the request and checks the answer's type,
// condition and text. The set tests then look into the server's database, so an answer that sounds
// right but left a row behind still fails. Rows share that database and nothing is cleared between
// them, so ids are kept distinct and the order of rows can matter.
class TestValues : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    // Both pointers are set during initTestCase() and not deleted by this class; the tests borrow
    // them until cleanupTestCase() stops m_stores.
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;
    QString m_s1;

    // Takes the text by value so the replacement works on a copy and the row's own data keeps its
    // placeholder. It is used on requests and on the where clauses, because both must name the
    // same store.
    QString sub(QString text) const
    {
        text.replace(QLatin1String("{S1}"), m_s1);
        return text;
    }

private Q_SLOTS:
    // The server must be up before its jid can be asked for, so m_s1 is read last. The address of
    // m_t1 is handed to the plan because nothing else in the class assigns it: start() is what
    // makes the station usable.
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().store("s1", {"t1"}).logins({{&m_t1, "t1"}}));
        m_s1 = m_stores.server()->jid("s1");
    }
    // Runs after the last test method, also when some have failed, so the server is stopped in
    // either case.
    void cleanupTestCase() { m_stores.stop(); }

    // A set, what it is answered (a bad-request text, or empty for a
    // result), and a count that tells what was stored.
    void values_data()
    {
        // Values streamed into a row must follow this order and these types, and QFETCH finds them
        // by the same names. The request and where columns may hold {S1}; the refusal is compared
        // as written.
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("stored");

        // %1 is filled here with the items, while {S1} stays in the text until values() calls
        // sub(). The two kinds of placeholder do not disturb each other.
        const QString cash = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcash' store='{S1}'>%1</query></iq>");
        QTest::newRow("cash: decimal comma")
            << cash.arg("<item id='c1' store='{S1}' cash_in='4,50'/>")
            << "value refused: cash_in of row 1 (id=c1) is not a number" << "cash_tb" << "id='c1'" << 0;
        // This refusal is spelled out up to the quoted value, so the row also pins the expected
        // format and the echo of what was sent. Shorter refusals in other rows check just the
        // attribute, row and reason.
        QTest::newRow("cash: date written day first")
            << cash.arg("<item id='c2' store='{S1}' checkin='13/12/2026 10:00'/>")
            << "value refused: checkin of row 1 (id=c2) is not a date (yyyy-MM-dd hh:mm:ss): '13/12/2026 10:00'"
            << "cash_tb" << "id='c2'" << 0;
        QTest::newRow("cash: date without seconds")
            << cash.arg("<item id='c3' store='{S1}' checkout='2026-12-13 10:00'/>")
            << "checkout of row 1 (id=c3) is not a date" << "cash_tb" << "id='c3'" << 0;
        // The first item is valid by itself and the fault is in the second. The where clause
        // covers both ids: if items were stored as they were read, c4 would remain and the count
        // would be 1 instead of 0.
        QTest::newRow("cash: second row refused, nothing stored")
            << cash.arg("<item id='c4' store='{S1}' cash_in='2.5'/><item id='c5' store='{S1}' cash_out='1.2.3'/>")
            << "cash_out of row 2 (id=c5) is not a number" << "cash_tb" << "id IN ('c4', 'c5')" << 0;
        // The where clause checks the converted values, not just that a row exists: the T and the
        // .000 are gone from checkin, and '-1e2' has to arrive as -100, so a sign and an exponent
        // are accepted in a number.
        QTest::newRow("cash: dates in both documented forms")
            << cash.arg("<item id='c6' store='{S1}' checkin='2026-12-13T10:00:00.000' checkout='2026-12-13 18:30:00' "
                        "cash_in='4.50' cash_out='-1e2'/>")
            << "" << "cash_tb"
            << "id='c6' AND checkin='2026-12-13 10:00:00' AND checkout='2026-12-13 18:30:00' AND cash_in=4.5 "
               "AND cash_out=-100"
            << 1;
        // An empty date must be stored as NULL. For the empty number COALESCE lets either NULL or
        // 0 pass, so this row does not fix which of the two the column gets.
        QTest::newRow("cash: empty values keep their meaning")
            << cash.arg("<item id='c7' store='{S1}' cash_in='' checkin=''/>") << "" << "cash_tb"
            << "id='c7' AND checkin IS NULL AND COALESCE(cash_in, 0) = 0" << 1;

        QTest::newRow("expense: amount with a unit")
            << "<iq type='set'><query xmlns='urn:xmpp:zvexpense' store='{S1}'><item id='e1' store='{S1}' name='Ice' amount='12 EUR' "
               "time_stamp='2026-12-13 10:00:00'/></query></iq>"
            << "amount of row 1 (id=e1) is not a number" << "expense_tb" << "id='e1'" << 0;
        QTest::newRow("gift-card event: time in the form with T")
            << "<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='{S1}'><item id='g1' card_number='k1' "
               "store='{S1}' status='ACTIVE' time_stamp='2026-12-13T10:15:00'/></query></iq>"
            << "" << "gift_card_status_tb" << "id='g1' AND time_stamp='2026-12-13 10:15:00'" << 1;
        QTest::newRow("staff group: fraction in a whole number")
            << "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='{S1}'><item id='gr1' group='Bar' store='{S1}' "
               "sequence='1.5'/></query></iq>"
            << "sequence of row 1 (id=gr1) is not a whole number" << "group_tb" << "id='gr1'" << 0;
        // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer can hold. It
        // is a proper whole number, so the fraction check lets it through; cut to 32 bits it would
        // become 0, which is why the range needs a refusal of its own.
        QTest::newRow("staff group: past the column's range")
            << "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='{S1}'><item id='gr3' group='Bar' store='{S1}' "
               "sequence='4294967296'/></query></iq>"
            << "sequence of row 1 (id=gr3) is out of the column's range" << "group_tb" << "id='gr3'" << 0;
        QTest::newRow("staff group: word in a number")
            << "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='{S1}'><item id='gr2' group='Bar' store='{S1}' "
               "unit_price='free'/></query></iq>"
            << "unit_price of row 1 (id=gr2) is not a number" << "group_tb" << "id='gr2'" << 0;

        // Order items carry order_id instead of id, and the refusal has to name the row by that
        // key.
        QTest::newRow("order: price with a decimal comma")
            << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S1}'><item store='{S1}' order_id='o1' status='OPEN' "
               "price_with_tax='4,50'/></query></iq>"
            << "price_with_tax of row 1 (order_id=o1) is not a number" << "order_tb" << "order_id='o1'" << 0;
        QTest::newRow("order: created_on in another form")
            << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S1}'><item store='{S1}' order_id='o2' status='OPEN' "
               "price_with_tax='4.50' created_on='12/13/2026'/></query></iq>"
            << "created_on of row 1 (order_id=o2) is not a date" << "order_tb" << "order_id='o2'" << 0;
        // Counterpart of order o1: the same attributes with a decimal point are taken, so the
        // refusal there is due to the comma and not to some other part of the request.
        QTest::newRow("order: price as sent")
            << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S1}'><item store='{S1}' order_id='o3' status='OPEN' "
               "price_with_tax='4.50'/></query></iq>"
            << "" << "order_tb" << "order_id='o3' AND price_with_tax=4.5" << 1;
        // Text columns read as numbers and date-times: order lines' prices
        // and counts (the item report adds them up), their created_on and a
        // payment's (the day's reports and searches compare the text).
        const QString lines = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='{S1}'>%1</query></iq>");
        QTest::newRow("order line: price with a decimal comma")
            << lines.arg("<item id='l1' order_id='o3' store='{S1}' name='Tea' unit_price='4,50' count='1'/>")
            << "value refused: unit_price of row 1 (id=l1) is not a number (digits and a decimal point): '4,50'"
            << "order_detail_tb" << "id='l1'" << 0;
        QTest::newRow("order line: count with a decimal comma")
            << lines.arg("<item id='l2' order_id='o3' store='{S1}' name='Tea' unit_price='4.50' count='1,5'/>")
            << "count of row 1 (id=l2) is not a number" << "order_detail_tb" << "id='l2'" << 0;
        QTest::newRow("order line: count in words")
            << lines.arg("<item id='l3' order_id='o3' store='{S1}' name='Tea' unit_price='4.50' count='two'/>")
            << "count of row 1 (id=l3) is not a number" << "order_detail_tb" << "id='l3'" << 0;
        QTest::newRow("order line: created_on in another form")
            << lines.arg("<item id='l4' order_id='o3' store='{S1}' name='Tea' created_on='14/12/2026 10:00'/>")
            << "created_on of row 1 (id=l4) is not a date" << "order_detail_tb" << "id='l4'" << 0;
        // Price and count are compared as quoted text, so '4.50' must keep its final zero; a value
        // rewritten as 4.5 would not match. created_on does change: the T becomes a space and .250
        // is dropped, so that text comparison puts it in line with times sent in the plain form.
        QTest::newRow("order line: as sent, created_on with T names the same instant")
            << lines.arg("<item id='l5' order_id='o3' store='{S1}' name='Tea' unit_price='4.50' count='1.5' "
                         "created_on='2026-12-01T10:00:00.250'/>")
            << "" << "order_detail_tb"
            << "id='l5' AND unit_price='4.50' AND count='1.5' AND created_on='2026-12-01 10:00:00'" << 1;
        // U+1F375 lies above U+FFFF: it takes two UTF-16 units in a QString and four bytes in
        // UTF-8. The whole request is refused for it, rather than the name being stored shortened
        // or altered.
        QTest::newRow("order line: a name the database cannot hold")
            << lines.arg(QStringLiteral("<item id='l6' order_id='o3' store='{S1}' name='Tea \U0001F375' count='1'/>"))
            << "value refused: name of row 1 (id=l6) holds a character the database cannot store" << "order_detail_tb"
            << "id='l6'" << 0;

        // Both places are filled by one arg() call, %1 with the id and %2 with the time, so the
        // rows below differ in nothing else.
        const QString payment = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='{S1}'>"
                                               "<item store='{S1}' id='%1' method='CASH' total='7' amount='7' "
                                               "order_id='o3' status='APPROVED' created_on='%2'/></query></iq>");
        QTest::newRow("payment: created_on written day first")
            << payment.arg("p1", "14/12/2026 10:00") << "created_on of row 1 (id=p1) is not a date" << "payment_tb"
            << "id='p1'" << 0;
        // The layout is right and just the hour is impossible, since hours run from 00 to 23. A
        // check of the pattern alone would let this through.
        QTest::newRow("payment: created_on past the day's last hour")
            << payment.arg("p2", "2026-12-14 25:00:00") << "created_on of row 1 (id=p2) is not a date" << "payment_tb"
            << "id='p2'" << 0;
        QTest::newRow("payment: created_on with T names the same instant")
            << payment.arg("p3", "2026-12-01T10:00:00") << "" << "payment_tb"
            << "id='p3' AND created_on='2026-12-01 10:00:00'" << 1;

        const QString order = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S1}'><item store='{S1}' "
                                             "order_id='%1' status='OPEN' price_with_tax='4.50' created_on='%2'/></query></iq>");
        QTest::newRow("order: created_on with T is the instant it names")
            << order.arg("o4", "2026-12-01T10:00:00") << "" << "order_tb"
            << "order_id='o4' AND created_on='2026-12-01 10:00:00'" << 1;
        // The fraction is cut off, not rounded into the next second: 23:50:00.125 is stored as
        // 23:50:00.
        QTest::newRow("order: created_on with T and a fraction")
            << order.arg("o5", "2026-12-01T23:50:00.125") << "" << "order_tb"
            << "order_id='o5' AND created_on='2026-12-01 23:50:00'" << 1;

        QTest::newRow("cash: a cashier the database cannot hold")
            << cash.arg(QStringLiteral("<item id='c8' store='{S1}' cashier='Ana \U0001F600'/>"))
            << "value refused: cashier of row 1 (id=c8) holds a character the database cannot store" << "cash_tb"
            << "id='c8'" << 0;

        // A store's time zone: hours, whole, halves or quarters.
        const QString info = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='{S1}'>"
                                            "<item name='%1' value='%2'/></query></iq>");
        // 5.1 hours is 20.4 quarters, so it falls between the permitted steps, while 5.5 further
        // down is exactly 22 quarters. Settings have no id, so the refusal identifies the row by
        // its name attribute.
        QTest::newRow("store setting: time zone of a tenth")
            << info.arg("timezone", "5.1")
            << "value refused: value of row 1 (name=timezone) is not a time zone" << "store_info_tb"
            << "store='{S1}' AND name='timezone'" << 0;
        QTest::newRow("store setting: time zone by name")
            << info.arg("timezone", "IST") << "value of row 1 (name=timezone) is not a time zone" << "store_info_tb"
            << "store='{S1}' AND name='timezone'" << 0;
        // 15 is a whole number of hours and passes the step rule, so this row needs the upper
        // limit to be checked as well.
        QTest::newRow("store setting: time zone past the last one")
            << info.arg("timezone", "15") << "value of row 1 (name=timezone) is not a time zone" << "store_info_tb"
            << "store='{S1}' AND name='timezone'" << 0;
        QTest::newRow("store setting: a value the database cannot hold")
            << info.arg("greeting", QStringLiteral("Hi \U0001F44B"))
            << "value refused: value of row 1 (name=greeting) holds a character the database cannot store"
            << "store_info_tb" << "store='{S1}' AND name='greeting'" << 0;
        // Has to stay after the refused time zones. Their where clauses match any timezone setting
        // of the store, so once this one is stored they would count 1 instead of 0.
        QTest::newRow("store setting: half-hour time zone")
            << info.arg("timezone", "5.5") << "" << "store_info_tb" << "store='{S1}' AND name='timezone' AND value='5.5'"
            << 1;

        QTest::newRow("stock count: decimal comma (untyped row)")
            << "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='{S1}'><item id='q1' store='{S1}' kind='K' "
               "quantity='3,5'/></query></iq>"
            << "quantity of row 1 (id=q1) is not a number" << "quantity_tb" << "id='q1'" << 0;
        // Also carries an empty upper_bound, which must not be refused as something that is not a
        // number.
        QTest::newRow("stock count: as sent (untyped row)")
            << "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='{S1}'><item id='q2' store='{S1}' kind='K' "
               "quantity='3.5' upper_bound=''/></query></iq>"
            << "" << "quantity_tb" << "id='q2' AND quantity=3.5" << 1;
    }
    void values()
    {
        QFETCH(QString, request);
        QFETCH(QString, refusal);
        QFETCH(QString, table);
        QFETCH(QString, where);
        QFETCH(int, stored);
        // The request is sent and answered before the database is read below, so the count
        // reflects what the server did with it.
        const QDomElement r = m_t1->request(sub(request));
        // Needed before the type is looked at: a null element gives an empty attribute, which
        // differs from "error", so a missing answer would otherwise pass as an accepted set.
        QVERIFY2(!r.isNull(), "no answer");
        // An empty refusal needs its own branch, because contains() is true for an empty string
        // and would not tell acceptance from refusal.
        if (refusal.isEmpty()) {
            // (an order is answered with type set)
            QVERIFY2(r.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(r)));
        } else {
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
            QVERIFY2(zvstanza::errorText(r).contains(refusal), qPrintable(zvstanza::errorText(r)));
        }
        // Checked after refusals as well as results. For a refused row the expected 0 shows that
        // the error was not sent after a partial store.
        QCOMPARE(m_server->database().count(table, sub(where)), stored);
    }

    // A report's sql is appended to the report's own statement: one that
    // does not start with WHERE is told so, not answered with the
    // database's syntax error.
    void reportFilterStart_data()
    {
        // The sql attribute is in double quotes because the filters contain single quotes. They
        // are otherwise usable conditions, so the missing WHERE is the one thing to complain
        // about.
        QTest::addColumn<QString>("request");
        QTest::newRow("payment report")
            << "<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' sql=\"store='{S1}'\" request='' start='' end='' "
               "report=''/></iq>";
        QTest::newRow("order report")
            << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql=\"order_tb.store='{S1}'\" start='' end='' "
               "report='' store='{S1}' kind=''/></iq>";
        // Starts with blanks and ends with an ORDER BY, so the check is also tried on a filter
        // whose first character is a space.
        QTest::newRow("expense report")
            << "<iq type='get'><query xmlns='urn:xmpp:zvexpensereport' sql=\"  store='{S1}' ORDER BY id\" start='' end='' "
               "report=''/></iq>";
        QTest::newRow("item report")
            << "<iq type='get'><query xmlns='urn:xmpp:zvorderdetailreport' sql=\"status='PAID'\" start='' end='' "
               "report='' cashier='' store='{S1}'/></iq>";
    }
    void reportFilterStart()
    {
        QFETCH(QString, request);
        const QDomElement r = m_t1->request(sub(request));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
        QVERIFY2(zvstanza::errorText(r).contains("the sql must start with WHERE"), qPrintable(zvstanza::errorText(r)));
        // Guards against an answer that gives the clear message but still passes on the database's
        // own error text.
        QVERIFY2(!zvstanza::errorText(r).contains("syntax"), qPrintable(zvstanza::errorText(r)));
        // ... and one that does is read.
        QString fine = sub(request);
        // Turns the refused request into a good one by changing just the start of the filter, and
        // swallows leading blanks: sql="  store=... becomes sql="WHERE store=... The other
        // attributes are untouched, so a different outcome can come from the WHERE alone.
        fine.replace(QRegularExpression("sql=\"\\s*"), "sql=\"WHERE ");
        const QDomElement ok = m_t1->request(fine);
        QCOMPARE(ok.attribute("type"), QStringLiteral("result"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestValues)
#include "tst_values.moc"
