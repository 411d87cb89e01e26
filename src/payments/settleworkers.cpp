#include "payments/settleworkers.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QSqlError>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>

#include <QXmppUtils.h>

#include "database/zvaccounttables.h"
#include "database/zvmariadb.h"
#include "database/zvsql.h"
#include "payments/gatewaytransactions.h"
#include "payments/paymentcharge.h"
#include "payments/scardroad.h"
#include "payments/screditcardhandler.h"
#include "payments/spaymenthandler.h"
#include "payments/spaymentrelays.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "access/saccess.h"
#include "road/srequestroad.h"
#include "road/sstoreholds.h"
#include "road/sworkerpool.h"
#include "frame/sentityregistry.h"

namespace {
const QString kLogTable = QStringLiteral("credit_card_settle_tb");

// The payment columns a terminal's post-authorisation is recorded with as
// they were when the terminal was asked.
const char *const kAskedColumns[] = {"amount", "total", "tip", "refund", "action", "method"};

QString jsonText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QString::fromLatin1(key));
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return zvNumber(v.toDouble());
    return QString(QLatin1String(""));
}
}

// ------------------------------------------------------------------ shared

SSettleRun::SSettleRun(SHost *server, const QString &kindCondition, QObject *parent)
    : QObject(parent), m_server(server), m_kindCondition(kindCondition)
{
}

QSqlDatabase SSettleRun::database() const
{
    QSqlDatabase db = m_server ? m_server->database() : QSqlDatabase();
    // This thread's own connection: its sessions are a part of the
    // server's, which a stop ends on their own (see
    // SCreditCardSettleHandler::endRuns).
    if (QThread::currentThread() == thread() && db.isValid()) {
        const QString group = ZVMariaDb::sessionGroup(db);
        const QString part = QLatin1Char('/') + QLatin1String(kSessionPart);
        if (!group.isEmpty() && !group.endsWith(part))
            ZVMariaDb::setSessionGroup(db, group + part);
    }
    return db;
}

void SSettleRun::releaseDatabase()
{
    // The server's connection of this thread is closed as a request
    // thread's is, with the thread's own copy of it let go first.
    SWorkerPool::runThreadCleanups();
}

QString SSettleRun::nowText()
{
    return ZVUtils::dateToString(ZVClock::now());
}

QString SSettleRun::nowMsecs()
{
    return QString::number(ZVClock::now().toMSecsSinceEpoch());
}

bool SSettleRun::saveLogRow(ZVCreditCardSettle &row, const QSqlDatabase &db)
{
    return SHandler::saveItem(row, ZVSql::upsert(kLogTable), db);
}

bool SSettleRun::finishLogRow(const QString &id, const QString &status, bool withEnd, const QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (withEnd) {
        q.prepare(QStringLiteral("UPDATE credit_card_settle_tb SET status=?, `end`=? WHERE id=?"));
        q.addBindValue(status);
        q.addBindValue(nowText());
    } else {
        q.prepare(QStringLiteral("UPDATE credit_card_settle_tb SET status=? WHERE id=?"));
        q.addBindValue(status);
    }
    q.addBindValue(id);
    if (q.exec())
        return true;
    SHandler::logWriteFailure(QStringLiteral("error updating settle log : "), q);
    return false;
}

bool SSettleRun::loadRow(ZVItem &row, const QString &table, const QSqlDatabase &db, bool locked, QSqlError *failure)
{
    QSqlQuery q(db);
    q.prepare(ZVSql::select(table) + QStringLiteral(" WHERE id=?") + (locked ? QStringLiteral(" FOR UPDATE") : QString()));
    q.addBindValue(row.getId());
    if (!q.exec()) {
        if (failure)
            *failure = q.lastError();
        return false;
    }
    if (!q.next())
        return false;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i) {
        if (rec.isNull(i))
            continue;
        const QString name = rec.fieldName(i);
        row.setValue(table == QLatin1String("credit_card_tb") && name == QLatin1String("server_utc")
                         ? QStringLiteral("Server_utc")
                         : name,
                     rec.value(i).toString());
    }
    return true;
}

void SSettleRun::process()
{
    if (QThread::currentThread() != thread()) {
        runAndWait();
        return;
    }
    if (m_busy) {
        // Never a second run inside the first one (a terminal wait runs a
        // nested event loop): run again once this one has ended.
        m_again = true;
        return;
    }
    if (m_abandoned)
        return;
    m_busy = true;
    QPointer<SSettleRun> self(this);
    Q_EMIT working();
    qDebug() << "settle work is working ...";
    const QSqlDatabase db = database();
    // The runs asked for until now are this one; those asked for during
    // it, the next one.
    const QStringList asked = m_asked;
    m_asked.clear();
    ZVCreditCardSettle run;
    bool logged = true;
    if (asked.isEmpty()) {
        run.setStart(nowText());
        run.setPaymentId(QStringLiteral("PARENT"));
        run.setStatus(QStringLiteral("STARTED"));
        logged = saveLogRow(run, db);
        if (!logged)
            qWarning() << "settle run row not stored, run ended";
    }

    if (logged)
        processPayment();
    if (!self)
        return;
    if (m_abandoned) {
        m_busy = false;
        return;
    }

    if (!asked.isEmpty()) {
        for (const QString &id : asked)
            finishLogRow(id, QStringLiteral("DONE"), true, db);
    } else if (logged) {
        run.setStatus(QStringLiteral("DONE"));
        run.setEnd(nowText());
        saveLogRow(run, db);
    }
    if (const int n = ZVMariaDb::takeWaitsGivenUp())
        qWarning().noquote() << "settlement run gave up waiting for the database:" << n
                             << (n == 1 ? "statement" : "statements");
    m_busy = false;
    Q_EMIT done();
    if (m_again && self) {
        m_again = false;
        QTimer::singleShot(0, this, &SSettleRun::process);
    }
}

