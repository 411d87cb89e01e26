#include "stored_value/sechoentityhandler.h"

#include <QSqlQuery>

#include "protocol/zvclock.h"
#include "protocol/zvutils.h"

SEchoEntityHandler::SEchoEntityHandler(InBandServer *server, SPersonManager *personManager, QObject *parent,
                                       const SEntityDesc &desc, const QString &failedStatus, bool announce)
    : SEntityHandler(server, personManager, parent, desc), m_failedStatus(failedStatus), m_announce(announce)
{
}

void SEchoEntityHandler::set(ZVEntityIq &request)
{
    if (!allowStores(request, storesOf(request))) {
        refuse(request, m_desc.wire.ns, QStringLiteral("store access"));
        return;
    }
    ZVEntityIq reply = makeReply(request, true);
    const QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(m_upsert);
    for (const ZVItem &r : request.itemsRef()) {
        ZVItem row(r);
        if (!m_desc.newIdAttr.isEmpty() && row.value(m_desc.newIdAttr).isEmpty())
            row.setValue(m_desc.newIdAttr, ZVUtils::uuid());
        ZVItem bound;
        if (m_desc.wire.fields.isEmpty()) {
            bound = row;
        } else {
            // An absent or unreadable date-time is stored as NULL, not as
            // the column's default.
            for (const ZVField &f : m_desc.wire.fields)
                if (row.contains(f.attr) && !(f.type == ZVFieldType::DateTime && row.value(f.attr).isEmpty()))
                    bound.setValue(f.col(), row.value(f.attr));
        }
        if (m_desc.stampCreatedOn && m_placeholders.contains(QStringLiteral("created_on")))
            bound.setValue(QStringLiteral("created_on"), ZVUtils::dateToString(ZVClock::now()));
        bindRow(q, m_desc.table, m_placeholders, bound, db);
        if (!q.exec()) {
            logWriteFailure(m_desc.failureLabel, q);
            reply.setType(QXmppIq::Error);
            if (!m_failedStatus.isEmpty())
                row.setStatus(m_failedStatus);
        }
        reply.addItem(row);
    }
    send(reply);
    if (m_announce)
        Q_EMIT dataChanged(reply.store(), reply);
}
