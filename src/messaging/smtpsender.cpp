/*
 * Turns one mail into RFC 5322 text and delivers it over SMTPS with libcurl, blocking until the
 * dialogue ends. The sender builds the complete message in memory first, then libcurl pulls it out
 * piece by piece through a read callback. Envelope addresses are set apart from the header lines,
 * though both come from the same mail. The only state that outlives a call is libcurl's one-time
 * initialisation.
 */
#include "messaging/smtpsender.h"

#include <QLocale>
#include <QRegularExpression>
#include <curl/curl.h>
#include <mutex>

namespace {

QByteArray encodedWord(const QString &text)
{
    QString clean = text;
    clean.replace(QRegularExpression(QStringLiteral("[\\r\\n]+")), QStringLiteral(" "));
    const QByteArray utf8 = clean.toUtf8();
    QByteArray out;
    // 45 bytes of UTF-8 give 60 characters of base64: words stay under 76.
    int i = 0;
    while (i < utf8.size()) {
        // With two-byte characters throughout, byte 45 is a continuation byte, so the word takes
        // 44. The floor of 1 keeps the outer loop advancing even on malformed input.
        int n = qMin(45, utf8.size() - i);
        // Never cut inside a UTF-8 sequence.
        while (n > 1 && i + n < utf8.size() && (uchar(utf8.at(i + n)) & 0xC0) == 0x80)
            --n;
        // A line break plus a space continues the same header, and readers drop that gap between
        // adjacent encoded words, so the text joins up again.
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + utf8.mid(i, n).toBase64() + "?=";
        i += n;
    }
    return out;
}

QByteArray mailbox(const QString &name, const QString &address)
{
    if (name.isEmpty())
        return "<" + address.toUtf8() + ">";
    return encodedWord(name) + " <" + address.toUtf8() + ">";
}

struct Upload
{
    QByteArray data;
    qsizetype offset = 0;
};

size_t readChunk(char *buffer, size_t size, size_t count, void *user)
{
    auto *up = static_cast<Upload *>(user);
    const size_t room = size * count;
    const size_t left = size_t(up->data.size() - up->offset);
    const size_t n = qMin(room, left);
    // A 100-byte message read with room for 64 gives 64, then 36, then 0; that 0 tells libcurl the
    // upload is complete.
    memcpy(buffer, up->data.constData() + up->offset, n);
    up->offset += qsizetype(n);
    return n;
}

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

bool SmtpSender::isUsableAddress(const QString &address)
{
    static const QRegularExpression ok(QStringLiteral("^[^\\s<>\"(),;:\\\\]+@[^\\s<>\"(),;:\\\\@]+$"));
    return address.isEmpty() || ok.match(address).hasMatch();
}

QByteArray SmtpSender::buildMessage(const ZVMail &mail, const QDateTime &date)
{
    QByteArray m;
    // The C locale keeps day and month names English, and converting to UTC makes the fixed +0000
    // true: 14:30 at UTC+2 is written as 12:30.
    m += "Date: " + QLocale::c().toString(date.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1()
        + " +0000\r\n";
    m += "From: " + mailbox(mail.fromName, mail.from) + "\r\n";
    m += "To: " + mailbox(mail.toName, mail.to) + "\r\n";
    m += "Subject: " + encodedWord(mail.subject) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "\r\n";
    const QByteArray body = mail.body.toUtf8().toBase64();
    // 200 base64 characters become lines of 76, 76 and 48; an empty body adds none.
    for (int i = 0; i < body.size(); i += 76)
        m += body.mid(i, 76) + "\r\n";
    return m;
}

SmtpSender::Result SmtpSender::send(const SmtpAccount &account, const ZVMail &mail)
{
    globalInit();
    CURL *curl = curl_easy_init();
    if (!curl)
        return ConnectFailed;
    // libcurl keeps only pointers to this and to the recipient list, so both must last until the
    // transfer returns.
    Upload up;
    up.data = buildMessage(mail, QDateTime::currentDateTime());
    const QByteArray url = QStringLiteral("smtps://%1:%2").arg(account.host).arg(account.port).toUtf8();
    const QByteArray user = account.user.toUtf8();
    const QByteArray password = account.password.toUtf8();
    const QByteArray from = "<" + mail.from.toUtf8() + ">";
    const QByteArray to = "<" + mail.to.toUtf8() + ">";
    const QByteArray ca = account.caFile.toUtf8();
    struct curl_slist *rcpt = curl_slist_append(nullptr, to.constData());

    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    if (!ca.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Timeouts must not rely on signals when sending runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(account.timeoutSeconds));
    // Bounds the whole transfer, connecting included: 30 gives 30 seconds to connect and 60
    // overall.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(account.timeoutSeconds * 2));

    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);

    // A timeout at any stage counts as ConnectFailed, even after data has gone out.
    switch (rc) {
    case CURLE_OK:
        return Sent;
    case CURLE_LOGIN_DENIED:
        return LoginFailed;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
        return ConnectFailed;
    default:
        return SendFailed;
    }
}
