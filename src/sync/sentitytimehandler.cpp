/*
 * Answers a get with the server's time in UTC and its offset from UTC, and a set with a
 * bad-request error, each under the request's id.
 */
#include "sync/sentitytimehandler.h"

#include <QXmppEntityTimeIq.h>

#include "protocol/zvclock.h"

void SEntityTimeHandler::handleIq(QDomElement stanza)
{
    QXmppEntityTimeIq request;
    request.parse(stanza);
    // Results and errors get no answer, since an IQ reply is never itself replied to.
    if (request.type() != QXmppIq::Get && request.type() != QXmppIq::Set)
        return;
    QXmppEntityTimeIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    if (request.type() == QXmppIq::Get) {
        reply.setType(QXmppIq::Result);
        const QDateTime now = ZVClock::now();
        reply.setUtc(now.toUTC());
        reply.setTzo(now.offsetFromUtc());
    } else {
        setFailure(reply, QXmppStanza::Error::BadRequest, QStringLiteral("entity time: only a get is answered"));
    }
    send(reply);
}
