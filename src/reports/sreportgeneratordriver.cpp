/*
 * Runs the report cycle from JSON control requests: a request is parsed, dispatched on its CALL
 * member and, in most cases, echoed back with a status. The order matters, since init stores the
 * database info and creates the day-end timer, and start refuses to work without them. From then
 * on handleDayStart arms the timer and handleDayEnd announces the finished day, moves the ranges
 * on and arms it again. The dayEnd signal leads to genDailyReport, which runs the order and
 * payment generators for each active store. The stored ranges are shared state, so reports must be
 * written before they move to the next day.
 */
#include "reports/sreportgeneratordriver.h"

#include <limits>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>
#include <QTimer>

#include "database/zvdatabase.h"
#include "protocol/zvclock.h"
#include "protocol/zvlog.h"
#include "protocol/zvutils.h"
#include "reports/sreportgenerator.h"

namespace {
// A local date-time text of a request ("yyyy-MM-dd hh:mm:ss"). A time that
// the clocks skip (the hour of a change to summer time, midnight included
// where the change happens then) reads as the first valid instant after
// it, so the range of a day without a midnight still starts on that day.
QDateTime requestedTime(const QString &text)
{
    const QDateTime parsed = ZVUtils::stringToDate(text);
    // Only a text of the full 19 characters with a space after the date can be a skipped time;
    // other invalid texts come back invalid.
    if (parsed.isValid() || text.size() != 19 || text.at(10) != QLatin1Char(' '))
        return parsed;
    QDate day = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("hh:mm:ss"));
    if (!day.isValid() || !time.isValid())
        return parsed;
    // Clocks change on a whole minute: the first valid minute after the time.
    int minute = time.hour() * 60 + time.minute() + (time.second() > 0 ? 1 : 0);
    // The search covers two days of minutes. If the clocks jump from 02:00 to 03:00, 02:30:00
    // starts at minute 150, and minute 180 gives the first valid time, 03:00.
    for (int step = 0; step < 2 * 24 * 60; ++step, ++minute) {
        // Seconds round up, so 23:59:30 starts at minute 1440, which becomes 00:00 of the next
        // day. QTime takes no hour 24.
        if (minute >= 24 * 60) {
            minute -= 24 * 60;
            day = day.addDays(1);
        }
        const QDateTime candidate(day, QTime(minute / 60, minute % 60));
        if (candidate.isValid())
            return candidate;
    }
    return parsed;
}
}

SReportGeneratorDriver::SReportGeneratorDriver(QObject *parent) : QObject(parent)
{
    // This one connection yields all four kinds, because genDailyReport also covers the current
    // week, month and year. Sender and receiver are the same object, so the slot runs to its end
    // inside the emit in handleDayEnd.
    connect(this, &SReportGeneratorDriver::dayEnd, this, &SReportGeneratorDriver::genDailyReport);
}

SReportGeneratorDriver::~SReportGeneratorDriver() = default;

int SReportGeneratorDriver::dayEndRemaining() const
{
    return m_dayEndTimer && m_dayEndTimer->isActive() ? m_dayEndTimer->remainingTime() : -1;
}

void SReportGeneratorDriver::request(QString req)
{
    const QJsonDocument doc = QJsonDocument::fromJson(req.toUtf8());
    // A text that is no JSON object is only logged: there is no object to send back with a status.
    if (doc.isNull() || !doc.isObject()) {
        qDebug() << "error request for report generator: " << ZVLog::maskSecrets(req);
        return;
    }
    dispatch(doc.object());
}

