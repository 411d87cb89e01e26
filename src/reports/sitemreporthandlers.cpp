#include "reports/sitemreporthandlers.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "protocol/zvsqlconditions.h"
#include "reports/zvreportiqs.h"

namespace {

struct ItemTotals
{
    double count = 0.0;
    double sub_total = 0.0;
};
using ItemGroup = QMap<QString, ItemTotals>;

void accumulateItem(ItemGroup &group, const QString &key, double count, double subTotal)
{
    ItemTotals &t = group[key];
    t.count += count;
    t.sub_total += subTotal;
}

QJsonArray itemGroupToJson(const ItemGroup &group)
{
    QJsonArray a;
    for (auto it = group.constBegin(); it != group.constEnd(); ++it) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), it.key());
        o.insert(QStringLiteral("count"), jsonNumber(it.value().count));
        o.insert(QStringLiteral("sub_total"), jsonNumber(it.value().sub_total));
        a.append(o);
    }
    return a;
}

double numberOf(const QVariant &v)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0.0;
}

SqlGuardRule ruleOf(const char *table)
{
    SqlGuardRule r;
    r.tables << QString::fromLatin1(table);
    return r;
}

void appendNameValue(QJsonArray &array, const QString &name, double value)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("value"), jsonNumber(value));
    array.append(o);
}

} // namespace

// --- item sales -------------------------------------------------------------

void SOrderDetailReportHandler::handleIq(QDomElement stanza)
{
    dispatchGet(this, stanza, &SOrderDetailReportHandler::get);
}

void SOrderDetailReportHandler::get(const ZVOrderDetailReportIq &request)
{
    const QString ns = QStringLiteral("urn:xmpp:zvorderdetailreport");
    if (!checkPeriod(request, ns, {QStringLiteral("start"), QStringLiteral("end")},
                     {request.attribute(QStringLiteral("start")), request.attribute(QStringLiteral("end"))})
        || !checkWhereClause(request, ns, request.sql()) || !checkNamedStore(request, ns, request.store()))
        return;
    ZVOrderDetailReportIq reply;
    beginReply(request, reply);
    reply.setStore(request.store());

    // The orders of the report: the store's, the cashier's, of the period.
    QString chosen = QStringLiteral("order_tb.store=? ");
    QVariantList binds{request.store()};
    if (!request.cashier().isEmpty()) {
        chosen += QStringLiteral(" AND order_tb.cashier=?");
        binds << request.cashier();
    }
    chosen += textTimeRangeCondition(request.start(), request.end(), QStringLiteral("order_tb.created_on"));
    const QString orders = QStringLiteral("SELECT * FROM order_tb WHERE ") + chosen;
    // Of each order only whether it is paid.
    QHash<QString, bool> paid;
    if (!runPlain(request, ns, orders, binds, [&paid](const ReportRow &r) {
            paid.insert(r.value(QStringLiteral("order_id")).toString(),
                        r.value(QStringLiteral("status")).toString() == QLatin1String("PAID"));
        }))
        return;
    qDebug() << "order query str: " << orders;

    ItemGroup groups[6]; // paid, unpaid, deleted, voided, taxed, dicounted
    {
        auto addLine = [&groups, &paid](const ReportRow &r) {
            const QString status = r.value(QStringLiteral("status")).toString();
            const QString name = r.value(QStringLiteral("name")).toString();
            const QString tax = r.value(QStringLiteral("tax")).toString();
            const QString kind = r.value(QStringLiteral("kind")).toString();
            const double count = numberOf(r.value(QStringLiteral("count")));
            const double subTotal = numberOf(r.value(QStringLiteral("unit_price"))) * count;
            const bool isPaid = paid.value(r.value(QStringLiteral("order_id")).toString(), false);
            qDebug() << "tax rate in details report: " << tax;
            const bool voided = status == QLatin1String("VOID");
            const bool deleted = status == QLatin1String("DELETE");
            if (kind == QLatin1String("DISCOUNT")) {
                if (!voided && !deleted)
                    accumulateItem(groups[5], name, count, subTotal);
                return;
            }
            accumulateItem(groups[voided ? 3 : deleted ? 2 : isPaid ? 0 : 1], name, count, subTotal);
            accumulateItem(groups[4], tax, count, subTotal);
        };
        // The lines of those orders within the station's filter (an empty
        // one: every line of those orders), in one statement however many
        // orders there are: what ends the station's text (GROUP BY, ORDER
        // BY, LIMIT) applies once, to all of them. The orders are chosen
        // again in the statement, by the same conditions, not named one by
        // one (a statement carries 65,535 values at most).
        if (!paid.isEmpty()) {
            QString lines;
            if (!withPeriod(request, ns,
                            QStringLiteral("SELECT * FROM order_detail_tb ") + SqlGuard::enclosed(request.sql()),
                            QStringLiteral("order_detail_tb.order_id IN (SELECT order_tb.order_id FROM order_tb WHERE ")
                                + chosen + QStringLiteral(")"),
                            lines))
                return;
            qDebug() << "details str: " << lines;
            if (!runStation(request, ns, lines, request.sql(), ruleOf("order_detail_tb"), binds, QString(), addLine,
                            {QStringLiteral("order_tb")}))
                return;
        }
    }
    const char *keys[6] = {"paid", "unpaid", "deleted", "voided", "taxed", "dicounted"};
    QJsonObject o;
    for (int i = 0; i < 6; ++i)
        o.insert(QString::fromLatin1(keys[i]), itemGroupToJson(groups[i]));
    reply.setReport(QString::fromUtf8(QJsonDocument(o).toJson()));
    send(reply);
}

