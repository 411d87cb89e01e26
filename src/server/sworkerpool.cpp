#include "server/sworkerpool.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QThread>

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
}

SWorkerPool::SWorkerPool(int threads, QObject *parent, const QString &name) : QObject(parent)
{
    for (int i = 0; i < threads; ++i) {
        auto *thread = new QThread;
        thread->setObjectName(name + QStringLiteral("-%1").arg(i));
        auto *context = new QObject;
        context->moveToThread(thread);
        // Runs on the worker thread just before it ends.
        connect(thread, &QThread::finished, context, [] {
            const QList<std::function<void()>> list = std::move(t_cleanups);
            t_cleanups.clear();
            for (const auto &cleanup : list)
                cleanup();
        }, Qt::DirectConnection);
        thread->start();
        m_threads << thread;
        m_contexts << context;
    }
}

SWorkerPool::~SWorkerPool()
{
    stop();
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

void SWorkerPool::run(const QString &station, std::function<void()> job, std::function<void()> done)
{
    if (m_stopped || m_threads.isEmpty()) {
        job();
        done();
        return;
    }
    QObject *context = m_contexts.at(int(qHash(station) % uint(m_contexts.size())));
    QPointer<SWorkerPool> self(this);
    QMetaObject::invokeMethod(context, [self, job = std::move(job), done = std::move(done)]() mutable {
        Outbox box;
        t_outbox = &box;
        job();
        t_outbox = nullptr;
        // One call into the event loop: what the job sent, then its end.
        if (self)
            QMetaObject::invokeMethod(self, [box = std::move(box), done = std::move(done)] {
                runAll(box);
                done();
            }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void SWorkerPool::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    for (QThread *thread : qAsConst(m_threads))
        thread->quit();
    // A job may be waiting for the event loop to send its reply: keep
    // serving those calls until every thread has ended.
    for (QThread *thread : qAsConst(m_threads)) {
        while (!thread->wait(10))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The output and ends of the last jobs, posted as their threads ended:
    // written now, not dropped with the pool.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    for (int i = 0; i < m_threads.size(); ++i) {
        delete m_contexts.at(i);
        delete m_threads.at(i);
    }
    m_threads.clear();
    m_contexts.clear();
}
