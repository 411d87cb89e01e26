// Load program: drives the server (or a standard XMPP server, for the
// fan-out comparison) with real XMPP clients on loopback and prints one line
// per figure.
#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QXmlStreamReader>
#include <atomic>
#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstdio>
#include <unistd.h>
#include <memory>
#include <thread>

#include <QXmppClient.h>
#include <QXmppConfiguration.h>
#include <QXmppRosterManager.h>

#include "benchclient.h"
#include "reports/sreportgenerator.h"
#include "streams/sepolldispatcher.h"

namespace {

QTextStream out(stdout);

struct Options
{
    quint16 port = 0;
    QString domain;
    QString prefix = QStringLiteral("st");
    QString password = QStringLiteral("pw");
    QString store;
    int stations = 1;
    int count = 100;
    QString room; // group chat room for the peer's fan-out
    // Many stores: station i (from 0) sends to store `storePrefix` + (i % stores + 1).
    int stores = 0;
    QString storePrefix;
    QString figures = QStringLiteral("orders");
};

// Logs N clients in; returns them connected (or null after a failure).
std::vector<std::unique_ptr<BenchClient>> loginAll(const Options &o, int n, int first = 1, int *failures = nullptr)
{
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.emplace_back(new BenchClient(o.prefix + QString::number(first + i), o.domain, o.password, o.port));
        clients.back()->connectToServer();
    }
    spinUntil([&] {
        for (auto &c : clients)
            if (!c->isConnected() && !c->failed())
                return false;
        return true;
    }, 120000);
    int failed = 0;
    for (auto &c : clients)
        failed += c->isConnected() ? 0 : 1;
    if (failures)
        *failures = failed;
    return clients;
}

QString uuid() { return QUuid::createUuid().toString(); }

// What one load thread's tills did.
struct OrderTally
{
    QList<double> rtts;
    int done = 0;
    int errors = 0;
    int loginFailures = 0;
    qint64 finishedAt = 0;
};

// The tills `first` .. `first + count - 1` (from 0) of the order scenario,
// on the calling thread: log in, report ready, wait for the start, then
// send order sets one after another (the order and its five lines), each
// till waiting for each reply.
OrderTally runTills(const Options &o, int first, int count, std::atomic<int> &ready, std::atomic<bool> &go)
{
    OrderTally tally;
    auto clients = loginAll(o, count, first + 1, &tally.loginFailures);
    ++ready;
    spinUntil([&go] { return go.load(); }, 600000);
    if (tally.loginFailures)
        return tally;
    const int perStation = o.count;
    struct State { int sent = 0; qint64 started = 0; QString pending; int step = 0; QString order; };
    std::vector<State> states(clients.size());
    QStringList storeOf;
    for (int i = 0; i < count; ++i)
        storeOf << (o.stores > 0 ? QStringLiteral("%1%2@%3").arg(o.storePrefix).arg((first + i) % o.stores + 1).arg(o.domain)
                                 : o.store);
    auto sendStep = [&](int i) {
        State &s = states[i];
        const QString &store = storeOf.at(i);
        const QString id = QStringLiteral("b-") + QString::number(first + i) + QLatin1Char('-') + QString::number(s.sent)
            + QLatin1Char('-') + QString::number(s.step);
        s.pending = id;
        QByteArray xml;
        if (s.step == 0) {
            s.order = uuid();
            s.started = BenchClient::clock().nsecsElapsed();
            xml = QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorder' store='%2'>"
                                 "<item order_id='%3' store='%2' status='OPEN' total='23.5' sub_total='21.5' tax='2' daily_sequence='-1'"
                                 " guest_count='2' kind='DINE_IN'/></query></iq>")
                      .arg(id, store, s.order).toUtf8();
        } else {
            QString lines;
            for (int l = 0; l < 5; ++l)
                lines += QStringLiteral("<item order_id='%1' store='%2' name='Item %3' count='1' unit_price='4.3' tax='0.4'/>")
                             .arg(s.order, store).arg(l);
            xml = QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvorderdetails' store='%2'>%3</query></iq>")
                      .arg(id, store, lines).toUtf8();
        }
        clients[i]->sendXml(xml);
    };
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->setHandler([&, i](const QDomElement &e, qint64 now) {
            State &s = states[i];
            if (e.tagName() != QLatin1String("iq") || s.pending.isEmpty() || e.attribute(QStringLiteral("id")) != s.pending)
                return;
            // The first stanza with the id is the reply; a forwarded copy may follow.
            s.pending.clear();
            if (e.attribute(QStringLiteral("type")) == QLatin1String("error")) {
                if (++tally.errors <= 3 && qEnvironmentVariableIsSet("ZV_BENCH_DEBUG")) {
                    QString text;
                    QTextStream ts(&text);
                    e.save(ts, -1);
                    qWarning().noquote() << "error_reply" << text;
                }
            }
            if (s.step == 0) {
                s.step = 1;
                sendStep(int(i));
                return;
            }
            tally.rtts << (now - s.started) / 1e6;
            ++tally.done;
            s.step = 0;
            if (++s.sent < perStation)
                sendStep(int(i));
        });
    }
    for (size_t i = 0; i < clients.size(); ++i)
        sendStep(int(i));
    const int total = perStation * int(clients.size());
    spinUntil([&] { return tally.done >= total; }, 600000);
    tally.finishedAt = BenchClient::clock().nsecsElapsed();
    return tally;
}

// Scenario: each station sends order sets one after another and waits for
// each reply. The tills are spread over a few load threads (each with its
// own event loop): every till also reads the copies of the other tills'
// orders, and one thread would be the slower side.
int orders(const Options &o)
{
    const int threads = qBound(1, o.stations / 4, qMax(1, QThread::idealThreadCount() / 2));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<OrderTally> tallies(threads);
    // Threads of Qt's own: their sockets need an event dispatcher.
    std::vector<std::unique_ptr<QThread>> running;
    for (int t = 0; t < threads; ++t) {
        const int first = o.stations * t / threads;
        const int count = o.stations * (t + 1) / threads - first;
        running.emplace_back(QThread::create([&, t, first, count] { tallies[t] = runTills(o, first, count, ready, go); }));
        running.back()->start();
    }
    while (ready.load() < threads)
        QThread::msleep(5);
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    go = true;
    for (auto &t : running)
        t->wait();
    OrderTally all;
    for (const OrderTally &t : tallies) {
        all.rtts += t.rtts;
        all.done += t.done;
        all.errors += t.errors;
        all.loginFailures += t.loginFailures;
        all.finishedAt = qMax(all.finishedAt, t.finishedAt);
    }
    if (all.loginFailures) {
        out << o.figures << "_login_failures " << all.loginFailures << "\n";
        return 1;
    }
    const double secs = (all.finishedAt - t0) / 1e9;
    const QString f = o.figures + QLatin1Char('_');
    const int total = o.count * o.stations;
    out << f << "stations " << o.stations << "\n";
    out << f << "load_threads " << threads << "\n";
    if (o.stores > 0)
        out << f << "stores " << o.stores << "\n";
    out << f << "done " << all.done << "\n";
    out << f << "errors " << all.errors << "\n";
    out << f << "per_second " << QString::number(all.done / secs, 'f', 1) << "\n";
    out << f << "rtt_p50_ms " << QString::number(percentile(all.rtts, 0.5), 'f', 2) << "\n";
    out << f << "rtt_p99_ms " << QString::number(percentile(all.rtts, 0.99), 'f', 2) << "\n";
    return all.done == total && all.errors == 0 ? 0 : 1;
}

// Scenario: order sets of many stores on one process; station i (from 0)
// belongs to store `storePrefix` + (i % stores + 1).
int scale(Options o)
{
    o.stores = qMax(1, o.stores);
    o.figures = QStringLiteral("scale");
    return orders(o);
}

// Requests sent one after another on one client, each once the answer to
// the one before came: `request` makes the one of that id, `answered`
// looks at each answer.
struct OneAfterAnother
{
    QList<double> rtts; // ms
    int done = 0;
    int errors = 0;
    double secs = 0;
};

OneAfterAnother oneAfterAnother(BenchClient &client, int count, const QString &prefix,
                                const std::function<QByteArray(const QString &id)> &request,
                                const std::function<void(const QDomElement &)> &answered)
{
    OneAfterAnother run;
    QString pending;
    qint64 started = 0;
    auto send = [&] {
        pending = prefix + QString::number(run.done);
        started = BenchClient::clock().nsecsElapsed();
        client.sendXml(request(pending));
    };
    client.setHandler([&](const QDomElement &e, qint64 now) {
        if (e.tagName() != QLatin1String("iq") || pending.isEmpty() || e.attribute(QStringLiteral("id")) != pending)
            return;
        pending.clear();
        if (e.attribute(QStringLiteral("type")) == QLatin1String("error")) {
            if (++run.errors <= 3 && qEnvironmentVariableIsSet("ZV_BENCH_DEBUG")) {
                QString text;
                QTextStream ts(&text);
                e.save(ts, -1);
                qWarning().noquote() << "error_reply" << text;
            }
        }
        answered(e);
        run.rtts << (now - started) / 1e6;
        if (++run.done < count)
            send();
    });
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    send();
    spinUntil([&] { return run.done >= count; }, 600000);
    run.secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
    client.setHandler(nullptr);
    return run;
}

// The figures of such a run, each name beginning with `f`.
void printRun(const QString &f, OneAfterAnother &run)
{
    out << f << "done " << run.done << "\n";
    out << f << "errors " << run.errors << "\n";
    out << f << "per_second " << QString::number(run.done / run.secs, 'f', 1) << "\n";
    out << f << "rtt_p50_ms " << QString::number(percentile(run.rtts, 0.5), 'f', 2) << "\n";
    out << f << "rtt_p99_ms " << QString::number(percentile(run.rtts, 0.99), 'f', 2) << "\n";
}

// Scenario: one station sends id searches over its store's orders one after
// another (a station-written text, run by the guard on the read-only
// connection) and waits for each reply.
int searches(const Options &o)
{
    int failures = 0;
    auto clients = loginAll(o, 1, 1, &failures);
    if (failures) {
        out << "searches_login_failures " << failures << "\n";
        return 1;
    }
    int found = 0;
    const QString sql = QStringLiteral("SELECT order_id FROM order_tb WHERE store=&apos;%1&apos; "
                                       "ORDER BY sequence DESC LIMIT 20").arg(o.store);
    OneAfterAnother run = oneAfterAnother(
        *clients[0], o.count, QStringLiteral("s-"),
        [&](const QString &id) {
            return QStringLiteral("<iq type='get' id='%1'><query xmlns='urn:xmpp:zvordersearch' sql='%2'/></iq>")
                .arg(id, sql)
                .toUtf8();
        },
        [&](const QDomElement &e) {
            found += e.firstChildElement(QStringLiteral("query")).elementsByTagName(QStringLiteral("item")).size();
        });
    out << "searches_rows_per_reply " << QString::number(run.done ? double(found) / run.done : 0, 'f', 1) << "\n";
    printRun(QStringLiteral("searches_"), run);
    return run.done == o.count && run.errors == 0 ? 0 : 1;
}

// Scenario: one till's card sales through its store's gateway account, one
// after another, each waiting for its answer: a new payment id and order
// each, the built-in test gateway's approved card (`card` false: cash
// payments, which move no money). `o.figures` names the figures
// ("cardsales" or "cashpayments" unless given).
int cardSales(const Options &o, bool card)
{
    int failures = 0;
    auto clients = loginAll(o, 1, 1, &failures);
    const QString f = o.figures + QLatin1Char('_');
    if (failures) {
        out << f << "login_failures " << failures << "\n";
        return 1;
    }
    int approved = 0;
    const QString prefix = QStringLiteral("c-%1-").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const QString paid = card ? QStringLiteral("use_gateway='1' gateway_action='SALE' card_number='4111111111111111' "
                                               "month='12' year='2030' cvv2='123' method='CREDIT'")
                              : QStringLiteral("method='CASH'");
    OneAfterAnother run = oneAfterAnother(
        *clients[0], o.count, prefix,
        [&](const QString &id) {
            return QStringLiteral("<iq type='set' id='%1'><query xmlns='urn:xmpp:zvpayment' store='%2'><item "
                                  "store='%2' id='%1' %3 total='12.5' order_id='o-%1' status='NEW'/></query></iq>")
                .arg(id, o.store, paid)
                .toUtf8();
        },
        [&](const QDomElement &e) {
            if (e.firstChildElement(QStringLiteral("query")).firstChildElement(QStringLiteral("item"))
                    .attribute(QStringLiteral("status")) == QLatin1String("APPROVED"))
                ++approved;
        });
    out << f << "approved " << approved << "\n";
    printRun(f, run);
    return run.done == o.count && run.errors == 0 && approved == run.done ? 0 : 1;
}

// --- growth: what a station's reads cost as the installation grows ----------

