// File-storage tokens (owner only, never logged) and uploaded-file records
// with their search, through real stations.
#include <QtTest>

#include "server/inbandserver.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

#include <mutex>

namespace {
using zvstanza::items;
// What was logged since the test began.
QStringList capturedLines() { return LogCapture::lines(); }

}

// One server with the accounts anna and bob serves both tests. They check three views of a
// request: the reply a station receives, the text the server wrote, collected in m_sent, and the
// rows in the database.
class TestFiles : public QObject
{
    Q_OBJECT
private:
    QScopedPointer<LogCapture> m_log;
    StoreTills m_stores;
    // Borrowed from m_stores; it is not to be used after cleanupTestCase() has stopped the stores.
    TestServer *m_server = nullptr;
    // Grows over the whole run and is not cleared between tests, so a match may come from any
    // earlier stanza.
    QStringList m_sent; // stanzas as the server wrote them

    // Searches the server's own text rather than a parsed reply, because only the text shows the
    // order of the attributes and which of them were left out.
    bool sentContains(const QString &text) const
    {
        for (const QString &x : m_sent)
            if (x.contains(text))
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started before the server, so that the search for tokens in the log also covers its
        // start.
        m_log.reset(new LogCapture(LogCapture::PassOn));
        m_server = m_stores.start(StoreTills::Plan().accounts({"anna", "bob"}));
        if (!m_server)
            return;
        // The lambda uses this object without naming it as context, so the server has to be
        // stopped before the object goes; cleanupTestCase() sees to that.
        QObject::connect(m_server->server(), &Server::stanzaSent,
                         [this](const QString &, const QString &xml) { m_sent << xml; });
    }
    void cleanupTestCase()
    {
        m_stores.stop();
        m_log.reset();
    }

