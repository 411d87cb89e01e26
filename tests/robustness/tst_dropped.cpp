// A station that drops in the middle of a request: a stanza cut off by the
// drop writes nothing; a whole one is carried out in full although its reply
// has nowhere to go; sent again after the station is back (as a till
// retries an unanswered request), it writes no second row.
#include <QtTest>

#include "robustfixture.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestDropped : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QString m_store;

    QString orderRows(const QString &prefix, int n)
    {
        QString rows;
        for (int i = 0; i < n; ++i)
            rows += QStringLiteral("<item store='%1' order_id='%2-%3' table_id='T%3' price_no_tax='%3.5'/>")
                        .arg(m_store, prefix)
                        .arg(i);
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'>%3</query></iq>")
            .arg(prefix, m_store, rows);
    }
    QString cashPayments(const QString &prefix, int n)
    {
        QString rows;
        for (int i = 0; i < n; ++i)
            rows += QStringLiteral("<item store='%1' id='%2-%3' method='CASH' total='7.25' order_id='%2' status='NEW'/>")
                        .arg(m_store, prefix)
                        .arg(i);
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvpayment' store='%2'>%3</query></iq>")
            .arg(prefix, m_store, rows);
    }

    TestStation *login()
    {
        auto *st = new TestStation(this);
        if (!st->login("a1", m_server->domain(), "pw", m_server->port())) {
            delete st;
            return nullptr;
        }
        return st;
    }
    // Drops the station's connection at once, without closing the stream.
    static void drop(TestStation *st)
    {
        if (auto *socket = st->client()->findChild<QSslSocket *>())
            socket->abort();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().accounts({"s1"}).stationRows("s1", {"a1"}));
        m_store = m_stores.server()->jid("s1");
    }
    void cleanupTestCase() { m_stores.stop(); }

    void dropInsideStanzaWritesNothing_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::newRow("order set") << orderRows("cut-o", 40) << "order_tb" << "order_id";
        QTest::newRow("payment") << cashPayments("cut-p", 10) << "payment_tb" << "id";
    }
    void dropInsideStanzaWritesNothing()
    {
        QFETCH(QString, xml);
        QFETCH(QString, table);
        QFETCH(QString, key);
        QScopedPointer<TestStation> st(login());
        QVERIFY(st);
        const QByteArray bytes = xml.toUtf8();
        QVERIFY(sendRaw(st.data(), bytes.left(bytes.size() - 20)));
        waitUntil([] { return false; }, 100);
        drop(st.data());
        waitUntil([] { return false; }, 300);
        QCOMPARE(m_server->database().count(table, key + " LIKE 'cut-%'"), 0);
    }

    void dropAfterSendingThenRetry_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("like");
        QTest::addColumn<int>("rows");
        QTest::newRow("order set") << orderRows("whole-o", 40) << "order_tb" << "order_id LIKE 'whole-o-%'" << 40;
        QTest::newRow("payment") << cashPayments("whole-p", 10) << "payment_tb" << "id LIKE 'whole-p-%'" << 10;
    }
    void dropAfterSendingThenRetry()
    {
        QFETCH(QString, xml);
        QFETCH(QString, table);
        QFETCH(QString, like);
        QFETCH(int, rows);
        {
            QScopedPointer<TestStation> st(login());
            QVERIFY(st);
            QVERIFY(sendRaw(st.data(), xml.toUtf8()));
            drop(st.data());
        }
        // Carried out in full, without anyone to answer.
        QVERIFY(waitUntil([&] { return m_server->database().count(table, like) == rows; }, 5000));
        QScopedPointer<TestStation> back(login());
        QVERIFY(back);
        const QDomElement reply = back->request(xml);
        QVERIFY2(reply.attribute("type") == "set" || reply.attribute("type") == "result",
                 qPrintable(TestStation::toText(reply)));
        QCOMPARE(m_server->database().count(table, like), rows);
    }

    // A station's request runs on a request thread (its version read waits
    // on a locked table), so its later input stays in the socket; it sends
    // payments and drops. They are carried out once the request is done.
    void sentWhileARequestRunsThenDropped()
    {
        QScopedPointer<TestStation> st(login());
        QVERIFY(st);
        TableLock lock(m_server->database().name(), QStringLiteral("version_tb"), kAnswerWaitMs);
        QVERIFY(lock.waitLocked());
        st->sendXml(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                   "<item bjid='%1' table_name='menu_tb'/></query></iq>").arg(m_store));
        waitUntil([] { return false; }, 200);
        QVERIFY(sendRaw(st.data(), cashPayments("late-p", 3).toUtf8()));
        waitUntil([] { return false; }, 100);
        drop(st.data());
        // Dropped while the read still waits; then the lock goes.
        QVERIFY(lock.locked());
        lock.release();
        QVERIFY(waitUntil([&] { return m_server->database().count("payment_tb", "id LIKE 'late-p-%'") == 3; }));
    }
};

QTEST_GUILESS_MAIN(TestDropped)
#include "tst_dropped.moc"
