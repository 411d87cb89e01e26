#include "server/sworkerpool.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace {
// What the current thread has to undo before it ends.
thread_local QList<std::function<void()>> t_cleanups;

// Calls a running job left for its owner's thread, in the order made.
struct Deferred
{
    QPointer<QObject> owner;
    std::function<void()> call;
};
using Outbox = std::vector<Deferred>;
thread_local Outbox *t_outbox = nullptr;

void runAll(const Outbox &box)
{
    for (const Deferred &d : box)
        if (d.owner)
            d.call();
}

struct Job
{
    QString station;
    QStringList groups;
    std::function<void()> job;
    std::function<void()> done;
};
}

// The jobs waiting and running, shared by the threads of a pool. A station
// with jobs is either running one of them, or waiting in `ready` for a
// thread, or parked behind a group that has its share running.
struct SWorkerPool::Queue
{
    std::mutex lock;
    std::condition_variable wake;
    struct Station
    {
        std::deque<Job> jobs;
        bool running = false;
    };
    QHash<QString, Station> stations;
    std::deque<QString> ready;
    QHash<QString, std::deque<QString>> parked; // by group, in the order they came
    QHash<QString, int> running;                // jobs running, by group
    int share = 0;                              // 0: no limit
    bool stopping = false;

    void put(Job job)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        const QString station = job.station;
        Station &s = stations[station];
        const bool idle = s.jobs.empty() && !s.running;
        s.jobs.push_back(std::move(job));
        if (idle) {
            ready.push_back(station);
            wake.notify_one();
        }
    }

    // The next job a free thread may start; false when the pool stops.
    bool take(Job *out)
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (stopping)
                return false;
            while (!ready.empty()) {
                const QString station = ready.front();
                ready.pop_front();
                Station &s = stations[station];
                const QStringList &groups = s.jobs.front().groups;
                QString full;
                for (const QString &g : groups) {
                    if (share > 0 && running.value(g) >= share) {
                        full = g;
                        break;
                    }
                }
                if (!full.isEmpty()) {
                    parked[full].push_back(station);
                    continue;
                }
                for (const QString &g : groups)
                    ++running[g];
                s.running = true;
                *out = std::move(s.jobs.front());
                s.jobs.pop_front();
                return true;
            }
            wake.wait(guard);
        }
    }

    void finish(const Job &job)
    {
        std::lock_guard<std::mutex> guard(lock);
        // The stations parked behind a group that has room again go first,
        // in the order they came.
        for (const QString &g : job.groups) {
            if (--running[g] <= 0)
                running.remove(g);
            const auto it = parked.find(g);
            if (it == parked.end())
                continue;
            for (auto p = it->rbegin(); p != it->rend(); ++p)
                ready.push_front(*p);
            parked.erase(it);
        }
        auto s = stations.find(job.station);
        if (s != stations.end()) {
            s->running = false;
            if (s->jobs.empty())
                stations.erase(s);
            else
                ready.push_back(job.station);
        }
        wake.notify_all();
    }
};

namespace {
class PoolThread : public QThread
{
public:
    PoolThread(SWorkerPool *pool, SWorkerPool::Queue *queue) : m_pool(pool), m_queue(queue) {}

protected:
    void run() override
    {
        Job job;
        while (m_queue->take(&job)) {
            Outbox box;
            t_outbox = &box;
            job.job();
            t_outbox = nullptr;
            // One call into the event loop: what the job sent, then its end;
            // posted before the station's next job may start, so the output
            // of its jobs is written in their order.
            QMetaObject::invokeMethod(m_pool, [box = std::move(box), done = std::move(job.done)] {
                runAll(box);
                if (done)
                    done();
            }, Qt::QueuedConnection);
            m_queue->finish(job);
            job = Job();
            // Whatever the job left for this thread's objects.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        const QList<std::function<void()>> list = std::move(t_cleanups);
        t_cleanups.clear();
        for (const auto &cleanup : list)
            cleanup();
    }

private:
    SWorkerPool *m_pool;
    SWorkerPool::Queue *m_queue;
};
}

SWorkerPool::SWorkerPool(int threads, QObject *parent, const QString &name) : QObject(parent), m_queue(new Queue)
{
    for (int i = 0; i < threads; ++i) {
        auto *thread = new PoolThread(this, m_queue);
        thread->setObjectName(name + QStringLiteral("-%1").arg(i));
        thread->start();
        m_threads << thread;
    }
}

SWorkerPool::~SWorkerPool()
{
    stop();
    delete m_queue;
}

void SWorkerPool::setShare(int jobs)
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    m_queue->share = qMax(0, jobs);
}

int SWorkerPool::share() const
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    return m_queue->share;
}

void SWorkerPool::addThreadCleanup(std::function<void()> cleanup)
{
    t_cleanups << std::move(cleanup);
}

bool SWorkerPool::handOver(QObject *owner, const std::function<void()> &call)
{
    if (QThread::currentThread() == owner->thread())
        return false;
    if (t_outbox && !t_outbox->empty()) {
        const Outbox earlier = std::move(*t_outbox);
        t_outbox->clear();
        QMetaObject::invokeMethod(owner, [&earlier, &call] {
            runAll(earlier);
            call();
        }, Qt::BlockingQueuedConnection);
        return true;
    }
    QMetaObject::invokeMethod(owner, call, Qt::BlockingQueuedConnection);
    return true;
}

bool SWorkerPool::defer(QObject *owner, std::function<void()> call)
{
    if (!t_outbox || QThread::currentThread() == owner->thread())
        return false;
    t_outbox->push_back(Deferred{owner, std::move(call)});
    return true;
}

bool SWorkerPool::inJob()
{
    return t_outbox != nullptr;
}

void SWorkerPool::run(const QString &station, std::function<void()> job, std::function<void()> done,
                      const QStringList &groups)
{
    if (m_stopped || m_threads.isEmpty()) {
        job();
        done();
        return;
    }
    QStringList distinct;
    for (const QString &g : groups)
        if (!distinct.contains(g))
            distinct << g;
    m_queue->put(Job{station, distinct, std::move(job), std::move(done)});
}

void SWorkerPool::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    {
        std::lock_guard<std::mutex> guard(m_queue->lock);
        m_queue->stopping = true;
        m_queue->wake.notify_all();
    }
    // A job may be waiting for the event loop to send its reply: keep
    // serving those calls until every thread has ended.
    for (QThread *thread : qAsConst(m_threads)) {
        while (!thread->wait(10))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The output and ends of the last jobs, posted as their threads ended:
    // written now, not dropped with the pool.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    qDeleteAll(m_threads);
    m_threads.clear();
}