void SSettleRun::runAndWait()
{
    // The run belongs to the worker's thread; the caller (a test, a tool)
    // waits for it and serves its own events meanwhile: a terminal's answer
    // may have to pass through them.
    QEventLoop wait;
    connect(thread(), &QThread::finished, &wait, &QEventLoop::quit);
    QEventLoop *waiting = &wait;
    QMetaObject::invokeMethod(this, [this, waiting] {
        process();
        QMetaObject::invokeMethod(waiting, &QEventLoop::quit, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    wait.exec();
}

void SSettleRun::timedRun()
{
    if (m_timed)
        process();
}

void SSettleRun::askedRun(const QString &runRowId)
{
    m_asked << runRowId;
    QTimer::singleShot(100, this, &SSettleRun::process);
}

void SSettleRun::processPayment()
{
    QPointer<SSettleRun> self(this);
    QSet<QString> attempted;
    const QSqlDatabase db = database();
    for (;;) {
        // A payment whose item row a run left unfinished long ago (its
        // process stopped) is due again where this worker takes such items
        // over.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT payment_tb.id, payment_tb.store FROM payment_tb "
                                 " LEFT JOIN credit_card_settle_tb ON payment_tb.id = credit_card_settle_tb.payment_id "
                                 " WHERE ")
                  + selectionSql() + QStringLiteral(" ORDER BY settle_utc limit 10 "));
        bindSelection(q);
        if (!q.exec()) {
            qWarning() << "settle: due payments not read, run ended:" << q.lastError().text();
            return;
        }
        QStringList ids;
        QStringList stores;
        while (q.next()) {
            ids << q.value(QStringLiteral("id")).toString();
            stores << q.value(QStringLiteral("store")).toString();
        }
        if (ids.isEmpty())
            return;
        for (int i = 0; i < ids.size(); ++i) {
            const QString &id = ids.at(i);
            // A store that no process held: taken for this one first; one
            // another process took meanwhile is left to it.
            if (!holds(stores.at(i))) {
                qDebug() << "settle: store held by another process, payment left to it:" << id << stores.at(i);
                attempted.insert(id);
                continue;
            }
            // Selected again although attempted in this run: its item row is
            // not there, so stop rather than try it a second time.
            if (attempted.contains(id)) {
                qDebug() << "settle item selected twice, run ended:" << id;
                return;
            }
            attempted.insert(id);
            ZVCreditCardSettle capItem;
            const bool goOn = processItem(id, capItem);
            if (!self || m_abandoned || !goOn)
                return;
        }
    }
}

QString SSettleRun::selectionSql() const
{
    return QStringLiteral("((credit_card_settle_tb.payment_id IS NULL "
                          " OR (? AND credit_card_settle_tb.status='STARTED' AND credit_card_settle_tb.`start` < ?) "
                          " OR credit_card_settle_tb.status='RETRY' OR ")
        + declinedDueSql(QStringLiteral("credit_card_settle_tb"), QStringLiteral("payment_tb"))
        + QStringLiteral(" OR (credit_card_settle_tb.status IN (") + QLatin1String(kRetriedStatuses)
        + QStringLiteral(") AND IFNULL(credit_card_settle_tb.`end`, IFNULL(credit_card_settle_tb.`start`, '')) "
                         "< ? AND settle_utc >= ?)) AND ")
        + PaymentCharge::openAuthorisationSql(QStringLiteral("payment_tb")) + QStringLiteral(" AND ") + m_kindCondition
        + QStringLiteral(" AND settle_utc<=? AND ") + heldCondition(QStringLiteral("payment_tb.store"))
        + QStringLiteral(")");
}

void SSettleRun::bindSelection(QSqlQuery &q) const
{
    const qint64 now = ZVClock::now().toMSecsSinceEpoch();
    q.addBindValue(m_takesOverAbandoned ? 1 : 0);
    q.addBindValue(abandonedBefore());
    q.addBindValue(ZVUtils::dateToString(ZVClock::now().addMSecs(-kRetryPauseMs)));
    q.addBindValue(now - kRetryForMs);
    q.addBindValue(now);
    bindHeld(q);
}

QString SSettleRun::declinedDueSql(const QString &item, const QString &payment)
{
    return QStringLiteral("(%1.status='DECLINED' AND %2.gateway_kind<>'PAX' AND NOT EXISTS (SELECT * FROM "
                          "credit_card_tb d WHERE d.master_id=%2.transaction_id AND d.payment_id=%2.id "
                          "AND d.action='CAPTURE' AND d.status='DECLINED' "
                          "AND ROUND(d.amount, 2)=ROUND(%2.total, 2) AND %3))")
        .arg(item, payment, SCreditCardHandler::recordedByServer(QStringLiteral("d")));
}

QString SSettleRun::abandonedBefore()
{
    return ZVUtils::dateToString(ZVClock::now().addMSecs(-CardOperationClaim::kAbandonedAfterMs));
}

QString SSettleRun::heldCondition(const QString &column)
{
    // The stores this process holds, and those no process holds now (taken
    // before they are settled, see holds): never a store another process
    // holds, whose stations and settlement are there.
    return QStringLiteral("(%1 IN (SELECT store FROM store_holder_tb WHERE holder=? AND lease_until > NOW(3)) "
                          "OR NOT EXISTS (SELECT * FROM store_holder_tb h WHERE h.store=%1 AND h.lease_until > NOW(3)) "
                          "OR ?)")
        .arg(column);
}

void SSettleRun::bindHeld(QSqlQuery &q) const
{
    SStoreHolds *held = m_server && m_server->road() ? m_server->road()->storeHolds() : nullptr;
    q.addBindValue(held ? held->self() : QString());
    // A server that holds no stores (it does not listen) acts for all.
    q.addBindValue(held ? 0 : 1);
}

bool SSettleRun::holds(const QString &store)
{
    SStoreHolds *held = m_server && m_server->road() ? m_server->road()->storeHolds() : nullptr;
    if (!held || held->holdsAll({store}))
        return true;
    const SStoreHolds::Outcome out = held->take(database(), {store});
    return !out.failed && out.elsewhere.isEmpty();
}

QString SSettleRun::claimId(const QString &paymentId)
{
    static const QUuid space(QStringLiteral("{6f1c2a4e-5b7d-4c1e-9a3f-2d8e7b6c5a41}"));
    return QUuid::createUuidV5(space, paymentId).toString();
}

bool SSettleRun::readUnderClaim(ZVPaymentItem &payment, const CardOperationClaim &claim, const QString &column,
                                const QSqlDatabase &db)
{
    const QString id = payment.getId();
    const ZVMariaDb::Transaction read = ZVMariaDb::inTransaction(db, [&](QSqlError *failure) {
        payment = ZVPaymentItem();
        payment.setId(id);
        if (!loadRow(payment, QStringLiteral("payment_tb"), db, true, failure))
            return false;
        QSqlQuery mark(db);
        mark.prepare(QStringLiteral("UPDATE card_claim_tb SET amount=? WHERE reference=?"));
        mark.addBindValue(gatewayAmount(payment.value(column)));
        mark.addBindValue(claim.reference());
        if (mark.exec())
            return true;
        *failure = mark.lastError();
        return false;
    });
    return read == ZVMariaDb::Transaction::Committed;
}

SSettleRun::Claim SSettleRun::startItem(const QString &item_id, ZVCreditCardSettle &cap_item)
{
    cap_item.clear();
    cap_item.setId(claimId(item_id));
    cap_item.setStart(nowText());
    cap_item.setPaymentId(item_id);
    cap_item.setStatus(QStringLiteral("STARTED"));
    // The item row is the claim: its id follows from the payment, so no
    // other run, of this process or another over the same database, can
    // store a second one.
    QSqlQuery q(database());
    q.prepare(QStringLiteral("INSERT INTO credit_card_settle_tb (id, payment_id, status, `start`) VALUES (?, ?, ?, ?)"));
    q.addBindValue(cap_item.getId());
    q.addBindValue(item_id);
    q.addBindValue(cap_item.getStatus());
    q.addBindValue(cap_item.getStart());
    if (q.exec())
        return Claim::Ours;
    if (q.lastError().nativeErrorCode() == QLatin1String("1062")) {
        // Left unfinished by a run that never ended: taken over, once,
        // where this worker takes such items over. An attempt that reached
        // no gateway or terminal, or was passed over, is due again: tried
        // once more.
        QSqlQuery takeOver(database());
        // A declined capture the run selected as due again (see
        // declinedDueSql) is taken as one that is to be tried again.
        takeOver.prepare(QStringLiteral("UPDATE credit_card_settle_tb SET `start`=?, status='STARTED', `end`=NULL "
                                        "WHERE id=? AND ((? AND status='STARTED' AND `start` < ?) OR status='RETRY' "
                                        "OR (? AND status='DECLINED') "
                                        "OR (status IN (") + QLatin1String(kRetriedStatuses)
                         + QStringLiteral(") AND IFNULL(`end`, IFNULL(`start`, '')) < ?))"));
        takeOver.addBindValue(cap_item.getStart());
        takeOver.addBindValue(cap_item.getId());
        takeOver.addBindValue(m_takesOverAbandoned ? 1 : 0);
        takeOver.addBindValue(abandonedBefore());
        takeOver.addBindValue(m_retriesDeclined ? 1 : 0);
        takeOver.addBindValue(ZVUtils::dateToString(ZVClock::now().addMSecs(-kRetryPauseMs)));
        if (!takeOver.exec()) {
            SHandler::logWriteFailure(QStringLiteral("error taking over settle item : "), takeOver);
            return Claim::Failed;
        }
        if (takeOver.numRowsAffected() > 0) {
            qDebug() << "settle item attempted again:" << item_id;
            return Claim::Ours;
        }
        qDebug() << "settle item taken by another run:" << item_id;
        return Claim::Taken;
    }
    // Without its item row the payment would be due again: no attempt.
    SHandler::logWriteFailure(QStringLiteral("error storing settle item : "), q);
    qDebug() << "settle item row not stored, run ended:" << item_id;
    return Claim::Failed;
}

bool SSettleRun::claimed(const QString &item_id, ZVCreditCardSettle &cap_item, bool *goOn)
{
    const Claim claim = startItem(item_id, cap_item);
    *goOn = claim != Claim::Failed;
    return claim == Claim::Ours;
}

// ------------------------------------------------------------------ gateway

Worker::Worker(SHost *server, QObject *parent)
    : SSettleRun(server, QStringLiteral("payment_tb.gateway_kind IN ('PRIVATE', 'GLOBAL')"), parent)
{
    // A capture is claimed for its payment and skipped once captured, so
    // an item a stopped process left is safe to take over.
    m_takesOverAbandoned = true;
    m_retriesDeclined = true;
}

// A capture of a due authorisation on the road of money, through the
// gateway or by the card terminal that took it: claimed for the
// authorisation as a till's capture is (keyed on the authorisation), so
// that captures of one authorisation run one at a time; its amount is fixed
// in the claim when it reads the payment again under it (readUnderClaim).
// Its answer is the settlement item's status: the capture's own once the
// road ran through, SKIPPED when the payment is no longer an approved
// authorisation or a capture of it is at work elsewhere, REFUSED when no
// gateway or terminal was asked (tried again later).
class SSettleRun::Capturing : public SCardRoad
{
public:
    Capturing(SSettleRun &run, const ZVPaymentItem &payment, const QString &action)
        : SCardRoad(run.database(), run.m_server && run.m_server->road() ? run.m_server->road()->storeHolds()
                                                                         : nullptr),
          m_payment(payment), m_action(action)
    {
    }

    // The item row's status the outcome gives, and why (for the log);
    // `ranThrough`: the capture was asked for.
    QString status;
    QString why;
    bool ranThrough = false;

protected:
    ZVItem claimRow() const override
    {
        ZVItem asClaimed(m_payment);
        asClaimed.setValue(QStringLiteral("gateway_action"), m_action);
        // Its amount is fixed when it reads the payment under the claim.
        asClaimed.remove(QStringLiteral("total"));
        return asClaimed;
    }
    QString store() const override { return m_payment.getStore(); }
    QString action() const override { return m_action; }

    // The item's status once the capture was asked for.
    virtual QString askedStatus() const { return QStringLiteral("DONE"); }

    void answer(const Outcome &outcome) override
    {
        switch (outcome.end) {
        case End::Recorded:
            status = askedStatus();
            ranThrough = true;
            return;
        case End::Answered:
            status = m_skipped ? QStringLiteral("SKIPPED") : QStringLiteral("DONE");
            why = outcome.text;
            return;
        case End::InProgress:
            status = QStringLiteral("SKIPPED");
            why = QStringLiteral("a capture of the payment is at work elsewhere");
            return;
        case End::Refused:
        case End::NotSent:
        case End::Failed:
            break;
        }
        status = QStringLiteral("REFUSED");
        why = outcome.step == Step::Claim ? m_action + QStringLiteral(" not claimed") : outcome.text;
    }

    bool skipped(const QString &text)
    {
        m_skipped = true;
        return end(End::Answered, Step::Stored, QXmppStanza::Error::Conflict, text);
    }

    // The payment read again under the claim, the amount the capture takes
    // (its `column`) fixed in the claim: false ends the road (it could not
    // be read, or is no longer an approved authorisation: a till captured,
    // voided or changed it since it was selected).
    bool readOpenAuthorisation(const QString &column)
    {
        if (!readUnderClaim(m_payment, claim(), column, m_db))
            return end(End::Failed, Step::Stored, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("payment not readable"));
        if (!PaymentCharge(m_payment).authorised())
            return skipped(QStringLiteral("no longer an approved authorisation"));
        return true;
    }

    ZVPaymentItem m_payment;

private:
    const QString m_action;
    bool m_skipped = false;
};

// The capture of a due gateway authorisation: a capture made already,
// under this payment or another, is not sent again; the capture goes only
// through an account of the payment's own store. DONE once the gateway
// answered (or a capture made already was found).
class Worker::Capture : public SSettleRun::Capturing
{
public:
    Capture(Worker &worker, const ZVPaymentItem &payment)
        : Capturing(worker, payment, QStringLiteral("CAPTURE")), m_w(worker)
    {
        // The claim taken over looks up its earlier attempt before the call.
        configureCardLibrary(m_w.m_server);
    }

protected:
    bool stored() override
    {
        if (!holdsClaim())
            return true;
        // A write of the payment before this read is captured as written;
        // one after it meets the amount fixed in the claim (see
        // SPaymentHandler::meetsClaims).
        if (!readOpenAuthorisation(QStringLiteral("total")))
            return false;
        m_authorisation = m_payment.getTransactionId();
        // One capture per authorisation: one made already, under this
        // payment's id or another's, is recorded, never sent again.
        ZVItem earlier;
        switch (capturedBefore(m_authorisation, earlier)) {
        case EarlierOperation::None:
            return true;
        case EarlierOperation::Unreadable:
            return end(End::Failed, Step::Stored, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("earlier captures not readable"));
        case EarlierOperation::Approved:
            break;
        }
        const QString id = m_payment.getId();
        const QString under = earlier.value(QStringLiteral("payment_id"));
        if (under.compare(id, Qt::CaseInsensitive) == 0) {
            qDebug() << "settle: capture made before, recorded on its payment:" << id << earlier.getId();
            m_w.recordCapture(id, m_authorisation, earlier.getId(), earlier.getStatus());
        } else {
            qDebug() << "settle: authorisation captured under another payment, not sent:" << id << under;
        }
        return end(End::Answered, Step::Stored);
    }

    bool check() override
    {
        // Only through an account of the payment's own store; a refused
        // capture reaches no gateway and changes no payment.
        m_card.setId(m_authorisation);
        loadRow(m_card, QStringLiteral("credit_card_tb"), m_db);
        QString refusal;
        if (!followUpAllowed(m_card.getId(), m_payment.getStore(), m_db, &refusal)) {
            qDebug() << "settle capture refused:" << m_payment.getId() << m_payment.getStore() << refusal;
            return end(End::Refused, Step::Check, QXmppStanza::Error::Forbidden, refusal);
        }
        return true;
    }

    bool call() override
    {
        m_card.setAmount(gatewayAmount(m_payment.getTotal()));
        m_card.setAction(QStringLiteral("CAPTURE"));
        m_card.setValue(QStringLiteral("payment_id"), m_payment.getId());
        // Nothing of the authorisation's own text goes into the capture's row.
        m_card.setValue(QStringLiteral("ext_info"), QString(QLatin1String("")));
        const QString unsent = captureTransaction(m_card, m_db);
        if (!unsent.isEmpty())
            // No gateway was asked: nothing of the payment changes.
            return end(End::NotSent, Step::Call, unsentCondition(), unsent);
        return true;
    }

    bool earlierCharged(const ZVItem &card) override
    {
        // A capture of this authorisation made by a holder that stopped:
        // recorded, never sent again.
        SEntityRegistry *reg = m_w.m_server ? m_w.m_server->registry() : nullptr;
        SPaymentHandler *ph = reg ? reg->handlerAs<SPaymentHandler>(QStringLiteral("SPayment")) : nullptr;
        ZVItem stored;
        const SPaymentHandler::Recorded recorded =
            ph ? ph->recordEarlier(claim(), card, &stored) : SPaymentHandler::Recorded::Failed;
        if (recorded == SPaymentHandler::Recorded::Failed) {
            claim().leaveForRecorder();
            return end(End::Failed, Step::Record, QXmppStanza::Error::InternalServerError,
                       QStringLiteral("capture made, payment not recorded"));
        }
        if (recorded == SPaymentHandler::Recorded::Written)
            announcePayment(m_w.m_server, stored.getId(), m_db);
        return end(End::Answered, Step::Claim);
    }

    // A declined capture leaves the authorisation open (to be captured
    // again, or voided): the decline is its card row and the item's status.
    QString askedStatus() const override
    {
        return declined() ? QStringLiteral("DECLINED") : QStringLiteral("DONE");
    }

    bool record() override
    {
        if (declined()) {
            qDebug() << "settle: capture declined, the authorisation stays open:" << m_payment.getId()
                     << m_card.getId();
            return true;
        }
        m_w.recordCapture(m_payment.getId(), m_authorisation, m_card.getId(), m_card.getStatus());
        return true;
    }

private:
    bool declined() const { return m_card.getStatus() == QLatin1String("DECLINED"); }

    Worker &m_w;
    QString m_authorisation;
    ZVCreditCardItem m_card;
};

bool Worker::processItem(const QString &item_id, ZVCreditCardSettle &cap_item)
{
    bool goOn = true;
    if (!claimed(item_id, cap_item, &goOn))
        return goOn;
    // From here on the payment is no longer due.
    const QSqlDatabase db = database();
    ZVPaymentItem payment;
    payment.setId(item_id);
    QString status = QStringLiteral("REFUSED");
    QString why = QStringLiteral("payment not readable");
    if (loadRow(payment, QStringLiteral("payment_tb"), db)) {
        Capture capture(*this, payment);
        capture.run();
        status = capture.status;
        why = capture.why;
    }
    if (status != QLatin1String("DONE") || !why.isEmpty())
        qDebug() << "settle capture not sent:" << item_id << payment.getStore() << why;
    finishLogRow(cap_item.getId(), status, true, db);
    cap_item.setStatus(status);
    return true;
}

void Worker::recordCapture(const QString &paymentId, const QString &authorisation, const QString &captureRow,
                           const QString &status)
{
    // Only the columns the capture changes are written, so nothing else of
    // the payment (NULLs included) is touched; and only while the payment
    // still names the authorisation this run captured.
    const QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE payment_tb SET status=?, gateway_status=?, gateway_action='CAPTURE', "
                             "transaction_id=?, server_utc=? WHERE id=? AND transaction_id=? AND ")
              + PaymentCharge::openAuthorisationSql(QStringLiteral("payment_tb")));
    q.addBindValue(status);
    q.addBindValue(status);
    q.addBindValue(captureRow);
    q.addBindValue(ZVClock::now().toMSecsSinceEpoch());
    q.addBindValue(paymentId);
    q.addBindValue(authorisation);
    if (!q.exec()) {
        SHandler::logWriteFailure(QStringLiteral("error updating captured payment : "), q);
        return;
    }
    if (q.numRowsAffected() <= 0) {
        qWarning() << "settle capture recorded, payment no longer names its authorisation:" << paymentId << captureRow;
        return;
    }
    announcePayment(m_server, paymentId, db);
}

