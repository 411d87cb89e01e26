#include "staff/sstaffhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <functional>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"

namespace {
QString masked(QString text, const QStringList &secrets)
{
    for (const QString &s : secrets)
        if (!s.isEmpty())
            text.replace(s, QStringLiteral("***"));
    return text;
}

// Leaves the number out of the rows `hide` names.
void withoutSsn(ZVEntityIq &iq, const std::function<bool(const ZVItem &)> &hide)
{
    const QList<ZVItem> rows = iq.items();
    iq.clearItems();
    for (ZVItem row : rows) {
        if (hide(row))
            row.remove(QStringLiteral("ssn"));
        iq.addItem(row);
    }
}

QString notRightText()
{
    return QStringLiteral("Something not right ...");
}
}

thread_local QStringList SStaffHandler::m_secrets;
thread_local bool SAuthorHandler::m_heldElsewhere = false;
thread_local SUserTokenHandler::Outcome SUserTokenHandler::m_outcome = SUserTokenHandler::Outcome::Free;
thread_local QSqlError SUserTokenHandler::m_failure;

SStaffHandler::SStaffHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                             const QString &extension)
    : SEntityHandler(server, personManager, parent, StaffDescs::desc(extension)),
      m_failureLog(StaffDescs::failureLog(extension))
{
}

void SStaffHandler::logFailure(const QSqlQuery &query) const
{
    const QSqlError error = query.lastError();
    switch (m_failureLog) {
    case StaffFailureLog::Frame:
        if (m_secrets.isEmpty()) {
            logWriteFailure(m_desc.failureLabel, query);
        } else {
            qDebug().noquote() << m_desc.failureLabel << masked(error.text(), m_secrets);
            qDebug() << query.lastQuery();
        }
        break;
    case StaffFailureLog::LabelLine:
        qDebug().noquote() << m_desc.failureLabel;
        if (m_secrets.isEmpty())
            qDebug() << error;
        else
            qDebug() << masked(error.text(), m_secrets);
        qDebug() << query.executedQuery();
        break;
    case StaffFailureLog::ErrorAndQuery:
        qDebug() << masked(error.text(), m_secrets);
        qDebug() << query.executedQuery();
        break;
    case StaffFailureLog::ErrorQueryBound:
        qDebug() << masked(error.text(), m_secrets);
        qDebug() << query.executedQuery();
        if (m_secrets.isEmpty())
            qDebug() << query.boundValues();
        break;
    }
}

void SStaffHandler::announce(ZVEntityIq &reply)
{
    // The set is answered: the secrets of its rows are no longer needed.
    m_secrets.clear();
    SEntityHandler::announce(reply);
}

void SStaffHandler::failWrite(ZVEntityIq &reply, const QSqlQuery &query) const
{
    failWrite(reply, query.lastError());
}

void SStaffHandler::failWrite(ZVEntityIq &reply, const QSqlError &failure) const
{
    // The database's text may quote a value: never a secret of the row.
    const QString error = masked(ZVMariaDb::failureText(failure), m_secrets);
    QString label = m_desc.failureLabel.trimmed();
    while (label.endsWith(QLatin1Char(':')) || label.endsWith(QLatin1Char('.')))
        label.chop(1);
    setFailure(reply, statementCondition(error), label.trimmed() + QStringLiteral(": ") + error);
}

void SStaffHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    logFailure(query);
    failWrite(reply, query);
    if (m_desc.echoFailed)
        reply.addItem(row);
}

// --- employees -------------------------------------------------------------

bool SEmployeeHandler::allowsWrite(const ZVEntityIq &request, QString *why)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access)
        return true;
    const QString who = sender(request);
    for (const ZVItem &row : request.itemsRef()) {
        const QString store = row.value(QStringLiteral("store"));
        const QString employee = row.value(QStringLiteral("employee"));
        // Letting someone go is always allowed (a new row, even one let go,
        // would tie the account to the store all the same).
        if (row.value(QStringLiteral("status")) == QLatin1String("DELETE")) {
            QSqlQuery q = zvPrepared(database(), QStringLiteral(
                "SELECT 1 FROM store_employee_tb WHERE store = ? AND employee = ?"));
            q.addBindValue(store);
            q.addBindValue(employee);
            if (q.exec() && q.next())
                continue;
        }
        const QString refusal = access->enrolmentRefusal(database(), who, store, employee);
        if (!refusal.isEmpty()) {
            qDebug() << "enrolment refused:" << who << "enrolling" << employee << "in" << store << "-" << refusal;
            *why = refusal;
            return false;
        }
    }
    return true;
}

