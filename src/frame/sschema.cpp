/*
 * Reads what information_schema says of a connection's columns and judges station text by it.
 * Lookups by table take the lock of one process-wide cache and go through ensure(), which calls
 * load() when the database and account have no filled copy yet. bindValue(), valueRefusal() and
 * pastNumberBound() work from the Column they are given, without that lock. valueRefusal() has to
 * be asked before bindValue(), which passes on text it cannot read.
 */
#include "frame/sschema.h"

#include <QMutex>
#include <QRegularExpression>
#include <QtNumeric>

#include <limits>
#include <QSqlQuery>

#include "protocol/zvclock.h"
#include "protocol/zvutils.h"

namespace {
struct Cache
{
    // Guards both maps, which are filled and cleared together.
    QMutex lock;
    // database (server, account, name) -> table -> columns
    QHash<QString, QHash<QString, QList<SSchema::Column>>> tables;
    QHash<QString, QHash<QString, QStringList>> keys;
};
Cache &cache()
{
    static Cache c;
    return c;
}

// Text columns that the server reads as numbers or date-times: the item
// report adds up the prices and counts of order lines, the day's reports
// and searches find payments and lines by the time they were made.
struct TextMeaning
{
    const char *table;
    const char *column;
    SSchema::Column::Meaning meaning;
};
const TextMeaning kTextMeanings[] = {
    {"order_detail_tb", "unit_price", SSchema::Column::Number},
    {"order_detail_tb", "count", SSchema::Column::Number},
    {"order_detail_tb", "created_on", SSchema::Column::DateTime},
    {"payment_tb", "created_on", SSchema::Column::DateTime},
};

// Running numbers that the server hands out itself, over every store's
// rows (the database's own are known by their AUTO_INCREMENT).
const char *const kServerNumbers[][2] = {{"wait_list_tb", "sequence"}};

bool serverNumber(const QString &table, const QString &column)
{
    for (const auto &n : kServerNumbers)
        if (table == QLatin1String(n[0]) && column == QLatin1String(n[1]))
            return true;
    return false;
}

SSchema::Column::Meaning textMeaning(const QString &table, const QString &column)
{
    for (const TextMeaning &m : kTextMeanings)
        if (table == QLatin1String(m.table) && column == QLatin1String(m.column))
            return m.meaning;
    return SSchema::Column::AsTyped;
}

// One copy per database as one account sees it: every request thread has a
// connection of its own (and a thread that ends and starts again a new one),
// and all of them read the same tables.
QString cacheKey(const QSqlDatabase &db)
{
    // User pos on host db1, port 3306, database shop gives pos@db1:3306/shop.
    return db.userName() + QLatin1Char('@') + db.hostName() + QLatin1Char(':') + QString::number(db.port())
        + QLatin1Char('/') + db.databaseName();
}

void load(const QSqlDatabase &db, QHash<QString, QList<SSchema::Column>> &tables, QHash<QString, QStringList> &keys)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY, CHARACTER_SET_NAME, EXTRA "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION"));
    // A failed read leaves both maps empty, which ensure() takes as not loaded, so the next lookup
    // tries again.
    if (!q.exec())
        return;
    while (q.next()) {
        SSchema::Column c;
        c.name = q.value(1).toString();
        c.dataType = q.value(2).toString().toLower();
        c.nullable = q.value(3).toString() == QLatin1String("YES");
        // MariaDB gives a NULL default as the word NULL, which is no default to bind.
        c.hasDefault = !q.value(4).isNull() && q.value(4).toString() != QLatin1String("NULL");
        c.defaultText = q.value(4).toString();
        // Needs dataType, set above: a listed column that is already numeric or temporal keeps
        // AsTyped and is checked by its type alone.
        if (!c.isNumeric() && !c.isTemporal())
            c.meaning = textMeaning(q.value(0).toString(), c.name);
        const QString charset = q.value(6).toString().toLower();
        c.basicPlaneOnly = charset == QLatin1String("utf8") || charset == QLatin1String("utf8mb3")
            || charset == QLatin1String("ucs2");
        c.runningNumber = c.isInteger()
            && (q.value(7).toString().contains(QLatin1String("auto_increment"), Qt::CaseInsensitive)
                || serverNumber(q.value(0).toString(), c.name));
        tables[q.value(0).toString()].append(c);
        // Rows come by ORDINAL_POSITION, so a key of several columns is listed in the table's
        // column order, not the index's.
        if (q.value(5).toString() == QLatin1String("PRI"))
            keys[q.value(0).toString()].append(c.name);
    }
}

