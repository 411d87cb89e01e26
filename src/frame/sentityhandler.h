#pragma once

#include <QDomElement>
#include <QStringList>

#include "protocol/zventityiq.h"
#include "frame/shandler.h"

class QSqlQuery;
class QSqlRecord;

// Frame settings of one entity: its wire form, its table, how the standard
// get selects rows, what the standard set writes, its version and the
// store whose stations see its changes.
struct SEntityDesc
{
    enum Version { NoVersion, IntVersion, TextVersion };
    // How the standard get selects rows: by the first get key a request row
    // carries, by all get keys of a row together, once per request by the
    // query's store (request rows are not looked at), or once per request by
    // the first get key of every row (each stored row answered once).
    enum GetMode { RowKey, RowAllKeys, QueryStore, KeyList };

    ZVStanzaDesc wire;
    QString table;
    QString path;                 // version path appended to the store ("/group_tb")
    Version version = NoVersion;
    // Row attributes that select rows in a get: the first one a request row
    // carries (for a typed entity, one attribute).
    QStringList getKeys = {QStringLiteral("store")};
    GetMode getMode = RowKey;
    // Rows that name no store (storeAttr empty): a get reads, in its one
    // statement, the rows the station views show the sender of the table
    // (through a parent row of its stores, the person a record names, the
    // threads it takes part in: SHandler::readableOnly). A key of a row the
    // sender may not read finds nothing, as a key no one holds.
    bool readsAsViews = false;
    bool getMissingIsError = false; // a request row that finds no row turns the get reply into an error
    bool getReplyStore = false;   // the get copies the request's store into the reply
    // A get row carries its keys as they were asked for, not as stored (the
    // two may differ in letter case: the database compares keys without it).
    bool getKeyAsRequested = false;
    bool setReplyFrom = true;     // the set copies the request's from into the reply
    bool setReplyStore = true;    // the set copies the request's store into the reply
    bool setReplyToAddressee = false; // the answered set goes to the request's addressee (a relay)
    QXmppIq::Type setReplyType = QXmppIq::Result; // type of an answered set that did not fail
    QString newIdAttr = QStringLiteral("id"); // empty: rows keep the id they bring
    QStringList keyAttrs = {QStringLiteral("id")}; // attributes that find an existing row
    QString storeAttr = QStringLiteral("store");   // empty: the entity names no store
    bool stampCreatedOn = true;   // ":created_on" is the time of the write
    // A column stamped with the time of the write when a row comes without
    // it (the day's searches and reports find the row by it); a row written
    // again without it keeps the one stored.
    QString stampAbsent;
    bool operatorWrite = false;   // only operator accounts may write
    bool operatorsWriteUnowned = false; // operator accounts may write a row that names no store
    // Rows that name an account in the store's place (`storeAttr`), as a
    // record of that account: the account writes its own (see
    // SStoreAccess::ownAccountRefusal, which such rows do not meet).
    bool accountRecords = false;
    QString failureLabel;         // first text of the failure log line
    bool echoFailed = false;      // a row whose write fails is still echoed in the reply
    bool markFailed = false;      // ... with its status "ERROR"
    QString refusal = SHandler::storeAccessText(); // text of a refusal by the access rule
    // A stored row reached by key that names no store is read by operator
    // accounts only.
    bool unownedOperatorsOnly = false;
    QStringList hiddenColumns;    // never answered (secrets), for untyped rows
    // Untyped rows: a date-time column is answered in the date-time's own
    // text form ("2026-12-13T15:32:50.000"), not the wire form of periods.
    bool dateTimeOwnText = false;
};

// The standard handler of an entity: get answers the rows of the requested
// stores (or ids), set writes every row with the table's upsert, raises the
// entity's version, answers and announces the change to the store.
class SEntityHandler : public SHandler
{
    Q_OBJECT
public:
    SEntityHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                   const SEntityDesc &desc);

    const SEntityDesc &desc() const { return m_desc; }

    // A transaction with a consistent snapshot on the request's connection,
    // for the reads of one get, ended (committed) when it goes.
    class ReadSnapshot
    {
    public:
        explicit ReadSnapshot(const QSqlDatabase &db);
        ~ReadSnapshot();
        ReadSnapshot(const ReadSnapshot &) = delete;
        ReadSnapshot &operator=(const ReadSnapshot &) = delete;

    private:
        QSqlDatabase m_db;
        bool m_open = false;
    };

    // Generic settings for a table: untyped rows, keyed by the table's
    // primary key, store access when the table has a `store` column.
    static SEntityDesc genericDesc(const QString &ns, const QString &table);
    // "?, ?, ?": one bound placeholder per value of an IN-list.
    static QString bindMarks(int count);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    // The answered set, for the stations of `store`.
    void dataChanged(QString store, QXmppStanza &iq);

