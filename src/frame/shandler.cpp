#include "database/zvmariadb.h"
#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"
#include "database/zvschema.h"
#include "database/zvsql.h"
#include "frame/shandler.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QXmlStreamWriter>

#include "protocol/zvbaseiq.h"
#include "protocol/zvclock.h"
#include "protocol/zventityiq.h"
#include "protocol/zvitem.h"
#include "protocol/zvlog.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "stationsql/sqlguard.h"
#include "access/sqlscope.h"
#include "frame/sschema.h"
#include "frame/sservices.h"
#include "road/srequestroad.h"
#include "road/sstorekeys.h"

SHandler::SHandler(SHost *server, SPersonManager *personManager, QObject *parent)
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
        if (cache.size() >= 512)
            cache.clear();
        it = cache.insert(statement, T());
    }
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
        query.bindValue(mark, SSchema::bindValue(col, value ? *value : QString(), value != nullptr));
    }
}

void SHandler::logWriteFailure(const QString &label, const QSqlQuery &query)
{
    qDebug() << label << query.lastError();
    qDebug() << query.lastQuery();
    qDebug() << query.boundValues();
}

bool SHandler::loadItem(ZVItem &item, const QString &select, const QSqlDatabase &db)
{
    QSqlQuery q = zvPrepared(db, select + QStringLiteral(" WHERE id=?"));
    q.addBindValue(item.getId());
    if (!q.exec() || !q.next())
        return false;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i)
        item.setValue(rec.fieldName(i), zvColumnText(rec.value(i), true));
    return true;
}

bool SHandler::saveItem(ZVItem &item, const QString &upsert, const QSqlDatabase &db)
{
    QSqlQuery q = zvPrepared(db, upsert);
    if (item.getId().isEmpty())
        item.setId(ZVUtils::uuid());
    bindRow(q, tableOf(upsert), placeholders(upsert), item, db);
    if (q.exec())
        return true;
    logWriteFailure(QString(), q);
    return false;
}

void SHandler::loadItemsByIds(const ZVBaseIq &request, ZVBaseIq &reply, const QString &select,
                              const QSqlDatabase &db, const QString &limit, const QVariantList &limitBinds)
{
    const QList<ZVItem> &rows = request.itemsRef();
    if (rows.isEmpty())
        return;
    QStringList marks;
    for (int i = 0; i < rows.size(); ++i)
        marks << QStringLiteral("?");
    QSqlQuery q = zvPrepared(db, select + QStringLiteral(" WHERE id IN ( ") + marks.join(QStringLiteral(", "))
                                     + QStringLiteral(") ") + limit);
    for (const ZVItem &r : rows)
        q.addBindValue(r.getId().isNull() ? QString(QLatin1String("")) : r.getId());
    for (const QVariant &b : limitBinds)
        q.addBindValue(b);
    if (!q.exec()) {
        // A failed read is no empty result: the station must not take it
        // for "no such row".
        statementFailed(reply, QStringLiteral("select failed: ") + tableOf(select), q.lastError());
        return;
    }
    while (q.next()) {
        const QSqlRecord rec = q.record();
        ZVItem row;
        for (int i = 0; i < rec.count(); ++i)
            row.setValue(rec.fieldName(i), zvColumnText(rec.value(i), true));
        reply.addItem(row);
    }
}

void SHandler::loadItemsByIds(const ZVBaseIq &request, ZVBaseIq &reply, const QString &select,
                              const QString &limit, const QVariantList &limitBinds)
{
    loadItemsByIds(request, reply, select, database(), limit, limitBinds);
}

