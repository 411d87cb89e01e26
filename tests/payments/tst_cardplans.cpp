// The server's own reads of card operations over a long history of many
// stores take their indexes: the capture of an authorisation under any
// payment (by the authorisation row it names as its master), the charge
// approved under a payment id. The plans come from EXPLAIN on the real
// database.
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include "payments/paymentcharge.h"
#include "payments/screditcardhandler.h"
#include "protocol/zvclock.h"
#include "storetills.h"
#include "testserver.h"

namespace {
constexpr int kRows = 20000;
constexpr qint64 kStepMs = 15 * 60 * 1000; // one operation every quarter hour, about 200 days
}

class TestCardPlans : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    qint64 m_now = 0;

    struct Plan
    {
        QList<QSqlRecord> rows;
        QString error;
    };

    Plan explain(const QString &sql)
    {
        Plan p;
        QSqlQuery q(m_server->database().db());
        if (!q.exec(QStringLiteral("EXPLAIN ") + sql)) {
            p.error = q.lastError().text();
            return p;
        }
        while (q.next())
            p.rows << q.record();
        return p;
    }

    static QString describe(const Plan &p)
    {
        QStringList out;
        for (const QSqlRecord &r : p.rows)
            out << QStringLiteral("%1:%2:%3:%4:%5").arg(r.value("table").toString(), r.value("type").toString(),
                                                      r.value("key").toString(), r.value("rows").toString(),
                                                      r.value("Extra").toString());
        return out.join(QStringLiteral(" | ")) + p.error;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().store("storea", {"tilla"}));
        if (!m_server)
            return;
        m_now = ZVClock::now().toMSecsSinceEpoch();
        TestDatabase &db = m_server->database();
        // Card operations of thirty stores, each named by its payment (all
        // recorded); every third one a capture of an authorisation.
        QVERIFY(db.exec(QStringLiteral(
            "INSERT INTO credit_card_tb (id, store, action, order_id, amount, transaction_id, status, server_utc, "
            "payment_id, master_id, ext_info) SELECT CONCAT('c', seq), CONCAT('s', seq % 30, '@zorvik'), "
            "IF(seq % 3 = 0, 'CAPTURE', 'SALE'), CONCAT('o', seq), '10.00', CONCAT('TG', seq), "
            "IF(seq % 50 = 0, 'DECLINED', 'APPROVED'), %1 - seq * %2, CONCAT('p', seq), "
            "IF(seq % 3 = 0, CONCAT('c', seq - 1), NULL), '' FROM seq_1_to_%3")
                            .arg(m_now)
                            .arg(kStepMs)
                            .arg(kRows)));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO payment_tb (id, store, status, transaction_id) SELECT CONCAT('p', "
                                       "seq), CONCAT('s', seq % 30, '@zorvik'), 'APPROVED', CONCAT('c', seq) "
                                       "FROM seq_1_to_%1")
                            .arg(kRows)));
        // The payments whose card row a capture names are authorisations
        // (captured under another payment), some of a day of their store.
        QVERIFY(db.exec(QStringLiteral("UPDATE payment_tb p JOIN seq_1_to_%1 s ON p.id=CONCAT('p', s.seq) "
                                       "SET p.action='SALE', p.created_on=DATE_FORMAT(NOW() - INTERVAL (s.seq DIV 96) "
                                       "DAY, '%Y-%m-%d %H:%i:%s'), p.gateway_status='APPROVED', "
                                       "p.gateway_action=IF(s.seq % 3 = 2, 'AUTH', 'SALE')")
                            .arg(kRows)));
        for (const char *table : {"credit_card_tb", "payment_tb"})
            QVERIFY(db.exec(QStringLiteral("ANALYZE TABLE %1").arg(QString::fromLatin1(table))));
    }

    void cleanupTestCase() { m_stores.stop(); }

    // A write of a payment that moves no money reads, under a lock, the
    // payment by its key and the claims of its id by theirs: with thousands
    // of claims of other payments open, nothing more.
    void plainWriteReadsItsPaymentAndClaimsByKey()
    {
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec(QStringLiteral("INSERT INTO card_claim_tb (claim_key, action, operation, store, payment_id, "
                                       "reference) SELECT CONCAT('q', seq), 'CHARGE', 'SALE', CONCAT('s', seq % 30, "
                                       "'@zorvik'), CONCAT('q', seq), CONCAT('r', seq) FROM seq_1_to_5000")));
        QVERIFY(db.exec("ANALYZE TABLE card_claim_tb"));
        // As the write reads them (and, of an authorisation, a capture of it
        // recorded under another payment, by the capture's master; of a
        // terminal's payment, what the terminal answered, by the card rows'
        // payment id).
        QStringList columns;
        for (const QString &c : PaymentCharge::columns())
            columns << QStringLiteral("p.") + c;
        columns << PaymentCharge::capturedUnderSql(QStringLiteral("p"))
                << PaymentCharge::terminalOutcomeSql(QStringLiteral("p"));
        const QString read = QStringLiteral(
            "SELECT c.store = 's1@zorvik', c.action, c.operation, c.amount, p.id, %1 "
            "FROM (SELECT '%2' AS id) k LEFT JOIN payment_tb p ON p.id = k.id "
            "LEFT JOIN card_claim_tb c ON c.payment_id = k.id FOR UPDATE").arg(columns.join(QStringLiteral(", ")));
        const Plan p = explain(read.arg(QStringLiteral("p302")));
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QStringList tables;
        for (const QSqlRecord &r : p.rows) {
            const QString table = r.value("table").toString();
            const QString type = r.value("type").toString();
            QVERIFY2(type != QLatin1String("ALL") && type != QLatin1String("index"), qPrintable(describe(p)));
            if (table == QLatin1String("p") || table == QLatin1String("c") || table == QLatin1String("cap")
                || table == QLatin1String("t")) {
                tables << table;
                QVERIFY2(r.value("rows").toLongLong() <= 2, qPrintable(describe(p)));
            }
            if (table == QLatin1String("cap"))
                QVERIFY2(r.value("key").toString() == QLatin1String("zv_master_id"), qPrintable(describe(p)));
            if (table == QLatin1String("t"))
                QVERIFY2(r.value("key").toString() == QLatin1String("zv_payment_id"), qPrintable(describe(p)));
        }
        QCOMPARE(tables.size(), 4);
        // It finds the capture of the authorisation p302 (its card row c302
        // is the master of c303, recorded under p303) where both are of one
        // store, and nothing for a sale.
        QVERIFY(db.exec("UPDATE credit_card_tb SET store='s2@zorvik' WHERE id='c303'"));
        QVERIFY(db.exec("UPDATE payment_tb SET store='s2@zorvik' WHERE id='p302'"));
        for (const char *id : {"p302", "p301"}) {
            QSqlQuery q(db.db());
            QVERIFY2(q.exec(read.arg(QLatin1String(id))) && q.next(), qPrintable(q.lastError().text()));
            QCOMPARE(q.value(q.record().count() - 2).toString(),
                     QLatin1String(id) == QLatin1String("p302") ? QStringLiteral("p303") : QString());
        }
    }

    void eachReadTakesItsIndex_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("index");
        QTest::addColumn<int>("most"); // rows the plan may read of credit_card_tb
        QTest::addColumn<int>("found");
        // As the gateway road asks for an authorisation's capture.
        const QString recorded = SCreditCardHandler::recordedByServer(QStringLiteral("c"));
        QTest::newRow("capture of an authorisation")
            << QStringLiteral("SELECT * FROM credit_card_tb c WHERE c.master_id='c302' AND c.action='CAPTURE' "
                              "AND c.status='APPROVED' AND %1 ORDER BY c.server_utc LIMIT 1")
                   .arg(recorded)
            << QStringLiteral("zv_master_id") << 10 << 1;
        // As a card operation asks for the charge approved under its
        // payment id (a store's whole history of card rows otherwise).
        QTest::newRow("charge of a payment")
            << QStringLiteral("SELECT c.* FROM credit_card_tb c LEFT JOIN payment_tb p ON p.id = c.payment_id "
                              "WHERE c.payment_id='p301' AND c.action IN ('SALE', 'AUTH') AND c.status='APPROVED' "
                              "AND %1 AND c.store IN ('s1@zorvik') ORDER BY (p.transaction_id <=> c.id) DESC, "
                              "c.server_utc DESC LIMIT 1")
                   .arg(recorded)
            << QStringLiteral("zv_payment_id") << 10 << 1;
        // As a write of a terminal's payment reads what the terminal
        // answered.
        QTest::newRow("a terminal's answers of a payment")
            << QStringLiteral("SELECT p.id, ") + PaymentCharge::terminalOutcomeSql(QStringLiteral("p"))
                + QStringLiteral(" FROM payment_tb p WHERE p.id='p304'")
            << QStringLiteral("PRIMARY") << 1 << 1;
        // The day's payments of a store the reports count: an authorisation
        // read with the captures that name its card row, by their master.
        QTest::newRow("the payments a report counts")
            << QStringLiteral("SELECT * FROM payment_tb WHERE status='APPROVED' AND store='s2@zorvik' AND created_on "
                              "BETWEEN DATE_FORMAT(NOW() - INTERVAL 1 DAY, '%Y-%m-%d %H:%i:%s') AND "
                              "DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s') AND ")
                + PaymentCharge::countedSql(QStringLiteral("payment_tb"))
            << QStringLiteral("zv_store_created_on") << 200 << -1;
        // Whether settle-now's payment is due: open, its authorisation not
        // captured under another payment.
        QTest::newRow("a payment due for settlement")
            << QStringLiteral("SELECT p.id FROM payment_tb p WHERE p.id='p305' AND ")
                + PaymentCharge::openAuthorisationSql(QStringLiteral("p"))
            << QStringLiteral("PRIMARY") << 1 << -1;
    }

    void eachReadTakesItsIndex()
    {
        QFETCH(QString, sql);
        QFETCH(QString, index);
        QFETCH(int, most);
        QFETCH(int, found);
        const Plan p = explain(sql);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QVERIFY2(!p.rows.isEmpty(), qPrintable(describe(p)));
        // The first row of the plan reads its table by the index.
        const QSqlRecord first = p.rows.first();
        QVERIFY2(first.value("key").toString() == index, qPrintable(describe(p)));
        QVERIFY2(first.value("rows").toLongLong() <= most, qPrintable(describe(p)));
        // Nothing of either table is read whole; the captures of an
        // authorisation are read by their master.
        for (const QSqlRecord &r : p.rows) {
            const QString type = r.value("type").toString();
            QVERIFY2(type != QLatin1String("ALL") && type != QLatin1String("index"), qPrintable(describe(p)));
            if (r.value("table").toString() == QLatin1String("cap"))
                QVERIFY2(r.value("key").toString() == QLatin1String("zv_master_id"), qPrintable(describe(p)));
            if (r.value("table").toString() == QLatin1String("t"))
                QVERIFY2(r.value("key").toString() == QLatin1String("zv_payment_id"), qPrintable(describe(p)));
        }
        if (found < 0)
            return;
        // The statement runs, and finds what it should.
        QSqlQuery q(m_server->database().db());
        QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        int rows = 0;
        while (q.next())
            ++rows;
        QCOMPARE(rows, found);
    }
};

QTEST_MAIN(TestCardPlans)
#include "tst_cardplans.moc"
