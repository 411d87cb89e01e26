#include "menu/smenuhandlers.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "protocol/zvutils.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"

QString SMenuHandler::versionMap(const ZVEntityIq &request, const ZVEntityIq &reply,
                                 const std::function<QString(const ZVItem &)> &rowPath, bool bump)
{
    QMap<QString, int> map;
    for (const ZVItem &row : reply.itemsRef()) {
        const QString path = rowPath(row);
        if (!map.contains(path))
            map.insert(path, versionAt(request.store(), path, bump, request.from()));
    }
    const QString total = fullPath(request.store());
    map.insert(total, versionAt(request.store(), total, bump, request.from()));
    QJsonObject o;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        o.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

void SMenuHandler::stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump)
{
    // Every answered row raises its kind, failed rows included, under the
    // store whose change it is: a set is stamped once per store, and a row
    // that left the store raises that store's kind (its new store's name
    // is no counter of the store it left). A get reads each row's own.
    const QString segment = m_desc.path;
    const QString changed = bump ? request.store() : QString();
    reply.setQuery(QStringLiteral("version"), versionMap(request, reply, [&segment, &changed](const ZVItem &row) {
        return (changed.isEmpty() ? row.value(QStringLiteral("store")) : changed) + segment + QLatin1Char('/')
            + row.value(QStringLiteral("kind"));
    }, bump));
}

void SMenuHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    logWriteFailure(QString(), query);
    setWriteFailure(reply, query);
    ZVItem marked(row);
    marked.setStatus(QStringLiteral("ERROR"));
    journalFailedRow(marked, reply.store());
    reply.addItem(marked);
}

// ---------------------------------------------------------------------------

double SQuantityHandler::adjustAmount(const QString &action)
{
    const QJsonDocument doc = QJsonDocument::fromJson(action.toUtf8());
    if (!doc.isObject())
        return 0.0;
    const QJsonValue v = doc.object().value(QStringLiteral("ADJUST_QUANTITY"));
    return v.isDouble() ? v.toDouble() : 0.0;
}

bool SQuantityHandler::adjust(ZVItem &row)
{
    const double amount = adjustAmount(row.value(QStringLiteral("action")));
    QSqlDatabase db = database();
    // One relative statement: concurrent adjustments of the same count add
    // up inside the database, and the amount keeps its full value. The raise
    // and its read-back are one transaction that holds the row from the
    // raise on, so the answer carries the count this adjustment made, never
    // one that another adjustment made after it.
    if (!db.transaction()) {
        qDebug() << "error updating quantity tb : no transaction" << db.lastError().databaseText();
        return false;
    }
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE quantity_tb SET quantity = quantity + ? WHERE id = ?"));
    update.addBindValue(amount);
    update.addBindValue(row.getId());
    bool ok = false;
    if (!update.exec()) {
        logWriteFailure(QStringLiteral("error updating quantity tb : "), update);
    } else {
        QSqlQuery select(db);
        select.prepare(m_select + QStringLiteral(" WHERE id = ? FOR UPDATE"));
        select.addBindValue(row.getId());
        ZVEntityIq stored(&m_desc.wire);
        if (select.exec())
            readRows(select, stored);
        if (!stored.itemsRef().isEmpty()) {
            // A NULL count stays unknown: its empty value drops what was sent.
            const QMap<QString, QString> values = stored.itemsRef().first().toMap();
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                row.setValue(it.key(), it.value());
            ok = true;
        } else {
            logWriteFailure(QStringLiteral("error select quantity table : "), select);
        }
    }
    // An adjustment that cannot be answered is not kept.
    if (ok && !db.commit()) {
        qDebug() << "error updating quantity tb : commit" << db.lastError().databaseText();
        ok = false;
    }
    if (!ok)
        db.rollback();
    qDebug() << "quantity handler adjust: " << update.lastQuery() << zvNumber(amount) << row.getId();
    return ok;
}

