#include "server/slogingate.h"

#include <QDebug>
#include <QDomElement>

#include <QXmppServer.h>

SLoginGate::SLoginGate() = default;

SLoginGate::~SLoginGate() = default;

bool SLoginGate::isLoggedInSender(const QString &from, const QString &domain)
{
    if (from.isEmpty() || domain.isEmpty())
        return false;
    const int slash = from.indexOf(QLatin1Char('/'));
    const QString bare = slash < 0 ? from : from.left(slash);
    const int at = bare.indexOf(QLatin1Char('@'));
    if (at <= 0)
        return false;
    return bare.mid(at + 1) == domain;
}

bool SLoginGate::handleStanza(const QDomElement &stanza)
{
    const QString from = stanza.attribute(QStringLiteral("from"));
    if (server() && isLoggedInSender(from, server()->domain()))
        return false;
    qDebug() << "dropped a stanza of a stream without login: " << stanza.tagName() << from;
    return true;
}
