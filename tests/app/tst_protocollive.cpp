// The protocol reference against a real server: the server is set up the
// way the reference's own raw-XML sections show (the registration login, the
// first records of a store), then every example request of the reference is
// sent as written, by the account its example answer names, and the answer
// must have the example answer's type, namespace and attribute names. The
// stanzas an example lists after its answer for the requester's bare JID
// (its own copy, re-announcements, version pushes) must arrive too.
#include <QDomDocument>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include "app/protocolreference.h"
#include <QJsonArray>
#include <QTcpSocket>
#include "testserver.h"
#include "teststation.h"

namespace {
struct Example
{
    QString section; // the namespace heading
    QStringList lines; // the block's stanzas, comments left out
    bool inNamespaces = false; // after the heading "Namespaces"
};

QString bareOf(const QString &jid) { return jid.section(QLatin1Char('/'), 0, 0); }
QString userOf(const QString &jid) { return jid.section(QLatin1Char('@'), 0, 0); }

QDomElement element(const QString &xml)
{
    QDomDocument doc;
    if (!doc.setContent(xml, true))
        return QDomElement();
    return doc.documentElement();
}

QStringList attributeNames(const QDomElement &e)
{
    QStringList names;
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QString name = attrs.item(i).nodeName();
        if (name != QLatin1String("xmlns"))
            names << name;
    }
    names.sort();
    return names;
}

QDomElement firstChildElement(const QDomElement &e)
{
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        if (c.tagName() != QLatin1String("error"))
            return c;
    return QDomElement();
}


// What differs between an example answer and the real one: type, the
// first child's name and namespace, its attribute names, and the attribute
// names of its first row (when both have rows). Empty when they agree.
QString difference(const QDomElement &want, const QDomElement &got)
{
    if (want.attribute(QStringLiteral("type")) != got.attribute(QStringLiteral("type")))
        return QStringLiteral("type %1, expected %2")
            .arg(got.attribute(QStringLiteral("type")), want.attribute(QStringLiteral("type")));
    const QDomElement wq = firstChildElement(want);
    const QDomElement gq = firstChildElement(got);
    if (wq.isNull() != gq.isNull())
        return QStringLiteral("child element present in only one of them");
    if (wq.isNull())
        return QString();
    if (wq.tagName() != gq.tagName() || wq.namespaceURI() != gq.namespaceURI())
        return QStringLiteral("child %1 in %2, expected %3 in %4")
            .arg(gq.tagName(), gq.namespaceURI(), wq.tagName(), wq.namespaceURI());
    if (attributeNames(wq) != attributeNames(gq))
        return QStringLiteral("query attributes %1, expected %2")
            .arg(attributeNames(gq).join(QLatin1Char(' ')), attributeNames(wq).join(QLatin1Char(' ')));
    const QDomElement wi = wq.firstChildElement();
    const QDomElement gi = gq.firstChildElement();
    if (wi.isNull() || gi.isNull())
        return QString();
    if (wi.tagName() != gi.tagName())
        return QStringLiteral("row %1, expected %2").arg(gi.tagName(), wi.tagName());
    const QStringList gotNames = attributeNames(gi);
    if (!wi.hasChildNodes() && attributeNames(wi) != gotNames)
        return QStringLiteral("row attributes %1, expected %2")
            .arg(gotNames.join(QLatin1Char(' ')), attributeNames(wi).join(QLatin1Char(' ')));
    return QString();
}

// The ```xml blocks of a part of the reference, each with its heading.
QList<Example> blocksOf(const QString &text)
{
    QList<Example> out;
    QString heading;
    bool namespaces = false;
    bool inBlock = false;
    Example current;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("#"))) {
            heading = line.section(QLatin1Char(' '), 1);
            if (heading == QLatin1String("Namespaces"))
                namespaces = true;
            continue;
        }
        if (line == QLatin1String("```xml")) {
            inBlock = true;
            current = Example{heading, {}, namespaces};
            continue;
        }
        if (inBlock && line == QLatin1String("```")) {
            inBlock = false;
            out << current;
            continue;
        }
        if (inBlock && !line.trimmed().startsWith(QLatin1String("<!--")))
            current.lines << line;
    }
    return out;
}
}

