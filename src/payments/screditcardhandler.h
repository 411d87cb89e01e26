#pragma once

#include "frame/sentityhandler.h"

class QSqlQuery;
class ZVItem;

// Card-transaction rows (credit_card_tb): the standard entity, read by id
// and written as they arrive; card data never leaves the server and a row
// names only accounts and gateway transactions of its own store. Also the
// mapping between a table row and a card item used by the whole area.
class SCreditCardHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

    // The 26 columns in upsert order; `server_utc` travels under "Server_utc".
    static const QStringList &columns();
    // Binds the upsert from the item; `server_utc` is the server's clock now.
    static void bindCreditCardRow(const ZVItem &item, QSqlQuery &query);
    // The same with `server_utc` from the item's "Server_utc" (gateway results).
    static void bindCreditCardResult(const ZVItem &item, QSqlQuery &query);
    static QString upsert();

protected:
    bool allowsWrite(const ZVEntityIq &request, QString *why) override;
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
};
