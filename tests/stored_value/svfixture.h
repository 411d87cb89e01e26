#pragma once

// Shared helpers of the stored-value tests: reading replies.
#include <QDomElement>
#include <QStringList>
#include <QtTest>

#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace sv {

inline QDomElement query(const QDomElement &iq) { return iq.firstChildElement(QStringLiteral("query")); }

inline QString ns(const QDomElement &iq)
{
    const QDomElement q = query(iq);
    return q.namespaceURI().isEmpty() ? q.attribute(QStringLiteral("xmlns")) : q.namespaceURI();
}

inline QList<QDomElement> items(const QDomElement &iq)
{
    QList<QDomElement> out;
    for (QDomElement e = query(iq).firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement())
        out << e;
    return out;
}

inline QStringList values(const QDomElement &iq, const QString &attr)
{
    QStringList out;
    for (const QDomElement &e : items(iq))
        out << e.attribute(attr);
    return out;
}

// A stanza in the namespace arrived at the station (taken), or null.
inline QDomElement waitNs(TestStation &st, const QString &xmlns, int ms = 3000)
{
    return st.waitFor([xmlns](const QDomElement &e) { return ns(e) == xmlns; }, ms);
}

} // namespace sv
