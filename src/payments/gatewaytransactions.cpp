#include "payments/gatewaytransactions.h"

#include <QDebug>
#include <QMutex>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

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

thread_local UnsentKind t_unsentKind = UnsentKind::SetUp;
thread_local QString t_unsentDatabaseError;

// Why no gateway was asked because a statement failed: the database gave
// up waiting (a lock, a database that did not answer in time) or failed.
QString databaseUnsent(const QSqlQuery &q, const QString &what)
{
    SHandler::logWriteFailure(QStringLiteral("error reading ") + what + QStringLiteral(" : "), q);
    t_unsentKind = UnsentKind::Database;
    t_unsentDatabaseError = q.lastError().databaseText();
    if (t_unsentDatabaseError.isEmpty())
        t_unsentDatabaseError = q.lastError().text();
    if (SHandler::statementCondition(t_unsentDatabaseError) == QXmppStanza::Error::ResourceConstraint)
        return QStringLiteral("gave up waiting for the database reading ") + what;
    return QStringLiteral("the database failed reading ") + what;
}

void startUnsent()
{
    t_unsentKind = UnsentKind::SetUp;
    t_unsentDatabaseError.clear();
}

// Right before the gateway is called: the claim of this operation is still
// this request's own, and its process still holds the claim's store (a
// claim taken over meanwhile, or a process past its hold, sends nothing).
QString claimLost()
{
    const CardOperationClaim *claim = CardOperationClaim::current();
    if (!claim || claim->mayCall())
        return QString();
    t_unsentKind = UnsentKind::ClaimLost;
    return QStringLiteral("card operation claim taken over by another request");
}

void setText(Retail &r, int property, const QString &value)
{
    const QByteArray bytes = value.toLatin1();
    InPay_Retail_Set(r.m_ctl, property, 0, bytes.constData(), 0);
}

void setInt(Retail &r, int property, int value)
{
    InPay_Retail_Set(r.m_ctl, property, 0, inPayInt(value), 0);
}

QString getText(Retail &r, int property)
{
    const char *p = static_cast<const char *>(InPay_Retail_Get(r.m_ctl, property, 0, nullptr));
    return p ? QString::fromLatin1(p) : QString();
}

int getInt(Retail &r, int property)
{
    return inPayToInt(InPay_Retail_Get(r.m_ctl, property, 0, nullptr));
}

int toInt(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

void setTransactionFields(const ZVItem &card, Retail &r)
{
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
    saveTransactionResult(card, r, db);
    qDebug() << "Error:\n" << result << QString::fromLatin1(InPay_Retail_GetLastError(r.m_ctl));
}

enum class Entry { Manual, Track };

// Before a call under a claim: the claim's reference goes with the call. A
// claim taken over from a holder that stopped may have reached the gateway
// already: the gateway is asked for the operation under the earlier
// reference, and what it holds is the outcome, recorded as a call's would
// be. Returns true when the call is to be made; false when it is not: the
// outcome was found and recorded (`why` empty) or could not be learned
// (`why` says so, and the claim is left for a later attempt).
bool resolveEarlierCall(ZVItem &card, ZaVovovo &r, const QSqlDatabase &db, QString *why)
{
    CardOperationClaim *claim = CardOperationClaim::current();
    if (!claim)
        return true;
    const QString earlier = claim->earlierReference();
    if (!earlier.isEmpty()) {
        setText(r, InPay::Retail::Reference, earlier);
        void *none[1] = {nullptr};
        int zero[1] = {0};
        const int result = InPay_Retail_Do(r.m_ctl, InPay::Retail::Lookup, 0, none, zero);
        if (result != 0) {
            qWarning().noquote() << "card operation of a claim taken over not sent: the gateway could not tell "
                                    "the earlier call's outcome:"
                                 << QString::fromLatin1(InPay_Retail_GetLastError(r.m_ctl));
            claim->leaveUnresolved();
            t_unsentKind = UnsentKind::Unresolved;
            *why = QStringLiteral("card operation in progress: the outcome of an earlier attempt is not known yet");
            return false;
        }
        if (!getText(r, InPay::Retail::TransactionId).isEmpty()) {
            qInfo().noquote() << "card operation of a claim taken over found at the gateway, not sent again:"
                              << card.value(QStringLiteral("action")) << card.value(QStringLiteral("payment_id"))
                              << getText(r, InPay::Retail::TransactionId);
            finish(card, r, result, db);
            why->clear();
            return false;
        }
    }
    setText(r, InPay::Retail::Reference, claim->reference());
    return true;
}

QString runNew(ZVItem &card, const QSqlDatabase &db, Entry entry, int method)
{
    ZaVovovo r;
    startUnsent();
    const QString why = setupGateway(card, r, db);
    if (!why.isEmpty())
        return why;
    setTransactionFields(card, r);
    if (entry == Entry::Manual)
        setManualCardFields(card, r);
    else
        setTrackCardFields(card, r);
    QString unresolved;
    if (!resolveEarlierCall(card, r, db, &unresolved))
        return unresolved;
    const QString lost = claimLost();
    if (!lost.isEmpty())
        return lost;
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
    case AccountStanding::None:
        break;
    }
    return true;
}