class TestProtocolLive : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<TestServer> m_server;
    QHash<QString, QString> m_passwords; // user -> password
    QHash<QString, TestStation *> m_stations; // bare JID -> logged-in station
    QList<Example> m_blocks;

    TestStation *station(const QString &jid)
    {
        const QString bare = bareOf(jid);
        if (TestStation *s = m_stations.value(bare))
            return s;
        auto *s = new TestStation(this);
        if (!s->login(userOf(bare), m_server->domain(), m_passwords.value(userOf(bare)), m_server->port())) {
            delete s;
            return nullptr;
        }
        s->clear();
        m_stations.insert(bare, s);
        return s;
    }

    Example block(const QString &heading) const
    {
        for (const Example &b : m_blocks)
            if (b.section == heading)
                return b;
        return Example();
    }

    // Sends one example and checks what it says comes back; empty when all held.
    QString run(const Example &ex)
    {
        const QString request = ex.lines.value(0);
        const QDomElement req = element(request);
        if (req.isNull())
            return QStringLiteral("request is no XML: ") + request;
        const QString id = req.attribute(QStringLiteral("id"));
        QDomElement want;
        int answerLine = -1;
        for (int i = 1; i < ex.lines.size() && answerLine < 0; ++i) {
            const QDomElement e = element(ex.lines.at(i));
            if (e.attribute(QStringLiteral("id")) == id && e.attribute(QStringLiteral("to")).contains(QLatin1Char('/'))) {
                want = e;
                answerLine = i;
            }
        }
        if (answerLine < 0)
            return QStringLiteral("the example shows no answer");
        // The requester: the answer's `from` when it is a full address (a
        // relay's answer goes to the addressee), else the answer's `to`.
        const QString from = want.attribute(QStringLiteral("from"));
        const QString to = want.attribute(QStringLiteral("to"));
        const QString requester = from.contains(QLatin1Char('/')) ? from : to;
        TestStation *sender = station(requester);
        TestStation *addressee = station(to);
        if (!sender || !addressee)
            return QStringLiteral("cannot log in ") + requester;
        // A request addressed to a station goes to that station's own
        // resource.
        QString sent = request;
        const QString target = req.attribute(QStringLiteral("to"));
        if (target.contains(QLatin1Char('@'))) {
            TestStation *t = station(target);
            if (!t)
                return QStringLiteral("cannot log in ") + target;
            sent.replace(QStringLiteral("to=\"") + target + QLatin1Char('"'),
                         QStringLiteral("to=\"") + t->fullJid() + QLatin1Char('"'));
        }
        for (TestStation *s : qAsConst(m_stations))
            s->clear();
        sender->sendXml(sent);
        const QDomElement got = addressee->waitFor(
            [&](const QDomElement &e) {
                return e.tagName() == QLatin1String("iq") && e.attribute(QStringLiteral("id")) == id
                    && e.attribute(QStringLiteral("to")).contains(QLatin1Char('/'));
            },
            10000);
        if (got.isNull())
            return QStringLiteral("no answer");
        const QString diff = difference(want, got);
        if (!diff.isEmpty())
            return diff + QStringLiteral("\n   got: ") + TestStation::toText(got);
        // What the example lists for the requester's bare JID: its own
        // copy, re-announcements, version pushes (their ids are counters).
        for (const QString &line : ex.lines.mid(1)) {
            const QDomElement e = element(line);
            if (e.tagName() != QLatin1String("iq") || e.attribute(QStringLiteral("to")) != bareOf(requester))
                continue;
            const QString eid = e.attribute(QStringLiteral("id"));
            const bool counter = eid.startsWith(QLatin1String("zv-"));
            const QString ns = firstChildElement(e).namespaceURI();
            const QDomElement more = sender->waitFor(
                [&](const QDomElement &r) {
                    return r.tagName() == QLatin1String("iq")
                        && (counter ? r.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-"))
                                    : r.attribute(QStringLiteral("id")) == eid)
                        && r.attribute(QStringLiteral("to")) == bareOf(requester)
                        && firstChildElement(r).namespaceURI() == ns;
                },
                5000);
            if (more.isNull())
                return QStringLiteral("the requester received no ") + ns + QStringLiteral(" stanza at its bare JID: ")
                    + line;
            const QString d = difference(e, more);
            if (!d.isEmpty())
                return QStringLiteral("stanza at the bare JID: ") + d + QStringLiteral("\n   got: ")
                    + TestStation::toText(more);
        }
        return QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        TestServer::Options options;
        options.outOfBand = true;
        options.extra.insert(QStringLiteral("operator_accounts"), QJsonArray{QStringLiteral("ops@zorvik")});
        m_server.reset(new TestServer(options));
        QVERIFY(m_server->isStarted());
        m_blocks = blocksOf(protocolReference());
        QVERIFY(m_blocks.size() > 100);
    }

    void cleanupTestCase()
    {
        qDeleteAll(m_stations);
        m_stations.clear();
        m_server.reset();
    }

    // The registration login, as the reference writes it, on the raw socket.
    void registrationLogin()
    {
        const Example reg = block(QStringLiteral("The registration login (raw XML)"));
        QCOMPARE(reg.lines.size(), 5);
        QTcpSocket &socket = *new QTcpSocket(this);
        socket.connectToHost(QHostAddress::LocalHost, m_server->outOfBandPort());
        QVERIFY(socket.waitForConnected(5000));
        QByteArray received;
        const auto send = [&](const QString &line, const QByteArray &until) {
            socket.write(line.toUtf8());
            socket.flush();
            return waitUntil(
                [&] {
                    received += socket.readAll();
                    return received.contains(until);
                },
                5000);
        };
        QVERIFY2(send(reg.lines.at(0), "</stream:features>"), received.constData());
        QVERIFY2(send(reg.lines.at(1), "<success"), received.constData());
        received.clear();
        QVERIFY2(send(reg.lines.at(2), "</stream:features>"), received.constData());
        QVERIFY2(send(reg.lines.at(3), "</iq>"), received.constData());
        received.clear();
        QVERIFY2(send(reg.lines.at(4), "</iq>"), received.constData());
        // The answer has the shape of the account stanza's own example.
        const Example user = block(QStringLiteral("urn:xmpp:zvuser"));
        QCOMPARE(user.lines.size(), 2);
        const QDomElement answer = element(QString::fromUtf8(received.mid(received.indexOf("<iq"))));
        QVERIFY2(!answer.isNull(), received.constData());
        const QString diff = difference(element(user.lines.at(1)), answer);
        QVERIFY2(diff.isEmpty(), qPrintable(diff + QStringLiteral("\n") + QString::fromUtf8(received)));
        // The accounts and passwords the examples log in with.
        const QRegularExpression account(QStringLiteral("bjid=\"([^\"@]+)@[^\"]*\" passcode=\"([^\"]+)\""));
        for (auto m = account.globalMatch(reg.lines.at(4)); m.hasNext();) {
            const auto hit = m.next();
            m_passwords.insert(hit.captured(1), hit.captured(2));
        }
        QVERIFY(m_passwords.size() >= 6);
        socket.disconnectFromHost();
        // The operator is written by the installation, as the reference shows.
        const QRegularExpression operatorRow(QStringLiteral(
            "INSERT INTO user_tb \\(gid, password\\) VALUES \\('([^'@]+)@[^']*', AES_ENCRYPT\\('([^']+)'"));
        const QRegularExpressionMatch op = operatorRow.match(protocolReference());
        QVERIFY(op.hasMatch());
        QVERIFY(!m_passwords.contains(op.captured(1)));
        QVERIFY(m_server->createAccount(op.captured(1), op.captured(2)));
        m_passwords.insert(op.captured(1), op.captured(2));
    }

    // The first records of the store, sent by the store's account.
    void firstRecords()
    {
        QVERIFY(!m_passwords.isEmpty());
        const Example first = block(QStringLiteral("The first records of a store (raw XML)"));
        QVERIFY(first.lines.size() >= 2);
        for (int i = 0; i + 1 < first.lines.size(); i += 2) {
            Example pair{first.section, {first.lines.at(i), first.lines.at(i + 1)}, false};
            const QString failure = run(pair);
            QVERIFY2(failure.isEmpty(), qPrintable(first.lines.at(i) + QStringLiteral("\n") + failure));
        }
    }

    void everyExample()
    {
        QVERIFY(!m_passwords.isEmpty());
        QList<Example> failed;
        QStringList first;
        int sent = 0;
        for (const Example &ex : qAsConst(m_blocks)) {
            if (!ex.inNamespaces || ex.lines.isEmpty() || !ex.lines.first().startsWith(QLatin1String("<iq")))
                continue;
            // The registration server's own example is the login above.
            if (ex.lines.first().contains(QLatin1String("urn:xmpp:zvuser")))
                continue;
            ++sent;
            const QString failure = run(ex);
            if (!failure.isEmpty()) {
                failed << ex;
                first << ex.section + QStringLiteral(": ") + failure;
            }
        }
        QVERIFY(sent > 100);
        // An example may need rows a later one writes (a message needs its
        // thread): what failed is sent once more after all others.
        QStringList failures;
        for (const Example &ex : qAsConst(failed)) {
            const QString failure = run(ex);
            if (!failure.isEmpty())
                failures << ex.section + QStringLiteral(": ") + failure + QStringLiteral("\n   sent: ") + ex.lines.first();
        }
        if (!first.isEmpty())
            qInfo("%d examples needed a second try:\n%s", int(first.size()), qPrintable(first.join(QLatin1Char('\n'))));
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 examples fail:\n").arg(failures.size()).arg(sent)
                                                + failures.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestProtocolLive)
#include "tst_protocollive.moc"
