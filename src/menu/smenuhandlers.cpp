#include "menu/smenuhandlers.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sservices.h"

namespace {
const QString kMenuTable = QStringLiteral("menu_tb");
const QString kQuantityTable = QStringLiteral("quantity_tb");
const QString kMenuRowsTable = QStringLiteral("menurows_tb");

// A bound text that is never NULL (an absent key compares as '').
QString boundText(const QString &v) { return v.isNull() ? QString(QLatin1String("")) : v; }

// Every column of the current result row as text; date-times in wire form.
// A NULL column is empty text, so it goes out without its attribute: an
// unknown count or bound is not a count of 0.
ZVItem rowOf(const QSqlQuery &query)
{
    const QSqlRecord rec = query.record();
    ZVItem row;
    for (int i = 0; i < rec.count(); ++i) {
        const QVariant v = rec.value(i);
        QString text;
        if (v.isNull())
            text = QLatin1String("");
        else if (v.type() == QVariant::DateTime)
            text = ZVUtils::dateToString(v.toDateTime());
        else if (v.type() == QVariant::Double)
            text = zvNumber(v.toDouble()); // 15 digits: no binary leftovers
        else
            text = v.toString();
        row.setValue(rec.fieldName(i), text);
    }
    return row;
}

// Selects the rows of `table` whose id is one of the request's ids.
bool loadByIds(const QSqlDatabase &db, const QString &table, const ZVBaseIq &request, ZVBaseIq &reply)
{
    const QList<ZVItem> &rows = request.itemsRef();
    if (rows.isEmpty())
        return true;
    QStringList marks;
    for (int i = 0; i < rows.size(); ++i)
        marks << QStringLiteral("?");
    QSqlQuery q(db);
    q.prepare(ZVSql::select(table) + QStringLiteral(" WHERE id IN ( ") + marks.join(QStringLiteral(", "))
              + QStringLiteral(") "));
    for (const ZVItem &r : rows)
        q.addBindValue(boundText(r.getId()));
    if (!q.exec()) {
        qDebug() << "select failed:" << table << q.lastError().text();
        return false;
    }
    while (q.next())
        reply.addItem(rowOf(q));
    return true;
}

template<typename Iq> Iq replyTo(const Iq &request)
{
    Iq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    return reply;
}
}

// ---------------------------------------------------------------------------

SMenuRowHandlerBase::SMenuRowHandlerBase(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

QStringList SMenuRowHandlerBase::storesOf(const ZVMenuStoreRowsIq &request, const QString &table)
{
    QStringList stores{request.store()};
    QStringList ids;
    for (const ZVItem &row : request.itemsRef()) {
        stores << row.value(QStringLiteral("store"));
        if (!row.getId().isEmpty())
            ids << row.getId();
    }
    if (ids.isEmpty())
        return stores;
    QStringList marks;
    for (int i = 0; i < ids.size(); ++i)
        marks << QStringLiteral("?");
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT store FROM ") + table + QStringLiteral(" WHERE id IN ( ")
              + marks.join(QStringLiteral(", ")) + QStringLiteral(" )"));
    for (const QString &id : ids)
        q.addBindValue(id);
    if (q.exec())
        while (q.next())
            stores << q.value(0).toString();
    return stores;
}

QStringList SMenuRowHandlerBase::storesOfRows(const ZVBaseIq &reply)
{
    QStringList stores;
    for (const ZVItem &row : reply.itemsRef())
        stores << row.value(QStringLiteral("store"));
    return stores;
}

int SMenuRowHandlerBase::version(const QString &store, const QString &path, bool bump, const QString &requester)
{
    SEntityRegistry *reg = registry();
    SVersionService *versions = reg ? reg->versions() : nullptr;
    if (!versions)
        return -1;
    return bump ? versions->bumpVersion(store, path, requester) : versions->getVersion(store, path);
}

QString SMenuRowHandlerBase::versionText(const QMap<QString, int> &versions)
{
    QJsonObject o;
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
        o.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

QString SMenuRowHandlerBase::kindVersions(const ZVMenuStoreRowsIq &request, const ZVBaseIq &reply,
                                          const QString &segment, bool bump)
{
    QMap<QString, int> map;
    for (const ZVItem &row : reply.itemsRef()) {
        const QString path = row.value(QStringLiteral("store")) + segment + QLatin1Char('/')
            + row.value(QStringLiteral("kind"));
        if (!map.contains(path))
            map.insert(path, version(request.store(), path, bump, request.from()));
    }
    map.insert(request.store() + segment, version(request.store(), request.store() + segment, bump, request.from()));
    return versionText(map);
}

// ---------------------------------------------------------------------------

SMenuHandler::SMenuHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                           const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
}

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
    // Every answered row raises its kind, failed rows included.
    const QString segment = m_desc.path;
    reply.setQuery(QStringLiteral("version"), versionMap(request, reply, [&segment](const ZVItem &row) {
        return row.value(QStringLiteral("store")) + segment + QLatin1Char('/') + row.value(QStringLiteral("kind"));
    }, bump));
}

void SMenuHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    logWriteFailure(QString(), query);
    reply.setType(QXmppIq::Error);
    ZVItem marked(row);
    marked.setStatus(QStringLiteral("ERROR"));
    journalFailedRow(marked, reply.store());
    reply.addItem(marked);
}

// ---------------------------------------------------------------------------

