// Date formats, period boundaries, rounding, UUIDs, phones, IN-lists and
// the SQL period conditions.
#include <QtTest>

#include "protocol/zvsqlconditions.h"
#include "protocol/zvutils.h"

namespace {
// A mistyped literal gives an invalid date and no error here, so it shows up only in the
// comparison that uses it.
QDateTime dt(const char *s) { return ZVUtils::stringToDate(QString::fromLatin1(s)); }
}

class TestUtils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void dateText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("wire"); // empty: not a date
        QTest::newRow("plain") << "2021-03-01 14:05:09" << "2021-03-01 14:05:09";
        QTest::newRow("no seconds") << "2020-01-01 10:00" << "";
        // The form with T names the same instant.
        QTest::newRow("T separator") << "2020-01-01T10:00:00" << "2020-01-01 10:00:00";
        // The fraction is accepted on reading but does not appear in the text written back.
        QTest::newRow("T and a fraction") << "2020-01-01T10:00:00.250" << "2020-01-01 10:00:00";
        QTest::newRow("trailing") << "2020-01-01 10:00:00x" << "";
        QTest::newRow("day first") << "01/02/2020 10:00:00" << "";
        QTest::newRow("past the last hour") << "2020-01-01 25:00:00" << "";
        QTest::newRow("February 30") << "2020-02-30 10:00:00" << "";
    }
    void dateText()
    {
        QFETCH(QString, text);
        QFETCH(QString, wire);
        const QDateTime d = ZVUtils::stringToDate(text);
        // An empty wire text does double duty: the input must be refused, and the invalid date
        // that results must print as empty text.
        QCOMPARE(d.isValid(), !wire.isEmpty());
        QCOMPARE(ZVUtils::dateToString(d), wire);
    }

    // A store's time zone: hours east of UTC, whole, halves or quarters.
    void timeZone_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        // Refused texts expect 0 minutes, the same as no zone at all, so only the flag tells the
        // two apart.
        QTest::addColumn<int>("minutes");
        QTest::newRow("none") << "" << true << 0;
        QTest::newRow("whole") << "2" << true << 120;
        QTest::newRow("west") << "-5" << true << -300;
        QTest::newRow("half") << "5.5" << true << 330;
        QTest::newRow("half, two digits") << "5.50" << true << 330;
        QTest::newRow("quarter") << "5.75" << true << 345;
        // The sign covers the fraction too: -(3 * 60 + 30) is -210, not -150.
        QTest::newRow("half west") << "-3.5" << true << -210;
        QTest::newRow("clock") << "+05:30" << true << 330;
        QTest::newRow("clock west") << "-09:30" << true << -570;
        QTest::newRow("clock quarter") << "+05:45" << true << 345;
        QTest::newRow("easternmost") << "14" << true << 840;
        QTest::newRow("westernmost") << "-12" << true << -720;
        // 5.1 hours would be 306 minutes, which is not a multiple of 15.
        QTest::newRow("a tenth") << "5.1" << false << 0;
        // Guards the place of the digit: 5.05 must not be read as 5.5.
        QTest::newRow("a twentieth") << "5.05" << false << 0;
        QTest::newRow("clock of ten minutes") << "+05:10" << false << 0;
        QTest::newRow("clock without sign") << "05:30" << false << 0;
        QTest::newRow("past the east") << "15" << false << 0;
        // The limit applies to the total, not to the whole hours: -12.5 hours is -750 minutes,
        // past the -720 allowed.
        QTest::newRow("past the west") << "-12.5" << false << 0;
        QTest::newRow("decimal comma") << "5,5" << false << 0;
        QTest::newRow("name") << "IST" << false << 0;
    }
    void timeZone()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, minutes);
        // Starts as the opposite of what is expected, so the test fails if the function leaves the
        // flag unset, on success or on failure.
        bool read = !ok;
        QCOMPARE(ZVUtils::timeZoneMinutes(text, &read), minutes);
        QCOMPARE(read, ok);
    }

    void boundaries_data()
    {
        QTest::addColumn<QString>("day");
        QTest::addColumn<QString>("weekStart");
        QTest::addColumn<QString>("weekEnd");
        QTest::addColumn<QString>("monthEnd");
        QTest::addColumn<QString>("yearEnd");
        QTest::newRow("wednesday") << "2021-03-03 13:00:00" << "2021-03-01 00:00:00" << "2021-03-07 23:59:59"
                                   << "2021-03-31 23:59:59" << "2021-12-31 23:59:59";
        // Weeks run from Monday to Sunday, so a Sunday belongs to the week that began six days
        // before it.
        QTest::newRow("sunday") << "2021-03-07 08:00:00" << "2021-03-01 00:00:00" << "2021-03-07 23:59:59"
                                << "2021-03-31 23:59:59" << "2021-12-31 23:59:59";
        QTest::newRow("monday") << "2021-03-01 00:00:00" << "2021-03-01 00:00:00" << "2021-03-07 23:59:59"
                                << "2021-03-31 23:59:59" << "2021-12-31 23:59:59";
        QTest::newRow("leap february") << "2020-02-10 10:00:00" << "2020-02-10 00:00:00" << "2020-02-16 23:59:59"
                                       << "2020-02-29 23:59:59" << "2020-12-31 23:59:59";
        // The week runs over the year's end, from December 28 to January 3, while the month and
        // the year both end on the day itself.
        QTest::newRow("new year's eve") << "2020-12-31 23:59:59" << "2020-12-28 00:00:00" << "2021-01-03 23:59:59"
                                        << "2020-12-31 23:59:59" << "2020-12-31 23:59:59";
    }
    void boundaries()
    {
        QFETCH(QString, day);
        const QDateTime d = ZVUtils::stringToDate(day);
        // QTEST compares with the named column of the current data row, so these four need no
        // QFETCH.
        QTEST(ZVUtils::dateToString(weekStartOf(d)), "weekStart");
        QTEST(ZVUtils::dateToString(weekEndOf(d)), "weekEnd");
        QTEST(ZVUtils::dateToString(monthEndOf(d)), "monthEnd");
        QTEST(ZVUtils::dateToString(yearEndOf(d)), "yearEnd");
        // The other expected texts are cut from the input: 10 characters keep the date, 8 keep
        // "2021-03-" and 4 keep the year. This needs the day column in the plain form with
        // two-digit months and days.
        QCOMPARE(ZVUtils::dateToString(dayStartOf(d)), day.left(10) + QStringLiteral(" 00:00:00"));
        QCOMPARE(ZVUtils::dateToString(dayEndOf(d)), day.left(10) + QStringLiteral(" 23:59:59"));
        QCOMPARE(ZVUtils::dateToString(monthStartOf(d)), day.left(8) + QStringLiteral("01 00:00:00"));
        QCOMPARE(ZVUtils::dateToString(yearStartOf(d)), day.left(4) + QStringLiteral("-01-01 00:00:00"));
        // The text form shows no milliseconds, so they are checked on the value itself: the year
        // ends at 23:59:59.000.
        QCOMPARE(ZVUtils::endOfYear(d).time().msec(), 0);
    }

    void steps()
    {
        // A day that the target month lacks becomes that month's last day, here and for February
        // 29 a year on.
        QCOMPARE(ZVUtils::dateToString(ZVUtils::nextMonth(dt("2021-01-31 10:00:00"))),
                 QStringLiteral("2021-02-28 10:00:00"));
        QCOMPARE(ZVUtils::dateToString(ZVUtils::nextYear(dt("2020-02-29 10:00:00"))),
                 QStringLiteral("2021-02-28 10:00:00"));
        QCOMPARE(ZVUtils::daysInMonth(dt("2020-02-01 00:00:00")), 29);
        // A negative count goes back, here over midnight and the year's end.
        QCOMPARE(ZVUtils::dateToString(ZVUtils::addHour(dt("2021-01-01 01:00:00"), -2)),
                 QStringLiteral("2020-12-31 23:00:00"));
        // An invalid date stays invalid and is not turned into some real day.
        QVERIFY(!ZVUtils::startOfWeek(QDateTime()).isValid());
    }

    void rounding_data()
    {
        // Picks the function in rounding(): 1 is roundUp, 2 is roundUp2, 3 is roundUp3, and
        // anything else is round2decimal.
        QTest::addColumn<int>("which");
        QTest::addColumn<double>("in");
        QTest::addColumn<double>("out");
        // Up to the next multiple of 0.05. A value already on a multiple stays, such as 12.35, and
        // so do zero and the negative one.
        const double cases1[][2] = {{12.31, 12.35}, {12.36, 12.4}, {12.3, 12.3}, {12.35, 12.35}, {12.344, 12.35},
                                    {0.01, 0.05}, {-1.23, -1.23}, {0, 0}, {0.05, 0.05}, {9.99, 10}};
        for (auto c : cases1)
            QTest::addRow("roundUp %g", c[0]) << 1 << c[0] << c[1];
        // In steps of 5, but a value already on a multiple still moves up a whole step: 10 gives
        // 15 and 0 gives 5. The negative one comes back unchanged.
        const double cases2[][2] = {{12, 15}, {10, 15}, {15, 20}, {17, 20}, {12.4, 15}, {-12, -12}, {0, 5}};
        for (auto c : cases2)
            QTest::addRow("roundUp2 %g", c[0]) << 2 << c[0] << c[1];
        // Not simply the next multiple of ten: 15 and 19 give 30. The rows from zero up fit
        // rounding to the nearest ten and then adding ten, as 15 goes to 20 and then 30, and 12 to
        // 10 and then 20.
        const double cases3[][2] = {{12, 20}, {10, 20}, {15, 30}, {19, 30}, {-12, -12}, {0, 10}};
        for (auto c : cases3)
            QTest::addRow("roundUp3 %g", c[0]) << 3 << c[0] << c[1];
        // The result follows the stored binary value, not the decimal as typed. 2.675 is stored
        // slightly below itself and gives 2.67, though multiplying it by 100 first would land on
        // 267.5 and round to 2.68.
        const double cases4[][2] = {{2.675, 2.67}, {1.115, 1.11}, {1.235, 1.24}, {1.005, 1}, {-1.005, -1}};
        for (auto c : cases4)
            QTest::addRow("round2decimal %g", c[0]) << 4 << c[0] << c[1];
    }
    void rounding()
    {
        QFETCH(int, which);
        QFETCH(double, in);
        QFETCH(double, out);
        double got = 0;
        switch (which) {
        case 1: got = ZVUtils::roundUp(in); break;
        case 2: got = ZVUtils::roundUp2(in); break;
        case 3: got = ZVUtils::roundUp3(in); break;
        default: got = ZVUtils::round2decimal(in); break;
        }
        // For doubles QCOMPARE allows a tiny relative difference, so the last bits of a result
        // need not match.
        QCOMPARE(got, out);
    }

    void phone_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("ten") << "2125551234" << "(212) 555-1234";
        // The leading 1 is dropped. Texts that are not ten or eleven plain digits, like the rows
        // below, come back as they are.
        QTest::newRow("eleven") << "12125551234" << "(212) 555-1234";
        QTest::newRow("formatted") << "555-1234" << "555-1234";
        QTest::newRow("seven") << "5551234" << "5551234";
        QTest::newRow("empty") << "" << "";
    }
    void phone()
    {
        QFETCH(QString, in);
        QTEST(ZVUtils::formatPhone(in), "out");
    }

    void inLists()
    {
        QCOMPARE(ZVUtils::genInCond({}), QString());
        // A list of nothing but empty items differs from an empty list: it gives a pair of
        // brackets, not empty text.
        QCOMPARE(ZVUtils::genInCond({QString(), QString()}), QStringLiteral("()"));
        QCOMPARE(ZVUtils::genInCond({"a", "", "b"}), QStringLiteral("('a', 'b')"));
        // A quote inside an item stays inside the literal.
        QCOMPARE(ZVUtils::genInCond({"x' OR '1'='1"}), QStringLiteral("('x'' OR ''1''=''1')"));
        QCOMPARE(inCondition({}), QString());
    }

    void uuids()
    {
        const QString a = ZVUtils::uuid();
        // 32 hex digits, 4 hyphens and the 2 braces make 38.
        QCOMPARE(a.size(), 38);
        // The fixed 4 that opens the third group is the UUID version, the random kind. Capital hex
        // digits would fail the match.
        QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"))
                    .match(a).hasMatch());
        QVERIFY(a != ZVUtils::uuid());
    }

    void periodConditions()
    {
        const QDateTime s = dt("2021-03-01 00:00:00"), e = dt("2021-03-01 23:59:59");
        // Each condition begins with " AND ", so it can only follow a condition already in the
        // query. BETWEEN takes in both ends, which is why the period closes at 23:59:59.
        QCOMPARE(createdOnCondition(s, e),
                 QStringLiteral(" AND created_on BETWEEN STR_TO_DATE('2021-03-01 00:00:00', '%Y-%m-%d %H:%i:%s')"
                                " AND STR_TO_DATE('2021-03-01 23:59:59', '%Y-%m-%d %H:%i:%s')"));
        // Here the column holds text, so it is converted with the same format as the bounds before
        // they are compared.
        QCOMPARE(textTimeRangeCondition(s, e, QStringLiteral("t")),
                 QStringLiteral(" AND STR_TO_DATE(t, '%Y-%m-%d %H:%i:%s') BETWEEN STR_TO_DATE('2021-03-01 00:00:00',"
                                " '%Y-%m-%d %H:%i:%s') AND STR_TO_DATE('2021-03-01 23:59:59', '%Y-%m-%d %H:%i:%s')"));
        // One bound is that bound; none adds nothing.
        QCOMPARE(timeRangeCondition(QDateTime(), e, QStringLiteral("x")),
                 QStringLiteral(" AND x <= STR_TO_DATE('2021-03-01 23:59:59', '%Y-%m-%d %H:%i:%s')"));
        QCOMPARE(timeRangeCondition(s, QDateTime(), QStringLiteral("x")),
                 QStringLiteral(" AND x >= STR_TO_DATE('2021-03-01 00:00:00', '%Y-%m-%d %H:%i:%s')"));
        QCOMPARE(timeRangeCondition(QDateTime(), QDateTime(), QStringLiteral("x")), QString());
    }
};

// These tests need no GUI either, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
