// Owner rows through real stations: an owner row ties an account to a store
// only when both sides agreed. The store's side alone (the store, an owner)
// invites the account; the row counts once the account writes its own, and
// the account ends it by writing it "DELETE". A row on one side's word gives
// the named account nothing of the store (no membership, no thread of it
// without asking) and takes nothing from the store that made the account.
#include <QtTest>

#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
}

class TestOwnerTies : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QString A, B;

    TestDatabase &db() { return m_server->database(); }
    QString jid(const QString &user) const { return m_server->jid(user); }
    QDomElement as(const QString &user, const QString &xml)
    {
        TestStation st;
        if (!st.login(user, m_server->domain(), QStringLiteral("pw"), m_server->port()))
            return QDomElement();
        return st.request(xml);
    }
    static QString ownerIq(const QString &store, const QString &owner, const QString &status = QStringLiteral("ACTIVE"))
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstore'>"
                              "<item owner='%2' store='%1' status='%3'/></query></iq>")
            .arg(store, owner, status);
    }
    // Whether `user` reads the settings of `store`: only a member does.
    bool readsStore(const QString &user, const QString &store)
    {
        return as(user, QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'/></iq>").arg(store))
                   .attribute("type")
            == QLatin1String("result");
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().operators({"op"}).twoStores().accounts(
                                      {"lone", "partner", "cashier", "coowner", "inv1", "inv2", "inv3"}));
        if (!m_server)
            return;
        A = jid("storea");
        B = jid("storeb");
        // B made its cashier's account through the server and enrolled it.
        QVERIFY(db().exec("INSERT INTO account_origin_tb (account, created_by, way) VALUES (?, ?, 'client')",
                          {jid("cashier"), B}));
        QVERIFY(db().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                          {B, jid("cashier")}));
        QVERIFY(db().exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)",
                          {jid("cashier"), B, B}));
        // coowner is an owner of A, by both sides' word.
        QVERIFY(db().exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')", {jid("coowner"), A}));
        // lone, an account of no store, makes itself a store by its own row.
        QCOMPARE(as("lone", ownerIq(jid("lone"), jid("lone"))).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {jid("lone"), jid("lone")}), 1);
    }
    void cleanupTestCase() { m_stores.stop(); }

    // A store names an account of another store its owner: kept as an
    // invitation, which makes no owner. The named account reaches nothing
    // of the writer's store, is not made a member of its threads, and its
    // own store keeps its reach over it.
    void oneSidedOwnerRowGivesNothing_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QString>("named");
        QTest::newRow("a lone store names B's till") << "lone" << "tillb";
        QTest::newRow("a lone store names B's store account") << "lone" << "storeb";
        QTest::newRow("a lone store names B's cashier") << "lone" << "cashier";
        QTest::newRow("store A names B's till") << "storea" << "tillb";
        QTest::newRow("store A names B's cashier") << "storea" << "cashier";
    }
    void oneSidedOwnerRowGivesNothing()
    {
        QFETCH(QString, writer);
        QFETCH(QString, named);
        const QString store = jid(writer), account = jid(named);
        QDomElement r = as(writer, ownerIq(store, account));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {store, account}), 0);
        QCOMPARE(db().count("owner_invite_tb", "store=? AND owner=? AND invited_by=?", {store, account, store}), 1);
        QVERIFY(!readsStore(named, store));

        // The writer's thread: the named account is another store's, one the
        // writer only invites (its own row would make it a member).
        r = as(writer, QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthread'>"
                                      "<item owner='%1' name='Lure'/></query></iq>").arg(store));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QString thread = items(r).value(0).attribute("id");
        QVERIFY(!thread.isEmpty());
        r = as(writer, QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvthreadroster'>"
                                      "<item thread_id='%1' bjid='%2' status='MEMBER'/></query></iq>").arg(thread, account));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("thread_roster_tb", "thread_id=? AND bjid=?", {thread, account}), 0);
        QCOMPARE(db().count("thread_invite_tb", "thread_id=? AND bjid=?", {thread, account}), 1);

        // B still reaches its cashier's password.
        r = as("storeb", QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvuser'><item bjid='%1'/></query></iq>")
                             .arg(jid("cashier")));
        QVERIFY2(items(r).value(0).hasAttribute("passcode"), qPrintable(TestStation::toText(r)));
    }

    // Both sides: the store invites, the account takes the invitation up by
    // its own row and is an owner from then on; it ends the tie by its row
    // "DELETE". An account names itself owner of no store that invited it.
    void ownerTieTakenUpAndEnded()
    {
        const QString partner = jid("partner");
        QCOMPARE(as("partner", ownerIq(A, partner)).attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {A, partner}), 0);

        QCOMPARE(as("storea", ownerIq(A, partner)).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {A, partner}), 0);
        QVERIFY(!readsStore("partner", A));

        QDomElement r = as("partner", ownerIq(A, partner, QStringLiteral("ACTIVATE")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=? AND status='ACTIVATE'", {A, partner}), 1);
        QCOMPARE(db().count("owner_invite_tb", "store=? AND owner=?", {A, partner}), 0);
        QVERIFY(readsStore("partner", A));

        r = as("partner", ownerIq(A, partner, QStringLiteral("DELETE")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {A, partner}), 0);
        QVERIFY(!readsStore("partner", A));
        // Taken up once, ended: a new row takes a new invitation.
        QCOMPARE(as("partner", ownerIq(A, partner)).attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {A, partner}), 0);
    }

    // The store's side (the store account, an owner, an operator) withdraws
    // an invitation by its row "DELETE": the invitation is gone, no tie is
    // written, and the account can no longer take it up. Another store
    // withdraws nothing of A's.
    void ownerInvitationWithdrawn_data()
    {
        QTest::addColumn<QString>("withdrawer");
        QTest::addColumn<QString>("invitee");
        QTest::newRow("the store account") << "storea" << "inv1";
        QTest::newRow("an owner") << "coowner" << "inv2";
        QTest::newRow("an operator") << "op" << "inv3";
    }
    void ownerInvitationWithdrawn()
    {
        QFETCH(QString, withdrawer);
        QFETCH(QString, invitee);
        const QString account = jid(invitee);
        QCOMPARE(as("storea", ownerIq(A, account)).attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("owner_invite_tb", "store=? AND owner=?", {A, account}), 1);
        QCOMPARE(as("storeb", ownerIq(A, account, QStringLiteral("DELETE"))).attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("owner_invite_tb", "store=? AND owner=?", {A, account}), 1);

        QDomElement r = as(withdrawer, ownerIq(A, account, QStringLiteral("DELETE")));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().count("owner_invite_tb", "store=? AND owner=?", {A, account}), 0);
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {A, account}), 0);

        r = as(invitee, ownerIq(A, account));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("store_tb", "store=? AND owner=?", {A, account}), 0);
        QVERIFY(!readsStore(invitee, A));
    }

    // The owner is stored as the database keeps the account; a name that is
    // no account is refused and nothing is stored.
    void ownerNamedAsStored()
    {
        const QString upper = QStringLiteral("STOREA@") + m_server->domain();
        QDomElement r = as("storea", ownerIq(A, upper));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("owner"), A);
        QCOMPARE(db().count("store_tb", "store=? AND BINARY owner=?", {A, A}), 1);
        QCOMPARE(db().count("store_tb", "store=? AND BINARY owner=?", {A, upper}), 0);

        LogCapture log;
        r = as("storea", ownerIq(A, jid("nosuch")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("store_tb", "owner=?", {jid("nosuch")}), 0);
        QCOMPARE(db().count("owner_invite_tb", "owner=?", {jid("nosuch")}), 0);
        QVERIFY(log.contains("owner row refused:"));
    }
};

QTEST_MAIN(TestOwnerTies)
#include "tst_ownerties.moc"
