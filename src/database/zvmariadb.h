#pragma once

#include <QString>

#include <functional>
#include <memory>

class QSqlDatabase;
class QSqlDriver;
class QSqlError;
class QSqlQuery;

// The server's own Qt SQL driver over the MariaDB client library.
//
// It answers like Qt's MySQL driver (same value types, same NULL rule for
// bound values, the same connect options that the server uses), with one
// difference that matters under load: a prepared statement is executed
// without first resetting it on the server, so a reused statement costs one
// round trip instead of two. Results are always read completely into client
// memory before the first row is handed out.
//
// A statement that fails, while it runs or while its rows are read, leaves
// its connection ready for the next one: a refusal of the server (a
// deadlock, a lock wait past its time) keeps the session; a failure of this
// side (the connection lost, an answer read only in part) gives the session
// up. A session given up is closed and, with MYSQL_OPT_RECONNECT, replaced
// at once by a new one that ends it on the server, so that nothing it held
// stays locked. The client library itself never reconnects: a connection
// never continues silently on a new session inside a transaction. When the
// session of an open transaction is lost, every statement fails until the
// transaction is ended; its COMMIT fails, its ROLLBACK (or a new
// transaction) succeeds, and nothing of it is stored.
namespace ZVMariaDb {
// The driver name for QSqlDatabase::addDatabase; registers the driver on
// first use.
QString driverName();

// True for a failure that leaves nothing behind and may go through when
// tried again: a deadlock, or a write that lost the certification of a
// replicated cluster to a conflicting one (a lock wait past its time is
// not: it would only wait as long again). The driver
// runs a statement that stands alone again by itself; a caller whose
// transaction failed this way may run the whole transaction again.
bool isRetriable(const QSqlError &error);
// True for a connection found lost (the database restarted, or ended the
// session): nothing of the statement ran, or what ran is unknown; the
// connection is opened again for the next statement.
bool isConnectionLost(const QSqlError &error);
// Whether a statement (or a COMMIT) that failed with `error` may have been
// carried out all the same: its session was lost while it ran (a failure of
// this side), so what became of it is not known. False for a refusal of the
// database, and for one of this side before it was sent.
bool mayHaveRun(const QSqlError &error);
// Why a statement failed, in words for an answer or a log line: the
// database's, else the driver's, else what is known of it (its connection
// lost, the error's code, or that the database reported none). Never empty.
QString failureText(const QSqlError &error);
// How many statements of the calling thread gave up waiting since the last
// call: for a lock past the session's lock wait, or for a database that
// stopped answering within the connection's read time. Resets the count.
int takeWaitsGivenUp();
// Statements this process has prepared on the database server and not yet
// closed, over all its connections (each connection keeps a bounded number
// for reuse).
int openStatements();
// A connection opened with the option ZV_IMPLICIT_TRANSACTIONS=1 runs
// without autocommit, and behaves as with it: a statement that nobody began
// a transaction for is committed right after it, unless it is a read that
// locks no rows. Such reads leave their transaction open (it holds only the
// tables' metadata locks, and reads committed rows at each statement): the
// next COMMIT ends it, be it that of a request's writes, which begin
// without a START TRANSACTION of their own (see beginRequestWork), or this
// call, which ends it where it has been open `olderThanMs` (0: whenever
// open). The thread that uses the connection calls it, when idle at the
// latest.
void endOpenRead(const QSqlDatabase &db, int olderThanMs);
// Closes the prepared statements that the connection keeps for reuse and no
// query holds; they are prepared again when next used. The thread that uses
// the connection calls it.
void closeKeptStatements(const QSqlDatabase &db);
// Whether a transaction whose commit went unanswered (its session lost
// while the confirmation that commits it, or its COMMIT, ran) was committed.
enum class Committed {
    Yes,
    No,
    // It cannot be told (what would tell is another's now, or gone): asking
    // again would not help.
    Unknown,
    // The database did not answer the question (it is down, or not ready
    // to serve): asked again while it does not answer.
    NoAnswer,
    // The database answered, but what tells is still held by a transaction
    // (the lost one, not ended yet): asked again, for a moment.
    Held,
};
// How the writes of a request are confirmed (see setStatementGate).
struct Confirmation
{
    // Runs on the connection, inside the transaction, right before its
    // COMMIT. `work` names this transaction among every one this process
    // commits: a confirmation leaves it where `committed` finds it once the
    // transaction is committed. Answers an error to refuse the COMMIT; sets
    // `*committing` where it commits the transaction itself, in the same
    // statement (then no COMMIT follows).
    std::function<QSqlError(quint64 work, bool *committing)> confirm;
    // Asked, on a new session of the connection, where the session was lost
    // while the transaction `work` was being committed (by its confirmation,
    // or by the COMMIT after it, sent `sentMsAgo`): whether it was. The
    // driver asks again while the database does not answer (NoAnswer), as
    // long as it waits for the answer to a statement (the connection's read
    // time), ten seconds at least; and once the database answers, while
    // what tells is held (Held), for kCommitKnownOnceAnsweringMs from the
    // first answer. Then the transaction is taken as unknown.
    std::function<Committed(quint64 work, qint64 sentMsAgo)> committed;
};
// A check the calling thread's statements pass before they are sent: while
// it is set and answers false, a statement, a transaction's start and its
// COMMIT fail (a COMMIT refused rolls the transaction back: nothing of it
// is stored); a ROLLBACK always goes ahead. The road sets it for a
// request's job: a process that no longer knows it holds the request's
// stores writes nothing more of it. Null clears it.
//
// A statement may still reach the database later than it was sent (held
// by a lock, or by a process paused right after its check). So, when
// `confirmation` is given, what the connection of `writer` writes on this
// thread is confirmed inside its own transaction: right before the COMMIT
// of a transaction that changed rows, its `confirm` runs (on that
// connection, in that transaction) and the COMMIT goes ahead only when it
// answers no error; a write outside a transaction runs inside one of its
// own, made for it, with the same confirmation (and is tried again as a
// whole when the database asks for it). Refused, the transaction is rolled
// back, with the error `confirm` gave. Where the session is lost while the
// transaction is committed, `committed` tells what became of it: the
// COMMIT succeeds where it was committed, and fails saying so where it was
// not, or where that cannot be told.
void setStatementGate(std::function<bool()> gate, const QSqlDriver *writer = nullptr,
                      Confirmation confirmation = Confirmation());
// A request's writes as one transaction, with one confirmation (the road
// runs each request that may write this way). Between beginRequestWork and
// endRequestWork, on the connection that the statement gate confirms (see
// setStatementGate; without one nothing changes), the calling thread's
// writes are:
enum class WorkMode {
    // One transaction: it begins right before the first write (with it,
    // on a connection without autocommit: see endOpenRead), and
    // endRequestWork confirms it once and commits it. A transaction that
    // the code begins inside it begins at a savepoint (where the request
    // wrote before it), its COMMIT waits for the request's and its
    // ROLLBACK goes back to that savepoint; one that began the request's
    // transaction and wrote nothing ends as it would alone. A statement
    // the database refuses undoes only itself, as alone.
    Together,
    // Each in a transaction of its own, confirmed (as without request work).
    Alone,
    // Refused, saying `refusal`; reads and the rest go ahead.
    Refused,
};
// What a request's work came to.
enum class WorkEnd {
    Stored,   // what it wrote is committed, or it wrote nothing
    // The database rolled its transaction back for a conflict it asks to be
    // retried (a deadlock, or a write that lost the certification of a
    // replicated cluster), before or at its COMMIT: nothing of it is stored,
    // and it may run again as a whole.
    RunAgain,
    // Its transaction was lost otherwise before its COMMIT (the connection
    // lost, a lock wait the database ended the transaction for, a ROLLBACK
    // of code that began no transaction), or its session was lost while it
    // was committed and it is known not to have been: nothing of it is
    // stored; it runs again with each write alone.
    RunAlone,
    // Its COMMIT was refused (the stores are no longer held, its
    // confirmation could not be made: nothing of it is stored), or its
    // session was lost while it was committed and what became of it cannot
    // be told: it runs again with its writes refused, saying why.
    Refused,
};
// From the first failure on, every statement of a request whose
// transaction is lost fails at once (a ROLLBACK goes ahead), and a retry of
// a part of it does not pause: the request runs again as a whole.
void beginRequestWork(WorkMode mode, const QString &refusal = QString());
// Ends the work: commits it (Together), or says how it was lost; `*why`
// says why it is not Stored. A work stored part-way (see
// storeRequestWorkNow) comes to Refused where it would run again.
WorkEnd endRequestWork(QSqlError *why = nullptr);
// Whether a statement failed because the request's writes are refused as a
// whole (WorkMode::Refused): its text is then the request's refusal, not
// the statement's.
bool isRequestRefusal(const QSqlError &error);
// Ends, on the calling thread's connection `db`, a transaction whose session
// was lost and that the code that began it never ended: the next statement
// runs on a working session again. The road calls it after each request.
// False when there was none.
bool endLostTransaction(const QSqlDatabase &db);
// Stores what the request wrote so far, confirmed, where what follows must
// come after it: a call outside the server (a card gateway), a claim that
// other requests must find while this one works, a decision in a
// transaction of its own. From then on its writes are each alone (see
// WorkMode::Alone), and it never runs again as a whole. A transaction the
// code began and has not ended is left to it. False when the commit
// failed: what was to follow does not go ahead, and the work comes to its
// end as lost.
bool storeRequestWorkNow();
// Statements the calling thread has sent to the database since it started
// (each query and each execution of a prepared statement; preparing one is
// not counted).
quint64 statementsSent();

// Tries of one statement or transaction before its failure is reported.
constexpr int kTries = 4;
// How long a lost commit is read back once the database answers again (see
// Confirmation::committed): a store's requests wait behind it no longer.
constexpr qint64 kCommitKnownOnceAnsweringMs = 1500;
// The pause before try `attempt + 1` (a few milliseconds, growing, random in part).
void pauseBeforeRetry(int attempt);

// What a transaction run by inTransaction came to.
enum class Transaction { Committed, Declined, Failed };
// Runs `work` inside a transaction of `db` and commits what it did. A
// decision taken inside (a look-up under a locking read, then a write) may
// be refused by the database for a conflict it asks to be retried: a
// deadlock, or on a replicated cluster a write that lost certification to
// another node's (there a locking read on one node does not hold back
// another, and the conflict shows at COMMIT). The transaction is then
// rolled back and run again from its start, up to kTries times, so that
// the decision is taken again on what the other one stored.
// `work` returns true to commit; false to roll back, setting `*failure`
// when a statement failed (tried again when retriable), or leaving it
// unset for a decision of its own (Declined, not tried again). Failed:
// `*failure` says why; `*failedStep`, when given, is the START TRANSACTION
// or COMMIT statement when one of those failed (left as it is otherwise).
Transaction inTransaction(QSqlDatabase db, const std::function<bool(QSqlError *failure)> &work,
                          QSqlError *failure = nullptr, QSqlQuery *failedStep = nullptr);

// Watches the statements that change rows, for caches of data that only
// this process writes. `written` is called on the connection's thread after
// each statement that ran and returned no rows, with its text; when it
// answers true, `settled` is called too after that connection's next COMMIT
// or ROLLBACK (what a transaction wrote reaches the other connections only
// then). Set once at start, before connections run statements; null to stop.
struct ChangeWatch {
    bool (*written)(const QByteArray &statement) = nullptr;
    void (*settled)() = nullptr;
};
void setChangeWatch(const ChangeWatch &watch);

// Resets the session of an open connection of this driver (the client
// library's connection reset): the same connection and id, with nothing left
// of what earlier statements set or left behind. `lost` tells a connection
// found lost.
bool resetSession(QSqlDatabase &db, QString *error, bool *lost = nullptr);
// Each new session of the connection (the first and every one after a
// session lost) runs `statement` first, with `values` bound in order, in a
// transaction of its own: a note of the session in the server's own
// bookkeeping. Set before the connection opens. A note that fails is said
// once, and the session goes on.
void noteSessions(const QSqlDatabase &db, const QString &statement, const QStringList &values);
// The sessions of the connection belong to `group` from now on (its
// present one too), and so do those of the connections cloned from it. A
// group named "g/part" is part of the group "g": ending "g" ends it too.
void setSessionGroup(QSqlDatabase &db, const QString &group);
// The connections the calling thread opens from now on (without a group of
// their own) belong to `group`.
void setThreadSessionGroup(const QString &group);
QString threadSessionGroup();
QString sessionGroup(const QSqlDatabase &db);
// Ends every session of `group` (and of its parts) now, on any thread: a
// statement that waits for the database's answer on one of them returns at
// once, as with its session lost; a connection being made gives up within
// a few milliseconds, whatever its connect time; and no session of the
// group is made any more (each statement fails at once, saying the server
// is stopping). For a stop whose database does not answer.
void endSessions(const QString &group);
bool sessionsEnded(const QString &group);
// Ends the sessions of `group` (see endSessions) once `ms` have passed,
// unless destroyed first, saying that `step` still waits for the database:
// a step of a stop that waits for a database that does not answer (paused,
// cut off) waits no longer. A thread of its own: the step may block the
// thread that made it. Once one step of a group (or of a part of it) had
// to end its sessions, a later step of that group waits kAfterSilentMs at
// most: the database is known not to answer.
class SessionsDeadline
{
public:
    static constexpr qint64 kAfterSilentMs = 1000;
    SessionsDeadline(qint64 ms, const QString &group, const QString &step);
    ~SessionsDeadline();
    SessionsDeadline(const SessionsDeadline &) = delete;
    SessionsDeadline &operator=(const SessionsDeadline &) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};
// Whether a connection is of this driver.
bool isOwnDriver(const QSqlDatabase &db);
}
