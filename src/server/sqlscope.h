#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

// Whose rows a station-written text may read: the stores the sender belongs
// to (itself, those it owns, works for or is a station of) and the sender
// itself. `all` (operators, or store access switched off) reads every row.
struct SqlScope
{
    bool all = false;
    QString sender; // bare JID

    static SqlScope everything()
    {
        SqlScope s;
        s.all = true;
        return s;
    }

    // The condition that limits `table` to the rows of this scope, with one
    // "?" per value appended to `binds`. A table of no known owner gives a
    // condition no row meets (operators only).
    QString condition(const QString &table, QVariantList &binds) const;
    // A select of the sender's stores, for "store IN (...)".
    QString stores(QVariantList &binds) const;
};
