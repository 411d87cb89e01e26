#include "streams/sstreams.h"
#include "streams/sloginpace.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QDebug>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QXmlStreamWriter>

#include <QXmppIncomingClient.h>
#include <QXmppLogger.h>
#include <QXmppPingIq.h>
#include <QXmppServer.h>
#include <QXmppStanza.h>
#include <QXmppUtils.h>

#include "protocol/zvconfig.h"
#include "protocol/zvlog.h"
#include "streams/sclientstream.h"
#include "streams/sepolldispatcher.h"
#include "streams/slogingate.h"
#include "streams/sstreamguard.h"
#include "streams/sstreamsrelay.h"
#include "streams/turnclock.h"
#include "streams/xep0199ping.h"

namespace {
// A stream's socket, as the library's own code reaches it.
struct StreamSocket : QXmppStream
{
    using QXmppStream::socket;
};

// Properties a client stream carries: its peer address, and that it logged in.
const char kPeerProperty[] = "zvPeerAddress";
const char kLoggedInProperty[] = "zvLoggedIn";
const char kClosingProperty[] = "zvClosing";

// How long a stream closed for its unread output, or for its silence, may
// take to go.
constexpr int kOutputGraceMs = 1000;

// What the system holds of a connection's output: acknowledged by the peer
// since the connection began, and not yet acknowledged (sent or not), in
// bytes on the wire (over TLS, encrypted).
struct WireOutput
{
    qint64 acked = 0;
    qint64 inSystem = 0;
};
bool wireOutput(QSslSocket *socket, WireOutput *out)
{
    const int fd = int(socket->socketDescriptor());
    tcp_info info{};
    socklen_t size = sizeof info;
    int inSystem = 0;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < socklen_t(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        || ::ioctl(fd, SIOCOUTQ, &inSystem) != 0)
        return false;
    out->acked = qint64(info.tcpi_bytes_acked);
    out->inSystem = inSystem;
    return true;
}

// A bound in seconds of the configuration in milliseconds (0: none).
qint64 boundMs(const ZVConfig &config, const char *key)
{
    const double seconds = config.setting(QLatin1String(key)).toDouble();
    return seconds > 0 ? qMax<qint64>(1, qint64(qMin(seconds * 1000.0, 24.0 * 3600 * 1000))) : 0;
}

// A stream's output its peer has not taken yet: what waits to be encrypted
// and what waits encrypted (the socket's own count is only the former, which
// TLS empties at once into the latter), and what waits in the stream to be
// handed to the socket (see SClientStream); with `behind`, only what waits
// behind the stanza being handed on in pieces.
qint64 unsentBytes(QXmppIncomingClient *stream, QSslSocket *socket, bool behind = false)
{
    const auto *own = qobject_cast<SClientStream *>(stream);
    const qint64 queued = own ? (behind ? own->queuedBehind() : own->queuedBytes()) : 0;
    return socket->bytesToWrite() + socket->encryptedBytesToWrite() + queued;
}

// Closes a stream that never logged in: no waiting for a peer that may
// never read what is still to be written.
void closeWithoutLogin(QXmppIncomingClient *stream)
{
    stream->setProperty(kClosingProperty, true);
    stream->disconnectFromHost();
    if (QSslSocket *socket = stream->findChild<QSslSocket *>())
        socket->abort();
}

// The library's lines about this server and its streams, handed on to the
// process-wide logger. A login name is part of a stream's JID and so of
// every traffic line; the out-of-band login name is JSON, which the traffic
// lines carry with escaped quotes. Unescaped, the process-wide masking
// recognises a secret member in it like in any other JSON text.
class ServerLogger : public QXmppLogger
{
public:
    explicit ServerLogger(QObject *parent) : QXmppLogger(parent)
    {
        setLoggingType(QXmppLogger::SignalLogging);
        setMessageTypes(QXmppLogger::AnyMessage);
        // The unescaping, the masking and the writing are the log writer
        // thread's.
        connect(this, &QXmppLogger::message, this, [](QXmppLogger::MessageType type, const QString &text) {
            ZVLog::logLibraryLine(type, text);
        });
    }
};
}

SStreams::SStreams(QXmppServer *server, const ZVConfig &config)
    : QObject(server), m_server(server), m_config(config), m_loginPace(new SLoginPace(this))
{
    configure();
    m_uptime.start();
    m_streamBook = new QObject(this);
    m_logger = new ServerLogger(this);
    server->setLogger(m_logger);
    // A stream's end is taken from the stream itself (see onClientConnected):
    // the library's word of it names only the JID, which a stream that
    // replaced it may hold already.
    connect(server, &QXmppServer::clientConnected, this, &SStreams::onClientConnected);
}

SStreams::~SStreams() = default;

void SStreams::configure()
{
    m_outputLimit = m_config.setting(QStringLiteral("output_buffer_limit")).toLongLong();
    m_idleMs = boundMs(m_config, "idle_timeout");
    m_pingMs = boundMs(m_config, "ping_timeout");
    m_loginAttempts = m_config.setting(QStringLiteral("login_attempts")).toInt();
    const double refusalWait = m_config.setting(QStringLiteral("login_refusal_delay_seconds")).toDouble();
    m_loginPace->setMostDelayMs(refusalWait > 0 ? int(qMin(refusalWait, 3600.0) * 1000.0) : 0);
}

