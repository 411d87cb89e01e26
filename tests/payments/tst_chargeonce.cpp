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
#include "cardstores.h"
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
    // The count goes up on entry, before the pause, so a test that sees it rise knows the
    // operation has reached the gateway while its answer is still at least 100 ms away. Look-ups
    // are left out of the count so that an expected figure such as 1 or 2 means operations that
    // could move money.
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        // A look-up by reference (see CardOperationClaim) moves no money.
        if (rq.method != InPay::Retail::Lookup)
            calls.fetchAndAddOrdered(1);
        // This blocks the calling thread only and leaves the answer as TestGateway gives it. A
        // shorter pause would let one operation finish before the other starts, and the racing
        // cases would then run one after the other.
        QThread::msleep(100);
        return TestGateway::exchange(rq, check, note);
    }
    // Atomic because the tests read and reset it while operations are at work. init() sets it to
    // 0, and rounds that need a figure of their own reset it again; elsewhere it adds up over the
    // whole test function, as in writeWhileSettlementCaptures(), where the authorisation is call 1
    // and the capture call 2.
    QAtomicInt calls;
};

}

// The test functions share one database, one set of stations and one gateway. Between them init()
// clears the stations and the call count but leaves the tables as they are, so a new test must use
// payment ids that no other test, data row or round uses. A trigger it creates must also be gone
// when it ends, or later tests run with it.
class TestChargeOnce : public QObject, protected CardStores
{
    Q_OBJECT
private:
    // A member, so that it lives as long as the transport that points to it; cleanupTestCase()
    // takes it out again.
    SlowGateway m_gateway;
    // Last number used for a default order id. cardOperation() raises it before use, so the first
    // one is order-1.
    int m_order = 0;

