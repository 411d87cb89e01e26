// Nothing secret reaches the log files: not the password key, not the
// database password, not a password sent at login or stored for an account.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol/zvlog.h"
#include "rawclient.h"
#include "server/inbandserver.h"
#include "testserver.h"
#include "teststation.h"

// Both tests start servers in this process with the log written under a temporary directory, send
// known secrets over client connections, then search the log text for them. The login test keeps
// its servers and log local, while the spelling test shares one server and one log between its
// rows, made by the first row and released in cleanupTestCase. Each test also looks for lines that
// must be there, since an empty log would pass every search for a secret.
class TestSecrets : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    TestServer *m_server = nullptr;
    ZVLog *m_log = nullptr;

    // Flushes the log, then joins the files of the log directory into one text. A file that cannot
    // be opened adds nothing.
    QString logText() const
    {
        ZVLog::flush();
        QString all;
        QDir dir(m_dir.path() + QStringLiteral("/log"));
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

private Q_SLOTS:
    void loginsLeaveNoSecretInTheLog()
    {
        QVERIFY(TestDatabase::available());
        ZVLog::setLogPath(m_dir.path());
        ZVLog log;
        log.setRunning(true);

        QString sentId;
        // Each string takes its own road: the configured key, a right password, a wrong one, one
        // sent to a server with the free checker, one inside the JSON user name, and one sent
        // beside such a name.
        const QStringList secrets{"k3y-of-the-shop", "anna-secret-pw", "wrong-secret-pw", "free-secret-pw",
                                  "oob-member-secret", "oob-sent-secret"};
        {
            TestServer::Options o;
            o.outOfBand = true;
            o.extra.insert("password_key", "k3y-of-the-shop");
            TestServer server(o);
            QVERIFY(server.isStarted());
            QVERIFY(server.createAccount("anna", "anna-secret-pw"));

            // The stations are declared after the server, so they are gone before it is destroyed
            // at the end of the block.
            TestStation good;
            QVERIFY(good.login("anna", server.domain(), "anna-secret-pw", server.port()));
            TestStation digest;
            QVERIFY(digest.login("anna", server.domain(), "anna-secret-pw", server.port(), "DIGEST-MD5"));
            TestStation bad;
            QVERIFY(!bad.login("anna", server.domain(), "wrong-secret-pw", server.port()));
            QVERIFY(!bad.login("anna", server.domain(), "wrong-secret-pw", server.port(), "DIGEST-MD5"));
            good.request("<iq type='get'><query xmlns='urn:xmpp:zvsearch' search='ann'/></iq>");
            // The id is taken from the reply, so that the log line of this very answer can be
            // looked up below.
            sentId = digest.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute(QStringLiteral("id"));

            TestStation oob;
            // The password travels inside the user name here and the password field stays empty,
            // so a log line quoting only the name would already give it away.
            QVERIFY(oob.login("{\"NAME\":\"otto\",\"password\":\"oob-member-secret\"}", server.domain(), QString(),
                              server.outOfBandPort()));
            oob.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
            TestStation oobBad;
            QVERIFY(!oobBad.login("{\"NAME\":\"otto\"}", server.domain(), "oob-sent-secret", server.outOfBandPort()));
        }
        {
            TestServer::Options o;
            o.freeChecker = true;
            TestServer server(o);
            QVERIFY(server.isStarted());
            // No account "zed" is created on this server; the login passes through the free
            // checker alone.
            TestStation any;
            QVERIFY(any.login("zed", server.domain(), "free-secret-pw", server.port()));
        }
        // The log runs until both servers are destroyed, so lines written during their shutdown
        // are searched too.
        log.setRunning(false);

        const QString text = logText();
        // The log did record the logins.
        QVERIFY(text.contains(QStringLiteral("received password request")));
        QVERIFY(text.contains(QStringLiteral("inside server")));
        // And what the server sent, as the station received it.
        QVERIFY(!sentId.isEmpty());
        // Both marks must stand on one line: the id alone could also come from the line of the
        // received request.
        bool sentLine = false;
        for (const QString &line : text.split(QLatin1Char('\n')))
            sentLine = sentLine || (line.contains(QStringLiteral(" SENT <iq")) && line.contains(QStringLiteral("id=\"%1\"").arg(sentId)));
        QVERIFY(sentLine);
        for (const QString &secret : secrets)
            QVERIFY2(!text.contains(secret), qPrintable(secret));
        // An empty string is found in every text and a very short one may match by chance, so a
        // database password under four characters is not searched for.
        if (TestDatabase::password().size() >= 4)
            QVERIFY2(!text.contains(TestDatabase::password()), "database password");
        // Nor the PLAIN credentials in their base64 form.
        const QByteArray plain = QByteArray("\0anna\0anna-secret-pw", 20).toBase64();
        // The length 20 given above (1 + 4 + 1 + 14) keeps the NUL separators; without it the
        // array would end at the leading NUL.
        QVERIFY(!text.contains(QString::fromLatin1(plain)));
    }

    // The login token, and a password in a registration, in every XML
    // spelling a client may choose: none reaches the log, in clear or in
    // base64, whatever the prefix, CDATA, character references or the cut
    // between two reads.
    void spellingsLeaveNoSecretInTheLog_data()
    {
        QTest::addColumn<bool>("outOfBand");
        QTest::addColumn<QByteArray>("headerMore"); // more on the stream header
        QTest::addColumn<QByteArrayList>("writes"); // after the header, each in its own read
        QTest::addColumn<QByteArrayList>("secrets");
        const QByteArray sasl = "urn:ietf:params:xml:ns:xmpp-sasl";
        // The 23 bytes are NUL, 4 for the name, NUL and 17 for the password; in base64 they make
        // 32 characters, so each half below has 16.
        const QByteArray token = QByteArray("\0anna\0spelled-secret-pw", 23).toBase64();
        const QByteArray half1 = token.left(token.size() / 2);
        const QByteArray half2 = token.mid(token.size() / 2);
        QByteArray references;
        // Every character becomes a hexadecimal reference: the token's first letter, A, turns into
        // &#x41;.
        for (const char c : token)
            references += "&#x" + QByteArray::number(uchar(c), 16) + ';';
        // The halves are searched for on their own, because a log that hides only one side of a
        // split token would still pass a search for the whole.
        const QByteArrayList plain{token, "spelled-secret-pw", half1, half2};
        QTest::newRow("prefix on the element")
            << false << QByteArray()
            << QByteArrayList{"<s:auth xmlns:s='" + sasl + "' mechanism='PLAIN'>" + token + "</s:auth>"} << plain;
        // The element itself does not show its namespace here; it is known only from the stream
        // header.
        QTest::newRow("prefix declared on the header")
            << false << " xmlns:s='" + sasl + "'"
            << QByteArrayList{"<s:auth mechanism='PLAIN'>" + token + "</s:auth>"} << plain;
        QTest::newRow("CDATA") << false << QByteArray()
                               << QByteArrayList{"<auth xmlns='" + sasl + "' mechanism='PLAIN'><![CDATA[" + token
                                                 + "]]></auth>"}
                               << plain;
        // The token never stands in one piece on the wire, so its parts are searched for: 12
        // characters inside the CDATA and 16 after it. The first four are too few to tell from
        // chance.
        QTest::newRow("CDATA in the middle")
            << false << QByteArray()
            << QByteArrayList{"<auth xmlns='" + sasl + "' mechanism='PLAIN'>" + half1.left(4) + "<![CDATA["
                              + half1.mid(4) + "]]>" + half2 + "</auth>"}
            << QByteArrayList{half1.mid(4), half2, "spelled-secret-pw"};
        // The first 40 characters cover six whole references of six characters and part of the
        // seventh, so a partly hidden token is found as well.
        QTest::newRow("character references")
            << false << QByteArray()
            << QByteArrayList{"<auth xmlns='" + sasl + "' mechanism='PLAIN'>" + references + "</auth>"}
            << QByteArrayList{references, references.left(40), "spelled-secret-pw"};
        QTest::newRow("space in the end tag")
            << false << QByteArray()
            << QByteArrayList{"<auth xmlns='" + sasl + "' mechanism='PLAIN'>" + token + "</auth\n>"} << plain;
        QTest::newRow("split across reads")
            << false << QByteArray()
            << QByteArrayList{"<auth xmlns='" + sasl + "' mechanism='PLAIN'>" + half1, half2 + "</auth>"} << plain;
        QTest::newRow("prefix and CDATA split across reads")
            << false << QByteArray()
            << QByteArrayList{"<x:auth xmlns:x='" + sasl + "' mechanism='PLAIN'><![CDATA[" + half1,
                              half2 + "]]></x:auth>"}
            << plain;
        const QByteArray response = QByteArray("username=\"anna\",response=6d1s6w4dfrx1dzbkzt9vgbnfsvo").toBase64();
        QTest::newRow("response with a prefix")
            << false << QByteArray()
            << QByteArrayList{"<auth xmlns='" + sasl + "' mechanism='DIGEST-MD5'/>",
                              "<r:response xmlns:r='" + sasl + "'><![CDATA[" + response + "]]></r:response>"}
            << QByteArrayList{response, "6d1s6w4dfrx1dzbkzt9vgbnfsvo"};
        // The 50 bytes are a NUL, 48 characters of JSON and a NUL: the JSON stands as the user
        // name, followed by an empty password.
        const QByteArray registration
            = QByteArray("\0{\"NAME\":\"otto\",\"password\":\"registration-secret\"}\0", 50).toBase64();
        QTest::newRow("registration login, prefix and CDATA")
            << true << QByteArray()
            << QByteArrayList{"<s:auth xmlns:s='" + sasl + "' mechanism='PLAIN'><![CDATA[" + registration
                              + "]]></s:auth>"}
            << QByteArrayList{registration, "registration-secret"};
        // The cut falls inside the attribute value, so neither read holds the whole passcode.
        QTest::newRow("registration passcode, prefixed and split")
            << true << QByteArray()
            << QByteArrayList{"<iq type='set' id='r1'><query xmlns='urn:xmpp:zvuser' xmlns:u='urn:xmpp:zvuser'>"
                              "<item bjid='new@zorvik' u:passcode = \"regis",
                              "tered-passcode\"/></query></iq>"}
            << QByteArrayList{"tered-passcode", "regis"};
        // Only the first letter is a reference, so the rest reads the same in the raw and in the
        // decoded text and one search covers both.
        QTest::newRow("registration passcode, references")
            << true << QByteArray()
            << QByteArrayList{"<iq type='set' id='r2'><query xmlns='urn:xmpp:zvuser'><item bjid='new@zorvik' "
                              "passcode='&#x72;eferenced-passcode'/></query></iq>"}
            << QByteArrayList{"eferenced-passcode"};
    }
    void spellingsLeaveNoSecretInTheLog()
    {
        QFETCH(bool, outOfBand);
        QFETCH(QByteArray, headerMore);
        QFETCH(QByteArrayList, writes);
        QFETCH(QByteArrayList, secrets);
        if (!m_server) {
            QVERIFY(TestDatabase::available());
            ZVLog::setLogPath(m_dir.path());
            m_log = new ZVLog;
            m_log->setRunning(true);
            TestServer::Options o;
            o.outOfBand = true;
            m_server = new TestServer(o);
            QVERIFY(m_server->isStarted());
            QVERIFY(m_server->createAccount("anna", "spelled-secret-pw"));
        }
        // Earlier rows and the login test write to the same directory, so the length before this
        // client connects marks where its own lines begin.
        const int logged = logText().size();
        RawClient client;
        QVERIFY(client.connectTo(outOfBand ? m_server->outOfBandPort() : m_server->port()));
        client.send(RawClient::header(m_server->domain(), headerMore));
        QVERIFY(client.waitFor("</stream:features>"));
        for (const QByteArray &w : writes) {
            client.send(w);
            // The pause gives each write its own read; sent back to back, the two halves could
            // arrive together and the split rows would test nothing.
            QTest::qWait(150);
        }
        client.waitFor("</", 500);
        client.close();
        QTest::qWait(100);
        // What this row's client brought into the log.
        const QString text = logText().mid(logged);
        QVERIFY(text.contains(QStringLiteral("RECEIVED")));
        for (const QByteArray &secret : secrets)
            QVERIFY2(!text.contains(QString::fromUtf8(secret)), secret.constData());
    }

    void cleanupTestCase()
    {
        // The server goes first, while the log it writes to still exists. Both pointers are null
        // if no row ran.
        delete m_server;
        if (m_log)
            m_log->setRunning(false);
        delete m_log;
    }
};

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
