/*
 * Runs openssl as a child process, and waits for it, to write a self-signed certificate and an
 * unencrypted key.
 */
#include "testcertificate.h"

#include <QHostAddress>
#include <QProcess>
#include <QStringList>

namespace testcert {

QString certPath(const QString &dir) { return dir + QStringLiteral("/cert.pem"); }
QString keyPath(const QString &dir) { return dir + QStringLiteral("/key.pem"); }

int make(const QString &dir, const QString &subject)
{
    QStringList args{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=") + subject};
    // QHostAddress is null for text that is no IP address, so a host name gets the common name
    // alone.
    if (!QHostAddress(subject).isNull())
        args << QStringLiteral("-addext") << QStringLiteral("subjectAltName=IP:") + subject;
    args << QStringLiteral("-keyout") << keyPath(dir) << QStringLiteral("-out") << certPath(dir);
    // Gives -2 when openssl cannot be started and -1 when it crashes.
    return QProcess::execute(QStringLiteral("openssl"), args);
}

} // namespace testcert
