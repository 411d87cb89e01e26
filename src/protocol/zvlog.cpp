#include "protocol/zvlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QVector>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <thread>

#include <QXmppLogger.h>

#include "protocol/zvclock.h"
#include "protocol/zvutils.h"

namespace {

// Whether warnings and notices are also written to standard error.
std::atomic<bool> g_terminalEcho{false};

struct MaskPatterns;
const MaskPatterns &patterns();

// One line as its writer hands it in: formatted, masked and written later,
// on the log's writer thread.
struct PendingLine
{
    QXmppLogger::MessageType type;
    QString text;
    // A message of the Qt message handler: its level and place, added to the
    // text on the writer thread.
    const char *level = nullptr;
    // The line's label in place of the type's ("ERROR" for a critical message).
    const char *label = nullptr;
    QByteArray contextFile;
    QByteArray contextFunction;
    int contextLine = 0;
    // A line of the XMPP library: quotes escaped as &quot; are unescaped, so
    // the masking recognises a secret member of JSON text in a stream's JID.
    bool libraryLine = false;
    // A stanza whose parsed form holds payment or card-transaction rows:
    // the card holder's details are masked whatever its text says.
    bool cardRows = false;
    // The text still in UTF-8, in up to three pieces (a stanza as sent, a
    // copy with its addressee between two parts): joined and decoded on the
    // writer thread.
    QByteArray utf8[3];
    int pieces = 0;
    // Of a line longer than an excerpt (see cutToWindow): its size in bytes;
    // the text holds only its start.
    qint64 fullBytes = 0;
    // What it holds while it waits, as the queue's bound counts it.
    qint64 weight = 0;
    qint64 stampMSecs = 0;
    QString filePath;
};

// A line longer than an excerpt is masked in a window of this many bytes
// from its start (a secret that begins in the excerpt ends in the window),
// and the masked text is cut to the excerpt.
constexpr int kMaskWindow = 2 * ZVLog::kExcerptBytes;
// What a waiting line holds besides its text.
constexpr qint64 kLineOverhead = 128;

// The writer gathers lines this long before it writes them, or until this
// many are waiting.
constexpr int kGatherMs = 20;
constexpr int kBatchLines = 1024;

struct LogState
{
    QMutex lock; // guards everything below but the writer's own members
    QString path;
    bool pathSet = false;
    QString prefix = QStringLiteral("Global_Log");
    QTimer *timer = nullptr;
    QXmppLogger *logger = nullptr;
    QString filePath;
    bool fileMode = false;
    qint64 maxFileBytes = ZVLog::kDefaultMaxFileBytes;
    int filesKept = ZVLog::kDefaultFilesKept;

    // The queue between the threads that log and the writer thread. Lines
    // are written in the order they were queued, by one thread.
    QVector<PendingLine> queue;
    quint64 queued = 0;  // lines queued so far
    quint64 written = 0; // of those, lines written and flushed
    std::condition_variable_any wake;     // the writer: lines to write
    std::condition_variable_any progress; // those waiting for lines written
    std::thread writer;
    bool stopping = false;
    bool writerIdle = false; // the writer sleeps until a line comes
    int waiters = 0;         // threads waiting for their lines on disk
    // What the waiting lines hold: those queued, and those the writer took
    // and has not written yet. Past the bound a line that nobody waits for
    // is dropped and counted; the count is said in the log before the next
    // line that fits.
    qint64 queueBytes = 0;
    qint64 takenBytes = 0;
    qint64 queueBound = ZVLog::kDefaultQueueBytes;
    quint64 droppedLines = 0; // not said yet
    qint64 droppedBytes = 0;
    ZVLog::QueueFigures figures;
    bool heldForTests = false;
    // The last line is written (lastNotice): a thread the process ends
    // without logs nothing after it.
    bool closed = false;

    // The writer's own (touched by the writer thread only).
    QFile file;
    qint64 fileBytes = 0;
    // Files left for a new one because they were full, and the newest such
    // one: lines queued for them go there.
    QSet<QString> fullFiles;
    QString nextAfterFull;
    qint64 stampSecond = -1;
    QByteArray stamp;
    // The last text written and its masked form: a change sent to every
    // station of a store is logged once per copy with the same text.
    QString lastText;
    QByteArray lastMasked;
    // The last text found to hold no name of a secret and nothing but ASCII:
    // a text that differs from it in a few places (another copy of one
    // change, with another addressee) is probed only around those places.
    QString lastClean;

