#include "database/zvquerycache.h"
#include "database/zvownernames.h"
#include "database/zvpersonreach.h"
#include "database/zvschema.h"
#include "frame/sentityhandler.h"
#include "frame/spersonrows.h"
#include "road/sstorekeys.h"

#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "stationsql/sqlguard.h"
#include "frame/sschema.h"
#include "frame/sservices.h"

namespace {
// Why the row this thread's writeRow left alone belongs to someone the
// sender may not reach (see SEntityHandler::writeRow).
thread_local QString t_reachRefusal;
// The stored key a row's key was taken for, in another spelling (see
// SEntityHandler::writeRow).
thread_local QString t_keyConflict;
// The rows this thread's request wrote that were stored under another
// store before: each row's key text (SEntityHandler::keyText) and the store
// it left. Cleared as each request begins.
thread_local QList<QPair<QString, QString>> t_leftStores;
// The store the row of the last writeRow left, as read once its key was
// taken (t_leftSettled), rather than before the write.
thread_local bool t_leftSettled = false;
thread_local QString t_leftAtWrite;
// The rows this thread's request answered without storing them (refused, or
// failed in the database), as answered (rowText), each with how many times:
// they go to no other station. Cleared as each request begins. And how
// many rows it did not store, answered or not.
thread_local QHash<QString, int> t_unstored;
thread_local int t_notStored = 0;

// A row's keys and values as one text: two rows are one text exactly when
// they carry the same values.
QString rowText(const ZVItem &row)
{
    QString text;
    const QMap<QString, QString> values = row.toMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text += it.key() + QChar(0x1f) + it.value() + QChar(0x1e);
    return text;
}
}

SEntityHandler::SEntityHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                               const SEntityDesc &desc)
    : SHandler(server, personManager, parent), m_desc([&desc] {
          SEntityDesc d = desc;
          if (d.failureLabel.isEmpty())
              d.failureLabel = QStringLiteral("error inserting ") + desc.table + QStringLiteral(" : ");
          return d;
      }())
{
    m_select = ZVSql::select(desc.table);
    if (m_select.isEmpty() && !desc.table.isEmpty())
        m_select = QStringLiteral("SELECT * FROM ") + desc.table;
    m_upsert = ZVSql::upsert(desc.table);
    m_placeholders = placeholders(m_upsert);
    if (ZVOwnerNames::tables().contains(desc.table))
        m_personAttr = attrOf(ZVStationViews::personColumn(desc.table));
    if (!desc.stampAbsent.isEmpty()) {
        const QString c = ZVSql::quoteColumn(desc.stampAbsent);
        m_upsertKeepingStamp = m_upsert;
        m_upsertKeepingStamp.replace(QStringLiteral("%1=VALUES(%1)").arg(c),
                                     QStringLiteral("%1=IF(%1 IS NULL, VALUES(%1), %1)").arg(c));
    }
}

bool SEntityHandler::stampsRow(const ZVItem &row) const
{
    return !m_desc.stampAbsent.isEmpty() && row.value(attrOf(m_desc.stampAbsent)).trimmed().isEmpty();
}

SEntityDesc SEntityHandler::genericDesc(const QString &ns, const QString &table)
{
    SEntityDesc d;
    d.wire.ns = ns;
    d.wire.queryAttrs = {{QStringLiteral("store"), ZVFieldType::Text, QString()},
                         {QStringLiteral("version"), ZVFieldType::Text, QString()}};
    d.table = table;
    QStringList key = ZVSql::primaryKey(table);
    if (key.isEmpty())
        key << QStringLiteral("id");
    d.keyAttrs = key;
    d.getKeys.clear();
    if (key.size() == 1)
        d.getKeys << key.first();
    if (ZVSql::columns(table).contains(QStringLiteral("store")) && !d.getKeys.contains(QStringLiteral("store")))
        d.getKeys << QStringLiteral("store");
    d.newIdAttr = key == QStringList{QStringLiteral("id")} ? QStringLiteral("id") : QString();
    d.storeAttr = ZVSql::columns(table).contains(QStringLiteral("store")) ? QStringLiteral("store") : QString();
    d.hiddenColumns = SqlGuard::alwaysSecret();
    d.hiddenColumns << QStringLiteral("card_number");
    return d;
}

