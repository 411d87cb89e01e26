#pragma once

#include <QDomElement>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "teststation.h"

// Requests of several stations that reach the server together: every
// station is first answered a ping (so each is signed in and idle), then
// each writes all of its requests without waiting for an answer, all
// stations in one pass of the event loop. Returns the answers, in the order
// of `requests` (a null element for one that did not come in time).
inline QList<QDomElement> sendAtOnce(const QList<QPair<TestStation *, QString>> &requests, int timeoutMs = 20000)
{
    QList<TestStation *> stations;
    for (const auto &r : requests)
        if (!stations.contains(r.first))
            stations << r.first;
    QStringList pings;
    for (TestStation *st : stations)
        pings << st->sendXml(QStringLiteral("<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>"));
    for (int i = 0; i < stations.size(); ++i)
        stations.at(i)->waitReply(pings.at(i), timeoutMs);
    QStringList ids;
    for (const auto &r : requests)
        ids << r.first->sendXml(r.second);
    QList<QDomElement> answers;
    for (int i = 0; i < requests.size(); ++i)
        answers << requests.at(i).first->waitReply(ids.at(i), timeoutMs);
    return answers;
}

// The condition element of an error answer ("forbidden", "not-acceptable"...),
// empty for any other answer.
inline QString errorCondition(const QDomElement &iq)
{
    const QDomElement error = iq.firstChildElement(QStringLiteral("error"));
    for (QDomElement e = error.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() != QLatin1String("text"))
            return e.tagName();
    return QString();
}
