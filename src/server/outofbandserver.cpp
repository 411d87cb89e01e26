#include "server/outofbandserver.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include "database/zvdatabase.h"
#include "database/zvsql.h"
#include "protocol/zvclock.h"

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
    if (text.isEmpty() || text.contains(QLatin1Char('@')) || text.contains(QLatin1Char('/')))
        return QString();
    return text;
}

QXmppPasswordReply::Error OutOfBandPasswordChecker::getPassword(const QXmppPasswordRequest &request,
                                                                QString &password)
{
    const QString name = registrationName(request.username());
    if (name.isEmpty() || !m_server)
        return QXmppPasswordReply::AuthorizationError;
    const QString jid = name + QLatin1Char('@') + request.domain();
    qDebug() << "received password request : " << jid << "***";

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
        return QXmppPasswordReply::AuthorizationError;
    }
    password.clear();
    return QXmppPasswordReply::NoError;
}

OutOfBandServer::OutOfBandServer(QObject *parent) : Server(parent), m_checker(this)
{
    setPasswordChecker(&m_checker);
    Q_EMIT extensionLoaded();
}

OutOfBandServer::~OutOfBandServer()
{
    close();
}

void OutOfBandServer::init(const QString &database_name, const QString &user, const QString &password)
{
    m_databaseName = database_name;
    m_databaseUser = user;
    m_databasePassword = password;
    const QString connection = QUuid::createUuid().toString() + QStringLiteral("out_of_band_regsitration");
    openConnection(database_name, connection, m_database, user, password);
    if (isReady(user, password))
        Q_EMIT databaseConnected();
}
