#include "database/zvdatabase.h"
#include "database/zvaccounttables.h"
#include "database/zvindexes.h"
#include "database/zvownernames.h"
#include "database/zvstationviews.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextCodec>
#include <QUuid>

#include "database/zvmariadb.h"
#include "database/zvschema.h"
#include "database/zvsql.h"
#include "protocol/zvconfig.h"

namespace {

const char kConnectOptions[] = "MYSQL_OPT_RECONNECT=1;";
const char kSchemaProbe[] = "SELECT SCHEMA_NAME FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = :name";

QString uniqueName(const char *prefix)
{
    return QLatin1String(prefix) + QUuid::createUuid().toString();
}

// A text that the debug stream writes as it stands, without quotes.
QByteArray literal(const QString &text)
{
    return text.toUtf8();
}

bool refuseInvalidName(const QString &databaseName)
{
    if (isValidDatabaseName(databaseName))
        return false;
    qDebug() << "Error: invalid database name, refused: " << databaseName;
    return true;
}

// Runs the INFORMATION_SCHEMA probe; `ok` false when it failed.
bool databaseExists(QSqlDatabase &db, const QString &databaseName, bool &ok)
{
    QSqlQuery q(db);
    ok = q.prepare(QLatin1String(kSchemaProbe));
    if (ok) {
        q.bindValue(QStringLiteral(":name"), databaseName);
        ok = q.exec();
    }
    if (!ok) {
        qDebug() << "Error: running query : " << QString::fromLatin1(kSchemaProbe);
        return false;
    }
    return q.next();
}

// --- seed rows -------------------------------------------------------------

struct CatalogueRow
{
    const char *name;
    int gatewayId;
    bool supportsTest;
};

// The card gateways the payment library supports, in the order they are
// written: "BluePay" first, the others by rising gateway number.
const CatalogueRow kGatewayCatalogue[] = {
    {"BluePay", 67, false},
    {"Authorize.Net", 1, true},
    {"EPROCESSING", 2, false},
    {"ITRANSACT", 4, false},
    {"NET_BILLING", 5, false},
    {"PAY_FLOW_PRO", 6, true},
    {"USAE_PAY", 7, false},
    {"PLUG_NPAY", 8, false},
    {"PLANET_PAYMENT", 9, true},
    {"MPCS", 10, false},
    {"RTWAR", 11, false},
    {"ECX", 12, false},
    {"BANK_OF_AMERICA", 13, false},
    {"MERCHANT_ANYWHERE", 15, true},
    {"SKIPJACK", 16, true},
    {"TRUST_COMMERCE", 19, false},
    {"PAY_FUSE", 21, true},
    {"LINK_POINT", 24, true},
    {"FAST_TRANSACT", 27, false},
    {"NETWORK_MERCHANTS", 28, false},
    {"PRIGATE", 30, true},
    {"MERCHANT_PARTNERS", 31, false},
    {"FIRST_DATA", 33, true},
    {"YOUR_PAY", 34, true},
    {"ACHPAYMENTS", 35, true},
    {"PAYMENTS_GATEWA", 36, true},
    {"CYBER_SOURCE", 37, true},
    {"GO_EMERCHANT", 39, false},
    {"CHASE", 41, true},
    {"NEX_COMMERCE", 42, false},
    {"TRANSACTION_CENTRAL", 44, true},
    {"STERLING", 45, true},
    {"PAY_JUNCTION", 46, false},
    {"MY_VIRTUAL_MERCHANT", 49, true},
    {"VERIFI", 54, false},
    {"MERCHANT_ESOLUTIONS", 56, true},
    {"PAY_LEAP", 57, true},
    {"WORLD_PAY_XML", 59, true},
    {"PRO_PAY", 60, true},
    {"QBMS", 61, true},
    {"HEARTLAND", 62, true},
    {"LITLE", 63, true},
    {"BRAIN_TREE", 64, false},
    {"JET_PAY", 65, true},
    {"HSBC", 66, true},
    {"PAY_TRACE", 70, true},
    {"TRANS_NATIONAL_BANKCARD", 74, false},
    {"FIRST_DATA_E4", 80, true},
    {"BLUEFIN", 82, true},
    {"PAYSCAPE", 83, false},
    {"PAY_DIRECT", 84, true},
    {"WORLD_PAY_LINK", 87, false},
    {"PAYMENT_WORK_SUITE", 88, false},
    {"FIRST_DATA_PAY_POIN", 90, true},
    {"PAYEEZY", 94, false},
    {"AUTHORIZE_NET_XML", 96, true},
    {"PHOENI_XGATE", 97, false},
    {"REPAY", 98, false},
};

// The test endpoint of a catalogue gateway: a placeholder on a reserved,
// never-resolving host until an operator supplies the provider's address.
QString testEndpoint(const char *gatewayName)
{
    QString slug;
    for (const QChar c : QString::fromLatin1(gatewayName))
        slug += c.isLetterOrNumber() ? c.toLower() : QChar('-');
    return QStringLiteral("https://gateway-test.invalid/") + slug;
}

QString setting(const ZVConfig &config, const char *key)
{
    return config.setting(QLatin1String(key));
}

// The seed row's statement: the table's upsert, or (completing a database
// whose first start ended half-way) an insert of the rows that are absent,
// which leaves every row already there as it is.
QString seedStatement(const QString &table, bool onlyAbsent)
{
    if (!onlyAbsent)
        return ZVSql::upsert(table);
    const ZVSchema::Table *t = ZVSchema::table(table);
    if (!t)
        return QString();
    return QStringLiteral("INSERT IGNORE INTO %1 (%2) VALUES (%3)")
        .arg(table, t->upsertColumns.join(QStringLiteral(", ")), t->placeholders.join(QStringLiteral(", ")));
}

void seedGlobalInfo(QSqlQuery &q, const ZVConfig &config, bool onlyAbsent)
{
    QJsonObject storage;
    storage.insert(QStringLiteral("key"), setting(config, "file_storage_app_key"));
    storage.insert(QStringLiteral("secret"), setting(config, "file_storage_app_secret"));
    storage.insert(QStringLiteral("token"), setting(config, "file_storage_token"));
    storage.insert(QStringLiteral("token_secret"), setting(config, "file_storage_token_secret"));
    const QString value = QString::fromUtf8(QJsonDocument(storage).toJson(QJsonDocument::Indented));

    q.prepare(seedStatement(QStringLiteral("global_info_tb"), onlyAbsent));
    q.bindValue(QStringLiteral(":domain"), setting(config, "operator_domain"));
    q.bindValue(QStringLiteral(":name"), QStringLiteral("dropbox"));
    q.bindValue(QStringLiteral(":value"), value);
    if (!q.exec()) {
        qDebug() << "error initing GlobalInfo ...";
        qDebug() << q.lastError();
        qDebug() << q.executedQuery();
    }
    q.bindValue(QStringLiteral(":domain"), QStringLiteral("localhost"));
    if (!q.exec()) {
        qDebug() << "error initing GlobalInfo local ...";
        qDebug() << q.lastError();
        qDebug() << q.executedQuery();
    }
}

void seedTestGatewayAccount(QSqlQuery &q, const ZVConfig &config, bool onlyAbsent)
{
    q.prepare(seedStatement(QStringLiteral("gate_way_tb"), onlyAbsent));
    q.bindValue(QStringLiteral(":id"), QStringLiteral("0"));
    q.bindValue(QStringLiteral(":kind"), QStringLiteral("BluePay"));
    q.bindValue(QStringLiteral(":name"), QStringLiteral("GLOBAL_TEST"));
    q.bindValue(QStringLiteral(":store"), setting(config, "operator_domain"));
    q.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
    q.bindValue(QStringLiteral(":account_id"), setting(config, "test_gateway_account_id"));
    q.bindValue(QStringLiteral(":secret_key"), setting(config, "test_gateway_secret_key"));
    q.bindValue(QStringLiteral(":mode"), QStringLiteral("TEST"));
    q.bindValue(QStringLiteral(":use_test_gateway"), false);
    q.exec();
}

void seedGatewayCatalogue(QSqlQuery &q, bool onlyAbsent)
{
    // Completing, a gateway the catalogue holds already is not written again.
    q.prepare(QStringLiteral(
                  "INSERT INTO gateway_info_tb (id, gateway_name, gateway_id, support_test_gateway, test_gateway_url, "
                  "status, store) SELECT :id, :gateway_name, :gateway_id, :support_test_gateway, :test_gateway_url, "
                  ":status, :store FROM DUAL%1")
                  .arg(onlyAbsent ? QStringLiteral(" WHERE NOT EXISTS (SELECT 1 FROM gateway_info_tb g WHERE "
                                                   "g.gateway_name = :name AND g.store IS NULL)")
                                  : QString()));
    for (const CatalogueRow &row : kGatewayCatalogue) {
        q.bindValue(QStringLiteral(":id"), QUuid::createUuid().toString());
        q.bindValue(QStringLiteral(":gateway_name"), QString::fromLatin1(row.name));
        q.bindValue(QStringLiteral(":gateway_id"), row.gatewayId);
        q.bindValue(QStringLiteral(":support_test_gateway"), row.supportsTest);
        q.bindValue(QStringLiteral(":test_gateway_url"), row.supportsTest ? testEndpoint(row.name) : QStringLiteral(""));
        q.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
        q.bindValue(QStringLiteral(":store"), QVariant(QVariant::String));
        if (onlyAbsent)
            q.bindValue(QStringLiteral(":name"), QString::fromLatin1(row.name));
        q.exec();
    }
}

void seedGlobalGateway(QSqlQuery &q, const ZVConfig &config, bool onlyAbsent)
{
    q.prepare(seedStatement(QStringLiteral("global_gateway_tb"), onlyAbsent));
    q.bindValue(QStringLiteral(":id"), QStringLiteral("0"));
    q.bindValue(QStringLiteral(":gateway_id"), QStringLiteral("0"));
    q.bindValue(QStringLiteral(":domain"), setting(config, "operator_domain"));
    q.bindValue(QStringLiteral(":name"), QStringLiteral("Global Test"));
    q.bindValue(QStringLiteral(":rate"), QStringLiteral("0.03"));
    q.bindValue(QStringLiteral(":rate_info"), QStringLiteral("flat"));
    q.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
    q.exec();
}

// --- table creators ----------------------------------------------------------

void logAccountTableFailure(const QString &failed)
{
    if (!failed.isEmpty())
        qWarning().noquote() << failed;
}

void logIndexFailures(const QString &failed)
{
    if (!failed.isEmpty())
        qWarning().noquote() << "cannot create the indexes of the tables:" << failed;
}


void logCreated(const ZVSchema::Table &t)
{
    if (t.successNamesTable)
        qDebug() << t.name << literal(t.successText).constData();
    else
        qDebug() << literal(t.successText).constData();
}

void logCreateFailure(const ZVSchema::Table &t, const QSqlQuery &q)
{
    using ZVSchema::FailureLog;
    const QByteArray text = literal(t.failureText);
    // The CREATE TABLE runs unprepared, so the statement the server received
    // is the text itself (the driver keeps no separate executed text).
    const QString &statement = t.createText;
    switch (t.failureLog) {
    case FailureLog::Standard:
        qDebug() << text.constData() << q.lastError();
        break;
    case FailureLog::StandardThenStatement:
        qDebug() << text.constData() << q.lastError();
        qDebug() << statement;
        break;
    case FailureLog::StatementOnly:
        qDebug() << statement;
        break;
    case FailureLog::TextWithStatementAndError:
        qDebug() << text.constData() << statement;
        qDebug() << text.constData() << q.lastError();
        break;
    case FailureLog::StatementStatementError:
        qDebug() << statement;
        qDebug() << statement;
        qDebug() << q.lastError();
        break;
    case FailureLog::ErrorThenStatement:
        qDebug() << q.lastError();
        qDebug() << statement;
        break;
    case FailureLog::StatementThenError:
        qDebug() << statement;
        qDebug() << q.lastError();
        break;
    case FailureLog::TableNameAndError:
        qDebug() << text.constData() << t.name << q.lastError();
        break;
    }
}

// Writes the seed rows of a table that has them (all of them, or only
// those absent); false for a table without seed rows.
bool seed(QSqlQuery &q, const ZVSchema::Table &t, const ZVConfig &config, bool onlyAbsent)
{
    if (t.name == QLatin1String("global_info_tb"))
        seedGlobalInfo(q, config, onlyAbsent);
    else if (t.name == QLatin1String("gate_way_tb"))
        seedTestGatewayAccount(q, config, onlyAbsent);
    else if (t.name == QLatin1String("gateway_info_tb"))
        seedGatewayCatalogue(q, onlyAbsent);
    else if (t.name == QLatin1String("global_gateway_tb"))
        seedGlobalGateway(q, config, onlyAbsent);
    else
        return false;
    return true;
}

// Creates the table and writes its seed rows; empty on success, else the
// database's error.
QString createTable(QSqlDatabase &db, const ZVSchema::Table &t, const ZVConfig &config)
{
    QSqlQuery q(db);
    if (!q.exec(t.createText)) {
        logCreateFailure(t, q);
        return q.lastError().text();
    }
    logCreated(t);
    seed(q, t, config, false);
    return QString();
}

// The tables of the schema that the connection's database lacks, in
// creation order; `read` false when that cannot be told.
QStringList missingTables(QSqlDatabase &db, bool *read)
{
    QSqlQuery q(db);
    *read = q.exec(QStringLiteral("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                  "AND TABLE_TYPE = 'BASE TABLE'"));
    QSet<QString> have;
    while (*read && q.next())
        have.insert(q.value(0).toString().toLower());
    QStringList missing;
    if (*read)
        for (const ZVSchema::Table &t : ZVSchema::tables())
            if (!have.contains(t.name.toLower()))
                missing << t.name;
    return missing;
}

// An existing database that lacks tables of the schema is one whose first
// start ended half-way (its tables are created one after another, each with
// its seed rows): the missing tables are created with their seed rows, and
// those of the table made last before the first missing one (where the
// start may have stopped) are completed (a seed row already there stays as
// it is; the other tables' rows are as their users left them). Then the
// indexes, the account tables, and the records of a person an earlier
// version stored under a full JID (ZVOwnerNames). Empty when the database ends complete,
// else one line that says what is missing and what to do.
QString completeDatabase(QSqlDatabase &db, const QString &databaseName, const ZVConfig &config)
{
    bool read = false;
    QStringList missing = missingTables(db, &read);
    QString firstError;
    if (read && !missing.isEmpty()) {
        qWarning().noquote() << QStringLiteral("the database %1 lacks %2 of its %3 tables (a first start ended half-way?): "
                                               "creating them")
                                    .arg(databaseName)
                                    .arg(missing.size())
                                    .arg(ZVSchema::tables().size());
        const QVector<ZVSchema::Table> &tables = ZVSchema::tables();
        for (int i = 0; i < tables.size(); ++i) {
            const ZVSchema::Table &t = tables.at(i);
            if (missing.contains(t.name)) {
                const QString error = createTable(db, t, config);
                if (firstError.isEmpty() && !error.isEmpty())
                    firstError = t.name + QStringLiteral(": ") + error;
            } else if (i + 1 < tables.size() && tables.at(i + 1).name == missing.first()) {
                QSqlQuery q(db);
                seed(q, t, config, true);
            }
        }
    }
    createIndexes(db);
    logAccountTableFailure(ZVAccountTables::create(db));
    ZVOwnerNames::createMakerProcedure(db);
    logAccountTableFailure(ZVOwnerNames::mendResources(db));
    if (!read)
        return QString(); // a database that does not answer is reported where it is used
    missing = missingTables(db, &read);
    if (!read || missing.isEmpty())
        return QString();
    return QStringLiteral("the schema of the database %1 is incomplete: %2 of its %3 tables are missing (%4) and "
                          "cannot be created%5; create them, or drop the database (when it holds nothing to keep) "
                          "to have it made anew at the next start")
        .arg(databaseName)
        .arg(missing.size())
        .arg(ZVSchema::tables().size())
        .arg(missing.size() > 5 ? QStringList(missing.mid(0, 5)).join(QStringLiteral(", ")) + QStringLiteral(", ...")
                                : missing.join(QStringLiteral(", ")),
             firstError.isEmpty() ? QString() : QStringLiteral(" (") + firstError + QLatin1Char(')'));
}

} // namespace

void configureConnection(QSqlDatabase &db, const QString &user, const QString &password)
{
    const QStringList parts = user.split(QLatin1Char('@'), Qt::KeepEmptyParts);
    if (parts.size() == 1) {
        db.setUserName(user);
        db.setHostName(QStringLiteral("localhost"));
        qDebug() << "use localhost ...";
    } else if (parts.size() == 2) {
        db.setUserName(parts.at(0));
        const QStringList pieces = parts.at(1).split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (pieces.size() == 1) {
            db.setHostName(pieces.at(0));
        } else if (pieces.size() == 2) {
            db.setHostName(pieces.at(0));
            db.setPort(pieces.at(1).toInt(nullptr, 10)); // 0 when it is no number
        }
    }
    db.setPassword(password);
    db.setConnectOptions(QLatin1String(kConnectOptions));
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

namespace {
// Opens a connection to the database server itself (no database chosen)
// under the given connection name; logs why when it cannot.
bool openServerConnection(QSqlDatabase &db, const QString &name, const QString &user, const QString &password)
{
    db = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), name);
    configureConnection(db, user, password);
    if (!db.isValid()) {
        qDebug() << db.lastError().text();
        return false;
    }
    if (!db.open()) {
        qDebug() << "Error: can not open database: " << name;
        return false;
    }
    return true;
}
} // namespace

void openConnection(const QString &databaseName, const QString &connectionName, QSqlDatabase &db,
                    const QString &user, const QString &password)
{
    if (QSqlDatabase::contains(connectionName)) {
        db = QSqlDatabase::database(connectionName, false);
        if (!db.isOpen())
            db.open();
        qDebug() << "Database Existed: " << connectionName << "@" << databaseName;
        return;
    }
    db = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), connectionName);
    configureConnection(db, user, password);
    db.setDatabaseName(databaseName);
    if (!db.open()) {
        qDebug() << "Database error occurred";
        qDebug() << db.lastError();
    } else {
        qDebug() << "Database opened: " << connectionName << "@" << databaseName;
    }
}

