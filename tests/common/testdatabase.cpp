/*
 * Gives a test a randomly named database on the MariaDB that the environment variables point to,
 * and a way to lock one of its tables. A shared connection with no database selected creates and
 * drops; a second one, named after the database, runs the test's statements and is opened on
 * demand. Statements are prepared and bound by position, and an error is logged and shows only in
 * the return value. TableLock works on its own thread and connection, steered through three
 * atomics.
 */
#include "testdatabase.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "access/sreadcache.h"
#include <QSqlRecord>
#include <QElapsedTimer>
#include <QThread>
#include <QUuid>

namespace {
QString env(const char *name, const char *fallback)
{
    const QByteArray v = qgetenv(name);
    // A variable set to nothing counts as unset and gives the fallback.
    return v.isEmpty() ? QString::fromLatin1(fallback) : QString::fromLocal8Bit(v);
}

QSqlDatabase addConnection(const QString &name, const QString &database)
{
    // A connection that fails to open is still returned, closed, so statements run on it fail and
    // the next request for it tries again.
    QSqlDatabase db = TestDatabase::connection(name, database);
    if (!db.open())
        qWarning() << "test database: cannot open" << name << db.lastError().text();
    return db;
}
}

// Looks only at the variable and connects to nothing; the 3306 fallback of port() does not count.
bool TestDatabase::available() { return !qgetenv("ZV_TEST_DB_PORT").isEmpty(); }

QSqlDatabase TestDatabase::connection(const QString &name, const QString &database, const QString &options)
{
    // Qt keeps the connection under this name until removeDatabase(), and a second one added under
    // the same name replaces the first.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
    db.setHostName(host());
    db.setPort(port());
    db.setUserName(user());
    db.setPassword(password());
    if (!database.isEmpty())
        db.setDatabaseName(database);
    if (!options.isEmpty())
        db.setConnectOptions(options);
    return db;
}
QString TestDatabase::host() { return env("ZV_TEST_DB_HOST", "127.0.0.1"); }
int TestDatabase::port() { return env("ZV_TEST_DB_PORT", "3306").toInt(); }
QString TestDatabase::user() { return env("ZV_TEST_DB_USER", "root"); }
QString TestDatabase::password() { return env("ZV_TEST_DB_PASSWORD", ""); }

QString TestDatabase::userText()
{
    return user() + QLatin1Char('@') + host() + QLatin1Char(':') + QString::number(port());
}

QSqlDatabase TestDatabase::serverConnection()
{
    const QString name = QStringLiteral("zv_test_server");
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::database(name);
        if (db.isOpen())
            return db;
    }
    return addConnection(name, QString());
}

TestDatabase::TestDatabase(bool create)
{
    // Two halves of eight: sixteen hex characters may all be digits, and a
    // run of that many reads as a card number to the log's mask, which then
    // hides the name in the lines a test looks for.
    const QString hex = QUuid::createUuid().toString(QUuid::Id128);
    // Id128 gives 32 hex digits without dashes, of which 16 are used: 0123456789abcdef... becomes
    // zvt_01234567_89abcdef.
    m_name = QStringLiteral("zvt_") + hex.left(8) + QLatin1Char('_') + hex.mid(8, 8);
    m_connection = QStringLiteral("zv_test_") + m_name;
    if (create) {
        QSqlQuery q(serverConnection());
        if (!q.exec(QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8 COLLATE utf8_general_ci").arg(m_name)))
            qWarning() << "test database: create failed" << q.lastError().text();
    }
}

TestDatabase::~TestDatabase()
{
    if (QSqlDatabase::contains(m_connection)) {
        {
            // False keeps Qt from opening the connection just to close it. The inner block ends
            // this handle before removeDatabase(), which warns about a connection still in use.
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
    // IF EXISTS also covers an object made with `create` false whose database never came to be.
    QSqlQuery q(serverConnection());
    q.exec(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(m_name));
}

QSqlDatabase TestDatabase::db()
{
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase db = QSqlDatabase::database(m_connection);
        if (db.isOpen())
            return db;
    }
    return addConnection(m_connection, m_name);
}

bool TestDatabase::exec(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(db());
    // The number of binds has to match the question marks in the statement.
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "test database:" << sql << q.lastError().text();
        return false;
    }
    // The fixture's rows stand for rows the server wrote itself: its kept
    // look-ups of those tables go, as after a write of its own.
    if (!q.isSelect())
        SReadCache::noteWrite(sql.toUtf8());
    return true;
}

QVariant TestDatabase::scalar(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(db());
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "test database:" << sql << q.lastError().text();
        return QVariant();
    }
    // An invalid variant means either an error or no row.
    return q.next() ? q.value(0) : QVariant();
}

QList<QVariantMap> TestDatabase::rows(const QString &sql, const QVariantList &binds)
{
    QList<QVariantMap> out;
    QSqlQuery q(db());
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "test database:" << sql << q.lastError().text();
        return out;
    }
    while (q.next()) {
        QVariantMap row;
        const QSqlRecord rec = q.record();
        // Keyed by column name, so of two columns with the same name the later one wins; a join
        // needs aliases.
        for (int i = 0; i < rec.count(); ++i)
            row.insert(rec.fieldName(i), rec.value(i));
        out << row;
    }
    return out;
}

int TestDatabase::count(const QString &table, const QString &where, const QVariantList &binds)
{
    QString sql = QStringLiteral("SELECT COUNT(*) FROM `%1`").arg(table);
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    // `where` is pasted in as text with its values in `binds`: "store=?" ends the statement with
    // WHERE store=?. A failed query counts as 0.
    return scalar(sql, binds).toInt();
}

TableLock::TableLock(const QString &database, const QString &table, int ms)
{
    const QString connection = QStringLiteral("zv_table_lock_") + QUuid::createUuid().toString(QUuid::Id128);
    // The connection is made inside the thread because Qt allows its use only in the thread that
    // created it.
    m_thread = std::thread([this, database, table, ms, connection] {
        {
            QSqlDatabase db = TestDatabase::connection(connection, database);
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("LOCK TABLES %1 WRITE").arg(table))) {
                    // The phase is set before m_tried, so waitLocked() cannot see the attempt
                    // finished and still read phase 0.
                    m_phase = 1;
                    m_tried = true;
                    QElapsedTimer held;
                    held.start();
                    while (!m_release.load() && held.elapsed() < ms)
                        QThread::msleep(2);
                    q.exec(QStringLiteral("UNLOCK TABLES"));
                }
            }
            // Reached after a failed open or lock as well, so neither waiting method hangs on a
            // lock that never came.
            m_phase = 2;
            m_tried = true;
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    });
}

TableLock::~TableLock()
{
    m_release = true;
    // The thread uses this object's members, and destroying a std::thread that has not been joined
    // ends the process.
    m_thread.join();
}

void TableLock::release()
{
    m_release = true;
    // Phase 2 is set after UNLOCK TABLES has run, so the lock is gone on return.
    while (!m_tried.load() || m_phase.load() != 2)
        QThread::msleep(2);
}

bool TableLock::waitLocked()
{
    QElapsedTimer t;
    t.start();
    // Polls every 5 ms for up to 10 s. The lock's own time must be well above that interval, or it
    // may be over before it is seen and the result is false.
    while (!m_tried.load() && t.elapsed() < 10000)
        QThread::msleep(5);
    return locked();
}
