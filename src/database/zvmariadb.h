#pragma once

#include <QString>

// The server's own Qt SQL driver over the MariaDB client library.
//
// It answers like Qt's MySQL driver (same value types, same NULL rule for
// bound values, the same connect options that the server uses), with one
// difference that matters under load: a prepared statement is executed
// without first resetting it on the server, so a reused statement costs one
// round trip instead of two. Results are always read completely into client
// memory before the first row is handed out.
namespace ZVMariaDb {
// The driver name for QSqlDatabase::addDatabase; registers the driver on
// first use.
QString driverName();
}
