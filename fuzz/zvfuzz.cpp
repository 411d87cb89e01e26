// Fuzz target over what reads outside input before any handler: the stream
// input guard's scanner, the stanza and row readers, and the guard on
// station-written SQL. The first byte of an input picks the reader:
//   's' stream bytes (split in two reads at the second byte's value),
//   'x' a stanza, 'q' an SQL statement, 'c' an SQL clause;
// any other first byte picks one by its value. See fuzz/run.sh.
#include <QCoreApplication>
#include <QDomDocument>
#include <QRegularExpression>
#include <QXmlStreamWriter>

#include "protocol/zvbaseiq.h"
#include "protocol/zventityiq.h"
#include "protocol/zvutils.h"
#include "server/sqlguard.h"
#include "server/sstreamguard.h"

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

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return 0;
    const char *data = reinterpret_cast<const char *>(bytes);
    char pick = data[0];
    if (pick != 's' && pick != 'x' && pick != 'q' && pick != 'c')
        pick = "sxqc"[uchar(pick) % 4];
    switch (pick) {
    case 's': scan(data + 1, size - 1); break;
    case 'x': readStanza(data + 1, size - 1); break;
    case 'q': checkSql(data + 1, size - 1, SqlGuardRule::Statement); break;
    case 'c': checkSql(data + 1, size - 1, SqlGuardRule::Clause); break;
    }
    return 0;
}
