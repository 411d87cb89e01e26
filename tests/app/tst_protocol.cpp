// The protocol reference: docs/protocol.md is what `zvserver --protocol`
// prints, and it names and describes every namespace the server serves.
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "frame/sentityregistry.h"
#include "staff/suserhandler.h"

class TestProtocol : public QObject
{
    Q_OBJECT
private:
    QString printed()
    {
        QProcess process;
        process.start(QStringLiteral(ZVSERVER_PATH), {QStringLiteral("--protocol")});
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            return QString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

private Q_SLOTS:
    void committedFileIsWhatTheCodePrints()
    {
        const QString text = printed();
        QVERIFY(!text.isEmpty());
        QFile f(QStringLiteral(ZV_PROTOCOL_DOC));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString committed = QString::fromUtf8(f.readAll());
        if (committed != text) {
            const QStringList a = committed.split(QLatin1Char('\n'));
            const QStringList b = text.split(QLatin1Char('\n'));
            int i = 0;
            while (i < a.size() && i < b.size() && a.at(i) == b.at(i))
                ++i;
            QFAIL(qPrintable(QStringLiteral("docs/protocol.md differs from `zvserver --protocol` at line %1 "
                                            "(run `build/zvserver --protocol > docs/protocol.md`):\n%2\n%3")
                                 .arg(i + 1)
                                 .arg(a.value(i), b.value(i))));
        }
    }

    void everyNamespaceDescribed()
    {
        const QString text = printed();
        QVERIFY(!text.contains(QStringLiteral("(undescribed)")));
        QStringList namespaces = {SUserHandler::wire().ns};
        // Every namespace with a handler, also one that is wired but not
        // offered (a station may still send it and needs to know the answer).
        for (const SExtensionEntry &e : SEntityRegistry::extensionTable())
            if (*e.ns)
                namespaces << QString::fromLatin1(e.ns);
        for (const QString &ns : namespaces) {
            const int at = text.indexOf(QStringLiteral("\n### ") + ns + QLatin1Char('\n'));
            QVERIFY2(at >= 0, qPrintable(ns));
            // Each section says what the namespace is for and shows an example.
            const int next = text.indexOf(QStringLiteral("\n### "), at + 1);
            const QString section = text.mid(at, next < 0 ? -1 : next - at);
            QVERIFY2(section.contains(QStringLiteral("```xml")), qPrintable(ns));
        }
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
