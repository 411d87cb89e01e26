#pragma once

#include <QtGlobal>

#include <time.h>

// The calling thread's processor time in microseconds: what a turn of the
// event loop cost, whatever the machine's load made it wait.
inline qint64 threadCpuUs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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
