// Log file naming, rotation, line format, thread safety and masking.
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "protocol/zvclock.h"
#include "protocol/zvlog.h"

namespace {
// Reads a log file back as its lines. The split drops empty parts, so the newline that ends the
// file adds no element and the list's size can be compared with the number of lines logged. A file
// that can't be opened gives an empty list, which the size checks then catch.
QStringList readLines(const QString &path)
{
    // Debug lines may still be waiting for the writer's thread. Without this flush a test could
    // read the file too early and miss some of them.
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
        // The marker is six characters long with its two blanks, so at + 6 is where the text
        // starts. The first match is the marker itself, so a text that contains " SENT " is still
        // returned whole.
        const int at = l.indexOf(QStringLiteral(" SENT "));
        if (at >= 0)
            got << l.mid(at + 6);
    }
    return got;
}
}

// Qt Test runs init() and cleanup() around each test function, and around each row of those with a
// _data function. The log's path, bounds and current file and the clock are static and outlive a
// single test, so a test that changes the bounds puts them back. Most tests also take a prefix of
// their own, because the clock is frozen and the folder shared.
class TestLog : public QObject
{
    Q_OBJECT
private:
    // Shared by the tests that look only at files they know by name. Tests that list the folder or
    // change the bounds make a QTemporaryDir of their own.
    QTemporaryDir m_dir;

private Q_SLOTS:
    void init()
    {
        // Set again before each test because several tests point the log to a local folder, which
        // is deleted when they return.
        ZVLog::setLogPath(m_dir.path());
        // This instant shows up in the file names as 2021_03_03_14_05_09_042. Expected names in
        // the tests below are this time plus whatever they advance the clock by.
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
        // Tests that log through qDebug() or qWarning() call this before initGlobalLogger(). Those
        // that only use logLibraryLine() do without it.
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        const QString file = ZVLog::currentFile();
        // The name is the log path, the folder "log", the prefix and the time down to the
        // millisecond, with every field padded with zeros so that sorting by name is sorting by
        // time.
        QCOMPARE(file, m_dir.path() + QStringLiteral("/log/deamon_2021_03_03_14_05_09_042.txt"));
        qDebug() << "abc";
        qInfo() << "dropped";
        qWarning() << "careful";
        const QStringList lines = readLines(file);
        // Three messages were logged and two lines are expected: the qInfo() one leaves no trace.
        QCOMPARE(lines.size(), 2);
        // Works only because the clock stands still: both lines carry the same stamp as this later
        // call.
        const QString stamp = ZVClock::now().toString();
        // A debug line has "Debug: " between the level and the text, and a warning has the text
        // alone. Other tests search for that "Debug: ", so a change of the format here breaks them
        // too.
        QCOMPARE(lines.at(0), stamp + QStringLiteral(" DEBUG Debug: abc:0"));
        QCOMPARE(lines.at(1), stamp + QStringLiteral(" WARNING careful:0"));
    }

