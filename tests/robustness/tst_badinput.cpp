// Bad input from one station: malformed or restricted XML closes its stream,
// well-formed requests with absurd values are answered with type error and
// write nothing, a stanza that never ends is cut off at the stream input
// limit, and a character split across TCP writes arrives whole. Through all
// of it the other stations keep being served.
#include <QtTest>

#include "../server/rawstream.h"
#include "robustfixture.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestBadInput : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_watch = nullptr; // a station of the same store that must stay served
    QString m_store;

    TestStation *login(const QString &user)
    {
        auto *st = new TestStation(this);
        if (!st->login(user, m_server->domain(), "pw", m_server->port())) {
            delete st;
            return nullptr;
        }
        return st;
    }

    int m_ids = 0;
    QString orderSet(const QString &attrs, QString id = QString())
    {
        if (id.isEmpty())
            id = QStringLiteral("o%1").arg(++m_ids);
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item store='%2' %3/></query></iq>")
            .arg(id, m_store, attrs);
    }

    // The watching station still gets answers, and a fresh login works.
    void othersStillServed()
    {
        m_watch->clear();
        const QDomElement reply = m_watch->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='none'/></query></iq>")
                .arg(m_store));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QScopedPointer<TestStation> again(login("bad"));
        QVERIFY(again);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().accounts({"s1"}).stationRows("s1", {"bad", "watch"}));
        m_store = m_stores.server()->jid("s1");
        if (!m_server)
            return;
        m_watch = login("watch");
        QVERIFY(m_watch);
    }
    void cleanupTestCase()
    {
        delete m_watch;
        m_stores.stop();
    }

    // Input the library would buffer for ever (it only ever waits for the
    // buffer to parse) or that XMPP forbids: the stream is closed.
    void malformedClosesStream_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("mismatched tags") << QByteArray("<iq type='get' id='m1'><query xmlns='urn:xmpp:zvorder'></iq>");
        QTest::newRow("unquoted attribute") << QByteArray("<iq type=get id='m2'/>");
        QTest::newRow("less-than in value") << QByteArray("<iq type='get' id='m3' x='<'/>");
        QTest::newRow("duplicate attribute") << QByteArray("<iq type='get' type='set' id='m4'/>");
        QTest::newRow("undeclared prefix") << QByteArray("<iq type='get' id='m5'><p:query xmlns='urn:xmpp:zvorder'/></iq>");
        QTest::newRow("doctype") << QByteArray("<!DOCTYPE iq [<!ENTITY x 'yyyyyyyy'>]><iq type='get' id='m6'/>");
        QTest::newRow("entity") << QByteArray("<iq type='get' id='m7'><query xmlns='urn:xmpp:zvorder' store='&x;'/></iq>");
        QTest::newRow("comment") << QByteArray("<iq type='get' id='m8'><!-- hi --></iq>");
        QTest::newRow("processing instruction") << QByteArray("<iq type='get' id='m9'><?php x ?></iq>");
        QTest::newRow("control character") << QByteArray("<iq type='get' id='m10' x='\x01'/>");
        QTest::newRow("deep nesting") << (QByteArray("<iq type='get' id='m11'>") + QByteArray("<a>").repeated(200)
                                         + QByteArray("</a>").repeated(200) + "</iq>");
    }
    void malformedClosesStream()
    {
        QFETCH(QByteArray, bytes);
        QScopedPointer<TestStation> bad(login("bad"));
        QVERIFY(bad);
        const int before = m_server->database().count("order_tb");
        QVERIFY(sendRaw(bad.data(), bytes));
        QVERIFY2(waitDisconnected(bad.data()), "the server kept a stream with bad XML open");
        QCOMPARE(m_server->database().count("order_tb"), before);
        othersStillServed();
    }

    // Well-formed stanzas with values no column can take: type error,
    // nothing written.
    void absurdValuesAnsweredWithError_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("orderId");
        QTest::newRow("1 MB attribute") << orderSet("order_id='bad-long' table_id='" + QString(1000 * 1000, 'x') + "'")
                                        << "bad-long";
        QTest::newRow("1 MB key") << orderSet("order_id='" + QString(1000 * 1000, 'k') + "'") << QString(1000 * 1000, 'k');
    }
    void absurdValuesAnsweredWithError()
    {
        QFETCH(QString, xml);
        QFETCH(QString, orderId);
        QScopedPointer<TestStation> bad(login("bad"));
        QVERIFY(bad);
        const QDomElement reply = bad->request(xml);
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("order_tb", "order_id=?", {orderId}), 0);
        othersStillServed();
    }

    // A value its column cannot hold as sent (a number that does not read
    // as one, a date that is none, a count past the column's range) is
    // refused with bad-request naming it, and the order is not stored:
    // never written with 0 or the column default instead.
    void unreadableValuesAreRefused_data()
    {
        QTest::addColumn<QString>("attrs");
        QTest::addColumn<QString>("named"); // in the answer's text; empty: stored
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("stored");
        QTest::newRow("impossible date") << "created_on='2026-13-45 25:61:00'" << "created_on of row 1" << "" << "";
        QTest::newRow("money not a number") << "price_no_tax='twelve'" << "price_no_tax of row 1" << "" << "";
        QTest::newRow("count not a number") << "num_of_adult='many'" << "num_of_adult of row 1" << "" << "";
        QTest::newRow("count out of range") << "num_of_adult='99999999999999999999'" << "num_of_adult of row 1" << "" << "";
        QTest::newRow("negative count") << "num_of_adult='-3'" << "" << "num_of_adult" << "-3";
    }
    void unreadableValuesAreRefused()
    {
        QFETCH(QString, attrs);
        QFETCH(QString, named);
        QFETCH(QString, column);
        QFETCH(QString, stored);
        const QString id = QStringLiteral("odd-%1").arg(QTest::currentDataTag()).replace(' ', '-');
        const QDomElement reply = m_watch->request(orderSet(QStringLiteral("order_id='%1' %2").arg(id, attrs)));
        if (named.isEmpty()) {
            QCOMPARE(reply.attribute("type"), QStringLiteral("set"));
            QCOMPARE(m_server->database().scalar("SELECT " + column + " FROM order_tb WHERE order_id=?", {id}).toString(),
                     stored);
            return;
        }
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        const QDomElement error = reply.firstChildElement("error");
        QVERIFY(!error.firstChildElement("bad-request").isNull());
        QVERIFY2(error.text().contains(named), qPrintable(error.text()));
        QCOMPARE(m_server->database().count("order_tb", "order_id=?", {id}), 0);
    }

    // Stanzas the server has no handler for, or missing what a handler
    // needs: an error reply, never silence or success.
    void unknownOrIncompleteAnsweredWithError_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::newRow("unknown namespace") << "<iq type='get' id='u1'><query xmlns='urn:xmpp:nothing-here'/></iq>";
        QTest::newRow("unknown child") << "<iq type='set' id='u2'><frobnicate xmlns='urn:example:x'/></iq>";
    }
    void unknownOrIncompleteAnsweredWithError()
    {
        QFETCH(QString, xml);
        QScopedPointer<TestStation> bad(login("bad"));
        QVERIFY(bad);
        const QDomElement reply = bad->request(xml);
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        othersStillServed();
    }

    // A stanza that never closes: the stream is closed soon after the limit
    // (1 MiB by default), however much more the station would send.
    void endlessStanzaCutAtLimit()
    {
        QScopedPointer<TestStation> bad(login("bad"));
        QVERIFY(bad);
        QVERIFY(sendRaw(bad.data(), QStringLiteral("<iq type='set' id='endless'><query xmlns='urn:xmpp:zvorder' "
                                                   "store='%1'><item store='%1' table_id='").arg(m_store).toUtf8()));
        const QByteArray chunk(64 * 1024, 'a');
        qint64 sent = 0;
        while (bad->isConnected() && sent < 32 * 1024 * 1024) {
            if (!sendRaw(bad.data(), chunk))
                break;
            sent += chunk.size();
            waitUntil([] { return false; }, 2);
        }
        QVERIFY(waitDisconnected(bad.data()));
        QVERIFY2(sent < 4 * 1024 * 1024, qPrintable(QString::number(sent)));
        othersStillServed();
    }

    // The same for a stream header that never ends, before any login.
    void endlessStreamHeaderCutAtLimit()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(socket.waitForConnected(3000));
        socket.write("<?xml version='1.0'?><stream:stream to='zorvik' xmlns='jabber:client' x='");
        const QByteArray chunk(64 * 1024, 'b');
        qint64 sent = 0;
        while (socket.state() == QAbstractSocket::ConnectedState && sent < 32 * 1024 * 1024) {
            socket.write(chunk);
            socket.flush();
            sent += chunk.size();
            waitUntil([] { return false; }, 2);
        }
        QVERIFY(waitUntil([&] { return socket.state() != QAbstractSocket::ConnectedState; }, 5000));
        QVERIFY2(sent < 4 * 1024 * 1024, qPrintable(QString::number(sent)));
        othersStillServed();
    }

    // A stanza just under the limit is still served (the limit cuts only
    // what is past it): here a big order get with many keys.
    void bigStanzaUnderLimitServed()
    {
        QScopedPointer<TestStation> st(login("bad"));
        QVERIFY(st);
        QString items;
        for (int i = 0; items.size() < 900 * 1000; ++i)
            items += QStringLiteral("<item order_id='k%1'/>").arg(i, 8, 10, QLatin1Char('0'));
        const QDomElement reply = st->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorder' store='%1'>%2</query></iq>").arg(m_store, items),
            20000);
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QVERIFY(st->isConnected());
    }

    // A stream's text is UTF-8, whatever the XML declaration before its
    // header names: the header is read and the stream served.
    void declarationNamingAnotherEncodingIgnored()
    {
        RawStream raw;
        QVERIFY(raw.open(m_server->port(), m_server->domain(), 5000,
                         QStringLiteral("<?xml version='1.0' encoding='UTF-16'?>")));
        raw.write(QStringLiteral("<iq type='get' id='caf\u00e9'><ping xmlns='urn:xmpp:ping'/></iq>"));
        const QByteArray after = raw.receivedAfter(300);
        QVERIFY2(!after.contains("stream:error"), after.constData());
        QVERIFY(raw.isOpen());
    }

    // Multi-byte characters split across TCP writes, one byte per write.
    void splitCharactersArriveWhole()
    {
        QScopedPointer<TestStation> st(login("bad"));
        QVERIFY(st);
        // Two- and three-byte characters (the database's character set
        // holds up to three bytes per character).
        const QString text = QStringLiteral("caf\u00e9 \u20ac5 \u00e9\u20ac");
        const QByteArray whole = orderSet("order_id='split-1' table_id='" + text + "'", "split").toUtf8();
        const QByteArray utf8 = text.toUtf8();
        const int at = whole.indexOf(utf8);
        QVERIFY(at > 0);
        QVERIFY(sendRaw(st.data(), whole.left(at)));
        for (char byte : utf8) {
            waitUntil([] { return false; }, 30);
            QVERIFY(sendRaw(st.data(), QByteArray(1, byte)));
        }
        waitUntil([] { return false; }, 30);
        QVERIFY(sendRaw(st.data(), whole.mid(at + utf8.size())));
        const QDomElement reply = st->waitReply("split");
        QCOMPARE(reply.attribute("type"), QStringLiteral("set"));
        QCOMPARE(firstQuery(reply).firstChildElement("item").attribute("table_id"), text);
        QCOMPARE(m_server->database().scalar("SELECT table_id FROM order_tb WHERE order_id='split-1'").toString(), text);
    }
};

QTEST_GUILESS_MAIN(TestBadInput)
#include "tst_badinput.moc"
