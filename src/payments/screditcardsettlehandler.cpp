#include "payments/screditcardsettlehandler.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <memory>
#include <new>

#include "database/zvmariadb.h"
#include "payments/paymentcharge.h"
#include "payments/settleworkers.h"
#include "protocol/zvclock.h"
#include "protocol/zvutils.h"
#include "frame/sentityregistry.h"
#include "frame/shost.h"
#include "road/sworkerpool.h"

const ZVStanzaDesc &ZVCreditCardSettleIq::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvcreditcardsettle"), {}, {}};
    return d;
}

SCreditCardSettleHandler::SCreditCardSettleHandler(SHost *server, SPersonManager *personManager,
                                                   QObject *parent, const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
    if (!server)
        throw std::bad_alloc();
    connect(server->registry(), &SEntityRegistry::databaseConnected, this, &SCreditCardSettleHandler::init);
}

SCreditCardSettleHandler::~SCreditCardSettleHandler()
{
    endRuns(-1);
    runsEnded(-1);
    delete m_timer;
    delete m_paxTimer;
    delete m_recordTimer;
    delete m_worker;
    delete m_paxWorker;
    delete m_thread;
    delete m_paxThread;
}

void SCreditCardSettleHandler::endRuns(int ms)
{
    // A run in progress stops at its next step; a terminal wait ends with
    // its thread's event loops. No run waits for the event loop, so the
    // threads end without it.
    for (SSettleRun *w : {static_cast<SSettleRun *>(m_worker), static_cast<SSettleRun *>(m_paxWorker)})
        if (w)
            w->abandon();
    for (QThread *t : {m_thread, m_paxThread})
        if (t)
            t->quit();
    // A run that waits for the database that long has its sessions ended
    // (they are the settlement's alone): it ends a moment later.
    if (ms < 0 || m_late)
        return;
    const QString group = ZVMariaDb::sessionGroup(server()->database());
    if (!group.isEmpty())
        m_late = std::make_unique<ZVMariaDb::SessionsDeadline>(ms, group + QLatin1Char('/') + SSettleRun::kSessionPart,
                                                               QStringLiteral("a settlement run"));
}

bool SCreditCardSettleHandler::runsEnded(int ms)
{
    QElapsedTimer waited;
    waited.start();
    bool ended = true;
    for (QThread *t : {m_thread, m_paxThread}) {
        if (!t)
            continue;
        if (ms < 0)
            t->wait();
        else
            ended = t->wait(ulong(qMax<qint64>(0, ms - waited.elapsed()))) && ended;
    }
    if (!ended)
        qWarning().noquote() << "stopping: a settlement run still waits (for a gateway's answer): it is left to end "
                                "with the process";
    else
        m_late.reset(); // nothing waits any more
    return ended;
}

void SCreditCardSettleHandler::init()
{
    // The server's settlement interval, a property of the in-band server.
    const int interval = server()->object()->property("creditCardSettleInterval").toInt();
    if (!m_timer) {
        // One timer, one worker and one thread of each kind for the
        // server's lifetime. The timers belong to the event loop; a run
        // takes place on its worker's thread.
        auto startOwnThread = [](SSettleRun *worker, const QString &name) {
            auto *thread = new QThread;
            thread->setObjectName(name);
            worker->moveToThread(thread);
            // The connection the thread opened goes with it.
            connect(thread, &QThread::finished, worker, &SSettleRun::releaseDatabase, Qt::DirectConnection);
            thread->start();
            return thread;
        };
        m_timer = new QTimer;
        m_worker = new Worker(server());
        connect(m_worker, &Worker::working, m_timer, &QTimer::stop);
        connect(m_worker, &Worker::done, this, [this] { runEnded(m_timer); });
        connect(m_timer, &QTimer::timeout, m_worker, &Worker::timedRun);
        m_thread = startOwnThread(m_worker, QStringLiteral("settle-gateway"));
        // The recorder of charged sales runs on the same thread, at start
        // and then on its own timer, whether settlement is on or not.
        m_recordTimer = new QTimer;
        m_recordTimer->setInterval(Worker::kRecordEveryMs);
        connect(m_recordTimer, &QTimer::timeout, m_worker, &Worker::recordCharged);
        m_recordTimer->start();
        QMetaObject::invokeMethod(m_worker, &Worker::recordCharged, Qt::QueuedConnection);

        bool ok = false;
        const int wait = server()->config().setting(QStringLiteral("credit_card_terminal_wait")).toInt(&ok);
        m_paxTimer = new QTimer;
        m_paxWorker = new PaxPostAuthWorker(server(), ok ? wait : 60000);
        connect(m_paxWorker, &PaxPostAuthWorker::working, m_paxTimer, &QTimer::stop);
        connect(m_paxWorker, &PaxPostAuthWorker::done, this, [this] { runEnded(m_paxTimer); });
        connect(m_paxTimer, &QTimer::timeout, m_paxWorker, &PaxPostAuthWorker::timedRun);
        m_paxThread = startOwnThread(m_paxWorker, QStringLiteral("settle-terminal"));
    }
    // A later initialisation takes the interval as it stands now.
    for (QTimer *t : {m_timer, m_paxTimer}) {
        const bool active = t->isActive();
        t->setInterval(interval);
        if (active)
            t->start();
    }
}

