// Cash-drawer shifts and their search, cash counts, and the cash-drawer
// command relay between stations of one store.
#include <QJsonArray>

#include "svfixture.h"

using namespace sv;

// Exercises cash shifts, cash counts and drawer commands by sending stanzas from logged-in
// stations, then comparing both the replies and the database rows with what is expected. One
// server and four logins serve all slots: m_t1 and m_t1b act for store s1, m_t2 for store s2, and
// m_op is an operator. Rows made by one slot may still be there for the next, so slots work with
// generated ids, their own cashier names or a count taken beforehand. Silence on the other
// stations is tested with short waits, which a push still on its way from an earlier step would
// upset.
class TestCash : public QObject
{
    Q_OBJECT
private:
    // Starts and stops the server. The raw pointers below are filled during start and are used
    // only between initTestCase and cleanupTestCase.
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr, *m_t1b = nullptr, *m_t2 = nullptr, *m_op = nullptr;
    // Addresses of the two stores. The search rows below spell the second one out as s2@zorvik, so
    // the server's domain has to stay zorvik for them to match.
    QString s1, s2;

private Q_SLOTS:
    void initTestCase()
    {
        // The plan takes the addresses of the station pointers because the stations come into
        // being only while start runs. The operator has to appear as operator, as account and as
        // login.
        m_server = m_stores.start(StoreTills::Plan::tillsOfTwoStores(&m_t1, &m_t1b, &m_t2)
                                      .operators({"op"})
                                      .accounts({"op"})
                                      .logins({{&m_op, "op"}}));
        s1 = m_stores.server()->jid("s1");
        s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase() { m_stores.stop(); }
    // Qt Test calls this before each data row as well as before each plain slot.
    void init() { m_stores.clear(); }

    // Follows one shift through three requests: m_t1 opens it without an id, m_t1b closes it under
    // the generated id, and m_t1 reads it back. The answer to a write shows what was sent, the
    // answer to a read what was stored, and the cashier's name tells the two apart.
    void shiftOpenUpdateAndRead()
    {
        const QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcash' store='%1'>"
            "<item store='%1' cashier='ann' station='till 1' manager_in='bob' checkin='2024-03-01 08:00:00' cash_in='12345.67' status='OPEN' created_on='2024-03-01 08:00:00'/>"
            "</query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!r.hasAttribute("from"));
        QCOMPARE(query(r).attribute("store"), s1);
        // value(0) yields an empty string when the reply has no item, so a missing id fails the
        // next check instead of reading past the list.
        const QString id = values(r, "id").value(0);
        // A UUID has 36 characters, and the two braces make 38.
        QVERIFY(id.startsWith('{') && id.size() == 38);
        QCOMPARE(values(r, "cash_in"), QStringList{"12345.67"});
        // The request named no cash_out; the reply fills in the default.
        QCOMPARE(values(r, "cash_out"), QStringList{"0"});
        // Compared as doubles, where QCOMPARE allows for rounding, so the check does not depend on
        // how the column prints the amount.
        QCOMPARE(m_server->database().scalar("SELECT cash_in FROM cash_tb WHERE id=?", {id}).toDouble(), 12345.67);
        // An open shift is recognised by a null checkout, not by an empty or zero date.
        QVERIFY(m_server->database().scalar("SELECT checkout FROM cash_tb WHERE id=?", {id}).isNull());
        // Shifts are not forwarded.
        QVERIFY(m_t1b->receivesNothing(200));

        // Closing: cashier, store and station keep their first values.
        const QDomElement c = m_t1b->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcash' store='%1'>"
            "<item id='%2' store='%1' cashier='eve' station='till 1' manager_in='bob' manager_out='carl' checkin='2024-03-01 08:00:00' checkout='2024-03-01 17:30:00' cash_in='12345.67' cash_out='13000.05' status='CLOSED'/>"
            "</query></iq>").arg(s1, id));
        QCOMPARE(c.attribute("type"), QStringLiteral("result"));
        // The reply repeats the sent name eve although the row keeps ann, so a station must read
        // the shift again to learn the stored cashier.
        QCOMPARE(values(c, "cashier"), QStringList{"eve"});
        QCOMPARE(m_server->database().scalar("SELECT cashier FROM cash_tb WHERE id=?", {id}).toString(), QStringLiteral("ann"));

