#include "payments/sdk/inpay.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QString>

#include "database/zvmariadb.h"
#include "payments/sdk/inpaygateway.h"
#include "protocol/zvclock.h"

namespace {

// Overwrites a buffer that held card data or a secret before it is freed.
void wipe(QByteArray &b)
{
    b.fill('\0');
    b.clear();
}

QByteArray textOf(const void *value)
{
    const char *p = static_cast<const char *>(value);
    return p ? QByteArray(p) : QByteArray();
}

struct Object
{
    InPayEventCallback callback = nullptr;
    void *context = nullptr;
    QHash<int, QByteArray> texts;
    QHash<int, int> ints;
    QByteArray returned;      // last text handed out by Get
    QByteArray lastError;
    int lastErrorCode = 0;

    ~Object()
    {
        for (auto it = texts.begin(); it != texts.end(); ++it)
            wipe(it.value());
        wipe(returned);
    }

    int fire(int event, int count, void **params, int *lengths)
    {
        return callback ? callback(context, event, count, params, lengths) : 0;
    }

    void error(int code, const QString &text)
    {
        lastErrorCode = code;
        lastError = text.toLatin1();
        QByteArray t = lastError;
        void *params[2] = {reinterpret_cast<void *>(static_cast<intptr_t>(code)), t.data()};
        int lengths[2] = {0, t.size()};
        fire(INPAY_EVENT_ERROR, 2, params, lengths);
    }

