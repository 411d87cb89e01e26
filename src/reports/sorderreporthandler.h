#pragma once

#include <QDomElement>
#include <QStringList>
#include <QVector>

#include "reports/sreportcommon.h"

class ZVOrderReportIq;

// Order totals with guests, prices, tax, gratuity, service fees, the open
// orders and the payments of the selected orders sorted into sale, tip and
// refund buckets, ending in the cash and credit totals.
class SOrderReportHandler : public SReportQueryHandler
{
    Q_OBJECT
public:
    SOrderReportHandler(SHost *server, SPersonManager *personManager, QObject *parent);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(const ZVOrderReportIq &request);
    bool queryOrders(const ZVOrderReportIq &request, QVector<CountSumRow> &totals, ReportIds &inList);
    bool queryDriverOrders(const ZVOrderReportIq &request, QVector<CountSumRow> &totals, ReportIds &inList);
};