void SHandler::saveItems(const ZVBaseIq &request, ZVBaseIq &reply, const QString &upsert, const QString &store,
                         QSet<int> *unstored)
{
    const QSqlDatabase db = database();
    const QString table = tableOf(upsert);
    const QStringList names = placeholders(upsert);
    const QString insert = checksStores(request) ? insertPart(upsert) : QString();
    const QString storeColumn =
        ZVSql::columns(table).contains(QStringLiteral("store")) ? QStringLiteral("store") : QString();
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem copy(r);
        if (copy.getId().isEmpty())
            copy.setId(ZVUtils::uuid());
        const auto valueOf = [&copy](const QString &column) { return copy.value(column); };
        // A row left as it is: answered in its place, marked "ERROR", and
        // filed in the change journal, as a row the database refused.
        const auto failedRow = [&] {
            copy.setStatus(QStringLiteral("ERROR"));
            journalFailedRow(copy, store);
            if (unstored)
                unstored->insert(reply.itemsRef().size());
            reply.addItem(copy);
        };
        // One key is one row: a key the database takes for a stored row's of
        // another spelling changes nothing, and is answered naming the
        // stored key.
        const auto spelledOtherwise = [&] {
            const QString why = keyConflict(db, table, valueOf);
            if (why.isEmpty())
                return false;
            setFailure(reply, QXmppStanza::Error::Conflict, why);
            failedRow();
            return true;
        };
        if (insert.isEmpty() && spelledOtherwise())
            continue;
        QSqlQuery q = zvPrepared(db, insert.isEmpty() ? upsert : insert);
        bindRow(q, table, names, copy, db);
        bool written = q.exec();
        if (!written && !insert.isEmpty() && isDuplicateKey(q.lastError())) {
            // The key is taken: the row is changed only when it belongs to
            // stores the sender belongs to (it may have been stored since
            // the request was checked).
            if (!storeColumn.isEmpty()
                && !allowStores(request, storedStores(db, table, storeColumn, uniqueKeysOf(table), valueOf))) {
                setStoreFailure(reply);
                continue;
            }
            if (spelledOtherwise())
                continue;
            q = zvPrepared(db, upsert);
            bindRow(q, table, names, copy, db);
            written = q.exec();
        }
        if (!written) {
            logWriteFailure(QString(), q);
            setFailure(reply, statementCondition(q.lastError().databaseText()),
                       writeFailureText(QStringLiteral("error inserting ") + table, q.lastError()));
            failedRow();
            continue;
        }
        reply.addItem(copy);
    }
}

bool SHandler::checksStores(const QXmppIq &request) const
{
    SEntityRegistry *reg = registry();
    SStoreAccess *access = reg ? reg->access() : nullptr;
    return access && !access->isOpen() && !access->isOperator(sender(request));
}

QString SHandler::insertPart(const QString &upsert)
{
    static thread_local QHash<QString, QString> cache;
    bool fresh = false;
    QString &out = perStatement(cache, upsert, &fresh);
    if (!fresh)
        return out;
    const int at = upsert.indexOf(QLatin1String("ON DUPLICATE KEY UPDATE"), 0, Qt::CaseInsensitive);
    out = at < 0 ? QString() : upsert.left(at).trimmed();
    return out;
}

bool SHandler::isDuplicateKey(const QSqlError &error)
{
    // ER_DUP_ENTRY, ER_DUP_ENTRY_WITH_KEY_NAME, ER_DUP_KEY
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("1062") || code == QLatin1String("1586") || code == QLatin1String("1022");
}

QList<QStringList> SHandler::uniqueKeysOf(const QString &table)
{
    QList<QStringList> keys;
    if (const ZVSchema::Table *t = ZVSchema::table(table)) {
        if (!t->primaryKey.isEmpty())
            keys << t->primaryKey;
        for (const QStringList &u : t->uniqueKeys)
            if (!keys.contains(u))
                keys << u;
    }
    return keys;
}

namespace {

// The condition that finds the stored row under one unique key, with its
// bound values; false when the row leaves a column of the key empty.
bool keyCondition(const QStringList &key, const std::function<QString(const QString &)> &valueOf, QStringList &conds,
                  QVariantList &binds)
{
    for (const QString &col : key) {
        const QString value = valueOf(col);
        if (value.isEmpty())
            return false;
        conds << QStringLiteral("`%1` = ?").arg(col);
        binds << value;
    }
    return !conds.isEmpty();
}

// One look-up of storedStores as this thread saw it (see forgetSeen).
struct SeenKey
{
    QString named;                 // the store the row named; empty: none
    QList<QVariantList> rows;      // each stored row: store, key columns, differs
};
thread_local QHash<QString, SeenKey> t_seen;
thread_local int t_seenSpellings = 0;

QString seenName(const QString &table, const QStringList &columns, const QVariantList &values)
{
    // Each part with its length: no value can pass for another's end.
    QString name = table + QLatin1Char('/') + QString::number(columns.size());
    for (const QString &c : columns)
        name += QLatin1Char('/') + QString::number(c.size()) + QLatin1Char(':') + c;
    for (const QVariant &v : values) {
        const QString text = v.toString();
        name += QLatin1Char('/') + QString::number(text.size()) + QLatin1Char(':') + text;
    }
    return name;
}

} // namespace

