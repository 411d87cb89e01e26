#include "sync/schangelisthandler.h"

#include <QDebug>
#include <QSqlQuery>

#include "database/zvsql.h"
#include "server/inbandserver.h"

SChangeListHandler::SChangeListHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent,
                     SEntityHandler::genericDesc(QStringLiteral("urn:xmpp:zvchangelist"), QStringLiteral("change_list_tb")))
{
}

bool SChangeListHandler::addChangeList(const ZVChangeListRow &row)
{
    QSqlQuery q(database());
    q.prepare(ZVSql::upsert(QStringLiteral("change_list_tb")));
    const QVariant null(QVariant::String);
    q.bindValue(QStringLiteral(":id"), row.id.isEmpty() ? null : QVariant(row.id));
    q.bindValue(QStringLiteral(":item_id"), row.item_id);
    q.bindValue(QStringLiteral(":name"), row.name);
    q.bindValue(QStringLiteral(":value"), row.value);
    q.bindValue(QStringLiteral(":store"), row.store);
    q.bindValue(QStringLiteral(":created_on"), row.created_on);
    if (q.exec())
        return true;
    logWriteFailure(QStringLiteral("error inserting change list : "), q);
    return false;
}
