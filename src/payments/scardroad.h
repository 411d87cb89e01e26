#pragma once

#include <QSqlDatabase>
#include <QString>

#include <QXmppStanza.h>

#include "payments/gatewaytransactions.h"

class SStoreHolds;
class ZVItem;

// The road of money. Every card operation of a payment goes it, whoever
// asks for it: a till's payment row (SPaymentHandler::set), the
// settlement's capture of a due authorisation, and the recorder of a sale
// charged and not recorded. One sequence, each step a piece of its own
// that ends the road with its own answer or lets it go on:
//
//   claim   the operation is claimed (see CardOperationClaim): of the
//           askers at once, one goes on to the gateway. A claim taken over
//           from a holder that stopped is resolved first: the attempt it
//           describes, found charged (its card row, or the gateway's
//           look-up under its reference at its account), is recorded as
//           that attempt made it (earlierCharged) and ends the road; one
//           that never reached the gateway, or was declined, leaves the
//           road to go on; one whose outcome cannot be learned ends it,
//           nothing sent, the claim left for later.
//   stored  what is stored answers it: an operation approved before is
//           answered as stored and never sent again; an authorisation
//           captured under any payment is not captured again
//           (capturedBefore). An operation another asker holds and
//           nothing stored answers ends here, in progress.
//   check   what would refuse the payment's row is found before a card is
//           charged
//   call    the gateway, under the claim (checked right before it)
//   record  the outcome goes into the payment row; the stations are told
//   answer  the asker's answer, from the Outcome (a till's reply, a
//           settlement item's status): which step ended the road, and how
class SCardRoad
{
public:
    enum class Step { Claim, Stored, Check, Call, Record };
    enum class End {
        Recorded,   // the road ran through
        Answered,   // what is stored answers the operation; nothing was sent
        InProgress, // another asker holds the operation; nothing was sent
        Refused,    // refused before the gateway was asked
        NotSent,    // the gateway was not asked (a set-up, the database, a claim lost)
        Failed      // a step could not be carried out (the database)
    };
    struct Outcome
    {
        End end = End::Recorded;
        Step step = Step::Record;
        QXmppStanza::Error::Condition condition = QXmppStanza::Error::InternalServerError;
        QString text;
    };

    SCardRoad(const QSqlDatabase &db, const SStoreHolds *holds);
    virtual ~SCardRoad();
    SCardRoad(const SCardRoad &) = delete;
    SCardRoad &operator=(const SCardRoad &) = delete;

    Outcome run();

protected:
    // The operation: the row its claim is keyed on (a payment row; a
    // capture naming its authorisation in transaction_id), its store and
    // action. An asker whose row moves no money takes no claim.
    virtual bool movesMoney() const { return true; }
    virtual ZVItem claimRow() const = 0;
    // Takes the operation's claim (claim()): by default the claim of
    // claimRow()'s operation for store().
    virtual CardOperationClaim::Outcome takeClaim();
    virtual QString store() const = 0;
    virtual QString action() const = 0;

    // The steps, in their order: true lets the road go on, false ends it
    // with the outcome set (see end()).
    virtual bool stored() = 0;
    // A claim taken over whose earlier attempt was charged (`card`, its
    // card row): recorded, and the road ended with the asker's answer.
    virtual bool earlierCharged(const ZVItem &card) = 0;
    virtual bool check() { return true; }
    virtual bool call() = 0;
    virtual bool record() = 0;
    // The asker's answer to the outcome, whichever step ended the road.
    virtual void answer(const Outcome &outcome) { Q_UNUSED(outcome) }
    // The text of the answer to an operation in progress elsewhere (it
    // names the operation that holds the claim).
    virtual QString inProgressText() const;

    // Ends the road at `step`.
    bool end(End how, Step step, QXmppStanza::Error::Condition condition, const QString &text);
    bool end(End how, Step step) { return end(how, step, QXmppStanza::Error::InternalServerError, QString()); }
    // The outcome so far, for a step that ends the road as Recorded.
    Outcome &outcome() { return m_outcome; }

    // Whether this asker holds the operation (only then does it call or
    // write on its word).
    bool holdsClaim() const { return m_taken == CardOperationClaim::Claimed; }
    CardOperationClaim &claim() { return m_claim; }
    // One capture per authorisation: the approved capture of the
    // authorisation row, under whatever payment, filled into `capture`.
    EarlierOperation capturedBefore(const QString &authorisation, ZVItem &capture) const;
    // Why the last call reached no gateway, as an answer's condition: a
    // wrong set-up (item-not-found), a database that failed or gave up
    // (internal-server-error, resource-constraint), a claim lost
    // (conflict).
    static QXmppStanza::Error::Condition unsentCondition();

    QSqlDatabase m_db;

private:
    void walk();
    // The claim taken over: false when the road ends here.
    bool resolveEarlier();

    CardOperationClaim m_claim;
    CardOperationClaim::Outcome m_taken = CardOperationClaim::Claimed;
    Outcome m_outcome;
};
