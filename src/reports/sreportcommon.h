#pragma once

#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QSet>
#include <QSqlRecord>
#include <QString>
#include <QVariantList>
#include <QVector>

#include <functional>

#include "frame/shandler.h"
#include "stationsql/sqlguard.h"

class QSqlQuery;
class QXmppIq;

// A JSON number with 15 significant digits (no binary leftovers).
double jsonNumber(double v);

struct CountSum
{
    int count = 0;
    double sum = 0.0;
};
using CountSumMap = QMap<QString, CountSum>;

struct CountSumRow
{
    QString name;
    int count = 0;
    double sum = 0.0;
};

void addCountSum(CountSumMap &map, const QString &name, double value);
void addPositiveCountSum(CountSumMap &map, const QString &name, double value);
void seedMethodBuckets(CountSumMap &map);
void appendCountSumRows(QJsonArray &array, const CountSumMap &map);
void appendCountSumRow(QJsonArray &array, const QString &name, int count, double sum);
// The row a report's read is on: its columns are looked up by name once per
// statement, and a value is read only when asked for. A report adds each row
// to what it answers as it reads, so it never holds a full record (a field
// object and a value per column) of every row of a period.
class ReportRow
{
public:
    explicit ReportRow(const QSqlQuery &query);
    // The column of that name as QSqlRecord finds it (letter case ignored,
    // "table.column" too); an invalid value when there is none.
    QVariant value(const QString &name) const;
    QVariant value(int index) const;
    int count() const { return m_header.count(); }
    QString fieldName(int index) const { return m_header.fieldName(index); }
    bool reads(const QSqlQuery &query) const { return &m_query == &query; }

private:
    const QSqlQuery &m_query;
    QSqlRecord m_header;
    mutable QHash<QString, int> m_indexes;
};
using ReportRowFn = std::function<void(const ReportRow &)>;

// The row as one JSON object appended to `array`: each column by its name
// (alias), value as JSON.
void appendRowJson(QJsonArray &array, const ReportRow &row);

// A report whose answer is every row it reads (the driver report), written
// as it is read straight into the answer's final form: one JSON object of
// arrays, each row an object as appendRowJson makes it, in the indented
// text of QJsonDocument, escaped as the XML writer escapes an attribute's
// value, between the stanza's text before its `report` value and after it.
// So the answer is built once, in one buffer that grows (a year of a busy
// store: a hundred MiB and more), and leaves as it is: it is never held as
// JSON values, as JSON text and as XML at once.
class ReportAnswer
{
public:
    // `reply`: the answer, its `report` set to `marker` (a text that needs
    // no escaping); the answer's text is the reply as the XML writer writes
    // it, the marker's place taking the report.
    ReportAnswer(const QXmppIq &reply, const QString &marker);
    // Arrays in the order they are begun; rows go into the last begun.
    void beginArray(const QString &key);
    void addRow(const ReportRow &row);
    // The whole stanza (the answer is empty afterwards).
    QByteArray finish();

    // `text` (UTF-8) escaped as QXmlStreamWriter escapes an attribute's
    // value, appended to `out`.
    static void appendEscaped(QByteArray &out, const char *text, int size);

private:
    void endArray();
    void makeRoom(int more);
    QByteArray m_out;
    QByteArray m_after;
    bool m_inArray = false;
    bool m_firstArray = true;
    bool m_firstRow = true;
};
// "?, ?, ?" for an IN list of n items.
QString placeholderList(int n);

// The keys a report reads further rows by (the ids of the orders it chose):
// each once, in the order first met. Adding and finding take constant time,
// whatever the number of orders in the period.
class ReportIds
{
public:
    // False when the id is there already.
    bool add(const QString &id);
    bool contains(const QString &id) const { return m_seen.contains(id); }
    bool isEmpty() const { return m_ids.isEmpty(); }
    int size() const { return m_ids.size(); }
    // At most `count` ids from the `first`, as bound values.
    QVariantList slice(int first, int count) const;

private:
    QVector<QString> m_ids;
    QSet<QString> m_seen;
};