void Worker::recordCharged()
{
    if (m_abandoned)
        return;
    SEntityRegistry *reg = m_server ? m_server->registry() : nullptr;
    SPaymentHandler *ph = reg ? reg->handlerAs<SPaymentHandler>(QStringLiteral("SPayment")) : nullptr;
    if (!ph)
        return;
    // The card rows earlier versions left carrying their payment are
    // cleaned, the captures they left without their card mended, and the
    // card accounts they kept in full masked, after the claims are looked
    // at: a claim left by a process that stopped is
    // resolved first.
    // A claim of a store taken just now is looked at again once the holds'
    // margin has passed (see below): the cleaning waits for that look too.
    auto clean = qScopeGuard([this] {
        if (m_abandoned || m_recordAgain)
            return;
        if (!m_carriedCleaned)
            m_carriedCleaned = cleanCarriedPayments();
        if (!m_capturesMended && !m_abandoned)
            m_capturesMended = mendCaptureCards();
        if (!m_accountsMasked && !m_abandoned)
            m_accountsMasked = maskStoredAccounts();
    });
    // The claims whose holder stopped acting (or that were left with their
    // charge not recorded), of the stores this process acts for.
    SStoreHolds *held = m_server->road() ? m_server->road()->storeHolds() : nullptr;
    const QString run = held ? held->run() : QString(QLatin1String(""));
    const qint64 marginMs = held ? held->marginMs() : 0;
    const QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT c.claim_key, c.action, c.store, c.operation FROM card_claim_tb c WHERE ")
              + CardOperationClaim::stoppedCondition(false) + QStringLiteral(" AND ")
              + heldCondition(QStringLiteral("c.store"))
              + QStringLiteral(" ORDER BY c.held_since LIMIT 100"));
    for (const QVariant &v : CardOperationClaim::stoppedValues(run, ZVClock::now().toMSecsSinceEpoch(), marginMs, false))
        q.addBindValue(v);
    bindHeld(q);
    if (!q.exec()) {
        qWarning() << "card operation claims not looked at:" << q.lastError().text();
        return;
    }
    struct Left
    {
        QString key, action, store, operation;
    };
    QList<Left> left;
    while (q.next())
        left << Left{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString()};
    q.finish();
    int written = 0;
    bool busy = false;
    for (const Left &claim : left) {
        if (m_abandoned)
            return;
        // A store no process holds is taken first; one another process
        // took meanwhile is left to it.
        if (!holds(claim.store))
            continue;
        switch (ph->recordCharged(claim.key, claim.action, claim.operation, claim.store)) {
        case SPaymentHandler::Recorded::Written:
            ++written;
            break;
        case SPaymentHandler::Recorded::Busy:
            busy = true;
            break;
        case SPaymentHandler::Recorded::Already:
        case SPaymentHandler::Recorded::Failed:
            break;
        }
    }
    if (written)
        qDebug() << "charged payments recorded by the server:" << written;
    // A claim of a store taken just now is taken over once the holds'
    // margin has passed since: looked at again then, not a minute later.
    if (busy && !m_recordAgain) {
        m_recordAgain = true;
        QTimer::singleShot(int(marginMs) + 500, this, [this] {
            m_recordAgain = false;
            recordCharged();
        });
    }
}

