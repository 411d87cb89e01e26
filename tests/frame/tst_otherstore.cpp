// A station of one store reaches nothing of another store: a write under the
// other store's name, a write under its own name whose rows name the other
// store, a write that reaches another store's row by its key, and a read of
// another store's rows are all refused. The reply is an error carrying no
// rows, the tables are exactly as before, and no station of the other store
// is told anything. One row per entity and road.
//
// A write of an entity that belongs to a store names that store, on the
// query or on each row: one that names none would belong to no one and is
// refused, even from a station of the store. Rows that belong to no store
// are the operator's alone.
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <functional>

#include "frame/sentityhandler.h"
#include "frame/sentityregistry.h"
#include "logcapture.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
QDomElement queryOf(const QDomElement &iq)
{
    for (QDomElement e = iq.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        return e;
    return QDomElement();
}

// The text of a refusal (error/text).
QString errorText(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("error")).firstChildElement(QStringLiteral("text")).text();
}

int itemCount(const QDomElement &iq)
{
    int n = 0;
    for (QDomElement e = queryOf(iq).firstChildElement(QStringLiteral("item")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("item")))
        ++n;
    return n;
}

// Columns that name an account (a person's record, a thread's owner).
const QStringList &accountColumns()
{
    static const QStringList c = {"bjid", "gid", "jid", "owner", "user_gid", "employee", "station", "user"};
    return c;
}

// The parent rows of s1 that initTestCase stores, by the column that names them.
const QHash<QString, QString> &parentRows()
{
    static const QHash<QString, QString> p = {{"order_id", "mine"},
                                              {"order_details_id", "line-1"},
                                              {"training_id", "tr-1"},
                                              {"thread_id", "th-1"}};
    return p;
}

// Namespaces of the extension table that hold rows but are read by no key
// of a row another store could hold, and why; every other namespace that
// reads by key is a row of the table of aKeyAnotherStoreHoldsIsNoKey.
const QHash<QString, QString> &readByNoKey()
{
    static const QHash<QString, QString> h = {
        {"urn:xmpp:zvstoreinfo", "a store's settings, read by the store the query names"},
        {"vcard-temp", "a person's card, read by the account it is addressed to"},
        {"jabber:iq:roster", "the sender's own roster"},
        {"urn:xmpp:zvsearch", "a search, through the station views"},
        {"urn:xmpp:zvprint", "a relay: holds no rows"},
        {"urn:xmpp:zvpax", "a relay: holds no rows"},
        {"urn:xmpp:zvdailysequence", "not offered to stations"},
        // Installation records: no store holds them.
        {"urn:xmpp:zvgatewayinfo", "the gateway catalogue, read whole by every station"},
        {"urn:xmpp:zvglobalgateway", "the operator's global gateway accounts, read whole by every station"},
        {"urn:xmpp:zvglobalinfo", "installation-wide information of the operator"},
    };
    return h;
}

// Namespaces whose rows an operator account does not read by key either, by
// a rule of their own, and why.
const QHash<QString, QString> &operatorsRefused()
{
    static const QHash<QString, QString> h = {
        {"urn:xmpp:zvthreadroster", "a thread's members are read by its members"},
        {"urn:xmpp:zvmessagestatus", "a read status is read by its member and the thread's members"},
        {"urn:xmpp:zvcallerid", "a get under a store's name is read by the members of that store alone"},
    };
    return h;
}

// Namespaces of the table whose row, as the table stores it, no station of
// s1 reads either, and why.
const QHash<QString, QString> &noOwnerRead()
{
    static const QHash<QString, QString> h = {
        {"urn:xmpp:zvdropbox", "an account's own record, keyed by that account"},
        {"urn:xmpp:zvprofile", "a coupon's part is reached through its writer or a coupon that names it"},
        {"urn:xmpp:zvtimerange", "a coupon's part is reached through its writer or a coupon that names it"},
        {"urn:xmpp:zvdiscount", "a coupon's part is reached through its writer or a coupon that names it"},
    };
    return h;
}
}

