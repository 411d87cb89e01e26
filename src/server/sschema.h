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
        bool isNumeric() const;
        bool isTemporal() const;
        bool isInteger() const;
    };

    // Loads (once per connection name) and returns the columns of a table.
    static const QList<Column> *columns(const QSqlDatabase &db, const QString &table);
    static bool hasColumn(const QSqlDatabase &db, const QString &table, const QString &column);
    static QStringList primaryKey(const QSqlDatabase &db, const QString &table);
    // Drops what was loaded (tests that recreate databases).
    static void reset();

    // The value to bind for station text in a column: text as it is, except
    // that empty text in a numeric or date column becomes the column's
    // default, NULL when it may be NULL, or 0.
    static QVariant bindValue(const Column *column, const QString &text, bool present);
    // Why station text does not go into the column as it was sent: "is not
    // a number" (a numeric column), "is not a whole number" (an integer
    // column), "is not a date (...)" (a date-time column: the wire form, or
    // the form with 'T'). Empty when it does, and for empty text, whose
    // meaning bindValue gives.
    static QString valueRefusal(const Column *column, const QString &text);
};
