#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class ZVItem;

// What money did under a payment id, as the payment's stored row records
// it: which card operation of the server's moved it (an approved sale, a
// capture of an authorisation through the gateway or by the card terminal
// that took it, a refund), for how much, and whether an authorisation is
// still open. Every road that writes a payment reads it here: a till's
// write meets it (a payment whose money moved keeps what it moved with), a
// card operation's repeat is answered from it, settlement's capture and a
// terminal's post-authorisation take only an open authorisation, and the
// recorder writes a charge only over a payment that records none.
//
// A card terminal's own sale is its till's record (the server moved
// nothing, and the till writes what the terminal did); the
// post-authorisation the server asked the terminal for is money the server
// moved.
class PaymentCharge
{
public:
    enum class State {
        None,       // no money moved by an operation of the server's
        Authorised, // an approved authorisation not captured: a new total, a
                    // tip or a void may still be written (its capture takes
                    // what it reads; a void one is not captured)
        Moved,      // an approved sale, capture or refund, or a terminal's
                    // post-authorisation
        Terminal    // a card terminal's own approved sale, capture or refund,
                    // as its till recorded it (the till's to write)
    };

    PaymentCharge() = default;
    // From the payment's stored columns (see columns(); a NULL is empty).
    explicit PaymentCharge(const ZVItem &stored);

    State state() const { return m_state; }
    bool moved() const { return m_state == State::Moved; }
    bool authorised() const { return m_state == State::Authorised; }
    // The operation as the payment names it ("SALE", "AUTH", "CAPTURE",
    // "REFUND", "POSTAUTH"); empty when nothing moved or is authorised.
    QString operation() const { return m_state == State::None ? QString() : m_operation; }
    // The charge as a sale or an authorisation names it: a capture is its
    // authorisation's ("AUTH"); a refund is "REFUND".
    QString charge() const;
    // Whether an authorisation was captured (by settlement, a till, or the
    // card terminal that took it).
    bool captured() const;
    // What it moved (or holds, for an authorisation): the payment's total,
    // two decimals.
    QString amount() const;
    // The card row of the operation.
    QString cardRow() const { return m_columns.value(QStringLiteral("transaction_id")); }

    // A write of `row` (as it is to be stored) over this payment. Once
    // money moved, the write keeps the payment's money (amount, total, tip,
    // refund), what it was (status, action, method) and its gateway
    // columns: a gateway column the row leaves empty is taken from the
    // payment; anything else that differs refuses the write, and the text
    // returned says why (naming the payment and what it was charged).
    // Empty: the write may be stored.
    QString refusal(ZVItem &row) const;

    // The payment columns the judgement reads.
    static const QStringList &columns();
    // The payment columns its card operations write.
    static const QStringList &gatewayColumns();
    // SQL condition on the payment `alias`: an approved authorisation (not
    // captured, not voided), as settlement selects them.
    static QString openAuthorisationSql(const QString &alias);

private:
    State m_state = State::None;
    QString m_id;
    QString m_operation;
    QMap<QString, QString> m_columns;
};
