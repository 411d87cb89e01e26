#pragma once

#include <QDomElement>

#include "payments/zvpaymentstanzas.h"
#include "frame/sentityhandler.h"

class QXmppStanza;

// Card-terminal relay (urn:xmpp:zvpax): requests go to the terminal they
// are addressed to, answers to whoever asked; answers addressed to the
// server itself are handed on through resultReceived.
class SPaxHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    void resultReceived(ZVPaxIq iq);

private:
    void relay(const ZVPaxIq &request);
    // An empty answer to the asker (a get is answered, never relayed).
    void answer(const ZVPaxIq &request, QXmppIq::Type type, bool withFrom);
    void deliverResult(const ZVPaxIq &result);
    // A terminal's answer ends the wait for it (see SRelayedRequests).
    void takeNote(const ZVPaxIq &answer);
    // Whether the sender and the addressee belong to one store.
    bool sameStore(const QString &sender, const QString &to);
};

// Batches (batch_tb): the standard entity, numbered by the database. A
// running number is never taken over by another batch, and a written batch
// is answered as it is stored (with the number it got).
class SBatchHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    void set(ZVEntityIq &request) override;
    // A batch written again by its id (without its number: the database
    // gives it the next one) waits for its row alone, never for the gap of
    // ids before it, where other stores' new batches go (see the .cpp).
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    // A batch whose write failed is answered as it stays stored, if it is.
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;

private:
    // Writes a batch that brings its running number, into the reply; true
    // when it was stored. `taken` is set when the number was another batch's.
    bool writeNumbered(ZVItem &row, const ZVEntityIq &request, ZVEntityIq &reply, bool *taken);
};

// Merchant gateway accounts (gate_way_tb): the standard entity. The secret
// key is stored but answered masked, and the masked form sent back keeps
// the stored secret. A row of a store is reached by that store's members,
// the operator's accounts (no store) by operator accounts, which reach
// every account.
class SGateWayHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

    struct ActiveGateway
    {
        QString mode, account_id, secret_key;
    };
    ActiveGateway activeGateway(const QString &store);

    static constexpr const char *kMaskedSecret = "***";

protected:
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;
    ZVItem boundRow(const ZVItem &row, const ZVEntityIq &request) const override;
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
};

// The gateway catalogue (read only): a get answers every active gateway,
// a set is not answered.
class SGatewayInfoHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    void get(ZVEntityIq &request) override;
    void set(ZVEntityIq &request) override;
};

// The operator's global accounts (global_gateway_tb): the standard entity,
// written by operator accounts only; a row whose write fails is answered
// marked "ERROR" and journalled.
class SGlobalGatewayHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    // Read by every station, as its id search reads the table (one rule,
    // the station views'); written by operators only.
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};
