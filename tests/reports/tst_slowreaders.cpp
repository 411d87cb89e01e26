// A long answer reaches a station that reads it steadily, however slowly:
// a driver report of a few MiB (more than output_buffer_limit many times
// over), read through a 4 KiB receive window without pause, or at about
// 300 KiB a second while the station sends nothing at all for several
// times the silence it may keep (idle_timeout and ping_timeout, shortened
// here), arrives whole and the stream stays. A station that stops reading
// in the middle of it is closed once silent that long, and what it
// received is the start of the answer and nothing written into it: no
// stream error, no stream end inside the half-sent stanza.
//
// The sizes of the issue, by hand: ZV_SLOW_ORDERS=20000 (about 40 MiB),
// ZV_SLOW_LIMIT=4194304 (the default bound), ZV_SLOW_IDLE=120 and
// ZV_SLOW_PING=30 (the defaults), ZV_SLOW_KIB_A_SECOND=200 (the slow
// station's rate), ZV_SLOW_BY_HAND=1 (adds a station whose 4 KiB window is
// set after its login, which TCP serves at a few KiB a second: minutes for
// the answer).
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>

#include "largereport.h"
#include "logcapture.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testcertificate.h"
#include "testserver.h"

namespace {

int fromEnvironment(const char *name, int otherwise)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : otherwise;
}

const QString kStore = QStringLiteral("s1@zorvik");
const int kOrders = fromEnvironment("ZV_SLOW_ORDERS", 2000);
constexpr int kDocBytes = 256;
const qint64 kOutputLimit = fromEnvironment("ZV_SLOW_LIMIT", 256 * 1024);
const int kIdleSeconds = fromEnvironment("ZV_SLOW_IDLE", 2);
const int kPingSeconds = fromEnvironment("ZV_SLOW_PING", 2);
constexpr int kTickMs = 10;
// The slow station's rate.
const int kSlowBytesPerTick = fromEnvironment("ZV_SLOW_KIB_A_SECOND", 300) * 1024 * kTickMs / 1000;

// A station reading its answer: at most `bytesPerTick` a tick (0: all
// there is). The server's pings it answers once it has read them, as a
// station does, and sets them aside (see ServerPings): one may come before
// the answer, while the server works on it.
struct Reader
{
    largereport::Asker &asker;
    QByteArray got;
    bool closed = false;

    // Reads until `done` holds, the server closes, or `timeoutMs` passes.
    void read(int bytesPerTick, int timeoutMs, const std::function<bool()> &done)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && !closed && t.elapsed() < timeoutMs) {
            got += asker.readUpTo(bytesPerTick > 0 ? bytesPerTick : 1024 * 1024, &closed);
            QTest::qWait(bytesPerTick > 0 ? kTickMs : 1);
        }
    }
    // The first stanza (the answer) once it has come whole.
    QByteArray answer() const
    {
        const int end = got.indexOf("</iq>");
        return end < 0 ? QByteArray() : got.left(end + 5);
    }
};

} // namespace

class TestSlowReaders : public QObject
{
    Q_OBJECT

private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_tls;
    QByteArray m_answer; // as a station that reads at once gets it (id "d0")
    int m_asked = 0;

    QByteArray nextId() { return "d" + QByteArray::number(++m_asked); }

    // The answer to the request `id` of `user`: the fast reader's, but
    // its id and addressee.
    QByteArray answerFor(const QByteArray &id, const QString &user) const
    {
        return QByteArray(m_answer).replace("<iq id=\"d0\" to=\"t1@", "<iq id=\"" + id + "\" to=\"" + user.toUtf8() + '@');
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The reports write debug lines per statement and row.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        QVERIFY(m_tls.isValid());
        QCOMPARE(testcert::make(m_tls.path()), 0);
        m_server = m_stores.start(StoreTills::Plan()
                                      .setting(QStringLiteral("certificate"), testcert::certPath(m_tls.path()))
                                      .setting(QStringLiteral("key"), testcert::keyPath(m_tls.path()))
                                      .setting(QStringLiteral("tls_required"), false)
                                      .setting(QStringLiteral("output_buffer_limit"), kOutputLimit)
                                      .setting(QStringLiteral("idle_timeout"), kIdleSeconds)
                                      .setting(QStringLiteral("ping_timeout"), kPingSeconds)
                                      .store("s1", {"t1", "t2", "t3", "t4", "t5"}));
        QVERIFY(m_server);
        QVERIFY(largereport::load(m_server->database(), kStore, kOrders, kDocBytes));
        largereport::Asker fast(false);
        QVERIFY(fast.login(m_server->port(), QStringLiteral("t1"), m_server->domain()));
        fast.send(largereport::driverIq("d0", kStore));
        Reader r{fast};
        r.read(0, 120000, [&] { return !r.answer().isEmpty(); });
        m_answer = r.answer();
        QVERIFY2(m_answer.startsWith("<iq id=\"d0\" to=\"t1@zorvik/raw\" type=\"result\""), m_answer.left(100));
        QVERIFY2(m_answer.size() > 8 * kOutputLimit, qPrintable(QString::number(m_answer.size())));
    }
    void cleanupTestCase() { m_stores.stop(); }

