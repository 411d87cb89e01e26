#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QTimer>

#include "payments/screditcardsettlehandler.h"
#include "payments/zvpaymentstanzas.h"

class InBandServer;
class QEventLoop;

// What both settlement workers share: one run at a time, the run row of
// the settlement log, and the batches of due payments (ten at a time,
// oldest settle_utc first). A payment is attempted only after its item row
// is stored, and a payment with an item row is never selected again, so no
// payment is ever attempted twice. The item row's id follows from the
// payment's, and storing it is the claim: of two runs that select the same
// payment (two processes over one database), only the one whose row went in
// attempts it.
class SSettleRun : public QObject
{
    Q_OBJECT
public:
    SSettleRun(InBandServer *server, const QString &kindCondition, QObject *parent);

    bool isBusy() const { return m_busy; }
    // The server goes away: a run in progress stops at its next step.
    virtual void abandon() { m_abandoned = true; }

    // Log rows and payments read and written by the workers.
    static bool saveLogRow(ZVCreditCardSettle &row, const QSqlDatabase &db);
    static bool finishLogRow(const QString &id, const QString &status, bool withEnd, const QSqlDatabase &db);
    // Fills a row from the first table row of the id; NULL columns stay absent.
    static bool loadRow(ZVItem &row, const QString &table, const QSqlDatabase &db);
    static QString nowText();
    static QString nowMsecs();

Q_SIGNALS:
    void working();
    void done();

public Q_SLOTS:
    // One run. A call while a run of this worker is in progress (a timer or
    // a settle-now request inside a terminal wait) is held back and run
    // once after it.
    void process();

protected:
    // One attempt; false ends the run (the item row could not be stored).
    virtual bool processItem(const QString &item_id, ZVCreditCardSettle &cap_item) = 0;
    // Stores the item row of an attempt before anything else happens: ours,
    // already another run's, or not stored at all.
    enum class Claim { Ours, Taken, Failed };
    Claim startItem(const QString &item_id, ZVCreditCardSettle &cap_item);
    // Whether this run may attempt the payment; `goOn` false ends the run
    // (the item row could not be stored), a payment another run took is
    // passed over.
    bool claimed(const QString &item_id, ZVCreditCardSettle &cap_item, bool *goOn);
    // The id of a payment's item row.
    static QString claimId(const QString &paymentId);
    void processPayment();

    InBandServer *m_server;
    QSqlDatabase m_db;
    QString m_kindCondition;
    bool m_busy = false;
    bool m_again = false;
    bool m_abandoned = false;
};

// Captures the due payments authorised through a gateway account (PRIVATE
// and GLOBAL) through that same account.
class Worker : public SSettleRun
{
    Q_OBJECT
public:
    explicit Worker(InBandServer *server, QObject *parent = nullptr);

protected:
    bool processItem(const QString &item_id, ZVCreditCardSettle &cap_item) override;
};

// Asks the card terminal that took a due PAX payment to post-authorise it,
// and waits for the answer in a nested event loop, so the server keeps
// serving every other station meanwhile.
class PaxPostAuthWorker : public SSettleRun
{
    Q_OBJECT
public:
    // waitMs: how long to wait for a terminal's answer (60000 in production).
    PaxPostAuthWorker(InBandServer *server, int waitMs, QObject *parent = nullptr);
    ~PaxPostAuthWorker() override;

    int waitMs() const { return m_waitMs; }
    void abandon() override;

Q_SIGNALS:
    void itemStarted(QString item_id);
    void itemEnded(QString item_id);

public Q_SLOTS:
    void handleResponse(ZVPaxIq iq);

protected:
    bool processItem(const QString &item_id, ZVCreditCardSettle &cap_item) override;

private:
    // A request sent and not yet answered.
    struct Pending
    {
        QString capItemId;
        QString paymentId;
        QString terminal; // address the request went to
    };
    void requestPostAuth(const ZVPaymentItem &payment, const ZVCreditCardItem &card, ZVCreditCardSettle &cap_item);
    bool fromTerminal(const QString &from, const QString &terminal) const;

    int m_waitMs;
    QTimer m_waitTimer;
    QEventLoop *m_loop = nullptr;
    QString m_waitingFor;  // payment id of the wait in progress
    bool m_answered = false;
    QHash<QString, Pending> m_pending; // by request id
};
