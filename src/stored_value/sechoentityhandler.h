#pragma once

#include "server/sentityhandler.h"

// The standard entity handler whose set echoes every row, also one whose
// write failed (marked with `failedStatus` when that is not empty); a failed
// write still turns the whole reply into an error. `announce` says whether
// the answered set goes to the stations of the store.
class SEchoEntityHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SEchoEntityHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                       const SEntityDesc &desc, const QString &failedStatus, bool announce);

protected:
    void set(ZVEntityIq &request) override;

    QString m_failedStatus;
    bool m_announce;
};
