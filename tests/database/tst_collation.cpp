// Text as the tables compare it, where the server reads it without a
// statement: the fold of ZVCollation against the database's own weights
// (utf8mb3_general_ci) for every character of the Basic Multilingual Plane,
// and a payment's values (CASH, AUTH, APPROVED ...) read in every spelling
// the database takes for them, and in no other.
#include <QHash>
#include <QSqlQuery>
#include <QtTest>

#include "database/zvcollation.h"
#include "payments/paymentcharge.h"
#include "testdatabase.h"

namespace {
// The characters the server's values are made of, and the blank that ends
// a spelling: where the fold must be exact.
const QString kExact = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ ");

// What the database takes `a` and `b` for: one text (1), two (0); -1 when
// not answered.
int sameInDatabase(const QString &a, const QString &b)
{
    QSqlQuery q(TestDatabase::serverConnection());
    q.prepare(QStringLiteral("SELECT CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci "
                             "= CONVERT(? USING utf8mb3) COLLATE utf8mb3_general_ci"));
    q.addBindValue(a);
    q.addBindValue(b);
    return q.exec() && q.next() ? q.value(0).toInt() : -1;
}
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
        for (const QString &v : PaymentCharge::values())
            for (const QChar c : v)
                QVERIFY2(kExact.contains(c), qPrintable(v));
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

    // A payment's value in every spelling the database takes for it (case,
    // trailing blanks, each letter in every other character the database
    // weighs as that letter) is that value; a spelling the database keeps
    // apart (a leading blank, another trailing character, a letter more or
    // less, a look-alike it weighs apart) is not, and stays as it was.
    void valuesAreReadAsTheDatabaseReadsThem()
    {
        // The characters of the plane the database weighs as each of those
        // the values are made of.
        QHash<QString, QString> sameWeight;
        for (int i = 0; i < m_all.size(); ++i)
            sameWeight[weightOf(i)] += m_all.at(i);
        auto others = [&](QChar c) { return sameWeight.value(weightOf(m_all.indexOf(c))); };
        int checked = 0;
        for (const QString &v : PaymentCharge::values()) {
            QStringList spellings = {v.toLower(), v + QLatin1Char(' '), v.left(1) + v.mid(1).toLower() + "   ",
                                     QLatin1Char(' ') + v, v + QChar(0x00A0), v + QLatin1Char('\t'), v + v.right(1),
                                     v.left(v.size() - 1), v + QLatin1Char('.')};
            // Each character of the value in each of its others.
            for (int at = 0; at < v.size(); ++at)
                for (const QChar o : others(v.at(at)))
                    spellings << v.left(at) + o + v.mid(at + 1);
            // Look-alikes the database weighs apart.
            for (const QChar look : {QChar(0x212A), QChar(0x212B), QChar(0xFF21), QChar(0x0391), QChar(0x0410)})
                spellings << QString(v).replace(QLatin1Char(look == QChar(0x212A) ? 'K' : 'A'), look);
            for (const QString &s : spellings) {
                const int same = sameInDatabase(s, v);
                QVERIFY(same >= 0);
                const QString read = PaymentCharge::spelling(s);
                QVERIFY2(read == (same == 1 ? v : s),
                         qPrintable(QStringLiteral("'%1' read as '%2' (the database: %3 '%4')")
                                        .arg(s, read, same == 1 ? "the same as" : "not", v)));
                ++checked;
            }
        }
        QVERIFY(checked > 1000);
        // Text that is no value stays as it was.
        for (const QString &s : {QString(), QStringLiteral("Check"), QStringLiteral("cash back"), QStringLiteral("NEW")})
            QCOMPARE(PaymentCharge::spelling(s), s);
    }
};

QTEST_MAIN(TestCollation)
#include "tst_collation.moc"
