#pragma once

#include <QDomElement>

#include "protocol/zvbaseiq.h"
#include "protocol/zvitem.h"
#include "server/shandler.h"

class QSqlDatabase;

class ZVGlobalBalanceIq : public ZVBaseIq
{
public:
    ZVGlobalBalanceIq() : ZVBaseIq(QStringLiteral("urn:xmpp:zvglobalbalance")) {}
};

class ZVGlobalBalanceItem : public ZVItem
{
    Q_OBJECT
public:
    using ZVItem::ZVItem;

public Q_SLOTS:
    QString getBalance() const { return value(QStringLiteral("balance")); }
    void setBalance(QString v) { setValue(QStringLiteral("balance"), v); }
    QString getAccumulated() const { return value(QStringLiteral("accumulated")); }
    void setAccumulated(QString v) { setValue(QStringLiteral("accumulated"), v); }
    QString getAction() const { return value(QStringLiteral("action")); }
    void setAction(QString v) { setValue(QStringLiteral("action"), v); }
    QString getKind() const { return value(QStringLiteral("kind")); }
    void setKind(QString v) { setValue(QStringLiteral("kind"), v); }
};

// Global balances per account and kind: stations read them by id; only the
// server credits them.
class SGlobalBalanceHandler : public SHandler
{
    Q_OBJECT
public:
    SGlobalBalanceHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

    // Adds `amount` to the balance and the accumulated total of (bjid, kind)
    // in one statement, creating the row on the first credit. True when the
    // credit was stored.
    static bool addGlobalBalance(const QString &bjid, double amount, const QString &kind, const QSqlDatabase &db);

Q_SIGNALS:
    void globalBalanceChanged(ZVGlobalBalanceIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

protected:
    void get(ZVGlobalBalanceIq &request);
};
