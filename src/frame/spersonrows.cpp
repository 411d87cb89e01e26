#include "frame/spersonrows.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "access/saccess.h"

namespace {
QString columnOf(const SEntityDesc &desc, const QString &attr)
{
    for (const ZVField &f : desc.wire.fields)
        if (f.attr == attr)
            return f.col();
    return attr;
}

// The persons the stored records found by `key` = `value` belong to,
// appended to `persons`; false (with the database's reason) when they could
// not be read.
bool storedPersons(const QSqlDatabase &db, const SEntityDesc &desc, const QString &personCol, const QString &key,
                   const QString &value, QStringList *persons, QString *error)
{
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT `%1` FROM %2 WHERE `%3` = ?")
                                     .arg(personCol, desc.table, columnOf(desc, key)));
    q.addBindValue(value);
    if (!q.exec()) {
        *error = ZVMariaDb::failureText(q.lastError());
        qDebug() << "select failed:" << desc.table << *error;
        return false;
    }
    while (q.next())
        persons->append(q.value(0).toString());
    return true;
}
} // namespace

QString personRowRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                         const ZVEntityIq &request, const SEntityDesc &desc, const QString &personAttr)
{
    if (!access || access->isOpen() || access->isOperator(sender))
        return QString();
    const bool isSet = request.type() == QXmppIq::Set;
    const QStringList keys = isSet ? desc.keyAttrs : desc.getKeys;
    const QString personCol = columnOf(desc, personAttr);
    QStringList persons;
    bool unreadable = false;
    for (const ZVItem &row : request.itemsRef()) {
        // The person the stored row names, for every key the row carries.
        for (const QString &key : keys) {
            const QString value = row.value(key);
            if (value.isEmpty())
                continue;
            // A get that cannot read goes on and fails on the same table
            // (answered as a failure, reading nothing); a write is refused.
            QString error;
            if (!storedPersons(db, desc, personCol, key, value, &persons, &error))
                unreadable = unreadable || isSet;
        }
        // A set names the person the row will belong to (none: a row of no one).
        if (isSet)
            persons << row.value(personAttr);
    }
    persons.removeDuplicates();
    for (const QString &person : qAsConst(persons)) {
        if (unreadable || !access->reachesPerson(db, sender, person)) {
            qDebug() << "access refused:" << sender << "to the" << desc.table << "records of"
                     << (person.isEmpty() ? QStringLiteral("no one") : person);
            return QStringLiteral("account access refused: a record asked for belongs to an account the sender "
                                  "may not reach");
        }
    }
    if (unreadable) {
        qDebug() << "access refused:" << sender << "to" << desc.table << "records that could not be read";
        return QStringLiteral("account access refused: a record asked for could not be read");
    }
    return QString();
}

QString personRowWriteRefusal(const QSqlDatabase &db, const SStoreAccess *access, const QString &sender,
                              const ZVItem &row, int index, const SEntityDesc &desc, const QString &personAttr,
                              QXmppStanza::Error::Condition *condition)
{
    if (!access || access->isOpen() || access->isOperator(sender))
        return QString();
    const QString name = SHandler::rowName(row, index, desc.keyAttrs);
    const QString personCol = columnOf(desc, personAttr);
    // The person of the stored record each key of the row finds.
    for (const QString &key : desc.keyAttrs) {
        const QString value = row.value(key);
        if (value.isEmpty())
            continue;
        QStringList found;
        QString error;
        if (!storedPersons(db, desc, personCol, key, value, &found, &error)) {
            *condition = SHandler::statementCondition(error) == QXmppStanza::Error::ResourceConstraint
                ? QXmppStanza::Error::ResourceConstraint
                : QXmppStanza::Error::InternalServerError;
            return QStringLiteral("account access not checked: %1: the stored record could not be read: %2")
                .arg(name, SHandler::stationErrorText(error));
        }
        for (const QString &stored : qAsConst(found)) {
            if (!stored.isEmpty() && access->reachesPerson(db, sender, stored))
                continue;
            qDebug() << "access refused:" << sender << "to the" << desc.table << "record of"
                     << (stored.isEmpty() ? QStringLiteral("no one") : stored) << name;
            *condition = QXmppStanza::Error::Forbidden;
            return stored.isEmpty()
                ? QStringLiteral("account access refused: %1 is a stored record of no account (operator accounts only)")
                      .arg(name)
                : QStringLiteral("account access refused: %1 is stored under an account the sender may not reach")
                      .arg(name);
        }
    }
    const QString person = row.value(personAttr);
    if (person.isEmpty()) {
        qDebug() << "access refused:" << sender << "to a" << desc.table << "record of no one" << name;
        *condition = QXmppStanza::Error::BadRequest;
        return QStringLiteral("account access refused: %1 names no account (%2)").arg(name, personAttr);
    }
    if (!access->reachesPerson(db, sender, person)) {
        qDebug() << "access refused:" << sender << "to the" << desc.table << "records of" << person << name;
        *condition = QXmppStanza::Error::Forbidden;
        return QStringLiteral("account access refused: %1: the sender may not write records of %2").arg(name, person);
    }
    return QString();
}
