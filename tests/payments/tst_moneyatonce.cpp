// Money written by several stations of one store at once: the same card
// operation sent from every till, the first sales through the operator's
// global account, and batches that bring one running number. Each case
// runs several rounds: a race shows in some rounds, not all.
#include <QAtomicInt>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "payments/gatewaytransactions.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "protocol/zvclock.h"
#include "server/inbandserver.h"
#include "atonce.h"
#include "cardclaims.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// The built-in test gateway, slow enough that requests sent at once are all
// at work together, and counting what reaches it (from any request thread).
struct SlowGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        // A look-up by reference (see CardOperationClaim) moves no money.
        if (rq.method != InPay::Retail::Lookup)
            calls.fetchAndAddOrdered(1);
        QThread::msleep(150);
        return TestGateway::exchange(rq, check, note);
    }
    QAtomicInt calls;
};
}

class TestMoneyAtOnce : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_dir;
    QList<TestStation *> m_stations; // eight stations of s1
    QString m_s1;
    SlowGateway m_gateway;

    QString sale(const QString &paymentId, const QString &order, const QString &total = QStringLiteral("25.5"))
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' "
                              "use_gateway='1' gateway_action='SALE' card_number='%3' month='12' year='2030' "
                              "cvv2='4827' total='%4' order_id='%5' status='NEW'/></query></iq>")
            .arg(m_s1, paymentId, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), total, order);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_server = m_stores.start(
            StoreTills::Plan().setting("card_gateway_ledger", m_dir.filePath(QStringLiteral("ledger.json"))));
        if (!m_server)
            return;
        ZVClock::setNow(QDateTime(QDate(2025, 6, 15), QTime(12, 0)));
        m_s1 = m_server->jid("s1");
        m_stores.add(StoreTills::Plan()
                         .crowd(&m_stations, "s1", "till", 8)
                         .gatewayAccount("gw-s1", "s1", "ACC-S1", "S1-SECRET-KEY"));
        InPayGateway::setTransport(&m_gateway);
    }

    void cleanupTestCase()
    {
        InPayGateway::setTransport(nullptr);
        ZVClock::reset();
        m_stores.stop();
    }

    void init()
    {
        for (TestStation *s : qAsConst(m_stations))
            s->clear();
        m_gateway.calls = 0;
    }

    // Six tills send the same sale at once while the store has no gateway
    // account: none reaches a gateway, each is answered with an error, and
    // no claim is left behind; once the account is back, the same sale sent
    // at once again is charged once.
    void saleWithoutAccountFromEveryTillLeavesNoClaim()
    {
        const QList<TestStation *> tills = m_stations.mid(0, 6);
        for (int round = 0; round < 3; ++round) {
            m_gateway.calls = 0;
            const QString id = QStringLiteral("P-unsent-at-once-%1").arg(round);
            const QString request = sale(id, QStringLiteral("order-unsent-at-once-%1").arg(round));
            QStringList requests;
            for (int i = 0; i < tills.size(); ++i)
                requests << request;
            const QString where = QStringLiteral("round %1").arg(round);

            QVERIFY(m_server->database().exec("UPDATE gate_way_tb SET status='CLOSED' WHERE id='gw-s1'"));
            auto reopen = qScopeGuard([this] {
                m_server->database().exec("UPDATE gate_way_tb SET status='ACTIVE' WHERE id='gw-s1'");
            });
            for (const QDomElement &a : atonce::send(tills, requests)) {
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                QCOMPARE(a.attribute("type"), QStringLiteral("error"));
                const QDomElement error = a.firstChildElement("error");
                // Not sent (no account), or still at work in another request.
                QVERIFY2(!error.firstChildElement("item-not-found").isNull()
                             || !error.firstChildElement("conflict").isNull(),
                         qPrintable(where + ": " + TestStation::toText(a)));
            }
            QCOMPARE(m_gateway.calls.loadAcquire(), 0);
            QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=?", {id}), 0);
            QCOMPARE(m_server->database().count("payment_tb", "id=?", {id}), 0);

            reopen.dismiss();
            QVERIFY(m_server->database().exec("UPDATE gate_way_tb SET status='ACTIVE' WHERE id='gw-s1'"));
            int approved = 0;
            for (const QDomElement &a : atonce::send(tills, requests)) {
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                if (a.attribute("type") == QLatin1String("result")) {
                    QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
                    ++approved;
                }
            }
            QVERIFY(approved >= 1);
            QVERIFY2(m_gateway.calls.loadAcquire() == 1,
                     qPrintable(where + ": gateway calls " + QString::number(m_gateway.calls.loadAcquire())));
            QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=? AND status='APPROVED'", {id}), 1);
            QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=? AND status='PENDING'", {id}), 0);
        }
    }

    // Six tills send the same sale of one payment at once: the card is
    // charged once. Each till is answered with that approval, or told that
    // the operation is still at work (and nothing is stored for it).
    void sameSaleFromEveryTillChargesOnce()
    {
        const QList<TestStation *> tills = m_stations.mid(0, 6);
        for (int round = 0; round < 3; ++round) {
            m_gateway.calls = 0;
            const QString id = QStringLiteral("P-at-once-%1").arg(round);
            const QString request = sale(id, QStringLiteral("order-at-once-%1").arg(round));
            QStringList requests;
            for (int i = 0; i < tills.size(); ++i)
                requests << request;
            const QList<QDomElement> answers = atonce::send(tills, requests);

            const QString where = QStringLiteral("round %1").arg(round);
            QVERIFY2(m_gateway.calls.loadAcquire() == 1,
                     qPrintable(where + ": gateway calls " + QString::number(m_gateway.calls.loadAcquire())));
            const auto cards = m_server->database().rows(
                "SELECT id, status, action FROM credit_card_tb WHERE payment_id=?", {id});
            QVERIFY2(cards.size() == 1, qPrintable(where + ": card rows " + QString::number(cards.size())));
            const QString card = cards.first().value("id").toString();
            QCOMPARE(cards.first().value("status").toString(), QStringLiteral("APPROVED"));
            QCOMPARE(cards.first().value("action").toString(), QStringLiteral("SALE"));
            QCOMPARE(m_server->database().scalar("SELECT transaction_id FROM payment_tb WHERE id=?", {id}).toString(),
                     card);

            int approved = 0;
            for (const QDomElement &a : answers) {
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                if (a.attribute("type") == QLatin1String("result")) {
                    QCOMPARE(items(a).size(), 1);
                    QCOMPARE(items(a).first().attribute("status"), QStringLiteral("APPROVED"));
                    QCOMPARE(items(a).first().attribute("transaction_id"), card);
                    ++approved;
                } else {
                    QCOMPARE(a.attribute("type"), QStringLiteral("error"));
                    QCOMPARE(atonce::errorCondition(a), QStringLiteral("conflict"));
                    QVERIFY(items(a).isEmpty());
                }
            }
            QVERIFY2(approved >= 1, qPrintable(where));
        }
    }

    // An operation held by a request still at work is not sent again; one
    // held by a request that never ended (a server stopped mid-call) is taken
    // over once it is older than any gateway call lasts.
    void claimHeldElsewhere()
    {
        const QString id = QStringLiteral("P-claimed");
        const QDateTime start = ZVClock::now();
        auto restore = qScopeGuard([start] { ZVClock::setNow(start); });
        cardclaims::Claim claim;
        claim.key = claim.paymentId = id;
        claim.store = m_s1;
        claim.reference = QStringLiteral("another request");
        claim.heldSince = start.toMSecsSinceEpoch();
        QVERIFY(cardclaims::plant(m_server->database(), claim));

        TestStation *till = m_stations.first();
        QDomElement r = till->request(sale(id, QStringLiteral("order-claimed")), 10000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY(items(r).isEmpty());
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        QCOMPARE(m_server->database().count("payment_tb", "id=?", {id}), 0);
        QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=?", {id}), 0);

        // Still held a moment before it counts as abandoned.
        ZVClock::setNow(start.addMSecs(CardOperationClaim::kAbandonedAfterMs - 1000));
        QCOMPARE(till->request(sale(id, QStringLiteral("order-claimed")), 10000).attribute("type"),
                 QStringLiteral("error"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);

        ZVClock::setNow(start.addMSecs(CardOperationClaim::kAbandonedAfterMs + 1000));
        r = till->request(sale(id, QStringLiteral("order-claimed")), 10000);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        // The claim is gone once the outcome is recorded.
        QCOMPARE(m_server->database().count("credit_card_tb", "payment_id=?", {id}), 1);
        QCOMPARE(m_server->database().count("card_claim_tb", "claim_key=?", {id}), 0);
        QCOMPARE(m_server->database().count("credit_card_tb", "status='PENDING'"), 0);
    }

    // The first sales of a store through the operator's global account, from
    // eight tills at once: one balance row, raised by every sale.
    void firstGlobalSalesMakeOneBalance()
    {
        QVERIFY(m_server->database().exec(
            "INSERT INTO store_info_tb (store, name, value) VALUES (?, 'enable_global_gateway', '1')", {m_s1}));
        auto restore = qScopeGuard([this] {
            m_server->database().exec("DELETE FROM store_info_tb WHERE store=? AND name='enable_global_gateway'", {m_s1});
        });
        for (int round = 0; round < 5; ++round) {
            QVERIFY(m_server->database().exec("DELETE FROM global_balance_tb WHERE bjid=?", {m_s1}));
            QStringList requests;
            for (int i = 0; i < m_stations.size(); ++i)
                requests << sale(QStringLiteral("P-global-%1-%2").arg(round).arg(i),
                                 QStringLiteral("order-global-%1-%2").arg(round).arg(i), QStringLiteral("10"));
            const QList<QDomElement> answers = atonce::send(m_stations, requests);
            for (const QDomElement &a : answers) {
                QCOMPARE(a.attribute("type"), QStringLiteral("result"));
                QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
                QCOMPARE(items(a).value(0).attribute("gateway_kind"), QStringLiteral("GLOBAL"));
            }
            const auto rows = m_server->database().rows(
                "SELECT balance, accumulated FROM global_balance_tb WHERE bjid=? AND kind='USD'", {m_s1});
            QVERIFY2(rows.size() == 1, qPrintable(QStringLiteral("round %1: %2 balance rows").arg(round).arg(rows.size())));
            QCOMPARE(rows.first().value("balance").toDouble(), 80.0);
            QCOMPARE(rows.first().value("accumulated").toDouble(), 80.0);
        }
    }

    // Eight tills write new batches that bring one running number at once:
    // one is stored and answered, the others are refused and left unstored.
    void batchesWithOneNumber()
    {
        for (int round = 0; round < 4; ++round) {
            const QString sequence = QString::number(7000 + round);
            QStringList requests;
            for (int i = 0; i < m_stations.size(); ++i)
                requests << QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'><item "
                                           "id='B-%2-%3' store='%1' kind='CC' sequence='%4' status='S%3'/></query></iq>")
                                .arg(m_s1)
                                .arg(round)
                                .arg(i)
                                .arg(sequence);
            const QList<QDomElement> answers = atonce::send(m_stations, requests);
            const QString where = QStringLiteral("round %1").arg(round);
            QStringList stored;
            for (int i = 0; i < answers.size(); ++i) {
                const QDomElement &a = answers.at(i);
                const QString id = QStringLiteral("B-%1-%2").arg(round).arg(i);
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                if (a.attribute("type") == QLatin1String("result")) {
                    stored << id;
                    QCOMPARE(items(a).size(), 1);
                    QCOMPARE(items(a).first().attribute("id"), id);
                    QCOMPARE(items(a).first().attribute("sequence"), sequence);
                    QCOMPARE(items(a).first().attribute("status"), QStringLiteral("S%1").arg(i));
                } else {
                    QCOMPARE(atonce::errorCondition(a), QStringLiteral("conflict"));
                    QVERIFY2(m_server->database().count("batch_tb", "id=?", {id}) == 0, qPrintable(where + ": " + id));
                }
            }
            QVERIFY2(stored.size() == 1, qPrintable(where + ": answered stored " + stored.join(' ')));
            const auto rows = m_server->database().rows("SELECT id, status FROM batch_tb WHERE sequence=?", {sequence});
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first().value("id").toString(), stored.first());
            QCOMPARE(rows.first().value("status").toString(), QStringLiteral("S") + stored.first().section('-', 2));
        }

        // A stored batch takes a free number under its own id.
        const QString id = m_server->database().scalar("SELECT id FROM batch_tb WHERE sequence=7000").toString();
        const QDomElement r = m_stations.first()->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'><item id='%2' store='%1' "
                           "kind='CC' sequence='7100' status='MOVED'/></query></iq>").arg(m_s1, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("sequence"), QStringLiteral("7100"));
        QCOMPARE(m_server->database().scalar("SELECT status FROM batch_tb WHERE sequence=7100").toString(),
                 QStringLiteral("MOVED"));
        QCOMPARE(m_server->database().count("batch_tb", "sequence=7000"), 0);
    }
};

QTEST_MAIN(TestMoneyAtOnce)
#include "tst_moneyatonce.moc"
