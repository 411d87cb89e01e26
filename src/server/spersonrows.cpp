#include "server/spersonrows.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "server/saccess.h"

namespace {
QString columnOf(const SEntityDesc &desc, const QString &attr)
{
    for (const ZVField &f : desc.wire.fields)
        if (f.attr == attr)
            return f.col();
    return attr;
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
            QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT `%1` FROM %2 WHERE `%3` = ?")
                                             .arg(personCol, desc.table, columnOf(desc, key)));
            q.addBindValue(value);
            if (!q.exec()) {
                // A get goes on and fails on the same table (answered as a
                // failure, reading nothing); a write is refused.
                qDebug() << "select failed:" << desc.table << q.lastError().text();
                unreadable = isSet;
                continue;
            }
            while (q.next())
                persons << q.value(0).toString();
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
            return QStringLiteral("account access");
        }
    }
    if (unreadable) {
        qDebug() << "access refused:" << sender << "to" << desc.table << "records that could not be read";
        return QStringLiteral("account access");
    }
    return QString();
}
