#include "frame/spersonrows.h"

#include <QDebug>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include "access/saccess.h"
#include "database/zvmariadb.h"
#include "database/zvownernames.h"
#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"

namespace {
// What this thread decided in the request it is serving: by table, sender
// and name asked for (the name as named and as it is stored).
struct Decided
{
    QString owner;
    bool reached = false;
    bool isSender = false;
};
thread_local QHash<QString, Decided> t_decided;

// The row writes under way on this thread (SPersonRowWrite), and what the
// check inside the last of them read of the stored record its key finds.
thread_local int t_writing = 0;
struct LastStored
{
    bool valid = false;
    QString table;
    QStringList key;
    QList<SPersonOwner::Stored> stored;
};
thread_local LastStored t_lastStored;

QString decidedKey(const QString &table, const QString &sender, const QString &name)
{
    return table + QChar(0x1f) + sender + QChar(0x1f) + name;
}

QString columnOf(const SEntityDesc &desc, const QString &attr)
{
    for (const ZVField &f : desc.wire.fields)
        if (f.attr == attr)
            return f.col();
    return attr;
}
} // namespace

void SPersonOwner::forget()
{
    t_decided.clear();
    t_lastStored = LastStored();
}

SPersonOwner SPersonOwner::of(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const QString &table, const QString &named,
                              const QList<QPair<QString, QString>> &storedBy)
{
    QList<Key> keys;
    for (const auto &k : storedBy)
        keys << Key{k};
    return ofKeys(db, access, sender, table, named, keys);
}

SPersonOwner SPersonOwner::ofKeys(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                                  const QString &table, const QString &named, const QList<Key> &storedBy)
{
    SPersonOwner o;
    const QString who = SStoreAccess::bare(sender);
    const QString bare = SStoreAccess::bare(named);
    bool ask = !bare.isEmpty();
    if (!who.isEmpty() && bare == who) {
        // The sender's own name as it logged in, which is its account's
        // spelling: always among the persons it reaches.
        o.owner = who;
        o.reached = true;
        o.isSender = true;
        ask = false;
    } else if (ask) {
        const auto it = t_decided.constFind(decidedKey(table, who, bare));
        if (it != t_decided.constEnd()) {
            o.owner = it->owner;
            o.reached = it->reached;
            o.isSender = it->isSender;
            ask = false;
        }
    }
    if (!ask && storedBy.isEmpty())
        return o;
    // The read's condition on the table's person column: of the name
    // named (a derived row of one column of that name, compared as the
    // tables compare names), and of each stored record a key finds.
    const QString column = ZVSql::quoteColumn(ZVStationViews::personColumn(table));
    const bool everyone = !access || access->readsEveryStore(who);
    QVariantList binds;
    auto reach = [&]() {
        return everyone ? QStringLiteral("TRUE") : ZVStationViews::senderRowCondition(table, who, binds);
    };
    QStringList arms;
    if (ask) {
        arms << QStringLiteral("SELECT 0 AS k, (SELECT u.gid FROM user_tb u WHERE u.gid = n.%1 LIMIT 1) AS p, "
                               "(%2) AS r, n.%1 = ? AS me, 0 AS other FROM "
                               "(SELECT CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci AS %1) n")
                    .arg(column, reach());
        binds << who << bare;
    }
    for (const Key &key : storedBy) {
        if (key.isEmpty())
            continue;
        // The stored record's person, whether the sender reaches it and is
        // it, and whether stores the sender is not in made it.
        QString arm = QStringLiteral("SELECT 1, s.%1, (%2), s.%1 = ?, ").arg(column, reach());
        binds << who;
        arm += everyone ? QStringLiteral("0") : ZVOwnerNames::madeElsewhere(table, QStringLiteral("s"), who, binds);
        QStringList where;
        for (const auto &part : key) {
            where << QStringLiteral("s.%1 = ?").arg(ZVSql::quoteColumn(part.first));
            binds << part.second;
        }
        arms << arm + QStringLiteral(" FROM %1 s WHERE %2").arg(table, where.join(QStringLiteral(" AND ")));
    }
    if (arms.isEmpty())
        return o;
    QSqlQuery q = zvPrepared(db, arms.join(QStringLiteral(" UNION ALL ")));
    for (const QVariant &b : qAsConst(binds))
        q.addBindValue(b);
    if (!q.exec()) {
        o.error = ZVMariaDb::failureText(q.lastError());
        qDebug() << "select failed:" << table << "owner" << o.error;
        return o;
    }
    while (q.next()) {
        const bool reached = q.value(2).toInt() == 1;
        const bool isSender = q.value(3).toInt() == 1;
        if (q.value(0).toInt() == 1) {
            o.stored << Stored{q.value(1).toString(), reached, isSender, q.value(4).toInt() == 1};
            continue;
        }
        const QString account = q.value(1).toString();
        o.owner = reached && !account.isEmpty() ? account : bare;
        o.reached = reached;
        o.isSender = isSender;
        // Asked again in this request under either name: already decided.
        const Decided d{o.owner, reached, isSender};
        t_decided.insert(decidedKey(table, who, bare), d);
        t_decided.insert(decidedKey(table, who, o.owner), d);
    }
    return o;
}

SPersonRowWrite::SPersonRowWrite()
{
    ++t_writing;
    t_lastStored = LastStored();
}

SPersonRowWrite::~SPersonRowWrite()
{
    --t_writing;
}

