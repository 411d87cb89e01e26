// Every answer of type error says why: an <error> element with a defined
// condition and a text in the words of the log line. One row per refusal or
// failure road of each family (the entity frame, id searches, orders, users,
// reports, stored reports, entity time), sent by real stations to a real
// server; the query of the answer stays where it was. The send path adds an
// internal-server-error to an error answer that carries no reason.
//
// Also here: what a period that is no date, a report that names no store and
// a report naming an empty store are answered, and a get that asks for the
// same row twice.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <QXmppIq.h>

#include "logcapture.h"
#include "server/inbandserver.h"
#include "frame/shandler.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
using zvstanza::query;

// A stanza written exactly as given, empty attributes included (the
// library's own writer leaves them out; other clients send them).
class LiteralStanza : public QXmppStanza
{
public:
    // The element is a shared handle to the caller's node, not a deep copy, so the id must be set
    // on it before the stanza is sent.
    explicit LiteralStanza(const QDomElement &e) : m_element(e) {}
    void toXml(QXmlStreamWriter *writer) const override { write(writer, m_element); }

private:
    // Walks the tree depth first. The document is parsed without namespace processing, so xmlns is
    // an ordinary attribute here and is copied like the others, which keeps the query in its
    // namespace.
    static void write(QXmlStreamWriter *writer, const QDomElement &e)
    {
        writer->writeStartElement(e.tagName());
        const QDomNamedNodeMap attrs = e.attributes();
        for (int i = 0; i < attrs.count(); ++i) {
            const QDomAttr a = attrs.item(i).toAttr();
            writer->writeAttribute(a.name(), a.value());
        }
        // Only child elements are followed, so text between tags is not sent. The requests in
        // these tests carry their values in attributes.
        for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
            write(writer, c);
        writer->writeEndElement();
    }
    QDomElement m_element;
};
}