QString runFollowUp(ZVItem &card, const QSqlDatabase &db, int method, const QString &amount)
{
    ZaVovovo r;
    startUnsent();
    const QString why = setupGatewayById(card, r, db);
    if (!why.isEmpty())
        return why;
    setText(r, InPay::Retail::OrderId, card.value(QStringLiteral("order_id")));
    QString unresolved;
    if (!resolveEarlierCall(card, r, db, &unresolved))
        return unresolved;
    const QString lost = claimLost();
    if (!lost.isEmpty())
        return lost;
    QByteArray tx = card.value(QStringLiteral("transaction_id")).toLatin1();
    QByteArray am = amount.toLatin1();
    void *params[2] = {tx.data(), am.data()};
    int lengths[2] = {0, 0};
    const int result = InPay_Retail_Do(r.m_ctl, method, 2, params, lengths);
    finish(card, r, result, db);
    return QString();
}

QString runPayment(ZVItem &payment, const QSqlDatabase &db, QString (*manual)(ZVItem &, const QSqlDatabase &),
                   QString (*track)(ZVItem &, const QSqlDatabase &))
{
    ZVItem card;
    cardItemFromPayment(payment, card, db);
    const QString why = !payment.value(QStringLiteral("track_number")).isEmpty() ? track(card, db) : manual(card, db);
    if (why.isEmpty())
        copyResultToPayment(card, payment);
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
    if (!takeAccountKind(card, db))
        return QString();
    return runFollowUp(card, db, InPay::Retail::Capture, card.value(QStringLiteral("amount")));
}

QString refundTransaction(ZVItem &card, const QSqlDatabase &db)
{
    // Refunds go only through a store's own account.
    if (!takeAccountKind(card, db))
        return QString();
    if (card.value(QStringLiteral("gateway_kind")) != QLatin1String("PRIVATE")) {
        card.setStatus(QStringLiteral("DECLINED"));
        return QString();
    }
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
    if (useTest && q.value(QStringLiteral("support_test_gateway")).toBool())
        setText(retail, InPay::Retail::GatewayUrl, q.value(QStringLiteral("test_gateway_url")).toString());
    return true;
}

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
    if (q.next())
        useGlobal = toInt(q.value(QStringLiteral("value")).toString()) != 0;
    return useGlobal;
}

