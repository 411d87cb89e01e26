#include "payments/screditcardsettlehandler.h"

#include <QDebug>
#include <QSqlQuery>
#include <QTimer>
#include <new>

#include "database/zvquerycache.h"
#include "payments/settleworkers.h"
#include "protocol/zvclock.h"
#include "server/inbandserver.h"

const ZVStanzaDesc &ZVCreditCardSettleIq::wire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvcreditcardsettle"), {}, {}};
    return d;
}

SCreditCardSettleHandler::SCreditCardSettleHandler(InBandServer *server, SPersonManager *personManager,
                                                   QObject *parent, const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
    if (!server)
        throw std::bad_alloc();
    connect(server, &Server::databaseConnected, this, &SCreditCardSettleHandler::init);
}

SCreditCardSettleHandler::~SCreditCardSettleHandler()
{
    for (SSettleRun *w : {static_cast<SSettleRun *>(m_worker), static_cast<SSettleRun *>(m_paxWorker)})
        if (w)
            w->abandon();
    delete m_timer;
    delete m_paxTimer;
    delete m_worker;
    delete m_paxWorker;
}

void SCreditCardSettleHandler::init()
{
    const int interval = server()->creditCardSettleInterval();
    if (!m_timer) {
        // One timer and one worker of each kind for the server's lifetime.
        m_timer = new QTimer;
        m_worker = new Worker(server());
        connect(m_worker, &Worker::working, m_timer, &QTimer::stop);
        connect(m_worker, &Worker::done, this, [this] { runEnded(m_timer); });
        connect(m_timer, &QTimer::timeout, m_worker, &Worker::process);

        bool ok = false;
        const int wait = server()->config().setting(QStringLiteral("credit_card_terminal_wait")).toInt(&ok);
        m_paxTimer = new QTimer;
        m_paxWorker = new PaxPostAuthWorker(server(), ok ? wait : 60000);
        connect(m_paxWorker, &PaxPostAuthWorker::working, m_paxTimer, &QTimer::stop);
        connect(m_paxWorker, &PaxPostAuthWorker::done, this, [this] { runEnded(m_paxTimer); });
        connect(m_paxTimer, &QTimer::timeout, m_paxWorker, &PaxPostAuthWorker::process);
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

QStringList SCreditCardSettleHandler::paymentStores(const QStringList &paymentIds, int *missing)
{
    QStringList stores;
    QSqlQuery q = zvPrepared(database(), QStringLiteral("SELECT store FROM payment_tb WHERE id=?"));
    for (const QString &id : paymentIds) {
        q.addBindValue(id);
        if (q.exec() && q.next())
            stores << q.value(0).toString();
        else if (missing)
            ++*missing;
    }
    return stores;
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
    if (!admits(request, paymentStores(payments))) {
        refuse(request, m_desc.wire.ns, storeAccessText());
        return;
    }
    send(reply);
}

void SCreditCardSettleHandler::set(ZVEntityIq &request)
{
    // Access: every named payment must exist and belong to a store of the sender.
    QStringList payments;
    for (const ZVItem &row : request.itemsRef())
        payments << row.value(QStringLiteral("payment_id"));
    int missing = 0;
    if (!admits(request, paymentStores(payments, &missing))) {
        refuse(request, m_desc.wire.ns, storeAccessText());
        return;
    }
    // Enact: the payments are due now.
    ZVEntityIq reply = makeReply(request, true);
    reply.setType(QXmppIq::Result);
    if (missing)
        setFailure(reply, QXmppStanza::Error::ItemNotFound,
             QStringLiteral("settle: %1 payment(s) not found").arg(missing));
    QSqlQuery update = zvPrepared(database(), QStringLiteral("UPDATE payment_tb SET settle_utc=? WHERE id=?"));
    for (const ZVItem &row : request.itemsRef()) {
        update.addBindValue(ZVClock::now().toMSecsSinceEpoch());
        update.addBindValue(row.value(QStringLiteral("payment_id")));
        if (!update.exec())
            writeFailed(row, update, reply);
        reply.addItem(row);
    }
    qDebug() << "server: credit card settle " << reply.id();
    send(reply);
    // Both workers run at once; their timers belong to the event loop.
    QMetaObject::invokeMethod(this, [this] {
        if (m_paxWorker)
            QTimer::singleShot(100, m_paxWorker, &PaxPostAuthWorker::process);
        if (m_worker)
            QTimer::singleShot(100, m_worker, &Worker::process);
    }, Qt::QueuedConnection);
}
