// A customer that agreed to two stores, A and B: each store's stations
// reach its records (coupons, QR codes, identities, coordinates, caller
// ids, settings). A record one of them made stays that store's: the other
// store's write of its key, in any spelling the database takes for it, is
// refused as a row of another store is, and nothing is stored or sent.
// The making store's stations, its members (a manager of both stores
// too), the customer itself and the operators change it as before. A
// record stored before the server kept its makers, and one the customer
// made itself, is no store's: every store that reaches the customer
// changes it, as before.
#include <QtTest>

#include "atonce.h"
#include "database/zvownernames.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// One kind of record. In `set`: {K} the key, {C} the customer as the
// writer spells it, {V} a value, {ST} a status, {S} the query's store.
struct Kind
{
    const char *set;
    const char *table;
    const char *valueColumn;
    const char *statusColumn; // none for settings
    bool pushed;              // a set goes to the stations of the query's store
};

const QMap<QString, Kind> &kinds()
{
    static const QMap<QString, Kind> m = {
        {"coupon",
         {"<query xmlns='urn:xmpp:zvcoupon'><item id='{K}' bjid='{C}' quantity_id='{V}' status='{ST}'/></query>",
          "coupon_tb", "quantity_id", "status", false}},
        {"qr code",
         {"<query xmlns='urn:xmpp:zvqrcode'><item id='{K}' bjid='{C}' prop='{V}' status='{ST}'/></query>", "qrcode_tb",
          "prop", "status", false}},
        {"identity",
         {"<query xmlns='urn:xmpp:zvident'><item id='{K}' bjid='{C}' ident='{V}' kind='K' status='{ST}'/></query>",
          "ident_tb", "ident", "status", false}},
        {"coordinate",
         {"<query xmlns='urn:xmpp:zvcoordinate'><item id='{K}' bjid='{C}' kind='{V}' status='{ST}'/></query>",
          "coordinate_tb", "kind", "status", false}},
        {"caller id",
         {"<query xmlns='urn:xmpp:zvcallerid' store='{S}'><item id='{K}' status='{ST}' bjid='{C}' number='{V}'/></query>",
          "callerid_tb", "number", "status", true}},
        {"setting",
         {"<query xmlns='urn:xmpp:zvsettings'><item bjid='{C}' name='{K}' value='{V}'/></query>", "settings_tb",
          "value", "", false}},
    };
    return m;
}
} // namespace

class TestSharedCustomer : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_a; // tills of store A
    QList<TestStation *> m_b; // tills of store B
    TestStation *m_manager = nullptr; // an employee of both stores
    TestStation *m_customer = nullptr;
    TestStation *m_op = nullptr;
    QString m_sa, m_sb, m_cust;
    int m_keys = 0;

    QString jid(const QString &user) const { return m_stores.server()->jid(user); }

    QString newKey() { return QStringLiteral("k%1").arg(++m_keys); }

    QString setText(const Kind &k, const QString &key, const QString &person, const QString &value,
                    const QString &status, const QString &store) const
    {
        QString t = QStringLiteral("<iq type='set'>%1</iq>").arg(QLatin1String(k.set));
        t.replace(QLatin1String("{K}"), key);
        t.replace(QLatin1String("{C}"), person);
        t.replace(QLatin1String("{V}"), value);
        t.replace(QLatin1String("{ST}"), status);
        t.replace(QLatin1String("{S}"), store);
        return t;
    }
    // The stored rows of the record under `key`, as the database compares keys.
    QList<QVariantMap> stored(const Kind &k, const QString &key)
    {
        if (QLatin1String(k.table) == QLatin1String("settings_tb"))
            return m_server->database().rows(QStringLiteral("SELECT * FROM settings_tb WHERE bjid = ? AND name = ?"),
                                             {m_cust, key});
        return m_server->database().rows(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(QLatin1String(k.table)),
                                         {key});
    }
    // The stores recorded as the makers of the record under `key`.
    QStringList makers(const Kind &k, const QString &key)
    {
        const bool isSetting = QLatin1String(k.table) == QLatin1String("settings_tb");
        QStringList out;
        for (const QVariantMap &r : m_server->database().rows(
                 QStringLiteral("SELECT store FROM person_record_maker_tb WHERE record_table = ? AND record_key = ? "
                                "AND record_name = ? ORDER BY store"),
                 {QLatin1String(k.table), isSetting ? m_cust : key, isSetting ? key : QString("")}))
            out << r.value("store").toString();
        return out;
    }
    QList<TestStation *> everyone() const
    {
        return m_a + m_b + QList<TestStation *>{m_manager, m_customer, m_op};
    }
    void clearAll()
    {
        for (TestStation *st : everyone())
            st->clear();
    }

