#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records every message of the Qt message handler while it lives (tests
// that check what is logged, and that no secret is). The server logs from
// its request, login and mail threads too: the record is kept under a lock
// (a standard mutex, which a thread sanitizer sees), and read as a copy
// taken under it. One capture at a time; a new one starts an empty record.
class LogCapture
{
public:
    enum Option {
        PassOn = 1,   // hand every message on to the handler it replaced too
        WithType = 2, // record "<QtMsgType number> <message>"
    };
    explicit LogCapture(int options = 0);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The lines so far; clear() forgets them.
    static QStringList lines();
    static void clear();

    // A line that is exactly the text.
    bool has(const QString &line) const;
    // Lines that begin with the prefix.
    int startingWith(const QString &prefix) const;
    bool contains(const QString &text) const;
    // Lines that hold the text.
    int count(const QString &text) const;
    QString all() const;

private:
    QtMessageHandler m_previous;
};
