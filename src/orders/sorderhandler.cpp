#include "database/zvquerycache.h"
#include "orders/sorderhandler.h"

#include "road/sstorekeys.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSet>

#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityhandler.h"
#include "frame/sentityregistry.h"
#include "access/sreadcache.h"

namespace {
const QString kOrderNs = QStringLiteral("urn:xmpp:zvorder");
const QString kDailyNs = QStringLiteral("urn:xmpp:zvdailysequence");

// Binds the store and day of a daily-number request (absent ones as empty
// texts: the columns are part of the key).
void bindStoreDay(QSqlQuery &q, const ZVDailySequenceIq &request)
{
    q.bindValue(QStringLiteral(":store"), request.store().isNull() ? QString(QLatin1String("")) : request.store());
    q.bindValue(QStringLiteral(":year_month_day"),
                request.yearMonthDay().isNull() ? QString(QLatin1String("")) : request.yearMonthDay());
}

// The answer to a daily-number request: back to its sender, for the same
// store and day.
ZVDailySequenceIq answerTo(const ZVDailySequenceIq &request)
{
    ZVDailySequenceIq reply;
    SHandler::beginReply(request, reply);
    reply.setFrom(request.from());
    reply.setStore(request.store());
    reply.setYearMonthDay(request.yearMonthDay());
    return reply;
}

// The order write: the table's upsert, with two differences. Its
// duplicate-key branch refuses to touch another order: a running number that
// is already another order's, an order of another store under the same id
// (written by that store since this request looked), or an order stored
// under another spelling of the id (the column compares without letter case,
// accents or trailing blanks; the id compared as bytes tells), makes the
// statement fail (order_id cannot be NULL) instead of rewriting that order. And a row sent without a running
// number binds NULL, so the database hands out the next one (the column is
// AUTO_INCREMENT) to a new order and to one saved again without its number
// alike; LAST_INSERT_ID tells which number it was. Two writers, in one
// process or in several over the same database, never take the same number.
QString orderWrite()
{
    static const QString text = [] {
        const QString table = QStringLiteral("order_tb");
        const QStringList cols = ZVSql::upsertColumns(table);
        QStringList marks,
            updates{QStringLiteral("order_id=IF(BINARY order_id = BINARY VALUES(order_id) AND store <=> VALUES(store), order_id, NULL)")};
        for (const QString &c : cols) {
            marks << QLatin1Char(':') + c;
            if (c == QLatin1String("order_id") || c == QLatin1String("created_on"))
                continue;
            if (c == QLatin1String("sequence"))
                updates << QStringLiteral("sequence=LAST_INSERT_ID(VALUES(sequence))");
            else
                updates << QStringLiteral("%1=VALUES(%1)").arg(c);
        }
        return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON DUPLICATE KEY UPDATE %4")
            .arg(table, cols.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")),
                 updates.join(QStringLiteral(", ")));
    }();
    return text;
}

// The order write failed because the running number is another order's.
bool isNumberTaken(const QSqlQuery &q)
{
    return q.lastError().nativeErrorCode() == QLatin1String("1048")
        && q.lastError().databaseText().contains(QLatin1String("'order_id'"));
}

// Tries of a write that asked the database for a running number and found
// it taken (the counter was behind a number written by hand): each try
// takes the next one.
constexpr int kNumberTries = 5;

// Reads a setting of store_info_tb as an integer (kept by the settings
// cache until store_info_tb is written).
bool storeSettingInt(const QSqlDatabase &db, const QString &store, const QString &name, int *value,
                     bool logStatement)
{
    QString text;
    bool found = false;
    const bool ran = zvStoreSetting(db, store.isNull() ? QString(QLatin1String("")) : store, name, &text, &found);
    if (logStatement)
        qDebug() << QStringLiteral("SELECT value FROM store_info_tb WHERE store=? AND name=?") << store << name;
    if (!ran || !found)
        return false;
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (ok)
        *value = v;
    return ok;
}
}

