#include "payments/spaymenthandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlRecord>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "payments/gatewaytransactions.h"
#include "payments/inpaywrappers.h"
#include "payments/paymentcharge.h"
#include "payments/scardroad.h"
#include "payments/screditcardhandler.h"
#include "payments/sdk/inpay.h"
#include "payments/sdk/inpaygateway.h"
#include "payments/zvpaymentstanzas.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "road/srequestroad.h"
#include "road/sstoreholds.h"

namespace {
QString cardTypeName(int type)
{
    static const char *const names[] = {"UNKNOWN", "VISA",          "MASTERCARD", "AMEX", "DISCOVER", "DINERS",
                                        "JCB",     "VISA_ELECTRON", "MAESTRO",    "CUP",  "LASER"};
    return QString::fromLatin1(type >= 0 && type <= 10 ? names[type] : names[0]);
}

int toInt(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

// The gateway operations a payment row may ask for, as the server knows them.
const QStringList &cardOperations()
{
    static const QStringList actions = {QStringLiteral("SALE"), QStringLiteral("AUTH"), QStringLiteral("CAPTURE"),
                                        QStringLiteral("REFUND")};
    return actions;
}

// The operations of a gateway or a card terminal a row may name; on such a
// row use_gateway says whether the server is to call a gateway.
const QStringList &gatewayOperations()
{
    static const QStringList actions = {QStringLiteral("SALE"),    QStringLiteral("AUTH"),
                                        QStringLiteral("CAPTURE"), QStringLiteral("POSTAUTH"),
                                        QStringLiteral("REFUND"),  QStringLiteral("VOID")};
    return actions;
}

// Whether a use_gateway that is no whole number spells 0 ("false", "no",
// "0.0"): it reads as 0.
bool spellsZero(const QString &flag)
{
    const QString f = flag.trimmed();
    if (f.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0
        || f.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0)
        return true;
    bool number = false;
    const double v = f.toDouble(&number);
    return number && v == 0.0;
}

// A card operation is charged or refused: a row that carries card data asks
// for the gateway only with use_gateway a whole number, a row that names a
// gateway operation (in any spelling the database takes for one) only with
// a whole number or one that spells 0, and a gateway_action the server does
// not know (on a row that carries card data or names a card operation in
// another spelling) is no charge. Either is refused before anything is
// looked at or stored, never stored as approved with nothing charged. A row
// that neither carries card data nor names an operation asks for no gateway
// whatever its use_gateway (it reads as 0). Why, naming the row; empty when
// the row is as the server takes it.
QString cardOperationRefusal(const ZVItem &row, const QString &name)
{
    const QString action = row.value(QStringLiteral("gateway_action"));
    bool cardData = false;
    for (const char *k : {"card_number", "track_data", "cvv2"})
        cardData = cardData || !row.value(QString::fromLatin1(k)).trimmed().isEmpty();
    const bool namesOperation = cardOperations().contains(PaymentCharge::spelling(action));
    const bool namesGatewayOperation = gatewayOperations().contains(PaymentCharge::spelling(action));
    if (!cardData && !namesGatewayOperation)
        return QString();
    const QString flag = row.value(QStringLiteral("use_gateway"));
    bool whole = false;
    const int useGateway = flag.trimmed().toInt(&whole, 10);
    if (!flag.trimmed().isEmpty() && !whole && (cardData || !spellsZero(flag)))
        return QStringLiteral("value refused: use_gateway of %1 is not a whole number: '%2' (a card operation is "
                              "sent with use_gateway 1, a row without one has 0); nothing is stored or charged")
            .arg(name, flag.left(40));
    if (!cardData && !namesOperation)
        return QString();
    if (whole && useGateway != 0 && !cardOperations().contains(action))
        return QStringLiteral("value refused: gateway_action of %1 is no card operation: '%2' (SALE, AUTH, CAPTURE "
                              "or REFUND); nothing is charged")
            .arg(name, action.left(40));
    // What the gateway is asked for is the row's total, and nothing else:
    // an operation that names none is not sent for 0.00 (nor for what its
    // amount and tip might add up to).
    if (whole && useGateway != 0 && row.value(QStringLiteral("total")).trimmed().isEmpty())
        return QStringLiteral("value refused: total of %1 is missing: a card operation (%2) charges its total, the "
                              "amount the gateway is asked for (amount and tip are not sent to it); nothing is "
                              "stored or charged")
            .arg(name, action);
    return QString();
}

// Whether the row carries a card terminal's result (a terminal's payment,
// no gateway call, its exchange document in ext_info): what the terminal
// decided, which the server records in a card row of its own.
bool carriesTerminalResult(const ZVItem &row)
{
    return toInt(row.value(QStringLiteral("use_gateway"))) == 0
        && row.value(QStringLiteral("gateway_kind")) == QLatin1String("PAX")
        && QJsonDocument::fromJson(row.value(QStringLiteral("ext_info")).toUtf8()).isObject();
}

// Whether two keys are one as the tables compare them.
bool sameKey(const QSqlDatabase &db, const QString &a, const QString &b)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci "
                             "= CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci"));
    q.addBindValue(a);
    q.addBindValue(b);
    return q.exec() && q.next() && q.value(0).toInt() == 1;
}

// The refusal of a card operation whose payment id another operation (the
// other of a sale and an authorisation) charged.
QString otherChargeText(const QString &id, const QString &charged, const QString &amount, const QString &asked)
{
    return QStringLiteral("payment %1: %2 already approved for %3; no %4 of it is sent").arg(id, charged, amount, asked);
}

// The time of a charge as the payment's created_on: when its card row
// recorded the gateway's answer, else when the call was made (`calledOn`,
// milliseconds), else now.
QString chargeTime(const ZVItem &card, qint64 calledOn)
{
    bool ok = false;
    qint64 ms = card.value(QStringLiteral("server_utc")).toLongLong(&ok);
    if (!ok || ms <= 0)
        ms = card.value(QStringLiteral("Server_utc")).toLongLong(&ok);
    if (!ok || ms <= 0)
        ms = calledOn;
    return ZVUtils::dateToString(ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms) : ZVClock::now());
}

QString jsonText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QString::fromLatin1(key));
    return v.isString() ? v.toString() : QString(QLatin1String(""));
}
}

void cardTransactionFromPax(const ZVItem &p, ZVItem &item)
{
    const QJsonDocument doc = QJsonDocument::fromJson(p.value(QStringLiteral("ext_info")).toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject d = doc.object();
    const QJsonObject r = d.value(QStringLiteral("RESULT")).toObject();
    const QString code = jsonText(r, "ResultCode");
    item.setValue(QStringLiteral("id"), jsonText(d, "ID"));
    item.setValue(QStringLiteral("status"), code);
    item.setValue(QStringLiteral("transaction_id"), jsonText(r, "RefNum"));
    item.setValue(QStringLiteral("payment_id"), p.getId());
    item.setValue(QStringLiteral("message"), jsonText(r, "ResultTxt") + QStringLiteral(", ") + jsonText(r, "Message"));
    item.setValue(QStringLiteral("avs"), jsonText(r, "AvsResponse"));
    item.setValue(QStringLiteral("authorization_code"), jsonText(r, "AuthCode"));
    item.setValue(QStringLiteral("response_approved"),
                  code == QLatin1String("000000") ? QStringLiteral("1") : QStringLiteral("0"));
    item.setValue(QStringLiteral("ext_info"), p.value(QStringLiteral("ext_info")));
    item.setValue(QStringLiteral("gateway_id"), jsonText(r, "gateway_id"));
    item.setValue(QStringLiteral("gateway_mode"), jsonText(r, "gateway_mode"));
    item.setValue(QStringLiteral("gateway_kind"), p.value(QStringLiteral("gateway_kind")));
    item.setValue(QStringLiteral("master_id"), jsonText(r, "cc_master_id"));
    item.setValue(QStringLiteral("action"), p.value(QStringLiteral("gateway_action")));
    item.setValue(QStringLiteral("amount"), p.value(QStringLiteral("total")));
    copyPaymentKeys(p, item);
}

SPaymentHandler::SPaymentHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                                 const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
    // Direct: emitted on the request thread that changed the payment.
    connect(this, &SPaymentHandler::paymentChanged, this,
            [this](ZVPaymentIq &iq) { Q_EMIT dataChanged(iq.store(), iq); }, Qt::DirectConnection);
}

