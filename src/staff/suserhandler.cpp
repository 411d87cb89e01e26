#include "staff/suserhandler.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "access/saccess.h"
#include "frame/shost.h"
#include "frame/shandler.h"
#include "frame/sschema.h"

namespace {
// Why the last account change of this thread was refused (empty: it failed),
// and the statement failure it failed with.
thread_local QString t_refusal;
thread_local QSqlError t_failure;
}

namespace {
const QString kId = QStringLiteral("id");
const QString kBjid = QStringLiteral("bjid");
const QString kPasscode = QStringLiteral("passcode");

QString nonNull(const QString &s)
{
    return s.isNull() ? QString(QLatin1String("")) : s;
}

// The three lines of a refused account write; the password and the key are
// never printed.
void logFailure(const QSqlQuery &query)
{
    t_failure = query.lastError();
    qDebug() << query.lastError().text();
    qDebug() << query.executedQuery();
    QMap<QString, QVariant> bound = query.boundValues();
    for (auto it = bound.begin(); it != bound.end(); ++it)
        if (it.key() == QLatin1String(":password") || it.key() == QLatin1String(":key"))
            it.value() = QStringLiteral("***");
    qDebug() << bound;
}
}

QString SUserHandler::failureWords(const QString &databaseText, const QStringList &names)
{
    static const QRegularExpression quoted(
        QStringLiteral("(\\b(?:column|key|field) )?('((?:[^'\\\\]|\\\\.)*)'|\"((?:[^\"\\\\]|\\\\.)*)\")"),
        QRegularExpression::CaseInsensitiveOption);
    auto isName = [&names](QString text) {
        // "user_tb.gid" names the key gid of user_tb.
        text = text.section(QLatin1Char('.'), -1);
        for (const QString &n : names)
            if (text.compare(n, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    QString out;
    int from = 0;
    for (auto it = quoted.globalMatch(databaseText); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += databaseText.mid(from, m.capturedStart() - from);
        const QString inner = m.capturedStart(3) >= 0 ? m.captured(3) : m.captured(4);
        if (m.capturedLength(1) > 0 && isName(inner))
            out += m.captured(0);
        else
            out += m.captured(1) + QStringLiteral("'...'");
        from = m.capturedEnd();
    }
    return out + databaseText.mid(from);
}

SUserHandler::SUserHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : QObject(parent), m_server(server), m_personManager(personManager)
{
}

SUserHandler::~SUserHandler() = default;

const ZVStanzaDesc &SUserHandler::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvuser"),
                                {ZVField{kId, ZVFieldType::Text, QString()},
                                 ZVField{kBjid, ZVFieldType::Text, QString()},
                                 ZVField{kPasscode, ZVFieldType::Text, QString()}},
                                {}};
    return d;
}

void SUserHandler::handleIq(QDomElement stanza)
{
    SHandler::dispatchGetSet(this, stanza, &SUserHandler::get, &SUserHandler::set);
}

QString SUserHandler::storedAccount(const QString &gid) const
{
    return SStoreAccess::storedAccount(m_server->database(), nonNull(gid));
}

bool SUserHandler::isOperator(const QString &account) const
{
    // As the tables compare names: a spelling the database takes for an
    // operator account is one.
    return access().namesOperator(m_server->database(), account);
}

SStoreAccess SUserHandler::access() const
{
    SStoreAccess a;
    a.configure(false, m_server->config().operatorAccounts());
    return a;
}

bool SUserHandler::mayManage(const QString &sender, const QString &account) const
{
    if (sender.isEmpty() || account.isEmpty())
        return false;
    // A registration login takes any name without a password: it proves
    // nothing about the account it names, and manages none.
    if (m_server->isRegistrationServer())
        return false;
    // Both are stored names: the sender as it logged in, the account as the
    // request resolved it.
    if (sender == account || access().isOperator(sender))
        return true;
    if (isOperator(account))
        return false;
    const QSqlDatabase db = m_server->database();
    // The one store the account belongs to, by a tie the store did not
    // write on its own word alone (see SStoreAccess::soleStore).
    const QString store = access().soleStore(db, account);
    if (store.isEmpty())
        return false;
    // The account works there, and the sender is that store (with a store
    // row) or its owner.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM store_employee_tb e JOIN store_tb s ON s.store = e.store "
                             "WHERE e.employee = ? AND e.store = ? AND (e.status IS NULL OR e.status <> 'DELETE') "
                             "AND (e.store = ? OR s.owner = ?) LIMIT 1"));
    q.addBindValue(account);
    q.addBindValue(store);
    q.addBindValue(sender);
    q.addBindValue(sender);
    return q.exec() && q.next();
}

