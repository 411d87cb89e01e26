#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <QXmppServerExtension.h>

class QXmppStream;

// The login gate, first in every server's dispatch list. The library hands
// stanzas of streams that have not completed login to the extensions with
// an empty `from`; the gate consumes every stanza whose sender is not an
// account of this server's domain, so nothing behind it ever sees one.
class SLoginGate : public QXmppServerExtension
{
    Q_OBJECT
public:
    // Above every other extension: the library keeps extensions ordered by
    // priority, highest first.
    static constexpr int kPriority = 1000000;

    SLoginGate();
    ~SLoginGate() override;

    int extensionPriority() const override { return kPriority; }
    bool handleStanza(const QDomElement &stanza) override;

    // True when `from` is user@domain or user@domain/resource with a
    // non-empty user and exactly this domain.
    static bool isLoggedInSender(const QString &from, const QString &domain);

    // The stream a stanza being handled came on: its key, or the sender's
    // full JID for a stanza that no stream is handing on.
    static QString streamKey(const QString &from);

    // A request of the stream `key` runs on a worker: its later stanzas
    // wait here, and pass in their order once it is done (handed on as the
    // stream's, `stream` while it lives).
    void hold(const QString &key, QXmppStream *stream = nullptr);
    // True when the stream has no request running any more (its waiting
    // stanzas handed on, none of them starting another).
    bool release(const QString &key);
    // Drops the stanzas of the stream `key` that wait (a stream that is
    // being closed): none of them is handed on. Ends its refusal.
    void discard(const QString &key);
    // Whether a request of the stream `key` runs (see hold).
    bool busy(const QString &key) const;
    // The stream `key` is to be closed once its requests are answered (its
    // stores were given up): from now on each request it sends (an iq get
    // or set, one that waits here included) is answered with an error
    // saying that it was not handled and `why`, and goes no further;
    // anything else it sends is dropped. Until discard().
    void refuse(const QString &key, const QString &why);
    // The text of such an answer to a request of type `type`.
    static QString notHandled(const QString &type, const QString &why);
    // Answers every request that waits here, of the stream `key` or of all
    // (the request threads are gone: a stop): with its stream's refusal,
    // else as the server is stopping; anything else that waits is dropped.
    void refuseWaiting(const QString &key = QString());
    // A stream property: the stream is closed because another process
    // serves its stores; nothing it sends is handled any more.
    static constexpr const char *kServedElsewhere = "zvServedElsewhere";

    // The server is stopping: a request that comes from now on (an iq get
    // or set, one that waited here included) is answered with an error
    // saying so, and goes no further.
    void setStopping(bool stopping) { m_stopping = stopping; }
    bool stopping() const { return m_stopping; }

private:
    // Answers a request with an error while the server stops; false for
    // anything that is no request.
    bool refuseWhileStopping(const QDomElement &stanza);
    // Answers a request with an error saying `text` (to the stream it came
    // on, else through the server); false for anything that is no request.
    bool refuseRequest(const QDomElement &stanza, const QString &text);

    struct Held
    {
        int running = 0;
        QPointer<QXmppStream> stream;
        // Each waiting stanza as it came, with the document that holds it
        // (the input guard parses each stanza into a document of its own,
        // which nothing else touches once it is handed on).
        struct Waiting
        {
            QDomDocument document;
            QDomElement stanza;
            // The stores it names, when read off the event loop.
            QStringList stores;
            bool storesKnown = false;
            // Its `to` as written (see SStreamGuard::Dispatch).
            QString to;
        };
        QList<Waiting> waiting;
    };
    QHash<QString, Held> m_held;
    // The streams whose requests are refused, with why (see refuse).
    QHash<QString, QString> m_refused;
    bool m_stopping = false;
};
