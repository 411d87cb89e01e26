#pragma once

#include <QDomElement>

#include <QXmppServerExtension.h>

#include "protocol/zventityiq.h"

class InBandServer;

using ZVFileIq = ZVEntityIq;

// Uploaded-file records: the extension answers "urn:xmpp:zvfile" itself.
// A new record gets its number from the database and the URLs of the file
// store (base, port, "uploads" and "upload").
class SFile : public QXmppServerExtension
{
    Q_OBJECT
public:
    explicit SFile(InBandServer *server);
    static const ZVStanzaDesc &wire();

    bool handleStanza(const QDomElement &element) override;
    void setHttpServer(const QString &baseUrl, int port);
    QString baseUrl() const { return m_baseUrl; }
    int port() const { return m_port; }

private:
    void get(const ZVFileIq &request);
    void set(const ZVFileIq &request);

    InBandServer *m_server;
    QString m_tableName = QStringLiteral("file_tb");
    QString m_baseUrl = QStringLiteral("http://127.0.0.1");
    int m_port = 6060;
};