void SHandler::forgetSeen()
{
    t_seen.clear();
}

bool SHandler::seenStoreLeft(const QString &table, const QStringList &keyColumns, const QVariantList &values,
                             const QString &named, QString *left)
{
    const auto it = t_seen.constFind(seenName(table, keyColumns, values));
    if (it == t_seen.constEnd() || it->named != named)
        return false;
    left->clear();
    for (const QVariantList &row : it->rows) {
        const QString stored = row.first().toString();
        if (row.last().toBool() && !stored.isEmpty()) {
            *left = stored;
            break;
        }
    }
    return true;
}

SHandler::SeenSpellings::SeenSpellings()
{
    ++t_seenSpellings;
}

SHandler::SeenSpellings::~SeenSpellings()
{
    --t_seenSpellings;
}

QStringList SHandler::storedStores(const QSqlDatabase &db, const QString &table, const QString &storeColumn,
                                   const QList<QStringList> &keys,
                                   const std::function<QString(const QString &)> &valueOf)
{
    QStringList stores;
    for (const QStringList &key : keys) {
        if (key.isEmpty() || key.contains(storeColumn))
            continue;
        QStringList conds;
        QVariantList binds;
        if (!keyCondition(key, valueOf, conds, binds))
            continue;
        // The same read gives the key as stored and whether the stored
        // store is another than the one the row names (the database's
        // comparison): the write's later checks of the row need no read
        // of their own.
        const QString named = valueOf(storeColumn);
        QString columns = QStringLiteral("`%1`").arg(storeColumn);
        for (const QString &col : key)
            columns += QStringLiteral(", `%1`").arg(col);
        columns += named.isEmpty() ? QStringLiteral(", 0") : QStringLiteral(", NOT (`%1` <=> ?)").arg(storeColumn);
        QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT %1 FROM %2 WHERE ").arg(columns, table)
                                         + conds.join(QStringLiteral(" AND ")));
        if (!named.isEmpty())
            q.addBindValue(named);
        for (const QVariant &b : binds)
            q.addBindValue(b);
        const QString seen = seenName(table, key, binds);
        t_seen.remove(seen);
        if (!q.exec()) {
            // Whose the row is cannot be told: operators only, and for
            // anyone else a failure (allowStores).
            qDebug() << "select failed:" << table << q.lastError().text();
            SStoreAccess::noteLookupFailure(ZVMariaDb::failureText(q.lastError()));
            stores << SStoreAccess::unreadStore();
            continue;
        }
        SeenKey found{named, {}};
        while (q.next()) {
            stores << SStoreAccess::storedStore(q.value(0));
            QVariantList row;
            for (int i = 0; i < key.size() + 2; ++i)
                row << q.value(i);
            found.rows << row;
        }
        t_seen.insert(seen, found);
    }
    return stores;
}

QString SHandler::storedKeySpelling(const QSqlDatabase &db, const QString &table,
                                   const std::function<QString(const QString &)> &valueOf, bool *failed)
{
    if (failed)
        *failed = false;
    for (const QStringList &key : uniqueKeysOf(table)) {
        QStringList conds;
        QVariantList binds;
        if (!keyCondition(key, valueOf, conds, binds))
            continue;
        // The stored key as the look-up seen read it, where one may stand
        // for a read here (SeenSpellings); else read.
        QList<QVariantList> rows;
        const auto seen = t_seenSpellings > 0 ? t_seen.constFind(seenName(table, key, binds)) : t_seen.constEnd();
        if (seen != t_seen.constEnd()) {
            for (const QVariantList &row : seen->rows)
                rows << row.mid(1, key.size());
        } else {
            QStringList cols;
            for (const QString &col : key)
                cols << QStringLiteral("`%1`").arg(col);
            QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT %1 FROM %2 WHERE ")
                                             .arg(cols.join(QStringLiteral(", ")), table)
                                             + conds.join(QStringLiteral(" AND ")));
            for (const QVariant &b : binds)
                q.addBindValue(b);
            if (!q.exec()) {
                qDebug() << "select failed:" << table << q.lastError().text();
                if (failed)
                    *failed = true;
                return QString();
            }
            while (q.next()) {
                QVariantList row;
                for (int i = 0; i < key.size(); ++i)
                    row << q.value(i);
                rows << row;
            }
        }
        for (const QVariantList &row : qAsConst(rows)) {
            QStringList stored;
            bool differs = false;
            for (int i = 0; i < key.size(); ++i) {
                const QVariant v = row.at(i);
                // Only texts have spellings; a number is the number.
                if (v.type() == QVariant::String && v.toString() != valueOf(key.at(i)))
                    differs = true;
                stored << QStringLiteral("%1 '%2'").arg(key.at(i), v.toString());
            }
            if (differs)
                return stored.join(QStringLiteral(", "));
        }
    }
    return QString();
}