private Q_SLOTS:
    void initTestCase()
    {
        TestStation *a[4] = {};
        TestStation *b[4] = {};
        StoreTills::Plan plan;
        plan.operators({"op"})
            .accounts({"op", "mgr", "cust"})
            .store("sa", {"ta1", "ta2", "ta3", "ta4"})
            .store("sb", {"tb1", "tb2", "tb3", "tb4"})
            .employees("sa", {"mgr"})
            .employees("sb", {"mgr"});
        QList<QPair<TestStation **, QString>> logins;
        for (int i = 0; i < 4; ++i)
            logins << qMakePair(&a[i], QStringLiteral("ta%1").arg(i + 1))
                   << qMakePair(&b[i], QStringLiteral("tb%1").arg(i + 1));
        logins << qMakePair(&m_manager, QStringLiteral("mgr")) << qMakePair(&m_customer, QStringLiteral("cust"))
               << qMakePair(&m_op, QStringLiteral("op"));
        m_server = m_stores.start(plan.logins(logins));
        if (!m_server)
            return;
        for (int i = 0; i < 4; ++i) {
            m_a << a[i];
            m_b << b[i];
        }
        m_sa = jid("sa");
        m_sb = jid("sb");
        m_cust = jid("cust");
        // The customer is a customer of both stores, and agreed to each.
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO customer_tb (id, bjid, store) VALUES ('cust-a', ?, ?), ('cust-b', ?, ?)",
                        {m_cust, m_sa, m_cust, m_sb}));
        QVERIFY(db.exec("INSERT INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?), (?, ?, ?)",
                        {m_cust, m_sa, m_cust, m_cust, m_sb, m_cust}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    // B's till makes a record for the customer; then one writer sends the
    // same key with other values (or status DELETE). Another store's till
    // is refused, in whatever spelling it names the key and the customer:
    // the record stays as B made it, and no station is told anything. B's
    // other till, a manager of both stores, the customer and an operator
    // change it; a caller id goes to the stations of the store it names.
    void madeByOneStoreStaysItsOwn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("changes");
        struct Writer
        {
            const char *name;
            bool changes;
        };
        const QList<Writer> writers = {{"A's till", false},
                                       {"A's till, status DELETE", false},
                                       {"A's till, another spelling", false},
                                       {"B's other till", true},
                                       {"a manager of both stores", true},
                                       {"the customer", true},
                                       {"an operator", true}};
        for (auto it = kinds().cbegin(); it != kinds().cend(); ++it)
            for (const Writer &w : writers)
                // (An operator writes no caller id of a store it is not in.)
                if (!(it->pushed && QLatin1String(w.name) == QLatin1String("an operator")))
                    QTest::newRow(qPrintable(it.key() + QStringLiteral(", ") + QLatin1String(w.name)))
                        << it.key() << QString::fromLatin1(w.name) << w.changes;
    }
    void madeByOneStoreStaysItsOwn()
    {
        QFETCH(QString, kind);
        QFETCH(QString, writer);
        QFETCH(bool, changes);
        const Kind k = kinds().value(kind);
        const QString key = newKey();
        const bool isSetting = QLatin1String(k.table) == QLatin1String("settings_tb");

        // B's till makes it.
        const QDomElement made = m_b.at(0)->request(setText(k, key, m_cust, "by-b", "ON", m_sb));
        QVERIFY2(made.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(made)));
        QCOMPARE(stored(k, key).size(), 1);
        clearAll();

        // The writer's request.
        TestStation *from = m_a.at(0);
        QString sentKey = key;
        QString person = m_cust;
        QString value = QStringLiteral("by-writer");
        QString status = QStringLiteral("ON");
        QString store = m_sa;
        if (writer == QLatin1String("A's till, status DELETE")) {
            value = QStringLiteral("by-b");
            status = QStringLiteral("DELETE");
        } else if (writer == QLatin1String("A's till, another spelling")) {
            sentKey = key.toUpper() + QLatin1Char(' ');
            person = m_cust.toUpper() + QStringLiteral("/phone");
        } else if (writer == QLatin1String("B's other till")) {
            from = m_b.at(1);
            store = m_sb;
        } else if (writer == QLatin1String("a manager of both stores")) {
            from = m_manager;
            store = m_sb;
        } else if (writer == QLatin1String("the customer")) {
            from = m_customer;
            store = m_cust;
        } else if (writer == QLatin1String("an operator")) {
            from = m_op;
            store = m_sb;
        }
        const QDomElement answer = from->request(setText(k, sentKey, person, value, status, store));
        const QString text = TestStation::toText(answer);

        // The answer, and the stored record: one, as B made it or as written.
        const QList<QVariantMap> rows = stored(k, key);
        QCOMPARE(rows.size(), 1);
        if (changes) {
            QVERIFY2(answer.attribute("type") == QLatin1String("result"), qPrintable(text));
            QCOMPARE(rows.first().value(k.valueColumn).toString(), value);
        } else {
            QVERIFY2(answer.attribute("type") == QLatin1String("error"), qPrintable(text));
            QVERIFY2(zvstanza::errorCondition(answer) == QLatin1String("forbidden"), qPrintable(text));
            QVERIFY2(zvstanza::errorText(answer).contains(QLatin1String("another store made")), qPrintable(text));
            // Which store made it stays unsaid.
            QVERIFY2(!text.contains(m_sb), qPrintable(text));
            QCOMPARE(rows.first().value(k.valueColumn).toString(), QStringLiteral("by-b"));
            if (*k.statusColumn)
                QCOMPARE(rows.first().value(k.statusColumn).toString(), QStringLiteral("ON"));
            if (isSetting)
                QCOMPARE(rows.first().value("name").toString(), key);
            else
                QCOMPARE(rows.first().value("id").toString(), key);
        }

        // What the other stations get: a caller id written goes to the
        // stations of the store it names, nothing else goes anywhere.
        const QList<TestStation *> storeStations = store == m_sa ? m_a : store == m_sb ? m_b : QList<TestStation *>();
        QTest::qWait(200);
        for (TestStation *st : everyone()) {
            if (st == from)
                continue;
            const bool gets = changes && k.pushed && storeStations.contains(st);
            if (!gets) {
                QVERIFY2(st->pending().isEmpty(), qPrintable(st->bareJid() + QStringLiteral(" got a copy")));
                continue;
            }
            QTRY_COMPARE(st->pending().size(), 1);
            const QList<QDomElement> got = st->takeAll();
            QCOMPARE(items(got.first()).size(), 1);
            QCOMPARE(items(got.first()).first().attribute("number"), value);
        }
    }

    // A set of three rows whose middle one is another store's record: that
    // row is refused, named by its place in the request; the other two are
    // stored, and the answer holds all three in order.
    void oneRowOfAnotherStoreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        for (auto it = kinds().cbegin(); it != kinds().cend(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key();
    }
    void oneRowOfAnotherStoreRefused()
    {
        QFETCH(QString, kind);
        const Kind k = kinds().value(kind);
        const bool isSetting = QLatin1String(k.table) == QLatin1String("settings_tb");
        const QString theirs = newKey();
        QVERIFY(m_b.at(0)->request(setText(k, theirs, m_cust, "by-b", "ON", m_sb)).attribute("type") == "result");
        const QStringList keys = {newKey(), theirs, newKey()};
        // One request of three rows: the query of the first, each row's item.
        QDomDocument doc;
        QVERIFY(doc.setContent(setText(k, keys.at(0), m_cust, "by-a", "ON", m_sa)));
        QDomElement query = doc.documentElement().firstChildElement();
        for (int i = 1; i < 3; ++i) {
            QDomDocument row;
            QVERIFY(row.setContent(setText(k, keys.at(i), m_cust, "by-a", "ON", m_sa)));
            query.appendChild(doc.importNode(row.documentElement().firstChildElement().firstChildElement(), true));
        }
        const QDomElement answer = m_a.at(0)->request(doc.toString(-1));
        const QString text = TestStation::toText(answer);
        QVERIFY2(answer.attribute("type") == QLatin1String("error"), qPrintable(text));
        QVERIFY2(zvstanza::errorCondition(answer) == QLatin1String("forbidden"), qPrintable(text));
        const QString named = isSetting ? QStringLiteral("row 2 (bjid=%1, name=%2)").arg(m_cust, theirs)
                                        : QStringLiteral("row 2 (id=%1)").arg(theirs);
        QVERIFY2(zvstanza::errorText(answer).contains(named), qPrintable(text));
        QCOMPARE(stored(k, keys.at(0)).value(0).value(k.valueColumn).toString(), QStringLiteral("by-a"));
        QCOMPARE(stored(k, theirs).value(0).value(k.valueColumn).toString(), QStringLiteral("by-b"));
        QCOMPARE(stored(k, keys.at(2)).value(0).value(k.valueColumn).toString(), QStringLiteral("by-a"));
        QCOMPARE(makers(k, keys.at(0)), QStringList{m_sa});
        clearAll();
    }

    // Four tills of each store write the same new key at once, round after
    // round: the store whose write stored it first made it. Its tills'
    // writes are answered and stored, the other store's are all refused;
    // the record holds a value of the making store's tills and has that
    // store alone for its maker.
    void oneStoreMakesAKeyWrittenAtOnce_data()
    {
        QTest::addColumn<QString>("kind");
        for (auto it = kinds().cbegin(); it != kinds().cend(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key();
    }
    void oneStoreMakesAKeyWrittenAtOnce()
    {
        QFETCH(QString, kind);
        const Kind k = kinds().value(kind);
        QMap<QString, int> won;
        for (int round = 0; round < 6; ++round) {
            const QString key = newKey();
            QList<QPair<TestStation *, QString>> requests;
            for (int i = 0; i < 4; ++i) {
                requests << qMakePair(m_a.at(i), setText(k, key, m_cust, QStringLiteral("a%1").arg(i), "ON", m_sa));
                requests << qMakePair(m_b.at(i), setText(k, key, m_cust, QStringLiteral("b%1").arg(i), "ON", m_sb));
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            // The store whose value the record holds made it.
            const QList<QVariantMap> rows = stored(k, key);
            QCOMPARE(rows.size(), 1);
            const QString value = rows.first().value(k.valueColumn).toString();
            const bool aMade = value.startsWith('a');
            QVERIFY2(aMade || value.startsWith('b'), qPrintable(value));
            ++won[aMade ? m_sa : m_sb];
            for (int i = 0; i < answers.size(); ++i) {
                const QString text = TestStation::toText(answers.at(i));
                const bool ofMaker = m_a.contains(requests.at(i).first) == aMade;
                if (ofMaker) {
                    QVERIFY2(answers.at(i).attribute("type") == QLatin1String("result"), qPrintable(text));
                } else {
                    QVERIFY2(answers.at(i).attribute("type") == QLatin1String("error"), qPrintable(text));
                    QVERIFY2(zvstanza::errorCondition(answers.at(i)) == QLatin1String("forbidden"), qPrintable(text));
                }
            }
            QCOMPARE(makers(k, key), QStringList{aMade ? m_sa : m_sb});
            clearAll();
        }
        qInfo("rounds made by A: %d, by B: %d", won.value(m_sa), won.value(m_sb));
    }

    // A record stored before the server kept who made it, and one the
    // customer made itself, are no store's: each store that reaches the
    // customer changes it, as before, and a change makes no store its
    // maker.
    void recordsOfNoStore_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("byCustomer");
        for (auto it = kinds().cbegin(); it != kinds().cend(); ++it) {
            QTest::newRow(qPrintable(it.key() + QStringLiteral(", stored before"))) << it.key() << false;
            QTest::newRow(qPrintable(it.key() + QStringLiteral(", made by the customer"))) << it.key() << true;
        }
    }
    void recordsOfNoStore()
    {
        QFETCH(QString, kind);
        QFETCH(bool, byCustomer);
        const Kind k = kinds().value(kind);
        const QString key = newKey();
        const QDomElement made = byCustomer ? m_customer->request(setText(k, key, m_cust, "by-c", "ON", m_cust))
                                            : m_b.at(0)->request(setText(k, key, m_cust, "by-b", "ON", m_sb));
        QVERIFY2(made.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(made)));
        if (!byCustomer) {
            // As an earlier version stored it: no maker known.
            QCOMPARE(makers(k, key), QStringList{m_sb});
            QVERIFY(m_server->database().exec(
                "DELETE FROM person_record_maker_tb WHERE record_table = ? AND (record_key = ? OR record_name = ?)",
                {QLatin1String(k.table), key, key}));
        }
        QCOMPARE(makers(k, key), QStringList());
        int n = 0;
        for (TestStation *writer : {m_a.at(0), m_b.at(1), m_a.at(1)}) {
            const QString value = QStringLiteral("w%1").arg(++n);
            const QDomElement r = writer->request(
                setText(k, key, m_cust, value, "ON", m_a.contains(writer) ? m_sa : m_sb));
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(stored(k, key).value(0).value(k.valueColumn).toString(), value);
        }
        QCOMPARE(makers(k, key), QStringList());
    }

    // What a manager of both stores makes is both stores': the tills of
    // each change it.
    void madeByAManagerOfBothStores_data()
    {
        QTest::addColumn<QString>("kind");
        for (auto it = kinds().cbegin(); it != kinds().cend(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key();
    }
    void madeByAManagerOfBothStores()
    {
        QFETCH(QString, kind);
        const Kind k = kinds().value(kind);
        const QString key = newKey();
        const QDomElement made = m_manager->request(setText(k, key, m_cust, "by-m", "ON", m_sa));
        QVERIFY2(made.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(made)));
        QCOMPARE(makers(k, key), (QStringList{m_sa, m_sb}));
        for (TestStation *till : {m_a.at(0), m_b.at(0)}) {
            const QString value = m_a.contains(till) ? QStringLiteral("by-a") : QStringLiteral("by-b");
            const QDomElement r = till->request(setText(k, key, m_cust, value, "ON", m_a.contains(till) ? m_sa : m_sb));
            QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
            QCOMPARE(stored(k, key).value(0).value(k.valueColumn).toString(), value);
        }
        clearAll();
    }

    // Who made a record is read by the record's key: the checks' look-up
    // uses the bookkeeping's primary key.
    void makersReadByTheirKey()
    {
        TestDatabase &db = m_server->database();
        // Many records of other stores beside the one read.
        QString values;
        for (int i = 0; i < 300; ++i)
            values += QStringLiteral("%1('coupon_tb', 'many%2', '', 'store%3')").arg(i ? ", " : "").arg(i).arg(i % 7);
        QVERIFY(db.exec(QStringLiteral("INSERT INTO person_record_maker_tb (record_table, record_key, record_name, store) "
                                       "VALUES %1").arg(values)));
        QVERIFY(db.exec("INSERT INTO coupon_tb (id, gid) VALUES ('many1', ?)", {m_cust}));
        QVERIFY(db.exec("INSERT INTO settings_tb (bjid, name, value) VALUES ('many1', 'many1', 'v')"));
        for (const QString &table : {QStringLiteral("coupon_tb"), QStringLiteral("settings_tb")}) {
            QVariantList binds;
            const QString made = ZVOwnerNames::madeElsewhere(table, QStringLiteral("s"), jid("ta1"), binds);
            const QStringList key = ZVOwnerNames::makerKey(table);
            QStringList where;
            for (const QString &column : key) {
                where << QStringLiteral("s.%1 = ?").arg(column);
                binds << QStringLiteral("many1");
            }
            const QList<QVariantMap> plan = db.rows(QStringLiteral("EXPLAIN SELECT %1 FROM %2 s WHERE %3")
                                                        .arg(made, table, where.join(QStringLiteral(" AND "))),
                                                    binds);
            int read = 0;
            for (const QVariantMap &step : plan) {
                if (step.value("table").toString() != QLatin1String("m"))
                    continue;
                ++read;
                QVERIFY2(step.value("key").toString() == QLatin1String("PRIMARY"),
                         qPrintable(table + QStringLiteral(": ") + step.value("key").toString() + QStringLiteral(" ")
                                    + step.value("type").toString()));
            }
            QCOMPARE(read, 2);
        }
    }

    // A database where the procedure that notes the makers cannot be run
    // (dropped, or never made for want of the right): the server notes
    // them by a statement of its own, and the rule holds. (Last: the
    // process notes them so from then on.)
    void makersNotedWithoutTheProcedure()
    {
        QVERIFY(m_server->database().exec("DROP PROCEDURE zv_note_record_makers"));
        for (const QString &kind : {QStringLiteral("coupon"), QStringLiteral("setting")}) {
            const Kind k = kinds().value(kind);
            for (int i = 0; i < 2; ++i) {
                const QString key = newKey();
                const QDomElement made = m_b.at(0)->request(setText(k, key, m_cust, "by-b", "ON", m_sb));
                QVERIFY2(made.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(made)));
                QCOMPARE(makers(k, key), QStringList{m_sb});
                const QDomElement other = m_a.at(0)->request(setText(k, key, m_cust, "by-a", "ON", m_sa));
                QVERIFY2(zvstanza::errorCondition(other) == QLatin1String("forbidden"), qPrintable(TestStation::toText(other)));
                QCOMPARE(stored(k, key).value(0).value(k.valueColumn).toString(), QStringLiteral("by-b"));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestSharedCustomer)
#include "tst_sharedcustomer.moc"
