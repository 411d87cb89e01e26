#include "road/sworkerpool.h"

#include "database/zvquerycache.h"
#include "protocol/zvmemory.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {
// What the current thread has to undo before it ends.
thread_local QList<std::function<void()>> t_cleanups;
// What it lets go of once it has had no work for a while.
thread_local QList<std::function<void()>> t_idleReleases;
// What runs after each job, and as it finds no job to take.
thread_local QList<std::function<void(bool)>> t_jobEnds;
thread_local SWorkerPool *t_pool = nullptr;

void runJobEnds(bool idle)
{
    for (const auto &end : qAsConst(t_jobEnds))
        end(idle);
}

// Calls a running job left for its owner's thread, in the order made.
struct Deferred
{
    QPointer<QObject> owner;
    std::function<void()> call;
};
using Outbox = std::vector<Deferred>;
thread_local Outbox *t_outbox = nullptr;

// While a job's output runs on its owner's thread: what is to run once all
// of it has (see SWorkerPool::atOutputEnd).
thread_local std::vector<std::function<void()>> *t_atOutputEnd = nullptr;

void runAll(const Outbox &box)
{
    std::vector<std::function<void()>> atEnd;
    std::vector<std::function<void()>> *outer = t_atOutputEnd;
    t_atOutputEnd = &atEnd;
    for (const Deferred &d : box)
        if (d.owner)
            d.call();
    t_atOutputEnd = outer;
    for (const auto &call : atEnd)
        call();
}

struct Job
{
    quint64 seq = 0;
    QString station;
    QStringList groups;
    QStringList lanes;
    std::function<void()> job;
    std::function<void()> done;
    bool readied = false; // in the ready list, or taken from it
};
using JobPtr = std::shared_ptr<Job>;

// A spare thread without work ends after this long; a thread that always
// runs lets go of what it keeps for its work (its connections' prepared
// statements) after as long.
constexpr auto kSpareIdle = std::chrono::seconds(10);
// How long a thread waits for its next job before it counts as idle (see
// SWorkerPool::addThreadJobEnd).
constexpr auto kIdleEnd = std::chrono::milliseconds(20);
std::atomic<int> g_idleReleaseMs{int(std::chrono::milliseconds(kSpareIdle).count())};

void runIdleReleases()
{
    for (const auto &release : qAsConst(t_idleReleases))
        release();
}
}

// The jobs waiting and running, shared by the threads of a pool. A job
// waits in its station's queue and in each of its lanes' queues; it is
// ready when it is first in all of them and none of them runs a job. Ready
// jobs wait by group (the first of theirs) for a thread.
//
// A thread that ends a job takes the next ready job itself, without waking
// another: the next job of a lane mostly runs on the thread (and so on the
// database connection) of the one before, without a hand-over. A ready job
// that no running thread takes wakes the thread that went idle last: its
// caches and its connection's session are the warmest.
struct SWorkerPool::Queue
{
    std::mutex lock;
    // An idle thread, waiting to be woken (each on its own condition, so
    // the one woken is chosen).
    struct Waiter
    {
        std::condition_variable cv;
        bool woken = false;
    };
    std::vector<Waiter *> idleThreads; // the one that went idle last at the back
    struct Line
    {
        std::deque<JobPtr> jobs;
        bool running = false;
    };
    QHash<QString, Line> stations;
    QHash<QString, Line> lanes;
    QHash<QString, std::deque<JobPtr>> ready; // by group, in the order they became ready
    int readyCount = 0;
    QHash<QString, int> running;              // jobs running, by group
    quint64 nextSeq = 0;
    int base = 0;       // threads that always run
    int spares = 0;     // spare threads at most
    int threads = 0;    // threads running now
    int woken = 0;      // threads woken for a ready job, not yet looking for it
    int busy = 0;       // jobs running
    int starting = 0;   // threads started, not yet taking jobs
    bool stopping = false;

    static QString groupOf(const Job &job) { return job.groups.isEmpty() ? QString() : job.groups.first(); }

    // Threads waiting for a job, or woken and about to look for one.
    int idle() const { return int(idleThreads.size()) + woken; }

