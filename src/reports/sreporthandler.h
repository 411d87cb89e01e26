#pragma once

#include <QDomElement>
#include <QJsonObject>
#include <QThread>

#include "frame/shandler.h"

class SReportGeneratorDriver;
class ZVReportIq;

// The stations' door to the report thread and to the stored totals: a set
// stanza passes control requests (operator accounts only) to the driver in
// the report thread; a get stanza looks up stored totals of a store.
class SReportHandler : public SHandler
{
    Q_OBJECT
public:
    SReportHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    ~SReportHandler() override;

    bool isRunning() const;
    void start();
    void stop();

    // For tests and the server: the driver (null before the first init)
    // and the status of its last answer.
    SReportGeneratorDriver *driver() const { return m_driver; }
    QString lastStatus() const { return m_lastStatus; }

Q_SIGNALS:
    void reportChanged(ZVReportIq &iq);
    void isRunningChanged(bool v);
    void triggerRequest(QString req);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private Q_SLOTS:
    void init();
    void handleRespond(QString res);

private:
    void get(const ZVReportIq &request);
    void set(const ZVReportIq &request);
    // Stored rows of one table for a store and period, keyed by category;
    // false when the statement failed (`*why` says why).
    bool searchReports(const QString &table, const QString &store, const QJsonObject &period, QJsonObject &out,
                       QString *why);

    QThread m_reportThread;
    SReportGeneratorDriver *m_driver = nullptr;
    QString m_lastStatus;
};