protected:
    // The guard of a get or set, before anything is read or written: the
    // text of the refusal when the sender may not make this request (an
    // owner or participant rule of the entity's own), empty when it may.
    virtual QString requestRefusal(const ZVEntityIq &request);
    // The first value of a set's rows (the whole request's, where it was
    // cut by store: `request` is then the whole request) that is refused
    // before anything is written: the text naming the attribute and the
    // row, empty when every value holds. By default a value its column
    // cannot hold as sent (valueRefusal; a running number sent back is one
    // a row of the row's own store holds, that store one of the sender's).
    virtual QString valuesRefusal(const ZVEntityIq &request, const QList<ZVItem> &rows);
    virtual void get(ZVEntityIq &request);
    virtual void set(ZVEntityIq &request);
    // Whether get reads everything it answers in one statement, which is
    // one moment of the tables by itself: then it runs without a read
    // snapshot of its own.
    virtual bool getReadsInOneStatement() const { return false; }
    // Why the sender may not write this one row of a set, by a rule of the
    // entity's own that goes row by row (`index`: its place in the
    // request); empty when it may. A refused row is that row's error: the
    // reply becomes an error with `condition` and the text, the row is
    // answered where failed rows are (echoFailed), the other rows are
    // written.
    virtual QString rowRefusal(const ZVEntityIq &request, const ZVItem &row, int index,
                               QXmppStanza::Error::Condition *condition);
    // Answers a request refused by the store access rule: the entity's own
    // refusal text, or why the rule refused (SHandler::refuseStores).
    void refuseAccess(const ZVEntityIq &request);
    // Called for each row before it is written; false leaves the row out and
    // turns the reply into an error.
    virtual bool beforeWrite(ZVItem &row, const ZVEntityIq &request);
    // A row that beforeWrite left out: the reply becomes an error, with the
    // reason given to refuseRow.
    virtual void rowRefused(const ZVItem &row, ZVEntityIq &reply);
    // For beforeWrite: logs why a row is left out, keeps it for the answer's
    // <error>, and returns false.
    static bool refuseRow(const QString &why);
    static QString takeRowRefusal();
    // Puts a failed write into the reply's <error>: the failure label and
    // the database's text.
    void setWriteFailure(ZVEntityIq &reply, const QSqlQuery &query) const;
    // Writes one row: binds its values to the table's upsert and runs it.
    // False when the write failed (writeFailed follows). Where the sender's
    // stores are checked, a row goes in with a plain INSERT first; a key
    // already taken sends it through reachRefusal, and a row refused there
    // is left as it is (the reply becomes that refusal). `upsert` is left
    // holding the statement that ran.
    virtual bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request);
    // The refusal of a bound row whose key the database equates with a stored
    // row of another spelling (letter case, accents, trailing blanks), naming
    // the stored key; empty when the key is the stored one or new.
    QString keyConflict(const QSqlDatabase &db, const ZVItem &bound) const;
    // Why the sender may not write `row` over the row stored under its keys
    // (the request's own guard and store access, for this row alone); empty
    // when it may.
    QString reachRefusal(const ZVEntityIq &request, const ZVItem &row);
    // After a writeRow that returned false: why the row was left as it is
    // (a key stored in another spelling: Conflict; a row stored under
    // someone the sender may not reach: Forbidden), cleared as it is taken;
    // empty when the write failed in the database.
    static QString takeWriteRefusal(QXmppStanza::Error::Condition *condition);
    // The store a row is stored under when it names another (read by its
    // own key before it is written); empty when it names the stored one,
    // none, or is new.
    QString storeLeft(const ZVItem &row);
    // Right after writeRow: the store its row left as writeRow read it once
    // the row's key was taken (none for a row it stored new), else
    // `before`, what storeLeft read before the write.
    static QString storeLeftAfter(const QString &before);
    // A row just written that was stored under the store `left` (see
    // storeLeft) is a change of that store too: its stations get the row
    // and its counter rises (see partsByStore).
    void noteStoreLeft(const ZVItem &row, const QString &left);
    // The values of a row's own key, as one text.
    QString keyText(const ZVItem &row) const;
    // For writeRow: the row is left as it is and answered as a request
    // refused with `why` (Forbidden), as a reach refusal is. Returns false.
    static bool refuseReach(const QString &why);
    // Whether a row must name its store when the request names none (a
    // write that leaves it out is refused). A row that only changes a stored
    // row reached by its key may rest on that row's store.
    virtual bool needsStore(const ZVItem &row) const;
    // Called for each row the database took, before it goes into the reply
    // (e.g. to take a key the database assigned).
    virtual void afterWrite(ZVItem &row, const QSqlQuery &query);
    // The stores a request reaches: the query's, each row's, and the stored
    // store of every existing row it names by key.
    virtual QStringList storesOf(const ZVEntityIq &request);
    // Whether the sender may reach these stores (the standard store access).
    virtual bool admits(const ZVEntityIq &request, const QStringList &stores);
    // A last guard on a set the sender may reach (e.g. what its rows name
    // besides stores); false refuses the whole request with `why`.
    virtual bool allowsWrite(const ZVEntityIq &request, QString *why);
    // The values bound for a row: its fields under their columns, and
    // created_on stamped where the entity does so.
    virtual ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const;
    // A row whose write failed: logs it, turns the reply into an error and
    // keeps the row in the reply when `echoFailed` is set.
    virtual void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply);
    // Answers a row whose write failed marked "ERROR" and files it in the
    // change journal under `journalStore` (else its store, else its bjid).
    void markFailedRow(const ZVItem &row, ZVEntityIq &reply, const QString &journalStore);
    // Hands the answered set to the stations of its store: the rows it
    // stored (see storedPart).
    virtual void announce(ZVEntityIq &reply);
    // The rows an answer adds from `from` on belong to a row the request
    // did not store (refused, or failed in the database): they are its
    // sender's alone.
    static void notStored(const ZVEntityIq &reply, int from);
    // An answer without the rows of this request that were not stored:
    // what the store's other stations get, of the type a set is answered
    // with (the failure is its sender's alone) once a row was not stored.
    // Each row not stored is left out once, by the first part that holds
    // it: a part taken already (a copy a handler made of it, or a row
    // stored beside an identical row that was not) keeps every row.
    ZVEntityIq storedPart(const ZVEntityIq &reply) const;
    // Whether this request left a row unstored (see notStored): its copies
    // carry the stored rows only, and nothing goes when none was stored.
    static bool someNotStored();
    // The store of one row of a set: the one it names, else the request's,
    // else the one it is stored under.
    QString rowStore(const ZVEntityIq &request, const ZVItem &row);
    // The answered set cut by the stores of its rows: one copy per store,
    // in the order the stores first come, holding that store's rows under
    // its name. Empty when the answer holds no row.
    QList<ZVEntityIq> partsByStore(const ZVEntityIq &request, const ZVEntityIq &reply);
    // Whether the parts are the answer itself: rows of the request's store
    // alone.
    static bool oneStore(const ZVEntityIq &request, const QList<ZVEntityIq> &parts);
    // Hands each store's part of the answered set to that store's stations.
    void announceEach(const ZVEntityIq &request, ZVEntityIq &reply);
    // Raises the version of each store whose rows the set wrote, answers
    // (the versions raised, see mergeVersions) and hands each store its
    // part: every row is a change of its own store.
    void answerAndAnnounce(const ZVEntityIq &request, ZVEntityIq &reply);
    // Puts the entity's version into a reply: read for a get, raised for a
    // set (bump).
    virtual void stampVersion(ZVEntityIq &reply, const ZVEntityIq &request, bool bump);
    // The access of a set (operator-only entities, rows that name no store,
    // the stores reached, allowsWrite); on refusal answers the request and
    // returns false.
    bool admitsWrite(const ZVEntityIq &request);
    // The entity's version counter at a path: read, or raised (bump); -1
    // without a version service.
    int versionAt(const QString &store, const QString &path, bool bump, const QString &requester);
    // A last look at a get reply before it is sent (e.g. to leave out
    // secrets the sender may not read).
    virtual void filterReply(ZVEntityIq &reply, const ZVEntityIq &request);
    // Whether the row attributes are the table's primary key or one of its
    // unique keys (a select by them finds one row at most).
    bool isRowKey(const QStringList &attrs) const;
    // The column behind a row attribute, and the attribute of a column.
    QString columnOf(const QString &attr) const;
    QString attrOf(const QString &column) const;
    // The attribute that names the person whose record a row is, for a
    // table of such records (ZVOwnerNames); empty for any other entity.
    const QString &personAttr() const { return m_personAttr; }
    // Each row's person as the record is stored (SPersonOwner): before a
    // request is checked, read or written, so that every road beside it
    // (the checks, the keys a get reads by, the answer, the copies, a
    // repeat) sees the same name.
    void ownersAsStored(ZVEntityIq &request) const;

    // Writes the rows with the table's upsert through the row hooks, adding
    // each written row to the reply; a failed row turns it into an error.
    // Counts the rows written, and those left alone because they turned out
    // to be stored under someone the sender may not reach.
    struct Written
    {
        int written = 0;
        int refused = 0;
        QString refusal; // why the first of those was left alone
    };
    Written writeRows(const ZVEntityIq &request, const QList<ZVItem> &rows, ZVEntityIq &reply);
    ZVEntityIq makeReply(const ZVEntityIq &request, bool forSet) const;
    void readRows(QSqlQuery &query, ZVEntityIq &reply) const;
    // One row of a read as the wire has it.
    ZVItem readRow(const QSqlRecord &rec) const;
    void putVersion(ZVEntityIq &reply, int version, const QString &store) const;
    QString fullPath(const QString &store) const { return store + m_desc.path; }

    // Shared by the request threads: read only (a non-const access to one of
    // its lists would detach the list on several threads at once).
    const SEntityDesc m_desc;
    QString m_select;
    QString m_upsert;
    // The upsert for a row that stampAbsent stamps: a stored stamp stays.
    QString m_upsertKeepingStamp;
    QStringList m_placeholders;

private:
    QString m_personAttr;
    // Whether `row` comes without the stampAbsent column's value.
    bool stampsRow(const ZVItem &row) const;
    // Puts the stamp stored for `row` into it.
    void readStamp(ZVItem &row) const;
};