    bool isReady(const JobPtr &job) const
    {
        const auto s = stations.constFind(job->station);
        if (s == stations.constEnd() || s->running || s->jobs.empty() || s->jobs.front() != job)
            return false;
        for (const QString &l : job->lanes) {
            const auto lane = lanes.constFind(l);
            if (lane == lanes.constEnd() || lane->running || lane->jobs.empty() || lane->jobs.front() != job)
                return false;
        }
        return true;
    }

    void makeReadyIf(const JobPtr &job)
    {
        // A job is made ready once: it is first in its lines from then on,
        // and nothing else starts in them before it.
        if (!job || job->readied || !isReady(job))
            return;
        job->readied = true;
        ready[groupOf(*job)].push_back(job);
        ++readyCount;
    }

    // Whose fair part of the threads counts the groups with work.
    int fairShare() const
    {
        int active = ready.size();
        for (auto it = running.cbegin(); it != running.cend(); ++it)
            if (!ready.contains(it.key()))
                ++active;
        return qMax(1, base / qMax(1, active));
    }

    // The group whose ready job goes next: the fewest jobs running, then
    // the oldest job.
    QHash<QString, std::deque<JobPtr>>::iterator next()
    {
        auto best = ready.end();
        int bestRunning = 0;
        quint64 bestSeq = 0;
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            const int r = running.value(it.key());
            const quint64 seq = it->front()->seq;
            if (best == ready.end() || r < bestRunning || (r == bestRunning && seq < bestSeq)) {
                best = it;
                bestRunning = r;
                bestSeq = seq;
            }
        }
        return best;
    }

    // Whether a waiting job should get a spare thread (under the lock).
    bool wantsSpare()
    {
        if (stopping || readyCount <= idle() + starting || threads + starting >= base + spares)
            return false;
        // The group next in line, counting the jobs of it that the idle
        // threads are about to take as running.
        const auto it = next();
        if (it == ready.end())
            return false;
        const int soon = qMin(int(it->size()), idle() + starting);
        return running.value(it.key()) + soon < fairShare();
    }

    // Wakes idle threads, the last to go idle first, until each ready job
    // has one on its way (under the lock).
    void wakeForReady()
    {
        while (woken < readyCount && !idleThreads.empty()) {
            Waiter *w = idleThreads.back();
            idleThreads.pop_back();
            w->woken = true;
            ++woken;
            w->cv.notify_one();
        }
    }

    // Returns true when a spare thread should start.
    bool put(Job job)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return false;
        auto p = std::make_shared<Job>(std::move(job));
        p->seq = ++nextSeq;
        stations[p->station].jobs.push_back(p);
        for (const QString &l : p->lanes)
            lanes[l].jobs.push_back(p);
        makeReadyIf(p);
        wakeForReady();
        return wantsSpare();
    }

    // The end of a job (under the lock): its lines go on with their next
    // jobs.
    void finish(const JobPtr &job)
    {
        --busy;
        for (const QString &g : job->groups) {
            const auto it = running.find(g);
            if (it != running.end() && --*it <= 0)
                running.erase(it);
        }
        // The jobs now first in the lines it leaves (without an allocation
        // for the few lines a job has).
        QVarLengthArray<JobPtr, 8> following;
        auto leave = [&](QHash<QString, Line> &lines, const QString &key) {
            auto it = lines.find(key);
            if (it == lines.end())
                return;
            it->running = false;
            if (!it->jobs.empty() && it->jobs.front() == job)
                it->jobs.pop_front();
            if (it->jobs.empty())
                lines.erase(it);
            else
                following.append(it->jobs.front());
        };
        leave(stations, job->station);
        for (const QString &l : job->lanes)
            leave(lanes, l);
        for (const JobPtr &j : following)
            makeReadyIf(j);
    }

    // The next job a free thread may start, after the end of `finished`
    // (when it ends one); false when the pool stops, or when a spare thread
    // has had nothing to do for a while. `*wantSpare`: a spare thread should
    // start.
    bool take(JobPtr *out, bool spare, const JobPtr &finished, bool *wantSpare)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (finished) {
            finish(finished);
            *wantSpare = wantsSpare();
        }
        Waiter self;
        // Once a thread has nothing more to do after a job, it gives its
        // heap back before it waits; the last one of the pool to go idle has
        // every heap trimmed.
        bool afterWork = bool(finished);
        // After a job, the thread's job ends (see addThreadJobEnd) run
        // once no job has come for kIdleEnd: jobs that follow each other
        // closely (a storm of logins, a busy store's reads) do without.
        bool endPending = false;
        bool released = false;
        for (;;) {
            if (stopping)
                return false;
            // Past the threads that always run, only a group below its
            // fair part takes one: spare threads are not one store's.
            auto it = next();
            if (it != ready.end() && busy >= base && running.value(it.key()) >= fairShare())
                it = ready.end();
            if (it != ready.end()) {
                JobPtr job = it->front();
                it->pop_front();
                if (it->empty())
                    ready.erase(it);
                --readyCount;
                for (const QString &g : job->groups)
                    ++running[g];
                ++busy;
                stations[job->station].running = true;
                for (const QString &l : job->lanes)
                    lanes[l].running = true;
                *out = std::move(job);
                // The ready jobs this thread leaves get threads of their own.
                wakeForReady();
                return true;
            }
            if (afterWork) {
                afterWork = false;
                const bool last = busy == 0 && readyCount == 0;
                guard.unlock();
                ZVMemory::giveThreadHeapBack();
                if (last)
                    ZVMemory::giveBack();
                guard.lock();
                endPending = !t_jobEnds.isEmpty();
                continue;
            }
            self.woken = false;
            idleThreads.push_back(&self);
            bool timedOut = false;
            const bool release = !spare && !released && !t_idleReleases.isEmpty();
            if (endPending)
                timedOut = !self.cv.wait_for(guard, kIdleEnd, [&] { return self.woken || stopping; });
            else if (spare)
                timedOut = !self.cv.wait_for(guard, kSpareIdle, [&] { return self.woken || stopping; });
            else if (release)
                timedOut = !self.cv.wait_for(guard, std::chrono::milliseconds(g_idleReleaseMs.load()),
                                             [&] { return self.woken || stopping; });
            else
                self.cv.wait(guard, [&] { return self.woken || stopping; });
            if (self.woken)
                --woken;
            else
                idleThreads.erase(std::find(idleThreads.begin(), idleThreads.end(), &self));
            if (stopping)
                return false;
            if (endPending && timedOut) {
                // No job came soon after the last one: the thread is idle.
                endPending = false;
                guard.unlock();
                runJobEnds(true);
                guard.lock();
                continue;
            }
            if (timedOut && readyCount == 0) {
                if (spare) {
                    --threads;
                    return false;
                }
                // Long without work: what it kept for the next job goes,
                // and the heap it freed with it.
                released = true;
                guard.unlock();
                runIdleReleases();
                ZVMemory::giveThreadHeapBack();
                ZVMemory::giveBack();
                guard.lock();
            }
        }
    }

    void stop()
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        for (Waiter *w : idleThreads)
            w->cv.notify_one();
    }
};

