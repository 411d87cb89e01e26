#include "sync/ssynchandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sservices.h"
#include "sync/syncaccess.h"
#include "sync/zvsyncstanzas.h"

namespace {
const QString kRelationNs = QStringLiteral("urn:xmpp:zvrelation");

QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }
QVariant textOrNull(const QString &s) { return s.isNull() ? QVariant(QVariant::String) : QVariant(s); }

QStringList storesOfRows(const ZVEntityIq &request, const QString &attr = QStringLiteral("store"))
{
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(attr);
    return stores;
}

QStringList idsOf(const ZVBaseIq &request)
{
    QStringList ids;
    for (const ZVItem &row : request.itemsRef())
        ids << row.value(QStringLiteral("id"));
    return ids;
}

SVersionService *versionsOf(const SHandler *h)
{
    SEntityRegistry *reg = h->registry();
    return reg ? reg->versions() : nullptr;
}
}

// ---------------------------------------------------------------- i18n

ZVItem SI18nHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SEntityHandler::boundRow(row, request);
    for (const QString &column : m_placeholders)
        if (bound.value(column).isNull())
            bound.setValue(column, QString(QLatin1String("")));
    return bound;
}

// ---------------------------------------------------------------- meta

SSearchDesc metaSearchDesc()
{
    return SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvmetasearch"), QStringLiteral("meta_tb"));
}

// ---------------------------------------------------------------- relations

SRelationHandler::SRelationHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SRelationHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SRelationHandler::get, &SRelationHandler::set);
}

namespace {
QString relationPath(const ZVItem &row)
{
    return row.value(QStringLiteral("store")) + QStringLiteral("/relation_tb/") + row.value(QStringLiteral("kind"));
}

bool versioned(const ZVRelationIq &iq) { return iq.query(QStringLiteral("is_versioned")) == QLatin1String("1"); }
}

void SRelationHandler::get(ZVRelationIq &request)
{
    if (!allowStores(request, {request.store()})) {
        refuse(request, kRelationNs, QStringLiteral("store access"));
        return;
    }
    ZVRelationIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setQuery(QStringLiteral("is_versioned"), QStringLiteral("1"));
    QStringList marks;
    for (int i = 0; i < request.itemsRef().size(); ++i)
        marks << QStringLiteral("?");
    if (!marks.isEmpty()) {
        const QString text = ZVSql::select(QStringLiteral("relation_tb")) + QStringLiteral(" WHERE id IN ( ")
            + marks.join(QStringLiteral(", ")) + QStringLiteral(") ");
        qDebug() << "relation select: " << text << idsOf(request);
        QSqlQuery q(database());
        q.prepare(text);
        for (const QString &id : idsOf(request))
            q.addBindValue(orEmpty(id));
        if (q.exec()) {
            while (q.next()) {
                ZVItem row;
                for (const char *col : {"id", "lhs", "rhs", "kind", "store"}) {
                    const QVariant v = q.value(QString::fromLatin1(col));
                    if (!v.isNull())
                        row.setValue(QString::fromLatin1(col), v.toString());
                }
                row.setValue(QStringLiteral("is_versioned"),
                             q.value(QStringLiteral("is_versioned")).toInt() != 0 ? QStringLiteral("1") : QStringLiteral("0"));
                row.setValue(QStringLiteral("status"),
                             q.value(QStringLiteral("status")).toBool() ? QStringLiteral("1") : QStringLiteral("0"));
                const QDateTime created = q.value(QStringLiteral("created_on")).toDateTime();
                if (created.isValid())
                    row.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(created));
                reply.addItem(row);
            }
        } else {
            reply.setType(QXmppIq::Error);
        }
    }
    QStringList found;
    for (const ZVItem &row : reply.itemsRef())
        found << row.value(QStringLiteral("store"));
    if (!allowStores(request, found)) {
        refuse(request, kRelationNs, QStringLiteral("store access"));
        return;
    }
    if (versioned(request)) {
        SVersionService *v = versionsOf(this);
        QMap<QString, int> map;
        for (const ZVItem &row : reply.itemsRef()) {
            const QString path = relationPath(row);
            if (!map.contains(path))
                map.insert(path, v ? v->getVersion(request.store(), path) : -1);
        }
        reply.setQuery(QStringLiteral("version"), zvVersionMap(map));
    }
    send(reply);
}