// All tests share one server and its database, and rows that one test inserts stay for the next.
// Qt runs the slots in the order they are declared, and nothingStoredUnderNoStore depends on that:
// it looks at what the requests of reasons left behind.
class TestErrorAnswers : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    // Set by m_stores.start() in initTestCase and not deleted here; cleanupTestCase ends the
    // server through m_stores.stop().
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr; // station of s1
    TestStation *m_op = nullptr; // operator
    QString m_s1, m_s2;

    // Fills the placeholders of a request with the addresses of this run. The closing brace is
    // part of each pattern, so {T1} does not match inside {T1U} and the order of the replacements
    // does not matter. The text is taken by value because replace() changes it in place.
    QString sub(QString text) const
    {
        text.replace(QLatin1String("{S1}"), m_s1);
        text.replace(QLatin1String("{S2}"), m_s2);
        text.replace(QLatin1String("{T1}"), m_server->jid("t1"));
        // The whole address in capitals, for the rows which check that a till is recognised
        // however its address is spelt.
        text.replace(QLatin1String("{T1U}"), m_server->jid("t1").toUpper());
        text.replace(QLatin1String("{T2}"), m_server->jid("t2"));
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The lock wait of 2 seconds matters to failedStoreLookUpIsAFailure: the server has to
        // give up on a held table and answer while the lock is still in place.
        m_server = m_stores.start(StoreTills::Plan()
                                      .operators({"op"})
                                      .setting("database_lock_wait_seconds", 2)
                                      .accounts({"op"})
                                      .store("s1", {"t1"})
                                      .store("s2", {"t2"})
                                      .logins({{&m_t1, "t1"}, {&m_op, "op"}}));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase() { m_stores.stop(); }

    // `request` from t1 (or the operator), the condition and a piece of
    // the text the answer must carry, the namespace its query keeps.
    void reasons_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("text");
        // 300 letters, more than the columns written by the rows that use it can hold, so the
        // database itself refuses the value.
        const QString tooLong(300, QLatin1Char('x'));

        // The entity frame.
        QTest::newRow("frame: get of another store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvi18n' store='{S2}'><item store='{S2}'/></query></iq>"
            << "forbidden" << "store access refused";
        // Neither the query nor the item names a store. For this write that is a malformed request
        // (bad-request), not a question of access.
        QTest::newRow("frame: row of no store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvi18n'><item path='p' name='n' language='fr' value='v'/></query></iq>"
            << "bad-request" << "a row names no store";
        // The query names a store but the row's own store is empty. The query's store must not be
        // filled in for it silently: the row is refused.
        QTest::newRow("frame: menu document of an empty store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='{S1}'><item id='m1' kind='K' rows='x' "
                       "store=''/></query></iq>"
            << "bad-request" << "a row names no store";
        QTest::newRow("frame: open tab of an empty store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvopentab' store='{S1}'><item order_id='o1' pay_info='p' "
                       "store='' status='OPEN'/></query></iq>"
            << "bad-request" << "a row names no store";
        // arg() puts the long name in for %1 while the row is built; {S1} is left alone and filled
        // in later by sub().
        QTest::newRow("frame: value too long")
            << "t1" << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvversion' store='{S1}'><item table_name='%1' "
                                      "bjid='{S1}' status='v' version='3'/></query></iq>").arg(tooLong)
            << "bad-request" << "Data too long";
        // The reason names the column, the row counted from 1, its id and the value itself, so
        // that a station sending many rows can tell which one to correct.
        QTest::newRow("frame: order reason id not a number")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvorderreason' store='{S1}'><item id='k1' reason='text' "
                       "store='{S1}' status='ACTIVE'/></query></iq>"
            << "bad-request" << "value refused: id of row 1 (id=k1) is not a whole number: 'k1'";
        // Room and table are both unknown, so the database's foreign key refuses the row. Its
        // words are passed on, and the condition is item-not-found, as in the "missing parent" row
        // of statementConditions.
        QTest::newRow("frame: row naming a missing row")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvroomtable' store='{S1}'><item room_id='no-room' "
                       "table_id='no-table' store='{S1}' status='1'/></query></iq>"
            << "item-not-found" << "foreign key constraint fails";
        // The one row asked for does not exist, so the answer is an error. In sameRowTwice a
        // missing id among cards that are found is merely left out of the result.
        QTest::newRow("frame: row asked for is missing")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvvoucher' store='{S1}'><item id='nosuch'/></query></iq>"
            << "item-not-found" << "not found: voucher_tb nosuch";
        // A version get without a store is forbidden, whereas the write without a store above is a
        // bad-request.
        QTest::newRow("version get naming no store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvversion'><item table_name='x'/></query></iq>"
            << "forbidden" << "store access refused: no store named";
        // The till belongs to the store, yet that is not enough to make itself an owner: only the
        // store, an existing owner or an operator may do so.
        QTest::newRow("owner row by a station of the store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvstore'><item owner='{T1}' store='{S1}' "
                       "status='ACTIVE'/></query></iq>"
            << "forbidden" << "owner row refused: owners are named by the store, one of its owners or an operator";
        // The reason expected here can only come about if the store named is compared with the
        // sender without regard to case. Otherwise the capitals would look like some other store.
        QTest::newRow("frame: a till's own account as the store, in capitals")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvi18n' store='{T1U}'><item store='{T1U}' path='p' "
                       "name='n' language='fr' value='v'/></query></iq>"
            << "forbidden" << "the store named is the sender's own account";
        QTest::newRow("frame: operator-only write")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvglobalgateway'><item id='g1' status='ACTIVE'/></query></iq>"
            << "forbidden" << "operator only";

        // Id searches.
        QTest::newRow("search: refused by the guard")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvordersearch' sql='SELECT gid FROM user_tb'/></iq>"
            << "not-acceptable" << "refused:";
        // The escaped signs become <> when the request is parsed. The expected text ends at the
        // opening quote, so the name the database gives to the clause does not matter.
        QTest::newRow("search: statement fails")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvversionsearch' sql=\"SELECT id FROM version_tb WHERE id &lt;&gt; ''\"/></iq>"
            << "bad-request" << "search failed: Unknown column 'id' in '";
        // The end is a proper date and only the start is not, so the reason has to name the right
        // one of the two.
        QTest::newRow("search: period not a date")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvordersearch' sql=\"WHERE store='{S1}'\" "
                       "start='12/12/2026 00:00:00' end='2026-12-12 23:59:59'/></iq>"
            << "bad-request" << "start is not a date";

        // Orders and accounts.
        QTest::newRow("order: another store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S2}'><item order_id='x1' store='{S2}'/></query></iq>"
            << "forbidden" << "store access refused";
        // The same rule as in the entity frame: an order row with an empty store does not inherit
        // the store of the query.
        QTest::newRow("order: row of no store under the query's store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S1}'><item order_id='x2' store=''/></query></iq>"
            << "bad-request" << "a row names no store";
        QTest::newRow("order line: row of an empty store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='{S1}'><item id='l9' order_id='x2' "
                       "store=''/></query></iq>"
            << "bad-request" << "a row names no store";
        // The account belongs to the second store, so a till of the first may not change it. The
        // passcode sent along must not come back in the answer, which reasons() checks for each
        // row.
        QTest::newRow("user: account of another store")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvuser'><item bjid='{T2}' passcode='secret-pass'/></query></iq>"
            << "forbidden" << "account change refused";
        // The full name of 307 characters (300 letters and a suffix of 7) is expected back, so the
        // reason is not shortened. The database names its own column, gid, though the stanza's
        // attribute is bjid.
        QTest::newRow("user: account name longer than its column")
            << "t1" << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'><item bjid='%1@zorvik' "
                                      "passcode='secret-pass'/></query></iq>").arg(tooLong)
            << "bad-request" << "error writing account " + tooLong + "@zorvik: Data too long for column 'gid'";
        // A password of one letter leaves the database's words as they are.
        QTest::newRow("user: account name longer than its column, a short password")
            << "t1" << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'><item bjid='%1@zorvik' "
                                      "passcode='a'/></query></iq>").arg(tooLong)
            << "bad-request" << "error writing account " + tooLong + "@zorvik: Data too long for column 'gid'";
        // The database's words keep the column's name, however it spells
        // "column".
        QTest::newRow("user: account without a name")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvuser'><item passcode='secret-pass'/></query></iq>"
            << "bad-request" << "error writing account : Column 'gid' cannot be null";
        // A get of an unknown account is answered with an error that names it, not with an empty
        // result.
        QTest::newRow("user: no such account")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvuser'><item bjid='nobody@zorvik'/></query></iq>"
            << "item-not-found" << "not found: account nobody@zorvik";

        // Reports.
        QTest::newRow("order report: another store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='' end='' store='{S2}' kind=''/></iq>"
            << "forbidden" << "store access refused";
        // The start lacks its seconds. A time cut short counts as no date and is not completed
        // with zeros.
        QTest::newRow("order report: start not a date")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='2026-12-12 00:00' "
                       "end='2026-12-12 23:59:59' store='{S1}' kind=''/></iq>"
            << "bad-request" << "start is not a date";
        // The start is valid here, so the refusal has to come from the check of the end.
        QTest::newRow("item sales: end not a date")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderdetailreport' sql='' start='2026-12-12 00:00:00' "
                       "end='tomorrow' store='{S1}'/></iq>"
            << "bad-request" << "end is not a date";
        // No store is named anywhere, neither as an attribute nor in the sql, which is empty. The
        // valid period keeps the date checks from answering first.
        QTest::newRow("payment report: no store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' sql='' request='' start='2024-05-01 00:00:00' "
                       "end='2024-05-02 00:00:00'/></iq>"
            << "bad-request" << "no store";
        QTest::newRow("task log report: no store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvtasklogreport' sql='' start='2024-05-01 00:00:00' "
                       "end='2024-05-02 00:00:00'/></iq>"
            << "bad-request" << "no store";
        // This report finds its store in the WHERE text, not in an attribute. With the store
        // accepted, the statement runs and fails on the unknown column. The empty start and end
        // are allowed and set no bound.
        QTest::newRow("payment report: statement fails")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' sql=\"WHERE store='{S1}' AND nosuch=1\" "
                       "request='' start='' end=''/></iq>"
            << "bad-request" << "report failed: Unknown column 'nosuch' in '";
        // An empty store attribute is refused to a station. The very same query sent by the
        // operator is answered with a result in operatorReadsNoStore.
        QTest::newRow("item sales: empty store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderdetailreport' sql='' start='' end='' store=''/></iq>"
            << "forbidden" << "store access refused: no store named";
        // The totals kind is checked apart from the plain report, so that an empty store is not
        // read as the sum over all stores.
        QTest::newRow("order report totals: empty store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='2024-05-01 00:00:00' "
                       "end='2024-05-02 00:00:00' store='' kind='TOTAL'/></iq>"
            << "forbidden" << "store access refused: no store named";
        QTest::newRow("stored reports: empty store")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvreport' store=''><item request='{}'/></query></iq>"
            << "forbidden" << "store access refused: no store named";
        // A till's own account is no store, even though it is the sender's own address. The
        // refusal says so, where an empty report would look like a day without sales.
        QTest::newRow("order report totals under the till's own account")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='2024-05-01 00:00:00' "
                       "end='2024-05-02 00:00:00' store='{T1}' kind='TOTAL'/></iq>"
            << "forbidden" << "report refused: the store named is the sender's own account";
        QTest::newRow("order report under the till's own account, in capitals")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='' end='' store='{T1U}' kind=''/></iq>"
            << "forbidden" << "report refused: the store named is the sender's own account";
        QTest::newRow("stored reports under the till's own account")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvreport' store='{T1}'><item request='{}'/></query></iq>"
            << "forbidden" << "report refused: the store named is the sender's own account";
        // Sends the same request as the first row of the reports but looks for the full reason,
        // which tells a station outside the store apart from one that named no store.
        QTest::newRow("order report: another store, not a store of the sender")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='' end='' store='{S2}' kind=''/></iq>"
            << "forbidden" << "store access refused: the sender does not belong to the store";
        // Even a job that a station sends to itself needs a store, since the relay is judged by
        // the store named.
        QTest::newRow("print job without a store")
            << "t1" << "<iq type='set' to='{T1}'><query xmlns='urn:xmpp:zvprint' json='{}'/></iq>"
            << "forbidden" << "print relay refused: no store named";
        // The sender does belong to the store named, so this refusal rests on the addressee alone.
        QTest::newRow("print job to a station of another store")
            << "t1" << "<iq type='set' to='{T2}'><query xmlns='urn:xmpp:zvprint' store='{S1}' json='{}'/></iq>"
            << "forbidden" << "print relay refused: the addressee does not belong to the store named";
        // A comma is no decimal point: '4,50' is refused and not stored as 4 or 450. The reason
        // gives the column, the row and its id.
        QTest::newRow("frame: value its column cannot hold")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvcash' store='{S1}'><item id='v1' store='{S1}' "
                       "cash_in='4,50'/></query></iq>"
            << "bad-request" << "value refused: cash_in of row 1 (id=v1) is not a number";
        QTest::newRow("stored reports: request not JSON")
            << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvreport' store='{S1}'><item request='no json'/></query></iq>"
            << "bad-request" << "no JSON object";
        // The same stanza is a report request as a get and a control command as a set. The station
        // may use its own store for the first, but not the second.
        QTest::newRow("report control by a station")
            << "t1" << "<iq type='set'><query xmlns='urn:xmpp:zvreport' store='{S1}'><item request='{}'/></query></iq>"
            << "forbidden" << "operator accounts only";

        // Server time.
        QTest::newRow("entity time: a set")
            << "t1" << "<iq type='set'><time xmlns='urn:xmpp:time'/></iq>" << "bad-request" << "only a get";
    }
    void reasons()
    {
        QFETCH(QString, sender);
        QFETCH(QString, request);
        QFETCH(QString, condition);
        QFETCH(QString, text);
        TestStation *st = sender == QLatin1String("op") ? m_op : m_t1;
        // Capturing has to start before the request goes out, or the server's log line for it
        // could be missed.
        LogCapture log;
        QDomDocument doc;
        // Parsed without namespace processing, so xmlns stays readable as an attribute both for
        // LiteralStanza and for the last check of this test.
        QVERIFY(doc.setContent(sub(request)));
        QDomElement sent = doc.documentElement();
        // The id is made from the row's name, so each answer can be told from those of other rows:
        // "frame: row of no store" gives "err-frame:-row-of-no-store".
        const QString id = QStringLiteral("err-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        sent.setAttribute(QStringLiteral("id"), id);
        LiteralStanza literal(sent);
        QVERIFY(st->client()->sendPacket(literal));
        // Waits by id alone and not by type, so that a request wrongly granted shows up as a wrong
        // type instead of as no answer.
        const QDomElement reply = st->waitFor([&id](const QDomElement &e) { return e.attribute("id") == id; });
        QVERIFY2(!reply.isNull(), "no answer");
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        const QString why = zvstanza::errorText(reply);
        // The failure message carries both the condition and the text, since the text usually
        // shows which other check answered first.
        QVERIFY2(zvstanza::errorCondition(reply) == condition, qPrintable(zvstanza::errorCondition(reply) + QStringLiteral(": ") + why));
        QVERIFY2(why.contains(text), qPrintable(why));
        // The reason is the log line's: some line holds the answer's words
        // (a station's own statement text aside, which the log keeps).
        const QString head = why.left(why.indexOf(QLatin1Char(':')) > 0 ? why.indexOf(QLatin1Char(':')) : why.size());
        // Only the part before the first colon is looked for in the log: "value refused: id of row
        // 1..." is searched as "value refused". A reason without a colon, such as "operator only",
        // is searched whole.
        QVERIFY2(log.lines().join(QLatin1Char('\n')).contains(head), qPrintable(head));
        // No secret the station sent comes back in the reason.
        QVERIFY(!why.contains(QLatin1String("secret-pass")));
        // The query is where it was: the first child, in the request's namespace.
        const QDomElement q = reply.firstChildElement();
        // The reply is read with its namespaces resolved, while the request kept xmlns as a plain
        // attribute, so the two sides are read differently. Taking the first child also proves
        // that the error element comes after the query.
        QCOMPARE(q.namespaceURI(), sent.firstChildElement().attribute(QStringLiteral("xmlns")));
    }

    // Nothing of the refused writes was stored under no store.
    void nothingStoredUnderNoStore()
    {
        // Looks at the tables behind the refused rows. NULL needs its own test, because in SQL a
        // comparison with '' is not true for it.
        TestDatabase &db = m_server->database();
        for (const char *table : {"menurows_tb", "open_tab_tb", "order_tb", "order_detail_tb", "i18n_tb"})
            QCOMPARE(db.count(QString::fromLatin1(table), "store = '' OR store IS NULL"), 0);
    }

    // An operator reads the rows of no store as before.
    void operatorReadsNoStore()
    {
        const QDomElement r = m_op->request(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderdetailreport' sql='' start='' end='' store=''/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
    }

    // An empty period keeps its meaning: no bound.
    void emptyPeriodIsNoBound()
    {
        // The counterpart of the refused dates: empty start and end are valid and must not be
        // answered with "not a date".
        const QDomElement r = m_t1->request(sub(
            "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='' end='' store='{S1}' kind=''/></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
    }

    // A mistyped date never widens a report: the same day written as a date
    // and written otherwise answer a total and a refusal.
    void mistypedDateIsRefusedNotWidened()
    {
        // One order lies the day before the 12th and one the day after, so a report on the 12th
        // must count neither. If neither bound held, the total would be 9.5 + 10.3 = 19.8, the
        // figure looked for below.
        QVERIFY(m_server->database().exec(
            "INSERT INTO order_tb (order_id, price_with_tax, store, status, open, kind, created_on) VALUES "
            "('w1', 9.5, ?, 'PAID', 0, 'DINE_IN', '2026-12-11 10:00:00'), "
            "('w2', 10.3, ?, 'PAID', 0, 'DINE_IN', '2026-12-13 10:00:00')",
            {m_s1, m_s1}));
        // Only the start varies between the calls; end and store stay the same. Any difference
        // between the answers therefore comes from how the start was read.
        auto report = [this](const QString &start) {
            return m_t1->request(sub(QStringLiteral(
                "<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' start='%1' end='2026-12-12 23:59:59' "
                "store='{S1}' kind=''/></iq>").arg(start)));
        };
        const QDomElement good = report(QStringLiteral("2026-12-12 00:00:00"));
        QCOMPARE(good.attribute("type"), QStringLiteral("result"));
        // Checks that the report really holds totals. Without this, an empty report would pass the
        // test for the absent 19.8 as well.
        QVERIFY2(query(good).attribute("report").contains(QLatin1String("\"Price with tax\"")), "no totals");
        QVERIFY(!query(good).attribute("report").contains(QLatin1String("19.8")));
        // The form with T names the same instant; a day written otherwise is
        // refused, never read as no bound.
        const QDomElement withT = report(QStringLiteral("2026-12-12T00:00:00"));
        QCOMPARE(withT.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(withT).attribute("report"), query(good).attribute("report"));
        // Names the same day as the good request, but day or month first. Reading it as no bound
        // would let in the order of the 11th.
        const QDomElement bad = report(QStringLiteral("12/12/2026 00:00:00"));
        QCOMPARE(bad.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(bad), QStringLiteral("bad-request"));
        QVERIFY(zvstanza::errorText(bad).startsWith(QLatin1String("start is not a date")));
    }

    // A get that asks for one row twice, and for a row that is not there,
    // answers each request row with its own attributes.
    void sameRowTwice()
    {
        // One stored card is asked for twice with different extra attributes, and an unknown id
        // stands between the two.
        QVERIFY(m_server->database().exec("INSERT INTO credit_card_tb (id, store, action, status, amount) "
                                          "VALUES ('cc-2', ?, 'SALE', 'APPROVED', '4')",
                                          {m_s1}));
        const QDomElement r = m_t1->request(sub(
            "<iq type='get'><query xmlns='urn:xmpp:zvcreditcard' store='{S1}'><item id='cc-2' crud='x'/>"
            "<item id='nosuch'/><item id='cc-2' mark='y'/></query></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QList<QDomElement> rows = items(r);
        // Three rows are asked for and two answered: the unknown id is left out without turning
        // the answer into an error, and the order of the request is kept.
        QCOMPARE(rows.size(), 2);
        // Each answer row carries the extra attribute of its own request row and not the other's.
        // An answer that kept one element per id would mix up crud and mark, or lose one of them.
        QCOMPARE(rows.at(0).attribute("crud"), QStringLiteral("x"));
        QVERIFY(!rows.at(0).hasAttribute("mark"));
        QCOMPARE(rows.at(1).attribute("mark"), QStringLiteral("y"));
        QVERIFY(!rows.at(1).hasAttribute("crud"));
        // Both copies hold the stored values; the second is not an empty echo of the request.
        for (const QDomElement &row : rows)
            QCOMPARE(row.attribute("status"), QStringLiteral("APPROVED"));

        // The same with vouchers, where the second request row has nothing extra, so the crud of
        // the first must not spill over to it.
        QVERIFY(m_server->database().exec("INSERT INTO voucher_tb (id, code, store, amount) VALUES ('v-2', 'TWICE', ?, 5)",
                                          {m_s1}));
        const QDomElement v = m_t1->request(sub(
            "<iq type='get'><query xmlns='urn:xmpp:zvvoucher' store='{S1}'><item id='v-2' crud='x'/>"
            "<item id='v-2'/></query></iq>"));
        QCOMPARE(v.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(v).size(), 2);
        QCOMPARE(items(v).at(0).attribute("crud"), QStringLiteral("x"));
        QVERIFY(!items(v).at(1).hasAttribute("crud"));
    }

    // A request in a namespace no handler serves says so.
    void unknownNamespaceSaysWhich()
    {
        // The reason repeats the namespace, so that a sender can see which of its requests is not
        // served.
        const QDomElement r = m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvnosuchthing'/></iq>");
        QVERIFY(!r.isNull());
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("feature-not-implemented"));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("urn:xmpp:zvnosuchthing")), qPrintable(zvstanza::errorText(r)));
    }

    // A look-up of the store of a stored row that fails (the table is held
    // by another session past the lock wait) is a failure to wait out, not
    // a refusal: the sender belongs to the store.
    void failedStoreLookUpIsAFailure()
    {
        // The row has to exist already. Only then does the store it belongs to have to be looked
        // up before the write, and that look-up is what the lock holds up.
        QVERIFY(m_server->database().exec("INSERT INTO cash_tb (id, store, cashier) VALUES ('held', ?, 'x')", {m_s1}));
        const QString name = QStringLiteral("zv_err_holder");
        {
            // A second connection under its own name, to the same database as the server. The
            // enclosing block ends the life of the connection object and the query before
            // removeDatabase() is called, which Qt requires.
            QSqlDatabase h = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            h.setHostName(TestDatabase::host());
            h.setPort(TestDatabase::port());
            h.setUserName(TestDatabase::user());
            h.setPassword(TestDatabase::password());
            h.setDatabaseName(m_server->database().name());
            QVERIFY(h.open());
            QSqlQuery lock(h);
            // A write lock shuts out other sessions even from reading, so the server cannot find
            // out whose row this is.
            QVERIFY(lock.exec(QStringLiteral("LOCK TABLES cash_tb WRITE")));
            // The request is answered while the lock is still held, so the answer shows how the
            // failed look-up is reported and not a write that was merely late.
            const QDomElement r = m_t1->request(
                sub("<iq type='set'><query xmlns='urn:xmpp:zvcash' store='{S1}'><item id='held' store='{S1}' "
                    "cashier='y'/></query></iq>"),
                20000);
            // Released before the checks, because a failing check leaves the function at once. The
            // connection would stay registered with Qt and go on holding the table against the
            // tests that follow.
            QVERIFY(lock.exec(QStringLiteral("UNLOCK TABLES")));
            QVERIFY(!r.isNull());
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            // Either condition tells the sender that the server had trouble and that the request
            // may be right. A forbidden would say that it never can be.
            QVERIFY2(zvstanza::errorCondition(r) == QLatin1String("resource-constraint")
                         || zvstanza::errorCondition(r) == QLatin1String("internal-server-error"),
                     qPrintable(zvstanza::errorCondition(r) + QStringLiteral(": ") + zvstanza::errorText(r)));
            // A look-up that failed must not be reported as one that found another store; the
            // reason has to say that the store was not checked.
            QVERIFY2(!zvstanza::errorText(r).contains(QLatin1String("does not belong")), qPrintable(zvstanza::errorText(r)));
            QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("not checked")), qPrintable(zvstanza::errorText(r)));
            h.close();
        }
        QSqlDatabase::removeDatabase(name);
        // The cashier is still 'x': a row whose store could not be checked is not written.
        QCOMPARE(m_server->database().scalar("SELECT cashier FROM cash_tb WHERE id='held'").toString(), QStringLiteral("x"));
    }

    // The condition of a statement that failed, from the database's text.
    void statementConditions_data()
    {
        QTest::addColumn<QString>("error");
        // The conditions are kept as plain numbers, a type that QtTest can store in a column and
        // print when a comparison fails.
        QTest::addColumn<int>("condition");
        // A statement stopped by its time limit, or by a lock as in the next row, may succeed
        // later. Both are resource-constraint, so the sender does not take its own data for the
        // cause.
        QTest::newRow("time limit") << "Query execution was interrupted (max_statement_time exceeded)"
                                    << int(QXmppStanza::Error::ResourceConstraint);
        QTest::newRow("lock wait") << "Lock wait timeout exceeded; try restarting transaction"
                                   << int(QXmppStanza::Error::ResourceConstraint);
        // Values that do not fit, values that may not be null and broken syntax come from the
        // request itself, so sending it again unchanged would not help: bad-request.
        QTest::newRow("too long") << "Data too long for column 'name' at row 1" << int(QXmppStanza::Error::BadRequest);
        QTest::newRow("null") << "Column 'store' cannot be null" << int(QXmppStanza::Error::BadRequest);
        QTest::newRow("syntax") << "You have an error in your SQL syntax; check the manual"
                                << int(QXmppStanza::Error::BadRequest);
        QTest::newRow("missing parent") << "Cannot add or update a child row: a foreign key constraint fails"
                                        << int(QXmppStanza::Error::ItemNotFound);
        // A key already taken has a condition of its own, so that a sender can tell an existing
        // row from a malformed one.
        QTest::newRow("key taken") << "Duplicate entry 'x' for key 'PRIMARY'" << int(QXmppStanza::Error::Conflict);
        // A lost connection says nothing about the request, so it must not be blamed on the
        // sender.
        QTest::newRow("connection lost") << "Lost connection to server during query"
                                         << int(QXmppStanza::Error::InternalServerError);
    }
    void statementConditions()
    {
        QFETCH(QString, error);
        QFETCH(int, condition);
        // Calls the mapping directly with a text, so failures that are hard to bring about, such
        // as a lost connection, can be checked without causing them.
        QCOMPARE(int(SHandler::statementCondition(error)), condition);
    }

    // The send path's last resort: an error answer that carries no reason
    // leaves with an internal-server-error.
    void errorWithoutReasonGetsOne()
    {
        // An iq of type error with no condition and no text set, which is the case the send path
        // has to complete.
        QXmppIq iq(QXmppIq::Error);
        iq.setId(QStringLiteral("bare-error"));
        iq.setTo(m_t1->fullJid());
        // Forgets earlier stanzas before sending. Clearing after the send could throw away the
        // very answer waited for.
        m_t1->clear();
        // Sent from the server's side, not as a reply to a request, so no handler has a chance to
        // supply the reason first.
        m_server->server()->sendStanza(iq);
        const QDomElement got = m_t1->waitFor([](const QDomElement &e) { return e.attribute("id") == "bare-error"; });
        QVERIFY(!got.isNull());
        QCOMPARE(got.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(got), QStringLiteral("internal-server-error"));
        // The condition alone is not enough: the reason added must also have words in it.
        QVERIFY(!zvstanza::errorText(got).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestErrorAnswers)
#include "tst_erroranswers.moc"
