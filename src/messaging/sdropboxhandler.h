#pragma once

#include <QDomElement>

#include "protocol/zventityiq.h"
#include "server/shandler.h"

using ZVDropboxIq = ZVEntityIq;

// A user's file-storage token and secret, stored and returned to the user
// they belong to only.
class SDropboxHandler : public SHandler
{
    Q_OBJECT
public:
    SDropboxHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static const ZVStanzaDesc &wire();

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    void dropboxChanged(ZVDropboxIq &iq);

private:
    bool ownsEveryRow(const ZVDropboxIq &request) const;
    void get(ZVDropboxIq &request);
    void set(ZVDropboxIq &request);
};
