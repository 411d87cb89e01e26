// A station's reads cost what its own store holds: with tens of thousands of
// rows of other stores in the tables, every read that names the store, a
// parent row or an account is narrowed by an index, through the station
// views and their scope as well as on the server's own account. The plans
// come from EXPLAIN; the rows the database really read come from the
// handler counters of the station account's own session; and one search
// through the real road keeps its round trip.
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include <algorithm>

#include "database/zvdatabase.h"
#include "database/zvindexes.h"
#include "database/zvpersonreach.h"
#include "database/zvstationviews.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "reports/spaymentreporthandler.h"
#include "stationsql/sqlguard.h"
#include "stationsql/stationsql.h"
#include "stationsession.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {

// Rows of other stores per table; the tables the order road and the reports
// read most get more.
const int kRows = 3000;
// Store A's own rows (and till A's) in every table: more than one parent row
// holds, so a read of one parent is narrower than a read of the store.
const int kOwn = 200;
const QHash<QString, int> &bigTables()
{
    static const QHash<QString, int> h = {{"order_tb", 30000}, {"order_detail_tb", 40000}, {"payment_tb", 30000}};
    return h;
}

// Columns that name a parent row: filled so that five rows share a parent.
const QStringList &parentColumns()
{
    static const QStringList c = {"order_id", "order_details_id", "training_id", "lhs", "rhs"};
    return c;
}

const QStringList &timeColumns()
{
    static const QStringList c = {"created_on", "time_stamp", "start", "end", "arrival"};
    return c;
}

const QStringList &accountColumns()
{
    static const QStringList c = {"bjid", "gid", "jid", "owner"};
    return c;
}

// One store of a long history beside its neighbours: kBigRows rows in each
// table of the families a station reads by period, numbered from kBigFrom,
// in runs of five rows of one store (one parent row), five runs of every
// eight the big store's (100,000 rows), the others two stores of the same
// owner and thirty more; a row every kBigMinutes minutes, newest first:
// about two years, 150 of the store's rows a day.
const int kBigFrom = 1000000;
const int kBigRows = 160000;
const int kBigOwn = 100000;
const int kBigMinutes = 6;
// An order of the big store, and its five lines and statuses.
const char kBigOrder[] = "p210000";

// A family a station reads by period: its table, the column it answers, the
// column of its newest rows and that of a day.
struct Family
{
    const char *name;
    const char *table;
    const char *id;
    const char *newest;
    const char *day;
    bool byOrder; // also read by order
};

const Family kFamilies[] = {
    {"orders", "order_tb", "order_id", "sequence", "created_on", false},
    {"order lines", "order_detail_tb", "id", "created_on", "created_on", true},
    {"order statuses", "order_status_tb", "id", "created_on", "created_on", true},
    {"payments", "payment_tb", "id", "created_on", "created_on", false},
    {"card transactions", "credit_card_tb", "id", "created_on", "created_on", false},
    {"cash", "cash_tb", "id", "created_on", "created_on", false},
    {"gift card entries", "gift_card_status_tb", "id", "created_on", "created_on", false},
    {"task logs", "task_log_tb", "id", "start", "start", false},
    {"expenses", "expense_tb", "id", "time_stamp", "time_stamp", false},
    {"salaries", "salary_tb", "id", "created_on", "created_on", false},
    {"wait list", "wait_list_tb", "id", "arrival", "arrival", false},
    {"reservations", "reservation_tb", "id", "arrival", "arrival", false},
};

struct Plan
{
    QList<QSqlRecord> rows;
    QString error;
};

} // namespace

