#include "streams/passwordchecker.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"

#include <algorithm>
#include <memory>

namespace {
QString requestJid(const QXmppPasswordRequest &request)
{
    return request.username() + QLatin1Char('@') + request.domain();
}
}

bool PasswordChecker::hasGetPassword() const { return true; }

namespace {
using Found = Authorization::Found;

// Runs `lookUp` on a login thread (inline without one), then, on the event
// loop, lets `answer` fill the reply and finishes it; once the login's stream
// may check a password of the account (see SLoginAccess::admit), which may
// be later. A stream gone meanwhile took its reply with it. A look-up that
// failed is a temporary failure, whatever `answer` would make of it.
QXmppPasswordReply *answerLater(const SLoginAccess *access, const QString &jid, const Authorization::LookUp &lookUp,
                                const std::function<void(QXmppPasswordReply *, bool, const QString &)> &answer)
{
    auto *reply = new QXmppPasswordReply;
    SLoginWaits *waits = access ? access->waits : nullptr;
    if (waits && waits->stopping()) {
        qDebug() << "received password request : " << jid << "***";
        qWarning().noquote() << "login of" << jid << "answered as a temporary failure: the server is stopping";
        reply->setError(QXmppPasswordReply::TemporaryError);
        reply->finishLater();
        return reply;
    }
    auto finish = [answer, jid](QXmppPasswordReply *r, Found found, const QString &secret) {
        if (found == Found::Failed) {
            qWarning().noquote() << "login of" << jid << "answered as a temporary failure: the password look-up failed";
            r->setError(QXmppPasswordReply::TemporaryError);
        } else {
            answer(r, found == Found::Secret, secret);
        }
    };
    struct Result
    {
        Found found = Found::None;
        QString secret;
    };
    QPointer<QXmppPasswordReply> guarded(reply);
    // An answer found before the library has its reply goes from the event
    // loop (the library connects to the reply once it has it); a reply that
    // waits for its look-up, or for its place, is one a stop answers.
    auto asking = std::make_shared<bool>(true);
    auto answeredNow = std::make_shared<bool>(false);
    auto start = [access, jid, lookUp, finish, guarded, asking, answeredNow](std::function<void()> noAccount) {
        // Gone with its stream, or answered by a stop while it waited.
        if (!guarded || guarded->isFinished())
            return;
        qDebug() << "received password request : " << jid << "***";
        auto result = std::make_shared<Result>();
        if (access && access->runOnLoginThread
            && access->runOnLoginThread(jid, [lookUp, result] { result->found = lookUp(&result->secret); },
                                        [guarded, result, finish, noAccount] {
                                            // Gone with its stream, or answered by a stop.
                                            if (!guarded || guarded->isFinished())
                                                return;
                                            if (result->found == Found::None && noAccount)
                                                noAccount();
                                            finish(guarded, result->found, result->secret);
                                            guarded->finish();
                                        }))
            return;
        QString secret;
        const Found found = lookUp(&secret);
        if (found == Found::None && noAccount)
            noAccount();
        finish(guarded, found, secret);
        if (*asking) {
            *answeredNow = true;
            guarded->finishLater();
        } else {
            guarded->finish();
        }
    };
    if (access && access->admit)
        access->admit(jid, start);
    else
        start(nullptr);
    *asking = false;
    if (waits && !*answeredNow)
        waits->add(reply);
    return reply;
}
}

void SLoginWaits::add(QXmppPasswordReply *reply)
{
    // The answered ones go once the list has grown to twice what was left
    // the last time: a few steps per login, however many wait at once.
    if (m_waiting.size() >= m_pruneAt) {
        m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                       [](const QPointer<QXmppPasswordReply> &r) { return !r || r->isFinished(); }),
                        m_waiting.end());
        m_pruneAt = qMax(64, 2 * int(m_waiting.size()));
    }
    m_waiting.append(reply);
}

void SLoginWaits::stop()
{
    m_stopping = true;
    const QList<QPointer<QXmppPasswordReply>> waiting = std::move(m_waiting);
    m_waiting.clear();
    int answered = 0;
    for (const QPointer<QXmppPasswordReply> &reply : waiting) {
        if (!reply || reply->isFinished())
            continue;
        reply->setError(QXmppPasswordReply::TemporaryError);
        reply->finish();
        ++answered;
    }
    if (answered > 0)
        qWarning().noquote() << "stopping:" << answered
                             << (answered == 1 ? "login waiting for its password look-up is" : "logins waiting for their password look-up are")
                             << "answered as a temporary failure";
}