bool SStreams::logsBytes(const QObject *owner)
{
    const auto *streams = static_cast<const SStreams *>(owner);
    return streams->m_server->logger() == streams->m_logger;
}

bool SStreams::writeToStream(QXmppIncomingClient *stream, const QByteArray &first, const QByteArray &second,
                             const QByteArray &third)
{
    QSslSocket *socket = (stream->*(&StreamSocket::socket))();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || stream->property(kClosingProperty).toBool())
        return false;
    const qint64 size = first.size() + second.size() + third.size();
    if (!outputFits(stream, socket, size))
        return false;
    // The stream writes it as the library's own sendData would, in its
    // parts and, when large, in pieces (see SClientStream); the "sent" line
    // goes to the log writer as bytes, decoded there: a change copied to
    // every station of a store is one such line per station, too much text
    // to handle here.
    bool sent = false;
    if (auto *own = qobject_cast<SClientStream *>(stream))
        sent = own->sendParts(first, second, third);
    else
        sent = stream->sendData(first + second + third);
    flushSoon(socket);
    return sent;
}

void SStreams::flushSoon(QSslSocket *socket)
{
    // Handed to the system in this turn of the loop, not the next: a
    // station has its answer, and each station its copy, as soon as the
    // request's output is written; what one request writes to one stream
    // goes in one piece (a socket named twice costs nothing the second time).
    const bool first = m_unflushed.isEmpty();
    m_unflushed.append(socket);
    if (first && !(m_atOutputEnd && m_atOutputEnd([this] { flushWritten(); })))
        flushWritten();
}

void SStreams::flushWritten()
{
    const QVector<QPointer<QSslSocket>> sockets = std::move(m_unflushed);
    m_unflushed.clear();
    for (const QPointer<QSslSocket> &socket : sockets)
        if (socket)
            socket->flush();
}

bool SStreams::outputFits(QXmppIncomingClient *stream, QSslSocket *socket, qint64 more)
{
    // What already waits decides: an answer larger than the limit is still
    // sent when little else waits, and a stream holds at most the limit and
    // one stanza. A stanza being handed on in pieces is that one while its
    // peer takes it (see sweep): what waits behind it counts.
    if (m_outputLimit <= 0)
        return true;
    const qint64 pending = unsentBytes(stream, socket, true);
    if (pending <= m_outputLimit)
        return true;
    closeForOutput(stream, socket, pending + more);
    return false;
}

void SStreams::closeForOutput(QXmppIncomingClient *stream, QSslSocket *socket, qint64 pending)
{
    if (stream->property(kClosingProperty).toBool())
        return;
    stream->setProperty(kClosingProperty, true);
    qWarning().noquote() << QStringLiteral("closing the stream of %1 from %2: %3 bytes of output not taken, more "
                                           "than output_buffer_limit (%4)")
                                .arg(stream->jid(), socket->peerAddress().toString())
                                .arg(pending)
                                .arg(m_outputLimit);
    closeWith(stream, socket,
              QByteArrayLiteral("<stream:error><policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                                "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>output not read</text>"
                                "</stream:error>"));
    connect(stream, &QObject::destroyed, this, &SStreams::trimSoon);
}

void SStreams::closeWith(QXmppIncomingClient *stream, QSslSocket *socket, const QByteArray &error)
{
    // What waits in the stream is dropped now; the error goes behind what
    // the socket still holds: a peer that reads again in time gets it and
    // the stream's end. One that does not is cut off shortly, and what
    // waited for it is dropped with its socket.
    auto *own = qobject_cast<SClientStream *>(stream);
    const bool inside = own && own->midStanza();
    if (own)
        own->dropQueued();
    if (!inside) {
        endWithError(stream, socket, error);
        return;
    }
    // What the socket holds ends inside a stanza: the peer's parser meets
    // the connection's end there, not a stream error it would take for
    // part of the stanza.
    if (!socket)
        return;
    socket->disconnectFromHost();
    QPointer<QSslSocket> guarded(socket);
    QTimer::singleShot(kOutputGraceMs, this, [guarded] {
        if (guarded && guarded->state() != QAbstractSocket::UnconnectedState)
            guarded->abort();
    });
}

void SStreams::endWithError(QXmppIncomingClient *stream, QSslSocket *socket, const QByteArray &error)
{
    // Behind what the stream still has to write, as the stream's end.
    if (qobject_cast<SClientStream *>(stream)) {
        stream->sendData(error);
    } else {
        ZVLog::logLibraryLine(QXmppLogger::SentMessage, error);
        if (socket)
            socket->write(error);
    }
    stream->disconnectFromHost();
    QPointer<QSslSocket> guarded(socket);
    QTimer::singleShot(kOutputGraceMs, this, [guarded] {
        if (guarded && guarded->state() != QAbstractSocket::UnconnectedState)
            guarded->abort();
    });
}

