// Mail through a real SMTP server on loopback (implicit TLS, login), the
// recorded statuses, header and command injection, and store access.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>

#include "messaging/semailhandler.h"
#include "protocol/zvconfig.h"
#include "testcertificate.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

#include <mutex>

namespace {
// What was logged since the test began.
QStringList capturedLines() { return LogCapture::lines(); }

// Builds the set request that most tests here send. The store goes on the query and again on the
// item, so a test that passes a foreign or empty store changes both. The DOM escapes the attribute
// values, which lets the JSON in `message`, full of quotes, be passed as it is.
QString mailXml(const QString &store, const QString &from, const QString &to, const QString &message)
{
    QDomDocument doc;
    QDomElement iq = doc.createElement("iq");
    iq.setAttribute("type", "set");
    QDomElement q = doc.createElement("query");
    q.setAttribute("xmlns", "urn:xmpp:zvemail");
    q.setAttribute("store", store);
    QDomElement item = doc.createElement("item");
    item.setAttribute("from", from);
    item.setAttribute("to", to);
    item.setAttribute("store", store);
    item.setAttribute("message", message);
    // Every request claims a status of its own. The tests compare the answer and the row in
    // email_tb with the status they expect from the server, so a status taken over from the
    // request would show.
    item.setAttribute("status", "FORGED");
    q.appendChild(item);
    iq.appendChild(q);
    return TestStation::toText(iq);
}

// Line breaks inside the values become JSON escapes here. That carries them through the XML
// attribute, where a raw line break would be normalized to a space and the injection cases would
// lose their point.
QString json(const QString &fromName, const QString &toName, const QString &subject, const QString &body)
{
    QJsonObject o{{"FROM_NAME", fromName}, {"TO_NAME", toName}, {"SUBJECT", subject}, {"BODY", body}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A missing query or item yields a null element, whose attribute is an empty string, so a reply
// without items fails the caller's comparison instead of crashing.
QString firstItem(const QDomElement &iq, const QString &attr)
{
    return iq.firstChildElement("query").firstChildElement("item").attribute(attr);
}

// Decodes RFC 2047 encoded words of a header value.
QString decodeWords(const QByteArray &value)
{
    // Joins the decoded words and drops whatever stands between them, including the white space of
    // a folded header. Text outside encoded words is ignored, so a header sent in plain ASCII
    // would give an empty string. Each word is decoded by itself, which needs every word to hold
    // whole UTF-8 characters.
    QString out;
    QRegularExpression re("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
    auto it = re.globalMatch(QString::fromLatin1(value));
    while (it.hasNext())
        out += QString::fromUtf8(QByteArray::fromBase64(it.next().captured(1).toLatin1()));
    return out;
}
}

// Runs one SMTP process and one station server for the whole class. A test sends a request through
// a logged-in station, then checks the reply, the row in email_tb and the files the SMTP process
// wrote. Those files and rows pile up over the tests, so the tests compare against counts taken at
// their own start.
class TestEmail : public QObject
{
    Q_OBJECT
private:
    // Holds the certificate, its key and the `out` directory of received mails; it is removed
    // together with the test object.
    QTemporaryDir m_dir;
    QScopedPointer<LogCapture> m_log;
    QProcess m_smtpd;
    quint16 m_smtpPort = 0;
    std::unique_ptr<StoreTills> m_stores;
    // Borrowed from m_stores, so it must not be used once cleanupTestCase() has reset that.
    TestServer *m_server = nullptr;
    // Serves both sides: the SMTP process presents this certificate and the station server gets it
    // as its CA file, which is how the TLS handshake can be verified without a public authority.
    QString m_cert;

    // The settings of a mail server at `port`; `numbers`: port and time-out
    // written as JSON numbers, not as text.
    TestServer::Options mailOptions(const QString &password, quint16 port, const QString &timeout = "5",
                                    bool numbers = false) const
    {
        TestServer::Options o;
        o.extra = QJsonObject{{"smtp_host", "127.0.0.1"}, {"smtp_port", QString::number(port)},
                              {"smtp_user", "mailer@zorvik.test"}, {"smtp_password", password},
                              {"smtp_ca_file", m_cert}, {"smtp_timeout", timeout}};
        // insert() replaces the text values set above, so a port "2525" becomes the number 2525
        // and a time-out "5" becomes 5; the other settings stay the same.
        if (numbers) {
            o.extra.insert("smtp_port", int(port));
            o.extra.insert("smtp_timeout", timeout.toInt());
        }
        return o;
    }

    // A server that mails through `port`, with the accounts of s1 and s2.
    StoreTills *serverWith(const QString &password, quint16 port, bool numbers = false)
    {
        // The caller owns the result. The outcome of start() is not returned, so callers have to
        // look at QTest::currentTestFailed() before they go on.
        auto *stores = new StoreTills;
        stores->start(StoreTills::Plan().options(mailOptions(password, port, "5", numbers)).accounts({"s1", "s2"}));
        return stores;
    }

    // Reads the directory afresh on each call, sorted by file name. The last entry is the newest
    // mail only as long as the names sort in order of arrival.
    QList<QByteArray> mails() const
    {
        QList<QByteArray> out;
        QDir d(m_dir.path() + "/out");
        for (const QString &n : d.entryList({"*.eml"}, QDir::Files, QDir::Name)) {
            QFile f(d.filePath(n));
            f.open(QIODevice::ReadOnly);
            out << f.readAll();
        }
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Capturing starts before any server does, because passwordNeverLogged() judges everything
        // logged from here on.
        m_log.reset(new LogCapture(LogCapture::PassOn));
        QVERIFY(QDir().mkpath(m_dir.path() + "/out"));
        m_cert = testcert::certPath(m_dir.path());
        const int rc = testcert::make(m_dir.path(), "127.0.0.1");
        QCOMPARE(rc, 0);
        m_smtpPort = TestServer::freePort();
        m_smtpd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter, where python3-aiosmtpd is installed.
        m_smtpd.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {QFINDTESTDATA("smtpd_tls.py"), "127.0.0.1", QString::number(m_smtpPort), m_cert,
                                  m_dir.path() + "/key.pem", m_dir.path() + "/out", "mailer@zorvik.test",
                                  "mail-secret-pw"});
        QVERIFY(m_smtpd.waitForStarted());
        // The process prints "ready" on its standard output. Without this wait the first mail
        // could reach a port on which nothing listens yet.
        QVERIFY(m_smtpd.waitForReadyRead(20000));
        QVERIFY(m_smtpd.readAll().contains("ready"));
        m_stores.reset(serverWith("mail-secret-pw", m_smtpPort));
        m_server = m_stores->server();
        // A failed check inside a helper only leaves the helper, so the failure is picked up here.
        QVERIFY(!QTest::currentTestFailed());
    }

    void cleanupTestCase()
    {
        // The station server goes first, while its mail server still runs, and the log capture
        // last, so that lines written during the shutdown are still captured.
        m_stores.reset();
        m_smtpd.terminate();
        m_smtpd.waitForFinished(5000);
        m_log.reset();
    }

    void mailArrivesWithEnvelopeHeadersAndBody()
    {
        TestStation st;
        QVERIFY(st.login("s1", m_server->domain(), "pw", m_server->port()));
        const QString store = m_server->jid("s1");
        // The body holds a lone dot, which ends the data phase in SMTP, followed by commands, a
        // bare line feed and a non-ASCII letter. Any of them would be damaged or acted on if the
        // body went out unencoded and unstuffed.
        const QString body = QStringLiteral("Line one\r\n.\r\nMAIL FROM:<evil@x>\r\nRCPT TO:<victim@x>\r\nDATA\r\n.\nend é");
        // The line break would start a Bcc header if it were copied into the head. The check
        // further down expects it to be folded into one space.
        const QString subject = QStringLiteral("Hello\r\nBcc: victim@x");
        const int before = mails().size();
        const QDomElement r = st.request(mailXml(store, "shop@zorvik.test", "guest@zorvik.test",
                                                 json("Shop \"A\"", "Guest\r\nCc: x@y", subject, body)),
                                         20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(firstItem(r, "status"), QStringLiteral("SENT"));
        const QString id = firstItem(r, "id");
        QCOMPARE(id.size(), 38);
        QCOMPARE(m_server->database().scalar("SELECT status FROM email_tb WHERE id=?", {id}).toString(),
                 QStringLiteral("SENT"));
        // The SMTP process writes its file on its own time, so the test polls instead of counting
        // at once.
        QVERIFY(waitUntil([&] { return mails().size() == before + 1; }, 5000));
        const QByteArray mail = mails().last();
        QVERIFY(mail.contains("X-Envelope-From: shop@zorvik.test\r\n"));
        QVERIFY(mail.contains("X-Envelope-To: guest@zorvik.test\r\n"));
        const int split = mail.indexOf("\r\n\r\n");
        const QByteArray head = mail.left(split);
        // Only a match at the start of a line is a header of its own; the same words inside the
        // subject or a display name are harmless text.
        QVERIFY(!head.contains("\nBcc:"));
        QVERIFY(!head.contains("\nCc:"));
        // The capture runs across folded lines: a carriage return is accepted only when a line
        // feed and a space follow it, so it stops at the end of the last continuation line.
        QRegularExpression subj("\nSubject: ((?:[^\r]|\r\n )*)");
        QCOMPARE(decodeWords(subj.match(QString::fromLatin1(head)).captured(1).toLatin1()),
                 QStringLiteral("Hello Bcc: victim@x"));
        QVERIFY(head.contains("<shop@zorvik.test>"));
        // The body arrives exactly as written, injected commands as plain text.
        const QByteArray encoded = mail.mid(split + 4).replace("\r\n", "");
        // The body travels as base64 in wrapped lines, so the line breaks are taken out before
        // decoding.
        QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(encoded)), body);
        // Only one mail went out: nothing in the body started a second one.
        QCOMPARE(mails().size(), before + 1);
    }

    // `which` picks the server setup in statuses(): "good" is the shared server, the other values
    // start one of their own.
    void statuses_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::newRow("not json") << "good" << "not json" << "Format Error";
        // Valid JSON, but not an object, so it counts as a format error just like plain text.
        QTest::newRow("array") << "good" << "[1]" << "Format Error";
        // An object may lack all the fields; the mail still goes out.
        QTest::newRow("no body or subject") << "good" << "{}" << "SENT";
        QTest::newRow("port written as a number") << "numbers" << json("a", "b", "s", "b") << "SENT";
        QTest::newRow("refused login") << "badlogin" << json("a", "b", "s", "b") << "FAILED TO LOGIN";
        QTest::newRow("unreachable") << "nohost" << json("a", "b", "s", "b") << "FAILED TO CONNECT TO HOST";
    }
    void statuses()
    {
        QFETCH(QString, which);
        QFETCH(QString, message);
        QFETCH(QString, status);
        // Stays null for "good". Otherwise it keeps the row's own server alive until the function
        // returns.
        std::unique_ptr<StoreTills> own;
        if (which == "badlogin")
            own.reset(serverWith("wrong-pw", m_smtpPort));
        else if (which == "numbers")
            own.reset(serverWith("mail-secret-pw", m_smtpPort, true));
        else if (which == "nohost")
            own.reset(serverWith("mail-secret-pw", TestServer::freePort()));
        if (QTest::currentTestFailed())
            return;
        TestServer *server = own ? own->server() : m_server;
        TestStation st;
        QVERIFY(st.login("s1", server->domain(), "pw", server->port()));
        const QDomElement r = st.request(mailXml(server->jid("s1"), "shop@zorvik.test", "guest@zorvik.test", message), 20000);
        // A mail that could not be sent is still answered with a result: the failure is told by
        // the item's status, and the row in email_tb records the same text.
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(firstItem(r, "status"), status);
        QCOMPARE(server->database().scalar("SELECT status FROM email_tb WHERE id=?", {firstItem(r, "id")}).toString(),
                 status);
    }

