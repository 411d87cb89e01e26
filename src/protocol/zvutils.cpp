#include "protocol/zvutils.h"

#include <QDebug>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>
#include <QUuid>
#include <cmath>
#include <limits>

namespace {
const QString kDateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

QDateTime atTime(const QDateTime &d, const QTime &t)
{
    if (!d.isValid())
        return QDateTime();
    return QDateTime(d.date(), t, d.timeSpec());
}
const QTime kDayStart(0, 0, 0, 0);
const QTime kDayEnd(23, 59, 59, 0);

// Text of a number with no decimals read back as a 32-bit integer; out of
// range reads as 0, as a failed conversion does.
int wholeUnits(double d)
{
    bool ok = false;
    const int n = QString::number(d, 'f', 0).toInt(&ok);
    return ok ? n : 0;
}
}

QString ZVUtils::dateToString(QDateTime d)
{
    return d.isValid() ? d.toString(kDateTimeFormat) : QString();
}

QString ZVUtils::dateToTimeString(QDateTime d)
{
    return d.time().toString(QStringLiteral("hh:mm:ss"));
}

QString ZVUtils::dateToDateString(QDateTime d)
{
    return d.date().toString(QStringLiteral("yyyy-MM-dd"));
}

QDateTime ZVUtils::stringToDate(QString s)
{
    return rowDate(s);
}

QDateTime ZVUtils::rowDate(const QString &s)
{
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})[ T](\\d{2}:\\d{2}:\\d{2})(?:\\.\\d{1,6})?$"));
    const QRegularExpressionMatch m = form.match(s.trimmed());
    if (!m.hasMatch())
        return QDateTime();
    return QDateTime::fromString(m.captured(1) + QLatin1Char(' ') + m.captured(2), kDateTimeFormat);
}

int ZVUtils::timeZoneMinutes(const QString &text, bool *ok)
{
    if (ok)
        *ok = false;
    const QString t = text.trimmed();
    int minutes = 0;
    static const QRegularExpression hours(QStringLiteral("^([+-]?)(\\d{1,2})(?:\\.(\\d{1,2}))?$"));
    static const QRegularExpression clock(QStringLiteral("^([+-])(\\d{1,2}):(\\d{2})$"));
    if (t.isEmpty()) {
        minutes = 0;
    } else if (const QRegularExpressionMatch m = hours.match(t); m.hasMatch()) {
        // The fraction as hundredths of an hour: .5, .50, .25, .75.
        const QString frac = m.captured(3);
        const int hundredths = frac.isEmpty() ? 0 : (frac.size() == 1 ? frac.toInt() * 10 : frac.toInt());
        if (hundredths % 25 != 0)
            return 0;
        minutes = m.captured(2).toInt() * 60 + hundredths * 60 / 100;
        if (m.captured(1) == QLatin1String("-"))
            minutes = -minutes;
    } else if (const QRegularExpressionMatch c = clock.match(t); c.hasMatch()) {
        const int mm = c.captured(3).toInt();
        if (mm % 15 != 0)
            return 0;
        minutes = c.captured(2).toInt() * 60 + mm;
        if (c.captured(1) == QLatin1String("-"))
            minutes = -minutes;
    } else {
        return 0;
    }
    if (minutes < -12 * 60 || minutes > 14 * 60)
        return 0;
    if (ok)
        *ok = true;
    return minutes;
}

QDateTime ZVUtils::startOfDay(QDateTime d)
{
    const QDateTime start = atTime(d, kDayStart);
    if (start.isValid() || !d.isValid())
        return start;
    // Clocks that skip midnight: the day starts at its first valid instant.
    if (d.timeSpec() == Qt::TimeZone)
        return d.date().startOfDay(d.timeZone());
    return d.date().startOfDay(d.timeSpec(), d.offsetFromUtc());
}

QString ZVUtils::dayStartToString(QDateTime d)
{
    if (d.isValid() && d.time() != kDayStart && d == startOfDay(d))
        return d.date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
    return dateToString(d);
}
QDateTime ZVUtils::endOfDay(QDateTime d) { return atTime(d, kDayEnd); }

QDateTime ZVUtils::startOfWeek(QDateTime d)
{
    if (!d.isValid())
        return QDateTime();
    return startOfDay(d.addDays(-(d.date().dayOfWeek() - 1)));
}

QDateTime ZVUtils::endOfWeek(QDateTime d)
{
    if (!d.isValid())
        return QDateTime();
    return endOfDay(d.addDays(7 - d.date().dayOfWeek()));
}

