#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Prepared statements kept per connection and statement text (a bounded
// number; the one used longest ago goes first): a statement
// on a hot road is prepared once and afterwards only executed. The query
// returned shares its prepared statement with the cache; bind every
// placeholder before each exec. One thread per connection, as always.
QSqlQuery zvPrepared(const QSqlDatabase &db, const QString &text);
// Drops the kept statements of a connection (after it was lost and reopened).
void zvForgetPrepared(const QSqlDatabase &db);
// Lets go of the rows the calling thread's kept statements still hold from
// their last execution (a read's whole result stays with its statement
// until the next one): called when a request is done, so that a large read
// does not stay in memory until its statement runs again.
void zvReleaseResults();