QString SEntityHandler::bindMarks(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

void SEntityHandler::handleIq(QDomElement stanza)
{
    ZVEntityIq request(&m_desc.wire);
    request.parse(stanza);
    if (request.type() != QXmppIq::Get && request.type() != QXmppIq::Set)
        return;
    SPersonOwner::forget(); // nothing decided for an earlier request
    ownersAsStored(request);
    const QString why = requestRefusal(request);
    if (!why.isEmpty()) {
        refuse(request, m_desc.wire.ns, why);
        return;
    }
    if (request.type() == QXmppIq::Set) {
        // A value its column cannot hold as sent is refused, never stored
        // as 0 or NULL; one store's part of a request is checked on the
        // whole request.
        ZVEntityIq whole(&m_desc.wire);
        const bool cut = readWholeRequest([this, &whole](const QDomElement &e) {
            whole.parse(e);
            ownersAsStored(whole);
        });
        const QString bad = cut ? valuesRefusal(whole, whole.itemsRef()) : valuesRefusal(request, request.itemsRef());
        if (!bad.isEmpty()) {
            refuse(request, m_desc.wire.ns, QXmppStanza::Error::BadRequest, bad);
            return;
        }
    }
    takeRowRefusal(); // nothing left over from an earlier request
    t_leftStores.clear();
    t_unstored.clear();
    t_notStored = 0;
    forgetSeen();
    if (request.type() == QXmppIq::Get && getReadsInOneStatement()) {
        get(request);
    } else if (request.type() == QXmppIq::Get) {
        // What a get answers, its rows and the versions it names, is read as
        // of one moment: a version it answers covers the rows it answers
        // (every set writes its rows before it raises the version).
        const ReadSnapshot snapshot(database());
        get(request);
    } else {
        set(request);
    }
}

SEntityHandler::ReadSnapshot::ReadSnapshot(const QSqlDatabase &db) : m_db(db)
{
    QSqlQuery q(m_db);
    m_open = q.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"))
        && q.exec(QStringLiteral("START TRANSACTION WITH CONSISTENT SNAPSHOT"));
    if (!m_open)
        qDebug() << "read snapshot not started:" << q.lastError().text();
    SStoreAccess::setReadingSnapshot(m_open);
}

SEntityHandler::ReadSnapshot::~ReadSnapshot()
{
    SStoreAccess::setReadingSnapshot(false);
    if (m_open && !m_db.commit())
        qDebug() << "read snapshot not ended:" << m_db.lastError().text();
}

QString SEntityHandler::requestRefusal(const ZVEntityIq &request)
{
    Q_UNUSED(request)
    return QString();
}

QString SEntityHandler::valuesRefusal(const ZVEntityIq &request, const QList<ZVItem> &rows)
{
    // A number is its store's: held by a row of another store, it is free
    // for this one.
    NumberHolder holder;
    const QString storeColumn = m_desc.storeAttr.isEmpty() ? QString() : columnOf(m_desc.storeAttr);
    if (!storeColumn.isEmpty() && ZVSql::columns(m_desc.table).contains(storeColumn))
        holder = storeNumbers(request, storeColumn, m_desc.storeAttr, request.store());
    return valueRefusal(database(), m_desc.table, rows, &m_desc.wire, m_desc.keyAttrs, holder);
}

ZVEntityIq SEntityHandler::makeReply(const ZVEntityIq &request, bool forSet) const
{
    ZVEntityIq reply(&m_desc.wire);
    reply.setId(request.id());
    reply.setTo(forSet && m_desc.setReplyToAddressee ? request.to() : request.from());
    reply.setType(QXmppIq::Result);
    if (forSet) {
        if (m_desc.setReplyFrom)
            reply.setFrom(request.from());
        if (m_desc.setReplyStore)
            reply.setStore(request.store());
    } else if (m_desc.getReplyStore) {
        reply.setStore(request.store());
    }
    return reply;
}

void SEntityHandler::readRows(QSqlQuery &query, ZVEntityIq &reply) const
{
    while (query.next())
        reply.addItem(readRow(query.record()));
}

ZVItem SEntityHandler::readRow(const QSqlRecord &rec) const
{
    // A NULL column is the empty text (zvColumnText) for every entity: no
    // attribute carries it, whatever the column's type.
    ZVItem row;
    if (m_desc.wire.fields.isEmpty()) {
        for (int i = 0; i < rec.count(); ++i) {
            const QString name = rec.fieldName(i);
            if (m_desc.hiddenColumns.contains(name))
                continue;
            row.setValue(name, zvColumnText(rec.value(i), m_desc.dateTimeOwnText));
        }
    } else {
        for (const ZVField &f : m_desc.wire.fields) {
            const int idx = rec.indexOf(f.col());
            if (idx < 0)
                continue;
            const QVariant v = rec.value(idx);
            if (v.isNull()) {
                row.setValue(f.attr, QString());
                continue;
            }
            const QString text = f.type == ZVFieldType::Double ? zvNumber(v.toDouble()) : zvColumnText(v);
            row.setValue(f.attr, ZVEntityIq::normalise(f.type, text, true));
        }
    }
    return row;
}

void SEntityHandler::putVersion(ZVEntityIq &reply, int version, const QString &store) const
{
    if (m_desc.version == SEntityDesc::IntVersion) {
        reply.setQuery(QStringLiteral("version"), QString::number(version));
    } else if (m_desc.version == SEntityDesc::TextVersion) {
        QJsonObject o;
        o.insert(fullPath(store), version);
        reply.setQuery(QStringLiteral("version"),
                       QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)));
    }
}

QString SEntityHandler::columnOf(const QString &attr) const
{
    for (const ZVField &f : m_desc.wire.fields)
        if (f.attr == attr)
            return f.col();
    return attr;
}

QString SEntityHandler::attrOf(const QString &column) const
{
    for (const ZVField &f : m_desc.wire.fields)
        if (f.col() == column)
            return f.attr;
    return column;
}

