// Gift cards, their event log and the two gift-card searches, through real
// stations of two stores.
#include "svfixture.h"

using namespace sv;

// Drives gift card writes, reads, log entries and searches by sending XML requests from three
// stations, then checks the reply, the pushes to other stations and the database rows. The server
// and its stations are started once and shared by all tests, and init() runs before each test and
// each data row. Stored cards outlive that reset, so the tests use card numbers of their own. Most
// tests run from a reply to the sender, through the push to the store's second station, to silence
// at the other store's station.
class TestGiftCards : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    // Set by start() and not deleted here; it gives the tests direct access to the database, so
    // stored values can be compared with what the replies claim.
    TestServer *m_server = nullptr;
    // m_t1 and m_t1b belong to the first store and m_t2 to the second. A test writes from one of
    // the pair and expects the push at the other.
    TestStation *m_t1 = nullptr, *m_t1b = nullptr, *m_t2 = nullptr;
    QString s1, s2;

    // Wraps ready-made item rows in a set request and returns the reply. Both arguments go into
    // one arg() call, so a percent sign in the rows is not taken for a placeholder. The rows are
    // inserted as raw XML, so a caller must escape them itself.
    QDomElement setCards(TestStation *st, const QString &store, const QString &rows)
    {
        return st->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'>%2</query></iq>")
                               .arg(store, rows));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The start has to come first: it fills in the station pointers, and the store addresses
        // below are asked of the running server.
        m_server = m_stores.start(StoreTills::Plan::tillsOfTwoStores(&m_t1, &m_t1b, &m_t2));
        s1 = m_stores.server()->jid("s1");
        // The search rows spell this address out as s2@zorvik in their SQL, so the two must stay
        // the same text.
        s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase() { m_stores.stop(); }
    // This does not remove stored cards: the stale balance test calls clear() between writing a
    // balance of 10 and expecting that 10 back.
    void init() { m_stores.clear(); }

    void cardSetGetAndFanOut()
    {
        const QDomElement r = setCards(m_t1, s1,
            QStringLiteral("<item bjid='holder@zorvik' store='%1' card_number='GC-100' status='ISSUED' balance='12345.67'/>"
                           "<item store='%1' card_number='GC-101' status='ISSUED'/>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!r.hasAttribute("from"));
        QCOMPARE(query(r).attribute("store"), s1);
        // Compared as text to catch lost digits: 12345.67 has seven significant digits, and
        // formatting with six would give 12345.7. A card sent without a balance is answered with
        // 0.
        QCOMPARE(values(r, "balance"), (QStringList{"12345.67", "0"}));
        QCOMPARE(m_server->database().scalar("SELECT balance FROM gift_card_tb WHERE card_number='GC-100'").toDouble(), 12345.67);
        // The holder travels as the bjid attribute but is kept in the user_gid column.
        QCOMPARE(m_server->database().scalar("SELECT user_gid FROM gift_card_tb WHERE card_number='GC-100'").toString(),
                 QStringLiteral("holder@zorvik"));
        QCOMPARE(m_server->database().scalar("SELECT balance FROM gift_card_tb WHERE card_number='GC-101'").toDouble(), 0.0);

        // The other station of the store sees the change, the other store's does not.
        const QDomElement pushed = waitNs(*m_t1b, "urn:xmpp:zvgiftcard");
        QVERIFY(!pushed.isNull());
        // Both rows of the one set arrive in a single push, in the order they were sent.
        QCOMPARE(values(pushed, "card_number"), (QStringList{"GC-100", "GC-101"}));
        QVERIFY(m_t2->receivesNothing(200));

        // A later top-up stores the new balance as sent, exactly.
        QCOMPARE(setCards(m_t1b, s1, QStringLiteral("<item bjid='holder@zorvik' store='%1' card_number='GC-100' status='TOPUP' balance='12355.67'/>").arg(s1))
                     .attribute("type"), QStringLiteral("result"));

        // Read by number (letter case does not matter); a missing number adds nothing.
        const QDomElement got = m_t1b->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvgiftcard' store='%1'><item card_number='gc-100'/><item card_number='NONE'/></query></iq>").arg(s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(got).attribute("store"), s1);
        // The card comes back in its stored spelling, GC-100, although it was asked for as gc-100.
        QCOMPARE(values(got, "card_number"), QStringList{"GC-100"});
        QCOMPARE(values(got, "bjid"), QStringList{"holder@zorvik"});
        // The till sends the new total, not the difference: a top-up of 10 on 12345.67 is sent,
        // stored and read back as 12355.67.
        QCOMPARE(values(got, "balance"), QStringList{"12355.67"});
        QCOMPARE(values(got, "status"), QStringList{"TOPUP"});
    }

    void failedCardRowIsEchoedAsError()
    {
        // The second row has no card number and so cannot be stored, while the first is valid.
        const QDomElement r = setCards(m_t1, s1,
            QStringLiteral("<item store='%1' card_number='GC-200' balance='5'/><item store='%1' balance='7'/>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // One failed row turns the whole reply into an error, so the sender must look at each
        // row's status to see which one failed. The stored row keeps the empty status it was sent
        // with.
        QCOMPARE(values(r, "status"), (QStringList{"", "ERROR"}));
        // The failed row carries its own sent balance of 7 back, since there is no stored card to
        // take one from.
        QCOMPARE(values(r, "balance"), (QStringList{"5", "7"}));
        // The good row stays stored; the set is not rolled back as a whole.
        QCOMPARE(m_server->database().count("gift_card_tb", "card_number='GC-200'"), 1);
        // The other stations get the card stored, as a result; the failed
        // row and the error go to its sender alone.
        const QDomElement pushed = waitNs(*m_t1b, "urn:xmpp:zvgiftcard");
        QCOMPARE(pushed.attribute("type"), QStringLiteral("result"));
        QVERIFY(pushed.firstChildElement("error").isNull());
        QCOMPARE(values(pushed, "card_number"), QStringList{"GC-200"});
        QCOMPARE(values(pushed, "balance"), QStringList{"5"});
    }

    void twoStationsWriteAtOnce()
    {
        // Both stations fire their writes without waiting; every write is
        // answered and every card ends with its own last value.
        QStringList ids;
        // Each round adds one id from m_t1 and then one from m_t1b, so even positions belong to
        // the first station and odd ones to the second. Quarters and halves are exact in binary,
        // which leaves no rounding in the final comparison.
        for (int i = 0; i < 15; ++i) {
            ids << m_t1->sendXml(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'>"
                                                "<item store='%1' card_number='GC-A' balance='%2'/></query></iq>").arg(s1).arg(i + 0.25));
            ids << m_t1b->sendXml(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'>"
                                                 "<item store='%1' card_number='GC-B' status='S' balance='%2'/></query></iq>").arg(s1).arg(100 + i + 0.5));
        }
        for (int i = 0; i < ids.size(); ++i) {
            // A reply goes to the station that asked, so each id must be awaited on its own
            // sender.
            TestStation *st = i % 2 ? m_t1b : m_t1;
            QCOMPARE(st->waitReply(ids.at(i)).attribute("type"), QStringLiteral("result"));
        }
        // The last round has i = 14, giving 14.25 here and 100 + 14 + 0.5 = 114.5 for the other
        // card. Each card is written by one station only, so its last value follows from that
        // station's sending order.
        QCOMPARE(m_server->database().scalar("SELECT balance FROM gift_card_tb WHERE card_number='GC-A'").toDouble(), 14.25);
        QCOMPARE(m_server->database().scalar("SELECT balance FROM gift_card_tb WHERE card_number='GC-B'").toDouble(), 114.5);
        // GC-A was never sent a status, so the column must be NULL; the 'S' written to GC-B at the
        // same time must not show up here.
        QVERIFY(m_server->database().scalar("SELECT status FROM gift_card_tb WHERE card_number='GC-A'").isNull());
    }

    void eventLog()
    {
        QVERIFY(setCards(m_t1, s1, QStringLiteral("<item store='%1' card_number='GC-400' balance='20'/>").arg(s1))
                    .attribute("type") == QLatin1String("result"));
        QVERIFY(!waitNs(*m_t1b, "urn:xmpp:zvgiftcard").isNull());
        // A time in another form is refused, never stored as no time.
        const QDomElement refused = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'>"
            "<item id='ev-dotted' card_number='GC-400' store='%1' status='NOTE' time_stamp='01.03.2024'/>"
            "</query></iq>").arg(s1));
        QCOMPARE(refused.attribute("type"), QStringLiteral("error"));
        // The error names the row by its position, counted from 1, and by its id.
        QVERIFY(refused.firstChildElement("error").text().contains(QLatin1String("time_stamp of row 1 (id=ev-dotted)")));
        QCOMPARE(m_server->database().count("gift_card_status_tb", "id='ev-dotted'"), 0);
        const QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'>"
            "<item card_number='GC-400' store='%1' status='REDEEM' name='amount' value='5' jid='c@zorvik' station='till 1' time_stamp='2024-03-01 10:15:00'/>"
            "<item id='ev-fixed' card_number='GC-400' store='%1' status='NOTE' time_stamp=''/>"
            "</query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!r.hasAttribute("from")); // asked of no one
        QCOMPARE(r.attribute("to"), m_t1->fullJid());
        const QStringList ids = values(r, "id");
        QCOMPARE(ids.size(), 2);
        // The first entry was sent without an id, so the server made one: a UUID in braces, 32 hex
        // digits, 4 hyphens and 2 braces, 38 characters in all.
        QVERIFY(ids.at(0).startsWith('{') && ids.at(0).size() == 38);
        QCOMPARE(ids.at(1), QStringLiteral("ev-fixed"));
        QCOMPARE(values(r, "time_stamp"), (QStringList{"2024-03-01 10:15:00", ""}));
        // An empty time is accepted, unlike one in another form, and is stored as NULL.
        QVERIFY(m_server->database().scalar("SELECT time_stamp FROM gift_card_status_tb WHERE id='ev-fixed'").isNull());
        QVERIFY(!waitNs(*m_t1b, "urn:xmpp:zvgiftcardstatus").isNull());
        QVERIFY(m_t2->receivesNothing(200));

        const QDomElement got = m_t1b->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item card_number='GC-400'/></query></iq>").arg(s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // Unlike the reply to a card read, this one names no store on the query.
        QCOMPARE(query(got).attribute("store"), QString());
        QStringList gotIds = values(got, "id");
        // The order of the entries is not part of the check, so both lists are sorted. The second
        // is a copy, because ids must keep its order for finding the first entry below.
        gotIds.sort();
        QStringList want = ids;
        want.sort();
        QCOMPARE(gotIds, want);
        // Finds the entry by its generated id, as it may stand at either position. Were it
        // missing, indexOf() would give -1, value() a null element, and the comparisons below
        // would fail.
        const QDomElement first = items(got).value(values(got, "id").indexOf(ids.at(0)));
        QCOMPARE(first.attribute("station"), QStringLiteral("till 1"));
        QCOMPARE(first.attribute("value"), QStringLiteral("5"));
        QCOMPARE(first.attribute("time_stamp"), QStringLiteral("2024-03-01 10:15:00"));
    }

    void searches_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("ids");
        // A card search returns the card number in the id attribute. The ORDER BY matters because
        // the ids are compared in sequence.
        QTest::newRow("cards of a store") << "urn:xmpp:zvgiftcardsearch"
                                          << "SELECT card_number FROM gift_card_tb WHERE store='s2@zorvik' ORDER BY card_number"
                                          << "result" << QStringList{"GC-S2a", "GC-S2b"};
        QTest::newRow("entries of a card") << "urn:xmpp:zvgiftcardstatussearch"
                                           << "SELECT * FROM gift_card_status_tb WHERE card_number='GC-S2a'"
                                           << "result" << QStringList{"ev-s2"};
        // Rows without an id column still come back, one item each with an empty id; the two cards
        // of the second store give two empty strings.
        QTest::newRow("no id column") << "urn:xmpp:zvgiftcardstatussearch"
                                      << "SELECT card_number FROM gift_card_tb WHERE store='s2@zorvik'"
                                      << "result" << QStringList{"", ""};
        QTest::newRow("empty") << "urn:xmpp:zvgiftcardsearch" << "" << "result" << QStringList{};
        QTest::newRow("failing") << "urn:xmpp:zvgiftcardsearch" << "SELECT card_number FROM gift_card_tb WHERE nope=1"
                                 << "error" << QStringList{};
    }
    void searches()
    {
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QString, type);
        QFETCH(QStringList, ids);
        // Writes the second store's cards and log entry only when they are not there yet, so any
        // data row can run first or alone.
        if (m_server->database().count("gift_card_tb", "store=?", {s2}) == 0) {
            QCOMPARE(setCards(m_t2, s2, QStringLiteral("<item store='%1' card_number='GC-S2a' balance='1'/>"
                                                       "<item store='%1' card_number='GC-S2b' balance='2'/>").arg(s2))
                         .attribute("type"), QStringLiteral("result"));
            QCOMPARE(m_t2->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'>"
                                                  "<item id='ev-s2' card_number='GC-S2a' store='%1' status='ISSUE'/></query></iq>").arg(s2))
                         .attribute("type"), QStringLiteral("result"));
        }
        // Built as a DOM tree because the SQL contains single quotes, which would end the
        // attribute in the quoted text templates used elsewhere; serializing escapes them.
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", ns);
        q.setAttribute("sql", sql);
        iq.appendChild(q);
        const QDomElement r = m_t2->request(TestStation::toText(iq)); // store s2's own station
        QCOMPARE(r.attribute("type"), type);
        QCOMPARE(values(r, "id"), ids);
        // A successful reply does not repeat the statement it ran.
        if (type == QLatin1String("result"))
            QCOMPARE(query(r).attribute("sql"), QString());
    }

    // A set from read balances where one card's read is stale: that row is
    // answered "ERROR" with the stored balance and reaches no other till;
    // the card written reaches the store's other till as stored, also when
    // the query names no store.
    void staleReadBalanceIsTheSendersAlone_data()
    {
        QTest::addColumn<bool>("queryStore");
        QTest::newRow("query names the store") << true;
        QTest::newRow("query names no store") << false;
    }

    void staleReadBalanceIsTheSendersAlone()
    {
        QFETCH(bool, queryStore);
        // Each data row has its own pair of cards, so one run cannot pass on what the other left
        // behind.
        const QString stale = queryStore ? QStringLiteral("GC-RS1") : QStringLiteral("GC-RN1");
        const QString fresh = queryStore ? QStringLiteral("GC-RS2") : QStringLiteral("GC-RN2");
        QCOMPARE(setCards(m_t1, s1, QStringLiteral("<item store='%1' card_number='%2' status='A' balance='10'/>"
                                                   "<item store='%1' card_number='%3' status='A' balance='5'/>")
                                        .arg(s1, stale, fresh))
                     .attribute("type"),
                 QStringLiteral("result"));
        // Takes the push of the setup write first, so that the wait further down is for the push
        // of the mixed set.
        QVERIFY(!waitNs(*m_t1b, "urn:xmpp:zvgiftcard").isNull());
        m_stores.clear();
        // The first card holds 10 but claims a read of 9, so its 8 is refused. The second holds 5
        // and was read as 5, so its 4 is written. In the second data row the query's store is
        // empty and only the items name it.
        const QDomElement r = m_t1->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'>"
                           "<item store='%2' card_number='%3' status='MIX' balance='8' read_balance='9'/>"
                           "<item store='%2' card_number='%4' status='MIX' balance='4' read_balance='5'/>"
                           "</query></iq>")
                .arg(queryStore ? s1 : QString(), s1, stale, fresh));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "card_number"), (QStringList{stale, fresh}));
        QCOMPARE(values(r, "status").value(0), QStringLiteral("ERROR"));
        // The refused row shows the stored 10, not the 8 that was sent, so the sender learns the
        // current balance.
        QCOMPARE(values(r, "balance").value(0), QStringLiteral("10"));
        const QDomElement pushed = waitNs(*m_t1b, "urn:xmpp:zvgiftcard");
        QVERIFY(!pushed.isNull());
        QCOMPARE(values(pushed, "card_number"), QStringList{fresh});
        const QVariantMap stored =
            m_server->database().rows("SELECT status, balance FROM gift_card_tb WHERE card_number=?", {fresh}).value(0);
        QCOMPARE(values(pushed, "status"), QStringList{stored.value("status").toString()});
        // Compared as numbers, so the text form of the balance does not matter.
        QCOMPARE(values(pushed, "balance").value(0).toDouble(), stored.value("balance").toDouble());
        QCOMPARE(stored.value("balance").toDouble(), 4.0);
        QVERIFY(m_t2->receivesNothing(200));
    }
};

// Runs the tests on a QCoreApplication, which gives an event loop without needing a display. The
// moc file included after it is required because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestGiftCards)
#include "tst_giftcards.moc"
