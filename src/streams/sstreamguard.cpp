#include "streams/sstreamguard.h"
#include "streams/sclientstream.h"
#include "streams/sloginpace.h"
#include "streams/turnclock.h"
#include "streams/sepolldispatcher.h"

#include "protocol/zvlog.h"
#include "protocol/zvmemory.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QThread>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QXmlStreamReader>

#include <QXmppBindIq.h>
#include <QXmppIncomingClient.h>
#include <QXmppLogger.h>
#include <QXmppPasswordChecker.h>
#include <QXmppServer.h>
#include <QXmppStream.h>
#include <QXmppStreamFeatures.h>
#include <QXmppUtils.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <time.h>

namespace {
// Threads that parse large stanzas, for all streams: a stream has at most
// one stanza there at a time. Each thread has a queue of its own: the tree
// a thread built is freed on that thread once its work is done (see
// ParsedTree), and that thread then gives its heap back.
class ParseThreads
{
public:
    static ParseThreads &instance()
    {
        // Never destroyed: its threads wait for work as long as the process lives.
        static ParseThreads *threads = new ParseThreads(qBound(2, QThread::idealThreadCount() / 2, 4));
        return *threads;
    }

    // Runs `parse` on the thread with the fewest parses to do; it is told
    // which thread that is.
    void parse(std::function<void(int)> parse)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int best = 0;
        for (int i = 1; i < int(m_lanes.size()); ++i)
            if (m_lanes[i]->parses < m_lanes[best]->parses)
                best = i;
        Lane &lane = *m_lanes[best];
        ++lane.parses;
        lane.tasks.push_back(Task{[parse = std::move(parse), best] { parse(best); }, true});
        startOrWake(lane);
    }
    // Runs `call` on thread `lane`, after what waits there.
    void post(int lane, std::function<void()> call)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (lane < 0 || lane >= int(m_lanes.size()))
            return;
        m_lanes[lane]->tasks.push_back(Task{std::move(call), false});
        startOrWake(*m_lanes[lane]);
    }
    // Drops the parses not started and waits for those running.
    void dropWaitingParses()
    {
        std::vector<Task> dropped; // let go outside the lock
        std::unique_lock<std::mutex> lock(m_lock);
        for (auto &lane : m_lanes) {
            for (auto it = lane->tasks.begin(); it != lane->tasks.end();) {
                if (it->parse) {
                    dropped.push_back(std::move(*it));
                    it = lane->tasks.erase(it);
                    --lane->parses;
                } else {
                    ++it;
                }
            }
        }
        m_idle.wait(lock, [this] {
            for (const auto &lane : m_lanes)
                if (lane->parses > 0)
                    return false;
            return true;
        });
    }

private:
    struct Task
    {
        std::function<void()> call;
        bool parse = false;
    };
    struct Lane
    {
        std::deque<Task> tasks;
        int parses = 0; // waiting or running
        bool started = false;
        std::condition_variable wake;
    };

    explicit ParseThreads(int count)
    {
        for (int i = 0; i < count; ++i)
            m_lanes.push_back(std::make_unique<Lane>());
    }

    // Under the lock.
    void startOrWake(Lane &lane)
    {
        if (lane.started) {
            lane.wake.notify_one();
            return;
        }
        lane.started = true;
        std::thread([this, &lane] { run(lane); }).detach();
    }

    void run(Lane &lane)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            lane.wake.wait(lock, [&lane] { return !lane.tasks.empty(); });
            Task task = std::move(lane.tasks.front());
            lane.tasks.pop_front();
            lock.unlock();
            task.call();
            task.call = nullptr; // what it held goes here, on this thread
            lock.lock();
            if (task.parse && --lane.parses == 0)
                m_idle.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_idle;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

// The tree of a large stanza, built on a parse thread. Whoever handles the
// stanza holds it until the stanza's work is done (the request it started
// too: see SStreamGuard::Dispatch); the last holder lets it go, and the
// tree is then freed on the thread that built it, which gives its heap
// back (a tree freed elsewhere goes to the heap of the thread that built it
// all the same, and would stay there).
struct ParsedTree
{
    QDomDocument document;
    QDomElement element;
    int lane = -1;
    ~ParsedTree()
    {
        ParseThreads::instance().post(lane, [document = document, element = element]() mutable {
            element = QDomElement();
            document = QDomDocument();
            ZVMemory::giveThreadHeapBack();
            SStreamGuard::giveMemoryBack();
        });
    }
};

// Gives the memory of large stanzas back to the system, shortly (one trim
// for all that are handled within a short while). Their trees and buffers
// are freed on the parse and request threads, whose heaps keep freed memory
// until trimmed.
void giveMemoryBackSoon()
{
    static bool pending = false;
    QCoreApplication *app = QCoreApplication::instance();
    if (pending || !app)
        return;
    pending = true;
    QTimer::singleShot(50, app, [] {
        pending = false;
        SStreamGuard::giveMemoryBack();
    });
}

// Bytes a paused stream's socket still takes in before TCP holds the sender.
constexpr qint64 kPausedBuffer = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters that end a run of a name's characters inside a tag.
bool isTagSpecial(char c)
{
    return isSpace(c) || c == '/' || c == '>' || c == '<' || c == '"' || c == '\'' || c == '&';
}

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

// Whether a top-level element is a login step whose content is secret: a
// SASL element (the login token, a response to a challenge), as parsed. One
// not yet parsed (larger than any login step) is taken by its name alone:
// "auth" or "response" with any prefix.
bool isLoginStep(const SStreamGuard::Unit &unit)
{
    if (unit.kind != SStreamGuard::Unit::Stanza)
        return false;
    if (!unit.element.isNull())
        return unit.element.namespaceURI() == QLatin1String("urn:ietf:params:xml:ns:xmpp-sasl");
    int end = 1;
    while (end < unit.bytes.size() && !isSpace(unit.bytes.at(end)) && unit.bytes.at(end) != '>'
           && unit.bytes.at(end) != '/')
        ++end;
    QByteArray name = unit.bytes.mid(1, end - 1);
    name = name.mid(name.lastIndexOf(':') + 1);
    return name == "auth" || name == "response";
}

// Whether the parser read a payment or card-transaction query in a stanza:
// its rows may carry the card holder's details, which the log masks
// however the stanza spells their namespace.
bool carriesCardRows(const QDomElement &stanza)
{
    static const QString payment = QStringLiteral("urn:xmpp:zvpayment");
    static const QString card = QStringLiteral("urn:xmpp:zvcreditcard");
    for (QDomElement child = stanza.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString ns = child.namespaceURI();
        if (ns == payment || ns == card)
            return true;
    }
    return false;
}

