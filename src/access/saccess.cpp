#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "access/saccess.h"
#include "access/sreadcache.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

void SStoreAccess::configure(bool open, const QStringList &operators)
{
    m_open = open;
    m_operators.clear();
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

const QString &SStoreAccess::unreadStore()
{
    static const QString s = QStringLiteral("(store not read)");
    return s;
}

namespace {
thread_local QString t_lookupFailure;
}

void SStoreAccess::noteLookupFailure(const QString &databaseText)
{
    t_lookupFailure = databaseText.trimmed().isEmpty() ? QStringLiteral("no database") : databaseText.trimmed();
}

QString SStoreAccess::takeLookupFailure()
{
    QString failure;
    failure.swap(t_lookupFailure);
    return failure;
}

QString SStoreAccess::storedStore(const QVariant &value)
{
    const QString s = value.toString();
    return s.isEmpty() ? noStore() : s;
}

namespace {
thread_local bool t_readingSnapshot = false;
}

void SStoreAccess::setReadingSnapshot(bool on)
{
    t_readingSnapshot = on;
}

bool SStoreAccess::isMember(const QSqlDatabase &db, const QString &sender, const QString &store) const
{
    if (m_open)
        return true;
    if (store == noStore() || store == unreadStore())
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
    const quint64 generation = cache.generation();
    // The sender is the store itself when the database takes the two
    // names for one account's (the same read, no statement of its own).
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "SELECT 1 FROM store_tb WHERE store = ? AND owner = ? "
        "UNION ALL SELECT 1 FROM store_employee_tb WHERE store = ? AND employee = ? "
        "AND (status IS NULL OR status <> 'DELETE') "
        "UNION ALL SELECT 1 FROM station_tb WHERE store = ? AND station = ? "
        "AND (status IS NULL OR status NOT IN ('DELETE', 'INACTIVE')) "
        "UNION ALL SELECT 1 FROM user_tb WHERE gid = ? AND gid = ? LIMIT 1"));
    for (int i = 0; i < 4; ++i) {
        q.addBindValue(store);
        q.addBindValue(who);
    }
    if (!q.exec()) {
        noteLookupFailure(ZVMariaDb::failureText(q.lastError()));
        return false;
    }
    const bool member = q.next();
    if (member && !t_readingSnapshot)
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

QString SStoreAccess::ownAccountRefusal(const QSqlDatabase &db, const QString &sender,
                                        const QStringList &stores, const QString &what) const
{
    const QString who = bare(sender);
    if (m_open || who.isEmpty() || !stores.contains(who) || isOperator(who))
        return QString();
    SReadCache &cache = SReadCache::storeAccess();
    const QString key = SReadCache::key(db, {QStringLiteral("#own-account"), who});
    QVariant known;
    bool tied = false;
    if (cache.find(key, &known)) {
        tied = known.toBool();
    } else {
        const quint64 generation = cache.generation();
        QSqlQuery q = zvPrepared(db, QStringLiteral(
            "SELECT (EXISTS (SELECT 1 FROM station_tb WHERE station = ?) "
            "OR EXISTS (SELECT 1 FROM store_employee_tb WHERE employee = ?)) "
            "AND NOT EXISTS (SELECT 1 FROM store_tb WHERE store = ?) "
            "AND NOT EXISTS (SELECT 1 FROM station_tb WHERE store = ?) "
            "AND NOT EXISTS (SELECT 1 FROM store_employee_tb WHERE store = ?)"));
        for (int i = 0; i < 5; ++i)
            q.addBindValue(who);
        if (!q.exec() || !q.next()) {
            noteLookupFailure(ZVMariaDb::failureText(q.lastError()));
            return QStringLiteral("store access not checked: the sender's ties could not be read");
        }
        tied = q.value(0).toInt() == 1;
        if (!t_readingSnapshot)
            cache.insert(key, tied, generation);
    }
    if (!tied)
        return QString();
    qDebug().noquote() << what + QStringLiteral(" refused:") << who << "names its own account as the store";
    return what + QStringLiteral(" refused: the store named is the sender's own account, a station or employee of a "
                                 "store and no store itself: name the store it belongs to");
}

bool SStoreAccess::isOperator(const QString &sender) const
{
    return m_operators.contains(bare(sender));
}

bool SStoreAccess::namesOperator(const QSqlDatabase &db, const QString &account) const
{
    const QString name = bare(account);
    if (m_operators.isEmpty() || name.isEmpty())
        return false;
    if (m_operators.contains(name))
        return true;
    // One comparison, the tables' own: each listed name against the name.
    QStringList arms;
    for (int i = 0; i < m_operators.size(); ++i)
        arms << QStringLiteral("SELECT ? AS n");
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "SELECT 1 FROM (%1) o WHERE CONVERT(o.n USING utf8mb3) COLLATE utf8mb3_general_ci = "
        "CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci LIMIT 1").arg(arms.join(QStringLiteral(" UNION ALL "))));
    for (const QString &o : m_operators)
        q.addBindValue(o);
    q.addBindValue(name);
    if (!q.exec()) {
        qDebug() << "cannot compare" << name << "with the operator accounts:" << q.lastError().text();
        return true;
    }
    return q.next();
}

