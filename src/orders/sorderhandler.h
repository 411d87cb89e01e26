#pragma once

#include <QDomElement>
#include <QHash>
#include <QStringList>

#include "orders/zvorderiq.h"
#include "orders/zvorderstanzas.h"
#include "frame/shandler.h"

class QSqlError;
class QSqlQuery;

// Base of the order-area handlers: store access checks over stored rows.
class SOrderAreaHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

protected:
    // The values of `column` of the rows of `table` whose `key` is one of
    // `keys` (one statement, bound values).
    QStringList storedValues(const QString &table, const QString &key, const QStringList &keys,
                             const QString &column) const;
    // Store access for the request over the given stores; answers a refusal
    // with IQ type error in `ns`.
    bool admit(const QXmppIq &request, const QStringList &stores, const QString &ns);
};

// Per-store daily order numbers in daily_sequence_tb.
class SDailySequenceHandler : public SOrderAreaHandler
{
    Q_OBJECT
public:
    using SOrderAreaHandler::SOrderAreaHandler;

    // The store's first number of a day ("daily_start_sequence"; 1 when unset).
    int startSequence(const QString &store);
    // Takes the next number of the request's store and day into the reply.
    void nextDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply);
    // The same with a known start number, on a statement prepared by the
    // caller (`inc` prepared with the text below when not yet active).
    void nextDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply, int start, QSqlQuery &inc);

    // One statement takes the number and says which it took (its insert id).
    static const char *const kIncrement;

    void get(ZVDailySequenceIq &request);
    void set(ZVDailySequenceIq &request);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

Q_SIGNALS:
    void dailySequenceChanged(ZVDailySequenceIq &iq);

private:
    // One try; false with the failure.
    bool takeDailySequence(const ZVDailySequenceIq &request, ZVDailySequenceIq &reply, int start, QSqlQuery &inc,
                           QSqlError *failure);
};

// Orders in order_tb: ids, rounded totals, running and daily numbers.
class SOrderHandler : public SOrderAreaHandler
{
    Q_OBJECT
public:
    using SOrderAreaHandler::SOrderAreaHandler;

    void get(ZVOrderIq &request);
    void set(ZVOrderIq &request);
    // Writes one row (id, rounding, numbers filled in place); the only writer of order_tb.
    bool saveOrder(ZVOrderIq::Row &row);
    // The store's "timezone" setting in minutes east of UTC (hours, whole,
    // halves or quarters, see ZVUtils::timeZoneMinutes); 0 when absent or
    // not readable.
    int storeTimeZone(const QString &store);
    // The store day of a store now: "yyyy-MM-dd" of UTC plus the store's offset.
    QString storeDay(const QString &store);

Q_SIGNALS:
    void orderChanged(ZVOrderIq &iq);
    void dataChanged(QString store, QXmppStanza &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);
    void handleOrderDetailsChanged(ZVOrderDetailsIq &iq);

private:
    struct SaveContext;
    bool saveOrder(ZVOrderIq::Row &row, SaveContext &ctx);
    SDailySequenceHandler *dailySequence();
    // Answers `iq` and sends its copies to the stations of each order's
    // store, leaving out the rows at the places `failed` (they were not
    // stored: only their sender is told, with status "ERROR").
    void announce(ZVOrderIq &iq, const QSet<int> &failed = QSet<int>());
};