QDateTime ZVUtils::startOfMonth(QDateTime d)
{
    if (!d.isValid())
        return QDateTime();
    return startOfDay(d.addDays(-(d.date().day() - 1)));
}

QDateTime ZVUtils::endOfMonth(QDateTime d)
{
    if (!d.isValid())
        return QDateTime();
    return endOfDay(d.addDays(d.date().daysInMonth() - d.date().day()));
}

QDateTime ZVUtils::startOfYear(QDateTime d)
{
    if (!d.isValid())
        return QDateTime();
    return startOfDay(d.addDays(-(d.date().dayOfYear() - 1)));
}

QDateTime ZVUtils::endOfYear(QDateTime d)
{
    if (!d.isValid())
        return QDateTime();
    return endOfDay(d.addDays(d.date().daysInYear() - d.date().dayOfYear()));
}

int ZVUtils::daysInMonth(QDateTime d) { return d.date().daysInMonth(); }
QDateTime ZVUtils::nextDay(QDateTime d) { return d.addDays(1); }
QDateTime ZVUtils::nextWeek(QDateTime d) { return d.addDays(7); }
QDateTime ZVUtils::nextMonth(QDateTime d) { return d.addMonths(1); }
QDateTime ZVUtils::nextYear(QDateTime d) { return d.addYears(1); }
QDateTime ZVUtils::nextHour(QDateTime d) { return d.addSecs(3600); }
QDateTime ZVUtils::addHour(QDateTime d, int hrs) { return d.addSecs(qint64(hrs) * 3600); }

QString ZVUtils::genInCond(QStringList items)
{
    if (items.isEmpty())
        return QString();
    QStringList quoted;
    for (QString item : items) {
        if (item.isEmpty())
            continue;
        // A quote or backslash inside an item stays data, never ends the literal.
        item.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        item.replace(QLatin1Char('\''), QLatin1String("''"));
        quoted << QLatin1Char('\'') + item + QLatin1Char('\'');
    }
    return QLatin1Char('(') + quoted.join(QStringLiteral(", ")) + QLatin1Char(')');
}

void ZVUtils::queryToJson(QSqlQuery &query, QJsonArray &objs)
{
    while (query.next()) {
        const QSqlRecord rec = query.record();
        QJsonObject obj;
        for (int i = 0; i < rec.count(); ++i)
            obj.insert(rec.fieldName(i), QJsonValue::fromVariant(rec.value(i)));
        objs.append(obj);
    }
}

QString ZVUtils::uuid()
{
    return QUuid::createUuid().toString();
}

double ZVUtils::roundUp(double d)
{
    const double b = QString::number(d, 'f', 2).toDouble();
    long long n = static_cast<long long>(std::floor(b * 100.0 + 0.5));
    const long long r = n % 10;
    if (r >= 1 && r <= 4)
        n = n - r + 5;
    else if (r >= 6 && r <= 9)
        n = n - r + 10;
    return double(n) / 100.0;
}

double ZVUtils::roundUp2(double d)
{
    int n = wholeUnits(d);
    const int r = n % 10;
    if (r >= 0 && r <= 4)
        n = n - r + 5;
    else if (r >= 5)
        n = n - r + 10;
    return n;
}

double ZVUtils::roundUp3(double d)
{
    int n = wholeUnits(d);
    const int r = n % 10;
    if (r >= 0 && r <= 4)
        n = n - r + 10;
    else if (r >= 5)
        n = n - r + 20;
    return n;
}

QString ZVUtils::maskedCardNumber(const QString &number)
{
    int digits = 0;
    for (const QChar c : number)
        digits += c.isDigit() ? 1 : 0;
    if (digits <= 4)
        return number;
    QString masked = number;
    for (int i = 0; i < masked.size() && digits > 4; ++i) {
        if (!masked.at(i).isDigit())
            continue;
        masked[i] = QLatin1Char('*');
        --digits;
    }
    return masked;
}

QString ZVUtils::formatPhone(QString s)
{
    for (const QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return s;
    }
    QString digits = s;
    if (digits.size() == 11)
        digits = digits.mid(1);
    if (digits.size() == 10)
        return QStringLiteral("(%1) %2-%3").arg(digits.left(3), digits.mid(3, 3), digits.mid(6));
    qDebug() << "warning: unknown phone format : " << s;
    return s;
}

double ZVUtils::round2decimal(double v)
{
    const long double x = static_cast<long double>(v) * 100.0L + 0.5L;
    return static_cast<double>(std::floor(x) / 100.0L);
}
