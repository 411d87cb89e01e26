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
// Runs `lookUp` on a login thread (inline without one), then, on the event
// loop, lets `answer` fill the reply and finishes it. A stream gone
// meanwhile took its reply with it.
QXmppPasswordReply *answerLater(Server *server, const QString &jid, const std::function<bool(QString *)> &lookUp,
                                const std::function<void(QXmppPasswordReply *, bool, const QString &)> &answer)
{
    auto *reply = new QXmppPasswordReply;
    qDebug() << "received password request : " << jid << "***";
    SWorkerPool *pool = server ? server->loginWorkers() : nullptr;
    if (!pool) {
        QString secret;
        const bool found = lookUp(&secret);
        answer(reply, found, secret);
        reply->finishLater();
        return reply;
    }
    struct Result
    {
        bool found = false;
        QString secret;
    };
    auto result = std::make_shared<Result>();
    QPointer<QXmppPasswordReply> guarded(reply);
    pool->run(jid, [lookUp, result] { result->found = lookUp(&result->secret); },
              [guarded, result, answer] {
                  if (!guarded)
                      return;
                  answer(guarded, result->found, result->secret);
                  guarded->finish();
              });
    return reply;
}
}

QXmppPasswordReply *Authorization::checkLater(Server *server, const QXmppPasswordRequest &request,
                                              const QString &jid, const std::function<bool(QString *)> &lookUp)
{
    const QString given = request.password();
    return answerLater(server, jid, lookUp, [given](QXmppPasswordReply *reply, bool found, const QString &secret) {
        if (!found || given != secret)
            reply->setError(QXmppPasswordReply::AuthorizationError);
    });
}

QXmppPasswordReply *Authorization::digestLater(Server *server, const QXmppPasswordRequest &request,
                                               const QString &jid, const std::function<bool(QString *)> &lookUp)
{
    const QString prefix = request.username() + QLatin1Char(':') + request.domain() + QLatin1Char(':');
    return answerLater(server, jid, lookUp, [prefix](QXmppPasswordReply *reply, bool found, const QString &secret) {
        if (!found)
            reply->setError(QXmppPasswordReply::AuthorizationError);
        else
            reply->setDigest(QCryptographicHash::hash((prefix + secret).toUtf8(), QCryptographicHash::Md5));
    });
}

namespace {
// The account's stored password; an account without one is none.
std::function<bool(QString *)> storedPassword(Server *server, const QString &jid)
{
    return [server, jid](QString *secret) {
        *secret = Authorization::lookupPassword(jid, server);
        return !secret->isEmpty();
    };
}
}

QXmppPasswordReply *PasswordChecker::checkPassword(const QXmppPasswordRequest &request)
{
    const QString jid = requestJid(request);
    return Authorization::checkLater(m_server, request, jid, storedPassword(m_server, jid));
}

QXmppPasswordReply *PasswordChecker::getDigest(const QXmppPasswordRequest &request)
{
    const QString jid = requestJid(request);
    return Authorization::digestLater(m_server, request, jid, storedPassword(m_server, jid));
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
    const QString sql = QStringLiteral("SELECT gid, AES_DECRYPT(password, :key) AS password FROM user_tb WHERE gid=:gid");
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
    // The tables take names that differ in case, accents or trailing spaces
    // for one: a login answers only for the name as it is stored, so no
    // other spelling logs in as (or in place of) the account.
    if (found && query.value(QStringLiteral("gid")).toString() != jid)
        found = false;
    qDebug() << "is valid" << (found ? "true" : "false");
    const QString password = found ? query.value(QStringLiteral("password")).toString() : QString();
    qDebug() << "passcode is : " << (password.isEmpty() ? "" : "***");
    return password;
}