void SReportGeneratorDriver::dispatch(QJsonObject object)
{
    if (!object.contains(QStringLiteral("CALL"))) {
        answer(object, QStringLiteral("ERROR"), QStringLiteral("FAILED TO DISPATCH"));
        return;
    }
    const QString call = object.value(QStringLiteral("CALL")).toString();
    if (call == QLatin1String("init")) {
        if (m_driverState == QLatin1String("INITED"))
            answer(object, QStringLiteral("WARNING"), QStringLiteral("ALREADY INITED"));
        else
            init(object);
    } else if (call == QLatin1String("start")) {
        if (m_driverState == QLatin1String("STARTED"))
            answer(object, QStringLiteral("WARNING"), QStringLiteral("ALREADY STARTED"));
        else
            start(object);
    } else if (call == QLatin1String("stop")) {
        stop(object);
    } else if (call == QLatin1String("generate")) {
        generate(object);
    } else {
        answer(object, QStringLiteral("ERROR"), QStringLiteral("FAILED TO DISPATCH"));
    }
}

void SReportGeneratorDriver::init(QJsonObject object)
{
    // Only the presence of the members is checked here; empty values are accepted and make start()
    // fail later. On an error the earlier database info and state stay as they were.
    if (!object.contains(QStringLiteral("database_name")) || !object.contains(QStringLiteral("database_user"))
        || !object.contains(QStringLiteral("database_password"))) {
        answer(object, QStringLiteral("ERROR"), QStringLiteral("MISSING DATABASE INFO"));
        return;
    }
    m_databaseName = object.value(QStringLiteral("database_name")).toString();
    m_databaseUser = object.value(QStringLiteral("database_user")).toString();
    m_databasePassword = object.value(QStringLiteral("database_password")).toString();
    // Created once and kept, so a repeated init does not connect the timeout twice, which would
    // handle one day end two times.
    if (!m_dayEndTimer) {
        m_dayEndTimer = new QTimer(this);
        m_dayEndTimer->setSingleShot(true);
        // Qt's coarse timers may be off by about 5 percent, which is over an hour on a wait of a
        // whole day.
        m_dayEndTimer->setTimerType(Qt::PreciseTimer);
        connect(m_dayEndTimer, &QTimer::timeout, this, &SReportGeneratorDriver::handleDayEnd);
    }
    m_driverState = QStringLiteral("INITED");
    answer(object, QStringLiteral("INITED"), QStringLiteral("INITED"));
}

void SReportGeneratorDriver::start(QJsonObject object)
{
    if (m_databaseName.isEmpty() || m_databaseUser.isEmpty() || m_databasePassword.isEmpty() || !m_dayEndTimer) {
        answer(object, QStringLiteral("ERROR"), QStringLiteral("CAN NOT START REPORT GENERATOR"));
        return;
    }
    // The ranges must be set first: handleDayStart announces them and takes the timer's interval
    // from m_dayTo.
    updateRanges(ZVClock::now());
    handleDayStart();
    m_driverState = QStringLiteral("STARTED");
    answer(object, QStringLiteral("PASS"), QStringLiteral("STARTED"));
}

void SReportGeneratorDriver::stop(QJsonObject object)
{
    // Without a timer init has not succeeded yet, and the request gets no answer. Otherwise the
    // database info is kept, so start can follow a stop without a new init.
    if (!m_dayEndTimer)
        return;
    m_dayEndTimer->stop();
    m_driverState = QStringLiteral("IDLE");
    answer(object, QStringLiteral("IDLE"), QStringLiteral("STOPPED"));
}

// Runs the requested reports at once with the database info from init, whether or not the cycle is
// started, and sends no answer. A day end that falls due meanwhile waits until this returns to the
// event loop. Table names other than order and payment are passed over.
void SReportGeneratorDriver::generate(const QJsonObject &object)
{
    if (!object.contains(QStringLiteral("date_ranges")))
        return;
    const QJsonArray ranges = object.value(QStringLiteral("date_ranges")).toArray();
    for (const QJsonValue &v : ranges) {
        const QJsonObject range = v.toObject();
        const QJsonArray tables = range.value(QStringLiteral("tables")).toArray();
        const QString kind = range.value(QStringLiteral("kind")).toString();
        const QDateTime start = requestedTime(range.value(QStringLiteral("start")).toString());
        const QDateTime end = requestedTime(range.value(QStringLiteral("end")).toString());
        const QString store = range.value(QStringLiteral("store")).toString();
        for (const QJsonValue &t : tables) {
            const QString table = t.toString();
            if (table == QLatin1String("order")) {
                SOrderReportGenerator g(m_databaseName, m_databaseUser, m_databasePassword, store, start, end, kind);
                g.run();
            } else if (table == QLatin1String("payment")) {
                SPaymentReportGenerator g(m_databaseName, m_databaseUser, m_databasePassword, store, start, end,
                                          kind);
                g.run();
            }
        }
    }
}

