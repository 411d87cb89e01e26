// A large answer costs its size once: a store's driver report over 20,000
// orders, each with its payment, driver and stored document (an answer of
// about 40 MiB, a busy store's year in small), asked for by a till. The answer is built
// once and written in pieces as the socket takes them: the server's heap
// holds it about once while it is sent and gives it back once it has gone;
// another store's station is served between its pieces, in clear and over
// TLS; the log shows it as an excerpt with its size and no log file passes
// its bound by more than that. Figures come from what the server measures
// itself (its heap, the bytes it hands a socket in one step, the log file),
// never from a clock; the processor time of the event loop's longest turn
// meanwhile is the benchmark's figure (see benchfigure.h). The answer's
// text is checked against what the XML writer makes of the same report.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

#include <algorithm>
#include <functional>

#include "benchfigure.h"
#include "heapinuse.h"
#include "protocol/zvlog.h"
#include "largereport.h"
#include "reports/zvreportiqs.h"
#include "storetills.h"
#include "streams/sclientstream.h"
#include "streams/sepolldispatcher.h"
#include "testcertificate.h"
#include "testserver.h"
#include "teststation.h"

namespace {

const QString kStore = QStringLiteral("s1@zorvik");
const QString kOddStore = QStringLiteral("s3@zorvik");
constexpr int kOrders = 20000;
constexpr int kDocBytes = 256;
// The log's bound of a file here, and what a large line is cut to.
constexpr qint64 kLogFileBytes = 1024 * 1024;
constexpr qint64 kExcerpt = 64 * 1024;
// Texts the XML writer escapes, drops or keeps as they are.
const QString kOddText = QStringLiteral("a<b>c&d\"e'f\ng\rh\ti \u00e9\u20ac ") + QChar(0xFFFE) + QStringLiteral("z");

// The heap once the server has nothing left to do: two readings a moment
// apart that agree.
qint64 settledHeap()
{
    qint64 last = -1;
    for (int i = 0; i < 100; ++i) {
        QTest::qWait(50);
        const qint64 now = heapInUse();
        if (last >= 0 && qAbs(now - last) < 64 * 1024)
            return now;
        last = now;
    }
    return heapInUse();
}

using largereport::Asker;
using largereport::driverIq;

} // namespace

class TestLargeAnswer : public QObject
{
    Q_OBJECT

private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t2 = nullptr;
    QTemporaryDir m_logDir;
    QTemporaryDir m_tlsDir;
    int m_asked = 0;

    // Order i of the store: its payment, a driver, and its document of
    // kDocBytes; the odd store's three orders carry kOddText.
    bool load()
    {
        TestDatabase &db = m_server->database();
        return largereport::load(db, kStore, kOrders, kDocBytes)
            && db.exec(QStringLiteral("INSERT INTO order_tb (order_id, price_no_tax, store, status, open, kind, "
                                      "server, table_id) SELECT CONCAT('q', seq), 1.25, ?, 'PAID', 0, 'DELIVERY', ?, "
                                      "? FROM seq_1_to_3"),
                       {kOddStore, kOddText, QStringLiteral("t<&>")});
    }

    QString makeCertificate()
    {
        const QString cert = testcert::certPath(m_tlsDir.path());
        if (!QFile::exists(cert))
            testcert::make(m_tlsDir.path());
        return cert;
    }

    QByteArray nextId() { return "d" + QByteArray::number(++m_asked); }

    // The log's lines so far, of every file, and the size of the largest file.
    QStringList logLines(qint64 *largestFile)
    {
        ZVLog::flush();
        QStringList lines;
        *largestFile = 0;
        QDir dir(m_logDir.path() + QStringLiteral("/log"));
        for (const QString &name : dir.entryList({"*.txt"}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            *largestFile = qMax(*largestFile, f.size());
            lines += QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        return lines;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The reports write debug lines per statement and row.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        QVERIFY(m_logDir.isValid());
        // The traffic goes to the log as in the server process.
        ZVLog::setLogPath(m_logDir.path());
        ZVLog::setBounds(kLogFileBytes, 0);
        ZVLog log;
        log.setPrefix(QStringLiteral("large"));
        ZVLog::initGlobalLogger();
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting(QStringLiteral("certificate"), makeCertificate())
                                      .setting(QStringLiteral("key"), m_tlsDir.filePath("key.pem"))
                                      .setting(QStringLiteral("tls_required"), false)
                                      .store("s1", {"t1", "t1b"})
                                      .store("s2", {"t2"})
                                      .store("s3", {"t3"})
                                      .logins({{&m_t2, "t2"}}));
        QVERIFY(m_server);
        QVERIFY(load());
    }
    void cleanupTestCase()
    {
        m_stores.stop();
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, ZVLog::kDefaultFilesKept);
    }