bool SQuantityHandler::needsStore(const ZVItem &row) const
{
    return row.value(QStringLiteral("action")).isEmpty();
}

void SQuantityHandler::set(ZVEntityIq &request)
{
    // Every row is tracked under its store or the query's: an adjustment
    // that names neither would leave a tracking row of no store.
    if (request.store().isEmpty()) {
        for (const ZVItem &r : request.itemsRef()) {
            if (r.value(QStringLiteral("store")).isEmpty()) {
                refuseStoreless(request, m_desc.wire.ns, m_desc.table);
                return;
            }
        }
    }
    if (!admitsWrite(request))
        return;
    ZVEntityIq reply = makeReply(request, true);
    const QSqlDatabase db = database();
    QSqlQuery upsert = zvPrepared(db, m_upsert);
    int written = 0, refused = 0;
    QString refusal;
    bool first = true;
    for (const ZVItem &r : request.itemsRef()) {
        // What the check saw holds up to the first row's writes.
        if (!first)
            forgetSeen();
        first = false;
        ZVItem row(r);
        if (row.getId().isEmpty())
            row.setId(ZVUtils::uuid());
        const ZVItem sent(row);
        if (!row.value(QStringLiteral("action")).isEmpty()) {
            if (!adjust(row))
                setFailure(reply, QXmppStanza::Error::InternalServerError,
                           QStringLiteral("quantity not adjusted: ") + row.getId());
        } else {
            // The frame's write: a key stored meanwhile under another store,
            // or in another spelling, leaves the stored count as it is. A
            // count moved to another store is a change of the store it left.
            QSqlQuery ran = zvPrepared(db, m_upsert);
            const QString before = storeLeft(row);
            const bool wrote = writeRow(row, ran, request);
            const QString left = storeLeftAfter(before);
            if (wrote) {
                noteStoreLeft(row, left);
            } else {
                QXmppStanza::Error::Condition condition = QXmppStanza::Error::Forbidden;
                const QString why = takeWriteRefusal(&condition);
                if (!why.isEmpty()) {
                    setFailure(reply, condition, why);
                    if (condition == QXmppStanza::Error::Forbidden) {
                        ++refused;
                        if (refusal.isEmpty())
                            refusal = why;
                    }
                    continue; // nothing written, nothing tracked
                }
                logWriteFailure(QString(), ran);
                setWriteFailure(reply, ran);
            }
        }
        ++written;
        reply.addItem(row);

        // The tracking row: the values as the station sent them.
        ZVItem track(sent);
        track.setId(ZVUtils::uuid());
        track.setValue(QStringLiteral("kind"), QStringLiteral("TRACK_CHANGE") + sent.getId());
        // A row sent without its store is tracked under the request's, so the
        // store's stations can read its history.
        if (track.value(QStringLiteral("store")).isEmpty())
            track.setValue(QStringLiteral("store"), request.store());
        bindRow(upsert, m_desc.table, m_placeholders, boundRow(track, request), db);
        if (!upsert.exec())
            logWriteFailure(QStringLiteral("Error track quantity change ..."), upsert);
    }
    if (refused > 0 && written == 0) {
        // Nothing written, and a count turned out to be another store's:
        // the refusal a request gets when the count is there before it.
        refuse(request, m_desc.wire.ns, refusal);
        return;
    }
    // Each count is counted under its own store, whose stations learn it
    // from their raised counters.
    answerAndAnnounce(request, reply);
}

void SQuantityHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply) // the raised counters tell the store's stations
}

// ---------------------------------------------------------------------------

