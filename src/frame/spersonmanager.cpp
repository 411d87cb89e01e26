#include "frame/spersonmanager.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <QXmppPresence.h>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "frame/shost.h"

SPersonManager::SPersonManager(QObject *parent) : QObject(parent) {}

SPersonManager::~SPersonManager()
{
    qDeleteAll(m_persons);
}

SPerson *SPersonManager::personFor(const QString &jid)
{
    QMutexLocker guard(&m_lock);
    SPerson *p = m_persons.value(jid);
    if (!p) {
        // Made on whichever request thread asks first; it lives with the
        // registry.
        p = new SPerson(jid, this);
        if (p->thread() != thread())
            p->moveToThread(thread());
        m_persons.insert(jid, p);
    }
    return p;
}

bool SPersonManager::contains(const QString &jid) const
{
    QMutexLocker guard(&m_lock);
    return m_persons.contains(jid);
}

int SPersonManager::size() const
{
    QMutexLocker guard(&m_lock);
    return m_persons.size();
}

bool SPersonManager::isAccount(const QString &bareJid) const
{
    SHost *server = dynamic_cast<SHost *>(parent());
    if (!server || bareJid.isEmpty())
        return false;
    QSqlQuery q(server->database());
    q.prepare(QStringLiteral("SELECT 1 FROM user_tb WHERE gid=?"));
    q.addBindValue(bareJid);
    return q.exec() && q.next();
}

SPerson::SPerson(const QString &gid, SPersonManager *manager) : m_gid(gid)
{
    if (manager)
        m_server = dynamic_cast<SHost *>(manager->parent());
}

SPerson::~SPerson() = default;

QString SPerson::typeText(int type)
{
    static const char *texts[] = {"error", "", "unavailable", "subscribe", "subscribed", "unsubscribe",
                                  "unsubscribed", "probe"};
    if (type < 0 || type > 7)
        return QString();
    return QString::fromLatin1(texts[type]);
}

bool SPerson::addFriend(const QString &friendJid)
{
    if (!m_server)
        return false;
    // One row per pair: the account rows of both are locked first, so a
    // second writer of the same person's friends waits for the first to
    // commit, and the look-up after it (the transaction's first plain read)
    // sees its row. Both rows in one statement, in the index's order: the
    // row's foreign keys lock them too, and two writers of a pair from its
    // two ends (a friend each of the other) must not take them in opposite
    // orders. Whether two JIDs are the same pair is the database's decision
    // (its collation), not a compare of the spellings.
    // On a replicated cluster the lock holds back the writers of this
    // node only: a pair written at once through another node shows as a
    // conflict at COMMIT, and the whole decision is taken again.
    QSqlDatabase db = m_server->database();
    QSqlError failure;
    const auto done = ZVMariaDb::inTransaction(db, [&](QSqlError *failed) {
        QSqlQuery lock(db);
        lock.prepare(QStringLiteral("SELECT gid FROM user_tb WHERE gid IN (?, ?) ORDER BY gid FOR UPDATE"));
        lock.addBindValue(m_gid);
        lock.addBindValue(friendJid);
        QSqlQuery has(db);
        has.prepare(QStringLiteral("SELECT 1 FROM roaster_tb WHERE gid_self=? AND gid_friend=? LIMIT 1"));
        has.addBindValue(m_gid);
        has.addBindValue(friendJid);
        if (!lock.exec()) {
            *failed = lock.lastError();
            return false;
        }
        if (!has.exec()) {
            *failed = has.lastError();
            return false;
        }
        if (has.next())
            return true;
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO roaster_tb (id, gid_self, gid_friend) VALUES ( :id, :gid_self, :gid_friend )"));
        q.bindValue(QStringLiteral(":id"), QVariant(QVariant::Int));
        q.bindValue(QStringLiteral(":gid_self"), m_gid);
        q.bindValue(QStringLiteral(":gid_friend"), friendJid);
        if (q.exec())
            return true;
        *failed = q.lastError();
        return false;
    }, &failure);
    if (done != ZVMariaDb::Transaction::Committed)
        qDebug() << "friend row not written:" << m_gid << friendJid << failure.text();
    return done == ZVMariaDb::Transaction::Committed;
}

bool SPerson::removeFriend(const QString &friendJid, int *removed)
{
    if (removed)
        *removed = 0;
    if (!m_server)
        return false;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("DELETE FROM roaster_tb WHERE gid_self=? AND gid_friend=?"));
    q.addBindValue(m_gid);
    q.addBindValue(friendJid);
    if (!q.exec())
        return false;
    if (removed)
        *removed = q.numRowsAffected();
    return true;
}

namespace {
// A stored presence addressed to `to`, as read from presence_tb.
QXmppPresence storedPresence(const QString &to, const QString &from, const QString &type)
{
    QXmppPresence p;
    p.setTo(to);
    p.setFrom(from);
    if (type == QLatin1String("subscribe"))
        p.setType(QXmppPresence::Subscribe);
    else if (type == QLatin1String("subscribed"))
        p.setType(QXmppPresence::Subscribed);
    else if (type == QLatin1String("unsubscribe"))
        p.setType(QXmppPresence::Unsubscribe);
    else
        p.setType(QXmppPresence::Error);
    return p;
}
}

