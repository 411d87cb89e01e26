// A station's reads (searches, reports) run beside the order road: a slow
// read of one store holds up neither another store's till nor the station's
// own later requests' order; a read past the time limit is stopped by the
// database and answered as an error naming its sender in the log. Judged by
// order (the other store is answered while the slow read still runs), not
// by a clock on a loaded machine.
#include <QElapsedTimer>
#include <QtTest>

#include "logcapture.h"
#include "stationsql/sqlguard.h"
#include "stationsql/stationsql.h"
#include "testdatabase.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

using namespace zvstanza;

namespace {
struct GuardOff
{
    GuardOff() { StationSql::setGuardForTests(false); }
    ~GuardOff() { StationSql::setGuardForTests(true); }
};

QString search(const QString &id, const QString &sql)
{
    return QStringLiteral("<iq type='get' id='%1'><query xmlns='urn:xmpp:zvordersearch' sql=\"%2\"/></iq>").arg(id, sql);
}
} // namespace

class TestReads : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr; // a station of store A
    TestStation *m_b = nullptr; // a till of store B
    QString A, B;
    int m_ids = 0;

    QString orderSet()
    {
        return QStringLiteral("<iq type='set' id='o%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item store='%2' order_id='b-%1' table_id='T1'/></query></iq>")
            .arg(++m_ids)
            .arg(B);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(
            StoreTills::Plan()
                .setting("station_read_seconds", 2)
                // A get held up by a lock waits until the test lets it go.
                .setting("database_lock_wait_seconds", 60)
                .store("storea", {"sta"})
                .store("storeb", {"tillb"}));
        A = m_stores.server()->jid("storea");
        B = m_stores.server()->jid("storeb");
        if (!m_server)
            return;
        QVERIFY(m_server->database().exec("INSERT INTO order_tb (order_id, store, status, open) VALUES ('a-1', ?, 'PAID', 0)", {A}));
        m_stores.logIn({{&m_a, "sta"}, {&m_b, "tillb"}});
    }

    void cleanupTestCase() { m_stores.stop(); }

    // While store A's station waits on a read of over a second, store B's
    // till has its order sets and pings answered: before the read's answer.
    void slowReadHoldsUpNoOtherStation()
    {
        GuardOff off;
        // The server runs in this process: on its event loop, the read would
        // hold this test too, and B's answers would come after it.
        QElapsedTimer t;
        t.start();
        const QString slow = m_a->sendXml(search("slow", "SELECT order_id FROM order_tb WHERE SLEEP(1.5) = 0"));
        QTest::qWait(100); // the read has started
        for (int i = 0; i < 3; ++i) {
            const QDomElement r = m_b->request(orderSet());
            QCOMPARE(r.attribute("type"), QStringLiteral("set"));
        }
        const QDomElement pong = m_b->request("<iq type='get' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>");
        QCOMPARE(pong.attribute("type"), QStringLiteral("result"));
        qInfo("B's order sets and ping answered %lld ms after A's read began", t.elapsed());
        for (const QDomElement &e : m_a->pending())
            QVERIFY2(e.attribute("id") != slow, "the slow read was answered before B's requests");
        const QDomElement r = m_a->waitReply(slow);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "order_id"), QStringList{"a-1"});
    }

    // A get by key of an entity the frame serves runs there too: held up by
    // a lock on its table, it holds up no other station; it is answered once
    // the lock is let go.
    void frameGetHoldsUpNoOtherStation()
    {
        TableLock lock(m_server->database().name(), QStringLiteral("table_tb"), kAnswerWaitMs);
        QVERIFY(lock.waitLocked());
        const QString get = m_a->sendXml(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                                        "<item id='t-1'/></query></iq>").arg(A));
        QTest::qWait(100);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(m_b->request(orderSet()).attribute("type"), QStringLiteral("set"));
        for (const QDomElement &e : m_a->pending())
            QVERIFY2(e.attribute("id") != get, "the get was answered while its table was locked");
        lock.release();
        QCOMPARE(m_a->waitReply(get).attribute("type"), QStringLiteral("result"));
    }

    // A station's own requests keep their order: a quick one sent after a
    // slow read is answered after it.
    void repliesKeepTheirOrder()
    {
        GuardOff off;
        m_a->takeAll();
        const QString slow = m_a->sendXml(search("first", "SELECT order_id FROM order_tb WHERE SLEEP(0.5) = 0"));
        const QString quick = m_a->sendXml(search("second", "SELECT order_id FROM order_tb"));
        const auto answered = [&] {
            QStringList ids;
            for (const QDomElement &e : m_a->pending())
                if (e.attribute("id") == slow || e.attribute("id") == quick)
                    ids << e.attribute("id");
            return ids;
        };
        QTRY_COMPARE_WITH_TIMEOUT(answered().size(), 2, kAnswerWaitMs);
        QCOMPARE(answered(), (QStringList{slow, quick}));
    }

    // Past station_read_seconds the database stops the read; the station
    // gets an error (the read run to its end would answer its row, after
    // 20 s, past this wait) and the log names it.
    void readPastTheLimitIsStopped()
    {
        GuardOff off;
        LogCapture log;
        const QDomElement r = m_a->request(search("long", "SELECT order_id FROM order_tb WHERE SLEEP(20) = 0"), 15000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY2(log.lines().join('\n').contains(QStringLiteral("search failed: \"%1\"").arg(m_a->bareJid())),
                 qPrintable(log.lines().join('\n')));
        // The next read of the same station runs as usual.
        const QDomElement next = m_a->request(search("after", "SELECT order_id FROM order_tb"));
        QCOMPARE(itemValues(next, "order_id"), QStringList{"a-1"});
    }
};

QTEST_MAIN(TestReads)
#include "tst_reads.moc"
