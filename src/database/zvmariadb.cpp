#include "database/zvmariadb.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverCreator>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QStringList>
#include <QScopeGuard>
#include <QThread>
#include <QTime>
#include <QVariant>
#include <QVector>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <vector>

namespace {
// Statements prepared on the server by this process and not yet closed: the
// server counts every session's statements against one limit of its own
// (max_prepared_stmt_count), so the process keeps a bound on what it holds.
std::atomic<int> g_openStatements{0};

void closeStatement(MYSQL_STMT *stmt)
{
    if (!stmt)
        return;
    mysql_stmt_close(stmt);
    g_openStatements.fetch_sub(1, std::memory_order_relaxed);
}
} // namespace

namespace {

const char kName[] = "ZVMARIADB";
// The driver's text of a write refused with the rest of its request's
// writes (WorkMode::Refused; see ZVMariaDb::isRequestRefusal).
const char kRequestRefused[] = "ZVMARIADB: The request is not stored";

std::atomic<bool (*)(const QByteArray &)> g_written{nullptr};
std::atomic<void (*)()> g_settled{nullptr};

class Driver;

// A statement that the server turned down for a deadlock, or (on a replicated cluster) because a write certified on
// another node conflicts with it, had no effect. When it ran on its own, in
// autocommit and outside any transaction, running it again is safe: it is
// retried a few times after a short pause. Inside a transaction the failure
// may have rolled back the statements before it, so it is left to the caller.
constexpr int kStatementTries = ZVMariaDb::kTries;

// A lock wait past its time is not tried again: the statement has waited
// the session's whole lock wait already, and would wait it again.
bool isRetriable(unsigned int err)
{
    return err == ER_LOCK_DEADLOCK;
}

// Statements of this thread that gave up waiting for a lock (or for a
// database that stopped answering), since the caller last asked.
thread_local int t_gaveUp = 0;

// See ZVMariaDb::setStatementGate.
thread_local std::function<bool()> t_gate;
thread_local const QSqlDriver *t_writer = nullptr;
thread_local ZVMariaDb::Confirmation t_confirmation;

// Statements this thread sent to the database (see ZVMariaDb::statementsSent).
thread_local quint64 t_sent = 0;

// The calling thread's request work (see ZVMariaDb::beginRequestWork).
struct Work
{
    bool on = false;
    ZVMariaDb::WorkMode mode = ZVMariaDb::WorkMode::Together;
    QString refusal;     // WorkMode::Refused: why its writes fail
    bool open = false;   // its transaction is open on the database
    int depth = 0;       // transactions of its own that the code began in it and has not ended
    QVector<bool> savepointAt; // by depth - 1: that one began at a savepoint
    // The transaction was lost before its end: what the work comes to,
    // and why (see ZVMariaDb::WorkEnd).
    ZVMariaDb::WorkEnd lost = ZVMariaDb::WorkEnd::Stored;
    QSqlError lostWhy;
    bool calledOut = false; // stored part-way: what followed may have gone ahead
};
thread_local Work t_work;

// The texts are looked at for every statement a request runs: without a
// copy of them (an upper-case copy of a long statement cost more than the
// rest of its bookkeeping).
char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether `text`, past its leading white space, begins with `word` (upper
// case) in any letter case.
bool beginsWith(const QByteArray &text, const char *word)
{
    const char *d = text.constData();
    const int n = text.size();
    int i = 0;
    while (i < n && isSpace(d[i]))
        ++i;
    for (; *word; ++word, ++i)
        if (i >= n || asciiUpper(d[i]) != *word)
            return false;
    return true;
}

// Whether `text` holds `word` (upper case) in any letter case.
bool holdsNoCase(const QByteArray &text, const char *word)
{
    const char *d = text.constData();
    const int n = text.size();
    const int w = int(qstrlen(word));
    for (int i = 0; i + w <= n; ++i) {
        int k = 0;
        while (k < w && asciiUpper(d[i + k]) == word[k])
            ++k;
        if (k == w)
            return true;
    }
    return false;
}

// A statement that changes rows, by its first word.
bool isWriteText(const QByteArray &text)
{
    return beginsWith(text, "INSERT") || beginsWith(text, "UPDATE") || beginsWith(text, "DELETE")
        || beginsWith(text, "REPLACE");
}

bool gaveUpWaiting(unsigned int err)
{
    return err == ER_LOCK_WAIT_TIMEOUT || err == CR_SERVER_LOST
        || err == CR_SERVER_GONE_ERROR;
}

// A statement that can leave nothing open behind it: a read that locks no
// rows (or a setting). Any other statement run where autocommit is off
// and no transaction was begun is committed right after it (see
// Driver::endsAlone).
bool isPlainRead(const QByteArray &text)
{
    if (!(beginsWith(text, "SELECT") || beginsWith(text, "SHOW") || beginsWith(text, "WITH")
          || beginsWith(text, "DESC") || beginsWith(text, "EXPLAIN") || beginsWith(text, "SET")
          || beginsWith(text, "DO ") || beginsWith(text, "(")))
        return false;
    // A locking read names FOR UPDATE, FOR SHARE or LOCK IN SHARE MODE:
    // looked at closely only where FOR or LOCK stands at all.
    if (!holdsNoCase(text, "FOR") && !holdsNoCase(text, "LOCK"))
        return true;
    const QByteArray all = text.toUpper().simplified();
    return !all.contains("FOR UPDATE") && !all.contains("LOCK IN SHARE MODE") && !all.contains("FOR SHARE");
}

// A setting of the next transaction, refused while one is open.
bool setsNextTransaction(const QByteArray &text)
{
    return text.trimmed().left(20).toUpper().simplified().startsWith("SET TRANSACTION");
}

// 5, 10, 20 ms and a random part of as much again, so that two writers that
// collided do not meet again at once.
void pauseBeforeRetry(int attempt, unsigned int err)
{
    qDebug() << "ZVMARIADB: statement failed with" << err << "- running it again, try" << attempt + 1 << "of"
             << kStatementTries;
    ZVMariaDb::pauseBeforeRetry(attempt);
}

bool isBlobType(enum_field_types t)
{
    return t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB || t == MYSQL_TYPE_LONG_BLOB
        || t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_GEOMETRY || t == MYSQL_TYPE_JSON;
}

bool isDateType(enum_field_types t)
{
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}

// The value type a column is answered with (as Qt's MySQL driver does).
QVariant::Type valueType(enum_field_types t, unsigned int flags)
{
    const bool isUnsigned = flags & UNSIGNED_FLAG;
    switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
        return isUnsigned ? QVariant::UInt : QVariant::Int;
    case MYSQL_TYPE_YEAR:
        return QVariant::Int;
    case MYSQL_TYPE_LONGLONG:
        return isUnsigned ? QVariant::ULongLong : QVariant::LongLong;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
        return QVariant::Double;
    case MYSQL_TYPE_DATE:
        return QVariant::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return QVariant::DateTime;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_GEOMETRY:
        return (flags & BINARY_FLAG) ? QVariant::ByteArray : QVariant::String;
    default:
        // TIME (its range exceeds a day), ENUM, SET, BIT, JSON: text.
        return QVariant::String;
    }
}

bool isIntegerType(QVariant::Type t)
{
    return t == QVariant::Int || t == QVariant::UInt || t == QVariant::LongLong || t == QVariant::ULongLong;
}

QSqlError makeError(const QString &what, QSqlError::ErrorType type, const char *message, unsigned int code)
{
    if (gaveUpWaiting(code))
        ++t_gaveUp;
    return QSqlError(QLatin1String("ZVMARIADB: ") + what, QString::fromUtf8(message), type,
                     code ? QString::number(code) : QString());
}

// One column of a result: its description and, for prepared statements, the
// buffer the client library fills on each fetch.
struct Column {
    QString name;
    QString table;
    enum_field_types myType = MYSQL_TYPE_NULL;
    unsigned int flags = 0;
    unsigned long length = 0;
    unsigned int decimals = 0;
    QVariant::Type type = QVariant::String;
    // prepared statements only
    QByteArray buffer;
    MYSQL_TIME time;
    long long integer = 0;
    double real = 0;
    float realF = 0;
    unsigned long fetched = 0;
    my_bool null = 0;
    my_bool truncated = 0;
};

// Text of a column value into the value type, as Qt's MySQL driver reads it.
QVariant fromText(QVariant::Type type, const char *data, unsigned long length, QSql::NumericalPrecisionPolicy policy)
{
    if (type == QVariant::ByteArray)
        return QVariant(QByteArray(data, int(length)));
    QString val = QString::fromUtf8(data, int(length));
    switch (type) {
    case QVariant::LongLong:
        return QVariant(val.toLongLong());
    case QVariant::ULongLong:
        return QVariant(val.toULongLong());
    case QVariant::Int:
        return QVariant(val.toInt());
    case QVariant::UInt:
        return QVariant(val.toUInt());
    case QVariant::Double: {
        const double d = val.toDouble();
        switch (policy) {
        case QSql::LowPrecisionInt32:
            return QVariant(QVariant(d).toInt());
        case QSql::LowPrecisionInt64:
            return QVariant(QVariant(d).toLongLong());
        case QSql::LowPrecisionDouble:
            return QVariant(d);
        default:
            return QVariant(val);
        }
    }
    case QVariant::Date:
        return val.isEmpty() ? QVariant(QDate()) : QVariant(QDate::fromString(val, Qt::ISODate));
    case QVariant::DateTime:
        if (val.isEmpty())
            return QVariant(QDateTime());
        if (val.length() == 14) // yyyyMMddhhmmss
            val.insert(4, QLatin1Char('-')).insert(7, QLatin1Char('-')).insert(10, QLatin1Char('T'))
                .insert(13, QLatin1Char(':')).insert(16, QLatin1Char(':'));
        return QVariant(QDateTime::fromString(val, Qt::ISODate));
    default:
        return QVariant(val);
    }
}

// What a call to the server does to a transaction: a statement runs inside
// the open one (if any); the others begin or end one.
enum class Step { Statement, Begin, Commit, Rollback };

// The kind of a statement's text, for the same rules.
Step stepOf(const QByteArray &text)
{
    const QByteArray t = text.trimmed().left(20).toUpper().simplified();
    if (t.startsWith("COMMIT"))
        return Step::Commit;
    if (t.startsWith("ROLLBACK") && !t.startsWith("ROLLBACK TO"))
        return Step::Rollback;
    if (t.startsWith("START TRANSACTION") || t == "BEGIN" || t.startsWith("BEGIN WORK"))
        return Step::Begin;
    return Step::Statement;
}

// An error of this side (the client library's, 2000 to 2999) rather than
// the server's: the connection lost, an answer read only in part, memory.
bool isClientError(unsigned int err)
{
    return err >= CR_MIN_ERROR && err <= CR_MAX_ERROR;
}

// A failure of this side that may have left the session gone: whether the
// statement ran is not known.
bool lostHere(const QSqlError &error)
{
    bool known = false;
    const unsigned int err = error.nativeErrorCode().toUInt(&known);
    return known && isClientError(err);
}

// The transactions this process has confirmed so far: each confirmation
// names its transaction by the next number (see ZVMariaDb::Confirmation).
std::atomic<quint64> g_works{0};
// How long a transaction whose commit went unanswered is asked about at
// least while the database does not answer, before it is answered as not
// known (see Driver::lostCommit).
constexpr qint64 kCommitKnownWithinMs = 10000;
// The longest one connection made for that question waits to connect.
constexpr unsigned int kReadBackConnectSeconds = 2;

bool isConnected(MYSQL *mysql)
{
    return mysql && mysql_get_socket(mysql) != MARIADB_INVALID_SOCKET;
}

// Whether the server closed an idle connection (restarted, killed the
// session, or ended it after its idle time), seen without waiting and
// without sending anything.
bool closedByServer(MYSQL *mysql)
{
    const my_socket fd = mysql_get_socket(mysql);
    if (fd == MARIADB_INVALID_SOCKET)
        return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
        return true;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Lets go of the rows a statement stored (client side only: no round trip).
// The client library frees them only while a row is left to fetch: a
// result read to its end would stay with the statement until it runs again
// or is closed, and a kept statement (see Driver::keepStatement and
// zvPrepared) would hold its largest result for good. Rewinding to the
// first row first makes it let go of them.
void freeStoredRows(MYSQL_STMT *stmt)
{
    if (mysql_stmt_num_rows(stmt) > 0)
        mysql_stmt_data_seek(stmt, 0);
    mysql_stmt_free_result(stmt);
}

QSqlError goneError(const QString &what, QSqlError::ErrorType type, const QString &why)
{
    return QSqlError(QLatin1String("ZVMARIADB: ") + what, why, type, QString::number(CR_SERVER_GONE_ERROR));
}

class Result : public QSqlResult
{
public:
    explicit Result(const Driver *driver);
    ~Result() override { release(); }

protected:
    QVariant handle() const override { return QVariant(); }
    bool reset(const QString &query) override;
    bool prepare(const QString &query) override;
    bool exec() override;
    bool resetOnce(const QString &query);
    bool execOnce();
    // Runs a write in a transaction of its own, confirmed before its COMMIT.
    template <typename Run>
    bool confirmedAlone(Run run);
    bool fetch(int i) override;
    bool fetchFirst() override;
    bool fetchLast() override;
    bool fetchNext() override;
    QVariant data(int i) override;
    bool isNull(int i) override;
    int size() override;
    int numRowsAffected() override;
    QVariant lastInsertId() const override;
    QSqlRecord record() const override;
    void detachFromResultSet() override { freeRows(); }

private:
    Driver *owner() const;
    MYSQL *connection() const;
    void release();
    void freeRows();
    void readColumns(MYSQL_RES *meta);
    bool bindResultColumns();
    bool fetchPreparedRow();
    bool statementFailed(const QString &what);
    bool admit(Step step);
    bool failedWhileRunning(const QString &what);
    bool prepareOn(MYSQL *mysql, bool reuse);
    bool columnsChanged() const;
    // A statement committed alone whose COMMIT the database refused for a
    // conflict it asks to be retried (on a replicated cluster, the
    // certification): nothing of it is stored, and it runs again, as it
    // would have in autocommit.
    bool retryAlone(const QSqlError &refused)
    {
        if (!ZVMariaDb::isRetriable(refused) || ++m_aloneTries >= kStatementTries)
            return false;
        pauseBeforeRetry(m_aloneTries, refused.nativeErrorCode().toUInt());
        return true;
    }
    int m_aloneTries = 0;

    bool m_prepared = false;
    MYSQL_STMT *m_stmt = nullptr;
    MYSQL *m_owner = nullptr; // the connection the statement was prepared on
    QByteArray m_text;
    MYSQL_RES *m_meta = nullptr; // prepared: the result's column descriptions
    MYSQL_RES *m_rows = nullptr; // text queries: the stored rows
    MYSQL_ROW m_row = nullptr;
    unsigned long *m_lengths = nullptr;
    QVector<Column> m_columns;
    std::vector<MYSQL_BIND> m_resultBinds;
    qint64 m_affected = -1;
    quint64 m_insertId = 0;
    // Of the prepared text, found once: whether it changes rows, and
    // whether the change watch wants to see it (-1: not known yet).
    qint8 m_write = -1;
    qint8 m_watched = -1;
    qint8 m_plainRead = -1;
    bool writesRows()
    {
        if (m_write < 0)
            m_write = isWriteText(m_text) ? 1 : 0;
        return m_write == 1;
    }
};

class Driver;
// The sessions of each group (see ZVMariaDb::setSessionGroup): the drivers
// open now, and the groups whose sessions were ended.
QMutex g_groupsLock;
QSet<Driver *> g_drivers;
QSet<QString> g_endedGroups;
// The groups (their first part) a step of a stop found waiting for the
// database past its bound (see SessionsDeadline).
QSet<QString> g_silentGroups;
// The group of the connections the thread opens (see setThreadSessionGroup).
thread_local QString t_threadGroup;

// Whether `group` was ended: itself, or a group it is part of ("run/logins"
// is part of "run"). Under g_groupsLock.
bool groupEnded(const QString &group)
{
    for (int end = group.size(); end > 0; end = group.lastIndexOf(QLatin1Char('/'), end - 1)) {
        if (g_endedGroups.contains(group.left(end)))
            return true;
    }
    return false;
}

// Whether a connection of `member` belongs to `group` (is it, or part of it).
bool inGroup(const QString &member, const QString &group)
{
    return !group.isEmpty()
        && (member == group || (member.startsWith(group) && member.at(group.size()) == QLatin1Char('/')));
}

class Driver : public QSqlDriver
{
public:
    explicit Driver(QObject *parent = nullptr) : QSqlDriver(parent)
    {
        QMutexLocker lock(&g_groupsLock);
        g_drivers.insert(this);
    }
    ~Driver() override
    {
        close();
        QMutexLocker lock(&g_groupsLock);
        g_drivers.remove(this);
    }

    // The group of the connection's sessions (empty: none), and the socket
    // of its present session (-1: none); both under g_groupsLock.
    QString m_group;
    int m_socket = -1;
    bool ended() const
    {
        QMutexLocker lock(&g_groupsLock);
        return groupEnded(m_group);
    }
    // The session's socket, to be shut down when its group is ended (at
    // once, when it has been already).
    void sessionMade(MYSQL *m)
    {
        QMutexLocker lock(&g_groupsLock);
        m_socket = int(mysql_get_socket(m));
        if (groupEnded(m_group) && m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }
    // Closes a session (never shut down once its socket may be another's).
    void closeSession(MYSQL *m)
    {
        {
            QMutexLocker lock(&g_groupsLock);
            m_socket = -1;
        }
        mysql_close(m);
    }

    // The connection; null while the driver is open but its session was
    // given up (see ready()).
    MYSQL *mysql = nullptr;

    bool hasFeature(DriverFeature f) const override
    {
        switch (f) {
        case Transactions:
        case QuerySize:
        case BLOB:
        case Unicode:
        case PreparedQueries:
        case PositionalPlaceholders:
        case LastInsertId:
        case LowPrecisionNumbers:
            return true;
        default:
            return false;
        }
    }

    bool open(const QString &db, const QString &user, const QString &password, const QString &host, int port,
              const QString &options) override
    {
        if (isOpen())
            close();
        m_settings = Settings();
        for (const QString &option : options.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString opt = option.trimmed();
            const int eq = opt.indexOf(QLatin1Char('='));
            const QString key = (eq < 0 ? opt : opt.left(eq)).trimmed();
            const QString value = eq < 0 ? QStringLiteral("1") : opt.mid(eq + 1).trimmed();
            const bool on = value == QLatin1String("1") || value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0;
            if (key == QLatin1String("MYSQL_OPT_RECONNECT")) {
                m_settings.reconnect = on;
            } else if (key == QLatin1String("ZV_IMPLICIT_TRANSACTIONS")) {
                m_settings.implicitTransactions = on;
            } else if (key == QLatin1String("ZV_SESSION_GROUP")) {
                QMutexLocker lock(&g_groupsLock);
                m_group = value;
            } else if (key == QLatin1String("MYSQL_OPT_CONNECT_TIMEOUT")) {
                m_settings.connectTimeout = value.toUInt();
            } else if (key == QLatin1String("MYSQL_OPT_READ_TIMEOUT")) {
                m_settings.readTimeout = value.toUInt();
            } else if (key == QLatin1String("MYSQL_OPT_WRITE_TIMEOUT")) {
                m_settings.writeTimeout = value.toUInt();
            } else if (key == QLatin1String("MYSQL_INIT_COMMAND")) {
                // Run on every connect, a reconnect included.
                m_settings.initCommand = value.toUtf8();
            } else if (key == QLatin1String("UNIX_SOCKET")) {
                m_settings.socket = value.toUtf8();
            } else if (key == QLatin1String("CLIENT_FOUND_ROWS")) {
                if (on)
                    m_settings.flags |= CLIENT_FOUND_ROWS;
            } else {
                qWarning("ZVMARIADB: unknown connect option '%s'", qPrintable(key));
            }
        }
        if (!t_threadGroup.isEmpty()) {
            QMutexLocker lock(&g_groupsLock);
            if (m_group.isEmpty())
                m_group = t_threadGroup;
        }
        m_settings.host = host.toUtf8();
        m_settings.user = user.toUtf8();
        m_settings.password = password.toUtf8();
        m_settings.database = db.toUtf8();
        m_settings.port = port > 0 ? unsigned(port) : 0u;
        QSqlError error;
        mysql = connectSession(&error);
        if (!mysql) {
            setLastError(error);
            setOpenError(true);
            return false;
        }
        setOpen(true);
        setOpenError(false);
        return true;
    }

    // Prepared statements that no query uses any more, by statement text. A
    // handler that prepares its query afresh for each request takes the
    // statement from here instead of preparing it again on the server.
    MYSQL_STMT *takeStatement(const QByteArray &text)
    {
        // The one kept last of that text first.
        for (int i = m_idle.size() - 1; i >= 0; --i) {
            if (m_idle.at(i).text != text)
                continue;
            MYSQL_STMT *stmt = m_idle.takeAt(i).stmt;
            if (stmt->mysql == mysql && mysql && stmt->state != MYSQL_STMT_INITTED)
                return stmt;
            closeStatement(stmt);
        }
        return nullptr;
    }

    // Keeps a statement for the next query of its text. Texts that carry
    // their own values (a station's search of one order, a report over a
    // time range) come once each: past the bound, the statement kept
    // longest ago goes, so they do not fill the connection for good and the
    // texts in use stay. A text with a long list of marks (a report's read
    // of every order of its period) is closed at once: the client keeps
    // memory for each mark, and the next such text has a list of another
    // length, so kept ones would only grow with the day's orders.
    void keepStatement(const QByteArray &text, MYSQL_STMT *stmt)
    {
        freeStoredRows(stmt);
        if (!mysql || stmt->mysql != mysql || stmt->state == MYSQL_STMT_INITTED
            || mysql_stmt_param_count(stmt) > kMaxIdleMarks) {
            closeStatement(stmt);
            return;
        }
        if (m_idle.size() >= kMaxIdle)
            closeStatement(m_idle.takeFirst().stmt);
        m_idle.append(Idle{text, stmt});
    }

    void close() override
    {
        settle();
        if (mysql) {
            closeSession(mysql);
            mysql = nullptr;
        }
        // Gone with the session; this only frees them.
        dropIdle();
        transition(Event::Closed);
        if (isOpen()) {
            setOpen(false);
            setOpenError(false);
        }
    }

    QSqlResult *createResult() const override { return new Result(this); }

    QVariant handle() const override { return QVariant(); }

    bool beginTransaction() override
    {
        return transactionStep(Step::Begin, "START TRANSACTION", "Unable to begin transaction");
    }
    bool commitTransaction() override
    {
        return transactionStep(Step::Commit, "COMMIT", "Unable to commit transaction");
    }
    bool rollbackTransaction() override
    {
        return transactionStep(Step::Rollback, "ROLLBACK", "Unable to roll back transaction");
    }

    bool transactionStep(Step step, const char *statement, const char *what)
    {
        if (inWork()) {
            QSqlError error;
            switch (workStep(step, statement, false, &error)) {
            case WorkStep::Done:
                return true;
            case WorkStep::Refused:
                setLastError(error);
                return false;
            case WorkStep::Run:
                break;
            }
        }
        const bool ok = simple(step, statement, what);
        if (step != Step::Begin)
            settle();
        return ok;
    }

    // Before each call to the server: true when `step` may go ahead, with a
    // live session (see transition() for what each step may do in each
    // state). A session given up is replaced by a new one (with
    // MYSQL_OPT_RECONNECT), never silently inside a transaction.
    bool ready(Step step, QSqlError *error)
    {
        const QString what = step == Step::Commit ? QStringLiteral("Unable to commit transaction")
            : step == Step::Rollback             ? QStringLiteral("Unable to roll back transaction")
            : step == Step::Begin                ? QStringLiteral("Unable to begin transaction")
                                                 : QStringLiteral("Unable to execute statement");
        const QSqlError::ErrorType type = step == Step::Statement ? QSqlError::StatementError
                                                                  : QSqlError::TransactionError;
        if (!isOpen() || isOpenError()) {
            *error = goneError(what, QSqlError::ConnectionError, QStringLiteral("the connection is closed"));
            return false;
        }
        // Lost before this call (closed by the server while idle, or by a
        // call that nothing watched): nothing of this call was sent, and a
        // transaction open then is lost, whatever this call is. A statement
        // inside an open transaction goes without the look: were the
        // session closed since the transaction's last call, the statement's
        // own call finds it, with the same end (the transaction is lost,
        // and the library never reconnects by itself); its end (COMMIT,
        // ROLLBACK) still looks first, so that a COMMIT never goes out on a
        // session known to be gone.
        if (mysql && !(step == Step::Statement && m_tx == Tx::Open) && closedByServer(mysql))
            giveUp(Event::FoundLost);
        if (m_tx == Tx::Lost) {
            const QString lost = QStringLiteral("the connection to the database was lost inside a transaction: "
                                                "the transaction is gone");
            if (step == Step::Statement) {
                *error = goneError(what, type, lost + QStringLiteral(", and nothing more of it runs until it is ended"));
                return false;
            }
            if (step == Step::Begin)
                qWarning("ZVMARIADB: a transaction lost with its connection was never ended");
            transition(Event::EndedLost);
            if (step == Step::Commit) {
                *error = goneError(what, type, lost + QStringLiteral(", nothing of it was committed"));
                m_commitFailed = CommitFailed::NotStored;
                return false;
            }
        }
        if (step != Step::Rollback && !m_resolving && t_gate && !t_gate()) {
            *error = QSqlError(QStringLiteral("ZVMARIADB: ") + what,
                               QStringLiteral("this process no longer knows that it holds the stores of the request: "
                                              "nothing more of it is written"),
                               type);
            // A transaction whose COMMIT is refused ends here, with nothing
            // of it stored.
            if (step == Step::Commit) {
                m_commitFailed = CommitFailed::Gate;
                abandon();
            }
            return false;
        }
        if (!mysql) {
            if (!m_settings.reconnect) {
                *error = goneError(what, QSqlError::ConnectionError, QStringLiteral("the connection to the database is lost"));
                return false;
            }
            mysql = connectSession(error);
            if (!mysql)
                return false;
        }
        return true;
    }

    // A write outside a transaction that runs inside one of its own, to be
    // confirmed before its COMMIT (see ZVMariaDb::setStatementGate).
    bool confirmsAlone(bool write) const
    {
        return write && t_confirmation.confirm && t_writer == this && (m_tx == Tx::Idle || m_tx == Tx::Reads)
            && !workOpen() && !m_confirming;
    }

    // After each call to the server that ready() let go ahead. A session
    // that the call left unusable (lost, or an answer read only in part:
    // `outOfStep`) is given up.
    void afterCall(Step step, bool outOfStep = false)
    {
        if (!mysql)
            return;
        if (outOfStep || !isConnected(mysql))
            giveUp(Event::CallLost, step);
        else
            transition(Event::Answered, step);
    }

    // Whether autocommit is off on this session (see
    // ZVMariaDb::endOpenRead).
    bool implicitMode() const { return mysql && !(mysql->server_status & SERVER_STATUS_AUTOCOMMIT); }

    // The request's work has begun its transaction on this connection (its
    // first write is about to run, or ran).
    bool workOpen() const { return inWork() && t_work.open; }

    // Whether a statement about to run stands alone: what a deadlock rolls
    // back is that statement (and, without autocommit, reads before it),
    // so it may run again by itself.
    bool runsAlone() const
    {
        if (!mysql)
            return false;
        if (mysql->server_status & SERVER_STATUS_AUTOCOMMIT)
            return !(mysql->server_status & SERVER_STATUS_IN_TRANS);
        return m_tx != Tx::Open && !workOpen();
    }

    // Without autocommit, a statement that ran outside any transaction
    // begun for it: unless it is a plain read (isPlainRead), it is
    // committed now, as it would have been by itself.
    bool endsAlone() const
    {
        return implicitMode() && (mysql->server_status & SERVER_STATUS_IN_TRANS) && m_tx == Tx::Reads;
    }

    // Commits what such a statement did. Refused (the statement gate
    // closed meanwhile, the session lost), its transaction is rolled back:
    // nothing of the statement is stored, and `*error` says why.
    bool commitAlone(QSqlError *error)
    {
        if (send(Step::Commit, "COMMIT", QStringLiteral("Unable to commit the statement"), error)) {
            settle();
            return true;
        }
        if (mysql && (mysql->server_status & SERVER_STATUS_IN_TRANS)) {
            QSqlError ignored;
            send(Step::Rollback, "ROLLBACK", QStringLiteral("Unable to roll back transaction"), &ignored);
        }
        settle();
        return false;
    }

    // Ends the reads' transaction left open without autocommit (see
    // afterCall), when open for at least `olderThanMs` (0: whenever open).
    void endOpenRead(qint64 olderThanMs)
    {
        if (m_tx != Tx::Reads || !mysql || workOpen() || m_confirming)
            return;
        if (olderThanMs > 0 && m_readsSince.elapsed() < olderThanMs)
            return;
        QSqlError ignored;
        // Nothing was written in it: a write there is committed at once.
        if (m_wrote)
            send(Step::Commit, "COMMIT", QStringLiteral("Unable to commit transaction"), &ignored);
        else
            send(Step::Rollback, "ROLLBACK", QStringLiteral("Unable to roll back transaction"), &ignored);
        settle();
    }

    // A setting of the next transaction is refused inside one: the reads'
    // transaction ends first.
    void beforeStatement(const QByteArray &text)
    {
        if (m_tx == Tx::Reads && !workOpen() && setsNextTransaction(text))
            endOpenRead(0);
    }

    // A statement that returned no rows ran on this connection (see
    // ZVMariaDb::setChangeWatch).
    // `write`: the text changes rows; `*watched`, where given, keeps
    // whether the watch wants to see the text (a prepared statement's is
    // asked once: it answers the same for the same text).
    void wrote(const QByteArray &text, bool write, qint8 *watched = nullptr)
    {
        if (write && mysql && (mysql->server_status & SERVER_STATUS_IN_TRANS))
            m_wrote = true;
        auto written = g_written.load(std::memory_order_acquire);
        if (!written)
            return;
        if (m_unsettled && isTransactionEnd(text)) {
            settle();
            return;
        }
        if (watched && *watched == 0)
            return;
        const bool seen = written(text);
        if (watched)
            *watched = seen ? 1 : 0;
        if (seen)
            m_unsettled = true;
    }

    QString escapeIdentifier(const QString &identifier, IdentifierType) const override
    {
        if (identifier.size() > 1 && identifier.startsWith(QLatin1Char('`')) && identifier.endsWith(QLatin1Char('`')))
            return identifier;
        QString id = identifier;
        id.replace(QLatin1Char('`'), QLatin1String("``"));
        return QLatin1Char('`') + id + QLatin1Char('`');
    }

    QStringList tables(QSql::TableType type) const override
    {
        QStringList out;
        if (!isOpen())
            return out;
        QStringList kinds;
        if (type & QSql::Tables)
            kinds << QStringLiteral("BASE TABLE");
        if (type & QSql::Views)
            kinds << QStringLiteral("VIEW");
        if (kinds.isEmpty())
            return out;
        QSqlQuery q(createResult());
        q.prepare(QStringLiteral("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"));
        if (!q.exec())
            return out;
        while (q.next())
            if (kinds.contains(q.value(1).toString()))
                out << q.value(0).toString();
        return out;
    }

    QSqlRecord record(const QString &table) const override
    {
        if (!isOpen())
            return QSqlRecord();
        QSqlQuery q(createResult());
        q.exec(QStringLiteral("SELECT * FROM ") + escapeIdentifier(table, TableName) + QStringLiteral(" LIMIT 0"));
        return q.record();
    }

private:
    static constexpr int kMaxIdle = 32;
    static constexpr unsigned long kMaxIdleMarks = 64;
    // A watched write ran since the last commit or rollback.
    bool m_unsettled = false;

    // ---- The session's transaction ----
    //
    // One value says where the session stands between two calls to the
    // server, and transition() is the one place that changes it. What each
    // step does in each state (ready() admits the step, transition() takes
    // its outcome):
    //
    //   state | a statement          | BEGIN       | COMMIT               | ROLLBACK
    //   ------+----------------------+-------------+----------------------+-----------
    //   Idle  | runs alone           | runs: Open  | runs                 | runs
    //   Reads | runs (joins them)    | runs: Open  | runs: Idle           | runs: Idle
    //   Open  | runs inside          | runs: Open  | confirmed, runs: Idle| runs: Idle
    //   Lost  | fails, stays Lost    | Idle, runs  | fails: Idle          | Idle, runs
    //
    // The server's answer to a call decides the state after it: Idle where
    // no transaction is open, Open where one was begun on purpose (a BEGIN,
    // a request's first write) or was Open before, Reads else (reads
    // without autocommit). A call that loses its session leaves Lost where
    // a statement of an Open transaction lost it; a BEGIN, COMMIT or
    // ROLLBACK that loses it leaves Idle, since it ends the transaction
    // either way and says so itself (the confirmation that runs inside a
    // COMMIT is a statement: where it loses the session, the COMMIT fails,
    // and ends the Lost transaction as a COMMIT in Lost does). A session
    // found closed between calls leaves Lost where one was Open; a new
    // session starts Idle, unless a Lost transaction waits for its end.
    enum class Tx {
        Idle,  // none open
        Reads, // without autocommit: reads left one open that nobody began
               // (it holds only the tables' metadata locks; see endOpenRead)
        Open,  // one begun on purpose is open
        Lost,  // the session of an Open one was lost: nothing more of it runs
    };
    enum class Event {
        Answered,  // the server answered a call of the step (done or refused)
        CallLost,  // a call of the step lost the session
        FoundLost, // the session was found closed between two calls
        Connected, // a new session
        EndedLost, // a step ended a Lost transaction (see ready())
        Ended,     // the transaction ended without a call of its own: its
                   // confirmation committed it, or its COMMIT lost the session
        Closed,    // the connection was closed
    };
    void transition(Event event, Step step = Step::Statement)
    {
        Tx next = Tx::Idle;
        switch (event) {
        case Event::Answered:
            if (!mysql || !(mysql->server_status & SERVER_STATUS_IN_TRANS))
                next = Tx::Idle;
            else if (step == Step::Begin || m_tx == Tx::Open || workOpen() || !implicitMode())
                next = Tx::Open;
            else
                next = Tx::Reads;
            break;
        case Event::CallLost:
            next = m_tx == Tx::Open && step == Step::Statement ? Tx::Lost : Tx::Idle;
            break;
        case Event::FoundLost:
            next = m_tx == Tx::Open ? Tx::Lost : Tx::Idle;
            break;
        case Event::Connected:
            next = m_tx == Tx::Lost ? Tx::Lost : Tx::Idle;
            break;
        case Event::EndedLost:
        case Event::Ended:
        case Event::Closed:
            next = Tx::Idle;
            break;
        }
        if (next == Tx::Reads && m_tx != Tx::Reads)
            m_readsSince.start();
        if (next != Tx::Open && next != Tx::Reads)
            m_wrote = false;
        m_tx = next;
    }
    Tx m_tx = Tx::Idle;
    // Since when Reads is the state.
    QElapsedTimer m_readsSince;
    // The transaction changed rows; its confirmation runs (see commitStep()).
    bool m_wrote = false;
    bool m_confirming = false;
    // What answers the confirmation's question (see lostCommit()) runs now:
    // the statement gate does not hold it back.
    bool m_resolving = false;
    // A confirmed COMMIT (or the confirmation that commits) is under way,
    // sent when: a session lost meanwhile is asked about (see lostCommit).
    bool m_inCommit = false;
    QElapsedTimer m_commitSent;
    // Why the last COMMIT that failed did: the statement gate refused it;
    // nothing of it was stored (its confirmation refused it, or the
    // session was lost before it committed); it was refused at the
    // database; or its session was lost while it committed, and whether it
    // did is not known.
    enum class CommitFailed { No, Gate, NotStored, Refused, Unknown } m_commitFailed = CommitFailed::No;
    // A session given up that may still run on the server (waiting for a
    // lock, or running what this side stopped waiting for): it is ended
    // from the next session.
    unsigned long m_givenUp = 0;
    // Since when the present session, and the one given up, are connected.
    QElapsedTimer m_connected, m_givenUpConnected;

    // How to connect, kept for the connections after the first. The client
    // library never reconnects by itself: it would do so inside a
    // transaction too, once it has refused to the first time.
    struct Settings {
        QByteArray host, user, password, database, socket, initCommand;
        unsigned int port = 0, connectTimeout = 0, readTimeout = 0, writeTimeout = 0;
        unsigned long flags = 0;
        bool reconnect = false;
        bool implicitTransactions = false; // autocommit off (see ZVMariaDb::endOpenRead)
    } m_settings;

public:
    // What each new session runs first (see ZVMariaDb::noteSessions); kept
    // across open(), which sets the settings anew.
    QByteArray m_note;
    QList<QByteArray> m_noteValues;

private:
    // Runs the note on a new session (in autocommit: before the connection
    // leaves it). A note that fails leaves the session as it is: said once
    // by the process.
    void noteSession(MYSQL *m)
    {
        static std::atomic<bool> told{false};
        MYSQL_STMT *st = mysql_stmt_init(m);
        if (!st)
            return;
        std::vector<MYSQL_BIND> binds(size_t(m_noteValues.size()));
        std::vector<unsigned long> lengths(size_t(m_noteValues.size()));
        for (int i = 0; i < m_noteValues.size(); ++i) {
            MYSQL_BIND &b = binds[size_t(i)];
            std::memset(&b, 0, sizeof b);
            lengths[size_t(i)] = static_cast<unsigned long>(m_noteValues.at(i).size());
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char *>(m_noteValues.at(i).constData());
            b.buffer_length = lengths[size_t(i)];
            b.length = &lengths[size_t(i)];
        }
        const bool ok = !mysql_stmt_prepare(st, m_note.constData(), static_cast<unsigned long>(m_note.size()))
            && !mysql_stmt_bind_param(st, binds.data()) && !mysql_stmt_execute(st);
        if (!ok && !told.exchange(true))
            qWarning("ZVMARIADB: cannot note a new database session (%s): a process that takes this one's stores "
                     "over cannot end its sessions",
                     mysql_stmt_error(st));
        mysql_stmt_close(st);
    }

    MYSQL *connectSession(QSqlError *error)
    {
        if (ended()) {
            *error = QSqlError(QStringLiteral("ZVMARIADB: Unable to connect"),
                               QStringLiteral("the server is stopping: its database sessions are ended"),
                               QSqlError::ConnectionError, QString::number(CR_CONN_HOST_ERROR));
            return nullptr;
        }
        MYSQL *m = mysql_init(nullptr);
        if (!m) {
            *error = QSqlError(QStringLiteral("ZVMARIADB: Unable to allocate a connection"), QString(),
                               QSqlError::ConnectionError);
            return nullptr;
        }
        const Settings &s = m_settings;
        // What became of a lost commit is asked every moment: a connection
        // made for it while the database's host did not answer yet waits a
        // little only, so that the question goes out soon after the
        // database answers again.
        const unsigned int connectTimeout =
            m_resolving ? qMin(s.connectTimeout ? s.connectTimeout : kReadBackConnectSeconds, kReadBackConnectSeconds)
                        : s.connectTimeout;
        if (connectTimeout)
            mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        if (s.readTimeout)
            mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s.readTimeout);
        if (s.writeTimeout)
            mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s.writeTimeout);
        if (!s.initCommand.isNull())
            mysql_optionsv(m, MYSQL_INIT_COMMAND, s.initCommand.constData());
        mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!connectWatched(m, error))
            return nullptr;
        // From here on the session's socket is known: a stop that ends its
        // group ends the first statements too.
        sessionMade(m);
        if (!m_note.isEmpty())
            noteSession(m);
        if (s.implicitTransactions && mysql_autocommit(m, 0)) {
            *error = makeError(QStringLiteral("Unable to connect"), QSqlError::ConnectionError, mysql_error(m),
                               mysql_errno(m));
            closeSession(m);
            return nullptr;
        }
        if (m_givenUp) {
            // Its transaction and locks go with it; it may have ended
            // already. Only a session of the server's present run: one the
            // server had before it restarted ended then, and its number may
            // now be another connection's.
            if (upSince(m, m_givenUpConnected.elapsed())) {
                const QByteArray kill = "KILL CONNECTION " + QByteArray::number(qulonglong(m_givenUp));
                if (!mysql_real_query(m, kill.constData(), kill.size()))
                    qWarning("ZVMARIADB: ended session %lu, given up with its connection", m_givenUp);
            }
            m_givenUp = 0;
        }
        m_connected.start();
        transition(Event::Connected);
        return m;
    }

