#pragma once

#include <QObject>
#include <QString>

#include <QXmppLogger.h>

// Process-wide logging: a Qt message handler that writes every debug,
// warning, critical and fatal message as one line of the current log file,
// and a timer that starts a new file every hour. A file that reaches the
// size bound is followed by a new one at once, and only the newest files
// are kept (see setBounds). The state is global; a ZVLog object only gives
// it a QObject face (properties and signals).
class ZVLog : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString prefix READ prefix WRITE setPrefix NOTIFY prefixChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
public:
    ZVLog() = default;

    QString prefix() const;
    void setPrefix(const QString &prefix);
    bool running() const;
    void setRunning(bool running);

    // The logger handed to the XMPP library, so its own lines and the
    // traffic of every stream land in the same files.
    static QXmppLogger *globalLogger();
    // Path of the file lines currently go to (empty before the first file).
    static QString currentFile();
    static void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    // Lines are formatted, masked and written in order by a writer thread of
    // their own, so the threads that log never wait for the disk; debug
    // lines are on disk a moment later, anything else before the call that
    // logs it returns. Waits until every line logged so far is written.
    static void flush();
    // A line of the XMPP library (its traffic above all): as a line of the
    // global logger, with quotes escaped as &quot; unescaped for the masking.
    static void logLibraryLine(QXmppLogger::MessageType type, const QString &text);
    // The same for a text in UTF-8 (a stanza's bytes), decoded by the writer.
    static void logLibraryLine(QXmppLogger::MessageType type, const QByteArray &utf8);
    // The same for a text in up to three pieces, joined by the writer.
    static void logLibraryLine(QXmppLogger::MessageType type, const QByteArray &first, const QByteArray &second,
                               const QByteArray &third);
    // A stanza a stream received, as the log shows it (in UTF-8).
    // `cardRows`: the parser read a payment or card-transaction query in
    // it, whose rows may carry the card holder's details; they are masked
    // then however the stanza spells its namespace (character references,
    // a prefix declared anywhere, the stream's header included).
    static void logReceived(const QByteArray &utf8, bool cardRows);
    // Warnings, errors and notices also go to standard error, for the
    // operator at the terminal (the server process turns this on).
    static void setTerminalEcho(bool on);
    static bool terminalEcho();
    // A line the operator needs to see (the ports listened on, the stop):
    // an INFO line of the log, and on standard error when echoed there.
    static void notice(const QString &text);
    // The log's last line, before the process ends with threads still
    // running (they are not waited for): what they log later is not
    // written, so that the log ends with this line.
    static void lastNotice(const QString &text);
    // Writes one masked line to standard error at once.
    static void toTerminal(const QString &text);
    // Replaces secrets (passwords, keys, tokens, card data) in a log text;
    // a payment-card number (13 to 19 digits that pass the Luhn check, in
    // one run or in groups written with blanks or dashes between them)
    // wherever it stands keeps only its last four digits, and a row's
    // masked_payment_account is shown as rows keep it, masked.
    static QString maskSecrets(const QString &text);
    // The same; `cardRows` masks the card holder's details and the card's
    // expiry too, as in a payment or card-transaction row (which the text
    // is known to hold), whatever namespace it names.
    static QString maskSecrets(const QString &text, bool cardRows);
    // The bounds of the log: a line that would take a file past
    // `maxFileBytes` starts a new one (0: no bound but the hour), and the
    // newest `filesKept` log files of the folder are kept, older ones
    // removed (0: all are kept). The lines waiting for the writer hold at
    // most `queueBytes` (0: no bound): past it a line that its caller does
    // not wait for (a debug line, the traffic) is dropped and counted, and
    // the count is said in a WARNING line before the next line that fits
    // (a warning, an error or a notice always waits its turn). Defaults:
    // 64 MiB, 72 files, 16 MiB.
    static void setBounds(qint64 maxFileBytes, int filesKept, qint64 queueBytes = kDefaultQueueBytes);
    static constexpr qint64 kDefaultMaxFileBytes = 64 * 1024 * 1024;
    static constexpr int kDefaultFilesKept = 72;
    static constexpr qint64 kDefaultQueueBytes = 16 * 1024 * 1024;
    // A line longer than this (a large stanza's traffic line above all) is
    // logged as an excerpt: its first kExcerptBytes bytes, masked as every
    // line is, and "[... N bytes in all]".
    static constexpr int kExcerptBytes = 64 * 1024;
    // What the queue to the writer measured since the last reset: the most
    // bytes its lines held at once, the lines dropped past its bound, and
    // the lines logged as excerpts.
    struct QueueFigures
    {
        qint64 mostBytes = 0;
        quint64 droppedLines = 0;
        quint64 excerpts = 0;
    };
    static QueueFigures queueFigures();
    static void resetQueueFigures();
    // Tests only: the writer takes no line while held (a line logged that
    // waits for its writing would wait until it is let go).
    static void holdWriterForTests(bool held);

Q_SIGNALS:
    void prefixChanged(QString prefix);
    void runningChanged(bool running);

public Q_SLOTS:
    static void initGlobalLogger();
    static void redirectDebugInfo();
    static void useDefaultDebugInfo();
    static QString logPath();
    static void setLogPath(QString path);
    static void start();
    static void stop();
    static void setInternal(int msec);
};
