// A store is its name as the database keeps it. Two names the database
// keeps apart (a combining mark, a letter with its own mark, a syllable and
// its parts, vowel points) are two stores: each has its own hold and its own
// lane, and an account named like a store in another spelling, logged in
// first, takes nothing of that store. Two names the database takes for one
// (letter case, accents, `ß`, trailing spaces) are one store: one hold and
// one lane, and a request naming both spellings is one store's write.
#include <QJsonArray>
#include <QtTest>

#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "testserver.h"
#include "teststation.h"

namespace {
QString i18nSet(const QString &queryStore, const QString &rowStore, const QString &name, const QString &value)
{
    return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvi18n' store='%1'><item store='%2' path='menu' "
                          "name='%3' language='fr' value='%4'/></query></iq>")
        .arg(queryStore.toHtmlEscaped(), rowStore.toHtmlEscaped(), name, value);
}

QString ping()
{
    return QStringLiteral("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
}
}

class TestStoreNames : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<TestServer> m_server;
    int m_row = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_server.reset(new TestServer);
        QVERIFY(m_server->isStarted());
    }

    void cleanupTestCase() { m_server.reset(); }

    // `first` is a store with a till; `second` the same name in another
    // spelling.
    void twoSpellings_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("same");
        // Kept apart by the database.
        QTest::newRow("a combining accent") << "shop10@zorvik" << QStringLiteral("shop1\u03010@zorvik") << false;
        QTest::newRow("a combining accent at the end") << "shopk@zorvik" << QStringLiteral("shopk\u0301@zorvik") << false;
        QTest::newRow("cyrillic short i") << QStringLiteral("\u043c\u0438\u04401@zorvik")
                                          << QStringLiteral("\u043c\u0439\u04401@zorvik") << false;
        QTest::newRow("kana voiced mark") << QStringLiteral("\u304b\u304d2@zorvik") << QStringLiteral("\u304b\u304e2@zorvik")
                                          << false;
        QTest::newRow("hangul syllable and its letters") << QStringLiteral("\uac00\ub8e83@zorvik")
                                                         << QStringLiteral("\u1100\u1161\ub8e83@zorvik") << false;
        QTest::newRow("hebrew points") << QStringLiteral("\u05e9\u05dc\u05d5\u05dd4@zorvik")
                                       << QStringLiteral("\u05e9\u05c1\u05b8\u05dc\u05d5\u05b9\u05dd4@zorvik") << false;
        QTest::newRow("arabic points") << QStringLiteral("\u0643\u062a\u06285@zorvik")
                                       << QStringLiteral("\u0643\u064e\u062a\u064e\u0628\u064e5@zorvik") << false;
        // One store to the database.
        QTest::newRow("letter case") << "shop6@zorvik" << "SHOP6@Zorvik" << true;
        QTest::newRow("an accent") << QStringLiteral("caf\u00e97@zorvik") << "cafe7@zorvik" << true;
        QTest::newRow("sharp s") << QStringLiteral("stra\u00dfe8@zorvik") << "strase8@zorvik" << true;
        QTest::newRow("trailing spaces") << "shop9@zorvik" << "shop9@zorvik  " << true;
    }
    void twoSpellings()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, same);
        TestDatabase &db = m_server->database();
        SRequestRoad *road = m_server->server()->road();
        const QString till = QStringLiteral("till%1").arg(++m_row);
        QVERIFY(m_server->enrol(first, {till}));
        if (same) {
            TestStation t;
            QVERIFY(t.login(till, m_server->domain(), "pw", m_server->port()));
            // Both spellings in one request: one store's write.
            QCOMPARE(t.request(i18nSet(first, second, "Both", "one")).attribute("type"), QStringLiteral("result"));
            QCOMPARE(db.count("i18n_tb", "store=? AND name='Both'", {first}), 1);
            QCOMPARE(t.request(i18nSet(second, second, "Other", "two")).attribute("type"), QStringLiteral("result"));
            QCOMPARE(db.count("store_holder_tb", "store=?", {first}), 1);
            const QStringList lanes = road->lanesOf(m_server->jid(till), {first});
            QCOMPARE(lanes.size(), 1);
            QCOMPARE(road->lanesOf(m_server->jid(till), {second}), lanes);
            QCOMPARE(road->lanesOf(m_server->jid(till), {first, second}), lanes);
            return;
        }
        // An account named as the store in the other spelling, of no store,
        // logs in first and holds itself.
        const QString other = second.left(second.indexOf('@'));
        QVERIFY(m_server->createAccount(second, "pw"));
        TestStation early;
        QVERIFY(early.login(other, m_server->domain(), "pw", m_server->port()));
        QCOMPARE(early.request(ping()).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db.count("store_holder_tb", "store=?", {second}), 1);
        // The store's till is served, and its writes stored.
        TestStation t;
        QVERIFY(t.login(till, m_server->domain(), "pw", m_server->port()));
        for (int i = 0; i < 3; ++i) {
            const QDomElement answer = t.request(i18nSet(first, first, QStringLiteral("Row%1").arg(i), "x"));
            QVERIFY2(answer.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(answer)));
        }
        QCOMPARE(db.count("i18n_tb", "store=? AND name LIKE 'Row%'", {first}), 3);
        QCOMPARE(db.count("store_holder_tb", "store=?", {first}), 1);
        QCOMPARE(early.request(i18nSet(second, second, "Mine", "y")).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db.count("i18n_tb", "store=? AND name='Mine'", {second}), 1);
        // Two lanes: one store's writes never wait for the other's.
        const QStringList lanes = road->lanesOf(m_server->jid(till), {});
        QCOMPARE(lanes.size(), 1);
        QVERIFY(road->lanesOf(early.bareJid(), {}) != lanes);
        // A request naming both is no write of one store: the till does not
        // belong to the other.
        QCOMPARE(t.request(i18nSet(first, second, "Both", "z")).attribute("type"), QStringLiteral("error"));
        QCOMPARE(db.count("i18n_tb", "name='Both'"), 0);
        // Still so once the account is gone.
        early.logout();
        QTest::qWait(100);
        QCOMPARE(t.request(i18nSet(first, first, "After", "x")).attribute("type"), QStringLiteral("result"));
    }
};

QTEST_MAIN(TestStoreNames)
#include "tst_storenames.moc"
