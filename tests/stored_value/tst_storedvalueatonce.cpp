// Stored value written at once: two stores writing one new voucher id, a
// store adjusting a customer id while another store creates it, a gift-card
// event planted under a card number another store issues later, and six
// tills redeeming one gift card from the balance they read. The cases that
// race send at once through real stations, several rounds each.
#include <QtTest>

#include "atonce.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
}

class TestStoredValueAtOnce : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_tills;  // of s1
    QList<TestStation *> m_others; // of s2
    QString m_s1, m_s2;

    TestDatabase &db() { return m_server->database(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(
            StoreTills::Plan().crowd(&m_tills, "s1", "till", 6).crowd(&m_others, "s2", "other", 1));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
    }

    void cleanupTestCase() { m_stores.stop(); }

    void init() { m_stores.clear(); }

    // One new voucher id from two stores at once: the voucher belongs to the
    // store that stored it first; the other store is refused and its
    // voucher is not written over it.
    void oneNewVoucherIdFromTwoStores()
    {
        for (int round = 0; round < 12; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("V-%1").arg(round);
            auto voucher = [&](const QString &store, int which) {
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvvoucher' store='%1'><item id='%2' "
                                      "code='CODE-%2-%3' store='%1' amount='%4' status='ACTIVE'/></query></iq>")
                    .arg(store, id)
                    .arg(which)
                    .arg(5 + which);
            };
            const QList<QDomElement> answers =
                atonce::sendAtOnce({{m_tills.first(), voucher(m_s1, 0)}, {m_others.first(), voucher(m_s2, 1)}});
            const QString owner = db().scalar("SELECT store FROM voucher_tb WHERE id=?", {id}).toString();
            QVERIFY2(owner == m_s1 || owner == m_s2, qPrintable(where + ": no voucher"));
            const int winner = owner == m_s1 ? 0 : 1;
            QVERIFY2(answers.at(winner).attribute("type") == QLatin1String("result"),
                     qPrintable(where + ": " + TestStation::toText(answers.at(winner))));
            QVERIFY2(answers.at(1 - winner).attribute("type") == QLatin1String("error"),
                     qPrintable(where + ": the other store answered stored: "
                                + TestStation::toText(answers.at(1 - winner))));
            QCOMPARE(atonce::errorCondition(answers.at(1 - winner)), QStringLiteral("forbidden"));
            QCOMPARE(db().scalar("SELECT code FROM voucher_tb WHERE id=?", {id}).toString(),
                     QStringLiteral("CODE-%1-%2").arg(id).arg(winner));
        }
    }

    // Store s1 adjusts a customer id at the moment store s2 creates it: the
    // counters of s2's customer stay as s2 wrote them, and s1 is never
    // answered with s2's customer.
    void adjustmentMeetsAnotherStoresNewCustomer()
    {
        for (int round = 0; round < 30; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("C-%1").arg(round);
            const QList<QDomElement> answers = atonce::sendAtOnce(
                {{m_others.first(),
                  QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcustomer'><item id='%1' store='%2' "
                                 "bjid='secret-%1@zorvik' number_of_visit='3'/></query></iq>").arg(id, m_s2)},
                 {m_tills.first(),
                  QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcustomer'><item id='%1' "
                                 "info='{\"ADJUST_VISIT\": 100}'/></query></iq>").arg(id)}});
            QCOMPARE(answers.at(0).attribute("type"), QStringLiteral("result"));
            QVERIFY2(db().scalar("SELECT number_of_visit FROM customer_tb WHERE id=?", {id}).toInt() == 3,
                     qPrintable(where + ": counters of the other store's customer changed"));
            const QDomElement &adjusted = answers.at(1);
            QVERIFY2(adjusted.attribute("type") == QLatin1String("error"),
                     qPrintable(where + ": " + TestStation::toText(adjusted)));
            QVERIFY2(!TestStation::toText(adjusted).contains(QStringLiteral("secret-")),
                     qPrintable(where + ": answered with the other store's customer: "
                                + TestStation::toText(adjusted)));
        }
    }

    // An event written under a card number that another store issues later
    // does not keep that store from reading its own card's events, nor the
    // store that wrote it from writing its own card's events since.
    void plantedEventDoesNotHideACardsEvents()
    {
        const QString card = QStringLiteral("GC-PLANTED");
        QDomElement r = m_tills.first()->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item store='%1' "
                           "card_number='%2' name='REDEEM' value='1' status='ACTIVE'/></query></iq>").arg(m_s1, card));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        TestStation *other = m_others.first();
        r = other->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'><item "
                                          "store='%1' card_number='%2' status='ACTIVE' balance='20'/></query></iq>")
                               .arg(m_s2, card));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = other->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item "
                                          "store='%1' card_number='%2' name='ISSUE' value='20' status='ACTIVE'/>"
                                          "</query></iq>").arg(m_s2, card));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        r = other->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item "
                                          "card_number='%2'/></query></iq>").arg(m_s2, card));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).first().attribute("name"), QStringLiteral("ISSUE"));
        QCOMPARE(items(r).first().attribute("store"), m_s2);

        r = m_tills.first()->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item store='%1' "
                           "card_number='%2' name='REDEEM' value='2' status='ACTIVE'/></query></iq>").arg(m_s1, card));
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        r = m_tills.first()->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'>"
                                                    "<item card_number='%2'/></query></iq>").arg(m_s1, card));
        QCOMPARE(items(r).size(), 2);
        for (const QDomElement &entry : items(r))
            QCOMPARE(entry.attribute("store"), m_s1);
        // The card's own store still reads its entries alone.
        r = other->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item "
                                          "card_number='%2'/></query></iq>").arg(m_s2, card));
        QCOMPARE(items(r).size(), 1);
    }

    // Six tills read card GC-D (balance 10) and each redeems 3 from what it
    // read, at once: one set is written, the others are refused with
    // conflict and the stored balance; nothing is lost.
    void tillsRedeemFromTheBalanceTheyRead()
    {
        for (int round = 0; round < 3; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString card = QStringLiteral("GC-D-%1").arg(round);
            QDomElement r = m_tills.first()->request(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'><item store='%1' "
                               "card_number='%2' status='ACTIVE' balance='10'/></query></iq>").arg(m_s1, card));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QStringList requests;
            for (int i = 0; i < m_tills.size(); ++i)
                requests << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'><item "
                                           "store='%1' card_number='%2' status='ACTIVE' balance='7' "
                                           "read_balance='10'/></query></iq>").arg(m_s1, card);
            int written = 0;
            for (const QDomElement &a : atonce::send(m_tills, requests)) {
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                if (a.attribute("type") == QLatin1String("result")) {
                    ++written;
                    QCOMPARE(items(a).value(0).attribute("balance"), QStringLiteral("7"));
                    continue;
                }
                QVERIFY2(atonce::errorCondition(a) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(a)));
                QCOMPARE(items(a).value(0).attribute("balance"), QStringLiteral("7"));
            }
            QVERIFY2(written == 1, qPrintable(where + ": sets written " + QString::number(written)));
            QCOMPARE(db().scalar("SELECT balance FROM gift_card_tb WHERE card_number=?", {card}).toDouble(), 7.0);

            // A till that read the stored balance redeems again.
            r = m_tills.last()->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'>"
                                                       "<item store='%1' card_number='%2' status='ACTIVE' balance='4' "
                                                       "read_balance='7'/></query></iq>").arg(m_s1, card));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QCOMPARE(db().scalar("SELECT balance FROM gift_card_tb WHERE card_number=?", {card}).toDouble(), 4.0);
        }
        // A card that is not there is not written from a read balance.
        const QDomElement r = m_tills.first()->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvgiftcard' store='%1'><item store='%1' "
                           "card_number='GC-NONE' status='ACTIVE' balance='4' read_balance='7'/></query></iq>")
                .arg(m_s1));
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("item-not-found"));
        QCOMPARE(db().count("gift_card_tb", "card_number='GC-NONE'"), 0);
    }
};

QTEST_MAIN(TestStoredValueAtOnce)
#include "tst_storedvalueatonce.moc"