void SEntityHandler::ownersAsStored(ZVEntityIq &request) const
{
    // A get reads by the person only where it is a key of the read (or
    // stands in the store's place): else the name is not looked at.
    if (m_personAttr.isEmpty()
        || (request.type() == QXmppIq::Get && !m_desc.getKeys.contains(m_personAttr)
            && m_desc.storeAttr != m_personAttr))
        return;
    SEntityRegistry *reg = registry();
    const SStoreAccess *access = reg ? reg->access() : nullptr;
    const QList<ZVItem> rows = request.items();
    request.clearItems();
    for (ZVItem row : rows) {
        if (!row.value(m_personAttr).isEmpty()) {
            // A name that cannot be looked up stays as sent: the check
            // that follows fails on the same look-up, and says so.
            const SPersonOwner owner = SPersonOwner::of(database(), access, sender(request), m_desc.table,
                                                        row.value(m_personAttr));
            if (!owner.owner.isEmpty())
                row.setValue(m_personAttr, owner.owner);
        }
        request.addItem(row);
    }
}

QStringList SEntityHandler::storesOf(const ZVEntityIq &request)
{
    QStringList stores;
    if (m_desc.storeAttr.isEmpty())
        return stores;
    stores << request.store();
    const QString storeCol = columnOf(m_desc.storeAttr);
    // Every key that finds an existing row: the handler's own and each unique
    // key of the table (the upsert lands on a row through any of them). A key
    // that holds the store finds only rows of the store the row names.
    QList<QStringList> keys;
    QStringList ownKey;
    for (const QString &k : m_desc.keyAttrs)
        ownKey << columnOf(k);
    keys << ownKey;
    for (const QStringList &k : uniqueKeysOf(m_desc.table))
        if (!keys.contains(k))
            keys << k;
    for (const ZVItem &row : request.itemsRef()) {
        stores << row.value(m_desc.storeAttr);
        // An existing row keeps the store it already belongs to.
        stores << storedStores(database(), m_desc.table, storeCol, keys,
                               [this, &row](const QString &column) { return row.value(attrOf(column)); });
    }
    return stores;
}

bool SEntityHandler::isRowKey(const QStringList &attrs) const
{
    QStringList cols;
    for (const QString &a : attrs)
        cols << columnOf(a);
    cols.sort();
    const ZVSchema::Table *t = ZVSchema::table(m_desc.table);
    if (!t)
        return false;
    QList<QStringList> keys{t->primaryKey};
    keys << t->uniqueKeys;
    for (QStringList key : qAsConst(keys)) {
        key.sort();
        if (!key.isEmpty() && key == cols)
            return true;
    }
    return false;
}

namespace {
// Whether the rows of an entity carry its store on the wire.
bool carriesStore(const SEntityDesc &d)
{
    if (d.storeAttr.isEmpty())
        return false;
    if (d.wire.fields.isEmpty())
        return true; // untyped rows carry every column
    for (const ZVField &f : d.wire.fields)
        if (f.attr == d.storeAttr)
            return true;
    return false;
}
}

bool SEntityHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    return allowStores(request, stores, !m_desc.accountRecords);
}

