// What the process still holds once the day's work is over and every
// station has gone: what the stores and stations need, never a copy per
// request thread or per thread that came and went.
#include <QtTest>

#include "atonce.h"
#include "database/zvmariadb.h"
#include "frame/sschema.h"
#include "road/sworkerpool.h"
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
        // A request thread lets go of its statements after 300 ms without
        // work, not ten seconds.
        SWorkerPool::setIdleReleaseForTests(300);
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

    // Every request thread keeps up to 256 prepared statements on the
    // database for its next requests. Once the work is over and its thread
    // has been idle a while, they are closed: the process keeps none of
    // them for a day's traffic that has ended, and the stations that come
    // back are served as before.
    void statementsGoOnceTheThreadsAreIdle()
    {
        // Every station's gets of 1 .. 40 ids: 40 statement texts, on
        // several threads at once.
        const int before = ZVMariaDb::openStatements();
        QString ids;
        for (int n = 1; n <= 40; ++n) {
            ids += QStringLiteral("<item id='M-%1'/>").arg(n);
            QList<QPair<TestStation *, QString>> gets;
            for (int i = 0; i < m_tills.size(); ++i)
                gets << qMakePair(m_tills.at(i), QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmenu' "
                                                                "store='%1'>%2</query></iq>")
                                                     .arg(m_server->jid(QStringLiteral("s%1").arg(i + 1)), ids));
            for (const QDomElement &a : atonce::sendAtOnce(gets))
                QCOMPARE(a.attribute("type"), QStringLiteral("result"));
        }
        const int busy = ZVMariaDb::openStatements();
        qInfo("statements: %d before, %d after the work", before, busy);
        QVERIFY2(busy >= before + 40, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(busy)));
        // The threads' statements go once they are idle (room for the few
        // that the event loop's own connection may prepare meanwhile).
        QVERIFY2(waitUntil([&] { return ZVMariaDb::openStatements() <= before + 8; }, 10000),
                 qPrintable(QStringLiteral("%1 statements before the work, %2 after it and idle")
                                .arg(before)
                                .arg(ZVMariaDb::openStatements())));
        // A till that comes back is served as before.
        const QString s1 = m_server->jid(QStringLiteral("s1"));
        const QDomElement w = m_tills.at(0)->request(
            QStringLiteral("<iq type='set' id='w'><query xmlns='urn:xmpp:zvmenu' store='%1'>"
                           "<item id='M-back' name='Stew' kind='A' store='%1'/></query></iq>")
                .arg(s1));
        QCOMPARE(w.attribute("type"), QStringLiteral("result"));
        const QDomElement g = m_tills.at(0)->request(
            QStringLiteral("<iq type='get' id='g'><query xmlns='urn:xmpp:zvmenu' store='%1'><item id='M-back'/>"
                           "</query></iq>")
                .arg(s1));
        QCOMPARE(g.firstChildElement("query").firstChildElement("item").attribute("name"), QStringLiteral("Stew"));
    }
};

QTEST_MAIN(TestMemoryAfterClose)
#include "tst_memoryafterclose.moc"