// A top-level element as the log shows it: a login step with "***" in
// place of everything between its start and end tag, whatever that holds
// (text, CDATA, references, elements); of a large one, its first bytes up
// to the end of a tag (so the log's masking of secret attributes sees
// each tag whole) and its size.
QByteArray forLog(const SStreamGuard::Unit &unit)
{
    if (!isLoginStep(unit)) {
        if (unit.bytes.size() <= SStreamGuard::kLogPrefix)
            return unit.bytes;
        const int cut = unit.bytes.lastIndexOf('>', SStreamGuard::kLogPrefix - 1);
        QByteArray shown;
        if (cut > 0) {
            shown = unit.bytes.left(cut + 1);
        } else {
            int end = 1;
            while (end < SStreamGuard::kLogPrefix && !isSpace(unit.bytes.at(end)) && unit.bytes.at(end) != '/')
                ++end;
            shown = unit.bytes.left(end);
        }
        return shown + "[... " + QByteArray::number(unit.bytes.size()) + " bytes in all]";
    }
    const QByteArray &b = unit.bytes;
    char quote = 0;
    int startEnd = -1;
    for (int i = 0; i < b.size() && startEnd < 0; ++i) {
        const char c = b.at(i);
        if (quote)
            quote = c == quote ? 0 : quote;
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            startEnd = i;
    }
    if (startEnd < 0 || b.at(startEnd - 1) == '/')
        return b; // no content
    const int endTag = b.lastIndexOf('<');
    if (endTag <= startEnd)
        return b.left(startEnd + 1) + "***";
    return b.left(startEnd + 1) + "***" + b.mid(endTag);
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
    Unit unit{Unit::Stanza, QDomDocument(), QDomElement(), m_stanza,
              m_prefixed ? namespacesUsedBy(m_stanza) : m_defaultNamespace};
    m_stanza.clear();
    m_prefixed = false;
    if (m_parseUpTo < 0 || unit.bytes.size() <= m_parseUpTo) {
        noteParsed(unit.bytes.size(), true);
        if (!unit.parse())
            return fail("not-well-formed");
    }
    m_units.append(unit);
    return QByteArray();
}

bool SStreamGuard::Unit::parse()
{
    if (parsed())
        return true;
    // The header's declarations are handed to the reader as they are: a
    // stanza costs its own size, whatever the header declares.
    QXmlStreamReader reader(bytes);
    reader.addExtraNamespaceDeclarations(namespaces);
    if (!document.setContent(&reader, true))
        return false;
    element = document.documentElement();
    namespaces.clear();
    return !element.isNull();
}

SStreamGuard::Limits SStreamGuard::Limits::effective() const
{
    Limits l;
    if (bytes > 0)
        l.bytes = bytes;
    if (bytesBeforeLogin > 0)
        l.bytesBeforeLogin = bytesBeforeLogin;
    l.bytesBeforeLogin = qMin(l.bytesBeforeLogin, l.bytes);
    if (elements > 0)
        l.elements = elements;
    if (attributes > 0)
        l.attributes = attributes;
    return l;
}

SStreamGuard::Scanner::Scanner(const Limits &limits)
{
    const Limits l = limits.effective();
    m_limit = l.bytes;
    m_maxElements = l.elements;
    m_maxAttributes = l.attributes;
    // A name's room, kept from tag to tag (the names are emptied, not freed).
    m_name.reserve(64);
}

// Stanzas are read in the namespaces the header declares (and their
// prefixes) and nothing else: the same names as inside the header itself,
// handed to each stanza's reader without reading any part of the header
// again.
// The names every client stream declares, held once by the process
// instead of once by each stream.
static QString shared(const QStringRef &text)
{
    static const QString known[] = {QString(), QStringLiteral("stream"), QStringLiteral("jabber:client"),
                                    QStringLiteral("http://etherx.jabber.org/streams")};
    for (const QString &k : known)
        if (text == k)
            return k;
    return text.toString();
}

void SStreamGuard::Scanner::takeNamespacesOf(const QByteArray &header)
{
    QXmlStreamReader reader(header);
    while (!reader.atEnd() && !reader.isStartElement())
        reader.readNext();
    m_namespaces.clear();
    m_defaultNamespace.clear();
    for (const QXmlStreamNamespaceDeclaration &d : reader.namespaceDeclarations()) {
        m_namespaces.append(QXmlStreamNamespaceDeclaration(shared(d.prefix()), shared(d.namespaceUri())));
        if (d.prefix().isEmpty())
            m_defaultNamespace = {m_namespaces.last()};
    }
    m_prefixed = false;
}

// The header's declarations a stanza with a prefixed name may use: the
// default namespace and those whose prefix it names (looked for in its
// bytes: a stanza costs its own size times the header's few prefixes).
QXmlStreamNamespaceDeclarations SStreamGuard::Scanner::namespacesUsedBy(const QByteArray &stanza) const
{
    QXmlStreamNamespaceDeclarations used = m_defaultNamespace;
    for (const QXmlStreamNamespaceDeclaration &d : m_namespaces) {
        if (d.prefix().isEmpty())
            continue;
        const QByteArray prefix = d.prefix().toUtf8() + ':';
        if (stanza.contains(prefix))
            used.append(d);
    }
    return used;
}