QString SHandler::keySpellingText(const QString &table, const QString &stored)
{
    return QStringLiteral("conflict: the key sent is that of the stored %1 row under %2 "
                          "(keys compare without letter case, accents or trailing blanks)")
        .arg(table, stored);
}

QString SHandler::keyConflict(const QSqlDatabase &db, const QString &table,
                              const std::function<QString(const QString &)> &valueOf, bool *failed)
{
    const QString stored = storedKeySpelling(db, table, valueOf, failed);
    if (stored.isEmpty())
        return QString();
    const QString why = keySpellingText(table, stored);
    qDebug().noquote() << "row refused:" << why;
    return why;
}

QString SHandler::writeFailureText(const QString &label, const QSqlError &error)
{
    const QString text = ZVMariaDb::failureText(error);
    if (ZVMariaDb::isRequestRefusal(error))
        return text;
    QString head = label.trimmed();
    while (head.endsWith(QLatin1Char(':')) || head.endsWith(QLatin1Char('.')))
        head.chop(1);
    return head.trimmed() + QStringLiteral(": ") + text;
}

void SHandler::journalFailedRow(const ZVItem &failed, const QString &store)
{
    journalFailedRow(failed.toJson(), store,
                     failed.value(QStringLiteral("store")).isEmpty() ? failed.getBjid()
                                                                     : failed.value(QStringLiteral("store")));
}

void SHandler::journalFailedRow(const QString &json, const QString &store, const QString &rowStore)
{
    SEntityRegistry *reg = registry();
    SChangeJournal *journal = reg ? reg->journal() : nullptr;
    if (!journal)
        return;
    ZVChangeListRow row;
    // Filed under the request's store, so that only its stations (and
    // operators) read it back.
    row.store = store.isEmpty() ? rowStore : store;
    row.value = json;
    row.name = QStringLiteral("HANDLER INSERT ERROR");
    row.created_on = ZVClock::now();
    journal->addChangeList(row);
}

QString SHandler::sender(const QXmppStanza &stanza)
{
    return SStoreAccess::bare(stanza.from());
}

namespace {
// Why the last allowStores of this thread refused.
struct StoreRefusal
{
    QXmppStanza::Error::Condition condition = QXmppStanza::Error::Forbidden;
    QString text;
};
thread_local StoreRefusal t_storeRefusal;
}

bool SHandler::allowStores(const QXmppIq &request, const QStringList &stores, bool ownAccountChecked)
{
    return allowStoresAs(request, stores, ownAccountChecked, false);
}

bool SHandler::allowStoresToWrite(const QXmppIq &request, const QStringList &stores)
{
    return allowStoresAs(request, stores, true, true);
}

bool SHandler::allowStoresAs(const QXmppIq &request, const QStringList &stores, bool ownAccountChecked, bool writes)
{
    t_storeRefusal = StoreRefusal();
    SEntityRegistry *reg = registry();
    if (!reg || !reg->access())
        return true;
    // A failed look-up of a stored row's store (storedStores) or of a
    // membership is a failure, not a refusal.
    const QString earlier = SStoreAccess::takeLookupFailure();
    // A read is open to whoever reads every store (operators): what its
    // searches find, it reads by id.
    if (!writes && request.type() == QXmppIq::Get && reg->access()->readsEveryStore(sender(request)))
        return true;
    QString denied;
    const bool allowed = reg->access()->allows(database(), sender(request), stores, &denied);
    QString failure = SStoreAccess::takeLookupFailure();
    if (allowed)
        return !ownAccountChecked || allowsOwnAccount(request, stores);
    if (failure.isEmpty() && denied == SStoreAccess::unreadStore())
        failure = earlier.isEmpty() ? QStringLiteral("no database") : earlier;
    if (!failure.isEmpty())
        return refuseUnchecked(request, failure);
    qDebug() << "access refused:" << sender(request) << "to store" << denied;
    t_storeRefusal.condition = QXmppStanza::Error::Forbidden;
    t_storeRefusal.text = denied == SStoreAccess::noStore() ? noStoreText() : storeAccessText();
    return false;
}

