// Two server processes over one database: what goes to a person reaches it
// on the process it is logged in to. A chat message, a thread's push, a
// presence and a voucher a store gives from an account on one process reach
// an account on the other, and a change of a store's rows made on a process
// that does not hold the store reaches the store's stations where it is held;
// a chat message to an account logged in nowhere (or to no account) is
// answered with the error service-unavailable, at once after the
// addressee's last stream went and once a killed process's lease lapsed;
// what is passed on while the addressee's process is paused reaches it when
// it runs again; a clean stop removes the rows of its own run only. The
// available stations of a process that stops, is killed or is paused past
// its lease are announced unavailable to their friends on the others, and
// a first presence or a ping finds the streams of the other process.
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <QXmppUtils.h>

#include "holder.h"
#include "server/rawclient.h"
#include "serverprocesses.h"
#include "testcertificate.h"
#include "testdatabase.h"
#include "teststation.h"

namespace {
const QString kDomain = QStringLiteral("zorvik");
const QString kShop = QStringLiteral("shop@zorvik");

QString chat(const QString &to, const QString &body, const QString &type = QStringLiteral("chat"))
{
    return QStringLiteral("<message to='%1' type='%2'><body>%3</body></message>").arg(to, type, body);
}

// A chat message whose body is `body`.
std::function<bool(const QDomElement &)> messageWith(const QString &body)
{
    return [body](const QDomElement &e) {
        return e.tagName() == QLatin1String("message") && e.firstChildElement("body").text() == body;
    };
}

QString errorOf(const QDomElement &e)
{
    const QDomElement error = e.firstChildElement("error");
    for (QDomElement c = error.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        if (c.tagName() != QLatin1String("text"))
            return c.tagName();
    return QString();
}
}

class TestCrossDelivery : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_tlsDir;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<ServerProcesses> m_processes;
    quint16 m_port1 = 0, m_port2 = 0;
    std::unique_ptr<TestStation> m_anna, m_bob;

    // The account's process published it (the relay's next turn after the
    // login, later on a loaded machine): the other processes reach it.
    bool published(const QString &user)
    {
        return waitUntil([&] { return m_db->count("stream_place_tb", "account=?", {user + "@" + kDomain}) == 1; });
    }

    // bob (on the second process) is logged in, and his process published it.
    bool bobOnline()
    {
        if (!m_bob || !m_bob->isConnected()) {
            m_bob.reset(new TestStation);
            if (!m_bob->login("bob", kDomain, "pw", m_port2))
                return false;
        }
        return published("bob");
    }

    // hana's stream published as available by its process (the relay's
    // next turn): what another process finds of one that ended or paused.
    bool hanaPublished(quint16 port)
    {
        return m_db->count("stream_jid_tb", "account=? AND resource=? AND available=1 AND place LIKE ?",
                           {"hana@" + kDomain, QStringLiteral("kiosk"), QStringLiteral("127.0.0.1:%1 %").arg(port)})
            == 1;
    }

    // Whether the other processes can find an account's available stream
    // on the process at `port` (published after its login, in a moment of
    // its own on a busy machine).
    bool availableOn(const QString &account, quint16 port)
    {
        return m_db->count("stream_jid_tb", "account=? AND available=1 AND place LIKE ?",
                           {account + "@" + kDomain, QStringLiteral("127.0.0.1:%1 %").arg(port)})
            > 0;
    }