void SEntityHandler::get(ZVEntityIq &request)
{
    ZVEntityIq reply = makeReply(request, false);
    // Every select of a table that holds the store reads the sender's
    // stores' rows alone (none: a sender who reads every store), and one of
    // rows that name no store the rows the sender may read of it: a key
    // another store holds finds nothing, as a key no one holds. The stores
    // checked first are then those the request names; else also the
    // stores of the rows its keys reach.
    QVariantList storeBinds;
    const QString storeColumn = carriesStore(m_desc) ? columnOf(m_desc.storeAttr) : QString();
    const QString ownStores = m_desc.readsAsViews ? readableOnly(request, m_desc.table, storeBinds)
        : !storeColumn.isEmpty() && ZVSql::columns(m_desc.table).contains(storeColumn)
        ? ownStoresOnly(request, QStringLiteral("`%1`").arg(storeColumn), storeBinds)
        : QString();
    QStringList requested{request.store()};
    if (m_desc.getMode != SEntityDesc::QueryStore) {
        // A get by the query's store reads that store alone, whatever its rows name.
        if (ownStores.isEmpty()) {
            requested = storesOf(request);
        } else {
            for (const ZVItem &row : request.itemsRef())
                requested << row.value(m_desc.storeAttr);
        }
    }
    if (!admits(request, requested)) {
        refuseAccess(request);
        return;
    }
    bool failed = false; // a row asked for is missing
    QString missing;
    // One select: its WHERE columns and their values, and the request row
    // that asked for it (none when it answers the whole request).
    auto runSelect = [&](const QStringList &attrs, const QStringList &values, const ZVItem *asked) {
        QStringList conds;
        if (m_desc.getMode == SEntityDesc::KeyList) {
            conds << QStringLiteral("`%1` IN (%2)").arg(columnOf(attrs.first()), bindMarks(values.size()));
        } else {
            for (const QString &a : attrs)
                conds << QStringLiteral("`%1`=?").arg(columnOf(a));
        }
        QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE ") + conds.join(QStringLiteral(" AND "))
                                                 + ownStores);
        for (const QString &v : values)
            q.addBindValue(v.isNull() ? QString(QLatin1String("")) : v);
        for (const QVariant &b : qAsConst(storeBinds))
            q.addBindValue(b);
        if (!q.exec()) {
            statementFailed(reply, QStringLiteral("select failed: ") + m_desc.table, q.lastError());
            return;
        }
        const int before = reply.itemsRef().size();
        // A row read by a key of its own answers the request row that asked
        // for it: the stored columns laid over what the station sent, so a
        // marker it added to match the answer to its own row comes back.
        const bool overlay = asked && m_desc.wire.fields.isEmpty() && isRowKey(attrs);
        const bool asRequested = m_desc.getKeyAsRequested && attrs.size() == values.size();
        if (overlay || asRequested) {
            ZVEntityIq found(&m_desc.wire);
            readRows(q, found);
            for (ZVItem row : found.itemsRef()) {
                if (overlay) {
                    ZVItem answered(*asked);
                    for (const QString &hidden : m_desc.hiddenColumns)
                        answered.remove(hidden);
                    const QMap<QString, QString> stored = row.toMap();
                    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
                        answered.setValue(it.key(), it.value());
                    row = answered;
                }
                if (asRequested)
                    for (int i = 0; i < attrs.size(); ++i)
                        row.setValue(attrs.at(i), values.at(i));
                reply.addItem(row);
            }
        } else {
            readRows(q, reply);
        }
        if (m_desc.getMissingIsError && reply.itemsRef().size() == before) {
            failed = true;
            // A row asked for by key that is not there (or not the sender's).
            if (!missing.isEmpty())
                missing += QStringLiteral(", ");
            missing += values.join(QLatin1Char(' '));
        }
    };
    if (m_desc.getMode == SEntityDesc::QueryStore) {
        runSelect({m_desc.storeAttr}, {request.store()}, nullptr);
    } else if (m_desc.getMode == SEntityDesc::KeyList) {
        const QString attr = m_desc.getKeys.value(0);
        QStringList values;
        for (const ZVItem &row : request.itemsRef())
            values << row.value(attr);
        if (!values.isEmpty()) {
            runSelect({attr}, values, nullptr);
        }
    } else {
        for (const ZVItem &row : request.itemsRef()) {
            if (m_desc.getMode == SEntityDesc::RowAllKeys) {
                QStringList values;
                for (const QString &k : m_desc.getKeys)
                    values << row.value(k);
                runSelect(m_desc.getKeys, values, &row);
                continue;
            }
            QString attr = m_desc.getKeys.value(0);
            for (const QString &k : m_desc.getKeys) {
                if (!row.value(k).isEmpty()) {
                    attr = k;
                    break;
                }
            }
            if (attr.isEmpty())
                continue;
            runSelect({attr}, {row.value(attr)}, &row);
        }
    }
    // Rows reached by key: every one must belong to a store the sender may
    // read. A row of no store (reached by key, or by an empty store) is the
    // operators' alone. (Rows whose wire form carries no store were read by
    // the query's store.)
    if (carriesStore(m_desc)) {
        QStringList found;
        for (const ZVItem &r : reply.itemsRef())
            found << SStoreAccess::storedStore(r.value(m_desc.storeAttr));
        if (!admits(request, found)) {
            refuseAccess(request);
            return;
        }
    }
    if (failed)
        setFailure(reply, QXmppStanza::Error::ItemNotFound,
             QStringLiteral("not found: ") + m_desc.table + QLatin1Char(' ') + missing);
    stampVersion(reply, request, false);
    filterReply(reply, request);
    send(reply);
}

void SEntityHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    Q_UNUSED(reply)
    Q_UNUSED(request)
}

bool SEntityHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(row)
    Q_UNUSED(request)
    return true;
}

void SEntityHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(row)
    Q_UNUSED(query)
}

bool SEntityHandler::admitsWrite(const ZVEntityIq &request)
{
    if (m_desc.operatorWrite && !isOperator(request)) {
        refuse(request, m_desc.wire.ns, QStringLiteral("operator only"));
        return false;
    }
    // A row of an entity that belongs to a store names its store (its own or
    // the request's); one that names none would belong to no one.
    if (!m_desc.storeAttr.isEmpty() && request.store().isEmpty()
        && !(m_desc.operatorsWriteUnowned && isOperator(request))) {
        for (const ZVItem &r : request.itemsRef()) {
            if (r.value(m_desc.storeAttr).isEmpty() && needsStore(r)) {
                refuseStoreless(request, m_desc.wire.ns, m_desc.table);
                return false;
            }
        }
    }
    // A row that names an empty store, or none where its rows carry one,
    // under a query that names one would be stored under no store, out of
    // reach of the station that wrote it.
    if (!m_desc.storeAttr.isEmpty() && !request.store().isEmpty()) {
        int n = 0;
        for (const ZVItem &r : request.itemsRef()) {
            ++n;
            if (r.value(m_desc.storeAttr).isEmpty()
                && (r.contains(m_desc.storeAttr) || (carriesStore(m_desc) && needsStore(r)))) {
                QStringList key;
                for (const QString &k : m_desc.keyAttrs)
                    if (!r.value(k).isEmpty())
                        key << r.value(k);
                // Named by its key, or by its place among the rows.
                const QString row = key.isEmpty() ? QStringLiteral("#%1").arg(n) : key.join(QLatin1Char(' '));
                qDebug() << "write refused:" << sender(request) << m_desc.table << row << "row names no store";
                refuse(request, m_desc.wire.ns, QXmppStanza::Error::BadRequest,
                       QStringLiteral("write refused: a row names no store: ") + m_desc.table + QLatin1Char(' ') + row);
                return false;
            }
        }
    }
    if (!admits(request, storesOf(request))) {
        refuseAccess(request);
        return false;
    }
    QString why;
    if (!allowsWrite(request, &why)) {
        refuse(request, m_desc.wire.ns, why);
        return false;
    }
    return true;
}

