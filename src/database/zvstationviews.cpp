#include "database/zvstationviews.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

namespace {

const char *kScopeTable = "station_scope_tb";
const char *kAccountTable = "station_scope_account_tb";
const char *kMeTable = "station_scope_me_tb";
const char *kFill = "station_scope_fill";
const char *kVersionView = "zv_views_version";

bool isPlainName(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_]+$"));
    return !s.isEmpty() && re.match(s).hasMatch();
}

bool isPlainHost(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.:%-]+$"));
    return !s.isEmpty() && re.match(s).hasMatch();
}

QString randomText(int length, const char *alphabet)
{
    const int n = int(qstrlen(alphabet));
    QString out;
    for (int i = 0; i < length; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(n)]);
    return out;
}

// The scope as sub-selects the views read; {db} is the server's database.
const QString kStores = QStringLiteral("SELECT s.store FROM `{db}`.station_scope_tb s WHERE s.conn = CONNECTION_ID()");
const QString kAccounts =
    QStringLiteral("SELECT a.account FROM `{db}`.station_scope_account_tb a WHERE a.conn = CONNECTION_ID()");
const QString kMe = QStringLiteral("SELECT m.me FROM `{db}`.station_scope_me_tb m WHERE m.conn = CONNECTION_ID()");

QString threads()
{
    return QStringLiteral("SELECT tr.thread_id FROM `{db}`.thread_roster_tb tr WHERE tr.bjid IN (%1) "
                          "UNION SELECT th.id FROM `{db}`.thread_tb th WHERE th.owner IN (%1)")
        .arg(kMe);
}