bool SEmployeeHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (!access)
        return SStaffHandler::writeRow(row, upsert, request);
    const QString who = sender(request);
    const QString store = row.value(QStringLiteral("store"));
    const QString employee = row.value(QStringLiteral("employee"));
    const bool lettingGo = row.value(QStringLiteral("status")) == QLatin1String("DELETE");
    // Letting go a stored employee ties no one anew (as in allowsWrite).
    if (lettingGo) {
        QSqlQuery q = zvPrepared(database(), QStringLiteral(
            "SELECT 1 FROM store_employee_tb WHERE store = ? AND employee = ?"));
        q.addBindValue(store);
        q.addBindValue(employee);
        if (q.exec() && q.next())
            return SStaffHandler::writeRow(row, upsert, request);
    }
    // Another store may enrol the account at the same moment, in its own
    // lane: the check of allowsWrite is read again, and the row and its tie
    // written, while the account's row is locked.
    QString refusal;
    const SStoreAccess::Enrolment done = access->enrol(
        database(), who, store, employee, true, !lettingGo, upsert,
        [&] { return SStaffHandler::writeRow(row, upsert, request); }, &refusal);
    if (done == SStoreAccess::Enrolment::Refused) {
        qDebug() << "enrolment refused:" << who << "enrolling" << employee << "in" << store << "-" << refusal;
        return refuseReach(refusal);
    }
    return done == SStoreAccess::Enrolment::Written;
}

// --- pages -----------------------------------------------------------------

ZVItem SPageHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SStaffHandler::boundRow(row, request);
    bound.setValue(QStringLiteral("changed_on"), bound.value(QStringLiteral("created_on")));
    return bound;
}

// --- social-security numbers -----------------------------------------------

bool SUserSsnHandler::mayRead(const QString &sender, const QString &store, const QString &person) const
{
    if (sender.isEmpty())
        return false;
    // Whether two names are one account is the database's decision.
    if (SStoreAccess::sameName(database(), sender, store) || SStoreAccess::sameName(database(), sender, person))
        return true;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT 1 FROM store_tb WHERE store = ? AND owner = ? LIMIT 1"));
    q.addBindValue(store);
    q.addBindValue(sender);
    return q.exec() && q.next();
}

bool SUserSsnHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    m_secrets = QStringList{row.value(QStringLiteral("ssn"))};
    return true;
}

void SUserSsnHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    row.remove(QStringLiteral("ssn"));
}

void SUserSsnHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    ZVItem answered(row);
    answered.remove(QStringLiteral("ssn"));
    SStaffHandler::writeFailed(answered, query, reply);
}

void SUserSsnHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    const QString who = sender(request);
    withoutSsn(reply, [&](const ZVItem &row) {
        return !mayRead(who, row.value(QStringLiteral("store")), row.value(QStringLiteral("bjid")));
    });
}

void SUserSsnHandler::announce(ZVEntityIq &reply)
{
    // The other stations learn that a number changed, never the number;
    // the rows the set did not store are left out first (they are known
    // by what was answered, numbers included), and a set that stored none
    // goes to no one.
    ZVEntityIq copy = storedPart(reply);
    if (someNotStored() && copy.itemsRef().isEmpty()) {
        m_secrets.clear();
        return;
    }
    withoutSsn(copy, [](const ZVItem &) { return true; });
    SStaffHandler::announce(copy);
}

// --- user page grants ------------------------------------------------------

SAuthorHandler::SAuthorHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                               const QString &extension)
    : SStaffHandler(server, personManager, parent, extension)
{
    // The table keys a grant by user and page alone: a grant that another
    // store wrote first (or that no store holds) stays as it is. The write
    // decides that itself, so two stores writing one grant at once cannot
    // both take it.
    m_upsert = QStringLiteral("INSERT INTO author_tb (user_gid, page_name, status, store) "
                              "VALUES(:user_gid, :page_name, :status, :store) "
                              "ON DUPLICATE KEY UPDATE status=IF(store = VALUES(store), "
                              "VALUES(status), status) ");
}

bool SAuthorHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(row)
    m_heldElsewhere = false;
    // A grant is filed under the request's store: one that names none
    // belongs to no one and is refused.
    if (request.store().isEmpty()) {
        qDebug() << "page grant refused:" << sender(request) << "names no store";
        return false;
    }
    return true;
}

bool SAuthorHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    if (!SStaffHandler::writeRow(row, upsert, request))
        return false;
    // Two affected rows: a grant of this store changed. Otherwise the row
    // was new, or it was left as it was: whose it is tells which. A grant's
    // store never changes once written, so reading it afterwards is safe.
    if (upsert.numRowsAffected() == 2)
        return true;
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT store FROM author_tb WHERE user_gid = ? AND page_name = ?"));
    q.addBindValue(row.value(QStringLiteral("jid")));
    q.addBindValue(row.value(QStringLiteral("page")));
    if (q.exec() && q.next()) {
        const QString owner = q.value(0).toString();
        if (!owner.isEmpty() && SStoreAccess::sameName(database(), owner, request.store()))
            return true;
    }
    qDebug() << "page grant held by another store:" << row.value(QStringLiteral("jid"))
             << row.value(QStringLiteral("page"));
    m_heldElsewhere = true;
    return false;
}

void SAuthorHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    if (m_heldElsewhere)
        rowRefused(row, reply);
    else
        SStaffHandler::writeFailed(row, query, reply);
}

ZVItem SAuthorHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SStaffHandler::boundRow(row, request);
    bound.setValue(QStringLiteral("store"), request.store());
    return bound;
}