SPerson::Relations SPerson::relations(bool *ok, bool waiting) const
{
    Relations out;
    if (ok)
        *ok = false;
    if (!m_server)
        return out;
    // Each once, in the order the rows were written; the stored presences
    // after them, in the order they were stored.
    const QString both = QStringLiteral("SELECT gid_friend AS jid, 0 AS kind, id FROM roaster_tb WHERE gid_self=? "
                                        "UNION ALL SELECT gid_self, 1, id FROM roaster_tb WHERE gid_friend=?");
    QSqlQuery q = waiting
        ? zvPrepared(m_server->database(),
                     QStringLiteral("SELECT kind, jid, type FROM (SELECT kind, jid, NULL AS type, MIN(id) AS first "
                                    "FROM (%1) r GROUP BY kind, jid UNION ALL SELECT 2, gid_from, type, id FROM "
                                    "presence_tb WHERE gid_to=?) a ORDER BY kind, first")
                         .arg(both))
        : zvPrepared(m_server->database(),
                     QStringLiteral("SELECT kind, jid FROM (%1) r GROUP BY kind, jid ORDER BY kind, MIN(id)").arg(both));
    q.addBindValue(m_gid);
    q.addBindValue(m_gid);
    if (waiting)
        q.addBindValue(m_gid);
    const bool read = q.exec();
    if (ok)
        *ok = read;
    if (waiting)
        qDebug() << q.lastQuery() << m_gid;
    if (!read)
        qDebug() << "select failed: roaster_tb" << q.lastError().text();
    while (q.next()) {
        const int kind = q.value(0).toInt();
        const QString jid = q.value(1).toString();
        if (kind == 0)
            out.friends << jid;
        else if (kind == 1)
            out.whoseFriend << jid;
        else
            out.waiting << storedPresence(m_gid, jid, q.value(2).toString());
    }
    return out;
}

bool SPerson::hasFriend(const QString &friendJid, bool *ok) const
{
    if (ok)
        *ok = false;
    if (!m_server)
        return false;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("SELECT 1 FROM roaster_tb WHERE gid_self=? AND gid_friend=? LIMIT 1"));
    q.addBindValue(m_gid);
    q.addBindValue(friendJid);
    const bool read = q.exec();
    if (ok)
        *ok = read;
    return read && q.next();
}

QStringList SPerson::friends(bool *ok) const
{
    QStringList out;
    for (const Contact &c : contacts(ok))
        out << c.jid;
    return out;
}

QList<SPerson::Contact> SPerson::contacts(bool *ok, QString *why) const
{
    QList<Contact> out;
    if (ok)
        *ok = m_server != nullptr;
    if (!m_server)
        return out;
    // Each friend once (rows written twice before a pair was kept once
    // still name it once), in the order they became friends; mutual when
    // the friend has the person as a friend too.
    QSqlQuery q = zvPrepared(m_server->database(),
                             QStringLiteral("SELECT r.gid_friend, MAX(EXISTS (SELECT 1 FROM roaster_tb b WHERE "
                                            "b.gid_self = r.gid_friend AND b.gid_friend = r.gid_self)) FROM roaster_tb "
                                            "r WHERE r.gid_self=? GROUP BY r.gid_friend ORDER BY MIN(r.id)"));
    q.addBindValue(m_gid);
    const bool read = q.exec();
    if (ok)
        *ok = read;
    qDebug() << q.lastQuery() << m_gid;
    if (!read) {
        qDebug() << "select failed: roaster_tb" << q.lastError().text();
        if (why)
            *why = ZVMariaDb::failureText(q.lastError());
    }
    while (q.next())
        out << Contact{q.value(0).toString(), q.value(1).toInt() != 0};
    return out;
}

bool SPerson::addPresence(const QXmppPresence &presence)
{
    if (!m_server)
        return false;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("INSERT INTO presence_tb (id, gid_from, gid_to, type) VALUES ( :id, :gid_from, :gid_to, :type )"));
    q.bindValue(QStringLiteral(":id"), QVariant(QVariant::Int));
    q.bindValue(QStringLiteral(":gid_from"), presence.from());
    q.bindValue(QStringLiteral(":gid_to"), presence.to());
    q.bindValue(QStringLiteral(":type"), typeText(int(presence.type())));
    return q.exec();
}

bool SPerson::removePresence(const QXmppPresence &presence, int *removed)
{
    if (removed)
        *removed = 0;
    if (!m_server)
        return false;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("DELETE from presence_tb WHERE gid_from=? AND gid_to=?"));
    q.addBindValue(presence.from());
    q.addBindValue(presence.to());
    if (!q.exec())
        return false;
    if (removed)
        *removed = q.numRowsAffected();
    return true;
}

bool SPerson::hasPresence(const QString &from, const QString &to, const QString &type) const
{
    if (!m_server)
        return false;
    QSqlQuery q(m_server->database());
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM presence_tb WHERE gid_from=? AND gid_to=? AND type=?"));
    q.addBindValue(from);
    q.addBindValue(to);
    q.addBindValue(type);
    return q.exec() && q.next() && q.value(0).toInt() > 0;
}

QList<QXmppPresence> SPerson::pendingPresences() const
{
    QList<QXmppPresence> out;
    if (!m_server)
        return out;
    QSqlQuery q = zvPrepared(m_server->database(), QStringLiteral("SELECT * FROM presence_tb WHERE gid_to=?"));
    q.addBindValue(m_gid);
    q.exec();
    qDebug() << q.lastQuery() << m_gid;
    while (q.next())
        out << storedPresence(m_gid, q.value(QStringLiteral("gid_from")).toString(),
                              q.value(QStringLiteral("type")).toString());
    return out;
}
