// Two stores enrol one account at the same moment, as an employee or as a
// station, where each store's tie would be agreed (the account worked for
// both before and was let go by both). The first enrolment holds it; the
// other store is refused as it is when the first one is already stored, and
// nothing of its row is written. Each round enrols several accounts, every
// one from both stores at once; a fault shows in some rounds, not all, so
// every round is checked and the broken ones are listed.
#include <QtTest>

#include "atonce.h"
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
        m_server = new TestServer(o);
        QVERIFY(m_server->isStarted());
        TestDatabase &db = m_server->database();
        for (const QString &store : {QStringLiteral("sa"), QStringLiteral("sb")}) {
            QVERIFY(m_server->createAccount(store, "pw"));
            QVERIFY(db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')", {jid(store), jid(store)}));
            for (int i = 1; i <= kAccounts; ++i) {
                const QString user = QStringLiteral("e%1%2").arg(store).arg(i);
                const QString e = jid(user);
                QVERIFY(m_server->createAccount(e, "pw"));
                QVERIFY(db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                                {jid(store), e}));
                QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                                {e, jid(store), e}));
                TestStation *st = m_server->loggedIn(user, this);
                QVERIFY(st);
                (store == QLatin1String("sa") ? m_a : m_b) << st;
            }
        }
    }
    void cleanupTestCase() { delete m_server; }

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
};

QTEST_GUILESS_MAIN(TestEnrolRace)
#include "tst_enrolrace.moc"