bool SEntityHandler::allowsWrite(const ZVEntityIq &request, QString *why)
{
    Q_UNUSED(request)
    Q_UNUSED(why)
    return true;
}


QString SEntityHandler::keyText(const ZVItem &row) const
{
    QStringList values;
    for (const QString &k : m_desc.keyAttrs)
        values << row.value(k);
    return values.join(QChar(0x1f));
}

QString SEntityHandler::storeLeft(const ZVItem &row)
{
    // Only a row that names its store can move to another, and only one
    // its own key finds.
    if (m_desc.storeAttr != QLatin1String("store") || m_desc.keyAttrs.isEmpty())
        return QString();
    const QString named = row.value(m_desc.storeAttr);
    if (named.isEmpty())
        return QString();
    QStringList conds;
    QStringList columns;
    QVariantList binds;
    for (const QString &k : m_desc.keyAttrs) {
        const QString col = columnOf(k);
        if (row.value(k).isEmpty() || col == columnOf(m_desc.storeAttr))
            return QString();
        conds << ZVSql::quoteColumn(col) + QStringLiteral(" = ?");
        columns << col;
        binds << row.value(k);
    }
    // The check of the row read it by this key a moment ago, in this
    // request and after its last write.
    QString seen;
    if (seenStoreLeft(m_desc.table, columns, binds, named, &seen))
        return seen;
    // Whether the stored store is the one named is the database's to say.
    const QString storeCol = ZVSql::quoteColumn(columnOf(m_desc.storeAttr));
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT %1 FROM %2 WHERE %3 AND NOT (%1 <=> ?)")
                                             .arg(storeCol, m_desc.table, conds.join(QStringLiteral(" AND "))));
    for (const QVariant &b : qAsConst(binds))
        q.addBindValue(b);
    q.addBindValue(named);
    if (!q.exec()) {
        qDebug() << "select failed:" << m_desc.table << q.lastError().text();
        return QString();
    }
    while (q.next()) {
        const QString stored = q.value(0).toString();
        if (!stored.isEmpty())
            return stored;
    }
    return QString();
}

QString SEntityHandler::storeLeftAfter(const QString &before)
{
    const QString left = t_leftSettled ? t_leftAtWrite : before;
    t_leftSettled = false;
    return left;
}

void SEntityHandler::noteStoreLeft(const ZVItem &row, const QString &left)
{
    if (!left.isEmpty())
        t_leftStores << qMakePair(keyText(row), left);
}

QString SEntityHandler::takeWriteRefusal(QXmppStanza::Error::Condition *condition)
{
    QString why;
    if (!t_keyConflict.isEmpty()) {
        *condition = QXmppStanza::Error::Conflict;
        why.swap(t_keyConflict);
    } else if (!t_reachRefusal.isEmpty()) {
        *condition = QXmppStanza::Error::Forbidden;
        why.swap(t_reachRefusal);
    }
    t_keyConflict.clear();
    t_reachRefusal.clear();
    return why;
}

SEntityHandler::Written SEntityHandler::writeRows(const ZVEntityIq &request, const QList<ZVItem> &rows,
                                                  ZVEntityIq &reply)
{
    Written count;
    const QSqlDatabase db = database();
    for (int i = 0; i < rows.size(); ++i) {
        ZVItem row(rows.at(i));
        // A new row has its id before anything is decided about it: a row
        // refused is answered under the id it was given, as a row written.
        if (!m_desc.newIdAttr.isEmpty() && row.value(m_desc.newIdAttr).isEmpty())
            row.setValue(m_desc.newIdAttr, ZVUtils::uuid());
        // Whatever a row not stored adds to the answer is its sender's alone.
        const int answered = reply.itemsRef().size();
        QXmppStanza::Error::Condition condition = QXmppStanza::Error::Forbidden;
        QString refusedRow = rowRefusal(request, row, i, &condition);
        if (!refusedRow.isEmpty()) {
            // That row's error; the others are written.
            setFailure(reply, condition, refusedRow);
            if (m_desc.echoFailed)
                reply.addItem(row);
            notStored(reply, answered);
            continue;
        }
        if (!beforeWrite(row, request)) {
            rowRefused(row, reply);
            notStored(reply, answered);
            continue;
        }
        // The statement that ran for the row: the upsert, or the plain
        // INSERT that writeRow tried first.
        const bool stamped = stampsRow(row);
        QSqlQuery q = zvPrepared(db, stamped ? m_upsertKeepingStamp : m_upsert);
        // A row that names another store than the one it is stored under
        // leaves that store: a change of both.
        QString left = storeLeft(row);
        t_reachRefusal.clear();
        t_keyConflict.clear();
        t_leftSettled = false;
        const bool wrote = writeRow(row, q, request);
        // What the checks of the next row saw is no longer what is stored.
        forgetSeen();
        left = storeLeftAfter(left);
        if (wrote) {
            if (stamped)
                readStamp(row);
            afterWrite(row, q);
            reply.addItem(row);
            ++count.written;
            noteStoreLeft(row, left);
        } else if (!t_keyConflict.isEmpty()) {
            // One key is one row: a key the database takes for a stored
            // row's of another spelling writes nothing.
            setFailure(reply, QXmppStanza::Error::Conflict, t_keyConflict);
            t_keyConflict.clear();
            if (m_desc.echoFailed)
                reply.addItem(row);
        } else if (!t_reachRefusal.isEmpty()
                   && !(refusedRow = rowRefusal(request, rows.at(i), i, &condition)).isEmpty()) {
            // Stored meanwhile under someone the entity's row rule refuses:
            // that row's error, as when it was there before.
            t_reachRefusal.clear();
            setFailure(reply, condition, refusedRow);
            if (m_desc.echoFailed)
                reply.addItem(rows.at(i));
        } else if (!t_reachRefusal.isEmpty()) {
            // Stored meanwhile under someone else: answered as the
            // refusal of a request that reaches it.
            setFailure(reply, QXmppStanza::Error::Forbidden, t_reachRefusal);
            if (count.refusal.isEmpty())
                count.refusal = t_reachRefusal;
            t_reachRefusal.clear();
            ++count.refused;
        } else {
            writeFailed(row, q, reply);
        }
        if (!wrote)
            notStored(reply, answered);
    }
    return count;
}

