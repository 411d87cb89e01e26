#pragma once

#include <QtGlobal>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

// Bytes the allocator has handed out and not got back (its arenas and the
// blocks it mapped on their own), for the whole process: the server of an
// in-process test included.
inline qint64 heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}

// The highest heap in use while it lives, read by a thread of its own
// every 200 microseconds.
class HeapPeak
{
public:
    HeapPeak()
        : m_peak(heapInUse())
        , m_thread([this] {
            while (!m_stop.load()) {
                const qint64 now = heapInUse();
                if (now > m_peak.load())
                    m_peak.store(now);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        })
    {
    }
    ~HeapPeak() { stop(); }
    HeapPeak(const HeapPeak &) = delete;
    HeapPeak &operator=(const HeapPeak &) = delete;
    qint64 stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_peak;
    std::thread m_thread;
};
