#pragma once

#include <QDomElement>
#include <QObject>

class Server;
class SPersonManager;

// The handler of the user-account stanzas, one per server (in-band and
// out-of-band). Reads and writes of accounts are served by the account
// work; for now the handler only receives what its extension accepts.
class SUserHandler : public QObject
{
    Q_OBJECT
public:
    SUserHandler(Server *server, SPersonManager *personManager, QObject *parent = nullptr);
    ~SUserHandler() override;

    Server *server() const { return m_server; }
    SPersonManager *personManager() const { return m_personManager; }

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    Server *m_server;
    SPersonManager *m_personManager;
};
