#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class ZVItem;
class Retail;
class SStoreHolds;

// Gateway operations of card payments: each builds a card-transaction row
// from the payment row, runs one retail object of the card-payment library
// on the chosen merchant account, records the answer as a new card row and
// writes the outcome back into the payment row. The card row carries card
// data in memory only; only credit_card_tb columns are stored.
//
// Each returns why no gateway was asked (no gateway account for the store,
// an account whose kind is no gateway of the catalogue...), empty when one
// was: an operation that reached no gateway records nothing and leaves the
// payment row as it was. Why it was not asked, by kind, is unsentKind().
QString paymentSale(ZVItem &payment, const QSqlDatabase &db);
QString paymentAuthorize(ZVItem &payment, const QSqlDatabase &db);
QString paymentCapture(ZVItem &payment, const QSqlDatabase &db);
QString paymentRefund(ZVItem &payment, const QSqlDatabase &db);

// Why the last operation of the calling thread reached no gateway: a set-up
// that is wrong (no account, an unknown kind), a database that failed or gave
// up while the account was read (unsentDatabaseError() tells its error), a
// claim that this request no longer held right before the call, or a claim
// taken over whose earlier call's outcome the gateway could not tell.
enum class UnsentKind { SetUp, Database, ClaimLost, Unresolved };
UnsentKind unsentKind();
QString unsentDatabaseError();

QString saleManualCard(ZVItem &card, const QSqlDatabase &db);
QString saleTrackCard(ZVItem &card, const QSqlDatabase &db);
QString authorizeManualCard(ZVItem &card, const QSqlDatabase &db);
QString authorizeTrackCard(ZVItem &card, const QSqlDatabase &db);
QString captureTransaction(ZVItem &card, const QSqlDatabase &db);
QString refundTransaction(ZVItem &card, const QSqlDatabase &db);

// Account selection: loads the account into the retail object; returns why
// it could not (nothing loaded then), empty when it did.
QString setupGateway(ZVItem &card, Retail &retail, const QSqlDatabase &db);
QString setupGatewayById(ZVItem &card, Retail &retail, const QSqlDatabase &db);
// Sets the library's gateway number (and test address) of the active
// catalogue entry `name`; false when the catalogue has none of that name.
// `failed` receives why, when the catalogue could not be read.
bool setGatewayByName(const QString &name, Retail &retail, bool useTest, const QSqlDatabase &db,
                      QString *failed = nullptr);

// Which account a card row names, seen from a store: none at all, the
// store's own, the operator's global account that the store charges
// through, or one the store may not use (another store's, or the global one
// of a store that does not use it).
enum class AccountStanding { None, Own, Global, Foreign };
AccountStanding accountStanding(const QString &gatewayId, const QString &store, const QSqlDatabase &db);
// Whether the store charges through the operator's global account.
// `failed` receives why, when the setting could not be read.
bool usesGlobalGateway(const QString &store, const QSqlDatabase &db, QString *failed = nullptr);
// Whether a card row of another store holds this gateway transaction at the
// same merchant account as the account `gatewayId` (a `gate_way_tb` id).
bool gatewayTransactionOfOtherStore(const QString &transactionId, const QString &gatewayId, const QString &store,
                                    const QSqlDatabase &db);
// Whether a capture or refund for a payment of `store` may continue the card
// row `cardRowId`: the row is the store's, it names no account the store may
// not use, and no other store's card row carries its gateway transaction.
// `why` tells the refusal for the log.
bool followUpAllowed(const QString &cardRowId, const QString &store, const QSqlDatabase &db, QString *why);
// Whether a card row that a station hands in may be stored for `store`: it
// names no account the store may not use and no gateway transaction of
// another store.
bool cardRowAllowed(const ZVItem &card, const QString &store, const QSqlDatabase &db, QString *why);

// The card row of an operation (`action`: SALE, AUTH, CAPTURE or REFUND)
// already approved for payment `paymentId` under one of `stores`, filled into
// `card`. Such an operation is answered from what is stored, never sent to
// the gateway again; when the card rows cannot be read, nothing is sent.
class QSqlRecord;
enum class EarlierOperation { None, Approved, Unreadable };
EarlierOperation approvedOperation(const QString &paymentId, const QString &action, const QStringList &stores,
                       const QSqlDatabase &db, ZVItem &card);
// The approved capture of the authorisation row `authorisationRow`, under
// any payment id, filled into `card`.
EarlierOperation approvedCapture(const QString &authorisationRow, const QSqlDatabase &db, ZVItem &card);
// Fills `card` with the columns of the card row `rec`, a NULL as an empty text.
void fillCardRow(const QSqlRecord &rec, ZVItem &card);

