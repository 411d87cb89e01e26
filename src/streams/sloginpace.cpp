#include "streams/sloginpace.h"

#include <QDebug>
#include <QHostAddress>
#include <QTimer>

SLoginPace::SLoginPace(QObject *parent) : QObject(parent)
{
    m_clock.start();
}

SLoginPace::~SLoginPace() = default;

QString SLoginPace::addressKey(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ip4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    Q_IPV6ADDR network = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        network[i] = 0;
    return QHostAddress(network).toString() + QStringLiteral("/64");
}

SLoginPace::Entry &SLoginPace::touch(const QString &address)
{
    const auto it = m_index.find(address);
    if (it != m_index.end()) {
        m_entries.splice(m_entries.end(), m_entries, *it);
        return m_entries.back();
    }
    Entry entry;
    entry.address = address;
    entry.windowStart = m_clock.elapsed();
    m_entries.push_back(std::move(entry));
    m_index.insert(address, std::prev(m_entries.end()));
    bound();
    return m_entries.back();
}

const SLoginPace::Entry *SLoginPace::find(const QString &address) const
{
    const auto it = m_index.constFind(address);
    return it == m_index.cend() ? nullptr : &**it;
}

void SLoginPace::bound()
{
    if (int(m_entries.size()) <= kMostAddresses)
        return;
    // The one refused longest ago that holds no place; the newest (the
    // address being counted) stays.
    const auto newest = std::prev(m_entries.end());
    for (auto it = m_entries.begin(); it != newest; ++it) {
        if (it->places > 0 || !it->waiters.empty())
            continue;
        m_index.remove(it->address);
        m_entries.erase(it);
        return;
    }
}

bool SLoginPace::take(const QString &address)
{
    Entry &e = touch(address);
    if (e.places >= kPlaces)
        return false;
    ++e.places;
    return true;
}

void SLoginPace::release(const QString &address)
{
    giveBack(address);
}

void SLoginPace::giveBack(const QString &address)
{
    const auto it = m_index.find(address);
    if (it == m_index.end())
        return;
    Entry &e = **it;
    if (e.places > 0)
        --e.places;
    // The check that waited longest takes it (one whose stream went is
    // passed over).
    while (!e.waiters.empty()) {
        Waiter w = std::move(e.waiters.front());
        e.waiters.pop_front();
        if (!w.context)
            continue;
        w.ready();
        return;
    }
}

void SLoginPace::whenFree(const QString &address, QObject *context, std::function<void()> ready)
{
    Entry &e = touch(address);
    e.waiters.push_back({context, std::move(ready)});
}

int SLoginPace::refused(const QString &address, bool placeTaken)
{
    Entry &e = touch(address);
    const qint64 now = m_clock.elapsed();
    if (now - e.windowStart >= kWindowMs) {
        e.windowStart = now;
        e.refusals = 0;
        e.told = false;
    }
    ++e.refusals;
    int delay = 0;
    if (e.refusals > kFreeRefusals && m_mostDelayMs > 0) {
        const int over = qMin(e.refusals - kFreeRefusals - 1, 20);
        delay = int(qMin<qint64>(m_mostDelayMs, qint64(kFirstDelayMs) << over));
        if (!e.told) {
            e.told = true;
            qWarning().noquote() << QStringLiteral("logins from %1 refused %2 times within a minute: its next refusals "
                                                   "are answered after a wait of up to %3 s")
                                        .arg(address)
                                        .arg(e.refusals - 1)
                                        .arg(m_mostDelayMs / 1000.0);
        }
    }
    e.lastDelayMs = delay;
    if (placeTaken) {
        if (delay > 0)
            QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, address] { giveBack(address); });
        else
            giveBack(address);
    }
    return delay;
}

int SLoginPace::lastDelayMs(const QString &address) const
{
    const Entry *e = find(address);
    return e ? e->lastDelayMs : 0;
}

int SLoginPace::refusalsInWindow(const QString &address) const
{
    const Entry *e = find(address);
    return e && m_clock.elapsed() - e->windowStart < kWindowMs ? e->refusals : 0;
}

int SLoginPace::placesTaken(const QString &address) const
{
    const Entry *e = find(address);
    return e ? e->places : 0;
}
