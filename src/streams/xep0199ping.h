#pragma once

#include <functional>

#include <QXmppServerExtension.h>
#include <QXmppStanza.h>

// Answers XMPP pings (XEP-0199) itself: an `iq` of type get whose first
// `ping` child is in "urn:xmpp:ping". A ping to the server, to the bare JID
// of an account (whether or not it has a stream: the server answers for
// it), or to a full JID that has a stream (on any process), gets an empty
// result; one to a full JID with no stream or to no account is answered
// service-unavailable (RFC 6120 10.5, RFC 6121 8.5), one to another domain
// remote-server-not-found. Each answer comes from the address pinged as the
// sender wrote it, none when it wrote none (RFC 6120 8.1.2.1). Nothing is
// forwarded.
// The answer leaves through the send seam the server gives it (see
// setSend); without one, through the library.
// The server pings a silent stream itself (see SStreams): the answer to
// such a ping, a result or an error under the ping's id to the server, is
// taken here and goes nowhere else (that the stream said anything is what
// counts).
class XEP0199Ping : public QXmppServerExtension
{
    Q_OBJECT
public:
    using Send = std::function<bool(const QXmppStanza &)>;

    XEP0199Ping();
    ~XEP0199Ping() override;

    void setSend(Send send) { m_send = std::move(send); }
    // Whether an address has a stream here (any thread).
    void setHere(std::function<bool(const QString &jid)> here) { m_here = std::move(here); }
    // Whether an address has a stream on any process: asked by `run`, a job
    // off the event loop after the earlier ones of `line`; `*ok` false when
    // it could not be told.
    using Run = std::function<void(const QString &line, std::function<void()> job)>;
    using Anywhere = std::function<bool(const QString &jid, bool *ok)>;
    void setAnywhere(Run run, Anywhere anywhere)
    {
        m_run = std::move(run);
        m_anywhere = std::move(anywhere);
    }
    // Whether a bare JID is an account (names compared as the database
    // compares them); asked by the `run` of setAnywhere.
    void setAccount(Anywhere account) { m_account = std::move(account); }
    bool handleStanza(const QDomElement &stanza) override;

    // The id of the server's own ping number `serial`.
    static QString ownPingId(quint64 serial);

    // The error that tells the sender of a ping, or of any request the
    // server answers for the address, why no one is there: `why` under
    // `condition` (service-unavailable when none is given).
    static QXmppStanza::Error refusal(const QString &why, int condition = -1);
    // Where the form of an address alone says it is no account of this
    // server (another domain, or the domain with a resource): true, with
    // the error a ping to it gets.
    static bool noAccountByForm(const QString &to, const QString &domain, QXmppStanza::Error *error);
    // The texts of a ping to a bare JID that is no account, and of the read
    // that tells it failing.
    static QString noAccountText();
    static QString accountUnreadText();

private:
    void answer(const QString &id, const QString &from, const QString &pinged, bool reached,
                const QString &why = QString(), int condition = -1);
    Send m_send;
    std::function<bool(const QString &)> m_here;
    Run m_run;
    Anywhere m_anywhere;
    Anywhere m_account;
};
