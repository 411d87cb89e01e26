#pragma once

#include <QtGlobal>

#include <time.h>

// The monotonic clock in nanoseconds (read without a system call).
inline qint64 monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A thread's processor clock is a system call each time it is read, where
// the monotonic clock is not: a reading at most this long ago (by the
// monotonic clock) is given again, since the thread cannot have run longer
// than that since. What the turns measure is off by that much at most.
constexpr qint64 kCpuReadingReuseNs = 10000;

namespace turnclock_detail {
struct Reading
{
    qint64 wallNs = 0;
    qint64 cpuUs = -1;
};
inline thread_local Reading t_reading;
}

// The calling thread's processor time in microseconds: what a turn of the
// event loop cost, whatever the machine's load made it wait.
inline qint64 threadCpuUs()
{
    turnclock_detail::Reading &r = turnclock_detail::t_reading;
    const qint64 wall = monotonicNs();
    if (r.cpuUs >= 0 && wall - r.wallNs <= kCpuReadingReuseNs)
        return r.cpuUs;
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    r.cpuUs = qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    r.wallNs = wall;
    return r.cpuUs;
}

// Raises an atomic figure to `value` when that is higher (a maximum kept by
// several threads).
template <typename T, typename A>
void raiseTo(A &atomic, T value)
{
    T seen = atomic.loadRelaxed();
    while (value > seen && !atomic.testAndSetRelaxed(seen, value))
        seen = atomic.loadRelaxed();
}
