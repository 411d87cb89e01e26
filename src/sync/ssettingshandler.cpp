#include "sync/ssettingshandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"
#include "sync/syncaccess.h"

bool SSettingsHandler::mayReach(const QXmppIq &request, const QString &account)
{
    if (SyncAccess::isOpen(this))
        return true;
    SStoreAccess *access = registry()->access();
    const QString who = sender(request);
    if (account == who && !who.isEmpty())
        return true;
    // Settings of no account would be a scratch area every station shares:
    // the operators' alone.
    if (account.isEmpty()) {
        if (access->isOperator(who))
            return true;
        qDebug() << "access refused:" << who << "to settings of no account";
        return false;
    }
    // The account is the sender's, a store the sender belongs to, or one
    // whose sole store the sender belongs to: the rule of the station views.
    if (access->reachesPerson(database(), who, account))
        return true;
    qDebug() << "access refused:" << who << "to settings of" << account;
    return false;
}

bool SSettingsHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    Q_UNUSED(stores) // settings belong to accounts, not stores
    for (const ZVItem &r : request.itemsRef())
        if (!mayReach(request, r.value(QStringLiteral("bjid"))))
            return false;
    return true;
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

void SGlobalInfoHandler::get(ZVEntityIq &request)
{
    ZVEntityIq reply = makeReply(request, false);
    const QString domain = serverDomain();
    const bool operatorAccount = isOperator(request);
    for (const ZVItem &asked : request.itemsRef()) {
        if (asked.value(QStringLiteral("domain")) != domain) {
            setFailure(reply, QXmppStanza::Error::ItemNotFound,
                 QStringLiteral("Domain error in getting global table: ") + asked.value(QStringLiteral("domain")));
            continue;
        }
        const QString name = asked.value(QStringLiteral("name"));
        QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE domain=? AND name=?"));
        q.addBindValue(domain);
        q.addBindValue(name.isNull() ? QString(QLatin1String("")) : name);
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        ZVEntityIq found(&m_desc.wire);
        readRows(q, found);
        for (ZVItem row : found.itemsRef()) {
            if (!operatorAccount && holdsSecret(name, row.value(QStringLiteral("value")))) {
                qDebug() << "access refused:" << sender(request) << "to global information" << name;
                refuse(request, m_desc.wire.ns, m_desc.refusal);
                return;
            }
            row.setValue(QStringLiteral("name"), name);
            reply.addItem(row);
        }
    }
    send(reply);
}

bool SGlobalInfoHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    Q_UNUSED(stores) // installation-wide: no store
    if (isOperator(request))
        return true;
    qDebug() << "access refused:" << sender(request) << "writing global information";
    return false;
}

bool SGlobalInfoHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    if (row.value(QStringLiteral("domain")) == serverDomain())
        return true;
    return refuseRow(QStringLiteral("Domain error in setting global table: ") + row.value(QStringLiteral("domain")));
}

namespace {
ZVItem withoutSecretValue(ZVItem row)
{
    if (SGlobalInfoHandler::holdsSecret(row.value(QStringLiteral("name")), row.value(QStringLiteral("value"))))
        row.remove(QStringLiteral("value"));
    return row;
}
}

void SGlobalInfoHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    row = withoutSecretValue(row);
}

void SGlobalInfoHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    qDebug() << m_desc.failureLabel << query.lastError().text();
    qDebug() << query.lastQuery();
    setWriteFailure(reply, query);
    reply.addItem(withoutSecretValue(row));
}
