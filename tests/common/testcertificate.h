#pragma once

#include <QString>

// A self-signed TLS certificate for the tests' servers: openssl writes
// cert.pem and key.pem into a folder (openssl is one of the packages the
// test command installs).
namespace testcert {

QString certPath(const QString &dir);
QString keyPath(const QString &dir);
// Makes the pair in `dir` for `subject`: a host name, or an IP address
// (which the certificate then names as its subjectAltName too). Returns
// openssl's exit code: 0 when it made them.
int make(const QString &dir, const QString &subject = QStringLiteral("zorvik"));

} // namespace testcert
