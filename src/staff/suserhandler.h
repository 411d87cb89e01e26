#pragma once

#include <QDomElement>
#include <QObject>

class Server;
class SPersonManager;
class ZVEntityIq;
struct ZVStanzaDesc;

using ZVUserIq = ZVEntityIq;

// The handler of the user-account stanzas, one per server (in-band and
// out-of-band). A get answers the id of each named account, and its
// password only to the account itself or to a store (or the store's owner)
// the account works for; a set creates accounts and changes passwords under
// the same rule. Passwords are stored encrypted under the server's password
// key. The registration server only creates accounts.
class SUserHandler : public QObject
{
    Q_OBJECT
public:
    SUserHandler(Server *server, SPersonManager *personManager, QObject *parent = nullptr);
    ~SUserHandler() override;

    Server *server() const { return m_server; }
    SPersonManager *personManager() const { return m_personManager; }

    static const ZVStanzaDesc &wire();

    // True when an account with this bare JID exists.
    bool userExists(const QString &gid) const;
    // Whether `sender` may read or change the password of `account`: the
    // account itself, or a store the account works for, or that store's owner.
    bool mayManage(const QString &sender, const QString &account) const;

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void get(ZVUserIq &request);
    void set(ZVUserIq &request);

    Server *m_server;
    SPersonManager *m_personManager;
};
