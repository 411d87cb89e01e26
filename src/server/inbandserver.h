#pragma once

#include "server/server.h"

// Stand-in until the server host lands: listens on the configured port.
class InBandServer : public Server
{
    Q_OBJECT
public:
    explicit InBandServer(QObject *parent = nullptr);
    void init(const QString &databaseName, const QString &user, const QString &password);
    void setEnableCreditCardSettle(bool on);
    void setEnableReportGenerator(bool on);

public Q_SLOTS:
    void start(const QString &config);
};