    void onlyForOwnStoreAndReadBack()
    {
        TestStation st;
        QVERIFY(st.login("s2", m_server->domain(), "pw", m_server->port()));
        const int rows = m_server->database().count("email_tb");
        const int sent = mails().size();
        // The sender is s2, so naming the store of s1 is refused.
        QDomElement r = st.request(mailXml(m_server->jid("s1"), "a@b.c", "d@e.f", json("a", "b", "c", "d")), 20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = st.request(mailXml(QString(), "a@b.c", "d@e.f", json("a", "b", "c", "d")), 20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("email_tb"), rows);
        // The pause also gives a mail sent by mistake time to arrive before the files are counted.
        QVERIFY(st.receivesNothing(300));
        QCOMPARE(mails().size(), sent);
        // Reading back: the own store's mail yes, another store's no.
        // A mail of s1 on record.
        const QString foreign = QStringLiteral("mail-of-s1");
        // The row is written straight to the database, so reading back does not depend on which
        // tests ran before. IGNORE lets a row with this id stand.
        QVERIFY(m_server->database().exec("INSERT IGNORE INTO email_tb (id, store, from_email, to_email, message, status) "
                                          "VALUES (?, ?, 'a@b.c', 'd@e.f', 'm', 'SENT')", {foreign, m_server->jid("s1")}));
        r = st.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvemail'><item id='%1'/></query></iq>").arg(foreign));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Another store's mail is answered with an empty result, not with an error.
        QVERIFY(zvstanza::items(r).isEmpty());
        TestStation owner;
        QVERIFY(owner.login("s1", m_server->domain(), "pw", m_server->port()));
        r = owner.request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvemail'><item id='%1'/></query></iq>").arg(foreign));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(firstItem(r, "id"), foreign);
        QVERIFY(firstItem(r, "status") != QLatin1String("FORGED"));
    }

    // A request whose query names no store and one of whose rows names none
    // would record a mail that belongs to no one: refused before any mail
    // goes out, nothing recorded.
    void mailThatNamesNoStoreIsRefused()
    {
        TestStation st;
        QVERIFY(st.login("s1", m_server->domain(), "pw", m_server->port()));
        const int rows = m_server->database().count("email_tb");
        const int sent = mails().size();
        // The text is pasted into a double-quoted attribute, so the JSON quotes must be escaped
        // first.
        const QString message = json("a", "b", "c", "d").toHtmlEscaped();
        // The first row names the sender's own store and would do by itself. The second spoils the
        // whole request, so the first must not be sent or recorded either.
        const QDomElement r = st.request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemail'>"
                           "<item from='a@b.c' to='d@e.f' store='%1' message=\"%2\"/>"
                           "<item from='a@b.c' to='g@h.i' message=\"%2\"/></query></iq>")
                .arg(m_server->jid("s1"), message),
            20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(st.receivesNothing(300));
        QCOMPARE(m_server->database().count("email_tb"), rows);
        QCOMPARE(mails().size(), sent);
    }

