#include "payments/paymentcharge.h"

#include "database/zvcollation.h"
#include "payments/gatewaytransactions.h"
#include "payments/screditcardhandler.h"
#include "protocol/zvitem.h"

namespace {
const QString kApproved = QStringLiteral("APPROVED");

// The columns that carry money, compared to the cent.
const QStringList &moneyColumns()
{
    static const QStringList c = {QStringLiteral("amount"), QStringLiteral("total"), QStringLiteral("tip"),
                                  QStringLiteral("refund")};
    return c;
}

// What the payment was, compared as written.
const QStringList &kindColumns()
{
    static const QStringList c = {QStringLiteral("status"), QStringLiteral("action"), QStringLiteral("method")};
    return c;
}

const QString kCreatedOn = QStringLiteral("created_on");

// The operations that move money, as a payment names them.
bool movesMoney(const QString &operation)
{
    return operation == QLatin1String("SALE") || operation == QLatin1String("CAPTURE")
        || operation == QLatin1String("REFUND") || operation == QLatin1String("POSTAUTH");
}

QString orEmpty(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("empty") : text;
}
}

PaymentCharge::PaymentCharge(const ZVItem &stored)
{
    // A row stored in another spelling of a value (by an earlier build, or
    // the database itself) is read as the database reads it.
    for (const QString &c : columns())
        m_columns.insert(c, valueColumns().contains(c) ? spelling(stored.value(c)) : stored.value(c));
    m_id = stored.getId();
    m_operation = m_columns.value(QStringLiteral("gateway_action"));
    // A card terminal's result is its till's record: the till writes the
    // status the terminal answered, not the gateway's.
    const bool terminal = m_columns.value(QStringLiteral("gateway_kind")) == QLatin1String("PAX");
    const QString status = m_columns.value(QStringLiteral("status"));
    if (status != kApproved) {
        // What a card operation answered, and it moved nothing: the status
        // of a gateway's payment is the gateway's (a write that names no
        // gateway call is stored approved), that of a terminal's payment
        // its till's, the terminal's own results the card rows the server
        // recorded of them.
        if (movesMoney(m_operation) || m_operation == QLatin1String("AUTH"))
            m_declined = terminal ? stored.value(terminalOutcomeKey()) == QLatin1String("0")
                                  : !status.isEmpty() && !cardRow().isEmpty();
        return;
    }
    const bool gatewayApproved = m_columns.value(QStringLiteral("gateway_status")) == kApproved;
    if (m_operation == QLatin1String("AUTH")) {
        // A payment made another way names no open authorisation, also one
        // an earlier build stored with the authorisation's columns.
        if (!gatewayApproved || isOtherWay(m_columns.value(QStringLiteral("method"))))
            return;
        m_capturedUnder = stored.value(capturedUnderKey());
        m_state = m_capturedUnder.isEmpty() ? State::Authorised : State::Moved;
    } else if (movesMoney(m_operation)) {
        if (gatewayApproved || terminal)
            m_state = State::Moved;
    } else if (terminal && !m_operation.isEmpty()) {
        // A terminal's own operation approved (a void or a return of its
        // own, recorded under a payment id of its own).
        m_state = State::Moved;
    }
}

QString PaymentCharge::charge() const
{
    return captured() ? QStringLiteral("AUTH") : operation();
}

bool PaymentCharge::captured() const
{
    if (m_state != State::Moved)
        return false;
    return !m_capturedUnder.isEmpty() || CardOperationClaim::captures(m_operation);
}

QString PaymentCharge::amount() const
{
    return gatewayAmount(m_columns.value(QStringLiteral("total")));
}

QString PaymentCharge::described() const
{
    QString text = QStringLiteral("%1 approved for %2").arg(operation(), amount());
    if (!m_capturedUnder.isEmpty())
        text += QStringLiteral(", captured under payment ") + m_capturedUnder;
    return text;
}

bool PaymentCharge::paysAnotherWay(const ZVItem &row) const
{
    const QString method = spelling(row.value(QStringLiteral("method")));
    return otherWays().contains(method) && method != m_columns.value(QStringLiteral("method"));
}

