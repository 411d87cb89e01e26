// Rows of several stores in one request, through a real server and real
// stations. A manager (an employee of stores A and B) writes rows of both
// stores at once, or under a query that names no store: each row is counted
// under its own store, and each store's stations receive their store's rows
// and no others. A row of A held by a lock from outside holds up A's writes
// only: B's part of the same request, and B's other stations, go on. A
// store-information get answers its version with the rows of that version.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

#include "atonce.h"
#include "holder.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::itemValues;
using zvstanza::items;
using zvstanza::query;

QString nsOf(const QDomElement &iq)
{
    const QDomElement q = query(iq);
    return q.namespaceURI().isEmpty() ? q.attribute("xmlns") : q.namespaceURI();
}

// database_lock_wait_seconds of the test server: A's row waits for the lock
// from outside until the test lets it go, however long a busy machine takes
// over B's requests meanwhile.
constexpr int kLockWait = 60;

}

class TestRowStores : public QObject
{
    Q_OBJECT
    TestServer *m_server = nullptr;
    TestStation *m_mgr = nullptr;   // employee of A and B
    TestStation *m_tillA = nullptr; // station of A
    TestStation *m_tillB = nullptr; // station of B
    TestStation *m_tillB2 = nullptr; // another station of B
    TestStation *m_twin = nullptr;   // a station of A and of B
    QString A, B;
    int m_n = 0;

    TestDatabase &db() { return m_server->database(); }

    int counter(const QString &store, const QString &path)
    {
        const QVariant v = db().scalar("SELECT version FROM version_tb WHERE bjid=? AND table_name=?", {store, path});
        return v.isValid() ? v.toInt() : -1;
    }
    void drain()
    {
        for (TestStation *st : {m_mgr, m_tillA, m_tillB, m_tillB2, m_twin})
            st->receivesNothing(150), st->clear();
    }

    // A server with its stations: A, B, the manager of both, a station of
    // A and two of B.
    struct Site
    {
        StoreTills stores;
        TestServer *server = nullptr;
        TestStation *mgr = nullptr, *tillA = nullptr, *tillB = nullptr, *tillB2 = nullptr, *twin = nullptr;
    };
    Site m_threads; // requests on request threads (the tests' site)
    Site m_loop;    // a server without request threads: requests on its event loop

    bool open(Site &site, int threads)
    {
        TestServer::Options o;
        o.extra.insert(QStringLiteral("database_lock_wait_seconds"), kLockWait);
        o.extra.insert(QStringLiteral("request_threads"), threads);
        site.server = site.stores.start(StoreTills::Plan()
                                            .options(o)
                                            .twoStores()
                                            .store("storeb", {"tillb2"})
                                            .accounts({"mgr"})
                                            .employees("storea", {"mgr"})
                                            .employees("storeb", {"mgr"}));
        if (!site.server || !site.server->enrol(QStringLiteral("storea"), {QStringLiteral("twin")}))
            return false;
        // Registered for B as well, as an operator registers it.
        const QString twin = site.server->jid(QStringLiteral("twin")), b = site.server->jid(QStringLiteral("storeb"));
        return site.server->database().exec(
                   QStringLiteral("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')"), {b, twin})
            && site.server->database().exec(
                QStringLiteral("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)"),
                {twin, b, twin})
            && site.stores.logIn({{&site.mgr, "mgr"},
                                  {&site.tillA, "tilla"},
                                  {&site.tillB, "tillb"},
                                  {&site.tillB2, "tillb2"},
                                  {&site.twin, "twin"}});
    }
    void use(const Site &site)
    {
        m_server = site.server;
        m_mgr = site.mgr;
        m_tillA = site.tillA;
        m_tillB = site.tillB;
        m_tillB2 = site.tillB2;
        m_twin = site.twin;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(open(m_threads, 4));
        QVERIFY(open(m_loop, 0));
        use(m_threads);
        A = m_server->jid("storea");
        B = m_server->jid("storeb");
    }
    void cleanupTestCase()
    {
        m_threads.stores.stop();
        m_loop.stores.stop();
    }
    void init()
    {
        use(m_threads);
        drain();
    }

    // One set of the manager carrying a row of A and a row of B (under A's
    // name, or under no store): every row is answered; each store's counter
    // is raised once and answered; A's stations receive A's row alone, B's
    // stations B's row alone, each under its own store's name.
    void eachRowUnderItsStore_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("request"); // {Q}: the query's store, {A} {B} the rows', {N} a number
        QTest::addColumn<QString>("key");     // the attribute that names a row
        QTest::addColumn<QString>("path");    // the counter raised, empty: none
        QTest::addColumn<bool>("queryNamesA");
        QTest::addColumn<bool>("onLoop"); // on a server without request threads

