#pragma once

#include "protocol/zvitem.h"
#include "frame/sentityhandler.h"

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
// already used in its store. Every written row is echoed, and the change
// reaches no other station.
class SVoucherHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SVoucherHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SEntityDesc entityDesc();
    static const ZVStanzaDesc &wire();

    // Writes one voucher; a row without id gets one first and is refused when
    // its code is already used in its store. True when the row was stored;
    // else `*why` says why not.
    bool saveVoucher(ZVItem &row, QString *why = nullptr);

protected:
    // Every row is written as saveVoucher writes it and answered, stored or
    // not; a refused or failed row turns the answer into an error.
    void set(ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;
    // Each row comes back with what the station put on it.
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;

private:
    enum class Written { Stored, CodeTaken, Refused, KeySpelling, Failed };
    // Writes one row on `query`: a row without id gets one and is inserted
    // (refused when its code is already used in its store); a row with an
    // id is written with the table's upsert. Where `request`'s sender has
    // its stores checked, a row with an id is inserted first, and a voucher
    // stored meanwhile under that id is changed only when the check admits
    // it (Refused, `refusal` says why). A voucher stored under another
    // spelling of the key is left as it is (KeySpelling, `refusal` names
    // the stored key).
    Written writeVoucher(ZVItem &row, QSqlQuery &query, const ZVEntityIq *request = nullptr,
                         QString *refusal = nullptr);
    static QString insertText();
};
