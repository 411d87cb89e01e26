#pragma once

// frame/: how a handler reads, checks and writes rows; its server is an
// SHost (frame/shost.h). Uses the rooms below it only: stationsql/, road/,
// streams/, access/, database/, protocol/ (docs/architecture.md).

#include <QDomElement>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>

#include <QXmppIq.h>
#include <QXmppStanza.h>

#include <functional>
#include <type_traits>

class SHost;
class SPersonManager;
class SEntityRegistry;
class ZVBaseIq;
class ZVItem;
class QSqlError;
struct ZVStanzaDesc;
class QXmppIq;
class QXmppStanza;

// Base of the entity handlers: the server, the person manager, and the
// row helpers that read rows by id and write rows with a table's upsert.
// Every value goes into SQL as a bound value.
class SHandler : public QObject
{
    Q_OBJECT
public:
    SHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    ~SHandler() override;

    SHost *server() const { return m_server; }
    SPersonManager *personManager() const { return m_personManager; }
    SEntityRegistry *registry() const;
    QSqlDatabase database() const;

    // Fills the row from the first table row whose id is the row's id.
    static bool loadItem(ZVItem &item, const QString &select, const QSqlDatabase &db);
    // Writes the row with the upsert; an empty id gets a new UUID first.
    static bool saveItem(ZVItem &item, const QString &upsert, const QSqlDatabase &db);
    // Appends to the reply the table rows whose id is one of the request's ids
    // (and that meet `limit`, a condition appended to the statement, its
    // values in `limitBinds`: see ownStoresOnly); a statement that fails is
    // logged and turns the reply into type error.
    static void loadItemsByIds(const ZVBaseIq &request, ZVBaseIq &reply, const QString &select,
                               const QSqlDatabase &db, const QString &limit = QString(),
                               const QVariantList &limitBinds = QVariantList());
    void loadItemsByIds(const ZVBaseIq &request, ZVBaseIq &reply, const QString &select,
                        const QString &limit = QString(), const QVariantList &limitBinds = QVariantList());
    // Writes every request row; a failed row turns the reply into an error,
    // is marked "ERROR" and journalled under the request's store (else the
    // row's store, else its bjid). A row that was stored meanwhile under a
    // store the sender does not belong to is left as it is, and the reply
    // becomes the store-access refusal. `unstored`, when given, gets the
    // places in the reply of the rows answered without being stored.
    void saveItems(const ZVBaseIq &request, ZVBaseIq &reply, const QString &upsert,
                   const QString &store = QString(), QSet<int> *unstored = nullptr);