// ---------------------------------------------------------------- base

QStringList SOrderAreaHandler::storedValues(const QString &table, const QString &key, const QStringList &keys,
                                            const QString &column) const
{
    QStringList out;
    QStringList wanted;
    for (const QString &k : keys)
        if (!k.isEmpty() && !wanted.contains(k))
            wanted << k;
    if (wanted.isEmpty())
        return out;
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN ( %4)").arg(column, table, key, SEntityHandler::bindMarks(wanted.size())));
    for (const QString &k : wanted)
        q.addBindValue(k);
    if (!q.exec()) {
        // Whose rows these are cannot be told: only operators may go on.
        qDebug() << "store look-up failed:" << table << q.lastError().text();
        SStoreAccess::noteLookupFailure(ZVMariaDb::failureText(q.lastError()));
        out << SStoreAccess::unreadStore();
        return out;
    }
    while (q.next())
        out << q.value(0).toString();
    return out;
}

bool SOrderAreaHandler::admit(const QXmppIq &request, const QStringList &stores, const QString &ns)
{
    if (allowStores(request, stores))
        return true;
    refuseStores(request, ns);
    return false;
}

// ---------------------------------------------------------------- daily numbers

const char *const SDailySequenceHandler::kIncrement =
    "INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES (:store, :year_month_day, "
    "LAST_INSERT_ID(:sequence)) ON DUPLICATE KEY UPDATE sequence = LAST_INSERT_ID(sequence + 1)";

void SDailySequenceHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SDailySequenceHandler::get, &SDailySequenceHandler::set);
}

int SDailySequenceHandler::startSequence(const QString &store)
{
    int start = 1;
    if (!storeSettingInt(database(), store, QStringLiteral("daily_start_sequence"), &start, true))
        start = 1;
    return start;
}

void SDailySequenceHandler::nextDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply)
{
    const int start = startSequence(request.store());
    qDebug() << "start sequence : " << start;
    QSqlQuery inc(database());
    nextDailySequence(request, reply, start, inc);
}

void SDailySequenceHandler::nextDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply, int start,
                                              QSqlQuery &inc)
{
    reply.setStore(request.store());
    reply.setYearMonthDay(request.yearMonthDay());
    // A number that lost to another writer (a deadlock, or a conflict
    // certified on another node of a cluster) left nothing behind: take it
    // again, a few times at most (inside a request's transaction the whole
    // request runs again instead).
    const QXmppIq::Type type = reply.type();
    for (int attempt = 1;; ++attempt) {
        QSqlError failure;
        if (takeDailySequence(request, reply, start, inc, &failure))
            return;
        reply.setSequence(-1);
        if (attempt >= ZVMariaDb::kTries || !ZVMariaDb::isRetriable(failure)) {
            setFailure(reply, statementCondition(failure.databaseText()),
                       QStringLiteral("daily sequence failed: ") + ZVMariaDb::failureText(failure));
            return;
        }
        qDebug() << "daily sequence: taken again after" << failure.nativeErrorCode();
        ZVMariaDb::pauseBeforeRetry(attempt);
        reply.setType(type);
    }
}

bool SDailySequenceHandler::takeDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply, int start,
                                              QSqlQuery &inc, QSqlError *failure)
{
    // The counter row is written and its new value read back by the one
    // statement (the value it gives LAST_INSERT_ID comes back as the
    // statement's insert id): no other writer gets in between.
    if (inc.lastQuery().isEmpty())
        inc = zvPrepared(database(), QString::fromLatin1(kIncrement));
    bindStoreDay(inc, request);
    inc.bindValue(QStringLiteral(":sequence"), start);
    if (!inc.exec()) {
        qDebug() << inc.lastQuery();
        qDebug() << "error: insert get sequence inc 1 item " << inc.lastError();
        *failure = inc.lastError();
        return false;
    }
    // An unsigned id: a start below 0 comes back as its two's complement.
    reply.setSequence(int(inc.lastInsertId().toULongLong()));
    qDebug() << "daily seq: " << reply.sequence();
    return true;
}

