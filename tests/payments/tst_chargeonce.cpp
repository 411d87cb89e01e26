// A charge is recorded once and truly: a capture of the settlement and a
// till's capture of one authorisation, a charge whose payment row the
// database refuses, one payment id from two tills with different totals, and
// one new id written by two stores at once (payments, terminal results,
// numbered batches). The cases that race send at once through real stations,
// several rounds each: a race shows in some rounds, not all.
#include <QAtomicInt>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "payments/gatewaytransactions.h"
#include "payments/screditcardsettlehandler.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "payments/settleworkers.h"
#include "protocol/zvclock.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "atonce.h"
#include "holder.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// The built-in test gateway, slow enough that operations sent close together
// are at work together, and counting what reaches it.
struct SlowGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        // A look-up by reference (see CardOperationClaim) moves no money.
        if (rq.method != InPay::Retail::Lookup)
            calls.fetchAndAddOrdered(1);
        QThread::msleep(100);
        return TestGateway::exchange(rq, check, note);
    }
    QAtomicInt calls;
};

}

class TestChargeOnce : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_dir;
    QList<TestStation *> m_s1Tills;
    QList<TestStation *> m_s2Tills;
    QString m_s1, m_s2;
    SlowGateway m_gateway;
    int m_order = 0;

    TestDatabase &db() { return m_server->database(); }
    qint64 nowMs() const { return ZVClock::now().toMSecsSinceEpoch(); }
    SCreditCardSettleHandler *settlement() const
    {
        return m_server->server()->registry()->handlerAs<SCreditCardSettleHandler>(QStringLiteral("SCreditCardSettle"));
    }

    QString payment(const QString &store, const QString &attrs) const
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' %2/>"
                              "</query></iq>")
            .arg(store, attrs);
    }
    QString cardOperation(const QString &id, const QString &action, const QString &total,
                          const QString &order = QString(), const QString &extra = QString())
    {
        return payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' card_number='%3' month='12' "
                                            "year='2030' cvv2='4827' total='%4' order_id='%5' status='NEW' %6")
                                 .arg(id, action, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), total,
                                      order.isEmpty() ? QStringLiteral("order-%1").arg(++m_order) : order, extra));
    }
    QString capture(const QString &id, const QString &authRow, const QString &total)
    {
        return payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' total='%2' "
                                            "order_id='order-cap-%1' transaction_id='%3' status='AUTH'")
                                 .arg(id, total, authRow));
    }
    QVariantMap paymentRow(const QString &id) { return db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting("card_gateway_ledger", m_dir.filePath(QStringLiteral("ledger.json")))
                                      .setting("database_lock_wait_seconds", 2));
        if (!m_server)
            return;
        ZVClock::setOffset(0);
        m_s1 = m_server->jid("s1");
        m_s2 = m_server->jid("s2");
        if (!m_stores.add(StoreTills::Plan()
                              .crowd(&m_s1Tills, "s1", "till", 2)
                              .crowd(&m_s2Tills, "s2", "other", 1)
                              .gatewayAccount("gw-" + m_s1, m_s1, "ACC-" + m_s1, "SECRET")
                              .gatewayAccount("gw-" + m_s2, m_s2, "ACC-" + m_s2, "SECRET")))
            return;
        InPayGateway::setTransport(&m_gateway);
        QVERIFY(settlement());
    }

    void cleanupTestCase()
    {
        InPayGateway::setTransport(nullptr);
        ZVClock::reset();
        m_stores.stop();
    }

    void init()
    {
        for (TestStation *s : m_s1Tills + m_s2Tills)
            s->clear();
        m_gateway.calls = 0;
    }

    // A settle-now of an authorisation, and a till's capture of it a moment
    // later: the card is captured once, the payment row names that capture,
    // and the till is told it is captured (or that the capture is at work,
    // and then, sent again, that it is captured), never DECLINED.
    void settlementAndTillCaptureOneAuthorisation()
    {
        TestStation *settler = m_s1Tills.at(0);
        TestStation *till = m_s1Tills.at(1);
        for (int round = 0; round < 8; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("P-cap-%1").arg(round);
            const QDomElement a = till->request(cardOperation(id, QStringLiteral("AUTH"), QStringLiteral("20"), QString(),
                                                              QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)));
            QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
            const QString authRow = items(a).value(0).attribute("transaction_id");

            const int runsBefore = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
            const QString settleId = settler->sendXml(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'><item payment_id='%1'/>"
                               "</query></iq>").arg(id));
            // The settlement's run starts 100 ms after the request.
            QTest::qWait(40 + 40 * round);
            const QDomElement c = till->request(capture(id, authRow, QStringLiteral("20")), 20000);
            QCOMPARE(settler->waitReply(settleId, 20000).attribute("type"), QStringLiteral("result"));
            QVERIFY2(waitUntil([&] {
                         return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'")
                                 >= runsBefore + 2
                             && db().count("credit_card_settle_tb", "payment_id=? AND status='STARTED'", {id}) == 0
                             && !settlement()->gatewayWorker()->isBusy() && !settlement()->terminalWorker()->isBusy()
                             && db().count("credit_card_tb", "payment_id=? AND status='PENDING'", {id}) == 0;
                     }, 20000),
                     qPrintable(where + ": settlement did not end"));

            const auto captures = db().rows(
                "SELECT id FROM credit_card_tb WHERE payment_id=? AND action='CAPTURE' AND status='APPROVED'", {id});
            QVERIFY2(captures.size() == 1, qPrintable(where + ": approved captures " + QString::number(captures.size())));
            const QString captureRow = captures.first().value("id").toString();
            const QVariantMap stored = paymentRow(id);
            QVERIFY2(stored.value("status").toString() == QLatin1String("APPROVED"),
                     qPrintable(where + ": payment " + stored.value("status").toString()));
            QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            QVERIFY2(stored.value("transaction_id").toString() == captureRow,
                     qPrintable(where + ": payment names " + stored.value("transaction_id").toString()));

            QDomElement answer = c;
            if (answer.attribute("type") == QLatin1String("error")) {
                QVERIFY2(atonce::errorCondition(answer) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(answer)));
                answer = till->request(capture(id, authRow, QStringLiteral("20")), 20000);
            }
            QVERIFY2(answer.attribute("type") == QLatin1String("result"),
                     qPrintable(where + ": " + TestStation::toText(answer)));
            QVERIFY2(items(answer).value(0).attribute("status") == QLatin1String("APPROVED"),
                     qPrintable(where + ": " + TestStation::toText(answer)));
            QCOMPARE(items(answer).value(0).attribute("transaction_id"), captureRow);
        }
    }

    // An item row of the settlement that a run left STARTED (its process
    // stopped) is taken over once it is older than any capture lasts, and
    // the payment captured once; a younger one is left to its run.
    void abandonedSettleItemIsTakenOver()
    {
        TestStation *till = m_s1Tills.first();
        QStringList ids;
        for (const char *name : {"P-left-old", "P-left-young"}) {
            const QString id = QString::fromLatin1(name);
            const QDomElement a = till->request(cardOperation(id, QStringLiteral("AUTH"), QStringLiteral("9"), QString(),
                                                              QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)));
            QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
            ids << id;
        }
        const QDateTime now = ZVClock::now();
        const qint64 ageMs = CardOperationClaim::kAbandonedAfterMs;
        const QString fmt = QStringLiteral("yyyy-MM-dd hh:mm:ss");
        for (int i = 0; i < 2; ++i)
            QVERIFY(db().exec("INSERT INTO credit_card_settle_tb (id, payment_id, status, `start`) "
                              "VALUES (?, ?, 'STARTED', ?)",
                              {SSettleRun::claimId(ids.at(i)), ids.at(i),
                               now.addMSecs(i == 0 ? -ageMs - 60000 : -1000).toString(fmt)}));
        QVERIFY(db().exec("UPDATE payment_tb SET settle_utc=? WHERE id IN (?, ?)", {nowMs() - 1000, ids.at(0), ids.at(1)}));
        for (int run = 0; run < 2; ++run)
            settlement()->gatewayWorker()->process();

        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE' AND status='APPROVED'", {ids.at(0)}),
                 1);
        QCOMPARE(paymentRow(ids.at(0)).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {ids.at(0)}).toString(),
                 QStringLiteral("DONE"));
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE'", {ids.at(1)}), 0);
        QCOMPARE(paymentRow(ids.at(1)).value("gateway_action").toString(), QStringLiteral("AUTH"));
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {ids.at(1)}).toString(),
                 QStringLiteral("STARTED"));
    }

    // Whatever would refuse the payment's row is found before the card is
    // charged: a value too long for its column, a row another session holds.
    void refusedPaymentRowChargesNothing_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("order id too long") << false;
        QTest::newRow("payment row locked") << true;
    }

    void refusedPaymentRowChargesNothing()
    {
        QFETCH(bool, locked);
        TestStation *till = m_s1Tills.first();
        const QString id = QStringLiteral("P-refused-%1").arg(locked);
        const QString order = locked ? QStringLiteral("order-locked") : QString(60, QLatin1Char('o'));
        std::unique_ptr<Holder> lock;
        if (locked) {
            QVERIFY(db().exec("INSERT INTO payment_tb (id, status, store, total, order_id) VALUES (?, 'NEW', ?, 12, ?)",
                              {id, m_s1, order}));
            lock.reset(new Holder(db().name()));
            QVERIFY(lock->isOpen());
            QVERIFY(lock->exec(QStringLiteral("START TRANSACTION")));
            QCOMPARE(lock->rows(QStringLiteral("SELECT id FROM payment_tb WHERE id=? FOR UPDATE"), {id}), 1);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QDomElement r = till->request(cardOperation(id, QStringLiteral("SALE"), QStringLiteral("12"), order), 20000);
            QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
            QCOMPARE(atonce::errorCondition(r),
                     locked ? QStringLiteral("resource-constraint") : QStringLiteral("bad-request"));
            QCOMPARE(db().count("credit_card_tb", "payment_id=? AND status<>'PENDING'", {id}), 0);
            QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        }
        if (!locked)
            return;
        // Once the row is free, the same sale is charged and recorded.
        lock.reset();
        const QDomElement r = till->request(cardOperation(id, QStringLiteral("SALE"), QStringLiteral("12"), order), 20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        QCOMPARE(paymentRow(id).value("transaction_id").toString(), items(r).value(0).attribute("transaction_id"));
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
    }

    // A card charged and its payment row still refused (here by a trigger
    // that refuses the row once the card row is stored): the till is told
    // what was charged, and the repeat of the sale writes the row from the
    // stored operation without charging again.
    void chargedSaleIsRecordedOnRepeat()
    {
        TestStation *till = m_s1Tills.first();
        const QString id = QStringLiteral("P-charged-unrecorded");
        QVERIFY(db().exec(QStringLiteral(
            "CREATE TRIGGER charge_block BEFORE INSERT ON payment_tb FOR EACH ROW BEGIN "
            "IF NEW.id = '%1' AND EXISTS(SELECT * FROM credit_card_tb WHERE payment_id = NEW.id AND status='APPROVED') "
            "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked'; END IF; END").arg(id)));
        auto drop = qScopeGuard([this] { db().exec("DROP TRIGGER IF EXISTS charge_block"); });
        const QString sale = cardOperation(id, QStringLiteral("SALE"), QStringLiteral("14.5"));
        const QDomElement r = till->request(sale, 20000);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        const QString card = items(r).value(0).attribute("transaction_id");
        QCOMPARE(db().scalar("SELECT status FROM credit_card_tb WHERE id=?", {card}).toString(),
                 QStringLiteral("APPROVED"));
        QCOMPARE(db().count("payment_tb", "id=?", {id}), 0);

        drop.dismiss();
        QVERIFY(db().exec("DROP TRIGGER charge_block"));
        const QDomElement again = till->request(sale, 20000);
        QVERIFY2(again.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(again)));
        QCOMPARE(items(again).value(0).attribute("transaction_id"), card);
        QCOMPARE(items(again).value(0).attribute("total"), QStringLiteral("14.5"));
        QCOMPARE(paymentRow(id).value("transaction_id").toString(), card);
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
    }

    // Two tills send one payment id at once with different totals: the card
    // is charged once, and no till is answered an amount that was not
    // charged; one that differs is refused with conflict.
    void onePaymentIdTwoTotals()
    {
        for (int round = 0; round < 5; ++round) {
            m_gateway.calls = 0;
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("PD-%1").arg(round);
            const QString order = QStringLiteral("order-pd-%1").arg(round);
            const QStringList totals = {QStringLiteral("10"), QStringLiteral("7")};
            const QList<QDomElement> answers =
                atonce::send(m_s1Tills, {cardOperation(id, QStringLiteral("SALE"), totals.at(round % 2), order),
                                         cardOperation(id, QStringLiteral("SALE"), totals.at((round + 1) % 2), order)});
            QCOMPARE(m_gateway.calls.loadAcquire(), 1);
            const QVariantMap stored = paymentRow(id);
            const auto cards = db().rows(
                "SELECT id, amount FROM credit_card_tb WHERE payment_id=? AND status='APPROVED'", {id});
            QCOMPARE(cards.size(), 1);
            QCOMPARE(stored.value("transaction_id").toString(), cards.first().value("id").toString());
            QCOMPARE(stored.value("total").toDouble(), cards.first().value("amount").toDouble());
            int results = 0;
            for (const QDomElement &a : answers) {
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                if (a.attribute("type") == QLatin1String("result")) {
                    ++results;
                    QCOMPARE(items(a).value(0).attribute("total").toDouble(), stored.value("total").toDouble());
                    QCOMPARE(items(a).value(0).attribute("transaction_id"), stored.value("transaction_id").toString());
                } else {
                    QVERIFY2(atonce::errorCondition(a) == QLatin1String("conflict"),
                             qPrintable(where + ": " + TestStation::toText(a)));
                    QVERIFY(items(a).isEmpty());
                }
            }
            QVERIFY2(results == 1, qPrintable(where + ": results " + QString::number(results)));
        }
    }

    // One new id written by two stores at once: it belongs to the first
    // store that wrote it; the other store's write is refused, and nothing
    // of either store is overwritten.
    void oneNewIdFromTwoStores_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("payment") << "payment";
        QTest::newRow("terminal exchange") << "terminal";
        QTest::newRow("numbered batch") << "batch";
    }

    void oneNewIdFromTwoStores()
    {
        QFETCH(QString, kind);
        TestStation *a = m_s1Tills.first();
        TestStation *b = m_s2Tills.first();
        for (int round = 0; round < 12; ++round) {
            const QString where = QStringLiteral("%1 round %2").arg(kind).arg(round);
            const QString key = QStringLiteral("N-%1-%2").arg(kind).arg(round);
            auto request = [&](const QString &store, int which) {
                if (kind == QLatin1String("payment"))
                    return payment(store, QStringLiteral("id='%1' method='CASH' total='%2' status='APPROVED' "
                                                         "order_id='o-%3'").arg(key).arg(5 + which).arg(which));
                if (kind == QLatin1String("terminal")) {
                    const QString doc = QStringLiteral("{\"ID\":\"%1\",\"RESULT\":{\"ResultCode\":\"000000\","
                                                       "\"RefNum\":\"R%2\",\"ResultTxt\":\"OK\",\"Message\":\"M\"}}")
                                            .arg(key).arg(which);
                    return payment(store, QStringLiteral("id='%1-%2' gateway_kind='PAX' use_gateway='0' "
                                                         "gateway_action='SALE' total='8' status='NEW' ext_info='%3'")
                                              .arg(key).arg(which).arg(doc.toHtmlEscaped()));
                }
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'><item id='%2' "
                                      "store='%1' kind='CC' sequence='%3' status='S%4'/></query></iq>")
                    .arg(store, key)
                    .arg(9000 + 2 * round + which)
                    .arg(which);
            };
            const QList<QDomElement> answers =
                atonce::sendAtOnce({{a, request(m_s1, 0)}, {b, request(m_s2, 1)}});
            QString owner;
            if (kind == QLatin1String("payment"))
                owner = db().scalar("SELECT store FROM payment_tb WHERE id=?", {key}).toString();
            else if (kind == QLatin1String("terminal"))
                owner = db().scalar("SELECT store FROM credit_card_tb WHERE id=?", {key}).toString();
            else
                owner = db().scalar("SELECT store FROM batch_tb WHERE id=?", {key}).toString();
            QVERIFY2(owner == m_s1 || owner == m_s2, qPrintable(where + ": no row"));
            const int winner = owner == m_s1 ? 0 : 1;
            for (int i = 0; i < 2; ++i) {
                const QDomElement &answer = answers.at(i);
                QVERIFY2(!answer.isNull(), qPrintable(where + ": no answer"));
                if (i == winner) {
                    QVERIFY2(answer.attribute("type") == QLatin1String("result"),
                             qPrintable(where + ": " + TestStation::toText(answer)));
                } else {
                    QVERIFY2(answer.attribute("type") == QLatin1String("error"),
                             qPrintable(where + ": the other store's write answered stored: "
                                        + TestStation::toText(answer)));
                    QCOMPARE(atonce::errorCondition(answer), QStringLiteral("forbidden"));
                }
            }
            // Nothing of the refused write is stored.
            const int loser = 1 - winner;
            if (kind == QLatin1String("payment")) {
                QCOMPARE(db().scalar("SELECT total FROM payment_tb WHERE id=?", {key}).toDouble(), 5.0 + winner);
            } else if (kind == QLatin1String("terminal")) {
                QCOMPARE(db().scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {key}).toString(),
                         QStringLiteral("R%1").arg(winner));
                QCOMPARE(db().count("payment_tb", "id=?", {QStringLiteral("%1-%2").arg(key).arg(loser)}), 0);
            } else {
                QCOMPARE(db().scalar("SELECT sequence FROM batch_tb WHERE id=?", {key}).toInt(),
                         9000 + 2 * round + winner);
                QCOMPARE(db().count("batch_tb", "sequence=?", {9000 + 2 * round + loser}), 0);
            }
        }
    }

    // A row in the form an earlier version kept its claims as (PENDING) is
    // no card operation: a station's get of its id finds nothing.
    void claimsAreNotCardOperations()
    {
        const QString claimId = QStringLiteral("{0b6f3e52-44a0-5b1d-8f0e-2c7d9a1e6b33}");
        QVERIFY(db().exec("INSERT INTO credit_card_tb (id, store, action, payment_id, status, server_utc, ext_info) "
                          "VALUES (?, ?, 'SALE', 'P-hidden', 'PENDING', ?, 'another request')",
                          {claimId, m_s1, nowMs()}));
        auto remove = qScopeGuard([&] { db().exec("DELETE FROM credit_card_tb WHERE id=?", {claimId}); });
        const QDomElement r = m_s1Tills.first()->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2'/></query></iq>")
                .arg(m_s1, claimId));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY2(items(r).isEmpty(), qPrintable(TestStation::toText(r)));
    }
};

QTEST_MAIN(TestChargeOnce)
#include "tst_chargeonce.moc"
