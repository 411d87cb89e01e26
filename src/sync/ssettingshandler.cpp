/*
 * Decides who reaches two kinds of settings and answers reads of the second. Account settings are
 * judged item by item through the account in `bjid`. Global rows are keyed by domain and name:
 * operators alone write them, and a read by anyone else is refused once it meets a secret. One
 * test, on the row's name and on the member names of a JSON value, tells what is secret, both for
 * reads and for the rows handed on after a write.
 */
#include "sync/ssettingshandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvquerycache.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/spersonrows.h"
#include "sync/syncaccess.h"

// Decides for one account: open access passes everyone, an empty account needs an operator, and
// any other must be reported as reached by SPersonOwner. Both refusals are logged with the sender.
bool SSettingsHandler::mayReach(const QXmppIq &request, const QString &account)
{
    if (SyncAccess::isOpen(this))
        return true;
    SStoreAccess *access = registry()->access();
    const QString who = sender(request);
    // Settings of no account would be a scratch area every station shares:
    // the operators' alone.
    if (account.isEmpty()) {
        if (access->isOperator(who))
            return true;
        qDebug() << "access refused:" << who << "to settings of no account";
        return false;
    }
    // The account is one whose settings the sender reads: the condition of
    // the station views, the same for the get and the set.
    if (SPersonOwner::of(database(), access, who, m_desc.table, account).reached)
        return true;
    qDebug() << "access refused:" << who << "to settings of" << account;
    return false;
}

// The first item out of reach refuses the whole request, so it is never admitted in part. A
// request without items passes.
bool SSettingsHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    Q_UNUSED(stores) // settings belong to accounts, not stores
    for (const ZVItem &r : request.itemsRef())
        if (!mayReach(request, r.value(QStringLiteral("bjid"))))
            return false;
    return true;
}

// Null when the handler has no server. The reads and writes below compare it exactly, letter case
// included.
QString SGlobalInfoHandler::serverDomain() const
{
    return server() ? server()->domain() : QString();
}

// Splits the name into words and tests each one, ignoring case. The whole names are looked up
// first because their parts give nothing away: "code_number" would split into "code" and "number",
// and neither is listed.
bool SGlobalInfoHandler::isSecretName(const QString &name)
{
    // Names that are secrets whole (login codes, card data).
    static const QSet<QString> whole = {QStringLiteral("code_number"), QStringLiteral("card_number"),
                                        QStringLiteral("track_data")};
    // Words of a name that make it a secret ("api_key", "smtpPassword",
    // "token_secret", the file-storage account "dropbox", keys written as
    // one word), and the ends of words that do ("dbpassword",
    // "accesstoken"); "keyboard_layout" or "monkey" are none.
    static const QSet<QString> words = {
        QStringLiteral("key"),       QStringLiteral("keys"),       QStringLiteral("secret"),
        QStringLiteral("secrets"),   QStringLiteral("token"),      QStringLiteral("tokens"),
        QStringLiteral("password"),  QStringLiteral("passwords"),  QStringLiteral("passwd"),
        QStringLiteral("passcode"),  QStringLiteral("ssn"),        QStringLiteral("cvv2"),
        QStringLiteral("dropbox"),   QStringLiteral("apikey"),     QStringLiteral("appkey"),
        QStringLiteral("secretkey"), QStringLiteral("privatekey"), QStringLiteral("accesskey")};
    // "key" is not among these ends, otherwise "monkey" would count as a secret.
    static const QStringList ends = {QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("passcode"),
                                     QStringLiteral("secret"), QStringLiteral("token")};
    if (whole.contains(name.toLower()))
        return true;
    // Words: runs of letters and digits.
    QString word;
    auto secretWord = [&](const QString &w) {
        // Two separators in a row, or one at either end of the name, leave an empty word.
        if (w.isEmpty())
            return false;
        const QString lower = w.toLower();
        if (words.contains(lower))
            return true;
        for (const QString &e : ends)
            if (lower.endsWith(e))
                return true;
        return false;
    };
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (!c.isLetterOrNumber()) {
            if (secretWord(word))
                return true;
            word.clear();
            continue;
        }
        // "smtpPassword", "APIKey": a capital after a small letter, or the
        // last capital of a run before a small letter, begins a word.
        const bool lowerBefore = i > 0 && name.at(i - 1).isLower();
        // In "APIKey" the K follows a capital and precedes a small letter, so "API" is closed
        // there and "Key" is tested by itself. Without this the single word "apikey" would be
        // found only because it is listed too.
        const bool capitalRunEnds = i > 0 && name.at(i - 1).isUpper() && i + 1 < name.size() && name.at(i + 1).isLower();
        if (c.isUpper() && (lowerBefore || capitalRunEnds)) {
            if (secretWord(word))
                return true;
            word.clear();
        }
        word += c;
    }
    // The last word has no separator after it, so it is tested here: "password" in "smtpPassword".
    return secretWord(word);
}

