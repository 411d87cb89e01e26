/*
 * Serves reads and writes of one database table over IQ stanzas, driven by a description of its
 * keys, columns and reply habits. handleIq parses the stanza and passes it to get or set; both
 * collect the stores concerned through storesOf and refuse before touching the reply's data. get
 * then runs one SELECT per requested item, while set runs one prepared upsert per item and
 * announces the result through dataChanged. Both finish by adding a version number when the
 * description asks for one.
 */
#include "server/sentityhandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sqlguard.h"
#include "server/sschema.h"
#include "server/sservices.h"

SEntityHandler::SEntityHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                               const SEntityDesc &desc)
    : SHandler(server, personManager, parent), m_desc(desc)
{
    m_select = ZVSql::select(desc.table);
    // A table for which ZVSql gives no SELECT is read with all its columns. get appends its WHERE
    // clause to this text, so it must stay open at the end.
    if (m_select.isEmpty() && !desc.table.isEmpty())
        m_select = QStringLiteral("SELECT * FROM ") + desc.table;
    m_upsert = ZVSql::upsert(desc.table);
    // set needs these names twice: to bind each row, and to see whether the upsert takes a
    // created_on at all.
    m_placeholders = placeholders(m_upsert);
    if (m_desc.failureLabel.isEmpty())
        m_desc.failureLabel = QStringLiteral("error inserting ") + desc.table + QStringLiteral(" : ");
}

SEntityDesc SEntityHandler::genericDesc(const QString &ns, const QString &table)
{
    // wire.fields stays empty here, which makes readRows and set use column names directly as
    // attribute names.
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
    // With key id and a store column, getKeys becomes id, store: an item with an id is read by id,
    // one without by store. A key of several columns is left out, because get filters on a single
    // column.
    if (key.size() == 1)
        d.getKeys << key.first();
    if (ZVSql::columns(table).contains(QStringLiteral("store")) && !d.getKeys.contains(QStringLiteral("store")))
        d.getKeys << QStringLiteral("store");
    // An id is generated only when id is the whole key; a part of a composite key has to come from
    // the client.
    d.newIdAttr = key == QStringList{QStringLiteral("id")} ? QStringLiteral("id") : QString();
    d.storeAttr = ZVSql::columns(table).contains(QStringLiteral("store")) ? QStringLiteral("store") : QString();
    d.hiddenColumns = SqlGuard::alwaysSecret();
    d.hiddenColumns << QStringLiteral("card_number");
    return d;
}

void SEntityHandler::handleIq(QDomElement stanza)
{
    ZVEntityIq request(&m_desc.wire);
    request.parse(stanza);
    // Results and errors match neither branch and get no answer.
    if (request.type() == QXmppIq::Get)
        get(request);
    else if (request.type() == QXmppIq::Set)
        set(request);
}

ZVEntityIq SEntityHandler::makeReply(const ZVEntityIq &request, bool forSet) const
{
    ZVEntityIq reply(&m_desc.wire);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    if (forSet) {
        if (m_desc.setReplyFrom)
            reply.setFrom(request.from());
        // A set reply carries the store in every case, since set later hands reply.store() to
        // dataChanged.
        reply.setStore(request.store());
    } else if (m_desc.getReplyStore) {
        reply.setStore(request.store());
    }
    return reply;
}