void SStreams::closeElsewhere(QXmppIncomingClient *stream, const QString &host, const QString &text, bool again)
{
    if (stream->property(kClosingProperty).toBool())
        return;
    stream->setProperty(kClosingProperty, true);
    stream->setProperty(SLoginGate::kServedElsewhere, true);
    QSslSocket *socket = (stream->*(&StreamSocket::socket))();
    QByteArray error = QByteArrayLiteral("<stream:error>");
    if (!host.isEmpty())
        error += "<see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + host.toHtmlEscaped().toUtf8()
            + "</see-other-host>";
    else if (again)
        error += "<reset xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>";
    else
        error += "<policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>";
    error += "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + text.toHtmlEscaped().toUtf8()
        + "</text></stream:error>";
    endWithError(stream, socket, error);
}

void SStreams::sweep()
{
    const qint64 now = m_uptime.elapsed();
    const bool idleWork = m_silenceWork.isEmpty();
    for (auto it = m_silence.begin(); it != m_silence.end(); ++it) {
        QXmppIncomingClient *stream = it.key();
        Silence &s = it.value();
        QSslSocket *socket = (stream->*(&StreamSocket::socket))();
        auto *own = qobject_cast<SClientStream *>(stream);
        if (s.queued || !socket || !own)
            continue;
        const qint64 held = socket->bytesToWrite() + socket->encryptedBytesToWrite();
        const bool took = tookOutput(own, socket, held + own->queuedBytes() > 0, s);
        if (took)
            s.lastHeard = now;
        // Past the output bound, and nothing of it taken since the last
        // look: closed.
        const bool past = m_outputLimit > 0 && held + own->queuedBehind() > m_outputLimit;
        if (past && s.pastLimit && !took) {
            s.queued = true;
            m_silenceWork.enqueue({stream, SilenceStep::CloseForOutput});
            continue;
        }
        s.pastLimit = past;
        if (m_idleMs <= 0)
            continue;
        if (s.pinged >= 0) {
            // Heard from since its ping (its answer, anything else it sent,
            // output it read), or silent past the ping's bound.
            if (s.lastHeard >= s.pinged)
                s.pinged = -1;
            else if (now - s.pinged >= m_pingMs) {
                s.queued = true;
                m_silenceWork.enqueue({stream, SilenceStep::Close});
            }
            continue;
        }
        if (now - s.lastHeard >= m_idleMs) {
            s.queued = true;
            const bool ask = m_pingMs > 0 && stream->property(kLoggedInProperty).toBool();
            m_silenceWork.enqueue({stream, ask ? SilenceStep::Ping : SilenceStep::Close});
        }
    }
    if (idleWork && !m_silenceWork.isEmpty())
        QTimer::singleShot(0, this, &SStreams::workOnSilence);
}

bool SStreams::tookOutput(SClientStream *own, QSslSocket *socket, bool waitsHere, Silence &s)
{
    // What the peer's system acknowledges is not yet what the peer read:
    // a peer that stopped reading still takes in what fits its receive
    // buffer (a ping, a few pushes) at once. Bytes that were on their way
    // a whole sweep and still not acknowledged at the next found that
    // buffer full: once they are acknowledged, the peer has read. So a
    // station taking a long answer, however slowly, is heard from at each
    // sweep (the rest of the answer waits here, then in the system), and
    // one that reads nothing is not, whatever is written to it. The system
    // is asked only about streams whose output had to wait here, or that
    // were handed a piece's worth or more since the last sweep, from then
    // until the system has sent all of it: small stanzas (a push, a pong)
    // go at once and tell nothing.
    const bool handedMuch = own->handed() - s.handed >= SClientStream::kPieceBytes;
    s.handed = own->handed();
    if (!waitsHere && !handedMuch && s.sent < 0)
        return false;
    WireOutput wire;
    if (!wireOutput(socket, &wire) || (!waitsHere && !handedMuch && wire.inSystem == 0)) {
        s.acked = s.sentBefore = s.sent = -1;
        return false;
    }
    const bool took = s.acked >= 0 && s.sentBefore >= 0 && s.acked < s.sentBefore && wire.acked > s.acked;
    s.sentBefore = s.sent;
    s.sent = wire.acked + wire.inSystem;
    s.acked = wire.acked;
    return took;
}

namespace {
QAtomicInteger<qint64> g_silenceSteps;
QAtomicInteger<qint64> g_mostSilenceSteps;
}

SStreams::SilenceFigures SStreams::silenceFigures()
{
    SilenceFigures f;
    f.steps = g_silenceSteps.loadRelaxed();
    f.mostStepsInOneTurn = g_mostSilenceSteps.loadRelaxed();
    return f;
}

void SStreams::resetSilenceFigures()
{
    g_silenceSteps.storeRelaxed(0);
    g_mostSilenceSteps.storeRelaxed(0);
}

