#include "road/srequestroad.h"

#include <QDebug>
#include <QDomDocument>
#include <QDomElement>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QVector>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <QThread>
#include <QTimer>
#include <QXmppIncomingClient.h>
#include <QXmppIq.h>
#include <QXmppStanza.h>
#include <QXmppStream.h>
#include <QXmppUtils.h>

#include "access/sqlscope.h"
#include "access/sreadcache.h"
#include "database/zvmariadb.h"
#include "protocol/zvconfig.h"
#include "protocol/zvmemory.h"
#include "road/srelayedrequests.h"
#include "road/sstoreholds.h"
#include "road/sstorekeys.h"
#include "road/sworkerpool.h"
#include "streams/slogingate.h"
#include "streams/sstreamguard.h"
#include "streams/sstreams.h"

namespace {
thread_local const SRequestRoad::Origin *t_origin = nullptr;

// An account's stores read at most (a manager of more names them).
constexpr int kMostStores = 256;

struct OriginScope
{
    explicit OriginScope(const SRequestRoad::Origin *o) { t_origin = o; }
    ~OriginScope() { t_origin = nullptr; }
};
}

SRequestRoad::SRequestRoad(QObject *parent, SStreams *streams, SLoginGate *gate, const ZVConfig &config,
                           std::function<QSqlDatabase()> database)
    : QObject(parent), m_streams(streams), m_gate(gate), m_config(config), m_database(std::move(database))
{
    // A large request's stores are read with its tree, on its parse thread.
    SStreamGuard::setStoresReader(&SRequestRoad::storesOf);
    m_relayed = new SRelayedRequests(streams);
    m_relayed->setParent(this);
}

SRequestRoad::~SRequestRoad()
{
    stop();
}

const SRequestRoad::Origin *SRequestRoad::origin()
{
    return t_origin;
}

void SRequestRoad::start(int threads)
{
    stop();
    // Read once: the configuration does not change while the server runs.
    const ZVConfig &config = m_config;
    m_open = config.storeAccessOpen();
    const QStringList operators = config.operatorAccounts();
    m_operators = QSet<QString>(operators.begin(), operators.end());
    if (threads > 0) {
        m_workers = new SWorkerPool(threads, this);
        // Half as many as the order road has: heavy reads share the
        // processors and the database with it, and the order road comes first.
        m_readers = new SWorkerPool(qMax(1, threads / 2), this, QStringLiteral("reader"));
    }
    startLoginThreads(threads);
}

void SRequestRoad::startLoginThreads(int threads)
{
    if (m_loginWorkers) {
        m_loginWorkers->stop();
        delete m_loginWorkers;
        m_loginWorkers = nullptr;
    }
    // Logins have threads of their own: a storm of them does not queue
    // behind the order road, nor the order road behind it.
    if (threads > 0)
        m_loginWorkers = new SWorkerPool(qMin(threads, kLoginThreads), this, QStringLiteral("login"));
}

void SRequestRoad::stop()
{
    for (SWorkerPool **pool : {&m_loginWorkers, &m_readers, &m_workers}) {
        if (!*pool)
            continue;
        (*pool)->stop();
        delete *pool;
        *pool = nullptr;
    }
}

QStringList SRequestRoad::storesOf(const QDomElement &stanza)
{
    // The query's store and its rows' stores; a request naming more counts
    // against the first few of them.
    constexpr int kMost = 8;
    QStringList stores;
    const QDomElement query = stanza.firstChildElement();
    auto note = [&stores](const QDomElement &e) {
        const QString store = e.attribute(QStringLiteral("store"));
        if (!store.isEmpty() && !stores.contains(store))
            stores << store;
    };
    note(query);
    for (QDomElement row = query.firstChildElement(); !row.isNull() && stores.size() < kMost;
         row = row.nextSiblingElement())
        note(row);
    return stores;
}

// What the parts of a request cut by store send to its sender, kept until
// the last part is done.
struct SRequestRoad::Gather
{
    QMutex lock;
    int left = 0;       // parts not done
    QString store;      // the store the request's query names
    QStringList storeOf; // the store of each part
    QVector<QVector<int>> rowsOf; // by part: the places of its rows in the request
    QVector<QList<QByteArray>> sent; // by part: the answer first
    // By part: its copies to the sender's own address, which the asking
    // stream gets after the answer (its other streams got them at once).
    QVector<QList<QByteArray>> own;
    // The request as it came, read by the parts (under `lock`).
    QDomDocument wholeDoc;
    QDomElement whole;
};

// A station's request (an iq get or set), for the answer the road gives
// where its stream is closed before its work could answer it.
struct SRequestRoad::Asked
{
    QString id;
    QString from;
    QString to;
    QString type;
    // Its id as its answer's text holds it.
    QByteArray idAttribute;
    // Asked of the server: sent without `to` (then `to` is empty), or to
    // the domain. Its answer, the first stanza of its id to the requester,
    // says so in its `from` (set once it was given it).
    bool ofServer = false;
    std::atomic<bool> fromSet{false};
    // Its work began (a job of it passed the checks of its stores), and the
    // road answered it itself: whichever comes second sees the first, so a
    // request answered as not stored never begins.
    std::atomic<bool> began{false};
    std::atomic<bool> givenByRoad{false};
    // On the event loop: its answer went out.
    bool answered = false;
};

namespace {
// The attributes of a stanza's start tag as the server's writers spell
// them (name="value", the value escaped): where each value lies in the
// text. An empty list when the text is no such tag.
struct TagAttribute
{
    QByteArray name;
    int valueStart = 0; // after its opening quote
    int valueEnd = 0;   // at its closing quote
};
QVector<TagAttribute> startTagAttributes(const QByteArray &data, int *tagEnd)
{
    QVector<TagAttribute> out;
    int at = data.indexOf(' ');
    const int end = data.indexOf('>');
    if (!data.startsWith('<') || at < 0 || end < 0 || at > end)
        return out;
    while (at < end) {
        while (at < end && data.at(at) == ' ')
            ++at;
        if (at >= end || data.at(at) == '/')
            break;
        const int eq = data.indexOf("=\"", at);
        if (eq < 0 || eq > end)
            return {};
        const int close = data.indexOf('"', eq + 2);
        if (close < 0 || close > end)
            return {};
        out.append({data.mid(at, eq - at), eq + 2, close});
        at = close + 1;
    }
    *tagEnd = end;
    return out;
}
}

QByteArray SRequestRoad::withAnswerFrom(const QByteArray &data, const QString &from)
{
    // RFC 6120 8.1.2.1: an answer comes from whom the request was sent to,
    // and carries no `from` when it named no one. The rest of the answer
    // stays as its handler wrote it.
    int tagEnd = 0;
    const QVector<TagAttribute> attributes = startTagAttributes(data, &tagEnd);
    if (attributes.isEmpty())
        return data;
    const QByteArray wanted = from.toHtmlEscaped().toUtf8();
    int fromAt = -1, toAt = -1;
    for (int i = 0; i < attributes.size(); ++i) {
        if (attributes.at(i).name == "from")
            fromAt = i;
        else if (attributes.at(i).name == "to")
            toAt = i;
    }
    if (fromAt >= 0) {
        const TagAttribute &a = attributes.at(fromAt);
        if (!from.isEmpty() && data.mid(a.valueStart, a.valueEnd - a.valueStart) == wanted)
            return data;
        // Without it: from the blank before its name to its closing quote.
        QByteArray out = data.left(a.valueStart - int(sizeof("from=\"")));
        out += data.mid(a.valueEnd + 1);
        return from.isEmpty() ? out : withAnswerFrom(out, from);
    }
    if (from.isEmpty())
        return data;
    // After `to`, as the library writes it (id, to, from, type).
    const int at = toAt >= 0 ? attributes.at(toAt).valueEnd + 1 : attributes.first().valueEnd + 1;
    return data.left(at) + " from=\"" + wanted + '"' + data.mid(at);
}

