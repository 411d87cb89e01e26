#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVector>

// The secondary indexes of the server's tables: what a station's reads need
// so that they cost what its own store holds, not what the whole installation
// holds. The tables' creation texts stay as they are; the server adds these
// at every start with CREATE INDEX IF NOT EXISTS, so a database of an earlier
// version gains them at its next start with no row changed.
//
// A table whose primary key, unique key or a foreign key's index already
// starts with the column a read narrows by has no entry here.
namespace ZVIndexes {

struct Index
{
    QString table;
    QString name;        // unique within the table; "zv_" prefix
    QStringList columns; // in index order
    QString why;         // the reads that need it
};

// Every index, grouped by area.
const QVector<Index> &all();

// The CREATE INDEX IF NOT EXISTS text of an index; its table in `schema`,
// or in the connection's database when that is empty.
QString createStatement(const Index &index, const QString &schema = QString());

// Creates the indexes the tables lack, on an open connection: the tables of
// `schema`, or of the connection's database when that is empty. Each is a statement (and a commit) of its own: the missing ones
// are spread over a few connections cloned from `db`. Empty on success, else
// what failed (every index that could be made is made).
QString create(QSqlDatabase &db, const QString &schema = QString());

} // namespace ZVIndexes
