// Line notes, open tabs, the print relay, caller-id and transfer rows, status
// events, reasons and the order id searches, through real stations.
#include <QtTest>

#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::items;
using zvstanza::itemValues;
// The names come back sorted, since a QDomNamedNodeMap promises no order, so the lists they are
// compared with must be alphabetical too, as in {"json", "store"}. xmlns is left out, so a
// namespace declaration reported as an attribute does not count as one.
QStringList attributeNames(const QDomElement &e)
{
    QStringList out;
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i)
        if (attrs.item(i).nodeName() != QLatin1String("xmlns"))
            out << attrs.item(i).nodeName();
    out.sort();
    return out;
}

// Used as the condition for waitFor(), to pick a pushed stanza by the namespace of its query
// element. The type is no help there: a caller-id push has type result and a print job has type
// set.
bool inNs(const QDomElement &e, const QString &ns) { return query(e).namespaceURI() == ns; }

// An iq with one query element whose attributes are escaped properly.
QString searchXml(const QString &ns, const QMap<QString, QString> &attrs)
{
    // The SQL in the searches holds single quotes, as in store='s1@zorvik', which would end the
    // attribute early in the single-quoted templates used elsewhere. Built through the DOM, the
    // values are escaped when the iq is written out.
    QDomDocument doc;
    QDomElement iq = doc.createElement("iq");
    iq.setAttribute("type", "get");
    QDomElement q = doc.createElement("query");
    q.setAttribute("xmlns", ns);
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        q.setAttribute(it.key(), it.value());
    iq.appendChild(q);
    return TestStation::toText(iq);
}
}

