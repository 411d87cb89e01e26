/*
 * Gives entity handlers their shared plumbing: binding rows to SQL, loading and saving them,
 * checking the sender's access, and answering. A statement's own text drives the binding: its
 * `:name` placeholders say which row attributes to bind, and the table name found in it selects
 * the schema columns used to convert them. What is parsed from a statement is cached per thread,
 * while registry and database are fetched from the server at each call. The batch reads and writes
 * fill a reply that the caller has already begun and must send itself.
 */
#include "database/zvquerycache.h"
#include "server/shandler.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "protocol/zvbaseiq.h"
#include "protocol/zvclock.h"
#include "protocol/zvitem.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"
#include "server/sqlscope.h"
#include "server/sschema.h"
#include "server/sservices.h"

SHandler::SHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : QObject(parent), m_server(server), m_personManager(personManager)
{
}

SHandler::~SHandler() = default;

SEntityRegistry *SHandler::registry() const
{
    return m_server ? m_server->registry() : nullptr;
}

QSqlDatabase SHandler::database() const
{
    return m_server ? m_server->database() : QSqlDatabase();
}

namespace {
// What a statement's text gives, worked out once per thread: the statements
// come from the handlers' code and are few; the cache is bounded all the same.
template <typename T>
T &perStatement(QHash<QString, T> &cache, const QString &statement, bool *fresh)
{
    auto it = cache.find(statement);
    *fresh = it == cache.end();
    if (*fresh) {
        // Reaching the limit drops the whole cache rather than single entries; the cost is only
        // that statements are parsed again.
        if (cache.size() >= 512)
            cache.clear();
        it = cache.insert(statement, T());
    }
    // The reference points into the hash, so use it before the next call on the same cache, which
    // may clear or rehash it.
    return it.value();
}
}

QStringList SHandler::placeholders(const QString &statement)
{
    static thread_local QHash<QString, QStringList> cache;
    bool fresh = false;
    QStringList &out = perStatement(cache, statement, &fresh);
    if (!fresh)
        return out;
    static const QRegularExpression re(QStringLiteral(":([A-Za-z_][A-Za-z0-9_]*)"));
    auto it = re.globalMatch(statement);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        // A name is listed once however often the statement uses it: `VALUES (:id, :a) ON
        // DUPLICATE KEY UPDATE a=:a` gives id, a. Binding by name then covers both uses of `:a`.
        if (!out.contains(name))
            out << name;
    }
    return out;
}

QString SHandler::tableOf(const QString &statement)
{
    static thread_local QHash<QString, QString> cache;
    bool fresh = false;
    QString &out = perStatement(cache, statement, &fresh);
    if (!fresh)
        return out;
    static const QRegularExpression re(QStringLiteral("(?:INSERT\\s+INTO|FROM)\\s+`?([A-Za-z0-9_]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    // The first match wins, so a select with a nested query after its FROM gives the outer table.
    // Text that matches neither form gives an empty name, which is cached as well.
    out = re.match(statement).captured(1);
    return out;
}

void SHandler::bindRow(QSqlQuery &query, const QString &table, const QStringList &names, const ZVItem &row,
                       const QSqlDatabase &db)
{
    // ":name" for each column name, made once per thread.
    static thread_local QHash<QString, QString> marks;
    if (marks.size() >= 4096)
        marks.clear();
    const QList<SSchema::Column> *cols = SSchema::columns(db, table);
    for (const QString &name : names) {
        // Stays null when the table's schema is not known or has no such column; bindValue then
        // gets no column to go by.
        const SSchema::Column *col = nullptr;
        if (cols) {
            for (const SSchema::Column &c : *cols)
                if (c.name == name) {
                    col = &c;
                    break;
                }
        }
        QString &mark = marks[name];
        if (mark.isNull())
            mark = QLatin1Char(':') + name;
        const QString *value = row.find(name);
        // Names the row lacks are bound too, so no placeholder keeps the value of the previous row
        // when saveItems reuses the query. The last argument tells an absent attribute from one
        // that is present but empty.
        query.bindValue(mark, SSchema::bindValue(col, value ? *value : QString(), value != nullptr));
    }
}

void SHandler::logWriteFailure(const QString &label, const QSqlQuery &query)
{
    qDebug() << label << query.lastError();
    qDebug() << query.lastQuery();
    qDebug() << query.boundValues();
}

// The WHERE is appended here, so `select` must not bring its own. False means either a failed
// query or no such row. On success the selected columns overwrite the item's values, a NULL
// becoming an empty string, and other attributes stay as they were.
bool SHandler::loadItem(ZVItem &item, const QString &select, const QSqlDatabase &db)
{
    QSqlQuery q = zvPrepared(db, select + QStringLiteral(" WHERE id=?"));
    q.addBindValue(item.getId());
    if (!q.exec() || !q.next())
        return false;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i)
        item.setValue(rec.fieldName(i), rec.value(i).toString());
    return true;
}

bool SHandler::saveItem(ZVItem &item, const QString &upsert, const QSqlDatabase &db)
{
    QSqlQuery q = zvPrepared(db, upsert);
    // The id is made before binding, as the row is bound from the item. It is written into the
    // caller's item and stays there even if the insert fails.
    if (item.getId().isEmpty())
        item.setId(ZVUtils::uuid());
    bindRow(q, tableOf(upsert), placeholders(upsert), item, db);
    if (q.exec())
        return true;
    logWriteFailure(QString(), q);
    return false;
}

void SHandler::loadItemsByIds(const ZVBaseIq &request, ZVBaseIq &reply, const QString &select,
                              const QSqlDatabase &db)
{
    const QList<ZVItem> &rows = request.itemsRef();
    // Without this an empty request would produce `IN ( )`, which is a syntax error in MySQL.
    if (rows.isEmpty())
        return;
    QStringList marks;
    for (int i = 0; i < rows.size(); ++i)
        marks << QStringLiteral("?");
    QSqlQuery q = zvPrepared(db, select + QStringLiteral(" WHERE id IN ( ") + marks.join(QStringLiteral(", ")) + QStringLiteral(") "));
    // Qt binds a null QString as SQL NULL; the empty literal keeps a missing id an ordinary
    // string.
    for (const ZVItem &r : rows)
        q.addBindValue(r.getId().isNull() ? QString(QLatin1String("")) : r.getId());
    if (!q.exec()) {
        // A failed read is no empty result: the station must not take it
        // for "no such row".
        qDebug() << "select failed:" << tableOf(select) << q.lastError().text();
        reply.setType(QXmppIq::Error);
        return;
    }
    // Rows come in the database's order, and an id without a row is simply absent from the reply.
    // Asking for a, a, b when only a is stored gives one item.
    while (q.next()) {
        const QSqlRecord rec = q.record();
        ZVItem row;
        for (int i = 0; i < rec.count(); ++i)
            row.setValue(rec.fieldName(i), rec.value(i).toString());
        reply.addItem(row);
    }
}

void SHandler::loadItemsByIds(const ZVBaseIq &request, ZVBaseIq &reply, const QString &select)
{
    loadItemsByIds(request, reply, select, database());
}

void SHandler::saveItems(const ZVBaseIq &request, ZVBaseIq &reply, const QString &upsert, const QString &store)
{
    const QSqlDatabase db = database();
    QSqlQuery q = zvPrepared(db, upsert);
    const QString table = tableOf(upsert);
    const QStringList names = placeholders(upsert);
    // A failed row does not stop the loop, and no transaction is opened here. If the second of
    // three rows fails, the other two are still tried and the reply is of type Error with three
    // items, the second marked ERROR.
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem copy(r);
        if (copy.getId().isEmpty())
            copy.setId(ZVUtils::uuid());
        bindRow(q, table, names, copy, db);
        if (!q.exec()) {
            logWriteFailure(QString(), q);
            reply.setType(QXmppIq::Error);
            copy.setStatus(QStringLiteral("ERROR"));
            journalFailedRow(copy, store);
        }
        reply.addItem(copy);
    }
}

