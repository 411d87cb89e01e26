// Presence subscriptions, rosters, vCards and the delivery-address look-ups
// through real stations.
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <QXmppIncomingClient.h>
#include <QXmppOutgoingClient.h>

#include <memory>

#include "server/inbandserver.h"
#include "frame/spersonmanager.h"
#include "server/rawclient.h"
#include "storetills.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
std::function<bool(const QDomElement &)> presenceOf(const QString &type, const QString &from)
{
    return [type, from](const QDomElement &e) {
        return e.tagName() == "presence" && e.attribute("type") == type
            && (from.isEmpty() || e.attribute("from").startsWith(from));
    };
}

std::function<bool(const QDomElement &)> rosterPush(const QString &jid)
{
    return [jid](const QDomElement &e) {
        const QDomElement q = e.firstChildElement("query");
        return e.tagName() == "iq" && e.attribute("type") == "set" && q.namespaceURI() == "jabber:iq:roster"
            && q.firstChildElement("item").attribute("jid") == jid;
    };
}

// The names of the phone entries of a vCard stanza, in order.
QStringList phoneTags(const QDomElement &iq)
{
    QStringList out;
    for (QDomElement e = iq.firstChildElement("vCard").firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() == "TEL" || e.tagName() == "PHONE")
            out << e.tagName();
    return out;
}

// Sends a request and waits for its answer: the stanza of its id addressed
// to the station's full JID (a push of the same id goes to its bare JID
// before it).
QDomElement answerTo(TestStation &st, const QString &xml)
{
    const QString id = st.sendXml(xml);
    const QString full = st.fullJid();
    return st.waitFor([id, full](const QDomElement &e) { return e.attribute("id") == id && e.attribute("to") == full; });
}

std::function<bool(const QDomElement &)> vcardIq(const QString &type)
{
    return [type](const QDomElement &e) {
        return e.tagName() == "iq" && e.attribute("type") == type && !e.firstChildElement("vCard").isNull();
    };
}
}

