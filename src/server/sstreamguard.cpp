#include "server/sstreamguard.h"

#include <QDebug>
#include <QHostAddress>
#include <QSslSocket>
#include <QXmlStreamReader>

#include <QXmppStream.h>

namespace {
constexpr qint64 kDefaultLimit = 1024 * 1024;
// Bytes a paused stream's socket still takes in before TCP holds the sender.
constexpr qint64 kPausedBuffer = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isStreamTag(const QByteArray &name)
{
    return name == "stream:stream" || name == "stream";
}

// Whether the text ends inside a UTF-8 sequence (its last character is not
// complete yet).
bool endsInsideCharacter(const QByteArray &data)
{
    const int n = data.size();
    for (int back = 1; back <= 4 && back <= n; ++back) {
        const uchar c = uchar(data.at(n - back));
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte: look further back
        int need = 1;
        if ((c & 0xE0) == 0xC0)
            need = 2;
        else if ((c & 0xF0) == 0xE0)
            need = 3;
        else if ((c & 0xF8) == 0xF0)
            need = 4;
        return need > back;
    }
    return false; // only continuation bytes: invalid anyway, let it through
}
}

QByteArray SStreamGuard::Scanner::fail(const char *condition)
{
    m_error = condition;
    return m_error;
}

// A complete top-level element must be well-formed XML on its own, within
// the namespaces a client stream declares; the library would otherwise wait
// for it to parse for ever.
QByteArray SStreamGuard::Scanner::checkStanza()
{
    ++m_completed;
    QXmlStreamReader reader;
    reader.addData("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
    reader.addData(m_stanza);
    reader.addData("</stream:stream>");
    while (!reader.atEnd())
        reader.readNext();
    m_stanza.clear();
    if (reader.hasError())
        return fail("not-well-formed");
    return QByteArray();
}

QByteArray SStreamGuard::Scanner::endOfTag()
{
    if (m_endTag) {
        if (m_open.isEmpty())
            return fail("not-well-formed");
        if (m_open.size() == 1 && isStreamTag(m_name)) {
            m_open.clear(); // the stream's end: the library closes it
            m_stanza.clear();
            return QByteArray();
        }
        if (m_name != m_open.last())
            return fail("not-well-formed");
        m_open.removeLast();
        return m_open.size() == 1 ? checkStanza() : QByteArray();
    }
    if (isStreamTag(m_name) && m_open.size() <= 1) {
        // The stream header, first or after a restart (TLS, login).
        m_open = {m_name};
        m_stanza.clear();
        return QByteArray();
    }
    if (m_open.isEmpty())
        return fail("not-well-formed"); // a stanza before the stream header
    if (m_selfClosing)
        return m_open.size() == 1 ? checkStanza() : QByteArray();
    m_open.append(m_name);
    if (m_open.size() > kMaxDepth)
        return fail("policy-violation");
    return QByteArray();
}

QByteArray SStreamGuard::Scanner::feed(const char *data, qint64 size)
{
    for (qint64 i = 0; i < size && m_error.isEmpty(); ++i) {
        const char c = data[i];
        const bool top = m_open.size() <= 1;
        // The bytes of the current top-level element (text between stanzas
        // is whitespace the library drops).
        if (!(m_state == Text && top && c != '<'))
            m_stanza.append(c);
        if (m_stanza.size() > m_limit)
            return fail("policy-violation");
        switch (m_state) {
        case Text:
            if (c == '<') {
                m_state = TagStart;
                m_name.clear();
                m_endTag = m_selfClosing = m_nameDone = false;
            } else if (c == '&') {
                m_state = Entity;
                m_quote = 0;
                m_word.clear();
            }
            break;
        case TagStart:
            if (c == '/') {
                m_endTag = true;
                m_state = Tag;
            } else if (c == '?') {
                // Only the XML declaration before a stream header.
                if (!m_open.isEmpty() && !(top && m_open.size() == 1 && m_stanza == "<?"))
                    return fail("restricted-xml");
                m_state = Pi;
                m_word.clear();
            } else if (c == '!') {
                m_state = Bang;
                m_word.clear();
            } else if (isSpace(c) || c == '>' || c == '<' || c == '&') {
                return fail("not-well-formed");
            } else {
                m_name.append(c);
                m_state = Tag;
            }
            break;
        case Tag:
            if (!m_nameDone) {
                if (!(isSpace(c) || c == '/' || c == '>')) {
                    if (c == '<' || c == '"' || c == '\'' || c == '&' || m_name.size() > 1024)
                        return fail("not-well-formed");
                    m_name.append(c);
                    break;
                }
                m_nameDone = true;
                if (m_name.isEmpty())
                    return fail("not-well-formed");
            }
            if (c == '"' || c == '\'') {
                m_quote = c;
                m_state = TagQuote;
            } else if (c == '<') {
                return fail("not-well-formed");
            } else if (c == '>') {
                m_state = Text;
                const QByteArray error = endOfTag();
                if (!error.isEmpty())
                    return error;
            } else if (c == '/') {
                m_selfClosing = true;
            } else if (!isSpace(c)) {
                m_selfClosing = false;
            }
            break;
        case TagQuote:
            if (c == m_quote) {
                m_state = Tag;
            } else if (c == '<') {
                return fail("not-well-formed");
            } else if (c == '&') {
                m_state = Entity;
                m_word.clear();
            }
            break;
        case Entity:
            // Only the predefined entities and character references.
            if (c == ';') {
                const bool ok = m_word == "amp" || m_word == "lt" || m_word == "gt" || m_word == "quot"
                    || m_word == "apos" || (m_word.size() > 1 && m_word.at(0) == '#');
                if (!ok)
                    return fail(m_word.isEmpty() ? "not-well-formed" : "restricted-xml");
                m_state = m_quote ? TagQuote : Text;
            } else if (m_word.size() > 10 || isSpace(c) || c == '<' || c == '&') {
                return fail("not-well-formed");
            } else {
                m_word.append(c);
            }
            break;
        case Bang: {
            // "<![CDATA[" inside a stanza; a comment or a DTD is refused.
            static const QByteArray cdata("[CDATA[");
            m_word.append(c);
            if (!cdata.startsWith(m_word))
                return fail("restricted-xml");
            if (m_word == cdata) {
                if (top)
                    return fail("not-well-formed");
                m_state = CData;
                m_word.clear();
            }
            break;
        }
        case CData:
            m_word.append(c);
            if (m_word.size() > 3)
                m_word.remove(0, 1);
            if (m_word == "]]>")
                m_state = Text;
            break;
        case Pi:
            if (c == '>' && m_word == "?")
                m_state = Text;
            m_word = QByteArray(1, c);
            break;
        }
    }
    return m_error;
}

SStreamGuard::SStreamGuard(QXmppStream *stream, QSslSocket *socket, qint64 limit)
    : QObject(stream), m_stream(stream), m_socket(socket), m_limit(limit), m_scanner(limit)
{
    connect(socket, &QIODevice::readyRead, this, &SStreamGuard::onReadyRead);
}

SStreamGuard *SStreamGuard::install(QXmppStream *stream, QSslSocket *socket, qint64 limit)
{
    // The library reads in its private slot (its only slot on readyRead),
    // connected by member pointer: cut every connection from the socket's
    // readyRead to the stream; the slot now runs only through us.
    if (!QObject::disconnect(socket, &QIODevice::readyRead, stream, nullptr))
        return nullptr;
    if (stream->metaObject()->indexOfMethod("_q_socketReadyRead()") < 0) {
        QObject::connect(socket, SIGNAL(readyRead()), stream, SLOT(_q_socketReadyRead()));
        return nullptr;
    }
    return new SStreamGuard(stream, socket, limit > 0 ? limit : kDefaultLimit);
}

void SStreamGuard::setPaused(bool paused)
{
    if (paused == m_paused || !m_socket)
        return;
    m_paused = paused;
    m_socket->setReadBufferSize(paused ? kPausedBuffer : 0);
    if (!paused && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &SStreamGuard::onReadyRead, Qt::QueuedConnection);
}

void SStreamGuard::onReadyRead()
{
    if (m_closed) {
        m_socket->readAll(); // the stream is closing: drop what still comes
        return;
    }
    if (m_paused)
        return; // read again when the stream's request is done
    const QByteArray data = m_socket->peek(m_socket->bytesAvailable());
    if (data.size() > m_scanned) {
        const QByteArray error = m_scanner.feed(data.constData() + m_scanned, data.size() - m_scanned);
        if (!error.isEmpty()) {
            reject(error);
            return;
        }
    }
    m_scanned = data.size();
    if (endsInsideCharacter(data))
        return; // the rest of the character comes with the next read
    QMetaObject::invokeMethod(m_stream, "_q_socketReadyRead", Qt::DirectConnection);
    m_scanned = m_socket ? m_socket->bytesAvailable() : 0;
}

void SStreamGuard::reject(const QByteArray &condition)
{
    m_closed = true;
    qWarning().noquote() << "stream closed:" << condition << "from" << m_socket->peerAddress().toString();
    m_socket->readAll();
    m_stream->sendData("<stream:error><" + condition
                       + " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    m_stream->disconnectFromHost();
}
