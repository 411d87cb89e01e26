#include "protocol/zvlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <QXmppLogger.h>

#include "protocol/zvclock.h"

namespace {

struct LogState
{
    QMutex lock; // serialises every write: main thread and report thread both log
    QString path;
    bool pathSet = false;
    QString prefix = QStringLiteral("Global_Log");
    QTimer *timer = nullptr;
    QXmppLogger *logger = nullptr;
    QString filePath;
    bool fileMode = false;
    QFile file;
    QElapsedTimer sinceFlush;
    qint64 stampSecond = -1;
    QByteArray stamp;
    // The last text written and its masked form: a change sent to every
    // station of a store is logged once per copy with the same text.
    QString lastText;
    QByteArray lastMasked;
    QTimer *flushTimer = nullptr;
};

LogState &state()
{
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

void writeLine(QXmppLogger::MessageType type, const QString &text, bool urgent = false)
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    if (!s.fileMode || s.filePath.isEmpty())
        return;
    if (s.file.fileName() != s.filePath) {
        s.file.close();
        s.file.setFileName(s.filePath);
    }
    if (!s.file.isOpen() && !s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    // The stamp has whole seconds: format it once per second, not per line.
    const qint64 second = ZVClock::nowMSecs() / 1000;
    if (second != s.stampSecond) {
        s.stampSecond = second;
        s.stamp = QDateTime::fromMSecsSinceEpoch(second * 1000).toString().toUtf8();
    }
    if (text != s.lastText || s.lastText.isNull()) {
        s.lastText = text;
        s.lastMasked = ZVLog::maskSecrets(text).toUtf8();
    }
    const char *name = typeName(type);
    QByteArray line;
    line.reserve(s.stamp.size() + int(qstrlen(name)) + s.lastMasked.size() + 3);
    line.append(s.stamp).append(' ').append(name).append(' ').append(s.lastMasked).append('\n');
    s.file.write(line);
    // Lines are buffered: flushed at least every 200 ms (and by the flush
    // timer when nothing more is written), at once for anything but debug.
    if (urgent || type == QXmppLogger::WarningMessage || !s.sinceFlush.isValid() || s.sinceFlush.elapsed() >= 200) {
        s.file.flush();
        s.sinceFlush.start();
    }
}

void flushNow()
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    if (s.file.isOpen())
        s.file.flush();
    s.sinceFlush.start();
}

// The library's logger only forwards: lines are written under our lock.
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

QString ZVLog::maskSecrets(const QString &text)
{
    // Fast path: nothing that could hold a secret.
    static const QRegularExpression probe(
        QStringLiteral("(?i)password|secret|key|token|passcode|code_number|ssn|cvv2|track_data|card_number|<auth|<response"));
    if (!probe.match(text).hasMatch())
        return text;

    QString out = text;
    // A text about login cards (their stanza, their table or its version
    // path): a card number there signs a person in and is hidden whole.
    static const QRegularExpression loginCardText(QStringLiteral("(?i)zvusercard|user_?card_tb"));
    const bool loginCards = loginCardText.match(text).hasMatch();
    // name="value", name='value' (XML attributes, SQL conditions), the same
    // quoted as XML entities (SQL inside an attribute), "name": "value"
    // (JSON), and ("name", "value") or (":name", QVariant(QString, "value"))
    // (bound values).
    static const QRegularExpression attr(
        QStringLiteral("(?i)(\\b(") + kSecretNames + QLatin1Char('|') + kCardNames
        + QStringLiteral(")\\b\\s*=\\s*)(\"[^\"]*\"|'[^']*'|&apos;.*?&apos;|&quot;.*?&quot;)"));
    static const QRegularExpression json(
        QStringLiteral("(?i)(\"(") + kSecretNames + QLatin1Char('|') + kCardNames
        + QStringLiteral(")\"\\s*:\\s*)\"((?:[^\"\\\\]|\\\\.)*)\""));
    static const QRegularExpression bound(
        QStringLiteral("(?i)(\\(\\s*\":?(") + kSecretNames + QLatin1Char('|') + kCardNames
        + QStringLiteral(")\"\\s*,\\s*(?:QVariant\\(\\w+,\\s*)?)\"((?:[^\"\\\\]|\\\\.)*)\""));
    static const QRegularExpression sasl(
        QStringLiteral("(<(auth|response)\\b[^>]*>)([^<]*)(</\\2>)"));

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
    out.replace(sasl, QStringLiteral("\\1***\\4"));
    return out;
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
    const QString stamp = ZVClock::now().toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss_zzz"));
    QString prefix;
    {
        LogState &s = state();
        QMutexLocker lock(&s.lock);
        prefix = s.prefix;
    }
    const QString name = dir + QDir::separator() + prefix + QLatin1Char('_') + stamp + QStringLiteral(".txt");
    // Announced before the switch, so the old file's last line names the next one.
    qDebug() << "log file: " << name;
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    if (s.filePath != name) {
        s.file.close();
        s.filePath = name;
    }
    s.fileMode = true;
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
    if (!s.flushTimer) {
        s.flushTimer = new QTimer(QCoreApplication::instance());
        QObject::connect(s.flushTimer, &QTimer::timeout, [] { flushNow(); });
        s.flushTimer->start(500);
    }
    qDebug() << "log timer : " << (s.timer->isActive() ? "true" : "false");
    qDebug() << "remaining time: " << s.timer->remainingTime();
}

void ZVLog::stop()
{
    useDefaultDebugInfo();
    LogState &s = state();
    if (s.timer)
        s.timer->stop();
}

void ZVLog::logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const char *level = nullptr;
    switch (type) {
    case QtDebugMsg: level = "Debug: "; break;
    case QtWarningMsg: level = "Warning: "; break;
    case QtCriticalMsg: level = "Critical: "; break;
    case QtFatalMsg: level = "Fatal: "; break;
    default: return;
    }
    const QString line = QLatin1String(level) + msg + QLatin1String(context.file ? context.file : "")
        + QLatin1Char(':') + QString::number(context.line)
        + QLatin1String(context.function ? context.function : "");
    writeLine(QXmppLogger::DebugMessage, line, type != QtDebugMsg);
}
