#pragma once

#include "frame/sentityhandler.h"
#include "frame/sservices.h"

// The per-store version counters in version_tb: read and raised by every
// versioned handler, read and written by stations through the version
// stanza. A row's bjid is the store it counts for.
class SVersionHandler : public SEntityHandler, public SVersionService
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

    int getVersion(const QString &store, const QString &path) override;
    int incrementVersion(const QString &store, const QString &path);
    int incrementTotalVersion(const QString &store);
    // Raises the path and the store's total, announces both to the store's
    // stations and journals the raise; returns the path's new value.
    int bumpVersion(const QString &store, const QString &path, const QString &requester) override;

    static QString totalPath(const QString &store) { return store + QStringLiteral("/version_tb"); }

protected:
    // Every requested counter, each once; one that is not stored yet is
    // answered with the default value and status "INIT".
    void get(ZVEntityIq &request) override;
    // The counters asked and the store's total: one statement.
    bool getReadsInOneStatement() const override { return true; }
    // A counter is only ever raised; each row is journalled and the store's
    // total is raised once. A row whose counter is not newer than the stored
    // one is answered as stored.
    void set(ZVEntityIq &request) override;

private:
    void journal(const QString &store, const QString &path, int value, const QString &who);
    bool readVersion(const QString &store, const QString &path, int *value);
    // The row as stored under the row's bjid and table_name (the row itself
    // when it cannot be read).
    ZVItem storedRow(const ZVItem &row);

    int m_defaultVersion = -1;
};