void PaymentCharge::dropCardColumns(ZVItem &row) const
{
    // What the card operation recorded is its card row's: the payment made
    // another way names none of it (a column the write sets otherwise is
    // the write's).
    for (const QString &c : gatewayColumns())
        if (!row.value(c).isEmpty() && row.value(c) == m_columns.value(c))
            row.setValue(c, QString(QLatin1String("")));
}

QString PaymentCharge::refusal(ZVItem &row, bool terminalResult) const
{
    if (m_state == State::None) {
        // A card terminal's result is what the terminal decided now.
        if (terminalResult)
            return QString();
        if (!m_declined) {
            if (!isOtherWay(m_columns.value(QStringLiteral("method"))))
                return QString();
            // Paid another way (an authorisation given up for it, say).
            const QString written = row.value(QStringLiteral("transaction_id"));
            if (isOtherWay(row.value(QStringLiteral("method")))) {
                // Still so: the payment names no card operation, and a row
                // that repeats the one it replaced (a till's whole copy of
                // the row, sent again: a card operation's card row) is
                // stored as the first write that paid another way stored
                // it, without its gateway columns.
                const QString operation = row.value(QStringLiteral("gateway_action"));
                if (!written.isEmpty() && written != cardRow()
                    && (movesMoney(operation) || operation == QLatin1String("AUTH")))
                    for (const QString &c : gatewayColumns())
                        if (m_columns.value(c).isEmpty())
                            row.setValue(c, QString(QLatin1String("")));
                return QString();
            }
            // A write that names an approved authorisation would have the
            // card captured for it.
            if (row.value(QStringLiteral("gateway_action")) == QLatin1String("AUTH")
                && row.value(QStringLiteral("gateway_status")) == kApproved && !written.isEmpty())
                return QStringLiteral("payment %1: paid by %2; the authorisation %3 is not captured for it (a card "
                                      "payment after all goes under a payment id of its own)")
                    .arg(m_id, m_columns.value(QStringLiteral("method")), written);
            return QString();
        }
        if (paysAnotherWay(row)) {
            // Paid another way: that payment, without what the declined
            // card operation recorded.
            dropCardColumns(row);
            return QString();
        }
        // Still the card's: the decline stays, whatever the write says.
        row.setStatus(m_columns.value(QStringLiteral("status")));
        for (const QString &c : gatewayColumns())
            row.setValue(c, m_columns.value(c));
        return QString();
    }
    // The moment the card was charged stays the payment's.
    const QString createdOn = m_columns.value(kCreatedOn);
    auto keepMoment = [&] {
        if (!createdOn.isEmpty())
            row.setValue(kCreatedOn, createdOn);
    };
    if (m_state == State::Authorised) {
        keepMoment();
        if (terminalResult) {
            // The card terminal's result (its capture of the authorisation,
            // say) is what the terminal decided now; the card it moved the
            // money on is the authorisation's where the result names none.
            for (const QString &c : {QStringLiteral("card_type"), QStringLiteral("masked_payment_account")})
                if (row.value(c).isEmpty())
                    row.setValue(c, m_columns.value(c));
            return QString();
        }
        // Open, it takes a new total, a tip or a void; what a card
        // operation answered (another card row, a capture's decline) is no
        // write of the authorisation.
        for (const QString &c : gatewayColumns()) {
            const QString kept = m_columns.value(c);
            const QString written = row.value(c);
            if (written.isEmpty() || written == kept)
                continue;
            if (c == QLatin1String("gateway_action") && written == QLatin1String("VOID"))
                continue;
            return QStringLiteral("payment %1: %2, not captured; its %3 stays %4, not %5 (an authorisation is "
                                  "captured by a card operation, use_gateway 1, or by settlement; a void writes "
                                  "gateway_action VOID)")
                .arg(m_id, described(), c, orEmpty(kept), orEmpty(written));
        }
        if (paysAnotherWay(row)) {
            // The customer paid another way: that payment, and the card is
            // never captured for it (the authorisation's card row stays
            // its record).
            dropCardColumns(row);
            return QString();
        }
        for (const QString &c : gatewayColumns())
            if (row.value(c).isEmpty())
                row.setValue(c, m_columns.value(c));
        return QString();
    }
    auto refuse = [&](const QString &column, const QString &kept, const QString &written) {
        return QStringLiteral("payment %1: %2; its %3 stays %4, not %5 (money goes back by a refund under a payment "
                              "id of its own)")
            .arg(m_id, described(), column, orEmpty(kept), orEmpty(written));
    };
    for (const QString &c : moneyColumns()) {
        const QString kept = gatewayAmount(m_columns.value(c));
        const QString written = gatewayAmount(row.value(c));
        if (kept != written)
            return refuse(c, kept, written);
    }
    for (const QString &c : kindColumns()) {
        const QString kept = m_columns.value(c);
        const QString written = row.value(c);
        if (kept != written && !(kept.isEmpty() && written.isEmpty()))
            return refuse(c, kept, written);
    }
    for (const QString &c : gatewayColumns()) {
        const QString kept = m_columns.value(c);
        const QString written = row.value(c);
        if (!written.isEmpty() && written != kept)
            return refuse(c, kept, written);
    }
    for (const QString &c : gatewayColumns())
        row.setValue(c, m_columns.value(c));
    keepMoment();
    return QString();
}

