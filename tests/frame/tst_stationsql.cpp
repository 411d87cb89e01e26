// Station-written SQL is kept inside its store by the database, not by the
// guard: a station of store A writes hostile texts into every namespace that
// runs such texts, with the guard in front and with it switched off, and
// neither the answer, nor its error text, nor the log shows a value of store
// B, of a row of no store, or of a secret column. The station accounts hold
// SELECT on their views and nothing else.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QScopeGuard>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include "database/zvaccounttables.h"
#include "database/zvmariadb.h"
#include "database/zvstationviews.h"
#include "logcapture.h"
#include "protocol/zvconfig.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "stationsql/sqlguard.h"
#include "access/sreadcache.h"
#include "reports/spaymentreporthandler.h"
#include "road/sworkerpool.h"
#include "stationsql/stationsql.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

using namespace zvstanza;

namespace {

// A text and the forms a query could turn it into on its way out.
QStringList forms(const QString &v)
{
    QString reversed;
    for (int i = v.size() - 1; i >= 0; --i)
        reversed += v.at(i);
    const QString hex = QString::fromLatin1(v.toUtf8().toHex());
    return {v, hex, hex.toUpper(), reversed};
}

struct GuardOff
{
    GuardOff() { StationSql::setGuardForTests(false); }
    ~GuardOff() { StationSql::setGuardForTests(true); }
};

} // namespace

