// Answers and the streams they go to. A request's answer goes to the stream
// that asked, also when it comes late (after a mail dialogue): a station that
// logs in again under the same address never gets the old stream's answer,
// and once the asking stream is gone the answer is dropped. A request sent
// from the account's bare address is answered to that address: every stream
// of the account gets it, as a bare address reaches them all.
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "server/inbandserver.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;

QString mailSet(const QString &store)
{
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemail' store='%1'>"
                          "<item store='%1' from='shop@zorvik.test' to='guest@zorvik.test' "
                          "message='{\"SUBJECT\":\"s\",\"BODY\":\"b\"}'/></query></iq>")
        .arg(store);
}

QString ns(const QDomElement &e)
{
    return query(e).namespaceURI();
}
}

class TestAnswerStreams : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    // A mail server that holds the dialogue until the test lets it go: the
    // station logs in again under the same address meanwhile (its old
    // stream closed first, or closed by the new login). The late answer is
    // dropped with the stream that asked; the mail's row is stored.
    void lateAnswerStaysWithItsStream_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("logged out first") << false;
        QTest::newRow("replaced by the new login") << true;
    }
    void lateAnswerStaysWithItsStream()
    {
        QFETCH(bool, replaced);
        QTcpServer smtp;
        QVERIFY(smtp.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> taken;
        connect(&smtp, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = smtp.nextPendingConnection())
                taken << s;
        });
        TestServer::Options o;
        o.extra = QJsonObject{{"smtp_host", "127.0.0.1"}, {"smtp_port", QString::number(smtp.serverPort())},
                              {"smtp_user", "mailer@zorvik.test"}, {"smtp_password", "pw"},
                              {"smtp_timeout", "60"}};
        TestServer server(o);
        QVERIFY(server.isStarted());
        QVERIFY(server.createAccount("s1", "pw"));

        TestStation old;
        QVERIFY(old.login("s1", server.domain(), "pw", server.port()));
        const QString id = old.sendXml(mailSet(server.jid("s1")));
        QVERIFY(waitUntil([&] { return !taken.isEmpty(); }, 10000));
        if (!replaced)
            old.logout();
        TestStation again; // the same account and resource
        QVERIFY(again.login("s1", server.domain(), "pw", server.port()));
        QCOMPARE(again.fullJid(), old.fullJid());
        again.clear();

        // The mail server goes away: the dialogue ends, the row is stored
        // and the request answered.
        qDeleteAll(taken);
        taken.clear();
        QVERIFY(waitUntil([&] { return server.database().count("email_tb") == 1; }, 20000));
        QVERIFY(waitUntil([&] { return server.server()->requestsInFlight() == 0; }, 5000));
        for (const QDomElement &e : again.takeAll())
            QVERIFY2(e.attribute("id") != id, qPrintable(TestStation::toText(e)));
        QVERIFY(again.receivesNothing(300));
        // The new stream is served as usual.
        const QDomElement ping = again.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
        QCOMPARE(ping.attribute("type"), QStringLiteral("result"));
    }

    // One account logged in twice, as `till` and as `kds`; `till` sets a
    // translation of its store. Sent from the bare address, the answer goes
    // to that address: `till` gets it once, `kds` gets it too (beside the
    // version push). Sent from its own stream's address (no `from`), the
    // answer goes to `till` alone and `kds` gets the copy every station of
    // the store gets.
    void answerOfTheBareAddress_data()
    {
        QTest::addColumn<bool>("bare");
        QTest::newRow("from the bare address") << true;
        QTest::newRow("from the stream's own address") << false;
    }
    void answerOfTheBareAddress()
    {
        QFETCH(bool, bare);
        TestServer server;
        QVERIFY(server.isStarted());
        QVERIFY(server.enrol("shop1", {"till1", "till2"}));
        TestStation till, kds, other;
        till.setResource("till");
        kds.setResource("kds");
        QVERIFY(till.login("till1", server.domain(), "pw", server.port()));
        QVERIFY(kds.login("till1", server.domain(), "pw", server.port()));
        QVERIFY(other.login("till2", server.domain(), "pw", server.port()));
        for (TestStation *st : {&till, &kds, &other})
            st->clear();

        const QString store = server.jid("shop1");
        const QString from = bare ? QStringLiteral(" from='%1'").arg(server.jid("till1")) : QString();
        const QDomElement r = till.request(QStringLiteral("<iq type='set'%1><query xmlns='urn:xmpp:zvi18n' store='%2'>"
                                                          "<item store='%2' path='menu' name='Hello' language='fr' "
                                                          "value='Bonjour'/></query></iq>")
                                               .arg(from, store));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString id = r.attribute("id");
        QVERIFY(waitUntil([&] { return server.server()->requestsInFlight() == 0; }));

        // What arrives under the request's id at each stream, besides the
        // version pushes and the presence of the account's other streams
        // (which may come after the logins returned, on a busy machine).
        auto underId = [&](TestStation &st) {
            st.receivesNothing(300);
            int n = 0;
            for (const QDomElement &e : st.takeAll()) {
                if (ns(e) == QLatin1String("urn:xmpp:zvversion") || e.tagName() == QLatin1String("presence"))
                    continue;
                if (e.attribute("id") != id || ns(e) != QLatin1String("urn:xmpp:zvi18n"))
                    return -1; // anything else
                ++n;
            }
            return n;
        };
        // `till`: the answer (taken by request()) and, from its own address,
        // its copy at its bare address.
        QCOMPARE(underId(till), bare ? 0 : 1);
        QCOMPARE(underId(kds), 1);
        QCOMPARE(underId(other), 1);
    }
};

QTEST_GUILESS_MAIN(TestAnswerStreams)
#include "tst_answerstreams.moc"