    // Connects `m` (its options set), looking every kConnectSliceMs whether
    // the connection's group was ended meanwhile: a connection to a database
    // that does not answer (paused, cut off) waits no longer than the stop
    // that ends its group, whatever its connect time (none at all for the
    // set-up's connections). False with `error` set (and `m` closed) when
    // it did not connect.
    bool connectWatched(MYSQL *m, QSqlError *error)
    {
        const Settings &s = m_settings;
        const char *host = s.host.isEmpty() ? nullptr : s.host.constData();
        const char *database = s.database.isEmpty() ? nullptr : s.database.constData();
        const char *socket = s.socket.isEmpty() ? nullptr : s.socket.constData();
        MYSQL *ret = nullptr;
        int status = 0;
        if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0) != 0) {
            // No steps to look between: connected in one call.
            ret = mysql_real_connect(m, host, s.user.constData(), s.password.constData(), database, s.port, socket,
                                     s.flags);
        } else {
            status = mysql_real_connect_start(&ret, m, host, s.user.constData(), s.password.constData(), database,
                                              s.port, socket, s.flags);
            while (status) {
                const int ready = waitForConnect(m, status);
                if (ready < 0) {
                    *error = QSqlError(QStringLiteral("ZVMARIADB: Unable to connect"),
                                       QStringLiteral("the server is stopping: its database sessions are ended"),
                                       QSqlError::ConnectionError, QString::number(CR_CONN_HOST_ERROR));
                    mysql_close(m);
                    return false;
                }
                status = mysql_real_connect_cont(&ret, m, ready);
            }
        }
        if (!ret) {
            *error = makeError(QStringLiteral("Unable to connect"), QSqlError::ConnectionError, mysql_error(m),
                               mysql_errno(m));
            mysql_close(m);
            return false;
        }
        return true;
    }

    // What a connect that goes on step by step waits for (`status`): the
    // events that came, MYSQL_WAIT_TIMEOUT once its time is past, or -1
    // once the connection's group was ended.
    int waitForConnect(MYSQL *m, int status)
    {
        struct pollfd p = {};
        p.fd = int(mysql_get_socket(m));
        if (status & MYSQL_WAIT_READ)
            p.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE)
            p.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT)
            p.events |= POLLPRI;
        QElapsedTimer waited;
        waited.start();
        const qint64 limit = (status & MYSQL_WAIT_TIMEOUT) ? qint64(mysql_get_timeout_value_ms(m)) : -1;
        for (;;) {
            if (ended())
                return -1;
            qint64 slice = kConnectSliceMs;
            if (limit >= 0)
                slice = qMin(slice, limit - waited.elapsed());
            if (slice <= 0)
                return MYSQL_WAIT_TIMEOUT;
            const int n = p.events ? ::poll(&p, 1, int(slice)) : 0;
            if (n < 0 && errno != EINTR)
                return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
            if (n > 0) {
                int ready = 0;
                if (p.revents & (POLLIN | POLLHUP | POLLERR))
                    ready |= MYSQL_WAIT_READ;
                if (p.revents & (POLLOUT | POLLHUP | POLLERR))
                    ready |= MYSQL_WAIT_WRITE;
                if (p.revents & POLLPRI)
                    ready |= MYSQL_WAIT_EXCEPT;
                ready &= status;
                return ready ? ready : status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
            }
            if (!p.events)
                QThread::msleep(quint32(slice));
        }
    }
    static constexpr int kConnectSliceMs = 50;

    // Whether the server has been running for at least `ms` (false when
    // that cannot be told).
    static bool upSince(MYSQL *m, qint64 ms)
    {
        static const QByteArray uptime =
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'";
        if (mysql_real_query(m, uptime.constData(), uptime.size()))
            return false;
        MYSQL_RES *res = mysql_store_result(m);
        if (!res)
            return false;
        bool ok = false;
        qlonglong seconds = 0;
        if (MYSQL_ROW row = mysql_fetch_row(res))
            seconds = row[0] ? QByteArray(row[0]).toLongLong(&ok) : 0;
        mysql_free_result(res);
        return ok && seconds * 1000 >= ms;
    }

    // Closes the session of this connection, lost by a call of `step`
    // (CallLost) or found closed (FoundLost): see transition(). The server
    // may still run the session (this side stopped waiting for it): where
    // the connection may reconnect, a new session is made at once and ends
    // the old one, so that its locks go now and not at the next statement.
    void giveUp(Event event, Step step = Step::Statement)
    {
        m_givenUp = mysql_thread_id(mysql);
        m_givenUpConnected = m_connected;
        // Its statements are told: each is prepared again on the next
        // session, and rows not yet read from them are gone.
        closeSession(mysql);
        mysql = nullptr;
        transition(event, step);
        dropIdle();
        // In a confirmed commit, the question what became of it makes the
        // new session at once (see lostCommit), and first keeps what tells.
        if (m_settings.reconnect && !m_inCommit) {
            // On failure the next statement tries again, and reports; no
            // statement waited for this one.
            QSqlError ignored;
            const int gaveUp = t_gaveUp;
            mysql = connectSession(&ignored);
            t_gaveUp = gaveUp;
        }
    }

    void dropIdle()
    {
        for (const Idle &idle : qAsConst(m_idle))
            closeStatement(idle.stmt);
        m_idle.clear();
    }

    void settle()
    {
        if (!m_unsettled)
            return;
        m_unsettled = false;
        if (auto settled = g_settled.load(std::memory_order_acquire))
            settled();
    }

    static bool isTransactionEnd(const QByteArray &text)
    {
        const QByteArray t = text.trimmed().left(8).toUpper();
        return t.startsWith("COMMIT") || t.startsWith("ROLLBACK");
    }

    struct Idle
    {
        QByteArray text;
        MYSQL_STMT *stmt;
    };
    QList<Idle> m_idle; // kept longest ago first

