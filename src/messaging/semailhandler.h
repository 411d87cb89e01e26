#pragma once

#include <QDomElement>

#include "protocol/zventityiq.h"
#include "server/shandler.h"

using ZVEmailIq = ZVEntityIq;

// Sends the mails a station asks for through the SMTP account, records
// each one with its outcome and answers the recorded rows. The SMTP
// dialogues run off the main thread; the rows are written and the reply
// sent when they are done.
class SEmailHandler : public SHandler
{
    Q_OBJECT
public:
    SEmailHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    ~SEmailHandler() override;

    static const ZVStanzaDesc &wire();

    // Requests whose mails are still being sent.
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
    QList<class QThread *> m_threads;
};
