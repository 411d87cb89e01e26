#include "benchclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>

#include <QXmppClientExtension.h>
#include <QXmppConfiguration.h>
#include <QXmppStream.h>

class BenchRecorder : public QXmppClientExtension
{
public:
    explicit BenchRecorder(BenchClient *c) : m_c(c) {}
    bool handleStanza(const QDomElement &stanza) override
    {
        if (!m_c->m_handler)
            return false;
        const QString type = stanza.attribute(QStringLiteral("type"));
        const bool mine = stanza.tagName() == QLatin1String("message") || stanza.tagName() == QLatin1String("presence")
            || (stanza.tagName() == QLatin1String("iq")
                && (stanza.firstChildElement().namespaceURI().startsWith(QLatin1String("urn:xmpp:zv"))
                    || stanza.attribute(QStringLiteral("id")).startsWith(QLatin1String("b-"))));
        if (!mine)
            return false;
        m_c->m_handler(stanza, BenchClient::clock().nsecsElapsed());
        return stanza.tagName() == QLatin1String("iq") && (type == QLatin1String("result") || type == QLatin1String("error")
                                                            || type == QLatin1String("set"));
    }

private:
    BenchClient *m_c;
};

static bool g_startTls = false;

void BenchClient::setStartTls(bool on)
{
    g_startTls = on;
}

QElapsedTimer &BenchClient::clock()
{
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t;
}

BenchClient::BenchClient(const QString &user, const QString &domain, const QString &password, quint16 port,
                         QObject *parent)
    : QObject(parent), m_client(new QXmppClient(this)), m_user(user), m_domain(domain), m_password(password),
      m_port(port)
{
    m_client->insertExtension(0, new BenchRecorder(this));
    connect(m_client, &QXmppClient::connected, this, [this] {
        if (auto *socket = m_client->findChild<QSslSocket *>())
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Q_EMIT ready();
    });
    connect(m_client, &QXmppClient::error, this, [this](QXmppClient::Error) {
        m_failed = true;
        Q_EMIT lost();
    });
}

BenchClient::~BenchClient() = default;

void BenchClient::connectToServer(const QString &mechanism)
{
    QXmppConfiguration config;
    config.setHost(QStringLiteral("127.0.0.1"));
    config.setPort(m_port);
    config.setUser(m_user);
    config.setDomain(m_domain);
    config.setPassword(m_password);
    config.setResource(QStringLiteral("bench"));
    config.setSaslAuthMechanism(mechanism);
    config.setStreamSecurityMode(g_startTls ? QXmppConfiguration::TLSRequired : QXmppConfiguration::TLSDisabled);
    config.setIgnoreSslErrors(g_startTls);
    config.setAutoReconnectionEnabled(false);
    config.setKeepAliveInterval(0);
    config.setKeepAliveTimeout(0);
    m_client->connectToServer(config);
}

void BenchClient::sendXml(const QByteArray &xml)
{
    // The client's stream writes raw data as it is. Kept by this client (a
    // table by address would hand a later client at the same address the
    // stream of a deleted one).
    if (!m_stream)
        m_stream = m_client->findChild<QXmppStream *>();
    if (!m_stream)
        return;
    m_stream->sendData(xml);
    // Out at once, as a till sends its request: the socket would otherwise
    // hold it until this thread's next turn, after whatever else came in.
    if (auto *socket = m_client->findChild<QSslSocket *>())
        socket->flush();
}

bool spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The thread sleeps until something comes in, as a till does; the timer
    // wakes it now and then for conditions that no event of its own changes
    // (a time, a flag of another thread).
    QTimer tick;
    tick.start(5);
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double percentile(QList<double> &values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int idx = qBound(0, int(p * (values.size() - 1) + 0.5), values.size() - 1);
    return values.at(idx);
}
