#pragma once

#include <QSqlDatabase>
#include <QString>
#include <functional>

// The gateway side of our card-payment library: what a retail object sends
// and what it gets back, and the transport that carries it. On this machine
// the transport is the built-in test gateway (deterministic, no network);
// tests may put a fake transport in its place.
namespace InPayGateway {

struct Request
{
    int method = 0;            // InPay::Retail::Sale / Authorize / Capture / Refund
    int gateway = 0;           // gateway number (property 23)
    QString endpoint;          // test URL (property 24) or the configured live URL
    QString accountId;
    QString secretKey;
    bool testMode = true;
    QString cardNumber;        // memory only
    QString cvv2;              // memory only
    QString trackData;         // memory only
    int trackNumber = 0;
    int month = 0;
    int year = 0;
    QString zip;
    QString orderId;
    QString amount;            // two decimals
    QString transactionId;     // capture and refund: the earlier gateway transaction
    QString reference;         // the caller's reference of the operation (Lookup: the one asked for)
};

struct Response
{
    bool delivered = false;    // false: no answer (network, certificate, set-up)
    int errorCode = 0;
    QString errorText;
    bool approved = false;
    QString transactionId;
    QString approvalCode;
    QString avs;
    QString responseCode;
    QString responseText;
    QString invoice;
};

// Asked by the transport before it talks to a gateway whose certificate it
// does not trust: (subject, issuer, problems) -> accept.
using CertificateCheck = std::function<bool(const QString &, const QString &, const QString &)>;
// Status messages of the secure connection.
using StatusNote = std::function<void(const QString &)>;

class Transport
{
public:
    virtual ~Transport() = default;
    virtual Response exchange(const Request &request, const CertificateCheck &check, const StatusNote &note) = 0;
};

// Settings of the library, from the server's configuration.
struct Settings
{
    QString liveUrl;     // endpoint of a live gateway (setting "card_gateway_url")
    QString ledgerPath;  // file of the test gateway's ledger (setting "card_gateway_ledger"); empty: memory only
    // The calling thread's connection to the server's database: when given,
    // the test gateway keeps its ledger there (table test_gateway_ledger_tb),
    // one ledger for every process over that database, with transaction ids
    // unique across them; the file above is then read once, into an empty
    // table.
    std::function<QSqlDatabase()> database;
    // How far above its authorisation the test gateway captures (setting
    // "card_test_gateway_capture_ratio"): a tip added after the
    // authorisation is captured up to this many times the authorised
    // amount, as card gateways allow; a capture above it is declined.
    double captureRatio = 1.25;
};
void configure(const Settings &settings);
Settings settings();

// The transport used by every retail object; null restores the test gateway.
void setTransport(Transport *transport);
Transport *transport();

// The built-in test gateway: fixed outcomes by test card number, a ledger of
// what was authorised, captured and refunded per account and mode. Each
// entry keeps the caller's reference; a look-up by reference answers the
// newest entry of the account and mode under it (approved or declined, its
// transaction id), or an answer with no transaction id when it holds none.
class TestGateway : public Transport
{
public:
    Response exchange(const Request &request, const CertificateCheck &check, const StatusNote &note) override;
    // Forgets the ledger in memory (the file is read again on next use).
    static void reset();

    // Accounts that simulate trouble.
    static constexpr const char *kDownAccount = "GATEWAY-DOWN";
    static constexpr const char *kUntrustedAccount = "UNTRUSTED-CERT";
};

// Test cards of the test gateway (all pass the Luhn check).
namespace TestCards {
constexpr const char *kVisaApproved = "4111111111111111";
constexpr const char *kMastercardApproved = "5555555555554444";
constexpr const char *kAmexApproved = "378282246310005";
constexpr const char *kDiscoverApproved = "6011111111111117";
constexpr const char *kDeclined = "4000000000000002";         // response code 05
constexpr const char *kExpired = "4000000000000069";          // response code 54
constexpr const char *kCvvMismatch = "4000000000000127";      // response code N7
constexpr const char *kNetworkError = "4000000000000119";     // no answer, error 101
constexpr const char *kCaptureDeclined = "4000000000000341";  // authorises; its capture is declined
constexpr const char *kRefundDeclined = "4000000000000259";   // sells; its refund is declined
constexpr const char *kDuplicate = "4000000000000333";        // repeats the transaction id of the order
}

} // namespace InPayGateway
