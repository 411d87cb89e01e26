// Connections that never log in: closed after the login time-out, bounded
// per peer address, and never in the way of a station that logs in.
#include <QDir>
#include <QTcpSocket>
#include <QtTest>

#include <sys/resource.h>

#include "rawclient.h"
#include "rawstream.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
int openFileCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

// Lowers the process's soft open-file limit for the lifetime of the object.
class FileLimit
{
public:
    explicit FileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FileLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};
}

class TestNoLogin : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }

    // A stream that opens and then says nothing, one that sends its header
    // and stops there, one that binds without login, and one whose right
    // DIGEST-MD5 login never sends its last step (its check holds no login
    // place) are all closed once the login time has run out; a station
    // that logged in in time stays.
    void closedAfterLoginTimeout()
    {
        StoreTills stores;
        TestServer *server = stores.start(StoreTills::Plan().setting("login_timeout", 0.8).accounts({"till"}));
        QVERIFY(server);

        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, server->port());
        QVERIFY(silent.waitForConnected(5000));
        RawStream header;
        QVERIFY(header.open(server->port(), server->domain()));
        // A bind without login does not make a stream count as logged in.
        RawStream bound;
        QVERIFY(bound.open(server->port(), server->domain()));
        bound.write(QStringLiteral("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                   "<resource>r</resource></bind></iq>"));
        RawClient unfinished;
        QVERIFY(unfinished.connectTo(server->port()) && unfinished.send(RawClient::header(server->domain()))
                && unfinished.waitFor("</stream:features>"));
        QVERIFY(unfinished.sendDigestResponse("till", "pw", server->domain()));
        TestStation till;
        QVERIFY(till.login("till", server->domain(), "pw", server->port()));

        QVERIFY(waitUntil([&] { return unfinished.closedByPeer(); }, 5000));
        QVERIFY2(!unfinished.received().contains("<success"), unfinished.received().constData());
        QVERIFY(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 5000));
        QVERIFY(waitUntil([&] { return !header.isOpen(); }, 5000));
        QVERIFY(waitUntil([&] { return !bound.isOpen(); }, 5000));
        QVERIFY(!bound.receivedAfter(0).contains("<jid>"));
        QVERIFY(till.isConnected());
        const QDomElement r = till.request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
    }

    // Many connections that open and send nothing, more than the server
    // has file handles for: the oldest without login are closed beyond the
    // bound per address, so the server keeps accepting and a station of the
    // same address still logs in.
    void idleConnectionsDoNotLockOut()
    {
        StoreTills stores;
        TestServer *server =
            stores.start(StoreTills::Plan().setting("streams_without_login_per_address", 16).accounts({"till"}));
        QVERIFY(server);

        const int idle = 110;
        FileLimit limit(rlim_t(openFileCount() + idle + 40));
        QVERIFY(limit.ok());
        QList<QTcpSocket *> sockets;
        for (int i = 0; i < idle; ++i) {
            auto *s = new QTcpSocket(this);
            s->connectToHost(QHostAddress::LocalHost, server->port());
            if (!s->waitForConnected(2000)) {
                delete s;
                break; // out of file handles: the server took them
            }
            sockets << s;
            QCoreApplication::processEvents();
        }
        waitUntil([] { return false; }, 500);

        TestStation till;
        QVERIFY(till.login("till", server->domain(), "pw", server->port()));
        QCOMPARE(sockets.size(), idle);
        int open = 0;
        waitUntil([] { return false; }, 300);
        for (QTcpSocket *s : sockets)
            open += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        QVERIFY2(open <= 16, qPrintable(QString::number(open)));
        QVERIFY(open >= 1);
        qDeleteAll(sockets);
        QVERIFY(till.isConnected());
    }
};

QTEST_GUILESS_MAIN(TestNoLogin)
#include "tst_nologin.moc"
