#pragma once

#include <QDomElement>
#include <QElapsedTimer>
#include <QObject>
#include <functional>

#include <QXmppClient.h>

class QXmppStream;

// One load client: a QXmppClient whose every incoming stanza goes to a
// callback, with the moment it arrived.
class BenchClient : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const QDomElement &, qint64 nanos)>;

    BenchClient(const QString &user, const QString &domain, const QString &password, quint16 port,
                QObject *parent = nullptr);
    ~BenchClient() override;

    void connectToServer(const QString &mechanism = QStringLiteral("PLAIN"));
    bool isConnected() const { return m_client->isConnected(); }
    bool failed() const { return m_failed; }
    QString jid() const { return m_client->configuration().jid(); }
    QString bareJid() const { return m_user + QLatin1Char('@') + m_domain; }
    void setHandler(Handler h) { m_handler = std::move(h); }
    // Sends raw XML (one stanza).
    void sendXml(const QByteArray &xml);
    QXmppClient *client() const { return m_client; }

    static QElapsedTimer &clock();
    // Every client from here on logs in over STARTTLS (the server's
    // certificate not checked: a bench server's own).
    static void setStartTls(bool on);

Q_SIGNALS:
    void ready();
    void lost();

private:
    friend class BenchRecorder;
    QXmppClient *m_client;
    QXmppStream *m_stream = nullptr;
    QString m_user, m_domain, m_password;
    quint16 m_port;
    Handler m_handler;
    bool m_failed = false;
};

// Spins the event loop until the condition holds or the time runs out.
bool spinUntil(const std::function<bool()> &condition, int timeoutMs);

// Percentile of a list of values (sorted in place).
double percentile(QList<double> &values, double p);
