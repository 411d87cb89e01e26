#include "server/passwordchecker.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "server/server.h"
#include "server/sworkerpool.h"

#include <memory>

namespace {
QString requestJid(const QXmppPasswordRequest &request)
{
    return request.username() + QLatin1Char('@') + request.domain();
}
}

bool PasswordChecker::hasGetPassword() const { return true; }

namespace {
// Looks the account's password up on a login thread (inline without one),
// then, on the event loop, lets `answer` fill the reply and finishes it. A
// stream gone meanwhile took its reply with it.
QXmppPasswordReply *lookUpLater(Server *server, const QXmppPasswordRequest &request,
                                std::function<void(QXmppPasswordReply *, const QString &)> answer)
{
    auto *reply = new QXmppPasswordReply;
    const QString jid = requestJid(request);
    qDebug() << "received password request : " << jid << "***";
    SWorkerPool *pool = server ? server->loginWorkers() : nullptr;
    if (!pool) {
        answer(reply, Authorization::lookupPassword(jid, server));
        reply->finishLater();
        return reply;
    }
    auto secret = std::make_shared<QString>();
    QPointer<QXmppPasswordReply> guarded(reply);
    pool->run(jid, [server, jid, secret] { *secret = Authorization::lookupPassword(jid, server); },
              [guarded, secret, answer] {
                  if (!guarded)
                      return;
                  answer(guarded, *secret);
                  guarded->finish();
              });
    return reply;
}
}

QXmppPasswordReply *PasswordChecker::checkPassword(const QXmppPasswordRequest &request)
{
    const QString given = request.password();
    return lookUpLater(m_server, request, [given](QXmppPasswordReply *reply, const QString &secret) {
        if (secret.isEmpty() || given != secret)
            reply->setError(QXmppPasswordReply::AuthorizationError);
    });
}

QXmppPasswordReply *PasswordChecker::getDigest(const QXmppPasswordRequest &request)
{
    const QString prefix = request.username() + QLatin1Char(':') + request.domain() + QLatin1Char(':');
    return lookUpLater(m_server, request, [prefix](QXmppPasswordReply *reply, const QString &secret) {
        if (secret.isEmpty())
            reply->setError(QXmppPasswordReply::AuthorizationError);
        else
            reply->setDigest(QCryptographicHash::hash((prefix + secret).toUtf8(), QCryptographicHash::Md5));
    });
}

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
