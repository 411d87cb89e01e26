#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

class QTimer;

// Lives in the report thread: answers the control requests ("init",
// "start", "stop", "generate"), keeps the bounds of the current day, week,
// month and year, and stores every active store's totals at each day end.
// It talks to its handler only through JSON texts.
class SReportGeneratorDriver : public QObject
{
    Q_OBJECT
public:
    explicit SReportGeneratorDriver(QObject *parent = nullptr);
    ~SReportGeneratorDriver() override;

    // Read in the report thread (or by tests that run the driver in theirs).
    QString driverState() const { return m_driverState; }
    QDateTime dayFrom() const { return m_dayFrom; }
    QDateTime dayTo() const { return m_dayTo; }
    QDateTime weekFrom() const { return m_weekFrom; }
    QDateTime weekTo() const { return m_weekTo; }
    QDateTime monthFrom() const { return m_monthFrom; }
    QDateTime monthTo() const { return m_monthTo; }
    QDateTime yearFrom() const { return m_yearFrom; }
    QDateTime yearTo() const { return m_yearTo; }
    // Milliseconds until the day-end timer fires; -1 when it is not armed.
    int dayEndRemaining() const;

Q_SIGNALS:
    void respond(QString res);
    void dayStart(QDateTime s, QDateTime e);
    void dayEnd(QDateTime s, QDateTime e);
    void weekStart(QDateTime s, QDateTime e);
    void weekEnd(QDateTime s, QDateTime e);
    void monthStart(QDateTime s, QDateTime e);
    void monthEnd(QDateTime s, QDateTime e);
    void yearStart(QDateTime s, QDateTime e);
    void yearEnd(QDateTime s, QDateTime e);

public Q_SLOTS:
    void request(QString req);

private Q_SLOTS:
    void handleDayStart();
    void handleDayEnd();
    void genDailyReport(QDateTime s, QDateTime e);
    void genWeeklyReport(QDateTime s, QDateTime e);
    void genMonthlyReport(QDateTime s, QDateTime e);
    void genYearlyReport(QDateTime s, QDateTime e);

private:
    void dispatch(QJsonObject object);
    void init(QJsonObject object);
    void start(QJsonObject object);
    void stop(QJsonObject object);
    void generate(const QJsonObject &object);
    void answer(QJsonObject object, const QString &status, const QString &details);
    void updateRanges(const QDateTime &d);
    void armDayEnd(qint64 msecs);
    void runGenerators(const QString &store, const QDateTime &s, const QDateTime &e, const QString &kind);
    void runKindForAllStores(const QDateTime &s, const QDateTime &e, const QString &kind);
    QStringList getActiveStores();

    QString m_databaseName;
    QString m_databaseUser;
    QString m_databasePassword;
    QString m_driverState = QStringLiteral("IDLE");
    QTimer *m_dayEndTimer = nullptr;
    QDateTime m_dayFrom, m_dayTo, m_weekFrom, m_weekTo, m_monthFrom, m_monthTo, m_yearFrom, m_yearTo;
};