void SEntityHandler::readRows(QSqlQuery &query, ZVEntityIq &reply) const
{
    while (query.next()) {
        const QSqlRecord rec = query.record();
        ZVItem row;
        // Without typed fields each column travels under its own name, except the hidden ones; the
        // typed branch below sends just the listed fields.
        if (m_desc.wire.fields.isEmpty()) {
            for (int i = 0; i < rec.count(); ++i) {
                const QString name = rec.fieldName(i);
                if (m_desc.hiddenColumns.contains(name))
                    continue;
                const QVariant v = rec.value(i);
                row.setValue(name, v.type() == QVariant::DateTime ? ZVUtils::dateToString(v.toDateTime())
                                                                   : v.toString());
            }
        } else {
            for (const ZVField &f : m_desc.wire.fields) {
                const int idx = rec.indexOf(f.col());
                // A field whose column is not in the result is left out of the item, not sent
                // empty.
                if (idx < 0)
                    continue;
                const QVariant v = rec.value(idx);
                QString text = v.type() == QVariant::DateTime ? ZVUtils::dateToString(v.toDateTime()) : v.toString();
                // Doubles are formatted by zvNumber instead of QVariant's own text; a null keeps
                // its empty text, and normalise is told that no value was there.
                if (f.type == ZVFieldType::Double && !v.isNull())
                    text = zvNumber(v.toDouble());
                row.setValue(f.attr, ZVEntityIq::normalise(f.type, text, !v.isNull()));
            }
        }
        reply.addItem(row);
    }
}

void SEntityHandler::putVersion(ZVEntityIq &reply, int version, const QString &store) const
{
    if (m_desc.version == SEntityDesc::IntVersion) {
        reply.setQuery(QStringLiteral("version"), QString::number(version));
    } else if (m_desc.version == SEntityDesc::TextVersion) {
        // The text form is a JSON object with the store's full path as key, so version 7 is sent
        // as a path mapped to 7.
        QJsonObject o;
        o.insert(fullPath(store), version);
        reply.setQuery(QStringLiteral("version"),
                       QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)));
    }
}

// Gathers the store named by the request, the one named by each item, and the one an item's
// existing row is stored under. It returns an empty list for tables without a store attribute.
QStringList SEntityHandler::storesOf(const ZVEntityIq &request)
{
    QStringList stores;
    if (m_desc.storeAttr.isEmpty())
        return stores;
    stores << request.store();
    const QString storeCol = m_desc.storeAttr;
    for (const ZVItem &row : request.itemsRef()) {
        stores << row.value(m_desc.storeAttr);
        // An existing row keeps the store it already belongs to.
        QStringList conds;
        QVariantList binds;
        for (const QString &k : m_desc.keyAttrs) {
            QString col = k;
            for (const ZVField &f : m_desc.wire.fields)
                if (f.attr == k)
                    col = f.col();
            // The store is left out of the condition so that a row is found under its present
            // store. With key id and store, an item with id 5 and store B still finds row 5 of
            // store A, and A joins the list to be checked.
            if (col == storeCol)
                continue;
            // A partial key could match unrelated rows, so one missing part cancels the look-up; a
            // new row without its id ends here.
            if (!row.contains(k) || row.value(k).isEmpty()) {
                conds.clear();
                break;
            }
            conds << QStringLiteral("`%1` = ?").arg(col);
            binds << row.value(k);
        }
        if (conds.isEmpty())
            continue;
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT `%1` FROM %2 WHERE ").arg(storeCol, m_desc.table)
                  + conds.join(QStringLiteral(" AND ")));
        for (const QVariant &b : binds)
            q.addBindValue(b);
        if (q.exec())
            while (q.next())
                stores << q.value(0).toString();
    }
    return stores;
}

