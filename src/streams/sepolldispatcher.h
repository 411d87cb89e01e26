#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>
#include <map>

class QSocketNotifier;

// The event loop of the server's main thread on Linux epoll. Qt's own loop
// hands every socket to poll() on each turn, so with thousands of stations
// each turn, and so each login and each stanza, costs time in the number of
// connected stations; here a turn costs what is ready. Timers are kept in
// order of their next time (a registration or removal costs the logarithm
// of their number). Installed with QCoreApplication::setEventDispatcher
// before the application object is made.
class SEpollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit SEpollDispatcher(QObject *parent = nullptr);
    ~SEpollDispatcher() override;

    // Whether the epoll and wake-up handles could be made (else the caller
    // keeps Qt's own loop).
    bool isValid() const { return m_epoll >= 0 && m_wake >= 0; }

    // What the loop measured of its turns since the last reset (read by any
    // thread): the processor time of the loop's thread in each turn (the
    // time it ran, not the time it waited for events or for a processor),
    // as its longest and as a count of turns by time, and of the throttled
    // steps (see throttleReads) the most a turn took and the longest one.
    struct TurnFigures
    {
        // Turns by processor time: byCpu[k] counts those under
        // kCpuBoundsUs[k] (and at least the bound before), the last the rest.
        static constexpr int kBuckets = 12;
        static constexpr qint64 kCpuBoundsUs[kBuckets - 1] = {250,   500,   1000,  2000,   4000,  8000,
                                                              16000, 32000, 64000, 128000, 256000};
        qint64 turns = 0;
        qint64 cpuUs = 0; // of all turns
        qint64 longestCpuUs = 0;
        qint64 byCpu[kBuckets] = {};
        qint64 throttledSteps = 0;
        int mostThrottledSteps = 0; // in one turn
        qint64 throttledCpuUs = 0;  // of all throttled steps
        qint64 longestThrottledStepCpuUs = 0;
        // The bound under which `fraction` of the turns stayed (of
        // kCpuBoundsUs; past the last, the longest turn).
        qint64 cpuUsAt(double fraction) const;
    };
    static TurnFigures turnFigures();
    // The turns ended so far (since the last reset): tells one turn from
    // the next.
    static qint64 turnsSoFar();
    static void resetTurnFigures();

    // Steps that each cost much processor time (a TLS handshake's: its
    // start, and each read of its handle until it is done) take turns: a
    // turn runs throttled steps until they have taken kThrottledTurnUs of
    // processor time (one at least), the groups (the peers' addresses) in
    // turn, one step of each a round; the others wait for a later turn (a
    // handle out of epoll's interest meanwhile). So a crowd of them costs
    // a turn about one step, and a step of another group waits for one of
    // each group ahead of it, however many a group holds. They act on the
    // current thread's loop when it is an SEpollDispatcher; else
    // runThrottled returns false (the caller goes on at once) and nothing
    // is throttled.
    static void throttleReads(int fd, const QString &group);
    static void unthrottleReads(int fd);
    // Runs `step` in the group's turn, unless `context` is gone by then.
    static bool runThrottled(QObject *context, const QString &group, std::function<void()> step);
    static constexpr qint64 kThrottledTurnUs = 500;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    struct Timer
    {
        int id;
        int interval;
        Qt::TimerType type;
        QObject *object;
        qint64 due; // ms of the monotonic clock
        bool running = false; // its event is being delivered
    };
    struct Notifiers
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
        unsigned events = 0; // as registered with epoll
        bool pending = false; // in m_pending
    };
    struct Throttled
    {
        QString group;
        bool waiting = false; // its read waits in m_waitingOf (out of epoll's interest)
    };
    // A throttled step: a handle's read, or a call.
    struct Step
    {
        int fd = -1;
        QPointer<QObject> context;
        std::function<void()> call;
    };

    static qint64 now();
    // The events the notifiers of a handle ask for (without its reads while
    // a throttled read of it waits).
    unsigned wanted(int fd, const Notifiers &n) const;
    // A handle new to epoll, or one it drops, is told at once; a change of
    // the events of a registered handle waits for the next wait (see
    // applyPending).
    void updateEpoll(int fd, Notifiers &n);
    void changeEpoll(int fd, Notifiers &n);
    // Tells epoll the changes of registered handles made since the last
    // wait: a socket's write notifier, enabled by a write and disabled by
    // the flush right after it, costs no call.
    void applyPending();
    // A connected socket's write notifier switched on in this turn (its
    // buffer took a write) is delivered at the turn's end, as epoll would
    // find the socket writable at once: what the turn wrote goes out now,
    // without epoll asked to watch the handle's writes and to stop again,
    // and without a turn more. A socket whose send buffer is full takes
    // nothing (the write finds it so) and its notifier goes to epoll as
    // usual. Returns how many were delivered.
    int deliverNewWrites();
    // Delivers the timers that are due; returns how many.
    int activateTimers();
    // Milliseconds until the next timer (-1: none).
    int nextTimeout() const;
    void drainWake();
    // A throttled handle's read waits for its group's turn.
    void holdRead(int fd, Throttled &t);
    // A held read of a throttled handle is taken out of its group's queue
    // (and the handle's reads asked for again); it stays throttled.
    void dropHeldRead(int fd, Throttled &t);
    void dropStep(int fd, const QString &group);
    void queueStep(const QString &group, Step step);
    // Runs waiting throttled steps, the groups in turn, within the turn's
    // share; returns how many.
    int deliverThrottled();
    void unthrottle(int fd);

    int m_epoll = -1;
    int m_wake = -1;
    QHash<int, Notifiers> m_sockets;
    QVector<int> m_pending; // handles whose events changed since the last wait
    // Handles epoll takes no interest in (plain files): ready on every turn.
    QSet<int> m_alwaysReady;
    QHash<int, Timer> m_timers;
    std::multimap<qint64, int> m_due; // due time -> timer id
    QHash<QObject *, QVector<int>> m_timersOf;
    QHash<int, Throttled> m_throttled;
    QHash<QString, std::deque<Step>> m_waitingOf; // group -> its steps waiting, oldest first
    std::deque<QString> m_groupTurns;            // groups with a step waiting, the next first
    QAtomicInt m_woken;
    QAtomicInt m_sleeping; // the loop waits in epoll (or poll) for more
    QAtomicInt m_interrupted;
};
