#pragma once

#include "frame/sentityhandler.h"

class QSqlQuery;
class ZVItem;

// Card-transaction rows (credit_card_tb): the standard entity, read by id
// and written as they arrive; card data never leaves the server and a row
// names only accounts and gateway transactions of its own store. Also the
// mapping between a table row and a card item used by the whole area.
//
// A row says who recorded it (the column recorded_by, which no station
// sets or is answered): the server, from a gateway's answer
// (kByGateway) or a card terminal's (kByTerminal), or a station that wrote
// it here (empty). Only the server's rows are what a gateway or terminal
// did (see recordedByServer); a station's row is its own record, and no
// station writes over one of the server's.
class SCreditCardHandler : public SEntityHandler
{
    Q_OBJECT
public:
    SCreditCardHandler(SHost *server, SPersonManager *personManager, QObject *parent, const SEntityDesc &desc);

    static constexpr const char *kByGateway = "gateway";
    static constexpr const char *kByTerminal = "terminal";

    // The 26 columns in upsert order; `server_utc` travels under "Server_utc".
    static const QStringList &columns();
    // Binds the upsert from the item; `server_utc` is the server's clock now.
    static void bindCreditCardRow(const ZVItem &item, QSqlQuery &query);
    // The same with `server_utc` from the item's "Server_utc" (gateway results).
    static void bindCreditCardResult(const ZVItem &item, QSqlQuery &query);
    // The table's upsert of a row recorded by `recordedBy` (kByGateway,
    // kByTerminal; empty: a station's). The server's takes a row stored
    // under its id as its own record; a station's leaves the mark of a row
    // stored as it was.
    static QString upsert(const char *recordedBy);
    // SQL condition on the card row `alias`: the server recorded it, from a
    // gateway's or terminal's answer (a row stored before the server kept
    // that, "before", counts as it always did).
    static QString recordedByServer(const QString &alias);

protected:
    // A row the server recorded is what a gateway or terminal answered: a
    // station's row under its id is refused (conflict), naming it.
    QString rowRefusal(const ZVEntityIq &request, const ZVItem &row, int index,
                       QXmppStanza::Error::Condition *condition) override;
    // A row's masked_payment_account is taken in its masked form.
    void set(ZVEntityIq &request) override;
    bool allowsWrite(const ZVEntityIq &request, QString *why) override;
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
};