void configureCardLibrary(SHost *server)
{
    if (!server)
        return;
    InPayGateway::Settings s;
    s.liveUrl = server->config().setting(QStringLiteral("card_gateway_url"));
    s.ledgerPath = server->config().setting(QStringLiteral("card_gateway_ledger"));
    s.captureRatio = server->config().setting(QStringLiteral("card_test_gateway_capture_ratio")).toDouble();
    // The test gateway's ledger is the database's: every process over it
    // sees one ledger.
    s.database = [server] { return server->database(); };
    InPayGateway::configure(s);
}

void SPaymentHandler::configureLibrary()
{
    configureCardLibrary(server());
}

bool SPaymentHandler::allowsWrite(const ZVEntityIq &request, QString *why)
{
    const QSqlDatabase db = database();
    for (const ZVItem &row : request.itemsRef()) {
        const QString store = row.value(QStringLiteral("store"));
        const QString action = row.value(QStringLiteral("gateway_action"));
        QString reason;
        bool allowed = true;
        if (toInt(row.value(QStringLiteral("use_gateway"))) != 0) {
            // A capture or refund continues a card row of the payment's own
            // store, through an account that store may use.
            if (action == QLatin1String("CAPTURE") || action == QLatin1String("REFUND"))
                allowed = followUpAllowed(row.value(QStringLiteral("transaction_id")), store, db, &reason);
        } else if (row.value(QStringLiteral("gateway_kind")) == QLatin1String("PAX")) {
            ZVCreditCardItem card;
            cardTransactionFromPax(row, card);
            allowed = cardRowAllowed(card, store, db, &reason);
            card.clear();
        }
        if (!allowed) {
            qDebug() << "payment refused:" << sender(request) << reason << row.getId();
            *why = QStringLiteral("gateway account");
            return false;
        }
    }
    return true;
}

QString SPaymentHandler::valuesRefusal(const ZVEntityIq &request, const QList<ZVItem> &rows)
{
    const QString bad = SEntityHandler::valuesRefusal(request, rows);
    if (!bad.isEmpty())
        return bad;
    for (int i = 0; i < rows.size(); ++i) {
        const QString why = cardOperationRefusal(rows.at(i), rowName(rows.at(i), i, m_desc.keyAttrs));
        if (!why.isEmpty())
            return why;
    }
    for (int i = 0; i < rows.size(); ++i) {
        const ZVItem &row = rows.at(i);
        if (PaymentCharge::spelling(row.value(QStringLiteral("action"))) != QLatin1String("REFUND"))
            continue;
        const QString amount = row.value(QStringLiteral("amount")).trimmed();
        bool ok = false;
        const double value = amount.toDouble(&ok);
        if (ok && value > 0)
            continue;
        return QStringLiteral("value refused: amount of %1 is not above 0 (a refund's amount is the money it "
                              "gives back): '%2'")
            .arg(rowName(row, i, m_desc.keyAttrs), amount.left(40));
    }
    return QString();
}

ZVItem SPaymentHandler::boundRow(const ZVItem &row, const ZVEntityIq &request) const
{
    Q_UNUSED(request)
    ZVItem bound;
    for (const QString &n : m_placeholders) {
        if (n == QLatin1String("server_utc"))
            continue;
        if ((n == QLatin1String("settle_utc") || n == QLatin1String("client_utc")) && row.value(n).isEmpty())
            continue;
        bound.setValue(n, row.value(n).isNull() ? QString(QLatin1String("")) : row.value(n));
    }
    bound.setValue(QStringLiteral("server_utc"), QString::number(ZVClock::now().toMSecsSinceEpoch()));
    // No payment row keeps more of a card's account than its masked form.
    maskCardAccount(bound);
    // The reports of a day read payments by created_on: one that comes
    // without it is of the time it is stored (a stored one is kept, see set).
    if (bound.value(QStringLiteral("created_on")).isEmpty())
        bound.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(ZVClock::now()));
    return bound;
}

void SPaymentHandler::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    // A row stored whole before this version masked it at start is
    // answered masked all the same.
    const QList<ZVItem> rows = reply.items();
    reply.clearItems();
    for (ZVItem row : rows) {
        maskCardAccount(row);
        reply.addItem(row);
    }
}

QString SPaymentHandler::upsertKeepingCreatedOn() const
{
    // A payment written again without created_on keeps the one it has.
    QString text = m_upsert;
    text.replace(QStringLiteral("created_on=VALUES(created_on)"),
                 QStringLiteral("created_on=IF(created_on IS NULL OR created_on='', VALUES(created_on), created_on)"));
    return text;
}

SPaymentHandler::RowWrite SPaymentHandler::writePayment(ZVItem &row, const ZVEntityIq &request, QSqlQuery &query,
                                                        QString *refusal, bool plain)
{
    // A payment id belongs to the store that wrote it first: where the
    // sender's stores are checked, a row goes in with a plain INSERT, and a
    // row stored meanwhile is changed only when the check admits it. A
    // plain write (one that moves no money) goes in the same way, and
    // meets, between its INSERT and anything else it writes, the claims of
    // its payment id and what a capture recorded (see meetsClaims).
    QSqlDatabase db = database();
    ZVItem bound = boundRow(row, request);
    const bool checked = checksStores(request);
    if (checked || plain) {
        query = zvPrepared(db, insertPart(m_upsert));
        bindRow(query, m_desc.table, m_placeholders, bound, db);
        if (query.exec()) {
            // A new payment: the created_on it was stamped with is the one
            // stored.
            if (row.value(QStringLiteral("created_on")).isEmpty())
                row.setValue(QStringLiteral("created_on"), bound.value(QStringLiteral("created_on")));
            if (!plain)
                return RowWrite::Written;
            switch (meetsClaims(row, request, true, refusal)) {
            case Meeting::Go:
                return RowWrite::Written;
            case Meeting::Held: {
                // Not this request's payment id: what it inserted goes.
                QSqlQuery undo = zvPrepared(db, QStringLiteral("DELETE FROM payment_tb WHERE id=?"));
                undo.addBindValue(bound.getId());
                if (!undo.exec()) {
                    query = undo;
                    return RowWrite::Failed;
                }
                return RowWrite::Held;
            }
            case Meeting::Failed:
                return RowWrite::Failed;
            }
        }
        if (!isDuplicateKey(query.lastError()))
            return RowWrite::Failed;
        if (plain) {
            switch (meetsClaims(row, request, false, refusal)) {
            case Meeting::Go:
                // The row may carry the gateway columns of a capture now.
                bound = boundRow(row, request);
                break;
            case Meeting::Held:
                return RowWrite::Held;
            case Meeting::Failed:
                return RowWrite::Failed;
            }
        }
        const QString why = checked ? reachRefusal(request, row) : QString();
        if (!why.isEmpty()) {
            if (refusal)
                *refusal = why;
            return RowWrite::Refused;
        }
    }
    // A stored payment whose id is spelled otherwise is that payment:
    // refused naming its id, never written over under the id sent.
    const QString conflict = keyConflict(db, bound);
    if (!conflict.isEmpty()) {
        if (refusal)
            *refusal = conflict;
        return RowWrite::KeyConflict;
    }
    query = zvPrepared(db, row.value(QStringLiteral("created_on")).isEmpty() ? upsertKeepingCreatedOn() : m_upsert);
    bindRow(query, m_desc.table, m_placeholders, bound, db);
    return query.exec() ? RowWrite::Written : RowWrite::Failed;
}

