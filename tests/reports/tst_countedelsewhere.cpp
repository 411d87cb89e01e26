// An authorisation captured under another payment id is counted there, and
// once, by the payment summary, the tip report and TOTAL: whatever the
// number of such captures in the period (a year of 66,000, past the 65,535
// values a statement may carry), whoever asks for a store's figures (its
// till, a manager of two stores, an operator, a station under open store
// access) and whatever another store holds, and when a capture is
// committed while the report runs; and the tip report names each cashier,
// however many the payments name. Each report is compared, to the cent,
// with SQL of the test's own over the same rows. The year's rows are
// copies, made by the database in bulk, of an authorisation and of a
// till's capture of it under another payment id as the server recorded
// them through the test gateway.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "payments/sdk/inpaygateway.h"
#include "reports/largereport.h"
#include "reports/reportentries.h"
#include "server/inbandserver.h"
#include "cardstores.h"
#include "teststation.h"

namespace {
using reportentries::entries;
using reportentries::entry;
using zvstanza::items;
using zvstanza::query;

const QString kYearStart = QStringLiteral("2025-01-01 00:00:00");
const QString kYearEnd = QStringLiteral("2025-12-31 23:59:59");
// Store s2's authorisations of 2025 captured under another payment id.
constexpr int kYearCaptures = 66000;
// Store s1's, and its cash payments of today (a payment summary of today
// that takes a while).
constexpr int kOwnCaptures = 3;
constexpr int kTodayCash = 150000;

QJsonObject reportOf(const QDomElement &iq)
{
    return QJsonDocument::fromJson(query(iq).attribute(QStringLiteral("report")).toUtf8()).object();
}

// "name count sum" of each row an SQL statement of the test's own answers
// (name, count, sum), joined by "; " as reportentries::entries() joins a
// report's group.
QString entriesOf(const QList<QVariantMap> &rows)
{
    QStringList out;
    for (const QVariantMap &r : rows)
        out << QStringLiteral("%1 %2 %3")
                   .arg(r.value("name").toString())
                   .arg(r.value("count").toDouble(), 0, 'g', 15)
                   .arg(r.value("sum").toDouble(), 0, 'g', 15);
    return out.join(QStringLiteral("; "));
}
}

class TestCountedElsewhere : public QObject, protected CardStores
{
    Q_OBJECT
private:
    QTemporaryDir m_openDir;
    std::unique_ptr<InBandServer> m_open; // a second server on the same database, under open store access
    QHash<QString, TestStation *> m_askers;
    int m_order = 0;

