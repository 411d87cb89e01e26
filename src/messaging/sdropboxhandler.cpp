#include "messaging/sdropboxhandler.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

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

// Tokens and secrets belong to one user: only that user reads or writes them.
QString SDropboxHandler::requestRefusal(const ZVEntityIq &request)
{
    const QString who = sender(request);
    for (const ZVItem &row : request.itemsRef()) {
        if (row.contains(QStringLiteral("bjid")) && row.value(QStringLiteral("bjid")) != who) {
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
