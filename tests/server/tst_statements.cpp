// What one station's requests can make the process keep on the database
// server: every read of n ids is a statement text of its own, and the
// database counts the prepared statements of all its sessions against one
// limit. A station that sends gets of 1, 2, 3 … ids must not fill it for
// every other store.
#include <QSqlDatabase>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <QXmppClient.h>
#include <QXmppConfiguration.h>

#include "database/zvmariadb.h"
#include "server/inbandserver.h"
#include "streams/sstreamsrelay.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestStatements : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_till = nullptr;
    QString S;

private Q_SLOTS:
    void initTestCase()
    {
        // One request thread: the reads below run on its connection, or on
        // the one spare thread the pool may start beside it while the
        // first is busy (under load it does).
        m_server = m_stores.start(StoreTills::Plan().setting("request_threads", 1).store("shop", {"till"}));
        QVERIFY(m_server);
        S = m_stores.server()->jid("shop");
        m_stores.logIn({{&m_till, "till"}});
    }

    void cleanupTestCase() { m_stores.stop(); }

    // Forty stations of a store log in at once. Where each is logged in is
    // written for the other processes by the relay's thread, a few turns
    // for the crowd (a turn 20 ms after the last at the earliest, each of
    // a few statements), not a turn of its own for each login.
    void aCrowdOfLoginsIsPublishedInAFewTurns()
    {
        SStreamsRelay *relay = m_server->server()->relay();
        QVERIFY(relay && relay->isRunning());
        QStringList crowd;
        for (int i = 1; i <= 40; ++i)
            crowd << QStringLiteral("crowd%1").arg(i);
        QVERIFY(m_server->enrol(QStringLiteral("crowdshop"), crowd));
        const quint64 before = relay->statementsSent();
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<QXmppClient>> clients;
        for (const QString &user : qAsConst(crowd)) {
            clients.emplace_back(new QXmppClient);
            QXmppConfiguration config;
            config.setUser(user);
            config.setDomain(m_server->domain());
            config.setHost(QStringLiteral("127.0.0.1"));
            config.setPort(m_server->port());
            config.setPassword(QStringLiteral("pw"));
            config.setResource(QStringLiteral("station"));
            config.setStreamSecurityMode(QXmppConfiguration::TLSDisabled);
            config.setIgnoreSslErrors(true);
            clients.back()->connectToServer(config);
        }
        auto published = [&] {
            return m_server->database().count(QStringLiteral("stream_place_tb"), QStringLiteral("account LIKE ?"),
                                              {QStringLiteral("crowd%@") + m_server->domain()})
                == crowd.size();
        };
        // (A station is listed once its session is bound, which may be a
        // moment before its client takes itself for connected.)
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.cbegin(), clients.cend(),
                                             [](const std::unique_ptr<QXmppClient> &c) { return c->isConnected(); }),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(published(), 20000);
        const qint64 ms = clock.elapsed();
        const quint64 sent = relay->statementsSent() - before;
        qInfo("40 logins published in %lld ms with %llu statements of the relay", ms, sent);
        // A turn every 20 ms at most (and the timer's, every 100 ms), each
        // of five statements at most.
        QVERIFY2(sent <= quint64(5 * (ms / 20 + ms / 100 + 2)),
                 qPrintable(QStringLiteral("%1 statements in %2 ms").arg(sent).arg(ms)));
    }

    // 600 gets, each with one id more than the last: 600 statement texts.
    // The connection keeps a bounded number of them; the ones used last
    // still answer.
    void manyStatementTextsKeepABoundedNumber()
    {
        const int before = ZVMariaDb::openStatements();
        QString items;
        for (int n = 1; n <= 600; ++n) {
            items += QStringLiteral("<item id='M-%1'/>").arg(n);
            const QDomElement r = m_till->request(
                QStringLiteral("<iq type='get' id='g%1'><query xmlns='urn:xmpp:zvmenu' store='%2'>%3</query></iq>")
                    .arg(n)
                    .arg(S, items));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        const int grown = ZVMariaDb::openStatements() - before;
        qInfo("statements kept after 600 texts: %d more; connections: %s", grown,
              qPrintable(QSqlDatabase::connectionNames().join(QLatin1String(", "))));
        // Each request connection keeps 128 in use and 32 idle at most, and
        // the gets may run on two of them (the thread and its spare); the
        // figure is the process's, and its other threads (renewals, the
        // relay) may prepare a few statements of their own meanwhile. 600
        // texts kept would be far past it.
        QVERIFY2(grown <= 2 * (128 + 32) + 32,
                 qPrintable(QStringLiteral("%1 more statements; connections: %2")
                                .arg(grown)
                                .arg(QSqlDatabase::connectionNames().join(QLatin1String(", ")))));
        // The till's hot road still works, and a menu row is read back.
        const QDomElement w = m_till->request(
            QStringLiteral("<iq type='set' id='w'><query xmlns='urn:xmpp:zvmenu' store='%1'>"
                           "<item id='M-1' name='Soup' kind='A' store='%1'/></query></iq>")
                .arg(S));
        QCOMPARE(w.attribute("type"), QStringLiteral("result"));
        const QDomElement g = m_till->request(
            QStringLiteral("<iq type='get' id='g'><query xmlns='urn:xmpp:zvmenu' store='%1'><item id='M-1'/></query></iq>")
                .arg(S));
        QCOMPARE(g.firstChildElement("query").firstChildElement("item").attribute("name"), QStringLiteral("Soup"));
    }
};

QTEST_MAIN(TestStatements)
#include "tst_statements.moc"
