#include "messaging/sfile.h"
#include "server/saccess.h"

#include <QDebug>
#include <QSqlQuery>
#include <QSqlRecord>

#include "database/zvsql.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"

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

SFile::SFile(InBandServer *server) : m_server(server)
{
    setObjectName(QStringLiteral("SFile"));
}

void SFile::setHttpServer(const QString &baseUrl, int port)
{
    m_baseUrl = baseUrl;
    m_port = port;
}

bool SFile::handleStanza(const QDomElement &element)
{
    if (element.tagName() != QLatin1String("iq") || !ZVEntityIq::hasQueryNamespace(element, kNs))
        return false;
    ZVFileIq request(&wire());
    request.parse(element);
    if (request.type() == QXmppIq::Get)
        get(request);
    else if (request.type() == QXmppIq::Set)
        set(request);
    return true;
}

void SFile::get(const ZVFileIq &request)
{
    ZVFileIq reply = request;
    reply.setType(QXmppIq::Result);
    reply.setTo(request.from());
    for (const ZVItem &r : request.itemsRef()) {
        bool ok = false;
        const qlonglong number = r.value(QStringLiteral("global_id")).toLongLong(&ok);
        if (!ok)
            continue; // not a record number: nothing found
        QSqlQuery q(m_server->database());
        q.prepare(ZVSql::select(QStringLiteral("file_tb")) + QStringLiteral(" WHERE global_id=?"));
        q.addBindValue(number);
        if (!q.exec())
            continue;
        while (q.next()) {
            ZVItem row(r);
            for (const char *c : {"jid", "local_name", "extension", "global_path", "status"})
                row.setValue(QString::fromLatin1(c), q.value(QString::fromLatin1(c)).toString());
            row.setValue(QStringLiteral("time_stamp"), ZVUtils::dateToString(q.value(QStringLiteral("time_stamp")).toDateTime()));
            reply.addItem(row);
        }
    }
    m_server->sendStanza(reply);
}

void SFile::set(const ZVFileIq &request)
{
    const QString prefix = m_baseUrl + QLatin1Char(':') + QString::number(m_port) + QLatin1Char('/');
    ZVFileIq reply(&wire());
    reply.setId(request.id());
    reply.setType(QXmppIq::Result);
    reply.setTo(request.from());
    // A record is written only by the account it names, and an existing
    // record only by the account it already names.
    const QString sender = SStoreAccess::bare(request.from());
    for (const ZVItem &r : request.itemsRef()) {
        QString owner = SStoreAccess::bare(r.value(QStringLiteral("jid")));
        bool refused = owner != sender;
        if (!refused && !r.value(QStringLiteral("global_id")).isEmpty()) {
            QSqlQuery stored(m_server->database());
            stored.prepare(QStringLiteral("SELECT jid FROM file_tb WHERE global_id=?"));
            stored.addBindValue(r.value(QStringLiteral("global_id")));
            if (!stored.exec()) {
                refused = true;
            } else {
                while (stored.next())
                    if (SStoreAccess::bare(stored.value(0).toString()) != sender)
                        refused = true;
            }
        }
        if (refused) {
            qDebug() << "file record refused:" << sender << "for" << owner << r.value(QStringLiteral("global_id"));
            reply.setType(QXmppIq::Error);
            reply.setError(QXmppStanza::Error(QXmppStanza::Error::Auth, QXmppStanza::Error::Forbidden,
                                              QStringLiteral("not the record's owner")));
            m_server->sendStanza(reply);
            return;
        }
    }
    QSqlQuery q(m_server->database());
    q.prepare(ZVSql::upsert(QStringLiteral("file_tb")));
    const QVariant null(QVariant::String);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        const bool isNew = row.value(QStringLiteral("global_id")).isEmpty();
        auto text = [&](const char *key) {
            const QString k = QString::fromLatin1(key);
            return row.contains(k) ? QVariant(row.value(k)) : null;
        };
        if (isNew) {
            row.setValue(QStringLiteral("global_path"), prefix + QStringLiteral("uploads"));
            row.setValue(QStringLiteral("upload_cmd"), prefix + QStringLiteral("upload"));
            q.bindValue(QStringLiteral(":global_id"), QVariant(QVariant::LongLong));
        } else {
            q.bindValue(QStringLiteral(":global_id"), row.value(QStringLiteral("global_id")));
        }
        q.bindValue(QStringLiteral(":global_path"), text("global_path"));
        q.bindValue(QStringLiteral(":jid"), text("jid"));
        q.bindValue(QStringLiteral(":local_name"), text("local_name"));
        q.bindValue(QStringLiteral(":extension"), text("extension"));
        q.bindValue(QStringLiteral(":status"), text("status"));
        const QDateTime ts = ZVUtils::stringToDate(row.value(QStringLiteral("time_stamp")));
        q.bindValue(QStringLiteral(":time_stamp"), ts.isValid() ? QVariant(ts) : QVariant(QVariant::DateTime));
        if (q.exec()) {
            if (isNew)
                row.setValue(QStringLiteral("global_id"), q.lastInsertId().toString());
            reply.addItem(row);
        } else {
            qDebug() << q.executedQuery();
            qDebug() << q.boundValues();
            qDebug() << q.lastQuery();
            reply.setType(QXmppIq::Error);
        }
    }
    m_server->sendStanza(reply);
}

void InBandServer::httpServer(const QString &baseUrl, int port)
{
    for (QXmppServerExtension *e : extensions()) {
        if (auto *file = qobject_cast<SFile *>(e)) {
            file->setHttpServer(baseUrl, port);
            return;
        }
    }
}