QString SStoreAccess::storedAccount(const QSqlDatabase &db, const QString &name, bool *failed)
{
    if (failed)
        *failed = false;
    const QString who = bare(name);
    if (who.isEmpty())
        return QString();
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT gid FROM user_tb WHERE gid = ?"));
    q.addBindValue(who);
    if (!q.exec()) {
        if (failed)
            *failed = true;
        return QString();
    }
    return q.next() ? q.value(0).toString() : QString();
}

bool SStoreAccess::sameName(const QSqlDatabase &db, const QString &a, const QString &b)
{
    if (a == b)
        return !a.isEmpty();
    if (a.isEmpty() || b.isEmpty())
        return false;
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "SELECT CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci = CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci"));
    q.addBindValue(a);
    q.addBindValue(b);
    return q.exec() && q.next() && q.value(0).toInt() == 1;
}

bool SStoreAccess::blankEdged(const QString &name)
{
    if (name != name.trimmed())
        return true;
    const int at = name.indexOf(QLatin1Char('@'));
    if (at < 0)
        return false;
    const QString user = name.left(at);
    const QString domain = name.mid(at + 1);
    return user != user.trimmed() || domain != domain.trimmed();
}

bool SStoreAccess::readsEveryStore(const QString &sender) const
{
    return m_open || isOperator(sender);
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
    for (const QString &s : stores)
        if (!s.isEmpty() && isMember(db, sender, s) && (s == target || isMember(db, target, s)))
            return s;
    return QString();
}

QString SStoreAccess::soleStore(const QSqlDatabase &db, const QString &account) const
{
    const QString who = bare(account);
    if (who.isEmpty() || isOperator(who))
        return QString();
    // Every store the account is tied to by a tie it agreed to, whatever the
    // status: one at most. A tie another store wrote on its own word alone
    // takes no reach away: it rests on nothing the account said.
    QSqlQuery ties = zvPrepared(db, QStringLiteral(
        "SELECT e.store FROM store_employee_tb e WHERE e.employee = ? "
        "AND EXISTS (SELECT 1 FROM account_consent_tb k WHERE k.account = e.employee AND k.store = e.store) "
        "UNION SELECT s.store FROM station_tb s WHERE s.station = ? "
        "AND EXISTS (SELECT 1 FROM account_consent_tb k WHERE k.account = s.station AND k.store = s.store)"));
    ties.addBindValue(who);
    ties.addBindValue(who);
    if (!ties.exec() || !ties.next())
        return QString();
    const QString store = ties.value(0).toString();
    if (store.isEmpty() || ties.next())
        return QString();
    // Itself a store or an owner: no other store's to reach.
    QSqlQuery own = zvPrepared(db, QStringLiteral(
        "SELECT 1 FROM store_tb WHERE store = ? OR owner = ? "
        "UNION ALL SELECT 1 FROM station_tb WHERE store = ? "
        "UNION ALL SELECT 1 FROM store_employee_tb WHERE store = ? LIMIT 1"));
    for (int i = 0; i < 4; ++i)
        own.addBindValue(who);
    if (!own.exec() || own.next())
        return QString();
    // A tie that holds today (an employee not let go, or a station), agreed.
    QSqlQuery agreed = zvPrepared(db, QStringLiteral(
        "SELECT 1 FROM account_consent_tb k WHERE k.account = ? AND k.store = ? AND ("
        "EXISTS (SELECT 1 FROM store_employee_tb e WHERE e.employee = k.account AND e.store = k.store "
        "AND (e.status IS NULL OR e.status <> 'DELETE')) "
        "OR EXISTS (SELECT 1 FROM station_tb s WHERE s.station = k.account AND s.store = k.store))"));
    agreed.addBindValue(who);
    agreed.addBindValue(store);
    if (!agreed.exec() || !agreed.next())
        return QString();
    return store;
}

bool SStoreAccess::reachesPerson(const QSqlDatabase &db, const QString &sender, const QString &person) const
{
    if (m_open)
        return true;
    const QString who = bare(sender);
    if (who.isEmpty())
        return false;
    if (isOperator(who))
        return true;
    const QString target = bare(person);
    if (target.isEmpty())
        return false;
    if (who == target)
        return true;
    // A store the sender belongs to.
    if (isMember(db, who, target))
        return true;
    const QString store = soleStore(db, target);
    return !store.isEmpty() && isMember(db, who, store);
}

