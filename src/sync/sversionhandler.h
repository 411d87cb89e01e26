#pragma once

#include <QDomElement>

#include "server/shandler.h"
#include "server/sservices.h"
#include "server/sidsearchhandler.h"

class ZVVersionIq;

// The per-store version counters in version_tb: read and raised by every
// versioned handler, read and written by stations through the version stanza.
class SVersionHandler : public SHandler, public SVersionService
{
    Q_OBJECT
public:
    SVersionHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

    int getVersion(const QString &store, const QString &path) override;
    int incrementVersion(const QString &store, const QString &path);
    int incrementTotalVersion(const QString &store);
    // Raises the path and the store's total, announces both to the store's
    // stations and journals the raise; returns the path's new value.
    int bumpVersion(const QString &store, const QString &path, const QString &requester) override;

    static QString totalPath(const QString &store) { return store + QStringLiteral("/version_tb"); }

Q_SIGNALS:
    void versionChanged(ZVVersionIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVVersionIq &request);
    void set(ZVVersionIq &request);
    void journal(const QString &store, const QString &path, int value, const QString &who);

    int m_defaultVersion = -1;
};

// The id searches of version_tb.
SSearchDesc versionSearchDesc();