public:
    // Whether the calling thread's request work runs on this connection.
    bool inWork() const { return t_work.on && t_writer == this; }

    // What a statement of the request's work does (see
    // ZVMariaDb::beginRequestWork): it runs (Run), it was done here or
    // needs nothing more (Done), or it must not run (Refused, `*error`
    // says why). Working together, the request's transaction begins right
    // before its first write. A transaction that the code begins inside it
    // begins at a savepoint (where the request wrote before it), its
    // COMMIT waits for the request's and its ROLLBACK goes back to that
    // savepoint; one that began the request's transaction and wrote
    // nothing ends as it would alone.
    enum class WorkStep { Run, Done, Refused };
    WorkStep workStep(Step step, const QByteArray &text, bool write, QSqlError *error)
    {
        Work &w = t_work;
        if (w.lost != ZVMariaDb::WorkEnd::Stored) {
            if (step == Step::Rollback)
                return WorkStep::Done;
            *error = lostError(step);
            return WorkStep::Refused;
        }
        if (w.mode == ZVMariaDb::WorkMode::Refused) {
            if (step != Step::Statement || !write)
                return WorkStep::Run;
            *error = QSqlError(QLatin1String(kRequestRefused), w.refusal,
                               QSqlError::StatementError);
            return WorkStep::Refused;
        }
        if (w.mode != ZVMariaDb::WorkMode::Together)
            return WorkStep::Run;
        switch (step) {
        case Step::Statement:
            if (!w.open && write) {
                // Without autocommit the write itself begins it (joining
                // the reads before it, if any): no round trip of its own.
                if (!implicitMode()
                    && !send(Step::Begin, "START TRANSACTION", QStringLiteral("Unable to begin transaction"), error))
                    return WorkStep::Refused;
                w.open = true;
            }
            return WorkStep::Run;
        case Step::Begin:
            if (!w.open) {
                if (!send(Step::Begin, text, QStringLiteral("Unable to begin transaction"), error))
                    return WorkStep::Refused;
                w.open = true;
                w.depth = 1;
                w.savepointAt = {false};
                return WorkStep::Done;
            }
            if (!send(Step::Statement, "SAVEPOINT zv_" + QByteArray::number(w.depth + 1),
                      QStringLiteral("Unable to begin transaction"), error)) {
                failedInWork(*error);
                return WorkStep::Refused;
            }
            ++w.depth;
            w.savepointAt.append(true);
            return WorkStep::Done;
        case Step::Commit:
            if (w.depth == 0)
                return WorkStep::Done;
            if (!w.savepointAt.constLast() && !m_wrote) {
                w.open = false;
                w.depth = 0;
                w.savepointAt.clear();
                const bool ok = send(Step::Commit, "COMMIT", QStringLiteral("Unable to commit transaction"), error);
                settle();
                return ok ? WorkStep::Done : WorkStep::Refused;
            }
            --w.depth;
            w.savepointAt.removeLast();
            return WorkStep::Done;
        case Step::Rollback:
            if (w.depth > 0 && w.savepointAt.constLast()) {
                const QByteArray back = "ROLLBACK TO SAVEPOINT zv_" + QByteArray::number(w.depth);
                --w.depth;
                w.savepointAt.removeLast();
                if (!send(Step::Statement, back, QStringLiteral("Unable to roll back transaction"), error)) {
                    failedInWork(*error);
                    return WorkStep::Refused;
                }
                return WorkStep::Done;
            }
            if (!w.open)
                return WorkStep::Done;
            {
                // A ROLLBACK of code that began no transaction takes the
                // request's writes before it too.
                const bool earlier = w.depth == 0 && m_wrote;
                w.open = false;
                w.depth = 0;
                w.savepointAt.clear();
                QSqlError ignored;
                send(Step::Rollback, "ROLLBACK", QStringLiteral("Unable to roll back transaction"), &ignored);
                settle();
                if (earlier)
                    loseWork(ZVMariaDb::WorkEnd::RunAlone,
                             QSqlError(QString(), QStringLiteral("rolled back by code that began no transaction"),
                                       QSqlError::TransactionError));
            }
            return WorkStep::Done;
        }
        return WorkStep::Run;
    }

    // A statement of the request's work failed inside its transaction. Most
    // refusals undo only their statement (a duplicate key, a value the
    // column refuses, a lock wait past its time); a deadlock, or a write
    // that lost the certification of a replicated cluster, rolled the whole
    // transaction back, and so did a lost connection. Any other refusal
    // the database is asked about.
    void failedInWork(const QSqlError &error)
    {
        const Work &w = t_work;
        if (!inWork() || w.mode != ZVMariaDb::WorkMode::Together || !w.open
            || w.lost != ZVMariaDb::WorkEnd::Stored)
            return;
        bool known = false;
        const unsigned int err = error.nativeErrorCode().toUInt(&known);
        if (!known)
            return; // refused on this side: nothing was sent
        if (::isRetriable(err)) {
            loseWork(ZVMariaDb::WorkEnd::RunAgain, error);
        } else if (isClientError(err)) {
            loseWork(ZVMariaDb::WorkEnd::RunAlone, error);
        } else if (err != ER_DUP_ENTRY && err != ER_DUP_ENTRY_WITH_KEY_NAME && err != ER_DUP_KEY
                   && !askInTransaction()) {
            loseWork(ZVMariaDb::WorkEnd::RunAlone, error);
        }
    }

    // A statement of a request whose writes are refused failed on this
    // side (the database did not answer, or it was not sent: the process no
    // longer knows that it holds the request's stores): the request is
    // answered with its refusal, which says what became of its writes
    // (whether they may have been stored), and why this statement failed.
    QSqlError inRefusedWork(const QSqlError &error) const
    {
        if (!inWork() || t_work.mode != ZVMariaDb::WorkMode::Refused
            || !(lostHere(error) || error.nativeErrorCode().isEmpty())
            || error.driverText() == QLatin1String(kRequestRefused))
            return error;
        return QSqlError(QLatin1String(kRequestRefused),
                         t_work.refusal + QStringLiteral(" (and now: %1)").arg(ZVMariaDb::failureText(error)), error.type(),
                         error.nativeErrorCode());
    }

    // Commits the request's transaction, confirmed before its COMMIT (see
    // commitStep()); the work itself is off. What the work comes to.
    ZVMariaDb::WorkEnd commitWork(QSqlError *why)
    {
        Work &w = t_work;
        w.open = false;
        w.depth = 0;
        w.savepointAt.clear();
        QSqlError error;
        const bool ok = send(Step::Commit, "COMMIT", QStringLiteral("Unable to commit transaction"), &error);
        settle();
        if (ok)
            return ZVMariaDb::WorkEnd::Stored;
        switch (m_commitFailed) {
        case CommitFailed::Gate:
            break;
        case CommitFailed::NotStored:
            // Lost before it committed: nothing of it is stored, and it runs
            // again as it would have alone.
            *why = error;
            return ZVMariaDb::WorkEnd::RunAlone;
        case CommitFailed::Unknown:
            *why = QSqlError(error.driverText(),
                             QStringLiteral("the database did not answer the request's commit (%1), and whether its "
                                            "rows were stored could not be told: they may have been")
                                 .arg(ZVMariaDb::failureText(error)),
                             error.type(), error.nativeErrorCode());
            return ZVMariaDb::WorkEnd::Refused;
        case CommitFailed::No:
        case CommitFailed::Refused:
            if (ZVMariaDb::isRetriable(error)) {
                *why = error;
                return ZVMariaDb::WorkEnd::RunAgain;
            }
            break;
        }
        *why = error;
        return ZVMariaDb::WorkEnd::Refused;
    }

    // A Lost transaction that the code never ended is ended now (see
    // ZVMariaDb::endLostTransaction).
    bool endLostTransaction()
    {
        if (m_tx != Tx::Lost)
            return false;
        qWarning("ZVMARIADB: a transaction lost with its connection was never ended: it is ended now");
        transition(Event::EndedLost);
        return true;
    }

    // The request's transaction, lost, is ended here too.
    void endLost()
    {
        QSqlError ignored;
        send(Step::Rollback, "ROLLBACK", QStringLiteral("Unable to roll back transaction"), &ignored);
        settle();
    }

    // Closes the statements kept for reuse: a connection left without work
    // for a while keeps none.
    void dropKeptStatements() { dropIdle(); }

    // Back to a fresh session on the same connection (same id): user
    // variables, warnings, temporary tables, session settings, prepared
    // statements and an open transaction are gone.
    bool reset(QString *error)
    {
        m_lastResetError = 0;
        QSqlError refused;
        if (!ready(Step::Rollback, &refused)) {
            *error = ZVMariaDb::failureText(refused);
            m_lastResetError = refused.nativeErrorCode().toUInt();
            return false;
        }
        dropIdle();
        if (mysql_reset_connection(mysql)) {
            *error = QString::fromUtf8(mysql_error(mysql));
            m_lastResetError = mysql_errno(mysql);
            afterCall(Step::Rollback, isClientError(m_lastResetError));
            return false;
        }
        // The session is as new: what the connection sets on every connect
        // (its lock waits above all) is set again.
        const QByteArray &init = m_settings.initCommand;
        if ((!init.isEmpty() && mysql_real_query(mysql, init.constData(), init.size()))
            || (m_settings.implicitTransactions && mysql_autocommit(mysql, 0))) {
            *error = QString::fromUtf8(mysql_error(mysql));
            m_lastResetError = mysql_errno(mysql);
            afterCall(Step::Rollback, isClientError(m_lastResetError));
            return false;
        }
        afterCall(Step::Rollback);
        return true;
    }
    unsigned int m_lastResetError = 0;

    // A transaction's start or end (see send()).
    bool sendStep(Step step, const QByteArray &statement, const QString &what, QSqlError *error)
    {
        const bool ok = send(step, statement, what, error);
        if (step != Step::Begin)
            settle();
        if (!ok && step == Step::Commit)
            *error = commitFailure(*error);
        return ok;
    }

