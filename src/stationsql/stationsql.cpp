#include "stationsql/stationsql.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSet>
#include <QThread>
#include <QUuid>

#include "database/zvdatabase.h"
#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "access/sreadcache.h"
#include "road/sworkerpool.h"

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

void StationSql::addView(const ZVStationViews::Subset &view)
{
    QMutexLocker lock(&m_mutex);
    m_views << view;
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
    if (!q.exec(QStringLiteral("SELECT @@GLOBAL.sql_mode")) || !q.next())
        return false;
    const QString mode = stationSqlMode(q.value(0).toString());
    QSqlQuery set(db);
    if (!set.prepare(QStringLiteral("SET SESSION sql_mode = ?, SESSION autocommit = 1")))
        return false;
    set.addBindValue(mode);
    if (!set.exec())
        return false;
    // Read-only, and reads that take no locks beyond the statement (the
    // scope procedure's writes of this connection's own rows included).
    return QSqlQuery(db).exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED, READ ONLY"));
}

StationSql::Connections &StationSql::connections()
{
    QMutexLocker lock(&m_mutex);
    // Each thread has connections of its own (a connection is used by the
    // thread that opened it).
    QThread *t = QThread::currentThread();
    auto it = m_connections.find(t);
    if (it != m_connections.end() && it->second.ended && it->second.ended->load()) {
        // A thread that ended was here: a new one at its address must not
        // take its connections (they were closed, and those it opened after
        // that were never looked after again).
        m_connections.erase(it);
        it = m_connections.end();
    }
    if (it == m_connections.end()) {
        // The slots of threads that ended are given again: a slot is a pair
        // of database accounts, made once.
        QSet<int> taken;
        for (auto e = m_connections.begin(); e != m_connections.end();) {
            if (e->second.ended && e->second.ended->load()) {
                e = m_connections.erase(e);
                continue;
            }
            taken.insert(e->second.slot);
            ++e;
        }
        int slot = 0;
        while (taken.contains(slot))
            ++slot;
        Connections c;
        // The names are the thread's own: never those of an earlier thread.
        const QString tag = m_name + QLatin1Char('_') + QString::number(quintptr(t), 16) + QLatin1Char('_')
            + QString::number(++m_opened);
        c.scoped = tag + QStringLiteral("_scoped");
        c.all = tag + QStringLiteral("_all");
        c.writer = tag + QStringLiteral("_scope");
        c.slot = slot;
        c.accountsMade = c.slot == 0;
        it = m_connections.emplace(t, c).first;
        // A pool's thread closes its connections as it ends.
        if (SWorkerPool::inJob()) {
            const QStringList names = {c.scoped, c.all, c.writer};
            auto ended = std::make_shared<std::atomic<bool>>(false);
            it->second.ended = ended;
            SWorkerPool::addThreadCleanup([names, ended] {
                for (const QString &name : names) {
                    if (!QSqlDatabase::contains(name))
                        continue;
                    zvForgetPrepared(QSqlDatabase::database(name, false));
                    QSqlDatabase::database(name, false).close();
                    QSqlDatabase::removeDatabase(name);
                }
                ended->store(true);
            });
            SWorkerPool::addThreadIdleRelease([names] {
                for (const QString &name : names) {
                    if (!QSqlDatabase::contains(name))
                        continue;
                    const QSqlDatabase kept = QSqlDatabase::database(name, false);
                    zvForgetPrepared(kept);
                    ZVMariaDb::closeKeptStatements(kept);
                }
            });
        }
    }
    return it->second; // stays where it is when other threads add theirs
}

namespace {

// The client library's codes for a connection found gone.
bool isLost(const QSqlError &e)
{
    const QString code = e.nativeErrorCode();
    return code == QLatin1String("2006") || code == QLatin1String("2013") || code == QLatin1String("2055");
}

} // namespace

QSqlDatabase StationSql::open(const QString &name, const QSqlDatabase &source, const QString &user,
                              const QString &schema, bool station, QString *error, bool *lost)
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
    // A connection lost while it was opened (a database that is still
    // starting) is said as lost: the caller may open it again.
    if (!db.open()) {
        // The driver's text names the account, never its password.
        *error = QStringLiteral("cannot open the station connection: ") + db.lastError().text();
        if (lost)
            *lost = isLost(db.lastError());
        return db;
    }
    // A connection whose reading of a text could differ from the guard's
    // runs nothing.
    if (station && !prepareSession(db)) {
        *error = QStringLiteral("cannot set the session of the station connection: ") + db.lastError().text();
        if (lost)
            *lost = isLost(db.lastError());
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
            c.forgetScope();
            c.sessionSender[0].clear();
            c.sessionSender[1].clear();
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
    // A connection found lost (a restarted database, one that is still
    // starting, a connection the database dropped) is opened again, three
    // times at most, after a short pause: the station connection and the
    // server's own each, and once more, for a connection the database
    // drops again while it settles after a restart (seen on a busy machine
    // after an idle restart: the third try found a connection lost). The
    // statement is a read: trying it again changes nothing.
    for (int attempt = 0;; ++attempt) {
        bool lost = false;
        if (runOnce(c, a, source, sql, scope, binds, onRow, error, &lost))
            return true;
        if (!lost || attempt >= 3)
            return false;
        qDebug().noquote() << "station connection lost, opened again:" << *error;
        ZVMariaDb::pauseBeforeRetry(attempt);
    }
}

