/*
 * Sends card sales, authorisations, captures and refunds to a payment gateway and records the
 * answers as card rows. An operation loads a merchant account, fills in the card or the earlier
 * transaction, asks the thread's current claim whether it may still call, makes the call and saves
 * the result. A claim is a database row that keeps two requests from doing the same operation, and
 * holds what is needed to find a call's outcome after its holder stopped. Account, failure reason
 * and current claim are kept per thread, so one operation has to stay on one thread.
 */
#include "payments/gatewaytransactions.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "access/saccess.h"
#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "payments/inpaywrappers.h"
#include "payments/screditcardhandler.h"
#include "payments/zvpaymentstanzas.h"
#include "payments/sdk/inpay.h"
#include "protocol/zvclock.h"
#include "protocol/zvitem.h"
#include "protocol/zvutils.h"
#include "frame/shandler.h"
#include "road/sstoreholds.h"
#include "stored_value/sglobalbalancehandler.h"

namespace {

// These hold the last reason on this thread until startUnsent() runs again. Ask unsentKind() and
// unsentDatabaseError() on the thread that ran the operation, and before it starts another.
thread_local UnsentKind t_unsentKind = UnsentKind::SetUp;
thread_local QString t_unsentDatabaseError;
// The merchant account the calling thread's operation loaded last.
thread_local GatewayAccount t_account;

// Why no gateway was asked because a statement failed: the database gave
// up waiting (a lock, a database that did not answer in time) or failed.
QString databaseUnsent(const QSqlQuery &q, const QString &what)
{
    SHandler::logWriteFailure(QStringLiteral("error reading ") + what + QStringLiteral(" : "), q);
    t_unsentKind = UnsentKind::Database;
    t_unsentDatabaseError = q.lastError().databaseText();
    // Falls back to the full error text when the database itself supplied none, so the stored
    // reason is not left empty while the driver has something to say.
    if (t_unsentDatabaseError.isEmpty())
        t_unsentDatabaseError = q.lastError().text();
    // Only the wording differs between the two cases; the kind is Database for both, and the raw
    // text stays available through unsentDatabaseError().
    if (SHandler::statementCondition(t_unsentDatabaseError) == QXmppStanza::Error::ResourceConstraint)
        return QStringLiteral("gave up waiting for the database reading ") + what;
    return QStringLiteral("the database failed reading ") + what;
}

void startUnsent()
{
    // SetUp is the default kind: a reason that nobody marks otherwise, such as a store without an
    // account, is reported under it. Without this reset the reason of the operation before could
    // be read as this one's.
    t_unsentKind = UnsentKind::SetUp;
    t_unsentDatabaseError.clear();
    t_account = GatewayAccount();
}

// Right before the gateway is called: the claim of this operation is still
// this request's own (the call is written into it), and its process still
// holds the claim's store (a claim taken over meanwhile, or a process past
// its hold, sends nothing).
QString claimLost(const ZVItem &card)
{
    CardOperationClaim *claim = CardOperationClaim::current();
    // An empty string means go ahead. That is also the answer when the thread has no claim, so a
    // call made outside any claim is not held back here.
    if (!claim || claim->mayCall(card, t_account))
        return QString();
    t_unsentKind = UnsentKind::ClaimLost;
    return QStringLiteral("card operation claim taken over by another request");
}

void setText(Retail &r, int property, const QString &value)
{
    // Text travels as Latin-1 bytes, and getText() reads answers back the same way, so characters
    // outside Latin-1 do not survive the trip.
    const QByteArray bytes = value.toLatin1();
    InPay_Retail_Set(r.m_ctl, property, 0, bytes.constData(), 0);
}

void setInt(Retail &r, int property, int value)
{
    InPay_Retail_Set(r.m_ctl, property, 0, inPayInt(value), 0);
}

QString getText(Retail &r, int property)
{
    // A null pointer becomes a null string, which tests as empty just as an empty answer does.
    // Callers check isEmpty() and need not tell the two apart.
    const char *p = static_cast<const char *>(InPay_Retail_Get(r.m_ctl, property, 0, nullptr));
    return p ? QString::fromLatin1(p) : QString();
}

int getInt(Retail &r, int property)
{
    return inPayToInt(InPay_Retail_Get(r.m_ctl, property, 0, nullptr));
}

int toInt(const QString &text)
{
    // Text that is not a whole number counts as 0: "08" gives 8, while "7a" and "" give 0. No
    // error is reported, so a caller that must refuse bad input has to check it earlier.
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

void setTransactionFields(const ZVItem &card, Retail &r)
{
    // The amount is brought to two decimals here, so the gateway sees "12.50" for a card amount of
    // "12.5".
    setText(r, InPay::Retail::Amount, gatewayAmount(card.value(QStringLiteral("amount"))));
    setText(r, InPay::Retail::OrderId, card.value(QStringLiteral("order_id")));
    setText(r, InPay::Retail::FirstName, card.value(QStringLiteral("first_name")));
    setText(r, InPay::Retail::LastName, card.value(QStringLiteral("last_name")));
    setText(r, InPay::Retail::Addr1, card.value(QStringLiteral("addr1")));
    setText(r, InPay::Retail::Addr2, card.value(QStringLiteral("addr2")));
    setText(r, InPay::Retail::City, card.value(QStringLiteral("city")));
    setText(r, InPay::Retail::State, card.value(QStringLiteral("state")));
    setText(r, InPay::Retail::Zip, card.value(QStringLiteral("zip")));
    setText(r, InPay::Retail::Country, card.value(QStringLiteral("country")));
}

void setManualCardFields(const ZVItem &card, Retail &r)
{
    setText(r, InPay::Retail::CardNumber, card.value(QStringLiteral("card_number")));
    // Month and year are sent as integers, so "07" arrives as 7 and an empty or unreadable value
    // as 0.
    setInt(r, InPay::Retail::ExpMonth, toInt(card.value(QStringLiteral("month"))));
    setInt(r, InPay::Retail::ExpYear, toInt(card.value(QStringLiteral("year"))));
    setText(r, InPay::Retail::Cvv2, card.value(QStringLiteral("cvv2")));
    setInt(r, InPay::Retail::Timeout, 30);
}

void setTrackCardFields(const ZVItem &card, Retail &r)
{
    setText(r, InPay::Retail::TrackData, card.value(QStringLiteral("track_data")));
    setInt(r, InPay::Retail::TrackNumber, toInt(card.value(QStringLiteral("track_number"))));
    setInt(r, InPay::Retail::Timeout, 30);
}

void finish(ZVItem &card, ZaVovovo &r, int result, const QSqlDatabase &db)
{
    const CardOperationClaim *claim = CardOperationClaim::current();
    // The row is saved under the id that mayCall() wrote into the claim before the call.
    // resolveEarlierAttempt() looks for exactly that id to learn whether an outcome was already
    // recorded. Without a claim the id is empty and saveTransactionResult() makes a new one.
    saveTransactionResult(card, r, db, claim ? claim->cardRowId() : QString());
    qDebug() << "Error:\n" << result << QString::fromLatin1(InPay_Retail_GetLastError(r.m_ctl));
}

enum class Entry { Manual, Track };

// Every call under a claim carries the claim's reference.
void setReference(ZaVovovo &r)
{
    // The same reference marks the claim's row in the database. lookUp() later asks the gateway by
    // it, so it has to be set before the call goes out; without a claim the property is left
    // alone.
    if (const CardOperationClaim *claim = CardOperationClaim::current())
        setText(r, InPay::Retail::Reference, claim->reference());
}

// The common path of sales and authorisations, for typed-in and swiped cards. A non-empty return
// says why nothing was sent. An empty one means the gateway was called and the outcome, approved
// or declined, is in `card`.
QString runNew(ZVItem &card, const QSqlDatabase &db, Entry entry, int method)
{
    ZaVovovo r;
    startUnsent();
    // Must come before claimLost(): it loads the thread's account and writes the gateway keys into
    // the card, and the claim stores both.
    const QString why = setupGateway(card, r, db);
    if (!why.isEmpty())
        return why;
    setTransactionFields(card, r);
    if (entry == Entry::Manual)
        setManualCardFields(card, r);
    else
        setTrackCardFields(card, r);
    setReference(r);
    // The last step before the call, so that as little time as possible lies between confirming
    // the claim and sending. Anything slow added after this line would widen that gap.
    const QString lost = claimLost(card);
    if (!lost.isEmpty())
        return lost;
    // These calls take no parameters, everything is in the retail object's properties. The
    // one-element arrays only supply valid pointers to go with the count of 0.
    void *none[1] = {nullptr};
    int zero[1] = {0};
    const int result = InPay_Retail_Do(r.m_ctl, method, 0, none, zero);
    finish(card, r, result, db);
    return QString();
}

// A capture or refund goes through the store's own account or the global
// one it charges through, never through one that the card row merely
// names; the kind follows from that account, not from the card row.
bool takeAccountKind(ZVItem &card, const QSqlDatabase &db)
{
    // Sets the card's gateway_kind from the standing of its account, overwriting what the card
    // said. A false return means the card is already marked DECLINED and the caller has to stop
    // without a call.
    const QString kind = QStringLiteral("gateway_kind");
    switch (accountStanding(card.value(QStringLiteral("gateway_id")), card.value(QStringLiteral("store")), db)) {
    case AccountStanding::Foreign:
        qDebug() << "gateway account of another store refused for card row" << card.getId();
        card.setStatus(QStringLiteral("DECLINED"));
        return false;
    case AccountStanding::Own:
        card.setValue(kind, QStringLiteral("PRIVATE"));
        break;
    case AccountStanding::Global:
        card.setValue(kind, QStringLiteral("GLOBAL"));
        break;
    // No account was named or none has that id. The card keeps its kind, and setupGatewayById()
    // then finds no account and returns the reason.
    case AccountStanding::None:
        break;
    }
    return true;
}

// The common path of captures and refunds. They use the account and mode recorded with the earlier
// transaction instead of choosing an account for the store again. The return value follows the
// same rule as in runNew().
QString runFollowUp(ZVItem &card, const QSqlDatabase &db, int method, const QString &amount)
{
    ZaVovovo r;
    startUnsent();
    const QString why = setupGatewayById(card, r, db);
    if (!why.isEmpty())
        return why;
    setText(r, InPay::Retail::OrderId, card.value(QStringLiteral("order_id")));
    setReference(r);
    const QString lost = claimLost(card);
    if (!lost.isEmpty())
        return lost;
    // Named variables on purpose: params holds raw pointers into these buffers, so both arrays
    // must live until the call returns. The order is fixed, transaction id first and amount
    // second.
    QByteArray tx = card.value(QStringLiteral("transaction_id")).toLatin1();
    QByteArray am = amount.toLatin1();
    void *params[2] = {tx.data(), am.data()};
    int lengths[2] = {0, 0};
    const int result = InPay_Retail_Do(r.m_ctl, method, 2, params, lengths);
    finish(card, r, result, db);
    return QString();
}

// Builds a card from the payment, runs the given operation on it and copies the outcome back. When
// nothing was sent, the payment is left as it was and the reason is returned.
QString runPayment(ZVItem &payment, const QSqlDatabase &db, QString (*manual)(ZVItem &, const QSqlDatabase &),
                   QString (*track)(ZVItem &, const QSqlDatabase &))
{
    ZVItem card;
    cardItemFromPayment(payment, card, db);
    // A track number in the payment selects the swiped form; without one the typed-in card fields
    // are used.
    const QString why = !payment.value(QStringLiteral("track_number")).isEmpty() ? track(card, db) : manual(card, db);
    if (why.isEmpty())
        copyResultToPayment(card, payment);
    // The card item holds the card number, track data and cvv2 copied from the payment. They are
    // needed for the call alone, and the result has been copied by now.
    card.clear();
    return why;
}

} // namespace

UnsentKind unsentKind()
{
    return t_unsentKind;
}

QString unsentDatabaseError()
{
    return t_unsentDatabaseError;
}

QString gatewayAmount(const QString &text)
{
    // Rounds to two decimals with a point: "5" gives "5.00" and "12.345678" gives "12.35". Text
    // that is no number gives "0.00", and so does "1,50", because a comma is not accepted as the
    // decimal sign.
    bool ok = false;
    const double v = text.toDouble(&ok);
    return QString::number(ok ? v : 0.0, 'f', 2);
}

QString saleManualCard(ZVItem &card, const QSqlDatabase &db)
{
    return runNew(card, db, Entry::Manual, InPay::Retail::Sale);
}
QString saleTrackCard(ZVItem &card, const QSqlDatabase &db)
{
    return runNew(card, db, Entry::Track, InPay::Retail::Sale);
}
QString authorizeManualCard(ZVItem &card, const QSqlDatabase &db)
{
    return runNew(card, db, Entry::Manual, InPay::Retail::Authorize);
}
QString authorizeTrackCard(ZVItem &card, const QSqlDatabase &db)
{
    return runNew(card, db, Entry::Track, InPay::Retail::Authorize);
}

QString captureTransaction(ZVItem &card, const QSqlDatabase &db)
{
    // A refused account returns an empty string like a completed call does. The caller sees the
    // refusal as the DECLINED status on the card, not as a reason for not sending.
    if (!takeAccountKind(card, db))
        return QString();
    return runFollowUp(card, db, InPay::Retail::Capture, card.value(QStringLiteral("amount")));
}

QString refundTransaction(ZVItem &card, const QSqlDatabase &db)
{
    // Refunds go only through a store's own account.
    if (!takeAccountKind(card, db))
        return QString();
    // takeAccountKind() has just set the kind for accounts it knows, so a GLOBAL account is
    // declined here whatever the card claimed before. No call is made and, as above, the return is
    // empty.
    if (card.value(QStringLiteral("gateway_kind")) != QLatin1String("PRIVATE")) {
        card.setStatus(QStringLiteral("DECLINED"));
        return QString();
    }
    // Written back into the card, so that the amount sent and the amount later recorded in the
    // card row are the same text.
    card.setValue(QStringLiteral("amount"), gatewayAmount(card.value(QStringLiteral("amount"))));
    return runFollowUp(card, db, InPay::Retail::Refund, card.value(QStringLiteral("amount")));
}

QString paymentSale(ZVItem &payment, const QSqlDatabase &db)
{
    return runPayment(payment, db, saleManualCard, saleTrackCard);
}
QString paymentAuthorize(ZVItem &payment, const QSqlDatabase &db)
{
    return runPayment(payment, db, authorizeManualCard, authorizeTrackCard);
}
// Here the payment's transaction_id names the card row of the earlier authorisation, and
// cardItemFromPayment() fetches the gateway's own transaction id from that row. The payment is
// updated only when captureTransaction() gives no reason.
QString paymentCapture(ZVItem &payment, const QSqlDatabase &db)
{
    ZVItem card;
    cardItemFromPayment(payment, card, db);
    const QString why = captureTransaction(card, db);
    if (why.isEmpty())
        copyResultToPayment(card, payment);
    return why;
}
QString paymentRefund(ZVItem &payment, const QSqlDatabase &db)
{
    ZVItem card;
    cardItemFromPayment(payment, card, db);
    const QString why = refundTransaction(card, db);
    if (why.isEmpty())
        copyResultToPayment(card, payment);
    return why;
}

// False has two meanings. With `failed` filled the database could not be read; with it empty the
// catalogue has no active gateway of that name. Callers that report a reason have to look at
// `failed` first.
bool setGatewayByName(const QString &name, Retail &retail, bool useTest, const QSqlDatabase &db, QString *failed)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT * FROM gateway_info_tb WHERE status='ACTIVE' AND gateway_name=?"));
    q.addBindValue(name);
    if (!q.exec()) {
        if (failed)
            *failed = databaseUnsent(q, QStringLiteral("the gateway catalogue"));
        return false;
    }
    if (!q.next())
        return false;
    setInt(retail, InPay::Retail::Gateway, q.value(QStringLiteral("gateway_id")).toInt());
    // The test URL is used only when the account asks for it and the catalogue entry supports one;
    // otherwise the retail object's URL is not touched.
    if (useTest && q.value(QStringLiteral("support_test_gateway")).toBool())
        setText(retail, InPay::Retail::GatewayUrl, q.value(QStringLiteral("test_gateway_url")).toString());
    return true;
}

