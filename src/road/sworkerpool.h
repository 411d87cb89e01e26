#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QThread;

// Threads that run the database work of requests while the event loop goes
// on serving other stations. Each thread has its own database connection
// (see Server::database()); whatever a job sends or forwards is handed back
// to the event loop (see Server::sendStanza): written together, in the order
// sent, with the job's end.
//
// Three orders hold:
//  - the jobs of one station run one after the other, in the order given;
//  - the jobs of one lane (the writes of one store) run one after the other,
//    in the order given, and each job's output is handed to the event loop
//    before the next job of its lanes starts, so what they send leaves in
//    the order they took effect; a job in several lanes waits until it is
//    first in each (jobs are put into all their lanes at once, so the
//    oldest waiting job can always start: no job waits for a younger one);
//  - a free thread takes the ready job of the group (store) with the fewest
//    jobs running, the oldest first among equals.
// A group alone may use every thread. When every thread is busy and a job
// of a group that has less than its fair part of the threads running waits
// (the threads divided among the groups with work), a spare thread starts
// for it, up to `spares` of them: jobs of one store that wait on its rows or
// read to their time limit never keep another store waiting for a thread.
// Spare threads end after a while without work.
//
// A thread that ends a job takes the next ready job itself (the next job
// of its lane, mostly): no other thread is woken for it, and the lane's
// jobs go on on one thread and one database connection. A ready job that
// no running thread takes wakes the thread that went idle last.
class SWorkerPool : public QObject
{
    Q_OBJECT
public:
    explicit SWorkerPool(int threads, QObject *parent = nullptr, const QString &name = QStringLiteral("worker"));
    ~SWorkerPool() override;

    // The threads that always run.
    int size() const { return m_size; }
    // Spare threads at most (as many as size() by default; 0: none).
    void setSpares(int threads);
    int spares() const;
    // Threads running now, spare ones included.
    int threadCount() const;

    // Runs `job` on a thread of the pool after the station's earlier jobs
    // and the earlier jobs of each of its lanes, then what it deferred (see
    // defer) and `done` on the thread that owns the pool (the event loop).
    // `groups` empty: the job counts in no group.
    void run(const QString &station, std::function<void()> job, std::function<void()> done,
             const QStringList &groups = QStringList(), const QStringList &lanes = QStringList());
    // Lets the running jobs finish (serving their calls into the event loop
    // meanwhile) and stops the threads. Jobs not started by then, and jobs
    // posted later, are dropped.
    void stop();

    // Runs on the calling worker thread as it ends (to close its connections).
    static void addThreadCleanup(std::function<void()> cleanup);
    // Runs them now, on a thread of another kind that is about to end.
    static void runThreadCleanups();
    // Runs on the calling worker thread each time it has had no work for a
    // while (ten seconds; a spare thread ends instead): to let go of what it
    // keeps only to serve its next job sooner.
    static void addThreadIdleRelease(std::function<void()> release);
    // That while, in milliseconds (for tests).
    static void setIdleReleaseForTests(int ms);
    // Runs on the calling worker thread after each of its jobs, once the
    // job's output is handed to the event loop (`idle` false), and each time
    // it has found no job to take for 20 ms after one (`idle` true).
    static void addThreadJobEnd(std::function<void(bool idle)> end);
    // The pool whose thread calls (null off the threads of a pool).
    static SWorkerPool *current();

    // Called off the owner's thread (from a worker): runs `call` on the
    // owner's thread, waits for it and returns true. On the owner's thread
    // it does nothing and returns false, and the caller goes on itself.
    // What the job deferred so far runs first, in its order.
    static bool handOver(QObject *owner, const std::function<void()> &call);
    // Called from a running job: `call` runs on the owner's thread when the
    // job is done (or before the job's next hand-over), after what the job
    // deferred before it, unless the owner is gone by then; the job does not
    // wait. Outside a running job it does nothing and returns false.
    static bool defer(QObject *owner, std::function<void()> call);
    // Whether the calling thread is running a job of a pool.
    static bool inJob();
    // Drops what the running job deferred so far (a job that runs again:
    // nothing of its first run is sent). What a hand-over ran is out already.
    static void dropDeferred();
    // Called while a job's output runs on its owner's thread: `call` runs
    // once all of that output has (the writes of one job to one stream are
    // handed to the system at once). Else it does nothing and returns false.
    static bool atOutputEnd(std::function<void()> call);

    // The jobs waiting and running (the pool's threads share it).
    struct Queue;

private:
    // Starts a spare thread when a waiting job needs one (on the owner's thread).
    void addSpareIfNeeded();
    void startThread(bool spare);

    Queue *m_queue;
    int m_size = 0;
    QVector<QThread *> m_threads; // touched on the owner's thread only
    bool m_stopped = false;
    friend class PoolThread;
};