    // The steps build on one another: anna stores a token, replaces it and reads it back, then bob
    // tries the same row, and the log is searched once all values have passed through the server.
    void tokensBelongToTheirOwner()
    {
        TestStation anna, bob;
        QVERIFY(anna.login("anna", m_server->domain(), "pw", m_server->port()));
        QVERIFY(bob.login("bob", m_server->domain(), "pw", m_server->port()));
        const QString a = m_server->jid("anna");
        QDomElement r = anna.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvdropbox'><item bjid='%1' token='tok-123' secret='sec-456' status='OK'/></query></iq>").arg(a));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The answer does not repeat the token and secret sent.
        QVERIFY(sentContains(QStringLiteral("<item bjid=\"%1\" status=\"OK\"/>").arg(a)));
        // The text written by the server was checked above; this checks what really reached the
        // station.
        QVERIFY(!TestStation::toText(r).contains("tok-123") && !TestStation::toText(r).contains("sec-456"));
        // Replaced on a second set.
        r = anna.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvdropbox'><item bjid='%1' token='tok-789' secret='sec-000'/></query></iq>").arg(a));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().scalar("SELECT token FROM dropbox_tb WHERE bjid=?", {a}).toString(), QStringLiteral("tok-789"));
        // The second request had no status, and the "OK" of the first is gone: a set replaces the
        // whole row and does not merge into it.
        QVERIFY(m_server->database().scalar("SELECT status FROM dropbox_tb WHERE bjid=?", {a}).isNull());
        r = anna.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvdropbox'><item bjid='%1'/></query></iq>").arg(a));
        QCOMPARE(items(r).size(), 1);
        // Unlike the answer to a set, a get does give the owner the secret.
        QCOMPARE(items(r).at(0).attribute("secret"), QStringLiteral("sec-000"));
        // A null column is left out of the item, not sent as an empty attribute.
        QVERIFY(!items(r).at(0).hasAttribute("status"));
        // Someone else can neither read nor overwrite them.
        r = bob.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvdropbox'><item bjid='%1'/></query></iq>").arg(a));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!TestStation::toText(r).contains("sec-000"));
        r = bob.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvdropbox'><item bjid='%1' token='x' secret='y'/></query></iq>").arg(a));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // An error reply alone would not show that the row was left untouched, so the stored token
        // is read again.
        QCOMPARE(m_server->database().scalar("SELECT token FROM dropbox_tb WHERE bjid=?", {a}).toString(), QStringLiteral("tok-789"));
        // No other station hears of it; no log line holds a token or secret.
        QVERIFY(bob.receivesNothing(200));
        // The two prefixes match all the tokens and secrets anna sent, both the first pair and the
        // one that replaced it.
        for (const QString &l : capturedLines())
            QVERIFY2(!l.contains("sec-") && !l.contains("tok-"), qPrintable(l));
        // A get for a user without a row.
        r = bob.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvdropbox'><item bjid='%1'/></query></iq>")
                            .arg(m_server->jid("bob")));
        // For one's own account a missing row is an empty result, which sets it apart from the
        // error for someone else's account.
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
    }

    // The steps share the two records made first, and later counts rely on no step in between
    // adding one. A new step that stores a record has to go after the count of file_tb.
    void fileRecords()
    {
        TestStation st;
        QVERIFY(st.login("anna", m_server->domain(), "pw", m_server->port()));
        const QString a = m_server->jid("anna");
        QDomElement r = st.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvfile'>"
            "<item jid='%1' local_name='menu' extension='png' status='NEW' time_stamp='2026-12-01 10:00:00'/>"
            "<item jid='%1' local_name='logo' extension='jpg'/></query></iq>").arg(a));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 2);
        const int first = items(r).at(0).attribute("global_id").toInt();
        const int second = items(r).at(1).attribute("global_id").toInt();
        // toInt() gives 0 for a missing or non-numeric attribute, so the first condition also
        // catches a reply without numbers. The second shows that numbers rise in the order of the
        // rows.
        QVERIFY(first > 0 && second > first);
        // The request named no paths, so the server filled in those of its file store.
        QCOMPARE(items(r).at(0).attribute("global_path"), QStringLiteral("http://127.0.0.1:6060/uploads"));
        QCOMPARE(items(r).at(0).attribute("upload_cmd"), QStringLiteral("http://127.0.0.1:6060/upload"));
        // The complete item is compared, which fixes the order of the attributes as well as their
        // values.
        QVERIFY(sentContains(QStringLiteral("<item jid=\"%1\" local_name=\"menu\" extension=\"png\" global_path=\"http://127.0.0.1:6060/uploads\" "
                                "global_id=\"%2\" upload_cmd=\"http://127.0.0.1:6060/upload\" status=\"NEW\" "
                                "time_stamp=\"2026-12-01 10:00:00\"/>").arg(a).arg(first)));

        // A get answers the request rows first, then the stored record.
        r = st.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvfile'><item global_id='%1'/></query></iq>").arg(first));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // One row is the request's own item and one the stored record, which is why the record is
        // read at index 1.
        QCOMPARE(items(r).size(), 2);
        QCOMPARE(items(r).at(1).attribute("local_name"), QStringLiteral("menu"));
        // Someone who does not reach anna does not read her record by its
        // number: it is answered as a number no record holds (the request's
        // row alone).
        {
            TestStation bob;
            QVERIFY(bob.login("bob", m_server->domain(), "pw", m_server->port()));
            const QDomElement other = bob.request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvfile'><item global_id='%1'/></query></iq>").arg(first));
            QCOMPARE(other.attribute("type"), QStringLiteral("result"));
            // The same answer as for an unknown number, so bob cannot tell that the record exists.
            QCOMPARE(items(other).size(), 1);
            QVERIFY(!TestStation::toText(other).contains("menu"));
        }
        // A number given as text with SQL in it finds nothing and changes nothing.
        r = st.request("<iq type='get'><query xmlns='urn:xmpp:zvfile'><item global_id='1 OR 1=1'/></query></iq>");
        // The single row is the request's own; a match would have added at least one more.
        QCOMPARE(items(r).size(), 1);

        // Rewriting a record by its number keeps the station's own paths.
        r = st.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvfile'><item global_id='%1' jid='%2' local_name='menu2' "
            "global_path='http://x/y' upload_cmd='http://x/z'/></query></iq>").arg(first).arg(a));
        QCOMPARE(items(r).at(0).attribute("upload_cmd"), QStringLiteral("http://x/z"));
        // The record was changed in place under its old number; the count of file_tb below
        // confirms that no third one came of it.
        QCOMPARE(m_server->database().scalar("SELECT local_name FROM file_tb WHERE global_id=?", {first}).toString(),
                 QStringLiteral("menu2"));

        // The search runs guarded station text.
        r = st.request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvfilesearch' sql=\"SELECT global_id AS id FROM file_tb WHERE jid='%1' ORDER BY global_id\"/></iq>").arg(a));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Both of anna's records match. The column alias `id` becomes the attribute that the next
        // check reads.
        QCOMPARE(items(r).size(), 2);
        QCOMPARE(items(r).at(0).attribute("id").toInt(), first);
        r = st.request("<iq type='get'><query xmlns='urn:xmpp:zvfilesearch' sql='SELECT gid AS id FROM user_tb'/></iq>");
        // A text that reads a table of accounts is refused as an error, not answered with an empty
        // result.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("file_tb"), 2);

        // Another file store: new records point there.
        m_server->server()->httpServer("http://files.zorvik.test", 8080);
        // This step comes last because the checks above expect the default address, and it adds a
        // third record. The server is not restarted: the new address holds from the next request
        // on.
        r = st.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvfile'><item jid='%1' local_name='z'/></query></iq>").arg(a));
        QCOMPARE(items(r).at(0).attribute("upload_cmd"), QStringLiteral("http://files.zorvik.test:8080/upload"));
    }
};

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
