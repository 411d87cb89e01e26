// Chat threads, members, messages with their read statuses, message search
// and online flags through real stations, with the refusals.
#include <QtTest>

#include <memory>

#include "atonce.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
std::function<bool(const QDomElement &)> inNamespace(const QString &ns, const QString &id = QString())
{
    return [ns, id](const QDomElement &e) {
        return e.tagName() == "iq" && e.firstChildElement("query").namespaceURI() == ns
            && (id.isEmpty() || e.attribute("id") == id);
    };
}
}

class TestChat : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation m_p, m_q, m_r, m_o; // three members and an outsider
    TestStation m_w;                 // walker, an account of no store
    QString m_thread;

    // Eight members of one thread ("crowd"), each writing at once with the
    // others in the tests of requests sent together.
    static constexpr int kAuthors = 8;
    static constexpr int kPerAuthor = 40;
    static constexpr int kRounds = 3;
    QList<TestStation *> m_authors;
    QString m_crowd;
    QString author(int a) const { return jid(QStringLiteral("crowd%1").arg(a)); }

    void ensureCrowd()
    {
        if (!m_crowd.isEmpty())
            return;
        QStringList users;
        for (int a = 0; a < kAuthors; ++a)
            users << QStringLiteral("crowd%1").arg(a);
        // Colleagues at one store: each may name another the owner of a thread.
        QVERIFY(m_stores.add(StoreTills::Plan().accounts(QStringList{"crowdshop"} + users).employees("crowdshop", users)));
        QVERIFY(m_stores.logInto(&m_authors, users));
        QDomElement r = m_authors.at(0)->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='Crowd'/></query></iq>").arg(author(0)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        m_crowd = items(r).at(0).attribute("id");
        QString rows;
        for (int a = 0; a < kAuthors; ++a)
            rows += QStringLiteral("<item thread_id='%1' bjid='%2' status='IN'/>").arg(m_crowd, author(a));
        r = m_authors.at(0)->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>%1</query></iq>").arg(rows));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Each writes its own row as well.
        for (int a = 1; a < kAuthors; ++a) {
            r = m_authors.at(a)->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                                        "<item thread_id='%1' bjid='%2' status='IN'/></query></iq>")
                                             .arg(m_crowd, author(a)));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {m_crowd}), kAuthors);
        for (TestStation *s : qAsConst(m_authors))
            s->receivesNothing(100);
        for (TestStation *s : qAsConst(m_authors))
            s->clear();
    }

    // One round: every author sends its kPerAuthor requests without waiting
    // for an answer (the first of every author, then the second of every
    // author, ...). `request(a, k, id)` is the text of author a's k-th
    // request with the id `id`. Waits until each station has received
    // `perStation` stanzas, then a little longer for strays; returns what
    // each received, and the ids sent by each author in `ids`.
    QList<QList<QDomElement>> sendAtOnce(int round, const std::function<QString(int, int, const QString &)> &request,
                                         int perStation, QList<QStringList> *ids)
    {
        ids->clear();
        for (int a = 0; a < kAuthors; ++a) {
            QStringList mine;
            for (int k = 0; k < kPerAuthor; ++k)
                mine << QStringLiteral("r%1-a%2-k%3").arg(round).arg(a).arg(k);
            *ids << mine;
        }
        for (int k = 0; k < kPerAuthor; ++k)
            for (int a = 0; a < kAuthors; ++a)
                m_authors.at(a)->sendXml(request(a, k, ids->at(a).at(k)));
        waitUntil([&] {
            for (TestStation *s : qAsConst(m_authors))
                if (s->pending().size() < perStation)
                    return false;
            return true;
        }, 60000);
        QTest::qWait(200);
        QList<QList<QDomElement>> received;
        for (TestStation *s : qAsConst(m_authors))
            received << s->takeAll();
        return received;
    }

    // What station s must have received of one round: `count(s, a)`
    // stanzas for each request of author a (each id that many times, none
    // other), each passing `check(s, a, k, stanza)` (empty text: fine).
    static QString checkRound(const QList<QList<QDomElement>> &received, const QList<QStringList> &ids,
                              const std::function<int(int, int)> &count,
                              const std::function<QString(int, int, int, const QDomElement &)> &check)
    {
        QHash<QString, QPair<int, int>> byId; // id -> (author, k)
        for (int a = 0; a < ids.size(); ++a)
            for (int k = 0; k < ids.at(a).size(); ++k)
                byId.insert(ids.at(a).at(k), qMakePair(a, k));
        QStringList faults;
        for (int s = 0; s < received.size(); ++s) {
            QHash<QString, int> seen;
            int wrong = 0;
            QString firstWrong;
            for (const QDomElement &e : received.at(s)) {
                const QString id = e.attribute("id");
                const auto it = byId.constFind(id);
                if (it == byId.constEnd()) {
                    if (wrong++ == 0)
                        firstWrong = QStringLiteral("unknown id: ") + TestStation::toText(e).left(300);
                    continue;
                }
                ++seen[id];
                const QString why = check(s, it->first, it->second, e);
                if (!why.isEmpty() && wrong++ == 0)
                    firstWrong = why + QStringLiteral(": ") + TestStation::toText(e).left(300);
            }
            QMap<int, int> missingBy, extraBy; // author -> stanzas missing / beyond
            for (int a = 0; a < ids.size(); ++a)
                for (const QString &id : ids.at(a)) {
                    const int d = seen.value(id) - count(s, a);
                    if (d < 0)
                        missingBy[a] -= d;
                    else if (d > 0)
                        extraBy[a] += d;
                }
            for (auto it = missingBy.cbegin(); it != missingBy.cend(); ++it)
                faults << QStringLiteral("station %1 missed %2 of author %3").arg(s).arg(it.value()).arg(it.key());
            for (auto it = extraBy.cbegin(); it != extraBy.cend(); ++it)
                faults << QStringLiteral("station %1 got %2 more of author %3").arg(s).arg(it.value()).arg(it.key());
            if (wrong)
                faults << QStringLiteral("station %1: %2 wrong, first: %3").arg(s).arg(wrong).arg(firstWrong);
        }
        return faults.mid(0, 12).join('\n');
    }
    QString jid(const QString &u) const { return m_server->jid(u); }
    TestDatabase &db() { return m_server->database(); }
    void clearAll()
    {
        for (TestStation *s : {&m_p, &m_q, &m_r, &m_o, &m_w})
            s->clear();
    }

    // A new thread of pia's with pia and her colleague quin as members.
    QString pianosThread(const QString &name)
    {
        QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='%2'/></query></iq>").arg(jid("pia"), name));
        const QString thread = zvstanza::itemValues(r, "id").value(0);
        r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='%1' bjid='%2' status='ADMIN'/>"
            "<item thread_id='%1' bjid='%3' status='IN'/></query></iq>").arg(thread, jid("pia"), jid("quin")));
        if (r.attribute("type") != QLatin1String("result")
            || db().count("thread_roster_tb", "thread_id=?", {thread}) != 2)
            qWarning() << "thread" << name << "not made";
        for (TestStation *s : {&m_p, &m_q})
            s->receivesNothing(100);
        clearAll();
        return thread;
    }

    // The thread of pia, quin and rosa that threadAndMembers opens; made
    // here through the same requests when a function runs without it.
    void ensureThread()
    {
        if (!m_thread.isEmpty())
            return;
        QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='Kitchen'/></query></iq>").arg(jid("pia")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        m_thread = items(r).at(0).attribute("id");
        const QString setId = m_p.sendXml(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='%1' bjid='%2' status='ADMIN'/>"
            "<item thread_id='%1' bjid='%3' status='IN'/><item thread_id='%1' bjid='%4' status='IN'/></query></iq>")
                            .arg(m_thread, jid("pia"), jid("quin"), jid("rosa")));
        QCOMPARE(m_p.waitReply(setId).attribute("type"), QStringLiteral("result"));
        // rosa, of no store, takes up her invitation.
        r = m_r.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='IN'/></query></iq>").arg(m_thread, jid("rosa")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {m_thread}), 3);
        for (TestStation *s : {&m_p, &m_q, &m_r, &m_o})
            s->receivesNothing(100);
        clearAll();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // mall: a store with a station of its own.
        m_server = m_stores.start(StoreTills::Plan()
                                      .accounts({"pia", "quin", "rosa", "otto", "shop", "walker"})
                                      .store("mall", {"mallt"}));
        if (!m_server)
            return;
        QVERIFY(db().exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE')", {jid("shop"), jid("shop")}));
        QVERIFY(db().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')", {jid("shop"), jid("quin")}));
        // pia works there too: she may make quin a member of her threads.
        QVERIFY(db().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')", {jid("shop"), jid("pia")}));
        m_stores.logIn({{&m_p, "pia"}, {&m_q, "quin"}, {&m_r, "rosa"}, {&m_o, "otto"}, {&m_w, "walker"}});
    }
    void cleanupTestCase() { m_stores.stop(); }

    // pia opens a thread and adds herself, quin and rosa.
    void threadAndMembers()
    {
        clearAll();
        QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='Kitchen'/></query></iq>").arg(jid("pia")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        m_thread = items(r).at(0).attribute("id");
        QCOMPARE(m_thread.size(), 38);
        QVERIFY(m_thread.startsWith('{'));
        QCOMPARE(db().count("thread_tb", "id=? AND owner=? AND name='Kitchen'", {m_thread, jid("pia")}), 1);
        // The owner's bare JID differs from the sending full JID: she gets the copy too.
        QVERIFY(!m_p.waitFor(inNamespace("urn:xmpp:zvthread")).isNull());

        // Written from her full JID, pia is notified too (with the request's id)
        // before the reply: of her own row, and of quin's (her colleague at
        // shop). rosa, of no store, is invited: told alone, no member yet.
        const QString setId = m_p.sendXml(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='%1' bjid='%2' status='ADMIN'/>"
            "<item thread_id='%1' bjid='%3' status='IN'/><item thread_id='%1' bjid='%4' status='IN'/></query></iq>")
                            .arg(m_thread, jid("pia"), jid("quin"), jid("rosa")));
        for (const QString &u : {"pia", "quin"}) {
            const QList<QDomElement> note = items(m_p.waitReply(setId));
            QCOMPARE(note.size(), 1);
            QCOMPARE(note.at(0).attribute("bjid"), jid(u));
        }
        r = m_p.waitReply(setId);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 3);
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {m_thread}), 2);
        QDomElement n = m_r.waitFor(inNamespace("urn:xmpp:zvthreadroster", r.attribute("id")));
        QVERIFY(!n.isNull());
        QCOMPARE(n.attribute("from"), m_p.fullJid());
        QCOMPARE(n.attribute("type"), QStringLiteral("result"));
        QCOMPARE(zvstanza::itemValues(n, "bjid"), QStringList{jid("rosa")});
        // quin was notified of his own row only.
        n = m_q.waitFor(inNamespace("urn:xmpp:zvthreadroster", r.attribute("id")));
        QCOMPARE(zvstanza::itemValues(n, "bjid"), QStringList{jid("quin")});
        QVERIFY(m_q.receivesNothing(100));
        QVERIFY(m_r.receivesNothing(100));

        // rosa joins by her own row: every member is told, she too (she
        // wrote from her full JID), before her reply.
        const QString joinId = m_r.sendXml(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                                          "<item thread_id='%1' bjid='%2' status='IN'/></query></iq>")
                                               .arg(m_thread, jid("rosa")));
        for (TestStation *s : {&m_p, &m_q, &m_r}) {
            n = s->waitReply(joinId);
            QCOMPARE(n.attribute("from"), m_r.fullJid());
            QCOMPARE(zvstanza::itemValues(n, "bjid"), QStringList{jid("rosa")});
        }
        QCOMPARE(m_r.waitReply(joinId).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {m_thread}), 3);
        QVERIFY(m_o.receivesNothing(200));

        // Members read the member rows and the thread.
        r = m_q.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='%1' bjid='%2'/>"
                                       "<item thread_id='%1' bjid='nobody'/></query></iq>").arg(m_thread, jid("rosa")));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("status"), QStringLiteral("IN"));
        r = m_r.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthread'><item id='%1'/><item id='none'/></query></iq>").arg(m_thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("name"), QStringLiteral("Kitchen"));
    }

    // Someone outside the thread reads nothing of it and changes nothing: a
    // get of the thread is answered as one of an id no thread has.
    void outsiderRefused()
    {
        ensureThread();
        clearAll();
        for (const QString &id : {m_thread, QStringLiteral("no-such-thread")}) {
            const QDomElement r = m_o.request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthread'><item id='%1'/></query></iq>").arg(id));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QVERIFY(items(r).isEmpty());
        }
        const QStringList requests = {
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthread'><item id='T' owner='O' name='Mine'/></query></iq>"),
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='T' bjid='O' status='IN'/></query></iq>"),
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='T' bjid='P'/></query></iq>"),
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessage'><item thread_id='T' message='let me in'/></query></iq>"),
        };
        for (QString text : requests) {
            text.replace("'T'", "'" + m_thread + "'").replace("'O'", "'" + jid("otto") + "'").replace("'P'", "'" + jid("pia") + "'");
            const QDomElement r = m_o.request(text);
            QVERIFY2(r.attribute("type") == "error", qPrintable(text));
        }
        QCOMPARE(db().count("thread_tb", "name='Mine'"), 0);
        QCOMPARE(db().count("thread_roster_tb", "bjid=?", {jid("otto")}), 0);
        QCOMPARE(db().count("message_tb"), 0);
        for (TestStation *s : {&m_p, &m_q, &m_r})
            QVERIFY(s->receivesNothing(100));
    }

    // pia posts: quin and rosa get the message, statuses NEW/NEW/READ, then
    // pia gets the reply; statuses are marked by their own member only.
    void messageFanOutAndStatus()
    {
        ensureThread();
        clearAll();
        const QString id = m_p.sendXml(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmessage'><item id='999' from='%2' to='all' message='Soup is up' thread_id='%1' "
            "ts='2026-12-01 12:00:00'/></query></iq>").arg(m_thread, jid("otto")));
        QDomElement reply = m_p.waitReply(id);
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QDomElement row = items(reply).at(0);
        const QString msg = row.attribute("id");
        QVERIFY(msg != "999" && msg.toInt() > 0); // always a new key
        QCOMPARE(row.attribute("from"), jid("pia")); // the author is the sender
        QCOMPARE(db().scalar("SELECT jid_from FROM message_tb WHERE id=?", {msg}).toString(), jid("pia"));
        for (TestStation *s : {&m_q, &m_r}) {
            QDomElement push = s->waitFor(inNamespace("urn:xmpp:zvmessage", id));
            QVERIFY(!push.isNull());
            QCOMPARE(push.attribute("type"), QStringLiteral("result"));
            QCOMPARE(push.attribute("from"), jid("pia"));
            QCOMPARE(items(push).at(0).attribute("id"), msg);
            QCOMPARE(items(push).at(0).attribute("message"), QStringLiteral("Soup is up"));
            QCOMPARE(items(push).at(0).attribute("ts"), QStringLiteral("2026-12-01 12:00:00"));
        }
        QVERIFY(m_o.receivesNothing(100));
        QVERIFY(m_p.receivesNothing(100)); // no push to the author
        auto status = [&](const QString &u) {
            return db().scalar("SELECT status FROM message_status_tb WHERE bjid=? AND message_id=?", {jid(u), msg}).toString();
        };
        QCOMPARE(status("pia"), QStringLiteral("READ"));
        QCOMPARE(status("quin"), QStringLiteral("NEW"));
        QCOMPARE(status("rosa"), QStringLiteral("NEW"));
        QCOMPARE(db().count("message_status_tb", "message_id=?", {msg}), 3);

        // quin reads it and marks it read; he cannot mark rosa's.
        QDomElement r = m_q.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessage'><item id='00%1'/></query></iq>").arg(msg));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("id"), "00" + msg);
        QCOMPARE(items(r).at(0).attribute("message"), QStringLiteral("Soup is up"));
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessagestatus'>"
                                       "<item bjid='%1' message_id='%2' thread_id='%3' status='READ'/></query></iq>").arg(jid("quin"), msg, m_thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(status("quin"), QStringLiteral("READ"));
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessagestatus'>"
                                       "<item bjid='%1' message_id='%2' thread_id='%3' status='READ'/></query></iq>").arg(jid("rosa"), msg, m_thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(status("rosa"), QStringLiteral("NEW"));
        // The author sees who has read it; an outsider sees neither statuses nor the message.
        r = m_p.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessagestatus'><item bjid='%1' message_id='%2'/>"
                                       "<item bjid='%3' message_id='%2'/></query></iq>").arg(jid("quin"), msg, jid("rosa")));
        QCOMPARE(items(r).size(), 2);
        QCOMPARE(items(r).at(0).attribute("status"), QStringLiteral("READ"));
        QCOMPARE(items(r).at(1).attribute("status"), QStringLiteral("NEW"));
        QCOMPARE(items(r).at(1).attribute("thread_id"), m_thread);
        r = m_o.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessagestatus'><item bjid='%1' message_id='%2'/></query></iq>").arg(jid("quin"), msg));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = m_o.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessage'><item id='%1'/></query></iq>").arg(msg));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
        QVERIFY(!TestStation::toText(r).contains("Soup"));
    }

    // A message search answers only ids of the sender's threads.
    void messageSearch()
    {
        // One message of pia's thread, as messageFanOutAndStatus leaves it.
        ensureThread();
        if (db().count("message_tb", "thread_id=?", {m_thread}) == 0) {
            const QDomElement posted = m_p.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvmessage'><item thread_id='%1' message='Soup is up'/></query></iq>").arg(m_thread));
            QCOMPARE(posted.attribute("type"), QStringLiteral("result"));
        }
        QDomElement r = m_o.request(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='otto@zorvik' name='Alone'/></query></iq>");
        const QString own = items(r).at(0).attribute("id");
        r = m_o.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessage'><item thread_id='%1' message='note to self'/></query></iq>").arg(own));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString mine = items(r).at(0).attribute("id");
        r = m_o.request("<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' sql='SELECT id FROM message_tb ORDER BY id'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("id"), mine);
        // Whatever column the text answers under id, it comes from the
        // sender's own threads only.
        r = m_o.request("<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' sql='SELECT message AS id FROM message_tb'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("id"), QStringLiteral("note to self"));
        r = m_p.request("<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' sql='SELECT id FROM message_tb'/></iq>");
        QCOMPARE(items(r).size(), 1);
        QVERIFY(items(r).at(0).attribute("id") != mine);
        // The guard still applies.
        r = m_p.request("<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' sql='SELECT gid AS id FROM user_tb'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
    }

    // An account outside a thread writes no status for its messages, not
    // even its own; a member files its status under the message's thread
    // only. Nothing shows in the status search.
    void statusOfOutsidersRefused()
    {
        ensureThread();
        clearAll();
        const QDomElement posted = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmessage'><item message='Table 4' thread_id='%1'/></query></iq>").arg(m_thread));
        QCOMPARE(posted.attribute("type"), QStringLiteral("result"));
        const QString msg = items(posted).at(0).attribute("id");
        const QString set = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessagestatus'>"
                                           "<item bjid='%1' message_id='%2' thread_id='%3' status='READ'/></query></iq>");
        QDomElement r = m_o.request(set.arg(jid("otto"), msg, m_thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("message_status_tb", "bjid=? AND message_id=?", {jid("otto"), msg}), 0);
        r = m_q.request(set.arg(jid("quin"), msg, QStringLiteral("another-thread")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().scalar("SELECT thread_id FROM message_status_tb WHERE bjid=? AND message_id=?", {jid("quin"), msg}).toString(),
                 m_thread);
        // A status without its thread is refused for that, whoever sends it.
        for (TestStation *st : {&m_q, &m_o}) {
            r = st->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessagestatus'>"
                                           "<item bjid='%1' message_id='%2' status='READ'/></query></iq>")
                                .arg(st->bareJid(), msg));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
            QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("thread_id of row 1")), qPrintable(zvstanza::errorText(r)));
        }
        QCOMPARE(db().scalar("SELECT status FROM message_status_tb WHERE bjid=? AND message_id=?", {jid("quin"), msg})
                     .toString(),
                 QStringLiteral("NEW"));
        r = m_q.request(set.arg(jid("quin"), msg, m_thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_p.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessagestatussearch' "
                                       "sql=\"SELECT bjid AS id FROM message_status_tb WHERE message_id=%1 ORDER BY bjid\"/></iq>")
                            .arg(msg));
        QVERIFY(!TestStation::toText(r).contains(jid("otto")));
        clearAll();
    }

    // A member of a store joins a thread by itself or through its store:
    // pia (of shop) does not make mall's station a member of her thread, she
    // invites it, and its own row makes it one; then it gets the thread's
    // messages. Shop's employee quin she makes a member as before.
    void memberOfAnotherStoreJoinsByItsOwnRow()
    {
        const QString thread = pianosThread(QStringLiteral("Mall invited"));
        std::unique_ptr<TestStation> mallt(m_server->loggedIn(QStringLiteral("mallt")));
        QVERIFY(mallt);
        QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='%1' bjid='%2' status='IN'/></query></iq>")
                                        .arg(thread, jid("mallt")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, jid("mallt")}), 0);
        QCOMPARE(db().count("thread_invite_tb", "thread_id=? AND bjid=? AND invited_by=?", {thread, jid("mallt"), jid("pia")}), 1);
        const QDomElement invitation = mallt->waitFor(inNamespace("urn:xmpp:zvthreadroster", r.attribute("id")));
        QVERIFY(!invitation.isNull());
        QCOMPARE(zvstanza::itemValues(invitation, "thread_id"), QStringList{thread});
        QVERIFY(m_q.receivesNothing(100));
        // Invited, it reads nothing of the thread yet.
        r = mallt->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthread'><item id='%1'/></query></iq>").arg(thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());

        r = mallt->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                          "<item thread_id='%1' bjid='%2' status='JOINED'/></query></iq>").arg(thread, jid("mallt")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=? AND status='JOINED'", {thread, jid("mallt")}), 1);
        r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessage'>"
                                       "<item thread_id='%1' message='Deliveries at six'/></query></iq>").arg(thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement push = mallt->waitFor(inNamespace("urn:xmpp:zvmessage", r.attribute("id")));
        QCOMPARE(zvstanza::itemValues(push, "message"), QStringList{QStringLiteral("Deliveries at six")});
        // A colleague of the same store is added as before.
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, jid("quin")}), 1);
        clearAll();
    }

    // A thread that spans two stores (its owner works at both): a member of
    // one store changes the stored member row of the other store's station,
    // as any participant changes a member's status, and sends the whole
    // member list again; neither makes anyone a member who was not.
    void threadSpanningStores()
    {
        QVERIFY(m_stores.add(StoreTills::Plan()
                                 .accounts({"span", "shopc"})
                                 .employees("shop", {"span", "shopc"})
                                 .employees("mall", {"span"})));
        std::unique_ptr<TestStation> span(m_server->loggedIn(QStringLiteral("span")));
        std::unique_ptr<TestStation> shopc(m_server->loggedIn(QStringLiteral("shopc")));
        QVERIFY(span && shopc);
        QDomElement r = span->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='Both'/></query></iq>").arg(jid("span")));
        const QString thread = zvstanza::itemValues(r, "id").value(0);
        QVERIFY(!thread.isEmpty());
        const QString list = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                            "<item thread_id='%1' bjid='%2' status='ADMIN'/>"
                                            "<item thread_id='%1' bjid='%3' status='IN'/>"
                                            "<item thread_id='%1' bjid='%4' status='%5'/></query></iq>");
        r = span->request(list.arg(thread, jid("span"), jid("shopc"), jid("mallt"), QStringLiteral("IN")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {thread}), 3);

        r = shopc->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                          "<item thread_id='%1' bjid='%2' status='AWAY'/></query></iq>").arg(thread, jid("mallt")));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(db().scalar("SELECT status FROM thread_roster_tb WHERE thread_id=? AND bjid=?", {thread, jid("mallt")})
                     .toString(),
                 QStringLiteral("AWAY"));
        // (the members' notes, the sender's own among them, come first)
        const QString again = shopc->sendXml(list.arg(thread, jid("span"), jid("shopc"), jid("mallt"), QStringLiteral("BACK")));
        r = shopc->waitFor([&](const QDomElement &e) {
            return e.attribute("id") == again && e.attribute("to") == shopc->fullJid();
        });
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(zvstanza::itemValues(r, "status"), (QStringList{"ADMIN", "IN", "BACK"}));
        QCOMPARE(db().scalar("SELECT status FROM thread_roster_tb WHERE thread_id=? AND bjid=?", {thread, jid("mallt")})
                     .toString(),
                 QStringLiteral("BACK"));
        // Naming an account of mall that is no member yet only invites it.
        r = shopc->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                          "<item thread_id='%1' bjid='%2' status='IN'/></query></iq>").arg(thread, jid("mall")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, jid("mall")}), 0);
        QCOMPARE(db().count("thread_invite_tb", "thread_id=? AND bjid=?", {thread, jid("mall")}), 1);
        clearAll();
    }

    // An account of no store is its own side: pia's row naming walker only
    // invites him. Until he writes his own row he reads nothing of the
    // thread, gets none of its messages, writes no status for them, and his
    // online flag shows to none of its members; then he is a member like any.
    void accountOfNoStoreJoinsByItself()
    {
        const QString thread = pianosThread(QStringLiteral("Invited"));
        QDomElement r = m_w.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'>"
                                                   "<item bjid='%1' store='%1' status='ON'/></query></iq>").arg(jid("walker")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        clearAll();

        r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='INVITED'/></query></iq>").arg(thread, jid("walker")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(zvstanza::itemValues(r, "bjid"), QStringList{jid("walker")});
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, jid("walker")}), 0);
        // walker is told, from pia; the members are not (nobody joined).
        const QDomElement invitation = m_w.waitFor(inNamespace("urn:xmpp:zvthreadroster", r.attribute("id")));
        QVERIFY(!invitation.isNull());
        QCOMPARE(invitation.attribute("from"), m_p.fullJid());
        QCOMPARE(zvstanza::itemValues(invitation, "thread_id"), QStringList{thread});
        QVERIFY(m_q.receivesNothing(100));
        QVERIFY(m_p.receivesNothing(100));

        // Invited, not a member.
        auto flags = [&] {
            return zvstanza::itemValues(m_p.request("<iq type='get'><query xmlns='urn:xmpp:zvmyonlinesearch' "
                                                    "sql='SELECT bjid AS id FROM my_online_tb'/></iq>"), "id");
        };
        QVERIFY(!flags().contains(jid("walker")));
        r = m_p.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthreadrostersearch' "
                                       "sql=\"SELECT bjid AS id FROM thread_roster_tb WHERE thread_id='%1'\"/></iq>").arg(thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!zvstanza::itemValues(r, "id").contains(jid("walker")));
        const QString post = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessage'>"
                                            "<item thread_id='%1' message='%2'/></query></iq>");
        r = m_p.request(post.arg(thread, QStringLiteral("before")));
        const QString before = zvstanza::itemValues(r, "id").value(0);
        QVERIFY(!before.isEmpty());
        QVERIFY(m_w.receivesNothing(200));
        QCOMPARE(db().count("message_status_tb", "bjid=? AND message_id=?", {jid("walker"), before}), 0);
        // A get of the thread or its message finds nothing.
        for (const QString &text : {
                 QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessage'><item id='%1'/></query></iq>").arg(before),
                 QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthread'><item id='%1'/></query></iq>").arg(thread)}) {
            r = m_w.request(text);
            QVERIFY2(r.attribute("type") == "result" && items(r).isEmpty(), qPrintable(TestStation::toText(r)));
        }
        for (const QString &text : {
                 QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthreadroster'><item thread_id='%1' bjid='%2'/></query></iq>")
                     .arg(thread, jid("pia")),
                 QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessagestatus'><item bjid='%1' message_id='%2' "
                                "thread_id='%3' status='READ'/></query></iq>").arg(jid("walker"), before, thread),
                 post.arg(thread, QStringLiteral("not yet")),
             }) {
            r = m_w.request(text);
            QVERIFY2(r.attribute("type") == "error", qPrintable(text));
            QVERIFY2(!TestStation::toText(r).contains("before"), qPrintable(text));
        }

        // walker's own row: he joins, and the members are told.
        r = m_w.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='JOINED'/></query></iq>").arg(thread, jid("walker")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().scalar("SELECT status FROM thread_roster_tb WHERE thread_id=? AND bjid=?", {thread, jid("walker")}).toString(),
                 QStringLiteral("JOINED"));
        for (TestStation *s : {&m_p, &m_q}) {
            const QDomElement n = s->waitFor(inNamespace("urn:xmpp:zvthreadroster", r.attribute("id")));
            QVERIFY(!n.isNull());
            QCOMPARE(n.attribute("from"), m_w.fullJid());
        }
        QVERIFY(flags().contains(jid("walker")));
        r = m_p.request(post.arg(thread, QStringLiteral("after")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement push = m_w.waitFor(inNamespace("urn:xmpp:zvmessage", r.attribute("id")));
        QCOMPARE(zvstanza::itemValues(push, "message"), QStringList{QStringLiteral("after")});
        r = m_w.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessage'><item id='%1'/></query></iq>").arg(before));
        QCOMPARE(zvstanza::itemValues(r, "message"), QStringList{QStringLiteral("before")});
        // onlineFlags counts the flags of its own.
        QVERIFY(db().exec("DELETE FROM my_online_tb WHERE bjid=?", {jid("walker")}));
        clearAll();
    }

    // Another spelling of walker's name (the database takes it for his) makes
    // no member either: it invites him, and his own row takes it up.
    void spellingOfAnAccountMakesNoMember_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("letter case") << "WALKER@ZORVIK";
        QTest::newRow("accent") << QString::fromUtf8("wälker@zorvik");
        QTest::newRow("trailing blank") << "walker@zorvik ";
        QTest::newRow("two at once") << "walker@zorvik|Walker@zorvik";
    }
    void spellingOfAnAccountMakesNoMember()
    {
        QFETCH(QString, spelling);
        const QString thread = pianosThread(QStringLiteral("Spelled"));
        QString rows;
        for (const QString &name : spelling.split('|'))
            rows += QStringLiteral("<item thread_id='%1' bjid='%2' status='INVITED'/>").arg(thread, name);
        QDomElement r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>%1</query></iq>").arg(rows));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The database's own comparison finds no member row of his.
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, jid("walker")}), 0);
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {thread}), 2);
        QCOMPARE(db().count("thread_invite_tb", "thread_id=?", {thread}), 1);
        r = m_w.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' "
                                       "sql=\"SELECT id FROM message_tb WHERE thread_id='%1'\"/></iq>").arg(thread));
        QCOMPARE(zvstanza::items(r).size(), 0);
        r = m_w.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='JOINED'/></query></iq>").arg(thread, jid("walker")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=? AND status='JOINED'", {thread, jid("walker")}), 1);
        clearAll();
    }

    // An account joins only a thread it was invited to: walker's own row for
    // pia's thread without an invitation, or for another thread than his
    // invitation's, is refused; an invited account does not bring others in
    // before it has joined.
    void uninvitedAccountDoesNotJoin()
    {
        const QString mine = pianosThread(QStringLiteral("Private"));
        const QString invited = pianosThread(QStringLiteral("Open"));
        QDomElement r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                                   "<item thread_id='%1' bjid='%2' status='INVITED'/></query></iq>").arg(invited, jid("walker")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString own = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                           "<item thread_id='%1' bjid='%2' status='JOINED'/></query></iq>");
        for (const QString &thread : {mine, mine.toUpper(), QStringLiteral("{no-such-thread}")}) {
            r = m_w.request(own.arg(thread, jid("walker")));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        }
        r = m_w.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='JOINED'/><item thread_id='%1' bjid='%3' status='IN'/>"
                                       "</query></iq>").arg(invited, jid("walker"), jid("otto")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id IN (?, ?) AND bjid IN (?, ?)", {mine, invited, jid("walker"), jid("otto")}), 0);
        QCOMPARE(db().count("thread_invite_tb", "thread_id=? AND bjid=?", {invited, jid("otto")}), 0);
        r = m_w.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthread'><item id='%1'/></query></iq>").arg(mine));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
        // Joined, he invites otto as any member would: otto is not a member.
        r = m_w.request(own.arg(invited, jid("walker")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_w.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='IN'/></query></iq>").arg(invited, jid("otto")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {invited, jid("otto")}), 0);
        QCOMPARE(db().count("thread_invite_tb", "thread_id=? AND bjid=? AND invited_by=?", {invited, jid("otto"), jid("walker")}), 1);
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {mine, jid("walker")}), 0);
        clearAll();
    }

    // pia and quin invite walker while walker answers, all at once, several
    // rounds: he is a member exactly when his own row was answered result,
    // and his row then holds his status, never the inviters'.
    void invitationAndAnswerAtOnce()
    {
        for (int round = 0; round < 6; ++round) {
            const QString thread = pianosThread(QStringLiteral("Race %1").arg(round));
            const QString row = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                               "<item thread_id='%1' bjid='%2' status='%3'/></query></iq>");
            const QList<QDomElement> answers = atonce::sendAtOnce({
                {&m_p, row.arg(thread, jid("walker"), QStringLiteral("BY-PIA"))},
                {&m_w, row.arg(thread, jid("walker"), QStringLiteral("JOINED"))},
                {&m_q, row.arg(thread, jid("walker").toUpper(), QStringLiteral("BY-QUIN"))},
            });
            // pia's row invites walker or, once he is in, changes his status;
            // quin's other spelling of a stored member row is a conflict.
            QCOMPARE(answers.at(0).attribute("type"), QStringLiteral("result"));
            QVERIFY2(answers.at(2).attribute("type") == QLatin1String("result")
                         || atonce::errorCondition(answers.at(2)) == QLatin1String("conflict"),
                     qPrintable(TestStation::toText(answers.at(2))));
            const bool joined = answers.at(1).attribute("type") == QLatin1String("result");
            QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, jid("walker")}), joined ? 1 : 0);
            QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {thread}), joined ? 3 : 2);
            QCOMPARE(db().count("thread_invite_tb", "thread_id=?", {thread}), 1);
            clearAll();
        }
    }

    // A new thread names its owner: an empty or blank one is refused.
    void threadWithoutOwnerRefused_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::newRow("empty") << "";
        QTest::newRow("blank") << " ";
        QTest::newRow("padded") << " pia@zorvik";
    }
    void threadWithoutOwnerRefused()
    {
        QFETCH(QString, owner);
        const QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='Nobody'/></query></iq>").arg(owner));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("thread_tb", "name='Nobody'"), 0);
        clearAll();
    }

    // Online flags: a user's own flag in a store it belongs to.
    void onlineFlags()
    {
        QDomElement r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2' status='ON'/></query></iq>")
                                        .arg(jid("quin"), jid("shop")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2'/></query></iq>")
                            .arg(jid("quin"), jid("shop")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("my_online_tb", "bjid=? AND store=?", {jid("quin"), jid("shop")}), 1);
        QVERIFY(db().scalar("SELECT status FROM my_online_tb WHERE bjid=?", {jid("quin")}).isNull());
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2' status='ON'/></query></iq>")
                            .arg(jid("quin"), jid("shop")));
        r = m_q.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2'/></query></iq>")
                            .arg(jid("quin"), jid("shop")));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("status"), QStringLiteral("ON"));
        // Another's flag, or a store the sender does not belong to: refused.
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2' status='ON'/></query></iq>")
                            .arg(jid("rosa"), jid("shop")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = m_r.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2' status='ON'/></query></iq>")
                            .arg(jid("rosa"), jid("shop")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = m_r.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2'/></query></iq>")
                            .arg(jid("quin"), jid("shop")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("my_online_tb"), 1);
        // A store that is no account: the write fails, and the reply says so.
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%1' status='ON'/></query></iq>")
                            .arg(jid("quin")).replace(QStringLiteral("store='%1'").arg(jid("quin")), "store='ghost@zorvik'"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // A flag that names no store would belong to no one: refused, nothing written.
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' status='ON'/></query></iq>")
                            .arg(jid("quin")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("my_online_tb"), 1);
        // The search.
        r = m_q.request("<iq type='get'><query xmlns='urn:xmpp:zvmyonlinesearch' sql='SELECT bjid AS id FROM my_online_tb'/></iq>");
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("id"), jid("quin"));
    }

    // A get answers each key as it was asked, not as stored: the database
    // finds "01" for 1 and upper case for lower case.
    void getsAnswerKeysAsAsked()
    {
        ensureThread();
        clearAll();
        QDomElement r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessage'>"
                                                   "<item message='as asked' thread_id='%1'/></query></iq>").arg(m_thread));
        const QString msg = items(r).value(0).attribute("id");
        QVERIFY(msg.toInt() > 0);
        const QString quin = jid("quin").toUpper();
        r = m_q.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmessagestatus'>"
                                       "<item bjid='%1' message_id='0%2'/></query></iq>").arg(quin, msg));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("message_id"), "0" + msg);
        QCOMPARE(items(r).at(0).attribute("bjid"), quin);
        QCOMPARE(items(r).at(0).attribute("status"), QStringLiteral("NEW"));

        r = m_q.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2'/></query></iq>").arg(m_thread.toUpper(), quin));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("thread_id"), m_thread.toUpper());
        QCOMPARE(items(r).at(0).attribute("bjid"), quin);
        QCOMPARE(items(r).at(0).attribute("status"), QStringLiteral("IN"));

        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2' status='ON'/></query></iq>")
                            .arg(jid("quin"), jid("shop")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_q.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmyonline'><item bjid='%1' store='%2'/></query></iq>")
                            .arg(quin, jid("shop").toUpper()));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).at(0).attribute("bjid"), quin);
        QCOMPARE(items(r).at(0).attribute("store"), jid("shop").toUpper());
        QCOMPARE(items(r).at(0).attribute("status"), QStringLiteral("ON"));
    }

    // Eight members post forty messages each, all at once, several rounds:
    // every other member gets each message once, from its author and under
    // the author's request id; no author gets its own back; each author gets
    // its forty answers; every message has a read status for each member.
    void messagesOfManyAuthorsAtOnce()
    {
        ensureCrowd();
        for (int round = 0; round < kRounds; ++round) {
            QList<QStringList> ids;
            const auto received = sendAtOnce(round, [&](int, int, const QString &id) {
                return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvmessage'>"
                                      "<item thread_id='%2' message='%1'/></query></iq>").arg(id, m_crowd);
            }, kAuthors * kPerAuthor, &ids);
            // One stanza per message at every member: the author's answer, the others' push.
            const QString faults = checkRound(received, ids, [](int, int) { return 1; },
                [&](int s, int a, int k, const QDomElement &e) -> QString {
                    const QDomElement row = items(e).value(0);
                    if (e.attribute("type") != QLatin1String("result"))
                        return QStringLiteral("not a result");
                    if (row.attribute("message") != ids.at(a).at(k) || row.attribute("from") != author(a))
                        return QStringLiteral("another request's row");
                    if (s != a && e.attribute("from") != author(a))
                        return QStringLiteral("pushed from another author");
                    if (s == a && e.hasAttribute("from"))
                        return QStringLiteral("the author's own message pushed back");
                    return QString();
                });
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("round %1:\n%2").arg(round).arg(faults)));
            // Each message of the round: one status per member, READ for its author only.
            const QString pattern = QStringLiteral("r%1-%").arg(round);
            QCOMPARE(db().count("message_tb", "thread_id=? AND message LIKE ?", {m_crowd, pattern}),
                     kAuthors * kPerAuthor);
            QCOMPARE(db().scalar("SELECT COUNT(*) FROM message_tb m WHERE m.thread_id=? AND m.message LIKE ? AND "
                                 "(SELECT COUNT(*) FROM message_status_tb s WHERE s.message_id=m.id "
                                 "AND s.thread_id=m.thread_id AND s.status=IF(s.bjid=m.jid_from, 'READ', 'NEW')) = ?",
                                 {m_crowd, pattern, kAuthors}).toInt(),
                     kAuthors * kPerAuthor);
            QCOMPARE(db().scalar("SELECT COUNT(*) FROM message_status_tb s JOIN message_tb m ON m.id=s.message_id "
                                 "WHERE m.thread_id=? AND m.message LIKE ?", {m_crowd, pattern}).toInt(),
                     kAuthors * kPerAuthor * kAuthors);
        }
    }

    // Eight members change their own member row forty times each, all at
    // once: every member (the writer too: it wrote from its full JID) is
    // told of each change once, from the writer and under its request id.
    void memberNoticesOfManyAuthorsAtOnce()
    {
        ensureCrowd();
        for (int round = 0; round < kRounds; ++round) {
            QList<QStringList> ids;
            const auto received = sendAtOnce(round, [&](int a, int, const QString &id) {
                return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvthreadroster'>"
                                      "<item thread_id='%2' bjid='%3' status='%1'/></query></iq>")
                    .arg(id, m_crowd, author(a));
            }, kAuthors * kPerAuthor + kPerAuthor, &ids);
            // The writer: its notice and its answer; every other member: the notice.
            const QString faults = checkRound(received, ids, [](int s, int a) { return s == a ? 2 : 1; },
                [&](int s, int a, int k, const QDomElement &e) -> QString {
                    const QDomElement row = items(e).value(0);
                    if (e.attribute("type") != QLatin1String("result"))
                        return QStringLiteral("not a result");
                    if (row.attribute("status") != ids.at(a).at(k) || row.attribute("bjid") != author(a))
                        return QStringLiteral("another request's row");
                    if ((s != a || e.hasAttribute("from")) && e.attribute("from") != m_authors.at(a)->fullJid())
                        return QStringLiteral("told from another writer");
                    return QString();
                });
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("round %1:\n%2").arg(round).arg(faults)));
            QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {m_crowd}), kAuthors);
            for (int a = 0; a < kAuthors; ++a)
                QCOMPARE(db().scalar("SELECT status FROM thread_roster_tb WHERE thread_id=? AND bjid=?",
                                     {m_crowd, author(a)}).toString(),
                         ids.at(a).last());
        }
    }

    // Eight members open forty threads each, all at once, each owned by the
    // next member: the owner gets a copy of each, under the writer's
    // request id, the writer only its answer, nobody else anything.
    void ownerCopiesOfManyAuthorsAtOnce()
    {
        ensureCrowd();
        auto ownerOf = [](int a) { return (a + 1) % kAuthors; };
        for (int round = 0; round < kRounds; ++round) {
            QList<QStringList> ids;
            const auto received = sendAtOnce(round, [&](int a, int, const QString &id) {
                return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvthread'>"
                                      "<item owner='%2' name='%1'/></query></iq>").arg(id, author(ownerOf(a)));
            }, 2 * kPerAuthor, &ids);
            const QString faults = checkRound(received, ids,
                [&](int s, int a) { return s == a || s == ownerOf(a) ? 1 : 0; },
                [&](int, int a, int k, const QDomElement &e) -> QString {
                    const QDomElement row = items(e).value(0);
                    if (e.attribute("type") != QLatin1String("result"))
                        return QStringLiteral("not a result");
                    if (row.attribute("name") != ids.at(a).at(k) || row.attribute("owner") != author(ownerOf(a)))
                        return QStringLiteral("another request's row");
                    return QString();
                });
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("round %1:\n%2").arg(round).arg(faults)));
            QCOMPARE(db().count("thread_tb", "name LIKE ?", {QStringLiteral("r%1-%").arg(round)}),
                     kAuthors * kPerAuthor);
        }
    }

    // A thread's owner and its members are stored as the database keeps
    // the accounts: the owner opens the thread, a member named in another
    // spelling is told of its row and gets the thread's messages.
    void namesStoredAsTheAccounts()
    {
        clearAll();
        const QString domain = m_server->domain();
        QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='PIA@%1' name='Spelled'/></query></iq>").arg(domain));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString thread = items(r).value(0).attribute("id");
        QCOMPARE(items(r).value(0).attribute("owner"), jid("pia"));
        QCOMPARE(db().count("thread_tb", "id=? AND BINARY owner=?", {thread, jid("pia")}), 1);
        r = m_p.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvthread'><item id='%1'/></query></iq>").arg(thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        clearAll();

        r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='QUIN@%2' status='IN'/></query></iq>").arg(thread, domain));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND BINARY bjid=?", {thread, jid("quin")}), 1);
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {thread}), 1);
        QVERIFY(!m_q.waitFor(inNamespace("urn:xmpp:zvthreadroster")).isNull());
        // quin's own row is his, not another key.
        r = m_q.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='%2' status='IN'/></query></iq>").arg(thread, jid("quin")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        clearAll();
        r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmessage'>"
                                       "<item thread_id='%1' message='hello'/></query></iq>").arg(thread));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!m_q.waitFor(inNamespace("urn:xmpp:zvmessage")).isNull());
        // A member that is no account is refused.
        r = m_p.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                       "<item thread_id='%1' bjid='nosuch@%2' status='IN'/></query></iq>").arg(thread, domain));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=?", {thread}), 1);
        clearAll();
    }

    // A thread's owner is a tie like a member row: pia names her colleague
    // quin, never an account of another store (mall's station) nor one of
    // no store (rosa), which take part only by their own rows.
    void threadOwnerIsNamedLikeAMember_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("herself") << "pia" << true;
        QTest::newRow("her colleague") << "quin" << true;
        QTest::newRow("a station of another store") << "mallt" << false;
        QTest::newRow("another store") << "mall" << false;
        QTest::newRow("an account of no store") << "rosa" << false;
    }
    void threadOwnerIsNamedLikeAMember()
    {
        QFETCH(QString, owner);
        QFETCH(bool, allowed);
        clearAll();
        const QString name = QStringLiteral("Owned by ") + owner;
        const QDomElement r = m_p.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvthread'><item owner='%1' name='%2'/></query></iq>").arg(jid(owner), name));
        QCOMPARE(r.attribute("type"), allowed ? QStringLiteral("result") : QStringLiteral("error"));
        QCOMPARE(db().count("thread_tb", "name=?", {name}), allowed ? 1 : 0);
        clearAll();
    }
};

QTEST_GUILESS_MAIN(TestChat)
#include "tst_chat.moc"
