#include "database/zvquerycache.h"
#include "orders/sorderhandler.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSet>

#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"

namespace {
const QString kOrderNs = QStringLiteral("urn:xmpp:zvorder");
const QString kDailyNs = QStringLiteral("urn:xmpp:zvdailysequence");

QString marks(int n)
{
    QStringList m;
    for (int i = 0; i < n; ++i)
        m << QStringLiteral("?");
    return m.join(QStringLiteral(", "));
}

// A text that names an integer in its canonical form, for comparing sequences.
QString canonicalNumber(const QString &text, bool *ok = nullptr)
{
    bool good = false;
    const qlonglong v = text.trimmed().toLongLong(&good, 10);
    if (ok)
        *ok = good;
    return good ? QString::number(v) : text;
}

// Reads a setting of store_info_tb as an integer.
bool storeSettingInt(const QSqlDatabase &db, const QString &store, const QString &name, int *value,
                     bool logStatement)
{
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT value FROM store_info_tb WHERE store=? AND name=?"));
    q.addBindValue(store.isNull() ? QString(QLatin1String("")) : store);
    q.addBindValue(name);
    const bool ran = q.exec();
    if (logStatement)
        qDebug() << q.lastQuery() << store << name;
    if (!ran || !q.next())
        return false;
    bool ok = false;
    const int v = q.value(0).toString().trimmed().toInt(&ok, 10);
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
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN ( %4)").arg(column, table, key, marks(wanted.size())));
    for (const QString &k : wanted)
        q.addBindValue(k);
    if (q.exec())
        while (q.next())
            out << q.value(0).toString();
    return out;
}

bool SOrderAreaHandler::admit(const QXmppIq &request, const QStringList &stores, const QString &ns)
{
    if (allowStores(request, stores))
        return true;
    refuse(request, ns, QStringLiteral("store access"));
    return false;
}

// ---------------------------------------------------------------- daily numbers

const char *const SDailySequenceHandler::kIncrement =
    "INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES (:store, :year_month_day, :sequence) "
    "ON DUPLICATE KEY UPDATE sequence = sequence + 1";
const char *const SDailySequenceHandler::kRead =
    "SELECT sequence as sequence FROM daily_sequence_tb where store=:store AND year_month_day=:year_month_day ";

SDailySequenceHandler::SDailySequenceHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SOrderAreaHandler(server, personManager, parent)
{
}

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
    QSqlQuery inc(database()), read(database());
    nextDailySequence(request, reply, start, inc, read);
}

void SDailySequenceHandler::nextDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply, int start,
                                              QSqlQuery &inc, QSqlQuery &read)
{
    reply.setStore(request.store());
    reply.setYearMonthDay(request.yearMonthDay());
    QSqlDatabase db = database();
    if (!db.transaction()) {
        qDebug() << "Server db does not support transaction ...";
        return;
    }
    if (inc.lastQuery().isEmpty())
        inc = zvPrepared(database(), QString::fromLatin1(kIncrement));
    inc.bindValue(QStringLiteral(":store"), request.store().isNull() ? QString(QLatin1String("")) : request.store());
    inc.bindValue(QStringLiteral(":year_month_day"),
                  request.yearMonthDay().isNull() ? QString(QLatin1String("")) : request.yearMonthDay());
    inc.bindValue(QStringLiteral(":sequence"), start);
    if (!inc.exec()) {
        qDebug() << inc.lastQuery();
        qDebug() << "error: insert get sequence inc 1 item " << inc.lastError();
        reply.setType(QXmppIq::Error);
        db.rollback();
        return;
    }
    if (read.lastQuery().isEmpty())
        read = zvPrepared(database(), QString::fromLatin1(kRead));
    read.bindValue(QStringLiteral(":store"), request.store().isNull() ? QString(QLatin1String("")) : request.store());
    read.bindValue(QStringLiteral(":year_month_day"),
                   request.yearMonthDay().isNull() ? QString(QLatin1String("")) : request.yearMonthDay());
    if (!read.exec()) {
        qDebug() << read.lastQuery();
        qDebug() << "error: insert get sequence select exec item " << read.lastError();
        reply.setType(QXmppIq::Error);
        db.rollback();
        return;
    }
    if (!read.next()) {
        qDebug() << read.lastQuery();
        qDebug() << "error: insert get sequence select item " << read.lastError();
        reply.setType(QXmppIq::Error);
        db.rollback();
        return;
    }
    reply.setSequence(read.value(0).toInt());
    read.finish();
    qDebug() << "daily seq: " << reply.sequence();
    if (!db.commit()) {
        qDebug() << "error: daily sequence commit " << db.lastError();
        reply.setSequence(-1);
        reply.setType(QXmppIq::Error);
        db.rollback();
    }
}

void SDailySequenceHandler::get(ZVDailySequenceIq &request)
{
    if (!admit(request, {request.store()}, kDailyNs))
        return;
    ZVDailySequenceIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setFrom(request.from());
    reply.setType(QXmppIq::Result);
    nextDailySequence(request, reply);
    send(reply);
}

