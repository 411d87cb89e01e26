#include "reports/sreportcommon.h"

#include <QDebug>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVector>

#include <memory>

#include <QXmppIq.h>

#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "stationsql/stationsql.h"

double jsonNumber(double v)
{
    return QString::number(v, 'g', 15).toDouble();
}

void addCountSum(CountSumMap &map, const QString &name, double value)
{
    CountSum &e = map[name];
    e.count += 1;
    e.sum += value;
}

void addPositiveCountSum(CountSumMap &map, const QString &name, double value)
{
    if (value > 0)
        addCountSum(map, name, value);
}

void seedMethodBuckets(CountSumMap &map)
{
    for (const char *m : {"CREDIT", "CASH", "GIFTCARD", "VOUCHER"})
        map.insert(QString::fromLatin1(m), CountSum());
}

void appendCountSumRow(QJsonArray &array, const QString &name, int count, double sum)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("count"), count);
    o.insert(QStringLiteral("sum"), jsonNumber(sum));
    array.append(o);
}

void appendCountSumRows(QJsonArray &array, const CountSumMap &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        appendCountSumRow(array, it.key(), it.value().count, it.value().sum);
}

ReportRow::ReportRow(const QSqlQuery &query)
    : m_query(query)
    , m_header(query.record())
{
}

QVariant ReportRow::value(const QString &name) const
{
    auto it = m_indexes.constFind(name);
    if (it == m_indexes.constEnd())
        it = m_indexes.insert(name, m_header.indexOf(name));
    return value(it.value());
}

QVariant ReportRow::value(int index) const
{
    if (index < 0 || index >= m_header.count())
        return QVariant();
    return m_query.value(index);
}

void appendRowJson(QJsonArray &array, const ReportRow &row)
{
    QJsonObject obj;
    for (int i = 0; i < row.count(); ++i) {
        const QVariant v = row.value(i);
        if (v.type() == QVariant::Double)
            obj.insert(row.fieldName(i), jsonNumber(v.toDouble()));
        else
            obj.insert(row.fieldName(i), QJsonValue::fromVariant(v));
    }
    array.append(obj);
}

