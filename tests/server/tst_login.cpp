// Logins over loopback: the strict checker against the stored, encrypted
// passwords (PLAIN and DIGEST-MD5), and the permissive checker.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QHostAddress>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include "logcapture.h"
#include "rawclient.h"
#include "rawstream.h"
#include "server/inbandserver.h"
#include "server/outofbandserver.h"
#include "database/zvsql.h"
#include "streams/sloginpace.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestLogin : public QObject
{
    Q_OBJECT
private:
    // A SASL PLAIN login on the raw stream; its outcome: "success" or the
    // failure's condition.
    static QByteArray plainLogin(RawClient &raw, const QString &user, const QString &password)
    {
        const QByteArray token = (QByteArray(1, '\0') + user.toUtf8() + '\0' + password.toUtf8()).toBase64();
        raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + token + "</auth>");
        return outcome(raw);
    }
    // The same with DIGEST-MD5 (RFC 2831), as a client computes it.
    static QByteArray digestLogin(RawClient &raw, const QString &user, const QString &password, const QString &realm)
    {
        if (!raw.sendDigestResponse(user, password, realm))
            return "no challenge";
        if (!waitUntil([&] {
                raw.readMore();
                return raw.received().contains("</challenge>") || raw.received().contains("</failure>");
            }))
            return "no answer";
        if (raw.received().contains("</failure>"))
            return outcome(raw);
        // Its rspauth; the client's empty response ends the exchange.
        raw.waitFor("</challenge>");
        raw.send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
        return outcome(raw);
    }
    static QByteArray outcome(RawClient &raw)
    {
        if (!waitUntil([&] {
                raw.readMore();
                return raw.received().contains("<success") || raw.received().contains("</failure>");
            }))
            return "no answer: " + raw.received();
        const QByteArray in = raw.received();
        if (in.contains("<success") && (!in.contains("</failure>") || in.indexOf("<success") < in.indexOf("<failure"))) {
            raw.waitFor("<success");
            raw.waitFor(">");
            return "success";
        }
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("<failure[^>]*>\\s*<([a-z-]+)"))
                                              .match(QString::fromUtf8(in));
        raw.waitFor("</failure>");
        return m.hasMatch() ? m.captured(1).toUtf8() : "failure " + in;
    }

    StoreTills m_strictStores;
    StoreTills m_freeStores;
    StoreTills m_pacedStores;
    TestServer *m_strict = nullptr;
    TestServer *m_free = nullptr;
    // Refused logins cost their address time here (the others' do not: they
    // refuse many from one address).
    TestServer *m_paced = nullptr;
    static constexpr int kPacedBoundMs = 2000;

    // A stream of the paced server (its registration server with
    // `registration`) from `source`, its features read.
    static bool openFrom(RawClient &raw, TestServer *server, const QByteArray &source, bool registration = false)
    {
        raw.setSource(source);
        return raw.connectTo(registration ? server->outOfBandPort() : server->port())
            && raw.send(RawClient::header(server->domain())) && raw.waitFor("</stream:features>");
    }
    // The first login step of a road ("PLAIN", "DIGEST-MD5", "registration"),
    // sent; with DIGEST-MD5 up to its response, which carries the check.
    static bool sendGuess(RawClient &raw, const QString &road, const QString &user, const QString &password,
                          const QString &domain)
    {
        if (road == QLatin1String("DIGEST-MD5"))
            return raw.sendDigestResponse(user, password, domain);
        const QString name = road == QLatin1String("registration")
            ? QStringLiteral("{\"NAME\":\"%1\"}").arg(user)
            : user;
        const QByteArray token = (QByteArray(1, '\0') + name.toUtf8() + '\0' + password.toUtf8()).toBase64();
        raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + token + "</auth>");
        return true;
    }
    // Whether the stream has had its login's outcome: "success",
    // "not-authorized" (another failure's condition), or empty while none
    // came. A DIGEST-MD5 login that got in ends its exchange first.
    static QByteArray outcomeNow(RawClient &raw)
    {
        raw.readMore();
        const QByteArray in = raw.received();
        // (The challenge of the step itself was taken by sendGuess: another
        // one is the server's proof, sent once the password was right.)
        if (in.contains("</challenge>") && !in.contains("<success")) {
            raw.waitFor("</challenge>");
            raw.send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
            return QByteArray();
        }
        if (in.contains("<success"))
            return "success";
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("<failure[^>]*>\\s*<([a-z-]+)"))
                                              .match(QString::fromUtf8(in));
        return m.hasMatch() ? m.captured(1).toUtf8() : QByteArray();
    }

    // A stream that guesses a password of `user` again and again, the next
    // guess as soon as one is refused (DIGEST-MD5: each with its own
    // exchange); with `right`, one login with the right password.
    struct Guesser
    {
        RawClient raw;
        QString user;
        QString password;
        bool right = false;
        int read = 0; // of what came, taken
        int sent = 0;
        bool awaitsChallenge = false;
        bool loggedIn = false;
        int refusals = 0;
    };
    static void sendNext(Guesser &g, const QString &road)
    {
        const QString password = g.right ? g.password : QStringLiteral("guess-%1").arg(g.sent);
        ++g.sent;
        if (road == QLatin1String("DIGEST-MD5")) {
            g.raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='DIGEST-MD5'/>");
            g.awaitsChallenge = true;
            return;
        }
        const QByteArray token = (QByteArray(1, '\0') + g.user.toUtf8() + '\0' + password.toUtf8()).toBase64();
        g.raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + token + "</auth>");
    }
    // Takes what came to the stream and answers it.
    static void step(Guesser &g, const QString &road, const QString &domain)
    {
        g.raw.readMore();
        const QByteArray in = g.raw.received();
        while (!g.loggedIn) {
            const int challenge = in.indexOf("</challenge>", g.read);
            const int failure = in.indexOf("</failure>", g.read);
            const int success = in.indexOf("<success", g.read);
            if (success >= 0 && (challenge < 0 || success < challenge)) {
                g.loggedIn = true;
                return;
            }
            if (challenge >= 0 && (failure < 0 || challenge < failure)) {
                const int body = in.indexOf('>', in.indexOf("<challenge", g.read)) + 1;
                g.read = challenge + int(qstrlen("</challenge>"));
                if (!g.awaitsChallenge) {
                    // The server's proof of a right password: the exchange's end.
                    g.raw.send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
                    continue;
                }
                g.awaitsChallenge = false;
                const QByteArray nonce = QRegularExpression(QStringLiteral("nonce=\"([^\"]*)\""))
                                             .match(QString::fromLatin1(QByteArray::fromBase64(in.mid(body, challenge - body))))
                                             .captured(1)
                                             .toLatin1();
                const QString password = g.right ? g.password : QStringLiteral("guess-%1").arg(g.sent - 1);
                g.raw.send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                           + RawClient::digestResponse(g.user, password, domain, nonce).toBase64() + "</response>");
                continue;
            }
            if (failure < 0)
                return;
            g.read = failure + int(qstrlen("</failure>"));
            ++g.refusals;
            if (!g.right)
                sendNext(g, road);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_strict = m_strictStores.start(
            StoreTills::Plan()
                .setting(QStringLiteral("password_key"), QStringLiteral("key-of-this-installation"))
                .setting(QStringLiteral("login_refusal_delay_seconds"), 0));
        QVERIFY(m_strict);
        QVERIFY(!m_strict->server()->usesFreeChecker());
        // Passwords of every kind, written as they are stored.
        QVERIFY(m_strict->createAccount("anna", "anna-pw"));
        QVERIFY(m_strict->createAccount("bob", QString::fromUtf8("pässwörd ünicode")));
        QVERIFY(m_strict->createAccount("nopass", QString()));
        // An account whose name holds a quote logs in like any other.
        QVERIFY(m_strict->createAccount("o'neil", "quote-pw"));

        TestServer::Options permissive;
        permissive.freeChecker = true;
        m_free = m_freeStores.start(StoreTills::Plan().options(permissive));
        QVERIFY(m_free);
        QVERIFY(m_free->server()->usesFreeChecker());

        TestServer::Options paced;
        paced.outOfBand = true;
        m_paced = m_pacedStores.start(StoreTills::Plan()
                                          .options(paced)
                                          .setting(QStringLiteral("login_refusal_delay_seconds"), kPacedBoundMs / 1000.0)
                                          .setting(QStringLiteral("login_attempts"), 20)
                                          // Look-ups that wait on a locked table wait long.
                                          .setting(QStringLiteral("database_lock_wait_seconds"), 60)
                                          .accounts({QStringLiteral("gus")}));
        QVERIFY(m_paced);
        QVERIFY(m_paced->createAccount("vic", "vic-pw"));
        // Accounts a crowd guesses in turn.
        for (const char *name : {"wes", "xan", "yul", "zed"})
            QVERIFY(m_paced->createAccount(name, QByteArray(name) + "-pw"));
    }

    void cleanupTestCase()
    {
        m_strictStores.stop();
        m_freeStores.stop();
        m_pacedStores.stop();
    }

    void strict_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("mechanism");
        QTest::addColumn<bool>("accepted");
        for (const char *m : {"PLAIN", "DIGEST-MD5"}) {
            const QString mech = QString::fromLatin1(m);
            QTest::addRow("%s good", m) << "anna" << "anna-pw" << mech << true;
            QTest::addRow("%s unicode", m) << "bob" << QString::fromUtf8("pässwörd ünicode") << mech << true;
            QTest::addRow("%s quote in name", m) << "o'neil" << "quote-pw" << mech << true;
            QTest::addRow("%s wrong", m) << "anna" << "anna-pW" << mech << false;
            QTest::addRow("%s other's password", m) << "anna" << "quote-pw" << mech << false;
            QTest::addRow("%s empty", m) << "anna" << "" << mech << false;
            QTest::addRow("%s no account", m) << "carl" << "anna-pw" << mech << false;
            QTest::addRow("%s no stored password", m) << "nopass" << "" << mech << false;
            QTest::addRow("%s injection", m) << "x' UNION SELECT 1, 'h' -- " << "h" << mech << false;
            QTest::addRow("%s injection or", m) << "x' OR '1'='1" << "anna-pw" << mech << false;
            QTest::addRow("%s wildcard", m) << "ann%" << "anna-pw" << mech << false;
        }
    }

    void strict()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, mechanism);
        QFETCH(bool, accepted);
        TestStation station;
        const bool ok = station.login(user, m_strict->domain(), password, m_strict->port(), mechanism);
        QCOMPARE(ok, accepted);
        if (!accepted)
            QVERIFY(station.refused());
    }

    // A refused login leaves the stream open for another (RFC 6120 6.4.5),
    // up to login_attempts (3 by default), whatever the mechanism and the
    // account of each: a right password within them logs in; the last
    // refusal is followed by the stream error policy-violation and the
    // stream's end.
    void loginAttemptsOnOneStream_data()
    {
        QTest::addColumn<QStringList>("attempts"); // "mechanism user password", in order
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("PLAIN, right at the third")
            << QStringList{"PLAIN anna x", "PLAIN anna anna-pW", "PLAIN anna anna-pw"} << true;
        QTest::newRow("no such account, then one") << QStringList{"PLAIN carl anna-pw", "PLAIN anna anna-pw"} << true;
        QTest::newRow("DIGEST-MD5, right at the second") << QStringList{"DIGEST-MD5 anna x", "DIGEST-MD5 anna anna-pw"}
                                                         << true;
        QTest::newRow("PLAIN, three refused") << QStringList{"PLAIN anna x", "PLAIN anna y", "PLAIN anna z"} << false;
        QTest::newRow("both mechanisms, three refused")
            << QStringList{"DIGEST-MD5 anna x", "PLAIN nopass ", "DIGEST-MD5 carl anna-pw"} << false;
    }
    void loginAttemptsOnOneStream()
    {
        QFETCH(QStringList, attempts);
        QFETCH(bool, loggedIn);
        const QString domain = m_strict->domain();
        RawClient raw;
        QVERIFY(raw.connectTo(m_strict->port()));
        QVERIFY(raw.send(RawClient::header(domain)));
        QVERIFY(raw.waitFor("</stream:features>"));
        for (int i = 0; i < attempts.size(); ++i) {
            const QStringList a = attempts.at(i).split(QLatin1Char(' '));
            const QString last = i + 1 == attempts.size() ? QStringLiteral(" (the last)") : QString();
            const QByteArray outcome = a.at(0) == "PLAIN" ? plainLogin(raw, a.at(1), a.at(2))
                                                          : digestLogin(raw, a.at(1), a.at(2), domain);
            if (outcome == "success") {
                QVERIFY2(last.size() > 0 && loggedIn, qPrintable(attempts.at(i)));
                break;
            }
            QVERIFY2(outcome == "not-authorized", qPrintable(attempts.at(i) + ": " + outcome));
            if (last.isEmpty() || loggedIn) {
                // Still open, nothing more said: the next attempt is taken.
                QVERIFY(!raw.closedByPeer());
                QVERIFY2(!raw.received().contains("stream:error"), raw.received().constData());
                continue;
            }
            QVERIFY2(raw.waitFor("<policy-violation"), raw.received().constData());
            QVERIFY2(raw.waitFor("</stream:stream>"), raw.received().constData());
            QVERIFY(waitUntil([&] { return raw.closedByPeer(); }));
        }
        if (!loggedIn)
            return;
        // The session works.
        QVERIFY(raw.send(RawClient::header(domain)));
        QVERIFY(raw.waitFor("</stream:features>"));
        QVERIFY(raw.send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                         "<resource>again</resource></bind></iq>"));
        QVERIFY(raw.waitFor("anna@" + domain.toUtf8() + "/again"));
        QVERIFY(raw.send("<iq type='get' id='p-1'><ping xmlns='urn:xmpp:ping'/></iq>"));
        QVERIFY(raw.waitFor("p-1"));
    }

    // The password look-up runs off the event loop: while it waits for the
    // database, a station already connected is answered, and the login
    // completes once the database answers.
    void lookUpLeavesTheEventLoopFree()
    {
        TestStation early;
        QVERIFY(early.login("anna", m_strict->domain(), "anna-pw", m_strict->port()));
        TableLock lock(m_strict->database().name(), QStringLiteral("user_tb"), kAnswerWaitMs);
        QVERIFY(lock.waitLocked());

        QXmppClient late;
        const QString failure = loginWaitsOnLock(early, late, lock, QStringLiteral("bob"), m_strict->domain(),
                                                 QString::fromUtf8("pässwörd ünicode"), m_strict->port());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // The look-up is by the full JID at the server's domain.
    void lookupByJidAtThisDomain()
    {
        QVERIFY(m_strict->createAccount("dora@elsewhere", "dora-pw"));
        TestStation station;
        QVERIFY(!station.login("dora", m_strict->domain(), "dora-pw", m_strict->port()));
    }

    void strictOffersBothMechanisms()
    {
        RawStream raw;
        QVERIFY(raw.open(m_strict->port(), m_strict->domain()));
        QVERIFY2(raw.features().contains("<mechanism>PLAIN</mechanism>"), raw.features().constData());
        QVERIFY2(raw.features().contains("<mechanism>DIGEST-MD5</mechanism>"), raw.features().constData());
    }

    // Roster versioning is not done: no stream is offered it, before its
    // login or after (the features are the same in every stream).
    void noRosterVersioningOffered()
    {
        for (int i = 0; i < 12; ++i) {
            RawStream raw;
            QVERIFY(raw.open(m_strict->port(), m_strict->domain()));
            QVERIFY2(raw.features().contains("<mechanism>PLAIN</mechanism>"), raw.features().constData());
            QVERIFY2(!raw.features().contains("rosterver"), raw.features().constData());
            if (i % 3 != 0)
                continue;
            const QByteArray token = (QByteArray(1, '\0') + "anna" + '\0' + "anna-pw").toBase64();
            raw.write(QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%1</auth>")
                          .arg(QString::fromLatin1(token)));
            QVERIFY(raw.waitFor("<success"));
            raw.write(QStringLiteral("<stream:stream to='%1' xmlns='jabber:client' "
                                     "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
                          .arg(m_strict->domain()));
            QVERIFY(raw.waitFor("</stream:features>"));
            const QByteArray after = raw.receivedAfter(0);
            QVERIFY2(after.contains("urn:ietf:params:xml:ns:xmpp-bind"), after.constData());
            QVERIFY2(!after.contains("rosterver"), after.constData());
        }
        // A stream to another domain is refused, as before.
        RawStream other;
        QVERIFY(!other.open(m_strict->port(), QStringLiteral("elsewhere.test"), 2000));
        QVERIFY2(other.receivedAfter(0).contains("<host-unknown"), other.receivedAfter(0).constData());
    }

    void permissiveOffersPlainOnly()
    {
        RawStream raw;
        QVERIFY(raw.open(m_free->port(), m_free->domain()));
        QVERIFY2(raw.features().contains("<mechanism>PLAIN</mechanism>"), raw.features().constData());
        QVERIFY2(!raw.features().contains("DIGEST-MD5"), raw.features().constData());
    }

    void permissive_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("no account") << "nobody" << "whatever";
        QTest::newRow("empty password") << "someone" << "";
        QTest::newRow("odd name") << "x' OR '1'='1" << "x";
    }

    void permissive()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        TestStation station;
        QVERIFY(station.login(user, m_free->domain(), password, m_free->port()));
        // The session works: the server answers a ping.
        const QDomElement reply = station.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
    }

    // The stored password is found again after a change of it in the table.
    void passwordChangeTakesEffect()
    {
        QVERIFY(m_strict->createAccount("eve", "old-pw"));
        QVERIFY(m_strict->database().exec("UPDATE user_tb SET password = AES_ENCRYPT(?, ?) WHERE gid = ?",
                                          {"new-pw", m_strict->server()->passwordKey(), "eve@zorvik"}));
        TestStation a;
        QVERIFY(!a.login("eve", m_strict->domain(), "old-pw", m_strict->port()));
        TestStation b;
        QVERIFY(b.login("eve", m_strict->domain(), "new-pw", m_strict->port()));
    }

    // Guessing passwords costs time: after a few refused logins from one
    // address within a minute, each next refusal of that address is
    // answered only after a wait the server decides, growing up to the
    // setting's bound; a right password from that address is answered at
    // once (before a refusal sent earlier that still waits), another
    // address is not slowed, and the log names the address once. On every
    // road: PLAIN and DIGEST-MD5 on streams one after another, many tries
    // on one stream, several streams at once, the registration server.
    void refusedGuessesCostTime_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("shape"); // "one after another", "one stream", "at once"
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("other");
        QTest::newRow("PLAIN, a stream each") << "PLAIN" << "one after another" << QByteArray("127.0.0.11")
                                              << QByteArray("127.0.0.111");
        QTest::newRow("DIGEST-MD5, a stream each") << "DIGEST-MD5" << "one after another" << QByteArray("127.0.0.12")
                                                   << QByteArray("127.0.0.112");
        QTest::newRow("PLAIN, one stream") << "PLAIN" << "one stream" << QByteArray("127.0.0.13")
                                           << QByteArray("127.0.0.113");
        QTest::newRow("DIGEST-MD5, one stream") << "DIGEST-MD5" << "one stream" << QByteArray("127.0.0.14")
                                                << QByteArray("127.0.0.114");
        QTest::newRow("PLAIN, streams at once") << "PLAIN" << "at once" << QByteArray("127.0.0.15")
                                                << QByteArray("127.0.0.115");
        QTest::newRow("registration, a stream each") << "registration" << "one after another"
                                                     << QByteArray("127.0.0.16") << QByteArray("127.0.0.116");
        QTest::newRow("registration, streams at once") << "registration" << "at once" << QByteArray("127.0.0.17")
                                                       << QByteArray("127.0.0.117");
    }
    void refusedGuessesCostTime()
    {
        QFETCH(QString, road);
        QFETCH(QString, shape);
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, other);
        LogCapture log(LogCapture::PassOn);
        const bool registration = road == QLatin1String("registration");
        Server *server = registration ? static_cast<Server *>(m_paced->outOfBandServer())
                                      : static_cast<Server *>(m_paced->server());
        SLoginPace *pace = server->loginPace();
        QVERIFY(pace);
        const QString domain = m_paced->domain();
        // A registration's password is empty: any other is refused.
        const QString user = registration ? QStringLiteral("newcomer") : QStringLiteral("gus");
        const QString right = registration ? QString() : QStringLiteral("pw");
        const int guesses = SLoginPace::kFreeRefusals + 4;
        // The waits the server is to decide, in order: none for the first
        // few, then twice as long each time up to the bound.
        QList<qint64> expected;
        for (int i = 0; i < guesses; ++i)
            expected << (i < SLoginPace::kFreeRefusals
                             ? 0
                             : qMin<qint64>(kPacedBoundMs, qint64(SLoginPace::kFirstDelayMs) << (i - SLoginPace::kFreeRefusals)));

        QList<RawClient *> streams;
        auto cleanup = qScopeGuard([&] { qDeleteAll(streams); });
        QList<qint64> took;    // from each guess to its refusal
        QList<qint64> decided; // the wait the server decided, where it can be told which
        if (shape == QLatin1String("at once")) {
            for (int i = 0; i < guesses; ++i) {
                streams << new RawClient;
                QVERIFY(openFrom(*streams.last(), m_paced, source, registration));
            }
            QList<QElapsedTimer> sent;
            for (RawClient *raw : streams) {
                QVERIFY(sendGuess(*raw, road, user, QStringLiteral("guess"), domain));
                sent << QElapsedTimer();
                sent.last().start();
            }
            QVector<qint64> answered(streams.size(), -1);
            QVERIFY(waitUntil([&] {
                for (int i = 0; i < streams.size(); ++i)
                    if (answered[i] < 0 && !outcomeNow(*streams[i]).isEmpty())
                        answered[i] = sent[i].elapsed();
                return !answered.contains(-1);
            }, 60000));
            for (int i = 0; i < streams.size(); ++i) {
                QCOMPARE(outcomeNow(*streams[i]), QByteArray("not-authorized"));
                took << answered[i];
            }
        } else {
            RawClient *one = nullptr;
            for (int i = 0; i < guesses; ++i) {
                if (!one || shape != QLatin1String("one stream")) {
                    streams << (one = new RawClient);
                    QVERIFY(openFrom(*one, m_paced, source, registration));
                }
                one->clearReceived();
                QElapsedTimer t;
                t.start();
                QVERIFY(sendGuess(*one, road, user, QStringLiteral("guess-%1").arg(i), domain));
                QByteArray outcome;
                QVERIFY(waitUntil([&] { return !(outcome = outcomeNow(*one)).isEmpty(); }, 60000));
                took << t.elapsed();
                QCOMPARE(outcome, QByteArray("not-authorized"));
                decided << pace->lastDelayMs(QString::fromLatin1(source));
                QVERIFY(one->waitFor("</failure>"));
            }
            QCOMPARE(decided, expected);
        }
        QCOMPARE(pace->refusalsInWindow(QString::fromLatin1(source)), guesses);
        // Each refusal came no sooner than the wait decided for it (the
        // shortest answer times against the shortest waits).
        std::sort(took.begin(), took.end());
        for (int i = 0; i < guesses; ++i)
            QVERIFY2(took.at(i) >= expected.at(i),
                     qPrintable(QStringLiteral("answer %1 after %2 ms, its wait %3 ms").arg(i).arg(took.at(i)).arg(expected.at(i))));

        // One more guess waits the bound; meanwhile a right password from
        // the same address gets in at once, and a guess of another address
        // is refused at once.
        auto *waiting = new RawClient;
        streams << waiting;
        QVERIFY(openFrom(*waiting, m_paced, source, registration));
        auto *rightOne = new RawClient;
        streams << rightOne;
        QVERIFY(openFrom(*rightOne, m_paced, source, registration));
        auto *elsewhere = new RawClient;
        streams << elsewhere;
        QVERIFY(openFrom(*elsewhere, m_paced, other, registration));
        QVERIFY(sendGuess(*waiting, road, user, QStringLiteral("one more"), domain));
        QVERIFY(waitUntil([&] { return pace->refusalsInWindow(QString::fromLatin1(source)) == guesses + 1; }));
        QCOMPARE(pace->lastDelayMs(QString::fromLatin1(source)), kPacedBoundMs);
        // Its check's place stays taken while its refusal waits.
        QCOMPARE(pace->placesTaken(QString::fromLatin1(source)), 1);
        QVERIFY(sendGuess(*rightOne, road, user, right, domain));
        QByteArray outcome;
        QVERIFY(waitUntil([&] { return !(outcome = outcomeNow(*rightOne)).isEmpty(); }, 60000));
        QCOMPARE(outcome, QByteArray("success"));
        QVERIFY(sendGuess(*elsewhere, road, user, QStringLiteral("elsewhere"), domain));
        QVERIFY(waitUntil([&] { return !(outcome = outcomeNow(*elsewhere)).isEmpty(); }, 60000));
        QCOMPARE(outcome, QByteArray("not-authorized"));
        QCOMPARE(pace->lastDelayMs(QString::fromLatin1(other)), 0);
        QVERIFY2(outcomeNow(*waiting).isEmpty(), "the refusal that waits came before the others' answers");
        QVERIFY(waitUntil([&] { return !(outcome = outcomeNow(*waiting)).isEmpty(); }, 60000));
        QCOMPARE(outcome, QByteArray("not-authorized"));

        // The address is named once in the window.
        QCOMPARE(log.count(QStringLiteral("logins from %1 refused").arg(QString::fromLatin1(source))), 1);
        QCOMPARE(log.count(QStringLiteral("logins from %1 refused").arg(QString::fromLatin1(other))), 0);
    }

    // Streams of one address that each guess at once (a guesser need not
    // wait for a refusal: a right password would be answered at once): a
    // check takes one of its account's places at the address until it is
    // answered, and one of the address's, so no more checks of one account
    // run at once than it has places, nor of all accounts of the address
    // than the address has; the others wait for one. Another account of
    // the address is checked meanwhile where the address has room, and
    // another address's logins are not held up.
    void aCrowdOfGuessesWaitsForPlaces_data()
    {
        QTest::addColumn<int>("accounts"); // the crowd guesses this many, in turn
        QTest::addColumn<int>("checked");  // checks of the crowd at once
        QTest::addColumn<QByteArray>("source");
        QTest::newRow("one account") << 1 << int(SLoginPace::kPlaces) << QByteArray("127.0.0.21");
        QTest::newRow("many accounts") << SLoginPace::kAddressPlaces + 6 << int(SLoginPace::kAddressPlaces)
                                       << QByteArray("127.0.0.22");
    }
    void aCrowdOfGuessesWaitsForPlaces()
    {
        QFETCH(int, accounts);
        QFETCH(int, checked);
        QFETCH(QByteArray, source);
        const QString address = QString::fromLatin1(source);
        const QString domain = m_paced->domain();
        SLoginPace *pace = m_paced->server()->loginPace();
        LogCapture log(LogCapture::PassOn);
        // Every look-up waits on the table meanwhile.
        TableLock lock(m_paced->database().name(), QStringLiteral("user_tb"), 60000);
        QVERIFY(lock.waitLocked());
        QList<RawClient *> crowd;
        auto cleanup = qScopeGuard([&] { qDeleteAll(crowd); });
        const int size = checked + 6;
        for (int i = 0; i < size; ++i) {
            crowd << new RawClient;
            QVERIFY(openFrom(*crowd.last(), m_paced, source));
            const QString name = accounts == 1 ? QStringLiteral("ghost") : QStringLiteral("ghost%1").arg(i % accounts);
            QVERIFY(sendGuess(*crowd.last(), QStringLiteral("PLAIN"), name, QStringLiteral("guess"), domain));
        }
        const auto checksBegun = [&] { return log.count(QStringLiteral("received password request :  \"ghost")); };
        QVERIFY(waitUntil([&] { return checksBegun() >= checked; }));
        // Another address is checked meanwhile, and where the crowd guesses
        // one account, another account of the same address.
        RawClient other;
        QVERIFY(openFrom(other, m_paced, "127.0.0.121"));
        QVERIFY(sendGuess(other, QStringLiteral("PLAIN"), QStringLiteral("gus"), QStringLiteral("pw"), domain));
        RawClient neighbour;
        QVERIFY(openFrom(neighbour, m_paced, source));
        QVERIFY(sendGuess(neighbour, QStringLiteral("PLAIN"), QStringLiteral("vic"), QStringLiteral("vic-pw"), domain));
        QVERIFY(waitUntil([&] { return log.count(QStringLiteral("received password request :  \"gus@")) > 0; }));
        if (accounts == 1)
            QVERIFY(waitUntil([&] { return log.count(QStringLiteral("received password request :  \"vic@")) > 0; }));
        QCOMPARE(checksBegun(), checked);
        QCOMPARE(pace->placesTaken(address), accounts == 1 ? checked + 1 : checked);
        if (accounts == 1) {
            const QString key = SLoginPace::accountKey(QStringLiteral("ghost@") + domain);
            QCOMPARE(pace->placesTaken(address, key), checked);
            QCOMPARE(pace->waiting(address, key), size - checked);
        }
        lock.release();
        // Each is answered in the end.
        QVERIFY(waitUntil([&] {
            for (RawClient *raw : crowd)
                if (outcomeNow(*raw).isEmpty())
                    return false;
            return true;
        }, 120000));
        for (RawClient *raw : crowd)
            QCOMPARE(outcomeNow(*raw), QByteArray("not-authorized"));
        QCOMPARE(checksBegun(), size);
        for (RawClient *raw : {&other, &neighbour}) {
            QByteArray outcome;
            QVERIFY(waitUntil([&] { return !(outcome = outcomeNow(*raw)).isEmpty(); }, 60000));
            QCOMPARE(outcome, QByteArray("success"));
        }
    }

    // A refused guess costs only its guesser: while a crowd of streams of
    // one address guesses the passwords of other accounts, each guessing
    // again as soon as it is refused, a right password of another account
    // from that address is checked at once, not after the guesses that
    // wait; the guesses still wait for places. The crowd guesses one
    // account, one account spelled in ways the database takes for one
    // name, or several accounts, which fill the address's places: the
    // right one is handed the next place then. The database is held up
    // while the right ones come, so that many guesses wait ahead of them
    // in the pace (not merely on the wire) whatever the machine's load.
    void rightLoginAmidGuesses_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QStringList>("guessed"); // the accounts the crowd guesses, in turn
        QTest::addColumn<QByteArray>("source");
        // The crowd has guessed its first round, each stream refused once,
        // before the right ones come (else the crowd's places and the
        // guesses that wait for them are enough).
        QTest::addColumn<bool>("refusedOnce");
        QTest::newRow("PLAIN") << "PLAIN" << QStringList{"vic"} << QByteArray("127.0.0.31") << false;
        QTest::newRow("DIGEST-MD5") << "DIGEST-MD5" << QStringList{"vic"} << QByteArray("127.0.0.32") << false;
        QTest::newRow("PLAIN, one account spelled anew")
            << "PLAIN" << QStringList{"Vic", "vic ", QString::fromUtf8("v\u00eec"), "VIC  ", QString::fromUtf8("V\u00cdC")}
            << QByteArray("127.0.0.33") << true; // no spelling but the stored one is an account
        QTest::newRow("PLAIN, several accounts")
            << "PLAIN" << QStringList{"vic", "wes", "xan", "yul", "zed"} << QByteArray("127.0.0.34") << false;
        // Names of no account, one a stream: more than the address has
        // places. They have no password to guess, and hold no place once
        // they are answered; what sets them behind a till is that their
        // streams were refused before.
        QStringList nobody;
        for (int i = 0; i < 160; ++i)
            nobody << QStringLiteral("nobody%1").arg(i);
        QTest::newRow("PLAIN, a name of no account a stream") << "PLAIN" << nobody << QByteArray("127.0.0.35") << true;
        QTest::newRow("DIGEST-MD5, a name of no account a stream")
            << "DIGEST-MD5" << nobody << QByteArray("127.0.0.36") << true;
    }
    void rightLoginAmidGuesses()
    {
        QFETCH(QString, road);
        QFETCH(QStringList, guessed);
        QFETCH(QByteArray, source);
        QFETCH(bool, refusedOnce);
        const QString domain = m_paced->domain();
        SLoginPace *pace = m_paced->server()->loginPace();
        LogCapture log;
        const int crowd = 160;
        std::vector<std::unique_ptr<Guesser>> guessers;
        for (int i = 0; i < crowd; ++i) {
            guessers.push_back(std::make_unique<Guesser>());
            Guesser &g = *guessers.back();
            g.user = guessed.at(i % guessed.size());
            QVERIFY(openFrom(g.raw, m_paced, source));
            g.read = g.raw.received().size();
            sendNext(g, road);
        }
        const auto stepAll = [&] {
            for (auto &g : guessers)
                step(*g, road, domain);
        };
        const auto checksOf = [](const QStringList &lines, int from, int to, bool right) {
            int n = 0;
            for (int i = from; i < to; ++i)
                if (lines.at(i).startsWith(QLatin1String("received password request"))
                    && lines.at(i).contains(QLatin1String("\"gus@")) == right)
                    ++n;
            return n;
        };
        const auto guessesSent = [&] {
            int n = 0;
            for (auto &g : guessers)
                n += g->sent;
            return n;
        };
        // Until the refusals wait their longest and a crowd of guesses
        // waits for places (sent, their checks not begun), or where the
        // row says so, every stream was refused once.
        QVERIFY(waitUntil([&] {
            stepAll();
            const QStringList lines = LogCapture::lines();
            const int checked = checksOf(lines, 0, lines.size(), false);
            if (pace->lastDelayMs(QString::fromLatin1(source)) != kPacedBoundMs)
                return false;
            if (refusedOnce)
                return std::all_of(guessers.begin(), guessers.end(), [](const auto &g) { return g->refusals > 0; });
            return guessesSent() - checked >= 4 * SLoginPace::kPlaces;
        }, 60000));

        // Look-ups wait on the table from now: the checks that hold places
        // keep them, and the guesses sent meanwhile wait for one (what a
        // slow database makes of the crowd), many of them.
        const QString address = QString::fromLatin1(source);
        TableLock lock(m_paced->database().name(), QStringLiteral("user_tb"), 60000);
        QVERIFY(lock.waitLocked());
        QVERIFY(waitUntil([&] {
            stepAll();
            return pace->waiting(address) >= 4 * SLoginPace::kPlaces;
        }, 60000));

        // Three right logins of another account: each check waits for a
        // place, or (where the crowd leaves the address room) has begun.
        std::vector<std::unique_ptr<Guesser>> right;
        for (int i = 0; i < 3; ++i) {
            right.push_back(std::make_unique<Guesser>());
            Guesser &g = *right.back();
            g.user = QStringLiteral("gus");
            g.password = QStringLiteral("pw");
            g.right = true;
            QVERIFY(openFrom(g.raw, m_paced, source));
            g.read = g.raw.received().size();
        }
        const int sentAt = LogCapture::lines().size();
        for (auto &g : right)
            sendNext(*g, road);
        const QString gus = SLoginPace::accountKey(QStringLiteral("gus@") + domain);
        QVERIFY(waitUntil([&] {
            stepAll();
            for (auto &g : right)
                step(*g, road, domain);
            const QStringList lines = LogCapture::lines();
            return checksOf(lines, sentAt, lines.size(), true) + pace->waiting(address, gus) == 3;
        }, 60000));
        const int waitingAhead = pace->waiting(address);
        const int releasedAt = LogCapture::lines().size();
        lock.release();
        QVERIFY(waitUntil([&] {
            stepAll();
            for (auto &g : right)
                step(*g, road, domain);
            return std::all_of(right.begin(), right.end(), [](const auto &g) { return g->loggedIn; });
        }, 60000));
        // Their checks began before the guesses that waited: fewer guesses
        // were checked first than one account has places, while those
        // waiting ahead were many times that.
        const QStringList lines = LogCapture::lines();
        QCOMPARE(checksOf(lines, sentAt, lines.size(), true), 3);
        int lastRight = releasedAt;
        for (int i = releasedAt; i < lines.size(); ++i)
            if (checksOf(lines, i, i + 1, true) > 0)
                lastRight = i;
        const int before = checksOf(lines, releasedAt, lastRight, false);
        QVERIFY2(before < SLoginPace::kPlaces,
                 qPrintable(QStringLiteral("%1 guesses checked first, of %2 waiting").arg(before).arg(waitingAhead)));
    }

    // A login place is the password check's alone: DIGEST-MD5 answers a
    // right password with its proof (`rspauth`) and succeeds only on the
    // client's last, empty response. A host of one address leaves every
    // place of two accounts' worth of such logins there unfinished (all the
    // address has); a right login of a third account from that address is
    // checked while they stay unfinished, not once login_timeout closes
    // them, and they still complete when their last step comes.
    void unfinishedRightLoginsHoldNoPlace_data()
    {
        QTest::addColumn<QString>("road"); // of the third account's login
        QTest::addColumn<QByteArray>("source");
        QTest::newRow("PLAIN") << "PLAIN" << QByteArray("127.0.0.41");
        QTest::newRow("DIGEST-MD5") << "DIGEST-MD5" << QByteArray("127.0.0.42");
    }
    void unfinishedRightLoginsHoldNoPlace()
    {
        QFETCH(QString, road);
        QFETCH(QByteArray, source);
        const QString address = QString::fromLatin1(source);
        const QString domain = m_paced->domain();
        SLoginPace *pace = m_paced->server()->loginPace();
        LogCapture log;
        std::vector<std::unique_ptr<RawClient>> unfinished;
        for (int i = 0; i < SLoginPace::kAddressPlaces; ++i) {
            const QString user = i < SLoginPace::kPlaces ? QStringLiteral("wes") : QStringLiteral("xan");
            unfinished.push_back(std::make_unique<RawClient>());
            QVERIFY(openFrom(*unfinished.back(), m_paced, source));
            QVERIFY(sendGuess(*unfinished.back(), QStringLiteral("DIGEST-MD5"), user, user + QStringLiteral("-pw"), domain));
        }
        // Each has the server's proof, and sends nothing more.
        QVERIFY(waitUntil([&] {
            return std::all_of(unfinished.begin(), unfinished.end(), [](const auto &raw) {
                raw->readMore();
                return raw->received().contains("</challenge>");
            });
        }, 60000));

        RawClient third;
        QVERIFY(openFrom(third, m_paced, source));
        QVERIFY(sendGuess(third, road, QStringLiteral("vic"), QStringLiteral("vic-pw"), domain));
        // Its check began while they were all there, unfinished (not once
        // login_timeout closed the first of them), and it got in.
        const auto firstLine = [](const QStringList &lines, const QString &text, const QString &also) {
            for (int i = 0; i < lines.size(); ++i)
                if (lines.at(i).contains(text) && lines.at(i).contains(also))
                    return i;
            return int(lines.size());
        };
        const QString closing = QStringLiteral("closing a stream without login");
        const QString checking = QStringLiteral("received password request :  \"vic@");
        QVERIFY(waitUntil([&] {
            const QStringList lines = LogCapture::lines();
            return firstLine(lines, checking, QString()) < lines.size() || firstLine(lines, closing, address) < lines.size();
        }, 60000));
        const QStringList lines = LogCapture::lines();
        const int closed = firstLine(lines, closing, address);
        QVERIFY2(firstLine(lines, checking, QString()) < closed,
                 qPrintable(QStringLiteral("the check of vic had not begun when an unfinished login was closed: %1")
                                .arg(lines.value(closed))));
        QByteArray answer;
        QVERIFY(waitUntil([&] { return !(answer = outcomeNow(third)).isEmpty(); }, 60000));
        QCOMPARE(answer, QByteArray("success"));
        for (const auto &raw : unfinished) {
            QVERIFY(raw->readMore());
            QVERIFY2(!raw->received().contains("<success") && !raw->received().contains("<failure"),
                     raw->received().constData());
        }
        QCOMPARE(pace->placesTaken(address), 0);

        // Their last step, late: each gets in.
        for (const auto &raw : unfinished) {
            QVERIFY(raw->waitFor("</challenge>"));
            raw->send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
        }
        for (const auto &raw : unfinished)
            QCOMPARE(outcome(*raw), QByteArray("success"));
        QCOMPARE(pace->placesTaken(address), 0);
    }

    // What the pace keeps is bounded: a flood of addresses, each refused,
    // keeps no more than its bound; an address holding a place is kept. An
    // account is kept only while it holds a place or a check of it waits.
    void paceKeepsABoundedRecord()
    {
        SLoginPace pace;
        pace.setMostDelayMs(4000);
        QVERIFY(pace.take(QStringLiteral("10.9.9.9"), QStringLiteral("A")));
        for (int i = 0; i < SLoginPace::kMostAddresses * 3; ++i)
            pace.refused(QStringLiteral("10.%1.%2.%3").arg(i >> 16 & 255).arg(i >> 8 & 255).arg(i & 255), QString(), false);
        QVERIFY2(pace.addressesKept() <= SLoginPace::kMostAddresses + 1, qPrintable(QString::number(pace.addressesKept())));
        QCOMPARE(pace.placesTaken(QStringLiteral("10.9.9.9")), 1);
        // One address's many refusals stay counted while others come.
        for (int i = 0; i < SLoginPace::kFreeRefusals + 1; ++i)
            pace.refused(QStringLiteral("10.8.8.8"), QString(), false);
        QVERIFY(pace.lastDelayMs(QStringLiteral("10.8.8.8")) > 0);
        // Checks of ever new accounts at one address, answered (a success,
        // a refusal without a wait, a check whose stream went while it
        // waited) and at once: their accounts go.
        const QString address = QStringLiteral("10.7.7.7");
        QObject context;
        pace.setMostDelayMs(0);
        for (int i = 0; i < 100000; ++i) {
            const QString account = QStringLiteral("guess%1").arg(i);
            QVERIFY(pace.take(address, account));
            if (i % 2)
                pace.release(address, account);
            else
                pace.refused(address, account, true);
        }
        for (int i = 0; i < SLoginPace::kAddressPlaces; ++i)
            QVERIFY(pace.take(address, QStringLiteral("holder%1").arg(i)));
        for (int i = 0; i < 1000; ++i) {
            pace.whenFree(address, QStringLiteral("waiter%1").arg(i), 0, &context, [] {});
            pace.stopWaiting(address, QStringLiteral("waiter%1").arg(i), &context);
        }
        {
            QObject gone;
            for (int i = 0; i < 1000; ++i)
                pace.whenFree(address, QStringLiteral("gone%1").arg(i), 0, &gone, [] { QFAIL("handed to a check gone"); });
        }
        for (int i = 0; i < SLoginPace::kAddressPlaces; ++i)
            pace.release(address, QStringLiteral("holder%1").arg(i));
        QCOMPARE(pace.placesTaken(address), 0);
        QCOMPARE(pace.accountsKept(), 1); // 10.9.9.9's
        // An IPv6 host's addresses count as one network; IPv4 as itself,
        // however it is written.
        QCOMPARE(SLoginPace::addressKey(QHostAddress(QStringLiteral("2001:db8:1:2:aaaa::1"))),
                 SLoginPace::addressKey(QHostAddress(QStringLiteral("2001:db8:1:2:bbbb::2"))));
        QVERIFY(SLoginPace::addressKey(QHostAddress(QStringLiteral("2001:db8:1:3::1")))
                != SLoginPace::addressKey(QHostAddress(QStringLiteral("2001:db8:1:2::1"))));
        QCOMPARE(SLoginPace::addressKey(QHostAddress(QStringLiteral("::ffff:127.0.0.2"))), QStringLiteral("127.0.0.2"));
    }

    // Who gets a place: an account takes at most its share, the address at
    // most its own; once the address is full, a place given back goes to
    // the check whose stream was refused the fewest times, of those to the
    // account that holds the fewest, then to the one waiting longest; an
    // account's own checks in their order.
    void paceHandsPlacesToTheFewest()
    {
        SLoginPace pace;
        const QString address = QStringLiteral("10.5.5.5");
        QObject context;
        QStringList handed;
        const auto wait = [&](const QString &account, const QString &check, int refusals = 0) {
            QVERIFY(!pace.take(address, account));
            pace.whenFree(address, account, refusals, &context, [&handed, check] { handed << check; });
        };
        for (int i = 0; i < SLoginPace::kPlaces; ++i)
            QVERIFY(pace.take(address, QStringLiteral("A")));
        wait(QStringLiteral("A"), QStringLiteral("A1"));
        // Another account is not held up by A's.
        for (int i = 0; i < SLoginPace::kAddressPlaces - SLoginPace::kPlaces - 1; ++i)
            QVERIFY(pace.take(address, QStringLiteral("B")));
        QVERIFY(pace.take(address, QStringLiteral("C")));
        QCOMPARE(pace.placesTaken(address), int(SLoginPace::kAddressPlaces));
        // The address is full.
        wait(QStringLiteral("B"), QStringLiteral("B1"));
        wait(QStringLiteral("A"), QStringLiteral("A2"));
        wait(QStringLiteral("D"), QStringLiteral("D1"));
        wait(QStringLiteral("D"), QStringLiteral("D2"));
        QCOMPARE(pace.waiting(address, QStringLiteral("D")), 2);
        pace.release(address, QStringLiteral("A"));
        QCOMPARE(handed, QStringList{"D1"});
        pace.release(address, QStringLiteral("B"));
        // D holds one now, C one: D's next goes before B's and A's.
        QCOMPARE(handed, (QStringList{"D1", "D2"}));
        pace.release(address, QStringLiteral("C"));
        QCOMPARE(handed, (QStringList{"D1", "D2", "B1"}));
        pace.release(address, QStringLiteral("D"));
        QCOMPARE(handed, (QStringList{"D1", "D2", "B1", "A1"}));
        QCOMPARE(pace.placesTaken(address, QStringLiteral("A")), int(SLoginPace::kPlaces));
        // A's next waits for one of A's own, though the address has room.
        pace.release(address, QStringLiteral("D"));
        QCOMPARE(handed.size(), 4);
        pace.release(address, QStringLiteral("A"));
        QCOMPARE(handed, (QStringList{"D1", "D2", "B1", "A1", "A2"}));

        // Full again (A and B hold 31, D one). A stream refused again and
        // again waits behind a first try, though it waited longer and its
        // account holds none while the first try's holds one; of two first
        // tries, the account that holds fewer goes first.
        QVERIFY(pace.take(address, QStringLiteral("D")));
        QCOMPARE(pace.placesTaken(address), int(SLoginPace::kAddressPlaces));
        handed.clear();
        wait(QStringLiteral("made-up1"), QStringLiteral("M1"), 3);
        wait(QStringLiteral("made-up2"), QStringLiteral("M2"), 1);
        wait(QStringLiteral("till"), QStringLiteral("T1"));
        wait(QStringLiteral("till"), QStringLiteral("T2"));
        wait(QStringLiteral("other till"), QStringLiteral("O1"));
        for (const char *holder : {"A", "D", "B", "B", "B"})
            pace.release(address, QLatin1String(holder));
        QCOMPARE(handed, (QStringList{"T1", "O1", "T2", "M2", "M1"}));
    }

    // The pace's account key never tells apart two names the database takes
    // for one (it gives each character one weight): no spelling of an
    // account gets places of its own. Every character of the plane, by the
    // database's own weights; and names found by the look-up's comparison.
    void accountKeyJoinsWhatTheDatabaseJoins()
    {
        QString all;
        for (uint c = 1; c < 0x10000; ++c)
            if (!QChar::isSurrogate(c))
                all += QChar(c);
        // A part at a time: the driver takes the result's size from the
        // statement, not from the value bound.
        QString weights;
        for (int from = 0; from < all.size(); from += 256)
            weights += m_paced->database()
                           .scalar(QStringLiteral("SELECT CAST(%1 AS CHAR(1024))").arg(ZVSql::nameKey(QStringLiteral("?"))),
                                   {all.mid(from, 256)})
                           .toString();
        QCOMPARE(weights.size(), all.size() * 4);
        QHash<QString, QString> keyOfWeight;
        int groups = 0;
        for (int i = 0; i < all.size(); ++i) {
            const QString weight = weights.mid(i * 4, 4);
            const QString key = SLoginPace::accountKey(all.mid(i, 1));
            const auto it = keyOfWeight.constFind(weight);
            if (it == keyOfWeight.cend()) {
                keyOfWeight.insert(weight, key);
                ++groups;
                continue;
            }
            QVERIFY2(*it == key, qPrintable(QStringLiteral("U+%1 has the weight %2 of another key")
                                                .arg(all.at(i).unicode(), 4, 16, QLatin1Char('0'))
                                                .arg(weight)));
        }
        QVERIFY(groups > 60000);
        const QString stored = QStringLiteral("vic@") + m_paced->domain();
        const QString key = SLoginPace::accountKey(stored);
        for (const QString &name : {QStringLiteral("Vic@"), QStringLiteral("VIC@"), QString::fromUtf8("v\u00eec@"),
                                    QString::fromUtf8("V\u00cd\u00c7@"), QString::fromUtf8("v\u0131c@")}) {
            for (const QString &end : {QString(), QStringLiteral(" "), QStringLiteral("   ")}) {
                const QString spelled = name + m_paced->domain() + end;
                QCOMPARE(m_paced->database().count(QStringLiteral("user_tb"), QStringLiteral("gid = ?"), {spelled}), 1);
                QCOMPARE(SLoginPace::accountKey(spelled), key);
            }
        }
        QCOMPARE(SLoginPace::accountKey(QString::fromUtf8("stra\u00dfe")), SLoginPace::accountKey(QStringLiteral("STRASE")));
        // Other names keep keys of their own; a name longer than any stored
        // one is counted by its start.
        QVERIFY(SLoginPace::accountKey(QStringLiteral("vic2@zorvik")) != key);
        QVERIFY(SLoginPace::accountKey(QStringLiteral(" vic@zorvik")) != key);
        QCOMPARE(SLoginPace::accountKey(QString(1000, QLatin1Char('x'))).size(), int(SLoginPace::kAccountChars));
    }

    // A row encrypted under another key does not decrypt to a usable password.
    void passwordUnderAnotherKeyIsRefused()
    {
        QVERIFY(m_strict->database().exec("INSERT INTO user_tb (gid, password) VALUES (?, AES_ENCRYPT(?, ?))",
                                          {"fay@zorvik", "fay-pw", "an_opaque_phrase_for_pwd"}));
        TestStation station;
        QVERIFY(!station.login("fay", m_strict->domain(), "fay-pw", m_strict->port()));
    }
};

QTEST_GUILESS_MAIN(TestLogin)
#include "tst_login.moc"