void SMenuRowsHandler::get(ZVEntityIq &request)
{
    if (!admits(request, storesOf(request))) {
        refuseStores(request, m_desc.wire.ns);
        return;
    }
    ZVEntityIq reply = makeReply(request, false);

    // A row asks by id, and by its kind and its store where it names them:
    // four shapes of key, each one statement, in this order. Each reads the
    // documents of the sender's stores alone: another store's document
    // under the same id is neither answered nor refused.
    QVariantList storeBinds;
    const QString ownStores = ownStoresOnly(request, QStringLiteral("store"), storeBinds);
    struct Shape
    {
        QStringList columns;
        QList<QStringList> keys;
    };
    QList<Shape> shapes = {{{QStringLiteral("id")}, {}},
                           {{QStringLiteral("id"), QStringLiteral("kind")}, {}},
                           {{QStringLiteral("id"), QStringLiteral("store")}, {}},
                           {{QStringLiteral("id"), QStringLiteral("store"), QStringLiteral("kind")}, {}}};
    for (const ZVItem &row : request.itemsRef()) {
        const QString id = row.getId().isNull() ? QString(QLatin1String("")) : row.getId();
        const QString store = row.value(QStringLiteral("store"));
        const QString kind = row.value(QStringLiteral("kind"));
        if (!store.isEmpty() && !kind.isEmpty())
            shapes[3].keys << QStringList{id, store, kind};
        else if (!store.isEmpty())
            shapes[2].keys << QStringList{id, store};
        else if (!kind.isEmpty())
            shapes[1].keys << QStringList{id, kind};
        else
            shapes[0].keys << QStringList{id};
    }
    for (const Shape &shape : qAsConst(shapes)) {
        if (shape.keys.isEmpty())
            continue;
        const QString marks = QStringLiteral("?, ").repeated(shape.columns.size()).chopped(2);
        const bool tuple = shape.columns.size() > 1;
        const QString one = tuple ? QStringLiteral("(") + marks + QStringLiteral(")") : marks;
        const QString lhs = tuple ? QStringLiteral("(") + shape.columns.join(QStringLiteral(", ")) + QStringLiteral(")")
                                  : shape.columns.first();
        const QString statement = m_select + QStringLiteral(" WHERE ") + lhs + QStringLiteral(" IN ( ")
            + (one + QStringLiteral(", ")).repeated(shape.keys.size()).chopped(2) + QStringLiteral(") ") + ownStores;
        qDebug() << "menurows select: " << statement;
        QSqlQuery q(database());
        q.prepare(statement);
        for (const QStringList &key : shape.keys)
            for (const QString &v : key)
                q.addBindValue(v);
        for (const QVariant &b : qAsConst(storeBinds))
            q.addBindValue(b);
        if (!q.exec()) {
            statementFailed(reply, QStringLiteral("menurows select failed"), q.lastError());
            continue;
        }
        readRows(q, reply);
    }
    stampVersion(reply, request, false);
    send(reply);
}

void SMenuRowsHandler::stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump)
{
    const QString flag = QStringLiteral("version_control");
    const bool versioned = request.query(flag) == QLatin1String("1");
    const QString version = QStringLiteral("version");
    // A set raises the paths of the store whose change it is (see
    // SMenuHandler::stampVersion); a get reads each document's own.
    const QString changed = bump ? request.store() : QString();
    auto documentPath = [&changed](const ZVItem &row) {
        return (changed.isEmpty() ? row.value(QStringLiteral("store")) : changed) + QStringLiteral("/menurows_tb/")
            + row.getId() + QLatin1Char('/') + row.value(QStringLiteral("kind"));
    };
    if (!bump) {
        // A get answers version control on, whatever it asked.
        reply.setQuery(flag, QStringLiteral("1"));
        if (versioned)
            reply.setQuery(version, versionMap(request, reply, documentPath, false));
        return;
    }
    reply.setQuery(flag, request.query(flag));
    // A set that failed in any row raises nothing.
    if (versioned && reply.type() != QXmppIq::Error)
        reply.setQuery(version, versionMap(request, reply, documentPath, true));
    else
        reply.setQuery(version, QStringLiteral("{}"));
}

// ---------------------------------------------------------------- coupon parts

