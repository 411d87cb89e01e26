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

// `db` takes the scope of `sender` on the server's database `base`. A
// connection of the scoped account then reads the views the server would
// read for that sender (those of one store, or the general ones), unless
// `keepSchema`.
inline bool takeScope(TestServer &server, const QString &base, QSqlDatabase &db, const QString &sender,
                      bool keepSchema = false)
{
    const QString token = ZVStationViews::newToken();
    {
        QSqlQuery put(server.database().db());
        if (!put.prepare(ZVStationViews::tokenStatement(base)))
            return false;
        for (const QVariant &v : ZVStationViews::tokenBinds(token, sender))
            put.addBindValue(v);
        if (!put.exec()) {
            qWarning() << put.lastError().text();
            return false;
        }
    }
    // Whether the sender has one store, read back by the token: the Qt MySQL
    // driver of the tests' connections does not show the row an INSERT ...
    // RETURNING answers to a prepared statement (it takes the statement for
    // one that answers none; the server's own driver sees it).
    QSqlQuery back(server.database().db());
    if (!back.prepare(QStringLiteral("SELECT store IS NOT NULL FROM `%1`.station_scope_token_tb WHERE token = ?").arg(base)))
        return false;
    back.addBindValue(token);
    if (!back.exec() || !back.next()) {
        qWarning() << "no token" << back.lastError().text();
        return false;
    }
    const bool one = back.value(0).toBool();
    back.finish();
    QSqlQuery take(db);
    if (!take.prepare(ZVStationViews::setStatement(base)))
        return false;
    take.addBindValue(token);
    if (!take.exec()) {
        qWarning() << take.lastError().text();
        return false;
    }
    const QString schema = db.databaseName();
    if (keepSchema || !schema.endsWith(QLatin1String("_station")) && !schema.endsWith(QLatin1String("_station_one")))
        return true;
    const QString scoped = schema.endsWith(QLatin1String("_station")) ? schema : schema.chopped(4);
    QSqlQuery use(db);
    return use.exec(QStringLiteral("USE `%1%2`").arg(scoped, one ? QStringLiteral("_one") : QString()));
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
