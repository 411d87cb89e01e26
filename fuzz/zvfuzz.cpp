// Fuzz target over what reads outside input before any handler: the stream
// input guard's scanner, whole client streams, the stanza and row readers,
// and the guard on station-written SQL. The first byte of an input picks the
// reader:
//   's' stream bytes (split in two reads at the second byte's value),
//   'w' a whole client stream (see wholeStream below),
//   'x' a stanza, 'q' an SQL statement, 'c' an SQL clause;
// any other first byte picks one by its value. See fuzz/run.sh.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDomDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QThread>
#include <QXmlStreamWriter>

#include <QXmppIncomingClient.h>
#include <QXmppIq.h>
#include <QXmppPasswordChecker.h>
#include <QXmppServer.h>
#include <QXmppServerExtension.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/zvbaseiq.h"
#include "protocol/zventityiq.h"
#include "protocol/zvutils.h"
#include "streams/slogingate.h"
#include "stationsql/sqlguard.h"
#include "streams/sstreamguard.h"

namespace {
void scan(const char *data, size_t size)
{
    if (size == 0)
        return;
    const size_t split = size > 1 ? size_t(uchar(data[0])) % size : 0;
    SStreamGuard::Scanner scanner(4096);
    const QByteArray error = scanner.feed(data + 1, qint64(split));
    if (error.isEmpty())
        scanner.feed(data + 1 + split, qint64(size - 1 - split));
}

const ZVStanzaDesc &desc()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvorder"),
                                {{QStringLiteral("order_id")},
                                 {QStringLiteral("price"), ZVFieldType::Double},
                                 {QStringLiteral("count"), ZVFieldType::Int},
                                 {QStringLiteral("open"), ZVFieldType::Bool},
                                 {QStringLiteral("created_on"), ZVFieldType::DateTime, QString(), true}},
                                {{QStringLiteral("store")}, {QStringLiteral("day"), ZVFieldType::DateTime}}};
    return d;
}

QByteArray write(const QXmppIq &iq)
{
    QByteArray out;
    QXmlStreamWriter writer(&out);
    iq.toXml(&writer);
    return out;
}

void readStanza(const char *data, size_t size)
{
    // Only what the stream guard lets through reaches the readers: it
    // refuses a stanza that is not well-formed (a control character or NUL
    // included), which the document parser below would take leniently.
    SStreamGuard::Scanner guard(1024 * 1024);
    static const QByteArray header("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
    if (!guard.feed(header.constData(), header.size()).isEmpty() || !guard.feed(data, qint64(size)).isEmpty()
        || guard.completed() != 1)
        return;
    QDomDocument doc;
    if (!doc.setContent(QByteArray::fromRawData(data, int(size)), true))
        return;
    const QDomElement element = doc.documentElement();
    ZVBaseIq rows;
    rows.parse(element);
    write(rows);
    ZVEntityIq typed(&desc());
    typed.parse(element);
    // What the server writes back must read back the same.
    const QByteArray once = write(typed);
    QDomDocument again;
    if (!again.setContent(once, true))
        abort();
    ZVEntityIq reread(&desc());
    reread.parse(again.documentElement());
    if (write(reread) != once)
        abort();
    for (const QString &attr : element.attributes().contains(QStringLiteral("created_on"))
             ? QStringList{element.attribute(QStringLiteral("created_on"))}
             : QStringList())
        ZVUtils::stringToDate(attr);
}

// The text with its string literals emptied and the quotes of quoted
// identifiers dropped (what a call or a column name could hide in).
QString outsideLiterals(const QString &text)
{
    QString out;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\'') && c != QLatin1Char('"') && c != QLatin1Char('`')) {
            out += c;
            continue;
        }
        int j = i + 1;
        QString inside;
        for (; j < n; ++j) {
            const QChar d = text.at(j);
            if (d == QLatin1Char('\\') && c != QLatin1Char('`') && j + 1 < n) {
                ++j;
                continue;
            }
            if (d == c) {
                if (j + 1 < n && text.at(j + 1) == c) {
                    ++j;
                    inside += d;
                    continue;
                }
                break;
            }
            inside += d;
        }
        // A quoted identifier is a name: only the name itself counts.
        if (c != QLatin1Char('`'))
            out += QStringLiteral("''");
        else if (inside.compare(QLatin1String("card_number"), Qt::CaseInsensitive) == 0)
            out += QStringLiteral(" card_number ");
        else
            out += QStringLiteral(" name ");
        i = j;
    }
    return out;
}

