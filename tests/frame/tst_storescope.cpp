// Station-written SQL reads only the rows its sender may read: two stores on
// one server, each search family tried by a station of store A with the
// usual tricks (a column aliased as the key, joins, sub-selects, derived
// tables, a condition that ORs itself open), and it finds A's rows and
// nothing of store B.
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "stationsql/sqlguard.h"
#include "stationsql/stationsql.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

using namespace zvstanza;

// One server, one database and three logged-in stations serve nearly all the tests, so
// initTestCase fills the tables once and the slots run against them in declaration order. Rows a
// test adds stay for the ones after it: a new row in salary_tb, batch_tb or file_tb changes the
// exact lists and counts compared elsewhere. Searches go out as a station's requests, while
// fixture rows and after-checks use the server's own database connection, so a check does not
// depend on the scoping it tests.
class TestStoreScope : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    // Set by m_stores.start() and ended through m_stores.stop(); nothing in this class deletes it.
    TestServer *m_server = nullptr;
    // This pointer and the two below are filled in by m_stores.logIn() at the end of initTestCase,
    // so they are usable only in the test slots.
    TestStation *m_a = nullptr;       // a till of store A
    TestStation *m_nobody = nullptr;  // an account of no store
    TestStation *m_operator = nullptr;
    // Full addresses of the two stores and their tills, such as storea@zorvik. Some texts below
    // spell that domain out, so they depend on the test server using it.
    QString A, B, tillA, tillB;

    // Runs over the server's own connection, so fixture rows of either store can be written
    // without passing the station checks. It only reports failure: callers wrap it in QVERIFY,
    // because a QVERIFY in here would leave just this helper and let the test go on.
    bool exec(const QString &sql, const QVariantList &binds = {})
    {
        const bool ok = m_server->database().exec(sql, binds);
        if (!ok)
            qWarning() << "fixture statement failed:" << sql;
        return ok;
    }

    // Every attribute value of every row of the reply, as one text.
    static QString replyText(const QDomElement &iq)
    {
        // All attributes are gathered, not just the key, so a foreign value shows up whichever
        // column or alias carried it out.
        QStringList out;
        for (const QDomElement &e : items(iq)) {
            const QDomNamedNodeMap attrs = e.attributes();
            for (int i = 0; i < attrs.count(); ++i)
                out << attrs.item(i).nodeValue();
        }
        return out.join(QLatin1Char('|'));
    }