private:
    bool simple(Step step, const char *statement, const char *what)
    {
        QSqlError error;
        if (send(step, statement, QLatin1String(what), &error))
            return true;
        setLastError(step == Step::Commit ? commitFailure(error) : error);
        return false;
    }

    // A COMMIT of the code's own transaction that failed: where its session
    // was lost while it committed and what became of it cannot be told,
    // the error says so (its words alone would read as nothing stored).
    QSqlError commitFailure(const QSqlError &error) const
    {
        if (m_commitFailed != CommitFailed::Unknown)
            return error;
        return QSqlError(error.driverText(),
                         QStringLiteral("the database did not answer the commit (%1), and whether the transaction "
                                        "was stored could not be told: it may have been")
                             .arg(ZVMariaDb::failureText(error)),
                         error.type(), error.nativeErrorCode());
    }

    // One statement that answers no rows; `*error` says why it failed. A
    // COMMIT is confirmed first (see commitStep()).
    bool send(Step step, const QByteArray &statement, const QString &what, QSqlError *error)
    {
        if (step == Step::Commit)
            m_commitFailed = CommitFailed::No;
        if (!ready(step, error))
            return false;
        if (step == Step::Commit)
            return commitStep(statement, what, error);
        ++t_sent;
        if (mysql_real_query(mysql, statement.constData(), statement.size())) {
            const unsigned int err = mysql_errno(mysql);
            *error = makeError(what, QSqlError::TransactionError, mysql_error(mysql), err);
            afterCall(step, isClientError(err));
            return false;
        }
        afterCall(step);
        return true;
    }

    // The COMMIT that ready() admitted. What an Open transaction wrote is
    // confirmed inside it first (see ZVMariaDb::setStatementGate); refused,
    // the transaction ends here with nothing of it stored. Where the
    // session is lost while the transaction is committed (by its
    // confirmation, or by the COMMIT after it), what became of it is asked
    // on a new session (see lostCommit()). Whatever the outcome, the
    // transaction is over when this returns.
    bool commitStep(const QByteArray &statement, const QString &what, QSqlError *error)
    {
        quint64 work = 0;
        bool asking = false;
        auto asked = qScopeGuard([this, &asking] {
            if (asking)
                m_inCommit = false;
        });
        if (m_tx == Tx::Open && m_wrote && !m_confirming && t_confirmation.confirm && t_writer == this) {
            work = g_works.fetch_add(1, std::memory_order_relaxed) + 1;
            // Where the session is lost from here on, what became of the
            // transaction is asked at once (see lostCommit).
            asking = !m_inCommit;
            if (asking) {
                m_inCommit = true;
                m_commitSent.start();
            }
            m_confirming = true;
            bool committing = false;
            const QSqlError refused = t_confirmation.confirm(work, &committing);
            m_confirming = false;
            if (!refused.isValid() && committing) {
                // Confirmed and committed by one statement: no COMMIT follows.
                transition(Event::Ended);
                settle();
                return true;
            }
            if (refused.isValid()) {
                *error = QSqlError(QStringLiteral("ZVMARIADB: ") + what, ZVMariaDb::failureText(refused),
                                   QSqlError::TransactionError, refused.nativeErrorCode());
                if (committing && lostHere(refused))
                    return lostCommit(work, error);
                // Refused before anything was committed (a confirmation that
                // commits too rolls back where it refuses, or leaves the
                // transaction open for the ROLLBACK here).
                m_commitFailed = lostHere(refused) ? CommitFailed::NotStored : CommitFailed::Refused;
                abandon();
                return false;
            }
        }
        ++t_sent;
        if (mysql_real_query(mysql, statement.constData(), statement.size())) {
            const unsigned int err = mysql_errno(mysql);
            *error = makeError(what, QSqlError::TransactionError, mysql_error(mysql), err);
            afterCall(Step::Commit, isClientError(err));
            if (isClientError(err))
                return lostCommit(work, error);
            // Refused at the database: rolled back there (a conflict of a
            // replicated cluster, the last write's certification).
            m_commitFailed = CommitFailed::Refused;
            abandon();
            settle();
            return false;
        }
        afterCall(Step::Commit);
        settle();
        return true;
    }

    // A transaction whose COMMIT is refused ends here: rolled back where it
    // is still open, ended where its session is gone.
    void abandon()
    {
        if (m_tx == Tx::Lost) {
            transition(Event::EndedLost);
        } else if (mysql && (m_tx == Tx::Open || (mysql->server_status & SERVER_STATUS_IN_TRANS))) {
            ++t_sent;
            const bool lost = mysql_real_query(mysql, "ROLLBACK", 8) && isClientError(mysql_errno(mysql));
            afterCall(Step::Rollback, lost);
        }
        if (m_tx == Tx::Open)
            transition(Event::Ended);
    }

    // The session was lost while the transaction `work` was committed (0: a
    // transaction without confirmation). Where the confirmation can tell,
    // it is asked on a new session whether the transaction was committed:
    // again while the database does not answer, as long as a statement
    // waits for it; and once it answers, while what tells is held by a
    // transaction (the lost one, being rolled back), for a moment only. The
    // COMMIT succeeds where it was committed, and fails saying so where it
    // was not, or where that cannot be told.
    bool lostCommit(quint64 work, QSqlError *error)
    {
        if (m_tx != Tx::Idle)
            transition(Event::Ended);
        settle();
        m_commitFailed = CommitFailed::Unknown;
        if (!work || !t_confirmation.committed)
            return false;
        // While the database does not answer: as long as a statement waits
        // for its answer (the read time), and at least ten seconds: a
        // database started again, or a node of a cluster joining it again,
        // answers within that.
        const qint64 within = qMax<qint64>(kCommitKnownWithinMs, qint64(m_settings.readTimeout) * 1000);
        QElapsedTimer asked;
        asked.start();
        qint64 answered = -1; // when the first question it answered was sent
        ZVMariaDb::Committed answer = ZVMariaDb::Committed::Unknown;
        m_resolving = true;
        for (int attempt = 0;; ++attempt) {
            const qint64 sent = asked.elapsed();
            answer = t_confirmation.committed(work, m_commitSent.elapsed());
            if (answer != ZVMariaDb::Committed::NoAnswer && answer != ZVMariaDb::Committed::Held)
                break;
            // Once the database answers, a moment more from its first answer:
            // the store's other requests wait behind this one.
            if (answer == ZVMariaDb::Committed::Held && answered < 0)
                answered = sent;
            const bool over = answered >= 0 ? asked.elapsed() - answered >= ZVMariaDb::kCommitKnownOnceAnsweringMs
                                            : asked.elapsed() >= within;
            if (over || ended()) {
                answer = ZVMariaDb::Committed::Unknown;
                break;
            }
            QThread::msleep(unsigned(qMin(25 << qMin(attempt, 2), 100)));
        }
        m_resolving = false;
        if (answer == ZVMariaDb::Committed::Yes) {
            qWarning().noquote() << "ZVMARIADB: the answer to a commit was lost with its session (" + ZVMariaDb::failureText(*error)
                    + "); the transaction was committed";
            *error = QSqlError();
            m_commitFailed = CommitFailed::No;
            return true;
        }
        if (answer == ZVMariaDb::Committed::No) {
            *error = QSqlError(error->driverText(),
                               QStringLiteral("the connection to the database was lost before the commit (%1): "
                                              "nothing of it was stored")
                                   .arg(ZVMariaDb::failureText(*error)),
                               error->type(), error->nativeErrorCode());
            m_commitFailed = CommitFailed::NotStored;
            return false;
        }
        // Not known (set again: the read-back's own statements on this
        // connection, a locking read committed after it, leave theirs).
        m_commitFailed = CommitFailed::Unknown;
        return false;
    }

    // Whether the session is in a transaction now, as the database says
    // (false when it cannot tell).
    bool askInTransaction()
    {
        static const QByteArray ask = "SELECT @@in_transaction";
        QSqlError refused;
        if (!ready(Step::Statement, &refused))
            return false;
        ++t_sent;
        if (mysql_real_query(mysql, ask.constData(), ask.size())) {
            afterCall(Step::Statement, isClientError(mysql_errno(mysql)));
            return false;
        }
        MYSQL_RES *res = mysql_store_result(mysql);
        bool in = false;
        if (res) {
            if (MYSQL_ROW row = mysql_fetch_row(res))
                in = row[0] && QByteArray(row[0]).toInt() != 0;
            mysql_free_result(res);
        }
        afterCall(Step::Statement, !res && isClientError(mysql_errno(mysql)));
        return in;
    }

    // The request's transaction is gone before its end: nothing more of
    // the work runs (see ZVMariaDb::endRequestWork).
    void loseWork(ZVMariaDb::WorkEnd end, const QSqlError &why)
    {
        Work &w = t_work;
        w.lost = end;
        w.lostWhy = why;
        w.open = false;
        w.depth = 0;
        w.savepointAt.clear();
    }

    QSqlError lostError(Step step) const
    {
        const QString what = step == Step::Commit ? QStringLiteral("Unable to commit transaction")
            : step == Step::Begin                ? QStringLiteral("Unable to begin transaction")
                                                 : QStringLiteral("Unable to execute statement");
        return QSqlError(QStringLiteral("ZVMARIADB: ") + what,
                         QStringLiteral("the request's transaction was rolled back (%1): nothing more of it runs now")
                             .arg(ZVMariaDb::failureText(t_work.lostWhy)),
                         step == Step::Statement ? QSqlError::StatementError : QSqlError::TransactionError);
    }
};

