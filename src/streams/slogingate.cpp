/*
 * Sorts each incoming stanza into one of four outcomes: passed on, kept waiting, answered with an
 * error, or dropped. The state is kept per stream key: m_held counts a stream's running requests
 * and queues what came meanwhile, m_refused holds the reason its requests are turned away. Each
 * hold() needs one release(); when the last request ends, release() feeds the queue back through
 * the server, so a stanza that waited passes handleStanza a second time and meets the checks as
 * they stand then.
 */
#include "streams/slogingate.h"

#include <QDebug>
#include <QDomElement>

#include <QXmppIq.h>
#include <QXmppServer.h>

#include <QXmppStream.h>

#include "streams/sstreamguard.h"

SLoginGate::SLoginGate() = default;

SLoginGate::~SLoginGate() = default;

bool SLoginGate::isLoggedInSender(const QString &from, const QString &domain)
{
    // With an empty domain, a sender such as "ann@" would compare equal to it below.
    if (from.isEmpty() || domain.isEmpty())
        return false;
    // The resource goes first because it may hold an '@' itself: "example.org/a@b" is cut to
    // "example.org", which has no user.
    const int slash = from.indexOf(QLatin1Char('/'));
    const QString bare = slash < 0 ? from : from.left(slash);
    const int at = bare.indexOf(QLatin1Char('@'));
    // Covers both no '@' (-1) and an empty user (0).
    if (at <= 0)
        return false;
    return bare.mid(at + 1) == domain;
}

bool SLoginGate::handleStanza(const QDomElement &stanza)
{
    const QString from = stanza.attribute(QStringLiteral("from"));
    const QXmppStream *stream = SStreamGuard::dispatching().stream;
    if (stream && stream->property(kServedElsewhere).toBool())
        return true;
    if (server() && isLoggedInSender(from, server()->domain())) {
        const QString key = streamKey(from);
        const auto it = m_held.find(key);
        // An entry with nothing running is one that release() is emptying: its stanza must go on
        // from here, not join the queue again. While a request runs, a stanza waits even if the
        // stream is refused or the server is stopping.
        if (it == m_held.end() || it->running <= 0) {
            const auto refused = m_refused.constFind(key);
            if (refused != m_refused.cend()) {
                // The result is ignored on purpose of the refusal: what is no request is consumed
                // unanswered. While stopping, by contrast, it still passes on.
                refuseRequest(stanza, notHandled(stanza.attribute(QStringLiteral("type")), *refused));
                return true;
            }
            if (m_stopping && refuseWhileStopping(stanza))
                return true;
            return false;
        }
        const SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
        // The stores belong to the stanza only if the dispatch is of this same node; otherwise
        // they are kept as unknown.
        const bool known = dispatch.storesKnown && dispatch.element == stanza;
        it->waiting.append({stanza.ownerDocument(), stanza, known ? dispatch.stores : QStringList(), known,
                            SStreamGuard::addressedTo(stanza)});
        return true;
    }
    qDebug() << "dropped a stanza of a stream without login: " << stanza.tagName() << from;
    return true;
}

// Does not look at m_stopping itself: the callers decide when it applies.
bool SLoginGate::refuseWhileStopping(const QDomElement &stanza)
{
    return refuseRequest(stanza, QStringLiteral("the server is stopping"));
}

QString SLoginGate::notHandled(const QString &type, const QString &why)
{
    return (type == QLatin1String("set") ? QStringLiteral("not stored: ") : QStringLiteral("not answered: ")) + why;
}

bool SLoginGate::refuseRequest(const QDomElement &stanza, const QString &text)
{
    if (stanza.tagName() != QLatin1String("iq"))
        return false;
    // A result or an error is itself an answer and must not be answered with an error.
    const QString type = stanza.attribute(QStringLiteral("type"));
    if (type != QLatin1String("get") && type != QLatin1String("set"))
        return false;
    QXmppIq refusal(QXmppIq::Error);
    refusal.setId(stanza.attribute(QStringLiteral("id")));
    refusal.setTo(stanza.attribute(QStringLiteral("from")));
    // From whom the request was sent to: none when it named none.
    refusal.setFrom(SStreamGuard::addressedTo(stanza));
    refusal.setError(QXmppStanza::Error(QXmppStanza::Error::Wait, QXmppStanza::Error::ServiceUnavailable, text));
    const SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
    if (dispatch.stream)
        dispatch.stream->sendPacket(refusal);
    else if (server())
        server()->sendPacket(refusal);
    return true;
}

QString SLoginGate::streamKey(const QString &from)
{
    const QString key = SStreamGuard::dispatching().key;
    return key.isEmpty() ? from : key;
}

void SLoginGate::hold(const QString &key, QXmppStream *stream)
{
    // Several requests of a stream may run at once, so they are counted; a null `stream` leaves
    // the one noted earlier.
    Held &held = m_held[key];
    ++held.running;
    if (stream)
        held.stream = stream;
}

void SLoginGate::discard(const QString &key)
{
    // The entry itself stays, since a running request's release() still has to find its count.
    const auto it = m_held.find(key);
    if (it != m_held.end())
        it->waiting.clear();
    m_refused.remove(key);
}

bool SLoginGate::busy(const QString &key) const
{
    const auto it = m_held.constFind(key);
    return it != m_held.cend() && it->running > 0;
}

void SLoginGate::refuse(const QString &key, const QString &why)
{
    m_refused.insert(key, why);
}

void SLoginGate::refuseWaiting(const QString &key)
{
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        if (!key.isEmpty() && it.key() != key)
            continue;
        // The queue is emptied before the first answer is sent; the running count is untouched, so
        // release() is still due.
        const QList<Held::Waiting> waiting = std::move(it->waiting);
        it->waiting.clear();
        const QString refused = m_refused.value(it.key());
        for (const Held::Waiting &w : waiting) {
            // refuseRequest reads the stream and the `from` of its answer out of this scope.
            const SStreamGuard::DispatchScope scope({it.key().startsWith(QLatin1Char('#')) ? it.key() : QString(),
                                                     it->stream, w.stanza, w.stores, w.storesKnown, nullptr, w.to});
            if (refused.isEmpty())
                refuseWhileStopping(w.stanza);
            else
                refuseRequest(w.stanza, notHandled(w.stanza.attribute(QStringLiteral("type")), refused));
        }
    }
}

bool SLoginGate::release(const QString &key)
{
    auto it = m_held.find(key);
    if (it == m_held.end())
        return true;
    // With two requests running, the first release returns false here and the queue stays as it
    // is.
    if (--it->running > 0)
        return false;
    // Hand the waiting stanzas on in their order, as the stream's, until
    // one of them starts another request on a worker.
    for (;;) {
        // Looked up anew each round, as handling a stanza may call hold() or discard() and change
        // the hash. If A, B and C wait and A starts a request, the count is 1 again: B and C stay
        // for the next release.
        it = m_held.find(key);
        if (it == m_held.end())
            return true;
        if (it->running > 0)
            return false;
        if (it->waiting.isEmpty()) {
            m_held.erase(it);
            return true;
        }
        const Held::Waiting next = it->waiting.takeFirst();
        // A key without '#' is a sender's JID, not a stream's key: the scope carries none, and
        // streamKey falls back to `from`.
        const SStreamGuard::DispatchScope scope({key.startsWith(QLatin1Char('#')) ? key : QString(), it->stream,
                                                 next.stanza, next.stores, next.storesKnown, nullptr, next.to});
        if (server())
            server()->handleElement(next.stanza);
    }
}