    // A row that was new when its request was checked may have been stored
    // since, by a writer of another store. Where the sender's stores are
    // checked (checksStores), a row is first written with a plain INSERT,
    // the upsert without its ON DUPLICATE KEY UPDATE part (insertPart, empty
    // when the upsert has none): a key already taken (isDuplicateKey) sends
    // it through the check of an existing row before the upsert changes it.
    bool checksStores(const QXmppIq &request) const;
    static QString insertPart(const QString &upsert);
    static bool isDuplicateKey(const QSqlError &error);
    // The stores of the stored rows of `table` that a row reaches by any of
    // `keys` (column lists; `valueOf` gives the row's value of a column). A
    // key the row leaves empty, or one that holds the store column (it finds
    // rows of the store the row names only), is skipped. A stored row of no
    // store counts as SStoreAccess::noStore(), and so does a read that failed.
    static QStringList storedStores(const QSqlDatabase &db, const QString &table, const QString &storeColumn,
                                    const QList<QStringList> &keys,
                                    const std::function<QString(const QString &)> &valueOf);
    // What storedStores read last on this thread, key by key: the stored
    // rows' stores, their key columns as stored and, where the row names its
    // store, whether the database takes the stored store for another. A
    // write's checks of one row then read the row once. Forgotten at each
    // request and after each write (seenStoreLeft, SeenSpellings).
    static void forgetSeen();
    // Where the last look-up of `table` by `keyColumns` = `values` was seen:
    // `left` is the stored store other than `named`, or empty; false when no
    // such look-up was seen (read it).
    static bool seenStoreLeft(const QString &table, const QStringList &keyColumns, const QVariantList &values,
                              const QString &named, QString *left);
    // While one lives, storedKeySpelling takes a key's stored spelling from
    // the look-up seen (a row locked since, its read after the lock).
    class SeenSpellings
    {
    public:
        SeenSpellings();
        ~SeenSpellings();
        SeenSpellings(const SeenSpellings &) = delete;
        SeenSpellings &operator=(const SeenSpellings &) = delete;
    };
    // The primary key and every unique key of a table.
    static QList<QStringList> uniqueKeysOf(const QString &table);
    // The tables compare keys as utf8mb3_general_ci does: a key sent in
    // another spelling (letter case, accents, trailing blanks) finds the
    // stored row of the first. Names the stored key ("id 'ab1'") where a
    // stored row that one of the table's unique keys reaches spells a text
    // column of that key otherwise than `valueOf` gives it; empty when none
    // does. `failed` is set when the look-up failed.
    static QString storedKeySpelling(const QSqlDatabase &db, const QString &table,
                                     const std::function<QString(const QString &)> &valueOf, bool *failed = nullptr);
    // The answer's text for a key stored in another spelling.
    static QString keySpellingText(const QString &table, const QString &stored);
    // The one check of a key's spelling that every write road takes before
    // it changes a stored row: the refusal's text (keySpellingText) when a
    // stored row of `table` that one of its unique keys reaches spells that
    // key otherwise than `valueOf` gives it; empty when the key is the
    // stored one or new (a look-up that failed is `failed`).
    static QString keyConflict(const QSqlDatabase &db, const QString &table,
                               const std::function<QString(const QString &)> &valueOf, bool *failed = nullptr);
    // Files a row whose write failed in the change journal under `store`
    // (else the row's store, else its bjid).
    void journalFailedRow(const ZVItem &row, const QString &store);
    // The same for a row given as its JSON text, and the store it names.
    void journalFailedRow(const QString &json, const QString &store, const QString &rowStore);

    // Binds every placeholder of a prepared statement from a row: the row's
    // value converted for the column's type, NULL where the row has none.
    static void bindRow(class QSqlQuery &query, const QString &table, const QStringList &placeholders,
                        const ZVItem &row, const QSqlDatabase &db);
    static QStringList placeholders(const QString &statement);
    static QString tableOf(const QString &statement);
    // Logs a failed write: the label and error, the statement, the bound values.
    static void logWriteFailure(const QString &label, const class QSqlQuery &query);
    // The answer's text for a write that failed: the label (its trailing
    // blanks, colons and dots left out) and the database's words; where the
    // request's writes were refused as a whole (its commit could not be
    // confirmed, its store is held elsewhere), that refusal alone, which
    // says what failed.
    static QString writeFailureText(const QString &label, const QSqlError &error);