QString personRowWriteRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const ZVItem &row, int index, const SEntityDesc &desc, const QString &personAttr,
                              QXmppStanza::Error::Condition *condition, SPersonRule rule)
{
    if (!access || access->isOpen() || access->isOperator(sender))
        return QString();
    const QString name = SHandler::rowName(row, index, desc.keyAttrs);
    // The row's key, where it carries its key whole (a key of several
    // columns, a setting's, may hold an empty part).
    SPersonOwner::Key key;
    QStringList keyValues;
    for (const QString &attr : desc.keyAttrs) {
        const QString value = row.value(attr);
        if (desc.keyAttrs.size() == 1 ? value.isEmpty() : !row.contains(attr)) {
            key.clear();
            keyValues.clear();
            break;
        }
        key << qMakePair(columnOf(desc, attr), value);
        keyValues << value;
    }
    // The stored record is read by the check inside the row's write, which
    // comes once the write found its key taken; the check after it answers
    // with what that one read. Before the write, nothing is read of it: a
    // new record has none, and a taken key sends the write through here.
    const bool inWrite = t_writing > 0;
    const bool readNow = inWrite && !key.isEmpty();
    const bool readBefore = !inWrite && t_lastStored.valid && t_lastStored.table == desc.table
        && t_lastStored.key == keyValues && !key.isEmpty();
    const QString person = rule == SPersonRule::Whole ? row.value(personAttr) : QString();
    if (rule != SPersonRule::Whole && !readNow && !readBefore)
        return QString();
    SPersonOwner owner = SPersonOwner::ofKeys(db, access, sender, desc.table, person,
                                              readNow ? QList<SPersonOwner::Key>{key} : QList<SPersonOwner::Key>{});
    if (!owner.error.isEmpty()) {
        *condition = SHandler::statementCondition(owner.error) == QXmppStanza::Error::ResourceConstraint
            ? QXmppStanza::Error::ResourceConstraint
            : QXmppStanza::Error::InternalServerError;
        return QStringLiteral("account access not checked: %1: the stored record could not be read: %2")
            .arg(name, SHandler::stationErrorText(owner.error));
    }
    if (readNow)
        t_lastStored = LastStored{true, desc.table, keyValues, owner.stored};
    else if (readBefore)
        owner.stored = t_lastStored.stored;
    // The person of the stored record each key of the row finds, and who
    // made it.
    for (const SPersonOwner::Stored &stored : qAsConst(owner.stored)) {
        if (rule == SPersonRule::Whole && (stored.person.isEmpty() || !stored.reached)) {
            qDebug() << "access refused:" << sender << "to the" << desc.table << "record of"
                     << (stored.person.isEmpty() ? QStringLiteral("no one") : stored.person) << name;
            *condition = QXmppStanza::Error::Forbidden;
            return stored.person.isEmpty()
                ? QStringLiteral("account access refused: %1 is a stored record of no account (operator accounts only)")
                      .arg(name)
                : QStringLiteral("account access refused: %1 is stored under an account the sender may not reach")
                      .arg(name);
        }
        // A record a store made stays that store's: its person changes it,
        // and the members and stations of that store, no other.
        if (stored.madeElsewhere && !stored.isSender) {
            qDebug() << "access refused:" << sender << "to the" << desc.table << "record" << name
                     << "another store made";
            *condition = QXmppStanza::Error::Forbidden;
            return QStringLiteral("account access refused: %1 is a record another store made; only that store "
                                  "and the record's own account change it")
                .arg(name);
        }
    }
    if (rule != SPersonRule::Whole)
        return QString();
    if (owner.owner.isEmpty()) {
        qDebug() << "access refused:" << sender << "to a" << desc.table << "record of no one" << name;
        *condition = QXmppStanza::Error::BadRequest;
        return QStringLiteral("account access refused: %1 names no account (%2)").arg(name, personAttr);
    }
    if (!owner.reached) {
        qDebug() << "access refused:" << sender << "to the" << desc.table << "records of" << person << name;
        *condition = QXmppStanza::Error::Forbidden;
        return QStringLiteral("account access refused: %1: the sender may not write records of %2").arg(name, person);
    }
    return QString();
}

bool personRowMade(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender, const ZVItem &row,
                   const SEntityDesc &desc, QSqlQuery &ran)
{
    // Kept where the rule applies: a record written under open store access
    // or by an operator is no store's.
    if (!access || access->isOpen() || access->isOperator(sender))
        return true;
    const QStringList &columns = ZVOwnerNames::makerKey(desc.table);
    // One row affected: the record is new (an upsert that changed a stored
    // one affects two, one that changed nothing none).
    if (columns.isEmpty() || ran.numRowsAffected() != 1)
        return true;
    QStringList key;
    for (const QString &column : columns) {
        QString attr = column;
        for (const ZVField &f : desc.wire.fields)
            if (f.col() == column)
                attr = f.attr;
        key << row.value(attr);
    }
    QSqlQuery made;
    if (ZVOwnerNames::recordMakers(db, desc.table, key, SStoreAccess::bare(sender), &made))
        return true;
    // A record whose makers are not kept would be any reaching store's:
    // it is not kept either, and the row's write has failed.
    QStringList where;
    for (const QString &column : columns)
        where << ZVSql::quoteColumn(column) + QStringLiteral(" = ?");
    QSqlQuery undo = zvPrepared(db, QStringLiteral("DELETE FROM %1 WHERE %2").arg(desc.table, where.join(QStringLiteral(" AND "))));
    for (const QString &value : qAsConst(key))
        undo.addBindValue(value);
    if (!undo.exec())
        qDebug() << "delete failed:" << desc.table << undo.lastError().text();
    ran = made;
    return false;
}