void SEntityHandler::notStored(const ZVEntityIq &reply, int from)
{
    ++t_notStored;
    const QList<ZVItem> &rows = reply.itemsRef();
    for (int i = from; i < rows.size(); ++i)
        ++t_unstored[rowText(rows.at(i))];
}

bool SEntityHandler::someNotStored()
{
    return t_notStored > 0;
}

ZVEntityIq SEntityHandler::storedPart(const ZVEntityIq &reply) const
{
    if (t_notStored == 0)
        return reply;
    // Each row answered without being stored is left out once, and taken:
    // a copy made of this part keeps every row it holds, also one that
    // reads as a row not stored (the same values, stored by another row of
    // the set). What was stored is no failure: the copy is of the type a
    // set is answered with (a result, for most), without the error its
    // sender was answered.
    ZVEntityIq copy(reply);
    copy.clearItems();
    copy.setType(m_desc.setReplyType);
    copy.setError(QXmppStanza::Error());
    for (const ZVItem &row : reply.itemsRef()) {
        auto it = t_unstored.find(rowText(row));
        if (it != t_unstored.end() && *it > 0) {
            --*it;
            continue;
        }
        copy.addItem(row);
    }
    return copy;
}

void SEntityHandler::set(ZVEntityIq &request)
{
    if (!admitsWrite(request))
        return;
    ZVEntityIq reply = makeReply(request, true);
    reply.setType(m_desc.setReplyType);
    const Written written = writeRows(request, request.itemsRef(), reply);
    if (written.refused > 0 && written.written == 0) {
        // Nothing written, and a row turned out to be someone else's: the
        // refusal the request gets when the row is there before it.
        refuse(request, m_desc.wire.ns, written.refusal);
        return;
    }
    answerAndAnnounce(request, reply);
}

QString SEntityHandler::rowStore(const ZVEntityIq &request, const ZVItem &row)
{
    // A row that names its owner otherwise (an account in `bjid`) is a
    // change of the store the request names.
    if (m_desc.storeAttr != QLatin1String("store"))
        return request.store();
    const QString own = row.value(m_desc.storeAttr);
    if (!own.isEmpty())
        return own;
    if (!request.store().isEmpty() || m_desc.keyAttrs.isEmpty())
        return request.store();
    // A row that changes a stored row by its key, under no store's name.
    QStringList key;
    for (const QString &k : m_desc.keyAttrs)
        key << columnOf(k);
    const QStringList stored = storedStores(database(), m_desc.table, columnOf(m_desc.storeAttr), {key},
                                            [this, &row](const QString &column) { return row.value(attrOf(column)); });
    for (const QString &s : stored)
        if (s != SStoreAccess::noStore() && s != SStoreAccess::unreadStore())
            return s;
    return QString();
}

QList<ZVEntityIq> SEntityHandler::partsByStore(const ZVEntityIq &request, const ZVEntityIq &reply)
{
    // One part per store as the database tells stores apart: rows that
    // spell one store two ways are one store's change. A part is named as
    // the request names its store, else as its first row does.
    QStringList names{request.store()};
    QList<QString> rowStores;
    for (const ZVItem &row : reply.itemsRef())
        names << (rowStores << rowStore(request, row)).last();
    for (const QPair<QString, QString> &left : qAsConst(t_leftStores))
        names << left.second;
    names.removeAll(QString());
    names.removeDuplicates();
    SStoreKeys::read(database(), names);
    const QString requestKey = request.store().isEmpty() ? QString() : SStoreKeys::orSpelling(request.store());
    QList<ZVEntityIq> parts;
    QStringList keys;
    auto partOf = [&](const QString &store) {
        const QString key = store.isEmpty() ? QString() : SStoreKeys::orSpelling(store);
        int at = keys.indexOf(key);
        if (at < 0) {
            ZVEntityIq part(reply);
            part.clearItems();
            part.setStore(!key.isEmpty() && key == requestKey ? request.store() : store);
            parts << part;
            keys << key;
            at = keys.size() - 1;
        }
        return at;
    };
    int i = 0;
    for (const ZVItem &row : reply.itemsRef())
        parts[partOf(rowStores.at(i++))].addItem(row);
    // A row that left a store is a change of that store too: its stations
    // get the row under its new store, and its counter rises.
    for (const QPair<QString, QString> &left : qAsConst(t_leftStores)) {
        for (const ZVItem &row : reply.itemsRef()) {
            if (keyText(row) != left.first)
                continue;
            parts[partOf(left.second)].addItem(row);
            break;
        }
    }
    return parts;
}