// False stands for "uses its own account" and also for "could not be read". A caller that acts on
// false by charging the store's own account must pass `failed` and check it.
bool usesGlobalGateway(const QString &store, const QSqlDatabase &db, QString *failed)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT * FROM store_info_tb WHERE store=? AND name='enable_global_gateway'"));
    q.addBindValue(store);
    qDebug() << "global query: " << q.lastQuery() << store;
    bool useGlobal = false;
    if (!q.exec()) {
        // Unknown is not "own account": the caller sends nothing.
        if (failed)
            *failed = databaseUnsent(q, QStringLiteral("the store's gateway setting"));
        return false;
    }
    // The setting is text read as a number: "1" turns the global gateway on, while "0", an empty
    // value and a word such as "true" leave it off. A store without the row is off as well.
    if (q.next())
        useGlobal = toInt(q.value(QStringLiteral("value")).toString()) != 0;
    return useGlobal;
}

// Tells how an account relates to a store: its own, the global one it charges through, somebody
// else's, or none at all. Read errors answer Foreign, so a database failure leads to a refusal and
// not to a permission.
AccountStanding accountStanding(const QString &gatewayId, const QString &store, const QSqlDatabase &db)
{
    if (gatewayId.isEmpty())
        return AccountStanding::None;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT store FROM gate_way_tb WHERE id=?"));
    q.addBindValue(gatewayId);
    if (!q.exec())
        return AccountStanding::Foreign; // unknown is never taken for allowed
    // An id that matches no account is None, not Foreign, since there is no account that money
    // could move through.
    if (!q.next())
        return AccountStanding::None;
    // The store as the database compares names: the account of the store
    // named in any spelling of it is its own.
    if (!store.isEmpty() && SStoreAccess::sameName(db, q.value(0).toString(), store))
        return AccountStanding::Own;
    // No `failed` pointer is passed here. A setting that cannot be read gives false and so ends as
    // Foreign, the refusing answer. Ownership was tested first, so a store's own account stays Own
    // even if it also serves as the global one.
    if (store.isEmpty() || !usesGlobalGateway(store, db))
        return AccountStanding::Foreign;
    // The store charges globally, but that permits one thing only: an account listed as an active
    // global gateway. Any other account remains Foreign.
    QSqlQuery g(db);
    g.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM global_gateway_tb WHERE status='ACTIVE' AND gateway_id=?)"));
    g.addBindValue(gatewayId);
    if (g.exec() && g.next() && g.value(0).toInt() != 0)
        return AccountStanding::Global;
    return AccountStanding::Foreign;
}

