#pragma once

#include <QDomElement>
#include <QPair>
#include <QSqlError>

#include <memory>

#include "protocol/zventityiq.h"
#include "protocol/zvitem.h"
#include "frame/sentityhandler.h"

class QThread;
class QTimer;
namespace ZVMariaDb {
class SessionsDeadline;
}
class SSettleRun;
class Worker;
class PaxPostAuthWorker;
class SEntityRegistry;

// One row of the settlement log (credit_card_settle_tb): a run row
// (payment_id "PARENT") or the row of one attempted payment.
class ZVCreditCardSettle : public ZVItem
{
    Q_OBJECT
public:
    ZVCreditCardSettle() = default;
    ZVCreditCardSettle(const ZVCreditCardSettle &other) : ZVItem(other) {}
    ZVCreditCardSettle &operator=(const ZVCreditCardSettle &other)
    {
        ZVItem::operator=(other);
        return *this;
    }

public Q_SLOTS:
    QString getPaymentId() const { return value(QStringLiteral("payment_id")); }
    void setPaymentId(QString v) { setValue(QStringLiteral("payment_id"), v); }
    QString getStart() const { return value(QStringLiteral("start")); }
    void setStart(QString v) { setValue(QStringLiteral("start"), v); }
    QString getEnd() const { return value(QStringLiteral("end")); }
    void setEnd(QString v) { setValue(QStringLiteral("end"), v); }
    QString getStore() const { return value(QStringLiteral("store")); }
    void setStore(QString v) { setValue(QStringLiteral("store"), v); }
};

// The settlement stanza: a get reads log rows by id, a set (settle now)
// makes the named payments due at once and runs both workers.
class ZVCreditCardSettleIq : public ZVEntityIq
{
public:
    ZVCreditCardSettleIq() : ZVEntityIq(&wire()) {}
    static const ZVStanzaDesc &wire();
};

// Settlement control: the gateway capture worker and the card-terminal
// post-authorisation worker, each on a thread of its own and on its own
// timer, switched on and off by the server, and the settlement stanza.
class SCreditCardSettleHandler : public SEntityHandler
{
    Q_OBJECT
    Q_PROPERTY(int isRuning READ isRunning NOTIFY isRunningChanged)
public:
    SCreditCardSettleHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                             const SEntityDesc &desc);
    ~SCreditCardSettleHandler() override;

    Worker *gatewayWorker() const { return m_worker; }
    PaxPostAuthWorker *terminalWorker() const { return m_paxWorker; }
    QTimer *gatewayTimer() const { return m_timer; }
    QTimer *terminalTimer() const { return m_paxTimer; }
    // The timer of the recorder of charged sales.
    QTimer *recorderTimer() const { return m_recordTimer; }

    // A stop begins: the runs in progress stop at their next step, and
    // their threads end. A run still waiting for the database `ms` from now
    // (< 0: however long) has its sessions ended (the settlement threads'
    // own: see SSettleRun::kSessionPart).
    void endRuns(int ms);
    // Waits for the threads `ms` at most (< 0: until they end); false when
    // a run still waits then (for a gateway's answer).
    bool runsEnded(int ms);
    // What a run takes to end once its sessions are ended.
    static constexpr int kEndAfterSessionsMs = 1500;

Q_SIGNALS:
    void isRunningChanged(bool is_running);
    void creditCardSettleChanged(ZVBaseIq &iq);
    void settleDone(QString settler_id);

public Q_SLOTS:
    void handleSettle(QString settler_id, QString store);
    void init();
    bool start();
    bool stop();
    bool isRunning();

protected:
    // Log rows by id; a row of one payment is read by the payment's store.
    void get(ZVEntityIq &request) override;
    // Settle now.
    void set(ZVEntityIq &request) override;

private:
    // The stores of the named payments (with `lock`, the payment rows stay
    // locked until the transaction ends); `missing` counts the ids no
    // payment has. False, with the statement's error, when a look-up failed.
    bool paymentStores(const QSqlDatabase &db, const QStringList &paymentIds, bool lock, QStringList *stores,
                       int *missing, QSqlError *error);
    // Answers a request whose statement failed with an error that says what
    // and why (that it gave up, for a wait past the session's lock wait).
    void answerFailed(const ZVEntityIq &request, const QString &what, const QString &databaseError);
    // Why a settle-now did not go through: a statement that failed, or the
    // store access refused.
    struct Failure
    {
        QString what;
        QSqlError error;
        bool refused = false;
    };
    // The statements of a settle-now, inside its transaction: the reply's
    // rows, and the run row stored for each worker. False leaves the
    // transaction to be rolled back.
    bool settleNow(const QSqlDatabase &db, const ZVEntityIq &request, ZVEntityIq &reply,
                   QList<QPair<SSettleRun *, QString>> &runs, Failure *failure);
    // Starts a timer after its worker's run, unless settlement is off.
    void runEnded(QTimer *timer);

    QTimer *m_timer = nullptr;
    Worker *m_worker = nullptr;
    QTimer *m_paxTimer = nullptr;
    PaxPostAuthWorker *m_paxWorker = nullptr;
    QTimer *m_recordTimer = nullptr;
    // The workers' threads.
    QThread *m_thread = nullptr;
    QThread *m_paxThread = nullptr;
    // Settlement switched on (start) or off (stop); only start() sets it.
    bool m_enabled = false;
    // The end of a stop's wait for the runs (see endRuns).
    std::unique_ptr<ZVMariaDb::SessionsDeadline> m_late;
};

// Registers settlement control, the settlement schedule and its search.
void registerSettlementEntities(SEntityRegistry &registry);
