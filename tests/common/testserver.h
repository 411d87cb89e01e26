#pragma once

#include <QJsonObject>
#include <QString>

#include "testdatabase.h"

class InBandServer;
class OutOfBandServer;
class QObject;
class TestStation;

// The in-band server started in-process on a free loopback port against a
// fresh database that the server's own start-up creates (as on a first
// start), optionally with the out-of-band registration server on port + 1.
// Log stations in with TestStation::login(user, domain(), password, port()).
class TestServer
{
public:
    struct Options
    {
        bool freeChecker = false;   // use_free_checker
        bool outOfBand = false;     // also start the out-of-band server
        QString domain = QStringLiteral("zorvik");
        QJsonObject extra;          // further configuration keys (override the above)
    };

    TestServer();
    explicit TestServer(const Options &options);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Whether the server(s) listen; the constructor retries on busy ports.
    bool isStarted() const { return m_started; }

    InBandServer *server() const { return m_server; }
    OutOfBandServer *outOfBandServer() const { return m_outOfBand; }
    TestDatabase &database() { return m_db; }
    quint16 port() const { return m_port; }
    quint16 outOfBandPort() const { return quint16(m_port + 1); }
    QString domain() const { return m_options.domain; }
    // The configuration text the server was started with.
    QString configText() const { return m_configText; }

    // user@domain for a bare user name; a text with '@' is taken as a JID.
    QString jid(const QString &user) const;
    // Writes a user_tb row for the account with the password encrypted under
    // the server's password key (an empty password stores NULL).
    bool createAccount(const QString &user, const QString &password);
    // The store's account (unless it exists) and an account per station,
    // each station registered for the store (as by itself: a tie it agreed
    // to); passwords "pw".
    bool enrol(const QString &store, const QStringList &stations);
    // Two stores, each its own owner, with a till and an employee:
    // storea/tilla/empa and storeb/tillb/empb (ties the tills and employees
    // agreed to), and the accounts "nobody" (of no store) and "op" (an
    // operator when the options list it); passwords "pw".
    bool twoStores();
    // A new station logged in as `user` with password "pw"; null (and
    // nothing left behind) when the login fails.
    TestStation *loggedIn(const QString &user, QObject *parent = nullptr);

    // A TCP port nothing listens on (and, with `consecutive` 2, the next one too).
    static quint16 freePort(int consecutive = 1);
    // Starts `second` in-process on the database `config` names (a
    // server's configuration, changed: see configText()), its own files in
    // `dir`; second.startError() says whether it serves.
    static void startBeside(InBandServer &second, const QJsonObject &config, const QString &dir);

private:
    bool startOnce();
    void stopServers();

    Options m_options;
    TestDatabase m_db;
    InBandServer *m_server = nullptr;
    OutOfBandServer *m_outOfBand = nullptr;
    QString m_outOfBandConnection;
    quint16 m_port = 0;
    QString m_configText;
    bool m_started = false;
};