class TestPresence : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_tlsDir;
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QString jid(const QString &u) const { return m_server->jid(u); }
    QStringList friendsOf(const QString &u)
    {
        QStringList out;
        for (const QVariantMap &r : m_server->database().rows("SELECT gid_friend FROM roaster_tb WHERE gid_self=? ORDER BY id", {jid(u)}))
            out << r.value("gid_friend").toString();
        return out;
    }
    // Two accounts (made when missing) with no friend and no request that
    // they made.
    bool strangers(const QString &a, const QString &b)
    {
        TestDatabase &db = m_server->database();
        for (const QString &u : {a, b})
            if (!m_server->createAccount(u, "pw") && db.count("user_tb", "gid=?", {jid(u)}) != 1)
                return false;
        return db.exec("DELETE FROM roaster_tb WHERE gid_self IN (?, ?)", {jid(a), jid(b)})
            && db.exec("DELETE FROM presence_tb WHERE gid_from IN (?, ?)", {jid(a), jid(b)});
    }
    // Two accounts (made when missing) that are each other's friends and
    // nobody else's.
    bool onlyFriendsOfEachOther(const QString &a, const QString &b)
    {
        return strangers(a, b)
            && m_server->database().exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?), (?, ?)",
                                         {jid(a), jid(b), jid(b), jid(a)});
    }
    bool login(TestStation &st, const QString &user)
    {
        if (!st.login(user, m_server->domain(), "pw", m_server->port()))
            return false;
        // Waiting presences delivered at login belong to the set-up.
        st.receivesNothing(150);
        st.clear();
        return true;
    }

    // gina's vCard as vcardSetAndGet stores it (two phones, her home
    // address), set through her own station when a function runs without it.
    void ginaCard()
    {
        if (m_server->database().count("vcard_tb", "jid=? AND first_name='Gina'", {jid("gina")}) > 0)
            return;
        TestStation gina;
        QVERIFY(login(gina, "gina"));
        const QDomElement r = gina.request(QStringLiteral(
            "<iq type='set'><vCard xmlns='vcard-temp'><FN>Gina G</FN><N><GIVEN>Gina</GIVEN><FAMILY>Gold</FAMILY></N>"
            "<NICKNAME>gg</NICKNAME><EMAIL><INTERNET/><USERID>gina@mail.test</USERID></EMAIL>"
            "<TEL><HOME/><CELL/><NUMBER>555-0101</NUMBER></TEL><PHONE><WORK/><NUMBER>555-0202</NUMBER></PHONE>"
            "<ADR><HOME/><STREET>12 Main Street</STREET><LOCALITY>Springfield</LOCALITY><PCODE>12345</PCODE></ADR>"
            "</vCard></iq>"));
        QVERIFY(!r.isNull());
        QVERIFY(m_server->database().count("vcard_tb", "jid=? AND first_name='Gina'", {jid("gina")}) > 0);
    }
    // The addresses and phones the look-ups search, besides gina's.
    void addressRows()
    {
        ginaCard();
        TestDatabase &db = m_server->database();
        if (db.count("vcard_address_tb", "jid=?", {jid("bob")}) == 0) {
            // Older rows first: newest first in the answers.
            QVERIFY(db.exec("INSERT INTO vcard_address_tb (jid, street, locality, type, created_on) VALUES (?, '12 Main Street', 'Old Town', 2, '2020-01-01 00:00:00')", {jid("bob")}));
            QVERIFY(db.exec("INSERT INTO vcard_address_tb (jid, street, type, created_on) VALUES (?, 'Domain Avenue', 1, '2030-01-01 00:00:00')", {jid("bob")}));
            QVERIFY(db.exec("INSERT INTO vcard_address_tb (jid, street, type, created_on) VALUES (?, 'Mainland Road', 1, '2031-01-01 00:00:00')", {jid("carl")}));
            QVERIFY(db.exec("INSERT INTO vcard_address_tb (jid, street, type, created_on) VALUES (?, '(St. [x] Lane', 1, '2019-01-01 00:00:00')", {jid("dora")}));
            QVERIFY(db.exec("INSERT INTO vcard_address_tb (jid, street, type, created_on) VALUES (?, 'O''Brien Way', 1, '2019-01-01 00:00:00')", {jid("eve")}));
            QVERIFY(db.exec("INSERT INTO vcard_phone_tb (jid, number, type) VALUES (?, '555-7777', 1), (?, '555-7777', 64)", {jid("carl"), jid("carl")}));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // TLS offered, not required: stations log in either way.
        QVERIFY(m_tlsDir.isValid());
        QCOMPARE(testcert::make(m_tlsDir.path()), 0);
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting(QStringLiteral("certificate"), testcert::certPath(m_tlsDir.path()))
                                      .setting(QStringLiteral("key"), testcert::keyPath(m_tlsDir.path()))
                                      .setting(QStringLiteral("tls_required"), false)
                                      .operators({"op"})
                                      .accounts({"anna", "bob", "carl", "dora", "eve", "fred", "gina", "store1", "till1",
                                                 "till2", "op", "hal", "ida"}));
        if (!m_server)
            return;
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')", {jid("store1"), jid("store1")}));
        // gina works there, a tie she agreed to: store1 reaches her phones and addresses.
        QVERIFY(m_stores.add(StoreTills::Plan().employees("store1", {"gina"})));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {jid("store1"), jid("till1")}));
        QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')", {jid("store1"), jid("till2")}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    // A friend named in another spelling is stored as the database keeps
    // the account, so the presences of the person reach it.
    void friendStoredAsTheAccount()
    {
        TestStation hal, ida;
        QVERIFY(hal.login("hal", m_server->domain(), "pw", m_server->port()));
        QVERIFY(ida.login("ida", m_server->domain(), "pw", m_server->port()));
        const QString upper = QStringLiteral("IDA@") + m_server->domain();
        QDomElement r = answerTo(hal, QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'>"
                                                    "<item jid='%1'/></query></iq>").arg(upper));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        TestDatabase &db = m_server->database();
        QCOMPARE(db.count("roaster_tb", "gid_self=? AND BINARY gid_friend=?", {jid("hal"), jid("ida")}), 1);
        QCOMPARE(db.count("roaster_tb", "BINARY gid_friend=?", {upper}), 0);
        ida.clear();
        hal.sendXml("<presence type='unavailable'/>");
        QVERIFY(!ida.waitFor(presenceOf("unavailable", jid("hal"))).isNull());
        // A name of no account is refused, and nothing stored.
        r = hal.request(QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'>"
                                       "<item jid='nosuch@%1'/></query></iq>").arg(m_server->domain()));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db.count("roaster_tb", "gid_self=?", {jid("hal")}), 1);
    }

    // Both online: anna asks, bob accepts; both get a roster push and become
    // friends of each other; presences then reach the friend.
    void subscriptionHandshakeOnline()
    {
        TestStation anna, bob;
        QVERIFY(login(anna, "anna"));
        QVERIFY(login(bob, "bob"));
        anna.clear();
        bob.clear();
        anna.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("bob")));
        QDomElement sub = bob.waitFor(presenceOf("subscribe", jid("anna")));
        QVERIFY(!sub.isNull());
        QCOMPARE(sub.attribute("from"), jid("anna")); // the bare JID of the requester
        // The request waits for its answer: the requester's roster says so
        // (RFC 6121 3.1.2); the addressee's lists nothing of it yet.
        QCOMPARE(m_server->database().count("presence_tb", "gid_from=? AND gid_to=? AND type='subscribe'", {jid("anna"), jid("bob")}), 1);
        const QDomElement waits = anna.waitFor(rosterPush(jid("bob")));
        QVERIFY2(!waits.isNull(), "the requester's roster was not pushed the request");
        QCOMPARE(items(waits).at(0).attribute("subscription"), QStringLiteral("none"));
        QCOMPARE(items(waits).at(0).attribute("ask"), QStringLiteral("subscribe"));
        QVERIFY(items(bob.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>")).isEmpty());
        for (const QDomElement &e : bob.pending())
            QVERIFY2(!rosterPush(jid("anna"))(e), qPrintable(TestStation::toText(e)));

        bob.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("anna")));
        QVERIFY(!anna.waitFor(presenceOf("subscribed", jid("bob"))).isNull());
        // Pushes: the accepter first gets the acceptee, then the other way
        // round; each carries the subscription as it now stands.
        QCOMPARE(bob.waitFor(rosterPush(jid("anna"))).firstChildElement("query").firstChildElement("item").attribute("subscription"),
                 QStringLiteral("both"));
        QCOMPARE(anna.waitFor(rosterPush(jid("bob"))).firstChildElement("query").firstChildElement("item").attribute("subscription"),
                 QStringLiteral("both"));
        QCOMPARE(friendsOf("bob"), QStringList{jid("anna")});
        QCOMPARE(friendsOf("anna"), QStringList{jid("bob")});
        // Each now has the other's current presence, though neither said
        // anything since (RFC 6121 3.1.5): from the other's stream.
        const QDomElement bobHere = anna.waitFor(presenceOf(QString(), bob.fullJid()));
        QVERIFY2(!bobHere.isNull(), "the approval did not bring the accepter's presence");
        QCOMPARE(bobHere.attribute("from"), bob.fullJid());
        const QDomElement annaHere = bob.waitFor(presenceOf(QString(), anna.fullJid()));
        QVERIFY2(!annaHere.isNull(), "the approval did not bring the requester's presence");
        QCOMPARE(annaHere.attribute("from"), anna.fullJid());
        QCOMPARE(m_server->database().count("presence_tb", "gid_from=? AND gid_to=?", {jid("anna"), jid("bob")}), 0);
        QCOMPARE(m_server->database().count("presence_tb", "gid_from=? AND gid_to=?", {jid("bob"), jid("anna")}), 0);

        // A roster get lists the friend, subscribed both ways.
        QDomElement r = anna.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("jid"), jid("bob"));
        QCOMPARE(items(r).at(0).attribute("subscription"), QStringLiteral("both"));

        // An unavailable presence to the server announces bob unavailable.
        anna.clear();
        bob.sendXml("<presence type='unavailable'/>");
        QDomElement p = anna.waitFor(presenceOf("unavailable", jid("bob")));
        QVERIFY(!p.isNull());
        QCOMPARE(p.attribute("from"), bob.fullJid());
        // A directed presence to another user goes nowhere.
        anna.clear();
        bob.sendXml(QStringLiteral("<presence to='%1'><status>hi</status></presence>").arg(jid("anna")));
        QVERIFY(anna.receivesNothing(300));
    }

    // A station that leaves says so, or its stream just ends: its friend
    // receives "unavailable" from its full address, once, and nothing
    // after it.
    void leavingReachesFriends_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("says so, then logs out") << "said";
        QTest::newRow("stream closed without a word") << "closed";
        QTest::newRow("connection cut") << "cut";
        QTest::newRow("says so, comes back, connection cut") << "back";
    }
    void leavingReachesFriends()
    {
        QFETCH(QString, how);
        TestDatabase &db = m_server->database();
        for (const char *u : {"pia", "quin"})
            QVERIFY(m_server->createAccount(u, "pw") || db.count("user_tb", "gid=?", {jid(u)}) == 1);
        if (db.count("roaster_tb", "gid_self=? AND gid_friend=?", {jid("pia"), jid("quin")}) == 0)
            QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)", {jid("pia"), jid("quin")}));
        TestStation quin;
        QVERIFY(login(quin, "quin"));
        auto pia = std::make_unique<TestStation>();
        pia->setResource(QStringLiteral("phone"));
        QVERIFY(pia->login("pia", m_server->domain(), "pw", m_server->port()));
        const QString piaJid = pia->fullJid();
        // Her login presence: available.
        QVERIFY(!quin.waitFor(presenceOf(QString(), piaJid)).isNull());
        if (how == "said" || how == "back") {
            pia->sendXml("<presence type='unavailable'/>");
            const QDomElement p = quin.waitFor(presenceOf("unavailable", piaJid));
            QVERIFY(!p.isNull());
            QCOMPARE(p.attribute("from"), piaJid);
        }
        if (how == "back") {
            pia->sendXml("<presence/>");
            QVERIFY(!quin.waitFor(presenceOf(QString(), piaJid)).isNull());
        }
        if (how != "cut" && how != "back") {
            // The stream's end, without a presence of the library's before it.
            auto *stream = pia->client()->findChild<QXmppOutgoingClient *>();
            QVERIFY(stream);
            stream->disconnectFromHost();
        } else {
            auto *socket = pia->client()->findChild<QSslSocket *>();
            QVERIFY(socket);
            socket->abort();
        }
        if (how != "said") {
            const QDomElement p = quin.waitFor(presenceOf("unavailable", piaJid));
            QVERIFY2(!p.isNull(), "the stream ended and the friend was not told");
            QCOMPARE(p.attribute("from"), piaJid);
        }
        pia.reset();
        // Once: nothing more of her, the stream's end after her word included.
        QVERIFY(quin.receivesNothing(500));
    }

    // An account's streams see each other (RFC 6121 4.2.2, 4.5.2): a
    // second stream's coming and going reaches the first, the second
    // learns at its first presence that the first is there, and neither is
    // sent its own presence.
    void ownStreamsSeeEachOther_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("says so") << "said";
        QTest::newRow("connection cut") << "cut";
    }
    void ownStreamsSeeEachOther()
    {
        QFETCH(QString, how);
        TestDatabase &db = m_server->database();
        QVERIFY(m_server->createAccount("jo", "pw") || db.count("user_tb", "gid=?", {jid("jo")}) == 1);
        TestStation phone;
        phone.setResource(QStringLiteral("phone"));
        QVERIFY(login(phone, "jo"));
        auto desk = std::make_unique<TestStation>();
        desk->setResource(QStringLiteral("desk"));
        QVERIFY(desk->login("jo", m_server->domain(), "pw", m_server->port()));
        const QString deskJid = desk->fullJid();
        const QDomElement came = phone.waitFor(presenceOf(QString(), deskJid));
        QVERIFY2(!came.isNull(), "the account's first stream did not see its second come");
        QCOMPARE(came.attribute("to"), phone.fullJid());
        const QDomElement there = desk->waitFor(presenceOf(QString(), phone.fullJid()));
        QVERIFY2(!there.isNull(), "the second stream was not told that the first is there");
        QCOMPARE(there.attribute("to"), deskJid);
        if (how == "said") {
            desk->sendXml("<presence type='unavailable'/>");
            QVERIFY2(!phone.waitFor(presenceOf("unavailable", deskJid)).isNull(),
                     "the account's first stream did not see its second say it leaves");
        }
        for (const QDomElement &e : desk->pending())
            QVERIFY2(e.tagName() != "presence" || e.attribute("from") != deskJid, "a stream was sent its own presence");
        // Its stream ends (after its word, nothing more).
        auto *socket = desk->client()->findChild<QSslSocket *>();
        QVERIFY(socket);
        socket->abort();
        if (how == "cut")
            QVERIFY2(!phone.waitFor(presenceOf("unavailable", deskJid)).isNull(),
                     "the account's first stream did not see its second go");
        desk.reset();
        // Once each.
        QVERIFY(phone.receivesNothing(400));
    }

    // A station that comes back on its address while its old stream is
    // still open (a kitchen screen after a network drop: it always binds
    // the same resource). The old stream is closed with `conflict`; the
    // new one is the one listed, reached and online, whichever of the old
    // stream's end and the new stream's listing the server sees first: in
    // clear the end mostly comes first, over TLS after, and a station that
    // reads nothing holds its old stream open until it goes. Chat to its
    // bare and full JID, a ping and its store's copies reach the new
    // stream at once, and still once the old stream has ended; its friend
    // sees it available last.
    void stationBackOnItsAddress_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("endLate");
        QTest::newRow("in clear") << false << false;
        QTest::newRow("over TLS") << true << false;
        QTest::newRow("its old stream ends late") << false << true;
    }
    void stationBackOnItsAddress()
    {
        QFETCH(bool, tls);
        QFETCH(bool, endLate);
        TestDatabase &db = m_server->database();
        QVERIFY(m_server->createAccount("sam", "pw") || db.count("user_tb", "gid=?", {jid("sam")}) == 1);
        if (db.count("roaster_tb", "gid_self=? AND gid_friend=?", {jid("till2"), jid("sam")}) == 0)
            QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)", {jid("till2"), jid("sam")}));
        TestStation sam, till1;
        QVERIFY(login(sam, "sam"));
        QVERIFY(login(till1, "till1"));
        const QString screen = jid("till2") + QStringLiteral("/raw");
        // The server's streams of that address (one that ended goes a turn later).
        auto streamsOfScreen = [&] {
            int n = 0;
            for (const QXmppIncomingClient *c : m_server->server()->findChildren<QXmppIncomingClient *>())
                n += c->jid() == screen ? 1 : 0;
            return n;
        };
        // The old stream: a station logged in and available; or one that
        // reads nothing from now on, with output waiting for it, so that
        // its end waits until it goes.
        std::unique_ptr<TestStation> first;
        RawClient reader;
        if (endLate) {
            QVERIFY(reader.login(m_server->port(), "till2", m_server->domain(), "pw", 4096));
            QVERIFY(reader.send("<presence/>"));
            QVERIFY(!sam.waitFor(presenceOf(QString(), screen)).isNull());
            // More than the system's buffers of the connection take.
            const QString body(700 * 1024, QLatin1Char('x'));
            for (int i = 0; i < 8; ++i)
                sam.sendXml(QStringLiteral("<message type='chat' to='%1'><body>%2</body></message>").arg(screen, body));
            // Taken by the server (its answers to sam's ping come after them).
            QVERIFY(!sam.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").isNull());
        } else {
            first = std::make_unique<TestStation>();
            first->setTls(tls);
            first->setResource(QStringLiteral("raw"));
            QVERIFY(first->login("till2", m_server->domain(), "pw", m_server->port()));
            QCOMPARE(first->fullJid(), screen);
            QVERIFY(!sam.waitFor(presenceOf(QString(), screen)).isNull());
        }
        TestStation second;
        second.setTls(tls);
        second.setResource(QStringLiteral("raw"));
        QVERIFY(second.login("till2", m_server->domain(), "pw", m_server->port()));
        QCOMPARE(second.fullJid(), screen);
        if (first) {
            QVERIFY(waitUntil([&] { return !first->isConnected(); }));
            // What the old stream's end would bring has come by then.
            waitUntil([] { return false; }, 500);
        } else {
            // The old stream is still there, its end waiting behind its output.
            QCOMPARE(streamsOfScreen(), 2);
        }
        int round = 0;
        auto reached = [&](const char *when) {
            const QString tag = QStringLiteral("%1 %2").arg(QLatin1String(when)).arg(++round);
            for (const QString &to : {jid("till2"), screen}) {
                const QString body = tag + QStringLiteral(" to ") + to;
                sam.sendXml(QStringLiteral("<message type='chat' to='%1'><body>%2</body></message>").arg(to, body));
                const QDomElement got = second.waitFor([&](const QDomElement &e) {
                    return e.tagName() == "message" && e.firstChildElement("body").text() == body;
                });
                if (got.isNull())
                    return QStringLiteral("no chat %1").arg(body);
                if (got.attribute("type") == "error")
                    return QStringLiteral("chat %1 answered %2").arg(body, TestStation::toText(got));
            }
            const QDomElement pong =
                sam.request(QStringLiteral("<iq type='get' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(screen));
            if (pong.attribute("type") != "result")
                return QStringLiteral("%1: ping answered %2").arg(tag, TestStation::toText(pong));
            const QString order = QStringLiteral("back-%1-%2").arg(QTest::currentDataTag()).arg(round).replace(' ', '-');
            const QDomElement stored = till1.request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item store='%1' "
                               "order_id='%2' open='1' daily_sequence='-1'/></query></iq>")
                    .arg(jid("store1"), order));
            if (stored.attribute("type") != "set")
                return QStringLiteral("%1: order answered %2").arg(tag, TestStation::toText(stored));
            if (second.waitFor([&](const QDomElement &e) { return zvstanza::itemValues(e, "order_id").contains(order); })
                    .isNull())
                return QStringLiteral("%1: no copy of the order").arg(tag);
            return QString();
        };
        QString fault = reached("at once");
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        if (endLate) {
            // The old connection drops at last.
            reader.close();
            QVERIFY(waitUntil([&] { return streamsOfScreen() == 1; }));
            waitUntil([] { return false; }, 500);
            fault = reached("after the old stream's end");
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }
        QString last = QStringLiteral("none");
        for (const QDomElement &e : sam.takeAll())
            if (e.tagName() == "presence" && e.attribute("from") == screen)
                last = e.attribute("type");
        QVERIFY2(last.isEmpty(),
                 qPrintable("the last presence of the station that came back: " + last));
        // Its friend's roster: the station is available (its presence comes
        // to a new stream of sam at its first presence).
        TestStation samAgain;
        samAgain.setResource(QStringLiteral("again"));
        QVERIFY(samAgain.login("sam", m_server->domain(), "pw", m_server->port()));
        QVERIFY(!samAgain.waitFor(presenceOf(QString(), screen)).isNull());
    }

    // carl asks while dora is offline; dora gets the request when she logs
    // in and accepts while carl is offline; carl gets the answer at login.
    void subscriptionWhileOffline()
    {
        {
            TestStation carl;
            QVERIFY(login(carl, "carl"));
            carl.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("dora")));
            QVERIFY(waitUntil([&] {
                return m_server->database().count("presence_tb", "gid_from=? AND gid_to=? AND type='subscribe'", {jid("carl"), jid("dora")}) == 1;
            }));
        }
        // The waiting request comes with dora's login presence: no presence
        // of her own beyond the one the client sends at login.
        TestStation dora;
        QVERIFY(dora.login("dora", m_server->domain(), "pw", m_server->port()));
        QVERIFY(!dora.waitFor(presenceOf("subscribe", jid("carl"))).isNull());
        dora.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("carl")));
        QVERIFY(!dora.waitFor(rosterPush(jid("carl"))).isNull());
        QVERIFY(waitUntil([&] { return friendsOf("carl") == QStringList{jid("dora")}; }));
        QCOMPARE(friendsOf("dora"), QStringList{jid("carl")});
        // The answer waits for carl; the request is gone.
        QCOMPARE(m_server->database().count("presence_tb", "gid_from=? AND gid_to=? AND type='subscribed'", {jid("dora"), jid("carl")}), 1);
        QCOMPARE(m_server->database().count("presence_tb", "gid_from=? AND gid_to=?", {jid("carl"), jid("dora")}), 0);

        TestStation carl;
        QVERIFY(carl.login("carl", m_server->domain(), "pw", m_server->port()));
        QVERIFY(!carl.waitFor(presenceOf("subscribed", jid("dora"))).isNull());
        // carl's login announced him to dora, his friend.
        QVERIFY(!dora.waitFor(presenceOf(QString(), jid("carl"))).isNull());
        QDomElement r = carl.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("jid"), jid("dora"));
    }

    // An unsolicited "subscribed" makes nobody a friend; a refused request
    // stops waiting, and its requester is told.
    void refusals()
    {
        TestStation eve, fred;
        QVERIFY(login(eve, "eve"));
        QVERIFY(login(fred, "fred"));
        fred.clear();
        eve.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("fred")));
        QVERIFY(fred.receivesNothing(400));
        QVERIFY(friendsOf("fred").isEmpty());
        QVERIFY(friendsOf("eve").isEmpty());
        // A "from" naming someone else is stopped by the library before us.
        eve.sendXml(QStringLiteral("<presence type='subscribed' from='%1' to='%2'/>").arg(jid("fred"), jid("eve")));
        QVERIFY(eve.receivesNothing(300));
        QVERIFY(friendsOf("fred").isEmpty());

        eve.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("fred")));
        QVERIFY(!fred.waitFor(presenceOf("subscribe", jid("eve"))).isNull());
        QVERIFY(!eve.waitFor(rosterPush(jid("fred"))).isNull()); // the request waits
        // The refusal reaches the requester, and the request is out of
        // both rosters.
        fred.sendXml(QStringLiteral("<presence type='unsubscribed' to='%1'/>").arg(jid("eve")));
        QVERIFY(!eve.waitFor(presenceOf("unsubscribed", jid("fred"))).isNull());
        const QDomElement out = eve.waitFor(rosterPush(jid("fred")));
        QVERIFY(!out.isNull());
        QCOMPARE(items(out).at(0).attribute("subscription"), QStringLiteral("remove"));
        QVERIFY(eve.receivesNothing(300));
        // The request was never an item of fred's: nothing to take out.
        for (const QDomElement &e : fred.pending())
            QVERIFY2(!rosterPush(jid("eve"))(e), qPrintable(TestStation::toText(e)));
        QCOMPARE(m_server->database().count("presence_tb", "gid_from=? AND gid_to=?", {jid("eve"), jid("fred")}), 0);
        // Now a "subscribed" is unsolicited again.
        fred.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("eve")));
        QVERIFY(eve.receivesNothing(300));
        QVERIFY(friendsOf("eve").isEmpty());
    }

    // Two standard clients on their defaults: each answers a request with
    // "subscribed" and a request of its own. The second request finds the
    // subscription in place: the server answers it for the addressee, who
    // never sees it, so the round ends; each pair is stored once.
    void subscriptionRoundEnds()
    {
        QVERIFY(m_server->createAccount("ivan", "pw"));
        QVERIFY(m_server->createAccount("jill", "pw"));
        TestStation ivan, jill;
        QVERIFY(login(ivan, "ivan"));
        QVERIFY(login(jill, "jill"));
        ivan.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("jill")));
        QVERIFY(!jill.waitFor(presenceOf("subscribe", jid("ivan"))).isNull());
        jill.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("ivan")));
        jill.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("ivan")));
        QVERIFY(!ivan.waitFor(presenceOf("subscribed", jid("jill"))).isNull());
        // jill's request is answered by the server in ivan's name.
        const QDomElement answered = jill.waitFor(presenceOf("subscribed", jid("ivan")));
        QVERIFY(!answered.isNull());
        QCOMPARE(answered.attribute("from"), jid("ivan"));
        QVERIFY(!jill.waitFor(rosterPush(jid("ivan"))).isNull());
        QVERIFY(!ivan.waitFor(rosterPush(jid("jill"))).isNull());
        // ivan is never asked (he gets jill's presence, the approval's).
        ivan.receivesNothing(400);
        for (const QDomElement &e : ivan.pending())
            QVERIFY2(!presenceOf("subscribe", QString())(e), qPrintable(TestStation::toText(e)));
        QCOMPARE(m_server->database().count("presence_tb", "gid_to=? OR gid_to=?", {jid("ivan"), jid("jill")}), 0);
        // Asked again, by either: answered at once, nothing relayed, nothing stored twice.
        for (int round = 0; round < 3; ++round) {
            ivan.clear();
            jill.clear();
            ivan.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("jill")));
            QVERIFY(!ivan.waitFor(presenceOf("subscribed", jid("jill"))).isNull());
            jill.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("ivan")));
            QVERIFY(jill.receivesNothing(200));
            QVERIFY(ivan.receivesNothing(200));
        }
        QCOMPARE(friendsOf("ivan"), QStringList{jid("jill")});
        QCOMPARE(friendsOf("jill"), QStringList{jid("ivan")});
    }

    // Friend rows written twice before each pair was kept once: the friend
    // gets one presence, the roster names it once.
    void duplicateFriendRowsReadOnce()
    {
        QVERIFY(m_server->createAccount("kate", "pw"));
        QVERIFY(m_server->createAccount("lena", "pw"));
        TestDatabase &db = m_server->database();
        for (int i = 0; i < 3; ++i)
            QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)", {jid("kate"), jid("lena")}));
        TestStation kate, lena;
        QVERIFY(login(lena, "lena"));
        // kate's login presence.
        QVERIFY(kate.login("kate", m_server->domain(), "pw", m_server->port()));
        QVERIFY(!lena.waitFor(presenceOf(QString(), jid("kate"))).isNull());
        QVERIFY(lena.receivesNothing(400));
        const QDomElement r = kate.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
        QCOMPARE(items(r).size(), 1);
        // lena has not made kate a friend: kate's presences reach her, not hers kate.
        QCOMPARE(items(r).at(0).attribute("subscription"), QStringLiteral("from"));
    }

    // One friend pair, written from two lanes at once: ivan's roster set of
    // nora and nora's acceptance of ivan's request both make ivan a friend
    // of nora's; in no round is the pair stored twice.
    void friendPairOnceAtOnce()
    {
        QVERIFY(m_server->createAccount("nora", "pw") || m_server->database().count("user_tb", "gid=?", {jid("nora")}) == 1);
        QVERIFY(m_server->createAccount("otto", "pw") || m_server->database().count("user_tb", "gid=?", {jid("otto")}) == 1);
        TestStation nora, otto;
        QVERIFY(login(nora, "nora"));
        QVERIFY(login(otto, "otto"));
        TestDatabase &db = m_server->database();
        for (int round = 0; round < 8; ++round) {
            QVERIFY(db.exec("DELETE FROM roaster_tb WHERE gid_self IN (?, ?)", {jid("nora"), jid("otto")}));
            otto.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("nora")));
            QVERIFY(!nora.waitFor(presenceOf("subscribe", jid("otto"))).isNull());
            nora.clear();
            otto.clear();
            for (TestStation *st : {&nora, &otto})
                QVERIFY(!st->request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").isNull());
            const QString id = otto.sendXml(
                QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'><item jid='%1'/></query></iq>").arg(jid("nora")));
            nora.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("otto")));
            QVERIFY(!otto.waitFor([&](const QDomElement &e) { return e.attribute("id") == id && e.attribute("type") == "result"; }).isNull());
            QVERIFY(!otto.waitFor(rosterPush(jid("nora"))).isNull());
            QVERIFY(!nora.waitFor(rosterPush(jid("otto"))).isNull());
            QCOMPARE(friendsOf("otto"), QStringList{jid("nora")});
            QCOMPARE(db.count("roaster_tb", "gid_self=? AND gid_friend=?", {jid("otto"), jid("nora")}), 1);
            QCOMPARE(db.count("roaster_tb", "gid_self=? AND gid_friend=?", {jid("nora"), jid("otto")}), 1);
        }
    }

    // A subscription request to an address that is no account is neither
    // kept nor remembered: a station cannot grow presence_tb or the server's
    // memory by inventing addresses. A request to a real account that is
    // offline still waits for it.
    void subscribeToNoAccountNotKept()
    {
        TestStation anna;
        QVERIFY(login(anna, "anna"));
        const int persons = m_server->server()->personManager()->size();
        QStringList ghosts;
        for (int i = 0; i < 40; ++i)
            ghosts << jid(QStringLiteral("ghost%1").arg(i));
        ghosts << QStringLiteral("someone@elsewhere.test") << jid("ghost0") + "/phone";
        for (const QString &g : ghosts)
            anna.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(g));
        // Stanzas of a stream are handled in order: once this request is
        // stored, every one before it was handled.
        anna.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(jid("gina")));
        QVERIFY(waitUntil([&] {
            return m_server->database().count("presence_tb", "gid_from=? AND gid_to=?", {jid("anna"), jid("gina")}) == 1;
        }));
        QCOMPARE(m_server->database().count("presence_tb", "gid_to LIKE 'ghost%' OR gid_to LIKE '%elsewhere%'"), 0);
        QCOMPARE(m_server->server()->personManager()->size(), persons + 1);
        QVERIFY(!m_server->server()->personManager()->contains(jid("ghost0")));
        // Only the request kept is in anna's roster.
        QVERIFY(!anna.waitFor(rosterPush(jid("gina"))).isNull());
        QVERIFY(anna.receivesNothing(200));
    }

    // A request to an account named in another spelling is relayed and
    // kept under the name the account is stored with: one person, one
    // waiting row, and the answer makes the two friends under their names.
    void subscribeUnderAnotherSpelling_data()
    {
        QTest::addColumn<bool>("online");
        QTest::newRow("addressee online") << true;
        QTest::newRow("addressee offline") << false;
    }
    void subscribeUnderAnotherSpelling()
    {
        QFETCH(bool, online);
        TestDatabase &db = m_server->database();
        QVERIFY(strangers("kim", "lou"));
        const QString upper = jid("lou").toUpper();
        TestStation kim, lou;
        QVERIFY(login(kim, "kim"));
        if (online)
            QVERIFY(login(lou, "lou"));
        kim.sendXml(QStringLiteral("<presence type='subscribe' to='%1'/>").arg(upper));
        QVERIFY(waitUntil([&] { return db.count("presence_tb", "gid_from=?", {jid("kim")}) == 1; }));
        // kim's roster lists the request under the stored name.
        const QDomElement waits = kim.waitFor(rosterPush(jid("lou")));
        QVERIFY(!waits.isNull());
        QCOMPARE(items(waits).at(0).attribute("ask"), QStringLiteral("subscribe"));
        QCOMPARE(db.count("presence_tb", "gid_from=? AND BINARY gid_to=?", {jid("kim"), jid("lou")}), 1);
        QVERIFY(!m_server->server()->personManager()->contains(upper));
        if (!online)
            QVERIFY(lou.login("lou", m_server->domain(), "pw", m_server->port()));
        const QDomElement asked = lou.waitFor(presenceOf("subscribe", jid("kim")));
        QVERIFY2(!asked.isNull(), "the request did not reach the account");
        QCOMPARE(asked.attribute("to"), jid("lou"));
        lou.sendXml(QStringLiteral("<presence type='subscribed' to='%1'/>").arg(jid("kim")));
        const QDomElement push = kim.waitFor(rosterPush(jid("lou")));
        QVERIFY2(!push.isNull(), "the requester's roster was not pushed under the stored name");
        QCOMPARE(items(push).at(0).attribute("subscription"), QStringLiteral("both"));
        QCOMPARE(db.count("roaster_tb", "BINARY gid_self=? AND BINARY gid_friend=?", {jid("kim"), jid("lou")}), 1);
        QCOMPARE(db.count("roaster_tb", "BINARY gid_self=? AND BINARY gid_friend=?", {jid("lou"), jid("kim")}), 1);
        QCOMPARE(db.count("presence_tb", "gid_from IN (?, ?)", {jid("kim"), jid("lou")}), 0);
    }

    // A roster set adds the contacts as friends of the sender only. The
    // push (type set, the request's id, each contact with its subscription)
    // goes to the sender's streams, then the answer, type result.
    void rosterSet()
    {
        TestStation fred, eve;
        QVERIFY(login(fred, "fred"));
        QVERIFY(login(eve, "eve"));
        eve.clear();
        const QString set = QStringLiteral(
            "<iq type='set' id='rs1'><query xmlns='jabber:iq:roster'>"
            "<item jid='%1' name='Eve'><group>Team</group></item><item jid='%2'/></query></iq>").arg(jid("eve"), jid("anna"));
        fred.sendXml(set);
        const QDomElement push = fred.waitFor([](const QDomElement &e) {
            return e.attribute("id") == "rs1" && e.attribute("type") == "set";
        });
        QVERIFY(!push.isNull());
        QCOMPARE(items(push).size(), 2);
        // The push says what is stored: each contact with its subscription,
        // no name and no group, as the next get lists it.
        QVERIFY(!items(push).at(0).hasAttribute("name"));
        QVERIFY(items(push).at(0).firstChildElement("group").isNull());
        QCOMPARE(items(push).at(0).attribute("subscription"), QStringLiteral("from"));
        QDomElement r = fred.waitReply(QStringLiteral("rs1"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(r.attribute("to"), fred.fullJid());
        QCOMPARE(friendsOf("fred"), (QStringList{jid("eve"), jid("anna")}));
        r = fred.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
        QCOMPARE(items(r).size(), items(push).size());
        for (int i = 0; i < items(r).size(); ++i)
            QCOMPARE(TestStation::toText(items(r).at(i)), TestStation::toText(items(push).at(i)));
        QVERIFY(friendsOf("eve").isEmpty());
        // fred's presences go to eve now: her roster says so, as her get
        // does.
        const QDomElement evePush = eve.waitFor(rosterPush(jid("fred")));
        QVERIFY2(!evePush.isNull(), "the contact's roster was not pushed");
        QCOMPARE(items(evePush).at(0).attribute("subscription"), QStringLiteral("to"));
        QVERIFY(eve.receivesNothing(200));
        // The same contact again: still one row, and the contact's side is
        // unchanged.
        r = answerTo(fred, QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'><item jid='%1'/></query></iq>").arg(jid("eve")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(friendsOf("fred"), (QStringList{jid("eve"), jid("anna")}));
        QVERIFY(eve.receivesNothing(200));
        // A contact that is no account is not stored: the reply says so.
        r = fred.request("<iq type='set'><query xmlns='jabber:iq:roster'><item jid='nobody@elsewhere'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(friendsOf("fred").size(), 2);
        // The subscription "remove" takes the contact out.
        r = answerTo(fred, QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'><item jid='%1' subscription='remove'/></query></iq>").arg(jid("anna")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(friendsOf("fred"), QStringList{jid("eve")});
        // The roster get is always the sender's own, whatever the addressee:
        // eve's lists fred, whose presences go to her ("to").
        r = eve.request(QStringLiteral("<iq type='get' to='%1'><query xmlns='jabber:iq:roster'/></iq>").arg(jid("fred")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("jid"), jid("fred"));
        QCOMPARE(items(r).at(0).attribute("subscription"), QStringLiteral("to"));
    }

    // A stream's first presence to the server brings it the presence of
    // each available stream of the accounts whose presences go to it,
    // addressed to that stream alone; a later presence of the same stream
    // (a change of state) brings nothing more.
    void initialPresenceGetsFriendsPresence_data()
    {
        QTest::addColumn<QString>("friendState"); // "available", "unavailable"
        QTest::addColumn<bool>("friendSharesWithMe");
        QTest::addColumn<bool>("expected");
        QTest::newRow("friend available") << "available" << true << true;
        QTest::newRow("friend said unavailable") << "unavailable" << true << false;
        QTest::newRow("friend's presence not mine") << "available" << false << false;
    }
    void initialPresenceGetsFriendsPresence()
    {
        QFETCH(QString, friendState);
        QFETCH(bool, friendSharesWithMe);
        QFETCH(bool, expected);
        TestDatabase &db = m_server->database();
        QVERIFY(strangers("wes", "xena"));
        // wes's presences go to xena; xena's to wes only where the row says.
        QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)", {jid("xena"), jid("wes")}));
        if (friendSharesWithMe)
            QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)", {jid("wes"), jid("xena")}));
        TestStation wes;
        wes.setResource(QStringLiteral("counter"));
        QVERIFY(wes.login("wes", m_server->domain(), "pw", m_server->port()));
        if (friendState == "unavailable")
            wes.sendXml("<presence type='unavailable'/>");
        // Stanzas of a stream are handled in order.
        QVERIFY(!wes.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>").isNull());

        TestStation xena;
        xena.setResource(QStringLiteral("tablet"));
        QVERIFY(xena.login("xena", m_server->domain(), "pw", m_server->port()));
        const auto fromWes = [&](const QDomElement &e) {
            return e.tagName() == "presence" && e.attribute("from").startsWith(jid("wes"));
        };
        if (!expected) {
            QVERIFY(xena.receivesNothing(500));
            for (const QDomElement &e : xena.pending())
                QVERIFY2(!fromWes(e), qPrintable(TestStation::toText(e)));
            return;
        }
        const QDomElement p = xena.waitFor(fromWes);
        QVERIFY2(!p.isNull(), "the initial presence did not bring the friend's presence");
        QCOMPARE(p.attribute("from"), wes.fullJid());
        QCOMPARE(p.attribute("to"), xena.fullJid());
        QVERIFY(!p.hasAttribute("type"));
        // Once, and not again at a change of state.
        xena.sendXml("<presence><show>away</show></presence>");
        QVERIFY(xena.receivesNothing(500));
        for (const QDomElement &e : xena.pending())
            QVERIFY2(!fromWes(e), qPrintable(TestStation::toText(e)));
    }

    // A friend's stream that ended here is not brought to a new stream from
    // this process's own row saying it is available: that row is written a
    // moment after the end, and the new stream may come in between. The
    // row is put back as it stood before the write.
    void endedStreamNotTakenFromItsLaggingRow()
    {
        TestDatabase &db = m_server->database();
        QVERIFY(onlyFriendsOfEachOther("yann", "zoe"));
        QString place;
        {
            TestStation yann;
            yann.setResource(QStringLiteral("kiosk"));
            QVERIFY(yann.login("yann", m_server->domain(), "pw", m_server->port()));
            QVERIFY(waitUntil([&] {
                place = db.scalar("SELECT place FROM stream_jid_tb WHERE account=? AND resource='kiosk' AND available=1",
                                  {jid("yann")})
                            .toString();
                return !place.isEmpty();
            }));
        }
        QVERIFY(waitUntil([&] { return db.count("stream_jid_tb", "account=?", {jid("yann")}) == 0; }));
        QVERIFY(db.exec("INSERT INTO stream_jid_tb (place, jid_key, account, resource, available) "
                        "VALUES (?, UNHEX(MD5('lagging row')), ?, 'kiosk', 1)",
                        {place, jid("yann")}));

        TestStation zoe;
        QVERIFY(zoe.login("zoe", m_server->domain(), "pw", m_server->port()));
        zoe.receivesNothing(500);
        QVERIFY(db.exec("DELETE FROM stream_jid_tb WHERE account=?", {jid("yann")}));
        for (const QDomElement &e : zoe.pending())
            QVERIFY2(e.tagName() != "presence" || !e.attribute("from").startsWith(jid("yann")),
                     qPrintable(TestStation::toText(e)));
    }

    // A subscription revoked by either side: "unsubscribed" (my presences
    // no longer go to you) or "unsubscribe" (yours no longer to me). The
    // friend row goes, the other side is told, the presences of the side
    // that stops sharing are announced unavailable to the other, each
    // roster gets a push of its item as now stored, and presences stop.
    void revokedSubscription_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("unsubscribed") << "unsubscribed";
        QTest::newRow("unsubscribe") << "unsubscribe";
    }
    void revokedSubscription()
    {
        QFETCH(QString, type);
        TestDatabase &db = m_server->database();
        QVERIFY(onlyFriendsOfEachOther("uma", "vic"));
        TestStation uma, vic;
        QVERIFY(login(uma, "uma"));
        QVERIFY(login(vic, "vic"));
        uma.clear();
        vic.clear();
        uma.sendXml(QStringLiteral("<presence type='%1' to='%2'/>").arg(type, jid("vic")));
        // The side whose presences stop and the side that stops getting them.
        const bool mine = type == "unsubscribed";
        TestStation &sharer = mine ? uma : vic;
        TestStation &watcher = mine ? vic : uma;
        const QDomElement told = vic.waitFor(presenceOf(type, jid("uma")));
        QVERIFY2(!told.isNull(), "the other side was not told");
        QCOMPARE(told.attribute("from"), jid("uma"));
        const QDomElement gone = watcher.waitFor(presenceOf("unavailable", sharer.fullJid()));
        QVERIFY2(!gone.isNull(), "the presences that stop were not announced unavailable");
        QCOMPARE(gone.attribute("from"), sharer.fullJid());
        // The rows: the sharer's friend row of the watcher is gone, the
        // other direction stays.
        QCOMPARE(db.count("roaster_tb", "gid_self=? AND gid_friend=?", {sharer.bareJid(), watcher.bareJid()}), 0);
        QCOMPARE(db.count("roaster_tb", "gid_self=? AND gid_friend=?", {watcher.bareJid(), sharer.bareJid()}), 1);
        // Pushes, and the gets after them, say both directions as they
        // stand: the watcher's presences still go to the sharer ("from" in
        // the watcher's roster, "to" in the sharer's); neither is removed.
        const QDomElement sharerPush = sharer.waitFor(rosterPush(watcher.bareJid()));
        QVERIFY(!sharerPush.isNull());
        QCOMPARE(items(sharerPush).at(0).attribute("subscription"), QStringLiteral("to"));
        const QDomElement watcherPush = watcher.waitFor(rosterPush(sharer.bareJid()));
        QVERIFY(!watcherPush.isNull());
        QCOMPARE(items(watcherPush).at(0).attribute("subscription"), QStringLiteral("from"));
        for (TestStation *st : {&uma, &vic}) {
            const QDomElement r = st->request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
            QStringList listed;
            for (const QDomElement &i : items(r))
                listed << i.attribute("jid") + ":" + i.attribute("subscription");
            QCOMPARE(listed, st == &watcher ? QStringList{sharer.bareJid() + ":from"}
                                            : QStringList{watcher.bareJid() + ":to"});
        }
        // The sharer's presences stop; the watcher's still go.
        watcher.clear();
        sharer.clear();
        sharer.sendXml("<presence><show>dnd</show></presence>");
        watcher.sendXml("<presence><show>dnd</show></presence>");
        QVERIFY(!sharer.waitFor(presenceOf(QString(), watcher.fullJid())).isNull());
        QVERIFY(watcher.receivesNothing(400));
        // Revoked again: nothing left to revoke, nothing goes anywhere.
        uma.sendXml(QStringLiteral("<presence type='%1' to='%2'/>").arg(type, jid("vic")));
        QVERIFY(vic.receivesNothing(400));
        QVERIFY(uma.receivesNothing(100));
    }

    // A roster "remove" ends the subscription both ways (RFC 6121 2.5.2):
    // both friend rows and any waiting request go, the contact is told
    // (unsubscribed, unsubscribe), each sees the other's stream go
    // unavailable, both rosters are pushed what is stored, and presences
    // stop both ways. The contact may be named in another spelling.
    void rosterRemoveEndsBothWays_data()
    {
        QTest::addColumn<bool>("mutual");
        QTest::addColumn<bool>("otherSpelling");
        QTest::newRow("mutual friends") << true << false;
        QTest::newRow("mutual, named in capitals") << true << true;
        QTest::newRow("only the contact shares with the remover") << false << false;
    }
    void rosterRemoveEndsBothWays()
    {
        QFETCH(bool, mutual);
        QFETCH(bool, otherSpelling);
        TestDatabase &db = m_server->database();
        QVERIFY(onlyFriendsOfEachOther("uma", "vic"));
        if (!mutual)
            QVERIFY(db.exec("DELETE FROM roaster_tb WHERE gid_self=? AND gid_friend=?", {jid("uma"), jid("vic")}));
        TestStation uma, vic;
        QVERIFY(login(uma, "uma"));
        QVERIFY(login(vic, "vic"));
        uma.clear();
        vic.clear();
        const QString named = otherSpelling ? jid("vic").toUpper() : jid("vic");
        const QDomElement r = answerTo(uma, QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'>"
                                                           "<item jid='%1' subscription='remove'/></query></iq>")
                                                .arg(named));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db.count("roaster_tb", "(gid_self=? AND gid_friend=?) OR (gid_self=? AND gid_friend=?)",
                          {jid("uma"), jid("vic"), jid("vic"), jid("uma")}),
                 0);
        // The contact is told what ended, from the remover's bare JID.
        if (mutual)
            QVERIFY2(!vic.waitFor(presenceOf("unsubscribed", jid("uma"))).isNull(), "the contact was not told");
        QVERIFY2(!vic.waitFor(presenceOf("unsubscribe", jid("uma"))).isNull(), "the contact was not told");
        // Each sees the other go, where the other's presences went to it.
        if (mutual)
            QVERIFY(!vic.waitFor(presenceOf("unavailable", uma.fullJid())).isNull());
        QVERIFY2(!uma.waitFor(presenceOf("unavailable", vic.fullJid())).isNull(),
                 "the remover still has the contact's presence");
        // Both rosters: the other removed, under the names as stored.
        const QDomElement umaPush = uma.waitFor(rosterPush(jid("vic")));
        QVERIFY(!umaPush.isNull());
        QCOMPARE(items(umaPush).at(0).attribute("subscription"), QStringLiteral("remove"));
        const QDomElement vicPush = vic.waitFor(rosterPush(jid("uma")));
        QVERIFY2(!vicPush.isNull(), "the contact's roster was not pushed");
        QCOMPARE(items(vicPush).at(0).attribute("subscription"), QStringLiteral("remove"));
        // Presences stop both ways.
        uma.clear();
        vic.clear();
        uma.sendXml("<presence><show>away</show></presence>");
        vic.sendXml("<presence><show>away</show></presence>");
        QVERIFY(uma.receivesNothing(400));
        QVERIFY(vic.receivesNothing(100));
    }

    // Each side's roster item after a revocation, as its push and its get
    // say it, read from both directions: "uma>vic" is a friend row (uma's
    // presences go to vic), "uma?vic" a request of uma's that waits. An item
    // goes only when no subscription and no request of its owner's is left
    // between them; another's request alone is no item ("-": no push, as
    // the item was not there before either). An item that did not change is
    // not pushed ("=to": no push, the get lists it as "to").
    void rosterItemsAfterRevocation_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("sent"); // uma's presence to vic
        QTest::addColumn<QString>("umaItem");
        QTest::addColumn<QString>("vicItem");
        QTest::newRow("to only, unsubscribe") << QStringList{"vic>uma"} << "unsubscribe" << "remove" << "remove";
        QTest::newRow("from only, unsubscribed") << QStringList{"uma>vic"} << "unsubscribed" << "remove" << "remove";
        QTest::newRow("to, the other's request waits: unsubscribe")
            << QStringList{"vic>uma", "vic?uma"} << "unsubscribe" << "remove" << "none ask";
        QTest::newRow("both and own request waits: unsubscribed")
            << QStringList{"uma>vic", "vic>uma", "uma?vic"} << "unsubscribed" << "to" << "from";
        QTest::newRow("request only, refused") << QStringList{"vic?uma"} << "unsubscribed" << "-" << "remove";
        QTest::newRow("from, and the other's request refused")
            << QStringList{"uma>vic", "vic?uma"} << "unsubscribed" << "remove" << "remove";
        QTest::newRow("from, own request withdrawn")
            << QStringList{"uma>vic", "uma?vic"} << "unsubscribe" << "from" << "=to";
    }
    void rosterItemsAfterRevocation()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, sent);
        QFETCH(QString, umaItem);
        QFETCH(QString, vicItem);
        TestDatabase &db = m_server->database();
        QVERIFY(strangers("uma", "vic"));
        for (const QString &r : before) {
            const bool request = r.contains('?');
            const QStringList who = r.split(request ? '?' : '>');
            QVERIFY(request ? db.exec("INSERT INTO presence_tb (gid_from, gid_to, type) VALUES (?, ?, 'subscribe')",
                                      {jid(who[0]), jid(who[1])})
                            : db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)",
                                      {jid(who[0]), jid(who[1])}));
        }
        TestStation uma, vic;
        QVERIFY(login(uma, "uma"));
        QVERIFY(login(vic, "vic"));
        uma.clear();
        vic.clear();
        uma.sendXml(QStringLiteral("<presence type='%1' to='%2'/>").arg(sent, jid("vic")));
        // An item as the wire says it: its subscription, and "ask" after it
        // when the owner's request waits.
        auto said = [](const QDomElement &item) {
            return item.attribute("subscription")
                + (item.attribute("ask") == "subscribe" ? QStringLiteral(" ask") : QString());
        };
        for (auto side : {std::make_tuple(&uma, jid("vic"), umaItem), std::make_tuple(&vic, jid("uma"), vicItem)}) {
            TestStation *st = std::get<0>(side);
            const QString other = std::get<1>(side), expected = std::get<2>(side);
            if (expected == "-" || expected.startsWith('=')) {
                // Its get answers after anything the revocation sent it.
                const QDomElement r = st->request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
                QStringList listed;
                for (const QDomElement &i : items(r))
                    listed << i.attribute("jid") + ":" + said(i);
                QCOMPARE(listed, expected == "-" ? QStringList() : QStringList{other + ":" + expected.mid(1)});
                for (const QDomElement &e : st->pending())
                    QVERIFY2(!rosterPush(other)(e), qPrintable(TestStation::toText(e)));
                continue;
            }
            const QDomElement push = st->waitFor(rosterPush(other));
            QVERIFY2(!push.isNull(), qPrintable(st->bareJid() + " got no push"));
            QCOMPARE(said(items(push).at(0)), expected);
            const QDomElement r = st->request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
            QStringList listed;
            for (const QDomElement &i : items(r))
                listed << i.attribute("jid") + ":" + said(i);
            QCOMPARE(listed, expected == "remove" ? QStringList() : QStringList{other + ":" + expected});
        }
    }

    // A roster is read both ways at the cost of what the person has: with
    // a person of many friends, requests and followers in the tables, each
    // part of the roster read takes an index on its person, and the read of
    // one contact (a push, a revocation) one on the pair.
    void rosterReadsNarrowByIndex()
    {
        TestDatabase &db = m_server->database();
        const QString star = jid("star");
        QVERIFY(m_server->createAccount("star", "pw") || db.count("user_tb", "gid=?", {star}) == 1);
        if (db.count("roaster_tb", "gid_self=?", {star}) < 1500) {
            const QString fans = QStringLiteral("SELECT CONCAT('fan', seq, '@%1') AS gid FROM seq_1_to_1500").arg(m_server->domain());
            QVERIFY(db.exec("INSERT IGNORE INTO user_tb (gid) " + fans));
            QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) SELECT ?, f.gid FROM (" + fans + ") f", {star}));
            QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) SELECT f.gid, ? FROM (" + fans + ") f", {star}));
            QVERIFY(db.exec("INSERT INTO presence_tb (gid_from, gid_to, type) SELECT f.gid, ?, 'subscribe' FROM (" + fans
                                + ") f",
                            {star}));
            QVERIFY(db.exec("INSERT INTO presence_tb (gid_from, gid_to, type) SELECT ?, f.gid, 'subscribe' FROM (" + fans
                                + ") f",
                            {star}));
            QVERIFY(db.exec("ANALYZE TABLE roaster_tb, presence_tb, user_tb"));
        }
        // The plan for the values given (as each execution is planned).
        auto plan = [&](QString text, const QVariantList &binds) {
            for (const QVariant &v : binds)
                text.replace(text.indexOf('?'), 1, "'" + v.toString() + "'");
            QStringList out;
            for (const QVariantMap &r : db.rows("EXPLAIN " + text))
                out << QStringLiteral("%1:%2:%3:%4").arg(r.value("table").toString(), r.value("type").toString(),
                                                         r.value("key").toString(), r.value("rows").toString());
            return out;
        };
        // The roster of one of the fans: each table read by an index on the
        // fan, a row or so each, whatever the star beside it holds.
        const QString fan7 = QStringLiteral("fan7@") + m_server->domain();
        const QStringList roster = plan(SPerson::rosterRead(), {fan7, fan7, fan7});
        int read = 0;
        for (const QString &step : roster) {
            const QStringList f = step.split(':');
            if (f.at(0) != "r" && f.at(0) != "u")
                continue;
            ++read;
            QVERIFY2(f.at(1) != "ALL" && f.at(1) != "index" && !f.at(2).isEmpty(), qPrintable(roster.join(" | ")));
            QVERIFY2(f.at(3).toInt() <= 10, qPrintable(roster.join(" | ")));
        }
        QCOMPARE(read, 6); // each relation's table and the account it names (not the others' requests)
        // One contact of the star: the pair's own rows, a few at most (the
        // star's own index entries alone would be 1500).
        const QString fan = QStringLiteral("fan9@") + m_server->domain();
        const QStringList p = plan(SPerson::contactRead(), {star, fan, star, fan, star, fan, star, fan});
        int tables = 0;
        for (const QString &step : p) {
            const QStringList f = step.split(':');
            if (f.at(0) != "r")
                continue;
            ++tables;
            QVERIFY2(f.at(1) == "ref" && !f.at(2).isEmpty() && f.at(3).toInt() <= 2, qPrintable(p.join(" | ")));
        }
        QCOMPARE(tables, 4);
        // And the answers: the star's roster lists every fan both ways with
        // the requests, one of them as a contact.
        bool ok = false;
        const SPerson::Contact c = m_server->server()->personManager()->personFor(star)->contact(fan, &ok);
        QVERIFY(ok);
        QVERIFY(c.from && c.to && c.asked && c.askedBy);
    }

    // A revocation between accounts that share nothing goes nowhere: no
    // account can send another presences of this kind at will.
    void revocationWithoutSubscriptionGoesNowhere()
    {
        TestStation eve, carl;
        QVERIFY(login(eve, "eve"));
        QVERIFY(login(carl, "carl"));
        QCOMPARE(m_server->database().count("roaster_tb", "(gid_self=? AND gid_friend=?) OR (gid_self=? AND gid_friend=?)",
                                            {jid("eve"), jid("carl"), jid("carl"), jid("eve")}),
                 0);
        for (const char *type : {"unsubscribe", "unsubscribed"})
            eve.sendXml(QStringLiteral("<presence type='%1' to='%2'/>").arg(QLatin1String(type), jid("carl")));
        QVERIFY(carl.receivesNothing(400));
        QVERIFY(eve.receivesNothing(100));
    }

    // A roster set names each item that cannot be kept and keeps none of
    // the items then; the push carries what is stored (no name, no group).
    void rosterSetRefusedItems()
    {
        TestStation fred;
        QVERIFY(login(fred, "fred"));
        const QStringList before = friendsOf("fred");
        const QDomElement r = fred.request(QStringLiteral(
            "<iq type='set'><query xmlns='jabber:iq:roster'><item jid='%1'/><item jid='nobody@elsewhere'/>"
            "<item jid='%2'/></query></iq>").arg(jid("gina"), jid("ghost-roster")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("not-acceptable"));
        const QString text = zvstanza::errorText(r);
        QVERIFY2(text.contains("item 2 (nobody@elsewhere)") && text.contains("item 3 (" + jid("ghost-roster") + ")")
                     && !text.contains("item 1"),
                 qPrintable(text));
        QCOMPARE(friendsOf("fred"), before);
        QVERIFY(fred.receivesNothing(300));
    }

    // vCard set by its owner: owner copy, answer, push to friends, forward
    // to the stations of the stores employing the owner; get returns what
    // is stored; phones read as "TEL" and as "PHONE".
    void vcardSetAndGet()
    {
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)", {jid("gina"), jid("bob")}));
        TestStation gina, bob, till1, till2, other;
        QVERIFY(login(gina, "gina"));
        QVERIFY(login(bob, "bob"));
        QVERIFY(login(till1, "till1"));
        QVERIFY(login(till2, "till2"));
        QVERIFY(login(other, "carl"));
        gina.clear();
        bob.clear();
        till1.clear();
        till2.clear();
        other.clear();
        const QString id = gina.sendXml(QStringLiteral(
            "<iq type='set' id='vc1'><vCard xmlns='vcard-temp'><FN>Gina G</FN><N><GIVEN>Gina</GIVEN><FAMILY>Gold</FAMILY></N>"
            "<NICKNAME>gg</NICKNAME><EMAIL><INTERNET/><USERID>gina@mail.test</USERID></EMAIL>"
            "<TEL><HOME/><CELL/><NUMBER>555-0101</NUMBER></TEL><PHONE><WORK/><NUMBER>555-0202</NUMBER></PHONE>"
            "<ADR><HOME/><STREET>12 Main Street</STREET><LOCALITY>Springfield</LOCALITY><PCODE>12345</PCODE></ADR>"
            "</vCard></iq>"));
        // Owner copy (from a full JID the texts differ), then the answer.
        QDomElement copy = gina.waitFor([](const QDomElement &e) {
            return e.attribute("id") == "vc1" && e.attribute("type") == "set" && e.attribute("to").indexOf('/') < 0;
        });
        QVERIFY(!copy.isNull());
        QCOMPARE(copy.attribute("from"), jid("gina"));
        // Every vCard the server sends names each phone twice: the standard
        // "TEL" and the stations' "PHONE".
        const QStringList twoPhones{"TEL", "PHONE", "TEL", "PHONE"};
        QCOMPARE(phoneTags(copy), twoPhones);
        QDomElement answer = gina.waitReply(id);
        QCOMPARE(phoneTags(answer), twoPhones);
        const QDomElement answerCard = answer.firstChildElement("vCard");
        QVERIFY(answerCard.namespaceURI() == "vcard-temp" || answerCard.attribute("xmlns") == "vcard-temp");
        QCOMPARE(answer.attribute("type"), QStringLiteral("result"));
        QVERIFY(!answer.hasAttribute("from")); // asked of no one
        QCOMPARE(answer.attribute("to"), gina.fullJid());
        // The stored card: the full name is not kept.
        QVERIFY(answer.firstChildElement("vCard").firstChildElement("FN").text().isEmpty());
        QCOMPARE(answer.firstChildElement("vCard").firstChildElement("NICKNAME").text(), QStringLiteral("gg"));
        QDomElement push = bob.waitFor(vcardIq("result"));
        QVERIFY(!push.isNull());
        QCOMPARE(push.attribute("from"), jid("gina"));
        QCOMPARE(push.attribute("id"), QStringLiteral("vc1"));
        // bob reaches none of her phones (his get gives none): his push has none.
        QCOMPARE(phoneTags(push), QStringList());
        for (TestStation *till : {&till1, &till2}) {
            QDomElement fwd = till->waitFor(vcardIq("set"));
            QVERIFY(!fwd.isNull());
            QCOMPARE(fwd.attribute("from"), jid("gina"));
            QCOMPARE(phoneTags(fwd), twoPhones);
        }
        QVERIFY(other.receivesNothing(200));

        QCOMPARE(db.scalar("SELECT first_name FROM vcard_tb WHERE jid=?", {jid("gina")}).toString(), QStringLiteral("Gina"));
        QCOMPARE(db.scalar("SELECT number FROM vcard_phone_tb WHERE jid=? AND type=65", {jid("gina")}).toString(), QStringLiteral("555-0101"));
        QCOMPARE(db.scalar("SELECT number FROM vcard_phone_tb WHERE jid=? AND type=2", {jid("gina")}).toString(), QStringLiteral("555-0202"));

        // Her own vCard (no "to"), and hers as someone else asks for it.
        QDomElement r = gina.request("<iq type='get'><vCard xmlns='vcard-temp'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!r.hasAttribute("from"));
        QDomElement card = r.firstChildElement("vCard");
        QCOMPARE(card.firstChildElement("N").firstChildElement("GIVEN").text(), QStringLiteral("Gina"));
        QCOMPARE(card.firstChildElement("NICKNAME").text(), QStringLiteral("gg"));
        QCOMPARE(card.firstChildElement("EMAIL").firstChildElement("USERID").text(), QStringLiteral("gina@mail.test"));
        QVERIFY(card.firstChildElement("FN").text().isEmpty()); // not stored
        QCOMPARE(phoneTags(r), twoPhones);
        for (const char *tag : {"TEL", "PHONE"}) {
            QStringList numbers;
            for (QDomElement t = card.firstChildElement(tag); !t.isNull(); t = t.nextSiblingElement(tag))
                numbers << t.firstChildElement("NUMBER").text();
            numbers.sort();
            QCOMPARE(numbers, (QStringList{"555-0101", "555-0202"}));
        }
        QCOMPARE(card.firstChildElement("ADR").firstChildElement("STREET").text(), QStringLiteral("12 Main Street"));
        r = bob.request(QStringLiteral("<iq type='get' to='%1'><vCard xmlns='vcard-temp'/></iq>").arg(jid("gina")));
        QCOMPARE(r.attribute("from"), jid("gina"));
        QCOMPARE(r.firstChildElement("vCard").firstChildElement("N").firstChildElement("FAMILY").text(), QStringLiteral("Gold"));
        // A JID without rows: an empty vCard.
        r = bob.request(QStringLiteral("<iq type='get' to='%1'><vCard xmlns='vcard-temp'/></iq>").arg(jid("fred")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(r.firstChildElement("vCard").firstChildElement("EMAIL").isNull());
        QVERIFY(r.firstChildElement("vCard").firstChildElement("TEL").isNull());
        QVERIFY(r.firstChildElement("vCard").firstChildElement("PHONE").isNull());
    }

    // The answer to a vCard set and every copy of it say what the
    // receiver's own get of the card says from then on: the fields kept
    // (not the full name, birthday or URL), the phones of an earlier set
    // still there, and to a friend who does not reach the owner's phones
    // and addresses (bob), none of them.
    void vcardAnswerAndPushesAreTheStoredCard()
    {
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("DELETE FROM roaster_tb WHERE gid_self=?", {jid("gina")}));
        QVERIFY(db.exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?), (?, ?)",
                        {jid("gina"), jid("bob"), jid("gina"), jid("till1")}));
        TestStation gina, bob, till1, till2;
        QVERIFY(login(gina, "gina"));
        QVERIFY(login(bob, "bob"));
        QVERIFY(login(till1, "till1"));
        QVERIFY(login(till2, "till2"));
        QDomElement r = answerTo(gina, QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Gina</GIVEN></N>"
                                                      "<TEL><HOME/><NUMBER>555-0303</NUMBER></TEL></vCard></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        for (TestStation *st : {&gina, &bob, &till1, &till2})
            st->receivesNothing(300);
        for (TestStation *st : {&gina, &bob, &till1, &till2})
            st->clear();
        r = answerTo(gina, QStringLiteral("<iq type='set' id='vc-kept'><vCard xmlns='vcard-temp'><FN>Gina Gold</FN>"
                                          "<N><GIVEN>Gina</GIVEN><FAMILY>Gold</FAMILY></N><NICKNAME>gg</NICKNAME>"
                                          "<BDAY>1990-01-01</BDAY><URL>https://gina.example</URL>"
                                          "<TEL><WORK/><NUMBER>555-0404</NUMBER></TEL></vCard></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement answered = r.firstChildElement("vCard");
        for (const char *tag : {"FN", "BDAY", "URL"})
            QVERIFY2(answered.firstChildElement(tag).text().isEmpty(), tag);
        auto cardOf = [](const QDomElement &iq) { return TestStation::toText(iq.firstChildElement("vCard")); };
        auto getOf = [&](TestStation &st) {
            return cardOf(st.request(QStringLiteral("<iq type='get' to='%1'><vCard xmlns='vcard-temp'/></iq>").arg(jid("gina"))));
        };
        const QString own = getOf(gina);
        QVERIFY(own.contains("555-0303") && own.contains("555-0404"));
        QCOMPARE(cardOf(r), own);
        const auto ofId = [](const QString &type) {
            return [type](const QDomElement &e) { return e.attribute("id") == "vc-kept" && e.attribute("type") == type; };
        };
        QCOMPARE(cardOf(gina.waitFor(ofId("set"))), own); // the copy to her bare JID
        // A friend's push is what that friend's get gives.
        const QDomElement bobPush = bob.waitFor(ofId("result"));
        QVERIFY(!bobPush.isNull());
        QVERIFY(!cardOf(bobPush).contains("555-0"));
        QCOMPARE(cardOf(bobPush), getOf(bob));
        const QDomElement tillPush = till1.waitFor(ofId("result"));
        QVERIFY(!tillPush.isNull());
        const QString tillGet = getOf(till1);
        QVERIFY(tillGet.contains("555-0404"));
        QCOMPARE(cardOf(tillPush), tillGet);
        // The store's stations: what their get gives.
        for (TestStation *till : {&till1, &till2}) {
            const QDomElement forwarded = till->waitFor(ofId("set"));
            QVERIFY(!forwarded.isNull());
            QCOMPARE(cardOf(forwarded), getOf(*till));
        }
    }

    // Nobody changes another's vCard.
    void vcardOfAnotherRefused()
    {
        ginaCard();
        TestStation eve, gina;
        QVERIFY(login(eve, "eve"));
        QVERIFY(login(gina, "gina"));
        gina.clear();
        QDomElement r = eve.request(QStringLiteral(
            "<iq type='set' to='%1'><vCard xmlns='vcard-temp'><N><GIVEN>Hacked</GIVEN></N>"
            "<TEL><HOME/><NUMBER>000</NUMBER></TEL></vCard></iq>").arg(jid("gina")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar("SELECT first_name FROM vcard_tb WHERE jid=?", {jid("gina")}).toString(), QStringLiteral("Gina"));
        QCOMPARE(m_server->database().count("vcard_phone_tb", "jid=? AND number='000'", {jid("gina")}), 0);
        QVERIFY(gina.receivesNothing(200));
        // Her own address in capitals is hers: stored under her name.
        r = answerTo(eve, QStringLiteral("<iq type='set' to='%1'><vCard xmlns='vcard-temp'><N><GIVEN>Eve</GIVEN></N>"
                                         "</vCard></iq>").arg(jid("eve").toUpper()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().scalar("SELECT first_name FROM vcard_tb WHERE BINARY jid=?", {jid("eve")}).toString(),
                 QStringLiteral("Eve"));
    }

    // A vCard that cannot be stored whole is not stored at all; the owner
    // hears of the failure and nobody else of the vCard.
    void vcardWriteFailure()
    {
        ginaCard();
        TestStation gina, bob, till1;
        QVERIFY(login(gina, "gina"));
        QVERIFY(login(bob, "bob"));
        QVERIFY(login(till1, "till1"));
        const QString number(250, QLatin1Char('5'));
        QDomElement r = gina.request(QStringLiteral(
            "<iq type='set' to='%1'><vCard xmlns='vcard-temp'><N><GIVEN>Other</GIVEN></N>"
            "<TEL><PAGER/><NUMBER>555-0909</NUMBER></TEL><TEL><FAX/><NUMBER>%2</NUMBER></TEL></vCard></iq>").arg(jid("gina"), number));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar("SELECT first_name FROM vcard_tb WHERE jid=?", {jid("gina")}).toString(), QStringLiteral("Gina"));
        QCOMPARE(m_server->database().count("vcard_phone_tb", "jid=? AND number='555-0909'", {jid("gina")}), 0);
        QVERIFY(bob.receivesNothing(200));
        QVERIFY(till1.receivesNothing(100));
    }

    // A value its column cannot hold is refused like in every other write:
    // bad-request, its text naming the field; nothing of the card is
    // stored, and nobody hears of it.
    void vcardValueRefused_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("named");
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("emoji in the given name")
            << QStringLiteral("<N><GIVEN>Other %1</GIVEN></N>").arg(emoji)
            << QStringLiteral("value refused: N/GIVEN (first_name) of the vCard holds a character the database cannot store");
        QTest::newRow("emoji in a street")
            << QStringLiteral("<N><GIVEN>Other</GIVEN></N><ADR><WORK/><STREET>Main %1 Street</STREET></ADR>").arg(emoji)
            << QStringLiteral("value refused: ADR/STREET (street) of address 1 of the vCard holds a character");
        QTest::newRow("emoji in the second phone")
            << QStringLiteral("<N><GIVEN>Other</GIVEN></N><TEL><PAGER/><NUMBER>555-0909</NUMBER></TEL>"
                              "<TEL><FAX/><NUMBER>555 %1</NUMBER></TEL>").arg(emoji)
            << QStringLiteral("value refused: TEL/NUMBER (number) of phone 2 of the vCard holds a character");
        QTest::newRow("number too long")
            << QStringLiteral("<N><GIVEN>Other</GIVEN></N><TEL><PAGER/><NUMBER>555-0909</NUMBER></TEL>"
                              "<TEL><FAX/><NUMBER>%1</NUMBER></TEL>").arg(QString(250, QLatin1Char('5')))
            << QStringLiteral("Data too long for column 'number'");
    }
    void vcardValueRefused()
    {
        QFETCH(QString, card);
        QFETCH(QString, named);
        ginaCard();
        TestStation gina, bob, till1;
        QVERIFY(login(gina, "gina"));
        QVERIFY(login(bob, "bob"));
        QVERIFY(login(till1, "till1"));
        const QDomElement r = answerTo(gina, QStringLiteral("<iq type='set'><vCard xmlns='vcard-temp'>%1</vCard></iq>").arg(card));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
        QVERIFY2(zvstanza::errorText(r).contains(named), qPrintable(zvstanza::errorText(r)));
        TestDatabase &db = m_server->database();
        QCOMPARE(db.scalar("SELECT first_name FROM vcard_tb WHERE jid=?", {jid("gina")}).toString(), QStringLiteral("Gina"));
        QCOMPARE(db.count("vcard_phone_tb", "jid=? AND number='555-0909'", {jid("gina")}), 0);
        QCOMPARE(db.count("vcard_address_tb", "jid=? AND street LIKE 'Main%'", {jid("gina")}), 0);
        QVERIFY(bob.receivesNothing(200));
        QVERIFY(till1.receivesNothing(100));
    }

    // A photo the card's column cannot hold (an image, a text over 300
    // characters) is left out and the rest of the card stored; a short text
    // photo (a file's address) is kept and read back as sent.
    void vcardPhoto_data()
    {
        QTest::addColumn<QByteArray>("photo");
        QTest::addColumn<bool>("kept");
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        for (int i = 0; i < 256; ++i)
            png.append(char(i));
        QTest::newRow("image") << png << false;
        QTest::newRow("text over 300") << QByteArray(301, 'x') << false;
        QTest::newRow("four-byte character") << QString::fromUtf8("photo \xF0\x9F\x98\x80").toUtf8() << false;
        QTest::newRow("address") << QByteArray("https://files.example/anna.png") << true;
        QTest::newRow("300 characters") << QByteArray(300, 'y') << true;
    }
    void vcardPhoto()
    {
        QFETCH(QByteArray, photo);
        QFETCH(bool, kept);
        QVERIFY(m_server->createAccount("mona", "pw") || m_server->database().count("user_tb", "gid=?", {jid("mona")}) == 1);
        TestStation mona;
        QVERIFY(login(mona, "mona"));
        QDomElement r = answerTo(mona, QStringLiteral(
            "<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Mona</GIVEN></N><NICKNAME>%1</NICKNAME>"
            "<PHOTO><TYPE>image/png</TYPE><BINVAL>%2</BINVAL></PHOTO><TEL><CELL/><NUMBER>555-0404</NUMBER></TEL></vCard></iq>")
                                         .arg(QString::fromLatin1(QTest::currentDataTag()), QString::fromLatin1(photo.toBase64())));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The answer is the card as stored.
        QCOMPARE(r.firstChildElement("vCard").firstChildElement("PHOTO").isNull(), !kept);
        TestDatabase &db = m_server->database();
        QCOMPARE(db.scalar("SELECT nick_name FROM vcard_tb WHERE jid=?", {jid("mona")}).toString(),
                 QString::fromLatin1(QTest::currentDataTag()));
        QCOMPARE(db.count("vcard_phone_tb", "jid=? AND number='555-0404'", {jid("mona")}), 1);
        r = mona.request("<iq type='get'><vCard xmlns='vcard-temp'/></iq>");
        const QDomElement binval = r.firstChildElement("vCard").firstChildElement("PHOTO").firstChildElement("BINVAL");
        QCOMPARE(QByteArray::fromBase64(binval.text().toLatin1()), kept ? photo : QByteArray());
    }

    void addressLookups_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("streets");
        QTest::newRow("phone") << "ADDRESSBYPHONE" << R"({"phone":"555-0101","limit":10})" << QStringList{"12 Main Street"};
        QTest::newRow("phone in two rows") << "ADDRESSBYPHONE" << R"({"phone":"555-7777","limit":10})"
                                           << QStringList{"Mainland Road", "Mainland Road"};
        QTest::newRow("phone limit 0") << "ADDRESSBYPHONE" << R"({"phone":"555-0101"})" << QStringList{};
        QTest::newRow("phone limit as text") << "ADDRESSBYPHONE" << R"({"phone":"555-0101","limit":"5"})" << QStringList{};
        QTest::newRow("phone apostrophe") << "ADDRESSBYPHONE" << R"({"phone":"x' OR '1'='1","limit":10})" << QStringList{};
        QTest::newRow("not json") << "ADDRESSBYPHONE" << "no json" << QStringList{};
        QTest::newRow("street word start") << "ADDRESSBYSTRING" << R"({"str":"main","limit":10})"
                                           << QStringList{"Mainland Road", "12 Main Street"};
        QTest::newRow("street limit") << "ADDRESSBYSTRING" << R"({"str":"main","limit":1})" << QStringList{"Mainland Road"};
        QTest::newRow("street regex taken literally") << "ADDRESSBYSTRING" << R"({"str":"M.in","limit":10})" << QStringList{};
        QTest::newRow("street brackets") << "ADDRESSBYSTRING" << R"({"str":"(St. [x]","limit":10})" << QStringList{"(St. [x] Lane"};
        QTest::newRow("street apostrophe") << "ADDRESSBYSTRING" << R"({"str":"O'Brien","limit":10})" << QStringList{"O'Brien Way"};
    }
    void addressLookups()
    {
        QFETCH(QString, kind);
        QFETCH(QString, json);
        QFETCH(QStringList, streets);
        addressRows();
        // An operator reaches every person's addresses (who reaches which
        // is tst_personaddress's).
        TestStation st;
        QVERIFY(login(st, "op"));
        QDomElement q = TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch'/></iq>");
        q.firstChildElement("query").setAttribute("kind", kind);
        q.firstChildElement("query").setAttribute("sql", json);
        QDomElement r = st.request(TestStation::toText(q));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement query = r.firstChildElement("query");
        for (const char *a : {"sql", "kind", "tail", "start", "end"})
            QVERIFY(query.hasAttribute(a) && query.attribute(a).isEmpty());
        QStringList got;
        for (const QDomElement &i : items(r))
            got << QJsonDocument::fromJson(i.attribute("id").toUtf8()).object().value("street").toString();
        QCOMPARE(got, streets);
    }

    // The address item is the indented JSON of the row; one item per street.
    void addressItemForm()
    {
        addressRows();
        TestStation st;
        QVERIFY(login(st, "op"));
        QDomElement r = st.request(R"(<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch' kind='ADDRESSBYSTRING' sql='{"str":"12 main","limit":5}'/></iq>)");
        QCOMPARE(items(r).size(), 1); // gina's and bob's "12 Main Street" give one item
        QCOMPARE(items(r).at(0).attribute("id"),
                 QStringLiteral("{\n    \"bjid\": \"%1\",\n    \"city\": \"Springfield\",\n    \"country\": \"\",\n"
                                "    \"state\": \"\",\n    \"street\": \"12 Main Street\",\n    \"zip\": \"12345\"\n}\n").arg(jid("gina")));
    }

    // Other kinds: the station's guarded id search with a created_on range,
    // over the accounts of the sender's stores (anna works with dora and eve).
    void vcardIdSearch()
    {
        addressRows();
        for (const char *u : {"anna", "dora", "eve"}) {
            QVERIFY(m_server->database().exec(
                "INSERT IGNORE INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                {jid("store1"), jid(QString::fromLatin1(u))}));
            // Each agreed to work there.
            QVERIFY(m_server->database().exec(
                "INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                {jid(QString::fromLatin1(u)), jid("store1"), jid(QString::fromLatin1(u))}));
        }
        TestStation st;
        QVERIFY(login(st, "anna"));
        QDomElement r = st.request(
            "<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch' kind='' sql='SELECT jid AS id FROM vcard_address_tb WHERE type=1'"
            " start='2018-01-01 00:00:00' end='2025-01-01 00:00:00'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 2); // dora's and eve's 2019 rows
        r = st.request("<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch' kind='x' sql='SELECT gid AS id FROM user_tb'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = st.request(R"(<iq type='get'><query xmlns='urn:xmpp:zvvcardsearch' kind='addressbyphone' sql='{"phone":"1"}'/></iq>)");
        QCOMPARE(r.attribute("type"), QStringLiteral("error")); // the JSON ran as SQL and was refused
    }

    // A vCard set to one's own full JID and a get to that full JID meet: the
    // vCard belongs to the account. Another account reads its names, not
    // its phones.
    void vcardAtOwnFullJid()
    {
        QVERIFY(m_server->createAccount("hank", "pw"));
        TestStation hank, bob;
        QVERIFY(login(hank, "hank"));
        QVERIFY(login(bob, "bob"));
        QDomElement r = answerTo(hank, QStringLiteral(
            "<iq type='set' to='%1'><vCard xmlns='vcard-temp'><N><GIVEN>Hank</GIVEN></N>"
            "<PHONE><VIDEO/><NUMBER>555-0303</NUMBER></PHONE></vCard></iq>").arg(hank.fullJid()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().count("vcard_tb", "jid=?", {jid("hank")}), 1);
        for (const QString &to : {hank.fullJid(), jid("hank")}) {
            for (TestStation *asker : {&hank, &bob}) {
                r = asker->request(QStringLiteral("<iq type='get' to='%1'><vCard xmlns='vcard-temp'/></iq>").arg(to));
                QCOMPARE(r.attribute("type"), QStringLiteral("result"));
                QCOMPARE(r.attribute("from"), to);
                const QDomElement card = r.firstChildElement("vCard");
                QCOMPARE(card.firstChildElement("N").firstChildElement("GIVEN").text(), QStringLiteral("Hank"));
                QCOMPARE(card.firstChildElement("PHONE").firstChildElement("NUMBER").text(),
                         asker == &hank ? QStringLiteral("555-0303") : QString());
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestPresence)
#include "tst_presence.moc"