namespace {
const QStringList &partTables()
{
    static const QStringList t = {QStringLiteral("profile_tb"), QStringLiteral("time_range_tb"),
                                  QStringLiteral("discount_tb")};
    return t;
}

// The store access that applies to a sender, or null when it reaches every
// part (no access rule, open access, an operator).
const SStoreAccess *partRule(const SEntityRegistry *registry, const QString &sender)
{
    const SStoreAccess *access = registry ? registry->access() : nullptr;
    if (!access || access->isOpen() || access->isOperator(sender))
        return nullptr;
    return access;
}
}

QString SPromotionPartHandler::couponColumn(const QString &table)
{
    if (table == QLatin1String("profile_tb"))
        return QStringLiteral("profile_id");
    if (table == QLatin1String("time_range_tb"))
        return QStringLiteral("timerange_id");
    if (table == QLatin1String("discount_tb"))
        return QStringLiteral("discount_id");
    return QString();
}

bool SPromotionPartHandler::claimPart(const QSqlDatabase &db, const SStoreAccess &access, const QString &who,
                                      const QString &table, const QString &id)
{
    // The claim and the stores it gives the part are one transaction: a
    // second claim waits on the first's row, and reads its stores.
    QSqlDatabase conn = db;
    const bool own = conn.transaction();
    auto fail = [&](const QSqlQuery &q) {
        qDebug() << "cannot claim" << table << id << q.lastError().text();
        if (own)
            conn.rollback();
        return false;
    };
    // Not INSERT IGNORE: that would store an id too long for the column cut
    // short, claiming the part whose id is its beginning.
    QSqlQuery take = zvPrepared(db, QStringLiteral(
        "INSERT INTO promotion_part_owner_tb (part, id, owner) VALUES (?, ?, ?) "
        "ON DUPLICATE KEY UPDATE owner = owner"));
    take.addBindValue(table);
    take.addBindValue(id);
    take.addBindValue(who);
    if (!take.exec())
        return fail(take);
    // Whether this claim is the first is the database's to say: the part
    // is this writer's, and has no stores yet.
    QSqlQuery first = zvPrepared(db, QStringLiteral(
        "SELECT 1 FROM promotion_part_owner_tb o WHERE o.part = ? AND o.id = ? AND o.owner = ? "
        "AND NOT EXISTS (SELECT 1 FROM promotion_part_store_tb s WHERE s.part = o.part AND s.id = o.id)"));
    first.addBindValue(table);
    first.addBindValue(id);
    first.addBindValue(who);
    if (!first.exec())
        return fail(first);
    if (first.next()) {
        // The part belongs to the writer's stores of this moment: the
        // stores that may hold it (its own store row, the stores it owns,
        // is an employee or a station of), as the store access rule judges.
        QSqlQuery candidates = zvPrepared(db, QStringLiteral(
            "SELECT store FROM store_tb WHERE store = ? OR owner = ? "
            "UNION SELECT store FROM store_employee_tb WHERE employee = ? "
            "UNION SELECT store FROM station_tb WHERE station = ?"));
        for (int i = 0; i < 4; ++i)
            candidates.addBindValue(who);
        if (!candidates.exec())
            return fail(candidates);
        QStringList stores;
        SStoreAccess::takeLookupFailure(); // nothing left over from before
        while (candidates.next()) {
            const QString store = candidates.value(0).toString();
            if (!store.isEmpty() && access.isMember(db, who, store))
                stores << store;
        }
        if (!SStoreAccess::takeLookupFailure().isEmpty()) {
            qDebug() << "cannot claim" << table << id << "the writer's stores could not be read";
            if (own)
                conn.rollback();
            return false;
        }
        for (const QString &store : qAsConst(stores)) {
            QSqlQuery give = zvPrepared(db, QStringLiteral(
                "INSERT INTO promotion_part_store_tb (part, id, store) VALUES (?, ?, ?) "
                "ON DUPLICATE KEY UPDATE store = store"));
            give.addBindValue(table);
            give.addBindValue(id);
            give.addBindValue(store);
            if (!give.exec())
                return fail(give);
        }
    }
    if (own && !conn.commit()) {
        qDebug() << "cannot claim" << table << id << conn.lastError().text();
        conn.rollback();
        return false;
    }
    return true;
}

