// Log file naming, rotation, line format, thread safety and masking.
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "protocol/zvclock.h"
#include "protocol/zvlog.h"

namespace {
QStringList readLines(const QString &path)
{
    ZVLog::flush();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The texts of the "SENT" lines of the current log file.
QStringList sentLines()
{
    QStringList got;
    for (const QString &l : readLines(ZVLog::currentFile())) {
        const int at = l.indexOf(QStringLiteral(" SENT "));
        if (at >= 0)
            got << l.mid(at + 6);
    }
    return got;
}
}

class TestLog : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void init()
    {
        ZVLog::setLogPath(m_dir.path());
        ZVClock::setNow(QDateTime(QDate(2021, 3, 3), QTime(14, 5, 9, 42)));
    }
    void cleanup()
    {
        ZVLog::stop();
        ZVClock::reset();
    }

    void fileNameAndLineFormat()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("deamon"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        const QString file = ZVLog::currentFile();
        QCOMPARE(file, m_dir.path() + QStringLiteral("/log/deamon_2021_03_03_14_05_09_042.txt"));
        qDebug() << "abc";
        qInfo() << "dropped";
        qWarning() << "careful";
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), 2);
        const QString stamp = ZVClock::now().toString();
        QCOMPARE(lines.at(0), stamp + QStringLiteral(" DEBUG Debug: abc:0"));
        QCOMPARE(lines.at(1), stamp + QStringLiteral(" WARNING careful:0"));
    }

    void rotationAnnouncesNextFileInOldOne()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("rot"));
        log.setRunning(true);
        QVERIFY(log.running());
        const QString first = ZVLog::currentFile();
        ZVClock::advance(3600 * 1000);
        ZVLog::initGlobalLogger(); // what the hourly timer does
        const QString second = ZVLog::currentFile();
        QVERIFY(first != second);
        QVERIFY(second.endsWith(QStringLiteral("rot_2021_03_03_15_05_09_042.txt")));
        QVERIFY(readLines(first).last().contains(QStringLiteral("log file:  \"") + second + QLatin1Char('"')));
        qDebug() << "after";
        QVERIFY(readLines(second).last().endsWith(QStringLiteral("Debug: after:0")));
        log.setRunning(false);
        QVERIFY(!log.running());
    }

    void twoThreadsNeverTearLines()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("threads"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        const int perThread = 2000;
        QThread *other = QThread::create([] {
            for (int i = 0; i < perThread; ++i)
                qDebug() << "report-thread-line" << i;
        });
        other->start();
        for (int i = 0; i < perThread; ++i)
            qDebug() << "main-thread-line" << i;
        other->wait();
        delete other;
        const QStringList lines = readLines(ZVLog::currentFile());
        QCOMPARE(lines.size(), 2 * perThread);
        for (const QString &l : lines)
            QVERIFY2(l.contains(QRegularExpression(QStringLiteral(" DEBUG Debug: (main|report)-thread-line \\d+:0$"))),
                     qPrintable(l));
    }

    // Lines are written by a thread of their own: in the order they were
    // logged, each in the file that was current when it was logged.
    void orderKeptAcrossARotation()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("order"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        const QString first = ZVLog::currentFile();
        for (int i = 0; i < 3000; ++i)
            qDebug() << "line" << i;
        ZVClock::advance(3600 * 1000);
        ZVLog::initGlobalLogger();
        const QString second = ZVLog::currentFile();
        for (int i = 3000; i < 6000; ++i)
            qDebug() << "line" << i;
        QStringList lines = readLines(first);
        QVERIFY(lines.takeLast().contains(second));
        lines += readLines(second);
        QCOMPARE(lines.size(), 6000);
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(lines.at(i).endsWith(QStringLiteral(" DEBUG Debug: line %1:0").arg(i)), qPrintable(lines.at(i)));
    }

    // Anything but debug is on disk when the call that logs it returns.
    void warningWrittenAtOnce()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("urgent"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        for (int i = 0; i < 500; ++i)
            qDebug() << "before" << i;
        qWarning() << "the warning";
        QFile f(ZVLog::currentFile());
        QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 501);
        QVERIFY(lines.last().endsWith(QStringLiteral(" WARNING the warning:0")));
    }

    void secretsMasked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        QTest::newRow("xml attribute") << "<item id=\"1\" password=\"hunter2\"/>" << "<item id=\"1\" password=\"***\"/>";
        QTest::newRow("single quotes") << "<item cvv2='123' track_data='%B4111'/>"
                                       << "<item cvv2='***' track_data='***'/>";
        QTest::newRow("card number") << "<item card_number=\"4111111111111111\"/>"
                                     << "<item card_number=\"***1111\"/>";
        QTest::newRow("json") << "{\"database_password\": \"581047\", \"port\": 6666}"
                              << "{\"database_password\": \"***\", \"port\": 6666}";
        QTest::newRow("bound values") << "QMap((\":id\", QVariant(QString, \"1\"))(\":password\", QVariant(QString, \"pw\")))"
                                      << "QMap((\":id\", QVariant(QString, \"1\"))(\":password\", QVariant(QString, \"***\")))";
        QTest::newRow("sasl") << "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AGFAYgBj</auth>"
                              << "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">***</auth>";
        QTest::newRow("settings with secrets") << "{\"file_storage_app_key\": \"b3n\", \"test_gateway_secret_key\": \"HN7\", \"server\": \"zorvik\"}"
                                               << "{\"file_storage_app_key\": \"***\", \"test_gateway_secret_key\": \"***\", \"server\": \"zorvik\"}";
        QTest::newRow("user passcode") << "<item id=\"3\" bjid=\"u1@zorvik\" passcode=\"Fresh-1\"/>"
                                       << "<item id=\"3\" bjid=\"u1@zorvik\" passcode=\"***\"/>";
        QTest::newRow("bound passcode") << "QMap((\":passcode\", QVariant(QString, \"Fresh-1\")))"
                                        << "QMap((\":passcode\", QVariant(QString, \"***\")))";
        QTest::newRow("login code") << "<query xmlns=\"urn:xmpp:zvusercode\"><item code_number=\"4711\"/></query>"
                                    << "<query xmlns=\"urn:xmpp:zvusercode\"><item code_number=\"***\"/></query>";
        QTest::newRow("login code, json") << "{\"code_number\": \"4711\"}" << "{\"code_number\": \"***\"}";
        QTest::newRow("login card, whole number")
            << "<query xmlns=\"urn:xmpp:zvusercard\" store=\"s1@zorvik\"><item card_number=\"LC88123456\"/></query>"
            << "<query xmlns=\"urn:xmpp:zvusercard\" store=\"s1@zorvik\"><item card_number=\"***\"/></query>";
        QTest::newRow("gift card keeps last four")
            << "<query xmlns=\"urn:xmpp:zvgiftcard\"><item card_number=\"6000123412345678\"/></query>"
            << "<query xmlns=\"urn:xmpp:zvgiftcard\"><item card_number=\"***5678\"/></query>";
        QTest::newRow("code in station sql, traffic")
            << "<query xmlns=\"urn:xmpp:zvusersearch\" sql=\"SELECT id FROM t WHERE code_number=&apos;4711&apos;\"/>"
            << "<query xmlns=\"urn:xmpp:zvusersearch\" sql=\"SELECT id FROM t WHERE code_number=&apos;***&apos;\"/>";
        QTest::newRow("card in station sql, debug line")
            << "station sql refused: \"SELECT store AS id FROM user_card_tb WHERE card_number = 'LC88123456'\""
            << "station sql refused: \"SELECT store AS id FROM user_card_tb WHERE card_number = '***'\"";
        QTest::newRow("names in any case") << "<item PassWord=\"a\" CVV2='1' Card_Number=\"4111111111111111\"/>"
                                           << "<item PassWord=\"***\" CVV2='***' Card_Number=\"***1111\"/>";
        QTest::newRow("other than ASCII around") << QString::fromUtf8("<item name=\"Crème\" password=\"hunter2\"/>")
                                                 << QString::fromUtf8("<item name=\"Crème\" password=\"***\"/>");
        QTest::newRow("plain text untouched") << "nothing to hide" << "nothing to hide";
        QTest::newRow("keys that are not secrets") << "<item monkey=\"1\"/>" << "<item monkey=\"1\"/>";
    }
    void secretsMasked()
    {
        QFETCH(QString, text);
        QTEST(ZVLog::maskSecrets(text), "masked");
    }

    // The writer looks for names only where a line differs from the last
    // clean one (the copies of one change differ in their addressee): a
    // name that starts in the shared part and ends in the changed one, or
    // the other way round, is found all the same.
    void linesAfterACleanLineMasked_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("written");
        const QString copy = QStringLiteral("<iq to=\"%1\"><query xmlns=\"urn:xmpp:zvorder\"><item id=\"1\" name=\"a\"/></query></iq>");
        QTest::newRow("copies to other stations")
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), copy.arg(QStringLiteral("st3@zorvik")),
                           copy.arg(QStringLiteral("st14@zorvik"))}
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), copy.arg(QStringLiteral("st3@zorvik")),
                           copy.arg(QStringLiteral("st14@zorvik"))};
        QTest::newRow("name ends in the changed part")
            << QStringList{QStringLiteral("<item id=\"1\" passport=\"x\"/>"), QStringLiteral("<item id=\"1\" password=\"x\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" passport=\"x\"/>"), QStringLiteral("<item id=\"1\" password=\"***\"/>")};
        QTest::newRow("name starts in the changed part")
            << QStringList{QStringLiteral("<item id=\"1\" xard_number=\"4111111111111111\"/>"),
                           QStringLiteral("<item id=\"1\" card_number=\"4111111111111111\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" xard_number=\"4111111111111111\"/>"),
                           QStringLiteral("<item id=\"1\" card_number=\"***1111\"/>")};
        QTest::newRow("longer line, name in the middle")
            << QStringList{QStringLiteral("<item id=\"1\" n=\"2\"/>"), QStringLiteral("<item id=\"1\" n=\"2\" key=\"k\" n=\"2\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" n=\"2\"/>"), QStringLiteral("<item id=\"1\" n=\"2\" key=\"***\" n=\"2\"/>")};
        QTest::newRow("after a masked line, the clean one before still counts")
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), QStringLiteral("<item token=\"t\"/>"),
                           copy.arg(QStringLiteral("st3@zorvik")).replace(QStringLiteral("name"), QStringLiteral("secret"))}
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), QStringLiteral("<item token=\"***\"/>"),
                           copy.arg(QStringLiteral("st3@zorvik")).replace(QStringLiteral("name=\"a\""), QStringLiteral("secret=\"***\""))};
        QTest::newRow("other than ASCII in the changed part")
            << QStringList{QStringLiteral("<item name=\"Creme\" password2=\"x\"/>").replace(QStringLiteral(" password2=\"x\""), QString()),
                           QString::fromUtf8("<item name=\"Crème\" password=\"hunter2\"/>")}
            << QStringList{QStringLiteral("<item name=\"Creme\"/>"), QString::fromUtf8("<item name=\"Crème\" password=\"***\"/>")};
        QTest::newRow("in pieces cut inside a character")
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), copy.arg(QStringLiteral("st3@zorvik")),
                           QString::fromUtf8("\xc3\xa9<item password=\"x\"/>")}
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), copy.arg(QStringLiteral("st3@zorvik")),
                           QString::fromUtf8("\xc3\xa9<item password=\"***\"/>")};
    }
    void linesAfterACleanLineMasked()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, written);
        ZVLog log;
        static int row = 0;
        log.setPrefix(QStringLiteral("copies%1").arg(++row)); // a file of its own
        ZVLog::initGlobalLogger();
        // Also as the bytes of a stanza, whole or in three pieces (cut
        // anywhere, inside a character too), joined and decoded by the writer.
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray bytes = lines.at(i).toUtf8();
            switch (i % 3) {
            case 0: ZVLog::logLibraryLine(QXmppLogger::SentMessage, lines.at(i)); break;
            case 1: ZVLog::logLibraryLine(QXmppLogger::SentMessage, bytes); break;
            default: {
                const int a = 1, b = bytes.size() / 2;
                ZVLog::logLibraryLine(QXmppLogger::SentMessage, bytes.left(a), bytes.mid(a, b - a), bytes.mid(b));
            }
            }
        }
        const QStringList got = sentLines();
        QCOMPARE(got, written);
    }

    // A stanza's bytes are read as the library reads them: up to a first
    // zero byte, whole or in pieces.
    void bytesEndAtAZero()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("zero"));
        ZVLog::initGlobalLogger();
        ZVLog::logLibraryLine(QXmppLogger::SentMessage, QByteArray("<a/>\0<b/>", 9));
        ZVLog::logLibraryLine(QXmppLogger::SentMessage, QByteArray("<c"), QByteArray("/>\0x", 4), QByteArray("<d/>"));
        const QStringList got = sentLines();
        QCOMPARE(got, (QStringList{"<a/>", "<c/>"}));
    }

    // Random lines, each one edit away from a line with names of secrets
    // short of their last letter (half the edits add it, half change
    // anything anywhere): each is written as it is masked alone.
    void everyLineMaskedAsOnItsOwn()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("random"));
        ZVLog::initGlobalLogger();
        const QStringList shortNames{QStringLiteral("passwor"), QStringLiteral("card_numbe"), QStringLiteral("secre"),
                                     QStringLiteral("ke"), QStringLiteral("toke"), QStringLiteral("cvv"),
                                     QStringLiteral("track_dat")};
        const QString lastLetters = QStringLiteral("drtyn2a");
        QString base = QStringLiteral("<iq to=\"st1@zorvik\"><query xmlns=\"urn:xmpp:zvorder\"><item");
        for (const QString &name : shortNames)
            base += QLatin1Char(' ') + name + QStringLiteral("=\"4111111111111111\"");
        base += QStringLiteral(" name=\"a\"/></query></iq>");
        const QStringList pieces{QStringLiteral("word"), QStringLiteral("r"), QStringLiteral("y"), QStringLiteral("st2@zorvik"),
                                 QString(), QString::fromUtf8("é"), QString::fromUtf8("ſ"), QStringLiteral("E")};
        QRandomGenerator random(20261213);
        QStringList expected;
        int clean = 0;
        for (int i = 0; i < 5000; ++i) {
            QString line = base;
            if (random.bounded(2) == 0) {
                const int k = int(random.bounded(shortNames.size()));
                line.insert(line.indexOf(QLatin1Char(' ') + shortNames.at(k) + QLatin1Char('=')) + 1 + shortNames.at(k).size(),
                            lastLetters.at(k));
            } else {
                const int at = int(random.bounded(line.size() + 1));
                line.replace(at, qMin(int(random.bounded(4)), line.size() - at), pieces.at(int(random.bounded(pieces.size()))));
            }
            ZVLog::logLibraryLine(QXmppLogger::SentMessage, line);
            expected << ZVLog::maskSecrets(line);
            clean += expected.last() == line ? 1 : 0;
        }
        QVERIFY(clean > 1000 && clean < 4000); // both kinds, many of each
        const QStringList got = sentLines();
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i)
            QCOMPARE(got.at(i), expected.at(i));
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