class PoolThread : public QThread
{
public:
    PoolThread(SWorkerPool *pool, SWorkerPool::Queue *queue, bool spare)
        : m_pool(pool), m_queue(queue), m_spare(spare)
    {
    }

protected:
    void run() override
    {
        {
            std::lock_guard<std::mutex> guard(m_queue->lock);
            --m_queue->starting;
        }
        t_pool = m_pool;
        JobPtr job, finished;
        auto addSpare = [this](bool want) {
            if (want)
                QMetaObject::invokeMethod(m_pool, [pool = QPointer<SWorkerPool>(m_pool)] {
                    if (pool)
                        pool->addSpareIfNeeded();
                }, Qt::QueuedConnection);
        };
        for (;;) {
            bool wantSpare = false;
            const bool more = m_queue->take(&job, m_spare, finished, &wantSpare);
            addSpare(wantSpare);
            finished.reset();
            if (!more)
                break;
            Outbox box;
            t_outbox = &box;
            job->job();
            t_outbox = nullptr;
            // The rows its reads left with this thread's kept statements.
            zvReleaseResults();
            // One call into the event loop: what the job sent, then its end;
            // posted before the next job of its station or lanes may start,
            // so their output is written in their order.
            QMetaObject::invokeMethod(m_pool, [box = std::move(box), done = std::move(job->done)] {
                runAll(box);
                if (done)
                    done();
            }, Qt::QueuedConnection);
            job->job = nullptr;
            // Whatever the job left for this thread's objects.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            runJobEnds(false);
            finished = std::move(job);
        }
        SWorkerPool::runThreadCleanups();
        t_jobEnds.clear();
        t_pool = nullptr;
    }

private:
    SWorkerPool *m_pool;
    SWorkerPool::Queue *m_queue;
    bool m_spare;
};

