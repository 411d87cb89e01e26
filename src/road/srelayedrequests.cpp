#include "road/srelayedrequests.h"

#include <QDebug>
#include <QDomElement>
#include <QMutexLocker>

#include <QXmppServer.h>
#include <QXmppUtils.h>

SRelayedRequests::SRelayedRequests()
{
    m_clock.start();
}

QString SRelayedRequests::keyOf(const QString &requester, const QString &responder, const QString &id)
{
    // By bare addresses: the answer names the requester as the request's
    // `from` was (its full address), or its bare one; the request named
    // the responder by either.
    return QXmppUtils::jidToBareJid(requester) + QLatin1Char('\n') + QXmppUtils::jidToBareJid(responder)
        + QLatin1Char('\n') + id;
}

bool SRelayedRequests::handleStanza(const QDomElement &stanza)
{
    QXmppServer *host = server();
    if (!host || stanza.tagName() != QLatin1String("iq"))
        return false;
    // Only what the library routes to a station of this server.
    const QString to = stanza.attribute(QStringLiteral("to"));
    if (to.isEmpty() || to == host->domain() || QXmppUtils::jidToDomain(to) != host->domain())
        return false;
    const QString type = stanza.attribute(QStringLiteral("type"));
    const QString from = stanza.attribute(QStringLiteral("from"));
    const QString id = stanza.attribute(QStringLiteral("id"));
    if (type == QLatin1String("get") || type == QLatin1String("set")) {
        noteRelayed(from, to, id);
        return false;
    }
    if (type != QLatin1String("result") && type != QLatin1String("error"))
        return false;
    if (takeAnswer(to, from, id))
        return false;
    qDebug().noquote() << "reply dropped: it answers no request relayed to its sender (a push's?):" << type << id
                       << "from" << from << "to" << to;
    return true;
}

void SRelayedRequests::noteRelayed(const QString &requester, const QString &responder, const QString &id)
{
    const QString account = QXmppUtils::jidToBareJid(requester);
    const QString key = keyOf(requester, responder, id);
    QMutexLocker lock(&m_lock);
    expire();
    const qint64 deadline = m_clock.elapsed() + kWaitMs;
    auto it = m_waiting.find(key);
    if (it == m_waiting.end()) {
        int &count = m_perAccount[account];
        if (count >= kWaitingPerAccount) {
            qDebug().noquote() << "request relayed without room for its answer:" << id << "from" << requester << "to"
                               << responder;
            return;
        }
        ++count;
        m_waiting.insert(key, deadline);
    } else {
        *it = deadline;
    }
    m_order.enqueue({key, account, deadline});
    // Answered notes stay in the queue until their time: keep it near the
    // size of what waits.
    if (m_order.size() > 2 * m_waiting.size() + 1024) {
        QQueue<Note> kept;
        for (const Note &n : qAsConst(m_order))
            if (m_waiting.value(n.key, -1) == n.deadline)
                kept.enqueue(n);
        m_order.swap(kept);
    }
}

bool SRelayedRequests::takeAnswer(const QString &requester, const QString &responder, const QString &id)
{
    const QString key = keyOf(requester, responder, id);
    QMutexLocker lock(&m_lock);
    expire();
    if (!m_waiting.remove(key))
        return false;
    const QString account = QXmppUtils::jidToBareJid(requester);
    if (--m_perAccount[account] <= 0)
        m_perAccount.remove(account);
    return true;
}

void SRelayedRequests::expire()
{
    const qint64 now = m_clock.elapsed();
    while (!m_order.isEmpty() && m_order.head().deadline <= now) {
        const Note n = m_order.dequeue();
        const auto it = m_waiting.find(n.key);
        if (it == m_waiting.end() || *it != n.deadline)
            continue; // answered, or noted again later
        m_waiting.erase(it);
        if (--m_perAccount[n.requester] <= 0)
            m_perAccount.remove(n.requester);
    }
}
