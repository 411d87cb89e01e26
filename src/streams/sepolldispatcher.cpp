#include "streams/sepolldispatcher.h"
#include "streams/turnclock.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// The posted events of the current thread not yet sent (Qt's own loops ask
// the same before they sleep).
extern uint qGlobalPostedEventsCount();

namespace {
constexpr unsigned kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// The peer closed (or the handle failed): a throttled handle's read is
// taken at once (see processEvents).
constexpr unsigned kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr unsigned kWriteEvents = EPOLLOUT | EPOLLERR;
constexpr unsigned kExceptionEvents = EPOLLPRI;
constexpr int kEventsPerTurn = 256;

// The figures of all turns, read by any thread.
QAtomicInteger<qint64> g_turns;
QAtomicInteger<qint64> g_cpuUs;
QAtomicInteger<qint64> g_throttledCpuUs;
QAtomicInteger<qint64> g_longestCpuUs;
QAtomicInteger<qint64> g_byCpu[SEpollDispatcher::TurnFigures::kBuckets];
QAtomicInteger<qint64> g_throttledSteps;
QAtomicInt g_mostThrottledSteps;
QAtomicInteger<qint64> g_longestThrottledStepCpuUs;

void countTurn(qint64 cpuUs, int throttledSteps)
{
    using F = SEpollDispatcher::TurnFigures;
    g_turns.fetchAndAddRelaxed(1);
    g_cpuUs.fetchAndAddRelaxed(cpuUs);
    raiseTo<qint64>(g_longestCpuUs, cpuUs);
    int k = 0;
    while (k < F::kBuckets - 1 && cpuUs >= F::kCpuBoundsUs[k])
        ++k;
    g_byCpu[k].fetchAndAddRelaxed(1);
    if (throttledSteps > 0) {
        g_throttledSteps.fetchAndAddRelaxed(throttledSteps);
        raiseTo<int>(g_mostThrottledSteps, throttledSteps);
    }
}

// The current thread's loop, when it is one of ours.
SEpollDispatcher *ownLoop()
{
    return qobject_cast<SEpollDispatcher *>(QAbstractEventDispatcher::instance());
}
}

constexpr qint64 SEpollDispatcher::TurnFigures::kCpuBoundsUs[];

qint64 SEpollDispatcher::TurnFigures::cpuUsAt(double fraction) const
{
    if (turns <= 0)
        return 0;
    qint64 seen = 0;
    for (int k = 0; k < kBuckets - 1; ++k) {
        seen += byCpu[k];
        if (double(seen) >= fraction * double(turns))
            return qMin(kCpuBoundsUs[k], longestCpuUs);
    }
    return longestCpuUs;
}

SEpollDispatcher::TurnFigures SEpollDispatcher::turnFigures()
{
    TurnFigures f;
    f.turns = g_turns.loadRelaxed();
    f.cpuUs = g_cpuUs.loadRelaxed();
    f.throttledCpuUs = g_throttledCpuUs.loadRelaxed();
    f.longestCpuUs = g_longestCpuUs.loadRelaxed();
    for (int k = 0; k < TurnFigures::kBuckets; ++k)
        f.byCpu[k] = g_byCpu[k].loadRelaxed();
    f.throttledSteps = g_throttledSteps.loadRelaxed();
    f.mostThrottledSteps = g_mostThrottledSteps.loadRelaxed();
    f.longestThrottledStepCpuUs = g_longestThrottledStepCpuUs.loadRelaxed();
    return f;
}

qint64 SEpollDispatcher::turnsSoFar()
{
    return g_turns.loadRelaxed();
}

void SEpollDispatcher::resetTurnFigures()
{
    g_turns.storeRelaxed(0);
    g_cpuUs.storeRelaxed(0);
    g_throttledCpuUs.storeRelaxed(0);
    g_longestCpuUs.storeRelaxed(0);
    for (auto &b : g_byCpu)
        b.storeRelaxed(0);
    g_throttledSteps.storeRelaxed(0);
    g_mostThrottledSteps.storeRelaxed(0);
    g_longestThrottledStepCpuUs.storeRelaxed(0);
}

SEpollDispatcher::SEpollDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_wake;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) {
            ::close(m_wake);
            m_wake = -1;
        }
    }
}

