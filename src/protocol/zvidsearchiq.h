#pragma once

#include <QDateTime>
#include <QStringList>

#include <QXmppIq.h>

// Wire form of an id search: the station's SQL text (and for some searches a
// period and a tail) in the request, the keys of the rows found in the reply.
struct ZVSearchWire
{
    QString ns;
    QString keyAttr = QStringLiteral("id"); // attribute of each `item`
    bool hasTail = false;
    QString tailAttr = QStringLiteral("tail"); // name of the tail attribute
    bool hasPeriod = false;
};

class ZVIdSearchIq : public QXmppIq
{
public:
    explicit ZVIdSearchIq(const ZVSearchWire *wire);

    QStringList ids() const { return m_ids; }
    void addId(const QString &id) { m_ids.append(id); }
    QString sql() const { return m_sql; }
    void setSql(const QString &s) { m_sql = s; }
    QString tail() const { return m_tail; }
    void setTail(const QString &s) { m_tail = s; }
    QDateTime start() const { return m_start; }
    // The period's texts as sent (a text that is no date reads as no bound).
    QString startText() const { return m_startText; }
    QString endText() const { return m_endText; }
    void setStart(const QDateTime &d) { m_start = d; }
    QDateTime end() const { return m_end; }
    void setEnd(const QDateTime &d) { m_end = d; }

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    const ZVSearchWire *m_wire;
    QStringList m_ids;
    QString m_sql;
    QString m_tail;
    QString m_startText;
    QString m_endText;
    QDateTime m_start;
    QDateTime m_end;
};
