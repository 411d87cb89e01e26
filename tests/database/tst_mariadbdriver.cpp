// The server's own SQL driver against Qt's MySQL driver on the same database:
// the same values of the same types, the same stored values for bound
// values, one round trip per execution of a reused statement, and statements
// that survive a reopened or reconnected session.
#include <QtTest>

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <atomic>
#include <thread>

#include "database/zvmariadb.h"
#include "testdatabase.h"

namespace {

QVariant selectOne(QSqlDatabase db, const QString &sql, bool prepared)
{
    QSqlQuery q(db);
    const bool ok = prepared ? (q.prepare(sql) && q.exec()) : q.exec(sql);
    if (!ok || !q.next())
        return QVariant(QStringLiteral("<failed: %1>").arg(q.lastError().text()));
    return q.value(0);
}

int sessionStatus(QSqlDatabase db, const char *name)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SHOW SESSION STATUS LIKE '%1'").arg(QLatin1String(name))) || !q.next())
        return -1;
    return q.value(1).toInt();
}

// A connection of this driver made like a request thread's: it reconnects,
// waits `lockWait` seconds for a lock and `readTimeout` for an answer.
QSqlDatabase requestConnection(const QString &name, const QString &database, int lockWait, int readTimeout)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), name);
    db.setHostName(TestDatabase::host());
    db.setPort(TestDatabase::port());
    db.setUserName(TestDatabase::user());
    db.setPassword(TestDatabase::password());
    db.setDatabaseName(database);
    db.setConnectOptions(QStringLiteral("MYSQL_OPT_RECONNECT=1;MYSQL_INIT_COMMAND=SET SESSION lock_wait_timeout=%1, "
                                        "innodb_lock_wait_timeout=%1;MYSQL_OPT_READ_TIMEOUT=%2")
                             .arg(lockWait)
                             .arg(readTimeout));
    db.open();
    return db;
}

// The same without autocommit, as the request threads' connections run.
QSqlDatabase implicitConnection(const QString &name, const QString &database)
{
    QSqlDatabase db = requestConnection(name, database, 1, 5);
    db.close();
    db.setConnectOptions(db.connectOptions() + QStringLiteral(";ZV_IMPLICIT_TRANSACTIONS=1"));
    db.open();
    return db;
}

qlonglong connectionId(QSqlDatabase db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT CONNECTION_ID()")) && q.next() ? q.value(0).toLongLong() : -1;
}

// Whether no session holds a lock on a row of the table: a locking read
// that does not wait goes through.
bool rowsFree(QSqlDatabase db, const QString &table)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT COUNT(*) FROM %1 FOR UPDATE NOWAIT").arg(table));
}

bool sessionExists(QSqlDatabase db, qlonglong id)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?"));
    q.addBindValue(id);
    return !q.exec() || !q.next() || q.value(0).toInt() > 0;
}

// Closes and removes a named connection when the scope ends, a failed test
// included (an open transaction left behind would hold its locks).
struct ConnectionGuard {
    QString name;
    ~ConnectionGuard()
    {
        if (QSqlDatabase::contains(name))
            QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
};

// A session of the test's own, on a thread of its own, that ends the
// session `victim` with KILL CONNECTION once it has been busy with one
// statement for 0.3 s (waiting for a lock, or in a SLEEP): the victim's
// thread is blocked in that statement meanwhile. Where `hold` is given, it
// first takes that lock, in a transaction it rolls back once the victim is
// gone. `killed` says whether it found the victim busy.
class Killer
{
public:
    Killer(const QString &database, qlonglong victim, const QString &hold)
    {
        m_thread = std::thread([this, database, victim, hold] {
            const QString name = QStringLiteral("zv_killer_%1").arg(victim);
            {
                QSqlDatabase db = TestDatabase::connection(name, database);
                QSqlQuery q(db);
                const bool open = db.open() && (hold.isEmpty() || (q.exec(QStringLiteral("BEGIN")) && q.exec(hold)));
                m_ready = true;
                QElapsedTimer waited;
                waited.start();
                while (open && !m_killed && waited.elapsed() < 10000) {
                    QThread::msleep(20);
                    if (q.exec(QStringLiteral("SELECT TIME_MS FROM information_schema.PROCESSLIST WHERE ID = %1 "
                                              "AND COMMAND IN ('Query', 'Execute')")
                                   .arg(victim))
                        && q.next() && q.value(0).toDouble() > 300)
                        m_killed = q.exec(QStringLiteral("KILL CONNECTION %1").arg(victim));
                }
                // The victim's session gone, what it waited for is let go.
                QThread::msleep(100);
                q.exec(QStringLiteral("ROLLBACK"));
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
        while (!m_ready)
            QThread::msleep(5);
    }
    ~Killer() { finish(); }
    bool finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_killed;
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_killed{false};
};

} // namespace

class TestMariaDbDriver : public QObject
{
    Q_OBJECT

    TestDatabase *m_db = nullptr;
    QString m_conn;

    QSqlDatabase ours()
    {
        if (!QSqlDatabase::contains(m_conn)) {
            QSqlDatabase db = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), m_conn);
            db.setHostName(TestDatabase::host());
            db.setPort(TestDatabase::port());
            db.setUserName(TestDatabase::user());
            db.setPassword(TestDatabase::password());
            db.setDatabaseName(m_db->name());
            db.setConnectOptions(QStringLiteral("MYSQL_OPT_RECONNECT=1;"));
        }
        QSqlDatabase db = QSqlDatabase::database(m_conn);
        return db;
    }

    // The tables of a request's commit (rows tk 1, 2, 3 and 100; the row the
    // confirmation writes, tkh 1, with the number of the last transaction
    // it confirmed; tk_commit(w, pause), which confirms w, commits and then
    // pauses) and a connection `name` like a request thread's (a lock wait
    // of 5 s, a read time of 10 s, without autocommit) into `db`.
    bool requestTables(const QString &name, QSqlDatabase *db)
    {
        if (!m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tk, tkh"))
            || !m_db->exec(QStringLiteral("DROP PROCEDURE IF EXISTS tk_commit"))
            || !m_db->exec(QStringLiteral("CREATE TABLE tk (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"))
            || !m_db->exec(QStringLiteral("INSERT INTO tk VALUES (1, 0), (2, 0), (3, 0), (100, 0)"))
            || !m_db->exec(QStringLiteral("CREATE TABLE tkh (id INT PRIMARY KEY, work BIGINT UNSIGNED) ENGINE=InnoDB"))
            || !m_db->exec(QStringLiteral("INSERT INTO tkh VALUES (1, 0)"))
            || !m_db->exec(QStringLiteral("CREATE PROCEDURE tk_commit(IN w BIGINT UNSIGNED, IN pause INT) BEGIN "
                                          "UPDATE tkh SET work = w WHERE id = 1; COMMIT; DO SLEEP(pause); END")))
            return false;
        *db = requestConnection(name, m_db->name(), 5, 10);
        db->close();
        db->setConnectOptions(db->connectOptions() + QStringLiteral(";ZV_IMPLICIT_TRANSACTIONS=1"));
        if (!db->open()) {
            qWarning() << "cannot open the request's connection:" << db->lastError().text();
            return false;
        }
        ZVMariaDb::endOpenRead(*db, 0);
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(TestDatabase::available(), "run through the test command, which starts MariaDB");
        m_db = new TestDatabase;
        m_conn = QStringLiteral("ours_") + m_db->name();
        QVERIFY(ours().isOpen());
    }

