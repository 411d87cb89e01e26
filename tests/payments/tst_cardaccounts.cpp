// No card number is kept whole. A payment's or card row's
// masked_payment_account (and an open tab's card_number), whatever road
// writes it and however the number is spaced, is stored, answered and
// handed on to the store's other till in its masked form (every digit but
// the last four a star, the blanks and dashes it was written with kept),
// and the log shows it no more than that. Rows an earlier version kept with
// a whole number are masked once, at the next start.
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol/zvlog.h"
#include "server/inbandserver.h"
#include "cardstores.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

// The digits of a number as sent, without what joins its groups.
QString digitsOf(const QString &number)
{
    QString d;
    for (const QChar c : number)
        if (c.isDigit())
            d += c;
    return d;
}
}

class TestCardAccounts : public QObject, protected CardStores
{
    Q_OBJECT
private:
    QTemporaryDir m_logDir;
    ZVLog *m_log = nullptr;
    int m_row = 0;

    QString logText() const
    {
        ZVLog::flush();
        QString all;
        const QDir dir(m_logDir.path() + QStringLiteral("/log"));
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

    // The row as stored, by its table's key.
    QString stored(const QString &road, const QString &id)
    {
        if (road == QLatin1String("open tab"))
            return QString::fromUtf8(
                db().scalar("SELECT card_number FROM open_tab_tb WHERE order_id=? AND store=?", {id, m_s1}).toByteArray());
        const char *table = road == QLatin1String("card row") ? "credit_card_tb" : "payment_tb";
        return db().scalar(QStringLiteral("SELECT masked_payment_account FROM %1 WHERE id=?").arg(QLatin1String(table)),
                           {id})
            .toString();
    }

    // The terminal's exchange document of a card terminal's approved sale.
    static QString terminalResult(const QString &exchangeId)
    {
        return QStringLiteral("{&quot;ID&quot;:&quot;%1&quot;,&quot;RESULT&quot;:{&quot;ResultCode&quot;:"
                              "&quot;000000&quot;,&quot;RefNum&quot;:&quot;R-%1&quot;,&quot;ResultTxt&quot;:"
                              "&quot;APPROVED&quot;}}")
            .arg(exchangeId);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        ZVLog::setLogPath(m_logDir.path());
        m_log = new ZVLog;
        m_log->setRunning(true);
        QVERIFY(startCardStores(2, 0));
    }

    void cleanupTestCase()
    {
        stopCardStores();
        if (m_log)
            m_log->setRunning(false);
        delete m_log;
    }

    void init()
    {
        for (TestStation *s : m_s1Tills)
            s->clear();
    }

    // Each column that holds a card's account, by each road that writes it,
    // with the number written whole, in groups with blanks or dashes, as an
    // Amex groups it, and as digits that are no card's: the answer, the
    // stored row, the copy the other till gets (card rows go to no other
    // station) and the log hold the masked form and never the whole number.
    void accountsMaskedOnEveryRoad_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");
        const QList<QPair<QString, QString>> spellings{
            {QStringLiteral("4111111111111111"), QStringLiteral("************1111")},
            {QStringLiteral("4111 1111 1111 1111"), QStringLiteral("**** **** **** 1111")},
            {QStringLiteral("4111-1111-1111-1111"), QStringLiteral("****-****-****-1111")},
            {QStringLiteral("3782 822463 10005"), QStringLiteral("**** ****** *0005")},
            {QStringLiteral("1234-5678-9012-3456"), QStringLiteral("****-****-****-3456")}};
        for (const QString road : {QStringLiteral("payment"), QStringLiteral("terminal payment"),
                                   QStringLiteral("card row"), QStringLiteral("open tab")})
            for (const auto &s : spellings)
                QTest::newRow(qPrintable(road + QStringLiteral(", ") + s.first)) << road << s.first << s.second;
    }