void SStreamGuard::Scanner::dropPartial()
{
    m_stanza.clear();
    m_state = Text;
    m_quote = 0;
    m_headerTag = false;
    m_prefixed = false;
    m_word.clear();
    if (m_open.size() > 1)
        m_open.resize(1);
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
            m_units.append(Unit{Unit::End, QDomDocument(), QDomElement(), m_stanza, {}});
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
        m_headerTag = false;
        m_open = {m_name};
        // The stream's text is UTF-8 whatever an XML declaration before the
        // header says: the header is read (and its namespaces taken) without it.
        int start = 0;
        if (m_stanza.startsWith("<?")) {
            const int end = m_stanza.indexOf("?>");
            if (end >= 0)
                start = end + 2;
        }
        Unit unit{Unit::Header, QDomDocument(), QDomElement(), m_stanza, {}};
        const QByteArray text = m_stanza.mid(start) + "</" + m_name + '>';
        m_stanza.clear();
        if (!parseDocument(text, &unit.document))
            return fail("not-well-formed");
        takeNamespacesOf(text);
        unit.element = unit.document.documentElement();
        m_units.append(unit);
        return QByteArray();
    }
    if (m_open.isEmpty())
        return fail("not-well-formed"); // a stanza before the stream header
    m_elements = m_open.size() == 1 ? 1 : m_elements + 1;
    if (m_elements > m_maxElements)
        return fail("policy-violation");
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
    m_consumed = size;
    auto keep = [&](qint64 end) {
        if (pending)
            m_stanza.append(data + from, int(end - from));
        pending = false;
    };
    qint64 i = 0;
    for (; i < size && m_error.isEmpty(); ++i) {
        // Inside an attribute's value or an element's text, only a quote,
        // '<' and '&' change anything: the bytes before the next of them
        // are taken as a run (checked against the limit as a whole).
        if ((m_state == TagQuote || (m_state == Text && m_open.size() > 1)) && pending) {
            const char quote = m_state == TagQuote ? m_quote : '<';
            qint64 j = i;
            while (j < size && data[j] != quote && data[j] != '<' && data[j] != '&')
                ++j;
            if (m_stanza.size() + (j - from) > limitNow())
                return fail("policy-violation");
            i = j;
            if (i == size)
                break;
        }
        // Inside a tag, the characters of a name (the tag's or an
        // attribute's) change nothing but the name: taken as a run too.
        if (m_state == Tag && pending) {
            qint64 j = i;
            while (j < size && !isTagSpecial(data[j]))
                ++j;
            if (j > i) {
                if (m_stanza.size() + (j - from) > limitNow())
                    return fail("policy-violation");
                if (!m_nameDone) {
                    if (m_name.size() + (j - i) > 1025)
                        return fail("not-well-formed");
                    m_name.append(data + i, int(j - i));
                } else {
                    m_selfClosing = false;
                }
                m_prefixed = m_prefixed || memchr(data + i, ':', size_t(j - i)) != nullptr;
                i = j;
                if (i == size)
                    break;
            }
        }
        const char c = data[i];
        const bool top = m_open.size() <= 1;
        if (!(m_state == Text && top && c != '<')) {
            if (!pending) {
                from = i;
                pending = true;
            }
            if (m_stanza.size() + (i + 1 - from) > limitNow())
                return fail("policy-violation");
        } else {
            keep(i);
        }
        switch (m_state) {
        case Text:
            if (c == '<') {
                m_state = TagStart;
                m_name.resize(0); // its room is kept (see the constructor)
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
                m_attributes = 0;
            }
            break;
        case Tag:
            if (!m_nameDone) {
                if (!(isSpace(c) || c == '/' || c == '>')) {
                    if (c == '<' || c == '"' || c == '\'' || c == '&' || m_name.size() > 1024)
                        return fail("not-well-formed");
                    m_prefixed = m_prefixed || c == ':';
                    m_name.append(c);
                    break;
                }
                m_nameDone = true;
                if (m_name.isEmpty())
                    return fail("not-well-formed");
                m_headerTag = !m_endTag && m_open.size() <= 1 && isStreamTag(m_name);
                if (m_headerTag && m_stanza.size() + (i + 1 - from) > limitNow())
                    return fail("policy-violation");
            }
            if (c == '"' || c == '\'') {
                // An attribute's value begins.
                if (++m_attributes > m_maxAttributes)
                    return fail("policy-violation");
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
                if (m_unitBound > 0 && m_units.size() >= m_unitBound) {
                    // The rest waits for a later feed.
                    m_consumed = i + 1;
                    return QByteArray();
                }
            } else if (c == '/') {
                m_selfClosing = true;
            } else if (!isSpace(c)) {
                m_selfClosing = false;
                m_prefixed = m_prefixed || c == ':'; // in an attribute's name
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

namespace {
// The stream being handed on now (the event loop's thread only).
SStreamGuard::Dispatch g_dispatching;
quint64 g_lastSerial = 0;

// What the current turn of a stream did (the event loop's thread only).
int g_sliceDepth = 0;
qint64 g_sliceBytes = 0;
int g_sliceUnits = 0;
int g_sliceScanned = 0;
// The figures of all turns, read by any thread.
QAtomicInteger<qint64> g_longestCpuUs;
QAtomicInteger<qint64> g_mostBytes;
QAtomicInt g_mostUnits;
QAtomicInt g_mostScanned;
QAtomicInteger<qint64> g_slices;
QAtomicInteger<qint64> g_largestParsedOnLoop;
QAtomicInteger<qint64> g_parsedAside;

// When the current turn began (ns of the monotonic clock) and what it may take.
qint64 g_turnStartNs = 0;
std::atomic<qint64> g_turnBudgetUs{SStreamGuard::kTurnBudgetUs};

// One turn of one stream on the event loop: what it cost goes into the
// figures (an inner turn, a stream drained while another is handed on,
// counts as part of the outer one).
class SliceMeter
{
public:
    SliceMeter()
    {
        if (g_sliceDepth++ == 0) {
            g_sliceBytes = 0;
            g_sliceUnits = 0;
            g_sliceScanned = 0;
            g_turnStartNs = monotonicNs();
            m_start = threadCpuUs();
        }
    }
    ~SliceMeter()
    {
        if (--g_sliceDepth != 0)
            return;
        // The thread ran no longer than the monotonic clock went on (its
        // start's reading may be that much older): a turn shorter than the
        // longest so far leaves the clock unread.
        const qint64 wallUs = (monotonicNs() - g_turnStartNs + kCpuReadingReuseNs) / 1000;
        if (wallUs >= g_longestCpuUs.loadRelaxed())
            raiseTo<qint64>(g_longestCpuUs, threadCpuUs() - m_start);
        raiseTo<qint64>(g_mostBytes, g_sliceBytes);
        raiseTo<int>(g_mostUnits, g_sliceUnits);
        raiseTo<int>(g_mostScanned, g_sliceScanned);
        g_slices.fetchAndAddRelaxed(1);
    }
    SliceMeter(const SliceMeter &) = delete;
    SliceMeter &operator=(const SliceMeter &) = delete;

private:
    qint64 m_start = 0;
};
}

bool SStreamGuard::turnSpent()
{
    // Outside a turn (no meter) nothing is cut short.
    return g_sliceDepth > 0 && monotonicNs() - g_turnStartNs >= g_turnBudgetUs.load(std::memory_order_relaxed) * 1000;
}

void SStreamGuard::setTurnBudget(qint64 us)
{
    g_turnBudgetUs.store(us < 0 ? kTurnBudgetUs : us, std::memory_order_relaxed);
}

SStreamGuard::SliceFigures SStreamGuard::sliceFigures()
{
    SliceFigures f;
    f.longestCpuUs = g_longestCpuUs.loadRelaxed();
    f.mostBytes = g_mostBytes.loadRelaxed();
    f.mostUnits = g_mostUnits.loadRelaxed();
    f.mostScanned = g_mostScanned.loadRelaxed();
    f.slices = g_slices.loadRelaxed();
    f.largestParsedOnLoop = g_largestParsedOnLoop.loadRelaxed();
    f.parsedAside = g_parsedAside.loadRelaxed();
    return f;
}

void SStreamGuard::noteParsed(qint64 bytes, bool onLoop)
{
    if (onLoop)
        raiseTo<qint64>(g_largestParsedOnLoop, bytes);
    else
        g_parsedAside.fetchAndAddRelaxed(1);
}

void SStreamGuard::resetSliceFigures()
{
    g_longestCpuUs.storeRelaxed(0);
    g_mostBytes.storeRelaxed(0);
    g_mostUnits.storeRelaxed(0);
    g_mostScanned.storeRelaxed(0);
    g_slices.storeRelaxed(0);
    g_largestParsedOnLoop.storeRelaxed(0);
    g_parsedAside.storeRelaxed(0);
}

namespace {
std::atomic<SStreamGuard::StoresReader> g_storesReader{nullptr};
}

void SStreamGuard::setStoresReader(StoresReader reader)
{
    g_storesReader.store(reader);
}

void SStreamGuard::waitForParses()
{
    ParseThreads::instance().dropWaitingParses();
}

SStreamGuard::Dispatch SStreamGuard::dispatching()
{
    return g_dispatching;
}

QString SStreamGuard::addressedTo(const QDomElement &stanza)
{
    if (!g_dispatching.element.isNull() && g_dispatching.element == stanza)
        return g_dispatching.to;
    return stanza.attribute(QStringLiteral("to"));
}

SStreamGuard::DispatchScope::DispatchScope(const Dispatch &dispatch) : m_previous(g_dispatching)
{
    g_dispatching = dispatch;
}

SStreamGuard::DispatchScope::~DispatchScope()
{
    g_dispatching = m_previous;
}

SStreamGuard::SStreamGuard(QXmppStream *stream, QSslSocket *socket, const Limits &limits)
    : QObject(stream), m_stream(stream), m_key(QStringLiteral("#") + QString::number(++g_lastSerial)),
      m_socket(socket), m_limits(limits.effective()), m_scanner(m_limits),
      m_peer(socket->peerAddress().toString())
{
    // The scanner only finds the elements; each is parsed as it is handed
    // on (see handOn), within the turn's bound.
    m_scanner.parseUpTo(0);
    // Until login, each element may take the small limit only: the login
    // steps (STARTTLS, the login, a response to a challenge, the headers,
    // the bind) are far below it.
    m_scanner.setLimit(m_limits.bytesBeforeLogin);
    connect(socket, &QIODevice::readyRead, this, &SStreamGuard::onReadyRead);
}

SStreamGuard *SStreamGuard::install(QXmppStream *stream, QSslSocket *socket, const Limits &limits)
{
    // The library reads in its private slot (its only slot on readyRead),
    // connected by member pointer: cut every connection from the socket's
    // readyRead to the stream; the guard reads in its place.
    if (!QObject::disconnect(socket, &QIODevice::readyRead, stream, nullptr))
        return nullptr;
    return new SStreamGuard(stream, socket, limits);
}

SStreamGuard *SStreamGuard::guardNewStream(QXmppServer *server, QSslSocket *socket, const Limits &limits,
                                           const QString &tlsDomain)
{
    // The library made the stream the socket's parent: found without a
    // search among every stream of the server (which would make each new
    // connection cost the number of stations connected).
    QList<QXmppIncomingClient *> streams;
    if (auto *own = qobject_cast<QXmppIncomingClient *>(socket->parent()); own && own->parent() == server)
        streams << own;
    else
        streams = server->findChildren<QXmppIncomingClient *>(QString(), Qt::FindDirectChildrenOnly);
    for (int i = streams.size() - 1; i >= 0; --i) {
        QXmppIncomingClient *stream = streams.at(i);
        SStreamGuard *guard = install(stream, socket, limits);
        if (!guard)
            continue;
        if (!tlsDomain.isEmpty())
            guard->requireTls(tlsDomain);
        guard->throttleUntilLogin();
        // When the stream goes, the guard reads what its socket still
        // holds before the library lets the stream go: put the guard's
        // slot ahead of the library's.
        const bool libraryFirst = QObject::disconnect(stream, &QXmppStream::disconnected, server, nullptr);
        connect(stream, &QXmppStream::disconnected, guard, &SStreamGuard::drain);
        connect(stream, &QXmppStream::disconnected, guard,
                [server = QPointer<QXmppServer>(server), stream] { putInFrontOfServer(server, stream); });
        if (libraryFirst)
            connect(stream, SIGNAL(disconnected()), server, SLOT(_q_clientDisconnected()));
        return guard;
    }
    return nullptr;
}

void SStreamGuard::putInFrontOfServer(QXmppServer *server, QObject *stream)
{
    // One at a time: the one made for the stream before goes.
    static thread_local QMetaObject::Connection t_front;
    QObject::disconnect(t_front);
    if (server && stream)
        t_front = QObject::connect(stream, &QObject::objectNameChanged, server, [] {});
}

void SStreamGuard::giveMemoryBack()
{
    // Never on the event loop: a trim walks every heap.
    ZVMemory::giveBack();
}

SStreamGuard::~SStreamGuard()
{
    stopWaitingForPlace();
    givePlaceBack();
    endThrottle();
    m_gone->store(true);
    if (m_dropped > 0)
        qDebug().noquote() << "dropped" << m_dropped << "stanzas of a stream without login from" << m_peer
                           << "(only login steps come before a login)";
    if (m_largeSeen)
        giveMemoryBackSoon();
}

void SStreamGuard::loggedIn()
{
    m_scanner.setLimit(m_limits.bytes);
    endThrottle();
}

void SStreamGuard::setPaused(bool paused)
{
    if (paused == m_paused || !m_socket)
        return;
    m_paused = paused;
    if (!paused && m_largeInFlight) {
        // The request of the large stanza is done: its tree is gone.
        m_largeInFlight = false;
        giveMemoryBackSoon();
    }
    holdSocket();
    if (!paused)
        continueLater();
}

// While the guard reads nothing, or has a backlog to work through, the
// socket takes in at most a small buffer more and TCP holds the sender back.
void SStreamGuard::holdSocket()
{
    if (m_socket)
        m_socket->setReadBufferSize(held() || m_continuing || !m_waiting.empty() ? kPausedBuffer : 0);
}

bool SStreamGuard::held() const
{
    return m_paused || m_parsing || waitingForLogin() || m_wantsPlace || m_tlsTurn == TlsTurn::Asked;
}

bool SStreamGuard::startsTls(Unit &unit) const
{
    static const QString tls = QStringLiteral("urn:ietf:params:xml:ns:xmpp-tls");
    if (unit.kind != Unit::Stanza || !m_socket || m_socket->isEncrypted() || unit.bytes.size() > 1024
        || !unit.bytes.contains("starttls"))
        return false;
    if (!unit.parsed() && !unit.parse())
        return false; // refused as it is handed on
    return unit.element.namespaceURI() == tls && unit.element.tagName() == QLatin1String("starttls");
}

void SStreamGuard::tlsTurnCame()
{
    if (m_tlsTurn != TlsTurn::Asked)
        return;
    m_tlsTurn = TlsTurn::Granted;
    const SliceMeter meter;
    holdSocket();
    handOn();
    continueLater();
}

void SStreamGuard::onReadyRead()
{
    if (m_closed) {
        m_socket->readAll(); // the stream is closing: drop what still comes
        return;
    }
    if (held())
        return; // read again when the stream's request, parse or login check is done
    if (m_continuing)
        return; // a turn of the stream is asked for already: one a round
    const SliceMeter meter;
    serve();
}

void SStreamGuard::serve()
{
    if (!m_waiting.empty())
        handOn();
    else
        readAvailable(kReadSlice);
    continueLater();
    // Before its login a stream's answers (its features, a login step's)
    // are handed to the system in its own turn, not by the socket's write
    // event in an unthrottled one (see throttleUntilLogin).
    if (m_throttledFd >= 0 && m_socket && m_socket->bytesToWrite() > 0)
        m_socket->flush();
}

void SStreamGuard::continueLater()
{
    const bool more = !m_closed && m_stream && m_socket && !held()
        && (!m_waiting.empty() || m_socket->bytesAvailable() > 0);
    if (more && !m_continuing) {
        // After the other streams' events of this turn.
        m_continuing = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_continuing = false;
                onReadyRead();
            },
            Qt::QueuedConnection);
    }
    holdSocket();
}

void SStreamGuard::drain()
{
    // What the socket still holds is handed on, unless the library closes
    // the stream in answer to a unit being handed on (a failed login, a
    // foreign domain, the stream's end: nothing after that unit counts), or
    // the stream goes while its login is checked (it never logged in: what
    // it sent after the login has nowhere to go), or while a large stanza
    // is parsed (parsing it here would hold the event loop).
    // It is read and handed on within the usual bound: a stream that goes
    // with more than that left loses the rest.
    if (m_handingOn == 0 && !waitingForLogin() && !m_parsing && !m_closed && m_socket
        && (m_socket->bytesAvailable() > 0 || !m_waiting.empty())) {
        const SliceMeter meter;
        if (m_waiting.empty())
            readAvailable(kReadSlice);
        else
            handOn();
    }
    // Nothing reaches the stream once the library has let it go.
    m_closed = true;
    m_gone->store(true);
    m_waiting.clear();
}

namespace {
// The guards whose socket may keep its read block (see noteReadBlockKept),
// and the timer that looks at them; the application's thread only.
QVector<QPointer<SStreamGuard>> g_keepingReadBlock;
QPointer<QTimer> g_readBlockSweep;

qint64 monotonicMs()
{
    return monotonicNs() / 1000000;
}
}

void SStreamGuard::takeRead(qint64 bytes)
{
    m_socket->skip(bytes);
    // Only in clear: with TLS the bytes pass another buffer first.
    if (m_socket->mode() == QSslSocket::UnencryptedMode && m_socket->bytesAvailable() == 0)
        noteReadBlockKept();
}

void SStreamGuard::noteReadBlockKept()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        dropReadBlock();
        return;
    }
    m_readBlockSinceMs = monotonicMs();
    if (!m_keepsReadBlock) {
        m_keepsReadBlock = true;
        g_keepingReadBlock.append(this);
    }
    if (!g_readBlockSweep) {
        g_readBlockSweep = new QTimer(app);
        g_readBlockSweep->setInterval(kReadBlockIdleMs / 2);
        QObject::connect(g_readBlockSweep, &QTimer::timeout, app, &SStreamGuard::dropIdleReadBlocks);
    }
    if (!g_readBlockSweep->isActive())
        g_readBlockSweep->start();
}