QString placeholderList(int n)
{
    QStringList marks;
    for (int i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

bool ReportIds::add(const QString &id)
{
    if (m_seen.contains(id))
        return false;
    m_seen.insert(id);
    m_ids.append(id);
    return true;
}

QVariantList ReportIds::slice(int first, int count) const
{
    QVariantList out;
    const int end = qMin(m_ids.size(), first + count);
    out.reserve(qMax(0, end - first));
    for (int i = first; i < end; ++i)
        out << m_ids.at(i);
    return out;
}

bool SReportQueryHandler::readBySlices(const ReportIds &ids,
                                       const std::function<bool(const QString &, const QVariantList &)> &read)
{
    for (int first = 0; first < ids.size(); first += kIdsPerRead) {
        const QVariantList values = ids.slice(first, kIdsPerRead);
        if (!read(placeholderList(values.size()), values))
            return false;
    }
    return true;
}

void SReportQueryHandler::fail(const QXmppIq &request, const QString &ns, const QString &why)
{
    refuse(request, ns, why, false);
}

bool SReportQueryHandler::withPeriod(const QXmppIq &request, const QString &ns, const QString &statement,
                                     const QString &condition, QString &out)
{
    QString why;
    out = SqlGuard::withCondition(statement, condition, &why);
    if (why.isEmpty())
        return true;
    // Refused as the guard refuses a station's text.
    why = QStringLiteral("the period cannot be joined to the sql: ") + why;
    qDebug() << "station sql refused:" << sender(request) << why << statement;
    refuse(request, ns, QStringLiteral("refused: ") + why, false);
    return false;
}

bool SReportQueryHandler::checkStores(const QXmppIq &request, const QString &ns, const QStringList &stores)
{
    if (allowStores(request, stores))
        return true;
    refuseStores(request, ns);
    return false;
}

bool SReportQueryHandler::checkNamedStore(const QXmppIq &request, const QString &ns, const QString &store)
{
    return checkStores(request, ns, {store.isEmpty() ? SStoreAccess::noStore() : store});
}

bool SReportQueryHandler::checkPeriod(const QXmppIq &request, const QString &ns, const QStringList &names,
                                      const QStringList &texts)
{
    const QString why = dateRefusal(names, texts);
    if (why.isEmpty())
        return true;
    qDebug().noquote() << "report refused:" << sender(request) << why;
    refuse(request, ns, QXmppStanza::Error::BadRequest, why);
    return false;
}

bool SReportQueryHandler::checkWhereClause(const QXmppIq &request, const QString &ns, const QString &sql)
{
    const QString t = sql.trimmed();
    if (t.isEmpty())
        return true;
    static const QRegularExpression where(QStringLiteral("^(WHERE|GROUP\\s+BY|ORDER\\s+BY|LIMIT)\\b"), QRegularExpression::CaseInsensitiveOption);
    if (where.match(t).hasMatch())
        return true;
    QString shown = t.left(40);
    if (shown.size() < t.size())
        shown += QStringLiteral("...");
    const QString why = QStringLiteral("report refused: the sql must start with WHERE (a condition on the report's "
                                       "rows, e.g. WHERE store='...'), or with GROUP BY, ORDER BY or LIMIT: '%1'")
                            .arg(shown);
    qDebug().noquote() << why << sender(request);
    refuse(request, ns, QXmppStanza::Error::BadRequest, why);
    return false;
}

bool SReportQueryHandler::checkSqlNamesStore(const QXmppIq &request, const QString &ns, const QString &sql)
{
    if (!sql.trimmed().isEmpty())
        return checkWhereClause(request, ns, sql);
    const QString why = QStringLiteral("report refused: no store (the sql names the store, e.g. WHERE store='...')");
    qDebug().noquote() << why << sender(request);
    refuse(request, ns, QXmppStanza::Error::BadRequest, why);
    return false;
}

bool SReportQueryHandler::runStation(const QXmppIq &request, const QString &ns, const QString &statement,
                                     const QString &stationText, const SqlGuardRule &rule,
                                     const QVariantList &binds, const QString &storeColumn,
                                     const ReportRowFn &onRow)
{
    QString reason;
    if (!stationText.isEmpty()) {
        SqlGuardRule clause = rule;
        clause.mode = SqlGuardRule::Clause;
        reason = SqlGuard::check(stationText, clause);
    }
    SEntityRegistry *reg = registry();
    QString error;
    bool ok = false;
    // Every column of the store's name, in every row: a filter that joins a
    // second table brings a second one.
    QStringList stores;
    QVector<int> storeIndexes;
    std::unique_ptr<ReportRow> row;
    auto each = [&](const QSqlQuery &q) {
        if (!row || !row->reads(q)) {
            row.reset(new ReportRow(q));
            storeIndexes.clear();
            if (!storeColumn.isEmpty())
                for (int i = 0; i < row->count(); ++i)
                    if (row->fieldName(i).compare(storeColumn, Qt::CaseInsensitive) == 0)
                        storeIndexes << i;
        }
        for (int i : qAsConst(storeIndexes)) {
            const QString s = row->value(i).toString();
            if (!stores.contains(s))
                stores << s;
        }
        onRow(*row);
    };
    if (reason.isEmpty()) {
        SqlGuardRule whole = rule;
        whole.mode = SqlGuardRule::Statement;
        ok = reg && reg->stationSql()
            && reg->stationSql()->run(database(), statement, whole, scopeOf(request), binds, each, &reason, &error);
    }
    if (!reason.isEmpty()) {
        qDebug() << "station sql refused:" << sender(request) << reason << stationText;
        refuse(request, ns, QStringLiteral("refused: ") + reason, false);
        return false;
    }
    if (!ok) {
        qDebug() << "report failed:" << sender(request) << statement << error;
        refuse(request, ns, statementCondition(error), QStringLiteral("report failed: ") + stationErrorText(error, stationText));
        return false;
    }
    if (!storeColumn.isEmpty() && !checkStores(request, ns, stores))
        return false;
    return true;
}

bool SReportQueryHandler::runPlain(const QXmppIq &request, const QString &ns, const QString &statement,
                                   const QVariantList &binds, const ReportRowFn &onRow)
{
    // A station's read: stopped by the database past the time limit.
    SEntityRegistry *reg = registry();
    const double limit = reg && reg->stationSql() ? reg->stationSql()->timeLimitSeconds() : 10.0;
    QSqlQuery q(database());
    bool ok = q.prepare(QStringLiteral("SET STATEMENT max_statement_time=%1 FOR ").arg(limit) + statement);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    ok = ok && q.exec();
    if (!ok) {
        qDebug() << "report failed:" << sender(request) << statement << q.lastError().text();
        refuse(request, ns, statementCondition(q.lastError().databaseText()),
               QStringLiteral("report failed: ") + q.lastError().databaseText());
        return false;
    }
    if (q.next()) {
        const ReportRow row(q);
        do
            onRow(row);
        while (q.next());
    }
    return true;
}

bool SReportQueryHandler::runScoped(const QXmppIq &request, const QString &ns, const QString &statement,
                                    const QStringList &tables, const QVariantList &binds, const ReportRowFn &onRow)
{
    SqlGuardRule rule;
    rule.tables = tables;
    return runStation(request, ns, statement, QString(), rule, binds, QString(), onRow);
}