bool SEntityHandler::oneStore(const ZVEntityIq &request, const QList<ZVEntityIq> &parts)
{
    return parts.size() == 1 && parts.first().store() == request.store();
}

void SEntityHandler::announceEach(const ZVEntityIq &request, ZVEntityIq &reply)
{
    QList<ZVEntityIq> parts = partsByStore(request, reply);
    if (parts.isEmpty() || oneStore(request, parts)) {
        if (!reply.store().isEmpty() || parts.isEmpty())
            announce(reply);
        else
            announce(parts.first());
        return;
    }
    for (ZVEntityIq &part : parts)
        if (!part.store().isEmpty())
            announce(part);
}

namespace {
// The version of an answer that wrote rows of several stores: the JSON
// objects of the parts' counters as one object, or where a part answers a
// whole number, the number of `main`'s part (the request's store), else of
// the first part.
QString mergeVersions(const QList<ZVEntityIq> &parts, const QString &main)
{
    QJsonObject all;
    bool objects = true;
    QString first, ofMain;
    for (const ZVEntityIq &part : parts) {
        const QString text = part.query(QStringLiteral("version"));
        if (first.isNull())
            first = text;
        if (ofMain.isNull() && part.store() == main)
            ofMain = text;
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        if (!doc.isObject()) {
            objects = false;
            continue;
        }
        const QJsonObject o = doc.object();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            all.insert(it.key(), it.value());
    }
    if (objects)
        return QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Indented));
    return ofMain.isNull() ? first : ofMain;
}
}

void SEntityHandler::answerAndAnnounce(const ZVEntityIq &request, ZVEntityIq &reply)
{
    QList<ZVEntityIq> parts = partsByStore(request, reply);
    if (oneStore(request, parts) || (parts.isEmpty() && !request.store().isEmpty())) {
        stampVersion(reply, request, true);
        send(reply);
        announce(reply);
        return;
    }
    if (parts.isEmpty()) {
        // Nothing written, under no store: no counter to raise, no one to
        // tell; the version answered is read.
        stampVersion(reply, request, false);
        send(reply);
        return;
    }
    // Rows of several stores, or of a store the query does not name: each
    // store's counter is raised for its rows, and its stations get them.
    for (ZVEntityIq &part : parts) {
        if (part.store().isEmpty())
            continue;
        ZVEntityIq asked(request);
        asked.setStore(part.store());
        stampVersion(part, asked, true);
    }
    if (m_desc.version != SEntityDesc::NoVersion || !parts.first().query(QStringLiteral("version")).isEmpty())
        reply.setQuery(QStringLiteral("version"), mergeVersions(parts, request.store()));
    send(reply);
    for (ZVEntityIq &part : parts)
        if (!part.store().isEmpty())
            announce(part);
}

QString SEntityHandler::keyConflict(const QSqlDatabase &db, const ZVItem &bound) const
{
    return SHandler::keyConflict(db, m_desc.table, [&bound](const QString &c) { return bound.value(c); });
}

bool SEntityHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    t_reachRefusal.clear();
    t_keyConflict.clear();
    t_leftSettled = false;
    const QSqlDatabase db = database();
    const ZVItem bound = boundRow(row, request);
    const QString insert = checksStores(request) ? insertPart(m_upsert) : QString();
    // A stored row whose key is spelled otherwise is another's row: refused
    // naming its key, never written over under the key sent.
    auto spelledOtherwise = [&] {
        t_keyConflict = keyConflict(db, bound);
        return !t_keyConflict.isEmpty();
    };
    if (!insert.isEmpty()) {
        // The check of the request saw no stored row under the row's keys,
        // or one of stores the sender belongs to. A row stored since is
        // found by the key it takes, and is changed only after the same
        // check admits it.
        QSqlQuery first = zvPrepared(db, insert);
        bindRow(first, m_desc.table, m_placeholders, bound, db);
        const bool written = first.exec();
        if (written || !isDuplicateKey(first.lastError())) {
            // A new row: no row was stored under its key to leave a store.
            t_leftSettled = written;
            t_leftAtWrite.clear();
            upsert = first;
            return written;
        }
        // The key taken holds the stored row (the failed INSERT locked it)
        // until this request ends: what the check reads from here on is
        // what the upsert changes, and that one read also gives the store
        // the row leaves and its key as stored.
        forgetSeen();
        const QString why = reachRefusal(request, row);
        if (!why.isEmpty()) {
            t_reachRefusal = why;
            return false;
        }
        t_leftAtWrite = storeLeft(row);
        t_leftSettled = true;
        // The row is one the sender reaches: its stored key may be named.
        const SeenSpellings seenSpellings;
        if (spelledOtherwise())
            return false;
    } else if (spelledOtherwise()) {
        return false;
    }
    bindRow(upsert, m_desc.table, m_placeholders, bound, db);
    return upsert.exec();
}