SPaymentHandler::Meeting SPaymentHandler::meetsClaims(ZVItem &row, const ZVEntityIq &request, bool inserted,
                                                      QString *refusal)
{
    // One statement, on the request's transaction (the INSERT before it
    // began it): the payment row locked, as stored before this write (or
    // as this write inserted it), with the claims of its id. Settlement's
    // capture reads the payment under a lock too once it holds its claim,
    // and fixes its amount in the claim in the same transaction: a write
    // that finds no fixed amount is read by the capture; one that finds it
    // is judged against it.
    const QString id = row.getId();
    const QString store = row.value(QStringLiteral("store")).isEmpty() ? request.store()
                                                                      : row.value(QStringLiteral("store"));
    QStringList read;
    for (const QString &c : PaymentCharge::columns())
        read << QStringLiteral("p.") + c;
    // Besides, a capture of its authorisation recorded under another
    // payment (read by the capture's master, without a lock), and of a
    // terminal's payment what the terminal answered (by the card rows'
    // payment id).
    read << PaymentCharge::capturedUnderSql(QStringLiteral("p"))
         << PaymentCharge::terminalOutcomeSql(QStringLiteral("p"));
    // And a capture of the authorisation the payment names at work under
    // another payment id (claimed for the authorisation, by its key).
    QSqlQuery q = zvPrepared(database(), QStringLiteral(
        "SELECT c.store = ?, c.action, c.operation, c.amount, p.id, %1, a.payment_id "
        "FROM (SELECT ? AS id) k LEFT JOIN payment_tb p ON p.id = k.id "
        "LEFT JOIN card_claim_tb c ON c.payment_id = k.id "
        "LEFT JOIN card_claim_tb a ON a.claim_key = CONCAT('authorisation:', p.transaction_id) "
        "AND a.action = 'CAPTURE' AND p.gateway_action = 'AUTH' AND p.transaction_id <> '' "
        "AND NOT (a.payment_id <=> k.id) FOR UPDATE").arg(read.join(QStringLiteral(", "))));
    q.addBindValue(store);
    q.addBindValue(id);
    if (!q.exec()) {
        logWriteFailure(QStringLiteral("error reading the claims of a payment : "), q);
        return Meeting::Failed;
    }
    auto held = [&](const QString &why) {
        qDebug().noquote() << "payment write refused:" << sender(request) << id << why;
        if (refusal)
            *refusal = why;
        return Meeting::Held;
    };
    ZVItem stored;
    // The payment id a capture of its authorisation is at work under.
    QString capturing;
    while (q.next()) {
        if (!q.isNull(1)) {
            const QString action = q.value(1).toString();
            const QString operation = q.value(2).toString().isEmpty() ? action : q.value(2).toString();
            // A card operation of another store holds the id: it is that
            // store's payment (its charge is recorded under it).
            if (q.value(0).toInt() != 1)
                return held(QStringLiteral("payment id held by a card operation of another store: ") + id);
            // The store's own sale, authorisation or refund is at work (or
            // its holder stopped, and the recorder is to record what it
            // did): its record is the payment, so nothing is written over
            // it meanwhile. A capture that read the payment has fixed its
            // amount; one that has not read it yet captures what this
            // write leaves.
            if (action != QLatin1String("CAPTURE") || !q.value(3).toString().isEmpty()) {
                const QString amount = q.value(3).toString();
                return held(QStringLiteral("card operation in progress: %1 of payment %2").arg(operation, id)
                            + (amount.isEmpty() ? QString() : QStringLiteral(" for ") + amount));
            }
        }
        if (inserted || q.isNull(4))
            continue;
        stored.setId(q.value(4).toString());
        int at = 5;
        for (const QString &c : PaymentCharge::columns()) {
            stored.setValue(c, q.isNull(at) ? QString(QLatin1String("")) : q.value(at).toString());
            ++at;
        }
        if (!q.isNull(at))
            stored.setValue(PaymentCharge::capturedUnderKey(), q.value(at).toString());
        if (!q.isNull(at + 1))
            stored.setValue(PaymentCharge::terminalOutcomeKey(), q.value(at + 1).toString());
        if (!q.isNull(at + 2))
            capturing = q.value(at + 2).toString();
    }
    // Money moved under the id: the write keeps what it moved with (money
    // goes back by a refund); the gateway columns it leaves empty are the
    // payment's. Nor does it make what a gateway or terminal decided into
    // money moved: an open authorisation keeps its card row, a decline
    // stays (see PaymentCharge::refusal).
    const PaymentCharge before(stored);
    // The authorisation is being captured under another payment: it is not
    // given up for another way of paying meanwhile (the capture may be
    // charged).
    if (!capturing.isEmpty() && before.authorised() && before.paysAnotherWay(row))
        return held(QStringLiteral("card operation in progress: CAPTURE of authorisation %1 of payment %2 under "
                                   "payment %3")
                        .arg(before.cardRow(), id, capturing));
    const QString why = before.refusal(row, carriesTerminalResult(row));
    if (!why.isEmpty())
        return held(why);
    if (before.declined() && row.getStatus() != QLatin1String("APPROVED"))
        qDebug() << "payment written over a declined card operation, the decline kept:" << sender(request) << id
                 << row.getStatus() << row.value(QStringLiteral("transaction_id"));
    return Meeting::Go;
}

bool SPaymentHandler::storedPayment(const QString &id, ZVItem &stored, bool *failed, bool withCaptures)
{
    // With the payment, where asked, a capture of its authorisation recorded
    // under another payment (see PaymentCharge): in the same statement.
    const QString select = withCaptures
        ? QStringLiteral("SELECT payment_tb.*, ") + PaymentCharge::capturedUnderSql(QStringLiteral("payment_tb"))
            + QStringLiteral(" AS ") + PaymentCharge::capturedUnderKey() + QStringLiteral(" FROM payment_tb")
        : m_select;
    QSqlQuery q = zvPrepared(database(), select + QStringLiteral(" WHERE id=?"));
    q.addBindValue(id);
    if (!q.exec()) {
        logWriteFailure(QStringLiteral("error reading payment : "), q);
        if (failed)
            *failed = true;
        return false;
    }
    if (!q.next())
        return false;
    stored = readRow(q.record());
    if (withCaptures) {
        const int at = q.record().indexOf(PaymentCharge::capturedUnderKey());
        if (at >= 0 && !q.isNull(at))
            stored.setValue(PaymentCharge::capturedUnderKey(), q.value(at).toString());
    }
    stripCardData(stored);
    maskCardAccount(stored);
    return true;
}

bool SPaymentHandler::paymentRowAccepted(const ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply)
{
    // The row as it will be written once the card operation ran, tried in a
    // transaction that is rolled back: a value the table refuses, a row that
    // another session holds, or a payment id of another store is found
    // before a card is charged, never after.
    ZVItem trial(row);
    stripCardData(trial);
    trial.setStatus(QStringLiteral("APPROVED"));
    trial.setValue(QStringLiteral("gateway_status"), QStringLiteral("APPROVED"));
    trial.setValue(QStringLiteral("transaction_id"), ZVUtils::uuid());
    if (trial.value(QStringLiteral("gateway_kind")).isEmpty())
        trial.setValue(QStringLiteral("gateway_kind"), QStringLiteral("PRIVATE"));
    QSqlDatabase db = database();
    if (!db.transaction()) {
        statementFailed(reply, QStringLiteral("error in talking to cc gateway: no transaction"),
                        db.lastError());
        return false;
    }
    QSqlQuery q;
    QString refusal;
    const RowWrite w = writePayment(trial, request, q, &refusal);
    db.rollback();
    switch (w) {
    case RowWrite::Written:
        return true;
    case RowWrite::Refused:
        qDebug() << "card operation not sent, payment refused:" << sender(request) << row.getId() << refusal;
        setFailure(reply, QXmppStanza::Error::Forbidden, refusal);
        return false;
    case RowWrite::KeyConflict:
    case RowWrite::Held:
        qDebug().noquote() << "card operation not sent, payment refused:" << sender(request) << row.getId() << refusal;
        setFailure(reply, QXmppStanza::Error::Conflict, refusal);
        return false;
    case RowWrite::Failed:
        qDebug() << "card operation not sent, payment row refused:" << sender(request) << row.getId();
        writeFailed(row, q, reply);
        return false;
    }
    return false;
}

