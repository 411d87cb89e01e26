/*
 * Puts its own function in as Qt's process-wide message handler while an object lives and collects
 * the message texts in arrival order for tests to search.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message of the Qt message handler while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        // Set before the handler goes in, so it has an object from the first message on. One
        // capture at a time: the pointer is shared.
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines;

    bool has(const QString &line) const { return lines.contains(line); }
    int startingWith(const QString &prefix) const
    {
        int n = 0;
        for (const QString &l : lines)
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString dump() const { return lines.join(QLatin1Char('\n')); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        // The type is dropped, so warnings and debug output look alike.
        if (s_current)
            s_current->lines << msg;
    }
    inline static LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};
