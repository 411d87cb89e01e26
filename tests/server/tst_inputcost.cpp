// What one connection's input costs everyone else: a stanza or header with
// very many attributes or elements is closed at its count limit, and a large
// request is parsed off the event loop, so another station's pings are
// answered at once meanwhile. What the loop does is judged by what it did in
// a turn (bytes read, stanzas found and handed on) and by where it had a
// stanza parsed; the processor time of its longest turn is the benchmark's
// figure (see benchfigure.h).
#include <QAtomicInt>
#include <QElapsedTimer>
#include <QMutex>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <algorithm>

#include "benchfigure.h"
#include "streams/sstreamguard.h"
#include "streams/turnclock.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
QByteArray header(const QString &domain, const QByteArray &extra = QByteArray())
{
    return "<stream:stream to='" + domain.toUtf8()
        + "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'" + extra + ">";
}

QByteArray attributes(int n)
{
    QByteArray out;
    out.reserve(n * 10);
    for (int i = 0; i < n; ++i)
        out += " a" + QByteArray::number(i) + "='x'";
    return out;
}

// A raw client on a thread of its own (blocking socket calls), so that what
// it sends does not wait for the event loop the server shares with the
// pinging station.
class Sender : public QThread
{
public:
    quint16 port = 0;
    QByteArray opening; // sent first, in one write
    QByteArray ready;   // what the answer to the opening holds
    QByteArray input;   // then this
    QByteArray until;   // read until this comes or the stream closes
    bool expectClose = false; // then wait for the server to close
    QAtomicInt started{0};
    QAtomicInt done{0};

    QByteArray received()
    {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }
    bool closedByServer() const { return m_closed.loadAcquire() != 0; }

protected:
    void run() override
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(5000)) {
            socket.write(opening);
            socket.waitForBytesWritten(5000);
            readUntil(socket, ready, 10000);
            started.storeRelease(1);
            socket.write(input);
            while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
                socket.waitForBytesWritten(1000);
            // (A bound for a hung server only: a request of 50,000 ids on a
            // machine running the suite several times over took over 30 s.)
            readUntil(socket, until, 90000);
            if (expectClose && socket.state() == QAbstractSocket::ConnectedState && socket.waitForDisconnected(5000))
                m_closed.storeRelease(1);
        }
        started.storeRelease(1);
        done.storeRelease(1);
    }

private:
    void readUntil(QTcpSocket &socket, const QByteArray &needle, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            {
                QMutexLocker lock(&m_mutex);
                m_received += socket.readAll();
                if (!needle.isEmpty() && m_received.contains(needle))
                    return;
            }
            if (socket.state() != QAbstractSocket::ConnectedState) {
                m_closed.storeRelease(1);
                QMutexLocker lock(&m_mutex);
                m_received += socket.readAll();
                return;
            }
            socket.waitForReadyRead(50);
        }
    }

    QMutex m_mutex;
    QByteArray m_received;
    QAtomicInt m_closed{0};
};
}