void SCreditCardSettleHandler::runEnded(QTimer *timer)
{
    // A run started by a settle-now request does not switch settlement on.
    if (m_enabled && timer && !timer->isActive())
        timer->start();
}

bool SCreditCardSettleHandler::start()
{
    m_enabled = true;
    for (SSettleRun *w : {static_cast<SSettleRun *>(m_worker), static_cast<SSettleRun *>(m_paxWorker)})
        if (w)
            w->setTimed(true);
    if (m_timer && !m_timer->isActive() && !m_worker->isBusy())
        m_timer->start();
    if (m_paxTimer && !m_paxTimer->isActive() && !m_paxWorker->isBusy())
        m_paxTimer->start();
    Q_EMIT isRunningChanged(isRunning());
    return true;
}

bool SCreditCardSettleHandler::stop()
{
    m_enabled = false;
    // A timer's run already on its way to the worker does not start either.
    for (SSettleRun *w : {static_cast<SSettleRun *>(m_worker), static_cast<SSettleRun *>(m_paxWorker)})
        if (w)
            w->setTimed(false);
    if (m_timer && m_timer->isActive())
        m_timer->stop();
    if (m_paxTimer && m_paxTimer->isActive())
        m_paxTimer->stop();
    Q_EMIT isRunningChanged(isRunning());
    return true;
}

bool SCreditCardSettleHandler::isRunning()
{
    // Switched on and initialised; during a run its timer rests, but
    // settlement is still on.
    return m_enabled && (m_timer || m_paxTimer);
}

void SCreditCardSettleHandler::handleSettle(QString settler_id, QString store)
{
    Q_UNUSED(settler_id)
    Q_UNUSED(store)
}

bool SCreditCardSettleHandler::paymentStores(const QSqlDatabase &db, const QStringList &paymentIds, bool lock,
                                             QStringList *stores, int *missing, QSqlError *error)
{
    QSqlQuery q(db);
    q.prepare(lock ? QStringLiteral("SELECT store FROM payment_tb WHERE id=? FOR UPDATE")
                   : QStringLiteral("SELECT store FROM payment_tb WHERE id=?"));
    for (const QString &id : paymentIds) {
        q.addBindValue(id);
        if (!q.exec()) {
            // A look-up that failed (or gave up waiting) is no "not found".
            *error = q.lastError();
            return false;
        }
        if (q.next())
            *stores << q.value(0).toString();
        else if (missing)
            ++*missing;
    }
    return true;
}

void SCreditCardSettleHandler::answerFailed(const ZVEntityIq &request, const QString &what,
                                            const QString &databaseError)
{
    const QXmppStanza::Error::Condition condition = statementCondition(databaseError);
    const QString why = condition == QXmppStanza::Error::ResourceConstraint
        ? QStringLiteral("settle: gave up waiting for the database (%1): %2").arg(what, databaseError.trimmed())
        : QStringLiteral("settle: %1 failed: %2").arg(what, databaseError.trimmed());
    refuse(request, m_desc.wire.ns, condition, why);
}

