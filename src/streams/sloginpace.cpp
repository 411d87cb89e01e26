/*
 * Limits how many login checks run at once for an address and for each account tried from it, and
 * slows the answers to an address that is refused often. A caller claims a place with take(); when
 * that fails it queues with whenFree(), and its call runs once handOut() gives it a place. Each
 * place goes back through release(), directly or by refused(), which may keep it for the length of
 * the delay. The records sit in a list ordered by last use, with m_index pointing into it.
 */
#include "streams/sloginpace.h"

#include <QDebug>
#include <QHostAddress>
#include <QTimer>

#include <algorithm>

#include "database/zvcollation.h"

SLoginPace::SLoginPace(QObject *parent) : QObject(parent)
{
    m_clock.start();
}

SLoginPace::~SLoginPace() = default;

QString SLoginPace::addressKey(const QHostAddress &address)
{
    bool v4 = false;
    // This also succeeds for an IPv4-mapped IPv6 address, so a client counts the same whichever
    // way its socket reports it.
    const quint32 ip4 = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ip4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    // Clears the last 8 of the 16 bytes: all hosts of one /64 network share a record, as a single
    // client can commonly choose among the addresses of its own.
    Q_IPV6ADDR network = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        network[i] = 0;
    return QHostAddress(network).toString() + QStringLiteral("/64");
}

QString SLoginPace::accountKey(const QString &account)
{
    return ZVCollation::key(account, kAccountChars);
}

SLoginPace::Entry &SLoginPace::touch(const QString &address)
{
    const auto it = m_index.find(address);
    if (it != m_index.end()) {
        // Splicing moves the node without invalidating the iterator that m_index holds, and keeps
        // the least recently used record in front for bound().
        m_entries.splice(m_entries.end(), m_entries, *it);
        return m_entries.back();
    }
    Entry entry;
    entry.address = address;
    entry.windowStart = m_clock.elapsed();
    m_entries.push_back(std::move(entry));
    // Indexed before bound() runs, which passes over the newest record, so the reference returned
    // stays good.
    m_index.insert(address, std::prev(m_entries.end()));
    bound();
    return m_entries.back();
}

// Unlike touch(), neither makes a record nor counts as a use of it.
const SLoginPace::Entry *SLoginPace::find(const QString &address) const
{
    const auto it = m_index.constFind(address);
    return it == m_index.cend() ? nullptr : &**it;
}

SLoginPace::Entry *SLoginPace::find(const QString &address)
{
    const auto it = m_index.find(address);
    return it == m_index.end() ? nullptr : &**it;
}

// Removes one record at most, which matches touch() adding one at a time. When all the older ones
// are in use none goes, and the list stays above kMostAddresses.
void SLoginPace::bound()
{
    if (int(m_entries.size()) <= kMostAddresses)
        return;
    // The one refused longest ago that holds no place and has no check
    // waiting; the newest (the address being counted) stays.
    const auto newest = std::prev(m_entries.end());
    for (auto it = m_entries.begin(); it != newest; ++it) {
        if (it->places > 0 || !it->accounts.isEmpty())
            continue;
        m_index.remove(it->address);
        m_entries.erase(it);
        return;
    }
}

bool SLoginPace::take(const QString &address, const QString &account)
{
    Entry &e = touch(address);
    if (e.places >= kAddressPlaces)
        return false;
    // Looked up without inserting, so a failed take leaves no empty account behind.
    const auto it = e.accounts.find(account);
    if (it != e.accounts.end()) {
        while (!it->waiters.empty() && !it->waiters.front().context)
            it->waiters.pop_front();
        // Its earlier checks that wait go first.
        if (it->places >= kPlaces || !it->waiters.empty())
            return false;
    }
    // The address's count is the sum of its accounts' counts; release() and handOut() change both
    // together too.
    ++e.accounts[account].places;
    ++e.places;
    return true;
}

void SLoginPace::release(const QString &address, const QString &account)
{
    Entry *e = find(address);
    if (!e)
        return;
    // A release with no place to match is ignored, so neither count can fall below zero.
    const auto it = e->accounts.find(account);
    if (it == e->accounts.end() || it->places == 0)
        return;
    --it->places;
    --e->places;
    if (it->places == 0 && it->waiters.empty())
        e->accounts.erase(it);
    handOut(address);
}

void SLoginPace::handOut(const QString &address)
{
    for (;;) {
        // Found anew each round, because the call made at the end of the last one may have changed
        // or removed the record.
        Entry *e = find(address);
        if (!e || e->places >= kAddressPlaces)
            return;
        // Of the accounts with checks waiting and room of their own, the
        // one whose next check's stream was refused the fewest times; of
        // those, the one that holds the fewest places, then the one waiting
        // longest. Checks whose stream went are passed over, and an account
        // left with neither goes.
        QString next;
        // These starting values are not compared with: the first candidate is taken because `next`
        // is null. Example: the next check of A has 2 refusals, those of B and C none, and B and C
        // hold no place, with orders 7 and 5. C gets the place: fewer refusals than A, and older
        // than B.
        int fewest = kPlaces;
        int fewestRefusals = 0;
        quint64 oldest = 0;
        for (auto it = e->accounts.begin(); it != e->accounts.end();) {
            Account &a = it.value();
            while (!a.waiters.empty() && !a.waiters.front().context)
                a.waiters.pop_front();
            if (a.waiters.empty() && a.places == 0) {
                it = e->accounts.erase(it);
                continue;
            }
            if (!a.waiters.empty() && a.places < kPlaces) {
                const Waiter &w = a.waiters.front();
                if (next.isNull() || w.refusals < fewestRefusals
                    || (w.refusals == fewestRefusals
                        && (a.places < fewest || (a.places == fewest && w.order < oldest)))) {
                    next = it.key();
                    fewest = a.places;
                    fewestRefusals = w.refusals;
                    oldest = w.order;
                }
            }
            ++it;
        }
        if (next.isNull())
            return;
        Account &a = e->accounts[next];
        // Moved out and counted before it is called, so a nested take() or release() sees the
        // place as taken and the call outlives its queue entry.
        Waiter w = std::move(a.waiters.front());
        a.waiters.pop_front();
        ++a.places;
        ++e->places;
        // The place is the check's now; what it does may change the record.
        w.ready();
    }
}

