#include "database/zvownernames.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

#include "database/zvaccounttables.h"
#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"

namespace ZVOwnerNames {

const QStringList &tables()
{
    static const QStringList t = {"file_tb",  "dropbox_tb", "settings_tb",   "coupon_tb",
                                  "qrcode_tb", "ident_tb",  "coordinate_tb", "callerid_tb"};
    return t;
}

const QStringList &makerKey(const QString &table)
{
    static const QStringList byId = {QStringLiteral("id")};
    static const QStringList setting = {QStringLiteral("bjid"), QStringLiteral("name")};
    static const QStringList none;
    if (table == QLatin1String("settings_tb"))
        return setting;
    for (const char *t : {"coupon_tb", "qrcode_tb", "ident_tb", "coordinate_tb", "callerid_tb"})
        if (table == QLatin1String(t))
            return byId;
    return none;
}

namespace {
// The maker rows of the stored record `alias` of `table`: a condition on
// the bookkeeping's alias `m`.
QString ofRecord(const QString &table, const QString &alias)
{
    const QStringList &key = makerKey(table);
    return QStringLiteral("m.record_table = '%1' AND m.record_key = %2.%3 AND m.record_name = %4")
        .arg(table, alias, ZVSql::quoteColumn(key.value(0)),
             key.size() > 1 ? alias + QLatin1Char('.') + ZVSql::quoteColumn(key.at(1)) : QStringLiteral("''"));
}
} // namespace

QString madeElsewhere(const QString &table, const QString &alias, const QString &sender, QVariantList &binds)
{
    if (makerKey(table).isEmpty())
        return QStringLiteral("0");
    const QString record = ofRecord(table, alias);
    return QStringLiteral("(EXISTS (SELECT 1 FROM person_record_maker_tb m WHERE %1) "
                          "AND NOT EXISTS (SELECT 1 FROM person_record_maker_tb m WHERE %1 AND m.store IN (%2)))")
        .arg(record, ZVStationViews::senderStores(sender, binds));
}

namespace {
// The rows of the makers of a record written by `w` (an SQL expression):
// `record` (the values of the record's table, key and name) with each
// store the writer is a member or station of, and the writer itself where
// it is a store. `{db}` stands for the server's database. (One derived
// table, compared by IN: MariaDB runs a procedure's statement whose
// derived table holds another, with a correlated subquery, once only.)
QString makerRows(const QString &record, const QString &w)
{
    return QStringLiteral("SELECT %1, st.s FROM (%2) st WHERE st.s <> '' AND (st.s <> %3 "
                          "OR st.s IN (SELECT so.store FROM `{db}`.store_tb so))")
        .arg(record, ZVStationViews::memberStores(w), w);
}

// Whether the makers are noted by the procedure (see createMakerProcedure).
std::atomic<bool> g_procedure{true};
} // namespace

void createMakerProcedure(QSqlDatabase &db)
{
    QString rows = makerRows(QStringLiteral("t, k, IFNULL(n, '')"), QStringLiteral("w"));
    rows.replace(QStringLiteral("`{db}`."), QString());
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("CREATE PROCEDURE IF NOT EXISTS zv_note_record_makers(IN t VARCHAR(64), "
                               "IN k VARCHAR(200), IN n VARCHAR(200), IN w VARCHAR(200)) MODIFIES SQL DATA "
                               "SQL SECURITY INVOKER INSERT INTO person_record_maker_tb (record_table, record_key, "
                               "record_name, store) %1 ON DUPLICATE KEY UPDATE store = VALUES(store)")
                    .arg(rows)))
        qWarning().noquote() << "cannot create the procedure zv_note_record_makers (the makers of records of a person "
                                "are noted by a statement of their own):"
                             << q.lastError().text();
}

