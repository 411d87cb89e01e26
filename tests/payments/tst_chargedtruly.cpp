// A charge is never lost or repeated: one new id in two spellings from two
// stores is one claim; a repeat reads the stored payment when its card row
// is missing; an authorisation is captured once under whatever payment id;
// an authorisation whose capture reached no gateway stays due, one whose
// capture is at work or was left at the gateway by a stop is pending (and
// a cash write of it waits for that capture's outcome); a charged
// sale whose row the database refused is recorded by the server; a capture
// of the settlement reaches the store's stations; a database that gave up
// is told as such, not as a wrong set-up.
#include <QAtomicInt>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QSqlQuery>
#include <QtTest>

#include <atomic>

#include "database/zvaccounttables.h"
#include "payments/gatewaytransactions.h"
#include "payments/screditcardsettlehandler.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "payments/settleworkers.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "atonce.h"
#include "cardclaims.h"
#include "cardstores.h"
#include "holder.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// The built-in test gateway, counting what reaches it by method.
struct CountingGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        if (rq.method == InPay::Retail::Lookup) {
            lookups.fetchAndAddOrdered(1);
            if (lookupsFail) {
                InPayGateway::Response none;
                none.errorCode = 101;
                none.errorText = QStringLiteral("gateway unreachable: connection timed out");
                return none;
            }
        }
        else
            calls.fetchAndAddOrdered(1);
        if (rq.method == InPay::Retail::Capture) {
            captures.fetchAndAddOrdered(1);
            // Held at the gateway until the test lets it answer.
            if (holdCaptures)
                held.acquire();
        }
        QThread::msleep(slowMs);
        return TestGateway::exchange(rq, check, note);
    }
    QAtomicInt calls;
    QAtomicInt captures;
    QAtomicInt lookups; // not among the calls: no money moves
    bool lookupsFail = false;
    int slowMs = 0;
    std::atomic<bool> holdCaptures{false};
    QSemaphore held;
};
}

class TestChargedTruly : public QObject, protected CardStores
{
    Q_OBJECT
private:
    CountingGateway m_gateway;
    int m_order = 0;

