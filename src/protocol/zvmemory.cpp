#include "protocol/zvmemory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
std::atomic<int> g_trims{0};

// The one thread that trims: woken by giveBack, it trims, then waits a
// while before it looks at the next call.
class Trimmer
{
public:
    static Trimmer &instance()
    {
        // Never destroyed: its thread waits for calls as long as the process lives.
        static Trimmer *t = new Trimmer;
        return *t;
    }

    void call()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_called = true;
        }
        m_cv.notify_one();
    }

private:
    Trimmer()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_cv.wait(lock, [this] { return m_called; });
                m_called = false;
            }
            trim();
            // Calls meanwhile are served by one trim after the pause. Once
            // the calls have stopped for a while, one more: what the work's
            // last output (a socket's buffers, its answer) freed after the
            // call goes back too.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                std::unique_lock<std::mutex> lock(m_lock);
                if (!m_called && !m_cv.wait_for(lock, std::chrono::milliseconds(kSettleMs), [this] { return m_called; })) {
                    lock.unlock();
                    trim();
                    break;
                }
                m_called = false;
                lock.unlock();
                trim();
            }
        }
    }

    static void trim()
    {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        ++g_trims;
    }

    static constexpr int kPauseMs = 1000;
    static constexpr int kSettleMs = 2000;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_called = false;
};
}

namespace {
// The one thread that frees large blocks handed to it, as they come.
class Releaser
{
public:
    static Releaser &instance()
    {
        // Never destroyed: its thread waits for blocks as long as the process lives.
        static Releaser *r = new Releaser;
        return *r;
    }

    void take(QByteArray &&block)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_blocks.push_back(std::move(block));
        }
        m_cv.notify_one();
    }

private:
    Releaser()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        for (;;) {
            std::deque<QByteArray> blocks;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_cv.wait(lock, [this] { return !m_blocks.empty(); });
                blocks.swap(m_blocks);
            }
            blocks.clear();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<QByteArray> m_blocks;
};
}

namespace ZVMemory {
void letGo(QByteArray &&block)
{
    if (block.isDetached())
        Releaser::instance().take(std::move(block));
    else
        block = QByteArray();
}

void setUp()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        // Blocks from 256 KiB up are mapped on their own and go back as they
        // are freed; a heap keeps at most 1 MiB free at its top. Setting them
        // keeps the C library from raising both after a large block was
        // freed (to 32 MiB and 64 MiB at most), which each thread's heap
        // would then keep. An environment setting of the C library's own
        // (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) still wins.
        if (!getenv("MALLOC_MMAP_THRESHOLD_"))
            mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        if (!getenv("MALLOC_TRIM_THRESHOLD_"))
            mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    });
#endif
}

void giveThreadHeapBack()
{
#ifdef __GLIBC__
    // A trim of all heaps (malloc_trim) gives back free pages inside a heap
    // but never the free space at the end of a thread's heap. That space
    // goes back only when something large is freed into that heap: this
    // thread frees a block of at least the C library's threshold for a
    // heap's end to be looked at (64 KiB), below the size it maps on its own.
    constexpr size_t kBlock = 80 * 1024;
    void *volatile block = malloc(kBlock);
    if (block) {
        static_cast<char *>(block)[0] = 0;
        free(block);
    }
#endif
}

void giveBack()
{
    Trimmer::instance().call();
}

int trims()
{
    return g_trims.load();
}
}
