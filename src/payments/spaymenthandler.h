#pragma once

#include <QDomElement>

#include "payments/gatewaytransactions.h"
#include "frame/sentityhandler.h"

class PaymentCharge;
class ZVPaymentIq;
class ZVItem;

// Fills a card-transaction item from a terminal payment and the terminal's
// result document in its ext_info.
void cardTransactionFromPax(const ZVItem &payment, ZVItem &item);

// Hands the server's card-gateway settings (live endpoint, test ledger) to
// the card-payment library; called before each use, so a capture of the
// settlement goes where a station's payment goes.
void configureCardLibrary(SHost *server);

// Payments (payment_tb): get by id, the standard one; set decides per row
// whether money moves (card check and gateway operation, terminal result, or
// nothing), stores the row and announces it to the other stations of the
// store.
class SPaymentHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SPaymentHandler(SHost *server, SPersonManager *personManager, QObject *parent, const SEntityDesc &desc);

    // Runs the row's card check and gateway operation. False when the row
    // is not to be stored: a card that fails the check, or an operation that
    // reached no gateway (`unsent` says why).
    // A terminal result whose exchange id is another store's card row is
    // refused (`refusal` says why); one whose exchange id the terminal
    // approved with another answer is refused as a conflict (`conflict`).
    bool processCard(ZVItem &row, QString *unsent = nullptr, QString *refusal = nullptr, bool *conflict = nullptr);
    // Stores the card row of a terminal's result (none when the payment
    // carries no result: its ext_info no JSON object).
    bool storePaxCardTransaction(const ZVItem &payment, QString *refusal = nullptr, bool *conflict = nullptr);

    // The recorder of charged sales: takes over the claim of a card
    // operation (its key, the action it is keyed on, its operation and its
    // store, as stored) whose holder stopped, or which
    // was left with its charge not recorded; when its attempt was charged
    // (its card row, or the gateway's look-up under the claim's reference
    // at the claim's account), writes the payment the claim keeps and tells
    // the store's stations; else the claim ends (or, when the gateway
    // cannot tell, stays for the next time).
    enum class Recorded { Written, Already, Busy, Failed };
    Recorded recordCharged(const QString &key, const QString &keyAction, const QString &action, const QString &store);
    // Records the operation of a claim taken over, charged (`card`, its
    // card row): the payment the claim keeps, with the outcome, is inserted
    // when it is not stored (of the time of the charge, when it carries
    // none); a stored payment (written since, by its store) is changed only
    // in the gateway columns its write left empty, or, for a capture, while
    // it still names the authorisation captured.
    // `stored` receives the payment as stored.
    Recorded recordEarlier(const CardOperationClaim &claim, const ZVItem &card, ZVItem *stored);

Q_SIGNALS:
    // A payment the settlement changed, for the stations of its store.
    void paymentChanged(ZVPaymentIq &iq);

protected:
    void set(ZVEntityIq &request) override;
    // Money moves only through the accounts of the payment's own store: a
    // capture or refund of another store's card row, account or gateway
    // transaction, or a terminal result naming such an account, refuses the
    // whole request.
    bool allowsWrite(const ZVEntityIq &request, QString *why) override;
    // Besides the columns' own rule: a refund's amount is what it gives
    // back, above 0 (the reports count nothing else).
    QString valuesRefusal(const ZVEntityIq &request, const QList<ZVItem> &rows) override;
    // Every column from the row's key of the same name, as text (empty where
    // the row lacks it); settle_utc and client_utc only when given, and
    // server_utc the server's clock; created_on the server's clock when the
    // row has none.
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    // A get's rows with their card account masked.
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
    // The upsert for a row without created_on: a stored one stays.
    QString upsertKeepingCreatedOn() const;

