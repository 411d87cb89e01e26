#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <atomic>

#include "database/zvmariadb.h"

// The stores this process holds. A store is served by one process at a
// time, so that its stations meet there (the copies and pushes of a store's
// changes go to the streams of one process): a process holds a store by a
// row of store_holder_tb naming it, with a lease that the process renews
// while it runs. Taking a store is one statement: a store nobody holds, or
// whose lease has lapsed (its process died or lost its database), is taken;
// one that another process holds is not, and the statement changes no row.
//
// The lease on the database's clock says when another process may take a
// store; this process acts for a store only while its own monotonic clock
// says the lease is fresh: the statement that last renewed (or took) it
// was sent less than the lease less a margin ago (see holdsNow). Past that
// it acts for the store again only once a renewal or a new claim says the
// store is still its own. Another process takes the store only once its
// lease lapsed on the database's clock, which runs from a moment after the
// holder sent its statement: the holder stopped acting at least the margin
// (a quarter of the lease) before, time for a request that passed the check
// to end.
//
// The holder is the process's address, as stations reach it (the setting
// `process_address`, by default this host's name and the station port), and
// the run: a random id of this start of the process. A station of a store
// held elsewhere is sent to that address. A process started again on the
// same address is another run: it takes the stores of the earlier one once
// they are given up or lapsed, or at once when the earlier run is known to
// have stopped (killed: the database session of its place is gone), and a
// stop gives up only its own run's.
//
// A store is held by its key (see SStoreKeys): two names the database
// takes for one are one hold, two it keeps apart are two.
class SStoreHolds
{
public:
    // `run`: this start of the process (a new id when empty).
    SStoreHolds(const QString &self, int leaseSeconds, const QString &run = QString());

    QString self() const { return m_self; }
    QString run() const { return m_run; }
    int leaseSeconds() const { return m_leaseSeconds; }
    // How long before its lease runs out this process stops acting for a
    // store (a quarter of the lease).
    qint64 marginMs() const { return m_leaseSeconds * 1000LL / 4; }

    // This process holds `store` now: its run took it, and the statement
    // that last renewed or took it was sent less than the lease less the
    // margin ago, by this process's monotonic clock. Any thread; no
    // database read. Settlement, pushes and requests of a store ask this.
    // A spelling never claimed (its key not known here) is not held: it is
    // claimed first.
    bool holdsNow(const QString &store) const;
    // The same for every one of `stores`.
    bool holdsNow(const QStringList &stores) const;
    bool holdsAll(const QStringList &stores) const { return holdsNow(stores); }
    // The same for stores given by their keys (see SStoreKeys).
    bool holdsKeysNow(const QStringList &keys) const;
    // A number that names this process's present hold of `store`: the same
    // while it holds the store without a break, another once it took it
    // again; 0 when it does not hold it now (as holdsNow). What this
    // process knew of a store while it held it before may be out of date.
    quint64 holdNow(const QString &store) const;

