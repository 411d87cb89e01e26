#pragma once

#include <QDomElement>

#include "server/shandler.h"

class QSqlQuery;
class ZVCreditCardIq;
class ZVItem;

// Card-transaction rows (credit_card_tb): get by id, set as they arrive, and
// the mapping between a table row and a card item used by the whole area.
class SCreditCardHandler : public SHandler
{
    Q_OBJECT
public:
    SCreditCardHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

    // The 26 columns in upsert order; `server_utc` travels under "Server_utc".
    static const QStringList &columns();
    static void readCreditCardRow(const QSqlQuery &query, ZVItem &item);
    // Binds the upsert from the item; `server_utc` is the server's clock now.
    static void bindCreditCardRow(const ZVItem &item, QSqlQuery &query);
    // The same with `server_utc` from the item's "Server_utc" (gateway results).
    static void bindCreditCardResult(const ZVItem &item, QSqlQuery &query);
    static QString upsert();

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    void creditCardChanged(ZVCreditCardIq &iq);

private:
    void get(ZVCreditCardIq &request);
    void set(ZVCreditCardIq &request);
};
