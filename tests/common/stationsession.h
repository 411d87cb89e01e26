#pragma once

// A database session as the server's station connections have it: opened
// on a station account, its scope taken the way the server takes it (a
// token written on the server's account, handed to the scope procedure),
// and the rows it read, for tests of what station SQL reads and costs.

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include "database/zvstationviews.h"
#include "testserver.h"

namespace stationsession {

// A connection like the server's own, named `name`, as `user` on `db`.
inline QSqlDatabase open(TestServer &server, const QString &name, const QString &user, const QString &password,
                         const QString &db)
{
    QSqlDatabase c = QSqlDatabase::cloneDatabase(server.database().db(), name);
    c.setUserName(user);
    c.setPassword(password);
    c.setDatabaseName(db);
    if (!c.open())
        qWarning() << "cannot open" << name << c.lastError().text();
    return c;
}

// `db` takes the scope of `sender` on the server's database `base`.
inline bool takeScope(TestServer &server, const QString &base, QSqlDatabase &db, const QString &sender)
{
    const QString token = ZVStationViews::newToken();
    if (!server.database().exec(ZVStationViews::tokenStatement(base), {token, sender}))
        return false;
    QSqlQuery take(db);
    if (!take.prepare(ZVStationViews::setStatement(base)))
        return false;
    take.addBindValue(token);
    if (!take.exec()) {
        qWarning() << take.lastError().text();
        return false;
    }
    return true;
}

// The rows and index entries the session has read so far.
inline qlonglong handlerReads(QSqlDatabase &db)
{
    QSqlQuery q(db);
    q.exec("SHOW SESSION STATUS WHERE Variable_name IN ('Handler_read_rnd_next', 'Handler_read_next', "
           "'Handler_read_prev', 'Handler_read_key', 'Handler_read_first', 'Handler_read_last')");
    qlonglong n = 0;
    while (q.next())
        n += q.value(1).toLongLong();
    return n;
}

// Closes and forgets the named connections.
inline void closeAll(const QStringList &names)
{
    for (const QString &n : names) {
        if (QSqlDatabase::contains(n)) {
            QSqlDatabase::database(n, false).close();
            QSqlDatabase::removeDatabase(n);
        }
    }
}

} // namespace stationsession
