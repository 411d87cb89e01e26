#include "messaging/sdropboxhandler.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "server/inbandserver.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvdropbox");
}

const ZVStanzaDesc &SDropboxHandler::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kNs;
        w.fields = {{QStringLiteral("bjid"), ZVFieldType::Text, QString()},
                    {QStringLiteral("token"), ZVFieldType::Text, QString()},
                    {QStringLiteral("secret"), ZVFieldType::Text, QString()},
                    {QStringLiteral("status"), ZVFieldType::Text, QString()}};
        return w;
    }();
    return d;
}

SDropboxHandler::SDropboxHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SDropboxHandler::handleIq(QDomElement stanza)
{
    ZVDropboxIq request(&wire());
    request.parse(stanza);
    if (request.type() != QXmppIq::Get && request.type() != QXmppIq::Set)
        return;
    // Tokens and secrets belong to one user: only that user reads or writes them.
    if (!ownsEveryRow(request)) {
        qDebug() << "file-storage credentials refused:" << sender(request);
        refuse(request, kNs, QStringLiteral("not the owner"));
        return;
    }
    if (request.type() == QXmppIq::Get)
        get(request);
    else
        set(request);
}

bool SDropboxHandler::ownsEveryRow(const ZVDropboxIq &request) const
{
    const QString who = sender(request);
    for (const ZVItem &row : request.itemsRef())
        if (row.contains(QStringLiteral("bjid")) && row.value(QStringLiteral("bjid")) != who)
            return false;
    return true;
}

void SDropboxHandler::get(ZVDropboxIq &request)
{
    ZVDropboxIq reply(&wire());
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    for (const ZVItem &r : request.itemsRef()) {
        QSqlQuery q(database());
        q.prepare(ZVSql::select(QStringLiteral("dropbox_tb")) + QStringLiteral(" WHERE bjid=?"));
        q.addBindValue(r.value(QStringLiteral("bjid")).isNull() ? QString(QLatin1String("")) : r.value(QStringLiteral("bjid")));
        if (!q.exec())
            continue;
        while (q.next()) {
            ZVItem row(r);
            for (const QString &c : {QStringLiteral("token"), QStringLiteral("secret"), QStringLiteral("status")})
                row.setValue(c, q.value(c).toString());
            reply.addItem(row);
        }
    }
    send(reply);
}

void SDropboxHandler::set(ZVDropboxIq &request)
{
    ZVDropboxIq reply(&wire());
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("dropbox_tb")));
    const QVariant null(QVariant::String);
    for (const ZVItem &row : request.itemsRef()) {
        for (const QString &c : {QStringLiteral("bjid"), QStringLiteral("token"), QStringLiteral("secret"),
                                 QStringLiteral("status")})
            q.bindValue(QLatin1Char(':') + c, row.contains(c) ? QVariant(row.value(c)) : null);
        if (!q.exec()) {
            // The statement text only: the bound values hold the secrets.
            qDebug() << q.lastError();
            qDebug() << q.executedQuery();
            reply.setType(QXmppIq::Error);
        }
        reply.addItem(row);
    }
    send(reply);
    Q_EMIT dropboxChanged(reply);
}
