// Text as the tables compare it, where the server reads it without a
// statement: the fold of ZVCollation against the database's own weights
// (utf8mb3_general_ci) for every character of the Basic Multilingual Plane.
#include <QHash>
#include <QSqlQuery>
#include <QtTest>

#include "database/zvcollation.h"
#include "testdatabase.h"

namespace {
// The characters of the names the server decides on (ASCII capitals,
// digits, '_'), and the blank that ends a spelling: where the fold must be
// exact.
const QString kExact = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ ");
}

class TestCollation : public QObject
{
    Q_OBJECT
private:
    // Every character of the plane (surrogates aside), and its weight as
    // the database gives it (four hexadecimal digits each).
    QString m_all;
    QString m_weights;
    QString weightOf(int i) const { return m_weights.mid(i * 4, 4); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(TestDatabase::available(), "run through the test command, which starts MariaDB");
        for (uint c = 1; c < 0x10000; ++c)
            if (!QChar::isSurrogate(c))
                m_all += QChar(c);
        // A part at a time: the driver takes the result's size from the
        // statement, not from the value bound.
        QSqlQuery q(TestDatabase::serverConnection());
        QVERIFY(q.prepare(QStringLiteral("SELECT CAST(HEX(WEIGHT_STRING(CONVERT(? USING utf8mb3) "
                                         "COLLATE utf8mb3_general_ci)) AS CHAR(1024))")));
        for (int from = 0; from < m_all.size(); from += 256) {
            q.addBindValue(m_all.mid(from, 256));
            QVERIFY(q.exec() && q.next());
            m_weights += q.value(0).toString();
        }
        QCOMPARE(m_weights.size(), m_all.size() * 4);
    }

    // For every character of the plane, the fold gives one of the
    // characters the server's values are made of (or the blank) exactly
    // when the database weighs it as that character: no character the
    // database keeps apart from A is folded to A (the Kelvin and the
    // Angstrom sign are not K and A), and none it takes for A is missed.
    void foldIsExactForTheValuesCharacters()
    {
        QHash<QString, QChar> exactByWeight;
        for (const QChar c : kExact)
            exactByWeight.insert(weightOf(m_all.indexOf(c)), c);
        QCOMPARE(exactByWeight.size(), kExact.size());
        int joined = 0;
        for (int i = 0; i < m_all.size(); ++i) {
            const QChar inDatabase = exactByWeight.value(weightOf(i));
            const QChar folded = ZVCollation::folded(m_all.at(i));
            const QChar byFold = kExact.contains(folded) ? folded : QChar();
            auto shown = [](QChar c) { return c.isNull() ? QStringLiteral("another") : QString(c); };
            QVERIFY2(byFold == inDatabase,
                     qPrintable(QStringLiteral("U+%1: the database weighs it as %2, the fold as %3")
                                    .arg(m_all.at(i).unicode(), 4, 16, QLatin1Char('0'))
                                    .arg(shown(inDatabase), shown(byFold))));
            joined += inDatabase.isNull() ? 0 : 1;
        }
        // The accented letters, the dotless i and sharp s among them.
        QVERIFY(joined > 400);
    }
};

QTEST_MAIN(TestCollation)
#include "tst_collation.moc"