// The reads of one station of `store` over its own rows (its orders own1..,
// their lines own<n>-<k>, gift card owncard1), and the day `day0`..`day1`.
QList<QPair<QString, QString>> growthReads(const QString &store, const QString &day0, const QString &day1)
{
    const QString period = QStringLiteral(" start=\"%1\" end=\"%2\"").arg(day0, day1);
    auto search = [&](const char *ns, const QString &sql, bool withPeriod = false) {
        return QStringLiteral("<query xmlns=\"urn:xmpp:%1\" sql=\"%2\"%3/>")
            .arg(QLatin1String(ns), sql, withPeriod ? period : QString());
    };
    auto report = [&](const char *ns, const QString &sql, const QString &extra = QString()) {
        return QStringLiteral("<query xmlns=\"urn:xmpp:%1\" sql=\"%2\" report=\"\"%3%4/>")
            .arg(QLatin1String(ns), sql, period, extra);
    };
    const QString s = QStringLiteral("'") + store + QStringLiteral("'");
    const QString storeAttr = QStringLiteral(" store=\"%1\"").arg(store);
    return {
        {"order_search", search("zvordersearch", "SELECT order_id FROM order_tb WHERE store=" + s + " ORDER BY created_on DESC LIMIT 20")},
        {"lines_by_order", search("zvorderdetailssearch", "SELECT id FROM order_detail_tb WHERE order_id='own1'")},
        {"statuses_by_order", search("zvorderstatussearch", "SELECT id FROM order_status_tb WHERE order_id='own1'")},
        {"notes_by_line", search("zvorderdetailsnotesearch", "SELECT id FROM order_details_note_tb WHERE order_details_id='own1-1'")},
        {"payment_search", search("zvpaymentsearch", "SELECT id FROM payment_tb WHERE store=" + s + " ORDER BY created_on DESC LIMIT 20")},
        {"card_search", search("zvcreditcardsearch", "SELECT id FROM credit_card_tb WHERE order_id='own1'")},
        {"gift_card_search", search("zvgiftcardsearch", "SELECT card_number FROM gift_card_tb WHERE store=" + s)},
        {"gift_card_entries", search("zvgiftcardstatussearch", "SELECT id FROM gift_card_status_tb WHERE card_number='owncard1'")},
        {"customer_search", QStringLiteral("<query xmlns=\"urn:xmpp:zvcustomersearch\" sql=\"WHERE store=%1\" tail=\"\"/>").arg(s)},
        {"cash_search", search("zvcashsearch", "SELECT id FROM cash_tb WHERE store=" + s, true)},
        {"task_log_search", search("zvtasklogsearch", "SELECT id FROM task_log_tb WHERE store=" + s, true)},
        {"salary_search", search("zvsalarysearch", "SELECT id FROM salary_tb WHERE store=" + s, true)},
        {"change_list_search", search("zvchangelistsearch", "store=" + s + " AND created_on > '" + day0 + "'")},
        {"menu_rows_search", search("zvmenurowssearch", "SELECT id FROM menurows_tb WHERE store=" + s)},
        {"order_report", report("zvorderreport", "", storeAttr + " kind=\"\"")},
        {"payment_report", report("zvpaymentreport", "WHERE store=" + s, " request=\"\"")},
        {"tip_report", report("zvpaymentreport", "WHERE store=" + s, " request=\"{&quot;call&quot;:&quot;generateTipReport&quot;}\"")},
        {"driver_report", report("zvpaymentreport", "WHERE store=" + s, " request=\"{&quot;call&quot;:&quot;generateDriverReport&quot;}\"")},
        {"item_sales_report", report("zvorderdetailreport", "WHERE store=" + s, storeAttr + " cashier=\"\"")},
        {"salary_report", report("zvsalaryreport", "WHERE store=" + s)},
        {"task_log_report", report("zvtasklogreport", "WHERE store=" + s)},
        {"expense_report", report("zvexpensereport", "WHERE store=" + s)},
    };
}

// Sends `query` as a get and waits for the reply: its round trip in ms, -1
// on an error reply or none; the reply itself into `reply` when given.
double roundTrip(BenchClient *c, const QString &query, const QString &id, QString *error = nullptr,
                 QDomElement *reply = nullptr)
{
    bool done = false, failed = false;
    qint64 at = 0;
    c->setHandler([&](const QDomElement &e, qint64 now) {
        if (e.tagName() == QLatin1String("iq") && e.attribute(QStringLiteral("id")) == id) {
            done = true;
            at = now;
            if (reply)
                *reply = e;
            failed = e.attribute(QStringLiteral("type")) != QLatin1String("result");
            if (failed && error) {
                QTextStream ts(error);
                e.save(ts, -1);
            }
        }
    });
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    c->sendXml(QStringLiteral("<iq type='get' id='%1'>%2</iq>").arg(id, query).toUtf8());
    spinUntil([&] { return done; }, 600000);
    c->setHandler(nullptr);
    return done && !failed ? (at - t0) / 1e6 : -1;
}

// Scenario: one station of the store asks each read `count` times; the
// median round trip of each.
int growthReadsRun(const Options &o, const QString &day0, const QString &day1)
{
    int failures = 0;
    auto clients = loginAll(o, 1, 1, &failures);
    if (failures) {
        out << "growth_login_failures " << failures << "\n";
        return 1;
    }
    int errors = 0;
    int n = 0;
    for (const auto &r : growthReads(o.store, day0, day1)) {
        QList<double> times;
        for (int i = 0; i < o.count; ++i) {
            QString error;
            const double ms = roundTrip(clients[0].get(), r.second, QStringLiteral("g-%1").arg(n++), &error);
            if (ms < 0) {
                ++errors;
                if (qEnvironmentVariableIsSet("ZV_BENCH_DEBUG"))
                    qWarning().noquote() << r.first << error;
                break;
            }
            times << ms;
        }
        out << o.figures << "_" << r.first << "_ms " << QString::number(percentile(times, 0.5), 'f', 2) << "\n";
        out.flush();
    }
    out << o.figures << "_errors " << errors << "\n";
    return errors ? 1 : 0;
}

// Scenario: the order road under heavy reads. Till 1 of prefix `prefix`
// (another store) sends order sets to `o.store`... for `count` sets idle,
// then as many while `o.stations` readers (prefix `readerPrefix`, numbers 2..)
// send the reads of `readStore` back to back.
int growthLoad(const Options &o, const QString &readerPrefix, const QString &readStore, const QString &day0,
               const QString &day1)
{
    Options till = o;
    till.stations = 1;
    till.figures = QStringLiteral("growth_orders_idle");
    if (orders(till) != 0)
        return 1;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, readErrors{0}, readyReaders{0};
    QList<double> pings; // a connected station's pings while the reads run
    QThread *readers = QThread::create([&] {
        Options r = o;
        r.prefix = readerPrefix;
        auto clients = loginAll(r, o.stations, 2);
        const auto list = growthReads(readStore, day0, day1);
        // The heavy ones: reads of the whole store.
        QStringList heavy;
        for (const auto &q : list)
            if (q.first.endsWith(QLatin1String("report")) || q.first == QLatin1String("payment_search")
                || q.first == QLatin1String("order_search"))
                heavy << q.second;
        heavy << QStringLiteral("<query xmlns=\"urn:xmpp:zvorderdetailssearch\" sql=\"SELECT id FROM order_detail_tb WHERE store='%1'\"/>").arg(readStore);
        std::vector<int> next(clients.size(), 0);
        std::vector<QString> pending(clients.size());
        auto send = [&](size_t i) {
            pending[i] = QStringLiteral("h-%1-%2").arg(i).arg(next[i]);
            clients[i]->sendXml(QStringLiteral("<iq type='get' id='%1'>%2</iq>")
                                    .arg(pending[i], heavy.at(int((next[i]++ + i) % heavy.size())))
                                    .toUtf8());
        };
        for (size_t i = 0; i < clients.size(); ++i) {
            clients[i]->setHandler([&, i](const QDomElement &e, qint64) {
                if (e.tagName() != QLatin1String("iq") || e.attribute(QStringLiteral("id")) != pending[i])
                    return;
                ++reads;
                if (e.attribute(QStringLiteral("type")) != QLatin1String("result"))
                    ++readErrors;
                if (!stop.load())
                    send(i);
            });
        }
        ++readyReaders;
        for (size_t i = 0; i < clients.size(); ++i)
            send(i);
        spinUntil([&] { return stop.load(); }, 3600000);
        spinUntil([] { return false; }, 200);
    });
    // The pinger on a thread of its own: what it measures is the server's
    // answer, not the readers' thread reading their large replies.
    std::atomic<bool> pingerReady{false};
    QThread *pinging = QThread::create([&] {
        Options r = o;
        r.prefix = readerPrefix;
        auto pinger = loginAll(r, 1, o.stations + 2);
        qint64 pingSent = 0;
        int pingNo = 0;
        auto ping = [&] {
            pingSent = BenchClient::clock().nsecsElapsed();
            pinger[0]->sendXml(QStringLiteral("<iq type='get' id='b-gping-%1' to='%2'><ping xmlns='urn:xmpp:ping'/></iq>")
                                   .arg(pingNo)
                                   .arg(o.domain)
                                   .toUtf8());
        };
        pinger[0]->setHandler([&](const QDomElement &e, qint64 now) {
            if (e.attribute(QStringLiteral("id")) != QStringLiteral("b-gping-%1").arg(pingNo))
                return;
            pings << (now - pingSent) / 1e6;
            ++pingNo;
            if (!stop.load())
                QTimer::singleShot(10, ping); // a ping every 10 ms or so
        });
        pingerReady = true;
        while (readyReaders.load() == 0)
            QThread::msleep(5);
        if (pinger[0]->isConnected())
            ping();
        spinUntil([&] { return stop.load(); }, 3600000);
        spinUntil([] { return false; }, 200);
    });
    pinging->start();
    readers->start();
    while (readyReaders.load() == 0 || !pingerReady.load())
        QThread::msleep(5);
    QThread::msleep(500); // the reads are under way
    till.figures = QStringLiteral("growth_orders_under_reads");
    const int rc = orders(till);
    stop = true;
    readers->wait();
    delete readers;
    pinging->wait();
    delete pinging;
    out << "growth_ping_under_reads_p99_ms " << QString::number(percentile(pings, 0.99), 'f', 2) << "\n";
    out << "growth_pings_under_reads " << pings.size() << "\n";
    out << "growth_heavy_reads " << reads.load() << "\n";
    out << "growth_heavy_read_errors " << readErrors.load() << "\n";
    return rc;
}

// --- ownstore: what a station's reads cost as its own store grows ----------

// Scenario: a till of `o.store` (prefix + 1) and a manager (an employee of
// that store and of two others) read the store's newest orders, a day's
// orders and a day's payments, `count` times each after one pass that is
// not counted; the median round trip of each, and the answers that failed:
// an error, a newest-20 that does not hold 20 rows, a day without rows, or
// a row whose key does not start with `keyPrefix` (not the store's own).
int ownStoreReads(const Options &o, const QString &manager, const QString &keyPrefix, const QString &day0,
                  const QString &day1)
{
    int failures = 0;
    auto till = loginAll(o, 1, 1, &failures);
    Options m = o;
    m.prefix = manager;
    int managerFailures = 0;
    auto boss = loginAll(m, 1, 1, &managerFailures);
    failures += managerFailures;
    if (failures) {
        out << o.figures << "_login_failures " << failures << "\n";
        return 1;
    }
    struct Read
    {
        const char *name;
        BenchClient *client;
        QString query;
        QString key; // the attribute of each item that names the row
        int rows;    // rows each answer holds; 0: any, but at least one
    };
    auto search = [](const char *ns, const QString &sql) {
        return QStringLiteral("<query xmlns=\"urn:xmpp:%1\" sql=\"%2\"/>").arg(QLatin1String(ns), sql.toHtmlEscaped());
    };
    const QString named = QStringLiteral("SELECT order_id FROM order_tb WHERE store='%1' ORDER BY sequence DESC LIMIT 20")
                              .arg(o.store);
    const QString day = QStringLiteral(" WHERE created_on >= '%1' AND created_on < '%2'").arg(day0, day1);
    const QList<Read> reads = {
        {"newest20", till[0].get(),
         search("zvordersearch", QStringLiteral("SELECT order_id FROM order_tb ORDER BY sequence DESC LIMIT 20")),
         QStringLiteral("order_id"), 20},
        {"newest20_named", till[0].get(), search("zvordersearch", named), QStringLiteral("order_id"), 20},
        {"day", till[0].get(), search("zvordersearch", QStringLiteral("SELECT order_id FROM order_tb") + day),
         QStringLiteral("order_id"), 0},
        {"payments_day", till[0].get(), search("zvpaymentsearch", QStringLiteral("SELECT id FROM payment_tb") + day),
         QStringLiteral("id"), 0},
        {"manager_newest20", boss[0].get(), search("zvordersearch", named), QStringLiteral("order_id"), 20},
    };
    int n = 0;
    // What is wrong with an answer; empty when it is what the read asks for.
    auto check = [&keyPrefix](const Read &r, double ms, const QString &error, const QDomElement &reply,
                             int *rows) -> QString {
        if (ms < 0)
            return error.isEmpty() ? QStringLiteral("no answer") : error;
        const QDomNodeList items =
            reply.firstChildElement(QStringLiteral("query")).elementsByTagName(QStringLiteral("item"));
        *rows = items.size();
        if (r.rows > 0 ? items.size() != r.rows : items.isEmpty())
            return QStringLiteral("%1 rows").arg(items.size());
        for (int i = 0; i < items.size(); ++i) {
            const QString key = items.at(i).toElement().attribute(r.key);
            if (!key.startsWith(keyPrefix))
                return QStringLiteral("a row of another store: ") + key;
        }
        return QString();
    };
    // The pass that brings each read's pages into memory.
    for (const Read &r : reads)
        roundTrip(r.client, r.query, QStringLiteral("o-%1").arg(n++));
    int failed = 0;
    for (const Read &r : reads) {
        QList<double> times;
        int bad = 0, rows = 0;
        for (int i = 0; i < o.count; ++i) {
            QString error;
            QDomElement reply;
            const double ms = roundTrip(r.client, r.query, QStringLiteral("o-%1").arg(n++), &error, &reply);
            const QString wrong = check(r, ms, error, reply, &rows);
            if (!wrong.isEmpty()) {
                if (++bad == 1 && qEnvironmentVariableIsSet("ZV_BENCH_DEBUG"))
                    qWarning().noquote() << o.figures << r.name << wrong;
                continue;
            }
            times << ms;
        }
        failed += bad;
        const QString f = o.figures + QLatin1Char('_') + QLatin1String(r.name);
        out << f << "_ms " << (times.isEmpty() ? QStringLiteral("-1") : QString::number(percentile(times, 0.5), 'f', 2))
            << "\n";
        out << f << "_failures " << bad << "\n";
        if (r.rows == 0)
            out << f << "_rows " << rows << "\n";
        out.flush();
    }
    return failed ? 1 : 0;
}