bool Worker::onceForGood(const QString &task, const QString &doneBefore, const std::function<Page()> &page)
{
    const QSqlDatabase db = database();
    bool unknown = false;
    if (ZVAccountTables::taskDone(db, task, &unknown)) {
        qDebug().noquote() << doneBefore;
        return true;
    }
    for (;;) {
        if (m_abandoned)
            return false;
        const Page done = page();
        if (done == Page::Failed)
            return false;
        if (done == Page::Last)
            break;
    }
    // When it could not even be read whether it was done, the next start
    // looks again.
    if (!unknown && !ZVAccountTables::markTaskDone(db, task))
        qWarning().noquote() << "the task" << task << "is not recorded as done; the next start does it again";
    return true;
}

bool Worker::cleanCarriedPayments()
{
    // Card rows an earlier version wrote carried their payment as sent, the
    // card holder's name, address and the card's expiry among it: that text
    // goes. Read without locks, written a few rows at a time, in one pass
    // over the table; once, for good: a process that starts after it was
    // done reads none of the card rows (no row is written so any more).
    const QSqlDatabase db = database();
    const QString carried = QStringLiteral("{\"payment\":%");
    QString after = QLatin1String("");
    int cleaned = 0;
    return onceForGood(QStringLiteral("card rows carry no payment"),
                       QStringLiteral("card rows of earlier versions: none left to clean"), [&] {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id FROM credit_card_tb WHERE id > ? AND ext_info LIKE ? ORDER BY id LIMIT 200"));
        q.addBindValue(after);
        q.addBindValue(carried);
        if (!q.exec()) {
            qWarning() << "card rows carrying their payment not read:" << q.lastError().text();
            return Page::Failed;
        }
        QStringList ids;
        while (q.next())
            ids << q.value(0).toString();
        q.finish();
        if (ids.isEmpty()) {
            qDebug() << "card rows of earlier versions that carried their payment cleaned:" << cleaned;
            return Page::Last;
        }
        after = ids.last();
        QSqlQuery clean(db);
        clean.prepare(QStringLiteral("UPDATE credit_card_tb SET ext_info='' WHERE id IN (%1) AND ext_info LIKE ?")
                          .arg(SEntityHandler::bindMarks(ids.size())));
        for (const QString &id : ids)
            clean.addBindValue(id);
        clean.addBindValue(carried);
        if (!clean.exec()) {
            qWarning() << "card rows carrying their payment not cleaned:" << clean.lastError().text();
            return Page::Failed;
        }
        cleaned += clean.numRowsAffected();
        return Page::More;
    });
}

