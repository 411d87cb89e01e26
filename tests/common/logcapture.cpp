#include "logcapture.h"

#include <mutex>

namespace {
std::mutex g_lock;
QStringList g_record;
int g_options = 0;
QtMessageHandler g_passOn = nullptr;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    QtMessageHandler passOn = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_record << ((g_options & LogCapture::WithType) ? QString::number(int(type)) + QLatin1Char(' ') + msg : msg);
        passOn = g_passOn;
    }
    if (passOn)
        passOn(type, context, msg);
}
}

LogCapture::LogCapture(int options) : m_previous(qInstallMessageHandler(&handler))
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_record.clear();
    g_options = options;
    g_passOn = (options & PassOn) ? m_previous : nullptr;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    std::lock_guard<std::mutex> guard(g_lock);
    g_passOn = nullptr;
}

QStringList LogCapture::lines()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_record;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_record.clear();
}

bool LogCapture::has(const QString &line) const { return lines().contains(line); }

int LogCapture::startingWith(const QString &prefix) const
{
    int n = 0;
    for (const QString &l : lines())
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

bool LogCapture::contains(const QString &text) const
{
    for (const QString &l : lines())
        if (l.contains(text))
            return true;
    return false;
}

int LogCapture::count(const QString &text) const
{
    int n = 0;
    for (const QString &l : lines())
        n += l.contains(text) ? 1 : 0;
    return n;
}

QString LogCapture::all() const { return lines().join(QLatin1Char('\n')); }
