#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

// Whose rows a station-written text may read: the stores the sender belongs
// to (itself, those it owns, works for or is a station of) and the sender
// itself. `all` (operators, or store access switched off) reads every row.
// The database applies it (see ZVStationViews); the server's own statements
// use `stores` where they limit themselves to the same stores.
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

    // A select of the sender's stores, for "store IN (...)" (its one
    // column is `store`), the sender itself first.
    QString stores(QVariantList &binds) const;
};