        const QString table = "<iq type='set'><query xmlns='urn:xmpp:zvtable'{Q}><item id='ta{N}' store='{A}' name='x'/>"
                              "<item id='tb{N}' store='{B}' name='y'/></query></iq>";
        const QString order = "<iq type='set'><query xmlns='urn:xmpp:zvorder'{Q}><item order_id='oa{N}' store='{A}' "
                              "table_id='T1' daily_sequence='0'/><item order_id='ob{N}' store='{B}' table_id='T2' "
                              "daily_sequence='0'/></query></iq>";
        const QString payment = "<iq type='set'><query xmlns='urn:xmpp:zvpayment'{Q}><item id='pa{N}' store='{A}' "
                                "method='CASH' total='7' amount='7' order_id='o1' status='APPROVED'/><item id='pb{N}' "
                                "store='{B}' method='CASH' total='8' amount='8' order_id='o2' status='APPROVED'/>"
                                "</query></iq>";
        // A's line names no store: it is one of the store the query names.
        const QString lines = "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails'{Q}><item id='la{N}' order_id='oa{N}' "
                              "name='Tea' count='1'/><item id='lb{N}' order_id='ob{N}' store='{B}' name='Soda' "
                              "count='1'/></query></iq>";
        for (const bool onLoop : {false, true}) {
            const QString where = onLoop ? QStringLiteral(", on the event loop") : QString();
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QString::fromLatin1(name) + where));
            };
            row("order lines, A's naming no store, under A") << "urn:xmpp:zvorderdetails" << lines << "id" << "" << true
                                                            << onLoop;
            row("table, under A") << "urn:xmpp:zvtable" << table << "id" << "/table_tb" << true << onLoop;
            row("table, under no store") << "urn:xmpp:zvtable" << table << "id" << "/table_tb" << false << onLoop;
            row("order, under A") << "urn:xmpp:zvorder" << order << "order_id" << "" << true << onLoop;
            row("order, under no store") << "urn:xmpp:zvorder" << order << "order_id" << "" << false << onLoop;
            row("payment, under A") << "urn:xmpp:zvpayment" << payment << "id" << "" << true << onLoop;
            row("payment, under no store") << "urn:xmpp:zvpayment" << payment << "id" << "" << false << onLoop;
        }
    }
    void eachRowUnderItsStore()
    {
        QFETCH(QString, ns);
        QFETCH(QString, request);
        QFETCH(QString, key);
        QFETCH(QString, path);
        QFETCH(bool, queryNamesA);
        QFETCH(bool, onLoop);
        if (onLoop) {
            // The rows are written by one request here, not one per store.
            use(m_loop);
            drain();
        }
        const QString n = QString::number(++m_n);
        request.replace("{Q}", queryNamesA ? QStringLiteral(" store='%1'").arg(A) : QString())
            .replace("{A}", A)
            .replace("{B}", B)
            .replace("{N}", n);
        const int beforeA = path.isEmpty() ? 0 : counter(A, A + path);
        const int beforeB = path.isEmpty() ? 0 : counter(B, B + path);

        const QDomElement r = m_mgr->request(request);
        QVERIFY2(!r.isNull() && r.attribute("type") != "error", qPrintable(TestStation::toText(r)));
        QCOMPARE(itemValues(r, key).size(), 2);
        QCOMPARE(query(r).attribute("store"), queryNamesA ? A : QString());

        if (!path.isEmpty()) {
            // Each store's counter raised once, and answered as the JSON
            // object of the counters the set raised.
            QCOMPARE(counter(A, A + path), beforeA + 1);
            QCOMPARE(counter(B, B + path), beforeB + 1);
            const QJsonObject v = QJsonDocument::fromJson(query(r).attribute("version").toUtf8()).object();
            QCOMPARE(v.value(A + path).toInt(-2), beforeA + 1);
            QCOMPARE(v.value(B + path).toInt(-2), beforeB + 1);
        }

        struct Expect
        {
            TestStation *station;
            QString store, row;
        };
        const QList<Expect> expects{{m_tillA, A, QStringLiteral("a") + n}, {m_tillB, B, QStringLiteral("b") + n},
                                    {m_tillB2, B, QStringLiteral("b") + n}};
        for (const Expect &e : expects) {
            e.station->receivesNothing(300);
            const QList<QDomElement> all = e.station->takeAll();
            QList<QDomElement> copies;
            QStringList pushed; // the counters pushed to the station
            for (const QDomElement &s : all) {
                if (nsOf(s) == ns)
                    copies << s;
                else if (nsOf(s) == "urn:xmpp:zvversion")
                    pushed << itemValues(s, "table_name");
            }
            if (!path.isEmpty())
                QCOMPARE(pushed.filter(path), QStringList{e.store + path});
            QStringList rows, stores;
            for (const QDomElement &c : copies) {
                stores << query(c).attribute("store");
                for (const QString &v : itemValues(c, key))
                    rows << v.mid(1);
                for (const QString &s : itemValues(c, "store"))
                    QCOMPARE(s, e.store);
            }
            QCOMPARE(rows, QStringList{e.row});
            QCOMPARE(stores, QStringList{e.store});
        }
    }

    // A station of both stores that writes rows of both in one request
    // gets the answer first, with every row, at its full address, as for a
    // request of one store; its copies of each store's rows (at its bare
    // address) come after it. A till that takes the first stanza of its
    // request's id as the answer has all its rows. Several rounds: the
    // parts run on threads of their own.
    void answerBeforeOwnCopies_data()
    {
        QTest::addColumn<QString>("request"); // {A} {B} stores, {N} a number
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("answerType");
        QTest::addColumn<bool>("onLoop");
        const QString table = "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='{A}'><item id='wa{N}' "
                              "store='{A}' name='a'/><item id='wb{N}' store='{B}' name='b'/></query></iq>";
        const QString order = "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{A}'><item order_id='wa{N}' "
                              "store='{A}' daily_sequence='0'/><item order_id='wb{N}' store='{B}' "
                              "daily_sequence='0'/></query></iq>";
        const QString payment = "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='{A}'><item id='wa{N}' "
                                "store='{A}' method='CASH' total='7' amount='7' order_id='o1'/><item id='wb{N}' "
                                "store='{B}' method='CASH' total='8' amount='8' order_id='o2'/></query></iq>";
        for (const bool onLoop : {false, true}) {
            const QString where = onLoop ? QStringLiteral(", on the event loop") : QString();
            QTest::newRow(qPrintable("tables" + where)) << table << "id" << "result" << onLoop;
            QTest::newRow(qPrintable("orders" + where)) << order << "order_id" << "set" << onLoop;
            QTest::newRow(qPrintable("payments" + where)) << payment << "id" << "result" << onLoop;
        }
    }
    void answerBeforeOwnCopies()
    {
        QFETCH(QString, request);
        QFETCH(QString, key);
        QFETCH(QString, answerType);
        QFETCH(bool, onLoop);
        if (onLoop) {
            use(m_loop);
            drain();
        }
        for (int round = 0; round < 4; ++round) {
            const QString n = QString::number(++m_n);
            const QString id = m_twin->sendXml(QString(request).replace("{A}", A).replace("{B}", B).replace("{N}", n));
            // The answer and a copy of each store's row.
            QVERIFY(waitUntil([&] {
                int seen = 0;
                for (const QDomElement &e : m_twin->pending())
                    seen += e.attribute("id") == id;
                return seen >= 3;
            }));
            m_twin->receivesNothing(200);
            QList<QDomElement> ofRequest;
            for (const QDomElement &e : m_twin->takeAll())
                if (e.attribute("id") == id)
                    ofRequest << e;
            QCOMPARE(ofRequest.size(), 3);
            const QDomElement answer = ofRequest.first();
            QCOMPARE(answer.attribute("to"), m_twin->fullJid());
            QCOMPARE(answer.attribute("type"), answerType);
            QCOMPARE(itemValues(answer, key), (QStringList{"wa" + n, "wb" + n}));
            QStringList copied;
            for (int i = 1; i < ofRequest.size(); ++i) {
                QCOMPARE(ofRequest.at(i).attribute("to"), m_twin->bareJid());
                QCOMPARE(itemValues(ofRequest.at(i), key).size(), 1);
                copied << itemValues(ofRequest.at(i), key);
            }
            copied.sort();
            QCOMPARE(copied, (QStringList{"wa" + n, "wb" + n}));
            drain();
        }
    }

    // A row of A that the manager moves to B is a change of both stores:
    // each store's counter rises once, and the stations of both receive the
    // row under its new store (A's learn that it left). A stock count is
    // told by its store's counters alone, never as a copy.
    void rowLeavingAStore_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("request"); // {S}: the row's store, {N} a number
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("copied"); // the stations get the row itself
        QTest::newRow("table") << "urn:xmpp:zvtable"
                               << "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='{S}'>"
                                  "<item id='tm{N}' store='{S}' name='t'/></query></iq>"
                               << "/table_tb" << true;
        QTest::newRow("group") << "urn:xmpp:zvgroup"
                               << "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='{S}'>"
                                  "<item id='gm{N}' store='{S}' group='g'/></query></iq>"
                               << "/group_tb" << true;
        QTest::newRow("stock count") << "urn:xmpp:zvquantity"
                                     << "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='{S}'>"
                                        "<item id='qm{N}' store='{S}' kind='K' quantity='3'/></query></iq>"
                                     << "/quantity_tb" << false;
    }
    void rowLeavingAStore()
    {
        QFETCH(QString, ns);
        QFETCH(QString, request);
        QFETCH(QString, path);
        QFETCH(bool, copied);
        const QString n = QString::number(++m_n);
        request.replace("{N}", n);
        QDomElement r = m_mgr->request(QString(request).replace("{S}", A));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        drain();
        const int beforeA = counter(A, A + path);
        const int beforeB = counter(B, B + path);
        // A stock count's kind: the count left A's kind, A's kind counter.
        const int beforeKindA = counter(A, A + path + "/K");

        r = m_mgr->request(QString(request).replace("{S}", B));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(counter(B, B + path), beforeB + 1);
        QCOMPARE(counter(A, A + path), beforeA + 1);
        if (!copied) {
            QCOMPARE(counter(A, A + path + "/K"), beforeKindA + 1);
            QCOMPARE(db().count("version_tb", "bjid=? AND table_name LIKE ?", {A, B + "%"}), 0);
        }
        for (TestStation *st : {m_tillA, m_tillB}) {
            const QString store = st == m_tillA ? A : B;
            if (copied) {
                const QDomElement copy = st->waitFor([&](const QDomElement &e) { return nsOf(e) == ns; });
                QVERIFY2(!copy.isNull(), qPrintable(st->bareJid()));
                QCOMPARE(query(copy).attribute("store"), store);
                QCOMPARE(itemValues(copy, "store"), QStringList{B});
            }
            const QDomElement pushed = st->waitFor([&](const QDomElement &e) {
                return nsOf(e) == "urn:xmpp:zvversion" && itemValues(e, "table_name").contains(store + path);
            });
            QVERIFY2(!pushed.isNull(), qPrintable(st->bareJid() + " got no counter of " + store + path));
        }
        // A's stations learn only A's counters, never the name of the store
        // the row went to.
        m_tillA->receivesNothing(200);
        for (const QDomElement &e : m_tillA->takeAll())
            if (nsOf(e) == "urn:xmpp:zvversion")
                for (const QString &name : itemValues(e, "table_name"))
                    QVERIFY2(name.startsWith(A), qPrintable(TestStation::toText(e)));
    }

    // Rows of one store spelled two ways (in letter case) are one store's
    // change: its counters rise once, the answer tells what is stored, and
    // its stations get one copy and one push of each counter.
    void oneStoreSpelledTwoWays_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("request"); // {S} the store, {U} its other spelling, {N} a number
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("copied");
        QTest::newRow("table") << "urn:xmpp:zvtable"
                               << "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='{S}'>"
                                  "<item id='ts{N}' store='{S}' name='t'/><item id='tu{N}' store='{U}' name='u'/>"
                                  "</query></iq>"
                               << "/table_tb" << true;
        QTest::newRow("stock count") << "urn:xmpp:zvquantity"
                                     << "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='{S}'>"
                                        "<item id='qs{N}' store='{S}' kind='K' quantity='3'/>"
                                        "<item id='qu{N}' store='{U}' kind='K' quantity='4'/></query></iq>"
                                     << "/quantity_tb" << false;
        QTest::newRow("order") << "urn:xmpp:zvorder"
                               << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{S}'>"
                                  "<item order_id='os{N}' store='{S}' status='OPEN'/>"
                                  "<item order_id='ou{N}' store='{U}' status='OPEN'/></query></iq>"
                               << "" << true;
    }
    void oneStoreSpelledTwoWays()
    {
        QFETCH(QString, ns);
        QFETCH(QString, request);
        QFETCH(QString, path);
        QFETCH(bool, copied);
        const QString upper = A.toUpper();
        request.replace("{N}", QString::number(++m_n)).replace("{S}", A).replace("{U}", upper);
        const int before = counter(A, A + path);
        const QDomElement r = m_mgr->request(request);
        // (An order set is answered with type set.)
        QVERIFY2(r.attribute("type") == QLatin1String(ns.endsWith("order") ? "set" : "result"),
                 qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).size(), 2);
        if (!path.isEmpty()) {
            QCOMPARE(counter(A, A + path), before + 1);
            const QString version = query(r).attribute("version");
            const QJsonDocument doc = QJsonDocument::fromJson(version.toUtf8());
            if (doc.isObject())
                QCOMPARE(doc.object().value(A + path).toInt(-2), before + 1);
            else
                QCOMPARE(version.toInt(), before + 1);
        }
        m_tillA->receivesNothing(300);
        int copies = 0, pushes = 0;
        for (const QDomElement &e : m_tillA->takeAll()) {
            if (nsOf(e) == ns) {
                ++copies;
                QCOMPARE(items(e).size(), 2);
            }
            if (nsOf(e) == "urn:xmpp:zvversion" && itemValues(e, "table_name").contains(A + path, Qt::CaseInsensitive))
                ++pushes;
        }
        QCOMPARE(copies, copied ? 1 : 0);
        QCOMPARE(pushes, path.isEmpty() ? 0 : 1);
    }

    // Stock counts of B, written by the manager under A's name or under no
    // store: B's counters rise (the count's kind and B's total) and reach
    // B's stations; A's counter stays and A's stations hear nothing.
    void stockCountedUnderItsStore_data()
    {
        QTest::addColumn<bool>("queryNamesA");
        QTest::newRow("under A") << true;
        QTest::newRow("under no store") << false;
    }
    void stockCountedUnderItsStore()
    {
        QFETCH(bool, queryNamesA);
        const QString n = QString::number(++m_n);
        const QString total = QStringLiteral("/quantity_tb");
        const int beforeA = counter(A, A + total);
        const int beforeB = counter(B, B + total);
        const int beforeKind = counter(B, B + total + "/K");
        const QDomElement r = m_mgr->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvquantity'%1>"
                           "<item id='qb%2' store='%3' kind='K' quantity='3'/></query></iq>")
                .arg(queryNamesA ? QStringLiteral(" store='%1'").arg(A) : QString(), n, B));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(counter(B, B + total), beforeB + 1);
        QCOMPARE(counter(B, B + total + "/K"), beforeKind + 1);
        QCOMPARE(counter(A, A + total), beforeA);
        const QJsonObject v = QJsonDocument::fromJson(query(r).attribute("version").toUtf8()).object();
        QCOMPARE(v.value(B + total).toInt(-2), beforeB + 1);
        QVERIFY2(!v.contains(A + total), qPrintable(query(r).attribute("version")));
        for (TestStation *st : {m_tillB, m_tillB2}) {
            const QDomElement pushed = st->waitFor([&](const QDomElement &e) {
                return nsOf(e) == "urn:xmpp:zvversion" && itemValues(e, "table_name").contains(B + total);
            });
            QVERIFY2(!pushed.isNull(), qPrintable(st->bareJid()));
        }
        m_tillA->receivesNothing(300);
        for (const QDomElement &e : m_tillA->takeAll())
            QVERIFY2(nsOf(e) != "urn:xmpp:zvversion" || itemValues(e, "table_name").filter(total).isEmpty(),
                     qPrintable(TestStation::toText(e)));
    }

    // A store's part that fails does not keep the other store's rows out:
    // the answer is the failure, with the rows written, and B's stations
    // get B's row. A sender of A alone is refused a row of B, and its row of
    // A is not written either (nothing of the request is).
    void partsAnsweredAsOne()
    {
        const QString n = QString::number(++m_n);
        const QString tooLong(200, QLatin1Char('x'));
        QDomElement r = m_mgr->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                                      "<item id='bad%3' store='%1' name='%4'/>"
                                                      "<item id='good%3' store='%2' name='b'/></query></iq>")
                                           .arg(A, B, n, tooLong));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
        QCOMPARE(query(r).attribute("store"), A);
        QVERIFY(itemValues(r, "id").contains("good" + n));
        QCOMPARE(db().count("table_tb", "id=?", {"good" + n}), 1);
        QCOMPARE(db().count("table_tb", "id=?", {"bad" + n}), 0);
        const QDomElement copy = m_tillB->waitFor(
            [&](const QDomElement &e) { return nsOf(e) == "urn:xmpp:zvtable"; });
        QCOMPARE(itemValues(copy, "id"), QStringList{"good" + n});
        // A's row was not written: A's stations get no row (its failed
        // write is announced, as a failed write of one store is).
        m_tillA->receivesNothing(300);
        for (const QDomElement &e : m_tillA->takeAll())
            QVERIFY2(nsOf(e) != "urn:xmpp:zvtable" || items(e).isEmpty(), qPrintable(TestStation::toText(e)));
        drain();

        TestStation *empa = m_server->loggedIn("empa", this);
        QVERIFY(empa);
        r = empa->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                         "<item id='mine%3' store='%1' name='a'/>"
                                         "<item id='theirs%3' store='%2' name='b'/></query></iq>")
                              .arg(A, B, n));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("forbidden"));
        QCOMPARE(db().count("table_tb", "id=? OR id=?", {"mine" + n, "theirs" + n}), 0);
        for (TestStation *st : {m_tillA, m_tillB}) {
            st->receivesNothing(300);
            for (const QDomElement &e : st->takeAll())
                QVERIFY2(nsOf(e) != "urn:xmpp:zvtable", qPrintable(TestStation::toText(e)));
        }
        delete empa;
    }

    // A value refused in one store's rows refuses the whole request: no
    // row of either store is stored or pushed, and the refusal names the
    // row by its place in the request (here the second, A's, after B's).
    // Sent again with the value mended, each row is stored once.
    void valueRefusedInOneStoreStoresNothing_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("request"); // {A} {B} the rows' stores, {N} a number, {V} A's value
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");    // attribute and column of a row's key
        QTest::addColumn<QString>("bad");    // A's refused value
        QTest::addColumn<QString>("good");   // the same mended
        QTest::addColumn<QString>("attr");   // the attribute the refusal names
        QTest::addColumn<bool>("onLoop");
        const QString payment = "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='{A}'><item id='pb{N}' "
                                "store='{B}' method='CASH' action='SALE' total='3' amount='3' order_id='o2'/>"
                                "<item id='pa{N}' store='{A}' method='CASH' action='SALE' total='{V}' amount='3' "
                                "order_id='o1'/></query></iq>";
        const QString refund = "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='{A}'><item id='pb{N}' "
                               "store='{B}' method='CASH' action='REFUND' total='4' amount='4' master_id='x' "
                               "order_id='o2'/><item id='pa{N}' store='{A}' method='CASH' action='REFUND' total='4' "
                               "amount='{V}' master_id='y' order_id='o1'/></query></iq>";
        const QString cash = "<iq type='set'><query xmlns='urn:xmpp:zvcash' store='{A}'><item id='pb{N}' store='{B}' "
                             "cashier='mgr' cash_in='3' status='OPEN'/><item id='pa{N}' store='{A}' cashier='mgr' "
                             "cash_in='{V}' status='OPEN'/></query></iq>";
        const QString order = "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{A}'><item order_id='pb{N}' "
                              "store='{B}' price_with_tax='3' daily_sequence='0'/><item order_id='pa{N}' store='{A}' "
                              "price_with_tax='{V}' daily_sequence='0'/></query></iq>";
        const QString lines = "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='{A}'><item id='pb{N}' "
                              "order_id='ob' store='{B}' name='Soda' unit_price='3' count='1'/><item id='pa{N}' "
                              "order_id='oa' store='{A}' name='Soda' unit_price='{V}' count='1'/></query></iq>";
        for (const bool onLoop : {false, true}) {
            const QString where = onLoop ? QStringLiteral(", on the event loop") : QString();
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QString::fromLatin1(name) + where));
            };
            row("payment total") << "urn:xmpp:zvpayment" << payment << "payment_tb" << "id" << "4,50" << "4.50"
                                 << "total" << onLoop;
            row("refund amount") << "urn:xmpp:zvpayment" << refund << "payment_tb" << "id" << "-4" << "4"
                                 << "amount" << onLoop;
            row("cash movement") << "urn:xmpp:zvcash" << cash << "cash_tb" << "id" << "4,50" << "4.50" << "cash_in"
                                 << onLoop;
            row("order price") << "urn:xmpp:zvorder" << order << "order_tb" << "order_id" << "4,50" << "4.50"
                               << "price_with_tax" << onLoop;
            row("order line price") << "urn:xmpp:zvorderdetails" << lines << "order_detail_tb" << "id" << "4,50"
                                    << "4.50" << "unit_price" << onLoop;
        }
    }
    void valueRefusedInOneStoreStoresNothing()
    {
        QFETCH(QString, ns);
        QFETCH(QString, request);
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QString, bad);
        QFETCH(QString, good);
        QFETCH(QString, attr);
        QFETCH(bool, onLoop);
        if (onLoop) {
            use(m_loop);
            drain();
        }
        const QString n = QString::number(++m_n);
        request.replace("{A}", A).replace("{B}", B).replace("{N}", n);
        const QString idA = "pa" + n, idB = "pb" + n;

        const QDomElement r = m_mgr->request(QString(request).replace("{V}", bad));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
        const QString text = zvstanza::errorText(r);
        QVERIFY2(text.contains(QStringLiteral("%1 of row 2 (%2=%3)").arg(attr, key, idA)), qPrintable(text));
        QCOMPARE(db().count(table, key + "=? OR " + key + "=?", {idA, idB}), 0);
        for (TestStation *st : {m_tillA, m_tillB, m_tillB2}) {
            st->receivesNothing(300);
            for (const QDomElement &e : st->takeAll())
                QVERIFY2(nsOf(e) != ns, qPrintable(TestStation::toText(e)));
        }
        drain();

        const QDomElement again = m_mgr->request(QString(request).replace("{V}", good));
        QVERIFY2(again.attribute("type") != "error", qPrintable(TestStation::toText(again)));
        QCOMPARE(db().count(table, key + "=?", {idA}), 1);
        QCOMPARE(db().count(table, key + "=?", {idB}), 1);
        drain();
    }

    // The answer to a request cut by store lists its rows in the order the
    // request sent them, whatever the order of its parts.
    void answerKeepsTheRequestsOrder_data()
    {
        QTest::addColumn<QString>("request"); // {A} {B} stores, {N} a number
        QTest::addColumn<QString>("key");
        QTest::newRow("tables") << "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='{A}'><item id='x1-{N}' "
                                   "store='{A}' name='a'/><item id='x2-{N}' store='{B}' name='b'/><item id='x3-{N}' "
                                   "store='{A}' name='c'/><item id='x4-{N}' store='{B}' name='d'/></query></iq>"
                                << "id";
        QTest::newRow("payments, the first row of B") << "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='{A}'>"
                                   "<item id='x1-{N}' store='{B}' method='CASH' total='1' amount='1' order_id='o'/>"
                                   "<item id='x2-{N}' store='{A}' method='CASH' total='2' amount='2' order_id='o'/>"
                                   "<item id='x3-{N}' store='{B}' method='CASH' total='3' amount='3' order_id='o'/>"
                                   "</query></iq>"
                                << "id";
    }
    void answerKeepsTheRequestsOrder()
    {
        QFETCH(QString, request);
        QFETCH(QString, key);
        const QString n = QString::number(++m_n);
        const QDomElement r = m_mgr->request(request.replace("{A}", A).replace("{B}", B).replace("{N}", n));
        QVERIFY2(r.attribute("type") != "error", qPrintable(TestStation::toText(r)));
        QStringList expected;
        for (int i = 1; i <= itemValues(r, key).size(); ++i)
            expected << QStringLiteral("x%1-%2").arg(i).arg(n);
        QVERIFY(expected.size() >= 3);
        QCOMPARE(itemValues(r, key), expected);
        drain();
    }

    // A row of A locked by a session from outside while the manager writes a
    // row of A and a row of B in one request: B's row reaches B's stations,
    // and B's other station's write is answered, while A's row still waits
    // for the lock; once the lock goes, A's row is written and answered.
    void lockOnOneStoreHoldsUpThatStoreOnly_data()
    {
        QTest::addColumn<bool>("queryNamesA");
        QTest::newRow("under A") << true;
        QTest::newRow("under no store") << false;
    }
    void lockOnOneStoreHoldsUpThatStoreOnly()
    {
        QFETCH(bool, queryNamesA);
        const QString n = QString::number(++m_n);
        const QString lockedId = "locked" + n;
        QCOMPARE(m_mgr->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                               "<item id='%2' store='%1' name='before'/></query></iq>")
                                    .arg(A, lockedId))
                     .attribute("type"),
                 QStringLiteral("result"));
        drain();
        Holder holder(db().name());
        QVERIFY(holder.isOpen());
        QVERIFY(holder.exec("START TRANSACTION"));
        QVERIFY(holder.exec(QStringLiteral("SELECT * FROM table_tb WHERE id='%1' FOR UPDATE").arg(lockedId)));

        const QString both = m_mgr->sendXml(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable'%5>"
                                                           "<item id='%3' store='%1' name='after'/>"
                                                           "<item id='free%4' store='%2' name='b'/></query></iq>")
                                                .arg(A, B, lockedId, n,
                                                     queryNamesA ? QStringLiteral(" store='%1'").arg(A) : QString()));
        QTest::qWait(200); // the manager's request waits for the lock now
        const QString other = m_tillB2->sendXml(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                                                "<item id='own%2' store='%1' name='c'/></query></iq>")
                                                     .arg(B, n));
        // B's station's write is answered, and B's row of the manager's
        // request reaches B's station, with A's lock still held.
        const QDomElement otherAnswer = m_tillB2->waitReply(other);
        QCOMPARE(otherAnswer.attribute("type"), QStringLiteral("result"));
        const QDomElement copy = m_tillB->waitFor(
            [&](const QDomElement &e) {
                return nsOf(e) == "urn:xmpp:zvtable" && itemValues(e, "id").contains("free" + n);
            });
        QVERIFY2(!copy.isNull(), "B's row waited for A's lock");
        QCOMPARE(itemValues(copy, "id"), QStringList{"free" + n});
        // The manager's answer waits for A's row.
        bool answered = false;
        for (const QDomElement &e : m_mgr->pending())
            answered = answered || e.attribute("id") == both;
        QVERIFY2(!answered, "the lock held nothing up: the test shows nothing");

        QVERIFY(holder.exec("ROLLBACK"));
        const QDomElement r = m_mgr->waitReply(both);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("store"), queryNamesA ? A : QString());
        const QJsonObject v = QJsonDocument::fromJson(query(r).attribute("version").toUtf8()).object();
        QVERIFY2(v.contains(A + "/table_tb") && v.contains(B + "/table_tb"), qPrintable(query(r).attribute("version")));
        QStringList ids = itemValues(r, "id");
        ids.sort();
        QCOMPARE(ids, (QStringList{"free" + n, lockedId}));
        QCOMPARE(db().scalar("SELECT name FROM table_tb WHERE id=?", {lockedId}).toString(), QStringLiteral("after"));
        const QDomElement copyA = m_tillA->waitFor(
            [&](const QDomElement &e) { return nsOf(e) == "urn:xmpp:zvtable" && itemValues(e, "id").contains(lockedId); });
        QCOMPARE(itemValues(copyA, "id"), QStringList{lockedId});
    }

    // Store-information gets race sets of one setting: every get answers
    // the value of its version or a newer one, never an older one. The
    // store holds many settings, so a get reads for a while.
    void storeInfoGetIsOneSnapshot()
    {
        QStringList fill;
        for (int i = 0; i < 400; ++i)
            fill << QStringLiteral("<item name='fill%1' value='%1'/>").arg(i);
        const QString setText = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'>"
                                               "<item name='rush' value='%2'/>%3</query></iq>");
        const QDomElement initial = m_tillA->request(setText.arg(A, "v0", fill.join(QString())));
        QCOMPARE(initial.attribute("type"), QStringLiteral("result"));
        const QList<TestStation *> setters = atonce::stations(*m_server, "storea", "infoset", 2, this);
        const QList<TestStation *> getters = atonce::stations(*m_server, "storea", "infoget", 4, this);
        QCOMPARE(setters.size(), 2);
        QCOMPARE(getters.size(), 4);
        QHash<QString, int> versionOf; // a value set, and the version its set answered
        versionOf.insert("v0", query(initial).attribute("version").toInt());
        int stale = 0, gets = 0;
        QString first;
        const int rounds = 12, perRound = 12;
        for (int round = 0; round < rounds; ++round) {
            QList<QPair<TestStation *, QString>> requests;
            QList<bool> isSet;
            for (int k = 0; k < perRound; ++k) {
                for (int s = 0; s < setters.size(); ++s) {
                    const QString value = QStringLiteral("r%1-%2-%3").arg(round).arg(k).arg(s);
                    requests << qMakePair(setters.at(s), setText.arg(A, value, QString()));
                    isSet << true;
                }
                for (TestStation *g : getters) {
                    requests << qMakePair(g, QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' "
                                                            "store='%1'/></iq>").arg(A));
                    isSet << false;
                }
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            QList<QPair<QString, int>> got;
            for (int i = 0; i < answers.size(); ++i) {
                const QDomElement &a = answers.at(i);
                QCOMPARE(a.attribute("type"), QStringLiteral("result"));
                const int version = query(a).attribute("version").toInt();
                if (isSet.at(i)) {
                    versionOf.insert(items(a).value(0).attribute("value"), version);
                    continue;
                }
                QString value;
                for (const QDomElement &row : items(a))
                    if (row.attribute("name") == "rush")
                        value = row.attribute("value");
                QCOMPARE(items(a).size(), 401);
                got << qMakePair(value, version);
            }
            for (const auto &g : got) {
                ++gets;
                if (versionOf.value(g.first, -1) < g.second) {
                    ++stale;
                    if (first.isEmpty())
                        first = QStringLiteral("value %1 (set at version %2) answered as version %3")
                                    .arg(g.first)
                                    .arg(versionOf.value(g.first, -1))
                                    .arg(g.second);
                }
            }
        }
        qDeleteAll(setters);
        qDeleteAll(getters);
        QVERIFY2(stale == 0, qPrintable(QStringLiteral("%1 of %2 gets answered an older value: %3")
                                            .arg(stale).arg(gets).arg(first)));
    }
};

QTEST_GUILESS_MAIN(TestRowStores)
#include "tst_rowstores.moc"
