#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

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
// up while the account was read (unsentDatabaseError() tells its error), or
// a claim that this request no longer held right before the call.
enum class UnsentKind { SetUp, Database, ClaimLost };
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
// `card`; for a sale or an authorisation, the approved charge of either (one
// payment id is charged once). Such an operation is answered from what is
// stored, or refused, never sent to the gateway again; when the card rows
// cannot be read, nothing is sent.
class QSqlRecord;
enum class EarlierOperation { None, Approved, Unreadable };
EarlierOperation approvedOperation(const QString &paymentId, const QString &action, const QStringList &stores,
                       const QSqlDatabase &db, ZVItem &card);
// The approved capture of the authorisation row `authorisationRow`, under
// any payment id, filled into `card`.
EarlierOperation approvedCapture(const QString &authorisationRow, const QSqlDatabase &db, ZVItem &card);
// Fills `card` with the columns of the card row `rec`, a NULL as an empty text.
void fillCardRow(const QSqlRecord &rec, ZVItem &card);

// The merchant account a card operation's call went through, as its claim
// keeps it: a look-up of that call asks this account, whatever the store's
// gateway row names since, and the card row of the outcome names it.
struct GatewayAccount
{
    QString id;          // the gate_way_tb row
    QString kind;        // its gateway, a gateway_name of the catalogue
    QString accountId;
    QString secretKey;
    QString mode;        // "LIVE", or any other text for the gateway's test mode
    bool useTest = false;
    QString gatewayKind; // "PRIVATE", or "GLOBAL" through the operator's account
    QString globalId;
    QString rate;

    bool isEmpty() const { return kind.isEmpty() && accountId.isEmpty(); }
    QString toJson() const;
    static GatewayAccount fromJson(const QString &text);
};

// The claim of a card operation (a payment's SALE, AUTH, CAPTURE or
// REFUND), taken before the gateway is called, by a station's request, the
// settlement and the recorder of charged sales alike, so that operations
// arriving at once charge a card once. A claim is a row of the server's own
// table card_claim_tb, which no station reads or writes: one per operation,
// keyed on the payment id (a capture: on the authorisation it captures,
// whatever payment id it comes under) and the action, as the table compares
// keys (letter case, accents, trailing blanks), so two spellings of one
// payment id are one claim. A sale and an authorisation both charge the
// card: they are one claim of the payment id (keyed "CHARGE"), which
// records the operation that holds it. The claim names its store: only a request of
// that store (as the database compares store names) ever takes it over; the
// id held by another store's claim is refused. The claim ends (its row goes)
// once the one that holds it has recorded the outcome, whatever it was, so a
// declined operation may be tried again.
//
// A claim names the run of the process that holds it (see SStoreHolds). It
// is taken over only once that run is known to have stopped acting: none of
// its leases in store_holder_tb runs any more, nor ran within the holds'
// margin, and the store of the claim was not taken by another process
// within that margin either (a request that passed its holder's checks
// has the margin to end). A claim of this run itself is taken over once it
// is older than any request of it lasts; a claim that names no run (a
// process that holds no stores, or a claim left for the recorder) once it
// is that old, or at once when it was left.
//
// Right before it calls the gateway, the holder writes into its claim what
// the call is: its amount and order, the merchant account it goes through,
// the payment's columns as the outcome will store them (never card data nor
// the card holder's name, address or expiry), the card row its outcome will
// be recorded under; that write is also its check that the claim is still
// its own, and then it checks by its own clock that its process still holds
// the claim's store (SStoreHolds::holdsNow). It does not call otherwise.
//
// Every call carries the claim's reference at the gateway. A claim taken
// over from a holder that stopped may have reached the gateway before it
// stopped: the attempt it describes (earlier()) is resolved before anything
// else (see resolveEarlierAttempt) and keeps its own amount, order and
// account; a charge found is recorded as that attempt made it.
class CardOperationClaim
{
public:
    enum Outcome {
        Claimed,    // this request holds the operation
        InProgress, // another request holds it and has not ended
        OtherStore, // the id is held by a claim of another store
        Failed      // the claim could not be written or read: nothing is sent
    };
    // The attempt of a claim taken over, as its holder left it.
    struct Earlier
    {
        QString reference; // its reference at the gateway
        QString operation; // its action ("SALE", "AUTH", "CAPTURE", "REFUND")
        QString store;     // the claim's store, as stored
        QString paymentId;
        QString amount;    // as sent to the gateway; empty when it never called
        QString orderId;
        QString cardRow;   // the card row its outcome is recorded under
        QString masterRow; // the card row it continued (a capture's authorisation)
        qint64 calledOn = 0; // 0: it never called
        GatewayAccount account;
        QString payment; // the payment's columns (JSON) as its outcome stores them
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
    // that authorisation. The row's payment columns are what a call under
    // the claim will record; a row that carries its total fixes the
    // operation's amount from the claim on (plain writes of the payment
    // meet it, see SPaymentHandler).
    Outcome take(const ZVItem &payment, const QString &store, const QString &action = QString());
    // Takes a claim as it stands, by its key (a payment id, or a capture's
    // "authorisation:" and the authorisation's card row) and key action as
    // stored (the recorder, which also takes those an earlier version left).
    Outcome takeStored(const QString &key, const QString &keyAction, const QString &operation, const QString &store);
    // Ends the claim this object holds (nothing when it holds none).
    void release();
    // Ends the claim inside the caller's transaction, with the write that
    // records its outcome (`failed` receives the statement when it fails);
    // once that transaction is committed, ended() lets the claim go.
    bool endWith(QSqlQuery *failed);
    void ended();
    bool holds() const { return !m_token.isEmpty(); }
    // The operation that holds the claim of another request (after
    // InProgress or OtherStore).
    QString heldOperation() const { return m_heldOperation; }
    // Whether the claim was taken over from a holder that stopped; its
    // attempt then.
    bool tookOver() const { return m_tookOver; }
    const Earlier &earlier() const { return m_earlier; }
    // The payment id of another store's claim (after OtherStore).
    QString heldPaymentId() const { return m_earlier.paymentId; }
    // This claim's reference at the gateway.
    QString reference() const { return m_token; }
    // The card row a call under this claim records its outcome under (set
    // by mayCall).
    QString cardRowId() const { return m_cardRow; }
    // Right before a gateway call: writes the call (the card row `card`
    // as sent, through `account`) into the claim, which is still this
    // object's, and its process still holds the claim's store now. Logs why
    // not.
    bool mayCall(const ZVItem &card, const GatewayAccount &account);
    // The earlier attempt's outcome could not be learned or stored: the
    // claim is left as that attempt left it, for a later attempt or the
    // recorder to resolve (taken over at once), and this object holds it no
    // more.
    void leaveUnresolved();
    // The card was charged and its payment could not be stored: the claim
    // is left for the recorder of charged sales (taken over at once), and
    // this object holds it no more.
    void leaveForRecorder();