// How each table reaches its owner. A table that is not here has no owner a
// station could be: its view shows no row but to operators.
const QHash<QString, QString> &conditions()
{
    static const QHash<QString, QString> h = [] {
        QHash<QString, QString> o;
        const QString byStore = QStringLiteral("store IN (%1)").arg(kStores);
        for (const char *t : {"store_tb", "station_tb", "store_employee_tb", "page_tb", "menu_tb", "author_tb",
                              "order_tb", "daily_sequence_tb", "order_status_tb", "order_detail_tb",
                              "order_reason_tb", "user_card_tb", "user_code_tb", "store_info_tb", "payment_tb",
                              "gift_card_tb", "gift_card_status_tb", "group_tb", "user_group_tb", "group_author_tb",
                              "super_user_tb", "i18n_tb", "task_log_tb", "salary_tb", "cash_tb", "training_tb",
                              "training_path_tb", "dineinpage_menu_tb", "table_tb", "user_table_tb",
                              "credit_card_tb", "modifier_tb", "change_list_tb", "wait_list_tb", "gate_way_tb",
                              "over_time_tb", "cash_count_tb", "expense_tb", "scheduler_tb", "menu_schedule_tb",
                              "time_chart_tb", "reservation_tb", "room_tb", "room_table_tb", "layout_tb", "house_tb",
                              "house_room_tb", "station_house_tb", "user_ssn_tb", "email_tb", "menu_group_tb",
                              "open_tab_tb", "relation_tb", "quantity_tb", "meta_tb", "credit_card_settle_tb",
                              "menurows_tb", "voucher_tb", "batch_tb", "receipt_tb", "order_report_tb",
                              "payment_report_tb", "customer_tb"})
            o.insert(QString::fromLatin1(t), byStore);
        // Rows of a parent row's store.
        o.insert(QStringLiteral("order_details_note_tb"),
                 QStringLiteral("order_details_id IN (SELECT d.id FROM `{db}`.order_detail_tb d WHERE d.store IN (%1))")
                     .arg(kStores));
        o.insert(QStringLiteral("training_detail_tb"),
                 QStringLiteral("training_id IN (SELECT tg.id FROM `{db}`.training_tb tg WHERE tg.store IN (%1))")
                     .arg(kStores));
        // Rows of a person: the accounts of the sender's stores and the sender.
        const QStringList personal = {"version_tb:bjid", "out_of_band_user_tb:gid", "user_tb:gid",
                                      "file_tb:jid", "vcard_tb:jid", "vcard_email_tb:jid", "vcard_address_tb:jid",
                                      "vcard_organization_tb:jid", "vcard_phone_tb:jid", "settings_tb:bjid",
                                      "qrcode_tb:bjid", "dropbox_tb:bjid", "coordinate_tb:bjid", "ident_tb:gid",
                                      "coupon_tb:gid", "credit_card_settle_schedule_tb:bjid",
                                      "global_payment_tb:bjid", "global_balance_tb:bjid", "transfer_tb:bjid",
                                      "callerid_tb:bjid", "cashdrawer_tb:bjid"};
        for (const QString &p : personal) {
            const QStringList parts = p.split(QLatin1Char(':'));
            o.insert(parts[0], QStringLiteral("%1 IN (%2)").arg(parts[1], kAccounts));
        }
        // What a coupon is made of.
        for (const char *t : {"profile_tb:profile_id", "time_range_tb:timerange_id", "discount_tb:discount_id"}) {
            const QStringList parts = QString::fromLatin1(t).split(QLatin1Char(':'));
            o.insert(parts[0], QStringLiteral("id IN (SELECT cp.%1 FROM `{db}`.coupon_tb cp WHERE cp.gid IN (%2))")
                                   .arg(parts[1], kAccounts));
        }
        // Conversations: what the sender takes part in.
        o.insert(QStringLiteral("roaster_tb"), QStringLiteral("(gid_self IN (%1) OR gid_friend IN (%1))").arg(kMe));
        o.insert(QStringLiteral("presence_tb"), QStringLiteral("(gid_from IN (%1) OR gid_to IN (%1))").arg(kMe));
        o.insert(QStringLiteral("thread_tb"), QStringLiteral("(owner IN (%1) OR id IN (%2))").arg(kMe, threads()));
        o.insert(QStringLiteral("thread_roster_tb"), QStringLiteral("thread_id IN (%1)").arg(threads()));
        o.insert(QStringLiteral("message_tb"),
                 QStringLiteral("(jid_from IN (%1) OR jid_to IN (%1) OR thread_id IN (%2))").arg(kMe, threads()));
        o.insert(QStringLiteral("message_status_tb"),
                 QStringLiteral("(bjid IN (%1) OR thread_id IN (%2))").arg(kMe, threads()));
        o.insert(QStringLiteral("my_online_tb"),
                 QStringLiteral("(bjid IN (%1) OR bjid IN (SELECT rr.bjid FROM `{db}`.thread_roster_tb rr WHERE "
                                "rr.thread_id IN (%2)))")
                     .arg(kMe, threads()));
        // The gateway catalogue holds nothing secret.
        o.insert(QStringLiteral("gateway_info_tb"), QString());
        return o;
    }();
    return h;
}

// Tables no station text reads at all: the scope itself, and installation
// records that hold secrets in their values (the file-storage account).
const QSet<QString> &unviewed()
{
    static const QSet<QString> s = {QString::fromLatin1(kScopeTable), QString::fromLatin1(kAccountTable),
                                    QString::fromLatin1(kMeTable), QStringLiteral("global_info_tb"),
                                    QStringLiteral("account_origin_tb"), QStringLiteral("account_consent_tb")};
    return s;
}

bool exec(QSqlDatabase &db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (error)
        *error = q.lastError().text();
    return false;
}

QString quoted(const QString &name)
{
    return QLatin1Char('`') + name + QLatin1Char('`');
}

} // namespace