void SStreamGuard::dropIdleReadBlocks()
{
    const qint64 now = monotonicMs();
    QVector<QPointer<SStreamGuard>> still;
    for (const QPointer<SStreamGuard> &guard : qAsConst(g_keepingReadBlock)) {
        if (!guard)
            continue;
        if (now - guard->m_readBlockSinceMs < kReadBlockIdleMs) {
            still.append(guard);
            continue;
        }
        guard->m_keepsReadBlock = false;
        guard->dropReadBlock();
    }
    g_keepingReadBlock.swap(still);
    if (g_keepingReadBlock.isEmpty() && g_readBlockSweep)
        g_readBlockSweep->stop();
}

void SStreamGuard::dropReadBlock()
{
    if (!m_socket || m_socket->mode() != QSslSocket::UnencryptedMode
        || m_socket->state() != QAbstractSocket::ConnectedState || m_socket->bytesAvailable() != 0)
        return;
    if (!m_plain)
        m_plain = m_socket->findChild<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    if (!m_plain || m_plain->bytesAvailable() != 0)
        return;
    // The socket's buffer hands its block over with the last bytes read in
    // one piece: a byte put back in front goes into the kept block, and
    // reading it takes the block along.
    m_plain->ungetChar(' ');
    m_plain->read(1);
}

