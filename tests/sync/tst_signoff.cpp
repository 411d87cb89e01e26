// A station signs off (its own registration DELETE or INACTIVE) and comes
// back by itself; one its store's side (the store, an owner, an employee)
// withdrew stays out until that side brings it back, and is told why, by
// whatever road it tries. Through real stations: store s1 with tills a and
// b, its owner and an employee; store s2 with x; an account y of no store.
#include <QJsonObject>
#include <QtTest>

#include "holder.h"
#include "robustness/serverprocesses.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::errorCondition;
using zvstanza::errorText;
using zvstanza::itemValues;
using zvstanza::query;

const QString kWithdrewText = QStringLiteral("the store withdrew this station");
}

class TestSignOff : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr, *m_b = nullptr, *m_store = nullptr, *m_owner = nullptr, *m_emp = nullptr,
                *m_y = nullptr;
    QString s1, a;

    QString jid(const QString &u) { return m_server->jid(u); }
    TestDatabase &db() { return m_server->database(); }

    TestStation *as(const QString &who)
    {
        return who == "a" ? m_a : who == "s1" ? m_store : who == "owner" ? m_owner : who == "emp" ? m_emp : m_y;
    }
    static QString stationSet(const QString &store, const QString &station, const QString &status)
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                              "<item store='%1' station='%2' status='%3'/></query></iq>")
            .arg(store, station, status);
    }
    QString stored() { return db().scalar("SELECT status FROM station_tb WHERE store=? AND station=?", {s1, a}).toString(); }
    void drain()
    {
        for (TestStation *st : {m_a, m_b, m_store, m_owner, m_emp, m_y})
            st->receivesNothing(30), st->clear();
    }
    // Whether a is a station of s1 today: it reads the store's table, and
    // b's change of it reaches a.
    bool aIsMember()
    {
        const QDomElement got = m_a->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvtable' store='%1'><item id='t-signoff'/></query></iq>").arg(s1));
        const bool reads = got.attribute("type") == QLatin1String("result") && itemValues(got, "id") == QStringList{"t-signoff"};
        drain();
        static int n = 0;
        const QDomElement set = m_b->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'><item id='t-signoff' name='T%2' store='%1'/>"
            "</query></iq>").arg(s1).arg(++n));
        if (set.attribute("type") != QLatin1String("result"))
            qWarning() << "b's table not written" << TestStation::toText(set);
        // A station's copy comes (however loaded the machine); none comes
        // to one that is no station.
        const QDomElement copy = m_a->waitFor([](const QDomElement &e) {
            return query(e).attribute("xmlns") == QLatin1String("urn:xmpp:zvtable")
                || query(e).namespaceURI() == QLatin1String("urn:xmpp:zvtable");
        }, reads ? 15000 : 600);
        drain();
        if (reads != !copy.isNull())
            qWarning() << "a reads" << reads << "but gets copies" << !copy.isNull();
        return reads && !copy.isNull();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A lock waited for longer than the console holds a's row.
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("database_lock_wait_seconds", 20)
                                      .accounts({"owner", "emp", "y"})
                                      .store("s1", {"a", "b"})
                                      .store("s2", {"x"})
                                      .employees("s1", {"emp"}));
        QVERIFY(m_server);
        s1 = jid("s1");
        a = jid("a");
        QVERIFY(db().exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')", {jid("owner"), s1}));
        QVERIFY(db().exec("INSERT INTO table_tb (id, name, store) VALUES ('t-signoff', 'T', ?)", {s1}));
        QVERIFY(m_stores.logIn({{&m_a, "a"}, {&m_b, "b"}, {&m_store, "s1"}, {&m_owner, "owner"}, {&m_emp, "emp"},
                                {&m_y, "y"}}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    // Each row starts from a registered and connected till a.
    void init()
    {
        QVERIFY(m_store);
        QCOMPARE(m_store->request(stationSet(s1, a, "CONNECT")).attribute("type"), QStringLiteral("result"));
        drain();
    }

    // Who withdrew a (`withdrawer`, with `status`; "console": a row of a
    // database of an earlier version, withdrawn with no record of who did),
    // then how a tries to come back (`road`): whether it is back.
    void whoWithdrewDecidesWhoBringsBack_data()
    {
        QTest::addColumn<QString>("withdrawer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("back");
        for (const char *status : {"INACTIVE", "DELETE"}) {
            const QString st = QString::fromLatin1(status);
            QTest::newRow(qPrintable("signed off itself, " + st)) << "a" << st << "itself" << true;
            QTest::newRow(qPrintable("signed off itself, " + st + ", back from another stream"))
                << "a" << st << "another stream" << true;
            for (const char *w : {"s1", "owner", "emp"})
                QTest::newRow(qPrintable(QStringLiteral("withdrawn by %1, %2").arg(w, st)))
                    << QString::fromLatin1(w) << st << "itself" << false;
        }
        // The key in another spelling is refused as any key is: naming the stored one.
        QTest::newRow("signed off itself, back under its store in capitals")
            << "a" << "INACTIVE" << "store in capitals" << false;
        QTest::newRow("withdrawn by the store, back from another stream") << "s1" << "INACTIVE" << "another stream" << false;
        QTest::newRow("withdrawn by the store, back under its store in capitals")
            << "s1" << "INACTIVE" << "store in capitals" << false;
        QTest::newRow("withdrawn by the store, back under its name in capitals")
            << "s1" << "INACTIVE" << "name in capitals" << false;
        QTest::newRow("withdrawn by the store, DELETE by itself, then back")
            << "s1" << "INACTIVE" << "DELETE first" << false;
        QTest::newRow("signed off itself, then withdrawn by the store too") << "a, then s1" << "INACTIVE" << "itself" << false;
        QTest::newRow("withdrawn before the server kept who did") << "console" << "INACTIVE" << "itself" << false;
        QTest::newRow("withdrawn by the store, brought back by the store") << "s1" << "INACTIVE" << "store" << true;
    }
    void whoWithdrewDecidesWhoBringsBack()
    {
        QFETCH(QString, withdrawer);
        QFETCH(QString, status);
        QFETCH(QString, road);
        QFETCH(bool, back);
        QVERIFY(aIsMember());
        // The withdrawal.
        for (const QString &who : withdrawer.split(QStringLiteral(", then "))) {
            if (who == QLatin1String("console")) {
                QVERIFY(db().exec("UPDATE station_tb SET status=? WHERE store=? AND station=?", {status, s1, a}));
                QVERIFY(db().exec("DELETE FROM station_withdrawal_tb WHERE station=?", {a}));
                continue;
            }
            const QDomElement r = as(who)->request(stationSet(s1, a, status));
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        }
        drain();
        QCOMPARE(stored(), status);
        QVERIFY(!aIsMember());

        // The way back.
        QDomElement r;
        if (road == QLatin1String("another stream")) {
            TestStation second;
            second.setResource("second");
            QVERIFY(second.login("a", m_server->domain(), "pw", m_server->port()));
            r = second.request(stationSet(s1, a, "ACTIVE"));
        } else if (road == QLatin1String("store in capitals")) {
            r = m_a->request(stationSet(s1.toUpper(), a, "ACTIVE"));
        } else if (road == QLatin1String("name in capitals")) {
            r = m_a->request(stationSet(s1, a.toUpper(), "ACTIVE"));
        } else if (road == QLatin1String("DELETE first")) {
            const QDomElement gone = m_a->request(stationSet(s1, a, "DELETE"));
            QCOMPARE(gone.attribute("type"), QStringLiteral("result"));
            QCOMPARE(stored(), QStringLiteral("DELETE"));
            r = m_a->request(stationSet(s1, a, "ACTIVE"));
        } else if (road == QLatin1String("store")) {
            r = m_store->request(stationSet(s1, a, "ACTIVE"));
        } else {
            r = m_a->request(stationSet(s1, a, "ACTIVE"));
        }
        if (back) {
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(stored(), QStringLiteral("ACTIVE"));
            QVERIFY(aIsMember());
        } else {
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            const bool itself = withdrawer == QLatin1String("a");
            QCOMPARE(errorCondition(r), itself ? QStringLiteral("conflict") : QStringLiteral("forbidden"));
            // Told why, where the row it writes is its own registration.
            if (!itself && road != QLatin1String("name in capitals"))
                QVERIFY2(errorText(r).contains(kWithdrewText), qPrintable(errorText(r)));
            QVERIFY(stored() == QLatin1String("INACTIVE") || stored() == QLatin1String("DELETE"));
            QVERIFY(!aIsMember());
            // Who withdrew it brings it back.
            QCOMPARE((itself ? m_a : m_store)->request(stationSet(s1, a, "CONNECT")).attribute("type"),
                     QStringLiteral("result"));
            QVERIFY(aIsMember());
        }
    }

    // An account of no tie to the store does not enrol itself by signing
    // "its own" registration off and on: nothing is written.
    void aStationOfNoStoreSignsNothing()
    {
        const QString y = jid("y");
        for (const char *status : {"INACTIVE", "DELETE", "ACTIVE"}) {
            const QDomElement r = m_y->request(stationSet(s1, y, QString::fromLatin1(status)));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(errorCondition(r), QStringLiteral("forbidden"));
        }
        QCOMPARE(db().count("station_tb", "station=?", {y}), 0);
        QCOMPARE(db().count("station_withdrawal_tb", "station=?", {y}), 0);
    }

    // The store withdraws a while a, signed off, comes back on another
    // server process (the one that does not serve the store): the store's
    // withdrawal waits for a's account row, held at the database's
    // console, when a's return is checked, and a's return then waits
    // behind it. The withdrawal, written first, holds: a's return is
    // refused, and a stays out.
    void aWithdrawalWrittenFirstHoldsOverTheReturn()
    {
        TestDatabase base(false);
        ServerProcesses processes(QStringLiteral("zorvik"));
        quint16 one = 0, two = 0;
        const QJsonObject slow{{"database_lock_wait_seconds", 30}};
        QVERIFY(processes.start("one", base.name(), TestDatabase::userText(), one, slow));
        const QString store = QStringLiteral("s1@zorvik"), till = QStringLiteral("a@zorvik");
        QVERIFY(base.exec("INSERT IGNORE INTO user_tb (gid) VALUES (?), (?)", {store, till}));
        QVERIFY(base.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {store, till}));
        QVERIFY(processes.start("two", base.name(), TestDatabase::userText(), two, slow));
        TestStation storeStation, signedOff, back;
        QVERIFY(storeStation.login("s1", "zorvik", "pw", one));
        QVERIFY(signedOff.login("a", "zorvik", "pw", one));
        QCOMPARE(signedOff.request(stationSet(store, till, "INACTIVE")).attribute("type"), QStringLiteral("result"));
        signedOff.logout();
        back.setResource("morning");
        QVERIFY(back.login("a", "zorvik", "pw", two));

        Holder console(base.name());
        QVERIFY(console.exec(QStringLiteral("BEGIN")));
        QCOMPARE(console.rows(QStringLiteral("SELECT gid FROM user_tb WHERE gid = ? FOR UPDATE"), {till}), 1);
        // `n` statements of the server wait for a's account row.
        auto waiting = [&base](int n) {
            return waitUntil([&] {
                return base.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE "
                                   "'SELECT gid FROM user_tb WHERE gid = ? FOR UPDATE' AND TIME_MS > 100",
                                   {base.name()})
                           .toInt()
                    >= n;
            }, 15000);
        };
        const QString withdrawal = storeStation.sendXml(stationSet(store, till, "INACTIVE"));
        QVERIFY(waiting(1));
        const QString returning = back.sendXml(stationSet(store, till, "ACTIVE"));
        QVERIFY(waiting(2));
        QVERIFY(console.exec(QStringLiteral("ROLLBACK")));
        QCOMPARE(storeStation.waitReply(withdrawal, 30000).attribute("type"), QStringLiteral("result"));
        const QDomElement refused = back.waitReply(returning, 30000);
        QCOMPARE(refused.attribute("type"), QStringLiteral("error"));
        QVERIFY2(errorText(refused).contains(kWithdrewText), qPrintable(errorText(refused)));
        QCOMPARE(base.scalar("SELECT status FROM station_tb WHERE store=? AND station=?", {store, till}).toString(),
                 QStringLiteral("INACTIVE"));
    }
};

QTEST_MAIN(TestSignOff)
#include "tst_signoff.moc"
