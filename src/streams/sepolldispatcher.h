#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QList>
#include <QSet>
#include <QVector>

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

    static qint64 now();
    // The events the notifiers of a handle ask for.
    static unsigned wanted(const Notifiers &n);
    // A handle new to epoll, or one it drops, is told at once; a change of
    // the events of a registered handle waits for the next wait (see
    // applyPending).
    void updateEpoll(int fd, Notifiers &n);
    void changeEpoll(int fd, Notifiers &n);
    // Tells epoll the changes of registered handles made since the last
    // wait: a socket's write notifier, enabled by a write and disabled by
    // the flush right after it, costs no call.
    void applyPending();
    // Delivers the timers that are due; returns how many.
    int activateTimers();
    // Milliseconds until the next timer (-1: none).
    int nextTimeout() const;
    void drainWake();

    int m_epoll = -1;
    int m_wake = -1;
    QHash<int, Notifiers> m_sockets;
    QVector<int> m_pending; // handles whose events changed since the last wait
    // Handles epoll takes no interest in (plain files): ready on every turn.
    QSet<int> m_alwaysReady;
    QHash<int, Timer> m_timers;
    std::multimap<qint64, int> m_due; // due time -> timer id
    QHash<QObject *, QVector<int>> m_timersOf;
    QAtomicInt m_woken;
    QAtomicInt m_sleeping; // the loop waits in epoll (or poll) for more
    QAtomicInt m_interrupted;
};
