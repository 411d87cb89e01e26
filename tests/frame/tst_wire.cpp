// The wire as the stations see it: every namespace the server serves gets
// the same four requests from a till of store A (a set with a good row, a
// get of that row, a set with a value too long for its column, a set naming
// store B), and each reply stanza is kept as text, together with everything
// the till itself, the other till of store A and the till of store B
// received meanwhile. The texts are compared with tests/frame/wire_answers.txt;
// ZV_WIRE_RECORD=1 writes that file anew from the live answers. Every
// stanza of type error among them must carry its <error> reason.
//
// Texts keep the attribute order of the stream. Stanza ids, generated uuids
// and clock times are replaced by placeholders; times of the fixed input date
// (2001-02-03) stay as they are, so the form in which a stored time comes back
// is part of the record.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtTest>

#include <QXmppClient.h>
#include <QXmppLogger.h>

#include "frame/sentityregistry.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
const QString kAnswersFile = QStringLiteral(ZV_WIRE_ANSWERS);

QString escaped(const QString &text, bool attribute)
{
    QString out = text.toHtmlEscaped();
    if (!attribute)
        out.replace(QLatin1String("&quot;"), QLatin1String("\""));
    return out;
}

// One element of the stream as text, attributes in the order they came;
// the stanza's own id is a placeholder.
void writeElement(QXmlStreamReader &r, QString &out, int depth)
{
    out += QLatin1Char('<') + r.qualifiedName();
    for (const QXmlStreamNamespaceDeclaration &d : r.namespaceDeclarations()) {
        out += d.prefix().isEmpty() ? QStringLiteral(" xmlns") : QStringLiteral(" xmlns:") + d.prefix();
        out += QStringLiteral("=\"") + escaped(d.namespaceUri().toString(), true) + QLatin1Char('"');
    }
    for (const QXmlStreamAttribute &a : r.attributes()) {
        const QString value = depth == 0 && a.qualifiedName() == QLatin1String("id") ? QStringLiteral("{id}")
                                                                                     : a.value().toString();
        out += QLatin1Char(' ') + a.qualifiedName() + QStringLiteral("=\"") + escaped(value, true) + QLatin1Char('"');
    }
    QString inner;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement())
            writeElement(r, inner, depth + 1);
        else if (r.isCharacters())
            inner += escaped(r.text().toString(), false);
        else if (r.isEndElement())
            break;
    }
    if (inner.isEmpty())
        out += QStringLiteral("/>");
    else
        out += QLatin1Char('>') + inner + QStringLiteral("</") + r.qualifiedName() + QLatin1Char('>');
}

QString normalised(QString text)
{
    static const QRegularExpression uuid(
        QStringLiteral("\\{?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}?"));
    static const QRegularExpression time(
        QStringLiteral("(?<!\\d)(\\d{4}-\\d{2}-\\d{2})([T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d+)?)?(Z|[+-]\\d{2}:?\\d{2})?)?"));
    static const QRegularExpression longRun(QStringLiteral("x{40,}"));
    static const QRegularExpression millis(QStringLiteral("(?<![0-9])1[0-9]{12}(?![0-9])"));
    // Rows keyed by generated uuids come back in the order of those uuids.
    static const QRegularExpression itemRun(QStringLiteral("(<item [^<>]*/>){2,}"));
    static const QRegularExpression item(QStringLiteral("<item [^<>]*/>"));
    text.replace(uuid, QStringLiteral("{uuid}"));
    text.replace(millis, QStringLiteral("{ms}"));
    QString sorted;
    int at = 0;
    auto rowRuns = itemRun.globalMatch(text);
    while (rowRuns.hasNext()) {
        const QRegularExpressionMatch m = rowRuns.next();
        QString run = m.captured(0);
        if (run.contains(QLatin1String("{uuid}"))) {
            QStringList rows;
            auto each = item.globalMatch(run);
            while (each.hasNext())
                rows << each.next().captured(0);
            rows.sort();
            run = rows.join(QString());
        }
        sorted += text.mid(at, m.capturedStart() - at) + run;
        at = m.capturedEnd();
    }
    text = sorted + text.mid(at);
    QString out;
    int last = 0;
    auto it = time.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += m.captured(1) == QLatin1String("2001-02-03") ? m.captured(0) : QStringLiteral("{time}");
        last = m.capturedEnd();
    }
    out += text.mid(last);
    QString result;
    last = 0;
    auto runs = longRun.globalMatch(out);
    while (runs.hasNext()) {
        const QRegularExpressionMatch m = runs.next();
        result += out.mid(last, m.capturedStart() - last) + QStringLiteral("{x*%1}").arg(m.capturedLength());
        last = m.capturedEnd();
    }
    return result + out.mid(last);
}