void SDailySequenceHandler::get(ZVDailySequenceIq &request)
{
    if (!admit(request, {request.store()}, kDailyNs))
        return;
    ZVDailySequenceIq reply = answerTo(request);
    nextDailySequence(request, reply);
    send(reply);
}

void SDailySequenceHandler::set(ZVDailySequenceIq &request)
{
    if (!admit(request, {request.store()}, kDailyNs))
        return;
    ZVDailySequenceIq reply = answerTo(request);
    QSqlQuery q = zvPrepared(database(), QStringLiteral("INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES (:store, "
                             ":year_month_day, :sequence) ON DUPLICATE KEY UPDATE sequence = sequence "));
    bindStoreDay(q, request);
    q.bindValue(QStringLiteral(":sequence"), request.sequence());
    if (!q.exec()) {
        qDebug() << q.lastQuery();
        qDebug() << "error: insert order item " << q.lastError();
        setFailure(reply, statementCondition(q.lastError().databaseText()),
                   QStringLiteral("error: insert daily sequence: ") + ZVMariaDb::failureText(q.lastError()));
    }
    send(reply);
    Q_EMIT dailySequenceChanged(reply);
}

// ---------------------------------------------------------------- orders

struct SOrderHandler::SaveContext
{
    explicit SaveContext(const QSqlDatabase &d) : db(d), upsert(d), inc(d) {}
    QSqlDatabase db;
    QSqlQuery upsert;
    QSqlQuery inc;
    QHash<QString, QString> day;         // store -> store day
    QHash<QString, int> start;           // store -> first daily number
    QHash<QString, QDateTime> createdOn; // stored orders -> their first created_on
    int otherStore = 0;                  // rows refused: the order is another store's
    QString keyConflict;                 // the last row's id is a stored order's of another spelling
    QString failure;                     // why the last row was not written, where the upsert does not say
};

SDailySequenceHandler *SOrderHandler::dailySequence()
{
    // Looked up each time: workers call this too, and the registry does not
    // change once built.
    return registry() ? registry()->handlerAs<SDailySequenceHandler>(QStringLiteral("SDailySequence")) : nullptr;
}

void SOrderHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SOrderHandler::get, &SOrderHandler::set);
}

int SOrderHandler::storeTimeZone(const QString &store)
{
    QString text;
    bool found = false;
    if (!zvStoreSetting(database(), store.isNull() ? QString(QLatin1String("")) : store, QStringLiteral("timezone"),
                        &text, &found)
        || !found)
        return 0;
    return ZVUtils::timeZoneMinutes(text);
}

QString SOrderHandler::storeDay(const QString &store)
{
    return ZVClock::now().toUTC().addSecs(qint64(storeTimeZone(store)) * 60).toString(QStringLiteral("yyyy-MM-dd"));
}