void SEntityHandler::get(ZVEntityIq &request)
{
    ZVEntityIq reply = makeReply(request, false);
    const QStringList requested = storesOf(request);
    if (!allowStores(request, requested)) {
        refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
        return;
    }
    bool failed = false;
    bool byOtherThanStore = false;
    for (const ZVItem &row : request.itemsRef()) {
        // The first key in getKeys order that has a value decides the filter, and an item with
        // several is read by that one alone. When none has a value, the first key is used with an
        // empty value.
        QString attr = m_desc.getKeys.value(0);
        for (const QString &k : m_desc.getKeys) {
            if (!row.value(k).isEmpty()) {
                attr = k;
                break;
            }
        }
        if (attr.isEmpty())
            continue;
        if (attr != m_desc.storeAttr)
            byOtherThanStore = true;
        QString col = attr;
        for (const ZVField &f : m_desc.wire.fields)
            if (f.attr == attr)
                col = f.col();
        QSqlQuery q(database());
        q.prepare(m_select + QStringLiteral(" WHERE `%1`=?").arg(col));
        // A null QString would be bound as SQL NULL, and a comparison with NULL matches no row.
        q.addBindValue(row.value(attr).isNull() ? QString(QLatin1String("")) : row.value(attr));
        if (!q.exec()) {
            // The remaining items are still read, so an error reply can carry the rows that were
            // found.
            failed = true;
            continue;
        }
        readRows(q, reply);
    }
    // Rows reached by key: every one must belong to a store the sender may read.
    if (!m_desc.storeAttr.isEmpty() && byOtherThanStore) {
        // The first check could see only the stores named in the request and those of rows found
        // by their full primary key. A look-up by another key may bring in further stores, so the
        // rows are checked again before anything is sent.
        QStringList found;
        for (const ZVItem &r : reply.itemsRef())
            found << r.value(m_desc.storeAttr);
        if (!allowStores(request, found)) {
            refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
            return;
        }
    }
    if (failed)
        reply.setType(QXmppIq::Error);
    if (m_desc.version != SEntityDesc::NoVersion) {
        SVersionService *v = registry() ? registry()->versions() : nullptr;
        // A read asks for the current version and leaves it as it is; -1 stands for a missing
        // version service.
        putVersion(reply, v ? v->getVersion(request.store(), fullPath(request.store())) : -1, request.store());
    }
    send(reply);
}

// Accepts each row as it is. set passes its working copy, so a change made to row here reaches
// both the statement and the echoed item; returning false skips the row and turns the reply into
// an error.
bool SEntityHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(row)
    Q_UNUSED(request)
    return true;
}

void SEntityHandler::set(ZVEntityIq &request)
{
    if (m_desc.operatorWrite && !isOperator(request)) {
        refuse(request, m_desc.wire.ns, QStringLiteral("operator only"));
        return;
    }
    if (!allowStores(request, storesOf(request))) {
        refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
        return;
    }
    ZVEntityIq reply = makeReply(request, true);
    const QSqlDatabase db = database();
    QSqlQuery q(db);
    // Prepared once and executed again for each item with fresh bindings.
    q.prepare(m_upsert);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        // The id is filled in before beforeWrite and the upsert, and the echoed row tells the
        // client which id it received.
        if (!m_desc.newIdAttr.isEmpty() && row.value(m_desc.newIdAttr).isEmpty())
            row.setValue(m_desc.newIdAttr, ZVUtils::uuid());
        if (!beforeWrite(row, request)) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        // Bind by column: a typed row maps attributes to columns.
        ZVItem bound;
        if (m_desc.wire.fields.isEmpty()) {
            bound = row;
        } else {
            for (const ZVField &f : m_desc.wire.fields)
                if (row.contains(f.attr))
                    bound.setValue(f.col(), row.value(f.attr));
        }
        // Set after the mapping, so the server's time replaces a created_on sent by the client.
        if (m_desc.stampCreatedOn && m_placeholders.contains(QStringLiteral("created_on")))
            bound.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(ZVClock::now()));
        bindRow(q, m_desc.table, m_placeholders, bound, db);
        // Items are written one by one: a failure marks the whole reply as an error, but later
        // items are still tried and written ones stay in the reply.
        if (q.exec()) {
            reply.addItem(row);
        } else {
            logWriteFailure(m_desc.failureLabel, q);
            reply.setType(QXmppIq::Error);
            if (m_desc.echoFailed)
                reply.addItem(row);
        }
    }
    if (m_desc.version != SEntityDesc::NoVersion) {
        SVersionService *v = registry() ? registry()->versions() : nullptr;
        // Called once per request, however many items it held.
        putVersion(reply, v ? v->bumpVersion(request.store(), fullPath(request.store()), request.from()) : -1,
                   request.store());
    }
    send(reply);
    // Comes after the reply was sent and passes that same reply, so listeners see the rows as
    // written, with generated ids.
    Q_EMIT dataChanged(reply.store(), reply);
}