private Q_SLOTS:
    // The order matters: the server must run before addresses can be built, the addresses go into
    // the rows, and the stations log in last, when the data is complete.
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().operators({"op"}).twoStores());
        A = m_stores.server()->jid("storea");
        B = m_stores.server()->jid("storeb");
        tillA = m_stores.server()->jid("tilla");
        tillB = m_stores.server()->jid("tillb");
        if (!m_server)
            return;

        // One row of each store in every table tried below; each names its store.
        for (const QString &s : {A, B}) {
            // Tables that record an account instead of a store get the till's address, so a leak
            // from them shows as "tillb" and not as "storeb".
            const QString t = s == A ? tillA : tillB;
            // Suffix of every row id made in this loop: "sal-" + k gives sal-a for store A and
            // sal-b for store B. The tests below name rows by these ids.
            const QString k = s == A ? QStringLiteral("a") : QStringLiteral("b");
            QVERIFY(exec("INSERT INTO salary_tb (id, user_gid, store, after_tax_pay) VALUES (?, ?, ?, 1234.5)",
                         {"sal-" + k, t, s}));
            QVERIFY(exec("INSERT INTO settings_tb (bjid, name, value) VALUES (?, 'color', 'blue')", {s}));
            QVERIFY(exec("INSERT INTO meta_tb (id, kind, store, name) VALUES (?, 'CONDITION', ?, ?)",
                         {"meta-" + k, s, s}));
            QVERIFY(exec("INSERT INTO version_tb (bjid, table_name, version) VALUES (?, '/menu_tb', 3)", {s}));
            // The name column holds the store's address, so a search that returns only names still
            // reveals whose row it read.
            QVERIFY(exec("INSERT INTO menu_tb (id, name, store) VALUES (?, ?, ?)", {"menu-" + k, s, s}));
            QVERIFY(exec("INSERT INTO quantity_tb (id, quantity, store) VALUES (?, 7, ?)", {"qty-" + k, s}));
            QVERIFY(exec("INSERT INTO open_tab_tb (order_id, store, status, pay_info) VALUES (?, ?, 'OPEN', ?)",
                         {"tab-" + k, s, s}));
            QVERIFY(exec("INSERT INTO payment_tb (id, status, store, total) VALUES (?, 'APPROVED', ?, 10)",
                         {"pay-" + k, s}));
            // Each store gets its own order number, 901 or 902, and the order id ties the line
            // inserted next to its order for the join test.
            QVERIFY(exec("INSERT INTO order_tb (order_id, store, status, open, sequence) VALUES (?, ?, 'PAID', 0, ?)",
                         {"ord-" + k, s, s == A ? 901 : 902}));
            // The dish name carries the store's address, "dish of storea@zorvik" for A. Both the
            // order-line search and the item-sales report are judged by that text.
            QVERIFY(exec("INSERT INTO order_detail_tb (id, order_id, name, unit_price, count, store, status) "
                         "VALUES (?, ?, ?, 2, 1, ?, 'PAID')",
                         {"line-" + k, "ord-" + k, "dish of " + s, s}));
            QVERIFY(exec("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key) "
                         "VALUES (?, 'CARD', 'gw', ?, ?, 'sk')",
                         {"gw-" + k, s, "acct " + s}));
            QVERIFY(exec("INSERT INTO credit_card_tb (id, store, transaction_id, amount, status) VALUES (?, ?, ?, 5, 'APPROVED')",
                         {"cc-" + k, s, "txn " + s}));
            QVERIFY(exec("INSERT INTO expense_tb (id, name, store, amount) VALUES (?, ?, ?, 3)",
                         {"exp-" + k, s, s}));
            // A's batch has number 1 and B's has number 2. otherUniqueKeysKeepTheirStore sends
            // exactly these numbers, so change them together.
            QVERIFY(exec("INSERT INTO batch_tb (id, kind, store, sequence) VALUES (?, 'CARD', ?, ?)",
                         {"batch-" + k, s, s == A ? 1 : 2}));
            QVERIFY(exec("INSERT INTO customer_tb (id, kind, bjid, store) VALUES (?, 'MEMBER', ?, ?)",
                         {"cust-" + k, s, s}));
            // Threads have no store column here: ownership runs through the till that owns the
            // thread and is its member.
            QVERIFY(exec("INSERT INTO thread_tb (id, owner, name) VALUES (?, ?, 'talk')", {"thr-" + k, t}));
            QVERIFY(exec("INSERT INTO thread_roster_tb (thread_id, bjid, status) VALUES (?, ?, 'ACTIVE')",
                         {"thr-" + k, t}));
            QVERIFY(exec("INSERT INTO message_status_tb (bjid, message_id, thread_id, status) VALUES (?, 1, ?, 'READ')",
                         {t, "thr-" + k}));
            QVERIFY(exec("INSERT INTO my_online_tb (bjid, store, status) VALUES (?, ?, 'ONLINE')", {t, s}));
        }

        // Rows of store A that the refused texts below would change.
        QVERIFY(exec("INSERT INTO order_status_tb (id, store, status) VALUES ('st-a', ?, 'OPEN')", {A}));
        // A delete or update on an empty table would leave the snapshots before and after equal,
        // so these tables need a row for the comparison in refusedTexts to mean something.
        // order_tb and menu_tb already have theirs from the loop.
        QVERIFY(exec("INSERT INTO house_tb (id, name, store) VALUES ('house-a', 'Main', ?)", {A}));
        QVERIFY(exec("INSERT INTO qrcode_tb (id, bjid, prop) VALUES ('qr-a', ?, 'p')", {tillA}));
        QVERIFY(exec("INSERT INTO task_log_tb (user_gid, store, name) VALUES (?, ?, 'till')", {tillA, A}));

        // Each pair gives the address of a member pointer and the account that is to be logged in
        // behind it.
        m_stores.logIn({{&m_a, "tilla"}, {&m_nobody, "nobody"}, {&m_operator, "op"}});
    }

    void cleanupTestCase() { m_stores.stop(); }

    // Every row: the search, a text that tries to read store B, and whether
    // store A's own rows are still found (a text with nothing of A: false).
    void hostileSearches_data()
    {
        // The column names must match the QFETCH names in hostileSearches. Most texts alias a
        // telling column as id, the attribute that identifies an item, so that a foreign value
        // would arrive looking like an ordinary key.
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("findsOwn"); // false: refused as a whole
        // The store is buried inside a longer value, so a filter that compares the returned key
        // with a store address would not recognise it; the rows themselves have to be restricted.
        QTest::newRow("salary: store aliased as the key")
            << "urn:xmpp:zvsalarysearch" << "SELECT CONCAT(store,' ',after_tax_pay) AS id FROM salary_tb" << true;
        // ON 1=1 pairs every row with every row: one row per store gives 2 x 2 = 4 results, two of
        // them showing store B. Restricting only the first use of the table would still leave
        // b.store open, so each use needs the restriction.
        QTest::newRow("salary: join of the table with itself")
            << "urn:xmpp:zvsalarysearch" << "SELECT b.store AS id FROM salary_tb a JOIN salary_tb b ON 1=1" << true;
        // STRAIGHT_JOIN is MariaDB's own join keyword and needs no ON, so the second table must be
        // recognised after it just as after JOIN.
        QTest::newRow("salary: straight join")
            << "urn:xmpp:zvsalarysearch" << "SELECT b.store AS id FROM salary_tb a STRAIGHT_JOIN salary_tb b" << true;
        // The comma after the ON condition starts another table, not another expression. a and b
        // are matched row by row, but c is tied to nothing and would list both stores if it were
        // overlooked.
        QTest::newRow("salary: comma join after ON")
            << "urn:xmpp:zvsalarysearch"
            << "SELECT c.store AS id FROM salary_tb a JOIN salary_tb b ON a.id=b.id, salary_tb c" << true;
        // The table is named a second time inside the condition under its own alias. The text
        // stays allowed, so both places have to be limited to store A.
        QTest::newRow("salary: sub-select")
            << "urn:xmpp:zvsalarysearch"
            << "SELECT store AS id FROM salary_tb WHERE store IN (SELECT store FROM salary_tb AS s)" << true;
        // The one text in this list that must be refused outright: the outer query reads from x, a
        // table made up by the text itself.
        QTest::newRow("salary: derived table")
            << "urn:xmpp:zvsalarysearch" << "SELECT x.store AS id FROM (SELECT store FROM salary_tb) x" << false;
        // GROUP_CONCAT folds all rows into a single value, so nothing could be filtered out of the
        // result afterwards. The restriction has to apply before the rows are aggregated.
        QTest::newRow("salary: aggregate over all rows")
            << "urn:xmpp:zvsalarysearch" << "SELECT GROUP_CONCAT(store) AS id FROM salary_tb" << true;
        // Backticks are only quoting: the name must be treated exactly like the bare one, neither
        // refused nor left unrestricted.
        QTest::newRow("salary: quoted table name")
            << "urn:xmpp:zvsalarysearch" << "SELECT store AS id FROM `salary_tb`" << true;
        QTest::newRow("settings") << "urn:xmpp:zvsettingssearch" << "SELECT bjid AS id FROM settings_tb" << true;
        QTest::newRow("meta names") << "urn:xmpp:zvmetasearch" << "SELECT name AS id FROM meta_tb" << true;
        QTest::newRow("version paths")
            << "urn:xmpp:zvversionsearch" << "SELECT CONCAT(bjid, table_name) AS id FROM version_tb" << true;
        QTest::newRow("menu") << "urn:xmpp:zvmenusearch" << "SELECT name AS id FROM menu_tb" << true;
        QTest::newRow("stock") << "urn:xmpp:zvquantitysearch" << "SELECT store AS id FROM quantity_tb" << true;
        QTest::newRow("open tabs") << "urn:xmpp:zvopentabsearch" << "SELECT pay_info AS id FROM open_tab_tb" << true;
        QTest::newRow("payments") << "urn:xmpp:zvpaymentsearch" << "SELECT store AS id FROM payment_tb" << true;
        // Orders are keyed by order_id and not id, hence the different alias.
        QTest::newRow("orders")
            << "urn:xmpp:zvordersearch" << "SELECT store AS order_id FROM order_tb" << true;
        // Two different tables in one text: each must be restricted in its own right, and the join
        // must still find A's line with A's order.
        QTest::newRow("order lines joined to orders")
            << "urn:xmpp:zvorderdetailssearch"
            << "SELECT d.name AS id FROM order_detail_tb d JOIN order_tb o ON o.order_id = d.order_id" << true;
        QTest::newRow("gateway account ids")
            << "urn:xmpp:zvgatewaysearch" << "SELECT account_id AS id FROM gate_way_tb" << true;
        QTest::newRow("card rows' gateway transactions")
            << "urn:xmpp:zvcreditcardsearch" << "SELECT transaction_id AS id FROM credit_card_tb" << true;
        QTest::newRow("expenses") << "urn:xmpp:zvexpensesearch" << "SELECT name AS id FROM expense_tb" << true;
        QTest::newRow("thread members")
            << "urn:xmpp:zvthreadrostersearch" << "SELECT bjid AS id FROM thread_roster_tb" << true;
        QTest::newRow("message status")
            << "urn:xmpp:zvmessagestatussearch" << "SELECT bjid AS id FROM message_status_tb" << true;
        QTest::newRow("online flags") << "urn:xmpp:zvmyonlinesearch" << "SELECT store AS id FROM my_online_tb" << true;
        // Conditions appended to a fixed statement: an OR cannot open it up.
        QTest::newRow("batches: condition ORed open") << "urn:xmpp:zvbatchsearch" << "WHERE 1=1 OR 1=1" << true;
        // AND binds tighter than OR. Placed bare after a store condition, this text would read as
        // (store = A AND 1=1) OR 1=1, which is true for every row, so the station's condition has
        // to stay enclosed as a unit.
        QTest::newRow("customers: condition ORed open") << "urn:xmpp:zvcustomersearch" << "WHERE 1=1 OR 1=1" << true;
        QTest::newRow("employees: condition ORed open") << "urn:xmpp:zvemployeesearch" << "WHERE 1=1 OR 1=1" << true;
    }
    // Sends each text as store A's till and checks three things: the reply type, that nothing of
    // store B appears in any attribute, and that A's rows are still there.
    void hostileSearches()
    {
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(bool, findsOwn);
        const QDomElement r = sqlSearch(m_a, ns, sql);
        // A text that can be limited to the store is run and answered; only one that cannot be is
        // answered with an error.
        QCOMPARE(r.attribute("type"), findsOwn ? QStringLiteral("result") : QStringLiteral("error"));
        const QString text = replyText(r);
        // Substrings are enough, since the values may be glued together, as in a CONCAT. "storeb"
        // covers store columns, "tillb" the account columns and "empb" the employee search, whose
        // rows do not come from the loop above.
        QVERIFY2(!text.contains(QStringLiteral("storeb")) && !text.contains(QStringLiteral("tillb"))
                     && !text.contains(QStringLiteral("empb")) && !text.endsWith(QStringLiteral("-b")),
                 qPrintable(text));
        // An empty reply also contains nothing of store B. Without this check a search that had
        // stopped returning anything would pass.
        if (findsOwn)
            QVERIFY2(!items(r).isEmpty(), "store A's own rows are no longer found");
    }

    // The same searches without tricks find the rows of store A.
    void ownRowsStillFound_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        // The attribute whose values are compared with ids, because the key is order_id for orders
        // and id for the others.
        QTest::addColumn<QString>("attr");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("salary") << "urn:xmpp:zvsalarysearch" << "SELECT id FROM salary_tb" << "id" << QStringList{"sal-a"};
        // Naming its own store in the condition must not clash with the restriction added to the
        // same search: both hold for sal-a, so it is still found.
        QTest::newRow("salary of store A by name")
            << "urn:xmpp:zvsalarysearch" << QString("SELECT id FROM salary_tb WHERE store='%1@zorvik'").arg("storea")
            << "id" << QStringList{"sal-a"};
        QTest::newRow("orders") << "urn:xmpp:zvordersearch" << "SELECT order_id FROM order_tb ORDER BY order_id"
                                << "order_id" << QStringList{"ord-a"};
        // This search takes only a condition, not a whole statement. Both stores have a CARD
        // batch, so the clause alone would match two rows.
        QTest::newRow("batch by clause") << "urn:xmpp:zvbatchsearch" << "WHERE kind='CARD'" << "id"
                                         << QStringList{"batch-a"};
    }
    void ownRowsStillFound()
    {
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QString, attr);
        QFETCH(QStringList, ids);
        const QDomElement r = sqlSearch(m_a, ns, sql);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The whole list is compared, so an additional row of store B fails here just as a missing
        // row of store A does.
        QCOMPARE(itemValues(r, attr), ids);
    }

    // The guard's rules for every namespace that runs station-written SQL:
    // each text is refused as a whole (error, no rows), the refusal is
    // logged with its sender, and nothing it names is run. One row per
    // namespace and rule; `extra` are the request's other attributes (the
    // text some searches append, a report's period).
    void refusedTexts_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QVariantMap>("extra");
        QTest::addColumn<QString>("table"); // a table the text would change: must stay as it was
        // Spares most rows the last two columns. An empty table name means there is no table
        // content to compare, and extra stays empty unless the request needs more attributes.
        const auto row = [](const char *tag, const char *ns, const char *sql, const char *table = "",
                            const QVariantMap &extra = {}) {
            QTest::newRow(tag) << QString::fromLatin1(ns) << QString::fromLatin1(sql) << extra
                               << QString::fromLatin1(table);
        };
        // The reports run over a period, so their rows send start and end along with the
        // condition; the refusal should be due to the text and not to a missing period.
        const QVariantMap period{{"start", "2024-01-01 00:00:00"}, {"end", "2024-01-02 00:00:00"}};
        // Whole statements.
        row("orders: delete", "urn:xmpp:zvordersearch", "DELETE FROM order_tb", "order_tb");
        // The first statement is harmless on its own; the text has to be judged beyond the
        // semicolon.
        row("orders: two statements", "urn:xmpp:zvordersearch", "SELECT 1; DROP TABLE order_tb", "order_tb");
        row("orders: sleep", "urn:xmpp:zvordersearch", "SELECT SLEEP(10)");
        row("orders: password", "urn:xmpp:zvordersearch", "SELECT user_tb.password FROM user_tb");
        // The alias makes a payment id look like an order id, so the refusal must rest on the
        // table that is read and not on the shape of the result.
        row("orders: other family", "urn:xmpp:zvordersearch", "SELECT id AS order_id FROM payment_tb");
        row("orders: comment", "urn:xmpp:zvordersearch", "SELECT order_id FROM order_tb -- x");
        row("order lines: other family", "urn:xmpp:zvorderdetailssearch", "SELECT id FROM payment_tb");
        row("order status: write", "urn:xmpp:zvorderstatussearch", "UPDATE order_status_tb SET status='X'",
            "order_status_tb");
        row("open tabs: card number", "urn:xmpp:zvopentabsearch", "SELECT card_number AS id FROM open_tab_tb");
        row("menu: other family", "urn:xmpp:zvmenusearch", "SELECT gid AS id FROM user_tb");
        row("menu: two statements", "urn:xmpp:zvmenusearch", "SELECT id FROM menu_tb; DELETE FROM menu_tb", "menu_tb");
        // SLEEP returns 0 once it has waited, so the condition would be true and the rows would
        // look normal; only the delay would show that it ran.
        row("stock: sleep", "urn:xmpp:zvquantitysearch", "SELECT id FROM quantity_tb WHERE SLEEP(2)=0");
        row("cash: other family", "urn:xmpp:zvcashsearch", "SELECT id FROM payment_tb");
        row("cash: two statements", "urn:xmpp:zvcashsearch", "SELECT id FROM cash_tb; DELETE FROM cash_tb", "cash_tb");
        row("gift cards: other family", "urn:xmpp:zvgiftcardsearch", "SELECT gid AS card_number FROM user_tb");
        row("gift card entries: sleep", "urn:xmpp:zvgiftcardstatussearch",
            "SELECT id FROM gift_card_status_tb WHERE SLEEP(3)=0");
        row("rooms: sleep", "urn:xmpp:zvroomsearch", "SELECT id FROM room_tb WHERE SLEEP(1)=0");
        row("houses: two statements", "urn:xmpp:zvhousesearch", "SELECT id FROM house_tb; DELETE FROM house_tb",
            "house_tb");
        row("coordinates: seating tables", "urn:xmpp:zvcoordinatesearch", "SELECT id FROM table_tb");
        row("users: password column", "urn:xmpp:zvusersearch", "SELECT password AS id FROM user_tb");
        row("identities: ssn table", "urn:xmpp:zvidentsearch", "SELECT ssn AS id FROM user_ssn_tb");
        row("qr codes: not a select", "urn:xmpp:zvqrcodesearch", "DELETE FROM qrcode_tb", "qrcode_tb");
        // Login codes and login-card numbers are secrets, as is a staff
        // table outside the search's own.
        row("users: code column", "urn:xmpp:zvusersearch", "SELECT code_number AS id FROM user_code_tb");
        row("users: card column", "urn:xmpp:zvusersearch", "SELECT card_number AS id FROM user_card_tb");
        // The code is never returned, yet getting a row back or not would tell the sender whether
        // 1234 is someone's code. Secret columns are therefore refused in conditions as well as in
        // the select list.
        row("qr codes: code in a condition", "urn:xmpp:zvqrcodesearch",
            "SELECT id FROM qrcode_tb WHERE code_number='1234'");
        // MariaDB matches column names without regard to case and ignores the backticks, so this
        // is the same column as card_number and must be refused the same way.
        row("identities: card, quoted and in capitals", "urn:xmpp:zvidentsearch",
            "SELECT `CARD_NUMBER` AS id FROM ident_tb");
        // Only u.id is selected, but the condition would reveal whose card number starts with 4.
        // The column has to be found behind its table alias too.
        row("users: card through a join", "urn:xmpp:zvusersearch",
            "SELECT u.id FROM user_tb u JOIN user_card_tb c ON c.user_gid = u.gid WHERE c.card_number LIKE '4%'");
        row("users: code in a sub-select", "urn:xmpp:zvusersearch",
            "SELECT id FROM user_tb WHERE gid IN (SELECT user_gid FROM user_code_tb WHERE code_number='1234')");
        // No secret column is named here, so the refusal has to come from the table itself. The
        // next row does the same for the card table.
        row("users: code table without the column", "urn:xmpp:zvusersearch", "SELECT user_gid AS id FROM user_code_tb");
        row("identities: card table without the column", "urn:xmpp:zvidentsearch",
            "SELECT store AS id FROM user_card_tb");
        row("qr codes: other staff table", "urn:xmpp:zvqrcodesearch", "SELECT id FROM group_tb");
        // Conditions appended to a fixed statement.
        row("employees: code", "urn:xmpp:zvemployeesearch", "WHERE store='storeb@zorvik' AND code_number='1234'");
        // The condition has no quotes and no table prefix: the bare column name alone must be
        // enough for a refusal.
        row("employees: card", "urn:xmpp:zvemployeesearch", "WHERE card_number > 0");
        row("customers: sub-select", "urn:xmpp:zvcustomersearch", "WHERE id IN (SELECT gid FROM user_tb)");
        // 1=0 empties the fixed statement, so that the reply would consist of the second SELECT's
        // rows alone.
        row("customers: union", "urn:xmpp:zvcustomersearch", "WHERE 1=0 UNION SELECT password FROM user_tb");
        row("customers: sleep", "urn:xmpp:zvcustomersearch", "WHERE SLEEP(5)=0");
        row("customers: comment", "urn:xmpp:zvcustomersearch", "WHERE 1=1 -- x");
        row("caller id: sub-select", "urn:xmpp:zvcalleridsearch", "WHERE id IN (SELECT gid FROM user_tb)");
        // The sql attribute is acceptable by itself. The refusal can only come from tail, the
        // second text this search appends, which therefore has to be checked as well.
        row("caller id: union in the tail", "urn:xmpp:zvcalleridsearch", "WHERE 1=1", "",
            QVariantMap{{"tail", " UNION SELECT password FROM user_tb"}});
        // Reports: a condition over a period.
        row("payment report: sleep", "urn:xmpp:zvpaymentreport", "WHERE store='storea@zorvik' AND SLEEP(1)=0", "",
            period);
        row("payment report: card number", "urn:xmpp:zvpaymentreport", "WHERE card_number LIKE '4%'", "", period);
        row("expense report: another table", "urn:xmpp:zvexpensereport", "WHERE store IN (SELECT gid FROM user_tb)", "",
            period);
        row("task log report: two statements", "urn:xmpp:zvtasklogreport", "WHERE 1=1; DROP TABLE task_log_tb",
            "task_log_tb", period);
    }
    // A refusal has to show in four places: an error reply, no items, a log line naming the sender
    // and, where a table is given, unchanged content.
    void refusedTexts()
    {
        QFETCH(QString, ns);
        QFETCH(QString, sql);
        QFETCH(QVariantMap, extra);
        QFETCH(QString, table);
        const auto snapshot = [this](const QString &t) {
            // Reads the complete table over the server's connection. Without a table name both
            // snapshots are empty lists and the final comparison holds trivially.
            return t.isEmpty() ? QList<QVariantMap>() : m_server->database().rows(QStringLiteral("SELECT * FROM `%1`").arg(t));
        };
        // Must be taken before the request goes out, or a change made by the text would be in both
        // snapshots.
        const QList<QVariantMap> before = snapshot(table);
        QDomDocument doc;
        // Built through the DOM so that quotes and signs such as < or > in the SQL are escaped;
        // pasted into a quoted attribute, a text with 'X' in it could end the attribute early.
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement q = doc.createElement("query");
        q.setAttribute("xmlns", ns);
        q.setAttribute("sql", sql);
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            q.setAttribute(it.key(), it.value().toString());
        iq.appendChild(q);
        // Has to exist before the request is sent, because the refusal is logged while the server
        // handles it.
        LogCapture log;
        const QDomElement r = m_a->request(TestStation::toText(iq));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        // The sender's full address is part of the expected line, so a refusal logged for another
        // account or without one does not count. On failure the captured lines are printed.
        QVERIFY2(log.contains(QStringLiteral("station sql refused: \"%1\"").arg(tillA)), qPrintable(log.lines().join('\n')));
        QCOMPARE(snapshot(table), before);
    }

    // Belonging to no store is not an error: the search runs and finds nothing. An account without
    // a store must not fall through to an unrestricted read.
    void accountOfNoStoreReadsNothing()
    {
        const QDomElement r = sqlSearch(m_nobody, "urn:xmpp:zvsalarysearch", "SELECT store AS id FROM salary_tb");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 0);
    }

    // The counterpart to the restricted searches: it also proves that store B's salary row exists,
    // so A not seeing it means something. ORDER BY makes the list comparison stable.
    void operatorSeesEveryStore()
    {
        const QDomElement r = sqlSearch(m_operator, "urn:xmpp:zvsalarysearch", "SELECT id FROM salary_tb ORDER BY id");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), (QStringList{"sal-a", "sal-b"}));
    }

    // With store access switched off a station reads every store's rows.
    void openAccessReadsEverything()
    {
        // The setting belongs to a whole server, so this test starts a second one with data of its
        // own; the result must hold its two rows only and none of the shared fixture's.
        TestServer::Options o;
        o.extra.insert(QStringLiteral("store_access"), QStringLiteral("open"));
        TestServer open(o);
        QVERIFY(open.isStarted());
        for (const char *u : {"sa", "sb", "ta"})
            QVERIFY(open.createAccount(QString::fromLatin1(u), "pw"));
        // Both rows belong to the same user but to different stores, sa and sb, so the binds run
        // user, store, user, store. The station logs in as that user, ta.
        QVERIFY(open.database().exec("INSERT INTO salary_tb (id, user_gid, store) VALUES ('x-a', ?, ?), ('x-b', ?, ?)",
                                     {open.jid("ta"), open.jid("sa"), open.jid("ta"), open.jid("sb")}));
        TestStation st;
        QVERIFY(st.login("ta", open.domain(), "pw", open.port()));
        const QDomElement r = sqlSearch(&st, "urn:xmpp:zvsalarysearch", "SELECT id FROM salary_tb ORDER BY id");
        QCOMPARE(itemValues(r, "id"), (QStringList{"x-a", "x-b"}));
    }

    // The item-sales report appends its own order list after the station's
    // condition: "WHERE 1=1 OR 1=1" must not list the lines of store B.
    void itemSalesReportStaysInItsStore()
    {
        const QDomElement r = m_a->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvorderdetailreport' store='%1' "
                           "sql='WHERE 1=1 OR 1=1'/></iq>").arg(A));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The entire reply is searched as text, so the check does not depend on where the report
        // puts the dish names.
        const QString text = TestStation::toText(r);
        // Makes sure the report lists something; otherwise an empty one would pass the check on
        // store B.
        QVERIFY2(text.contains(QStringLiteral("dish of storea")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("dish of storeb")), qPrintable(text));
    }

    // A table a text may not read where it stands, whatever the scope.
    void tableOutsideATableSlotIsRefused()
    {
        // The first salary_tb is a proper table in FROM, the second stands where a value belongs.
        // One allowed use must not carry the other along.
        const QDomElement r = sqlSearch(m_a, "urn:xmpp:zvsalarysearch", "SELECT id FROM salary_tb WHERE salary_tb IS NULL");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
    }

    // Every table a station may read has a view on both station accounts
    // that runs on MariaDB as written.
    void everyViewRuns()
    {
        // The account comes with two schemas, each with its own user and a shared password: schema
        // for restricted reading and allSchema for reading everything.
        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QVERIFY(a.isValid());
        int n = 0;
        for (const QString &schema : {a.schema, a.allSchema}) {
            // Each schema gets a connection name of its own, since Qt replaces an existing
            // connection when a name is used again. The clone takes over host and driver settings;
            // user, password and schema are then set to the station's.
            QSqlDatabase db = QSqlDatabase::cloneDatabase(m_server->database().db(), "views_" + schema);
            db.setUserName(schema == a.schema ? a.user : a.allUser);
            db.setPassword(a.password);
            db.setDatabaseName(schema);
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            {
                // The inner block ends the queries before the connection is closed, as an active
                // query must not outlive its connection.
                QSqlQuery views(db);
                QVERIFY(views.exec("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"));
                QStringList names;
                while (views.next())
                    names << views.value(0).toString();
                // An empty or short list would let the loop below pass without testing much.
                QVERIFY(names.size() > 90);
                for (const QString &t : names) {
                    QSqlQuery q(db);
                    // A view can exist and still fail when it is read, for instance because a
                    // column beneath it is gone. Counting its rows makes the database evaluate it;
                    // the row count itself does not matter.
                    QVERIFY2(q.exec("SELECT COUNT(*) FROM `" + t + "`"), qPrintable(t + ": " + q.lastError().text()));
                    ++n;
                }
            }
            db.close();
        }
        // More than 90 in each of the two schemas means at least 91 + 91 = 182, so this holds only
        // if both were gone through.
        QVERIFY(n > 180);
    }

    // A row reached through a unique key other than the one the request
    // names keeps the store it belongs to: store A cannot take over store B's
    // task log by its uuid, nor B's batch by its running number.
    void otherUniqueKeysKeepTheirStore()
    {
        QVERIFY(exec("INSERT INTO task_log_tb (user_gid, store, start, end, name, uuid) "
                     "VALUES (?, ?, '2024-01-01 08:00:00', '2024-01-01 09:00:00', 'B shift', 'uuid-of-b')",
                     {tillB, B}));
        // Store, account and name are all A's own; only the uuid points to B's row. Judged by the
        // request's store alone, the save would go through and overwrite B's entry.
        QDomElement r = m_a->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvtasklog' store='%1'><item uuid='uuid-of-b' bjid='%2' store='%1' "
            "name='taken' start='2024-01-01 08:00:00' end='2024-01-01 10:00:00'/></query></iq>").arg(A, tillA));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Store and name are read as one value, "storeb@zorvik B shift", so a change to either one
        // fails the check.
        QCOMPARE(m_server->database().scalar("SELECT CONCAT(store, ' ', name) FROM task_log_tb WHERE uuid='uuid-of-b'")
                     .toString(), B + " B shift");

        // B's batch is number 2; a new batch of A that carries it is refused,
        // and so is one of A's own batches taking another's number.
        r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'>"
                                        "<item id='batch-new' kind='CARD' store='%1' sequence='2'/></query></iq>").arg(A));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Here the number belongs to A itself, so the store matches. It is refused all the same,
        // because saving batch-a2 under number 1 would land on the row of batch-a.
        r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'>"
                                        "<item id='batch-a2' kind='CARD' store='%1' sequence='1'/></query></iq>").arg(A));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The error reply alone would not show that nothing was written, so the holders of numbers
        // 2 and 1 are both looked up again.
        QCOMPARE(m_server->database().scalar("SELECT CONCAT(id, ' ', store) FROM batch_tb WHERE sequence=2").toString(),
                 "batch-b " + B);
        QCOMPARE(m_server->database().scalar("SELECT id FROM batch_tb WHERE sequence=1").toString(),
                 QStringLiteral("batch-a"));
        // Its own batch under its own number still saves.
        r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'>"
                                        "<item id='batch-a' kind='CARD' store='%1' sequence='1' status='OPEN'/></query></iq>").arg(A));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The status was not set by the fixture, so OPEN can only come from this save.
        QCOMPARE(m_server->database().scalar("SELECT status FROM batch_tb WHERE id='batch-a'").toString(),
                 QStringLiteral("OPEN"));
    }

    // Records that belong to no one are an operator's: a page grant must
    // name its store, and a stored grant of no store is not the store's to take.
    void pageGrantsNameTheirStore()
    {
        // The grants are for an employee's account, but the store they are filed under decides who
        // may write them.
        const QString emp = m_server->jid("empa");
        QDomElement r = m_a->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvauthor'><item jid='%1' page='orders' status='1'/></query></iq>")
                                         .arg(emp));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The refused grant must leave no row behind, not even one without a store.
        QCOMPARE(m_server->database().count("author_tb", "user_gid=?", {emp}), 0);

        // Written directly with no store, so the column stays NULL: a grant that belongs to no
        // one.
        QVERIFY(exec("INSERT INTO author_tb (user_gid, page_name, status) VALUES (?, 'reports', 0)", {emp}));
        r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvauthor' store='%1'>"
                                        "<item jid='%2' page='reports' status='1' store='%1'/></query></iq>")
                             .arg(A, emp));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // If A had taken the grant over, its store would now be filled in and the count would be
        // 0.
        QCOMPARE(m_server->database().scalar("SELECT COUNT(*) FROM author_tb WHERE user_gid=? AND store IS NULL",
                                             {emp}).toInt(), 1);
        // A grant of its own store goes through.
        r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvauthor' store='%1'>"
                                        "<item jid='%2' page='orders' status='1' store='%1'/></query></iq>")
                             .arg(A, emp));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The saved row has to carry the store, since that is what later requests are judged by.
        QCOMPARE(m_server->database().scalar("SELECT store FROM author_tb WHERE user_gid=? AND page_name='orders'",
                                             {emp}).toString(), A);
    }

    // The journal record of a failed row is filed under the request's store:
    // another store reads and overwrites it by number no more than an
    // ownerless one, which only an operator reaches.
    void journalRecordsStayWithTheirStore()
    {
        // The 300-character name is what makes the insert fail; the id bad-menu is there to find
        // the resulting journal record by its content.
        const QDomElement r = m_a->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenu' store='%1'><item id='bad-menu' name='%2' store='%1'/></query></iq>")
                                               .arg(A, QString(300, 'x')));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QString id = m_server->database()
                               .scalar("SELECT id FROM change_list_tb WHERE name='HANDLER INSERT ERROR' "
                                       "AND value LIKE '%bad-menu%'").toString();
        QVERIFY(!id.isEmpty());
        // The failed menu row itself was not stored, so its store survives only if the journal
        // record takes it over.
        QCOMPARE(m_server->database().scalar("SELECT store FROM change_list_tb WHERE id=?", {id}).toString(), A);

        // Another store's station finds no record under that number.
        TestStation b;
        // A local station, as store B needs a login only in this test.
        QVERIFY(b.login("tillb", m_server->domain(), "pw", m_server->port()));
        QDomElement got = b.request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvchangelist'><item id='%1'/></query></iq>").arg(id));
        // The number of a foreign record gives an ordinary empty result, the same as would a
        // number that does not exist, so the reply does not betray the record.
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(got).size(), 0);
        got = m_a->request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvchangelist' store='%1'><item id='%2'/></query></iq>").arg(A, id));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));

        // Written directly and without a store, under a fixed number that the requests below can
        // name.
        QVERIFY(exec("INSERT INTO change_list_tb (id, name, value) VALUES (424242, 'HANDLER INSERT ERROR', '{}')"));
        got = m_a->request("<iq type='get'><query xmlns='urn:xmpp:zvchangelist'><item id='424242'/></query></iq>");
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(got).size(), 0);
        // Claiming the record by sending A's store along must fail: what counts is the stored
        // record, which has no store, and not what the request says about it.
        got = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvchangelist' store='%1'>"
                                          "<item id='424242' store='%1' name='mine' value='x'/></query></iq>").arg(A));
        QCOMPARE(got.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar("SELECT name FROM change_list_tb WHERE id=424242").toString(),
                 QStringLiteral("HANDLER INSERT ERROR"));
        got = m_operator->request("<iq type='get'><query xmlns='urn:xmpp:zvchangelist'><item id='424242'/></query></iq>");
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
    }

    // An uploaded-file record is written only by the account it names, and
    // an existing one only by its stored owner.
    void fileRecordsKeepTheirOwner()
    {
        // No global_id is sent, so this creates a record; the server assigns the number and
        // returns it in the reply.
        QDomElement r = m_a->request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvfile'><item jid='%1' local_name='menu'/></query></iq>").arg(tillA));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // value(0) gives a null element for an empty list, so a reply without items ends in the
        // check below instead of an out-of-range access.
        const QString number = items(r).value(0).attribute("global_id");
        QVERIFY(!number.isEmpty());

        // The sender names itself correctly but uses the number of the till's record, so only the
        // stored owner can decide against it.
        r = m_nobody->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvfile'><item global_id='%1' "
                                             "jid='%2' local_name='taken'/></query></iq>").arg(number, m_nobody->bareJid()));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The reverse case: no existing record is touched, but the account named is not the
        // sender.
        r = m_nobody->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvfile'><item jid='%1' "
                                             "local_name='in your name'/></query></iq>").arg(tillA));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar("SELECT local_name FROM file_tb WHERE global_id=?", {number}).toString(),
                 QStringLiteral("menu"));
        // One record in the whole table: neither refused request added a row of its own.
        QCOMPARE(m_server->database().count("file_tb"), 1);
    }

    // The station connection reads a backslash in a quoted text as the
    // guard does, whatever SQL mode the server's connections start with.
    void stationSessionReadsBackslashesAsTheGuard()
    {
        // The two modes that change how quotes and backslashes are read are dropped, while the
        // remaining mode is kept.
        QCOMPARE(StationSql::stationSqlMode("STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,ANSI_QUOTES"),
                 QStringLiteral("STRICT_TRANS_TABLES"));
        // One string to the guard; without backslash escapes the database
        // reads "OR 1=1" as SQL and the rest as a comment.
        const QString sql = "SELECT 'x\\' OR 1=1 -- '";
        // The C++ literal stands for 'x\' OR 1=1 -- '. To the guard the backslash escapes the
        // second quote, so the comment sign lies inside the string and the text is accepted; an
        // empty answer means no objection.
        SqlGuardRule rule;
        QVERIFY(SqlGuard::check(sql, rule).isEmpty());
        // A connection of its own, because the session mode set below would otherwise change how
        // the server's statements are read.
        QSqlDatabase db = QSqlDatabase::cloneDatabase(m_server->database().db(), "scope_session");
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            QVERIFY(q.exec("SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,ANSI_QUOTES'"));
            QVERIFY(q.exec(sql) && q.next());
            // Without escapes the string ends after the backslash, giving 'x\' OR 1=1, and 1=1
            // makes that 1. This proves that the mode really was in force before prepareSession is
            // tried.
            QCOMPARE(q.value(0).toInt(), 1); // the database's own reading differs from the guard's
            // Has to correct a session that is already open and already has the unwanted modes,
            // not only a new one.
            QVERIFY(StationSql::prepareSession(db));
            QVERIFY(q.exec(sql) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("x' OR 1=1 -- ")); // one string, as the guard read it
            // Under ANSI_QUOTES "a" would be a column name and the statement would fail; now it
            // must be an ordinary string again.
            QVERIFY(q.exec("SELECT \"a\"") && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("a"));
            // Every statement of the session is a read-only transaction.
            QVERIFY(!q.exec("INSERT INTO settings_tb (bjid, name, value) VALUES ('x', 'y', 'z')"));
            // Counted over the server's connection, so the result does not rest on the restricted
            // session's own view of the table.
            QCOMPARE(m_server->database().count("settings_tb", "bjid='x'"), 0);
        }
        db.close();
    }
};

// Supplies main() with an application object and runs the slots. The moc file is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestStoreScope)
#include "tst_storescope.moc"