// Looks for the same gateway transaction recorded by a different store at the same merchant
// account. True means the follow-up must be refused, and failed reads give true as well.
bool gatewayTransactionOfOtherStore(const QString &transactionId, const QString &gatewayId, const QString &store,
                                    const QSqlDatabase &db)
{
    if (transactionId.isEmpty() || gatewayId.isEmpty())
        return false;
    // A gateway transaction id means something only at one merchant account:
    // the same account name at the same gateway, whichever row holds it.
    QSqlQuery account(db);
    account.prepare(QStringLiteral("SELECT kind, account_id FROM gate_way_tb WHERE id=?"));
    account.addBindValue(gatewayId);
    if (!account.exec())
        return true; // unknown is never taken for allowed
    if (!account.next())
        return false; // no account: nothing can move
    QSqlQuery q(db);
    // <=> is MySQL's equality that also matches NULL with NULL. Accounts are joined by kind and
    // account_id, not by row id: if rows 1 and 2 of gate_way_tb hold the same account, a
    // transaction stored by another store through row 1 is found when this store comes with row 2.
    q.prepare(QStringLiteral("SELECT c.store, c.gateway_id FROM credit_card_tb c JOIN gate_way_tb g ON g.id = c.gateway_id "
                             "WHERE c.transaction_id=? AND NOT (c.store <=> ?) AND g.kind <=> ? AND g.account_id <=> ?"));
    q.addBindValue(transactionId);
    q.addBindValue(store);
    q.addBindValue(account.value(0));
    q.addBindValue(account.value(1));
    if (!q.exec())
        return true;
    // Rows of another store count where that store may use their account
    // (a row naming an account its store may not use proves nothing).
    while (q.next())
        if (accountStanding(q.value(1).toString(), q.value(0).toString(), db) != AccountStanding::Foreign)
            return true;
    return false;
}

// Checks a stored card row before money is moved on it: the row's store, then its account, then
// its gateway transaction. `why` is written only on refusal, so the caller should not read it
// after a true result.
bool followUpAllowed(const QString &cardRowId, const QString &store, const QSqlDatabase &db, QString *why)
{
    auto refuse = [why](const char *text) {
        if (why)
            *why = QString::fromLatin1(text);
        return false;
    };
    if (cardRowId.isEmpty())
        return true;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT store, gateway_id, transaction_id FROM credit_card_tb WHERE id=?"));
    q.addBindValue(cardRowId);
    if (!q.exec())
        return refuse("card row not readable");
    if (!q.next())
        return true; // nothing to continue: the operation records what the gateway answers
    // An empty store is refused before the name comparison; otherwise a row without a store could
    // count as belonging to a caller without one.
    if (store.isEmpty() || !SStoreAccess::sameName(db, q.value(0).toString(), store))
        return refuse("card row of another store");
    if (accountStanding(q.value(1).toString(), store, db) == AccountStanding::Foreign)
        return refuse("gateway account of another store");
    if (gatewayTransactionOfOtherStore(q.value(2).toString(), q.value(1).toString(), store, db))
        return refuse("gateway transaction of another store");
    return true;
}

// Makes the account and transaction checks on values given in `card`, without reading a stored
// row. Unlike in followUpAllowed(), `why` is overwritten each time and is empty when the card is
// allowed.
bool cardRowAllowed(const ZVItem &card, const QString &store, const QSqlDatabase &db, QString *why)
{
    QString text;
    if (accountStanding(card.value(QStringLiteral("gateway_id")), store, db) == AccountStanding::Foreign)
        text = QStringLiteral("gateway account of another store");
    else if (gatewayTransactionOfOtherStore(card.value(QStringLiteral("transaction_id")),
                                            card.value(QStringLiteral("gateway_id")), store, db))
        text = QStringLiteral("gateway transaction of another store");
    if (why)
        *why = text;
    return text.isEmpty();
}

namespace {
// Loads the gateway of an account row's kind and its credentials into the
// retail object; why it cannot (the kind names no active gateway of the
// catalogue), empty when it did.
QString loadAccount(const QSqlQuery &account, Retail &retail, const QSqlDatabase &db)
{
    // The query must already stand on an account row. The row's kind is the name looked up in the
    // gateway catalogue.
    const QString kind = account.value(QStringLiteral("kind")).toString();
    QString failed;
    // A database failure takes precedence over the "unknown gateway kind" text, because
    // setGatewayByName() returns false for both.
    if (!setGatewayByName(kind, retail, account.value(QStringLiteral("use_test_gateway")).toBool(), db, &failed))
        return !failed.isEmpty() ? failed : QStringLiteral("unknown gateway kind \"%1\" of gateway account %2")
            .arg(kind, account.value(QStringLiteral("id")).toString());
    setText(retail, InPay::Retail::AccountId, account.value(QStringLiteral("account_id")).toString());
    setText(retail, InPay::Retail::SecretKey, account.value(QStringLiteral("secret_key")).toString());
    // What a claim keeps of the account its call goes through.
    t_account.id = account.value(QStringLiteral("id")).toString();
    // Filled only once the gateway was found. Mode, gateway kind, global id and rate are not known
    // here; mayCall() takes them from the card right before the call.
    t_account.kind = kind;
    t_account.accountId = account.value(QStringLiteral("account_id")).toString();
    t_account.secretKey = account.value(QStringLiteral("secret_key")).toString();
    t_account.useTest = account.value(QStringLiteral("use_test_gateway")).toBool();
    return QString();
}
}