    ~LogState()
    {
        {
            QMutexLocker guard(&lock);
            stopping = true;
        }
        wake.notify_all();
        if (writer.joinable())
            writer.join();
    }
};

LogState &state()
{
    // The masking's patterns are made first, so they are still there when
    // the state goes at the end of the process and writes its last lines.
    static const bool patternsFirst = (patterns(), true);
    Q_UNUSED(patternsFirst)
    static LogState s;
    return s;
}

const char *typeName(QXmppLogger::MessageType type)
{
    switch (type) {
    case QXmppLogger::DebugMessage: return "DEBUG";
    case QXmppLogger::InformationMessage: return "INFO";
    case QXmppLogger::WarningMessage: return "WARNING";
    case QXmppLogger::ReceivedMessage: return "RECEIVED";
    case QXmppLogger::SentMessage: return "SENT";
    default: return "";
    }
}

// Whether the text holds "&quot;" (looked for at each '&', which a character
// search finds fast; a search for the whole text is slow on every line).
bool hasQuoteEntity(const QString &text)
{
    static const QLatin1String entity("&quot;");
    for (int at = text.indexOf(QLatin1Char('&')); at >= 0; at = text.indexOf(QLatin1Char('&'), at + 1)) {
        if (text.midRef(at, entity.size()) == entity)
            return true;
    }
    return false;
}

QString maskAfter(QString &clean, const QString &text);

// As QString::fromUtf8(bytes), which ends the text at a first zero byte,
// found here with memchr rather than that function's byte-by-byte search.
QString decodeUtf8(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    const void *zero = std::memchr(data, 0, size_t(bytes.size()));
    return QString::fromUtf8(data, zero ? int(static_cast<const char *>(zero) - data) : bytes.size());
}

// Formats and masks one line into `out` (writer thread).
void formatLine(LogState &s, PendingLine &p, QByteArray &out)
{
    // The stamp has whole seconds: format it once per second, not per line.
    const qint64 second = p.stampMSecs / 1000;
    if (second != s.stampSecond) {
        s.stampSecond = second;
        s.stamp = QDateTime::fromMSecsSinceEpoch(second * 1000).toString().toUtf8();
    }
    if (p.pieces > 0) {
        if (p.pieces == 1) {
            p.text = decodeUtf8(p.utf8[0]);
        } else {
            QByteArray joined;
            for (int i = 0; i < p.pieces; ++i)
                joined += p.utf8[i];
            p.text = decodeUtf8(joined);
        }
        for (int i = 0; i < p.pieces; ++i)
            p.utf8[i].clear();
        p.pieces = 0;
    }
    if (p.level) {
        p.text = QLatin1String(p.level) + p.text + QString::fromUtf8(p.contextFile) + QLatin1Char(':')
            + QString::number(p.contextLine) + QString::fromUtf8(p.contextFunction);
    } else if (p.libraryLine && hasQuoteEntity(p.text)) {
        p.text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    }
    if (p.cardRows) {
        // Rows that may carry the card holder's details: masked whole, and
        // never taken for a clean text or the last one.
        s.lastText = QString();
        s.lastMasked = ZVLog::maskSecrets(p.text, true).toUtf8();
    } else if (p.text != s.lastText || s.lastText.isNull()) {
        s.lastText = p.text;
        s.lastMasked = maskAfter(s.lastClean, p.text).toUtf8();
    }
    const char *name = p.label ? p.label : typeName(p.type);
    out.append(s.stamp).append(' ').append(name).append(' ');
    if (p.fullBytes > 0 && s.lastMasked.size() > ZVLog::kExcerptBytes) {
        // The excerpt: the masked text's start, never a character cut in two.
        int cut = ZVLog::kExcerptBytes;
        while (cut > 0 && (uchar(s.lastMasked.at(cut)) & 0xC0) == 0x80)
            --cut;
        out.append(s.lastMasked.constData(), cut);
    } else {
        out.append(s.lastMasked);
    }
    if (p.fullBytes > 0)
        out.append("[... ").append(QByteArray::number(p.fullBytes)).append(" bytes in all]");
    out.append('\n');
}

// The name of a new log file of the folder: the prefix and the time, and a
// number when a file of that name is already there.
QString newFileName(const QString &dir, const QString &prefix, const QDateTime &at)
{
    const QString base = dir + QDir::separator() + prefix + QLatin1Char('_') + at.toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss_zzz"));
    QString name = base + QStringLiteral(".txt");
    for (int n = 2; QFile::exists(name); ++n)
        name = base + QLatin1Char('_') + QString::number(n) + QStringLiteral(".txt");
    return name;
}

// Removes the oldest log files of the folder (by the time in their names)
// beyond the newest `keep`; the file in use stays whatever its name.
void removeOldFiles(const QString &dir, int keep, const QString &inUse)
{
    if (keep <= 0)
        return;
    static const QRegularExpression name(QStringLiteral("^.+_(\\d{4}(?:_\\d{2}){5}_\\d{3})(?:_(\\d+))?\\.txt$"));
    struct Found
    {
        QString stamp;
        int number;
        QString file;
    };
    QVector<Found> files;
    const QStringList entries = QDir(dir).entryList({QStringLiteral("*.txt")}, QDir::Files);
    for (const QString &entry : entries) {
        const QRegularExpressionMatch m = name.match(entry);
        if (m.hasMatch())
            files.append({m.captured(1), m.captured(2).isEmpty() ? 1 : m.captured(2).toInt(), entry});
    }
    if (files.size() <= keep)
        return;
    std::sort(files.begin(), files.end(), [](const Found &a, const Found &b) {
        if (a.stamp != b.stamp)
            return a.stamp < b.stamp;
        if (a.number != b.number)
            return a.number < b.number;
        return a.file < b.file;
    });
    const QString current = QFileInfo(inUse).fileName();
    for (int i = 0; i < files.size() - keep; ++i) {
        if (files.at(i).file != current)
            QFile::remove(dir + QDir::separator() + files.at(i).file);
    }
}

// The writer thread: takes what is queued, writes it to its files in order
// and flushes, until the process ends with nothing left to write. A file
// that reaches the size bound is followed by a new one, announced in its
// last line as the hourly switch announces its file; whenever a new file
// is started, the oldest beyond the number kept are removed.
void writeQueued()
{
    pthread_setname_np(pthread_self(), "log-writer");
    LogState &s = state();
    QMutexLocker guard(&s.lock);
    // The lines taken; emptied after each round and handed back as the
    // queue, so that the queue does not grow anew from nothing each time.
    QVector<PendingLine> batch;
    // The text of a round, written a piece of about 64 KiB at a time; its
    // room is kept from one piece and one round to the next.
    constexpr int kOutRoom = (1 << 16) + (1 << 12);
    QByteArray out;
    out.reserve(kOutRoom);
    for (;;) {
        while ((s.queue.isEmpty() || s.heldForTests) && !s.stopping) {
            s.writerIdle = true;
            s.wake.wait(s.lock);
            s.writerIdle = false;
        }
        if (s.queue.isEmpty() && s.stopping)
            return;
        // Lines come in bursts: gather them for a moment and write them at
        // once, unless someone waits for them.
        s.wake.wait_for(s.lock, std::chrono::milliseconds(kGatherMs),
                        [&s] { return s.stopping || s.waiters > 0 || s.queue.size() >= kBatchLines; });
        batch.swap(s.queue);
        s.takenBytes = s.queueBytes;
        s.queueBytes = 0;
        const quint64 upTo = s.queued;
        const qint64 maxBytes = s.maxFileBytes;
        const int keep = s.filesKept;
        const QString prefix = s.prefix;
        guard.unlock();

        auto writeOut = [&s, &out] {
            if (!out.isEmpty() && s.file.isOpen())
                s.fileBytes += qMax<qint64>(0, s.file.write(out));
            out.resize(0);
        };
        for (PendingLine &p : batch) {
            const QString path = s.fullFiles.contains(p.filePath) ? s.nextAfterFull : p.filePath;
            bool started = false;
            if (s.file.fileName() != path) {
                writeOut();
                s.file.close();
                s.file.setFileName(path);
                started = true;
            }
            if (!s.file.isOpen()) {
                if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
                    continue;
                s.fileBytes = s.file.size();
            }
            if (started)
                removeOldFiles(QFileInfo(path).absolutePath(), keep, path);
            const int lineStart = out.size();
            formatLine(s, p, out);
            // A line that would take the file past its bound starts the
            // next file, named in the full one's last line: no file passes
            // the bound by more than that line (or one line longer than the
            // bound on its own).
            if (maxBytes > 0 && s.fileBytes + out.size() > maxBytes && s.fileBytes + lineStart > 0) {
                const QByteArray line = out.mid(lineStart);
                out.truncate(lineStart);
                const QString full = s.file.fileName();
                const QString next = newFileName(QFileInfo(full).absolutePath(), prefix,
                                                 QDateTime::fromMSecsSinceEpoch(p.stampMSecs));
                PendingLine note;
                note.type = QXmppLogger::DebugMessage;
                note.level = "Debug: ";
                note.text = QStringLiteral("log file:  \"%1\"").arg(next);
                note.stampMSecs = p.stampMSecs;
                formatLine(s, note, out);
                writeOut();
                s.file.close();
                s.fullFiles.insert(full);
                s.nextAfterFull = next;
                guard.relock();
                if (s.filePath == full)
                    s.filePath = next;
                guard.unlock();
                s.file.setFileName(next);
                if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
                    continue;
                s.fileBytes = s.file.size();
                removeOldFiles(QFileInfo(next).absolutePath(), keep, next);
                out.append(line);
            }
            if (out.size() >= (1 << 16))
                writeOut();
        }
        writeOut();
        if (s.file.isOpen())
            s.file.flush();
        // The room of a usual round is kept, not that of a rare flood (or
        // of a large stanza's line).
        if (out.capacity() > 2 * kOutRoom) {
            out = QByteArray();
            out.reserve(kOutRoom);
        }
        if (batch.capacity() > 2 * kBatchLines)
            batch = QVector<PendingLine>();
        else
            batch.clear();

        guard.relock();
        s.takenBytes = 0;
        s.written = upTo;
        s.progress.notify_all();
    }
}

// Waits (holding s.lock) until the lines up to `upTo` are written.
void waitWritten(LogState &s, quint64 upTo)
{
    if (s.written >= upTo || !s.writer.joinable())
        return;
    ++s.waiters;
    s.wake.notify_one();
    while (s.written < upTo)
        s.progress.wait(s.lock);
    --s.waiters;
}

// Bytes of a text in UTF-8.
qint64 utf8Size(const QString &text)
{
    const ushort *p = text.utf16();
    const int n = text.size();
    qint64 bytes = 0;
    for (int i = 0; i < n; ++i) {
        const ushort c = p[i];
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// A line longer than an excerpt keeps only the start the excerpt is masked
// from (kMaskWindow), and notes its size: the queue, the writer and the
// masking never hold or scan more of it, whatever its size. The window ends
// before a run of digits (and of the blanks and dashes that may join groups
// of them) it would cut: a card number cut short would not be recognised.
// Nor does it end in a character.
void cutToWindow(PendingLine &line)
{
    if (line.pieces > 0) {
        qint64 total = 0;
        for (int i = 0; i < line.pieces; ++i)
            total += line.utf8[i].size();
        if (total <= ZVLog::kExcerptBytes)
            return;
        QByteArray window;
        window.reserve(kMaskWindow);
        for (int i = 0; i < line.pieces && window.size() < kMaskWindow; ++i)
            window.append(line.utf8[i].constData(), qMin(line.utf8[i].size(), kMaskWindow - window.size()));
        int end = window.size();
        // A multi-byte character cut by the window goes whole.
        int lead = end - 1;
        while (lead > 0 && (uchar(window.at(lead)) & 0xC0) == 0x80)
            --lead;
        if (lead >= 0 && end > 0) {
            const uchar b = uchar(window.at(lead));
            const int length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (lead + length > end)
                end = lead;
        }
        while (end > 0 && ((window.at(end - 1) >= '0' && window.at(end - 1) <= '9') || window.at(end - 1) == ' '
                           || window.at(end - 1) == '-'))
            --end;
        window.truncate(end);
        for (int i = 0; i < 3; ++i)
            line.utf8[i] = QByteArray();
        line.utf8[0] = window;
        line.pieces = 1;
        line.fullBytes = total;
        return;
    }
    if (line.text.size() <= ZVLog::kExcerptBytes / 3)
        return;
    const qint64 bytes = utf8Size(line.text);
    if (bytes <= ZVLog::kExcerptBytes)
        return;
    int end = qMin(line.text.size(), kMaskWindow);
    if (end > 0 && line.text.at(end - 1).isHighSurrogate())
        --end;
    while (end > 0 && ((line.text.at(end - 1).unicode() >= '0' && line.text.at(end - 1).unicode() <= '9')
                       || line.text.at(end - 1) == QLatin1Char(' ') || line.text.at(end - 1) == QLatin1Char('-')))
        --end;
    line.text = line.text.left(end);
    line.fullBytes = bytes;
}

qint64 weightOf(const PendingLine &line)
{
    qint64 w = kLineOverhead + 2 * qint64(line.text.size()) + line.contextFile.size() + line.contextFunction.size();
    for (int i = 0; i < line.pieces; ++i)
        w += line.utf8[i].size();
    return w;
}

// Queues a line as it is (holding s.lock).
quint64 appendLine(LogState &s, PendingLine &&line)
{
    line.filePath = s.filePath;
    line.stampMSecs = ZVClock::nowMSecs();
    s.queueBytes += line.weight;
    s.figures.mostBytes = qMax(s.figures.mostBytes, s.queueBytes + s.takenBytes);
    s.queue.append(std::move(line));
    return ++s.queued;
}

// Says how many lines did not fit since it was last said (holding s.lock).
void sayDropped(LogState &s)
{
    if (s.droppedLines == 0)
        return;
    PendingLine note;
    note.type = QXmppLogger::WarningMessage;
    note.text = QStringLiteral("log queue full: %1 lines (%2 bytes) not logged, the queue holds at most %3 bytes "
                               "(log_queue_max_bytes)")
                    .arg(s.droppedLines)
                    .arg(s.droppedBytes)
                    .arg(s.queueBound);
    note.weight = weightOf(note);
    s.droppedLines = 0;
    s.droppedBytes = 0;
    appendLine(s, std::move(note));
}

// Queues a line; waits until it is written when `urgent`. Lines of a file
// not yet chosen (before initGlobalLogger) are dropped, as they always were.
// A line that nobody waits for and that does not fit within the queue's
// bound is dropped and counted.
// Whether the last line is written (see ZVLog::lastNotice).
bool logClosed()
{
    LogState &s = state();
    QMutexLocker guard(&s.lock);
    return s.closed;
}

void queueLine(PendingLine &&line, bool urgent)
{
    cutToWindow(line);
    line.weight = weightOf(line);
    LogState &s = state();
    QMutexLocker guard(&s.lock);
    if (!s.fileMode || s.filePath.isEmpty() || s.closed)
        return;
    if (line.fullBytes > 0)
        ++s.figures.excerpts;
    if (!urgent && s.queueBound > 0 && s.queueBytes + s.takenBytes + line.weight > s.queueBound) {
        ++s.droppedLines;
        ++s.figures.droppedLines;
        s.droppedBytes += line.fullBytes > 0 ? line.fullBytes : line.weight - kLineOverhead;
        return;
    }
    sayDropped(s);
    const quint64 mine = appendLine(s, std::move(line));
    if (!s.writer.joinable())
        s.writer = std::thread(writeQueued);
    // Anything but debug is on disk before the caller goes on (a fatal
    // message ends the process right after).
    if (urgent) {
        waitWritten(s, mine);
        return;
    }
    if ((s.writerIdle && s.queue.size() == 1) || s.queue.size() == kBatchLines)
        s.wake.notify_one();
}

// The library's own lines, its warnings included, are queued and never
// waited for: it warns of every stream whose peer went away (a socket
// error) or that stayed idle, and a crowd of connections that come and go
// would hold the event loop on the disk, once for each of them. A stop
// still writes every line queued (see flushNow).
void writeLine(QXmppLogger::MessageType type, const QString &text, bool urgent = false, bool libraryLine = false)
{
    PendingLine line;
    line.type = type;
    line.text = text;
    line.libraryLine = libraryLine;
    queueLine(std::move(line), urgent || (type == QXmppLogger::WarningMessage && !libraryLine));
}

// Waits until every line queued so far is written and flushed (and the
// lines dropped since the last said are said).
void flushNow()
{
    LogState &s = state();
    QMutexLocker guard(&s.lock);
    if (s.fileMode && !s.filePath.isEmpty())
        sayDropped(s);
    waitWritten(s, s.queued);
}

// The library's logger only forwards: lines are written by the writer thread.
class ForwardingLogger : public QXmppLogger
{
public:
    ForwardingLogger()
    {
        setLoggingType(QXmppLogger::SignalLogging);
        setMessageTypes(QXmppLogger::AnyMessage);
        QObject::connect(this, &QXmppLogger::message, this,
                         [](QXmppLogger::MessageType type, const QString &text) { writeLine(type, text); },
                         Qt::DirectConnection);
    }
};

// Names whose values are secrets: anything that names a password, secret,
// token or key, the user stanza's passcode, login codes, and the
// social-security and card-verification data.
const QString kSecretNames = QStringLiteral(
    "[A-Za-z_]*(?:password|secret|token)[A-Za-z_]*|[A-Za-z_]*_key|key|passcode|code_number|ssn|cvv2|track_data");
const QString kCardNames = QStringLiteral("card_number");
// Every name whose value is masked wherever it stands (but the account
// below).
const QString kNamedValues = kSecretNames + QLatin1Char('|') + kCardNames;
// The card holder's details and the card's expiry, as a row of the payment
// (or card-transaction) stanza names them: in the request only, never in a
// log line.
const QString kHolderNames = QStringLiteral(
    "first_name|last_name|addr1|addr2|city|state|zip|country|phone|email|month|year|track_number");

bool isAsciiDigit(ushort c)
{
    return c >= '0' && c <= '9';
}

// A card number as the log shows it: its digits (ASCII) pass the Luhn
// check, and they are
// - one whole run of 13 to 19 digits (no digit right before or after it):
//   a longer run is some other number, and no part of it is taken for a
//   card's; or
// - groups of digits written with blanks or a dash between them ("4111 1111
//   1111 1111", "4111-1111-1111-1111", "3782 822463 10005"): 13 to 19
//   digits in all, every group but the last of 3 to 6 digits, the last of
//   1 to 6, and no letter or digit right before the first group or right
//   after the last.
// So dates, times, phone numbers and ids keep their digits: their groups
// are too short ("2026-12-13 10:00"), too few ("+1 555 123 4567"), too
// long, or run into letters (a UUID's "1234abcd-5678-...").
constexpr int kCardDigitsMin = 13;
constexpr int kCardDigitsMax = 19;
constexpr int kGroupDigitsMin = 3; // each group of a written-out number but its last
constexpr int kGroupDigitsMax = 6;
// What stands between two groups: one to three characters, blanks and at
// most one dash.
constexpr int kGapMax = 3;
// A card number written in groups has at most this many of them.
constexpr int kGroupsKept = 1 + (kCardDigitsMax - 1) / kGroupDigitsMin;

bool isGapChar(ushort c)
{
    return c == ' ' || c == '-';
}

// Whether p[from .. to) joins two groups of digits of one number.
bool joinsGroups(const ushort *p, int from, int to)
{
    if (to - from < 1 || to - from > kGapMax)
        return false;
    int dashes = 0;
    for (int i = from; i < to; ++i) {
        if (p[i] == '-')
            ++dashes;
        else if (p[i] != ' ')
            return false;
    }
    return dashes <= 1;
}

bool letterOrDigitAt(const ushort *p, int n, int i)
{
    return i >= 0 && i < n && QChar(p[i]).isLetterOrNumber();
}

// The Luhn weight of a digit `fromRight` places left of a number's last.
int luhnDigit(ushort c, int fromRight)
{
    int d = c - '0';
    if (fromRight % 2 == 1 && (d *= 2) > 9)
        d -= 9;
    return d;
}

// Calls found(start, end) for every card number of the text (its first
// digit at `start`, its last before `end`) that starts at or before `to`,
// looking from position `i` on, in the order of their ends; stops when
// found returns true. Numbers written in groups may share digits (a longer
// way of reading the same groups): each is found.
template <typename Found>
void findCardNumbers(const ushort *p, int n, int i, int to, Found found)
{
    struct Group
    {
        int start;
        int end;
    };
    Group groups[kGroupsKept]; // the last groups of the current chain, oldest first
    int count = 0;
    int chainDigits = 0; // the digits of those groups
    while (i < n) {
        if (!isAsciiDigit(p[i])) {
            ++i;
            continue;
        }
        const int start = i;
        while (i < n && isAsciiDigit(p[i]))
            ++i;
        const int end = i;
        const int length = end - start;
        if (count > 0 && joinsGroups(p, groups[count - 1].end, start)) {
            if (count == kGroupsKept) {
                chainDigits -= groups[0].end - groups[0].start;
                std::move(groups + 1, groups + count, groups);
                --count;
            }
        } else {
            if (start > to)
                return;
            count = 0;
            chainDigits = 0;
        }
        groups[count++] = Group{start, end};
        chainDigits += length;
        // The numbers that end with this group: the group alone, then with
        // the groups before it, one more at a time (none while the groups
        // hold fewer digits than a card has, and the check of the digits
        // only for one that has as many).
        for (int k = count - 1, digits = 0; k >= 0 && chainDigits >= kCardDigitsMin; --k) {
            const Group &g = groups[k];
            const int size = g.end - g.start;
            const bool alone = k == count - 1; // the run of digits by itself
            if (!alone && (size < kGroupDigitsMin || size > kGroupDigitsMax))
                break;
            digits += size;
            if (digits > kCardDigitsMax)
                break;
            if (digits >= kCardDigitsMin && g.start <= to
                && (alone || (!letterOrDigitAt(p, n, g.start - 1) && !letterOrDigitAt(p, n, end)))) {
                int sum = 0;
                int fromRight = 0;
                for (int m = count - 1; m >= k; --m)
                    for (int j = groups[m].end - 1; j >= groups[m].start; --j)
                        sum += luhnDigit(p[j], fromRight++);
                if (sum % 10 == 0 && found(g.start, end))
                    return;
            }
            // A run longer than a group is no group's: only a whole number.
            if (alone && size > kGroupDigitsMax)
                break;
        }
        // Nor does it begin a written-out number.
        if (length > kGroupDigitsMax) {
            count = 0;
            chainDigits = 0;
        }
    }
}

// Where the number that p[i] may belong to begins: back over digits and
// what may join groups of digits.
int chainStart(const ushort *p, int i)
{
    while (i > 0 && (isAsciiDigit(p[i - 1]) || isGapChar(p[i - 1])))
        --i;
    return i;
}

// Whether a card number begins at or before `to` among the digits that
// reach into positions `from` .. `to` of the text.
bool hasCardNumber(const QString &text, int from, int to)
{
    const ushort *p = text.utf16();
    bool any = false;
    findCardNumbers(p, text.size(), chainStart(p, qBound(0, from, text.size())), to, [&any](int, int) {
        any = true;
        return true;
    });
    return any;
}

// The text with every card number in it masked to its last four digits
// (the text itself when it holds none): "***" and those digits in its place.
QString maskCardNumbers(const QString &text)
{
    if (!hasCardNumber(text, 0, text.size()))
        return text;
    const ushort *p = text.utf16();
    const int n = text.size();
    // The spans of the numbers, those that share digits joined.
    QVector<QPair<int, int>> spans;
    findCardNumbers(p, n, 0, n, [&spans](int start, int end) {
        while (!spans.isEmpty() && start < spans.last().second) {
            start = qMin(start, spans.last().first);
            end = qMax(end, spans.last().second);
            spans.removeLast();
        }
        spans.append(qMakePair(start, end));
        return false;
    });
    QString out;
    out.reserve(n);
    int copied = 0;
    for (const QPair<int, int> &span : qAsConst(spans)) {
        out += text.midRef(copied, span.first - copied);
        out += QLatin1String("***");
        QString last;
        for (int j = span.second - 1; j >= span.first && last.size() < 4; --j)
            if (isAsciiDigit(p[j]))
                last.prepend(QChar(p[j]));
        out += last;
        copied = span.second;
    }
    out += text.midRef(copied);
    return out;
}

constexpr char kAccountName[] = "masked_payment_account";
constexpr int kAccountNameLength = int(sizeof(kAccountName)) - 1;

// Where the name masked_payment_account (in any ASCII case) next stands at
// or after `from`; -1 when it does not. Every line the masking looks at
// passes here: its "m"s are found as a run of characters is searched for
// one, and only there is the name compared.
int accountNameAt(const QString &text, int from)
{
    const char *name = kAccountName;
    const int length = kAccountNameLength;
    const int n = text.size();
    const ushort *p = text.utf16();
    int lower = text.indexOf(QLatin1Char('m'), from);
    int upper = text.indexOf(QLatin1Char('M'), from);
    while (lower >= 0 || upper >= 0) {
        int i;
        if (upper < 0 || (lower >= 0 && lower < upper)) {
            i = lower;
            lower = text.indexOf(QLatin1Char('m'), i + 1);
        } else {
            i = upper;
            upper = text.indexOf(QLatin1Char('M'), i + 1);
        }
        if (i > n - length)
            return -1;
        int k = 1;
        for (; k < length; ++k) {
            ushort c = p[i + k];
            if (c >= 'A' && c <= 'Z')
                c = ushort(c + 32);
            if (c != uchar(name[k]))
                break;
        }
        if (k == length)
            return i;
    }
    return -1;
}

// A row's masked_payment_account as rows keep it (ZVUtils::maskedCardNumber),
// wherever the text names it: name="value" or name='value' (XML attributes,
// also quoted as XML entities), "name": "value" (JSON) and (":name",
// QVariant(QString, "value")) (bound values). A masked value is as long as
// the value, so the text keeps its length; a value the text cuts off is
// masked to the text's end.
QString maskAccounts(const QString &text)
{
    int at = accountNameAt(text, 0);
    if (at < 0)
        return text;
    QString out = text;
    const int n = out.size();
    auto skipSpace = [&out, n](int i) {
        while (i < n && out.at(i).isSpace())
            ++i;
        return i;
    };
    while (at >= 0) {
        int i = at + kAccountNameLength;
        if (i < n && out.at(i) == QLatin1Char('"'))
            ++i; // the end of a JSON key or of a bound value's name
        i = skipSpace(i);
        if (i < n && (out.at(i) == QLatin1Char('=') || out.at(i) == QLatin1Char(':') || out.at(i) == QLatin1Char(','))) {
            i = skipSpace(i + 1);
            if (out.midRef(i).startsWith(QLatin1String("QVariant("))) {
                const int comma = out.indexOf(QLatin1Char(','), i);
                i = skipSpace(comma < 0 ? n : comma + 1);
            }
            QString quote;
            if (i < n && (out.at(i) == QLatin1Char('"') || out.at(i) == QLatin1Char('\'')))
                quote = out.at(i);
            else if (out.midRef(i).startsWith(QLatin1String("&quot;")))
                quote = QStringLiteral("&quot;");
            else if (out.midRef(i).startsWith(QLatin1String("&apos;")))
                quote = QStringLiteral("&apos;");
            if (!quote.isEmpty()) {
                i += quote.size();
                int end = out.indexOf(quote, i);
                if (end < 0)
                    end = n;
                // A value of four digits or fewer (a masked one) stays.
                int digits = 0;
                for (int j = i; j < end && digits <= 4; ++j)
                    digits += out.at(j).isDigit() ? 1 : 0;
                if (digits > 4)
                    out.replace(i, end - i, ZVUtils::maskedCardNumber(out.mid(i, end - i)));
                i = end;
            }
        }
        at = accountNameAt(out, i);
    }
    return out;
}

QString maskCard(const QString &v)
{
    QString digits;
    for (QChar c : v)
        if (c.isDigit())
            digits += c;
    return QStringLiteral("***") + digits.right(4);
}

} // namespace

void ZVLog::flush()
{
    flushNow();
}

namespace {
// The masking's patterns, made together on first use.
struct MaskPatterns
{
    // Anything that could hold a secret (mayHoldSecret below answers the
    // same for ASCII texts; keep the two lists alike).
    const QRegularExpression probe{QStringLiteral(
        "(?i)password|secret|key|token|passcode|code_number|ssn|cvv2|track_data|card_number|<auth|<response|"
        "zvpayment|zvcreditcard")};
    // A payment or card-transaction stanza: its rows may carry the card
    // holder's details.
    const QRegularExpression paymentText{QStringLiteral("urn:xmpp:zv(payment|creditcard)[\"']")};
    const QRegularExpression holder{QStringLiteral("(?i)(\\b(") + kHolderNames
                                    + QStringLiteral(")\\b\\s*=\\s*)(\"[^\"]*\"|'[^']*')")};
    // A text about login cards (their stanza, their table or its version
    // path): a card number there signs a person in and is hidden whole.
    const QRegularExpression loginCardText{QStringLiteral("(?i)zvusercard|user_?card_tb")};
    // name="value", name='value' (XML attributes, SQL conditions), the same
    // quoted as XML entities (SQL inside an attribute), "name": "value"
    // (JSON), and ("name", "value") or (":name", QVariant(QString, "value"))
    // (bound values).
    const QRegularExpression attr{QStringLiteral("(?i)(\\b(") + kNamedValues
                                  + QStringLiteral(")\\b\\s*=\\s*)(\"[^\"]*\"|'[^']*'|&apos;.*?&apos;|&quot;.*?&quot;)")};
    const QRegularExpression json{QStringLiteral("(?i)(\"(") + kNamedValues
                                  + QStringLiteral(")\"\\s*:\\s*)\"((?:[^\"\\\\]|\\\\.)*)\"")};
    const QRegularExpression bound{QStringLiteral("(?i)(\\(\\s*\":?(") + kNamedValues
                                   + QStringLiteral(")\"\\s*,\\s*(?:QVariant\\(\\w+,\\s*)?)\"((?:[^\"\\\\]|\\\\.)*)\"")};
    const QRegularExpression sasl{QStringLiteral("(<(auth|response)\\b[^>]*>)([^<]*)(</\\2>)")};
};

const MaskPatterns &patterns()
{
    static const MaskPatterns p;
    return p;
}
}

namespace {
// The longest name the probe looks for ("code_number", "card_number"), with
// room to spare.
constexpr int kLongestName = 32;

// Account: no name of a secret, but a row's masked_payment_account (see
// maskAccounts).
enum class Probe { Clean, Name, NotAscii, Account };

// Looks for the names of secrets (in any ASCII case) starting at positions
// `from` to `to` - 1 of the text; stops at the first character other than
// ASCII there, whose case folding is Unicode's (the caller asks the probe
// expression). Every line of the traffic log passes here, copies of a change
// to each station included.
Probe scanNames(const QString &text, int from, int to)
{
    const ushort *p = text.utf16();
    const int n = text.size();
    bool account = false;
    // Whether the name's rest (lower case) follows position i.
    auto follows = [p, n](int i, const char *rest) {
        for (int k = 0; rest[k]; ++k) {
            const int at = i + 1 + k;
            if (at >= n)
                return false;
            ushort c = p[at];
            if (c >= 'A' && c <= 'Z')
                c = ushort(c + 32);
            if (c != uchar(rest[k]))
                return false;
        }
        return true;
    };
    for (int i = from; i < to; ++i) {
        switch (p[i]) {
        case 'p': case 'P':
            if (follows(i, "assword") || follows(i, "asscode"))
                return Probe::Name;
            break;
        case 's': case 'S':
            if (follows(i, "ecret") || follows(i, "sn"))
                return Probe::Name;
            break;
        case 'k': case 'K':
            if (follows(i, "ey"))
                return Probe::Name;
            break;
        case 't': case 'T':
            if (follows(i, "oken") || follows(i, "rack_data"))
                return Probe::Name;
            break;
        case 'c': case 'C':
            if (follows(i, "ode_number") || follows(i, "vv2") || follows(i, "ard_number"))
                return Probe::Name;
            break;
        case '<':
            if (follows(i, "auth") || follows(i, "response"))
                return Probe::Name;
            break;
        case 'z': case 'Z':
            if (follows(i, "vpayment") || follows(i, "vcreditcard"))
                return Probe::Name;
            break;
        case 'm': case 'M':
            if (follows(i, "asked_payment_account"))
                account = true;
            break;
        default:
            if (p[i] >= 0x80)
                return Probe::NotAscii;
            break;
        }
    }
    return account ? Probe::Account : Probe::Clean;
}

// Whether the text could hold a secret: the ASCII scan's answer, or the
// probe expression's for a text with any other character.
bool mayHoldSecret(const QString &text, const MaskPatterns &pt)
{
    switch (scanNames(text, 0, text.size())) {
    case Probe::Clean: return false;
    case Probe::Account: return false;
    case Probe::Name: return true;
    case Probe::NotAscii: break;
    }
    return pt.probe.match(text).hasMatch();
}

// Length of the common start of a and b (of at most `limit` characters).
int commonPrefix(const ushort *a, const ushort *b, int limit)
{
    int i = 0;
    for (quint64 x, y; i + 4 <= limit; i += 4) {
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// Length of the common end of a (length n) and b (length m), of at most `limit`.
int commonSuffix(const ushort *a, int n, const ushort *b, int m, int limit)
{
    int i = 0;
    for (quint64 x, y; i + 4 <= limit; i += 4) {
        memcpy(&x, a + n - i - 4, 8);
        memcpy(&y, b + m - i - 4, 8);
        if (x != y)
            break;
    }
    while (i < limit && a[n - 1 - i] == b[m - 1 - i])
        ++i;
    return i;
}

// Masks a line of the writer thread. `clean` is the last text found clean
// (all ASCII, no name of a secret): whatever the text shares with it at its
// start and end holds no name, so only the names that reach into the part
// in between are looked for. The text becomes the new reference when clean.
QString maskAfter(QString &clean, const QString &text)
{
    const int n = text.size();
    int from = 0, to = n;
    if (!clean.isNull()) {
        const int m = clean.size();
        const int pre = commonPrefix(text.utf16(), clean.utf16(), qMin(n, m));
        const int suf = commonSuffix(text.utf16(), n, clean.utf16(), m, qMin(n, m) - pre);
        from = qMax(0, pre - kLongestName + 1);
        to = n - suf;
    }
    const Probe probe = scanNames(text, from, to);
    if (probe == Probe::Clean && !hasCardNumber(text, from, to)) {
        clean = text;
        return text;
    }
    // A line that names an account is never taken for a clean one.
    if (probe == Probe::Account && !hasCardNumber(text, from, to))
        return maskAccounts(text);
    return ZVLog::maskSecrets(text);
}
}

QString ZVLog::maskSecrets(const QString &text)
{
    return maskSecrets(text, false);
}

QString ZVLog::maskSecrets(const QString &text, bool cardRows)
{
    const MaskPatterns &pt = patterns();
    // Fast path: nothing that could hold a secret by its name.
    if (!cardRows && !mayHoldSecret(text, pt))
        return maskCardNumbers(maskAccounts(text));

    QString out = text;
    const bool loginCards = pt.loginCardText.match(text).hasMatch();
    const QRegularExpression &attr = pt.attr;
    const QRegularExpression &json = pt.json;
    const QRegularExpression &bound = pt.bound;
    const QRegularExpression &sasl = pt.sasl;

    auto replaceAll = [&out, loginCards](const QRegularExpression &re, int nameGroup, int valueGroup, bool quoted) {
        QString result;
        int last = 0;
        auto it = re.globalMatch(out);
        while (it.hasNext()) {
            const auto m = it.next();
            QString value = m.captured(valueGroup);
            QString quote;
            if (quoted && !value.isEmpty()) {
                quote = value.startsWith(QLatin1Char('&')) ? value.left(value.indexOf(QLatin1Char(';')) + 1)
                                                           : value.left(1);
                value = value.mid(quote.size(), value.size() - 2 * quote.size());
            }
            const bool card = m.captured(nameGroup).compare(kCardNames, Qt::CaseInsensitive) == 0;
            QString masked = card && !loginCards ? maskCard(value) : QStringLiteral("***");
            if (!quote.isEmpty())
                masked = quote + masked + quote;
            result += out.midRef(last, m.capturedStart(valueGroup) - last);
            result += masked;
            last = m.capturedEnd(valueGroup);
        }
        result += out.midRef(last);
        out = result;
    };
    replaceAll(attr, 2, 3, true);
    replaceAll(json, 2, 3, false);
    replaceAll(bound, 2, 3, false);
    if (cardRows || pt.paymentText.match(out).hasMatch())
        replaceAll(pt.holder, 2, 3, true);
    out.replace(sasl, QStringLiteral("\\1***\\4"));
    return maskCardNumbers(maskAccounts(out));
}

QXmppLogger *ZVLog::globalLogger()
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    if (!s.logger)
        s.logger = new ForwardingLogger;
    return s.logger;
}

QString ZVLog::currentFile()
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    return s.fileMode ? s.filePath : QString();
}

QString ZVLog::prefix() const
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    return s.prefix;
}

void ZVLog::setPrefix(const QString &prefix)
{
    {
        LogState &s = state();
        QMutexLocker lock(&s.lock);
        s.prefix = prefix;
    }
    Q_EMIT prefixChanged(prefix);
}

bool ZVLog::running() const
{
    LogState &s = state();
    return s.timer && s.timer->isActive();
}

void ZVLog::setRunning(bool running)
{
    if (running)
        start();
    else
        stop();
    Q_EMIT runningChanged(running);
}

QString ZVLog::logPath()
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    if (!s.pathSet) {
        s.path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        s.pathSet = true;
    }
    return s.path;
}

