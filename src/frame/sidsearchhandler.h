#pragma once

#include <QDomElement>

#include "protocol/zvidsearchiq.h"
#include "frame/shandler.h"
#include "stationsql/sqlguard.h"

class ZVIdSearchIq;

// Settings of one id search: its wire form, how the statement is built
// around the station's text, the key column read from each result row, and
// the tables the station's text may name.
struct SSearchDesc
{
    enum Shape { Plain, PlainPeriod, Prefix };
    enum Log { NoLog, LogStatement, LogExecuted };

    ZVSearchWire wire;
    Shape shape = Plain;
    QString prefix;                               // Prefix shape: fixed start of the statement
    QString periodColumn = QStringLiteral("created_on");
    bool textPeriod = false;                      // the column holds date-times as text
    bool repeatPeriod = false;                    // the reply repeats start and end
    Log log = NoLog;
    QString keyColumn = QStringLiteral("id");
    SqlGuardRule rule;                            // the entity family
};

// Runs a station's search text (after the guard, on the read-only
// connection) and answers the keys of the rows found.
class SIdSearchHandler : public SHandler
{
    Q_OBJECT
public:
    SIdSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                     const SSearchDesc &desc);
    const SSearchDesc &desc() const { return m_desc; }

    // A plain search over one table, its key `id`.
    static SSearchDesc genericDesc(const QString &ns, const QString &table);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    virtual void search(ZVIdSearchIq &request);
    // The statement to run; empty runs nothing. `refused` set when the
    // station's text did not pass the guard.
    virtual QString statement(const ZVIdSearchIq &request, QString *refused) const;
    // A last look at the keys found, before they are answered (e.g. to leave
    // out rows the sender may not see); false when that could not be worked
    // out, which turns the reply into an error.
    virtual bool filterKeys(const ZVIdSearchIq &request, QStringList &keys);
    // Runs a statement built around the station's `sql` (checked once more
    // as a whole) on the read-only connection and collects the key column of
    // each row; `failed` set when it did not run (and `failure` to the
    // database's text). False when the guard refused it: the request is then
    // answered with the refusal.
    // A period that is not empty and not a date is refused (answered with
    // bad-request naming the attribute); false then.
    bool periodAccepted(const ZVIdSearchIq &request);
    bool runStatement(const QXmppIq &request, const QString &sql, const QString &text, QStringList &keys,
                      bool &failed, QString *failure = nullptr);

    SSearchDesc m_desc;
};

// Answers every get and set of a namespace whose service is not available
// on this server with IQ type error.
class SNotServedHandler : public SHandler
{
    Q_OBJECT
public:
    SNotServedHandler(SHost *server, SPersonManager *personManager, QObject *parent, const QString &ns);

public Q_SLOTS:
    void handleIq(QDomElement stanza);
    void handleRosterIq(QDomElement stanza) { handleIq(stanza); }
    void handlePresence(QDomElement stanza) { Q_UNUSED(stanza) }

private:
    QString m_ns;
};