SPaymentHandler::RowWrite SPaymentHandler::writeEnding(ZVItem &row, const ZVEntityIq &request, QSqlQuery &query,
                                                       QString *refusal, CardOperationClaim *claim, bool plain)
{
    if (!claim || !claim->holds())
        return writePayment(row, request, query, refusal, plain);
    // The payment that records the operation, and the end of its claim:
    // one transaction, so that a claim goes only with its payment stored.
    RowWrite w = RowWrite::Failed;
    const ZVMariaDb::Transaction done = ZVMariaDb::inTransaction(database(), [&](QSqlError *failure) {
        w = writePayment(row, request, query, refusal);
        if (w == RowWrite::Failed)
            *failure = query.lastError();
        if (w != RowWrite::Written)
            return false;
        if (!claim->endWith(&query)) {
            w = RowWrite::Failed;
            *failure = query.lastError();
            return false;
        }
        return true;
    }, nullptr, &query);
    if (done == ZVMariaDb::Transaction::Committed) {
        claim->ended();
        return RowWrite::Written;
    }
    return w == RowWrite::Written ? RowWrite::Failed : w;
}

SPaymentHandler::RowWrite SPaymentHandler::writeCharged(ZVItem &row, const ZVEntityIq &request, QSqlQuery &query,
                                                        QString *refusal, CardOperationClaim *claim)
{
    // A card was charged: the row that records the sale is tried again,
    // with pauses (a lock given up, a deadlock, a database away for a
    // moment), before the till is told what was charged without it. What is
    // still not written then is written by the server itself from the
    // operation's claim, which keeps the payment (see recordCharged), or by
    // a repeat of the operation.
    RowWrite w = RowWrite::Failed;
    for (int attempt = 0; attempt < kChargedWriteAttempts && w == RowWrite::Failed; ++attempt) {
        if (attempt > 0)
            QThread::msleep(kChargedWritePauseMs << (attempt - 1));
        w = writeEnding(row, request, query, refusal, claim);
    }
    if (w != RowWrite::Written) {
        qWarning().noquote() << "card charged, payment row not stored:" << sender(request)
                             << row.value(QStringLiteral("gateway_action")) << row.getId()
                             << row.value(QStringLiteral("transaction_id"))
                             << (w == RowWrite::Failed ? query.lastError().databaseText() : *refusal);
        // The till's copy says so: charged, not recorded yet.
        row.setValue(QStringLiteral("recorded"), QStringLiteral("0"));
    }
    return w;
}

bool SPaymentHandler::answerRepeat(ZVItem &row, const ZVItem &card, bool claimed, const ZVEntityIq &request,
                                   ZVEntityIq &reply, QList<ZVItem> &changed)
{
    // The operation was approved before: answered with what is stored,
    // never with an amount that was not charged.
    const QString asked = gatewayAmount(row.value(QStringLiteral("total")));
    const QString charged = gatewayAmount(card.value(QStringLiteral("amount")));
    const QString action = row.value(QStringLiteral("gateway_action"));
    if (asked != charged) {
        qDebug() << "card operation repeated with another amount, refused:" << sender(request) << action
                 << row.getId() << asked << charged;
        setFailure(reply, QXmppStanza::Error::Conflict,
                   QStringLiteral("payment ") + row.getId() + QStringLiteral(": ") + action
                       + QStringLiteral(" already approved for ") + charged + QStringLiteral(", not ") + asked);
        return false;
    }
    bool failed = false;
    ZVItem stored;
    const bool found = storedPayment(row.getId(), stored, &failed);
    if (failed) {
        setFailure(reply, QXmppStanza::Error::InternalServerError,
                   QStringLiteral("error in talking to cc gateway: payment unreadable"));
        return false;
    }
    if (found) {
        // The stored row names this operation, or one that came after it.
        QSqlQuery named = zvPrepared(database(),
            QStringLiteral("SELECT EXISTS(SELECT * FROM credit_card_tb c WHERE c.id=? AND c.payment_id=? "
                           "AND c.status<>? AND IFNULL(c.server_utc, 0) >= ? AND ")
                + SCreditCardHandler::recordedByServer(QStringLiteral("c")) + QStringLiteral(")"));
        named.addBindValue(stored.value(QStringLiteral("transaction_id")));
        named.addBindValue(row.getId());
        named.addBindValue(QString::fromLatin1(CardOperationClaim::kStatus));
        named.addBindValue(card.value(QStringLiteral("server_utc")).toLongLong());
        if (!named.exec() || !named.next()) {
            logWriteFailure(QStringLiteral("error reading payment's card row : "), named);
            setFailure(reply, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("error in talking to cc gateway: payment unreadable"));
            return false;
        }
        if (named.value(0).toInt() != 0) {
            reply.addItem(stored);
            return false;
        }
        // An authorisation the customer paid another way since is not made
        // the payment again (it would be captured): answered as stored.
        if (card.value(QStringLiteral("action")) == QLatin1String("AUTH")
            && PaymentCharge::isOtherWay(stored.value(QStringLiteral("method")))) {
            qDebug() << "authorisation repeated over a payment paid another way, answered as stored:"
                     << sender(request) << row.getId() << card.getId() << stored.value(QStringLiteral("method"));
            reply.addItem(stored);
            return false;
        }
    }
    // Charged, and its sale is not recorded: the row is written now, from
    // the stored operation (by the one that holds the operation: one still
    // at work records it itself).
    if (!claimed) {
        reply.addItem(row);
        return false;
    }
    qDebug() << "payment row written from the stored card operation:" << sender(request) << action << row.getId()
             << card.getId();
    if (row.value(QStringLiteral("created_on")).isEmpty())
        row.setValue(QStringLiteral("created_on"), chargeTime(card, 0));
    QSqlQuery q;
    QString refusal;
    if (writeCharged(row, request, q, &refusal) == RowWrite::Written) {
        storedPayment(row.getId(), row);
        reply.addItem(row);
        changed << row;
        return true;
    }
    reply.addItem(row);
    return false;
}

SPaymentHandler::Recorded SPaymentHandler::recordEarlier(const CardOperationClaim &claim, const ZVItem &card,
                                                         ZVItem *stored)
{
    const CardOperationClaim::Earlier &e = claim.earlier();
    // The payment as the call would have stored it: the claim's columns
    // (card data and the card holder's never among them), the outcome.
    ZVPaymentItem row;
    QJsonObject columns = QJsonDocument::fromJson(e.payment.toUtf8()).object();
    row.fromJson(columns);
    stripCardData(row);
    if (!e.paymentId.isEmpty())
        row.setId(e.paymentId);
    if (row.getId().isEmpty())
        row.setId(card.value(QStringLiteral("payment_id")));
    row.setValue(QStringLiteral("store"), e.store);
    row.setValue(QStringLiteral("gateway_action"), e.operation);
    copyResultToPayment(card, row);
    // A payment is of the time it was charged, whenever it is recorded.
    if (row.value(QStringLiteral("created_on")).isEmpty())
        row.setValue(QStringLiteral("created_on"), chargeTime(card, e.calledOn));
    QSqlDatabase db = database();
    ZVEntityIq none(&m_desc.wire);
    const ZVItem bound = boundRow(row, none);
    Recorded result = Recorded::Written;
    QSqlQuery q = zvPrepared(db, insertPart(m_upsert));
    bindRow(q, m_desc.table, m_placeholders, bound, db);
    if (!q.exec()) {
        if (!isDuplicateKey(q.lastError())) {
            logWriteFailure(QStringLiteral("error recording charged payment : "), q);
            return Recorded::Failed;
        }
        // Stored already: a payment id belongs to the store that wrote it
        // first. No write of the store's meets the payment while the claim
        // is held, so what is stored is what was there before the
        // operation, or its record.
        ZVItem current;
        if (!storedPayment(row.getId(), current)
            || !sameKey(db, current.value(QStringLiteral("store")), e.store)) {
            qWarning() << "charged payment not recorded, its id is another store's:" << row.getId() << card.getId();
            return Recorded::Failed;
        }
        const PaymentCharge before(current);
        const QString master = card.value(QStringLiteral("master_id"));
        if (before.moved() && before.cardRow() == card.getId())
            return Recorded::Already;
        if (CardOperationClaim::captures(e.operation) && !master.isEmpty()
            && before.authorised() && before.cardRow() == master) {
            // The authorisation it captured, still due on the payment.
            q = zvPrepared(db, QStringLiteral("UPDATE payment_tb SET status=?, gateway_status=?, "
                                              "gateway_action=?, transaction_id=?, server_utc=? WHERE id=? "
                                              "AND transaction_id=? AND ")
                                   + PaymentCharge::openAuthorisationSql(QStringLiteral("payment_tb")));
            for (const QVariant &v : {QVariant(card.getStatus()), QVariant(card.getStatus()), QVariant(e.operation),
                                      QVariant(card.getId()), QVariant(ZVClock::now().toMSecsSinceEpoch()),
                                      QVariant(row.getId()), QVariant(master)})
                q.addBindValue(v);
        } else if (before.state() == PaymentCharge::State::None) {
            // What the till wrote before the operation: the operation's
            // record takes its place, as it would have at the call.
            q = zvPrepared(db, m_upsert);
            bindRow(q, m_desc.table, m_placeholders, bound, db);
        } else {
            // Another charge is recorded under the id: it stays.
            qWarning().noquote() << "charged payment not recorded, the payment records another charge:" << e.operation
                                 << row.getId() << card.getId() << before.operation() << before.cardRow();
            return Recorded::Already;
        }
        if (!q.exec()) {
            logWriteFailure(QStringLiteral("error recording charged payment : "), q);
            return Recorded::Failed;
        }
        result = q.numRowsAffected() > 0 ? Recorded::Written : Recorded::Already;
    }
    if (result == Recorded::Written)
        qDebug().noquote() << "charged payment recorded by the server:" << e.operation << row.getId() << card.getId();
    if (stored && !storedPayment(row.getId(), *stored)) {
        // Written, and not readable now: the stations get it as written.
        *stored = bound;
        stripCardData(*stored);
    }
    return result;
}