void SStreams::workOnSilence()
{
    // A crowd of streams that fell silent together (they logged in
    // together) is pinged a group a turn, the other streams served between.
    const qint64 start = threadCpuUs();
    int steps = 0;
    while (!m_silenceWork.isEmpty() && (steps == 0 || threadCpuUs() - start < kSilenceTurnUs)) {
        const auto [stream, step] = m_silenceWork.dequeue();
        if (!stream)
            continue;
        const auto it = m_silence.find(stream);
        if (it == m_silence.end())
            continue;
        it->queued = false;
        QSslSocket *socket = (stream.data()->*(&StreamSocket::socket))();
        if (!socket || stream->property(kClosingProperty).toBool())
            continue;
        ++steps;
        switch (step) {
        case SilenceStep::Ping:
            pingSilent(stream);
            break;
        case SilenceStep::Close:
            closeSilent(stream);
            break;
        case SilenceStep::CloseForOutput:
            closeForOutput(stream, socket, unsentBytes(stream, socket));
            break;
        }
    }
    g_silenceSteps.fetchAndAddRelaxed(steps);
    raiseTo<qint64>(g_mostSilenceSteps, steps);
    if (!m_silenceWork.isEmpty())
        QTimer::singleShot(0, this, &SStreams::workOnSilence);
}

void SStreams::pingSilent(QXmppIncomingClient *stream)
{
    const auto it = m_silence.find(stream);
    if (it == m_silence.end())
        return;
    it->pinged = m_uptime.elapsed();
    QXmppPingIq ping;
    ping.setId(XEP0199Ping::ownPingId(++m_pings));
    ping.setFrom(m_server->domain());
    ping.setTo(stream->jid());
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    ping.toXml(&writer);
    writeToStream(stream, xml);
}

void SStreams::closeSilent(QXmppIncomingClient *stream)
{
    QSslSocket *socket = (stream->*(&StreamSocket::socket))();
    const auto it = m_silence.constFind(stream);
    const bool pinged = it != m_silence.cend() && it->pinged >= 0;
    m_silence.remove(stream);
    const QString why = pinged ? QStringLiteral("no answer to a ping within %1 s").arg(double(m_pingMs) / 1000)
                               : QStringLiteral("nothing heard for %1 s").arg(double(m_idleMs) / 1000);
    qWarning().noquote() << QStringLiteral("Idle timeout for '%1' from %2: %3")
                                .arg(stream->jid(), socket ? socket->peerAddress().toString() : QString(), why);
    stream->setProperty(kClosingProperty, true);
    closeWith(stream, socket,
              "<stream:error><connection-timeout xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
              "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>"
                  + why.toUtf8() + "</text></stream:error>");
}

void SStreams::trimSoon()
{
    // After the stream's deletion: its socket and buffers go with it.
    if (!m_trim) {
        m_trim = new QTimer(this);
        m_trim->setSingleShot(true);
        m_trim->setInterval(50);
        connect(m_trim, &QTimer::timeout, this, &SStreamGuard::giveMemoryBack);
    }
    m_trim->start();
}

void SStreams::onClientConnected(const QString &jid)
{
    const QString bare = QXmppUtils::jidToBareJid(jid);
    const bool first = !m_online.contains(bare);
    QList<QPointer<QXmppIncomingClient>> &streams = m_online[bare];
    // The stream is the one whose `connected` the library handles now (see
    // guardStream): no search among all streams, whose number grows with
    // every station. Else the streams of that JID not listed yet (a stream
    // it replaces still has the JID).
    QList<QXmppIncomingClient *> found;
    if (m_connecting && m_connecting->jid() == jid)
        found << m_connecting.data();
    else
        for (QXmppIncomingClient *c :
             m_server->findChildren<QXmppIncomingClient *>(QString(), Qt::FindDirectChildrenOnly))
            if (c->jid() == jid && !streams.contains(c))
                found << c;
    for (QXmppIncomingClient *c : qAsConst(found)) {
        c->setProperty(kLoggedInProperty, true);
        // A stream listed under the same JID is one the library has just
        // closed with `conflict` (the station came back while its old
        // stream was still open): from now on the new one is the one
        // listed, reached and online, and the old one's end, whenever it
        // comes, takes nothing along.
        for (int i = streams.size() - 1; i >= 0; --i) {
            QXmppIncomingClient *other = streams.at(i);
            if (!other || (other != c && other->jid() == jid))
                streams.removeAt(i);
        }
        if (!streams.contains(c)) {
            streams.append(c);
            // Its end removes this stream, and only this one.
            connect(c, &QXmppStream::disconnected, m_streamBook, [this, c, jid] { streamEnded(c, jid); });
            connect(c, &QObject::destroyed, m_streamBook, [this, c, jid] { streamEnded(c, jid); });
        }
        loginSucceeded(c);
    }
    noteStreams(bare);
    if (first && m_relay && !streams.isEmpty())
        m_relay->accountOnline(bare, true);
    if (m_relay && !found.isEmpty())
        m_relay->streamChanged(jid);
    for (QXmppIncomingClient *c : qAsConst(found))
        if (auto *guard = c->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly)) {
            guard->loggedIn();
            if (m_loggedIn)
                m_loggedIn(jid, c, guard->key());
        }
}

