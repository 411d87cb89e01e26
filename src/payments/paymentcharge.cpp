#include "payments/paymentcharge.h"

#include "payments/gatewaytransactions.h"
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
}

PaymentCharge::PaymentCharge(const ZVItem &stored)
{
    for (const QString &c : columns())
        m_columns.insert(c, stored.value(c));
    m_id = stored.getId();
    m_operation = m_columns.value(QStringLiteral("gateway_action"));
    if (m_columns.value(QStringLiteral("status")) != kApproved
        || m_columns.value(QStringLiteral("gateway_status")) != kApproved)
        return;
    const bool terminal = m_columns.value(QStringLiteral("gateway_kind")) == QLatin1String("PAX");
    if (m_operation == QLatin1String("AUTH"))
        m_state = State::Authorised;
    else if (m_operation == QLatin1String("POSTAUTH"))
        m_state = State::Moved;
    else if (m_operation == QLatin1String("SALE") || m_operation == QLatin1String("CAPTURE")
             || m_operation == QLatin1String("REFUND"))
        m_state = terminal ? State::Terminal : State::Moved;
}

QString PaymentCharge::charge() const
{
    return captured() ? QStringLiteral("AUTH") : operation();
}

bool PaymentCharge::captured() const
{
    return m_state != State::None && m_state != State::Authorised
        && CardOperationClaim::captures(m_operation);
}

QString PaymentCharge::amount() const
{
    return gatewayAmount(m_columns.value(QStringLiteral("total")));
}

QString PaymentCharge::refusal(ZVItem &row) const
{
    if (m_state != State::Moved)
        return QString();
    auto refuse = [&](const QString &column, const QString &kept, const QString &written) {
        return QStringLiteral("payment %1: %2 approved for %3; its %4 stays %5, not %6 (money goes back by a refund)")
            .arg(m_id, m_operation, amount(), column, kept.isEmpty() ? QStringLiteral("empty") : kept,
                 written.isEmpty() ? QStringLiteral("empty") : written);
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
    return QString();
}

const QStringList &PaymentCharge::columns()
{
    static const QStringList c = moneyColumns() + kindColumns() + gatewayColumns();
    return c;
}

const QStringList &PaymentCharge::gatewayColumns()
{
    static const QStringList c = {QStringLiteral("transaction_id"), QStringLiteral("gateway_status"),
                                  QStringLiteral("gateway_kind"), QStringLiteral("gateway_action"),
                                  QStringLiteral("masked_payment_account"), QStringLiteral("card_type")};
    return c;
}

QString PaymentCharge::openAuthorisationSql(const QString &alias)
{
    return QStringLiteral("%1.gateway_action='AUTH' AND %1.status='APPROVED' AND %1.gateway_status='APPROVED'")
        .arg(alias);
}
