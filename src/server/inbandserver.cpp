#include "server/inbandserver.h"
#include "streams/sstreamguard.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSqlDriver>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostInfo>
#include <QTimer>

#include "database/zvdatabase.h"
#include "database/zvmariadb.h"
#include "stationsql/sqlguard.h"
#include "road/srequestroad.h"
#include "road/sstoreholds.h"
#include "stationsql/stationsql.h"
#include "frame/sentityregistry.h"
#include "messaging/sfile.h"
#include "payments/screditcardsettlehandler.h"

InBandServer::InBandServer(QObject *parent) : Server(parent), m_checker(&loginAccess())
{
    setPasswordChecker(&m_checker);
    // The stores' holder: a process that takes one over ends what this
    // one's sessions still hold.
    noteSessions();
    createEntities();
    Q_EMIT extensionLoaded();
}

InBandServer::~InBandServer()
{
    // The workers run handlers of this server: done before they go.
    stopWorkers();
    close();
    if (m_database.isOpen()) {
        stopRelay();
        road()->releaseStores();
    }
}

void InBandServer::setCreditCardSettleInterval(int v)
{
    if (v == m_creditCardSettleInterval)
        return;
    m_creditCardSettleInterval = v;
    Q_EMIT creditCardSettleIntervalChanged(v);
}

void InBandServer::init(const QString &database_name, const QString &user, const QString &password)
{
    if (openDatabase(database_name, user, password))
        Q_EMIT databaseConnected();
}

bool InBandServer::openDatabase(const QString &database_name, const QString &user, const QString &password)
{
    m_databaseName = database_name;
    m_databaseUser = user;
    m_databasePassword = password;
    // A server never runs on a database without all of its tables.
    m_schemaError = setUpDatabase(database_name, user, password, m_config);
    if (!m_schemaError.isEmpty()) {
        m_startError = m_schemaError;
        return false;
    }
    openConnection(database_name, database_name, m_database, user, password);
    // Its sessions, and those of the threads' connections made like it,
    // end at a stop whose database does not answer.
    ZVMariaDb::setSessionGroup(m_database, run());
    return isReady(user, password);
}

void InBandServer::prepareDatabase()
{
    const QString databaseName = m_config.text(QStringLiteral("database_name"));
    const QString databaseUser = m_config.text(QStringLiteral("database_user"));
    const QString databasePassword = m_config.text(QStringLiteral("database_password"));
    Prepared prepared;
    if (isReady(databaseUser, databasePassword)) {
        prepared.connected = openDatabase(databaseName, databaseUser, databasePassword);
        if (m_schemaError.isEmpty())
            prepared.stationError =
                m_registry->stationSql()->setUp(m_configDirectory, databaseName, databaseUser, databasePassword);
    }
    // The server's own connection is used on the server's thread from now on.
    if (m_database.isValid() && m_database.driver() && m_database.driver()->thread() != thread())
        m_database.driver()->moveToThread(thread());
    prepared.done = true;
    m_prepared = prepared;
}

void InBandServer::initGold(const QString &database_name, const QString &user, const QString &password)
{
    recreateDatabase(database_name, user, password);
}

void InBandServer::start(const QString &j_str)
{
    qDebug() << "inside server: " << ZVConfig::maskedText(j_str);
    const ZVConfig config = ZVConfig::fromText(j_str);
    if (!config.isValid())
        return;
    setConfig(config);
    for (const QString &line : config.warnings())
        qWarning().noquote() << line;
    m_registry->configure(config);
    startWorkers(config.setting(QStringLiteral("request_threads")).toInt());

    const QString domain = config.text(QStringLiteral("server"));
    const QString certificate = config.text(QStringLiteral("certificate"));
    const QString key = config.text(QStringLiteral("key"));
    const int port = config.integer(QStringLiteral("port"));
    const int interval = config.integer(QStringLiteral("credit_card_settle_interval"));

    if (interval >= 1)
        m_creditCardSettleInterval = interval;
    if (config.boolean(QStringLiteral("use_free_checker"))) {
        setPasswordChecker(&m_freeChecker);
        m_usesFreeChecker = true;
        qWarning() << "free passcode checker enabled ...";
    }
    m_startError.clear();
    // The database steps, unless they ran before (off the event loop).
    if (!m_prepared.done) {
        m_schemaError.clear();
        prepareDatabase();
    }
    const Prepared prepared = m_prepared;
    m_prepared = Prepared();
    if (!m_schemaError.isEmpty()) {
        m_startError = m_schemaError;
        qDebug().noquote() << "server not started:" << m_startError;
        return;
    }
    // Station-written SQL never runs unconfined: without its own account
    // and views the server does not serve.
    if (!prepared.stationError.isEmpty()) {
        m_startError = prepared.stationError;
        qDebug().noquote() << "server not started:" << m_startError;
        return;
    }
    if (prepared.connected)
        Q_EMIT databaseConnected();
    if (!certificate.isEmpty() && !key.isEmpty()) {
        setLocalCertificate(certificate);
        setPrivateKey(key);
        if (!config.tlsRequired())
            qWarning() << "tls_required is false: stations may log in without TLS, their passwords in clear";
    } else {
        qWarning() << "no TLS certificate and key configured: passwords cross the network in clear";
    }
    setDomain(domain);
    listenForClients(port);
    if (isListening()) {
        // The stores of the stations that log in are this process's alone.
        QString self = config.setting(QStringLiteral("process_address")).trimmed();
        if (self.isEmpty())
            self = QHostInfo::localHostName() + QLatin1Char(':') + QString::number(port);
        road()->holdStores(self, config.setting(QStringLiteral("store_lease_seconds")).toInt(), run());
        // What goes to a person logged in to another process reaches it there.
        // Its place is the run that holds the stores.
        startRelay(self, config.setting(QStringLiteral("store_lease_seconds")).toInt(), road()->storeHolds()->run());
    }
}