bool recordMakers(const QSqlDatabase &db, const QString &table, const QStringList &key, const QString &sender,
                  QSqlQuery *ran)
{
    const QStringList &columns = makerKey(table);
    if (columns.isEmpty() || key.size() != columns.size())
        return true;
    const QString name = key.size() > 1 ? key.at(1) : QStringLiteral("");
    if (g_procedure.load(std::memory_order_relaxed)) {
        *ran = zvPrepared(db, QStringLiteral("CALL zv_note_record_makers(?, ?, ?, ?)"));
        for (const QString &value : {table, key.at(0), name, sender})
            ran->addBindValue(value);
        if (ran->exec())
            return true;
        const QString code = ran->lastError().nativeErrorCode();
        if (code != QLatin1String("1305") && code != QLatin1String("1370")) {
            qDebug() << "call failed: zv_note_record_makers" << table << ran->lastError().text();
            return false;
        }
        qWarning().noquote() << "the makers of records of a person are noted without zv_note_record_makers:"
                             << ran->lastError().text();
        g_procedure.store(false, std::memory_order_relaxed);
    }
    // The same as one statement, which names the tables of the store ties:
    // the process's cached reads of them are read again after it.
    QVariantList binds = {table, key.at(0), name};
    QString rows = makerRows(QStringLiteral("?, ?, ?"), QStringLiteral("?"));
    rows.replace(QStringLiteral("`{db}`."), QString());
    for (int i = rows.count(QLatin1Char('?')) - 3; i > 0; --i)
        binds << sender;
    *ran = zvPrepared(db, QStringLiteral("INSERT INTO person_record_maker_tb (record_table, record_key, record_name, store) "
                                         "%1 ON DUPLICATE KEY UPDATE store = VALUES(store)")
                              .arg(rows));
    for (const QVariant &b : qAsConst(binds))
        ran->addBindValue(b);
    if (ran->exec())
        return true;
    qDebug() << "insert failed: person_record_maker_tb" << table << ran->lastError().text();
    return false;
}

QString mendResources(QSqlDatabase &db)
{
    const QString task = QStringLiteral("records of a person under bare account names");
    bool unknown = false;
    if (ZVAccountTables::taskDone(db, task, &unknown))
        return QString();
    int mended = 0;
    int left = 0;
    for (const QString &table : tables()) {
        const QString column = ZVSql::quoteColumn(ZVStationViews::personColumn(table));
        // The names with a resource, read without locks; then each changed
        // by the index on the person's column, a few rows at a time.
        QSqlQuery names(db);
        if (!names.exec(QStringLiteral("SELECT DISTINCT %1 FROM %2 WHERE %1 LIKE '%/%'").arg(column, table)))
            return QStringLiteral("records stored under a full JID not read: %1: %2").arg(table, names.lastError().text());
        QStringList full;
        while (names.next())
            full << names.value(0).toString();
        names.finish();
        for (const QString &name : qAsConst(full)) {
            QSqlQuery mend(db);
            mend.prepare(QStringLiteral("UPDATE IGNORE %2 SET %1 = SUBSTRING_INDEX(%1, '/', 1) WHERE %1 = ?")
                             .arg(column, table));
            mend.addBindValue(name);
            if (!mend.exec())
                return QStringLiteral("records stored under a full JID not mended: %1: %2").arg(table, mend.lastError().text());
            mended += mend.numRowsAffected();
            QSqlQuery still(db);
            still.prepare(QStringLiteral("SELECT COUNT(*) FROM %2 WHERE %1 = ?").arg(column, table));
            still.addBindValue(name);
            if (still.exec() && still.next())
                left += still.value(0).toInt();
        }
    }
    if (mended > 0 || left > 0)
        qWarning().noquote() << QStringLiteral("records of a person stored under a full JID by an earlier version: %1 "
                                               "now under the bare JID, %2 left as they were (a row under the bare "
                                               "JID holds their key)")
                                    .arg(mended)
                                    .arg(left);
    // When it could not even be read whether it was done, the next start
    // looks again.
    if (!unknown && !ZVAccountTables::markTaskDone(db, task))
        qWarning() << "the mending of records stored under a full JID is not recorded as done; the next start does it again";
    return QString();
}

} // namespace ZVOwnerNames