// Chooses the account for a new charge from the store's setting, global or own, and loads it. The
// choice is written into the card, where saving the result and later captures or refunds find it.
// The return is the reason it failed, or empty.
QString setupGateway(ZVItem &card, Retail &retail, const QSqlDatabase &db)
{
    const QString store = card.value(QStringLiteral("store"));
    QString settingFailed;
    const bool useGlobal = usesGlobalGateway(store, db, &settingFailed);
    // Must be tested before useGlobal is used. A failed read also gives false, and going on would
    // charge the store's own account although the store may be set to the global one.
    if (!settingFailed.isEmpty())
        return settingFailed;
    qDebug() << "use gw: " << (useGlobal ? "true" : "false");

    QSqlQuery account(db);
    QString none;
    if (useGlobal) {
        card.setValue(QStringLiteral("gateway_kind"), QStringLiteral("GLOBAL"));
        QSqlQuery g(db);
        if (!g.exec(QStringLiteral("SELECT * FROM global_gateway_tb WHERE status='ACTIVE'")))
            return databaseUnsent(g, QStringLiteral("the global gateway account"));
        if (!g.next()) {
            qDebug() << "Global gateway error ...";
            return QStringLiteral("no active global gateway account");
        }
        // The id and rate of the global entry travel with the card; saveTransactionResult() puts
        // the rate into the global payment row.
        card.setValue(QStringLiteral("global_gateway_id"), g.value(QStringLiteral("id")).toString());
        card.setValue(QStringLiteral("rate"), g.value(QStringLiteral("rate")).toString());
        account.prepare(QStringLiteral("SELECT * FROM gate_way_tb WHERE id=? AND status='ACTIVE'"));
        account.addBindValue(g.value(QStringLiteral("gateway_id")).toString());
        // Prepared along with the query, so the shared code below can report an empty result in
        // the words that fit the chosen path.
        none = QStringLiteral("no active gateway account of the global gateway account ")
            + g.value(QStringLiteral("id")).toString();
    } else {
        card.setValue(QStringLiteral("gateway_kind"), QStringLiteral("PRIVATE"));
        account.prepare(QStringLiteral("SELECT * FROM gate_way_tb WHERE store=? AND status='ACTIVE'"));
        account.addBindValue(store);
        none = QStringLiteral("no gateway account for the store ") + store;
    }
    if (!account.exec())
        return databaseUnsent(account, QStringLiteral("the gateway account"));
    if (!account.next()) {
        qDebug() << "gateway setup error ...";
        return none;
    }
    const QString why = loadAccount(account, retail, db);
    if (!why.isEmpty()) {
        qDebug() << "gateway setup error ..." << why;
        return why;
    }
    const QString mode = account.value(QStringLiteral("mode")).toString();
    // Only the exact text "LIVE" turns test mode off. An empty mode, "live" or any other text
    // sends the call in test mode.
    setInt(retail, InPay::Retail::TestMode, mode == QLatin1String("LIVE") ? 0 : 1);
    // Recorded now because a later capture or refund must go back to this same account, even if
    // the store is given another one in the meantime.
    card.setValue(QStringLiteral("gateway_id"), account.value(QStringLiteral("id")).toString());
    card.setValue(QStringLiteral("gateway_mode"), mode);
    return QString();
}

// Loads the account that an earlier transaction went through. The account must still be active;
// one that has been switched off gives a reason and no call.
QString setupGatewayById(ZVItem &card, Retail &retail, const QSqlDatabase &db)
{
    const QString id = card.value(QStringLiteral("gateway_id"));
    QSqlQuery account(db);
    account.prepare(QStringLiteral("SELECT * FROM gate_way_tb WHERE id=? AND status='ACTIVE'"));
    account.addBindValue(id);
    if (!account.exec())
        return databaseUnsent(account, QStringLiteral("the gateway account"));
    if (!account.next()) {
        qDebug() << "gateway setting error ...";
        // Separates an earlier row that recorded no account from an account that is gone or
        // inactive, since the two call for different repairs.
        return id.isEmpty() ? QStringLiteral("no gateway account recorded with the earlier card transaction")
                            : QStringLiteral("no active gateway account ") + id;
    }
    const QString why = loadAccount(account, retail, db);
    if (!why.isEmpty()) {
        qDebug() << "gateway setting error ..." << why;
        return why;
    }
    // The mode comes from the card, not from the account row as in setupGateway(). A sale made in
    // test mode is therefore captured in test mode even if the account was set to "LIVE"
    // afterwards.
    setInt(retail, InPay::Retail::TestMode,
           card.value(QStringLiteral("gateway_mode")) == QLatin1String("LIVE") ? 0 : 1);
    return QString();
}

// Finds an approved card row for a payment and action, so that a repeated request can be answered
// without a new charge. `card` is filled only for Approved. Unreadable is kept apart from None:
// the caller then does not know whether money has already moved.
EarlierOperation approvedOperation(const QString &paymentId, const QString &action, const QStringList &stores,
                                   const QSqlDatabase &db, ZVItem &card)
{
    if (paymentId.isEmpty() || action.isEmpty() || stores.isEmpty())
        return EarlierOperation::None;
    QStringList marks;
    // One placeholder for each store: two stores give "?, ?". The values are bound below in the
    // same number, after the payment id and the two actions.
    for (int i = 0; i < stores.size(); ++i)
        marks << QStringLiteral("?");
    const bool charge = CardOperationClaim::charges(action);
    // The row the payment names first, else the latest; only a row the
    // server recorded from the gateway's answer (a station's row charged
    // nothing).
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT c.* FROM credit_card_tb c LEFT JOIN payment_tb p ON p.id = c.payment_id "
                             "WHERE c.payment_id=? AND c.action IN (?, ?) AND c.status='APPROVED' AND ")
              + SCreditCardHandler::recordedByServer(QStringLiteral("c")) + QStringLiteral(" AND c.store IN (")
              + marks.join(QStringLiteral(", "))
              + QStringLiteral(") ORDER BY (p.transaction_id <=> c.id) DESC, c.server_utc DESC LIMIT 1"));
    q.addBindValue(paymentId);
    // The statement has two action places. A SALE or an AUTH looks for both, since either one has
    // already charged the payment; another action, such as REFUND, is bound twice.
    q.addBindValue(charge ? QStringLiteral("SALE") : action);
    q.addBindValue(charge ? QStringLiteral("AUTH") : action);
    for (const QString &store : stores)
        q.addBindValue(store);
    if (!q.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error reading earlier card operation : "), q);
        return EarlierOperation::Unreadable;
    }
    if (!q.next())
        return EarlierOperation::None;
    fillCardRow(q.record(), card);
    return EarlierOperation::Approved;
}

// Starts from the authorisation's card row instead of a payment, so a capture made under another
// payment id is found too. An empty id gives None without a query.
EarlierOperation approvedCapture(const QString &authorisationRow, const QSqlDatabase &db, ZVItem &card)
{
    if (authorisationRow.isEmpty())
        return EarlierOperation::None;
    // A capture's card row names the row it captured as its master; only
    // one the server recorded from the gateway's answer.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT * FROM credit_card_tb c WHERE c.master_id=? AND c.action='CAPTURE' "
                             "AND c.status='APPROVED' AND ")
              + SCreditCardHandler::recordedByServer(QStringLiteral("c"))
              + QStringLiteral(" ORDER BY c.server_utc LIMIT 1"));
    q.addBindValue(authorisationRow);
    // As in approvedOperation(), a failed read must not pass for "no capture yet", because that
    // would invite a second one.
    if (!q.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error reading earlier capture : "), q);
        return EarlierOperation::Unreadable;
    }
    if (!q.next())
        return EarlierOperation::None;
    fillCardRow(q.record(), card);
    return EarlierOperation::Approved;
}

void fillCardRow(const QSqlRecord &rec, ZVItem &card)
{
    // NULL columns become empty strings that are not null. Keys the record does not have keep
    // their old values in `card`, so pass a fresh item where leftovers would matter.
    for (int i = 0; i < rec.count(); ++i)
        card.setValue(rec.fieldName(i), rec.isNull(i) ? QString(QLatin1String("")) : rec.value(i).toString());
}

QString GatewayAccount::toJson() const
{
    // fromJson() reads these same names, and they are stored in claim rows. Renaming one needs
    // both functions changed and a way to read the rows already written. The text contains the
    // account's secret key, so keep it out of logs.
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("account_id"), accountId);
    o.insert(QStringLiteral("secret_key"), secretKey);
    o.insert(QStringLiteral("mode"), mode);
    o.insert(QStringLiteral("use_test"), useTest);
    o.insert(QStringLiteral("gateway_kind"), gatewayKind);
    o.insert(QStringLiteral("global_gateway_id"), globalId);
    o.insert(QStringLiteral("rate"), rate);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

GatewayAccount GatewayAccount::fromJson(const QString &text)
{
    // Text that is empty or no JSON object gives an account with empty fields and useTest false,
    // without an error. A single member of the wrong type is likewise read as empty.
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    GatewayAccount a;
    a.id = o.value(QStringLiteral("id")).toString();
    a.kind = o.value(QStringLiteral("kind")).toString();
    a.accountId = o.value(QStringLiteral("account_id")).toString();
    a.secretKey = o.value(QStringLiteral("secret_key")).toString();
    a.mode = o.value(QStringLiteral("mode")).toString();
    a.useTest = o.value(QStringLiteral("use_test")).toBool();
    a.gatewayKind = o.value(QStringLiteral("gateway_kind")).toString();
    a.globalId = o.value(QStringLiteral("global_gateway_id")).toString();
    a.rate = o.value(QStringLiteral("rate")).toString();
    return a;
}

