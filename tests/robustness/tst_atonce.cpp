// Every family that writes, sent at once: 6 to 8 stations of one store (and
// the stations of a second store where rows or numbers can meet: accounts,
// page grants, tables, reservations and coordinates with the same new id,
// orders, batches, vouchers, login cards and codes, the wait list) have
// their stanzas prepared, then written one after the other without going
// back to the event loop, over several rounds, since a race shows in some
// rounds and not in others. Each round checks:
// - every answer: its type and content, one winner where one must win and
//   the others refused with the error a lone request gets, exactly one
//   answer per request and none with another request's id;
// - the rows: each once, none lost, none of one store taken over by another;
// - version counters: each value answered and pushed once, increasing at
//   every station of the store;
// - the copies: each station of the store gets one copy of each announced
//   answer, the same stanza as the answer, and its last copy of a row equals
//   the stored row;
// - no answer or push carries another request's id or another sender's
//   `from`.
// A round's problems are all listed; the row fails when any round had one.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>

#include "payments/sdk/inpaygateway.h"
#include "protocol/zvclock.h"
#include "robustfixture.h"
#include "server/inbandserver.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
constexpr int kRounds = 4;       // rounds per family
constexpr int kNarrowRounds = 12; // where the window is a few statements wide
constexpr int kA = 8;            // stations of store A
constexpr int kB = 6;            // stations of store B
constexpr int kAnswerMs = 20000; // every answer of a round, at most
constexpr int kShown = 12;       // problems printed per round

const QString kStoreText = QStringLiteral("store access refused: the sender does not belong to the store");

// The built-in test gateway, counting what reaches it (from any thread).
struct CountingGateway : InPayGateway::TestGateway
{
    InPayGateway::Response exchange(const InPayGateway::Request &rq, const InPayGateway::CertificateCheck &check,
                                    const InPayGateway::StatusNote &note) override
    {
        ++count;
        return TestGateway::exchange(rq, check, note);
    }
    std::atomic<int> count{0};
};

QString bareOf(const QString &jid)
{
    return jid.section(QLatin1Char('/'), 0, 0);
}

QString nsOf(const QDomElement &iq)
{
    for (QDomElement e = iq.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() != QLatin1String("error"))
            return e.namespaceURI();
    return QString();
}

QDomElement queryOf(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("query"));
}

QList<QDomElement> itemsOf(const QDomElement &iq)
{
    return zvstanza::items(iq);
}

QString errorCondition(const QDomElement &iq)
{
    for (QDomElement e = iq.firstChildElement(QStringLiteral("error")).firstChildElement(); !e.isNull();
         e = e.nextSiblingElement())
        if (e.tagName() != QLatin1String("text"))
            return e.tagName();
    return QString();
}

QString errorText(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("error")).firstChildElement(QStringLiteral("text")).text();
}

// An element as text with its attributes in name order: two stanzas that
// differ only in the order of attributes read the same.
QString canon(const QDomElement &e)
{
    QStringList attrs;
    const QDomNamedNodeMap map = e.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const QDomAttr a = map.item(i).toAttr();
        if (a.name() == QLatin1String("xmlns"))
            continue;
        attrs << a.name() + QStringLiteral("=\"") + a.value() + QLatin1Char('"');
    }
    attrs.sort();
    QString out = QLatin1Char('<') + e.tagName() + QLatin1Char(' ') + attrs.join(QLatin1Char(' ')) + QLatin1Char('>');
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        out += canon(c);
    return out + QStringLiteral("</>");
}

QString shortText(const QDomElement &e)
{
    QString t = TestStation::toText(e);
    if (t.size() > 400)
        t = t.left(400) + QStringLiteral("...");
    return t;
}

// A stored value and a value on the wire are the same: numbers by value,
// NULL as empty, date-times in the wire's form.
bool sameValue(const QString &wire, const QVariant &stored)
{
    if (stored.isNull())
        return wire.isEmpty();
    if (stored.type() == QVariant::DateTime)
        return stored.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) == wire;
    bool a = false, b = false;
    const double x = wire.toDouble(&a);
    const double y = stored.toString().toDouble(&b);
    if (a && b)
        return qAbs(x - y) < 1e-6;
    return wire == stored.toString();
}

QMap<QString, int> versionMapOf(const QDomElement &iq)
{
    QMap<QString, int> out;
    const QJsonObject o = QJsonDocument::fromJson(queryOf(iq).attribute(QStringLiteral("version")).toUtf8()).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), it.value().toInt());
    return out;
}
} // namespace

class TestAtOnce : public QObject
{
    Q_OBJECT

    struct Req
    {
        int st = 0;     // station index
        QString id;
        QString ns;
        QString xml;
        QString tag;    // what the family sent it for
        QString key;    // the row it writes
        QDomElement answer;
    };

    struct Round
    {
        QList<Req> reqs;
        QHash<QString, int> byId;
        QVector<QList<QDomElement>> got; // per station, in arrival order: answers, copies, pushes
        QVector<int> accounted;          // per station: stanzas a check has matched
        QStringList problems;
    };

    static QtMessageHandler s_previous;
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_dir;
    QList<TestStation *> m_st; // kA of store A, then kB of store B
    QString A, B;
    CountingGateway m_gateway;
    QString m_family;
    int m_round = 0;
    int m_serial = 0;

    TestDatabase &db() { return m_server->database(); }
    QString storeOf(int i) const { return i < kA ? A : B; }
    QList<int> stationsOf(const QString &store) const
    {
        QList<int> out;
        for (int i = 0; i < m_st.size(); ++i)
            if (storeOf(i) == store)
                out << i;
        return out;
    }
    QList<int> all() const { return stationsOf(A) + stationsOf(B); }
    QString bare(int i) const { return m_st.at(i)->bareJid(); }
    QString full(int i) const { return m_st.at(i)->fullJid(); }
    QString name(int i) const { return bare(i).section(QLatin1Char('@'), 0, 0); }
    // A text unique to this family, round and salt.
    QString u(const QString &salt) const { return QStringLiteral("%1-r%2-%3").arg(m_family).arg(m_round).arg(salt); }

    void bad(Round &r, const QString &what) { r.problems << what; }

    Req &add(Round &r, int st, const QString &ns, const QString &queryAttrs, const QString &items,
             const QString &tag = QString(), const QString &key = QString())
    {
        Req q;
        q.st = st;
        q.id = QStringLiteral("%1-r%2-%3-%4").arg(m_family).arg(m_round).arg(name(st)).arg(++m_serial);
        q.ns = ns;
        q.tag = tag;
        q.key = key;
        q.xml = QStringLiteral("<iq type='set' id='%1'><query xmlns='%2'%3>%4</query></iq>")
                    .arg(q.id, ns, queryAttrs.isEmpty() ? QString() : QLatin1Char(' ') + queryAttrs, items);
        r.byId.insert(q.id, r.reqs.size());
        r.reqs << q;
        return r.reqs.last();
    }

    QList<Req *> tagged(Round &r, const QString &tag)
    {
        QList<Req *> out;
        for (Req &q : r.reqs)
            if (q.tag == tag)
                out << &q;
        return out;
    }

