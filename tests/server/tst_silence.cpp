// A silent stream is asked before it is closed: a station that has sent
// nothing for idle_timeout is pinged (XEP-0199, from the server's domain to
// its full JID) and closed only if it stays silent for ping_timeout more.
// A station that only listens and answers (a result, with or without `to`,
// or an error, as a client without the ping extension answers) stays,
// period after period, and gets a chat message at the end; a station that
// answers nothing, and a stream that never logged in, are closed with the
// stream error `connection-timeout`. A crowd that falls silent together is
// pinged a group a turn of the event loop. The bounds are shortened here.
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include "logcapture.h"
#include "rawclient.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "streams/sepolldispatcher.h"
#include "streams/sstreams.h"
#include "testserver.h"
#include "teststation.h"

namespace {

constexpr int kIdleSeconds = 1;
constexpr int kPingSeconds = 2;

// The server's pings a raw station received so far, each checked for its
// form (from the domain, to the station's full JID); anything else it
// received is wrong here. What it received is taken.
QStringList takePings(RawClient &client, const QString &jid, QString *wrong)
{
    client.readMore();
    QString text = QString::fromUtf8(client.received());
    client.clearReceived();
    static const QRegularExpression ping(QStringLiteral("<iq [^>]*><ping xmlns=\"urn:xmpp:ping\"/></iq>"));
    QStringList ids;
    for (auto m = ping.globalMatch(text); m.hasNext();) {
        const QDomElement iq = TestStation::parse(m.next().captured(0));
        if (iq.attribute("type") != "get" || iq.attribute("from") != "zorvik" || iq.attribute("to") != jid)
            *wrong += TestStation::toText(iq);
        ids << iq.attribute("id");
    }
    text.remove(ping);
    if (!text.isEmpty())
        *wrong += QStringLiteral(" [also received: %1]").arg(text.left(300));
    return ids;
}

} // namespace

class TestSilence : public QObject
{
    Q_OBJECT

private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_sender = nullptr;

