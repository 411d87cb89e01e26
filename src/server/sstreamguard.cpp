#include "server/sstreamguard.h"

#include <QDebug>
#include <QHostAddress>
#include <QSslSocket>
#include <QXmlStreamReader>

#include <QXmppLogger.h>
#include <QXmppStream.h>
#include <QXmppUtils.h>

namespace {
constexpr qint64 kDefaultLimit = 1024 * 1024;
// Bytes a paused stream's socket still takes in before TCP holds the sender.
constexpr qint64 kPausedBuffer = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isStreamTag(const QByteArray &name)
{
    return name == "stream:stream" || name == "stream";
}

// Parses a whole document, namespaces processed: the same reader that
// checks the text builds the tree.
bool parseDocument(const QByteArray &text, QDomDocument *doc)
{
    QXmlStreamReader reader(text);
    return doc->setContent(&reader, true);
}

// The stream's handlers are the library's own, reached as the library's
// reader would reach them.
struct StreamAccess : QXmppStream
{
    using QXmppStream::handleStanza;
    using QXmppStream::handleStream;
};

// Stream-management acknowledgements and requests: the library answers them
// only on a stream that enabled stream management, which a client stream of
// this server never does; they reach no handler.
bool isStreamManagement(const QDomElement &element)
{
    static const QString ns = QStringLiteral("urn:xmpp:sm:3");
    const QString tag = element.tagName();
    return (tag == QLatin1String("a") || tag == QLatin1String("r")) && element.namespaceURI() == ns;
}
}

QByteArray SStreamGuard::Scanner::fail(const char *condition)
{
    m_error = condition;
    return m_error;
}

// A complete top-level element must be well-formed XML on its own, within
// the namespaces its stream's header declares; it is parsed once, here, and
// handed on as it is.
QByteArray SStreamGuard::Scanner::checkStanza()
{
    ++m_completed;
    Unit unit{Unit::Stanza, QDomDocument(), QDomElement(), m_stanza};
    m_stanza.clear();
    if (!parseDocument(m_wrapOpen + unit.bytes + m_wrapClose, &unit.document))
        return fail("not-well-formed");
    unit.element = unit.document.documentElement().firstChildElement();
    m_units.append(unit);
    return QByteArray();
}

// Stanzas are read inside an element that declares what the header
// declares (its namespaces and their prefixes) and nothing else: the same
// names as inside the header itself, without reading the header's other
// attributes again for every stanza.
void SStreamGuard::Scanner::wrapInNamespacesOf(const QByteArray &header)
{
    QXmlStreamReader reader(header);
    while (!reader.atEnd() && !reader.isStartElement())
        reader.readNext();
    QByteArray open = "<w";
    for (const QXmlStreamNamespaceDeclaration &d : reader.namespaceDeclarations()) {
        open += d.prefix().isEmpty() ? QByteArray(" xmlns=\"") : " xmlns:" + d.prefix().toUtf8() + "=\"";
        open += d.namespaceUri().toString().toHtmlEscaped().toUtf8() + '"';
    }
    m_wrapOpen = open + '>';
    m_wrapClose = "</w>";
}

QVector<SStreamGuard::Unit> SStreamGuard::Scanner::takeUnits()
{
    QVector<Unit> units;
    units.swap(m_units);
    return units;
}

