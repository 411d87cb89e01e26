#include "streams/xep0199ping.h"

#include "streams/sstreamguard.h"

#include <QDomElement>

#include <QXmppIq.h>
#include <QXmppServer.h>
#include <QXmppUtils.h>

XEP0199Ping::XEP0199Ping() = default;

XEP0199Ping::~XEP0199Ping() = default;

namespace {
const QString kOwnPingPrefix = QStringLiteral("zv-ping-");
}

QString XEP0199Ping::ownPingId(quint64 serial)
{
    return kOwnPingPrefix + QString::number(serial);
}

bool XEP0199Ping::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != QLatin1String("iq"))
        return false;
    const QString type = stanza.attribute(QStringLiteral("type"));
    if ((type == QLatin1String("result") || type == QLatin1String("error"))
        && stanza.attribute(QStringLiteral("id")).startsWith(kOwnPingPrefix)) {
        const QString to = stanza.attribute(QStringLiteral("to"));
        if (to.isEmpty() || (server() && to.compare(server()->domain(), Qt::CaseInsensitive) == 0))
            return true;
    }
    if (type != QLatin1String("get")
        || stanza.firstChildElement(QStringLiteral("ping")).namespaceURI() != QLatin1String("urn:xmpp:ping"))
        return false;

    const QString id = stanza.attribute(QStringLiteral("id"));
    const QString from = stanza.attribute(QStringLiteral("from"));
    const QString to = stanza.attribute(QStringLiteral("to"));
    // The answer comes from the address pinged, as the sender wrote it (RFC
    // 6120 8.1.2.1): none when it named none, the domain, a bare or a full
    // JID.
    const QString pinged = SStreamGuard::addressedTo(stanza);
    const QString domain = server() ? server()->domain() : QString();
    // The server itself.
    if (to.isEmpty() || to.compare(domain, Qt::CaseInsensitive) == 0) {
        answer(id, from, pinged, true);
        return true;
    }
    QXmppStanza::Error byForm;
    if (noAccountByForm(to, domain, &byForm)) {
        answer(id, from, pinged, false, byForm.text(), byForm.condition());
        return true;
    }
    // Asked of the database off the event loop, after the earlier jobs of
    // the sender: `test` says whether the ping is answered result, else it
    // is answered `no`; a read that fails, `unread`.
    auto ask = [&](const Anywhere &test, const QString &no, const QString &unread) {
        m_run(from, [this, test, id, from, to, pinged, no, unread] {
            bool ok = false;
            const bool yes = test(to, &ok);
            if (!ok)
                answer(id, from, pinged, false, unread, QXmppStanza::Error::InternalServerError);
            else
                answer(id, from, pinged, yes, no);
        });
    };
    // A bare JID: the server answers for the account itself, alike whether
    // or not it has a stream (RFC 6120 10.5.3.2), and as for any address
    // of no account when there is none: its presence is told only to whom
    // it shares it with. Always after the same read, so that not even the
    // time of the answer tells whether it has a stream.
    if (QXmppUtils::jidToResource(to).isEmpty()) {
        if (!m_run || !m_account)
            answer(id, from, pinged, false, noAccountText());
        else
            ask(m_account, noAccountText(), accountUnreadText());
        return true;
    }
    if (m_here && m_here(to)) {
        answer(id, from, pinged, true);
        return true;
    }
    if (m_run && m_anywhere) {
        // Another process may have it.
        ask(m_anywhere, QStringLiteral("the address has no stream"),
            QStringLiteral("where the address is logged in could not be read"));
        return true;
    }
    answer(id, from, pinged, false, QStringLiteral("the address has no stream"));
    return true;
}

QXmppStanza::Error XEP0199Ping::refusal(const QString &why, int condition)
{
    const auto kind = condition < 0 ? QXmppStanza::Error::ServiceUnavailable : QXmppStanza::Error::Condition(condition);
    return QXmppStanza::Error(kind == QXmppStanza::Error::InternalServerError ? QXmppStanza::Error::Wait
                                                                              : QXmppStanza::Error::Cancel,
                              kind, why);
}

bool XEP0199Ping::noAccountByForm(const QString &to, const QString &domain, QXmppStanza::Error *error)
{
    if (QXmppUtils::jidToDomain(to).compare(domain, Qt::CaseInsensitive) != 0) {
        *error = refusal(QStringLiteral("no route to another domain"), QXmppStanza::Error::RemoteServerNotFound);
        return true;
    }
    if (QXmppUtils::jidToUser(to).isEmpty()) {
        *error = refusal(QStringLiteral("the server has no such resource"));
        return true;
    }
    return false;
}

QString XEP0199Ping::noAccountText()
{
    return QStringLiteral("no such account");
}

QString XEP0199Ping::accountUnreadText()
{
    return QStringLiteral("whether the account exists could not be read");
}

void XEP0199Ping::answer(const QString &id, const QString &from, const QString &pinged, bool reached,
                         const QString &why, int condition)
{
    QXmppIq reply(reached ? QXmppIq::Result : QXmppIq::Error);
    reply.setId(id);
    reply.setTo(from);
    // From the address pinged, as its server answers for it.
    reply.setFrom(pinged);
    if (!reached)
        reply.setError(refusal(why, condition));
    if (m_send)
        m_send(reply);
    else if (server())
        server()->sendPacket(reply);
}
