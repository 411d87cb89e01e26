#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <list>

class QHostAddress;

// What a refused login costs the address it came from, so that guessing
// passwords takes time while a station that types its password right never
// waits.
//
// Each address (an IPv4 address; an IPv6 address by its /64 network, what
// one host or site is given) has a window of a minute from its first
// refused login. Its first kFreeRefusals refusals in the window are
// answered at once; each one after them waits before it is answered,
// kFirstDelayMs for the first and twice as long for each next, up to the
// bound (the setting `login_refusal_delay_seconds`); the log names the
// address once per window, as its refusals begin to wait. The window ends a
// minute after it began, and with it the count: several tills of a store
// share an address, and none of them is shut out for good.
//
// A login check (the SASL step that starts it) takes one of the address's
// kPlaces places, and gives it back once it is answered: a login that
// succeeds at once, a refusal once its wait is over (the stream may have
// gone meanwhile). A check of an address whose places are all taken waits
// for one: many streams of one address at once, each of which guesses once
// and goes (a right password would be answered at once, so a guesser needs
// no refusal), still guess no faster than kPlaces per wait. A store's tills
// never hold that many logins at once.
//
// The addresses kept are bounded (kMostAddresses): one without a place
// taken and past its window goes first, else the one refused longest ago.
// Everything on the event loop; the waits are timers, never a thread.
class SLoginPace : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFreeRefusals = 5;
    static constexpr qint64 kWindowMs = 60000;
    static constexpr int kFirstDelayMs = 250;
    static constexpr int kPlaces = 16;
    static constexpr int kMostAddresses = 4096;

    explicit SLoginPace(QObject *parent = nullptr);
    ~SLoginPace() override;

    // The longest wait of a refusal (0: none waits).
    void setMostDelayMs(int ms) { m_mostDelayMs = qMax(0, ms); }
    int mostDelayMs() const { return m_mostDelayMs; }

    // The address as the pace counts it (see above).
    static QString addressKey(const QHostAddress &address);

    // Takes a place of the address for a login check; false when all are
    // taken (see whenFree).
    bool take(const QString &address);
    // Gives a place back (a login answered other than by a refusal, or a
    // stream gone with its check).
    void release(const QString &address);
    // `ready` runs once a place of the address is given back (unless
    // `context` is gone by then); the one waiting longest first.
    void whenFree(const QString &address, QObject *context, std::function<void()> ready);
    // A login of the address was refused: how long its answer waits (0: it
    // goes at once). With `placeTaken`, the check's place is given back
    // once that wait is over.
    int refused(const QString &address, bool placeTaken);

    // What the pace decided, for the server's figures and tests: the last
    // refusal's wait and the refusals in the window of the address, and
    // the addresses kept.
    int lastDelayMs(const QString &address) const;
    int refusalsInWindow(const QString &address) const;
    int placesTaken(const QString &address) const;
    int addressesKept() const { return int(m_entries.size()); }

private:
    struct Waiter
    {
        QPointer<QObject> context;
        std::function<void()> ready;
    };
    struct Entry
    {
        QString address;
        qint64 windowStart = 0;
        int refusals = 0;
        bool told = false;
        int places = 0;
        int lastDelayMs = 0;
        std::list<Waiter> waiters;
    };
    using Entries = std::list<Entry>; // the least recently used first
    // The entry of the address, made when absent (another may go then),
    // now the most recently used.
    Entry &touch(const QString &address);
    const Entry *find(const QString &address) const;
    // Lets go of entries past the bound.
    void bound();
    void giveBack(const QString &address);

    Entries m_entries;
    QHash<QString, Entries::iterator> m_index;
    QElapsedTimer m_clock;
    int m_mostDelayMs = 4000;
};