void ZVLog::setLogPath(QString path)
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    s.path = path;
    s.pathSet = true;
}

void ZVLog::initGlobalLogger()
{
    globalLogger();
    const QString dir = logPath() + QDir::separator() + QStringLiteral("log");
    QDir().mkpath(dir);
    QString prefix;
    {
        LogState &s = state();
        QMutexLocker lock(&s.lock);
        prefix = s.prefix;
    }
    const QString name = newFileName(dir, prefix, ZVClock::now());
    // Announced before the switch, so the old file's last line names the next one.
    qDebug() << "log file: " << name;
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    // Lines queued from now on go to the new file; the writer closes the
    // old one after its last line.
    s.filePath = name;
    s.fileMode = true;
}

void ZVLog::setBounds(qint64 maxFileBytes, int filesKept, qint64 queueBytes)
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    s.maxFileBytes = qMax<qint64>(0, maxFileBytes);
    s.filesKept = qMax(0, filesKept);
    s.queueBound = qMax<qint64>(0, queueBytes);
}

void ZVLog::holdWriterForTests(bool held)
{
    LogState &s = state();
    {
        QMutexLocker lock(&s.lock);
        s.heldForTests = held;
    }
    s.wake.notify_all();
}

ZVLog::QueueFigures ZVLog::queueFigures()
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    return s.figures;
}