// Scenario: the day-end totals of `count` stores (prefix + 1..count), each as
// the report driver makes them: the order and the payment generator of the day.
int dayEnd(const QString &database, const QString &user, const QString &password, const QString &storePrefix,
           const QString &domain, int count)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime start(now.date(), QTime(0, 0));
    const QDateTime end(now.date(), QTime(23, 59, 59));
    QElapsedTimer t;
    t.start();
    int unread = 0;
    for (int i = 1; i <= count; ++i) {
        const QString store = storePrefix + QString::number(i) + QLatin1Char('@') + domain;
        SOrderReportGenerator order(database, user, password, store, start, end, QStringLiteral("DAILY"));
        order.run();
        SPaymentReportGenerator payment(database, user, password, store, start, end, QStringLiteral("DAILY"));
        payment.run();
        unread += (order.sourceRead() ? 0 : 1) + (payment.sourceRead() ? 0 : 1);
    }
    const double ms = t.nsecsElapsed() / 1e6;
    out << "growth_dayend_stores " << count << "\n";
    out << "growth_dayend_ms_per_store " << QString::number(ms / count, 'f', 2) << "\n";
    out << "growth_dayend_failures " << unread << "\n";
    return unread ? 1 : 0;
}

// Scenario: one station sends changes; N others receive each one. For our
// server a change is an order status event; for the peer a
// group-chat message. Figures: time until the last receiver has it.
int fanout(const Options &o, bool peer)
{
    int failures = 0;
    auto clients = loginAll(o, o.stations + 1, 1, &failures);
    if (failures) {
        out << "fanout_login_failures " << failures << "\n";
        return 1;
    }
    BenchClient *sender = clients[0].get();
    const int receivers = o.stations;
    QHash<QString, int> got;          // change id -> receivers that have it
    QHash<QString, qint64> sentAt;
    QHash<QString, qint64> lastAt;
    // Which receivers have each change: one entry a change, not one a copy
    // (a table of every copy, 200,000 at 200 stations, made this program's
    // own allocations the slowest part of the run).
    QHash<QString, QVector<bool>> has;
    int duplicates = 0;
    qint64 deliveries = 0;
    auto changeIdOf = [&](const QDomElement &e) -> QString {
        if (peer) {
            if (e.tagName() != QLatin1String("message"))
                return QString();
            return e.firstChildElement(QStringLiteral("body")).text();
        }
        if (e.tagName() != QLatin1String("iq"))
            return QString();
        const QDomElement item = e.firstChildElement(QStringLiteral("query")).firstChildElement(QStringLiteral("item"));
        return item.attribute(QStringLiteral("name"));
    };
    if (peer) {
        // Join the room one after another; each occupant is in when the room
        // echoes its own presence.
        int joined = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            const QString nick = o.prefix + QString::number(i + 1);
            bool in = false;
            clients[i]->setHandler([&in, &o, nick](const QDomElement &e, qint64) {
                if (e.tagName() == QLatin1String("presence")
                    && e.attribute(QStringLiteral("from")) == o.room + QLatin1Char('/') + nick)
                    in = true;
            });
            clients[i]->sendXml(QStringLiteral("<presence to='%1/%2'><x xmlns='http://jabber.org/protocol/muc'/></presence>")
                                    .arg(o.room, nick).toUtf8());
            if (spinUntil([&in] { return in; }, 10000))
                ++joined;
            clients[i]->setHandler(nullptr);
        }
        spinUntil([] { return false; }, 500);
        if (joined != int(clients.size())) {
            out << "fanout_peer_join_failures " << (int(clients.size()) - joined) << "\n";
            return 1;
        }
    }
    for (size_t i = 1; i < clients.size(); ++i) {
        clients[i]->setHandler([&, i](const QDomElement &e, qint64 now) {
            const QString id = changeIdOf(e);
            if (!id.startsWith(QLatin1String("chg-")))
                return;
            QVector<bool> &seen = has[id];
            if (seen.isEmpty())
                seen.resize(int(clients.size()));
            if (seen.at(int(i))) {
                ++duplicates;
                return;
            }
            seen[int(i)] = true;
            ++deliveries;
            ++got[id];
            lastAt[id] = now;
        });
    }
    // One change reaches every receiver; false when one is missing after a while.
    auto change = [&](const QString &id) {
        sentAt[id] = BenchClient::clock().nsecsElapsed();
        if (peer) {
            sender->sendXml(QStringLiteral("<message to='%1' type='groupchat'><body>%2</body></message>")
                                .arg(o.room, id).toUtf8());
        } else {
            // A kitchen screen marks an order: an order status event.
            sender->sendXml(QStringLiteral("<iq type='set' id='b-%1'><query xmlns='urn:xmpp:zvorderstatus' store='%2'>"
                                           "<item id='status-1' order_id='order-1' status='READY' name='%1' store='%2'/></query></iq>")
                                .arg(id, o.store).toUtf8());
        }
        return spinUntil([&] { return got.value(id) >= receivers; }, 10000);
    };
    // A few changes first, not counted: the first of a store's changes
    // reads what later ones find ready (its stations, prepared statements).
    const int warmUp = qMin(5, o.count / 10);
    for (int n = 0; n < warmUp; ++n)
        change(QStringLiteral("chg-w") + QString::number(n));
    duplicates = 0;
    deliveries = 0;
    QList<double> lasts;
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    for (int n = 0; n < o.count; ++n) {
        const QString id = QStringLiteral("chg-") + QString::number(n);
        if (!change(id))
            break;
        lasts << (lastAt.value(id) - sentAt.value(id)) / 1e6;
    }
    const double secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
    spinUntil([] { return false; }, 300); // late duplicates
    out << "fanout_" << (peer ? "peer_" : "") << "receivers " << receivers << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "changes " << lasts.size() << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "last_p50_ms " << QString::number(percentile(lasts, 0.5), 'f', 2) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "last_p90_ms " << QString::number(percentile(lasts, 0.9), 'f', 2) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "last_p99_ms " << QString::number(percentile(lasts, 0.99), 'f', 2) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "deliveries_per_second " << QString::number(deliveries / secs, 'f', 0) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "duplicates " << duplicates << "\n";
    return lasts.size() == o.count && duplicates == 0 ? 0 : 1;
}

// Scenario: N stations log in at once while one connected station pings,
// `rounds` times (all of them log out between rounds, and the server is
// given half a second to take their ends). A login is done when the
// station's first request is answered: for this server a version read of
// the store, for the peer (a standard XMPP server) the roster get that the
// client sends after SASL and bind. The figure is the median round's
// logins a second (one storm of 200 lasts a few tenths of a second: one
// round alone swings with whatever else the machine did then).
int logins(const Options &o, bool peer, int rounds)
{
    Options first = o;
    auto pinger = loginAll(first, 1, o.stations + 1);
    const QString prefix = peer ? QStringLiteral("logins_peer_") : QStringLiteral("logins_");
    if (!pinger[0]->isConnected()) {
        out << prefix << "pinger_failed 1\n";
        return 1;
    }
    // A ping every 2 ms, the next only once the last is answered: the
    // probe costs each server the same (a ping sent again as soon as it is
    // answered would load a server the more, the faster it answers).
    QList<double> pings;
    qint64 pingSent = 0;
    int pingNo = 0;
    bool answered = true;
    pinger[0]->setHandler([&](const QDomElement &e, qint64 now) {
        if (e.attribute(QStringLiteral("id")) != QStringLiteral("b-ping-%1").arg(pingNo))
            return;
        pings << (now - pingSent) / 1e6;
        answered = true;
    });
    QTimer pingTimer;
    pingTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pingTimer, &QTimer::timeout, [&] {
        if (!answered)
            return;
        answered = false;
        ++pingNo;
        pingSent = BenchClient::clock().nsecsElapsed();
        pinger[0]->sendXml(QStringLiteral("<iq type='get' id='b-ping-%1' to='%2'><ping xmlns='urn:xmpp:ping'/></iq>")
                               .arg(pingNo).arg(o.domain).toUtf8());
    });
    pingTimer.start(2);

    QList<double> rates;
    int failed = 0;
    double allSecs = 0;
    int allVersions = 0;
    for (int round = 0; round < qMax(1, rounds); ++round) {
        const qint64 t0 = BenchClient::clock().nsecsElapsed();
        std::vector<std::unique_ptr<BenchClient>> clients;
        int versions = 0;
        for (int i = 0; i < o.stations; ++i) {
            clients.emplace_back(new BenchClient(o.prefix + QString::number(i + 1), o.domain, o.password, o.port));
            BenchClient *c = clients.back().get();
            if (peer) {
                QObject::connect(c->client()->findExtension<QXmppRosterManager>(), &QXmppRosterManager::rosterReceived,
                                 c, [&versions] { ++versions; });
            } else {
                c->setHandler([&](const QDomElement &e, qint64) {
                    if (e.attribute(QStringLiteral("id")).startsWith(QLatin1String("b-ver")))
                        ++versions;
                });
                QObject::connect(c, &BenchClient::ready, c, [c, &o] {
                    c->sendXml(QStringLiteral("<iq type='get' id='b-ver'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                              "<item bjid='%1' table_name='%1/version_tb'/></query></iq>").arg(o.store).toUtf8());
                });
            }
            c->connectToServer();
        }
        spinUntil([&] {
            int settled = 0;
            for (auto &c : clients)
                settled += (c->failed() ? 1 : 0);
            return versions + settled >= o.stations;
        }, 120000);
        const double secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
        for (auto &c : clients)
            failed += c->isConnected() ? 0 : 1;
        rates << versions / secs;
        allSecs += secs;
        allVersions += versions;
        if (round + 1 < rounds) {
            for (auto &c : clients)
                c->client()->disconnectFromServer();
            spinUntil([] { return false; }, 500);
        }
    }
    pingTimer.stop();
    QList<double> sorted = rates;
    out << prefix << "stations " << o.stations << "\n";
    out << prefix << "rounds " << rates.size() << "\n";
    out << prefix << "per_second " << QString::number(percentile(sorted, 0.5), 'f', 1) << "\n";
    out << prefix << "per_second_all_rounds " << QString::number(allVersions / allSecs, 'f', 1) << "\n";
    QStringList each;
    for (double r : qAsConst(rates))
        each << QString::number(r, 'f', 0);
    out << prefix << "per_second_each_round " << each.join(QLatin1Char(',')) << "\n";
    out << prefix << "failures " << failed << "\n";
    out << prefix << "ping_p99_ms " << QString::number(percentile(pings, 0.99), 'f', 2) << "\n";
    out << prefix << "pings " << pings.size() << "\n";
    return failed == 0 ? 0 : 1;
}

// The processor time (user and system, seconds) and the resident memory
// (KiB) of a process of this machine, from /proc.
double processSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // The fields after the command name (which may hold spaces): state is
    // the first, utime the 12th and stime the 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) / ticks;
}

qint64 residentKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Pings of a station of the flooded server and of a station of an idle
// control server (another process of the same build on the same machine),
// sent at the same moment, one pair after the other (5 ms after the pair's
// last answer), on a thread of their own: what it measures is the servers'
// answers, not this program's main thread writing the floods. The control
// shares the machine's load (the flood's writers, the parse threads, the
// database), so the ratio of the two says what the flood costs the
// flooded server's other stations beyond that. Without a control port, the
// one station's pings alone (the control's times stay empty).
class PingThread
{
public:
    PingThread(const Options &o, quint16 controlPort)
    {
        m_thread = QThread::create([this, o, controlPort] {
            Options c = o;
            c.port = controlPort;
            const int pingers = controlPort ? 2 : 1;
            auto flooded = loginAll(o, 1, 1);
            auto control = controlPort ? loginAll(c, 1, 1) : std::vector<std::unique_ptr<BenchClient>>();
            if (flooded.empty() || !flooded.front()->isConnected()
                || (controlPort && (control.empty() || !control.front()->isConnected()))) {
                m_failed = true;
                m_ready = true;
                return;
            }
            BenchClient *clients[2] = {flooded.front().get(), controlPort ? control.front().get() : nullptr};
            qint64 sent = 0;
            int no = 0;
            double took[2] = {-1, -1};
            std::function<void()> ping = [&] {
                took[0] = -1;
                took[1] = controlPort ? -1 : 0;
                const QByteArray xml = "<iq type='get' id='b-fp" + QByteArray::number(no)
                    + "'><ping xmlns='urn:xmpp:ping'/></iq>";
                sent = BenchClient::clock().nsecsElapsed();
                for (int k = 0; k < pingers; ++k)
                    clients[k]->sendXml(xml);
            };
            for (int k = 0; k < pingers; ++k) {
                clients[k]->setHandler([&, k](const QDomElement &e, qint64 now) {
                    if (e.attribute(QStringLiteral("id")) != QStringLiteral("b-fp%1").arg(no) || took[k] >= 0)
                        return;
                    took[k] = double(now - sent) / 1e6;
                    if (took[1 - k] < 0)
                        return;
                    {
                        QMutexLocker lock(&m_lock);
                        m_times << took[0];
                        if (controlPort)
                            m_control << took[1];
                    }
                    ++no;
                    if (!m_stop.load())
                        QTimer::singleShot(5, ping);
                });
            }
            m_ready = true;
            ping();
            spinUntil([&] { return m_stop.load(); }, 3600000);
            for (int k = 0; k < pingers; ++k)
                clients[k]->setHandler(nullptr);
        });
        m_thread->start();
        while (!m_ready.load())
            QThread::msleep(5);
    }
    ~PingThread()
    {
        m_stop = true;
        m_thread->wait();
        delete m_thread;
    }
    bool failed() const { return m_failed.load(); }
    // The round trips (ms) since the last call: the flooded server's, and
    // the control's of the same moments.
    QPair<QList<double>, QList<double>> take()
    {
        QMutexLocker lock(&m_lock);
        QPair<QList<double>, QList<double>> t;
        t.first.swap(m_times);
        t.second.swap(m_control);
        return t;
    }

private:
    QThread *m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_failed{false};
    QMutex m_lock;
    QList<double> m_times;
    QList<double> m_control;
};

