#pragma once

#include <QDateTime>
#include <QString>

// One change-journal row.
struct ZVChangeListRow
{
    QString name;
    QString value;
    QString id;
    QString item_id;
    QString store;
    QDateTime created_on;
};

// The change journal, as the row helpers and the version counters use it.
class SChangeJournal
{
public:
    virtual ~SChangeJournal() = default;
    virtual bool addChangeList(const ZVChangeListRow &row) = 0;
};

// The per-store version counters that versioned entities read and raise.
class SVersionService
{
public:
    virtual ~SVersionService() = default;
    // -1 while the counter does not exist or on failure.
    virtual int getVersion(const QString &store, const QString &path) = 0;
    // Raises (or creates at 0) the counter; -1 on failure.
    virtual int bumpVersion(const QString &store, const QString &path, const QString &requester) = 0;
};
