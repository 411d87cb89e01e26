#pragma once

#include <QDomElement>

#include "protocol/zventityiq.h"
#include "protocol/zvitem.h"
#include "server/shandler.h"

using ZVVoucherIq = ZVEntityIq;

// A voucher row with named accessors.
class ZVVoucherItem : public ZVItem
{
    Q_OBJECT
public:
    using ZVItem::ZVItem;

public Q_SLOTS:
    QString getCode() const { return value(QStringLiteral("code")); }
    void setCode(QString v) { setValue(QStringLiteral("code"), v); }
    QString getExpireDate() const { return value(QStringLiteral("expire_date")); }
    void setExpireDate(QString v) { setValue(QStringLiteral("expire_date"), v); }
    QString getStartDate() const { return value(QStringLiteral("start_date")); }
    void setStartDate(QString v) { setValue(QStringLiteral("start_date"), v); }
    QString getAmount() const { return value(QStringLiteral("amount")); }
    void setAmount(QString v) { setValue(QStringLiteral("amount"), v); }
    QString getName() const { return value(QStringLiteral("name")); }
    void setName(QString v) { setValue(QStringLiteral("name"), v); }
    QString getCashier() const { return value(QStringLiteral("cashier")); }
    void setCashier(QString v) { setValue(QStringLiteral("cashier"), v); }
    QString getStore() const { return value(QStringLiteral("store")); }
    void setStore(QString v) { setValue(QStringLiteral("store"), v); }
    QString getClosedOn() const { return value(QStringLiteral("closed_on")); }
    void setClosedOn(QString v) { setValue(QStringLiteral("closed_on"), v); }
    QString getCreatedOn() const { return value(QStringLiteral("created_on")); }
    void setCreatedOn(QString v) { setValue(QStringLiteral("created_on"), v); }
    void copy(ZVVoucherItem *a, ZVVoucherItem *b) { *a = *b; }
};

// Vouchers: read by id, written whole; a new voucher may not reuse a code
// already used in its store.
class SVoucherHandler : public SHandler
{
    Q_OBJECT
public:
    SVoucherHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);
    static const ZVStanzaDesc &wire();

    // Writes one voucher; a row without id gets one first and is refused when
    // its code is already used in its store. True when the row was stored.
    bool saveVoucher(ZVItem &row);

Q_SIGNALS:
    void voucherChanged(ZVVoucherIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void get(ZVVoucherIq &request);
    void set(ZVVoucherIq &request);
};