AccountStanding accountStanding(const QString &gatewayId, const QString &store, const QSqlDatabase &db)
{
    if (gatewayId.isEmpty())
        return AccountStanding::None;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT store FROM gate_way_tb WHERE id=?"));
    q.addBindValue(gatewayId);
    if (!q.exec())
        return AccountStanding::Foreign; // unknown is never taken for allowed
    if (!q.next())
        return AccountStanding::None;
    if (!store.isEmpty() && q.value(0).toString() == store)
        return AccountStanding::Own;
    if (store.isEmpty() || !usesGlobalGateway(store, db))
        return AccountStanding::Foreign;
    QSqlQuery g(db);
    g.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM global_gateway_tb WHERE status='ACTIVE' AND gateway_id=?)"));
    g.addBindValue(gatewayId);
    if (g.exec() && g.next() && g.value(0).toInt() != 0)
        return AccountStanding::Global;
    return AccountStanding::Foreign;
}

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
    if (store.isEmpty() || q.value(0).toString() != store)
        return refuse("card row of another store");
    if (accountStanding(q.value(1).toString(), store, db) == AccountStanding::Foreign)
        return refuse("gateway account of another store");
    if (gatewayTransactionOfOtherStore(q.value(2).toString(), q.value(1).toString(), store, db))
        return refuse("gateway transaction of another store");
    return true;
}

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
    const QString kind = account.value(QStringLiteral("kind")).toString();
    QString failed;
    if (!setGatewayByName(kind, retail, account.value(QStringLiteral("use_test_gateway")).toBool(), db, &failed))
        return !failed.isEmpty() ? failed : QStringLiteral("unknown gateway kind \"%1\" of gateway account %2")
            .arg(kind, account.value(QStringLiteral("id")).toString());
    setText(retail, InPay::Retail::AccountId, account.value(QStringLiteral("account_id")).toString());
    setText(retail, InPay::Retail::SecretKey, account.value(QStringLiteral("secret_key")).toString());
    return QString();
}
}

QString setupGateway(ZVItem &card, Retail &retail, const QSqlDatabase &db)
{
    const QString store = card.value(QStringLiteral("store"));
    QString settingFailed;
    const bool useGlobal = usesGlobalGateway(store, db, &settingFailed);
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
        card.setValue(QStringLiteral("global_gateway_id"), g.value(QStringLiteral("id")).toString());
        card.setValue(QStringLiteral("rate"), g.value(QStringLiteral("rate")).toString());
        account.prepare(QStringLiteral("SELECT * FROM gate_way_tb WHERE id=? AND status='ACTIVE'"));
        account.addBindValue(g.value(QStringLiteral("gateway_id")).toString());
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
    setInt(retail, InPay::Retail::TestMode, mode == QLatin1String("LIVE") ? 0 : 1);
    card.setValue(QStringLiteral("gateway_id"), account.value(QStringLiteral("id")).toString());
    card.setValue(QStringLiteral("gateway_mode"), mode);
    return QString();
}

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
        return id.isEmpty() ? QStringLiteral("no gateway account recorded with the earlier card transaction")
                            : QStringLiteral("no active gateway account ") + id;
    }
    const QString why = loadAccount(account, retail, db);
    if (!why.isEmpty()) {
        qDebug() << "gateway setting error ..." << why;
        return why;
    }
    setInt(retail, InPay::Retail::TestMode,
           card.value(QStringLiteral("gateway_mode")) == QLatin1String("LIVE") ? 0 : 1);
    return QString();
}

EarlierOperation approvedOperation(const QString &paymentId, const QString &action, const QStringList &stores,
                                   const QSqlDatabase &db, ZVItem &card)
{
    if (paymentId.isEmpty() || action.isEmpty() || stores.isEmpty())
        return EarlierOperation::None;
    QStringList marks;
    for (int i = 0; i < stores.size(); ++i)
        marks << QStringLiteral("?");
    // The row the payment names first, else the latest.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT c.* FROM credit_card_tb c LEFT JOIN payment_tb p ON p.id = c.payment_id "
                             "WHERE c.payment_id=? AND c.action=? AND c.status='APPROVED' AND c.store IN (")
              + marks.join(QStringLiteral(", "))
              + QStringLiteral(") ORDER BY (p.transaction_id <=> c.id) DESC, c.server_utc DESC LIMIT 1"));
    q.addBindValue(paymentId);
    q.addBindValue(action);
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

EarlierOperation approvedCapture(const QString &authorisationRow, const QSqlDatabase &db, ZVItem &card)
{
    if (authorisationRow.isEmpty())
        return EarlierOperation::None;
    // A capture's card row names the row it captured as its master.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT * FROM credit_card_tb WHERE master_id=? AND action='CAPTURE' "
                             "AND status='APPROVED' ORDER BY server_utc LIMIT 1"));
    q.addBindValue(authorisationRow);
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
    for (int i = 0; i < rec.count(); ++i)
        card.setValue(rec.fieldName(i), rec.isNull(i) ? QString(QLatin1String("")) : rec.value(i).toString());
}