void SHandler::journalFailedRow(const ZVItem &failed, const QString &store)
{
    SEntityRegistry *reg = registry();
    SChangeJournal *journal = reg ? reg->journal() : nullptr;
    if (!journal)
        return;
    ZVChangeListRow row;
    // Filed under the request's store, so that only its stations (and
    // operators) read it back.
    row.store = store;
    // The store is taken from the request, then from the row's `store`, then from its bjid, the
    // first that is not empty.
    if (row.store.isEmpty())
        row.store = failed.value(QStringLiteral("store"));
    if (row.store.isEmpty())
        row.store = failed.getBjid();
    row.value = failed.toJson();
    row.name = QStringLiteral("HANDLER INSERT ERROR");
    row.created_on = ZVClock::now();
    journal->addChangeList(row);
}

QString SHandler::sender(const QXmppStanza &stanza)
{
    return SStoreAccess::bare(stanza.from());
}

bool SHandler::allowStores(const QXmppIq &request, const QStringList &stores)
{
    SEntityRegistry *reg = registry();
    // Without a registry or access object there is nothing to check against and the request
    // passes. A refusal is only logged here; answering it is left to the caller.
    if (!reg || !reg->access())
        return true;
    QString denied;
    if (reg->access()->allows(database(), sender(request), stores, &denied))
        return true;
    qDebug() << "access refused:" << sender(request) << "to store" << denied;
    return false;
}

bool SHandler::isOperator(const QXmppIq &request) const
{
    SEntityRegistry *reg = registry();
    return reg && reg->access() && reg->access()->isOperator(sender(request));
}

SqlScope SHandler::scopeOf(const QXmppIq &request) const
{
    SEntityRegistry *reg = registry();
    SStoreAccess *access = reg ? reg->access() : nullptr;
    const QString who = sender(request);
    if (access && (access->isOpen() || access->isOperator(who)))
        return SqlScope::everything();
    // Reached also when there is no access object: the scope then stays limited to the sender
    // instead of widening to everything.
    SqlScope scope;
    scope.sender = who;
    return scope;
}

void SHandler::refuse(const QXmppIq &request, const QString &ns, const QString &why, bool forbidden)
{
    ZVBaseIq reply(ns);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Error);
    // In XMPP terms, `auth`/`forbidden` says the sender lacks the right, while
    // `modify`/`not-acceptable` says the request may be sent again once changed.
    QXmppStanza::Error error(forbidden ? QXmppStanza::Error::Auth : QXmppStanza::Error::Modify,
                             forbidden ? QXmppStanza::Error::Forbidden : QXmppStanza::Error::NotAcceptable, why);
    reply.setError(error);
    send(reply);
}

void SHandler::refuseStoreless(const QXmppIq &request, const QString &ns, const QString &table)
{
    qDebug() << "write refused:" << sender(request) << table << "row names no store";
    refuse(request, ns, QStringLiteral("no store"), false);
}

void SHandler::beginReply(const QXmppIq &request, QXmppIq &reply)
{
    reply.setId(request.id());
    reply.setTo(request.from());
    // Call this before the rows are handled: loadItemsByIds and saveItems report failure by
    // changing the type to Error, which a later call would overwrite.
    reply.setType(QXmppIq::Result);
}

bool SHandler::send(const QXmppStanza &stanza)
{
    return m_server && m_server->sendStanza(stanza);
}