namespace ZVStationViews {

QStringList secretColumns(const QString &table)
{
    // Names that are secret wherever they stand, and the columns of a table
    // that are secret there: login codes and login-card numbers, the full
    // number of an open tab's card.
    QStringList out = {"password", "new_password", "old_password", "secret", "secret_key", "token",
                       "access_token", "refresh_token", "token_secret", "app_key", "app_secret", "ssn",
                       "cvv2", "track_data", "key", "password_key"};
    if (table == QLatin1String("user_code_tb"))
        out << QStringLiteral("code_number");
    if (table == QLatin1String("user_card_tb") || table == QLatin1String("open_tab_tb")
        || table == QLatin1String("payment_tb") || table == QLatin1String("credit_card_tb")
        || table == QLatin1String("ident_tb"))
        out << QStringLiteral("card_number");
    return out;
}

QString rowCondition(const QString &table)
{
    const auto it = conditions().constFind(table);
    if (it == conditions().constEnd())
        return QStringLiteral("FALSE");
    return it.value();
}

QString credentialsFile(const QString &configDirectory)
{
    return QDir(configDirectory).filePath(QStringLiteral("station_account.json"));
}

ZVStationAccount credentials(const QString &configDirectory, const QString &databaseName, QString *error)
{
    ZVStationAccount a;
    a.database = databaseName;
    a.schema = databaseName + QStringLiteral("_station");
    a.allSchema = databaseName + QStringLiteral("_station_all");
    const QString path = configDirectory.isEmpty() ? QString() : credentialsFile(configDirectory);
    if (!path.isEmpty() && QFile::exists(path)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read ") + path;
            return ZVStationAccount();
        }
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        a.user = o.value(QStringLiteral("user")).toString();
        a.allUser = o.value(QStringLiteral("all_user")).toString();
        a.password = o.value(QStringLiteral("password")).toString();
        if (!isPlainName(a.user) || !isPlainName(a.allUser) || !isPlainName(a.password) || a.user == a.allUser) {
            *error = path + QStringLiteral(" does not hold two account names and a password of letters and digits");
            return ZVStationAccount();
        }
        return a;
    }
    const QString tag = randomText(10, "0123456789abcdef");
    a.user = QStringLiteral("zvst_") + tag;
    a.allUser = QStringLiteral("zvst_") + tag + QStringLiteral("_all");
    a.password = randomText(32, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
    if (path.isEmpty())
        return a;
    QJsonObject o;
    o.insert(QStringLiteral("user"), a.user);
    o.insert(QStringLiteral("all_user"), a.allUser);
    o.insert(QStringLiteral("password"), a.password);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write ") + path;
        return ZVStationAccount();
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(o).toJson());
    if (!f.commit()) {
        *error = QStringLiteral("cannot write ") + path;
        return ZVStationAccount();
    }
    return a;
}

QString fillStatement(const QString &databaseName)
{
    return QStringLiteral("CALL `%1`.%2(?, ?)").arg(databaseName, QString::fromLatin1(kFill));
}

namespace {

// The accounts whose personal rows the scope shows: the sender, the stores
// of the scope, and each employee (not let go) or station of a store of the
// scope that belongs to that store alone, by a tie the store did not write
// on its own word alone (account_consent_tb: the account, its creator or an
// operator wrote it), and that is itself no store and no owner. The same
// rule as SStoreAccess::soleStore. `inScope` selects the stores of the scope.
QString scopeAccounts(const QString &inScope)
{
    return QStringLiteral(
               "SELECT who AS a UNION %1 "
               "UNION SELECT t.a FROM ("
               "SELECT e.employee AS a, e.store AS st FROM `{db}`.store_employee_tb e WHERE e.store IN (%1) "
               "AND (e.status IS NULL OR e.status <> 'DELETE') "
               "UNION SELECT s.station, s.store FROM `{db}`.station_tb s WHERE s.store IN (%1)) t "
               "WHERE EXISTS (SELECT 1 FROM `{db}`.account_consent_tb k WHERE k.account = t.a AND k.store = t.st) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_employee_tb e2 WHERE e2.employee = t.a AND e2.store <> t.st) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.station_tb s2 WHERE s2.station = t.a AND s2.store <> t.st) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_tb o WHERE o.store = t.a OR o.owner = t.a) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.station_tb s3 WHERE s3.store = t.a) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_employee_tb e3 WHERE e3.store = t.a)")
        .arg(inScope);
}

QString fillProcedure(const QString &db)
{
    const QString memberStores =
        QStringLiteral("SELECT who AS s UNION SELECT store FROM `{db}`.store_tb WHERE owner = who "
                       "UNION SELECT store FROM `{db}`.store_employee_tb WHERE employee = who "
                       "AND (status IS NULL OR status <> 'DELETE') "
                       "UNION SELECT store FROM `{db}`.station_tb WHERE station = who");
    const QString inScope = QStringLiteral("SELECT sc.store FROM `{db}`.station_scope_tb sc WHERE sc.conn = c");
    QString text = QStringLiteral(
        "CREATE OR REPLACE PROCEDURE `{db}`.station_scope_fill(IN c BIGINT UNSIGNED, IN who VARCHAR(255)) "
        "MODIFIES SQL DATA SQL SECURITY DEFINER "
        "BEGIN "
        "DELETE FROM `{db}`.station_scope_tb WHERE conn = c; "
        "DELETE FROM `{db}`.station_scope_account_tb WHERE conn = c; "
        "REPLACE INTO `{db}`.station_scope_me_tb (conn, me) VALUES (c, who); "
        "INSERT IGNORE INTO `{db}`.station_scope_tb (conn, store) SELECT c, x.s FROM (%1) x WHERE x.s IS NOT NULL; "
        "INSERT IGNORE INTO `{db}`.station_scope_account_tb (conn, account) SELECT c, y.a FROM (%2) y "
        "WHERE y.a IS NOT NULL; "
        "END")
                       .arg(memberStores, scopeAccounts(inScope));
    return text.replace(QStringLiteral("{db}"), db);
}

} // namespace