QByteArray SStreamGuard::Scanner::endOfTag()
{
    if (m_endTag) {
        if (m_open.isEmpty())
            return fail("not-well-formed");
        if (m_open.size() == 1 && isStreamTag(m_name)) {
            m_open.clear(); // the stream's end: the library closes it
            m_units.append(Unit{Unit::End, QDomDocument(), QDomElement(), m_stanza});
            m_stanza.clear();
            return QByteArray();
        }
        if (m_name != m_open.last())
            return fail("not-well-formed");
        m_open.removeLast();
        return m_open.size() == 1 ? checkStanza() : QByteArray();
    }
    if (isStreamTag(m_name) && m_open.size() <= 1) {
        // The stream header, first or after a restart (TLS, login): the
        // stanzas that follow are read in its namespaces.
        m_open = {m_name};
        m_header = m_stanza;
        // The stream's text is UTF-8 whatever an XML declaration before the
        // header says: the header is read (and later stanzas wrapped) without it.
        if (m_header.startsWith("<?")) {
            const int end = m_header.indexOf("?>");
            if (end >= 0)
                m_header.remove(0, end + 2);
        }
        Unit unit{Unit::Header, QDomDocument(), QDomElement(), m_stanza};
        m_stanza.clear();
        const QByteArray text = m_header + "</" + m_name + '>';
        if (!parseDocument(text, &unit.document))
            return fail("not-well-formed");
        wrapInNamespacesOf(text);
        unit.element = unit.document.documentElement();
        m_units.append(unit);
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
    // The bytes of the current top-level element are kept (text between
    // stanzas is whitespace the library drops), a run at a time: data[from,
    // i) is the element's and not yet in m_stanza.
    qint64 from = 0;
    bool pending = false;
    auto keep = [&](qint64 end) {
        if (pending)
            m_stanza.append(data + from, int(end - from));
        pending = false;
    };
    qint64 i = 0;
    for (; i < size && m_error.isEmpty(); ++i) {
        const char c = data[i];
        const bool top = m_open.size() <= 1;
        if (!(m_state == Text && top && c != '<')) {
            if (!pending) {
                from = i;
                pending = true;
            }
            if (m_stanza.size() + (i + 1 - from) > m_limit)
                return fail("policy-violation");
        } else {
            keep(i);
        }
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
                keep(i + 1);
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
                keep(i + 1);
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
    keep(i);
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
    // readyRead to the stream; the guard reads in its place.
    if (!QObject::disconnect(socket, &QIODevice::readyRead, stream, nullptr))
        return nullptr;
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
    readAvailable();
}

void SStreamGuard::drain()
{
    if (!m_closed && m_socket && m_socket->bytesAvailable() > 0)
        readAvailable();
}

void SStreamGuard::readAvailable()
{
    const QByteArray data = m_socket->readAll();
    if (data.isEmpty())
        return;
    const QByteArray error = m_scanner.feed(data.constData(), data.size());
    if (!error.isEmpty()) {
        reject(error);
        return;
    }
    const QVector<Unit> units = m_scanner.takeUnits();
    if (!units.isEmpty()) {
        deliver(units);
    } else if (m_scanner.betweenElements() && data.trimmed().isEmpty()) {
        // Whitespace between stanzas: a keep-alive, which the library
        // takes as activity of the stream.
        Q_EMIT m_stream->logMessage(QXmppLogger::ReceivedMessage, QString());
        (m_stream.data()->*(&StreamAccess::handleStanza))(QDomElement());
    }
}

void SStreamGuard::deliver(const QVector<Unit> &units)
{
    QByteArray text;
    for (const Unit &unit : units)
        text += unit.bytes;
    Q_EMIT m_stream->logMessage(QXmppLogger::ReceivedMessage, QString::fromUtf8(text));
    for (const Unit &unit : units) {
        if (!m_stream)
            return;
        switch (unit.kind) {
        case Unit::Header:
            if (tlsPending() && unit.element.attribute(QStringLiteral("to")) == m_domain) {
                offerOnlyTls();
                break;
            }
            (m_stream.data()->*(&StreamAccess::handleStream))(unit.element);
            break;
        case Unit::Stanza:
            if (tlsPending() && unit.element.namespaceURI() == QLatin1String("urn:ietf:params:xml:ns:xmpp-sasl")) {
                refuseWithoutTls();
                return;
            }
            if (!isStreamManagement(unit.element))
                (m_stream.data()->*(&StreamAccess::handleStanza))(unit.element);
            break;
        case Unit::End:
            m_stream->disconnectFromHost();
            break;
        }
    }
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

void SStreamGuard::requireTls(const QString &domain)
{
    m_tlsRequired = true;
    m_domain = domain;
}

bool SStreamGuard::tlsPending() const
{
    return m_tlsRequired && m_socket && !m_socket->isEncrypted();
}

// The library's answer to a stream header, but with STARTTLS as its only
// feature, marked required: no login mechanism is offered before TLS.
void SStreamGuard::offerOnlyTls()
{
    const QByteArray id = QXmppUtils::generateStanzaHash().toUtf8();
    m_stream->sendData("<?xml version='1.0'?><stream:stream xmlns=\"jabber:client\" "
                       "xmlns:stream=\"http://etherx.jabber.org/streams\" id=\""
                       + id + "\" from=\"" + m_domain.toHtmlEscaped().toUtf8()
                       + "\" version=\"1.0\" xml:lang=\"en\">"
                         "<stream:features><starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"><required/>"
                         "</starttls></stream:features>");
}

void SStreamGuard::refuseWithoutTls()
{
    m_closed = true;
    qWarning().noquote() << "login refused from" << m_socket->peerAddress().toString()
                         << ": it did not start TLS first, and tls_required asks for it";
    m_socket->readAll();
    m_stream->sendData("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><encryption-required/></failure>");
    m_stream->disconnectFromHost();
}