    // The text a claim of the row's operation is keyed on.
    static QString claimKey(const ZVItem &payment, const QString &action);
    // The action a claim of the operation is keyed on: a sale and an
    // authorisation are one charge.
    static QString keyAction(const QString &action);
    // Whether the operation charges the card (a sale or an authorisation).
    static bool charges(const QString &action);
    // Whether it captures an authorisation: through the gateway, or by the
    // card terminal that took it (a post-authorisation, keyed as a capture).
    static bool captures(const QString &action);
    // The claim that the calling thread's operation holds now (null when
    // none): written right before the gateway is called.
    static CardOperationClaim *current();
    // The condition on claim rows `c` that their holder stopped acting
    // (`storeKept`: and that the store of another run's claim did not
    // change hands within the margin), and its bound values in text order.
    static QString stoppedCondition(bool storeKept);
    static QVariantList stoppedValues(const QString &run, qint64 nowMs, qint64 marginMs, bool storeKept);
    // A claim of this run, or of no run, older than this (server clock)
    // belongs to a request that never ended: a gateway call gives up after
    // 30 seconds.
    static constexpr qint64 kAbandonedAfterMs = 120000;
    // The status of the rows an earlier version kept its claims as, among
    // the card rows: none of them is a card operation.
    static constexpr const char *kStatus = "PENDING";

private:
    QString holderRun() const;
    // Lets the claim go under `reference`, named by no run and old.
    void leave(QString reference);
    // Claims `operation` keyed on `key` and `keyAction`, of payment
    // `paymentId`, its amount `amount` (empty: not fixed yet).
    Outcome takeKeyed(const QString &key, const QString &keyAction, const QString &operation, const QString &store,
                      const QString &paymentId, const QString &amount);

    QSqlDatabase m_db;
    const SStoreHolds *m_holds;
    QString m_store;
    QString m_action;
    QString m_heldOperation;
    QString m_token;   // the claim's reference while this object holds it
    QString m_payment; // the payment's columns of this attempt (JSON)
    QString m_cardRow;
    bool m_tookOver = false;
    Earlier m_earlier;
};

// How the attempt of a claim taken over ended: it never called; the gateway
// holds nothing under its reference; it was charged or declined (`card`
// receives its card row, recorded now where its holder had not); the
// gateway could not tell, or its answer could not be stored (the claim is
// to be left unresolved).
enum class EarlierAttempt { NotCalled, NotFound, Found, Unknown };
EarlierAttempt resolveEarlierAttempt(const CardOperationClaim &claim, const QSqlDatabase &db, ZVItem &card);
// The payment columns of a row, as a claim keeps them (JSON).
QString paymentColumns(const ZVItem &row);

// The card row of a payment's card operation. A capture or a refund
// continues an earlier card row (the authorisation, the sale: the row the
// payment's transaction_id names) through that row's account, on that
// row's card: its card_type and masked_payment_account are the earlier
// row's, whatever the payment says of them (the gateway moves the money on
// the card it charged); what the payment names fills only what that row
// left empty.
void cardItemFromPayment(const ZVItem &payment, ZVItem &card, const QSqlDatabase &db);
// Copies the keys a card row shares with its payment (order, cashier, store,
// times and the card-holder and card keys; the account masked).
void copyPaymentKeys(const ZVItem &payment, ZVItem &card);
// Writes an operation's outcome into its payment: its card row, status and
// account kind, and the card the money moved on (type and masked account,
// where the card row names them).
void copyResultToPayment(const ZVItem &card, ZVItem &payment);
// Records the gateway's answer as a new card row, under `id` (a new id when
// empty), of the time `answeredAt` (milliseconds; now when 0); false when
// the row could not be stored.
bool saveTransactionResult(ZVItem &card, Retail &retail, const QSqlDatabase &db, const QString &id = QString(),
                           qint64 answeredAt = 0);

// Credits a store's global balance of a kind (creates the row on first use).
bool creditGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db);

// The amount as the gateway gets it: two decimals (0.00 when not a number).
QString gatewayAmount(const QString &text);