    // A mail server that takes connections and never answers: each dialogue
    // waits out its time-out. No more than the handler's few threads talk to
    // it at once; the requests beyond wait and are all answered.
    void requestsBeyondThePoolWait()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> taken;
        // Runs whenever the test's waits process events. Taking each socket keeps it open and
        // counts the dialogues begun.
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = silent.nextPendingConnection())
                taken << s;
        });
        StoreTills stores;
        TestServer *server =
            stores.start(StoreTills::Plan().options(mailOptions("mail-secret-pw", silent.serverPort(), "2")).accounts({"s1"}));
        QVERIFY(server);
        TestStation st;
        QVERIFY(st.login("s1", server->domain(), "pw", server->port()));
        // Three rounds for the pool. With four threads, for example, 12 requests would run four at
        // a time, each round lasting about the 2 second time-out, well within the 30 seconds
        // allowed per reply.
        const int requests = 3 * SEmailHandler::kMailThreads;
        QStringList ids;
        for (int i = 0; i < requests; ++i)
            ids << st.sendXml(mailXml(server->jid("s1"), "shop@zorvik.test", "guest@zorvik.test", json("a", "b", "s", "b")));
        // While the first dialogues wait for their time-out, no others start.
        QVERIFY(waitUntil([&] { return taken.size() >= SEmailHandler::kMailThreads; }, 5000));
        // The condition never holds, so this is a one second pause that keeps accepting
        // connections. It must stay shorter than the 2 second time-out, or the next round would
        // already have begun.
        waitUntil([] { return false; }, 1000);
        QCOMPARE(taken.size(), SEmailHandler::kMailThreads);
        for (const QString &id : ids) {
            const QDomElement r = st.waitReply(id, 30000);
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QCOMPARE(firstItem(r, "status"), QStringLiteral("FAILED TO CONNECT TO HOST"));
        }
        // One connection per request: none was dropped and none was tried twice.
        QCOMPARE(taken.size(), requests);
        // The sockets are children of `silent`; deleting them first takes them off its list, so
        // they are not deleted twice.
        qDeleteAll(taken);
    }

    // Test functions run in the order they are declared, so this one stays last to cover the log
    // of all the others.
    void passwordNeverLogged()
    {
        const QStringList lines = capturedLines();
        // An empty capture would let the loop below pass without checking anything.
        QVERIFY(!lines.isEmpty());
        for (const QString &l : lines)
            QVERIFY2(!l.contains("mail-secret-pw"), qPrintable(l));
        QVERIFY(!ZVConfig::maskedText(m_server->configText()).contains("mail-secret-pw"));
    }
};

QTEST_GUILESS_MAIN(TestEmail)
#include "tst_email.moc"