QString paymentColumns(const ZVItem &row)
{
    // The payment table's own columns: no card data, nothing of the card
    // holder (neither is a column of it), the account masked.
    QJsonObject o;
    // Goes by the table's columns and not by the item's keys, so a card number or cvv2 in the item
    // is left out unless it is a column. A column the item lacks is omitted, not written as empty.
    for (const QString &c : ZVSql::columns(QStringLiteral("payment_tb")))
        if (row.contains(c))
            o.insert(c, c == QLatin1String("masked_payment_account") ? ZVUtils::maskedCardNumber(row.value(c)) : row.value(c));
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// `holds` may be null: the claim then names no run, uses a margin of 0 and skips the store check
// in mayCall(). When given, it is kept as a pointer and has to outlive the claim.
CardOperationClaim::CardOperationClaim(const QSqlDatabase &db, const SStoreHolds *holds) : m_db(db), m_holds(holds) {}

namespace {
// One slot per thread, set when a claim is taken. It is how the gateway functions above find the
// claim without a parameter. Taking a second claim on the same thread replaces the first one here.
thread_local CardOperationClaim *t_currentClaim = nullptr;
}

CardOperationClaim::~CardOperationClaim()
{
    // Leaving the scope deletes the claim's row, so the key is free again. To keep the row for
    // someone else, call leaveUnresolved() or leaveForRecorder() first.
    release();
}

CardOperationClaim *CardOperationClaim::current()
{
    return t_currentClaim;
}

QString CardOperationClaim::holderRun() const
{
    return m_holds ? m_holds->run() : QString();
}

// Names the thing that may be done once at a time. A capture of authorisation A1 gives
// "authorisation:A1", so two payments capturing A1 meet at one key. Other actions, and a capture
// that names no authorisation, use the payment's id.
QString CardOperationClaim::claimKey(const ZVItem &payment, const QString &action)
{
    // One capture per authorisation, under whatever payment id it comes.
    const QString authorisation = payment.value(QStringLiteral("transaction_id"));
    if (captures(action) && !authorisation.isEmpty())
        return QStringLiteral("authorisation:") + authorisation;
    return payment.getId();
}

// Forms the second half of the key. SALE and AUTH both become CHARGE, so a sale and an
// authorisation of one payment exclude each other; POSTAUTH becomes CAPTURE, and a REFUND stays as
// it is.
QString CardOperationClaim::keyAction(const QString &action)
{
    if (charges(action))
        return QStringLiteral("CHARGE");
    return captures(action) ? QStringLiteral("CAPTURE") : action;
}

bool CardOperationClaim::captures(const QString &action)
{
    return action == QLatin1String("CAPTURE") || action == QLatin1String("POSTAUTH");
}

bool CardOperationClaim::charges(const QString &action)
{
    return action == QLatin1String("SALE") || action == QLatin1String("AUTH");
}

// Gives SQL for a WHERE on card_claim_tb under the alias c. It holds four placeholders, or five
// with storeKept, and stoppedValues() must be called with the same storeKept to match them. A
// claim's age is judged by the time the caller passes in, leases by the database's own clock.
QString CardOperationClaim::stoppedCondition(bool storeKept)
{
    // This run's own claim, or one of no run, once older than any request
    // lasts; another run's once none of its leases runs now or ran within
    // the margin (and, where asked, its store was not taken by another
    // process within the margin: a request that passed its holder's checks
    // has the margin to end).
    return QStringLiteral(
               "((c.holder IN ('', ?) AND c.held_since <= ?) "
               "OR (c.holder NOT IN ('', ?) AND NOT EXISTS (SELECT * FROM store_holder_tb h "
               "WHERE (h.run = c.holder OR h.holder = c.holder) AND h.lease_until > NOW(3) - INTERVAL ? MICROSECOND)%1))")
        .arg(storeKept ? QStringLiteral(" AND NOT EXISTS (SELECT * FROM store_holder_tb t WHERE t.store = c.store "
                                        "AND t.taken_on > NOW(3) - INTERVAL ? MICROSECOND)")
                       : QString());
}

QVariantList CardOperationClaim::stoppedValues(const QString &run, qint64 nowMs, qint64 marginMs, bool storeKept)
{
    // The order follows the placeholders: run, age limit, run, margin. The margin is given in
    // milliseconds but the SQL counts microseconds, so 5000 becomes 5000000.
    QVariantList values{run, nowMs - kAbandonedAfterMs, run, marginMs * 1000};
    if (storeKept)
        values << marginMs * 1000;
    return values;
}

// Writes the coming call into the claim and confirms in the same statement that the claim is still
// held. True is the permission to call; each false means that nothing may be sent. The account
// must have been loaded and the card's gateway keys set before.
bool CardOperationClaim::mayCall(const ZVItem &card, const GatewayAccount &loaded)
{
    // No claim is held: it was not obtained, or it has already been released or left.
    if (m_token.isEmpty())
        return false;
    // What the call is, written into the claim before it is made: a holder
    // that stops after the call leaves what it takes to find and record
    // the call's outcome. The write is made only while the claim is still
    // this object's.
    GatewayAccount account = loaded;
    // loadAccount() could not know these four. They are stored so that an outcome found later can
    // be recorded with the kind, mode and rate in force at the time of the call.
    account.mode = card.value(QStringLiteral("gateway_mode"));
    account.gatewayKind = card.value(QStringLiteral("gateway_kind"));
    account.globalId = card.value(QStringLiteral("global_gateway_id"));
    account.rate = card.value(QStringLiteral("rate"));
    if (account.id.isEmpty())
        account.id = card.value(QStringLiteral("gateway_id"));
    // m_payment holds the payment as it was when the claim was taken. The card's masked account
    // and type are added where the card has them, because a capture or refund may have them from
    // the earlier card row instead.
    QJsonObject payment = QJsonDocument::fromJson(m_payment.toUtf8()).object();
    for (const char *k : {"masked_payment_account", "card_type"}) {
        const QString key = QString::fromLatin1(k);
        if (!card.value(key).isEmpty())
            payment.insert(key, card.value(key));
    }
    // The id of the card row is chosen before the call and stored with the claim, and finish()
    // saves under it. A new id each time also means the update really changes the row, so zero
    // affected rows cannot just mean equal values.
    m_cardRow = ZVUtils::uuid();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE card_claim_tb SET operation=?, amount=?, order_id=?, card_row=?, master_row=?, "
                             "called_on=?, account=?, payment=? WHERE reference=?"));
    // The values follow the columns of the statement, with the token last for the WHERE. Null
    // strings are bound as '' because Qt would otherwise send SQL NULL. The order id is cut to 250
    // characters.
    for (const QVariant &v : {QVariant(m_action), QVariant(gatewayAmount(card.value(QStringLiteral("amount")))),
                              QVariant(card.value(QStringLiteral("order_id")).left(250)), QVariant(m_cardRow),
                              QVariant(card.getId()), QVariant(ZVClock::now().toMSecsSinceEpoch()),
                              QVariant(account.toJson()),
                              QVariant(QString::fromUtf8(QJsonDocument(payment).toJson(QJsonDocument::Compact))),
                              QVariant(m_token)})
        q.addBindValue(v.toString().isNull() ? QVariant(QString(QLatin1String(""))) : v);
    if (!q.exec()) {
        // Not confirmed as this object's: taken for lost. (Not logged with
        // its bound values: the account's key is among them.)
        qWarning() << "card operation claim lost before the gateway call, not sent: it could not be written:"
                   << q.lastError().text();
        return false;
    }
    // No row carries this reference any more: another request has taken the claim over and put its
    // own there.
    if (q.numRowsAffected() <= 0) {
        qWarning() << "card operation claim lost before the gateway call, not sent";
        return false;
    }
    // Last, by this process's own clock: a process past its hold (paused,
    // or cut from its database) may already have been taken over.
    if (m_holds && !m_holds->holdsNow(m_store)) {
        qWarning() << "card operation not sent: this process no longer holds store" << m_store;
        return false;
    }
    return true;
}

void CardOperationClaim::leaveUnresolved()
{
    // As the earlier attempt left it: the next attempt (or the recorder)
    // takes it over at once and resolves it again.
    leave(m_tookOver ? m_earlier.reference : m_token);
}

void CardOperationClaim::leaveForRecorder()
{
    // The card row of the call is stored, its payment is not: the claim is
    // the recorder's (or a repeat's) at once.
    leave(m_token);
}

// The parameter is a copy on purpose: callers pass m_token itself, and ended() clears that member
// before the reference is bound.
void CardOperationClaim::leave(QString reference)
{
    const QString token = m_token;
    // Forgets the claim before the row is rewritten. The destructor then finds no token and does
    // not delete the row that is meant to stay.
    ended();
    if (token.isEmpty())
        return;
    // Named by no run and old.
    QSqlQuery q(m_db);
    // An empty holder with held_since 0 meets the first branch of stoppedCondition() at once, so
    // the next request need not wait for a lease or an age to run out.
    q.prepare(QStringLiteral("UPDATE card_claim_tb SET reference=?, holder='', held_since=0 WHERE reference=?"));
    q.addBindValue(reference);
    q.addBindValue(token);
    if (!q.exec())
        SHandler::logWriteFailure(QStringLiteral("error leaving card operation claim : "), q);
}