bool testConnection(const QString &user, const QString &password)
{
    const QString name = uniqueName("db_tester");
    {
        QSqlDatabase db;
        if (!openServerConnection(db, name, user, password)) {
            if (db.isValid())
                qDebug() << db.lastError().text();
            return false;
        }
    }
    QSqlDatabase::removeDatabase(name);
    return true;
}

bool isValidDatabaseName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

namespace {
// Creates the database when it is absent (true then).
bool ensureDatabase(const QString &databaseName, const QString &user, const QString &password)
{
    if (refuseInvalidName(databaseName))
        return false;
    const QString name = uniqueName("db_creator");
    bool created = false;
    {
        QSqlDatabase db;
        if (!openServerConnection(db, name, user, password))
            return false;
        bool probed = false;
        if (databaseExists(db, databaseName, probed)) {
            qDebug() << "databae : " << databaseName << "exists";
        } else if (probed) {
            QSqlQuery q(db);
            created = q.exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + databaseName
                             + QStringLiteral(" CHARACTER SET utf8 COLLATE utf8_general_ci ;"));
            if (!created)
                qDebug() << "Error: on create data base " << databaseName << q.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return created;
}
} // namespace

namespace {
// The set-up lock's row: in a table of the database itself, made (with the
// database) by the first process that comes. An INSERT whose duplicate key
// is the refusal is decided by every node of a replicated cluster alike (two
// nodes that insert it at once: one of the commits is refused), which a
// named lock of one node is not. The row has a lease that its holder renews
// while it sets up: a process that died holding it holds it up to the lease.
constexpr int kLockLeaseSeconds = 60;
constexpr int kLockRenewMs = 10000;

QString lockTable(const QString &databaseName)
{
    return QStringLiteral("`%1`.setup_lock_tb").arg(databaseName);
}
} // namespace

ZVSetUpLock::ZVSetUpLock(const QString &databaseName, const QString &user, const QString &password, int waitSeconds)
    : m_connection(uniqueName("zv_setup_lock")), m_name(lockName(databaseName)), m_database(databaseName),
      m_user(user), m_password(password), m_owner(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    if (refuseInvalidName(databaseName))
        return;
    // Opened quietly: a database server that does not answer is reported by
    // the steps themselves.
    QSqlDatabase db = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), m_connection);
    configureConnection(db, user, password);
    db.setConnectOptions(QString());
    if (!db.open())
        return;
    QSqlQuery q(db);
    const QString table = lockTable(databaseName);
    // Both are one statement that another process may run at the same
    // moment, here or on another node of a cluster: each leaves one
    // database and one table.
    // The holder's database session says whether it still runs (a table of
    // an earlier version gains the column).
    QSqlQuery session(db);
    session.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
                                   "TABLE_NAME = 'setup_lock_tb' AND COLUMN_NAME = 'session'"));
    session.addBindValue(databaseName);
    if (!q.exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS `%1` CHARACTER SET utf8 COLLATE utf8_general_ci")
                    .arg(databaseName))
        || !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (name VARCHAR(64) NOT NULL, owner VARCHAR(64) NOT "
                                  "NULL, lease_until DATETIME(3) NOT NULL, session VARCHAR(255) NOT NULL DEFAULT '', "
                                  "PRIMARY KEY (name)) ENGINE=InnoDB")
                       .arg(table))
        || !session.exec() || !session.next()
        || (session.value(0).toInt() == 0
            && !q.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS session VARCHAR(255) NOT NULL DEFAULT ''")
                           .arg(table)))) {
        qWarning().noquote() << "cannot make the set-up lock of the database" << databaseName
                             << "(going on without it):" << (q.lastError().isValid() ? q : session).lastError().text();
        return;
    }
    session.finish();
    QSqlQuery take(db), lapsed(db);
    take.prepare(QStringLiteral("INSERT INTO %1 (name, owner, lease_until, session) VALUES (?, ?, NOW(3) + INTERVAL %2 "
                                "SECOND, %3)")
                     .arg(table)
                     .arg(kLockLeaseSeconds)
                     .arg(QLatin1String(ZVSql::kSessionOf)));
    // A holder that stopped: its lease lapsed, or its session ended (it was
    // killed: then at once, not a lease later).
    lapsed.prepare(QStringLiteral("DELETE FROM %1 WHERE name = ? AND (lease_until < NOW(3) OR %2)")
                       .arg(table, ZVSql::sessionEnded(QStringLiteral("session"))));
    QElapsedTimer waited;
    waited.start();
    QString error;
    while (!m_held && waited.elapsed() < waitSeconds * 1000LL) {
        take.addBindValue(m_name);
        take.addBindValue(m_owner);
        if (take.exec()) {
            m_held = true;
            break;
        }
        const QString code = take.lastError().nativeErrorCode();
        if (code == QLatin1String("1062")) {
            // Held: by a process setting up, or by one that died (its lease
            // lapsed: the row is taken away, and the next try may take it).
            lapsed.addBindValue(m_name);
            if (lapsed.exec() && lapsed.numRowsAffected() > 0) {
                qInfo().noquote() << "the set-up lock of the database" << databaseName
                                  << "was held by a process that stopped: taken over";
                continue;
            }
        } else if (code != QLatin1String("1213") && code != QLatin1String("1205")) {
            error = take.lastError().text();
            break;
        }
        QThread::msleep(200);
    }
    if (!m_held) {
        qWarning().noquote() << "cannot take the set-up lock of the database" << databaseName
                             << "(another process may be setting it up): going on without it" << error;
        return;
    }
    // The lease is renewed while the steps run, on a connection of its own,
    // of the same session group as the steps' (a stop ends it with them).
    m_renewer = std::thread([this, group = ZVMariaDb::threadSessionGroup()] {
        ZVMariaDb::setThreadSessionGroup(group);
        const QString name = m_connection + QStringLiteral("-renew");
        {
            QSqlDatabase rdb = QSqlDatabase::addDatabase(ZVMariaDb::driverName(), name);
            configureConnection(rdb, m_user, m_password);
            rdb.setConnectOptions(QString());
            std::unique_lock<std::mutex> lock(m_renewLock);
            while (!m_stop) {
                m_renewWake.wait_for(lock, std::chrono::milliseconds(kLockRenewMs));
                if (m_stop)
                    break;
                if (!rdb.isOpen() && !rdb.open())
                    continue;
                QSqlQuery r(rdb);
                r.prepare(QStringLiteral("UPDATE %1 SET lease_until = NOW(3) + INTERVAL %2 SECOND WHERE name = ? AND "
                                         "owner = ?")
                              .arg(lockTable(m_database))
                              .arg(kLockLeaseSeconds));
                r.addBindValue(m_name);
                r.addBindValue(m_owner);
                r.exec();
            }
            rdb.close();
        }
        QSqlDatabase::removeDatabase(name);
    });
}