void ZVLog::resetQueueFigures()
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    s.figures = QueueFigures();
    s.figures.mostBytes = s.queueBytes + s.takenBytes;
}

void ZVLog::redirectDebugInfo()
{
    qInstallMessageHandler(&ZVLog::logMessageHandler);
}

void ZVLog::useDefaultDebugInfo()
{
    qInstallMessageHandler(nullptr);
}

void ZVLog::setInternal(int msec)
{
    LogState &s = state();
    if (!s.timer) {
        s.timer = new QTimer(QCoreApplication::instance());
        QObject::connect(s.timer, &QTimer::timeout, [] { ZVLog::initGlobalLogger(); });
    }
    s.timer->setInterval(msec);
}

void ZVLog::start()
{
    qDebug() << "log started ... ";
    LogState &s = state();
    if (!s.timer)
        setInternal(3600000);
    redirectDebugInfo();
    initGlobalLogger();
    s.timer->start();
    qDebug() << "log timer : " << (s.timer->isActive() ? "true" : "false");
    qDebug() << "remaining time: " << s.timer->remainingTime();
}

void ZVLog::stop()
{
    useDefaultDebugInfo();
    LogState &s = state();
    if (s.timer)
        s.timer->stop();
    // A log started again takes lines again.
    QMutexLocker guard(&s.lock);
    s.closed = false;
}