CardOperationClaim::Outcome CardOperationClaim::take(const ZVItem &payment, const QString &store,
                                                     const QString &claimedAction)
{
    // claimedAction overrides the payment's own gateway_action when it is given.
    const QString action = claimedAction.isEmpty() ? payment.value(QStringLiteral("gateway_action")) : claimedAction;
    const QString total = payment.value(QStringLiteral("total"));
    // A payment without a total stores an empty amount, not "0.00", so an amount nobody gave can
    // be told from a real zero.
    const Outcome out = takeKeyed(claimKey(payment, action), keyAction(action), action, store, payment.getId(),
                                  payment.contains(QStringLiteral("total")) ? gatewayAmount(total) : QString());
    // Must follow takeKeyed(), which clears m_payment at its start. mayCall() later stores this
    // text in the claim.
    m_payment = paymentColumns(payment);
    return out;
}

// Takes a claim known only by its stored key, without the payment. Payment id, amount and payment
// text stay empty on this object. An empty operation falls back to the key's action.
CardOperationClaim::Outcome CardOperationClaim::takeStored(const QString &key, const QString &keyAction,
                                                           const QString &operation, const QString &store)
{
    return takeKeyed(key, keyAction, operation.isEmpty() ? keyAction : operation, store, QString(), QString());
}

// Takes the key by inserting a row, or takes over the row of a holder that stopped. Claimed means
// this object holds it. InProgress and OtherStore mean someone else does, and Failed means the
// database could not settle the question; the last three must not lead to a call.
CardOperationClaim::Outcome CardOperationClaim::takeKeyed(const QString &key, const QString &keyedAction,
                                                          const QString &action, const QString &store,
                                                          const QString &paymentId, const QString &amount)
{
    // An object holds one claim at a time, so an older one is given up first. The fields are reset
    // as well, so nothing from the last attempt can be read as belonging to this one.
    release();
    m_tookOver = false;
    m_earlier = Earlier();
    m_payment.clear();
    m_action = action;
    m_heldOperation.clear();
    // A new token for each attempt. It becomes the row's reference, and updates and deletes by
    // reference touch the row only while this attempt still owns it.
    const QString token = ZVUtils::uuid();
    const QString run = holderRun();
    const qint64 now = ZVClock::now().toMSecsSinceEpoch();
    // Turns a null string into '' so that the column gets an empty text and not SQL NULL. The
    // condition in stoppedCondition() compares holder with '', which NULL would not match.
    auto text = [](const QString &v) { return QVariant(v.isNull() ? QString(QLatin1String("")) : v); };

    // The insert itself is the lock: a second request with the same key is refused by the
    // database, with no gap between looking and writing.
    QSqlQuery insert(m_db);
    insert.prepare(QStringLiteral("INSERT INTO card_claim_tb (claim_key, action, operation, store, payment_id, "
                                  "reference, holder, held_since, amount) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QVariant &v : {QVariant(key), QVariant(keyedAction), text(action), QVariant(store), text(paymentId),
                              QVariant(token), text(run), QVariant(now), text(amount)})
        insert.addBindValue(v);
    if (insert.exec()) {
        // Stored at once, not with the request's other rows: another
        // request finds it while this one is at work.
        if (!ZVMariaDb::storeRequestWorkNow())
            return Failed;
        // Set only after the row was stored. On the failure paths m_token stays empty, so the
        // object holds nothing and its destructor deletes nothing.
        m_store = store;
        m_token = token;
        t_currentClaim = this;
        return Claimed;
    }
    // 1062 is MySQL's duplicate key error, which here means that the key is held. Any other error
    // says nothing about the key and ends as Failed.
    if (insert.lastError().nativeErrorCode() != QLatin1String("1062")) {
        SHandler::logWriteFailure(QStringLiteral("error claiming card operation : "), insert);
        return Failed;
    }

    // The key is held: by one still at work, or by one whose holder
    // stopped acting, whose claim this one takes over when it is of the
    // same store (as the database compares store names). Which attempt is
    // taken over is the reference read here: its call may have reached the
    // gateway under it, with the amount, order and account read with it.
    QSqlQuery held(m_db);
    held.prepare(QStringLiteral("SELECT reference, store = ?, store, payment_id, amount, order_id, card_row, "
                                "master_row, called_on, account, payment, operation FROM card_claim_tb "
                                "WHERE claim_key=? AND action=?"));
    held.addBindValue(store);
    held.addBindValue(key);
    held.addBindValue(keyedAction);
    if (!held.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error reading card operation claim : "), held);
        return Failed;
    }
    // The holder ended its claim between the refused insert and this read. The key is not tried
    // again here; the caller gets InProgress and may repeat the request.
    if (!held.next())
        return InProgress;
    Earlier earlier;
    earlier.reference = held.value(0).toString();
    // The database compares the names, by its own rules for case and spelling. A NULL result reads
    // as 0 and counts as a different store.
    const bool sameStore = held.value(1).toInt() == 1;
    earlier.store = held.value(2).toString();
    earlier.paymentId = held.value(3).toString();
    earlier.amount = held.value(4).toString();
    earlier.orderId = held.value(5).toString();
    earlier.cardRow = held.value(6).toString();
    earlier.masterRow = held.value(7).toString();
    earlier.calledOn = held.value(8).toLongLong();
    earlier.account = GatewayAccount::fromJson(held.value(9).toString());
    earlier.payment = held.value(10).toString();
    // A claim an earlier version took names its operation in its key.
    earlier.operation = held.value(11).toString().isEmpty() ? keyedAction : held.value(11).toString();
    held.finish();
    // Set before the outcome is known, so the caller can learn which operation holds the key even
    // when the answer is InProgress or OtherStore.
    m_heldOperation = earlier.operation;
    // Only the payment id is passed on. Amount, order and account of the other store's claim stay
    // out of this object.
    if (!sameStore) {
        m_earlier.paymentId = earlier.paymentId;
        return OtherStore;
    }

    // The holder stopped acting (see stoppedCondition).
    const qint64 marginMs = m_holds ? m_holds->marginMs() : 0;
    // Besides the stopped condition, the WHERE asks for the reference read above. If two requests
    // try to take over R1, the first changes the reference and the second matches no row. It also
    // ensures that the details in `earlier` belong to the attempt taken over.
    QSqlQuery takeOver(m_db);
    takeOver.prepare(QStringLiteral("UPDATE card_claim_tb c SET c.reference=?, c.holder=?, c.held_since=? "
                                    "WHERE c.claim_key=? AND c.action=? AND c.reference=? AND c.store=? AND ")
                     + stoppedCondition(true));
    // Seven values for the statement's own placeholders, then the five of stoppedCondition(true),
    // twelve in all. The order must follow the SQL text.
    QVariantList values{token, run.isNull() ? QString(QLatin1String("")) : run, now, key, keyedAction,
                        earlier.reference, store};
    values << stoppedValues(run.isNull() ? QString(QLatin1String("")) : run, now, marginMs, true);
    for (const QVariant &v : values)
        takeOver.addBindValue(v);
    if (!takeOver.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error claiming card operation : "), takeOver);
        return Failed;
    }
    // The holder is still at work or another request was quicker; neither case is an error.
    if (takeOver.numRowsAffected() <= 0)
        return InProgress;
    if (!ZVMariaDb::storeRequestWorkNow())
        return Failed;
    qDebug().noquote() << "card operation claim taken over from a holder that stopped:" << action << key;
    m_store = store;
    m_token = token;
    // The caller has to look at this flag after Claimed: the earlier attempt may have reached the
    // gateway, and resolveEarlierAttempt() finds out before anything is sent again.
    m_tookOver = true;
    m_earlier = earlier;
    t_currentClaim = this;
    return Claimed;
}

// Deletes the row but leaves the object's own state, so a caller follows up with ended(), as
// release() does. If the claim was taken over, the reference matches nothing, the new holder's row
// stays and the result is still true.
bool CardOperationClaim::endWith(QSqlQuery *failed)
{
    if (m_token.isEmpty())
        return true;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("DELETE FROM card_claim_tb WHERE reference=?"));
    q.addBindValue(m_token);
    if (q.exec())
        return true;
    SHandler::logWriteFailure(QStringLiteral("error ending card operation claim : "), q);
    // Hands out the query so that the caller can examine the database error itself.
    if (failed)
        *failed = q;
    return false;
}

void CardOperationClaim::ended()
{
    // Clears the thread's slot only if it points to this object; a claim taken later on the same
    // thread remains the current one.
    if (t_currentClaim == this)
        t_currentClaim = nullptr;
    m_token.clear();
    m_cardRow.clear();
}