void checkSql(const char *data, size_t size, SqlGuardRule::Mode mode)
{
    SqlGuardRule rule;
    rule.mode = mode;
    rule.tables = QStringList{QStringLiteral("order_tb"), QStringLiteral("order_detail_tb")};
    rule.secretColumns = QStringList{QStringLiteral("card_number")};
    const QString text = QString::fromUtf8(data, int(size));
    const QString why = SqlGuard::check(text, rule);
    // Whatever passes calls none of the refused functions, names no secret
    // column and touches no variable (MariaDB takes blanks, including
    // vertical tab and form feed, between a function's name and its "(").
    // Word boundaries follow Unicode letters and digits, as names do: a
    // letter such as U+0779 right after "card_number" makes another name, and
    // so does "$", which names may hold.
    if (why.isEmpty()) {
        static const QRegularExpression refused(
            QStringLiteral("\\b(sleep|benchmark|load_file|aes_decrypt)[ \\t\\n\\r\\x0b\\x0c]*\\(|@|\\binto\\b|(?<![\\w$])card_number(?![\\w$])"),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
        const QString outside = outsideLiterals(text);
        if (refused.match(outside).hasMatch())
            abort();
    }
}
}


// A whole client stream over the real stream code: a socket (one end of a
// socket pair; the fuzzer writes the other), the XMPP library's server and
// incoming-client stream as the server's listener makes them, the input
// guard as the server puts it on, the login gate first in the dispatch,
// and a password checker that answers later, as the server's does (from
// the event loop, a few turns after the question). The account "a" has the
// password "b".
//
// Input: a flags byte, then the writes, separated by the byte 0x01:
//   bit 0     login only over TLS
//   bits 1-3  event-loop turns after each write (0-7)
//   bits 4-5  turns before a password check is answered (0-3)
namespace whole {
const QString kDomain = QStringLiteral("acc.test");

int g_answerAfter = 0;

class LaterChecker : public QXmppPasswordChecker
{
public:
    struct Pending
    {
        QPointer<QXmppPasswordReply> reply;
        int turns;
    };
    QList<Pending> pending;

    QXmppPasswordReply *checkPassword(const QXmppPasswordRequest &request) override
    {
        auto *reply = new QXmppPasswordReply;
        if (request.username() != QLatin1String("a") || request.password() != QLatin1String("b"))
            reply->setError(QXmppPasswordReply::AuthorizationError);
        pending.append({reply, g_answerAfter});
        return reply;
    }
    QXmppPasswordReply *getDigest(const QXmppPasswordRequest &request) override
    {
        auto *reply = new QXmppPasswordReply;
        if (request.username() != QLatin1String("a"))
            reply->setError(QXmppPasswordReply::AuthorizationError);
        else
            reply->setDigest(QCryptographicHash::hash("a:" + request.domain().toUtf8() + ":b", QCryptographicHash::Md5));
        pending.append({reply, g_answerAfter});
        return reply;
    }
    bool hasGetPassword() const override { return true; }

