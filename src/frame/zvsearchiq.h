#pragma once

#include <QList>
#include <QString>

#include <QXmppIq.h>

// The user search stanza: `query` in "urn:xmpp:zvsearch" with the fragment
// in `search`, and one `item` with a `jid` per account found.
class ZVSearchIq : public QXmppIq
{
public:
    struct Row
    {
        QString jid;
    };

    static const char *const kNamespace;

    ZVSearchIq();
    ~ZVSearchIq() override;

    QString searchText() const { return m_search; }
    void setSearchText(const QString &text) { m_search = text; }
    QList<Row> items() const { return m_items; }
    void addItem(const Row &row) { m_items.append(row); }

    // True when the first `query` child of the element is in "urn:xmpp:zvsearch".
    static bool isSearchIq(const QDomElement &element);

protected:
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_search;
    QList<Row> m_items;
};
