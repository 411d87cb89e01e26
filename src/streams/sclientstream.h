#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <deque>
#include <functional>
#include <optional>

#include <QXmppIncomingClient.h>

class QSslSocket;

// A client stream whose output has one door: whatever is written to it
// (answers and pushes, the library's own stanzas and routed ones, a stream
// error, the stream's end) passes sendData in the order it is written.
// A stanza that the socket cannot take in one piece is not handed to it
// whole: it waits here, shared with its writer (never copied whole), and
// goes a piece of kPieceBytes at a time as the socket takes the last one,
// each piece in a step of the event loop of its own, so the other streams
// are served between the pieces. Whatever is written after it waits behind
// it; the stream's end, too, goes once what waits before it has gone.
class SClientStream : public QXmppIncomingClient
{
    Q_OBJECT
public:
    // What one step hands to the socket at most, and what the socket may
    // still hold (not yet taken by the system) when the next piece goes.
    static constexpr qint64 kPieceBytes = 128 * 1024;
    // Once a stanza of this size or more has gone, the heaps' free memory
    // is given back to the system.
    static constexpr qint64 kLargeBytes = 1024 * 1024;

    SClientStream(QSslSocket *socket, const QString &domain, QObject *parent = nullptr);
    ~SClientStream() override;

    // Whether the "sent" line of the log takes the bytes of what is written
    // (the process's log writer decodes them), or its text goes through the
    // library's logger (a logger of its own set on the server): asked of
    // `owner` at each write.
    void setLogsBytes(bool (*logsBytes)(const QObject *owner), const QObject *owner);

    // The logins the stream may try (RFC 6120 6.4.5; at least one): a
    // refused one (SASL `not-authorized`) leaves the stream open for the
    // next; the last refused is followed by the stream error
    // `policy-violation` and the stream's end.
    void setLoginAttempts(int attempts) { m_loginAttempts = qMax(1, attempts); }
    // Called as the outcome of a login step goes out before login (a SASL
    // failure; `refused` for `not-authorized`): the milliseconds a refusal
    // waits before it goes (see SLoginPace). Meanwhile whatever the stream
    // writes waits behind it, and its end too.
    void setLoginAnswered(std::function<int(bool refused)> answered) { m_loginAnswered = std::move(answered); }
    // Whether a refusal waits to go out.
    bool refusalWaits() const { return m_heldRefusal.has_value(); }
    // The logins of the stream refused so far.
    int refusedLogins() const { return m_refusedLogins; }

    // Writes a stanza that comes in up to three parts (a copy of a change
    // with its addressee between two parts), without joining them.
    bool sendParts(const QByteArray &first, const QByteArray &second = QByteArray(),
                   const QByteArray &third = QByteArray());
    // Bytes written to the stream and not yet handed to its socket.
    qint64 queuedBytes() const { return m_queued; }
    // Of those, the bytes behind the one being handed on in pieces.
    qint64 queuedBehind() const
    {
        return m_queue.empty() ? 0 : m_queued - (m_queue.front().bytes.size() - m_offset);
    }
    // Whether what was handed to the socket so far ends inside a stanza
    // (its rest waits here): anything written after it now would land in
    // the middle of that stanza.
    bool midStanza() const { return !m_queue.empty() && (m_offset > 0 || !m_queue.front().starts); }
    // Forgets what waits (the stream is closed for output its peer does
    // not take).
    void dropQueued();
    // Bytes handed to the socket since the stream began.
    qint64 handed() const { return m_handed; }

    // What the streams measured since the last reset: the most bytes one
    // step handed to one socket, and the steps that handed a piece of a
    // stanza that waited.
    struct Figures
    {
        qint64 mostBytesInOneStep = 0;
        qint64 pieces = 0;
    };
    static Figures figures();
    static void resetFigures();

Q_SIGNALS:
    // A refusal that waited has gone out (see setLoginAnswered).
    void refusalSent();

public Q_SLOTS:
    bool sendData(const QByteArray &data) override;
    void disconnectFromHost() override;

private:
    void logSentParts(const QByteArray &first, const QByteArray &second, const QByteArray &third);
    // The refusal that waited goes, then what waited behind it.
    void sendHeldRefusal();
    // The end of a stream whose last login was refused: the stream error first.
    void closeAfterRefusals();
    // The stream's end, after what waits to be handed to the socket.
    void endAfterQueue();
    // Hands the next piece to the socket when it holds less than a piece.
    void writeMore();
    void writeSoon();
    void watchWrites(bool on);

    QSslSocket *m_socket;
    bool (*m_logsBytes)(const QObject *) = nullptr;
    const QObject *m_logOwner = nullptr;
    // What waits, in the parts it was written in; `starts` marks the first
    // part of a stanza.
    struct Part
    {
        QByteArray bytes;
        bool starts;
    };
    std::deque<Part> m_queue;
    qint64 m_offset = 0; // of the first in the queue, already handed on
    qint64 m_queued = 0;
    qint64 m_handed = 0;
    bool m_largeWent = false;
    bool m_endAfter = false; // the stream ends once the queue is empty
    int m_loginAttempts = 1;
    int m_refusedLogins = 0;
    // The library ends the stream right after it refused a login: the end
    // is skipped while attempts are left, else the stream error goes first.
    enum class AfterRefusal { None, KeepOpen, CloseWithError } m_afterRefusal = AfterRefusal::None;
    std::function<int(bool)> m_loginAnswered;
    // A refusal waiting to go out, what was written behind it, and whether
    // the stream ends (and how) once it went.
    struct HeldRefusal
    {
        QByteArray refusal;
        QList<QByteArray> behind;
        bool end = false;
        AfterRefusal after = AfterRefusal::None;
    };
    std::optional<HeldRefusal> m_heldRefusal;
    bool m_writing = false;
    bool m_writeSoon = false;
    QMetaObject::Connection m_watch[2];
};
