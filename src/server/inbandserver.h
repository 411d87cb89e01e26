#pragma once

#include "streams/passwordchecker.h"
#include "server/server.h"
#include "frame/szvsearchiq.h"

class SEntityRegistry;

// The server the stations talk to: it owns every entity extension and
// handler, the strict (or, when configured, permissive) password checker,
// and the card-settlement and report-generation switches.
class InBandServer : public Server
{
    Q_OBJECT
    Q_PROPERTY(int creditCardSettleInterval READ creditCardSettleInterval WRITE setCreditCardSettleInterval NOTIFY
                   creditCardSettleIntervalChanged)
    Q_PROPERTY(bool enableCreditCardSettle READ enableCreditCardSettle WRITE setEnableCreditCardSettle NOTIFY
                   enableCreditCardSettleChanged)
    Q_PROPERTY(bool enableReportGenerator READ enableReportGenerator WRITE setEnableReportGenerator NOTIFY
                   enableReportGeneratorChanged)
public:
    explicit InBandServer(QObject *parent = nullptr);
    ~InBandServer() override;

    int creditCardSettleInterval() const { return m_creditCardSettleInterval; }
    void setCreditCardSettleInterval(int v);
    bool enableCreditCardSettle() const { return m_enableCreditCardSettle; }
    // True while the report thread runs and its last answer was "PASS".
    bool enableReportGenerator() const;
    // The entity extensions and handlers, and the services they share.
    SEntityRegistry *registry() const override { return m_registry; }
    // Whether logins are checked against the stored passwords.
    bool usesFreeChecker() const { return m_usesFreeChecker; }

    // A clean stop: no new streams, the requests in progress (on the workers
    // and mails being sent) finish within `waitMs` and are answered (those
    // not begun by then as not stored; those begun as they end, or, once
    // their work has waited for the database as long as it may, with their
    // sessions ended), then the streams close (an answer still being
    // written has kOutputDrainMs more to go), the stores are given up and
    // the database connection closes: that work waits for the database
    // kStopDatabaseMs at most.
    void shutdown(int waitMs);
    static constexpr int kOutputDrainMs = 2000;
    static constexpr int kStopDatabaseMs = 5000;
    // After a shutdown: a thread of the server still runs (a settlement run
    // waiting for a card gateway's answer). The server cannot be let go
    // then: the process ends without it.
    bool threadsLeft() const { return m_runsLeft; }

    // Where the configuration file is: the station database accounts'
    // credentials are kept there. Without one they hold for this run only.
    void setConfigDirectory(const QString &dir) { m_configDirectory = dir; }
    // The start's steps that wait for the database, on any thread (the
    // service runs them off the event loop, so that a stop is obeyed
    // meanwhile): the database of the configuration (setConfig) made or
    // completed, the server's connection opened (and handed to the server's
    // thread), the accounts station-written SQL runs on set up. The next
    // `start` takes what they came to instead of running them itself.
    void prepareDatabase();
    // Why the last start did not serve (empty when it did or has not run).
    QString startError() const { return m_startError; }

Q_SIGNALS:
    void creditCardSettleIntervalChanged(int creditcard_settle_interval);
    void enableCreditCardSettleChanged(bool enable_creditcard_settle);
    void enableReportGeneratorChanged(bool enable_report_generator);

public Q_SLOTS:
    void start(const QString &j_str);
    void init(const QString &database_name, const QString &user, const QString &password);
    void initGold(const QString &database_name, const QString &user, const QString &password);
    void setEnableCreditCardSettle(bool v);
    void setEnableReportGenerator(bool v);
    // The base URL and port of the file store that upload paths point to.
    void httpServer(const QString &baseUrl, int port);

private:
    // Creates, adds and wires the entity extensions and their handlers.
    void createEntities();
    // The database made or completed and the server's connection opened
    // (`m_schemaError` says why not); true when the database answers.
    bool openDatabase(const QString &database_name, const QString &user, const QString &password);

    int m_creditCardSettleInterval = 900000;
    bool m_enableCreditCardSettle = false;
    bool m_enableReportGenerator = false;
    bool m_usesFreeChecker = false;
    bool m_runsLeft = false;
    QString m_configDirectory;
    QString m_startError;
    QString m_schemaError; // the database's tables are incomplete and cannot be completed
    // What prepareDatabase came to, until the start takes it.
    struct Prepared
    {
        bool done = false;
        bool connected = false;
        QString stationError; // the station accounts cannot be set up
    };
    Prepared m_prepared;
    PasswordChecker m_checker;
    FreePasswordChecker m_freeChecker;
    SZVSearchIq m_search;
    SEntityRegistry *m_registry = nullptr;
};