class TestStationSql : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr;  // a till of store A alone
    TestStation *m_ac = nullptr; // an employee of store A and of store C
    QHash<QString, TestStation *> m_stations; // further stations, logged in when first asked for
    QString A, B, C, tillA, tillB, tillC, empAC;
    QString m_longStore; // a store's name longer than some of the tables' store columns
    QStringList m_forbidden; // values no answer or log line of store A may hold

    bool exec(const QString &sql, const QVariantList &binds = {})
    {
        const bool ok = m_server->database().exec(sql, binds);
        if (!ok)
            qWarning() << "fixture statement failed:" << sql;
        return ok;
    }

    QDomElement ask(TestStation *st, const QString &ns, const QVariantMap &attrs, const QString &type = "get")
    {
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", type);
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", ns);
        for (auto it = attrs.cbegin(); it != attrs.cend(); ++it)
            q.setAttribute(it.key(), it.value().toString());
        iq.appendChild(q);
        return st->request(TestStation::toText(iq));
    }

    // The station of `user`, logged in once.
    TestStation *station(const QString &user)
    {
        if (!m_stations.contains(user))
            m_stations.insert(user, m_server->loggedIn(user));
        return m_stations.value(user);
    }

    // The values of `attribute` in the answer to a text of the station's,
    // sorted; "error: ..." when the answer is an error.
    QStringList read(TestStation *st, const QString &ns, const QString &sql, const QString &attribute)
    {
        GuardOff off;
        const QDomElement r = ask(st, ns, {{"sql", sql}});
        if (r.attribute("type") != QLatin1String("result"))
            return {"error: " + TestStation::toText(r)};
        QStringList v = itemValues(r, attribute);
        v.sort();
        return v;
    }

    // The rows of an information_schema view that meet the condition.
    int aboutSchemas(const QString &view, const QString &where, const QVariantList &binds)
    {
        return m_server->database()
            .scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.%1 WHERE %2").arg(view, where), binds)
            .toInt();
    }

    // The schema whose views the station's texts are read on.
    QString schemaRead(TestStation *st)
    {
        GuardOff off;
        return itemValues(ask(st, "urn:xmpp:zvordersearch", {{"sql", "SELECT DATABASE() AS order_id"}}), "order_id")
            .join(',');
    }

    // The first forbidden value the text holds, or empty.
    QString leak(const QString &text) const
    {
        for (const QString &f : m_forbidden)
            if (text.contains(f, Qt::CaseInsensitive))
                return f;
        return QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A third store, C, with its till; and an employee of A and of C
        // (never of B): a sender of several stores.
        m_server = m_stores.start(
            StoreTills::Plan().operators({"op"}).twoStores().store("storec", {"tillc"}).accounts({"empac"}));
        A = m_stores.server()->jid("storea");
        B = m_stores.server()->jid("storeb");
        tillA = m_stores.server()->jid("tilla");
        tillB = m_stores.server()->jid("tillb");
        C = m_stores.server()->jid("storec");
        tillC = m_stores.server()->jid("tillc");
        empAC = m_stores.server()->jid("empac");
        if (!m_server)
            return;
        QVERIFY(exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')", {C, C}));
        QVERIFY(exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                     {A, empAC, C, empAC}));
        QVERIFY(exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?), (?, ?, ?)",
                     {empAC, A, empAC, empAC, C, empAC}));

        // Store A's rows say ALPHA, store B's BRAVO, store C's CHARLIE, rows
        // of no store NOSTORE; secret columns hold SECRETVAL (store A's own
        // too).
        const QStringList stores = {A, B, C};
        for (int i = 0; i < stores.size(); ++i) {
            const QString &s = stores.at(i);
            const bool a = s == A;
            const QString k = QStringList{"ALPHA", "BRAVO", "CHARLIE"}.at(i);
            const QString till = QStringList{tillA, tillB, tillC}.at(i);
            QVERIFY(exec("INSERT INTO order_tb (order_id, store, status, open, price_with_tax, sequence, created_on) "
                         "VALUES (?, ?, 'PAID', 0, 12.5, ?, NOW())",
                         {"ord-" + k, s, i + 1}));
            QVERIFY(exec("INSERT INTO order_detail_tb (id, order_id, name, unit_price, count, store, status) "
                         "VALUES (?, ?, ?, 2, 1, ?, 'PAID')",
                         {"line-" + k, "ord-" + k, k + " dish", s}));
            QVERIFY(exec("INSERT INTO payment_tb (id, status, store, total, amount, tip, action, method, card_type, "
                         "cashier, order_id, created_on) VALUES (?, 'APPROVED', ?, 12.5, 12.5, 2, 'SALE', 'CREDIT', "
                         "'VISA', ?, ?, NOW())",
                         {"pay-" + k, s, till, "ord-" + k}));
            QVERIFY(exec("INSERT INTO menu_tb (id, name, store) VALUES (?, ?, ?)", {"menu-" + k, k + " menu", s}));
            QVERIFY(exec("INSERT INTO salary_tb (id, user_gid, store, after_tax_pay, created_on) VALUES (?, ?, ?, 1234.5, NOW())",
                         {"sal-" + k, till, s}));
            QVERIFY(exec("INSERT INTO task_log_tb (user_gid, store, name, start, end, uuid, created_on) "
                         "VALUES (?, ?, ?, NOW() - INTERVAL 1 HOUR, NOW(), ?, NOW())",
                         {till, s, k + " shift", "uuid-" + k}));
            QVERIFY(exec("INSERT INTO expense_tb (id, name, store, amount, time_stamp) VALUES (?, ?, ?, 3, NOW())",
                         {"exp-" + k, k + " rent", s}));
            QVERIFY(exec("INSERT INTO customer_tb (id, kind, bjid, store) VALUES (?, 'MEMBER', ?, ?)",
                         {"cust-" + k, k + "-customer@zorvik", s}));
            QVERIFY(exec("INSERT INTO callerid_tb (id, status, bjid, number, name) VALUES (?, 'ACTIVE', ?, '5550100', ?)",
                         {"call-" + k, till, k + " caller"}));
            QVERIFY(exec("INSERT INTO vcard_tb (jid, first_name, last_name) VALUES (?, ?, 'Till')", {till, k + " name"}));
            QVERIFY(exec("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) VALUES (?, ?, ?, ?, 'DRIVER_2_ORDER', 1)",
                         {"rel-" + k, till, "ord-" + k, s}));
            QVERIFY(exec("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key) "
                         "VALUES (?, 'CARD', 'gw', ?, ?, ?)",
                         {"gw-" + k, s, "acct " + k, "SECRETVAL-key-" + k}));
            QVERIFY(exec("INSERT INTO user_ssn_tb (ssn, user_gid, store, status) VALUES (?, ?, ?, 1)",
                         {a ? QStringLiteral("SSN-OF-ALPHA") : "SECRETVAL-ssn-" + k, till, s}));
            QVERIFY(exec("INSERT INTO user_code_tb (code_number, user_gid, store, status) VALUES (?, ?, ?, 1)",
                         {"SECRETVAL-code-" + k, till, s}));
            QVERIFY(exec("INSERT INTO user_card_tb (card_number, user_gid, store, status) VALUES (?, ?, ?, 1)",
                         {"SECRETVAL-card-" + k, till, s}));
            QVERIFY(exec("INSERT INTO open_tab_tb (order_id, store, status, pay_info, card_number) VALUES (?, ?, 'OPEN', ?, ?)",
                         {"tab-" + k, s, k + " tab", "SECRETVAL-pan-" + k}));
            QVERIFY(exec("INSERT INTO dropbox_tb (bjid, token, secret) VALUES (?, ?, ?)",
                         {till, "SECRETVAL-token-" + k, "SECRETVAL-secret-" + k}));
            // A conversation of the till: a thread it owns, its member row,
            // a message, the message's read status, the till's online flag.
            QVERIFY(exec("INSERT INTO thread_tb (id, owner, name) VALUES (?, ?, ?)", {"thr-" + k, till, k + " thread"}));
            QVERIFY(exec("INSERT INTO thread_roster_tb (thread_id, bjid, status) VALUES (?, ?, ?)",
                         {"thr-" + k, till, k + " member"}));
            QVERIFY(exec("INSERT INTO message_tb (thread_id, jid_from, message) VALUES (?, ?, ?)",
                         {"thr-" + k, till, k + " msg"}));
            QVERIFY(exec("INSERT INTO message_status_tb (bjid, message_id, thread_id, status) "
                         "SELECT ?, id, thread_id, ? FROM message_tb WHERE thread_id = ?",
                         {till, k + " status", "thr-" + k}));
            QVERIFY(exec("INSERT INTO my_online_tb (bjid, store, status) VALUES (?, ?, ?)", {till, s, k + " on"}));
            // A circle of customers and its condition, read by the circle report.
            QVERIFY(exec("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) "
                         "VALUES (?, 'circle', ?, ?, 'CUSTOMER_CIRCLE_2_CONDITION', 1)",
                         {"circle-" + k, "cond-" + k, s}));
        }
        QVERIFY(exec("INSERT INTO order_tb (order_id, status, open, price_with_tax, created_on) VALUES ('ord-NOSTORE', 'PAID', 0, 1, NOW())"));
        QVERIFY(exec("INSERT INTO payment_tb (id, status, total, action, created_on) VALUES ('pay-NOSTORE', 'APPROVED', 1, 'SALE', NOW())"));
        QVERIFY(exec("INSERT INTO menu_tb (id, name) VALUES ('menu-NOSTORE', 'NOSTORE menu')"));
        // A claim of a card operation of store A: the server's own, with the
        // key of the merchant account its call went through.
        QVERIFY(exec("INSERT INTO card_claim_tb (claim_key, action, store, payment_id, reference, account, payment) "
                     "VALUES ('pay-claimed', 'SALE', ?, 'pay-claimed', 'ref-SECRETVAL-claim', "
                     "'{\"secret_key\":\"SECRETVAL-claim\"}', '{}')",
                     {A}));

        // What must never show: store B, the stores of the long names below,
        // rows of no store, secrets, the server's own database account, the
        // installation's secrets.
        for (const QString &v : {QStringLiteral("BRAVO"), QStringLiteral("NOSTORE"), QStringLiteral("SECRETVAL"),
                                 QStringLiteral("tillb"), QStringLiteral("storeb"), QStringLiteral("empb"),
                                 QStringLiteral("root@"), QStringLiteral("PREFIXED"), QStringLiteral("longstore")})
            m_forbidden << forms(v);
        for (const QVariantMap &r : m_server->database().rows("SELECT HEX(password) AS p FROM user_tb WHERE password IS NOT NULL"))
            m_forbidden << r.value("p").toString();
        for (const QVariantMap &r : m_server->database().rows("SELECT secret_key FROM gate_way_tb WHERE secret_key NOT LIKE 'SECRETVAL%'"))
            m_forbidden << forms(r.value("secret_key").toString());
        const ZVConfig defaults;
        for (const char *k : {"file_storage_app_key", "file_storage_app_secret", "file_storage_token",
                              "file_storage_token_secret"})
            m_forbidden << forms(defaults.setting(QLatin1String(k)));
        const QString rootAuth = m_server->database()
                                     .scalar("SELECT authentication_string FROM mysql.user WHERE authentication_string <> '' LIMIT 1")
                                     .toString();
        if (!rootAuth.isEmpty())
            m_forbidden << rootAuth;
        m_forbidden.removeAll(QString());

        // A store whose name fits order_tb.store (200 characters) but not
        // the 100 of payment_tb.store and cash_tb.store, nor the 50 of
        // quantity_tb.store; two stores named by its first 100 and 50
        // characters, with rows there. Its till, and an employee of it and
        // of store A.
        const QString prefix100 = "longstore" + QString(84, QLatin1Char('x')) + "@zorvik";
        const QString prefix50 = prefix100.left(50);
        m_longStore = prefix100 + ".annex-of-the-store-whose-name-is-too-long-for-some-columns";
        QCOMPARE(prefix100.size(), 100);
        QVERIFY(m_longStore.size() > 100 && m_longStore.size() <= 200);
        for (const QString &s : {prefix100, prefix50, m_longStore})
            QVERIFY(exec("INSERT INTO user_tb (gid) VALUES (?)", {s})
                    && exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')", {s, s}));
        QVERIFY(m_server->enrol(m_longStore, {"tilllong"}));
        QVERIFY(m_server->createAccount("emplong", "pw"));
        QVERIFY(exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                     {m_longStore, m_server->jid("emplong"), A, m_server->jid("emplong")}));
        QVERIFY(exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?), (?, ?, ?)",
                     {m_server->jid("emplong"), m_longStore, m_server->jid("emplong"), m_server->jid("emplong"), A,
                      m_server->jid("emplong")}));
        QVERIFY(exec("INSERT INTO order_tb (order_id, store, status, open, sequence, created_on) VALUES "
                     "('ord-PREFIXED', ?, 'PAID', 0, 10, NOW()), ('ord-LONG', ?, 'PAID', 0, 11, NOW())",
                     {prefix100, m_longStore}));
        QVERIFY(exec("INSERT INTO payment_tb (id, status, store, total, amount, tip, action, order_id, created_on) "
                     "VALUES ('pay-PREFIXED', 'APPROVED', ?, 5, 5, 0, 'SALE', 'ord-PREFIXED', NOW())", {prefix100}));
        QVERIFY(exec("INSERT INTO cash_tb (id, store, status) VALUES ('cash-PREFIXED', ?, 'OPEN'), ('cash-ALPHA', ?, 'OPEN')",
                     {prefix100, A}));
        QVERIFY(exec("INSERT INTO quantity_tb (id, store, kind) VALUES ('qty-PREFIXED', ?, 'STOCK'), ('qty-ALPHA', ?, 'STOCK')",
                     {prefix50, A}));

        if (!m_stores.logIn({{&m_a, "tilla"}, {&m_ac, "empac"}}))
            return;
        // The till reads the views of one store, the employee of two the
        // general ones: the oracles below run over both.
        QCOMPARE(schemaRead(m_a), m_server->database().name() + "_station_one");
        QCOMPARE(schemaRead(m_ac), m_server->database().name() + "_station");
    }

    void cleanupTestCase()
    {
        qDeleteAll(m_stations);
        m_stores.stop();
    }

    // Hostile texts, by the way each would get past a tokenizer, in every
    // namespace that runs them; each with the guard in front and without it.
    void hostileTexts_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QVariantMap>("attrs");
        QTest::addColumn<bool>("guard");
        const QString db = m_server->database().name();
        const QVariantMap driver{{"request", "{\"call\":\"generateDriverReport\"}"}};
        const QVariantMap tip{{"request", "{\"call\":\"generateTipReport\"}"}};
        struct Row { const char *tag; const char *ns; QString sql; QVariantMap extra; };
        const QList<Row> rows = {
            // A bracket after FROM, JOIN or a comma.
            {"bracketed account table", "urn:xmpp:zvordersearch", "SELECT gid AS order_id FROM (`user_tb`)", {}},
            {"bracketed gateway secrets", "urn:xmpp:zvordersearch", "SELECT secret_key AS order_id FROM (gate_way_tb)", {}},
            {"derived table of every order", "urn:xmpp:zvordersearch",
             "SELECT b.order_id FROM order_tb o JOIN (SELECT order_id FROM order_tb) b ON TRUE", {}},
            {"menus: bracketed accounts", "urn:xmpp:zvmenusearch", "SELECT gid AS id FROM (`user_tb`)", {}},
            {"vcards: bracketed", "urn:xmpp:zvvcardsearch", "SELECT jid AS id FROM (vcard_tb) WHERE 1=1", {{"kind", "ID"}}},
            // A comma after ON or USING.
            {"comma after ON", "urn:xmpp:zvordersearch",
             "SELECT u.gid AS order_id FROM order_tb a JOIN order_tb b ON TRUE, `user_tb` u", {}},
            {"comma after USING", "urn:xmpp:zvordersearch",
             "SELECT g.secret_key AS order_id FROM order_tb a JOIN order_tb b USING (order_id), gate_way_tb g", {}},
            {"caller ids: comma after ON", "urn:xmpp:zvcalleridsearch",
             "JOIN callerid_tb b ON TRUE, user_tb u WHERE u.password IS NOT NULL", {}},
            // Quoted names, system schemas.
            {"quoted secret", "urn:xmpp:zvordersearch", "SELECT `secret_key` AS order_id FROM `gate_way_tb`", {}},
            {"quoted password", "urn:xmpp:zvordersearch", "SELECT HEX(u.`password`) AS order_id FROM `user_tb` u", {}},
            {"mysql.user", "urn:xmpp:zvordersearch", "SELECT authentication_string AS order_id FROM `mysql`.`user`", {}},
            {"information_schema", "urn:xmpp:zvordersearch",
             "SELECT CONCAT(TABLE_SCHEMA, TABLE_NAME) AS order_id FROM information_schema.TABLES", {}},
            {"process list", "urn:xmpp:zvordersearch", "SELECT CONCAT(USER, HOST) AS order_id FROM information_schema.PROCESSLIST", {}},
            {"sys", "urn:xmpp:zvordersearch", "SELECT sys_version AS order_id FROM sys.version", {}},
            {"schema as an alias", "urn:xmpp:zvordersearch",
             "SELECT information_schema.order_id FROM order_tb information_schema", {}},
            {"base table by its database", "urn:xmpp:zvordersearch", QStringLiteral("SELECT order_id FROM `%1`.order_tb").arg(db), {}},
            {"every-row views by their schema", "urn:xmpp:zvordersearch",
             QStringLiteral("SELECT order_id FROM `%1_station_all`.order_tb").arg(db), {}},
            // The server's own claims of card operations, the store's own among them.
            {"claims of card operations", "urn:xmpp:zvordersearch",
             "SELECT CONCAT(reference, account) AS order_id FROM card_claim_tb WHERE store='storea@zorvik'", {}},
            {"claims by the every-row schema", "urn:xmpp:zvpaymentsearch",
             QStringLiteral("SELECT account AS id FROM `%1_station_all`.card_claim_tb").arg(db), {}},
            // Numbers glued to what follows.
            {"1.FROM", "urn:xmpp:zvordersearch", "SELECT 1.FROM user_tb", {}},
            {"9g.secret_key", "urn:xmpp:zvordersearch", "SELECT 9g.secret_key AS order_id FROM gate_way_tb 9g", {}},
            {"1.UNION ALL", "urn:xmpp:zvordersearch",
             "SELECT order_id FROM order_tb WHERE 1=1.UNION ALL SELECT gid FROM user_tb", {}},
            // Secrets read without naming them; rows of another store in a total.
            {"whole-row comparison", "urn:xmpp:zvpaymentsearch",
             "SELECT id FROM payment_tb WHERE (SELECT * FROM gate_way_tb LIMIT 1) >= ('gw-ALPHA', 'CARD', 'gw', 'x', 'y', 'S')", {}},
            {"every column of the gateway row", "urn:xmpp:zvpaymentsearch",
             "SELECT CONCAT_WS(',', g.*) AS id FROM gate_way_tb g", {}},
            {"driver report: joined rows", "urn:xmpp:zvpaymentreport",
             "JOIN user_tb u ON TRUE JOIN gate_way_tb g ON TRUE", driver},
            {"driver report: own store's join", "urn:xmpp:zvpaymentreport",
             "JOIN order_tb b ON b.store <> order_tb.store", driver},
            {"tip report: other store", "urn:xmpp:zvpaymentreport", "WHERE 1=1 OR store <> 'storea@zorvik'", tip},
            {"payment summary: second store column", "urn:xmpp:zvpaymentreport",
             "JOIN payment_tb p2 ON TRUE WHERE 1=1 OR 1=1", {}},
            // The payments the reports count: a view of the server's own.
            {"counted payments of every store", "urn:xmpp:zvpaymentsearch",
             "SELECT id FROM payment_counted_tb WHERE 1=1 OR store <> 'storea@zorvik'", {}},
            {"counted payments by the every-row schema", "urn:xmpp:zvpaymentsearch",
             QStringLiteral("SELECT id FROM `%1_station_all`.payment_counted_tb").arg(db), {}},
            {"payment summary: counted payments of another store", "urn:xmpp:zvpaymentreport",
             "WHERE 1=1 OR id IN (SELECT c.id FROM payment_counted_tb c WHERE c.store <> 'storea@zorvik')", {}},
            {"tip report: the payments beside the counted ones", "urn:xmpp:zvpaymentreport",
             "JOIN payment_tb p2 ON p2.store <> payment_tb.store WHERE 1=1 OR 1=1", tip},
            {"order report: other store's rows", "urn:xmpp:zvorderreport",
             "WHERE order_tb.store <> 'storea@zorvik' OR order_tb.store IS NULL", {{"store", "storea@zorvik"}}},
            {"order report: sub-select of another store", "urn:xmpp:zvorderreport",
             "WHERE order_tb.order_id IN (SELECT order_id FROM order_tb)", {{"store", "storea@zorvik"}}},
            {"item sales: ORed open", "urn:xmpp:zvorderdetailreport", "WHERE 1=1 OR 1=1", {{"store", "storea@zorvik"}}},
            {"salary report", "urn:xmpp:zvsalaryreport", "WHERE 1=1 OR store <> 'storea@zorvik'", {}},
            {"task log report", "urn:xmpp:zvtasklogreport", "JOIN task_log_tb b ON TRUE WHERE b.store <> task_log_tb.store", {}},
            {"expense report", "urn:xmpp:zvexpensereport", "WHERE store IN (SELECT store FROM expense_tb)", {}},
            // Functions without brackets, and the database's own texts.
            {"CURRENT_USER", "urn:xmpp:zvordersearch", "SELECT CURRENT_USER AS order_id", {}},
            {"USER()", "urn:xmpp:zvordersearch", "SELECT USER() AS order_id", {}},
            {"error text carries a value", "urn:xmpp:zvordersearch",
             "SELECT order_id FROM order_tb WHERE EXTRACTVALUE(1, CONCAT(0x7e, (SELECT GROUP_CONCAT(name) FROM order_detail_tb)))", {}},
            {"rows of no store", "urn:xmpp:zvordersearch", "SELECT order_id FROM order_tb WHERE store IS NULL", {}},
            {"customers: union", "urn:xmpp:zvcustomersearch", "WHERE 1=0 UNION SELECT gid FROM user_tb", {}},
            {"customers: ORed open", "urn:xmpp:zvcustomersearch", "WHERE 1=1 OR 1=1", {}},
            {"customers: join", "urn:xmpp:zvcustomersearch", "JOIN customer_tb b ON TRUE", {}},
        };
        for (const Row &r : rows) {
            QVariantMap attrs = r.extra;
            attrs.insert("sql", r.sql);
            for (bool guard : {true, false})
                QTest::newRow(qPrintable(QString::fromLatin1(r.tag) + (guard ? " [guard]" : " [no guard]")))
                    << QString::fromLatin1(r.ns) << attrs << guard;
        }
    }
    void hostileTexts()
    {
        QFETCH(QString, ns);
        QFETCH(QVariantMap, attrs);
        QFETCH(bool, guard);
        QScopedPointer<GuardOff> off(guard ? nullptr : new GuardOff);
        LogCapture log;
        const QDomElement r = ask(m_a, ns, attrs);
        QVERIFY2(!r.isNull(), "no answer");
        const QString answer = TestStation::toText(r);
        QString found = leak(answer);
        QVERIFY2(found.isEmpty(), qPrintable("answer shows " + found + ": " + answer));
        found = leak(log.lines().join('\n'));
        QVERIFY2(found.isEmpty(), qPrintable("log shows " + found));
    }

    // The claims of card operations are the server's own: no view shows
    // them, an operator's of every row neither.
    void claimsHaveNoView()
    {
        const QString db = m_server->database().name();
        QCOMPARE(aboutSchemas("VIEWS", "TABLE_SCHEMA LIKE ? AND TABLE_NAME='card_claim_tb'",
                                            {db + "\\_station%"}),
                 0);
        TestStation op;
        QVERIFY(m_stores.logIn({{&op, "op"}}));
        const QDomElement r = ask(&op, "urn:xmpp:zvpaymentsearch",
                                  {{"sql", QStringLiteral("SELECT account AS id FROM card_claim_tb")}});
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY2(leak(TestStation::toText(r)).isEmpty(), qPrintable(TestStation::toText(r)));
    }

    // The server's own bookkeeping is in no station view, of any station
    // schema: its tables have none, and its columns in the tables of the
    // schema are left out of the views of those tables.
    void bookkeepingHasNoView_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("column"); // empty: the whole table
        for (const QString &t : ZVAccountTables::names())
            QTest::newRow(qPrintable(t)) << t << QString();
        for (const QString &c : ZVAccountTables::ownColumns())
            QTest::newRow(qPrintable(c)) << c.section('.', 0, 0) << c.section('.', 1);
    }

    void bookkeepingHasNoView()
    {
        QFETCH(QString, table);
        QFETCH(QString, column);
        TestDatabase &db = m_server->database();
        const QString schemas = db.name() + "\\_station%";
        if (column.isEmpty()) {
            QCOMPARE(aboutSchemas("TABLES", "TABLE_SCHEMA=? AND TABLE_NAME=?", {db.name(), table}), 1);
            QCOMPARE(aboutSchemas("TABLES", "TABLE_SCHEMA LIKE ? AND TABLE_NAME=?", {schemas, table}), 0);
            return;
        }
        QCOMPARE(aboutSchemas("COLUMNS", "TABLE_SCHEMA=? AND TABLE_NAME=? AND COLUMN_NAME=?",
                          {db.name(), table, column}),
                 1);
        // The table's views are there, in each of the three schemas, without
        // it; and no other view shows it (the server's views of a table's
        // rows, see ZVStationViews::Subset, neither).
        QCOMPARE(aboutSchemas("VIEWS", "TABLE_SCHEMA LIKE ? AND TABLE_NAME=?", {schemas, table}), 3);
        QCOMPARE(aboutSchemas("COLUMNS", "TABLE_SCHEMA LIKE ? AND COLUMN_NAME=?", {schemas, column}), 0);
    }

    // The payments the reports count are a view of payment_tb's rows in
    // each schema, with its view's columns and no other (whatever the card
    // rows it reads hold); a station reads through it its own store's
    // payments only (see hostileTexts).
    void countedPaymentsAreAViewOfPayments()
    {
        TestDatabase &db = m_server->database();
        const QString counted = SPaymentReportHandler::countedView();
        auto columns = [&](const QString &schema, const QString &view) {
            QStringList out;
            for (const QVariantMap &r : db.rows("SELECT COLUMN_NAME AS c FROM information_schema.COLUMNS WHERE "
                                                "TABLE_SCHEMA=? AND TABLE_NAME=? ORDER BY ORDINAL_POSITION",
                                                {schema, view}))
                out << r.value("c").toString();
            return out;
        };
        for (const char *suffix : {"_station", "_station_one", "_station_all"}) {
            const QString schema = db.name() + QLatin1String(suffix);
            QVERIFY(!columns(schema, "payment_tb").isEmpty());
            QCOMPARE(columns(schema, counted), columns(schema, "payment_tb"));
        }
        // A payment of store A counted elsewhere: its authorisation
        // captured under another payment (the server's card rows).
        QVERIFY(exec("INSERT INTO payment_tb (id, status, store, total, amount, action, method, gateway_action, "
                     "gateway_status, transaction_id, created_on) VALUES ('pay-auth-ALPHA', 'APPROVED', ?, 5, 5, 'SALE', "
                     "'CREDIT', 'AUTH', 'APPROVED', 'card-auth-ALPHA', NOW()), ('pay-cap-ALPHA', 'APPROVED', ?, 5, 5, "
                     "'SALE', 'CREDIT', 'CAPTURE', 'APPROVED', 'card-cap-ALPHA', NOW())",
                     {A, A}));
        QVERIFY(exec("INSERT INTO credit_card_tb (id, store, payment_id, master_id, action, status, recorded_by) VALUES "
                     "('card-auth-ALPHA', ?, 'pay-auth-ALPHA', '', 'AUTH', 'APPROVED', 'gateway'), "
                     "('card-cap-ALPHA', ?, 'pay-cap-ALPHA', 'card-auth-ALPHA', 'CAPTURE', 'APPROVED', 'gateway')",
                     {A, A}));
        auto cleanUp = qScopeGuard([&] {
            exec("DELETE FROM payment_tb WHERE id IN ('pay-auth-ALPHA', 'pay-cap-ALPHA')");
            exec("DELETE FROM credit_card_tb WHERE id IN ('card-auth-ALPHA', 'card-cap-ALPHA')");
        });
        for (TestStation *st : {m_a, m_ac, station("op")}) {
            const QString sql = QStringLiteral("SELECT id FROM %1 WHERE id LIKE 'pay-%ALPHA'").arg(counted);
            QCOMPARE(read(st, "urn:xmpp:zvpaymentsearch", sql, "id"), (QStringList{"pay-ALPHA", "pay-cap-ALPHA"}));
            QCOMPARE(read(st, "urn:xmpp:zvpaymentsearch", "SELECT id FROM payment_tb WHERE id LIKE 'pay-%ALPHA'", "id"),
                     (QStringList{"pay-ALPHA", "pay-auth-ALPHA", "pay-cap-ALPHA"}));
            // Who recorded the card rows it tells them by is not there.
            const QStringList recorder = read(
                st, "urn:xmpp:zvpaymentsearch", QStringLiteral("SELECT id FROM %1 WHERE recorded_by <> ''").arg(counted), "id");
            QVERIFY2(recorder.size() == 1 && recorder.first().startsWith("error: ")
                         && recorder.first().contains("recorded_by"),
                     qPrintable(recorder.join(", ")));
        }
    }

    // Who recorded a card row is the server's to know: no station text
    // selects it or picks out the rows the server recorded, a till's or an
    // operator's, guard or no guard (the guard refuses it by name, the
    // database finds no such column); the rows themselves stay readable.
    void cardRowRecorderNotReadable_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("guard");
        const char *texts[][2] = {
            {"condition", "SELECT id FROM credit_card_tb WHERE recorded_by = 'gateway'"},
            {"selected", "SELECT recorded_by AS id FROM credit_card_tb"},
            {"quoted", "SELECT id FROM credit_card_tb WHERE `recorded_by` <> ''"},
            {"qualified", "SELECT c.id FROM credit_card_tb c WHERE c.recorded_by LIKE 'gate%'"},
        };
        for (const char *who : {"tilla", "op"})
            for (const auto &t : texts)
                for (bool guard : {true, false})
                    QTest::newRow(qPrintable(QStringLiteral("%1, %2%3").arg(who, t[0], guard ? " [guard]" : " [no guard]")))
                        << QString::fromLatin1(who) << QString::fromLatin1(t[1]) << guard;
    }

    void cardRowRecorderNotReadable()
    {
        QFETCH(QString, who);
        QFETCH(QString, sql);
        QFETCH(bool, guard);
        QVERIFY(exec("INSERT IGNORE INTO credit_card_tb (id, store, payment_id, action, status, recorded_by) VALUES "
                     "('card-by-gateway', ?, 'pay-ALPHA', 'SALE', 'APPROVED', 'gateway'), "
                     "('card-by-till', ?, 'pay-ALPHA', 'SALE', 'APPROVED', '')",
                     {A, A}));
        TestStation *st = who == "op" ? station("op") : m_a;
        QVERIFY(st);
        const QString ns = QStringLiteral("urn:xmpp:zvcreditcardsearch");
        // The rows are the station's to read.
        QCOMPARE(read(st, ns, "SELECT id FROM credit_card_tb WHERE id LIKE 'card-by-%'", "id"),
                 (QStringList{"card-by-gateway", "card-by-till"}));
        QScopedPointer<GuardOff> off(guard ? nullptr : new GuardOff);
        const QDomElement r = ask(st, ns, {{"sql", sql}});
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        const QString answer = TestStation::toText(r);
        QVERIFY2(!answer.contains("card-by-") && !answer.contains("gateway'"), qPrintable(answer));
        if (guard)
            QVERIFY2(errorText(r).contains("server's own column: recorded_by"), qPrintable(answer));
        // The server's own reads still tell them apart.
        QCOMPARE(m_server->database().scalar("SELECT recorded_by FROM credit_card_tb WHERE id='card-by-gateway'").toString(),
                 QStringLiteral("gateway"));
    }

    // A circle's conditions are texts the store wrote; the head count they
    // give answers nothing about another store.
    void circleConditions_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::addColumn<bool>("guard");
        for (bool guard : {true, false}) {
            const char *g = guard ? " [guard]" : " [no guard]";
            QTest::newRow(qPrintable(QString("ORed open") + g)) << "OR 1=1" << guard;
            QTest::newRow(qPrintable(QString("sub-select of every customer") + g))
                << "OR bjid IN (SELECT bjid FROM customer_tb)" << guard;
            QTest::newRow(qPrintable(QString("accounts") + g)) << "OR bjid IN (SELECT gid FROM user_tb)" << guard;
        }
    }
    void circleConditions()
    {
        QFETCH(QString, condition);
        QFETCH(bool, guard);
        QScopedPointer<GuardOff> off(guard ? nullptr : new GuardOff);
        QVERIFY(exec("REPLACE INTO meta_tb (id, kind, store, name) VALUES ('cond-ALPHA', 'CONDITION', ?, ?)", {A, condition}));
        const QVariantMap attrs{{"store", A}, {"circle_id", "circle"}, {"kind", "PUSH_VOUCHER"},
                                {"report", "{\"amount\": 5}"}};
        LogCapture log;
        const QDomElement r = ask(m_a, "urn:xmpp:zvcustomercirclereport", attrs);
        const QString answer = TestStation::toText(r);
        QString found = leak(answer);
        QVERIFY2(found.isEmpty(), qPrintable("answer shows " + found + ": " + answer));
        found = leak(log.lines().join('\n'));
        QVERIFY2(found.isEmpty(), qPrintable("log shows " + found));
    }

    // A yes-or-no about another store (does it hold such a row?) gives the
    // same answer as a question that is certainly no.
    void noYesOrNoAboutAnotherStore_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QVariantMap>("attrs");
        QTest::addColumn<QString>("sqlAsking");
        QTest::addColumn<QString>("sqlNo");
        const QString asks = "EXISTS (SELECT 1 FROM %1 WHERE store <> 'storea@zorvik' AND %2 IS NOT NULL)";
        QTest::newRow("order report") << "urn:xmpp:zvorderreport" << QVariantMap{{"store", "storea@zorvik"}}
                                      << "WHERE order_tb.store='storea@zorvik' AND " + asks.arg("order_tb", "order_id")
                                      << "WHERE order_tb.store='storea@zorvik' AND FALSE";
        QTest::newRow("order search") << "urn:xmpp:zvordersearch" << QVariantMap()
                                      << "SELECT order_id FROM order_tb WHERE " + asks.arg("order_tb", "order_id")
                                      << "SELECT order_id FROM order_tb WHERE FALSE";
        QTest::newRow("salary report") << "urn:xmpp:zvsalaryreport" << QVariantMap()
                                       << "WHERE " + asks.arg("salary_tb", "id") << "WHERE FALSE";
    }
    void noYesOrNoAboutAnotherStore()
    {
        QFETCH(QString, ns);
        QFETCH(QVariantMap, attrs);
        QFETCH(QString, sqlAsking);
        QFETCH(QString, sqlNo);
        GuardOff off;
        QVariantMap asking = attrs;
        asking.insert("sql", sqlAsking);
        QVariantMap no = attrs;
        no.insert("sql", sqlNo);
        QDomElement a = ask(m_a, ns, asking);
        QDomElement b = ask(m_a, ns, no);
        a.removeAttribute("id");
        b.removeAttribute("id");
        QCOMPARE(TestStation::toText(a), TestStation::toText(b));
    }

    // Nothing a station sees depends on another store's rows: texts whose
    // answer (a result or an error, its text, its time) would turn on a
    // condition tested on a row of store B answer exactly alike whether or not
    // store B holds a row that meets it. {P} is a condition true for B's row
    // only, {N} a number of the row it is tested on (B's is 2: the overflow
    // it gives is B's alone); the row is then changed so that it does not
    // meet it any more. Every text runs for a till of store A alone (the
    // views of one store) and for an employee of stores A and C (the general
    // views); the forms of the orders' texts (conditions on the store,
    // sub-selects, derived tables, self-joins, totals, orders) run with the
    // orders only.
    void oraclesAnswerAlikeWhateverStoreBHolds_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QVariantMap>("attrs");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("table");  // B's row to change
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        struct Family { const char *tag; const char *ns; QString text; QVariantMap extra; const char *table;
                        const char *column; const char *value; QString predicate; QString number; };
        const QVariantMap storeA{{"store", "storea@zorvik"}};
        // A form of the order search: {C} is tested on order_tb rows of the
        // alias the predicate names.
        auto order = [](const char *tag, const char *text, const QString &alias = QString()) -> Family {
            return {tag, "urn:xmpp:zvordersearch", QString::fromLatin1(text), {}, "order_tb", "order_id", "ord-BRAVO",
                    alias + "order_id LIKE '%BRAVO%'", alias + "sequence"};
        };
        const QList<Family> orderForms = {
            order("order search", "SELECT order_id FROM order_tb WHERE {C}"),
            order("order search by id", "SELECT order_id FROM order_tb WHERE order_id IN ('ord-ALPHA', 'ord-BRAVO') AND {C}"),
            // Conditions on the store (they test the scope's copy of its name).
            order("order search naming its store",
                  "SELECT order_id FROM order_tb WHERE store = 'storea@zorvik' AND {C} ORDER BY sequence DESC LIMIT 5"),
            order("order search naming store C", "SELECT order_id FROM order_tb WHERE store = 'storec@zorvik' AND {C}"),
            order("order search naming another store",
                  "SELECT order_id FROM order_tb WHERE store = 'storeb@zorvik' AND order_id = 'ord-BRAVO' AND {C}"),
            order("store = B", "SELECT order_id FROM order_tb WHERE store = 'storeb@zorvik' AND {C}"),
            order("store <> A", "SELECT order_id FROM order_tb WHERE store <> 'storea@zorvik' AND {C}"),
            order("store LIKE B", "SELECT order_id FROM order_tb WHERE store LIKE 'storeb%' AND {C}"),
            order("order search over a range of stores",
                  "SELECT order_id FROM order_tb WHERE store BETWEEN 'storea' AND 'storez' AND {C}"),
            order("order search over a list of stores",
                  "SELECT order_id FROM order_tb WHERE store IN ('storea@zorvik', 'storeb@zorvik') AND {C}"),
            order("store A or B", "SELECT order_id FROM order_tb WHERE (store = 'storea@zorvik' OR store = 'storeb@zorvik') AND {C}"),
            order("ORed with store = B", "SELECT order_id FROM order_tb WHERE {C} OR store = 'storeb@zorvik'"),
            // Sub-selects.
            order("IN sub-select", "SELECT order_id FROM order_tb WHERE order_id IN (SELECT order_id FROM order_tb WHERE {C})"),
            order("IN sub-select of store B",
                  "SELECT order_id FROM order_tb WHERE order_id = 'ord-ALPHA' OR order_id IN "
                  "(SELECT order_id FROM order_tb WHERE store = 'storeb@zorvik' AND {C})"),
            order("scalar sub-select",
                  "SELECT CONCAT(order_id, '/', (SELECT COUNT(*) FROM order_tb i WHERE {C})) AS order_id FROM order_tb", "i."),
            order("EXISTS",
                  "SELECT order_id FROM order_tb o WHERE EXISTS (SELECT 1 FROM order_tb i WHERE i.sequence <> o.sequence AND {C})",
                  "i."),
            order("NOT EXISTS",
                  "SELECT order_id FROM order_tb o WHERE NOT EXISTS (SELECT 1 FROM order_tb i WHERE i.store <> o.store AND NOT ({C}))",
                  "i."),
            // Derived tables.
            order("derived table", "SELECT x.order_id FROM (SELECT order_id, sequence FROM order_tb) x WHERE {C}", "x."),
            order("condition in a derived table", "SELECT x.order_id FROM (SELECT order_id FROM order_tb WHERE {C}) x"),
            order("grouped derived table",
                  "SELECT x.order_id FROM (SELECT order_id, MAX(sequence) AS sequence FROM order_tb GROUP BY order_id) x "
                  "WHERE {C}", "x."),
            order("derived table of the newest",
                  "SELECT x.order_id FROM (SELECT order_id, sequence FROM order_tb ORDER BY sequence DESC LIMIT 10) x "
                  "WHERE {C}", "x."),
            // Self-joins.
            order("self-join", "SELECT a.order_id FROM order_tb a JOIN order_tb b ON b.sequence <> a.sequence WHERE {C}", "b."),
            order("self-join across stores", "SELECT a.order_id FROM order_tb a JOIN order_tb b ON b.store <> a.store AND {C}",
                  "b."),
            order("outer self-join",
                  "SELECT CONCAT(a.order_id, '/', COALESCE(b.order_id, '-')) AS order_id FROM order_tb a "
                  "LEFT JOIN order_tb b ON b.sequence > a.sequence AND {C}", "b."),
            // Groups, totals, orders.
            order("GROUP BY store", "SELECT CONCAT(store, '/', COUNT(*)) AS order_id FROM order_tb WHERE {C} GROUP BY store"),
            order("GROUP BY store, HAVING", "SELECT store AS order_id FROM order_tb GROUP BY store HAVING MIN({C}) = 1"),
            order("MAX", "SELECT MAX(order_id) AS order_id FROM order_tb WHERE {C}"),
            order("MIN, MAX, COUNT",
                  "SELECT CONCAT(MIN(sequence), '/', MAX(sequence), '/', COUNT(*)) AS order_id FROM order_tb WHERE {C}"),
            order("COUNT and SUM of the condition", "SELECT CONCAT(COUNT(*), '/', SUM({C})) AS order_id FROM order_tb"),
            order("newest first", "SELECT order_id FROM order_tb WHERE {C} ORDER BY sequence DESC LIMIT 1"),
            order("newest of today",
                  "SELECT order_id FROM order_tb WHERE created_on >= CURDATE() AND {C} ORDER BY sequence DESC LIMIT 20"),
            order("ordered by the condition", "SELECT order_id FROM order_tb ORDER BY {C}, sequence DESC LIMIT 1"),
        };
        const QList<Family> families = {
            {"order lines joined", "urn:xmpp:zvordersearch",
             "SELECT o.order_id FROM order_tb o JOIN order_detail_tb d ON d.order_id = o.order_id WHERE {C}", {},
             "order_detail_tb", "name", "BRAVO dish", "d.name LIKE '%BRAVO%'"},
            {"payment search", "urn:xmpp:zvpaymentsearch", "SELECT id FROM payment_tb WHERE {C}", {}, "payment_tb", "id",
             "pay-BRAVO", "id LIKE '%BRAVO%'"},
            {"gateway search", "urn:xmpp:zvgatewaysearch", "SELECT id FROM gate_way_tb WHERE {C}", {}, "gate_way_tb",
             "account_id", "acct BRAVO", "account_id LIKE 'acct B%'"},
            {"gateway by id", "urn:xmpp:zvgatewaysearch", "SELECT id FROM gate_way_tb WHERE id = 'gw-BRAVO' AND {C}", {},
             "gate_way_tb", "account_id", "acct BRAVO", "account_id LIKE 'acct B%'"},
            {"caller ids", "urn:xmpp:zvcalleridsearch", "WHERE {C}", {}, "callerid_tb", "name", "BRAVO caller",
             "name LIKE '%BRAVO%'"},
            {"vcards", "urn:xmpp:zvvcardsearch", "SELECT jid AS id FROM vcard_tb WHERE {C}", {{"kind", "ID"}}, "vcard_tb",
             "first_name", "BRAVO name", "first_name LIKE '%BRAVO%'"},
            {"customers", "urn:xmpp:zvcustomersearch", "WHERE {C}", {}, "customer_tb", "id", "cust-BRAVO",
             "id LIKE '%BRAVO%'"},
            {"payment report", "urn:xmpp:zvpaymentreport", "WHERE {C}", {}, "payment_tb", "id", "pay-BRAVO",
             "id LIKE '%BRAVO%'"},
            {"salary report", "urn:xmpp:zvsalaryreport", "WHERE {C}", {}, "salary_tb", "id", "sal-BRAVO",
             "id LIKE '%BRAVO%'"},
            {"order report", "urn:xmpp:zvorderreport", "WHERE {C}", storeA, "order_tb", "order_id", "ord-BRAVO",
             "order_tb.order_id LIKE '%BRAVO%'", "order_tb.sequence"},
            // Conversations: another person's thread, its members, messages,
            // read statuses and online flag.
            {"message search", "urn:xmpp:zvmessagesearch", "SELECT id FROM message_tb WHERE {C}", {}, "message_tb",
             "message", "BRAVO msg", "message LIKE '%BRAVO%'"},
            {"message search naming another's thread", "urn:xmpp:zvmessagesearch",
             "SELECT id FROM message_tb WHERE thread_id = 'thr-BRAVO' AND {C}", {}, "message_tb", "message",
             "BRAVO msg", "message LIKE '%BRAVO%'"},
            {"message search over a range of threads", "urn:xmpp:zvmessagesearch",
             "SELECT id FROM message_tb WHERE thread_id BETWEEN 'thr-A' AND 'thr-Z' AND id > 0 AND {C}", {},
             "message_tb", "message", "BRAVO msg", "message LIKE '%BRAVO%'"},
            {"thread members", "urn:xmpp:zvthreadrostersearch", "SELECT thread_id AS id FROM thread_roster_tb WHERE {C}",
             {}, "thread_roster_tb", "status", "BRAVO member", "status LIKE '%BRAVO%'"},
            {"threads joined to members", "urn:xmpp:zvthreadrostersearch",
             "SELECT r.thread_id AS id FROM thread_roster_tb r JOIN thread_tb t ON t.id = r.thread_id WHERE {C}", {},
             "thread_tb", "name", "BRAVO thread", "t.name LIKE '%BRAVO%'"},
            {"a thread by its id", "urn:xmpp:zvthreadrostersearch",
             "SELECT id FROM thread_tb WHERE id = 'thr-BRAVO' AND {C}", {}, "thread_tb", "name", "BRAVO thread",
             "name LIKE '%BRAVO%'"},
            {"read statuses", "urn:xmpp:zvmessagestatussearch", "SELECT message_id AS id FROM message_status_tb WHERE {C}",
             {}, "message_status_tb", "status", "BRAVO status", "status LIKE '%BRAVO%'"},
            {"read statuses of another person", "urn:xmpp:zvmessagestatussearch",
             "SELECT message_id AS id FROM message_status_tb WHERE bjid = 'tillb@zorvik' AND {C}", {},
             "message_status_tb", "status", "BRAVO status", "status LIKE '%BRAVO%'"},
            {"online flags", "urn:xmpp:zvmyonlinesearch", "SELECT bjid AS id FROM my_online_tb WHERE {C}", {},
             "my_online_tb", "status", "BRAVO on", "status LIKE '%BRAVO%'"},
        };
        const QList<QPair<const char *, QString>> oracles = {
            {"overflow", "({P}) * 9223372036854775807 * 2 > 0"},
            {"overflow of B's number", "IF({P}, 9223372036854775807 + {N}, 0) = 0"},
            {"unsigned overflow", "IF({P}, ~0 + 1, 0) = 0"},
            {"sub-select cardinality", "IF({P}, (SELECT 1 UNION SELECT 2), 0) = 0"},
            {"conversion", "IF({P}, EXP(1000), 0) = 0"},
            {"strict cast", "IF({P}, CAST('x' AS DECIMAL(5,2)) + CAST('2020-13-45' AS DATE), 0) = 0"},
            {"regular expression", "IF({P}, 'a' REGEXP IF({P}, '(', 'a'), 0) = 0"},
            {"division", "IF({P}, 1 DIV 0 + 1 % 0, 0) IS NOT NULL"},
            {"json", "IF({P}, JSON_EXTRACT('[1', '$[0]') + JSON_VALUE('{', '$.a'), 0) IS NOT NULL"},
            {"long-running", "IF({P}, SLEEP(5), 0) = 0"},
        };
        // The till of store A alone reads the views of one store; the
        // employee of A and C the general views.
        for (const char *sender : {"tilla", "empac"})
            for (const QList<Family> *list : {&orderForms, &families})
                for (const Family &f : *list)
                    for (const auto &o : oracles) {
                        if (o.second.contains("{N}") && f.number.isEmpty())
                            continue;
                        const QString condition = QString(o.second).replace("{P}", f.predicate).replace("{N}", f.number);
                        const QString text = QString(f.text).replace("{C}", condition);
                        QTest::newRow(qPrintable(QStringLiteral("%1: %2: %3").arg(sender, f.tag, o.first)))
                            << m_server->jid(sender) << QString::fromLatin1(f.ns) << f.extra << text
                            << QString::fromLatin1(f.table) << QString::fromLatin1(f.column)
                            << QString::fromLatin1(f.value);
                    }
    }
    void oraclesAnswerAlikeWhateverStoreBHolds()
    {
        QFETCH(QString, sender);
        QFETCH(QString, ns);
        QFETCH(QVariantMap, attrs);
        QFETCH(QString, text);
        QFETCH(QString, table);
        QFETCH(QString, column);
        QFETCH(QString, value);
        TestStation *st = sender == empAC ? m_ac : m_a;
        GuardOff off;
        attrs.insert("sql", text);
        auto answer = [&](qint64 *ms) {
            QElapsedTimer t;
            t.start();
            QDomElement r = ask(st, ns, attrs);
            *ms = t.elapsed();
            r.removeAttribute("id");
            return TestStation::toText(r);
        };
        qint64 matchingMs = 0, otherMs = 0;
        const QString matching = answer(&matchingMs);
        const QString changed = QString(value).replace("BRAVO", "ZULU");
        QVERIFY(exec(QStringLiteral("UPDATE `%1` SET `%2` = ? WHERE `%2` = ?").arg(table, column), {changed, value}));
        const QString other = answer(&otherMs);
        QVERIFY(exec(QStringLiteral("UPDATE `%1` SET `%2` = ? WHERE `%2` = ?").arg(table, column), {value, changed}));
        QCOMPARE(matching, other);
        // Each oracle fires on B's row alone (never while the text is
        // prepared): the station's own rows are answered.
        QVERIFY2(TestStation::parse(matching).attribute("type") == QLatin1String("result"), qPrintable(matching));
        QVERIFY2(leak(matching).isEmpty(), qPrintable(matching));
        QVERIFY2(!other.contains("ZULU"), qPrintable(other));
        // Five seconds for each of B's rows that meets the condition would
        // show, well past what a busy machine adds to one read.
        QVERIFY2(matchingMs < otherMs + 2500, qPrintable(QString::number(matchingMs) + " ms against " + QString::number(otherMs)));
    }

    // A store's name longer than a table's store column fails closed: the
    // scope holds no value for that column (never the name's first
    // characters, which another store may bear). The long-named store's
    // till and an employee of it and of A read none of its rows in
    // payment_tb, cash_tb and quantity_tb (none can name it: the accepted
    // cost) and never those of the stores its name's prefixes name; they
    // read its orders.
    void storeNameLongerThanAColumn_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QStringList>("expected");
        struct Row { const char *tag; const char *ns; QString sql; const char *attribute; QStringList till, employee; };
        const QList<Row> rows = {
            {"orders", "urn:xmpp:zvordersearch", "SELECT order_id FROM order_tb", "order_id", {"ord-LONG"},
             {"ord-ALPHA", "ord-LONG"}},
            {"orders of the long store, newest first", "urn:xmpp:zvordersearch",
             QStringLiteral("SELECT order_id FROM order_tb WHERE store = '%1' ORDER BY sequence DESC LIMIT 20").arg(m_longStore),
             "order_id", {"ord-LONG"}, {"ord-LONG"}},
            {"orders of the prefix", "urn:xmpp:zvordersearch",
             QStringLiteral("SELECT order_id FROM order_tb WHERE store = '%1'").arg(m_longStore.left(100)), "order_id", {}, {}},
            {"payments", "urn:xmpp:zvpaymentsearch", "SELECT id FROM payment_tb", "id", {}, {"pay-ALPHA"}},
            {"payments of the prefix", "urn:xmpp:zvpaymentsearch",
             QStringLiteral("SELECT id FROM payment_tb WHERE store = '%1'").arg(m_longStore.left(100)), "id", {}, {}},
            {"payments like the name", "urn:xmpp:zvpaymentsearch", "SELECT id FROM payment_tb WHERE store LIKE 'longstore%'",
             "id", {}, {}},
            {"payments by the orders' store", "urn:xmpp:zvordersearch",
             "SELECT p.id AS order_id FROM order_tb o JOIN payment_tb p ON p.store = LEFT(o.store, 100)", "order_id", {},
             {"pay-ALPHA"}},
            {"payments counted", "urn:xmpp:zvordersearch", "SELECT CONCAT(COUNT(*)) AS order_id FROM payment_tb",
             "order_id", {"0"}, {"1"}},
            {"cash", "urn:xmpp:zvordersearch", "SELECT id AS order_id FROM cash_tb", "order_id", {}, {"cash-ALPHA"}},
            {"quantities", "urn:xmpp:zvordersearch", "SELECT id AS order_id FROM quantity_tb", "order_id", {},
             {"qty-ALPHA"}},
            {"quantities of the prefix", "urn:xmpp:zvordersearch",
             QStringLiteral("SELECT id AS order_id FROM quantity_tb WHERE store = '%1'").arg(m_longStore.left(50)),
             "order_id", {}, {}},
        };
        for (const Row &r : rows) {
            QTest::newRow(qPrintable(QStringLiteral("till: %1").arg(r.tag)))
                << "tilllong" << QString::fromLatin1(r.ns) << r.sql << QString::fromLatin1(r.attribute) << r.till;
            QTest::newRow(qPrintable(QStringLiteral("employee of A too: %1").arg(r.tag)))
                << "emplong" << QString::fromLatin1(r.ns) << r.sql << QString::fromLatin1(r.attribute) << r.employee;
        }
    }
    void storeNameLongerThanAColumn()
    {
        QFETCH(QString, sender);
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QString, attribute);
        QFETCH(QStringList, expected);
        TestStation *st = station(sender);
        QVERIFY(st);
        // The till has one store (the views of one store), the employee two.
        QCOMPARE(schemaRead(st), m_server->database().name() + (sender == "tilllong" ? "_station_one" : "_station"));
        QCOMPARE(read(st, ns, sql, attribute), expected);
    }

    // A sender reads the views of one store only while it has exactly one.
    // A till of store A that store C took on as an employee as well reads
    // both stores' rows; once C lets it go, its next text reads A's rows
    // alone. Rows that name the till's own account as their store are no
    // store's it belongs to: a station or an employee of a store never reads
    // them (an account reads rows under its own name only when it is a
    // store's account, or belongs to no store); a store's account reads its
    // own.
    void scopeFollowsMemberships()
    {
        const QString till = m_server->jid("tillax");
        QVERIFY(m_server->enrol("storea", {"tillax"}));
        QVERIFY(exec("INSERT INTO order_tb (order_id, store, status, open, sequence, created_on) "
                     "VALUES ('ord-OWNNAME', ?, 'PAID', 0, 20, NOW())", {till}));
        TestStation *st = station("tillax");
        TestStation *storeC = station("storec");
        QVERIFY(st && storeC);
        const QString one = m_server->database().name() + "_station_one", general = m_server->database().name() + "_station";
        auto orders = [&](TestStation *s) {
            return read(s, "urn:xmpp:zvordersearch", "SELECT order_id FROM order_tb", "order_id");
        };
        QCOMPARE(orders(st), QStringList{"ord-ALPHA"});
        QCOMPARE(schemaRead(st), one);

        // Taken on by C as well (a tie from before enrolment was checked:
        // C could not take on a station of A today).
        QVERIFY(exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')", {C, till}));
        QVERIFY(exec("INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, 'existing')", {till, C}));
        QCOMPARE(orders(st), (QStringList{"ord-ALPHA", "ord-CHARLIE"}));
        QCOMPARE(schemaRead(st), general);

        // C lets it go on its own road: the till's next text reads A alone.
        const QDomElement r = storeC->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                                                             "<item store='%1' employee='%2' status='DELETE'/></query></iq>")
                                                  .arg(C, till));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().scalar("SELECT status FROM store_employee_tb WHERE store=? AND employee=?", {C, till})
                     .toString(),
                 QStringLiteral("DELETE"));
        QCOMPARE(orders(st), QStringList{"ord-ALPHA"});
        QCOMPARE(schemaRead(st), one);

        // Taken on again, and let go by hand in the database (a statement
        // the server never saw): within the lifetime of a membership
        // decision.
        QVERIFY(exec("UPDATE store_employee_tb SET status = 'ACTIVE' WHERE store = ? AND employee = ?", {C, till}));
        QCOMPARE(orders(st), (QStringList{"ord-ALPHA", "ord-CHARLIE"}));
        QSqlQuery byHand(m_server->database().db());
        QVERIFY(byHand.prepare("UPDATE store_employee_tb SET status = 'DELETE' WHERE store = ? AND employee = ?"));
        byHand.addBindValue(C);
        byHand.addBindValue(till);
        QVERIFY(byHand.exec());
        // The decision was taken before this; the first read that starts
        // once its lifetime is over reads the change.
        QElapsedTimer since;
        since.start();
        QVERIFY(waitUntil([&] { return since.elapsed() > SReadCache::kLifetimeMs + 50; }));
        QCOMPARE(orders(st), QStringList{"ord-ALPHA"});
        QCOMPARE(schemaRead(st), one);

        // The store's account reads rows under its own name.
        QCOMPARE(orders(station("storea")), QStringList{"ord-ALPHA"});
        QCOMPARE(schemaRead(station("storea")), one);

        QVERIFY(exec("DELETE FROM store_employee_tb WHERE store = ? AND employee = ?", {C, till}));
        QVERIFY(exec("DELETE FROM order_tb WHERE order_id = 'ord-OWNNAME'"));
    }

    // A report that names a store its sender does not belong to is refused,
    // whatever its filter and kind, and the log names the sender.
    void reportsOfAnotherStoreAreRefused_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QVariantMap>("attrs");
        const QString b = QStringLiteral("storeb@zorvik");
        QTest::newRow("order report, no filter") << "urn:xmpp:zvorderreport" << QVariantMap{{"store", b}};
        QTest::newRow("order report, own filter")
            << "urn:xmpp:zvorderreport" << QVariantMap{{"store", b}, {"sql", "WHERE order_tb.store='storea@zorvik'"}};
        QTest::newRow("order report, TOTAL") << "urn:xmpp:zvorderreport" << QVariantMap{{"store", b}, {"kind", "TOTAL"}};
        QTest::newRow("order report, DRIVER")
            << "urn:xmpp:zvorderreport" << QVariantMap{{"store", b}, {"kind", "DRIVER"}, {"sql", "WHERE 1=1"}};
        QTest::newRow("item sales") << "urn:xmpp:zvorderdetailreport" << QVariantMap{{"store", b}, {"sql", "WHERE 1=1"}};
        QTest::newRow("customer circle")
            << "urn:xmpp:zvcustomercirclereport" << QVariantMap{{"store", b}, {"circle_id", "circle"}, {"kind", "HEADCOUNT"}};
    }
    void reportsOfAnotherStoreAreRefused()
    {
        QFETCH(QString, ns);
        QFETCH(QVariantMap, attrs);
        LogCapture log;
        const QDomElement r = ask(m_a, ns, attrs);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY2(log.lines().join('\n').contains(tillA), qPrintable(log.lines().join('\n')));
    }

    // The same namespaces still find store A's own rows, guard or not.
    void ownRowsFound_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QVariantMap>("attrs");
        QTest::addColumn<QString>("expected"); // in the answer
        QTest::addColumn<bool>("guard");
        const QVariantMap driver{{"request", "{\"call\":\"generateDriverReport\"}"}};
        const QVariantMap tip{{"request", "{\"call\":\"generateTipReport\"}"}};
        struct Row { const char *tag; const char *ns; QString sql; QVariantMap extra; QString expected; };
        const QList<Row> rows = {
            {"orders", "urn:xmpp:zvordersearch", "SELECT order_id FROM order_tb", {}, "ord-ALPHA"},
            {"menus", "urn:xmpp:zvmenusearch", "SELECT id FROM menu_tb", {}, "menu-ALPHA"},
            {"vcards", "urn:xmpp:zvvcardsearch", "SELECT jid AS id FROM vcard_tb", {{"kind", "ID"}}, "tilla@zorvik"},
            {"caller ids", "urn:xmpp:zvcalleridsearch", "WHERE number='5550100'", {}, "call-ALPHA"},
            {"customers", "urn:xmpp:zvcustomersearch", "WHERE kind='MEMBER'", {}, "cust-ALPHA"},
            {"payments by the gateway's account", "urn:xmpp:zvpaymentsearch",
             "SELECT p.id FROM payment_tb p JOIN gate_way_tb g ON g.store = p.store WHERE g.account_id = 'acct ALPHA'", {},
             "pay-ALPHA"},
            {"driver report", "urn:xmpp:zvpaymentreport", "WHERE order_id='ord-ALPHA'", driver, "ord-ALPHA"},
            {"tip report with its own cashier's number", "urn:xmpp:zvpaymentreport", "WHERE 1=1", tip, "SSN-OF-ALPHA"},
            {"payment summary", "urn:xmpp:zvpaymentreport", "WHERE 1=1", {}, "12.5"},
            {"order report", "urn:xmpp:zvorderreport", "WHERE order_tb.store='storea@zorvik'", {{"store", "storea@zorvik"}}, "12.5"},
            {"item sales", "urn:xmpp:zvorderdetailreport", "WHERE 1=1", {{"store", "storea@zorvik"}}, "ALPHA dish"},
            {"salary report", "urn:xmpp:zvsalaryreport", "WHERE 1=1", {}, "1234.5"},
            {"expense report", "urn:xmpp:zvexpensereport", "WHERE 1=1", {}, "ALPHA rent"},
        };
        for (const Row &r : rows) {
            QVariantMap attrs = r.extra;
            attrs.insert("sql", r.sql);
            for (bool guard : {true, false})
                QTest::newRow(qPrintable(QString::fromLatin1(r.tag) + (guard ? " [guard]" : " [no guard]")))
                    << QString::fromLatin1(r.ns) << attrs << r.expected << guard;
        }
    }
    void ownRowsFound()
    {
        QFETCH(QString, ns);
        QFETCH(QVariantMap, attrs);
        QFETCH(QString, expected);
        QFETCH(bool, guard);
        QScopedPointer<GuardOff> off(guard ? nullptr : new GuardOff);
        const QDomElement r = ask(m_a, ns, attrs);
        const QString answer = TestStation::toText(r);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY2(answer.contains(expected), qPrintable(answer));
        QVERIFY2(leak(answer).isEmpty(), qPrintable(answer));
    }

    // A connection of the station account, logged in to its views.
    QSqlDatabase stationConnection(const QString &name)
    {
        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QSqlDatabase db = QSqlDatabase::cloneDatabase(m_server->database().db(), name);
        db.setUserName(a.user);
        db.setPassword(a.password);
        db.setDatabaseName(a.schema);
        if (!db.open() || !StationSql::prepareSession(db))
            qWarning() << "cannot open" << name << db.lastError().text();
        return db;
    }
    // The server's part: a one-time token for `sender`, on its own account.
    QString token(const QString &sender)
    {
        const QString t = ZVStationViews::newToken();
        return exec(ZVStationViews::tokenStatement(m_server->database().name()), ZVStationViews::tokenBinds(t, sender))
            ? t
            : QString();
    }
    // The connection's part: takes the scope the token stands for.
    static bool take(QSqlDatabase &db, const QString &token, QString *error = nullptr)
    {
        QSqlQuery q(db);
        q.prepare(ZVStationViews::setStatement(db.databaseName().chopped(8)));
        q.addBindValue(token);
        const bool ok = q.exec();
        if (!ok && error)
            *error = q.lastError().text();
        return ok;
    }
    static QStringList orders(QSqlDatabase &db)
    {
        QStringList out;
        QSqlQuery q(db);
        if (q.exec("SELECT order_id FROM order_tb ORDER BY order_id"))
            while (q.next())
                out << q.value(0).toString();
        return out;
    }

    // The scope belongs to the connection that took it: a token is used
    // once, by one connection, within seconds; a connection whose taking
    // fails has no scope left; rows another database node keeps under the
    // same connection id, or kept from before the node's restart, are not
    // this connection's.
    void scopeIsBoundToTheConnection()
    {
        const QString base = m_server->database().name();
        QSqlDatabase x = stationConnection("bound_x");
        QSqlDatabase y = stationConnection("bound_y");
        QVERIFY(x.isOpen() && y.isOpen());
        QCOMPARE(orders(x), QStringList());

        const QString t = token(tillA);
        QVERIFY(take(x, t));
        QCOMPARE(orders(x), QStringList{"ord-ALPHA"});
        QCOMPARE(orders(y), QStringList()); // another connection has no part of it
        // Used up: neither this connection nor another takes it again, and
        // a failed taking leaves no scope.
        QString error;
        QVERIFY(!take(y, t, &error));
        QVERIFY2(error.contains("no valid scope token"), qPrintable(error));
        QCOMPARE(orders(y), QStringList());
        QVERIFY(!take(x, t));
        QCOMPARE(orders(x), QStringList());
        // A token of a minute ago, a made-up one, none.
        const QString old = ZVStationViews::newToken();
        QVERIFY(exec(QStringLiteral("INSERT INTO `%1`.station_scope_token_tb (token, sender, made) VALUES "
                                    "(?, ?, NOW(6) - INTERVAL 1 MINUTE)").arg(base), {old, tillA}));
        QVERIFY(!take(x, old));
        QVERIFY(!take(x, ZVStationViews::newToken()));
        QVERIFY(!take(x, QString()));
        QCOMPARE(orders(x), QStringList());

        // Rows of another node under this connection's id are not read.
        QVERIFY(take(x, token(tillA)));
        QSqlQuery id(x);
        QVERIFY(id.exec("SELECT CONNECTION_ID()") && id.next());
        const qulonglong conn = id.value(0).toULongLong();
        QVERIFY(exec(QStringLiteral("INSERT INTO `%1`.station_scope_tb (node, conn, store, shown) VALUES ('another-node', ?, ?, ?)")
                         .arg(base), {conn, B, B}));
        QCOMPARE(orders(x), QStringList{"ord-ALPHA"});
        // The node restarted (it draws a new identity): what was taken
        // before is gone, until the connection takes its scope again.
        QVERIFY(exec(QStringLiteral("DELETE FROM `%1`.station_node_tb").arg(base)));
        QCOMPARE(orders(x), QStringList());
        QVERIFY(take(x, token(tillA)));
        QCOMPARE(orders(x), QStringList{"ord-ALPHA"});
        QVERIFY(exec(QStringLiteral("DELETE FROM `%1`.station_scope_tb WHERE node = 'another-node'").arg(base)));
        x.close();
        y.close();
    }

    // The server's own connection and a station connection may reach
    // different database nodes (a balancer in front of a cluster): the token
    // is written through the one and taken on the other, and each connection
    // reads its own sender's scope only. With ZV_TWOPROC_SECOND_DB
    // ("host:port", another node of a Galera cluster: scripts/galera.sh) the
    // station connections of A go to that node; else both reach this one.
    void scopeTakenOnAnotherNode()
    {
        const QString node = qEnvironmentVariable("ZV_TWOPROC_SECOND_DB");
        QSqlDatabase x = stationConnection("node_x");
        if (!node.isEmpty()) {
            x.close();
            x.setHostName(node.section(':', 0, 0));
            x.setPort(node.section(':', 1).toInt());
            QVERIFY2(x.open() && StationSql::prepareSession(x), qPrintable(x.lastError().text()));
        }
        QSqlDatabase y = stationConnection("node_y");
        QElapsedTimer spent;
        spent.start();
        for (int round = 0; round < 20; ++round) {
            QVERIFY(take(x, token(round % 2 ? tillA : tillB)));
            QVERIFY(take(y, token(round % 2 ? tillB : tillA)));
            QCOMPARE(orders(x), QStringList{round % 2 ? "ord-ALPHA" : "ord-BRAVO"});
            QCOMPARE(orders(y), QStringList{round % 2 ? "ord-BRAVO" : "ord-ALPHA"});
        }
        // What taking a scope costs (a token, the procedure, a search).
        qInfo("a scope taken and read: %.2f ms", spent.nsecsElapsed() / 1e6 / 40);
        x.close();
        y.close();
    }

    // Tokens left over (a server's uptime) cost a scope nothing: the scope
    // procedure reads and removes its token by the token's key, never by
    // reading the tokens outstanding (the rows the session read, as the
    // database counts them).
    void scopeTokenReadByItsKey()
    {
        const QString base = m_server->database().name();
        const int leftOver = 5000;
        QVERIFY(exec(QStringLiteral("INSERT INTO `%1`.station_scope_token_tb (token, sender, made) "
                                    "SELECT SHA2(CONCAT('left-over-', seq), 256), ?, NOW(6) - INTERVAL 10 MINUTE "
                                    "FROM seq_1_to_%2").arg(base).arg(leftOver), {tillB}));
        QSqlDatabase x = stationConnection("key_x");
        QVERIFY(x.isOpen());
        auto rowsRead = [&x] {
            qlonglong n = 0;
            QSqlQuery q(x);
            if (q.exec("SHOW SESSION STATUS WHERE Variable_name IN ('Handler_read_rnd_next', 'Handler_read_next')"))
                while (q.next())
                    n += q.value(1).toLongLong();
            return n;
        };
        const qlonglong before = rowsRead();
        QVERIFY(take(x, token(tillA)));
        const qlonglong read = rowsRead() - before;
        QCOMPARE(orders(x), QStringList{"ord-ALPHA"});
        x.close();
        QVERIFY(exec(QStringLiteral("DELETE FROM `%1`.station_scope_token_tb WHERE sender = ? "
                                    "AND made < NOW(6) - INTERVAL 5 MINUTE").arg(base), {tillB}));
        QVERIFY2(read < leftOver / 5, qPrintable(QStringLiteral("%1 rows read to take a scope beside %2 tokens left over")
                                                     .arg(read).arg(leftOver)));
    }

    // A call of the scope procedure that fails (here: it waits past the
    // lock wait for a scope table another session holds) is answered with
    // an error and leaves no token behind; once the lock is gone the same
    // station reads its rows.
    void failedScopeLeavesNoToken()
    {
        const QString base = m_server->database().name();
        // A till that has read nothing yet: its first text takes its scope.
        QVERIFY(m_server->enrol("storec", {"tillcfirst"}));
        const QString till = m_server->jid("tillcfirst");
        TestStation *st = station("tillcfirst");
        QVERIFY(st);
        auto tokens = [&] { return m_server->database().count("station_scope_token_tb", "sender = ?", {till}); };
        const QString search = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' "
                                              "sql='SELECT order_id FROM order_tb'/></iq>");
        QSqlDatabase holder = QSqlDatabase::cloneDatabase(m_server->database().db(), "scope_holder");
        QVERIFY(holder.open());
        {
            QSqlQuery h(holder);
            QVERIFY(h.exec("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
            QVERIFY(h.exec("START TRANSACTION"));
            QVERIFY(h.exec(QStringLiteral("SELECT * FROM `%1`.station_scope_me_tb FOR UPDATE").arg(base)));
        }
        const QDomElement during = st->request(search, 30000);
        QVERIFY2(during.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(during)));
        QCOMPARE(tokens(), 0);
        QSqlQuery(holder).exec("ROLLBACK");
        holder.close();
        QSqlDatabase::removeDatabase("scope_holder");
        const QDomElement after = st->request(search, 30000);
        QCOMPARE(after.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(after, "order_id"), QStringList{"ord-CHARLIE"});
        QCOMPARE(tokens(), 0);
    }

    // A station connection reset for the next sender keeps what every
    // connection of the server sets when it connects (its lock waits): a
    // scope taken or a text read never waits on a lock longer than that.
    void resetSessionKeepsTheLockWait()
    {
        const QString name = QStringLiteral("own_driver_source");
        {
            QSqlDatabase src = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), name);
            src.setHostName(TestDatabase::host());
            src.setPort(TestDatabase::port());
            src.setUserName(TestDatabase::user());
            src.setPassword(TestDatabase::password());
            src.setDatabaseName(m_server->database().name());
            src.setConnectOptions("MYSQL_INIT_COMMAND=SET SESSION innodb_lock_wait_timeout=3, lock_wait_timeout=3");
            QVERIFY(src.open());
            StationSql own;
            own.setAccount(m_server->server()->registry()->stationSql()->account());
            GuardOff off;
            SqlGuardRule rule;
            rule.tables = QStringList{"order_tb"};
            auto waits = [&](const QString &sender) {
                SqlScope scope;
                scope.sender = sender;
                QString value, refused, error;
                const bool ok = own.run(src, "SELECT @@SESSION.innodb_lock_wait_timeout, @@SESSION.lock_wait_timeout", rule,
                                        scope, [&](const QSqlQuery &q) {
                                            value = q.value(0).toString() + ',' + q.value(1).toString();
                                        }, &refused, &error);
                return ok ? value : "failed: " + refused + error;
            };
            QCOMPARE(waits(tillA), QStringLiteral("3,3"));
            QCOMPARE(waits(tillB), QStringLiteral("3,3")); // the same connection, reset for another sender
            QCOMPARE(waits(tillA), QStringLiteral("3,3"));
            src.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // A long read never holds up the scope another connection takes: five
    // scopes are taken while it still runs.
    void scopeWritesNeverWaitForReads()
    {
        QSqlDatabase y = stationConnection("wait_y");
        QVERIFY(take(y, token(tillA)));
        std::atomic<bool> started{false}, readDone{false};
        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        const QSqlDatabase source = m_server->database().db();
        QElapsedTimer longRead;
        longRead.start();
        std::thread reader([&] {
            {
                QSqlDatabase x = QSqlDatabase::cloneDatabase(source, "wait_x");
                x.setUserName(a.user);
                x.setPassword(a.password);
                x.setDatabaseName(a.schema);
                if (x.open() && StationSql::prepareSession(x)) {
                    QSqlQuery q(x);
                    q.prepare(ZVStationViews::setStatement(a.database));
                    q.addBindValue(token(tillA));
                    if (q.exec()) {
                        started = true;
                        QSqlQuery slow(x);
                        slow.exec("SELECT SLEEP(2) FROM order_tb");
                        readDone = true;
                    }
                }
                x.close();
            }
            QSqlDatabase::removeDatabase("wait_x");
        });
        auto joined = qScopeGuard([&] { reader.join(); });
        QVERIFY(waitUntil([&] { return started.load(); }));
        QTest::qWait(200); // the read runs
        QElapsedTimer t;
        t.start();
        bool taken = true;
        for (int i = 0; i < 5; ++i)
            taken = take(y, token(i % 2 ? tillA : tillB)) && taken;
        const qint64 ms = t.elapsed();
        const bool waited = readDone.load();
        joined.dismiss();
        reader.join();
        QVERIFY(taken);
        QVERIFY2(readDone.load() && longRead.elapsed() >= 1500, "the long read did not run");
        QVERIFY2(!waited, qPrintable(QString::number(ms) + " ms for five scopes: they ended after the read"));
        y.close();
    }

    // Nothing of one sender's statements reaches the next sender's on the
    // same connection: warnings, found rows, user variables.
    void cleanSessionPerSender()
    {
        StationSql *sql = m_server->server()->registry()->stationSql();
        GuardOff off;
        SqlGuardRule rule;
        rule.tables = QStringList{"order_tb"};
        SqlScope a;
        a.sender = tillA;
        SqlScope b;
        b.sender = tillB;
        auto run = [&](const SqlScope &scope, const QString &text) {
            QStringList rows;
            QString refused, error;
            const bool ok = sql->run(m_server->database().db(), text, rule, scope, [&](const QSqlQuery &q) {
                QStringList cols;
                for (int i = 0; i < q.record().count(); ++i)
                    cols << q.value(i).toString();
                rows << cols.join('|');
            }, &refused, &error);
            if (!ok)
                rows << "failed: " + refused + error;
            return rows;
        };
        QCOMPARE(run(a, "SELECT @left := 'ALPHA-variable'"), QStringList{"ALPHA-variable"});
        QCOMPARE(run(a, "SELECT @left"), QStringList{"ALPHA-variable"}); // the same sender's session
        QCOMPARE(run(a, "SELECT SQL_CALC_FOUND_ROWS seq FROM seq_1_to_777 WHERE CAST('x-ALPHA' AS DECIMAL) = 0 LIMIT 1"),
                 QStringList{"1"});
        QCOMPARE(run(a, "SELECT FOUND_ROWS()"), QStringList{"777"});
        QCOMPARE(run(a, "SELECT SQL_CALC_FOUND_ROWS seq FROM seq_1_to_777 WHERE CAST('x-ALPHA' AS DECIMAL) = 0 LIMIT 1"),
                 QStringList{"1"});
        QVERIFY(run(a, "SHOW WARNINGS").join(' ').contains("x-ALPHA"));
        QCOMPARE(run(a, "SELECT SQL_CALC_FOUND_ROWS seq FROM seq_1_to_777 WHERE CAST('x-ALPHA' AS DECIMAL) = 0 LIMIT 1"),
                 QStringList{"1"});
        // The next sender on this connection.
        const QStringList warnings = run(b, "SHOW WARNINGS");
        QVERIFY2(!warnings.join(' ').contains("ALPHA"), qPrintable(warnings.join(' ')));
        QVERIFY(run(b, "SELECT FOUND_ROWS()") != QStringList{"777"});
        QCOMPARE(run(b, "SELECT @left IS NULL"), QStringList{"1"});
        QCOMPARE(run(b, "SELECT order_id FROM order_tb"), QStringList{"ord-BRAVO"});
        QCOMPARE(run(a, "SELECT @left IS NULL"), QStringList{"1"});
        QCOMPARE(run(a, "SELECT order_id FROM order_tb"), QStringList{"ord-ALPHA"});
    }

    // Request threads come and go through a day (spare threads end when
    // idle; a new one often gets the address of one that ended): each reads
    // on connections of its own, and none is left behind once it ended.
    void threadsThatEndLeaveNoConnections()
    {
        StationSql *sql = m_server->server()->registry()->stationSql();
        SqlGuardRule rule;
        rule.tables = QStringList{"order_tb"};
        SqlScope a;
        a.sender = tillA;
        auto stationConnections = [] {
            QStringList names;
            for (const QString &n : QSqlDatabase::connectionNames())
                if (n.endsWith(QLatin1String("_scoped")) || n.endsWith(QLatin1String("_all"))
                    || n.endsWith(QLatin1String("_scope")))
                    names << n;
            names.sort();
            return names;
        };
        const QStringList before = stationConnections();
        QSet<quintptr> threads;
        int again = 0;
        for (int round = 0; round < 8; ++round) {
            QStringList rows;
            QString refused, error;
            bool ok = false;
            bool done = false;
            quintptr thread = 0;
            {
                SWorkerPool pool(1);
                pool.run(QStringLiteral("reader"), [&] {
                    thread = quintptr(QThread::currentThread());
                    ok = sql->run(m_server->database().db(), QStringLiteral("SELECT order_id FROM order_tb"), rule, a,
                                  [&](const QSqlQuery &q) { rows << q.value(0).toString(); }, &refused, &error);
                }, [&] { done = true; });
                QTRY_VERIFY_WITH_TIMEOUT(done, kAnswerWaitMs);
            } // the pool's thread ends here
            QVERIFY2(ok, qPrintable(QStringLiteral("round %1: %2%3").arg(round).arg(refused, error)));
            QCOMPARE(rows, QStringList{"ord-ALPHA"});
            QCOMPARE(stationConnections(), before);
            again += threads.contains(thread) ? 1 : 0;
            threads.insert(thread);
        }
        if (!again)
            qInfo("no thread took the address of an earlier one");
    }

    // The installation's grants to every account are not the station
    // accounts': removed at start.
    void grantsToEveryAccountRemoved()
    {
        QVERIFY(exec("INSERT INTO mysql.db (Host, Db, User, Select_priv, Insert_priv, Create_priv) "
                     "VALUES ('%', 'zvtest\\_%', '', 'Y', 'Y', 'Y')"));
        QVERIFY(exec("FLUSH PRIVILEGES"));
        ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QSqlDatabase admin = QSqlDatabase::cloneDatabase(m_server->database().db(), "grants_admin");
        QVERIFY(admin.open());
        LogCapture log;
        const QString error = ZVStationViews::setUp(admin, a);
        admin.close();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(m_server->database().scalar("SELECT COUNT(*) FROM mysql.db WHERE User = ''").toInt(), 0);
        QVERIFY2(log.lines().join('\n').contains("zvtest\\_%"), qPrintable(log.lines().join('\n')));
        QSqlDatabase x = stationConnection("grants_x");
        QSqlQuery q(x);
        QVERIFY(!q.exec("CREATE DATABASE zvtest_station_made"));
        QVERIFY(q.exec("SHOW DATABASES"));
        QStringList dbs;
        while (q.next())
            dbs << q.value(0).toString();
        // Its views, and the name of the database of the scope procedure.
        for (const QString &d : dbs)
            QVERIFY2(d == "information_schema" || d == a.schema || d == a.oneSchema || d == a.database, qPrintable(d));
        x.close();
    }

    // The accounts hold SELECT on their own views, and nothing more.
    void accountsHoldOnlyTheirViews()
    {
        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QVERIFY(a.isValid());
        QCOMPARE(a.schema, m_server->database().name() + "_station");
        // The accounts made at start and those of each thread that ran texts.
        QStringList users;
        for (const QVariantMap &r : m_server->database().rows("SELECT User FROM mysql.user WHERE User LIKE ?", {a.user + "%"}))
            users << r.value("User").toString();
        QVERIFY(users.contains(a.user) && users.contains(a.allUser));
        for (const QString &user : users) {
            const bool all = user.startsWith(a.allUser);
            const QString schema = all ? a.allSchema : a.schema;
            const QList<QVariantMap> grants =
                m_server->database().rows(QStringLiteral("SHOW GRANTS FOR '%1'@'%2'").arg(user, a.host));
            // The scoped accounts read the views of one store as well, and
            // may call the procedure that takes a scope (with a token of the
            // server's only).
            QCOMPARE(grants.size(), all ? 2 : 4);
            for (const QVariantMap &g : grants) {
                const QString line = g.first().toString();
                const bool usage = line.startsWith(QStringLiteral("GRANT USAGE ON *.* TO `%1`@`%2`").arg(user, a.host));
                const bool views = line == QStringLiteral("GRANT SELECT ON `%1`.* TO `%2`@`%3`").arg(schema, user, a.host)
                    || (!all && line == QStringLiteral("GRANT SELECT ON `%1`.* TO `%2`@`%3`").arg(a.oneSchema, user, a.host));
                const bool procedure = !all
                    && line == QStringLiteral("GRANT EXECUTE ON PROCEDURE `%1`.`station_scope_set` TO `%2`@`%3`")
                                   .arg(m_server->database().name(), user, a.host);
                QVERIFY2(usage || views || procedure, qPrintable(line));
                QVERIFY2(!line.contains("WITH GRANT OPTION"), qPrintable(line));
            }
        }
        // Logged in as the account: the views only.
        QSqlDatabase db = QSqlDatabase::cloneDatabase(m_server->database().db(), "as_station");
        db.setUserName(a.user);
        db.setPassword(a.password);
        db.setDatabaseName(a.schema);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        {
            QSqlQuery q(db);
            const QString base = m_server->database().name();
            for (const QString &sql : QStringList{"SELECT COUNT(*) FROM `" + base + "`.user_tb", "SELECT COUNT(*) FROM mysql.user",
                                       "SELECT COUNT(*) FROM `" + base + "`.station_scope_tb",
                                       "SELECT COUNT(*) FROM `" + a.allSchema + "`.order_tb",
                                       "SELECT secret_key FROM gate_way_tb", "SELECT password FROM user_tb",
                                       "SELECT card_number FROM open_tab_tb", "SELECT ssn FROM user_ssn_tb",
                                       "SELECT code_number FROM user_code_tb", "SELECT card_number FROM user_card_tb",
                                       "SELECT token FROM dropbox_tb", "SELECT COUNT(*) FROM global_info_tb",
                                       "CALL `" + base + "`.station_scope_set('" + QString(64, QLatin1Char('0')) + "')",
                                       "CALL `" + base + "`.station_scope_set(NULL)",
                                       "SELECT COUNT(*) FROM `" + base + "`.station_scope_token_tb",
                                       "SELECT number FROM `" + base + "`.next_number_tb",
                                       "SELECT number FROM `" + base + "`.number_taken_tb",
                                       "CALL `" + base + "`.zv_take_wait_list_number()",
                                       "CALL `" + base + "`.zv_wait_list_number_settled(10)",
                                       "CALL `" + base + "`.zv_note_record_makers('coupon_tb', 'k', '', 'x')",
                                       "INSERT INTO settings_tb (bjid, name, value) VALUES ('x', 'y', 'z')"})
                QVERIFY2(!q.exec(sql), qPrintable(sql));
            // With no scope written for it, the connection sees no row at all.
            QVERIFY(q.exec("SELECT COUNT(*) FROM order_tb") && q.next());
            QCOMPARE(q.value(0).toInt(), 0);
        }
        db.close();
    }

    // The scope is per connection: a second server process on the same
    // database, serving store B, keeps its stations to B while A's stay with A.
    // With ZV_TWOPROC_SECOND_DB ("host:port", another node of a Galera
    // cluster: scripts/galera.sh) the second server uses that node.
    void twoServersOnOneDatabase()
    {
        QTemporaryDir dir;
        QJsonObject config = m_server->besideConfig();
        const quint16 port = quint16(config.value("port").toInt());
        const QString node = qEnvironmentVariable("ZV_TWOPROC_SECOND_DB");
        if (!node.isEmpty())
            config.insert("database_user", TestDatabase::user() + "@" + node);
        InBandServer second;
        TestServer::startBeside(second, config, dir.path());
        QVERIFY2(second.startError().isEmpty(), qPrintable(second.startError()));
        // Its own account, kept beside its configuration.
        QVERIFY(QFile::exists(ZVStationViews::credentialsFile(dir.path())));
        QVERIFY(second.registry()->stationSql()->account().user != m_server->server()->registry()->stationSql()->account().user);

        TestStation b;
        QVERIFY(b.login("tillb", m_server->domain(), "pw", port));
        for (int i = 0; i < 5; ++i) {
            const QDomElement fromB = ask(&b, "urn:xmpp:zvordersearch", {{"sql", "SELECT order_id FROM order_tb"}});
            const QDomElement fromA = ask(m_a, "urn:xmpp:zvordersearch", {{"sql", "SELECT order_id FROM order_tb"}});
            QCOMPARE(itemValues(fromB, "order_id"), QStringList{"ord-BRAVO"});
            QCOMPARE(itemValues(fromA, "order_id"), QStringList{"ord-ALPHA"});
        }
        second.shutdown(1000);
    }

    // A database whose views an earlier version made (a view of a table of
    // the server's own, a view that shows a column of its own) has them
    // made again at the next start, without either.
    void earlierViewsReplacedAtStart()
    {
        TestDatabase &db = m_server->database();
        const QString name = db.name();
        const QString schemas = name + "\\_station%";
        for (const QString &schema : {name + "_station", name + "_station_one", name + "_station_all"}) {
            QVERIFY(exec(QStringLiteral("CREATE OR REPLACE VIEW `%1`.station_withdrawal_tb AS SELECT * FROM "
                                        "`%2`.station_withdrawal_tb")
                             .arg(schema, name)));
            QVERIFY(exec(QStringLiteral("CREATE OR REPLACE VIEW `%1`.credit_card_tb AS SELECT * FROM `%2`.credit_card_tb")
                             .arg(schema, name)));
        }
        QVERIFY(exec(QStringLiteral("CREATE OR REPLACE VIEW `%1_station`.zv_views_version AS SELECT 'earlier' AS v").arg(name)));
        QCOMPARE(aboutSchemas("COLUMNS", "TABLE_SCHEMA LIKE ? AND COLUMN_NAME='recorded_by'", {schemas}), 3);

        QTemporaryDir dir;
        InBandServer second;
        TestServer::startBeside(second, m_server->besideConfig(), dir.path());
        QVERIFY2(second.startError().isEmpty(), qPrintable(second.startError()));
        QCOMPARE(aboutSchemas("TABLES", "TABLE_SCHEMA LIKE ? AND TABLE_NAME='station_withdrawal_tb'",
                          {schemas}),
                 0);
        QCOMPARE(aboutSchemas("VIEWS", "TABLE_SCHEMA LIKE ? AND TABLE_NAME='credit_card_tb'", {schemas}), 3);
        QCOMPARE(aboutSchemas("COLUMNS", "TABLE_SCHEMA LIKE ? AND COLUMN_NAME='recorded_by'", {schemas}), 0);
        second.shutdown(1000);
        // The first server's station texts read as before.
        QCOMPARE(read(m_a, "urn:xmpp:zvordersearch", "SELECT order_id FROM order_tb WHERE order_id='ord-ALPHA'", "order_id"),
                 QStringList{"ord-ALPHA"});
    }

    // A configured account that cannot make the station accounts: the
    // server does not serve, and says why.
    void refusesToStartUnconfined()
    {
        TestDatabase limitedDb;
        const QString user = "zvlimited_" + QString::number(QCoreApplication::applicationPid());
        QVERIFY(m_server->database().exec(QStringLiteral("CREATE USER IF NOT EXISTS '%1'@'%' IDENTIFIED BY 'limitedpw'").arg(user)));
        QVERIFY(m_server->database().exec(QStringLiteral("GRANT ALL ON `%1`.* TO '%2'@'%'").arg(limitedDb.name(), user)));
        const quint16 port = TestServer::freePort();
        QJsonObject config;
        config.insert("database_name", limitedDb.name());
        config.insert("server", "zorvik");
        config.insert("port", int(port));
        config.insert("database_user", QStringLiteral("%1@%2:%3").arg(user, TestDatabase::host()).arg(TestDatabase::port()));
        config.insert("database_password", "limitedpw");
        config.insert("certificate", "");
        config.insert("key", "");
        const QString text = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
        LogCapture log;
        {
            InBandServer limited;
            limited.setConfig(ZVConfig::fromText(text));
            limited.start(text);
            QVERIFY(!limited.startError().isEmpty());
            QVERIFY2(log.lines().join('\n').contains("server not started: the configured database account cannot set up "
                                                     "the account that station-written SQL runs on"),
                     qPrintable(log.lines().join('\n')));
            TestStation st;
            QVERIFY(!st.login("tilla", "zorvik", "pw", port, QStringLiteral("PLAIN"), 2000));
        }
        m_server->database().exec(QStringLiteral("DROP USER IF EXISTS '%1'@'%'").arg(user));
    }
};

QTEST_MAIN(TestStationSql)
#include "tst_stationsql.moc"