void SUserHandler::get(ZVUserIq &request)
{
    ZVUserIq reply;
    SHandler::beginReply(request, reply);
    const QString who = SStoreAccess::bare(request.from());
    for (const ZVItem &r : request.itemsRef()) {
        QSqlQuery q(m_server->database());
        q.prepare(QStringLiteral("SELECT id, gid, AES_DECRYPT(password, :key) AS password FROM user_tb WHERE gid=:gid"));
        q.bindValue(QStringLiteral(":key"), m_server->passwordKey());
        q.bindValue(QStringLiteral(":gid"), nonNull(r.value(kBjid)));
        if (!q.exec()) {
            SHandler::statementFailed(reply, QStringLiteral("select failed: user_tb"), q.lastError());
            continue;
        }
        if (!q.next()) {
            SHandler::setFailure(reply, QXmppStanza::Error::ItemNotFound,
                                 QStringLiteral("not found: account ") + r.value(kBjid));
            continue;
        }
        // The account the database found, under its stored name: a request
        // of another spelling reaches no more than the stored name would.
        ZVItem row(r);
        const QString stored = q.value(QStringLiteral("gid")).toString();
        row.setValue(kId, q.value(QStringLiteral("id")).toString());
        row.setValue(kBjid, stored);
        const QString password = q.value(QStringLiteral("password")).toString();
        if (!password.isEmpty() && mayManage(who, stored))
            row.setValue(kPasscode, password);
        else
            row.remove(kPasscode);
        reply.addItem(row);
    }
    m_server->sendStanza(reply);
}

void SUserHandler::set(ZVUserIq &request)
{
    ZVUserIq reply;
    SHandler::beginReply(request, reply);
    const QString who = SStoreAccess::bare(request.from());
    // An id its column cannot hold as sent, or a new one past the running
    // numbers' bound (the next account of anyone would find no number
    // left), is refused before anything is written, as in every other
    // area.
    // An id past the bound is sent back only for the account that holds
    // it: another account's is refused as a free one is.
    SHandler::NumberHolder own;
    own.column = QStringLiteral("gid");
    own.of = [](const ZVItem &row) { return row.value(kBjid); };
    const QString bad = SHandler::valueRefusal(m_server->database(), QStringLiteral("user_tb"), request.itemsRef(),
                                               nullptr, {kBjid}, own);
    if (!bad.isEmpty()) {
        qDebug().noquote() << "account write refused:" << who << bad;
        SHandler::setFailure(reply, QXmppStanza::Error::BadRequest, bad);
        for (const ZVItem &r : request.itemsRef()) {
            ZVItem row(r);
            row.remove(kPasscode);
            reply.addItem(row);
        }
        m_server->sendStanza(reply);
        return;
    }
    // Every row is answered as sent (a new account with the id it was
    // given); a refused or failed row turns the reply into an error.
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        t_refusal.clear();
        t_failure = QSqlError();
        if (!writeAccount(row, who)) {
            if (!t_refusal.isEmpty()) {
                SHandler::setFailure(reply, QXmppStanza::Error::Forbidden, t_refusal);
            } else {
                // The names of the columns and keys of the tables an
                // account write writes.
                QStringList names{QStringLiteral("PRIMARY")};
                for (const char *table : {"user_tb", "account_origin_tb", "account_made_for_tb"})
                    if (const QList<SSchema::Column> *columns = SSchema::columns(m_server->database(), QLatin1String(table)))
                        for (const SSchema::Column &c : *columns)
                            names << c.name;
                const QString why = failureWords(ZVMariaDb::failureText(t_failure), names);
                SHandler::setFailure(reply, SHandler::statementCondition(why),
                                     QStringLiteral("error writing account ") + row.value(kBjid) + QStringLiteral(": ") + why);
            }
        }
        // The password sent is never answered, written or not.
        row.remove(kPasscode);
        reply.addItem(row);
    }
    m_server->sendStanza(reply);
}

bool SUserHandler::writeAccount(ZVItem &row, const QString &who)
{
    const QString id = row.value(kId);
    const QString bjid = row.value(kBjid);
    for (int attempt = 1;; ++attempt) {
        // The accounts the row reaches: the one with its id, the one with its JID.
        QString idAccount;
        if (!id.isEmpty()) {
            QSqlQuery q(m_server->database());
            q.prepare(QStringLiteral("SELECT gid FROM user_tb WHERE id = ?"));
            q.addBindValue(id);
            if (q.exec() && q.next())
                idAccount = q.value(0).toString();
        }
        // The stored account the JID names, whatever the spelling sent.
        const QString stored = bjid.isEmpty() ? QString() : storedAccount(bjid);
        if (!idAccount.isEmpty() || !stored.isEmpty()) {
            if (!stored.isEmpty())
                row.setValue(kBjid, stored);
            return changeAccount(row, who, idAccount, !stored.isEmpty());
        }
        // A blank at an edge of the name is ignored by the database's
        // comparison: such a name would stand for another one.
        if (SStoreAccess::blankEdged(bjid)) {
            qDebug() << "account creation refused:" << who << "for a name with blanks at its edges";
            t_refusal = QStringLiteral("account creation refused: the name '") + bjid
                + QStringLiteral("' starts or ends with a blank");
            return false;
        }
        // An operator account is never made through a request: whoever made
        // it would log in with the operators' rights. Nor is any spelling the
        // database takes for one.
        if (isOperator(bjid)) {
            qDebug() << "account creation refused:" << who << "for operator account" << bjid;
            t_refusal = QStringLiteral("account creation refused: ") + bjid + QStringLiteral(" is an operator account");
            return false;
        }
        switch (createAccount(row, who)) {
        case Creation::Created:
            return true;
        case Creation::Failed:
            return false;
        case Creation::Again:
            if (attempt < ZVMariaDb::kTries) {
                ZVMariaDb::pauseBeforeRetry(attempt);
                continue;
            }
            return false;
        case Creation::Exists:
            // Another request created it meanwhile: this row is now one
            // for an existing account, and answered as such.
            if (attempt < ZVMariaDb::kTries)
                continue;
            return false;
        }
    }
}

