/*
 * Runs the in-band server, and on request the out-of-band one, inside the test process on a
 * database of its own. The constructor repeats startOnce(), with stopServers() clearing up after
 * each failure, and a caller has to ask isStarted() for the result. Each try picks a new port and
 * builds one configuration text that both servers read. The remaining methods write accounts,
 * stores and stations straight into the tables, completing names through jid(), or log stations in
 * over the chosen port.
 */
#include "testserver.h"
#include "serverconfig.h"
#include "teststation.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QVariant>

#include "server/inbandserver.h"
#include "server/outofbandserver.h"

TestServer::TestServer() : TestServer(Options()) {}

// m_db(false) only picks a name; no database is created at this point.
TestServer::TestServer(const Options &options) : m_options(options), m_db(false)
{
    // Another process can take the port between the probe and the server's own listen, so a failed
    // start is tried again with a new port, eight times at most.
    for (int attempt = 0; attempt < 8 && !m_started; ++attempt) {
        m_started = startOnce();
        // Runs after the last failure too, so no half-started server is left behind.
        if (!m_started)
            stopServers();
    }
}

TestServer::~TestServer()
{
    // The body runs before the members are destroyed, so the servers are gone when m_db drops the
    // database.
    stopServers();
}

namespace {
// The first port the kernel hands out on its own (to outgoing connections
// and to a bind on port 0); 32768 when it cannot be read.
int firstEphemeralPort()
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!f.open(QIODevice::ReadOnly))
        return 32768;
    // The file holds two numbers split by white space: "32768 60999" gives 32768. Text that is no
    // number gives 0 and so the default below.
    const int first = QString::fromLatin1(f.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt();
    // Insisting on more than 2048 leaves at least 1025 ports between the floor of 1024 and the
    // ceiling.
    return first > 2048 ? first : 32768;
}
}

quint16 TestServer::freePort(int consecutive)
{
    // Below the kernel's own range: a port picked there can be given to any
    // outgoing connection (of the many stations and database sessions of
    // the tests running beside this one) before the server listens on it.
    static const int ceiling = firstEphemeralPort();
    // With a ceiling of 32768 the floor is 16768. For two ports the random offset runs from 0 to
    // 15997, so the pair ends at 32766 at the highest and stays below the ceiling.
    const int floor = qMax(1024, ceiling - 16000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = floor + int(QRandomGenerator::global()->bounded(ceiling - floor - consecutive));
        bool all = true;
        QList<QTcpServer *> probes;
        for (int i = 0; i < consecutive && all; ++i) {
            // Both the loopback and the any address are tried, since a port may be taken on just
            // one of them.
            for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::Any)}) {
                auto *s = new QTcpServer;
                // Listed before it listens, so qDeleteAll() also removes a probe that failed.
                probes << s;
                if (!s->listen(address, quint16(port + i))) {
                    all = false;
                    break;
                }
                // Closed at once, or this probe would itself block the next address on the same
                // port.
                s->close();
            }
        }
        qDeleteAll(probes);
        if (all)
            return quint16(port);
    }
    // Zero tells startOnce() that 200 picks found no free run, which counts as a failed try.
    return 0;
}

bool TestServer::startOnce()
{
    // The out-of-band server listens on the port after the in-band one, so both must be free
    // together.
    m_port = freePort(m_options.outOfBand ? 2 : 1);
    if (m_port == 0)
        return false;

    QJsonObject config = serverconfig::database(m_db.name(), m_port, m_options.domain);
    config.insert(QStringLiteral("enable_credit_card_settle"), false);
    config.insert(QStringLiteral("enable_report_generation"), false);
    config.insert(QStringLiteral("certificate"), QString());
    config.insert(QStringLiteral("key"), QString());
    config.insert(QStringLiteral("credit_card_settle_interval"), 900000);
    config.insert(QStringLiteral("enable_out_of_band_server"), m_options.outOfBand);
    config.insert(QStringLiteral("use_free_checker"), m_options.freeChecker);
    // One process: its hold on its stores matters only against its own
    // renewals, which a busy machine's database may hold up past the usual
    // 30 s (its stations were closed mid-test); a test of the lease sets
    // its own.
    config.insert(QStringLiteral("store_lease_seconds"), 300);
    // Applied last, so a test's own keys replace the values set above, the lease included.
    for (auto it = m_options.extra.constBegin(); it != m_options.extra.constEnd(); ++it)
        config.insert(it.key(), it.value());
    m_configText = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));

    // The same steps as the service's start-up.
    QString status;
    m_server = new InBandServer;
    // The lambda writes to a local variable and keeps only the latest text, so the start counts
    // only if STARTED is the last status sent before the check.
    QObject::connect(m_server, &Server::serverStatus, [&status](const QString &s) { status = s; });
    m_server->setConfig(ZVConfig::fromText(m_configText));
    m_server->init(m_db.name(), TestDatabase::userText(), TestDatabase::password());
    m_server->start(m_configText);
    m_server->setEnableCreditCardSettle(false);
    m_server->setEnableReportGenerator(false);
    // Needed before `status` goes out of scope, since a later signal would write to a dead
    // variable.
    QObject::disconnect(m_server, &Server::serverStatus, nullptr, nullptr);
    if (status != QLatin1String("STARTED"))
        return false;

    if (m_options.outOfBand) {
        QString oobStatus;
        m_outOfBand = new OutOfBandServer;
        QObject::connect(m_outOfBand, &Server::serverStatus, [&oobStatus](const QString &s) { oobStatus = s; });
        m_outOfBand->setConfig(ZVConfig::fromText(m_configText));
        m_outOfBand->setDomain(m_options.domain);
        m_outOfBand->init(m_db.name(), TestDatabase::userText(), TestDatabase::password());
        // Kept as text because stopServers() needs it after the server object has been deleted.
        m_outOfBandConnection = m_outOfBand->database().connectionName();
        m_outOfBand->listenForClients(int(m_port) + 1);
        QObject::disconnect(m_outOfBand, &Server::serverStatus, nullptr, nullptr);
        // Returning here leaves both servers allocated; the constructor's stopServers() deletes
        // them.
        if (oobStatus != QLatin1String("STARTED"))
            return false;
    }
    return true;
}