QByteArray SRequestRoad::answeredHere(const QString &to, const QByteArray &data) const
{
    // A request of the server's answered on the event loop, while it is
    // handed on (by the server itself, or by any handler without request
    // threads): its answer (result or error, under its id, to its sender)
    // says who answered, as on the threads.
    if (QThread::currentThread() != thread())
        return data;
    const SStreamGuard::Dispatch d = SStreamGuard::dispatching();
    if (d.element.isNull() || d.element.tagName() != QLatin1String("iq") || d.element.attribute(QStringLiteral("from")) != to)
        return data;
    const QString type = d.element.attribute(QStringLiteral("type"));
    if ((type != QLatin1String("get") && type != QLatin1String("set"))
        || (!d.to.isEmpty() && d.to.compare(QXmppUtils::jidToDomain(to), Qt::CaseInsensitive) != 0))
        return data;
    int tagEnd = 0;
    QByteArray id, answerType;
    for (const TagAttribute &a : startTagAttributes(data, &tagEnd)) {
        if (a.name == "id")
            id = data.mid(a.valueStart, a.valueEnd - a.valueStart);
        else if (a.name == "type")
            answerType = data.mid(a.valueStart, a.valueEnd - a.valueStart);
    }
    if (!data.startsWith("<iq") || (answerType != "result" && answerType != "error")
        || id != d.element.attribute(QStringLiteral("id")).toHtmlEscaped().toUtf8())
        return data;
    return withAnswerFrom(data, d.to);
}

namespace {
std::shared_ptr<SRequestRoad::Asked> askedOf(const QDomElement &stanza)
{
    const QString type = stanza.attribute(QStringLiteral("type"));
    if (stanza.tagName() != QLatin1String("iq") || (type != QLatin1String("get") && type != QLatin1String("set")))
        return nullptr;
    auto asked = std::make_shared<SRequestRoad::Asked>();
    asked->id = stanza.attribute(QStringLiteral("id"));
    asked->from = stanza.attribute(QStringLiteral("from"));
    // Whom the station asked: none when it named none (the library fills
    // in the domain then). The sender's domain is the server's.
    asked->to = SStreamGuard::addressedTo(stanza);
    asked->ofServer = asked->to.isEmpty()
        || asked->to.compare(QXmppUtils::jidToDomain(asked->from), Qt::CaseInsensitive) == 0;
    asked->type = type;
    QByteArray attribute;
    QXmlStreamWriter writer(&attribute);
    writer.writeStartElement(QStringLiteral("a"));
    writer.writeAttribute(QStringLiteral("id"), asked->id);
    writer.writeEndElement();
    // <a id="..."/>: the attribute as the answer's writer spells it (an
    // answer to a request without one has none).
    if (!asked->id.isEmpty())
        asked->idAttribute = attribute.mid(3, attribute.size() - 5);
    return asked;
}
}

bool SRequestRoad::readWholeRequest(const std::function<void(const QDomElement &)> &read)
{
    const Origin *o = origin();
    if (!o || !o->gather)
        return false;
    QMutexLocker lock(&o->gather->lock);
    read(o->gather->whole);
    return true;
}

namespace {
QString escaped(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\n': out += QLatin1String("&#10;"); break;
        case '\r': out += QLatin1String("&#13;"); break;
        case '\t': out += QLatin1String("&#9;"); break;
        default: out += c;
        }
    }
    return out;
}

// One answer's text as the merge reads it: its type, its query's version,
// and where the query's start tag ends and its rows end.
struct AnswerText
{
    QString text;
    QString type;
    QString version;
    int startTagEnd = -1; // after the query's start tag
    int rowsEnd = -1;     // where its end tag begins (-1: <query/>)
    QVector<QPair<int, int>> rows; // each row's text: where it begins and ends
    bool ok = false;
};

AnswerText readAnswer(const QByteArray &data)
{
    AnswerText a;
    a.text = QString::fromUtf8(data);
    QXmlStreamReader r(a.text);
    r.setNamespaceProcessing(false);
    int depth = 0;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            ++depth;
            if (depth == 1)
                a.type = r.attributes().value(QLatin1String("type")).toString();
            if (depth == 2 && r.name() == QLatin1String("query") && a.startTagEnd < 0) {
                a.version = r.attributes().value(QLatin1String("version")).toString();
                a.startTagEnd = int(r.characterOffset());
            }
            if (depth == 3 && a.startTagEnd >= 0 && a.rowsEnd < 0)
                a.rows << qMakePair(a.text.lastIndexOf(QLatin1Char('<'), int(r.characterOffset()) - 1), -1);
        } else if (r.isEndElement()) {
            if (depth == 3 && !a.rows.isEmpty() && a.rows.last().second < 0)
                a.rows.last().second = int(r.characterOffset());
            if (depth == 2 && r.name() == QLatin1String("query") && a.rowsEnd < 0 && a.startTagEnd >= 0) {
                const int end = int(r.characterOffset());
                // A query without rows may be written as one empty element.
                a.rowsEnd = end == a.startTagEnd ? -1 : a.text.lastIndexOf(QLatin1String("</"), end - 1);
            }
            --depth;
        }
    }
    a.ok = !r.hasError() && !a.type.isEmpty();
    return a;
}

// The answers of the parts of a request as one: the rows of each, in the
// order of the request (`places`: by part, where its rows stand in the
// request; where a part answers another number of rows than it was sent,
// in the order of the parts); an error where a part failed (the first
// failure's condition and text); the versions raised, as one JSON object
// where the parts answer JSON objects, else the version of the part of the
// store the query names; that store as the query's.
QByteArray mergeAnswers(const QList<QByteArray> &answers, const QStringList &stores, const QString &store,
                        const QList<QVector<int>> &places)
{
    QList<AnswerText> read;
    for (const QByteArray &a : answers)
        read << readAnswer(a);
    int base = -1;
    for (int i = 0; i < read.size() && base < 0; ++i)
        if (read.at(i).ok && read.at(i).type == QLatin1String("error"))
            base = i;
    for (int i = 0; i < read.size() && base < 0; ++i)
        if (read.at(i).ok && stores.value(i) == store)
            base = i;
    for (int i = 0; i < read.size() && base < 0; ++i)
        if (read.at(i).ok)
            base = i;
    if (base < 0)
        return answers.value(0);
    const AnswerText &b = read.at(base);
    if (b.startTagEnd < 0)
        return answers.at(base);
    // Each row in its place in the request, where every part answers its
    // rows one for one.
    bool placed = true;
    int count = 0;
    for (int i = 0; i < read.size() && placed; ++i) {
        const AnswerText &a = read.at(i);
        const QVector<int> &at = places.value(i);
        placed = a.ok && a.startTagEnd >= 0 && a.rows.size() == at.size();
        for (int k = 0; placed && k < a.rows.size(); ++k)
            placed = a.rows.at(k).first >= 0 && a.rows.at(k).second > a.rows.at(k).first && at.at(k) >= 0;
        count += at.size();
    }
    QString rows;
    if (placed) {
        QVector<QString> inOrder(count);
        for (int i = 0; i < read.size() && placed; ++i)
            for (int k = 0; k < read.at(i).rows.size(); ++k) {
                const int at = places.at(i).at(k);
                if (at >= count || !inOrder.at(at).isNull()) {
                    placed = false;
                    break;
                }
                const QPair<int, int> &span = read.at(i).rows.at(k);
                inOrder[at] = read.at(i).text.mid(span.first, span.second - span.first);
            }
        for (const QString &row : qAsConst(inOrder))
            rows += row;
    }
    if (!placed)
        rows.clear();
    QJsonObject versions;
    bool objects = true;
    for (int i = 0; i < read.size(); ++i) {
        const AnswerText &a = read.at(i);
        if (!a.ok || a.startTagEnd < 0)
            continue;
        if (!placed && a.rowsEnd >= 0)
            rows += a.text.mid(a.startTagEnd, a.rowsEnd - a.startTagEnd);
        const QJsonDocument doc = QJsonDocument::fromJson(a.version.toUtf8());
        if (!doc.isObject()) {
            objects = objects && a.version.isEmpty();
            continue;
        }
        const QJsonObject o = doc.object();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            versions.insert(it.key(), it.value());
    }
    // The query's start tag, with the request's store and the versions.
    const int tagStart = b.text.lastIndexOf(QLatin1String("<"), b.startTagEnd - 1);
    QString tag = b.text.mid(tagStart, b.startTagEnd - tagStart);
    const bool empty = b.rowsEnd < 0;
    if (empty && tag.endsWith(QLatin1String("/>")))
        tag = tag.left(tag.size() - 2) + QLatin1Char('>');
    static const QRegularExpression storeAttr(QStringLiteral("\\sstore=\"[^\"]*\""));
    static const QRegularExpression versionAttr(QStringLiteral("\\sversion=\"[^\"]*\""));
    tag.replace(storeAttr, QStringLiteral(" store=\"%1\"").arg(escaped(store)));
    if (objects && !versions.isEmpty())
        tag.replace(versionAttr, QStringLiteral(" version=\"%1\"")
                                     .arg(escaped(QString::fromUtf8(QJsonDocument(versions).toJson(QJsonDocument::Indented)))));
    QString out = b.text.left(tagStart) + tag + rows;
    out += empty ? QLatin1String("</query>") + b.text.mid(b.startTagEnd) : b.text.mid(b.rowsEnd);
    return out.toUtf8();
}
}