Result::Result(const Driver *driver) : QSqlResult(driver) {}

Driver *Result::owner() const
{
    // The driver's statement pool is connection state, not query state.
    return const_cast<Driver *>(static_cast<const Driver *>(driver()));
}

MYSQL *Result::connection() const
{
    const Driver *d = owner();
    return d ? d->mysql : nullptr;
}

void Result::freeRows()
{
    if (m_rows) {
        mysql_free_result(m_rows);
        m_rows = nullptr;
    }
    m_row = nullptr;
    m_lengths = nullptr;
    if (m_stmt)
        freeStoredRows(m_stmt);
}

void Result::release()
{
    freeRows();
    if (m_meta) {
        mysql_free_result(m_meta);
        m_meta = nullptr;
    }
    if (m_stmt) {
        // Back to the connection's pool; closed (or only freed, when its
        // session is gone) where it cannot be reused.
        if (Driver *d = owner())
            d->keepStatement(m_text, m_stmt);
        else
            closeStatement(m_stmt);
        m_stmt = nullptr;
    }
    m_columns.clear();
    m_resultBinds.clear();
    m_prepared = false;
    m_affected = -1;
    m_insertId = 0;
}

void Result::readColumns(MYSQL_RES *meta)
{
    m_columns.clear();
    if (!meta)
        return;
    const unsigned int n = mysql_num_fields(meta);
    m_columns.resize(int(n));
    for (unsigned int i = 0; i < n; ++i) {
        const MYSQL_FIELD *f = mysql_fetch_field_direct(meta, i);
        Column &c = m_columns[int(i)];
        c.name = QString::fromUtf8(f->name, int(f->name_length));
        c.table = QString::fromUtf8(f->table, int(f->table_length));
        c.myType = f->type;
        c.flags = f->flags;
        c.length = f->length;
        c.decimals = f->decimals;
        c.type = valueType(f->type, f->flags);
    }
}

