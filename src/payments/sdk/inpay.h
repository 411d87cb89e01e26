#pragma once

// Our card-payment library. Two object kinds, each created with an event
// callback and a context pointer that is handed back to every callback:
// a card validator (InPay_CardValidator_*) and a retail transaction that
// talks to a card gateway (InPay_Retail_*). Objects are driven by numbered
// properties (Set/Get) and numbered methods (Do). Texts are zero-terminated
// Latin-1; integers travel in the value pointer itself.
//
// The library never logs and never keeps a full card number, a CVV2, track
// data or a secret key beyond the life of the object that was given it; the
// buffers holding them are wiped when the object is destroyed.

#include <cstdint>

extern "C" {

// Callback: (context, event id, parameter count, parameters, lengths) -> int.
typedef int (*InPayEventCallback)(void *context, int eventId, int paramCount, void **params, int *lengths);

// Events.
enum {
    INPAY_EVENT_ERROR = 1,              // params: 0 error code (int), 1 error text
    INPAY_EVENT_SSL_SERVER_AUTH = 2,    // params: 0 certificate, 1 subject, 2 issuer, 3 problems, 4 accept (int, read back)
    INPAY_EVENT_SSL_STATUS = 3          // params: 0 status text
};

void *InPay_CardValidator_Create(InPayEventCallback callback, void *context);
int InPay_CardValidator_Set(void *handle, int property, int index, const void *value, int length);
void *InPay_CardValidator_Get(void *handle, int property, int index, int *length);
int InPay_CardValidator_Do(void *handle, int method, int count, void **params, int *lengths);
void InPay_CardValidator_Destroy(void *handle);

void *InPay_Retail_Create(InPayEventCallback callback, void *context);
int InPay_Retail_Set(void *handle, int property, int index, const void *value, int length);
void *InPay_Retail_Get(void *handle, int property, int index, int *length);
int InPay_Retail_Do(void *handle, int method, int count, void **params, int *lengths);
void InPay_Retail_Destroy(void *handle);
const char *InPay_Retail_GetLastError(void *handle);
int InPay_Retail_GetLastErrorCode(void *handle);

} // extern "C"

// Integer values are passed in the value pointer.
inline const void *inPayInt(int v) { return reinterpret_cast<const void *>(static_cast<intptr_t>(v)); }
inline int inPayToInt(const void *v) { return static_cast<int>(reinterpret_cast<intptr_t>(v)); }

// Property and method numbers.
namespace InPay {
namespace Validator {
enum { ExpMonth = 1, ExpYear = 2, CardNumber = 3, CardType = 4, NumberValid = 6, DateValid = 7, TrackData = 8 };
enum { Validate = 4 };
}
namespace Retail {
enum {
    Cvv2 = 2, TrackNumber = 4, ExpMonth = 5, ExpYear = 6, TrackData = 7, CardNumber = 8, Addr1 = 9, Addr2 = 10,
    City = 12, Country = 13, FirstName = 16, LastName = 19, State = 21, Zip = 22, Gateway = 23, GatewayUrl = 24,
    OrderId = 25, AccountId = 28, SecretKey = 29, TestMode = 70, Timeout = 71, Amount = 72,
    // The caller's reference of an operation, kept by the gateway with it;
    // Lookup answers the operation kept under the reference set (an empty
    // TransactionId: none).
    Reference = 73,
    ApprovalCode = 37, Approved = 38, AvsResult = 40, ResponseCode = 41, InvoiceNumber = 46, ResponseText = 48,
    TransactionId = 49
};
enum { Authorize = 3, Capture = 5, Refund = 12, Sale = 14, Lookup = 20 };
}
}