class TestInputCost : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_pinger = nullptr;

    QByteArray login(const QByteArray &user)
    {
        const QString domain = m_server->domain();
        return header(domain) + "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
            + (QByteArray(1, '\0') + user + '\0' + "pw").toBase64() + "</auth>" + header(domain)
            + "<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>raw</resource></bind>"
              "</iq>";
    }

    struct Pings
    {
        QList<qint64> times; // ms
        qint64 slowest() const { return times.isEmpty() ? 0 : *std::max_element(times.begin(), times.end()); }
        int over(qint64 ms) const
        {
            return int(std::count_if(times.begin(), times.end(), [ms](qint64 t) { return t > ms; }));
        }
        QString text() const
        {
            return QStringLiteral("%1 pings, %2 over 100 ms, the slowest %3 ms")
                .arg(times.size())
                .arg(over(100))
                .arg(slowest());
        }
    };

    // Sends the input from a raw client while the other station pings one
    // ping after the other.
    Pings sendWhilePinging(bool loggedIn, const QByteArray &input, const QByteArray &until, bool closed)
    {
        Sender sender;
        sender.port = m_server->port();
        if (loggedIn) {
            sender.opening = login("tilla");
            sender.ready = "id=\"b1\"";
        }
        sender.input = input;
        sender.until = until;
        sender.expectClose = closed;
        sender.start();
        [&] {
            QVERIFY(waitUntil([&] { return sender.started.loadAcquire() != 0; }, 15000));
            QVERIFY2(!loggedIn || sender.received().contains("<jid>tilla@zorvik/raw</jid>"),
                     sender.received().constData());
        }();
        Pings pings;
        QElapsedTimer all;
        all.start();
        // (At least a few pings: an input closed at its limit is dealt with
        // in less time than one ping takes.)
        while ((sender.done.loadAcquire() == 0 || pings.times.size() < 3) && all.elapsed() < 100000
               && !QTest::currentTestFailed()) {
            QElapsedTimer one;
            one.start();
            const QDomElement pong = m_pinger->request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
            [&] { QCOMPARE(pong.attribute("type"), QStringLiteral("result")); }();
            pings.times << one.elapsed();
            waitUntil([] { return false; }, 5);
        }
        waitUntil([&] { return sender.done.loadAcquire() != 0; }, 10000);
        sender.wait(5000);
        const QByteArray received = sender.received();
        [&] {
            QVERIFY2(received.contains(until), received.right(2000).constData());
            QCOMPARE(sender.closedByServer(), closed);
        }();
        qDebug().noquote() << pings.text() << "; input dealt with in" << all.elapsed() << "ms";
        return pings;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        m_server = m_stores.start(StoreTills::Plan().twoStores().logins({{&m_pinger, "tillb"}}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    void pingsAnsweredMeanwhile_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("until");    // what the sender waits for
        QTest::addColumn<bool>("closed");         // closed with policy-violation
        const QString domain = QStringLiteral("zorvik");
        QTest::newRow("header with 20,000 attributes before login")
            << false << header(domain, attributes(20000)) << QByteArray("policy-violation") << true;
        QTest::newRow("header with 30,000 attributes before login")
            << false << header(domain, attributes(30000)) << QByteArray("policy-violation") << true;
        QTest::newRow("stanza with 40,000 attributes after login")
            << true << "<iq type='get' id='g'" + attributes(40000) + "><ping xmlns='urn:xmpp:ping'/></iq>"
            << QByteArray("policy-violation") << true;
        QByteArray ids;
        for (int i = 0; i < 50000; ++i)
            ids += "<item id='m" + QByteArray::number(100000 + i) + "'/>";
        // (A get the frame serves on the read threads: what runs on the
        // event loop is the stream's part alone.)
        QTest::newRow("get naming 50,000 ids")
            << true
            << "<iq type='get' id='big'><query xmlns='urn:xmpp:zvtable' store='storea@zorvik'>" + ids
                + "</query></iq><iq type='get' id='after'><ping xmlns='urn:xmpp:ping'/></iq>"
            << QByteArray("id=\"after\"") << false;
        // Entities with handlers of their own: their gets (and the look-up
        // of each named row's store) run on the request threads too.
        for (const char *ns : {"urn:xmpp:zvmenu", "urn:xmpp:zvcustomer", "urn:xmpp:zvpayment"})
            QTest::newRow(qPrintable(QStringLiteral("%1 get naming 50,000 ids").arg(QLatin1String(ns))))
                << true
                << "<iq type='get' id='big'><query xmlns='" + QByteArray(ns) + "' store='storea@zorvik'>" + ids
                    + "</query></iq><iq type='get' id='after'><ping xmlns='urn:xmpp:ping'/></iq>"
                << QByteArray("id=\"after\"") << false;
        QByteArray many;
        for (int i = 0; i < 70000; ++i)
            many += "<item/>";
        QTest::newRow("stanza with 70,000 elements")
            << true << "<iq type='get' id='g'><query xmlns='urn:xmpp:zvmenu' store='storea@zorvik'>" + many + "</query></iq>"
            << QByteArray("policy-violation") << true;
    }

    void pingsAnsweredMeanwhile()
    {
        QFETCH(bool, loggedIn);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, until);
        QFETCH(bool, closed);
        // Every ping of the other station is answered meanwhile, and each
        // turn of a stream on the event loop reads and hands on no more
        // than a turn may. The ping times are shown, not judged: a machine
        // running the suite holds threads off the processor now and then.
        // A request larger than the loop parses at once is parsed on the
        // parse threads (parsed on the loop, it took a quarter of a second
        // and more, in one turn); what the loop's longest turn cost is the
        // benchmark's figure.
        SStreamGuard::resetSliceFigures();
        const Pings pings = sendWhilePinging(loggedIn, input, until, closed);
        if (QTest::currentTestFailed())
            return;
        const SStreamGuard::SliceFigures f = SStreamGuard::sliceFigures();
        const QString figures = QStringLiteral("%1; the longest turn of a stream %2 us of processor time, %3 bytes, "
                                               "%4 stanzas found and %5 handed on; the largest stanza parsed on "
                                               "the loop %6 bytes, %7 parsed on the parse threads")
                                    .arg(pings.text())
                                    .arg(f.longestCpuUs)
                                    .arg(f.mostBytes)
                                    .arg(f.mostScanned)
                                    .arg(f.mostUnits)
                                    .arg(f.largestParsedOnLoop)
                                    .arg(f.parsedAside);
        qInfo("%s", qPrintable(figures));
        benchFigure(QStringLiteral("input_cost_longest_slice_us"), f.longestCpuUs);
        QVERIFY(!pings.times.isEmpty());
        QVERIFY2(f.mostBytes <= SStreamGuard::kReadSlice, qPrintable(figures));
        QVERIFY2(f.mostScanned <= SStreamGuard::kUnitsPerSlice, qPrintable(figures));
        QVERIFY2(f.mostUnits <= SStreamGuard::kUnitsPerSlice, qPrintable(figures));
        QVERIFY2(f.largestParsedOnLoop <= SStreamGuard::kParseInline, qPrintable(figures));
        if (!closed)
            QVERIFY2(f.parsedAside >= 1, qPrintable(figures));
    }

    // The limits leave real input alone: a header and a row with as many
    // attributes as the limit allows, and a get of thousands of ids.
    void withinTheLimits()
    {
        const QString domain = m_server->domain();
        Sender sender;
        sender.port = m_server->port();
        // The header's own five attributes and as many more as allowed.
        sender.opening = login("tilla").replace(header(domain), header(domain, attributes(60)));
        sender.ready = "id=\"b1\"";
        QByteArray row = "<item id='w1' store='storea@zorvik'" + attributes(62) + "/>";
        QByteArray ids;
        for (int i = 0; i < 5000; ++i)
            ids += "<item id='m" + QByteArray::number(100000 + i) + "'/>";
        sender.input = "<iq type='get' id='row'><query xmlns='urn:xmpp:zvmenu' store='storea@zorvik'>" + row
            + "</query></iq><iq type='get' id='ids'><query xmlns='urn:xmpp:zvtable' store='storea@zorvik'>" + ids
            + "</query></iq><iq type='get' id='after'><ping xmlns='urn:xmpp:ping'/></iq>";
        sender.until = "id=\"after\"";
        sender.start();
        // The server runs on this thread's event loop.
        const bool finished = waitUntil([&] { return sender.done.loadAcquire() != 0; }, 100000) && sender.wait(5000);
        const QByteArray received = sender.received();
        QVERIFY2(finished, received.right(3000).constData());
        QVERIFY2(received.contains("<jid>tilla@zorvik/raw</jid>"), received.constData());
        QVERIFY2(received.contains("id=\"row\""), received.right(2000).constData());
        QVERIFY2(received.contains("id=\"ids\""), received.right(2000).constData());
        QVERIFY2(received.contains("id=\"after\""), received.right(2000).constData());
        QVERIFY(!received.contains("policy-violation"));
        QVERIFY(!sender.closedByServer());
    }

    // One over the attribute limit on the header, and on a row.
    void justOverTheLimits_data()
    {
        QTest::addColumn<bool>("onHeader");
        QTest::newRow("header") << true;
        QTest::newRow("row") << false;
    }
    void justOverTheLimits()
    {
        QFETCH(bool, onHeader);
        const QString domain = m_server->domain();
        Sender sender;
        sender.port = m_server->port();
        if (onHeader) {
            sender.input = header(domain, attributes(61));
        } else {
            sender.opening = login("tilla");
            sender.ready = "id=\"b1\"";
            sender.input = "<iq type='get' id='row'><query xmlns='urn:xmpp:zvmenu' store='storea@zorvik'>"
                           "<item id='w1' store='storea@zorvik'"
                + attributes(63) + "/></query></iq>";
        }
        sender.until = "policy-violation";
        sender.expectClose = true;
        sender.start();
        QVERIFY(waitUntil([&] { return sender.done.loadAcquire() != 0; }, 100000) && sender.wait(5000));
        QVERIFY2(sender.received().contains("policy-violation"), sender.received().constData());
        QVERIFY(sender.closedByServer());
    }
};

QTEST_GUILESS_MAIN(TestInputCost)
#include "tst_inputcost.moc"