bool SHandler::allowsOwnAccount(const QXmppIq &request, const QStringList &stores, bool report)
{
    SEntityRegistry *reg = registry();
    if ((request.type() != QXmppIq::Set && !report) || !reg || !reg->access())
        return true;
    // A till or an employee does not write, nor ask for reports, under its
    // own name, in any spelling.
    const QString own = reg->access()->ownAccountRefusal(database(), sender(request),
                                                         withOwnName(database(), sender(request), stores),
                                                         report ? QStringLiteral("report") : QStringLiteral("write"));
    if (own.isEmpty())
        return true;
    const QString failure = SStoreAccess::takeLookupFailure();
    t_storeRefusal = StoreRefusal();
    if (!failure.isEmpty())
        return refuseUnchecked(request, failure);
    t_storeRefusal.condition = QXmppStanza::Error::Forbidden;
    t_storeRefusal.text = own;
    return false;
}

QStringList SHandler::withOwnName(const QSqlDatabase &db, const QString &sender, const QStringList &stores)
{
    const QString who = SStoreAccess::bare(sender);
    if (who.isEmpty() || stores.contains(who))
        return stores;
    // The keys are those of the request's stores and of the sender's
    // account, read before (at the login, by the road): no statement then.
    QStringList names = stores;
    names << who;
    SStoreKeys::read(db, names);
    const QString mine = SStoreKeys::known(who);
    QStringList out = stores;
    for (QString &s : out)
        if (!mine.isEmpty() && SStoreKeys::known(s) == mine)
            s = who;
    return out;
}

void SHandler::setStoreRefusal(const QString &text)
{
    t_storeRefusal.condition = QXmppStanza::Error::Forbidden;
    t_storeRefusal.text = text;
}

bool SHandler::refuseUnchecked(const QXmppIq &request, const QString &failure)
{
    qDebug() << "store access not checked:" << sender(request) << failure;
    t_storeRefusal.condition = statementCondition(failure) == QXmppStanza::Error::ResourceConstraint
        ? QXmppStanza::Error::ResourceConstraint
        : QXmppStanza::Error::InternalServerError;
    t_storeRefusal.text = QStringLiteral("store access not checked: a store could not be read: ")
        + stationErrorText(failure);
    return false;
}

void SHandler::refuseStores(const QXmppIq &request, const QString &ns)
{
    // Taken once: a refusal that did not come from allowStores is the
    // plain store refusal.
    const StoreRefusal why = t_storeRefusal;
    t_storeRefusal = StoreRefusal();
    refuse(request, ns, why.condition, why.text.isEmpty() ? storeAccessText() : why.text);
}

void SHandler::setStoreFailure(QXmppIq &reply)
{
    const StoreRefusal why = t_storeRefusal;
    t_storeRefusal = StoreRefusal();
    setFailure(reply, why.condition, why.text.isEmpty() ? storeAccessText() : why.text);
}

QString SHandler::storeRefusalText()
{
    return t_storeRefusal.text.isEmpty() ? storeAccessText() : t_storeRefusal.text;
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
    if (access && access->readsEveryStore(who))
        return SqlScope::everything();
    SqlScope scope;
    scope.sender = who;
    return scope;
}

QString SHandler::ownStoresOnly(const QXmppIq &request, const QString &column, QVariantList &binds) const
{
    SEntityRegistry *reg = registry();
    const SStoreAccess *access = reg ? reg->access() : nullptr;
    if (!access || access->readsEveryStore(sender(request)))
        return QString();
    return QStringLiteral(" AND %1 IN (%2)").arg(column, ZVStationViews::senderStores(sender(request), binds));
}

