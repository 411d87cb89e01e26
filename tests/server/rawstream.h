#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

#include "rawclient.h"
#include "teststation.h"

// A bare XMPP client stream on a TCP socket: opens the stream, reads the
// features and sends raw stanzas (a login too, written by the test). The
// server's pings of a logged-in stream are answered and set aside (see
// ServerPings).
class RawStream
{
public:
    bool open(quint16 port, const QString &domain, int timeoutMs = kAnswerWaitMs,
              const QString &declaration = QStringLiteral("<?xml version='1.0'?>"))
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(timeoutMs))
            return false;
        write(declaration
              + QStringLiteral("<stream:stream to='%1' xmlns='jabber:client' "
                               "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
                    .arg(domain));
        if (!waitUntil(
                [&] {
                    m_received += readAll();
                    return m_received.contains("</stream:features>") || m_received.contains("<stream:features/>");
                },
                timeoutMs))
            return false;
        m_features = m_received;
        m_received.clear();
        return true;
    }

    void write(const QString &xml)
    {
        m_socket.write(xml.toUtf8());
        m_socket.flush();
    }

    bool waitFor(const QByteArray &needle, int timeoutMs = kAnswerWaitMs)
    {
        return waitUntil(
            [&] {
                m_received += readAll();
                return m_received.contains(needle);
            },
            timeoutMs);
    }

    // Everything received after the features, once `ms` have passed.
    QByteArray receivedAfter(int ms)
    {
        waitUntil([] { return false; }, ms);
        m_received += readAll();
        return m_received;
    }

    QByteArray features() const { return m_features; }
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    QByteArray readAll()
    {
        QByteArray answers;
        const QByteArray got = m_pings.setAside(m_socket.readAll(), &answers);
        if (!answers.isEmpty())
            write(QString::fromUtf8(answers));
        return got;
    }

    QTcpSocket m_socket;
    ServerPings m_pings;
    QByteArray m_features;
    QByteArray m_received;
};