SQuantityHandler::SQuantityHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                                   const SEntityDesc &desc)
    : SMenuHandler(server, personManager, parent, desc)
{
}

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
    const QSqlDatabase db = database();
    // One relative statement: concurrent adjustments of the same count add
    // up inside the database, and the amount keeps its full value.
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE quantity_tb SET quantity = quantity + ? WHERE id = ?"));
    update.addBindValue(amount);
    update.addBindValue(row.getId());
    bool ok = false;
    if (!update.exec()) {
        logWriteFailure(QStringLiteral("error updating quantity tb : "), update);
    } else {
        QSqlQuery select(db);
        select.prepare(m_select + QStringLiteral(" WHERE id = ?"));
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
    qDebug() << "quantity handler adjust: " << update.lastQuery() << zvNumber(amount) << row.getId();
    return ok;
}

void SQuantityHandler::set(ZVEntityIq &request)
{
    if (!admitsWrite(request))
        return;
    ZVEntityIq reply = makeReply(request, true);
    const QSqlDatabase db = database();
    QSqlQuery upsert = zvPrepared(db, m_upsert);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (row.getId().isEmpty())
            row.setId(ZVUtils::uuid());
        const ZVItem sent(row);
        if (!row.value(QStringLiteral("action")).isEmpty()) {
            if (!adjust(row))
                reply.setType(QXmppIq::Error);
        } else {
            bindRow(upsert, m_desc.table, m_placeholders, boundRow(row, request), db);
            if (!upsert.exec()) {
                logWriteFailure(QString(), upsert);
                reply.setType(QXmppIq::Error);
            }
        }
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
    stampVersion(reply, request, true);
    send(reply);
    announce(reply);
}

void SQuantityHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply) // the raised counters tell the store's stations
}

// ---------------------------------------------------------------------------

SMenuRowsHandler::SMenuRowsHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SMenuRowHandlerBase(server, personManager, parent)
{
}

void SMenuRowsHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SMenuRowsHandler::get, &SMenuRowsHandler::set);
}

void SMenuRowsHandler::loadRows(QSqlQuery &query, ZVMenuRowsIq &reply)
{
    while (query.next())
        reply.addItem(ZVMenuRowsItem(rowOf(query)));
}

QString SMenuRowsHandler::documentVersions(const ZVMenuRowsIq &request, const ZVBaseIq &reply, bool bump)
{
    QMap<QString, int> map;
    for (const ZVItem &row : reply.itemsRef()) {
        const QString path = row.value(QStringLiteral("store")) + QStringLiteral("/menurows_tb/") + row.getId()
            + QLatin1Char('/') + row.value(QStringLiteral("kind"));
        if (!map.contains(path))
            map.insert(path, version(request.store(), path, bump, request.from()));
    }
    const QString storePath = request.store() + QStringLiteral("/menurows_tb");
    map.insert(storePath, version(request.store(), storePath, bump, request.from()));
    return versionText(map);
}

void SMenuRowsHandler::get(ZVMenuRowsIq &request)
{
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(QStringLiteral("store"));
    if (!allowStores(request, stores)) {
        refuse(request, request.xmlns(), QStringLiteral("store access"));
        return;
    }
    ZVMenuRowsIq reply = replyTo(request);
    reply.setStore(request.store());

    // Four shapes of key, each one statement, in this order.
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
        const QString id = boundText(row.getId());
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
    for (const Shape &shape : shapes) {
        if (shape.keys.isEmpty())
            continue;
        QStringList tuple;
        for (int i = 0; i < shape.columns.size(); ++i)
            tuple << QStringLiteral("?");
        const QString one = shape.columns.size() == 1 ? tuple.first()
                                                      : QStringLiteral("(") + tuple.join(QStringLiteral(", "))
                                                            + QStringLiteral(")");
        QStringList list;
        for (int i = 0; i < shape.keys.size(); ++i)
            list << one;
        const QString lhs = shape.columns.size() == 1 ? shape.columns.first()
                                                      : QStringLiteral("(") + shape.columns.join(QStringLiteral(", "))
                                                            + QStringLiteral(")");
        const QString statement = ZVSql::select(kMenuRowsTable) + QStringLiteral(" WHERE ") + lhs
            + QStringLiteral(" IN ( ") + list.join(QStringLiteral(", ")) + QStringLiteral(") ");
        qDebug() << "menurows select: " << statement;
        QSqlQuery q(database());
        q.prepare(statement);
        for (const QStringList &key : shape.keys)
            for (const QString &v : key)
                q.addBindValue(v);
        if (!q.exec()) {
            qDebug() << "menurows select failed:" << q.lastError().text();
            reply.setType(QXmppIq::Error);
            continue;
        }
        loadRows(q, reply);
    }
    // A look-up by id alone reaches documents of any store.
    if (!allowStores(request, storesOfRows(reply))) {
        refuse(request, request.xmlns(), QStringLiteral("store access"));
        return;
    }
    if (request.versionControl())
        reply.setVersion(documentVersions(request, reply, false));
    send(reply);
}

void SMenuRowsHandler::set(ZVMenuRowsIq &request)
{
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(QStringLiteral("store"));
    if (!allowStores(request, stores)) {
        refuse(request, request.xmlns(), QStringLiteral("store access"));
        return;
    }
    ZVMenuRowsIq reply = replyTo(request);
    reply.setStore(request.store());
    reply.setVersionControl(request.versionControl());
    saveItems(request, reply, ZVSql::upsert(kMenuRowsTable), request.store());
    if (request.versionControl() && reply.type() != QXmppIq::Error)
        reply.setVersion(documentVersions(request, reply, true));
    else
        reply.setVersion(QStringLiteral("{}"));
    send(reply);
    Q_EMIT dataChanged(reply.store(), reply);
}
