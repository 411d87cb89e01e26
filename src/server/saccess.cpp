/*
 * Answers whether a sender may reach a store's data and which store two parties share. isMember is
 * the core: allows applies it to a list of stores, sharedStore to both ends of a relayed stanza.
 * It settles what it can from the configuration and the addresses, then asks a shared cache, and
 * queries the database last.
 */
#include "database/zvquerycache.h"
#include "server/saccess.h"
#include "server/sreadcache.h"

#include <QSqlQuery>
#include <QVariant>

void SStoreAccess::configure(bool open, const QStringList &operators)
{
    m_open = open;
    m_operators.clear();
    // isOperator looks up the bare sender, so an entry kept with its resource would never match.
    for (const QString &o : operators)
        m_operators << bare(o);
}

QString SStoreAccess::bare(const QString &jid)
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    return slash < 0 ? jid : jid.left(slash);
}

const QString &SStoreAccess::noStore()
{
    static const QString s = QStringLiteral("(no store)");
    return s;
}

QString SStoreAccess::storedStore(const QVariant &value)
{
    // Null and empty both become the placeholder, which allows does not skip as it skips empty
    // text, so such a row ends in isMember's operator check.
    const QString s = value.toString();
    return s.isEmpty() ? noStore() : s;
}

bool SStoreAccess::isMember(const QSqlDatabase &db, const QString &sender, const QString &store) const
{
    if (m_open)
        return true;
    if (store == noStore())
        return isOperator(sender);
    const QString who = bare(sender);
    if (who.isEmpty())
        return false;
    if (who == store)
        return true;
    // Only a membership is kept: a refusal reads again, so a row added by
    // hand is seen at once.
    SReadCache &cache = SReadCache::storeAccess();
    const QString key = SReadCache::key(db, {store, who});
    QVariant known;
    if (cache.find(key, &known))
        return true;
    // Read before the query, so insert receives the generation the answer was based on, not one
    // reached while the query ran.
    const quint64 generation = cache.generation();
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "SELECT 1 FROM store_tb WHERE store = ? AND owner = ? "
        "UNION ALL SELECT 1 FROM store_employee_tb WHERE store = ? AND employee = ? "
        "AND (status IS NULL OR status <> 'DELETE') "
        "UNION ALL SELECT 1 FROM station_tb WHERE store = ? AND station = ? LIMIT 1"));
    for (int i = 0; i < 3; ++i) {
        q.addBindValue(store);
        q.addBindValue(who);
    }
    // A failed query counts as no membership, so a database error refuses access.
    const bool member = q.exec() && q.next();
    if (member)
        cache.insert(key, true, generation);
    return member;
}

bool SStoreAccess::allows(const QSqlDatabase &db, const QString &sender, const QStringList &stores,
                          QString *denied) const
{
    if (m_open)
        return true;
    QStringList seen;
    for (const QString &s : stores) {
        if (s.isEmpty() || seen.contains(s))
            continue;
        seen << s;
        if (!isMember(db, sender, s)) {
            if (denied)
                *denied = s;
            return false;
        }
    }
    return true;
}

bool SStoreAccess::isOperator(const QString &sender) const
{
    return m_operators.contains(bare(sender));
}

QString SStoreAccess::sharedStore(const QSqlDatabase &db, const QString &sender, const QString &addressee) const
{
    const QString target = bare(addressee);
    if (target.isEmpty())
        return QString();
    QStringList stores{target};
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT store FROM station_tb WHERE station=?"));
    q.addBindValue(target);
    if (q.exec())
        while (q.next())
            stores << q.value(0).toString();
    // The addressee itself stands first in the list, so it wins over the stores it is a station
    // of; in open mode it is returned without any membership row.
    for (const QString &s : stores)
        if (!s.isEmpty() && isMember(db, sender, s) && (s == target || isMember(db, target, s)))
            return s;
    return QString();
}
