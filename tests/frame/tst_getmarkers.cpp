// A get that reads a row by a key of its own answers the request row that
// asked for it: the stored columns beside whatever else the station put on
// its row (a marker to match the answer to its own row), a stored column
// winning over a sent one of the same name. One row per entity whose get
// works that way, through a real station.
#include <QtTest>

#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
}

class TestGetMarkers : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr; // station of s1
    QString m_s1;

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().store("s1", {"t1"}).logins({{&m_t1, "t1"}}));
        m_s1 = m_stores.server()->jid("s1");
    }
    void cleanupTestCase() { m_stores.stop(); }

    // `seed` stores the row (?: the store), `row` asks for it with a marker
    // and a column it sends otherwise than stored; `column` holds `stored`.
    void markerComesBack_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("seed");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("marker");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("stored");
        // Metadata keeps a column named crud (never filled): its marker is another.
        QTest::newRow("metadata") << "urn:xmpp:zvmeta"
                                  << "INSERT INTO meta_tb (id, name, kind, store) VALUES ('m-1', 'Gold', 'CIRCLE', ?)"
                                  << "<item id='m-1' mark='x' name='sent'/>"
                                  << "mark"
                                  << "name"
                                  << "Gold";
        QTest::newRow("card transaction")
            << "urn:xmpp:zvcreditcard"
            << "INSERT INTO credit_card_tb (id, store, action, status, amount) VALUES ('cc-2', ?, 'SALE', 'APPROVED', '4')"
            << "<item id='cc-2' crud='x' status='sent'/>"
            << "crud"
            << "status"
            << "APPROVED";
        QTest::newRow("batch") << "urn:xmpp:zvbatch"
                               << "INSERT INTO batch_tb (id, store, kind, status) VALUES ('b-1', ?, 'CARD', 'OPEN')"
                               << "<item id='b-1' crud='x' status='sent'/>"
                               << "crud"
                               << "status"
                               << "OPEN";
        QTest::newRow("voucher") << "urn:xmpp:zvvoucher"
                                 << "INSERT INTO voucher_tb (id, code, store, amount) VALUES ('v-1', 'SPRING', ?, 5)"
                                 << "<item id='v-1' crud='x' code='sent'/>"
                                 << "crud"
                                 << "code"
                                 << "SPRING";
    }
    void markerComesBack()
    {
        QFETCH(QString, ns);
        QFETCH(QString, seed);
        QFETCH(QString, row);
        QFETCH(QString, marker);
        QFETCH(QString, column);
        QFETCH(QString, stored);
        QVERIFY(m_server->database().exec(seed, {m_s1}));
        const QDomElement r = m_t1->request(
            QStringLiteral("<iq type='get'><query xmlns='%1' store='%2'>%3</query></iq>").arg(ns, m_s1, row));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QList<QDomElement> rows = items(r);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().attribute(marker), QStringLiteral("x"));
        QCOMPARE(rows.first().attribute(column), stored);
        QCOMPARE(rows.first().attribute("store"), m_s1);
    }

    // A get of many rows at once (by the store) answers the stored rows as
    // they are: a request row's marker belongs to no one of them.
    void rowsOfAStoreCarryNoMarker()
    {
        QVERIFY(m_server->database().exec("INSERT INTO i18n_tb (store, path, name, language, value) "
                                          "VALUES (?, 'p', 'Hi', 'fr', 'Salut'), (?, 'p', 'Bye', 'fr', 'Salut')",
                                          {m_s1, m_s1}));
        const QDomElement r = m_t1->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvi18n' store='%1'><item store='%1' mark='x'/>"
                           "</query></iq>")
                .arg(m_s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 2);
        for (const QDomElement &e : items(r))
            QVERIFY(!e.hasAttribute("mark"));
    }
};

QTEST_GUILESS_MAIN(TestGetMarkers)
#include "tst_getmarkers.moc"