bool Result::statementFailed(const QString &what)
{
    setLastError(makeError(what, QSqlError::StatementError, mysql_stmt_error(m_stmt), mysql_stmt_errno(m_stmt)));
    return false;
}

// Whether the connection may take a statement now (see Driver::ready); the
// reason why not becomes the query's error.
bool Result::admit(Step step)
{
    QSqlError refused;
    Driver *d = owner();
    if (d && d->ready(step, &refused))
        return true;
    if (refused.isValid())
        setLastError(d ? d->inRefusedWork(refused) : refused);
    return false;
}

// The prepared statement failed after it was sent, before its answer or
// while its rows were read. A refusal of the server ends its answer: the
// statement is made ready to run again (what the client library kept of a
// result begun is let go), on the same session. A failure of this side (the
// connection lost, an answer read only in part) gives the session up.
bool Result::failedWhileRunning(const QString &what)
{
    statementFailed(what);
    const bool ours = isClientError(mysql_stmt_errno(m_stmt));
    if (!ours && m_stmt->state > MYSQL_STMT_PREPARED)
        mysql_stmt_reset(m_stmt);
    owner()->afterCall(Step::Statement, ours);
    return false;
}

template <typename Run>
bool Result::confirmedAlone(Run run)
{
    Driver *d = owner();
    for (int attempt = 1;; ++attempt) {
        if (!d->beginTransaction()) {
            setLastError(d->lastError());
            return false;
        }
        if (!run()) {
            const unsigned int err = lastError().nativeErrorCode().toUInt();
            d->rollbackTransaction();
            // A deadlock rolled the transaction back: the statement alone
            // would have been run again, and so is its transaction.
            if (attempt < kStatementTries && isRetriable(err)) {
                pauseBeforeRetry(attempt, err);
                continue;
            }
            return false;
        }
        if (d->commitTransaction())
            return true;
        const QSqlError refused = d->lastError();
        const unsigned int err = refused.nativeErrorCode().toUInt();
        d->rollbackTransaction();
        if (attempt < kStatementTries && isRetriable(err)) {
            pauseBeforeRetry(attempt, err);
            continue;
        }
        setActive(false);
        setLastError(refused);
        return false;
    }
}

bool Result::reset(const QString &query)
{
    Driver *d = owner();
    const QByteArray text = query.toUtf8();
    if (d && d->inWork()) {
        QSqlError refused;
        const Step step = stepOf(text);
        switch (d->workStep(step, text, step == Step::Statement && isWriteText(text), &refused)) {
        case Driver::WorkStep::Done:
            release();
            setAt(QSql::BeforeFirstRow);
            setSelect(false);
            m_affected = 0;
            setActive(true);
            return true;
        case Driver::WorkStep::Refused:
            release();
            setActive(false);
            setAt(QSql::BeforeFirstRow);
            setLastError(refused);
            return false;
        case Driver::WorkStep::Run:
            break;
        }
    }
    if (d && d->confirmsAlone(isWriteText(text)))
        return confirmedAlone([&] { return resetOnce(query); });
    m_aloneTries = 0;
    const bool ok = resetOnce(query);
    if (!ok && d) {
        d->failedInWork(lastError());
        setLastError(d->inRefusedWork(lastError()));
    }
    return ok;
}

bool Result::resetOnce(const QString &query)
{
    release();
    setActive(false);
    setAt(QSql::BeforeFirstRow);
    const QByteArray text = query.toUtf8();
    const Step step = stepOf(text);
    Driver *d = owner();
    if (step != Step::Statement) {
        // A transaction's start or end written as text: the same step as
        // the connection's own (a COMMIT confirmed first).
        QSqlError error;
        if (!d->sendStep(step, text, QStringLiteral("Unable to execute query"), &error)) {
            setLastError(error);
            return false;
        }
        setSelect(false);
        m_affected = 0;
        d->wrote(text, false);
        setActive(true);
        return true;
    }
    if (!admit(step))
        return false;
    d->beforeStatement(text);
    MYSQL *mysql = connection();
    const bool alone = d->runsAlone();
    for (int attempt = 1; (++t_sent, mysql_real_query(mysql, text.constData(), text.size())); ++attempt) {
        const unsigned int err = mysql_errno(mysql);
        if (alone && attempt < kStatementTries && isRetriable(err)) {
            pauseBeforeRetry(attempt, err);
            continue;
        }
        setLastError(makeError(QStringLiteral("Unable to execute query"), QSqlError::StatementError,
                               mysql_error(mysql), err));
        owner()->afterCall(step, isClientError(err));
        return false;
    }
    // A refusal of the server while the rows are read ends its answer;
    // anything else gives the session up.
    m_rows = mysql_store_result(mysql);
    if (!m_rows && mysql_field_count(mysql) > 0) {
        const unsigned int err = mysql_errno(mysql);
        setLastError(makeError(QStringLiteral("Unable to store result"), QSqlError::StatementError,
                               mysql_error(mysql), err));
        owner()->afterCall(step, isClientError(err));
        return false;
    }
    if (m_rows) {
        readColumns(m_rows);
        setSelect(true);
    } else {
        m_affected = qint64(mysql_affected_rows(mysql));
        m_insertId = mysql_insert_id(mysql);
        setSelect(false);
        owner()->wrote(text, isWriteText(text));
    }
    owner()->afterCall(step);
    if (step == Step::Statement && d->mysql && d->endsAlone() && !isPlainRead(text)) {
        QSqlError refused;
        if (!d->commitAlone(&refused)) {
            freeRows();
            if (retryAlone(refused))
                return resetOnce(query);
            setLastError(refused);
            return false;
        }
    }
    setActive(true);
    return true;
}

bool Result::prepare(const QString &query)
{
    release();
    m_text = query.toUtf8();
    m_write = -1;
    m_watched = -1;
    m_plainRead = -1;
    if (!admit(Step::Statement))
        return false;
    return prepareOn(connection(), true);
}

bool Result::prepareOn(MYSQL *mysql, bool reuse)
{
    if (m_meta) {
        mysql_free_result(m_meta);
        m_meta = nullptr;
    }
    if (m_stmt) {
        closeStatement(m_stmt);
        m_stmt = nullptr;
    }
    m_prepared = false;
    m_owner = nullptr;
    if (reuse) {
        if (Driver *d = owner()) {
            if ((m_stmt = d->takeStatement(m_text))) {
                m_meta = mysql_stmt_result_metadata(m_stmt);
                readColumns(m_meta);
                m_owner = mysql;
                m_prepared = true;
                return true;
            }
        }
    }
    m_stmt = mysql_stmt_init(mysql);
    if (m_stmt)
        g_openStatements.fetch_add(1, std::memory_order_relaxed);
    if (!m_stmt) {
        setLastError(makeError(QStringLiteral("Unable to prepare statement"), QSqlError::StatementError,
                               mysql_error(mysql), mysql_errno(mysql)));
        return false;
    }
    if (mysql_stmt_prepare(m_stmt, m_text.constData(), m_text.size())) {
        statementFailed(QStringLiteral("Unable to prepare statement"));
        owner()->afterCall(Step::Statement, isClientError(mysql_stmt_errno(m_stmt)));
        closeStatement(m_stmt);
        m_stmt = nullptr;
        return false;
    }
    // Longest value of each column, so text columns get buffers that fit.
    my_bool updateMax = 1;
    mysql_stmt_attr_set(m_stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    m_meta = mysql_stmt_result_metadata(m_stmt);
    readColumns(m_meta);
    m_owner = mysql;
    m_prepared = true;
    return true;
}

bool Result::columnsChanged() const
{
    if (int(m_stmt->field_count) != m_columns.size())
        return true;
    for (int i = 0; i < m_columns.size(); ++i) {
        const MYSQL_FIELD &f = m_stmt->fields[i];
        const Column &c = m_columns.at(i);
        if (f.type != c.myType || f.flags != c.flags || f.length != c.length || f.decimals != c.decimals
            || c.name != QLatin1String(f.name, int(f.name_length)))
            return true;
    }
    return false;
}

bool Result::bindResultColumns()
{
    m_resultBinds.assign(size_t(m_columns.size()), MYSQL_BIND());
    for (int i = 0; i < m_columns.size(); ++i) {
        Column &c = m_columns[i];
        MYSQL_BIND &b = m_resultBinds[size_t(i)];
        std::memset(&b, 0, sizeof b);
        b.is_null = &c.null;
        b.length = &c.fetched;
        b.error = &c.truncated;
        if (isIntegerType(c.type)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &c.integer;
            b.buffer_length = sizeof c.integer;
            b.is_unsigned = (c.flags & UNSIGNED_FLAG) ? 1 : 0;
        } else if (c.myType == MYSQL_TYPE_DOUBLE) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &c.real;
            b.buffer_length = sizeof c.real;
        } else if (c.myType == MYSQL_TYPE_FLOAT) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &c.realF;
            b.buffer_length = sizeof c.realF;
        } else if (isDateType(c.myType)) {
            b.buffer_type = c.myType;
            b.buffer = &c.time;
            b.buffer_length = sizeof c.time;
        } else {
            // Text, blobs, decimals and times arrive as text.
            const MYSQL_FIELD *f = m_meta ? mysql_fetch_field_direct(m_meta, unsigned(i)) : nullptr;
            unsigned long want = f ? f->max_length : 0;
            if (!isBlobType(c.myType) && c.length > want && c.length < 65536)
                want = c.length;
            c.buffer.resize(int(qMax(want, 64ul)) + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = c.buffer.data();
            b.buffer_length = unsigned(c.buffer.size());
        }
    }
    if (!m_resultBinds.empty() && mysql_stmt_bind_result(m_stmt, m_resultBinds.data()))
        return statementFailed(QStringLiteral("Unable to bind result columns"));
    return true;
}

