// The protocol reference against a real server: the server is set up the
// way the reference's own raw-XML sections show (the registration login, the
// first records of a store), then every example request of the reference is
// sent as written, by the account its example answer names, and the answer
// must have the example answer's type, namespace, attribute names and values
// (see valueDifference). The stanzas an example lists after its answer for
// the requester's bare JID (its own copy, re-announcements, version pushes)
// must arrive too.
#include <QDomDocument>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include "app/protocolreference.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include "storetills.h"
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


// Every attribute value of an element and its descendants, by name.
void collectValues(const QDomElement &e, QMultiHash<QString, QString> &out)
{
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i)
        out.insert(attrs.item(i).nodeName(), attrs.item(i).nodeValue());
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        collectValues(c, out);
}

// A value as the server makes it up: a UUID in braces, and every run of
// digits, stand for any of their kind (ids, counters, times).
QString shapeOf(QString value)
{
    static const QRegularExpression uuid(QStringLiteral("\\{[0-9a-fA-F-]{36}\\}"));
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    value.replace(uuid, QStringLiteral("{uuid}"));
    value.replace(digits, QStringLiteral("9"));
    return value;
}

// The values of two elements of the same attribute names. A value the
// example's request sent under the same name is compared as it is; one the
// server makes (an id, a number, a time, a version object) by its shape;
// a value with "..." in it (report figures) stands for any text.
QString valueDifference(const QDomElement &want, const QDomElement &got, const QMultiHash<QString, QString> &sent,
                        const QString &where)
{
    const QDomNamedNodeMap attrs = want.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QString name = attrs.item(i).nodeName();
        if (name == QLatin1String("xmlns"))
            continue;
        const QString w = attrs.item(i).nodeValue();
        const QString g = got.attribute(name);
        if (w.contains(QLatin1String("...")) && !g.isEmpty())
            continue;
        // A JSON object (the counters a set raised): each member the example
        // shows, with a value of its shape.
        const QJsonDocument wj = QJsonDocument::fromJson(w.toUtf8());
        const QJsonObject wo = wj.object();
        if (wj.isObject() && !wo.isEmpty()) {
            const QJsonObject go = QJsonDocument::fromJson(g.toUtf8()).object();
            QString missing;
            for (auto it = wo.begin(); it != wo.end(); ++it) {
                const QString wv = QString::number(it.value().toDouble());
                const QString gv = QString::number(go.value(it.key()).toDouble());
                if (!go.contains(it.key()) || shapeOf(wv) != shapeOf(gv))
                    missing = it.key();
            }
            if (missing.isEmpty())
                continue;
        }
        const bool echoed = sent.contains(name, w);
        if (echoed ? w == g : shapeOf(w) == shapeOf(g))
            continue;
        return QStringLiteral("%1 %2=\"%3\", expected \"%4\"").arg(where, name, g, w);
    }
    return QString();
}

