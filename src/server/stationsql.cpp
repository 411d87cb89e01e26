#include "server/stationsql.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include "database/zvquerycache.h"
#include "server/sreadcache.h"
#include "server/sworkerpool.h"

void StationSql::setGuardForTests(bool on)
{
    SqlGuard::setEnabledForTests(on);
}

StationSql::StationSql(const QString &connectionName)
    : m_name(connectionName + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

StationSql::~StationSql()
{
    QMutexLocker lock(&m_mutex);
    for (const auto &entry : m_connections)
        for (const QString &name : {entry.second.scoped, entry.second.all, entry.second.writer})
            if (QSqlDatabase::contains(name)) {
                QSqlDatabase::database(name, false).close();
                QSqlDatabase::removeDatabase(name);
            }
}

void StationSql::setAccount(const ZVStationAccount &account)
{
    QMutexLocker lock(&m_mutex);
    m_account = account;
    m_setUp = nullptr;
    // Connections opened before (another account, another database) are
    // closed by their own threads before their next statement.
    ++m_generation;
}

void StationSql::setSetUp(const std::function<bool(ZVStationAccount *)> &setUp)
{
    QMutexLocker lock(&m_mutex);
    m_setUp = setUp;
}

ZVStationAccount StationSql::account() const
{
    QMutexLocker lock(&m_mutex);
    return m_account;
}

QString StationSql::stationSqlMode(const QString &serverMode)
{
    // ANSI stands for a set of modes that holds ANSI_QUOTES.
    static const QStringList dropped = {QStringLiteral("NO_BACKSLASH_ESCAPES"), QStringLiteral("ANSI_QUOTES"),
                                        QStringLiteral("ANSI")};
    QStringList kept;
    for (const QString &m : serverMode.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!dropped.contains(m.trimmed().toUpper()))
            kept << m.trimmed();
    return kept.join(QLatin1Char(','));
}

bool StationSql::prepareSession(QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT @@SESSION.sql_mode")) || !q.next())
        return false;
    const QString mode = stationSqlMode(q.value(0).toString());
    QSqlQuery set(db);
    if (!set.prepare(QStringLiteral("SET SESSION sql_mode = ?")))
        return false;
    set.addBindValue(mode);
    if (!set.exec())
        return false;
    return QSqlQuery(db).exec(QStringLiteral("SET SESSION autocommit = 1"))
        && QSqlQuery(db).exec(QStringLiteral("SET SESSION TRANSACTION READ ONLY"));
}

StationSql::Connections &StationSql::connections()
{
    QMutexLocker lock(&m_mutex);
    // Each thread has connections of its own (a connection is used by the
    // thread that opened it).
    QThread *t = QThread::currentThread();
    auto it = m_connections.find(t);
    if (it == m_connections.end()) {
        Connections c;
        const QString tag = m_name + QLatin1Char('_') + QString::number(quintptr(t), 16);
        c.scoped = tag + QStringLiteral("_scoped");
        c.all = tag + QStringLiteral("_all");
        c.writer = tag + QStringLiteral("_scope");
        c.slot = int(m_connections.size());
        c.accountsMade = c.slot == 0;
        it = m_connections.emplace(t, c).first;
        // A pool's thread closes its connections as it ends.
        if (SWorkerPool::inJob()) {
            const QStringList names = {c.scoped, c.all, c.writer};
            SWorkerPool::addThreadCleanup([names] {
                for (const QString &name : names) {
                    if (!QSqlDatabase::contains(name))
                        continue;
                    zvForgetPrepared(QSqlDatabase::database(name, false));
                    QSqlDatabase::database(name, false).close();
                    QSqlDatabase::removeDatabase(name);
                }
            });
        }
    }
    return it->second; // stays where it is when other threads add theirs
}

QSqlDatabase StationSql::open(const QString &name, const QSqlDatabase &source, const QString &user,
                              const QString &schema, bool station, QString *error)
{
    QSqlDatabase db;
    if (QSqlDatabase::contains(name)) {
        db = QSqlDatabase::database(name, false);
    } else {
        db = QSqlDatabase::cloneDatabase(source, name);
        // A silent reconnect would lose the session's settings (and, for the
        // station accounts, the connection id the scope is kept under): a
        // lost connection fails the statement instead and is opened afresh.
        QStringList options;
        for (const QString &o : db.connectOptions().split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (!o.trimmed().startsWith(QLatin1String("MYSQL_OPT_RECONNECT")))
                options << o.trimmed();
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (db.isOpen())
        return db;
    if (station) {
        const ZVStationAccount a = account();
        db.setUserName(user);
        db.setPassword(a.password);
        db.setDatabaseName(schema);
    }
    if (!db.open()) {
        // The driver's text names the account, never its password.
        *error = QStringLiteral("cannot open the station connection: ") + db.lastError().text();
        return db;
    }
    // A connection whose reading of a text could differ from the guard's
    // runs nothing.
    if (station && !prepareSession(db)) {
        *error = QStringLiteral("cannot set the session of the station connection: ") + db.lastError().text();
        db.close();
    }
    return db;
}

bool StationSql::run(const QSqlDatabase &source, const QString &sql, const SqlGuardRule &rule,
                     const SqlScope &scope, const std::function<void(const QSqlQuery &)> &onRow, QString *refused,
                     QString *error)
{
    return run(source, sql, rule, scope, QVariantList(), onRow, refused, error);
}

bool StationSql::run(const QSqlDatabase &source, const QString &sql, const SqlGuardRule &rule,
                     const SqlScope &scope, const QVariantList &binds,
                     const std::function<void(const QSqlQuery &)> &onRow, QString *refused, QString *error)
{
    if (SqlGuard::enabled()) {
        QString reason = SqlGuard::check(sql, rule);
        if (reason.isEmpty() && SqlGuard::placeholders(sql) != binds.size())
            reason = QStringLiteral("placeholder without a value");
        if (!reason.isEmpty()) {
            if (refused)
                *refused = reason;
            return false;
        }
    }
    QString failure;
    const bool ok = execute(source, sql, scope, binds, onRow, &failure);
    if (!ok && error)
        *error = failure;
    return ok;
}

bool StationSql::execute(const QSqlDatabase &source, const QString &sql, const SqlScope &scope,
                         const QVariantList &binds, const std::function<void(const QSqlQuery &)> &onRow,
                         QString *error)
{
    ZVStationAccount a = account();
    if (!a.isValid()) {
        std::function<bool(ZVStationAccount *)> setUp;
        {
            QMutexLocker lock(&m_mutex);
            setUp = m_setUp;
        }
        ZVStationAccount made;
        if (!setUp || !setUp(&made)) {
            *error = QStringLiteral("no station database account");
            return false;
        }
        setAccount(made);
        a = made;
    }
    Connections &c = connections();
    {
        QMutexLocker lock(&m_mutex);
        if (c.generation != m_generation) {
            for (const QString &n : {c.scoped, c.all, c.writer})
                if (QSqlDatabase::contains(n))
                    QSqlDatabase::database(n, false).close();
            c.scopedId = 0;
            c.scopeSender.clear();
            c.accountsMade = c.slot == 0;
            c.generation = m_generation;
        }
    }
    if (!c.accountsMade) {
        QSqlDatabase writer = open(c.writer, source, QString(), QString(), false, error);
        if (!writer.isOpen())
            return false;
        const QString why = ZVStationViews::makeAccount(writer, a, c.slot);
        if (!why.isEmpty()) {
            *error = why;
            return false;
        }
        c.accountsMade = true;
    }
    const QString name = scope.all ? c.all : c.scoped;
    if (!scope.all && (!QSqlDatabase::contains(name) || !QSqlDatabase::database(name, false).isOpen())) {
        c.scopedId = 0; // a new connection, a new id
        c.scopeSender.clear();
    }
    QSqlDatabase db = open(name, source, ZVStationViews::slotUser(scope.all ? a.allUser : a.user, c.slot),
                           scope.all ? a.allSchema : a.schema, true, error);
    if (!db.isOpen())
        return false;
    if (!scope.all) {
        // The scope is written under this connection's id, by the server's
        // own account on a connection to the same database node.
        if (c.scopedId == 0) {
            QSqlQuery id(db);
            if (!id.exec(QStringLiteral("SELECT CONNECTION_ID()")) || !id.next()) {
                *error = id.lastError().text();
                db.close();
                return false;
            }
            c.scopedId = id.value(0).toULongLong();
        }
        // The scope written last for this connection holds as long as a
        // store access decision does (see SReadCache): no write of this
        // server to the membership tables since, and a few seconds at most.
        SReadCache &memberships = SReadCache::storeAccess();
        const quint64 generation = memberships.generation();
        const bool current = c.scopeSender == scope.sender && c.scopeGeneration == generation
            && c.scopeAge.isValid() && c.scopeAge.elapsed() < SReadCache::kLifetimeMs;
        if (!current) {
            c.scopeSender.clear();
            QSqlDatabase writer = open(c.writer, source, QString(), QString(), false, error);
            if (!writer.isOpen())
                return false;
            QSqlQuery fill = zvPrepared(writer, ZVStationViews::fillStatement(a.database));
            fill.addBindValue(c.scopedId);
            fill.addBindValue(scope.sender);
            if (!fill.exec()) {
                *error = QStringLiteral("cannot write the scope: ") + fill.lastError().text();
                const QString code = fill.lastError().nativeErrorCode();
                if (code == QLatin1String("2006") || code == QLatin1String("2013")) {
                    zvForgetPrepared(writer);
                    writer.close();
                }
                return false;
            }
            c.scopeSender = scope.sender;
            c.scopeGeneration = generation;
            c.scopeAge.start();
        }
    }
    // The session's transactions are read-only (set when it was opened) and
    // it runs in autocommit: the statement is a read-only transaction of its
    // own, with no round trips to open and close one.
    QSqlQuery q(db);
    const QString statement = QStringLiteral("SET STATEMENT max_statement_time=%1 FOR ").arg(m_timeLimit) + sql;
    bool ok;
    if (binds.isEmpty()) {
        ok = q.exec(statement);
    } else {
        ok = q.prepare(statement);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ok = ok && q.exec();
    }
    if (ok) {
        while (q.next())
            onRow(q);
    } else {
        *error = q.lastError().text();
        // Lost or broken: opened afresh (and its session set again) next time.
        const QString code = q.lastError().nativeErrorCode();
        if (code == QLatin1String("2006") || code == QLatin1String("2013")) {
            db.close();
            if (!scope.all) {
                c.scopedId = 0;
                c.scopeSender.clear();
            }
        }
    }
    return ok;
}