using Pings = QPair<QList<double>, QList<double>>;

// The pings' round trips (ms) while `busy` holds (at most `mostMs`, a
// second at least).
Pings pingWhile(PingThread *pinger, const std::function<bool()> &busy, int mostMs)
{
    pinger->take();
    QElapsedTimer all;
    all.start();
    while (all.elapsed() < mostMs && (busy() || all.elapsed() < 1000))
        spinUntil([] { return false; }, 1);
    return pinger->take();
}

// --- a busy store's year: its reports over the whole year -------------------

// A station on a plain socket: it logs in (PLAIN, a resource bound), sends
// requests and takes each answer as text up to its end, without parsing
// the stream. The client library parses a stanza anew as each part of it
// arrives: the driver report of a year (a hundred MiB and more) would never
// be read.
class RawStation
{
public:
    ~RawStation()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool login(quint16 port, const QString &user, const QString &domain, const QString &password)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        const QByteArray header = "<?xml version='1.0'?><stream:stream to='" + domain.toUtf8()
            + "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
        const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
        return send(header) && skipPast("</stream:features>")
            && send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain.toBase64() + "</auth>")
            && skipPast("<success") && send(header) && skipPast("</stream:features>")
            && send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>raw</resource>"
                    "</bind></iq>")
            && skipPast("bind-1") && skipPast("</iq>");
    }
    bool send(const QByteArray &bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // The iq whose id is `id` (the text from its "<iq" to its "</iq>"; an
    // attribute's text carries no markup), what came before it dropped;
    // empty on a closed stream or past the time.
    QByteArray answer(const QByteArray &id, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        int from = 0, at = -1;
        for (;;) {
            if (at < 0) {
                at = m_in.indexOf("id=\"" + id + "\"", qMax(0, from - int(id.size()) - 6));
                if (at < 0)
                    at = m_in.indexOf("id='" + id + "'", qMax(0, from - int(id.size()) - 6));
            }
            if (at >= 0) {
                const int end = m_in.indexOf("</iq>", qMax(at, from - 5));
                if (end >= 0) {
                    const int begin = m_in.lastIndexOf("<iq", at);
                    const QByteArray iq = m_in.mid(begin, end + 5 - begin);
                    m_in.remove(0, end + 5);
                    return iq;
                }
            }
            from = m_in.size();
            const qint64 left = timeoutMs - t.elapsed();
            if (left <= 0)
                return QByteArray();
            // A blank between stanzas every half minute: a stream that sends
            // nothing for long is closed as gone.
            const int got = readSome(int(qMin<qint64>(left, 30000)));
            if (got < 0 || (got == 0 && !send(" ")))
                return QByteArray();
        }
    }

private:
    // 1: something came; 0: nothing within the time; -1: the stream is closed.
    int readSome(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0)
            return 0;
        char buf[65536];
        const ssize_t n = ready < 0 ? -1 : ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        m_in.append(buf, int(n));
        return 1;
    }
    bool skipPast(const QByteArray &needle)
    {
        QElapsedTimer t;
        t.start();
        int at;
        while ((at = m_in.indexOf(needle)) < 0)
            if (t.elapsed() > 10000 || readSome(1000) < 0)
                return false;
        m_in.remove(0, at + needle.size());
        return true;
    }
    int m_fd = -1;
    QByteArray m_in;
};

// Scenario: a till of `o.store` asks each report of the store over the
// period `start`..`end`, once to warm up and then `count` times: the median
// round trip of each (until the answer's last byte is in), the server's
// resident memory at its highest while the report ran above the level
// before it (sampled every 2 ms), what the answer counts (the orders and
// payments of the order reports, the payments of the payment report, the
// items of the item sales, the orders of the driver report with their
// drivers and payments) and its size. The store's orders each have a
// driver relation. With `boundMs` above 0 a plain or TOTAL order report
// slower than it at its median fails the scenario; so does a report of an
// answer of a MiB or more whose peak is above `peakRatio` times its answer.
// Then the driver report: read five times in a row, the server's resident
// memory a second after each answer and once it has been idle (the fifth
// above `rssRatio` times the first fails); and another store's station
// (st1 of the common store) pings while one, then three driver reports are
// sent (three tills at once), a p99 above `pingP99Ms` failing.
struct YearBounds
{
    double boundMs = 0;
    double peakRatio = 2.0;
    double rssRatio = 1.5;
    double pingP99Ms = 100;
};
int yearDriverReads(const Options &o, qint64 serverPid, const std::function<double(RawStation &, QByteArray *)> &ask,
                    RawStation &till, const YearBounds &bounds);
int yearPingsUnderDriver(const Options &o, const std::function<double(RawStation &, QByteArray *)> &ask,
                         RawStation &till, const YearBounds &bounds);

