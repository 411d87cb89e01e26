// Several server processes started at the same moment on one database (the
// scale-out of several processes over one database) all start, whatever the
// database holds: nothing yet, the tables of an earlier version (without
// the indexes, account tables and station views of today), or a complete
// schema. Each listens and answers a station-written search, none logs a
// failed set-up step, and the database ends with its tables, indexes,
// account tables and station views complete.
//
// The processes may be spread over the nodes of a replicated cluster
// (ZV_STARTATONCE_NODES="host:port,host:port,..."; the cluster script runs
// the test that way): process i on node i modulo their number.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "database/zvaccounttables.h"
#include "database/zvdatabase.h"
#include "database/zvindexes.h"
#include "database/zvschema.h"
#include "database/zvstationviews.h"
#include "testdatabase.h"
#include "serverconfig.h"
#include "testserver.h"
#include "teststation.h"

namespace {
const QString kDomain = QStringLiteral("zorvik");
const int kProcesses = 5;
}

class TestStartAtOnce : public QObject
{
    Q_OBJECT

    struct Process
    {
        QProcess *process = nullptr;
        quint16 port = 0;
        QString name;
        QString folder;
        QString database;
        QString output; // what it printed so far
        QString databaseUser; // empty: the test database's
    };

    // Writes the configuration of a process into `folder` and makes it
    // ready to start.
    static Process launch(const QString &folder, const QString &name, const QString &database, QObject *parent,
                          int index = 0)
    {
        Process p;
        p.name = name;
        p.folder = folder;
        p.database = database;
        const QStringList nodes =
            qEnvironmentVariable("ZV_STARTATONCE_NODES").split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!nodes.isEmpty())
            p.databaseUser = TestDatabase::user() + QLatin1Char('@') + nodes.at(index % nodes.size());
        const QString config = configure(p);
        if (config.isEmpty())
            return p;
        p.process = new QProcess(parent);
        p.process->setProcessChannelMode(QProcess::MergedChannels);
        p.process->setProgram(QStringLiteral(ZVSERVER_PATH));
        p.process->setArguments({config});
        return p;
    }

    // Writes the process's configuration, on a port free at this moment;
    // its file (empty when it could not be written).
    static QString configure(Process &p)
    {
        p.port = TestServer::freePort();
        QJsonObject o = p.databaseUser.isEmpty()
            ? serverconfig::process(p.database, p.port, QDir(p.folder).filePath("log-" + p.name), kDomain)
            : serverconfig::process(p.database, p.port, QDir(p.folder).filePath("log-" + p.name), kDomain,
                                    p.databaseUser);
        QDir().mkpath(QDir(p.folder).filePath("log-" + p.name));
        const QString config = QDir(p.folder).filePath(p.name + ".json");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        f.write(QJsonDocument(o).toJson());
        return config;
    }

    // A process that found its port taken by another program between the
    // probe and its start (other tests run beside this one) starts again on
    // another port: that is not what this test looks at.
    static bool startedAgainOnLostPort(Process &p, int &restarts)
    {
        if (p.process->state() != QProcess::NotRunning)
            return false;
        const QString text = QString::fromUtf8(p.process->readAll());
        p.output += text;
        const quint16 lost = p.port;
        if (restarts >= 3 || !text.contains(QLatin1String("cannot listen for stations"))
            || configure(p).isEmpty())
            return false;
        ++restarts;
        // What the run that lost its port printed is not looked at.
        p.output = QStringLiteral("(port %1 was taken: started again on port %2)\n").arg(lost).arg(p.port);
        p.process->start();
        return p.process->waitForStarted(10000);
    }

    static QStringList missingTables(TestDatabase &db)
    {
        QStringList wanted;
        for (const ZVSchema::Table &t : ZVSchema::tables())
            wanted << t.name;
        wanted << ZVAccountTables::names();
        QSet<QString> have;
        for (const QVariantMap &r : db.rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                                            "AND TABLE_TYPE = 'BASE TABLE'",
                                            {db.name()}))
            have << r.value("TABLE_NAME").toString();
        QStringList missing;
        for (const QString &t : wanted)
            if (!have.contains(t))
                missing << t;
        return missing;
    }

    static QStringList missingIndexes(TestDatabase &db)
    {
        QSet<QString> have;
        for (const QVariantMap &r : db.rows("SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
                                            "WHERE TABLE_SCHEMA = ?",
                                            {db.name()}))
            have << r.value("TABLE_NAME").toString() + "." + r.value("INDEX_NAME").toString();
        QStringList missing;
        for (const ZVIndexes::Index &i : ZVIndexes::all())
            if (!have.contains(i.table + "." + i.name))
                missing << i.table + "." + i.name;
        return missing;
    }

    // Every table of the schema but the installation's secrets has its
    // view in both station schemas.
    static QStringList missingViews(TestDatabase &db)
    {
        QStringList missing;
        for (const QString &schema : {db.name() + "_station", db.name() + "_station_all"}) {
            QSet<QString> have;
            for (const QVariantMap &r : db.rows("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ?", {schema}))
                have << r.value("TABLE_NAME").toString();
            for (const ZVSchema::Table &t : ZVSchema::tables())
                if (t.name != QLatin1String("global_info_tb") && !have.contains(t.name))
                    missing << schema + "." + t.name;
        }
        return missing;
    }

    // Drops what a database of an earlier version did not have: the
    // indexes of today, the account tables, the station views and scope.
    static bool makeOlder(TestDatabase &db)
    {
        // (An index that now serves a foreign key cannot go: it stays.)
        int dropped = 0;
        for (const ZVIndexes::Index &i : ZVIndexes::all()) {
            QSqlQuery q(db.db());
            dropped += q.exec(QStringLiteral("DROP INDEX IF EXISTS `%1` ON `%2`").arg(i.name, i.table)) ? 1 : 0;
        }
        if (dropped < ZVIndexes::all().size() / 2)
            return false;
        for (const QString &t : ZVAccountTables::names())
            if (!db.exec(QStringLiteral("DROP TABLE IF EXISTS `%1`").arg(t)))
                return false;
        for (const char *t : {"station_scope_tb", "station_scope_account_tb", "station_scope_me_tb",
                              "station_scope_token_tb", "station_node_tb"})
            if (!db.exec(QStringLiteral("DROP TABLE IF EXISTS `%1`").arg(QLatin1String(t))))
                return false;
        QSqlDatabase server = TestDatabase::serverConnection();
        ZVStationViews::dropSchemas(server, db.name());
        return true;
    }

    // A database whose first start was killed half-way: the tables before
    // the `made`th of the creation order (with their seed rows), nothing
    // after them (no later table, index, account table, view or scope); of
    // the gateway catalogue, when it was being written, `catalogue` rows.
    static bool makeHalf(TestDatabase &db, int made, int catalogue = -1)
    {
        if (!makeOlder(db))
            return false;
        const QVector<ZVSchema::Table> &tables = ZVSchema::tables();
        QSqlQuery q(db.db());
        if (!q.exec("SET SESSION foreign_key_checks = 0"))
            return false;
        for (int i = tables.size() - 1; i >= made; --i)
            if (!q.exec(QStringLiteral("DROP TABLE IF EXISTS `%1`").arg(tables.at(i).name)))
                return false;
        q.exec("SET SESSION foreign_key_checks = 1");
        if (catalogue >= 0
            && !db.exec(QStringLiteral("DELETE FROM gateway_info_tb ORDER BY gateway_id DESC LIMIT %1")
                            .arg(db.count("gateway_info_tb") - catalogue)))
            return false;
        return missingTables(db).size() == tables.size() - made + ZVAccountTables::names().size();
    }

    static int positionOf(const QString &table)
    {
        const QVector<ZVSchema::Table> &tables = ZVSchema::tables();
        for (int i = 0; i < tables.size(); ++i)
            if (tables.at(i).name == table)
                return i;
        return -1;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    void allStartAndTheSchemaIsComplete_data()
    {
        QTest::addColumn<QString>("holds");
        QTest::addColumn<bool>("sharedFolder");
        QTest::newRow("nothing, one configuration folder") << "nothing" << true;
        QTest::newRow("nothing, a folder each") << "nothing" << false;
        QTest::newRow("an earlier version") << "older" << true;
        QTest::newRow("a complete schema") << "complete" << true;
        QTest::newRow("a first start killed at 7 tables") << "half:7" << false;
        QTest::newRow("a first start killed in the gateway catalogue") << "catalogue" << true;
    }

    void allStartAndTheSchemaIsComplete()
    {
        QFETCH(QString, holds);
        QFETCH(bool, sharedFolder);
        TestDatabase db(false);
        if (holds != QLatin1String("nothing")) {
            QVERIFY(createDatabaseAndTables(db.name(), TestDatabase::userText(), TestDatabase::password()));
            if (holds == QLatin1String("older"))
                QVERIFY(makeOlder(db));
            else if (holds.startsWith(QLatin1String("half:")))
                QVERIFY(makeHalf(db, holds.mid(5).toInt()));
            else if (holds == QLatin1String("catalogue"))
                QVERIFY(makeHalf(db, positionOf("gateway_info_tb") + 1, 10));
            if (!holds.startsWith(QLatin1String("half")) && holds != QLatin1String("catalogue"))
                QVERIFY(missingTables(db).size() <= ZVAccountTables::names().size());
        }

        QTemporaryDir dir;
        QList<Process> processes;
        for (int i = 0; i < kProcesses; ++i) {
            const QString folder = sharedFolder ? dir.path() : dir.filePath(QString::number(i));
            QDir().mkpath(folder);
            processes << launch(folder, QStringLiteral("p%1").arg(i), db.name(), this, i);
            QVERIFY(processes.last().process);
        }
        // All at once.
        for (Process &p : processes)
            p.process->start();
        for (Process &p : processes)
            QVERIFY(p.process->waitForStarted(10000));

        QStringList notListening;
        for (Process &p : processes) {
            auto probe = std::make_unique<TestStation>();
            int restarts = 0;
            const bool in = waitUntil([&] {
                // A new probe for the new port: the old one may hang on the
                // program that held the first.
                if (startedAgainOnLostPort(p, restarts))
                    probe = std::make_unique<TestStation>();
                return p.process->state() == QProcess::Running
                    && probe->login("probe-" + p.name, kDomain, "pw", p.port, "PLAIN", 10000);
            }, 120000);
            if (!in) {
                notListening << p.name;
                continue;
            }
            // Station-written SQL runs: the station account and its views are there.
            const QDomElement r = probe->request(
                "<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' sql='SELECT id FROM message_tb'/></iq>");
            if (r.attribute("type") != QLatin1String("result"))
                notListening << p.name + " (search: " + TestStation::toText(r) + ")";
        }
        QStringList output;
        for (Process &p : processes) {
            p.process->terminate();
            if (!p.process->waitForFinished(20000))
                p.process->kill();
            const QString text = p.output + QString::fromUtf8(p.process->readAll());
            for (const QString &line : text.split('\n'))
                if (line.contains("cannot create") || line.contains("cannot set up") || line.contains("not started")
                    || line.contains("doesn't exist") || line.contains("Unknown column"))
                    output << p.name + ": " + line;
            delete p.process;
        }
        QVERIFY2(notListening.isEmpty(), qPrintable(notListening.join(", ") + "\n" + output.join("\n")));
        QVERIFY2(output.isEmpty(), qPrintable(output.join("\n")));
        QVERIFY2(missingTables(db).isEmpty(), qPrintable(missingTables(db).join(", ")));
        QVERIFY2(missingIndexes(db).isEmpty(), qPrintable(missingIndexes(db).join(", ")));
        QVERIFY2(missingViews(db).isEmpty(), qPrintable(missingViews(db).join(", ")));
        // Seed rows once.
        QCOMPARE(db.count("gateway_info_tb"), 58);
        QCOMPARE(db.count("gate_way_tb", "id = '0'"), 1);
        QSqlDatabase server = TestDatabase::serverConnection();
        ZVStationViews::dropSchemas(server, db.name());
    }

    // The database dropped after a start, as the refusal of an incomplete
    // schema advises, and made anew by the next start: the station views'
    // schemas of the first start are still there, the scope procedure (which
    // lives in the database) is not; the start makes it again and serves.
    void droppedDatabaseMadeAnew()
    {
        TestDatabase db(false);
        QTemporaryDir dir;
        auto serves = [&](const QString &name, QString *said) {
            Process p = launch(dir.path(), name, db.name(), this);
            if (!p.process)
                return false;
            p.process->start();
            if (!p.process->waitForStarted(10000))
                return false;
            auto probe = std::make_unique<TestStation>();
            int restarts = 0;
            bool in = waitUntil([&] {
                if (startedAgainOnLostPort(p, restarts))
                    probe = std::make_unique<TestStation>();
                return p.process->state() == QProcess::Running
                    && probe->login("probe-" + name, kDomain, "pw", p.port, "PLAIN", 10000);
            }, 120000);
            if (in)
                in = probe->request("<iq type='get'><query xmlns='urn:xmpp:zvmessagesearch' sql='SELECT id FROM "
                                    "message_tb'/></iq>")
                         .attribute("type")
                    == QLatin1String("result");
            probe.reset();
            p.process->terminate();
            if (!p.process->waitForFinished(20000))
                p.process->kill();
            *said = p.output + QString::fromUtf8(p.process->readAll());
            delete p.process;
            return in;
        };
        QString said;
        QVERIFY2(serves(QStringLiteral("first"), &said), qPrintable(said.right(2000)));
        QSqlDatabase server = TestDatabase::serverConnection();
        QVERIFY(QSqlQuery(server).exec(QStringLiteral("DROP DATABASE `%1`").arg(db.name())));
        const bool again = serves(QStringLiteral("again"), &said);
        ZVStationViews::dropSchemas(server, db.name());
        QVERIFY2(again, qPrintable(said.right(2000)));
        QVERIFY2(missingTables(db).isEmpty(), qPrintable(missingTables(db).join(", ")));
    }

    // A process killed while it holds the set-up lock, half-way through
    // making a new database: the next start takes the lock at once (the
    // killed process's database session is gone), completes the database
    // and serves, before the killed one's lock would have lapsed.
    void aSetUpLockOfAKilledProcessIsTakenAtOnce()
    {
        TestDatabase db(false);
        QTemporaryDir dir;
        QSqlDatabase server = TestDatabase::serverConnection();
        auto cleanup = qScopeGuard([&] { ZVStationViews::dropSchemas(server, db.name()); });
        Process killed = launch(dir.path(), QStringLiteral("killed"), db.name(), this);
        QVERIFY(killed.process);
        killed.process->start();
        QVERIFY(killed.process->waitForStarted(10000));
        QVariant leaseUntil;
        QVERIFY(waitUntil([&] {
            QSqlQuery q(server);
            if (!q.exec(QStringLiteral("SELECT lease_until FROM `%1`.setup_lock_tb").arg(db.name())) || !q.next())
                return false;
            leaseUntil = q.value(0);
            return true;
        }, 60000));
        killed.process->kill();
        QVERIFY(killed.process->waitForFinished(10000));
        delete killed.process;
        QSqlQuery left(server);
        QVERIFY(left.exec(QStringLiteral("SELECT COUNT(*) FROM `%1`.setup_lock_tb").arg(db.name())) && left.next());
        QVERIFY2(left.value(0).toInt() == 1, "the set-up ended before the kill: the test shows nothing");

        Process next = launch(dir.path(), QStringLiteral("next"), db.name(), this);
        QVERIFY(next.process);
        next.process->start();
        QVERIFY(next.process->waitForStarted(10000));
        TestStation probe;
        QVERIFY2(waitUntil([&] {
            return next.process->state() == QProcess::Running
                && probe.login("probe-next", kDomain, "pw", next.port, "PLAIN", 10000);
        }, 120000), qPrintable(QString::fromUtf8(next.process->readAll()).right(2000)));
        QSqlQuery before(server);
        before.prepare(QStringLiteral("SELECT NOW(3) < ?"));
        before.addBindValue(leaseUntil);
        QVERIFY(before.exec() && before.next());
        QVERIFY2(before.value(0).toBool(), "the next start waited for the killed process's lock to lapse");
        QVERIFY2(missingTables(db).isEmpty(), qPrintable(missingTables(db).join(", ")));
        next.process->terminate();
        QVERIFY(next.process->waitForFinished(20000));
        delete next.process;
    }

    // A half-made database whose missing tables cannot be created (a view
    // stands where a table of the schema belongs): the start refuses with
    // one line that says the schema is incomplete and what to do, and
    // serves nothing.
    void incompleteSchemaRefusesToStart()
    {
        TestDatabase db(false);
        QVERIFY(createDatabaseAndTables(db.name(), TestDatabase::userText(), TestDatabase::password()));
        QVERIFY(makeHalf(db, 40));
        const QString blocked = ZVSchema::tables().at(60).name;
        QVERIFY(db.exec(QStringLiteral("CREATE VIEW `%1` AS SELECT 1 AS x").arg(blocked)));
        QTemporaryDir dir;
        Process p = launch(dir.path(), QStringLiteral("lone"), db.name(), this);
        QVERIFY(p.process);
        p.process->start();
        QVERIFY(p.process->waitForStarted(10000));
        QVERIFY(p.process->waitForFinished(120000));
        const QString text = QString::fromUtf8(p.process->readAll());
        QVERIFY2(p.process->exitCode() != 0, qPrintable(text.right(2000)));
        QStringList said;
        for (const QString &line : text.split('\n'))
            if (line.contains(QLatin1String("not started")))
                said << line;
        QVERIFY2(said.size() >= 1, qPrintable(text.right(2000)));
        const QString line = said.first();
        QVERIFY2(line.contains(QLatin1String("incomplete")) && line.contains(blocked) && line.contains(db.name())
                     && line.contains(QLatin1String("drop the database")),
                 qPrintable(line));
        QVERIFY(!text.contains(QLatin1String("listening for stations")));
        // Everything else was completed meanwhile.
        QCOMPARE(missingTables(db), QStringList{blocked});
        delete p.process;
        QSqlDatabase server = TestDatabase::serverConnection();
        ZVStationViews::dropSchemas(server, db.name());
    }
};

QTEST_GUILESS_MAIN(TestStartAtOnce)
#include "tst_startatonce.moc"
