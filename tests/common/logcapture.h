#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message of the Qt message handler while it lives (tests
// that check what is logged, and that no secret is). The server logs from
// its request and login threads too: the record is taken under a lock.
struct LogCapture
{
    static QMutex &lock()
    {
        static QMutex m;
        return m;
    }
    static QStringList &record()
    {
        static QStringList l;
        return l;
    }
    // The lines so far.
    static QStringList lines()
    {
        QMutexLocker guard(&lock());
        return record();
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        QMutexLocker guard(&lock());
        record() << msg;
    }

    LogCapture() : previous(qInstallMessageHandler(&LogCapture::handler))
    {
        QMutexLocker guard(&lock());
        record().clear();
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // A line that is exactly the text.
    bool has(const QString &line) const { return lines().contains(line); }
    // Lines that begin with the prefix.
    int startingWith(const QString &prefix) const
    {
        int n = 0;
        for (const QString &l : lines())
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    bool contains(const QString &text) const
    {
        for (const QString &l : lines())
            if (l.contains(text))
                return true;
        return false;
    }
    // Lines that hold the text.
    int count(const QString &text) const
    {
        int n = 0;
        for (const QString &l : lines())
            n += l.contains(text) ? 1 : 0;
        return n;
    }
    QString all() const { return lines().join(QLatin1Char('\n')); }

    QtMessageHandler previous;
};