// Besides another store, its owner or its station, an account another store
// holds by a tie agreed to (an employee not let go, a station) is enrolled
// nowhere else: the second tie would end the first store's reach over it.
QString SStoreAccess::enrolmentRefusal(const QSqlDatabase &db, const QString &writer, const QString &store,
                                       const QString &account) const
{
    const QString who = bare(writer);
    const QString target = bare(account);
    if (m_open || target.isEmpty() || isOperator(who) || who == target)
        return QString();
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "SELECT 'another store' FROM store_tb WHERE store = ? AND store <> ? "
        "UNION ALL SELECT 'another store' FROM station_tb WHERE store = ? AND store <> ? "
        "UNION ALL SELECT 'another store' FROM store_employee_tb WHERE store = ? AND store <> ? "
        "UNION ALL SELECT 'an owner of another store' FROM store_tb WHERE owner = ? AND store <> ? "
        "UNION ALL SELECT 'a station of another store' FROM station_tb WHERE station = ? AND store <> ? "
        // An account another store holds by a tie agreed to, while it holds.
        "UNION ALL SELECT 'held by another store' FROM account_consent_tb k WHERE k.account = ? AND k.store <> ? "
        "AND (EXISTS (SELECT 1 FROM store_employee_tb e WHERE e.employee = k.account AND e.store = k.store "
        "AND (e.status IS NULL OR e.status <> 'DELETE')) "
        "OR EXISTS (SELECT 1 FROM station_tb s WHERE s.station = k.account AND s.store = k.store)) "
        // An account made through the server for another store (see
        // ZVAccountTables: the stores its creator belonged to then), that
        // no store has yet agreed a tie with: held for that store until it
        // enrols it, whatever its creator has joined since.
        "UNION ALL SELECT 'held for the store that created it' FROM account_made_for_tb m "
        "WHERE m.account = ? AND m.store <> ? "
        "AND NOT EXISTS (SELECT 1 FROM account_consent_tb k WHERE k.account = m.account) "
        "AND NOT EXISTS (SELECT 1 FROM account_made_for_tb m2 WHERE m2.account = m.account AND m2.store = ?) "
        "AND (EXISTS (SELECT 1 FROM store_tb c WHERE c.store = m.store) "
        "OR EXISTS (SELECT 1 FROM station_tb c WHERE c.store = m.store) "
        "OR EXISTS (SELECT 1 FROM store_employee_tb c WHERE c.store = m.store)) LIMIT 1"));
    for (int i = 0; i < 7; ++i) {
        q.addBindValue(target);
        q.addBindValue(store);
    }
    q.addBindValue(store);
    if (!q.exec())
        return QStringLiteral("cannot read the account's ties");
    if (q.next())
        return QStringLiteral("the account is ") + q.value(0).toString();
    return QString();
}

bool SStoreAccess::accountAgrees(const QSqlDatabase &db, const QString &writer, const QString &store,
                                 const QString &account) const
{
    const QString who = bare(writer);
    const QString target = bare(account);
    if (target.isEmpty())
        return false;
    if (who == target || isOperator(who))
        return true;
    const auto byItsMaker = [&] {
        QSqlQuery origin = zvPrepared(db, QStringLiteral(
            "SELECT created_by FROM account_origin_tb WHERE account = ? AND way = 'client'"));
        origin.addBindValue(target);
        if (!origin.exec() || !origin.next())
            return false;
        const QString creator = origin.value(0).toString();
        if (creator.isEmpty())
            return false;
        if (sameName(db, creator, store))
            return true;
        // Its maker, or the store its maker belongs to alone, agrees for it
        // only to a store it was made for: not to a store its maker joined
        // later.
        if (creator != who && !sameName(db, soleStore(db, creator), store))
            return false;
        QSqlQuery madeFor = zvPrepared(db, QStringLiteral(
            "SELECT 1 FROM account_made_for_tb WHERE account = ? AND store = ?"));
        madeFor.addBindValue(target);
        madeFor.addBindValue(store);
        return madeFor.exec() && madeFor.next();
    };
    // Else the account itself, in another spelling of its name.
    return byItsMaker() || sameName(db, who, target);
}

bool SStoreAccess::noteTie(const QSqlDatabase &db, const QString &writer, const QString &store,
                           const QString &account, QSqlQuery *failed) const
{
    const QString who = bare(writer);
    const QString target = bare(account);
    if (target.isEmpty() || store.isEmpty())
        return true;
    const bool agreed = accountAgrees(db, writer, store, account);
    if (!agreed)
        return true;
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)"));
    q.addBindValue(target);
    q.addBindValue(store);
    q.addBindValue(who);
    if (q.exec())
        return true;
    qDebug() << "cannot record the tie of" << target << "to" << store << q.lastError().text();
    if (failed)
        *failed = q;
    return false;
}

