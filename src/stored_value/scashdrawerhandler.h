#pragma once

#include "frame/sentityhandler.h"

using ZVCashDrawerIq = ZVEntityIq;

// Relays a cash-drawer command from one station to another station of the
// same store and logs every command row in cashdrawer_tb. The answered set
// goes to the addressee, not back to the sender; no other station is told.
class SCashDrawerHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCashDrawerHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static const ZVStanzaDesc &wire();
    static SEntityDesc entityDesc();

Q_SIGNALS:
    void CashDrawerChanged(ZVCashDrawerIq &iq);

protected:
    // A logged command is read by the stations that sent or received it.
    void get(ZVEntityIq &request) override;
    // Sender and addressee belong to one store; a logged command is
    // overwritten only from within the store that sent it.
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;
    // The row records who sent the command and to whom.
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    void announce(ZVEntityIq &reply) override;

private:
    bool isMemberOf(const QString &who, const QString &store) const;
};