bool Result::exec()
{
    Driver *d = owner();
    // A statement whose preparing failed (its session was lost, say) is
    // prepared now, on a working session: QSqlQuery let go of that failure
    // before it came here, and without this it would fail saying nothing.
    if (d && !m_prepared) {
        if (m_text.isEmpty()) {
            setLastError(QSqlError(QStringLiteral("ZVMARIADB: Unable to execute statement"),
                                   QStringLiteral("no statement was prepared"), QSqlError::StatementError));
            return false;
        }
        if (!admit(Step::Statement) || !prepareOn(connection(), true))
            return false;
    }
    if (d && m_prepared && d->inWork()) {
        QSqlError refused;
        if (d->workStep(Step::Statement, m_text, writesRows(), &refused) == Driver::WorkStep::Refused) {
            setActive(false);
            setAt(QSql::BeforeFirstRow);
            setLastError(refused);
            return false;
        }
    }
    if (d && m_prepared && d->confirmsAlone(writesRows()))
        return confirmedAlone([&] { return execOnce(); });
    m_aloneTries = 0;
    const bool ok = execOnce();
    if (!ok && d) {
        d->failedInWork(lastError());
        setLastError(d->inRefusedWork(lastError()));
    }
    return ok;
}

bool Result::execOnce()
{
    setActive(false);
    setAt(QSql::BeforeFirstRow);
    if (!admit(Step::Statement))
        return false;
    if (!m_prepared || !m_stmt) {
        if (!lastError().isValid())
            setLastError(QSqlError(QStringLiteral("ZVMARIADB: Unable to execute statement"),
                                   QStringLiteral("the statement could not be prepared"), QSqlError::StatementError));
        return false;
    }
    freeRows();
    MYSQL *mysql = connection();
    // The connection was reopened (or connected anew after its session was
    // given up) since the statement was prepared: the statement went with
    // the old session and nothing of it ran, so prepare it again on this one.
    if ((m_owner != mysql || !m_stmt->mysql || m_stmt->state == MYSQL_STMT_INITTED) && !prepareOn(mysql, false))
        return false;
    m_affected = -1;
    m_insertId = 0;

    // Bound values, kept alive until the statement has run. A null value
    // binds NULL (a null QString included), as Qt's driver does.
    const QVector<QVariant> values = boundValues();
    const unsigned long wanted = mysql_stmt_param_count(m_stmt);
    if (wanted != unsigned(values.size())) {
        setLastError(QSqlError(QStringLiteral("ZVMARIADB: Unable to execute statement"),
                               QStringLiteral("%1 values bound for %2 placeholders").arg(values.size()).arg(wanted),
                               QSqlError::StatementError));
        return false;
    }
    const int n = values.size();
    const size_t count = size_t(n);
    std::vector<MYSQL_BIND> binds(count);
    std::vector<my_bool> nulls(count);
    std::vector<QByteArray> texts(count);
    std::vector<MYSQL_TIME> times(count);
    std::vector<long long> ints(count);
    std::vector<double> reals(count);
    for (int i = 0; i < n; ++i) {
        const QVariant &v = values.at(i);
        MYSQL_BIND &b = binds[size_t(i)];
        std::memset(&b, 0, sizeof b);
        nulls[size_t(i)] = v.isNull() ? 1 : 0;
        b.is_null = &nulls[size_t(i)];
        switch (int(v.userType())) {
        case QMetaType::QByteArray:
            texts[size_t(i)] = v.toByteArray();
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = texts[size_t(i)].data();
            b.buffer_length = unsigned(texts[size_t(i)].size());
            break;
        case QMetaType::QDate:
        case QMetaType::QTime:
        case QMetaType::QDateTime: {
            MYSQL_TIME &t = times[size_t(i)];
            std::memset(&t, 0, sizeof t);
            const QDate date = v.toDate();
            const QTime time = v.toTime();
            if (date.isValid()) {
                t.year = unsigned(date.year());
                t.month = unsigned(date.month());
                t.day = unsigned(date.day());
            }
            if (time.isValid()) {
                t.hour = unsigned(time.hour());
                t.minute = unsigned(time.minute());
                t.second = unsigned(time.second());
                t.second_part = unsigned(time.msec()) * 1000;
            }
            if (v.userType() == QMetaType::QTime) {
                b.buffer_type = MYSQL_TYPE_TIME;
                t.time_type = MYSQL_TIMESTAMP_TIME;
            } else if (v.userType() == QMetaType::QDate) {
                b.buffer_type = MYSQL_TYPE_DATE;
                t.time_type = MYSQL_TIMESTAMP_DATE;
            } else {
                b.buffer_type = MYSQL_TYPE_DATETIME;
                t.time_type = MYSQL_TIMESTAMP_DATETIME;
            }
            b.buffer = &t;
            b.buffer_length = sizeof t;
            break;
        }
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Bool:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            ints[size_t(i)] = v.userType() == QMetaType::ULongLong ? (long long)v.toULongLong() : v.toLongLong();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[size_t(i)];
            b.buffer_length = sizeof(long long);
            b.is_unsigned = (v.userType() == QMetaType::UInt || v.userType() == QMetaType::ULongLong) ? 1 : 0;
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            reals[size_t(i)] = v.toDouble();
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals[size_t(i)];
            b.buffer_length = sizeof(double);
            break;
        default:
            texts[size_t(i)] = v.toString().toUtf8();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[size_t(i)].data();
            b.buffer_length = unsigned(texts[size_t(i)].size());
            break;
        }
    }
    if (n > 0 && mysql_stmt_bind_param(m_stmt, binds.data()))
        return statementFailed(QStringLiteral("Unable to bind values"));
    auto run = [&] {
        ++t_sent;
        if (!mysql_stmt_execute(m_stmt))
            return true;
        // The server no longer knows the statement (it refused to run it):
        // prepare it again and run it once more.
        if (mysql_stmt_errno(m_stmt) != ER_UNKNOWN_STMT_HANDLER || !prepareOn(mysql, false))
            return false;
        if (n > 0 && mysql_stmt_bind_param(m_stmt, binds.data()))
            return false;
        ++t_sent;
        return !mysql_stmt_execute(m_stmt);
    };
    if (owner()->implicitMode())
        owner()->beforeStatement(m_text);
    const bool alone = owner()->runsAlone();
    for (int attempt = 1; !run(); ++attempt) {
        if (!m_stmt)
            return false; // prepared again without success: its error is set
        if (!alone || attempt >= kStatementTries || !isRetriable(mysql_stmt_errno(m_stmt)))
            return failedWhileRunning(QStringLiteral("Unable to execute statement"));
        pauseBeforeRetry(attempt, mysql_stmt_errno(m_stmt));
    }

    if (mysql_stmt_field_count(m_stmt) > 0) {
        // The server sends the columns with each execution: a table changed
        // since the statement was prepared changes them.
        if (!m_meta || columnsChanged()) {
            if (m_meta)
                mysql_free_result(m_meta);
            m_meta = mysql_stmt_result_metadata(m_stmt);
            readColumns(m_meta);
        }
        if (mysql_stmt_store_result(m_stmt))
            return failedWhileRunning(QStringLiteral("Unable to store result"));
        const bool bound = bindResultColumns();
        owner()->afterCall(Step::Statement);
        if (!bound)
            return false;
        setSelect(true);
    } else {
        m_affected = qint64(mysql_stmt_affected_rows(m_stmt));
        m_insertId = mysql_stmt_insert_id(m_stmt);
        setSelect(false);
        owner()->afterCall(Step::Statement);
        owner()->wrote(m_text, writesRows(), &m_watched);
    }
    Driver *d = owner();
    if (d->mysql && d->endsAlone()) {
        if (m_plainRead < 0)
            m_plainRead = isPlainRead(m_text) ? 1 : 0;
        if (m_plainRead == 0) {
            QSqlError refused;
            if (!d->commitAlone(&refused)) {
                freeRows();
                if (retryAlone(refused))
                    return execOnce();
                setLastError(refused);
                return false;
            }
        }
    }
    setActive(true);
    return true;
}

bool Result::fetchPreparedRow()
{
    // Its session was given up since: the rows it had went with it.
    if (!m_stmt || !m_stmt->mysql)
        return false;
    const int rc = mysql_stmt_fetch(m_stmt);
    if (rc == 1) {
        statementFailed(QStringLiteral("Unable to fetch row"));
        return false;
    }
    if (rc == MYSQL_NO_DATA)
        return false;
    if (rc == MYSQL_DATA_TRUNCATED) {
        // A value longer than its buffer: fetch that column again in full.
        for (int i = 0; i < m_columns.size(); ++i) {
            Column &c = m_columns[i];
            MYSQL_BIND &b = m_resultBinds[size_t(i)];
            if (!c.truncated || b.buffer_type != MYSQL_TYPE_STRING)
                continue;
            c.buffer.resize(int(c.fetched) + 1);
            b.buffer = c.buffer.data();
            b.buffer_length = unsigned(c.buffer.size());
            if (mysql_stmt_fetch_column(m_stmt, &b, unsigned(i), 0)) {
                statementFailed(QStringLiteral("Unable to fetch column"));
                return false;
            }
        }
        // Later rows bind the grown buffers.
        mysql_stmt_bind_result(m_stmt, m_resultBinds.data());
    }
    return true;
}

bool Result::fetch(int i)
{
    if (!isActive() || !isSelect() || i < 0)
        return false;
    if (isForwardOnly()) {
        if (at() >= i)
            return at() == i;
        while (at() < i - 1 && fetchNext()) {
        }
        return fetchNext();
    }
    if (at() == i)
        return true;
    if (m_prepared) {
        if (quint64(i) >= mysql_stmt_num_rows(m_stmt))
            return false;
        mysql_stmt_data_seek(m_stmt, quint64(i));
        if (!fetchPreparedRow())
            return false;
    } else {
        if (!m_rows || quint64(i) >= mysql_num_rows(m_rows))
            return false;
        mysql_data_seek(m_rows, quint64(i));
        m_row = mysql_fetch_row(m_rows);
        if (!m_row)
            return false;
        m_lengths = mysql_fetch_lengths(m_rows);
    }
    setAt(i);
    return true;
}

bool Result::fetchNext()
{
    if (!isActive() || !isSelect())
        return false;
    if (m_prepared) {
        if (!fetchPreparedRow())
            return false;
    } else {
        if (!m_rows)
            return false;
        m_row = mysql_fetch_row(m_rows);
        if (!m_row)
            return false;
        m_lengths = mysql_fetch_lengths(m_rows);
    }
    setAt(at() < 0 ? 0 : at() + 1);
    return true;
}

bool Result::fetchFirst()
{
    if (at() == 0)
        return true;
    if (isForwardOnly())
        return at() == QSql::BeforeFirstRow && fetchNext();
    return fetch(0);
}

bool Result::fetchLast()
{
    if (!isActive() || !isSelect())
        return false;
    const quint64 rows = m_prepared ? mysql_stmt_num_rows(m_stmt) : (m_rows ? mysql_num_rows(m_rows) : 0);
    if (rows == 0)
        return false;
    if (isForwardOnly()) {
        bool any = false;
        while (fetchNext())
            any = true;
        return any || at() == int(rows - 1);
    }
    return fetch(int(rows - 1));
}

bool Result::isNull(int i)
{
    if (i < 0 || i >= m_columns.size() || at() < 0)
        return true;
    if (m_prepared)
        return m_columns.at(i).null;
    return !m_row || !m_row[i];
}

