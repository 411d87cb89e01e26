#include "staff/sstaffhandlers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <functional>

#include "database/zvquerycache.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"

namespace {
QString masked(QString text, const QStringList &secrets)
{
    for (const QString &s : secrets)
        if (!s.isEmpty())
            text.replace(s, QStringLiteral("***"));
    return text;
}

bool sameJid(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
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
thread_local bool SUserTokenHandler::m_held = false;

SStaffHandler::SStaffHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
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
    // The database's text may quote a value: never a secret of the row.
    const QString error = masked(query.lastError().databaseText(), m_secrets);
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
    if (!SStaffHandler::writeRow(row, upsert, request))
        return false;
    SStoreAccess *access = registry() ? registry()->access() : nullptr;
    if (access && row.value(QStringLiteral("status")) != QLatin1String("DELETE"))
        access->noteTie(database(), sender(request), row.value(QStringLiteral("store")),
                        row.value(QStringLiteral("employee")));
    return true;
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
    if (sameJid(sender, store) || sameJid(sender, person))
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
    // The other stations learn that a number changed, never the number.
    ZVEntityIq copy(reply);
    withoutSsn(copy, [](const ZVItem &) { return true; });
    SStaffHandler::announce(copy);
}

// --- user page grants ------------------------------------------------------

bool SAuthorHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    // A grant is filed under the request's store: one that names none
    // belongs to no one and is refused.
    if (request.store().isEmpty()) {
        qDebug() << "page grant refused:" << sender(request) << "names no store";
        return false;
    }
    // The table keys a grant by user and page alone: a grant that another
    // store wrote first (or that no store holds) stays as it is.
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT store FROM author_tb WHERE user_gid = ? AND page_name = ?"));
    q.addBindValue(row.value(QStringLiteral("jid")));
    q.addBindValue(row.value(QStringLiteral("page")));
    if (!q.exec())
        return false;
    while (q.next()) {
        const QString owner = q.value(0).toString();
        if (owner.isEmpty() || !sameJid(owner, request.store())) {
            qDebug() << "page grant held by another store:" << row.value(QStringLiteral("jid"))
                     << row.value(QStringLiteral("page"));
            return false;
        }
    }
    return true;
}

ZVItem SAuthorHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    ZVItem bound = SStaffHandler::boundRow(row, request);
    bound.setValue(QStringLiteral("store"), request.store());
    return bound;
}

// --- login cards and codes -------------------------------------------------

SUserTokenHandler::SUserTokenHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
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
    m_held = false;
    const QString number = row.value(m_numberAttr);
    // The number never reaches the log, not even inside an error text.
    m_secrets = QStringList{number};
    if (number.isEmpty())
        return true;
    QSqlQuery q = zvPrepared(database(), m_check);
    q.addBindValue(number);
    const QString store = row.value(QStringLiteral("store"));
    q.addBindValue(store.isNull() ? QString(QLatin1String("")) : store);
    if (!q.exec()) {
        qDebug().noquote() << m_desc.failureLabel;
        qDebug() << masked(q.lastError().text(), m_secrets);
        row.setValue(m_numberAttr, notRightText());
        return false;
    }
    QStringList holders;
    while (q.next())
        holders << q.value(0).toString();
    if (holders.isEmpty())
        return true;
    if (m_isCode)
        qDebug() << "user _gid : " << holders.first();
    QString other;
    for (const QString &h : holders)
        if (!sameJid(h, row.value(QStringLiteral("bjid"))))
            other = h;
    if (other.isEmpty()) {
        // The user already holds this number here: nothing to write.
        m_held = true;
        return false;
    }
    if (m_isCode)
        qDebug() << "Code Used by : " << other;
    row.setValue(m_numberAttr, m_usedText);
    return false;
}

void SUserTokenHandler::rowRefused(const ZVItem &row, ZVEntityIq &reply)
{
    ZVItem answered(row);
    if (!m_held)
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
    logFailure(query);
    failWrite(reply, query);
    ZVItem failed(row);
    failed.setValue(m_numberAttr, notRightText());
    reply.addItem(failed);
}
