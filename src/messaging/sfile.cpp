#include "messaging/sfile.h"

#include <QDebug>
#include <QPointer>
#include <QSqlQuery>

#include "frame/shost.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/spersonrows.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvfile");
}

const ZVStanzaDesc &SFile::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kNs;
        for (const char *f : {"jid", "local_name", "extension", "global_path", "global_id", "upload_cmd", "status"})
            w.fields.append({QString::fromLatin1(f), ZVFieldType::Text, QString()});
        w.fields.append({QStringLiteral("time_stamp"), ZVFieldType::DateTime, QString()});
        return w;
    }();
    return d;
}

SFile::SFile(SHost *server, const SEntityDesc &desc) : m_records(new SFileRecords(server, this, desc))
{
    setObjectName(QStringLiteral("SFile"));
}

void SFile::setHttpServer(const QString &baseUrl, int port)
{
    m_records->setHttpServer(baseUrl, port);
}

bool SFile::handleStanza(const QDomElement &element)
{
    if (element.tagName() != QLatin1String("iq") || !ZVEntityIq::hasQueryNamespace(element, kNs))
        return false;
    QPointer<SFileRecords> records(m_records);
    auto *host = SHost::of(server());
    const QDomDocument doc = element.ownerDocument(); // lives as long as the element is read
    if (!host || !host->runStanza(element, [records, doc, element] {
            if (records)
                records->handleIq(element);
        }))
        m_records->handleIq(element);
    return true;
}

SFileRecords::SFileRecords(SHost *server, QObject *parent, const SEntityDesc &desc)
    : SEntityHandler(server, nullptr, parent, desc)
{
}

// A record is read by whom reaches the account it names (a get reads the
// records of the accounts the sender reaches alone: readsAsViews), written
// only by the account it names, and an existing record only by the account
// it already names: each as the database compares names (SPersonOwner).
QString SFileRecords::requestRefusal(const ZVEntityIq &request)
{
    if (request.type() != QXmppIq::Set)
        return QString();
    const QString who = sender(request);
    const SStoreAccess *access = registry() ? registry()->access() : nullptr;
    for (const ZVItem &r : request.itemsRef()) {
        QList<QPair<QString, QString>> stored;
        if (!r.value(QStringLiteral("global_id")).isEmpty())
            stored << qMakePair(QStringLiteral("global_id"), r.value(QStringLiteral("global_id")));
        const SPersonOwner owner =
            SPersonOwner::of(database(), access, who, m_desc.table, r.value(QStringLiteral("jid")), stored);
        bool refused = !owner.error.isEmpty() || !owner.isSender;
        for (const SPersonOwner::Stored &s : owner.stored)
            refused = refused || !s.isSender;
        if (refused) {
            qDebug() << "file record refused:" << who << "for" << r.value(QStringLiteral("jid"))
                     << r.value(QStringLiteral("global_id"));
            return QStringLiteral("not the record's owner");
        }
    }
    return QString();
}

// A new record gets its number from the database and the file store's URLs.
bool SFileRecords::beforeWrite(ZVItem &row, const ZVEntityIq &request)
{
    Q_UNUSED(request)
    if (!row.value(QStringLiteral("global_id")).isEmpty())
        return true;
    QString prefix;
    {
        QMutexLocker lock(&m_httpLock);
        prefix = m_baseUrl + QLatin1Char(':') + QString::number(m_port) + QLatin1Char('/');
    }
    row.remove(QStringLiteral("global_id"));
    row.setValue(QStringLiteral("global_path"), prefix + QStringLiteral("uploads"));
    row.setValue(QStringLiteral("upload_cmd"), prefix + QStringLiteral("upload"));
    return true;
}

void SFileRecords::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    if (row.value(QStringLiteral("global_id")).isEmpty())
        row.setValue(QStringLiteral("global_id"), query.lastInsertId().toString());
}

void SFileRecords::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    Q_UNUSED(row)
    qDebug() << query.executedQuery();
    qDebug() << query.boundValues();
    qDebug() << query.lastQuery();
    setWriteFailure(reply, query);
}

// A get answers the request's own rows first, then each record found with
// the upload URL its request row carried; a key that is no record number
// finds nothing.
void SFileRecords::filterReply(ZVEntityIq &reply, const ZVEntityIq &request)
{
    ZVEntityIq full(request);
    full.setType(reply.type());
    full.setError(reply.error());
    full.setTo(request.from());
    for (ZVItem row : reply.itemsRef()) {
        bool number = false;
        row.value(QStringLiteral("global_id")).toLongLong(&number);
        if (!number)
            continue;
        for (const ZVItem &asked : request.itemsRef()) {
            if (asked.value(QStringLiteral("global_id")) == row.value(QStringLiteral("global_id"))) {
                if (asked.contains(QStringLiteral("upload_cmd")))
                    row.setValue(QStringLiteral("upload_cmd"), asked.value(QStringLiteral("upload_cmd")));
                break;
            }
        }
        full.addItem(row);
    }
    reply = full;
}

// Nothing is announced: no other station is told of a record.
void SFileRecords::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply)
}
