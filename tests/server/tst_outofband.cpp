// The out-of-band registration server: logins whose user name is a JSON
// object naming the user record that user, and nothing else gets in.
#include <QtTest>

#include "protocol/zvclock.h"
#include "server/outofbandserver.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestOutOfBand : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;

    int rows(const QString &gid)
    {
        return m_server->database().count("out_of_band_user_tb", "gid = ?", {gid});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        TestServer::Options options;
        options.outOfBand = true;
        m_server = m_stores.start(StoreTills::Plan().options(options));
        QVERIFY(m_server);
        QVERIFY(m_server->outOfBandServer());
    }

    void cleanupTestCase()
    {
        m_stores.stop();
    }

    void cleanup() { ZVClock::reset(); }

    void ownConnection()
    {
        const QString name = m_server->outOfBandServer()->database().connectionName();
        QVERIFY(name.startsWith('{'));
        QVERIFY(name.endsWith(QStringLiteral("out_of_band_regsitration")));
        QVERIFY(name != m_server->database().name());
        QVERIFY(m_server->outOfBandServer()->database().isOpen());
    }

    void registration_data()
    {
        QTest::addColumn<QString>("mechanism");
        QTest::newRow("PLAIN") << "PLAIN";
        QTest::newRow("DIGEST-MD5") << "DIGEST-MD5";
    }

    void registration()
    {
        QFETCH(QString, mechanism);
        const QString name = QStringLiteral("anna-") + mechanism.toLower();
        const QString gid = name + QStringLiteral("@zorvik");
        ZVClock::setNow(QDateTime(QDate(2024, 3, 1), QTime(10, 0, 0)));
        TestStation station;
        QVERIFY(station.login(QStringLiteral("{\"NAME\":\"%1\"}").arg(name), m_server->domain(), QString(),
                              m_server->outOfBandPort(), mechanism));
        const QList<QVariantMap> first =
            m_server->database().rows("SELECT ip_address, created_on FROM out_of_band_user_tb WHERE gid = ?", {gid});
        QCOMPARE(first.size(), 1);
        QCOMPARE(first.at(0).value("ip_address").toString(), QStringLiteral("TODO"));
        QCOMPARE(first.at(0).value("created_on").toDateTime(), QDateTime(QDate(2024, 3, 1), QTime(10, 0, 0)));
        // The session works: pings are answered on this server too.
        const QDomElement pong = station.request("<iq type='get' id='p'><ping xmlns='urn:xmpp:ping'/></iq>");
        QCOMPARE(pong.attribute("type"), QStringLiteral("result"));
        QVERIFY(!pong.hasAttribute("from"));
        station.logout();

        // The same name again refreshes the time of its one row.
        ZVClock::setNow(QDateTime(QDate(2024, 3, 2), QTime(11, 30, 0)));
        TestStation again;
        QVERIFY(again.login(QStringLiteral("{\"NAME\":\"%1\"}").arg(name), m_server->domain(), QString(),
                            m_server->outOfBandPort(), mechanism));
        const QList<QVariantMap> second =
            m_server->database().rows("SELECT created_on FROM out_of_band_user_tb WHERE gid = ?", {gid});
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.at(0).value("created_on").toDateTime(), QDateTime(QDate(2024, 3, 2), QTime(11, 30, 0)));
        // A registration is not an account.
        QCOMPARE(m_server->database().count("user_tb", "gid = ?", {gid}), 0);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("user");
        QTest::newRow("plain text") << "anna";
        QTest::newRow("array") << "[\"anna\"]";
        QTest::newRow("number name") << "{\"NAME\":42}";
        QTest::newRow("no name") << "{\"name\":\"anna\"}";
        QTest::newRow("empty name") << "{\"NAME\":\"\"}";
        QTest::newRow("name with domain") << "{\"NAME\":\"anna@elsewhere\"}";
        QTest::newRow("name with resource") << "{\"NAME\":\"anna/x\"}";
    }

    void refused()
    {
        QFETCH(QString, user);
        const int before = m_server->database().count("out_of_band_user_tb");
        LogCapture log(LogCapture::PassOn);
        TestStation station;
        QVERIFY(!station.login(user, m_server->domain(), QString(), m_server->outOfBandPort()));
        QVERIFY(station.refused());
        QCOMPARE(m_server->database().count("out_of_band_user_tb"), before);
        // The log says why, and keeps no name of a request it could not read.
        QVERIFY2(log.contains("registration login refused: the user name is no JSON object with a usable text NAME"),
                 qPrintable(log.all()));
        QCOMPARE(log.count("received password request"), 0);
    }

    // The stored password is empty: a client that sends another one is
    // refused, after its registration row was written.
    void nonEmptyPasswordRefused()
    {
        TestStation station;
        QVERIFY(!station.login("{\"NAME\":\"carl\"}", m_server->domain(), "secret", m_server->outOfBandPort()));
        QCOMPARE(rows("carl@zorvik"), 1);
    }

    // An existing account cannot be entered on the in-band server through a
    // registration, nor is it touched.
    void registrationDoesNotTouchAccounts()
    {
        QVERIFY(m_server->createAccount("dora", "dora-pw"));
        const QVariant before = m_server->database().scalar("SELECT password FROM user_tb WHERE gid = 'dora@zorvik'");
        TestStation station;
        QVERIFY(station.login("{\"NAME\":\"dora\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
        QCOMPARE(m_server->database().scalar("SELECT password FROM user_tb WHERE gid = 'dora@zorvik'"), before);
        TestStation inBand;
        QVERIFY(!inBand.login("dora", m_server->domain(), QString(), m_server->port()));
        QVERIFY(!inBand.login("{\"NAME\":\"dora\"}", m_server->domain(), QString(), m_server->port()));
    }

    // A registration is written off the event loop: while it waits for the
    // database, a station already connected is answered, and the login
    // completes once the database answers.
    void registrationLeavesTheEventLoopFree()
    {
        TestStation early;
        QVERIFY(m_stores.add(StoreTills::Plan().accounts({"fay"})) && m_stores.logIn({{&early, "fay"}}));
        TableLock lock(m_server->database().name(), QStringLiteral("out_of_band_user_tb"), kAnswerWaitMs);
        QVERIFY(lock.waitLocked());
        QXmppClient late;
        const QString failure = loginWaitsOnLock(early, late, lock, QStringLiteral("{\"NAME\":\"gus\"}"),
                                                 m_server->domain(), QString(), m_server->outOfBandPort());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(rows(QStringLiteral("gus@zorvik")), 1);
    }

    void inBandServerIsUnaffected()
    {
        QVERIFY(m_stores.add(StoreTills::Plan().accounts({"eve"})));
        TestStation station;
        QVERIFY(station.login("eve", m_server->domain(), "pw", m_server->port()));
    }
};

QTEST_GUILESS_MAIN(TestOutOfBand)
#include "tst_outofband.moc"
