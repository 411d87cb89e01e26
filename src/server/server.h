#pragma once

#include <QSqlDatabase>

#include <QXmppServer.h>

// Stand-in until the server host lands: an XMPP server that owns the
// database connection.
class Server : public QXmppServer
{
    Q_OBJECT
public:
    explicit Server(QObject *parent = nullptr);
    QSqlDatabase database() const { return m_database; }

Q_SIGNALS:
    void databaseConnected();

protected:
    QSqlDatabase m_database;
};
