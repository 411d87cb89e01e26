// Customers with their counters and search, vouchers, global balances with
// their searches, and the customer circle report.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include "atonce.h"
#include "server/inbandserver.h"
#include "stored_value/sglobalbalancehandler.h"
#include "svfixture.h"

using namespace sv;

// Tests customers, vouchers, balances and circle reports by sending stanzas as different senders
// and comparing replies with the stored rows. The helpers build the requests, and col reads a
// customer column straight from the database, so a reply is not taken as proof of what was stored.
// One server and four logins serve all slots: m_t1 and m_t1b for store s1, m_t2 for s2, m_op as
// operator. Slots that need circles call circleFixture, which first deletes the customers of s1,
// so the order of slots matters. Balances are credited by direct calls to the handler, as no
// stanza here does it.
class TestCustomers : public QObject
{
    Q_OBJECT
private:
    // Has to be started before and stopped after any use of the pointers below, which start fills
    // in.
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr, *m_t1b = nullptr, *m_t2 = nullptr, *m_op = nullptr;
    QString s1, s2;

    // The rows are pasted in as raw XML, so the caller escapes what needs it. Both values go to a
    // single arg call, which replaces them in one pass and leaves a percent sign followed by a
    // digit inside the rows alone.
    QDomElement customers(TestStation *st, const QString &type, const QString &rows)
    {
        return st->request(QStringLiteral("<iq type='%1'><query xmlns='urn:xmpp:zvcustomer'>%2</query></iq>").arg(type, rows));
    }
    // The column name is pasted into the text because SQL placeholders can stand for values only;
    // the id is bound.
    QVariant col(const QString &column, const QString &id)
    {
        return m_server->database().scalar(QStringLiteral("SELECT %1 FROM customer_tb WHERE id=?").arg(column), {id});
    }
    // Goes through a DOM tree so that quotes and comparison signs in the SQL are escaped. The
    // parameter ns hides the function of the same name from svfixture.h.
    QDomElement searchRequest(TestStation *st, const QString &ns, const QString &sql)
    {
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", ns);
        q.setAttribute("sql", sql);
        iq.appendChild(q);
        return st->request(TestStation::toText(iq));
    }
    // Sends all attributes even when they are empty. The report attribute has two roles: in the
    // request it holds the parameters of the voucher push, in the reply the headcount.
    QDomElement circle(TestStation *st, const QString &store, const QString &circleId, const QString &kind,
                       const QString &report = QString())
    {
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", "urn:xmpp:zvcustomercirclereport");
        q.setAttribute("store", store);
        q.setAttribute("circle_id", circleId);
        q.setAttribute("kind", kind);
        q.setAttribute("report", report);
        iq.appendChild(q);
        return st->request(TestStation::toText(iq));
    }
    // A condition is a piece of SQL kept in the name of a meta_tb row. The relation row ties it to
    // the circle, with the circle on the left side and the condition on the right, and a status of
    // 0 switches it off. A failed check in here leaves only this helper, not the slot that called
    // it.
    void addCondition(const QString &circleId, const QString &metaId, const QString &text, int status = 1)
    {
        QVERIFY(m_server->database().exec("INSERT INTO meta_tb (id, name, store) VALUES (?, ?, ?)", {metaId, text, s1}));
        QVERIFY(m_server->database().exec(
            "INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) VALUES (UUID(), ?, ?, ?, 'CUSTOMER_CIRCLE_2_CONDITION', ?)",
            {circleId, metaId, s1, status}));
    }