void SDailySequenceHandler::set(ZVDailySequenceIq &request)
{
    if (!admit(request, {request.store()}, kDailyNs))
        return;
    ZVDailySequenceIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setFrom(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    reply.setYearMonthDay(request.yearMonthDay());
    QSqlQuery q = zvPrepared(database(), QStringLiteral("INSERT INTO daily_sequence_tb (store, year_month_day, sequence) VALUES (:store, "
                             ":year_month_day, :sequence) ON DUPLICATE KEY UPDATE sequence = sequence "));
    q.bindValue(QStringLiteral(":store"), request.store().isNull() ? QString(QLatin1String("")) : request.store());
    q.bindValue(QStringLiteral(":year_month_day"),
                request.yearMonthDay().isNull() ? QString(QLatin1String("")) : request.yearMonthDay());
    q.bindValue(QStringLiteral(":sequence"), request.sequence());
    if (!q.exec()) {
        qDebug() << q.lastQuery();
        qDebug() << "error: insert order item " << q.lastError();
        reply.setType(QXmppIq::Error);
    }
    send(reply);
    Q_EMIT dailySequenceChanged(reply);
}

// ---------------------------------------------------------------- orders

struct SOrderHandler::SaveContext
{
    explicit SaveContext(const QSqlDatabase &d) : db(d), upsert(d), inc(d), read(d) {}
    QSqlDatabase db;
    QSqlQuery upsert;
    QSqlQuery inc;
    QSqlQuery read;
    QHash<QString, QString> day;         // store -> store day
    QHash<QString, int> start;           // store -> first daily number
    qlonglong nextSequence = -1;         // next running number, once read
    QHash<QString, QString> sequenceOwner; // running number -> order_id
    QHash<QString, QDateTime> createdOn;   // stored orders -> their first created_on
};

SOrderHandler::SOrderHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SOrderAreaHandler(server, personManager, parent)
{
}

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
    int tz = 0;
    if (!storeSettingInt(database(), store, QStringLiteral("timezone"), &tz, false))
        tz = 0;
    return tz;
}

QString SOrderHandler::storeDay(const QString &store)
{
    return ZVClock::now().toUTC().addSecs(qint64(storeTimeZone(store)) * 3600).toString(QStringLiteral("yyyy-MM-dd"));
}

