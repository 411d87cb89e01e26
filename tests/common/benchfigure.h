#pragma once

#include <QRegularExpression>
#include <QString>
#include <QtTest>

#include <cstdio>

// A figure of processor time a test measures (the event loop's longest turn
// under a load it makes) and leaves to the benchmark: a test that runs
// beside the rest of the suite cannot bound it, since a busy machine makes
// every step of the loop cost more now and then (a virtual machine's page
// faults, and the processors a thread waits for inside the system). The
// test asserts what the server decides (bytes, stanzas and steps a turn);
// bench/run.sh (its "turns" step) runs the test, reads the line
// "figure <name> <value>" and holds the value to its bound. The name is
// `name`, then the data row's tag where there is one, in lower case, with
// "_" for each run of what is neither letter nor digit.
inline void benchFigure(const QString &name, qint64 value)
{
    QString full = name;
    if (const char *tag = QTest::currentDataTag())
        full += QLatin1Char('_') + QString::fromUtf8(tag);
    full = full.toLower();
    full.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("_"));
    // Past any log capture of the test.
    fprintf(stderr, "figure %s %lld\n", qPrintable(full), qlonglong(value));
    fflush(stderr);
}