bool StationSql::runOnce(Connections &c, const ZVStationAccount &a, const QSqlDatabase &source, const QString &sql,
                          const SqlScope &scope, const QVariantList &binds,
                          const std::function<void(const QSqlQuery &)> &onRow, QString *error, bool *lost)
{
    const QString name = scope.all ? c.all : c.scoped;
    QString &sessionSender = c.sessionSender[scope.all ? 1 : 0];
    if (!QSqlDatabase::contains(name) || !QSqlDatabase::database(name, false).isOpen()) {
        // A new connection: a new id, no scope, a session of no sender.
        sessionSender.clear();
        if (!scope.all)
            c.forgetScope();
    }
    QSqlDatabase db = open(name, source, ZVStationViews::slotUser(scope.all ? a.allUser : a.user, c.slot),
                           scope.all ? a.allSchema : a.schema, true, error, lost);
    if (!db.isOpen())
        return false;
    auto fail = [&](const QString &what, const QSqlError &e) {
        *error = what + e.text();
        *lost = isLost(e);
        db.close();
        if (!scope.all)
            c.forgetScope();
        sessionSender.clear();
        return false;
    };
    // Nothing of one sender's statements reaches another's: when the sender
    // changes, the session is reset (warnings, found rows, variables and
    // session settings are gone) and set up again.
    if (!sessionSender.isEmpty() && sessionSender != scope.sender && !ZVMariaDb::isOwnDriver(db)) {
        // A connection of another driver cannot be reset: a new one instead.
        db.close();
        sessionSender.clear();
        if (!scope.all)
            c.forgetScope();
        db = open(name, source, ZVStationViews::slotUser(scope.all ? a.allUser : a.user, c.slot),
                  scope.all ? a.allSchema : a.schema, true, error, lost);
        if (!db.isOpen())
            return false;
    }
    if (!sessionSender.isEmpty() && sessionSender != scope.sender) {
        QString why;
        bool gone = false;
        if (!ZVMariaDb::resetSession(db, &why, &gone) || !prepareSession(db)) {
            *error = QStringLiteral("cannot reset the station session: ") + (why.isEmpty() ? db.lastError().text() : why);
            *lost = gone || isLost(db.lastError());
            db.close();
            if (!scope.all)
                c.forgetScope();
            sessionSender.clear();
            return false;
        }
        if (!scope.all)
            c.forgetScope();
    }
    sessionSender = scope.sender;
    if (!scope.all) {
        // The scope taken last on this connection holds as long as a store
        // access decision does (see SReadCache): no write of this server to
        // the membership tables since, and a few seconds at most.
        SReadCache &memberships = SReadCache::storeAccess();
        const quint64 generation = memberships.generation();
        const bool current = c.scopeSender == scope.sender && c.scopeGeneration == generation
            && c.scopeAge.isValid() && c.scopeAge.elapsed() < SReadCache::kLifetimeMs;
        if (!current) {
            // The same connection: its views stay as chosen until the new
            // scope says otherwise.
            c.scopeSender.clear();
            // The server writes a one-time token for the sender on its own
            // account; the station connection itself hands it to the scope
            // procedure, which writes the scope under that connection's own
            // id, on its own node. A failure closes the connection.
            QSqlDatabase writer = open(c.writer, source, QString(), QString(), false, error);
            if (!writer.isOpen())
                return false;
            const QString token = ZVStationViews::newToken();
            QSqlQuery put = zvPrepared(writer, ZVStationViews::tokenStatement(a.database));
            for (const QVariant &v : ZVStationViews::tokenBinds(token, scope.sender))
                put.addBindValue(v);
            if (!put.exec()) {
                *error = QStringLiteral("cannot write the scope: ") + put.lastError().text();
                *lost = isLost(put.lastError());
                if (*lost) {
                    zvForgetPrepared(writer);
                    writer.close();
                }
                return false;
            }
            // A call that fails (after the driver's own tries of a deadlock)
            // leaves no token behind.
            auto forgetToken = [&] {
                QSqlQuery forget = zvPrepared(writer, ZVStationViews::forgetTokenStatement(a.database));
                forget.addBindValue(token);
                if (!forget.exec())
                    qDebug().noquote() << "cannot remove the scope token of a failed call:" << forget.lastError().text();
            };
            QSqlQuery take(db);
            const bool one = put.next() && put.value(0).toBool();
            put.finish();
            if (!take.prepare(ZVStationViews::setStatement(a.database))) {
                forgetToken();
                return fail(QStringLiteral("cannot set the scope: "), take.lastError());
            }
            take.addBindValue(token);
            if (!take.exec()) {
                forgetToken();
                return fail(QStringLiteral("cannot set the scope: "), take.lastError());
            }
            // A sender of one store reads the views of one store: its scope
            // row is read as a constant (see ZVStationViews).
            const QString schema = ZVStationViews::schemaOf(a, one);
            if (c.scopeSchema != schema) {
                QSqlQuery use(db);
                if (!use.exec(QStringLiteral("USE `%1`").arg(schema)))
                    return fail(QStringLiteral("cannot set the scope: "), use.lastError());
                c.scopeSchema = schema;
            }
            c.scopeSender = scope.sender;
            c.scopeGeneration = generation;
            c.scopeAge.start();
        }
    }
    // The session's transactions are read-only (set when it was opened) and
    // it runs in autocommit: the statement is a read-only transaction of its
    // own, with no round trips to open and close one. No condition of the
    // text is pushed into a view whose rows are gathered first.
    QSqlQuery q(db);
    const QString statement =
        QStringLiteral("SET STATEMENT max_statement_time=%1, optimizer_switch='condition_pushdown_for_derived=off,"
                       "split_materialized=off' FOR ")
            .arg(m_timeLimit)
        + sql;
    bool ok;
    if (binds.isEmpty()) {
        ok = q.exec(statement);
    } else {
        ok = q.prepare(statement);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ok = ok && q.exec();
    }
    if (!ok) {
        *error = q.lastError().text();
        // Lost or broken: opened afresh (and its session set again) next time.
        if (isLost(q.lastError()))
            return fail(QString(), q.lastError());
        return false;
    }
    while (q.next())
        onRow(q);
    return true;
}

