#pragma once

#include <QList>
#include <QMutex>
#include <QMap>
#include <QObject>
#include <QStringList>

class QXmppPresence;
class SHost;
class SPerson;

// One person object per JID text (exactly as given, not reduced), created on
// demand (on any thread) and kept for the server's lifetime. Persons cache nothing: their
// friends and the subscription presences waiting for them live in
// roaster_tb and presence_tb.
class SPersonManager : public QObject
{
    Q_OBJECT
public:
    explicit SPersonManager(QObject *parent = nullptr);
    ~SPersonManager() override;

    // The person registered under exactly this text; created when absent.
    SPerson *personFor(const QString &jid);
    // Whether a person is registered under exactly this text.
    bool contains(const QString &jid) const;
    int size() const;

private:
    mutable QMutex m_lock;
    QMap<QString, SPerson *> m_persons; // owned
};

class SPerson : public QObject
{
    Q_OBJECT
public:
    // The registry's parent is the server the person reads and writes through.
    SPerson(const QString &gid, SPersonManager *manager);
    ~SPerson() override;

    QString gid() const { return m_gid; }

    // A contact in the person's roster, read both ways: `from`, the
    // person's presences go to it (a friend row of the person's); `to`, its
    // presences go to the person (a friend row of its own); `asked`, a
    // request of the person's to it waits; `askedBy`, one of its own to the
    // person waits. A contact is in the roster while one of the first three
    // holds: a request that waits for the person's answer alone makes no
    // item of the person's until it is approved (RFC 6121 3.1.3).
    struct Contact
    {
        QString jid;
        bool from = false;
        bool to = false;
        bool asked = false;
        bool askedBy = false;
        bool listed() const { return from || to || asked; }
    };

    // Makes the JID a friend (gid_self = this person): one row per pair,
    // true when it is stored, new or already there.
    bool addFriend(const QString &friendJid);
    // Deletes the person's friend rows of the JID; `removed`, when given,
    // is how many there were.
    bool removeFriend(const QString &friendJid, int *removed = nullptr);
    // Whether the JID is a friend of the person; `ok` false when the read failed.
    bool hasFriend(const QString &friendJid, bool *ok = nullptr) const;
    // The friends of the person, each once, in the order they became
    // friends. `ok`, when given, is false when the read failed.
    QStringList friends(bool *ok = nullptr) const;
    // The person's roster: every account it shares a subscription with,
    // either way, or has a request of its own waiting with, each once under
    // its name as stored, in the order the first friend row of the pair was
    // written (those with requests only after them). `ok` as for friends;
    // `why`, when given, says why the read failed.
    QList<Contact> roster(bool *ok = nullptr, QString *why = nullptr) const;
    // One contact of the roster as stored now (not listed() when it is
    // not in it). `ok` as for friends.
    Contact contact(const QString &jid, bool *ok = nullptr) const;
    // The statements of roster and contact, their placeholders the person
    // (three times), or the person and the contact (four times, in turn):
    // for their plans.
    static QString rosterRead();
    static QString contactRead();
    // The person's friends (as friends gives them) and the accounts that
    // have the person as a friend (their presences go to it), each once, in
    // one read; with `waiting`, the stored presences addressed to the
    // person too (as pendingPresences gives them), in the same read. `ok`
    // as for friends.
    struct Relations
    {
        QStringList friends;
        QStringList whoseFriend;
        QList<QXmppPresence> waiting;
    };
    Relations relations(bool *ok = nullptr, bool waiting = false) const;
    // Stores one subscription presence, `from`, `to` and type as it carries them.
    bool addPresence(const QXmppPresence &presence);
    // Deletes every stored presence of that presence's sender and
    // addressee; `removed`, when given, is how many there were.
    bool removePresence(const QXmppPresence &presence, int *removed = nullptr);
    // Whether a presence of the type from `from` to `to` is stored.
    bool hasPresence(const QString &from, const QString &to, const QString &type) const;
    // The stored presences addressed to the person, ready to send.
    QList<QXmppPresence> pendingPresences() const;

    // Text of a presence type as stored in presence_tb.
    static QString typeText(int type);

private:
    QString m_gid;
    SHost *m_server = nullptr;
};
