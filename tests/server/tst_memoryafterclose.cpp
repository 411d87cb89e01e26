// What the process still holds once the day's work is over and every
// station has gone: what the stores and stations need, never a copy per
// request thread or per thread that came and went.
#include <QtTest>

#include "atonce.h"
#include "frame/sschema.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestMemoryAfterClose : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_tills;

private Q_SLOTS:
    void initTestCase()
    {
        // Four stores, a till each: their writes run on several request
        // threads at once, and spare threads start for them.
        TestStation *t1 = nullptr, *t2 = nullptr, *t3 = nullptr, *t4 = nullptr;
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("request_threads", 4)
                                      .store("s1", {"t1"})
                                      .store("s2", {"t2"})
                                      .store("s3", {"t3"})
                                      .store("s4", {"t4"})
                                      .logins({{&t1, "t1"}, {&t2, "t2"}, {&t3, "t3"}, {&t4, "t4"}}));
        QVERIFY(m_server);
        m_tills = {t1, t2, t3, t4};
    }

    void cleanupTestCase() { m_stores.stop(); }

    // The columns of the tables are read once for the database: the request
    // threads that wrote rows share them (each connection kept a copy of its
    // own, about 140 KiB, and a thread started again later added another).
    void columnsAreKeptOncePerDatabase()
    {
        for (int round = 0; round < 8; ++round) {
            QList<QPair<TestStation *, QString>> writes;
            for (int i = 0; i < m_tills.size(); ++i) {
                const QString store = m_server->jid(QStringLiteral("s%1").arg(i + 1));
                for (int n = 0; n < 4; ++n)
                    writes << qMakePair(m_tills.at(i),
                                        QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmenu' store='%1'>"
                                                       "<item id='M-%2-%3-%4' name='Soup' kind='A' store='%1'/>"
                                                       "</query></iq>")
                                            .arg(store)
                                            .arg(i)
                                            .arg(round)
                                            .arg(n));
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(writes);
            for (const QDomElement &a : answers)
                QCOMPARE(a.attribute("type"), QStringLiteral("result"));
        }
        QCOMPARE(SSchema::loadedCopies(), 1);
    }
};

QTEST_MAIN(TestMemoryAfterClose)
#include "tst_memoryafterclose.moc"