void SOrderHandler::get(ZVOrderIq &request)
{
    ZVOrderIq reply;
    beginReply(request, reply);
    const QList<ZVOrderIq::Row> &rows = request.rowsRef();
    if (rows.isEmpty()) {
        send(reply);
        return;
    }
    QSqlQuery q(database());
    // The orders of the sender's stores alone: an order another store
    // holds under an id asked for is not there.
    QVariantList storeBinds;
    const QString statement = ZVSql::select(QStringLiteral("order_tb")) + QStringLiteral(" WHERE order_id IN ( ")
        + SEntityHandler::bindMarks(rows.size()) + QStringLiteral(") ")
        + ownStoresOnly(request, QStringLiteral("store"), storeBinds);
    qDebug() << "order select: " << statement;
    q.prepare(statement);
    for (const ZVOrderIq::Row &r : rows)
        q.addBindValue(r.orderId().isNull() ? QString(QLatin1String("")) : r.orderId());
    for (const QVariant &b : qAsConst(storeBinds))
        q.addBindValue(b);
    QStringList stores;
    if (!q.exec()) {
        statementFailed(reply, QStringLiteral("order select failed"), q.lastError());
    } else {
        const QSqlRecord rec = q.record();
        auto col = [&rec](const char *name) { return rec.indexOf(QLatin1String(name)); };
        const int cStore = col("store"), cId = col("order_id"), cStatus = col("status"), cPnt = col("price_no_tax"),
                  cPwt = col("price_with_tax"), cTp = col("tax_price"), cTax = col("tax"),
                  cDbp = col("discount_by_percentage"), cDbc = col("discount_by_credit"),
                  cGbp = col("gratitude_by_percentage"), cGbc = col("gratitude_by_credit"), cOpen = col("open"),
                  cKind = col("kind"), cCreated = col("created_on"), cSeq = col("sequence"),
                  cDaily = col("daily_sequence"), cTable = col("table_id"), cServer = col("server"),
                  cCashier = col("cashier"), cAdult = col("num_of_adult"), cSenior = col("num_of_senior"),
                  cKid = col("num_of_kid"), cFree = col("num_of_free");
        while (q.next()) {
            ZVOrderIq::Row r;
            r.setStore(q.value(cStore).toString());
            r.setOrderId(q.value(cId).toString());
            r.setStatus(q.value(cStatus).toString());
            r.setPriceNoTax(q.value(cPnt).toDouble());
            r.setPriceWithTax(q.value(cPwt).toDouble());
            r.setTaxPrice(q.value(cTp).toDouble());
            r.setTax(q.value(cTax).toDouble());
            r.setDiscountByPercentage(q.value(cDbp).toDouble());
            r.setDiscountByCredit(q.value(cDbc).toDouble());
            r.setGratitudeByPercentage(q.value(cGbp).toDouble());
            r.setGratitudeByCredit(q.value(cGbc).toDouble());
            r.setOpen(q.value(cOpen).toInt() != 0);
            r.setKind(q.value(cKind).toString());
            r.setCreatedOn(q.value(cCreated).toDateTime());
            r.setSequence(q.value(cSeq).toString());
            r.setDailySequence(q.value(cDaily).toInt());
            r.setTableId(q.value(cTable).toString());
            r.setServer(q.value(cServer).toString());
            r.setCashier(q.value(cCashier).toString());
            r.setNumOfAdult(q.value(cAdult).toInt());
            r.setNumOfSenior(q.value(cSenior).toInt());
            r.setNumOfKid(q.value(cKid).toInt());
            r.setNumOfFree(q.value(cFree).toInt());
            // A number stored NULL is answered as every row answers one.
            using N = ZVOrderIq::Row;
            for (const auto &c : {qMakePair(cPnt, N::PriceNoTax), qMakePair(cPwt, N::PriceWithTax),
                                  qMakePair(cTp, N::TaxPrice), qMakePair(cTax, N::Tax),
                                  qMakePair(cDbp, N::DiscountByPercentage), qMakePair(cDbc, N::DiscountByCredit),
                                  qMakePair(cGbp, N::GratitudeByPercentage), qMakePair(cGbc, N::GratitudeByCredit),
                                  qMakePair(cDaily, N::DailySequence), qMakePair(cAdult, N::NumOfAdult),
                                  qMakePair(cSenior, N::NumOfSenior), qMakePair(cKid, N::NumOfKid),
                                  qMakePair(cFree, N::NumOfFree)})
                if (q.isNull(c.first))
                    r.setNull(c.second);
            stores << r.store();
            reply.addRow(r);
        }
    }
    // Orders reached by id: each must belong to a store the sender may read.
    if (!admit(request, stores, kOrderNs))
        return;
    send(reply);
}