bool SRequestRoad::runStanza(const QDomElement &stanza, std::function<void()> job, bool read,
                             std::function<void(const QDomElement &)> partJob)
{
    if (!m_workers)
        return false;
    if (!read && partJob && stanza.attribute(QStringLiteral("type")) == QLatin1String("set")) {
        const SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
        const QStringList stores =
            dispatch.storesKnown && dispatch.element == stanza ? dispatch.stores : storesOf(stanza);
        if (stores.size() > 1 && splitByStore(stanza, stores, partJob))
            return true;
    }
    return runStanza(stanza, std::move(job), read);
}

bool SRequestRoad::splitByStore(const QDomElement &stanza, const QStringList &named,
                                const std::function<void(const QDomElement &)> &partJob)
{
    const QString from = stanza.attribute(QStringLiteral("from"));
    const QString bare = QXmppUtils::jidToBareJid(from);
    bool unsure = false, refresh = false;
    const QStringList lanes = classify(bare, named, &unsure, &refresh);
    if (unsure)
        return false;
    for (const QString &store : named)
        if (!lanes.contains(keyOf(bare, store)))
            return false;
    // The rows by store: each names its own, a row that names none is one
    // of the store the query names. Two spellings of one store are one
    // part, named as the first of them.
    const QDomElement query = stanza.firstChildElement();
    // A query that names no store: every row names its own.
    const QString queryStore = query.attribute(QStringLiteral("store"));
    QHash<QString, QString> partNames; // by key
    auto partOf = [&](const QString &store) {
        const QString key = keyOf(bare, store);
        if (!partNames.contains(key))
            partNames.insert(key, store);
        return partNames.value(key);
    };
    QStringList stores;
    if (!queryStore.isEmpty())
        stores << partOf(queryStore);
    int rows = 0;
    for (QDomElement row = query.firstChildElement(); !row.isNull(); row = row.nextSiblingElement()) {
        const QString store = row.hasAttribute(QStringLiteral("store")) ? row.attribute(QStringLiteral("store"))
                                                                        : queryStore;
        if (store.isEmpty() || !lanes.contains(keyOf(bare, store)))
            return false;
        if (!stores.contains(partOf(store)))
            stores << partOf(store);
        ++rows;
    }
    // No row of the query's store: the rows' stores alone.
    bool queryRows = false;
    for (QDomElement row = query.firstChildElement(); !row.isNull() && !queryRows; row = row.nextSiblingElement())
        queryRows = !row.hasAttribute(QStringLiteral("store"))
            || partOf(row.attribute(QStringLiteral("store"))) == partOf(queryStore);
    if (!queryRows && !queryStore.isEmpty())
        stores.removeFirst();
    if (stores.size() < 2 || rows == 0)
        return false;

    // The stream the stanza came on (see run).
    SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
    if (dispatch.key.isEmpty())
        return false;
    auto gather = std::make_shared<Gather>();
    gather->left = stores.size();
    gather->store = queryStore;
    gather->storeOf = stores;
    gather->sent.resize(stores.size());
    gather->own.resize(stores.size());
    gather->rowsOf.resize(stores.size());
    {
        int at = 0;
        for (QDomElement row = query.firstChildElement(); !row.isNull(); row = row.nextSiblingElement(), ++at) {
            const QString own = row.hasAttribute(QStringLiteral("store")) ? row.attribute(QStringLiteral("store"))
                                                                          : queryStore;
            gather->rowsOf[stores.indexOf(partOf(own))] << at;
        }
    }
    gather->wholeDoc = stanza.ownerDocument();
    gather->whole = stanza;
    const std::shared_ptr<Asked> asked = askedOf(stanza);
    for (int i = 0; i < stores.size(); ++i) {
        const QString store = stores.at(i);
        QDomDocument doc;
        QDomElement part = doc.importNode(stanza, true).toElement();
        doc.appendChild(part);
        QDomElement q = part.firstChildElement();
        if (!queryStore.isEmpty())
            q.setAttribute(QStringLiteral("store"), store);
        for (QDomElement row = q.firstChildElement(); !row.isNull();) {
            const QDomElement next = row.nextSiblingElement();
            const QString own = row.hasAttribute(QStringLiteral("store")) ? row.attribute(QStringLiteral("store"))
                                                                          : queryStore;
            if (partOf(own) != store)
                q.removeChild(row);
            row = next;
        }
        Origin origin;
        origin.from = from;
        origin.key = dispatch.key;
        origin.stream = dispatch.stream;
        if (auto *client = qobject_cast<QXmppIncomingClient *>(dispatch.stream.data()))
            origin.jid = client->jid();
        origin.gather = gather;
        origin.part = i;
        origin.asked = asked;
        enqueue(origin, bare, [doc, part, partJob] { partJob(part); }, Write, {keyOf(bare, store)},
                refresh && i == 0);
    }
    return true;
}

bool SRequestRoad::runStanza(const QDomElement &stanza, std::function<void()> job, bool read)
{
    if (!m_workers)
        return false;
    const Kind kind = read ? Read
                           : (stanza.attribute(QStringLiteral("type")) == QLatin1String("get") ? Get : Write);
    // A large request's stores were read on its parse thread: no walk over
    // its rows here, on the event loop.
    const SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
    const QStringList stores =
        dispatch.storesKnown && dispatch.element == stanza ? dispatch.stores : storesOf(stanza);
    if (dispatch.tree && dispatch.element == stanza) {
        // A large stanza's tree: let go after the job (and what it holds of
        // the tree), so that it is freed where its memory can be given back.
        job = [job = std::move(job), tree = dispatch.tree]() mutable {
            job();
            job = nullptr;
            tree.reset();
        };
    }
    Origin origin = originNow(stanza.attribute(QStringLiteral("from")));
    origin.asked = askedOf(stanza);
    runOrigin(origin, std::move(job), kind, stores);
    return true;
}