void SStreams::streamEnded(const QObject *stream, const QString &jid)
{
    const QString bare = QXmppUtils::jidToBareJid(jid);
    auto it = m_online.find(bare);
    if (it == m_online.end())
        return;
    // This stream (a stream deleted is a null entry by then); a stream
    // replaced by another of its JID is listed no more, and its end
    // changes nothing.
    bool removed = false;
    for (int i = it->size() - 1; i >= 0; --i) {
        const QPointer<QXmppIncomingClient> &c = it->at(i);
        if (!c || c.data() == stream) {
            it->removeAt(i);
            removed = true;
        }
    }
    if (!removed)
        return;
    const bool last = it->isEmpty();
    if (last) {
        m_online.erase(it);
        m_addressBytes.remove(bare);
    }
    noteStreams(bare);
    if (last && m_relay)
        m_relay->accountOnline(bare, false);
    if (m_relay)
        m_relay->streamChanged(jid);
}

QStringList SStreams::streamsOf(const QString &bare) const
{
    QMutexLocker lock(&m_streamsLock);
    return m_streamJids.value(bare);
}

void SStreams::noteStreams(const QString &bare)
{
    QStringList jids;
    const auto it = m_online.constFind(bare);
    if (it != m_online.constEnd()) {
        for (const QPointer<QXmppIncomingClient> &c : *it)
            if (c)
                jids << c->jid();
    }
    QMutexLocker lock(&m_streamsLock);
    if (jids.isEmpty())
        m_streamJids.remove(bare);
    else
        m_streamJids.insert(bare, jids);
}

bool SStreams::hasStream(const QString &jid) const
{
    const int slash = jid.indexOf(QLatin1Char('/'));
    QMutexLocker lock(&m_streamsLock);
    const auto it = m_streamJids.constFind(slash < 0 ? jid : jid.left(slash));
    if (it == m_streamJids.constEnd())
        return false;
    return slash < 0 || it->contains(jid);
}

QStringList SStreams::reachable(const QStringList &bareJids, const QString &skip) const
{
    QStringList reached;
    QMutexLocker lock(&m_streamsLock);
    for (const QString &bare : bareJids)
        if (bare != skip && m_streamJids.contains(bare))
            reached << bare;
    return reached;
}

namespace {
const QString kAddresseeMarker = QStringLiteral("zv-fan-out-addressee-3f9c1b");
}

// The stanza serialised once with a marker as the addressee, cut where the
// addressee goes: each copy gets its addressee spliced into the stanza's
// own `to` attribute. The first ` to="marker"` is that attribute: the start
// tag of the stanza comes before its payload, and an attribute value before
// it holds no bare quote. A payload holding the marker text stays as it is.
QList<QByteArray> SStreams::addresseeParts(QXmppStanza &stanza)
{
    const QString original = stanza.to();
    stanza.setTo(kAddresseeMarker);
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    stanza.toXml(&writer);
    stanza.setTo(original);
    static const QByteArray attribute = QByteArrayLiteral(" to=\"") + kAddresseeMarker.toUtf8() + '"';
    const int at = xml.indexOf(attribute);
    if (at < 0)
        return {xml};
    const int valueAt = at + 5; // after ` to="`
    return {xml.left(valueAt), xml.mid(valueAt + kAddresseeMarker.size())};
}

namespace {
// An address as an attribute value: escaped as the XML writer escapes it
// (a JID of this server needs none, but a station's name comes from a row).
QByteArray attributeBytes(const QString &address)
{
    for (const QChar c : address) {
        if (c == QLatin1Char('&') || c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('"'))
            return address.toHtmlEscaped().toUtf8();
    }
    return address.toUtf8();
}
}

QByteArray SStreams::addressedCopy(const QList<QByteArray> &parts, const QString &to)
{
    return parts.size() > 1 ? parts.at(0) + attributeBytes(to) + parts.at(1) : parts.value(0);
}

int SStreams::deliverEach(const QList<QByteArray> &parts, const QStringList &bareJids, const QString &skip,
                          QString *last, const QXmppStream *except)
{
    const bool observed = sentObserved();
    int reached = 0;
    for (const QString &bare : bareJids) {
        auto it = m_online.constFind(bare);
        if (it == m_online.constEnd() || bare == skip)
            continue;
        // The copy is written in its pieces, the addressee's between the
        // stanza's two parts (see addresseeParts): nothing is put together
        // here for each station.
        auto to = m_addressBytes.constFind(bare);
        if (to == m_addressBytes.constEnd())
            to = m_addressBytes.insert(bare, attributeBytes(bare));
        const bool split = parts.size() > 1;
        bool any = false;
        for (const QPointer<QXmppIncomingClient> &c : *it) {
            if (c && c->isConnected() && c != except) {
                if (split)
                    writeToStream(c, parts.at(0), *to, parts.at(1));
                else
                    writeToStream(c, parts.at(0));
                any = true;
            }
        }
        if (any) {
            ++reached;
            if (last)
                *last = bare;
            if (observed)
                noteSent(bare, QString::fromUtf8(split ? parts.at(0) + *to + parts.at(1) : parts.at(0)));
        }
    }
    return reached;
}