int yearReports(const Options &o, qint64 serverPid, const QString &start, const QString &end, const YearBounds &bounds)
{
    const double boundMs = bounds.boundMs;
    RawStation till;
    if (!till.login(o.port, o.prefix + QStringLiteral("1"), o.domain, o.password)) {
        out << o.figures << "_login_failures 1\n";
        return 1;
    }
    const QString period = QStringLiteral(" start=\"%1\" end=\"%2\" report=\"\"").arg(start, end);
    const QString store = o.store.toHtmlEscaped();
    const QString sql = QStringLiteral("WHERE store=&apos;%1&apos;").arg(store);
    struct Report
    {
        const char *name;
        QString query;
        // What the answer counts.
        std::function<QString(const QJsonObject &)> counted;
    };
    auto groupCount = [](const QJsonArray &group, const QString &name) {
        double n = 0;
        for (const QJsonValue &v : group)
            if (name.isEmpty() || v.toObject().value(QStringLiteral("name")).toString() == name)
                n += v.toObject().value(QStringLiteral("count")).toDouble();
        return QString::number(n, 'f', 0);
    };
    auto orders = [groupCount](const QJsonObject &r) {
        return groupCount(r.value(QStringLiteral("ORDER")).toArray(), QStringLiteral("Price with tax")) + "_orders_"
            + groupCount(r.value(QStringLiteral("SALE")).toArray(), QString()) + "_payments";
    };
    const QList<Report> reports = {
        {"order_report",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvorderreport\" sql=\"\" store=\"%1\" kind=\"\"%2/>").arg(store, period),
         orders},
        {"order_report_total",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvorderreport\" sql=\"\" store=\"%1\" kind=\"TOTAL\"%2/>").arg(store, period),
         orders},
        {"order_report_driver",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvorderreport\" sql=\"WHERE kind=&apos;DRIVER_2_ORDER&apos;\" "
                        "store=\"%1\" kind=\"DRIVER\"%2/>")
             .arg(store, period),
         orders},
        {"payment_report",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvpaymentreport\" sql=\"%1\" request=\"\"%2/>").arg(sql, period),
         [groupCount](const QJsonObject &r) {
             return groupCount(r.value(QStringLiteral("SALE")).toArray(), QString()) + "_payments";
         }},
        {"tip_report",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvpaymentreport\" sql=\"%1\" "
                        "request=\"{&quot;call&quot;:&quot;generateTipReport&quot;}\"%2/>")
             .arg(sql, period),
         [groupCount](const QJsonObject &r) {
             return groupCount(r.value(QStringLiteral("by_cashier")).toArray(), QString()) + "_tips";
         }},
        {"item_sales_report",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvorderdetailreport\" sql=\"\" store=\"%1\" cashier=\"\"%2/>")
             .arg(store, period),
         [groupCount](const QJsonObject &r) {
             return groupCount(r.value(QStringLiteral("taxed")).toArray(), QString()) + "_items";
         }},
        {"driver_report",
         QStringLiteral("<query xmlns=\"urn:xmpp:zvpaymentreport\" sql=\"%1\" "
                        "request=\"{&quot;call&quot;:&quot;generateDriverReport&quot;}\"%2/>")
             .arg(sql, period),
         [](const QJsonObject &r) {
             return QStringLiteral("%1_orders_%2_drivers_%3_payments")
                 .arg(r.value(QStringLiteral("order_info")).toArray().size())
                 .arg(r.value(QStringLiteral("driver_info")).toArray().size())
                 .arg(r.value(QStringLiteral("pay_info")).toArray().size());
         }},
    };
    // The answer's type and report text.
    auto read = [](const QByteArray &iq, QString *report) {
        QXmlStreamReader reader(iq);
        QString type;
        while (reader.readNextStartElement()) {
            if (reader.name() == QLatin1String("iq")) {
                type = reader.attributes().value(QStringLiteral("type")).toString();
                continue;
            }
            if (reader.name() == QLatin1String("query"))
                *report = reader.attributes().value(QStringLiteral("report")).toString();
            break;
        }
        return type;
    };
    int n = 0;
    int errors = 0;
    bool slow = false;
    QString driverQuery;
    QString report;
    for (const Report &r : reports) {
        auto ask = [&](QByteArray *iq) {
            const QByteArray id = QByteArray("y-") + QByteArray::number(n++);
            const qint64 t0 = BenchClient::clock().nsecsElapsed();
            if (!till.send("<iq type='get' id='" + id + "'>" + r.query.toUtf8() + "</iq>"))
                return -1.0;
            *iq = till.answer(id, 600000);
            return iq->isEmpty() ? -1.0 : (BenchClient::clock().nsecsElapsed() - t0) / 1e6;
        };
        QByteArray iq;
        if (ask(&iq) < 0 || read(iq, &report) != QLatin1String("result")) {
            ++errors;
            out << o.figures << "_" << r.name << "_error " << QString::fromUtf8(iq.left(400)).simplified() << "\n";
            out.flush();
            continue;
        }
        QList<double> times;
        qint64 peak = 0;
        for (int i = 0; i < o.count; ++i) {
            const qint64 before = residentKiB(serverPid);
            std::atomic<qint64> highest{before};
            std::atomic<bool> done{false};
            std::thread sampler([&] {
                while (!done.load()) {
                    const qint64 now = residentKiB(serverPid);
                    if (now > highest.load())
                        highest.store(now);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            const double ms = ask(&iq);
            done.store(true);
            sampler.join();
            if (ms < 0) {
                ++errors;
                break;
            }
            times << ms;
            peak = qMax(peak, highest.load() - before);
        }
        read(iq, &report);
        const double median = percentile(times, 0.5);
        out << o.figures << "_" << r.name << "_ms " << QString::number(median, 'f', 0) << "\n";
        out << o.figures << "_" << r.name << "_rss_peak_mib " << QString::number(peak / 1024.0, 'f', 1) << "\n";
        out << o.figures << "_" << r.name << "_answer_kib " << QString::number(iq.size() / 1024.0, 'f', 0) << "\n";
        // The peak above the level before, over the answer's size.
        const double ratio = iq.isEmpty() ? 0 : peak * 1024.0 / double(iq.size());
        out << o.figures << "_" << r.name << "_peak_to_answer " << QString::number(ratio, 'f', 2) << "\n";
        out << o.figures << "_" << r.name << "_counted "
            << r.counted(QJsonDocument::fromJson(report.toUtf8()).object()) << "\n";
        out.flush();
        const QByteArray name(r.name);
        if (boundMs > 0 && (name == "order_report" || name == "order_report_total") && !(median <= boundMs)) {
            out << o.figures << "_" << r.name << "_over_bound_ms " << QString::number(boundMs, 'f', 0) << "\n";
            slow = true;
        }
        if (bounds.peakRatio > 0 && iq.size() >= (1 << 20) && !(ratio <= bounds.peakRatio)) {
            out << o.figures << "_" << r.name << "_peak_over_bound " << QString::number(bounds.peakRatio, 'f', 2)
                << "\n";
            slow = true;
        }
        if (name == "driver_report")
            driverQuery = r.query;
    }
    report.clear();
    if (!driverQuery.isEmpty()) {
        auto askDriver = [&](RawStation &station, QByteArray *iq) {
            const QByteArray id = QByteArray("y-") + QByteArray::number(n++);
            const qint64 t0 = BenchClient::clock().nsecsElapsed();
            if (!station.send("<iq type='get' id='" + id + "'>" + driverQuery.toUtf8() + "</iq>"))
                return -1.0;
            *iq = station.answer(id, 600000);
            return iq->isEmpty() ? -1.0 : (BenchClient::clock().nsecsElapsed() - t0) / 1e6;
        };
        if (yearDriverReads(o, serverPid, askDriver, till, bounds) != 0)
            slow = true;
        if (yearPingsUnderDriver(o, askDriver, till, bounds) != 0)
            slow = true;
    }
    out << o.figures << "_errors " << errors << "\n";
    return errors || slow ? 1 : 0;
}

// Scenario: the till `o.prefix`1 of `o.store` authorises 10.00 on the
// built-in test gateway's approved card under the payment `key`-auth
// (order `key`), and captures it with a tip of 2.00 under the payment
// `key`-cap: the rows the server records for an authorisation captured
// under another payment id, which the year step copies.
int yearCaptureTemplate(const Options &o, const QString &key)
{
    RawStation till;
    if (!till.login(o.port, o.prefix + QStringLiteral("1"), o.domain, o.password)) {
        out << "year_capture_login_failures 1\n";
        return 1;
    }
    const QString jid = o.prefix + QStringLiteral("1@") + o.domain;
    // The answer's row: its status and card row.
    auto pay = [&](const QString &id, const QString &attributes, QString *cardRow) {
        const QByteArray iq = "<iq type='set' id='" + id.toUtf8() + "'><query xmlns='urn:xmpp:zvpayment' store='"
            + o.store.toUtf8() + "'><item store='" + o.store.toUtf8() + "' id='" + id.toUtf8() + "' order_id='"
            + key.toUtf8() + "' cashier='" + jid.toUtf8() + "' method='CREDIT' action='SALE' status='NEW' "
            + "use_gateway='1' " + attributes.toUtf8() + "/></query></iq>";
        if (!till.send(iq))
            return false;
        QDomDocument doc;
        doc.setContent(till.answer(id.toUtf8(), 60000));
        const QDomElement item = doc.documentElement().firstChildElement(QStringLiteral("query"))
                                     .firstChildElement(QStringLiteral("item"));
        *cardRow = item.attribute(QStringLiteral("transaction_id"));
        if (item.attribute(QStringLiteral("status")) == QLatin1String("APPROVED") && !cardRow->isEmpty())
            return true;
        out << "year_capture_error " << id << " " << doc.toString(-1).left(400) << "\n";
        return false;
    };
    QString authRow, captureRow;
    const bool ok = pay(key + QStringLiteral("-auth"),
                        QStringLiteral("gateway_action='AUTH' card_number='4111111111111111' month='12' year='2030' "
                                       "cvv2='123' total='10' amount='10'"),
                        &authRow)
        && pay(key + QStringLiteral("-cap"),
               QStringLiteral("gateway_action='CAPTURE' transaction_id='%1' total='12' amount='10' tip='2'").arg(authRow),
               &captureRow);
    out << "year_capture_template " << (ok ? "recorded" : "failed") << "\n";
    return ok ? 0 : 1;
}

// The driver report five times in a row: the server's resident memory a
// second after each answer came, and once it has been idle for
// a while (the lowest of 20 looks, half a second apart).
int yearDriverReads(const Options &o, qint64 serverPid, const std::function<double(RawStation &, QByteArray *)> &ask,
                    RawStation &till, const YearBounds &bounds)
{
    const qint64 before = residentKiB(serverPid);
    QList<qint64> after;
    QByteArray iq;
    for (int i = 0; i < 5; ++i) {
        if (ask(till, &iq) < 0) {
            out << o.figures << "_driver_reads_error " << i + 1 << "\n";
            return 1;
        }
        iq.clear();
        QThread::msleep(1000);
        after << residentKiB(serverPid);
    }
    qint64 idle = residentKiB(serverPid);
    for (int i = 0; i < 20; ++i) {
        QThread::msleep(500);
        idle = qMin(idle, residentKiB(serverPid));
    }
    QStringList each;
    for (qint64 kib : qAsConst(after))
        each << QString::number(kib / 1024.0, 'f', 0);
    const double ratio = after.first() > 0 ? double(after.last()) / double(after.first()) : 0;
    out << o.figures << "_driver_rss_before_mib " << QString::number(before / 1024.0, 'f', 0) << "\n";
    out << o.figures << "_driver_rss_after_each_read_mib " << each.join(QLatin1Char(',')) << "\n";
    out << o.figures << "_driver_rss_fifth_to_first " << QString::number(ratio, 'f', 2) << "\n";
    out << o.figures << "_driver_rss_idle_mib " << QString::number(idle / 1024.0, 'f', 0) << "\n";
    out << o.figures << "_driver_rss_idle_to_before " << QString::number(double(idle) / double(before), 'f', 2)
        << "\n";
    out.flush();
    if (bounds.rssRatio > 0 && !(ratio <= bounds.rssRatio)) {
        out << o.figures << "_driver_rss_over_bound " << QString::number(bounds.rssRatio, 'f', 2) << "\n";
        return 1;
    }
    return 0;
}

// Another store's station pings (the next 5 ms after the last answer)
// while one driver report is sent, then while three are (tills 1 to 3 at
// once): p50, p99 and the longest.
int yearPingsUnderDriver(const Options &o, const std::function<double(RawStation &, QByteArray *)> &ask,
                         RawStation &till, const YearBounds &bounds)
{
    RawStation others[2];
    for (int k = 0; k < 2; ++k) {
        if (!others[k].login(o.port, o.prefix + QString::number(k + 2), o.domain, o.password)) {
            out << o.figures << "_driver_ping_login_failures 1\n";
            return 1;
        }
    }
    Options po = o;
    po.prefix = QStringLiteral("st");
    PingThread pinger(po, 0);
    if (pinger.failed()) {
        out << o.figures << "_driver_pinger_failed 1\n";
        return 1;
    }
    int rc = 0;
    RawStation *tills[3] = {&till, &others[0], &others[1]};
    for (int count : {1, 3}) {
        std::atomic<int> running{count};
        std::atomic<int> failed{0};
        std::vector<std::thread> askers;
        for (int k = 0; k < count; ++k)
            askers.emplace_back([&, k] {
                QByteArray iq;
                if (ask(*tills[k], &iq) < 0)
                    ++failed;
                --running;
            });
        QList<double> pings = pingWhile(&pinger, [&] { return running.load() > 0; }, 600000).first;
        for (std::thread &t : askers)
            t.join();
        double most = 0;
        for (double t : qAsConst(pings))
            most = qMax(most, t);
        const double p99 = percentile(pings, 0.99);
        const QString f = o.figures + QStringLiteral("_ping_under_%1_driver_").arg(count);
        out << f << "pings " << pings.size() << "\n";
        out << f << "p50_ms " << QString::number(percentile(pings, 0.5), 'f', 2) << "\n";
        out << f << "p99_ms " << QString::number(p99, 'f', 2) << "\n";
        out << f << "max_ms " << QString::number(most, 'f', 2) << "\n";
        if (failed.load() > 0) {
            out << f << "report_errors " << failed.load() << "\n";
            rc = 1;
        }
        if (bounds.pingP99Ms > 0 && !(p99 <= bounds.pingP99Ms)) {
            out << f << "over_bound_ms " << QString::number(bounds.pingP99Ms, 'f', 0) << "\n";
            rc = 1;
        }
        out.flush();
    }
    return rc;
}

// Scenario: stations log in step by step until o.stations are connected
// (o.count per step), each login done when the station's first ping is
// answered (the server has taken its presence by then). Per step: the
// logins per second and the server's processor time; the server's memory
// per station after the first step and at the end; then a change pushed to
// a store of o.storeStations of them (stations 1..storeStations of the
// prefix, registered for o.store), until the last station has it.
int loginSteps(const Options &o, qint64 serverPid, int storeStations)
{
    const int step = qMax(1, o.count);
    const int group = 200; // below the bound on streams without login of one address
    std::vector<std::unique_ptr<BenchClient>> clients;
    clients.reserve(size_t(o.stations));
    const qint64 rssBefore = residentKiB(serverPid);
    qint64 rssFirst = -1;
    QList<double> cpuPerStep;
    int failures = 0;
    int steps = 0;
    for (int first = 0; first < o.stations; first += step) {
        const int inStep = qMin(step, o.stations - first);
        const double cpu0 = processSeconds(serverPid);
        const qint64 t0 = BenchClient::clock().nsecsElapsed();
        for (int g = 0; g < inStep; g += group) {
            const int n = qMin(group, inStep - g);
            int answered = 0;
            const size_t begin = clients.size();
            for (int i = 0; i < n; ++i) {
                clients.emplace_back(new BenchClient(o.prefix + QString::number(first + g + i + 1), o.domain,
                                                     o.password, o.port));
                BenchClient *c = clients.back().get();
                c->setHandler([&answered](const QDomElement &e, qint64) {
                    if (e.attribute(QStringLiteral("id")) == QLatin1String("b-first"))
                        ++answered;
                });
                QObject::connect(c, &BenchClient::ready, c, [c, &o] {
                    c->sendXml(QStringLiteral("<iq type='get' id='b-first' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>")
                                   .arg(o.domain)
                                   .toUtf8());
                });
                c->connectToServer();
            }
            spinUntil([&] {
                int failed = 0;
                for (size_t k = begin; k < clients.size(); ++k)
                    failed += clients[k]->failed() ? 1 : 0;
                return answered + failed >= n;
            }, 120000);
            for (size_t k = begin; k < clients.size(); ++k) {
                clients[k]->setHandler(nullptr);
                failures += clients[k]->isConnected() ? 0 : 1;
            }
        }
        const double secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
        const double cpu = processSeconds(serverPid) - cpu0;
        ++steps;
        cpuPerStep << cpu;
        const int connected = first + inStep;
        out << "login_steps_" << connected << "_per_second " << QString::number(inStep / secs, 'f', 1) << "\n";
        out << "login_steps_" << connected << "_server_cpu_s " << QString::number(cpu, 'f', 3) << "\n";
        out.flush();
        if (steps == 1)
            rssFirst = residentKiB(serverPid);
    }
    const qint64 rssLast = residentKiB(serverPid);
    out << "login_steps_failures " << failures << "\n";
    if (!cpuPerStep.isEmpty() && cpuPerStep.first() > 0)
        out << "login_steps_cpu_ratio_last_to_first " << QString::number(cpuPerStep.last() / cpuPerStep.first(), 'f', 2)
            << "\n";
    const int firstStep = qMin(step, o.stations);
    out << "login_steps_memory_per_station_kib_at_" << firstStep << " "
        << QString::number(double(rssFirst - rssBefore) / firstStep, 'f', 1) << "\n";
    out << "login_steps_memory_per_station_kib_at_" << o.stations << " "
        << QString::number(double(rssLast - rssBefore) / o.stations, 'f', 1) << "\n";
    out.flush();

    // The push: one station of the store marks an order; every other
    // station of the store gets the change.
    const int members = qMin(storeStations, int(clients.size()));
    int rc = failures == 0 ? 0 : 1;
    if (members >= 2 && !o.store.isEmpty()) {
        QHash<QString, int> got;
        QHash<QString, qint64> lastAt;
        for (int i = 1; i < members; ++i) {
            clients[size_t(i)]->setHandler([&](const QDomElement &e, qint64 now) {
                const QString name = e.firstChildElement().firstChildElement(QStringLiteral("item")).attribute(QStringLiteral("name"));
                if (!name.startsWith(QLatin1String("push-")))
                    return;
                ++got[name];
                lastAt[name] = now;
            });
        }
        QList<double> lasts;
        for (int n = 0; n < 5; ++n) {
            const QString name = QStringLiteral("push-%1").arg(n);
            const qint64 sent = BenchClient::clock().nsecsElapsed();
            clients[0]->sendXml(QStringLiteral("<iq type='set' id='b-%1'><query xmlns='urn:xmpp:zvorderstatus' store='%2'>"
                                               "<item id='push-status' order_id='push-order' status='READY' name='%1' store='%2'/>"
                                               "</query></iq>")
                                    .arg(name, o.store)
                                    .toUtf8());
            if (!spinUntil([&] { return got.value(name) >= members - 1; }, 30000)) {
                out << "login_steps_push_missing " << (members - 1 - got.value(name)) << "\n";
                rc = 1;
                break;
            }
            lasts << (lastAt.value(name) - sent) / 1e6;
        }
        out << "login_steps_push_stations " << members << "\n";
        out << "login_steps_push_last_p50_ms " << QString::number(percentile(lasts, 0.5), 'f', 2) << "\n";
        out << "login_steps_push_last_max_ms " << QString::number(percentile(lasts, 1.0), 'f', 2) << "\n";
    }
    return rc;
}

// --- day: a busy day of many stores, for memory over time ------------------

// What one load thread's stations did in the day.
struct DayTally
{
    int done = 0;
    int writes = 0;
    int errors = 0;
    int loginFailures = 0;
    int reconnects = 0;
    QVector<int> answersByMinute;
    QHash<QString, int> errorsByKind;
    // Round trips by kind of request (ms): the whole day's, the last minute's.
    QHash<QString, QList<double>> rtts, lastRtts;
};

// The stations `first` .. `first + count - 1` (from 0) of the day, on the
// calling thread. Station i belongs to store storePrefix + (i % stores + 1)
// and sends, one after another with `1000 / rate` ms between them, a till's
// day in a round: an order, its lines, a kitchen status, a chat message to
// another station of its store, a payment (in turn cash, a card sale through
// the store's gateway account, and a card authorisation that a settle-now
// request of the store then has captured), the order paid, a cash entry, a
// gift-card entry, a presence change, a search whose text carries this
// round's own values (an order id, a payment's order, a time range of the
// day), and a read (every fifth round a report of the day: payments, orders
// or items sold, over a range that moves with the clock). Every `reconnect`
// rounds it logs out and in again, as tills do through a day.
DayTally runDayStations(const Options &o, int first, int count, int seconds, double rate, int reconnect,
                        std::atomic<int> &ready, std::atomic<bool> &go)
{
    DayTally tally;
    struct Station
    {
        std::unique_ptr<BenchClient> client;
        QString store, next, order, card, pending, kind, payment;
        qint64 sentAt = 0;
        int step = 0, round = 0, sent = 0;
        bool away = false;
    };
    std::vector<Station> stations(count);
    auto users = loginAll(o, count, first + 1, &tally.loginFailures);
    for (int i = 0; i < count; ++i) {
        Station &s = stations[i];
        s.client = std::move(users[i]);
        const int stores = qMax(1, o.stores);
        s.store = QStringLiteral("%1%2@%3").arg(o.storePrefix).arg((first + i) % stores + 1).arg(o.domain);
        // Another station of the same store: the one `stores` further on.
        const int peer = (first + i + stores) % o.stations;
        s.next = QStringLiteral("%1%2@%3").arg(o.prefix).arg(peer + 1).arg(o.domain);
        s.card = QStringLiteral("day-card-%1").arg(first + i + 1);
    }
    ++ready;
    spinUntil([&go] { return go.load(); }, 600000);
    if (tally.loginFailures)
        return tally;
    QElapsedTimer day;
    day.start();
    const int interval = qMax(1, int(1000 / rate));
    const QString visa = QStringLiteral("4111111111111111"); // approved by the built-in test gateway
    std::function<void(int)> sendStep;
    std::function<void(int)> later = [&](int i) {
        if (day.elapsed() >= seconds * 1000LL)
            return;
        // Spread over the interval so that the stations do not send in step
        // (on average one interval; a spread that followed the count sent
        // would slow the day down as it goes).
        QTimer::singleShot(interval / 2 + int(QRandomGenerator::global()->bounded(interval)), stations[i].client.get(),
                           [&sendStep, i] { sendStep(i); });
    };
    std::function<void(int)> connectHandler;
    auto iq = [&](int i, const QString &kind, const QString &type, const QString &query) {
        Station &s = stations[i];
        s.pending = QStringLiteral("b-day-%1-%2").arg(first + i).arg(s.sent++);
        s.kind = kind;
        s.sentAt = BenchClient::clock().nsecsElapsed();
        if (type == QLatin1String("set"))
            ++tally.writes;
        s.client->sendXml(QStringLiteral("<iq type='%1' id='%2'>%3</iq>").arg(type, s.pending, query).toUtf8());
    };
    // Times of the day as a till writes them into its searches and reports.
    auto at = [](qint64 secondsAgo) {
        return QDateTime::currentDateTime().addSecs(-secondsAgo).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    sendStep = [&](int i) {
        Station &s = stations[i];
        const QString st = s.store;
        switch (s.step++) {
        case 0:
            if (s.round == 0) {
                iq(i, QStringLiteral("gift_card"), QStringLiteral("set"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvgiftcard' store='%1'><item store='%1' card_number='%2' "
                                  "status='ACTIVE' balance='0'/></query>").arg(st, s.card));
                return;
            }
            sendStep(i);
            return;
        case 1:
            s.order = uuid();
            iq(i, QStringLiteral("order"), QStringLiteral("set"),
               QStringLiteral("<query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' store='%1' status='OPEN' "
                              "total='23.5' sub_total='21.5' tax='2' daily_sequence='-1' guest_count='2' kind='DINE_IN'/>"
                              "</query>").arg(st, s.order));
            return;
        case 2: {
            QString lines;
            for (int l = 0; l < 3; ++l)
                lines += QStringLiteral("<item order_id='%1' store='%2' name='Item %3' count='1' unit_price='7.1' tax='0.6'/>")
                             .arg(s.order, st).arg(l);
            iq(i, QStringLiteral("lines"), QStringLiteral("set"),
               QStringLiteral("<query xmlns='urn:xmpp:zvorderdetails' store='%1'>%2</query>").arg(st, lines));
            return;
        }
        case 3:
            iq(i, QStringLiteral("status"), QStringLiteral("set"),
               QStringLiteral("<query xmlns='urn:xmpp:zvorderstatus' store='%1'><item id='%2' order_id='%3' status='COOKING' "
                              "store='%1'/></query>").arg(st, uuid(), s.order));
            return;
        case 4:
            // No answer to a chat message: straight on after the interval.
            s.client->sendXml(QStringLiteral("<message to='%1' type='chat'><body>table %2 is ready</body></message>")
                                  .arg(s.next).arg(s.round).toUtf8());
            later(i);
            return;
        case 5:
            s.payment = uuid();
            switch (s.round % 3) {
            case 0:
                iq(i, QStringLiteral("payment"), QStringLiteral("set"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' method='CASH' "
                                  "action='SALE' total='23.5' amount='23.5' tip='2' order_id='%3' status='APPROVED'/></query>")
                       .arg(st, s.payment, s.order));
                break;
            case 1:
                iq(i, QStringLiteral("card_sale"), QStringLiteral("set"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' use_gateway='1' "
                                  "gateway_action='SALE' card_number='%3' month='12' year='2030' cvv2='4827' total='23.5' "
                                  "tip='2' order_id='%4' status='NEW'/></query>")
                       .arg(st, s.payment, visa, s.order));
                break;
            default:
                // Captured by the settle-now request below (due a day later).
                iq(i, QStringLiteral("card_auth"), QStringLiteral("set"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' id='%2' use_gateway='1' "
                                  "gateway_action='AUTH' card_number='%3' month='12' year='2030' cvv2='4827' total='23.5' "
                                  "tip='2' order_id='%4' status='NEW' settle_utc='%5'/></query>")
                       .arg(st, s.payment, visa, s.order)
                       .arg(QDateTime::currentMSecsSinceEpoch() + 86400000));
                break;
            }
            return;
        case 6:
            iq(i, QStringLiteral("order_paid"), QStringLiteral("set"),
               QStringLiteral("<query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2' store='%1' status='PAID' "
                              "total='23.5' sub_total='21.5' tax='2' guest_count='2' kind='DINE_IN'/></query>")
                   .arg(st, s.order));
            return;
        case 7:
            iq(i, QStringLiteral("cash"), QStringLiteral("set"),
               QStringLiteral("<query xmlns='urn:xmpp:zvcash' store='%1'><item id='%2' store='%1' cash_in='5'/></query>")
                   .arg(st, uuid()));
            return;
        case 8:
            iq(i, QStringLiteral("gift_card_entry"), QStringLiteral("set"),
               QStringLiteral("<query xmlns='urn:xmpp:zvgiftcardstatus' store='%1'><item store='%1' card_number='%2' "
                              "name='LOAD' value='1' status='ACTIVE'/></query>").arg(st, s.card));
            return;
        case 9:
            s.away = !s.away;
            s.client->sendXml(s.away ? QByteArrayLiteral("<presence><show>away</show></presence>")
                                     : QByteArrayLiteral("<presence/>"));
            later(i);
            return;
        case 10:
            // Each text its own: the values are written into it, as tills do.
            switch (s.round % 4) {
            case 0:
                iq(i, QStringLiteral("search"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvordersearch' sql='SELECT order_id FROM order_tb WHERE "
                                  "store=&apos;%1&apos; ORDER BY sequence DESC LIMIT 20' start='' end=''/>").arg(st));
                break;
            case 1:
                iq(i, QStringLiteral("search_order"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvordersearch' sql='SELECT order_id FROM order_tb WHERE "
                                  "store=&apos;%1&apos; AND order_id=&apos;%2&apos;' start='' end=''/>").arg(st, s.order));
                break;
            case 2:
                iq(i, QStringLiteral("search_payment"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvpaymentsearch' sql='SELECT id FROM payment_tb WHERE "
                                  "store=&apos;%1&apos; AND order_id=&apos;%2&apos;' start='' end=''/>").arg(st, s.order));
                break;
            default:
                iq(i, QStringLiteral("search_time"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvordersearch' sql='SELECT order_id FROM order_tb WHERE "
                                  "store=&apos;%1&apos; AND created_on BETWEEN &apos;%2&apos; AND &apos;%3&apos; "
                                  "ORDER BY sequence DESC LIMIT 50' start='' end=''/>")
                       .arg(st, at(600 + 7 * s.round + i), at(0)));
                break;
            }
            return;
        case 11:
            if (s.round % 3 == 2) {
                iq(i, QStringLiteral("settle"), QStringLiteral("set"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvcreditcardsettle'><item payment_id='%1'/></query>")
                       .arg(s.payment));
                return;
            }
            sendStep(i);
            return;
        default: {
            s.step = 0;
            ++s.round;
            const QString start = at(3600 + 60 * (s.round % 240) + i);
            const QString end = at(0);
            if (s.round % 15 == 5)
                iq(i, QStringLiteral("report_orders"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvorderreport' sql='' start='%2' end='%3' report='' "
                                  "store='%1' kind=''/>").arg(st, start, end));
            else if (s.round % 15 == 10)
                iq(i, QStringLiteral("report_items"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvorderdetailreport' sql='' start='%2' end='%3' report='' "
                                  "cashier='' store='%1'/>").arg(st, start, end));
            else if (s.round % 5 == 0)
                iq(i, QStringLiteral("report"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvpaymentreport' sql='WHERE store=&apos;%1&apos;' request='' "
                                  "report='' start='%2' end='%3'/>").arg(st, start, end));
            else
                iq(i, QStringLiteral("order_read"), QStringLiteral("get"),
                   QStringLiteral("<query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='%2'/></query>")
                       .arg(st, s.order));
            return;
        }
        }
    };
    auto reconnectOrGoOn = [&](int i) {
        Station &s = stations[i];
        if (reconnect <= 0 || s.step != 0 || s.round == 0 || s.round % reconnect != 0) {
            later(i);
            return;
        }
        // Out and in again: a new client, the old one goes once this turn is over.
        ++tally.reconnects;
        s.client->client()->disconnectFromServer();
        s.client.release()->deleteLater();
        s.client.reset(new BenchClient(o.prefix + QString::number(first + i + 1), o.domain, o.password, o.port));
        connectHandler(i);
        QObject::connect(s.client.get(), &BenchClient::ready, s.client.get(), [&, i] { later(i); });
        QObject::connect(s.client.get(), &BenchClient::lost, s.client.get(), [&tally] { ++tally.loginFailures; });
        s.client->connectToServer();
    };
    connectHandler = [&](int i) {
        stations[i].client->setHandler([&, i](const QDomElement &e, qint64 now) {
            Station &s = stations[i];
            // The first stanza with the id is the answer (an order's comes
            // as its copy to the sender); another copy may follow.
            if (e.tagName() != QLatin1String("iq") || s.pending.isEmpty() || e.attribute(QStringLiteral("id")) != s.pending)
                return;
            s.pending.clear();
            ++tally.done;
            const int minute = int(day.elapsed() / 60000);
            if (tally.answersByMinute.size() <= minute)
                tally.answersByMinute.resize(minute + 1);
            ++tally.answersByMinute[minute];
            const double rtt = (now - s.sentAt) / 1e6;
            tally.rtts[s.kind] << rtt;
            if (day.elapsed() >= (seconds - 60) * 1000LL)
                tally.lastRtts[s.kind] << rtt;
            if (e.attribute(QStringLiteral("type")) == QLatin1String("error")) {
                ++tally.errors;
                if (++tally.errorsByKind[s.kind] <= 2 && qEnvironmentVariableIsSet("ZV_BENCH_DEBUG")) {
                    QString text;
                    QTextStream ts(&text);
                    e.save(ts, -1);
                    qWarning().noquote() << "day_error" << s.kind << text;
                }
            }
            reconnectOrGoOn(i);
        });
    };
    for (int i = 0; i < count; ++i) {
        connectHandler(i);
        later(i);
    }
    // The day, then until the last answers are in.
    spinUntil([&] { return day.elapsed() >= seconds * 1000LL; }, seconds * 1000 + 60000);
    spinUntil([&] {
        for (const Station &s : stations)
            if (!s.pending.isEmpty())
                return false;
        return true;
    }, 30000);
    return tally;
}

// Scenario: a busy day of `o.stores` stores and `o.stations` stations for
// `seconds` (see runDayStations). Prints what was done; the memory is
// sampled by whoever runs it.
int dayRun(const Options &o, int seconds, double rate, int reconnect)
{
    const int threads = qBound(1, o.stations / 16, qMax(1, QThread::idealThreadCount() / 2));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<DayTally> tallies(threads);
    std::vector<std::unique_ptr<QThread>> running;
    for (int t = 0; t < threads; ++t) {
        const int first = o.stations * t / threads;
        const int count = o.stations * (t + 1) / threads - first;
        running.emplace_back(QThread::create([&, t, first, count] {
            tallies[t] = runDayStations(o, first, count, seconds, rate, reconnect, ready, go);
        }));
        running.back()->start();
    }
    while (ready.load() < threads)
        QThread::msleep(5);
    out << "day_started 1\n";
    out.flush();
    go = true;
    for (auto &t : running)
        t->wait();
    DayTally all;
    for (const DayTally &t : tallies) {
        all.done += t.done;
        all.writes += t.writes;
        all.errors += t.errors;
        all.loginFailures += t.loginFailures;
        all.reconnects += t.reconnects;
        if (all.answersByMinute.size() < t.answersByMinute.size())
            all.answersByMinute.resize(t.answersByMinute.size());
        for (int m = 0; m < t.answersByMinute.size(); ++m)
            all.answersByMinute[m] += t.answersByMinute.at(m);
        for (auto it = t.errorsByKind.cbegin(); it != t.errorsByKind.cend(); ++it)
            all.errorsByKind[it.key()] += it.value();
        for (auto it = t.rtts.cbegin(); it != t.rtts.cend(); ++it)
            all.rtts[it.key()] += it.value();
        for (auto it = t.lastRtts.cbegin(); it != t.lastRtts.cend(); ++it)
            all.lastRtts[it.key()] += it.value();
    }
    out << "day_stations " << o.stations << "\n";
    out << "day_stores " << o.stores << "\n";
    out << "day_seconds " << seconds << "\n";
    out << "day_answers " << all.done << "\n";
    out << "day_answers_per_minute " << QString::number(all.done * 60.0 / qMax(1, seconds), 'f', 0) << "\n";
    out << "day_writes_per_minute " << QString::number(all.writes * 60.0 / qMax(1, seconds), 'f', 0) << "\n";
    // The last answers come in after the day's end: counted in its last minute.
    const int minutes = qMax(1, seconds / 60);
    while (all.answersByMinute.size() > minutes) {
        const int late = all.answersByMinute.takeLast();
        all.answersByMinute.last() += late;
    }
    for (int m = 0; m < all.answersByMinute.size(); ++m)
        out << "day_answers_minute_" << (m + 1) << " " << all.answersByMinute.at(m) << "\n";
    QStringList kinds = all.rtts.keys();
    kinds.sort();
    for (const QString &kind : kinds) {
        QList<double> &day = all.rtts[kind];
        QList<double> &last = all.lastRtts[kind];
        out << "day_rtt_p50_ms_" << kind << " " << QString::number(percentile(day, 0.5), 'f', 1) << "\n";
        out << "day_last_minute_rtt_p50_ms_" << kind << " " << QString::number(percentile(last, 0.5), 'f', 1) << "\n";
    }
    out << "day_reconnects " << all.reconnects << "\n";
    out << "day_login_failures " << all.loginFailures << "\n";
    out << "day_errors " << all.errors << "\n";
    for (auto it = all.errorsByKind.cbegin(); it != all.errorsByKind.cend(); ++it)
        out << "day_errors_" << it.key() << " " << it.value() << "\n";
    return all.loginFailures == 0 && all.errors == 0 ? 0 : 1;
}

// Scenario: N idle stations stay logged in until stdin closes or a time passes.
int idle(const Options &o, int holdMs)
{
    // In groups below the server's bound on streams of one address that
    // wait for login (streams_without_login_per_address, 256): here every
    // station comes from the one loopback address.
    std::vector<std::unique_ptr<BenchClient>> clients;
    int failures = 0;
    for (int first = 0; first < o.stations; first += 200) {
        int failed = 0;
        auto group = loginAll(o, qMin(200, o.stations - first), first + 1, &failed);
        failures += failed;
        for (auto &c : group)
            clients.push_back(std::move(c));
    }
    out << "idle_stations " << (o.stations - failures) << "\n";
    out.flush();
    fflush(stdout);
    spinUntil([] { return false; }, holdMs);
    return failures ? 1 : 0;
}

// A client stream on a plain socket, without the library: for input no
// station library would send (floods of tiny stanzas, large gets in one
// write). Writes as much as the connection takes, reads and drops what comes.
class RawStream
{
public:
    ~RawStream() { close(); }
    bool open(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    static QByteArray header(const QString &domain)
    {
        return "<?xml version='1.0'?><stream:stream to='" + domain.toUtf8()
            + "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    }
    // Opens, logs in with PLAIN and binds.
    bool login(quint16 port, const QString &user, const QString &domain, const QString &password)
    {
        const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
        return open(port) && send(header(domain)) && waitFor("</stream:features>")
            && send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain.toBase64() + "</auth>")
            && waitFor("<success") && send(header(domain)) && waitFor("</stream:features>")
            && send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>flood</resource>"
                    "</bind></iq>")
            && waitFor("bind-1");
    }
    bool send(const QByteArray &bytes)
    {
        m_out.append(bytes);
        pump();
        return m_fd >= 0;
    }
    // Writes what the connection takes and reads what came; false once the
    // server closed it.
    bool pump()
    {
        while (m_fd >= 0 && m_sent < m_out.size()) {
            const ssize_t n = ::send(m_fd, m_out.constData() + m_sent, size_t(m_out.size() - m_sent),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            m_sent += n;
        }
        if (m_sent == m_out.size()) {
            m_out.clear();
            m_sent = 0;
        }
        while (m_fd >= 0) {
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                // What is looked for sits at the end of what came: keep a tail.
                m_in.append(buf, int(n));
                if (m_in.size() > 1 << 20)
                    m_in.remove(0, m_in.size() - 4096);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_closed = true;
            break;
        }
        return !m_closed;
    }
    bool allSent() const { return m_out.isEmpty(); }
    bool closed() const { return m_closed; }
    bool take(const QByteArray &needle)
    {
        const int at = m_in.indexOf(needle);
        if (at < 0)
            return false;
        m_in.remove(0, at + needle.size());
        return true;
    }
    bool waitFor(const QByteArray &needle, int ms = 10000)
    {
        return spinUntil([&] { return (pump() || true) && take(needle); }, ms);
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    QByteArray m_out;
    qint64 m_sent = 0;
    QByteArray m_in;
    bool m_closed = false;
};

// Prints the flooded server's pings and the control's of the same moments:
// floods_<name>_ping_p50_ms, _p99_ms, _max_ms, the same with
// control_ping_, and _p99_to_control (the flooded p99 over the control's).
void printPings(const QString &name, Pings pings)
{
    const QString f = QStringLiteral("floods_") + name;
    out << f << "_pings " << pings.first.size() << "\n";
    double p99[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        QList<double> &times = k == 0 ? pings.first : pings.second;
        const QString which = k == 0 ? QStringLiteral("_ping_") : QStringLiteral("_control_ping_");
        double most = 0;
        for (double t : times)
            most = qMax(most, t);
        p99[k] = percentile(times, 0.99);
        out << f << which << "p50_ms " << QString::number(percentile(times, 0.5), 'f', 2) << "\n";
        out << f << which << "p99_ms " << QString::number(p99[k], 'f', 2) << "\n";
        out << f << which << "max_ms " << QString::number(most, 'f', 2) << "\n";
    }
    if (p99[1] > 0)
        out << f << "_p99_to_control " << QString::number(p99[0] / p99[1], 'f', 2) << "\n";
    out.flush();
}

// Clients that open a stream from 127.0.0.(2 + i % addresses), start TLS,
// finish the handshake and close (or, without TLS, close once the features
// came), again and again, each on a thread of its own as other machines'
// clients are; no account needed.
class HandshakeCrowd
{
public:
    HandshakeCrowd(quint16 port, const QString &domain, int clients, int addresses, bool tls)
    {
        for (int i = 0; i < clients; ++i) {
            const quint32 from = INADDR_LOOPBACK + 1 + quint32(i % addresses);
            QThread *t = QThread::create([this, port, domain, from, tls] { run(port, domain, from, tls); });
            t->start();
            m_threads.emplace_back(t);
        }
    }
    ~HandshakeCrowd()
    {
        m_stop = true;
        for (auto &t : m_threads)
            t->wait();
    }
    int done() const { return m_done.load(); }

private:
    void run(quint16 port, const QString &domain, quint32 from, bool tls)
    {
        const QByteArray header = RawStream::header(domain);
        while (!m_stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                return;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
                || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                ::close(fd);
                QThread::msleep(5);
                continue;
            }
            QSslSocket socket;
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            if (!socket.setSocketDescriptor(fd)) {
                ::close(fd);
                continue;
            }
            QByteArray in;
            auto waitFor = [&](const QByteArray &needle) {
                for (int i = 0; i < 100 && !m_stop; ++i) {
                    in += socket.readAll();
                    if (in.contains(needle))
                        return true;
                    if (socket.state() != QAbstractSocket::ConnectedState)
                        return false;
                    socket.waitForReadyRead(100);
                }
                return false;
            };
            socket.write(header);
            if (waitFor("</stream:features>")) {
                if (!tls) {
                    ++m_done;
                } else {
                    socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
                    if (waitFor("<proceed")) {
                        socket.startClientEncryption();
                        if (socket.waitForEncrypted(10000))
                            ++m_done;
                    }
                }
            }
            socket.abort();
        }
    }

    std::vector<std::unique_ptr<QThread>> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_done{0};
};

// The time (ms) a till takes to log in over STARTTLS on the server at
// `port` (-1: it did not within 30 s).
double tillLoginOverTls(const Options &o, quint16 port)
{
    QXmppClient client;
    QXmppConfiguration config;
    config.setHost(QStringLiteral("127.0.0.1"));
    config.setPort(port);
    config.setUser(o.prefix + QStringLiteral("1"));
    config.setDomain(o.domain);
    config.setPassword(o.password);
    config.setResource(QStringLiteral("till"));
    config.setStreamSecurityMode(QXmppConfiguration::TLSRequired);
    config.setIgnoreSslErrors(true);
    config.setAutoReconnectionEnabled(false);
    config.setKeepAliveInterval(0);
    QElapsedTimer t;
    t.start();
    client.connectToServer(config);
    const bool in = spinUntil([&] { return client.isConnected(); }, 30000);
    const double ms = in ? double(t.nsecsElapsed()) / 1e6 : -1;
    client.disconnectFromServer();
    spinUntil([] { return false; }, 50);
    return ms;
}

// Other stations' pings through the floods that one connection can send:
// tiny stanzas before login (endless, and 40,000 in one write), 40,000
// pings and messages in one write after login, and bursts of large gets;
// against the control server's pings at the same moments.
int floods(const Options &o, quint16 controlPort)
{
    PingThread pingThread(o, controlPort);
    if (pingThread.failed())
        return 1;
    PingThread *pinger = &pingThread;
    // ZV_BENCH_FLOODS: the floods to run (names as printed, "gets" for both
    // bursts), all when unset.
    const QStringList only = qEnvironmentVariable("ZV_BENCH_FLOODS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    auto want = [&only](const QByteArray &name) {
        return only.isEmpty() || only.contains(QString::fromLatin1(name));
    };
    printPings(QStringLiteral("idle"), pingWhile(pinger, [] { return false; }, 3000));
    // 1. Four streams without login: the header, then <a/> without end.
    if (want("prelogin_endless")) {
        std::vector<std::unique_ptr<RawStream>> streams;
        QByteArray chunk;
        while (chunk.size() < 64 * 1024)
            chunk += "<a/>";
        QElapsedTimer t;
        t.start();
        int closed = 0;
        auto busy = [&] {
            for (auto &s : streams) {
                if (s->closed()) {
                    ++closed;
                    s.reset(new RawStream);
                    if (s->open(o.port))
                        s->send(RawStream::header(o.domain));
                }
                if (s->allSent())
                    s->send(chunk);
                s->pump();
            }
            return t.elapsed() < 5000;
        };
        for (int i = 0; i < 4; ++i) {
            streams.emplace_back(new RawStream);
            if (streams.back()->open(o.port))
                streams.back()->send(RawStream::header(o.domain));
        }
        printPings(QStringLiteral("prelogin_endless"), pingWhile(pinger, busy, 8000));
        out << "floods_prelogin_endless_streams_closed " << closed << "\n";
    }
    // 2. 40,000 <a/> in one write, from a new stream each time.
    if (want("prelogin_40k")) {
        QByteArray all = RawStream::header(o.domain);
        for (int i = 0; i < 40000; ++i)
            all += "<a/>";
        std::unique_ptr<RawStream> s(new RawStream);
        s->open(o.port);
        s->send(all);
        QElapsedTimer t;
        t.start();
        auto busy = [&] {
            if (!s->pump()) {
                s.reset(new RawStream);
                if (s->open(o.port))
                    s->send(all);
            }
            return t.elapsed() < 5000;
        };
        printPings(QStringLiteral("prelogin_40k"), pingWhile(pinger, busy, 8000));
    }
    // 3. After login, 40,000 pings, then 40,000 messages, in one write.
    for (const char *kind : {"pings", "messages"}) {
        if (!want(QByteArray("after_login_40k_") + kind))
            continue;
        RawStream s;
        const QString user = o.prefix + QStringLiteral("2");
        if (!s.login(o.port, user, o.domain, o.password))
            return 1;
        QByteArray all;
        for (int i = 0; i < 40000; ++i) {
            if (QByteArray(kind) == "pings")
                all += "<iq type='get' id='f" + QByteArray::number(i) + "'><ping xmlns='urn:xmpp:ping'/></iq>";
            else
                all += "<message to='" + user.toUtf8() + '@' + o.domain.toUtf8() + "/flood' id='f"
                    + QByteArray::number(i) + "'><body>m</body></message>";
        }
        all += "<iq type='get' id='flood-end'><ping xmlns='urn:xmpp:ping'/></iq>";
        s.send(all);
        bool done = false;
        auto busy = [&] {
            s.pump();
            done = done || s.take("flood-end");
            return !done && !s.closed();
        };
        printPings(QStringLiteral("after_login_40k_%1").arg(QLatin1String(kind)), pingWhile(pinger, busy, 60000));
    }
    // 4. Bursts of large gets: 16 of 475 KB (25,000 ids), 32 of 1 MB, at once.
    struct Burst
    {
        const char *name;
        int streams;
        int ids;
    };
    for (const Burst &b : {Burst{"gets_16x475k", 16, 25000}, Burst{"gets_32x1m", 32, 52000}}) {
        if (!want(b.name) && !want("gets"))
            continue;
        QByteArray get = "<iq type='get' id='large'><query xmlns='urn:xmpp:zvmenurows' store='" + o.store.toUtf8()
            + "'>";
        for (int i = 0; i < b.ids; ++i)
            get += "<item id='n" + QByteArray::number(100000 + i) + "'/>";
        get += "</query></iq>";
        std::vector<std::unique_ptr<RawStream>> streams;
        for (int i = 0; i < b.streams; ++i) {
            streams.emplace_back(new RawStream);
            if (!streams.back()->login(o.port, o.prefix + QString::number(2 + i), o.domain, o.password))
                return 1;
        }
        Pings all;
        for (int round = 0; round < 3; ++round) {
            QVector<bool> answered(b.streams);
            for (auto &s : streams)
                s->send(get);
            auto busy = [&] {
                for (int i = 0; i < b.streams; ++i) {
                    streams[i]->pump();
                    answered[i] = answered[i] || streams[i]->take("id=\"large\"") || streams[i]->closed();
                }
                return answered.contains(false);
            };
            {
                const Pings p = pingWhile(pinger, busy, 60000);
                all.first += p.first;
                all.second += p.second;
            }
        }
        out << "floods_" << b.name << "_stanza_bytes " << get.size() << "\n";
        printPings(QLatin1String(b.name), all);
    }
    // 5. A crowd of clients of three addresses (ZV_BENCH_HANDSHAKE_CLIENTS,
    // 450 by default), each opening a stream, starting TLS and closing once
    // the handshake is done, again and again, for ten seconds (the server
    // needs a certificate: run.sh makes one for this step); the same crowd
    // closing once the features came, without TLS. Meanwhile a till of
    // another address logs in over STARTTLS on the crowded server and on
    // the control, one after the other.
    for (const bool tls : {true, false}) {
        const QByteArray name = tls ? "handshakes" : "handshakes_clear";
        if (!want(name))
            continue;
        const int clients = qEnvironmentVariableIsSet("ZV_BENCH_HANDSHAKE_CLIENTS")
            ? qEnvironmentVariableIntValue("ZV_BENCH_HANDSHAKE_CLIENTS")
            : 450;
        if (tls && tillLoginOverTls(o, o.port) < 0) {
            out << "floods_handshakes_no_tls 1\n";
            return 1;
        }
        QList<double> quiet;
        for (int i = 0; i < 3 && tls; ++i)
            quiet << tillLoginOverTls(o, o.port);
        HandshakeCrowd crowd(o.port, o.domain, clients, 3, tls);
        spinUntil([] { return false; }, 1000);
        const int before = crowd.done();
        QElapsedTimer t;
        t.start();
        QList<double> crowded, control;
        auto busy = [&] {
            if (tls && crowded.size() < 5) {
                crowded << tillLoginOverTls(o, o.port);
                control << tillLoginOverTls(o, quint16(controlPort));
            }
            return t.elapsed() < 10000;
        };
        const Pings pings = pingWhile(pinger, busy, 15000);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        out << "floods_" << name << "_clients " << clients << "\n";
        out << "floods_" << name << "_per_second " << QString::number((crowd.done() - before) / seconds, 'f', 0)
            << "\n";
        auto list = [](const QList<double> &ms) {
            QStringList l;
            for (double m : ms)
                l << QString::number(m, 'f', 0);
            return l.join(QLatin1Char(' '));
        };
        if (tls) {
            out << "floods_handshakes_till_tls_login_quiet_ms " << list(quiet) << "\n";
            out << "floods_handshakes_till_tls_login_ms " << list(crowded) << "\n";
            out << "floods_handshakes_control_till_tls_login_ms " << list(control) << "\n";
        }
        printPings(QString::fromLatin1(name), pings);
    }
    return 0;
}

// Baseline: the statements that one order set causes, replayed directly
// over one connection with fresh keys.
int baseline(const QStringList &statements, const QString &host, int port, const QString &user,
             const QString &password, const QString &database, int count)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("baseline"));
    db.setHostName(host);
    db.setPort(port);
    db.setUserName(user);
    db.setPassword(password);
    db.setDatabaseName(database);
    if (!db.open()) {
        out << "baseline_error " << db.lastError().text() << "\n";
        return 1;
    }
    // Statements that end with the server's confirming COMMIT ran on a
    // request connection without autocommit (its writes begin their
    // transaction themselves): replayed the same way.
    if (statements.filter(QStringLiteral("CALL zv_commit_")).size() > 0
        && !QSqlQuery(db).exec(QStringLiteral("SET SESSION autocommit = 0"))) {
        out << "baseline_error " << db.lastError().text() << "\n";
        return 1;
    }
    static const QRegularExpression ids(QStringLiteral("\\{[0-9a-f-]{36}\\}"));
    QList<double> times;
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    int errors = 0;
    for (int n = 0; n < count; ++n) {
        QHash<QString, QString> fresh;
        const qint64 s = BenchClient::clock().nsecsElapsed();
        for (QString st : statements) {
            auto it = ids.globalMatch(st);
            QString outText;
            int last = 0;
            while (it.hasNext()) {
                auto m = it.next();
                QString &f = fresh[m.captured(0)];
                if (f.isEmpty())
                    f = uuid();
                outText += st.midRef(last, m.capturedStart() - last) + f;
                last = m.capturedEnd();
            }
            outText += st.midRef(last);
            QSqlQuery q(db);
            if (!q.exec(outText))
                ++errors;
        }
        times << (BenchClient::clock().nsecsElapsed() - s) / 1e6;
    }
    const double secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
    out << "baseline_statements_per_order " << statements.size() << "\n";
    out << "baseline_orders_per_second " << QString::number(count / secs, 'f', 1) << "\n";
    out << "baseline_p50_ms " << QString::number(percentile(times, 0.5), 'f', 2) << "\n";
    out << "baseline_errors " << errors << "\n";
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The same event loop as the server: the load program should not be the
    // slower side.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // The server's own loop, which stays quick with thousands of sockets
    // (the login steps hold 10,000 stations in this process).
    auto *dispatcher = new SEpollDispatcher;
    if (dispatcher->isValid())
        QCoreApplication::setEventDispatcher(dispatcher);
    else
        delete dispatcher;
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addPositionalArgument(QStringLiteral("scenario"), QStringLiteral("orders | scale | searches | cardsales | cashpayments | fanout | fanout-peer | logins | logins-peer | login-steps | idle | floods | baseline | growth-reads | growth-load | ownstore-reads | year-reports | year-capture | dayend"));
    p.addOptions({{"port", "port", "n"}, {"domain", "domain", "d"}, {"prefix", "user prefix", "p"},
                  {"password", "password", "pw"}, {"store", "store JID", "s"}, {"stations", "stations", "n"},
                  {"count", "count", "n"}, {"room", "group-chat room", "r"}, {"hold-ms", "idle hold", "ms"},
                  {"statements", "statement file", "f"}, {"db-host", "host", "h"}, {"db-port", "port", "n"},
                  {"db-user", "user", "u"}, {"db-password", "password", "pw"}, {"db-name", "database", "n"},
                  {"stores", "stores (scale)", "n"}, {"store-prefix", "store name prefix (scale)", "p"},
                  {"figures", "figure name prefix", "f"}, {"day-start", "period start", "t"}, {"day-end", "period end", "t"},
                  {"reader-prefix", "reader user prefix (growth-load)", "p"}, {"read-store", "store the readers read", "s"},
                  {"server-pid", "the server's process (login-steps, year-reports)", "pid"},
                  {"bound-ms", "the plain and TOTAL order reports' bound (year-reports; 0: none)", "ms"},
                  {"peak-ratio", "a large answer's peak memory over its size, at most (year-reports; 0: none)", "r"},
                  {"rss-ratio", "the memory after the fifth driver report over the first's, at most (year-reports)", "r"},
                  {"ping-p99-ms", "another store's ping p99 under driver reports, at most (year-reports)", "ms"},
                  {"store-stations", "stations of the store the push goes to (login-steps)", "n"},
                  {"manager", "user prefix of the manager (ownstore-reads; its user 1)", "p"},
                  {"key-prefix", "how the keys of the store's own rows start (ownstore-reads, year-capture)", "p"},
                  {"control-port", "the idle control server's port (floods)", "n"},
                  {"seconds", "how long the day lasts (day)", "s"},
                  {"rate", "requests a second of each station (day)", "r"},
                  {"reconnect", "rounds between a station's logout and login (day; 0: never)", "n"},
                  {"tls", "stations log in over STARTTLS (idle, day)"}});
    p.process(app);
    BenchClient::setStartTls(p.isSet("tls"));
    Options o;
    o.port = quint16(p.value("port").toInt());
    o.domain = p.value("domain");
    if (p.isSet("prefix"))
        o.prefix = p.value("prefix");
    if (p.isSet("password"))
        o.password = p.value("password");
    o.store = p.value("store");
    o.stations = qMax(1, p.value("stations").toInt());
    if (p.isSet("count"))
        o.count = p.value("count").toInt();
    o.room = p.value("room");
    const QString scenario = p.positionalArguments().value(0);
    int rc = 2;
    o.stores = p.isSet("stores") ? qMax(1, p.value("stores").toInt()) : 0;
    o.storePrefix = p.value("store-prefix");
    if (scenario == QLatin1String("orders"))
        rc = orders(o);
    else if (scenario == QLatin1String("scale"))
        rc = scale(o);
    else if (scenario == QLatin1String("fanout"))
        rc = fanout(o, false);
    else if (scenario == QLatin1String("fanout-peer"))
        rc = fanout(o, true);
    else if (scenario == QLatin1String("logins"))
        rc = logins(o, false, p.isSet("count") ? o.count : 1);
    else if (scenario == QLatin1String("logins-peer"))
        rc = logins(o, true, p.isSet("count") ? o.count : 1);
    else if (scenario == QLatin1String("searches"))
        rc = searches(o);
    else if (scenario == QLatin1String("cardsales") || scenario == QLatin1String("cashpayments")) {
        o.figures = p.isSet("figures") ? p.value("figures") : scenario;
        rc = cardSales(o, scenario == QLatin1String("cardsales"));
    }
    else if (scenario == QLatin1String("growth-reads")) {
        o.figures = p.isSet("figures") ? p.value("figures") : QStringLiteral("growth");
        rc = growthReadsRun(o, p.value("day-start"), p.value("day-end"));
    } else if (scenario == QLatin1String("ownstore-reads")) {
        o.figures = p.isSet("figures") ? p.value("figures") : QStringLiteral("ownstore");
        rc = ownStoreReads(o, p.value("manager"), p.value("key-prefix"), p.value("day-start"), p.value("day-end"));
    } else if (scenario == QLatin1String("year-reports")) {
        o.figures = p.isSet("figures") ? p.value("figures") : QStringLiteral("year");
        YearBounds bounds;
        bounds.boundMs = p.value("bound-ms").toDouble();
        if (p.isSet("peak-ratio"))
            bounds.peakRatio = p.value("peak-ratio").toDouble();
        if (p.isSet("rss-ratio"))
            bounds.rssRatio = p.value("rss-ratio").toDouble();
        if (p.isSet("ping-p99-ms"))
            bounds.pingP99Ms = p.value("ping-p99-ms").toDouble();
        rc = yearReports(o, p.value("server-pid").toLongLong(), p.value("day-start"), p.value("day-end"), bounds);
    } else if (scenario == QLatin1String("year-capture")) {
        rc = yearCaptureTemplate(o, p.value("key-prefix"));
    } else if (scenario == QLatin1String("growth-load"))
        rc = growthLoad(o, p.value("reader-prefix"), p.value("read-store"), p.value("day-start"), p.value("day-end"));
    else if (scenario == QLatin1String("dayend"))
        rc = dayEnd(p.value("db-name"), p.value("db-user"), p.value("db-password"), p.value("store-prefix"),
                    o.domain, o.stores);
    else if (scenario == QLatin1String("login-steps"))
        rc = loginSteps(o, p.value("server-pid").toLongLong(), p.value("store-stations").toInt());
    else if (scenario == QLatin1String("idle"))
        rc = idle(o, p.value("hold-ms").toInt());
    else if (scenario == QLatin1String("day"))
        rc = dayRun(o, p.isSet("seconds") ? p.value("seconds").toInt() : 60, p.isSet("rate") ? p.value("rate").toDouble() : 2,
                    p.isSet("reconnect") ? p.value("reconnect").toInt() : 20);
    else if (scenario == QLatin1String("floods"))
        rc = floods(o, quint16(p.value("control-port").toInt()));
    else if (scenario == QLatin1String("baseline")) {
        QFile f(p.value("statements"));
        f.open(QIODevice::ReadOnly);
        QStringList statements;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                statements << QString::fromUtf8(line);
        rc = baseline(statements, p.value("db-host"), p.value("db-port").toInt(), p.value("db-user"),
                      p.value("db-password"), p.value("db-name"), o.count);
    }
    out.flush();
    return rc;
}
