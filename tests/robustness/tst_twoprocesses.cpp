// Two server processes over one database, each serving its own store with
// two tills, the four tills sending order sets (an order asking for a daily
// number, then its lines) at the same time. Every order set answered as done
// is stored once with its lines and the numbers its reply carried; running
// numbers are unique over all stores, daily numbers unique per store.
//
// The second process may be pointed at another node of a replicated cluster
// (ZV_TWOPROC_SECOND_DB="host:port"), and the number of order sets per till
// raised (ZV_TWOPROC_SETS): the cluster script runs this test that way. On a
// single database no order set may be refused; on a cluster refusals are
// counted, and each must have been answered as an error.
#include <QDir>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include "testdatabase.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

const QString kDomain = QStringLiteral("zorvik");

struct Till
{
    TestStation *station = nullptr;
    QString store;
    // The order set in progress: its order id, the id of the request
    // awaiting its reply, and the step (0 order, 1 lines).
    QString orderId;
    QString pending;
    int step = 0;
    int sent = 0;
    QString sequence;
    QString daily;
};

struct Acked
{
    QString store;
    QString sequence;
    QString daily;
};
}

class TestTwoProcesses : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QList<QProcess *> m_processes;

    bool startServer(const QString &name, const QString &databaseName, const QString &databaseUser, quint16 port)
    {
        QJsonObject o;
        o.insert("database_name", databaseName);
        o.insert("server", kDomain);
        o.insert("port", int(port));
        o.insert("database_user", databaseUser);
        o.insert("database_password", TestDatabase::password());
        o.insert("log_output_path", m_dir.filePath(name));
        o.insert("use_free_checker", true);
        o.insert("enable_out_of_band_server", false);
        o.insert("enable_report_generation", false);
        o.insert("enable_credit_card_settle", false);
        o.insert("card_gateway_ledger", "");
        QDir().mkpath(m_dir.filePath(name));
        const QString config = m_dir.filePath(name + QStringLiteral(".json"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(QJsonDocument(o).toJson());
        f.close();
        auto *process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(QStringLiteral(ZVSERVER_PATH), {config});
        m_processes << process;
        if (!process->waitForStarted(5000))
            return false;
        TestStation probe;
        return waitUntil([&] { return probe.login("probe-" + name, kDomain, "pw", port, "PLAIN", 1000); }, 30000);
    }

    static QString orderSet(const QString &id, const QString &store, const QString &orderId)
    {
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                              "<item order_id='%3' store='%2' status='OPEN' price_no_tax='21.5' price_with_tax='23.5' "
                              "tax='2' open='1' kind='DINE_IN' num_of_adult='2' daily_sequence='-1'/></query></iq>")
            .arg(id, store, orderId);
    }
    static QString lines(const QString &id, const QString &store, const QString &orderId)
    {
        return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorderdetails' store='%2'>"
                              "<item order_id='%3' store='%2' name='Soup' count='1' unit_price='4.5'/>"
                              "<item order_id='%3' store='%2' name='Bread' count='2' unit_price='1.25'/>"
                              "</query></iq>")
            .arg(id, store, orderId);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(TestDatabase::available()); }
    void cleanupTestCase()
    {
        for (QProcess *p : m_processes) {
            p->terminate();
            if (!p->waitForFinished(20000))
                p->kill();
        }
        qDeleteAll(m_processes);
    }

    void orderSetsOfTwoProcesses()
    {
        const int perTill = qEnvironmentVariableIsSet("ZV_TWOPROC_SETS") ? qEnvironmentVariableIntValue("ZV_TWOPROC_SETS") : 60;
        const QString second = qEnvironmentVariable("ZV_TWOPROC_SECOND_DB");
        const bool cluster = !second.isEmpty();

        TestDatabase db(false); // the first process creates it
        const quint16 port1 = TestServer::freePort(), port2 = TestServer::freePort();
        QVERIFY(startServer("one", db.name(), TestDatabase::userText(), port1));
        const QString store1 = "s1@" + kDomain, store2 = "s2@" + kDomain;
        const QStringList names{"t11", "t12", "t21", "t22"};
        for (const QString &account : QStringList{store1, store2})
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {account}));
        for (const QString &t : names)
            QVERIFY(db.exec("INSERT INTO user_tb (gid) VALUES (?)", {t + "@" + kDomain}));
        for (const QString &t : names)
            QVERIFY(db.exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                            {t.at(1) == '1' ? store1 : store2, t + "@" + kDomain}));
        QVERIFY(startServer("two", db.name(),
                            cluster ? TestDatabase::user() + "@" + second : TestDatabase::userText(), port2));

        QList<Till> tills;
        for (const QString &t : names) {
            Till till;
            till.store = t.at(1) == '1' ? store1 : store2;
            till.station = new TestStation(this);
            QVERIFY(till.station->login(t, kDomain, "pw", till.store == store1 ? port1 : port2));
            tills << till;
        }

        // All tills at once, each with one order set in flight; a set is
        // acknowledged when its order and its lines were both answered as done.
        QHash<QString, Acked> acked;
        QStringList refused;
        int finished = 0, serial = 0;
        auto sendNext = [&](Till &t) {
            const QString id = QStringLiteral("w-%1").arg(++serial);
            t.pending = id;
            if (t.step == 0) {
                t.orderId = QUuid::createUuid().toString();
                t.station->sendXml(orderSet(id, t.store, t.orderId));
            } else {
                t.station->sendXml(lines(id, t.store, t.orderId));
            }
        };
        for (Till &t : tills)
            sendNext(t);
        const bool done = waitUntil(
            [&] {
                for (Till &t : tills) {
                    if (t.pending.isEmpty())
                        continue;
                    QDomElement reply;
                    for (const QDomElement &e : t.station->pending())
                        if (e.tagName() == QLatin1String("iq") && e.attribute("id") == t.pending) {
                            reply = e; // the first with the id is the reply; a forwarded copy may follow
                            break;
                        }
                    if (reply.isNull())
                        continue;
                    const bool ok = reply.attribute("type") != QLatin1String("error");
                    if (t.step == 0 && ok) {
                        const QDomElement row = items(reply).value(0);
                        t.sequence = row.attribute("sequence");
                        t.daily = row.attribute("daily_sequence");
                        t.step = 1;
                    } else {
                        if (ok)
                            acked.insert(t.orderId, {t.store, t.sequence, t.daily});
                        else
                            refused << t.orderId;
                        t.step = 0;
                        ++finished;
                        if (++t.sent >= perTill) {
                            t.pending.clear();
                            continue;
                        }
                    }
                    t.station->clear();
                    sendNext(t);
                }
                return finished == perTill * tills.size();
            },
            60000 + perTill * 4000);
        QVERIFY2(done, qPrintable(QStringLiteral("%1 of %2 order sets answered").arg(finished).arg(perTill * tills.size())));

        // Every acknowledged set is stored once, with the numbers it was
        // given and its lines.
        int stored = 0;
        QSet<QString> sequences;
        QHash<QString, QSet<QString>> dailies;
        QStringList lost;
        for (auto it = acked.cbegin(); it != acked.cend(); ++it) {
            const QList<QVariantMap> rows = db.rows("SELECT store, sequence, daily_sequence FROM order_tb WHERE order_id=?", {it.key()});
            const int lineCount = db.count("order_detail_tb", "order_id=?", {it.key()});
            if (rows.size() == 1 && rows.at(0).value("store").toString() == it->store
                && rows.at(0).value("sequence").toString() == it->sequence
                && rows.at(0).value("daily_sequence").toString() == it->daily && lineCount == 2)
                ++stored;
            else
                lost << it.key();
            QVERIFY2(!sequences.contains(it->sequence), qPrintable("running number given twice: " + it->sequence));
            sequences << it->sequence;
            QVERIFY2(it->daily.toInt() > 0, qPrintable("no daily number: " + it.key()));
            QVERIFY2(!dailies[it->store].contains(it->daily), qPrintable("daily number given twice: " + it->daily));
            dailies[it->store] << it->daily;
        }
        qInfo().noquote() << QStringLiteral("order sets: acknowledged %1 stored %2 refused %3")
                                 .arg(acked.size()).arg(stored).arg(refused.size());
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 acknowledged order sets not stored as answered, e.g. %2")
                                                .arg(lost.size()).arg(lost.value(0))));
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM (SELECT store, daily_sequence FROM order_tb "
                           "GROUP BY store, daily_sequence HAVING COUNT(*) > 1) d").toInt(), 0);
        if (!cluster)
            QCOMPARE(refused.size(), 0);
        QCOMPARE(acked.size() + refused.size(), perTill * tills.size());

        for (Till &t : tills)
            delete t.station;
    }
};

QTEST_GUILESS_MAIN(TestTwoProcesses)
#include "tst_twoprocesses.moc"
