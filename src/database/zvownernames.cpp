#include "database/zvownernames.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvaccounttables.h"
#include "database/zvpersonreach.h"
#include "database/zvsql.h"

namespace ZVOwnerNames {

const QStringList &tables()
{
    static const QStringList t = {"file_tb",  "dropbox_tb", "settings_tb",   "coupon_tb",
                                  "qrcode_tb", "ident_tb",  "coordinate_tb", "callerid_tb"};
    return t;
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