QString SHandler::readableOnly(const QXmppIq &request, const QString &table, QVariantList &binds) const
{
    SEntityRegistry *reg = registry();
    const SStoreAccess *access = reg ? reg->access() : nullptr;
    if (!access || access->readsEveryStore(sender(request)))
        return QString();
    const QString condition = ZVStationViews::senderRowCondition(table, sender(request), binds);
    return condition.isEmpty() ? QString() : QStringLiteral(" AND (%1)").arg(condition);
}

void SHandler::refuse(const QXmppIq &request, const QString &ns, const QString &why, bool forbidden)
{
    refuse(request, ns, forbidden ? QXmppStanza::Error::Forbidden : QXmppStanza::Error::NotAcceptable, why);
}

void SHandler::refuse(const QXmppIq &request, const QString &ns, QXmppStanza::Error::Condition condition,
                      const QString &why)
{
    ZVBaseIq reply(ns);
    reply.setId(request.id());
    reply.setTo(request.from());
    setFailure(reply, condition, why);
    send(reply);
}

void SHandler::refuseStoreless(const QXmppIq &request, const QString &ns, const QString &table)
{
    qDebug() << "write refused:" << sender(request) << table << "row names no store";
    refuse(request, ns, QXmppStanza::Error::BadRequest, QStringLiteral("write refused: a row names no store"));
}

namespace {
QXmppStanza::Error::Type errorTypeOf(QXmppStanza::Error::Condition condition)
{
    switch (condition) {
    case QXmppStanza::Error::Forbidden:
    case QXmppStanza::Error::NotAuthorized:
        return QXmppStanza::Error::Auth;
    case QXmppStanza::Error::BadRequest:
    case QXmppStanza::Error::NotAcceptable:
    case QXmppStanza::Error::JidMalformed:
    case QXmppStanza::Error::PolicyViolation:
        return QXmppStanza::Error::Modify;
    case QXmppStanza::Error::ResourceConstraint:
    case QXmppStanza::Error::RecipientUnavailable:
        return QXmppStanza::Error::Wait;
    default:
        return QXmppStanza::Error::Cancel;
    }
}
}

void SHandler::setFailure(QXmppIq &reply, QXmppStanza::Error::Condition condition, const QString &why)
{
    reply.setType(QXmppIq::Error);
    // The first reason stays: it is the one that turned the answer.
    if (!reply.error().text().isEmpty())
        return;
    // A database's text names its tables without the database: its name
    // is the installation's, no station's business.
    static const QRegularExpression schema(QStringLiteral("`[^`]*`\\.(?=`)"));
    QString text = ZVLog::maskSecrets(why);
    text.replace(schema, QString());
    // The answer's reason is a line of the log, word for word.
    qDebug().noquote() << "answered error" << reply.id() << "to" << reply.to() << "-" << text;
    reply.setError(QXmppStanza::Error(errorTypeOf(condition), condition, text));
}

QXmppStanza::Error::Condition SHandler::statementCondition(const QString &databaseError)
{
    // MariaDB: "Query execution was interrupted (max_statement_time
    // exceeded)", "Lock wait timeout exceeded", a deadlock.
    const QString e = databaseError.toLower();
    if (e.contains(QLatin1String("max_statement_time")) || e.contains(QLatin1String("lock wait timeout"))
        || e.contains(QLatin1String("deadlock")) || e.contains(QLatin1String("execution was interrupted")))
        return QXmppStanza::Error::ResourceConstraint;
    // A value the column cannot hold: the request's own fault.
    if (e.contains(QLatin1String("data too long")) || e.contains(QLatin1String("data truncated")) || e.contains(QLatin1String("cannot be null"))
        || e.contains(QLatin1String("incorrect integer value")) || e.contains(QLatin1String("incorrect double value"))
        || e.contains(QLatin1String("incorrect decimal value")) || e.contains(QLatin1String("incorrect datetime value"))
        || e.contains(QLatin1String("incorrect date value")) || e.contains(QLatin1String("out of range value"))
        // (a character its character set cannot hold, such as an emoji)
        || e.contains(QLatin1String("incorrect string value"))
        // ... or a station's text the database cannot read
        || e.contains(QLatin1String("error in your sql syntax")) || e.contains(QLatin1String("unknown column")))
        return QXmppStanza::Error::BadRequest;
    // A row naming another that does not exist.
    if (e.contains(QLatin1String("a foreign key constraint fails")))
        return QXmppStanza::Error::ItemNotFound;
    if (e.contains(QLatin1String("duplicate entry")))
        return QXmppStanza::Error::Conflict;
    return QXmppStanza::Error::InternalServerError;
}

