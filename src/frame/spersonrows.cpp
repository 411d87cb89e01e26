#include "frame/spersonrows.h"

#include <QDebug>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include "access/saccess.h"
#include "database/zvmariadb.h"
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
}

SPersonOwner SPersonOwner::of(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const QString &table, const QString &named,
                              const QList<QPair<QString, QString>> &storedBy)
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
                               "(%2) AS r, n.%1 = ? AS me FROM "
                               "(SELECT CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci AS %1) n")
                    .arg(column, reach());
        binds << who << bare;
    }
    for (const auto &key : storedBy) {
        arms << QStringLiteral("SELECT 1, s.%1, (%2), s.%1 = ? FROM %3 s WHERE s.%4 = ?")
                    .arg(column, reach(), table, ZVSql::quoteColumn(key.first));
        binds << who << key.second;
    }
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
            o.stored << Stored{q.value(1).toString(), reached, isSender};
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

QString personRowWriteRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const ZVItem &row, int index, const SEntityDesc &desc, const QString &personAttr,
                              QXmppStanza::Error::Condition *condition)
{
    if (!access || access->isOpen() || access->isOperator(sender))
        return QString();
    const QString name = SHandler::rowName(row, index, desc.keyAttrs);
    QList<QPair<QString, QString>> keys;
    for (const QString &key : desc.keyAttrs)
        if (!row.value(key).isEmpty())
            keys << qMakePair(columnOf(desc, key), row.value(key));
    const QString person = row.value(personAttr);
    const SPersonOwner owner = SPersonOwner::of(db, access, sender, desc.table, person, keys);
    if (!owner.error.isEmpty()) {
        *condition = SHandler::statementCondition(owner.error) == QXmppStanza::Error::ResourceConstraint
            ? QXmppStanza::Error::ResourceConstraint
            : QXmppStanza::Error::InternalServerError;
        return QStringLiteral("account access not checked: %1: the stored record could not be read: %2")
            .arg(name, SHandler::stationErrorText(owner.error));
    }
    // The person of the stored record each key of the row finds.
    for (const SPersonOwner::Stored &stored : owner.stored) {
        if (!stored.person.isEmpty() && stored.reached)
            continue;
        qDebug() << "access refused:" << sender << "to the" << desc.table << "record of"
                 << (stored.person.isEmpty() ? QStringLiteral("no one") : stored.person) << name;
        *condition = QXmppStanza::Error::Forbidden;
        return stored.person.isEmpty()
            ? QStringLiteral("account access refused: %1 is a stored record of no account (operator accounts only)")
                  .arg(name)
            : QStringLiteral("account access refused: %1 is stored under an account the sender may not reach")
                  .arg(name);
    }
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