SEpollDispatcher::~SEpollDispatcher()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

qint64 SEpollDispatcher::now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SEpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // The processor time of the turn (the thread's clock stands still
    // while it waits for events).
    int throttled = 0;
    struct Count
    {
        qint64 start;
        int &throttled;
        ~Count() { countTurn(threadCpuUs() - start, throttled); }
    } count{threadCpuUs(), throttled};
    m_interrupted.storeRelaxed(0);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();

    const bool timers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool notifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait =
        (flags & QEventLoop::WaitForMoreEvents) && qGlobalPostedEventsCount() == 0 && !m_interrupted.loadRelaxed();
    if (canWait)
        Q_EMIT aboutToBlock();
    if (m_interrupted.loadRelaxed())
        return false;

    int timeout = 0;
    if (canWait)
        timeout = timers ? nextTimeout() : -1;
    if (notifiers && (!m_alwaysReady.isEmpty() || !m_groupTurns.empty()))
        timeout = 0;
    if (notifiers)
        applyPending();
    // About to sleep: from now on a call posted by another thread wakes the
    // loop; one posted before is seen here (see wakeUp).
    if (timeout != 0) {
        m_sleeping.storeRelaxed(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (qGlobalPostedEventsCount() > 0 || m_interrupted.loadRelaxed())
            timeout = 0;
    }

    int handled = 0;
    if (notifiers) {
        epoll_event events[kEventsPerTurn];
        int n = epoll_wait(m_epoll, events, kEventsPerTurn, timeout);
        m_sleeping.storeRelaxed(0);
        for (auto fd = m_alwaysReady.cbegin(); fd != m_alwaysReady.cend() && n >= 0 && n < kEventsPerTurn; ++fd) {
            const auto it = m_sockets.constFind(*fd);
            if (it == m_sockets.cend())
                continue;
            events[n].data.fd = *fd;
            events[n].events = (it->read ? unsigned(EPOLLIN) : 0u) | (it->write ? unsigned(EPOLLOUT) : 0u);
            ++n;
        }
        if (n < 0 && errno != EINTR)
            qWarning("epoll_wait: %s", strerror(errno));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            const unsigned ready = events[i].events;
            if (fd == m_wake) {
                drainWake();
                ++handled;
                continue;
            }
            // Each notifier is looked up again: one that an earlier one's
            // slot removed gets nothing.
            QSocketNotifier *read = nullptr;
            auto it = m_sockets.constFind(fd);
            const auto throttledIt = m_throttled.find(fd);
            if (throttledIt != m_throttled.end() && it != m_sockets.cend() && (ready & kReadEvents) && it->read
                && !(ready & kEndEvents)) {
                // In its group's turn, after this turn's other events.
                holdRead(fd, *throttledIt);
            } else if (throttledIt != m_throttled.end() && it != m_sockets.cend() && it->read) {
                // Its peer is gone: the end is read at once (a read that
                // waited for its turn with it), so what the stream held is
                // given back now. A stream ends once: what its end costs
                // follows the connections let in, which take turns.
                dropHeldRead(fd, *throttledIt);
                it = m_sockets.constFind(fd);
                if (it != m_sockets.cend() && (read = it->read)) {
                    QEvent event(QEvent::SockAct);
                    QCoreApplication::sendEvent(read, &event);
                    ++handled;
                }
            } else if (it != m_sockets.cend() && (ready & kReadEvents) && (read = it->read)) {
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(read, &event);
                ++handled;
            }
            it = m_sockets.constFind(fd);
            if (it != m_sockets.cend() && (ready & kWriteEvents) && it->write) {
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(it->write, &event);
                ++handled;
            }
            it = m_sockets.constFind(fd);
            if (it != m_sockets.cend() && (ready & kExceptionEvents) && it->exception) {
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(it->exception, &event);
                ++handled;
            }
        }
        throttled = deliverThrottled();
        handled += throttled;
    } else {
        // Sockets left out: wait for a wake-up or a timer only.
        pollfd wake{m_wake, POLLIN, 0};
        const int ready = ::poll(&wake, 1, timeout);
        m_sleeping.storeRelaxed(0);
        if (ready > 0) {
            drainWake();
            ++handled;
        }
    }
    if (timers)
        handled += activateTimers();
    if (notifiers)
        handled += deliverNewWrites();
    return handled > 0;
}

