#pragma once

#include <QDomElement>

#include "orders/sorderhandler.h"
#include "orders/zvorderstanzas.h"
#include "frame/sentityhandler.h"

// Order lines in order_detail_tb (generic rows).
class SOrderDetailsHandler : public SOrderAreaHandler
{
    Q_OBJECT
public:
    using SOrderAreaHandler::SOrderAreaHandler;
    void get(ZVOrderDetailsIq &request);
    void set(ZVOrderDetailsIq &request);

Q_SIGNALS:
    void orderDetailsChanged(ZVOrderDetailsIq &iq);
    void dataChanged(QString store, QXmppStanza &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);
};

// Notes of order lines in order_details_note_tb: the standard entity, but a
// note reaches its store through its line, and a row whose write fails is
// answered marked "ERROR".
class SOrderDetailsNoteHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    QStringList storesOf(const ZVEntityIq &request) override;
    // A set whose query names no store: every note's line must belong to one.
    void set(ZVEntityIq &request) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};

// Open tabs in open_tab_tb, keyed by order and store: the standard entity,
// but card numbers are kept, answered and forwarded masked, and a row whose
// write fails is answered marked "ERROR".
class SOpenTabHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
};

// Relays print jobs to another station of the same store.
class SPrintHandler : public SOrderAreaHandler
{
    Q_OBJECT
public:
    using SOrderAreaHandler::SOrderAreaHandler;
    void relay(ZVPrintIq &request);
    void answerGet(ZVPrintIq &request);

public Q_SLOTS:
    void handleIq(QDomElement stanza);
};

// Caller-id records in callerid_tb, forwarded to the stations of the store:
// the standard entity over untyped rows, but every record's bjid must be an
// account the sender reaches (SPersonOwner: the sender, its stores, their
// accounts), the request's store one the sender belongs to, and a row whose
// write fails is answered marked "ERROR" and journalled.
class SCallerIdHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    bool admits(const ZVEntityIq &request, const QStringList &owners) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};

// Transfer records in transfer_tb, answered to the sender only: the standard
// entity over untyped rows, each belonging to its bjid; a row whose write
// fails is answered marked "ERROR" and journalled.
class STransferHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
};

// Status events of orders in order_status_tb: the standard entity.
class SOrderStatusHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;
};

// Order reasons in order_reason_tb: the standard entity, but a new reason
// takes the number the database assigns, and an answered set is of type set.
class SOrderReasonHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
};