// --- salary -----------------------------------------------------------------

void SSalaryReportHandler::handleIq(QDomElement stanza)
{
    dispatchGet(this, stanza, &SSalaryReportHandler::get);
}

void SSalaryReportHandler::get(const ZVSalaryReportIq &request)
{
    const QString ns = QStringLiteral("urn:xmpp:zvsalaryreport");
    if (!checkPeriod(request, ns, {QStringLiteral("start"), QStringLiteral("end")},
                     {request.attribute(QStringLiteral("start")), request.attribute(QStringLiteral("end"))})
        || !checkSqlNamesStore(request, ns, request.sql()))
        return;
    ZVSalaryReportIq reply;
    beginReply(request, reply);
    QString statement;
    if (!withPeriod(request, ns, QStringLiteral("SELECT * FROM salary_tb ") + SqlGuard::enclosed(request.sql()),
                    periodCondition(request.start(), request.end(), QStringLiteral("created_on")), statement))
        return;
    const char *columns[7] = {"minutes",      "before_tax_pay",           "federal_tax_pay", "state_tax_pay",
                              "city_tax_pay", "unemployment_pension_pay", "after_tax_pay"};
    const char *names[7] = {"Total Minutes", "Before Tax Pay",           "Federal Tax Pay", "State Tax Pay",
                            "City Tax Pay",  "Unemployment Pension Pay", "After Tax Pay"};
    double sums[7] = {0, 0, 0, 0, 0, 0, 0};
    if (!runStation(request, ns, statement, request.sql(), ruleOf("salary_tb"), {}, QStringLiteral("store"),
                    [&sums, &columns](const ReportRow &r) {
                        for (int i = 0; i < 7; ++i)
                            sums[i] += numberOf(r.value(QString::fromLatin1(columns[i])));
                    }))
        return;
    qDebug() << statement;
    QJsonArray a;
    for (int i = 0; i < 7; ++i)
        appendNameValue(a, QString::fromLatin1(names[i]), sums[i]);
    reply.setReport(QString::fromUtf8(QJsonDocument(a).toJson()));
    send(reply);
}

// --- task log ---------------------------------------------------------------

void STaskLogReportHandler::handleIq(QDomElement stanza)
{
    dispatchGet(this, stanza, &STaskLogReportHandler::get);
}

