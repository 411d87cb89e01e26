#pragma once

#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>

// Who may reach the data of a store, and who may write installation-wide
// records. A sender belongs to store S when it is S itself, the owner of S,
// an employee of S (not deleted) or a station registered for S.
class SStoreAccess
{
public:
    SStoreAccess() = default;

    // From the configuration: "store_access" ("members" or "open") and
    // "operator_accounts".
    void configure(bool open, const QStringList &operators);
    bool isOpen() const { return m_open; }

    bool isMember(const QSqlDatabase &db, const QString &sender, const QString &store) const;
    // True when the sender belongs to every store of the list (empty texts skipped).
    bool allows(const QSqlDatabase &db, const QString &sender, const QStringList &stores, QString *denied = nullptr) const;
    bool isOperator(const QString &sender) const;
    // A store that the sender and the addressee of a relayed stanza both
    // belong to: the addressee is that store itself or a station registered
    // for it. Empty when there is none.
    QString sharedStore(const QSqlDatabase &db, const QString &sender, const QString &addressee) const;

    static QString bare(const QString &jid);
    // The store of a stored row as the access rule reads it: a row that
    // names no store belongs to no one, and only operators reach it.
    static QString storedStore(const QVariant &value);
    static const QString &noStore();

private:
    bool m_open = false;
    QStringList m_operators;
};