void ZVLog::logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    // A debug line keeps its level in its text; anything worse is labelled
    // as what it is, and shown on the terminal too.
    const char *level = "";
    const char *label = nullptr;
    switch (type) {
    case QtDebugMsg: level = "Debug: "; break;
    case QtWarningMsg: label = "WARNING"; break;
    case QtCriticalMsg: label = "ERROR"; break;
    case QtFatalMsg: label = "FATAL"; break;
    default: return;
    }
    if (label && terminalEcho() && !logClosed())
        toTerminal(QString::fromLatin1(label).toLower() + QStringLiteral(": ") + msg);
    PendingLine line;
    line.type = label ? QXmppLogger::WarningMessage : QXmppLogger::DebugMessage;
    line.text = msg;
    line.level = level;
    line.label = label;
    line.contextFile = QByteArray(context.file ? context.file : "");
    line.contextLine = context.line;
    line.contextFunction = QByteArray(context.function ? context.function : "");
    queueLine(std::move(line), type != QtDebugMsg);
}

void ZVLog::setTerminalEcho(bool on)
{
    g_terminalEcho.store(on);
}

bool ZVLog::terminalEcho()
{
    return g_terminalEcho.load();
}

void ZVLog::toTerminal(const QString &text)
{
    const QByteArray line = maskSecrets(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void ZVLog::notice(const QString &text)
{
    if (terminalEcho())
        toTerminal(text);
    PendingLine line;
    line.type = QXmppLogger::InformationMessage;
    line.text = text;
    queueLine(std::move(line), true);
}

void ZVLog::lastNotice(const QString &text)
{
    notice(text);
    LogState &s = state();
    QMutexLocker guard(&s.lock);
    s.closed = true;
}

void ZVLog::logLibraryLine(QXmppLogger::MessageType type, const QString &text)
{
    writeLine(type, text, false, true);
}

void ZVLog::logLibraryLine(QXmppLogger::MessageType type, const QByteArray &utf8)
{
    logLibraryLine(type, utf8, QByteArray(), QByteArray());
}

void ZVLog::logReceived(const QByteArray &utf8, bool cardRows)
{
    PendingLine line;
    line.type = QXmppLogger::ReceivedMessage;
    line.utf8[0] = utf8;
    line.pieces = 1;
    line.libraryLine = true;
    line.cardRows = cardRows;
    queueLine(std::move(line), false); // as the library's lines
}

void ZVLog::logLibraryLine(QXmppLogger::MessageType type, const QByteArray &first, const QByteArray &second,
                           const QByteArray &third)
{
    PendingLine line;
    line.type = type;
    line.utf8[0] = first;
    line.utf8[1] = second;
    line.utf8[2] = third;
    line.pieces = third.isEmpty() ? (second.isEmpty() ? 1 : 2) : 3;
    line.libraryLine = true;
    queueLine(std::move(line), false); // as writeLine's
}