bool SRequestRoad::seesAll(const QString &bare) const
{
    return m_open || m_operators.contains(bare);
}

bool SRequestRoad::storesFresh(const Stores &s) const
{
    return s.known && s.generation == SReadCache::storeAccess().generation() && !s.read.hasExpired(kStoresMs);
}

QString SRequestRoad::keyOf(const QString &bare, const QString &name) const
{
    {
        QMutexLocker lock(&m_storesLock);
        const auto it = m_stores.constFind(bare);
        if (it != m_stores.constEnd()) {
            const int at = it->stores.indexOf(name);
            if (at >= 0)
                return it->keys.at(at);
        }
    }
    return SStoreKeys::known(name);
}

QStringList SRequestRoad::classify(const QString &bare, const QStringList &named, bool *unsure, bool *refresh) const
{
    *unsure = false;
    *refresh = false;
    QStringList own, ownKeys;
    {
        QMutexLocker lock(&m_storesLock);
        const auto it = m_stores.constFind(bare);
        if (it != m_stores.constEnd() && it->known) {
            own = it->stores;
            ownKeys = it->keys;
            *refresh = it->read.hasExpired(kStoresMs);
        } else {
            *refresh = true;
        }
    }
    if (own.isEmpty()) {
        own << bare;
        ownKeys << SStoreKeys::orSpelling(bare);
    }
    // A store's lane is its key: two spellings of one store are one lane,
    // as they are one store in the tables, and two stores the database
    // keeps apart are two lanes.
    const QSet<QString> mine(ownKeys.cbegin(), ownKeys.cend());
    // A store named: the sender's own among them (any for an account that
    // sees every store). One the cache does not know may have become the
    // sender's since it was read, on this process or another: its stores
    // are read again (and taken for this process) before it is served; so
    // is a spelling whose key was not read yet.
    QStringList lanes;
    if (!named.isEmpty()) {
        const bool all = seesAll(bare);
        for (const QString &store : named) {
            const int at = own.indexOf(store);
            const QString key = at >= 0 ? ownKeys.at(at) : SStoreKeys::known(store);
            if (!key.isEmpty() && (all || mine.contains(key))) {
                if (!lanes.contains(key))
                    lanes << key;
            } else {
                *unsure = true;
            }
        }
        if (!lanes.isEmpty())
            return lanes;
    }
    // None named (or none of the sender's): every store of the sender, its
    // own account only when it has no other.
    const QString bareKey = ownKeys.value(own.indexOf(bare), SStoreKeys::orSpelling(bare));
    for (const QString &key : qAsConst(ownKeys))
        if (key != bareKey && !lanes.contains(key))
            lanes << key;
    if (lanes.isEmpty())
        lanes << bareKey;
    return lanes;
}

QStringList SRequestRoad::lanesOf(const QString &bare, const QStringList &named) const
{
    bool unsure = false, refresh = false;
    return classify(bare, named, &unsure, &refresh);
}

void SRequestRoad::readStores(const QString &bare, const QStringList &named)
{
    // The same stores a station-written text of the sender reads, its own
    // account first (a store account is its own store).
    const quint64 generation = SReadCache::storeAccess().generation();
    SqlScope scope;
    scope.sender = bare;
    QVariantList binds;
    const QSqlDatabase db = m_database();
    QSqlQuery q(db);
    // Each with its key, as the database compares names (see SStoreKeys).
    q.prepare(QStringLiteral("SELECT s.store, %1 FROM (%2) s LIMIT %3")
                  .arg(SStoreKeys::expression(QStringLiteral("s.store")), scope.stores(binds))
                  .arg(kMostStores));
    for (const QVariant &v : qAsConst(binds))
        q.addBindValue(v);
    QStringList stores, keys;
    const bool ok = q.exec();
    if (ok) {
        while (q.next()) {
            const QString store = q.value(0).toString();
            const QString key = q.value(1).toString();
            // Another spelling of a store read before is that store.
            if (store.isEmpty() || keys.contains(key))
                continue;
            SStoreKeys::learn(store, key);
            stores << store;
            keys << key;
        }
        // The keys of the other names the request gives, read once for
        // each spelling.
        SStoreKeys::read(db, named);
    }
    QMutexLocker lock(&m_storesLock);
    if (m_stores.size() > 100000)
        m_stores.clear();
    Stores &entry = m_stores[bare];
    if (!ok) {
        // Tried again by the next request.
        entry.read.invalidate();
        return;
    }
    entry.stores = stores;
    entry.keys = keys;
    entry.generation = generation;
    entry.known = true;
    entry.read.start();
}

void SRequestRoad::hold(const QString &key, QXmppStream *stream)
{
    m_gate->hold(key, stream);
    if (stream)
        if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
            guard->setPaused(true);
}

void SRequestRoad::release(const QString &key, const QPointer<QXmppStream> &stream)
{
    if (!m_gate->release(key))
        return;
    // Its last request is answered: a stream being closed goes now (what it
    // sent meanwhile is read first, and answered by the gate).
    if (m_closing.contains(key))
        closeSoon(key);
    if (!stream)
        return;
    if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
        guard->setPaused(false);
}

struct SRequestRoad::Taken
{
    QStringList stores;
    SStoreHolds::Outcome outcome;
    // Not served here: its stores are held elsewhere, or could not be taken.
    bool refused() const;
};

void SRequestRoad::loggedIn(const QString &jid, QXmppStream *stream, const QString &key)
{
    if (key.isEmpty())
        return;
    const QString bare = QXmppUtils::jidToBareJid(jid);
    bool fresh = false;
    {
        QMutexLocker lock(&m_storesLock);
        const auto it = m_stores.constFind(bare);
        fresh = it != m_stores.constEnd() && storesFresh(*it);
    }
    const bool holding = m_holds != nullptr;
    // Admitted at once only while its stores' lease is fresh here; else
    // they are taken again (a claim of a store held here renews it).
    if (fresh && (!holding || m_holds->holdsNow(storesToHold(bare))))
        return;
    if (!m_loginWorkers) {
        // A server without request threads: all of it here.
        if (!holding)
            return;
        if (!fresh)
            readStores(bare);
        Taken taken;
        takeStores(bare, &taken);
        tookStores(jid, key, stream, taken, true);
        return;
    }
    // The stream's first request waits for its stores, so it counts
    // against them from the start, and is served only once they are this
    // process's.
    hold(key, stream);
    ++m_inFlight;
    QPointer<SRequestRoad> self(this);
    QPointer<QXmppStream> guarded(stream);
    auto taken = std::make_shared<Taken>();
    m_loginWorkers->run(key, [this, bare, fresh, holding, taken] {
        if (!fresh)
            readStores(bare);
        if (holding)
            takeStores(bare, taken.get());
    }, [self, jid, key, guarded, taken] {
        if (!self)
            return;
        self->tookStores(jid, key, guarded, *taken, true);
        --self->m_inFlight;
        self->release(key, guarded);
    });
}

QStringList SRequestRoad::storesToHold(const QString &bare) const
{
    if (m_operators.contains(bare))
        return {};
    QStringList stores;
    {
        QMutexLocker lock(&m_storesLock);
        const auto it = m_stores.constFind(bare);
        if (it == m_stores.constEnd() || !it->known)
            return {}; // not read: served as before, taken at its next login
        // Its own account (read first, in the spelling it logged in with)
        // is its store only when it has no other.
        const QString own = it->keys.value(it->stores.indexOf(bare));
        for (int i = 0; i < it->stores.size(); ++i)
            if (it->keys.at(i) != own)
                stores << it->stores.at(i);
    }
    if (stores.isEmpty())
        stores << bare;
    return stores;
}