    void cleanupTestCase()
    {
        QSqlDatabase::removeDatabase(m_conn);
        delete m_db;
    }

    void sameValuesAsQtDriver_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        QTest::newRow("int") << "INT" << "42";
        QTest::newRow("int null") << "INT" << "NULL";
        QTest::newRow("int unsigned") << "INT UNSIGNED" << "4000000000";
        QTest::newRow("tinyint") << "TINYINT" << "-5";
        QTest::newRow("bigint") << "BIGINT" << "-9000000000000";
        QTest::newRow("bigint unsigned") << "BIGINT UNSIGNED" << "18000000000000000000";
        QTest::newRow("year") << "YEAR" << "2026";
        QTest::newRow("double") << "DOUBLE" << "12345.67";
        QTest::newRow("double tenth") << "DOUBLE" << "0.1";
        QTest::newRow("double null") << "DOUBLE" << "NULL";
        QTest::newRow("decimal") << "DECIMAL(10,2)" << "12.50";
        QTest::newRow("float") << "FLOAT" << "4.3";
        QTest::newRow("datetime") << "DATETIME" << "'2026-12-12 20:39:16'";
        QTest::newRow("datetime millis") << "DATETIME(3)" << "'2026-12-12 20:39:16.123'";
        QTest::newRow("datetime zero") << "DATETIME" << "'0000-00-00 00:00:00'";
        QTest::newRow("datetime null") << "DATETIME" << "NULL";
        QTest::newRow("date") << "DATE" << "'2026-02-28'";
        QTest::newRow("time") << "TIME" << "'08:30:05'";
        QTest::newRow("time over a day") << "TIME" << "'-838:59:59'";
        QTest::newRow("timestamp") << "TIMESTAMP NULL" << "'2026-12-12 01:02:03'";
        QTest::newRow("varchar accents") << "VARCHAR(50)" << "'Kaffee Crème, 2 €'";
        QTest::newRow("varchar empty") << "VARCHAR(50)" << "''";
        QTest::newRow("varchar null") << "VARCHAR(50)" << "NULL";
        QTest::newRow("char") << "CHAR(1)" << "'Y'";
        QTest::newRow("text long") << "TEXT" << "REPEAT('ab', 30000)";
        QTest::newRow("mediumtext long") << "MEDIUMTEXT" << "REPEAT('xyz', 100000)";
        QTest::newRow("blob bytes") << "BLOB" << "UNHEX('00FF10AB')";
        QTest::newRow("varbinary") << "VARBINARY(10)" << "UNHEX('0102')";
    }

