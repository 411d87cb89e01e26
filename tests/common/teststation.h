#pragma once

#include <QDomElement>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include <QXmppClient.h>

#include "answerwait.h"

class QTimer;
class QXmppStanza;
class StanzaRecorder;
class TableLock;

// A real XMPP station for tests: a QXmppClient that logs in over loopback,
// sends stanzas and keeps every stanza it receives (replies and pushes).
// Logged in, it pings the server once a minute, as a station does to keep
// its stream (the server closes a stream that sent nothing for two
// minutes, and a test file on a busy machine runs longer than that); the
// answers to those pings are not kept.
class TestStation : public QObject
{
    Q_OBJECT
public:
    explicit TestStation(QObject *parent = nullptr);
    ~TestStation() override;

    // Logs in as user@domain; mechanism "PLAIN" or "DIGEST-MD5". Waits until
    // the session is up or refused; returns whether it is connected. Every
    // stanza received from the start is recorded, but for the answers to the
    // client library's own set-up requests (bind, session, roster), which
    // login takes.
    bool login(const QString &user, const QString &domain, const QString &password, quint16 port,
               const QString &mechanism = QStringLiteral("PLAIN"), int timeoutMs = kAnswerWaitMs);
    // The same login (PLAIN) begun, without waiting for it: client()->state()
    // says how far it got.
    void startLogin(const QString &user, const QString &domain, const QString &password, quint16 port);
    void logout();
    // The resource the next login binds ("station" unless set).
    void setResource(const QString &resource) { m_resource = resource; }
    // Whether the next login starts TLS first (STARTTLS; the server's
    // certificate is not checked). Off unless set.
    void setTls(bool tls) { m_tls = tls; }
    bool isConnected() const;
    QString bareJid() const { return m_bareJid; }
    QString fullJid() const;
    QXmppClient *client() const { return m_client; }
    // Whether the last login attempt ended in a refusal (not a time-out).
    bool refused() const { return m_refused; }

    // Sends a stanza given as XML text (one element); returns its id (set
    // when the text has none).
    QString sendXml(const QString &xml);
    QString sendStanza(QXmppStanza &stanza);
    // Sends and waits for the reply with the same id; a null element on time-out.
    QDomElement request(const QString &xml, int timeoutMs = kAnswerWaitMs);

    QDomElement waitReply(const QString &id, int timeoutMs = kAnswerWaitMs);
    // Waits for a stanza that was not yet taken and matches; takes it.
    QDomElement waitFor(const std::function<bool(const QDomElement &)> &match, int timeoutMs = kAnswerWaitMs);
    // Every stanza received and not yet taken, in arrival order.
    QList<QDomElement> pending() const;
    QList<QDomElement> takeAll();
    void clear();
    // True when nothing (beyond what was taken) arrives within the time.
    bool receivesNothing(int ms = 300);

    static QString toText(const QDomElement &element);
    static QDomElement parse(const QString &xml);
    // Whether a stanza's id is one of a station's keep-alive pings (their
    // answers are the station's own business, not what a test looks at).
    static bool isKeepAlive(const QString &id);

private:
    friend class StanzaRecorder;
    void record(const QDomElement &element);

    QXmppClient *m_client;
    StanzaRecorder *m_recorder;
    QList<QDomElement> m_received;
    QSet<QString> m_sentIds;
    QSet<QString> m_keepAliveIds; // pings of its own, whose answers are not kept
    QTimer *m_keepAlive;
    QString m_bareJid;
    QString m_resource = QStringLiteral("station");
    bool m_tls = false;
    bool m_refused = false;
};

// Reading replies: the `query` child, its rows (the first `item` and every
// later sibling), and one attribute of every row.
namespace zvstanza {
QDomElement query(const QDomElement &iq);
QList<QDomElement> items(const QDomElement &iq);
QStringList itemValues(const QDomElement &iq, const QString &attr);
// The condition of an error answer (the first child of its <error> in the
// stanzas namespace other than <text>: "conflict", ...), empty when it has
// none; and the error's text.
QString errorCondition(const QDomElement &iq);
QString errorText(const QDomElement &iq);
}

// Sends a station-written search (`sql`) in namespace `ns` and returns the
// answer.
QDomElement sqlSearch(TestStation *station, const QString &ns, const QString &sql);

// Spins the event loop until the condition holds or the time runs out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = kAnswerWaitMs);

// A login held up by `lock` (a write lock on a table the login writes or
// reads), started on `late` without waiting for it: it must not complete
// while the lock is held, `early` (logged in already) must be answered a
// ping meanwhile; then the lock is let go, and the login must complete.
// Returns what went wrong, empty when all held.
QString loginWaitsOnLock(TestStation &early, QXmppClient &late, TableLock &lock, const QString &user,
                         const QString &domain, const QString &password, quint16 port);