// Echoes the request with its status added, so the receiver can tell which call is answered. The
// handler counts the generator as running only on the status PASS, which start sends on success.
void SReportGeneratorDriver::answer(QJsonObject object, const QString &status, const QString &details)
{
    object.insert(QStringLiteral("status"), status);
    object.insert(QStringLiteral("status_details"), details);
    // The database password never leaves the report thread.
    if (object.contains(QStringLiteral("database_password")))
        object.insert(QStringLiteral("database_password"), QStringLiteral("***"));
    Q_EMIT respond(QString::fromUtf8(QJsonDocument(object).toJson()));
}

// All bounds come from the one instant d. Reading the clock for each could mix two days around
// midnight, and the equality tests at day start and day end need bounds that match.
void SReportGeneratorDriver::updateRanges(const QDateTime &d)
{
    m_dayFrom = ZVUtils::startOfDay(d);
    m_dayTo = ZVUtils::endOfDay(d);
    m_weekFrom = ZVUtils::startOfWeek(d);
    m_weekTo = ZVUtils::endOfWeek(d);
    m_monthFrom = ZVUtils::startOfMonth(d);
    m_monthTo = ZVUtils::endOfMonth(d);
    m_yearFrom = ZVUtils::startOfYear(d);
    m_yearTo = ZVUtils::endOfYear(d);
    qDebug() << "start day: " << m_dayFrom;
    qDebug() << "end day: " << m_dayTo;
    qDebug() << "start wek: " << m_weekFrom;
    qDebug() << "end week: " << m_weekTo;
    qDebug() << "start month: " << m_monthFrom;
    qDebug() << "end month: " << m_monthTo;
    qDebug() << "start year: " << m_yearFrom;
    qDebug() << "end year: " << m_yearTo;
}

void SReportGeneratorDriver::armDayEnd(qint64 msecs)
{
    if (!m_dayEndTimer)
        return;
    // QTimer takes an int, so the wait is capped at 2147483647 ms, almost 25 days, and a negative
    // wait becomes 0, which fires as soon as the event loop runs.
    m_dayEndTimer->setInterval(int(qBound<qint64>(0, msecs, std::numeric_limits<int>::max())));
    m_dayEndTimer->start();
}

void SReportGeneratorDriver::handleDayStart()
{
    Q_EMIT dayStart(m_dayFrom, m_dayTo);
    qDebug() << "day start: " << m_dayFrom;
    // A week, month or year begins with the day whose start is the same instant as its own.
    if (m_dayFrom == m_weekFrom)
        Q_EMIT weekStart(m_weekFrom, m_weekTo);
    if (m_dayFrom == m_monthFrom)
        Q_EMIT monthStart(m_monthFrom, m_monthTo);
    if (m_dayFrom == m_yearFrom)
        Q_EMIT yearStart(m_yearFrom, m_yearTo);
    const QDateTime now = ZVClock::now();
    // After a start in the middle of a day only the rest of it is waited for: at 18:00 that is
    // about six hours.
    if (now < m_dayTo)
        armDayEnd(now.msecsTo(m_dayTo));
    else
        armDayEnd(m_dayFrom.msecsTo(m_dayTo));
}