void SStreamGuard::readAvailable(qint64 most)
{
    // What is there, up to `most`, a step at a time, until the turn's time
    // is spent or a turn's worth of elements is found; each step is read in
    // one piece of its size (readAll would take a large block first for a
    // socket). What the scanner did not take stays in the socket for a
    // later turn (a read of tiny stanzas would otherwise make thousands of
    // elements in one turn).
    qint64 taken = 0;
    int found = 0;
    bool onlySpace = true;
    while (taken < most && found < kUnitsPerSlice && !(taken > 0 && turnSpent())) {
        const QByteArray data = m_socket->peek(qMin(qMin(most - taken, kReadStep), m_socket->bytesAvailable()));
        if (data.isEmpty())
            break;
        m_scanner.stopAfterUnits(kUnitsPerSlice - found);
        const QByteArray error = m_scanner.feed(data.constData(), data.size());
        const qint64 used = error.isEmpty() ? m_scanner.consumed() : data.size();
        takeRead(used);
        taken += used;
        g_sliceBytes += used;
        if (!error.isEmpty()) {
            reject(error);
            return;
        }
        QVector<Unit> units = m_scanner.takeUnits();
        if (!units.isEmpty()) {
            found += units.size();
            g_sliceScanned += units.size();
            m_waiting.append(units);
        }
        onlySpace = onlySpace && found == 0
            && std::all_of(data.constData(), data.constData() + used, [](char c) { return isSpace(c); });
    }
    if (found > 0) {
        // Each is logged as it is handed on (see handOnOne): what a turn
        // logs is bounded like what it hands on, and what is dropped is
        // counted instead.
        handOn();
    } else if (taken > 0 && onlySpace && m_scanner.betweenElements() && m_waiting.empty()) {
        // Whitespace between stanzas: a keep-alive, which the library
        // takes as activity of the stream.
        Q_EMIT m_stream->logMessage(QXmppLogger::ReceivedMessage, QString());
        (m_stream.data()->*(&StreamAccess::handleStanza))(QDomElement());
    }
}

