#pragma once

#include <QList>
#include <QPointer>
#include <QSqlDatabase>
#include <QString>

#include <functional>

#include <QXmppPasswordChecker.h>

// The logins of a server whose answer waits for their password look-up, on
// the event loop. Once the server stops, each of them is answered at once
// as a temporary failure (SASL `temporary-auth-failure`: the station tries
// again later, elsewhere or once the server is back), and so is every login
// that comes from then on, without a look-up.
class SLoginWaits
{
public:
    bool stopping() const { return m_stopping; }
    void add(QXmppPasswordReply *reply);
    // The server stops: the waiting logins are answered now.
    void stop();

private:
    QList<QPointer<QXmppPasswordReply>> m_waiting;
    int m_pruneAt = 64;
    bool m_stopping = false;
};

// What the password look-ups of logins use, given by the server that wires
// them: the database connection (on a login thread, that thread's own), the
// key the passwords are encrypted with, and the login threads: `runOnLoginThread`
// runs `job` on one of them (after the earlier jobs of `station`), then `done`
// on the event loop; false when there are none (the caller runs it itself);
// the server's logins that wait (see SLoginWaits); and `admit`, which runs
// `start` (the look-up of `account`) once the login's stream may check a
// password of that account (see SLoginPace): at once, or later. `start` is
// given what to call when the look-up finds no account of that name (no
// password to guess: the check's place need not wait for its refusal).
using SLoginCheck = std::function<void(std::function<void()> noAccount)>;
struct SLoginAccess
{
    std::function<QSqlDatabase()> database;
    std::function<QString()> passwordKey;
    std::function<bool(const QString &station, std::function<void()> job, std::function<void()> done)>
        runOnLoginThread;
    SLoginWaits *waits = nullptr;
    std::function<void(const QString &account, SLoginCheck start)> admit;
};

// The strict checker: the stored password of user@domain, decrypted from
// user_tb, is the one the client must know (PLAIN and DIGEST-MD5). The
// look-up runs on the server's login threads, each with its own database
// connection, and the reply follows when it is done: the event loop goes on
// serving the other stations meanwhile.
class PasswordChecker : public QXmppPasswordChecker
{
public:
    explicit PasswordChecker(const SLoginAccess *access = nullptr) : m_access(access) {}
    void setAccess(const SLoginAccess *access) { m_access = access; }
    const SLoginAccess *access() const { return m_access; }

    bool hasGetPassword() const override;
    QXmppPasswordReply *checkPassword(const QXmppPasswordRequest &request) override;
    QXmppPasswordReply *getDigest(const QXmppPasswordRequest &request) override;

protected:
    QXmppPasswordReply::Error getPassword(const QXmppPasswordRequest &request, QString &password) override;

private:
    const SLoginAccess *m_access;
};

// The permissive checker: every user name and password is accepted (PLAIN only).
class FreePasswordChecker : public QXmppPasswordChecker
{
public:
    bool hasGetPassword() const override;

protected:
    QXmppPasswordReply::Error getPassword(const QXmppPasswordRequest &request, QString &password) override;
};

// The account password look-up of sign-in.
class Authorization
{
public:
    // What a look-up found: the account's secret, no account (or no stored
    // password), or nothing, because the database could not be asked.
    enum class Found { Secret, None, Failed };
    using LookUp = std::function<Found(QString *)>;

    // The decrypted password of the account whose gid is `jid`. A
    // connection found lost is opened again and the look-up run once more;
    // Failed when the database still does not answer.
    static Found lookupPassword(const QString &jid, const SLoginAccess *access, QString *password);
    // The same, empty text for anything but a secret.
    static QString lookupPassword(const QString &jid, const SLoginAccess *access);

    // A password request of the account `jid` answered later: `lookUp`
    // runs on the server's login threads (inline without them), and the
    // reply follows when it is done. PLAIN: the given password must be the
    // secret; DIGEST-MD5: the digest of user:domain:secret. A look-up that
    // failed is answered as a temporary failure, never as a wrong password;
    // so is a login while the server stops (none is looked up then).
    static QXmppPasswordReply *checkLater(const SLoginAccess *access, const QXmppPasswordRequest &request,
                                          const QString &jid, const LookUp &lookUp);
    static QXmppPasswordReply *digestLater(const SLoginAccess *access, const QXmppPasswordRequest &request,
                                           const QString &jid, const LookUp &lookUp);
};
