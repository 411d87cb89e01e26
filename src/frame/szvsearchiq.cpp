#include "frame/szvsearchiq.h"

#include <QDebug>
#include <QDomElement>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "frame/shost.h"
#include "frame/shandler.h"
#include "frame/zvsearchiq.h"

SZVSearchIq::SZVSearchIq() : m_tableName(QStringLiteral("user_tb")) {}

SZVSearchIq::~SZVSearchIq() = default;

bool SZVSearchIq::handleStanza(const QDomElement &stanza)
{
    if (stanza.tagName() != QLatin1String("iq") || !ZVSearchIq::isSearchIq(stanza))
        return false;
    const QDomDocument doc = stanza.ownerDocument(); // lives as long as the element is read
    auto run = [this, doc, stanza] {
        ZVSearchIq request;
        request.parse(stanza);
        if (request.type() == QXmppIq::Get)
            search(request);
    };
    // A read: on the read threads.
    auto *host = SHost::of(server());
    if (!host || !host->runStanza(stanza, run, true))
        run();
    return true;
}

void SZVSearchIq::search(const ZVSearchIq &request)
{
    auto *srv = SHost::of(server());
    if (!srv)
        return;
    // The fragment is a bound value inside the pattern: a quote in it is
    // just a character, while "%" and "_" keep their wildcard meaning.
    const QString sql = QStringLiteral("SELECT gid FROM ") + m_tableName + QStringLiteral(" WHERE gid LIKE :search");
    qDebug() << sql << request.searchText();

    ZVSearchIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setFrom(request.to());
    reply.setType(QXmppIq::Result);

    QSqlQuery query(srv->database());
    bool ok = query.prepare(sql);
    if (ok) {
        query.bindValue(QStringLiteral(":search"),
                        QLatin1Char('%') + request.searchText() + QLatin1Char('%'));
        ok = query.exec();
    }
    if (!ok) {
        SHandler::statementFailed(reply, QStringLiteral("user search failed"), query.lastError());
    } else {
        while (query.next())
            reply.addItem(ZVSearchIq::Row{query.value(0).toString()});
    }
    srv->sendStanza(reply);
}