// The recorder of charged sales on the road of money: it takes over the
// claim of an operation whose holder stopped (or which was left with its
// charge not recorded), resolves it as any asker does (see SCardRoad), and
// records a charge found; it never calls the gateway but to look up.
class SPaymentHandler::ChargedRow : public SCardRoad
{
public:
    ChargedRow(SPaymentHandler &handler, const QString &key, const QString &keyAction, const QString &action,
               const QString &store)
        : SCardRoad(handler.database(),
                    handler.server()->road() ? handler.server()->road()->storeHolds() : nullptr),
          m_h(handler), m_key(key), m_keyAction(keyAction), m_action(action.isEmpty() ? keyAction : action),
          m_store(store)
    {
    }

protected:
    CardOperationClaim::Outcome takeClaim() override
    {
        return claim().takeStored(m_key, m_keyAction, m_action, m_store);
    }
    ZVItem claimRow() const override
    {
        // The row whose claim has the key.
        ZVItem row;
        const QString authorisation = QStringLiteral("authorisation:");
        if (CardOperationClaim::captures(m_action) && m_key.startsWith(authorisation))
            row.setValue(QStringLiteral("transaction_id"), m_key.mid(authorisation.size()));
        else
            row.setId(m_key);
        return row;
    }
    QString store() const override { return m_store; }
    QString action() const override { return m_action; }

    bool stored() override
    {
        // Held elsewhere: left to that request. Held here: its attempt
        // charged nothing, and the claim ends.
        if (!holdsClaim())
            return true;
        return end(End::Answered, Step::Stored);
    }

    bool earlierCharged(const ZVItem &card) override
    {
        switch (m_h.recordEarlier(claim(), card, &m_stored)) {
        case Recorded::Written:
            m_written = true;
            break;
        case Recorded::Already:
        case Recorded::Busy:
            break;
        case Recorded::Failed:
            claim().leaveForRecorder();
            return end(End::Failed, Step::Record);
        }
        return end(End::Recorded, Step::Record);
    }

    bool call() override { return end(End::Answered, Step::Call); }
    bool record() override { return true; }

    void answer(const Outcome &outcome) override
    {
        // The store's stations get the stored payment.
        if (outcome.end != End::Recorded || !m_written)
            return;
        ZVPaymentIq changed;
        changed.setType(QXmppIq::Result);
        changed.setStore(m_stored.value(QStringLiteral("store")));
        changed.addItem(m_stored);
        Q_EMIT m_h.paymentChanged(changed);
    }

public:
    bool written() const { return m_written; }

private:
    SPaymentHandler &m_h;
    const QString m_key;
    const QString m_keyAction;
    const QString m_action;
    const QString m_store;
    ZVItem m_stored;
    bool m_written = false;
};

SPaymentHandler::Recorded SPaymentHandler::recordCharged(const QString &key, const QString &keyAction,
                                                         const QString &action, const QString &store)
{
    configureLibrary();
    ChargedRow charged(*this, key, keyAction, action, store);
    switch (charged.run().end) {
    case SCardRoad::End::Recorded:
        return charged.written() ? Recorded::Written : Recorded::Already;
    case SCardRoad::End::Answered:
        return Recorded::Already;
    case SCardRoad::End::InProgress:
    case SCardRoad::End::NotSent:
        return Recorded::Busy;
    default:
        return Recorded::Failed;
    }
}

SPaymentHandler::Stored SPaymentHandler::storedApproval(ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply,
                                                        PaymentCharge *before)
{
    const QString action = cardOperation(row);
    if (action.isEmpty())
        return Stored::None;
    bool failed = false;
    ZVItem stored;
    if (!storedPayment(row.getId(), stored, &failed, true)) {
        if (!failed)
            return Stored::None;
        setFailure(reply, QXmppStanza::Error::InternalServerError,
                   QStringLiteral("error in talking to cc gateway: payment unreadable"));
        return Stored::Failed;
    }
    // A payment charged (sold, or authorised and maybe captured since) is
    // charged once: an authorisation of one captured is the same charge,
    // and the other of a sale and an authorisation is refused.
    const PaymentCharge charge(stored);
    if (charge.state() == PaymentCharge::State::None)
        return Stored::None;
    // Only a payment of a store this request names: one of another store
    // is refused by the row's own write.
    const QString store = stored.value(QStringLiteral("store"));
    bool ours = false;
    for (const QString &s : {row.value(QStringLiteral("store")), request.store()})
        ours = ours || (!s.isEmpty() && sameKey(database(), s, store));
    if (!ours)
        return Stored::None;
    if (before)
        *before = charge;
    const bool same = charge.operation() == action || (action == QLatin1String("AUTH") && charge.charge() == action);
    const bool other = !same && CardOperationClaim::charges(action) && CardOperationClaim::charges(charge.charge());
    if (!same && !other) {
        // Money moved under the id: no other card operation is sent under
        // it (a refund goes under a payment id of its own, naming its sale
        // in master_id); an authorisation still open is captured under it.
        if (!charge.moved())
            return Stored::None;
        qDebug() << "card operation refused, money moved under the payment id:" << sender(request) << action
                 << stored.getId() << charge.operation() << charge.capturedUnder();
        setFailure(reply, QXmppStanza::Error::Conflict,
                   QStringLiteral("payment %1: %2; no %3 is sent under its id (a refund goes under a payment id of "
                                  "its own, naming the payment in master_id)")
                       .arg(stored.getId(), charge.described(), action));
        return Stored::Failed;
    }
    const QString asked = gatewayAmount(row.value(QStringLiteral("total")));
    const QString charged = charge.amount();
    if (other) {
        const QString by = charge.charge();
        qDebug() << "card operation refused, the payment id is charged by another operation:" << sender(request)
                 << action << stored.getId() << by;
        setFailure(reply, QXmppStanza::Error::Conflict, otherChargeText(stored.getId(), by, charged, action));
        return Stored::Failed;
    }
    if (asked != charged) {
        qDebug() << "card operation repeated with another amount, refused:" << sender(request) << action
                 << row.getId() << asked << charged;
        setFailure(reply, QXmppStanza::Error::Conflict,
                   QStringLiteral("payment ") + stored.getId() + QStringLiteral(": ") + action
                       + QStringLiteral(" already approved for ") + charged + QStringLiteral(", not ") + asked);
        return Stored::Failed;
    }
    qDebug() << "card operation repeated, answered from the stored payment:" << sender(request) << action
             << stored.getId();
    reply.addItem(stored);
    return Stored::Answered;
}

