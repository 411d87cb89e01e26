#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QQueue>
#include <QString>

#include <QXmppServerExtension.h>

class SStreams;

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
// Each such request leaves a note until its answer comes (whatever road
// the answer takes: see takeAnswer), its time is up, or the requester has
// too many: then its oldest goes. A request that reaches no stream leaves
// none (the library answers it itself).
//
// Near the end of the dispatch list: it sees only the iqs no other
// extension took, those the library routes between stations.
class SRelayedRequests : public QXmppServerExtension
{
    Q_OBJECT
public:
    // `streams`: whether an addressee has a stream here.
    explicit SRelayedRequests(SStreams *streams = nullptr);

    // Above the unserved-request answer only (see SUnservedIq).
    static constexpr int kPriority = -999999;
    // A request waits this long for its answer; an account has at most
    // this many waiting (past it, its oldest note goes: the answer to that
    // request is dropped, not those of its later ones, nor those of others).
    static constexpr qint64 kWaitMs = 10 * 60 * 1000;
    static constexpr int kWaitingPerAccount = 256;

    int extensionPriority() const override { return kPriority; }
    bool handleStanza(const QDomElement &stanza) override;

    // A request of `requester` (its `id`) that the server handed on to
    // `responder` itself: its answer may come back through the library.
    // Any thread.
    void noteRelayed(const QString &requester, const QString &responder, const QString &id);
    // Whether a reply from `responder` to `requester` answers a relayed
    // request; its note is taken. Also for an answer that goes another road
    // (a terminal's answer to the relay), and for a request that was not
    // handed on after all. Any thread.
    bool takeAnswer(const QString &requester, const QString &responder, const QString &id);
    // The notes waiting for an answer (of one account, or of all).
    int waiting(const QString &requester = QString());

private:
    static QString keyOf(const QString &requester, const QString &responder, const QString &id);
    // Drops the notes whose time is up (the lock held).
    void expire();
    // Takes the note of `key` (the lock held).
    bool take(const QString &key);

    struct Note
    {
        qint64 deadline;
        quint64 serial; // the noting's, to tell a note from one noted again
        QString account;
    };
    struct Queued
    {
        QString key;
        quint64 serial;
        qint64 deadline;
    };
    SStreams *m_streams;
    QMutex m_lock;
    QElapsedTimer m_clock;
    quint64 m_serial = 0;
    QHash<QString, Note> m_waiting;                      // key -> its note
    QQueue<Queued> m_order;                              // in the order noted
    QHash<QString, QMap<quint64, QString>> m_perAccount; // requester's bare JID -> its notes, oldest first
};