    // The answer's text is the XML writer's text of the same report: each
    // character escaped, dropped or kept as it would be, the report's JSON
    // text as indented JSON.
    void escapedAsTheXmlWriterWrites()
    {
        Asker t3(false);
        QVERIFY(t3.login(m_server->port(), QStringLiteral("t3"), m_server->domain()));
        const QByteArray id = nextId();
        t3.send(driverIq(id, kOddStore));
        QByteArray head, whole;
        QVERIFY(t3.readAnswer(&head, &whole) > 0);
        // The report as the station reads it.
        QXmlStreamReader reader(whole);
        QString report, to, request;
        while (reader.readNextStartElement()) {
            if (reader.name() == QLatin1String("iq")) {
                to = reader.attributes().value(QStringLiteral("to")).toString();
                QCOMPARE(reader.attributes().value(QStringLiteral("type")).toString(), QStringLiteral("result"));
                continue;
            }
            report = reader.attributes().value(QStringLiteral("report")).toString();
            request = reader.attributes().value(QStringLiteral("request")).toString();
            break;
        }
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        const QJsonObject o = QJsonDocument::fromJson(report.toUtf8()).object();
        const QJsonArray orders = o.value(QStringLiteral("order_info")).toArray();
        QCOMPARE(orders.size(), 3);
        QString expected = kOddText;
        expected.remove(QChar(0xFFFE)); // no XML character
        for (const QJsonValue &v : orders) {
            QCOMPARE(v.toObject().value(QStringLiteral("server")).toString(), expected);
            QCOMPARE(v.toObject().value(QStringLiteral("table_id")).toString(), QStringLiteral("t<&>"));
            QCOMPARE(v.toObject().value(QStringLiteral("price_no_tax")).toDouble(), 1.25);
        }
        for (const char *key : {"cust_info", "driver_info", "pay_info", "fee_info"})
            QVERIFY2(o.value(QLatin1String(key)).isArray(), key);
        // Written again by the XML writer from what the station read: the
        // same bytes.
        ZVPaymentReportIq reply;
        reply.setId(QString::fromLatin1(id));
        reply.setTo(to);
        reply.setType(QXmppIq::Result);
        reply.setRequest(request);
        reply.setReport(report);
        QByteArray again;
        QXmlStreamWriter writer(&again);
        reply.toXml(&writer);
        QCOMPARE(QString::fromUtf8(whole), QString::fromUtf8(again));
    }

    // The answer goes whole, and while it is written the server's heap
    // holds it about once (the peak above the level before at most twice
    // its size; built whole, copied and logged whole it took five to seven
    // times); once it has gone and the log has written its line, the heap
    // is back near where it was, read after read.
    void heldOnceAndGivenBack()
    {
        Asker t1(false);
        QVERIFY(t1.login(m_server->port(), QStringLiteral("t1"), m_server->domain()));
        QByteArray head;
        // Warm: connections, statements, caches.
        t1.send(driverIq(nextId(), kStore));
        const qint64 size = t1.readAnswer(&head);
        QVERIFY(size > 20 * 1024 * 1024);
        QVERIFY2(head.contains("type=\"result\""), head.left(300).constData());
        ZVLog::flush();
        const qint64 before = settledHeap();
        QList<qint64> peaks, after;
        for (int i = 0; i < 5; ++i) {
            HeapPeak sampler;
            t1.send(driverIq(nextId(), kStore));
            QCOMPARE(t1.readAnswer(&head), size);
            peaks << sampler.stop() - before;
            ZVLog::flush();
            after << settledHeap() - before;
        }
        QStringList text;
        for (int i = 0; i < 5; ++i)
            text << QStringLiteral("%1/%2").arg(peaks.at(i) / 1024).arg(after.at(i) / 1024);
        const QString figures = QStringLiteral("answer %1 KiB; heap peak/after each read, KiB above the level before: %2")
                                    .arg(size / 1024)
                                    .arg(text.join(QLatin1Char(' ')));
        qInfo("%s", qPrintable(figures));
        for (int i = 0; i < 5; ++i) {
            QVERIFY2(peaks.at(i) <= 2 * size, qPrintable(figures));
            QVERIFY2(after.at(i) <= size / 4, qPrintable(figures));
        }
    }