QXmppStream *SStreams::streamOf(const QString &jid) const
{
    const auto it = m_online.constFind(QXmppUtils::jidToBareJid(jid));
    if (it == m_online.constEnd())
        return nullptr;
    QXmppIncomingClient *found = nullptr;
    for (const QPointer<QXmppIncomingClient> &c : *it)
        if (c && c->jid() == jid)
            found = c;
    return found;
}

bool SStreams::deliverLocal(const QString &to, const QByteArray &data, const QXmppStream *except)
{
    // An account of this server: the streams it is logged in with, as the
    // library routes (a bare JID reaches every stream of the account, a full
    // JID the one stream of that JID, the latest if two share it).
    const int slash = to.indexOf(QLatin1Char('/'));
    const auto it = m_online.constFind(slash < 0 ? to : to.left(slash));
    QList<QXmppIncomingClient *> streams;
    if (it != m_online.constEnd()) {
        for (const QPointer<QXmppIncomingClient> &c : *it) {
            if (!c || c == except)
                continue;
            if (slash < 0)
                streams << c;
            else if (c->jid() == to)
                streams = {c.data()};
        }
    }
    for (QXmppIncomingClient *stream : qAsConst(streams))
        writeToStream(stream, data);
    if (sentObserved())
        noteSent(to, QString::fromUtf8(data));
    return !streams.isEmpty();
}

void SStreams::deliverAnswer(QXmppIncomingClient *stream, const QString &jid, const QString &to,
                             const QByteArray &data)
{
    if (stream)
        writeToStream(stream, data);
    if (!to.contains(QLatin1Char('/'))) {
        const auto it = m_online.constFind(to);
        if (it != m_online.constEnd()) {
            const QList<QPointer<QXmppIncomingClient>> streams = *it;
            for (const QPointer<QXmppIncomingClient> &c : streams)
                if (c && c != stream && c->jid() != jid)
                    writeToStream(c, data);
        }
    }
    if (sentObserved())
        noteSent(to, QString::fromUtf8(data));
}

bool SStreams::listen(int port)
{
    const bool ok = port >= 0 && port <= 65535 && m_server->listenForClients(QHostAddress::Any, quint16(port));
    m_listenError.clear();
    if (!ok) {
        // The library keeps no listener that failed: ask the system why.
        QTcpServer probe;
        if (port < 0 || port > 65535)
            m_listenError = QStringLiteral("no such port");
        else if (!probe.listen(QHostAddress::Any, quint16(port)))
            m_listenError = probe.errorString();
        else
            m_listenError = QStringLiteral("the listener could not start");
    }
    m_listening = ok;
    if (ok && !m_sweep) {
        m_sweep = new QTimer(this);
        m_sweep->setInterval(1000);
        connect(m_sweep, &QTimer::timeout, this, &SStreams::sweep);
        m_sweep->start();
    }
    // Stanzas are small and answered at once: no waiting to fill a segment.
    for (QXmppSslServer *listener : m_server->findChildren<QXmppSslServer *>()) {
        // New connections take their turns with the streams that have not
        // logged in yet (see SStreamGuard::throttleUntilLogin), as one more
        // group: a crowd that connects again and again gets one step of
        // accepts a round, and the stations logged in are served between.
        const int fd = int(listener->socketDescriptor());
        if (fd >= 0 && !m_throttledListeners.contains(listener)) {
            SEpollDispatcher::throttleReads(fd, QStringLiteral("#new connections"));
            m_throttledListeners.insert(listener, fd);
            // Its handle's number may be another socket's once it is closed.
            connect(listener, &QObject::destroyed, this, [this, listener] {
                if (m_throttledListeners.contains(listener))
                    SEpollDispatcher::unthrottleReads(m_throttledListeners.take(listener));
            });
        }
        // A queue of connections not taken yet as deep as the system allows
        // (the listener asks for 50): a crowd that comes back as fast as its
        // streams are closed keeps a short queue full, and a till's
        // connection then waits for room, a second and more each time.
        if (listener->socketDescriptor() >= 0 && ::listen(int(listener->socketDescriptor()), SOMAXCONN) != 0)
            qWarning() << "cannot deepen the queue of new connections:" << strerror(errno);
        // The stream of a new connection is made here, as the library would
        // make it, of the class whose output has one door (SClientStream).
        if (QObject::disconnect(listener, SIGNAL(newConnection(QSslSocket *)), m_server,
                                SLOT(_q_clientConnection(QSslSocket *)))) {
            connect(listener, &QXmppSslServer::newConnection, this, [this, listener](QSslSocket *socket) {
                if (!makeStream(socket))
                    return;
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                guardStream(socket);
                acceptedOne(listener);
            });
        }
        // Out of file handles, the listener stops accepting for good: take
        // up again shortly, once closed streams have given handles back.
        connect(listener, &QTcpServer::acceptError, this,
                [listener](QAbstractSocket::SocketError error) {
                    qWarning() << "cannot accept a client connection:" << error << listener->errorString();
                    QTimer::singleShot(100, listener, [listener] { listener->resumeAccepting(); });
                },
                Qt::UniqueConnection);
    }
    return ok;
}

