#include "sync/ssynchandlers.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "server/sentityregistry.h"
#include "server/sservices.h"
#include "sync/zvsyncstanzas.h"

namespace {
QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }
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

// ---------------------------------------------------------------- relations

bool SRelationHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT id FROM relation_tb WHERE lhs=? AND rhs=? AND kind=? "
                                                        "AND store=? ORDER BY created_on DESC"));
    for (const char *col : {"lhs", "rhs", "kind", "store"})
        q.addBindValue(orEmpty(row.value(QString::fromLatin1(col))));
    QStringList matches;
    if (q.exec())
        while (q.next())
            matches << q.value(0).toString();
    if (!matches.isEmpty() && !matches.contains(row.value(QStringLiteral("id"))))
        row.setId(matches.first());
    return true;
}

void SRelationHandler::stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump)
{
    const QString versioned = request.query(QStringLiteral("is_versioned"));
    reply.setQuery(QStringLiteral("is_versioned"), bump ? versioned : QStringLiteral("1"));
    if (versioned != QLatin1String("1"))
        return;
    SVersionService *v = registry() ? registry()->versions() : nullptr;
    QMap<QString, int> map;
    for (const ZVItem &row : reply.itemsRef()) {
        const QString path = row.value(QStringLiteral("store")) + QStringLiteral("/relation_tb/")
            + row.value(QStringLiteral("kind"));
        if (map.contains(path))
            continue;
        int version = -1;
        if (v)
            version = bump ? v->bumpVersion(request.store(), path, request.from()) : v->getVersion(request.store(), path);
        map.insert(path, version);
    }
    reply.setQuery(QStringLiteral("version"), zvVersionMap(map));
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
