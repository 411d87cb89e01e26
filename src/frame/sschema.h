#pragma once

#include <QHash>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>

// Column facts of the server's database, read once from information_schema:
// what the row binder needs to turn station text into values that a strict
// SQL mode accepts.
class SSchema
{
public:
    struct Column
    {
        QString name;
        QString dataType;   // lower case: varchar, int, double, datetime ...
        bool nullable = true;
        bool hasDefault = false;
        QString defaultText; // as information_schema gives it
        // What a text column holds where the server reads it as more than
        // text (the prices and counts of order lines, the time of a
        // payment): its values are checked as that typed column's are.
        enum Meaning { AsTyped, Number, DateTime };
        Meaning meaning = AsTyped;
        // A text column whose character set holds no character past U+FFFF
        // (utf8mb3: no emoji).
        bool basicPlaneOnly = false;
        // A running number that spans the stores: the database's own
        // (AUTO_INCREMENT), or one the server hands out above the greatest
        // stored (the wait list's place numbers). See kNumberBound.
        bool runningNumber = false;
        bool isNumeric() const;
        bool isTemporal() const;
        bool isInteger() const;
    };

    // The greatest running number a station may write (where no stored row
    // holds it already): above it the numbers are the server's to hand
    // out, so that no station's number leaves the numbering of every store
    // without room. An INT column holds 2147483647: past the bound are
    // more than a billion numbers, for the server alone.
    static constexpr qint64 kNumberBound = 1000000000;

    // Loads (once per database and account) and returns the columns of a table.
    static const QList<Column> *columns(const QSqlDatabase &db, const QString &table);
    static bool hasColumn(const QSqlDatabase &db, const QString &table, const QString &column);
    static QStringList primaryKey(const QSqlDatabase &db, const QString &table);
    // Drops what was loaded (tests that recreate databases).
    static void reset();
    // How many copies of the columns are kept (one per database and account).
    static int loadedCopies();

    // The value to bind for station text in a column: text as it is, except
    // that empty text in a numeric or date column becomes the column's
    // default, NULL when it may be NULL, or 0, and a date-time in a text
    // column of date-times is written in the wire form (the form with 'T'
    // names the same instant, and the day's periods compare the text).
    static QVariant bindValue(const Column *column, const QString &text, bool present);
    // Why station text does not go into the column as it was sent: "is not
    // a number" (a numeric column or a text column of numbers), "is not a
    // whole number" (an integer column), "is not a date (...)" (a date-time
    // column or a text column of date-times: the wire form, or the form with
    // 'T'), "holds a character ..." (a text column whose character set
    // cannot hold it), "is above ..." (a running number past kNumberBound).
    // Empty when it does, and for empty text, whose meaning bindValue gives.
    static QString valueRefusal(const Column *column, const QString &text);
    // Whether station text is a running number past kNumberBound that its
    // column holds (valueRefusal refuses it unless a stored row holds it).
    static bool pastNumberBound(const Column *column, const QString &text);
};
