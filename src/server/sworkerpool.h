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
// The jobs of one station run one after the other, in the order given; any
// free thread takes the next station's job. A job belongs to groups (the
// stores it concerns): at most `share` jobs of one group run at once, so
// jobs that wait on one store's rows never take every thread, and a job of
// a full group waits while the jobs behind it of other groups go ahead.
class SWorkerPool : public QObject
{
    Q_OBJECT
public:
    explicit SWorkerPool(int threads, QObject *parent = nullptr, const QString &name = QStringLiteral("worker"));
    ~SWorkerPool() override;

    int size() const { return m_threads.size(); }
    // Jobs of one group that run at once at most (all threads by default).
    void setShare(int jobs);
    int share() const;
    // Runs `job` on a thread of the pool after the station's earlier jobs,
    // then what it deferred (see defer) and `done` on the thread that owns
    // the pool (the event loop). `groups` empty: the job counts in no group.
    void run(const QString &station, std::function<void()> job, std::function<void()> done,
             const QStringList &groups = QStringList());
    // Lets the running jobs finish (serving their calls into the event loop
    // meanwhile) and stops the threads. Jobs not started by then, and jobs
    // posted later, are dropped.
    void stop();

    // Runs on the calling worker thread as it ends (to close its connections).
    static void addThreadCleanup(std::function<void()> cleanup);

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

    // The jobs waiting and running (the pool's threads share it).
    struct Queue;

private:
    Queue *m_queue;
    QVector<QThread *> m_threads;
    bool m_stopped = false;
};
