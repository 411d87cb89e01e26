// Nothing secret reaches the log files: not the password key, not the
// database password, not a password sent at login or stored for an account.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol/zvlog.h"
#include "server/inbandserver.h"
#include "testserver.h"
#include "teststation.h"

class TestSecrets : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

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
        const QStringList secrets{"k3y-of-the-shop", "anna-secret-pw", "wrong-secret-pw", "free-secret-pw",
                                  "oob-member-secret", "oob-sent-secret"};
        {
            TestServer::Options o;
            o.outOfBand = true;
            o.extra.insert("password_key", "k3y-of-the-shop");
            TestServer server(o);
            QVERIFY(server.isStarted());
            QVERIFY(server.createAccount("anna", "anna-secret-pw"));

            TestStation good;
            QVERIFY(good.login("anna", server.domain(), "anna-secret-pw", server.port()));
            TestStation digest;
            QVERIFY(digest.login("anna", server.domain(), "anna-secret-pw", server.port(), "DIGEST-MD5"));
            TestStation bad;
            QVERIFY(!bad.login("anna", server.domain(), "wrong-secret-pw", server.port()));
            QVERIFY(!bad.login("anna", server.domain(), "wrong-secret-pw", server.port(), "DIGEST-MD5"));
            good.request("<iq type='get'><query xmlns='urn:xmpp:zvsearch' search='ann'/></iq>");
            sentId = digest.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute(QStringLiteral("id"));

            TestStation oob;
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
            TestStation any;
            QVERIFY(any.login("zed", server.domain(), "free-secret-pw", server.port()));
        }
        log.setRunning(false);

        const QString text = logText();
        // The log did record the logins.
        QVERIFY(text.contains(QStringLiteral("received password request")));
        QVERIFY(text.contains(QStringLiteral("inside server")));
        // And what the server sent, as the station received it.
        QVERIFY(!sentId.isEmpty());
        bool sentLine = false;
        for (const QString &line : text.split(QLatin1Char('\n')))
            sentLine = sentLine || (line.contains(QStringLiteral(" SENT <iq")) && line.contains(QStringLiteral("id=\"%1\"").arg(sentId)));
        QVERIFY(sentLine);
        for (const QString &secret : secrets)
            QVERIFY2(!text.contains(secret), qPrintable(secret));
        if (TestDatabase::password().size() >= 4)
            QVERIFY2(!text.contains(TestDatabase::password()), "database password");
        // Nor the PLAIN credentials in their base64 form.
        const QByteArray plain = QByteArray("\0anna\0anna-secret-pw", 20).toBase64();
        QVERIFY(!text.contains(QString::fromLatin1(plain)));
    }
};

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
