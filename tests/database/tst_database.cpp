// Named connections, creation of the database on first start, the unchanged
// later starts, re-creation and the refusal of unusable database names,
// against the throw-away MariaDB.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextCodec>
#include <QUuid>
#include <QtTest>

#include "database/zvaccounttables.h"
#include "database/zvdatabase.h"
#include "database/zvschema.h"
#include "database/zvsql.h"
#include "protocol/zvconfig.h"
#include "logcapture.h"
#include "testdatabase.h"

namespace {

// Gives -1 when the query fails, which no expected count can equal, so a failure does not pass for
// an empty database.
int tableCount(const QString &database)
{
    QSqlQuery q(TestDatabase::serverConnection());
    // The tables of the schema: the server's own account tables aside.
    QStringList marks;
    // One placeholder per name lets the names be bound as values: two names give NOT IN (?, ?).
    for (int i = 0; i < ZVAccountTables::names().size(); ++i)
        marks << QStringLiteral("?");
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                             "AND TABLE_NAME NOT IN (%1)").arg(marks.join(QStringLiteral(", "))));
    // The values bind by position, so the database comes first and the names follow, as in the
    // statement.
    q.addBindValue(database);
    for (const QString &t : ZVAccountTables::names())
        q.addBindValue(t);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toInt();
}

// Asks over the test server connection, so it works whether or not the database exists. A query
// that fails gives false as well.
bool schemaExists(const QString &database)
{
    QSqlQuery q(TestDatabase::serverConnection());
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?"));
    q.addBindValue(database);
    return q.exec() && q.next() && q.value(0).toInt() == 1;
}

// Lists registered connections, open or closed, so the tests can see whether a helper left its
// temporary connection behind.
QStringList connectionsStartingWith(const QString &prefix)
{
    QStringList out;
    for (const QString &n : QSqlDatabase::connectionNames())
        if (n.startsWith(prefix))
            out << n;
    return out;
}

// The creation message of a table as the log shows it.
// The documented creation log line of every table, in creation order.
QStringList documentedCreationLines()
{
    // A file that cannot be opened gives an empty list, which the caller catches by comparing its
    // size with 99.
    QStringList out;
    QFile f(QStringLiteral(ZV_SCHEMA_TABLES));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    // The prefix has 10 characters and the closing quote is one more, hence size - 11. A line of
    // 24 characters, created: "user created ", gives the 13 characters from position 10, its
    // trailing blank included. Quotes inside the message are kept.
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("created: \"")) && line.endsWith(QLatin1Char('"')))
            out << line.mid(10, line.size() - 11);
    return out;
}

// The blanks on both sides belong to the messages, so trimmed log text would not match here.
QStringList creationLines(const QStringList &lines)
{
    QStringList out;
    for (const QString &l : lines)
        if (l.endsWith(QLatin1String(" created ")))
            out << l;
    return out;
}

} // namespace