ZVSetUpLock::~ZVSetUpLock()
{
    if (m_renewer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_renewLock);
            m_stop = true;
        }
        m_renewWake.notify_all();
        m_renewer.join();
    }
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (m_held && db.isOpen()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("DELETE FROM %1 WHERE name = ? AND owner = ?").arg(lockTable(m_database)));
            q.addBindValue(m_name);
            q.addBindValue(m_owner);
            if (!q.exec())
                qWarning().noquote() << "cannot give up the set-up lock of the database" << m_database << "(it lapses):"
                                     << q.lastError().text();
        }
        db.close();
    }
    if (QSqlDatabase::contains(m_connection))
        QSqlDatabase::removeDatabase(m_connection);
}

QString ZVSetUpLock::lockName(const QString &databaseName)
{
    const QString name = QStringLiteral("zv_setup.") + databaseName;
    if (name.size() <= 64)
        return name;
    return QStringLiteral("zv_setup.")
        + QString::fromLatin1(QCryptographicHash::hash(databaseName.toUtf8(), QCryptographicHash::Sha1).toHex());
}

bool createDatabaseIfAbsent(const QString &databaseName, const QString &user, const QString &password)
{
    return ensureDatabase(databaseName, user, password);
}

bool createDatabaseAndTables(const QString &databaseName, const QString &user, const QString &password)
{
    return createDatabaseAndTables(databaseName, user, password, ZVConfig());
}

