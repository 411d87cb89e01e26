#pragma once

#include <QSslSocket>
#include <QtTest>

#include <QXmppOutgoingClient.h>

#include "teststation.h"

// Raw bytes on a logged-in station's own stream, bypassing the client's
// serialiser: for input a well-behaved client would never produce.
inline bool sendRaw(TestStation *station, const QByteArray &bytes)
{
    auto *stream = station->client()->findChild<QXmppOutgoingClient *>();
    auto *socket = station->client()->findChild<QSslSocket *>();
    if (!stream || !socket)
        return false;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const bool ok = stream->sendData(bytes);
    socket->flush();
    return ok;
}

// Waits until the station's stream is gone (closed by the server).
inline bool waitDisconnected(TestStation *station, int timeoutMs = kAnswerWaitMs)
{
    return waitUntil([&] { return !station->isConnected(); }, timeoutMs);
}

inline QDomElement firstQuery(const QDomElement &iq) { return iq.firstChildElement(QStringLiteral("query")); }
