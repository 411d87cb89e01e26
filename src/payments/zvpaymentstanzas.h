/*
 * Gives the payment code its stanza types and named access to the rows they carry. A stanza class
 * binds ZVEntityIq to one wire description, which fixes the namespace and the declared fields; the
 * item classes add no data of their own and are views by key over a ZVItem. A row taken from a
 * stanza is wrapped in an item class to be read or changed through its getters and setters. The
 * relay stanza stands apart: it derives from QXmppIq directly and carries one text in place of
 * rows. Before a row with card data leaves the server, it has to pass through stripCardData.
 */
#pragma once

#include <QList>
#include <QString>

#include <QXmppIq.h>

#include "protocol/zventityiq.h"
#include "protocol/zvitem.h"

class QDomElement;
class QXmlStreamWriter;

// Defines a getter and a setter that share one key, so the two cannot drift apart. For example,
// getAmount, setAmount and "amount" give a getter that returns value("amount") and a setter that
// calls setValue with the same key. The key must be a string literal, because QStringLiteral
// accepts nothing else. The compiler cannot notice a misspelt key; it would simply name a
// different entry of the row.
#define ZV_ROW_KEY(Getter, Setter, key)                                                                          \
    QString Getter() const { return value(QStringLiteral(key)); }                                                \
    void Setter(const QString &v) { setValue(QStringLiteral(key), v); }

// Payments and card transactions: untyped rows and the query's `store`.
class ZVPaymentIq : public ZVEntityIq
{
public:
    // Calling wire() before the base is constructed is allowed because it is static and touches no
    // member. The base receives the address of the shared description, so wire() must keep
    // returning a reference to a static object, never to a temporary.
    ZVPaymentIq() : ZVEntityIq(&wire()) {}
    static const ZVStanzaDesc &wire();
};

// Has the same shape as ZVPaymentIq; the namespace in its description is what tells the two apart
// on the wire.
class ZVCreditCardIq : public ZVEntityIq
{
public:
    ZVCreditCardIq() : ZVEntityIq(&wire()) {}
    static const ZVStanzaDesc &wire();
};

// Batches: untyped rows, the query's `store` and `version`.
class ZVBatchIq : public ZVEntityIq
{
public:
    // A batch needs its own description because its query carries version besides store.
    ZVBatchIq() : ZVEntityIq(&wire()) {}
    static const ZVStanzaDesc &wire();
};

// Card-holder and card keys shared by payment and card-transaction rows.
#define ZV_CARD_KEYS                                                                                             \
    ZV_ROW_KEY(getTrackNumber, setTrackNumber, "track_number")                                                   \
    ZV_ROW_KEY(getTrackData, setTrackData, "track_data")                                                         \
    ZV_ROW_KEY(getCardNumber, setCardNumber, "card_number")                                                      \
    ZV_ROW_KEY(getMonth, setMonth, "month")                                                                      \
    ZV_ROW_KEY(getYear, setYear, "year")                                                                         \
    ZV_ROW_KEY(getCvv2, setCvv2, "cvv2")                                                                         \
    ZV_ROW_KEY(getFirstName, setFirstName, "first_name")                                                         \
    ZV_ROW_KEY(getLastName, setLastName, "last_name")                                                            \
    ZV_ROW_KEY(getAddr1, setAddr1, "addr1")                                                                      \
    ZV_ROW_KEY(getAddr2, setAddr2, "addr2")                                                                      \
    ZV_ROW_KEY(getCity, setCity, "city")                                                                         \
    ZV_ROW_KEY(getState, setState, "state")                                                                      \
    ZV_ROW_KEY(getZip, setZip, "zip")                                                                            \
    ZV_ROW_KEY(getCountry, setCountry, "country")                                                                \
    ZV_ROW_KEY(getPhone, setPhone, "phone")                                                                      \
    ZV_ROW_KEY(getEmail, setEmail, "email")                                                                      \
    ZV_ROW_KEY(getMaskedPaymentAccount, setMaskedPaymentAccount, "masked_payment_account")                       \
    ZV_ROW_KEY(getCardType, setCardType, "card_type")

