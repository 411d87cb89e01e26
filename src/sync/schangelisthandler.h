#pragma once

#include "server/sentityhandler.h"
#include "server/sservices.h"

// The change journal: rows of change_list_tb, written by the row helpers,
// the version counters and stations.
class SChangeListHandler : public SEntityHandler, public SChangeJournal
{
    Q_OBJECT
public:
    SChangeListHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    bool addChangeList(const ZVChangeListRow &row) override;
};