void SStreamGuard::handOn(int most)
{
    int handed = 0;
    while (!m_waiting.empty() && !m_closed && m_stream && !waitingForLogin() && !m_parsing && handed < most
           && !(handed > 0 && turnSpent())) {
        if (m_tlsTurn != TlsTurn::Granted && startsTls(m_waiting.front())) {
            // The handshake's start (its context, its keys) waits for a
            // turn among the handshakes of every peer.
            if (m_tlsTurn == TlsTurn::Asked)
                return;
            m_tlsTurn = TlsTurn::Asked;
            const QPointer<SStreamGuard> self(this);
            if (SEpollDispatcher::runThrottled(this, m_peer, [self] {
                    if (self)
                        self->tlsTurnCame();
                })) {
                holdSocket();
                return;
            }
            m_tlsTurn = TlsTurn::Granted; // no shared turns: at once
        }
        if (!m_authenticated && !countBeforeLogin(m_waiting.front()))
            return;
        if (!m_waiting.front().parsed()) {
            if (m_waiting.front().bytes.size() > m_parseInline) {
                parseFirstWaiting();
                return;
            }
            noteParsed(m_waiting.front().bytes.size(), true);
            if (!m_waiting.front().parse()) {
                m_waiting.clear();
                reject("not-well-formed");
                return;
            }
        }
        ++handed;
        ++g_sliceUnits;
        // Off the queue first: handing a unit on may take this function in
        // again (a stream that closes drains its socket).
        Unit unit = std::move(m_waiting.front());
        m_waiting.pop_front();
        const bool large = unit.bytes.size() > kParseInline;
        ++m_handingOn;
        const bool more = handOnOne(unit);
        --m_handingOn;
        if (!more)
            m_waiting.clear();
        if (large) {
            // Its tree goes with the unit, or with the request it started.
            unit = Unit{};
            m_largeSeen = true;
            if (m_paused)
                m_largeInFlight = true;
            else
                giveMemoryBackSoon();
        }
    }
    if (m_closed || !m_stream)
        m_waiting.clear();
}

bool SStreamGuard::handOnOne(const Unit &unit)
{
    static const QString sasl = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");
    static const QString tls = QStringLiteral("urn:ietf:params:xml:ns:xmpp-tls");
    auto logReceived = [&] {
        ZVLog::logReceived(forLog(unit), unit.kind == Unit::Stanza && carriesCardRows(unit.element));
    };
    switch (unit.kind) {
    case Unit::Header:
        logReceived();
        if (tlsPending() && unit.element.attribute(QStringLiteral("to")) == m_domain) {
            offerOnlyTls();
            return true;
        }
        answerHeader(unit.element);
        return true;
    case Unit::Stanza: {
        const QString ns = unit.element.namespaceURI();
        const bool loginStep = ns == sasl || (ns == tls && unit.element.tagName() == QLatin1String("starttls"));
        if (!m_authenticated && !loginStep) {
            // Not a login step: nothing of a stream without login goes on.
            ++m_dropped;
            return true;
        }
        logReceived();
        if (tlsPending() && ns == sasl) {
            refuseWithoutTls();
            return false;
        }
        if (isStreamManagement(unit.element))
            return true;
        if (!loginStepInOrder(unit.element))
            return !m_closed;
        const bool starttls = ns == tls && unit.element.tagName() == QLatin1String("starttls");
        if (starttls && m_socket && !m_socket->isEncrypted()) {
            // What came in clear behind STARTTLS is no part of the stream
            // that goes on encrypted, nor of its handshake: dropped before
            // the library starts the handshake, which would take it in at
            // once, outside the event loop's share of handshake steps.
            m_socket->readAll();
        }
        {
            const DispatchScope scope({m_key, m_stream, unit.element, unit.stores, unit.storesKnown, unit.tree,
                                       unit.element.attribute(QStringLiteral("to"))});
            (m_stream.data()->*(&StreamAccess::handleStanza))(unit.element);
        }
        if (!m_stream)
            return false;
        if (ns == sasl) {
            checkAuthenticated();
            watchLoginCheck();
        } else if (starttls) {
            m_tlsTurn = TlsTurn::None;
            // What came after STARTTLS in clear is no part of the stream
            // that goes on encrypted.
            m_scanner.dropPartial();
            if (m_socket)
                m_socket->readAll();
            throttleHandshake();
            return false;
        }
        return true;
    }
    case Unit::End:
        logReceived();
        m_stream->disconnectFromHost();
        return false; // nothing follows a stream's end
    }
    return true;
}

void SStreamGuard::parseFirstWaiting()
{
    m_parsing = true;
    m_largeSeen = true;
    holdSocket();
    Unit unit = m_waiting.front();
    QPointer<SStreamGuard> self(this);
    QCoreApplication *app = QCoreApplication::instance();
    ParseThreads::instance().parse([unit, self, app, gone = m_gone](int lane) mutable {
        if (gone->load()) {
            // The stream went while the stanza waited: nothing to parse it for.
            unit = Unit{};
            return;
        }
        auto tree = std::make_shared<ParsedTree>();
        tree->lane = lane;
        noteParsed(unit.bytes.size(), false);
        const bool ok = unit.parse();
        // The stores it names are read here, off the event loop (a request
        // of many rows walks them all).
        const StoresReader readStores = g_storesReader.load();
        const bool storesKnown = ok && readStores;
        const QStringList stores = storesKnown ? readStores(unit.element) : QStringList();
        tree->document = unit.document;
        tree->element = unit.element;
        unit = Unit{};
        // Back on the event loop; a guard gone meanwhile took its stream
        // along, and the tree goes back here.
        QMetaObject::invokeMethod(
            app,
            [self, ok, tree, stores, storesKnown]() mutable {
                if (self)
                    self->onParsed(ok, tree, stores, storesKnown);
                tree.reset();
            },
            Qt::QueuedConnection);
    });
}