void SLoginPace::whenFree(const QString &address, const QString &account, int refusals, QObject *context,
                          std::function<void()> ready)
{
    // Only queues; the call comes from a later handOut(), and whoever receives it must release the
    // place. The growing order number compares waiting times across accounts, and a negative
    // refusal count is raised to 0 so that it gains no precedence.
    Entry &e = touch(address);
    e.accounts[account].waiters.push_back({context, std::move(ready), qMax(0, refusals), ++m_order});
}

void SLoginPace::stopWaiting(const QString &address, const QString &account, const QObject *context)
{
    Entry *e = find(address);
    if (!e)
        return;
    const auto it = e->accounts.find(account);
    if (it == e->accounts.end())
        return;
    // Removes each waiting check of this context, along with those whose context is gone. A place
    // already held is not given back here.
    it->waiters.remove_if([context](const Waiter &w) { return !w.context || w.context == context; });
    if (it->places == 0 && it->waiters.empty())
        e->accounts.erase(it);
}

int SLoginPace::refused(const QString &address, const QString &account, bool placeTaken)
{
    Entry &e = touch(address);
    const qint64 now = m_clock.elapsed();
    // The window is fixed, not sliding: the first refusal after it has run out starts a new one,
    // with the count and the warning reset.
    if (now - e.windowStart >= kWindowMs) {
        e.windowStart = now;
        e.refusals = 0;
        e.told = false;
    }
    ++e.refusals;
    int delay = 0;
    if (e.refusals > kFreeRefusals && m_mostDelayMs > 0) {
        // The first refusal past the free ones gives 0 and so kFirstDelayMs, the second twice
        // that, the fourth 8 times, up to m_mostDelayMs. The limit of 20 keeps the shift within 64
        // bits however high the count goes.
        const int over = qMin(e.refusals - kFreeRefusals - 1, 20);
        delay = int(qMin<qint64>(m_mostDelayMs, qint64(kFirstDelayMs) << over));
        // Warns once a window, at its first delayed refusal; the count logged is of the refusals
        // before this one.
        if (!e.told) {
            e.told = true;
            qWarning().noquote() << QStringLiteral("logins from %1 refused %2 times within a minute: its next refusals "
                                                   "are answered after a wait of up to %3 s")
                                        .arg(address)
                                        .arg(e.refusals - 1)
                                        .arg(m_mostDelayMs / 1000.0);
        }
    }
    // Stored before the release below, which can run a waiting check and so change the records.
    e.lastDelayMs = delay;
    if (placeTaken) {
        // The place stays taken during the delay, so further checks cannot use it meanwhile. With
        // `this` as context, the timer does not fire once the object is gone.
        if (delay > 0)
            QTimer::singleShot(delay, Qt::PreciseTimer, this,
                               [this, address, account] { release(address, account); });
        else
            release(address, account);
    }
    return delay;
}

// The delay of the latest refusal, even when its window has since run out.
int SLoginPace::lastDelayMs(const QString &address) const
{
    const Entry *e = find(address);
    return e ? e->lastDelayMs : 0;
}

int SLoginPace::refusalsInWindow(const QString &address) const
{
    const Entry *e = find(address);
    // A window that has run out counts as 0 here, though the record keeps its old number until the
    // next refusal.
    return e && m_clock.elapsed() - e->windowStart < kWindowMs ? e->refusals : 0;
}

int SLoginPace::placesTaken(const QString &address) const
{
    const Entry *e = find(address);
    return e ? e->places : 0;
}

int SLoginPace::placesTaken(const QString &address, const QString &account) const
{
    const Entry *e = find(address);
    // value() yields an empty account for an unknown one, without adding it to the record.
    return e ? e->accounts.value(account).places : 0;
}

int SLoginPace::waiting(const QString &address, const QString &account) const
{
    const Entry *e = find(address);
    if (!e)
        return 0;
    const auto it = e->accounts.constFind(account);
    return it == e->accounts.cend() ? 0 : it->liveWaiters();
}

int SLoginPace::waiting(const QString &address) const
{
    const Entry *e = find(address);
    if (!e)
        return 0;
    int n = 0;
    for (const Account &a : e->accounts)
        n += a.liveWaiters();
    return n;
}

int SLoginPace::Account::liveWaiters() const
{
    // A check whose context went stays queued until it is pruned, so the queue's size would count
    // too many.
    return int(std::count_if(waiters.begin(), waiters.end(), [](const Waiter &w) { return !w.context.isNull(); }));
}

// Counts the accounts over all records, those with only places held or only checks waiting
// included.
int SLoginPace::accountsKept() const
{
    int kept = 0;
    for (const Entry &e : m_entries)
        kept += e.accounts.size();
    return kept;
}