// What differs between an example answer and the real one: type, the
// first child's name and namespace, its attribute names and values, and the
// attribute names and values of its rows (when both have rows). Empty when
// they agree. `request` is the example's request (the values it sent).
QString difference(const QDomElement &want, const QDomElement &got, const QDomElement &request = QDomElement())
{
    QMultiHash<QString, QString> sent;
    if (!request.isNull())
        collectValues(request, sent);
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
    const QString queryValues = valueDifference(wq, gq, sent, QStringLiteral("query"));
    if (!queryValues.isEmpty())
        return queryValues;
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
    // The ids an id search finds are those of the rows the examples before
    // it wrote: its rows are compared by their names only.
    if (wi.hasChildNodes() || gq.hasAttribute(QStringLiteral("sql")))
        return QString();
    // Each row the example shows is one of the answer's rows (a catalogue
    // comes in no fixed order).
    for (QDomElement w = wi; !w.isNull(); w = w.nextSiblingElement()) {
        QString first;
        bool found = false;
        for (QDomElement g = gi; !g.isNull() && !found; g = g.nextSiblingElement()) {
            const QString d = attributeNames(w) == attributeNames(g)
                ? valueDifference(w, g, sent, QStringLiteral("row"))
                : QStringLiteral("row attributes %1, expected %2")
                      .arg(attributeNames(g).join(QLatin1Char(' ')), attributeNames(w).join(QLatin1Char(' ')));
            found = d.isEmpty();
            if (first.isEmpty())
                first = d;
        }
        if (!found)
            return first;
    }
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
    StoreTills m_stores;
    TestServer *m_server = nullptr;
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
        const QString diff = difference(want, got, req);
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
            // A set may raise several counters, each pushed on its own: the
            // version push shown is one of them.
            const QDomElement more = sender->waitFor(
                [&](const QDomElement &r) {
                    return r.tagName() == QLatin1String("iq")
                        && (counter ? r.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-"))
                                    : r.attribute(QStringLiteral("id")) == eid)
                        && r.attribute(QStringLiteral("to")) == bareOf(requester)
                        && firstChildElement(r).namespaceURI() == ns
                        && (!counter || difference(e, r, req).isEmpty());
                },
                5000);
            if (more.isNull())
                return QStringLiteral("the requester received no ") + ns + QStringLiteral(" stanza at its bare JID: ")
                    + line;
            const QString d = difference(e, more, req);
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
        m_server = m_stores.start(StoreTills::Plan().options(options).operators({QStringLiteral("ops")}));
        QVERIFY(m_server);
        m_blocks = blocksOf(protocolReference());
        QVERIFY(m_blocks.size() > 100);
    }

    void cleanupTestCase()
    {
        qDeleteAll(m_stations);
        m_stations.clear();
        m_stores.stop();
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
        const QString diff = difference(element(user.lines.at(1)), answer, element(reg.lines.at(4)));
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
        // QtTest cuts a long failure message: every failure is printed first.
        for (const QString &f : qAsConst(failures))
            qInfo("example fails: %s", qPrintable(f));
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 examples fail:\n").arg(failures.size()).arg(sent)
                                                + failures.join(QLatin1Char('\n'))));
    }

    // Every name a report answers (its lists, the members of their entries,
    // the fixed entries' names) is one the reference gives in that report's
    // section, for the report examples sent on the day of the examples' rows.
    void reportEntryNamesDocumented()
    {
        QVERIFY(!m_passwords.isEmpty());
        const QString reference = protocolReference();
        const QDate today = QDate::currentDate();
        const QString start = today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
        const QString end = today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:59");
        TestStation *till = station(QStringLiteral("till1@zorvik"));
        QVERIFY(till);
        for (const char *name : {"urn:xmpp:zvorderreport", "urn:xmpp:zvpaymentreport", "urn:xmpp:zvorderdetailreport",
                                 "urn:xmpp:zvexpensereport", "urn:xmpp:zvsalaryreport", "urn:xmpp:zvtasklogreport"}) {
            const QString ns = QString::fromLatin1(name);
            const int at = reference.indexOf(QStringLiteral("\n### ") + ns + QLatin1Char('\n'));
            QVERIFY2(at >= 0, name);
            const int next = reference.indexOf(QStringLiteral("\n### "), at + 1);
            const QString section = reference.mid(at, next < 0 ? -1 : next - at);
            QString request = block(ns).lines.value(0);
            QVERIFY2(request.contains(QLatin1String("start=\"2024-05-01 00:00:00\"")), name);
            request.replace(QStringLiteral("start=\"2024-05-01 00:00:00\""), QStringLiteral("start=\"%1\"").arg(start));
            request.replace(QStringLiteral("end=\"2024-05-01 23:59:59\""), QStringLiteral("end=\"%1\"").arg(end));
            const QDomElement got = till->request(request, 10000);
            QVERIFY2(got.attribute(QStringLiteral("type")) == QLatin1String("result"), qPrintable(TestStation::toText(got)));
            const QJsonDocument doc =
                QJsonDocument::fromJson(firstChildElement(got).attribute(QStringLiteral("report")).toUtf8());
            QStringList names;
            const auto entries = [&](const QJsonArray &list, bool fixed) {
                for (const QJsonValue &v : list) {
                    const QJsonObject e = v.toObject();
                    names << e.keys();
                    if (fixed)
                        names << e.value(QStringLiteral("name")).toString();
                }
            };
            if (doc.isObject()) {
                const QJsonObject o = doc.object();
                for (auto it = o.begin(); it != o.end(); ++it) {
                    names << it.key();
                    entries(it.value().toArray(), it.key() == QLatin1String("ORDER") || it.key() == QLatin1String("GRAND"));
                }
            } else {
                entries(doc.array(), ns == QLatin1String("urn:xmpp:zvsalaryreport"));
            }
            // The task-log report lists rows only: none of the examples' rows
            // falls on the day.
            QVERIFY2(!names.isEmpty() || ns == QLatin1String("urn:xmpp:zvtasklogreport"), name);
            names.removeDuplicates();
            for (const QString &n : qAsConst(names))
                QVERIFY2(section.contains(QLatin1Char('`') + n + QLatin1Char('`'))
                             || section.contains(QLatin1Char('"') + n + QLatin1Char('"')),
                         qPrintable(QStringLiteral("%1: \"%2\" is not in the reference").arg(ns, n)));
        }
    }

    // The order example of "Times and money": its money is answered rounded
    // to cents and its `open` as 1, exactly as the example shows.
    void roundingExampleExact()
    {
        QVERIFY(!m_passwords.isEmpty());
        Example ex;
        for (const Example &b : qAsConst(m_blocks))
            if (b.section == QLatin1String("urn:xmpp:zvorder") && b.lines.value(0).contains(QLatin1String("0.125")))
                ex = b;
        QVERIFY(ex.lines.size() >= 2);
        TestStation *till = station(QStringLiteral("till1@zorvik"));
        QVERIFY(till);
        const QDomElement got = till->request(ex.lines.at(0), 10000);
        const QDomElement want = element(ex.lines.at(1));
        const QDomElement g = firstChildElement(got).firstChildElement(QStringLiteral("item"));
        const QDomElement w = firstChildElement(want).firstChildElement(QStringLiteral("item"));
        for (const char *a : {"price_with_tax", "price_no_tax", "open"})
            QCOMPARE(g.attribute(QLatin1String(a)), w.attribute(QLatin1String(a)));
        QCOMPARE(w.attribute(QStringLiteral("price_with_tax")), QStringLiteral("0.13"));
        QCOMPARE(w.attribute(QStringLiteral("open")), QStringLiteral("1"));
    }

    // The report examples again, on the day the examples' order was written
    // (the server stamps orders with the time of the write): the answers'
    // figures are those of that order (7f3c, one soup at 4.5, open).
    void reportExamplesOnTheDayOfTheOrder()
    {
        QVERIFY(!m_passwords.isEmpty());
        const QDate today = QDate::currentDate();
        const QString start = today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
        const QString end = today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:59");
        auto ask = [&](const QString &ns) -> QJsonObject {
            const Example ex = block(ns);
            QString request = ex.lines.value(0);
            if (!request.contains(QLatin1String("start=\"2024-05-01 00:00:00\"")))
                return QJsonObject();
            request.replace(QStringLiteral("start=\"2024-05-01 00:00:00\""), QStringLiteral("start=\"%1\"").arg(start));
            request.replace(QStringLiteral("end=\"2024-05-01 23:59:59\""), QStringLiteral("end=\"%1\"").arg(end));
            TestStation *till = station(QStringLiteral("till1@zorvik"));
            if (!till)
                return QJsonObject();
            const QDomElement got = till->request(request, 10000);
            if (got.attribute(QStringLiteral("type")) != QLatin1String("result")) {
                qWarning("%s", qPrintable(TestStation::toText(got)));
                return QJsonObject();
            }
            return QJsonDocument::fromJson(firstChildElement(got).attribute(QStringLiteral("report")).toUtf8()).object();
        };
        const auto rows = [](const QJsonArray &a, const char *count, const char *sum) {
            QStringList out;
            for (const QJsonValue &v : a)
                out << QStringLiteral("%1/%2/%3")
                           .arg(v.toObject().value(QStringLiteral("name")).toString())
                           .arg(v.toObject().value(QLatin1String(count)).toDouble())
                           .arg(v.toObject().value(QLatin1String(sum)).toDouble());
            return out.join(QLatin1Char(' '));
        };

        // Item sales with the example's empty `sql`: every line of the
        // store's orders of the day.
        const QJsonObject items = ask(QString("urn:xmpp:zvorderdetailreport"));
        QVERIFY(!items.isEmpty());
        QCOMPARE(rows(items.value(QString("unpaid")).toArray(), "count", "sub_total"), QString("Soup/1/4.5"));
        QCOMPARE(rows(items.value(QString("taxed")).toArray(), "count", "sub_total"), QString("/1/4.5"));
        for (const char *empty : {"paid", "deleted", "voided", "dicounted"})
            QCOMPARE(items.value(QLatin1String(empty)).toArray().size(), 0);

        // The order report of the store's orders of the day.
        const QJsonObject orders = ask(QString("urn:xmpp:zvorderreport"));
        QVERIFY(!orders.isEmpty());
        const QJsonArray order = orders.value(QStringLiteral("ORDER")).toArray();
        QCOMPARE(rows(QJsonArray{order.at(4)}, "count", "sum"), QString("Price with tax/1/4.5"));
    }
};

QTEST_GUILESS_MAIN(TestProtocolLive)
#include "tst_protocollive.moc"