void SRequestRoad::takeStores(const QString &bare, Taken *taken)
{
    taken->stores = storesToHold(bare);
    if (!m_holds || taken->stores.isEmpty() || m_holds->holdsNow(taken->stores))
        return;
    taken->outcome = m_holds->take(m_database(), taken->stores);
}

bool SRequestRoad::Taken::refused() const
{
    return outcome.failed || !outcome.elsewhere.isEmpty();
}

void SRequestRoad::tookStores(const QString &jid, const QString &key, const QPointer<QXmppStream> &stream,
                              const Taken &taken, bool atLogin)
{
    if (!taken.outcome.lost.isEmpty())
        lostStores(taken.outcome.lost);
    const QStringList &elsewhere = taken.outcome.elsewhere;
    auto *client = qobject_cast<QXmppIncomingClient *>(stream.data());
    if (!taken.refused() || !client)
        return;
    auto close = [&](const QString &host, const QString &text, bool again) {
        if (!atLogin) {
            closeWhenAnswered(client, key, host, text, again);
            return;
        }
        m_gate->discard(key);
        m_streams->closeElsewhere(client, host, text, again);
    };
    if (taken.outcome.failed) {
        // Served nowhere until its stores are known to be held here or
        // elsewhere: it logs in again.
        qWarning().noquote() << "station" << jid << "not served: its stores could not be taken for this process ("
                                 + m_holds->self() + "):" << taken.outcome.why;
        close(QString(),
              QStringLiteral("the stores of %1 could not be taken for this process (the database did not answer): "
                             "log in again")
                  .arg(QXmppUtils::jidToBareJid(jid)),
              true);
        return;
    }
    const QStringList &holders = taken.outcome.holders;
    // Its stores this process holds (a store the claim took was given back).
    QStringList here;
    for (const QString &store : taken.stores)
        if (!elsewhere.contains(store) && m_holds->holdsNow(store))
            here << store;
    QString text;
    QString host;
    if (taken.outcome.earlierRun && holders == QStringList{m_holds->self()} && here.isEmpty()) {
        // Held by the run before this one on this address, which is
        // stopping or whose lease has not lapsed yet: sending the station
        // here again would not help; it logs in again shortly.
        text = QStringLiteral("store %1 is still held by the earlier run of this process at %2 until it stops or its "
                              "lease lapses: log in again")
                   .arg(elsewhere.join(QStringLiteral(", ")), m_holds->self());
        qWarning().noquote() << "station" << jid << "not served yet:" << text;
        close(QString(), text, true);
        return;
    }
    if (holders.size() == 1 && here.isEmpty()) {
        // Its stores are served there, or by no process (that one takes
        // them): the station goes there.
        host = holders.first();
        text = QStringLiteral("store %1 is served by the process at %2").arg(elsewhere.join(QStringLiteral(", ")), host);
    } else {
        // Its stores are split over processes: no one process serves it.
        QStringList where;
        for (const QString &store : taken.stores) {
            const int at = elsewhere.indexOf(store);
            if (at >= 0)
                where << store + QStringLiteral(" by ") + taken.outcome.holderOf.at(at);
            else if (here.contains(store))
                where << store + QStringLiteral(" by ") + m_holds->self() + QStringLiteral(" (this process)");
        }
        text = QStringLiteral("the stores of %1 are served by different processes (%2): no one process serves it")
                   .arg(QXmppUtils::jidToBareJid(jid), where.join(QStringLiteral(", ")));
    }
    qWarning().noquote() << "station" << jid << "not served by this process (" + m_holds->self() + "):" << text;
    // Nothing of the stream is handled any more.
    close(host, text, false);
}

void SRequestRoad::holdStores(const QString &self, int leaseSeconds, const QString &run)
{
    m_holds.reset(new SStoreHolds(self, leaseSeconds, run));
    if (!m_renew) {
        m_renew = new QTimer(this);
        connect(m_renew, &QTimer::timeout, this, &SRequestRoad::renewStores);
    }
    // The renewal has a thread of its own: it never waits behind logins or
    // requests, and the event loop never waits for it.
    if (m_loginWorkers && !m_holdsWorker) {
        m_holdsWorker = new SWorkerPool(1, this, QStringLiteral("holds"));
        m_holdsWorker->setSpares(0);
    }
    // A renewal every quarter of the lease: a store's lease stays fresh here
    // (see SStoreHolds::holdsNow) through two renewals that fail.
    m_renew->start(int(qMax<qint64>(200, m_holds->leaseSeconds() * 1000LL / 4)));
    qInfo().noquote() << "this process holds the stores of its stations as" << self << "(run" << m_holds->run()
                      << ") with a lease of" << m_holds->leaseSeconds() << "seconds";
}

void SRequestRoad::releaseStores()
{
    if (m_renew)
        m_renew->stop();
    if (m_holdsWorker) {
        m_holdsWorker->stop();
        delete m_holdsWorker;
        m_holdsWorker = nullptr;
    }
    m_renewing = false;
    if (!m_holds)
        return;
    m_holds->release(m_database());
    m_holds.reset();
}

void SRequestRoad::renewStores()
{
    if (!m_holds)
        return;
    SStoreHolds *holds = m_holds.get();
    // A store whose last renewal is older than the lease may be another
    // process's by now, whether or not the database answers here: its
    // stations log in again, where it is served now.
    const QStringList ranOut = holds->lapsed();
    if (!ranOut.isEmpty())
        lostStores(ranOut, false);
    if (m_renewing)
        return;
    if (!m_holdsWorker) {
        bool ok = false;
        const QStringList lost = holds->renew(m_database(), &ok);
        if (!lost.isEmpty())
            lostStores(lost);
        return;
    }
    m_renewing = true;
    auto lost = std::make_shared<QStringList>();
    QPointer<SRequestRoad> self(this);
    m_holdsWorker->run(QStringLiteral("#store-holds"), [this, holds, lost] {
        bool ok = false;
        *lost = holds->renew(m_database(), &ok);
    }, [self, lost] {
        if (!self)
            return;
        self->m_renewing = false;
        if (!lost->isEmpty())
            self->lostStores(*lost);
    });
}

void SRequestRoad::lostStores(const QStringList &stores, bool taken)
{
    // Another process took them (their lease lapsed: the database did not
    // answer in time), or their lease ran out here: their stations here log
    // in again, and are sent where the stores are served then.
    if (taken)
        qWarning().noquote() << "this process no longer holds" << stores.join(QStringLiteral(", "))
                             << "(its lease lapsed and another process took them): their stations are closed";
    else
        qWarning().noquote() << "the lease of" << stores.join(QStringLiteral(", "))
                             << "ran out before this process could renew it: their stations are closed";
    QSet<QString> keys;
    for (const QString &store : stores)
        keys.insert(SStoreKeys::orSpelling(store));
    QList<QXmppIncomingClient *> streams;
    for (auto it = m_streams->online().cbegin(); it != m_streams->online().cend(); ++it) {
        bool theirs = false;
        for (const QString &store : storesToHold(it.key())) {
            const QString key = keyOf(it.key(), store);
            theirs = theirs || keys.contains(key.isEmpty() ? SStoreKeys::orSpelling(store) : key);
        }
        if (!theirs)
            continue;
        for (const QPointer<QXmppIncomingClient> &c : it.value())
            if (c)
                streams << c;
    }
    const QString text = taken ? QStringLiteral("its store is served by another process now")
                               : QStringLiteral("this process cannot tell whether it still serves its store: log in "
                                                "again");
    // Each once its requests are answered; what they sent and is not
    // handled yet is answered as not stored.
    for (QXmppIncomingClient *c : qAsConst(streams)) {
        const auto *guard = c->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly);
        closeWhenAnswered(c, guard ? guard->key() : QString(), QString(), text, true);
    }
}

