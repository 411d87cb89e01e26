#include "server/outofbandserver.h"

#include <QDebug>
#include <QSqlDriver>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include "database/zvdatabase.h"
#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "protocol/zvclock.h"
#include "streams/passwordchecker.h"

bool OutOfBandPasswordChecker::hasGetPassword() const { return true; }

QString OutOfBandPasswordChecker::registrationName(const QString &username)
{
    const QJsonDocument doc = QJsonDocument::fromJson(username.toUtf8());
    if (!doc.isObject())
        return QString();
    const QJsonValue name = doc.object().value(QStringLiteral("NAME"));
    if (!name.isString())
        return QString();
    const QString text = name.toString();
    // The name becomes the user part of a JID at our domain.
    // A blank at either end would be ignored by the database's comparison:
    // such a name is taken for no account.
    if (text.isEmpty() || text.contains(QLatin1Char('@')) || text.contains(QLatin1Char('/')) || text != text.trimmed())
        return QString();
    return text;
}

bool OutOfBandPasswordChecker::record(const QString &jid)
{
    QSqlQuery query(m_server->database());
    query.prepare(ZVSql::upsert(QStringLiteral("out_of_band_user_tb")));
    query.bindValue(QStringLiteral(":gid"), jid);
    query.bindValue(QStringLiteral(":ip_address"), QStringLiteral("TODO"));
    query.bindValue(QStringLiteral(":created_on"),
                    ZVClock::now().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    if (!query.exec()) {
        qDebug() << query.lastError().text();
        qDebug() << query.executedQuery();
        qDebug() << query.boundValues();
        return false;
    }
    return true;
}

Authorization::LookUp OutOfBandPasswordChecker::registration(const QString &name, const QString &jid)
{
    return [this, name, jid](QString *secret) {
        secret->clear(); // a registration's password is empty
        if (name.isEmpty() || !m_server)
            return Authorization::Found::None;
        // Not recorded: the database failed, not the registration.
        return record(jid) ? Authorization::Found::Secret : Authorization::Found::Failed;
    };
}

QXmppPasswordReply *OutOfBandPasswordChecker::unreadable()
{
    // Nothing of the name is logged: it is no name (it may be a password
    // typed into the wrong field).
    qDebug() << "registration login refused: the user name is no JSON object with a usable text NAME";
    auto *reply = new QXmppPasswordReply;
    reply->setError(QXmppPasswordReply::AuthorizationError);
    reply->finishLater();
    return reply;
}

QXmppPasswordReply *OutOfBandPasswordChecker::checkPassword(const QXmppPasswordRequest &request)
{
    const QString name = registrationName(request.username());
    if (name.isEmpty())
        return unreadable();
    const QString jid = name + QLatin1Char('@') + request.domain();
    return Authorization::checkLater(m_server ? &m_server->loginAccess() : nullptr, request, jid, registration(name, jid));
}

QXmppPasswordReply *OutOfBandPasswordChecker::getDigest(const QXmppPasswordRequest &request)
{
    const QString name = registrationName(request.username());
    if (name.isEmpty())
        return unreadable();
    const QString jid = name + QLatin1Char('@') + request.domain();
    return Authorization::digestLater(m_server ? &m_server->loginAccess() : nullptr, request, jid, registration(name, jid));
}

OutOfBandServer::OutOfBandServer(QObject *parent) : Server(parent), m_checker(this)
{
    setPasswordChecker(&m_checker);
    Q_EMIT extensionLoaded();
}

OutOfBandServer::~OutOfBandServer()
{
    // The login threads record registrations through the checker, a member
    // of this server: they stop before it goes.
    stopWorkers();
    close();
}

void OutOfBandServer::init(const QString &database_name, const QString &user, const QString &password)
{
    if (!m_opened)
        openDatabase(database_name, user, password);
    m_opened = false;
    // Registrations are written off the event loop, as many as the
    // in-band server's logins at once; account requests run on request
    // threads like the in-band server's.
    startWorkers(m_config.setting(QStringLiteral("request_threads")).toInt());
    if (m_ready)
        Q_EMIT databaseConnected();
}

void OutOfBandServer::openDatabase(const QString &database_name, const QString &user, const QString &password)
{
    m_databaseName = database_name;
    m_databaseUser = user;
    m_databasePassword = password;
    const QString connection = QUuid::createUuid().toString() + QStringLiteral("out_of_band_regsitration");
    openConnection(database_name, connection, m_database, user, password);
    // Its sessions, and its threads', end at a stop whose database does not
    // answer.
    ZVMariaDb::setSessionGroup(m_database, run());
    m_ready = isReady(user, password);
    // Used on the server's thread from now on.
    if (m_database.isValid() && m_database.driver() && m_database.driver()->thread() != thread())
        m_database.driver()->moveToThread(thread());
    m_opened = true;
}