// A till's payment row on the road of money. A row that asks for no card
// operation takes no claim and calls no gateway: it is checked against what
// is stored, stored (a terminal's result with its card row) and answered
// the same way.
class SPaymentHandler::TillRow : public SCardRoad
{
public:
    TillRow(SPaymentHandler &handler, ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply,
            QList<ZVItem> &changed, bool &unchanged)
        : SCardRoad(handler.database(),
                    handler.server()->road() ? handler.server()->road()->storeHolds() : nullptr),
          m_h(handler), m_row(row), m_request(request), m_reply(reply), m_changed(changed), m_unchanged(unchanged),
          m_terminal(toInt(row.value(QStringLiteral("use_gateway"))) == 0
                     && row.value(QStringLiteral("gateway_kind")) == QLatin1String("PAX"))
    {
    }

protected:
    bool movesMoney() const override { return !cardOperation(m_row).isEmpty(); }
    ZVItem claimRow() const override { return m_row; }
    QString store() const override
    {
        const QString own = m_row.value(QStringLiteral("store"));
        return own.isEmpty() ? m_request.store() : own;
    }
    QString action() const override { return m_row.value(QStringLiteral("gateway_action")); }

    bool stored() override
    {
        // An operation approved before under this payment id: answered
        // from its card row.
        ZVItem earlierCard;
        switch (m_h.earlierOperation(m_row, m_request, earlierCard)) {
        case EarlierOperation::Approved:
            if (earlierCard.value(QStringLiteral("action")) != action())
                return otherCharge(earlierCard.value(QStringLiteral("action")),
                                   gatewayAmount(earlierCard.value(QStringLiteral("amount"))));
            if (!m_h.answerRepeat(m_row, earlierCard, holdsClaim(), m_request, m_reply, m_changed))
                m_unchanged = true;
            return end(End::Answered, Step::Stored);
        case EarlierOperation::Unreadable:
            return end(End::Failed, Step::Stored, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("error in talking to cc gateway: earlier operation unreadable"));
        case EarlierOperation::None:
            break;
        }
        // The stored payment records this operation approved (its card row
        // may be missing): answered as stored, never sent again.
        switch (m_h.storedApproval(m_row, m_request, m_reply, &m_before)) {
        case Stored::Answered:
            m_unchanged = true;
            return end(End::Answered, Step::Stored);
        case Stored::Failed:
            return end(End::Failed, Step::Stored);
        case Stored::None:
            break;
        }
        // An authorisation is captured once, whatever payment id the
        // capture comes under.
        if (cardOperation(m_row) != QLatin1String("CAPTURE"))
            return true;
        ZVItem capture;
        const QString authorisation = m_row.value(QStringLiteral("transaction_id"));
        switch (capturedBefore(authorisation, capture)) {
        case EarlierOperation::None:
            return notPaidAnotherWay(authorisation);
        case EarlierOperation::Unreadable:
            return end(End::Failed, Step::Stored, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("error in talking to cc gateway: earlier captures unreadable"));
        case EarlierOperation::Approved:
            break;
        }
        const QString payment = capture.value(QStringLiteral("payment_id"));
        qDebug() << "capture refused, authorisation captured under another payment:" << m_h.sender(m_request)
                 << m_row.getId() << authorisation << payment;
        return end(End::Refused, Step::Stored, QXmppStanza::Error::Conflict,
                   QStringLiteral("authorisation ") + authorisation + QStringLiteral(" already captured under payment ")
                       + payment);
    }

    bool earlierCharged(const ZVItem &card) override
    {
        // The attempt of a stopped holder was charged: it is recorded as it
        // was made, whatever this row asks for.
        const CardOperationClaim::Earlier &e = claim().earlier();
        ZVItem stored;
        const Recorded recorded = m_h.recordEarlier(claim(), card, &stored);
        if (recorded == Recorded::Failed)
            claim().leaveForRecorder();
        if (recorded == Recorded::Written)
            m_changed << stored;
        m_unchanged = true;
        // A repeat of that attempt is answered with it; another amount or
        // order under the payment id is refused.
        const QString asked = gatewayAmount(m_row.value(QStringLiteral("total")));
        const QString charged = gatewayAmount(e.amount);
        const QString order = m_row.value(QStringLiteral("order_id"));
        if (e.operation != action())
            return otherCharge(e.operation, charged);
        if (asked != charged || (order != e.orderId && !sameKey(m_db, order, e.orderId))) {
            qDebug() << "card operation repeated with another amount or order, refused:" << m_h.sender(m_request)
                     << action() << m_row.getId() << asked << order << charged << e.orderId;
            return end(End::Refused, Step::Claim, QXmppStanza::Error::Conflict,
                       QStringLiteral("payment %1: %2 already approved for %3 under order %4, not %5 under order %6")
                           .arg(m_row.getId(), action(), charged, e.orderId, asked, order));
        }
        if (recorded == Recorded::Failed) {
            // Charged, not recorded yet: the till is told what was charged.
            stripCardData(m_row);
            copyResultToPayment(card, m_row);
            m_row.setValue(QStringLiteral("recorded"), QStringLiteral("0"));
            m_reply.addItem(m_row);
            return end(End::Failed, Step::Record);
        }
        m_reply.addItem(stored);
        return end(End::Answered, Step::Claim);
    }

    bool check() override
    {
        // Whatever would refuse the payment's row is found before a card
        // is charged.
        if (movesMoney() && !m_h.paymentRowAccepted(m_row, m_request, m_reply))
            return end(End::Refused, Step::Check);
        // A terminal result is kept only together with its payment.
        QSqlDatabase db = m_db;
        if (m_terminal && !db.transaction()) {
            m_h.statementFailed(m_reply, QStringLiteral("error in talking to cc gateway: no transaction"),
                                db.lastError());
            return end(End::Failed, Step::Check);
        }
        return true;
    }

    bool call() override
    {
        QString unsent;
        QString refusal;
        bool conflict = false;
        if (m_h.processCard(m_row, &unsent, &refusal, &conflict))
            return true;
        if (m_terminal)
            QSqlDatabase(m_db).rollback();
        if (!refusal.isEmpty())
            return end(End::Refused, Step::Call,
                       conflict ? QXmppStanza::Error::Conflict : QXmppStanza::Error::Forbidden, refusal);
        if (!m_terminal && m_row.getStatus() == QLatin1String("CARD_ERROR") && unsent.isEmpty())
            return end(End::Refused, Step::Call, QXmppStanza::Error::BadRequest,
                       QStringLiteral("card operation not sent: card number or expiry not valid"));
        if (unsent.isEmpty())
            return end(End::Failed, Step::Call, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("error in talking to cc gateway"));
        // No gateway was asked: nothing is stored, and the claim ends with
        // this row, so the payment may be sent again.
        qDebug() << "card operation not sent:" << m_h.sender(m_request) << action() << m_row.getId() << unsent;
        return end(End::NotSent, Step::Call, unsentCondition(), QStringLiteral("card operation not sent: ") + unsent);
    }

