// The server base: dispatch order, the login gate's sender test, listening
// and closing, the switches and the send seam.
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <atomic>

#include <QXmppIq.h>
#include <QXmppServer.h>
#include <QXmppServerExtension.h>

#include "road/srelayedrequests.h"
#include "road/sunservediq.h"
#include "server/inbandserver.h"
#include "server/outofbandserver.h"
#include "streams/slogingate.h"
#include "streams/sstreamguard.h"
#include "road/sworkerpool.h"
#include "frame/szvsearchiq.h"
#include "streams/xep0199ping.h"
#include "staff/suser.h"
#include "testserver.h"
#include "teststation.h"

namespace {
// An extension with nothing but a name and a priority, enough to see where a server places it.
class Probe : public QXmppServerExtension
{
public:
    Probe(const QString &name, int priority) : m_name(name), m_priority(priority) {}
    QString extensionName() const override { return m_name; }
    int extensionPriority() const override { return m_priority; }

private:
    QString m_name;
    int m_priority;
};

// Lists the extension names in the order in which the server holds them.
QStringList names(QXmppServer &server)
{
    QStringList out;
    for (QXmppServerExtension *e : server.extensions())
        out << e->extensionName();
    return out;
}
}

// Each test builds its own objects and shares nothing with the others. Most of them call a server
// directly and read the outcome from its signals through a QSignalSpy, without a client
// connecting. The remaining ones drive the worker pool, the stream scanner and the user extension
// on their own, with no server around them.
class TestServerBase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The library keeps extensions ordered by priority, highest first, and
    // extensions of equal priority in the order in which they were added.
    void addExtensionOrder()
    {
        QXmppServer server;
        Probe a("a", 0), b("b", 0), c("c", 0), hi("hi", 5), d("d", 0), mid("mid", 5), low("low", -1);
        server.addExtension(&a);
        server.addExtension(&b);
        server.addExtension(&c);
        QCOMPARE(names(server), QStringList({"a", "b", "c"}));
        // With 5, hi moves ahead of the three zeros; d joins behind c; mid, also 5, lands behind
        // hi rather than before it; low, at -1, ends the list.
        server.addExtension(&hi);
        server.addExtension(&d);
        server.addExtension(&mid);
        server.addExtension(&low);
        QCOMPARE(names(server), QStringList({"hi", "mid", "a", "b", "c", "d", "low"}));
    }

    // The server is neither given a domain nor told to listen: its extensions are in place once it
    // is constructed.
    void dispatchOrderOfInBandServer()
    {
        InBandServer server;
        const QList<QXmppServerExtension *> list = server.extensions();
        // Three extensions at the head, 154 in the entity dispatch list and three at the tail make
        // 160. The list thus starts at index 3, and adding or removing an entity changes the
        // middle number.
        QCOMPARE(list.size(), 3 + 154 + 3);
        // The answer to a request no one serves comes last, the check of
        // replies between stations right before it, the chat messages
        // between accounts before that.
        QVERIFY(qobject_cast<SUnservedIq *>(list.last()));
        QVERIFY(qobject_cast<SRelayedRequests *>(list.at(list.size() - 2)));
        // Comparing the class name from the meta-object needs no declaration of the type here.
        QCOMPARE(QString::fromLatin1(list.at(list.size() - 3)->metaObject()->className()), QStringLiteral("SChatMessage"));
        QVERIFY(qobject_cast<SLoginGate *>(list.at(0)));
        QVERIFY(qobject_cast<XEP0199Ping *>(list.at(1)));
        QVERIFY(qobject_cast<SUser *>(list.at(2)));
        // The user search sits at its place in the entity dispatch list.
        QVERIFY(qobject_cast<SZVSearchIq *>(list.at(3 + 7)));
        // Extensions added later, at any ordinary priority, stay behind the gate.
        Probe late("late", 1000);
        // The probe lands at index 1, so the gate's priority is at least 1000 and that of the ping
        // extension is lower.
        server.addExtension(&late);
        QVERIFY(qobject_cast<SLoginGate *>(server.extensions().at(0)));
        QCOMPARE(server.extensions().at(1), &late);
    }

    // The head is the same as in the in-band server, but there is no entity list and no chat
    // extension: the two tail extensions follow at once.
    void dispatchOrderOfOutOfBandServer()
    {
        OutOfBandServer server;
        const QList<QXmppServerExtension *> list = server.extensions();
        QCOMPARE(list.size(), 5);
        QVERIFY(qobject_cast<SUnservedIq *>(list.last()));
        QVERIFY(qobject_cast<SRelayedRequests *>(list.at(3)));
        QVERIFY(qobject_cast<SLoginGate *>(list.at(0)));
        QVERIFY(qobject_cast<XEP0199Ping *>(list.at(1)));
        QVERIFY(qobject_cast<SUser *>(list.at(2)));
        QVERIFY(server.isRegistrationServer());
    }

    void gateSender_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("passes");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("domain only") << "zorvik" << false;
        QTest::newRow("no user") << "@zorvik" << false;
        // Here and in the next row nothing stands before the slash. A full address in the resource
        // must not count as the sender.
        QTest::newRow("bound before login") << "/station" << false;
        QTest::newRow("resource with at") << "/anna@zorvik" << false;
        QTest::newRow("other domain") << "anna@elsewhere" << false;
        // This domain begins with the right one and the next row's ends with it, so only an exact
        // comparison refuses both.
        QTest::newRow("suffix domain") << "anna@zorvik.evil" << false;
        QTest::newRow("sub domain") << "anna@x.zorvik" << false;
        QTest::newRow("bare") << "anna@zorvik" << true;
        QTest::newRow("full") << "anna@zorvik/station" << true;
        // The bare address ends at the first slash; splitting at the last @ would take b for the
        // domain and refuse a logged-in station.
        QTest::newRow("resource with at sign") << "anna@zorvik/a@b" << true;
    }

    void gateSender()
    {
        QFETCH(QString, from);
        QFETCH(bool, passes);
        QCOMPARE(SLoginGate::isLoggedInSender(from, QStringLiteral("zorvik")), passes);
        // With an empty server domain no sender passes, not even the rows that pass above.
        QVERIFY(!SLoginGate::isLoggedInSender(from, QString()));
    }

    void listenOnPortZeroStarts()
    {
        InBandServer server;
        server.setDomain(QStringLiteral("zorvik"));
        QSignalSpy status(&server, &Server::serverStatus);
        // Port 0 lets the system choose a free port, so the test cannot collide with another
        // program.
        server.listenForClients(0);
        // The count is read without running the event loop, so the status must be emitted before
        // the call returns.
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("STARTED"));
        server.close();
        QCOMPARE(status.count(), 2);
        QCOMPARE(status.at(1).at(0).toString(), QStringLiteral("IDLE"));
    }

    void listenWithoutDomainFails()
    {
        InBandServer server;
        QSignalSpy status(&server, &Server::serverStatus);
        // A free port is passed so that the missing domain is the one reason left for the failure.
        server.listenForClients(int(TestServer::freePort()));
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("FAILED"));
    }

    void listenOnBusyPortFails()
    {
        QTcpServer busy;
        // The listener stays open until the end of the test and holds the port on every address,
        // so the server cannot bind it.
        QVERIFY(busy.listen(QHostAddress::Any, 0));
        InBandServer server;
        server.setDomain(QStringLiteral("zorvik"));
        QSignalSpy status(&server, &Server::serverStatus);
        server.listenForClients(int(busy.serverPort()));
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("FAILED"));
    }

    void closeWithoutListening()
    {
        OutOfBandServer server;
        QSignalSpy status(&server, &Server::serverStatus);
        // Closing a server that never listened still reports IDLE, exactly once.
        server.close();
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("IDLE"));
    }

    void domainProperty()
    {
        InBandServer server;
        // setProperty answers false for a name that is not a declared property, so this also fails
        // if the declaration is lost.
        QVERIFY(server.setProperty("domain", QStringLiteral("shop.example")));
        QCOMPARE(server.domain(), QStringLiteral("shop.example"));
        QCOMPARE(server.property("domain").toString(), QStringLiteral("shop.example"));
    }

    void settleIntervalProperty()
    {
        InBandServer server;
        QCOMPARE(server.property("creditCardSettleInterval").toInt(), 900000);
        QSignalSpy changed(&server, &InBandServer::creditCardSettleIntervalChanged);
        // Setting the value already held emits nothing; only the change to 60000 below does, and
        // the signal carries the new value.
        server.setProperty("creditCardSettleInterval", 900000);
        QCOMPARE(changed.count(), 0);
        server.setProperty("creditCardSettleInterval", 60000);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toInt(), 60000);
        QCOMPARE(server.creditCardSettleInterval(), 60000);
    }

    void switches()
    {
        // Without a database neither service can run: switching them on
        // reads back off, and every change signal tells the state it gives.
        InBandServer server;
        QSignalSpy settle(&server, &InBandServer::enableCreditCardSettleChanged);
        QSignalSpy report(&server, &InBandServer::enableReportGeneratorChanged);
        server.setEnableCreditCardSettle(true);
        server.setEnableReportGenerator(false);
        QCOMPARE(server.property("enableCreditCardSettle").toBool(), false);
        QCOMPARE(server.property("enableReportGenerator").toBool(), false);
        // The count may be higher than one, as a refused switch can signal on its way back, so the
        // last signal is the one compared.
        QVERIFY(settle.count() >= 1);
        QCOMPARE(settle.last().at(0).toBool(), server.enableCreditCardSettle());
        QVERIFY(report.count() >= 1);
        QCOMPARE(report.last().at(0).toBool(), false);
        server.setEnableCreditCardSettle(false);
        QCOMPARE(server.enableCreditCardSettle(), false);
    }

    void sendSeamReportsWhatIsSent()
    {
        InBandServer server;
        server.setDomain(QStringLiteral("zorvik"));
        QSignalSpy sent(&server, &Server::stanzaSent);
        QXmppIq iq(QXmppIq::Result);
        iq.setId(QStringLiteral("q1"));
        iq.setTo(QStringLiteral("anna@zorvik/station"));
        // The server does not listen and the addressee is not connected: the signal tells what was
        // handed over for sending, not that it arrived.
        server.sendStanza(iq);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("anna@zorvik/station"));
        const QString xml = sent.at(0).at(1).toString();
        // The attributes are looked for one by one, so their order in the XML does not matter.
        QVERIFY2(xml.contains(QStringLiteral("id=\"q1\"")) && xml.contains(QStringLiteral("type=\"result\"")),
                 qPrintable(xml));
    }

    // What a job leaves for the event loop runs there in the order it was
    // made, before anything the job waits for and before the job's end; and
    // the output of a job that ends as the pool stops is not dropped.
    void jobOutputKeepsItsOrder()
    {
        QObject owner;
        QStringList seen;
        QStringList onWorker;
        // Builds a call that appends one word to the list. The pointer is copied into it, which is
        // fine for string literals, as they live as long as the program.
        auto note = [&seen](const char *what) { return [&seen, what] { seen << QString::fromLatin1(what); }; };
        SWorkerPool pool(1);
        bool ended = false;
        // The first function runs on the worker, the second on the event loop once the job has
        // ended. Inside the job, defer goes on at once while handOver waits until its call has
        // run, so a and b must be through before "waited", and c is still missing from the copy.
        pool.run(QStringLiteral("s1"), [&] {
            SWorkerPool::defer(&owner, note("a"));
            SWorkerPool::defer(&owner, note("b"));
            SWorkerPool::handOver(&owner, note("waited"));
            onWorker << seen; // the handed-over call and what came before it have run
            SWorkerPool::defer(&owner, note("c"));
        }, [&] {
            seen << QStringLiteral("done");
            ended = true;
        });
        // This wait runs the event loop. Simply sleeping here would leave handOver waiting for a
        // loop that never turns.
        QVERIFY(QTest::qWaitFor([&] { return ended; }, 5000));
        QCOMPARE(onWorker, (QStringList{"a", "b", "waited"}));
        QCOMPARE(seen, (QStringList{"a", "b", "waited", "c", "done"}));
        // Outside a job nothing is deferred.
        QVERIFY(!SWorkerPool::inJob());
        QVERIFY(!SWorkerPool::defer(&owner, note("x")));

        seen.clear();
        ended = false;
        SWorkerPool stopping(1);
        // Written by the worker and read by this thread, hence atomic.
        std::atomic<bool> running{false};
        stopping.run(QStringLiteral("s1"), [&] {
            running = true;
            // The pause gives stop() time to be called before the job defers its last output.
            QThread::msleep(50);
            SWorkerPool::defer(&owner, note("last"));
        }, [&] { ended = true; });
        // Waits until the job has begun, so that stop() meets a running job and not a queued one.
        // It sleeps rather than running the event loop, so nothing is delivered early.
        while (!running)
            QThread::msleep(1);
        stopping.stop();
        // No event loop runs between stop() and these checks, so the output and the end of the job
        // must both have been delivered when stop() returns.
        QCOMPARE(seen, QStringList{"last"});
        QVERIFY(ended);
    }

    // Each stanza is read in the namespaces its stream's header declares,
    // prefixes included, and in no others.
    void stanzasReadInTheHeadersNamespaces_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("stanza");
        QTest::addColumn<QString>("childNamespace"); // empty: the stream is refused
        const QByteArray plain = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                                 "to='zorvik' version='1.0' xml:lang='en'>";
        QTest::newRow("default namespace") << plain << QByteArray("<iq type='get'><query xmlns='urn:xmpp:zvorder'/></iq>")
                                           << "urn:xmpp:zvorder";
        QTest::newRow("stream prefix") << plain << QByteArray("<message><stream:x/></message>")
                                       << "http://etherx.jabber.org/streams";
        // The child has neither a prefix nor a declaration, so it takes the header's default
        // namespace.
        QTest::newRow("inherited") << plain << QByteArray("<message><body/></message>") << "jabber:client";
        // The value holds an escaped ampersand and double quotes; the child must come out with the
        // decoded text, a=1&b="2", so the declaration has to survive unescaping.
        QTest::newRow("prefix of the header")
            << QByteArray("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:z='urn:z?a=1&amp;b=\"2\"' "
                          "xmlns:stream='http://etherx.jabber.org/streams'>")
            << QByteArray("<message><z:x/></message>") << "urn:z?a=1&b=\"2\"";
        QTest::newRow("undeclared prefix") << plain << QByteArray("<message><z:x/></message>") << QString();
    }
    void stanzasReadInTheHeadersNamespaces()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, stanza);
        QFETCH(QString, childNamespace);
        SStreamGuard::Scanner scanner(1 << 20);
        QCOMPARE(scanner.feed(header.constData(), header.size()), QByteArray());
        // In two pieces, the cut inside the child's name.
        const int cut = stanza.indexOf(":x") > 0 ? stanza.indexOf(":x") : stanza.size() / 2;
        // For the z:x child the colon is at index 11, so the first piece is "<message><z"; the
        // body child has no such mark and is cut in the middle, at 13.
        QByteArray error = scanner.feed(stanza.constData(), cut);
        // The second piece is fed only if the first brought no error, so an early error is not
        // overwritten.
        if (error.isEmpty())
            error = scanner.feed(stanza.constData() + cut, stanza.size() - cut);
        if (childNamespace.isEmpty()) {
            QCOMPARE(error, QByteArray("not-well-formed"));
            return;
        }
        QCOMPARE(error, QByteArray());
        const QVector<SStreamGuard::Unit> units = scanner.takeUnits();
        // The header is the first unit and the stanza the second.
        QCOMPARE(units.size(), 2);
        QCOMPARE(units.at(1).kind, SStreamGuard::Unit::Stanza);
        // The bytes are exactly those sent, joined from both pieces: the header's namespaces show
        // in the parsed element and are not written into the text.
        QCOMPARE(units.at(1).bytes, stanza);
        QCOMPARE(units.at(1).element.namespaceURI(), QStringLiteral("jabber:client"));
        QCOMPARE(units.at(1).element.firstChildElement().namespaceURI(), childNamespace);
    }

    void userExtensionFeedsItsHandler()
    {
        SUser user;
        QSignalSpy received(&user, &SUser::iqReceived);
        // The query stands behind another child and the type is a result: the extension must find
        // it by name, not take the first child.
        const QDomElement iq = TestStation::parse(
            "<iq type='result' id='1'><x/><query xmlns='urn:xmpp:zvuser'/></iq>");
        QVERIFY(user.handleStanza(iq));
        QCOMPARE(received.count(), 1);
        // Namespaces are compared with case, so zvUser is left for others, as is a message
        // carrying the right query.
        QVERIFY(!user.handleStanza(TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvUser'/></iq>")));
        QVERIFY(!user.handleStanza(TestStation::parse("<message><query xmlns='urn:xmpp:zvuser'/></message>")));
        // Only the first query counts.
        QVERIFY(!user.handleStanza(TestStation::parse(
            "<iq type='get'><query xmlns='urn:xmpp:zvsearch'/><query xmlns='urn:xmpp:zvuser'/></iq>")));
        // Still one: the three refused stanzas have emitted nothing.
        QCOMPARE(received.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestServerBase)
#include "tst_serverbase.moc"
