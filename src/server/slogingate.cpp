/*
 * Drops stanzas whose sender is not a user of this server's domain, and keeps a sender's stanzas
 * in order while a request of theirs is running. hold() counts running requests per full `from`,
 * handleStanza() queues what arrives meanwhile, and release() replays the queue once the count is
 * back at zero.
 */
#include "server/slogingate.h"

#include <QDebug>
#include <QDomElement>

#include <QXmppServer.h>

SLoginGate::SLoginGate() = default;

SLoginGate::~SLoginGate() = default;

bool SLoginGate::isLoggedInSender(const QString &from, const QString &domain)
{
    if (from.isEmpty() || domain.isEmpty())
        return false;
    const int slash = from.indexOf(QLatin1Char('/'));
    const QString bare = slash < 0 ? from : from.left(slash);
    const int at = bare.indexOf(QLatin1Char('@'));
    // Zero is refused too: in `@host` the user part is empty.
    if (at <= 0)
        return false;
    return bare.mid(at + 1) == domain;
}

bool SLoginGate::handleStanza(const QDomElement &stanza)
{
    const QString from = stanza.attribute(QStringLiteral("from"));
    if (server() && isLoggedInSender(from, server()->domain())) {
        if (!m_running.contains(from))
            return false;
        QDomDocument copy;
        copy.appendChild(copy.importNode(stanza, true));
        m_waiting[from].append(copy);
        return true;
    }
    qDebug() << "dropped a stanza of a stream without login: " << stanza.tagName() << from;
    return true;
}

void SLoginGate::hold(const QString &from)
{
    ++m_running[from];
}

bool SLoginGate::release(const QString &from)
{
    auto it = m_running.find(from);
    if (it == m_running.end())
        return true;
    if (--it.value() > 0)
        return false;
    m_running.erase(it);
    // Hand the waiting stanzas on in their order, until one of them starts
    // another request on a worker.
    while (!m_running.contains(from)) {
        auto waiting = m_waiting.find(from);
        if (waiting == m_waiting.end())
            break;
        if (waiting->isEmpty()) {
            m_waiting.erase(waiting);
            break;
        }
        // Taken off the queue before it is handled, because handleElement can lead back into
        // handleStanza() or hold() and change both maps. That is also why the loop looks `waiting`
        // up afresh each time.
        const QDomDocument next = waiting->takeFirst();
        if (waiting->isEmpty())
            m_waiting.erase(waiting);
        if (server())
            server()->handleElement(next.documentElement());
    }
    return !m_running.contains(from);
}