SPromotionPartHandler::Reach SPromotionPartHandler::reach(const QSqlDatabase &db, const SStoreAccess &access,
                                                          const QString &sender, const QString &table,
                                                          const QString &id, bool claim)
{
    const QString column = couponColumn(table);
    if (column.isEmpty())
        return Reach::Closed;
    QSqlQuery stored = zvPrepared(db, QStringLiteral("SELECT 1 FROM %1 WHERE id = ?").arg(table));
    stored.addBindValue(id);
    if (!stored.exec()) {
        qDebug() << "select failed:" << table << stored.lastError().text();
        return Reach::Closed;
    }
    const bool exists = stored.next();
    // The owner: read, or (a part not stored yet) claimed for the sender
    // by one insert that only the first claim makes. Not INSERT IGNORE: that
    // would store an id too long for the column cut short, claiming the part
    // whose id is its beginning.
    const QString who = SStoreAccess::bare(sender);
    if (claim && !exists && !claimPart(db, access, who, table, id))
        return Reach::Closed;
    QSqlQuery owner = zvPrepared(db, QStringLiteral("SELECT owner FROM promotion_part_owner_tb WHERE part = ? AND id = ?"));
    owner.addBindValue(table);
    owner.addBindValue(id);
    if (!owner.exec()) {
        qDebug() << "select failed: promotion_part_owner_tb" << owner.lastError().text();
        return Reach::Closed;
    }
    if (owner.next()) {
        // A part of stores: theirs alone, reached by their members and
        // stations of today (not by its writer once it left them).
        QSqlQuery stores = zvPrepared(db, QStringLiteral(
            "SELECT store FROM promotion_part_store_tb WHERE part = ? AND id = ?"));
        stores.addBindValue(table);
        stores.addBindValue(id);
        if (!stores.exec()) {
            qDebug() << "select failed: promotion_part_store_tb" << stores.lastError().text();
            return Reach::Closed;
        }
        bool ofStores = false;
        while (stores.next()) {
            ofStores = true;
            if (access.isMember(db, who, stores.value(0).toString()))
                return exists ? Reach::Reached : Reach::New;
        }
        if (ofStores)
            return Reach::Closed;
        // Whether the owner is the sender is the database's to say, as for
        // every name.
        const QString of = owner.value(0).toString();
        if (!SStoreAccess::sameName(db, of, who) && !access.reachesPerson(db, who, of))
            return Reach::Closed;
        return exists ? Reach::Reached : Reach::New;
    }
    QSqlQuery coupons = zvPrepared(db, QStringLiteral("SELECT DISTINCT gid FROM coupon_tb WHERE `%1` = ?").arg(column));
    coupons.addBindValue(id);
    if (!coupons.exec()) {
        qDebug() << "select failed: coupon_tb" << coupons.lastError().text();
        return Reach::Closed;
    }
    bool reached = false;
    bool foreign = false;
    while (coupons.next()) {
        if (access.reachesPerson(db, sender, coupons.value(0).toString()))
            reached = true;
        else
            foreign = true;
    }
    if (exists)
        return reached ? Reach::Reached : Reach::Closed;
    return foreign ? Reach::Closed : Reach::New;
}

QString SPromotionPartHandler::requestRefusal(const ZVEntityIq &request)
{
    const QString why = SEntityHandler::requestRefusal(request);
    if (!why.isEmpty() || request.type() != QXmppIq::Set)
        return why; // a get leaves out what the sender does not reach (filterReply)
    const QString who = sender(request);
    const SStoreAccess *access = partRule(registry(), who);
    if (!access)
        return QString();
    const QSqlDatabase db = database();
    for (const ZVItem &row : request.itemsRef()) {
        const QString id = row.getId();
        if (id.isEmpty())
            continue; // a new id from the server
        if (reach(db, *access, who, m_desc.table, id, true) == Reach::Closed) {
            qDebug() << "access refused:" << who << "to" << m_desc.table << id;
            return m_desc.refusal;
        }
    }
    return QString();
}