// What one station received, as the texts of the stream (each stanza with
// its attributes in order), next to its id.
class WireLog : public QObject
{
public:
    struct Stanza
    {
        QString id;
        QString text;
    };

    explicit WireLog(TestStation *station) : QObject(station)
    {
        auto *logger = new QXmppLogger(this);
        logger->setLoggingType(QXmppLogger::SignalLogging);
        logger->setMessageTypes(QXmppLogger::ReceivedMessage);
        connect(logger, &QXmppLogger::message, this, [this](QXmppLogger::MessageType type, const QString &text) {
            if (type == QXmppLogger::ReceivedMessage)
                take(text);
        });
        station->client()->setLogger(logger);
    }

    QList<Stanza> stanzas;

    bool has(const QString &id) const
    {
        for (const Stanza &s : stanzas)
            if (s.id == id)
                return true;
        return false;
    }

private:
    void take(const QString &text)
    {
        if (text.startsWith(QLatin1String("<?xml")) || text.contains(QLatin1String("<stream:stream")))
            return;
        QXmlStreamReader r(QStringLiteral("<wire xmlns=\"jabber:client\" "
                                          "xmlns:stream=\"http://etherx.jabber.org/streams\">")
                           + text + QStringLiteral("</wire>"));
        r.readNextStartElement();
        while (!r.atEnd()) {
            r.readNext();
            if (!r.isStartElement())
                continue;
            Stanza s;
            s.id = r.attributes().value(QStringLiteral("id")).toString();
            writeElement(r, s.text, 0);
            if (!TestStation::isKeepAlive(s.id))
                stanzas << s;
        }
    }
};

struct Column
{
    QString name;
    QString type;
    qint64 length = 0;
    bool primary = false;
};
}