    // While the answer is built, and then written to a till that reads
    // nothing yet, a station of another store is answered ping after ping;
    // once the till reads, the other station is answered between the
    // answer's pieces: the answer goes in pieces, each handed to the socket
    // in a step of its own (written whole, it went in one step of 40 MiB,
    // with no pong between). The till's own ping meanwhile waits behind its
    // answer (the answer being written is not output the till leaves
    // untaken: its stream stays open), and the till reads its whole answer,
    // then the pong. The processor time of the loop's longest turn is left
    // to the benchmark: a piece costs a fraction of a millisecond on an idle
    // machine, the whole answer at once tens of milliseconds, and a machine
    // that runs the suite beside it makes a piece cost that much too now
    // and then.
    void othersServedBetweenPieces_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("clear") << false;
        QTest::newRow("TLS") << true;
    }
    void othersServedBetweenPieces()
    {
        QFETCH(bool, tls);
        Asker t1b(tls);
        QVERIFY(t1b.login(m_server->port(), QStringLiteral("t1b"), m_server->domain(), 64 * 1024));
        SEpollDispatcher::resetTurnFigures();
        SClientStream::resetFigures();
        t1b.send(driverIq(nextId(), kStore));
        int pinged = 0;
        auto ping = [&] {
            return m_t2->sendXml(QStringLiteral("<iq type='get' id='p%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(++pinged));
        };
        // Until its first piece has gone, and twenty more.
        for (int i = 0; i < 20 || SClientStream::figures().pieces == 0; ++i) {
            QCOMPARE(m_t2->waitReply(ping()).attribute("type"), QStringLiteral("result"));
            QTest::qWait(20);
        }
        // What the till's socket took before it read anything; the rest waits.
        const qint64 piecesBeforeReading = SClientStream::figures().pieces;
        t1b.send("<iq type='get' id='own-ping'><ping xmlns='urn:xmpp:ping'/></iq>");
        QTest::qWait(200);
        // The other station pings on while the till reads: the pieces
        // handed on when each pong came.
        QList<qint64> piecesAtPong;
        QString waiting = ping();
        QByteArray head;
        const qint64 size = t1b.readAnswer(&head, nullptr, "</iq>", [&] {
            for (const QDomElement &e : m_t2->pending()) {
                if (e.attribute("id") != waiting)
                    continue;
                m_t2->waitReply(waiting, 0);
                piecesAtPong << SClientStream::figures().pieces;
                waiting = ping();
                break;
            }
        });
        QVERIFY(size > 20 * 1024 * 1024);
        QVERIFY2(head.contains("type=\"result\"") && head.contains("zvpaymentreport"), head.left(300).constData());
        // The pong has no end tag of its own: read up to its id's end.
        QVERIFY(t1b.readAnswer(&head, nullptr, "own-ping\"") > 0);
        QVERIFY2(head.startsWith("<iq id=\"own-ping\""), head.constData());
        QCOMPARE(m_t2->waitReply(waiting).attribute("type"), QStringLiteral("result"));
        const SEpollDispatcher::TurnFigures f = SEpollDispatcher::turnFigures();
        const SClientStream::Figures out = SClientStream::figures();
        // Pongs that came while some pieces had gone and others had not.
        const int between = int(std::count_if(piecesAtPong.cbegin(), piecesAtPong.cend(),
                                               [&](qint64 p) { return p > piecesBeforeReading && p < out.pieces; }));
        const QString figures = QStringLiteral("%1 turns, the longest %2 us of processor time; at most %3 bytes to one "
                                               "socket in one step, %4 pieces, %5 of them before the till read; %6 "
                                               "pongs of the other station between pieces")
                                    .arg(f.turns)
                                    .arg(f.longestCpuUs)
                                    .arg(out.mostBytesInOneStep)
                                    .arg(out.pieces)
                                    .arg(piecesBeforeReading)
                                    .arg(between);
        qInfo("%s", qPrintable(figures));
        benchFigure(QStringLiteral("large_answer_longest_turn_us"), f.longestCpuUs);
        QVERIFY2(out.mostBytesInOneStep <= SClientStream::kPieceBytes, qPrintable(figures));
        QVERIFY2(out.pieces >= size / SClientStream::kPieceBytes, qPrintable(figures));
        QVERIFY2(piecesBeforeReading < out.pieces / 2, qPrintable(figures));
        QVERIFY2(between >= 3, qPrintable(figures));
    }

    // The log shows each answer as an excerpt with its size, masked as
    // every line is, and no file passes its bound by more than one excerpt.
    void loggedAsExcerpts()
    {
        qint64 largest = 0;
        const QStringList lines = logLines(&largest);
        int answers = 0;
        for (const QString &l : lines) {
            if (!l.contains(QLatin1String(" SENT <iq id=\"d")))
                continue;
            ++answers;
            const QByteArray bytes = l.toUtf8();
            if (!bytes.contains("zvpaymentreport") || bytes.contains("s3@zorvik"))
                continue;
            QVERIFY2(bytes.size() <= kExcerpt + 200, qPrintable(QString::number(bytes.size())));
            QVERIFY2(QRegularExpression(QStringLiteral("\\[\\.\\.\\. \\d{8} bytes in all\\]$")).match(l).hasMatch(),
                     qPrintable(l.right(100)));
        }
        QVERIFY2(answers >= 9, qPrintable(QString::number(answers)));
        QVERIFY2(largest <= kLogFileBytes + kExcerpt + 512, qPrintable(QString::number(largest)));
    }
};

int main(int argc, char **argv)
{
    // The server process's own loop (see main.cpp).
    QCoreApplication::setEventDispatcher(new SEpollDispatcher);
    QCoreApplication app(argc, argv);
    TestLargeAnswer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_largeanswer.moc"