void SReportGeneratorDriver::handleDayEnd()
{
    // A timer may fire a little early: wait for the rest of the day.
    const QDateTime now = ZVClock::now();
    if (now < m_dayTo) {
        qDebug() << "day end timer fired early, re-armed for: " << m_dayTo;
        armDayEnd(qMax<qint64>(1, now.msecsTo(m_dayTo)));
        return;
    }
    qDebug() << "day end : " << m_dayTo;
    // The reports are written during this emit. It must stay ahead of updateRanges, as
    // genDailyReport reads the week, month and year bounds from the members.
    Q_EMIT dayEnd(m_dayFrom, m_dayTo);
    // The comparison is exact, so the ZVUtils end functions must give the same instant for the
    // last day of a period and for the period itself.
    if (m_dayTo == m_weekTo)
        Q_EMIT weekEnd(m_weekFrom, m_weekTo);
    if (m_dayTo == m_monthTo)
        Q_EMIT monthEnd(m_monthFrom, m_monthTo);
    if (m_dayTo == m_yearTo)
        Q_EMIT yearEnd(m_yearFrom, m_yearTo);
    // The next day follows from the end of the finished one and not from the clock, so a timer
    // that fires late does not shift the ranges.
    updateRanges(m_dayTo.addDays(1));
    handleDayStart();
}

void SReportGeneratorDriver::runGenerators(const QString &store, const QDateTime &s, const QDateTime &e,
                                           const QString &kind)
{
    SOrderReportGenerator order(m_databaseName, m_databaseUser, m_databasePassword, store, s, e, kind);
    order.run();
    SPaymentReportGenerator payment(m_databaseName, m_databaseUser, m_databasePassword, store, s, e, kind);
    payment.run();
}

// The arguments bound only the DAILY run. The other kinds use the full current periods, so a week
// is computed again at each of its day ends and not just at its last one.
void SReportGeneratorDriver::genDailyReport(QDateTime s, QDateTime e)
{
    const QStringList stores = getActiveStores();
    qDebug() << "stores: " << stores;
    for (const QString &store : stores) {
        runGenerators(store, s, e, QStringLiteral("DAILY"));
        runGenerators(store, m_weekFrom, m_weekTo, QStringLiteral("WEEKLY"));
        runGenerators(store, m_monthFrom, m_monthTo, QStringLiteral("MONTHLY"));
        runGenerators(store, m_yearFrom, m_yearTo, QStringLiteral("YEARLY"));
    }
}

void SReportGeneratorDriver::runKindForAllStores(const QDateTime &s, const QDateTime &e, const QString &kind)
{
    for (const QString &store : getActiveStores())
        runGenerators(store, s, e, kind);
}

void SReportGeneratorDriver::genWeeklyReport(QDateTime s, QDateTime e)
{
    runKindForAllStores(s, e, QStringLiteral("WEEKLY"));
}

void SReportGeneratorDriver::genMonthlyReport(QDateTime s, QDateTime e)
{
    runKindForAllStores(s, e, QStringLiteral("MONTHLY"));
}

void SReportGeneratorDriver::genYearlyReport(QDateTime s, QDateTime e)
{
    runKindForAllStores(s, e, QStringLiteral("YEARLY"));
}

// Reads the store names over a short-lived connection of its own. The set drops duplicates and the
// sort gives a fixed order; when the query fails the list is empty, and no report is run.
QStringList SReportGeneratorDriver::getActiveStores()
{
    const QString name = m_databaseName + QStringLiteral("_daily_report_gen_store_getter");
    QSet<QString> stores;
    {
        QSqlDatabase db;
        openConnection(m_databaseName, name, db, m_databaseUser, m_databasePassword);
        {
            // The query has its own block so that it is gone before the connection closes.
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT * FROM store_tb WHERE status='ACTIVATE'"))) {
                while (q.next())
                    stores.insert(q.value(QStringLiteral("store")).toString());
            }
        }
        db.close();
    }
    // Qt wants no QSqlDatabase or QSqlQuery left on a connection when it is removed, hence the
    // block around db. Removing it frees the name for the next call.
    QSqlDatabase::removeDatabase(name);
    QStringList out = stores.values();
    out.sort();
    return out;
}
