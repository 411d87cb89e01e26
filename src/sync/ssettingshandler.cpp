#include "sync/ssettingshandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"
#include "sync/zvsyncstanzas.h"

namespace {
const QString kSettingsNs = QStringLiteral("urn:xmpp:zvsettings");
const QString kGlobalNs = QStringLiteral("urn:xmpp:zvglobalinfo");

QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }
QVariant textOrNull(const QString &s) { return s.isNull() ? QVariant(QVariant::String) : QVariant(s); }
}

SSettingsHandler::SSettingsHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SSettingsHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SSettingsHandler::get, &SSettingsHandler::set);
}

bool SSettingsHandler::mayReach(const QXmppIq &request, const QString &account)
{
    SEntityRegistry *reg = registry();
    if (!reg || !reg->access() || reg->access()->isOpen())
        return true;
    const QString who = sender(request);
    if (account.isEmpty() || account == who)
        return true;
    // The account is a store the sender belongs to.
    if (reg->access()->isMember(database(), who, account))
        return true;
    // The account works for a store the sender belongs to.
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT store FROM store_employee_tb WHERE employee = ? "
                             "AND (status IS NULL OR status <> 'DELETE')"));
    q.addBindValue(account);
    if (q.exec())
        while (q.next())
            if (reg->access()->isMember(database(), who, q.value(0).toString()))
                return true;
    qDebug() << "access refused:" << who << "to settings of" << account;
    return false;
}

void SSettingsHandler::get(ZVSettingsIq &request)
{
    for (const ZVItem &r : request.itemsRef())
        if (!mayReach(request, r.value(QStringLiteral("bjid")))) {
            refuse(request, kSettingsNs, QStringLiteral("account access"));
            return;
        }
    ZVSettingsIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    for (const ZVItem &r : request.itemsRef()) {
        QSqlQuery q(database());
        q.prepare(ZVSql::select(QStringLiteral("settings_tb")) + QStringLiteral(" WHERE bjid=? AND name=?"));
        q.addBindValue(orEmpty(r.value(QStringLiteral("bjid"))));
        q.addBindValue(orEmpty(r.value(QStringLiteral("name"))));
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        while (q.next()) {
            ZVItem row(r);
            const QVariant v = q.value(QStringLiteral("value"));
            if (v.isNull())
                row.remove(QStringLiteral("value"));
            else
                row.setValue(QStringLiteral("value"), v.toString());
            reply.addItem(row);
        }
    }
    send(reply);
}

void SSettingsHandler::set(ZVSettingsIq &request)
{
    for (const ZVItem &r : request.itemsRef())
        if (!mayReach(request, r.value(QStringLiteral("bjid")))) {
            refuse(request, kSettingsNs, QStringLiteral("account access"));
            return;
        }
    ZVSettingsIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("settings_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        q.bindValue(QStringLiteral(":bjid"), textOrNull(r.value(QStringLiteral("bjid"))));
        q.bindValue(QStringLiteral(":name"), textOrNull(r.value(QStringLiteral("name"))));
        q.bindValue(QStringLiteral(":value"), textOrNull(r.value(QStringLiteral("value"))));
        if (!q.exec()) {
            logWriteFailure(QStringLiteral("error inserting settings ..."), q);
            reply.setType(QXmppIq::Error);
        }
        reply.addItem(r);
    }
    send(reply);
    Q_EMIT settingsChanged(reply);
}

SGlobalInfoHandler::SGlobalInfoHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

QString SGlobalInfoHandler::serverDomain() const
{
    return server() ? server()->domain() : QString();
}

bool SGlobalInfoHandler::holdsSecret(const QString &name, const QString &value)
{
    static const QRegularExpression secret(QStringLiteral("key|secret|token|password|dropbox"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (secret.match(name).hasMatch())
        return true;
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8());
    if (doc.isObject())
        for (const QString &member : doc.object().keys())
            if (secret.match(member).hasMatch())
                return true;
    return false;
}

void SGlobalInfoHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SGlobalInfoHandler::get, &SGlobalInfoHandler::set);
}

void SGlobalInfoHandler::get(ZVGlobalInfoIq &request)
{
    ZVGlobalInfoIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    const QString domain = serverDomain();
    const bool operatorAccount = isOperator(request);
    for (const ZVItem &r : request.itemsRef()) {
        if (r.value(QStringLiteral("domain")) != domain) {
            qDebug() << "Domain error in getting global table ...";
            reply.setType(QXmppIq::Error);
            continue;
        }
        QSqlQuery q(database());
        q.prepare(ZVSql::select(QStringLiteral("global_info_tb")) + QStringLiteral(" WHERE domain=? AND name=?"));
        q.addBindValue(domain);
        q.addBindValue(orEmpty(r.value(QStringLiteral("name"))));
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        if (!q.next())
            continue;
        const QVariant v = q.value(QStringLiteral("value"));
        if (!operatorAccount && holdsSecret(r.value(QStringLiteral("name")), v.toString())) {
            qDebug() << "access refused:" << sender(request) << "to global information"
                     << r.value(QStringLiteral("name"));
            refuse(request, kGlobalNs, QStringLiteral("operator only"));
            return;
        }
        ZVItem row(r);
        if (v.isNull())
            row.remove(QStringLiteral("value"));
        else
            row.setValue(QStringLiteral("value"), v.toString());
        reply.addItem(row);
    }
    send(reply);
}

void SGlobalInfoHandler::set(ZVGlobalInfoIq &request)
{
    if (!isOperator(request)) {
        qDebug() << "access refused:" << sender(request) << "writing global information";
        refuse(request, kGlobalNs, QStringLiteral("operator only"));
        return;
    }
    ZVGlobalInfoIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    const QString domain = serverDomain();
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("global_info_tb")));
    for (const ZVItem &r : request.itemsRef()) {
        if (r.value(QStringLiteral("domain")) != domain) {
            qDebug() << "Domain error in setting global table ...";
            reply.setType(QXmppIq::Error);
            continue;
        }
        q.bindValue(QStringLiteral(":domain"), domain);
        q.bindValue(QStringLiteral(":name"), textOrNull(r.value(QStringLiteral("name"))));
        q.bindValue(QStringLiteral(":value"), textOrNull(r.value(QStringLiteral("value"))));
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            // The value may be a secret: the bound values are not logged.
            qDebug() << "error inserting GlobalInfo ..." << q.lastError().text();
            qDebug() << q.lastQuery();
        }
        reply.addItem(r);
    }
    send(reply);
    Q_EMIT globalInfoChanged(reply);
}

SSearchDesc settingsSearchDesc()
{
    return SIdSearchHandler::genericDesc(QStringLiteral("urn:xmpp:zvsettingssearch"), QStringLiteral("settings_tb"));
}