void SOrderHandler::set(ZVOrderIq &request)
{
    const QList<ZVOrderIq::Row> &rows = request.rowsRef();
    // A price or date the order's column cannot hold as sent is refused,
    // never stored as 0 or NULL.
    // (One store's part of a request is checked on the whole request.)
    ZVOrderIq whole;
    const bool cut = readWholeRequest([&whole](const QDomElement &e) { whole.parse(e); });
    const ZVOrderIq &checked = cut ? whole : request;
    const QString bad = valueRefusal(database(), QStringLiteral("order_tb"), checked.sentRows(), nullptr,
                                     {QStringLiteral("order_id")},
                                     storeNumbers(checked, QStringLiteral("store"), QStringLiteral("store"),
                                                  checked.store()));
    if (!bad.isEmpty()) {
        refuse(request, kOrderNs, QXmppStanza::Error::BadRequest, bad);
        return;
    }
    // An order that names no store would belong to no one: the store that
    // sold it would never see it again.
    // An order is stored under its row's store: one whose row names none
    // is refused, whatever the query names.
    for (const ZVOrderIq::Row &r : rows) {
        if (r.store().isEmpty()) {
            refuseStoreless(request, kOrderNs, QStringLiteral("order_tb"));
            return;
        }
    }
    // Order requests run side by side on the workers, and other processes
    // may write the same table: nothing here is read to be written back. The
    // database hands out running numbers and refuses a number that is
    // another order's (see orderWrite), daily numbers come from one atomic
    // counter per store day.
    SaveContext ctx(database());

    // One look-up for every row: the stored orders the rows name (their
    // store and first created_on).
    QStringList stores{request.store()};
    QStringList ids;
    for (const ZVOrderIq::Row &r : rows) {
        stores << r.store();
        if (!r.orderId().isEmpty())
            ids << r.orderId();
    }
    if (!ids.isEmpty()) {
        QSqlQuery q = zvPrepared(ctx.db, QStringLiteral("SELECT order_id, store, created_on FROM order_tb WHERE order_id IN ( %1)")
                                             .arg(SEntityHandler::bindMarks(ids.size())));
        for (const QString &v : ids)
            q.addBindValue(v);
        if (q.exec()) {
            while (q.next()) {
                stores << q.value(1).toString();
                ctx.createdOn.insert(q.value(0).toString(), q.value(2).toDateTime());
            }
        } else {
            // The stores of the stored orders are unknown: refuse rather
            // than let a row reach an order of another store.
            qDebug() << "order look-up failed:" << q.lastError();
            refuse(request, kOrderNs, statementCondition(q.lastError().databaseText()),
                   QStringLiteral("order look-up failed: ") + ZVMariaDb::failureText(q.lastError()));
            return;
        }
    }
    if (!allowStores(request, stores)) {
        refuseStores(request, kOrderNs);
        return;
    }

    ZVOrderIq reply;
    reply.setId(request.id());
    reply.setType(QXmppIq::Set);
    reply.setTo(request.from());
    reply.setFrom(request.from());
    reply.setStore(request.store());
    QSet<int> failed; // places in the reply of rows not stored
    for (const ZVOrderIq::Row &r : rows) {
        ZVOrderIq::Row row(r);
        const int refusedBefore = ctx.otherStore;
        ctx.failure.clear();
        if (saveOrder(row, ctx)) {
            reply.addRow(row);
            continue;
        }
        if (ctx.otherStore > refusedBefore) {
            // Another store's order: nothing of it is answered.
            setFailure(reply, QXmppStanza::Error::Forbidden, storeAccessText());
            continue;
        }
        if (!ctx.keyConflict.isEmpty()) {
            setFailure(reply, QXmppStanza::Error::Conflict, ctx.keyConflict);
            ctx.keyConflict.clear();
        } else if (!ctx.failure.isEmpty()) {
            setFailure(reply, statementCondition(ctx.failure), ctx.failure);
        } else {
            // A request whose writes are refused as a whole says why (its
            // commit could not be confirmed, its store is held elsewhere),
            // not which of its rows came first.
            const QSqlError error = ctx.upsert.lastError();
            setFailure(reply, statementCondition(error.databaseText()),
                       writeFailureText(QStringLiteral("error inserting order ") + row.orderId(), error));
        }
        // A row not written is answered in its place, marked "ERROR", and
        // filed in the change journal, as the other areas do.
        row.setStatus(QStringLiteral("ERROR"));
        journalFailedRow(row.toJson(), request.store(), row.store());
        failed.insert(reply.rowsRef().size());
        reply.addRow(row);
    }
    // Every row another store's now: refused as when that was seen first.
    if (ctx.otherStore == rows.size() && !rows.isEmpty()) {
        refuse(request, kOrderNs, storeAccessText());
        return;
    }
    announce(reply, failed);
}

