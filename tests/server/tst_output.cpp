// A station that sends requests and never reads the answers: the server
// keeps at most output_buffer_limit bytes for it, then closes its stream,
// gives the memory back, and serves every other station meanwhile.
#include <QtTest>

#include "logcapture.h"
#include "rawclient.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestOutput : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_till = nullptr;
    static constexpr int kRowBytes = 60 * 1024;
    static constexpr int kLimit = 1024 * 1024;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("output_buffer_limit", kLimit)
                                      .store("store", {"till", "hog1", "hog2"})
                                      .logins({{&m_till, "till"}}));
        if (!m_server)
            return;
        const QDomElement set = m_till->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                           "<item id='big' kind='MENU' rows='%1' store='store@zorvik'/></query></iq>")
                .arg(QString(kRowBytes, QLatin1Char('m'))));
        QCOMPARE(set.attribute("type"), QStringLiteral("result"));
    }

    void cleanupTestCase() { m_stores.stop(); }

    // Requests answered by the handlers (gets of a large row), and by the
    // library's own road (pings).
    void closedWhenNotReading_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("stanza");
        QTest::addColumn<int>("count");
        QTest::newRow("gets of a 60 KB row")
            << "hog1"
            << "<iq type='get' id='g%1'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'><item id='big'/>"
               "</query></iq>"
            << 1500;
        QTest::newRow("pings") << "hog2"
                               << "<iq type='get' id='p%1' to='zorvik'><ping xmlns='urn:xmpp:ping'/></iq>" << 120000;
    }

    void closedWhenNotReading()
    {
        QFETCH(QString, user);
        QFETCH(QString, stanza);
        QFETCH(int, count);
        Server *server = m_server->server();
        // The till's own get of the row first: what the server keeps once
        // for such answers is in the figure before.
        QCOMPARE(m_till->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                                 "<item id='big'/></query></iq>")
                     .attribute("type"),
                 QStringLiteral("result"));
        QTest::qWait(200);
        const qint64 before = residentKiB();
        LogCapture log;
        // Logs in and reads only during the login, never after, with a
        // small receive window.
        RawClient hog;
        QVERIFY(hog.login(m_server->port(), user, m_server->domain(), "pw", 4096));
        const QString jid = m_server->jid(user) + QStringLiteral("/raw");
        QVERIFY(server->hasStream(jid));
        QByteArray flood;
        for (int i = 0; i < count; ++i)
            flood += stanza.arg(i).toUtf8();
        hog.send(flood);
        flood.clear();
        flood.squeeze();
        // The other station is answered all along; the hog's stream goes.
        QElapsedTimer t;
        t.start();
        int pings = 0;
        while (server->hasStream(jid) && t.elapsed() < 30000) {
            hog.writeMore();
            const QDomElement pong = m_till->request(
                QStringLiteral("<iq type='get' id='till-%1' to='zorvik'><ping xmlns='urn:xmpp:ping'/></iq>").arg(pings));
            QCOMPARE(pong.attribute("type"), QStringLiteral("result"));
            ++pings;
        }
        QVERIFY2(!server->hasStream(jid), "the stream of the station that does not read stays open");
        QVERIFY(log.contains(QStringLiteral("more than output_buffer_limit")));
        // Its memory is given back.
        hog.dropUnsent();
        QTest::qWait(300);
        const qint64 after = residentKiB();
        QVERIFY2(after - before < 16 * 1024,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
        // Still served, and the hog can log in again.
        QCOMPARE(m_till->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                                 "<item id='big'/></query></iq>")
                     .attribute("type"),
                 QStringLiteral("result"));
        TestStation *again = m_server->loggedIn(user);
        QVERIFY(again);
        delete again;
    }

    // A station that reads is never closed: an answer larger than the limit
    // is sent when nothing else waits for the station, and taken in its time.
    void readerKeepsItsStream()
    {
        for (const QString id : {QStringLiteral("half1"), QStringLiteral("half2")}) {
            const QDomElement set = m_till->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
                               "<item id='%1' kind='MENU' rows='%2' store='store@zorvik'/></query></iq>")
                    .arg(id, QString(600 * 1024, QLatin1Char('h'))),
                10000);
            QCOMPARE(set.attribute("type"), QStringLiteral("result"));
        }
        LogCapture log;
        TestStation *reader = m_server->loggedIn("hog1");
        QVERIFY(reader);
        for (int i = 0; i < 3; ++i) {
            const QDomElement both = reader->request("<iq type='get'><query xmlns='urn:xmpp:zvmenurows' "
                                                     "store='store@zorvik'><item id='half1'/><item id='half2'/>"
                                                     "</query></iq>",
                                                     20000);
            QCOMPARE(both.attribute("type"), QStringLiteral("result"));
            QCOMPARE(zvstanza::items(both).size(), 2);
        }
        QTest::qWait(1200); // a look by the once-a-second sweep
        QVERIFY(reader->isConnected());
        QVERIFY(!log.contains(QStringLiteral("output_buffer_limit")));
        delete reader;
    }
};

QTEST_MAIN(TestOutput)
#include "tst_output.moc"