    // Prepared first, then every station's stanzas in one write each, all
    // written without going back to the event loop; then every answer, and
    // a pong on every stream: what the server wrote to a station before the
    // last answer has arrived ahead of its pong.
    void fire(Round &r)
    {
        r.got = QVector<QList<QDomElement>>(m_st.size());
        r.accounted = QVector<int>(m_st.size(), 0);
        for (TestStation *s : qAsConst(m_st))
            s->takeAll();
        QVector<QByteArray> bytes(m_st.size());
        for (const Req &q : qAsConst(r.reqs))
            bytes[q.st] += q.xml.toUtf8();
        // The stores' stations take turns, so neither store is always first.
        QList<int> order;
        for (int k = 0; k < qMax(kA, kB); ++k) {
            if (k < kA)
                order << k;
            if (k < kB)
                order << kA + k;
        }
        if (m_round % 2 == 0)
            std::reverse(order.begin(), order.end());
        for (int i : qAsConst(order))
            if (!bytes.at(i).isEmpty() && !sendRaw(m_st.at(i), bytes.at(i)))
                bad(r, QStringLiteral("%1: its stanzas could not be written").arg(name(i)));
        auto drain = [&] {
            for (int i = 0; i < m_st.size(); ++i)
                r.got[i] << m_st.at(i)->takeAll();
        };
        auto answered = [&] {
            for (const Req &q : qAsConst(r.reqs)) {
                bool found = false;
                for (const QDomElement &e : qAsConst(r.got[q.st]))
                    if (e.attribute(QStringLiteral("id")) == q.id && e.attribute(QStringLiteral("to")) == full(q.st)) {
                        found = true;
                        break;
                    }
                if (!found)
                    return false;
            }
            return true;
        };
        waitUntil([&] {
            drain();
            return answered();
        }, kAnswerMs);
        drain();
        // The pongs.
        QStringList pings;
        for (int i = 0; i < m_st.size(); ++i)
            pings << m_st.at(i)->sendXml(
                QStringLiteral("<iq type='get' id='ping-%1-%2'><ping xmlns='urn:xmpp:ping'/></iq>").arg(u(name(i))).arg(++m_serial));
        for (int i = 0; i < m_st.size(); ++i)
            if (m_st.at(i)->waitReply(pings.at(i), 10000).isNull())
                bad(r, QStringLiteral("%1: no pong").arg(name(i)));
        // A request's copies and version pushes are written with its answer
        // (all of them are in by now), so the pong comes after them.
        waitUntil([] { return false; }, 50);
        drain();

        // Answers: exactly one per request, to its own station.
        for (Req &q : r.reqs) {
            int n = 0;
            for (const QDomElement &e : qAsConst(r.got[q.st]))
                if (e.attribute(QStringLiteral("id")) == q.id && e.attribute(QStringLiteral("to")) == full(q.st)) {
                    if (++n == 1)
                        q.answer = e;
                }
            if (n == 0)
                bad(r, QStringLiteral("%1: request %2 not answered within %3 ms").arg(name(q.st), q.id).arg(kAnswerMs));
            else if (n > 1)
                bad(r, QStringLiteral("%1: request %2 answered %3 times").arg(name(q.st), q.id).arg(n));
            else if (!q.answer.attribute(QStringLiteral("from")).isEmpty()
                     && bareOf(q.answer.attribute(QStringLiteral("from"))) != bare(q.st))
                bad(r, QStringLiteral("%1: answer of %2 comes from %3").arg(name(q.st), q.id, q.answer.attribute("from")));
            if (n >= 1)
                ++r.accounted[q.st];
        }
        // Nothing with an id no request of the round has, nothing from
        // another sender than the one whose request it carries, and no
        // answer of another station's request.
        for (int i = 0; i < m_st.size(); ++i) {
            for (const QDomElement &e : qAsConst(r.got[i])) {
                const QString id = e.attribute(QStringLiteral("id"));
                if (id.startsWith(QLatin1String("ping-")) || e.tagName() != QLatin1String("iq")) {
                    ++r.accounted[i];
                    continue;
                }
                if (id.startsWith(QLatin1String("zv-")))
                    continue; // version pushes: checked with their counters
                if (!r.byId.contains(id)) {
                    bad(r, QStringLiteral("%1 received an id no request of the round carries: %2").arg(name(i), shortText(e)));
                    continue;
                }
                const Req &q = r.reqs.at(r.byId.value(id));
                const QString to = e.attribute(QStringLiteral("to"));
                if (to != full(i) && to != bare(i))
                    bad(r, QStringLiteral("%1 received a stanza addressed to %2: %3").arg(name(i), to, shortText(e)));
                if (to == full(i) && q.st != i)
                    bad(r, QStringLiteral("%1 was answered under %2, a request of %3: %4")
                               .arg(name(i), id, name(q.st), shortText(e)));
                const QString from = e.attribute(QStringLiteral("from"));
                if (!from.isEmpty() && bareOf(from) != bare(q.st))
                    bad(r, QStringLiteral("%1 received %2 (a request of %3) from %4").arg(name(i), id, name(q.st), from));
            }
        }
    }

    // Every request's copy in `ns`: exactly one at each station `to` names,
    // none elsewhere; `same` asks it to be the answer itself (its type, and
    // its query), but for the rows of a request `stored` says stored
    // nothing: its copy carries the query without them. A copy names its
    // writer (the requester's full JID) or no one; the answer, to a request
    // sent without `to`, carries no `from`; a copy is never an error.
    void expectCopies(Round &r, const QString &ns, const std::function<QList<int>(const Req &)> &to, bool same = true,
                      const QList<Req *> &only = {}, const std::function<bool(const Req &)> &stored = nullptr)
    {
        QList<Req *> reqs = only;
        if (reqs.isEmpty())
            for (Req &q : r.reqs)
                reqs << &q;
        for (const Req *q : qAsConst(reqs)) {
            const QList<int> want = to(*q);
            for (int j = 0; j < m_st.size(); ++j) {
                QList<QDomElement> copies;
                for (const QDomElement &e : qAsConst(r.got[j]))
                    if (e.attribute(QStringLiteral("id")) == q->id && e.attribute(QStringLiteral("to")) == bare(j)
                        && nsOf(e) == ns)
                        copies << e;
                r.accounted[j] += copies.size();
                const int expected = want.contains(j) ? 1 : 0;
                if (copies.size() != expected) {
                    bad(r, QStringLiteral("%1 received %2 copies in %3 of %4 (of %5), expected %6")
                               .arg(name(j)).arg(copies.size()).arg(ns, q->id, name(q->st)).arg(expected));
                    continue;
                }
                if (!same || copies.isEmpty() || q->answer.isNull())
                    continue;
                const QDomElement c = copies.first();
                QDomElement query = queryOf(q->answer);
                if (stored && !stored(*q))
                    query = query.cloneNode(false).toElement();
                const QString answerType = q->answer.attribute(QStringLiteral("type"));
                const QString copyType = c.attribute(QStringLiteral("type"));
                const QString copyFrom = c.attribute(QStringLiteral("from"));
                if ((answerType == QLatin1String("error") ? copyType == answerType : copyType != answerType)
                    || (!copyFrom.isEmpty() && copyFrom != full(q->st)) || q->answer.hasAttribute(QStringLiteral("from"))
                    || canon(queryOf(c)) != canon(query))
                    bad(r, QStringLiteral("%1: copy of %2 differs from its answer: copy %3, answer %4")
                               .arg(name(j), q->id, shortText(c), shortText(q->answer)));
            }
        }
    }