bool SEpollDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

unsigned SEpollDispatcher::wanted(int fd, const Notifiers &n) const
{
    bool readHeld = false;
    if (n.read && !m_throttled.isEmpty()) {
        const auto t = m_throttled.constFind(fd);
        readHeld = t != m_throttled.cend() && t->waiting;
    }
    // A handle's end is looked for with its reads, and while a throttled
    // handle's reads wait: a stream's events stay the same when it is
    // throttled and when it is let go (at its login), without a change of
    // epoll's interest either time.
    return (n.read && !readHeld ? unsigned(EPOLLIN) : 0u) | (n.read ? unsigned(EPOLLRDHUP) : 0u)
        | (n.write ? unsigned(EPOLLOUT) : 0u) | (n.exception ? unsigned(EPOLLPRI) : 0u);
}

void SEpollDispatcher::updateEpoll(int fd, Notifiers &n)
{
    const unsigned events = wanted(fd, n);
    if (events == n.events)
        return;
    // Registered before and after, and not a plain file: at the next wait.
    // A handle that is dropped goes at once (it may be closed and its
    // number taken by another right after), and so does a new one.
    if (events != 0 && n.events != 0 && !m_alwaysReady.contains(fd)) {
        if (!n.pending) {
            n.pending = true;
            m_pending.append(fd);
        }
        return;
    }
    changeEpoll(fd, n);
}

void SEpollDispatcher::applyPending()
{
    if (m_pending.isEmpty())
        return;
    const QVector<int> pending = std::move(m_pending);
    m_pending.clear();
    for (int fd : pending) {
        const auto it = m_sockets.find(fd);
        if (it == m_sockets.end() || !it->pending)
            continue;
        it->pending = false;
        if (wanted(fd, *it) != it->events)
            changeEpoll(fd, *it);
    }
}

int SEpollDispatcher::deliverNewWrites()
{
    if (m_pending.isEmpty())
        return 0;
    // A copy: a slot may change the notifiers (and so the list).
    const QVector<int> changed = m_pending;
    int delivered = 0;
    for (int fd : changed) {
        const auto it = m_sockets.constFind(fd);
        if (it == m_sockets.cend() || !it->read || !it->write || (it->events & EPOLLOUT))
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(it->write, &event);
        ++delivered;
    }
    return delivered;
}

void SEpollDispatcher::changeEpoll(int fd, Notifiers &n)
{
    const unsigned events = wanted(fd, n);
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (events == 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev); // a closed handle is gone already
        m_alwaysReady.remove(fd);
    } else {
        int rc = epoll_ctl(m_epoll, n.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
        // A handle closed and made again under the same number: epoll
        // forgot the old one, or still has it.
        if (rc != 0 && (errno == ENOENT || errno == EEXIST))
            rc = epoll_ctl(m_epoll, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
        if (rc != 0 && errno == EPERM)
            m_alwaysReady.insert(fd); // a plain file, which poll() finds always ready
        else if (rc != 0)
            qWarning("epoll_ctl on handle %d: %s", fd, strerror(errno));
    }
    n.events = events;
}

void SEpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    Notifiers &n = m_sockets[fd];
    QSocketNotifier **slot = notifier->type() == QSocketNotifier::Read ? &n.read
        : notifier->type() == QSocketNotifier::Write                  ? &n.write
                                                                       : &n.exception;
    if (*slot && *slot != notifier)
        qWarning("SEpollDispatcher: a second socket notifier of the same kind for handle %d", fd);
    *slot = notifier;
    updateEpoll(fd, n);
}

void SEpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return;
    QSocketNotifier **slot = notifier->type() == QSocketNotifier::Read ? &it->read
        : notifier->type() == QSocketNotifier::Write                  ? &it->write
                                                                       : &it->exception;
    if (*slot != notifier)
        return;
    *slot = nullptr;
    updateEpoll(fd, *it);
    if (!it->read && !it->write && !it->exception) {
        // Dropped from epoll just now (see updateEpoll); a pending change
        // of it has nothing left to do.
        m_sockets.erase(it);
    }
}

void SEpollDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    if (m_timers.contains(timerId))
        unregisterTimer(timerId);
    Timer t{timerId, qMax(0, interval), timerType, object, now() + qMax(0, interval)};
    m_timers.insert(timerId, t);
    m_due.emplace(t.due, timerId);
    m_timersOf[object].append(timerId);
}

bool SEpollDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    for (auto d = m_due.lower_bound(it->due); d != m_due.end() && d->first == it->due; ++d) {
        if (d->second == timerId) {
            m_due.erase(d);
            break;
        }
    }
    const auto of = m_timersOf.find(it->object);
    if (of != m_timersOf.end()) {
        of->removeOne(timerId);
        if (of->isEmpty())
            m_timersOf.erase(of);
    }
    m_timers.erase(it);
    return true;
}

bool SEpollDispatcher::unregisterTimers(QObject *object)
{
    const QVector<int> ids = m_timersOf.value(object);
    for (int id : ids)
        unregisterTimer(id);
    return !ids.isEmpty();
}

QList<QAbstractEventDispatcher::TimerInfo> SEpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> out;
    for (int id : m_timersOf.value(object)) {
        const Timer &t = m_timers[id];
        out.append(TimerInfo(t.id, t.interval, t.type));
    }
    return out;
}

int SEpollDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.constFind(timerId);
    if (it == m_timers.cend())
        return -1;
    return int(qMax<qint64>(0, it->due - now()));
}

int SEpollDispatcher::nextTimeout() const
{
    if (m_due.empty())
        return -1;
    return int(qBound<qint64>(0, m_due.begin()->first - now(), std::numeric_limits<int>::max()));
}

int SEpollDispatcher::activateTimers()
{
    const qint64 start = now();
    // The timers due now, each delivered at most once in this turn (one
    // that a slot starts again comes next turn).
    QVector<int> due;
    for (auto d = m_due.begin(); d != m_due.end() && d->first <= start; ++d)
        due.append(d->second);
    int fired = 0;
    for (int id : qAsConst(due)) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->running)
            continue;
        // The next time, before the event: the slot may stop the timer.
        for (auto d = m_due.lower_bound(it->due); d != m_due.end() && d->first == it->due; ++d) {
            if (d->second == id) {
                m_due.erase(d);
                break;
            }
        }
        qint64 next = it->due + it->interval;
        const qint64 current = now();
        if (next <= current)
            next = current + it->interval;
        it->due = next;
        m_due.emplace(next, id);
        it->running = true;
        QObject *object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        it = m_timers.find(id);
        if (it != m_timers.end())
            it->running = false;
    }
    return fired;
}

void SEpollDispatcher::wakeUp()
{
    // A loop that is not asleep looks at the posted calls before it sleeps
    // (see processEvents): no write, which would cost a request thread a
    // system call on the way from one job to the next.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!m_sleeping.loadRelaxed())
        return;
    if (m_woken.testAndSetAcquire(0, 1)) {
        const quint64 one = 1;
        if (::write(m_wake, &one, sizeof one) < 0 && errno != EAGAIN)
            qWarning("SEpollDispatcher: wake-up failed: %s", strerror(errno));
    }
}

void SEpollDispatcher::drainWake()
{
    quint64 count;
    while (::read(m_wake, &count, sizeof count) > 0) {
    }
    m_woken.storeRelease(0);
}

void SEpollDispatcher::interrupt()
{
    m_interrupted.storeRelaxed(1);
    wakeUp();
}

void SEpollDispatcher::flush() {}

void SEpollDispatcher::throttleReads(int fd, const QString &group)
{
    SEpollDispatcher *loop = ownLoop();
    if (!loop || fd < 0)
        return;
    const auto t = loop->m_throttled.constFind(fd);
    if (t != loop->m_throttled.cend() && t->group != group)
        loop->unthrottle(fd);
    loop->m_throttled[fd].group = group;
    // Its end is looked for from now on (see wanted).
    const auto it = loop->m_sockets.find(fd);
    if (it != loop->m_sockets.end())
        loop->updateEpoll(fd, *it);
}

