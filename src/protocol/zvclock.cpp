/*
 * Answers with the frozen time while g_fixed is valid, otherwise with system time plus g_offset.
 * One mutex guards both values, so threads see them change together.
 */
#include "protocol/zvclock.h"

#include <QMutex>

namespace {
QMutex g_lock;
QDateTime g_fixed;
qint64 g_offset = 0;
}

QDateTime ZVClock::now()
{
    QMutexLocker lock(&g_lock);
    if (g_fixed.isValid())
        return g_fixed;
    const QDateTime t = QDateTime::currentDateTime();
    return g_offset ? t.addMSecs(g_offset) : t;
}

qint64 ZVClock::nowMSecs()
{
    QMutexLocker lock(&g_lock);
    if (g_fixed.isValid())
        return g_fixed.toMSecsSinceEpoch();
    return QDateTime::currentMSecsSinceEpoch() + g_offset;
}

void ZVClock::setNow(const QDateTime &fixed)
{
    QMutexLocker lock(&g_lock);
    // An invalid date-time unfreezes the clock, and an earlier offset then applies again.
    g_fixed = fixed;
}

void ZVClock::setOffset(qint64 msecs)
{
    QMutexLocker lock(&g_lock);
    // A frozen time would hide the new offset.
    g_fixed = QDateTime();
    g_offset = msecs;
}

void ZVClock::advance(qint64 msecs)
{
    QMutexLocker lock(&g_lock);
    // Frozen at 10:00:00, an advance of 60000 gives 10:01:00; a running clock gains the same
    // minute through its offset.
    if (g_fixed.isValid())
        g_fixed = g_fixed.addMSecs(msecs);
    else
        g_offset += msecs;
}

void ZVClock::reset()
{
    QMutexLocker lock(&g_lock);
    g_fixed = QDateTime();
    g_offset = 0;
}
