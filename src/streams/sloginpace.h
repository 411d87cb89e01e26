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
// waits, whoever else guesses from its address.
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
// A password check (the look-up a login step starts) takes a place of its
// account at its address first, and gives it back once it is answered: a
// right password at once (what the login's exchange does after it, such as
// DIGEST-MD5's last step, holds no place), a refusal once its wait is over
// (the stream may have gone meanwhile). An account has kPlaces places at an
// address, and all the accounts of an address together kAddressPlaces. A
// check that finds no place waits for one: many streams of one address at
// once, each of which guesses once and goes (a right password would be
// answered at once, so a guesser needs no refusal), still guess one account
// no faster than kPlaces per wait, and all accounts together no faster than
// kAddressPlaces per wait.
// Guesses of one account fill only that account's places: a right password
// of another account from the same address finds one free. When the address
// is full, a place given back goes to the waiting check whose stream was
// refused the fewest times (a till's first try before a crowd that guesses
// again and again on its streams, be it made-up names that hold no place);
// of those, to the account that holds the fewest (an account nobody
// guesses before one being guessed), then to the one waiting longest. A
// check that found no account of its name has no password to guess: its
// stream gives the place back as soon as it is answered (release, then
// refused without a place), so made-up names hold none. A store's tills
// never hold that many logins at once.
//
// The account is the name the check looks up, as accountKey folds it: two
// spellings the database takes for one name (letter case, accents, trailing
// spaces) share their places, so a guesser gets no new places by spelling
// the name anew.
//
// The addresses kept are bounded (kMostAddresses): one without a place
// taken or a check waiting and past its window goes first, else the one
// refused longest ago; an account is kept only while it holds a place or a
// check of it waits. Everything on the event loop; the waits are timers,
// never a thread.
class SLoginPace : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFreeRefusals = 5;
    static constexpr qint64 kWindowMs = 60000;
    static constexpr int kFirstDelayMs = 250;
    static constexpr int kPlaces = 16;
    static constexpr int kAddressPlaces = 2 * kPlaces;
    static constexpr int kMostAddresses = 4096;
    // An account key's length at most: no stored name is longer (the
    // column's size), so longer ones may share the places of their start.
    static constexpr int kAccountChars = 200;

    explicit SLoginPace(QObject *parent = nullptr);
    ~SLoginPace() override;

    // The longest wait of a refusal (0: none waits).
    void setMostDelayMs(int ms) { m_mostDelayMs = qMax(0, ms); }
    int mostDelayMs() const { return m_mostDelayMs; }

    // The address as the pace counts it (see above).
    static QString addressKey(const QHostAddress &address);
    // The account as the pace counts it: each character by its base letter
    // (the first of its canonical decomposition) in upper case, trailing
    // spaces dropped, at most kAccountChars. Never finer than the
    // database's comparison of names (utf8mb3_general_ci gives each
    // character one weight: its base letter's, in upper case): two names
    // it takes for one have one key. Coarser for a few characters it keeps
    // apart (such names share places, nothing more).
    static QString accountKey(const QString &account);

    // Takes a place of the account (its key) at the address for a check;
    // false when none is free (see whenFree).
    bool take(const QString &address, const QString &account);
    // Gives a place back (a check answered other than by a refusal, or a
    // stream gone with its check).
    void release(const QString &address, const QString &account);
    // `ready` runs once the pace hands the check a place of the account at
    // the address (taken for it then), unless `context` is gone by then;
    // `refusals` are those of the check's stream so far.
    void whenFree(const QString &address, const QString &account, int refusals, QObject *context,
                  std::function<void()> ready);
    // The check of `context` no longer waits (its stream goes, or it was
    // answered meanwhile).
    void stopWaiting(const QString &address, const QString &account, const QObject *context);
    // A login of the address was refused: how long its answer waits (0: it
    // goes at once). With `placeTaken`, the check's place of the account is
    // given back once that wait is over.
    int refused(const QString &address, const QString &account, bool placeTaken);

    // What the pace decided, for the server's figures and tests: the last
    // refusal's wait and the refusals in the window of the address, the
    // places taken at the address (of one account, and all), the checks of
    // an account waiting for one, and what is kept.
    int lastDelayMs(const QString &address) const;
    int refusalsInWindow(const QString &address) const;
    int placesTaken(const QString &address) const;
    int placesTaken(const QString &address, const QString &account) const;
    int waiting(const QString &address, const QString &account) const;
    int waiting(const QString &address) const;
    int addressesKept() const { return int(m_entries.size()); }
    int accountsKept() const;

private:
    struct Waiter
    {
        QPointer<QObject> context;
        std::function<void()> ready;
        int refusals = 0;  // of its stream
        quint64 order = 0; // the waiters of an address, oldest first
    };
    struct Account
    {
        int places = 0;
        std::list<Waiter> waiters;
        // Its checks that wait, their streams still there.
        int liveWaiters() const;
    };
    struct Entry
    {
        QString address;
        qint64 windowStart = 0;
        int refusals = 0;
        bool told = false;
        int places = 0; // of all its accounts
        int lastDelayMs = 0;
        // Those holding a place or waiting for one.
        QHash<QString, Account> accounts;
    };
    using Entries = std::list<Entry>; // the least recently used first
    // The entry of the address, made when absent (another may go then),
    // now the most recently used.
    Entry &touch(const QString &address);
    const Entry *find(const QString &address) const;
    Entry *find(const QString &address);
    // Lets go of entries past the bound.
    void bound();
    // Hands places of the address to the checks that wait, while it has
    // room (see the class comment).
    void handOut(const QString &address);

    Entries m_entries;
    QHash<QString, Entries::iterator> m_index;
    QElapsedTimer m_clock;
    quint64 m_order = 0;
    int m_mostDelayMs = 4000;
};