CardOperationClaim::CardOperationClaim(const QSqlDatabase &db, const SStoreHolds *holds) : m_db(db), m_holds(holds) {}

namespace {
thread_local CardOperationClaim *t_currentClaim = nullptr;
}

CardOperationClaim::~CardOperationClaim()
{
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

QString CardOperationClaim::rowId(const QSqlDatabase &db, const QString &key, const QString &action)
{
    // The key as the tables compare it: its collation's weights, without
    // the trailing blanks the comparison ignores. Two spellings that the
    // database takes for one id give one claim.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT ") + ZVSql::nameKey(QStringLiteral("?")));
    q.addBindValue(key);
    if (!q.exec() || !q.next()) {
        SHandler::logWriteFailure(QStringLiteral("error keying card operation claim : "), q);
        return QString();
    }
    static const QUuid space(QStringLiteral("{6f0f3d4e-2b1a-5c8e-9d47-31a6c0e5b2f9}"));
    const QString weights = q.value(0).toString();
    return QUuid::createUuidV5(space, weights + QLatin1Char('\n') + action.toUpper()).toString();
}

QString CardOperationClaim::claimKey(const ZVItem &payment, const QString &action)
{
    // One capture per authorisation, under whatever payment id it comes.
    const QString authorisation = payment.value(QStringLiteral("transaction_id"));
    if (action == QLatin1String("CAPTURE") && !authorisation.isEmpty())
        return QStringLiteral("authorisation:") + authorisation;
    return payment.getId();
}

bool CardOperationClaim::stillHeld() const
{
    if (m_id.isEmpty())
        return false;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT EXISTS(SELECT * FROM credit_card_tb WHERE id=? AND status=? AND ext_info=?)"));
    q.addBindValue(m_id);
    q.addBindValue(QString::fromLatin1(kStatus));
    q.addBindValue(m_token);
    if (!q.exec() || !q.next()) {
        SHandler::logWriteFailure(QStringLiteral("error reading card operation claim : "), q);
        return false;
    }
    return q.value(0).toInt() != 0;
}

bool CardOperationClaim::mayCall() const
{
    if (!stillHeld()) {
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
    if (t_currentClaim == this)
        t_currentClaim = nullptr;
    if (m_id.isEmpty())
        return;
    // Named by no run and old: the next attempt takes it over at once and
    // asks the gateway under its reference again.
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE credit_card_tb SET transaction_id='', server_utc=0, ext_info=? "
                             "WHERE id=? AND status=? AND ext_info=?"));
    q.addBindValue(m_earlier);
    q.addBindValue(m_id);
    q.addBindValue(QString::fromLatin1(kStatus));
    q.addBindValue(m_token);
    if (!q.exec())
        SHandler::logWriteFailure(QStringLiteral("error leaving card operation claim : "), q);
    m_id.clear();
    m_token.clear();
    m_earlier.clear();
}