const QStringList &PaymentCharge::otherWays()
{
    static const QStringList ways = {QStringLiteral("CASH"), QStringLiteral("GIFTCARD"), QStringLiteral("VOUCHER")};
    return ways;
}

bool PaymentCharge::isOtherWay(const QString &method)
{
    return otherWays().contains(spelling(method));
}

QString PaymentCharge::spelling(const QString &text)
{
    return ZVCollation::spelledAs(text, values());
}

const QStringList &PaymentCharge::values()
{
    // The methods the reports count apart, the operations and outcomes of
    // a gateway or a card terminal, and the kinds of gateway.
    static const QStringList v = QStringList{QStringLiteral("CREDIT")} + otherWays()
        + QStringList{QStringLiteral("SALE"),     QStringLiteral("TIP_SALE"), QStringLiteral("AUTH"),
                      QStringLiteral("CAPTURE"),  QStringLiteral("POSTAUTH"), QStringLiteral("REFUND"),
                      QStringLiteral("VOID"),     QStringLiteral("APPROVED"), QStringLiteral("DECLINED"),
                      QStringLiteral("DUPLICATE"), QStringLiteral("CARD_ERROR"), QStringLiteral("PAX"),
                      QStringLiteral("PRIVATE"),  QStringLiteral("GLOBAL")};
    return v;
}

const QStringList &PaymentCharge::valueColumns()
{
    static const QStringList c = kindColumns()
        + QStringList{QStringLiteral("gateway_action"), QStringLiteral("gateway_status"), QStringLiteral("gateway_kind")};
    return c;
}

void PaymentCharge::spellValues(ZVItem &row)
{
    for (const QString &c : valueColumns()) {
        if (!row.contains(c))
            continue;
        const QString text = row.value(c);
        const QString spelled = spelling(text);
        if (spelled != text)
            row.setValue(c, spelled);
    }
}

QString PaymentCharge::paidAnotherWaySql(const QString &alias)
{
    // The list is the server's own (no value of a station's goes into it).
    QStringList ways;
    for (const QString &w : otherWays())
        ways << QLatin1Char('\'') + w + QLatin1Char('\'');
    return QStringLiteral("%1.method IN (%2)").arg(alias, ways.join(QStringLiteral(", ")));
}

const QStringList &PaymentCharge::columns()
{
    static const QStringList c = moneyColumns() + kindColumns() + gatewayColumns() + QStringList{kCreatedOn};
    return c;
}

const QStringList &PaymentCharge::gatewayColumns()
{
    static const QStringList c = {QStringLiteral("transaction_id"), QStringLiteral("gateway_status"),
                                  QStringLiteral("gateway_kind"), QStringLiteral("gateway_action"),
                                  QStringLiteral("masked_payment_account"), QStringLiteral("card_type")};
    return c;
}

