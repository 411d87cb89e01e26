#pragma once

#include <QDomElement>
#include <QThreadPool>

#include <atomic>

#include "protocol/zventityiq.h"
#include "frame/sentityhandler.h"

using ZVEmailIq = ZVEntityIq;

// Sends the mails a station asks for through the SMTP account, records
// each one with its outcome and answers the recorded rows; a get reads
// recorded rows by id (the frame's get). The SMTP dialogues run off the main
// thread on a few threads of their own (a request beyond them waits for one,
// in order of arrival); the rows are written and the reply sent when they
// are done.
class SEmailHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SEmailHandler(SHost *server, SPersonManager *personManager, QObject *parent, const SEntityDesc &desc);
    ~SEmailHandler() override;

    static const ZVStanzaDesc &wire();

    // Threads that run SMTP dialogues at the same time.
    static constexpr int kMailThreads = 4;

    // Requests whose mails are still being sent or wait for a thread.
    int pending() const { return m_pending; }

Q_SIGNALS:
    // A set was answered (tests and benchmarks wait on it).
    void setDone(QString id);

protected:
    void set(ZVEntityIq &request) override;
    // No other station is told of a mail.
    void announce(ZVEntityIq &reply) override;

private:
    void finish(const ZVEmailIq &request, const QList<ZVItem> &rows);

    std::atomic<int> m_pending{0};
    QThreadPool m_pool;
};