bool SUserHandler::changeAccount(const ZVItem &row, const QString &who, const QString &idAccount, bool jidExists)
{
    const QString id = row.value(kId);
    const QString bjid = row.value(kBjid);
    // An existing account: never a second one for the same JID, never
    // changed by the registration server, and only by whom may manage it.
    const QString target = idAccount.isEmpty() ? bjid : idAccount;
    if (id.isEmpty() || m_server->isRegistrationServer() || !mayManage(who, target)
        || (jidExists && !mayManage(who, bjid))) {
        qDebug() << "account change refused:" << who << "for" << target;
        t_refusal = QStringLiteral("account change refused: ") + who + QStringLiteral(" for ") + target;
        return false;
    }
    // Without a password there is nothing to change.
    if (!row.contains(kPasscode))
        return true;
    QSqlQuery change(m_server->database());
    change.prepare(QStringLiteral("UPDATE user_tb SET password = AES_ENCRYPT(:password, :key) WHERE gid = :gid"));
    change.bindValue(QStringLiteral(":password"), row.value(kPasscode));
    change.bindValue(QStringLiteral(":key"), m_server->passwordKey());
    change.bindValue(QStringLiteral(":gid"), target);
    if (!change.exec()) {
        logFailure(change);
        return false;
    }
    return true;
}

SUserHandler::Creation SUserHandler::createAccount(ZVItem &row, const QString &who)
{
    const QString id = row.value(kId);
    const QString bjid = row.value(kBjid);
    QSqlDatabase db = m_server->database();
    // A plain insert: of two requests that create the same account at once,
    // the second finds the first's row as a duplicate key and changes
    // nothing. The account and the record of who created it are written
    // together, so no one sees the one without the other.
    const bool inTransaction = db.transaction();
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO user_tb (id, gid, status, password) "
                                  "VALUES (:id, :gid, :status, AES_ENCRYPT(:password, :key))"));
    insert.bindValue(QStringLiteral(":id"), id.isEmpty() ? QVariant(QVariant::Int) : QVariant(id));
    insert.bindValue(QStringLiteral(":gid"), bjid.isNull() ? QVariant(QVariant::String) : QVariant(bjid));
    insert.bindValue(QStringLiteral(":status"), QVariant(QVariant::String));
    insert.bindValue(QStringLiteral(":password"),
                     row.contains(kPasscode) ? QVariant(row.value(kPasscode)) : QVariant(QVariant::String));
    insert.bindValue(QStringLiteral(":key"), m_server->passwordKey());
    if (!insert.exec()) {
        const QSqlError failure = t_failure = insert.lastError();
        if (inTransaction)
            db.rollback();
        if (failure.nativeErrorCode() == QLatin1String("1062"))
            return Creation::Exists;
        if (inTransaction && ZVMariaDb::isRetriable(failure))
            return Creation::Again;
        logFailure(insert);
        return Creation::Failed;
    }
    const QVariant newId = insert.lastInsertId();
    // Who created it, and for which stores: what a store's reach over the
    // account may rest on. Without it the account is not made.
    QSqlError noted;
    if (!SStoreAccess::noteCreated(db, bjid, who, m_server->isRegistrationServer(), &noted)) {
        t_failure = noted;
        if (inTransaction)
            db.rollback();
        if (inTransaction && ZVMariaDb::isRetriable(noted))
            return Creation::Again;
        return Creation::Failed;
    }
    if (inTransaction && !db.commit()) {
        const QSqlError failure = t_failure = db.lastError();
        db.rollback();
        qDebug() << "cannot create account" << bjid << failure.text();
        return ZVMariaDb::isRetriable(failure) ? Creation::Again : Creation::Failed;
    }
    // A new account without an id is answered with the one it was given.
    if (id.isEmpty() && newId.isValid())
        row.setValue(kId, newId.toString());
    return Creation::Created;
}