void InBandServer::shutdown(int waitMs)
{
    stopListening();
    // Only the requests in progress are waited for: a station that goes on
    // sending is told the server is stopping, a login that waits (or comes)
    // that it failed for now.
    refuseRequests();
    stopLogins(kStopDatabaseMs);
    if (m_enableCreditCardSettle)
        setEnableCreditCardSettle(false);
    // The settlement's runs end meanwhile: one that waits for the database
    // as long as a step of the stop (see endRuns).
    SCreditCardSettleHandler *settle =
        m_registry ? m_registry->handlerAs<SCreditCardSettleHandler>(QStringLiteral("SCreditCardSettle")) : nullptr;
    if (settle)
        settle->endRuns(kStopDatabaseMs);
    auto pending = [this] { return m_registry ? m_registry->pendingWork() : 0; };
    auto busy = [this, pending] { return requestsInFlight() > 0 || pending() > 0; };
    QElapsedTimer waited;
    waited.start();
    // Once every request is answered, the work left (jobs whose answer is
    // out already, the stations announced gone to their friends) waits for
    // the database kStopDatabaseMs at most: then the sessions are ended,
    // and what is left is left to the place's lease (the other processes
    // tell its streams gone once it lapsed).
    qint64 answered = -1;
    auto wait = [&] {
        while (busy() && waited.elapsed() < waitMs) {
            if (road()->unanswered() > 0) {
                answered = -1;
            } else if (answered < 0) {
                answered = waited.elapsed();
            } else if (waited.elapsed() - answered >= kStopDatabaseMs && !ZVMariaDb::sessionsEnded(run())) {
                qWarning().noquote() << "stopping: every request is answered, and the work left still waits for the "
                                        "database after"
                                     << kStopDatabaseMs / 1000 << "s: this process's database sessions are ended";
                ZVMariaDb::endSessions(run());
            }
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        }
    };
    wait();
    // What the areas do before the streams close (the stations announced
    // gone to their friends, here and on the other processes), on the
    // request threads while they still run.
    if (m_registry)
        m_registry->atStop();
    wait();
    if (busy())
        qWarning() << "stopping with requests still in progress:" << requestsInFlight() << pending();
    {
        // The jobs that run end as they do (each answers what became of
        // its request), for as long as a request's work may wait for the
        // database since the stop began: past that (the database does not
        // answer) their sessions are ended, and each answers that it was
        // not stored, or may have been.
        const ZVMariaDb::SessionsDeadline late(qMax<qint64>(road()->answerBoundMs() - waited.elapsed(), kStopDatabaseMs),
                                               run(), QStringLiteral("a request in progress"));
        stopWorkers();
    }
    // The settlement's runs have ended: one that waits for a card gateway's
    // answer is left to end with the process (its claim tells the next run
    // what to look up).
    if (settle)
        m_runsLeft = !settle->runsEnded(qMax<qint64>(0, kStopDatabaseMs - waited.elapsed())
                                        + SCreditCardSettleHandler::kEndAfterSessionsMs);
    // What the threads did not begin is answered before the streams close.
    road()->answerLeft(QStringLiteral("the server is stopping"));
    close();
    // What the closing streams still had to send goes out: an answer being
    // written in pieces (its stream's end waits behind it) gets a moment
    // more, and is cut off past it.
    QCoreApplication::processEvents();
    QElapsedTimer drained;
    drained.start();
    while (outputWaiting() && drained.elapsed() < kOutputDrainMs) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    SStreamGuard::waitForParses();
    // Its stations are gone: another process may take its stores now, and
    // nothing is passed on to this process any more. A database that does
    // not answer gets a few seconds: then what is left of this is left to
    // the leases (the stores are taken over, the place ends, as after a
    // kill).
    const ZVMariaDb::SessionsDeadline late(kStopDatabaseMs, run(), QStringLiteral("giving up the stores and the relay's place"));
    stopRelay();
    road()->releaseStores();
    m_database.close();
}

void InBandServer::setEnableCreditCardSettle(bool v)
{
    const SEntityRegistry::Task *settle = m_registry ? m_registry->task(QStringLiteral("SCreditCardSettle")) : nullptr;
    if (settle) {
        if (v)
            settle->start();
        else
            settle->stop();
    }
    m_enableCreditCardSettle = settle && settle->isRunning();
    qDebug() << "credit card settler: " << (m_enableCreditCardSettle ? "true" : "false");
    Q_EMIT enableCreditCardSettleChanged(m_enableCreditCardSettle);
}

bool InBandServer::enableReportGenerator() const
{
    const SEntityRegistry::Task *reports = m_registry ? m_registry->task(QStringLiteral("SReport")) : nullptr;
    return reports && reports->isRunning();
}

void InBandServer::setEnableReportGenerator(bool v)
{
    const SEntityRegistry::Task *reports = m_registry ? m_registry->task(QStringLiteral("SReport")) : nullptr;
    if (reports) {
        if (v)
            reports->start();
        else
            reports->stop();
    }
    m_enableReportGenerator = enableReportGenerator();
    qDebug() << "report generator: " << (m_enableReportGenerator ? "true" : "false");
    Q_EMIT enableReportGeneratorChanged(m_enableReportGenerator);
}

void InBandServer::httpServer(const QString &baseUrl, int port)
{
    for (QXmppServerExtension *e : extensions()) {
        if (auto *file = qobject_cast<SFile *>(e)) {
            file->setHttpServer(baseUrl, port);
            return;
        }
    }
}
