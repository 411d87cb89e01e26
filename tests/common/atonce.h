#pragma once

// Requests that several stations of one store send at once.
#include <QDomElement>
#include <QList>
#include <QPair>
#include <QStringList>

#include "testserver.h"
#include "teststation.h"

namespace atonce {

// `count` stations registered for `store` and logged in: users prefix1,
// prefix2, ... (the store's account is made when it has none). Empty when
// one of them cannot log in.
inline QList<TestStation *> stations(TestServer &server, const QString &store, const QString &prefix, int count,
                                     QObject *parent)
{
    QStringList users;
    for (int i = 1; i <= count; ++i)
        users << prefix + QString::number(i);
    QList<TestStation *> out;
    if (!server.enrol(store, users))
        return out;
    for (const QString &user : users) {
        TestStation *station = server.loggedIn(user, parent);
        if (!station) {
            qDeleteAll(out);
            return {};
        }
        out << station;
    }
    return out;
}

// Sends requests[i] from stations[i], every one before any answer is read
// (they leave in the same turn of the event loop: a barrier, then all of
// them pipelined), and returns the answers in the same order (a null element
// where none came in time).
inline QList<QDomElement> send(const QList<TestStation *> &stations, const QStringList &requests,
                               int timeoutMs = 20000)
{
    QStringList ids;
    for (int i = 0; i < stations.size(); ++i)
        ids << stations.at(i)->sendXml(requests.at(i));
    QList<QDomElement> answers;
    for (int i = 0; i < stations.size(); ++i)
        answers << stations.at(i)->waitReply(ids.at(i), timeoutMs);
    return answers;
}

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

// The condition element of an error answer ("conflict", ...), empty when it has none.
using zvstanza::errorCondition;

} // namespace atonce
