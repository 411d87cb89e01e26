// Logins over loopback: the strict checker against the stored, encrypted
// passwords (PLAIN and DIGEST-MD5), and the permissive checker.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

#include "rawclient.h"
#include "rawstream.h"
#include "server/inbandserver.h"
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
        raw.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='DIGEST-MD5'/>");
        if (!raw.waitFor("<challenge") || !raw.waitFor(">"))
            return "no challenge";
        if (!waitUntil([&] { raw.readMore(); return raw.received().contains("</challenge>"); }))
            return "no challenge";
        const QByteArray challenge = QByteArray::fromBase64(raw.received().left(raw.received().indexOf("</challenge>")));
        raw.waitFor("</challenge>");
        const QRegularExpressionMatch nonce = QRegularExpression(QStringLiteral("nonce=\"([^\"]*)\""))
                                                  .match(QString::fromLatin1(challenge));
        if (!nonce.hasMatch())
            return "no nonce in " + challenge;
        const QByteArray n = nonce.captured(1).toLatin1(), cnonce = "c0ffee4711", nc = "00000001",
                         uri = "xmpp/" + realm.toUtf8();
        auto md5 = [](const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Md5); };
        const QByteArray a1 = md5(user.toUtf8() + ':' + realm.toUtf8() + ':' + password.toUtf8()) + ':' + n + ':' + cnonce;
        const QByteArray a2 = "AUTHENTICATE:" + uri;
        const QByteArray response =
            md5(md5(a1).toHex() + ':' + n + ':' + nc + ':' + cnonce + ":auth:" + md5(a2).toHex()).toHex();
        const QByteArray message = "username=\"" + user.toUtf8() + "\",realm=\"" + realm.toUtf8() + "\",nonce=\"" + n
            + "\",cnonce=\"" + cnonce + "\",nc=" + nc + ",qop=auth,digest-uri=\"" + uri + "\",response=" + response
            + ",charset=utf-8";
        raw.send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + message.toBase64() + "</response>");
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
    TestServer *m_strict = nullptr;
    TestServer *m_free = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_strict = m_strictStores.start(
            StoreTills::Plan().setting(QStringLiteral("password_key"), QStringLiteral("key-of-this-installation")));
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
    }

    void cleanupTestCase()
    {
        m_strictStores.stop();
        m_freeStores.stop();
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