bool Worker::mendCaptureCards()
{
    // Earlier versions recorded a till's capture (under the authorisation's
    // payment id or another) without its card: its card row and its
    // payment with the card_type and masked_payment_account the capture
    // request sent, empty as a rule, so the reports counted the sale under
    // no card type. Each is given what its authorisation's card row
    // recorded, where it has none: a capture card row the server recorded
    // from the gateway's answer, whose master is an authorisation the
    // server recorded for the same store, and the payment that names that
    // capture card row. A card row or payment a station wrote itself, and
    // one that names a card already, stays as it is.
    // Over the card rows in pages of the primary key (each statement reads
    // a bounded number of rows, whatever the table holds), a page's rows
    // mended in one statement; once, for good.
    const QSqlDatabase db = database();
    const QString server = SCreditCardHandler::recordedByServer(QStringLiteral("cap")) + QStringLiteral(" AND ")
        + SCreditCardHandler::recordedByServer(QStringLiteral("a"));
    auto empty = [](const QString &column) { return QStringLiteral("IFNULL(%1, '')=''").arg(column); };
    auto filled = [&empty](const QString &column, const QString &from) {
        return QStringLiteral("%1=IF(%2, IFNULL(%3, ''), %1)").arg(column, empty(column), from);
    };
    const QString mend = QStringLiteral(
        "UPDATE credit_card_tb cap JOIN credit_card_tb a ON a.id = cap.master_id AND a.store = cap.store "
        "AND a.action = 'AUTH' LEFT JOIN payment_tb p ON p.id = cap.payment_id AND p.transaction_id = cap.id "
        "AND p.store = cap.store SET %1, %2, %3, %4 WHERE cap.id > ? AND cap.id <= ? AND cap.action = 'CAPTURE' "
        "AND %5 AND (%6 OR %7 OR %8 OR %9)")
        .arg(filled(QStringLiteral("cap.card_type"), QStringLiteral("a.card_type")),
             filled(QStringLiteral("cap.masked_payment_account"), QStringLiteral("a.masked_payment_account")),
             filled(QStringLiteral("p.card_type"), QStringLiteral("a.card_type")),
             filled(QStringLiteral("p.masked_payment_account"), QStringLiteral("a.masked_payment_account")), server,
             empty(QStringLiteral("cap.card_type")), empty(QStringLiteral("cap.masked_payment_account")),
             empty(QStringLiteral("p.card_type")), empty(QStringLiteral("p.masked_payment_account")));
    QString after = QLatin1String("");
    int mended = 0;
    return onceForGood(QStringLiteral("captures keep their card"),
                       QStringLiteral("captures of earlier versions: none left without its card"), [&] {
        // The last card row of the page.
        QSqlQuery last(db);
        last.prepare(QStringLiteral("SELECT MAX(id) FROM (SELECT id FROM credit_card_tb WHERE id > ? ORDER BY id "
                                    "LIMIT %1) page")
                         .arg(kMendPageRows));
        last.addBindValue(after);
        if (!last.exec() || !last.next()) {
            qWarning() << "captures without their card not read:" << last.lastError().text();
            return Page::Failed;
        }
        if (last.isNull(0)) {
            qDebug() << "captures of earlier versions given their authorisation's card (rows):" << mended;
            return Page::Last;
        }
        const QString to = last.value(0).toString();
        last.finish();
        QSqlQuery q(db);
        q.prepare(mend);
        q.addBindValue(after);
        q.addBindValue(to);
        if (!q.exec()) {
            qWarning() << "captures without their card not mended:" << q.lastError().text();
            return Page::Failed;
        }
        mended += q.numRowsAffected();
        after = to;
        return Page::More;
    });
}