SWorkerPool::SWorkerPool(int threads, QObject *parent, const QString &name) : QObject(parent), m_queue(new Queue)
{
    setObjectName(name);
    m_size = qMax(0, threads);
    m_queue->base = m_size;
    m_queue->spares = m_size;
    for (int i = 0; i < m_size; ++i)
        startThread(false);
}

SWorkerPool::~SWorkerPool()
{
    stop();
    delete m_queue;
}

void SWorkerPool::startThread(bool spare)
{
    auto *thread = new PoolThread(this, m_queue, spare);
    thread->setObjectName(objectName() + (spare ? QStringLiteral("-spare-%1") : QStringLiteral("-%1")).arg(m_threads.size()));
    {
        std::lock_guard<std::mutex> guard(m_queue->lock);
        ++m_queue->threads;
        ++m_queue->starting;
    }
    thread->start();
    m_threads << thread;
}

void SWorkerPool::addSpareIfNeeded()
{
    if (m_stopped)
        return;
    // Spare threads that ended are let go first.
    for (int i = m_threads.size() - 1; i >= 0; --i) {
        if (m_threads.at(i)->isFinished()) {
            m_threads.at(i)->wait();
            delete m_threads.takeAt(i);
        }
    }
    bool want = false;
    {
        std::lock_guard<std::mutex> guard(m_queue->lock);
        want = m_queue->wantsSpare();
    }
    if (want)
        startThread(true);
}

void SWorkerPool::setSpares(int threads)
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    m_queue->spares = qMax(0, threads);
}

int SWorkerPool::spares() const
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    return m_queue->spares;
}

int SWorkerPool::threadCount() const
{
    std::lock_guard<std::mutex> guard(m_queue->lock);
    return m_queue->threads;
}

void SWorkerPool::addThreadCleanup(std::function<void()> cleanup)
{
    t_cleanups << std::move(cleanup);
}

void SWorkerPool::addThreadIdleRelease(std::function<void()> release)
{
    t_idleReleases << std::move(release);
}

void SWorkerPool::addThreadJobEnd(std::function<void(bool idle)> end)
{
    t_jobEnds << std::move(end);
}

SWorkerPool *SWorkerPool::current()
{
    return t_pool;
}

void SWorkerPool::setIdleReleaseForTests(int ms)
{
    g_idleReleaseMs = ms;
}

void SWorkerPool::runThreadCleanups()
{
    const QList<std::function<void()>> list = std::move(t_cleanups);
    t_cleanups.clear();
    for (const auto &cleanup : list)
        cleanup();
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

void SWorkerPool::dropDeferred()
{
    if (t_outbox)
        t_outbox->clear();
}

bool SWorkerPool::atOutputEnd(std::function<void()> call)
{
    if (!t_atOutputEnd)
        return false;
    t_atOutputEnd->push_back(std::move(call));
    return true;
}

void SWorkerPool::run(const QString &station, std::function<void()> job, std::function<void()> done,
                      const QStringList &groups, const QStringList &lanes)
{
    if (m_stopped || m_size == 0) {
        job();
        done();
        return;
    }
    auto distinct = [](const QStringList &list) {
        QStringList out;
        for (const QString &s : list)
            if (!out.contains(s))
                out << s;
        return out;
    };
    Job j;
    j.station = station;
    j.groups = distinct(groups);
    j.lanes = distinct(lanes);
    j.job = std::move(job);
    j.done = std::move(done);
    if (m_queue->put(std::move(j)))
        addSpareIfNeeded();
}

void SWorkerPool::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_queue->stop();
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
