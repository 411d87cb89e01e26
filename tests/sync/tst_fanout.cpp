// Version counters, the change journal and the fan-out of changes to the
// stations of a store, through a real server and real stations: three
// stations of store s1 (a, b, c) and one of store s2 (x).
#include <QJsonArray>
#include <QtTest>

#include <QXmppVCardIq.h>

#include "road/srequestroad.h"
#include "road/sstoreholds.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "sync/sstoreinfomanager.h"
#include "sync/sversionhandler.h"
#include "sync/zvsyncstanzas.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::itemValues;
QString ns(const QDomElement &iq)
{
    const QDomElement q = query(iq);
    return q.namespaceURI().isEmpty() ? q.attribute("xmlns") : q.namespaceURI();
}
// Namespaces of what a station received, in order.
QStringList namespaces(const QList<QDomElement> &stanzas)
{
    QStringList out;
    for (const QDomElement &e : stanzas)
        out << ns(e);
    return out;
}
}

// Everything a station receives within a short while.
QList<QDomElement> collect(TestStation *st)
{
    st->receivesNothing(250);
    return st->takeAll();
}

class TestFanOut : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr, *m_b = nullptr, *m_c = nullptr, *m_x = nullptr, *m_store = nullptr;
    QString s1, s2;

    QString jid(const char *u) { return m_server->jid(QString::fromLatin1(u)); }
    SVersionHandler *versions() { return m_server->server()->registry()->handlerAs<SVersionHandler>("SVersion"); }
    SStoreInfoManager *fanOut()
    {
        return qobject_cast<SStoreInfoManager *>(m_server->server()->registry()->fanOut());
    }
    // Waits until every station has everything in flight, then drops it.
    void drain()
    {
        for (TestStation *st : {m_a, m_b, m_c, m_x, m_store})
            st->receivesNothing(150), st->clear();
    }
    QString stationSet(const QString &store, const QString &station, const QString &status)
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                              "<item store='%1' station='%2' status='%3'/></query></iq>")
            .arg(store, station, status);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().accounts({"s1", "s2", "a", "b", "c", "x", "owner"}));
        if (!m_server)
            return;
        s1 = jid("s1");
        s2 = jid("s2");
        m_server->database().exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')",
                                  {jid("owner"), s1});
        // a and b are registered by the store; c and x are employees that register themselves.
        m_server->database().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                                  {s1, jid("c")});
        m_server->database().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                                  {s2, jid("x")});
        m_stores.logIn({{&m_store, "s1"}, {&m_a, "a"}, {&m_b, "b"}, {&m_c, "c"}, {&m_x, "x"}});
    }
    void cleanupTestCase() { m_stores.stop(); }

    // Every function starts from the stations as registration leaves them
    // (a, b and c of s1, x of s2, all listed), so it runs alone as well;
    // registration itself starts from none.
    void init()
    {
        const QStringList all{jid("a"), jid("b"), jid("c"), jid("x")};
        for (const QString &st : all)
            QVERIFY(m_server->database().exec("DELETE FROM station_tb WHERE station=?", {st}));
        if (QByteArray(QTest::currentTestFunction()) != "registration") {
            const QList<QStringList> rows{{s1, jid("a"), "CONNECT"}, {s1, jid("b"), "ACTIVE"},
                                          {s1, jid("c"), "CONNECT"}, {s2, jid("x"), "CONNECT"}};
            for (const QStringList &row : rows)
                QVERIFY(m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, ?)",
                                                  {row[0], row[1], row[2]}));
        }
        fanOut()->dropStations(s1);
        fanOut()->dropStations(s2);
        drain();
    }

    // Registration: the store enrols a and b; c (an employee) enrols itself;
    // x, of another store, cannot enrol itself for s1.
    void registration()
    {
        QDomElement r = m_store->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
            "<item store='%1' station='%2' status='CONNECT'/><item store='%1' station='%3' status='ACTIVE'/>"
            "</query></iq>").arg(s1, jid("a"), jid("b")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "station"), (QStringList{jid("a"), jid("b")}));
        // a and b are listed after the reload, so they get the registration.
        QVERIFY(!m_a->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvstation"; }).isNull());
        QVERIFY(!m_b->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvstation"; }).isNull());

        r = m_c->request(stationSet(s1, jid("c"), "CONNECT"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        drain();

        r = m_x->request(stationSet(s1, jid("x"), "CONNECT"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("station_tb", "store=? AND station=?", {s1, jid("x")}), 0);
        // Under its own store's name with a row for s1: refused as well.
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                        "<item store='%2' station='%3' status='CONNECT'/></query></iq>")
                             .arg(s2, s1, jid("x")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("station_tb", "station=?", {jid("x")}), 0);
        QVERIFY(m_a->receivesNothing(200));
        // x registers for its own store.
        r = m_x->request(stationSet(s2, jid("x"), "CONNECT"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        drain();
        QCOMPARE(fanOut()->stationsOf(s1).size(), 3);
        QCOMPARE(fanOut()->stationsOf(s2), QStringList{jid("x")});
    }

    // A station registration that is refused says why: a till registers
    // itself only, a till another store withdrew does not bring itself
    // back there, an account another store holds is not registered, and an
    // account of no tie to the store does not belong to it. Nothing is
    // written.
    void registrationRefusalSaysWhy_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("rowStore");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("why");
        QTest::newRow("a till registers another station") << "a" << "s1" << "b" << "a station registers itself only";
        QTest::newRow("a till brings itself back where it was withdrawn")
            << "a" << "s2" << "a" << "the store withdrew this station";
        QTest::newRow("an employee registers another store's station")
            << "c" << "s1" << "x" << "the account is a station of another store";
        QTest::newRow("another store's employee registers itself") << "x" << "s1" << "x" << "does not belong to the store";
    }
    void registrationRefusalSaysWhy()
    {
        QFETCH(QString, sender);
        QFETCH(QString, rowStore);
        QFETCH(QString, station);
        QFETCH(QString, why);
        TestDatabase &db = m_server->database();
        // a was a station of s2 too, until s2 withdrew it.
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'INACTIVE')", {s2, jid("a")}));
        TestStation *from = sender == "a" ? m_a : sender == "c" ? m_c : m_x;
        const QString store = jid(qPrintable(rowStore)), account = jid(qPrintable(station));
        const QString rows = QStringLiteral("SELECT COUNT(*) FROM station_tb WHERE status IN ('CONNECT', 'ACTIVE')");
        const int before = db.scalar(rows).toInt();
        const QDomElement r = from->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                                           "<item store='%2' station='%3' status='CONNECT'/></query></iq>")
                                                .arg(s1, store, account));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("forbidden"));
        QVERIFY2(zvstanza::errorText(r).contains(why), qPrintable(zvstanza::errorText(r)));
        QCOMPARE(db.scalar(rows).toInt(), before);
        drain();
    }

    // A versioned set: every station of the store gets the version push
    // (the requester too), then the requester its reply, then the other
    // stations the forwarded copy; the other store gets nothing.
    void versionedSetOrderAndReceivers()
    {
        drain();
        const QDomElement r = m_a->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvi18n' store='%1'>"
            "<item store='%1' path='menu' name='Hello' language='fr' value='Bonjour'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(query(r).attribute("version").contains(s1 + "/i18n_tb"));
        // a: the push (before the reply, already taken by request()), and a copy of its own change
        // (its request carried no from, so the full JID does not equal its bare station text).
        const QStringList got_a = namespaces(collect(m_a));
        QCOMPARE(got_a, (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvi18n"}));
        for (TestStation *st : {m_b, m_c}) {
            const QList<QDomElement> got = collect(st);
            QCOMPARE(namespaces(got), (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvi18n"}));
            // The forwarded copy is the reply: same id, same version.
            QCOMPARE(got.at(1).attribute("id"), r.attribute("id"));
            QCOMPARE(query(got.at(1)).attribute("version"), query(r).attribute("version"));
            QCOMPARE(query(got.at(0)).attribute("store"), s1);
        }
        QVERIFY(m_x->receivesNothing(200));
        QVERIFY(m_store->takeAll().isEmpty()); // the store account is no station
    }

    // The copies are re-addressed in their `to` alone: a payload or an id
    // holding the text the fan-out uses as its addressee marker arrives as
    // it was written.
    void payloadIsNotReaddressed()
    {
        drain();
        const QString marker = QStringLiteral("zv-fan-out-addressee-3f9c1b");
        const QString name = marker + QStringLiteral(" to=\"") + marker + QStringLiteral("\"");
        QDomElement iq = TestStation::parse(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmeta'><item kind='k'/></query></iq>"));
        iq.setAttribute("id", marker);
        query(iq).setAttribute("store", s1);
        query(iq).firstChildElement("item").setAttribute("store", s1);
        query(iq).firstChildElement("item").setAttribute("name", name);
        const QDomElement r = m_a->request(TestStation::toText(iq));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        for (auto st : {std::make_pair(m_b, "b"), std::make_pair(m_c, "c")}) {
            const QDomElement copy = st.first->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvmeta"; });
            QVERIFY(!copy.isNull());
            QCOMPARE(copy.attribute("to"), jid(st.second));
            QCOMPARE(copy.attribute("id"), marker);
            QCOMPARE(itemValues(copy, "name"), QStringList{name});
        }
        drain();
    }

    // A requester that names its bare JID as from is skipped on every resource.
    void bareFromIsSkipped()
    {
        drain();
        const QDomElement r = m_b->request(QStringLiteral(
            "<iq type='set' from='%2'><query xmlns='urn:xmpp:zvmeta' store='%1'>"
            "<item name='n' store='%1' kind='k'/></query></iq>").arg(s1, jid("b")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // b still gets the version push (it has no 'to' to skip), but no copy.
        QCOMPARE(namespaces(collect(m_b)), QStringList{"urn:xmpp:zvversion"});
        QCOMPARE(namespaces(collect(m_a)), (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvmeta"}));
    }

    // A copy is what was stored: a set that stored none of its rows goes
    // to no station (the writer's other copy included), and every row
    // stored reaches the other stations once, also beside an identical row
    // of the same set that was not stored. `stored` lists the rows each
    // other station's one copy carries (by `key`); none: no copy at all.
    void aCopyIsWhatWasStored_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("stored");
        const QString tooLong(300, QLatin1Char('n'));
        QTest::newRow("store information, every row refused")
            << "urn:xmpp:zvstoreinfo" << QStringLiteral("<item name='%1' value='v'/>").arg(tooLong) << "name"
            << QStringList();
        QTest::newRow("social-security numbers, one person twice, the first refused")
            << "urn:xmpp:zvuserssn"
            << QStringLiteral("<item bjid='{A}' store='{S1}' ssn='%1' status='1'/>"
                              "<item bjid='{A}' store='{S1}' ssn='123-45-6789' status='1'/>")
                   .arg(tooLong)
            << "bjid" << QStringList{"{A}"};
    }
    void aCopyIsWhatWasStored()
    {
        QFETCH(QString, ns);
        QFETCH(QString, items);
        QFETCH(QString, key);
        QFETCH(QStringList, stored);
        auto sub = [this](QString text) { return text.replace("{A}", jid("a")).replace("{S1}", s1); };
        const QDomElement r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>%3</query></iq>")
                                               .arg(ns, s1, sub(items)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        for (TestStation *st : {m_a, m_b, m_c}) {
            QList<QDomElement> copies;
            for (const QDomElement &e : collect(st))
                if (ns == ::ns(e))
                    copies << e;
            if (stored.isEmpty()) {
                QVERIFY2(copies.isEmpty(), qPrintable(TestStation::toText(copies.value(0))));
                continue;
            }
            QCOMPARE(copies.size(), 1);
            QCOMPARE(copies.first().attribute("type"), QStringLiteral("result"));
            QStringList expected;
            for (const QString &s : stored)
                expected << sub(s);
            QCOMPARE(itemValues(copies.first(), key), expected);
            QVERIFY(copies.first().firstChildElement("error").isNull());
        }
        QVERIFY(m_x->receivesNothing(100));
    }

    // A station that leaves gets its reply but no copy and no later change;
    // it comes back with CONNECT.
    void stationLeavesAndReturns()
    {
        drain();
        QDomElement r = m_c->request(stationSet(s1, jid("c"), "OFFLINE"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(m_c->receivesNothing(200));
        QVERIFY(!m_a->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvstation"; }).isNull());
        drain();
        versions()->bumpVersion(s1, s1 + "/meta_tb", jid("a"));
        QVERIFY(!m_a->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvversion"; }).isNull());
        QVERIFY(m_c->receivesNothing(200));
        // c changes its own existing row back (it is an employee anyway).
        r = m_c->request(stationSet(s1, jid("c"), "ACTIVE"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        drain();
        versions()->bumpVersion(s1, s1 + "/meta_tb", jid("a"));
        QVERIFY(!m_c->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvversion"; }).isNull());
        drain();
    }

    // Offline stations get nothing and nothing is queued for them.
    void offlineStationsQueueNothing()
    {
        drain();
        m_b->logout();
        versions()->bumpVersion(s1, s1 + "/meta_tb", jid("a"));
        QVERIFY(!m_a->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvversion"; }).isNull());
        QVERIFY(m_b->login("b", m_server->domain(), "pw", m_server->port()));
        QVERIFY(m_b->receivesNothing(300));
        drain();
    }

    // A store this process does not hold is read when a change is sent to
    // it: rows that reach station_tb by other means are seen at once. The
    // stations of a store it holds are kept: rows that reach station_tb by
    // other means are seen at the next station change of the store. An
    // empty store reaches nobody and keeps nothing.
    void cacheAndReload()
    {
        drain();
        SStoreInfoManager *f = fanOut();
        ZVVersionIq iq;
        iq.setType(QXmppIq::Result);
        iq.setStore(QString());
        f->handleDataChanged(QString(), iq);
        QVERIFY(!f->isCached(QString()));
        QVERIFY(m_a->receivesNothing(150));

        // A store without receivers, held by no process: nothing kept.
        QVERIFY(m_server->createAccount("s3", "pw"));
        QVERIFY(m_server->createAccount("y", "pw"));
        const QString s3 = jid("s3");
        f->handleDataChanged(s3, iq);
        QVERIFY(!f->isCached(s3));
        QVERIFY(f->stationsOf(s3).isEmpty());
        m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                  {s3, jid("y")});
        QCOMPARE(f->stationsOf(s3), QStringList{jid("y")}); // seen at once
        // y, its station, logs in: this process holds s3 now, and keeps its stations.
        TestStation y;
        QVERIFY(y.login("y", m_server->domain(), "pw", m_server->port()));
        QVERIFY(waitUntil([&] { return m_server->server()->road()->storeHolds()->holdNow(s3) != 0; }));
        QCOMPARE(f->stationsOf(s3), QStringList{jid("y")});
        QVERIFY(f->isCached(s3));
        m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                  {s3, jid("a")});
        QCOMPARE(f->stationsOf(s3), QStringList{jid("y")}); // not seen until a station change
        // y changes its own existing row: the stations are read again, and y gets the copy.
        const QDomElement r = y.request(stationSet(s3, jid("y"), "ACTIVE"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QStringList now = f->stationsOf(s3);
        now.sort();
        QCOMPARE(now, (QStringList{jid("a"), jid("y")}));
        QVERIFY(!y.waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvstation"; }).isNull());
        m_server->database().exec("DELETE FROM station_tb WHERE store=? AND station=?", {s3, jid("a")});

        // After forwarding to several stations the stanza is addressed to the last one.
        ZVVersionIq push;
        push.setType(QXmppIq::Result);
        push.setStore(s1);
        f->handleDataChanged(s1, push);
        QCOMPARE(push.to(), f->stationsOf(s1).last());
        drain();
    }

    // What this process kept of a store's stations while it held it is not
    // used once it took the store again: another process may have served
    // it, and changed its stations, in between.
    void aStoreTakenAgainIsReadAgain()
    {
        SStoreInfoManager *f = fanOut();
        SStoreHolds *holds = m_server->server()->road()->storeHolds();
        TestDatabase &db = m_server->database();
        const quint64 before = holds->holdNow(s1);
        QVERIFY2(before != 0, "s1 is held here");
        QCOMPARE(f->stationsOf(s1).size(), 3);
        QVERIFY(f->isCached(s1));
        holds->release(m_server->server()->database());
        QVERIFY(!f->isCached(s1));
        // Served elsewhere meanwhile, where c was set INACTIVE.
        QVERIFY(db.exec("UPDATE station_tb SET status='INACTIVE' WHERE store=? AND station=?", {s1, jid("c")}));
        const SStoreHolds::Outcome taken = holds->take(m_server->server()->database(), {s1, s2});
        QVERIFY(!taken.failed && taken.elsewhere.isEmpty());
        QVERIFY2(holds->holdNow(s1) != 0 && holds->holdNow(s1) != before, qPrintable(QStringLiteral("%1 %2").arg(before).arg(holds->holdNow(s1))));
        QCOMPARE(f->stationsOf(s1), (QStringList{jid("a"), jid("b")}));
    }

    // A send on another thread that reads the stations while a station
    // change is being made (after what was kept went, before the change is
    // stored) reads them as they were: that list is not what is kept once
    // the change is stored. The withdrawn station gets no later change.
    void aSendRacingAStationChangeKeepsNothingStale()
    {
        drain();
        SStoreInfoManager *f = fanOut();
        QVERIFY2(m_server->server()->road()->storeHolds()->holdNow(s1) != 0, "s1 is held here");
        QCOMPARE(f->stationsOf(s1).size(), 3);
        QStringList readMeanwhile;
        f->setStationsDroppedHookForTests([&](const QString &store) {
            if (store != s1)
                return;
            // Another thread (its own connection) sends to the store now.
            std::unique_ptr<QThread> send(QThread::create([&] { readMeanwhile = f->stationsOf(s1); }));
            send->start();
            send->wait();
        });
        const QDomElement r = m_store->request(stationSet(s1, jid("c"), "INACTIVE"));
        f->setStationsDroppedHookForTests(nullptr);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(readMeanwhile.size(), 3); // the stations before the change
        drain();
        QCOMPARE(f->stationsOf(s1), (QStringList{jid("a"), jid("b")}));
        versions()->bumpVersion(s1, s1 + "/meta_tb", jid("a"));
        QVERIFY(!m_a->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvversion"; }).isNull());
        QVERIFY(m_c->receivesNothing(300));
    }

    // A failed read of the station list is not kept as "no stations".
    void failedReadIsNotCached()
    {
        SStoreInfoManager *f = fanOut();
        QVERIFY2(m_server->server()->road()->storeHolds()->holdNow(s1) != 0, "s1 is held here");
        m_server->database().exec("RENAME TABLE station_tb TO station_tb_away");
        QVERIFY(f->stationsOf(s1).isEmpty());
        QVERIFY(!f->isCached(s1));
        m_server->database().exec("RENAME TABLE station_tb_away TO station_tb");
        QCOMPARE(f->stationsOf(s1).size(), 3);
        QVERIFY(f->isCached(s1));
    }

    // Every typed slot forwards what its signal carries to the stanza's store.
    void typedSlotsForward()
    {
        drain();
        SStoreInfoManager *f = fanOut();
        const QMetaObject *mo = f->metaObject();
        int typed = 0;
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() == QMetaMethod::Slot && m.name().startsWith("handle") && m.name().endsWith("Changed"))
                ++typed;
        }
        QCOMPARE(typed, 48);
        ZVStanzaDesc d;
        d.ns = QStringLiteral("urn:xmpp:zvorder");
        d.queryAttrs = {{QStringLiteral("store"), ZVFieldType::Text, QString()}};
        ZVEntityIq order(&d);
        order.setType(QXmppIq::Result);
        order.setStore(s1);
        QVERIFY(QMetaObject::invokeMethod(f, "handleOrderChanged", Q_ARG(ZVEntityIq &, order)));
        for (TestStation *st : {m_a, m_b, m_c})
            QVERIFY(!st->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvorder"; }).isNull());
        QVERIFY(m_x->receivesNothing(150));
        // The cash-count and gateway stanzas carry no store: nobody.
        order.setStore(QString());
        QVERIFY(QMetaObject::invokeMethod(f, "handleCashCountChanged", Q_ARG(ZVEntityIq &, order)));
        QVERIFY(m_a->receivesNothing(150));
        drain();
    }

    // A vCard goes to the stations of every store that employs its owner.
    void vcardToEveryStoreOfTheOwner()
    {
        drain();
        m_server->database().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                                  {s2, jid("c")});
        QXmppVCardIq card;
        card.setType(QXmppIq::Result);
        card.setFrom(jid("c") + "/res");
        card.setTo(jid("a") + "/res");
        fanOut()->handleVCardChanged(card);
        for (TestStation *st : {m_a, m_b, m_c, m_x})
            QVERIFY(!st->waitFor([](const QDomElement &e) { return !e.firstChildElement("vCard").isNull(); }).isNull());
        drain();
    }

    // Counters: first raise 0, total raised with every raise, journal rows.
    void bumpRaisesPathTotalAndJournals()
    {
        SVersionHandler *v = versions();
        const QString store = jid("s2");
        const QString path = store + "/menu_tb/FOOD";
        QCOMPARE(v->getVersion(store, path), -1);
        const int total = v->getVersion(store, SVersionHandler::totalPath(store));
        const int journal = m_server->database().count("change_list_tb", "name=?", {path});
        drain();
        QCOMPARE(v->bumpVersion(store, path, jid("x") + "/till"), 0);
        QCOMPARE(v->bumpVersion(store, path, jid("x") + "/till"), 1);
        QCOMPARE(v->getVersion(store, path), 1);
        QCOMPARE(v->getVersion(store, SVersionHandler::totalPath(store)), total + 2);
        const QList<QVariantMap> rows = m_server->database().rows(
            "SELECT id, value, store, created_on FROM change_list_tb WHERE name=? ORDER BY id", {path});
        QCOMPARE(rows.size(), journal + 2);
        QCOMPARE(rows.last().value("value").toString(), QStringLiteral("1 by ") + jid("x") + "/till");
        QCOMPARE(rows.last().value("store").toString(), store);
        QVERIFY(rows.last().value("id").toInt() > rows.at(rows.size() - 2).value("id").toInt());
        QVERIFY(rows.last().value("created_on").toDateTime().isValid());
        // The push of the second raise: total and the path's row.
        QDomElement push = m_x->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvversion"; });
        push = m_x->waitFor([](const QDomElement &e) { return ns(e) == "urn:xmpp:zvversion"; });
        QCOMPARE(push.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(push).attribute("version"), QString::number(total + 2));
        QCOMPARE(itemValues(push, "table_name"), QStringList{path});
        QCOMPARE(itemValues(push, "version"), QStringList{"1"});
        QCOMPARE(itemValues(push, "status"), QStringList{"ACTIVE"});
        // A row a station created with "INIT" keeps its status.
        m_server->database().exec("INSERT INTO version_tb (bjid, table_name, version, status) VALUES (?, ?, 7, 'INIT')",
                                  {store, store + "/room_tb"});
        QCOMPARE(v->bumpVersion(store, store + "/room_tb", jid("x")), 8);
        QCOMPARE(m_server->database().scalar("SELECT status FROM version_tb WHERE table_name=?", {store + "/room_tb"})
                     .toString(), QStringLiteral("INIT"));
        // The bare path and the store path are two counters.
        v->bumpVersion(store, "store_info_tb", jid("x"));
        QCOMPARE(v->getVersion(store, "store_info_tb"), 0);
        QCOMPARE(v->getVersion(store, store + "/storeinfo_tb"), -1);
        drain();
    }

    void versionGetAndSet()
    {
        drain();
        const QString store = s2;
        versions()->bumpVersion(store, store + "/group_tb", jid("x")); // 0
        versions()->bumpVersion(store, store + "/group_tb", jid("x")); // 1
        // Found rows first, missing pairs as INIT -1, a pair asked twice once.
        QDomElement r = m_x->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvversion' store='%1'>"
            "<item bjid='%1' table_name='%1/nothing_tb'/><item bjid='%1' table_name='%1/group_tb'/>"
            "<item bjid='%1' table_name='%1/nothing_tb'/></query></iq>").arg(store));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "table_name"), (QStringList{store + "/group_tb", store + "/nothing_tb"}));
        QCOMPARE(itemValues(r, "version"), (QStringList{"1", "-1"}));
        QCOMPARE(itemValues(r, "status"), (QStringList{"ACTIVE", "INIT"}));
        const int total = versions()->getVersion(store, SVersionHandler::totalPath(store));
        QCOMPARE(query(r).attribute("version"), QString::number(total));
        // A quote inside a value changes nothing.
        r = m_x->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                        "<item bjid='%1' table_name=\"x') OR ('1'='1\"/></query></iq>").arg(store));
        QCOMPARE(itemValues(r, "status"), QStringList{"INIT"});

        // Set: 5 over a stored 1 is stored; 0 over 5 is journalled but not
        // stored, and answered as stored.
        drain();
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                        "<item bjid='%1' table_name='%1/group_tb' version='5' status='ACTIVE'/>"
                                        "</query></iq>").arg(store));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(versions()->getVersion(store, store + "/group_tb"), 5);
        QCOMPARE(query(r).attribute("version"), QString::number(total + 1));
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                        "<item bjid='%1' table_name='%1/group_tb' version='0' status='ACTIVE'/>"
                                        "</query></iq>").arg(store));
        QCOMPARE(itemValues(r, "version"), QStringList{"5"});
        QCOMPARE(versions()->getVersion(store, store + "/group_tb"), 5);
        QCOMPARE(m_server->database().count("change_list_tb", "name=? AND value LIKE '0 by %/%'", {store + "/group_tb"}), 1);
        // A set with no rows raises the total and is pushed.
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvversion' store='%1'/></iq>").arg(store));
        QCOMPARE(query(r).attribute("version"), QString::number(total + 3));
    }

    void versionSearchAndJournalStanzas()
    {
        // s2's group counter, as the raises before leave it.
        if (m_server->database().count("version_tb", "bjid=? AND table_name=?", {s2, s2 + "/group_tb"}) == 0)
            versions()->bumpVersion(s2, s2 + "/group_tb", jid("x"));
        drain();
        QDomElement r = m_x->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvversionsearch' sql=\"SELECT table_name AS id FROM version_tb "
            "WHERE bjid='%1' AND table_name LIKE '%/group_tb'\"/></iq>").arg(s2));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{s2 + "/group_tb"});
        QCOMPARE(query(r).attribute("sql"), QString());

        // Journal: a station's row without id gets the next number, echoed without id.
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvchangelist' store='%1'>"
                                        "<item item_id='i-1' name='mine' value='v' store='%1'/></query></iq>").arg(s2));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{QString()});
        const QString id = m_server->database().scalar("SELECT id FROM change_list_tb WHERE item_id='i-1'").toString();
        r = m_x->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvchangelist' store='%1'>"
                                        "<item id='%2'/><item id='999999'/></query></iq>").arg(s2, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "name"), QStringList{"mine"});
        QCOMPARE(itemValues(r, "created_on"), QStringList{QString()}); // stored NULL
        r = m_x->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvchangelistsearch' "
                                        "sql=\"item_id='i-1'\"/></iq>"));
        QCOMPARE(itemValues(r, "id"), QStringList{id});
        // A failing row in the middle: the others are stored, the reply is an error.
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvchangelist' store='%1'>"
                                        "<item item_id='m-1' store='%1'/><item item_id='%2' store='%1'/>"
                                        "<item item_id='m-3' store='%1'/></query></iq>").arg(s2, QString(80, 'z')));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemValues(r, "item_id"), (QStringList{"m-1", "m-3"}));
        QCOMPARE(m_server->database().count("change_list_tb", "item_id IN ('m-1','m-3')"), 2);
        drain();
    }
};

QTEST_GUILESS_MAIN(TestFanOut)
#include "tst_fanout.moc"