void SHandler::statementFailed(QXmppIq &reply, const QString &what, const QString &databaseError)
{
    const QString why = databaseError.trimmed().isEmpty() ? what : what + QStringLiteral(": ") + databaseError.trimmed();
    setFailure(reply, statementCondition(databaseError), why);
}

void SHandler::statementFailed(QXmppIq &reply, const QString &what, const QSqlError &error)
{
    statementFailed(reply, what, ZVMariaDb::failureText(error));
}

namespace {
// Whether a stored row of `holder` holds `number` in the column (a look-up
// that fails says no): one look-up by the number's index.
bool numberHeld(const QSqlDatabase &db, const QString &table, const QString &column, const QString &number,
                const SHandler::NumberHolder &holder, const ZVItem &row)
{
    QString text = QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?").arg(table, ZVSql::quoteColumn(column));
    QString owner;
    if (!holder.column.isEmpty()) {
        owner = holder.of ? holder.of(row) : QString();
        if (owner.isEmpty())
            return false; // a row of no one holds nothing a station sends back
        const QString c = ZVSql::quoteColumn(holder.column);
        text += QStringLiteral(" AND %1 = ?").arg(c);
        if (!holder.within.isEmpty())
            text += QStringLiteral(" AND %1 IN (%2)").arg(c, holder.within);
    }
    QSqlQuery q = zvPrepared(db, text + QStringLiteral(" LIMIT 1"));
    q.addBindValue(number.toLongLong());
    if (!holder.column.isEmpty()) {
        q.addBindValue(owner);
        if (!holder.within.isEmpty())
            for (const QVariant &b : holder.binds)
                q.addBindValue(b);
    }
    if (!q.exec()) {
        qDebug() << "running number look-up failed:" << table << column << q.lastError().text();
        return false;
    }
    return q.next();
}
}

SHandler::NumberHolder SHandler::storeNumbers(const QXmppIq &request, const QString &storeColumn,
                                              const QString &storeAttr, const QString &requestStore) const
{
    NumberHolder holder;
    holder.column = storeColumn;
    holder.of = [storeAttr, requestStore](const ZVItem &row) {
        const QString own = row.value(storeAttr);
        return own.isEmpty() ? requestStore : own;
    };
    if (checksStores(request))
        holder.within = ZVStationViews::senderStores(sender(request), holder.binds);
    return holder;
}

QString SHandler::valueRefusal(const QSqlDatabase &db, const QString &table, const QList<ZVItem> &rows,
                               const ZVStanzaDesc *wire, const QStringList &keys, const NumberHolder &holder)
{
    const QList<SSchema::Column> *cols = SSchema::columns(db, table);
    auto columnNamed = [cols](const QString &name) -> const SSchema::Column * {
        if (cols)
            for (const SSchema::Column &c : *cols)
                if (c.name == name)
                    return &c;
        return nullptr;
    };
    auto fieldOf = [wire](const QString &attr) -> const ZVField * {
        if (wire)
            for (const ZVField &f : wire->fields)
                if (f.attr == attr)
                    return &f;
        return nullptr;
    };
    const bool typed = wire && !wire->fields.isEmpty();
    for (int i = 0; i < rows.size(); ++i) {
        const QMap<QString, QString> map = rows.at(i).toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.value().trimmed().isEmpty())
                continue; // empty keeps its meaning (SSchema::bindValue)
            const ZVField *field = typed ? fieldOf(it.key()) : nullptr;
            if (typed && !field)
                continue; // not written
            const SSchema::Column *column = columnNamed(field ? field->col() : it.key());
            QString why = SSchema::valueRefusal(column, it.value());
            // A number past the bound that a stored row holds already (one
            // the server handed out, written again) raises no counter.
            if (!why.isEmpty() && SSchema::pastNumberBound(column, it.value())
                && numberHeld(db, table, column->name, it.value().trimmed(), holder, rows.at(i)))
                why.clear();
            if (why.isEmpty() && field && !ZVEntityIq::readable(field->type, it.value())) {
                why = field->type == ZVFieldType::Double     ? QStringLiteral("is not a number (digits and a decimal point)")
                    : field->type == ZVFieldType::DateTime ? QStringLiteral("is not a date (yyyy-MM-dd hh:mm:ss)")
                                                           : QStringLiteral("is not a whole number");
            }
            if (why.isEmpty())
                continue;
            QString text = QStringLiteral("value refused: %1 of %2 %3").arg(it.key(), rowName(rows.at(i), i, keys), why);
            // The value as sent, unless its name says it is a secret.
            const QString name = it.key().toLower();
            if (!SqlGuard::alwaysSecret().contains(name) && !name.contains(QLatin1String("card_number"))
                && !name.contains(QLatin1String("payment_account")) && !name.contains(QLatin1String("passcode"))
                && !name.contains(QLatin1String("code_number"))) {
                QString shown = it.value().left(40);
                if (shown.size() < it.value().size())
                    shown += QStringLiteral("...");
                text += QStringLiteral(": '") + shown + QLatin1Char('\'');
            }
            return text;
        }
    }
    return QString();
}

