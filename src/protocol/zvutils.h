#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QObject>
#include <QStringList>

class QSqlQuery;

// Stateless conversions shared by the whole server: date-time text forms,
// period boundaries, cash rounding, UUIDs, phone formatting, IN-lists.
class ZVUtils : public QObject
{
    Q_OBJECT
public:
    explicit ZVUtils(QObject *parent = nullptr) : QObject(parent) {}

public Q_SLOTS:
    static QString dateToString(QDateTime d);
    static QString dateToTimeString(QDateTime d);
    static QString dateToDateString(QDateTime d);
    // A date-time a station sends (a row's value, a period's bound): the
    // same as rowDate.
    static QDateTime stringToDate(QString s);
    // A date-time as a row value may carry it: the wire form, or the form
    // with 'T' that some answers use ("2026-12-13T15:32:50", also with
    // ".000"); the fraction of a second is dropped. Invalid otherwise.
    static QDateTime rowDate(const QString &s);
    // A store's time zone setting, hours east of UTC: whole, halves or
    // quarters ("2", "-3.5", "5.75", "+05:30", "-09:30"), from -12 to +14.
    // Minutes east of UTC; `ok` false (and 0) for any other text. Empty
    // text is 0 and ok (no setting: the UTC day).
    static int timeZoneMinutes(const QString &text, bool *ok = nullptr);
    // The first instant of the day: midnight, or where the clocks skip
    // midnight, the first valid time after it.
    static QDateTime startOfDay(QDateTime d);
    // A period start as stored text: a day's first instant is written as its
    // midnight ("yyyy-MM-dd 00:00:00") even on a day whose clocks skip it.
    static QString dayStartToString(QDateTime d);
    static QDateTime endOfDay(QDateTime d);
    static QDateTime startOfWeek(QDateTime d);
    static QDateTime endOfWeek(QDateTime d);
    static QDateTime startOfMonth(QDateTime d);
    static QDateTime endOfMonth(QDateTime d);
    static QDateTime startOfYear(QDateTime d);
    static QDateTime endOfYear(QDateTime d);
    static int daysInMonth(QDateTime d);
    static QDateTime nextDay(QDateTime d);
    static QDateTime nextWeek(QDateTime d);
    static QDateTime nextMonth(QDateTime d);
    static QDateTime nextYear(QDateTime d);
    static QDateTime nextHour(QDateTime d);
    static QDateTime addHour(QDateTime d, int hrs);
    static QString genInCond(QStringList items);
    static void queryToJson(QSqlQuery &query, QJsonArray &objs);
    static QString uuid();
    static double roundUp(double d);
    static double roundUp2(double d);
    static double roundUp3(double d);
    static QString formatPhone(QString s);
    static double round2decimal(double v);
    // A payment-card number as a row may keep it, answer it or hand it on:
    // every digit but the last four replaced by "*", whatever else the text
    // holds kept where it stands ("4111111111111111" is "************1111",
    // "4111 1111 1111 1111" is "**** **** **** 1111"); a text that shows
    // four digits or fewer, a masked one among them, stays as it is. The one
    // form for every column that holds a card's account.
    static QString maskedCardNumber(const QString &number);
};