    // Builds a SALE or AUTH with the approved test card. With no order given, each call takes a
    // new order id, so calling it twice does not give the same request twice. A test that repeats
    // an operation keeps the string, as chargedSaleIsRecordedOnRepeat() does, or passes the order
    // itself. The text in `extra` goes into the item unescaped and must already be valid
    // attributes.
    QString cardOperation(const QString &id, const QString &action, const QString &total,
                          const QString &order = QString(), const QString &extra = QString())
    {
        // The values go in through one arg() call, which replaces the marks in a single pass; a
        // percent sign with a digit inside a value is therefore left alone.
        return payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' card_number='%3' month='12' "
                                            "year='2030' cvv2='4827' total='%4' order_id='%5' status='NEW' %6")
                                 .arg(id, action, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), total,
                                      order.isEmpty() ? QStringLiteral("order-%1").arg(++m_order) : order, extra));
    }
    // The capture carries no card: it names the authorisation by its card row in transaction_id.
    // The order id is made from the payment id, P-cap-3 giving order-cap-P-cap-3, so a capture
    // built again for the same payment is the same request, unlike one from cardOperation()
    // without an order.
    QString capture(const QString &id, const QString &authRow, const QString &total)
    {
        return payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' total='%2' "
                                            "order_id='order-cap-%1' transaction_id='%3' status='AUTH'")
                                 .arg(id, total, authRow));
    }
    // With no such row, value(0) gives an empty map. A comparison with an expected value then
    // fails as a test failure instead of reading past the end of the list.
    QVariantMap paymentRow(const QString &id) { return db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0); }
    // Settlement's runs asked for since `runsBefore` runs had ended are over.
    bool settlementEnded(int runsBefore)
    {
        // One settle-now is expected to add two PARENT rows that end DONE: with 6 before, the wait
        // is for 8 or more. The count alone does not show that the workers have come to rest, so
        // both must also be idle before a test reads what they wrote. False after 20 seconds.
        return waitUntil([&] {
            return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runsBefore + 2
                && !settlement()->gatewayWorker()->isBusy() && !settlement()->terminalWorker()->isBusy();
        }, 20000);
    }
    // Take this before sending the settle request. Taken later it may already include one of the
    // request's own runs, and settlementEnded() would then wait for a run that never comes.
    int settleRunsDone() { return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'"); }
    // The card rows of a payment's operations on their way into the
    // database wait `seconds` there (`condition` on NEW picks them).
    bool holdCardRows(const QString &condition, int seconds)
    {
        // The sleep holds the inserting statement, so other sessions do not see the card row until
        // it is over. The trigger has one fixed name: a second call fails while the first trigger
        // exists, and the caller has to drop it. As `condition` is put in before `seconds`, it
        // must not contain a mark such as %2 itself, or the seconds would land there.
        return db().exec(QStringLiteral("CREATE TRIGGER hold_card_row BEFORE INSERT ON credit_card_tb FOR EACH ROW "
                                        "BEGIN IF %1 THEN DO SLEEP(%2); END IF; END")
                             .arg(condition)
                             .arg(seconds));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The races need two tills of store 1, at(0) and at(1), and one till of store 2, so these
        // counts are the least the tests can run with.
        QVERIFY(startCardStores(2, 1));
        InPayGateway::setTransport(&m_gateway);
    }

    void cleanupTestCase()
    {
        // The transport is reset first, so that nothing keeps a pointer to m_gateway once this
        // object is destroyed.
        InPayGateway::setTransport(nullptr);
        stopCardStores();
    }

    // Qt Test runs this before each test function and again before each data row, so every data
    // row starts with a count of 0.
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
            // The settle time is 86400000 ms, one day, ahead. The authorisation is therefore not
            // due by itself, and the settle-now below is what brings settlement to it.
            const QDomElement a = till->request(cardOperation(id, QStringLiteral("AUTH"), QStringLiteral("20"), QString(),
                                                              QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)));
            QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
            const QString authRow = items(a).value(0).attribute("transaction_id");

            // Counted before the settle request goes out, since the wait further down looks for
            // two ended runs more than this.
            const int runsBefore = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
            const QString settleId = settler->sendXml(
                QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'><item payment_id='%1'/>"
                               "</query></iq>").arg(id));
            // The settlement's run starts 100 ms after the request.
            QTest::qWait(40 + 40 * round);
            // The waits run from 40 ms in round 0 to 320 ms in round 7, against a run that starts
            // at about 100 ms and a gateway that takes another 100. Rounds 0 and 1 (40 and 80 ms)
            // send the till's capture before the run starts, round 2 (120 ms) just after it, and
            // the last rounds when settlement may already be finished.
            const QDomElement c = till->request(capture(id, authRow, QStringLiteral("20")), 20000);
            QCOMPARE(settler->waitReply(settleId, 20000).attribute("type"), QStringLiteral("result"));
            // The checks below read the tables, so nothing may still be changing them: both runs
            // ended, no settlement item of this payment STARTED, both workers idle, and no card
            // row of it PENDING. The last condition covers the till's capture as well as the
            // settlement's.
            QVERIFY2(waitUntil([&] {
                         return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'")
                                 >= runsBefore + 2
                             && db().count("credit_card_settle_tb", "payment_id=? AND status='STARTED'", {id}) == 0
                             && !settlement()->gatewayWorker()->isBusy() && !settlement()->terminalWorker()->isBusy()
                             && db().count("credit_card_tb", "payment_id=? AND status='PENDING'", {id}) == 0;
                     }, 20000),
                     qPrintable(where + ": settlement did not end"));

            // Which side made the capture is left open, since either may win. What counts is that
            // there is exactly one approved capture, and its row id is the reference for the
            // payment row and for the till's answer.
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

            // A conflict is accepted for the first answer only. By now settlement has ended, so
            // the capture sent again can no longer meet one at work and has to be answered with a
            // result.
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
            // The till sent the authorisation's row id and must get the capture's row id back,
            // also when it was settlement that captured.
            QCOMPARE(items(answer).value(0).attribute("transaction_id"), captureRow);
        }
    }

    // An item row of the settlement that a run left STARTED (its process
    // stopped) is taken over once it is older than any capture lasts, and
    // the payment captured once; a younger one is left to its run.
    void abandonedSettleItemIsTakenOver()
    {
        // Index 0 is the old item and index 1 the young one in everything that follows: the ages,
        // the updates and the checks.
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
        // The ages are set around the limit itself, so the test follows if the constant changes:
        // the old item is 60 seconds past it and the young one is 1 second old. Both are far
        // enough from the limit for the whole seconds of the stored format not to matter.
        const qint64 ageMs = CardOperationClaim::kAbandonedAfterMs;
        const QString fmt = QStringLiteral("yyyy-MM-dd hh:mm:ss");
        // These rows stand for a run that stopped half way. Their ids come from
        // SSettleRun::claimId(), not from the test, so that a run working from the payment id
        // arrives at the same row.
        for (int i = 0; i < 2; ++i)
            QVERIFY(db().exec("INSERT INTO credit_card_settle_tb (id, payment_id, status, `start`) "
                              "VALUES (?, ?, 'STARTED', ?)",
                              {SSettleRun::claimId(ids.at(i)), ids.at(i),
                               now.addMSecs(i == 0 ? -ageMs - 60000 : -1000).toString(fmt)}));
        // The payments become due only now, after the STARTED rows are in. Were they due earlier,
        // a run could capture them before there was an abandoned item to find.
        QVERIFY(db().exec("UPDATE payment_tb SET settle_utc=? WHERE id IN (?, ?)", {nowMs() - 1000, ids.at(0), ids.at(1)}));
        // The worker is called directly, so no request or timer decides when it runs. The second
        // run shows that the payment captured by the first is not captured again, and that the
        // young item is still left alone.
        for (int run = 0; run < 2; ++run)
            settlement()->gatewayWorker()->process();

        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND action='CAPTURE' AND status='APPROVED'", {ids.at(0)}),
                 1);
        QCOMPARE(paymentRow(ids.at(0)).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {ids.at(0)}).toString(),
                 QStringLiteral("DONE"));
        // No status is named here, unlike for the old item: not even a failed or PENDING capture
        // attempt may exist for the young one. Its item stays STARTED and its payment stays an
        // AUTH.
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
        // Each data row has a payment id of its own, as the bool goes into it as a number:
        // P-refused-0 for the long order id and P-refused-1 for the locked row.
        QFETCH(bool, locked);
        TestStation *till = m_s1Tills.first();
        const QString id = QStringLiteral("P-refused-%1").arg(locked);
        const QString order = locked ? QStringLiteral("order-locked") : QString(60, QLatin1Char('o'));
        // Owned by a pointer that is released on every way out, so a check that fails and returns
        // early does not leave the row locked for the tests after it.
        std::unique_ptr<Holder> lock;
        if (locked) {
            // The row has to be stored before the other session can lock it. The lock is held in
            // that session's open transaction and lasts until `lock` is reset below.
            QVERIFY(db().exec("INSERT INTO payment_tb (id, status, store, total, order_id) VALUES (?, 'NEW', ?, 12, ?)",
                              {id, m_s1, order}));
            lock.reset(new Holder(db().name()));
            QVERIFY(lock->isOpen());
            QVERIFY(lock->exec(QStringLiteral("START TRANSACTION")));
            QCOMPARE(lock->rows(QStringLiteral("SELECT id FROM payment_tb WHERE id=? FOR UPDATE"), {id}), 1);
        }
        // The second attempt must be refused just like the first. If the first one left something
        // behind that counted as a charge or as a stored operation, the second would be answered
        // differently.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QDomElement r = till->request(cardOperation(id, QStringLiteral("SALE"), QStringLiteral("12"), order), 20000);
            QVERIFY2(r.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(r)));
            QCOMPARE(atonce::errorCondition(r),
                     locked ? QStringLiteral("resource-constraint") : QStringLiteral("bad-request"));
            // A PENDING card row is allowed, as it does not say that anything was charged; a row
            // in another state would. The gateway's count confirms it from the other side.
            QCOMPARE(db().count("credit_card_tb", "payment_id=? AND status<>'PENDING'", {id}), 0);
            QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        }
        // The long order id can never be stored, so that case ends here. The lock is a passing
        // obstacle, and its case goes on.
        if (!locked)
            return;
        // Once the row is free, the same sale is charged and recorded.
        lock.reset();
        const QDomElement r = till->request(cardOperation(id, QStringLiteral("SALE"), QStringLiteral("12"), order), 20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        // The count was not reset after the refused attempts, so 1 covers all three sends: only
        // the last one reached the gateway.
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
        // The trigger looks for an approved card row of this payment, so an insert made before the
        // charge would pass and only one made after it is refused. That puts the failure at the
        // point where the money has already moved. It names one id and leaves other payments
        // alone.
        QVERIFY(db().exec(QStringLiteral(
            "CREATE TRIGGER charge_block BEFORE INSERT ON payment_tb FOR EACH ROW BEGIN "
            "IF NEW.id = '%1' AND EXISTS(SELECT * FROM credit_card_tb WHERE payment_id = NEW.id AND status='APPROVED') "
            "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked'; END IF; END").arg(id)));
        // A failed QVERIFY or QCOMPARE returns from the function at once; the guard drops the
        // trigger then too.
        auto drop = qScopeGuard([this] { db().exec("DROP TRIGGER IF EXISTS charge_block"); });
        // Built once and sent twice. A second call of cardOperation() would take the next order
        // number, and the repeat would not be the same sale.
        const QString sale = cardOperation(id, QStringLiteral("SALE"), QStringLiteral("14.5"));
        const QDomElement r = till->request(sale, 20000);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        const QString card = items(r).value(0).attribute("transaction_id");
        QCOMPARE(db().scalar("SELECT status FROM credit_card_tb WHERE id=?", {card}).toString(),
                 QStringLiteral("APPROVED"));
        QCOMPARE(db().count("payment_tb", "id=?", {id}), 0);

        // The trigger has to go now, before the repeat, and its removal is checked here, so the
        // guard is no longer needed.
        drop.dismiss();
        QVERIFY(db().exec("DROP TRIGGER charge_block"));
        const QDomElement again = till->request(sale, 20000);
        QVERIFY2(again.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(again)));
        QCOMPARE(items(again).value(0).attribute("transaction_id"), card);
        // Compared as text, so the answer has to carry 14.5 as it was sent; 14.50 would fail
        // although the amount is equal.
        QCOMPARE(items(again).value(0).attribute("total"), QStringLiteral("14.5"));
        QCOMPARE(paymentRow(id).value("transaction_id").toString(), card);
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        // One call for both sends: the repeat was answered from the stored card row.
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
            // The totals change tills from round to round: in round 0 the first till sends 10 and
            // the second 7, in round 1 the other way round. Order and action are equal, so the
            // total is the only difference between the two requests, and neither amount is tied to
            // one station.
            const QList<QDomElement> answers =
                atonce::send(m_s1Tills, {cardOperation(id, QStringLiteral("SALE"), totals.at(round % 2), order),
                                         cardOperation(id, QStringLiteral("SALE"), totals.at((round + 1) % 2), order)});
            QCOMPARE(m_gateway.calls.loadAcquire(), 1);
            const QVariantMap stored = paymentRow(id);
            const auto cards = db().rows(
                "SELECT id, amount FROM credit_card_tb WHERE payment_id=? AND status='APPROVED'", {id});
            QCOMPARE(cards.size(), 1);
            QCOMPARE(stored.value("transaction_id").toString(), cards.first().value("id").toString());
            // Either amount may win, so the test does not expect 10 or 7 but that payment row and
            // card row agree on it.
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
                    // The refusal must not carry a row, or the till could take the other till's
                    // amount for its own.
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
            // `which` is 0 for store 1 and 1 for store 2, and it is written into a value of each
            // kind, so the stored row shows whose write it is: a total of 5 or 6, a RefNum of R0
            // or R1, or the sequence number of the batch.
            auto request = [&](const QString &store, int which) {
                if (kind == QLatin1String("payment"))
                    return payment(store, QStringLiteral("id='%1' method='CASH' total='%2' status='APPROVED' "
                                                         "order_id='o-%3'").arg(key).arg(5 + which).arg(which));
                if (kind == QLatin1String("terminal")) {
                    // Here the contested id is the ID inside the terminal's answer, which becomes
                    // the id of the card row. The payment ids differ, key-0 and key-1, so the
                    // stores meet on the card row only. The JSON is escaped because its double
                    // quotes go into an XML attribute.
                    const QString doc = QStringLiteral("{\"ID\":\"%1\",\"RESULT\":{\"ResultCode\":\"000000\","
                                                       "\"RefNum\":\"R%2\",\"ResultTxt\":\"OK\",\"Message\":\"M\"}}")
                                            .arg(key).arg(which);
                    return payment(store, QStringLiteral("id='%1-%2' gateway_kind='PAX' use_gateway='0' "
                                                         "gateway_action='SALE' total='8' status='NEW' ext_info='%3'")
                                              .arg(key).arg(which).arg(doc.toHtmlEscaped()));
                }
                // The numbers differ between the stores and between the rounds: 9000 and 9001 in
                // round 0, up to 9022 and 9023 in round 11. A sequence found in the table
                // therefore belongs to one request only.
                return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'><item id='%2' "
                                      "store='%1' kind='CC' sequence='%3' status='S%4'/></query></iq>")
                    .arg(store, key)
                    .arg(9000 + 2 * round + which)
                    .arg(which);
            };
            // The answers are read by index below: 0 is store 1's and 1 is store 2's, the same
            // numbering as `which`.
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
            // The winner is taken from the stored row and not from the answers, so the answers can
            // be checked against it: a write answered as stored while the row belongs to the other
            // store fails here.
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
                // The total is 5 if store 1 won and 6 if store 2 did, so a row with one store's
                // name and the other's amount is found out.
                QCOMPARE(db().scalar("SELECT total FROM payment_tb WHERE id=?", {key}).toDouble(), 5.0 + winner);
            } else if (kind == QLatin1String("terminal")) {
                QCOMPARE(db().scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {key}).toString(),
                         QStringLiteral("R%1").arg(winner));
                // The loser's payment had an id nobody else used, and still it must not be there:
                // the write is refused as a whole, not just its card row.
                QCOMPARE(db().count("payment_tb", "id=?", {QStringLiteral("%1-%2").arg(key).arg(loser)}), 0);
            } else {
                QCOMPARE(db().scalar("SELECT sequence FROM batch_tb WHERE id=?", {key}).toInt(),
                         9000 + 2 * round + winner);
                QCOMPARE(db().count("batch_tb", "sequence=?", {9000 + 2 * round + loser}), 0);
            }
        }
    }

    // A card row a station writes with status PENDING is a card row like
    // any other: its store's get and search find it.
    void pendingCardRowOfAStationIsFound()
    {
        const QString rowId = QStringLiteral("{0b6f3e52-44a0-5b1d-8f0e-2c7d9a1e6b33}");
        TestStation *till = m_s1Tills.first();
        // The card row is written directly, without a payment and without the gateway. PENDING is
        // also the state the other tests wait to see gone, but they count by payment id, so this
        // row does not disturb them.
        const QDomElement w = till->request(
            QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item store='%1' id='%2' "
                           "action='SALE' payment_id='P-pending' status='PENDING' amount='4.00'/></query></iq>")
                .arg(m_s1, rowId));
        QVERIFY2(w.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(w)));
        const QDomElement r = till->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2'/></query></iq>")
                .arg(m_s1, rowId));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QCOMPARE(items(r).first().attribute("status"), QStringLiteral("PENDING"));
        // The get above looks the row up by its id; the search goes by another column, the payment
        // id, and must list exactly this one row.
        const QDomElement found = sqlSearch(till, QStringLiteral("urn:xmpp:zvcreditcardsearch"),
                                            QStringLiteral("SELECT id FROM credit_card_tb WHERE payment_id='P-pending'"));
        QCOMPARE(found.attribute("type"), QStringLiteral("result"));
        QCOMPARE(zvstanza::itemValues(found, QStringLiteral("id")), QStringList{rowId});
    }

    // A sale and an authorisation of one payment id, from two tills at once
    // or one after the other: the card is charged once, and the payment
    // names that charge; the other operation is refused with conflict
    // naming the one that has the id, and carries no row.
    void saleAndAuthorisationOfOneIdChargeOnce_data()
    {
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("at once") << true;
        QTest::newRow("one after the other") << false;
    }

    void saleAndAuthorisationOfOneIdChargeOnce()
    {
        QFETCH(bool, atOnce);
        // Two rounds are enough when nothing races: the actions swap with each round, so SALE
        // comes first in round 0 and AUTH in round 1. Sent at once, the order is a matter of
        // timing and more rounds are needed.
        const int rounds = atOnce ? 8 : 2;
        for (int round = 0; round < rounds; ++round) {
            m_gateway.calls = 0;
            const QString where = QStringLiteral("round %1").arg(round);
            // The data rows put different words into the id, so the second one does not find the
            // payments of the first.
            const QString id = QStringLiteral("P-sa-%1-%2").arg(atOnce ? "together" : "after").arg(round);
            const QString order = QStringLiteral("order-") + id;
            const QStringList actions = round % 2 ? QStringList{QStringLiteral("AUTH"), QStringLiteral("SALE")}
                                                  : QStringList{QStringLiteral("SALE"), QStringLiteral("AUTH")};
            // Total and order are the same in both, so only the action can be the reason for a
            // refusal.
            const QStringList requests = {cardOperation(id, actions.at(0), QStringLiteral("10"), order),
                                          cardOperation(id, actions.at(1), QStringLiteral("10"), order)};
            QList<QDomElement> answers;
            if (atOnce) {
                answers = atonce::send(m_s1Tills, requests);
            } else {
                for (int i = 0; i < 2; ++i)
                    answers << m_s1Tills.at(i)->request(requests.at(i), 20000);
            }
            QVERIFY2(m_gateway.calls.loadAcquire() == 1,
                     qPrintable(where + ": gateway calls " + QString::number(m_gateway.calls.loadAcquire())));
            const auto cards =
                db().rows("SELECT id, action FROM credit_card_tb WHERE payment_id=? AND status='APPROVED'", {id});
            QVERIFY2(cards.size() == 1, qPrintable(where + ": approved card rows " + QString::number(cards.size())));
            const QString charged = cards.first().value("action").toString();
            const QString cardRow = cards.first().value("id").toString();
            const QVariantMap stored = paymentRow(id);
            QCOMPARE(stored.value("transaction_id").toString(), cardRow);
            QCOMPARE(stored.value("gateway_action").toString(), charged);
            int results = 0;
            for (int i = 0; i < 2; ++i) {
                const QDomElement &a = answers.at(i);
                QVERIFY2(!a.isNull(), qPrintable(where + ": no answer"));
                if (a.attribute("type") == QLatin1String("result")) {
                    ++results;
                    // The till that gets a result must be the one whose action was charged. An
                    // authorisation answered with the sale's row would pass a check of the row id
                    // alone.
                    QCOMPARE(actions.at(i), charged);
                    QCOMPARE(items(a).value(0).attribute("transaction_id"), cardRow);
                    continue;
                }
                QVERIFY2(atonce::errorCondition(a) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(a)));
                // The reason has to name the action that was charged, so that the refused till can
                // tell what the payment id already stands for.
                QVERIFY2(zvstanza::errorText(a).contains(charged), qPrintable(where + ": " + TestStation::toText(a)));
                QVERIFY(items(a).isEmpty());
            }
            QVERIFY2(results == 1, qPrintable(where + ": results " + QString::number(results)));
            if (!atOnce)
                QCOMPARE(answers.first().attribute("type"), QStringLiteral("result"));
        }
    }

    // Store 1's sale is at the gateway (its card row held up on the way
    // in) when a till of store 2 writes a cash payment under the same id:
    // that write is refused with a reason, and the sale is recorded as
    // store 1's, charged once.
    void plainWriteOfAnotherStoresClaimedId()
    {
        const QString id = QStringLiteral("P-oc-1");
        // Four seconds leave ample room for the other store's write, and stay well under the 20
        // seconds the sale's answer is waited for.
        QVERIFY(holdCardRows(QStringLiteral("NEW.payment_id = '%1'").arg(id), 4));
        auto drop = qScopeGuard([this] { db().exec("DROP TRIGGER IF EXISTS hold_card_row"); });
        TestStation *till = m_s1Tills.first();
        const QString saleId = till->sendXml(cardOperation(id, QStringLiteral("SALE"), QStringLiteral("10")));
        // The count rises as the exchange begins, so from here on the sale is at the gateway and
        // not yet answered. Without this wait the cash payment could arrive first and simply take
        // the id.
        QVERIFY(waitUntil([&] { return m_gateway.calls.loadAcquire() == 1; }, 10000));
        const QDomElement other = m_s2Tills.first()->request(
            payment(m_s2, QStringLiteral("id='%1' total='10' method='CASH' status='PAID' order_id='order-oc-2'").arg(id)),
            20000);
        QVERIFY2(other.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(other)));
        QCOMPARE(atonce::errorCondition(other), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(other).contains(id), qPrintable(TestStation::toText(other)));
        const QDomElement sold = till->waitReply(saleId, 20000);
        QVERIFY2(sold.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(sold)));
        QCOMPARE(items(sold).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QVERIFY2(!items(sold).value(0).hasAttribute("recorded"), qPrintable(TestStation::toText(sold)));
        const QVariantMap stored = paymentRow(id);
        QCOMPARE(stored.value("store").toString(), m_s1);
        QCOMPARE(stored.value("transaction_id").toString(), items(sold).value(0).attribute("transaction_id"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        // Once the sale is answered, its claim on the payment id is gone from card_claim_tb.
        QCOMPARE(db().count("card_claim_tb", "payment_id=?", {id}), 0);
    }

    // A tip or a void written while settlement captures the authorisation
    // (the capture's card row held up on its way in) is judged against the
    // capture: refused, and the capture's record stands (what the payment
    // says equals what was captured). Sent again once captured, it is
    // refused; a write that keeps what was captured (a note) is taken, and
    // the payment still names the capture.
    void writeWhileSettlementCaptures_data()
    {
        QTest::addColumn<QString>("write");
        // The tip raises the total from the authorised 10 to 13. The void leaves the amount alone
        // but is an operation of its own, which would show in the gateway's count if it got that
        // far.
        QTest::newRow("tip") << QStringLiteral("total='13' tip='3' status='APPROVED'");
        QTest::newRow("void") << QStringLiteral("use_gateway='1' gateway_action='VOID' total='10' status='VOID'");
    }

    void writeWhileSettlementCaptures()
    {
        QFETCH(QString, write);
        const QString id = QStringLiteral("P-wc-") + QString::fromLatin1(QTest::currentDataTag());
        const QString order = QStringLiteral("order-") + id;
        TestStation *till = m_s1Tills.at(1);
        const QDomElement a = till->request(cardOperation(id, QStringLiteral("AUTH"), QStringLiteral("10"), order,
                                                          QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)),
                                            20000);
        QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
        // The condition picks the capture only, so no other card row of this payment is held up.
        QVERIFY(holdCardRows(QStringLiteral("NEW.payment_id = '%1' AND NEW.action = 'CAPTURE'").arg(id), 3));
        auto drop = qScopeGuard([this] { db().exec("DROP TRIGGER IF EXISTS hold_card_row"); });
        const int runs = settleRunsDone();
        const QString settleId = m_s1Tills.at(0)->sendXml(settleNow(id));
        // The authorisation was call 1, so a count of 2 means that settlement's capture has
        // entered the gateway. Its card row is still held back, and the write below arrives in
        // that gap.
        QVERIFY(waitUntil([&] { return m_gateway.calls.loadAcquire() == 2; }, 10000));
        // `write` is appended after arg() has filled in the ids, and the finished text is kept so
        // that the same request can be sent again once the capture is over.
        const QString writing = payment(m_s1, QStringLiteral("id='%1' order_id='%2' ").arg(id, order) + write);
        const QDomElement w = till->request(writing, 20000);
        QVERIFY2(w.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(w)));
        QCOMPARE(atonce::errorCondition(w), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(w).contains(QLatin1String("CAPTURE")), qPrintable(TestStation::toText(w)));
        QCOMPARE(m_s1Tills.at(0)->waitReply(settleId, 20000).attribute("type"), QStringLiteral("result"));
        QVERIFY(settlementEnded(runs));

        const auto captured = db().rows(
            "SELECT id, amount FROM credit_card_tb WHERE payment_id=? AND action='CAPTURE' AND status='APPROVED'", {id});
        QCOMPARE(captured.size(), 1);
        const QString captureRow = captured.first().value("id").toString();
        QVariantMap stored = paymentRow(id);
        QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(stored.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(stored.value("transaction_id").toString(), captureRow);
        QCOMPARE(stored.value("total").toDouble(), captured.first().value("amount").toDouble());

        const QDomElement again = till->request(writing, 20000);
        QVERIFY2(again.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(again)));
        QCOMPARE(atonce::errorCondition(again), QStringLiteral("conflict"));
        // The whole row is compared, so a refused write may not change a single column, not only
        // the amount and the action.
        QCOMPARE(paymentRow(id), stored);

        // The total is again the captured 10, and the request leaves out gateway_action and
        // transaction_id. The answer and the row must still have those of the capture: what the
        // write does not mention is kept.
        const QDomElement kept = till->request(
            payment(m_s1, QStringLiteral("id='%1' order_id='%2' total='10' cashier='ann' status='APPROVED'")
                              .arg(id, order)),
            20000);
        QVERIFY2(kept.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(kept)));
        QCOMPARE(items(kept).value(0).attribute("gateway_action"), QStringLiteral("CAPTURE"));
        QCOMPARE(items(kept).value(0).attribute("transaction_id"), captureRow);
        stored = paymentRow(id);
        QCOMPARE(stored.value("cashier").toString(), QStringLiteral("ann"));
        QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(stored.value("transaction_id").toString(), captureRow);
        // Still the authorisation and the capture. Neither the void, where that is the write, nor
        // the accepted note went to the gateway.
        QCOMPARE(m_gateway.calls.loadAcquire(), 2);
    }

    // The total of an authorisation of 20.00 set to 12.00 with a tip of
    // 2.00 about when settlement's capture reads the payment, several
    // rounds: whichever comes first, what was captured is what the payment
    // says, and a write answered stored was captured as it was written.
    void tipAboutWhenTheCaptureReads()
    {
        TestStation *settler = m_s1Tills.at(0);
        TestStation *till = m_s1Tills.at(1);
        // Only reported at the end and not checked, since how often the till comes first depends
        // on the timing of the machine.
        int taken = 0;
        for (int round = 0; round < 8; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            const QString id = QStringLiteral("P-tc-%1").arg(round);
            const QString order = QStringLiteral("order-") + id;
            const QDomElement a = till->request(cardOperation(id, QStringLiteral("AUTH"), QStringLiteral("20"), order,
                                                              QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)),
                                                20000);
            QCOMPARE(items(a).value(0).attribute("status"), QStringLiteral("APPROVED"));
            // Reset after the authorisation, so that the 1 expected at the end of the round is the
            // capture alone.
            m_gateway.calls = 0;
            const int runs = settleRunsDone();
            const QString settleId = settler->sendXml(settleNow(id));
            // The capture's run starts 100 ms after the request.
            QTest::qWait(70 + 10 * round);
            // The till's row as it has it (an authorisation due now), with
            // the tip.
            QString row;
            const QDomNamedNodeMap attrs = items(a).value(0).attributes();
            // use_gateway is left out to make this a plain write and not another card operation.
            // total and settle_utc are left out because they are added with new values below, and
            // an attribute given twice is not valid XML. The DOM returns values unescaped, so they
            // are escaped again.
            for (int i = 0; i < attrs.count(); ++i) {
                const QString name = attrs.item(i).nodeName();
                if (name != QLatin1String("use_gateway") && name != QLatin1String("total")
                    && name != QLatin1String("settle_utc") && name != QLatin1String("xmlns"))
                    row += QStringLiteral("%1='%2' ").arg(name, attrs.item(i).nodeValue().toHtmlEscaped());
            }
            // It goes out between 70 ms and 140 ms after the settle request, in steps of 10, on
            // both sides of the run's start. The settle time lies one second back, so the written
            // row is still due when the capture reads it.
            const QDomElement tip = till->request(
                payment(m_s1, row + QStringLiteral("total='12' tip='2' settle_utc='%1'").arg(nowMs() - 1000)), 20000);
            QCOMPARE(settler->waitReply(settleId, 20000).attribute("type"), QStringLiteral("result"));
            QVERIFY2(settlementEnded(runs), qPrintable(where + ": settlement did not end"));
            const auto captured = db().rows(
                "SELECT amount FROM credit_card_tb WHERE payment_id=? AND action='CAPTURE' AND status='APPROVED'", {id});
            QVERIFY2(captured.size() == 1, qPrintable(where + ": captures " + QString::number(captured.size())));
            const QVariantMap stored = paymentRow(id);
            QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("CAPTURE"));
            // Both amounts are whole numbers, 12 or 20, which a double holds exactly, so a plain
            // comparison will do.
            QVERIFY2(stored.value("total").toDouble() == captured.first().value("amount").toDouble(),
                     qPrintable(where + ": payment " + stored.value("total").toString() + ", captured "
                                + captured.first().value("amount").toString()));
            // A stored tip means that the capture must have read it and taken 12. A refused one
            // means that the capture came first with the authorised 20. An answer and an amount
            // that do not belong together fail, even if payment and card row agree.
            if (tip.attribute("type") == QLatin1String("result")) {
                ++taken;
                QCOMPARE(stored.value("total").toDouble(), 12.0);
            } else {
                QVERIFY2(atonce::errorCondition(tip) == QLatin1String("conflict"),
                         qPrintable(where + ": " + TestStation::toText(tip)));
                QCOMPARE(stored.value("total").toDouble(), 20.0);
            }
            QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        }
        qDebug() << "writes taken by the capture:" << taken << "of 8";
    }
};

// A class with Q_OBJECT defined in a .cpp needs its moc output included in the same source, after
// the class; without it the test does not link.
QTEST_MAIN(TestChargeOnce)
#include "tst_chargeonce.moc"