bool SHandler::readWholeRequest(const std::function<void(const QDomElement &)> &read)
{
    return SRequestRoad::readWholeRequest(read);
}

QString SHandler::rowName(const ZVItem &row, int index, const QStringList &keys)
{
    QString name = QStringLiteral("row %1").arg(index + 1);
    QStringList named;
    for (const QString &k : keys)
        if (!row.value(k).isEmpty())
            named << k + QLatin1Char('=') + row.value(k);
    if (!named.isEmpty())
        name += QStringLiteral(" (") + named.join(QStringLiteral(", ")) + QLatin1Char(')');
    return name;
}

QString SHandler::dateRefusal(const QStringList &names, const QStringList &texts)
{
    for (int i = 0; i < names.size() && i < texts.size(); ++i) {
        const QString &text = texts.at(i);
        if (text.isEmpty() || ZVUtils::stringToDate(text).isValid())
            continue;
        QString shown = text.left(40);
        if (shown.size() < text.size())
            shown += QStringLiteral("...");
        return QStringLiteral("%1 is not a date (yyyy-MM-dd hh:mm:ss): %2").arg(names.at(i), shown);
    }
    return QString();
}

QString SHandler::stationErrorText(const QString &databaseError, const QString &stationText)
{
    // "Unknown column 'x' in 'WHERE'": the column the station wrote
    // itself is no secret, nor is the clause; any other quoted text is.
    static const QRegularExpression unknown(QStringLiteral("Unknown column '([^'\\\\]*)' in '([A-Za-z ]*)'"));
    const QRegularExpressionMatch m = unknown.match(databaseError);
    QString text = stationErrorText(databaseError);
    if (m.hasMatch()) {
        const QString column = m.captured(1).section(QLatin1Char('.'), -1).remove(QLatin1Char('`'));
        if (!column.isEmpty() && stationText.contains(column, Qt::CaseInsensitive))
            text.replace(QStringLiteral("Unknown column '...' in '...'"), m.captured(0));
    }
    return text;
}

QString SHandler::stationErrorText(const QString &databaseError)
{
    static const QRegularExpression quoted(QStringLiteral("'(?:[^'\\\\]|\\\\.)*'|\"(?:[^\"\\\\]|\\\\.)*\""));
    QString text = databaseError.trimmed();
    text.replace(quoted, QStringLiteral("'...'"));
    return text.isEmpty() ? QStringLiteral("no database") : text;
}

QString SHandler::storeAccessText()
{
    return QStringLiteral("store access refused: the sender does not belong to the store");
}

QString SHandler::noStoreText()
{
    return QStringLiteral("store access refused: no store named (rows of no store are for operator accounts only)");
}

QByteArray SHandler::defaultErrorXml(const QString &why)
{
    const QXmppStanza::Error error(QXmppStanza::Error::Cancel, QXmppStanza::Error::InternalServerError,
                                   ZVLog::maskSecrets(why.isEmpty() ? QStringLiteral("the request failed") : why));
    QByteArray out;
    QXmlStreamWriter writer(&out);
    error.toXml(&writer);
    return out;
}

void SHandler::beginReply(const QXmppIq &request, QXmppIq &reply)
{
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
}

bool SHandler::send(const QXmppStanza &stanza)
{
    return m_server && m_server->sendStanza(stanza);
}

bool SHandler::sendSerialised(const QString &to, const QByteArray &data)
{
    return m_server && m_server->sendSerialised(to, data);
}
