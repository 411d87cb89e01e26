#pragma once

// access/: who may read and write what. Uses database/ and protocol/ only
// (the order of the rooms: docs/architecture.md).

#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>
#include <functional>

class QSqlError;
class QSqlQuery;

// Who may reach the data of a store, and who may write installation-wide
// records. A sender belongs to store S when it is S itself, the owner of S,
// an employee of S (not deleted) or a station registered for S (not
// withdrawn by the store: status DELETE or INACTIVE).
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
    // Why a write (or, `what` "report", a report) of the sender may not
    // name one of `stores`: one is the sender's own account, and that
    // account is a station or an employee of a store (of any status) and
    // itself no store (no store row, no stations or employees of its own).
    // A till that named itself would file sales under its own name, where
    // no report of its store finds them, nor one of its own. Empty when it
    // may (and for operators and open access).
    QString ownAccountRefusal(const QSqlDatabase &db, const QString &sender, const QStringList &stores,
                              const QString &what = QStringLiteral("write")) const;
    // Whether the sender is a listed operator account. The sender is the
    // authenticated name, which is the account's stored spelling (a login
    // answers only for that): compared exactly.
    bool isOperator(const QString &sender) const;
    // Whether the database takes `account` for a listed operator account:
    // the tables compare names as utf8mb3_general_ci does (case, accents,
    // `ß`/`s`, trailing spaces), so an account of another spelling would be
    // the operator's row. True when the comparison cannot be made.
    bool namesOperator(const QSqlDatabase &db, const QString &account) const;
    // The stored spelling of the account the database finds for `name`;
    // empty when there is none. `failed` is set when the look-up failed.
    static QString storedAccount(const QSqlDatabase &db, const QString &name, bool *failed = nullptr);
    // Whether the database takes the two names for one (the tables compare
    // names as utf8mb3_general_ci does); false when it cannot tell. Never a
    // compare of the spellings in C++: Qt's case folding takes names for
    // one that the database keeps apart (the Kelvin sign and k, `ſ` and s).
    static bool sameName(const QSqlDatabase &db, const QString &a, const QString &b);
    // A name with a blank (space, tab, line end) at its start or end, or at
    // either edge of its user part: the database would ignore a trailing
    // one, so such a name is never taken for a new account.
    static bool blankEdged(const QString &name);
    // Whether the sender reads the rows of every store: by id, in reports
    // and in the texts of its searches alike (operators, and everyone when
    // access is open). It writes them only where it belongs.
    bool readsEveryStore(const QString &sender) const;
    // A store that the sender and the addressee of a relayed stanza both
    // belong to: the addressee is that store itself or a station registered
    // for it. Empty when there is none.
    QString sharedStore(const QSqlDatabase &db, const QString &sender, const QString &addressee) const;

    // Accounts and the people behind them. A store reaches an account (its
    // password, its personal rows) only through a tie the store could not
    // write by itself alone, and only while the account belongs to that store
    // and no other.
    //
    // The one store whose account this is: the account is an employee (not
    // let go) or a station of that store, the tie is agreed (see
    // ZVAccountTables: the account, its creator or an operator wrote it, or
    // it existed before ties were recorded), and the account has no tie to
    // any other store (an employee row of any status, a station row) and is
    // itself no store (a store row, stations or employees of its own) and no
    // owner. Empty when there is no such store.
    QString soleStore(const QSqlDatabase &db, const QString &account) const;
    // Whether the sender may read or write the records of a person (the rows
    // the station views show through the accounts of the scope): the person
    // itself, a store the sender belongs to, or an account whose sole store
    // the sender belongs to. Operators and open access reach every person;
    // a record of no one (empty) only operators.
    bool reachesPerson(const QSqlDatabase &db, const QString &sender, const QString &person) const;
    // Why `writer` may not tie `account` to `store` as an employee or
    // station: the account is another store, an owner of another store, or
    // a station of another store. Empty when it may. The account itself and
    // operators may always.
    QString enrolmentRefusal(const QSqlDatabase &db, const QString &writer, const QString &store,
                             const QString &account) const;
    // Whether the account's side agrees to a tie of `account` to `store`
    // that `writer` writes: the writer is the account itself or an operator,
    // or the account was created through the server by `store`, or by the
    // writer or an account whose sole store is `store`, for `store` (one of
    // the stores its maker belonged to then: see ZVAccountTables).
    bool accountAgrees(const QSqlDatabase &db, const QString &writer, const QString &store,
                       const QString &account) const;
    // Records that the tie of `account` to `store` just written by `writer`
    // is agreed, when it is (accountAgrees). False when the record failed
    // (`failed` then holds its statement).
    bool noteTie(const QSqlDatabase &db, const QString &writer, const QString &store, const QString &account,
                 QSqlQuery *failed = nullptr) const;
    // Writes a row that ties `account` to `store` (an employee or a station
    // row) as one transaction on `db`, the request thread's own connection:
    // locks the account's row first, so that the enrolments of one account
    // by several stores (each in its own lane) take turns; reads
    // enrolmentRefusal again inside when `recheck`; runs `write` (the row's
    // statement, leaving in `ran` the statement that ran); records the tie
    // when `note`; commits. A transaction that lost a deadlock runs again.
    // Refused: nothing written, `refusal` says why. NotWritten: `ran` holds
    // the statement that failed (or `write` refused the row itself).
    enum class Enrolment { Written, Refused, NotWritten };
    Enrolment enrol(const QSqlDatabase &db, const QString &writer, const QString &store, const QString &account,
                    bool recheck, bool note, QSqlQuery &ran, const std::function<bool()> &write,
                    QString *refusal) const;
    // Records who created an account (empty for the registration port), and
    // for an account made on the client port the stores it is made for: the
    // stores its creator belongs to at this moment (see ZVAccountTables).
    // Called with the account's creation, which proves its name free: the
    // records of an account removed under that name are replaced, so the
    // new account has its own maker's alone. False (with the database's
    // error in `error`) when a record failed.
    static bool noteCreated(const QSqlDatabase &db, const QString &account, const QString &creator, bool registration,
                            QSqlError *error = nullptr);

    static QString bare(const QString &jid);
    // The store of a stored row as the access rule reads it: a row that
    // names no store belongs to no one, and only operators reach it.
    static QString storedStore(const QVariant &value);
    static const QString &noStore();
    // The store of a stored row whose look-up failed: reached by operators
    // only, as a row of no store; for anyone else the failure (noted with
    // noteLookupFailure) is answered, not a refusal.
    static const QString &unreadStore();
    // A failed look-up of a store or a membership on this thread: noted with
    // the database's text, taken (and cleared) by whom answers it.
    static void noteLookupFailure(const QString &databaseText);
    static QString takeLookupFailure();

    // Whether the calling thread reads inside a transaction's snapshot: a
    // membership read there may be older than the last write the access
    // cache saw, so it is answered but not kept.
    static void setReadingSnapshot(bool on);

private:
    bool m_open = false;
    QStringList m_operators;
};
