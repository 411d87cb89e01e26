#pragma once

#include "frame/sentityhandler.h"
#include "frame/sidsearchhandler.h"

// What the staff-time entities do beyond the standard get and set.
struct STimeRules
{
    QString autoKeyAttr;   // receives the key the database assigned
    QString trainingStore; // rows name a training whose store they belong to
};

// The handler of one staff-time entity: the standard get and set, with the
// key the database assigned taken into the row, and training steps reaching
// the store of their training.
class STimeHandler : public SEntityHandler
{
    Q_OBJECT
public:
    STimeHandler(SHost *server, SPersonManager *personManager, QObject *parent, const SEntityDesc &desc,
                 const STimeRules &rules);

protected:
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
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
    using SIdSearchHandler::SIdSearchHandler;
    static QString overlapCondition(const QDateTime &start, const QDateTime &end);

protected:
    QString statement(const ZVIdSearchIq &request, QString *refused) const override;
};