SStoreAccess::Enrolment SStoreAccess::enrol(const QSqlDatabase &db, const QString &writer, const QString &store,
                                            const QString &account, bool recheck, bool note, QSqlQuery &ran,
                                            const std::function<bool()> &write, QString *refusal) const
{
    // Reads inside the transaction are of its snapshot: memberships read
    // there are answered but not kept.
    struct Snapshot {
        Snapshot() { setReadingSnapshot(true); }
        ~Snapshot() { setReadingSnapshot(false); }
    } snapshot;
    // A transaction that lost a deadlock (or, on a replicated cluster, its
    // certification) left nothing behind: it runs once more.
    QSqlQuery failed;
    QSqlQuery step(db);
    bool refused = false;
    const auto done = ZVMariaDb::inTransaction(db, [&](QSqlError *error) {
        refused = false;
        failed = QSqlQuery(db);
        step = QSqlQuery(db);
        // Every enrolment of the account waits here for the one before
        // to commit; the reads after it (the transaction's first plain
        // reads) see what that one wrote.
        QSqlQuery lock = zvPrepared(db, QStringLiteral("SELECT gid FROM user_tb WHERE gid = ? FOR UPDATE"));
        lock.addBindValue(bare(account));
        bool ok = lock.exec();
        if (!ok)
            failed = lock;
        if (ok && recheck) {
            const QString why = enrolmentRefusal(db, writer, store, account);
            if (!why.isEmpty()) {
                *refusal = why;
                refused = true;
                return false;
            }
        }
        if (ok) {
            // A row the write left out (refused, or failed) is in `ran`.
            ok = write();
            if (!ok)
                failed = ran;
            else if (note)
                ok = noteTie(db, writer, store, account, &failed);
        }
        if (!ok)
            *error = failed.lastError();
        return ok;
    }, nullptr, &step);
    if (done == ZVMariaDb::Transaction::Committed)
        return Enrolment::Written;
    if (refused)
        return Enrolment::Refused;
    // The statement that failed: the transaction's start or COMMIT, or
    // one of the work's.
    if (step.lastError().type() != QSqlError::NoError)
        ran = step;
    else
        ran = failed;
    return Enrolment::NotWritten;
}

bool SStoreAccess::noteCreated(const QSqlDatabase &db, const QString &account, const QString &creator,
                               bool registration, QSqlError *error)
{
    // The name is free (its account was just made): records under it are
    // of an account removed since, and end here.
    QSqlQuery q = zvPrepared(db, QStringLiteral(
        "INSERT INTO account_origin_tb (account, created_by, way) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE "
        "created_by = VALUES(created_by), way = VALUES(way), created_on = CURRENT_TIMESTAMP"));
    q.addBindValue(bare(account));
    q.addBindValue(registration ? QString(QLatin1String("")) : bare(creator));
    q.addBindValue(registration ? QStringLiteral("registration") : QStringLiteral("client"));
    if (!q.exec()) {
        qDebug() << "cannot record who created" << account << q.lastError().text();
        if (error)
            *error = q.lastError();
        return false;
    }
    QSqlQuery earlier = zvPrepared(db, QStringLiteral("DELETE FROM account_made_for_tb WHERE account = ?"));
    earlier.addBindValue(bare(account));
    if (!earlier.exec()) {
        qDebug() << "cannot end the records of an earlier account" << account << earlier.lastError().text();
        if (error)
            *error = earlier.lastError();
        return false;
    }
    if (registration)
        return true;
    // The stores the account is made for: those its creator belongs to now.
    // Not INSERT IGNORE: that would keep a name too long for the column cut
    // short, another store's perhaps.
    QSqlQuery stores = zvPrepared(db, QStringLiteral(
        "INSERT INTO account_made_for_tb (account, store) SELECT ?, x.store FROM ("
        "SELECT store FROM store_tb WHERE store = ? OR owner = ? "
        "UNION SELECT store FROM store_employee_tb WHERE employee = ? AND (status IS NULL OR status <> 'DELETE') "
        "UNION SELECT store FROM station_tb WHERE station = ? AND (status IS NULL OR status NOT IN ('DELETE', 'INACTIVE'))"
        ") x WHERE x.store IS NOT NULL AND x.store <> '' ON DUPLICATE KEY UPDATE store = account_made_for_tb.store"));
    stores.addBindValue(bare(account));
    for (int i = 0; i < 4; ++i)
        stores.addBindValue(bare(creator));
    if (stores.exec())
        return true;
    qDebug() << "cannot record the stores" << account << "is made for" << stores.lastError().text();
    if (error)
        *error = stores.lastError();
    return false;
}