void CardOperationClaim::release()
{
    // A claim that cannot be removed now is taken over once its holder
    // stopped, or (by this run) once it is old.
    endWith(nullptr);
    ended();
}

namespace {
// Asks the merchant account the earlier attempt used for what it holds
// under the attempt's reference; `r` receives the answer.
EarlierAttempt lookUp(const CardOperationClaim::Earlier &e, ZaVovovo &r, const QSqlDatabase &db)
{
    // Uses the account stored with the claim, not the present row in gate_way_tb, so a key or
    // account changed since does not send the question to the wrong place. The thread's loaded
    // account is not altered.
    const GatewayAccount &a = e.account;
    QString failed;
    if (!setGatewayByName(a.kind, r, a.useTest, db, &failed)) {
        qWarning().noquote() << "earlier card operation not looked up: its gateway" << a.kind << "is not known"
                             << failed;
        return EarlierAttempt::Unknown;
    }
    setText(r, InPay::Retail::AccountId, a.accountId);
    setText(r, InPay::Retail::SecretKey, a.secretKey);
    setInt(r, InPay::Retail::TestMode, a.mode == QLatin1String("LIVE") ? 0 : 1);
    // Order and reference go out as they did with the earlier call. The new token would find
    // nothing, because the gateway knows the call under the old one.
    setText(r, InPay::Retail::OrderId, e.orderId);
    setText(r, InPay::Retail::Reference, e.reference);
    void *none[1] = {nullptr};
    int zero[1] = {0};
    if (InPay_Retail_Do(r.m_ctl, InPay::Retail::Lookup, 0, none, zero) != 0) {
        qWarning().noquote() << "card operation of a claim taken over: the gateway could not tell the earlier "
                                "call's outcome:"
                             << QString::fromLatin1(InPay_Retail_GetLastError(r.m_ctl));
        return EarlierAttempt::Unknown;
    }
    // The gateway answered. No transaction id means it holds nothing under this reference, which
    // is a firm NotFound and differs from the Unknown results above.
    return getText(r, InPay::Retail::TransactionId).isEmpty() ? EarlierAttempt::NotFound : EarlierAttempt::Found;
}
}

// Finds out what became of the attempt whose claim was taken over, from the cheapest source on:
// the recorded card row, the claim itself, then the gateway. Found leaves the outcome in `card`.
// Unknown means it could not be settled, so repeating the operation could move the money twice.
EarlierAttempt resolveEarlierAttempt(const CardOperationClaim &claim, const QSqlDatabase &db, ZVItem &card)
{
    const CardOperationClaim::Earlier &e = claim.earlier();
    // Its outcome already recorded: the card row it chose before the call
    // (an id no one else knows) is there.
    if (!e.cardRow.isEmpty()) {
        QSqlQuery q(db);
        q.prepare(ZVSql::select(QStringLiteral("credit_card_tb")) + QStringLiteral(" WHERE id=?"));
        q.addBindValue(e.cardRow);
        if (!q.exec()) {
            SHandler::logWriteFailure(QStringLiteral("error reading earlier card operation : "), q);
            return EarlierAttempt::Unknown;
        }
        if (q.next()) {
            fillCardRow(q.record(), card);
            return EarlierAttempt::Found;
        }
    }
    // mayCall() writes the time and the account before a call goes out. Without them the earlier
    // holder stopped before it was allowed to call.
    if (e.calledOn <= 0 || e.account.isEmpty())
        return EarlierAttempt::NotCalled;
    ZaVovovo r;
    const EarlierAttempt found = lookUp(e, r, db);
    if (found != EarlierAttempt::Found)
        return found;
    // Found: recorded as that attempt's call would have been, with its own
    // amount, order and account.
    QJsonObject payment = QJsonDocument::fromJson(e.payment.toUtf8()).object();
    // Members that are absent or not strings read as empty text, so a claim with no stored payment
    // still gives a card with all these keys set.
    auto fromPayment = [&payment](const char *key) {
        const QJsonValue v = payment.value(QString::fromLatin1(key));
        return v.isString() ? v.toString() : QString(QLatin1String(""));
    };
    // The master row goes in as the card's id because saveTransactionResult() moves that id to
    // master_id before it assigns the new one.
    card.setId(e.masterRow);
    card.setValue(QStringLiteral("payment_id"), e.paymentId);
    card.setValue(QStringLiteral("action"), e.operation);
    card.setValue(QStringLiteral("store"), e.store);
    card.setValue(QStringLiteral("amount"), e.amount);
    card.setValue(QStringLiteral("order_id"), e.orderId);
    for (const char *k : {"cashier", "bjid", "client_utc", "created_on", "masked_payment_account", "card_type"})
        card.setValue(QString::fromLatin1(k), fromPayment(k));
    card.setValue(QStringLiteral("gateway_id"), e.account.id);
    card.setValue(QStringLiteral("global_gateway_id"), e.account.globalId);
    card.setValue(QStringLiteral("gateway_kind"), e.account.gatewayKind);
    card.setValue(QStringLiteral("gateway_mode"), e.account.mode);
    card.setValue(QStringLiteral("rate"), e.account.rate);
    qDebug().noquote() << "card operation of a claim taken over found at the gateway, not sent again:"
                      << e.paymentId << getText(r, InPay::Retail::TransactionId);
    // Of the time of the call, not of this look-up.
    if (!saveTransactionResult(card, r, db, e.cardRow.isEmpty() ? ZVUtils::uuid() : e.cardRow, e.calledOn))
        return EarlierAttempt::Unknown;
    return EarlierAttempt::Found;
}

// Builds the card item an operation works on. The payment's transaction_id is the id of a card
// row, not the gateway's number: with "row7" there and "G42" stored in that row, the card gets the
// id "row7" and the transaction_id "G42".
void cardItemFromPayment(const ZVItem &payment, ZVItem &card, const QSqlDatabase &db)
{
    const QString earlier = payment.value(QStringLiteral("transaction_id"));
    static const char *const carried[] = {"transaction_id", "gateway_id", "global_gateway_id", "gateway_kind", "rate",
                                          "gateway_mode"};
    static const char *const cardKeys[] = {"masked_payment_account", "card_type"};
    // The card the earlier row recorded.
    QString earlierCard[2];
    if (!earlier.isEmpty()) {
        card.setId(earlier);
        QSqlQuery q(db);
        q.prepare(ZVSql::select(QStringLiteral("credit_card_tb")) + QStringLiteral(" WHERE id=?"));
        q.addBindValue(earlier);
        const bool found = q.exec() && q.next();
        for (const char *k : carried) {
            const QString key = QString::fromLatin1(k);
            // If the row is not found the keys are set to empty, and a follow-up then stops for
            // want of an account. When the payment names no earlier row, this block is skipped and
            // the keys are not set here.
            card.setValue(key, found ? q.value(key).toString() : QString(QLatin1String("")));
        }
        // Kept aside because copyPaymentKeys() below overwrites both keys with the payment's
        // values.
        for (int i = 0; found && i < 2; ++i)
            earlierCard[i] = q.value(QString::fromLatin1(cardKeys[i])).toString();
    }
    const QString action = payment.value(QStringLiteral("gateway_action"));
    card.setValue(QStringLiteral("payment_id"), payment.getId());
    card.setValue(QStringLiteral("action"), action);
    card.setValue(QStringLiteral("amount"), gatewayAmount(payment.value(QStringLiteral("total"))));
    copyPaymentKeys(payment, card);
    // A sale or an authorisation charges the card sent; a capture or a
    // refund moves money on the card the earlier row charged: what the
    // payment says of the card (nothing, or another) fills only what that
    // row left empty.
    if (CardOperationClaim::charges(action))
        return;
    // Runs after copyPaymentKeys() so that the earlier row wins. If that row has an empty
    // card_type, the payment's value stays in place.
    for (int i = 0; i < 2; ++i)
        if (!earlierCard[i].isEmpty())
            card.setValue(QString::fromLatin1(cardKeys[i]), earlierCard[i]);
}

void copyPaymentKeys(const ZVItem &payment, ZVItem &card)
{
    // Copied under the same names, and an empty value in the payment overwrites what the card had.
    // The full card number, track data and cvv2 are among them because the gateway call reads them
    // from the card item.
    static const char *const same[] = {"order_id", "cashier", "store", "bjid", "client_utc", "created_on",
                                       "track_number", "track_data", "card_number", "month", "year", "cvv2",
                                       "first_name", "last_name", "addr1", "addr2", "city", "state", "zip",
                                       "country", "phone", "email"};
    for (const char *k : same) {
        const QString key = QString::fromLatin1(k);
        card.setValue(key, payment.value(key));
    }
    // A card row keeps no more of an account than its masked form.
    card.setValue(QStringLiteral("masked_payment_account"),
                  ZVUtils::maskedCardNumber(payment.value(QStringLiteral("masked_payment_account"))));
    card.setValue(QStringLiteral("card_type"), payment.value(QStringLiteral("card_type")));
}