void SRequestRoad::track(const Origin &origin)
{
    if (origin.asked && origin.key.startsWith(QLatin1Char('#')))
        m_tracked[origin.key] << origin;
}

int SRequestRoad::unanswered() const
{
    int n = 0;
    for (const QList<Origin> &origins : m_tracked)
        for (const Origin &origin : origins)
            if (origin.asked && !origin.asked->answered)
                ++n;
    return n;
}

void SRequestRoad::untrack(const Origin &origin)
{
    if (!origin.asked)
        return;
    const auto it = m_tracked.find(origin.key);
    if (it == m_tracked.end())
        return;
    for (int i = 0; i < it->size(); ++i)
        if (it->at(i).asked == origin.asked) {
            it->removeAt(i);
            break;
        }
    if (it->isEmpty())
        m_tracked.erase(it);
}

QByteArray SRequestRoad::refusal(const Asked &asked, const QString &why)
{
    // Its work began: what it wrote may have been stored.
    const bool maybe = asked.began.load() && asked.type == QLatin1String("set");
    QXmppIq answer(QXmppIq::Error);
    answer.setId(asked.id);
    answer.setTo(asked.from);
    answer.setFrom(asked.to);
    answer.setError(QXmppStanza::Error(
        QXmppStanza::Error::Wait,
        maybe ? QXmppStanza::Error::InternalServerError : QXmppStanza::Error::ServiceUnavailable,
        maybe ? QStringLiteral("its rows may have been stored: %1").arg(why) : SLoginGate::notHandled(asked.type, why)));
    QByteArray data;
    QXmlStreamWriter writer(&data);
    answer.toXml(&writer);
    return data;
}

void SRequestRoad::answerFromJob(const Origin &origin, const QString &why)
{
    if (!origin.asked)
        return;
    const OriginScope scope(&origin);
    bool sent = false;
    post(origin.from, refusal(*origin.asked, why), &sent);
}

void SRequestRoad::answerHere(const Origin &origin, const QString &why)
{
    Asked *asked = origin.asked.get();
    if (!asked || asked->answered)
        return;
    asked->answered = true;
    asked->givenByRoad.store(true);
    m_streams->deliverAnswer(qobject_cast<QXmppIncomingClient *>(origin.stream.data()), origin.jid, origin.from,
                             refusal(*asked, why));
}

QString SRequestRoad::notTaken(const Taken &taken)
{
    const SStoreHolds::Outcome &out = taken.outcome;
    if (out.failed)
        return QStringLiteral("its stores could not be taken for this process (%1): log in again").arg(out.why);
    QStringList where;
    for (int i = 0; i < out.elsewhere.size(); ++i)
        where << QStringLiteral("%1 by %2").arg(out.elsewhere.at(i), out.holderOf.value(i));
    return QStringLiteral("its stores are served by another process (%1): log in there")
        .arg(where.join(QLatin1String(", ")));
}

qint64 SRequestRoad::answerBoundMs() const
{
    // A statement that waits for the database's answer (a lock wait comes
    // first), then the read-back of a commit whose answer was lost (as long
    // as a statement waits, ten seconds at least, while the database does
    // not answer; a moment once it does), with a margin.
    const qint64 read = m_config.requestReadSeconds();
    return (read + qMax<qint64>(10, read) + 5) * 1000;
}

QString SRequestRoad::closingWhy(const QString &key) const
{
    QMutexLocker lock(&m_closingLock);
    return m_closingWhy.value(key);
}

void SRequestRoad::closeWhenAnswered(QXmppIncomingClient *stream, const QString &key, const QString &host,
                                     const QString &text, bool again)
{
    if (!stream)
        return;
    if (key.isEmpty()) {
        m_streams->closeElsewhere(stream, host, text, again);
        return;
    }
    if (m_closing.contains(key))
        return; // on its way already, for the first reason
    Closing &closing = m_closing[key];
    closing.stream = stream;
    closing.host = host;
    closing.text = text;
    closing.again = again;
    closing.since.start();
    {
        QMutexLocker lock(&m_closingLock);
        m_closingWhy.insert(key, text);
    }
    // What it sends from now on, or sent and waits, is not handled.
    m_gate->refuse(key, text);
    if (!m_gate->busy(key)) {
        closeSoon(key);
        return;
    }
    qInfo().noquote() << "the stream of" << stream->jid() << "is closed once its requests are answered:" << text;
    if (!m_closeOverdue) {
        m_closeOverdue = new QTimer(this);
        m_closeOverdue->setInterval(1000);
        connect(m_closeOverdue, &QTimer::timeout, this, &SRequestRoad::closeOverdue);
    }
    if (!m_closeOverdue->isActive())
        m_closeOverdue->start();
}

void SRequestRoad::closeSoon(const QString &key)
{
    const auto it = m_closing.find(key);
    if (it == m_closing.end() || it->soon)
        return;
    it->soon = true;
    // A moment for what it sent before to be read (the gate answers it):
    // a station that sent a request just before sees it answered, not cut.
    QTimer::singleShot(kCloseGraceMs, this, [this, key] { closeNow(key); });
}

void SRequestRoad::closeNow(const QString &key)
{
    const auto it = m_closing.find(key);
    if (it == m_closing.end())
        return;
    const Closing closing = it.value();
    m_closing.erase(it);
    {
        QMutexLocker lock(&m_closingLock);
        m_closingWhy.remove(key);
    }
    if (QXmppIncomingClient *stream = closing.stream.data()) {
        // What it holds read already is handed on first, and answered (at
        // once, or as it waits behind a request still running).
        if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
            guard->drain();
        m_gate->refuseWaiting(key);
        m_streams->closeElsewhere(stream, closing.host, closing.text, closing.again);
    }
    m_gate->discard(key);
    if (m_closing.isEmpty() && m_closeOverdue)
        m_closeOverdue->stop();
}

void SRequestRoad::closeOverdue()
{
    const qint64 bound = answerBoundMs();
    QStringList overdue;
    for (auto it = m_closing.cbegin(); it != m_closing.cend(); ++it)
        if (!it->soon && it->since.hasExpired(bound))
            overdue << it.key();
    for (const QString &key : qAsConst(overdue)) {
        // Their work may still be stored: they are answered so.
        const QString why = QStringLiteral("no answer within %1 s of its store being given up here (%2)")
                                .arg(bound / 1000)
                                .arg(m_closing.value(key).text);
        for (const Origin &origin : m_tracked.value(key))
            answerHere(origin, why);
        qWarning().noquote() << "requests of a stream still without an answer" << bound / 1000
                             << "s after its store was given up: answered as maybe stored, the stream closed";
        closeNow(key);
    }
    if (m_closing.isEmpty() && m_closeOverdue)
        m_closeOverdue->stop();
}

void SRequestRoad::answerLeft(const QString &why)
{
    for (auto it = m_tracked.cbegin(); it != m_tracked.cend(); ++it)
        for (const Origin &origin : it.value())
            answerHere(origin, why);
    m_tracked.clear();
    m_gate->refuseWaiting();
}