    QString cardOperation(const QString &store, const QString &id, const QString &action, const QString &total,
                          const QString &extra = QString())
    {
        return payment(store, QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' card_number='%3' month='12' "
                                             "year='2030' cvv2='4827' total='%4' order_id='order-%5' status='NEW' %6")
                                  .arg(id, action, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), total)
                                  .arg(++m_order)
                                  .arg(extra));
    }
    QString capture(const QString &id, const QString &authRow, const QString &total)
    {
        return payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' total='%2' "
                                            "order_id='order-cap-%1' transaction_id='%3' status='AUTH'")
                                 .arg(id, total, authRow));
    }
    QVariantMap paymentRow(const QString &id) { return db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0); }
    // One run of the recorder of charged sales on its own thread, waited
    // for while this thread serves its events (what the run tells the
    // stations passes through them).
    bool runRecorder()
    {
        Worker *worker = settlement()->gatewayWorker();
        QAtomicInt done;
        QMetaObject::invokeMethod(worker, &Worker::recordCharged, Qt::QueuedConnection);
        QMetaObject::invokeMethod(worker, [&done] { done = 1; }, Qt::QueuedConnection);
        return waitUntil([&] { return done.loadAcquire() == 1; }, 20000);
    }
    QString cardSet(const QString &store, const QString &attrs) const
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item store='%1' %2/>"
                              "</query></iq>")
            .arg(store, attrs);
    }
    // An authorisation of store 1, due a day from now; its card row's id.
    QString authorise(const QString &id, const QString &total)
    {
        const QDomElement a = m_s1Tills.first()->request(
            cardOperation(m_s1, id, QStringLiteral("AUTH"), total, QStringLiteral("settle_utc='%1'").arg(nowMs() + 86400000)),
            20000);
        if (items(a).value(0).attribute("status") != QLatin1String("APPROVED"))
            return QString();
        return items(a).value(0).attribute("transaction_id");
    }
    // Settle-now of one payment through a till, and its run waited for.
    QDomElement settle(const QString &id)
    {
        const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
        const QDomElement r = m_s1Tills.first()->request(settleNow(id), 20000);
        if (r.attribute("type") == QLatin1String("result"))
            waitUntil([&] {
                return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 2
                    && !settlement()->gatewayWorker()->isBusy();
            }, 20000);
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(startCardStores(2, 1));
        InPayGateway::setTransport(&m_gateway);
    }

    void cleanupTestCase()
    {
        InPayGateway::setTransport(nullptr);
        stopCardStores();
    }

    void init()
    {
        for (TestStation *s : m_s1Tills + m_s2Tills)
            s->clear();
        m_gateway.calls = 0;
        m_gateway.captures = 0;
        m_gateway.lookups = 0;
        m_gateway.slowMs = 0;
    }

    // Tills of two stores send one new id at once, one of them spelled
    // otherwise (the database takes both for one key): one card is
    // charged, and the charge is the stored payment's.
    void oneIdInTwoSpellingsChargesOnce_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("accent") << QStringLiteral("PÉ-%1");
        QTest::newRow("letter case") << QStringLiteral("pe-%1");
        QTest::newRow("trailing blank") << QStringLiteral("PE-%1 ");
    }

    void oneIdInTwoSpellingsChargesOnce()
    {
        QFETCH(QString, other);
        m_gateway.slowMs = 100;
        for (int round = 0; round < 4; ++round) {
            const QString where = QStringLiteral("%1 round %2").arg(QTest::currentDataTag()).arg(round);
            const QString key = QStringLiteral("%1-%2").arg(QTest::currentDataTag()).arg(round).remove(QLatin1Char(' '));
            const QString plain = QStringLiteral("PE-%1").arg(key);
            const QString spelled = other.arg(key);
            const int before = m_gateway.calls.loadAcquire();
            const QString a = m_s1Tills.first()->sendXml(cardOperation(m_s1, plain, QStringLiteral("SALE"), QStringLiteral("10")));
            const QString b = m_s2Tills.first()->sendXml(cardOperation(m_s2, spelled, QStringLiteral("SALE"), QStringLiteral("10")));
            const QDomElement ra = m_s1Tills.first()->waitReply(a, 20000);
            const QDomElement rb = m_s2Tills.first()->waitReply(b, 20000);
            const int approvedAnswers = int(items(ra).value(0).attribute("status") == QLatin1String("APPROVED"))
                + int(items(rb).value(0).attribute("status") == QLatin1String("APPROVED"));
            QVERIFY2(m_gateway.calls.loadAcquire() - before == 1,
                     qPrintable(where + ": gateway calls " + QString::number(m_gateway.calls.loadAcquire() - before)));
            QVERIFY2(approvedAnswers == 1, qPrintable(where + ": " + TestStation::toText(ra) + TestStation::toText(rb)));
            QCOMPARE(db().count("payment_tb", "id=?", {plain}), 1);
            QCOMPARE(db().count("credit_card_tb", "payment_id=? AND status='APPROVED'", {plain}), 1);
        }
    }

    // The card row of an approved sale was not written (the database
    // refused it): the payment row says APPROVED, and the same sale sent
    // again is answered from it, never charged again.
    void repeatWithoutCardRowReadsThePayment()
    {
        const QString id = QStringLiteral("P-nocard");
        QVERIFY(db().exec("CREATE TRIGGER no_card_row BEFORE INSERT ON credit_card_tb FOR EACH ROW "
                          "BEGIN IF NEW.payment_id = 'P-nocard' AND NEW.status = 'APPROVED' THEN "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'card row refused'; END IF; END"));
        auto drop = qScopeGuard([&] { db().exec("DROP TRIGGER IF EXISTS no_card_row"); });
        const QString sale = cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("15"));
        const QDomElement first = m_s1Tills.first()->request(sale, 20000);
        QCOMPARE(items(first).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        for (int repeat = 0; repeat < 2; ++repeat) {
            const QDomElement again = m_s1Tills.first()->request(sale, 20000);
            QVERIFY2(again.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(again)));
            QCOMPARE(items(again).value(0).attribute("status"), QStringLiteral("APPROVED"));
            QCOMPARE(items(again).value(0).attribute("transaction_id"), paymentRow(id).value("transaction_id").toString());
            QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        }
        // Another amount under the same id is refused, not charged.
        const QDomElement other = m_s1Tills.first()->request(
            cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("16")), 20000);
        QCOMPARE(atonce::errorCondition(other), QStringLiteral("conflict"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
    }

    // A till captures an authorisation under a new payment id: a capture
    // under a third id is refused, and the original payment is no longer
    // due (its authorisation is captured): settlement sends nothing,
    // leaving the original as it was (never DECLINED).
    void oneCapturePerAuthorisation()
    {
        const QString authRow = authorise(QStringLiteral("P-auth-x"), QStringLiteral("20"));
        QVERIFY(!authRow.isEmpty());
        const QDomElement c = m_s1Tills.first()->request(capture(QStringLiteral("P-cap-x"), authRow, QStringLiteral("20")),
                                                          20000);
        QCOMPARE(items(c).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.captures.loadAcquire(), 1);

        const QDomElement third = m_s1Tills.first()->request(
            capture(QStringLiteral("P-cap-y"), authRow, QStringLiteral("20")), 20000);
        QVERIFY2(atonce::errorCondition(third) == QLatin1String("conflict"), qPrintable(TestStation::toText(third)));
        QCOMPARE(db().count("payment_tb", "id='P-cap-y'"), 0);

        const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
        const QDomElement r = settle(QStringLiteral("P-auth-x"));
        QVERIFY2(atonce::errorCondition(r) == QLatin1String("item-not-found"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("NOT_DUE"));
        // The runs it asked for run all the same, and pass it over.
        QVERIFY(waitUntil([&] {
            return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 2
                && !settlement()->gatewayWorker()->isBusy();
        }, 20000));
        QCOMPARE(db().count("credit_card_settle_tb", "payment_id='P-auth-x'"), 0);
        QCOMPARE(m_gateway.captures.loadAcquire(), 1);
        QCOMPARE(paymentRow(QStringLiteral("P-auth-x")).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(db().count("credit_card_tb", "master_id=? AND action='CAPTURE'", {authRow}), 1);
    }

    // An authorisation whose capture reached no gateway (the store's
    // account inactive) stays due: settle-now once the account is back
    // captures it; a settle-now of a payment with nothing due is an error.
    void uncapturedAuthorisationStaysDue()
    {
        const QString id = QStringLiteral("P-stay-due");
        QVERIFY(!authorise(id, QStringLiteral("30")).isEmpty());
        QVERIFY(db().exec("UPDATE gate_way_tb SET status='INACTIVE' WHERE store=?", {m_s1}));
        auto active = qScopeGuard([&] { db().exec("UPDATE gate_way_tb SET status='ACTIVE' WHERE store=?", {m_s1}); });
        QDomElement r = settle(id);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("DUE"));
        QVERIFY(waitUntil([&] { return db().count("credit_card_settle_tb", "payment_id=? AND status='REFUSED'", {id}) == 1; },
                          20000));
        QCOMPARE(m_gateway.captures.loadAcquire(), 0);
        QCOMPARE(paymentRow(id).value("gateway_action").toString(), QStringLiteral("AUTH"));

        active.dismiss();
        QVERIFY(db().exec("UPDATE gate_way_tb SET status='ACTIVE' WHERE store=?", {m_s1}));
        r = settle(id);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QVERIFY(waitUntil([&] { return paymentRow(id).value("gateway_action").toString() == QLatin1String("CAPTURE"); },
                          20000));
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.captures.loadAcquire(), 1);

        // Captured: nothing is due any more.
        r = m_s1Tills.first()->request(settleNow(id), 20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("item-not-found"));
    }

    // The settlement's capture reaches the store's other stations as the
    // stored payment.
    void settlementCaptureReachesStations()
    {
        const QString id = QStringLiteral("P-told");
        QVERIFY(!authorise(id, QStringLiteral("12")).isEmpty());
        m_s1Tills.at(1)->clear();
        QCOMPARE(settle(id).attribute("type"), QStringLiteral("result"));
        QVERIFY(waitUntil([&] { return paymentRow(id).value("gateway_action").toString() == QLatin1String("CAPTURE"); },
                          20000));
        const QDomElement copy = m_s1Tills.at(1)->waitFor([&](const QDomElement &e) {
            return items(e).value(0).attribute("id") == id
                && items(e).value(0).attribute("gateway_action") == QLatin1String("CAPTURE");
        }, 10000);
        QVERIFY(!copy.isNull());
        QCOMPARE(items(copy).value(0).attribute("transaction_id"), paymentRow(id).value("transaction_id").toString());
        QVERIFY(m_s2Tills.first()->waitFor([&](const QDomElement &e) { return items(e).value(0).attribute("id") == id; },
                                           500)
                    .isNull());
    }

    // The database refuses every payment row that names an approved card
    // row: the till is told the sale is charged and not recorded yet, and
    // the server records it itself once the database takes it; recorded
    // the next day, it is of the day and time it was charged.
    void chargedSaleIsRecordedByTheServer()
    {
        auto clock = qScopeGuard([] { ZVClock::setOffset(0); });
        const QDateTime chargedFrom = ZVClock::now().addSecs(-1);
        const QString id = QStringLiteral("P-unrecorded");
        QVERIFY(db().exec("CREATE TRIGGER no_charged_payment BEFORE INSERT ON payment_tb FOR EACH ROW "
                          "BEGIN IF EXISTS (SELECT * FROM credit_card_tb WHERE id = NEW.transaction_id "
                          "AND status = 'APPROVED') THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
                          "END IF; END"));
        auto drop = qScopeGuard([&] { db().exec("DROP TRIGGER IF EXISTS no_charged_payment"); });
        const QDomElement r = m_s1Tills.first()->request(
            cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("17.5"), QStringLiteral("tip='2.5'")), 20000);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(items(r).value(0).attribute("recorded"), QStringLiteral("0"));
        const QString cardRow = items(r).value(0).attribute("transaction_id");
        QCOMPARE(db().count("payment_tb", "id=?", {id}), 0);

        const QDateTime chargedTo = ZVClock::now().addSecs(1);

        QVERIFY(db().exec("DROP TRIGGER no_charged_payment"));
        drop.dismiss();
        m_s1Tills.at(1)->clear();
        ZVClock::setOffset(86400000);
        settlement()->recorderTimer()->setInterval(200);
        auto interval = qScopeGuard([&] { settlement()->recorderTimer()->setInterval(Worker::kRecordEveryMs); });
        QVERIFY(waitUntil([&] { return db().count("payment_tb", "id=? AND transaction_id=?", {id, cardRow}) == 1; },
                          20000));
        const QVariantMap stored = paymentRow(id);
        QCOMPARE(stored.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("SALE"));
        QCOMPARE(stored.value("total").toDouble(), 17.5);
        QCOMPARE(stored.value("tip").toDouble(), 2.5);
        QCOMPARE(stored.value("store").toString(), m_s1);
        const QDateTime createdOn =
            QDateTime::fromString(stored.value("created_on").toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        QVERIFY2(createdOn >= chargedFrom.addMSecs(-chargedFrom.time().msec()) && createdOn <= chargedTo,
                 qPrintable(stored.value("created_on").toString()));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        const QDomElement copy = m_s1Tills.at(1)->waitFor(
            [&](const QDomElement &e) { return items(e).value(0).attribute("id") == id; }, 10000);
        QVERIFY(!copy.isNull());
        QCOMPARE(items(copy).value(0).attribute("transaction_id"), cardRow);
    }

    // A card row a station writes is no claim: a row of another store in
    // the form the server once kept its claims as (status PENDING, the id
    // it gave them, the run of the process that serves the store) holds no
    // sale of the payment.
    void stationCardRowsAreNoClaims()
    {
        const QString id = QStringLiteral("P-pc-a");
        QSqlQuery weights(m_server->server()->database());
        weights.prepare("SELECT HEX(WEIGHT_STRING(TRIM(TRAILING ' ' FROM CONVERT(? USING utf8mb3)) "
                        "COLLATE utf8mb3_general_ci))");
        weights.addBindValue(id);
        QVERIFY(weights.exec() && weights.next());
        const QString claimForm =
            QUuid::createUuidV5(QUuid(QStringLiteral("{6f0f3d4e-2b1a-5c8e-9d47-31a6c0e5b2f9}")),
                                weights.value(0).toString() + QStringLiteral("\nSALE"))
                .toString();
        const QString process = db().scalar("SELECT run FROM store_holder_tb WHERE store=?", {m_s1}).toString();
        const QDomElement planted = m_s2Tills.first()->request(
            cardSet(m_s2, QStringLiteral("id='%1' action='SALE' payment_id='%2' status='PENDING' transaction_id='%3' "
                                         "server_utc='%4' ext_info='a request'")
                              .arg(claimForm, id, process)
                              .arg(nowMs())));
        QCOMPARE(planted.attribute("type"), QStringLiteral("result"));
        const QDomElement sold = m_s1Tills.first()->request(cardOperation(m_s1, id, QStringLiteral("SALE"),
                                                                          QStringLiteral("11")), 20000);
        QVERIFY2(items(sold).value(0).attribute("status") == QLatin1String("APPROVED"),
                 qPrintable(TestStation::toText(sold)));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
    }

    // An approved card row a till writes carrying a payment in ext_info is
    // never recorded as a sale: neither one of a payment never charged, nor
    // one naming a stored payment with another total.
    void stationCardRowsAreNotRecorded()
    {
        const QDomElement existing = m_s1Tills.first()->request(
            payment(m_s1, QStringLiteral("id='P-existing' total='20' status='APPROVED' order_id='order-existing'")));
        QCOMPARE(existing.attribute("type"), QStringLiteral("result"));
        for (const auto &row : {qMakePair(QStringLiteral("P-planted"), QStringLiteral("99")),
                                qMakePair(QStringLiteral("P-existing"), QStringLiteral("0.01"))}) {
            const QString carried = QStringLiteral("{\"payment\":{\"id\":\"%1\",\"store\":\"%2\","
                                                   "\"total\":\"%3\",\"status\":\"APPROVED\"}}")
                                        .arg(row.first, m_s1, row.second);
            const QDomElement r = m_s1Tills.first()->request(
                cardSet(m_s1, QStringLiteral("id='c-%1' action='SALE' payment_id='%1' status='APPROVED' amount='%2' "
                                             "server_utc='%3' ext_info='%4'")
                                  .arg(row.first, row.second)
                                  .arg(nowMs() - 10000)
                                  .arg(carried.toHtmlEscaped())));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        // Minutes old.
        QVERIFY(db().exec("UPDATE credit_card_tb SET server_utc = server_utc - 300000 WHERE id IN "
                          "('c-P-planted', 'c-P-existing')"));
        QVERIFY(runRecorder());
        QCOMPARE(db().count("payment_tb", "id='P-planted'"), 0);
        QCOMPARE(paymentRow(QStringLiteral("P-existing")).value("total").toDouble(), 20.0);
        QCOMPARE(paymentRow(QStringLiteral("P-existing")).value("transaction_id").toString(), QString());
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
    }

    // A payment written by its till after its card operation (a note
    // added once the sale was approved, or once settlement captured it)
    // stays as the till wrote it: the recorder of charged sales records
    // only what it charged and nothing was left unrecorded.
    void laterWritesOfThePaymentStay_data()
    {
        QTest::addColumn<bool>("captured");
        QTest::newRow("note after a sale") << false;
        QTest::newRow("note after a settlement capture") << true;
    }

    void laterWritesOfThePaymentStay()
    {
        QFETCH(bool, captured);
        const QString id = captured ? QStringLiteral("P-r2") : QStringLiteral("P-r1");
        if (captured) {
            QVERIFY(!authorise(id, QStringLiteral("10")).isEmpty());
            QCOMPARE(settle(id).attribute("type"), QStringLiteral("result"));
            QVERIFY(waitUntil([&] { return paymentRow(id).value("gateway_action").toString() == "CAPTURE"; }, 20000));
        } else {
            const QDomElement r = m_s1Tills.first()->request(
                cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("10")), 20000);
            QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        }
        const QVariantMap charged = paymentRow(id);
        const QDomElement note = m_s1Tills.first()->request(
            payment(m_s1, QStringLiteral("id='%1' total='10' status='PAID' order_id='%2' cashier='%3'")
                              .arg(id, charged.value("order_id").toString(),
                                   captured ? QStringLiteral("ann") : QStringLiteral("bob"))));
        QCOMPARE(note.attribute("type"), QStringLiteral("result"));
        const QVariantMap written = paymentRow(id);
        // The card operation is minutes old.
        QVERIFY(db().exec("UPDATE credit_card_tb SET server_utc = server_utc - 300000 WHERE payment_id=?", {id}));
        m_s1Tills.at(1)->clear();
        QVERIFY(runRecorder());
        QCOMPARE(paymentRow(id), written);
        QVERIFY(m_s1Tills.at(1)->receivesNothing(300));
    }

    // A card operation while the gateway catalogue or the store's account is
    // held past the lock wait: answered as a database that gave up, never
    // as a wrong set-up; sent again once free, it goes through.
    void heldDatabaseIsNotAWrongSetUp_data()
    {
        QTest::addColumn<QString>("table");
        QTest::newRow("gateway catalogue") << QStringLiteral("gateway_info_tb");
        QTest::newRow("gateway accounts") << QStringLiteral("gate_way_tb");
    }

    void heldDatabaseIsNotAWrongSetUp()
    {
        QFETCH(QString, table);
        const QString id = QStringLiteral("P-held-%1").arg(table);
        {
            Holder hold(db().name());
            QVERIFY(hold.exec(QStringLiteral("LOCK TABLES %1 WRITE").arg(table)));
            const QDomElement r = m_s1Tills.first()->request(
                cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("9")), 20000);
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(atonce::errorCondition(r), QStringLiteral("resource-constraint"));
            const QString text = TestStation::toText(r);
            QVERIFY2(text.contains(QLatin1String("gave up waiting for the database")), qPrintable(text));
            QVERIFY2(!text.contains(QLatin1String("unknown gateway kind")), qPrintable(text));
            QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        }
        const QDomElement r = m_s1Tills.first()->request(
            cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("9")), 20000);
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
    }

    // A claim of a process that still holds its stores is not taken over by
    // its age alone (the process may be paused mid-request, and would
    // charge when it wakes), nor one whose holder's lease lapsed within the
    // holds' margin (a request that passed its checks may still be at the
    // gateway); one of a process that stopped acting is. Taken over, the
    // earlier call's outcome is asked of the gateway by its reference
    // first: an operation found there is recorded as the outcome, not sent
    // again; one not found is sent.
    void claimOfALiveProcessIsNotTakenOver_data()
    {
        QTest::addColumn<int>("leaseLeftSeconds");
        QTest::addColumn<bool>("atGateway");
        QTest::addColumn<QString>("expected");
        QTest::newRow("holder holds its stores") << 600 << false << QStringLiteral("in progress");
        QTest::newRow("holder's lease lapsed within the margin") << -1 << false << QStringLiteral("in progress");
        QTest::newRow("holder stopped, its call never reached the gateway") << -600 << false
                                                                          << QStringLiteral("charged");
        QTest::newRow("holder stopped after the gateway approved") << -600 << true << QStringLiteral("found");
    }

    void claimOfALiveProcessIsNotTakenOver()
    {
        QFETCH(int, leaseLeftSeconds);
        QFETCH(bool, atGateway);
        QFETCH(QString, expected);
        static int round = 0;
        const QString tag = QString::number(++round);
        const QString id = QStringLiteral("P-paused-%1").arg(tag);
        const QString holder = QStringLiteral("paused-process:%1").arg(tag);
        const QString reference = QStringLiteral("paused request %1").arg(tag);
        QVERIFY(db().exec("INSERT INTO store_holder_tb (store, holder, taken_on, lease_until) "
                          "VALUES (?, ?, NOW(3) - INTERVAL 1 HOUR, NOW(3) + INTERVAL ? SECOND)",
                          {QStringLiteral("elsewhere-%1@zorvik").arg(tag), holder, leaseLeftSeconds}));
        // This process took its store long ago (a store taken within the
        // margin may have been its holder's until then).
        QVERIFY(db().exec("UPDATE store_holder_tb SET taken_on = NOW(3) - INTERVAL 1 HOUR WHERE store=?", {m_s1}));
        cardclaims::Claim claim;
        claim.key = claim.paymentId = id;
        claim.store = m_s1;
        claim.reference = reference;
        claim.holder = holder;
        claim.heldSince = nowMs() - CardOperationClaim::kAbandonedAfterMs - 60000;
        // Its call went through the store's account, for 6.00 of its order.
        claim.accountId = "ACC-" + m_s1;
        claim.amount = QStringLiteral("6.00");
        claim.order = QStringLiteral("order-paused-%1").arg(tag);
        claim.payment = QStringLiteral("{\"id\":\"%1\",\"total\":\"6\",\"order_id\":\"%2\",\"tip\":\"1\"}")
                            .arg(id, claim.order);
        QVERIFY(cardclaims::plant(db(), claim));
        QString earlierTransaction;
        if (atGateway) {
            // The holder's call reached the gateway, which approved it under
            // the claim's reference; the holder stopped before it recorded it.
            QVERIFY(db().exec("INSERT INTO test_gateway_ledger_tb (gateway, account, mode, method, cents, last4, "
                              "order_id, approved, reference) VALUES (0, ?, 'TEST', ?, 600, '1111', 'order-paused', 1, ?)",
                              {"ACC-" + m_s1, int(InPay::Retail::Sale), reference}));
            earlierTransaction = QStringLiteral("TG%1").arg(
                db().scalar("SELECT MAX(seq) FROM test_gateway_ledger_tb").toLongLong(), 10, 10, QLatin1Char('0'));
        }
        const int ledger = db().scalar("SELECT COUNT(*) FROM test_gateway_ledger_tb").toInt();
        const QDomElement r = m_s1Tills.first()->request(
            payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='SALE' card_number='%2' month='12' "
                                         "year='2030' cvv2='4827' total='6' order_id='%3' status='NEW'")
                              .arg(id, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), claim.order)),
            20000);
        if (expected == QLatin1String("in progress")) {
            QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
            QVERIFY2(TestStation::toText(r).contains(QLatin1String("in progress")), qPrintable(TestStation::toText(r)));
            QCOMPARE(m_gateway.calls.loadAcquire(), 0);
            QCOMPARE(m_gateway.lookups.loadAcquire(), 0);
            return;
        }
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.lookups.loadAcquire(), 1);
        if (expected == QLatin1String("charged")) {
            QCOMPARE(m_gateway.calls.loadAcquire(), 1);
            QCOMPARE(db().scalar("SELECT COUNT(*) FROM test_gateway_ledger_tb").toInt(), ledger + 1);
            return;
        }
        // Found at the gateway: recorded as the outcome, nothing charged again.
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        QCOMPARE(db().scalar("SELECT COUNT(*) FROM test_gateway_ledger_tb").toInt(), ledger);
        QCOMPARE(items(r).value(0).attribute("transaction_id").isEmpty(), false);
        QCOMPARE(db().count("credit_card_tb", "payment_id=? AND status='APPROVED' AND transaction_id=?",
                            {id, earlierTransaction}),
                 1);
        // Recorded as the stopped attempt left it: its payment's columns.
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(paymentRow(id).value("tip").toDouble(), 1.0);
        QCOMPARE(db().count("card_claim_tb", "payment_id=?", {id}), 0);
    }

    // Settlement goes the same road as a till: a capture claimed by a
    // process that stopped after the gateway captured is resolved by the
    // look-up under its reference, and the capture found is recorded on the
    // payment; nothing is captured again.
    void settlementResolvesACaptureTakenOver()
    {
        const QString id = QStringLiteral("P-cap-stopped");
        const QString authRow = authorise(id, QStringLiteral("8"));
        QVERIFY(!authRow.isEmpty());
        const QString authTx =
            db().scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {authRow}).toString();
        // At the gateway: the authorisation captured under the stopped
        // holder's reference.
        QVERIFY(db().exec("UPDATE test_gateway_ledger_tb SET captured=1 WHERE seq=?", {authTx.mid(2).toLongLong()}));
        QVERIFY(db().exec("INSERT INTO test_gateway_ledger_tb (gateway, account, mode, method, cents, last4, order_id, "
                          "approved, reference) VALUES (0, ?, 'TEST', ?, 800, '1111', 'order-cap-stopped', 1, "
                          "'stopped capture')",
                          {"ACC-" + m_s1, int(InPay::Retail::Capture)}));
        const QString captured = QStringLiteral("TG%1").arg(
            db().scalar("SELECT MAX(seq) FROM test_gateway_ledger_tb").toLongLong(), 10, 10, QLatin1Char('0'));
        QVERIFY(db().exec("UPDATE store_holder_tb SET taken_on = NOW(3) - INTERVAL 1 HOUR WHERE store=?", {m_s1}));
        cardclaims::Claim claim;
        claim.key = QStringLiteral("authorisation:") + authRow;
        claim.action = QStringLiteral("CAPTURE");
        claim.store = m_s1;
        claim.paymentId = id;
        claim.reference = QStringLiteral("stopped capture");
        claim.holder = QStringLiteral("gone-run");
        claim.heldSince = nowMs();
        claim.accountId = "ACC-" + m_s1;
        claim.amount = QStringLiteral("8.00");
        claim.order = QStringLiteral("order-cap-stopped");
        claim.masterRow = authRow;
        QVERIFY(cardclaims::plant(db(), claim));
        m_gateway.calls = 0;
        QCOMPARE(settle(id).attribute("type"), QStringLiteral("result"));
        QVERIFY(waitUntil([&] { return paymentRow(id).value("gateway_action").toString() == "CAPTURE"; }, 20000));
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.captures.loadAcquire(), 0);
        QCOMPARE(m_gateway.lookups.loadAcquire(), 1);
        QCOMPARE(db().count("credit_card_tb", "master_id=? AND action='CAPTURE' AND status='APPROVED'", {authRow}), 1);
        QCOMPARE(db().count("credit_card_tb", "master_id=? AND transaction_id=?", {authRow, captured}), 1);
        QCOMPARE(db().count("card_claim_tb", "reference='stopped capture'"), 0);
        QCOMPARE(db().count("card_claim_tb", "claim_key=?", {claim.key}), 0);
    }

    // A stop left a settlement capture at the gateway: its item STARTED,
    // its claim naming the stopped run, whose lease runs out a while later;
    // the gateway captured it under the claim's reference. Meanwhile a
    // settle-now answers that the capture is pending (not DUE), and its run
    // sends nothing. Once the attempt is as old as a run takes items over
    // (and its holder is known to have stopped), settle-now answers DUE, and
    // the run asks the gateway what the attempt did: the capture found is
    // recorded, none is sent.
    void captureAStopLeftAtTheGatewayIsPending()
    {
        const QString id = QStringLiteral("P-cap-pending");
        const QString authRow = authorise(id, QStringLiteral("9"));
        QVERIFY(!authRow.isEmpty());
        const QString authTx =
            db().scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {authRow}).toString();
        QVERIFY(db().exec("UPDATE test_gateway_ledger_tb SET captured=1 WHERE seq=?", {authTx.mid(2).toLongLong()}));
        QVERIFY(db().exec("INSERT INTO test_gateway_ledger_tb (gateway, account, mode, method, cents, last4, order_id, "
                          "approved, reference) VALUES (0, ?, 'TEST', ?, 900, '1111', 'order-cap-pending', 1, "
                          "'capture left by a stop')",
                          {"ACC-" + m_s1, int(InPay::Retail::Capture)}));
        const QString stopped = QStringLiteral("stopped-run:pending");
        QVERIFY(db().exec("INSERT INTO store_holder_tb (store, holder, taken_on, lease_until) "
                          "VALUES ('elsewhere-pending@zorvik', ?, NOW(3) - INTERVAL 1 HOUR, NOW(3) + INTERVAL 1 HOUR)",
                          {stopped}));
        QVERIFY(db().exec("UPDATE store_holder_tb SET taken_on = NOW(3) - INTERVAL 1 HOUR WHERE store=?", {m_s1}));
        QVERIFY(db().exec("INSERT INTO credit_card_settle_tb (id, payment_id, status, `start`) VALUES (?, ?, 'STARTED', ?)",
                          {SSettleRun::claimId(id), id, ZVUtils::dateToString(ZVClock::now())}));
        cardclaims::Claim claim;
        claim.key = QStringLiteral("authorisation:") + authRow;
        claim.action = QStringLiteral("CAPTURE");
        claim.store = m_s1;
        claim.paymentId = id;
        claim.reference = QStringLiteral("capture left by a stop");
        claim.holder = stopped;
        claim.heldSince = nowMs();
        claim.accountId = "ACC-" + m_s1;
        claim.amount = QStringLiteral("9.00");
        claim.order = QStringLiteral("order-cap-pending");
        claim.masterRow = authRow;
        QVERIFY(cardclaims::plant(db(), claim));
        // The recorder of charged sales looks at claims at its own times:
        // not during this test.
        settlement()->recorderTimer()->stop();
        auto recorder = qScopeGuard([this] { settlement()->recorderTimer()->start(); });

        m_gateway.calls = 0;
        const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
        QDomElement r = m_s1Tills.first()->request(settleNow(id), 20000);
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("PENDING"));
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("item-not-found"));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("pending")), qPrintable(TestStation::toText(r)));
        // Its runs pass it over.
        QVERIFY(waitUntil([&] {
            return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 2
                && !settlement()->gatewayWorker()->isBusy();
        }, 20000));
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        QCOMPARE(m_gateway.lookups.loadAcquire(), 0);
        QCOMPARE(paymentRow(id).value("gateway_action").toString(), QStringLiteral("AUTH"));
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {id}).toString(),
                 QStringLiteral("STARTED"));

        // Two minutes on, the stopped run's lease long lapsed.
        QVERIFY(db().exec("UPDATE store_holder_tb SET lease_until = NOW(3) - INTERVAL 1 HOUR WHERE holder=?", {stopped}));
        ZVClock::setOffset(CardOperationClaim::kAbandonedAfterMs + 1000);
        auto back = qScopeGuard([] { ZVClock::setOffset(0); });
        r = settle(id);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("DUE"));
        QVERIFY(waitUntil([&] { return paymentRow(id).value("gateway_action").toString() == "CAPTURE"; }, 20000));
        QCOMPARE(paymentRow(id).value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.captures.loadAcquire(), 0);
        QCOMPARE(m_gateway.lookups.loadAcquire(), 1);
        QCOMPARE(db().count("credit_card_tb", "master_id=? AND action='CAPTURE' AND status='APPROVED'", {authRow}), 1);
        QCOMPARE(db().count("card_claim_tb", "claim_key=?", {claim.key}), 0);
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {id}).toString(),
                 QStringLiteral("DONE"));
    }

    // A stop left a till's capture of an authorisation, under a payment id
    // of its own, at the gateway, which captured it. Before the server has
    // recorded it, a till writes the authorisation's payment as paid in
    // cash: refused, the capture being at work; once the capture is
    // recorded, the cash write is refused as over money moved. The card is
    // charged once, and the payment is not counted as cash beside it.
    void cashWhileACaptureUnderAnotherIdIsLeftAtTheGateway()
    {
        const QString id = QStringLiteral("P-cash-leftcap");
        const QString other = QStringLiteral("C-cash-leftcap");
        const QString authRow = authorise(id, QStringLiteral("10"));
        QVERIFY(!authRow.isEmpty());
        const QString order = paymentRow(id).value("order_id").toString();
        const QString authTx =
            db().scalar("SELECT transaction_id FROM credit_card_tb WHERE id=?", {authRow}).toString();
        QVERIFY(db().exec("UPDATE test_gateway_ledger_tb SET captured=1 WHERE seq=?", {authTx.mid(2).toLongLong()}));
        QVERIFY(db().exec("INSERT INTO test_gateway_ledger_tb (gateway, account, mode, method, cents, last4, order_id, "
                          "approved, reference) VALUES (0, ?, 'TEST', ?, 1000, '1111', ?, 1, 'capture left under C')",
                          {"ACC-" + m_s1, int(InPay::Retail::Capture), order}));
        QVERIFY(db().exec("UPDATE store_holder_tb SET taken_on = NOW(3) - INTERVAL 1 HOUR WHERE store=?", {m_s1}));
        settlement()->recorderTimer()->stop();
        auto recorder = qScopeGuard([this] { settlement()->recorderTimer()->start(); });
        cardclaims::Claim claim;
        claim.key = QStringLiteral("authorisation:") + authRow;
        claim.action = QStringLiteral("CAPTURE");
        claim.store = m_s1;
        claim.paymentId = other;
        claim.reference = QStringLiteral("capture left under C");
        claim.holder = QStringLiteral("stopped-run:leftcap");
        claim.heldSince = nowMs();
        claim.accountId = "ACC-" + m_s1;
        claim.amount = QStringLiteral("10.00");
        claim.order = order;
        claim.masterRow = authRow;
        claim.payment = QStringLiteral("{\"id\":\"%1\",\"method\":\"CREDIT\",\"action\":\"SALE\",\"total\":\"10\","
                                       "\"amount\":\"10\",\"order_id\":\"%2\",\"transaction_id\":\"%3\"}")
                            .arg(other, order, authRow);
        QVERIFY(cardclaims::plant(db(), claim));
        const QString cash = payment(m_s1, QStringLiteral("id='%1' method='CASH' status='PAID' total='10' amount='10' "
                                                          "action='SALE' order_id='%2'")
                                               .arg(id, order));
        QDomElement r = m_s1Tills.at(1)->request(cash, 20000);
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("in progress")) && zvstanza::errorText(r).contains(other),
                 qPrintable(TestStation::toText(r)));
        QCOMPARE(paymentRow(id).value("gateway_action").toString(), QStringLiteral("AUTH"));
        QVERIFY(paymentRow(id).value("method").toString() != QLatin1String("CASH"));

        // The server records the capture it finds at the gateway.
        QVERIFY(runRecorder());
        QCOMPARE(db().count("card_claim_tb", "claim_key=?", {claim.key}), 0);
        QCOMPARE(paymentRow(other).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        r = m_s1Tills.at(1)->request(cash, 20000);
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(r).contains(other), qPrintable(TestStation::toText(r)));
        QVERIFY(paymentRow(id).value("method").toString() != QLatin1String("CASH"));
        QCOMPARE(m_gateway.captures.loadAcquire(), 0);
        QCOMPARE(db().count("credit_card_tb", "master_id=? AND action='CAPTURE' AND status='APPROVED'", {authRow}), 1);
        r = m_s1Tills.first()->request(settleNow(id), 20000);
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("NOT_DUE"));
    }

    // While settlement's capture of a payment is at the gateway, a
    // settle-now of it from another till answers that its capture is
    // pending; the payment is captured once.
    void captureAtWorkIsPending()
    {
        const QString id = QStringLiteral("P-cap-atwork");
        QVERIFY(!authorise(id, QStringLiteral("7")).isEmpty());
        m_gateway.holdCaptures = true;
        auto release = qScopeGuard([this] {
            m_gateway.holdCaptures = false;
            m_gateway.held.release(10);
        });
        const int runs = db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'");
        QDomElement r = m_s1Tills.at(0)->request(settleNow(id), 20000);
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("DUE"));
        QVERIFY(waitUntil([&] { return m_gateway.captures.loadAcquire() == 1; }, 20000));
        r = m_s1Tills.at(1)->request(settleNow(id), 20000);
        QCOMPARE(items(r).value(0).attribute("status"), QStringLiteral("PENDING"));
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("item-not-found"));
        release.dismiss();
        m_gateway.holdCaptures = false;
        m_gateway.held.release();
        QVERIFY(waitUntil([&] {
            return db().count("credit_card_settle_tb", "payment_id='PARENT' AND status='DONE'") >= runs + 4
                && !settlement()->gatewayWorker()->isBusy();
        }, 20000));
        QCOMPARE(paymentRow(id).value("gateway_action").toString(), QStringLiteral("CAPTURE"));
        QCOMPARE(m_gateway.captures.loadAcquire(), 1);
        QCOMPARE(db().scalar("SELECT status FROM credit_card_settle_tb WHERE payment_id=?", {id}).toString(),
                 QStringLiteral("DONE"));
    }

    // A claim taken over whose earlier call the gateway cannot tell (it is
    // not reachable) sends nothing: the till is told the operation is in
    // progress, and the claim stays to be resolved by the next attempt.
    void unresolvedClaimSendsNothing()
    {
        const QString id = QStringLiteral("P-unresolved");
        // This process took its store long ago (a store taken within the
        // margin may have been its holder's until then).
        QVERIFY(db().exec("UPDATE store_holder_tb SET taken_on = NOW(3) - INTERVAL 1 HOUR WHERE store=?", {m_s1}));
        cardclaims::Claim claim;
        claim.key = claim.paymentId = id;
        claim.store = m_s1;
        claim.reference = QStringLiteral("lost request");
        claim.holder = QStringLiteral("gone-process");
        claim.accountId = "ACC-" + m_s1;
        claim.amount = QStringLiteral("7.00");
        claim.order = QStringLiteral("order-lost");
        QVERIFY(cardclaims::plant(db(), claim));
        m_gateway.lookupsFail = true;
        auto back = qScopeGuard([this] { m_gateway.lookupsFail = false; });
        const QDomElement r = m_s1Tills.first()->request(cardOperation(m_s1, id, QStringLiteral("SALE"), QStringLiteral("7")),
                                                         20000);
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(TestStation::toText(r).contains(QLatin1String("not known yet")), qPrintable(TestStation::toText(r)));
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        QCOMPARE(db().scalar("SELECT reference FROM card_claim_tb WHERE claim_key=?", {id}).toString(),
                 QStringLiteral("lost request"));
        // The gateway answers again: the next attempt resolves the claim.
        back.dismiss();
        m_gateway.lookupsFail = false;
        const QDomElement again = m_s1Tills.first()->request(
            payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='SALE' card_number='%2' month='12' "
                                         "year='2030' cvv2='4827' total='7' order_id='order-lost' status='NEW'")
                              .arg(id, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved))),
            20000);
        QCOMPARE(items(again).value(0).attribute("status"), QStringLiteral("APPROVED"));
        QCOMPARE(m_gateway.calls.loadAcquire(), 1);
        QCOMPARE(db().count("card_claim_tb", "claim_key=?", {id}), 0);
    }

    // A database of an earlier version, whose claims were keyed on their
    // own action: a sale's and an authorisation's claims of a payment id
    // become its one charge's, naming their operation (of two, one; the
    // recorder takes the other as it stands), and a till's operation of
    // the other kind meets the charge's claim.
    void claimsOfAnEarlierVersionAreKeyedAsOneCharge()
    {
        QVERIFY(db().exec("ALTER TABLE card_claim_tb DROP INDEX payment_id, DROP COLUMN operation"));
        const qint64 now = nowMs();
        // Held by this process, at work.
        const QString run = db().scalar("SELECT run FROM store_holder_tb WHERE store=?", {m_s1}).toString();
        QVERIFY(!run.isEmpty());
        for (const auto &c : {qMakePair(QStringLiteral("P-ev-1"), QStringLiteral("SALE")),
                              qMakePair(QStringLiteral("P-ev-1"), QStringLiteral("AUTH")),
                              qMakePair(QStringLiteral("P-ev-2"), QStringLiteral("AUTH"))})
            QVERIFY(db().exec("INSERT INTO card_claim_tb (claim_key, action, store, payment_id, reference, holder, "
                              "held_since) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              {c.first, c.second, m_s1, c.first, c.first + c.second, run, now}));
        auto remove = qScopeGuard([this] { db().exec("DELETE FROM card_claim_tb WHERE payment_id LIKE 'P-ev-%'"); });
        QSqlDatabase conn = db().db();
        QCOMPARE(ZVAccountTables::create(conn), QString());
        QCOMPARE(db().count("card_claim_tb", "claim_key='P-ev-1' AND action='CHARGE' AND operation IN ('SALE', 'AUTH')"),
                 1);
        QCOMPARE(db().count("card_claim_tb", "claim_key='P-ev-1' AND action IN ('SALE', 'AUTH') AND operation=''"), 1);
        QCOMPARE(db().count("card_claim_tb", "claim_key='P-ev-2' AND action='CHARGE' AND operation='AUTH'"), 1);
        const QDomElement r = m_s1Tills.first()->request(cardOperation(m_s1, QStringLiteral("P-ev-2"),
                                                                       QStringLiteral("SALE"), QStringLiteral("3")),
                                                         20000);
        QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("in progress: AUTH")), qPrintable(TestStation::toText(r)));
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
    }

    // A claim whose holder stopped, with no till to send it again: the
    // recorder asks the gateway under the claim's reference, at the account
    // its call went through; a charge found is recorded as the claim keeps
    // it and reaches the store's stations; nothing found ends the claim; a
    // gateway that cannot tell leaves it for the next run.
    void recorderResolvesStoppedClaims_data()
    {
        QTest::addColumn<bool>("charged");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("writtenSince"); // the till wrote the payment before, and meanwhile, as a plain row
        QTest::addColumn<bool>("earlierForm");  // the claim as an earlier version left it
        QTest::newRow("charged") << true << true << false << false;
        QTest::newRow("never charged") << false << true << false << false;
        QTest::newRow("gateway unreachable, then charged") << true << false << false << false;
        QTest::newRow("charged, the payment written before and meanwhile with a tip") << true << true << true << false;
        QTest::newRow("charged, the claim of an earlier version") << true << true << false << true;
    }

    void recorderResolvesStoppedClaims()
    {
        QFETCH(bool, charged);
        QFETCH(bool, reachable);
        QFETCH(bool, writtenSince);
        QFETCH(bool, earlierForm);
        static int round = 0;
        const QString id = QStringLiteral("P-left-%1").arg(++round);
        // The gateway's ledger is made by its first operation.
        if (db().scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=? "
                        "AND TABLE_NAME='test_gateway_ledger_tb'",
                        {db().name()})
                .toInt()
            == 0) {
            const QDomElement first = m_s1Tills.first()->request(
                cardOperation(m_s1, QStringLiteral("P-first"), QStringLiteral("SALE"), QStringLiteral("1")), 20000);
            QCOMPARE(items(first).value(0).attribute("status"), QStringLiteral("APPROVED"));
            m_gateway.calls = 0;
        }
        QVERIFY(db().exec("UPDATE store_holder_tb SET taken_on = NOW(3) - INTERVAL 1 HOUR WHERE store=?", {m_s1}));
        const QString tipped = payment(m_s1, QStringLiteral("id='%1' total='12.5' tip='5' status='PAID' "
                                                            "order_id='order-left-%2'").arg(id).arg(round));
        if (writtenSince) {
            // Before its sale: the sale's record takes its place.
            const QDomElement r = m_s1Tills.first()->request(tipped);
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        cardclaims::Claim claim;
        claim.key = claim.paymentId = id;
        claim.store = m_s1;
        claim.reference = QStringLiteral("left request %1").arg(round);
        claim.holder = QStringLiteral("stopped-run-%1").arg(round);
        claim.heldSince = nowMs() - 3600000;
        claim.accountId = "ACC-" + m_s1;
        claim.amount = QStringLiteral("12.50");
        claim.order = QStringLiteral("order-left-%1").arg(round);
        claim.payment = QStringLiteral("{\"id\":\"%1\",\"store\":\"%2\",\"total\":\"12.5\",\"tip\":\"2\","
                                       "\"order_id\":\"%3\",\"status\":\"NEW\",\"cashier\":\"ann\"}")
                            .arg(id, m_s1, claim.order);
        claim.earlierForm = earlierForm;
        QVERIFY(cardclaims::plant(db(), claim));
        if (charged)
            QVERIFY(db().exec("INSERT INTO test_gateway_ledger_tb (gateway, account, mode, method, cents, last4, "
                              "order_id, approved, reference) VALUES (0, ?, 'TEST', ?, 1250, '1111', ?, 1, ?)",
                              {"ACC-" + m_s1, int(InPay::Retail::Sale), claim.order, claim.reference}));
        if (writtenSince) {
            // While the sale's claim is left: nothing is written over the
            // charge the recorder is to record.
            const QVariantMap before = paymentRow(id);
            const QDomElement r = m_s1Tills.first()->request(tipped);
            QCOMPARE(atonce::errorCondition(r), QStringLiteral("conflict"));
            QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("in progress: SALE of payment ") + id),
                     qPrintable(TestStation::toText(r)));
            QCOMPARE(paymentRow(id), before);
        }
        m_s1Tills.at(1)->clear();
        if (!reachable) {
            m_gateway.lookupsFail = true;
            auto back = qScopeGuard([this] { m_gateway.lookupsFail = false; });
            QVERIFY(runRecorder());
            QCOMPARE(db().count("payment_tb", "id=?", {id}), 0);
            QCOMPARE(db().scalar("SELECT reference FROM card_claim_tb WHERE claim_key=?", {id}).toString(),
                     claim.reference);
        }
        QVERIFY(runRecorder());
        QCOMPARE(m_gateway.calls.loadAcquire(), 0);
        QCOMPARE(db().count("card_claim_tb", "claim_key=?", {id}), 0);
        if (!charged) {
            QCOMPARE(db().count("payment_tb", "id=?", {id}), 0);
            QCOMPARE(db().count("credit_card_tb", "payment_id=?", {id}), 0);
            QVERIFY(m_s1Tills.at(1)->receivesNothing(300));
            return;
        }
        const QVariantMap stored = paymentRow(id);
        QCOMPARE(stored.value("status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(stored.value("total").toDouble(), 12.5);
        // Of the time of the call its holder made, not of its recording.
        if (!writtenSince)
            QCOMPARE(stored.value("created_on").toString(),
                     QDateTime::fromMSecsSinceEpoch(claim.heldSince).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        // Recorded as the sale was sent, in place of what the till wrote
        // before it.
        QCOMPARE(stored.value("tip").toDouble(), 2.0);
        QCOMPARE(stored.value("cashier").toString(), QStringLiteral("ann"));
        QCOMPARE(stored.value("gateway_status").toString(), QStringLiteral("APPROVED"));
        QCOMPARE(stored.value("gateway_action").toString(), QStringLiteral("SALE"));
        const QVariantMap card =
            db().rows("SELECT * FROM credit_card_tb WHERE id=?", {stored.value("transaction_id")}).value(0);
        QCOMPARE(card.value("amount").toString(), QStringLiteral("12.50"));
        QCOMPARE(card.value("order_id").toString(), claim.order);
        QCOMPARE(card.value("ext_info").toString(), QString());
        const QDomElement copy = m_s1Tills.at(1)->waitFor(
            [&](const QDomElement &e) { return items(e).value(0).attribute("id") == id; }, 10000);
        QVERIFY(!copy.isNull());
        QCOMPARE(items(copy).value(0).attribute("transaction_id"), stored.value("transaction_id").toString());
        QVERIFY(m_s2Tills.first()->receivesNothing(300));
    }
};

QTEST_MAIN(TestChargedTruly)
#include "tst_chargedtruly.moc"