CardOperationClaim::Outcome CardOperationClaim::take(const ZVItem &payment, const QString &store,
                                                     const QString &claimedAction)
{
    release();
    const QString action = claimedAction.isEmpty() ? payment.value(QStringLiteral("gateway_action")) : claimedAction;
    const QString id = rowId(m_db, claimKey(payment, action), action);
    if (id.isEmpty())
        return Failed;
    const QString token = ZVUtils::uuid();
    const QString run = holderRun();
    const qint64 now = ZVClock::now().toMSecsSinceEpoch();
    const QString message = QStringLiteral("operation in progress");
    auto text = [&payment](const char *key) {
        const QString v = payment.value(QString::fromLatin1(key));
        return v.isNull() ? QString(QLatin1String("")) : v;
    };

    QSqlQuery insert(m_db);
    insert.prepare(QStringLiteral("INSERT INTO credit_card_tb (id, store, action, order_id, cashier, bjid, amount, "
                                  "payment_id, status, message, server_utc, created_on, ext_info, transaction_id) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QVariant &v : {QVariant(id), QVariant(store), QVariant(action), QVariant(text("order_id")),
                              QVariant(text("cashier")), QVariant(text("bjid")),
                              QVariant(gatewayAmount(payment.value(QStringLiteral("total")))),
                              QVariant(payment.getId()), QVariant(QString::fromLatin1(kStatus)), QVariant(message),
                              QVariant(now), QVariant(text("created_on")), QVariant(token), QVariant(run)})
        insert.addBindValue(v);
    if (insert.exec()) {
        m_id = id;
        m_store = store;
        m_token = token;
        t_currentClaim = this;
        return Claimed;
    }
    if (insert.lastError().nativeErrorCode() != QLatin1String("1062")) {
        SHandler::logWriteFailure(QStringLiteral("error claiming card operation : "), insert);
        return Failed;
    }

    // The id is held: by one still at work, or by one whose holder stopped
    // acting, whose claim this one takes over. Only a claim row is taken
    // over, never a card operation. Which claim is taken over is the token
    // read here: its call may have reached the gateway under it.
    QSqlQuery held(m_db);
    held.prepare(QStringLiteral("SELECT ext_info FROM credit_card_tb WHERE id=? AND status=?"));
    held.addBindValue(id);
    held.addBindValue(QString::fromLatin1(kStatus));
    if (!held.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error reading card operation claim : "), held);
        return Failed;
    }
    if (!held.next())
        return InProgress;
    const QString earlier = held.value(0).toString();
    held.finish();

    // The holder stopped acting: a run none of whose leases runs now or ran
    // within the margin, on a store not taken by another process within the
    // margin; or (this run's own, or a claim of no run) one older than any
    // request lasts.
    const qint64 marginUs = (m_holds ? m_holds->marginMs() : 0) * 1000;
    QSqlQuery takeOver(m_db);
    takeOver.prepare(QStringLiteral(
        "UPDATE credit_card_tb SET store=?, action=?, order_id=?, cashier=?, bjid=?, amount=?, payment_id=?, "
        "message=?, server_utc=?, created_on=?, ext_info=?, transaction_id=?, response_approved=NULL "
        "WHERE id=? AND status=? AND ext_info=? AND ("
        "(IFNULL(transaction_id, '') IN ('', ?) AND IFNULL(server_utc, 0) <= ?) "
        "OR (IFNULL(transaction_id, '') NOT IN ('', ?) "
        "AND NOT EXISTS (SELECT * FROM store_holder_tb h WHERE (h.run = credit_card_tb.transaction_id "
        "OR h.holder = credit_card_tb.transaction_id) AND h.lease_until > NOW(3) - INTERVAL ? MICROSECOND) "
        "AND NOT EXISTS (SELECT * FROM store_holder_tb t WHERE t.store = credit_card_tb.store "
        "AND t.taken_on > NOW(3) - INTERVAL ? MICROSECOND)))"));
    for (const QVariant &v : {QVariant(store), QVariant(action), QVariant(text("order_id")), QVariant(text("cashier")),
                              QVariant(text("bjid")), QVariant(gatewayAmount(payment.value(QStringLiteral("total")))),
                              QVariant(payment.getId()), QVariant(message), QVariant(now),
                              QVariant(text("created_on")), QVariant(token), QVariant(run), QVariant(id),
                              QVariant(QString::fromLatin1(kStatus)), QVariant(earlier), QVariant(run),
                              QVariant(now - kAbandonedAfterMs), QVariant(run), QVariant(marginUs),
                              QVariant(marginUs)})
        takeOver.addBindValue(v);
    if (!takeOver.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error claiming card operation : "), takeOver);
        return Failed;
    }
    if (takeOver.numRowsAffected() <= 0)
        return InProgress;
    qInfo().noquote() << "card operation claim taken over from a holder that stopped:" << action << payment.getId();
    m_id = id;
    m_store = store;
    m_token = token;
    m_earlier = earlier;
    t_currentClaim = this;
    return Claimed;
}