    // Starts the log with setRunning(true) instead of initGlobalLogger(), then plays the hourly
    // switch by hand. The link from the old file to the new one, checked here, is what the tests
    // with many files follow to read them in order.
    void rotationAnnouncesNextFileInOldOne()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("rot"));
        log.setRunning(true);
        QVERIFY(log.running());
        const QString first = ZVLog::currentFile();
        // The clock counts in milliseconds, so this is one hour: 14:05:09.042 becomes
        // 15:05:09.042, the time in the second name.
        ZVClock::advance(3600 * 1000);
        ZVLog::initGlobalLogger(); // what the hourly timer does
        const QString second = ZVLog::currentFile();
        QVERIFY(first != second);
        QVERIFY(second.endsWith(QStringLiteral("rot_2021_03_03_15_05_09_042.txt")));
        // The announcement holds the full path between quotes, with two blanks before the first
        // quote. Searches for it elsewhere in these tests rely on exactly that spacing.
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
        // Must stay a const int with a constant value: the lambda below captures nothing and may
        // use it only for that reason.
        const int perThread = 2000;
        QThread *other = QThread::create([] {
            for (int i = 0; i < perThread; ++i)
                qDebug() << "report-thread-line" << i;
        });
        // Started before this thread's own loop so that the two loops can overlap; run one after
        // the other, they would prove nothing about torn lines.
        other->start();
        for (int i = 0; i < perThread; ++i)
            qDebug() << "main-thread-line" << i;
        // All of the other thread's lines must be logged before the file is read, and a QThread
        // must not be deleted while it runs.
        other->wait();
        delete other;
        const QStringList lines = readLines(ZVLog::currentFile());
        // 2 * 2000 = 4000 lines. The count finds lost or joined lines, and the pattern below finds
        // lines with mixed contents. Neither check is enough alone.
        QCOMPARE(lines.size(), 2 * perThread);
        for (const QString &l : lines)
            QVERIFY2(l.contains(QRegularExpression(QStringLiteral(" DEBUG Debug: (main|report)-thread-line \\d+:0$"))),
                     qPrintable(l));
    }

    // The writer sends the text out about 64 KiB at a time and keeps its
    // room from one round to the next: a line far larger than that (logged
    // as its first 64 KiB and its size), and thousands of short ones before
    // and after it, each arrive once, whole.
    void largeLineAmongShortOnes()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("pieces"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        // 200 * 1024 = 204800 bytes, one per character, which is the figure in the note checked
        // below.
        const QString large(200 * 1024, QLatin1Char('w'));
        for (int i = 0; i < 1500; ++i)
            qDebug() << "before-line" << i;
        // Without noquote() the text would be written between quotes and the expected run of
        // letters would not match.
        qDebug().noquote() << large;
        for (int i = 0; i < 1500; ++i)
            qDebug() << "after-line" << i;
        const QStringList lines = readLines(ZVLog::currentFile());
        // 1500 before, one large line, 1500 after. The large line is therefore at index 1500 and
        // the later ones start at 1501.
        QCOMPARE(lines.size(), 3001);
        for (int i = 0; i < 1500; ++i) {
            QVERIFY2(lines.at(i).endsWith(QStringLiteral("before-line %1:0").arg(i)), qPrintable(lines.at(i)));
            QVERIFY2(lines.at(1501 + i).endsWith(QStringLiteral("after-line %1:0").arg(i)), qPrintable(lines.at(1501 + i)));
        }
        // The seven characters of "Debug: " count towards the excerpt, which leaves kExcerptBytes
        // - 7 for the text. They do not count in the note, which gives the message's own 204800
        // bytes. The note also stands where a short line has its ":0".
        const QString excerpt = QStringLiteral(" DEBUG Debug: ")
            + QString(ZVLog::kExcerptBytes - 7, QLatin1Char('w')) + QStringLiteral("[... 204800 bytes in all]");
        QVERIFY2(lines.at(1500).endsWith(excerpt), qPrintable(lines.at(1500).right(80)));
        // From the first " DEBUG " to the end the line is exactly as long as the excerpt, so the
        // level and text occur once, with no second part of the message before them.
        QCOMPARE(lines.at(1500).size() - lines.at(1500).indexOf(QStringLiteral(" DEBUG ")), excerpt.size());
    }

    // A line longer than an excerpt is logged as its first 64 KiB and its
    // size in bytes, masked as every line is: a secret or a card number
    // that the cut would split is masked whole, and a character is never
    // cut in two.
    void largeLinesAsExcerpts_data()
    {
        QTest::addColumn<QStringList>("pieces"); // a stanza's bytes in pieces, or (one) a debug message
        QTest::addColumn<bool>("traffic");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        const int cut = ZVLog::kExcerptBytes;
        // Three MiB, many times an excerpt, so that in each row that uses it the cut falls before
        // the tail ends and the line must be shortened.
        const QString tail(3 * 1024 * 1024, QLatin1Char('t'));
        const QStringList stanza{
            QStringLiteral("<iq to=\"s1@zorvik\"><query xmlns=\"urn:xmpp:zvuser\"><item passcode=\"hunter2\" "),
            QStringLiteral("bjid=\"a@zorvik\" rows=\"") + tail, QStringLiteral("\"/></query></iq>")};
        // The cut falls within the long attribute of the second piece. The passcode in the first
        // piece is shown masked, and the closing tag in the third piece must not appear. The size
        // is that of all three pieces joined; the text is ASCII, so characters and bytes agree.
        QTest::newRow("a stanza in three pieces")
            << stanza << true << qint64(stanza.join(QString()).size())
            << QStringList{QStringLiteral("<iq to=\"s1@zorvik\">"), QStringLiteral("passcode=\"***\"")}
            << QStringList{QStringLiteral("hunter2"), QStringLiteral("</iq>")};
        const QString secret(300, QLatin1Char('S'));
        // With "Debug: " in front, the secret starts 40 - 7 - 11 = 22 bytes before the cut, so a
        // plain cut would leave 22 of its 300 letters in the log without a closing quote. The size
        // adds up the text before masking: the filler, 11 for the name with its blank, equals sign
        // and quote, 300, 2 for the closing quote and blank, and the tail.
        QTest::newRow("a secret the cut would split")
            << QStringList{QString(cut - 40, QLatin1Char('x')) + QStringLiteral(" password='") + secret
                           + QStringLiteral("' ") + tail}
            << false << qint64(cut - 40 + 11 + 300 + 2 + tail.size())
            << QStringList{QStringLiteral("password='***'")} << QStringList{QStringLiteral("SSS")};
        // The digits start 16 - 7 - 1 = 8 bytes before the cut, so a plain cut would leave
        // "41111111", too short to be known as a card number. That is the very text the row
        // forbids. The 18 in the size is the 16 digits and a blank on each side.
        QTest::newRow("a card number the cut would split")
            << QStringList{QString(cut - 16, QLatin1Char('x')) + QStringLiteral(" 4111111111111111 ") + tail}
            << false << qint64(cut - 16 + 18 + tail.size()) << QStringList{QStringLiteral("***1111")}
            << QStringList{QStringLiteral("41111111")};
        // The letter takes two bytes in UTF-8, so 100000 of them are 200000 bytes. After the 7
        // bytes of "Debug: " an odd number is left of the 64 KiB, so a plain cut would split a
        // letter, and decoding the half would give U+FFFD.
        QTest::newRow("characters of two bytes")
            << QStringList{QString(100000, QChar(0xe9))} << false << qint64(200000)
            << QStringList{QString(1000, QChar(0xe9))} << QStringList{QString(QChar(0xFFFD))};
    }
    void largeLinesAsExcerpts()
    {
        QFETCH(QStringList, pieces);
        QFETCH(bool, traffic);
        QFETCH(qint64, size);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        ZVLog log;
        log.setPrefix(QStringLiteral("excerpt"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        // Traffic takes the three pieces as bytes, while a debug message has only the first. The
        // two ways in must give the same kind of excerpt.
        if (traffic)
            ZVLog::logLibraryLine(QXmppLogger::SentMessage, pieces.value(0).toUtf8(), pieces.value(1).toUtf8(),
                                  pieces.value(2).toUtf8());
        else
            qDebug().noquote() << pieces.value(0);
        const QStringList lines = readLines(ZVLog::currentFile());
        QCOMPARE(lines.size(), 1);
        const QString line = lines.first();
        // The note gives the size before masking and cutting, so it is compared with the row's
        // figure and not with the length of the line.
        const QString note = QStringLiteral("[... %1 bytes in all]").arg(size);
        QVERIFY2(line.endsWith(note), qPrintable(line.right(60)));
        // " SENT " is six characters and " DEBUG " seven, hence the extra one. For a debug line
        // the text then starts with "Debug: ", which belongs to the excerpt.
        const int textAt = line.indexOf(traffic ? QStringLiteral(" SENT ") : QStringLiteral(" DEBUG ")) + 6
            + (traffic ? 0 : 1);
        // Turned back into bytes because the bound is one of bytes: in the row with two-byte
        // letters the character count is only about half as large.
        const QByteArray text = line.mid(textAt, line.size() - textAt - note.size()).toUtf8();
        // The lower limit asks for an excerpt that is filled up again after masking. In the row
        // with the long secret, 300 letters shrink to three stars and the tail must take their
        // place. A few bytes may be missing, as a character is not split to use up the last one.
        QVERIFY2(text.size() <= ZVLog::kExcerptBytes && text.size() > ZVLog::kExcerptBytes - 8,
                 qPrintable(QString::number(text.size())));
        for (const QString &s : shown)
            QVERIFY2(line.contains(s), qPrintable(s));
        for (const QString &s : hidden)
            QVERIFY2(!line.contains(s), qPrintable(s));
    }

    // Large lines never take a file past its bound by more than one
    // excerpt: a line that would pass it starts the next file.
    void largeLinesKeepFilesBounded()
    {
        QTemporaryDir dir;
        ZVLog::setLogPath(dir.path());
        // 200 KiB for a file, and 0 as the number to keep, with which no file is removed. The walk
        // below needs this, since it starts at the very first file and would end early at a
        // missing one.
        ZVLog::setBounds(200 * 1024, 0);
        ZVLog log;
        log.setPrefix(QStringLiteral("bounded"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        const QString first = ZVLog::currentFile();
        const QByteArray large = "<iq><query report=\"" + QByteArray(1024 * 1024, 'r') + "\"/></iq>";
        for (int i = 0; i < 30; ++i) {
            qDebug() << "before" << i;
            ZVLog::logLibraryLine(QXmppLogger::SentMessage, large);
        }
        ZVLog::flush();
        // Bounds are static, so they go back to the defaults for the next test. This comes after
        // flush(), so that the waiting lines are written under the small bounds, and before the
        // checks, because a failing QVERIFY returns at once and would leave the small bounds in
        // force.
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, ZVLog::kDefaultFilesKept);
        // The files in their order, each named in the last line of the one before.
        QStringList order;
        int files = 0;
        // Follows the announcements from file to file. The last file announces none, so next stays
        // empty and the loop ends.
        for (QString file = first; !file.isEmpty(); ++files) {
            // The bound, one excerpt that may go past it, and 300 bytes for the short parts around
            // them: 204800 + 65536 + 300 = 270636 bytes.
            QVERIFY2(QFileInfo(file).size() <= 200 * 1024 + ZVLog::kExcerptBytes + 300,
                     qPrintable(QStringLiteral("%1: %2 bytes").arg(file).arg(QFileInfo(file).size())));
            QString next;
            for (const QString &l : readLines(file)) {
                // Takes the number out of the line: from "... Debug: before 17:0" the first
                // section leaves "17:0" and the second "17".
                if (l.contains(QStringLiteral("Debug: before ")))
                    order << l.section(QStringLiteral("Debug: before "), 1).section(QLatin1Char(':'), 0, 0);
                // The part between the first two quotes is the path of the next file.
                if (l.contains(QStringLiteral("Debug: log file:  \"")))
                    next = l.section(QLatin1Char('"'), 1, 1);
            }
            file = next;
        }
        // In whole numbers 30 * 64 / 200 is 9: thirty excerpts of 64 KiB are 1920 KiB, which needs
        // at least that many files of 200 KiB. Fewer would mean that the size bound was not kept.
        QVERIFY2(files >= 30 * 64 / 200, qPrintable(QString::number(files)));
        QCOMPARE(order.size(), 30);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(order.at(i), QString::number(i));
    }

    // The lines waiting for the writer hold at most the queue's bound:
    // past it a line nobody waits for is dropped, counted, and the count
    // said in the log before the next line that fits; the lines that fit
    // are written in their order.
    void queueBoundedInBytes()
    {
        QTemporaryDir dir;
        ZVLog::setLogPath(dir.path());
        const qint64 bound = 64 * 1024;
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, 0, bound);
        ZVLog log;
        log.setPrefix(QStringLiteral("queue"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        // Lines from the start of the log must be out of the queue before the figures are reset,
        // or they would count towards the most bytes held.
        ZVLog::flush();
        ZVLog::resetQueueFigures();
        // While the writer is held the queue only fills, so what fits does not depend on how fast
        // the disk or the thread is.
        ZVLog::holdWriterForTests(true);
        const QString filler(1000, QLatin1Char('q'));
        // Each text is "held 0007 " and the filler, 10 + 1000 characters. At one byte or more for
        // each, no more than 64 fit into 65536 bytes, so at least 936 of the 1000 must be dropped.
        // This is where the 900 below comes from.
        for (int i = 0; i < 1000; ++i)
            qDebug().noquote() << QStringLiteral("held %1 ").arg(i, 4, 10, QLatin1Char('0')) + filler;
        // Taken while the writer is still held, so that the figures cover the thousand lines and
        // nothing after them.
        const ZVLog::QueueFigures held = ZVLog::queueFigures();
        // Let go before the next line is logged, since that line is the one that must fit and
        // bring the count of dropped lines with it.
        ZVLog::holdWriterForTests(false);
        qDebug() << "after";
        const QStringList lines = readLines(ZVLog::currentFile());
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, ZVLog::kDefaultFilesKept);
        QVERIFY2(held.mostBytes <= bound, qPrintable(QString::number(held.mostBytes)));
        QVERIFY2(held.droppedLines > 900, qPrintable(QString::number(held.droppedLines)));
        QStringList kept;
        QString said;
        for (const QString &l : lines) {
            if (l.contains(QStringLiteral("Debug: held ")))
                kept << l.section(QStringLiteral("Debug: held "), 1).left(4);
            if (l.contains(QStringLiteral(" WARNING log queue full: ")))
                said = l;
        }
        // Kept and dropped lines add up to all that were logged: a line that vanished without
        // being counted fails here.
        QCOMPARE(quint64(kept.size()) + held.droppedLines, quint64(1000));
        // All lines are equally long, so once one does not fit none of the later ones does. The
        // kept lines must be the first ones, without a gap: 0000, 0001 and so on.
        for (int i = 0; i < kept.size(); ++i)
            QCOMPARE(kept.at(i), QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')));
        QVERIFY2(said.contains(QStringLiteral("log queue full: %1 lines (").arg(held.droppedLines)), qPrintable(said));
        QVERIFY2(lines.last().endsWith(QStringLiteral("Debug: after:0")), qPrintable(lines.last()));
        // The count stands directly before "after", the last line. If no count was written, said
        // is empty, indexOf() gives -1 and the check fails.
        QVERIFY(lines.indexOf(said) == lines.size() - 2);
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
        // Enough lines that many can still be waiting when the switch comes. They belong to the
        // first file even if they are written after it.
        for (int i = 0; i < 3000; ++i)
            qDebug() << "line" << i;
        ZVClock::advance(3600 * 1000);
        ZVLog::initGlobalLogger();
        const QString second = ZVLog::currentFile();
        for (int i = 3000; i < 6000; ++i)
            qDebug() << "line" << i;
        QStringList lines = readLines(first);
        // The first file ends with the announcement of the second. It is checked and taken off
        // here, which leaves the 3000 numbered lines that the second file continues.
        QVERIFY(lines.takeLast().contains(second));
        lines += readLines(second);
        QCOMPARE(lines.size(), 6000);
        // A line's place in the joined list is the number it was logged with, so one comparison
        // finds lost, doubled and swapped lines and those in the wrong file.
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
        // Reads the file directly and not through readLines(), whose flush would write out
        // whatever was late and hide the failure this test looks for.
        QFile f(ZVLog::currentFile());
        QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The 500 debug lines must be there as well: since the order is kept, writing the warning
        // at once means writing everything logged before it.
        QCOMPARE(lines.size(), 501);
        QVERIFY(lines.last().endsWith(QStringLiteral(" WARNING the warning:0")));
    }

    // A process that ends with a thread still running (not waited for) has
    // the stop's last line last: what the thread logs later is not written.
    void lastNoticeIsLast()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("last"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        qWarning() << "before";
        // From here on nothing may reach the file. Warnings must still return to their caller,
        // though: one that waited for its line to be written would never let the thread below
        // finish.
        ZVLog::lastNotice(QStringLiteral("server stopped"));
        QThread *left = QThread::create([] {
            qWarning() << "after, from a thread left running";
            qDebug() << "after, a debug line";
        });
        left->start();
        // Waiting makes sure that the thread has tried to log before the file is read. Without it
        // the test could pass just because the thread was slow.
        left->wait();
        delete left;
        qWarning() << "after, from the main thread";
        const QStringList lines = readLines(ZVLog::currentFile());
        // Checked first because the next line reads the element at size() - 2.
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(lines.at(lines.size() - 2).endsWith(QStringLiteral(" WARNING before:0")));
        QVERIFY2(lines.last().endsWith(QStringLiteral("server stopped")), qPrintable(lines.last()));
    }

    void secretsMasked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        // The stars are always three, so the masked value does not give away the length of the
        // secret.
        QTest::newRow("xml attribute") << "<item id=\"1\" password=\"hunter2\"/>" << "<item id=\"1\" password=\"***\"/>";
        QTest::newRow("single quotes") << "<item cvv2='123' track_data='%B4111'/>"
                                       << "<item cvv2='***' track_data='***'/>";
        QTest::newRow("card number") << "<item card_number=\"4111111111111111\"/>"
                                     << "<item card_number=\"***1111\"/>";
        // The name may be the end of a longer one, joined by an underscore. The number after
        // "port" shows that values of other names stay as they are.
        QTest::newRow("json") << "{\"database_password\": \"581047\", \"port\": 6666}"
                              << "{\"database_password\": \"***\", \"port\": 6666}";
        // This is how Qt prints a QMap of bound values. Name and value are not joined by an equals
        // sign or a colon here: the value is the quoted text inside the QVariant that follows the
        // name.
        QTest::newRow("bound values") << "QMap((\":id\", QVariant(QString, \"1\"))(\":password\", QVariant(QString, \"pw\")))"
                                      << "QMap((\":id\", QVariant(QString, \"1\"))(\":password\", QVariant(QString, \"***\")))";
        // Here the secret is the text of the element and not the value of an attribute, so it is
        // found by the element.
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
        // The same name, card_number, is treated in two ways: a login card shows nothing of its
        // number, while the gift card in the next row keeps the last four digits.
        QTest::newRow("login card, whole number")
            << "<query xmlns=\"urn:xmpp:zvusercard\" store=\"s1@zorvik\"><item card_number=\"LC88123456\"/></query>"
            << "<query xmlns=\"urn:xmpp:zvusercard\" store=\"s1@zorvik\"><item card_number=\"***\"/></query>";
        // This number fails the Luhn check and is masked all the same, because its name decides
        // and not its digits.
        QTest::newRow("gift card keeps last four")
            << "<query xmlns=\"urn:xmpp:zvgiftcard\"><item card_number=\"6000123412345678\"/></query>"
            << "<query xmlns=\"urn:xmpp:zvgiftcard\"><item card_number=\"***5678\"/></query>";
        // Inside an attribute the quotes of the SQL are written as &apos;. They must end the value
        // as plain quotes do, and stay in the text.
        QTest::newRow("code in station sql, traffic")
            << "<query xmlns=\"urn:xmpp:zvusersearch\" sql=\"SELECT id FROM t WHERE code_number=&apos;4711&apos;\"/>"
            << "<query xmlns=\"urn:xmpp:zvusersearch\" sql=\"SELECT id FROM t WHERE code_number=&apos;***&apos;\"/>";
        QTest::newRow("card in station sql, debug line")
            << "station sql refused: \"SELECT store AS id FROM user_card_tb WHERE card_number = 'LC88123456'\""
            << "station sql refused: \"SELECT store AS id FROM user_card_tb WHERE card_number = '***'\"";
        // A row's masked account shows as a row keeps it, whatever was sent.
        QTest::newRow("masked account sent whole")
            << "<item id=\"p1\" masked_payment_account=\"4111111111111112\"/>"
            << "<item id=\"p1\" masked_payment_account=\"************1112\"/>";
        // Only digits turn into stars. Blanks and dashes keep their places, and the last four
        // digits stay readable.
        QTest::newRow("masked account in groups")
            << "<item masked_payment_account='4111 1111 1111 1112' masked_payment_account=\"4111-1111-1111-1112\"/>"
            << "<item masked_payment_account='**** **** **** 1112' masked_payment_account=\"****-****-****-1112\"/>";
        QTest::newRow("masked account, json") << "{\"Masked_Payment_Account\": \"4111 1111 1111 1112\", \"n\": 1}"
                                              << "{\"Masked_Payment_Account\": \"**** **** **** 1112\", \"n\": 1}";
        QTest::newRow("masked account, entities")
            << "<query sql=\"masked_payment_account=&apos;4111111111111112&apos;\"/>"
            << "<query sql=\"masked_payment_account=&apos;************1112&apos;\"/>";
        // The value has no closing quote. What is there is masked up to its own last four digits,
        // so "4111 1111 1111" becomes "**** **** 1111".
        QTest::newRow("masked account, cut off") << "<item masked_payment_account=\"4111 1111 1111"
                                                 << "<item masked_payment_account=\"**** **** 1111";
        // Masking a masked value changes nothing, so a text may pass through here more than once.
        QTest::newRow("masked account, masked") << "<item masked_payment_account=\"************1111\"/>"
                                                << "<item masked_payment_account=\"************1111\"/>";
        QTest::newRow("masked account, bound")
            << "QMap((\":masked_payment_account\", QVariant(QString, \"5555 5555 5555 4440\")))"
            << "QMap((\":masked_payment_account\", QVariant(QString, \"**** **** **** 4440\")))";
        QTest::newRow("names in any case") << "<item PassWord=\"a\" CVV2='1' Card_Number=\"4111111111111111\"/>"
                                           << "<item PassWord=\"***\" CVV2='***' Card_Number=\"***1111\"/>";
        // The accented letter takes two bytes in UTF-8 but is one character, so a position counted
        // in one unit and used in the other would put the stars in the wrong place.
        QTest::newRow("other than ASCII around") << QString::fromUtf8("<item name=\"Crème\" password=\"hunter2\"/>")
                                                 << QString::fromUtf8("<item name=\"Crème\" password=\"***\"/>");
        QTest::newRow("plain text untouched") << "nothing to hide" << "nothing to hide";
        // "monkey" ends in "key" but is a different word. The keys masked above have an underscore
        // before that part, as in "app_key".
        QTest::newRow("keys that are not secrets") << "<item monkey=\"1\"/>" << "<item monkey=\"1\"/>";
    }
    void secretsMasked()
    {
        QFETCH(QString, text);
        QTEST(ZVLog::maskSecrets(text), "masked");
    }

    // A payment-card number is masked wherever it stands: 13 to 19 digits
    // that pass the Luhn check, in a whole run or in groups written with
    // blanks or dashes, keep their last four digits; dates, times, phone
    // numbers and ids stay readable.
    void cardNumbersMasked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        QTest::newRow("in element text") << "<message><body>card 4111111111111111 ok</body></message>"
                                         << "<message><body>card ***1111 ok</body></message>";
        QTest::newRow("in any attribute") << "<item note=\"4111111111111111\" id=\"7\"/>"
                                          << "<item note=\"***1111\" id=\"7\"/>";
        QTest::newRow("13 digits") << "<item n='4222222222222'/>" << "<item n='***2222'/>";
        QTest::newRow("15 digits") << "<b>378282246310005</b>" << "<b>***0005</b>";
        QTest::newRow("19 digits") << "<b>1234567890123456785</b>" << "<b>***6785</b>";
        // Letters touching an unbroken run do not protect it. For numbers in groups it is the
        // other way round, as a later row shows.
        QTest::newRow("next to letters") << "<b>pan4111111111111111x</b>" << "<b>pan***1111x</b>";
        QTest::newRow("two in one line") << "<a n='4111111111111111'>4222222222222</a>"
                                         << "<a n='***1111'>***2222</a>";
        QTest::newRow("in a debug line") << "select: QMap((\":note\", QVariant(QString, \"4111111111111111\")))"
                                         << "select: QMap((\":note\", QVariant(QString, \"***1111\")))";
        QTest::newRow("with a secret by name") << "<item password='x' note='4111111111111111'/>"
                                               << "<item password='***' note='***1111'/>";
        // These 12 digits pass the Luhn check, and so do the 20 of the next row. Only their length
        // keeps them readable, so the two rows test the limits of 13 and 19.
        QTest::newRow("12 digits untouched") << "<b>123456789015</b>" << "<b>123456789015</b>";
        QTest::newRow("20 digits untouched") << "<b>12345678901234567894</b>" << "<b>12345678901234567894</b>";
        // With every second digit doubled, counted from the right, 4111111111111111 adds up to 30,
        // a multiple of 10. A last digit of 2 makes it 31, so this number stays.
        QTest::newRow("failing the check untouched") << "<b>4111111111111112</b>" << "<b>4111111111111112</b>";
        // The first 16 digits alone would pass the check. The run is taken as a whole, and its 23
        // digits are too many.
        QTest::newRow("inside a longer run untouched") << "<b>41111111111111110000000</b>"
                                                       << "<b>41111111111111110000000</b>";
        // Written in groups, with blanks or dashes: masked as one run is.
        QTest::newRow("groups of four, blanks") << "<b>4111 1111 1111 1111</b>" << "<b>***1111</b>";
        QTest::newRow("groups of four, dashes") << "<item note='4111-1111-1111-1111' id='7'/>"
                                                << "<item note='***1111' id='7'/>";
        QTest::newRow("blanks around a dash") << "card 4111 - 1111 - 1111 - 1111." << "card ***1111.";
        QTest::newRow("two blanks") << "card 4111  1111  1111  1111." << "card ***1111.";
        QTest::newRow("four, six, five") << "<b>3782 822463 10005</b>" << "<b>***0005</b>";
        // A last group may be as short as one digit: 4 + 4 + 4 + 1 = 13, the smallest number of
        // digits that counts.
        QTest::newRow("13 digits, the last group of one") << "<b>4222 2222 2222 2</b>" << "<b>***2222</b>";
        QTest::newRow("19 digits in five groups") << "<b>1234 5678 9012 3456 785</b>" << "<b>***6785</b>";
        // The number has to end before the amount. Taken together with the 12 there would be 18
        // digits, which fail the check, and the card number would be missed.
        QTest::newRow("followed by a number")
            << "select: QMap((\":note\", QVariant(QString, \"4111 1111 1111 1111 12.50\")))"
            << "select: QMap((\":note\", QVariant(QString, \"***1111 12.50\")))";
        QTest::newRow("after a number") << "paid 12 4111 1111 1111 1111" << "paid 12 ***1111";
        QTest::newRow("after a time") << "10:00:00 4111 1111 1111 1111 ok" << "10:00:00 ***1111 ok";
        // Before a group a dash is only a separator, even with letters in front of it. A letter
        // directly at the first digit is a different case.
        QTest::newRow("after a dash") << "<b>PAN-4111-1111-1111-1111</b>" << "<b>PAN-***1111</b>";
        QTest::newRow("two grouped in one line") << "<a n='4111 1111 1111 1111'>4222-2222-2222-2</a>"
                                                 << "<a n='***1111'>***2222</a>";
        // What stays readable: groups too short, too few, too long, or that
        // run into letters, and numbers failing the check.
        QTest::newRow("grouped, failing the check untouched") << "<b>4111 1111 1111 1112</b>"
                                                               << "<b>4111 1111 1111 1112</b>";
        QTest::newRow("date and time untouched") << "<b>2026-12-13 10:00:00 2026-12-14 00:00:00</b>"
                                                 << "<b>2026-12-13 10:00:00 2026-12-14 00:00:00</b>";
        // There are 18 digits here, within the range, but in groups of one, two and four as dates
        // have them.
        QTest::newRow("dates in a row untouched") << "period 2026 12 13 2026 12 14 1 2" << "period 2026 12 13 2026 12 14 1 2";
        QTest::newRow("phone numbers untouched") << "<item phone='+1 555-123-4567' alt='030 1234 5678 90'/>"
                                                 << "<item phone='+1 555-123-4567' alt='030 1234 5678 90'/>";
        QTest::newRow("phone with country untouched") << "<b>+49 1512 3456 7890</b>" << "<b>+49 1512 3456 7890</b>";
        QTest::newRow("digits of a UUID untouched") << "<item id='{1234abcd-5678-9012-3456-7890123ef012}'/>"
                                                    << "<item id='{1234abcd-5678-9012-3456-7890123ef012}'/>";
        // The three middle groups make only 12 digits, and the outer ones, of 8 and 12 digits, are
        // too long for a card's groups.
        QTest::newRow("digit UUID untouched") << "<item id='{12345678-1234-5678-9012-123456789012}'/>"
                                              << "<item id='{12345678-1234-5678-9012-123456789012}'/>";
        QTest::newRow("next to letters untouched") << "<b>x4111 1111 1111 1111</b> <b>4111-1111-1111-1111y</b>"
                                                   << "<b>x4111 1111 1111 1111</b> <b>4111-1111-1111-1111y</b>";
        // The same 16 digits as the card number above, which pass the check. Only the size of the
        // groups keeps them readable, and so it is in the next row with its group of seven.
        QTest::newRow("groups of two untouched") << "<b>41 11 11 11 11 11 11 11</b>" << "<b>41 11 11 11 11 11 11 11</b>";
        QTest::newRow("a group of seven untouched") << "<b>4111111 1111 1111 1</b>" << "<b>4111111 1111 1111 1</b>";
        QTest::newRow("more than 19 digits in groups untouched") << "<b>1234 5678 9012 3456 7890</b>"
                                                                 << "<b>1234 5678 9012 3456 7890</b>";
    }
    void cardNumbersMasked()
    {
        QFETCH(QString, text);
        QTEST(ZVLog::maskSecrets(text), "masked");
        // The same through the writer, as a line of the traffic.
        ZVLog log;
        // Static, so that it counts on from row to row: the clock is frozen, and a new prefix
        // gives each row a file of its own.
        static int row = 0;
        log.setPrefix(QStringLiteral("cards%1").arg(++row));
        ZVLog::initGlobalLogger();
        ZVLog::logLibraryLine(QXmppLogger::ReceivedMessage, text.toUtf8());
        ZVLog::flush();
        const QStringList lines = readLines(ZVLog::currentFile());
        QVERIFY(!lines.isEmpty());
        QFETCH(QString, masked);
        QVERIFY2(lines.last().endsWith(QStringLiteral(" RECEIVED ") + masked), qPrintable(lines.last()));
    }

    // A file that reaches the size bound is followed by a new one at once,
    // announced in its last line; no line is lost or torn, and the order
    // holds across the files.
    void rotationBySize()
    {
        QTemporaryDir dir;
        ZVLog::setLogPath(dir.path());
        // Small enough that a few dozen lines fill a file; with 0 none of the files is removed, as
        // the test reads them all.
        ZVLog::setBounds(2000, 0);
        ZVLog log;
        log.setPrefix(QStringLiteral("size"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        const QString first = ZVLog::currentFile();
        // The number always has three digits, which lets the loop below cut it out by position.
        // Even without the stamp a line takes over 60 bytes, so a hundred lines fill several files
        // of 2000.
        for (int i = 0; i < 100; ++i)
            qDebug().noquote() << QStringLiteral("line %1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(40, QLatin1Char('x'));
        ZVLog::flush();
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, ZVLog::kDefaultFilesKept);
        QVERIFY(ZVLog::currentFile() != first);
        QStringList files = QDir(dir.path() + QStringLiteral("/log")).entryList({QStringLiteral("size_*.txt")}, QDir::Files, QDir::Name);
        QVERIFY2(files.size() >= 4, qPrintable(files.join(' ')));
        // The frozen clock gives every file the same time: numbered after the first.
        QCOMPARE(files.first(), QFileInfo(first).fileName());
        QStringList all;
        QString file = first;
        for (int k = 0; !file.isEmpty(); ++k) {
            // Ends the walk if the announcements should lead in a circle, which would otherwise
            // never stop.
            QVERIFY(k < files.size());
            const QStringList lines = readLines(file);
            // A file may go over the bound by the line that reaches it and the announcement after
            // that. The 200 bytes leave room for both.
            QVERIFY(QFileInfo(file).size() < 2000 + 200);
            QString next;
            for (const QString &l : lines) {
                const int at = l.indexOf(QStringLiteral("Debug: line "));
                // "Debug: line " is 12 characters long, and the three after it are the number.
                if (at >= 0)
                    all << l.mid(at + 12, 3);
                const int announced = l.indexOf(QStringLiteral("Debug: log file:  \""));
                // The text searched for is 19 characters long with its two blanks and the opening
                // quote, so the path starts there and ends at the next quote.
                if (announced >= 0)
                    next = l.mid(announced + 19).section(QLatin1Char('"'), 0, 0);
            }
            // An announcement anywhere but in the last line would mean that lines were still
            // written to a file after its successor was named.
            if (!next.isEmpty())
                QVERIFY2(lines.last().contains(QStringLiteral("log file:  \"") + next + QLatin1Char('"')), qPrintable(lines.last()));
            file = next;
        }
        QCOMPARE(all.size(), 100);
        for (int i = 0; i < 100; ++i)
            QCOMPARE(all.at(i), QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')));
    }

    // The size bound and the hourly switch together: each starts a new
    // file, and the names follow the injected clock.
    void rotationByHourAndSize()
    {
        QTemporaryDir dir;
        ZVLog::setLogPath(dir.path());
        ZVLog::setBounds(3000, 0);
        ZVLog log;
        log.setPrefix(QStringLiteral("both"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        qDebug() << "first hour";
        ZVClock::advance(3600 * 1000);
        ZVLog::initGlobalLogger(); // what the hourly timer does
        const QString hourly = ZVLog::currentFile();
        QVERIFY(hourly.endsWith(QStringLiteral("both_2021_03_03_15_05_09_042.txt")));
        // Moves the time from 15:05:09.042 to 15:05:10.542 before the file fills, so that a file
        // started for its size is told apart by its name from the one the hour started.
        ZVClock::advance(1500);
        // Eighty lines of more than 60 bytes are over the 3000 of the bound, so at least one more
        // file must follow the hourly one.
        for (int i = 0; i < 80; ++i)
            qDebug() << "second hour" << i << QString(30, QLatin1Char('y'));
        ZVLog::flush();
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, ZVLog::kDefaultFilesKept);
        const QStringList files = QDir(dir.path() + QStringLiteral("/log")).entryList(QDir::Files, QDir::Name);
        // Checked first because the names at 0, 1 and 2 are read next. More files than three are
        // allowed.
        QVERIFY2(files.size() >= 3, qPrintable(files.join(' ')));
        QCOMPARE(files.at(0), QStringLiteral("both_2021_03_03_14_05_09_042.txt"));
        QCOMPARE(files.at(1), QStringLiteral("both_2021_03_03_15_05_09_042.txt"));
        QCOMPARE(files.at(2), QStringLiteral("both_2021_03_03_15_05_10_542.txt"));
    }

    // Only the newest files are kept: older ones of the folder go, by the
    // time in their names, whatever their prefix; other files stay.
    void retention()
    {
        QTemporaryDir dir;
        QDir().mkpath(dir.path() + QStringLiteral("/log"));
        // Makes a small file and returns true only if it was opened and all four bytes were
        // written, so a test that could not prepare its files fails at once.
        auto touch = [&](const QString &name) {
            QFile f(dir.path() + QStringLiteral("/log/") + name);
            return f.open(QIODevice::WriteOnly) && f.write("old\n") == 4;
        };
        // The files are made during the test, so their dates on disk are new. Only the 2020 in the
        // name makes this one old.
        QVERIFY(touch(QStringLiteral("deamon_2020_01_01_00_00_00_000.txt")));
        QVERIFY(touch(QStringLiteral("Global_Log_2020_06_01_00_00_00_000.txt")));
        QVERIFY(touch(QStringLiteral("notes.txt")));
        // By its date this would be the newest of all, but the name does not end in ".txt". It
        // must neither be removed nor take the place of one of the three kept files.
        QVERIFY(touch(QStringLiteral("deamon_2099_01_01_00_00_00_000.txt.gz")));
        ZVLog::setLogPath(dir.path());
        ZVLog::setBounds(1500, 3);
        ZVLog log;
        log.setPrefix(QStringLiteral("kept"));
        ZVLog::redirectDebugInfo();
        ZVLog::initGlobalLogger();
        for (int i = 0; i < 200; ++i) {
            // One second per line, so that the files get rising times in their names and it is
            // clear which are the newest.
            ZVClock::advance(1000);
            qDebug() << "line" << i << QString(40, QLatin1Char('z'));
        }
        ZVLog::flush();
        ZVLog::setBounds(ZVLog::kDefaultMaxFileBytes, ZVLog::kDefaultFilesKept);
        const QStringList files = QDir(dir.path() + QStringLiteral("/log")).entryList(QDir::Files, QDir::Name);
        QStringList logs = files.filter(QRegularExpression(QStringLiteral("^kept_.*\\.txt$")));
        // Exactly three, and the file being written is one of them, as the next check shows.
        QCOMPARE(logs.size(), 3);
        QVERIFY(logs.contains(QFileInfo(ZVLog::currentFile()).fileName()));
        QVERIFY(files.contains(QStringLiteral("notes.txt")));
        QVERIFY(files.contains(QStringLiteral("deamon_2099_01_01_00_00_00_000.txt.gz")));
        QVERIFY(!files.contains(QStringLiteral("deamon_2020_01_01_00_00_00_000.txt")));
        QVERIFY(!files.contains(QStringLiteral("Global_Log_2020_06_01_00_00_00_000.txt")));
        // The newest lines are all there.
        QVERIFY(readLines(ZVLog::currentFile()).last().contains(QStringLiteral("line 199")));
    }

    // The writer looks for names only where a line differs from the last
    // clean one (the copies of one change differ in their addressee): a
    // name that starts in the shared part and ends in the changed one, or
    // the other way round, is found all the same.
    void linesAfterACleanLineMasked_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("written");
        // The line is alike for all stations but for the addressee put in at %1, which is the case
        // the comparison with the last clean line is meant for.
        const QString copy = QStringLiteral("<iq to=\"%1\"><query xmlns=\"urn:xmpp:zvorder\"><item id=\"1\" name=\"a\"/></query></iq>");
        QTest::newRow("copies to other stations")
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), copy.arg(QStringLiteral("st3@zorvik")),
                           copy.arg(QStringLiteral("st14@zorvik"))}
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), copy.arg(QStringLiteral("st3@zorvik")),
                           copy.arg(QStringLiteral("st14@zorvik"))};
        // The lines share the start up to "pass" and differ in "port" and "word". A search of the
        // changed letters alone would find "word", which is no name of a secret.
        QTest::newRow("name ends in the changed part")
            << QStringList{QStringLiteral("<item id=\"1\" passport=\"x\"/>"), QStringLiteral("<item id=\"1\" password=\"x\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" passport=\"x\"/>"), QStringLiteral("<item id=\"1\" password=\"***\"/>")};
        // Only the first letter of the name changes. The number fails the Luhn check, so the first
        // line is clean, and the second is masked by its name alone.
        QTest::newRow("name starts in the changed part")
            << QStringList{QStringLiteral("<item id=\"1\" xard_number=\"4111111111111112\"/>"),
                           QStringLiteral("<item id=\"1\" card_number=\"4111111111111112\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" xard_number=\"4111111111111112\"/>"),
                           QStringLiteral("<item id=\"1\" card_number=\"***1112\"/>")};
        // The shared start and the shared end both cover the n="2" of the shorter line. If it were
        // counted twice, the changed part would come out too short and the key in the middle could
        // be missed.
        QTest::newRow("longer line, name in the middle")
            << QStringList{QStringLiteral("<item id=\"1\" n=\"2\"/>"), QStringLiteral("<item id=\"1\" n=\"2\" key=\"k\" n=\"2\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" n=\"2\"/>"), QStringLiteral("<item id=\"1\" n=\"2\" key=\"***\" n=\"2\"/>")};
        // The masked line in the middle does not become the one compared with: the third line is
        // still held against the first, from which it differs in the addressee and the name.
        QTest::newRow("after a masked line, the clean one before still counts")
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), QStringLiteral("<item token=\"t\"/>"),
                           copy.arg(QStringLiteral("st3@zorvik")).replace(QStringLiteral("name"), QStringLiteral("secret"))}
            << QStringList{copy.arg(QStringLiteral("st2@zorvik")), QStringLiteral("<item token=\"***\"/>"),
                           copy.arg(QStringLiteral("st3@zorvik")).replace(QStringLiteral("name=\"a\""), QStringLiteral("secret=\"***\""))};
        QTest::newRow("a changed digit makes a card number")
            << QStringList{QStringLiteral("<item id=\"1\" note=\"4111111111111112\"/>"),
                           QStringLiteral("<item id=\"1\" note=\"4111111111111111\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" note=\"4111111111111112\"/>"),
                           QStringLiteral("<item id=\"1\" note=\"***1111\"/>")};
        // The new line has lost one digit and gained nothing, so its changed part is empty. The 20
        // digits before were too many, and the 19 left make a card number that must be found from
        // the place of the change.
        QTest::newRow("a long run cut short at its end")
            << QStringList{QStringLiteral("<item note=\"12345678901234567855\" id=\"1\"/>"),
                           QStringLiteral("<item note=\"1234567890123456785\" id=\"1\"/>")}
            << QStringList{QStringLiteral("<item note=\"12345678901234567855\" id=\"1\"/>"),
                           QStringLiteral("<item note=\"***6785\" id=\"1\"/>")};
        QTest::newRow("a changed digit makes a grouped card number")
            << QStringList{QStringLiteral("<item id=\"1\" note=\"4111 1111 1111 1112\"/>"),
                           QStringLiteral("<item id=\"1\" note=\"4111 1111 1111 1111\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" note=\"4111 1111 1111 1112\"/>"),
                           QStringLiteral("<item id=\"1\" note=\"***1111\"/>")};
        // Again nothing but a removal: with the letter gone, the groups before it count as a card
        // number although all of them are in the shared part.
        QTest::newRow("a letter after the groups taken away")
            << QStringList{QStringLiteral("<item id=\"1\" note=\"4111-1111-1111-1111x\"/>"),
                           QStringLiteral("<item id=\"1\" note=\"4111-1111-1111-1111\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" note=\"4111-1111-1111-1111x\"/>"),
                           QStringLiteral("<item id=\"1\" note=\"***1111\"/>")};
        // The number fails the Luhn check, so under the first name it stays readable and the line
        // counts as clean. Two names that are alike at both ends then decide about the same
        // digits.
        QTest::newRow("an account written whole after a clean line")
            << QStringList{QStringLiteral("<item id=\"1\" masked_payment_amount=\"4111111111111112\"/>"),
                           QStringLiteral("<item id=\"1\" masked_payment_account=\"4111111111111112\"/>")}
            << QStringList{QStringLiteral("<item id=\"1\" masked_payment_amount=\"4111111111111112\"/>"),
                           QStringLiteral("<item id=\"1\" masked_payment_account=\"************1112\"/>")};
        // The second line is written unchanged because its account is masked already. It must not
        // lead the writer to let the whole account in the third line through.
        QTest::newRow("an account written whole after a masked one")
            << QStringList{QStringLiteral("<item id=\"1\" n=\"2\"/>"),
                           QStringLiteral("(\":masked_payment_account\", QVariant(QString, \"************1112\"))"),
                           QStringLiteral("(\":masked_payment_account\", QVariant(QString, \"4111 1111 1111 1112\"))")}
            << QStringList{QStringLiteral("<item id=\"1\" n=\"2\"/>"),
                           QStringLiteral("(\":masked_payment_account\", QVariant(QString, \"************1112\"))"),
                           QStringLiteral("(\":masked_payment_account\", QVariant(QString, \"**** **** **** 1112\"))")};
        // The digit before the number turns into a letter, which brings the run from 20 digits
        // down to 19. The change is at the front, while most of the digits are in the shared end.
        QTest::newRow("a long run cut short at its start")
            << QStringList{QStringLiteral("<item note=\"x51234567890123456785\" id=\"1\"/>"),
                           QStringLiteral("<item note=\"xy1234567890123456785\" id=\"1\"/>")}
            << QStringList{QStringLiteral("<item note=\"x51234567890123456785\" id=\"1\"/>"),
                           QStringLiteral("<item note=\"xy***6785\" id=\"1\"/>")};
        QTest::newRow("other than ASCII in the changed part")
            << QStringList{QStringLiteral("<item name=\"Creme\" password2=\"x\"/>").replace(QStringLiteral(" password2=\"x\""), QString()),
                           QString::fromUtf8("<item name=\"Crème\" password=\"hunter2\"/>")}
            << QStringList{QStringLiteral("<item name=\"Creme\"/>"), QString::fromUtf8("<item name=\"Crème\" password=\"***\"/>")};
        // The third line is the one sent in pieces, and its first piece is a single byte, half of
        // the accented letter. Decoding each piece by itself would spoil that letter.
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
            // The place in the row picks the form: text, bytes, or three pieces. A row therefore
            // needs a third line to reach the pieces.
            switch (i % 3) {
            case 0: ZVLog::logLibraryLine(QXmppLogger::SentMessage, lines.at(i)); break;
            case 1: ZVLog::logLibraryLine(QXmppLogger::SentMessage, bytes); break;
            default: {
                // The first cut comes after one byte and the second in the middle. This needs at
                // least two bytes: with fewer, b - a would be negative and mid() would then take
                // everything up to the end.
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
        // The length is given because a QByteArray made from the bare literal would end at the
        // zero by itself, and nothing would be tested.
        ZVLog::logLibraryLine(QXmppLogger::SentMessage, QByteArray("<a/>\0<b/>", 9));
        // The zero is in the second piece and ends the whole stanza: the "x" after it and all of
        // the third piece are left out.
        ZVLog::logLibraryLine(QXmppLogger::SentMessage, QByteArray("<c"), QByteArray("/>\0x", 4), QByteArray("<d/>"));
        const QStringList got = sentLines();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(got, (QStringList{"<a/>", "<c/>"}));
    }

    // Random lines, each one edit away from a line with names of secrets
    // short of their last letter and digits one short of a card number
    // (half the edits add the letter, half change anything anywhere, digits
    // too): each is written as it is masked alone.
    void everyLineMaskedAsOnItsOwn()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("random"));
        ZVLog::initGlobalLogger();
        const QStringList shortNames{QStringLiteral("passwor"), QStringLiteral("card_numbe"), QStringLiteral("secre"),
                                     QStringLiteral("ke"), QStringLiteral("toke"), QStringLiteral("cvv"),
                                     QStringLiteral("track_dat")};
        // The letter at each place completes the name at the same place above, "passwor" with "d"
        // and so on to "track_dat" with "a". Both lists must keep the same order and length.
        const QString lastLetters = QStringLiteral("drtyn2a");
        QString base = QStringLiteral("<iq to=\"st1@zorvik\"><query xmlns=\"urn:xmpp:zvorder\"><item");
        for (const QString &name : shortNames)
            base += QLatin1Char(' ') + name + QStringLiteral("=\"4111111111111112\"");
        base += QStringLiteral(" name=\"a\"/></query></iq>");
        // Some pieces can complete a name or a number, and the empty one only deletes. The long s
        // is there because Unicode matches it with "s" when case is ignored, although it is not an
        // ASCII letter.
        const QStringList pieces{QStringLiteral("word"), QStringLiteral("r"), QStringLiteral("y"), QStringLiteral("st2@zorvik"),
                                 QString(), QString::fromUtf8("é"), QString::fromUtf8("ſ"), QStringLiteral("E"),
                                 QStringLiteral("1"), QStringLiteral("09")};
        // The fixed seed gives the same lines in every run, so a failure can be repeated.
        QRandomGenerator random(20261213);
        QStringList expected;
        int clean = 0;
        for (int i = 0; i < 5000; ++i) {
            QString line = base;
            if (random.bounded(2) == 0) {
                const int k = int(random.bounded(shortNames.size()));
                // Searching with the blank and the equals sign finds the name itself: "ke" alone
                // would also match inside "toke". The letter goes between the end of the name and
                // the equals sign.
                line.insert(line.indexOf(QLatin1Char(' ') + shortNames.at(k) + QLatin1Char('=')) + 1 + shortNames.at(k).size(),
                            lastLetters.at(k));
            } else {
                const int at = int(random.bounded(line.size() + 1));
                // Replaces none to three characters, but no more than are left. With none it only
                // inserts, also at the very end, as the position may equal the length.
                line.replace(at, qMin(int(random.bounded(4)), line.size() - at), pieces.at(int(random.bounded(pieces.size()))));
            }
            ZVLog::logLibraryLine(QXmppLogger::SentMessage, line);
            // maskSecrets() sees this one line, while the writer also uses the line before. Equal
            // results show that the writer's shortcut changes nothing.
            expected << ZVLog::maskSecrets(line);
            clean += expected.last() == line ? 1 : 0;
        }
        // About half of the lines have a completed name. If nearly all were clean or nearly all
        // masked, the comparison below would leave one of the two cases almost untested.
        QVERIFY(clean > 1000 && clean < 4000); // both kinds, many of each
        const QStringList got = sentLines();
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i)
            QCOMPARE(got.at(i), expected.at(i));
    }

    // The same for card numbers written in groups: random lines, each one
    // edit away from a line of numbers one digit, blank or dash short of a
    // card number (or one letter too many), are each written as masked
    // alone.
    void groupedNumbersMaskedAsOnTheirOwn()
    {
        ZVLog log;
        log.setPrefix(QStringLiteral("grouped"));
        ZVLog::initGlobalLogger();
        // Each number lacks one thing: a and d have a wrong last digit, c has 14 digits and needs
        // a 5 at its end, and b and f touch a letter. One edit from the list below can turn them
        // into card numbers.
        const QString base = QStringLiteral(
            "<iq to=\"st1@zorvik\"><query xmlns=\"urn:xmpp:zvorder\"><item a=\"4111 1111 1111 1112\" "
            "b=\"x4111-1111-1111-1111\" c=\"3782 822463 1000\" d=\"4222 2222 2222 3\" e=\"2026-12-13 10:00\" "
            "f=\"4111 1111 1111 1111y\" name=\"a\"/></query></iq>");
        const QStringList pieces{QStringLiteral(" "), QStringLiteral("-"), QStringLiteral("  "), QStringLiteral("1"),
                                 QStringLiteral("5"), QStringLiteral("09"), QStringLiteral("x"), QString(),
                                 QStringLiteral("\""), QString::fromUtf8("é")};
        QRandomGenerator random(20261214);
        QStringList expected;
        int clean = 0;
        for (int i = 0; i < 5000; ++i) {
            QString line = base;
            const int at = int(random.bounded(line.size() + 1));
            line.replace(at, qMin(int(random.bounded(3)), line.size() - at), pieces.at(int(random.bounded(pieces.size()))));
            ZVLog::logLibraryLine(QXmppLogger::SentMessage, line);
            expected << ZVLog::maskSecrets(line);
            clean += expected.last() == line ? 1 : 0;
        }
        // Only a few random edits complete a number, so the upper limit is close to 5000. It still
        // asks for more than ten masked lines.
        QVERIFY2(clean > 1000 && clean < 4990, qPrintable(QString::number(clean))); // both kinds
        const QStringList got = sentLines();
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i)
            QCOMPARE(got.at(i), expected.at(i));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