void SRelationHandler::set(ZVRelationIq &request)
{
    QStringList stores = storesOfRows(request);
    stores << SyncAccess::storedValues(database(), QStringLiteral("relation_tb"), QStringLiteral("store"),
                                       QStringLiteral("id"), idsOf(request));
    if (!allowStores(request, stores)) {
        refuse(request, kRelationNs, QStringLiteral("store access"));
        return;
    }
    ZVRelationIq reply;
    reply.setId(request.id());
    reply.setFrom(request.from());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    reply.setQuery(QStringLiteral("is_versioned"), request.query(QStringLiteral("is_versioned")));
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("relation_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        // The newest stored row of the same link gives its id.
        QStringList matches;
        QSqlQuery m(database());
        m.prepare(QStringLiteral("SELECT id FROM relation_tb WHERE lhs=? AND rhs=? AND kind=? AND store=? "
                                 "ORDER BY created_on DESC"));
        for (const char *col : {"lhs", "rhs", "kind", "store"})
            m.addBindValue(orEmpty(row.value(QString::fromLatin1(col))));
        if (m.exec())
            while (m.next())
                matches << m.value(0).toString();
        const QString id = row.value(QStringLiteral("id"));
        if (matches.isEmpty()) {
            if (id.isEmpty())
                row.setId(ZVUtils::uuid());
        } else if (id.isEmpty() || !matches.contains(id)) {
            row.setId(matches.first());
        }
        q.bindValue(QStringLiteral(":id"), row.value(QStringLiteral("id")));
        q.bindValue(QStringLiteral(":lhs"), textOrNull(row.value(QStringLiteral("lhs"))));
        q.bindValue(QStringLiteral(":rhs"), textOrNull(row.value(QStringLiteral("rhs"))));
        q.bindValue(QStringLiteral(":store"), textOrNull(row.value(QStringLiteral("store"))));
        q.bindValue(QStringLiteral(":kind"), textOrNull(row.value(QStringLiteral("kind"))));
        q.bindValue(QStringLiteral(":status"), row.value(QStringLiteral("status")) == QLatin1String("1"));
        q.bindValue(QStringLiteral(":is_versioned"), row.value(QStringLiteral("is_versioned")) == QLatin1String("1"));
        const QDateTime created = ZVUtils::stringToDate(row.value(QStringLiteral("created_on")));
        q.bindValue(QStringLiteral(":created_on"), created.isValid() ? QVariant(created) : QVariant(QVariant::DateTime));
        if (q.exec()) {
            reply.addItem(row);
        } else {
            logWriteFailure(QStringLiteral("error inserting relaiton table : "), q);
            reply.setType(QXmppIq::Error);
        }
    }
    if (versioned(request)) {
        SVersionService *v = versionsOf(this);
        QMap<QString, int> map;
        for (const ZVItem &row : reply.itemsRef()) {
            const QString path = relationPath(row);
            if (!map.contains(path))
                map.insert(path, v ? v->bumpVersion(request.store(), path, request.from()) : -1);
        }
        reply.setQuery(QStringLiteral("version"), zvVersionMap(map));
    }
    send(reply);
    Q_EMIT relationChanged(reply);
}

SRelationSearchHandler::SRelationSearchHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SIdSearchHandler(server, personManager, parent, [] {
          SSearchDesc d = SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvrelationsearch"),
                                                        QStringLiteral("relation_tb"));
          d.shape = SSearchDesc::PlainPeriod;
          d.wire.hasPeriod = true;
          return d;
      }())
{
}

QStringList SRelationSearchHandler::rhsIds(const QString &lhs, const QString &kind, const QString &store)
{
    QStringList out;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT rhs AS id FROM relation_tb WHERE store=? AND kind=? AND lhs=? AND status!=0"));
    q.addBindValue(orEmpty(store));
    q.addBindValue(orEmpty(kind));
    q.addBindValue(orEmpty(lhs));
    if (q.exec())
        while (q.next())
            out << q.value(QStringLiteral("id")).toString();
    qDebug() << q.lastQuery() << lhs << kind << store;
    return out;
}