void SEpollDispatcher::unthrottleReads(int fd)
{
    if (SEpollDispatcher *loop = ownLoop())
        loop->unthrottle(fd);
}

bool SEpollDispatcher::runThrottled(QObject *context, const QString &group, std::function<void()> step)
{
    SEpollDispatcher *loop = ownLoop();
    if (!loop)
        return false;
    Step s;
    s.context = context;
    s.call = std::move(step);
    loop->queueStep(group, std::move(s));
    return true;
}

void SEpollDispatcher::unthrottle(int fd)
{
    const auto t = m_throttled.find(fd);
    if (t == m_throttled.end())
        return;
    const bool waiting = t->waiting;
    const QString group = t->group;
    m_throttled.erase(t);
    if (waiting)
        dropStep(fd, group);
    // Back in epoll's interest as a handle like any other.
    const auto it = m_sockets.find(fd);
    if (it != m_sockets.end())
        updateEpoll(fd, *it);
}

void SEpollDispatcher::dropHeldRead(int fd, Throttled &t)
{
    if (!t.waiting)
        return;
    t.waiting = false;
    dropStep(fd, t.group);
    const auto it = m_sockets.find(fd);
    if (it != m_sockets.end())
        updateEpoll(fd, *it);
}

void SEpollDispatcher::dropStep(int fd, const QString &group)
{
    // Out of its group's queue.
    const auto q = m_waitingOf.find(group);
    if (q == m_waitingOf.end())
        return;
    q->erase(std::remove_if(q->begin(), q->end(), [fd](const Step &s) { return s.fd == fd; }), q->end());
    if (q->empty()) {
        m_waitingOf.erase(q);
        m_groupTurns.erase(std::remove(m_groupTurns.begin(), m_groupTurns.end(), group), m_groupTurns.end());
    }
}

void SEpollDispatcher::queueStep(const QString &group, Step step)
{
    auto q = m_waitingOf.find(group);
    if (q == m_waitingOf.end()) {
        q = m_waitingOf.insert(group, {});
        m_groupTurns.push_back(group);
    }
    q->push_back(std::move(step));
}

void SEpollDispatcher::holdRead(int fd, Throttled &t)
{
    if (t.waiting)
        return;
    t.waiting = true;
    Step s;
    s.fd = fd;
    queueStep(t.group, std::move(s));
    // Its reads are not asked for until its turn (level-triggered: what
    // waits in the socket is reported again then).
    const auto it = m_sockets.find(fd);
    if (it != m_sockets.end())
        updateEpoll(fd, *it);
}

int SEpollDispatcher::deliverThrottled()
{
    if (m_groupTurns.empty())
        return 0;
    // One look at the thread's clock a step (it is a system call): the end
    // of a step is the start of the next.
    const qint64 start = threadCpuUs();
    qint64 before = start;
    int delivered = 0;
    while (!m_groupTurns.empty() && (delivered == 0 || before - start < kThrottledTurnUs)) {
        // The group whose turn it is gives its oldest step; it goes to the
        // back of the round when it has more.
        const QString group = m_groupTurns.front();
        m_groupTurns.pop_front();
        const auto q = m_waitingOf.find(group);
        if (q == m_waitingOf.end() || q->empty()) {
            if (q != m_waitingOf.end())
                m_waitingOf.erase(q);
            continue;
        }
        Step step = std::move(q->front());
        q->pop_front();
        if (q->empty())
            m_waitingOf.erase(q);
        else
            m_groupTurns.push_back(group);
        if (step.fd < 0) {
            if (!step.context)
                continue;
            step.call();
        } else {
            const auto t = m_throttled.find(step.fd);
            if (t == m_throttled.end() || !t->waiting)
                continue;
            t->waiting = false;
            const auto it = m_sockets.find(step.fd);
            if (it == m_sockets.end())
                continue;
            updateEpoll(step.fd, *it);
            QSocketNotifier *read = it->read;
            if (!read)
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(read, &event);
        }
        const qint64 after = threadCpuUs();
        const qint64 took = after - before;
        before = after;
        g_throttledCpuUs.fetchAndAddRelaxed(took);
        raiseTo<qint64>(g_longestThrottledStepCpuUs, took);
        ++delivered;
    }
    return delivered;
}
