#include "database/zvaccounttables.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
// A read of information_schema about the schema (the connection's own
// where it is empty): `select` ends with the column compared with it,
// `rest` follows; the schema bound first, then what the caller binds.
QSqlQuery aboutSchema(QSqlDatabase &db, const QString &schema, const QString &select, const QString &rest)
{
    QSqlQuery q(db);
    q.prepare(select + (schema.isEmpty() ? QStringLiteral(" = DATABASE()") : QStringLiteral(" = ?")) + rest);
    if (!schema.isEmpty())
        q.addBindValue(schema);
    return q;
}
} // namespace

namespace ZVAccountTables {

QStringList names()
{
    return {QStringLiteral("account_origin_tb"), QStringLiteral("account_made_for_tb"),
            QStringLiteral("account_consent_tb"), QStringLiteral("promotion_part_owner_tb"), QStringLiteral("promotion_part_store_tb"),
            QStringLiteral("person_record_maker_tb"),
            QStringLiteral("thread_invite_tb"), QStringLiteral("owner_invite_tb"),
            QStringLiteral("store_holder_tb"), QStringLiteral("relay_place_tb"), QStringLiteral("stream_place_tb"),
            QStringLiteral("stream_jid_tb"), QStringLiteral("relay_tb"), QStringLiteral("setup_lock_tb"),
            QStringLiteral("card_claim_tb"), QStringLiteral("server_task_tb"), QStringLiteral("next_number_tb"),
            QStringLiteral("number_taken_tb"), QStringLiteral("run_session_tb"), QStringLiteral("station_withdrawal_tb")};
}

QStringList ownColumns()
{
    return {QStringLiteral("credit_card_tb.recorded_by")};
}

QString create(QSqlDatabase &db, const QString &schema)
{
    const QString prefix = schema.isEmpty() ? QString() : QStringLiteral("`%1`.").arg(schema);
    QSqlQuery q(db);
    // Whether the database holds the accounts (a database that does not is
    // left as it is), and whether the consent table is new: then the ties of
    // today are its first rows.
    QSqlQuery exists = aboutSchema(db, schema, QStringLiteral("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA"),
                                   QStringLiteral(" AND TABLE_NAME IN ('user_tb', 'store_employee_tb', 'station_tb', "
                                                  "'account_consent_tb', 'account_made_for_tb')"));
    if (!exists.exec())
        return QStringLiteral("cannot read the tables: ") + exists.lastError().text();
    QStringList present;
    while (exists.next())
        present << exists.value(0).toString();
    if (!present.contains(QStringLiteral("user_tb")))
        return QString();
    const bool fresh = !present.contains(QStringLiteral("account_consent_tb"));
    const bool tiesKnown = present.contains(QStringLiteral("store_employee_tb")) && present.contains(QStringLiteral("station_tb"));
    const bool madeForFresh = !present.contains(QStringLiteral("account_made_for_tb"));

    const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1account_origin_tb (account VARCHAR(200) NOT NULL, "
                       "created_by VARCHAR(200) NOT NULL, way VARCHAR(20) NOT NULL, "
                       "created_on DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (account)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1account_made_for_tb (account VARCHAR(200) NOT NULL, "
                       "store VARCHAR(200) NOT NULL, created_on DATETIME DEFAULT CURRENT_TIMESTAMP, "
                       "PRIMARY KEY (account, store), KEY store (store)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1account_consent_tb (account VARCHAR(200) NOT NULL, "
                       "store VARCHAR(200) NOT NULL, given_by VARCHAR(200) NOT NULL, "
                       "created_on DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (account, store)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1promotion_part_owner_tb (part VARCHAR(50) NOT NULL, "
                       "id VARCHAR(50) NOT NULL, owner VARCHAR(200) NOT NULL, "
                       "created_on DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (part, id)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1promotion_part_store_tb (part VARCHAR(50) NOT NULL, "
                       "id VARCHAR(50) NOT NULL, store VARCHAR(200) NOT NULL, "
                       "created_on DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (part, id, store)) ENGINE=InnoDB")
            .arg(prefix),
        // The stores that made each record of a person whose maker is
        // kept, read by the record's key (see ZVOwnerNames).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1person_record_maker_tb (record_table VARCHAR(64) NOT NULL, "
                       "record_key VARCHAR(200) NOT NULL, record_name VARCHAR(200) NOT NULL DEFAULT '', "
                       "store VARCHAR(200) NOT NULL, created_on DATETIME DEFAULT CURRENT_TIMESTAMP, "
                       "PRIMARY KEY (record_table, record_key, record_name, store)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1thread_invite_tb (thread_id VARCHAR(50) NOT NULL, "
                       "bjid VARCHAR(200) NOT NULL, status VARCHAR(50), invited_by VARCHAR(200) NOT NULL, "
                       "created_on DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (thread_id, bjid)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1owner_invite_tb (store VARCHAR(200) NOT NULL, "
                       "owner VARCHAR(200) NOT NULL, status VARCHAR(100), invited_by VARCHAR(200) NOT NULL, "
                       "created_on DATETIME DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (store, owner), KEY owner (owner)) "
                       "ENGINE=InnoDB")
            .arg(prefix),
        // The process that serves each store, while its lease runs (see
        // SStoreHolds).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1store_holder_tb (store VARCHAR(200) NOT NULL, "
                       "holder VARCHAR(200) NOT NULL, run VARCHAR(64) NOT NULL DEFAULT '', taken_on DATETIME(3) NOT NULL, "
                       "lease_until DATETIME(3) NOT NULL, writes BIGINT UNSIGNED NOT NULL DEFAULT 0, "
                       "last_work BIGINT UNSIGNED NOT NULL DEFAULT 0, taken_from VARCHAR(64) NOT NULL DEFAULT '', "
                       "PRIMARY KEY (store), KEY holder (holder)) "
                       "ENGINE=InnoDB")
            .arg(prefix),
        // The database sessions of each run of a process, one per
        // connection of its threads (`slot`), each as it was last made:
        // the process that takes a store over from a run whose lease lapsed
        // ends them (see SStoreHolds).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1run_session_tb (run VARCHAR(64) NOT NULL, "
                       "slot VARCHAR(250) NOT NULL, session VARCHAR(255) NOT NULL, noted_on DATETIME(3) NOT NULL, "
                       "PRIMARY KEY (run, slot)) ENGINE=InnoDB")
            .arg(prefix),
        // Delivery between processes (see SStreamsRelay): each run of a
        // process with its lease, where each logged-in account has streams,
        // and the stanzas waiting for a process's streams.
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1relay_place_tb (place VARCHAR(250) NOT NULL, "
                       "address VARCHAR(200) NOT NULL, lease_until DATETIME(3) NOT NULL, "
                       "session VARCHAR(255) NOT NULL DEFAULT '', PRIMARY KEY (place)) "
                       "ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1stream_place_tb (account VARCHAR(200) NOT NULL, "
                       "place VARCHAR(250) NOT NULL, since DATETIME(3) NOT NULL, PRIMARY KEY (account, place), "
                       "KEY place (place)) ENGINE=InnoDB")
            .arg(prefix),
        // The streams of each run (keyed by a hash of the full JID as the
        // stream has it), and whether each announced itself available (its
        // resource compared exactly, as the streams do).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1stream_jid_tb (place VARCHAR(250) NOT NULL, "
                       "jid_key BINARY(16) NOT NULL, account VARCHAR(200) NOT NULL, "
                       "resource VARCHAR(1023) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
                       "available TINYINT NOT NULL DEFAULT 0, PRIMARY KEY (place, jid_key), "
                       "KEY account (account, place)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1relay_tb (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
                       "place VARCHAR(250) NOT NULL, addressee MEDIUMTEXT NOT NULL, stanza MEDIUMBLOB NOT NULL, "
                       "made DATETIME(3) NOT NULL, PRIMARY KEY (id), KEY place (place, id)) ENGINE=InnoDB")
            .arg(prefix),
        // The claims of card operations (see CardOperationClaim): one per
        // operation of a payment (a capture: of an authorisation), as the
        // table compares its key.
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1card_claim_tb (claim_key VARCHAR(250) NOT NULL, "
                       "action VARCHAR(20) NOT NULL, operation VARCHAR(20) NOT NULL DEFAULT '', "
                       "store VARCHAR(200) NOT NULL, "
                       "payment_id VARCHAR(250) NOT NULL DEFAULT '', reference VARCHAR(64) NOT NULL, "
                       "holder VARCHAR(200) NOT NULL DEFAULT '', held_since BIGINT NOT NULL DEFAULT 0, "
                       "called_on BIGINT NOT NULL DEFAULT 0, amount VARCHAR(32) NOT NULL DEFAULT '', "
                       "order_id VARCHAR(250) NOT NULL DEFAULT '', card_row VARCHAR(50) NOT NULL DEFAULT '', "
                       "master_row VARCHAR(50) NOT NULL DEFAULT '', account TEXT, payment MEDIUMTEXT, "
                       "PRIMARY KEY (claim_key, action), UNIQUE KEY reference (reference), "
                       "KEY store (store, held_since), KEY payment_id (payment_id)) ENGINE=InnoDB")
            .arg(prefix),
        // The server's tasks over the database that are done once for good
        // (see ZVAccountTables::taskDone).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1server_task_tb (task VARCHAR(100) NOT NULL, "
                       "done_on DATETIME(3) NOT NULL, PRIMARY KEY (task)) ENGINE=InnoDB")
            .arg(prefix),
        // Each numbering that spans the stores: its row is locked while a
        // number is taken and holds the last one handed out; the numbers
        // handed out whose rows may still be written (see SWaitListHandler).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1next_number_tb (name VARCHAR(64) NOT NULL, "
                       "number BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (name)) ENGINE=InnoDB")
            .arg(prefix),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1number_taken_tb (name VARCHAR(64) NOT NULL, "
                       "number BIGINT NOT NULL, taken_on DATETIME(3) NOT NULL, PRIMARY KEY (name, number)) "
                       "ENGINE=InnoDB")
            .arg(prefix),
        // Whose word each station registration stands on, and so who
        // withdrew one that is withdrawn (see SStationHandler).
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1station_withdrawal_tb (store VARCHAR(200) NOT NULL, "
                       "station VARCHAR(200) NOT NULL, by_itself TINYINT NOT NULL, written_by VARCHAR(200) NOT NULL, "
                       "written_on DATETIME(3) NOT NULL, PRIMARY KEY (store, station)) ENGINE=InnoDB")
            .arg(prefix)};
    for (const QString &s : statements)
        if (!q.exec(s))
            return QStringLiteral("cannot create the account tables: ") + q.lastError().text();
    // A request's writes for one store are confirmed and committed in one
    // call: its holder row's count of writes raised by the run that holds
    // it, with the number of the request's transaction (which tells,
    // where the call's answer is lost, whether it committed), and the
    // COMMIT only then; else the transaction is rolled back and the call
    // refused (SQLSTATE 45000). Without it the server sends the two
    // statements. (Processes of earlier versions call zv_commit_held,
    // which they make themselves.)
    if (!q.exec(QStringLiteral(
            "CREATE PROCEDURE IF NOT EXISTS %1zv_commit_work(IN held_store VARCHAR(200), IN held_by VARCHAR(200), "
            "IN held_run VARCHAR(64), IN work BIGINT UNSIGNED) MODIFIES SQL DATA SQL SECURITY INVOKER BEGIN "
            "UPDATE store_holder_tb SET writes = writes + 1, last_work = work WHERE store = held_store "
            "AND holder = held_by AND run = held_run; "
            "IF ROW_COUNT() = 1 THEN COMMIT; "
            "ELSE ROLLBACK; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'this process no longer holds the stores "
            "of the request: nothing of it is written'; END IF; END")
                    .arg(prefix)))
        qWarning().noquote() << "cannot create the procedure zv_commit_work (each write for a store is confirmed "
                                "by a statement of its own):"
                             << q.lastError().text();
    // The next wait-list number, and the end of its hand-out once its row is
    // written or refused, each in one call that commits at once: the
    // counter's row is locked for the call alone, never for a request's
    // transaction or a round trip of the process (a process paused in
    // between holds no store's list; the INSERT locks the row, whether it
    // makes it or finds it). A number stays in number_taken_tb
    // from its hand-out until its row is written or refused: the next
    // number is the greatest of the table or of those, plus 10. Both are
    // read once the counter's row is locked, the numbers taken first: a
    // number whose row was written since was let go only after that, so
    // the table's read sees its row. A call that fails leaves nothing
    // locked behind it. Two numbers taken at once on two
    // nodes of a cluster meet on the key of number_taken_tb (one of them
    // is refused at its commit, and taken again). Without them the server
    // sends the statements (see SWaitListHandler).
    for (const QString &procedure :
         {QStringLiteral("CREATE PROCEDURE IF NOT EXISTS %1zv_take_wait_list_number() MODIFIES SQL DATA SQL SECURITY "
                         "INVOKER BEGIN DECLARE top, held, taken BIGINT; "
                         "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END; START TRANSACTION; "
                         "INSERT INTO next_number_tb (name, number) VALUES ('wait_list', 0) "
                         "ON DUPLICATE KEY UPDATE number = number; "
                         "SELECT IFNULL(MAX(number), 0) INTO held FROM number_taken_tb WHERE name = 'wait_list'; "
                         "SELECT IFNULL(MAX(sequence), 0) INTO top FROM wait_list_tb; "
                         "SET taken = LAST_INSERT_ID(GREATEST(top, held) + 10); "
                         "INSERT INTO number_taken_tb (name, number, taken_on) VALUES ('wait_list', taken, NOW(3)); "
                         "UPDATE next_number_tb SET number = taken WHERE name = 'wait_list'; "
                         "COMMIT; END"),
          QStringLiteral("CREATE PROCEDURE IF NOT EXISTS %1zv_wait_list_number_settled(IN taken BIGINT) "
                         "MODIFIES SQL DATA SQL SECURITY INVOKER BEGIN "
                         "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END; "
                         "DELETE FROM number_taken_tb WHERE name = 'wait_list' AND number = taken; "
                         "COMMIT; END")})
        if (!q.exec(procedure.arg(prefix)))
            qWarning().noquote() << "cannot create a procedure of the wait-list numbers (they are taken by "
                                    "statements of their own):"
                                 << q.lastError().text();
    // A procedure of the version before clears the counter once a number's
    // row is written, though a number handed out before may still be out: a
    // process of that version that runs beside this one (a rolling restart)
    // keeps its counter raised instead.
    QSqlQuery done = aboutSchema(db, schema, QStringLiteral("SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA"),
                                 QStringLiteral(" AND ROUTINE_NAME = 'zv_wait_list_number_done' "
                                                "AND ROUTINE_DEFINITION LIKE '%UPDATE%'"));
    if (done.exec() && done.next()
        && !q.exec(QStringLiteral("CREATE OR REPLACE PROCEDURE %1zv_wait_list_number_done(IN taken BIGINT) "
                                  "MODIFIES SQL DATA SQL SECURITY INVOKER BEGIN COMMIT; END")
                       .arg(prefix)))
        qWarning().noquote() << "cannot replace the procedure zv_wait_list_number_done:" << q.lastError().text();
    // The run of the holding process, the count of the writes that
    // confirmed a hold and the last of them, came later: a table made before has them added (a
    // row of the run before has no run, and lapses); so did the database
    // session of a process's place (a place of before has none: whether it
    // stopped is told by its lease alone). A relayed stanza's
    // addressee was once cut at 450 characters: it holds any address a
    // stream may have now. A card claim names its operation apart from
    // the action it is keyed on (a sale and an authorisation are one
    // charge), and the writes of a payment find its claims by payment id.
    // A card row says which of them the server recorded itself, from a
    // gateway's or a terminal's answer ("gateway", "terminal"), and which a
    // station wrote (empty): only the server's close an authorisation, are
    // a charge answered again or count in settlement and the reports. No
    // station sets it, nor writes over a row the server recorded. A row
    // stored by a statement that does not name it (stored before the server
    // kept it, or by a process of an earlier version beside this one) is
    // "before", and counts as it always did: no capture recorded then is
    // lost (see docs/operations.md).
    const struct {
        const char *table;
        const char *name;
        const char *type; // as the database names the column's type
        const char *definition;
    } later[] = {{"store_holder_tb", "run", "varchar", "run VARCHAR(64) NOT NULL DEFAULT '' AFTER holder"},
                 {"store_holder_tb", "writes", "bigint", "writes BIGINT UNSIGNED NOT NULL DEFAULT 0"},
                 {"store_holder_tb", "last_work", "bigint", "last_work BIGINT UNSIGNED NOT NULL DEFAULT 0"},
                 {"store_holder_tb", "taken_from", "varchar", "taken_from VARCHAR(64) NOT NULL DEFAULT ''"},
                 {"relay_tb", "addressee", "mediumtext", "addressee MEDIUMTEXT NOT NULL"},
                 {"relay_place_tb", "session", "varchar", "session VARCHAR(255) NOT NULL DEFAULT ''"},
                 {"card_claim_tb", "operation", "varchar",
                  "operation VARCHAR(20) NOT NULL DEFAULT '' AFTER action, "
                  "ADD INDEX IF NOT EXISTS payment_id (payment_id)"},
                 {"credit_card_tb", "recorded_by", "varchar", "recorded_by VARCHAR(16) NOT NULL DEFAULT 'before'"}};
    for (const auto &c : later) {
        const QString table = QString::fromLatin1(c.table);
        QSqlQuery column = aboutSchema(db, schema, QStringLiteral("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA"),
                                       QStringLiteral(" AND TABLE_NAME = ? AND COLUMN_NAME = ?"));
        column.addBindValue(table);
        column.addBindValue(QString::fromLatin1(c.name));
        if (!column.exec())
            return QStringLiteral("cannot read the columns of %1: ").arg(table) + column.lastError().text();
        const bool present = column.next();
        if (present && column.value(0).toString().compare(QLatin1String(c.type), Qt::CaseInsensitive) == 0)
            continue;
        if (!q.exec(QStringLiteral("ALTER TABLE %1%2 %3 %4")
                        .arg(prefix, table,
                             present ? QStringLiteral("MODIFY COLUMN") : QStringLiteral("ADD COLUMN IF NOT EXISTS"),
                             QString::fromLatin1(c.definition))))
            return QStringLiteral("cannot add or change %1 of %2: ").arg(QString::fromLatin1(c.name), table)
                + q.lastError().text();
        // The claims of sales and authorisations left before are keyed as
        // one charge from now on (of two for one payment id, the second
        // stays as it was, and the recorder takes it as it stands).
        if (table == QLatin1String("card_claim_tb")
            && !q.exec(QStringLiteral("UPDATE IGNORE %1card_claim_tb SET operation = action, action = 'CHARGE' "
                                      "WHERE action IN ('SALE', 'AUTH')")
                           .arg(prefix)))
            return QStringLiteral("cannot key the card claims of charges: ") + q.lastError().text();
    }
    if (fresh && tiesKnown
        && !q.exec(QStringLiteral("INSERT IGNORE INTO %1account_consent_tb (account, store, given_by) "
                                  "SELECT employee, store, 'existing' FROM %1store_employee_tb "
                                  "WHERE status IS NULL OR status <> 'DELETE' "
                                  "UNION SELECT station, store, 'existing' FROM %1station_tb")
                       .arg(prefix)))
        return QStringLiteral("cannot record the existing ties: ") + q.lastError().text();
    if (madeForFresh && tiesKnown) {
        // The accounts made through the server before their stores were
        // kept belong to the stores that reached them as customers then:
        // the creator itself, the stores it owns, whose station it is, or
        // for which it works.
        if (!q.exec(QStringLiteral("INSERT IGNORE INTO %1account_made_for_tb (account, store) "
                                   "SELECT o.account, o.created_by FROM %1account_origin_tb o "
                                   "WHERE o.way = 'client' AND o.created_by <> '' "
                                   "UNION SELECT o.account, st.store FROM %1account_origin_tb o "
                                   "JOIN %1store_tb st ON st.owner = o.created_by WHERE o.way = 'client' "
                                   "UNION SELECT o.account, ss.store FROM %1account_origin_tb o "
                                   "JOIN %1station_tb ss ON ss.station = o.created_by WHERE o.way = 'client' "
                                   "UNION SELECT o.account, se.store FROM %1account_origin_tb o "
                                   "JOIN %1store_employee_tb se ON se.employee = o.created_by "
                                   "AND (se.status IS NULL OR se.status <> 'DELETE') WHERE o.way = 'client'")
                           .arg(prefix)))
            return QStringLiteral("cannot record the stores of the accounts made before: ") + q.lastError().text();
        // Likewise the promotion parts claimed before their stores were
        // kept: the stores their first writer belongs to now. A part of an
        // account of no store gets none, and keeps the rule of an owner.
        if (!q.exec(QStringLiteral("INSERT IGNORE INTO %1promotion_part_store_tb (part, id, store) "
                                   "SELECT o.part, o.id, x.store FROM %1promotion_part_owner_tb o JOIN ("
                                   "SELECT store AS store, store AS who FROM %1store_tb "
                                   "UNION SELECT store, owner FROM %1store_tb "
                                   "UNION SELECT store, employee FROM %1store_employee_tb "
                                   "WHERE status IS NULL OR status <> 'DELETE' "
                                   "UNION SELECT store, station FROM %1station_tb "
                                   "WHERE status IS NULL OR status NOT IN ('DELETE', 'INACTIVE')) x "
                                   "ON x.who = o.owner AND x.store IS NOT NULL AND x.store <> '' "
                                   "WHERE NOT EXISTS (SELECT 1 FROM %1promotion_part_store_tb s "
                                   "WHERE s.part = o.part AND s.id = o.id)")
                           .arg(prefix)))
            return QStringLiteral("cannot record the stores of the promotion parts claimed before: ")
                + q.lastError().text();
    }
    return QString();
}

bool taskDone(const QSqlDatabase &db, const QString &task, bool *failed)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM server_task_tb WHERE task=?)"));
    q.addBindValue(task);
    const bool read = q.exec() && q.next();
    if (failed)
        *failed = !read;
    return read && q.value(0).toInt() != 0;
}

bool markTaskDone(const QSqlDatabase &db, const QString &task)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT IGNORE INTO server_task_tb (task, done_on) VALUES (?, NOW(3))"));
    q.addBindValue(task);
    return q.exec();
}

} // namespace ZVAccountTables