bool Worker::maskStoredAccounts()
{
    // Earlier versions kept a payment's masked_payment_account as the till
    // sent it, a whole card number among them, and a card row a station
    // wrote likewise: each is given the masked form rows keep now (the one
    // function every write masks with). Over each table in pages of its
    // primary key, each statement reading or writing a bounded number of
    // rows, whatever the table holds; a page's rows that show more than
    // four digits are written in one statement, each only while it still
    // holds what was read (a row written since is masked already). Once, for
    // good.
    const QSqlDatabase db = database();
    static const char *const tables[] = {"payment_tb", "credit_card_tb"};
    const QString column = QStringLiteral("masked_payment_account");
    int table = 0;
    QString after = QLatin1String("");
    int masked = 0;
    return onceForGood(QStringLiteral("card accounts masked"),
                       QStringLiteral("card accounts of earlier versions: none left unmasked"), [&] {
        const QString name = QString::fromLatin1(tables[table]);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id, %1 FROM %2 WHERE id > ? ORDER BY id LIMIT %3")
                      .arg(column, name)
                      .arg(kMaskPageRows));
        q.addBindValue(after);
        if (!q.exec()) {
            qWarning() << "card accounts not read:" << name << q.lastError().text();
            return Page::Failed;
        }
        QVariantList values;
        QStringList ids;
        int read = 0;
        while (q.next()) {
            ++read;
            after = q.value(0).toString();
            const QString stored = q.value(1).toString();
            const QString shown = ZVUtils::maskedCardNumber(stored);
            if (shown == stored)
                continue;
            values << after << stored << shown;
            ids << after;
        }
        q.finish();
        if (!ids.isEmpty()) {
            QStringList cases;
            for (int i = 0; i < ids.size(); ++i)
                cases << QStringLiteral("WHEN id=? AND %1=? THEN ?").arg(column);
            QSqlQuery mask(db);
            mask.prepare(QStringLiteral("UPDATE %1 SET %2=CASE %3 ELSE %2 END WHERE id IN (%4)")
                             .arg(name, column, cases.join(QLatin1Char(' ')), SEntityHandler::bindMarks(ids.size())));
            for (const QVariant &v : qAsConst(values))
                mask.addBindValue(v);
            for (const QString &id : qAsConst(ids))
                mask.addBindValue(id);
            if (!mask.exec()) {
                qWarning() << "card accounts not masked:" << name << mask.lastError().text();
                return Page::Failed;
            }
            masked += mask.numRowsAffected();
        }
        if (read == kMaskPageRows)
            return Page::More;
        after = QLatin1String("");
        if (++table < int(sizeof(tables) / sizeof(tables[0])))
            return Page::More;
        qDebug() << "card accounts of earlier versions masked (rows):" << masked;
        return Page::Last;
    });
}

void announcePayment(SHost *server, const QString &paymentId, const QSqlDatabase &db)
{
    // The stations of the payment's store get it as stored.
    ZVPaymentItem payment;
    payment.setId(paymentId);
    if (!SSettleRun::loadRow(payment, QStringLiteral("payment_tb"), db))
        return;
    SEntityRegistry *reg = server ? server->registry() : nullptr;
    SPaymentHandler *ph = reg ? reg->handlerAs<SPaymentHandler>(QStringLiteral("SPayment")) : nullptr;
    if (!ph)
        return;
    ZVPaymentIq changed;
    changed.setType(QXmppIq::Result);
    changed.setStore(payment.getStore());
    stripCardData(payment);
    maskCardAccount(payment);
    changed.addItem(payment);
    Q_EMIT ph->paymentChanged(changed);
}

// ----------------------------------------------------------------- terminal

PaxPostAuthWorker::PaxPostAuthWorker(SHost *server, int waitMs, QObject *parent)
    : SSettleRun(server, QStringLiteral("payment_tb.gateway_kind='PAX'"), parent), m_waitMs(waitMs > 0 ? waitMs : 60000)
{
    m_waitTimer.setInterval(m_waitMs);
    m_waitTimer.setSingleShot(true);
    // The terminal gets the whole wait: a coarse timer may end it up to a
    // twentieth early.
    m_waitTimer.setTimerType(Qt::PreciseTimer);
    SEntityRegistry *reg = server ? server->registry() : nullptr;
    if (SPaxHandler *pax = reg ? reg->handlerAs<SPaxHandler>(QStringLiteral("SPax")) : nullptr)
        // Direct: the answer is applied on the thread of the request that
        // brought it, not on this worker's (which may be waiting for it).
        connect(pax, &SPaxHandler::resultReceived, this, &PaxPostAuthWorker::handleResponse, Qt::DirectConnection);
}

PaxPostAuthWorker::~PaxPostAuthWorker() = default;

// The post-authorisation of a due terminal payment on the road of money,
// as settlement's capture of a gateway authorisation: the amount the
// terminal is asked for is fixed in the claim, so that a till's write of
// the payment meets it while the terminal is at work; only an
// authorisation still open is asked for; the claim is checked right before
// the terminal is asked, and held until its answer is applied or the wait
// ends. The item's status once asked is the wait's (DONE, TIMEOUT,
// OFFLINE), which the wait wrote itself.
class PaxPostAuthWorker::PostAuth : public SSettleRun::Capturing
{
public:
    PostAuth(PaxPostAuthWorker &worker, const ZVPaymentItem &payment, ZVCreditCardSettle &item)
        : Capturing(worker, payment, QStringLiteral("POSTAUTH")), m_w(worker), m_item(item)
    {
    }

protected:
    QString askedStatus() const override { return m_item.getStatus(); }

