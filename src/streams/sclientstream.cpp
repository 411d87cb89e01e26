#include "streams/sclientstream.h"

#include <QSslSocket>
#include <QTimer>

#include "protocol/zvlog.h"
#include "protocol/zvmemory.h"
#include "streams/turnclock.h"

namespace {
QAtomicInteger<qint64> g_mostBytesInOneStep;
QAtomicInteger<qint64> g_pieces;

void noteStep(qint64 bytes)
{
    raiseTo<qint64>(g_mostBytesInOneStep, bytes);
}

// What the socket holds that its system has not taken yet: over TLS what
// waits to be encrypted and what waits encrypted.
qint64 heldBySocket(QSslSocket *socket)
{
    return socket->bytesToWrite() + socket->encryptedBytesToWrite();
}
}

SClientStream::SClientStream(QSslSocket *socket, const QString &domain, QObject *parent)
    : QXmppIncomingClient(socket, domain, parent), m_socket(socket)
{
    // A socket that goes takes what waited for it along.
    connect(socket, &QAbstractSocket::disconnected, this, &SClientStream::dropQueued);
}

SClientStream::~SClientStream() = default;

void SClientStream::setLogsBytes(bool (*logsBytes)(const QObject *), const QObject *owner)
{
    m_logsBytes = logsBytes;
    m_logOwner = owner;
}

SClientStream::Figures SClientStream::figures()
{
    Figures f;
    f.mostBytesInOneStep = g_mostBytesInOneStep.loadRelaxed();
    f.pieces = g_pieces.loadRelaxed();
    return f;
}

void SClientStream::resetFigures()
{
    g_mostBytesInOneStep.storeRelaxed(0);
    g_pieces.storeRelaxed(0);
}

void SClientStream::logSentParts(const QByteArray &first, const QByteArray &second, const QByteArray &third)
{
    // The log writer joins, decodes and cuts the bytes (a large stanza is
    // logged as an excerpt with its size), off the event loop.
    if (m_logsBytes && m_logsBytes(m_logOwner))
        ZVLog::logLibraryLine(QXmppLogger::SentMessage, first, second, third);
    else
        logSent(QString::fromUtf8(first + second + third));
}

namespace {
// A SASL failure: the library's answer to a login step that did not get in.
bool isLoginFailure(const QByteArray &data)
{
    return data.startsWith("<failure") && data.contains("urn:ietf:params:xml:ns:xmpp-sasl");
}

// The library's refusal of a login: a SASL failure `not-authorized`
// (a wrong password, or no such account).
bool isRefusedLogin(const QByteArray &data)
{
    return isLoginFailure(data) && data.contains("<not-authorized");
}
}

bool SClientStream::sendData(const QByteArray &data)
{
    // The library ends the stream at once after its refusal of a login
    // (its next step is disconnectFromHost); a client may try again on
    // the same stream (RFC 6120 6.4.5), up to the attempts allowed.
    m_afterRefusal = AfterRefusal::None;
    if (jid().isEmpty() && isLoginFailure(data)) {
        const bool refused = isRefusedLogin(data);
        if (refused) {
            ++m_refusedLogins;
            m_afterRefusal = m_refusedLogins < m_loginAttempts ? AfterRefusal::KeepOpen : AfterRefusal::CloseWithError;
        }
        const int delay = m_loginAnswered ? m_loginAnswered(refused) : 0;
        if (refused && delay > 0 && !m_heldRefusal) {
            // The refusal waits; so does whatever comes behind it. A timer
            // of the stream's: it goes with the stream.
            m_heldRefusal = HeldRefusal{data, {}, false, AfterRefusal::None};
            QTimer::singleShot(delay, Qt::PreciseTimer, this, &SClientStream::sendHeldRefusal);
            return true;
        }
    }
    return sendParts(data);
}

void SClientStream::sendHeldRefusal()
{
    if (!m_heldRefusal)
        return;
    const HeldRefusal held = std::move(*m_heldRefusal);
    m_heldRefusal.reset();
    sendParts(held.refusal);
    for (const QByteArray &data : held.behind)
        sendParts(data);
    if (held.after == AfterRefusal::CloseWithError)
        closeAfterRefusals();
    else if (held.end)
        endAfterQueue();
    Q_EMIT refusalSent();
}

