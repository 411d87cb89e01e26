#include "database/zvquerycache.h"
#include "sync/sversionhandler.h"

#include <QDebug>
#include <QSet>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "sync/zvsyncstanzas.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvversion");

int readVersion(const QSqlDatabase &db, const QString &store, const QString &path, bool *found)
{
    QSqlQuery q = zvPrepared(db, ZVSql::select(QStringLiteral("version_tb")) + QStringLiteral(" WHERE bjid=? AND table_name=?"));
    q.addBindValue(store);
    q.addBindValue(path);
    *found = q.exec() && q.next();
    return *found ? q.value(QStringLiteral("version")).toInt() : -1;
}
}

SVersionHandler::SVersionHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

int SVersionHandler::getVersion(const QString &store, const QString &path)
{
    bool found = false;
    const int v = readVersion(database(), store, path, &found);
    return found ? v : m_defaultVersion;
}

int SVersionHandler::incrementVersion(const QString &store, const QString &path)
{
    QSqlQuery q = zvPrepared(database(), QStringLiteral("INSERT INTO version_tb (bjid, table_name, status) VALUES(:bjid, :table_name, :status) "
                             "ON DUPLICATE KEY UPDATE version = version + 1"));
    q.bindValue(QStringLiteral(":bjid"), store);
    q.bindValue(QStringLiteral(":table_name"), path);
    q.bindValue(QStringLiteral(":status"), QStringLiteral("ACTIVE"));
    if (!q.exec()) {
        logWriteFailure(QStringLiteral("error add one version tb : "), q);
        return -1;
    }
    bool found = false;
    const int v = readVersion(database(), store, path, &found);
    return found ? v : -1;
}

int SVersionHandler::incrementTotalVersion(const QString &store)
{
    return incrementVersion(store, totalPath(store));
}

void SVersionHandler::journal(const QString &store, const QString &path, int value, const QString &who)
{
    SEntityRegistry *reg = registry();
    SChangeJournal *j = reg ? reg->journal() : nullptr;
    if (!j)
        return;
    ZVChangeListRow row;
    row.name = path;
    row.value = QString::number(value) + QStringLiteral(" by ") + who;
    row.store = store;
    row.created_on = ZVClock::now();
    j->addChangeList(row);
}

int SVersionHandler::bumpVersion(const QString &store, const QString &path, const QString &requester)
{
    const int v = incrementVersion(store, path);
    const int total = incrementTotalVersion(store);
    ZVVersionIq push;
    push.setType(QXmppIq::Result);
    push.setStore(store);
    push.setVersion(total);
    push.addRow(store, path, v, QStringLiteral("ACTIVE"));
    Q_EMIT versionChanged(push);
    journal(store, path, v, requester);
    return v;
}

void SVersionHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SVersionHandler::get, &SVersionHandler::set);
}

void SVersionHandler::get(ZVVersionIq &request)
{
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(QStringLiteral("bjid"));
    if (!allowStores(request, stores)) {
        refuse(request, kNs, QStringLiteral("store access"));
        return;
    }
    ZVVersionIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(request.store());
    reply.setType(QXmppIq::Result);

    // Requested pairs, in request order, each once.
    QList<QPair<QString, QString>> pending;
    QStringList pairs;
    QVariantList binds;
    for (const ZVItem &row : request.itemsRef()) {
        const QPair<QString, QString> p(row.value(QStringLiteral("bjid")), row.value(QStringLiteral("table_name")));
        if (!pending.contains(p))
            pending << p;
        pairs << QStringLiteral("(?, ?)");
        binds << p.first << p.second;
    }
    bool failed = false;
    if (!pairs.isEmpty()) {
        const QString text = ZVSql::select(QStringLiteral("version_tb")) + QStringLiteral(" WHERE (bjid, table_name) IN ( ")
            + pairs.join(QStringLiteral(", ")) + QStringLiteral(") ");
        qDebug() << "version select: " << text;
        QSqlQuery q = zvPrepared(database(), text);
        for (const QVariant &b : binds)
            q.addBindValue(b.toString().isNull() ? QString(QLatin1String("")) : b.toString());
        if (q.exec()) {
            while (q.next()) {
                const QString bjid = q.value(QStringLiteral("bjid")).toString();
                const QString table = q.value(QStringLiteral("table_name")).toString();
                reply.addRow(bjid, table, q.value(QStringLiteral("version")).toInt(),
                             q.value(QStringLiteral("status")).toString());
                pending.removeAll(qMakePair(bjid, table));
            }
        } else {
            failed = true;
        }
    }
    for (const auto &p : pending)
        reply.addRow(p.first, p.second, m_defaultVersion, QStringLiteral("INIT"));
    reply.setVersion(getVersion(request.store(), totalPath(request.store())));
    if (failed)
        reply.setType(QXmppIq::Error);
    send(reply);
}

void SVersionHandler::set(ZVVersionIq &request)
{
    QStringList stores{request.store()};
    for (const ZVItem &row : request.itemsRef())
        stores << row.value(QStringLiteral("bjid"));
    if (!allowStores(request, stores)) {
        refuse(request, kNs, QStringLiteral("store access"));
        return;
    }
    ZVVersionIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setStore(request.store());
    reply.setType(QXmppIq::Result);
    QSqlQuery q = zvPrepared(database(), ZVSql::upsert(QStringLiteral("version_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        const QString bjid = row.value(QStringLiteral("bjid"));
        const QString table = row.value(QStringLiteral("table_name"));
        const int wanted = row.value(QStringLiteral("version")).toInt();
        const int current = getVersion(bjid, table);
        if (current < wanted || current == -1) {
            const QVariant nullText(QVariant::String);
            q.bindValue(QStringLiteral(":bjid"), bjid.isNull() ? nullText : QVariant(bjid));
            q.bindValue(QStringLiteral(":table_name"), table.isNull() ? nullText : QVariant(table));
            q.bindValue(QStringLiteral(":version"), wanted);
            q.bindValue(QStringLiteral(":status"), row.contains(QStringLiteral("status"))
                            ? QVariant(row.value(QStringLiteral("status"))) : nullText);
            if (!q.exec()) {
                logWriteFailure(QStringLiteral("error inserting Version ..."), q);
                reply.setType(QXmppIq::Error);
                row.setStatus(QStringLiteral("ERROR"));
            }
        }
        reply.addItem(row);
        journal(bjid, table, wanted, request.from());
    }
    reply.setVersion(incrementTotalVersion(request.store()));
    send(reply);
    Q_EMIT versionChanged(reply);
}

SSearchDesc versionSearchDesc()
{
    return SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvversionsearch"), QStringLiteral("version_tb"));
}
