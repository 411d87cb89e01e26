#pragma once

#include "server/server.h"

// Stand-in until the server host lands.
class OutOfBandServer : public Server
{
    Q_OBJECT
public:
    explicit OutOfBandServer(QObject *parent = nullptr);
    void init(const QString &databaseName, const QString &user, const QString &password);
};