void CardOperationClaim::release()
{
    if (t_currentClaim == this)
        t_currentClaim = nullptr;
    if (m_id.isEmpty())
        return;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("DELETE FROM credit_card_tb WHERE id=? AND status=? AND ext_info=?"));
    q.addBindValue(m_id);
    q.addBindValue(QString::fromLatin1(kStatus));
    q.addBindValue(m_token);
    // A claim that cannot be removed now is taken over once its holder
    // stopped, or (by this run) once it is old.
    if (!q.exec())
        SHandler::logWriteFailure(QStringLiteral("error ending card operation claim : "), q);
    m_id.clear();
    m_token.clear();
    m_earlier.clear();
}

void cardItemFromPayment(const ZVItem &payment, ZVItem &card, const QSqlDatabase &db)
{
    const QString earlier = payment.value(QStringLiteral("transaction_id"));
    static const char *const carried[] = {"transaction_id", "masked_payment_account", "card_type", "gateway_id",
                                          "global_gateway_id", "gateway_kind", "rate", "gateway_mode"};
    if (!earlier.isEmpty()) {
        card.setId(earlier);
        QSqlQuery q(db);
        q.prepare(ZVSql::select(QStringLiteral("credit_card_tb")) + QStringLiteral(" WHERE id=?"));
        q.addBindValue(earlier);
        const bool found = q.exec() && q.next();
        for (const char *k : carried) {
            const QString key = QString::fromLatin1(k);
            card.setValue(key, found ? q.value(key).toString() : QString(QLatin1String("")));
        }
    }
    card.setValue(QStringLiteral("payment_id"), payment.getId());
    card.setValue(QStringLiteral("action"), payment.value(QStringLiteral("gateway_action")));
    // The card row carries the payment it was made for (card data left
    // out): a charge whose payment row could not be written is recorded
    // from it later.
    ZVItem kept(payment);
    stripCardData(kept);
    QJsonObject withPayment;
    withPayment.insert(QStringLiteral("payment"), kept.toJsonObj());
    card.setValue(QStringLiteral("ext_info"), QString::fromUtf8(QJsonDocument(withPayment).toJson(QJsonDocument::Compact)));
    card.setValue(QStringLiteral("amount"), gatewayAmount(payment.value(QStringLiteral("total"))));
    copyPaymentKeys(payment, card);
}

void copyPaymentKeys(const ZVItem &payment, ZVItem &card)
{
    static const char *const same[] = {"order_id", "cashier", "store", "bjid", "client_utc", "created_on",
                                       "track_number", "track_data", "card_number", "month", "year", "cvv2",
                                       "first_name", "last_name", "addr1", "addr2", "city", "state", "zip",
                                       "country", "phone", "email", "masked_payment_account", "card_type"};
    for (const char *k : same) {
        const QString key = QString::fromLatin1(k);
        card.setValue(key, payment.value(key));
    }
}

void copyResultToPayment(const ZVItem &card, ZVItem &payment)
{
    payment.setValue(QStringLiteral("transaction_id"), card.getId());
    payment.setValue(QStringLiteral("gateway_status"), card.getStatus());
    payment.setStatus(card.getStatus());
    payment.setValue(QStringLiteral("gateway_kind"), card.value(QStringLiteral("gateway_kind")));
}

