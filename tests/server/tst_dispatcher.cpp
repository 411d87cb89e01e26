// The server process's event loop on epoll: timers, posted events from
// other threads, sockets, and the server road itself with real stations.
#include <QtTest>

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTcpSocket>
#include <QThread>

#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

#include "server/inbandserver.h"
#include "streams/sepolldispatcher.h"
#include "testserver.h"
#include "teststation.h"

class TestDispatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void installed()
    {
        QVERIFY(qobject_cast<SEpollDispatcher *>(QAbstractEventDispatcher::instance()));
    }

    // Single shots in the order of their times, a repeating timer, one
    // stopped from its own slot, one started again from its own slot.
    void timers()
    {
        QStringList order;
        QTimer::singleShot(60, this, [&] { order << "60"; });
        QTimer::singleShot(20, this, [&] { order << "20"; });
        QTimer::singleShot(40, this, [&] { order << "40"; });
        QTimer repeating;
        int ticks = 0;
        connect(&repeating, &QTimer::timeout, this, [&] { ++ticks; });
        repeating.start(10);
        QTimer stopper;
        int stopped = 0;
        connect(&stopper, &QTimer::timeout, this, [&] {
            ++stopped;
            stopper.stop();
        });
        stopper.start(5);
        QTimer again;
        again.setSingleShot(true);
        int restarts = 0;
        connect(&again, &QTimer::timeout, this, [&] {
            if (++restarts < 3)
                again.start(5);
        });
        again.start(5);
        QElapsedTimer t;
        t.start();
        QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"20", "40", "60"}), kAnswerWaitMs);
        QVERIFY(t.elapsed() >= 55);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 4, kAnswerWaitMs);
        QCOMPARE(stopped, 1);
        QTRY_COMPARE_WITH_TIMEOUT(restarts, 3, kAnswerWaitMs);
        QVERIFY(repeating.remainingTime() >= 0 && repeating.remainingTime() <= 10);
        repeating.stop();
        QCOMPARE(repeating.remainingTime(), -1);
    }

    // A zero timer does not starve the rest, and a deleted object's timers go.
    void zeroTimerAndDeletion()
    {
        QTimer zero;
        int zeros = 0;
        connect(&zero, &QTimer::timeout, this, [&] { ++zeros; });
        zero.start(0);
        bool later = false;
        QTimer::singleShot(30, this, [&] { later = true; });
        auto *gone = new QTimer;
        int goneTicks = 0;
        connect(gone, &QTimer::timeout, this, [&] { ++goneTicks; });
        gone->start(5);
        delete gone;
        QTRY_VERIFY_WITH_TIMEOUT(later, kAnswerWaitMs);
        QVERIFY(zeros > 1);
        QCOMPARE(goneTicks, 0);
    }

    // A call posted from another thread wakes the sleeping loop at once.
    void wokenByAnotherThread()
    {
        QEventLoop loop;
        bool woken = false;
        QThread *thread = QThread::create([&] {
            QThread::msleep(50);
            QMetaObject::invokeMethod(&loop, [&] {
                woken = true;
                loop.quit();
            }, Qt::QueuedConnection);
        });
        thread->start();
        // No other timer of ours runs meanwhile: the wake-up ends the wait,
        // or the loop sleeps until this one ends a test that hangs.
        QTimer::singleShot(kAnswerWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(woken);
        thread->wait();
        delete thread;
    }

    // Sockets: connections accepted, data both ways, a closed peer seen.
    void sockets()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> clients;
        for (int i = 0; i < 50; ++i) {
            auto *c = new QTcpSocket(this);
            c->connectToHost(QHostAddress::LocalHost, listener.serverPort());
            clients << c;
        }
        QList<QTcpSocket *> accepted;
        QTRY_VERIFY_WITH_TIMEOUT((accepted += [&] {
                                     QList<QTcpSocket *> l;
                                     while (QTcpSocket *s = listener.nextPendingConnection())
                                         l << s;
                                     return l;
                                 }(),
                                  accepted.size() == 50),
                                 5000);
        for (QTcpSocket *s : accepted)
            connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll().toUpper()); });
        for (int i = 0; i < clients.size(); ++i)
            clients[i]->write(QByteArray("hello ") + QByteArray::number(i));
        for (int i = 0; i < clients.size(); ++i)
            QTRY_COMPARE_WITH_TIMEOUT(clients[i]->peek(100), QByteArray("HELLO ") + QByteArray::number(i), kAnswerWaitMs);
        clients.first()->close();
        QTRY_COMPARE_WITH_TIMEOUT(accepted.first()->state(), QAbstractSocket::UnconnectedState, kAnswerWaitMs);
        qDeleteAll(clients);
    }

    // A notifier switched on and off within one turn (a write flushed at
    // once) reaches epoll as its last state; a handle dropped and closed
    // within the turn, its number taken by a new one, is watched afresh.
    void notifierChangesWithinOneTurn()
    {
        int a[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, a) == 0);
        auto *read = new QSocketNotifier(a[0], QSocketNotifier::Read);
        auto *write = new QSocketNotifier(a[0], QSocketNotifier::Write);
        int writable = 0;
        connect(write, &QSocketNotifier::activated, this, [&] { ++writable; });
        write->setEnabled(false);
        write->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(writable > 0, kAnswerWaitMs);
        write->setEnabled(false);
        write->setEnabled(true);
        write->setEnabled(false);
        const int seen = writable;
        bool later = false;
        QTimer::singleShot(30, this, [&] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, kAnswerWaitMs);
        QCOMPARE(writable, seen);

        // Off and on again, then dropped and closed in the same turn.
        write->setEnabled(true);
        write->setEnabled(false);
        const int number = a[0];
        delete write;
        delete read;
        ::close(a[0]);
        ::close(a[1]);
        int b[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, b) == 0);
        QCOMPARE(b[0], number); // the lowest free number comes back
        QSocketNotifier again(b[0], QSocketNotifier::Read);
        int readable = 0;
        connect(&again, &QSocketNotifier::activated, this, [&] {
            ++readable;
            char c;
            QCOMPARE(::read(b[0], &c, 1), ssize_t(1));
        });
        QCOMPARE(::write(b[1], "x", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(readable, 1, kAnswerWaitMs);
        again.setEnabled(false);
        ::close(b[0]);
        ::close(b[1]);
    }

    // What a turn writes to a connected socket is with the peer when the
    // next turn starts (its posted calls run before it waits), not a turn
    // later; a socket whose peer reads nothing fills up, and all of it
    // still arrives once the peer reads.
    void writesLeaveAtTheTurnsEnd()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QTcpSocket ours;
        ours.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(ours.waitForConnected(5000));
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingConnections(), kAnswerWaitMs);
        // The peer's end is a plain handle: nothing on its side reads but
        // the test.
        QTcpSocket *accepted = listener.nextPendingConnection();
        const int peerFd = ::dup(int(accepted->socketDescriptor()));
        delete accepted;
        QVERIFY(peerFd >= 0);
        auto waiting = [peerFd] {
            char buffer[1 << 16];
            const ssize_t n = ::recv(peerFd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            return n < 0 ? 0 : int(n);
        };

        for (int round = 0; round < 5; ++round) {
            int seenNextTurn = -1;
            qint64 turns = -1;
            bool done = false;
            // A timer's slot writes (a posted call would run in the same
            // round of posted calls as the one it posts).
            QTimer::singleShot(2, this, [&] {
                ours.write(QByteArray(10, 'x'));
                turns = SEpollDispatcher::turnsSoFar();
                QMetaObject::invokeMethod(
                    this,
                    [&] {
                        seenNextTurn = waiting();
                        turns = SEpollDispatcher::turnsSoFar() - turns;
                        done = true;
                    },
                    Qt::QueuedConnection);
            });
            QTRY_VERIFY_WITH_TIMEOUT(done, kAnswerWaitMs);
            QCOMPARE(turns, qint64(1));
            QCOMPARE(seenNextTurn, 10 * (round + 1));
        }

        // Far more than the socket buffers hold, the peer reading none of it.
        const QByteArray block(1 << 20, 'y');
        const int blocks = 16;
        for (int i = 0; i < blocks; ++i)
            ours.write(block);
        QTRY_VERIFY_WITH_TIMEOUT(ours.bytesToWrite() > 0 && waiting() > 0, kAnswerWaitMs);
        bool later = false;
        QTimer::singleShot(50, this, [&] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, kAnswerWaitMs);
        QVERIFY(ours.bytesToWrite() > 0); // held back, not lost
        qint64 received = 0;
        QElapsedTimer t;
        t.start();
        while (received < 50 + qint64(blocks) * block.size() && t.elapsed() < 20000) {
            char buffer[1 << 16];
            const ssize_t n = ::recv(peerFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received += n;
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QCOMPARE(received, 50 + qint64(blocks) * block.size());
        QCOMPARE(ours.bytesToWrite(), qint64(0));
        ::close(peerFd);
    }

    // A plain file is always ready, as poll() finds it, though epoll takes
    // no interest in it.
    void plainFile()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("line\n");
        file.flush();
        QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
        int activated = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            if (++activated == 3)
                notifier.setEnabled(false);
        });
        QTRY_COMPARE_WITH_TIMEOUT(activated, 3, kAnswerWaitMs);
        bool later = false;
        QTimer::singleShot(20, this, [&] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, kAnswerWaitMs);
        QCOMPARE(activated, 3);
    }

    // Costly steps take turns: each of these takes more than a turn's share
    // of throttled work, so a turn runs one; the groups go in turn, one
    // step of each a round, however many one group holds; a plain socket
    // ready at the same time is served in the first turn; a handle closed
    // while its read waits is dropped from the turns.
    void throttledStepsTakeTurns()
    {
        auto burn = [] {
            timespec from, now;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
            do
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            while ((now.tv_sec - from.tv_sec) * 1000000 + (now.tv_nsec - from.tv_nsec) / 1000
                   < SEpollDispatcher::kThrottledTurnUs + 200);
        };
        struct Pair
        {
            QString name;
            int fd[2];
            QSocketNotifier *notifier = nullptr;
        };
        QList<Pair *> pairs;
        QStringList order;
        auto add = [&](const QString &name, const QString &group) {
            auto *p = new Pair{name, {-1, -1}};
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p->fd) != 0)
                return p;
            p->notifier = new QSocketNotifier(p->fd[0], QSocketNotifier::Read);
            connect(p->notifier, &QSocketNotifier::activated, this, [&order, p, group, burn] {
                char c;
                if (::read(p->fd[0], &c, 1) != 1)
                    return;
                order << p->name;
                if (!group.isEmpty())
                    burn();
            });
            if (!group.isEmpty())
                SEpollDispatcher::throttleReads(p->fd[0], group);
            pairs << p;
            return p;
        };
        Pair *a1 = add("a1", "A");
        Pair *a2 = add("a2", "A");
        Pair *a3 = add("a3", "A");
        Pair *a4 = add("a4", "A");
        Pair *b1 = add("b1", "B");
        Pair *plain = add("plain", QString());
        for (Pair *p : pairs)
            QVERIFY(p->notifier);
        // a1's step closes a2, whose read waits by then.
        connect(a1->notifier, &QSocketNotifier::activated, this, [a2] {
            SEpollDispatcher::unthrottleReads(a2->fd[0]);
            delete a2->notifier;
            a2->notifier = nullptr;
            ::close(a2->fd[0]);
            a2->fd[0] = -1;
        });
        SEpollDispatcher::resetTurnFigures();
        for (Pair *p : {a1, a2, a3, a4, b1, plain})
            QCOMPARE(::write(p->fd[1], "x", 1), ssize_t(1));
        QVERIFY(SEpollDispatcher::runThrottled(this, QStringLiteral("C"), [&] {
            order << "c1";
            burn();
        }));
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 6, kAnswerWaitMs);
        bool later = false;
        QTimer::singleShot(30, this, [&] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, kAnswerWaitMs);
        const SEpollDispatcher::TurnFigures f = SEpollDispatcher::turnFigures();
        qInfo("%s", qPrintable(order.join(' ')));
        QCOMPARE(order.size(), 6); // a2 never
        QCOMPARE(order.first(), QStringLiteral("plain"));
        QVERIFY(!order.contains("a2"));
        // One step of each group a round: b1 and c1 within the first round.
        QVERIFY2(order.indexOf("b1") <= 3 && order.indexOf("c1") <= 3, qPrintable(order.join(' ')));
        QVERIFY2(order.indexOf("a1") < order.indexOf("a3") && order.indexOf("a3") < order.indexOf("a4"),
                 qPrintable(order.join(' ')));
        QCOMPARE(f.throttledSteps, qint64(5));
        QCOMPARE(f.mostThrottledSteps, 1);
        for (Pair *p : pairs) {
            delete p->notifier;
            if (p->fd[0] >= 0)
                ::close(p->fd[0]);
            ::close(p->fd[1]);
            SEpollDispatcher::unthrottleReads(p->fd[0]);
            delete p;
        }
    }

    // The server on this loop: stations log in, ask and get pushes.
    void serverRoad()
    {
        QVERIFY(TestDatabase::available());
        TestServer server;
        QVERIFY(server.isStarted());
        QVERIFY(server.enrol("store", {"till", "kitchen"}));
        TestStation *till = server.loggedIn("till");
        TestStation *kitchen = server.loggedIn("kitchen");
        QVERIFY(till && kitchen);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(till->request("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>").attribute("type"),
                     QStringLiteral("result"));
        const QDomElement set = till->request(
            "<iq type='set'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>"
            "<item id='m1' kind='MENU' rows='x' store='store@zorvik'/></query></iq>");
        QCOMPARE(set.attribute("type"), QStringLiteral("result"));
        QVERIFY(!kitchen->waitFor([](const QDomElement &e) {
                             return zvstanza::query(e).namespaceURI() == QLatin1String("urn:xmpp:zvmenurows");
                         }).isNull());
        delete kitchen;
        delete till;
    }
};

int main(int argc, char **argv)
{
    QCoreApplication::setEventDispatcher(new SEpollDispatcher);
    QCoreApplication app(argc, argv);
    TestDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dispatcher.moc"
