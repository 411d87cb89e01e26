#include "database/zvstationviews.h"
#include "database/zvaccounttables.h"
#include "database/zvpersonreach.h"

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
const char *kOneTable = "station_scope_one_tb";
const char *kAccountTable = "station_scope_account_tb";
const char *kMeTable = "station_scope_me_tb";
const char *kTokenTable = "station_scope_token_tb";
const char *kNodeTable = "station_node_tb";
const char *kSet = "station_scope_set";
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

// The scope as sub-selects, for the views that read it through a condition
// (see how()); {db} is the server's database. A scope row belongs to a
// connection of one database node: its id on that node, and the node's
// identity, which the node draws afresh at each start (kept in a MEMORY table,
// which every node keeps for itself and a restart empties).
const QString kNode = QStringLiteral("(SELECT nd.id FROM `{db}`.station_node_tb nd)");
const QString kStores = QStringLiteral("SELECT s.store FROM `{db}`.station_scope_tb s WHERE s.node = %1 "
                                       "AND s.conn = CONNECTION_ID()").arg(kNode);
const QString kAccounts = QStringLiteral("SELECT a.account FROM `{db}`.station_scope_account_tb a WHERE a.node = %1 "
                                         "AND a.conn = CONNECTION_ID()").arg(kNode);
const QString kMe = QStringLiteral("SELECT m.me FROM `{db}`.station_scope_me_tb m WHERE m.node = %1 "
                                   "AND m.conn = CONNECTION_ID()").arg(kNode);

// The conditions below name the scope by markers: {stores} for the stores
// of the scope, {accounts} for the accounts it reaches, {me} for the sender.
// The station views read them from the scope tables (rowCondition), the
// server's own statements as bound selects (senderRowCondition).
const QString kStoresMark = QStringLiteral("{stores}");
const QString kAccountsMark = QStringLiteral("{accounts}");
const QString kMeMark = QStringLiteral("{me}");

// The threads the sender takes part in: those it is a member of, and those
// it owns.
QString threads()
{
    return QStringLiteral("SELECT tr.thread_id FROM `{db}`.thread_roster_tb tr WHERE tr.bjid IN (%1) "
                          "UNION SELECT th.id FROM `{db}`.thread_tb th WHERE th.owner IN (%1)")
        .arg(kMeMark);
}

// Tables whose rows name their store in a column `store`.
const QStringList &storeTables()
{
    static const QStringList l = [] {
        QStringList o;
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
            o << QString::fromLatin1(t);
        return o;
    }();
    return l;
}

// Tables of a person: "table:the column that names the account".
const QStringList &personalTables()
{
    static const QStringList l = {"version_tb:bjid", "out_of_band_user_tb:gid", "user_tb:gid",
                                      "file_tb:jid", "vcard_tb:jid", "vcard_email_tb:jid", "vcard_address_tb:jid",
                                      "vcard_organization_tb:jid", "vcard_phone_tb:jid", "settings_tb:bjid",
                                      "qrcode_tb:bjid", "dropbox_tb:bjid", "coordinate_tb:bjid", "ident_tb:gid",
                                      "coupon_tb:gid", "credit_card_settle_schedule_tb:bjid",
                                      "global_payment_tb:bjid", "global_balance_tb:bjid", "transfer_tb:bjid",
                                      "callerid_tb:bjid", "cashdrawer_tb:bjid"};
    return l;
}

// The tables of conversations: what the sender takes part in (its threads,
// their members, messages and read statuses, online flags of the people it
// talks with, its contacts and presences).
const QStringList &conversationTables()
{
    static const QStringList l = {"thread_tb",   "thread_roster_tb", "message_tb", "message_status_tb",
                                  "my_online_tb", "roaster_tb",       "presence_tb"};
    return l;
}

// How each table reaches its owner. A table that is not here has no owner a
// station could be: its view shows no row but to operators.
const QHash<QString, QString> &conditions()
{
    static const QHash<QString, QString> h = [] {
        QHash<QString, QString> o;
        const QString byStore = QStringLiteral("store IN (%1)").arg(kStoresMark);
        for (const QString &t : storeTables())
            o.insert(t, byStore);
        // Rows of a parent row's store.
        o.insert(QStringLiteral("order_details_note_tb"),
                 QStringLiteral("order_details_id IN (SELECT d.id FROM `{db}`.order_detail_tb d WHERE d.store IN (%1))")
                     .arg(kStoresMark));
        o.insert(QStringLiteral("training_detail_tb"),
                 QStringLiteral("training_id IN (SELECT tg.id FROM `{db}`.training_tb tg WHERE tg.store IN (%1))")
                     .arg(kStoresMark));
        // Rows of a person: the accounts of the sender's stores and the sender.
        const QStringList personal = personalTables();
        for (const QString &p : personal) {
            const QStringList parts = p.split(QLatin1Char(':'));
            o.insert(parts[0], QStringLiteral("%1 IN (%2)").arg(parts[1], kAccountsMark));
        }
        // What a coupon is made of.
        for (const char *t : {"profile_tb:profile_id", "time_range_tb:timerange_id", "discount_tb:discount_id"}) {
            const QStringList parts = QString::fromLatin1(t).split(QLatin1Char(':'));
            o.insert(parts[0], QStringLiteral("id IN (SELECT cp.%1 FROM `{db}`.coupon_tb cp WHERE cp.gid IN (%2))")
                                   .arg(parts[1], kAccountsMark));
        }
        // Conversations: what the sender takes part in.
        o.insert(QStringLiteral("roaster_tb"), QStringLiteral("(gid_self IN (%1) OR gid_friend IN (%1))").arg(kMeMark));
        o.insert(QStringLiteral("presence_tb"), QStringLiteral("(gid_from IN (%1) OR gid_to IN (%1))").arg(kMeMark));
        o.insert(QStringLiteral("thread_tb"), QStringLiteral("(owner IN (%1) OR id IN (%2))").arg(kMeMark, threads()));
        o.insert(QStringLiteral("thread_roster_tb"), QStringLiteral("thread_id IN (%1)").arg(threads()));
        o.insert(QStringLiteral("message_tb"), QStringLiteral("thread_id IN (%1)").arg(threads()));
        o.insert(QStringLiteral("message_status_tb"),
                 QStringLiteral("(bjid IN (%1) OR thread_id IN (%2))").arg(kMeMark, threads()));
        o.insert(QStringLiteral("my_online_tb"),
                 QStringLiteral("(bjid IN (%1) OR bjid IN (SELECT rr.bjid FROM `{db}`.thread_roster_tb rr WHERE "
                                "rr.thread_id IN (%2)))")
                     .arg(kMeMark, threads()));
        // Installation records every station reads.
        for (const QString &t : ZVStationViews::readByEveryStation())
            o.insert(t, QString());
        return o;
    }();
    return h;
}

// Tables no station text reads at all: the scope itself, installation
// records that hold secrets in their values (the file-storage account), and
// the server's own bookkeeping (ZVAccountTables).
const QSet<QString> &unviewed()
{
    static const QSet<QString> s = [] {
        QSet<QString> o = {QString::fromLatin1(kScopeTable), QString::fromLatin1(kOneTable),
                           QString::fromLatin1(kAccountTable), QString::fromLatin1(kMeTable),
                           QString::fromLatin1(kTokenTable),   QString::fromLatin1(kNodeTable),
                           QStringLiteral("global_info_tb")};
        for (const QString &t : ZVAccountTables::names())
            o.insert(t);
        return o;
    }();
    return s;
}

