#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The key of a store's name: how the database tells two names apart (see
// ZVSql::nameKey). Two names are one store, one hold and one lane exactly
// when the database takes them for one; the process never compares two
// spellings itself. A name's key is read from the database once, on a
// statement the process sends anyway where it can (the read of an
// account's stores at its login, a claim or renewal of a hold), and kept by
// its exact spelling: the same text always has the same key.
namespace SStoreKeys {

// The key of `name` as read before; empty when it was not read yet. Any
// thread; no database read.
QString known(const QString &name);
// Keeps the key a statement read for `name` (a text of nameKey).
void learn(const QString &name, const QString &key);
// The SQL expression of the key of `expression` (a column or a
// placeholder), as learn takes it.
QString expression(const QString &expression);
// Reads the keys of those of `names` whose key is not known yet, in one
// statement; false when the database did not answer.
bool read(QSqlDatabase db, const QStringList &names);
// The key to lane or hold `name` by: its key, or where it could not be read
// (the database did not answer) a text that no key equals, so that it is
// at most one store too many, never two stores in one.
QString orSpelling(const QString &name);

} // namespace SStoreKeys