QString setUp(QSqlDatabase &admin, ZVStationAccount &account)
{
    const QString db = account.database;
    if (!isPlainName(db) || !isPlainName(account.user) || !isPlainName(account.allUser)
        || !isPlainName(account.password))
        return QStringLiteral("unusable database or account name");
    QString error;
    QSqlQuery who(admin);
    if (!who.exec(QStringLiteral("SELECT USER(), CURRENT_USER()")) || !who.next())
        return QStringLiteral("cannot read the configured account: ") + who.lastError().text();
    // The accounts may connect from where the configured one may (the host
    // part of the account the database matched it to).
    const QString definer = who.value(1).toString();
    account.host = definer.mid(definer.lastIndexOf(QLatin1Char('@')) + 1);
    if (!isPlainHost(account.host))
        return QStringLiteral("unusable host of the configured account: ") + definer;

    // The scope: kept per database node (MEMORY tables are not replicated),
    // room for large owners (the limit holds from the table's creation).
    if (!exec(admin, QStringLiteral("SET SESSION max_heap_table_size = 268435456"), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (conn BIGINT UNSIGNED NOT NULL, "
                                       "store VARCHAR(255) NOT NULL, PRIMARY KEY USING BTREE (conn, store)) "
                                       "ENGINE=MEMORY").arg(db, QString::fromLatin1(kScopeTable)), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (conn BIGINT UNSIGNED NOT NULL, "
                                       "account VARCHAR(255) NOT NULL, PRIMARY KEY USING BTREE (conn, account)) "
                                       "ENGINE=MEMORY").arg(db, QString::fromLatin1(kAccountTable)), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (conn BIGINT UNSIGNED NOT NULL, "
                                       "me VARCHAR(255) NOT NULL, PRIMARY KEY USING BTREE (conn)) ENGINE=MEMORY")
                            .arg(db, QString::fromLatin1(kMeTable)), &error))
        return QStringLiteral("cannot create the scope tables: ") + error;
    // A scope left by a connection that is gone is never read: a connection
    // reads only its own id's, which the server writes afresh before each
    // statement (and a restart of the database empties these tables).

    // The views, from the columns the tables really have.
    QStringList statements;
    statements << fillProcedure(db);
    for (const QString &schema : {account.schema, account.allSchema})
        statements << QStringLiteral("CREATE DATABASE IF NOT EXISTS %1 CHARACTER SET utf8 COLLATE utf8_general_ci")
                          .arg(quoted(schema));
    QSqlQuery cols(admin);
    if (!cols.prepare(QStringLiteral("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS c "
                                     "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME IN (SELECT t.TABLE_NAME FROM "
                                     "information_schema.TABLES t WHERE t.TABLE_SCHEMA = ? AND t.TABLE_TYPE = 'BASE TABLE') "
                                     "ORDER BY TABLE_NAME, ORDINAL_POSITION")))
        return QStringLiteral("cannot read the tables: ") + cols.lastError().text();
    cols.addBindValue(db);
    cols.addBindValue(db);
    if (!cols.exec())
        return QStringLiteral("cannot read the tables: ") + cols.lastError().text();
    QMap<QString, QStringList> columns;
    while (cols.next())
        columns[cols.value(0).toString()] << cols.value(1).toString();
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it) {
        const QString &table = it.key();
        if (unviewed().contains(table) || !isPlainName(table))
            continue;
        const QStringList secret = secretColumns(table);
        QStringList shown;
        for (const QString &c : it.value())
            if (!secret.contains(c.toLower()) && isPlainName(c))
                shown << quoted(c);
        if (shown.isEmpty())
            continue;
        const QString select = QStringLiteral("SELECT %1 FROM `%2`.`%3`").arg(shown.join(QStringLiteral(", ")), db, table);
        QString condition = rowCondition(table);
        condition.replace(QStringLiteral("{db}"), db);
        statements << QStringLiteral("CREATE OR REPLACE ALGORITHM=MERGE SQL SECURITY DEFINER VIEW `%1`.`%2` AS %3%4")
                          .arg(account.schema, table, select,
                               condition.isEmpty() ? QString() : QStringLiteral(" WHERE ") + condition);
        statements << QStringLiteral("CREATE OR REPLACE ALGORITHM=MERGE SQL SECURITY DEFINER VIEW `%1`.`%2` AS %3")
                          .arg(account.allSchema, table, select);
    }
    // Unchanged since the last start (same tables, same definitions, same
    // definer): nothing to redo.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(definer.toUtf8());
    for (const QString &s : statements)
        hash.addData(s.toUtf8());
    const QString version = QString::fromLatin1(hash.result().toHex());
    QSqlQuery known(admin);
    const bool current = known.exec(QStringLiteral("SELECT v FROM `%1`.%2").arg(account.schema, QString::fromLatin1(kVersionView)))
        && known.next() && known.value(0).toString() == version;
    if (!current) {
        for (const QString &s : statements)
            if (!exec(admin, s, &error))
                return QStringLiteral("cannot create the station views: ") + error;
        if (!exec(admin, QStringLiteral("CREATE OR REPLACE VIEW `%1`.%2 AS SELECT '%3' AS v")
                             .arg(account.schema, QString::fromLatin1(kVersionView), version), &error))
            return QStringLiteral("cannot create the station views: ") + error;
    }

    // The two accounts: their password, and SELECT on their own views only.
    error = makeAccount(admin, account, 0);
    return error;
}

