/*
 * Answers a get request about the customers of a store's circle, either by counting them or by
 * writing and sending each one a voucher. report() checks the sender's rights for the kind asked,
 * has circleCondition() build a WHERE clause from the conditions stored for the circle, and runs
 * the text through StationSql with the store bound to its one placeholder. Refusals from the
 * condition check and from the guard share one variable and one exit. Vouchers are saved through
 * SVoucherHandler before they are sent.
 */
#include "stored_value/scustomercirclereporthandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>

#include "protocol/zvclock.h"
#include "protocol/zventityiq.h"
#include "protocol/zvutils.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/shost.h"
#include "stationsql/sqlguard.h"
#include "stationsql/stationsql.h"
#include "stored_value/svoucherhandler.h"

namespace {
const char kNs[] = "urn:xmpp:zvcustomercirclereport";

// Parentheses of a condition balance outside its quoted texts, so it cannot
// close the group it is placed in.
bool balanced(const QString &text)
{
    // The depth is tested at every closing parenthesis and not only at the end: ") OR (1=1"
    // finishes at 0, but its first character takes the depth to -1 and the text is refused.
    int depth = 0;
    QChar quote;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!quote.isNull()) {
            // A backslash inside quotes hides the next character, as the station connections read
            // it, so in 'it\'s (' the middle quote does not end the text and the parenthesis is
            // not counted. A doubled quote needs no case of its own: it closes the text and opens
            // it again at once.
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`'))
            quote = c;
        else if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')') && --depth < 0)
            return false;
    }
    // A quote left open fails too, since it would swallow the parenthesis that closes the group.
    return depth == 0 && quote.isNull();
}

SqlGuardRule customerRule()
{
    SqlGuardRule r;
    r.mode = SqlGuardRule::Statement;
    r.tables = QStringList{QStringLiteral("customer_tb")};
    return r;
}
}

const ZVStanzaDesc &SCustomerCircleReportHandler::wire()
{
    auto attr = [](const char *name, ZVFieldType type = ZVFieldType::Text) {
        return ZVField{QString::fromLatin1(name), type, QString()};
    };
    static const ZVStanzaDesc d{QLatin1String(kNs),
                                {},
                                {attr("sql"), attr("start", ZVFieldType::DateTime), attr("end", ZVFieldType::DateTime),
                                 attr("report"), attr("store"), attr("circle_id"), attr("kind")}};
    return d;
}

void SCustomerCircleReportHandler::handleIq(QDomElement stanza)
{
    ZVCustomerCircleReportIq request(&wire());
    request.parse(stanza);
    // Other stanza types are dropped here without a reply.
    if (request.type() == QXmppIq::Get)
        report(request);
}

// Returns a clause with exactly one placeholder, for the store, which the caller must bind. On an
// unbalanced condition it returns an empty string and sets `refused`, so the caller has to look at
// `refused` before using the text.
QString SCustomerCircleReportHandler::circleCondition(const ZVCustomerCircleReportIq &request,
                                                      QString *refused) const
{
    const QString store = request.store();
    // The circle's condition ids, then their texts, in order.
    QStringList ids;
    QSqlQuery rel(database());
    rel.prepare(QStringLiteral("SELECT rhs AS id FROM relation_tb WHERE store=? AND kind=? AND lhs=? AND status!=0"));
    rel.addBindValue(store);
    rel.addBindValue(QStringLiteral("CUSTOMER_CIRCLE_2_CONDITION"));
    rel.addBindValue(request.query(QStringLiteral("circle_id")));
    if (rel.exec())
        while (rel.next())
            ids << rel.value(0).toString();
    QString conditions;
    for (const QString &id : ids) {
        QSqlQuery meta(database());
        meta.prepare(QStringLiteral("SELECT name FROM meta_tb WHERE id=? AND store=?"));
        meta.addBindValue(id);
        meta.addBindValue(store);
        if (!meta.exec() || !meta.next())
            continue;
        const QString name = meta.value(0).toString();
        // Each condition is tested alone, before joining, so one cannot open a parenthesis that
        // another closes.
        if (!balanced(name)) {
            if (refused)
                *refused = QStringLiteral("unbalanced condition");
            return QString();
        }
        conditions += name + QLatin1Char(' ');
    }
    // The conditions stay inside the store: they are grouped after the store
    // test, whose value is bound.
    QString clause = QStringLiteral("WHERE store=?");
    // Conditions are joined by a space only, so each brings its own AND or OR, and 1=1 gives the
    // first one something to follow. "AND level>3" and "AND points>50" give "WHERE store=? AND
    // (1=1 AND level>3 AND points>50 )". With no conditions the store test stands alone and picks
    // every customer of the store.
    if (!conditions.isEmpty())
        clause += QStringLiteral(" AND (1=1 ") + conditions + QLatin1Char(')');
    qDebug() << "where str: " << clause;
    return clause;
}

void SCustomerCircleReportHandler::report(ZVCustomerCircleReportIq &request)
{
    const QString ns = QLatin1String(kNs);
    const QString kind = request.query(QStringLiteral("kind"));
    // A headcount reads the store's customers; vouchers are written only
    // for a store the sender belongs to (an operator's reading of every
    // store writes none). An empty store is that of rows of no one.
    const QStringList stores{request.store().isEmpty() ? SStoreAccess::noStore() : request.store()};
    if (!(kind == QLatin1String("PUSH_VOUCHER") ? allowStoresToWrite(request, stores) : allowStores(request, stores))) {
        refuseStores(request, ns);
        return;
    }
    ZVCustomerCircleReportIq reply(&wire());
    beginReply(request, reply);
    reply.setQuery(QStringLiteral("kind"), kind);

    const bool headcount = kind == QLatin1String("HEADCOUNT");
    const bool push = kind == QLatin1String("PUSH_VOUCHER");
    if (headcount || push) {
        QString refused;
        const QString clause = circleCondition(request, &refused);
        QJsonObject params;
        if (push) {
            const QJsonDocument doc = QJsonDocument::fromJson(request.query(QStringLiteral("report")).toUtf8());
            params = doc.isObject() ? doc.object() : QJsonObject();
            // The amount must be a JSON number: {"amount": 5} passes, while {"amount": "5"}, a
            // missing amount or text that is not a JSON object gets the bare reply before any
            // statement runs.
            if (!params.value(QStringLiteral("amount")).isDouble()) {
                send(reply);
                return;
            }
        }
        const QString text = (headcount ? QStringLiteral("SELECT count(*) as count FROM customer_tb ")
                                        : QStringLiteral("SELECT bjid as id FROM customer_tb "))
            + clause;
        QString error;
        QStringList found;
        // -1 means no row has been read yet; the first row sets the count, and a result without
        // rows is reported as 0.
        qint64 count = -1;
        SEntityRegistry *reg = registry();
        bool ok = false;
        // When there is no registry or no StationSql, `ok` stays false and the request ends in the
        // failure reply below. Code after that exit may therefore use `reg` without testing it.
        if (refused.isEmpty() && reg && reg->stationSql()) {
            ok = reg->stationSql()->run(
                database(), text, customerRule(), scopeOf(request), QVariantList{request.store()},
                [&](const QSqlQuery &q) {
                    if (headcount) {
                        if (count < 0)
                            count = q.value(0).toLongLong();
                    } else {
                        found << q.value(0).toString();
                    }
                },
                &refused, &error);
        }
        if (!refused.isEmpty()) {
            qDebug() << "station sql refused:" << sender(request) << refused << text;
            refuse(request, ns, QStringLiteral("refused: ") + refused, false);
            return;
        }
        if (headcount)
            qDebug() << text;
        if (!ok) {
            qDebug() << error;
            qDebug() << text;
            setFailure(reply, statementCondition(error), QStringLiteral("circle report failed: ") + stationErrorText(error));
            send(reply);
            return;
        }
        if (headcount) {
            QJsonObject o;
            o.insert(QStringLiteral("count"), count < 0 ? 0 : count);
            reply.setQuery(QStringLiteral("report"), QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)));
        } else {
            SVoucherHandler *vouchers = reg->handlerAs<SVoucherHandler>(QStringLiteral("SVoucher"));
            ZVVoucherItem voucher;
            voucher.setAmount(zvNumber(params.value(QStringLiteral("amount")).toDouble()));
            const QJsonValue name = params.value(QStringLiteral("name"));
            voucher.setName(name.isString() ? name.toString() : QString());
            voucher.setCashier(request.from());
            voucher.setStore(request.store());
            voucher.setCreatedOn(ZVUtils::dateToString(ZVClock::now()));
            // One item is reused for every customer: amount, name, cashier, store and creation
            // time are shared, while id and code are made anew in each round. Three customers get
            // three vouchers with three ids and three codes.
            for (const QString &customer : found) {
                voucher.setId(ZVUtils::uuid());
                voucher.setCode(ZVUtils::uuid());
                voucher.setBjid(customer);
                voucher.setStatus(QStringLiteral("ACTIVE"));
                QString why = QStringLiteral("no voucher handler");
                // Saving comes before sending, so a customer is not sent a voucher that could not
                // be stored. A failure is noted in the reply and the loop goes on; vouchers
                // already written stay. The preset reason is the one reported when there is no
                // voucher handler.
                if (!vouchers || !vouchers->saveVoucher(voucher, &why)) {
                    setFailure(reply, statementCondition(why),
                               QStringLiteral("voucher not written for ") + customer + QStringLiteral(": ") + why);
                    continue;
                }
                ZVVoucherIq pushed(&SVoucherHandler::wire());
                pushed.setType(QXmppIq::Result);
                pushed.setFrom(request.from());
                pushed.setTo(customer);
                pushed.setStore(QString());
                pushed.addItem(voucher);
                // The customer may be logged in to another process.
                m_server->sendAnywhere(pushed);
            }
        }
    }
    // A kind that is neither HEADCOUNT nor PUSH_VOUCHER also arrives here, and its reply carries
    // the kind with no report.
    send(reply);
}