private:
    // A till's payment row, and a charged sale the server records, on the
    // road of money (see SCardRoad).
    class TillRow;
    class ChargedRow;
    // The gateway operation a row asks for ("SALE", "AUTH", "CAPTURE",
    // "REFUND"), empty when it asks for none.
    static QString cardOperation(const ZVItem &row);
    bool validateCard(ZVItem &row);
    // Whether the row repeats a gateway operation already approved under its
    // payment id; when it does, the row is filled with the stored outcome
    // (status, card row, masked number) and the repeat is logged with the
    // sender.
    // `card` receives the stored card row.
    EarlierOperation earlierOperation(ZVItem &row, const ZVEntityIq &request, ZVItem &card);
    // How a payment row write ended: stored, refused because the payment
    // id is stored under a store the sender may not reach (`refusal`),
    // refused with conflict (the id stored in another spelling, or, for a
    // plain write, held by a card operation or captured: `refusal`), or
    // failed (the query tells why).
    enum class RowWrite { Written, Refused, KeyConflict, Held, Failed };
    // `plain`: the row moves no money (see meetsClaims); a captured
    // payment's gateway columns are taken into the row.
    RowWrite writePayment(ZVItem &row, const ZVEntityIq &request, QSqlQuery &query, QString *refusal,
                          bool plain = false);
    // What a plain write of a payment meets, under a lock on the payment:
    // a card operation of another store that holds its id (refused: the id
    // is that store's, whose charge is recorded under it); a capture that
    // has read the payment (refused: the capture's amount is fixed); a
    // payment captured (a write of another total or status is refused,
    // else the row takes the capture's gateway columns). A capture that
    // has not read the payment yet reads it after this write. `inserted`:
    // the row was inserted just now (nothing was stored before it).
    enum class Meeting { Go, Held, Failed };
    Meeting meetsClaims(ZVItem &row, const ZVEntityIq &request, bool inserted, QString *refusal);
    // The write of the row of a card operation, which ends its `claim`
    // (when one is held) in the same transaction.
    RowWrite writeEnding(ZVItem &row, const ZVEntityIq &request, QSqlQuery &query, QString *refusal,
                         CardOperationClaim *claim, bool plain = false);
    // The write of a row whose card was charged: tried again when it fails.
    RowWrite writeCharged(ZVItem &row, const ZVEntityIq &request, QSqlQuery &query, QString *refusal,
                          CardOperationClaim *claim = nullptr);
    static constexpr int kChargedWriteAttempts = 4;
    static constexpr int kChargedWritePauseMs = 200;
    // Whether the stored payment records the row's operation approved: then
    // it answers the row (Answered), or refuses another amount, or the
    // other of a sale and an authorisation, the id being charged once
    // (Failed).
    // Money moved under the id otherwise (an approved sale, a capture, a
    // refund, an authorisation captured under another payment): another card
    // operation under it is refused (Failed), never sent; only an
    // authorisation still open is captured under its own id.
    // `before` receives what the stored payment of a store the request
    // names records (None when there is none).
    enum class Stored { None, Answered, Failed };
    Stored storedApproval(ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply, PaymentCharge *before = nullptr);
    // Whether the row, as the card operation will leave it, would be
    // stored; when not, the reply says why and no gateway is called.
    bool paymentRowAccepted(const ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply);
    // A repeat of an operation approved before (`card`): refused when its
    // amount differs, else answered with the stored payment, or, when the
    // stored payment does not record it, with the row written from it.
    // True when a row was written (it is added to `changed`).
    // `claimed`: this request holds the operation (only then is a row
    // written).
    bool answerRepeat(ZVItem &row, const ZVItem &card, bool claimed, const ZVEntityIq &request, ZVEntityIq &reply,
                      QList<ZVItem> &changed);
    // The stored payment row (card data left out); false when there is
    // none or it could not be read (`failed`). `withCaptures`: the row
    // carries besides the payment another capture of its authorisation is
    // recorded under (see PaymentCharge::capturedUnderKey).
    bool storedPayment(const QString &id, ZVItem &stored, bool *failed = nullptr, bool withCaptures = false);
    void configureLibrary();
};