    // The sender's bare JID, as the library stamped it in `from`.
    static QString sender(const QXmppStanza &stanza);
    // Store access for a request: whether the sender belongs to every store
    // of the list. A refusal is kept (for this thread) with why: no store
    // named, not a store of the sender, or a store that could not be read
    // (a failure, not a refusal); refuseStores answers with it.
    // A get of a sender who reads every store (an operator) passes.
    bool allowStores(const QXmppIq &request, const QStringList &stores, bool ownAccountChecked = true);
    // The same for a get that writes rows (a customer circle's vouchers):
    // the membership a set needs, of a sender who reads every store too.
    bool allowStoresToWrite(const QXmppIq &request, const QStringList &stores);
    // For a write (or with `report`, a report of any type): false (the
    // refusal kept as allowStores keeps it) when one of the stores is the
    // sender's own account and that account is a station or an employee,
    // and no store (see SStoreAccess::ownAccountRefusal). allowStores
    // checks it too.
    bool allowsOwnAccount(const QXmppIq &request, const QStringList &stores, bool report = false);
    // Answers a request with the last refusal of allowStores: forbidden and
    // its text, or the failure to read a store (internal-server-error, or
    // resource-constraint when the database gave up waiting).
    void refuseStores(const QXmppIq &request, const QString &ns);
    // The same for a reply that goes on (other rows are still answered).
    static void setStoreFailure(QXmppIq &reply);
    // The text of the last refusal of allowStores on this thread.
    static QString storeRefusalText();
    // `stores` with every name the database takes for the sender's own
    // account written as the sender's name (see ownAccountRefusal).
    static QStringList withOwnName(const QSqlDatabase &db, const QString &sender, const QStringList &stores);
    // The refusal refuseStores answers next, when an access rule of a
    // handler's own says what is wrong (forbidden).
    static void setStoreRefusal(const QString &text);
    bool isOperator(const QXmppIq &request) const;
    // The rows a station-written text of this request may read.
    struct SqlScope scopeOf(const QXmppIq &request) const;
    // A read's limit to the stores the sender reads: " AND `column` IN
    // (...)" (`column` as the statement names it), the values of its
    // placeholders appended to `binds`; empty for a sender who reads every
    // store. A read by any key (a whole key, a part of one, an id alone)
    // then finds the sender's stores' rows only: what it answers is the
    // same whether or not another store holds a row under that key.
    QString ownStoresOnly(const QXmppIq &request, const QString &column, QVariantList &binds) const;
    // The same for a table whose rows name no store: " AND (...)", the
    // rows the station views show the sender (through a parent row of its
    // stores, the person a record names, the threads it takes part in:
    // ZVStationViews::senderRowCondition); empty for a sender who reads
    // every row. A key whose row the sender may not read finds nothing, as
    // a key no one holds.
    QString readableOnly(const QXmppIq &request, const QString &table, QVariantList &binds) const;
    // Answers a request with IQ type error (forbidden / not acceptable).
    void refuse(const QXmppIq &request, const QString &ns, const QString &why, bool forbidden = true);
    // The same with the condition given.
    void refuse(const QXmppIq &request, const QString &ns, QXmppStanza::Error::Condition condition,
                const QString &why);
    // Refuses a write whose rows (or one of them) name no store where the
    // entity has one: they would belong to no one. Logged with the sender.
    void refuseStoreless(const QXmppIq &request, const QString &ns, const QString &table);

