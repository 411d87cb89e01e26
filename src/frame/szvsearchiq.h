#pragma once

#include <QString>

#include <QXmppServerExtension.h>

class ZVSearchIq;

// The user search: answers a get in "urn:xmpp:zvsearch" with the accounts
// whose gid contains the fragment (LIKE rules: "%" and "_" are wildcards).
class SZVSearchIq : public QXmppServerExtension
{
    Q_OBJECT
public:
    SZVSearchIq();
    ~SZVSearchIq() override;

    QString tableName() const { return m_tableName; }

    bool handleStanza(const QDomElement &stanza) override;
    void search(const ZVSearchIq &request);

private:
    QString m_tableName;
};
