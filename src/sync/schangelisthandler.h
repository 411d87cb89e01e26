#pragma once

#include "frame/sentityhandler.h"
#include "frame/sservices.h"

// The change journal: rows of change_list_tb, written by the row helpers,
// the version counters and stations. A record that names no store is an
// operator's.
class SChangeListHandler : public SEntityHandler, public SChangeJournal
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;
    bool addChangeList(const ZVChangeListRow &row) override;
};