    bool record() override
    {
        QSqlDatabase db = m_db;
        const bool charged = movesMoney() && m_row.getStatus() == QLatin1String("APPROVED");
        if (movesMoney() && m_before.state() != PaymentCharge::State::None) {
            // A declined operation never changes the payment it names (an
            // authorisation whose capture was declined stays open, to be
            // captured or voided): the decline is its own card row, and the
            // till is told of it; the payment stays as it was.
            if (m_row.getStatus() == QLatin1String("DECLINED")) {
                qDebug() << "card operation declined, payment kept as it was:" << m_h.sender(m_request) << action()
                         << m_row.getId() << m_row.value(QStringLiteral("transaction_id"))
                         << m_before.operation() << m_before.cardRow();
                if (holdsClaim())
                    claim().release();
                stripCardData(m_row);
                m_reply.addItem(m_row);
                m_unchanged = true;
                return true;
            }
            // Its capture keeps the moment the authorisation was made.
            if (!m_before.createdOn().isEmpty())
                m_row.setValue(QStringLiteral("created_on"), m_before.createdOn());
        }
        QSqlQuery q;
        QString refusal;
        // The payment is written with the end of the operation's claim.
        CardOperationClaim *ended = movesMoney() && holdsClaim() ? &claim() : nullptr;
        // A row that moves no money meets the claims of its payment id.
        const RowWrite w = charged ? m_h.writeCharged(m_row, m_request, q, &refusal, ended)
                                   : m_h.writeEnding(m_row, m_request, q, &refusal, ended, !movesMoney());
        if (w == RowWrite::Written && m_terminal && !db.commit()) {
            m_h.statementFailed(m_reply, QStringLiteral("error committing pax payment"), db.lastError());
            db.rollback();
            return end(End::Failed, Step::Record);
        }
        if (w == RowWrite::Written) {
            // The stations' copy carries the created_on stored (a payment
            // written again without one keeps its own).
            if (m_row.value(QStringLiteral("created_on")).isEmpty()) {
                QSqlQuery stored = zvPrepared(db, QStringLiteral("SELECT created_on FROM payment_tb WHERE id=?"));
                stored.addBindValue(m_row.getId());
                if (stored.exec() && stored.next())
                    m_row.setValue(QStringLiteral("created_on"), stored.value(0).toString());
            }
            stripCardData(m_row);
            m_reply.addItem(m_row);
            m_changed << m_row;
            return true;
        }
        if (charged) {
            // The card was charged: the till is told what was charged, and
            // the server records it later from the claim (see writeCharged).
            claim().leaveForRecorder();
            stripCardData(m_row);
            m_reply.addItem(m_row);
            m_unchanged = true;
            return end(End::Failed, Step::Record);
        }
        if (m_terminal)
            db.rollback();
        if (w == RowWrite::Refused)
            return end(End::Refused, Step::Record, QXmppStanza::Error::Forbidden, refusal);
        if (w == RowWrite::KeyConflict || w == RowWrite::Held)
            return end(End::Refused, Step::Record, QXmppStanza::Error::Conflict, refusal);
        m_h.writeFailed(m_row, q, m_reply);
        return end(End::Failed, Step::Record);
    }

    void answer(const Outcome &outcome) override
    {
        // A step that told the till itself leaves no text here.
        if (outcome.end == End::InProgress)
            qDebug() << "card operation in progress elsewhere, not sent:" << m_h.sender(m_request) << action()
                     << m_row.getId();
        if (outcome.end != End::Recorded && !outcome.text.isEmpty())
            m_h.setFailure(m_reply, outcome.condition, outcome.text);
    }

private:
    // An authorisation whose payment was paid another way (its method one
    // of PaymentCharge::otherWays()) is never captured, under whatever
    // payment id the capture comes. Read under a lock, once the capture is
    // claimed: a write of that payment in progress is waited for, and one
    // after it meets the claim (see meetsClaims).
    bool notPaidAnotherWay(const QString &authorisation)
    {
        QString payment;
        QString method;
        const ZVMariaDb::Transaction read = ZVMariaDb::inTransaction(m_db, [&](QSqlError *failure) {
            payment.clear();
            method.clear();
            QSqlQuery q = zvPrepared(m_db, QStringLiteral(
                "SELECT p.id, p.method FROM credit_card_tb a JOIN payment_tb p ON p.id = a.payment_id "
                "AND p.store = a.store WHERE a.id = ? AND a.action = 'AUTH' AND ")
                    + PaymentCharge::paidAnotherWaySql(QStringLiteral("p"))
                    + QStringLiteral(" LIMIT 1 LOCK IN SHARE MODE"));
            q.addBindValue(authorisation);
            if (!q.exec()) {
                *failure = q.lastError();
                return false;
            }
            if (q.next()) {
                payment = q.value(0).toString();
                method = q.value(1).toString();
            }
            return true;
        });
        if (read != ZVMariaDb::Transaction::Committed)
            return end(End::Failed, Step::Stored, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("error in talking to cc gateway: the authorisation's payment unreadable"));
        if (payment.isEmpty())
            return true;
        qDebug() << "capture refused, the authorisation's payment was paid another way:" << m_h.sender(m_request)
                 << m_row.getId() << authorisation << payment << method;
        return end(End::Refused, Step::Stored, QXmppStanza::Error::Conflict,
                   QStringLiteral("payment %1: paid by %2; its authorisation %3 is not captured (the card is never "
                                  "charged for a payment made another way)")
                       .arg(payment, method, authorisation));
    }

    // The payment id was charged by another operation (a sale where an
    // authorisation is asked for, or the other way round): one payment id
    // is one charge, so this one is refused, naming that operation.
    bool otherCharge(const QString &charged, const QString &amount)
    {
        qDebug() << "card operation refused, the payment id is charged by another operation:" << m_h.sender(m_request)
                 << action() << m_row.getId() << charged << amount;
        m_unchanged = true;
        return end(End::Refused, Step::Stored, QXmppStanza::Error::Conflict,
                   otherChargeText(m_row.getId(), charged, amount, action()));
    }

    SPaymentHandler &m_h;
    ZVItem &m_row;
    const ZVEntityIq &m_request;
    ZVEntityIq &m_reply;
    QList<ZVItem> &m_changed;
    bool &m_unchanged;
    const bool m_terminal;
    // What the stored payment recorded before the operation.
    PaymentCharge m_before;
};

void SPaymentHandler::set(ZVEntityIq &request)
{
    // The values the server decides on, as the database reads them, from
    // here on: checked, stored, answered and handed on in their spelling
    // (a card operation in another spelling was refused before, see
    // cardOperationRefusal). A card's account a till sent in full is from
    // here on its masked form, on every road the row takes.
    const QList<ZVItem> sent = request.items();
    request.clearItems();
    for (ZVItem row : sent) {
        PaymentCharge::spellValues(row);
        maskCardAccount(row);
        request.addItem(row);
    }
    if (!admitsWrite(request))
        return;
    configureLibrary();
    ZVEntityIq reply = makeReply(request, true);
    // The rows stored now, for the other stations: a row answered from what
    // is stored (or charged and not stored) changed nothing they have not
    // seen.
    QList<ZVItem> changed;
    bool unchanged = false;
    QSqlDatabase db = database();
    for (const ZVItem &r : request.itemsRef()) {
        ZVPaymentItem row(r);
        if (row.getId().isEmpty())
            row.setId(ZVUtils::uuid());
        // Each row on the road of money: a card operation is claimed for
        // its payment before anything is looked at or sent, and held until
        // this row is done (see SCardRoad).
        TillRow(*this, row, request, reply, changed, unchanged).run();
        row.clear();
    }
    // A row is answered, and goes to the stations of its own store, as
    // stored: the payment's columns, nothing else the request carried (the
    // card's data and the card holder's details live in the request
    // alone); the answer says besides when a charge is not recorded yet.
    auto asStored = [this](const ZVItem &row, bool answer) {
        ZVItem stored;
        for (const QString &c : m_placeholders)
            if (row.contains(c))
                stored.setValue(c, row.value(c));
        if (answer && row.contains(QStringLiteral("recorded")))
            stored.setValue(QStringLiteral("recorded"), row.value(QStringLiteral("recorded")));
        return stored;
    };
    const QList<ZVItem> answered = reply.items();
    reply.clearItems();
    for (const ZVItem &row : answered)
        reply.addItem(asStored(row, true));
    send(reply);
    // A row not stored is its sender's alone: the other stations get the
    // rows stored, as a result, and nothing when none was.
    const bool failed = reply.type() == QXmppIq::Error;
    if ((unchanged || failed) && changed.isEmpty())
        return;
    if (unchanged || failed) {
        reply.clearItems();
        reply.setType(QXmppIq::Result);
        reply.setError(QXmppStanza::Error());
        for (const ZVItem &row : changed)
            reply.addItem(asStored(row, false));
    }
    announceEach(request, reply);
}

QString SPaymentHandler::cardOperation(const ZVItem &row)
{
    const QString action = row.value(QStringLiteral("gateway_action"));
    if (toInt(row.value(QStringLiteral("use_gateway"))) == 0 || !cardOperations().contains(action))
        return QString();
    return action;
}