// One payment row.
class ZVPaymentItem : public ZVItem
{
public:
    // Must be spelled out, since the constructor below would otherwise suppress the default one.
    ZVPaymentItem() = default;
    // Explicit, so that a plain row does not turn into a payment row unnoticed. Nothing checks
    // that the row really holds payment keys.
    explicit ZVPaymentItem(const ZVItem &row) : ZVItem(row) {}
    // All these accessors deal in text, amounts, times and flags included. None of them converts
    // or validates, so a caller that calculates with an amount must parse it and handle text that
    // is no number.
    ZV_ROW_KEY(getGatewayKind, setGatewayKind, "gateway_kind")
    ZV_ROW_KEY(getGatewayAction, setGatewayAction, "gateway_action")
    ZV_ROW_KEY(getGatewayStatus, setGatewayStatus, "gateway_status")
    ZV_ROW_KEY(getTransactionId, setTransactionId, "transaction_id")
    ZV_ROW_KEY(getAction, setAction, "action")
    ZV_ROW_KEY(getMethod, setMethod, "method")
    ZV_ROW_KEY(getAmount, setAmount, "amount")
    ZV_ROW_KEY(getTender, setTender, "tender")
    ZV_ROW_KEY(getTip, setTip, "tip")
    ZV_ROW_KEY(getRefund, setRefund, "refund")
    ZV_ROW_KEY(getTotal, setTotal, "total")
    ZV_ROW_KEY(getOrderId, setOrderId, "order_id")
    ZV_ROW_KEY(getCashier, setCashier, "cashier")
    ZV_ROW_KEY(getStore, setStore, "store")
    ZV_ROW_KEY(getMasterId, setMasterId, "master_id")
    ZV_ROW_KEY(getClientUTC, setClientUTC, "client_utc")
    ZV_ROW_KEY(getServerUTC, setServerUTC, "server_utc")
    ZV_ROW_KEY(getSettleUTC, setSettleUTC, "settle_utc")
    ZV_ROW_KEY(getCreatedOn, setCreatedOn, "created_on")
    ZV_ROW_KEY(getExtInfo, setExtInfo, "ext_info")
    ZV_ROW_KEY(getUseGateway, setUseGateway, "use_gateway")
    ZV_CARD_KEYS
    static void copy(ZVItem *a, const ZVItem *b) { *a = *b; }
};

// One card-transaction row (one gateway operation or terminal result).
class ZVCreditCardItem : public ZVItem
{
public:
    ZVCreditCardItem() = default;
    explicit ZVCreditCardItem(const ZVItem &row) : ZVItem(row) {}
    // Many keys, such as amount, action and order_id, are also used by ZVPaymentItem. A row
    // wrapped in the wrong class therefore still compiles and partly reads as expected.
    ZV_ROW_KEY(getTransactionId, setTransactionId, "transaction_id")
    ZV_ROW_KEY(getPaymentId, setPaymentId, "payment_id")
    ZV_ROW_KEY(getMessage, setMessage, "message")
    ZV_ROW_KEY(getAvs, setAvs, "avs")
    ZV_ROW_KEY(getAuthorizationCode, setAuthorizationCode, "authorization_code")
    ZV_ROW_KEY(getResponseApproved, setResponseApproved, "response_approved")
    ZV_ROW_KEY(getAction, setAction, "action")
    ZV_ROW_KEY(getAmount, setAmount, "amount")
    ZV_ROW_KEY(getOrderId, setOrderId, "order_id")
    ZV_ROW_KEY(getCashier, setCashier, "cashier")
    ZV_ROW_KEY(getStore, setStore, "store")
    ZV_ROW_KEY(getMasterId, setMasterId, "master_id")
    ZV_ROW_KEY(getClientUTC, setClientUTC, "client_utc")
    ZV_ROW_KEY(getServerUTC, setServerUTC, "Server_utc")
    ZV_ROW_KEY(getCreatedOn, setCreatedOn, "created_on")
    ZV_ROW_KEY(getExtInfo, setExtInfo, "ext_info")
    ZV_ROW_KEY(getGlobalGatewayId, setGlobalGatewayId, "global_gateway_id")
    ZV_ROW_KEY(getGatewayId, setGatewayId, "gateway_id")
    ZV_ROW_KEY(getGatewayKind, setGatewayKind, "gateway_kind")
    ZV_ROW_KEY(getRate, setRate, "rate")
    ZV_ROW_KEY(getGatewayMode, setGatewayMode, "gateway_mode")
    ZV_CARD_KEYS
    static void copy(ZVItem *a, const ZVItem *b) { *a = *b; }
};

// Keys that carry card data in memory only, for the gateway call: never
// stored, echoed, forwarded or logged. The card's number, verification
// code, track and expiry, and the card holder's name, address, phone and
// e-mail.
const QStringList &cardDataKeys();
// Removes them from a row that leaves the server.
void stripCardData(ZVItem &row);
// A payment's or card row's masked_payment_account as a row may keep it:
// masked (ZVUtils::maskedCardNumber), whatever a station sent there.
void maskCardAccount(ZVItem &row);

// The card-terminal relay stanza: one JSON text.
class ZVPaxIq : public QXmppIq
{
public:
    // Starts as a get; a sender that means a set, a result or an error must change the type before
    // sending.
    ZVPaxIq() : QXmppIq(QXmppIq::Get) {}
    QString json() const { return m_json; }
    // The text is kept as given and is not parsed here, so malformed JSON is carried along
    // unchanged.
    void setJson(const QString &j) { m_json = j; }
    // Decides by the namespace of the query. Ask this before parsing, because
    // parseElementFromChild does not check the namespace itself.
    static bool isIq(const QDomElement &element);
    // Expects the iq element and looks for the query inside it; passing the query element itself
    // would yield an empty text.
    void parseElementFromChild(const QDomElement &element) override;
    // QXmppIq calls this while the iq element is open, so it writes the query element alone. It
    // must use the namespace that isIq tests for, or the receiving side would not recognise the
    // stanza.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    // Empty until setJson or parsing fills it.
    QString m_json;
};

// Merchant gateway accounts: typed rows, no store on the wire.
class ZVGateWayIq : public ZVEntityIq
{
public:
    ZVGateWayIq() : ZVEntityIq(&wire()) {}
    static const ZVStanzaDesc &wire();
};