void SOrderHandler::get(ZVOrderIq &request)
{
    ZVOrderIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    const QList<ZVOrderIq::Row> &rows = request.rowsRef();
    if (rows.isEmpty()) {
        send(reply);
        return;
    }
    QSqlQuery q(database());
    const QString statement = ZVSql::select(QStringLiteral("order_tb")) + QStringLiteral(" WHERE order_id IN ( ")
        + marks(rows.size()) + QStringLiteral(") ");
    qDebug() << "order select: " << statement;
    q.prepare(statement);
    for (const ZVOrderIq::Row &r : rows)
        q.addBindValue(r.orderId().isNull() ? QString(QLatin1String("")) : r.orderId());
    QStringList stores;
    if (!q.exec()) {
        qDebug() << "order select failed:" << q.lastError();
        reply.setType(QXmppIq::Error);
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
            r.setDailySequence(q.value(cDaily).isNull() ? -1 : q.value(cDaily).toInt());
            r.setTableId(q.value(cTable).toString());
            r.setServer(q.value(cServer).toString());
            r.setCashier(q.value(cCashier).toString());
            r.setNumOfAdult(q.value(cAdult).toInt());
            r.setNumOfSenior(q.value(cSenior).toInt());
            r.setNumOfKid(q.value(cKid).toInt());
            r.setNumOfFree(q.value(cFree).toInt());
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
    // One order request writes at a time (requests run on several workers):
    // a running number is taken as the highest stored one plus one, and a
    // row's running number is checked against the order that owns it; two
    // requests at once could take the same number. The reply and the
    // forwarded copies go out after the lock is released.
    QMutexLocker writing(&m_writeLock);
    SaveContext ctx(database());

    // One look-up for every row: the stored orders the rows name (their
    // store and first created_on) and the owners of the running numbers the
    // rows carry.
    QStringList stores{request.store()};
    QStringList ids, sequences;
    for (const ZVOrderIq::Row &r : rows) {
        stores << r.store();
        if (!r.orderId().isEmpty())
            ids << r.orderId();
        if (!r.sequence().isEmpty())
            sequences << r.sequence();
    }
    if (!ids.isEmpty() || !sequences.isEmpty()) {
        QStringList conds;
        if (!ids.isEmpty())
            conds << QStringLiteral("order_id IN ( %1)").arg(marks(ids.size()));
        if (!sequences.isEmpty())
            conds << QStringLiteral("sequence IN ( %1)").arg(marks(sequences.size()));
        QSqlQuery q = zvPrepared(ctx.db, QStringLiteral("SELECT order_id, store, sequence, created_on FROM order_tb WHERE ")
                  + conds.join(QStringLiteral(" OR ")));
        for (const QString &v : ids)
            q.addBindValue(v);
        for (const QString &v : sequences)
            q.addBindValue(v);
        if (q.exec()) {
            const QSet<QString> named(ids.begin(), ids.end());
            while (q.next()) {
                const QString id = q.value(0).toString();
                ctx.sequenceOwner.insert(q.value(2).toString(), id);
                if (named.contains(id)) {
                    stores << q.value(1).toString();
                    ctx.createdOn.insert(id, q.value(3).toDateTime());
                }
            }
        } else {
            qDebug() << "order look-up failed:" << q.lastError();
        }
    }
    if (!allowStores(request, stores)) {
        writing.unlock();
        refuse(request, kOrderNs, QStringLiteral("store access"));
        return;
    }

    ZVOrderIq reply;
    reply.setId(request.id());
    reply.setType(QXmppIq::Set);
    reply.setTo(request.from());
    reply.setFrom(request.from());
    reply.setStore(request.store());
    for (const ZVOrderIq::Row &r : rows) {
        ZVOrderIq::Row row(r);
        if (saveOrder(row, ctx))
            reply.addRow(row);
        else
            reply.setType(QXmppIq::Error);
    }
    writing.unlock();
    announce(reply);
}

bool SOrderHandler::saveOrder(ZVOrderIq::Row &row)
{
    QMutexLocker writing(&m_writeLock);
    SaveContext ctx(database());
    if (!row.orderId().isEmpty() || !row.sequence().isEmpty()) {
        QSqlQuery q = zvPrepared(ctx.db, QStringLiteral("SELECT order_id, sequence, created_on FROM order_tb WHERE order_id = ? OR sequence = ?"));
        q.addBindValue(row.orderId().isNull() ? QString(QLatin1String("")) : row.orderId());
        q.addBindValue(row.sequence().isEmpty() ? QStringLiteral("-1") : row.sequence());
        if (q.exec())
            while (q.next()) {
                ctx.sequenceOwner.insert(q.value(1).toString(), q.value(0).toString());
                if (q.value(0).toString() == row.orderId())
                    ctx.createdOn.insert(row.orderId(), q.value(2).toDateTime());
            }
    }
    return saveOrder(row, ctx);
}

bool SOrderHandler::saveOrder(ZVOrderIq::Row &row, SaveContext &ctx)
{
    if (ctx.upsert.lastQuery().isEmpty())
        ctx.upsert = zvPrepared(ctx.db, ZVSql::upsert(QStringLiteral("order_tb")));
    QSqlQuery &q = ctx.upsert;

    if (row.orderId().isEmpty())
        row.setOrderId(ZVUtils::uuid());

    // A running number that belongs to another order would make the upsert
    // rewrite that order (the number is a unique key): refuse the row.
    if (!row.sequence().isEmpty()) {
        const QString owner = ctx.sequenceOwner.value(canonicalNumber(row.sequence()));
        if (!owner.isEmpty() && owner != row.orderId()) {
            qDebug() << "order refused: sequence" << row.sequence() << "belongs to order" << owner << "not"
                     << row.orderId();
            return false;
        }
    }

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
            daily->nextDailySequence(req, rep, ctx.start.value(store), ctx.inc, ctx.read);
            row.setDailySequence(rep.sequence());
        }
    }
    q.bindValue(QStringLiteral(":daily_sequence"), row.dailySequence());

    if (row.sequence().isEmpty()) {
        if (ctx.nextSequence < 0) {
            QSqlQuery next(ctx.db);
            if (next.exec(QString::fromLatin1(ZVSql::kNextOrderSequence)) && next.next()) {
                ctx.nextSequence = next.value(0).toLongLong();
            } else {
                qDebug() << next.lastError() << QString::fromLatin1(ZVSql::kNextOrderSequence);
            }
        }
        if (ctx.nextSequence >= 0) {
            row.setSequence(QString::number(ctx.nextSequence));
            q.bindValue(QStringLiteral(":sequence"), row.sequence());
        } else {
            q.bindValue(QStringLiteral(":sequence"), QVariant(QVariant::String));
        }
    } else {
        q.bindValue(QStringLiteral(":sequence"), row.sequence());
    }

    if (!q.exec()) {
        logWriteFailure(QStringLiteral("error inserting order : "), q);
        return false;
    }
    bool numeric = false;
    const QString seq = canonicalNumber(row.sequence(), &numeric);
    ctx.sequenceOwner.insert(seq, row.orderId());
    if (numeric && ctx.nextSequence >= 0 && seq.toLongLong() >= ctx.nextSequence)
        ctx.nextSequence = seq.toLongLong() + 1;
    ctx.createdOn.insert(row.orderId(), row.createdOn());
    return true;
}

void SOrderHandler::announce(ZVOrderIq &iq)
{
    send(iq);
    Q_EMIT orderChanged(iq);
    Q_EMIT dataChanged(iq.store(), iq);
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
