// A card operation charges its total, the one amount the gateway is asked
// for. One that names none (a till that sends the amount and tip the
// reference lists, and no total) is refused before anything moves: nothing
// reaches the gateway, nothing is stored or handed on, whatever its action.
// With its total it is charged that total.
#include <QAtomicInt>
#include <QtTest>

#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "cardstores.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// The built-in test gateway, counting what reaches it.
struct CountingGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        calls.fetchAndAddOrdered(1);
        return TestGateway::exchange(rq, check, note);
    }
    QAtomicInt calls;
};
}

class TestChargedTotal : public QObject, protected CardStores
{
    Q_OBJECT
private:
    CountingGateway m_gateway;
    int m_round = 0;

    QString card() const
    {
        return QStringLiteral("card_number='%1' month='12' year='2030' cvv2='4827'")
            .arg(QString::fromLatin1(InPayGateway::TestCards::kVisaApproved));
    }
    // A card operation of s1, approved: its card row.
    QString approved(const QString &id, const QString &action)
    {
        const QDomElement r = m_s1Tills.at(0)->request(
            payment(m_s1, QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' %3 total='11' amount='10' "
                                         "tip='1' method='CREDIT' action='SALE' order_id='o-%1' status='NEW' "
                                         "settle_utc='%4'")
                              .arg(id, action, card())
                              .arg(nowMs() + 86400000)),
            20000);
        const QDomElement item = items(r).value(0);
        return item.attribute("status") == QLatin1String("APPROVED") ? item.attribute("transaction_id") : QString();
    }
    struct Moved
    {
        int calls = 0;
        int ledger = 0;
        int cardRows = 0;
        int payments = 0;
        bool operator==(const Moved &o) const
        {
            return calls == o.calls && ledger == o.ledger && cardRows == o.cardRows && payments == o.payments;
        }
    };
    Moved moved()
    {
        Moved m;
        m.calls = m_gateway.calls;
        m.ledger = db().count("test_gateway_ledger_tb");
        m.cardRows = db().count("credit_card_tb");
        m.payments = db().count("payment_tb");
        return m;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(startCardStores(2, 0));
        InPayGateway::setTransport(&m_gateway);
    }

    void cleanupTestCase()
    {
        InPayGateway::setTransport(nullptr);
        stopCardStores();
    }

    void init()
    {
        for (TestStation *s : m_s1Tills)
            s->clear();
    }

    // Each card operation written with the keys the reference lists for it
    // (amount and tip) and no total, or an empty one: refused, condition
    // bad-request, the text naming total; the gateway is not called, its
    // ledger, the card rows and the payments are as they were (a capture's
    // authorisation too), and the other till gets nothing. The same row
    // with its total is charged that total.
    void operationWithoutTotalRefused_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("total"); // the attribute as sent, if at all
        QTest::addColumn<int>("method");    // of the test gateway's ledger
        const QList<QPair<QString, int>> actions{{QStringLiteral("SALE"), InPay::Retail::Sale},
                                                 {QStringLiteral("AUTH"), InPay::Retail::Authorize},
                                                 {QStringLiteral("CAPTURE"), InPay::Retail::Capture},
                                                 {QStringLiteral("REFUND"), InPay::Retail::Refund}};
        for (const auto &a : actions) {
            QTest::newRow(qPrintable(a.first + QStringLiteral(", no total"))) << a.first << QString() << a.second;
            QTest::newRow(qPrintable(a.first + QStringLiteral(", total empty"))) << a.first << QStringLiteral("total=''")
                                                                                << a.second;
            QTest::newRow(qPrintable(a.first + QStringLiteral(", total blank"))) << a.first << QStringLiteral("total=' '")
                                                                                << a.second;
        }
    }

    void operationWithoutTotalRefused()
    {
        QFETCH(QString, action);
        QFETCH(QString, total);
        QFETCH(int, method);
        TestStation *till = m_s1Tills.at(0);
        TestStation *other = m_s1Tills.at(1);
        const QString base = QStringLiteral("TOT-%1").arg(++m_round);
        QString id = base;
        QString keys;
        if (action == QLatin1String("SALE") || action == QLatin1String("AUTH")) {
            keys = card() + QStringLiteral(" amount='10' tip='1' method='CREDIT' action='SALE'");
        } else if (action == QLatin1String("CAPTURE")) {
            // Under the authorisation's own id, as a till captures it.
            const QString authorisation = approved(id, QStringLiteral("AUTH"));
            QVERIFY(!authorisation.isEmpty());
            keys = QStringLiteral("transaction_id='%1' amount='10' tip='1' method='CREDIT' action='SALE'").arg(authorisation);
        } else {
            const QString sale = approved(base + QStringLiteral("-S"), QStringLiteral("SALE"));
            QVERIFY(!sale.isEmpty());
            id = base + QStringLiteral("-R");
            keys = QStringLiteral("transaction_id='%1' master_id='%2-S' amount='11' method='CREDIT' action='REFUND'")
                       .arg(sale, base);
        }
        const QVariantMap before = db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0);
        other->clear();
        const Moved was = moved();
        const QString row = QStringLiteral("id='%1' use_gateway='1' gateway_action='%2' %3 order_id='o-%4' status='NEW'")
                                .arg(id, action, keys, base);

        const QDomElement r = till->request(payment(m_s1, row + QLatin1Char(' ') + total), 20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
        const QString text = zvstanza::errorText(r);
        QVERIFY2(text.startsWith(QStringLiteral("value refused: total of row 1 (id=%1) is missing").arg(id))
                     && text.contains(action),
                 qPrintable(text));
        QVERIFY(items(r).isEmpty());
        QVERIFY(moved() == was);
        QCOMPARE(db().rows("SELECT * FROM payment_tb WHERE id=?", {id}).value(0), before);
        QVERIFY(other->receivesNothing(300));

        // Its total named: charged that total.
        const int seq = db().scalar("SELECT IFNULL(MAX(seq), 0) FROM test_gateway_ledger_tb").toInt();
        const QDomElement charged = till->request(payment(m_s1, row + QStringLiteral(" total='11'")), 20000);
        QVERIFY2(charged.attribute("type") == QLatin1String("result")
                     && items(charged).value(0).attribute("status") == QLatin1String("APPROVED"),
                 qPrintable(TestStation::toText(charged)));
        const QList<QVariantMap> entries = db().rows(
            "SELECT method, cents, approved FROM test_gateway_ledger_tb WHERE seq > ? ORDER BY seq", {seq});
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.at(0).value("method").toInt(), method);
        QCOMPARE(entries.at(0).value("cents").toLongLong(), 1100LL);
        QCOMPARE(entries.at(0).value("approved").toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestChargedTotal)
#include "tst_chargedtotal.moc"