bool SGlobalInfoHandler::holdsSecret(const QString &name, const QString &value)
{
    if (isSecretName(name))
        return true;
    // Text that is not JSON gives a null document, so the name alone decides. A row named "mail"
    // with the value {"smtpPassword":"x"} is secret through its member.
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8());
    if (doc.isObject())
        for (const QString &member : doc.object().keys())
            if (isSecretName(member))
                return true;
    return false;
}

// Gathers the rows of all items into one reply. A wrong domain or a failed read marks the reply
// and goes on to the next item, while a secret ends the request at once.
void SGlobalInfoHandler::get(ZVEntityIq &request)
{
    ZVEntityIq reply = makeReply(request, false);
    const QString domain = serverDomain();
    const bool operatorAccount = isOperator(request);
    for (const ZVItem &asked : request.itemsRef()) {
        if (asked.value(QStringLiteral("domain")) != domain) {
            setFailure(reply, QXmppStanza::Error::ItemNotFound,
                 QStringLiteral("Domain error in getting global table: ") + asked.value(QStringLiteral("domain")));
            continue;
        }
        const QString name = asked.value(QStringLiteral("name"));
        QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE domain=? AND name=?"));
        q.addBindValue(domain);
        // A null string would be bound as SQL NULL, and `name=NULL` matches no row, so a missing
        // name is looked up as an empty one.
        q.addBindValue(name.isNull() ? QString(QLatin1String("")) : name);
        if (!q.exec()) {
            reply.setType(QXmppIq::Error);
            continue;
        }
        ZVEntityIq found(&m_desc.wire);
        readRows(q, found);
        for (ZVItem row : found.itemsRef()) {
            if (!operatorAccount && holdsSecret(name, row.value(QStringLiteral("value")))) {
                qDebug() << "access refused:" << sender(request) << "to global information" << name;
                // The refusal takes the place of the reply: rows already gathered for earlier
                // items are not sent.
                refuse(request, m_desc.wire.ns, m_desc.refusal);
                return;
            }
            // The row goes out under the name as it was asked for.
            row.setValue(QStringLiteral("name"), name);
            reply.addItem(row);
        }
    }
    send(reply);
}

bool SGlobalInfoHandler::admits(const ZVEntityIq &request, const QStringList &stores)
{
    Q_UNUSED(stores) // installation-wide: no store
    if (isOperator(request))
        return true;
    qDebug() << "access refused:" << sender(request) << "writing global information";
    return false;
}

bool SGlobalInfoHandler::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    if (row.value(QStringLiteral("domain")) == serverDomain())
        return true;
    return refuseRow(QStringLiteral("Domain error in setting global table: ") + row.value(QStringLiteral("domain")));
}

namespace {
// Works on its own copy, so the caller's row keeps its value unless it assigns the result back.
// The name stays, and only the value is removed.
ZVItem withoutSecretValue(ZVItem row)
{
    if (SGlobalInfoHandler::holdsSecret(row.value(QStringLiteral("name")), row.value(QStringLiteral("value"))))
        row.remove(QStringLiteral("value"));
    return row;
}
}

// Runs after the write, so what was stored keeps its value and only the row passed on loses it.
void SGlobalInfoHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    row = withoutSecretValue(row);
}

void SGlobalInfoHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    qDebug() << m_desc.failureLabel << query.lastError().text();
    qDebug() << query.lastQuery();
    setWriteFailure(reply, query);
    // The refused row goes back with the error, without its value when that is a secret.
    reply.addItem(withoutSecretValue(row));
}