    bool logIn(RawClient &client, const QString &user)
    {
        // As a kitchen screen: logs in, says it is here, then listens.
        return client.login(m_server->port(), user, m_server->domain()) && client.waitFor("</iq>")
            && client.send("<presence/>");
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting(QStringLiteral("idle_timeout"), kIdleSeconds)
                                      .setting(QStringLiteral("ping_timeout"), kPingSeconds)
                                      .store("store", {"sender", "screen1", "screen2", "screen3", "mute"})
                                      .logins({{&m_sender, "sender"}}));
        QVERIFY(m_server);
    }
    void cleanupTestCase() { m_stores.stop(); }

    // Listens for twice the silence a stream may keep, answering each ping
    // as it comes; then a chat message reaches it.
    void listenerStays_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("answer");
        QTest::newRow("result") << "screen1" << "<iq type='result' id='%1' to='zorvik'/>";
        QTest::newRow("result without to") << "screen2" << "<iq type='result' id='%1'/>";
        QTest::newRow("error, as a client without the ping extension")
            << "screen3"
            << "<iq type='error' id='%1' to='zorvik'><ping xmlns='urn:xmpp:ping'/><error type='cancel'>"
               "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    }
    void listenerStays()
    {
        QFETCH(QString, user);
        QFETCH(QString, answer);
        LogCapture log;
        RawClient screen;
        screen.keepPings(); // answered here, each as the row asks
        QVERIFY(logIn(screen, user));
        const QString jid = m_server->jid(user) + QStringLiteral("/raw");
        screen.clearReceived();
        QElapsedTimer t;
        t.start();
        int answered = 0;
        QString wrong;
        while (t.elapsed() < 2 * 1000 * (kIdleSeconds + kPingSeconds)) {
            QTest::qWait(50);
            // Nothing comes back for an answer but the next ping.
            for (const QString &id : takePings(screen, jid, &wrong)) {
                QVERIFY(screen.send(answer.arg(id).toUtf8()));
                ++answered;
            }
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        }
        QVERIFY(m_server->server()->hasStream(jid));
        QVERIFY2(!log.contains(QStringLiteral("Idle timeout")), qPrintable(log.all().right(300)));
        // Asked again each time it fell silent.
        QVERIFY2(answered >= 2, qPrintable(QString::number(answered)));
        m_sender->sendXml(QStringLiteral("<message to='%1@zorvik' type='chat'><body>order 12 ready</body></message>")
                              .arg(user));
        QVERIFY(screen.waitFor("<body>order 12 ready</body>"));
    }

    // A logged-in station that reads but answers no ping, and a stream that
    // never logs in: closed once silent, with `connection-timeout`; the
    // first after one ping and its bound, the second without a ping.
    void silentStreamClosed_data()
    {
        QTest::addColumn<bool>("login");
        QTest::newRow("logged in, answers no ping") << true;
        QTest::newRow("without login") << false;
    }
    void silentStreamClosed()
    {
        QFETCH(bool, login);
        LogCapture log;
        RawClient mute;
        mute.keepPings(); // never answered
        QString jid;
        if (login) {
            QVERIFY(logIn(mute, QStringLiteral("mute")));
            jid = m_server->jid(QStringLiteral("mute")) + QStringLiteral("/raw");
        } else {
            QVERIFY(mute.connectTo(m_server->port()));
            QVERIFY(mute.send(RawClient::header(m_server->domain())));
            QVERIFY(mute.waitFor("</stream:features>"));
        }
        mute.clearReceived();
        QVERIFY(waitUntil([&] { return mute.closedByPeer(); }, 1000 * (kIdleSeconds + kPingSeconds + 10)));
        const QString got = QString::fromUtf8(mute.received());
        // One ping (to a logged-in stream only), then the stream's end.
        static const QRegularExpression form(
            QStringLiteral("^(<iq id=\"[^\"]+\" to=\"[^\"]+\" from=\"zorvik\" type=\"get\"><ping xmlns=\"urn:xmpp:ping\"/>"
                           "</iq>)?<stream:error><connection-timeout xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                           "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>[^<]+</text></stream:error>"
                           "</stream:stream>$"));
        const QRegularExpressionMatch m = form.match(got);
        QVERIFY2(m.hasMatch(), qPrintable(got));
        QCOMPARE(m.capturedLength(1) > 0, login);
        QVERIFY2(log.contains(QStringLiteral("Idle timeout for '%1'").arg(jid)), qPrintable(log.all().right(300)));
        if (login)
            QVERIFY(!m_server->server()->hasStream(jid));
    }

    // With ping_timeout 0 a silent station is closed without a ping, as
    // the library closed it.
    void withoutPingClosedAtOnce()
    {
        TestServer::Options options;
        options.extra.insert(QStringLiteral("idle_timeout"), kIdleSeconds);
        options.extra.insert(QStringLiteral("ping_timeout"), 0);
        TestServer server(options);
        QVERIFY(server.isStarted());
        QVERIFY(server.enrol(QStringLiteral("store"), {QStringLiteral("mute")}));
        LogCapture log;
        RawClient mute;
        mute.keepPings();
        QVERIFY(mute.login(server.port(), QStringLiteral("mute"), server.domain()) && mute.waitFor("</iq>"));
        mute.clearReceived();
        QVERIFY(waitUntil([&] { return mute.closedByPeer(); }, 1000 * (kIdleSeconds + 10)));
        QVERIFY2(mute.received().startsWith("<stream:error><connection-timeout"), mute.received().constData());
        QVERIFY2(log.contains(QStringLiteral("Idle timeout for '%1/raw' from ::ffff:127.0.0.1: nothing heard for %2 s")
                                  .arg(server.jid(QStringLiteral("mute")))
                                  .arg(kIdleSeconds)),
                 qPrintable(log.all().right(300)));
    }

    // 300 stations that logged in together fall silent together: each is
    // pinged once, answers, and stays; the event loop pings them a group a
    // turn, no turn taking long (on a server of its own, whose stations
    // are silent long enough for the logins' work to be done first).
    void crowdPingedInTurns()
    {
        constexpr int kStations = 300;
        // Long enough for 300 logins on a machine running the suite several
        // times over (they took over 3.5 s there).
        constexpr int kIdle = 15;
        TestServer::Options options;
        options.extra.insert(QStringLiteral("idle_timeout"), kIdle);
        options.extra.insert(QStringLiteral("ping_timeout"), 5);
        TestServer server(options);
        QVERIFY(server.isStarted());
        QStringList names;
        for (int i = 0; i < kStations; ++i)
            names << QStringLiteral("quiet%1").arg(i);
        QVERIFY(server.enrol(QStringLiteral("store"), names));
        QList<RawClient *> clients;
        auto cleanup = qScopeGuard([&] { qDeleteAll(clients); });
        // Each logs in with one write (header, login, header, bind,
        // presence), a hundred at a time.
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        for (int g = 0; g < kStations; g += 100) {
            QList<RawClient *> group;
            for (int i = g; i < g + 100; ++i) {
                auto *c = new RawClient;
                c->keepPings(); // counted here
                clients << c;
                group << c;
                QVERIFY(c->connectTo(server.port()));
                QVERIFY(c->send(RawClient::loginSteps(server.domain(), names.at(i)) + "<presence/>"));
            }
            for (RawClient *c : group)
                QVERIFY(c->waitFor("bind-1", 30000));
        }
        QVERIFY2(sinceFirst.elapsed() < 1000 * kIdle - 1500, "the logins took too long to measure the pings alone");
        QTest::qWait(1000);
        for (RawClient *c : clients) {
            c->readMore();
            c->clearReceived();
        }
        SEpollDispatcher::resetTurnFigures();
        SStreams::resetSilenceFigures();
        // Each is pinged once; the figures are those of the pings alone.
        QVector<QStringList> pings(kStations);
        QString wrong;
        QVERIFY(waitUntil(
            [&] {
                bool all = true;
                for (int i = 0; i < kStations; ++i) {
                    pings[i] << takePings(*clients.at(i), server.jid(names.at(i)) + QStringLiteral("/raw"), &wrong);
                    all = all && !pings.at(i).isEmpty();
                }
                return all;
            },
            1000 * (kIdle + 5)));
        const SEpollDispatcher::TurnFigures f = SEpollDispatcher::turnFigures();
        const SStreams::SilenceFigures pinging = SStreams::silenceFigures();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // Each answers, and stays.
        for (int i = 0; i < kStations; ++i) {
            QCOMPARE(pings.at(i).size(), 1);
            QVERIFY(clients.at(i)->send(QStringLiteral("<iq type='result' id='%1'/>").arg(pings.at(i).first()).toUtf8()));
        }
        QTest::qWait(6500);
        for (int i = 0; i < kStations; ++i)
            QVERIFY(server.server()->hasStream(server.jid(names.at(i)) + QStringLiteral("/raw")));
        // All at once, the pings took a turn of 8 to 13 ms of processor
        // time here; a group a turn, turns of 2 to 4 ms.
        const QString figures = QStringLiteral("%1 pings, at most %2 in one turn; %3 turns, the longest %4 us of "
                                               "processor time")
                                    .arg(pinging.steps)
                                    .arg(pinging.mostStepsInOneTurn)
                                    .arg(f.turns)
                                    .arg(f.longestCpuUs);
        qInfo("%s", qPrintable(figures));
        QVERIFY2(pinging.steps >= kStations, qPrintable(figures)); // and the other server's silent stations
        QVERIFY2(pinging.mostStepsInOneTurn <= kStations / 4, qPrintable(figures));
    }
};

int main(int argc, char **argv)
{
    // The server process's own loop (see main.cpp): its turns are measured.
    QCoreApplication::setEventDispatcher(new SEpollDispatcher);
    QCoreApplication app(argc, argv);
    TestSilence test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_silence.moc"
