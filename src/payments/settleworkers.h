#pragma once

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>

#include "payments/screditcardsettlehandler.h"
#include "payments/zvpaymentstanzas.h"

class CardOperationClaim;
class SHost;
class QEventLoop;

// What both settlement workers share: one run at a time, the run row of
// the settlement log, and the batches of due payments (ten at a time,
// oldest settle_utc first). A payment is attempted only after its item row
// is stored, and a payment with an item row is never selected again, so no
// payment is ever attempted twice; except by the gateway worker, whose
// capture is a claimed card operation: it takes over an item row that a run
// left STARTED longer than any capture lasts (its process stopped). The
// item row's id follows from the payment's, and storing it is the claim: of
// two runs that select the same payment (two processes over one database),
// only the one whose row went in attempts it.
//
// A worker lives on a thread of its own (see SCreditCardSettleHandler),
// whose database connection waits for a lock no longer than a station's
// request does: a run that waits for the database never holds up the event
// loop, and it never waits for the event loop either (what it sends is
// handed to it without waiting), so the thread can always be ended.
class SSettleRun : public QObject
{
    Q_OBJECT
public:
    SSettleRun(SHost *server, const QString &kindCondition, QObject *parent);

    bool isBusy() const { return m_busy; }
    // The server goes away: a run in progress stops at its next step.
    void abandon() { m_abandoned = true; }
    // Whether the runs of the settlement timer go ahead (see timedRun).
    void setTimed(bool on) { m_timed = on; }

    // Log rows and payments read and written by the workers.
    static bool saveLogRow(ZVCreditCardSettle &row, const QSqlDatabase &db);
    static bool finishLogRow(const QString &id, const QString &status, bool withEnd, const QSqlDatabase &db);
    // Fills a row from the first table row of the id; NULL columns stay absent.
    // `locked`: a locking read (inside the caller's transaction); `failure`
    // receives the error of a read that failed.
    static bool loadRow(ZVItem &row, const QString &table, const QSqlDatabase &db, bool locked = false,
                        QSqlError *failure = nullptr);
    // A capture's read of its payment under its claim (`claim`, held): a
    // locking read, and the amount it takes (the payment's `column`) fixed
    // in the claim in the same transaction, so that a write of the payment
    // from then on meets it (see SPaymentHandler). False when the payment
    // could not be read.
    static bool readUnderClaim(ZVPaymentItem &payment, const CardOperationClaim &claim, const QString &column,
                               const QSqlDatabase &db);
    static QString nowText();
    static QString nowMsecs();
    // The id of a payment's item row.
    static QString claimId(const QString &paymentId);
    // The ends of an attempt that the next settlement tries again (see
    // kRetryPauseMs): it reached no gateway or terminal (REFUSED; OFFLINE, a
    // terminal with no stream), or was passed over (SKIPPED). An attempt
    // without an end time counts from its start. A TIMEOUT is not among
    // them: the terminal got the request and may have captured; its late
    // answer is still applied, and nothing sends the capture again.
    static constexpr const char *kRetriedStatuses = "'REFUSED', 'SKIPPED', 'OFFLINE'";
    // A capture the gateway or the terminal declined (DECLINED) leaves the
    // authorisation open: a settle-now that names its payment tries it
    // again (as it does the ends above), and the settlement's own runs try
    // a gateway capture again once the payment's total is one no capture of
    // it was declined for (the till changed the tip or the total since).
    static constexpr const char *kAskedAgainStatuses = "'REFUSED', 'SKIPPED', 'OFFLINE', 'DECLINED'";
    // The condition on the settlement item `item` of the payment `payment`:
    // a declined gateway capture due again by the rule above.
    static QString declinedDueSql(const QString &item, const QString &payment);
    // Item rows started before this time (text form of `start`) and still
    // STARTED belong to a run that never ended: the gateway worker takes
    // them over (a capture's claim, whose attempt is asked of the gateway
    // first).
    static QString abandonedBefore();

    // The payments a run of this worker selects and attempts now: the
    // condition on payment_tb joined with its item row in
    // credit_card_settle_tb (LEFT JOIN, by payment_id), and its bound
    // values (in the order of the text). Settle-now answers DUE by the
    // selections of both workers, the run's own condition.
    QString selectionSql() const;
    void bindSelection(QSqlQuery &q) const;

    // The server's connection of the calling thread: on the worker's
    // thread, that thread's own, its sessions a part of the server's session
    // group under this name ("<group>/settlement"): a stop ends them alone.
    QSqlDatabase database() const;
    static constexpr const char *kSessionPart = "settlement";
    // Called on the worker's thread as it ends: closes the connection the
    // thread opened.
    void releaseDatabase();

Q_SIGNALS:
    void working();
    void done();

public Q_SLOTS:
    // One run. A call while a run of this worker is in progress (a timer or
    // a settle-now request inside a terminal wait) is held back and run
    // once after it. Called from another thread, the run still takes place
    // on the worker's thread, and the caller waits for it (serving its own
    // events meanwhile).
    void process();
    // A run of the settlement timer: none once timed runs are off.
    void timedRun();
    // A run a settle-now request asked for, 100 ms from now (or after the
    // run in progress), carrying on the run row the request stored.
    void askedRun(const QString &runRowId);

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
    // An attempt that reached no gateway, or was passed over for a capture
    // at work elsewhere, is tried again by a run at least this long after
    // it ended (at once after a settle-now names its payment), for as long
    // as the payment has been due for less than kRetryForMs.
    static constexpr qint64 kRetryPauseMs = 60000;
    static constexpr qint64 kRetryForMs = 7LL * 24 * 3600 * 1000;
    // The condition on a store column that keeps to the stores this
    // process acts for, and its bound values (in the order of the text).
    static QString heldCondition(const QString &column);
    void bindHeld(QSqlQuery &q) const;
    // Whether this process holds the store now (taken first when no process
    // holds it).
    bool holds(const QString &store);
    // A capture of a due authorisation on the road of money (see
    // settleworkers.cpp).
    class Capturing;
    // Whether this worker takes over such item rows (and so attempts their
    // payments again).
    bool m_takesOverAbandoned = false;
    // Whether this worker tries a declined capture again by itself (see
    // declinedDueSql).
    bool m_retriesDeclined = false;
    void processPayment();

