#pragma once

#include "server/sentityhandler.h"
#include "server/sidsearchhandler.h"

// What the staff-time entities do beyond the standard set.
struct STimeRules
{
    bool failureKeepsRow = false; // a failed row is still echoed (the reply is an error all the same)
    QString autoKeyAttr;          // receives the key the database assigned
    QString trainingStore;        // rows name a training whose store they belong to
};

// The handler of one staff-time entity: the standard get, and a set that
// binds every field of the row (absent values as NULL), fills new keys and
// answers, then announces the reply to the store.
class STimeHandler : public SEntityHandler
{
    Q_OBJECT
public:
    STimeHandler(InBandServer *server, SPersonManager *personManager, QObject *parent, const SEntityDesc &desc,
                 const STimeRules &rules);

protected:
    void set(ZVEntityIq &request) override;
    QStringList storesOf(const ZVEntityIq &request) override;

private:
    STimeRules m_rules;
};

// The time-chart search: the station's statement with a condition that keeps
// the charts whose period overlaps the requested one.
class STimeChartSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    STimeChartSearchHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                            const SSearchDesc &desc);
    static QString overlapCondition(const QDateTime &start, const QDateTime &end);

protected:
    QString statement(const ZVIdSearchIq &request, QString *refused) const override;
};