    void sameValuesAsQtDriver()
    {
        QFETCH(QString, column);
        QFETCH(QString, value);
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tv")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tv (v %1)").arg(column)));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tv VALUES (%1)").arg(value)));
        const QString sql = QStringLiteral("SELECT v FROM tv");
        for (const bool prepared : {true, false}) {
            const QVariant expected = selectOne(m_db->db(), sql, prepared);
            const QVariant got = selectOne(ours(), sql, prepared);
            QVERIFY2(!expected.toString().startsWith(QLatin1String("<failed")), qPrintable(expected.toString()));
            QCOMPARE(got.userType(), expected.userType());
            QCOMPARE(got.isNull(), expected.isNull());
            QCOMPARE(got, expected);
            QCOMPARE(got.toString(), expected.toString());
        }
    }

    void aggregatesAndRecord()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS ta")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE ta (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) NOT NULL, amount DOUBLE)")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO ta (name, amount) VALUES ('a', 1.25), ('b', 2.5)")));
        const QString sql = QStringLiteral("SELECT COUNT(*) AS n, SUM(amount) AS total, MAX(name) AS last FROM ta");
        QSqlQuery theirs(m_db->db()), mine(ours());
        QVERIFY(theirs.prepare(sql) && theirs.exec() && theirs.next());
        QVERIFY(mine.prepare(sql) && mine.exec() && mine.next());
        const QSqlRecord a = theirs.record(), b = mine.record();
        QCOMPARE(b.count(), a.count());
        for (int i = 0; i < a.count(); ++i) {
            QCOMPARE(b.fieldName(i), a.fieldName(i));
            QCOMPARE(b.value(i), a.value(i));
            QCOMPARE(b.value(i).userType(), a.value(i).userType());
        }
        QCOMPARE(mine.value(QStringLiteral("total")).toDouble(), 3.75);
    }

    void boundValuesStoredAsQtDriverStores_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("null string") << "VARCHAR(20)" << QVariant(QString());
        QTest::newRow("empty string") << "VARCHAR(20)" << QVariant(QString(QLatin1String("")));
        QTest::newRow("text") << "VARCHAR(40)" << QVariant(QStringLiteral("Crème brûlée 'quoted' \\ back"));
        QTest::newRow("int") << "INT" << QVariant(-17);
        QTest::newRow("uint") << "INT UNSIGNED" << QVariant(4000000000u);
        QTest::newRow("longlong") << "BIGINT" << QVariant(qlonglong(-9000000000000));
        QTest::newRow("bool") << "TINYINT" << QVariant(true);
        QTest::newRow("double") << "DOUBLE" << QVariant(12345.67);
        QTest::newRow("double as text") << "DOUBLE" << QVariant(QStringLiteral("7.8"));
        QTest::newRow("datetime millis") << "DATETIME(3)"
                                         << QVariant(QDateTime(QDate(2026, 12, 12), QTime(20, 39, 16, 123)));
        QTest::newRow("datetime null") << "DATETIME" << QVariant(QVariant::DateTime);
        QTest::newRow("date") << "DATE" << QVariant(QDate(2026, 2, 28));
        QTest::newRow("time") << "TIME" << QVariant(QTime(8, 30, 5));
        QTest::newRow("bytes") << "BLOB" << QVariant(QByteArray("\x00\xff\x10", 3));
    }

    void boundValuesStoredAsQtDriverStores()
    {
        QFETCH(QString, column);
        QFETCH(QVariant, value);
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tb")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tb (who VARCHAR(10), v %1)").arg(column)));
        for (QSqlDatabase db : {m_db->db(), ours()}) {
            QSqlQuery q(db);
            QVERIFY(q.prepare(QStringLiteral("INSERT INTO tb (who, v) VALUES (:who, :v)")));
            q.bindValue(QStringLiteral(":who"), db.driverName());
            q.bindValue(QStringLiteral(":v"), value);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            QCOMPARE(q.numRowsAffected(), 1);
        }
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM tb a JOIN tb b ON a.who <> b.who AND a.v <=> b.v")).toInt(), 2);
    }

    void reusedStatementRunsInOneRoundTrip()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tr")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tr (id INT PRIMARY KEY, note TEXT)")));
        QSqlDatabase db = ours();
        const int resetsBefore = sessionStatus(db, "Com_stmt_reset");
        const int preparesBefore = sessionStatus(db, "Com_stmt_prepare");
        QSqlQuery insert(db), select(db);
        QVERIFY(insert.prepare(QStringLiteral("INSERT INTO tr (id, note) VALUES (?, ?)")));
        QVERIFY(select.prepare(QStringLiteral("SELECT id, note FROM tr WHERE id >= ? ORDER BY id")));
        for (int i = 1; i <= 20; ++i) {
            insert.bindValue(0, i);
            // Each row longer than the one before: the result buffers grow.
            insert.bindValue(1, i % 5 == 0 ? QVariant(QString()) : QVariant(QString(i * 500, QLatin1Char('n'))));
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
            select.bindValue(0, i);
            QVERIFY(select.exec());
            QCOMPARE(select.size(), 1);
            QVERIFY(select.next());
            QCOMPARE(select.value(0).toInt(), i);
            QCOMPARE(select.value(1).isNull(), i % 5 == 0);
            QCOMPARE(select.value(1).toString().size(), i % 5 == 0 ? 0 : i * 500);
            QVERIFY(!select.next());
        }
        QCOMPARE(sessionStatus(db, "Com_stmt_reset"), resetsBefore);
        QCOMPARE(sessionStatus(db, "Com_stmt_prepare") - preparesBefore, 2);

        // Rows read again out of order.
        select.bindValue(0, 18);
        QVERIFY(select.exec());
        QVERIFY(select.last());
        QCOMPARE(select.value(0).toInt(), 20);
        QVERIFY(select.first());
        QCOMPARE(select.value(0).toInt(), 18);
        QCOMPARE(select.value(1).toString().size(), 9000);
        QVERIFY(select.seek(1));
        QCOMPARE(select.value(0).toInt(), 19);
    }

    void statementPreparedAfreshIsTakenFromThePool()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tp")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tp (id INT, name VARCHAR(10))")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tp VALUES (1, 'one'), (2, 'two')")));
        QSqlDatabase db = ours();
        const QString sql = QStringLiteral("SELECT name FROM tp WHERE id = ?");
        const int preparesBefore = sessionStatus(db, "Com_stmt_prepare");
        // A handler's query made for each request: one prepare in all.
        for (int i = 0; i < 10; ++i) {
            QSqlQuery q(db);
            QVERIFY(q.prepare(sql));
            q.addBindValue(i % 2 + 1);
            QVERIFY(q.exec() && q.next());
            QCOMPARE(q.value(0).toString(), i % 2 ? QStringLiteral("two") : QStringLiteral("one"));
        }
        QCOMPARE(sessionStatus(db, "Com_stmt_prepare") - preparesBefore, 1);

        // Two queries of the same text at once each have their own statement.
        QSqlQuery a(db), b(db);
        QVERIFY(a.prepare(sql) && b.prepare(sql));
        a.addBindValue(1);
        b.addBindValue(2);
        QVERIFY(a.exec() && b.exec());
        QVERIFY(a.next() && b.next());
        QCOMPARE(a.value(0).toString(), QStringLiteral("one"));
        QCOMPARE(b.value(0).toString(), QStringLiteral("two"));

        // The table changed under a kept statement: the new columns are read.
        a.finish();
        a = QSqlQuery();
        QVERIFY(m_db->exec(QStringLiteral("UPDATE tp SET name = CASE id WHEN 1 THEN '42' ELSE '7' END")));
        QVERIFY(m_db->exec(QStringLiteral("ALTER TABLE tp MODIFY name INT")));
        QSqlQuery c(db);
        QVERIFY(c.prepare(sql));
        c.addBindValue(1);
        QVERIFY(c.exec() && c.next());
        QCOMPARE(c.value(0).userType(), int(QMetaType::Int));
        QCOMPARE(c.value(0).toInt(), 42);
    }

    // A text with a long list of marks (the orders of a period, read by a
    // report) holds memory for each mark while it is kept, and comes once:
    // the next report of that store has one order more. Such statements are
    // closed when their query ends; short texts are kept for the next query
    // of the same text.
    void longMarkListsAreNotKept_data()
    {
        QTest::addColumn<int>("marks");
        QTest::addColumn<int>("kept");
        QTest::newRow("short lists, kept") << 3 << 20;
        QTest::newRow("up to the bound, kept") << 44 << 20;
        QTest::newRow("long lists, closed") << 65 << 0;
        QTest::newRow("a period's orders, closed") << 700 << 0;
    }

    void longMarkListsAreNotKept()
    {
        QFETCH(int, marks);
        QFETCH(int, kept);
        // A connection of its own: its pool of statements starts empty.
        const QString name = m_conn + QStringLiteral("_marks");
        ConnectionGuard guard{name};
        QSqlDatabase db = QSqlDatabase::cloneDatabase(m_conn, name);
        QVERIFY(db.open());
        const int before = ZVMariaDb::openStatements();
        // 20 texts, each one mark longer than the last.
        for (int i = 0; i < 20; ++i) {
            QStringList list;
            for (int m = 0; m < marks + i; ++m)
                list << QStringLiteral("?");
            QSqlQuery q(db);
            QVERIFY(q.prepare(QStringLiteral("SELECT COUNT(*) FROM DUAL WHERE 7 IN (%1)").arg(list.join(QLatin1Char(',')))));
            for (int m = 0; m < marks + i; ++m)
                q.addBindValue(m);
            QVERIFY2(q.exec() && q.next(), qPrintable(q.lastError().text()));
            QCOMPARE(q.value(0).toInt(), marks + i > 7 ? 1 : 0);
        }
        QCOMPARE(ZVMariaDb::openStatements() - before, kept);
        db.close();
        QCOMPARE(ZVMariaDb::openStatements(), before);
    }

    void writesReportWhatHappened()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tw")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tw (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) UNIQUE, n INT)")));
        QSqlDatabase db = ours();
        QSqlQuery q(db);
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO tw (code, n) VALUES (?, ?)")));
        q.addBindValue(QStringLiteral("a"));
        q.addBindValue(1);
        QVERIFY(q.exec());
        QCOMPARE(q.lastInsertId().toInt(), 1);
        q.addBindValue(QStringLiteral("a"));
        q.addBindValue(2);
        QVERIFY(!q.exec());
        QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("1062"));
        QCOMPARE(q.lastError().type(), QSqlError::StatementError);

        QSqlQuery missing(db);
        QVERIFY(missing.prepare(QStringLiteral("UPDATE tw SET n = ? WHERE code = ?")));
        missing.addBindValue(5);
        QVERIFY(!missing.exec()); // one value for two placeholders
        QVERIFY(missing.lastError().isValid());

        QSqlQuery text(db);
        QVERIFY(text.exec(QStringLiteral("UPDATE tw SET n = n + 1")));
        QCOMPARE(text.numRowsAffected(), 1);
        QVERIFY(!text.exec(QStringLiteral("SELEC nonsense")));
        QCOMPARE(text.lastError().nativeErrorCode(), QStringLiteral("1064"));

        QVERIFY(db.transaction());
        QVERIFY(text.exec(QStringLiteral("DELETE FROM tw")));
        QVERIFY(db.rollback());
        QCOMPARE(m_db->count(QStringLiteral("tw")), 1);
    }

    // The change watch: every statement that ran and returned no rows is
    // reported (prepared or text, failed ones not); a reported one is
    // settled again when its transaction ends, committed or rolled back.
    void changeWatchSeesWritesAndTheirTransactionsEnd()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS watched_tb")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE watched_tb (id INT PRIMARY KEY, n INT)")));
        static QStringList written;
        static int settled = 0;
        written.clear();
        settled = 0;
        ZVMariaDb::ChangeWatch watch;
        watch.written = [](const QByteArray &statement) {
            written << QString::fromUtf8(statement);
            return statement.contains("watched_tb");
        };
        watch.settled = [] { ++settled; };
        ZVMariaDb::setChangeWatch(watch);

        QSqlDatabase db = ours();
        QSqlQuery q(db);
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO watched_tb (id, n) VALUES (?, ?)")));
        q.addBindValue(1);
        q.addBindValue(1);
        QVERIFY(q.exec());
        q.addBindValue(1);
        q.addBindValue(2);
        QVERIFY(!q.exec()); // duplicate key: nothing changed, nothing reported
        QVERIFY(q.exec(QStringLiteral("SELECT n FROM watched_tb")));
        QCOMPARE(written, QStringList{"INSERT INTO watched_tb (id, n) VALUES (?, ?)"});

        // Autocommit: the report at the write is what counts; the next end
        // of a transaction settles it once more.
        QVERIFY(db.transaction());
        QVERIFY(q.exec(QStringLiteral("UPDATE watched_tb SET n = 3")));
        QCOMPARE(written.size(), 2);
        QVERIFY(db.commit());
        QCOMPARE(settled, 1);
        QVERIFY(db.transaction());
        QVERIFY(q.exec(QStringLiteral("DELETE FROM watched_tb")));
        QVERIFY(db.rollback());
        QCOMPARE(settled, 2);
        // A transaction that wrote nothing watched settles nothing; one ended
        // by a COMMIT statement of its own text does.
        QVERIFY(db.transaction());
        QVERIFY(q.exec(QStringLiteral("SET @x = 1")));
        QVERIFY(db.commit());
        QCOMPARE(settled, 2);
        QVERIFY(q.exec(QStringLiteral("START TRANSACTION")));
        QVERIFY(q.exec(QStringLiteral("UPDATE watched_tb SET n = 4")));
        QVERIFY(q.exec(QStringLiteral("COMMIT")));
        QCOMPARE(settled, 3);
        ZVMariaDb::setChangeWatch(ZVMariaDb::ChangeWatch());
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT n FROM watched_tb WHERE id = 1")).toInt(), 4);
    }

    void statementsSurviveANewSession()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS ts")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE ts (id INT)")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO ts VALUES (7)")));
        QSqlDatabase db = ours();
        QSqlQuery q(db);
        QVERIFY(q.prepare(QStringLiteral("SELECT id FROM ts WHERE id = ?")));
        q.addBindValue(7);
        QVERIFY(q.exec() && q.next());

        // Closed and opened again: the statement is prepared on the new session.
        db.close();
        QVERIFY(db.open());
        q.addBindValue(7);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 7);

        // The session killed under it: the first use may fail, never claiming
        // success; after the reconnect the statement works again.
        QSqlQuery id(db);
        QVERIFY(id.exec(QStringLiteral("SELECT CONNECTION_ID()")) && id.next());
        QVERIFY(m_db->exec(QStringLiteral("KILL CONNECTION %1").arg(id.value(0).toLongLong())));
        bool served = false;
        for (int i = 0; i < 3 && !served; ++i) {
            q.addBindValue(7);
            served = q.exec() && q.next() && q.value(0).toInt() == 7;
        }
        QVERIFY(served);
    }

    // A statement whose preparing failed (the database was away, or a
    // table missing then) is prepared when it runs: it runs where it can
    // now, and else fails saying why, never with an empty reason (QSqlQuery
    // lets go of the preparing's error before it runs the statement).
    void statementPreparedWhenItRuns()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tp")));
        QSqlDatabase db = ours();
        QSqlQuery q(db);
        QVERIFY(!q.prepare(QStringLiteral("SELECT v FROM tp WHERE id = ?")));
        q.addBindValue(1);
        QVERIFY(!q.exec());
        QVERIFY2(q.lastError().databaseText().contains(QLatin1String("doesn't exist")), qPrintable(q.lastError().text()));
        QVERIFY2(ZVMariaDb::failureText(q.lastError()).contains(QLatin1String("doesn't exist")),
                 qPrintable(ZVMariaDb::failureText(q.lastError())));

        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tp (id INT PRIMARY KEY, v INT)")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tp VALUES (1, 42)")));
        q.addBindValue(1);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 42);
    }

    // A statement that waited too long for a lock fails, alone or inside a
    // transaction: the driver does not run it again (the session's lock
    // wait bounds how long a request waits, once).
    void lockWaitNeverRetried_data()
    {
        QTest::addColumn<bool>("inTransaction");
        QTest::newRow("alone") << false;
        QTest::newRow("in a transaction") << true;
    }
    void lockWaitNeverRetried()
    {
        QFETCH(bool, inTransaction);
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tl")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tl (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tl VALUES (1, 0)")));
        QSqlDatabase holder = m_db->db();
        QVERIFY(holder.transaction());
        QSqlQuery hold(holder);
        QVERIFY(hold.exec(QStringLiteral("UPDATE tl SET v = v + 10 WHERE id = 1")));

        bool ran = false;
        QString code;
        const QString name = m_conn + QStringLiteral("_waiter");
        std::thread waiter([&] {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), name);
                db.setHostName(TestDatabase::host());
                db.setPort(TestDatabase::port());
                db.setUserName(TestDatabase::user());
                db.setPassword(TestDatabase::password());
                db.setDatabaseName(m_db->name());
                if (db.open()) {
                    QSqlQuery q(db);
                    q.exec(QStringLiteral("SET SESSION innodb_lock_wait_timeout = 1"));
                    if (inTransaction)
                        db.transaction();
                    QSqlQuery update(db);
                    update.prepare(QStringLiteral("UPDATE tl SET v = v + 1 WHERE id = ?"));
                    update.addBindValue(1);
                    ran = update.exec();
                    code = update.lastError().nativeErrorCode();
                    if (inTransaction)
                        db.rollback();
                }
            }
            QSqlDatabase::removeDatabase(name);
        });
        // The first try times out after a second; the lock is free before
        // the second try does.
        QThread::msleep(1600);
        QVERIFY(holder.commit());
        waiter.join();
        // A lock wait that ran out is never tried again: it would wait as
        // long once more.
        QVERIFY(!ran);
        QCOMPARE(code, QStringLiteral("1205"));
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT v FROM tl")).toInt(), 10);
    }

    // A locking read that fails while its rows are read: the other side holds
    // the second row and then asks for the first (this connection is the
    // deadlock's victim), or holds it past this connection's lock wait. The
    // failure is reported as what it is, and the connection stays in step:
    // the next statement runs at once, on the same session (the same
    // statement kept, the same text prepared afresh from the pool, or a text
    // query), and once the transaction ends nothing of it holds a lock.
    void failureWhileRowsAreRead_data()
    {
        QTest::addColumn<bool>("deadlock");
        QTest::addColumn<QString>("way");
        for (const bool deadlock : {true, false}) {
            const char *failure = deadlock ? "deadlock" : "lock wait";
            for (const char *way : {"kept statement", "statement from the pool", "text"})
                QTest::addRow("%s, %s", failure, way) << deadlock << QString::fromLatin1(way);
        }
    }
    void failureWhileRowsAreRead()
    {
        QFETCH(bool, deadlock);
        QFETCH(QString, way);
        const bool text = way == QLatin1String("text");
        const bool pooled = way == QLatin1String("statement from the pool");
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tm, tm_side")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tm (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tm_side (id INT PRIMARY KEY) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tm VALUES (1, 0), (2, 0), (3, 0)")));
        const QString sql = QStringLiteral("SELECT id, v FROM tm ORDER BY id FOR UPDATE");
        // Long enough that the next statement's time says whether it waited
        // for it, on a busy machine too; a deadlock's victim waits for the
        // other side's second row as long as that side may take to ask.
        const int readTimeout = 20;
        const ConnectionGuard guard{m_conn + QStringLiteral("_victim")};
        QSqlDatabase victim = requestConnection(guard.name, m_db->name(), deadlock ? readTimeout : 1, readTimeout);
        QVERIFY2(victim.isOpen(), qPrintable(victim.lastError().text()));
        const qlonglong victimId = connectionId(victim);
        QVERIFY(victim.transaction());
        QSqlQuery write(victim);
        QVERIFY(write.exec(QStringLiteral("INSERT INTO tm_side VALUES (1)")));

        // The other side: heavier than the victim (many rows written), so
        // that a deadlock rolls the victim back.
        std::atomic<bool> held{false}, release{false};
        QString otherError;
        std::thread other([&] {
            {
                const ConnectionGuard otherGuard{m_conn + QStringLiteral("_other")};
                QSqlDatabase db = requestConnection(otherGuard.name, m_db->name(), 10, 30);
                QSqlQuery q(db);
                bool ok = db.transaction();
                for (int i = 100; ok && i < 130; ++i)
                    ok = q.exec(QStringLiteral("INSERT INTO tm_side VALUES (%1)").arg(i));
                ok = ok && q.exec(QStringLiteral("UPDATE tm SET v = v + 1 WHERE id = 2"));
                held = true;
                if (ok && deadlock) {
                    // Once the victim waits for the second row, this side asks
                    // for the first. (The server refreshes the table read
                    // here only when it was last read 0.1 s ago or more.)
                    QElapsedTimer waited;
                    waited.start();
                    bool waiting = false;
                    while (ok && !waiting && waited.elapsed() < readTimeout * 1000) {
                        QThread::msleep(150);
                        ok = q.exec(QStringLiteral("SELECT 1 FROM information_schema.INNODB_TRX WHERE "
                                                   "trx_mysql_thread_id = %1 AND trx_state = 'LOCK WAIT'")
                                        .arg(victimId));
                        waiting = ok && q.next();
                    }
                    ok = ok && waiting && q.exec(QStringLiteral("UPDATE tm SET v = v + 1 WHERE id = 1"));
                    if (!waiting)
                        otherError = QStringLiteral("the victim never waited for the second row");
                }
                if (!ok && otherError.isEmpty())
                    otherError = q.lastError().text();
                while (!release)
                    QThread::msleep(5);
                db.rollback();
            }
            held = true;
        });
        while (!held)
            QThread::msleep(5);
        QSqlQuery select(victim);
        const bool ran = text ? select.exec(sql) : (select.prepare(sql) && select.exec());
        const QSqlError failure = select.lastError();
        release = true;
        other.join();
        QVERIFY2(otherError.isEmpty(), qPrintable(otherError));
        QVERIFY(!ran);
        QCOMPARE(failure.nativeErrorCode(), deadlock ? QStringLiteral("1213") : QStringLiteral("1205"));
        // The failure came while the rows were read, not when the statement
        // was sent.
        QVERIFY2(failure.driverText().contains(QLatin1String("store result")), qPrintable(failure.text()));

        // The next statement: the same read again, as a retry or the next
        // request would run it. A lock wait left the transaction open (its
        // earlier write included); a deadlock rolled it back.
        QSqlQuery next(victim);
        QSqlQuery &again = pooled ? next : select;
        if (pooled) {
            select = QSqlQuery();
            QVERIFY(next.prepare(sql));
        }
        QElapsedTimer took;
        took.start();
        const bool ranAgain = text ? again.exec(sql) : again.exec();
        const qint64 ms = took.elapsed();
        QVERIFY2(ranAgain, qPrintable(again.lastError().text()));
        QVERIFY2(ms < readTimeout * 1000 / 2, qPrintable(QStringLiteral("took %1 ms").arg(ms)));
        QCOMPARE(again.size(), 3);
        QCOMPARE(connectionId(victim), victimId);
        QCOMPARE(m_db->count(QStringLiteral("tm_side"), QStringLiteral("id = 1")), 0);
        QSqlQuery probe(victim);
        QVERIFY(probe.exec(QStringLiteral("SELECT COUNT(*) FROM tm_side WHERE id = 1")) && probe.next());
        QCOMPARE(probe.value(0).toInt(), deadlock ? 0 : 1);
        // Inside the transaction the read keeps its locks; after a deadlock
        // it ran alone and let them go.
        QCOMPARE(rowsFree(m_db->db(), QStringLiteral("tm")), deadlock);
        QVERIFY(victim.rollback());
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("tm")));
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("tm_side")));
        QCOMPARE(m_db->count(QStringLiteral("tm_side")), 0);
        QCOMPARE(connectionId(victim), victimId);
    }

    // Without autocommit, how a statement is spelled decides nothing: a
    // locking read in any letter case and spacing, prepared or as text,
    // keeps no lock once it has run; a plain read is left open, holding
    // no row.
    void readsInAnySpelling_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<bool>("locking");
        QTest::newRow("for update") << QStringLiteral("SELECT v FROM rs WHERE id = 1 FOR UPDATE") << false << true;
        QTest::newRow("lower case, prepared") << QStringLiteral("select v from rs where id = ? for update") << true << true;
        QTest::newRow("spread over lines") << QStringLiteral("\n  Select v\nFROM rs WHERE id = 1\n\tFor\n   Update") << false
                                           << true;
        QTest::newRow("share mode") << QStringLiteral("SELECT v FROM rs WHERE id = ? LOCK IN SHARE MODE") << true << true;
        QTest::newRow("share mode, lower case") << QStringLiteral("select v from rs where id = 1 lock  in share\nmode")
                                                << false << true;
        QTest::newRow("plain") << QStringLiteral("SELECT v FROM rs WHERE id = ?") << true << false;
        QTest::newRow("plain, words with for and lock") << QStringLiteral("SELECT v AS format, 'lock' FROM rs WHERE id = 1")
                                                         << false << false;
    }

    void readsInAnySpelling()
    {
        QFETCH(QString, sql);
        QFETCH(bool, prepared);
        QFETCH(bool, locking);
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS rs (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("REPLACE INTO rs VALUES (1, 7)")));
        const ConnectionGuard guard{m_conn + QStringLiteral("_spelling")};
        QSqlDatabase db = implicitConnection(guard.name, m_db->name());
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        if (prepared)
            QVERIFY2(q.prepare(sql), qPrintable(q.lastError().text()));
        const quint64 sent = ZVMariaDb::statementsSent();
        if (prepared) {
            q.addBindValue(1);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        } else {
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        }
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 7);
        // A locking read is committed right after it (one statement more).
        QCOMPARE(ZVMariaDb::statementsSent() - sent, quint64(locking ? 2 : 1));
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("rs")));
        ZVMariaDb::endOpenRead(db, 0);
    }

    // The session of an open transaction lost: killed from outside, or given
    // up by this side while it still runs on the server (a statement past
    // the connection's read time). Nothing after it may run as if the
    // transaction were still open: every statement fails until the
    // transaction ends, a COMMIT fails, nothing of the transaction is
    // stored, and the old session is gone with its locks. Outside a
    // transaction the next statement runs on a new session (at its first
    // try when the server had ended the old one while it was idle), and a
    // statement given up is ended on the server rather than left to finish.
    // A request thread's connection runs without autocommit and answers as
    // with it: a write alone is committed at once, a locking read keeps no
    // lock, a setting of the next transaction goes through after reads, and
    // the reads' own transaction (which holds the tables' metadata locks)
    // ends when the thread says so. A request's work begins its transaction
    // with its first write.
    void withoutAutocommit()
    {
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS ac")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE ac (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO ac VALUES (1, 0)")));
        const ConnectionGuard guard{m_conn + QStringLiteral("_implicit")};
        QSqlDatabase db = implicitConnection(guard.name, m_db->name());
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QCOMPARE(selectOne(db, QStringLiteral("SELECT @@autocommit"), false).toInt(), 0);
        ZVMariaDb::endOpenRead(db, 0);
        // Another session that changes the table: it waits for no lock
        // longer than a second.
        QSqlQuery other(m_db->db());
        QVERIFY(other.exec(QStringLiteral("SET SESSION lock_wait_timeout = 1, innodb_lock_wait_timeout = 1")));

        // Writes alone, prepared and as text: stored at once.
        QSqlQuery insert(db), q(db);
        QVERIFY(insert.prepare(QStringLiteral("INSERT INTO ac (id, v) VALUES (?, 0)")));
        insert.addBindValue(2);
        quint64 sent = ZVMariaDb::statementsSent();
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        QCOMPARE(ZVMariaDb::statementsSent() - sent, quint64(2)); // the INSERT and its COMMIT
        QVERIFY(q.exec(QStringLiteral("UPDATE ac SET v = 5 WHERE id = 1")));
        QCOMPARE(m_db->count(QStringLiteral("ac")), 2);
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT v FROM ac WHERE id = 1")).toInt(), 5);
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("ac")));
        // A refused write leaves the reads' transaction as it was.
        insert.addBindValue(2);
        QVERIFY(!insert.exec());

        // A locking read keeps no lock after it.
        QVERIFY(q.exec(QStringLiteral("SELECT v FROM ac WHERE id = 1 FOR UPDATE")) && q.next());
        QCOMPARE(q.value(0).toInt(), 5);
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("ac")));

        // A plain read leaves its transaction open: it holds the table's
        // metadata lock (a change of the table waits) until it is ended.
        sent = ZVMariaDb::statementsSent();
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM ac")) && q.next());
        QCOMPARE(ZVMariaDb::statementsSent() - sent, quint64(1));
        QVERIFY(!other.exec(QStringLiteral("ALTER TABLE ac ADD COLUMN w INT")));
        ZVMariaDb::endOpenRead(db, 60000); // open less than a minute: stays
        QVERIFY(!other.exec(QStringLiteral("ALTER TABLE ac ADD COLUMN w INT")));
        ZVMariaDb::endOpenRead(db, 0);
        QVERIFY2(other.exec(QStringLiteral("ALTER TABLE ac ADD COLUMN w INT")), qPrintable(other.lastError().text()));

        // The next transaction's setting, after a read.
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM ac")));
        QVERIFY2(q.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")),
                 qPrintable(q.lastError().text()));
        QVERIFY(db.transaction());
        QCOMPARE(selectOne(db, QStringLiteral("SELECT COUNT(*) FROM ac"), true).toInt(), 2);
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO ac (id, v) VALUES (3, 0)")));
        QCOMPARE(selectOne(db, QStringLiteral("SELECT COUNT(*) FROM ac"), true).toInt(), 2); // one moment's rows
        QVERIFY(db.commit());
        QCOMPARE(selectOne(db, QStringLiteral("SELECT COUNT(*) FROM ac"), true).toInt(), 3); // read committed again

        // A request's work: its reads and writes are one transaction, begun
        // by its first write and confirmed once before its COMMIT.
        int confirmed = 0;
        ZVMariaDb::Confirmation confirmation;
        confirmation.confirm = [&confirmed](quint64, bool *) {
            ++confirmed;
            return QSqlError();
        };
        ZVMariaDb::setStatementGate([] { return true; }, db.driver(), confirmation);
        sent = ZVMariaDb::statementsSent();
        ZVMariaDb::beginRequestWork(ZVMariaDb::WorkMode::Together);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM ac")));
        for (int id = 10; id < 12; ++id) {
            insert.addBindValue(id);
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        }
        QCOMPARE(ZVMariaDb::statementsSent() - sent, quint64(3)); // the read and the two writes
        QCOMPARE(m_db->count(QStringLiteral("ac"), QStringLiteral("id >= 10")), 0);
        QSqlError why;
        sent = ZVMariaDb::statementsSent();
        QCOMPARE(int(ZVMariaDb::endRequestWork(&why)), int(ZVMariaDb::WorkEnd::Stored));
        QCOMPARE(ZVMariaDb::statementsSent() - sent, quint64(1)); // the COMMIT
        ZVMariaDb::setStatementGate(nullptr);
        QCOMPARE(confirmed, 1);
        QCOMPARE(m_db->count(QStringLiteral("ac"), QStringLiteral("id >= 10")), 2);

        // A session lost while only reads were open: the next statement runs
        // on a new session, without autocommit too.
        const qlonglong oldId = connectionId(db);
        QVERIFY(m_db->exec(QStringLiteral("KILL CONNECTION %1").arg(oldId)));
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(m_db->db(), oldId), kAnswerWaitMs);
        insert.addBindValue(4);
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        QCOMPARE(m_db->count(QStringLiteral("ac"), QStringLiteral("id = 4")), 1);
        QVERIFY(connectionId(db) != oldId);
        QCOMPARE(selectOne(db, QStringLiteral("SELECT @@autocommit"), false).toInt(), 0);
        ZVMariaDb::endOpenRead(db, 0);
    }

    // A request's session (a connection without autocommit, its writes one
    // transaction confirmed against a row of its own, as the road runs
    // them) killed at each step of the request. That request comes to what
    // was really stored: nothing and run again alone where nothing was
    // committed, stored where the commit went through and only its answer
    // was lost; and the next request on the connection runs on a working
    // session. `step` is where the session dies; `confirmation` how the
    // commit is confirmed: "update" (a statement, then the COMMIT) or
    // "call" (a procedure that confirms and commits).
    void sessionKilledAtEachStep_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("stored");
        const int stored = int(ZVMariaDb::WorkEnd::Stored), alone = int(ZVMariaDb::WorkEnd::RunAlone);
        // Reads (without autocommit, before the first write) -> Idle.
        QTest::newRow("a read before the first write") << "read" << "call" << stored << 0;
        // Open -> Lost; the request's end ends it (ROLLBACK: Idle).
        QTest::newRow("a write") << "write" << "call" << alone << 0;
        // Open -> Lost inside the COMMIT step; the COMMIT ends it (Idle).
        QTest::newRow("the confirmation, a statement") << "confirm" << "update" << alone << 0;
        QTest::newRow("the confirmation that commits, before its commit") << "confirm" << "call" << alone << 0;
        // Open -> Idle: committed, the answer lost; asked on a new session.
        QTest::newRow("the confirmation that commits, after its commit") << "answer" << "call" << stored << 2;
        // Open -> Idle: the session gone under the COMMIT after the confirmation.
        QTest::newRow("the COMMIT after the confirmation") << "commit" << "update" << alone << 0;
    }
    void sessionKilledAtEachStep()
    {
        QFETCH(QString, step);
        QFETCH(QString, confirmation);
        QFETCH(int, end);
        QFETCH(int, stored);
        const ConnectionGuard guard{m_conn + QStringLiteral("_killed")};
        QSqlDatabase db;
        QVERIFY(requestTables(guard.name, &db));
        const qlonglong victim = connectionId(db);

        bool killInConfirmation = false;
        ZVMariaDb::Confirmation confirm;
        confirm.confirm = [&](quint64 work, bool *committing) {
            QSqlQuery q(db);
            if (confirmation == QLatin1String("call")) {
                *committing = true;
                q.prepare(QStringLiteral("CALL tk_commit(?, ?)"));
                q.addBindValue(work);
                q.addBindValue(step == QLatin1String("answer") ? 5 : 0);
            } else {
                q.prepare(QStringLiteral("UPDATE tkh SET work = ? WHERE id = 1"));
                q.addBindValue(work);
            }
            if (!q.exec())
                return q.lastError();
            if (killInConfirmation) {
                // Gone right after the confirmation, before the COMMIT.
                m_db->exec(QStringLiteral("KILL CONNECTION %1").arg(victim));
                for (int i = 0; i < 100 && sessionExists(m_db->db(), victim); ++i)
                    QThread::msleep(20);
            }
            return QSqlError();
        };
        confirm.committed = [&](quint64 work, qint64) {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("SELECT work FROM tkh WHERE id = 1 LOCK IN SHARE MODE")))
                return ZVMariaDb::Committed::NoAnswer;
            if (!q.next())
                return ZVMariaDb::Committed::Unknown;
            return q.value(0).toULongLong() == work ? ZVMariaDb::Committed::Yes : ZVMariaDb::Committed::No;
        };
        ZVMariaDb::setStatementGate([] { return true; }, db.driver(), confirm);
        auto clearGate = qScopeGuard([] { ZVMariaDb::setStatementGate(nullptr); });

        // The request: a read, two writes, the confirmed commit. A failed
        // statement ends it, as a handler's request ends.
        std::unique_ptr<Killer> killer;
        const QString hold = step == QLatin1String("read")      ? QStringLiteral("SELECT * FROM tk WHERE id = 100 FOR UPDATE")
                             : step == QLatin1String("write")   ? QStringLiteral("SELECT * FROM tk WHERE id = 2 FOR UPDATE")
                             : step == QLatin1String("confirm") ? QStringLiteral("SELECT * FROM tkh WHERE id = 1 FOR UPDATE")
                                                                : QString();
        if (step != QLatin1String("commit"))
            killer.reset(new Killer(m_db->name(), victim, hold));
        killInConfirmation = step == QLatin1String("commit");
        ZVMariaDb::beginRequestWork(ZVMariaDb::WorkMode::Together);
        QSqlQuery read(db), write(db);
        bool ok = read.exec(QStringLiteral("SELECT v FROM tk WHERE id = 100 LOCK IN SHARE MODE"));
        QCOMPARE(ok, step != QLatin1String("read"));
        write.prepare(QStringLiteral("UPDATE tk SET v = 1 WHERE id = ?"));
        for (int id = 1; ok && id <= 2; ++id) {
            write.addBindValue(id);
            ok = write.exec();
        }
        QCOMPARE(ok, step != QLatin1String("read") && step != QLatin1String("write"));
        QSqlError why;
        const ZVMariaDb::WorkEnd came = ZVMariaDb::endRequestWork(&why);
        if (killer)
            QVERIFY2(killer->finish(), "the session was never busy at that step");
        QVERIFY2(int(came) == end, qPrintable(QStringLiteral("came to %1: %2").arg(int(came)).arg(why.text())));
        QCOMPARE(m_db->count(QStringLiteral("tk"), QStringLiteral("v = 1")), stored);
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(m_db->db(), victim), kAnswerWaitMs);
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("tk")));

        // The next request of the thread: on a new session, stored.
        killInConfirmation = false;
        ZVMariaDb::beginRequestWork(ZVMariaDb::WorkMode::Together);
        write.addBindValue(3);
        QVERIFY2(read.exec(QStringLiteral("SELECT COUNT(*) FROM tk")), qPrintable(read.lastError().text()));
        QVERIFY2(write.exec(), qPrintable(write.lastError().text()));
        QCOMPARE(int(ZVMariaDb::endRequestWork(&why)), int(ZVMariaDb::WorkEnd::Stored));
        QCOMPARE(m_db->count(QStringLiteral("tk"), QStringLiteral("id = 3 AND v = 1")), 1);
        QVERIFY(connectionId(db) != victim);
    }

    // A commit whose answer was lost (the session killed right after the
    // procedure that confirms and commits it): the question whether it went
    // through is asked again while the database does not answer, past the
    // moment it gets once the database answers; and once the database
    // answers but keeps what tells held, for that moment only (the store's
    // other requests wait behind it), then it is not known. `script`: what
    // the question is answered, by the time since it was first asked:
    // NoAnswer until `quietMs`, then Held until `heldMs` (-1: for ever),
    // then what the confirmation's row says.
    void lostCommitAskedAsLongAsItMay_data()
    {
        QTest::addColumn<int>("quietMs");
        QTest::addColumn<int>("heldMs");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("stored");
        const int stored = int(ZVMariaDb::WorkEnd::Stored), refused = int(ZVMariaDb::WorkEnd::Refused);
        QTest::newRow("no answer past the moment, then committed") << 2500 << 0 << stored << 2;
        QTest::newRow("held a while, then committed") << 0 << 600 << stored << 2;
        QTest::newRow("held for ever once answering") << 300 << -1 << refused << 2;
    }
    void lostCommitAskedAsLongAsItMay()
    {
        QFETCH(int, quietMs);
        QFETCH(int, heldMs);
        QFETCH(int, end);
        QFETCH(int, stored);
        const ConnectionGuard guard{m_conn + QStringLiteral("_asked")};
        // A read time of 10 s: asked while the database does not answer for that long.
        QSqlDatabase db;
        QVERIFY(requestTables(guard.name, &db));
        const qlonglong victim = connectionId(db);

        ZVMariaDb::Confirmation confirm;
        confirm.confirm = [&](quint64 work, bool *committing) {
            *committing = true;
            QSqlQuery q(db);
            q.prepare(QStringLiteral("CALL tk_commit(?, 5)"));
            q.addBindValue(work);
            return q.exec() ? QSqlError() : q.lastError();
        };
        QElapsedTimer asked;
        qint64 firstHeld = -1, last = -1;
        confirm.committed = [&](quint64 work, qint64) {
            if (!asked.isValid())
                asked.start();
            last = asked.elapsed();
            if (last < quietMs)
                return ZVMariaDb::Committed::NoAnswer;
            if (heldMs < 0 || last < heldMs) {
                if (firstHeld < 0)
                    firstHeld = last;
                return ZVMariaDb::Committed::Held;
            }
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("SELECT work FROM tkh WHERE id = 1")) || !q.next())
                return ZVMariaDb::Committed::NoAnswer;
            return q.value(0).toULongLong() == work ? ZVMariaDb::Committed::Yes : ZVMariaDb::Committed::No;
        };
        ZVMariaDb::setStatementGate([] { return true; }, db.driver(), confirm);
        auto clearGate = qScopeGuard([] { ZVMariaDb::setStatementGate(nullptr); });

        Killer killer(m_db->name(), victim, QString());
        ZVMariaDb::beginRequestWork(ZVMariaDb::WorkMode::Together);
        QSqlQuery write(db);
        write.prepare(QStringLiteral("UPDATE tk SET v = 1 WHERE id = ?"));
        for (int id = 1; id <= 2; ++id) {
            write.addBindValue(id);
            QVERIFY2(write.exec(), qPrintable(write.lastError().text()));
        }
        QSqlError why;
        const ZVMariaDb::WorkEnd came = ZVMariaDb::endRequestWork(&why);
        QVERIFY2(killer.finish(), "the commit's session was never killed");
        QVERIFY2(int(came) == end, qPrintable(QStringLiteral("came to %1: %2").arg(int(came)).arg(why.text())));
        QCOMPARE(m_db->count(QStringLiteral("tk"), QStringLiteral("v = 1")), stored);
        if (came == ZVMariaDb::WorkEnd::Refused)
            QVERIFY2(why.text().contains(QLatin1String("may have been")), qPrintable(why.text()));
        // Not asked past the moment once the database answered (one pause
        // of the asking, and a busy machine's margin, more).
        if (heldMs < 0) {
            QVERIFY(firstHeld >= 0);
            QVERIFY2(last - firstHeld >= ZVMariaDb::kCommitKnownOnceAnsweringMs - 200,
                     qPrintable(QStringLiteral("asked for %1 ms only").arg(last - firstHeld)));
            QVERIFY2(last - firstHeld < ZVMariaDb::kCommitKnownOnceAnsweringMs + 1000,
                     qPrintable(QStringLiteral("asked for %1 ms").arg(last - firstHeld)));
        }
    }

    // A transaction whose session was lost (Lost), ended otherwise than by
    // its COMMIT or ROLLBACK (see lostSession): until then every statement
    // of the connection fails (nothing of the lost transaction goes on, on
    // a new session, as if it were whole); a new transaction ends it, and
    // where the code that began it never ends it, the road does after the
    // request. The connection serves again afterwards, and nothing of the
    // lost transaction is stored.
    void aLostTransactionEnds_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("ok");
        QTest::newRow("a new transaction") << "begin" << true;
        QTest::newRow("never ended: the road ends it") << "road" << true;
    }
    void aLostTransactionEnds()
    {
        QFETCH(QString, end);
        QFETCH(bool, ok);
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tn")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tn (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tn VALUES (1, 0)")));
        const ConnectionGuard guard{m_conn + QStringLiteral("_unended")};
        QSqlDatabase db = requestConnection(guard.name, m_db->name(), 5, 10);
        const qlonglong victim = connectionId(db);
        QVERIFY(db.transaction());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("UPDATE tn SET v = 1 WHERE id = 1")));
        QVERIFY(m_db->exec(QStringLiteral("KILL CONNECTION %1").arg(victim)));
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(m_db->db(), victim), kAnswerWaitMs);
        QVERIFY(!q.exec(QStringLiteral("UPDATE tn SET v = 2 WHERE id = 1")));
        QVERIFY(!q.exec(QStringLiteral("SELECT v FROM tn")));
        if (end == QLatin1String("begin"))
            QCOMPARE(db.transaction(), ok);
        else
            QCOMPARE(ZVMariaDb::endLostTransaction(db), ok);
        QVERIFY(!ZVMariaDb::endLostTransaction(db));
        QVERIFY2(q.exec(QStringLiteral("UPDATE tn SET v = 3 WHERE id = 1")), qPrintable(q.lastError().text()));
        if (end == QLatin1String("begin"))
            QVERIFY(db.commit());
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT v FROM tn")).toInt(), 3);
        QVERIFY(connectionId(db) != victim);
    }

    void lostSession_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::addColumn<bool>("inTransaction");
        QTest::addColumn<bool>("commit");
        QTest::newRow("killed, in a transaction, committed") << true << true << true;
        QTest::newRow("killed, in a transaction, rolled back") << true << true << false;
        QTest::newRow("given up, in a transaction, committed") << false << true << true;
        QTest::newRow("given up, in a transaction, rolled back") << false << true << false;
        QTest::newRow("killed, alone") << true << false << false;
        QTest::newRow("given up, alone") << false << false << false;
    }
    void lostSession()
    {
        QFETCH(bool, killed);
        QFETCH(bool, inTransaction);
        QFETCH(bool, commit);
        QVERIFY(m_db->exec(QStringLiteral("DROP TABLE IF EXISTS tx")));
        QVERIFY(m_db->exec(QStringLiteral("CREATE TABLE tx (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
        QVERIFY(m_db->exec(QStringLiteral("INSERT INTO tx VALUES (1, 0)")));
        const ConnectionGuard guard{m_conn + QStringLiteral("_lost")};
        QSqlDatabase db = requestConnection(guard.name, m_db->name(), 1, 1);
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        const qlonglong oldId = connectionId(db);
        QSqlQuery insert(db), q(db);
        QVERIFY(insert.prepare(QStringLiteral("INSERT INTO tx (id, v) VALUES (?, 0)")));
        if (inTransaction) {
            QVERIFY(db.transaction());
            insert.addBindValue(2);
            QVERIFY(insert.exec());
            QVERIFY(q.exec(QStringLiteral("UPDATE tx SET v = 1 WHERE id = 1")));
        }
        if (killed) {
            QVERIFY(m_db->exec(QStringLiteral("KILL CONNECTION %1").arg(oldId)));
            QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(m_db->db(), oldId), kAnswerWaitMs);
        } else {
            // Past the read time of one second; the server goes on with it.
            QVERIFY(!q.exec(QStringLiteral("UPDATE tx SET v = v + 10 + SLEEP(8) WHERE id = 1")));
            QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("2013"));
        }

        if (inTransaction) {
            for (int id = 3; id <= 5; ++id) {
                insert.addBindValue(id);
                QVERIFY2(!insert.exec(), qPrintable(QStringLiteral("row %1 stored").arg(id)));
                QVERIFY(!q.exec(QStringLiteral("INSERT INTO tx (id, v) VALUES (%1, 1)").arg(id * 10)));
            }
            QVERIFY(insert.lastError().isValid());
            QVERIFY(q.lastError().isValid());
            QCOMPARE(commit ? db.commit() : db.rollback(), !commit);
        }
        // The old session is gone, and its locks with it.
        QTRY_VERIFY_WITH_TIMEOUT(!sessionExists(m_db->db(), oldId), kAnswerWaitMs);
        QVERIFY(rowsFree(m_db->db(), QStringLiteral("tx")));
        QCOMPARE(m_db->count(QStringLiteral("tx")), 1);
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT v FROM tx WHERE id = 1")).toInt(), 0);

        // The connection serves again, on a new session, in autocommit.
        insert.addBindValue(6);
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        QCOMPARE(m_db->count(QStringLiteral("tx"), QStringLiteral("id = 6")), 1);
        const qlonglong newId = connectionId(db);
        QVERIFY(newId > 0 && newId != oldId);
    }
};

QTEST_GUILESS_MAIN(TestMariaDbDriver)
#include "tst_mariadbdriver.moc"
