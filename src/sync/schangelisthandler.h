#pragma once

#include <QDomElement>

#include "server/shandler.h"
#include "server/sidsearchhandler.h"
#include "server/sservices.h"

class ZVChangeListIq;

// The change journal: rows of change_list_tb, written by the row helpers,
// the version counters and stations.
class SChangeListHandler : public SHandler, public SChangeJournal
{
    Q_OBJECT
public:
    SChangeListHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    bool addChangeList(const ZVChangeListRow &row) override;

Q_SIGNALS:
    void changeListChanged(ZVChangeListIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVChangeListIq &request);
    void set(ZVChangeListIq &request);
};

// The id search of change_list_tb: the station's text is the condition.
SSearchDesc changeListSearchDesc();