    // Each is a friend of the other.
    bool friendsBothWays(const QString &a, const QString &b)
    {
        for (const auto &pair : {QStringList{a, b}, QStringList{b, a}})
            if (m_db->count("roaster_tb", "gid_self=? AND gid_friend=?", {pair[0] + "@" + kDomain, pair[1] + "@" + kDomain}) == 0
                && !m_db->exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)",
                               {pair[0] + "@" + kDomain, pair[1] + "@" + kDomain}))
                return false;
        return true;
    }

    // A store of the operator op (its account, its tills', the first till
    // enrolled ACTIVE).
    bool newStore(const QString &store, const QStringList &tills)
    {
        for (const QString &account : QStringList{store} + tills)
            if (!m_db->exec("INSERT INTO user_tb (gid) VALUES (?)", {account + "@" + kDomain}))
                return false;
        return m_db->exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')",
                          {"op@" + kDomain, store + "@" + kDomain})
            && m_db->exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'ACTIVE')",
                          {store + "@" + kDomain, tills.first() + "@" + kDomain});
    }
    // A note of the store (a zvmeta row) written by `st`; true when answered result.
    static bool writesNote(TestStation &st, const QString &store, const QString &id)
    {
        return st.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmeta' store='%1'>"
                                         "<item id='%2' name='note' store='%1'/></query></iq>")
                              .arg(store, id))
                   .attribute("type")
            == QLatin1String("result");
    }
    // A stanza with a row of the id (a push or a copy of it).
    static std::function<bool(const QDomElement &)> hasItem(const QString &id)
    {
        return [id](const QDomElement &e) { return zvstanza::itemValues(e, "id").contains(id); };
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_db.reset(new TestDatabase(false));
        m_processes.reset(new ServerProcesses(kDomain));
        // TLS offered, not required: stations log in either way.
        QVERIFY(m_tlsDir.isValid());
        QCOMPARE(testcert::make(m_tlsDir.path()), 0);
        const QJsonObject lease{{"store_lease_seconds", 6},
                                {"operator_accounts", QJsonArray{"op@" + kDomain}},
                                {"certificate", testcert::certPath(m_tlsDir.path())},
                                {"key", testcert::keyPath(m_tlsDir.path())},
                                {"tls_required", false}};
        QVERIFY(m_processes->start("one", m_db->name(), TestDatabase::userText(), m_port1, lease));
        QVERIFY(m_processes->start("two", m_db->name(), TestDatabase::userText(), m_port2, lease));
        for (const QString &account :
             {"anna", "bob", "carl", "dora", "erin", "fay", "gus", "hana", "ivo", "shop", "till1", "op"})
            QVERIFY(m_db->exec("INSERT INTO user_tb (gid) VALUES (?)", {account + "@" + kDomain}));
        // The store shop, with its till and its owner op (an operator
        // account, which takes no store: any process serves it); bob is
        // one of its customers.
        QVERIFY(m_db->exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')",
                           {"op@" + kDomain, kShop}));
        QVERIFY(m_db->exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                           {kShop, "till1@" + kDomain}));
        QVERIFY(m_db->exec("INSERT INTO customer_tb (id, bjid, store) VALUES ('cu-bob', ?, ?)",
                           {"bob@" + kDomain, kShop}));
        m_anna.reset(new TestStation);
        QVERIFY(m_anna->login("anna", kDomain, "pw", m_port1));
        QVERIFY(bobOnline());
    }

    void cleanupTestCase()
    {
        m_anna.reset();
        m_bob.reset();
        m_processes.reset();
    }

    // A chat message to an account logged in to the other process reaches
    // it there, addressed to its bare JID, to its stream's full JID, or to a
    // full JID whose stream is gone (its other streams get it); the answer
    // comes back the same way.
    void chatMessagesCrossProcesses()
    {
        QVERIFY(bobOnline());
        m_anna->sendXml(chat("bob@" + kDomain, "hello bob"));
        const QDomElement got = m_bob->waitFor(messageWith("hello bob"));
        QVERIFY2(!got.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(got.attribute("from"), m_anna->fullJid());
        m_anna->sendXml(chat(m_bob->fullJid(), "to your station"));
        QVERIFY(!m_bob->waitFor(messageWith("to your station")).isNull());
        m_anna->sendXml(chat("bob@" + kDomain + "/phone", "to another device"));
        QVERIFY(!m_bob->waitFor(messageWith("to another device")).isNull());
        m_bob->sendXml(chat(m_anna->fullJid(), "hello anna"));
        QVERIFY(!m_anna->waitFor(messageWith("hello anna")).isNull());
        // A sender named in the stanza is not taken for the stream's own.
        m_anna->sendXml("<message from='carl@" + kDomain + "/x' to='bob@" + kDomain
                        + "' type='chat'><body>as carl</body></message>");
        m_anna->sendXml(chat("bob@" + kDomain, "as anna"));
        QVERIFY(!m_bob->waitFor(messageWith("as anna")).isNull());
        for (const QDomElement &e : m_bob->takeAll())
            QVERIFY2(QXmppUtils::jidToBareJid(e.attribute("from")) != "carl@" + kDomain, qPrintable(TestStation::toText(e)));
    }

    // A chat message to an address with no stream anywhere is answered
    // service-unavailable under its id; a headline or an error is dropped.
    void chatMessagesToNoStream_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("answered");
        QTest::newRow("an account logged in nowhere") << "dora@" + kDomain << "chat" << true;
        QTest::newRow("its device") << "dora@" + kDomain + "/phone" << "chat" << true;
        QTest::newRow("no such account") << "nobody@" + kDomain << "chat" << true;
        QTest::newRow("a normal message") << "dora@" + kDomain << "normal" << true;
        QTest::newRow("a headline") << "dora@" + kDomain << "headline" << false;
        QTest::newRow("an error") << "dora@" + kDomain << "error" << false;
    }
    void chatMessagesToNoStream()
    {
        QFETCH(QString, to);
        QFETCH(QString, type);
        QFETCH(bool, answered);
        m_anna->clear();
        const QString id = m_anna->sendXml(QStringLiteral("<message to='%1' type='%2' id='m-%3'><body>anyone?</body>"
                                                          "</message>").arg(to, type, QString(QTest::currentDataTag()).replace(' ', '-')));
        if (!answered) {
            // The next one is answered: this one was dropped before it.
            m_anna->sendXml(QStringLiteral("<message to='%1' type='chat' id='after'><body>anyone?</body></message>").arg(to));
            const QDomElement next = m_anna->waitFor([](const QDomElement &e) { return e.tagName() == "message"; });
            QCOMPARE(next.attribute("id"), QStringLiteral("after"));
            return;
        }
        const QDomElement e = m_anna->waitFor([](const QDomElement &e) { return e.tagName() == "message"; });
        QVERIFY2(!e.isNull(), "no answer");
        QCOMPARE(e.attribute("type"), QStringLiteral("error"));
        QCOMPARE(e.attribute("id"), id);
        QCOMPARE(e.attribute("from"), to);
        QCOMPARE(errorOf(e), QStringLiteral("service-unavailable"));
    }

    // A thread's message reaches a member logged in to the other process.
    void threadPushCrossesProcesses()
    {
        QVERIFY(bobOnline());
        QVERIFY(m_db->exec("INSERT INTO thread_tb (id, owner, name, status) VALUES ('k1', ?, 'both', 'ACTIVE')",
                           {"anna@" + kDomain}));
        QVERIFY(m_db->exec("INSERT INTO thread_roster_tb (thread_id, bjid, status) VALUES ('k1', ?, 'ACTIVE'), "
                           "('k1', ?, 'ACTIVE')",
                           {"anna@" + kDomain, "bob@" + kDomain}));
        const QDomElement r = m_anna->request("<iq type='set'><query xmlns='urn:xmpp:zvmessage'><item thread_id='k1' "
                                              "message='see you at six'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement push = m_bob->waitFor([](const QDomElement &e) {
            return zvstanza::itemValues(e, "message") == QStringList{"see you at six"};
        });
        QVERIFY2(!push.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(push.attribute("from"), "anna@" + kDomain);
        QCOMPARE(zvstanza::itemValues(push, "id"), zvstanza::itemValues(r, "id"));
    }

    // anna's presence reaches her friend bob on the other process; carl's
    // subscription request reaches bob there too.
    void presenceCrossesProcesses()
    {
        QVERIFY(bobOnline());
        QVERIFY(m_db->exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)",
                           {"anna@" + kDomain, "bob@" + kDomain}));
        m_bob->clear();
        m_anna->sendXml("<presence/>");
        const QDomElement p = m_bob->waitFor([](const QDomElement &e) { return e.tagName() == "presence"; });
        QVERIFY2(!p.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(QXmppUtils::jidToBareJid(p.attribute("from")), "anna@" + kDomain);

        TestStation carl;
        QVERIFY(carl.login("carl", kDomain, "pw", m_port1));
        carl.sendXml("<presence to='bob@" + kDomain + "' type='subscribe'/>");
        const QDomElement s = m_bob->waitFor([](const QDomElement &e) {
            return e.tagName() == "presence" && e.attribute("type") == "subscribe";
        });
        QVERIFY(!s.isNull());
        QCOMPARE(s.attribute("from"), "carl@" + kDomain);
    }

    // The subscription walk of RFC 6121 3.1-3.3 with renames, a step at a
    // time, on one process and with b on the other (an account is served
    // by one process: a's two streams are on the first): what each side is
    // pushed (every stream of its account) and what its
    // roster get lists after the step. A request that waits is no item of
    // its addressee's until approved; a roster set of a contact already
    // listed changes no subscription; a roster change that changes the
    // contact's side reaches the contact too.
    void rosterWalk_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("twoProcesses");
        QTest::newRow("one process") << QStringLiteral("walkone") << false;
        QTest::newRow("two processes") << QStringLiteral("walktwo") << true;
    }
    void rosterWalk()
    {
        QFETCH(QString, prefix);
        QFETCH(bool, twoProcesses);
        const QString a = prefix + "a", b = prefix + "b";
        const QString aJid = a + "@" + kDomain, bJid = b + "@" + kDomain;
        for (const QString &jid : {aJid, bJid})
            QVERIFY(m_db->exec("INSERT IGNORE INTO user_tb (gid) VALUES (?)", {jid}));
        const quint16 other = twoProcesses ? m_port2 : m_port1;
        TestStation a1, a2, b1;
        a2.setResource(QStringLiteral("second"));
        QVERIFY(a1.login(a, kDomain, "pw", m_port1));
        QVERIFY(a2.login(a, kDomain, "pw", m_port1));
        QVERIFY(b1.login(b, kDomain, "pw", other));
        // Each process reaches the other's streams once they are published.
        QVERIFY(waitUntil([&] {
            return m_db->count("stream_jid_tb", "account=?", {aJid}) == 2
                && m_db->count("stream_jid_tb", "account=?", {bJid}) == 1;
        }));

        // An item as the wire says it: its subscription, " ask" while the
        // owner's request waits.
        const auto said = [](const QDomElement &item) {
            return item.attribute("subscription") + (item.attribute("ask") == "subscribe" ? QStringLiteral(" ask") : QString());
        };
        const auto isPush = [](const QDomElement &e) {
            return e.tagName() == "iq" && e.attribute("type") == "set"
                && e.firstChildElement("query").namespaceURI() == "jabber:iq:roster";
        };
        const auto pushOf = [isPush](const QString &jid) {
            return [isPush, jid](const QDomElement &e) {
                return isPush(e) && e.firstChildElement("query").firstChildElement("item").attribute("jid") == jid;
            };
        };
        const auto rosterOf = [&](TestStation &st) {
            const QDomElement r = st.request("<iq type='get'><query xmlns='jabber:iq:roster'/></iq>");
            QStringList listed;
            for (const QDomElement &i : zvstanza::items(r))
                listed << i.attribute("jid") + ":" + said(i);
            return r.attribute("type") == "result" ? listed : QStringList{"error"};
        };
        struct Step
        {
            const char *what;
            bool byA;
            QString stanza;      // %1: the other's bare JID
            QString aPush, bPush; // a's item of b pushed to a's streams, b's item of a to b's ("": none)
            QString aItem, bItem; // what each roster get lists of the other after it ("": nothing)
            QString bHears;       // the presence type b receives from a's bare JID, if any
        };
        const QString subscribe = QStringLiteral("<presence type='subscribe' to='%1'/>");
        const QString rename = QStringLiteral("<iq type='set'><query xmlns='jabber:iq:roster'><item jid='%1' name='%2'>"
                                              "<group>%2s</group></item></query></iq>");
        const Step steps[] = {
            {"a asks", true, subscribe, "none ask", "", "none ask", "", "subscribe"},
            {"b approves", false, "<presence type='subscribed' to='%1'/>", "both", "both", "both", "both", ""},
            {"b asks too: the subscription is in place", false, subscribe, "", "", "both", "both", ""},
            {"b cancels a's subscription", false, "<presence type='unsubscribed' to='%1'/>", "from", "to", "from", "to", ""},
            {"b renames a", false, rename.arg("%1", "Ann"), "", "to", "from", "to", ""},
            {"b unsubscribes", false, "<presence type='unsubscribe' to='%1'/>", "remove", "remove", "", "", ""},
            {"a adds b", true, rename.arg("%1", "Bob"), "from", "to", "from", "to", ""},
            {"a renames b", true, rename.arg("%1", "Bobby"), "from", "", "from", "to", ""},
        };
        QList<TestStation *> all{&a1, &a2, &b1};
        for (const Step &step : steps) {
            const QString what = QString::fromLatin1(step.what);
            // Nothing of the steps before is still coming.
            for (TestStation *st : all)
                for (const QDomElement &e : st->takeAll())
                    QVERIFY2(!isPush(e), qPrintable(what + ": a push came late: " + TestStation::toText(e)));
            TestStation &sender = step.byA ? a1 : b1;
            const QString text = step.stanza.arg(step.byA ? bJid : aJid);
            if (text.startsWith("<iq")) {
                // The answer, not the push of the same id.
                const QString id = sender.sendXml(text);
                const QDomElement r = sender.waitFor(
                    [&id](const QDomElement &e) { return e.attribute("id") == id && e.attribute("type") != "set"; });
                QVERIFY2(r.attribute("type") == "result", qPrintable(what + ": " + TestStation::toText(r)));
            } else {
                sender.sendXml(text);
            }
            for (TestStation *st : {&a1, &a2}) {
                if (step.aPush.isEmpty())
                    continue;
                const QDomElement push = st->waitFor(pushOf(bJid));
                QVERIFY2(!push.isNull(), qPrintable(what + ": " + st->fullJid() + " got no push"));
                QCOMPARE(said(push.firstChildElement("query").firstChildElement("item")), step.aPush);
            }
            if (!step.bPush.isEmpty()) {
                const QDomElement push = b1.waitFor(pushOf(aJid));
                QVERIFY2(!push.isNull(), qPrintable(what + ": b got no push"));
                QCOMPARE(said(push.firstChildElement("query").firstChildElement("item")), step.bPush);
            }
            if (!step.bHears.isEmpty())
                QVERIFY2(!b1.waitFor([&](const QDomElement &e) {
                            return e.tagName() == "presence" && e.attribute("type") == step.bHears
                                && e.attribute("from") == aJid;
                        }).isNull(),
                         qPrintable(what + ": b was not asked"));
            if (what.startsWith("b asks too"))
                QVERIFY2(!b1.waitFor([&](const QDomElement &e) {
                            return e.tagName() == "presence" && e.attribute("type") == "subscribed"
                                && e.attribute("from") == aJid;
                        }).isNull(),
                         qPrintable(what + ": the request was not answered"));
            QCOMPARE(rosterOf(a1), step.aItem.isEmpty() ? QStringList() : QStringList{bJid + ":" + step.aItem});
            QCOMPARE(rosterOf(a2), step.aItem.isEmpty() ? QStringList() : QStringList{bJid + ":" + step.aItem});
            QCOMPARE(rosterOf(b1), step.bItem.isEmpty() ? QStringList() : QStringList{aJid + ":" + step.bItem});
        }
        // And nothing more comes.
        waitUntil([] { return false; }, 500);
        for (TestStation *st : all)
            for (const QDomElement &e : st->takeAll())
                QVERIFY2(!isPush(e), qPrintable("a push came late: " + TestStation::toText(e)));
    }

    // A stream's first presence brings it the presence of its friends'
    // available streams on the other process too, and a ping to a stream
    // there is answered as for one here.
    void initialPresenceAndPingAcrossProcesses()
    {
        QVERIFY(bobOnline());
        // bob's presences go to anna (for this test only); his login
        // presence made him available there.
        QVERIFY(m_db->exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)",
                           {"bob@" + kDomain, "anna@" + kDomain}));
        TestStation anna;
        anna.setResource(QStringLiteral("second"));
        QVERIFY(anna.login("anna", kDomain, "pw", m_port1));
        const QDomElement p = anna.waitFor([&](const QDomElement &e) {
            return e.tagName() == "presence" && e.attribute("from") == m_bob->fullJid();
        });
        QVERIFY(m_db->exec("DELETE FROM roaster_tb WHERE gid_self=? AND gid_friend=?", {"bob@" + kDomain, "anna@" + kDomain}));
        QVERIFY2(!p.isNull(), qPrintable(m_processes->logTail("one")));
        QVERIFY(!p.hasAttribute("type"));
        QCOMPARE(p.attribute("to"), anna.fullJid());

        const struct {
            QString to;
            QString type;
        } pings[] = {{m_bob->fullJid(), "result"}, {"bob@" + kDomain, "result"},
                     {"bob@" + kDomain + "/elsewhere", "error"}, {"dora@" + kDomain, "result"},
                     {"nobody@" + kDomain, "error"}};
        for (const auto &ping : pings) {
            const QDomElement r =
                anna.request(QStringLiteral("<iq type='get' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(ping.to));
            QVERIFY2(r.attribute("type") == ping.type, qPrintable(ping.to + ": " + TestStation::toText(r)));
            if (ping.type == "error")
                QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("service-unavailable"));
        }
    }

    // Friends who log in at the same moment on two processes see each other
    // (RFC 6121 4.2: the probe and the broadcast of an initial presence), as
    // a shop's devices do when it opens: pairs annN on the first process and
    // bobN on the second, friends both ways, all log in at once and send
    // their first presence. Each is shown its friend, every time. Several
    // rounds: a crossing shows in some rounds, not all.
    void friendsLoggingInAtOnceSeeEachOther()
    {
        constexpr int kPairs = 8;
        for (int i = 1; i <= kPairs; ++i) {
            const QString ann = QStringLiteral("ann%1").arg(i), bob = QStringLiteral("bob%1").arg(i);
            for (const QString &u : {ann, bob})
                if (m_db->count("user_tb", "gid=?", {u + "@" + kDomain}) == 0)
                    QVERIFY(m_db->exec("INSERT INTO user_tb (gid) VALUES (?)", {u + "@" + kDomain}));
            QVERIFY(friendsBothWays(ann, bob));
        }
        // The available presence from `from` among what a raw station received.
        const auto shown = [](const QByteArray &in, const QString &from) {
            const QByteArray sender = "from=\"" + from.toUtf8() + '"';
            for (int at = in.indexOf("<presence"); at >= 0; at = in.indexOf("<presence", at + 1)) {
                const QByteArray tag = in.mid(at, in.indexOf('>', at) - at);
                if (tag.contains(sender) && !tag.contains("type="))
                    return true;
            }
            return false;
        };
        for (int round = 1; round <= 4; ++round) {
            // All at once: each station's login steps (header, login,
            // header, bind) and its first presence in one write, as a
            // client sends them.
            std::vector<std::unique_ptr<RawClient>> anns, bobs;
            for (int i = 1; i <= kPairs; ++i) {
                anns.emplace_back(new RawClient);
                bobs.emplace_back(new RawClient);
                QVERIFY(anns.back()->connectTo(m_port1));
                QVERIFY(bobs.back()->connectTo(m_port2));
            }
            for (int i = 0; i < kPairs; ++i) {
                anns.at(i)->send(RawClient::loginSteps(kDomain, QStringLiteral("ann%1").arg(i + 1)) + "<presence/>");
                bobs.at(i)->send(RawClient::loginSteps(kDomain, QStringLiteral("bob%1").arg(i + 1)) + "<presence/>");
            }
            QStringList unseen;
            const bool all = waitUntil([&] {
                unseen.clear();
                for (int i = 0; i < kPairs; ++i) {
                    const QString ann = QStringLiteral("ann%1@%2/raw").arg(i + 1).arg(kDomain);
                    const QString bob = QStringLiteral("bob%1@%2/raw").arg(i + 1).arg(kDomain);
                    anns.at(i)->readMore();
                    bobs.at(i)->readMore();
                    if (!shown(anns.at(i)->received(), bob))
                        unseen << ann + " was not shown " + bob;
                    if (!shown(bobs.at(i)->received(), ann))
                        unseen << bob + " was not shown " + ann;
                }
                return unseen.isEmpty();
            });
            QVERIFY2(all, qPrintable(QStringLiteral("round %1: ").arg(round) + unseen.join(QStringLiteral("; "))));
            anns.clear();
            bobs.clear();
            QVERIFY(waitUntil([&] {
                return m_db->count("stream_place_tb", "account REGEXP '^(ann|bob)[0-9]+@'") == 0;
            }));
        }
    }

    // A friend who leaves as the other logs in on the other process is not
    // left shown available there: bobN on the second process, available,
    // says unavailable at the moment annN logs in on the first. Each annN
    // is shown bobN unavailable last, or never available. Several rounds.
    void aFriendLeavingAsTheOtherLogsInIsNotLeftAvailable()
    {
        constexpr int kPairs = 8;
        for (int i = 1; i <= kPairs; ++i) {
            const QString ann = QStringLiteral("ann%1").arg(i), bob = QStringLiteral("bob%1").arg(i);
            for (const QString &u : {ann, bob})
                if (m_db->count("user_tb", "gid=?", {u + "@" + kDomain}) == 0)
                    QVERIFY(m_db->exec("INSERT INTO user_tb (gid) VALUES (?)", {u + "@" + kDomain}));
            QVERIFY(friendsBothWays(ann, bob));
        }
        const QString pairs = QStringLiteral("account REGEXP '^(ann|bob)[0-9]+@'");
        for (int round = 1; round <= 4; ++round) {
            std::vector<std::unique_ptr<RawClient>> anns, bobs;
            for (int i = 1; i <= kPairs; ++i) {
                bobs.emplace_back(new RawClient);
                QVERIFY(bobs.back()->login(m_port2, QStringLiteral("bob%1").arg(i), kDomain));
                bobs.back()->send("<presence/>");
                anns.emplace_back(new RawClient);
                QVERIFY(anns.back()->connectTo(m_port1));
            }
            QVERIFY(waitUntil([&] { return m_db->count("stream_jid_tb", pairs + " AND available=1") == kPairs; }));
            for (int i = 0; i < kPairs; ++i) {
                anns.at(i)->send(RawClient::loginSteps(kDomain, QStringLiteral("ann%1").arg(i + 1)) + "<presence/>");
                bobs.at(i)->send("<presence type='unavailable'/>");
            }
            // Settled: every ann logged in, every bob written unavailable,
            // nothing on its way between the processes.
            QVERIFY(waitUntil([&] {
                return m_db->count("stream_jid_tb", pairs + " AND available=1") == kPairs
                    && m_db->count("stream_jid_tb", pairs + " AND available=0") == kPairs && m_db->count("relay_tb") == 0;
            }));
            waitUntil([] { return false; }, 500);
            QStringList stale;
            for (int i = 0; i < kPairs; ++i) {
                anns.at(i)->readMore();
                const QByteArray in = anns.at(i)->received();
                QVERIFY2(in.contains("bind-1"), in.constData());
                const QByteArray sender = "from=\"" + QStringLiteral("bob%1@%2/raw").arg(i + 1).arg(kDomain).toUtf8() + '"';
                QByteArray last = "none";
                for (int at = in.indexOf("<presence"); at >= 0; at = in.indexOf("<presence", at + 1)) {
                    const QByteArray tag = in.mid(at, in.indexOf('>', at) - at);
                    if (tag.contains(sender))
                        last = tag.contains("type=\"unavailable\"") ? "unavailable" : "available";
                }
                if (last == "available")
                    stale << QStringLiteral("ann%1 still shows bob%1").arg(i + 1);
            }
            QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("round %1: ").arg(round) + stale.join(QStringLiteral("; "))));
            anns.clear();
            bobs.clear();
            QVERIFY(waitUntil([&] { return m_db->count("stream_place_tb", pairs) == 0; }));
        }
    }

    // An operator's streams on two processes see each other come and go
    // (an operator holds no store, so any process serves it).
    void ownStreamsAcrossProcesses()
    {
        TestStation first, second;
        first.setResource(QStringLiteral("desk"));
        second.setResource(QStringLiteral("phone"));
        QVERIFY(first.login("op", kDomain, "pw", m_port1));
        QVERIFY(waitUntil([&] {
            return m_db->count("stream_jid_tb", "account=? AND resource='desk' AND available=1", {"op@" + kDomain}) == 1;
        }));
        QVERIFY(second.login("op", kDomain, "pw", m_port2));
        const auto from = [](const QString &jid, const QString &type) {
            return [jid, type](const QDomElement &e) {
                return e.tagName() == "presence" && e.attribute("from") == jid && e.attribute("type") == type;
            };
        };
        QVERIFY2(!first.waitFor(from(second.fullJid(), QString())).isNull(), qPrintable(m_processes->logTail("one")));
        QVERIFY2(!second.waitFor(from(first.fullJid(), QString())).isNull(), qPrintable(m_processes->logTail("two")));
        second.sendXml("<presence type='unavailable'/>");
        QVERIFY(!first.waitFor(from(second.fullJid(), "unavailable")).isNull());
    }

    // The vCard anna stores reaches her friend bob on the other process.
    void vcardPushCrossesProcesses()
    {
        QVERIFY(bobOnline());
        if (m_db->count("roaster_tb", "gid_self=? AND gid_friend=?", {"anna@" + kDomain, "bob@" + kDomain}) == 0)
            QVERIFY(m_db->exec("INSERT INTO roaster_tb (gid_self, gid_friend) VALUES (?, ?)",
                               {"anna@" + kDomain, "bob@" + kDomain}));
        m_bob->clear();
        const QString id = m_anna->sendXml(
            "<iq type='set'><vCard xmlns='vcard-temp'><N><GIVEN>Anna</GIVEN><FAMILY>North</FAMILY></N></vCard></iq>");
        const QDomElement r = m_anna->waitFor([&](const QDomElement &e) {
            return e.attribute("id") == id && e.attribute("type") != QLatin1String("set");
        });
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement push = m_bob->waitFor([](const QDomElement &e) {
            return e.tagName() == "iq"
                && e.firstChildElement("vCard").firstChildElement("N").firstChildElement("FAMILY").text() == "North";
        });
        QVERIFY2(!push.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(QXmppUtils::jidToBareJid(push.attribute("from")), "anna@" + kDomain);
    }

    // The vouchers a till of shop (on the first process) gives the
    // customers of a circle reach bob on the second.
    void voucherPushCrossesProcesses()
    {
        QVERIFY(bobOnline());
        TestStation till;
        QVERIFY(till.login("till1", kDomain, "pw", m_port1));
        m_bob->clear();
        const QDomElement r = till.request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcustomercirclereport' sql='' start='' end='' "
                           "report='{\"amount\": 5, \"name\": \"Thanks\"}' store='%1' circle_id='regulars' "
                           "kind='PUSH_VOUCHER'/></iq>")
                .arg(kShop));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_db->count("voucher_tb", "bjid=? AND store=?", {"bob@" + kDomain, kShop}), 1);
        const QDomElement push = m_bob->waitFor([](const QDomElement &e) {
            return zvstanza::query(e).namespaceURI() == QLatin1String("urn:xmpp:zvvoucher");
        });
        QVERIFY2(!push.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(push.attribute("from"), till.fullJid());
        QCOMPARE(zvstanza::itemValues(push, "bjid"), QStringList{"bob@" + kDomain});
        QCOMPARE(zvstanza::itemValues(push, "name"), QStringList{"Thanks"});
    }

    // A change of shop's rows that op writes on the second process (an
    // operator takes no store, so it is served there) reaches shop's till
    // on the first, which holds the store.
    void storeChangeFromAnotherProcessReachesItsStations()
    {
        TestStation till, op;
        QVERIFY(till.login("till1", kDomain, "pw", m_port1));
        QVERIFY(published("till1"));
        QVERIFY(op.login("op", kDomain, "pw", m_port2));
        const QDomElement r = op.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmeta' store='%1'>"
                                                        "<item id='shop-note' name='closed on monday' store='%1'/>"
                                                        "</query></iq>")
                                             .arg(kShop));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement push = till.waitFor([](const QDomElement &e) {
            return zvstanza::itemValues(e, "id") == QStringList{"shop-note"};
        });
        QVERIFY2(!push.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(zvstanza::itemValues(push, "name"), QStringList{"closed on monday"});
    }

    // Every process reaches a store's stations as they are now. The
    // operator writes for the store on the process that does not hold it:
    // a till the store enrols after the operator's first write gets the
    // next one (its push and its copy), and a till the store sets INACTIVE
    // no longer does. After a rolling restart (the holder stops cleanly and
    // the other process takes the store) the stations are those of now
    // there too: the enrolled till gets what the store's stations and the
    // operator write, the INACTIVE one nothing.
    void storeStationsAsTheyAreNow()
    {
        const QString mall = "mall@" + kDomain;
        QVERIFY(newStore("mall", {"ta", "tb"}));
        const int mine = m_processes->count();
        const QJsonObject config{{"store_lease_seconds", 6}, {"operator_accounts", QJsonArray{"op@" + kDomain}}};
        quint16 portA = 0, portB = 0;
        QVERIFY(m_processes->start("mall-a", m_db->name(), TestDatabase::userText(), portA, config));
        QProcess *a = m_processes->last();
        QVERIFY(m_processes->start("mall-b", m_db->name(), TestDatabase::userText(), portB, config));
        auto ta = std::make_unique<TestStation>(), tb = std::make_unique<TestStation>();
        QVERIFY(ta->login("ta", kDomain, "pw", portA));
        QVERIFY(published("ta"));
        TestStation op;
        QVERIFY(op.login("op", kDomain, "pw", portB));
        const auto opWrites = [&](const QString &id) { return writesNote(op, mall, id); };
        QVERIFY(opWrites("mall-1"));
        QVERIFY(!ta->waitFor(hasItem("mall-1")).isNull());

        // The store enrols tb where it is held.
        TestStation store;
        QVERIFY(store.login("mall", kDomain, "pw", portA));
        const auto stationSet = [&](const QString &station, const QString &status) {
            return store.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                                "<item store='%1' station='%2' status='%3'/></query></iq>")
                                     .arg(mall, station + "@" + kDomain, status))
                       .attribute("type")
                == "result";
        };
        QVERIFY(stationSet("tb", "ACTIVE"));
        QVERIFY(tb->login("tb", kDomain, "pw", portA));
        QVERIFY(published("tb"));
        QVERIFY(opWrites("mall-2"));
        QVERIFY2(!tb->waitFor(hasItem("mall-2")).isNull(), "a till enrolled after the operator's first write did not get the next");
        QVERIFY(!ta->waitFor(hasItem("mall-2")).isNull());

        // ta set INACTIVE: nothing of the store reaches it any more.
        QVERIFY(stationSet("ta", "INACTIVE"));
        ta->receivesNothing(300);
        ta->clear();
        QVERIFY(opWrites("mall-3"));
        QVERIFY(!tb->waitFor(hasItem("mall-3")).isNull());
        QVERIFY2(ta->receivesNothing(500), "an INACTIVE till still gets the store's changes");

        // A rolling restart: the holder stops cleanly, its tills log in to
        // the other process, which takes the store.
        QCOMPARE(m_processes->stop(a), 0);
        ta.reset(new TestStation);
        tb.reset(new TestStation);
        QVERIFY(ta->login("ta", kDomain, "pw", portB));
        QVERIFY(tb->login("tb", kDomain, "pw", portB));
        ta->receivesNothing(300);
        ta->clear();
        const QDomElement r = tb->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvi18n' store='%1'>"
                                                         "<item store='%1' path='/menu' name='mall-4' language='en' "
                                                         "value='Soup'/></query></iq>")
                                              .arg(mall));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Its copy of its own change (the answer was taken by the request).
        const QDomElement own = tb->waitFor([](const QDomElement &e) {
            return zvstanza::itemValues(e, "name").contains("mall-4");
        });
        QVERIFY2(!own.isNull(), "after the restart the enrolled till is not among the store's stations");
        QVERIFY(opWrites("mall-5"));
        QVERIFY2(!tb->waitFor(hasItem("mall-5")).isNull(), "after the restart the enrolled till did not get the operator's write");
        QVERIFY2(ta->receivesNothing(500), "after the restart an INACTIVE till still gets the store's changes");
        m_processes->stopSince(mine);
    }

    // A till the operator enrols on the process that does not hold the
    // store gets the copies of what the store's stations write on the
    // process that holds it: that process drops the stations it knew.
    void aStationEnrolledElsewhereIsReachedByTheHolder()
    {
        const QString shed = "shed@" + kDomain;
        QVERIFY(newStore("shed", {"sa", "sc"}));
        TestStation sa, sc, op;
        QVERIFY(sa.login("sa", kDomain, "pw", m_port1));
        const auto saWrites = [&](const QString &id) { return writesNote(sa, shed, id); };
        // The holder knows the store's stations: sa.
        QVERIFY(saWrites("shed-1"));
        QVERIFY(op.login("op", kDomain, "pw", m_port2));
        const QDomElement r = op.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                                        "<item store='%1' station='%2' status='ACTIVE'/></query></iq>")
                                             .arg(shed, "sc@" + kDomain));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(sc.login("sc", kDomain, "pw", m_port1));
        QVERIFY(published("sc"));
        // What the other process tells the holder has been read (the
        // relay's next turn there).
        QVERIFY(waitUntil([&] { return m_db->count("relay_tb", "place LIKE ?", {QStringLiteral("127.0.0.1:%1 %").arg(m_port1)}) == 0; }));
        QVERIFY(saWrites("shed-2"));
        const QDomElement copy = sc.waitFor(hasItem("shed-2"));
        QVERIFY2(!copy.isNull(), "a till enrolled on the other process does not get the holder's copies");
    }

    // A station that comes back on its address while its old stream is
    // still open (over TLS its end comes after the new stream is listed) is
    // reached from the other process: chat to its bare and full JID and a
    // ping, once the old stream is gone; its friend there sees it
    // available last.
    void aStationBackOnItsAddressIsReachedFromTheOther_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("in clear") << false;
        QTest::newRow("over TLS") << true;
    }
    void aStationBackOnItsAddressIsReachedFromTheOther()
    {
        QFETCH(bool, tls);
        if (m_db->count("user_tb", "gid=?", {"kai@" + kDomain}) == 0)
            QVERIFY(m_db->exec("INSERT INTO user_tb (gid) VALUES (?)", {"kai@" + kDomain}));
        QVERIFY(friendsBothWays("kai", "anna"));
        TestStation first, second;
        for (TestStation *st : {&first, &second}) {
            st->setTls(tls);
            st->setResource(QStringLiteral("screen"));
        }
        m_anna->clear();
        QVERIFY(first.login("kai", kDomain, "pw", m_port2));
        const QString screen = first.fullJid();
        const auto presenceFrom = [&](const QDomElement &e) {
            return e.tagName() == "presence" && e.attribute("from") == screen;
        };
        QVERIFY2(!m_anna->waitFor(presenceFrom).isNull(), qPrintable(m_processes->logTail("two")));
        QVERIFY(second.login("kai", kDomain, "pw", m_port2));
        QCOMPARE(second.fullJid(), screen);
        QVERIFY(waitUntil([&] { return !first.isConnected(); }));
        // Its end told on the second process, and published by its next turn.
        waitUntil([] { return false; }, 500);
        for (const QString &to : {"kai@" + kDomain, screen}) {
            const QString body = QStringLiteral("%1 to %2").arg(QTest::currentDataTag(), to);
            m_anna->sendXml(chat(to, body));
            const QDomElement got = second.waitFor(messageWith(body));
            QVERIFY2(!got.isNull(), qPrintable(body + " never came; " + TestStation::toText(m_anna->waitFor(
                                                   [](const QDomElement &e) { return e.tagName() == "message"; }, 1000))));
        }
        const QDomElement pong =
            m_anna->request(QStringLiteral("<iq type='get' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(screen));
        QVERIFY2(pong.attribute("type") == "result", qPrintable(TestStation::toText(pong)));
        QString last = QStringLiteral("none");
        for (const QDomElement &e : m_anna->takeAll())
            if (presenceFrom(e))
                last = e.attribute("type");
        QVERIFY2(last.isEmpty(), qPrintable("the last presence of the station that came back: " + last));
        QVERIFY(availableOn("kai", m_port2));
        // Its end reaches anna before the next test's.
        second.logout();
        QVERIFY(!m_anna->waitFor([&](const QDomElement &e) {
                           return presenceFrom(e) && e.attribute("type") == "unavailable";
                       }).isNull());
        QVERIFY(m_anna->receivesNothing(300));
    }

    // A message passed on to the other process whose addressee left before
    // it arrived there is answered service-unavailable to its sender, as a
    // message to an account logged in nowhere is. (dora is noted as logged
    // in to the second process, as she was when the message was sent.)
    void anAddresseeGoneBeforeDelivery()
    {
        QVERIFY(bobOnline());
        const QString two = m_db->scalar("SELECT place FROM relay_place_tb WHERE address=? ORDER BY lease_until DESC",
                                         {QStringLiteral("127.0.0.1:%1").arg(m_port2)}).toString();
        QVERIFY(!two.isEmpty());
        QVERIFY(m_db->exec("INSERT INTO stream_place_tb (account, place, since) VALUES (?, ?, NOW(3))",
                           {"dora@" + kDomain, two}));
        m_anna->clear();
        const QString id = m_anna->sendXml(QStringLiteral("<message to='dora@%1' type='chat' id='left-1'><body>still "
                                                          "there?</body></message>").arg(kDomain));
        const QDomElement e = m_anna->waitFor([](const QDomElement &e) { return e.tagName() == "message"; }, 10000);
        QVERIFY2(!e.isNull(), qPrintable(m_processes->logTail("two")));
        QCOMPARE(e.attribute("type"), QStringLiteral("error"));
        QCOMPARE(e.attribute("id"), id);
        QCOMPARE(e.attribute("to"), m_anna->fullJid());
        QCOMPARE(errorOf(e), QStringLiteral("service-unavailable"));
        QVERIFY(m_db->exec("DELETE FROM stream_place_tb WHERE account=?", {"dora@" + kDomain}));
        // A headline is dropped.
        QVERIFY(m_db->exec("INSERT INTO stream_place_tb (account, place, since) VALUES (?, ?, NOW(3))",
                           {"dora@" + kDomain, two}));
        m_anna->sendXml(QStringLiteral("<message to='dora@%1' type='headline'><body>news</body></message>").arg(kDomain));
        QVERIFY(waitUntil([&] { return m_db->count("relay_tb") == 0; }));
        QVERIFY(m_anna->receivesNothing(500));
        QVERIFY(m_db->exec("DELETE FROM stream_place_tb WHERE account=?", {"dora@" + kDomain}));
    }

    // bob's last stream goes: a message to him is answered at once.
    void theLastStreamGone()
    {
        QVERIFY(bobOnline());
        m_bob->logout();
        QVERIFY(waitUntil([&] { return m_db->count("stream_place_tb", "account=?", {"bob@" + kDomain}) == 0; }));
        m_anna->clear();
        m_anna->sendXml(chat("bob@" + kDomain, "gone?"));
        const QDomElement e = m_anna->waitFor([](const QDomElement &e) { return e.tagName() == "message"; });
        QCOMPARE(errorOf(e), QStringLiteral("service-unavailable"));
        m_bob.reset();
    }

    // A chat message to a long resource of an account logged in to the
    // other process reaches that stream, as it does on one process.
    void aLongResourceIsReached_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::newRow("500 characters") << QString(500, QLatin1Char('r'));
        QTest::newRow("900 two-byte characters") << QString(900, QChar(0x0436));
    }
    void aLongResourceIsReached()
    {
        QFETCH(QString, resource);
        QVERIFY(bobOnline());
        TestStation device;
        device.setResource(resource);
        QVERIFY(device.login("bob", kDomain, "pw", m_port2));
        QCOMPARE(device.fullJid(), "bob@" + kDomain + "/" + resource);
        m_anna->clear();
        m_anna->sendXml(chat(device.fullJid(), "to the long one"));
        QVERIFY2(!device.waitFor(messageWith("to the long one")).isNull(),
                 qPrintable(TestStation::toText(m_anna->waitFor([](const QDomElement &) { return true; }, 500))));
        QVERIFY(m_anna->receivesNothing(300));
    }

    // What is passed on while bob's process is paused (its lease still runs)
    // reaches him when it runs again, in its order.
    void aPausedProcessGetsItsCopies()
    {
        QVERIFY(bobOnline());
        m_bob->clear();
        QProcess *two = m_processes->last();
        QCOMPARE(::kill(pid_t(two->processId()), SIGSTOP), 0);
        for (int i = 0; i < 5; ++i)
            m_anna->sendXml(chat("bob@" + kDomain, QStringLiteral("while asleep %1").arg(i)));
        QVERIFY(waitUntil([&] { return m_db->count("relay_tb") == 5; }));
        QCOMPARE(::kill(pid_t(two->processId()), SIGCONT), 0);
        for (int i = 0; i < 5; ++i) {
            const QDomElement e = m_bob->waitFor([](const QDomElement &e) { return e.tagName() == "message"; }, 10000);
            QCOMPARE(e.firstChildElement("body").text(), QStringLiteral("while asleep %1").arg(i));
        }
        QVERIFY(m_anna->receivesNothing(300));
        QVERIFY(waitUntil([&] { return m_db->count("relay_tb") == 0; }));
    }

    // A killed process's accounts count for nothing once its lease lapsed:
    // a message to them is answered service-unavailable.
    void aKilledProcessLapses()
    {
        QVERIFY(bobOnline());
        QProcess *two = m_processes->last();
        two->kill();
        QVERIFY(two->waitForFinished(10000));
        m_bob.reset();
        m_anna->clear();
        QVERIFY2(waitUntil([&] {
                     m_anna->sendXml(chat("bob@" + kDomain, "still there?"));
                     const QDomElement e = m_anna->waitFor([](const QDomElement &e) { return e.tagName() == "message"; }, 500);
                     return errorOf(e) == QLatin1String("service-unavailable");
                 }, 20000),
                 "no answer after the lease lapsed");
        m_processes->stopSince(1);
    }

    // A process started on the address of a live one is another place: the
    // clean stop of either removes its own rows only.
    void aCleanStopRemovesItsOwnRows()
    {
        const QJsonObject lease{{"store_lease_seconds", 6}};
        quint16 port = 0;
        QVERIFY(m_processes->start("three", m_db->name(), TestDatabase::userText(), port, lease));
        TestStation erin;
        QVERIFY(erin.login("erin", kDomain, "pw", port));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
        QVERIFY(published("erin"));
        // A successor's row on the same address, as a restart leaves it.
        QVERIFY(m_db->exec("INSERT INTO relay_place_tb (place, address, lease_until) VALUES (?, ?, NOW(3) + INTERVAL 1 HOUR)",
                           {address + " successor", address}));
        QVERIFY(m_db->exec("INSERT INTO stream_place_tb (account, place, since) VALUES (?, ?, NOW(3))",
                           {"dora@" + kDomain, address + " successor"}));
        QCOMPARE(m_processes->stop(m_processes->last()), 0);
        QCOMPARE(m_db->count("stream_place_tb", "account=?", {"erin@" + kDomain}), 0);
        QCOMPARE(m_db->count("relay_place_tb", "address=?", {address}), 1);
        QCOMPARE(m_db->count("stream_place_tb", "place=?", {address + " successor"}), 1);
    }

    // Messages passed on to a process that was killed before it read them
    // are answered service-unavailable to their sender once that process's
    // lease lapsed: none is dropped in silence.
    void copiesForAKilledProcessAreAnswered()
    {
        const int mine = m_processes->count();
        KilledPlace killed;
        QVERIFY(chatsToAKilledProcess("killed", 6, "k", &killed));
        QCOMPARE(answeredUnavailable(*m_anna, killed.ids, 30000), killed.ids);
        QCOMPARE(m_db->count("relay_tb", "place LIKE ?", {killed.place}), 0);
        m_processes->stopSince(mine);
    }

    // A process killed and started again on its address: what was passed on
    // to its earlier run is answered service-unavailable at once, while the
    // earlier run's lease still runs (its database session is gone, so it
    // is known to have stopped).
    void copiesForAnEarlierRunAreAnsweredAtARestart()
    {
        const int mine = m_processes->count();
        KilledPlace killed;
        QVERIFY(chatsToAKilledProcess("again", 60, "r", &killed));
        quint16 same = killed.port;
        QVERIFY(m_processes->start("again-2", m_db->name(), TestDatabase::userText(), same,
                                   QJsonObject{{"store_lease_seconds", 60}}));
        QCOMPARE(answeredUnavailable(*m_anna, killed.ids, 20000), killed.ids);
        QVERIFY2(m_db->scalar("SELECT NOW(3) < ?", {killed.leaseUntil}).toBool(), "answered only once the lease lapsed");
        m_processes->stopSince(mine);
    }

    // A clean stop of the addressee's process while a sender on the other
    // process goes on sending: each message is delivered, or answered
    // service-unavailable; none vanishes. The stop falls elsewhere among the
    // messages in each round.
    void aCleanStopLosesNoMessage()
    {
        const int mine = m_processes->count();
        for (int round = 0; round < 3; ++round) {
            quint16 port = 0;
            QVERIFY(m_processes->start("stopping", m_db->name(), TestDatabase::userText(), port,
                                       QJsonObject{{"store_lease_seconds", 6}}));
            TestStation gus;
            QVERIFY(gus.login("gus", kDomain, "pw", port));
            QVERIFY(waitUntil([&] {
                return m_db->count("stream_place_tb", "account=? AND place LIKE ?",
                                   {"gus@" + kDomain, QStringLiteral("127.0.0.1:%1 %").arg(port)}) == 1;
            }));
            QProcess *stopping = m_processes->last();
            m_anna->clear();
            QStringList ids;
            for (int i = 0; i < 60; ++i) {
                ids << m_anna->sendXml(QStringLiteral("<message to='gus@%1' type='chat' id='s%2-%3'><body>near the stop"
                                                      "</body></message>").arg(kDomain).arg(round).arg(i));
                if (i == 10 + 5 * round)
                    stopping->terminate();
                QTest::qWait(4);
            }
            QVERIFY(stopping->state() == QProcess::NotRunning || stopping->waitForFinished(20000));
            QCOMPARE(stopping->exitCode(), 0);
            QSet<QString> delivered, answered;
            auto accounted = [&] {
                for (const QDomElement &e : gus.takeAll())
                    if (e.tagName() == QLatin1String("message"))
                        delivered.insert(e.attribute("id"));
                for (const QDomElement &e : m_anna->takeAll())
                    if (isUnavailable(e))
                        answered.insert(e.attribute("id"));
                for (const QString &id : qAsConst(ids))
                    if (!delivered.contains(id) && !answered.contains(id))
                        return false;
                return true;
            };
            waitUntil(accounted, 20000);
            QStringList missing, twice;
            for (const QString &id : qAsConst(ids)) {
                if (!delivered.contains(id) && !answered.contains(id))
                    missing << id;
                if (delivered.contains(id) && answered.contains(id))
                    twice << id;
            }
            QVERIFY2(missing.isEmpty() && twice.isEmpty(),
                     qPrintable(QStringLiteral("round %1: neither delivered nor answered: %2; both: %3 (%4 delivered, "
                                               "%5 answered)")
                                    .arg(round)
                                    .arg(missing.join(' '), twice.join(' '))
                                    .arg(delivered.size())
                                    .arg(answered.size())));
            m_processes->stopSince(mine);
        }
    }

    // A process that stops announces its available stations unavailable to
    // their friends on the other processes; a killed one has them announced
    // by another process once its lease lapsed, once. Also when it is
    // killed while its relay's thread is held up (a starved machine), after
    // a station's presence reached a friend but before that thread wrote
    // down the station's stream.
    void aProcessThatEndsAnnouncesItsStations_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("killed");
        QTest::addColumn<bool>("relayHeld");
        QTest::newRow("stopped") << QStringLiteral("five") << false << false;
        QTest::newRow("killed") << QStringLiteral("six") << true << false;
        QTest::newRow("killed, its relay held up") << QStringLiteral("six-held") << true << true;
    }
    void aProcessThatEndsAnnouncesItsStations()
    {
        QFETCH(QString, name);
        QFETCH(bool, killed);
        QFETCH(bool, relayHeld);
        QVERIFY(friendsBothWays("hana", "ivo"));
        const int mine = m_processes->count();
        // Held up, its relay's thread waits for the lock as long as the test
        // needs. It is held at a renewal (a third of the lease after the
        // last one), and the process counts itself possibly lapsed three
        // quarters of a lease after the last one: a longer lease leaves hana
        // five seconds to log in before that, on a loaded machine too.
        QJsonObject lease{{"store_lease_seconds", relayHeld ? 12 : 6}};
        if (relayHeld)
            lease.insert(QStringLiteral("database_lock_wait_seconds"), 120);
        quint16 port = 0;
        QVERIFY(m_processes->start(name, m_db->name(), TestDatabase::userText(), port, lease));
        TestStation ivo;
        QVERIFY(ivo.login("ivo", kDomain, "pw", m_port1));
        // ivo is there for hana's process to find when she logs in.
        QVERIFY(waitUntil([&] { return availableOn("ivo", m_port1); }));
        // The relay's thread stops at its next renewal of the place, until
        // the test lets go of the place's row: nothing it writes after that
        // is written.
        std::unique_ptr<Holder> holder;
        if (relayHeld) {
            const QString place = m_db->scalar("SELECT place FROM relay_place_tb WHERE address = ? AND lease_until > "
                                               "NOW(3)",
                                               {QStringLiteral("127.0.0.1:%1").arg(port)})
                                      .toString();
            QVERIFY(!place.isEmpty());
            holder.reset(new Holder(m_db->name()));
            QVERIFY(holder->isOpen());
            QVERIFY(holder->exec("BEGIN"));
            QCOMPARE(holder->rows("SELECT place FROM relay_place_tb WHERE place = ? FOR UPDATE", {place}), 1);
            QVERIFY2(waitUntil([&] {
                         return m_db->scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND "
                                             "INFO LIKE 'UPDATE relay_place_tb SET lease_until%'",
                                             {m_db->name()})
                                    .toInt()
                             == 1;
                     }, 10000),
                     "the relay's thread never came to renew the place");
        }
        auto hana = std::make_unique<TestStation>();
        hana->setResource(QStringLiteral("kiosk"));
        QVERIFY(hana->login("hana", kDomain, "pw", port));
        const QString hanaJid = hana->fullJid();
        auto fromHana = [&](const QString &type) {
            return [hanaJid, type](const QDomElement &e) {
                return e.tagName() == "presence" && e.attribute("from") == hanaJid && e.attribute("type") == type;
            };
        };
        QVERIFY(!ivo.waitFor(fromHana(QString())).isNull());
        if (!relayHeld)
            QVERIFY(waitUntil([&] { return hanaPublished(port); }));
        QProcess *ending = m_processes->last();
        if (killed) {
            ending->kill();
            QVERIFY(ending->waitForFinished(10000));
            holder.reset();
        } else {
            ending->terminate();
            QVERIFY(ending->waitForFinished(20000));
            QCOMPARE(ending->exitCode(), 0);
        }
        // Stopped: before its streams close; killed: within the lease and
        // a third of it after the last renewal.
        const QDomElement gone = ivo.waitFor(fromHana("unavailable"), killed ? 40000 : 5000);
        QVERIFY2(!gone.isNull(), qPrintable(m_processes->logTail("one")));
        // What came before it is not what this looks at: ivo's first
        // presence and hana's login, close together, may each bring him
        // her presence (her broadcast, and his probe of her stream).
        ivo.takeAll();
        QVERIFY(ivo.receivesNothing(killed ? 3000 : 500));
        for (const QDomElement &e : ivo.pending())
            QVERIFY2(!fromHana("unavailable")(e), "announced twice");
        hana.reset();
        m_processes->stopSince(mine);
    }

    // A process paused past its lease has its stations announced gone by
    // another. When it runs again, what the friend saw last is what holds:
    // a station it still serves is announced again, one it closed stays
    // gone until it logs in again.
    // An operator holds no store: the paused process always serves her
    // still when it runs again. A station of a store is served or closed as
    // the store's hold lapsed or not.
    void aPausedProcessStationsAsTheyAre_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("operatorAccount");
        QTest::newRow("station of a store") << QStringLiteral("seven") << false;
        QTest::newRow("operator") << QStringLiteral("eight") << true;
    }

    void aPausedProcessStationsAsTheyAre()
    {
        QFETCH(QString, name);
        QFETCH(bool, operatorAccount);
        QVERIFY(friendsBothWays("hana", "ivo"));
        const int mine = m_processes->count();
        QJsonObject lease{{"store_lease_seconds", 6}};
        if (operatorAccount)
            lease.insert(QStringLiteral("operator_accounts"), QJsonArray{"hana@" + kDomain});
        quint16 port = 0;
        QVERIFY(m_processes->start(name, m_db->name(), TestDatabase::userText(), port, lease));
        TestStation ivo, hana;
        QVERIFY(ivo.login("ivo", kDomain, "pw", m_port1));
        QVERIFY(waitUntil([&] { return availableOn("ivo", m_port1); }));
        hana.setResource(QStringLiteral("kiosk"));
        QVERIFY(hana.login("hana", kDomain, "pw", port));
        const QString hanaJid = hana.fullJid();
        auto fromHana = [hanaJid](const QString &type) {
            return [hanaJid, type](const QDomElement &e) {
                return e.tagName() == "presence" && e.attribute("from") == hanaJid && e.attribute("type") == type;
            };
        };
        QVERIFY(!ivo.waitFor(fromHana(QString())).isNull());
        QVERIFY(waitUntil([&] { return hanaPublished(port); }));
        QProcess *paused = m_processes->last();
        QCOMPARE(::kill(pid_t(paused->processId()), SIGSTOP), 0);
        const QDomElement gone = ivo.waitFor(fromHana("unavailable"), 40000);
        // What came before it is not what this looks at: ivo's first
        // presence and hana's login, close together, may each bring him
        // her presence (her broadcast, and his probe of her stream).
        ivo.takeAll();
        QCOMPARE(::kill(pid_t(paused->processId()), SIGCONT), 0);
        QVERIFY2(!gone.isNull(), qPrintable(m_processes->logTail("one")));
        // Its next renewals, and what they bring: once the process has
        // looked at its lease, what ivo saw last matches what holds (hana
        // published again while her stream lives, unavailable once closed).
        // A slow machine may take a few renewals to settle.
        QString last = QStringLiteral("unavailable");
        QStringList after; // what ivo heard of hana after she was told gone
        const auto settled = [&] {
            for (const QDomElement &e : ivo.takeAll())
                if (e.tagName() == "presence" && e.attribute("from") == hanaJid)
                    after << (last = e.attribute("type"));
            return last == (hana.isConnected() ? QString() : QStringLiteral("unavailable"));
        };
        waitUntil([] { return false; }, 3000);
        waitUntil(settled, 15000);
        QCOMPARE(last, hana.isConnected() ? QString() : QStringLiteral("unavailable"));
        // Told once: a station the resumed process closes is not told gone
        // again (nor back first); one it still serves comes back once.
        waitUntil([] { return false; }, 1000);
        settled();
        QVERIFY2(after == (hana.isConnected() ? QStringList{QString()} : QStringList()), qPrintable(after.join(",") + "."));
        if (operatorAccount)
            QVERIFY(hana.isConnected());
        if (!hana.isConnected()) {
            QVERIFY(hana.login("hana", kDomain, "pw", port));
            QVERIFY2(!ivo.waitFor(fromHana(QString()), 10000).isNull(), qPrintable(m_processes->logTail(name)));
        }
        m_processes->stopSince(mine);
    }