    // Failed answers. Every answer of type error carries an <error> element:
    // a condition, and why in the words of the log line (secrets masked).
    // Turns the reply into type error with that condition and text, and
    // logs that text as one line ("answered error <id> to <jid> - <why>").
    static void setFailure(QXmppIq &reply, QXmppStanza::Error::Condition condition, const QString &why);
    // A statement that failed: resource-constraint when the database gave
    // up on it (its time limit, a lock wait), bad-request for a value its
    // column cannot hold (or a station's text the database cannot read),
    // item-not-found for a row naming one that does not
    // exist, conflict for a key taken, internal-server-error else.
    static QXmppStanza::Error::Condition statementCondition(const QString &databaseError);
    // Logs "<what>: <database error>" and puts it into the reply with the
    // condition of the statement failure.
    static void statementFailed(QXmppIq &reply, const QString &what, const QString &databaseError);
    // The same for the error a statement failed with: its words, or where
    // the database gave none, the driver's (ZVMariaDb::failureText).
    static void statementFailed(QXmppIq &reply, const QString &what, const class QSqlError &error);
    // Whose stored rows hold the running numbers a station may send back
    // (see valueRefusal): a row whose `column` holds the value `of` gives
    // for the row sent, and one that `within` selects (a select of one
    // column; its placeholders' values in `binds`; empty: any). No column:
    // any stored row.
    struct NumberHolder
    {
        QString column;
        std::function<QString(const ZVItem &)> of;
        QString within;
        QVariantList binds;
    };
    // The numbers of the row's own store (`storeAttr` of the row, else
    // `requestStore`), when it is one of the sender's stores (any store,
    // for a sender who writes every store): the rows of `storeColumn`.
    NumberHolder storeNumbers(const QXmppIq &request, const QString &storeColumn, const QString &storeAttr,
                              const QString &requestStore) const;
    // The first value of `rows` that its column of `table` does not take as
    // it was sent (SSchema::valueRefusal; a typed row's value must also be
    // of its field's type): the refusal's text naming the attribute and the
    // row (its position, and its `keys`), empty when every value holds. A
    // running number past SSchema::kNumberBound holds only where a stored
    // row of `holder` holds it already (one look-up, for such a number
    // alone): a number another store's row holds is refused as a free one.
    // `wire` maps a typed row's attributes to columns; none: untyped rows,
    // whose attributes are their columns.
    static QString valueRefusal(const QSqlDatabase &db, const QString &table, const QList<ZVItem> &rows,
                                const ZVStanzaDesc *wire, const QStringList &keys,
                                const NumberHolder &holder = NumberHolder());
    // Inside one store's part of a request cut by store (see
    // SRequestRoad::splitByStore): calls `read` with the whole request as it
    // came and returns true; false for a request that was not cut. A set's
    // values are checked on the whole request, so a value refused in one
    // store's rows stores nothing of any store, and the refusal names the
    // row by its place in the request.
    static bool readWholeRequest(const std::function<void(const QDomElement &)> &read);
    // A row of a request as an answer's text names it: "row 2", and the
    // values of those of `keys` that it carries ("row 2 (id=k1)").
    static QString rowName(const ZVItem &row, int index, const QStringList &keys);
    // Period and date attributes: each text is empty (no bound) or a date
    // in the wire form; the refusal's text naming the first that is neither,
    // empty when all are fine.
    static QString dateRefusal(const QStringList &names, const QStringList &texts);
    // The database's text of a failed station-written statement, for the
    // answer: every quoted value left out, so no value of a row (one the
    // statement merely touched) is ever answered.
    static QString stationErrorText(const QString &databaseError);
    // The same for a statement the station wrote (`stationText`): an unknown
    // column it named itself is kept, with the clause it was found in.
    static QString stationErrorText(const QString &databaseError, const QString &stationText);
    // The text of a store-access refusal: the sender does not belong to a
    // store the request names (or reaches through a stored row): not a
    // store of the sender.
    static QString storeAccessText();
    // The text of a refusal of a request or row that names no store.
    static QString noStoreText();
    // The <error> element for an answer of type error that carries none: the
    // last resort of the send path (an internal-server-error).
    static QByteArray defaultErrorXml(const QString &why = QString());

    bool send(const QXmppStanza &stanza);
    // Sends a stanza the handler wrote itself (see SHost::sendSerialised).
    bool sendSerialised(const QString &to, const QByteArray &data);
    // Starts the answer to a request: its id, addressed to its sender, type result.
    static void beginReply(const QXmppIq &request, QXmppIq &reply);

    // The usual handleIq: reads the request and hands a get to `get`, a set
    // to `set` (other types are not answered).
    template<typename Handler, typename Iq>
    static void dispatchGetSet(Handler *handler, const QDomElement &stanza, void (Handler::*get)(Iq &),
                               void (Handler::*set)(Iq &))
    {
        std::remove_const_t<Iq> request;
        request.parse(stanza);
        if (request.type() == QXmppIq::Get)
            (handler->*get)(request);
        else if (request.type() == QXmppIq::Set)
            (handler->*set)(request);
    }
    // The same for a handler that only answers gets.
    template<typename Handler, typename Iq>
    static void dispatchGet(Handler *handler, const QDomElement &stanza, void (Handler::*get)(Iq &))
    {
        std::remove_const_t<Iq> request;
        request.parse(stanza);
        if (request.type() == QXmppIq::Get)
            (handler->*get)(request);
    }

protected:
    SHost *m_server;
    SPersonManager *m_personManager;

private:
    bool allowStoresAs(const QXmppIq &request, const QStringList &stores, bool ownAccountChecked, bool writes);
    // The store check could not read what it needed (`failure`): the
    // request is refused as not checked. Always false.
    bool refuseUnchecked(const QXmppIq &request, const QString &failure);
};
