#pragma once

#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The stores this process holds. A store is served by one process at a
// time, so that its stations meet there (the copies and pushes of a store's
// changes go to the streams of one process): a process holds a store by a
// row of store_holder_tb naming it, with a lease that the process renews
// while it runs. Taking a store is one statement: a store nobody holds, or
// whose lease has lapsed (its process died), is taken; one that another
// process holds is not, and the statement changes no row. A clean stop
// gives the process's stores up; a killed process's stores lapse when the
// lease runs out. Times are the database's clock, never the process's.
//
// The holder is the process's address, as stations reach it (the setting
// `process_address`, by default this host's name and the station port): a
// station of a store held elsewhere is sent there, and a process that comes
// back on the same address takes its stores back at once.
class SStoreHolds
{
public:
    SStoreHolds(const QString &self, int leaseSeconds);

    QString self() const { return m_self; }
    int leaseSeconds() const { return m_leaseSeconds; }

    // Whether this process holds every one of `stores` as last known (no
    // database read).
    bool holdsAll(const QStringList &stores) const;

    struct Outcome
    {
        bool failed = false;      // the database could not be asked
        QStringList elsewhere;    // the stores another process holds
        QStringList holderOf;     // the process of each of them
        QStringList holders;      // those processes, each once
    };
    // Takes each of `stores` this process does not hold yet (on a thread
    // with a connection of its own).
    Outcome take(QSqlDatabase db, const QStringList &stores);
    // Renews the lease of every store this process holds and reads which
    // they are; returns those it held before and holds no longer.
    QStringList renew(QSqlDatabase db, bool *ok);
    // Gives every store of this process up (a clean stop).
    void release(QSqlDatabase db);

private:
    const QString m_self;
    const int m_leaseSeconds;
    mutable QMutex m_lock;
    QSet<QString> m_held;
};
