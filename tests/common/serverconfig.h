#pragma once

#include <QJsonObject>
#include <QString>

// The configuration of a server on a test database, as the tests write it
// for a server in-process or for the server executable.
namespace serverconfig {

// What every server needs: the database's name and account, the domain and
// the port; the account is the test command's unless given.
QJsonObject database(const QString &databaseName, quint16 port, const QString &domain = QStringLiteral("zorvik"),
                     const QString &databaseUser = QString());
// A server process of the tests' own: the above, its logs in `logFolder`,
// the free password checker, and no out-of-band server, reports,
// settlement or gateway ledger.
QJsonObject process(const QString &databaseName, quint16 port, const QString &logFolder,
                    const QString &domain = QStringLiteral("zorvik"), const QString &databaseUser = QString());

} // namespace serverconfig