class TestWire : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_a = nullptr, *m_a2 = nullptr, *m_b = nullptr;
    WireLog *m_logA = nullptr, *m_logA2 = nullptr, *m_logB = nullptr;
    QString A, B, tillA, tillB;
    int m_seq = 0;
    QMap<QString, QString> m_recorded; // namespace -> recorded block
    QMap<QString, QString> m_live;
    bool m_record = false;

    QString jid(const char *u) const { return m_server->jid(QString::fromLatin1(u)); }

    QList<Column> columns(const QString &table)
    {
        QList<Column> out;
        if (table.isEmpty())
            return out;
        const QList<QVariantMap> rows = m_server->database().rows(
            "SELECT column_name AS n, data_type AS t, character_maximum_length AS l, column_key AS k "
            "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
            "ORDER BY ordinal_position",
            {table});
        for (const QVariantMap &r : rows)
            out << Column{r.value("n").toString(), r.value("t").toString(), r.value("l").toLongLong(),
                          r.value("k").toString() == QLatin1String("PRI")};
        return out;
    }

    static bool personColumn(const QString &c)
    {
        return c.endsWith(QLatin1String("jid")) || c == QLatin1String("owner") || c == QLatin1String("station")
            || c == QLatin1String("employee") || c == QLatin1String("user_gid");
    }

    // One row for the table: every column under its own name. `key` tells
    // rows apart, `store`/`person` are the store and station it names,
    // `tooLong` makes every plain text column one character too long.
    static QString row(const QList<Column> &cols, const QString &key, const QString &store, const QString &person,
                       bool tooLong)
    {
        if (cols.isEmpty())
            return QStringLiteral("<item id=\"%1\" store=\"%2\"/>").arg(key, store);
        QString out = QStringLiteral("<item");
        for (const Column &c : cols) {
            QString v;
            const QString t = c.type;
            const bool text = t == QLatin1String("varchar") || t == QLatin1String("char");
            if (c.name == QLatin1String("store"))
                v = store;
            else if (personColumn(c.name))
                v = person;
            else if (c.primary || c.name == QLatin1String("id"))
                v = text || t.endsWith(QLatin1String("text")) ? key : QString::number(900 + key.right(1).toInt());
            else if (text)
                v = tooLong ? QString(int(c.length) + 1, QLatin1Char('x')) : QStringLiteral("v");
            else if (t.endsWith(QLatin1String("text")))
                v = QStringLiteral("v");
            else if (t == QLatin1String("tinyint") || t == QLatin1String("bit"))
                v = QStringLiteral("1");
            else if (t.endsWith(QLatin1String("int")))
                v = QStringLiteral("3");
            else if (t == QLatin1String("decimal") || t == QLatin1String("double") || t == QLatin1String("float"))
                v = QStringLiteral("12.5");
            else if (t == QLatin1String("datetime") || t == QLatin1String("timestamp"))
                v = QStringLiteral("2001-02-03T04:05:06");
            else if (t == QLatin1String("date"))
                v = QStringLiteral("2001-02-03");
            else if (t == QLatin1String("time"))
                v = QStringLiteral("04:05:06");
            else
                continue;
            out += QLatin1Char(' ') + c.name + QStringLiteral("=\"") + v.toHtmlEscaped() + QLatin1Char('"');
        }
        return out + QStringLiteral("/>");
    }

    static QString request(const QString &ns, const QString &type, const QString &id, const QString &store,
                           const QString &rowText)
    {
        QString tag = QStringLiteral("query");
        if (ns == QLatin1String("vcard-temp"))
            tag = QStringLiteral("vCard");
        else if (ns == QLatin1String("urn:xmpp:time"))
            tag = QStringLiteral("time");
        return QStringLiteral("<iq type=\"%1\" id=\"%2\"><%3 xmlns=\"%4\" store=\"%5\">%6</%3></iq>")
            .arg(type, id, tag, ns, store, rowText);
    }

    QString ping(TestStation *st)
    {
        return st->sendXml(QStringLiteral("<iq type=\"get\" id=\"wire-ping-%1\" to=\"%2\">"
                                          "<ping xmlns=\"urn:xmpp:ping\"/></iq>")
                               .arg(++m_seq)
                               .arg(m_server->domain()));
    }

    static QString lines(const QString &who, const QList<WireLog::Stanza> &stanzas, const QStringList &skip)
    {
        QStringList out;
        for (const WireLog::Stanza &s : stanzas)
            if (!skip.contains(s.id))
                out << who + QStringLiteral(": ") + normalised(s.text);
        if (out.isEmpty())
            out << who + QStringLiteral(": -");
        return out.join(QLatin1Char('\n'));
    }

    // Sends one request from the till of store A and records its reply and
    // what every station received until all three streams are quiet.
    QString step(const QString &label, const QString &xml, const QString &id)
    {
        for (WireLog *l : {m_logA, m_logA2, m_logB})
            l->stanzas.clear();
        for (TestStation *st : {m_a, m_a2, m_b})
            st->clear();
        m_a->sendXml(xml);
        const QString barrier = ping(m_a);
        // No answer: the ping, sent after the request, came back a while ago.
        QElapsedTimer sincePong;
        waitUntil(
            [&] {
                if (m_logA->has(id))
                    return true;
                if (m_logA->has(barrier) && !sincePong.isValid())
                    sincePong.start();
                return sincePong.isValid() && sincePong.elapsed() > 300;
            });
        const QString p2 = ping(m_a2), pb = ping(m_b), pa = ping(m_a);
        waitUntil([&] { return m_logA2->has(p2) && m_logB->has(pb) && m_logA->has(pa); });
        waitUntil([] { return false; }, 40);

        QStringList out{QStringLiteral("-- ") + label};
        QString reply = QStringLiteral("reply: -");
        for (const WireLog::Stanza &s : m_logA->stanzas)
            if (s.id == id)
                reply = QStringLiteral("reply: ") + normalised(s.text);
        out << reply;
        out << lines(QStringLiteral("tilla"), m_logA->stanzas, {id, barrier, pa});
        out << lines(QStringLiteral("tilla2"), m_logA2->stanzas, {p2});
        out << lines(QStringLiteral("tillb"), m_logB->stanzas, {pb});
        return out.join(QLatin1Char('\n'));
    }

    void readRecorded()
    {
        QFile f(kAnswersFile);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return;
        const QString text = QString::fromUtf8(f.readAll());
        QString ns;
        QStringList block;
        const auto flush = [&] {
            if (!ns.isEmpty())
                m_recorded.insert(ns, block.join(QLatin1Char('\n')));
        };
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("== "))) {
                flush();
                ns = line.mid(3);
                block.clear();
            } else if (!line.isEmpty()) {
                block << line;
            }
        }
        flush();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_record = qEnvironmentVariableIntValue("ZV_WIRE_RECORD") == 1;
        m_server = m_stores.start(StoreTills::Plan().accounts({"storea", "storeb", "tilla", "tilla2", "tillb"}));
        if (!m_server)
            return;
        A = jid("storea");
        B = jid("storeb");
        tillA = jid("tilla");
        tillB = jid("tillb");
        QVERIFY(m_server->database().exec(
            "INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')", {A, A, B, B}));
        QVERIFY(m_server->database().exec(
            "INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT'), (?, ?, 'CONNECT'), "
            "(?, ?, 'CONNECT')",
            {A, tillA, A, jid("tilla2"), B, tillB}));
        if (!m_stores.logIn({{&m_a, "tilla"}, {&m_a2, "tilla2"}, {&m_b, "tillb"}}))
            return;
        // Presence of the later logins reaches the earlier ones: not part of any answer.
        waitUntil([] { return false; }, 200);
        m_logA = new WireLog(m_a);
        m_logA2 = new WireLog(m_a2);
        m_logB = new WireLog(m_b);
        readRecorded();
        if (!m_record)
            QVERIFY2(!m_recorded.isEmpty(), qPrintable("no recorded answers in " + kAnswersFile));
    }

    void cleanupTestCase()
    {
        if (m_record) {
            QFile f(kAnswersFile);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate));
            for (const SExtensionEntry &s : SEntityRegistry::extensionTable()) {
                const QString ns = QString::fromLatin1(s.ns);
                if (m_live.contains(ns))
                    f.write(QStringLiteral("== %1\n%2\n\n").arg(ns, m_live.value(ns)).toUtf8());
            }
        }
        m_stores.stop();
    }

    // In the order of the dispatch table, so every run builds the same rows.
    void answers_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("table");
        for (const SExtensionEntry &s : SEntityRegistry::extensionTable())
            if (s.added && *s.ns)
                QTest::newRow(s.ns) << QString::fromLatin1(s.ns) << QString::fromLatin1(s.table);
    }

    void answers()
    {
        QFETCH(QString, ns);
        QFETCH(QString, table);
        QList<Column> cols = columns(table);
        // Text columns the server reads as numbers or date-times take values
        // of that kind (any other text is refused before the write).
        static const QHash<QString, QString> meaning = {{"order_detail_tb.unit_price", "double"},
                                                       {"order_detail_tb.count", "double"},
                                                       {"order_detail_tb.created_on", "datetime"},
                                                       {"payment_tb.created_on", "datetime"}};
        for (Column &c : cols)
            c.type = meaning.value(table + QLatin1Char('.') + c.name, c.type);
        QStringList blocks;
        const auto run = [&](const QString &label, const QString &type, const QString &store,
                             const QString &rowText) {
            const QString id = QStringLiteral("wire-%1").arg(++m_seq);
            blocks << step(label, request(ns, type, id, store, rowText), id);
        };
        // A counter's or a settlement schedule's `bjid` is the store it is
        // of (a till writes none under its own name).
        const bool ofStore =
            table == QLatin1String("version_tb") || table == QLatin1String("credit_card_settle_schedule_tb");
        const QString personA = ofStore ? A : tillA, personB = ofStore ? B : tillB;
        run(QStringLiteral("set"), QStringLiteral("set"), A, row(cols, QStringLiteral("w1"), A, personA, false));
        run(QStringLiteral("get"), QStringLiteral("get"), A, row(cols, QStringLiteral("w1"), A, personA, false));
        run(QStringLiteral("set, too long"), QStringLiteral("set"), A,
            row(cols, QStringLiteral("w2"), A, personA, true));
        run(QStringLiteral("set, other store"), QStringLiteral("set"), B,
            row(cols, QStringLiteral("w3"), B, personB, false));
        const QString live = blocks.join(QLatin1Char('\n'));
        m_live.insert(ns, live);
        // Every stanza of type error, answer or copy, says why: an <error>
        // with a condition and a text.
        static const QRegularExpression stanzaStart(QStringLiteral("(?:^|\n)(?:reply|tilla|tilla2|tillb): "));
        for (const QString &stanza : live.split(stanzaStart)) {
            if (!stanza.startsWith(QLatin1String("<iq")) || !stanza.contains(QLatin1String("type=\"error\"")))
                continue;
            QVERIFY2(stanza.contains(QLatin1String("<error type=")) && stanza.contains(QLatin1String("<text ")),
                     qPrintable(QStringLiteral("error without a reason: ") + stanza.left(300)));
        }
        if (m_record)
            return;
        QVERIFY2(m_recorded.contains(ns), qPrintable("no recorded answers for " + ns));
        const QStringList want = m_recorded.value(ns).split(QLatin1Char('\n'));
        const QStringList got = live.split(QLatin1Char('\n'));
        for (int i = 0; i < qMax(want.size(), got.size()); ++i) {
            const QString w = want.value(i), g = got.value(i);
            if (w != g)
                QFAIL(qPrintable(QStringLiteral("line %1 differs\n  recorded: %2\n  live:     %3").arg(i + 1).arg(w, g)));
        }
    }
};

QTEST_MAIN(TestWire)
#include "tst_wire.moc"