void SStreamGuard::onParsed(bool ok, const std::shared_ptr<const void> &tree, const QStringList &stores,
                            bool storesKnown)
{
    const SliceMeter meter;
    m_parsing = false;
    holdSocket();
    if (m_closed || m_waiting.empty())
        return;
    if (!ok) {
        m_waiting.clear();
        reject("not-well-formed");
        return;
    }
    Unit &first = m_waiting.front();
    const auto *parsed = static_cast<const ParsedTree *>(tree.get());
    first.document = parsed->document;
    first.element = parsed->element;
    first.tree = tree;
    first.namespaces.clear();
    first.stores = stores;
    first.storesKnown = storesKnown;
    handOn();
    continueLater();
}

// The library takes a login and a bind at any point of a stream, and keeps
// its routing by the stream's address as it was when the stream was bound:
// a stream bound once and then logged in or bound again would leave the
// library an entry of a stream that is gone. And a bind without login would
// make a stream that never logged in count as one that did.
bool SStreamGuard::loginStepInOrder(const QDomElement &stanza)
{
    static const QString sasl = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");
    auto *client = qobject_cast<QXmppIncomingClient *>(m_stream.data());
    const QString jid = client ? client->jid() : QString();
    if (stanza.namespaceURI() == sasl) {
        if (jid.isEmpty())
            return true;
        qDebug() << "a login on a stream that logged in already:" << jid;
        reject("policy-violation");
        return false;
    }
    if (stanza.tagName() != QLatin1String("iq") || stanza.attribute(QStringLiteral("type")) != QLatin1String("set")
        || !QXmppBindIq::isBindIq(stanza))
        return true;
    if (jid.isEmpty()) {
        qDebug() << "dropped a bind of a stream without login";
        return false;
    }
    if (jid.contains(QLatin1Char('/'))) {
        // One resource per stream.
        QXmppIq refusal(QXmppIq::Error);
        refusal.setId(stanza.attribute(QStringLiteral("id")));
        refusal.setError(QXmppStanza::Error(QXmppStanza::Error::Cancel, QXmppStanza::Error::NotAllowed));
        m_stream->sendPacket(refusal);
        return false;
    }
    return true;
}

bool SStreamGuard::waitingForLogin() const
{
    if (m_loginCheck && !m_loginCheck->isFinished())
        return true;
    return !m_authenticated && m_client && m_client->refusalWaits();
}

void SStreamGuard::setLoginPace(SLoginPace *pace)
{
    auto *client = qobject_cast<SClientStream *>(m_stream.data());
    if (!pace || !client || !m_socket)
        return;
    m_pace = pace;
    m_client = client;
    m_paceAddress = SLoginPace::addressKey(m_socket->peerAddress());
    client->setLoginAnswered([this](bool refused) { return loginAnswered(refused); });
    connect(client, &SClientStream::refusalSent, this, [this] {
        const SliceMeter meter;
        handOn();
        continueLater();
    });
}

void SStreamGuard::admitLoginCheck(const QString &account, std::function<void(std::function<void()>)> start)
{
    // The stream whose login step is handed on now (the library asks for
    // the check as it takes the step).
    QXmppStream *stream = dispatching().stream;
    auto *guard = stream ? stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!guard) {
        start(nullptr);
        return;
    }
    guard->admitCheck(account, std::move(start));
}

void SStreamGuard::admitCheck(const QString &account, std::function<void(std::function<void()>)> start)
{
    if (!m_pace || m_authenticated) {
        start(nullptr);
        return;
    }
    // A name of no account has no password to guess: its check gives its
    // place back as soon as it is answered (its refusal still waits), so a
    // crowd guessing made-up names holds no place a till needs.
    m_noAccount = false;
    const QPointer<SStreamGuard> self(this);
    auto noAccount = [self] {
        if (self)
            self->m_noAccount = true;
    };
    const QString key = SLoginPace::accountKey(account);
    // (The stream's last check gave its place back as it was answered.)
    givePlaceBack();
    stopWaitingForPlace();
    if (m_pace->take(m_paceAddress, key)) {
        m_place = true;
        m_placeAccount = key;
        start(noAccount);
        return;
    }
    // The stream hands nothing more on meanwhile: its check is not answered.
    m_wantsPlace = true;
    m_placeAccount = key;
    m_pace->whenFree(m_paceAddress, key, m_client ? m_client->refusedLogins() : 0, this, [this, noAccount, start = std::move(start)] {
        // The pace took the place for the check.
        m_wantsPlace = false;
        m_place = true;
        const SliceMeter meter;
        start(noAccount);
    });
}

void SStreamGuard::stopWaitingForPlace()
{
    if (!m_wantsPlace)
        return;
    m_wantsPlace = false;
    if (m_pace)
        m_pace->stopWaiting(m_paceAddress, m_placeAccount, this);
}

int SStreamGuard::loginAnswered(bool refused)
{
    if (!m_pace)
        return 0;
    // Answered while it waited for its place (the server stops): it takes
    // none now.
    stopWaitingForPlace();
    // Otherwise than by a refusal: its place goes back as the check's
    // answer is done with (see watchLoginCheck).
    if (!refused)
        return 0;
    if (m_noAccount) {
        // Nothing to guess: the place goes back now.
        m_noAccount = false;
        givePlaceBack();
    }
    const bool placeTaken = m_place;
    m_place = false;
    return m_pace->refused(m_paceAddress, m_placeAccount, placeTaken);
}

void SStreamGuard::givePlaceBack()
{
    if (!m_place)
        return;
    m_place = false;
    if (m_pace)
        m_pace->release(m_paceAddress, m_placeAccount);
}

// The library asks the password checker on a login step and goes on with
// the login when the checker's reply is finished: the units after the step
// wait until then.
void SStreamGuard::watchLoginCheck()
{
    for (QXmppPasswordReply *reply :
         m_stream->findChildren<QXmppPasswordReply *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (reply->isFinished() || reply == m_loginCheck)
            continue;
        m_loginCheck = reply;
        // The place is the check's alone: it goes back as the check is
        // answered, right after the library's own handling of the answer
        // (connected before this). A refusal has let go of it there (its
        // place goes back once the refusal's wait is over); a right password
        // gives it back now, whatever the exchange does after: DIGEST-MD5's
        // proof waits for the client's last step, which costs no place.
        connect(reply, &QXmppPasswordReply::finished, this, &SStreamGuard::givePlaceBack);
        // Queued: after the library's own handling of the answer.
        connect(reply, &QXmppPasswordReply::finished, this, &SStreamGuard::onLoginChecked, Qt::QueuedConnection);
        holdSocket();
        return;
    }
}

