#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class ZVItem;

// What money did under a payment id, as the payment's stored row records
// it: which card operation moved it (an approved sale, a capture of an
// authorisation through the gateway or by the card terminal that took it,
// a refund, a card terminal's approved sale or refund as its till recorded
// it), for how much, whether an authorisation is still open, and when.
// Every road that writes a payment reads it here: a till's write meets it
// (a payment whose money moved keeps what it moved with, and the moment it
// moved), a card operation under its id is answered from it or refused,
// settlement's capture and a terminal's post-authorisation take only an
// open authorisation, a declined operation leaves it as it was, and the
// recorder writes a charge only over a payment that records none.
//
// An authorisation is captured wherever its capture is recorded: under its
// own payment id, or under another payment that names its card row (the
// capture's card row, one the server recorded from a gateway's or
// terminal's answer, names the authorisation's as its master). The stored
// row then carries the key capturedUnderKey() (see capturedUnderSql).
//
// A card operation whose outcome moved no money (a gateway's decline, a
// duplicate, a card terminal's declined result) leaves the payment
// declined(): no write that names no gateway call makes it paid.
//
// An open authorisation the customer paid another way (a write of the
// payment whose method is one of otherWays()) is that payment: the payment
// names none of the authorisation's gateway columns any more, and its card
// row is never captured (a till's capture naming it reads its payment with
// paidAnotherWaySql).
class PaymentCharge
{
public:
    enum class State {
        None,       // no money moved, nothing authorised
        Authorised, // an approved authorisation not captured: a new total, a
                    // tip or a void may still be written (its capture takes
                    // what it reads; a void one is not captured), or a
                    // payment made another way (it is not captured then)
        Moved       // an approved sale, capture or refund, a terminal's
                    // post-authorisation, a card terminal's approved sale or
                    // refund as its till recorded it, or an authorisation
                    // captured under another payment
    };

    PaymentCharge() = default;
    // From the payment's stored columns (see columns(); a NULL is empty),
    // and capturedUnderKey() where it was read.
    explicit PaymentCharge(const ZVItem &stored);

    State state() const { return m_state; }
    bool moved() const { return m_state == State::Moved; }
    bool authorised() const { return m_state == State::Authorised; }
    // Nothing moved, and the payment records a card operation's outcome that
    // moved nothing (its status the gateway's decline, or a duplicate; of a
    // card terminal's payment, its results all declined, read with
    // terminalOutcomeSql): a write that names no gateway call keeps it.
    bool declined() const { return m_declined; }
    // The operation as the payment names it ("SALE", "AUTH", "CAPTURE",
    // "REFUND", "POSTAUTH"; a terminal's as its till wrote it); empty when
    // nothing moved or is authorised.
    QString operation() const { return m_state == State::None ? QString() : m_operation; }
    // The charge as a sale or an authorisation names it: a capture is its
    // authorisation's ("AUTH"); a refund is "REFUND".
    QString charge() const;
    // Whether an authorisation was captured (by settlement, a till, or the
    // card terminal that took it; under this payment or another).
    bool captured() const;
    // The payment another capture of its authorisation is recorded under;
    // empty when none is.
    QString capturedUnder() const { return m_capturedUnder; }
    // What it moved (or holds, for an authorisation): the payment's total,
    // two decimals.
    QString amount() const;
    // When the payment was made, as stored.
    QString createdOn() const { return m_columns.value(QStringLiteral("created_on")); }
    // The card row of the operation.
    QString cardRow() const { return m_columns.value(QStringLiteral("transaction_id")); }
    // How the payment names its charge in a refusal ("SALE approved for
    // 10.00", "AUTH approved for 10.00, captured under payment C").
    QString described() const;

