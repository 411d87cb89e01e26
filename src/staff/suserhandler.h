#pragma once

#include <QDomElement>
#include <QObject>

#include "protocol/zventityiq.h"
#include "access/saccess.h"

class SHost;
class SPersonManager;
class ZVItem;
class ZVUserIq;

// The handler of the user-account stanzas, one per server (in-band and
// out-of-band). A get answers the id of each named account, and its
// password only to whom may manage the account (see mayManage); a set
// creates accounts (recording who did) and changes passwords under the same
// rule, and answers its rows without the password sent. Passwords are
// stored encrypted under the server's password key. The registration server
// only creates accounts.
class SUserHandler : public QObject
{
    Q_OBJECT
public:
    SUserHandler(SHost *server, SPersonManager *personManager, QObject *parent = nullptr);
    ~SUserHandler() override;

    SHost *server() const { return m_server; }
    SPersonManager *personManager() const { return m_personManager; }

    static const ZVStanzaDesc &wire();

    // The stored name of the account the database finds for `gid` (empty: none).
    QString storedAccount(const QString &gid) const;
    // Whether `sender` may read or change the password of `account`: the
    // account itself, an operator account, or a store (a store_tb row) or
    // its owner for an employee of that store whose tie to it is agreed and
    // who has no tie to any other store and is itself no store, owner or
    // operator account (SStoreAccess::soleStore).
    bool mayManage(const QString &sender, const QString &account) const;
    // Whether the database takes the account's name for one listed in the
    // setting operator_accounts.
    bool isOperator(const QString &account) const;

    // The database's words about a failed account write, for the answer:
    // a quoted name that follows "column", "key" or "field" (in any letter
    // case: "Column 'gid' cannot be null") stays where it is one of
    // `names` (the columns and keys of the tables written); every other
    // quoted text (a value of the row: a name, an id, a password) becomes
    // '...'.
    static QString failureWords(const QString &databaseText, const QStringList &names);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void get(ZVUserIq &request);
    void set(ZVUserIq &request);

    SHost *m_server;
    SPersonManager *m_personManager;

private:
    // One row of a set, from `who`: a new account is created (the row takes
    // the id it was given), an existing one has its password changed. False
    // when the row was refused or its write failed.
    bool writeAccount(ZVItem &row, const QString &who);
    // The row for an existing account (the one with its id, and whether one
    // has its JID): its password changed when `who` may manage it.
    bool changeAccount(const ZVItem &row, const QString &who, const QString &idAccount, bool jidExists);
    // What became of a new account: created; already there (another
    // request created it first); a transaction to run again (it lost a
    // deadlock); or failed (logged).
    enum class Creation { Created, Exists, Again, Failed };
    Creation createAccount(ZVItem &row, const QString &who);
    // The store-access rules under this server's operator accounts.
    SStoreAccess access() const;
};

// The user-account stanza: rows of id, bjid and passcode.
class ZVUserIq : public ZVEntityIq
{
public:
    ZVUserIq() : ZVEntityIq(&SUserHandler::wire()) {}
};
