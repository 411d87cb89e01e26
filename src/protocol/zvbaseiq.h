#pragma once

#include <QList>
#include <QString>

#include <QXmppIq.h>

#include "protocol/zvitem.h"

// An IQ whose single `query` element in a given namespace carries rows.
class ZVBaseIq : public QXmppIq
{
public:
    explicit ZVBaseIq(const QString &xmlns = QString());
    ~ZVBaseIq() override;

    QList<ZVItem> items() const { return m_items; }
    const QList<ZVItem> &itemsRef() const { return m_items; }
    void addItem(const ZVItem &item) { m_items.append(item); }
    void clearItems() { m_items.clear(); }

    QString xmlns() const { return m_xmlns; }
    void setXmlns(const QString &ns) { m_xmlns = ns; }

    QString version() const { return m_version; }
    void setVersion(const QString &v) { m_version = v; }

    bool versionControl() const { return m_versionControl; }
    void setVersionControl(bool v) { m_versionControl = v; }

    QString itemsToJson() const;

    // Writes the `xmlns` attribute and the rows into an open `query` element.
    void writeQueryBody(QXmlStreamWriter *writer) const;

    // The whole stanza as XML text (what the server sends).
    QString toXmlText() const;

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

protected:
    QList<ZVItem> m_items;
    QString m_xmlns;
    QString m_version;
    bool m_versionControl = true;
};
