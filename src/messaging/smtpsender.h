#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// One mail as a station asks for it.
struct ZVMail
{
    QString from;
    QString to;
    QString fromName;
    QString toName;
    QString subject;
    QString body;
};

// The SMTP account the server sends through: implicit TLS, one connection
// per mail, login with the account.
struct SmtpAccount
{
    QString host;
    int port = 465;
    QString user;
    QString password;
    QString caFile;       // an extra certificate authority (tests: a local server)
    int timeoutSeconds = 30;
};

class SmtpSender
{
public:
    enum Result { Sent, ConnectFailed, LoginFailed, SendFailed };

    // Blocking: one whole SMTP dialogue. Call it off the main thread.
    static Result send(const SmtpAccount &account, const ZVMail &mail);

    // The message as it goes on the wire: headers, a blank line and the body.
    // Names and subject are encoded words, the body is base64, so no text of
    // the station can start a header line, end the data or issue a command.
    static QByteArray buildMessage(const ZVMail &mail, const QDateTime &date);

    // Addresses usable in the envelope: empty (the null sender) or one
    // address without blanks, angle brackets, quotes or line breaks.
    static bool isUsableAddress(const QString &address);
};