SRequestRoad::Origin SRequestRoad::originNow(const QString &from) const
{
    if (const Origin *o = origin())
        return *o;
    // The stream the stanza came on; a request started by no stanza
    // belongs to the sender's stream of that address.
    Origin o;
    o.from = from;
    const SStreamGuard::Dispatch dispatch = SStreamGuard::dispatching();
    o.key = dispatch.key;
    o.stream = dispatch.stream;
    if (o.key.isEmpty()) {
        if (QXmppStream *stream = m_streams->streamOf(from)) {
            o.stream = stream;
            if (auto *guard = stream->findChild<SStreamGuard *>(QString(), Qt::FindDirectChildrenOnly))
                o.key = guard->key();
        }
        if (o.key.isEmpty())
            o.key = from;
    }
    if (auto *client = qobject_cast<QXmppIncomingClient *>(o.stream.data()))
        o.jid = client->jid();
    return o;
}

void SRequestRoad::run(const QString &from, std::function<void()> job, Kind kind, const QStringList &named)
{
    SWorkerPool *pool = kind == Read && m_readers ? m_readers : m_workers;
    if (!pool) {
        job();
        return;
    }
    runOrigin(originNow(from), std::move(job), kind, named);
}

void SRequestRoad::runFor(const Origin &origin, std::function<void()> job, Kind kind, const QStringList &named)
{
    SWorkerPool *pool = kind == Read && m_readers ? m_readers : m_workers;
    if (!pool) {
        // On the event loop: the answer goes to the origin's stream here too.
        const OriginScope scope(&origin);
        job();
        return;
    }
    runOrigin(origin, std::move(job), kind, named);
}

void SRequestRoad::runOrigin(const Origin &origin, std::function<void()> job, Kind kind, const QStringList &named)
{
    const QString bare = QXmppUtils::jidToBareJid(origin.from);
    bool unsure = false, refresh = false;
    const QStringList lanes = classify(bare, named, &unsure, &refresh);
    if (unsure && m_loginWorkers) {
        // A store named that the sender may have joined since its stores
        // were read: read them again first (the stream waits meanwhile),
        // then the request takes its place. A store it joined since its
        // login is taken for this process as at a login: one held by
        // another process sends the station there, and the request is
        // served nowhere here.
        hold(origin.key, origin.stream);
        track(origin);
        ++m_inFlight;
        QPointer<SRequestRoad> self(this);
        auto taken = std::make_shared<Taken>();
        const bool holding = m_holds != nullptr;
        m_loginWorkers->run(origin.key, [this, bare, named, holding, taken] {
                                readStores(bare, named);
                                if (holding)
                                    takeStores(bare, taken.get());
                            },
                            [self, origin, bare, job = std::move(job), kind, named, taken]() mutable {
                                if (!self)
                                    return;
                                self->untrack(origin);
                                if (taken->refused() || !taken->outcome.lost.isEmpty()) {
                                    // Answered before its stream is sent away.
                                    self->answerHere(origin, notTaken(*taken));
                                    self->tookStores(origin.from, origin.key, origin.stream, *taken);
                                    --self->m_inFlight;
                                    self->release(origin.key, origin.stream);
                                    return;
                                }
                                bool unsure = false, refresh = false;
                                const QStringList lanes = self->classify(bare, named, &unsure, &refresh);
                                self->enqueue(origin, bare, std::move(job), kind, lanes, refresh);
                                --self->m_inFlight;
                                self->release(origin.key, origin.stream);
                            });
        return;
    }
    enqueue(origin, bare, std::move(job), kind, lanes, refresh);
}

void SRequestRoad::enqueue(const Origin &from, const QString &bare, std::function<void()> job, Kind kind,
                           const QStringList &stores, bool refresh)
{
    SWorkerPool *pool = kind == Read && m_readers ? m_readers : m_workers;
    if (refresh) {
        // One request reads them again; the others go on with what is known.
        QMutexLocker lock(&m_storesLock);
        m_stores[bare].read.start();
    }
    const QString key = from.key;
    const QPointer<QXmppStream> stream = from.stream;
    hold(key, stream);
    track(from);
    ++m_inFlight;
    QPointer<SRequestRoad> self(this);
    auto origin = std::make_shared<Origin>(from);
    // The parts of a request cut by store wait for no other part: each is
    // a station's request of its own to the pool (the stream itself waits
    // for all of them, see hold).
    const QString line = from.gather ? key + QLatin1Char('\x1f') + stores.value(0) : key;
    // A request acts for its sender's stores only while this process holds
    // them now; past the lease's fresh part they are claimed again first
    // (the claim says whether they are still this process's), and a
    // request of stores held elsewhere is not served: its stream is sent
    // there.
    auto refused = m_holds ? std::make_shared<Taken>() : std::shared_ptr<Taken>();
    pool->run(line, [this, job = std::move(job), origin, bare, refresh, refused, kind] {
        ZVMariaDb::takeWaitsGivenUp();
        const quint64 sentBefore = ZVMariaDb::statementsSent();
        auto count = qScopeGuard([this, sentBefore] {
            m_statements.fetch_add(ZVMariaDb::statementsSent() - sentBefore, std::memory_order_relaxed);
        });
        // Not begun: its stream is being closed (its stores were given up),
        // or its stores are not this process's now. It is answered so, as
        // each part of a request cut by store is.
        auto notBegun = [this, &origin](const QString &why) {
            answerFromJob(*origin, why);
            if (origin->gather)
                partDone(*origin);
        };
        const QString closing = closingWhy(origin->key);
        if (!closing.isEmpty())
            return notBegun(closing);
        if (refresh)
            readStores(bare);
        bool confirmed = false;
        SStoreHolds *const holds = m_holds.get();
        if (refused) {
            takeStores(bare, refused.get());
            if (refused->refused())
                return notBegun(notTaken(*refused));
            // Each of its statements goes ahead only while the stores are
            // still held now: a job that outlasts the lease's fresh part
            // (the database stopped answering) writes nothing more.
            // A write that reaches the database late (held by a lock, or
            // sent by a process paused right after the check) is confirmed
            // against the store's row inside its own transaction.
            if (!refused->stores.isEmpty()) {
                QStringList keys;
                for (const QString &store : qAsConst(refused->stores))
                    keys << SStoreKeys::orSpelling(store);
                const QSqlDatabase db = m_database();
                const QStringList stores = refused->stores;
                ZVMariaDb::Confirmation confirmation;
                confirmation.confirm = [holds, db, stores](quint64 work, bool *committing) {
                    return holds->confirm(db, stores, work, committing);
                };
                confirmation.committed = [holds, db, stores](quint64 work, qint64 sentMsAgo) {
                    return holds->committed(db, stores, work, sentMsAgo);
                };
                ZVMariaDb::setStatementGate([holds, keys] { return holds->holdsKeysNow(keys); }, db.driver(),
                                            std::move(confirmation));
                confirmed = true;
            }
        }
        if (origin->asked) {
            origin->asked->began.store(true);
            // Answered as not stored already (its stream was closed before
            // its turn came): it does not begin.
            if (origin->asked->givenByRoad.load()) {
                ZVMariaDb::setStatementGate(nullptr);
                if (origin->gather)
                    partDone(*origin);
                return;
            }
        }
        // What a request may write is one transaction, confirmed once; a
        // search or report writes alone.
        runJob(*origin, job, confirmed && kind != Read);
        ZVMariaDb::setStatementGate(nullptr);
        // A commit of it read back (its answer lost): its stores' rows are
        // given back as any other again.
        if (confirmed && holds->readingBack())
            holds->readBackOver(refused->stores);
        // Whatever the job left, the thread's next request starts on a
        // working session.
        ZVMariaDb::endLostTransaction(m_database());
        if (origin->gather)
            partDone(*origin);
        if (const int n = ZVMariaDb::takeWaitsGivenUp())
            qWarning().noquote() << "request of" << origin->from << "gave up waiting for the database:" << n
                                 << (n == 1 ? "statement" : "statements");
    }, [self, key, stream, origin, refused] {
        if (!self)
            return;
        self->untrack(*origin);
        if (refused && (refused->refused() || !refused->outcome.lost.isEmpty()))
            self->tookStores(origin->jid.isEmpty() ? origin->from : origin->jid, key, stream, *refused);
        // The last request's answer is out: what the requests freed goes back.
        if (--self->m_inFlight == 0)
            ZVMemory::giveBack();
        self->release(key, stream);
    }, stores, kind == Write ? stores : kind == Account ? QStringList{bare} : QStringList());
}

