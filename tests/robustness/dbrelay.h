#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A relay between a server process and the database, in the test's own
// event loop: cut() drops every connection through it and leaves the new
// ones hanging, as a database node that cannot be reached does; mend()
// forwards again.
class DbRelay : public QObject
{
public:
    bool listen(const QString &host, quint16 port)
    {
        m_host = host;
        m_port = port;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = m_server.nextPendingConnection())
                accept(in);
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_server.serverPort(); }

    void cut()
    {
        m_cut = true;
        for (const QPointer<QTcpSocket> &s : qAsConst(m_open))
            if (s)
                s->abort();
        m_open.clear();
    }
    void mend()
    {
        m_cut = false;
        for (const QPointer<QTcpSocket> &s : qAsConst(m_hanging))
            if (s)
                s->abort();
        m_hanging.clear();
    }

private:
    void accept(QTcpSocket *in)
    {
        in->setParent(this);
        if (m_cut) {
            m_hanging << in;
            return;
        }
        auto *out = new QTcpSocket(this);
        m_open << in << out;
        connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
        connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        connect(in, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
        connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        connect(out, &QTcpSocket::errorOccurred, in, [in](QAbstractSocket::SocketError) { in->abort(); });
        out->connectToHost(m_host, m_port);
    }

    QTcpServer m_server;
    QString m_host;
    quint16 m_port = 0;
    bool m_cut = false;
    QList<QPointer<QTcpSocket>> m_open;
    QList<QPointer<QTcpSocket>> m_hanging;
};
