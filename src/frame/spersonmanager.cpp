#include "frame/spersonmanager.h"

#include <QDebug>
#include <QHash>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <QXmppPresence.h>

#include <algorithm>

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

namespace {
// Runs a read of a person's relations, logged; `ok`, when given, says
// whether it ran.
bool runRead(QSqlQuery &q, const QString &gid, bool *ok, QString *why = nullptr)
{
    const bool read = q.exec();
    if (ok)
        *ok = read;
    qDebug() << q.lastQuery() << gid;
    if (!read) {
        qDebug() << "select failed: roaster_tb" << q.lastError().text();
        if (why)
            *why = ZVMariaDb::failureText(q.lastError());
    }
    return read;
}
}

QStringList SPerson::friends(bool *ok) const
{
    QStringList out;
    if (ok)
        *ok = m_server != nullptr;
    if (!m_server)
        return out;
    // Each friend once (rows written twice before a pair was kept once
    // still name it once), in the order they became friends.
    QSqlQuery q = zvPrepared(m_server->database(),
                             QStringLiteral("SELECT gid_friend FROM roaster_tb WHERE gid_self=? GROUP BY gid_friend "
                                            "ORDER BY MIN(id)"));
    q.addBindValue(m_gid);
    runRead(q, m_gid, ok);
    while (q.next())
        out << q.value(0).toString();
    return out;
}

namespace {
// The four relations of a person with another, by kind: 0 the person's
// friend row (its presences go there), 1 the other's friend row of the
// person, 2 the person's waiting request, 3 the other's waiting request to
// the person. Each part reads one index on the person (`onePair`: on the
// pair). A roster's parts name the other as its account is stored (the
// rows may spell it otherwise); one pair's name only their kind. A roster
// leaves the fourth out: another's request makes no item.
QString relationRows(bool onePair)
{
    struct Part
    {
        const char *table, *person, *other, *only;
    };
    static const Part parts[] = {{"roaster_tb", "gid_self", "gid_friend", ""},
                                 {"roaster_tb", "gid_friend", "gid_self", ""},
                                 {"presence_tb", "gid_from", "gid_to", " AND r.type='subscribe'"},
                                 {"presence_tb", "gid_to", "gid_from", " AND r.type='subscribe'"}};
    QStringList out;
    int kind = 0;
    for (const Part &p : parts) {
        if (!onePair && kind == 3)
            break;
        const QString table = QLatin1String(p.table), person = QLatin1String(p.person), other = QLatin1String(p.other);
        out << (onePair ? QStringLiteral("SELECT %1 FROM %2 r WHERE r.%3=? AND r.%4=?%5")
                              .arg(QString::number(kind), table, person, other, QLatin1String(p.only))
                        : QStringLiteral("SELECT u.gid, %1, r.id FROM %2 r JOIN user_tb u ON u.gid = r.%4 WHERE r.%3=?%5")
                              .arg(QString::number(kind), table, person, other, QLatin1String(p.only)));
        ++kind;
    }
    return out.join(QStringLiteral(" UNION ALL "));
}

void setKind(SPerson::Contact &c, int kind)
{
    (kind == 0 ? c.from : kind == 1 ? c.to : kind == 2 ? c.asked : c.askedBy) = true;
}
}

QString SPerson::rosterRead()
{
    return relationRows(false);
}

QString SPerson::contactRead()
{
    return relationRows(true);
}

QList<SPerson::Contact> SPerson::roster(bool *ok, QString *why) const
{
    QList<Contact> out;
    if (ok)
        *ok = false;
    if (!m_server)
        return out;
    // Both directions in one read, each row naming the other under its
    // account's stored name: the rows of one account, however spelled,
    // come under one name, and are one contact.
    QSqlQuery q = zvPrepared(m_server->database(), rosterRead());
    for (int i = 0; i < 3; ++i)
        q.addBindValue(m_gid);
    runRead(q, m_gid, ok, why);
    struct Found
    {
        Contact contact;
        qint64 firstFriendRow = -1, firstRow = -1;
    };
    QList<Found> found;
    QHash<QString, int> at;
    while (q.next()) {
        const QString jid = q.value(0).toString();
        const int kind = q.value(1).toInt();
        const qint64 id = q.value(2).toLongLong();
        auto it = at.constFind(jid);
        if (it == at.constEnd()) {
            it = at.insert(jid, found.size());
            found << Found();
            found.last().contact.jid = jid;
        }
        Found &f = found[*it];
        setKind(f.contact, kind);
        if (kind < 2 && (f.firstFriendRow < 0 || id < f.firstFriendRow))
            f.firstFriendRow = id;
        if (f.firstRow < 0 || id < f.firstRow)
            f.firstRow = id;
    }
    // In the order the first friend row of each was written; those with
    // requests only after them, in the order of the requests.
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        if ((a.firstFriendRow < 0) != (b.firstFriendRow < 0))
            return b.firstFriendRow < 0;
        if (a.firstFriendRow != b.firstFriendRow)
            return a.firstFriendRow < b.firstFriendRow;
        return a.firstRow < b.firstRow;
    });
    for (const Found &f : qAsConst(found))
        out << f.contact;
    return out;
}

SPerson::Contact SPerson::contact(const QString &jid, bool *ok) const
{
    Contact c;
    c.jid = jid;
    if (ok)
        *ok = false;
    if (!m_server)
        return c;
    QSqlQuery q = zvPrepared(m_server->database(), contactRead());
    for (int i = 0; i < 4; ++i) {
        q.addBindValue(m_gid);
        q.addBindValue(jid);
    }
    if (!q.exec()) {
        qDebug() << "select failed: roaster_tb" << q.lastError().text();
        return c;
    }
    if (ok)
        *ok = true;
    while (q.next())
        setKind(c, q.value(0).toInt());
    return c;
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