void SCreditCardSettleHandler::get(ZVEntityIq &request)
{
    ZVEntityIq reply = makeReply(request, false);
    loadItemsByIds(request, reply, m_select);
    // Access: an item row belongs to the store of its payment; run rows to nobody.
    QStringList payments;
    for (const ZVItem &row : reply.itemsRef()) {
        const QString payment = row.value(QStringLiteral("payment_id"));
        if (!payment.isEmpty() && payment != QLatin1String("PARENT"))
            payments << payment;
    }
    QStringList stores;
    QSqlError error;
    if (!paymentStores(database(), payments, false, &stores, nullptr, &error)) {
        answerFailed(request, QStringLiteral("payment look-up"), ZVMariaDb::failureText(error));
        return;
    }
    if (!admits(request, stores)) {
        refuseStores(request, m_desc.wire.ns);
        return;
    }
    send(reply);
}

bool SCreditCardSettleHandler::settleNow(const QSqlDatabase &db, const ZVEntityIq &request, ZVEntityIq &reply,
                                         QList<QPair<SSettleRun *, QString>> &runs, Failure *failure)
{
    // Access: every named payment must exist and belong to a store of the sender.
    QStringList payments;
    for (const ZVItem &row : request.itemsRef())
        payments << row.value(QStringLiteral("payment_id"));
    int missing = 0;
    QStringList stores;
    if (!paymentStores(db, payments, true, &stores, &missing, &failure->error)) {
        failure->what = QStringLiteral("payment look-up");
        return false;
    }
    if (!admits(request, stores)) {
        failure->refused = true;
        return false;
    }

    // Enact: the payments are due now.
    if (missing)
        setFailure(reply, QXmppStanza::Error::ItemNotFound,
             QStringLiteral("settle: %1 payment(s) not found").arg(missing));
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE payment_tb SET settle_utc=? WHERE id=?"));
    // A capture that reached no gateway before, was passed over, or was
    // declined (its authorisation still open) is due again at once.
    QSqlQuery again(db);
    again.prepare(QStringLiteral("UPDATE credit_card_settle_tb SET status='RETRY' "
                                 "WHERE payment_id=? AND status IN (") + QLatin1String(SSettleRun::kAskedAgainStatuses)
                  + QStringLiteral(")"));
    // Whether a run it starts will capture the payment: one that the run
    // of either worker selects (see SSettleRun::selectionSql), once the
    // attempts asked again above are to be tried again. Or whether its
    // capture is pending: an attempt at work now, or one a stop left
    // unfinished (at the gateway, maybe) that no run takes over yet (a card
    // terminal's, never): the run passes it over.
    QList<const SSettleRun *> workers;
    QStringList selections;
    for (const SSettleRun *w : {static_cast<SSettleRun *>(m_worker), static_cast<SSettleRun *>(m_paxWorker)}) {
        if (w) {
            workers << w;
            selections << w->selectionSql();
        }
    }
    QSqlQuery due(db);
    due.prepare(QStringLiteral("SELECT MAX(IFNULL(%1, 0)), MAX(IFNULL(%2 AND credit_card_settle_tb.status='STARTED', 0)) "
                               "FROM payment_tb LEFT JOIN credit_card_settle_tb "
                               "ON credit_card_settle_tb.payment_id = payment_tb.id WHERE payment_tb.id=? "
                               "GROUP BY payment_tb.id")
                    .arg(selections.isEmpty() ? QStringLiteral("0") : selections.join(QStringLiteral(" OR ")),
                         PaymentCharge::openAuthorisationSql(QStringLiteral("payment_tb"))));
    int dueCount = 0;
    int pendingCount = 0;
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        const QString id = row.value(QStringLiteral("payment_id"));
        update.addBindValue(ZVClock::now().toMSecsSinceEpoch());
        update.addBindValue(id);
        again.addBindValue(id);
        for (const SSettleRun *w : workers)
            w->bindSelection(due);
        due.addBindValue(id);
        for (QSqlQuery *q : {&update, &again, &due}) {
            if (q->exec())
                continue;
            if (statementCondition(q->lastError().databaseText()) == QXmppStanza::Error::ResourceConstraint) {
                failure->what = QStringLiteral("payment update");
                failure->error = q->lastError();
                return false;
            }
            writeFailed(row, *q, reply);
            break;
        }
        // A payment not found is answered as sent (see `missing`).
        const bool found = due.isActive() && due.next();
        const bool isDue = found && due.value(0).toInt() > 0;
        const bool pending = found && !isDue && due.value(1).toInt() > 0;
        due.finish();
        dueCount += isDue ? 1 : 0;
        pendingCount += pending ? 1 : 0;
        if (found)
            row.setStatus(isDue ? QStringLiteral("DUE") : pending ? QStringLiteral("PENDING") : QStringLiteral("NOT_DUE"));
        reply.addItem(row);
    }
    if (dueCount == 0 && reply.type() != QXmppIq::Error)
        setFailure(reply, QXmppStanza::Error::ItemNotFound,
                   pendingCount == 0
                       ? QStringLiteral("settle: nothing due: no named payment is an authorisation waiting for its capture")
                       : QStringLiteral("settle: nothing due: the capture of %1 named payment(s) is pending (at work, "
                                        "or left unfinished by a stop: its outcome is asked of the gateway before it "
                                        "is tried again)")
                             .arg(pendingCount));

    // The run of each worker, in the settlement log before it starts.
    QSqlQuery log(db);
    log.prepare(QStringLiteral("INSERT INTO credit_card_settle_tb (id, payment_id, status, `start`) "
                               "VALUES (?, 'PARENT', 'STARTED', ?)"));
    for (SSettleRun *w : {static_cast<SSettleRun *>(m_paxWorker), static_cast<SSettleRun *>(m_worker)}) {
        if (!w)
            continue;
        const QString id = ZVUtils::uuid();
        log.addBindValue(id);
        log.addBindValue(SSettleRun::nowText());
        if (!log.exec()) {
            failure->what = QStringLiteral("settlement log");
            failure->error = log.lastError();
            return false;
        }
        runs.append({w, id});
    }
    return true;
}

