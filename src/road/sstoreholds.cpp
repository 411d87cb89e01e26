#include "road/sstoreholds.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

SStoreHolds::SStoreHolds(const QString &self, int leaseSeconds) : m_self(self), m_leaseSeconds(qMax(1, leaseSeconds))
{
}

bool SStoreHolds::holdsAll(const QStringList &stores) const
{
    QMutexLocker lock(&m_lock);
    for (const QString &store : stores)
        if (!m_held.contains(store))
            return false;
    return true;
}

SStoreHolds::Outcome SStoreHolds::take(QSqlDatabase db, const QStringList &stores)
{
    Outcome out;
    // One statement per store decides: a new row, or a row of this process
    // or of a lapsed lease, is this process's now (one or two rows
    // changed); a row another process holds is left as it is (none). The
    // assignments run in their order, so the lease follows the holder.
    QSqlQuery claim(db);
    claim.prepare(QStringLiteral(
        "INSERT INTO store_holder_tb (store, holder, taken_on, lease_until) "
        "VALUES (?, ?, NOW(3), NOW(3) + INTERVAL ? SECOND) ON DUPLICATE KEY UPDATE "
        "taken_on = IF(holder = VALUES(holder), taken_on, IF(lease_until < NOW(3), NOW(3), taken_on)), "
        "holder = IF(holder = VALUES(holder) OR lease_until < NOW(3), VALUES(holder), holder), "
        "lease_until = IF(holder = VALUES(holder), VALUES(lease_until), lease_until)"));
    QSqlQuery who(db);
    who.prepare(QStringLiteral("SELECT holder FROM store_holder_tb WHERE store = ?"));
    for (const QString &store : stores) {
        {
            QMutexLocker lock(&m_lock);
            if (m_held.contains(store))
                continue;
        }
        claim.addBindValue(store);
        claim.addBindValue(m_self);
        claim.addBindValue(m_leaseSeconds);
        if (!claim.exec()) {
            qWarning().noquote() << "cannot take store" << store << "for this process:" << claim.lastError().text();
            out.failed = true;
            return out;
        }
        bool mine = claim.numRowsAffected() > 0;
        QString holder = m_self;
        if (!mine) {
            // Another process's, or this one's renewed in the same instant.
            who.addBindValue(store);
            if (!who.exec() || !who.next()) {
                out.failed = true;
                return out;
            }
            holder = who.value(0).toString();
            mine = holder == m_self;
        }
        if (mine) {
            QMutexLocker lock(&m_lock);
            m_held.insert(store);
            continue;
        }
        out.elsewhere << store;
        out.holderOf << holder;
        if (!out.holders.contains(holder))
            out.holders << holder;
    }
    return out;
}

QStringList SStoreHolds::renew(QSqlDatabase db, bool *ok)
{
    *ok = false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE store_holder_tb SET lease_until = NOW(3) + INTERVAL ? SECOND WHERE holder = ?"));
    q.addBindValue(m_leaseSeconds);
    q.addBindValue(m_self);
    if (!q.exec()) {
        qWarning().noquote() << "cannot renew the lease of this process's stores:" << q.lastError().text();
        return {};
    }
    QSqlQuery held(db);
    held.prepare(QStringLiteral("SELECT store FROM store_holder_tb WHERE holder = ?"));
    held.addBindValue(m_self);
    if (!held.exec())
        return {};
    QSet<QString> now;
    while (held.next())
        now.insert(held.value(0).toString());
    *ok = true;
    QMutexLocker lock(&m_lock);
    QStringList lost;
    for (const QString &store : qAsConst(m_held))
        if (!now.contains(store))
            lost << store;
    // A store taken by a login in the meantime is in the table, and so in
    // `now`; one given up stays out.
    m_held = now;
    return lost;
}

void SStoreHolds::release(QSqlDatabase db)
{
    {
        QMutexLocker lock(&m_lock);
        m_held.clear();
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM store_holder_tb WHERE holder = ?"));
    q.addBindValue(m_self);
    if (!q.exec())
        qWarning().noquote() << "cannot give up this process's stores:" << q.lastError().text();
}
