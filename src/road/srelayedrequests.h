#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QQueue>
#include <QString>

#include <QXmppServerExtension.h>

// Replies between stations. The server sends stations stanzas in another
// station's name: a till's order goes to the kitchen screen under the
// till's id and address. A standard library answers such a push
// (`feature-not-implemented`, or a result) to that address; relayed, the
// till would take it for the answer to its own request. So an iq of type
// result or error from one station to another is relayed only as the
// answer to a request that was relayed from the one it goes to to the one
// that sends it, once: a get or set the library routed between them (seen
// here), or one the server relayed itself (see noteRelayed). Any other
// reply is dropped.
//
// Near the end of the dispatch list: it sees only the iqs no other
// extension took, those the library routes between stations.
class SRelayedRequests : public QXmppServerExtension
{
    Q_OBJECT
public:
    SRelayedRequests();

    // Above the unserved-request answer only (see SUnservedIq).
    static constexpr int kPriority = -999999;
    // A request waits this long for its answer; an account has at most
    // this many waiting (past it, the answers of its further requests are
    // dropped, not those of others).
    static constexpr qint64 kWaitMs = 10 * 60 * 1000;
    static constexpr int kWaitingPerAccount = 256;

    int extensionPriority() const override { return kPriority; }
    bool handleStanza(const QDomElement &stanza) override;

    // A request of `requester` (its `id`) that the server handed on to
    // `responder` itself: its answer may come back through the library.
    // Any thread.
    void noteRelayed(const QString &requester, const QString &responder, const QString &id);
    // Whether a reply from `responder` to `requester` answers a relayed
    // request; its note is taken. Any thread.
    bool takeAnswer(const QString &requester, const QString &responder, const QString &id);

private:
    static QString keyOf(const QString &requester, const QString &responder, const QString &id);
    // Drops the notes whose time is up (the lock held).
    void expire();

    struct Note
    {
        QString key;
        QString requester;
        qint64 deadline;
    };
    QMutex m_lock;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_waiting; // key -> deadline
    QQueue<Note> m_order;             // in the order noted
    QHash<QString, int> m_perAccount; // requester's bare JID -> notes
};