class TestDatabaseLayer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other slots and skips them when it fails, so without a database
    // server there is one clear failure.
    void initTestCase()
    {
        QVERIFY2(TestDatabase::available(), "run through the test command, which starts MariaDB");
    }

    void configureConnection_data()
    {
        // In the port column -1 means that no port was set, which is Qt's own default, and 0 that
        // a port was given but could not be read as a number.
        QTest::addColumn<QString>("userText");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("logsLocalhost");

        // Without an @ the whole text is the user name, and the host falls back to localhost with
        // a log line saying so.
        QTest::newRow("user only") << "root" << "root" << "localhost" << -1 << true;
        QTest::newRow("user, host and port") << "till@db.example:3307" << "till" << "db.example" << 3307 << false;
        QTest::newRow("user and host") << "till@db.example" << "till" << "db.example" << -1 << false;
        // The colon makes the difference: without it the port stays -1, as in the row above, and
        // with nothing after it the port becomes 0.
        QTest::newRow("empty port") << "till@db.example:" << "till" << "db.example" << 0 << false;
        QTest::newRow("port not a number") << "till@db.example:x1" << "till" << "db.example" << 0 << false;
        QTest::newRow("no user name") << "@db.example" << "" << "db.example" << -1 << false;
        // A second @ leaves user and host empty, while a second colon, in the next row, spoils
        // just the host part and keeps the user.
        QTest::newRow("two @: nothing set") << "a@b@c" << "" << "" << -1 << false;
        QTest::newRow("two colons: no host, no port") << "till@db.example:1:2" << "till" << "" << -1 << false;
    }

    // This slot has the same name as the function it tests, so the call inside needs the leading
    // :: to reach the free function. The connection is set up but not opened, so db.example is not
    // contacted.
    void configureConnection()
    {
        QFETCH(QString, userText);
        // A fresh name per row, because adding a connection under a name in use would replace the
        // earlier one.
        const QString name = QStringLiteral("cfg_") + QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            LogCapture log;
            ::configureConnection(db, userText, QStringLiteral("p@ss:'\"w"));
            QTEST(db.userName(), "user");
            QTEST(db.hostName(), "host");
            QTEST(db.port(), "port");
            // The password contains the separators @ and : and both quotes. It has to arrive
            // unchanged, since it is passed apart from the user text.
            QCOMPARE(db.password(), QStringLiteral("p@ss:'\"w"));
            QCOMPARE(db.connectOptions(), QStringLiteral("MYSQL_OPT_RECONNECT=1;"));
            // No database is chosen at this stage, so the same settings can serve to create or
            // drop one.
            QCOMPARE(db.databaseName(), QString());
            QTEST(log.has(QStringLiteral("use localhost ...")), "logsLocalhost");
            QCOMPARE(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));
        }
        // Comes after the inner block, because Qt warns that a connection is still in use while a
        // QSqlDatabase handle to it exists.
        QSqlDatabase::removeDatabase(name);
    }

    // Valid names here consist of ASCII letters, digits and underscores. The refused rows each add
    // one thing that could change the meaning of an SQL text or of a comparison.
    void databaseNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("default") << "n2" << true;
        QTest::newRow("letters digits underscore") << "Zv_test_01" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("hyphen") << "zv-test" << false;
        QTest::newRow("blank") << "zv test" << false;
        QTest::newRow("trailing blank") << "zv " << false;
        // A pattern ending in $ would accept this name, since $ also matches just before a final
        // newline.
        QTest::newRow("trailing newline") << "zv\n" << false;
        QTest::newRow("quote") << "zv' OR '1'='1" << false;
        QTest::newRow("back-quote") << "zv`" << false;
        QTest::newRow("semicolon") << "zv;DROP DATABASE mysql" << false;
        QTest::newRow("comment") << "zv/**/" << false;
        // The two bytes are one letter in UTF-8, so a check for Unicode letters would let it
        // through.
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("zv\xc3\xa9") << false;
    }

    void databaseNames()
    {
        QFETCH(QString, name);
        QTEST(isValidDatabaseName(name), "valid");
    }

    // A name that would still reach an existing database by the lax
    // comparison of the probe (trailing blank) or by SQL text is refused
    // before any statement runs.
    void refusedNamesReachNoDatabase()
    {
        TestDatabase victim; // exists
        QVERIFY(schemaExists(victim.name()));
        // One marker table tells the outcomes apart: a database dropped and made again would hold
        // none or 99 tables, not 1.
        QVERIFY(victim.exec(QStringLiteral("CREATE TABLE keep_me (id INT)")));
        // These names all begin with the name of the existing database, so a statement that ended
        // or was trimmed early would hit it.
        const QStringList names{victim.name() + QLatin1Char(' '), victim.name() + QLatin1Char('\n'),
                                victim.name() + QStringLiteral("; "), victim.name() + QStringLiteral(" -- x")};
        for (const QString &name : names) {
            // A new capture for each name, so the count of refusals below starts from zero.
            LogCapture log;
            const bool dropped = dropDatabase(name, TestDatabase::userText(), TestDatabase::password());
            const bool created = createDatabaseIfAbsent(name, TestDatabase::userText(), TestDatabase::password());
            recreateDatabase(name, TestDatabase::userText(), TestDatabase::password());
            QVERIFY2(schemaExists(victim.name()), qPrintable(name));
            QCOMPARE(tableCount(victim.name()), 1);
            QVERIFY(!dropped);
            QVERIFY(!created);
            // Three calls, three refusals: a refused recreateDatabase() must not report its drop
            // and its creation separately.
            QCOMPARE(log.startingWith(QStringLiteral("Error: invalid database name, refused: ")), 3);
        }

        // Creation refuses as well and creates nothing anywhere.
        const QString fresh = QStringLiteral("zvt_refused_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        {
            LogCapture log;
            // The result is true although nothing is created, so it says nothing about the tables;
            // the log and schemaExists() do.
            QVERIFY(createDatabaseAndTables(fresh + QStringLiteral(" CHARACTER SET utf8"), TestDatabase::userText(),
                                            TestDatabase::password()));
            QCOMPARE(log.startingWith(QStringLiteral("Error: invalid database name, refused: ")), 1);
            QCOMPARE(creationLines(log.lines()).size(), 0);
        }
        // Looks for the bare name: had the text reached a CREATE DATABASE statement, the added
        // words would have been read as its options and this database would exist.
        QVERIFY(!schemaExists(fresh));
    }

    // First start against a server without the database: database, all tables
    // in creation order with one message each, the seed rows with the default
    // settings; every later start finds the database and changes nothing.
    void firstStartThenUnchanged()
    {
        // With false the object just provides a name and the database is not made, as the next
        // check confirms.
        TestDatabase db(false);
        QVERIFY(!schemaExists(db.name()));
        {
            LogCapture log;
            QVERIFY(createDatabaseAndTables(db.name(), TestDatabase::userText(), TestDatabase::password()));

            const QStringList expected = documentedCreationLines();
            // Checked on its own first, so that an unreadable list is not mistaken for a fault in
            // the creation.
            QCOMPARE(expected.size(), 99);
            // Compares whole lists, so a message that is missing, doubled or out of order fails.
            QCOMPARE(creationLines(log.lines()), expected);
            // A few messages exactly as operators know them.
            for (const char *line : {"version table created ", "Global info table created ", "user created ",
                                     "dineinpag menu created ", "order detal table created ", "gate way created ",
                                     "gateway_info created ", "global gate way created ", "cashdrawer_tb created ",
                                     "\"credit_card_settle_tb\"  table created ",
                                     "\"credit_card_settle_schedule_tb\"  cc settle schedule created "})
                QVERIFY2(log.has(QLatin1String(line)), line);
            // The prefix match is case-sensitive, so both spellings are looked for.
            QCOMPARE(log.startingWith(QStringLiteral("Error")), 0);
            QCOMPARE(log.startingWith(QStringLiteral("error")), 0);
            // Both placeholders take the database name: for a database n2 the line names the
            // connection db_creatorn2 and the database n2.
            QVERIFY(log.has(QStringLiteral("Database opened:  \"db_creator%1\" @ \"%1\"").arg(db.name())));
        }
        // The connection used for creating must be removed again, not merely closed.
        QVERIFY(connectionsStartingWith(QStringLiteral("db_creator")).isEmpty());

        // As many tables as creation messages; tableCount() leaves out the account tables, which
        // are checked by name below.
        QCOMPARE(tableCount(db.name()), 99);
        // Beside them, the server's own account tables.
        for (const QString &t : ZVAccountTables::names())
            QCOMPARE(db.rows(QStringLiteral("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?"),
                             {db.name(), t}).size(), 1);
        const QList<QVariantMap> schema = db.rows(
            QStringLiteral("SELECT DEFAULT_CHARACTER_SET_NAME AS cs, DEFAULT_COLLATION_NAME AS co "
                           "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?"),
            {db.name()});
        QCOMPARE(schema.size(), 1);
        // Servers differ in what they call the same character set of up to three bytes: older ones
        // say utf8, newer ones utf8mb3. The collation names differ in the same way.
        QVERIFY2(QStringList({"utf8", "utf8mb3"}).contains(schema[0]["cs"].toString()), qPrintable(schema[0]["cs"].toString()));
        QVERIFY2(QStringList({"utf8_general_ci", "utf8mb3_general_ci"}).contains(schema[0]["co"].toString()),
                 qPrintable(schema[0]["co"].toString()));

        // Seeds with the built-in defaults of the settings.
        const QList<QVariantMap> account = db.rows(QStringLiteral("SELECT * FROM gate_way_tb"));
        QCOMPARE(account.size(), 1);
        // The store comes from the operator_domain setting, here at its default; recreate() shows
        // it change with the configuration.
        QCOMPARE(account[0]["store"].toString(), QStringLiteral("zorvik"));
        QCOMPARE(account[0]["account_id"].toString(), QStringLiteral("583907164830"));
        QCOMPARE(account[0]["secret_key"].toString(), QStringLiteral("HN7DVQ2AXLJB8FWT4RGY9MKE6ZCN1UH/"));
        QCOMPARE(db.scalar(QStringLiteral("SELECT domain FROM global_gateway_tb WHERE id='0'")).toString(),
                 QStringLiteral("zorvik"));
        // The value column holds JSON text. Parsing it makes the order of keys irrelevant, and
        // text that does not parse gives an empty object, which fails the next comparison.
        const QJsonObject storage = QJsonDocument::fromJson(
            db.scalar(QStringLiteral("SELECT value FROM global_info_tb WHERE domain='zorvik' AND name='dropbox'"))
                .toString().toUtf8()).object();
        QCOMPARE(storage.value("key").toString(), QStringLiteral("b3nwq8rxt2hv5ca"));
        QCOMPARE(storage.value("secret").toString(), QStringLiteral("t7wz2kdabe4xrun"));
        QCOMPARE(storage.value("token").toString(), QStringLiteral("hq5tewmc9lsakvyj"));
        QCOMPARE(storage.value("token_secret").toString(), QStringLiteral("k41nrxc7e09pqfa"));
        QCOMPARE(db.count("gateway_info_tb"), 58);

        // Changes made since stay as they are at the next starts; a table
        // that is missing is made again (once).
        QVERIFY(db.exec(QStringLiteral("DELETE FROM gate_way_tb")));
        // Two different changes: gate_way_tb above is emptied but still exists, while this table
        // is gone. Just the missing one may be made again.
        QVERIFY(db.exec(QStringLiteral("DROP TABLE receipt_tb")));
        for (int start = 0; start < 2; ++start) {
            LogCapture log;
            QVERIFY(createDatabaseAndTables(db.name(), TestDatabase::userText(), TestDatabase::password()));
            QVERIFY2(log.has(QStringLiteral("databae :  \"%1\" exists").arg(db.name())), qPrintable(log.all()));
            // The first start makes receipt_tb and logs one line; the second finds it there and
            // logs none.
            QCOMPARE(creationLines(log.lines()).size(), start == 0 ? 1 : 0);
        }
        QCOMPARE(tableCount(db.name()), 99);
        // Still empty after two starts: rows are seeded when a table is made, not whenever it is
        // found without rows.
        QCOMPARE(db.count("gate_way_tb"), 0);
        QCOMPARE(db.count("gateway_info_tb"), 58);
        QCOMPARE(db.count("global_info_tb"), 2);
        QVERIFY(connectionsStartingWith(QStringLiteral("db_creator")).isEmpty());
    }

    // An existing database without tables (a first start that stopped
    // right after making it, or one made by hand) gains every table with
    // its seed rows.
    void existingEmptyDatabaseIsCompleted()
    {
        TestDatabase db; // created by hand, empty
        LogCapture log;
        QVERIFY(createDatabaseAndTables(db.name(), TestDatabase::userText(), TestDatabase::password()));
        // This line shows that the path for an existing database was taken, not the one that
        // creates it.
        QVERIFY(log.has(QStringLiteral("databae :  \"%1\" exists").arg(db.name())));
        QCOMPARE(tableCount(db.name()), 99);
        QCOMPARE(db.count("gateway_info_tb"), 58);
        // The seed row arrives together with its new table, unlike in the test above, where the
        // table existed and stayed empty.
        QCOMPARE(db.count("gate_way_tb"), 1);
    }

    void recreate()
    {
        TestDatabase db(false);
        // Missing: nothing to drop, all of it created.
        QVERIFY(recreateDatabase(db.name(), TestDatabase::userText(), TestDatabase::password()));
        QCOMPARE(tableCount(db.name()), 99);
        // Changes a seeded row here and adds one to another table next, so the second call has
        // both kinds of change to undo.
        QVERIFY(db.exec(QStringLiteral("UPDATE gate_way_tb SET status='DELETE'")));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO version_tb (bjid, table_name) VALUES ('a', 'b')")));
        // Closed before the drop, because a session still holding a lock on one of the tables
        // would keep DROP DATABASE waiting.
        db.db().close();

        // Existing: dropped and created again with fresh seeds, under the
        // operator's settings this time.
        const ZVConfig config = ZVConfig::fromText(QStringLiteral("{\"operator_domain\": \"ops.example\"}"));
        QVERIFY(recreateDatabase(db.name(), TestDatabase::userText(), TestDatabase::password(), config));
        QCOMPARE(tableCount(db.name()), 99);
        // The row added above is gone, so the tables were really dropped and not just completed.
        QCOMPARE(db.count("version_tb"), 0);
        QCOMPARE(db.scalar(QStringLiteral("SELECT status FROM gate_way_tb WHERE id='0'")).toString(),
                 QStringLiteral("ACTIVE"));
        // The configuration sets operator_domain alone, and the seed's store follows it instead of
        // the default zorvik.
        QCOMPARE(db.scalar(QStringLiteral("SELECT store FROM gate_way_tb WHERE id='0'")).toString(),
                 QStringLiteral("ops.example"));
    }

    void dropDatabaseCases()
    {
        // Eight hexadecimal digits of a UUID keep the name unique and within the characters a
        // database name may have.
        const QString missing = QStringLiteral("zvt_missing_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        // A database that is not there counts as dropped, so the result is true.
        QVERIFY(dropDatabase(missing, TestDatabase::userText(), TestDatabase::password()));
        QVERIFY(connectionsStartingWith(QStringLiteral("db_dropper")).isEmpty());

        TestDatabase db;
        {
            LogCapture log;
            // A refused connection gives false, unlike a missing database.
            QVERIFY(!dropDatabase(db.name(), TestDatabase::userText(), QStringLiteral("wrong")));
            // Matches up to the brace in the connection name and leaves the rest open.
            QCOMPARE(log.startingWith(QStringLiteral("Error: can not open database:  \"db_dropper{")), 1);
            // The password must not appear in the log, not even within the driver's error text.
            QVERIFY(!log.all().contains(QStringLiteral("wrong")));
        }
        QVERIFY(schemaExists(db.name()));
        QVERIFY(dropDatabase(db.name(), TestDatabase::userText(), TestDatabase::password()));
        QVERIFY(!schemaExists(db.name()));
    }

    void createRefusedByServer()
    {
        const QString name = QStringLiteral("zvt_denied_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        LogCapture log;
        // The two functions report the same failure differently: this one returns false, while
        // createDatabaseAndTables() still returns true, so the log decides for it.
        QVERIFY(!createDatabaseIfAbsent(name, TestDatabase::userText(), QStringLiteral("wrong")));
        QVERIFY(createDatabaseAndTables(name, TestDatabase::userText(), QStringLiteral("wrong")));
        // One error for each call: after the refused connection, creation must not go on to try
        // the tables.
        QCOMPARE(log.startingWith(QStringLiteral("Error: can not open database:  \"db_creator{")), 2);
        QVERIFY(!schemaExists(name));
    }

    void openConnectionTwice()
    {
        TestDatabase db;
        const QString name = QStringLiteral("open_") + db.name();
        {
            // Both handles and the query live in this block, so nothing refers to the connection
            // when it is removed at the end.
            QSqlDatabase first;
            {
                LogCapture log;
                openConnection(db.name(), name, first, TestDatabase::userText(), TestDatabase::password());
                QVERIFY(first.isOpen());
                QVERIFY(log.has(QStringLiteral("Database opened:  \"%1\" @ \"%2\"").arg(name, db.name())));
            }
            // A second handle to the same registered name; Qt handles of one name share one
            // connection.
            QSqlDatabase second;
            {
                LogCapture log;
                // Credentials given again are not applied to the registered connection.
                openConnection(db.name(), name, second, QStringLiteral("nobody"), QStringLiteral("wrong"));
                QVERIFY(log.has(QStringLiteral("Database Existed:  \"%1\" @ \"%2\"").arg(name, db.name())));
            }
            QVERIFY(second.isOpen());
            QCOMPARE(second.connectionName(), name);
            // The first user is still in place, which shows that the credentials of the second
            // call were not used.
            QCOMPARE(second.userName(), TestDatabase::user());
            QSqlQuery q(second);
            // Asks the server itself, so the check covers a working session in the right database
            // and not just the stored settings.
            QVERIFY(q.exec(QStringLiteral("SELECT DATABASE()")) && q.next());
            QCOMPARE(q.value(0).toString(), db.name());
        }
        QSqlDatabase::removeDatabase(name);
    }

    void openConnectionFailsThenStaysRegistered()
    {
        const QString missing = QStringLiteral("zvt_nodb_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        const QString name = QStringLiteral("open_") + missing;
        {
            QSqlDatabase db;
            {
                LogCapture log;
                openConnection(missing, name, db, TestDatabase::userText(), TestDatabase::password());
                QVERIFY(!db.isOpen());
                QCOMPARE(log.lines().value(log.lines().indexOf(QStringLiteral("Database error occurred")) + 1)
                             .startsWith(QStringLiteral("QSqlError(")),
                         true);
            }
            // A failed open does not unregister the name. The next call therefore finds it, logs
            // that it exists and hands back a closed connection, so callers have to check
            // isOpen().
            QVERIFY(QSqlDatabase::contains(name));
            LogCapture log;
            openConnection(missing, name, db, TestDatabase::userText(), TestDatabase::password());
            QVERIFY(!db.isOpen());
            QVERIFY(log.has(QStringLiteral("Database Existed:  \"%1\" @ \"%2\"").arg(name, missing)));
        }
        // The failed connection stays registered until it is removed by name, which is done here
        // once the handle is gone.
        QSqlDatabase::removeDatabase(name);
    }

    void testConnectionCases()
    {
        TestDatabase db;
        // Held open throughout, to show that testing a connection, with right or wrong
        // credentials, leaves others alone.
        QSqlDatabase other = db.db();
        QVERIFY(other.isOpen());

        QVERIFY(testConnection(TestDatabase::userText(), TestDatabase::password()));
        // The temporary connection must be gone after a successful test, or repeated tests would
        // pile them up.
        QVERIFY(connectionsStartingWith(QStringLiteral("db_tester")).isEmpty());

        {
            LogCapture log;
            QVERIFY(!testConnection(TestDatabase::userText(), QStringLiteral("wrong")));
            QCOMPARE(log.startingWith(QStringLiteral("Error: can not open database:  \"db_tester{")), 1);
        }
        // The other connections are untouched.
        QVERIFY(other.isOpen());
        // isOpen() reports what the client side believes; a statement shows that the session still
        // works.
        QSqlQuery q(other);
        QVERIFY(q.exec(QStringLiteral("SELECT 1")));
    }
};

// The guiless variant creates a QCoreApplication, enough for loading the SQL driver plugin, so the
// test runs without a display.
QTEST_GUILESS_MAIN(TestDatabaseLayer)
#include "tst_database.moc"