void TestServer::stopServers()
{
    delete m_outOfBand;
    m_outOfBand = nullptr;
    delete m_server;
    m_server = nullptr;
    // The servers' connections go with them, so the database can be dropped.
    for (const QString &name : {m_db.name(), m_outOfBandConnection}) {
        // The out-of-band name is empty when that server was not made. removeDatabase() wants no
        // user of the connection left, which is why both servers are deleted first.
        if (!name.isEmpty() && QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
    }
    m_outOfBandConnection.clear();
}

QString TestServer::jid(const QString &user) const
{
    // With domain "d", "t1" becomes "t1@d", while a name that already has an @ is returned
    // unchanged.
    return user.contains(QLatin1Char('@')) ? user : user + QLatin1Char('@') + m_options.domain;
}

bool TestServer::enrol(const QString &store, const QStringList &stations)
{
    // The account is made only when user_tb has no row for it, so a store can be enrolled again
    // with further stations. No store_tb row is written here.
    if (m_db.count(QStringLiteral("user_tb"), QStringLiteral("gid=?"), {jid(store)}) == 0
        && !createAccount(store, QStringLiteral("pw")))
        return false;
    // Stops at the first failure and keeps the rows already written.
    for (const QString &st : stations) {
        if (!createAccount(st, QStringLiteral("pw")))
            return false;
        if (!m_db.exec(QStringLiteral("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')"),
                       {jid(store), jid(st)}))
            return false;
        // As when the station registers itself: a tie it agreed to.
        if (!m_db.exec(QStringLiteral("INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)"),
                       {jid(st), jid(store), jid(st)}))
            return false;
    }
    return true;
}

bool TestServer::twoStores()
{
    // storea gets tilla and empa, storeb gets tillb and empb; nobody and op stay accounts without
    // a tie to either store.
    for (const char *u : {"storea", "storeb", "tilla", "tillb", "nobody", "op", "empa", "empb"})
        if (!createAccount(QString::fromLatin1(u), QStringLiteral("pw")))
            return false;
    const QString a = jid(QStringLiteral("storea")), b = jid(QStringLiteral("storeb"));
    // Each store is its own owner, hence a and b twice. The && chain skips the later inserts once
    // one has failed.
    return m_db.exec(QStringLiteral("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')"),
                     {a, a, b, b})
        && m_db.exec(QStringLiteral("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), "
                                    "(?, ?, 'CONNECT')"),
                     {a, jid(QStringLiteral("tilla")), b, jid(QStringLiteral("tillb"))})
        && m_db.exec(QStringLiteral("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), "
                                    "(?, ?, 'ACTIVE')"),
                     {a, jid(QStringLiteral("empa")), b, jid(QStringLiteral("empb"))})
        // Ties the stations and employees agreed to (each wrote its own).
        && m_db.exec(QStringLiteral("INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES "
                                    "(?, ?, ?), (?, ?, ?), (?, ?, ?), (?, ?, ?)"),
                     {jid(QStringLiteral("tilla")), a, jid(QStringLiteral("tilla")), jid(QStringLiteral("tillb")), b,
                      jid(QStringLiteral("tillb")), jid(QStringLiteral("empa")), a, jid(QStringLiteral("empa")),
                      jid(QStringLiteral("empb")), b, jid(QStringLiteral("empb"))});
}

TestStation *TestServer::loggedIn(const QString &user, QObject *parent)
{
    // Without a parent the station belongs to the caller, who has to delete it; StoreTills does so
    // through m_stations.
    auto *station = new TestStation(parent);
    if (station->login(user, domain(), QStringLiteral("pw"), port()))
        return station;
    delete station;
    return nullptr;
}

bool TestServer::createAccount(const QString &user, const QString &password)
{
    // A running server's own key is used so that it can decrypt the stored password at login;
    // before there is a server, the configuration's default stands in.
    const QString key = m_server ? m_server->passwordKey() : ZVConfig().setting(QStringLiteral("password_key"));
    // The row then names no password at all, and the column takes its default.
    if (password.isEmpty())
        return m_db.exec(QStringLiteral("INSERT INTO user_tb (gid) VALUES (?)"), {jid(user)});
    return m_db.exec(QStringLiteral("INSERT INTO user_tb (gid, password) VALUES (?, AES_ENCRYPT(?, ?))"),
                     {jid(user), password, key});
}

// The caller owns `second`: stopServers() does not touch it, and its start is not checked here.
// The database comes from `config`, so it can be the one this server uses.
void TestServer::startBeside(InBandServer &second, const QJsonObject &config, const QString &dir)
{
    const QString text = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
    second.setConfig(ZVConfig::fromText(text));
    // Set before init() and start(), so the directory is in place when the server comes up.
    second.setConfigDirectory(dir);
    second.init(config.value("database_name").toString(), config.value("database_user").toString(),
                config.value("database_password").toString());
    second.start(text);
}