    bool stored() override
    {
        if (!holdsClaim())
            return true;
        // The terminal is asked for the payment's amount as stored.
        if (!readOpenAuthorisation(QStringLiteral("amount")))
            return false;
        if (PaymentCharge::spelling(m_payment.getGatewayKind()) != QLatin1String("PAX"))
            return skipped(QStringLiteral("no longer a card terminal's authorisation"));
        return true;
    }

    // A terminal's post-authorisation leaves nothing a look-up could find:
    // a claim taken over goes on (its item is attempted once, see
    // startItem).
    bool earlierCharged(const ZVItem &card) override
    {
        Q_UNUSED(card)
        return end(End::Answered, Step::Claim);
    }

    bool check() override
    {
        m_card.setId(m_payment.getTransactionId());
        loadRow(m_card, QStringLiteral("credit_card_tb"), m_db);
        return true;
    }

    bool call() override
    {
        // Right before the terminal is asked: the claim is still this
        // run's, and its process still holds the store.
        ZVItem asked(m_card);
        asked.setValue(QStringLiteral("amount"), m_payment.getAmount());
        asked.setValue(QStringLiteral("order_id"), m_payment.getOrderId());
        if (!claim().mayCall(asked, GatewayAccount()))
            return end(End::NotSent, Step::Call, QXmppStanza::Error::Conflict,
                       QStringLiteral("card operation claim taken over by another request"));
        m_w.requestPostAuth(m_payment, m_card, m_item);
        return true;
    }

    bool record() override
    {
        // The terminal's answer is applied as it comes (handleResponse),
        // the item row as the wait ended.
        return true;
    }

private:
    PaxPostAuthWorker &m_w;
    ZVCreditCardSettle &m_item;
    ZVCreditCardItem m_card;
};

bool PaxPostAuthWorker::processItem(const QString &item_id, ZVCreditCardSettle &cap_item)
{
    bool goOn = true;
    if (!claimed(item_id, cap_item, &goOn))
        return goOn;
    Q_EMIT itemStarted(item_id);
    const QSqlDatabase db = database();
    ZVPaymentItem payment;
    payment.setId(item_id);
    QString status = QStringLiteral("REFUSED");
    QString why = QStringLiteral("payment not readable");
    if (loadRow(payment, QStringLiteral("payment_tb"), db)) {
        PostAuth post(*this, payment, cap_item);
        post.run();
        // Asked: the wait wrote the item's status.
        if (post.ranThrough)
            return true;
        status = post.status;
        why = post.why;
    }
    qDebug() << "settle post-authorisation not sent:" << item_id << payment.getStore() << why;
    finishLogRow(cap_item.getId(), status, true, db);
    cap_item.setStatus(status);
    return true;
}

bool PaxPostAuthWorker::fromTerminal(const QString &from, const QString &terminal) const
{
    if (terminal.isEmpty())
        return false;
    // A full address names one stream; a bare one any stream of the account.
    if (terminal.contains(QLatin1Char('/')))
        return from == terminal;
    return SStoreAccess::bare(from) == terminal;
}