QVariant Result::data(int i)
{
    if (!isSelect() || i < 0 || i >= m_columns.size() || at() < 0)
        return QVariant();
    const Column &c = m_columns.at(i);
    if (!m_prepared) {
        if (!m_row || !m_row[i])
            return QVariant(c.type);
        return fromText(c.type, m_row[i], m_lengths ? m_lengths[i] : qstrlen(m_row[i]), numericalPrecisionPolicy());
    }
    if (c.null)
        return QVariant(c.type);
    switch (m_resultBinds[size_t(i)].buffer_type) {
    case MYSQL_TYPE_LONGLONG:
        switch (c.type) {
        case QVariant::Int:
            return QVariant(int(c.integer));
        case QVariant::UInt:
            return QVariant(uint(c.integer));
        case QVariant::ULongLong:
            return QVariant(qulonglong(c.integer));
        default:
            return QVariant(qlonglong(c.integer));
        }
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_FLOAT: {
        // Through the text form, so every precision rule reads the same as
        // for text results.
        const QByteArray text = c.myType == MYSQL_TYPE_FLOAT
            ? QByteArray::number(double(c.realF), 'g', 7)
            : QByteArray::number(c.real, 'g', 17);
        if (numericalPrecisionPolicy() == QSql::LowPrecisionDouble)
            return QVariant(c.myType == MYSQL_TYPE_FLOAT ? text.toDouble() : c.real);
        return fromText(QVariant::Double, text.constData(), unsigned(text.size()), numericalPrecisionPolicy());
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
        const MYSQL_TIME &t = c.time;
        const QDate date(int(t.year), int(t.month), int(t.day));
        if (c.type == QVariant::Date)
            return QVariant(date);
        if (!date.isValid())
            return QVariant(QDateTime());
        return QVariant(QDateTime(date, QTime(int(t.hour), int(t.minute), int(t.second), int(t.second_part / 1000))));
    }
    default:
        return fromText(c.type, c.buffer.constData(), qMin<unsigned long>(c.fetched, unsigned(c.buffer.size())),
                        numericalPrecisionPolicy());
    }
}

int Result::size()
{
    if (!isActive() || !isSelect())
        return -1;
    if (m_prepared)
        return int(mysql_stmt_num_rows(m_stmt));
    return m_rows ? int(mysql_num_rows(m_rows)) : -1;
}

int Result::numRowsAffected()
{
    return int(m_affected);
}

QVariant Result::lastInsertId() const
{
    if (!isActive() || m_insertId == 0)
        return QVariant();
    return QVariant(qulonglong(m_insertId));
}

QSqlRecord Result::record() const
{
    QSqlRecord rec;
    if (!isActive() || !isSelect())
        return rec;
    for (const Column &c : m_columns) {
        QSqlField f(c.name, c.type, c.table);
        f.setLength(int(c.length));
        f.setPrecision(int(c.decimals));
        f.setRequired((c.flags & NOT_NULL_FLAG) ? QSqlField::Required : QSqlField::Optional);
        f.setSqlType(int(c.myType));
        f.setAutoValue(c.flags & AUTO_INCREMENT_FLAG);
        rec.append(f);
    }
    return rec;
}

} // namespace

void ZVMariaDb::setChangeWatch(const ChangeWatch &watch)
{
    g_settled.store(watch.settled, std::memory_order_release);
    g_written.store(watch.written, std::memory_order_release);
}

QString ZVMariaDb::driverName()
{
    static QMutex lock;
    static bool registered = false;
    QMutexLocker guard(&lock);
    if (!registered) {
        mysql_library_init(0, nullptr, nullptr);
        QSqlDatabase::registerSqlDriver(QLatin1String(kName), new QSqlDriverCreator<Driver>);
        registered = true;
    }
    return QLatin1String(kName);
}

void ZVMariaDb::setStatementGate(std::function<bool()> gate, const QSqlDriver *writer, Confirmation confirmation)
{
    t_gate = std::move(gate);
    t_writer = confirmation.confirm ? writer : nullptr;
    t_confirmation = std::move(confirmation);
}

bool ZVMariaDb::isRequestRefusal(const QSqlError &error)
{
    return error.driverText() == QLatin1String(kRequestRefused);
}

bool ZVMariaDb::endLostTransaction(const QSqlDatabase &db)
{
    auto *driver = dynamic_cast<Driver *>(db.driver());
    return driver && driver->endLostTransaction();
}

int ZVMariaDb::openStatements()
{
    return g_openStatements.load(std::memory_order_relaxed);
}

int ZVMariaDb::takeWaitsGivenUp()
{
    const int n = t_gaveUp;
    t_gaveUp = 0;
    return n;
}

bool ZVMariaDb::isRetriable(const QSqlError &error)
{
    bool ok = false;
    const unsigned int err = error.nativeErrorCode().toUInt(&ok);
    return ok && ::isRetriable(err);
}

bool ZVMariaDb::isConnectionLost(const QSqlError &error)
{
    // Gone, lost while it ran, lost while connecting or reading the
    // greeting (the driver's own "lost" answers carry the first code).
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("2006") || code == QLatin1String("2013") || code == QLatin1String("2055");
}

bool ZVMariaDb::mayHaveRun(const QSqlError &error)
{
    return lostHere(error);
}

QString ZVMariaDb::failureText(const QSqlError &error)
{
    const QString database = error.databaseText().trimmed();
    if (!database.isEmpty())
        return database;
    QString driver = error.driverText().trimmed();
    if (driver.startsWith(QLatin1String("ZVMARIADB: ")))
        driver = driver.mid(11);
    const QString code = error.nativeErrorCode();
    if (lostHere(error))
        return (driver.isEmpty() ? QStringLiteral("the statement failed") : driver)
            + QStringLiteral(": the connection to the database failed (client error %1)").arg(code);
    if (!driver.isEmpty())
        return code.isEmpty() ? driver : driver + QStringLiteral(" (error %1)").arg(code);
    if (!code.isEmpty())
        return QStringLiteral("the database refused the statement (error %1)").arg(code);
    return QStringLiteral("the database reported no error");
}

void ZVMariaDb::pauseBeforeRetry(int attempt)
{
    // A request whose transaction is gone runs again as a whole: its parts
    // are not tried again.
    if (t_work.on && t_work.lost != WorkEnd::Stored)
        return;
    const int base = 5 << qBound(0, attempt - 1, 4);
    QThread::msleep(unsigned(base + QRandomGenerator::global()->bounded(base + 1)));
}

quint64 ZVMariaDb::statementsSent()
{
    return t_sent;
}

namespace {
Driver *workDriver()
{
    return const_cast<Driver *>(dynamic_cast<const Driver *>(t_writer));
}
}

void ZVMariaDb::beginRequestWork(WorkMode mode, const QString &refusal)
{
    t_work = Work();
    t_work.on = workDriver() != nullptr;
    t_work.mode = mode;
    t_work.refusal = refusal;
}

ZVMariaDb::WorkEnd ZVMariaDb::endRequestWork(QSqlError *why)
{
    Work &w = t_work;
    Driver *d = workDriver();
    WorkEnd end = WorkEnd::Stored;
    QSqlError reason;
    if (w.on && d) {
        w.on = false;
        if (w.lost != WorkEnd::Stored) {
            end = w.lost;
            reason = w.lostWhy;
            d->endLost();
        } else if (w.mode == WorkMode::Together && w.open) {
            end = d->commitWork(&reason);
        }
        // Once stored part-way (a call outside the server may have gone
        // ahead), the request never runs again as it did: only its writes
        // refused.
        if (w.calledOut && (end == WorkEnd::RunAgain || end == WorkEnd::RunAlone))
            end = WorkEnd::Refused;
    }
    t_work = Work();
    if (why)
        *why = reason;
    return end;
}

bool ZVMariaDb::storeRequestWorkNow()
{
    Work &w = t_work;
    Driver *d = workDriver();
    if (!w.on || !d)
        return true;
    if (w.lost != WorkEnd::Stored)
        return false;
    if (w.mode == WorkMode::Together && w.open && w.depth == 0) {
        w.on = false;
        QSqlError why;
        const WorkEnd end = d->commitWork(&why);
        w.on = true;
        if (end != WorkEnd::Stored) {
            w.lost = end;
            w.lostWhy = why;
            return false;
        }
    }
    w.calledOut = true;
    if (w.mode == WorkMode::Together && !w.open)
        w.mode = WorkMode::Alone;
    return true;
}

ZVMariaDb::Transaction ZVMariaDb::inTransaction(QSqlDatabase db, const std::function<bool(QSqlError *)> &work,
                                                QSqlError *failure, QSqlQuery *failedStep)
{
    for (int attempt = 1;; ++attempt) {
        QSqlError why;
        QSqlQuery step(db);
        if (!step.exec(QStringLiteral("START TRANSACTION"))) {
            why = step.lastError();
            if (failedStep)
                *failedStep = step;
        } else if (!work(&why)) {
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            if (why.type() == QSqlError::NoError) {
                if (failure)
                    *failure = QSqlError();
                return Transaction::Declined;
            }
        } else if (step.exec(QStringLiteral("COMMIT"))) {
            return Transaction::Committed;
        } else {
            why = step.lastError();
            if (failedStep)
                *failedStep = step;
            // A refused COMMIT has ended the transaction already; this
            // ends one that a lost answer left open.
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        }
        if (attempt < kTries && isRetriable(why)) {
            pauseBeforeRetry(attempt);
            continue;
        }
        if (failure)
            *failure = why;
        return Transaction::Failed;
    }
}

bool ZVMariaDb::resetSession(QSqlDatabase &db, QString *error, bool *lost)
{
    auto *driver = dynamic_cast<Driver *>(db.driver());
    QString why;
    if (lost)
        *lost = false;
    if (!driver) {
        if (error)
            *error = QStringLiteral("not a connection of this driver");
        return false;
    }
    if (driver->reset(&why))
        return true;
    if (lost)
        *lost = driver->m_lastResetError == CR_SERVER_GONE_ERROR || driver->m_lastResetError == CR_SERVER_LOST;
    if (error)
        *error = why;
    return false;
}

void ZVMariaDb::setSessionGroup(QSqlDatabase &db, const QString &group)
{
    QStringList options;
    for (const QString &o : db.connectOptions().split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (o.section(QLatin1Char('='), 0, 0).trimmed() != QLatin1String("ZV_SESSION_GROUP"))
            options << o.trimmed();
    options << QStringLiteral("ZV_SESSION_GROUP=") + group;
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (auto *driver = dynamic_cast<Driver *>(db.driver())) {
        QMutexLocker lock(&g_groupsLock);
        driver->m_group = group;
    }
}

void ZVMariaDb::setThreadSessionGroup(const QString &group)
{
    t_threadGroup = group;
}

QString ZVMariaDb::threadSessionGroup()
{
    return t_threadGroup;
}

QString ZVMariaDb::sessionGroup(const QSqlDatabase &db)
{
    auto *driver = dynamic_cast<Driver *>(db.driver());
    if (!driver)
        return QString();
    QMutexLocker lock(&g_groupsLock);
    return driver->m_group;
}

void ZVMariaDb::endSessions(const QString &group)
{
    if (group.isEmpty())
        return;
    QMutexLocker lock(&g_groupsLock);
    g_endedGroups.insert(group);
    for (Driver *driver : qAsConst(g_drivers))
        if (inGroup(driver->m_group, group) && driver->m_socket >= 0)
            ::shutdown(driver->m_socket, SHUT_RDWR);
}

struct ZVMariaDb::SessionsDeadline::Watch
{
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread thread;
};

ZVMariaDb::SessionsDeadline::SessionsDeadline(qint64 ms, const QString &group, const QString &step)
    : m_watch(new Watch)
{
    Watch *w = m_watch.get();
    // Once a step found the database not answering, the next ones do not
    // wait for it as long again.
    const QString root = group.section(QLatin1Char('/'), 0, 0);
    {
        QMutexLocker lock(&g_groupsLock);
        if (g_silentGroups.contains(root))
            ms = qMin<qint64>(ms, kAfterSilentMs);
    }
    w->thread = std::thread([w, ms, group, root, step] {
        std::unique_lock<std::mutex> lock(w->lock);
        if (w->done.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(0, ms)), [w] { return w->finished; }))
            return;
        if (sessionsEnded(group))
            return;
        qWarning().noquote() << "stopping:" << step << "still waits for the database after" << ms / 1000.0
                             << "s: this process's database sessions are ended";
        {
            QMutexLocker groups(&g_groupsLock);
            g_silentGroups.insert(root);
        }
        endSessions(group);
    });
}

ZVMariaDb::SessionsDeadline::~SessionsDeadline()
{
    {
        std::lock_guard<std::mutex> lock(m_watch->lock);
        m_watch->finished = true;
    }
    m_watch->done.notify_all();
    m_watch->thread.join();
}

bool ZVMariaDb::sessionsEnded(const QString &group)
{
    QMutexLocker lock(&g_groupsLock);
    return groupEnded(group);
}

void ZVMariaDb::noteSessions(const QSqlDatabase &db, const QString &statement, const QStringList &values)
{
    auto *driver = dynamic_cast<Driver *>(db.driver());
    if (!driver)
        return;
    driver->m_note = statement.toUtf8();
    driver->m_noteValues.clear();
    for (const QString &v : values)
        driver->m_noteValues << v.toUtf8();
}

bool ZVMariaDb::isOwnDriver(const QSqlDatabase &db)
{
    return dynamic_cast<Driver *>(db.driver()) != nullptr;
}

void ZVMariaDb::endOpenRead(const QSqlDatabase &db, int olderThanMs)
{
    if (auto *driver = dynamic_cast<Driver *>(db.driver()))
        driver->endOpenRead(olderThanMs);
}

void ZVMariaDb::closeKeptStatements(const QSqlDatabase &db)
{
    if (auto *driver = dynamic_cast<Driver *>(db.driver()))
        driver->dropKeptStatements();
}
