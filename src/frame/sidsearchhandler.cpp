#include "frame/sidsearchhandler.h"

#include <QDebug>
#include <QSqlQuery>
#include <QSqlRecord>

#include "protocol/zvbaseiq.h"
#include "protocol/zvsqlconditions.h"
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "stationsql/stationsql.h"

SIdSearchHandler::SIdSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                                   const SSearchDesc &desc)
    : SHandler(server, personManager, parent), m_desc(desc)
{
}

SSearchDesc SIdSearchHandler::genericDesc(const QString &ns, const QString &table)
{
    SSearchDesc d;
    d.wire.ns = ns;
    d.rule.mode = SqlGuardRule::Statement;
    if (!table.isEmpty())
        d.rule.tables << table;
    return d;
}

void SIdSearchHandler::handleIq(QDomElement stanza)
{
    ZVIdSearchIq request(&m_desc.wire);
    request.parse(stanza);
    if (request.type() == QXmppIq::Get)
        search(request);
}

QString SIdSearchHandler::statement(const ZVIdSearchIq &request, QString *refused) const
{
    QString reason;
    // The period applies to the rows the text reads, whatever follows its
    // condition (GROUP BY, ORDER BY, LIMIT...).
    const QString period = m_desc.shape == SSearchDesc::Plain
        ? QString()
        : m_desc.textPeriod ? textPeriodCondition(request.start(), request.end(), m_desc.periodColumn)
                            : periodCondition(request.start(), request.end(), m_desc.periodColumn);
    switch (m_desc.shape) {
    case SSearchDesc::Plain:
    case SSearchDesc::PlainPeriod: {
        if (!request.sql().isEmpty())
            reason = SqlGuard::check(request.sql(), m_desc.rule);
        if (!reason.isEmpty())
            break;
        // Nothing to run without a text of the station's own; a period
        // alone is no statement.
        if (request.sql().isEmpty()) {
            if (period.isEmpty())
                return QString();
            reason = QStringLiteral("a period without a statement (sql is empty)");
            break;
        }
        const QString text = SqlGuard::withCondition(request.sql(), period, &reason);
        if (!reason.isEmpty())
            break;
        return text;
    }
    case SSearchDesc::Prefix: {
        SqlGuardRule clause = m_desc.rule;
        clause.mode = SqlGuardRule::Clause;
        reason = SqlGuard::check(request.sql(), clause);
        if (reason.isEmpty())
            reason = SqlGuard::check(request.tail(), clause);
        if (!reason.isEmpty())
            break;
        const QString text = SqlGuard::withCondition(
            m_desc.prefix
                + SqlGuard::enclosed(request.sql(), m_desc.prefix.trimmed().endsWith(QLatin1String("WHERE"), Qt::CaseInsensitive))
                + (request.tail().isEmpty() ? QString() : QStringLiteral(" ") + request.tail()),
            period, &reason);
        if (!reason.isEmpty())
            break;
        return text;
    }
    }
    if (refused)
        *refused = reason;
    return QString();
}

void SIdSearchHandler::search(ZVIdSearchIq &request)
{
    ZVIdSearchIq reply(&m_desc.wire);
    reply.setTo(request.from());
    reply.setId(request.id());
    if (m_desc.repeatPeriod) {
        reply.setStart(request.start());
        reply.setEnd(request.end());
    }
    reply.setType(QXmppIq::Result);

    if (!periodAccepted(request))
        return;
    QString refused;
    const QString text = statement(request, &refused);
    if (!refused.isEmpty()) {
        qDebug() << "station sql refused:" << sender(request) << refused << request.sql();
        refuse(request, m_desc.wire.ns, QStringLiteral("refused: ") + refused, false);
        return;
    }
    if (m_desc.log == SSearchDesc::LogStatement)
        qDebug() << text;
    QStringList keys;
    if (!text.isEmpty()) {
        QString error;
        bool failed = false;
        if (!runStatement(request, request.sql(), text, keys, failed, &error))
            return;
        if (failed)
            setFailure(reply, statementCondition(error), QStringLiteral("search failed: ") + stationErrorText(error, request.sql()));
    }
    if (!filterKeys(request, keys))
        setFailure(reply, QXmppStanza::Error::InternalServerError, QStringLiteral("search failed: ") + m_desc.wire.ns);
    for (const QString &key : qAsConst(keys))
        reply.addId(key);
    send(reply);
}

bool SIdSearchHandler::periodAccepted(const ZVIdSearchIq &request)
{
    // Only a period the search applies is looked at.
    if (m_desc.shape == SSearchDesc::Plain)
        return true;
    const QString why = dateRefusal({QStringLiteral("start"), QStringLiteral("end")},
                                    {request.startText(), request.endText()});
    if (why.isEmpty())
        return true;
    qDebug().noquote() << "search refused:" << sender(request) << why;
    refuse(request, m_desc.wire.ns, QXmppStanza::Error::BadRequest, why);
    return false;
}

bool SIdSearchHandler::runStatement(const QXmppIq &request, const QString &sql, const QString &text,
                                    QStringList &keys, bool &failed, QString *failure)
{
    SEntityRegistry *reg = registry();
    QString error;
    QString refused;
    SqlGuardRule whole = m_desc.rule;
    whole.mode = SqlGuardRule::Statement;
    const bool ok = reg && reg->stationSql()
        && reg->stationSql()->run(
            database(), text, whole, scopeOf(request),
            [&](const QSqlQuery &q) {
                const int idx = q.record().indexOf(m_desc.keyColumn);
                keys << (idx < 0 ? QString() : q.value(idx).toString());
            },
            &refused, &error);
    if (!refused.isEmpty()) {
        qDebug() << "station sql refused:" << sender(request) << refused << sql;
        refuse(request, m_desc.wire.ns, QStringLiteral("refused: ") + refused, false);
        return false;
    }
    if (m_desc.log == SSearchDesc::LogExecuted)
        qDebug() << text;
    if (!ok) {
        qDebug() << "search failed:" << sender(request) << error;
        failed = true;
        if (failure)
            *failure = error.isEmpty() ? QStringLiteral("no database") : error;
    }
    return true;
}

bool SIdSearchHandler::filterKeys(const ZVIdSearchIq &request, QStringList &keys)
{
    Q_UNUSED(request)
    Q_UNUSED(keys)
    return true;
}

SNotServedHandler::SNotServedHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                                     const QString &ns)
    : SHandler(server, personManager, parent), m_ns(ns)
{
}

void SNotServedHandler::handleIq(QDomElement stanza)
{
    ZVBaseIq request(m_ns);
    request.parse(stanza);
    if (request.type() != QXmppIq::Get && request.type() != QXmppIq::Set)
        return;
    ZVBaseIq reply(m_ns);
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Error);
    reply.setError(QXmppStanza::Error(QXmppStanza::Error::Cancel, QXmppStanza::Error::FeatureNotImplemented,
                                      QStringLiteral("not served")));
    send(reply);
}