void SCreditCardSettleHandler::set(ZVEntityIq &request)
{
    // One transaction on the request's own connection: the look-up of the
    // named payments (locked until it ends), the access decision, the
    // payments made due and the rows of the runs asked for. A statement
    // that gives up waiting (for a lock, or the database) undoes all of it,
    // is answered as such, and no run starts; a deadlock is tried again.
    QSqlDatabase db = database();
    ZVEntityIq reply = makeReply(request, true);
    QList<QPair<SSettleRun *, QString>> runs;
    for (int attempt = 1;; ++attempt) {
        reply = makeReply(request, true);
        reply.setType(QXmppIq::Result);
        runs.clear();
        Failure failure;
        if (!db.transaction()) {
            failure.what = QStringLiteral("transaction");
            failure.error = db.lastError();
        } else if (settleNow(db, request, reply, runs, &failure)) {
            if (db.commit())
                break;
            failure.what = QStringLiteral("commit");
            failure.error = db.lastError();
        }
        db.rollback();
        if (failure.refused) {
            refuse(request, m_desc.wire.ns, storeAccessText());
            return;
        }
        if (attempt >= ZVMariaDb::kTries || !ZVMariaDb::isRetriable(failure.error)) {
            answerFailed(request, failure.what, ZVMariaDb::failureText(failure.error));
            return;
        }
        ZVMariaDb::pauseBeforeRetry(attempt);
    }

    qDebug() << "server: credit card settle " << reply.id();
    send(reply);
    // Both workers run at once, after the answer, each on its own thread.
    auto startRuns = [runs] {
        for (const auto &run : runs) {
            SSettleRun *worker = run.first;
            const QString id = run.second;
            QMetaObject::invokeMethod(worker, [worker, id] { worker->askedRun(id); }, Qt::QueuedConnection);
        }
    };
    if (!SWorkerPool::defer(this, startRuns))
        startRuns();
}