bool SStreams::makeStream(QSslSocket *socket)
{
    // As the library's own: a socket gone since it was accepted is dropped.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        delete socket;
        return false;
    }
    auto *stream = new SClientStream(socket, m_server->domain(), m_server);
    stream->setInactivityTimeout(120);
    stream->setLoginAttempts(m_loginAttempts);
    socket->setParent(stream);
    stream->setLogsBytes(&SStreams::logsBytes, this);
    m_server->addIncomingClient(stream);
    return true;
}

// The listener takes every connection that waits, one after the other,
// until none is left; each closes the oldest stream without login past the
// bounds, whose peer may come back at once: a crowd that does so keeps that
// loop going and nothing else is served. A round of the event loop takes
// at most kAcceptsPerRound new connections: past it the listener stops (it
// takes none while it holds as many as its maximum of pending ones, here
// none) and starts again on the next round, after the other streams.
void SStreams::acceptedOne(QTcpServer *listener)
{
    // A step of accepts: a connection or a few, within a quarter of the
    // share of a turn that throttled steps take (see listen), so that new
    // connections come no faster than the streams without login are served
    // (one step of each peer's address a round).
    const qint64 turn = SEpollDispatcher::turnsSoFar();
    if (turn != m_acceptsTurn) {
        m_acceptsTurn = turn;
        m_acceptedThisRound = 0;
    }
    if (m_acceptedThisRound++ == 0)
        m_acceptsStartUs = threadCpuUs();
    if (m_acceptedThisRound < kAcceptsPerRound
        && threadCpuUs() - m_acceptsStartUs < SEpollDispatcher::kThrottledTurnUs / 4)
        return;
    m_acceptedThisRound = 0;
    const QPointer<QTcpServer> held(listener);
    const int pending = listener->maxPendingConnections();
    listener->setMaxPendingConnections(0);
    QTimer::singleShot(0, this, [held, pending] {
        if (!held)
            return;
        held->setMaxPendingConnections(pending);
        held->resumeAccepting();
    });
}

// The library has just made the stream of this socket (its slot runs before
// ours): put the input guard between them, so one stream cannot make the
// server buffer without bound or stall on bad XML (see SStreamGuard).
void SStreams::guardStream(QSslSocket *socket)
{
    SStreamGuard::Limits limits;
    limits.bytes = m_config.setting(QStringLiteral("stream_input_limit")).toLongLong();
    limits.elements = m_config.setting(QStringLiteral("stream_element_limit")).toInt();
    limits.attributes = m_config.setting(QStringLiteral("stream_attribute_limit")).toInt();
    limits.bytesBeforeLogin = m_config.setting(QStringLiteral("stream_input_limit_before_login")).toLongLong();
    SStreamGuard *guard
        = SStreamGuard::guardNewStream(m_server, socket, limits, m_config.tlsRequired() ? m_server->domain() : QString());
    if (!guard) {
        qWarning() << "no input guard for a client stream";
        return;
    }
    auto *stream = qobject_cast<QXmppIncomingClient *>(guard->parent());
    // The stream's login is announced by the library with its JID only:
    // note which stream it is, before the library's slot runs.
    const bool connectedFirst = QObject::disconnect(stream, &QXmppStream::connected, m_server, nullptr);
    QPointer<QXmppIncomingClient> guarded(stream);
    connect(stream, &QXmppStream::connected, m_streamBook, [this, guarded] {
        m_connecting = guarded;
        SStreamGuard::putInFrontOfServer(m_server, guarded);
    });
    if (connectedFirst)
        connect(stream, SIGNAL(connected()), m_server, SLOT(_q_clientConnected()));
    // The library's inactivity bound, kept here (see sweep).
    stream->setInactivityTimeout(0);
    Silence silence;
    silence.lastHeard = m_uptime.elapsed();
    m_silence.insert(stream, silence);
    connect(socket, &QIODevice::readyRead, m_streamBook, [this, stream] {
        const auto it = m_silence.find(stream);
        if (it != m_silence.end())
            it->lastHeard = m_uptime.elapsed();
    });
    connect(guard, &SStreamGuard::authenticatedNow, m_streamBook, [this, guarded] {
        if (guarded)
            loginSucceeded(guarded);
    });
    guard->setLoginPace(m_loginPace);
    boundStreamWithoutLogin(stream, guard->peer());
}