    void steadyReaderGetsItAll_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("window"); // the receive buffer asked for; below 0: set after the login
        QTest::addColumn<int>("bytesPerTick");
        QTest::newRow("4 KiB window, without pause") << "t2" << false << 4096 << 0;
        QTest::newRow("slowly") << "t3" << false << 0 << kSlowBytesPerTick;
        QTest::newRow("slowly, TLS") << "t4" << true << 0 << kSlowBytesPerTick;
        if (qEnvironmentVariableIntValue("ZV_SLOW_BY_HAND") == 1)
            QTest::newRow("4 KiB window set after the login, without pause") << "t5" << false << -4096 << 0;
    }
    void steadyReaderGetsItAll()
    {
        QFETCH(QString, user);
        QFETCH(bool, tls);
        QFETCH(int, window);
        QFETCH(int, bytesPerTick);
        LogCapture log(LogCapture::PassOn);
        largereport::Asker station(tls);
        QVERIFY(station.login(m_server->port(), user, m_server->domain(), qMax(0, window)));
        if (window < 0) {
            const int size = -window;
            QCOMPARE(::setsockopt(station.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        }
        const QString jid = m_server->jid(user) + QStringLiteral("/raw");
        const QByteArray id = nextId();
        QElapsedTimer t;
        t.start();
        station.send(largereport::driverIq(id, kStore));
        Reader r{station};
        r.read(bytesPerTick, 60 * 60 * 1000, [&] { return !r.answer().isEmpty(); });
        const qint64 took = t.elapsed();
        // Then it listens on, answering pings, for longer than a silent
        // stream is kept.
        const int answerEnd = r.answer().size();
        QElapsedTimer after;
        after.start();
        r.read(0, 1000 * (kIdleSeconds + kPingSeconds + 1), [] { return false; });
        const QString figures = QStringLiteral("%1 of %2 bytes in %3 ms")
                                    .arg(r.answer().isEmpty() ? r.got.size() : r.answer().size())
                                    .arg(m_answer.size())
                                    .arg(took);
        QVERIFY2(!r.closed, qPrintable(figures + QStringLiteral(", closed: ") + QString::fromUtf8(r.got.right(300))));
        QVERIFY2(r.answer() == answerFor(id, user), qPrintable(figures));
        QVERIFY2(m_server->server()->hasStream(jid), qPrintable(log.all().right(800)));
        // Nothing came after the answer but pings (answered and set aside).
        QVERIFY2(r.got.size() == answerEnd, r.got.mid(answerEnd).left(300).constData());
        // It sent nothing while it read (the pings wait behind the answer),
        // for longer than a silent stream is kept.
        if (bytesPerTick > 0)
            QVERIFY2(took > 1000 * (kIdleSeconds + kPingSeconds), qPrintable(figures));
        QVERIFY2(!log.contains(QStringLiteral("output_buffer_limit")) && !log.contains(QStringLiteral("Idle timeout")),
                 qPrintable(log.all().right(500)));
        qInfo("%s", qPrintable(figures));
    }

    // The station stops reading in the middle of its answer: its stream is
    // closed once it has been silent for idle_timeout and its ping's bound.
    // (Most of the answer still waits in the server when it is closed: the
    // station's window is small.)
    void stalledReaderClosedCleanly()
    {
        LogCapture log(LogCapture::PassOn);
        largereport::Asker station(false);
        QVERIFY(station.login(m_server->port(), QStringLiteral("t5"), m_server->domain(), 4096));
        const QString jid = m_server->jid(QStringLiteral("t5")) + QStringLiteral("/raw");
        const QByteArray id = nextId();
        station.send(largereport::driverIq(id, kStore));
        Reader r{station};
        r.read(16 * 1024, 60000, [&] { return r.got.size() >= 64 * 1024; });
        QVERIFY(!r.closed);
        // Reads nothing more until its stream is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->server()->hasStream(jid), 1000 * (kIdleSeconds + kPingSeconds + 30));
        r.read(0, 30000, [] { return false; });
        QVERIFY(r.closed);
        qInfo("closed after %d of %d bytes", r.got.size(), m_answer.size());
        // The start of the answer and nothing else.
        QVERIFY2(r.got.size() < m_answer.size() && answerFor(id, QStringLiteral("t5")).startsWith(r.got),
                 r.got.right(300).constData());
        QVERIFY2(log.contains(QStringLiteral("Idle timeout for '%1'").arg(jid)), qPrintable(log.all().right(500)));
    }
};

QTEST_MAIN(TestSlowReaders)
#include "tst_slowreaders.moc"
