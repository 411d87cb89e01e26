// What an idle logged-in station costs the server: hundreds of stations
// log in over loopback (on plain sockets of this process, which keep next to
// nothing of their own), send their presence and stay quiet; the heap in use
// (the allocator's own figure for the whole process, where the server runs)
// grows by a bounded amount per station. The figure is the process's, not a
// clock, so it holds on a loaded machine too.
#include <QScopeGuard>
#include <QtTest>

#include "heapinuse.h"
#include "rawclient.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "streams/sstreamguard.h"
#include "testserver.h"

class TestIdleCost : public QObject
{
    Q_OBJECT

private:
    // Logs stations first .. first + count - 1 in, each in one write (header,
    // login, header, bind, presence: the server takes them in order), a
    // group at a time; each then stays quiet.
    bool logIn(TestServer &server, QList<RawClient *> &clients, int first, int count)
    {
        constexpr int kGroup = 100; // below the streams one address may have waiting for login
        for (int g = first; g < first + count; g += kGroup) {
            QList<RawClient *> group;
            for (int i = g; i < qMin(g + kGroup, first + count); ++i) {
                auto *c = new RawClient;
                clients << c;
                group << c;
                const QString user = QStringLiteral("idle%1").arg(i);
                if (!c->connectTo(server.port())
                    || !c->send(RawClient::loginSteps(server.domain(), user, "pw", "till") + "<presence/>"))
                    return false;
            }
            for (RawClient *c : group) {
                if (!c->waitFor("bind-1", 30000))
                    return false;
                c->clearReceived();
                c->dropUnsent();
            }
        }
        return true;
    }

    // The heap once the server has nothing left to do: no request in
    // flight, and two readings a moment apart that agree, once every
    // station has been quiet long enough to give back its socket's read
    // block.
    qint64 settledHeap(TestServer &server, const QList<RawClient *> &clients)
    {
        QTest::qWait(SStreamGuard::kReadBlockIdleMs * 2 + 200);
        qint64 last = -1;
        for (int i = 0; i < 100; ++i) {
            QTest::qWait(100);
            for (RawClient *c : clients) {
                c->readMore(); // presence of others, none expected: kept nowhere
                c->clearReceived();
            }
            if (server.server()->road()->inFlight() != 0)
                continue;
            const qint64 now = heapInUse();
            if (last >= 0 && qAbs(now - last) < 4096)
                return now;
            last = now;
        }
        return heapInUse();
    }

private slots:
    // 300 stations on top of 20: each costs the heap what its stream's
    // objects (the library's, Qt's socket, ours) and its account hold, and
    // no buffer of a size made for traffic.
    void idleStationsCostLittleHeap()
    {
        constexpr int kWarm = 20;
        constexpr int kStations = 300;
        TestServer server;
        QVERIFY(server.isStarted());
        QStringList names;
        for (int i = 0; i < kWarm + kStations; ++i)
            names << QStringLiteral("idle%1").arg(i);
        QVERIFY(server.enrol(QStringLiteral("store"), names));
        QList<RawClient *> clients;
        auto cleanup = qScopeGuard([&] { qDeleteAll(clients); });
        // The first logins make what every later one shares (threads, their
        // database connections and statements, the account caches' tables).
        QVERIFY(logIn(server, clients, 0, kWarm));
        const qint64 before = settledHeap(server, clients);
        QVERIFY(logIn(server, clients, kWarm, kStations));
        // What this process's plain sockets keep: the client objects.
        const qint64 ofClients = qint64(kStations) * qint64(sizeof(RawClient) + 16);
        // About 46 KiB: Qt's write buffer of the socket (a 32 KiB block it
        // keeps once anything was written), Qt's and the library's objects
        // of the connection, ours and the account's. Not the socket's read
        // buffer (16 KiB more) nor what waits to be handed on. On a loaded
        // machine what the last busy moments held is given back late: the
        // heap is read again while it is above the bound, for a while (what
        // idle stations keep stays whatever the wait).
        constexpr qint64 kBound = 52 * 1024;
        qint64 perStation = 0;
        for (int reading = 0; reading < 5; ++reading) {
            const qint64 after = settledHeap(server, clients);
            perStation = (after - before - ofClients) / kStations;
            qInfo("heap in use per idle station: %lld bytes", perStation);
            if (perStation < kBound)
                break;
        }
        QVERIFY2(perStation < kBound, qPrintable(QStringLiteral("%1 bytes per idle station").arg(perStation)));
        // Every station is still served.
        for (RawClient *c : clients)
            QVERIFY(c->send("<iq type='get' id='still-1'><ping xmlns='urn:xmpp:ping'/></iq>"));
        for (RawClient *c : clients)
            QVERIFY(c->waitFor("still-1", 30000));
    }

    // A station that reads again soon (a login's steps, requests a moment
    // apart) finds its socket's read block where it was; once it has been
    // quiet a while the block goes back: right after a round of pings the
    // stations' blocks are in the heap, a little later they are not.
    void readBlocksKeptWhileBusyGivenBackOnceQuiet()
    {
        constexpr int kStations = 100;
        TestServer server;
        QVERIFY(server.isStarted());
        QStringList names;
        for (int i = 0; i < kStations; ++i)
            names << QStringLiteral("idle%1").arg(i);
        QVERIFY(server.enrol(QStringLiteral("store"), names));
        QList<RawClient *> clients;
        auto cleanup = qScopeGuard([&] { qDeleteAll(clients); });
        QVERIFY(logIn(server, clients, 0, kStations));
        settledHeap(server, clients);
        qint64 busy = 0;
        for (int round = 1; round <= 3; ++round) {
            const QByteArray id = "busy-" + QByteArray::number(round);
            for (RawClient *c : clients)
                QVERIFY(c->send("<iq type='get' id='" + id + "'><ping xmlns='urn:xmpp:ping'/></iq>"));
            for (RawClient *c : clients)
                QVERIFY(c->waitFor(id, 30000));
            busy = heapInUse();
        }
        const qint64 quiet = settledHeap(server, clients);
        qInfo("heap in use per station given back once quiet: %lld bytes", (busy - quiet) / kStations);
        // Each block is 16 KiB; half of that a station leaves room for
        // stations whose round ended more than a second before the reading.
        QVERIFY2(busy - quiet > qint64(kStations) * 8 * 1024,
                 qPrintable(QStringLiteral("%1 bytes busy, %2 quiet").arg(busy).arg(quiet)));
        // And each is served as before.
        for (RawClient *c : clients)
            QVERIFY(c->send("<iq type='get' id='again-1'><ping xmlns='urn:xmpp:ping'/></iq>"));
        for (RawClient *c : clients)
            QVERIFY(c->waitFor("again-1", 30000));
    }
};

QTEST_MAIN(TestIdleCost)
#include "tst_idlecost.moc"
