#include "road/sstorekeys.h"

#include <QHash>
#include <QMutex>
#include <QSqlQuery>
#include <QVariant>

#include "database/zvsql.h"

namespace {
// Names come from stations: the keys kept are bounded, and read again
// when they were let go.
constexpr int kMostKept = 200000;

QMutex &keysLock()
{
    static QMutex lock;
    return lock;
}

QHash<QString, QString> &keys()
{
    static QHash<QString, QString> kept;
    return kept;
}
}

namespace SStoreKeys {

QString known(const QString &name)
{
    QMutexLocker lock(&keysLock());
    return keys().value(name);
}

void learn(const QString &name, const QString &key)
{
    if (key.isEmpty())
        return;
    QMutexLocker lock(&keysLock());
    QHash<QString, QString> &kept = keys();
    if (kept.size() >= kMostKept && !kept.contains(name))
        kept.clear();
    kept.insert(name, key);
}

QString expression(const QString &expression)
{
    // Never empty, for a name of no letters either.
    return QStringLiteral("CONCAT('k', %1)").arg(ZVSql::nameKey(expression));
}

bool read(QSqlDatabase db, const QStringList &names)
{
    QStringList unknown;
    for (const QString &name : names)
        if (!unknown.contains(name) && known(name).isEmpty())
            unknown << name;
    constexpr int kChunk = 64;
    for (int at = 0; at < unknown.size(); at += kChunk) {
        const QStringList part = unknown.mid(at, kChunk);
        QStringList columns;
        for (int i = 0; i < part.size(); ++i)
            columns << expression(QStringLiteral("?"));
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT ") + columns.join(QLatin1String(", ")));
        for (const QString &name : part)
            q.addBindValue(name);
        if (!q.exec() || !q.next())
            return false;
        for (int i = 0; i < part.size(); ++i)
            learn(part.at(i), q.value(i).toString());
    }
    return true;
}

QString orSpelling(const QString &name)
{
    const QString key = known(name);
    return key.isEmpty() ? QLatin1Char('=') + name : key;
}

} // namespace SStoreKeys