private:
    struct KilledPlace
    {
        quint16 port = 0;
        QString place; // a LIKE pattern of its place
        QVariant leaseUntil;
        QStringList ids; // of the chats passed on to it
    };
    // fay logs in to the process `name` (a lease of `leaseSeconds`), which
    // is then killed; anna sends her five chats right after, which are
    // passed on to the killed process (its lease still runs).
    bool chatsToAKilledProcess(const QString &name, int leaseSeconds, const QString &idPrefix, KilledPlace *killed)
    {
        if (!m_processes->start(name, m_db->name(), TestDatabase::userText(), killed->port,
                                QJsonObject{{"store_lease_seconds", leaseSeconds}}))
            return false;
        TestStation fay;
        const QString address = QStringLiteral("127.0.0.1:%1").arg(killed->port);
        killed->place = address + " %";
        if (!fay.login("fay", kDomain, "pw", killed->port) || !waitUntil([&] {
                return m_db->count("stream_place_tb", "account=? AND place LIKE ?", {"fay@" + kDomain, killed->place})
                    == 1;
            }))
            return false;
        killed->leaseUntil = m_db->scalar("SELECT lease_until FROM relay_place_tb WHERE address=?", {address});
        m_processes->last()->kill();
        if (!m_processes->last()->waitForFinished(10000))
            return false;
        m_anna->clear();
        for (int i = 0; i < 5; ++i)
            killed->ids << m_anna->sendXml(QStringLiteral("<message to='fay@%1' type='chat' id='%2-%3'><body>after the "
                                                          "kill</body></message>")
                                               .arg(kDomain, idPrefix)
                                               .arg(i));
        return waitUntil([&] { return m_db->count("relay_tb", "place LIKE ?", {killed->place}) == 5; }, 3000);
    }
    static bool isUnavailable(const QDomElement &e)
    {
        return e.tagName() == QLatin1String("message") && e.attribute("type") == QLatin1String("error")
            && errorOf(e) == QLatin1String("service-unavailable");
    }
    // The ids among `ids` that `station` got a service-unavailable error
    // for, sorted, waiting up to `ms` for all of them.
    static QStringList answeredUnavailable(TestStation &station, const QStringList &ids, int ms)
    {
        QSet<QString> answered;
        waitUntil([&] {
            for (const QDomElement &e : station.takeAll())
                if (isUnavailable(e) && ids.contains(e.attribute("id")))
                    answered.insert(e.attribute("id"));
            return answered.size() == ids.size();
        }, ms);
        QStringList out(answered.cbegin(), answered.cend());
        out.sort();
        return out;
    }
};

QTEST_GUILESS_MAIN(TestCrossDelivery)
#include "tst_crossdelivery.moc"