// --- login cards and codes -------------------------------------------------

SUserTokenHandler::SUserTokenHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                                     const QString &extension)
    : SStaffHandler(server, personManager, parent, extension),
      m_isCode(extension == QLatin1String("SUserCode")),
      m_numberAttr(m_isCode ? QStringLiteral("code_number") : QStringLiteral("card_number")),
      m_usedText(m_isCode ? QStringLiteral("Code used by existing user ...") : QStringLiteral("Card used")),
      // Numbers compare without regard to case or surrounding blanks.
      m_check(QStringLiteral("SELECT user_gid FROM %1 WHERE LOWER(TRIM(%2)) = LOWER(TRIM(?)) AND store = ?")
                  .arg(m_desc.table, m_numberAttr))
{
}

bool SUserTokenHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    m_outcome = Outcome::Free;
    m_failure = QSqlError();
    // The number never reaches the log, not even inside an error text.
    m_secrets = QStringList{row.value(m_numberAttr)};
    return true;
}

SUserTokenHandler::Outcome SUserTokenHandler::claimNumber(ZVItem &row, QSqlError *failure)
{
    const QString store = row.value(QStringLiteral("store"));
    const QString storeKey = store.isNull() ? QString(QLatin1String("")) : store;
    // Every writer of a store's numbers locks the store's account row
    // first: a second one waits until the first has written and committed.
    // The look-up after it is the transaction's first plain read, so it sees
    // what the writers before committed; it locks nothing itself (a locking
    // read of a store's numbers would also lock the neighbouring store's).
    QSqlQuery lock = zvPrepared(database(), QStringLiteral("SELECT gid FROM user_tb WHERE gid = ? FOR UPDATE"));
    lock.addBindValue(storeKey);
    if (!lock.exec()) {
        *failure = lock.lastError();
        return Outcome::Failed;
    }
    QSqlQuery q = zvPrepared(database(), m_check);
    q.addBindValue(row.value(m_numberAttr));
    q.addBindValue(storeKey);
    if (!q.exec()) {
        *failure = q.lastError();
        return Outcome::Failed;
    }
    QStringList holders;
    while (q.next())
        holders << q.value(0).toString();
    if (holders.isEmpty())
        return Outcome::Free;
    if (m_isCode)
        qDebug() << "user _gid : " << holders.first();
    QString other;
    for (const QString &h : holders)
        if (!SStoreAccess::sameName(database(), h, row.value(QStringLiteral("bjid"))))
            other = h;
    // The user already holds this number here: nothing to write.
    if (other.isEmpty())
        return Outcome::Held;
    if (m_isCode)
        qDebug() << "Code Used by : " << other;
    row.setValue(m_numberAttr, m_usedText);
    return Outcome::Used;
}

bool SUserTokenHandler::writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request)
{
    // A row without a number is written without a look-up.
    if (row.value(m_numberAttr).isEmpty())
        return SStaffHandler::writeRow(row, upsert, request);
    // A transaction that lost a deadlock (or, on a replicated cluster, its
    // certification) left nothing behind: the number is claimed once more.
    QSqlError failure;
    bool writeFailed = false;
    const auto done = ZVMariaDb::inTransaction(database(), [&](QSqlError *failed) {
        writeFailed = false;
        m_outcome = claimNumber(row, failed);
        if (m_outcome != Outcome::Free)
            return false;
        if (SStaffHandler::writeRow(row, upsert, request))
            return true;
        writeFailed = true;
        *failed = upsert.lastError();
        return false;
    }, &failure);
    if (done == ZVMariaDb::Transaction::Committed)
        return true;
    if (m_outcome == Outcome::Held || m_outcome == Outcome::Used)
        return false;
    // The write's own failure is answered from its statement; any other
    // (the look-up, the transaction) from what failed.
    m_outcome = writeFailed ? Outcome::Free : Outcome::Failed;
    m_failure = failure;
    return false;
}

void SUserTokenHandler::rowRefused(const ZVItem &row, ZVEntityIq &reply)
{
    ZVItem answered(row);
    if (m_outcome != Outcome::Held)
        setFailure(reply, QXmppStanza::Error::NotAcceptable,
                   QStringLiteral("%1 refused: ***").arg(m_isCode ? QStringLiteral("login code") : QStringLiteral("login card")));
    else
        answered.remove(m_numberAttr); // the number sent, already the user's
    reply.addItem(answered);
}

void SUserTokenHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    row.remove(m_numberAttr);
}

void SUserTokenHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    if (m_outcome == Outcome::Held || m_outcome == Outcome::Used) {
        rowRefused(row, reply);
        return;
    }
    ZVItem failed(row);
    failed.setValue(m_numberAttr, notRightText());
    if (m_outcome == Outcome::Failed) {
        // The look-up or the transaction failed, not the write.
        qDebug().noquote() << m_desc.failureLabel;
        qDebug() << masked(m_failure.text(), m_secrets);
        failWrite(reply, m_failure);
    } else {
        logFailure(query);
        failWrite(reply, query);
    }
    reply.addItem(failed);
}