    struct Outcome
    {
        bool failed = false;      // the database could not be asked
        QString why;              // then: what it said
        QStringList elsewhere;    // the stores another process (or run) holds
        QStringList holderOf;     // the process of each of them
        QStringList holders;      // those processes, each once
        bool earlierRun = false;  // one of them is an earlier run on this address
        QStringList lost;         // stores held here before and elsewhere now
    };
    // Takes each of `stores` that this process does not hold now (on a
    // thread with a connection of its own). All or nothing: when one of
    // them cannot be taken (held elsewhere, or the database failed), the
    // ones this call took are given back and none of them is held; the
    // ones held before stay held.
    Outcome take(QSqlDatabase db, const QStringList &stores);
    // Renews the lease of every store this process holds and reads which
    // they are; returns those it held before and holds no longer. Never
    // waits for a claim in progress.
    QStringList renew(QSqlDatabase db, bool *ok);
    // The stores whose lease, by this process's clock, ran out (the last
    // renewal is older than the lease): held no longer, returned once.
    QStringList lapsed();
    // Gives every store of this run up (a clean stop).
    void release(QSqlDatabase db);
    // Inside a transaction of `db` that is about to commit a write for
    // `stores`: confirms that this run holds each of them still, by
    // writing their rows (a counter of writes). A takeover then waits for
    // the transaction to end (one database), or conflicts with it at
    // commit (a replicated cluster, where the one certified later is
    // refused): a write sent while the lease was fresh and held up past it
    // never lands after another process took the store. No error: held.
    // With `committing` given, the transaction may be committed by the same
    // statement (one store: the database's procedure zv_commit_work, which
    // commits only where the row is this run's); `*committing` is then set,
    // and an error may leave it unknown whether it committed. The rows keep
    // `work` (see ZVMariaDb::Confirmation), for committed() to find.
    QSqlError confirm(QSqlDatabase db, const QStringList &stores, quint64 work, bool *committing = nullptr) const;
    // On a new session, after the session of such a transaction was lost
    // while it was committed: whether it was (its `work` in the store's row,
    // read once the lost transaction's lock on the row is gone). NoAnswer
    // where the database does not answer, Held while the lost transaction
    // still holds the row (it is asked again), Unknown where another process
    // holds the store now or its row is gone. From the first question until
    // readBackOver, this process keeps the store's row (see giveBack): were
    // it given back and taken again, the row could no longer tell.
    // `sentMsAgo`: when the lost commit was sent (a database started again
    // since has ended the lost transaction: what it committed tells).
    ZVMariaDb::Committed committed(QSqlDatabase db, const QStringList &stores, quint64 work,
                                   qint64 sentMsAgo) const;
    // Whether a commit of some store was read back since its request ended
    // (see readBackOver). Any thread; no lock.
    bool readingBack() const { return m_readingBack.load(std::memory_order_relaxed) > 0; }
    // The request of `stores` that read back a commit has ended: their rows
    // are given back as any other, from now on.
    void readBackOver(const QStringList &stores);

private:
    // The stores' rows to confirm: one per store, whatever the spellings.
    static QStringList rowsOf(const QStringList &stores);
    struct Held
    {
        QString store;       // as the table keeps it
        qint64 validUntil;   // monotonic ms: acts for it until then
        qint64 since;        // monotonic ms: known to be in the table from
        quint64 hold = 0;    // names this hold (see holdNow)
    };
    bool holdsNowLocked(const QString &key, qint64 now) const;
    // The read-back of a row a transaction holds: Yes where what is
    // committed of it names `work`, No where it does not and the database
    // started again since the commit was sent, Unknown where another
    // process holds the store; else Held.
    ZVMariaDb::Committed heldRow(QSqlDatabase db, const QString &store, quint64 work, qint64 sentMsAgo) const;
    // Deletes this run's rows of `stores`, but those a read-back reads.
    void giveBack(QSqlDatabase db, const QStringList &stores);
    // Ends the database sessions of `run` (of the process `holder`, when
    // known), whose lease on `store` lapsed, before this process serves the
    // store: a transaction it still has open (its process paused, or cut
    // off in the middle of a request) would hold the store's rows from
    // this one. Its requests commit nothing more after the takeover in any
    // case (see confirm); this lets go of what they locked. The sessions
    // are those its threads noted (run_session_tb, see Server::database).
    void fence(QSqlDatabase db, const QString &run, const QString &holder, const QString &store);
    // The holds of the earlier run `run` of this address lapse when that
    // run is known to have stopped (its place's database session is gone,
    // see SStreamsRelay); false when that could not be asked.
    bool endStoppedRun(QSqlDatabase db, const QString &run);

    const QString m_self;
    const QString m_run;
    const int m_leaseSeconds;
    QElapsedTimer m_clock;
    mutable QMutex m_lock;
    QHash<QString, Held> m_held; // by key
    quint64 m_holds = 0;         // the last hold named
    // The stores whose lost commit is being read back (see committed), by
    // key, under m_lock; and how many.
    mutable QSet<QString> m_readBack;
    mutable std::atomic<int> m_readingBack{0};
    // One claim at a time: the stores a claim took are not held (nor
    // given back by a renewal) before it is whole.
    QMutex m_claim;
};
