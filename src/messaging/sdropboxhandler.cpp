#include "messaging/sdropboxhandler.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "frame/spersonrows.h"

const ZVStanzaDesc &SDropboxHandler::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = QStringLiteral("urn:xmpp:zvdropbox");
        w.fields = {{QStringLiteral("bjid"), ZVFieldType::Text, QString()},
                    {QStringLiteral("token"), ZVFieldType::Text, QString()},
                    {QStringLiteral("secret"), ZVFieldType::Text, QString()},
                    {QStringLiteral("status"), ZVFieldType::Text, QString()}};
        return w;
    }();
    return d;
}

// Tokens and secrets belong to one user: only that user reads or writes
// them, named as the database compares names (SPersonOwner).
QString SDropboxHandler::requestRefusal(const ZVEntityIq &request)
{
    const QString who = sender(request);
    const SStoreAccess *access = registry() ? registry()->access() : nullptr;
    for (const ZVItem &row : request.itemsRef()) {
        if (row.contains(QStringLiteral("bjid"))
            && !SPersonOwner::of(database(), access, who, m_desc.table, row.value(QStringLiteral("bjid"))).isSender) {
            qDebug() << "file-storage credentials refused:" << who;
            return QStringLiteral("not the owner");
        }
    }
    return QString();
}

namespace {
ZVItem withoutSecrets(ZVItem row)
{
    row.remove(QStringLiteral("token"));
    row.remove(QStringLiteral("secret"));
    return row;
}
}

void SDropboxHandler::afterWrite(ZVItem &row, const QSqlQuery &query)
{
    Q_UNUSED(query)
    row = withoutSecrets(row);
}

void SDropboxHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    // The statement text only: the bound values hold the secrets.
    qDebug() << query.lastError();
    qDebug() << query.executedQuery();
    setWriteFailure(reply, query);
    reply.addItem(withoutSecrets(row));
}

void SDropboxHandler::announce(ZVEntityIq &reply)
{
    Q_EMIT dropboxChanged(reply);
}