QString PaymentCharge::approvedCaptureSql(const QString &alias)
{
    return QStringLiteral("(%1.action IN ('CAPTURE', 'POSTAUTH') AND (%1.status='APPROVED' "
                          "OR (%1.gateway_kind='PAX' AND %1.response_approved=1)))")
        .arg(alias);
}

namespace {
// A table of the server's database `database` (empty: the connection's own).
QString table(const QString &database, const char *name)
{
    const QString t = QLatin1String(name);
    return database.isEmpty() ? t : QStringLiteral("`%1`.%2").arg(database, t);
}

// The approved captures of the authorisation the payment `alias` names,
// recorded under another payment of its store (`cap`: the card row). A
// terminal captures only what a terminal authorised, a gateway only what a
// gateway did: a terminal's result naming a gateway's authorisation is the
// till's word, not a capture of it.
QString capturedElsewhere(const QString &alias, const QString &database = QString())
{
    return QStringLiteral("FROM %3 cap WHERE cap.master_id=%1.transaction_id AND cap.payment_id<>%1.id "
                          "AND cap.store=%1.store AND (cap.gateway_kind <=> 'PAX') = (%1.gateway_kind <=> 'PAX') "
                          "AND %2 AND ")
               .arg(alias, SCreditCardHandler::recordedByServer(QStringLiteral("cap")),
                    table(database, "credit_card_tb"))
        + PaymentCharge::approvedCaptureSql(QStringLiteral("cap"));
}
}

QString PaymentCharge::terminalOutcomeSql(const QString &alias)
{
    return QStringLiteral("(CASE WHEN %1.gateway_kind='PAX' THEN (SELECT MAX(IFNULL(t.response_approved, 0)=1) "
                          "FROM credit_card_tb t WHERE t.payment_id=%1.id AND t.store=%1.store AND %2) END)")
        .arg(alias, SCreditCardHandler::recordedByServer(QStringLiteral("t")));
}

QString PaymentCharge::capturedUnderSql(const QString &alias)
{
    // Looked for only where the payment is an authorisation naming its card
    // row: a row without one reads no card row at all.
    return QStringLiteral("(CASE WHEN %1.gateway_action='AUTH' AND %1.transaction_id<>'' THEN (SELECT cap.payment_id ")
               .arg(alias)
        + capturedElsewhere(alias) + QStringLiteral(" LIMIT 1) END)");
}

QString PaymentCharge::openAuthorisationSql(const QString &alias)
{
    return QStringLiteral("%1.gateway_action='AUTH' AND %1.status='APPROVED' AND %1.gateway_status='APPROVED' "
                          "AND NOT IFNULL(%2, 0) AND (CASE WHEN %1.transaction_id<>'' THEN NOT EXISTS (SELECT * ")
               .arg(alias, paidAnotherWaySql(alias))
        + capturedElsewhere(alias) + QStringLiteral(") ELSE 1 END)");
}

QString PaymentCharge::movedSql(const QString &alias)
{
    return QStringLiteral("IFNULL(%1.status='APPROVED' AND ((%1.gateway_action IN ('SALE', 'CAPTURE', 'REFUND', "
                          "'POSTAUTH') AND (%1.gateway_status='APPROVED' OR %1.gateway_kind='PAX')) "
                          "OR (%1.gateway_kind='PAX' AND %1.gateway_action NOT IN ('', 'AUTH'))), 0)")
        .arg(alias);
}

QString PaymentCharge::countedSql(const QString &alias, const QString &database)
{
    return QStringLiteral("(CASE WHEN %1.gateway_action='AUTH' AND %1.transaction_id<>'' THEN NOT EXISTS (SELECT * ")
               .arg(alias)
        + capturedElsewhere(alias, database)
        + QStringLiteral(" AND EXISTS (SELECT * FROM %2 cp WHERE cp.id=cap.payment_id AND cp.store=%1.store "
                         "AND cp.status='APPROVED' AND cp.action IN ('SALE', 'TIP_SALE'))) ELSE 1 END)")
              .arg(alias, table(database, "payment_tb"));
}
