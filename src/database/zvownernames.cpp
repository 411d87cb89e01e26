#include "database/zvownernames.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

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
    return QStringLiteral("(EXISTS (SELECT 1 FROM person_record_store_tb m WHERE %1) "
                          "AND NOT EXISTS (SELECT 1 FROM person_record_store_tb m WHERE %1 AND m.store IN (%2)))")
        .arg(record, ZVStationViews::senderStores(sender, binds));
}

bool recordMakers(const QSqlDatabase &db, const QString &table, const QStringList &key, const QString &sender,
                  QSqlQuery *ran)
{
    const QStringList &columns = makerKey(table);
    if (columns.isEmpty() || key.size() != columns.size())
        return true;
    // The sender's stores as the views read them, the sender itself only
    // where it is a store: a record an account of no store made (the
    // person's own) has no maker rows.
    QVariantList binds = {table, key.at(0)};
    if (key.size() > 1)
        binds << key.at(1);
    const QString stores = ZVStationViews::senderStores(sender, binds);
    binds << sender;
    *ran = zvPrepared(db, QStringLiteral("INSERT INTO person_record_store_tb (record_table, record_key, record_name, store) "
                                         "SELECT ?, ?, %1, st.s FROM (%2) st WHERE st.s <> '' AND (st.s <> ? "
                                         "OR EXISTS (SELECT 1 FROM store_tb so WHERE so.store = st.s)) "
                                         "ON DUPLICATE KEY UPDATE store = VALUES(store)")
                              .arg(key.size() > 1 ? QStringLiteral("?") : QStringLiteral("''"), stores));
    for (const QVariant &b : qAsConst(binds))
        ran->addBindValue(b);
    if (ran->exec())
        return true;
    qDebug() << "insert failed: person_record_store_tb" << table << ran->lastError().text();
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