void SStreams::boundStreamWithoutLogin(QXmppIncomingClient *stream, const QString &peer)
{
    stream->setProperty(kPeerProperty, peer);

    const double seconds = m_config.setting(QStringLiteral("login_timeout")).toDouble();
    if (seconds > 0) {
        const qint64 ms = qMax<qint64>(1, qint64(qMin(seconds * 1000.0, 24.0 * 3600 * 1000)));
        m_loginDeadlines.enqueue({m_uptime.elapsed() + ms, stream});
        if (!m_loginDeadline) {
            m_loginDeadline = new QTimer(this);
            m_loginDeadline->setSingleShot(true);
            connect(m_loginDeadline, &QTimer::timeout, this, &SStreams::closeLateLogins);
        }
        if (!m_loginDeadline->isActive())
            m_loginDeadline->start(int(ms));
    }

    // The streams of each address that wait for login, in the order they
    // came: a stream leaves its list as its login succeeds, as it is
    // closed or goes.
    QList<QPointer<QXmppIncomingClient>> &waiting = m_withoutLogin[peer];
    waiting.append(stream);
    m_withoutLoginAll.insert(stream);
    // One connection for what every book holds of the stream.
    connect(stream, &QObject::destroyed, m_streamBook, [this, peer, stream](QObject *gone) {
        m_silence.remove(stream);
        m_withoutLoginAll.remove(gone);
        const auto it = m_withoutLogin.find(peer);
        if (it == m_withoutLogin.end())
            return;
        it->removeAll(QPointer<QXmppIncomingClient>());
        if (it->isEmpty())
            m_withoutLogin.erase(it);
    });

    const int perAddress = m_config.setting(QStringLiteral("streams_without_login_per_address")).toInt();
    while (perAddress > 0) {
        const auto it = m_withoutLogin.find(peer);
        if (it == m_withoutLogin.end() || it->size() <= perAddress)
            break;
        const QPointer<QXmppIncomingClient> oldest = it->takeFirst();
        if (!oldest)
            continue;
        m_withoutLoginAll.remove(oldest.data());
        noteClosedWithoutLogin(peer, QStringLiteral("more than %1 of the address").arg(perAddress));
        closeWithoutLogin(oldest);
    }
    boundStreamsWithoutLoginInAll(stream);
}

void SStreams::boundStreamsWithoutLoginInAll(QXmppIncomingClient *stream)
{
    Q_UNUSED(stream)
    const int inAll = m_config.setting(QStringLiteral("streams_without_login")).toInt();
    if (inAll <= 0)
        return;
    // Beyond the bound, the oldest stream of the address that holds the
    // most: an address that holds few keeps its streams however many
    // another one opens.
    while (m_withoutLoginAll.size() > inAll) {
        auto most = m_withoutLogin.end();
        for (auto it = m_withoutLogin.begin(); it != m_withoutLogin.end(); ++it)
            if (most == m_withoutLogin.end() || it->size() > most->size())
                most = it;
        if (most == m_withoutLogin.end() || most->isEmpty())
            break;
        const QString peer = most.key();
        const QPointer<QXmppIncomingClient> oldest = most->takeFirst();
        if (most->isEmpty())
            m_withoutLogin.erase(most);
        if (!oldest)
            continue;
        m_withoutLoginAll.remove(oldest.data());
        noteClosedWithoutLogin(peer, QStringLiteral("more than %1 in all").arg(inAll));
        closeWithoutLogin(oldest);
    }
}

void SStreams::noteClosedWithoutLogin(const QString &peer, const QString &why)
{
    // One line a second at most, however fast streams come and go.
    ++m_closedWithoutLogin;
    if (m_closedWithoutLoginLine.isValid() && m_closedWithoutLoginLine.elapsed() < 1000)
        return;
    qDebug().noquote() << "closed" << m_closedWithoutLogin << "oldest streams without login, the last from" << peer
                       << "(" + why + ")";
    m_closedWithoutLogin = 0;
    m_closedWithoutLoginLine.start();
}

void SStreams::loginSucceeded(QXmppIncomingClient *stream)
{
    // Counts as logged in from here on (its bind comes next): no bound of
    // streams without login closes it.
    m_withoutLoginAll.remove(stream);
    const auto waiting = m_withoutLogin.find(stream->property(kPeerProperty).toString());
    if (waiting != m_withoutLogin.end()) {
        waiting->removeAll(stream);
        if (waiting->isEmpty())
            m_withoutLogin.erase(waiting);
    }
}

void SStreams::closeLateLogins()
{
    const qint64 now = m_uptime.elapsed();
    while (!m_loginDeadlines.isEmpty() && m_loginDeadlines.head().first <= now) {
        const QPointer<QXmppIncomingClient> stream = m_loginDeadlines.dequeue().second;
        if (!stream || stream->property(kLoggedInProperty).toBool() || stream->property(kClosingProperty).toBool())
            continue;
        qDebug() << "closing a stream without login after"
                 << m_config.setting(QStringLiteral("login_timeout")).toDouble() << "seconds from"
                 << stream->property(kPeerProperty).toString();
        closeWithoutLogin(stream);
    }
    if (!m_loginDeadlines.isEmpty())
        m_loginDeadline->start(int(qMax<qint64>(1, m_loginDeadlines.head().first - now)));
}

bool SStreams::outputWaiting() const
{
    for (auto it = m_online.cbegin(); it != m_online.cend(); ++it)
        for (const QPointer<QXmppIncomingClient> &c : *it)
            if (const auto *own = qobject_cast<const SClientStream *>(c.data()); own && own->queuedBytes() > 0)
                return true;
    return false;
}

void SStreams::stopListening()
{
    m_listening = false;
    for (QXmppSslServer *listener : m_server->findChildren<QXmppSslServer *>()) {
        if (m_throttledListeners.contains(listener))
            SEpollDispatcher::unthrottleReads(m_throttledListeners.take(listener));
        listener->close();
    }
}
