#pragma once

#include <QDomElement>
#include <QThreadPool>

#include "protocol/zventityiq.h"
#include "server/shandler.h"

using ZVEmailIq = ZVEntityIq;

// Sends the mails a station asks for through the SMTP account, records
// each one with its outcome and answers the recorded rows. The SMTP
// dialogues run off the main thread on a few threads of their own (a
// request beyond them waits for one, in order of arrival); the rows are
// written and the reply sent when they are done.
class SEmailHandler : public SHandler
{
    Q_OBJECT
public:
    SEmailHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    ~SEmailHandler() override;

    static const ZVStanzaDesc &wire();

    // Threads that run SMTP dialogues at the same time.
    static constexpr int kMailThreads = 4;

    // Requests whose mails are still being sent or wait for a thread.
    int pending() const { return m_pending; }

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    // A set was answered (tests and benchmarks wait on it).
    void setDone(QString id);

private:
    void get(ZVEmailIq &request);
    void set(ZVEmailIq &request);
    void finish(const ZVEmailIq &request, QList<ZVItem> rows);

    int m_pending = 0;
    QThreadPool m_pool;
};
