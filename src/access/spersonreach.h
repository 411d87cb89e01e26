#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

struct SqlScope;

// A person's address and phones go to the person, to the stores it is tied
// to by more than the store's own word, and to operators: the rule the
// station views apply to the records of a person, decided by the database
// (ZVStationViews::scopeAccounts) on the connection that runs the statement,
// for the server's own reads of those records.
namespace SPersonReach {

// A select of the accounts the scope's sender reaches, for "jid IN (...)";
// its values appended to `binds`. Not for a scope of every row (operators,
// open store access), which limits nothing.
QString accounts(const SqlScope &scope, QVariantList &binds);
// Whether the scope's sender reaches the person `account`, read on `db`
// (the calling thread's connection); false when the read fails.
bool reaches(const QSqlDatabase &db, const SqlScope &scope, const QString &account);

} // namespace SPersonReach