    // An authorisation of `total` by a till, to be settled tomorrow: the
    // card row of its approval (empty: not approved).
    QString authorise(TestStation *till, const QString &store, const QString &id, const QString &total = "10")
    {
        const QDomElement r = till->request(
            payment(store, QStringLiteral("id='%1' use_gateway='1' gateway_action='AUTH' card_number='%2' month='12' "
                                          "year='2030' cvv2='4827' total='%3' amount='%3' method='CREDIT' "
                                          "action='SALE' order_id='order-%4' status='NEW' cashier='%5' "
                                          "settle_utc='%6'")
                               .arg(id, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), total)
                               .arg(++m_order)
                               .arg(till->bareJid())
                               .arg(nowMs() + 86400000)),
            20000);
        const QDomElement item = items(r).value(0);
        return item.attribute("status") == QLatin1String("APPROVED") ? item.attribute("transaction_id") : QString();
    }
    // A till's capture of the authorisation `authRow` of payment `auth`
    // under the payment id `id`: its amount, and a tip of 2.
    QString capture(const QString &store, const QString &id, const QString &auth, const QString &authRow,
                    const QString &cashier)
    {
        const QString order = db().scalar("SELECT order_id FROM payment_tb WHERE id=?", {auth}).toString();
        return payment(store, QStringLiteral("id='%1' use_gateway='1' gateway_action='CAPTURE' transaction_id='%2' "
                                             "total='12' amount='10' tip='2' method='CREDIT' action='SALE' "
                                             "order_id='%3' status='NEW' cashier='%4'")
                                  .arg(id, authRow, order, cashier));
    }

    // `count` copies of the row of `table` whose id is `id`, made by the
    // database in one statement: each column as the row holds it, but those
    // `set` gives an SQL expression for (of `seq`, the copy's number from 1,
    // and `k.store`, the store bound).
    bool copies(const QString &table, const QString &id, int count, const QString &store,
                const QMap<QString, QString> &set)
    {
        QStringList columns, values;
        for (const QVariantMap &c :
             db().rows("SELECT COLUMN_NAME AS c FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? "
                       "ORDER BY ORDINAL_POSITION",
                       {db().name(), table})) {
            const QString column = c.value("c").toString();
            columns << QLatin1Char('`') + column + QLatin1Char('`');
            values << set.value(column, QStringLiteral("t.`%1`").arg(column));
        }
        return db().exec(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %1 t, seq_1_to_%4, (SELECT ? AS store) k "
                                        "WHERE t.id = ?")
                             .arg(table, columns.join(", "), values.join(", "))
                             .arg(count),
                         {store, id});
    }
    // `count` authorisations of `store` captured under another payment id:
    // copies of the four rows the server recorded for the authorisation
    // `auth` and its capture under `captured` (their payments and card
    // rows), copy n made `n` times `spacing` seconds after `first`; ids
    // tagged `tag`.
    bool capturedCopies(const QString &auth, const QString &captured, const QString &store, const QString &tag,
                        int count, const QString &first, int spacing)
    {
        auto id = [&tag](const char *kind) { return QStringLiteral("CONCAT('%1-%2', seq)").arg(tag, QLatin1String(kind)); };
        const QString time = QStringLiteral("DATE_FORMAT(TIMESTAMP '%1' + INTERVAL seq * %2 SECOND, '%Y-%m-%d %H:%i:%s')")
                                 .arg(first)
                                 .arg(spacing);
        const QMap<QString, QString> common = {{"store", "k.store"}, {"order_id", id("o")}, {"created_on", time}};
        auto with = [&common](QMap<QString, QString> m) {
            for (auto it = common.cbegin(); it != common.cend(); ++it)
                m.insert(it.key(), it.value());
            return m;
        };
        const QString authRow = db().scalar("SELECT transaction_id FROM payment_tb WHERE id=?", {auth}).toString();
        const QString captureRow = db().scalar("SELECT transaction_id FROM payment_tb WHERE id=?", {captured}).toString();
        const QString gatewayId = QStringLiteral("CONCAT(t.transaction_id, '-%1', seq)").arg(tag);
        return copies("payment_tb", auth, count, store, with({{"id", id("A")}, {"transaction_id", id("a")}}))
            && copies("payment_tb", captured, count, store, with({{"id", id("C")}, {"transaction_id", id("c")}}))
            && copies("credit_card_tb", authRow, count, store,
                      {{"store", "k.store"}, {"order_id", id("o")}, {"id", id("a")}, {"payment_id", id("A")},
                       {"transaction_id", gatewayId}})
            && copies("credit_card_tb", captureRow, count, store,
                      {{"store", "k.store"}, {"order_id", id("o")}, {"id", id("c")}, {"payment_id", id("C")},
                       {"master_id", id("a")}, {"transaction_id", gatewayId}});
    }

    // Of a store's approved payments of a period, by SQL of the test's own:
    // the count and sum of `value` above 0 by `by` ("name count sum" each).
    // An authorisation whose capture the server recorded under another
    // approved sale of the store is that sale's: it is left out.
    QString ownGroup(const QString &store, const QString &start, const QString &end, const char *by, const char *value)
    {
        return entriesOf(db().rows(
            QStringLiteral("SELECT p.%1 AS name, COUNT(*) AS count, SUM(p.%2) AS sum FROM payment_tb p WHERE p.store=? "
                           "AND p.status='APPROVED' AND p.created_on BETWEEN ? AND ? AND p.action IN ('SALE', "
                           "'TIP_SALE') AND p.%2 > 0 AND NOT (p.gateway_action='AUTH' AND EXISTS (SELECT 1 FROM "
                           "credit_card_tb c JOIN payment_tb cp ON cp.id=c.payment_id AND cp.store=c.store WHERE "
                           "c.master_id=p.transaction_id AND c.store=p.store AND c.payment_id<>p.id AND "
                           "c.action='CAPTURE' AND c.status='APPROVED' AND c.recorded_by<>'' AND cp.status='APPROVED' "
                           "AND cp.action='SALE')) GROUP BY p.%1 ORDER BY p.%1")
                .arg(QLatin1String(by), QLatin1String(value)),
            {store, start, end}));
    }
    // Sales by method and by card type, tips by method and by cashier.
    QMap<QString, QString> ownFigures(const QString &store, const QString &start, const QString &end)
    {
        return {{"sales by method", ownGroup(store, start, end, "method", "amount")},
                {"sales by card", ownGroup(store, start, end, "card_type", "amount")},
                {"tips by method", ownGroup(store, start, end, "method", "tip")},
                {"tips by cashier", ownGroup(store, start, end, "cashier", "tip")}};
    }

    // The same figures as the payment summary, the tip report and TOTAL
    // answer `asker` for the store's period; what went wrong in place of a
    // figure when one of them is not answered.
    QMap<QString, QString> reportedFigures(TestStation *asker, const QString &store, const QString &start,
                                           const QString &end)
    {
        const QString period = QStringLiteral("start='%1' end='%2'").arg(start, end);
        const QString sql = QStringLiteral("WHERE store='%1' AND status='APPROVED'").arg(store);
        const QDomElement summary = asker->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' request='' sql=\"%1\" %2/></iq>")
                .arg(sql, period),
            120000);
        const QDomElement tips = asker->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' sql=\"%1\" %2 "
                           "request='{\"call\":\"generateTipReport\"}'/></iq>")
                .arg(sql, period),
            120000);
        const QDomElement total = asker->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorderreport' sql='' kind='TOTAL' store='%1' %2/></iq>")
                .arg(store, period),
            120000);
        auto failure = [](const QDomElement &r) {
            return r.attribute("type") == QLatin1String("result") ? QString() : "not answered: " + TestStation::toText(r);
        };
        QMap<QString, QString> out;
        // Of the groups answered by method, the methods that took money.
        auto paid = [](const QJsonArray &group) {
            QJsonArray used;
            for (const QJsonValue &v : group)
                if (v.toObject().value("count").toInt() > 0)
                    used.append(v);
            return entries(used);
        };
        const QJsonObject s = reportOf(summary);
        const QString summaryFailure = failure(summary);
        out.insert("sales by method", summaryFailure.isEmpty() ? paid(s.value("SALE_SUM").toArray()) : summaryFailure);
        out.insert("sales by card", summaryFailure.isEmpty() ? entries(s.value("SALE").toArray()) : summaryFailure);
        out.insert("tips by method", summaryFailure.isEmpty() ? paid(s.value("SALE_TIP_SUM").toArray()) : summaryFailure);
        QJsonArray byCashier = reportOf(tips).value("by_cashier").toArray();
        out.insert("tips by cashier", failure(tips).isEmpty() ? entries(byCashier) : failure(tips));
        // TOTAL's grand rows: credit and cash sales, credit tips.
        const QJsonArray grand = reportOf(total).value("GRAND").toArray();
        QStringList totals;
        for (const char *name : {"Cash Sale", "Credit Sale", "Credit Tip Sale"})
            totals << entry(grand, QString::fromLatin1(name));
        out.insert("TOTAL", failure(total).isEmpty() ? totals.join("; ") : failure(total));
        return out;
    }
    // TOTAL's grand rows as the test's own figures give them.
    static QString ownTotals(const QMap<QString, QString> &own)
    {
        auto of = [](const QString &group, const QString &name, const QString &label) {
            for (const QString &e : group.split("; "))
                if (e.section(' ', 0, 0) == name)
                    return label + e.mid(name.size());
            return label + " 0 0";
        };
        return QStringList{of(own.value("sales by method"), "CASH", "Cash Sale"),
                           of(own.value("sales by method"), "CREDIT", "Credit Sale"),
                           of(own.value("tips by method"), "CREDIT", "Credit Tip Sale")}
            .join("; ");
    }

    TestStation *asker(const QString &who)
    {
        return m_askers.value(who);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        QVERIFY(m_openDir.isValid());
        QVERIFY(startCardStores(3, 1, {"op"}));
        // A manager of both stores, an operator, and an account of no store
        // that signs in to a second server under open store access.
        QVERIFY(m_stores.add(StoreTills::Plan()
                                 .accounts({"mgr", "op", "open"})
                                 .employees("s1", {"mgr"})
                                 .employees("s2", {"mgr"})));
        TestStation *mgr = nullptr;
        TestStation *op = nullptr;
        QVERIFY(m_stores.logIn({{&mgr, "mgr"}, {&op, "op"}}));
        QJsonObject config = m_server->besideConfig();
        config.insert("store_access", "open");
        config.remove("card_gateway_ledger");
        m_open.reset(new InBandServer);
        TestServer::startBeside(*m_open, config, m_openDir.path());
        QVERIFY2(m_open->startError().isEmpty(), qPrintable(m_open->startError()));
        auto *open = new TestStation(this);
        QVERIFY(open->login("open", m_server->domain(), "pw", quint16(config.value("port").toInt())));
        m_askers = {{"s1's till", m_s1Tills.at(0)}, {"s2's till", m_s2Tills.at(0)}, {"manager of s1 and s2", mgr},
                    {"operator", op}, {"open station", open}};

        // An authorisation of s2 and a till's capture of it under another
        // payment id, through the test gateway, as the server records them.
        const QString authRow = authorise(m_s2Tills.at(0), m_s2, "T-auth");
        QVERIFY(!authRow.isEmpty());
        const QDomElement captured
            = m_s2Tills.at(0)->request(capture(m_s2, "T-cap", "T-auth", authRow, m_s2Tills.at(0)->bareJid()), 20000);
        QCOMPARE(items(captured).value(0).attribute("status"), QStringLiteral("APPROVED"));
        // The year 2025: s2's captures, every 470 seconds; s1's few, a cash
        // sale of 20.5 and a card sale of 30 with a tip of 4, and an
        // authorisation of its own still open.
        QVERIFY(capturedCopies("T-auth", "T-cap", m_s2, "y2", kYearCaptures, kYearStart, 470));
        QVERIFY(capturedCopies("T-auth", "T-cap", m_s1, "y1", kOwnCaptures, "2025-06-01 10:00:00", 3600));
        QVERIFY(db().exec("INSERT INTO payment_tb (id, status, store, action, method, card_type, total, amount, tip, "
                          "cashier, order_id, created_on) VALUES "
                          "('y1-cash', 'APPROVED', ?, 'SALE', 'CASH', '', 20.5, 20.5, 0, ?, 'y1-o-cash', '2025-06-02 12:00:00'), "
                          "('y1-card', 'APPROVED', ?, 'SALE', 'CREDIT', 'MASTERCARD', 34, 30, 4, ?, 'y1-o-card', "
                          "'2025-06-02 13:00:00')",
                          {m_s1, m_s1Tills.at(1)->bareJid(), m_s1, m_s1Tills.at(1)->bareJid()}));
        QVERIFY(db().exec("INSERT INTO payment_tb (id, status, store, action, method, card_type, total, amount, tip, "
                          "cashier, order_id, created_on, gateway_action, gateway_status, transaction_id) "
                          "VALUES ('y1-open', 'APPROVED', ?, 'SALE', 'CREDIT', 'VISA', 15, 15, 0, ?, 'y1-o-open', "
                          "'2025-06-03 09:00:00', 'AUTH', 'APPROVED', 'y1-open-row')",
                          {m_s1, m_s1Tills.at(1)->bareJid()}));
        // Today: s1's cash payments.
        const QString today = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        QVERIFY(db().exec(QStringLiteral("INSERT INTO payment_tb (id, status, store, action, method, card_type, total, "
                                         "amount, tip, cashier, order_id, created_on) SELECT CONCAT('t1-cash', seq), "
                                         "'APPROVED', ?, 'SALE', 'CASH', '', 1, 1, 0, ?, CONCAT('t1-o', seq), "
                                         "CONCAT(?, ' 00:00:01') FROM seq_1_to_%1")
                              .arg(kTodayCash),
                          {m_s1, m_s1Tills.at(1)->bareJid(), today}));
        QVERIFY(db().exec("ANALYZE TABLE payment_tb, credit_card_tb"));
    }

    void cleanupTestCase()
    {
        if (m_open)
            m_open->shutdown(1000);
        m_open.reset();
        stopCardStores();
    }

    // The reports of a store's year against the test's own SQL over the
    // same rows, asked for by each kind of station.
    void reportsCountWhatMoved_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("store");
        QTest::addColumn<int>("credit"); // the year's credit sales counted
        // 66,000 captures under another id in the store's year.
        QTest::newRow("s2's year, its till") << "s2's till" << "s2" << kYearCaptures;
        // Store s1's year, whatever s2's year holds.
        for (const char *who : {"s1's till", "manager of s1 and s2", "operator", "open station"})
            QTest::newRow(qPrintable(QStringLiteral("s1's year, %1").arg(QLatin1String(who))))
                << QString::fromLatin1(who) << "s1" << kOwnCaptures + 2;
    }
    void reportsCountWhatMoved()
    {
        QFETCH(QString, who);
        QFETCH(QString, store);
        QFETCH(int, credit);
        const QString jid = m_server->jid(store);
        const QMap<QString, QString> own = ownFigures(jid, kYearStart, kYearEnd);
        // The copies are there, each authorisation left out for its capture.
        QVERIFY2(own.value("sales by method").contains(QStringLiteral("CREDIT %1 ").arg(credit)),
                 qPrintable(own.value("sales by method")));
        const QMap<QString, QString> reported = reportedFigures(asker(who), jid, kYearStart, kYearEnd);
        for (const QString &figure : own.keys())
            QCOMPARE(reported.value(figure), own.value(figure));
        QCOMPARE(reported.value("TOTAL"), ownTotals(own));
    }

    // Rounds of authorisations of s1 captured under other payment ids by
    // two tills while s1's till asks for the payment summary of the day (a
    // day of 150,000 cash payments besides): each authorisation is counted
    // once, as itself or as its capture, whenever its capture is committed.
    void captureAtTheReportsMoment()
    {
        constexpr int kRounds = 8;
        constexpr int kAuthorisations = 4;
        const QString today = ZVClock::now().date().toString(QStringLiteral("yyyy-MM-dd"));
        const QString start = today + " 00:00:00", end = today + " 23:59:59";
        TestStation *reader = m_s1Tills.at(0);
        const QString sql = QStringLiteral("WHERE store='%1' AND status='APPROVED'").arg(m_s1);
        for (int round = 0; round < kRounds; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            QStringList auths, rows;
            for (int i = 0; i < kAuthorisations; ++i) {
                auths << QStringLiteral("R%1-A%2").arg(round).arg(i);
                rows << authorise(reader, m_s1, auths.last());
                QVERIFY2(!rows.last().isEmpty(), qPrintable(where));
            }
            // The same before the captures and after them.
            const QString counted = ownGroup(m_s1, start, end, "method", "amount");
            QElapsedTimer t;
            t.start();
            const QString asked = reader->sendXml(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvpaymentreport' request='' sql=\"%1\" "
                               "start='%2' end='%3'/></iq>")
                    .arg(sql, start, end));
            QTest::qWait(20 * round);
            QStringList captures;
            for (int i = 0; i < kAuthorisations; ++i) {
                TestStation *till = m_s1Tills.at(1 + i % 2);
                captures << till->sendXml(capture(m_s1, QStringLiteral("R%1-C%2").arg(round).arg(i), auths.at(i),
                                                  rows.at(i), till->bareJid()));
            }
            for (int i = 0; i < kAuthorisations; ++i)
                QCOMPARE(items(m_s1Tills.at(1 + i % 2)->waitReply(captures.at(i), 20000)).value(0).attribute("status"),
                         QStringLiteral("APPROVED"));
            const QDomElement summary = reader->waitReply(asked, 120000);
            qInfo("%s: summary after %lld ms", qPrintable(where), t.elapsed());
            QVERIFY2(summary.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(summary)));
            QJsonArray used;
            for (const QJsonValue &v : reportOf(summary).value("SALE_SUM").toArray())
                if (v.toObject().value("count").toInt() > 0)
                    used.append(v);
            QCOMPARE(ownGroup(m_s1, start, end, "method", "amount"), counted);
            QVERIFY2(entries(used) == counted, qPrintable(where + ": " + entries(used) + " against " + counted));
        }
    }

    // A tip report of a day whose tips 70,000 cashiers took (each named by
    // the payment a till wrote): each cashier answered, with the name the
    // store reaches, however many the payments name. The answer (some
    // MiB) is read on a socket of the test's own.
    void tipsOfManyCashiers()
    {
        constexpr int kCashiers = 70000;
        const QString day = QStringLiteral("2024-02-29");
        QVERIFY(db().exec(QStringLiteral("INSERT INTO payment_tb (id, status, store, action, method, card_type, total, "
                                         "amount, tip, cashier, order_id, created_on) SELECT CONCAT('d-cash', seq), "
                                         "'APPROVED', ?, 'SALE', 'CASH', '', 3, 2, 1, CONCAT('cashier', seq, '@zorvik'), "
                                         "CONCAT('d-o', seq), CONCAT(?, ' 12:00:00') FROM seq_1_to_%1")
                              .arg(kCashiers),
                          {m_s1, day}));
        const QString last = QStringLiteral("cashier%1@zorvik").arg(kCashiers);
        QVERIFY(m_server->createAccount(last, "pw"));
        QVERIFY(db().exec("INSERT INTO vcard_tb (jid, first_name, last_name) VALUES (?, 'Lee', 'Last')", {last}));
        QVERIFY(db().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')", {m_s1, last}));
        QVERIFY(db().exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)", {last, m_s1, last}));
        largereport::Asker till(false);
        QVERIFY(till.login(m_server->port(), m_s1Tills.at(1)->bareJid().section('@', 0, 0), m_server->domain()));
        till.send(QStringLiteral("<iq type='get' id='many'><query xmlns='urn:xmpp:zvpaymentreport' "
                                 "sql=\"WHERE store='%1'\" start='%2 00:00:00' end='%2 23:59:59' "
                                 "request='{\"call\":\"generateTipReport\"}'/></iq>")
                      .arg(m_s1, day)
                      .toUtf8());
        QByteArray head, whole;
        QVERIFY(till.readAnswer(&head, &whole) > 0);
        const QDomElement answer = TestStation::parse(QString::fromUtf8(whole));
        QVERIFY2(answer.attribute("type") == QLatin1String("result"), head.constData());
        const QJsonArray byCashier = reportOf(answer).value("by_cashier").toArray();
        QCOMPARE(byCashier.size(), kCashiers);
        int named = 0;
        for (const QJsonValue &v : byCashier) {
            const QJsonObject o = v.toObject();
            QVERIFY(o.value("count").toInt() == 1 && o.value("sum").toDouble() == 1);
            if (!o.value("first_name").toString().isEmpty()) {
                ++named;
                QCOMPARE(o.value("name").toString() + " " + o.value("first_name").toString(), last + " Lee");
            }
        }
        QCOMPARE(named, 1);
    }
};

QTEST_MAIN(TestCountedElsewhere)
#include "tst_countedelsewhere.moc"
