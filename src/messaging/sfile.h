#pragma once

#include <QDomElement>
#include <QMutex>

#include <QXmppServerExtension.h>

#include "protocol/zventityiq.h"
#include "frame/sentityhandler.h"

class SHost;

using ZVFileIq = ZVEntityIq;

// The uploaded-file records on the shared frame, as the extension answers
// them: keyed by the number the database gives a record; a record is
// written only by the account it names (an existing one by the account it
// already names).
class SFileRecords : public SEntityHandler
{
    Q_OBJECT
public:
    SFileRecords(SHost *server, QObject *parent, const SEntityDesc &desc);

    // Where a new record's URLs point: base, port, "uploads" and "upload".
    // The file store's address, given in new records; it may change while
    // request threads read it.
    void setHttpServer(const QString &baseUrl, int port)
    {
        QMutexLocker lock(&m_httpLock);
        m_baseUrl = baseUrl;
        m_port = port;
    }
    QString baseUrl() const
    {
        QMutexLocker lock(&m_httpLock);
        return m_baseUrl;
    }
    int port() const
    {
        QMutexLocker lock(&m_httpLock);
        return m_port;
    }

protected:
    QString requestRefusal(const ZVEntityIq &request) override;
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;
    void filterReply(ZVEntityIq &reply, const ZVEntityIq &request) override;
    void announce(ZVEntityIq &reply) override;

private:
    mutable QMutex m_httpLock;
    QString m_baseUrl = QStringLiteral("http://127.0.0.1");
    int m_port = 6060;
};

// Uploaded-file records: the extension answers "urn:xmpp:zvfile" itself.
class SFile : public QXmppServerExtension
{
    Q_OBJECT
public:
    SFile(SHost *server, const SEntityDesc &desc);
    static const ZVStanzaDesc &wire();

    bool handleStanza(const QDomElement &element) override;
    void setHttpServer(const QString &baseUrl, int port);
    QString baseUrl() const { return m_records->baseUrl(); }
    int port() const { return m_records->port(); }

private:
    SFileRecords *m_records;
};
