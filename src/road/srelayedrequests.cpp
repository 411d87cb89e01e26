#include "road/srelayedrequests.h"

#include <QDebug>
#include <QDomElement>
#include <QMutexLocker>

#include <QXmppServer.h>
#include <QXmppUtils.h>

#include "streams/sstreams.h"

SRelayedRequests::SRelayedRequests(SStreams *streams)
    : m_streams(streams)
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
        // One that reaches no stream is answered by the library itself.
        if (!m_streams || m_streams->hasStream(to))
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
    // Noted again: it is the newest.
    take(key);
    QMap<quint64, QString> &notes = m_perAccount[account];
    if (notes.size() >= kWaitingPerAccount) {
        const auto oldest = notes.begin();
        qDebug().noquote() << "request relayed without its answer forgotten for a newer one:"
                           << oldest.value().section(QLatin1Char('\n'), 2) << "from" << account << "to"
                           << oldest.value().section(QLatin1Char('\n'), 1, 1);
        m_waiting.remove(oldest.value());
        notes.erase(oldest);
    }
    const Note note{m_clock.elapsed() + kWaitMs, ++m_serial, account};
    m_waiting.insert(key, note);
    notes.insert(note.serial, key);
    m_order.enqueue({key, note.serial, note.deadline});
    // Answered notes stay in the queue until their time: keep it near the
    // size of what waits.
    if (m_order.size() > 2 * m_waiting.size() + 1024) {
        QQueue<Queued> kept;
        for (const Queued &q : qAsConst(m_order)) {
            const auto it = m_waiting.constFind(q.key);
            if (it != m_waiting.constEnd() && it->serial == q.serial)
                kept.enqueue(q);
        }
        m_order.swap(kept);
    }
}

bool SRelayedRequests::takeAnswer(const QString &requester, const QString &responder, const QString &id)
{
    const QString key = keyOf(requester, responder, id);
    QMutexLocker lock(&m_lock);
    expire();
    return take(key);
}

int SRelayedRequests::waiting(const QString &requester)
{
    QMutexLocker lock(&m_lock);
    expire();
    if (requester.isEmpty())
        return m_waiting.size();
    return m_perAccount.value(QXmppUtils::jidToBareJid(requester)).size();
}

bool SRelayedRequests::take(const QString &key)
{
    const auto it = m_waiting.find(key);
    if (it == m_waiting.end())
        return false;
    const auto notes = m_perAccount.find(it->account);
    if (notes != m_perAccount.end()) {
        notes->remove(it->serial);
        if (notes->isEmpty())
            m_perAccount.erase(notes);
    }
    m_waiting.erase(it);
    return true;
}

void SRelayedRequests::expire()
{
    const qint64 now = m_clock.elapsed();
    while (!m_order.isEmpty() && m_order.head().deadline <= now) {
        const Queued q = m_order.dequeue();
        const auto it = m_waiting.constFind(q.key);
        if (it == m_waiting.constEnd() || it->serial != q.serial)
            continue; // answered, forgotten, or noted again later
        take(q.key);
    }
}