// Base of the on-request report handlers: runs the statement that holds a
// station's filter through the guard on the read-only connection, checks
// that every store the rows belong to is one of the sender's, and answers
// refusals and failures with IQ type error.
class SReportQueryHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

protected:
    // `stationText` is the station's part (checked as a clause on its own),
    // `statement` the whole text as it runs. `storeColumn` names the column
    // whose values must all be stores of the sender (empty: no check).
    // Each row goes to `onRow` as it is read; the stores are gathered on the
    // way and checked once the last row is read. On false the request has
    // been answered with an error (a refusal of the stores included), and
    // what `onRow` made of the rows is not to be answered. `serverTables`:
    // tables the server's own part of the statement reads besides the
    // rule's (never the station's text), read as limited as every table.
    bool runStation(const QXmppIq &request, const QString &ns, const QString &statement,
                    const QString &stationText, const SqlGuardRule &rule, const QVariantList &binds,
                    const QString &storeColumn, const ReportRowFn &onRow,
                    const QStringList &serverTables = QStringList());
    // A statement of the server's own with bound values, on the shared
    // connection, each row to `onRow`. On false the request has been
    // answered with an error.
    bool runPlain(const QXmppIq &request, const QString &ns, const QString &statement, const QVariantList &binds,
                  const ReportRowFn &onRow);
    // The same on the station views (every table read as limited to the
    // sender's rows), for a statement of the server's own built from ids
    // that earlier reads gave: a row of another store reads as no row.
    bool runScoped(const QXmppIq &request, const QString &ns, const QString &statement, const QStringList &tables,
                   const QVariantList &binds, const ReportRowFn &onRow);
    // Store access for the stores named by a request; answers the refusal.
    bool checkStores(const QXmppIq &request, const QString &ns, const QStringList &stores);
    // Store access for the one store a request names: an empty name is the
    // store of rows that belong to no one (operators only).
    bool checkNamedStore(const QXmppIq &request, const QString &ns, const QString &store);
    // The period's attributes: each empty or a date; else refused with
    // bad-request naming the attribute.
    bool checkPeriod(const QXmppIq &request, const QString &ns, const QStringList &names, const QStringList &texts);
    // A report whose store is chosen by its `sql` alone: an empty `sql`
    // names no store and is refused with bad-request (as is one that is not
    // a WHERE clause, see checkWhereClause).
    bool checkSqlNamesStore(const QXmppIq &request, const QString &ns, const QString &sql);
    // A report's `sql` is appended to the report's own statement: a text
    // that does not start with WHERE (or a tail: GROUP BY, ORDER BY, LIMIT)
    // is refused with bad-request saying so (the database would only answer
    // a syntax error). Empty passes.
    bool checkWhereClause(const QXmppIq &request, const QString &ns, const QString &sql);
    // `statement` with the server's `condition` (the period) applied to the
    // rows it reads, wherever the station's text ends (see
    // SqlGuard::withCondition). On false the request has been refused as a
    // text the guard refuses, saying why.
    bool withPeriod(const QXmppIq &request, const QString &ns, const QString &statement, const QString &condition,
                    QString &out);
    void fail(const QXmppIq &request, const QString &ns, const QString &why);

    // The ids one statement of a read by ids names. A statement carries at
    // most 65,535 bound values, and the database client keeps memory for
    // each while it runs: a year of a busy store is read in slices. A
    // period of fewer orders is read in one statement.
    static constexpr int kIdsPerRead = 10000;
    // Calls `read` once per slice of `ids` (none when empty), in order,
    // with the slice's marks ("?, ?, ?") and values; stops at the first
    // that returns false (the request has been answered with an error).
    static bool readBySlices(const ReportIds &ids,
                             const std::function<bool(const QString &marks, const QVariantList &values)> &read);
};