    // One turn of the event loop has passed.
    void turn()
    {
        for (int i = 0; i < pending.size();) {
            if (!pending[i].reply) {
                pending.removeAt(i);
            } else if (pending[i].turns-- <= 0) {
                QPointer<QXmppPasswordReply> reply = pending.takeAt(i).reply;
                reply->finish();
            } else {
                ++i;
            }
        }
    }
};

// Answers every iq of a logged-in sender (what passes the gate) with a
// result, through the library's routing.
class Echo : public QXmppServerExtension
{
public:
    bool handleStanza(const QDomElement &stanza) override
    {
        if (stanza.tagName() != QLatin1String("iq"))
            return false;
        const QString type = stanza.attribute(QStringLiteral("type"));
        if (type != QLatin1String("get") && type != QLatin1String("set"))
            return false;
        QXmppIq result(QXmppIq::Result);
        result.setId(stanza.attribute(QStringLiteral("id")));
        result.setTo(stanza.attribute(QStringLiteral("from")));
        server()->sendPacket(result);
        return true;
    }
};

struct World
{
    QXmppServer server;
    LaterChecker checker;
    SLoginGate gate;
    Echo echo;
    World()
    {
        server.setDomain(kDomain);
        server.setPasswordChecker(&checker);
        server.addExtension(&gate);
        server.addExtension(&echo);
    }
};

World &world()
{
    static World *w = new World; // lives to the end of the process
    return *w;
}

// Reads what the server wrote, so that it never waits for the peer.
void drainPeer(int fd)
{
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

void turn(int peer)
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    world().checker.turn();
    drainPeer(peer);
}

void wholeStream(const char *data, size_t size)
{
    if (size == 0)
        return;
    const uchar flags = uchar(data[0]);
    const bool tls = flags & 1;
    const int turns = (flags >> 1) & 7;
    g_answerAfter = (flags >> 4) & 3;
    World &w = world();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(fds[0]))
        abort();
    // What the server's listener does with a new connection: the library
    // makes the stream, then the server guards it.
    QMetaObject::invokeMethod(&w.server, "_q_clientConnection", Qt::DirectConnection, Q_ARG(QSslSocket *, socket));
    SStreamGuard::Limits limits;
    limits.bytes = 64 * 1024;
    limits.elements = 512;
    limits.attributes = 16;
    SStreamGuard *guard = SStreamGuard::guardNewStream(&w.server, socket, limits, tls ? kDomain : QString());
    if (!guard)
        abort();
    // Larger stanzas go to a parse thread, as large ones do in the server.
    guard->setParseInline(256);

    const QByteArray input = QByteArray::fromRawData(data + 1, int(size - 1));
    for (const QByteArray &chunk : input.split('\x01')) {
        qint64 sent = 0;
        for (int tries = 0; sent < chunk.size() && tries < 64; ++tries) {
            const ssize_t n = ::write(fds[1], chunk.constData() + sent, size_t(chunk.size() - sent));
            if (n > 0)
                sent += n;
            turn(fds[1]);
        }
        for (int i = 0; i < turns; ++i)
            turn(fds[1]);
    }
    // Let every login check be answered and every parse end, then the
    // client goes.
    for (int i = 0; i < 6; ++i) {
        QThread::usleep(200);
        turn(fds[1]);
    }
    ::close(fds[1]);
    for (int i = 0; i < 4; ++i)
        turn(fds[1]);
    // The stream is gone with its connection.
    if (!w.server.findChildren<QXmppIncomingClient *>(QString(), Qt::FindDirectChildrenOnly).isEmpty()) {
        fprintf(stderr, "a client stream outlived its connection\n");
        abort();
    }
    w.checker.pending.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace whole

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    // The guard's and the library's warnings about bad input would drown
    // the fuzzer's own lines.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtFatalMsg) {
            fprintf(stderr, "%s\n", qPrintable(text));
            abort();
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return 0;
    const char *data = reinterpret_cast<const char *>(bytes);
    char pick = data[0];
    if (pick != 's' && pick != 'w' && pick != 'x' && pick != 'q' && pick != 'c')
        pick = "swxqc"[uchar(pick) % 5];
    switch (pick) {
    case 's': scan(data + 1, size - 1); break;
    case 'w': whole::wholeStream(data + 1, size - 1); break;
    case 'x': readStanza(data + 1, size - 1); break;
    case 'q': checkSql(data + 1, size - 1, SqlGuardRule::Statement); break;
    case 'c': checkSql(data + 1, size - 1, SqlGuardRule::Clause); break;
    }
    return 0;
}