void SEntityHandler::readStamp(ZVItem &row) const
{
    // The answer carries the stamp stored (this write's, or the one kept).
    QStringList where;
    QVariantList keys;
    for (const QString &attr : m_desc.keyAttrs) {
        where << ZVSql::quoteColumn(columnOf(attr)) + QStringLiteral("=?");
        keys << row.value(attr);
    }
    if (where.isEmpty())
        return;
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT %1 FROM %2 WHERE %3")
                                             .arg(ZVSql::quoteColumn(m_desc.stampAbsent), m_desc.table,
                                                  where.join(QStringLiteral(" AND "))));
    for (const QVariant &k : qAsConst(keys))
        q.addBindValue(k);
    if (q.exec() && q.next())
        row.setValue(attrOf(m_desc.stampAbsent), ZVUtils::dateToString(q.value(0).toDateTime()));
}

bool SEntityHandler::refuseReach(const QString &why)
{
    t_reachRefusal = why;
    return false;
}

QString SEntityHandler::reachRefusal(const ZVEntityIq &request, const ZVItem &row)
{
    ZVEntityIq one(request);
    one.clearItems();
    one.addItem(row);
    QString why = requestRefusal(one);
    if (!why.isEmpty())
        return why;
    QXmppStanza::Error::Condition condition = QXmppStanza::Error::Forbidden;
    why = rowRefusal(one, row, 0, &condition);
    if (!why.isEmpty())
        return why;
    if (!admits(one, storesOf(one)))
        return m_desc.refusal == storeAccessText() ? storeRefusalText() : m_desc.refusal;
    return QString();
}

QString SEntityHandler::rowRefusal(const ZVEntityIq &request, const ZVItem &row, int index,
                                   QXmppStanza::Error::Condition *condition)
{
    Q_UNUSED(request)
    Q_UNUSED(row)
    Q_UNUSED(index)
    Q_UNUSED(condition)
    return QString();
}

void SEntityHandler::refuseAccess(const ZVEntityIq &request)
{
    if (m_desc.refusal == storeAccessText())
        refuseStores(request, m_desc.wire.ns);
    else
        refuse(request, m_desc.wire.ns, m_desc.refusal);
}

bool SEntityHandler::needsStore(const ZVItem &row) const
{
    Q_UNUSED(row)
    return true;
}

ZVItem SEntityHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    Q_UNUSED(request)
    // Bind by column: a typed row maps attributes to columns.
    ZVItem bound;
    if (m_desc.wire.fields.isEmpty()) {
        bound = row;
    } else {
        for (const ZVField &f : m_desc.wire.fields)
            if (row.contains(f.attr))
                bound.setValue(f.col(), row.value(f.attr));
    }
    if (m_desc.stampCreatedOn && m_placeholders.contains(QStringLiteral("created_on")))
        bound.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(ZVClock::now()));
    if (stampsRow(row))
        bound.setValue(m_desc.stampAbsent, ZVUtils::dateToString(ZVClock::now()));
    return bound;
}

namespace {
// Why the last row of this thread's request was left out (see refuseRow).
thread_local QString t_rowRefusal;
}

bool SEntityHandler::refuseRow(const QString &why)
{
    qDebug().noquote() << why;
    t_rowRefusal = why;
    return false;
}

QString SEntityHandler::takeRowRefusal()
{
    QString why;
    why.swap(t_rowRefusal);
    return why;
}

void SEntityHandler::rowRefused(const ZVItem &row, ZVEntityIq &reply)
{
    QString why = takeRowRefusal();
    if (why.isEmpty())
        why = QStringLiteral("row refused: ") + m_desc.table + QLatin1Char(' ') + row.getId();
    setFailure(reply, QXmppStanza::Error::NotAcceptable, why);
}

void SEntityHandler::setWriteFailure(ZVEntityIq &reply, const QSqlQuery &query) const
{
    setFailure(reply, statementCondition(query.lastError().databaseText()),
               writeFailureText(m_desc.failureLabel, query.lastError()));
}

void SEntityHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    logWriteFailure(m_desc.failureLabel, query);
    setWriteFailure(reply, query);
    if (!m_desc.echoFailed)
        return;
    ZVItem failed(row);
    if (m_desc.markFailed)
        failed.setStatus(QStringLiteral("ERROR"));
    reply.addItem(failed);
}

void SEntityHandler::markFailedRow(const ZVItem &row, ZVEntityIq &reply, const QString &journalStore)
{
    ZVItem failed(row);
    failed.setStatus(QStringLiteral("ERROR"));
    journalFailedRow(failed, journalStore);
    reply.addItem(failed);
}

void SEntityHandler::announce(ZVEntityIq &reply)
{
    // The other stations' last copy of a row is the stored row: a row the
    // set did not store goes to its sender alone, and a set that stored
    // none of its rows goes to no one.
    if (t_notStored == 0) {
        Q_EMIT dataChanged(reply.store(), reply);
        return;
    }
    ZVEntityIq copy = storedPart(reply);
    if (copy.itemsRef().isEmpty())
        return;
    Q_EMIT dataChanged(copy.store(), copy);
}

int SEntityHandler::versionAt(const QString &store, const QString &path, bool bump, const QString &requester)
{
    SVersionService *v = registry() ? registry()->versions() : nullptr;
    if (!v)
        return -1;
    return bump ? v->bumpVersion(store, path, requester) : v->getVersion(store, path);
}

void SEntityHandler::stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump)
{
    if (m_desc.version == SEntityDesc::NoVersion)
        return;
    putVersion(reply, versionAt(request.store(), fullPath(request.store()), bump, request.from()), request.store());
}