void SRequestRoad::runJob(const Origin &origin, const std::function<void()> &job, bool together)
{
    if (!together) {
        const OriginScope scope(&origin);
        job();
        return;
    }
    ZVMariaDb::WorkMode mode = ZVMariaDb::WorkMode::Together;
    QString refusal;
    for (int attempt = 1;; ++attempt) {
        if (origin.gather) {
            QMutexLocker lock(&origin.gather->lock);
            origin.gather->sent[origin.part].clear();
            origin.gather->own[origin.part].clear();
        }
        ZVMariaDb::beginRequestWork(mode, refusal);
        {
            const OriginScope scope(&origin);
            job();
        }
        QSqlError why;
        const ZVMariaDb::WorkEnd end = ZVMariaDb::endRequestWork(&why);
        if (end == ZVMariaDb::WorkEnd::Stored)
            return;
        // Nothing of that run is stored, and nothing of it is sent.
        SWorkerPool::dropDeferred();
        if (end == ZVMariaDb::WorkEnd::RunAgain && attempt < ZVMariaDb::kTries) {
            qDebug().noquote() << "request of" << origin.from << "runs again:" << ZVMariaDb::failureText(why);
            ZVMariaDb::pauseBeforeRetry(attempt);
            continue;
        }
        if (end == ZVMariaDb::WorkEnd::Refused) {
            qWarning().noquote() << "request of" << origin.from << "not stored:" << ZVMariaDb::failureText(why);
            mode = ZVMariaDb::WorkMode::Refused;
            refusal = ZVMariaDb::failureText(why);
        } else {
            // Lost otherwise, or as a last try: each write alone.
            qWarning().noquote() << "request of" << origin.from << "runs again, each write alone:"
                                 << ZVMariaDb::failureText(why);
            mode = ZVMariaDb::WorkMode::Alone;
        }
    }
}

bool SRequestRoad::post(const QString &to, const QByteArray &data, bool *sent)
{
    const bool onLoop = QThread::currentThread() == thread();
    const Origin *o = origin();
    // On the event loop only the later step of a request (see runFor).
    if (onLoop ? !o : !SWorkerPool::inJob())
        return false;
    SStreams *streams = m_streams;
    *sent = streams->hasStream(to);
    if (o && o->gather && to == o->from) {
        // One part of a request cut by store: its answer waits for the others.
        QMutexLocker lock(&o->gather->lock);
        o->gather->sent[o->part] << data;
        return true;
    }
    if (o && o->gather && to == QXmppUtils::jidToBareJid(o->from)) {
        // Its copy to the sender's own address: the sender's other streams
        // get it now, the asking stream after the answer (see holdOwnCopy).
        holdOwnCopy(*o, data);
        SWorkerPool::defer(streams, [streams, to, data, except = o->stream] {
            streams->deliverLocal(to, data, except.data());
        });
        return true;
    }
    if (o && to == o->from && o->key.startsWith(QLatin1Char('#'))) {
        // The answer: to the stream that sent the request, not to another
        // stream of the same address (a station that came back). A request
        // sent from the account's bare address is answered to that address:
        // its other streams get the answer too, as the library routes a
        // bare address, but for a stream that took the asking one's place.
        // Once the road answered the request itself (its stream is being
        // closed), what its work sends the asking stream is dropped.
        // Its answer, the first stanza of its id to it, says who answered.
        const std::shared_ptr<Asked> &asked = o->asked;
        const bool answer = asked && asked->ofServer && !asked->idAttribute.isEmpty() && data.startsWith("<iq")
            && data.left(data.indexOf('>')).contains(asked->idAttribute) && !asked->fromSet.exchange(true);
        auto deliver = [streams, stream = o->stream, jid = o->jid, to,
                        data = answer ? withAnswerFrom(data, asked->to) : data, asked = o->asked] {
            if (asked) {
                if (asked->givenByRoad)
                    return;
                if (data.startsWith("<iq") && data.left(data.indexOf('>')).contains(asked->idAttribute))
                    asked->answered = true;
            }
            streams->deliverAnswer(qobject_cast<QXmppIncomingClient *>(stream.data()), jid, to, data);
        };
        if (onLoop)
            deliver();
        else
            SWorkerPool::defer(streams, deliver);
        return true;
    }
    if (onLoop)
        return false;
    SWorkerPool::defer(streams, [streams, to, data] { streams->deliverLocal(to, data); });
    return true;
}

void SRequestRoad::partDone(const Origin &origin)
{
    QList<QByteArray> answers, after;
    QStringList stores;
    {
        QMutexLocker lock(&origin.gather->lock);
        if (--origin.gather->left > 0)
            return;
        for (const QList<QByteArray> &sent : qAsConst(origin.gather->sent)) {
            answers << sent.value(0);
            after << sent.mid(1);
        }
    }
    QList<QByteArray> own;
    {
        QMutexLocker lock(&origin.gather->lock);
        for (const QList<QByteArray> &copies : qAsConst(origin.gather->own))
            own << copies;
    }
    // The last part: one answer, then what else the parts sent the sender,
    // then their copies to its own address (the answer comes first, as for
    // a request of one store).
    Origin whole = origin;
    whole.gather.reset();
    const OriginScope scope(&whole);
    bool sent = false;
    QList<QByteArray> given;
    for (const QByteArray &a : qAsConst(answers))
        if (!a.isEmpty())
            given << a;
    if (!given.isEmpty()) {
        QStringList partStores;
        QList<QVector<int>> places;
        for (int i = 0; i < answers.size(); ++i)
            if (!answers.at(i).isEmpty()) {
                partStores << origin.gather->storeOf.value(i);
                places << origin.gather->rowsOf.value(i);
            }
        post(whole.from, mergeAnswers(given, partStores, origin.gather->store, places), &sent);
    }
    for (const QByteArray &data : qAsConst(after))
        post(whole.from, data, &sent);
    for (const QByteArray &data : qAsConst(own))
        post(whole.from, data, &sent);
}

void SRequestRoad::holdOwnCopy(const Origin &origin, const QByteArray &data)
{
    QMutexLocker lock(&origin.gather->lock);
    origin.gather->own[origin.part] << data;
}

bool SRequestRoad::postToEach(QXmppStanza &stanza, const QStringList &bareJids, const QString &skip, int *reached)
{
    if (QThread::currentThread() == thread() || !SWorkerPool::inJob())
        return false;
    SStreams *streams = m_streams;
    const QStringList accounts = streams->reachable(bareJids, skip);
    *reached = accounts.size();
    if (accounts.isEmpty())
        return true;
    const QList<QByteArray> parts = SStreams::addresseeParts(stanza);
    // One part of a request cut by store: the asking stream gets its copy
    // after the answer, the sender's other streams and everyone else now.
    const Origin *o = origin();
    const QString own = o && o->gather ? QXmppUtils::jidToBareJid(o->from) : QString();
    QPointer<QXmppStream> except;
    if (!own.isEmpty() && accounts.contains(own)) {
        holdOwnCopy(*o, SStreams::addressedCopy(parts, own));
        except = o->stream;
    }
    SWorkerPool::defer(streams, [streams, parts, accounts, except] {
        streams->deliverEach(parts, accounts, QString(), nullptr, except.data());
    });
    stanza.setTo(accounts.last());
    return true;
}