    // What a station received that no check matched.
    void nothingElse(Round &r)
    {
        for (int i = 0; i < m_st.size(); ++i) {
            int other = 0;
            for (const QDomElement &e : qAsConst(r.got[i]))
                if (!e.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-")))
                    ++other;
            if (other != r.accounted.at(i)) {
                QStringList texts;
                for (const QDomElement &e : qAsConst(r.got[i]))
                    if (!e.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-")))
                        texts << e.attribute(QStringLiteral("id")) + QLatin1Char(':') + nsOf(e) + QLatin1Char(':')
                                     + e.attribute(QStringLiteral("type"));
                bad(r, QStringLiteral("%1 received %2 stanzas, %3 of them expected: %4")
                           .arg(name(i)).arg(other).arg(r.accounted.at(i)).arg(texts.join(QStringLiteral(", ")).left(600)));
            }
        }
    }

    // The answer is of `type`; an error with `condition` and a text that
    // starts with `text`.
    bool expectAnswer(Round &r, const Req &q, const QString &type, const QString &condition = QString(),
                      const QString &text = QString())
    {
        if (q.answer.isNull())
            return false;
        const QString got = q.answer.attribute(QStringLiteral("type"));
        if (got != type) {
            bad(r, QStringLiteral("%1: %2 answered %3, expected %4: %5").arg(name(q.st), q.id, got, type, shortText(q.answer)));
            return false;
        }
        if (type == QLatin1String("error")
            && (errorCondition(q.answer) != condition || !errorText(q.answer).startsWith(text))) {
            bad(r, QStringLiteral("%1: %2 refused with %3 \"%4\", expected %5 \"%6\"")
                       .arg(name(q.st), q.id, errorCondition(q.answer), errorText(q.answer), condition, text));
            return false;
        }
        return true;
    }

    bool accepted(const Req &q) const
    {
        const QString t = q.answer.attribute(QStringLiteral("type"));
        return !q.answer.isNull() && (t == QLatin1String("result") || t == QLatin1String("set"));
    }

    // The counter of a version path, -1 when it has none.
    int counter(const QString &store, const QString &path)
    {
        const QVariant v = db().scalar(QStringLiteral("SELECT version FROM version_tb WHERE bjid=? AND table_name=?"),
                                       {store, path});
        return v.isValid() && !v.isNull() ? v.toInt() : -1;
    }

    // A path raised `raises` times during the round from `before`: the
    // answers carry each new value once (`answered`), and every station of
    // the store was pushed each value once, in increasing order, with the
    // store's total increasing too.
    void expectRaises(Round &r, const QString &store, const QString &path, int before, int raises,
                      QList<int> answered)
    {
        const int after = counter(store, path);
        if (after != before + raises)
            bad(r, QStringLiteral("%1 stands at %2 after %3 raises from %4").arg(path).arg(after).arg(raises).arg(before));
        QList<int> want;
        for (int v = before + 1; v <= before + raises; ++v)
            want << v;
        std::sort(answered.begin(), answered.end());
        const QString expected = raises == 0 ? QStringLiteral("none")
                                             : QStringLiteral("%1..%2 once each").arg(before + 1).arg(before + raises);
        if (!answered.isEmpty() && answered != want) {
            QStringList a;
            for (int v : qAsConst(answered))
                a << QString::number(v);
            bad(r, QStringLiteral("answers carry %1 values %2, expected %3").arg(path, a.join(QLatin1Char(',')), expected));
        }
        for (int j : stationsOf(store)) {
            QList<int> seen;
            for (const QDomElement &e : qAsConst(r.got[j])) {
                if (!e.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-")))
                    continue;
                for (const QDomElement &it : itemsOf(e))
                    if (it.attribute(QStringLiteral("table_name")) == path)
                        seen << it.attribute(QStringLiteral("version")).toInt();
            }
            QList<int> sorted = seen;
            std::sort(sorted.begin(), sorted.end());
            if (sorted != want || seen != sorted) {
                QStringList s;
                for (int v : qAsConst(seen))
                    s << QString::number(v);
                bad(r, QStringLiteral("%1 was pushed %2 as %3, expected %4, increasing")
                           .arg(name(j), path, s.join(QLatin1Char(',')), expected));
            }
        }
    }

    // Version pushes: only of the station's own store, the store's total
    // increasing in the order they arrive.
    void versionPushesInOrder(Round &r)
    {
        for (int j = 0; j < m_st.size(); ++j) {
            int last = -2;
            for (const QDomElement &e : qAsConst(r.got[j])) {
                if (!e.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-")))
                    continue;
                const QString store = queryOf(e).attribute(QStringLiteral("store"));
                if (store != storeOf(j))
                    bad(r, QStringLiteral("%1 was pushed a counter of %2").arg(name(j), store));
                const int total = queryOf(e).attribute(QStringLiteral("version")).toInt();
                if (total <= last)
                    bad(r, QStringLiteral("%1 was pushed the total %2 after %3").arg(name(j)).arg(total).arg(last));
                last = total;
            }
        }
    }

    // The last copy a station received (in `ns`) of the row whose `keyAttr`
    // is `key`: a null element when it received none.
    QDomElement lastCopy(Round &r, int j, const QString &ns, const QString &keyAttr, const QString &key)
    {
        QDomElement last;
        for (const QDomElement &e : qAsConst(r.got[j])) {
            if (e.attribute(QStringLiteral("to")) != bare(j) || nsOf(e) != ns
                || e.attribute(QStringLiteral("id")).startsWith(QLatin1String("zv-")))
                continue;
            for (const QDomElement &it : itemsOf(e))
                if (it.attribute(keyAttr) == key)
                    last = it;
        }
        return last;
    }

    // Every station in `stations` holds as its last copy of the row what is
    // stored: `attrs` maps wire attribute to column.
    void lastCopiesAreStored(Round &r, const QList<int> &stations, const QString &ns, const QString &keyAttr,
                             const QString &key, const QVariantMap &stored, const QMap<QString, QString> &attrs)
    {
        if (stored.isEmpty()) {
            bad(r, QStringLiteral("row %1 is not stored").arg(key));
            return;
        }
        for (int j : stations) {
            const QDomElement last = lastCopy(r, j, ns, keyAttr, key);
            if (last.isNull()) {
                bad(r, QStringLiteral("%1 received no copy of %2").arg(name(j), key));
                continue;
            }
            for (auto it = attrs.cbegin(); it != attrs.cend(); ++it)
                if (!sameValue(last.attribute(it.key()), stored.value(it.value())))
                    bad(r, QStringLiteral("%1: last copy of %2 has %3=\"%4\", stored %5=\"%6\"")
                               .arg(name(j), key, it.key(), last.attribute(it.key()), it.value(),
                                    stored.value(it.value()).toString()));
        }
    }

    QVariantMap row(const QString &sql, const QVariantList &binds)
    {
        return db().rows(sql, binds).value(0);
    }

    // One winner among requests that reach one row from two stores: the
    // stored row's store wins; all of the other store's requests are
    // refused as a lone one is, all of the winner's go through.
    // `ownRow`: a refusal answers the refused row as its sender sent it (a
    // record of a person: that row's error), never the winner's.
    QString storeWinner(Round &r, const QList<Req *> &reqs, const QString &storedStore, const QString &condition,
                        const QString &text, bool ownRow = false)
    {
        if (storedStore != A && storedStore != B) {
            bad(r, QStringLiteral("the row is stored under \"%1\"").arg(storedStore));
            return QString();
        }
        for (const Req *q : reqs) {
            if (storeOf(q->st) == storedStore)
                expectAnswer(r, *q, q->ns == QLatin1String("urn:xmpp:zvorder") ? QStringLiteral("set") : QStringLiteral("result"));
            else if (expectAnswer(r, *q, QStringLiteral("error"), condition, text)
                     && (ownRow ? itemsOf(q->answer).size() != 1
                                      || itemsOf(q->answer).first().attribute(QStringLiteral("bjid")) != bare(q->st)
                                : !itemsOf(q->answer).isEmpty()))
                bad(r, QStringLiteral("%1: refusal %2 carries rows: %3").arg(name(q->st), q->id, shortText(q->answer)));
        }
        return storedStore;
    }

    QList<int> copiesToStore(const Req &q) const { return accepted(q) ? stationsOf(storeOf(q.st)) : QList<int>(); }

    // ------------------------------------------------------------ families

    void orders(Round &r)
    {
        const QString shared = u("shared");
        for (int i : all())
            add(r, i, "urn:xmpp:zvorder", QStringLiteral("store='%1'").arg(storeOf(i)),
                QStringLiteral("<item store='%1' order_id='%2' status='st-%3' cashier='c-%3'/>").arg(storeOf(i), shared, name(i)),
                "shared", shared);
        for (int i : all())
            add(r, i, "urn:xmpp:zvorder", QStringLiteral("store='%1'").arg(storeOf(i)),
                QStringLiteral("<item store='%1' order_id='%2' status='OPEN' daily_sequence='-1' price_with_tax='4.5'/>")
                    .arg(storeOf(i), u(name(i))),
                "own", u(name(i)));
        fire(r);
        const QVariantMap stored = row("SELECT * FROM order_tb WHERE order_id=?", {shared});
        const QString winner = storeWinner(r, tagged(r, "shared"), stored.value("store").toString(), "forbidden", kStoreText);
        QSet<QString> sequences;
        QMap<QString, QList<int>> dailies;
        for (const Req &q : qAsConst(r.reqs)) {
            if (!accepted(q))
                continue;
            const QDomElement it = itemsOf(q.answer).value(0);
            if (it.attribute("order_id") != q.key || it.attribute("store") != storeOf(q.st))
                bad(r, QStringLiteral("%1: answer of %2 carries %3").arg(name(q.st), q.id, shortText(q.answer)));
            // Every write without a running number takes a new one.
            const QString seq = it.attribute("sequence");
            if (seq.isEmpty() || sequences.contains(seq))
                bad(r, QStringLiteral("%1: running number \"%2\" of %3 answered twice").arg(name(q.st), seq, q.id));
            sequences << seq;
            if (q.tag == QLatin1String("own"))
                dailies[storeOf(q.st)] << it.attribute("daily_sequence").toInt();
            if (q.tag == QLatin1String("own")) {
                const QVariantMap own = row("SELECT * FROM order_tb WHERE order_id=?", {q.key});
                if (own.value("sequence").toString() != seq
                    || own.value("daily_sequence").toString() != it.attribute("daily_sequence")
                    || own.value("store").toString() != storeOf(q.st))
                    bad(r, QStringLiteral("order %1 stored as %2/%3/%4, answered %5/%6")
                               .arg(q.key, own.value("store").toString(), own.value("sequence").toString(),
                                    own.value("daily_sequence").toString(), seq, it.attribute("daily_sequence")));
            }
        }
        for (auto it = dailies.begin(); it != dailies.end(); ++it) {
            QList<int> d = it.value();
            std::sort(d.begin(), d.end());
            for (int k = 1; k < d.size(); ++k)
                if (d.at(k) != d.at(k - 1) + 1) {
                    QStringList s;
                    for (int v : qAsConst(d))
                        s << QString::number(v);
                    bad(r, QStringLiteral("daily numbers of %1: %2, expected one run without gaps or twins")
                               .arg(it.key(), s.join(QLatin1Char(','))));
                    break;
                }
        }
        expectCopies(r, "urn:xmpp:zvorder", [&](const Req &q) { return copiesToStore(q); });
        if (!winner.isEmpty())
            lastCopiesAreStored(r, stationsOf(winner), "urn:xmpp:zvorder", "order_id", shared, stored,
                                {{"status", "status"}, {"cashier", "cashier"}, {"sequence", "sequence"}, {"store", "store"}});
        for (const Req *q : tagged(r, "own"))
            lastCopiesAreStored(r, stationsOf(storeOf(q->st)), "urn:xmpp:zvorder", "order_id", q->key,
                                row("SELECT * FROM order_tb WHERE order_id=?", {q->key}),
                                {{"sequence", "sequence"}, {"daily_sequence", "daily_sequence"}, {"status", "status"}});
        if (db().count("order_tb", "order_id=?", {shared}) != 1)
            bad(r, QStringLiteral("order %1 stored %2 times").arg(shared).arg(db().count("order_tb", "order_id=?", {shared})));
    }

    void orderLines(Round &r)
    {
        const QString order = u("order");
        const QString shared = u("line");
        db().exec("INSERT INTO order_tb (order_id, store, status, open) VALUES (?, ?, 'OPEN', 1)", {order, A});
        for (int i : stationsOf(A)) {
            add(r, i, "urn:xmpp:zvorderdetails", QStringLiteral("store='%1'").arg(A),
                QStringLiteral("<item id='%1' order_id='%2' store='%3' name='shared' count='%4' status='st-%5'/>")
                    .arg(shared, order, A).arg(i + 1).arg(name(i)),
                "shared", shared);
            add(r, i, "urn:xmpp:zvorderdetails", QStringLiteral("store='%1'").arg(A),
                QStringLiteral("<item id='%1' order_id='%2' store='%3' name='own' count='1'/>").arg(u(name(i)), order, A),
                "own", u(name(i)));
        }
        fire(r);
        for (const Req &q : qAsConst(r.reqs))
            if (expectAnswer(r, q, "result") && zvstanza::itemValues(q.answer, "id") != QStringList{q.key})
                bad(r, QStringLiteral("%1: answer of %2 carries %3").arg(name(q.st), q.id, shortText(q.answer)));
        expectCopies(r, "urn:xmpp:zvorderdetails", [&](const Req &q) { return copiesToStore(q); });
        // The re-announcement names the order, once per request, at every station.
        expectCopies(r, "urn:xmpp:zvorder", [&](const Req &q) { return copiesToStore(q); }, false);
        for (int j : stationsOf(A))
            for (const QDomElement &e : qAsConst(r.got[j]))
                if (nsOf(e) == QLatin1String("urn:xmpp:zvorder")
                    && zvstanza::itemValues(e, "order_id") != QStringList{order})
                    bad(r, QStringLiteral("%1: re-announcement names %2").arg(name(j), shortText(e)));
        const int lines = db().count("order_detail_tb", "order_id=?", {order});
        if (lines != kA + 1)
            bad(r, QStringLiteral("%1 lines stored for order %2, expected %3").arg(lines).arg(order).arg(kA + 1));
        lastCopiesAreStored(r, stationsOf(A), "urn:xmpp:zvorderdetails", "id", shared,
                            row("SELECT * FROM order_detail_tb WHERE id=?", {shared}),
                            {{"count", "count"}, {"status", "status"}});
    }

    void payments(Round &r)
    {
        const QString id = u("pay");
        for (int i : stationsOf(A))
            add(r, i, "urn:xmpp:zvpayment", QStringLiteral("store='%1'").arg(A),
                QStringLiteral("<item store='%1' id='%2' use_gateway='1' gateway_action='SALE' card_number='%3' month='12' "
                               "year='2030' cvv2='4827' total='25.5' order_id='%4' status='NEW'/>")
                    .arg(A, id, QString::fromLatin1(InPayGateway::TestCards::kVisaApproved), u("order")),
                "sale", id);
        m_gateway.count = 0;
        fire(r);
        if (m_gateway.count != 1)
            bad(r, QStringLiteral("the gateway was asked %1 times to charge payment %2, expected once").arg(m_gateway.count.load()).arg(id));
        QSet<QString> transactions;
        for (const Req &q : qAsConst(r.reqs)) {
            if (!expectAnswer(r, q, "result"))
                continue;
            const QDomElement it = itemsOf(q.answer).value(0);
            transactions << it.attribute("transaction_id");
            if (it.attribute("id") != id || it.attribute("status") != QLatin1String("APPROVED"))
                bad(r, QStringLiteral("%1: answer of %2 carries %3").arg(name(q.st), q.id, shortText(q.answer)));
        }
        if (transactions.size() != 1)
            bad(r, QStringLiteral("payment %1 answered with %2 transactions: %3")
                       .arg(id).arg(transactions.size()).arg(QStringList(transactions.values()).join(QLatin1Char(','))));
        const int cards = db().count("credit_card_tb", "payment_id=? AND action='SALE'", {id});
        if (cards != 1)
            bad(r, QStringLiteral("payment %1 has %2 card rows of its sale, expected 1").arg(id).arg(cards));
        if (db().count("payment_tb", "id=?", {id}) != 1)
            bad(r, QStringLiteral("payment %1 stored %2 times").arg(id).arg(db().count("payment_tb", "id=?", {id})));
        // Only the sale that was charged is announced: one copy at each station.
        for (int j : all()) {
            int copies = 0;
            for (const QDomElement &e : qAsConst(r.got[j]))
                if (nsOf(e) == QLatin1String("urn:xmpp:zvpayment") && e.attribute("to") == bare(j)) {
                    ++copies;
                    const QString text = TestStation::toText(e);
                    if (text.contains(QLatin1String("card_number")) || text.contains(QLatin1String("cvv2")))
                        bad(r, QStringLiteral("%1: copy carries card data: %2").arg(name(j), shortText(e)));
                }
            r.accounted[j] += copies;
            const int expected = storeOf(j) == A ? 1 : 0;
            if (copies != expected)
                bad(r, QStringLiteral("%1 received %2 copies of payment %3, expected %4").arg(name(j)).arg(copies).arg(id).arg(expected));
        }
        lastCopiesAreStored(r, stationsOf(A), "urn:xmpp:zvpayment", "id", id, row("SELECT * FROM payment_tb WHERE id=?", {id}),
                            {{"status", "status"}, {"transaction_id", "transaction_id"}, {"total", "total"}});
    }

    void vouchers(Round &r)
    {
        const QString code = u("code").toUpper();
        for (int i : all())
            add(r, i, "urn:xmpp:zvvoucher", QStringLiteral("store='%1'").arg(storeOf(i)),
                QStringLiteral("<item code='%1' store='%2' amount='%3' name='%4' status='ACTIVE'/>")
                    .arg(code, storeOf(i)).arg(i + 1).arg(name(i)),
                "new", code);
        fire(r);
        for (const QString &store : {A, B}) {
            const QList<QVariantMap> rows = db().rows("SELECT * FROM voucher_tb WHERE code=? AND store=?", {code, store});
            if (rows.size() != 1)
                bad(r, QStringLiteral("voucher code %1 stored %2 times in %3").arg(code).arg(rows.size()).arg(store));
            int winners = 0;
            for (const Req &q : qAsConst(r.reqs)) {
                if (storeOf(q.st) != store || q.answer.isNull())
                    continue;
                if (accepted(q)) {
                    ++winners;
                    const QDomElement it = itemsOf(q.answer).value(0);
                    if (!rows.isEmpty()
                        && (it.attribute("id") != rows.first().value("id").toString() || it.attribute("name") != rows.first().value("name").toString()))
                        bad(r, QStringLiteral("%1: voucher %2 answered as %3, stored id %4 name %5")
                                   .arg(name(q.st), code, shortText(q.answer), rows.first().value("id").toString(),
                                        rows.first().value("name").toString()));
                } else {
                    expectAnswer(r, q, "error", "not-acceptable", QStringLiteral("voucher code taken: ") + code);
                }
            }
            if (winners != 1)
                bad(r, QStringLiteral("%1 stations of %2 were told their voucher %3 was stored, expected 1").arg(winners).arg(store, code));
        }
        expectCopies(r, "urn:xmpp:zvvoucher", [](const Req &) { return QList<int>(); });
    }

    void batches(Round &r)
    {
        const int number = 900000 + 1000 * m_round + (m_family.size() % 7);
        for (int i : all()) {
            add(r, i, "urn:xmpp:zvbatch", QStringLiteral("store='%1' version=''").arg(storeOf(i)),
                QStringLiteral("<item store='%1' kind='CC' sequence='%2' status='OPEN' bjid='%3'/>")
                    .arg(storeOf(i)).arg(number).arg(bare(i)),
                "numbered", QString::number(number));
            add(r, i, "urn:xmpp:zvbatch", QStringLiteral("store='%1' version=''").arg(storeOf(i)),
                QStringLiteral("<item store='%1' kind='CC' status='OPEN' bjid='%2' ext_info='%3'/>").arg(storeOf(i), bare(i), u(name(i))),
                "next", u(name(i)));
        }
        fire(r);
        const QVariantMap stored = row("SELECT * FROM batch_tb WHERE sequence=?", {number});
        int winners = 0;
        for (const Req *q : tagged(r, "numbered")) {
            if (accepted(*q)) {
                ++winners;
                const QDomElement it = itemsOf(q->answer).value(0);
                if (it.attribute("id") != stored.value("id").toString() || storeOf(q->st) != stored.value("store").toString())
                    bad(r, QStringLiteral("%1: batch %2 answered as %3 of %4, stored as %5 of %6")
                               .arg(name(q->st)).arg(number).arg(it.attribute("id"), storeOf(q->st), stored.value("id").toString(),
                                                                 stored.value("store").toString()));
            } else if (storeOf(q->st) != stored.value("store").toString() && q->answer.attribute("type") == "error"
                       && errorCondition(q->answer) == "forbidden") {
                // Another store's station whose request came after the
                // winner's check but before its write: its row would land on
                // the winner's, and it is refused as any write to another
                // store's row is. Nothing stored, nothing copied.
                if (!itemsOf(q->answer).isEmpty())
                    bad(r, QStringLiteral("%1: refusal %2 carries rows").arg(name(q->st), q->id));
            } else if (expectAnswer(r, *q, "error", "conflict", "running number taken") && !itemsOf(q->answer).isEmpty()) {
                bad(r, QStringLiteral("%1: refusal %2 carries rows").arg(name(q->st), q->id));
            }
        }
        if (winners != 1)
            bad(r, QStringLiteral("%1 stations were told they stored batch %2, expected 1").arg(winners).arg(number));
        QSet<QString> numbers;
        for (const Req *q : tagged(r, "next")) {
            if (!expectAnswer(r, *q, "result"))
                continue;
            const QString seq = zvstanza::itemValues(q->answer, "sequence").value(0);
            if (seq.isEmpty() || numbers.contains(seq))
                bad(r, QStringLiteral("%1: batch number \"%2\" answered twice").arg(name(q->st), seq));
            numbers << seq;
            const QVariantMap own = row("SELECT * FROM batch_tb WHERE ext_info=?", {q->key});
            if (own.value("sequence").toString() != seq || own.value("store").toString() != storeOf(q->st))
                bad(r, QStringLiteral("batch %1 stored as %2 of %3, answered %4").arg(q->key, own.value("sequence").toString(),
                                                                                   own.value("store").toString(), seq));
        }
        expectCopies(r, "urn:xmpp:zvbatch", [&](const Req &q) { return copiesToStore(q); });
        if (!stored.isEmpty() && (stored.value("store").toString() == A || stored.value("store").toString() == B))
            lastCopiesAreStored(r, stationsOf(stored.value("store").toString()), "urn:xmpp:zvbatch", "sequence",
                                QString::number(number), stored, {{"id", "id"}, {"store", "store"}, {"bjid", "bjid"}});
    }

    void globalBalances(Round &r)
    {
        // The store's first sales through the operator's account.
        db().exec("DELETE FROM global_balance_tb WHERE bjid=?", {B});
        for (int i : stationsOf(B))
            add(r, i, "urn:xmpp:zvpayment", QStringLiteral("store='%1'").arg(B),
                QStringLiteral("<item store='%1' id='%2' use_gateway='1' gateway_action='SALE' card_number='%3' month='12' "
                               "year='2030' cvv2='4827' total='10.5' order_id='%2' status='NEW'/>")
                    .arg(B, u(name(i)), QString::fromLatin1(InPayGateway::TestCards::kVisaApproved)),
                "sale", u(name(i)));
        fire(r);
        for (const Req &q : qAsConst(r.reqs)) {
            if (!expectAnswer(r, q, "result"))
                continue;
            const QDomElement it = itemsOf(q.answer).value(0);
            if (it.attribute("status") != QLatin1String("APPROVED") || it.attribute("gateway_kind") != QLatin1String("GLOBAL"))
                bad(r, QStringLiteral("%1: sale %2 answered %3").arg(name(q.st), q.id, shortText(q.answer)));
        }
        const QList<QVariantMap> balances = db().rows("SELECT * FROM global_balance_tb WHERE bjid=?", {B});
        double sum = 0;
        for (const QVariantMap &b : balances)
            sum += b.value("balance").toDouble();
        if (balances.size() != 1 || qAbs(sum - 10.5 * kB) > 1e-6
            || qAbs(balances.value(0).value("accumulated").toDouble() - 10.5 * kB) > 1e-6)
            bad(r, QStringLiteral("%1 balance rows for %2 holding %3 in all (accumulated %4), expected one row of %5")
                       .arg(balances.size()).arg(B).arg(sum).arg(balances.value(0).value("accumulated").toDouble()).arg(10.5 * kB));
        const int global = db().count("global_payment_tb", "payment_id LIKE ?", {u("%")});
        if (global != kB)
            bad(r, QStringLiteral("%1 global payment rows, expected %2").arg(global).arg(kB));
        expectCopies(r, "urn:xmpp:zvpayment", [&](const Req &q) { return copiesToStore(q); });
    }

    void loginTokens(Round &r, bool codes)
    {
        const QString ns = codes ? QStringLiteral("urn:xmpp:zvusercode") : QStringLiteral("urn:xmpp:zvusercard");
        const QString attr = codes ? QStringLiteral("code_number") : QStringLiteral("card_number");
        const QString table = codes ? QStringLiteral("user_code_tb") : QStringLiteral("user_card_tb");
        const QString path = codes ? QStringLiteral("/usercode_tb") : QStringLiteral("/usercard_tb");
        QMap<QString, int> before;
        for (const QString &s : {A, B})
            before.insert(s, counter(s, s + path));
        for (int i : all()) {
            const QString number = u(storeOf(i).left(6));
            add(r, i, ns, QStringLiteral("store='%1' version='0'").arg(storeOf(i)),
                QStringLiteral("<item bjid='%1' store='%2' %3='%4' status='1'/>").arg(bare(i), storeOf(i), attr, number),
                "token", number);
        }
        fire(r);
        for (const QString &s : {A, B}) {
            const QString number = u(s.left(6));
            const QList<QVariantMap> rows =
                db().rows(QStringLiteral("SELECT user_gid FROM %1 WHERE %2=? AND store=?").arg(table, attr), {number, s});
            if (rows.size() != 1)
                bad(r, QStringLiteral("%1 %2 held by %3 accounts of %4, expected 1").arg(attr, number).arg(rows.size()).arg(s));
            int winners = 0;
            QList<int> answered;
            for (const Req &q : qAsConst(r.reqs)) {
                if (storeOf(q.st) != s || q.answer.isNull())
                    continue;
                answered << queryOf(q.answer).attribute("version").toInt();
                if (accepted(q)) {
                    ++winners;
                    if (!rows.isEmpty() && rows.first().value("user_gid").toString() != bare(q.st))
                        bad(r, QStringLiteral("%1 was told %2 is its own, stored for %3")
                                   .arg(name(q.st), number, rows.first().value("user_gid").toString()));
                    if (itemsOf(q.answer).value(0).hasAttribute(attr))
                        bad(r, QStringLiteral("%1: answer %2 carries the number").arg(name(q.st), q.id));
                } else {
                    expectAnswer(r, q, "error", "not-acceptable",
                                 codes ? QStringLiteral("login code refused: ***") : QStringLiteral("login card refused: ***"));
                }
            }
            if (winners != 1)
                bad(r, QStringLiteral("%1 stations of %2 were told they hold %3, expected 1").arg(winners).arg(s, number));
            expectRaises(r, s, s + path, before.value(s), stationsOf(s).size(), answered);
        }
        versionPushesInOrder(r);
        // Every answer that stored its row reaches the store's stations; a
        // refused one, which stored nothing, its sender alone.
        expectCopies(r, ns, [&](const Req &q) { return accepted(q) ? stationsOf(storeOf(q.st)) : QList<int>(); });
    }

    void accounts(Round &r)
    {
        const QString account = m_server->jid(u("acct"));
        for (int i : all())
            add(r, i, "urn:xmpp:zvuser", QString(),
                QStringLiteral("<item bjid='%1' passcode='pw-%2'/>").arg(account, name(i)), "create", account);
        fire(r);
        const QList<QVariantMap> rows = db().rows(
            "SELECT id, CAST(AES_DECRYPT(password, ?) AS CHAR) AS pw FROM user_tb WHERE gid=?",
            {m_server->server()->passwordKey(), account});
        if (rows.size() != 1)
            bad(r, QStringLiteral("account %1 stored %2 times").arg(account).arg(rows.size()));
        const QString creator = db().scalar("SELECT created_by FROM account_origin_tb WHERE account=?", {account}).toString();
        int winners = 0;
        for (const Req &q : qAsConst(r.reqs)) {
            if (q.answer.isNull())
                continue;
            if (TestStation::toText(q.answer).contains(QLatin1String("pw-")))
                bad(r, QStringLiteral("%1: answer %2 carries a password").arg(name(q.st), q.id));
            if (accepted(q)) {
                ++winners;
                const QString pw = rows.value(0).value("pw").toString();
                if (pw != QLatin1String("pw-") + name(q.st) || creator != bare(q.st)
                    || zvstanza::itemValues(q.answer, "id") != QStringList{rows.value(0).value("id").toString()})
                    bad(r, QStringLiteral("%1 was told it created %2 (id %3), stored with the password of \"%4\", id %5, "
                                          "created by %6")
                               .arg(name(q.st), account, zvstanza::itemValues(q.answer, "id").value(0),
                                    pw.mid(3), rows.value(0).value("id").toString(), creator));
            } else {
                expectAnswer(r, q, "error", "forbidden",
                             QStringLiteral("account change refused: %1 for %2").arg(bare(q.st), account));
            }
        }
        if (winners != 1)
            bad(r, QStringLiteral("%1 stations were told they created %2, expected 1").arg(winners).arg(account));
        expectCopies(r, "urn:xmpp:zvuser", [](const Req &) { return QList<int>(); });
    }

    void pageGrants(Round &r)
    {
        const QString page = u("page");
        const QString user = m_server->jid("grantee");
        for (int i : all())
            add(r, i, "urn:xmpp:zvauthor", QStringLiteral("store='%1'").arg(storeOf(i)),
                QStringLiteral("<item jid='%1' page='%2' status='%3'/>").arg(user, page).arg(i % 2), "grant", page);
        fire(r);
        const QList<QVariantMap> rows = db().rows("SELECT * FROM author_tb WHERE user_gid=? AND page_name=?", {user, page});
        if (rows.size() != 1)
            bad(r, QStringLiteral("grant of %1 stored %2 times").arg(page).arg(rows.size()));
        const QString winner = rows.value(0).value("store").toString();
        if (winner != A && winner != B) {
            bad(r, QStringLiteral("grant of %1 stored under \"%2\"").arg(page, winner));
            return;
        }
        // The grant is keyed by user and page alone: the store that wrote it
        // first holds it, the other store's stations are refused.
        storeWinner(r, tagged(r, "grant"), winner, "forbidden", kStoreText);
        expectCopies(r, "urn:xmpp:zvauthor", [&](const Req &q) { return copiesToStore(q); });
        lastCopiesAreStored(r, stationsOf(winner), "urn:xmpp:zvauthor", "page", page, rows.value(0), {{"status", "status"}});
    }

    void relations(Round &r)
    {
        const QString path = A + QStringLiteral("/relation_tb/K");
        const int before = counter(A, path);
        for (int i : stationsOf(A))
            add(r, i, "urn:xmpp:zvrelation", QStringLiteral("store='%1' version='' is_versioned='1'").arg(A),
                QStringLiteral("<item lhs='%1' rhs='%2' kind='K' store='%3' status='%4' is_versioned='1'/>")
                    .arg(u("lhs"), u("rhs"), A).arg(i % 2),
                "link", u("lhs"));
        fire(r);
        const QList<QVariantMap> rows =
            db().rows("SELECT * FROM relation_tb WHERE lhs=? AND rhs=? AND kind='K' AND store=?", {u("lhs"), u("rhs"), A});
        if (rows.size() != 1)
            bad(r, QStringLiteral("link %1 stored %2 times").arg(u("lhs")).arg(rows.size()));
        QList<int> answered;
        for (const Req &q : qAsConst(r.reqs)) {
            if (!expectAnswer(r, q, "result"))
                continue;
            answered << versionMapOf(q.answer).value(path, -100);
            if (!rows.isEmpty() && zvstanza::itemValues(q.answer, "id") != QStringList{rows.first().value("id").toString()})
                bad(r, QStringLiteral("%1: link answered as %2, stored as %3")
                           .arg(name(q.st), zvstanza::itemValues(q.answer, "id").value(0), rows.first().value("id").toString()));
        }
        expectRaises(r, A, path, before, kA, answered);
        versionPushesInOrder(r);
        expectCopies(r, "urn:xmpp:zvrelation", [&](const Req &q) { return copiesToStore(q); });
        if (!rows.isEmpty())
            lastCopiesAreStored(r, stationsOf(A), "urn:xmpp:zvrelation", "id", rows.first().value("id").toString(),
                                rows.first(), {{"status", "status"}, {"lhs", "lhs"}});
    }

    void versionPaths(Round &r)
    {
        const QString path = A + QLatin1Char('/') + u("path");
        const QString total = A + QStringLiteral("/version_tb");
        const int before = counter(A, total);
        for (int i : stationsOf(A))
            add(r, i, "urn:xmpp:zvversion", QStringLiteral("store='%1' version='0'").arg(A),
                QStringLiteral("<item table_name='%1' bjid='%2' status='ACTIVE' version='%3'/>").arg(path, A).arg(10 * (i + 1)),
                "path", path);
        fire(r);
        QList<int> totals;
        for (const Req &q : qAsConst(r.reqs))
            if (expectAnswer(r, q, "result"))
                totals << queryOf(q.answer).attribute("version").toInt();
        // Only a newer value replaces: the highest one sent stays.
        const int stored = counter(A, path);
        if (stored != 10 * kA)
            bad(r, QStringLiteral("%1 stored as %2, the highest sent was %3").arg(path).arg(stored).arg(10 * kA));
        const int after = counter(A, total);
        if (after != before + kA)
            bad(r, QStringLiteral("total %1 went from %2 to %3 for %4 sets").arg(total).arg(before).arg(after).arg(kA));
        QList<int> want;
        for (int v = before + 1; v <= before + kA; ++v)
            want << v;
        QList<int> sorted = totals;
        std::sort(sorted.begin(), sorted.end());
        if (sorted != want) {
            QStringList s;
            for (int v : qAsConst(totals))
                s << QString::number(v);
            bad(r, QStringLiteral("answers carry the totals %1, expected %2..%3 once each")
                       .arg(s.join(QLatin1Char(','))).arg(before + 1).arg(before + kA));
        }
        expectCopies(r, "urn:xmpp:zvversion", [&](const Req &q) { return copiesToStore(q); });
        // Every station sees the total only increase (a set's copy and the
        // push of its raise carry the same total, one after the other).
        for (int j : stationsOf(A)) {
            int last = -2;
            for (const QDomElement &e : qAsConst(r.got[j])) {
                if (nsOf(e) != QLatin1String("urn:xmpp:zvversion"))
                    continue;
                const int v = queryOf(e).attribute("version").toInt();
                if (v < last)
                    bad(r, QStringLiteral("%1 was told the total %2 after %3 (%4)").arg(name(j)).arg(v).arg(last).arg(e.attribute("id")));
                last = v;
            }
        }
    }

    void stock(Round &r)
    {
        const QString id = u("count");
        db().exec("INSERT INTO quantity_tb (id, quantity, upper_bound, lower_bound, kind, store) VALUES (?, 100, 1000, 0, 'flour', ?)",
                  {id, A});
        const QString path = A + QStringLiteral("/quantity_tb");
        const QString kindPath = path + QStringLiteral("/flour");
        const int before = counter(A, path), kindBefore = counter(A, kindPath);
        for (int i : stationsOf(A))
            for (int k = 0; k < 2; ++k)
                add(r, i, "urn:xmpp:zvquantity", QStringLiteral("store='%1' version=''").arg(A),
                    QStringLiteral("<item id='%1' action='{\"ADJUST_QUANTITY\": 1}' store='%2' kind='flour'/>").arg(id, A),
                    "adjust", id);
        fire(r);
        const int n = r.reqs.size();
        QList<int> counts, answered, kindAnswered;
        for (const Req &q : qAsConst(r.reqs)) {
            if (!expectAnswer(r, q, "result"))
                continue;
            counts << qRound(zvstanza::itemValues(q.answer, "quantity").value(0).toDouble());
            answered << versionMapOf(q.answer).value(path, -100);
            kindAnswered << versionMapOf(q.answer).value(kindPath, -100);
        }
        const double stored = db().scalar("SELECT quantity FROM quantity_tb WHERE id=?", {id}).toDouble();
        if (qAbs(stored - (100 + n)) > 1e-6)
            bad(r, QStringLiteral("count %1 stands at %2 after %3 adjustments of 1 from 100").arg(id).arg(stored).arg(n));
        // Each answer carries the count its own adjustment left.
        std::sort(counts.begin(), counts.end());
        QList<int> want;
        for (int v = 101; v <= 100 + n; ++v)
            want << v;
        if (counts != want) {
            QStringList s;
            for (int v : qAsConst(counts))
                s << QString::number(v);
            bad(r, QStringLiteral("answers carry the counts %1, expected 101..%2 once each").arg(s.join(QLatin1Char(','))).arg(100 + n));
        }
        const int tracks = db().count("quantity_tb", "kind=?", {QStringLiteral("TRACK_CHANGE") + id});
        if (tracks != n)
            bad(r, QStringLiteral("%1 tracking rows of %2, expected %3").arg(tracks).arg(id).arg(n));
        expectRaises(r, A, path, before, n, answered);
        expectRaises(r, A, kindPath, kindBefore, n, kindAnswered);
        versionPushesInOrder(r);
        expectCopies(r, "urn:xmpp:zvquantity", [](const Req &) { return QList<int>(); });
    }

    // A thread of store A's stations, each of them a member.
    void thread(const QString &id)
    {
        db().exec("INSERT INTO thread_tb (id, status, owner, name) VALUES (?, 'ACTIVE', ?, 'at once')", {id, bare(0)});
        for (int i : stationsOf(A))
            db().exec("INSERT INTO thread_roster_tb (thread_id, status, bjid) VALUES (?, 'ACTIVE', ?)", {id, bare(i)});
    }

    void chatMessages(Round &r)
    {
        const QString th = u("thread");
        thread(th);
        for (int i : stationsOf(A))
            for (int k = 0; k < 2; ++k)
                add(r, i, "urn:xmpp:zvmessage", QString(),
                    QStringLiteral("<item to='%1' message='%2' thread_id='%3' status='NEW' ts='2024-05-01 12:00:00'/>")
                        .arg(bare(0), u(name(i) + QLatin1Char('-') + QString::number(k)), th),
                    "message", u(name(i) + QLatin1Char('-') + QString::number(k)));
        fire(r);
        QMap<QString, QString> idOf; // message text -> id answered
        for (const Req &q : qAsConst(r.reqs)) {
            if (!expectAnswer(r, q, "result"))
                continue;
            const QDomElement it = itemsOf(q.answer).value(0);
            if (it.attribute("message") != q.key || bareOf(it.attribute("from")) != bare(q.st) || it.attribute("id").isEmpty())
                bad(r, QStringLiteral("%1: answer of %2 carries %3").arg(name(q.st), q.id, shortText(q.answer)));
            idOf.insert(q.key, it.attribute("id"));
        }
        const QList<QVariantMap> rows = db().rows("SELECT * FROM message_tb WHERE thread_id=?", {th});
        if (rows.size() != r.reqs.size())
            bad(r, QStringLiteral("%1 messages stored in %2, expected %3").arg(rows.size()).arg(th).arg(r.reqs.size()));
        for (const QVariantMap &m : rows) {
            const QString text = m.value("message").toString();
            if (idOf.value(text) != m.value("id").toString())
                bad(r, QStringLiteral("message \"%1\" stored as %2, answered as %3").arg(text, m.value("id").toString(), idOf.value(text)));
            const int statuses = db().count("message_status_tb", "message_id=?", {m.value("id").toString()});
            if (statuses != kA)
                bad(r, QStringLiteral("message %1 has %2 read states, expected %3").arg(m.value("id").toString()).arg(statuses).arg(kA));
        }
        // Each message goes to every other member, under its own request's
        // id and from its author.
        for (const Req &q : qAsConst(r.reqs)) {
            for (int j : stationsOf(A)) {
                QList<QDomElement> pushes;
                for (const QDomElement &e : qAsConst(r.got[j]))
                    if (e.attribute("id") == q.id && e.attribute("to") == bare(j) && nsOf(e) == QLatin1String("urn:xmpp:zvmessage"))
                        pushes << e;
                r.accounted[j] += pushes.size();
                const int expected = j == q.st ? 0 : 1;
                if (pushes.size() != expected) {
                    bad(r, QStringLiteral("%1 received %2 pushes of %3 (by %4), expected %5").arg(name(j)).arg(pushes.size()).arg(q.id, name(q.st)).arg(expected));
                    continue;
                }
                for (const QDomElement &e : qAsConst(pushes)) {
                    const QDomElement it = itemsOf(e).value(0);
                    if (it.attribute("message") != q.key || it.attribute("id") != idOf.value(q.key)
                        || bareOf(it.attribute("from")) != bare(q.st))
                        bad(r, QStringLiteral("%1: push of %2 (by %3, \"%4\", id %5) carries %6")
                                   .arg(name(j), q.id, name(q.st), q.key, idOf.value(q.key), shortText(e)));
                }
            }
        }
    }

    void threadMembers(Round &r)
    {
        const QString th = u("thread");
        thread(th);
        // The members added are colleagues: accounts that work for store A
        // (an account of no store would only be invited).
        for (int i : stationsOf(A))
            if (!m_server->createAccount(u(name(i)), QString())
                || !db().exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')",
                              {A, m_server->jid(u(name(i)))}))
                bad(r, QStringLiteral("colleague %1 not made").arg(u(name(i))));
        for (int i : stationsOf(A))
            add(r, i, "urn:xmpp:zvthreadroster", QString(),
                QStringLiteral("<item thread_id='%1' status='ACTIVE' bjid='%2'/>").arg(th, m_server->jid(u(name(i)))), "member",
                m_server->jid(u(name(i))));
        fire(r);
        for (const Req &q : qAsConst(r.reqs))
            if (expectAnswer(r, q, "result") && zvstanza::itemValues(q.answer, "bjid") != QStringList{q.key})
                bad(r, QStringLiteral("%1: answer of %2 carries %3").arg(name(q.st), q.id, shortText(q.answer)));
        const int members = db().count("thread_roster_tb", "thread_id=?", {th});
        if (members != 2 * kA)
            bad(r, QStringLiteral("%1 members of %2 stored, expected %3").arg(members).arg(th).arg(2 * kA));
        // Each new member is told to the thread's members, under the
        // request's id and from its sender: the writer's account too (its
        // notice goes to the bare address, its answer to the full one).
        for (const Req &q : qAsConst(r.reqs)) {
            for (int j : stationsOf(A)) {
                QList<QDomElement> notes;
                for (const QDomElement &e : qAsConst(r.got[j]))
                    if (e.attribute("id") == q.id && e.attribute("to") == bare(j)
                        && nsOf(e) == QLatin1String("urn:xmpp:zvthreadroster"))
                        notes << e;
                r.accounted[j] += notes.size();
                const int expected = 1;
                if (notes.size() != expected) {
                    bad(r, QStringLiteral("%1 received %2 notes of %3 (by %4), expected %5").arg(name(j)).arg(notes.size()).arg(q.id, name(q.st)).arg(expected));
                    continue;
                }
                for (const QDomElement &e : qAsConst(notes))
                    if (zvstanza::itemValues(e, "bjid") != QStringList{q.key})
                        bad(r, QStringLiteral("%1: note of %2 (adding %3) carries %4").arg(name(j), q.id, q.key, shortText(e)));
            }
        }
    }

    void threadSets(Round &r)
    {
        const QString shared = u("shared");
        // The shared thread's owner is their store: an account the tills may
        // name (an account of no store owns a thread only by itself).
        const QString owner = m_server->jid(QStringLiteral("storea"));
        for (int i : stationsOf(A)) {
            add(r, i, "urn:xmpp:zvthread", QString(),
                QStringLiteral("<item id='%1' status='ACTIVE' owner='%2' name='by-%3'/>").arg(shared, owner, name(i)), "shared",
                shared);
            const int next = (i + 1) % kA;
            add(r, i, "urn:xmpp:zvthread", QString(),
                QStringLiteral("<item id='%1' status='ACTIVE' owner='%2' name='by-%3'/>").arg(u(name(i)), bare(next), name(i)),
                "own", u(name(i)));
        }
        fire(r);
        const QList<QVariantMap> stored = db().rows("SELECT * FROM thread_tb WHERE id=?", {shared});
        int winners = 0;
        for (const Req *q : tagged(r, "shared")) {
            if (accepted(*q)) {
                ++winners;
                if (stored.value(0).value("name").toString() != QStringLiteral("by-") + name(q->st))
                    bad(r, QStringLiteral("%1 was told it created thread %2, stored as %3")
                               .arg(name(q->st), shared, stored.value(0).value("name").toString()));
            } else {
                expectAnswer(r, *q, "error", "forbidden", "not a participant of the thread");
            }
        }
        if (winners != 1)
            bad(r, QStringLiteral("%1 stations were told they created thread %2, expected 1").arg(winners).arg(shared));
        for (const Req *q : tagged(r, "own"))
            if (expectAnswer(r, *q, "result") && zvstanza::itemValues(q->answer, "id") != QStringList{q->key})
                bad(r, QStringLiteral("%1: answer of %2 carries %3").arg(name(q->st), q->id, shortText(q->answer)));
        // The owner a row names gets a copy of it: the shared thread's owner
        // has no stream; each own thread's owner is the next station.
        expectCopies(r, "urn:xmpp:zvthread", [&](const Req &q) {
            if (q.tag == QLatin1String("own") && accepted(q))
                return QList<int>{(q.st + 1) % kA};
            return QList<int>();
        }, false);
        for (const Req *q : tagged(r, "own")) {
            const QDomElement copy = lastCopy(r, (q->st + 1) % kA, "urn:xmpp:zvthread", "id", q->key);
            if (!copy.isNull() && copy.attribute("name") != QStringLiteral("by-") + name(q->st))
                bad(r, QStringLiteral("%1: copy of thread %2 carries %3").arg(name((q->st + 1) % kA), q->key, copy.attribute("name")));
        }
    }

    void waitList(Round &r)
    {
        const int before = db().scalar("SELECT IFNULL(MAX(sequence), 0) FROM wait_list_tb").toInt();
        for (int i : all())
            add(r, i, "urn:xmpp:zvwaitlist", QStringLiteral("store='%1'").arg(storeOf(i)),
                QStringLiteral("<item id='%1' name='party-%2' store='%3' num_of_adult='2' status='WAIT'/>").arg(u(name(i)), name(i), storeOf(i)),
                "party", u(name(i)));
        fire(r);
        QList<int> numbers;
        for (const Req &q : qAsConst(r.reqs)) {
            if (!expectAnswer(r, q, "result"))
                continue;
            const QString seq = zvstanza::itemValues(q.answer, "sequence").value(0);
            numbers << seq.toInt();
            const QVariantMap stored = row("SELECT * FROM wait_list_tb WHERE id=?", {q.key});
            if (stored.value("sequence").toString() != seq || stored.value("store").toString() != storeOf(q.st))
                bad(r, QStringLiteral("party %1 stored as number %2 of %3, answered %4")
                           .arg(q.key, stored.value("sequence").toString(), stored.value("store").toString(), seq));
        }
        std::sort(numbers.begin(), numbers.end());
        QList<int> want;
        for (int k = 1; k <= r.reqs.size(); ++k)
            want << before + 10 * k;
        if (numbers != want) {
            QStringList s;
            for (int v : qAsConst(numbers))
                s << QString::number(v);
            bad(r, QStringLiteral("wait list numbers %1, expected %2, %3, ... in steps of 10")
                       .arg(s.join(QLatin1Char(','))).arg(before + 10).arg(before + 20));
        }
        expectCopies(r, "urn:xmpp:zvwaitlist", [&](const Req &q) { return copiesToStore(q); });
        for (const Req &q : qAsConst(r.reqs))
            lastCopiesAreStored(r, stationsOf(storeOf(q.st)), "urn:xmpp:zvwaitlist", "id", q.key,
                                row("SELECT * FROM wait_list_tb WHERE id=?", {q.key}), {{"sequence", "sequence"}, {"name", "name"}});
    }

    // A row with the same new id from both stores' stations: one store's
    // stations write it, the other's are refused as a lone request is.
    void sameNewId(Round &r, const QString &ns, const QString &table, bool versioned, bool copied, bool byPerson)
    {
        // A coordinate is its person's record: another store's station is
        // refused by the account rule.
        const QString refusal = byPerson ? QStringLiteral("account access") : kStoreText;
        const QString id = u("id");
        QMap<QString, int> before;
        for (const QString &s : {A, B})
            before.insert(s, counter(s, s + QLatin1Char('/') + table));
        for (int i : all()) {
            QString item;
            if (byPerson)
                item = QStringLiteral("<item id='%1' bjid='%2' kind='k-%3' status='ACTIVE' latitude='%4' longitude='1'/>")
                           .arg(id, bare(i), name(i)).arg(i);
            else
                item = QStringLiteral("<item id='%1' name='n-%2' store='%3' status='ACTIVE'/>").arg(id, name(i), storeOf(i));
            add(r, i, ns, byPerson ? QString() : QStringLiteral("store='%1'%2").arg(storeOf(i), versioned ? QStringLiteral(" version=''") : QString()),
                item, "row", id);
        }
        fire(r);
        const QList<QVariantMap> rows = db().rows(QStringLiteral("SELECT * FROM %1 WHERE id=?").arg(table), {id});
        if (rows.size() != 1) {
            bad(r, QStringLiteral("%1 rows of id %2").arg(rows.size()).arg(id));
            return;
        }
        QString winner;
        if (byPerson) {
            const QString person = rows.first().value("bjid").toString();
            for (int i : all())
                if (bare(i) == person)
                    winner = storeOf(i);
        } else {
            winner = rows.first().value("store").toString();
        }
        QList<Req *> reqs = tagged(r, "row");
        if (storeWinner(r, reqs, winner, "forbidden", refusal, byPerson).isEmpty())
            return;
        if (versioned) {
            for (const QString &s : {A, B}) {
                QList<int> answered;
                for (const Req *q : qAsConst(reqs))
                    if (storeOf(q->st) == s && accepted(*q))
                        answered << versionMapOf(q->answer).value(s + QLatin1Char('/') + table, -100);
                expectRaises(r, s, s + QLatin1Char('/') + table, before.value(s), s == winner ? stationsOf(s).size() : 0, answered);
            }
            versionPushesInOrder(r);
        }
        expectCopies(r, ns, [&](const Req &q) { return copied ? copiesToStore(q) : QList<int>(); });
        if (copied)
            lastCopiesAreStored(r, stationsOf(winner), ns, "id", id, rows.first(), {{"name", "name"}, {"store", "store"}});
    }

    void runFamily(const QString &family, Round &r)
    {
        if (family == QLatin1String("orders"))
            orders(r);
        else if (family == QLatin1String("order lines"))
            orderLines(r);
        else if (family == QLatin1String("card sale of one payment"))
            payments(r);
        else if (family == QLatin1String("vouchers"))
            vouchers(r);
        else if (family == QLatin1String("batches"))
            batches(r);
        else if (family == QLatin1String("global balance"))
            globalBalances(r);
        else if (family == QLatin1String("login cards"))
            loginTokens(r, false);
        else if (family == QLatin1String("login codes"))
            loginTokens(r, true);
        else if (family == QLatin1String("accounts"))
            accounts(r);
        else if (family == QLatin1String("page grants"))
            pageGrants(r);
        else if (family == QLatin1String("relations"))
            relations(r);
        else if (family == QLatin1String("version paths"))
            versionPaths(r);
        else if (family == QLatin1String("stock adjustments"))
            stock(r);
        else if (family == QLatin1String("chat messages"))
            chatMessages(r);
        else if (family == QLatin1String("thread members"))
            threadMembers(r);
        else if (family == QLatin1String("thread sets"))
            threadSets(r);
        else if (family == QLatin1String("wait list"))
            waitList(r);
        else if (family == QLatin1String("tables"))
            sameNewId(r, "urn:xmpp:zvtable", "table_tb", true, true, false);
        else if (family == QLatin1String("reservations"))
            sameNewId(r, "urn:xmpp:zvreservation", "reservation_tb", false, true, false);
        else if (family == QLatin1String("coordinates"))
            sameNewId(r, "urn:xmpp:zvcoordinate", "coordinate_tb", false, false, true);
        else
            bad(r, QStringLiteral("no such family: ") + family);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server's own log lines (debug) would use up the test's limit
        // of printed messages; the problems found are warnings.
        s_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &msg) {
            if (type != QtDebugMsg && type != QtInfoMsg)
                s_previous(type, context, msg);
        });
        QVERIFY(TestDatabase::available());
        QVERIFY(m_dir.isValid());
        TestServer::Options o;
        o.extra.insert(QStringLiteral("card_gateway_ledger"), m_dir.filePath(QStringLiteral("ledger.json")));
        o.extra.insert(QStringLiteral("request_threads"), 8);
        QStringList as, bs;
        for (int i = 1; i <= kA; ++i)
            as << QStringLiteral("tilla%1").arg(i);
        for (int i = 1; i <= kB; ++i)
            bs << QStringLiteral("tillb%1").arg(i);
        // Store A charges through its own account at the test gateway,
        // store B through the operator's global account.
        m_server = m_stores.start(StoreTills::Plan()
                                      .options(o)
                                      .store("storea", as)
                                      .store("storeb", bs)
                                      .accounts({"grantee"})
                                      .gatewayAccount("gw-a", "storea", "ACC-A", "A-SECRET-KEY"));
        if (!m_server)
            return;
        A = m_server->jid("storea");
        B = m_server->jid("storeb");
        QVERIFY(db().exec("INSERT INTO store_info_tb (store, name, value) VALUES (?, 'enable_global_gateway', '1')", {B}));
        InPayGateway::setTransport(&m_gateway);
        // One store day for the whole run: daily numbers never restart midway.
        ZVClock::setNow(QDateTime(QDate(2025, 6, 15), QTime(12, 0)));
        m_stores.logInto(&m_st, as + bs);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(s_previous);
        InPayGateway::setTransport(nullptr);
        ZVClock::reset();
        m_stores.stop();
    }

    void atOnce_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("rounds");
        for (const char *f : {"orders", "order lines", "card sale of one payment", "vouchers", "batches", "global balance",
                              "login cards", "login codes", "accounts", "page grants", "relations", "version paths",
                              "stock adjustments", "chat messages", "thread members", "thread sets", "wait list", "tables",
                              "reservations", "coordinates"})
            // The first credit of a balance races only between the gateway's
            // answer and the credit: more rounds to catch it.
            QTest::newRow(f) << QString::fromLatin1(f) << (qstrcmp(f, "global balance") == 0 ? kNarrowRounds : kRounds);
    }

    void atOnce()
    {
        QFETCH(QString, family);
        QFETCH(int, rounds);
        m_family = family;
        m_family.replace(QLatin1Char(' '), QLatin1Char('_'));
        QStringList failed;
        int problems = 0;
        for (m_round = 1; m_round <= rounds; ++m_round) {
            Round r;
            runFamily(family, r);
            nothingElse(r);
            if (r.problems.isEmpty())
                continue;
            problems += r.problems.size();
            failed << QString::number(m_round);
            qWarning().noquote() << QStringLiteral("%1, round %2 of %3: %4 problems").arg(family).arg(m_round).arg(rounds).arg(r.problems.size());
            for (int k = 0; k < r.problems.size() && k < kShown; ++k)
                qWarning().noquote() << "  " << r.problems.at(k);
            if (r.problems.size() > kShown)
                qWarning().noquote() << "   ..." << r.problems.size() - kShown << "more";
        }
        QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1: rounds %2 of %3 went wrong (%4 problems)")
                                                  .arg(family, failed.join(QLatin1Char(','))).arg(rounds).arg(problems)));
    }
};

QtMessageHandler TestAtOnce::s_previous = nullptr;

QTEST_GUILESS_MAIN(TestAtOnce)
#include "tst_atonce.moc"