    void *text(int property)
    {
        wipe(returned);
        returned = texts.value(property);
        return returned.data();
    }
};

struct Validator : Object
{
    QByteArray number;        // as read by the last validation
    int type = 0;
    bool numberValid = false;
    bool dateValid = false;
    ~Validator() { wipe(number); }
};

struct RetailObject : Object
{
};

bool luhn(const QByteArray &digits)
{
    int sum = 0;
    bool twice = false;
    for (int i = digits.size() - 1; i >= 0; --i) {
        int d = digits.at(i) - '0';
        if (twice) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

bool startsWithAny(const QByteArray &n, std::initializer_list<const char *> prefixes)
{
    for (const char *p : prefixes)
        if (n.startsWith(p))
            return true;
    return false;
}

bool inRange(const QByteArray &n, int digits, int low, int high)
{
    if (n.size() < digits)
        return false;
    const int v = n.left(digits).toInt();
    return v >= low && v <= high;
}

// Card type numbers: 0 unknown, 1 Visa, 2 Mastercard, 3 Amex, 4 Discover,
// 5 Diners, 6 JCB, 7 Visa Electron, 8 Maestro, 9 CUP, 10 Laser.
int cardType(const QByteArray &n)
{
    if (startsWithAny(n, {"4026", "417500", "4508", "4844", "4913", "4917"}))
        return 7;
    if (n.startsWith('4'))
        return 1;
    if (inRange(n, 2, 51, 55) || inRange(n, 4, 2221, 2720))
        return 2;
    if (startsWithAny(n, {"34", "37"}))
        return 3;
    if (startsWithAny(n, {"6304", "6706", "6709", "6771"}))
        return 10;
    if (startsWithAny(n, {"5018", "5020", "5038", "6759", "6761", "6762", "6763"}))
        return 8;
    if (n.startsWith("6011") || inRange(n, 3, 644, 649) || n.startsWith("65"))
        return 4;
    if (inRange(n, 3, 300, 305) || startsWithAny(n, {"36", "38"}))
        return 5;
    if (inRange(n, 4, 3528, 3589))
        return 6;
    if (n.startsWith("62"))
        return 9;
    return 0;
}

bool lengthFits(int type, int length)
{
    switch (type) {
    case 1: return length == 13 || length == 16 || length == 19;
    case 2: return length == 16;
    case 3: return length == 15;
    case 4: return length == 16 || length == 19;
    case 5: return length >= 14 && length <= 19;
    case 6: return length >= 16 && length <= 19;
    default: return length >= 12 && length <= 19;
    }
}

void parseTrack(const QByteArray &track, QByteArray *pan, int *month, int *year)
{
    QByteArray t = track;
    if (t.startsWith('%'))
        t = t.mid(1);
    if (t.startsWith('B') || t.startsWith('b')) {
        const QList<QByteArray> parts = t.mid(1).split('^');
        *pan = parts.value(0);
        const QByteArray rest = parts.value(2);
        *year = rest.left(2).toInt();
        *month = rest.mid(2, 2).toInt();
        return;
    }
    if (t.startsWith(';'))
        t = t.mid(1);
    const int eq = t.indexOf('=');
    *pan = eq < 0 ? t : t.left(eq);
    if (eq >= 0) {
        *year = t.mid(eq + 1, 2).toInt();
        *month = t.mid(eq + 3, 2).toInt();
    }
}

void validate(Validator *v)
{
    QByteArray raw;
    int month = v->ints.value(InPay::Validator::ExpMonth);
    int year = v->ints.value(InPay::Validator::ExpYear);
    if (!v->texts.value(InPay::Validator::TrackData).isEmpty())
        parseTrack(v->texts.value(InPay::Validator::TrackData), &raw, &month, &year);
    else
        raw = v->texts.value(InPay::Validator::CardNumber);
    wipe(v->number);
    for (char c : raw)
        if (c != ' ' && c != '-')
            v->number.append(c);
    wipe(raw);
    bool digits = !v->number.isEmpty();
    for (char c : v->number)
        digits = digits && c >= '0' && c <= '9';
    v->type = digits ? cardType(v->number) : 0;
    v->numberValid = digits && v->number.size() >= 12 && v->number.size() <= 19 && luhn(v->number)
        && lengthFits(v->type, v->number.size());
    if (year >= 0 && year < 100)
        year += 2000;
    const QDate today = ZVClock::now().date();
    v->dateValid = month >= 1 && month <= 12 && year * 12 + month >= today.year() * 12 + today.month()
        && year <= today.year() + 20;
    if (!v->numberValid)
        v->error(601, QStringLiteral("card number is not valid"));
    else if (!v->dateValid)
        v->error(602, QStringLiteral("expiry date is not valid"));
}

QString textProperty(const Object *o, int property)
{
    return QString::fromLatin1(o->texts.value(property));
}

} // namespace

extern "C" {

void *InPay_CardValidator_Create(InPayEventCallback callback, void *context)
{
    auto *v = new Validator;
    v->callback = callback;
    v->context = context;
    return v;
}

int InPay_CardValidator_Set(void *handle, int property, int index, const void *value, int length)
{
    Q_UNUSED(index)
    Q_UNUSED(length)
    auto *v = static_cast<Validator *>(handle);
    if (!v)
        return -1;
    switch (property) {
    case InPay::Validator::ExpMonth:
    case InPay::Validator::ExpYear:
        v->ints.insert(property, inPayToInt(value));
        return 0;
    case InPay::Validator::CardNumber:
    case InPay::Validator::TrackData:
        wipe(v->texts[property]);
        v->texts.insert(property, textOf(value));
        return 0;
    default:
        return -1;
    }
}

void *InPay_CardValidator_Get(void *handle, int property, int index, int *length)
{
    Q_UNUSED(index)
    auto *v = static_cast<Validator *>(handle);
    if (!v)
        return nullptr;
    if (length)
        *length = 0;
    switch (property) {
    case InPay::Validator::ExpMonth:
    case InPay::Validator::ExpYear:
        return const_cast<void *>(inPayInt(v->ints.value(property)));
    case InPay::Validator::CardNumber:
        wipe(v->returned);
        v->returned = v->number.isEmpty() ? v->texts.value(property) : v->number;
        if (length)
            *length = v->returned.size();
        return v->returned.data();
    case InPay::Validator::CardType:
        return const_cast<void *>(inPayInt(v->type));
    case InPay::Validator::NumberValid:
        return const_cast<void *>(inPayInt(v->numberValid ? 1 : 0));
    case InPay::Validator::DateValid:
        return const_cast<void *>(inPayInt(v->dateValid ? 1 : 0));
    default:
        return nullptr;
    }
}

int InPay_CardValidator_Do(void *handle, int method, int count, void **params, int *lengths)
{
    Q_UNUSED(count)
    Q_UNUSED(params)
    Q_UNUSED(lengths)
    auto *v = static_cast<Validator *>(handle);
    if (!v)
        return -1;
    if (method != InPay::Validator::Validate) {
        v->error(602, QStringLiteral("unknown method"));
        return -1;
    }
    validate(v);
    return v->numberValid && v->dateValid ? 0 : -1;
}

void InPay_CardValidator_Destroy(void *handle)
{
    delete static_cast<Validator *>(handle);
}

void *InPay_Retail_Create(InPayEventCallback callback, void *context)
{
    auto *r = new RetailObject;
    r->callback = callback;
    r->context = context;
    return r;
}

int InPay_Retail_Set(void *handle, int property, int index, const void *value, int length)
{
    Q_UNUSED(index)
    Q_UNUSED(length)
    auto *r = static_cast<RetailObject *>(handle);
    if (!r)
        return -1;
    switch (property) {
    case InPay::Retail::TrackNumber:
    case InPay::Retail::ExpMonth:
    case InPay::Retail::ExpYear:
    case InPay::Retail::Gateway:
    case InPay::Retail::TestMode:
    case InPay::Retail::Timeout:
        r->ints.insert(property, inPayToInt(value));
        return 0;
    default:
        wipe(r->texts[property]);
        r->texts.insert(property, textOf(value));
        return 0;
    }
}

void *InPay_Retail_Get(void *handle, int property, int index, int *length)
{
    Q_UNUSED(index)
    auto *r = static_cast<RetailObject *>(handle);
    if (!r)
        return nullptr;
    if (length)
        *length = 0;
    switch (property) {
    case InPay::Retail::Approved:
        return const_cast<void *>(inPayInt(r->ints.value(property)));
    case InPay::Retail::ApprovalCode:
    case InPay::Retail::AvsResult:
    case InPay::Retail::ResponseCode:
    case InPay::Retail::InvoiceNumber:
    case InPay::Retail::ResponseText:
    case InPay::Retail::TransactionId:
    case InPay::Retail::OrderId:
    case InPay::Retail::Amount:
    case InPay::Retail::AccountId:
        return r->text(property);
    default:
        // Card data and the secret key are write-only.
        return nullptr;
    }
}

int InPay_Retail_Do(void *handle, int method, int count, void **params, int *lengths)
{
    Q_UNUSED(lengths)
    auto *r = static_cast<RetailObject *>(handle);
    if (!r)
        return -1;
    for (int p : {int(InPay::Retail::Approved)})
        r->ints.insert(p, 0);
    for (int p : {int(InPay::Retail::ApprovalCode), int(InPay::Retail::AvsResult), int(InPay::Retail::ResponseCode),
                  int(InPay::Retail::InvoiceNumber), int(InPay::Retail::ResponseText),
                  int(InPay::Retail::TransactionId)})
        r->texts.remove(p);
    r->lastError.clear();
    r->lastErrorCode = 0;

    InPayGateway::Request rq;
    rq.method = method;
    rq.gateway = r->ints.value(InPay::Retail::Gateway);
    rq.testMode = r->ints.value(InPay::Retail::TestMode) != 0;
    rq.endpoint = textProperty(r, InPay::Retail::GatewayUrl);
    if (rq.endpoint.isEmpty())
        rq.endpoint = InPayGateway::settings().liveUrl;
    rq.accountId = textProperty(r, InPay::Retail::AccountId);
    rq.secretKey = textProperty(r, InPay::Retail::SecretKey);
    rq.cardNumber = textProperty(r, InPay::Retail::CardNumber);
    rq.cvv2 = textProperty(r, InPay::Retail::Cvv2);
    rq.trackData = textProperty(r, InPay::Retail::TrackData);
    rq.trackNumber = r->ints.value(InPay::Retail::TrackNumber);
    rq.month = r->ints.value(InPay::Retail::ExpMonth);
    rq.year = r->ints.value(InPay::Retail::ExpYear);
    rq.zip = textProperty(r, InPay::Retail::Zip);
    rq.orderId = textProperty(r, InPay::Retail::OrderId);
    rq.amount = textProperty(r, InPay::Retail::Amount);
    rq.reference = textProperty(r, InPay::Retail::Reference);

    switch (method) {
    case InPay::Retail::Sale:
    case InPay::Retail::Authorize:
        break;
    case InPay::Retail::Lookup:
        if (rq.reference.isEmpty()) {
            r->error(103, QStringLiteral("missing parameters"));
            return -1;
        }
        break;
    case InPay::Retail::Capture:
    case InPay::Retail::Refund:
        if (count < 2 || !params || !params[0] || !params[1]) {
            r->error(103, QStringLiteral("missing parameters"));
            return -1;
        }
        rq.transactionId = QString::fromLatin1(static_cast<const char *>(params[0]));
        rq.amount = QString::fromLatin1(static_cast<const char *>(params[1]));
        break;
    default:
        r->error(102, QStringLiteral("unknown method"));
        return -1;
    }

    auto check = [r](const QString &subject, const QString &issuer, const QString &problems) {
        QByteArray s = subject.toLatin1(), i = issuer.toLatin1(), p = problems.toLatin1();
        QByteArray cert("test-certificate");
        int accept = 0;
        void *params[5] = {cert.data(), s.data(), i.data(), p.data(),
                           reinterpret_cast<void *>(static_cast<intptr_t>(accept))};
        int lengths[5] = {cert.size(), s.size(), i.size(), p.size(), 0};
        r->fire(INPAY_EVENT_SSL_SERVER_AUTH, 5, params, lengths);
        return inPayToInt(params[4]) != 0;
    };
    auto note = [r](const QString &status) {
        QByteArray t = status.toLatin1();
        void *params[1] = {t.data()};
        int lengths[1] = {t.size()};
        r->fire(INPAY_EVENT_SSL_STATUS, 1, params, lengths);
    };

    // What the request wrote before the call (its claim of the operation
    // above all) is stored first; where it cannot be, nothing is sent.
    InPayGateway::Response answer;
    if (ZVMariaDb::storeRequestWorkNow()) {
        answer = InPayGateway::transport()->exchange(rq, check, note);
    } else {
        answer.errorCode = 104;
        answer.errorText = QStringLiteral("not sent: the request's rows could not be stored first");
    }
    rq.cardNumber.fill(QLatin1Char('0'));
    rq.cvv2.fill(QLatin1Char('0'));
    rq.trackData.fill(QLatin1Char('0'));
    rq.secretKey.fill(QLatin1Char('0'));

    r->ints.insert(InPay::Retail::Approved, answer.approved ? 1 : 0);
    r->texts.insert(InPay::Retail::ApprovalCode, answer.approvalCode.toLatin1());
    r->texts.insert(InPay::Retail::AvsResult, answer.avs.toLatin1());
    r->texts.insert(InPay::Retail::ResponseCode, answer.responseCode.toLatin1());
    r->texts.insert(InPay::Retail::InvoiceNumber, answer.invoice.toLatin1());
    r->texts.insert(InPay::Retail::ResponseText, answer.responseText.toLatin1());
    r->texts.insert(InPay::Retail::TransactionId, answer.transactionId.toLatin1());
    if (!answer.delivered) {
        r->error(answer.errorCode ? answer.errorCode : 100, answer.errorText);
        return -1;
    }
    return 0;
}

void InPay_Retail_Destroy(void *handle)
{
    delete static_cast<RetailObject *>(handle);
}

const char *InPay_Retail_GetLastError(void *handle)
{
    auto *r = static_cast<RetailObject *>(handle);
    return r ? r->lastError.constData() : "";
}

int InPay_Retail_GetLastErrorCode(void *handle)
{
    auto *r = static_cast<RetailObject *>(handle);
    return r ? r->lastErrorCode : 0;
}

} // extern "C"
