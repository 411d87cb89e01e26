#pragma once

#include <QDateTime>

// The one clock of the server. Everything that depends on the time of day
// reads it here, so tests can move time without waiting.
class ZVClock
{
public:
    static QDateTime now();
    // Milliseconds since the epoch of the same clock; cheap (no time-zone work).
    static qint64 nowMSecs();
    // Tests: freeze the clock at a given local date-time, or shift it.
    static void setNow(const QDateTime &fixed);
    static void setOffset(qint64 msecs);
    static void advance(qint64 msecs);
    static void reset();
};
