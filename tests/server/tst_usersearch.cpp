// User search in "urn:xmpp:zvsearch": the fragment is matched with LIKE
// inside two wildcards, as a bound value.
#include <QtTest>

#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
// Sorts the jids so that the order of the reply's rows plays no part; expected lists have to be
// sorted the same way. A null or error reply without items gives an empty list, just as a search
// without a match does, so callers that expect nothing must check the reply first.
QStringList jids(const QDomElement &reply)
{
    QStringList out;
    const QDomElement query = reply.firstChildElement("query");
    for (QDomElement e = query.firstChildElement("item"); !e.isNull(); e = e.nextSiblingElement())
        out << e.attribute("jid");
    out.sort();
    return out;
}
}

// The tests share one server and bob's station, apart from answeredWithoutThreads(), which starts
// its own. Expected results count on exactly the accounts made in initTestCase(), so a test must
// leave them as it found them.
class TestUserSearch : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_station = nullptr;

    // An empty `to` leaves that attribute out, and withAttribute = false leaves out `search`
    // itself, which is a different request from an empty fragment.
    QDomElement search(const QString &fragment, bool withAttribute = true, const QString &to = QString())
    {
        QString xml = QStringLiteral("<iq type='get' id='s1'%1><query xmlns='urn:xmpp:zvsearch'")
                          .arg(to.isEmpty() ? QString() : QStringLiteral(" to='%1'").arg(to));
        // toHtmlEscaped() escapes the double quote but not the apostrophe, hence the double quotes
        // around this value: o'n arrives whole. The fragment goes through a single arg(), so a
        // percent sign in it is never taken for a place marker.
        if (withAttribute)
            xml += QStringLiteral(" search=\"%1\"").arg(fragment.toHtmlEscaped());
        xml += QStringLiteral("/></iq>");
        return m_station->request(xml);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        // The names hold the characters that matter to LIKE and to SQL quoting. An account added
        // here also changes the full list in fragments_data() and the count in
        // absentSearchListsEveryAccount().
        m_server = m_stores.start(StoreTills::Plan()
                                      .accounts({"anna", "anton", "bob", "o'neil", "a_b", "a%b"})
                                      .logins({{&m_station, "bob"}}));
    }

    void cleanupTestCase() { m_stores.stop(); }

    // Without request threads every request is answered on the event loop:
    // the answers say who answered all the same, a write's as a search's.
    void answeredWithoutThreads()
    {
        StoreTills stores;
        TestStation *till = nullptr;
        TestServer *server = stores.start(
            StoreTills::Plan().setting("request_threads", 0).store("shop", {"till"}).logins({{&till, "till"}}));
        QVERIFY(server && till);
        const QString shop = server->jid("shop");
        for (const QString &to : {QString(), server->domain()}) {
            const QString toAttr = to.isEmpty() ? QString() : QStringLiteral(" to='%1'").arg(to);
            const QDomElement set = till->request(
                QStringLiteral("<iq type='set'%1><query xmlns='urn:xmpp:zvmenu' store='%2'><item id='m1' name='Tea' "
                               "store='%2'/></query></iq>")
                    .arg(toAttr, shop));
            QCOMPARE(set.attribute("type"), QStringLiteral("result"));
            // attribute() gives an empty string for a missing attribute as for an empty one, so
            // only hasAttribute() shows that `from` was left out.
            QCOMPARE(set.hasAttribute("from"), !to.isEmpty());
            QCOMPARE(set.attribute("from"), to);
            const QDomElement found = till->request(
                QStringLiteral("<iq type='get'%1><query xmlns='urn:xmpp:zvsearch' search='till'/></iq>").arg(toAttr));
            QCOMPARE(jids(found), QStringList{server->jid("till")});
            QCOMPARE(found.hasAttribute("from"), !to.isEmpty());
            QCOMPARE(found.attribute("from"), to);
        }
        stores.stop();
    }

    void fragments_data()
    {
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<QStringList>("expected");
        // In the sorted order of jids(): '%' comes before '_', and '_' before the letters.
        const QStringList all{"a%b@zorvik", "a_b@zorvik", "anna@zorvik", "anton@zorvik", "bob@zorvik",
                              "o'neil@zorvik"};
        QTest::newRow("fragment") << "an" << QStringList{"anna@zorvik", "anton@zorvik"};
        QTest::newRow("whole jid") << "bob@zorvik" << QStringList{"bob@zorvik"};
        QTest::newRow("letter case") << "ANNA" << QStringList{"anna@zorvik"};
        QTest::newRow("empty") << "" << all;
        // Wildcards in the fragment keep their meaning: the pattern becomes %a%n%, which fits anna
        // and anton.
        QTest::newRow("percent wildcard") << "a%n" << QStringList{"anna@zorvik", "anton@zorvik"};
        // The pattern %a_n% wants exactly one character between a and n: "ann" in anna fits, "ant"
        // in anton does not.
        QTest::newRow("underscore wildcard") << "a_n" << QStringList{"anna@zorvik"};
        QTest::newRow("lone percent") << "%" << all;
        QTest::newRow("quote") << "'" << QStringList{"o'neil@zorvik"};
        QTest::newRow("quote in name") << "o'n" << QStringList{"o'neil@zorvik"};
        // Bound as a value, this is plain text that no jid contains; spliced into the statement,
        // it would list accounts.
        QTest::newRow("quote injection") << "x' OR '1'='1" << QStringList{};
        QTest::newRow("closing injection") << "%' UNION SELECT password FROM user_tb -- " << QStringList{};
        QTest::newRow("no match") << "zzz" << QStringList{};
    }

    void fragments()
    {
        QFETCH(QString, fragment);
        QFETCH(QStringList, expected);
        const QDomElement reply = search(fragment);
        QVERIFY(!reply.isNull());
        // Checked before the rows, since an error without items would pass wherever the expected
        // list is empty.
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QCOMPARE(jids(reply), expected);
    }

    void replyShape()
    {
        const QDomElement reply = search("bob");
        QCOMPARE(reply.attribute("id"), QStringLiteral("s1"));
        QCOMPARE(reply.attribute("to"), m_station->fullJid());
        // Answered by the server: from it when asked of it, and without
        // `from` when asked of no one (RFC 6120 8.1.2.1).
        QVERIFY(!reply.hasAttribute("from"));
        QCOMPARE(search("bob", true, m_server->domain()).attribute("from"), m_server->domain());
        const QDomElement query = reply.firstChildElement("query");
        QCOMPARE(query.namespaceURI(), QStringLiteral("urn:xmpp:zvsearch"));
        // The fragment is not echoed in the answer.
        QVERIFY(!query.hasAttribute("search"));
    }

    void absentSearchListsEveryAccount()
    {
        QCOMPARE(jids(search(QString(), false)).size(), 6);
    }

    // The item names an account that does not exist; only the `search` attribute decides the
    // answer.
    void rowsOfTheRequestAreIgnored()
    {
        const QDomElement reply = m_station->request(
            "<iq type='get' id='s2'><query xmlns='urn:xmpp:zvsearch' search='bob'>"
            "<item jid='eve@zorvik'/></query></iq>");
        QCOMPARE(jids(reply), QStringList{"bob@zorvik"});
    }

    void failedSearchAnswersError()
    {
        // A database that went away: the statement fails.
        QVERIFY(m_server->database().exec("RENAME TABLE user_tb TO user_tb_away"));
        const QDomElement reply = search("bob");
        // Renamed back before the first check of the reply: a failing QCOMPARE returns at once and
        // would leave the table away.
        QVERIFY(m_server->database().exec("RENAME TABLE user_tb_away TO user_tb"));
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        // The same server finds bob again, so one failed statement does not spoil the searches
        // after it.
        QCOMPARE(jids(search("bob")), QStringList{"bob@zorvik"});
    }
};

QTEST_GUILESS_MAIN(TestUserSearch)
#include "tst_usersearch.moc"