// The key of the copy `db` reads, loaded the first time it is asked for
// (the caller holds the cache's lock).
QString ensure(Cache &c, const QSqlDatabase &db)
{
    QString k = cacheKey(db);
    const auto it = c.tables.constFind(k);
    if (it != c.tables.constEnd() && !it->isEmpty())
        return k;
    QHash<QString, QList<SSchema::Column>> tables;
    QHash<QString, QStringList> keys;
    load(db, tables, keys);
    // Stored even when the load failed, so the find() in columns() meets an entry; loadedCopies()
    // counts it too.
    c.tables.insert(k, tables);
    c.keys.insert(k, keys);
    return k;
}
}

bool SSchema::Column::isNumeric() const
{
    // Compared with the lower-case dataType that load() stores. A year counts as a number, not as
    // temporal, so empty text there can become 0.
    static const QStringList types = {"tinyint", "smallint", "mediumint", "int", "bigint", "decimal",
                                      "float", "double", "bit", "year"};
    return types.contains(dataType);
}

bool SSchema::Column::isInteger() const
{
    // Leaves out decimal, float and double, whose values may have a fraction.
    static const QStringList types = {"tinyint", "smallint", "mediumint", "int", "bigint", "bit", "year"};
    return types.contains(dataType);
}

bool SSchema::Column::isTemporal() const
{
    return dataType == QLatin1String("datetime") || dataType == QLatin1String("timestamp")
        || dataType == QLatin1String("date") || dataType == QLatin1String("time");
}

const QList<SSchema::Column> *SSchema::columns(const QSqlDatabase &db, const QString &table)
{
    Cache &c = cache();
    QMutexLocker lock(&c.lock);
    auto it = c.tables.find(ensure(c, db));
    if (it == c.tables.end())
        return nullptr;
    // The pointer leads into the cache and outlives the lock, so no caller may still hold one when
    // reset() runs. Null means the table is not in the copy.
    auto t = it->find(table);
    return t == it->end() ? nullptr : &t.value();
}

bool SSchema::hasColumn(const QSqlDatabase &db, const QString &table, const QString &column)
{
    const QList<Column> *cols = columns(db, table);
    if (!cols)
        return false;
    for (const Column &c : *cols)
        if (c.name == column)
            return true;
    return false;
}

QStringList SSchema::primaryKey(const QSqlDatabase &db, const QString &table)
{
    Cache &c = cache();
    QMutexLocker lock(&c.lock);
    // An unknown table gives an empty list. The result is a copy, so it stays good after reset().
    return c.keys.value(ensure(c, db)).value(table);
}

int SSchema::loadedCopies()
{
    Cache &c = cache();
    QMutexLocker lock(&c.lock);
    return c.tables.size();
}

void SSchema::reset()
{
    Cache &c = cache();
    QMutexLocker lock(&c.lock);
    c.tables.clear();
    c.keys.clear();
}

QVariant SSchema::bindValue(const Column *column, const QString &text, bool present)
{
    if (!present)
        return QVariant(QVariant::String); // NULL
    // Comes before the empty-text rules: this column is text by type, so they would pass its value
    // on without rewriting it. Text that rowDate() cannot read is bound as sent.
    if (column && column->meaning == Column::DateTime) {
        const QDateTime d = ZVUtils::rowDate(text);
        return d.isValid() ? ZVUtils::dateToString(d) : text;
    }
    // Past this line only empty text in a numeric or temporal column is left. A text column of
    // numbers keeps its empty text, since isNumeric() goes by type.
    if (!column || !text.isEmpty() || !(column->isNumeric() || column->isTemporal()))
        return text;
    if (column->hasDefault) {
        // A default that is a call has to be worked out here: bound as a value,
        // current_timestamp() would be plain text and not run.
        const QString d = column->defaultText.toLower();
        if (d.startsWith(QLatin1String("current_timestamp")) || d.startsWith(QLatin1String("now(")))
            return ZVClock::now();
        QString v = column->defaultText;
        // MariaDB keeps the quotes of a literal default: '0.00' has 6 characters with them, and
        // mid(1, 4) leaves 0.00. The size test keeps a lone quote from counting as both ends.
        if (v.startsWith(QLatin1Char('\'')) && v.endsWith(QLatin1Char('\'')) && v.size() >= 2)
            v = v.mid(1, v.size() - 2);
        return v;
    }
    if (column->nullable)
        return QVariant(QVariant::String);
    // Neither a default nor NULL is allowed: a number gets 0, while a date or time has no such
    // neutral value.
    return column->isNumeric() ? QVariant(0) : QVariant(QVariant::String);
}