class TestOtherStore : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;  // station of s1
    TestStation *m_t1b = nullptr; // second station of s1
    TestStation *m_t2 = nullptr;  // station of s2: the one that tries
    TestStation *m_op = nullptr;  // an operator account
    QString m_s1, m_s2;

    TestDatabase &db() { return m_server->database(); }

    QString sub(QString text) const
    {
        text.replace(QLatin1String("{S1}"), m_s1);
        text.replace(QLatin1String("{S2}"), m_s2);
        text.replace(QLatin1String("{T1}"), m_server->jid("t1"));
        text.replace(QLatin1String("{T2}"), m_server->jid("t2"));
        text.replace(QLatin1String("{U1}"), m_server->jid("u1"));
        text.replace(QLatin1String("{U2}"), m_server->jid("u2"));
        return text;
    }


    // The stations quiet, and the content of the tables (see contents).
    QString quietly(const QStringList &tables)
    {
        m_t1->receivesNothing(20);
        for (TestStation *st : {m_t1, m_t1b, m_t2})
            st->clear();
        return contents(tables);
    }
    // Whether neither station of s1 was told anything.
    bool s1ToldNothing() { return m_t1->receivesNothing(200) && m_t1b->receivesNothing(50); }

    // The whole content of the tables, row by row: any write shows.
    QString contents(const QStringList &tables)
    {
        QStringList out;
        for (const QString &t : tables) {
            const QList<QVariantMap> rows = db().rows(QStringLiteral("SELECT * FROM `%1`").arg(t));
            QStringList lines;
            for (const QVariantMap &r : rows) {
                QStringList cells;
                for (auto it = r.cbegin(); it != r.cend(); ++it)
                    cells << it.key() + QLatin1Char('=') + (it.value().isNull() ? QStringLiteral("NULL") : it.value().toString());
                lines << cells.join(QLatin1Char('|'));
            }
            lines.sort();
            out << t + QStringLiteral(": ") + QString::number(rows.size()) + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
        }
        return out.join(QLatin1String("\n\n"));
    }

    // The attributes besides the store that a frame handler's get reads
    // rows by; none where it reads by the store alone.
    static QStringList keyAttrs(const SEntityDesc &d)
    {
        QStringList keys;
        if (d.getMode == SEntityDesc::QueryStore)
            return keys;
        for (const QString &k : d.getKeys)
            if (k != QLatin1String("store") && k != d.storeAttr)
                keys << k;
        return keys;
    }

    // A get by key of a frame handler, and the row of s1's side that it
    // finds: its keys of an account name s1's till, its store s1, its
    // parent s1's row; {K} in the items, `held` in the row.
    struct KeyRead
    {
        QString ns, key, items, held, table;
        QVariantMap seed;
        bool ownerReads = true;
    };
    QList<KeyRead> framedReads()
    {
        QList<KeyRead> out;
        SEntityRegistry *registry = m_server ? m_server->server()->registry() : nullptr;
        if (!registry)
            return out;
        int n = 0;
        for (const SExtensionEntry &e : SEntityRegistry::extensionTable()) {
            auto *handler = qobject_cast<SEntityHandler *>(registry->handler(QString::fromLatin1(e.extension)));
            const QString ns = QString::fromLatin1(e.ns);
            if (!e.added || !handler || readByNoKey().contains(ns))
                continue;
            const SEntityDesc &d = handler->desc();
            const QStringList keys = keyAttrs(d);
            if (keys.isEmpty())
                continue;
            auto columnOf = [&d](const QString &attr) {
                for (const ZVField &f : d.wire.fields)
                    if (f.attr == attr)
                        return f.col();
                return attr;
            };
            const QList<QVariantMap> columns = db().rows(
                "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
                "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                {db().name(), d.table});
            auto typeOf = [&columns](const QString &column) {
                for (const QVariantMap &c : columns)
                    if (c.value("COLUMN_NAME").toString().compare(column, Qt::CaseInsensitive) == 0)
                        return c.value("DATA_TYPE").toString().toLower();
                return QString();
            };
            auto numeric = [](const QString &type) { return type.contains(QLatin1String("int")) || type == "double"
                                                              || type == "decimal" || type == "float"; };
            KeyRead r;
            r.ns = ns;
            r.table = d.table;
            r.ownerReads = !noOwnerRead().contains(ns);
            r.key = keys.first();
            for (const QString &k : keys)
                if (!accountColumns().contains(columnOf(k))) {
                    r.key = k;
                    break;
                }
            ++n;
            r.held = numeric(typeOf(columnOf(r.key))) ? QString::number(880000 + n) : QStringLiteral("held-") + d.table;
            QStringList attrs;
            for (const QString &k : d.getKeys) {
                const QString column = columnOf(k);
                QString wire, stored;
                if (!keys.contains(k)) {
                    wire = QStringLiteral("{S2}");
                    stored = m_s1;
                } else if (k != r.key && accountColumns().contains(column)) {
                    wire = QStringLiteral("{T1}");
                    stored = m_server->jid("t1");
                } else {
                    wire = QStringLiteral("{K}");
                    stored = r.held;
                }
                attrs << QStringLiteral("%1='%2'").arg(k, wire);
                r.seed.insert(column, stored);
            }
            r.items = QStringLiteral("<item %1/>").arg(attrs.join(QLatin1Char(' ')));
            // The rest of the row: s1's side, its parent s1's, a value for
            // each column that must have one.
            const QString storeColumn = d.storeAttr.isEmpty() ? QString() : columnOf(d.storeAttr);
            for (const QVariantMap &c : columns) {
                const QString column = c.value("COLUMN_NAME").toString();
                const QString type = c.value("DATA_TYPE").toString().toLower();
                if (r.seed.contains(column))
                    continue;
                if (column == QLatin1String("store") || column == storeColumn)
                    r.seed.insert(column, m_s1);
                else if (accountColumns().contains(column))
                    r.seed.insert(column, m_server->jid("t1"));
                else if (parentRows().contains(column))
                    r.seed.insert(column, parentRows().value(column));
                else if (c.value("IS_NULLABLE").toString() == QLatin1String("NO") && c.value("COLUMN_DEFAULT").isNull()
                         && !c.value("EXTRA").toString().contains(QLatin1String("auto_increment")))
                    r.seed.insert(column, numeric(type) ? QVariant(0)
                                          : type.contains(QLatin1String("date")) || type == QLatin1String("timestamp")
                                              ? QVariant(QStringLiteral("2026-01-01 00:00:00"))
                                              : QVariant(QStringLiteral("x")));
            }
            out << r;
        }
        return out;
    }

    // Stores the row of s1's side (`insert`), or removes it again (by the
    // values it was stored with).
    bool store1Row(const QString &table, const QVariantMap &row, bool insert)
    {
        QStringList columns, marks;
        QVariantList values;
        for (auto it = row.cbegin(); it != row.cend(); ++it) {
            columns << QStringLiteral("`%1`").arg(it.key());
            marks << (insert ? QStringLiteral("?") : QStringLiteral("`%1` = ?").arg(it.key()));
            values << it.value();
        }
        QSqlQuery q(db().db());
        q.exec(QStringLiteral("SET SESSION foreign_key_checks = 0"));
        q.prepare(insert ? QStringLiteral("INSERT INTO `%1` (%2) VALUES (%3)").arg(table, columns.join(", "), marks.join(", "))
                         : QStringLiteral("DELETE FROM `%1` WHERE %2").arg(table, marks.join(QStringLiteral(" AND "))));
        for (const QVariant &v : qAsConst(values))
            q.addBindValue(v);
        const bool ok = q.exec();
        if (!ok)
            qWarning() << q.lastQuery() << q.lastError().text();
        q.exec(QStringLiteral("SET SESSION foreign_key_checks = 1"));
        return ok;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan()
                                      .operators({"op"})
                                      .accounts({"s1", "s2", "u1", "u2", "op"})
                                      .store("s1", {"t1", "t1b"})
                                      .store("s2", {"t2"}));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
        if (!m_server)
            return;
        const QString u1 = m_server->jid("u1");
        // Rows of s1 that the other store's station tries to reach.
        const QList<QPair<QString, QVariantList>> seeds = {
            {"INSERT INTO group_tb (id, name, store, status) VALUES ('g1', 'Floor', ?, 'ACTIVE')", {m_s1}},
            {"INSERT INTO order_tb (order_id, store, status, open) VALUES ('mine', ?, 'OPEN', 1)", {m_s1}},
            {"INSERT INTO order_detail_tb (id, order_id, store) VALUES ('line-1', 'mine', ?), ('line-2', 'o2', ?)",
             {m_s1, m_s2}},
            {"INSERT INTO order_details_note_tb (id, order_details_id, count, note, status) "
             "VALUES ('n-2', 'line-1', 1, 'x', 'ACTIVE')",
             {}},
            {"INSERT INTO open_tab_tb (order_id, store, status, pay_info, card_number) "
             "VALUES ('o1', ?, 'OPEN', 'second', '************0004')",
             {m_s1}},
            {"INSERT INTO callerid_tb (id, status, bjid, number, kind) VALUES ('{cid-1}', 'DONE', ?, '555-0199', 'IN')",
             {m_s1}},
            {"INSERT INTO cash_tb (id, store, cashier, status) VALUES ('{cash-1}', ?, 'own', 'OPEN')", {m_s1}},
            {"INSERT INTO customer_tb (id, bjid, store, number_of_visit) VALUES ('s1-cust', 'x@zorvik', ?, 3)", {m_s1}},
            {"INSERT INTO customer_tb (id, bjid, store, number_of_visit, point) VALUES ('s1-regular', 'r@zorvik', ?, 3, 10)",
             {m_s1}},
            {"INSERT INTO gift_card_tb (card_number, store, balance) VALUES ('GC-300', ?, 50)", {m_s1}},
            {"INSERT INTO menu_tb (id, name, kind, store) VALUES ('{m-1}', 'Ok', 'D', ?)", {m_s1}},
            {"INSERT INTO quantity_tb (id, quantity, upper_bound, lower_bound, kind, store) "
             "VALUES ('{q1}', 10, 100, 0, 'flour', ?)",
             {m_s1}},
            {"INSERT INTO menurows_tb (id, `rows`, kind, store) VALUES ('d1', 'body', 'LAYOUT', ?)", {m_s1}},
            {"INSERT INTO table_tb (id, name, store) VALUES ('T1', 'One', ?)", {m_s1}},
            {"INSERT INTO room_tb (id, name, store) VALUES ('R1', 'Hall', ?)", {m_s1}},
            {"INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'A')", {m_s1, u1}},
            {"INSERT INTO user_ssn_tb (ssn, user_gid, store, status) VALUES ('123-45-6789', ?, ?, 1)", {u1, m_s1}},
            {"INSERT INTO author_tb (user_gid, page_name, status, store) VALUES (?, 'orders', 1, ?)", {u1, m_s1}},
            {"INSERT INTO page_tb (name, store, title, body, status) VALUES ('home', ?, 'Home', 'b', 'A')", {m_s1}},
            {"INSERT INTO voucher_tb (id, code, store, amount) VALUES ('{v-1}', 'SPRING', ?, 5)", {m_s1}},
            {"INSERT INTO store_info_tb (store, name, value) VALUES (?, 'timezone', '2')", {m_s1}},
            {"INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')", {m_s1, m_s1}},
            {"INSERT INTO i18n_tb (store, path, name, language, value) VALUES (?, 'p', 'Hi', 'fr', 'Bonjour')", {m_s1}},
            {"INSERT INTO cash_count_tb (id, name, store, unit) VALUES ('{cc-1}', 'quarter', ?, 0.25)", {m_s1}},
            {"INSERT INTO training_tb (id, store, name) VALUES ('tr-1', ?, 'Fryer')", {m_s1}},
            {"INSERT INTO training_detail_tb (id, training_id, sequence, detail) VALUES ('st-1', 'tr-1', 2, 'oil')", {}},
            {"INSERT INTO change_list_tb (id, item_id, name, value, store) VALUES (4711, 'i-1', 'mine', 'v', ?)", {m_s1}},
            // A thread of an employee of s1 that s1's till takes part in, and
            // a message of it; a coupon of s1 and a file of its till.
            {"INSERT INTO thread_tb (id, owner, name) VALUES ('th-1', ?, 'Kitchen')", {u1}},
            {"INSERT INTO thread_roster_tb (thread_id, bjid, status) VALUES ('th-1', ?, 'IN')", {m_server->jid("t1")}},
            {"INSERT INTO message_tb (id, thread_id, jid_from, message) VALUES (777001, 'th-1', ?, 'hi')", {u1}},
            {"INSERT INTO coupon_tb (id, gid, status) VALUES ('cp-1', ?, 'ACTIVE')", {m_s1}},
            {"INSERT INTO file_tb (global_id, jid, local_name) VALUES (777101, ?, 'logo')", {m_server->jid("t1")}},
            // Rows of no store: the operator's.
            {"INSERT INTO menu_tb (id, name, kind) VALUES ('{m-0}', 'Nobody', 'D')", {}},
            {"INSERT INTO gate_way_tb (id, kind, name, account_id, secret_key) "
             "VALUES ('gw-0', 'BluePay', 'house', 'ACC-0', 'OP-SECRET')",
             {}},
            {"INSERT INTO change_list_tb (id, item_id, name, value) VALUES (4712, 'i-0', 'nobody', 'v')", {}},
        };
        for (const auto &s : seeds)
            QVERIFY2(db().exec(s.first, s.second), qPrintable(s.first));
        m_stores.logIn({{&m_op, "op"}, {&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_t2, "t2"}});
    }

    void cleanupTestCase() { m_stores.stop(); }

    void refused_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("store"); // the query's store attribute; none when empty
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("tables"); // what must stay exactly as it was

        // Groups through the generic frame.
        QTest::newRow("group under s1's name") << "urn:xmpp:zvgroup" << "set" << "{S1}" << "<item group='x' store='{S1}'/>"
                                               << "group_tb";
        QTest::newRow("group row of s1 under own name") << "urn:xmpp:zvgroup" << "set" << "{S2}"
                                                        << "<item group='x' store='{S1}'/>" << "group_tb";
        QTest::newRow("group of s1 by id") << "urn:xmpp:zvgroup" << "set" << "{S2}"
                                           << "<item id='g1' group='stolen' store='{S2}'/>" << "group_tb";
        QTest::newRow("read s1's groups") << "urn:xmpp:zvgroup" << "get" << "" << "<item store='{S1}'/>" << "group_tb";
        QTest::newRow("read s1's groups under its name") << "urn:xmpp:zvgroup" << "get" << "{S1}"
                                                         << "<item store='{S1}' bjid='{U1}' employee='{U1}'/>"
                                                         << "group_tb";
        QTest::newRow("enrol as a station of s1")
            << "urn:xmpp:zvstation" << "set" << "{S1}" << "<item store='{S1}' station='{T2}' status='CONNECT'/>"
            << "station_tb";

        // Orders and their lines.
        QTest::newRow("order under s1's name") << "urn:xmpp:zvorder" << "set" << "{S1}" << "<item store='{S1}' status='X'/>"
                                               << "order_tb";
        QTest::newRow("order row of s1 under own name") << "urn:xmpp:zvorder" << "set" << "{S2}"
                                                        << "<item store='{S1}' status='X'/>" << "order_tb";
        QTest::newRow("order of s1 by id") << "urn:xmpp:zvorder" << "set" << "{S2}"
                                           << "<item store='{S2}' order_id='mine' status='STOLEN'/>" << "order_tb";
        QTest::newRow("lines of s1's order under its name")
            << "urn:xmpp:zvorderdetails" << "set" << "{S1}" << "<item order_id='mine' store='{S1}'/>"
            << "order_detail_tb order_tb";
        QTest::newRow("lines of s1's order under own name")
            << "urn:xmpp:zvorderdetails" << "set" << "{S2}" << "<item order_id='mine' store='{S2}'/>"
            << "order_detail_tb order_tb";
        QTest::newRow("note of s1 onto own line") << "urn:xmpp:zvorderdetailsnote" << "set" << "{S2}"
                                                  << "<item id='n-2' order_details_id='line-2' note='stolen'/>"
                                                  << "order_details_note_tb";
        QTest::newRow("read s1's tab") << "urn:xmpp:zvopentab" << "get" << "" << "<item order_id='o1' store='{S1}'/>"
                                       << "open_tab_tb";
        QTest::newRow("tab row of s1 under own name") << "urn:xmpp:zvopentab" << "set" << "{S2}"
                                                      << "<item order_id='o1' store='{S1}' status='X'/>" << "open_tab_tb";
        QTest::newRow("caller id of s1 by id") << "urn:xmpp:zvcallerid" << "set" << "{S2}"
                                               << "<item id='{cid-1}' status='X' bjid='{S2}'/>" << "callerid_tb";

        // Stored value.
        QTest::newRow("shift of s1 by id") << "urn:xmpp:zvcash" << "set" << "{S2}"
                                           << "<item id='{cash-1}' store='{S2}' cash_out='1' status='STOLEN'/>"
                                           << "cash_tb";
        QTest::newRow("adjust s1's customer by id") << "urn:xmpp:zvcustomer" << "set" << ""
                                                    << "<item id='s1-cust' info='{\"ADJUST_VISIT\": 100}'/>"
                                                    << "customer_tb";
        QTest::newRow("customer of s1 by id under own name") << "urn:xmpp:zvcustomer" << "set" << ""
                                                             << "<item id='s1-cust' bjid='x@zorvik' store='{S2}'/>"
                                                             << "customer_tb";
        QTest::newRow("customer row of s1") << "urn:xmpp:zvcustomer" << "set" << "" << "<item bjid='y@zorvik' store='{S1}'/>"
                                            << "customer_tb";
        QTest::newRow("gift card under s1's name") << "urn:xmpp:zvgiftcard" << "set" << "{S1}"
                                                   << "<item store='{S1}' card_number='GC-300' balance='999'/>"
                                                   << "gift_card_tb";
        QTest::newRow("gift card of s1 by number") << "urn:xmpp:zvgiftcard" << "set" << "{S2}"
                                                   << "<item store='{S2}' card_number='GC-300' balance='999'/>"
                                                   << "gift_card_tb";
        QTest::newRow("event of s1's gift card") << "urn:xmpp:zvgiftcardstatus" << "set" << "{S2}"
                                                 << "<item card_number='GC-300' store='{S2}' status='REDEEM'/>"
                                                 << "gift_card_status_tb gift_card_tb";

        QTest::newRow("read s1's voucher") << "urn:xmpp:zvvoucher" << "get" << "" << "<item id='{v-1}'/>" << "voucher_tb";
        QTest::newRow("voucher of s1 by id") << "urn:xmpp:zvvoucher" << "set" << ""
                                             << "<item id='{v-1}' code='MINE' store='{S2}' amount='999'/>" << "voucher_tb";

        QTest::newRow("read s1's cash units") << "urn:xmpp:zvcashcount" << "get" << "" << "<item store='{S1}'/>"
                                              << "cash_count_tb";
        QTest::newRow("cash unit of s1 by id") << "urn:xmpp:zvcashcount" << "set" << "{S2}"
                                               << "<item id='{cc-1}' name='mine' store='{S2}' unit='1'/>" << "cash_count_tb";

        // Staff time.
        QTest::newRow("training step of s1 by id") << "urn:xmpp:zvtrainingdetail" << "set" << "{S2}"
                                                   << "<item id='st-1' training_id='tr-1' detail='x'/>"
                                                   << "training_detail_tb";

        // Store settings, stores, translations, version counters, the change journal.
        QTest::newRow("settings of s1") << "urn:xmpp:zvstoreinfo" << "set" << "{S1}" << "<item name='timezone' value='9'/>"
                                        << "store_info_tb";
        QTest::newRow("owner of s1") << "urn:xmpp:zvstore" << "set" << ""
                                     << "<item owner='x@zorvik' store='{S1}' status='ACTIVATE'/>" << "store_tb";
        QTest::newRow("read s1's translations") << "urn:xmpp:zvi18n" << "get" << "{S2}" << "<item store='{S1}'/>"
                                                << "i18n_tb";
        QTest::newRow("translation row of s1 under own name") << "urn:xmpp:zvi18n" << "set" << "{S2}"
                                                              << "<item store='{S1}' name='n' value='v'/>" << "i18n_tb";
        QTest::newRow("s1's version counters") << "urn:xmpp:zvversion" << "set" << "{S1}"
                                               << "<item bjid='{S1}' table_name='{S1}/group_tb' version='50'/>"
                                               << "version_tb change_list_tb";
        QTest::newRow("read s1's version counters") << "urn:xmpp:zvversion" << "get" << "{S1}"
                                                    << "<item bjid='{S1}' table_name='{S1}/group_tb'/>" << "version_tb";
        QTest::newRow("read s1's version counters under own name")
            << "urn:xmpp:zvversion" << "get" << "{S2}" << "<item bjid='{S1}' table_name='{S1}/group_tb'/>"
            << "version_tb";
        QTest::newRow("journal record of s1 by id") << "urn:xmpp:zvchangelist" << "set" << "{S2}"
                                                    << "<item id='4711' name='stolen' store='{S2}'/>" << "change_list_tb";

        // Rows of no store: reached by the operator alone.
        QTest::newRow("menu row of no store by id") << "urn:xmpp:zvmenu" << "set" << "{S2}"
                                                    << "<item id='{m-0}' name='taken' store='{S2}'/>" << "menu_tb";
        QTest::newRow("gateway account of no store by id")
            << "urn:xmpp:zvgateway" << "set" << "{S2}"
            << "<item id='gw-0' kind='BluePay' name='taken' store='{S2}' secret_key='MINE'/>" << "gate_way_tb";
        QTest::newRow("journal record of no store by id") << "urn:xmpp:zvchangelist" << "set" << "{S2}"
                                                          << "<item id='4712' name='taken' store='{S2}'/>"
                                                          << "change_list_tb";

        // Menu.
        QTest::newRow("menu under s1's name") << "urn:xmpp:zvmenu" << "set" << "{S1}" << "<item name='x' store='{S1}'/>"
                                              << "menu_tb";
        QTest::newRow("menu row of s1 by id") << "urn:xmpp:zvmenu" << "set" << "{S2}"
                                              << "<item id='{m-1}' name='stolen' store='{S2}'/>" << "menu_tb";
        QTest::newRow("adjust s1's count by id")
            << "urn:xmpp:zvquantity" << "set" << "{S2}"
            << "<item id='{q1}' action='{\"ADJUST_QUANTITY\": -1000}' store='{S2}'/>" << "quantity_tb";
        QTest::newRow("menu document under s1's name") << "urn:xmpp:zvmenurows" << "set" << "{S1}"
                                                       << "<item id='d1' kind='LAYOUT' store='{S1}' rows='x'/>"
                                                       << "menurows_tb";

        // Floor.
        QTest::newRow("table into s1") << "urn:xmpp:zvtable" << "set" << "{S1}" << "<item name='x' store='{S1}'/>"
                                       << "table_tb";
        QTest::newRow("table row of s1 under own name") << "urn:xmpp:zvtable" << "set" << "{S2}"
                                                        << "<item name='x' store='{S1}'/>" << "table_tb";
        QTest::newRow("s1's table by id under own name") << "urn:xmpp:zvtable" << "set" << "{S2}"
                                                         << "<item id='T1' name='stolen' store='{S2}'/>" << "table_tb";
        QTest::newRow("read s1's user tables") << "urn:xmpp:zvusertable" << "get" << "{S2}" << "<item store='{S1}'/>"
                                               << "user_table_tb";
        QTest::newRow("link into s1") << "urn:xmpp:zvroomtable" << "set" << "{S2}"
                                      << "<item room_id='R1' table_id='T1' store='{S1}'/>" << "room_table_tb table_tb";
        QTest::newRow("layout of s1") << "urn:xmpp:zvlayout" << "get" << "{S1}" << "" << "layout_tb";
        QTest::newRow("wait list of s1") << "urn:xmpp:zvwaitlist" << "set" << "{S1}" << "<item name='x' store='{S1}'/>"
                                         << "wait_list_tb";
        QTest::newRow("reservation of s1") << "urn:xmpp:zvreservation" << "set" << "{S2}"
                                           << "<item name='x' store='{S1}'/>" << "reservation_tb";

        // Staff: every entity under s1's name, with rows of s1 under its own
        // name (grant rows carry no store of their own), and read back.
        struct Staff
        {
            const char *name, *ns, *items, *table;
        };
        const Staff staff[] = {
            {"user group", "urn:xmpp:zvusergroup", "<item user='{U2}' group_id='g1' status='1' store='{S1}'/>",
             "user_group_tb"},
            {"employee", "urn:xmpp:zvemployee", "<item store='{S1}' employee='{U1}' status='A'/>", "store_employee_tb"},
            {"ssn", "urn:xmpp:zvuserssn", "<item bjid='{U2}' store='{S1}' ssn='1' status='1'/>", "user_ssn_tb"},
            {"author", "urn:xmpp:zvauthor", "<item jid='{U2}' page='x' status='1'/>", "author_tb"},
            {"card", "urn:xmpp:zvusercard", "<item bjid='{U2}' store='{S1}' card_number='Z' status='1'/>",
             "user_card_tb"},
            {"code", "urn:xmpp:zvusercode", "<item bjid='{U2}' store='{S1}' code_number='Z' status='1'/>",
             "user_code_tb"},
            {"page", "urn:xmpp:zvpage", "<item name='x' store='{S1}'/>", "page_tb"},
            {"group author", "urn:xmpp:zvgroupauthor", "<item group_id='g1' page='x' status='1' store='{S1}'/>",
             "group_author_tb"},
            {"super user", "urn:xmpp:zvsuperuser", "<item user='{U2}' status='1' store='{S1}'/>", "super_user_tb"},
        };
        for (const Staff &s : staff) {
            const QString name = QString::fromLatin1(s.name);
            QTest::newRow(qPrintable(name + " under s1's name")) << s.ns << "set" << "{S1}" << s.items << s.table;
            if (qstrcmp(s.ns, "urn:xmpp:zvauthor") != 0)
                QTest::newRow(qPrintable(name + " row of s1 under own name")) << s.ns << "set" << "{S2}" << s.items << s.table;
            QTest::newRow(qPrintable("read s1's " + name)) << s.ns << "get" << "{S1}"
                                                          << "<item store='{S1}' bjid='{U1}' employee='{U1}'/>" << s.table;
        }
    }

    void refused()
    {
        QFETCH(QString, ns);
        QFETCH(QString, type);
        QFETCH(QString, store);
        QFETCH(QString, items);
        QFETCH(QString, tables);
        const QStringList watched = tables.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString before = quietly(watched);
        const QString storeAttr = store.isEmpty() ? QString() : QStringLiteral(" store='%1'").arg(store);
        const QDomElement reply = m_t2->request(
            sub(QStringLiteral("<iq type='%1'><query xmlns='%2'%3>%4</query></iq>").arg(type, ns, storeAttr, items)));
        QVERIFY2(!reply.isNull(), "no answer");
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemCount(reply), 0);
        QCOMPARE(contents(watched), before);
        QVERIFY(s1ToldNothing());
    }

    // A read by key answers the sender's stores' rows only: a key s1 (or no
    // store) holds is answered to s2's station as a key no one holds, word
    // for word, with no row, and nothing is written or told. Every
    // namespace that reads by key is here: those of the frame's handlers as
    // the registry describes them (a row of s1's side stored for the row and
    // removed after it), the others by hand. Where `ownerReads`, s1's
    // station and an operator account read the same key under s1's name
    // and get the row.
    void aKeyAnotherStoreHoldsIsNoKey_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("store"); // the query's store attribute; none when empty
        QTest::addColumn<QString>("items"); // {K}: the key
        QTest::addColumn<QString>("held");  // a key s1 (or no store) holds
        QTest::addColumn<QString>("tables");
        QTest::addColumn<QString>("seedTable"); // where the row is stored for the test (none: held already)
        QTest::addColumn<QVariantMap>("seed");
        QTest::addColumn<bool>("ownerReads");
        auto row = [](const char *name, const char *ns, const char *store, const char *items, const char *held,
                      const char *tables, bool ownerReads = false) {
            QTest::newRow(name) << ns << store << items << held << tables << QString() << QVariantMap() << ownerReads;
        };
        row("order by id", "urn:xmpp:zvorder", "", "<item order_id='{K}'/>", "mine", "order_tb");
        row("order line by id", "urn:xmpp:zvorderdetails", "{S2}", "<item id='{K}'/>", "line-1", "order_detail_tb");
        row("caller id", "urn:xmpp:zvcallerid", "", "<item id='{K}'/>", "{cid-1}", "callerid_tb");
        row("shift", "urn:xmpp:zvcash", "", "<item id='{K}'/>", "{cash-1}", "cash_tb");
        row("customer", "urn:xmpp:zvcustomer", "", "<item id='{K}'/>", "s1-cust", "customer_tb");
        row("gift card", "urn:xmpp:zvgiftcard", "{S2}", "<item card_number='{K}'/>", "GC-300", "gift_card_tb");
        row("voucher", "urn:xmpp:zvvoucher", "", "<item id='{K}'/>", "{v-1}", "voucher_tb");
        row("menu row", "urn:xmpp:zvmenu", "{S2}", "<item id='{K}'/>", "{m-1}", "menu_tb");
        row("menu document by id", "urn:xmpp:zvmenurows", "{S2}", "<item id='{K}'/>", "d1", "menurows_tb");
        row("menu document by id and kind", "urn:xmpp:zvmenurows", "{S2}", "<item id='{K}' kind='LAYOUT'/>", "d1",
            "menurows_tb");
        row("table by id", "urn:xmpp:zvtable", "{S2}", "<item id='{K}'/>", "T1", "table_tb");
        row("menu row of no store", "urn:xmpp:zvmenu", "{S2}", "<item id='{K}'/>", "{m-0}", "menu_tb");
        row("gateway account of no store", "urn:xmpp:zvgateway", "", "<item id='{K}'/>", "gw-0", "gate_way_tb");
        row("journal record of no store", "urn:xmpp:zvchangelist", "", "<item id='{K}'/>", "4712", "change_list_tb");
        // Rows that name no store: through their parent row, the person a
        // record names, the threads the sender takes part in.
        row("line note", "urn:xmpp:zvorderdetailsnote", "", "<item id='{K}'/>", "n-2", "order_details_note_tb", true);
        row("line note under own store", "urn:xmpp:zvorderdetailsnote", "{S2}", "<item id='{K}'/>", "n-2",
            "order_details_note_tb", true);
        row("training step", "urn:xmpp:zvtrainingdetail", "", "<item id='{K}'/>", "st-1", "training_detail_tb", true);
        row("training step under own store", "urn:xmpp:zvtrainingdetail", "{S2}", "<item id='{K}'/>", "st-1",
            "training_detail_tb", true);
        row("thread of s1's employee", "urn:xmpp:zvthread", "", "<item id='{K}'/>", "th-1", "thread_tb", true);
        row("message of that thread", "urn:xmpp:zvmessage", "", "<item id='{K}'/>", "777001",
            "message_tb", true);
        row("coupon of another store", "urn:xmpp:zvcoupon", "", "<item id='{K}'/>", "cp-1", "coupon_tb", true);
        row("file of another store's till", "urn:xmpp:zvfile", "", "<item global_id='{K}'/>", "777101", "file_tb",
            true);
        for (const KeyRead &r : framedReads())
            QTest::newRow(qPrintable(r.ns + QStringLiteral(" by ") + r.key))
                << r.ns << QStringLiteral("{S2}") << r.items << r.held << r.table << r.table << r.seed << r.ownerReads;
    }
    void aKeyAnotherStoreHoldsIsNoKey()
    {
        QFETCH(QString, ns);
        QFETCH(QString, store);
        QFETCH(QString, items);
        QFETCH(QString, held);
        QFETCH(QString, tables);
        QFETCH(QString, seedTable);
        QFETCH(QVariantMap, seed);
        QFETCH(bool, ownerReads);
        if (!seedTable.isEmpty())
            QVERIFY(store1Row(seedTable, seed, true));
        // The row stored for the test goes with it, whatever its outcome.
        struct Removal
        {
            std::function<void()> remove;
            ~Removal() { remove(); }
        } removal{[&] {
            if (!seedTable.isEmpty())
                store1Row(seedTable, seed, false);
        }};
        const QStringList watched = tables.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString before = quietly(watched);
        auto get = [&](TestStation *st, const QString &key, const QString &storeName) {
            const QString storeAttr = store.isEmpty() ? QString() : QStringLiteral(" store='%1'").arg(store);
            QString text = QStringLiteral("<iq type='get'><query xmlns='%1'%2>%3</query></iq>").arg(ns, storeAttr, items);
            text.replace(QLatin1String("{K}"), key).replace(QLatin1String("{S2}"), storeName);
            return st->request(sub(text));
        };
        const QString free = QStringLiteral("9999");
        const QDomElement none = get(m_t2, free, QStringLiteral("{S2}"));
        const QDomElement other = get(m_t2, held, QStringLiteral("{S2}"));
        QVERIFY2(!other.isNull() && !none.isNull(), "no answer");
        QCOMPARE(other.attribute("type"), none.attribute("type"));
        QCOMPARE(zvstanza::errorCondition(other), zvstanza::errorCondition(none));
        QCOMPARE(errorText(other), errorText(none).replace(free, sub(held)));
        // The same rows: none but what the request itself carried, where a
        // namespace answers that.
        QCOMPARE(TestStation::toText(queryOf(other)), TestStation::toText(queryOf(none)).replace(free, sub(held)));
        QCOMPARE(contents(watched), before);
        QVERIFY(s1ToldNothing());
        // Its own side reads it, and so does an operator account: the row
        // more than a key no one holds.
        if (ownerReads) {
            for (TestStation *st : {m_t1, m_op}) {
                if (st == m_op && operatorsRefused().contains(ns))
                    continue;
                const QDomElement own = get(st, held, QStringLiteral("{S1}"));
                const QDomElement ownNone = get(st, free, QStringLiteral("{S1}"));
                QVERIFY2(own.attribute("type") == QLatin1String("result") && itemCount(own) == itemCount(ownNone) + 1,
                         qPrintable(TestStation::toText(own)));
            }
        }
    }

    // A read by key of a row that names no store costs the same whether
    // the row is the sender's, another's or no one's, and no more than a
    // read of a store's row by its id: the one statement that reads it,
    // narrowed to what the sender may read, and no look-up of whose row it
    // is first.
    void aReadByKeyCostsTheSameWhoeverHoldsIt_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("items"); // {K}: the key
        QTest::addColumn<QString>("held");  // a key of s1's side
        QTest::newRow("line note") << "urn:xmpp:zvorderdetailsnote" << "<item id='{K}'/>" << "n-2";
        QTest::newRow("training step") << "urn:xmpp:zvtrainingdetail" << "<item id='{K}'/>" << "st-1";
        QTest::newRow("thread") << "urn:xmpp:zvthread" << "<item id='{K}'/>" << "th-1";
        QTest::newRow("message") << "urn:xmpp:zvmessage" << "<item id='{K}'/>" << "777001";
        QTest::newRow("coupon") << "urn:xmpp:zvcoupon" << "<item id='{K}'/>" << "cp-1";
        QTest::newRow("file") << "urn:xmpp:zvfile" << "<item global_id='{K}'/>" << "777101";
    }
    void aReadByKeyCostsTheSameWhoeverHoldsIt()
    {
        QFETCH(QString, ns);
        QFETCH(QString, items);
        QFETCH(QString, held);
        SRequestRoad *road = m_server->server()->road();
        QVERIFY(road);
        // The fewest of three: a get may come as its store's lease wants
        // renewing, or as a kept decision has expired.
        auto statements = [&](TestStation *st, const QString &space, const QString &item, const QString &key) {
            qint64 fewest = -1;
            for (int i = 0; i < 3; ++i) {
                const quint64 before = road->statementsOfRequests();
                QString text = QStringLiteral("<iq type='get'><query xmlns='%1'>%2</query></iq>").arg(space, item);
                const QDomElement r = st->request(sub(text.replace(QLatin1String("{K}"), key)));
                if (r.isNull())
                    return qint64(-1);
                const qint64 n = qint64(road->statementsOfRequests() - before);
                fewest = fewest < 0 ? n : std::min(fewest, n);
            }
            return fewest;
        };
        // A table of s1's, by its id.
        const qint64 table = statements(m_t1, QStringLiteral("urn:xmpp:zvtable"), QStringLiteral("<item id='{K}'/>"),
                                        QStringLiteral("T1"));
        const qint64 own = statements(m_t1, ns, items, held);
        const qint64 other = statements(m_t2, ns, items, held);
        const qint64 none = statements(m_t2, ns, items, QStringLiteral("9999"));
        qInfo() << "statements of a get by key: a table" << table << "own" << own << "another's" << other << "none's"
                << none;
        QVERIFY(own > 0);
        QVERIFY(own <= table);
        QCOMPARE(other, own);
        QCOMPARE(none, own);
    }

    // The table above holds every namespace that reads by key: those of the
    // frame's handlers by their descriptions, and the others by hand or as
    // read by no key (readByNoKey). A namespace added to the server lands
    // here until it is given its row.
    void everyReadByKeyIsInTheTable()
    {
        SEntityRegistry *registry = m_server->server()->registry();
        QVERIFY(registry);
        const QStringList byHand = {"urn:xmpp:zvorder", "urn:xmpp:zvorderdetails", "urn:xmpp:zvfile"};
        QStringList framed;
        for (const KeyRead &r : framedReads())
            framed << r.ns;
        QStringList missing;
        for (const SExtensionEntry &e : SEntityRegistry::extensionTable()) {
            const QString ns = QString::fromLatin1(e.ns);
            if (!e.added || e.kind == SExtensionEntry::Search || e.kind == SExtensionEntry::Report
                || e.kind == SExtensionEntry::Presence || e.kind == SExtensionEntry::EntityTime)
                continue;
            if (framed.contains(ns) || byHand.contains(ns) || readByNoKey().contains(ns))
                continue;
            // A frame handler that reads by the store it names alone.
            auto *handler = qobject_cast<SEntityHandler *>(registry->handler(QString::fromLatin1(e.extension)));
            if (handler && keyAttrs(handler->desc()).isEmpty())
                continue;
            missing << ns;
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1String(", "))));
    }

    // A store's reads by every key shape answer the same before and after
    // another store keeps rows under the same keys: the same rows, the same
    // type, the same versions. `own` is what s1 stores first (none: no row
    // of its own), `others` what s2 stores then; {N} is a key new to the
    // row.
    void readsIgnoreTheOtherStoresRows_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("own");
        QTest::addColumn<QStringList>("gets"); // the items of s1's gets, each under s1's name
        QTest::addColumn<QString>("othersNs");
        QTest::addColumn<QString>("others");
        QTest::newRow("menu documents, every key shape")
            << "urn:xmpp:zvmenurows" << "<item id='lay-{N}' kind='L' store='{S1}' rows='mine'/>"
            << QStringList{"<item id='lay-{N}'/>", "<item id='lay-{N}' kind='L'/>", "<item id='lay-{N}' kind='M'/>",
                           "<item id='lay-{N}' store='{S1}'/>", "<item id='lay-{N}' kind='L' store='{S1}'/>",
                           "<item id='lay-{N}'/><item id='lay-{N}' kind='M'/>"}
            << "urn:xmpp:zvmenurows"
            << "<item id='lay-{N}' kind='L' store='{S2}' rows='theirs'/><item id='lay-{N}' kind='M' store='{S2}' "
               "rows='theirs'/>";
        QTest::newRow("gift card entries by card number")
            << "urn:xmpp:zvgiftcardstatus" << "" << QStringList{"<item card_number='gc-{N}'/>"} << "urn:xmpp:zvgiftcard"
            << "<item card_number='gc-{N}' store='{S2}' balance='20'/>";
        QTest::newRow("orders by id") << "urn:xmpp:zvorder" << "" << QStringList{"<item order_id='o-{N}'/>"}
                                      << "urn:xmpp:zvorder" << "<item order_id='o-{N}' store='{S2}' status='OPEN'/>";
        QTest::newRow("order lines by id") << "urn:xmpp:zvorderdetails" << "" << QStringList{"<item id='ln-{N}'/>"}
                                           << "urn:xmpp:zvorderdetails"
                                           << "<item id='ln-{N}' order_id='o2' store='{S2}' name='Tea'/>";
        QTest::newRow("tables by id") << "urn:xmpp:zvtable" << "" << QStringList{"<item id='tb-{N}'/>"}
                                      << "urn:xmpp:zvtable" << "<item id='tb-{N}' name='Two' store='{S2}'/>";
        QTest::newRow("menu items by id") << "urn:xmpp:zvmenu" << "" << QStringList{"<item id='mi-{N}'/>"}
                                          << "urn:xmpp:zvmenu" << "<item id='mi-{N}' name='Tea' kind='D' store='{S2}'/>";
    }
    void readsIgnoreTheOtherStoresRows()
    {
        QFETCH(QString, ns);
        QFETCH(QString, own);
        QFETCH(QStringList, gets);
        QFETCH(QString, othersNs);
        QFETCH(QString, others);
        static int serial = 0;
        const QString n = QString::number(++serial);
        auto text = [&](QString t) { return sub(t.replace(QLatin1String("{N}"), n)); };
        auto set = [&](TestStation *st, const QString &space, const QString &store, const QString &items) {
            const QDomElement r = st->request(
                text(QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>%3</query></iq>").arg(space, store, items)));
            QVERIFY2(r.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(r)));
        };
        // Each get's answer as s1's station sees it, but for its id.
        auto answers = [&] {
            QStringList out;
            for (const QString &items : gets) {
                QDomElement r = m_t1->request(
                    text(QStringLiteral("<iq type='get'><query xmlns='%1' store='{S1}'>%2</query></iq>").arg(ns, items)));
                r.removeAttribute("id");
                out << TestStation::toText(r);
            }
            return out;
        };
        if (!own.isEmpty())
            set(m_t1, ns, QStringLiteral("{S1}"), own);
        const QStringList before = answers();
        for (const QString &a : before)
            QVERIFY2(!a.contains(QLatin1String("type=\"error\"")), qPrintable(a));
        set(m_t2, othersNs, QStringLiteral("{S2}"), others);
        if (othersNs == QLatin1String("urn:xmpp:zvgiftcard"))
            set(m_t2, ns, QStringLiteral("{S2}"), QStringLiteral("<item card_number='gc-{N}' store='{S2}' status='ISSUE'/>"));
        QCOMPARE(answers(), before);
        for (TestStation *st : {m_t1, m_t1b, m_t2})
            st->receivesNothing(50), st->clear();
    }

    // A till or an employee that names its own account as the store writes
    // nothing (its sales would be filed where no report of its store finds
    // them): refused as forbidden, saying why. A store's own account writes
    // under its own name as ever.
    void ownAccountIsNoStore_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("request"); // {ME}: the sender's own account
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("refused");
        const QString order = "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='{ME}'><item store='{ME}' "
                              "order_id='own-{N}' price_with_tax='5' daily_sequence='0'/></query></iq>";
        const QString payment = "<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='{ME}'><item id='own-{N}' "
                                "store='{ME}' order_id='own' method='CASH' action='SALE' amount='5' total='5'/>"
                                "</query></iq>";
        const QString lines = "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='{ME}'><item "
                              "id='own-{N}' order_id='own' store='{ME}' name='Soup'/></query></iq>";
        const QString storeRow = "<iq type='set'><query xmlns='urn:xmpp:zvstore' store='{ME}'><item owner='{ME}' "
                                 "store='{ME}' status='ACTIVE'/></query></iq>";
        QTest::newRow("till's order") << "t2" << order << "order_tb WHERE order_id=?" << true;
        QTest::newRow("till's payment") << "t2" << payment << "payment_tb WHERE id=?" << true;
        QTest::newRow("till's order line") << "t2" << lines << "order_detail_tb WHERE id=?" << true;
        QTest::newRow("till makes itself a store") << "t2" << storeRow << "store_tb WHERE store=?" << true;
        QTest::newRow("employee's order") << "u1" << order << "order_tb WHERE order_id=?" << true;
        QTest::newRow("store's own order") << "s2" << order << "order_tb WHERE order_id=?" << false;
    }
    void ownAccountIsNoStore()
    {
        QFETCH(QString, user);
        QFETCH(QString, request);
        QFETCH(QString, table);
        QFETCH(bool, refused);
        static int n = 0;
        const QString number = QString::number(++n);
        const QString me = m_server->jid(user);
        TestStation *st = m_server->loggedIn(user, this);
        QVERIFY(st);
        const QDomElement r = st->request(request.replace("{ME}", me).replace("{N}", number));
        const QString key = "own-" + number;
        const QVariantList binds{table.startsWith(QLatin1String("store_tb")) ? me : key};
        const int stored = db().scalar("SELECT COUNT(*) FROM " + table, binds).toInt();
        if (refused) {
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(r.firstChildElement("error").firstChildElement().tagName(), QStringLiteral("forbidden"));
            QVERIFY2(errorText(r).contains(QLatin1String("the sender's own account")), qPrintable(errorText(r)));
            QCOMPARE(stored, 0);
        } else {
            QVERIFY2(r.attribute("type") != QLatin1String("error"), qPrintable(TestStation::toText(r)));
            QCOMPARE(stored, 1);
        }
        delete st;
    }

    // A station of s1 writes with no store on the query and none on a row:
    // refused as a whole (bad-request "a row names no store", logged),
    // nothing written, nobody told.
    // An empty `refusal` marks a write that goes through, and `check` reads
    // what it left.
    void storeless_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("tables");  // what a refused write leaves exactly as it was
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::addColumn<QString>("check");   // accepted: a select ...
        QTest::addColumn<QString>("value");   // ... and what it reads

        struct Row
        {
            const char *name, *ns, *items, *table;
        };
        const Row rows[] = {
            {"customer", "urn:xmpp:zvcustomer", "<item bjid='new@zorvik' number_of_visit='1'/>", "customer_tb"},
            {"salary row", "urn:xmpp:zvsalary", "<item bjid='{U1}' minutes='60' after_tax_pay='10'/>", "salary_tb"},
            {"wait list", "urn:xmpp:zvwaitlist", "<item name='Ada' num_of_adult='2'/>", "wait_list_tb"},
            {"menu item", "urn:xmpp:zvmenu", "<item name='Soup' kind='D'/>", "menu_tb"},
            // One row names its store, the next none: nothing of it is written.
            {"menu items, the second of no store", "urn:xmpp:zvmenu",
             "<item name='Soup' kind='D' store='{S1}'/><item name='Salad' kind='D'/>", "menu_tb"},
            {"stock count", "urn:xmpp:zvquantity", "<item quantity='5' upper_bound='10' lower_bound='0' kind='flour'/>",
             "quantity_tb"},
            // Only customers' adjustments rest on the stored row's store.
            {"stock adjustment by id", "urn:xmpp:zvquantity", "<item id='{q1}' action='{\"ADJUST_QUANTITY\": -3}'/>",
             "quantity_tb"},
            {"menu document", "urn:xmpp:zvmenurows", "<item id='d2' kind='LAYOUT' rows='body'/>", "menurows_tb"},
            {"e-mail", "urn:xmpp:zvemail", "<item from='a@b.c' to='d@e.f' message='{}'/>", "email_tb"},
            {"translation", "urn:xmpp:zvi18n", "<item path='p' name='Bye' language='fr' value='Au revoir'/>", "i18n_tb"},
            {"station", "urn:xmpp:zvstation", "<item station='{U2}' status='CONNECT'/>", "station_tb"},
            {"store owner", "urn:xmpp:zvstore", "<item owner='{U1}' status='ACTIVE'/>", "store_tb"},
            {"batch", "urn:xmpp:zvbatch", "<item id='b-none' kind='CARD' status='OPEN'/>", "batch_tb"},
            {"payment", "urn:xmpp:zvpayment", "<item id='p-none' method='CASH' total='4' status='PAID'/>", "payment_tb"},
            {"card transaction", "urn:xmpp:zvcreditcard", "<item id='cc-none' action='SALE' amount='4' order_id='mine'/>",
             "credit_card_tb"},
            // Its store is the row's bjid.
            {"settlement schedule", "urn:xmpp:zvcreditcardsettleschedule",
             "<item id='sch-none' status='ACTIVE' time='23:00'/>", "credit_card_settle_schedule_tb"},
            {"gateway account", "urn:xmpp:zvgateway", "<item id='gw-none' kind='BluePay' status='OFF'/>", "gate_way_tb"},
            {"gift card", "urn:xmpp:zvgiftcard", "<item card_number='GC-NOSTORE' balance='5'/>", "gift_card_tb"},
            {"voucher", "urn:xmpp:zvvoucher", "<item code='V-NOSTORE' amount='5'/>", "voucher_tb"},
            {"cash shift", "urn:xmpp:zvcash", "<item id='cash-nostore' cashier='c'/>", "cash_tb"},
            {"online flag", "urn:xmpp:zvmyonline", "<item bjid='{T1}' status='ON'/>", "my_online_tb"},
            // The order road: orders, their lines and companions.
            {"order", "urn:xmpp:zvorder", "<item order_id='o-nostore' status='OPEN' open='1'/>", "order_tb"},
            {"stored order by id", "urn:xmpp:zvorder", "<item order_id='mine' status='PAID' open='0'/>", "order_tb"},
            {"orders, the second of no store", "urn:xmpp:zvorder",
             "<item order_id='o-store' store='{S1}' open='1'/><item order_id='o-nostore' open='1'/>", "order_tb"},
            {"order line", "urn:xmpp:zvorderdetails", "<item id='od-nostore' order_id='mine'/>",
             "order_detail_tb order_tb"},
            {"stored order line by id", "urn:xmpp:zvorderdetails", "<item id='line-1' order_id='mine'/>",
             "order_detail_tb"},
            {"order status", "urn:xmpp:zvorderstatus", "<item id='os-nostore' order_id='mine' status='NEW'/>",
             "order_status_tb"},
            {"order reason", "urn:xmpp:zvorderreason", "<item reason='late' status='ACTIVE'/>", "order_reason_tb"},
            {"line note of no line", "urn:xmpp:zvorderdetailsnote", "<item id='n-nostore' count='1' note='x'/>",
             "order_details_note_tb"},
            {"line note of an unknown line", "urn:xmpp:zvorderdetailsnote",
             "<item id='n-nostore' order_details_id='no-line' count='1' note='x'/>", "order_details_note_tb"},
            {"open tab", "urn:xmpp:zvopentab", "<item order_id='mine' pay_info='p' status='OPEN'/>", "open_tab_tb"},
        };
        for (const Row &r : rows)
            QTest::newRow(r.name) << "t1" << r.ns << r.items << r.table << "write refused: a row names no store"
                                  << QString() << QString();

        // A note takes the store of its line.
        QTest::newRow("line note of s1's line")
            << "t1" << "urn:xmpp:zvorderdetailsnote" << "<item id='n-ok' order_details_id='line-1' count='1' note='fine'/>"
            << "order_details_note_tb" << QString()
            << "SELECT CONCAT(order_details_id, '/', note) FROM order_details_note_tb WHERE id='n-ok'" << "line-1/fine";
        // An adjustment takes the store of the customer it adjusts.
        QTest::newRow("adjustment of s1's customer")
            << "t1" << "urn:xmpp:zvcustomer"
            << "<item id='s1-regular' info='{\"ADJUST_VISIT\": 2, \"ADJUST_POINT\": 5}'/>" << "customer_tb" << QString()
            << "SELECT CONCAT(number_of_visit, '/', point) FROM customer_tb WHERE id='s1-regular'" << "5/15";
        // The operator keeps accounts of its own, of no store.
        QTest::newRow("operator's new account")
            << "op" << "urn:xmpp:zvgateway" << "<item id='gw-op' kind='BluePay' status='OFF'/>" << "gate_way_tb"
            << QString() << "SELECT CONCAT(kind, '/', IFNULL(store, '')) FROM gate_way_tb WHERE id='gw-op'"
            << "BluePay/";
        QTest::newRow("operator's stored account")
            << "op" << "urn:xmpp:zvgateway" << "<item id='gw-0' kind='BluePay' name='renamed' secret_key='***'/>"
            << "gate_way_tb" << QString()
            << "SELECT CONCAT(name, '/', IFNULL(store, ''), '/', secret_key) FROM gate_way_tb WHERE id='gw-0'"
            << "renamed//OP-SECRET";
    }

    void storeless()
    {
        QFETCH(QString, sender);
        QFETCH(QString, ns);
        QFETCH(QString, items);
        QFETCH(QString, tables);
        QFETCH(QString, refusal);
        QFETCH(QString, check);
        QFETCH(QString, value);
        TestStation *st = sender == QLatin1String("op") ? m_op : m_t1;
        const QStringList watched = tables.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        m_t1->receivesNothing(20);
        for (TestStation *s : {m_t1, m_t1b, m_t2, m_op})
            s->clear();
        const QString before = contents(watched);
        LogCapture log;
        const QDomElement reply =
            st->request(sub(QStringLiteral("<iq type='set'><query xmlns='%1'>%2</query></iq>").arg(ns, items)));
        QVERIFY2(!reply.isNull(), "no answer");
        if (refusal.isEmpty()) {
            QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
            QCOMPARE(db().scalar(check).toString(), value);
            return;
        }
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        QCOMPARE(errorText(reply), refusal);
        QVERIFY(!reply.firstChildElement("error").firstChildElement("bad-request").isNull());
        QCOMPARE(itemCount(reply), 0);
        QCOMPARE(contents(watched), before);
        QVERIFY2(log.contains(QStringLiteral("write refused:")) && log.contains(QStringLiteral("row names no store"))
                     && log.contains(watched.first()),
                 qPrintable(LogCapture::lines().join(QLatin1Char('\n'))));
        for (TestStation *s : {m_t1b, m_t2, m_op})
            QVERIFY(s->receivesNothing(50));
        QVERIFY(m_t1->receivesNothing(100));
    }
};

QTEST_GUILESS_MAIN(TestOtherStore)
#include "tst_otherstore.moc"