// The claim of a card operation (a payment's SALE, AUTH, CAPTURE or
// REFUND), taken before the gateway is called, by a station's request and by
// the settlement alike, so that operations arriving at once charge a card
// once. The claim is a card row with the status "PENDING" under an id made
// from the payment id and the action (a payment id is one payment, of one
// store): the database holds that id once, so of two claims at once the
// second meets the first's key. The claim ends (its row goes) when the one
// that holds it has recorded the outcome, whatever it was, so a declined
// operation may be tried again. A claim is no card operation: no station
// reads it as one.
//
// A claim names the run of the process that holds it (see SStoreHolds). It
// is taken over only once that run is known to have stopped acting: none of
// its leases in store_holder_tb runs any more, nor ran within the holds'
// margin, and the store of the claim was not taken by another process
// within that margin either (a request that passed its holder's checks
// has the margin to end). A claim of this run itself is taken over once it
// is older than any request of it lasts; a claim that names no run (a
// process that holds no stores) once it is that old. The holder checks
// right before it calls the gateway that the claim is still its own in the
// database and that its process still holds the claim's store by its own
// clock (SStoreHolds::holdsNow); it does not call otherwise.
//
// Every call carries the claim's token as its reference at the gateway. A
// claim taken over from a holder that stopped may have reached the gateway
// before it stopped: its outcome is unknown. The one that takes it over
// asks the gateway first for the operation under the earlier reference and
// records what the gateway holds, approved or declined, instead of sending
// it again; only when the gateway holds nothing under it is the operation
// sent. When the gateway cannot be asked, nothing is sent and the claim is
// left to be resolved by a later attempt; the till is answered `conflict`.
//
// The claim's key is decided as the database compares keys (letter case,
// accents, trailing blanks): two spellings of one payment id are one claim.
// A capture is claimed for the authorisation it captures, whatever payment
// id it comes under, so one authorisation is captured once.
class CardOperationClaim
{
public:
    enum Outcome {
        Claimed,    // this request holds the operation
        InProgress, // another request holds it and has not ended
        Failed      // the claim could not be written or read: nothing is sent
    };

    // `holds`: the stores this process holds (null: a process that holds
    // none, as in a server that does not listen).
    explicit CardOperationClaim(const QSqlDatabase &db, const SStoreHolds *holds = nullptr);
    ~CardOperationClaim(); // ends a claim held
    CardOperationClaim(const CardOperationClaim &) = delete;
    CardOperationClaim &operator=(const CardOperationClaim &) = delete;

    // Claims the payment row's operation (its id and gateway_action) for
    // `store`; `action` replaces the row's gateway_action when given. A
    // capture that names its authorisation (transaction_id) is claimed for
    // that authorisation.
    Outcome take(const ZVItem &payment, const QString &store, const QString &action = QString());
    // Ends the claim this object holds (nothing when it holds none).
    void release();
    // Whether the claim row is still this object's (false too when it
    // cannot be read).
    bool stillHeld() const;
    bool holds() const { return !m_id.isEmpty(); }
    // This claim's reference at the gateway (its token).
    QString reference() const { return m_token; }
    // The reference of the claim this one took over from a holder that
    // stopped (empty when the claim was new): its call's outcome is not
    // known here.
    QString earlierReference() const { return m_earlier; }
    // Right before a gateway call: the claim is still this object's and its
    // process still holds the claim's store now. Logs why not.
    bool mayCall() const;
    // The earlier call's outcome could not be learned: the claim is left
    // in the table for a later attempt to resolve (taken over at once, as a
    // claim of no running process), and this object holds it no more.
    void leaveUnresolved();

    // The id of the claim row of an operation keyed on `key` (a payment id,
    // or the authorisation row of a capture), as the database compares it;
    // empty when the database could not be asked.
    static QString rowId(const QSqlDatabase &db, const QString &key, const QString &action);
    // The text a claim of the row's operation is keyed on.
    static QString claimKey(const ZVItem &payment, const QString &action);
    // The claim that the calling thread's operation holds now (null when
    // none): checked right before the gateway is called.
    static CardOperationClaim *current();
    // A claim of this run, or of no run, older than this (server clock)
    // belongs to a request that never ended: a gateway call gives up after
    // 30 seconds.
    static constexpr qint64 kAbandonedAfterMs = 120000;
    static constexpr const char *kStatus = "PENDING";

private:
    QString holderRun() const;

    QSqlDatabase m_db;
    const SStoreHolds *m_holds;
    QString m_id;
    QString m_store;
    QString m_token;   // which claim of that id is this object's
    QString m_earlier; // the token of the claim taken over, if any
};

void cardItemFromPayment(const ZVItem &payment, ZVItem &card, const QSqlDatabase &db);
// Copies the keys a card row shares with its payment (order, cashier, store,
// times and the card-holder and card keys).
void copyPaymentKeys(const ZVItem &payment, ZVItem &card);
void copyResultToPayment(const ZVItem &card, ZVItem &payment);
void saveTransactionResult(ZVItem &card, Retail &retail, const QSqlDatabase &db);

// Credits a store's global balance of a kind (creates the row on first use).
bool creditGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db);

// The amount as the gateway gets it: two decimals (0.00 when not a number).
QString gatewayAmount(const QString &text);