namespace {
// The greatest value an integer column holds.
qlonglong integerTop(const SSchema::Column &column)
{
    // Signed tops: 8 bits give 127, 24 bits give 8388607. valueRefusal() derives the lowest value
    // from them.
    if (column.dataType == QLatin1String("tinyint"))
        return 127;
    if (column.dataType == QLatin1String("smallint"))
        return 32767;
    if (column.dataType == QLatin1String("mediumint"))
        return 8388607;
    if (column.dataType == QLatin1String("int"))
        return 2147483647;
    // Reached by bigint, bit and year, which are held to 64 bits only.
    return std::numeric_limits<qlonglong>::max();
}
}

bool SSchema::pastNumberBound(const Column *column, const QString &text)
{
    if (!column || !column->runningNumber)
        return false;
    static const QRegularExpression whole(QStringLiteral("^[+-]?\\d+$"));
    const QString t = text.trimmed();
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok);
    // In an int column 1000000001 is past the bound, 1000000000 is not, and 3000000000 is not
    // either, because the column cannot hold it.
    return whole.match(t).hasMatch() && ok && v > kNumberBound && v <= integerTop(*column);
}

QString SSchema::valueRefusal(const Column *column, const QString &text)
{
    const QString t = text.trimmed();
    if (!column || t.isEmpty())
        return QString();
    // QString is UTF-16, so a character past U+FFFF shows as two surrogates: U+1F600 is D83D DE00.
    // Text that passes goes on to the number and date checks below.
    if (column->basicPlaneOnly) {
        // Four bytes in UTF-8: the database would refuse the whole row.
        for (const QChar c : text)
            if (c.isSurrogate())
                return QStringLiteral("holds a character the database cannot store (past U+FFFF, such as an emoji)");
    }
    if (column->isInteger()) {
        // 12.5 would be stored as 13: a whole number only.
        static const QRegularExpression whole(QStringLiteral("^[+-]?\\d+$"));
        if (!whole.match(t).hasMatch())
            return QStringLiteral("is not a whole number");
        // ... that the column holds (a wider one would be stored as another).
        bool ok = false;
        const qlonglong v = t.toLongLong(&ok);
        const qlonglong bound = integerTop(*column);
        // A number too long for 64 bits clears ok. For a tinyint the lowest value is -127 - 1 =
        // -128; written this way, the bigint bound does not overflow.
        if (!ok || v > bound || v < -bound - 1)
            return QStringLiteral("is out of the column's range");
        // After the range check, so a number too wide for the column is reported as that.
        if (pastNumberBound(column, t))
            return QStringLiteral("is above %1, the greatest running number a station may write (the numbers "
                                  "above it are the server's to hand out)")
                .arg(kNumberBound);
        return QString();
    }
    if (column->isNumeric() || column->meaning == Column::Number) {
        // A decimal point, never a comma: "4,50" would be stored as 4.
        static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?$"));
        bool ok = false;
        const double v = t.toDouble(&ok);
        return number.match(t).hasMatch() && ok && qIsFinite(v)
            ? QString()
            : QStringLiteral("is not a number (digits and a decimal point)");
    }
    if (column->dataType == QLatin1String("datetime") || column->dataType == QLatin1String("timestamp")
        || column->meaning == Column::DateTime)
        return ZVUtils::rowDate(t).isValid() ? QString() : QStringLiteral("is not a date (yyyy-MM-dd hh:mm:ss)");
    // Other text, and date and time columns, are not checked further.
    return QString();
}