bool createDatabaseAndTables(const QString &databaseName, const QString &user, const QString &password,
                             const ZVConfig &config)
{
    const QString incomplete = setUpDatabase(databaseName, user, password, config);
    if (!incomplete.isEmpty())
        qWarning().noquote() << incomplete;
    return true;
}

QString setUpDatabase(const QString &databaseName, const QString &user, const QString &password,
                      const ZVConfig &config)
{
    if (refuseInvalidName(databaseName))
        return QString();
    // Another process starting at the same time waits here until this one
    // has made the database whole, and then finds it complete.
    const ZVSetUpLock lock(databaseName, user, password);
    const QString name = QStringLiteral("db_creator") + databaseName;
    const bool created = ensureDatabase(databaseName, user, password);
    QString incomplete;
    {
        QSqlDatabase db;
        openConnection(databaseName, name, db, user, password);
        if (db.isOpen()) {
            // A database without any table of the schema is new, whoever
            // made it (the set-up lock makes it, to hold its row).
            bool read = false;
            const bool empty = missingTables(db, &read).size() == ZVSchema::tables().size() && read;
            if (created || empty)
                createTables(db, config);
            else
                incomplete = completeDatabase(db, databaseName, config);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return incomplete;
}

bool createTables(QSqlDatabase &db)
{
    return createTables(db, ZVConfig());
}

bool createTables(QSqlDatabase &db, const ZVConfig &config)
{
    for (const ZVSchema::Table &t : ZVSchema::tables())
        createTable(db, t, config);
    createIndexes(db);
    logAccountTableFailure(ZVAccountTables::create(db));
    ZVOwnerNames::createMakerProcedure(db);
    return true;
}

bool createIndexes(QSqlDatabase &db)
{
    const QString failed = ZVIndexes::create(db);
    logIndexFailures(failed);
    return failed.isEmpty();
}

bool dropDatabase(const QString &databaseName, const QString &user, const QString &password)
{
    if (refuseInvalidName(databaseName))
        return false;
    const QString name = uniqueName("db_dropper");
    {
        QSqlDatabase db;
        if (!openServerConnection(db, name, user, password))
            return false;
        bool probed = false;
        if (databaseExists(db, databaseName, probed)) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("DROP DATABASE ") + databaseName);
        }
        // The views that station-written SQL reads go with it.
        ZVStationViews::dropSchemas(db, databaseName);
    }
    QSqlDatabase::removeDatabase(name);
    return true;
}

bool recreateDatabase(const QString &databaseName, const QString &user, const QString &password)
{
    return recreateDatabase(databaseName, user, password, ZVConfig());
}

bool recreateDatabase(const QString &databaseName, const QString &user, const QString &password,
                      const ZVConfig &config)
{
    if (dropDatabase(databaseName, user, password))
        createDatabaseAndTables(databaseName, user, password, config);
    return true;
}