bool SPromotionPartHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    if (!SEntityHandler::beforeWrite(row, request))
        return false;
    // A part whose id the server just gave is the sender's from this write.
    const QString who = sender(request);
    const SStoreAccess *access = partRule(registry(), who);
    if (!access || request.type() != QXmppIq::Set)
        return true;
    if (reach(database(), *access, who, m_desc.table, row.getId(), true) == Reach::Closed)
        return refuseRow(m_desc.refusal);
    return true;
}

void SPromotionPartHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    SEntityHandler::filterReply(reply, request);
    const QString who = sender(request);
    const SStoreAccess *access = partRule(registry(), who);
    if (!access)
        return;
    const QSqlDatabase db = database();
    const QList<ZVItem> found = reply.items();
    QList<ZVItem> kept;
    QStringList answered;
    for (const ZVItem &row : found) {
        if (reach(db, *access, who, m_desc.table, row.getId()) != Reach::Reached) {
            qDebug() << "access refused:" << who << "to" << m_desc.table << row.getId();
            continue;
        }
        kept << row;
        answered << row.getId();
    }
    if (kept.size() == found.size())
        return;
    // What the sender may not reach is answered as a part that is not there:
    // the same error, naming every id asked for and not answered.
    reply.clearItems();
    for (const ZVItem &row : qAsConst(kept))
        reply.addItem(row);
    QStringList missing;
    for (const ZVItem &asked : request.itemsRef())
        if (!answered.contains(asked.getId()))
            missing << asked.getId();
    reply.setError(QXmppStanza::Error());
    setFailure(reply, QXmppStanza::Error::ItemNotFound,
               QStringLiteral("not found: ") + m_desc.table + QLatin1Char(' ') + missing.join(QStringLiteral(", ")));
}

QString SCouponHandler::requestRefusal(const ZVEntityIq &request)
{
    const QString why = SEntityHandler::requestRefusal(request);
    if (!why.isEmpty() || request.type() != QXmppIq::Set)
        return why;
    const QString who = sender(request);
    const SStoreAccess *access = partRule(registry(), who);
    if (!access)
        return QString();
    const QSqlDatabase db = database();
    for (const ZVItem &row : request.itemsRef()) {
        for (const QString &table : partTables()) {
            const QString id = row.value(SPromotionPartHandler::couponColumn(table));
            if (id.isEmpty())
                continue;
            // A stored part is named only by who reaches it, or by the first
            // coupon to name it; an id not stored yet only when no coupon the
            // sender does not reach names it.
            const SPromotionPartHandler::Reach r = SPromotionPartHandler::reach(db, *access, who, table, id, true);
            if (r != SPromotionPartHandler::Reach::Closed)
                continue;
            // A part with an owner is named only by whom reaches that owner.
            QSqlQuery owned = zvPrepared(db, QStringLiteral("SELECT 1 FROM promotion_part_owner_tb WHERE part = ? AND id = ?"));
            owned.addBindValue(table);
            owned.addBindValue(id);
            if (!owned.exec() || owned.next()) {
                qDebug() << "access refused:" << who << "naming" << table << id << "in a coupon";
                return m_desc.refusal;
            }
            // Closed: a stored part that coupons the sender does not reach
            // name, or one that no coupon names yet (taken by this one).
            QSqlQuery named = zvPrepared(db, QStringLiteral("SELECT 1 FROM coupon_tb WHERE `%1` = ? LIMIT 1")
                                                 .arg(SPromotionPartHandler::couponColumn(table)));
            named.addBindValue(id);
            if (named.exec() && !named.next())
                continue;
            qDebug() << "access refused:" << who << "naming" << table << id << "in a coupon";
            return m_desc.refusal;
        }
    }
    return QString();
}