    SHost *m_server;
    QString m_kindCondition;
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_timed{false};

private:
    void runAndWait();

    // The worker's thread only: a run asked for while one is in progress,
    // and the run rows of the settle-now requests not yet served.
    bool m_again = false;
    QStringList m_asked;
};

// Captures the due payments authorised through a gateway account (PRIVATE
// and GLOBAL) through that same account.
class Worker : public SSettleRun
{
    Q_OBJECT
public:
    explicit Worker(SHost *server, QObject *parent = nullptr);

    // How often the recorder of charged sales looks (and once at start).
    static constexpr int kRecordEveryMs = 60000;

public Q_SLOTS:
    // Resolves the claims of card operations whose holder stopped acting,
    // and those left with a charge whose payment the database refused: a
    // charge (found in the claim's card row, or at the gateway under the
    // claim's reference and account) is recorded and told to the store's
    // stations, an attempt that charged nothing ends its claim, one the
    // gateway cannot tell stays for the next time. At its first run, card
    // rows an earlier version wrote carrying their payment are cleaned, and
    // the card accounts it kept in full masked.
    void recordCharged();

protected:
    bool processItem(const QString &item_id, ZVCreditCardSettle &cap_item) override;

private:
    // The capture of a due authorisation on the road of money (see
    // SCardRoad).
    class Capture;
    // A task over the database's rows done once for good (a clean-up of
    // rows earlier versions wrote): `page` is called until it has done the
    // last page, then the task is recorded as done (`doneBefore` is logged
    // when a start finds it done). False when it could not finish (a page
    // failed, or the worker stops): the next start goes on with it.
    enum class Page { More, Last, Failed };
    bool onceForGood(const QString &task, const QString &doneBefore, const std::function<Page()> &page);
    // Empties the ext_info of card rows that carry their payment; false
    // when it could not finish.
    bool cleanCarriedPayments();
    bool m_carriedCleaned = false;
    // Gives the captures earlier versions recorded without their card (its
    // card row and payment) their authorisation's card; false when it
    // could not finish.
    bool mendCaptureCards();
    bool m_capturesMended = false;
    // Card rows a statement of the mending reads at most.
    static constexpr int kMendPageRows = 5000;
    // Masks the masked_payment_account of payments and card rows that
    // earlier versions kept as a station sent it (a whole card number);
    // false when it could not finish.
    bool maskStoredAccounts();
    bool m_accountsMasked = false;
    // Rows a page of the masking reads and writes at most.
    static constexpr int kMaskPageRows = 500;
    bool m_recordAgain = false;
    // Writes a capture into its payment (while the payment still names the
    // authorisation) and tells the store's stations.
    void recordCapture(const QString &paymentId, const QString &authorisation, const QString &captureRow,
                       const QString &status);
};

// Tells the stations of a payment's store the payment as stored.
void announcePayment(SHost *server, const QString &paymentId, const QSqlDatabase &db);

// Asks the card terminal that took a due PAX payment to post-authorise it,
// and waits for the answer in a nested event loop of its own thread. The
// terminal's answer is a request of the terminal: it is applied on that
// request's thread (handleResponse), which then ends the wait.
class PaxPostAuthWorker : public SSettleRun
{
    Q_OBJECT
public:
    // waitMs: how long to wait for a terminal's answer (60000 in production).
    PaxPostAuthWorker(SHost *server, int waitMs, QObject *parent = nullptr);
    ~PaxPostAuthWorker() override;

    int waitMs() const { return m_waitMs; }

Q_SIGNALS:
    void itemStarted(QString item_id);
    void itemEnded(QString item_id);

public Q_SLOTS:
    // A terminal's answer, on the thread that received it.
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
        // The payment as the terminal was asked to capture it: its money
        // and what it was (an answer that comes after the wait ended is
        // recorded with them, whatever was written since).
        QMap<QString, QString> asked;
    };
    // The post-authorisation of one payment on the road of money (see
    // SCardRoad).
    class PostAuth;
    void requestPostAuth(const ZVPaymentItem &payment, const ZVCreditCardItem &card, ZVCreditCardSettle &cap_item);
    bool fromTerminal(const QString &from, const QString &terminal) const;
    // On the worker's thread: the answer for this payment was applied.
    void answered(const QString &paymentId);

    int m_waitMs;
    QTimer m_waitTimer{this};
    // The worker's thread only: the wait in progress.
    QEventLoop *m_loop = nullptr;
    QString m_waitingFor;  // payment id of the wait in progress
    bool m_answered = false;
    // Shared with the threads that receive the answers.
    QMutex m_pendingLock;
    QHash<QString, Pending> m_pending; // by request id
};