bool SOrderHandler::saveOrder(ZVOrderIq::Row &row)
{
    SaveContext ctx(database());
    if (!row.orderId().isEmpty()) {
        QSqlQuery q = zvPrepared(ctx.db, QStringLiteral("SELECT created_on FROM order_tb WHERE order_id = ?"));
        q.addBindValue(row.orderId());
        if (q.exec() && q.next())
            ctx.createdOn.insert(row.orderId(), q.value(0).toDateTime());
    }
    return saveOrder(row, ctx);
}

bool SOrderHandler::saveOrder(ZVOrderIq::Row &row, SaveContext &ctx)
{
    if (ctx.upsert.lastQuery().isEmpty())
        ctx.upsert = zvPrepared(ctx.db, orderWrite());
    QSqlQuery &q = ctx.upsert;

    if (row.orderId().isEmpty())
        row.setOrderId(ZVUtils::uuid());

    row.setPriceNoTax(ZVUtils::round2decimal(row.priceNoTax()));
    row.setPriceWithTax(ZVUtils::round2decimal(row.priceWithTax()));
    row.setTaxPrice(ZVUtils::round2decimal(row.taxPrice()));
    row.setDiscountByCredit(ZVUtils::round2decimal(row.discountByCredit()));
    row.setGratitudeByCredit(ZVUtils::round2decimal(row.gratitudeByCredit()));

    // The first created_on of an order stays; a new order without one is
    // stamped with the time of writing.
    if (ctx.createdOn.contains(row.orderId()) && ctx.createdOn.value(row.orderId()).isValid()) {
        row.setCreatedOn(ctx.createdOn.value(row.orderId()));
    } else if (!row.createdOn().isValid()) {
        QDateTime now = ZVClock::now();
        now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
        row.setCreatedOn(now);
    }

    auto text = [](const QString &v) { return v.isNull() ? QVariant(QVariant::String) : QVariant(v); };
    q.bindValue(QStringLiteral(":order_id"), row.orderId());
    q.bindValue(QStringLiteral(":price_no_tax"), row.priceNoTax());
    q.bindValue(QStringLiteral(":price_with_tax"), row.priceWithTax());
    q.bindValue(QStringLiteral(":tax_price"), row.taxPrice());
    q.bindValue(QStringLiteral(":tax"), row.tax());
    q.bindValue(QStringLiteral(":store"), text(row.store()));
    q.bindValue(QStringLiteral(":discount_by_percentage"), row.discountByPercentage());
    q.bindValue(QStringLiteral(":discount_by_credit"), row.discountByCredit());
    q.bindValue(QStringLiteral(":gratitude_by_percentage"), row.gratitudeByPercentage());
    q.bindValue(QStringLiteral(":gratitude_by_credit"), row.gratitudeByCredit());
    q.bindValue(QStringLiteral(":status"), text(row.status()));
    q.bindValue(QStringLiteral(":open"), row.open() ? 1 : 0);
    q.bindValue(QStringLiteral(":created_on"), row.createdOn());
    q.bindValue(QStringLiteral(":kind"), text(row.kind()));
    q.bindValue(QStringLiteral(":table_id"), text(row.tableId()));
    q.bindValue(QStringLiteral(":server"), text(row.server()));
    q.bindValue(QStringLiteral(":cashier"), text(row.cashier()));
    q.bindValue(QStringLiteral(":num_of_adult"), row.numOfAdult());
    q.bindValue(QStringLiteral(":num_of_senior"), row.numOfSenior());
    q.bindValue(QStringLiteral(":num_of_kid"), row.numOfKid());
    q.bindValue(QStringLiteral(":num_of_free"), row.numOfFree());

    qDebug() << "daily seq: " << row.dailySequence();
    if (row.dailySequence() == -1) {
        if (SDailySequenceHandler *daily = dailySequence()) {
            const QString store = row.store();
            if (!ctx.day.contains(store))
                ctx.day.insert(store, storeDay(store));
            if (!ctx.start.contains(store)) {
                const int start = daily->startSequence(store);
                qDebug() << "start sequence : " << start;
                ctx.start.insert(store, start);
            }
            ZVDailySequenceIq req, rep;
            req.setStore(store);
            req.setYearMonthDay(ctx.day.value(store));
            daily->nextDailySequence(req, rep, ctx.start.value(store), ctx.inc);
            // An order that asked for a daily number is not written without one.
            if (rep.type() == QXmppIq::Error) {
                qDebug() << "order refused: no daily number for" << row.orderId() << "of" << store;
                ctx.failure = QStringLiteral("no daily number for order %1: %2")
                                  .arg(row.orderId(), rep.error().text());
                return false;
            }
            row.setDailySequence(rep.sequence());
        }
    }
    q.bindValue(QStringLiteral(":daily_sequence"), row.dailySequence());

    // Without a running number the database takes the next one; a number
    // that is another order's fails the statement. When the database's own
    // number was taken already (written by hand past its counter), the next
    // try takes the next one.
    const bool numbered = row.sequence().isEmpty();
    for (int attempt = 1;; ++attempt) {
        q.bindValue(QStringLiteral(":sequence"), numbered ? QVariant(QVariant::String) : QVariant(row.sequence()));
        if (q.exec())
            break;
        if (isNumberTaken(q)) {
            // The order may have become another store's since this request
            // looked: then it is refused as any write to another store's
            // order is.
            // Whether it is another store's is the database's to say.
            QSqlQuery owner = zvPrepared(ctx.db, QStringLiteral("SELECT NOT (store <=> ?) FROM order_tb WHERE order_id = ?"));
            owner.addBindValue(row.store().isNull() ? QString(QLatin1String("")) : row.store());
            owner.addBindValue(row.orderId());
            const bool stored = owner.exec() && owner.next();
            if (stored && owner.value(0).toBool()) {
                qDebug() << "order refused:" << row.orderId() << "is an order of another store now";
                ++ctx.otherStore;
                return false;
            }
            // One id is one order: an order of this store stored under
            // another spelling of the id is refused, naming the stored id.
            if (stored) {
                const QString id = row.orderId();
                ctx.keyConflict = keyConflict(ctx.db, QStringLiteral("order_tb"), [&id](const QString &column) {
                    return column == QLatin1String("order_id") ? id : QString();
                });
                if (!ctx.keyConflict.isEmpty())
                    return false;
            }
            if (numbered && attempt < kNumberTries)
                continue;
            qDebug() << "order refused: sequence" << (numbered ? QStringLiteral("(next)") : row.sequence())
                     << "belongs to another order, not" << row.orderId();
            ctx.failure = QStringLiteral("order %1 refused: its running number %2 belongs to another order")
                              .arg(row.orderId(), numbered ? QStringLiteral("(the next one)") : row.sequence());
            return false;
        }
        logWriteFailure(QStringLiteral("error inserting order : "), q);
        return false;
    }
    if (numbered)
        row.setSequence(q.lastInsertId().toString());
    ctx.createdOn.insert(row.orderId(), row.createdOn());
    return true;
}

