// Memory comes back after the work ends: the request threads build large
// answers (many rows read, their stanza written) and free them again; what
// they freed goes back to the system once they are done, instead of staying
// with each thread's heap for good. Judged by the process's own resident
// memory (the server runs in this process) after the last request ended.
#include <QScopeGuard>
#include <QtTest>

#include "rawclient.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "testserver.h"
#include "teststation.h"

class TestMemoryAfterWork : public QObject
{
    Q_OBJECT

private slots:
    // Sixteen stations read a store's 2,500 menu rows of 4 KB each at once
    // (about 10 MB an answer), three rounds. Once the last answer is out,
    // the server holds about what it held before the first round: neither
    // the rows read (which the database client keeps with a statement read
    // to its end, until it runs again) nor what the threads freed.
    void largeAnswersGiveTheirMemoryBack()
    {
        // Room for a whole answer that a busy machine reads slowly.
        TestServer::Options o;
        o.extra.insert(QStringLiteral("output_buffer_limit"), 64 * 1024 * 1024);
        TestServer server(o);
        QVERIFY(server.isStarted());
        QStringList stations;
        for (int i = 0; i < 16; ++i)
            stations << QStringLiteral("reader%1").arg(i);
        QVERIFY(server.enrol("store", stations));
        constexpr int kRows = 2500;
        QVERIFY(server.database().exec(
            QStringLiteral("INSERT INTO menurows_tb (id, kind, `rows`, store, status) SELECT CONCAT('n', seq), 'MENU', "
                           "REPEAT(CONCAT('row ', seq, ' '), 400), 'store@zorvik', 'ACTIVE' FROM seq_1_to_%1")
                .arg(kRows)));
        auto get = [](int first, int count) {
            QByteArray xml = "<iq type='get' id='big'><query xmlns='urn:xmpp:zvmenurows' store='store@zorvik'>";
            for (int i = first; i < first + count; ++i)
                xml += "<item id='n" + QByteArray::number(i) + "' kind='MENU'/>";
            return xml + "</query></iq>";
        };
        QList<RawClient *> clients;
        auto cleanup = qScopeGuard([&] { qDeleteAll(clients); });
        for (const QString &s : stations) {
            auto *c = new RawClient;
            clients << c;
            QVERIFY(c->login(server.port(), s, server.domain()));
        }
        SRequestRoad *road = server.server()->road();
        // Every station sends the get and reads its whole answer (keeping
        // only its end, so that this process holds little of it).
        auto round = [&](const QByteArray &request) {
            QVector<bool> done(clients.size(), false);
            QVector<QByteArray> tails(clients.size());
            for (RawClient *c : clients) {
                c->clearReceived();
                c->send(request);
            }
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 120000) {
                bool all = true;
                for (int i = 0; i < clients.size(); ++i) {
                    RawClient *c = clients[i];
                    c->writeMore();
                    c->readMore();
                    const QByteArray seen = tails[i] + c->received();
                    c->clearReceived();
                    if (seen.contains("</query></iq>"))
                        done[i] = true;
                    tails[i] = seen.right(64);
                    all = all && done[i];
                }
                if (all && road->inFlight() == 0)
                    return true;
                QTest::qWait(1);
            }
            return false;
        };
        // The request threads, their connections and statements are there.
        QVERIFY(round(get(1, 20)));
        QVERIFY(round(get(1, 20)));
        QTest::qWait(500);
        const qint64 before = residentKiB();
        for (int r = 0; r < 3; ++r)
            QVERIFY2(round(get(1, kRows)), "every station has its answer");
        // The answers alone took about 160 MiB at once, in the request
        // threads' heaps; the bound leaves room for what a thread keeps
        // from one request to the next.
        constexpr qint64 kBoundKiB = 16 * 1024;
        qint64 after = 0;
        QTest::qWait(500);
        QElapsedTimer t;
        t.start();
        while ((after = residentKiB()) - before >= kBoundKiB && t.elapsed() < kAnswerWaitMs)
            QTest::qWait(50);
        qInfo("resident memory grew by %lld KiB", after - before);
        QVERIFY2(after - before < kBoundKiB, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(after - before)));
    }
};

QTEST_MAIN(TestMemoryAfterWork)
#include "tst_memoryafterwork.moc"