        const QDomElement got = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvcash' store='%1'><item id='%2'/><item id='missing'/></query></iq>").arg(s1, id));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // The reply to a read has no store attribute, unlike the reply to the write above.
        QCOMPARE(query(got).attribute("store"), QString());
        // An unknown id is left out, and the answer is still a result.
        QCOMPARE(items(got).size(), 1);
        const QDomElement row = items(got).first();
        QCOMPARE(row.attribute("cashier"), QStringLiteral("ann"));
        QCOMPARE(row.attribute("checkout"), QStringLiteral("2024-03-01 17:30:00"));
        QCOMPARE(row.attribute("cash_out"), QStringLiteral("13000.05"));
        QCOMPARE(row.attribute("status"), QStringLiteral("CLOSED"));
        // The closing write sent no created_on: the shift keeps the one it has.
        QCOMPARE(row.attribute("created_on"), QStringLiteral("2024-03-01 08:00:00"));
    }

    void shiftGetAnswersTheIdAsRequested()
    {
        // The database finds a shift whatever the letter case of its id; the
        // answer carries the id the station asked for.
        QVERIFY(m_server->database().exec(
            "INSERT INTO cash_tb (id, store, cashier, status) VALUES ('{ab-cd-shift}', ?, 'ann', 'OPEN')", {s1}));
        const QDomElement got = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvcash' store='%1'><item id='{AB-CD-SHIFT}'/></query></iq>").arg(s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // The row was inserted in lower case, so this fails as soon as the reply takes the id from
        // the database instead of from the request.
        QCOMPARE(values(got, "id"), QStringList{"{AB-CD-SHIFT}"});
        QCOMPARE(values(got, "cashier"), QStringList{"ann"});
    }

    // Contrasts two failures that both answer with type error, so the type alone does not tell a
    // sender whether anything was written: the row "ok" is absent after the first and present
    // after the second. The zero count must be taken before the second request, because both use
    // the same cashier name.
    void failedShiftWriteIsAnError()
    {
        // A row without store under the query's store is refused, and the
        // request with it: nothing is written.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcash' store='%1'>"
            "<item store='%1' cashier='ok' status='OPEN'/><item cashier='nostore' status='OPEN'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(TestStation::toText(r).contains("a row names no store"));
        QCOMPARE(m_server->database().count("cash_tb", "cashier IN ('ok', 'nostore')"), 0);
        // A row the table refuses: echoed, reply type error, the others written.
        r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcash' store='%1'>"
            "<item store='%1' cashier='ok' status='OPEN'/><item store='%1' cashier='long' status='%2'/></query></iq>")
                              .arg(s1, QString(300, QLatin1Char('x'))));
        // The status of 300 characters is what the table refuses in the second row.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "cashier"), (QStringList{"ok", "long"}));
        QCOMPARE(m_server->database().count("cash_tb", "cashier='ok'"), 1);
        QCOMPARE(m_server->database().count("cash_tb", "cashier='long'"), 0);
    }

    // Store s2 has shifts created on 5 January, 20 January and 10 February. A period covering
    // January therefore finds 2, and a search without an end finds 3.
    void shiftSearch_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("count");
        QTest::newRow("period") << "SELECT id FROM cash_tb WHERE store='s2@zorvik'" << "2024-01-01 00:00:00"
                                << "2024-01-31 23:59:59" << "result" << 2;
        // Empty bounds add no condition, so the February shift is counted too.
        QTest::newRow("no period") << "SELECT id FROM cash_tb WHERE store='s2@zorvik'" << "" << "" << "result" << 3;
        QTest::newRow("start only") << "SELECT id FROM cash_tb WHERE store='s2@zorvik'" << "2024-01-01 00:00:00" << ""
                                    << "result" << 3;
        // No date lies after 31 January and before 1 January, and such a period gives an empty
        // result, not an error.
        QTest::newRow("reversed") << "SELECT id FROM cash_tb WHERE store='s2@zorvik'" << "2024-01-31 00:00:00"
                                  << "2024-01-01 00:00:00" << "result" << 0;
        // The period becomes the WHERE of a text without one (the view
        // keeps it to the sender's stores).
        QTest::newRow("no where") << "SELECT id FROM cash_tb" << "2024-01-01 00:00:00" << "2024-01-31 23:59:59"
                                  << "result" << 2;
        QTest::newRow("end only") << "SELECT id FROM cash_tb WHERE store='s2@zorvik'" << "" << "2024-01-31 23:59:59"
                                  << "result" << 2;
        // The period has to go in before the ORDER BY; a condition added at the end of the text
        // would not be valid SQL.
        QTest::newRow("ORDER BY") << "SELECT id FROM cash_tb WHERE store='s2@zorvik' ORDER BY id"
                                  << "2024-01-01 00:00:00" << "2024-01-31 23:59:59" << "result" << 2;
    }
    void shiftSearch()
    {
        QFETCH(QString, sql);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, type);
        QFETCH(int, count);
        // The slot runs once for each data row, and the guard keeps the three shifts from being
        // inserted again, which would double the expected counts.
        if (m_server->database().count("cash_tb", "store=?", {s2}) == 0) {
            // Only created_on is set, with no checkin or checkout, so a period can match these
            // shifts by their creation time alone.
            for (const char *created : {"2024-01-05 10:00:00", "2024-01-20 10:00:00", "2024-02-10 10:00:00"})
                QVERIFY(m_server->database().exec("INSERT INTO cash_tb (id, store, cashier, created_on) VALUES (UUID(), ?, 'x', ?)",
                                                  {s2, QString::fromLatin1(created)}));
        }
        // Built as a DOM tree because the SQL text contains quotes, which the serialiser escapes;
        // pasted into a quoted attribute they would end it early.
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", "urn:xmpp:zvcashsearch");
        q.setAttribute("sql", sql);
        q.setAttribute("start", start);
        q.setAttribute("end", end);
        iq.appendChild(q);
        const QDomElement r = m_t2->request(TestStation::toText(iq)); // store s2's own station
        QCOMPARE(r.attribute("type"), type);
        QCOMPARE(items(r).size(), count);
        // Checks each found shift against the database, so a search text that names no store
        // cannot pass by returning the right number of another store's shifts.
        for (const QString &id : values(r, "id"))
            QCOMPARE(m_server->database().scalar("SELECT store FROM cash_tb WHERE id=?", {id}).toString(), s2);
    }

    // An operator reads by id the shifts its search finds, of any store; a
    // station of another store reads none of them.
    void operatorReadsByIdWhatItFinds()
    {
        // A fixed id and a cashier used nowhere else make the search below find exactly this
        // shift.
        QVERIFY(m_server->database().exec("INSERT INTO cash_tb (id, store, cashier, created_on) "
                                          "VALUES ('op-shift', ?, 'zoe', '2024-03-01 09:00:00')", {s1}));
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", "urn:xmpp:zvcashsearch");
        q.setAttribute("sql", "SELECT id FROM cash_tb WHERE cashier='zoe'");
        q.setAttribute("start", "2024-03-01 00:00:00");
        q.setAttribute("end", "2024-03-31 23:59:59");
        iq.appendChild(q);
        QDomElement r = m_op->request(TestStation::toText(iq));
        QCOMPARE(values(r, "id"), QStringList{"op-shift"});
        // The query names no store. The operator reaches the shift by its id alone.
        r = m_op->request("<iq type='get'><query xmlns='urn:xmpp:zvcash'><item id='op-shift'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "cashier"), QStringList{"zoe"});
        QCOMPARE(values(r, "store"), QStringList{s1});
        // Another store's station finds no shift under that id.
        r = m_t2->request("<iq type='get'><query xmlns='urn:xmpp:zvcash'><item id='op-shift'/></query></iq>");
        // For a station of the wrong store the answer looks just like the one for an unknown id: a
        // result without items.
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(values(r, "id").isEmpty());
        // Searches the whole reply text, so the cashier's name may not turn up under another
        // attribute or element either.
        QVERIFY(!TestStation::toText(r).contains("zoe"));
    }

    // Counts differ from shifts in that a write is also pushed to the other stations of the same
    // store. The slot follows both rows from the write through the push to a read by the second
    // station.
    void cashCounts()
    {
        const QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcashcount' store='%1'>"
            "<item name='quarter' store='%1' unit='0.25' status='ACTIVE'/><item name='third' store='%1' unit='0.333333333'/>"
            "</query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!r.hasAttribute("from")); // asked of no one
        // All nine decimals have to survive the way through the database type and back into text.
        QCOMPARE(values(r, "unit"), (QStringList{"0.25", "0.333333333"}));
        const QDomElement pushed = waitNs(*m_t1b, "urn:xmpp:zvcashcount");
        QVERIFY(!pushed.isNull());
        QCOMPARE(values(pushed, "name"), (QStringList{"quarter", "third"}));
        // The push stays within s1; the other store's station must hear nothing.
        QVERIFY(m_t2->receivesNothing(200));

        // The item gives a store and no id, which asks for all counts of that store.
        const QDomElement got = m_t1b->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvcashcount'><item store='%1'/></query></iq>").arg(s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(got).attribute("store"), QString());
        QStringList names = values(got, "name");
        // Sorted first, because the order in which the rows are read is not part of what is
        // tested.
        names.sort();
        QCOMPARE(names, (QStringList{"quarter", "third"}));
    }

    // A set addressed to another station is logged and passed on to it under the sender's stanza
    // id, but turned into a result. The sender itself gets no answer, which the wait for silence
    // on m_t1 confirms.
    void drawerRelayBetweenStationsOfTheStore()
    {
        // sendXml returns the stanza id at once. A call to request would wait for a reply that an
        // accepted relay does not send.
        const QString sentId = m_t1->sendXml(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvcashdrawer' store='%2'>"
            "<item status='OPEN_DRAWER' bjid='ann@zorvik' ext_info='{\"drawer\":1}' from_station='forged' created_on='2024-03-01 09:00:00'/>"
            "</query></iq>").arg(m_t1b->fullJid(), s1));
        const QDomElement got = waitNs(*m_t1b, "urn:xmpp:zvcashdrawer");
        QVERIFY(!got.isNull());
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(got.attribute("id"), sentId);
        QCOMPARE(got.attribute("from"), m_t1->fullJid());
        QCOMPARE(query(got).attribute("store"), s1);
        const QString id = values(got, "id").value(0);
        // The row was sent without an id, so the braces show that the server generated one before
        // passing the command on.
        QVERIFY(id.startsWith('{'));
        QCOMPARE(values(got, "status"), QStringList{"OPEN_DRAWER"});
        QVERIFY(m_t1->receivesNothing(300));
        QVERIFY(m_t2->receivesNothing(100));
        const QList<QVariantMap> rows = m_server->database().rows("SELECT * FROM cashdrawer_tb WHERE id=?", {id});
        QCOMPARE(rows.size(), 1);
        // The item claimed from_station='forged'. The log holds the address of the real sender
        // instead.
        QCOMPARE(rows.first().value("from_station").toString(), m_t1->fullJid());
        QCOMPARE(rows.first().value("to_station").toString(), m_t1b->fullJid());
        // The JSON is kept as plain text, character for character.
        QCOMPARE(rows.first().value("ext_info").toString(), QStringLiteral("{\"drawer\":1}"));

        // Read back by a station of the store; not by the other store.
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvcashdrawer' store='%1'><item id='%2'/><item id='none'/></query></iq>").arg(s1, id));
        // The unknown id "none" is skipped without turning the answer into an error.
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "to_station"), QStringList{m_t1b->fullJid()});
        r = m_t2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvcashdrawer' store='%1'><item id='%2'/></query></iq>").arg(s2, id));
        // Asking under its own store does not help m_t2. Unlike a shift read, this one answers
        // with an error.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
    }

    // Leaving the store out is accepted as long as both ends belong to one store. The forwarded
    // query then has no store either.
    void drawerRelayWithoutStoreWithinOneStore()
    {
        const QString sentId = m_t1->sendXml(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvcashdrawer'><item status='OPEN_DRAWER'/></query></iq>")
                                                 .arg(m_t1b->fullJid()));
        const QDomElement got = waitNs(*m_t1b, "urn:xmpp:zvcashdrawer");
        QVERIFY(!got.isNull());
        QCOMPARE(got.attribute("id"), sentId);
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(got.attribute("from"), m_t1->fullJid());
        QCOMPARE(query(got).attribute("store"), QString());
        const QString id = values(got, "id").value(0);
        // Matching id, sender and addressee in one condition proves that a single row links all
        // three.
        QCOMPARE(m_server->database().count("cashdrawer_tb", "id=? AND from_station=? AND to_station=?",
                                            {id, m_t1->fullJid(), m_t1b->fullJid()}),
                 1);
        QVERIFY(m_t1->receivesNothing(200));
        QVERIFY(m_t2->receivesNothing(100));
    }

    // The addressee gets both items, each with an id, and learns from the type that not everything
    // was logged. Only the first id can be found in the log afterwards.
    void drawerRelayFailureReachesTheAddresseeAsError()
    {
        // A row without status is refused by the log; the stored row still goes.
        const QString sentId = m_t1->sendXml(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvcashdrawer' store='%2'><item status='OPEN_DRAWER'/><item bjid='x@zorvik'/></query></iq>")
                                                 .arg(m_t1b->fullJid(), s1));
        const QDomElement got = waitNs(*m_t1b, "urn:xmpp:zvcashdrawer");
        QCOMPARE(got.attribute("id"), sentId);
        QCOMPARE(got.attribute("type"), QStringLiteral("error"));
        QCOMPARE(items(got).size(), 2);
        QCOMPARE(m_server->database().count("cashdrawer_tb", "id=?", {values(got, "id").value(0)}), 1);
        QCOMPARE(m_server->database().count("cashdrawer_tb", "id=?", {values(got, "id").value(1)}), 0);
    }

    // The names are resolved to stations by the slot. An empty store is sent as an empty
    // attribute, whereas drawerRelayWithoutStoreWithinOneStore leaves the attribute out.
    void drawerRelayAcrossStoresIsRefused_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("store");
        QTest::newRow("to another store's station") << "t1" << "t2" << "s1";
        QTest::newRow("under the addressee's store") << "t1" << "t2" << "s2";
        QTest::newRow("from another store") << "t2" << "t1" << "s1";
        QTest::newRow("without store, to another store's station") << "t1" << "t2" << "";
        QTest::newRow("without store, from another store") << "t2" << "t1" << "";
    }
    void drawerRelayAcrossStoresIsRefused()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, store);
        // Any name other than t1 and t1b yields m_t2, so a new data row with another name needs a
        // branch here.
        auto station = [this](const QString &n) { return n == "t1" ? m_t1 : n == "t1b" ? m_t1b : m_t2; };
        TestStation *sender = station(from), *addressee = station(to);
        // Other slots log commands too, so the check compares with the count taken here instead of
        // with zero.
        const int before = m_server->database().count("cashdrawer_tb");
        // A refused relay is answered to its sender, so request can be used here.
        const QDomElement r = sender->request(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvcashdrawer' store='%2'><item status='OPEN_DRAWER'/></query></iq>")
                                                  .arg(addressee->fullJid(), store.isEmpty() ? QString() : m_server->jid(store)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(addressee->receivesNothing(300));
        QCOMPARE(m_server->database().count("cashdrawer_tb"), before);
    }

    // Both ends of the second relay belong to s2, so the relay by itself is allowed; what has to
    // stop it is the id, which names a row of s1.
    void drawerLogRowOfAnotherStoreIsNotOverwritten()
    {
        // A command that s1's stations relayed and the server logged.
        m_t1->sendXml(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvcashdrawer' store='%2'>"
                                     "<item status='OPEN_DRAWER'/></query></iq>").arg(m_t1b->fullJid(), s1));
        const QDomElement logged = waitNs(*m_t1b, "urn:xmpp:zvcashdrawer");
        const QString id = values(logged, "id").value(0);
        QVERIFY(!id.isEmpty());
        // The outcome is ignored; the call only lets time pass before the next step.
        m_t1->receivesNothing(200);
        // Station t2 relays inside its own store but names s1's logged command.
        QVERIFY(m_server->createAccount("t2b", "pw"));
        // This row makes the new account a station of s2. It is inserted before the login so that
        // it already counts when the station connects.
        QVERIFY(m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                          {s2, m_server->jid("t2b")}));
        TestStation t2b;
        QVERIFY(t2b.login("t2b", m_server->domain(), "pw", m_server->port()));
        const QDomElement r = m_t2->request(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvcashdrawer' store='%2'><item id='%3' status='HIJACK'/></query></iq>")
                                                .arg(t2b.fullJid(), s2, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Tests only that the new status did not get in, whatever else the row holds.
        QVERIFY(m_server->database().scalar("SELECT status FROM cashdrawer_tb WHERE id=?", {id}).toString() != QLatin1String("HIJACK"));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCash)
#include "tst_cash.moc"