class TestReadPlans : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_till = nullptr;
    QString A, tillA, m_base, m_schema, m_dayStart, m_dayEnd, m_hourStart;
    QSet<QString> m_filled;
    QSqlDatabase m_root;    // root on the station schema, scope filled for itself
    QSqlDatabase m_station; // the station account, scope filled for it by the server's account

    QSqlDatabase connection(const QString &name, const QString &user, const QString &password, const QString &db)
    {
        return stationsession::open(*m_server, name, user, password, db);
    }

    struct ColumnInfo
    {
        QString name, type, key;
        bool autoIncrement = false;
    };

    QList<ColumnInfo> columnsOf(const QString &table)
    {
        QList<ColumnInfo> out;
        for (const QVariantMap &r : m_server->database().rows(
                 "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_KEY, EXTRA FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                 {m_base, table})) {
            ColumnInfo c;
            c.name = r.value("COLUMN_NAME").toString();
            c.type = r.value("DATA_TYPE").toString().toLower();
            c.key = r.value("COLUMN_KEY").toString();
            c.autoIncrement = r.value("EXTRA").toString().contains("auto_increment");
            out << c;
        }
        return out;
    }

    static bool numeric(const QString &type)
    {
        return QStringList{"int", "bigint", "smallint", "mediumint", "tinyint", "decimal", "double", "float"}.contains(type);
    }

    // Rows `from`..`to` of a table made from the sequence: the first kOwn
    // are store A's (and till A's), the others belong to thirty other stores
    // and accounts; every key is unique, every parent has five children.
    // `store` and `time`, when given, are the expressions of the store and
    // of the times (`seq` is the row's number).
    bool fill(const QString &table, int from, int to, const QString &store = QString(), const QString &time = QString())
    {
        const QString when = time.isEmpty() ? QStringLiteral("NOW() - INTERVAL seq MINUTE") : time;
        QStringList names, values;
        for (const ColumnInfo &c : columnsOf(table)) {
            if (c.autoIncrement)
                continue;
            QString v;
            const bool parent = parentColumns().contains(c.name)
                || (c.name == QLatin1String("card_number") && table == QLatin1String("gift_card_status_tb"));
            if (c.name == QLatin1String("store"))
                v = !store.isEmpty() ? store
                                     : QStringLiteral("IF(seq <= %1, '%2', CONCAT('other', seq % 30, '@zorvik'))").arg(kOwn).arg(A);
            else if (accountColumns().contains(c.name))
                v = QStringLiteral("IF(seq <= %1, '%2', CONCAT('user', seq, '@zorvik'))").arg(kOwn).arg(tillA);
            else if (c.type == QLatin1String("datetime") || c.type == QLatin1String("timestamp") || c.type == QLatin1String("date"))
                v = when;
            else if (timeColumns().contains(c.name)) // times kept as text
                v = QStringLiteral("DATE_FORMAT(%1, '%Y-%m-%d %H:%i:%s')").arg(when);
            else if (c.type == QLatin1String("tinyint"))
                v = QStringLiteral("seq % 2");
            else if (c.type == QLatin1String("decimal") || c.type == QLatin1String("double") || c.type == QLatin1String("float"))
                v = QStringLiteral("seq % 100");
            else if (numeric(c.type))
                v = parent && c.key.isEmpty() ? QStringLiteral("seq DIV 5") : QStringLiteral("seq");
            else
                v = parent && c.key != QLatin1String("PRI") && c.key != QLatin1String("UNI")
                    ? QStringLiteral("CONCAT('p', seq DIV 5)")
                    : QStringLiteral("CONCAT('p', seq)");
            names << QLatin1Char('`') + c.name + QLatin1Char('`');
            values << v;
        }
        QSqlQuery q(m_server->database().db());
        q.exec("SET SESSION foreign_key_checks = 0");
        const bool ok = q.exec(QStringLiteral("INSERT IGNORE INTO `%1` (%2) SELECT %3 FROM seq_%4_to_%5")
                                   .arg(table, names.join(", "), values.join(", "))
                                   .arg(from)
                                   .arg(to));
        if (!ok)
            qWarning() << "fill" << table << q.lastError().text();
        q.exec("SET SESSION foreign_key_checks = 1");
        return ok;
    }

    // The value a read of `column` asks for: store A, till A, or the parent
    // row p1 (one of store A's).
    QString valueFor(const QString &table, const QString &column)
    {
        if (column == QLatin1String("store"))
            return QLatin1Char('\'') + A + QLatin1Char('\'');
        if (accountColumns().contains(column))
            return QLatin1Char('\'') + tillA + QLatin1Char('\'');
        for (const ColumnInfo &c : columnsOf(table))
            if (c.name == column && numeric(c.type))
                return QStringLiteral("1");
        return QStringLiteral("'p1'");
    }

    QString expand(QString text) const
    {
        return text.replace("{A}", A).replace("{T}", tillA).replace("{D0}", m_dayStart).replace("{D1}", m_dayEnd)
            .replace("{H0}", m_hourStart);
    }

    Plan explain(QSqlDatabase &db, const QString &text)
    {
        Plan p;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("EXPLAIN ") + text)) {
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

    // The row of the plan that reads `table` (under its own name), or none.
    static QSqlRecord rowOf(const Plan &p, const QString &table)
    {
        for (const QSqlRecord &r : p.rows)
            if (r.value("table").toString() == table)
                return r;
        return QSqlRecord();
    }

    // A full scan of a filled table: every row read, by the table or by a
    // whole index.
    QString fullScan(const Plan &p) const
    {
        for (const QSqlRecord &r : p.rows) {
            const QString type = r.value("type").toString();
            if (m_filled.contains(r.value("table").toString()) && (type == QLatin1String("ALL") || type == QLatin1String("index")))
                return r.value("table").toString();
        }
        return QString();
    }


    // The rows the station account's session read to answer `text`, less
    // what reading the counters costs by itself; -1 when the text failed.
    qlonglong rowsRead(const QString &text, int *answered = nullptr)
    {
        QStringList values;
        const qlonglong read = rowsRead(m_station, text, &values);
        if (answered)
            *answered = values.size();
        return read;
    }

    // The same on the session `db`, with the first column of each row
    // answered.
    static qlonglong rowsRead(QSqlDatabase &db, const QString &text, QStringList *answered)
    {
        const qlonglong a = stationsession::handlerReads(db);
        const qlonglong b = stationsession::handlerReads(db);
        QSqlQuery q(db);
        if (!q.exec(text)) {
            qWarning() << text << q.lastError().text();
            return -1;
        }
        while (q.next())
            *answered << q.value(0).toString();
        const qlonglong c = stationsession::handlerReads(db);
        return (c - b) - (b - a);
    }

    qint64 searchMs()
    {
        const QString sql = QStringLiteral("SELECT order_id FROM order_tb WHERE store=&apos;%1&apos; "
                                           "ORDER BY created_on DESC LIMIT 20").arg(A);
        QList<qint64> times;
        for (int i = 0; i < 15; ++i) {
            QElapsedTimer t;
            t.start();
            const QDomElement reply = m_till->request(
                QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' sql='%1'/></iq>").arg(sql));
            times << t.nsecsElapsed() / 1000;
            if (reply.attribute("type") != QLatin1String("result") || zvstanza::items(reply).size() != 20) {
                qWarning() << "search answered" << TestStation::toText(reply);
                return -1;
            }
        }
        std::sort(times.begin(), times.end());
        return times.at(times.size() / 2);
    }

    qint64 m_emptyMicros = 0;

    // The big store (B), the other two stores of its owner, and three of
    // their senders: a till of B alone, an employee of B and C, the owner of
    // all three; a session of each on the configured account (for the
    // plans) and on the station account, its scope taken.
    QString B, C, D, m_bigDay0, m_bigDay1;
    bool m_bigTried = false, m_bigReady = false;
    QHash<QString, QString> m_bigSender;
    QHash<QString, QSqlDatabase> m_bigRoot, m_bigStation;

    static QStringList bigSessions()
    {
        QStringList out;
        for (const char *s : {"till", "several", "manager"})
            out << QStringLiteral("plans_big_root_") + s << QStringLiteral("plans_big_station_") + s;
        return out;
    }

    // Fills the big store and its neighbours and opens the senders'
    // sessions, once, for the tests that need them (the other tests keep
    // their own smaller tables).
    bool bigStore()
    {
        if (m_bigTried)
            return m_bigReady;
        m_bigTried = true;
        B = m_server->jid("storebig");
        C = m_server->jid("storec");
        D = m_server->jid("stored");
        m_bigSender = {{"till", m_server->jid("tillbig")}, {"several", m_server->jid("empbc")},
                       {"manager", m_server->jid("ownerbcd")}};
        TestDatabase &db = m_server->database();
        if (!m_server->enrol("storebig", {"tillbig"}))
            return false;
        for (const char *u : {"storec", "stored", "empbc", "ownerbcd"})
            if (!m_server->createAccount(QString::fromLatin1(u), QStringLiteral("pw")))
                return false;
        const QString emp = m_bigSender.value("several"), owner = m_bigSender.value("manager");
        if (!db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                     {B, emp, C, emp})
            || !db.exec("INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?), (?, ?, ?)",
                        {emp, B, emp, emp, C, emp})
            || !db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE'), "
                        "(?, ?, 'ACTIVE')",
                        {owner, B, owner, C, owner, D}))
            return false;

        QElapsedTimer t;
        t.start();
        const QString store = QStringLiteral("ELT(MOD(seq DIV 5, 8) + 1, '%1', '%1', '%1', '%1', '%1', '%2', '%3', "
                                             "CONCAT('other', MOD(seq, 30), '@zorvik'))")
                                  .arg(B, C, D);
        const QString time = QStringLiteral("NOW() - INTERVAL ((seq - %1) * %2) MINUTE").arg(kBigFrom).arg(kBigMinutes);
        for (const Family &f : kFamilies) {
            const QString table = QString::fromLatin1(f.table);
            if (!fill(table, kBigFrom, kBigFrom + kBigRows - 1, store, time))
                return false;
            const int own = db.count(table, QStringLiteral("store = ?"), {B});
            if (own != kBigOwn) {
                qWarning() << table << "holds" << own << "rows of the big store";
                return false;
            }
            db.exec(QStringLiteral("ANALYZE TABLE `%1`").arg(table));
        }
        qInfo() << "filled" << std::size(kFamilies) << "tables with" << kBigRows << "rows each in" << t.elapsed() << "ms";
        // A day a hundred days back.
        const QDate day = QDate::currentDate().addDays(-100);
        m_bigDay0 = day.toString("yyyy-MM-dd") + QStringLiteral(" 00:00:00");
        m_bigDay1 = day.toString("yyyy-MM-dd") + QStringLiteral(" 23:59:59");

        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        for (auto i = m_bigSender.cbegin(); i != m_bigSender.cend(); ++i) {
            QSqlDatabase root = connection("plans_big_root_" + i.key(), TestDatabase::user(), TestDatabase::password(), a.schema);
            QSqlDatabase station = connection("plans_big_station_" + i.key(), a.user, a.password, a.schema);
            if (!root.isOpen() || !station.isOpen() || !takeScope(root, i.value()) || !takeScope(station, i.value()))
                return false;
            // The till reads the views of one store; the others, the general ones.
            const QString expected = i.key() == QLatin1String("till") ? a.oneSchema : a.schema;
            for (QSqlDatabase *c : {&root, &station}) {
                QSqlQuery q(*c);
                if (!q.exec("SELECT DATABASE()") || !q.next() || q.value(0).toString() != expected) {
                    qWarning() << i.key() << "reads" << q.value(0).toString() << "not" << expected;
                    return false;
                }
            }
            m_bigRoot.insert(i.key(), root);
            m_bigStation.insert(i.key(), station);
        }
        m_bigReady = true;
        return true;
    }

    // `select` of the rows of `stores` in `table`, on the server's account:
    // what a sender of those stores must be answered.
    QStringList bigOracle(const QString &table, const QString &select, const QStringList &stores, const QString &cond,
                          const QString &order)
    {
        QStringList in;
        for (const QString &st : stores)
            in << QLatin1Char('\'') + st + QLatin1Char('\'');
        QString sql = QStringLiteral("SELECT %1 FROM `%2` WHERE store IN (%3)").arg(select, table, in.join(", "));
        if (!cond.isEmpty())
            sql += QStringLiteral(" AND ") + cond;
        if (!order.isEmpty())
            sql += QStringLiteral(" ORDER BY ") + order;
        QStringList out;
        QSqlQuery q(m_server->database().db());
        if (!q.exec(sql))
            qWarning() << sql << q.lastError().text();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    QString bigExpand(QString text) const
    {
        return text.replace("{B}", B).replace("{E0}", m_bigDay0).replace("{E1}", m_bigDay1).replace("{O}", kBigOrder);
    }

    bool takeScope(QSqlDatabase &db, const QString &sender)
    {
        return stationsession::takeScope(*m_server, m_base, db, sender);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().store("storea", {"tilla"}));
        A = m_stores.server()->jid("storea");
        tillA = m_stores.server()->jid("tilla");
        m_base = m_stores.server()->database().name();
        if (!m_server)
            return;
        const QDateTime now = QDateTime::currentDateTime();
        m_dayStart = now.addDays(-1).toString("yyyy-MM-dd HH:mm:ss");
        m_dayEnd = now.addSecs(3600).toString("yyyy-MM-dd HH:mm:ss");
        m_hourStart = now.addSecs(-3600).toString("yyyy-MM-dd HH:mm:ss");

        QSet<QString> tables;
        for (const ZVIndexes::Index &i : ZVIndexes::all())
            tables << i.table;
        // Store A's own rows first: the search's round trip on an
        // installation that holds nothing else.
        for (const QString &t : qAsConst(tables))
            QVERIFY(fill(t, 1, kOwn));
        if (!m_stores.logIn({{&m_till, "tilla"}}))
            return;
        m_emptyMicros = searchMs();
        QVERIFY(m_emptyMicros > 0);

        QElapsedTimer t;
        t.start();
        for (const QString &table : qAsConst(tables)) {
            QVERIFY(fill(table, kOwn + 1, bigTables().value(table, kRows)));
            m_filled << table;
        }
        for (const QString &table : qAsConst(tables))
            m_server->database().exec(QStringLiteral("ANALYZE TABLE `%1`").arg(table));
        qInfo() << "filled" << tables.size() << "tables in" << t.elapsed() << "ms";

        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QVERIFY(a.isValid());
        m_schema = a.schema;
        // EXPLAIN of a view needs rights on the tables under it, which the
        // station account must not have: the plans are read on the same views
        // by the configured account, with a scope of the same station written
        // under its own connection (the plan does not depend on who asks).
        m_root = connection("plans_root", TestDatabase::user(), TestDatabase::password(), a.schema);
        QVERIFY(m_root.isOpen());
        QVERIFY(takeScope(m_root, tillA));
        // The station account itself, its scope taken the way the server has it take it.
        m_station = connection("plans_station", a.user, a.password, a.schema);
        QVERIFY(m_station.isOpen());
        QVERIFY(takeScope(m_station, tillA));
        // Both read the views of one store, as the server has a till of one
        // store read.
        for (QSqlDatabase *db : {&m_root, &m_station}) {
            QSqlQuery q(*db);
            QVERIFY(q.exec("SELECT DATABASE()") && q.next());
            QCOMPARE(q.value(0).toString(), a.oneSchema);
        }
        // The station account cannot EXPLAIN its views (which is why the
        // plans are read as above).
        QSqlQuery denied(m_station);
        QVERIFY(!denied.exec("EXPLAIN SELECT order_id FROM order_tb"));
    }

    void cleanupTestCase()
    {
        m_root = QSqlDatabase();
        m_station = QSqlDatabase();
        m_bigRoot.clear();
        m_bigStation.clear();
        stationsession::closeAll(QStringList{"plans_root", "plans_station"} + bigSessions());
        m_stores.stop();
    }

    // Every index the server creates is there, on a database it created.
    void everyIndexIsCreated()
    {
        for (const ZVIndexes::Index &i : ZVIndexes::all()) {
            const QList<QVariantMap> cols = m_server->database().rows(
                "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
                "AND INDEX_NAME = ? ORDER BY SEQ_IN_INDEX",
                {m_base, i.table, i.name});
            QStringList names;
            for (const QVariantMap &c : cols)
                names << c.value("COLUMN_NAME").toString();
            QVERIFY2(names == i.columns, qPrintable(i.table + "." + i.name));
        }
    }

    // Each index earns its place: the read it is for, as a station text
    // through the station views, takes it, and reads a few rows only.
    void eachIndexServesItsRead_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("text");
        for (const ZVIndexes::Index &i : ZVIndexes::all()) {
            // The store's counterpart of an index by parent row: its read is
            // the parent row's, checked under that index's name below.
            if (i.why.contains(QLatin1String("read through the station views")))
                continue;
            // An index of a statement of the server's own (not a station's
            // read): its own test reads the statement's plan.
            if (i.why.startsWith(QLatin1String("the server's own statement")))
                continue;
            QString text = QStringLiteral("SELECT * FROM `%1` WHERE `%2` = %3")
                               .arg(i.table, i.columns.first(), valueFor(i.table, i.columns.first()));
            // A part of the store's rows (its last hour, its first running
            // numbers): narrower by the index than by the store alone.
            if (i.columns.size() > 1)
                text += i.columns.at(1) == QLatin1String("sequence")
                    ? QStringLiteral(" AND `sequence` BETWEEN 1 AND 60")
                    : QStringLiteral(" AND `%1` BETWEEN '{H0}' AND '{D1}'").arg(i.columns.at(1));
            QTest::newRow(qPrintable(i.table + "." + i.name)) << i.table << i.name << text;
        }
    }

    void eachIndexServesItsRead()
    {
        QFETCH(QString, table);
        QFETCH(QString, index);
        QFETCH(QString, text);
        const QString sql = expand(text);
        const Plan p = explain(m_root, sql);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        const QSqlRecord r = rowOf(p, table);
        QVERIFY2(!r.isEmpty(), qPrintable(describe(p)));
        // The station views reach a table with a store only through an
        // index that starts with its store: a read by another column takes
        // the index of the store and that column.
        QString expected = index;
        const QList<ColumnInfo> columns = columnsOf(table);
        const bool hasStore = std::any_of(columns.cbegin(), columns.cend(),
                                          [](const ColumnInfo &c) { return c.name == QLatin1String("store"); });
        if (hasStore && !index.startsWith(QLatin1String("zv_store")))
            expected = QStringLiteral("zv_store_") + index.mid(3);
        QVERIFY2(r.value("key").toString() == expected, qPrintable(describe(p)));
        QVERIFY2(fullScan(p).isEmpty(), qPrintable(describe(p)));
        int answered = 0;
        const qlonglong read = rowsRead(sql, &answered);
        QVERIFY(read >= 0);
        QVERIFY2(answered > 0, qPrintable(sql));
        QVERIFY2(read < 3 * kOwn, qPrintable(QStringLiteral("%1 rows read: %2").arg(read).arg(sql)));
    }

    // The id searches of every family, as a station writes them, and the
    // statements of the reports and the day-end totals: no full scan of a
    // table that holds the other stores' rows.
    void readsNarrowByIndex_data()
    {
        QTest::addColumn<bool>("station"); // through the station views, else the server's own statement
        QTest::addColumn<QString>("text");
        auto s = [](const char *name, const char *text) { QTest::newRow(name) << true << QString::fromLatin1(text); };
        auto o = [](const char *name, const char *text) { QTest::newRow(name) << false << QString::fromLatin1(text); };
        s("orders", "SELECT order_id FROM order_tb WHERE store='{A}' ORDER BY created_on DESC LIMIT 20");
        s("orders of a day", "SELECT order_id FROM order_tb WHERE store='{A}' AND created_on BETWEEN '{D0}' AND '{D1}'");
        s("orders newest by number", "SELECT order_id FROM order_tb WHERE store='{A}' ORDER BY sequence DESC LIMIT 20");
        s("lines by order", "SELECT id FROM order_detail_tb WHERE order_id='p1'");
        s("statuses by order", "SELECT id FROM order_status_tb WHERE order_id='p1'");
        s("notes by line", "SELECT id FROM order_details_note_tb WHERE order_details_id='p1'");
        s("payments", "SELECT id FROM payment_tb WHERE store='{A}' AND created_on BETWEEN '{D0}' AND '{D1}'");
        s("payments by order", "SELECT id FROM payment_tb WHERE order_id='p1'");
        s("card transactions", "SELECT id FROM credit_card_tb WHERE store='{A}' AND created_on BETWEEN '{D0}' AND '{D1}'");
        s("card transactions by order", "SELECT id FROM credit_card_tb WHERE order_id='p1'");
        s("gift cards", "SELECT card_number FROM gift_card_tb WHERE store='{A}'");
        s("gift card entries", "SELECT id FROM gift_card_status_tb WHERE card_number='p1'");
        s("customers", "SELECT id FROM customer_tb WHERE (store='{A}')");
        s("cash", "SELECT id FROM cash_tb WHERE store='{A}' AND created_on BETWEEN '{D0}' AND '{D1}'");
        s("task logs", "SELECT id FROM task_log_tb WHERE store='{A}' AND start BETWEEN '{D0}' AND '{D1}'");
        s("salaries", "SELECT id FROM salary_tb WHERE store='{A}' AND created_on BETWEEN '{D0}' AND '{D1}'");
        s("change lists", "SELECT id from change_list_tb WHERE (store='{A}' AND created_on > '{D0}')");
        s("menu rows", "SELECT id FROM menurows_tb WHERE store='{A}'");
        s("menu", "SELECT id FROM menu_tb WHERE store='{A}'");
        s("expenses", "SELECT id FROM expense_tb WHERE store='{A}' AND time_stamp BETWEEN '{D0}' AND '{D1}'");
        // Reports: the statements as the handlers build them around a
        // station's filter.
        s("order report", "SELECT order_tb.*, menurows_tb.`rows` FROM order_tb LEFT JOIN menurows_tb ON "
                          "order_tb.order_id=menurows_tb.id  AND menurows_tb.kind='ORDER_2_CAP' WHERE order_tb.store='{A}' "
                          " AND order_tb.created_on BETWEEN '{D0}' AND '{D1}'");
        o("order report payments", "SELECT * FROM payment_tb WHERE order_id IN ('p1', 'p2') AND status='APPROVED' "
                                   "AND store IN ('{A}') ");
        o("order report total payments", "SELECT * FROM payment_tb WHERE status='APPROVED' AND store='{A}'  AND "
                                         "created_on BETWEEN '{D0}' AND '{D1}'");
        // The payment and tip reports read the payments they count (a view
        // beside payment_tb's) under payment_tb's name.
        const QString counted = QStringLiteral("SELECT * FROM %1 AS payment_tb ").arg(SPaymentReportHandler::countedView());
        QTest::newRow("payment report") << true
                                        << counted + "WHERE (store='{A}') AND created_on BETWEEN '{D0}' AND '{D1}'";
        QTest::newRow("tip report") << true
                                    << counted + "WHERE (store='{A}' AND action='SALE') AND created_on BETWEEN '{D0}' AND '{D1}'";
        s("driver report orders", "SELECT order_tb.* FROM order_tb WHERE (store='{A}' AND kind='DELIVERY') "
                                  "AND created_on BETWEEN '{D0}' AND '{D1}'");
        o("driver report customers", "SELECT relation_tb.lhs as order_id, relation_tb.rhs as cust_id, "
                                     "vcard_address_tb.locality as cust_city FROM relation_tb, vcard_address_tb "
                                     "WHERE relation_tb.lhs IN ('p1', 'p2') AND vcard_address_tb.jid=relation_tb.rhs "
                                     "AND relation_tb.kind='OPEN_ORDER_2_CUSTOMER'");
        o("driver report drivers", "SELECT relation_tb.rhs as order_id, relation_tb.lhs as driver_id, vcard_tb.last_name "
                                   "FROM relation_tb, vcard_tb WHERE relation_tb.rhs IN ('p1', 'p2') AND "
                                   "vcard_tb.jid=relation_tb.lhs AND relation_tb.kind='DRIVER_2_ORDER' AND relation_tb.status=1");
        o("driver report payments", "SELECT id as pay_id, order_id, method FROM payment_tb WHERE order_id IN ('p1', 'p2')");
        o("item-sales orders", "SELECT * FROM order_tb WHERE store='{A}'  AND STR_TO_DATE(created_on, '%Y-%m-%d %H:%i:%s') "
                               "BETWEEN '{D0}' AND '{D1}'");
        s("item-sales lines", "SELECT * FROM order_detail_tb WHERE (store='{A}') AND order_detail_tb.order_id IN "
                              "(SELECT order_tb.order_id FROM order_tb WHERE order_tb.store='{A}'  AND "
                              "STR_TO_DATE(order_tb.created_on, '%Y-%m-%d %H:%i:%s') BETWEEN '{D0}' AND '{D1}')");
        s("salary report", "SELECT * FROM salary_tb WHERE (store='{A}') AND created_on BETWEEN '{D0}' AND '{D1}'");
        s("task-log report", "SELECT * FROM task_log_tb WHERE (store='{A}') AND start BETWEEN '{D0}' AND '{D1}'");
        s("expense report", "SELECT * FROM expense_tb WHERE (store='{A}') AND time_stamp BETWEEN '{D0}' AND '{D1}'");
        // One store's day-end totals.
        o("day-end orders", "SELECT * FROM order_tb WHERE store='{A}'  AND created_on BETWEEN '{D0}' AND '{D1}'");
        o("day-end payments", "SELECT * FROM payment_tb WHERE status='APPROVED' AND store='{A}'  AND created_on "
                              "BETWEEN '{D0}' AND '{D1}'");
        // Reads by key, of the sender's stores' rows alone (the handlers'
        // own limit, with till A as the sender); and the look-up of a
        // running number a station sends back, in its own store.
        QVariantList binds;
        const QString own = ZVStationViews::senderStores(QStringLiteral("{T}"), binds).replace("?", "'{T}'");
        auto k = [&own](const char *name, const char *text) {
            QTest::newRow(name) << false << QString::fromLatin1(text).replace("{OWN}", own);
        };
        k("menu document by id", "SELECT * FROM menurows_tb WHERE id IN ( 'p1') AND store IN ({OWN})");
        k("menu document by id and kind",
          "SELECT * FROM menurows_tb WHERE (id, kind) IN ( ('p1', 'p1')) AND store IN ({OWN})");
        k("table by id", "SELECT * FROM table_tb WHERE `id`='p1' AND `store` IN ({OWN})");
        k("menu items by id", "SELECT * FROM menu_tb WHERE `id` IN ('p1', 'p2') AND `store` IN ({OWN})");
        k("order by id", "SELECT * FROM order_tb WHERE order_id IN ( 'p1') AND store IN ({OWN})");
        k("order lines by id", "SELECT * FROM order_detail_tb WHERE id IN ( 'p1', 'p2') AND store IN ({OWN})");
        k("wait-list number sent back", "SELECT 1 FROM wait_list_tb WHERE `sequence` = 1 AND `store` = '{A}' "
                                        "AND `store` IN ({OWN}) LIMIT 1");
        k("order number sent back", "SELECT 1 FROM order_tb WHERE `sequence` = 1 AND `store` = '{A}' "
                                    "AND `store` IN ({OWN}) LIMIT 1");
        // Reads by id of rows that name no store, limited in the statement
        // to what the sender may read as the station views limit it: a
        // parent row of its stores (note and step p6 are of line and course
        // p1, store A's), a person it reaches, a thread it takes part in.
        auto v = [](const char *name, const char *table, const char *where) {
            QVariantList none;
            const QString text = QStringLiteral("SELECT * FROM `%1` WHERE %2 AND (%3)")
                                     .arg(QLatin1String(table), QLatin1String(where),
                                          ZVStationViews::senderRowCondition(QLatin1String(table), QStringLiteral("{T}"), none)
                                              .replace("?", "'{T}'"));
            QTest::newRow(name) << false << text;
        };
        v("line note by id", "order_details_note_tb", "`id`='p6'");
        v("training step by id", "training_detail_tb", "`id`='p6'");
        v("thread by id", "thread_tb", "`id`='p1'");
        v("message by id", "message_tb", "`id`=1");
        v("messages by ids", "message_tb", "`id` IN (1, 2, 3, 4, 5)");
        v("coupon by id", "coupon_tb", "`id`='p1'");
        v("file by number", "file_tb", "`global_id`=1");
        v("code by id", "qrcode_tb", "`id`='p1'");
        v("identity by id", "ident_tb", "`id`='p1'");
        v("coordinate by id", "coordinate_tb", "`id`='p1'");
    }

    void readsNarrowByIndex()
    {
        QFETCH(bool, station);
        QFETCH(QString, text);
        const QString sql = expand(text);
        QSqlDatabase server = m_server->database().db();
        Plan p = explain(station ? m_root : server, sql);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QVERIFY2(fullScan(p).isEmpty(), qPrintable(describe(p)));
        for (const QSqlRecord &r : p.rows)
            if (m_filled.contains(r.value("table").toString()))
                QVERIFY2(r.value("rows").toLongLong() < 1000, qPrintable(describe(p)));
        if (station) {
            const qlonglong read = rowsRead(sql);
            QVERIFY(read >= 0);
            // Each view in the statement starts at the connection's scope:
            // a view joined to another reads its scope row again for each
            // row it is joined to (an index look-up of this connection's own).
            const int views = std::max<int>(1, int(std::count_if(p.rows.cbegin(), p.rows.cend(), [](const QSqlRecord &r) {
                                                  return r.value("table").toString() == QLatin1String("s");
                                              })));
            QVERIFY2(read < 4 * kOwn * views, qPrintable(QStringLiteral("%1 rows read: %2").arg(read).arg(describe(p))));
        }
    }

    // The store limit still shows nothing of another store.
    void theLimitStillHoldsTheStore()
    {
        QSqlQuery q(m_station);
        QVERIFY(q.exec("SELECT COUNT(*), COUNT(DISTINCT store) FROM order_tb") && q.next());
        QCOMPARE(q.value(0).toInt(), kOwn);
        QCOMPARE(q.value(1).toInt(), 1);
        QVERIFY(q.exec("SELECT COUNT(*) FROM order_detail_tb WHERE order_id='p100'") && q.next());
        QCOMPARE(q.value(0).toInt(), 0);
    }

    // A database of an earlier version (without the indexes) gains them at
    // the next start, with no row changed.
    void anExistingDatabaseGainsThem()
    {
        const int orders = m_server->database().count("order_tb");
        const int lines = m_server->database().count("order_detail_tb");
        QVERIFY(m_server->database().exec("DROP INDEX zv_store_created_on ON order_tb"));
        QVERIFY(m_server->database().exec("DROP INDEX zv_order_id ON order_detail_tb"));
        QVERIFY(createDatabaseAndTables(m_base, TestDatabase::userText(), TestDatabase::password()));
        for (const QString &t : {QStringLiteral("order_tb"), QStringLiteral("order_detail_tb")}) {
            const QString index = t == QLatin1String("order_tb") ? QStringLiteral("zv_store_created_on") : QStringLiteral("zv_order_id");
            QVERIFY2(m_server->database()
                             .scalar("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
                                     "TABLE_NAME = ? AND INDEX_NAME = ?",
                                     {m_base, t, index})
                             .toInt() > 0,
                     qPrintable(t + "." + index));
        }
        QCOMPARE(m_server->database().count("order_tb"), orders);
        QCOMPARE(m_server->database().count("order_detail_tb"), lines);
    }

    // Through the real road: the station's search of its own store keeps
    // its round trip with the other stores' rows in the tables (loosely: the
    // benchmark holds the real bar).
    void searchKeepsItsRoundTrip()
    {
        const qint64 full = searchMs();
        QVERIFY(full > 0);
        qInfo() << "order search median" << m_emptyMicros << "us empty," << full << "us with other stores' rows";
        QVERIFY2(full <= 5 * m_emptyMicros + 20000,
                 qPrintable(QStringLiteral("%1 us against %2 us").arg(full).arg(m_emptyMicros)));
    }

    // Through the real road: the server reads a till's texts (a sender of
    // one store) on the views of one store, where its scope row is a
    // constant and the plans below hold.
    void aTillOfOneStoreReadsTheViewsOfOneStore()
    {
        const QDomElement reply = m_till->request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvordersearch' sql='SELECT order_id FROM order_tb "
                           "ORDER BY sequence DESC LIMIT 20'/></iq>"));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        QCOMPARE(zvstanza::items(reply).size(), 20);
        // The server's station sessions, told from this test's own by their ids.
        QList<QSqlDatabase> sessions = {m_root, m_station};
        sessions << m_bigRoot.values() << m_bigStation.values();
        QSet<QString> mine;
        for (const QSqlDatabase &db : qAsConst(sessions)) {
            QSqlQuery q(db);
            QVERIFY(q.exec("SELECT CONNECTION_ID()") && q.next());
            mine << q.value(0).toString();
        }
        const ZVStationAccount a = m_server->server()->registry()->stationSql()->account();
        QStringList schemas;
        for (const QVariantMap &r : m_server->database().rows(
                 "SELECT ID, DB FROM information_schema.PROCESSLIST WHERE DB IN (?, ?)", {a.schema, a.oneSchema}))
            if (!mine.contains(r.value("ID").toString()))
                schemas << r.value("DB").toString();
        QVERIFY2(!schemas.isEmpty() && schemas.count(a.oneSchema) == schemas.size(), qPrintable(schemas.join(", ")));
    }

    // A store of a long history (100,000 rows in each table) beside other
    // stores: a station's newest rows and one day of each family, and the
    // lines and statuses of one order, are read by an index range on the
    // store and the column (no sort, no temporary table), and the session
    // reads little more than it answers. For a till of that store alone
    // (the views of one store: its text needs no store) and for an employee
    // of two stores whose text names the store.
    void oneStoreOfALongHistory_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("from"); // what the text reads (empty: the table)
        QTest::addColumn<QString>("select");
        QTest::addColumn<QString>("cond");
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("index");
        for (const char *sender : {"till", "several"}) {
            for (const Family &f : kFamilies) {
                const QString name = QStringLiteral("%1: %2").arg(QString::fromLatin1(sender), QString::fromLatin1(f.name));
                const QString table = QString::fromLatin1(f.table), id = QString::fromLatin1(f.id);
                const QString newest = QString::fromLatin1(f.newest), day = QString::fromLatin1(f.day);
                QTest::newRow(qPrintable(name + ", newest 20"))
                    << sender << table << QString() << id << QString() << QStringLiteral("`%1` DESC LIMIT 20").arg(newest)
                    << QStringLiteral("zv_store_") + newest;
                QTest::newRow(qPrintable(name + ", a day"))
                    << sender << table << QString() << id << QStringLiteral("`%1` BETWEEN '{E0}' AND '{E1}'").arg(day)
                    << QString() << QStringLiteral("zv_store_") + day;
                if (f.byOrder)
                    QTest::newRow(qPrintable(name + " of an order"))
                        << sender << table << QString() << id << QStringLiteral("order_id = '{O}'") << QString()
                        << QStringLiteral("zv_store_order_id");
            }
            // The payments the payment and tip reports count, read as they
            // read them: a day of the store costs what a day of its
            // payments costs.
            QTest::newRow(qPrintable(QStringLiteral("%1: payments the reports count, a day").arg(QLatin1String(sender))))
                << sender << QStringLiteral("payment_tb")
                << QStringLiteral("%1 AS payment_tb").arg(SPaymentReportHandler::countedView()) << QStringLiteral("id")
                << QStringLiteral("created_on BETWEEN '{E0}' AND '{E1}'") << QString()
                << QStringLiteral("zv_store_created_on");
        }
    }

    void oneStoreOfALongHistory()
    {
        QFETCH(QString, sender);
        QFETCH(QString, table);
        QFETCH(QString, from);
        QFETCH(QString, select);
        QFETCH(QString, cond);
        QFETCH(QString, order);
        QFETCH(QString, index);
        QVERIFY(bigStore());
        QStringList where;
        if (sender == QLatin1String("several"))
            where << QStringLiteral("store = '{B}'");
        if (!cond.isEmpty())
            where << cond;
        QString text = QStringLiteral("SELECT %1 FROM %2").arg(select, from.isEmpty() ? "`" + table + "`" : from);
        if (!where.isEmpty())
            text += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
        if (!order.isEmpty())
            text += QStringLiteral(" ORDER BY ") + order;
        text = bigExpand(text);

        const Plan p = explain(m_bigRoot[sender], text);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        const QSqlRecord r = rowOf(p, table);
        QVERIFY2(!r.isEmpty(), qPrintable(describe(p)));
        const QString type = r.value("type").toString();
        QVERIFY2(type == QLatin1String("range") || type == QLatin1String("ref") || type == QLatin1String("const"),
                 qPrintable(describe(p)));
        QVERIFY2(r.value("key").toString() == index, qPrintable(describe(p)));
        for (const QSqlRecord &row : p.rows) {
            const QString extra = row.value("Extra").toString();
            QVERIFY2(!extra.contains(QLatin1String("filesort")) && !extra.contains(QLatin1String("temporary")),
                     qPrintable(describe(p)));
        }

        QStringList answered;
        const qlonglong read = rowsRead(m_bigStation[sender], text, &answered);
        QVERIFY(read >= 0);
        QStringList expected = bigOracle(table, select, {B}, bigExpand(cond), order);
        if (order.isEmpty()) { // a set: compared in one order
            answered.sort();
            expected.sort();
        }
        QCOMPARE(answered, expected);
        QVERIFY(!answered.isEmpty());
        if (!order.isEmpty())
            QCOMPARE(answered.size(), 20);
        QVERIFY2(read <= 3 * answered.size() + 10,
                 qPrintable(QStringLiteral("%1 rows read for %2 answered: %3").arg(read).arg(answered.size()).arg(describe(p))));
    }

    // The owner of three stores whose text names none of them: a scope row
    // per store, each store's rows by its index, then all of them sorted.
    // Answered right; what it costs is only recorded.
    void anOwnerOfSeveralStoresNamingNone_data()
    {
        QTest::addColumn<QString>("cond");
        QTest::addColumn<QString>("order");
        QTest::newRow("orders, newest 20") << QString() << QStringLiteral("`sequence` DESC LIMIT 20");
        QTest::newRow("orders, a day") << QStringLiteral("created_on BETWEEN '{E0}' AND '{E1}'") << QString();
    }

    void anOwnerOfSeveralStoresNamingNone()
    {
        QFETCH(QString, cond);
        QFETCH(QString, order);
        QVERIFY(bigStore());
        QString text = QStringLiteral("SELECT order_id FROM order_tb");
        if (!cond.isEmpty())
            text += QStringLiteral(" WHERE ") + cond;
        if (!order.isEmpty())
            text += QStringLiteral(" ORDER BY ") + order;
        text = bigExpand(text);
        const Plan p = explain(m_bigRoot["manager"], text);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QStringList answered;
        const qlonglong read = rowsRead(m_bigStation["manager"], text, &answered);
        QVERIFY(read >= 0);
        QStringList expected = bigOracle("order_tb", "order_id", {B, C, D}, bigExpand(cond), order);
        if (order.isEmpty()) {
            answered.sort();
            expected.sort();
        }
        QCOMPARE(answered, expected);
        qInfo().noquote() << "owner of 3 stores," << QTest::currentDataTag() << ":" << answered.size() << "answered,"
                          << read << "rows read; plan" << describe(p);
    }
};

QTEST_GUILESS_MAIN(TestReadPlans)
#include "tst_readplans.moc"
