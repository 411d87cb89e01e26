#pragma once

#include "protocol/zventityiq.h"
#include "frame/sentityhandler.h"

using ZVDropboxIq = ZVEntityIq;

// A user's file-storage token and secret, one row per bare JID, stored and
// returned to the user they belong to only.
class SDropboxHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;
    static const ZVStanzaDesc &wire();

Q_SIGNALS:
    void dropboxChanged(ZVDropboxIq &iq);

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    // A set answers its rows without the token and secret sent, written or
    // not (a get still answers the owner what is stored).
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    void announce(ZVEntityIq &reply) override;
};