    // A write of `row` (as it is to be stored) over this payment. Once
    // money moved, the write keeps the payment's money (amount, total, tip,
    // refund), what it was (status, action, method) and its gateway
    // columns: a gateway column the row leaves empty is taken from the
    // payment; anything else that differs refuses the write, and the text
    // returned says why (naming the payment and what it was charged). Once
    // authorised or moved, the payment keeps its created_on (the row takes
    // it, whatever it was stamped with): the day's reports count a charge on
    // the day it was made.
    // A write that names no gateway call and carries no card terminal's
    // result (`terminalResult`) never makes what a gateway or terminal
    // decided into money moved: over an open authorisation it keeps the
    // authorisation's gateway columns (another card row, status or
    // operation refuses it; a void, gateway_action VOID, is the store's to
    // write); over a declined payment it keeps the decline (its status and
    // gateway columns; the rest is stored). Over either, a write that pays
    // another way than by card (paysAnotherWay) is that payment, without
    // the gateway columns it repeats of the authorisation or the decline
    // (its card row stays their record): the authorisation is never
    // captured for it. Over a payment paid another way that holds no card
    // operation, a write that still pays another way is that payment: a
    // card operation's card row it names that the payment does not (a
    // till's copy of the authorisation or decline it replaced, sent again
    // whole) is stored without the gateway columns the payment leaves
    // empty, as the write that paid another way stored it; one that would
    // make it an open authorisation again (a card's method, an approved
    // AUTH naming a card row) is refused: a card payment after all goes
    // under a payment id of its own.
    // `row` holds the values as the write stores them (see spellValues).
    // Empty: the write may be stored.
    QString refusal(ZVItem &row, bool terminalResult = false) const;
    // Whether `row`, written over this payment, pays another way than by
    // card (otherWays()) where the payment was a card's: its method is one
    // of them, and not the payment's.
    bool paysAnotherWay(const ZVItem &row) const;
    // The ways of paying other than by card, as a payment's method names
    // them (and the reports count them).
    static const QStringList &otherWays();
    // Whether a payment's method is one of otherWays(), in any spelling the
    // database takes for it.
    static bool isOtherWay(const QString &method);

    // A payment's value as the server decides on it: the spelling of the
    // value of values() the database takes `text` for (`cash`, `Cash` and
    // `CASH ` are CASH, `auth` is AUTH), else `text` as it is. What the
    // server reads of these columns in C++ (a write's row, a stored row,
    // the rows a report counts) it reads through this, as a statement
    // compares them under the column's collation.
    static QString spelling(const QString &text);
    // The values the server decides on, each in the spelling it is stored
    // and answered in.
    static const QStringList &values();
    // The payment columns that hold such values (method, action, status
    // and the gateway's status, action and kind).
    static const QStringList &valueColumns();
    // Each of valueColumns() that `row` holds, in its spelling(): a write
    // stores, answers and hands on CASH where a till sent `cash `.
    static void spellValues(ZVItem &row);
    // SQL condition on the payment `alias`: it is paid one of otherWays().
    static QString paidAnotherWaySql(const QString &alias);

    // The payment columns the judgement reads.
    static const QStringList &columns();
    // The payment columns its card operations write.
    static const QStringList &gatewayColumns();
    // The key a stored row carries the payment id of another capture of its
    // authorisation under (read with capturedUnderSql).
    static QString capturedUnderKey() { return QStringLiteral("captured_under"); }
    // The key a stored row carries what its card terminal answered under
    // (read with terminalOutcomeSql).
    static QString terminalOutcomeKey() { return QStringLiteral("terminal_outcome"); }
    // A select expression on the payment `alias`: of a card terminal's
    // payment, 1 when a terminal result the server recorded for it was
    // approved, 0 when all were declined, NULL when there is none (or it is
    // no terminal's payment). By the card rows' payment id (an index).
    static QString terminalOutcomeSql(const QString &alias);
    // A select expression on the payment `alias`: the payment id under which
    // another payment's approved capture of its authorisation is recorded,
    // of the payment's store; NULL when none is (or it is no authorisation).
    // It reads the card rows by their master (an index), and only for an
    // authorisation that names its card row.
    static QString capturedUnderSql(const QString &alias);
    // SQL condition on the payment `alias`: an approved authorisation (not
    // captured, under its own id or another, not voided, not paid another
    // way), as settlement selects them.
    static QString openAuthorisationSql(const QString &alias);
    // SQL condition on the payment `alias`: money moved under it (see
    // State::Moved; an authorisation captured elsewhere aside).
    static QString movedSql(const QString &alias);
    // SQL condition on the payment `alias`: the reports count it. An
    // authorisation whose capture is recorded under another payment, which
    // the reports count itself, is counted there, not beside it. The card
    // rows and payments it reads are those of the database `database`
    // (empty: the connection's own; a station view's definition names the
    // server's).
    static QString countedSql(const QString &alias, const QString &database = QString());
    // SQL condition on a card row `alias`: an approved capture (through the
    // gateway, or a card terminal's post-authorisation).
    static QString approvedCaptureSql(const QString &alias);

private:
    // Empties the gateway columns `row` repeats of this payment.
    void dropCardColumns(ZVItem &row) const;

    State m_state = State::None;
    bool m_declined = false;
    QString m_id;
    QString m_operation;
    QString m_capturedUnder;
    QMap<QString, QString> m_columns;
};
