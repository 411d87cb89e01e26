// Staff rows that several stations write at once, of one store and of two:
// a login card or code stays with one user of a store, an account is
// created once (its password and its recorded creator from the same
// request), and a page grant stays with the store that wrote it first.
// Each round sends the requests of all stations together; a fault shows in
// some rounds, not all, so every round is checked and the broken ones are
// listed.
#include <QtTest>

#include "server/inbandserver.h"
#include "staff/staffdescs.h"
#include "atonce.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

const int kRounds = 8;

// The rounds that broke a rule, counted, then what broke in each.
QByteArray summary(const QStringList &broken)
{
    QSet<QString> rounds;
    for (const QString &b : broken)
        rounds << b.section(QLatin1Char(':'), 0, 0).section(QLatin1Char(','), 0, 0);
    return QStringLiteral("%1 of %2 rounds broken:\n%3").arg(rounds.size()).arg(kRounds).arg(broken.join("\n")).toUtf8();
}
}

class TestStaffRaces : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    // Stations of store sa and of store sb, and clients of the registration port.
    QList<TestStation *> m_a, m_b, m_reg;

    QString jid(const QString &user) const { return m_server->jid(user); }
    QString storedPassword(const QString &account)
    {
        return m_server->database()
            .scalar("SELECT AES_DECRYPT(password, ?) FROM user_tb WHERE gid=?",
                    {m_server->server()->passwordKey(), account})
            .toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestServer::Options o;
        o.outOfBand = true;
        // As many request threads as stations send at once.
        o.extra.insert("request_threads", 8);
        QStringList a, b, users;
        for (int i = 1; i <= 6; ++i) {
            a << QStringLiteral("ta%1").arg(i);
            users << QStringLiteral("ua%1").arg(i);
        }
        for (int i = 1; i <= 4; ++i) {
            b << QStringLiteral("tb%1").arg(i);
            users << QStringLiteral("ub%1").arg(i);
        }
        m_server = m_stores.start(StoreTills::Plan().options(o).accounts(users).store("sa", a).store("sb", b));
        if (!m_server || !m_stores.logInto(&m_a, a) || !m_stores.logInto(&m_b, b))
            return;
        for (int i = 1; i <= 2; ++i) {
            auto *reg = new TestStation(this);
            QVERIFY(reg->login(QStringLiteral("{\"NAME\":\"maker%1\"}").arg(i), m_server->domain(), QString(),
                               m_server->outOfBandPort()));
            m_reg << reg;
        }
    }
    void cleanupTestCase() { m_stores.stop(); }
    void init()
    {
        for (TestStation *st : m_a + m_b + m_reg)
            st->clear();
    }

    // Six stations of sa give one new number to six users of sa at once, two
    // stations of sb to two users of sb (the same number, in other case or
    // with blanks as well): in each store one user holds it, one station is
    // told it was written, the others that it is used.
    void loginNumberHeldByOneUser_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("attr");
        QTest::addColumn<QString>("used");
        QTest::newRow("card") << "SUserCard" << "card_number" << "Card used";
        QTest::newRow("code") << "SUserCode" << "code_number" << "Code used by existing user ...";
    }
    void loginNumberHeldByOneUser()
    {
        QFETCH(QString, extension);
        QFETCH(QString, attr);
        QFETCH(QString, used);
        const SEntityDesc desc = StaffDescs::desc(extension);
        auto spelling = [](const QString &number, int i) {
            return i % 3 == 0 ? number : i % 3 == 1 ? number.toLower() : QStringLiteral(" %1 ").arg(number.toUpper());
        };
        QStringList broken;
        for (int round = 0; round < kRounds; ++round) {
            const QString number = QStringLiteral("Nr-%1-%2").arg(attr.left(4)).arg(round);
            QList<QPair<TestStation *, QString>> requests;
            QStringList users, stores;
            auto add = [&](TestStation *st, const QString &user, const QString &store, int i) {
                requests << qMakePair(st, QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>"
                                                         "<item bjid='%3' store='%2' %4=\"%5\" status='1'/></query></iq>")
                                              .arg(desc.wire.ns, jid(store), jid(user), attr, spelling(number, i)));
                users << jid(user);
                stores << jid(store);
            };
            for (int i = 0; i < 6; ++i)
                add(m_a.at(i), QStringLiteral("ua%1").arg(i + 1), "sa", i);
            for (int i = 0; i < 2; ++i)
                add(m_b.at(i), QStringLiteral("ub%1").arg(i + 1), "sb", i);
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            for (const QString &store : {jid("sa"), jid("sb")}) {
                QStringList told;
                for (int i = 0; i < answers.size(); ++i) {
                    if (stores.at(i) != store)
                        continue;
                    const QDomElement &r = answers.at(i);
                    if (r.attribute("type") == QLatin1String("result"))
                        told << users.at(i);
                    else if (r.attribute("type") != QLatin1String("error")
                             || items(r).value(0).attribute(attr) != used)
                        broken << QStringLiteral("round %1: %2 answered %3").arg(round).arg(users.at(i), TestStation::toText(r));
                }
                QStringList holders;
                for (const QVariantMap &row : m_server->database().rows(
                         QStringLiteral("SELECT user_gid FROM %1 WHERE store=? AND LOWER(TRIM(%2))=LOWER(?)")
                             .arg(desc.table, attr),
                         {store, number}))
                    holders << row.value("user_gid").toString();
                if (holders.size() != 1 || told != holders)
                    broken << QStringLiteral("round %1, %2: held by [%3], told written: [%4]")
                                  .arg(round)
                                  .arg(store, holders.join(", "), told.join(", "));
            }
        }
        QVERIFY2(broken.isEmpty(), summary(broken).constData());
    }

    // Three stations of sa, three of sb and two clients of the registration
    // port create the same new account at once, each with its own password:
    // one is told it was created, and the account has that one's password
    // and that one as its creator; the others are told what a request for
    // an existing account is told.
    void accountCreatedOnce()
    {
        QList<TestStation *> makers = m_a.mid(0, 3) + m_b.mid(0, 3) + m_reg;
        QStringList broken;
        for (int round = 0; round < kRounds; ++round) {
            const QString account = jid(QStringLiteral("shared%1").arg(round));
            QList<QPair<TestStation *, QString>> requests;
            for (int i = 0; i < makers.size(); ++i)
                requests << qMakePair(makers.at(i),
                                      QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                                     "<item bjid='%1' passcode='Pw-%2-%3'/></query></iq>")
                                          .arg(account)
                                          .arg(i)
                                          .arg(round));
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            int winner = -1;
            QList<int> losers;
            for (int i = 0; i < answers.size(); ++i) {
                if (TestStation::toText(answers.at(i)).contains(QStringLiteral("Pw-")))
                    broken << QStringLiteral("round %1: a password answered").arg(round);
                if (answers.at(i).attribute("type") == QLatin1String("result"))
                    winner = i;
                else
                    losers << i;
            }
            if (answers.size() - losers.size() > 1)
                broken << QStringLiteral("round %1: %2 makers told it was created").arg(round).arg(answers.size() - losers.size());
            if (m_server->database().count("user_tb", "gid=?", {account}) != 1)
                broken << QStringLiteral("round %1: %2 accounts").arg(round).arg(
                              m_server->database().count("user_tb", "gid=?", {account}));
            if (winner < 0) {
                broken << QStringLiteral("round %1: no creation answered").arg(round);
                continue;
            }
            const QString password = storedPassword(account);
            if (password != QStringLiteral("Pw-%1-%2").arg(winner).arg(round))
                broken << QStringLiteral("round %1: told maker %2, password of %3").arg(round).arg(winner).arg(password);
            const QVariantMap origin = m_server->database()
                                           .rows("SELECT created_by, way FROM account_origin_tb WHERE account=?", {account})
                                           .value(0);
            const bool registration = m_reg.contains(makers.at(winner));
            const QString creator = registration ? QString() : makers.at(winner)->bareJid();
            if (origin.value("created_by").toString() != creator
                || origin.value("way").toString() != (registration ? "registration" : "client"))
                broken << QStringLiteral("round %1: told maker %2, created by '%3' (%4)")
                              .arg(round)
                              .arg(winner)
                              .arg(origin.value("created_by").toString(), origin.value("way").toString());
            // What a single request for the account, now that it exists, is told.
            for (int i : losers) {
                const QDomElement single = makers.at(i)->request(requests.at(i).second);
                if (answers.at(i).attribute("type") != QLatin1String("error")
                    || atonce::errorCondition(answers.at(i)) != atonce::errorCondition(single)
                    || items(answers.at(i)).size() != items(single).size())
                    broken << QStringLiteral("round %1: maker %2 was told %3, a single request %4")
                                  .arg(round)
                                  .arg(i)
                                  .arg(TestStation::toText(answers.at(i)), TestStation::toText(single));
            }
        }
        QVERIFY2(broken.isEmpty(), summary(broken).constData());
    }

    // Four stations of sa grant new pages to a user, four of sb revoke the
    // same grants, at once (each station one request per page, in an order
    // of its own): each grant stays with the store that wrote it first, as
    // that store wrote it; the other store's stations are refused.
    void pageGrantStaysWithItsStore()
    {
        const int pages = 4;
        QStringList broken;
        const QString user = jid("ua1");
        for (int round = 0; round < kRounds; ++round) {
            QList<QPair<TestStation *, QString>> requests;
            QStringList pageOf;
            for (int i = 0; i < 4; ++i) {
                for (int n = 0; n < pages; ++n) {
                    const QString page = QStringLiteral("page%1-%2").arg(round).arg((n + i) % pages);
                    for (const auto &side : {qMakePair(m_a.at(i), QStringLiteral("sa")), qMakePair(m_b.at(i), QStringLiteral("sb"))}) {
                        requests << qMakePair(side.first,
                                              QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvauthor' store='%1'>"
                                                             "<item jid='%2' page='%3' status='%4'/></query></iq>")
                                                  .arg(jid(side.second), user, page, side.second == "sa" ? "1" : "0"));
                        pageOf << page;
                    }
                }
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            for (int n = 0; n < pages; ++n) {
                const QString page = QStringLiteral("page%1-%2").arg(round).arg(n);
                const QList<QVariantMap> rows = m_server->database().rows(
                    "SELECT store, status FROM author_tb WHERE user_gid=? AND page_name=?", {user, page});
                if (rows.size() != 1) {
                    broken << QStringLiteral("round %1: %2 rows of %3").arg(round).arg(rows.size()).arg(page);
                    continue;
                }
                const QString holder = rows.first().value("store").toString();
                const int expected = holder == jid("sa") ? 1 : 0;
                if (rows.first().value("status").toInt() != expected)
                    broken << QStringLiteral("round %1: the grant of %2 holds %3 (%4)")
                                  .arg(round)
                                  .arg(holder)
                                  .arg(rows.first().value("status").toInt())
                                  .arg(page);
                for (int i = 0; i < answers.size(); ++i) {
                    if (pageOf.at(i) != page)
                        continue;
                    const bool ofHolder = m_a.contains(requests.at(i).first) == (holder == jid("sa"));
                    const QString type = answers.at(i).attribute("type");
                    if (type != (ofHolder ? QLatin1String("result") : QLatin1String("error")))
                        broken << QStringLiteral("round %1: a station of %2 was told %3 (grant of %4, %5)")
                                      .arg(round)
                                      .arg(m_a.contains(requests.at(i).first) ? "sa" : "sb", type, holder, page);
                }
            }
        }
        QVERIFY2(broken.isEmpty(), summary(broken).constData());
    }
};

QTEST_GUILESS_MAIN(TestStaffRaces)
#include "tst_staffraces.moc"
