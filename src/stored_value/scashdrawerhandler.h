#pragma once

#include <QDomElement>

#include "protocol/zventityiq.h"
#include "server/shandler.h"

using ZVCashDrawerIq = ZVEntityIq;

// Relays a cash-drawer command from one station to another station of the
// same store and logs every command row in cashdrawer_tb.
class SCashDrawerHandler : public SHandler
{
    Q_OBJECT
public:
    SCashDrawerHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static const ZVStanzaDesc &wire();

Q_SIGNALS:
    void CashDrawerChanged(ZVCashDrawerIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void get(ZVCashDrawerIq &request);
    void set(ZVCashDrawerIq &request);

private:
    bool isMemberOf(const QString &who, const QString &store) const;
};
