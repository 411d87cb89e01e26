#include "reports/sreportcommon.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVector>
#include <QXmlStreamWriter>

#include <limits>
#include <memory>

#include <QXmppIq.h>

#include "database/zvmariadb.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "stationsql/stationsql.h"

namespace {
QJsonObject rowObject(const ReportRow &row);
}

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
    array.append(rowObject(row));
}

namespace {
// A row's object as QJsonDocument writes it inside an array inside the
// report's object: its lines indented by two levels.
constexpr char kRowIndent[] = "        ";

QJsonObject rowObject(const ReportRow &row)
{
    QJsonObject obj;
    for (int i = 0; i < row.count(); ++i) {
        const QVariant v = row.value(i);
        if (v.type() == QVariant::Double)
            obj.insert(row.fieldName(i), jsonNumber(v.toDouble()));
        else
            obj.insert(row.fieldName(i), QJsonValue::fromVariant(v));
    }
    return obj;
}
}

ReportAnswer::ReportAnswer(const QXmppIq &reply, const QString &marker)
{
    QByteArray whole;
    QXmlStreamWriter writer(&whole);
    reply.toXml(&writer);
    // The report is the last attribute the reply writes: whatever a
    // station put into the attributes before it, the marker's last place
    // is the report's.
    const QByteArray m = marker.toUtf8();
    const int at = whole.lastIndexOf(m);
    m_out = whole.left(qMax(0, at));
    m_after = at < 0 ? QByteArray() : whole.mid(at + m.size());
    m_out.append("{&#10;");
}

void ReportAnswer::makeRoom(int more)
{
    // The answer grows by an eighth of itself, not by doubling as a byte
    // array would: its room is never much more than its size (a large
    // block grows in place, without a copy).
    const qint64 needed = qint64(m_out.size()) + more;
    if (needed > m_out.capacity())
        m_out.reserve(int(qMin<qint64>(std::numeric_limits<int>::max() - 1,
                                       needed + m_out.size() / 8 + 64 * 1024)));
}

void ReportAnswer::appendEscaped(QByteArray &out, const char *text, int size)
{
    int plain = 0; // start of the run not yet appended
    for (int i = 0; i < size; ++i) {
        const char c = text[i];
        const char *entity = nullptr;
        int skip = 1;
        switch (c) {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '"': entity = "&quot;"; break;
        case '\n': entity = "&#10;"; break;
        case '\r': entity = "&#13;"; break;
        case '\t': entity = "&#9;"; break;
        case '\xEF':
            // U+FFFE and U+FFFF are no XML characters: the XML writer drops
            // them, and so does this.
            if (i + 2 < size && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                entity = "";
                skip = 3;
            }
            break;
        default:
            // Other control characters are no XML characters either (JSON
            // text holds them escaped).
            if (uchar(c) < 0x20)
                entity = "";
            break;
        }
        if (!entity)
            continue;
        out.append(text + plain, i - plain);
        out.append(entity);
        i += skip - 1;
        plain = i + 1;
    }
    out.append(text + plain, size - plain);
}

void ReportAnswer::beginArray(const QString &key)
{
    endArray();
    if (!m_firstArray)
        m_out.append(",&#10;");
    m_firstArray = false;
    const QByteArray name = QJsonDocument(QJsonObject{{key, QJsonValue()}}).toJson(QJsonDocument::Compact);
    // {"key":null} -> "key"
    m_out.append("    ");
    appendEscaped(m_out, name.constData() + 1, name.indexOf(':') - 1);
    m_out.append(": [&#10;");
    m_inArray = true;
    m_firstRow = true;
}

void ReportAnswer::addRow(const ReportRow &row)
{
    if (!m_firstRow)
        m_out.append(",&#10;");
    m_firstRow = false;
    const QByteArray text = QJsonDocument(rowObject(row)).toJson(QJsonDocument::Indented);
    // Escaped, a byte takes six at most, and each line takes its indent.
    makeRoom(6 * text.size() + 16 * (text.count('\n') + 1));
    // Each line two levels in; the text's last line break is the array's.
    const int end = text.endsWith('\n') ? text.size() - 1 : text.size();
    int from = 0;
    while (from < end) {
        int next = text.indexOf('\n', from);
        if (next < 0 || next > end)
            next = end;
        m_out.append(kRowIndent);
        appendEscaped(m_out, text.constData() + from, next - from);
        if (next < end)
            m_out.append("&#10;");
        from = next + 1;
    }
}

void ReportAnswer::endArray()
{
    if (!m_inArray)
        return;
    if (!m_firstRow)
        m_out.append("&#10;");
    m_out.append("    ]");
    m_inArray = false;
}

QByteArray ReportAnswer::finish()
{
    endArray();
    if (!m_firstArray)
        m_out.append("&#10;");
    m_out.append("}&#10;");
    m_out.append(m_after);
    m_after.clear();
    m_out.squeeze();
    return std::move(m_out);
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
    // A till or an employee reports on the store it belongs to, not under
    // its own name (where rows of no report of its store are).
    if (allowStores(request, stores) && allowsOwnAccount(request, stores, true))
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
                                     const ReportRowFn &onRow, const QStringList &serverTables)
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
        whole.tables << serverTables;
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
               QStringLiteral("report failed: ") + ZVMariaDb::failureText(q.lastError()));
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