EarlierOperation SPaymentHandler::earlierOperation(ZVItem &row, const ZVEntityIq &request, ZVItem &card)
{
    const QString action = cardOperation(row);
    if (action.isEmpty())
        return EarlierOperation::None;
    // Only card rows of the stores this request names, which the sender
    // was admitted to.
    QStringList stores;
    for (const QString &s : {row.value(QStringLiteral("store")), request.store()})
        if (!s.isEmpty() && !stores.contains(s))
            stores << s;
    const EarlierOperation earlier = approvedOperation(row.getId(), action, stores, database(), card);
    if (earlier != EarlierOperation::Approved)
        return earlier;
    // The payment id was charged by the other of a sale and an
    // authorisation: that is the caller's to refuse.
    if (card.value(QStringLiteral("action")) != action)
        return earlier;
    qDebug() << "card operation repeated, answered from the stored row:" << sender(request) << action
             << row.getId() << card.getId();
    stripCardData(row);
    copyResultToPayment(card, row);
    return earlier;
}

bool SPaymentHandler::validateCard(ZVItem &row)
{
    bool valid = false;
    {
        CardValidator validator;
        void *h = validator.m_ctl;
        if (h) {
            if (!row.value(QStringLiteral("track_number")).isEmpty()) {
                const QByteArray track = row.value(QStringLiteral("track_data")).toLatin1();
                InPay_CardValidator_Set(h, InPay::Validator::TrackData, 0, track.constData(), 0);
            } else {
                const QByteArray number = row.value(QStringLiteral("card_number")).toLatin1();
                InPay_CardValidator_Set(h, InPay::Validator::CardNumber, 0, number.constData(), 0);
                InPay_CardValidator_Set(h, InPay::Validator::ExpMonth, 0,
                                        inPayInt(toInt(row.value(QStringLiteral("month")))), 0);
                InPay_CardValidator_Set(h, InPay::Validator::ExpYear, 0,
                                        inPayInt(toInt(row.value(QStringLiteral("year")))), 0);
            }
            void *none[1] = {nullptr};
            int zero[1] = {0};
            InPay_CardValidator_Do(h, InPay::Validator::Validate, 0, none, zero);
            valid = inPayToInt(InPay_CardValidator_Get(h, InPay::Validator::NumberValid, 0, nullptr)) != 0
                && inPayToInt(InPay_CardValidator_Get(h, InPay::Validator::DateValid, 0, nullptr)) != 0;
            if (valid) {
                row.setValue(QStringLiteral("card_type"),
                             cardTypeName(inPayToInt(InPay_CardValidator_Get(h, InPay::Validator::CardType, 0, nullptr))));
                const char *p = static_cast<const char *>(InPay_CardValidator_Get(h, InPay::Validator::CardNumber, 0, nullptr));
                row.setValue(QStringLiteral("masked_payment_account"),
                             ZVUtils::maskedCardNumber(p ? QString::fromLatin1(p) : QString()));
            }
        }
    }
    if (!valid)
        row.setStatus(QStringLiteral("CARD_ERROR"));
    return valid;
}

bool SPaymentHandler::processCard(ZVItem &row, QString *unsent, QString *refusal, bool *conflict)
{
    const QString kind = row.value(QStringLiteral("gateway_kind"));
    const QString action = row.value(QStringLiteral("gateway_action"));
    if (toInt(row.value(QStringLiteral("use_gateway"))) == 0) {
        if (kind == QLatin1String("PAX"))
            return storePaxCardTransaction(row, refusal, conflict);
        row.setStatus(QStringLiteral("APPROVED"));
        return true;
    }
    const QSqlDatabase db = database();
    QString why;
    if (action == QLatin1String("SALE")) {
        if (!validateCard(row))
            return false;
        why = paymentSale(row, db);
    } else if (action == QLatin1String("AUTH")) {
        if (!validateCard(row))
            return false;
        why = paymentAuthorize(row, db);
    } else if (action == QLatin1String("CAPTURE")) {
        why = paymentCapture(row, db);
    } else if (action == QLatin1String("REFUND")) {
        why = paymentRefund(row, db);
    }
    if (unsent)
        *unsent = why;
    return why.isEmpty();
}

bool SPaymentHandler::storePaxCardTransaction(const ZVItem &payment, QString *refusal, bool *conflict)
{
    // No terminal result, no card row: a till's later write of a terminal
    // payment carries a note or nothing in ext_info, and records nothing
    // the terminal did.
    if (!QJsonDocument::fromJson(payment.value(QStringLiteral("ext_info")).toUtf8()).isObject())
        return true;
    ZVCreditCardItem item;
    cardTransactionFromPax(payment, item);
    if (item.getId().isEmpty())
        item.setId(ZVUtils::uuid());
    const QSqlDatabase db = database();
    // A terminal's exchange id belongs to the store that stored it first:
    // the row goes in with a plain INSERT, and a row already stored under it
    // is replaced only when it is of the payment's store, decided under a
    // lock on that row (the caller's transaction holds it to the end). A
    // row the terminal approved is kept as the terminal answered it: its
    // exchange written again is the same answer, or refused.
    // The terminal's answer is recorded as the server's (see
    // SCreditCardHandler); a row the server recorded from a gateway's
    // answer is that answer, never replaced by a terminal's.
    const QString recorded = SCreditCardHandler::upsert(SCreditCardHandler::kByTerminal);
    QSqlQuery insert = zvPrepared(db, insertPart(recorded));
    SCreditCardHandler::bindCreditCardRow(item, insert);
    bool ok = insert.exec();
    if (!ok && isDuplicateKey(insert.lastError())) {
        const QString byServer = SCreditCardHandler::recordedByServer(QStringLiteral("credit_card_tb"));
        QSqlQuery owner = zvPrepared(db, QStringLiteral(
            "SELECT store <=> ?, response_approved = 1 AND NOT (status <=> ? AND action <=> ? AND payment_id <=> ? "
            "AND ROUND(amount, 2) <=> ROUND(?, 2)) AND %1, action, amount, payment_id, "
            "%1 AND NOT (gateway_kind <=> 'PAX'), status FROM credit_card_tb WHERE id=? FOR UPDATE").arg(byServer));
        owner.addBindValue(payment.value(QStringLiteral("store")));
        owner.addBindValue(item.getStatus());
        owner.addBindValue(item.value(QStringLiteral("action")));
        owner.addBindValue(item.value(QStringLiteral("payment_id")));
        owner.addBindValue(gatewayAmount(item.value(QStringLiteral("amount"))));
        owner.addBindValue(item.getId());
        if (!owner.exec()) {
            logWriteFailure(QStringLiteral("error reading pax cc item : "), owner);
            item.clear();
            return false;
        }
        const bool found = owner.next();
        auto refuse = [&](const QString &why, bool isConflict) {
            if (refusal)
                *refusal = why;
            if (conflict)
                *conflict = isConflict;
            item.clear();
            return false;
        };
        if (found && owner.value(0).toInt() == 0) {
            qDebug() << "pax cc item of another store refused";
            return refuse(storeRefusalText(), false);
        }
        if (found && owner.value(5).toInt() == 1) {
            qDebug() << "pax cc item over a gateway's card row refused:" << item.getId();
            return refuse(QStringLiteral("card row %1 is the server's record of a gateway's answer, %2 %3: a card "
                                         "terminal's result does not replace it")
                              .arg(item.getId(), owner.value(2).toString(), owner.value(6).toString()),
                          true);
        }
        if (found && owner.value(1).toInt() == 1) {
            qDebug() << "pax cc item approved before, another answer under its id refused:" << item.getId();
            return refuse(QStringLiteral("payment %1: card terminal row %2 approved, %3 for %4; kept as the terminal "
                                         "answered (money goes back by the terminal's refund or void, under a "
                                         "payment id of its own)")
                              .arg(owner.value(4).toString(), item.getId(), owner.value(2).toString(),
                                   gatewayAmount(owner.value(3).toString())),
                          true);
        }
        QSqlQuery q = zvPrepared(db, recorded);
        SCreditCardHandler::bindCreditCardRow(item, q);
        ok = q.exec();
        if (!ok)
            logWriteFailure(QStringLiteral("error inserting pax cc item : "), q);
    } else if (!ok) {
        logWriteFailure(QStringLiteral("error inserting pax cc item : "), insert);
    }
    item.clear();
    return ok;
}