    void accountsMaskedOnEveryRoad()
    {
        QFETCH(QString, road);
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        TestStation *till = m_s1Tills.at(0);
        TestStation *other = m_s1Tills.at(1);
        const QString id = QStringLiteral("ACCT-%1").arg(++m_row);
        QString request;
        QString attr = QStringLiteral("masked_payment_account");
        bool copied = true;
        if (road == QLatin1String("payment")) {
            request = payment(m_s1, QStringLiteral("id='%1' order_id='o-%1' method='CREDIT' action='SALE' amount='10' "
                                                   "total='10' status='NEW' card_type='VISA' masked_payment_account='%2'")
                                        .arg(id, sent));
        } else if (road == QLatin1String("terminal payment")) {
            request = payment(m_s1, QStringLiteral("id='%1' order_id='o-%1' method='CREDIT' action='SALE' amount='10' "
                                                   "total='10' status='APPROVED' gateway_kind='PAX' gateway_action='SALE' "
                                                   "card_type='VISA' masked_payment_account='%2' ext_info='%3'")
                                        .arg(id, sent, terminalResult(QStringLiteral("T-") + id)));
        } else if (road == QLatin1String("card row")) {
            request = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcard' store='%1'><item id='%2' "
                                     "store='%1' action='SALE' status='APPROVED' amount='10.00' payment_id='P-%2' "
                                     "card_type='VISA' masked_payment_account='%3'/></query></iq>")
                          .arg(m_s1, id, sent);
            copied = false;
        } else {
            request = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvopentab' store='%1'><item order_id='%2' "
                                     "store='%1' pay_info='bar' card_number='%3' status='OPEN'/></query></iq>")
                          .arg(m_s1, id, sent);
            attr = QStringLiteral("card_number");
        }
        const QDomElement r = till->request(request, 20000);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        // The answer.
        QCOMPARE(items(r).value(0).attribute(attr), shown);
        // The stored row.
        QCOMPARE(stored(road, id), shown);
        if (road == QLatin1String("terminal payment"))
            QCOMPARE(db().scalar("SELECT masked_payment_account FROM credit_card_tb WHERE id=?", {"T-" + id}).toString(),
                     shown);
        // The copy to the other till.
        if (copied) {
            const QString key = road == QLatin1String("open tab") ? QStringLiteral("order_id") : QStringLiteral("id");
            const QDomElement copy = other->waitFor([&](const QDomElement &e) {
                return items(e).value(0).attribute(key) == id;
            }, 20000);
            QVERIFY2(!copy.isNull(), "no copy");
            QCOMPARE(items(copy).value(0).attribute(attr), shown);
        } else {
            QVERIFY(other->receivesNothing(300));
        }
        for (const QDomElement &e : other->pending())
            QVERIFY2(!TestStation::toText(e).contains(digitsOf(sent)), qPrintable(TestStation::toText(e)));
        // The log: the request and its answer are there, the number is not.
        const QString log = logText();
        QVERIFY(log.contains(id));
        QVERIFY2(!log.contains(sent), qPrintable(sent));
        QVERIFY2(!log.contains(digitsOf(sent)), qPrintable(sent));
    }

    // A row refused for a value its column cannot hold does not echo the
    // number in its error (nor does the log hold it).
    void refusedRowEchoesNoNumber()
    {
        const QString sent = QStringLiteral("4111 1111 1111 1111") + QString::fromUtf8("\xF0\x9F\x98\x80");
        const QDomElement r = m_s1Tills.at(0)->request(
            payment(m_s1, QStringLiteral("id='ACCT-refused' order_id='o-refused' method='CREDIT' action='SALE' "
                                         "amount='10' total='10' status='NEW' masked_payment_account='%1'")
                              .arg(sent)),
            20000);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::errorCondition(r), QStringLiteral("bad-request"));
        const QString text = zvstanza::errorText(r);
        QVERIFY2(text.startsWith(QStringLiteral("value refused: masked_payment_account of row 1")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("4111")), qPrintable(text));
        QCOMPARE(db().count("payment_tb", "id='ACCT-refused'"), 0);
        QVERIFY(!logText().contains(QStringLiteral("4111 1111 1111 1111")));
    }

    // Rows an earlier version stored with the number a till sent: a get
    // answers them masked, and the next start masks each once, over pages
    // of each table, leaving a masked number, a short one and an empty one
    // as they are.
    void accountsKeptWholeMaskedAtStart_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QVariant>("kept"); // as an earlier version stored it
        QTest::addColumn<QVariant>("shown");
        QTest::addColumn<int>("rows");
        const QString null;
        for (const QString table : {QStringLiteral("payment_tb"), QStringLiteral("credit_card_tb")}) {
            auto row = [&](const char *name, const QVariant &kept, const QVariant &shown, int rows = 1) {
                QTest::newRow(qPrintable(table + QStringLiteral(", ") + QLatin1String(name))) << table << kept << shown
                                                                                               << rows;
            };
            row("whole", QStringLiteral("4111111111111111"), QStringLiteral("************1111"));
            row("blanks", QStringLiteral("4111 1111 1111 1111"), QStringLiteral("**** **** **** 1111"));
            row("dashes", QStringLiteral("4111-1111-1111-1111"), QStringLiteral("****-****-****-1111"));
            row("with a name", QStringLiteral("VISA 5555555555554444"), QStringLiteral("VISA ************4444"));
            row("masked", QStringLiteral("************1111"), QStringLiteral("************1111"));
            row("four digits", QStringLiteral("1111"), QStringLiteral("1111"));
            row("NULL", QVariant(QVariant::String), QVariant(QVariant::String));
            row("more than two pages", QStringLiteral("4111 1111 1111 1111"), QStringLiteral("**** **** **** 1111"),
                1200);
        }
    }

    void accountsKeptWholeMaskedAtStart()
    {
        QFETCH(QString, table);
        QFETCH(QVariant, kept);
        QFETCH(QVariant, shown);
        QFETCH(int, rows);
        const QString prefix = QStringLiteral("MEND-%1-").arg(++m_row);
        // As an earlier version stored them.
        QStringList values;
        QVariantList binds;
        for (int i = 0; i < rows; ++i) {
            values << QStringLiteral("(?, 'APPROVED', ?, ?)");
            binds << prefix + QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')) << m_s1 << kept;
        }
        QVERIFY(db().exec(QStringLiteral("INSERT INTO %1 (id, status, store, masked_payment_account) VALUES %2")
                              .arg(table, values.join(QStringLiteral(", "))),
                          binds));
        QVERIFY(db().exec("DELETE FROM server_task_tb WHERE task='card accounts masked'"));
        // Read before the start that masks it: answered masked all the same.
        const QString ns = table == QLatin1String("payment_tb") ? QStringLiteral("urn:xmpp:zvpayment")
                                                               : QStringLiteral("urn:xmpp:zvcreditcard");
        const QDomElement read = m_s1Tills.at(0)->request(
            QStringLiteral("<iq type='get'><query xmlns='%1' store='%2'><item id='%3'/></query></iq>")
                .arg(ns, m_s1, binds.value(0).toString()));
        QCOMPARE(items(read).size(), 1);
        QCOMPARE(items(read).value(0).attribute("masked_payment_account"), shown.toString());

        // The next start.
        QTemporaryDir dir;
        {
            InBandServer next;
            TestServer::startBeside(next, m_server->besideConfig(), dir.path());
            QVERIFY2(next.startError().isEmpty(), qPrintable(next.startError()));
            auto stop = qScopeGuard([&next] { next.shutdown(1000); });
            QVERIFY(waitUntil([&] { return db().count("server_task_tb", "task='card accounts masked'") == 1; }, 60000));
        }
        const QList<QVariantMap> got = db().rows(
            QStringLiteral("SELECT id, masked_payment_account FROM %1 WHERE id LIKE ? ORDER BY id").arg(table),
            {prefix + QLatin1Char('%')});
        QCOMPARE(got.size(), rows);
        for (const QVariantMap &row : got) {
            QCOMPARE(row.value("masked_payment_account").isNull(), shown.isNull());
            QCOMPARE(row.value("masked_payment_account").toString(), shown.toString());
        }
    }
};

QTEST_GUILESS_MAIN(TestCardAccounts)
#include "tst_cardaccounts.moc"