// QtTest runs the private slots in the order they are declared, against one server and one
// database, so rows stored by one test can still be there for the next. Most tests follow one
// pattern: m_a1 writes, m_a2 in the same store is told, m_b1 in another store is not. The class is
// defined in a .cpp file, so the .moc include at the end is needed for Q_OBJECT.
class TestOrderCompanions : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    // Filled in by the plan passed to start(). m_a1 and m_a2 belong to store m_s1, m_b1 to store
    // m_s2.
    TestStation *m_a1 = nullptr, *m_a2 = nullptr, *m_b1 = nullptr;
    QString m_s1, m_s2;

    TestStation *login(const QString &user)
    {
        auto *st = new TestStation(this);
        return st->login(user, m_server->domain(), "pw", m_server->port()) ? st : nullptr;
    }
    TestDatabase &db() { return m_server->database(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan::threeTillsAndOne(&m_a1, &m_a2, &m_b1));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
        if (!m_server)
            return;
        // lineNotes() hangs its notes on line-1. The note requests carry just a line id per row,
        // so the line has to exist here under store m_s1.
        db().exec("INSERT INTO order_detail_tb (id, order_id, store) VALUES ('line-1', 'o1', ?), ('line-2', 'o2', ?)",
                  {m_s1, m_s2});
    }
    void cleanupTestCase() { m_stores.stop(); }
    // Runs before each test and also before each data row of idSearches(). Rows inserted once,
    // here in initTestCase() or by the seeding in idSearches(), must therefore outlive this call.
    void init() { m_stores.clear(); }

    // ------------------------------------------------------------ line notes

    void lineNotes()
    {
        // The three rows cover three cases: no id, so one is made up; an empty count; and a note
        // of 250 characters, which is too long. Both values go into one arg() call, so a % in the
        // first could not be taken for a place marker by the second.
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%1'>"
            "<item order_details_id='line-1' count='2' note='no onions' status='ACTIVE'/>"
            "<item id='n-2' order_details_id='line-1' count='' note='x'/>"
            "<item id='n-3' order_details_id='line-1' count='1' note='%2'/></query></iq>").arg(m_s1, QString(250, 'x')));
        // The over-long note fails: type error, that row marked, the others stored.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(query(r).attribute("store"), m_s1);
        const QStringList ids = itemValues(r, "id");
        QCOMPARE(ids.size(), 3);
        // The made-up id is a UUID in braces: 32 hex digits, 4 hyphens and 2 braces make 38
        // characters.
        QVERIFY(ids.at(0).startsWith('{') && ids.at(0).size() == 38);
        // The second row was sent without a status and comes back with an empty one. ERROR
        // therefore marks the refused row alone, and the reply keeps the rows in the order they
        // were sent.
        QCOMPARE(itemValues(r, "status"), (QStringList{"ACTIVE", "", "ERROR"}));
        // (an empty count is stored as 0; a count that is no number is
        // refused below, never stored as 0)
        QCOMPARE(itemValues(r, "count"), (QStringList{"2", "0", "1"}));
        QCOMPARE(db().scalar("SELECT count FROM order_details_note_tb WHERE id='n-2'").toDouble(), 0.0);
        QCOMPARE(db().count("order_details_note_tb", "id='n-3'"), 0);
        // The store's other station gets the notes stored, not the one refused.
        const QDomElement pushed = m_a2->waitFor([](const QDomElement &e) { return inNs(e, "urn:xmpp:zvorderdetailsnote"); });
        QCOMPARE(itemValues(pushed, "id"), (QStringList{ids.at(0), ids.at(1)}));
        // Asked after m_a2 has its push, so the notes have already been sent round by the time
        // m_b1 is checked for silence.
        QVERIFY(m_b1->receivesNothing(200));

        // Unlike the over-long note above, a bad count refuses the whole request. n-4 is valid and
        // comes first, yet it is not stored either, so the counts have to be checked before the
        // first write.
        const QDomElement notANumber = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%1'>"
            "<item id='n-4' order_details_id='line-1' count='1' note='y'/>"
            "<item id='n-5' order_details_id='line-1' count='abc' note='x'/></query></iq>").arg(m_s1));
        QCOMPARE(notANumber.attribute("type"), QStringLiteral("error"));
        QVERIFY(!notANumber.firstChildElement("error").firstChildElement("bad-request").isNull());
        // Rows are counted from 1 in the message: n-5 is the second item, hence row 2.
        QVERIFY(notANumber.firstChildElement("error").text().contains(QLatin1String("count of row 2 (id=n-5)")));
        QCOMPARE(db().count("order_details_note_tb", "id IN ('n-4', 'n-5')"), 0);

        // Chosen to catch a number written with Qt's default of six significant digits, which
        // would give 1.23457e+06. The reply below must say 1234567.89, while a whole count stays
        // "2" with no decimals.
        db().exec("UPDATE order_details_note_tb SET count=1234567.89 WHERE id='n-2'");
        const QDomElement got = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%1'><item id='n-2'/><item id='none'/>"
            "<item id='%2'/></query></iq>").arg(m_s1, ids.at(0)));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // attribute() gives an empty string both for a missing attribute and for an empty one, so
        // this accepts either. What it rules out is the store being repeated in the answer to a
        // get.
        QCOMPARE(query(got).attribute("store"), QString());
        // The unknown id is passed over without an error, and the found rows follow the order of
        // the request rather than that of their creation.
        QCOMPARE(itemValues(got, "id"), (QStringList{"n-2", ids.at(0)}));
        QCOMPARE(itemValues(got, "count"), (QStringList{"1234567.89", "2"}));
        QCOMPARE(itemValues(got, "note"), (QStringList{"x", "no onions"}));
    }

    // ------------------------------------------------------------ open tabs

    void openTabsKeepOnlyTheMaskedCardNumber()
    {
        // Both rows name the same order and store, which together identify a tab. The second
        // therefore replaces the first: one row is left, with the second row's pay_info and card
        // number.
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvopentab' store='%1'>"
            "<item order_id='o1' store='%1' pay_info='{\"tip\":1}' card_number='4111 1111 1111 1234' status='OPEN'/>"
            "<item order_id='o1' store='%1' pay_info='second' card_number='5500000000000004' status='OPEN'/>"
            "</query></iq>").arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Each digit but the last four becomes a star and the spaces stay where they were. A
        // number in four groups gives "**** **** **** 1234"; sixteen digits in one run give twelve
        // stars and 0004.
        QCOMPARE(itemValues(r, "card_number"), (QStringList{"**** **** **** 1234", "************0004"}));
        QCOMPARE(db().count("open_tab_tb", "order_id='o1' AND store=?", {m_s1}), 1);
        QCOMPARE(db().scalar("SELECT card_number FROM open_tab_tb WHERE order_id='o1'").toString(),
                 QStringLiteral("************0004"));
        QCOMPARE(db().scalar("SELECT pay_info FROM open_tab_tb WHERE order_id='o1'").toString(), QStringLiteral("second"));
        const QDomElement pushed = m_a2->waitFor([](const QDomElement &e) { return inNs(e, "urn:xmpp:zvopentab"); });
        // Searches the text of the whole stanza, so the full number may not turn up under another
        // attribute either.
        QVERIFY(!TestStation::toText(pushed).contains("5500000000000004"));
        QVERIFY(m_b1->receivesNothing(200));

        // The second item has no store of its own and finds nothing, although the query element
        // names one. The lookup goes by the item's order_id and store together, so one row comes
        // back and not two.
        const QDomElement got = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvopentab' store='%1'><item order_id='o1' store='%1'/>"
            "<item order_id='o1'/></query></iq>").arg(m_s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(got, "pay_info"), QStringList{"second"});
        QCOMPARE(itemValues(got, "card_number"), QStringList{"************0004"});

        // A failed write answers type error and marks the row.
        const QDomElement failed = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvopentab' store='%1'><item order_id='%2' store='%1' status='OPEN'/>"
            "</query></iq>").arg(m_s1, QString(80, 'o')));
        QCOMPARE(failed.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemValues(failed, "status"), QStringList{"ERROR"});
    }

    // ------------------------------------------------------------ print relay

    void printRelay()
    {
        // The job is addressed to one station by its full JID. The sender gets a reply of its own,
        // and the addressee gets a rebuilt stanza rather than a copy of what was sent.
        const QString a2 = m_a2->fullJid();
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvprint' json='{\"lines\":[1]}' store='%2' extra='no'>"
            "<child/></query></iq>").arg(a2, m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(r.attribute("to"), m_a1->fullJid());
        // The reply to a set carries the sender's own address in both to and from. The reply to a
        // get, further down, has no from at all.
        QCOMPARE(r.attribute("from"), m_a1->fullJid());
        QCOMPARE(query(r).attribute("json"), QString());
        // Needed beside the line above, because attribute() is empty for a missing attribute too.
        // Together they say that json is present but emptied, so the print data is not sent back
        // to the sender.
        QVERIFY(query(r).hasAttribute("json"));
        QCOMPARE(query(r).attribute("store"), m_s1);
        const QDomElement job = m_a2->waitFor([](const QDomElement &e) { return inNs(e, "urn:xmpp:zvprint"); });
        QVERIFY(!job.isNull());
        // The job keeps the id of the request, which the reply has as well, so both can be matched
        // to the same print order.
        QCOMPARE(job.attribute("id"), r.attribute("id"));
        QCOMPARE(job.attribute("type"), QStringLiteral("set"));
        QCOMPARE(job.attribute("from"), m_a1->fullJid());
        QCOMPARE(query(job).attribute("json"), QStringLiteral("{\"lines\":[1]}"));
        // Just json and store are passed on. The unknown attribute "extra" and the child element
        // of the request are dropped on the way.
        QCOMPARE(attributeNames(query(job)), (QStringList{"json", "store"}));
        QVERIFY(query(job).firstChildElement().isNull());

        // An addressee without a stream: type error.
        const QDomElement offline = m_a1->request(QStringLiteral(
            "<iq type='set' to='%1'><query xmlns='urn:xmpp:zvprint' json='x' store='%2'/></iq>")
                                                      .arg(m_server->jid("a3"), m_s1));
        QCOMPARE(offline.attribute("type"), QStringLiteral("error"));

        // Never across stores: to another store's station, or from outside the store.
        QCOMPARE(m_a1->request(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvprint' json='x' store='%2'/></iq>")
                                   .arg(m_b1->fullJid(), m_s1)).attribute("type"),
                 QStringLiteral("error"));
        QCOMPARE(m_b1->request(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvprint' json='x' store='%2'/></iq>")
                                   .arg(a2, m_s1)).attribute("type"),
                 QStringLiteral("error"));
        // Here both stations are in the same store but the query names none. A missing store is
        // refused as well, not filled in from the sender.
        QCOMPARE(m_a1->request(QStringLiteral("<iq type='set' to='%1'><query xmlns='urn:xmpp:zvprint' json='x'/></iq>")
                                   .arg(a2)).attribute("type"),
                 QStringLiteral("error"));
        QVERIFY(m_a2->receivesNothing(200));
        QVERIFY(m_b1->receivesNothing(0));

        // A get is answered at once and forwards nothing.
        const QDomElement got = m_a1->request(QStringLiteral(
            "<iq type='get' to='%1'><query xmlns='urn:xmpp:zvprint' json='x' store='%2'/></iq>").arg(a2, m_s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QVERIFY(!got.hasAttribute("from"));
        QCOMPARE(query(got).attribute("json"), QString());
        QVERIFY(m_a2->receivesNothing(200));
    }

    // ------------------------------------------------------------ caller id and transfers

    void callerIdRows()
    {
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvcallerid' store='%1'>"
            "<item status='RING' number='555-0100' name='Ann' kind='IN' bjid='%1' created_on='2024-01-02 10:00:00'/>"
            "<item number='555-0101' bjid='%1'/></query></iq>").arg(m_s1));
        // The second row has no status (NOT NULL): type error, marked, the first stored.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(query(r).attribute("store"), m_s1);
        QCOMPARE(itemValues(r, "status"), (QStringList{"RING", "ERROR"}));
        // The first row was sent without an id. The one made up for it is kept, because the update
        // and the get below address the row by it.
        const QString id = itemValues(r, "id").at(0);
        QVERIFY(id.startsWith('{'));
        const QDomElement pushed = m_a2->waitFor([](const QDomElement &e) { return inNs(e, "urn:xmpp:zvcallerid"); });
        QCOMPARE(pushed.attribute("type"), QStringLiteral("result"));
        // The push holds the stored row alone, while the reply to the sender also lists the failed
        // one.
        QCOMPARE(itemValues(pushed, "status"), QStringList{"RING"});
        QVERIFY(m_b1->receivesNothing(200));

        // The kind stays as created.
        m_a1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcallerid' store='%1'>"
                                     "<item id='%2' status='DONE' number='555-0199' kind='OUT' bjid='%1'/></query></iq>")
                          .arg(m_s1, id));
        const QVariantMap row = db().rows("SELECT * FROM callerid_tb WHERE id=?", {id}).value(0);
        QCOMPARE(row.value("kind").toString(), QStringLiteral("IN"));
        QCOMPARE(row.value("number").toString(), QStringLiteral("555-0199"));

        const QDomElement got = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvcallerid'><item id='%1'/><item id='none'/></query></iq>").arg(id));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // The request named no store, yet the reply has the attribute. The transfer replies leave
        // it out, so the two row types cannot share one expectation.
        QVERIFY(query(got).hasAttribute("store"));
        QCOMPARE(itemValues(got, "status"), QStringList{"DONE"});
    }

    void transferRows()
    {
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtransfer'>"
            "<item id='t-1' bjid='%1' target='%2' amount='12.5' action='MOVE' status='NEW'/></query></iq>")
                                                .arg(m_s1, m_server->jid("a2")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!query(r).hasAttribute("store"));
        // Sent with the same id, so it updates t-1. The status moves from NEW to DONE, while the
        // action keeps the MOVE it was created with even though UNDO is sent.
        m_a1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtransfer'>"
                                     "<item id='t-1' bjid='%1' action='UNDO' status='DONE'/></query></iq>").arg(m_s1));
        QCOMPARE(db().scalar("SELECT action FROM transfer_tb WHERE id='t-1'").toString(), QStringLiteral("MOVE"));
        QCOMPARE(db().scalar("SELECT status FROM transfer_tb WHERE id='t-1'").toString(), QStringLiteral("DONE"));
        // Transfers are not pushed, not even to the station named as target. It learns of one by
        // asking with a get, as it does next.
        QVERIFY(m_a2->receivesNothing(200));
        const QDomElement got = m_a2->request("<iq type='get'><query xmlns='urn:xmpp:zvtransfer'><item id='t-1'/></query></iq>");
        QCOMPARE(itemValues(got, "status"), QStringList{"DONE"});
        // Another store's station finds no transfer under that id.
        const QDomElement theirs = m_b1->request("<iq type='get'><query xmlns='urn:xmpp:zvtransfer'><item id='t-1'/></query></iq>");
        // An id held by another store is no error: the answer is a plain result without rows, so
        // it does not tell that the id exists.
        QCOMPARE(theirs.attribute("type"), QStringLiteral("result"));
        QVERIFY(itemValues(theirs, "id").isEmpty());
    }

    // ------------------------------------------------------------ status events

    void statusEvents()
    {
        // The middle row has a status of 150 characters and cannot be stored. The rows on either
        // side of it are still written, although the reply as a whole has type error.
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderstatus' store='%1'>"
            "<item order_id='o1' status='COOKING' jid='%2' station='k1' name='n' value='v' store='%1' "
            "time_stamp='2020-01-05 13:45:00'/>"
            "<item id='ev-2' order_id='o1' status='%3' store='%1'/>"
            "<item id='ev-3' order_id='o1' status='DONE' store='%1' time_stamp='2020-01-05T13:45:00'/></query></iq>")
                                                .arg(m_s1, m_server->jid("a1"), QString(150, 's')));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!r.hasAttribute("from"));
        const QStringList ids = itemValues(r, "id");
        // A failed event is missing from the reply, where notes and caller-id rows are listed and
        // marked ERROR. Three rows sent and one refused leave two ids: the made-up one and ev-3.
        QCOMPARE(ids.size(), 2);
        QCOMPARE(ids.at(0).size(), 38);
        QCOMPARE(ids.at(1), QStringLiteral("ev-3"));
        // Stamped with the time of writing; the client's time kept apart.
        QVERIFY(!db().scalar("SELECT created_on FROM order_status_tb WHERE id=?", {ids.at(0)}).isNull());
        // The client's time in the form with 'T' is the same time.
        QCOMPARE(db().scalar("SELECT client_time_stamp FROM order_status_tb WHERE id='ev-3'").toDateTime(),
                 QDateTime(QDate(2020, 1, 5), QTime(13, 45)));
        const QDomElement pushed = m_a2->waitFor([](const QDomElement &e) { return inNs(e, "urn:xmpp:zvorderstatus"); });
        QCOMPARE(itemValues(pushed, "id"), ids);
        QVERIFY(m_b1->receivesNothing(200));

        // Four items are asked for, but the first id appears twice and one id is unknown, so two
        // rows come back. A repeated id is answered once here; the reasons below answer it each
        // time.
        const QDomElement got = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderstatus'><item id='%1'/><item id='ev-3'/><item id='%1'/>"
            "<item id='none'/></query></iq>").arg(ids.at(0)));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(got, "id").size(), 2);
        // time_stamp is the client's own time, written with a space between date and time. That
        // holds for ev-3 too, which was sent in the form with 'T'.
        QCOMPARE(itemValues(got, "time_stamp"), (QStringList{"2020-01-05 13:45:00", "2020-01-05 13:45:00"}));
        // Another store's station finds no event under that id.
        const QDomElement theirs = m_b1->request("<iq type='get'><query xmlns='urn:xmpp:zvorderstatus'><item id='ev-3'/></query></iq>");
        QCOMPARE(theirs.attribute("type"), QStringLiteral("result"));
        QVERIFY(itemValues(theirs, "id").isEmpty());
    }

    // ------------------------------------------------------------ reasons

    void reasons()
    {
        const QDomElement r = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderreason' store='%1'>"
            "<item reason='Cold food' store='%1' status='ACTIVE'/><item reason='Late' store='%1'/>"
            "<item reason='%2' store='%1'/></query></iq>").arg(m_s1, QString(600, 'r')));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Reason ids are numbers handed out by the server, so this relies on no reason having been
        // added before. The third reason, 600 characters long, fails and is missing from the
        // reply.
        QCOMPARE(itemValues(r, "id"), (QStringList{"1", "2"}));
        QCOMPARE(query(r).attribute("store"), m_s1);
        const QDomElement pushed = m_a2->waitFor([](const QDomElement &e) { return inNs(e, "urn:xmpp:zvorderreason"); });
        QCOMPARE(itemValues(pushed, "id"), (QStringList{"1", "2"}));

        // An id that is no number is refused, nothing of the request stored.
        const QDomElement badId = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderreason' store='%1'><item reason='Noisy' store='%1'/>"
            "<item id='abc' reason='bad id' store='%1'/></query></iq>").arg(m_s1));
        QCOMPARE(badId.attribute("type"), QStringLiteral("error"));
        QVERIFY(badId.firstChildElement("error").text().contains(QLatin1String("id of row 2 (id=abc) is not a whole number")));
        // 'Noisy' was a valid first row. It is not stored because the ids are checked before the
        // first write.
        QCOMPARE(db().count("order_reason_tb", "reason IN ('Noisy', 'bad id')"), 0);

        const QDomElement ok = m_a1->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvorderreason' store='%1'><item id='1' reason='Too cold' store='%1'/>"
            "</query></iq>").arg(m_s1));
        // A reason set that succeeds is answered with type set, whereas open tabs and transfers
        // answer result. A client waiting for result would miss it.
        QCOMPARE(ok.attribute("type"), QStringLiteral("set"));
        QCOMPARE(itemValues(ok, "id"), QStringList{"1"});
        QCOMPARE(db().scalar("SELECT reason FROM order_reason_tb WHERE id=1").toString(), QStringLiteral("Too cold"));

        const QDomElement got = m_a2->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderreason' store='%1'><item id='2'/><item id='2'/><item id='9'/>"
            "</query></iq>").arg(m_s1));
        // The id asked for twice gives two rows, and the unknown 9 gives none.
        QCOMPARE(itemValues(got, "reason"), (QStringList{"Late", "Late"}));
        QCOMPARE(query(got).attribute("store"), m_s1);
        // Id 1 belongs to the first store. A station of the other store may not take it over by
        // sending the id with its own store, and the row must still name m_s1 afterwards.
        QCOMPARE(m_b1->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorderreason' store='%1'>"
                                              "<item id='1' reason='stolen' store='%1'/></query></iq>").arg(m_s2))
                     .attribute("type"),
                 QStringLiteral("error"));
        QCOMPARE(db().scalar("SELECT store FROM order_reason_tb WHERE id=1").toString(), m_s1);
    }

    // ------------------------------------------------------------ id searches

    void idSearches_data()
    {
        // attrs become the attributes of the query element, and keyAttr is the item attribute to
        // read from the reply. keys and replyAttrs must be listed in sorted order, because
        // idSearches() compares them with sorted lists. The values of each newRow() have to follow
        // the order of these columns.
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QVariantMap>("attrs");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("keyAttr");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("replyAttrs");

        const QStringList plain{"sql"};
        const QStringList period{"end", "sql", "start"};
        const QString inside = "2024-01-01 00:00:00", outside = "2024-02-01 00:00:00";
        // The store is written out here and in the rows seeded by idSearches(), so the two have to
        // be changed together.
        QTest::newRow("orders") << "urn:xmpp:zvordersearch"
                                << QVariantMap{{"sql", "SELECT order_id FROM order_tb WHERE store='s1@zorvik'"}}
                                << "result" << "order_id" << QStringList{"so-1", "so-2"} << period;
        // so-1 was created on 15 January and so-2 on 15 February, so a period covering January
        // leaves so-1 alone.
        QTest::newRow("orders in period")
            << "urn:xmpp:zvordersearch"
            << QVariantMap{{"sql", "SELECT order_id FROM order_tb WHERE store='s1@zorvik'"},
                           {"start", "2024-01-01 00:00:00"}, {"end", "2024-01-31 23:59:59"}}
            << "result" << "order_id" << QStringList{"so-1"} << period;
        QTest::newRow("orders, one bound only")
            << "urn:xmpp:zvordersearch"
            << QVariantMap{{"sql", "SELECT order_id FROM order_tb WHERE store='s1@zorvik'"}, {"start", inside}}
            << "result" << "order_id" << QStringList{"so-1", "so-2"} << period;
        // The order search reads a column named order_id. Under the alias id both rows are still
        // found, but their items have no order_id, which reads as two empty keys.
        QTest::newRow("orders, id column only")
            << "urn:xmpp:zvordersearch" << QVariantMap{{"sql", "SELECT order_id AS id FROM order_tb WHERE store='s1@zorvik'"}}
            << "result" << "order_id" << QStringList{"", ""} << period;
        QTest::newRow("orders, empty sql") << "urn:xmpp:zvordersearch" << QVariantMap{} << "result" << "order_id"
                                           << QStringList{} << period;
        // A period with no statement to apply it to is an error, while no attributes at all gives
        // an empty result. The empty lists are not compared, since idSearches() stops after the
        // type of an error reply.
        QTest::newRow("orders, period alone fails")
            << "urn:xmpp:zvordersearch" << QVariantMap{{"start", inside}, {"end", outside}} << "error" << "order_id"
            << QStringList{} << QStringList{};
        QTest::newRow("lines in period")
            << "urn:xmpp:zvorderdetailssearch"
            << QVariantMap{{"sql", "SELECT id FROM order_detail_tb WHERE store='s1@zorvik'"},
                           {"start", "2024-01-01 00:00:00"}, {"end", "2024-01-31 23:59:59"}}
            << "result" << "id" << QStringList{"sl-1"} << period;
        // Narrowed to ss-1 so that events left in this store by statusEvents() cannot change the
        // expected keys.
        QTest::newRow("status") << "urn:xmpp:zvorderstatussearch"
                                << QVariantMap{{"sql", "SELECT id FROM order_status_tb WHERE store='s1@zorvik' AND id='ss-1'"}}
                                << "result" << "id" << QStringList{"ss-1"} << plain;
        QTest::newRow("notes") << "urn:xmpp:zvorderdetailsnotesearch"
                               << QVariantMap{{"sql", "SELECT id FROM order_details_note_tb WHERE note='search me'"}}
                               << "result" << "id" << QStringList{"sn-1"} << plain;
        // The tab table has order_id but this search answers with id, hence the alias. The order
        // search needs the opposite, the plain column name.
        QTest::newRow("open tabs") << "urn:xmpp:zvopentabsearch"
                                   << QVariantMap{{"sql", "SELECT order_id AS id FROM open_tab_tb WHERE store='s1@zorvik' AND order_id='st-1'"}}
                                   << "result" << "id" << QStringList{"st-1"} << plain;
        // The period lies in the year 2000 and the row is found all the same. The reply still
        // carries empty start and end attributes.
        QTest::newRow("reasons, period not applied")
            << "urn:xmpp:zvorderreasonsearch"
            << QVariantMap{{"sql", "SELECT id FROM order_reason_tb WHERE store='s1@zorvik' AND id=77"},
                           {"start", "2000-01-01 00:00:00"}, {"end", "2000-01-02 00:00:00"}}
            << "result" << "id" << QStringList{"77"} << period;
        // In this search sql is a WHERE clause rather than a whole statement, so sending nothing
        // returns the caller-id rows unfiltered.
        QTest::newRow("caller id, all") << "urn:xmpp:zvcalleridsearch" << QVariantMap{} << "result" << "id"
                                        << QStringList{"sc-1", "sc-2"} << QStringList{"end", "sql", "start", "tail"};
        // The clause, the period and the tail end up in one statement. sc-1 is from June 2023,
        // before the period, which leaves sc-2. The tail brings its own leading blank.
        QTest::newRow("caller id, clause, period and tail")
            << "urn:xmpp:zvcalleridsearch"
            << QVariantMap{{"sql", "WHERE bjid='s1@zorvik'"}, {"start", "2024-01-01 00:00:00"},
                           {"end", "2024-12-31 00:00:00"}, {"tail", " ORDER BY id DESC LIMIT 1"}}
            << "result" << "id" << QStringList{"sc-2"} << QStringList{"end", "sql", "start", "tail"};
        // Without a clause the period is the statement's WHERE.
        QTest::newRow("caller id, period without clause")
            << "urn:xmpp:zvcalleridsearch"
            << QVariantMap{{"start", "2024-01-01 00:00:00"}, {"end", "2024-12-31 00:00:00"}} << "result" << "id"
            << QStringList{"sc-2"} << QStringList{"end", "sql", "start", "tail"};
    }
    void idSearches()
    {
        QFETCH(QString, ns);
        QFETCH(QVariantMap, attrs);
        QFETCH(QString, type);
        QFETCH(QString, keyAttr);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, replyAttrs);
        // This function runs once per data row, so the flag keeps the rows from being inserted
        // again. Seeding on the first run, whichever row that is, also lets a single data row be
        // run on its own.
        static bool seeded = false;
        if (!seeded) {
            seeded = true;
            db().exec("INSERT INTO order_tb (order_id, store, open, sequence, created_on) VALUES "
                      "('so-1', 's1@zorvik', 0, 9001, '2024-01-15 12:00:00'), ('so-2', 's1@zorvik', 0, 9002, '2024-02-15 12:00:00')");
            db().exec("INSERT INTO order_detail_tb (id, store, created_on) VALUES "
                      "('sl-1', 's1@zorvik', '2024-01-10 08:00:00'), ('sl-2', 's1@zorvik', '2024-03-10 08:00:00')");
            db().exec("INSERT INTO order_status_tb (id, store) VALUES ('ss-1', 's1@zorvik')");
            // The note names no store; it is tied to s1@zorvik through its line sl-1.
            db().exec("INSERT INTO order_details_note_tb (id, order_details_id, note) VALUES ('sn-1', 'sl-1', 'search me')");
            db().exec("INSERT INTO open_tab_tb (order_id, store, card_number) VALUES ('st-1', 's1@zorvik', '****1234')");
            db().exec("INSERT INTO order_reason_tb (id, store) VALUES (77, 's1@zorvik')");
            // "caller id, all" has no filter, so a row left by callerIdRows() would show up among
            // its keys.
            db().exec("DELETE FROM callerid_tb");
            db().exec("INSERT INTO callerid_tb (id, status, bjid, created_on) VALUES "
                      "('sc-1', 'A', 's1@zorvik', '2023-06-01 00:00:00'), ('sc-2', 'A', 's1@zorvik', '2024-06-01 00:00:00')");
        }
        QMap<QString, QString> a;
        for (auto it = attrs.begin(); it != attrs.end(); ++it)
            a.insert(it.key(), it.value().toString());
        const QDomElement r = m_a1->request(searchXml(ns, a));
        QCOMPARE(r.attribute("type"), type);
        if (type != QLatin1String("result"))
            return;
        QCOMPARE(r.attribute("to"), m_a1->fullJid());
        QVERIFY(!r.hasAttribute("from"));
        QCOMPARE(attributeNames(query(r)), replyAttrs);
        QCOMPARE(query(r).attribute("sql"), QString());
        QStringList got = itemValues(r, keyAttr);
        // Without ORDER BY the database may return rows in any order, so the keys are sorted
        // first. The row with a tail asks for an order of its own and is compared as received.
        if (QTest::currentDataTag() != QLatin1String("caller id, clause, period and tail"))
            got.sort();
        QCOMPARE(got, keys);
        // An empty key must be left out of the item, not sent as an empty attribute. The two items
        // of "orders, id column only" are the case where both sides are false.
        for (const QDomElement &e : items(r))
            QCOMPARE(e.hasAttribute(keyAttr), !e.attribute(keyAttr).isEmpty());
        // Only the line search repeats the period.
        if (ns == QLatin1String("urn:xmpp:zvorderdetailssearch"))
            QCOMPARE(query(r).attribute("start"), attrs.value("start").toString());
        else if (replyAttrs.contains("start"))
            QCOMPARE(query(r).attribute("start"), QString());
    }
};

// The stations need an event loop for their network traffic but no windows, so a QCoreApplication
// is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestOrderCompanions)
#include "tst_ordercompanions.moc"
