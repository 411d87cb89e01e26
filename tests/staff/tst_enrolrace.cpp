// Two stores enrol one account at the same moment, as an employee or as a
// station, where each store's tie would be agreed (the account worked for
// both before and was let go by both). The first enrolment holds it; the
// other store is refused as it is when the first one is already stored, and
// nothing of its row is written. Each round enrols several accounts, every
// one from both stores at once; a fault shows in some rounds, not all, so
// every round is checked and the broken ones are listed.
#include <QtTest>

#include "atonce.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
const int kRounds = 8;
const int kAccounts = 4;

QByteArray summary(const QStringList &broken)
{
    QSet<QString> rounds;
    for (const QString &b : broken)
        rounds << b.section(QLatin1Char(':'), 0, 0);
    return QStringLiteral("%1 of %2 rounds broken:\n%3").arg(rounds.size()).arg(kRounds).arg(broken.join("\n")).toUtf8();
}

QString errorText(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("error")).firstChildElement(QStringLiteral("text")).text();
}
}

class TestEnrolRace : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    // Employees of store sa and of store sb, logged in.
    QList<TestStation *> m_a, m_b;

    QString jid(const QString &user) const { return m_server->jid(user); }

    QString enrolIq(const QString &kind, const QString &store, const QString &account) const
    {
        if (kind == QLatin1String("employee"))
            return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                  "<item store='%1' employee='%2' status='ACTIVE'/></query></iq>")
                .arg(store, account);
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                              "<item store='%1' station='%2' status='CONNECT'/></query></iq>")
            .arg(store, account);
    }
    // The stores that hold the account by an agreed tie that holds today.
    QStringList holders(const QString &account)
    {
        QStringList out;
        for (const QVariantMap &row : m_server->database().rows(
                 "SELECT k.store FROM account_consent_tb k WHERE k.account = ? AND ("
                 "EXISTS (SELECT 1 FROM store_employee_tb e WHERE e.employee = k.account AND e.store = k.store "
                 "AND (e.status IS NULL OR e.status <> 'DELETE')) "
                 "OR EXISTS (SELECT 1 FROM station_tb s WHERE s.station = k.account AND s.store = k.store)) "
                 "ORDER BY k.store",
                 {account}))
            out << row.value("store").toString();
        return out;
    }
    // What the store's tie to the account looks like: its employee status
    // and whether it has a station row.
    QString tieOf(const QString &store, const QString &account)
    {
        const QString status = m_server->database()
                                   .scalar("SELECT status FROM store_employee_tb WHERE store=? AND employee=?",
                                           {store, account})
                                   .toString();
        const int stations = m_server->database().count("station_tb", "store=? AND station=?", {store, account});
        return QStringLiteral("%1/%2").arg(status).arg(stations);
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestServer::Options o;
        // As many request threads as accounts are enrolled at once.
        o.extra.insert("request_threads", 8);
        QStringList accounts{QStringLiteral("sa"), QStringLiteral("sb")}, a, b;
        for (int i = 1; i <= kAccounts; ++i) {
            a << QStringLiteral("esa%1").arg(i);
            b << QStringLiteral("esb%1").arg(i);
        }
        m_server = m_stores.start(
            StoreTills::Plan().options(o).accounts(accounts + a + b).employees("sa", a).employees("sb", b));
        if (m_server && m_stores.logInto(&m_a, a))
            m_stores.logInto(&m_b, b);
    }
    void cleanupTestCase() { m_stores.stop(); }

    void heldByOneStore_data()
    {
        QTest::addColumn<QString>("kindA");
        QTest::addColumn<QString>("kindB");
        QTest::newRow("employee and employee") << "employee" << "employee";
        QTest::newRow("station and station") << "station" << "station";
        QTest::newRow("employee and station") << "employee" << "station";
    }
    void heldByOneStore()
    {
        QFETCH(QString, kindA);
        QFETCH(QString, kindB);
        TestDatabase &db = m_server->database();
        const QString sa = jid("sa"), sb = jid("sb");
        QStringList broken;
        for (int round = 0; round < kRounds; ++round) {
            QStringList accounts;
            QList<QPair<TestStation *, QString>> requests;
            for (int k = 0; k < kAccounts; ++k) {
                const QString x = jid(QStringLiteral("x-%1-%2-%3").arg(QString::fromLatin1(QTest::currentDataTag())).arg(round).arg(k).replace(' ', '_'));
                accounts << x;
                // Both stores had it and let it go: a new tie of either is agreed.
                QVERIFY(m_server->createAccount(x, "pw"));
                QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'DELETE'), "
                                "(?, ?, 'DELETE')",
                                {sa, x, sb, x}));
                QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?), (?, ?, ?)",
                                {x, sa, x, x, sb, x}));
                // In turn which store's request leaves first.
                const auto a = qMakePair(m_a.at(k), enrolIq(kindA, sa, x));
                const auto b = qMakePair(m_b.at(k), enrolIq(kindB, sb, x));
                requests << ((k + round) % 2 ? a : b) << ((k + round) % 2 ? b : a);
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            for (int k = 0; k < kAccounts; ++k) {
                const QString x = accounts.at(k);
                const QStringList held = holders(x);
                if (held.size() != 1) {
                    broken << QStringLiteral("round %1: %2 held by [%3]").arg(round).arg(x, held.join(", "));
                    continue;
                }
                for (int i = 2 * k; i < 2 * k + 2; ++i) {
                    const bool ofA = m_a.contains(requests.at(i).first);
                    const QString store = ofA ? sa : sb;
                    const QDomElement &answer = answers.at(i);
                    if (store == held.first()) {
                        if (answer.attribute("type") != QLatin1String("result"))
                            broken << QStringLiteral("round %1: %2 holds %3, told %4")
                                          .arg(round)
                                          .arg(store, x, TestStation::toText(answer));
                        continue;
                    }
                    // Refused as a request that comes after the other
                    // store's enrolment is, with nothing of its row written.
                    const QDomElement single = requests.at(i).first->request(requests.at(i).second);
                    if (answer.attribute("type") != QLatin1String("error")
                        || atonce::errorCondition(answer) != atonce::errorCondition(single)
                        || errorText(answer) != errorText(single) || errorText(answer).isEmpty())
                        broken << QStringLiteral("round %1: %2 was told %3, a single request %4")
                                      .arg(round)
                                      .arg(store, TestStation::toText(answer), TestStation::toText(single));
                    if (tieOf(store, x) != QLatin1String("DELETE/0"))
                        broken << QStringLiteral("round %1: refused %2 wrote %3").arg(round).arg(store, tieOf(store, x));
                }
            }
        }
        QVERIFY2(broken.isEmpty(), summary(broken).constData());
    }

    // An account a member of store sa creates through the server is held
    // for sa until sa enrols it: sb's enrolment is refused, sent alone
    // before sa's or at once with it, and sa keeps the reach over its
    // cashier's password.
    void heldForItsCreator()
    {
        const QString sa = jid("sa"), sb = jid("sb");
        TestStation storeA;
        QVERIFY(storeA.login("sa", m_server->domain(), "pw", m_server->port()));
        QStringList broken;
        for (int round = 0; round < kRounds; ++round) {
            QStringList accounts;
            QList<QPair<TestStation *, QString>> requests;
            for (int k = 0; k < kAccounts; ++k) {
                const QString x = jid(QStringLiteral("made-%1-%2").arg(round).arg(k));
                accounts << x;
                const QDomElement made = m_a.at(k)->request(
                    QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'><item bjid='%1' passcode='Cash-1'/>"
                                   "</query></iq>").arg(x));
                QCOMPARE(made.attribute("type"), QStringLiteral("result"));
                if (k == 0) {
                    // One request after another: sb first, alone.
                    const QDomElement alone = m_b.at(k)->request(enrolIq("employee", sb, x));
                    if (alone.attribute("type") != QLatin1String("error"))
                        broken << QStringLiteral("round %1: sb enrolled %2 before its creator's store").arg(round).arg(x);
                    requests << qMakePair(m_a.at(k), enrolIq("employee", sa, x));
                    continue;
                }
                const auto a = qMakePair(m_a.at(k), enrolIq("employee", sa, x));
                const auto b = qMakePair(m_b.at(k), enrolIq("employee", sb, x));
                requests << ((k + round) % 2 ? a : b) << ((k + round) % 2 ? b : a);
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            for (int i = 0; i < requests.size(); ++i) {
                const bool ofA = m_a.contains(requests.at(i).first);
                const QString type = answers.at(i).attribute("type");
                if (type != (ofA ? QLatin1String("result") : QLatin1String("error")))
                    broken << QStringLiteral("round %1: %2 told %3").arg(round).arg(ofA ? sa : sb,
                                                                               TestStation::toText(answers.at(i)));
            }
            for (const QString &x : accounts) {
                if (holders(x) != QStringList{sa})
                    broken << QStringLiteral("round %1: %2 held by [%3]").arg(round).arg(x, holders(x).join(", "));
                if (tieOf(sb, x) != QLatin1String("/0"))
                    broken << QStringLiteral("round %1: sb wrote %2 for %3").arg(round).arg(tieOf(sb, x), x);
                const QDomElement r = storeA.request(
                    QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvuser'><item bjid='%1'/></query></iq>").arg(x));
                if (zvstanza::items(r).value(0).attribute("passcode") != QLatin1String("Cash-1"))
                    broken << QStringLiteral("round %1: sa cannot read %2's password").arg(round).arg(x);
            }
        }
        QVERIFY2(broken.isEmpty(), summary(broken).constData());
    }

    // sb lets its agreed cashier go, sa enrols it on its own word, sb hires
    // it again: sb reaches its password again; sa, whose tie the account
    // never agreed to, does not.
    void rehiringRestoresReach()
    {
        TestDatabase &db = m_server->database();
        const QString sa = jid("sa"), sb = jid("sb");
        const QString y = jid("rehired");
        QVERIFY(m_server->createAccount(y, "pw"));
        QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')", {sb, y}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)", {y, sb, y}));
        TestStation storeA, storeB;
        QVERIFY(storeA.login("sa", m_server->domain(), "pw", m_server->port()));
        QVERIFY(storeB.login("sb", m_server->domain(), "pw", m_server->port()));
        const QString let = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                           "<item store='%1' employee='%2' status='DELETE'/></query></iq>");
        QCOMPARE(storeB.request(let.arg(sb, y)).attribute("type"), QStringLiteral("result"));
        QCOMPARE(storeA.request(enrolIq("employee", sa, y)).attribute("type"), QStringLiteral("result"));
        QCOMPARE(storeB.request(enrolIq("employee", sb, y)).attribute("type"), QStringLiteral("result"));
        const QString get = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvuser'><item bjid='%1'/></query></iq>").arg(y);
        QCOMPARE(zvstanza::items(storeB.request(get)).value(0).attribute("passcode"), QStringLiteral("pw"));
        QVERIFY(!zvstanza::items(storeA.request(get)).value(0).hasAttribute("passcode"));
        const QString reset = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'><item id='%1' bjid='%2' passcode='New-2'/>"
                                             "</query></iq>")
                                  .arg(db.scalar("SELECT id FROM user_tb WHERE gid=?", {y}).toString(), y);
        QCOMPARE(storeB.request(reset).attribute("type"), QStringLiteral("result"));
    }
};

QTEST_GUILESS_MAIN(TestEnrolRace)
#include "tst_enrolrace.moc"