QString slotUser(const QString &user, int slot)
{
    return slot == 0 ? user : user + QLatin1Char('_') + QString::number(slot);
}

QString makeAccount(QSqlDatabase &admin, const ZVStationAccount &account, int slot)
{
    if (!isPlainName(account.user) || !isPlainName(account.allUser) || !isPlainName(account.password)
        || !isPlainHost(account.host))
        return QStringLiteral("unusable account name");
    QString error;
    const QString identified = QStringLiteral(" IDENTIFIED BY '%1'").arg(account.password);
    const QPair<QString, QString> pairs[] = {{slotUser(account.user, slot), account.schema},
                                             {slotUser(account.allUser, slot), account.allSchema}};
    for (const auto &p : pairs) {
        const QString u = QStringLiteral("'%1'@'%2'").arg(p.first, account.host);
        if (!exec(admin, QStringLiteral("CREATE USER IF NOT EXISTS ") + u + identified, &error)
            || !exec(admin, QStringLiteral("ALTER USER ") + u + identified, &error)
            || !exec(admin, QStringLiteral("REVOKE ALL PRIVILEGES, GRANT OPTION FROM ") + u, &error))
            return QStringLiteral("cannot create the station account: ") + error;
        if (!exec(admin, QStringLiteral("GRANT SELECT ON %1.* TO %2").arg(quoted(p.second), u), &error))
            return QStringLiteral("cannot grant the station account its views: ") + error;
    }
    return QString();
}

void dropSchemas(QSqlDatabase &admin, const QString &databaseName)
{
    if (!isPlainName(databaseName))
        return;
    for (const char *suffix : {"_station", "_station_all"})
        exec(admin, QStringLiteral("DROP DATABASE IF EXISTS `%1%2`").arg(databaseName, QString::fromLatin1(suffix)),
             nullptr);
}

} // namespace ZVStationViews
