#include "stored_value/scustomerhandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"

namespace {
const char kTable[] = "customer_tb";

const QStringList &counters()
{
    static const QStringList c = {"number_of_visit",       "number_of_purchase",       "point",
                                  "total_number_of_visit", "total_number_of_purchase", "total_point"};
    return c;
}

// A whole number that fits 32 bits, else 0.
int intAmount(const QJsonObject &o, const char *name)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (d != double(qint64(d)) || d > 2147483647.0 || d < -2147483648.0)
        return 0;
    return int(d);
}

double doubleAmount(const QJsonObject &o, const char *name)
{
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isDouble() ? v.toDouble() : 0.0;
}

bool isAdjustment(const ZVItem &row)
{
    return !row.value(QStringLiteral("info")).isEmpty();
}

// The adjustment this thread's writeRow just made found no customer of the
// sender's stores.
thread_local bool t_notFound = false;
}

SCustomerHandler::SCustomerHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

SEntityDesc SCustomerHandler::entityDesc()
{
    SEntityDesc d = genericDesc(QStringLiteral("urn:xmpp:zvcustomer"), QLatin1String(kTable));
    d.wire.queryAttrs.clear();
    d.getKeys = QStringList{QStringLiteral("id")};
    d.getMode = SEntityDesc::KeyList;
    d.setReplyFrom = false;
    d.setReplyStore = false;
    d.newIdAttr.clear(); // whole rows get theirs in writeRow, adjustments keep what they bring
    d.stampCreatedOn = false;
    d.failureLabel = QStringLiteral("error inserting customer tb : ");
    d.echoFailed = true;
    return d;
}

bool SCustomerHandler::needsStore(const ZVItem &row) const
{
    return !isAdjustment(row);
}

bool SCustomerHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    if (isAdjustment(row))
        return adjust(row, request);
    if (row.getId().isEmpty())
        row.setId(ZVUtils::uuid());
    return SEntityHandler::writeRow(row, upsert, request);
}

ZVItem SCustomerHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    // A whole row sets every counter: one it leaves out starts again at 0.
    ZVItem bound = SEntityHandler::boundRow(row, request);
    for (const QString &c : counters())
        if (!bound.contains(c))
            bound.setValue(c, QStringLiteral("0"));
    return bound;
}

void SCustomerHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    if (!isAdjustment(row)) {
        SEntityHandler::writeFailed(row, query, reply);
        return;
    }
    // adjust() logged its own statement.
    Q_UNUSED(query)
    if (t_notFound) {
        t_notFound = false;
        setFailure(reply, QXmppStanza::Error::ItemNotFound, QStringLiteral("customer not found: ") + row.getId());
    } else {
        setFailure(reply, QXmppStanza::Error::InternalServerError,
                   QStringLiteral("customer not adjusted: ") + row.getId());
    }
    reply.addItem(row);
}

void SCustomerHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply)
}

bool SCustomerHandler::adjust(ZVItem &row, const ZVEntityIq &request)
{
    t_notFound = false;
    const QJsonDocument doc = QJsonDocument::fromJson(row.value(QStringLiteral("info")).toUtf8());
    const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
    // Only a customer of the sender's stores, named in the statement: a
    // customer another store creates under the same id meanwhile is not
    // reached.
    QVariantList storeBinds;
    const QString ofSender = checksStores(request)
        ? QStringLiteral(" AND store IN (") + ZVStationViews::senderStores(sender(request), storeBinds)
            + QLatin1Char(')')
        : QString();
    // One UPDATE that adds the amounts in the database: adjustments of
    // several stations accumulate, none is lost.
    const QString text = QStringLiteral(
        "UPDATE customer_tb SET number_of_visit = IFNULL(number_of_visit, 0) + ?, "
        "number_of_purchase = IFNULL(number_of_purchase, 0) + ?, point = IFNULL(point, 0) + ?, "
        "total_number_of_visit = IFNULL(total_number_of_visit, 0) + ?, "
        "total_number_of_purchase = IFNULL(total_number_of_purchase, 0) + ?, "
        "total_point = IFNULL(total_point, 0) + ? WHERE id=?") + ofSender;
    const QString id = row.getId().isNull() ? QString(QLatin1String("")) : row.getId();
    QSqlQuery q = zvPrepared(database(), text);
    q.addBindValue(intAmount(o, "ADJUST_VISIT"));
    q.addBindValue(intAmount(o, "ADJUST_PURCHASE"));
    q.addBindValue(doubleAmount(o, "ADJUST_POINT"));
    q.addBindValue(intAmount(o, "ADJUST_TOTAL_VISIT"));
    q.addBindValue(intAmount(o, "ADJUST_TOTAL_PURCHASE"));
    q.addBindValue(doubleAmount(o, "ADJUST_TOTAL_POINT"));
    q.addBindValue(id);
    for (const QVariant &b : storeBinds)
        q.addBindValue(b);
    bool ok = q.exec();
    if (!ok) {
        logWriteFailure(QStringLiteral("error updating customer tb : "), q);
    } else {
        QSqlQuery s = zvPrepared(database(), ZVSql::select(QLatin1String(kTable)) + QStringLiteral(" WHERE id=?") + ofSender);
        s.addBindValue(id);
        for (const QVariant &b : storeBinds)
            s.addBindValue(b);
        if (!s.exec()) {
            logWriteFailure(QStringLiteral("error select customer table : "), s);
            ok = false;
        } else if (!s.next()) {
            qDebug() << "customer to adjust not found:" << sender(request) << id;
            t_notFound = true;
            ok = false;
        } else {
            const QSqlRecord rec = s.record();
            for (int i = 0; i < rec.count(); ++i)
                row.setValue(rec.fieldName(i), zvColumnText(rec.value(i), true));
        }
    }
    qDebug() << "Customer handler adjust: " << q.lastQuery() << q.boundValues();
    return ok;
}

SCustomerSearchHandler::SCustomerSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SIdSearchHandler(server, personManager, parent, searchDesc())
{
}

SSearchDesc SCustomerSearchHandler::searchDesc()
{
    SSearchDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvcustomersearch");
    d.wire.hasTail = true;
    d.wire.hasPeriod = true;
    d.shape = SSearchDesc::Prefix;
    d.prefix = QStringLiteral("SELECT id FROM customer_tb ");
    d.rule.mode = SqlGuardRule::Clause;
    d.rule.tables = QStringList{QStringLiteral("customer_tb")};
    return d;
}

QString SCustomerSearchHandler::statement(const ZVIdSearchIq &request, QString *refused) const
{
    // The tail is read and not used; customers have no period column, so
    // start and end select nothing.
    const QString reason = SqlGuard::check(request.sql(), m_desc.rule);
    if (!reason.isEmpty()) {
        if (refused)
            *refused = reason;
        return QString();
    }
    return m_desc.prefix + SqlGuard::enclosed(request.sql());
}
