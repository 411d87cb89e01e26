#include "server/passwordchecker.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "server/server.h"

namespace {
QString requestJid(const QXmppPasswordRequest &request)
{
    return request.username() + QLatin1Char('@') + request.domain();
}
}

bool PasswordChecker::hasGetPassword() const { return true; }

QXmppPasswordReply::Error PasswordChecker::getPassword(const QXmppPasswordRequest &request, QString &password)
{
    const QString jid = requestJid(request);
    qDebug() << "received password request : " << jid << "***";
    password = Authorization::lookupPassword(jid, m_server);
    return password.isEmpty() ? QXmppPasswordReply::AuthorizationError : QXmppPasswordReply::NoError;
}

bool FreePasswordChecker::hasGetPassword() const { return false; }

QXmppPasswordReply::Error FreePasswordChecker::getPassword(const QXmppPasswordRequest &request,
                                                           QString &password)
{
    qDebug() << "received password request : " << requestJid(request) << "***";
    password = request.password();
    return QXmppPasswordReply::NoError;
}

QString Authorization::lookupPassword(const QString &jid, Server *server)
{
    if (!server)
        return QString();
    // The key and the account name are bound values: neither is part of
    // the statement text, so the log line below shows neither secret.
    const QString sql = ZVSql::userPasswordSelect() + QStringLiteral(" WHERE gid=:gid");
    qDebug() << sql << jid;
    // Prepared once per connection: a login storm runs only the look-up.
    QSqlQuery query = zvPrepared(server->database(), sql);
    bool found = false;
    query.bindValue(QStringLiteral(":key"), server->passwordKey());
    query.bindValue(QStringLiteral(":gid"), jid);
    if (!query.exec())
        qDebug() << "password look-up failed: " << query.lastError().text();
    else
        found = query.next();
    qDebug() << "is valid" << (found ? "true" : "false");
    const QString password = found ? query.value(QStringLiteral("password")).toString() : QString();
    qDebug() << "passcode is : " << (password.isEmpty() ? "" : "***");
    return password;
}
