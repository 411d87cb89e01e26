#include "database/zvquerycache.h"

#include <QHash>
#include <QSqlError>

namespace {
// connection name -> statement text -> prepared query
thread_local QHash<QString, QHash<QString, QSqlQuery>> t_cache;

bool isConnectionLost(const QSqlError &e)
{
    const QString code = e.nativeErrorCode();
    // Server gone, lost during query, unknown statement handler after a reconnect.
    return code == QLatin1String("2006") || code == QLatin1String("2013") || code == QLatin1String("1243");
}
}

QSqlQuery zvPrepared(const QSqlDatabase &db, const QString &text)
{
    QHash<QString, QSqlQuery> &byText = t_cache[db.connectionName()];
    auto it = byText.find(text);
    if (it != byText.end()) {
        if (!isConnectionLost(it->lastError()))
            return *it;
        byText.erase(it);
    }
    QSqlQuery q(db);
    if (q.prepare(text))
        byText.insert(text, q);
    return q;
}

void zvForgetPrepared(const QSqlDatabase &db)
{
    t_cache.remove(db.connectionName());
}

void zvReleaseResults()
{
    for (auto c = t_cache.begin(); c != t_cache.end(); ++c)
        for (auto q = c->begin(); q != c->end(); ++q)
            if (q->isActive())
                q->finish();
}