    // The customers of s1 and the circles over them (once per run).
    void circleFixture()
    {
        // The row m-busy marks the fixture as done. The relations get a new UUID each time, so a
        // second run would not be stopped by their ids.
        if (m_server->database().count("meta_tb", "id='m-busy'") != 0)
            return;
        {
            // Clears what earlier slots stored for s1, so that a circle without conditions counts
            // exactly k1, k2 and k3.
            QVERIFY(m_server->database().exec("DELETE FROM customer_tb WHERE store=?", {s1}));
            // k4 belongs to s2 and has the most visits and points. It meets the visit and point
            // conditions of the busy and points circles, so it would show up in the count of any
            // of them that reached beyond s1.
            QVERIFY(m_server->database().exec(
                "INSERT INTO customer_tb (id, bjid, store, number_of_visit, point) VALUES "
                "('k1', 'k1@zorvik', ?, 1, 0), ('k2', 'k2@zorvik', ?, 5, 10), ('k3', 'k3@zorvik', ?, 7, 50), ('k4', 'k4@zorvik', ?, 9, 90)",
                {s1, s1, s1, s2}));
            // Visits are 1, 5 and 7 in s1, so this circle holds k2 and k3.
            addCondition("c-busy", "m-busy", "AND number_of_visit > 3");
            // Two conditions on one circle have to hold together: more than 3 visits leaves k2 and
            // k3, and at least 50 points leaves only k3.
            addCondition("c-two", "m-busy2", "AND number_of_visit > 3");
            addCondition("c-two", "m-points", "AND point >= 50");
            // Nobody has over 100 visits. If this switched-off condition were applied, the
            // headcount would be 0 instead of 3.
            addCondition("c-off", "m-off", "AND number_of_visit > 100", 0);
            // True for every customer. Joined without brackets it would also undo the store
            // condition and count k4, giving 4 instead of 3.
            addCondition("c-or", "m-or", "OR 1=1");
            addCondition("c-bad", "m-bad", "AND number_of_visit >");
            // Valid SQL that would hold up the query for three seconds per row it is evaluated on,
            // so it has to be turned down before it runs.
            addCondition("c-sleep", "m-sleep", "AND SLEEP(3)=0");
            addCondition("c-users", "m-users", "AND bjid IN (SELECT gid FROM user_tb)");
            // The text closes a bracket it did not open and opens another, so the whole would
            // still balance if the condition were simply put in brackets.
            addCondition("c-paren", "m-paren", ") OR (1=1");
        }
    }

private Q_SLOTS:
    // The addresses of the pointers are handed over because the stations are created during start;
    // the store addresses can be asked for only afterwards.
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan::tillsOfTwoStores(&m_t1, &m_t1b, &m_t2)
                                      .operators({"op"})
                                      .accounts({"op"})
                                      .logins({{&m_op, "op"}}));
        s1 = m_stores.server()->jid("s1");
        s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase() { m_stores.stop(); }
    void init() { m_stores.clear(); }

    // A plain write sets the whole row: whatever the item leaves out falls back to its default.
    // The slot writes two customers, overwrites the first without counters, and has the second
    // station of the store read both.
    void plainWriteAndRead()
    {
        QDomElement r = customers(m_t1, "set", QStringLiteral(
            "<item bjid='cust1@zorvik' store='%1' kind='VIP' number_of_visit='4' point='12345.67' last_visit='2024-03-01'/>"
            "<item bjid='cust2@zorvik' store='%1'/>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QStringList ids = values(r, "id");
        QCOMPARE(ids.size(), 2);
        QCOMPARE(col("point", ids.at(0)).toDouble(), 12345.67);
        QCOMPARE(col("number_of_visit", ids.at(0)).toInt(), 4);
        // total_point was not sent and starts at 0, although point was given.
        QCOMPARE(col("total_point", ids.at(0)).toDouble(), 0.0);
        QCOMPARE(col("number_of_visit", ids.at(1)).toInt(), 0);
        // Not forwarded.
        QVERIFY(m_t1b->receivesNothing(200));

        // Writing the row again without counters resets them.
        r = customers(m_t1, "set", QStringLiteral("<item id='%1' bjid='cust1@zorvik' store='%2' kind='VIP'/>").arg(ids.at(0), s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(col("number_of_visit", ids.at(0)).toInt(), 0);
        QCOMPARE(col("point", ids.at(0)).toDouble(), 0.0);
        // Dates are reset as well, to null.
        QVERIFY(col("last_visit", ids.at(0)).isNull());

        r = customers(m_t1b, "get", QStringLiteral("<item id='%1'/><item id='%2'/><item id='none'/>").arg(ids.at(0), ids.at(1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 2);
        // Tests membership and not position, so the order of the rows in the reply does not
        // matter.
        QVERIFY(values(r, "bjid").contains("cust2@zorvik"));
    }

    // Each row starts from 10 visits, 20 points and 3 purchases, and lists the values expected
    // afterwards.
    void adjustments_data()
    {
        QTest::addColumn<QString>("info");
        QTest::addColumn<int>("visits");
        QTest::addColumn<double>("points");
        QTest::addColumn<int>("totalPurchases");
        // 10 + 1 gives 11 visits and 20 + 2.5 gives 22.5 points; purchases are not named and stay
        // at 3.
        QTest::newRow("visit and points") << R"({"ADJUST_VISIT": 1, "ADJUST_POINT": 2.5})" << 11 << 22.5 << 3;
        // Negative amounts subtract: 10 - 2 gives 8 visits, 3 - 1 gives 2 purchases.
        QTest::newRow("negative") << R"({"ADJUST_VISIT": -2, "ADJUST_TOTAL_PURCHASE": -1})" << 8 << 20.0 << 2;
        // Visits are counted in whole numbers, so 1.5 is passed over and 10 stays. The request is
        // still answered as a result.
        QTest::newRow("fraction visit") << R"({"ADJUST_VISIT": 1.5, "ADJUST_TOTAL_POINT": 1})" << 10 << 20.0 << 3;
        // A number in quotes is a JSON string and does not count as an amount.
        QTest::newRow("text visit") << R"({"ADJUST_VISIT": "1"})" << 10 << 20.0 << 3;
        // Text that is no JSON object changes nothing. In particular the counters are not reset,
        // as a plain write without counters would do.
        QTest::newRow("not json") << "hello" << 10 << 20.0 << 3;
        QTest::newRow("array") << "[1,2]" << 10 << 20.0 << 3;
    }
    // Sends an item with an id and an info text but no bjid or store. The JSON in info is then
    // taken as amounts to add to the stored counters, and the rest of the row stays as it is.
    void adjustments()
    {
        QFETCH(QString, info);
        QFETCH(int, visits);
        QFETCH(double, points);
        QFETCH(int, totalPurchases);
        const QString id = QStringLiteral("adj-cust");
        // Deleted and inserted anew for each data row, so that one adjustment does not build on
        // the one before.
        QVERIFY(m_server->database().exec("DELETE FROM customer_tb WHERE id=?", {id}));
        QVERIFY(m_server->database().exec(
            "INSERT INTO customer_tb (id, bjid, store, number_of_visit, point, total_number_of_purchase, info) "
            "VALUES (?, 'adj@zorvik', ?, 10, 20, 3, 'note')", {id, s1}));
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "set");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", "urn:xmpp:zvcustomer");
        QDomElement item = doc.createElement("item");
        item.setAttribute("id", id);
        item.setAttribute("info", info);
        // Sent to show that an adjustment leaves other columns alone: kind has to be null
        // afterwards.
        item.setAttribute("kind", "IGNORED");
        q.appendChild(item);
        iq.appendChild(q);
        const QDomElement r = m_t1->request(TestStation::toText(iq));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(col("number_of_visit", id).toInt(), visits);
        QCOMPARE(col("point", id).toDouble(), points);
        QCOMPARE(col("total_number_of_purchase", id).toInt(), totalPurchases);
        QVERIFY(col("kind", id).isNull());
        // The reply carries the stored row after the change.
        QCOMPARE(values(r, "number_of_visit"), QStringList{QString::number(visits)});
        // The reply holds the stored note and not the JSON that was sent, which a plain echo of
        // the request would have returned.
        QCOMPARE(values(r, "info"), QStringList{"note"});
        QCOMPARE(values(r, "bjid"), QStringList{"adj@zorvik"});
    }

    // The failed item comes back as it was sent, since there is no stored row to show. The
    // customer after it is still written, so an error answer does not mean that nothing changed.
    void adjustmentOfMissingCustomerIsAnError()
    {
        const QDomElement r = customers(m_t1, "set", QStringLiteral(
            "<item id='nobody' info='{\"ADJUST_VISIT\": 1}'/><item bjid='after@zorvik' store='%1'/>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "id").value(0), QStringLiteral("nobody"));
        QCOMPARE(values(r, "info").value(0), QStringLiteral("{\"ADJUST_VISIT\": 1}"));
        QCOMPARE(m_server->database().count("customer_tb", "bjid='after@zorvik'"), 1);
        QCOMPARE(m_server->database().count("customer_tb", "id='nobody'"), 0);
    }

    // The counters must be raised inside the database or under a lock. If two requests read the
    // same old value and each wrote back its own sum, a visit would be lost and the total would
    // fall short of 50.
    void concurrentAdjustmentsFromTwoStations()
    {
        const QString id = QStringLiteral("busy-cust");
        QVERIFY(m_server->database().exec("INSERT INTO customer_tb (id, bjid, store) VALUES (?, 'busy@zorvik', ?)", {id, s1}));
        const QString xml = QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcustomer'><item id='%1' info='{\"ADJUST_VISIT\": 1, \"ADJUST_POINT\": 0.1, \"ADJUST_TOTAL_POINT\": 0.1}'/></query></iq>").arg(id);
        QStringList a, b;
        // Everything is sent before the first reply is read, alternating between the stations, so
        // that requests of both are pending together.
        for (int i = 0; i < 25; ++i) {
            a << m_t1->sendXml(xml);
            b << m_t1b->sendXml(xml);
        }
        // Each reply is looked up by the id of its request, so the order of arrival does not
        // matter.
        for (const QString &sent : a)
            QCOMPARE(m_t1->waitReply(sent).attribute("type"), QStringLiteral("result"));
        for (const QString &sent : b)
            QCOMPARE(m_t1b->waitReply(sent).attribute("type"), QStringLiteral("result"));
        QCOMPARE(col("number_of_visit", id).toInt(), 50);
        // Fifty steps of 0.1 make 5.0, but a sum of binary fractions may be off by a tiny amount.
        // Multiplying by ten and rounding gives exactly 50.
        QCOMPARE(qRound(col("point", id).toDouble() * 10), 50);
        QCOMPARE(qRound(col("total_point", id).toDouble() * 10), 50);
    }

    // The text here is only a WHERE clause, while the voucher and balance searches take a full
    // SELECT.
    void customerSearch_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("type");
        QTest::newRow("own clause") << "WHERE store='s2@zorvik' AND number_of_visit > 1" << "result";
    }
    // Must run before circleFixture, which puts k4 with 9 visits into s2. That customer would
    // match the clause too, and its presence would make the guard skip the insert. Qt Test runs
    // the slots in the order they are declared.
    void customerSearch()
    {
        QFETCH(QString, sql);
        QFETCH(QString, type);
        // s2-a has 2 visits and s2-b has none, so only the first is above 1.
        if (m_server->database().count("customer_tb", "store=?", {s2}) == 0) {
            QVERIFY(m_server->database().exec("INSERT INTO customer_tb (id, bjid, store, number_of_visit) VALUES ('s2-a', 'a@zorvik', ?, 2), ('s2-b', 'b@zorvik', ?, 0)", {s2, s2}));
        }
        // Store s2's own station searches its customers.
        const QDomElement r = searchRequest(m_t2, "urn:xmpp:zvcustomersearch", sql);
        QCOMPARE(r.attribute("type"), type);
        QCOMPARE(values(r, "id"), QStringList{"s2-a"});
        // The reply does not repeat the search text.
        QCOMPARE(query(r).attribute("sql"), QString());
    }

    // A voucher code is unique within its store regardless of letter case, and an amount is
    // required. Of the three items in the first request only the first can be stored, and that
    // turns the whole answer into an error.
    void vouchers()
    {
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvvoucher' store='%1'>"
            "<item code='SPRING' store='%1' amount='12345.67' name='Spring' start_date='2024-03-01' expire_date='31.12.2024' status='ACTIVE'/>"
            "<item code='spring' store='%1' amount='5'/>"
            "<item code='NOAMOUNT' store='%1'/>"
            "</query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(query(r).attribute("store"), QString());
        const QStringList ids = values(r, "id");
        // Refused items are answered with an id as well, so having an id does not prove that a
        // voucher exists.
        QCOMPARE(ids.size(), 3);
        // A count of 1 shows that both the repeated code and the item without an amount were
        // refused, while the good one was kept.
        QCOMPARE(m_server->database().count("voucher_tb", "store=?", {s1}), 1);
        QCOMPARE(m_server->database().scalar("SELECT amount FROM voucher_tb WHERE id=?", {ids.at(0)}).toDouble(), 12345.67);
        // The same code in another store is its own voucher.
        r = m_t2->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvvoucher'><item code='SPRING' store='%1' amount='1'/></query></iq>").arg(s2));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        r = m_t1b->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvvoucher'><item id='%1' action='x'/><item id='none'/></query></iq>").arg(ids.at(0)));
        // Here an unknown id makes the answer an error, unlike a customer read, although the
        // voucher that was found is still returned.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(r).size(), 1);
        const QDomElement v = items(r).first();
        QCOMPARE(v.attribute("amount"), QStringLiteral("12345.67"));
        // The date comes back in the form it was sent, not converted to the form used for
        // start_date.
        QCOMPARE(v.attribute("expire_date"), QStringLiteral("31.12.2024"));
        // Vouchers have no stored action in this test; the value is taken over from the request
        // item.
        QCOMPARE(v.attribute("action"), QStringLiteral("x"));

        r = searchRequest(m_t1, "urn:xmpp:zvvouchersearch", QStringLiteral("SELECT id FROM voucher_tb WHERE store='%1'").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "id"), QStringList{ids.at(0)});
        // The voucher search accepts no other table, even when the column is renamed to id.
        QCOMPARE(searchRequest(m_t1, "urn:xmpp:zvvouchersearch", "SELECT gid AS id FROM user_tb").attribute("type"),
                 QStringLiteral("error"));
    }

    // Eight stations of one store issue a new voucher with one code at once,
    // over several rounds: one voucher is stored, under the id its station
    // was answered, with that station's values; the others are refused, and
    // the ids they were answered name nothing.
    void newVouchersWithOneCodeAtOnce()
    {
        const QList<TestStation *> stations = atonce::stations(*m_server, "s1", "voucher", 8, this);
        QCOMPARE(stations.size(), 8);
        // QCOMPARE and QVERIFY leave the slot on failure, so the stations are released by a scope
        // guard and not by a last statement.
        auto gone = qScopeGuard([&stations] { qDeleteAll(stations); });
        // Each round uses a new code, because a voucher left from the round before would have all
        // eight refused.
        for (int round = 0; round < 5; ++round) {
            const QString code = QStringLiteral("AT-ONCE-%1").arg(round);
            QStringList requests;
            // Amount and name both come from the station's position, so the stored row tells which
            // station wrote it. The first arg call fills the first two places, the second fills
            // both places of the third.
            for (int i = 0; i < stations.size(); ++i)
                requests << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvvoucher' store='%1'>"
                                           "<item code='%2' store='%1' amount='%3' name='N%3'/></query></iq>")
                                .arg(s1, code)
                                .arg(i + 1);
            // The answers come back in the order of the stations; the comparison with i + 1 below
            // rests on that.
            const QList<QDomElement> answers = atonce::send(stations, requests);
            const auto stored = m_server->database().rows("SELECT id, amount, name FROM voucher_tb WHERE code=?", {code});
            QCOMPARE(stored.size(), 1);
            int answeredStored = 0;
            for (int i = 0; i < answers.size(); ++i) {
                const QDomElement &a = answers.at(i);
                QCOMPARE(items(a).size(), 1);
                const QString id = items(a).first().attribute("id");
                QVERIFY(id.startsWith('{'));
                if (a.attribute("type") == QLatin1String("result")) {
                    ++answeredStored;
                    // The winner has to be answered the id that was really stored, and the row has
                    // to hold its values, not a mixture with those of a loser.
                    QCOMPARE(id, stored.first().value("id").toString());
                    QCOMPARE(stored.first().value("amount").toInt(), i + 1);
                    QCOMPARE(stored.first().value("name").toString(), QStringLiteral("N%1").arg(i + 1));
                } else {
                    QCOMPARE(a.attribute("type"), QStringLiteral("error"));
                    // A loser gets a proper refusal and not a general database error.
                    QCOMPARE(atonce::errorCondition(a), QStringLiteral("not-acceptable"));
                    QCOMPARE(m_server->database().count("voucher_tb", "id=?", {id}), 0);
                }
            }
            // The number of accepted answers is printed with the round, since a failure that
            // depends on timing may be hard to repeat.
            QVERIFY2(answeredStored == 1, qPrintable(QStringLiteral("round %1: %2 answered stored").arg(round).arg(answeredStored)));
        }
    }

    // Two balance rows of one account and kind, as an earlier version could
    // leave them: a credit raises one of them, not both.
    void creditRaisesOneOfSplitBalanceRows()
    {
        const QString bjid = QStringLiteral("split@zorvik");
        QVERIFY(m_server->database().exec(
            "INSERT INTO global_balance_tb (id, bjid, balance, accumulated, kind, status) "
            "VALUES ('{split-a}', ?, 5, 5, 'USD', 'ACTIVE'), ('{split-b}', ?, 5, 5, 'USD', 'ACTIVE')", {bjid, bjid}));
        // 5 + 5 + 2 makes 12 for both sums. Raising both rows would give 14.
        QVERIFY(SGlobalBalanceHandler::addGlobalBalance(bjid, 2, "USD", m_server->server()->database()));
        QCOMPARE(m_server->database().scalar("SELECT SUM(balance) FROM global_balance_tb WHERE bjid=?", {bjid}).toDouble(), 12.0);
        QCOMPARE(m_server->database().scalar("SELECT SUM(accumulated) FROM global_balance_tb WHERE bjid=?", {bjid}).toDouble(), 12.0);
        // The credit went into an existing row instead of adding a third one.
        QCOMPARE(m_server->database().count("global_balance_tb", "bjid=?", {bjid}), 2);
    }

    // Credits of one account and kind add up in a single row, and each kind has its own. The
    // account used is the store's address, which is why stations of s1 may read the balance and
    // those of s2 may not.
    void globalBalances()
    {
        const QSqlDatabase db = m_server->server()->database();
        QVERIFY(SGlobalBalanceHandler::addGlobalBalance(s1, 25.5, "USD", db));
        QVERIFY(SGlobalBalanceHandler::addGlobalBalance(s1, 12345.67, "USD", db));
        // A credit of 0 succeeds and leaves the amount as it is.
        QVERIFY(SGlobalBalanceHandler::addGlobalBalance(s1, 0, "USD", db));
        QVERIFY(SGlobalBalanceHandler::addGlobalBalance(s1, 3, "EUR", db));
        QCOMPARE(m_server->database().count("global_balance_tb", "bjid=?", {s1}), 2);
        const QString id = m_server->database().scalar("SELECT id FROM global_balance_tb WHERE bjid=? AND kind='USD'", {s1}).toString();
        // 25.5 + 12345.67 gives 12371.17. With credits only, the accumulated amount has to be the
        // same.
        QCOMPARE(m_server->database().scalar("SELECT balance FROM global_balance_tb WHERE id=?", {id}).toDouble(), 12371.17);
        QCOMPARE(m_server->database().scalar("SELECT accumulated FROM global_balance_tb WHERE id=?", {id}).toDouble(), 12371.17);
        QCOMPARE(m_server->database().scalar("SELECT status FROM global_balance_tb WHERE id=?", {id}).toString(), QStringLiteral("ACTIVE"));

        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvglobalbalance'><item id='%1' action='CHECK'/><item id='none'/></query></iq>").arg(id));
        // The unknown id makes the answer an error, yet the balance that was found is still in it.
        // The next request leaves that id out and gets a result.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "balance"), QStringList{"12371.17"});
        QCOMPARE(values(r, "accumulated"), QStringList{"12371.17"});
        QCOMPARE(values(r, "action"), QStringList{"CHECK"});
        QCOMPARE(values(r, "kind"), QStringList{"USD"});
        r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalbalance'><item id='%1'/></query></iq>").arg(id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Another store does not read it.
        r = m_t2->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalbalance'><item id='%1'/></query></iq>").arg(id));
        // The other store gets no items, so nothing in the answer shows that the balance exists.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());

        r = searchRequest(m_t1, "urn:xmpp:zvglobalbalancesearch",
                          QStringLiteral("SELECT id FROM global_balance_tb WHERE bjid='%1' AND kind='USD'").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "id"), QStringList{id});
        QCOMPARE(searchRequest(m_t1, "urn:xmpp:zvglobalbalancesearch", "SELECT id FROM voucher_tb").attribute("type"),
                 QStringLiteral("error"));
    }

    // An operator reads by id the customers its search finds, and the
    // headcount of a store's circle; it still writes no store's customers,
    // and a station of another store still reads none of them.
    void operatorReadsByIdWhatItFinds()
    {
        // The slot needs k1 to k4, and it may be run by itself, so it calls the fixture instead of
        // counting on an earlier slot.
        circleFixture();
        const QDomElement found = searchRequest(m_op, "urn:xmpp:zvcustomersearch", "WHERE id='k1' OR id='k4'");
        QStringList ids = values(found, "id");
        // The clause sets no order, so the ids are sorted before they are compared.
        ids.sort();
        QCOMPARE(ids, (QStringList{"k1", "k4"})); // of s1 and s2
        QDomElement r = customers(m_op, "get", "<item id='k1'/><item id='k4'/>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "bjid"), (QStringList{"k1@zorvik", "k4@zorvik"}));
        r = circle(m_op, s1, "c-busy", "HEADCOUNT");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Compares the exact text of the indented JSON, so a change to compact output fails here
        // too.
        QCOMPARE(query(r).attribute("report"), QStringLiteral("{\n    \"count\": 2\n}\n"));
        // Vouchers are written only for a store the sender belongs to.
        const int vouchers = m_server->database().count("voucher_tb");
        r = circle(m_op, s1, "c-busy", "PUSH_VOUCHER", R"({"amount": 5})");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("forbidden"));
        QCOMPARE(m_server->database().count("voucher_tb"), vouchers);

        r = customers(m_op, "set", QStringLiteral("<item id='k1' bjid='k1@zorvik' store='%1' kind='X'/>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The error alone would not prove that k1 was left alone, so the column is read as well.
        QVERIFY(col("kind", "k1").toString() != QLatin1String("X"));
        // Another store's station finds no customer under that id.
        r = customers(m_t2, "get", "<item id='k1'/>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(values(r, "id").isEmpty());
        QVERIFY(!TestStation::toText(r).contains("k1@zorvik"));
        // The same station gets an error for the circle but an empty result for the customer read
        // above.
        QCOMPARE(circle(m_t2, s1, "c-busy", "HEADCOUNT").attribute("type"), QStringLiteral("error"));
    }

    // Expected counts over s1's three customers with 1, 5 and 7 visits. A count of -1 stands for a
    // reply with an empty report, whether it is a result or an error.
    void circleHeadcount_data()
    {
        QTest::addColumn<QString>("circleId");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("count"); // -1: empty report
        // No relation names this circle, and without conditions it takes in the whole store.
        QTest::newRow("no conditions") << "c-none" << "HEADCOUNT" << "result" << 3;
        QTest::newRow("one condition") << "c-busy" << "HEADCOUNT" << "result" << 2;
        QTest::newRow("two conditions") << "c-two" << "HEADCOUNT" << "result" << 1;
        QTest::newRow("inactive relation") << "c-off" << "HEADCOUNT" << "result" << 3;
        QTest::newRow("or stays in the store") << "c-or" << "HEADCOUNT" << "result" << 3;
        // The kind is compared with its letter case. One that is not recognised is answered as a
        // result with an empty report, not as an error.
        QTest::newRow("lower case kind") << "c-busy" << "headcount" << "result" << -1;
        QTest::newRow("empty kind") << "c-busy" << "" << "result" << -1;
        QTest::newRow("syntax error") << "c-bad" << "HEADCOUNT" << "error" << -1;
        QTest::newRow("sleep") << "c-sleep" << "HEADCOUNT" << "error" << -1;
        QTest::newRow("other table") << "c-users" << "HEADCOUNT" << "error" << -1;
        QTest::newRow("breaking out") << "c-paren" << "HEADCOUNT" << "error" << -1;
    }
    void circleHeadcount()
    {
        QFETCH(QString, circleId);
        QFETCH(QString, kind);
        QFETCH(QString, type);
        QFETCH(int, count);
        circleFixture();
        const QDomElement r = circle(m_t1, s1, circleId, kind);
        QCOMPARE(r.attribute("type"), type);
        // The kind comes back as it was sent, even if it was not recognised.
        if (type == QLatin1String("result"))
            QCOMPARE(query(r).attribute("kind"), kind);
        const QString report = query(r).attribute("report");
        if (count < 0) {
            QCOMPARE(report, QString());
        } else {
            QCOMPARE(report, QStringLiteral("{\n    \"count\": %1\n}\n").arg(count));
        }
        QCOMPARE(query(r).attribute("store"), QString());
    }

    // The circle c-busy consists of k2 and k3, so these two get accounts and log in to receive the
    // push. Each of them must get one voucher of their own, both in the database and as a stanza.
    void circlePushesVouchers()
    {
        // Two customers of the circle are online as XMPP accounts.
        QVERIFY(m_server->createAccount("k2", "pw"));
        QVERIFY(m_server->createAccount("k3", "pw"));
        TestStation k2, k3;
        QVERIFY(k2.login("k2", m_server->domain(), "pw", m_server->port()));
        QVERIFY(k3.login("k3", m_server->domain(), "pw", m_server->port()));
        // Removes the vouchers of earlier slots, so that the table holds only those of this push.
        QVERIFY(m_server->database().exec("DELETE FROM voucher_tb"));
        circleFixture();

        QDomElement r = circle(m_t1, s1, "c-busy", "PUSH_VOUCHER", R"({"amount": 12345.67, "name": "Thanks"})");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("report"), QString());
        // Sorted by bjid so that the first row is k2 and the second k3.
        const QList<QVariantMap> rows = m_server->database().rows("SELECT * FROM voucher_tb ORDER BY bjid");
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).value("bjid").toString(), QStringLiteral("k2@zorvik"));
        QCOMPARE(rows.at(1).value("bjid").toString(), QStringLiteral("k3@zorvik"));
        for (const QVariantMap &v : rows) {
            QCOMPARE(v.value("amount").toDouble(), 12345.67);
            QCOMPARE(v.value("name").toString(), QStringLiteral("Thanks"));
            // The voucher records the full address of the station that asked for the push as its
            // cashier.
            QCOMPARE(v.value("cashier").toString(), m_t1->fullJid());
            QCOMPARE(v.value("store").toString(), s1);
            QCOMPARE(v.value("status").toString(), QStringLiteral("ACTIVE"));
            // All vouchers of one push share a single creation time.
            QCOMPARE(v.value("created_on").toString(), rows.at(0).value("created_on").toString());
        }
        // Each customer gets a separate voucher with its own id and code, not two copies of one.
        QVERIFY(rows.at(0).value("id") != rows.at(1).value("id"));
        QVERIFY(rows.at(0).value("code") != rows.at(1).value("code"));
        for (TestStation *k : {&k2, &k3}) {
            const QDomElement push = waitNs(*k, "urn:xmpp:zvvoucher");
            QVERIFY(!push.isNull());
            QCOMPARE(push.attribute("type"), QStringLiteral("result"));
            QCOMPARE(push.attribute("from"), m_t1->fullJid());
            // A customer is sent only their own voucher, not the list for the whole circle.
            QCOMPARE(values(push, "bjid"), QStringList{k->bareJid()});
            QCOMPARE(values(push, "amount"), QStringList{"12345.67"});
        }

        // Unusable parameters: nothing written or pushed.
        for (const QString &params : {QStringLiteral(R"({"amount": "5"})"), QStringLiteral(R"({"name": "x"})"),
                                      QStringLiteral("not json")}) {
            r = circle(m_t1, s1, "c-busy", "PUSH_VOUCHER", params);
            // The answer is a result even though nothing was done, so the sender cannot tell from
            // the type that the parameters were unusable.
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QCOMPARE(query(r).attribute("report"), QString());
        }
        // Still the two vouchers from the first push.
        QCOMPARE(m_server->database().count("voucher_tb"), 2);
        QVERIFY(k2.receivesNothing(200));
    }

    // Covers a foreign store, a store text with quotes in it and an empty store. Besides the
    // error, each kind of request must leave no report or no new voucher behind.
    void circleOfAnotherStoreIsRefused()
    {
        // Other slots store vouchers too, so the count taken here is what the end is compared
        // with.
        const int before = m_server->database().count("voucher_tb");
        QDomElement r = circle(m_t2, s1, "c-none", "PUSH_VOUCHER", R"({"amount": 5})");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = circle(m_t2, s1, "c-none", "HEADCOUNT");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(query(r).attribute("report"), QString());
        // A store text that would leave its quotes is refused as well.
        r = circle(m_t1, "s1@zorvik' OR '1'='1", "c-none", "HEADCOUNT");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // No store: the customers of no one are the operators' alone.
        QVERIFY(m_server->database().exec("INSERT INTO customer_tb (id, bjid, store) VALUES ('k0', 'k0@zorvik', '')"));
        for (const char *kind : {"HEADCOUNT", "PUSH_VOUCHER"}) {
            r = circle(m_t1, "", "c-none", kind, R"({"amount": 5})");
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(query(r).attribute("report"), QString());
        }
        QCOMPARE(m_server->database().count("voucher_tb"), before);
    }
};

// Needs no display, as it creates only a QCoreApplication. The moc output has to be included below
// the class because it refers to its full definition.
QTEST_GUILESS_MAIN(TestCustomers)
#include "tst_customers.moc"
