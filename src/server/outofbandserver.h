#pragma once

#include <QXmppPasswordChecker.h>

#include <functional>

#include "streams/passwordchecker.h"
#include "server/server.h"

class OutOfBandServer;

// Registration logins: the user name is a JSON object text whose string
// member "NAME" names the user; every such login records user@domain with
// the time in out_of_band_user_tb. The stored password is empty.
class OutOfBandPasswordChecker : public QXmppPasswordChecker
{
public:
    explicit OutOfBandPasswordChecker(OutOfBandServer *server = nullptr) : m_server(server) {}
    void setServer(OutOfBandServer *server) { m_server = server; }

    bool hasGetPassword() const override;
    // The registration is written on the server's login threads: a storm
    // of registrations does not hold the event loop.
    QXmppPasswordReply *checkPassword(const QXmppPasswordRequest &request) override;
    QXmppPasswordReply *getDigest(const QXmppPasswordRequest &request) override;

    // The registration name of a login user name; empty when the text is
    // not a JSON object with a usable string "NAME".
    static QString registrationName(const QString &username);

private:
    // The refusal of a login whose user name is no registration name.
    static QXmppPasswordReply *unreadable();
    // Records the registration of `jid`; false when it could not be written.
    bool record(const QString &jid);
    // The look-up of a registration: recorded, with an empty password.
    Authorization::LookUp registration(const QString &name, const QString &jid);
    OutOfBandServer *m_server;
};

// The optional second server, one port above the in-band one: pings, user
// accounts (creation only) and registration logins, on its own connection.
class OutOfBandServer : public Server
{
    Q_OBJECT
public:
    explicit OutOfBandServer(QObject *parent = nullptr);
    ~OutOfBandServer() override;

    bool isRegistrationServer() const override { return true; }

    // Opens the server's connection, on any thread (the service does it off
    // the event loop; the connection is handed to the server's thread); the
    // next `init` takes it instead of opening it itself.
    void openDatabase(const QString &database_name, const QString &user, const QString &password);

public Q_SLOTS:
    void init(const QString &database_name, const QString &user, const QString &password);

private:
    OutOfBandPasswordChecker m_checker;
    bool m_opened = false; // by openDatabase, not yet taken by init
    bool m_ready = false;  // the database answered then
};