void PaxPostAuthWorker::requestPostAuth(const ZVPaymentItem &payment, const ZVCreditCardItem &card,
                                        ZVCreditCardSettle &cap_item)
{
    const QString requestId = ZVUtils::uuid();
    QJsonObject data;
    data.insert(QStringLiteral("TenderType"), payment.getMethod());
    data.insert(QStringLiteral("TransType"), QStringLiteral("POSTAUTH"));
    data.insert(QStringLiteral("Amount"), payment.getAmount());
    data.insert(QStringLiteral("ECRRefNum"), QStringLiteral("1"));
    data.insert(QStringLiteral("OrigRefNum"), card.getTransactionId());
    data.insert(QStringLiteral("OrigPaymentId"), payment.getId());
    data.insert(QStringLiteral("CapItemId"), cap_item.getId());
    QJsonObject result;
    result.insert(QStringLiteral("gateway_id"), card.getGatewayId());
    result.insert(QStringLiteral("gateway_mode"), card.getGatewayMode());
    QJsonObject doc;
    doc.insert(QStringLiteral("ID"), requestId);
    doc.insert(QStringLiteral("REQUEST"), QStringLiteral("PAYMENT_REQUEST_RESPONSE"));
    doc.insert(QStringLiteral("DATA"), data);
    doc.insert(QStringLiteral("RESPONSE"), QString(QLatin1String("")));
    doc.insert(QStringLiteral("RECEIPT"), QJsonObject());
    doc.insert(QStringLiteral("RESULT"), result);

    const QString terminal = card.getGatewayId();
    qDebug() << "cc gw id: " << terminal;

    ZVPaxIq iq;
    iq.setId(requestId);
    iq.setType(QXmppIq::Set);
    iq.setTo(terminal);
    iq.setJson(QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Indented)));
    // Handed to the event loop without waiting for it. Sent means, as for
    // a request's own output, that a terminal of this server has a stream;
    // one of another server is left to the library's routing.
    const bool local = m_server && QXmppUtils::jidToDomain(terminal) == m_server->domain();
    const bool delivered = !terminal.isEmpty() && m_server && (!local || m_server->hasStream(terminal));
    if (!delivered) {
        finishLogRow(cap_item.getId(), QStringLiteral("OFFLINE"), false, database());
        cap_item.setStatus(QStringLiteral("OFFLINE"));
        return;
    }
    {
        QMap<QString, QString> asked;
        for (const char *c : kAskedColumns)
            asked.insert(QString::fromLatin1(c), payment.value(QString::fromLatin1(c)));
        QMutexLocker lock(&m_pendingLock);
        m_pending.insert(requestId, Pending{cap_item.getId(), payment.getId(), terminal, asked});
    }
    SHost *server = m_server;
    QMetaObject::invokeMethod(server->object(), [server, iq] { server->sendStanza(iq); }, Qt::QueuedConnection);

    QPointer<PaxPostAuthWorker> self(this);
    QEventLoop loop;
    m_loop = &loop;
    m_waitingFor = payment.getId();
    m_answered = false;
    connect(&m_waitTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    m_waitTimer.start();
    qDebug() << "start local event loop ...";
    loop.exec();
    if (!self)
        return;
    m_loop = nullptr;
    m_waitingFor.clear();
    disconnect(&m_waitTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (m_abandoned) {
        m_waitTimer.stop();
        return;
    }
    if (!m_answered && !m_waitTimer.isActive()) {
        // Only a row still waiting becomes TIMEOUT; one whose answer was
        // applied stays DONE.
        QSqlQuery q(database());
        q.prepare(QStringLiteral("UPDATE credit_card_settle_tb SET status='TIMEOUT' WHERE id=? AND status='STARTED'"));
        q.addBindValue(cap_item.getId());
        if (!q.exec())
            SHandler::logWriteFailure(QStringLiteral("error updating settle log : "), q);
        cap_item.setStatus(QStringLiteral("TIMEOUT"));
        qDebug() << "timeout local event loop ...";
    } else {
        m_waitTimer.stop();
        cap_item.setStatus(QStringLiteral("DONE"));
        qDebug() << "end local event loop ...";
    }
}

void PaxPostAuthWorker::answered(const QString &paymentId)
{
    // Ends this payment's own wait, never another's.
    if (paymentId == m_waitingFor && m_loop) {
        m_answered = true;
        m_loop->quit();
    }
}

void PaxPostAuthWorker::handleResponse(ZVPaxIq iq)
{
    const QSqlDatabase db = database();
    const QJsonObject answer = QJsonDocument::fromJson(iq.json().toUtf8()).object();
    if (answer.value(QStringLiteral("RESPONSE")).toString() != QLatin1String("PROCESS_DONE"))
        return;
    const QJsonObject result = answer.value(QStringLiteral("RESULT")).toObject();
    const QJsonObject data = answer.value(QStringLiteral("DATA")).toObject();
    const QString origPaymentId = jsonText(data, "OrigPaymentId");
    const QString capItemId = jsonText(data, "CapItemId");
    const QString answerId = jsonText(answer, "ID");
    qDebug() << "processing orig payment id: " << origPaymentId;
    qDebug() << "processing orig cap id: " << capItemId;

    // Only the answer to a request sent, from the terminal it went to, for
    // the payment and item it named; and only once.
    Pending pending;
    {
        QMutexLocker lock(&m_pendingLock);
        const auto it = m_pending.constFind(answerId);
        if (it == m_pending.constEnd()) {
            qDebug() << "pax answer for no pending request ignored:" << SHandler::sender(iq);
            return;
        }
        pending = it.value();
    }
    if (!fromTerminal(iq.from(), pending.terminal)) {
        qDebug() << "pax answer from another station refused:" << SHandler::sender(iq);
        return;
    }
    if (pending.paymentId != origPaymentId || pending.capItemId != capItemId) {
        qDebug() << "pax answer for another item ignored";
        return;
    }
    ZVCreditCardSettle logRow;
    logRow.setId(capItemId);
    if (!loadRow(logRow, kLogTable, db) || logRow.getPaymentId() != origPaymentId) {
        qDebug() << "pax answer without its settle row ignored";
        return;
    }
    {
        // Taken once: of two answers that got this far, the first applies.
        QMutexLocker lock(&m_pendingLock);
        if (!m_pending.remove(answerId))
            return;
    }

    ZVPaymentItem payment;
    payment.setId(origPaymentId);
    loadRow(payment, QStringLiteral("payment_tb"), db);
    payment.setMasterId(payment.getId());
    payment.setExtInfo(iq.json());
    const QString authorisationRow = payment.getTransactionId();

    const QJsonValue code = result.value(QStringLiteral("ResultCode"));
    const bool approved = code.isString() && code.toString() == QLatin1String("000000");
    bool stored = false;
    if (approved) {
        payment.setStatus(QStringLiteral("APPROVED"));
        payment.setGatewayAction(jsonText(data, "TransType"));
        payment.setGatewayStatus(QStringLiteral("APPROVED"));
        payment.setTransactionId(answerId);
        payment.setServerUTC(nowMsecs());
        // What the terminal did is recorded on the payment: the capture of
        // the payment as it was asked for, whatever a till wrote after the
        // wait ended (a void, another total); only a payment whose money
        // moved otherwise since (a sale, a capture recorded under its id)
        // keeps that record, and the answer lives in its card row.
        // (A column that was NULL then is left as it is.)
        QString columns;
        QStringList values;
        for (auto it = pending.asked.constBegin(); it != pending.asked.constEnd(); ++it) {
            if (it.value().isEmpty())
                continue;
            payment.setValue(it.key(), it.value());
            columns += it.key() + QStringLiteral("=?, ");
            values << it.value();
        }
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE payment_tb SET ") + columns
                  + QStringLiteral("status=?, gateway_action=?, gateway_status=?, transaction_id=?, master_id=?, "
                                   "ext_info=?, server_utc=? WHERE id=? AND NOT ")
                  + PaymentCharge::movedSql(QStringLiteral("payment_tb")));
        for (const QString &v : values)
            q.addBindValue(v);
        q.addBindValue(payment.getStatus());
        q.addBindValue(payment.getGatewayAction());
        q.addBindValue(payment.getGatewayStatus());
        q.addBindValue(payment.getTransactionId());
        q.addBindValue(payment.getMasterId());
        q.addBindValue(payment.getExtInfo());
        q.addBindValue(ZVClock::now().toMSecsSinceEpoch());
        q.addBindValue(origPaymentId);
        if (!q.exec())
            SHandler::logWriteFailure(QStringLiteral("error updating post-authorised payment : "), q);
        else if (q.numRowsAffected() <= 0)
            qWarning() << "post-authorisation recorded in its card row, the payment records money moved otherwise:"
                       << origPaymentId << answerId;
        else
            stored = true;
    }

    ZVCreditCardItem card;
    cardTransactionFromPax(payment, card);
    stripCardData(card);
    if (card.getId().isEmpty())
        card.setId(ZVUtils::uuid());
    qDebug() << "cc write back item id: " << card.getId();
    card.setMasterId(authorisationRow);
    {
        QSqlQuery q(db);
        q.prepare(SCreditCardHandler::upsert(SCreditCardHandler::kByTerminal));
        SCreditCardHandler::bindCreditCardRow(card, q);
        if (!q.exec()) {
            qDebug() << "write back cc info error ... ";
            qDebug() << payment.getExtInfo();
        }
    }

    // A declined answer leaves the authorisation open: its item says so,
    // and a settle-now that names the payment asks the terminal again.
    finishLogRow(capItemId, approved ? QStringLiteral("DONE") : QStringLiteral("DECLINED"), true, db);
    // What the answer wrote is committed before the wait hears of it: the
    // run ends no sooner than its item reads as done. Not stored, the wait
    // ends as it would without an answer.
    if (!ZVMariaDb::storeRequestWorkNow())
        return;
    QMetaObject::invokeMethod(this, [this, origPaymentId] { answered(origPaymentId); }, Qt::QueuedConnection);
    Q_EMIT itemEnded(origPaymentId);

    // An approved answer: the stations get the payment as stored; the
    // payment was not changed by a declined one, and they get it as the
    // answer left it; one that records money moved otherwise was not
    // changed either, and they hear nothing.
    if (stored) {
        announcePayment(m_server, origPaymentId, db);
        return;
    }
    if (approved)
        return;
    SEntityRegistry *reg = m_server ? m_server->registry() : nullptr;
    if (SPaymentHandler *ph = reg ? reg->handlerAs<SPaymentHandler>(QStringLiteral("SPayment")) : nullptr) {
        ZVPaymentIq changed;
        changed.setType(QXmppIq::Result);
        changed.setStore(payment.getStore());
        stripCardData(payment);
        maskCardAccount(payment);
        changed.addItem(payment);
        Q_EMIT ph->paymentChanged(changed);
    }
}