// The columns a table's views leave out: its secret ones, and those the
// server keeps there for itself.
QStringList leftOut(const QString &table)
{
    QStringList out = ZVStationViews::secretColumns(table);
    for (const QString &own : ZVAccountTables::ownColumns())
        if (own.section(QLatin1Char('.'), 0, 0) == table)
            out << own.section(QLatin1Char('.'), 1).toLower();
    return out;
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

struct TableInfo
{
    QStringList columns;
    QHash<QString, QString> types;          // column -> data type
    QHash<QString, QString> definitions;    // lower-case column -> "type|character set|collation"
    QHash<QString, QStringList> firstOf;    // column -> indexes that start with it
};

// A scope column defined exactly like a column of the tables. MariaDB
// carries a constant across an equality only between columns of one
// definition: a store the scope holds as a constant (one scope row, read by
// its unique key) bounds the table's index (a range, an order) only through
// a scope column of the table's own type, length, character set and
// collation. A value longer than the column is kept as NULL, which equals
// nothing: never a shorter prefix that could be another store's name.
struct Typed
{
    QString name;       // the scope's column; empty when the table's column is no string
    QString definition; // its definition in CREATE TABLE
    int length = 0;
};

Typed typedColumn(const QString &prefix, const TableInfo &info, const QString &column)
{
    static const QRegularExpression type(QStringLiteral("^(var)?char\\((\\d+)\\)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QStringList d = info.definitions.value(column.toLower()).split(QLatin1Char('|'));
    Typed t;
    if (d.size() != 3 || !isPlainName(d[1]) || !isPlainName(d[2]))
        return t;
    const QRegularExpressionMatch m = type.match(d[0]);
    if (!m.hasMatch())
        return t;
    const bool var = !m.captured(1).isEmpty();
    t.length = m.captured(2).toInt();
    if (t.length <= 0)
        return t;
    t.name = QStringLiteral("%1_%2%3_%4").arg(prefix, var ? QStringLiteral("varchar") : QStringLiteral("char"))
                 .arg(t.length).arg(d[2].toLower());
    if (t.name.size() > 64) // longer than a column name may be: the plain scope column instead
        return Typed();
    t.definition = QStringLiteral("`%1` %2(%3) CHARACTER SET %4 COLLATE %5 NULL")
                       .arg(t.name, var ? QStringLiteral("VARCHAR") : QStringLiteral("CHAR"))
                       .arg(t.length)
                       .arg(d[1], d[2]);
    return t;
}

// The typed scope columns: one for each definition of the tables' store
// columns (`accounts` false) or of the columns that name a person's account.
QList<Typed> typedColumns(const QHash<QString, TableInfo> &tables, bool accounts)
{
    QList<Typed> out;
    QSet<QString> seen;
    auto add = [&](const QString &table, const QString &column) {
        if (!tables.contains(table))
            return;
        const Typed t = typedColumn(accounts ? QStringLiteral("account") : QStringLiteral("store"), tables.value(table), column);
        if (!t.name.isEmpty() && !seen.contains(t.name)) {
            seen.insert(t.name);
            out << t;
        }
    };
    if (accounts) {
        for (const QString &p : personalTables()) {
            const QStringList parts = p.split(QLatin1Char(':'));
            add(parts[0], parts[1]);
        }
    } else {
        for (const QString &t : storeTables())
            add(t, QStringLiteral("store"));
    }
    return out;
}

// The scope's value `value` (an SQL expression) for the typed column.
QString typedValue(const Typed &t, const QString &value)
{
    return QStringLiteral("IF(CHAR_LENGTH(%1) <= %2, %1, NULL)").arg(value).arg(t.length);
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

const QStringList &readByEveryStation()
{
    // The gateway catalogue, and the operator's global gateway accounts
    // (which gateway, at what rate: the account's secret stays in
    // gate_way_tb).
    static const QStringList t = {QStringLiteral("gateway_info_tb"), QStringLiteral("global_gateway_tb")};
    return t;
}

QString rowCondition(const QString &table)
{
    const auto it = conditions().constFind(table);
    if (it == conditions().constEnd())
        return QStringLiteral("FALSE");
    QString text = it.value();
    return text.replace(kStoresMark, kStores).replace(kAccountsMark, kAccounts).replace(kMeMark, kMe);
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
    a.oneSchema = databaseName + QStringLiteral("_station_one");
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

namespace {

// The stores whose rows the sender's own texts read (`who`, an SQL
// expression): the stores it owns, works for (not let go) or is a station
// of; and itself, when it is a store account or belongs to no store. A
// station or an employee of a store reads that store's rows, not rows that
// name its own account as their store.
// The stores a sender is a member of (`who`, an SQL expression): those it
// owns, works for (not let go) or is a station of. A select of one column, `s`.
QString storesJoined(const QString &who)
{
    return QStringLiteral("SELECT store AS s FROM `{db}`.store_tb WHERE owner = %1 "
                          "UNION SELECT store FROM `{db}`.store_employee_tb WHERE employee = %1 "
                          "AND (status IS NULL OR status <> 'DELETE') "
                          "UNION SELECT store FROM `{db}`.station_tb WHERE station = %1 "
                          "AND (status IS NULL OR status NOT IN ('DELETE', 'INACTIVE'))")
        .arg(who);
}

QString scopeStores(const QString &who)
{
    const QString others = storesJoined(who);
    return QStringLiteral("%2 UNION SELECT %1 FROM DUAL WHERE EXISTS (SELECT 1 FROM `{db}`.store_tb so WHERE so.store = %1) "
                          "OR NOT EXISTS (SELECT 1 FROM (%2) o WHERE o.s IS NOT NULL AND o.s <> '')")
        .arg(who, others);
}

} // namespace

QString tokenStatement(const QString &databaseName)
{
    QString stores = scopeStores(QStringLiteral("?"));
    stores.replace(QStringLiteral("{db}"), databaseName);
    return QStringLiteral("INSERT INTO `%1`.%2 (token, sender, made, store) SELECT ?, ?, NOW(6), "
                          "IF(COUNT(*) = 1, MAX(x.s), NULL) FROM (%3) x WHERE x.s IS NOT NULL AND x.s <> '' "
                          "RETURNING store IS NOT NULL AS one")
        .arg(databaseName, QString::fromLatin1(kTokenTable), stores);
}

QVariantList tokenBinds(const QString &token, const QString &sender)
{
    static const int senders = scopeStores(QStringLiteral("?")).count(QLatin1Char('?'));
    QVariantList binds = {token, sender};
    for (int i = senders; i > 0; --i)
        binds << sender;
    return binds;
}

QString schemaOf(const ZVStationAccount &account, bool oneStore)
{
    return oneStore ? account.oneSchema : account.schema;
}

QString setStatement(const QString &databaseName)
{
    return QStringLiteral("CALL `%1`.%2(?)").arg(databaseName, QString::fromLatin1(kSet));
}

QString forgetTokenStatement(const QString &databaseName)
{
    return QStringLiteral("DELETE FROM `%1`.%2 WHERE token = ?").arg(databaseName, QString::fromLatin1(kTokenTable));
}

QString newToken()
{
    return randomText(64, "0123456789abcdef");
}

// The accounts whose personal rows the scope shows: the sender, the stores
// of the scope, and each employee (not let go) or station of a store of the
// scope that belongs to that store alone (no tie it agreed to with another
// store), by a tie the store did not write on its own word alone
// (account_consent_tb: the account, its creator or an operator wrote it),
// and that is itself no store and no owner. The same
// rule as SStoreAccess::soleStore. `who` is the sender (an SQL expression),
// `inScope` selects the stores of the scope.
QString scopeAccounts(const QString &who, const QString &inScope)
{
    return QStringLiteral(
               "SELECT %2 AS a UNION %1 "
               "UNION SELECT t.a FROM ("
               "SELECT e.employee AS a, e.store AS st FROM `{db}`.store_employee_tb e WHERE e.store IN (%1) "
               "AND (e.status IS NULL OR e.status <> 'DELETE') "
               "UNION SELECT s.station, s.store FROM `{db}`.station_tb s WHERE s.store IN (%1)) t "
               "WHERE EXISTS (SELECT 1 FROM `{db}`.account_consent_tb k WHERE k.account = t.a AND k.store = t.st) "
               // A tie to another store counts when the account agreed to it:
               // one another store wrote on its own word takes no reach away.
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_employee_tb e2 WHERE e2.employee = t.a AND e2.store <> t.st "
               "AND EXISTS (SELECT 1 FROM `{db}`.account_consent_tb k2 WHERE k2.account = e2.employee AND k2.store = e2.store)) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.station_tb s2 WHERE s2.station = t.a AND s2.store <> t.st "
               "AND EXISTS (SELECT 1 FROM `{db}`.account_consent_tb k3 WHERE k3.account = s2.station AND k3.store = s2.store)) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_tb o WHERE o.store = t.a OR o.owner = t.a) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.station_tb s3 WHERE s3.store = t.a) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_employee_tb e3 WHERE e3.store = t.a) "
               // The customers a store of the scope serves: a customer row of
               // that store for an account made for the store through the
               // server (account_made_for_tb: by the store, its owner, a
               // station or an employee of it, at that moment: it stays the
               // store's when they leave, and goes to no later store of
               // theirs) or that agreed to the store's tie; never one the
               // store only lists, and never a store, owner, station or
               // employee.
               "UNION SELECT c.bjid FROM `{db}`.customer_tb c WHERE c.store IN (%1) AND ("
               "EXISTS (SELECT 1 FROM `{db}`.account_consent_tb kc WHERE kc.account = c.bjid AND kc.store = c.store) "
               "OR EXISTS (SELECT 1 FROM `{db}`.account_made_for_tb mc WHERE mc.account = c.bjid "
               "AND mc.store = c.store)) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_tb o4 WHERE o4.store = c.bjid OR o4.owner = c.bjid) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.station_tb s4 WHERE s4.store = c.bjid OR s4.station = c.bjid) "
               "AND NOT EXISTS (SELECT 1 FROM `{db}`.store_employee_tb e4 WHERE e4.store = c.bjid OR e4.employee = c.bjid)")
        .arg(inScope, who);
}

// The stores of a sender (`who`, an SQL expression): itself (a store
// account), the stores it owns, works for or is a station of.
QString memberStores(const QString &who)
{
    return QStringLiteral("SELECT %1 AS s UNION %2").arg(who, storesJoined(who));
}

QString reachedAccounts(const QString &sender, QVariantList &binds)
{
    QString text = scopeAccounts(QStringLiteral("?"),
                                 QStringLiteral("SELECT ms.s FROM (%1) ms").arg(memberStores(QStringLiteral("?"))));
    text.replace(QStringLiteral("`{db}`."), QString());
    for (int i = text.count(QLatin1Char('?')); i > 0; --i)
        binds << sender;
    return text;
}

QString senderStores(const QString &sender, QVariantList &binds)
{
    QString text = QStringLiteral("SELECT ms.s FROM (%1) ms").arg(memberStores(QStringLiteral("?")));
    text.replace(QStringLiteral("`{db}`."), QString());
    for (int i = text.count(QLatin1Char('?')); i > 0; --i)
        binds << sender;
    return text;
}

QString senderRowCondition(const QString &table, const QString &sender, QVariantList &binds)
{
    const auto it = conditions().constFind(table);
    if (it == conditions().constEnd())
        return QStringLiteral("FALSE");
    // Each marker in the order it stands, its values bound in that order.
    static const QRegularExpression marker(QStringLiteral("\\{(stores|accounts|me)\\}"));
    const QString text = it.value();
    QString out;
    int at = 0;
    for (QRegularExpressionMatchIterator m = marker.globalMatch(text); m.hasNext();) {
        const QRegularExpressionMatch found = m.next();
        out += text.mid(at, found.capturedStart() - at);
        const QString name = found.captured(1);
        if (name == QLatin1String("stores")) {
            out += senderStores(sender, binds);
        } else if (name == QLatin1String("accounts")) {
            out += reachedAccounts(sender, binds);
        } else {
            out += QLatin1Char('?');
            binds << sender;
        }
        at = found.capturedEnd();
    }
    out += text.mid(at);
    return out.replace(QStringLiteral("`{db}`."), QString());
}

QString personColumn(const QString &table)
{
    for (const QString &p : personalTables())
        if (p.section(QLatin1Char(':'), 0, 0) == table)
            return p.section(QLatin1Char(':'), 1);
    return QString();
}

namespace {

// The procedure a station connection calls to take its sender's scope. It
// takes a token that the server wrote a moment before on its own account
// (the token names the sender; a station never sees it), uses it up, and
// writes the scope under the calling connection's own id on its own node.
// Whatever happens, the connection's earlier scope is gone first; without a
// valid token the call fails and the connection has no scope at all. The
// token may reach this node a moment after it was written on another node
// of a cluster: it is looked for a few times over half a second. The token
// is read by its key: the parameter has the token column's character set
// (a parameter of another one would make every look-up and delete read, and
// lock, every token outstanding).
QString setProcedure(const QString &db, const QList<Typed> &storeColumns, const QList<Typed> &accountColumns)
{
    const QString inScope = QStringLiteral("SELECT sc.store FROM `{db}`.station_scope_tb sc WHERE sc.node = n AND sc.conn = c");
    // A scope row: its key, its value, the copy shown, the typed columns.
    auto names = [](const QString &value, const QList<Typed> &typed) {
        QStringList l = {QStringLiteral("node"), QStringLiteral("conn"), value, QStringLiteral("shown")};
        for (const Typed &t : typed)
            l << QLatin1Char('`') + t.name + QLatin1Char('`');
        return l.join(QStringLiteral(", "));
    };
    auto values = [](const QString &value, const QList<Typed> &typed) {
        QStringList l = {QStringLiteral("n"), QStringLiteral("c"), value, value};
        for (const Typed &t : typed)
            l << typedValue(t, value);
        return l.join(QStringLiteral(", "));
    };
    const QString storeRow = names(QStringLiteral("store"), storeColumns);
    const QString accountRow = names(QStringLiteral("account"), accountColumns);
    QString text = QStringLiteral(
        "CREATE OR REPLACE PROCEDURE `{db}`.station_scope_set(IN t CHAR(64) CHARACTER SET ascii) "
        "MODIFIES SQL DATA SQL SECURITY DEFINER "
        "BEGIN "
        "DECLARE who VARCHAR(255) DEFAULT NULL; "
        "DECLARE one VARCHAR(255) DEFAULT NULL; "
        "DECLARE n VARCHAR(64) CHARACTER SET ascii DEFAULT NULL; "
        "DECLARE c BIGINT UNSIGNED DEFAULT CONNECTION_ID(); "
        "DECLARE tries INT DEFAULT 0; "
        "DECLARE used INT DEFAULT 0; "
        "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END; "
        "SET n = (SELECT id FROM `{db}`.station_node_tb WHERE k = 1); "
        "IF n IS NULL THEN "
        "START TRANSACTION READ WRITE; "
        "INSERT IGNORE INTO `{db}`.station_node_tb (k, id) VALUES (1, UUID()); "
        "COMMIT; "
        "SET n = (SELECT id FROM `{db}`.station_node_tb WHERE k = 1); "
        "END IF; "
        "WHILE who IS NULL AND tries < 50 AND t IS NOT NULL AND LENGTH(t) = 64 DO "
        "SET who = (SELECT k.sender FROM `{db}`.station_scope_token_tb k WHERE k.token = t "
        "AND k.made > NOW(6) - INTERVAL 30 SECOND); "
        "IF who IS NULL THEN SET tries = tries + 1; DO SLEEP(0.01); END IF; "
        "END WHILE; "
        "SET TRANSACTION ISOLATION LEVEL READ COMMITTED; "
        "START TRANSACTION READ WRITE; "
        "SET one = (SELECT k.store FROM `{db}`.station_scope_token_tb k WHERE k.token = t); "
        "DELETE FROM `{db}`.station_scope_token_tb WHERE token = t; "
        "SET used = ROW_COUNT(); "
        "DELETE FROM `{db}`.station_scope_tb WHERE node = n AND conn = c; "
        "DELETE FROM `{db}`.station_scope_one_tb WHERE node = n AND conn = c; "
        "DELETE FROM `{db}`.station_scope_account_tb WHERE node = n AND conn = c; "
        "DELETE FROM `{db}`.station_scope_me_tb WHERE node = n AND conn = c; "
        "IF who IS NULL OR used <> 1 OR n IS NULL THEN "
        "COMMIT; "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no valid scope token'; "
        "END IF; "
        "INSERT INTO `{db}`.station_scope_me_tb (node, conn, me, made) VALUES (n, c, who, NOW(6)); "
        // The server found the sender's one store when it wrote the token
        // (and reads on the views of one store): that store is the scope.
        "IF one IS NOT NULL THEN "
        "INSERT INTO `{db}`.station_scope_tb (%3) VALUES (%4); "
        "INSERT INTO `{db}`.station_scope_one_tb (%3) VALUES (%4); "
        "ELSE "
        "INSERT IGNORE INTO `{db}`.station_scope_tb (%3) SELECT %5 FROM (%1) x WHERE x.s IS NOT NULL AND x.s <> ''; "
        "END IF; "
        "INSERT IGNORE INTO `{db}`.station_scope_account_tb (%6) SELECT %7 FROM (%2) y "
        "WHERE y.a IS NOT NULL; "
        "COMMIT; "
        "END")
                       .arg(scopeStores(QStringLiteral("who")), scopeAccounts(QStringLiteral("who"), inScope), storeRow,
                            values(QStringLiteral("one"), storeColumns), values(QStringLiteral("x.s"), storeColumns),
                            accountRow, values(QStringLiteral("y.a"), accountColumns));
    return text.replace(QStringLiteral("{db}"), db);
}

// How a view reaches the rows of its table.
struct Reach
{
    enum Kind {
        None,      // no row (operators read the other schema)
        Every,     // every row (nothing in it belongs to anyone)
        Store,     // through the scope's stores, by the table's `store`
        Parent,    // through a parent row of the scope's stores
        Account,   // through the scope's accounts
        Talk,      // through the sender's threads and its own rows (conversationView)
        Condition, // through a condition (rowCondition), materialized first
    };
    Kind kind = None;
    QString column;    // the table's column the scope reaches it by
    QString parent;    // Parent: the parent table (reached by its `store`)
    QString parentKey; // Parent: the parent's column `column` names
};

Reach reach(const QString &table)
{
    Reach r;
    if (ZVStationViews::readByEveryStation().contains(table)) {
        r.kind = Reach::Every;
    } else if (storeTables().contains(table)) {
        r.kind = Reach::Store;
        r.column = QStringLiteral("store");
    } else if (table == QLatin1String("order_details_note_tb")) {
        r = {Reach::Parent, QStringLiteral("order_details_id"), QStringLiteral("order_detail_tb"), QStringLiteral("id")};
    } else if (table == QLatin1String("training_detail_tb")) {
        r = {Reach::Parent, QStringLiteral("training_id"), QStringLiteral("training_tb"), QStringLiteral("id")};
    } else {
        for (const QString &p : personalTables()) {
            const QStringList parts = p.split(QLatin1Char(':'));
            if (parts[0] == table) {
                r.kind = Reach::Account;
                r.column = parts[1];
                return r;
            }
        }
        if (conversationTables().contains(table))
            r.kind = Reach::Talk;
        else if (conditions().contains(table))
            r.kind = Reach::Condition;
    }
    return r;
}

bool isNumericType(const QString &type)
{
    static const QSet<QString> numeric = {"tinyint", "smallint", "mediumint", "int", "integer", "bigint",
                                          "decimal", "numeric", "float", "double", "bit"};
    return numeric.contains(type.toLower());
}

// A column's value in a form the optimizer cannot see through: no index of
// the table can be reached by a condition on it, and no equality carries a
// station's condition from it to the column.
QString opaque(const QString &expr, const QString &type)
{
    return isNumericType(type) ? QStringLiteral("(%1 + 0)").arg(expr) : QStringLiteral("CONCAT(%1)").arg(expr);
}

QString forceIndex(const QStringList &indexes)
{
    QStringList q;
    for (const QString &i : indexes)
        q << QLatin1Char('`') + i + QLatin1Char('`');
    return QStringLiteral(" FORCE INDEX (%1)").arg(q.join(QStringLiteral(", ")));
}

// How a conversation view reaches its table: `source` selects the keys of
// the rows the sender may read, each branch starting at the connection's
// scope row and reaching a table only by an index; the view joins the table
// to those keys by an index whose first column is the first key. `keys` pairs
// each of the table's columns with the column of `source` that holds it.
struct Talk
{
    QString source;
    QList<QPair<QString, QString>> keys;
};

// `table` reached by an index that starts with `column`, as "`db`.table
// alias FORCE INDEX (...)"; empty when it has none.
QString byIndex(const QString &db, const QString &table, const QString &alias, const QString &column,
                const QHash<QString, TableInfo> &all)
{
    const QStringList indexes = all.value(table).firstOf.value(column);
    if (indexes.isEmpty())
        return QString();
    return QStringLiteral("`%1`.`%2` %3%4").arg(db, table, alias, forceIndex(indexes));
}

Talk talk(const QString &db, const QString &table, const QHash<QString, TableInfo> &all)
{
    const QString node = QString(kNode).replace(QStringLiteral("{db}"), db);
    const QString me = QStringLiteral("`%1`.%2 m").arg(db, QString::fromLatin1(kMeTable));
    const QString mine = QStringLiteral(" WHERE m.node = %1 AND m.conn = CONNECTION_ID()").arg(node);
    // The sender and a table reached from it by one of its columns.
    auto fromMe = [&](const QString &select, const QString &t, const QString &alias, const QString &column) {
        const QString reached = byIndex(db, t, alias, column, all);
        if (reached.isEmpty())
            return QString();
        return QStringLiteral("SELECT %1 FROM %2 STRAIGHT_JOIN %3 ON %4.`%5` = m.me")
                   .arg(select, me, reached, alias, column)
            + mine;
    };
    // The sender's threads: those it is a member of, and those it owns.
    const QString asMember = fromMe(QStringLiteral("tr.thread_id AS id"), QStringLiteral("thread_roster_tb"),
                                    QStringLiteral("tr"), QStringLiteral("bjid"));
    const QString asOwner = fromMe(QStringLiteral("th.id AS id"), QStringLiteral("thread_tb"), QStringLiteral("th"),
                                   QStringLiteral("owner"));
    const QString threads = asMember.isEmpty() || asOwner.isEmpty() ? QString() : asMember + QStringLiteral(" UNION ") + asOwner;
    // A table reached from the sender's threads by its thread column.
    auto fromThreads = [&](const QString &select, const QString &t, const QString &alias, const QString &column) {
        const QString reached = byIndex(db, t, alias, column, all);
        if (threads.isEmpty() || reached.isEmpty())
            return QString();
        return QStringLiteral("SELECT %1 FROM (%2) t STRAIGHT_JOIN %3 ON %4.`%5` = CONCAT(t.id)")
            .arg(select, threads, reached, alias, column);
    };
    auto both = [](const QString &a, const QString &b) {
        return a.isEmpty() || b.isEmpty() ? QString() : a + QStringLiteral(" UNION ") + b;
    };
    Talk k;
    if (table == QLatin1String("thread_tb")) {
        k = {threads, {{QStringLiteral("id"), QStringLiteral("id")}}};
    } else if (table == QLatin1String("thread_roster_tb") || table == QLatin1String("message_tb")) {
        k = {threads, {{QStringLiteral("thread_id"), QStringLiteral("id")}}};
    } else if (table == QLatin1String("message_status_tb")) {
        // The sender's own statuses, and those of its threads' messages.
        k = {both(fromMe(QStringLiteral("ms.bjid, ms.message_id"), table, QStringLiteral("ms"), QStringLiteral("bjid")),
                  fromThreads(QStringLiteral("ms.bjid, ms.message_id"), table, QStringLiteral("ms"), QStringLiteral("thread_id"))),
             {{QStringLiteral("bjid"), QStringLiteral("bjid")}, {QStringLiteral("message_id"), QStringLiteral("message_id")}}};
    } else if (table == QLatin1String("my_online_tb")) {
        // The sender's flags and those of the members of its threads.
        k = {both(QStringLiteral("SELECT m.me AS bjid FROM %1").arg(me) + mine,
                  fromThreads(QStringLiteral("rr.bjid AS bjid"), QStringLiteral("thread_roster_tb"), QStringLiteral("rr"),
                              QStringLiteral("thread_id"))),
             {{QStringLiteral("bjid"), QStringLiteral("bjid")}}};
    } else if (table == QLatin1String("roaster_tb") || table == QLatin1String("presence_tb")) {
        // The rows that name the sender on either side.
        const bool roster = table == QLatin1String("roaster_tb");
        k = {both(fromMe(QStringLiteral("x.id"), table, QStringLiteral("x"),
                         roster ? QStringLiteral("gid_self") : QStringLiteral("gid_from")),
                  fromMe(QStringLiteral("x.id"), table, QStringLiteral("x"),
                         roster ? QStringLiteral("gid_friend") : QStringLiteral("gid_to"))),
             {{QStringLiteral("id"), QStringLiteral("id")}}};
    }
    return k;
}

// The scope rows of this connection, `scope` (one of the scope tables) as
// `s`: reached from the node's identity (a MEMORY table of one row, read as
// a constant) and the connection's id, so that a scope row a unique key
// names (the one row of a sender of one store; a row a text names by its
// store) is read as a constant too.
QString scopeFrom(const QString &db, const char *scope)
{
    return QStringLiteral("`%1`.%2 nd STRAIGHT_JOIN `%1`.%3 s ON s.node = nd.id")
        .arg(db, QString::fromLatin1(kNodeTable), QString::fromLatin1(scope));
}
const QString kScopeWhere = QStringLiteral("WHERE nd.k = 1 AND s.conn = CONNECTION_ID()");

// The station view of a table. A view that reaches its rows through the
// scope is a join that starts at the scope's rows of this connection and
// reaches the table only by an index whose first column is the one the scope
// names (STRAIGHT_JOIN, FORCE INDEX): every row MariaDB reads of the table
// is a row of the scope, before any condition of the station's text is
// tested on it. That column is shown as a copy the scope keeps of its value
// (`shown`), which nothing equates to the table's column: no condition of a
// text reaches the table's column (a range or a constant on it would let the
// table be read on its own), while a text that names its store picks that
// one scope row (a unique key), whose store then bounds the index read (a
// range, an order) as a constant. The store is equated to the table's
// column through a scope column of the table's own definition (Typed), so
// that the constant reaches the index. A sender of one store has its scope
// row keyed by the connection alone (`one`: the views of the schema
// "<database>_station_one", reading station_scope_one_tb): that row is read
// as a constant without any store in the text, and a read of the store's
// newest rows or of one day is an index range of its own. A parent's key is reached through
// opaque(), for the same reason. A table the scope reaches through
// a condition is a TEMPTABLE view: its rows are gathered first, and the
// station's condition is tested on them only (StationSql runs texts with the
// push-down of conditions into such views switched off).
//
// A conversation view (Reach::Talk) starts at the keys of the rows the sender
// may read (talk(): its threads, gathered first, and what they and the
// sender reach by index) and reaches its table by an index on those keys;
// the key columns are shown as the gathered copies and reached through
// opaque(), as a parent's key is: the text's conditions are tested on the
// sender's rows only, and the read costs what the sender holds.
//
// A view of the server's own (Subset) is the view of its table under its
// own name, its rows also meeting the server's `condition`.
QString viewText(const QString &schema, const QString &db, const QString &table, const TableInfo &info,
                 const QHash<QString, TableInfo> &all, bool one, const QString &view = QString(),
                 const QString &condition = QString())
{
    const QString name = view.isEmpty() ? table : view;
    // The server's condition, after the view's own or as its only one.
    const QString also = condition.isEmpty() ? QString() : QStringLiteral(" AND (%1)").arg(condition);
    const QString only = condition.isEmpty() ? QString() : QStringLiteral(" WHERE (%1)").arg(condition);
    const QStringList secret = leftOut(table);
    Reach r = reach(table);
    Talk conversation;
    QList<QPair<QString, QString>> talkKeys;
    if (r.kind == Reach::Talk) {
        conversation = talk(db, table, all);
        const QString first = conversation.keys.isEmpty() ? QString() : conversation.keys.first().first;
        if (conversation.source.isEmpty() || info.firstOf.value(first).isEmpty())
            r.kind = Reach::Condition; // an index is missing: gathered first
        else
            talkKeys = conversation.keys;
    }
    // The table keeps its name as its alias (plans read as the table's);
    // the scope is `s`, a parent row is reached under the parent's name.
    QStringList shown;
    for (const QString &c : info.columns) {
        if (secret.contains(c.toLower()) || !isPlainName(c))
            continue;
        const QString col = QStringLiteral("`%1`.`%2`").arg(table, c);
        if (r.kind == Reach::Talk) {
            QString held;
            for (const auto &k : talkKeys)
                if (c.compare(k.first, Qt::CaseInsensitive) == 0)
                    held = k.second;
            shown << (held.isEmpty() ? col : QStringLiteral("k.`%1` AS `%2`").arg(held, c));
            continue;
        }
        const bool key = (r.kind == Reach::Store || r.kind == Reach::Parent || r.kind == Reach::Account)
            && c.compare(r.column, Qt::CaseInsensitive) == 0;
        if (!key)
            shown << col;
        else if (r.kind == Reach::Parent) // the parent's own key: reached through the scope only
            shown << QStringLiteral("`%1`.`%2` AS `%3`").arg(r.parent, r.parentKey, c);
        else // the scope's copy of its value: a text that names its store picks one scope row
            shown << QStringLiteral("s.shown AS `%1`").arg(c);
    }
    if (shown.isEmpty())
        return QString();
    const QString cols = shown.join(QStringLiteral(", "));
    const QString head = QStringLiteral("CREATE OR REPLACE ALGORITHM=%1 SQL SECURITY DEFINER VIEW `%2`.`%3` AS ");
    const QStringList byColumn = info.firstOf.value(r.column);
    switch (r.kind) {
    case Reach::Every:
        return head.arg(QStringLiteral("MERGE"), schema, name)
            + QStringLiteral("SELECT %1 FROM `%2`.`%3`").arg(cols, db, table) + only;
    case Reach::Store:
    case Reach::Account: {
        if (byColumn.isEmpty())
            break;
        const bool byStore = r.kind == Reach::Store;
        const Typed typed = typedColumn(byStore ? QStringLiteral("store") : QStringLiteral("account"), info, r.column);
        const QString value = !typed.name.isEmpty() ? QStringLiteral("s.`%1`").arg(typed.name)
            : byStore                             ? QStringLiteral("s.store")
                                                  : QStringLiteral("s.account");
        return head.arg(QStringLiteral("MERGE"), schema, name)
            + QStringLiteral("SELECT %1 FROM %2 STRAIGHT_JOIN `%3`.`%4` AS `%4`%5 ON `%4`.`%6` = %7 %8")
                  .arg(cols, scopeFrom(db, byStore ? (one ? kOneTable : kScopeTable) : kAccountTable), db, table,
                       forceIndex(byColumn), r.column, value, kScopeWhere)
            + also;
    }
    case Reach::Parent: {
        const TableInfo &p = all.value(r.parent);
        const QStringList parentByStore = p.firstOf.value(QStringLiteral("store"));
        if (byColumn.isEmpty() || parentByStore.isEmpty())
            break;
        const Typed typed = typedColumn(QStringLiteral("store"), p, QStringLiteral("store"));
        const QString value = typed.name.isEmpty() ? QStringLiteral("s.store") : QStringLiteral("s.`%1`").arg(typed.name);
        return head.arg(QStringLiteral("MERGE"), schema, name)
            + QStringLiteral("SELECT %1 FROM %2 STRAIGHT_JOIN `%3`.`%4` AS `%4`%5 ON `%4`.store = %6 "
                             "STRAIGHT_JOIN `%3`.`%7` AS `%7`%8 ON `%7`.`%9` = %10 %11")
                  .arg(cols, scopeFrom(db, one ? kOneTable : kScopeTable), db, r.parent, forceIndex(parentByStore), value,
                       table, forceIndex(byColumn), r.column)
                  .arg(opaque(QStringLiteral("`%1`.`%2`").arg(r.parent, r.parentKey), p.types.value(r.parentKey)),
                       kScopeWhere)
            + also;
    }
    case Reach::Talk: {
        QStringList on;
        for (const auto &k : conversation.keys)
            on << QStringLiteral("`%1`.`%2` = %3")
                      .arg(table, k.first, opaque(QStringLiteral("k.`%1`").arg(k.second), info.types.value(k.first)));
        return head.arg(QStringLiteral("MERGE"), schema, name)
            + QStringLiteral("SELECT %1 FROM (%2) k STRAIGHT_JOIN `%3`.`%4` AS `%4`%5 ON %6")
                  .arg(cols, conversation.source, db, table, forceIndex(info.firstOf.value(conversation.keys.first().first)),
                       on.join(QStringLiteral(" AND ")))
            + only;
    }
    case Reach::Condition:
    case Reach::None:
        break;
    }
    if (r.kind == Reach::None)
        return head.arg(QStringLiteral("MERGE"), schema, name)
            + QStringLiteral("SELECT %1 FROM `%2`.`%3` WHERE FALSE").arg(cols, db, table) + also;
    // A condition (or no index to reach the table by): gathered first.
    QString limit = rowCondition(table);
    limit.replace(QStringLiteral("{db}"), db);
    return head.arg(QStringLiteral("TEMPTABLE"), schema, name)
        + QStringLiteral("SELECT %1 FROM `%2`.`%3` WHERE %4").arg(cols, db, table, limit) + also;
}

// The view of every row of a table (for operators and open store access),
// under the name `view` (empty: the table's) with the server's `condition`.
QString allViewText(const QString &schema, const QString &db, const QString &table, const TableInfo &info,
                    const QString &view = QString(), const QString &condition = QString())
{
    QStringList shown;
    for (const QString &c : info.columns)
        if (!leftOut(table).contains(c.toLower()) && isPlainName(c))
            shown << quoted(c);
    return QStringLiteral("CREATE OR REPLACE ALGORITHM=MERGE SQL SECURITY DEFINER VIEW `%1`.`%2` AS "
                          "SELECT %3 FROM `%4`.`%5`")
               .arg(schema, view.isEmpty() ? table : view, shown.join(QStringLiteral(", ")), db, table)
        + (condition.isEmpty() ? QString() : QStringLiteral(" WHERE (%1)").arg(condition));
}

// Grants that every account holds (the anonymous rows of mysql.db and
// mysql.tables_priv, such as an installation's default grants on `test` and
// `test\_%`, and those to PUBLIC) are removed: the station accounts would
// hold them too. Empty on success (or when the configured account may not
// read the grant tables, which is logged).
QString removeAnonymousGrants(QSqlDatabase &admin)
{
    QStringList found;
    for (const char *table : {"db", "tables_priv"}) {
        QSqlQuery q(admin);
        if (!q.exec(QStringLiteral("SELECT Host, Db FROM mysql.%1 WHERE User IN ('', 'PUBLIC')").arg(QLatin1String(table)))) {
            qWarning().noquote() << "cannot read the installation's grants to every account (mysql." + QLatin1String(table)
                    + "): the station accounts may hold them too";
            continue;
        }
        while (q.next())
            found << QStringLiteral("%1 on %2 from %3").arg(QLatin1String(table), q.value(1).toString(), q.value(0).toString());
    }
    if (found.isEmpty())
        return QString();
    QString error;
    if (!exec(admin, QStringLiteral("DELETE FROM mysql.db WHERE User IN ('', 'PUBLIC')"), &error)
        || !exec(admin, QStringLiteral("DELETE FROM mysql.tables_priv WHERE User IN ('', 'PUBLIC')"), &error)
        || !exec(admin, QStringLiteral("FLUSH PRIVILEGES"), &error))
        return QStringLiteral("the installation grants every account rights (%1) that the station accounts would "
                              "hold too, and they cannot be removed: %2")
            .arg(found.join(QStringLiteral(", ")), error);
    qWarning().noquote() << "removed the installation's grants to every account, which the station accounts would hold too:"
                         << found.join(QStringLiteral(", "));
    return QString();
}

// A scope table of an earlier version (MEMORY, or without a column this
// version writes) is dropped and made again: it holds nothing that a
// connection does not write again when it next takes its scope.
bool replaceOldTable(QSqlDatabase &admin, const QString &db, const QString &table, const QStringList &columns,
                     QString *error)
{
    QSqlQuery q(admin);
    if (!q.prepare(QStringLiteral("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?")))
        return false;
    q.addBindValue(db);
    q.addBindValue(table);
    if (!q.exec()) {
        *error = q.lastError().text();
        return false;
    }
    if (!q.next())
        return true;
    bool old = q.value(0).toString().compare(QLatin1String("InnoDB"), Qt::CaseInsensitive) != 0;
    if (!old) {
        QSqlQuery c(admin);
        c.prepare(QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?"));
        c.addBindValue(db);
        c.addBindValue(table);
        QSet<QString> have;
        if (c.exec())
            while (c.next())
                have.insert(c.value(0).toString().toLower());
        for (const QString &column : columns)
            old = old || !have.contains(column.toLower());
    }
    if (old)
        return exec(admin, QStringLiteral("DROP TABLE `%1`.`%2`").arg(db, table), error);
    return true;
}

} // namespace

QString setUp(QSqlDatabase &admin, ZVStationAccount &account, const QList<Subset> &subsets)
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

    // The installation's grants to every account (the anonymous rows of
    // mysql.db, e.g. on `test` and `test\_%`) would be the station accounts'
    // too: a place to write and read outside any store.
    error = removeAnonymousGrants(admin);
    if (!error.isEmpty())
        return error;

    // The tables: their columns (with the definitions the scope's columns
    // copy) and the indexes each column starts.
    QSqlQuery cols(admin);
    if (!cols.prepare(QStringLiteral("SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_SET_NAME, "
                                     "COLLATION_NAME FROM information_schema.COLUMNS c "
                                     "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME IN (SELECT t.TABLE_NAME FROM "
                                     "information_schema.TABLES t WHERE t.TABLE_SCHEMA = ? AND t.TABLE_TYPE = 'BASE TABLE') "
                                     "ORDER BY TABLE_NAME, ORDINAL_POSITION")))
        return QStringLiteral("cannot read the tables: ") + cols.lastError().text();
    cols.addBindValue(db);
    cols.addBindValue(db);
    if (!cols.exec())
        return QStringLiteral("cannot read the tables: ") + cols.lastError().text();
    QHash<QString, TableInfo> tables;
    QStringList names;
    while (cols.next()) {
        const QString t = cols.value(0).toString();
        if (!tables.contains(t))
            names << t;
        const QString column = cols.value(1).toString();
        tables[t].columns << column;
        tables[t].types.insert(column, cols.value(2).toString());
        tables[t].definitions.insert(column.toLower(), QStringList{cols.value(3).toString(), cols.value(4).toString(),
                                                                   cols.value(5).toString()}
                                                           .join(QLatin1Char('|')));
    }
    QSqlQuery idx(admin);
    if (!idx.prepare(QStringLiteral("SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS "
                                    "WHERE TABLE_SCHEMA = ? AND SEQ_IN_INDEX = 1 ORDER BY TABLE_NAME, INDEX_NAME")))
        return QStringLiteral("cannot read the indexes: ") + idx.lastError().text();
    idx.addBindValue(db);
    if (!idx.exec())
        return QStringLiteral("cannot read the indexes: ") + idx.lastError().text();
    while (idx.next()) {
        const QString t = idx.value(0).toString();
        if (tables.contains(t) && isPlainName(idx.value(1).toString()))
            tables[t].firstOf[idx.value(2).toString().toLower()] << idx.value(1).toString();
    }

    // The scope: InnoDB rows keyed by node and connection, so that writing
    // one connection's scope never waits for another connection's reads (a
    // cluster replicates them; the node in the key keeps the nodes' rows
    // apart). The node's identity is drawn at its start into a MEMORY table
    // of its own, which the cluster does not replicate. The stores' and the
    // accounts' rows carry their value once more in a column of each
    // definition the tables give it (Typed); a sender of one store has its
    // row in a table keyed by the connection alone as well.
    const QList<Typed> storeColumns = typedColumns(tables, false);
    const QList<Typed> accountColumns = typedColumns(tables, true);
    QStringList storeNames = {QStringLiteral("store"), QStringLiteral("shown")};
    QString storeDefinitions;
    for (const Typed &t : storeColumns) {
        storeNames << t.name;
        storeDefinitions += QStringLiteral(", ") + t.definition;
    }
    QStringList accountNames = {QStringLiteral("account"), QStringLiteral("shown")};
    QString accountDefinitions;
    for (const Typed &t : accountColumns) {
        accountNames << t.name;
        accountDefinitions += QStringLiteral(", ") + t.definition;
    }
    const QList<QPair<const char *, QStringList>> expected = {{kScopeTable, storeNames},
                                                              {kOneTable, storeNames},
                                                              {kAccountTable, accountNames},
                                                              {kMeTable, {QStringLiteral("node")}},
                                                              {kTokenTable, {QStringLiteral("store")}}};
    for (const auto &t : expected)
        if (!replaceOldTable(admin, db, QString::fromLatin1(t.first), t.second, &error))
            return QStringLiteral("cannot replace the scope tables: ") + error;
    const QString key = QStringLiteral("node VARCHAR(64) CHARACTER SET ascii NOT NULL, conn BIGINT UNSIGNED NOT NULL");
    if (!exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (%3, store VARCHAR(255) NOT NULL, "
                                    "shown VARCHAR(255) NOT NULL%4, PRIMARY KEY (node, conn, store), "
                                    "UNIQUE KEY (node, conn, shown)) ENGINE=InnoDB")
                         .arg(db, QString::fromLatin1(kScopeTable), key, storeDefinitions), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (%3, store VARCHAR(255) NOT NULL, "
                                       "shown VARCHAR(255) NOT NULL%4, PRIMARY KEY (node, conn)) ENGINE=InnoDB")
                            .arg(db, QString::fromLatin1(kOneTable), key, storeDefinitions), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (%3, account VARCHAR(255) NOT NULL, "
                                       "shown VARCHAR(255) NOT NULL%4, PRIMARY KEY (node, conn, account), "
                                       "UNIQUE KEY (node, conn, shown)) ENGINE=InnoDB")
                            .arg(db, QString::fromLatin1(kAccountTable), key, accountDefinitions), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (%3, me VARCHAR(255) NOT NULL, "
                                       "made DATETIME(6) NOT NULL, PRIMARY KEY (node, conn), KEY (made)) ENGINE=InnoDB")
                            .arg(db, QString::fromLatin1(kMeTable), key), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (token CHAR(64) CHARACTER SET ascii NOT NULL, "
                                       "sender VARCHAR(255) NOT NULL, store VARCHAR(255) NULL, made DATETIME(6) NOT NULL, "
                                       "PRIMARY KEY (token), KEY (made)) ENGINE=InnoDB")
                            .arg(db, QString::fromLatin1(kTokenTable)), &error)
        || !exec(admin, QStringLiteral("CREATE TABLE IF NOT EXISTS `%1`.%2 (k TINYINT NOT NULL PRIMARY KEY, "
                                       "id VARCHAR(64) CHARACTER SET ascii NOT NULL) ENGINE=MEMORY")
                            .arg(db, QString::fromLatin1(kNodeTable)), &error))
        return QStringLiteral("cannot create the scope tables: ") + error;
    // Left behind by connections that are gone: tokens never used, scopes
    // not written for a day (a connection in use writes its scope again
    // within seconds, see StationSql).
    exec(admin, QStringLiteral("DELETE FROM `%1`.%2 WHERE made < NOW(6) - INTERVAL 1 HOUR").arg(db, QString::fromLatin1(kTokenTable)), nullptr);
    exec(admin, QStringLiteral("DELETE FROM `%1`.%2 WHERE made < NOW(6) - INTERVAL 1 DAY").arg(db, QString::fromLatin1(kMeTable)), nullptr);
    for (const char *t : {kScopeTable, kOneTable, kAccountTable})
        exec(admin, QStringLiteral("DELETE x FROM `%1`.%2 x LEFT JOIN `%1`.%3 m ON m.node = x.node AND m.conn = x.conn "
                                   "WHERE m.conn IS NULL")
                        .arg(db, QString::fromLatin1(t), QString::fromLatin1(kMeTable)),
             nullptr);

    // The views, from the columns and indexes the tables really have.
    QStringList statements;
    statements << setProcedure(db, storeColumns, accountColumns);
    statements << QStringLiteral("DROP PROCEDURE IF EXISTS `%1`.station_scope_fill").arg(db);
    for (const QString &schema : {account.schema, account.oneSchema, account.allSchema})
        statements << QStringLiteral("CREATE DATABASE IF NOT EXISTS %1 CHARACTER SET utf8 COLLATE utf8_general_ci")
                          .arg(quoted(schema));
    // A view an earlier version made of a table no station reads goes.
    QStringList hidden = unviewed().values();
    hidden.sort();
    for (const QString &schema : {account.schema, account.oneSchema, account.allSchema})
        for (const QString &table : qAsConst(hidden))
            if (isPlainName(table))
                statements << QStringLiteral("DROP VIEW IF EXISTS %1.%2").arg(quoted(schema), quoted(table));
    for (const QString &table : qAsConst(names)) {
        if (unviewed().contains(table) || !isPlainName(table))
            continue;
        const TableInfo &info = tables.value(table);
        const QString scoped = viewText(account.schema, db, table, info, tables, false);
        if (scoped.isEmpty())
            continue;
        statements << scoped << viewText(account.oneSchema, db, table, info, tables, true)
                   << allViewText(account.allSchema, db, table, info);
    }
    // The server's own views of a table's rows, beside the table's, alike
    // in each schema.
    for (const Subset &v : subsets) {
        if (!isPlainName(v.view) || tables.contains(v.view) || !tables.contains(v.table) || unviewed().contains(v.table))
            return QStringLiteral("cannot create the station view %1 of %2").arg(v.view, v.table);
        const TableInfo &info = tables.value(v.table);
        const QString condition = QString(v.condition).replace(QStringLiteral("{db}"), db);
        statements << viewText(account.schema, db, v.table, info, tables, false, v.view, condition)
                   << viewText(account.oneSchema, db, v.table, info, tables, true, v.view, condition)
                   << allViewText(account.allSchema, db, v.table, info, v.view, condition);
    }
    // Unchanged since the last start (same tables, same definitions, same
    // definer): nothing to redo.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(definer.toUtf8());
    for (const QString &s : statements)
        hash.addData(s.toUtf8());
    const QString version = QString::fromLatin1(hash.result().toHex());
    QSqlQuery known(admin);
    bool current = known.exec(QStringLiteral("SELECT v FROM `%1`.%2").arg(account.schema, QString::fromLatin1(kVersionView)))
        && known.next() && known.value(0).toString() == version;
    // The version lives beside the views, the scope procedure in the
    // database itself: a database dropped and made anew (as the start's own
    // refusal of an incomplete schema advises) has lost the procedure while
    // the views' schema still says all is current.
    if (current) {
        QSqlQuery procedure(admin);
        procedure.prepare(QStringLiteral("SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? "
                                         "AND ROUTINE_NAME = ? AND ROUTINE_TYPE = 'PROCEDURE'"));
        procedure.addBindValue(db);
        procedure.addBindValue(QString::fromLatin1(kSet));
        current = procedure.exec() && procedure.next();
    }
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

namespace {

// Whether the account holds nothing but SELECT on its schemas (and, for the
// scoped account, EXECUTE on the scope procedure of `database`).
bool holdsOnlyItsOwn(QSqlDatabase &admin, const QString &account, const QString &schema, const QString &oneSchema,
                     const QString &database)
{
    QSqlQuery q(admin);
    if (!q.exec(QStringLiteral("SHOW GRANTS FOR ") + account))
        return false;
    const QStringList allowed = {
        QStringLiteral("GRANT USAGE ON *.* TO "),
        QStringLiteral("GRANT SELECT ON `%1`.* TO ").arg(schema),
        oneSchema.isEmpty() ? QString() : QStringLiteral("GRANT SELECT ON `%1`.* TO ").arg(oneSchema),
        database.isEmpty() ? QString()
                           : QStringLiteral("GRANT EXECUTE ON PROCEDURE `%1`.`%2` TO ").arg(database, QString::fromLatin1(kSet))};
    while (q.next()) {
        const QString line = q.value(0).toString().remove(QLatin1Char('\\'));
        if (line.contains(QLatin1String("WITH GRANT OPTION"), Qt::CaseInsensitive))
            return false;
        bool known = false;
        for (const QString &a : allowed)
            known = known || (!a.isEmpty() && line.startsWith(a, Qt::CaseInsensitive));
        if (!known)
            return false;
    }
    return true;
}

} // namespace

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
            || !exec(admin, QStringLiteral("ALTER USER ") + u + identified, &error))
            return QStringLiteral("cannot create the station account: ") + error;
        const bool scoped = p.second == account.schema;
        // Another process of the same configuration may be reading on the
        // account right now: its grants are taken away (and given again)
        // only when it holds more than its own.
        auto grant = [&]() -> QString {
            if (!exec(admin, QStringLiteral("GRANT SELECT ON %1.* TO %2").arg(quoted(p.second), u), &error)
                || (scoped && !exec(admin, QStringLiteral("GRANT SELECT ON %1.* TO %2").arg(quoted(account.oneSchema), u), &error)))
                return QStringLiteral("cannot grant the station account its views: ") + error;
            // The scoped account takes its scope through the one procedure,
            // which does nothing without a token of the server's.
            if (scoped
                && !exec(admin, QStringLiteral("GRANT EXECUTE ON PROCEDURE `%1`.%2 TO %3")
                                    .arg(account.database, QString::fromLatin1(kSet), u), &error))
                return QStringLiteral("cannot grant the station account its scope procedure: ") + error;
            return QString();
        };
        QString why = grant();
        if (!why.isEmpty())
            return why;
        if (holdsOnlyItsOwn(admin, u, p.second, scoped ? account.oneSchema : QString(), scoped ? account.database : QString()))
            continue;
        if (!exec(admin, QStringLiteral("REVOKE ALL PRIVILEGES, GRANT OPTION FROM ") + u, &error))
            return QStringLiteral("cannot create the station account: ") + error;
        why = grant();
        if (!why.isEmpty())
            return why;
    }
    return QString();
}

void dropSchemas(QSqlDatabase &admin, const QString &databaseName)
{
    if (!isPlainName(databaseName))
        return;
    for (const char *suffix : {"_station", "_station_one", "_station_all"})
        exec(admin, QStringLiteral("DROP DATABASE IF EXISTS `%1%2`").arg(databaseName, QString::fromLatin1(suffix)),
             nullptr);
}

} // namespace ZVStationViews