void saveTransactionResult(ZVItem &card, Retail &retail, const QSqlDatabase &db)
{
    if (!card.getId().isEmpty())
        card.setValue(QStringLiteral("master_id"), card.getId());
    card.setId(ZVUtils::uuid());

    const bool approved = getInt(retail, InPay::Retail::Approved) != 0;
    card.setValue(QStringLiteral("transaction_id"), getText(retail, InPay::Retail::TransactionId));
    card.setValue(QStringLiteral("response_approved"), QString::number(getInt(retail, InPay::Retail::Approved)));
    const int code = InPay_Retail_GetLastErrorCode(retail.m_ctl);
    const QString error = QString::fromLatin1(InPay_Retail_GetLastError(retail.m_ctl));
    const QString text = getText(retail, InPay::Retail::ResponseText);
    const QString responseCode = getText(retail, InPay::Retail::ResponseCode);
    QString message = text + error + QStringLiteral(" error code: ") + QString::number(code);
    // A gateway's refusal says why in its response code as well ("05", "54").
    if (!approved && code == 0 && !responseCode.isEmpty())
        message += QStringLiteral(" response code: ") + responseCode;
    card.setValue(QStringLiteral("message"), message);
    card.setStatus(approved ? QStringLiteral("APPROVED") : QStringLiteral("DECLINED"));
    card.setValue(QStringLiteral("authorization_code"), getText(retail, InPay::Retail::ApprovalCode));
    card.setValue(QStringLiteral("avs"), getText(retail, InPay::Retail::AvsResult));
    card.setValue(QStringLiteral("Server_utc"), QString::number(ZVClock::now().toMSecsSinceEpoch()));

    // The same gateway transaction already recorded for this order. An
    // answer without a transaction id (the gateway was not reached, or took
    // nothing) repeats nothing.
    if (!card.value(QStringLiteral("transaction_id")).isEmpty()) {
        QSqlQuery dup(db);
        dup.prepare(QStringLiteral(
            "SELECT EXISTS(SELECT * FROM credit_card_tb WHERE transaction_id=? AND order_id=?) AS mycheck"));
        dup.addBindValue(card.value(QStringLiteral("transaction_id")));
        dup.addBindValue(card.value(QStringLiteral("order_id")));
        if (dup.exec() && dup.next() && dup.value(QStringLiteral("mycheck")).toInt() != 0)
            card.setStatus(QStringLiteral("DUPLICATE"));
    }

    QSqlQuery q(db);
    q.prepare(SCreditCardHandler::upsert());
    SCreditCardHandler::bindCreditCardResult(card, q);
    if (!q.exec())
        SHandler::logWriteFailure(QStringLiteral("error inserting credit report item for order : "), q);

    qDebug() << "Approval Code: " << getText(retail, InPay::Retail::ApprovalCode);
    qDebug() << "Response Code: " << getText(retail, InPay::Retail::ResponseCode);
    qDebug() << "Invoice Number: " << getText(retail, InPay::Retail::InvoiceNumber);
    qDebug() << "Transaction ID: " << getText(retail, InPay::Retail::TransactionId);
    qDebug() << "Response Text: " << text;
    qDebug() << "Transaction " << (approved ? "Approved." : "Declined.");

    if (card.value(QStringLiteral("gateway_kind")) != QLatin1String("GLOBAL"))
        return;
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
    g.bindValue(QStringLiteral(":transfer_id"), QVariant(QVariant::String));
    g.bindValue(QStringLiteral(":amount"), amount.isEmpty() ? QVariant(0.0) : QVariant(amount));
    g.bindValue(QStringLiteral(":action"), card.value(QStringLiteral("action")));
    g.bindValue(QStringLiteral(":rate"), rate.isEmpty() ? QVariant(0.0) : QVariant(rate));
    g.bindValue(QStringLiteral(":mode"), card.value(QStringLiteral("gateway_mode")));
    g.bindValue(QStringLiteral(":created_on"), ZVUtils::dateToString(ZVClock::now()));
    g.bindValue(QStringLiteral(":status"), QStringLiteral("OPEN"));
    if (!g.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error inserting global payment : "), g);
        return;
    }
    const QString action = card.value(QStringLiteral("action"));
    if (action != QLatin1String("SALE") && action != QLatin1String("CAPTURE")) {
        qDebug() << "non sale capture global pay .... " << action;
        return;
    }
    // Only money the gateway approved raises the balance; the row stays open.
    if (card.getStatus() != QLatin1String("APPROVED")) {
        qDebug() << "non approved global pay .... " << card.getStatus();
        return;
    }
    if (!creditGlobalBalance(card.value(QStringLiteral("store")), amount.toDouble(), QStringLiteral("USD"), db))
        return;
    QSqlQuery close(db);
    close.prepare(QStringLiteral("UPDATE global_payment_tb SET status='CLOSE' WHERE id=?"));
    close.addBindValue(globalId);
    if (!close.exec())
        SHandler::logWriteFailure(QStringLiteral("error closing global payment : "), close);
}

bool creditGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db)
{
    return SGlobalBalanceHandler::addGlobalBalance(bjid, amount, kind, db);
}