namespace {

// Sets up the station accounts on a connection of the configured account;
// `unreachable` when that connection does not open at all.
QString setUpAccount(const QString &configDirectory, const QString &database_name, const QString &user,
                     const QString &password, const QList<ZVStationViews::Subset> &views, ZVStationAccount *account,
                     bool *unreachable)
{
    *unreachable = false;
    QString error;
    // One process at a time: the accounts' credentials file (where processes
    // share a configuration folder), the scope tables, views and accounts.
    const ZVSetUpLock lock(database_name, user, password);
    *account = ZVStationViews::credentials(configDirectory, database_name, &error);
    if (!error.isEmpty())
        return error;
    const QString name = QStringLiteral("station_setup_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase admin;
        openConnection(database_name, name, admin, user, password);
        if (!admin.isOpen())
            *unreachable = true;
        else
            error = ZVStationViews::setUp(admin, *account, views);
        admin.close();
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

const char *kCannotSetUp = "the configured database account cannot set up the account that station-written SQL runs on: ";

} // namespace

QString StationSql::setUp(const QString &configDirectory, const QString &database_name, const QString &user,
                          const QString &password)
{
    ZVStationAccount account;
    bool unreachable = false;
    QList<ZVStationViews::Subset> views;
    {
        QMutexLocker lock(&m_mutex);
        views = m_views;
    }
    const QString error = setUpAccount(configDirectory, database_name, user, password, views, &account, &unreachable);
    if (unreachable) {
        // Nothing runs on a database that does not answer; the accounts are
        // set up once it does, before the first station text runs.
        qWarning() << "the database does not answer: the station database account is set up when it does";
        const QString dir = configDirectory;
        setSetUp([dir, database_name, user, password, views](ZVStationAccount *out) {
            bool down = false;
            const QString why = setUpAccount(dir, database_name, user, password, views, out, &down);
            if (!why.isEmpty())
                qWarning().noquote() << QLatin1String(kCannotSetUp) + why;
            return !down && why.isEmpty();
        });
        return QString();
    }
    if (!error.isEmpty())
        return QLatin1String(kCannotSetUp) + error;
    setAccount(account);
    qDebug().noquote() << "station-written SQL runs as" << account.user << "and" << account.allUser;
    return QString();
}