void STaskLogReportHandler::get(const ZVTaskLogReportIq &request)
{
    const QString ns = QStringLiteral("urn:xmpp:zvtasklogreport");
    if (!checkPeriod(request, ns, {QStringLiteral("start"), QStringLiteral("end")},
                     {request.attribute(QStringLiteral("start")), request.attribute(QStringLiteral("end"))})
        || !checkSqlNamesStore(request, ns, request.sql()))
        return;
    ZVTaskLogReportIq reply;
    beginReply(request, reply);
    QString statement;
    if (!withPeriod(request, ns, QStringLiteral("SELECT * FROM task_log_tb ") + SqlGuard::enclosed(request.sql()),
                    periodCondition(request.start(), request.end(), QStringLiteral("start")), statement))
        return;
    QMap<QString, QMap<QString, QMap<double, double>>> minutes;
    if (!runStation(request, ns, statement, request.sql(), ruleOf("task_log_tb"), {}, QStringLiteral("store"),
                    [&minutes](const ReportRow &r) {
                        const QDateTime start = r.value(QStringLiteral("start")).toDateTime();
                        const QDateTime end = r.value(QStringLiteral("end")).toDateTime();
                        if (!start.isValid() || !end.isValid() || !(start < end))
                            return;
                        const qint64 m = start.secsTo(end) / 60;
                        const double rate = r.value(QStringLiteral("unit_price")).toDouble();
                        minutes[r.value(QStringLiteral("user_gid")).toString()]
                               [r.value(QStringLiteral("name")).toString()][rate] += double(m);
                    }))
        return;
    QJsonArray a;
    for (auto e = minutes.constBegin(); e != minutes.constEnd(); ++e)
        for (auto p = e.value().constBegin(); p != e.value().constEnd(); ++p)
            for (auto rt = p.value().constBegin(); rt != p.value().constEnd(); ++rt) {
                QJsonObject o;
                o.insert(QStringLiteral("Employee"), e.key());
                o.insert(QStringLiteral("Position"), p.key());
                o.insert(QStringLiteral("Rate"), jsonNumber(rt.key()));
                o.insert(QStringLiteral("Minutes"), rt.value());
                a.append(o);
            }
    reply.setReport(QString::fromUtf8(QJsonDocument(a).toJson()));
    send(reply);
}

// --- expenses ---------------------------------------------------------------

void SExpenseReportHandler::handleIq(QDomElement stanza)
{
    dispatchGet(this, stanza, &SExpenseReportHandler::get);
}

void SExpenseReportHandler::get(const ZVExpenseReportIq &request)
{
    const QString ns = QStringLiteral("urn:xmpp:zvexpensereport");
    if (!checkPeriod(request, ns, {QStringLiteral("start"), QStringLiteral("end")},
                     {request.attribute(QStringLiteral("start")), request.attribute(QStringLiteral("end"))})
        || !checkSqlNamesStore(request, ns, request.sql()))
        return;
    ZVExpenseReportIq reply;
    beginReply(request, reply);
    QString statement;
    if (!withPeriod(request, ns, QStringLiteral("SELECT * FROM expense_tb ") + SqlGuard::enclosed(request.sql()),
                    periodCondition(request.start(), request.end(), QStringLiteral("time_stamp")), statement))
        return;
    struct Tally
    {
        qint64 count = 0;
        double amount = 0.0;
    };
    QMap<QString, Tally> byEmployee, byName;
    if (!runStation(request, ns, statement, request.sql(), ruleOf("expense_tb"), {}, QStringLiteral("store"),
                    [&byEmployee, &byName](const ReportRow &r) {
                        const double amount = r.value(QStringLiteral("amount")).toDouble();
                        Tally &e = byEmployee[r.value(QStringLiteral("submit_by")).toString()];
                        e.count += 1;
                        e.amount += amount;
                        Tally &n = byName[r.value(QStringLiteral("name")).toString()];
                        n.count += 1;
                        n.amount += amount;
                    }))
        return;
    auto toArray = [](const QMap<QString, Tally> &m) {
        QJsonArray a;
        for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
            QJsonObject o;
            o.insert(QStringLiteral("Name"), it.key());
            o.insert(QStringLiteral("Count"), double(it.value().count));
            o.insert(QStringLiteral("Amount"), jsonNumber(it.value().amount));
            a.append(o);
        }
        return a;
    };
    QJsonObject o;
    o.insert(QStringLiteral("By Employee"), toArray(byEmployee));
    o.insert(QStringLiteral("By Name"), toArray(byName));
    reply.setReport(QString::fromUtf8(QJsonDocument(o).toJson()));
    send(reply);
}
