// Load program: drives the server (or a standard XMPP server, for the
// fan-out comparison) with real XMPP clients on loopback and prints one line
// per figure.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QThread>
#include <QUuid>
#include <atomic>
#include <cstdio>
#include <memory>

#include <QXmppRosterManager.h>

#include "benchclient.h"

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
    QList<double> rtts;
    int done = 0, errors = 0, found = 0;
    QString pending;
    qint64 started = 0;
    const QString sql = QStringLiteral("SELECT order_id FROM order_tb WHERE store=&apos;%1&apos; "
                                       "ORDER BY sequence DESC LIMIT 20").arg(o.store);
    auto send = [&] {
        pending = QStringLiteral("s-") + QString::number(done);
        started = BenchClient::clock().nsecsElapsed();
        clients[0]->sendXml(QStringLiteral("<iq type='get' id='%1'><query xmlns='urn:xmpp:zvordersearch' sql='%2'/></iq>")
                                .arg(pending, sql).toUtf8());
    };
    clients[0]->setHandler([&](const QDomElement &e, qint64 now) {
        if (e.tagName() != QLatin1String("iq") || pending.isEmpty() || e.attribute(QStringLiteral("id")) != pending)
            return;
        pending.clear();
        if (e.attribute(QStringLiteral("type")) == QLatin1String("error"))
            ++errors;
        found += e.firstChildElement(QStringLiteral("query")).elementsByTagName(QStringLiteral("item")).size();
        rtts << (now - started) / 1e6;
        if (++done < o.count)
            send();
    });
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    send();
    spinUntil([&] { return done >= o.count; }, 600000);
    const double secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
    out << "searches_done " << done << "\n";
    out << "searches_errors " << errors << "\n";
    out << "searches_rows_per_reply " << QString::number(done ? double(found) / done : 0, 'f', 1) << "\n";
    out << "searches_per_second " << QString::number(done / secs, 'f', 1) << "\n";
    out << "searches_rtt_p50_ms " << QString::number(percentile(rtts, 0.5), 'f', 2) << "\n";
    out << "searches_rtt_p99_ms " << QString::number(percentile(rtts, 0.99), 'f', 2) << "\n";
    return done == o.count && errors == 0 ? 0 : 1;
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
    QHash<QPair<int, QString>, int> copies;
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
            const int c = ++copies[qMakePair(int(i), id)];
            if (c > 1) {
                ++duplicates;
                return;
            }
            ++deliveries;
            ++got[id];
            lastAt[id] = now;
        });
    }
    QList<double> lasts;
    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    for (int n = 0; n < o.count; ++n) {
        const QString id = QStringLiteral("chg-") + QString::number(n);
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
        if (!spinUntil([&] { return got.value(id) >= receivers; }, 10000))
            break;
        lasts << (lastAt.value(id) - sentAt.value(id)) / 1e6;
    }
    const double secs = (BenchClient::clock().nsecsElapsed() - t0) / 1e9;
    spinUntil([] { return false; }, 300); // late duplicates
    out << "fanout_" << (peer ? "peer_" : "") << "receivers " << receivers << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "changes " << lasts.size() << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "last_p50_ms " << QString::number(percentile(lasts, 0.5), 'f', 2) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "last_p99_ms " << QString::number(percentile(lasts, 0.99), 'f', 2) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "deliveries_per_second " << QString::number(deliveries / secs, 'f', 0) << "\n";
    out << "fanout_" << (peer ? "peer_" : "") << "duplicates " << duplicates << "\n";
    return lasts.size() == o.count && duplicates == 0 ? 0 : 1;
}

// Scenario: N stations log in at once while one connected station pings.
// A login is done when the station's first request is answered: for this
// server a version read of the store, for the peer (a standard XMPP server)
// the roster get that the client sends after SASL and bind.
int logins(const Options &o, bool peer)
{
    Options first = o;
    auto pinger = loginAll(first, 1, o.stations + 1);
    const QString prefix = peer ? QStringLiteral("logins_peer_") : QStringLiteral("logins_");
    if (!pinger[0]->isConnected()) {
        out << prefix << "pinger_failed 1\n";
        return 1;
    }
    QList<double> pings;
    qint64 pingSent = 0;
    int pingNo = 0;
    bool stop = false;
    pinger[0]->setHandler([&](const QDomElement &e, qint64 now) {
        if (e.attribute(QStringLiteral("id")) != QStringLiteral("b-ping-%1").arg(pingNo))
            return;
        pings << (now - pingSent) / 1e6;
        if (stop)
            return;
        ++pingNo;
        pingSent = BenchClient::clock().nsecsElapsed();
        pinger[0]->sendXml(QStringLiteral("<iq type='get' id='b-ping-%1' to='%2'><ping xmlns='urn:xmpp:ping'/></iq>")
                               .arg(pingNo).arg(o.domain).toUtf8());
    });
    pingSent = BenchClient::clock().nsecsElapsed();
    pinger[0]->sendXml(QStringLiteral("<iq type='get' id='b-ping-0' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(o.domain).toUtf8());

    const qint64 t0 = BenchClient::clock().nsecsElapsed();
    std::vector<std::unique_ptr<BenchClient>> clients;
    int versions = 0;
    for (int i = 0; i < o.stations; ++i) {
        clients.emplace_back(new BenchClient(o.prefix + QString::number(i + 1), o.domain, o.password, o.port));
        BenchClient *c = clients.back().get();
        if (peer) {
            QObject::connect(c->client()->findExtension<QXmppRosterManager>(), &QXmppRosterManager::rosterReceived, c,
                             [&versions] { ++versions; });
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
    stop = true;
    int failed = 0;
    for (auto &c : clients)
        failed += c->isConnected() ? 0 : 1;
    out << prefix << "stations " << o.stations << "\n";
    out << prefix << "per_second " << QString::number(versions / secs, 'f', 1) << "\n";
    out << prefix << "failures " << failed << "\n";
    out << prefix << "ping_p99_ms " << QString::number(percentile(pings, 0.99), 'f', 2) << "\n";
    out << prefix << "pings " << pings.size() << "\n";
    return failed == 0 ? 0 : 1;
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
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addPositionalArgument(QStringLiteral("scenario"), QStringLiteral("orders | scale | searches | fanout | fanout-peer | logins | logins-peer | idle | baseline"));
    p.addOptions({{"port", "port", "n"}, {"domain", "domain", "d"}, {"prefix", "user prefix", "p"},
                  {"password", "password", "pw"}, {"store", "store JID", "s"}, {"stations", "stations", "n"},
                  {"count", "count", "n"}, {"room", "group-chat room", "r"}, {"hold-ms", "idle hold", "ms"},
                  {"statements", "statement file", "f"}, {"db-host", "host", "h"}, {"db-port", "port", "n"},
                  {"db-user", "user", "u"}, {"db-password", "password", "pw"}, {"db-name", "database", "n"},
                  {"stores", "stores (scale)", "n"}, {"store-prefix", "store name prefix (scale)", "p"}});
    p.process(app);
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
        rc = logins(o, false);
    else if (scenario == QLatin1String("logins-peer"))
        rc = logins(o, true);
    else if (scenario == QLatin1String("searches"))
        rc = searches(o);
    else if (scenario == QLatin1String("idle"))
        rc = idle(o, p.value("hold-ms").toInt());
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