QXmppPasswordReply *Authorization::checkLater(const SLoginAccess *access, const QXmppPasswordRequest &request,
                                              const QString &jid, const LookUp &lookUp)
{
    const QString given = request.password();
    return answerLater(access, jid, lookUp, [given](QXmppPasswordReply *reply, bool found, const QString &secret) {
        if (!found || given != secret)
            reply->setError(QXmppPasswordReply::AuthorizationError);
    });
}

QXmppPasswordReply *Authorization::digestLater(const SLoginAccess *access, const QXmppPasswordRequest &request,
                                               const QString &jid, const LookUp &lookUp)
{
    const QString prefix = request.username() + QLatin1Char(':') + request.domain() + QLatin1Char(':');
    return answerLater(access, jid, lookUp, [prefix](QXmppPasswordReply *reply, bool found, const QString &secret) {
        if (!found)
            reply->setError(QXmppPasswordReply::AuthorizationError);
        else
            reply->setDigest(QCryptographicHash::hash((prefix + secret).toUtf8(), QCryptographicHash::Md5));
    });
}

namespace {
// The account's stored password; an account without one is none.
Authorization::LookUp storedPassword(const SLoginAccess *access, const QString &jid)
{
    return [access, jid](QString *secret) {
        const Found found = Authorization::lookupPassword(jid, access, secret);
        return found == Found::Secret && secret->isEmpty() ? Found::None : found;
    };
}
}

QXmppPasswordReply *PasswordChecker::checkPassword(const QXmppPasswordRequest &request)
{
    const QString jid = requestJid(request);
    return Authorization::checkLater(m_access, request, jid, storedPassword(m_access, jid));
}

QXmppPasswordReply *PasswordChecker::getDigest(const QXmppPasswordRequest &request)
{
    const QString jid = requestJid(request);
    return Authorization::digestLater(m_access, request, jid, storedPassword(m_access, jid));
}

QXmppPasswordReply::Error PasswordChecker::getPassword(const QXmppPasswordRequest &request, QString &password)
{
    const QString jid = requestJid(request);
    qDebug() << "received password request : " << jid << "***";
    if (Authorization::lookupPassword(jid, m_access, &password) == Authorization::Found::Failed)
        return QXmppPasswordReply::TemporaryError;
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

QString Authorization::lookupPassword(const QString &jid, const SLoginAccess *access)
{
    QString password;
    return lookupPassword(jid, access, &password) == Found::Secret ? password : QString();
}

Authorization::Found Authorization::lookupPassword(const QString &jid, const SLoginAccess *access,
                                                   QString *password)
{
    password->clear();
    if (!access || !access->database)
        return Found::None;
    // The key and the account name are bound values: neither is part of
    // the statement text, so the log line below shows neither secret.
    const QString sql = QStringLiteral("SELECT gid, AES_DECRYPT(password, :key) AS password FROM user_tb WHERE gid=:gid");
    qDebug() << sql << jid;
    bool found = false;
    for (int attempt = 1;; ++attempt) {
        // Prepared once per connection: a login storm runs only the look-up
        // (a statement of a lost connection is prepared again).
        QSqlQuery query = zvPrepared(access->database(), sql);
        query.bindValue(QStringLiteral(":key"), access->passwordKey());
        query.bindValue(QStringLiteral(":gid"), jid);
        if (query.exec()) {
            found = query.next();
            // The tables take names that differ in case, accents or
            // trailing spaces for one: a login answers only for the name as
            // it is stored, so no other spelling logs in as (or in place
            // of) the account.
            if (found && query.value(QStringLiteral("gid")).toString() != jid)
                found = false;
            if (found)
                *password = query.value(QStringLiteral("password")).toString();
            break;
        }
        const QSqlError failure = query.lastError();
        qDebug() << "password look-up failed: " << failure.text();
        // A connection lost (a restarted database) is opened again and the
        // look-up run again, twice at most (a busy machine's database has
        // been seen to drop a connection once more right after an idle
        // restart); so is one whose statement could not be prepared (its
        // reason is not kept: no error of the server's).
        const bool again = ZVMariaDb::isConnectionLost(failure) || failure.nativeErrorCode().isEmpty();
        if (attempt >= 3 || !again)
            return Found::Failed;
    }
    qDebug() << "is valid" << (found ? "true" : "false");
    qDebug() << "passcode is : " << (password->isEmpty() ? "" : "***");
    return found ? Found::Secret : Found::None;
}