// The counterpart of cardItemFromPayment(): the payment receives the id of the new card row as its
// transaction_id, so that a later capture or refund finds the row through it. The gateway's own
// transaction id stays in the card row.
void copyResultToPayment(const ZVItem &card, ZVItem &payment)
{
    payment.setValue(QStringLiteral("transaction_id"), card.getId());
    payment.setValue(QStringLiteral("gateway_status"), card.getStatus());
    payment.setStatus(card.getStatus());
    payment.setValue(QStringLiteral("gateway_kind"), card.value(QStringLiteral("gateway_kind")));
    // An empty value in the card does not erase what the payment already has.
    for (const char *k : {"masked_payment_account", "card_type"}) {
        const QString key = QString::fromLatin1(k);
        if (!card.value(key).isEmpty())
            payment.setValue(key, card.value(key));
    }
}

// Turns the gateway's answer into a stored card row and, for the global account, a payment row and
// a higher balance. `answeredAt` above 0 replaces the present time, for an outcome found later.
// The result speaks of the card row alone; a failure in the global part does not change it.
bool saveTransactionResult(ZVItem &card, Retail &retail, const QSqlDatabase &db, const QString &id, qint64 answeredAt)
{
    // Must run before the new id is set, because it links the new row to the one it follows.
    // approvedCapture() searches by this link. A new sale has no id yet and gets no master_id.
    if (!card.getId().isEmpty())
        card.setValue(QStringLiteral("master_id"), card.getId());
    card.setId(id.isEmpty() ? ZVUtils::uuid() : id);

    const bool approved = getInt(retail, InPay::Retail::Approved) != 0;
    card.setValue(QStringLiteral("transaction_id"), getText(retail, InPay::Retail::TransactionId));
    card.setValue(QStringLiteral("response_approved"), QString::number(getInt(retail, InPay::Retail::Approved)));
    const int code = InPay_Retail_GetLastErrorCode(retail.m_ctl);
    const QString error = QString::fromLatin1(InPay_Retail_GetLastError(retail.m_ctl));
    const QString text = getText(retail, InPay::Retail::ResponseText);
    const QString responseCode = getText(retail, InPay::Retail::ResponseCode);
    // The error code is appended even when it is 0. A refusal with the text "Declined", no error
    // text and response code "05" becomes "Declined error code: 0 response code: 05".
    QString message = text + error + QStringLiteral(" error code: ") + QString::number(code);
    // A gateway's refusal says why in its response code as well ("05", "54").
    if (!approved && code == 0 && !responseCode.isEmpty())
        message += QStringLiteral(" response code: ") + responseCode;
    card.setValue(QStringLiteral("message"), message);
    card.setStatus(approved ? QStringLiteral("APPROVED") : QStringLiteral("DECLINED"));
    card.setValue(QStringLiteral("authorization_code"), getText(retail, InPay::Retail::ApprovalCode));
    card.setValue(QStringLiteral("avs"), getText(retail, InPay::Retail::AvsResult));
    card.setValue(QStringLiteral("Server_utc"),
                  QString::number(answeredAt > 0 ? answeredAt : ZVClock::now().toMSecsSinceEpoch()));

    // The same gateway transaction already recorded for this order (by the
    // server: a station's row records nothing a gateway did). An answer
    // without a transaction id (the gateway was not reached, or took
    // nothing) repeats nothing.
    if (!card.value(QStringLiteral("transaction_id")).isEmpty()) {
        // Looks before this row is written, or the row could find itself. The status DUPLICATE
        // also keeps the amount from being added to the global balance a second time, since the
        // check further down asks for APPROVED.
        QSqlQuery dup(db);
        dup.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM credit_card_tb c WHERE c.transaction_id=? "
                                   "AND c.order_id=? AND ")
                    + SCreditCardHandler::recordedByServer(QStringLiteral("c")) + QStringLiteral(") AS mycheck"));
        dup.addBindValue(card.value(QStringLiteral("transaction_id")));
        dup.addBindValue(card.value(QStringLiteral("order_id")));
        if (dup.exec() && dup.next() && dup.value(QStringLiteral("mycheck")).toInt() != 0)
            card.setStatus(QStringLiteral("DUPLICATE"));
    }

    QSqlQuery q(db);
    q.prepare(SCreditCardHandler::upsert(SCreditCardHandler::kByGateway));
    SCreditCardHandler::bindCreditCardResult(card, q);
    const bool stored = q.exec();
    if (!stored)
        SHandler::logWriteFailure(QStringLiteral("error inserting credit report item for order : "), q);

    qDebug() << "Approval Code: " << getText(retail, InPay::Retail::ApprovalCode);
    qDebug() << "Response Code: " << getText(retail, InPay::Retail::ResponseCode);
    qDebug() << "Invoice Number: " << getText(retail, InPay::Retail::InvoiceNumber);
    qDebug() << "Transaction ID: " << getText(retail, InPay::Retail::TransactionId);
    qDebug() << "Response Text: " << text;
    qDebug() << "Transaction " << (approved ? "Approved." : "Declined.");

    // Sales through a store's own account end here; what follows is the bookkeeping for money that
    // came in through the global account.
    if (card.value(QStringLiteral("gateway_kind")) != QLatin1String("GLOBAL"))
        return stored;
    const QString globalId = ZVUtils::uuid();
    QSqlQuery g(db);
    g.prepare(ZVSql::upsert(QStringLiteral("global_payment_tb")));
    const QString amount = card.value(QStringLiteral("amount"));
    const QString rate = card.value(QStringLiteral("rate"));
    g.bindValue(QStringLiteral(":id"), globalId);
    g.bindValue(QStringLiteral(":bjid"), card.value(QStringLiteral("store")));
    g.bindValue(QStringLiteral(":kind"), QStringLiteral("CREDITCARD"));
    g.bindValue(QStringLiteral(":payment_id"), card.value(QStringLiteral("payment_id")));
    g.bindValue(QStringLiteral(":cc_trans_id"), card.getId());
    // A QVariant with a type but no value is bound as SQL NULL: no transfer exists yet for this
    // payment.
    g.bindValue(QStringLiteral(":transfer_id"), QVariant(QVariant::String));
    // An empty amount or rate is stored as 0, because an empty string is no number for the
    // database.
    g.bindValue(QStringLiteral(":amount"), amount.isEmpty() ? QVariant(0.0) : QVariant(amount));
    g.bindValue(QStringLiteral(":action"), card.value(QStringLiteral("action")));
    g.bindValue(QStringLiteral(":rate"), rate.isEmpty() ? QVariant(0.0) : QVariant(rate));
    g.bindValue(QStringLiteral(":mode"), card.value(QStringLiteral("gateway_mode")));
    g.bindValue(QStringLiteral(":created_on"), ZVUtils::dateToString(ZVClock::now()));
    g.bindValue(QStringLiteral(":status"), QStringLiteral("OPEN"));
    if (!g.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error inserting global payment : "), g);
        return stored;
    }
    const QString action = card.value(QStringLiteral("action"));
    // An authorisation reserves money and does not raise the balance. An AUTH of 20.00 leaves an
    // OPEN row, and its CAPTURE then adds the 20.00, so the money counts once.
    if (action != QLatin1String("SALE") && action != QLatin1String("CAPTURE")) {
        qDebug() << "non sale capture global pay .... " << action;
        return stored;
    }
    // Only money the gateway approved raises the balance; the row stays open.
    if (card.getStatus() != QLatin1String("APPROVED")) {
        qDebug() << "non approved global pay .... " << card.getStatus();
        return stored;
    }
    // The row is closed only after the balance was raised. If crediting fails it stays OPEN, which
    // shows that its amount is not yet in the balance.
    if (!creditGlobalBalance(card.value(QStringLiteral("store")), amount.toDouble(), QStringLiteral("USD"), db))
        return stored;
    QSqlQuery close(db);
    close.prepare(QStringLiteral("UPDATE global_payment_tb SET status='CLOSE' WHERE id=?"));
    close.addBindValue(globalId);
    if (!close.exec())
        SHandler::logWriteFailure(QStringLiteral("error closing global payment : "), close);
    return stored;
}

bool creditGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db)
{
    // Returns what the handler reports; the caller above closes the payment row only on true. The
    // first argument is the store whose balance grows.
    return SGlobalBalanceHandler::addGlobalBalance(bjid, amount, kind, db);
}
