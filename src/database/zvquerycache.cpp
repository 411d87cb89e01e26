#include "database/zvquerycache.h"

#include <QHash>
#include <QSqlError>

namespace {
// Statements kept per connection. The texts come from the requests (a get
// of n ids reads with n marks; the attributes a station names choose the
// columns), so what is kept is bounded: past the bound, the statement used
// longest ago is closed. The hot roads use a few dozen texts.
constexpr int kKeptPerConnection = 128;

struct Kept
{
    QSqlQuery query;
    quint64 used = 0;
};

struct ConnectionCache
{
    QHash<QString, Kept> byText;
    quint64 clock = 0;
};

// connection name -> its kept statements
thread_local QHash<QString, ConnectionCache> t_cache;

bool isConnectionLost(const QSqlError &e)
{
    const QString code = e.nativeErrorCode();
    // Server gone, lost during query, unknown statement handler after a reconnect.
    return code == QLatin1String("2006") || code == QLatin1String("2013") || code == QLatin1String("1243");
}

void dropLeastRecent(ConnectionCache &cache)
{
    auto oldest = cache.byText.begin();
    for (auto it = cache.byText.begin(); it != cache.byText.end(); ++it)
        if (it->used < oldest->used)
            oldest = it;
    if (oldest != cache.byText.end())
        cache.byText.erase(oldest);
}
} // namespace

QSqlQuery zvPrepared(const QSqlDatabase &db, const QString &text)
{
    ConnectionCache &cache = t_cache[db.connectionName()];
    auto it = cache.byText.find(text);
    if (it != cache.byText.end()) {
        if (!isConnectionLost(it->query.lastError())) {
            it->used = ++cache.clock;
            return it->query;
        }
        cache.byText.erase(it);
    }
    QSqlQuery q(db);
    if (q.prepare(text)) {
        if (cache.byText.size() >= kKeptPerConnection)
            dropLeastRecent(cache);
        cache.byText.insert(text, Kept{q, ++cache.clock});
    }
    return q;
}

void zvForgetPrepared(const QSqlDatabase &db)
{
    t_cache.remove(db.connectionName());
}

void zvReleaseResults()
{
    for (auto c = t_cache.begin(); c != t_cache.end(); ++c)
        for (auto q = c->byText.begin(); q != c->byText.end(); ++q)
            if (q->query.isActive())
                q->query.finish();
}