void SStreamGuard::onLoginChecked()
{
    if (waitingForLogin())
        return;
    m_loginCheck = nullptr;
    checkAuthenticated();
    const SliceMeter meter;
    handOn();
    continueLater();
}

void SStreamGuard::checkAuthenticated()
{
    if (m_authenticated)
        return;
    auto *client = qobject_cast<QXmppIncomingClient *>(m_stream.data());
    if (!client || client->jid().isEmpty())
        return;
    m_authenticated = true;
    Q_EMIT authenticatedNow();
}

bool SStreamGuard::countBeforeLogin(const Unit &unit)
{
    ++m_beforeLogin;
    m_bytesBeforeLogin += unit.bytes.size();
    if (m_beforeLogin <= kStanzasBeforeLogin && m_bytesBeforeLogin <= kBytesBeforeLogin)
        return true;
    qDebug().noquote() << "a stream without login sent more than" << kStanzasBeforeLogin << "elements or"
                       << kBytesBeforeLogin << "bytes";
    m_waiting.clear();
    reject("policy-violation");
    return false;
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

// A handshake's step (above all the first, which signs with the server's
// key) costs the event loop more than anything else a stream sends: its
// reads take their turns with the other handshakes', a few a turn, the
// peers' addresses in turn (see SEpollDispatcher::throttleReads), until
// the socket is encrypted or gone.
// Each new connection costs the event loop its stream's objects, its
// header and features, its login steps and its end: a crowd of clients
// that connect, read the features and go, again and again, made turns of
// tens of milliseconds. Until it has logged in, a stream's reads (its end
// included) take their turns like a handshake's, its peer's address their
// group; once logged in it is served as any station. A handshake within
// (STARTTLS) stays in the same turns.
void SStreamGuard::throttleUntilLogin()
{
    if (!m_socket || m_throttledFd >= 0)
        return;
    m_throttledFd = int(m_socket->socketDescriptor());
    if (m_throttledFd < 0)
        return;
    SEpollDispatcher::throttleReads(m_throttledFd, m_peer);
    // Right as the handle is closed, before its number can be another's.
    connect(m_socket, &QAbstractSocket::disconnected, this, &SStreamGuard::endThrottle);
}

void SStreamGuard::throttleHandshake()
{
    if (!m_socket || m_socket->isEncrypted() || m_socket->mode() != QSslSocket::SslServerMode || m_throttledFd >= 0)
        return;
    m_throttledFd = int(m_socket->socketDescriptor());
    if (m_throttledFd < 0)
        return;
    SEpollDispatcher::throttleReads(m_throttledFd, m_peer);
    // Both come right as the handshake ends or the handle is closed, before
    // its number can be another socket's.
    connect(m_socket, &QSslSocket::encrypted, this, &SStreamGuard::endThrottle);
    connect(m_socket, &QAbstractSocket::disconnected, this, &SStreamGuard::endThrottle);
}

void SStreamGuard::endThrottle()
{
    if (m_throttledFd < 0)
        return;
    SEpollDispatcher::unthrottleReads(m_throttledFd);
    m_throttledFd = -1;
    if (m_socket) {
        disconnect(m_socket, &QSslSocket::encrypted, this, &SStreamGuard::endThrottle);
        disconnect(m_socket, &QAbstractSocket::disconnected, this, &SStreamGuard::endThrottle);
    }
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

// The library's answer to a stream header, but with every feature set
// here: the library leaves its roster-versioning flag unset, so its
// features offered versioning, which this server does not do, in some
// streams and not in others. The header, the refusal of another domain and
// the features offered are the library's otherwise.
void SStreamGuard::answerHeader(const QDomElement &header)
{
    auto *client = qobject_cast<QXmppIncomingClient *>(m_stream.data());
    auto *server = client ? qobject_cast<QXmppServer *>(client->parent()) : nullptr;
    if (!server) {
        (m_stream.data()->*(&StreamAccess::handleStream))(header);
        return;
    }
    const QString domain = server->domain();
    const QByteArray id = QXmppUtils::generateStanzaHash().toUtf8();
    m_stream->sendData("<?xml version='1.0'?><stream:stream xmlns=\"jabber:client\" "
                       "xmlns:stream=\"http://etherx.jabber.org/streams\" id=\""
                       + id + "\" from=\"" + domain.toHtmlEscaped().toUtf8() + "\" version=\"1.0\" xml:lang=\"en\">");
    const QString to = header.attribute(QStringLiteral("to"));
    if (to != domain) {
        m_stream->sendData("<stream:error><host-unknown xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/>"
                           "<text xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\">This server does not serve "
                           + to.toHtmlEscaped().toUtf8() + "</text></stream:error>");
        m_stream->disconnectFromHost();
        return;
    }
    QXmppStreamFeatures features;
    features.setBindMode(QXmppStreamFeatures::Disabled);
    features.setSessionMode(QXmppStreamFeatures::Disabled);
    features.setNonSaslAuthMode(QXmppStreamFeatures::Disabled);
    features.setTlsMode(QXmppStreamFeatures::Disabled);
    features.setStreamManagementMode(QXmppStreamFeatures::Disabled);
    features.setClientStateIndicationMode(QXmppStreamFeatures::Disabled);
    features.setRegisterMode(QXmppStreamFeatures::Disabled);
    features.setPreApprovedSubscriptionsSupported(false);
    features.setRosterVersioningSupported(false);
    if (m_socket && !m_socket->isEncrypted() && !m_socket->localCertificate().isNull()
        && !m_socket->privateKey().isNull())
        features.setTlsMode(QXmppStreamFeatures::Enabled);
    if (!client->jid().isEmpty()) {
        features.setBindMode(QXmppStreamFeatures::Required);
        features.setSessionMode(QXmppStreamFeatures::Enabled);
    } else if (QXmppPasswordChecker *checker = server->passwordChecker()) {
        QStringList mechanisms{QStringLiteral("PLAIN")};
        if (checker->hasGetPassword())
            mechanisms << QStringLiteral("DIGEST-MD5");
        features.setAuthMechanisms(mechanisms);
    }
    m_stream->sendPacket(features);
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
