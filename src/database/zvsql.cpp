#include "database/zvsql.h"

#include "database/zvschema.h"

namespace ZVSql {

QString select(const QString &table)
{
    const ZVSchema::Table *t = ZVSchema::table(table);
    return t ? t->selectText : QString();
}

QString upsert(const QString &table)
{
    const ZVSchema::Table *t = ZVSchema::table(table);
    return t ? t->upsertText : QString();
}

QStringList columns(const QString &table)
{
    const ZVSchema::Table *t = ZVSchema::table(table);
    return t ? t->columnNames : QStringList();
}

QStringList primaryKey(const QString &table)
{
    const ZVSchema::Table *t = ZVSchema::table(table);
    return t ? t->primaryKey : QStringList();
}

QStringList upsertColumns(const QString &table)
{
    const ZVSchema::Table *t = ZVSchema::table(table);
    return t ? t->upsertColumns : QStringList();
}

QString userPasswordSelect()
{
    return select(QStringLiteral("user_tb"));
}

QStringList tables()
{
    static const QStringList names = [] {
        QStringList out;
        for (const ZVSchema::Table &t : ZVSchema::tables())
            out << t.name;
        return out;
    }();
    return names;
}

QString createStatement(const QString &table)
{
    const ZVSchema::Table *t = ZVSchema::table(table);
    return t ? t->createText : QString();
}

QString quoteColumn(const QString &column)
{
    return ZVSchema::quoted(column);
}

QString nameKey(const QString &expression)
{
    return QStringLiteral("HEX(WEIGHT_STRING(TRIM(TRAILING ' ' FROM CONVERT(%1 USING utf8mb3)) "
                          "COLLATE utf8mb3_general_ci))")
        .arg(expression);
}

QString sessionEnded(const QString &column)
{
    return QStringLiteral("(SUBSTRING_INDEX(%1, '#', 1) = CONCAT(@@hostname, ':', @@port, ':', @@server_id) "
                          "AND NOT EXISTS (SELECT 1 FROM information_schema.PROCESSLIST session_list "
                          "WHERE session_list.ID = CAST(SUBSTRING_INDEX(%1, '#', -1) AS UNSIGNED)))")
        .arg(column);
}

} // namespace ZVSql