bool SClientStream::sendParts(const QByteArray &first, const QByteArray &second, const QByteArray &third)
{
    if (m_heldRefusal) {
        m_heldRefusal->behind << first + second + third;
        return true;
    }
    logSentParts(first, second, third);
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const qint64 size = first.size() + second.size() + third.size();
    if (m_queue.empty() && size <= kPieceBytes) {
        // Small, and nothing waits before it: to the socket at once.
        qint64 written = m_socket->write(first);
        if (!second.isEmpty())
            written += m_socket->write(second);
        if (!third.isEmpty())
            written += m_socket->write(third);
        m_handed += qMax<qint64>(0, written);
        noteStep(size);
        return written == size;
    }
    bool starts = true;
    for (const QByteArray *part : {&first, &second, &third}) {
        if (!part->isEmpty()) {
            m_queue.push_back({*part, starts});
            starts = false;
        }
    }
    m_queued += size;
    if (size >= kLargeBytes)
        m_largeWent = true;
    watchWrites(true);
    writeMore();
    return true;
}

void SClientStream::watchWrites(bool on)
{
    if (on == bool(m_watch[0]))
        return;
    if (on) {
        // As the socket hands what it holds to the system (over TLS: as
        // it encrypts, and as it hands the encrypted bytes on).
        m_watch[0] = connect(m_socket, &QIODevice::bytesWritten, this, &SClientStream::writeSoon);
        m_watch[1] = connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &SClientStream::writeSoon);
    } else {
        disconnect(m_watch[0]);
        disconnect(m_watch[1]);
        m_watch[0] = m_watch[1] = QMetaObject::Connection();
    }
}

void SClientStream::writeSoon()
{
    // The socket tells of what it handed on from within its own writes
    // (it goes on while the system takes more): the next piece goes in a
    // step of the event loop of its own.
    if (m_writeSoon || m_queue.empty())
        return;
    m_writeSoon = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_writeSoon = false;
            writeMore();
        },
        Qt::QueuedConnection);
}

void SClientStream::writeMore()
{
    if (m_writing)
        return;
    m_writing = true;
    // One piece a step (of one stanza or of several), and only once the
    // socket holds less than a piece.
    if (m_socket->state() == QAbstractSocket::ConnectedState && heldBySocket(m_socket) < kPieceBytes) {
        qint64 step = 0;
        while (!m_queue.empty() && step < kPieceBytes) {
            const QByteArray &front = m_queue.front().bytes;
            const qint64 n = qMin<qint64>(kPieceBytes - step, front.size() - m_offset);
            const qint64 written = m_socket->write(front.constData() + m_offset, n);
            if (written <= 0)
                break;
            step += written;
            m_offset += written;
            m_queued -= written;
            m_handed += written;
            if (m_offset == front.size()) {
                // Unmapping tens of MiB takes milliseconds: not on the event loop.
                if (front.size() >= kLargeBytes)
                    ZVMemory::letGo(std::move(m_queue.front().bytes));
                m_queue.pop_front();
                m_offset = 0;
            }
        }
        noteStep(step);
        g_pieces.fetchAndAddRelaxed(1);
    }
    m_writing = false;
    if (!m_queue.empty())
        return;
    watchWrites(false);
    if (m_largeWent) {
        // The large stanza has gone (its memory with it, once its writer
        // let it go): the heaps give their free memory back, off the loop.
        m_largeWent = false;
        ZVMemory::giveBack();
    }
    if (m_endAfter) {
        m_endAfter = false;
        QXmppIncomingClient::disconnectFromHost();
    }
}

void SClientStream::dropQueued()
{
    for (Part &waiting : m_queue) {
        if (waiting.bytes.size() >= kLargeBytes)
            ZVMemory::letGo(std::move(waiting.bytes));
    }
    m_queue.clear();
    m_offset = 0;
    m_queued = 0;
    watchWrites(false);
    if (m_largeWent) {
        m_largeWent = false;
        ZVMemory::giveBack();
    }
}

void SClientStream::disconnectFromHost()
{
    const AfterRefusal after = m_afterRefusal;
    m_afterRefusal = AfterRefusal::None;
    if (m_heldRefusal) {
        // After the refusal that waits (a stream kept open for another
        // login stays so).
        if (after == AfterRefusal::CloseWithError)
            m_heldRefusal->after = after;
        else if (after == AfterRefusal::None)
            m_heldRefusal->end = true;
        return;
    }
    if (after == AfterRefusal::KeepOpen)
        return;
    if (after == AfterRefusal::CloseWithError) {
        closeAfterRefusals();
        return;
    }
    endAfterQueue();
}

void SClientStream::closeAfterRefusals()
{
    warning(QStringLiteral("%1 logins refused on one stream: it is closed").arg(m_refusedLogins));
    sendParts("<stream:error><policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-streams'/><text "
              "xmlns='urn:ietf:params:xml:ns:xmpp-streams'>too many failed logins</text></stream:error>");
    endAfterQueue();
}

void SClientStream::endAfterQueue()
{
    // The stream's end goes after what was written before it.
    if (!m_queue.empty() && m_socket->state() == QAbstractSocket::ConnectedState) {
        m_endAfter = true;
        return;
    }
    QXmppIncomingClient::disconnectFromHost();
}