void SOrderHandler::announce(ZVOrderIq &iq, const QSet<int> &failed)
{
    send(iq);
    // Each order goes to the stations of its own store (a row that names
    // none is one of the store the request names), stores told apart as
    // the database tells them: rows that spell one store two ways are one
    // store's change, named as the request names it. The other stations'
    // last copy of an order is the stored one: a row that was not stored
    // goes to no one but its sender.
    QStringList names{iq.store()};
    for (const ZVOrderIq::Row &row : iq.rowsRef())
        names << row.store();
    names.removeAll(QString());
    names.removeDuplicates();
    SStoreKeys::read(database(), names);
    const QString requestKey = iq.store().isEmpty() ? QString() : SStoreKeys::orSpelling(iq.store());
    // A copy says what was stored: never an error, which is the sender's
    // (of the type an order set is answered with).
    auto copyFor = [&iq, &failed](const QString &store) {
        ZVOrderIq copy;
        copy.setId(iq.id());
        copy.setType(failed.isEmpty() || iq.type() != QXmppIq::Error ? iq.type() : QXmppIq::Set);
        copy.setTo(iq.to());
        copy.setFrom(iq.from());
        copy.setStore(store);
        if (failed.isEmpty())
            copy.setError(iq.error());
        return copy;
    };
    QList<ZVOrderIq> parts;
    QStringList keys;
    int place = -1;
    for (const ZVOrderIq::Row &row : iq.rowsRef()) {
        if (failed.contains(++place))
            continue;
        const QString store = row.store().isEmpty() ? iq.store() : row.store();
        const QString key = store.isEmpty() ? QString() : SStoreKeys::orSpelling(store);
        int at = keys.indexOf(key);
        if (at < 0) {
            parts << copyFor(!key.isEmpty() && key == requestKey ? iq.store() : store);
            keys << key;
            at = keys.size() - 1;
        }
        parts[at].addRow(row);
    }
    if (failed.isEmpty() && (parts.isEmpty() || (parts.size() == 1 && parts.first().store() == iq.store()))) {
        Q_EMIT orderChanged(iq);
        Q_EMIT dataChanged(iq.store(), iq);
        return;
    }
    if (parts.isEmpty() && !failed.isEmpty()) {
        // Nothing stored: nothing changed for the other stations.
        return;
    }
    if (parts.isEmpty()) {
        // A set without rows: the other stations get it as it was answered.
        ZVOrderIq none = copyFor(iq.store());
        Q_EMIT orderChanged(none);
        Q_EMIT dataChanged(none.store(), none);
        return;
    }
    for (ZVOrderIq &part : parts) {
        if (part.store().isEmpty())
            continue;
        Q_EMIT orderChanged(part);
        Q_EMIT dataChanged(part.store(), part);
    }
}

void SOrderHandler::handleOrderDetailsChanged(ZVOrderDetailsIq &lines)
{
    QStringList ids;
    for (const ZVItem &item : lines.itemsRef()) {
        const QString id = item.value(QStringLiteral("order_id"));
        if (!ids.contains(id))
            ids << id;
    }
    ZVOrderIq iq;
    iq.setId(lines.id());
    iq.setType(QXmppIq::Result);
    iq.setTo(lines.to());
    iq.setFrom(lines.from());
    iq.setStore(lines.store());
    qDebug() << "updating order details ... " << ids;
    for (const QString &id : ids) {
        qDebug() << "updating order details ... " << id;
        if (id.isEmpty())
            continue;
        ZVOrderIq::Row row;
        row.setOrderId(id);
        iq.addRow(row);
    }
    announce(iq);
}
