#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Resident memory of this process (the server runs in it), in KiB.
inline qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The server pings a logged-in stream that has been silent for
// idle_timeout (XEP-0199: an iq get from the domain whose id begins
// "zv-ping-"), and closes it when no answer comes within ping_timeout. A
// test station that may stay silent that long (it waits for a long answer,
// or only listens) answers each such ping as a station does, and sets it
// aside: what it reads is then what it waits for, whenever a ping comes.
class ServerPings
{
public:
    // `bytes` as they came, without the server's pings; a ping not yet whole
    // at their end is held back until it is. The answers to send go to
    // `answers`.
    QByteArray setAside(const QByteArray &bytes, QByteArray *answers)
    {
        static const QByteArray start = "<iq id=\"zv-ping-";
        static const QByteArray end = "</iq>";
        const QByteArray in = m_held + bytes;
        m_held.clear();
        QByteArray out;
        int from = 0;
        for (;;) {
            const int at = in.indexOf(start, from);
            if (at < 0) {
                // What came may end with the start of one.
                int keep = 0;
                for (int n = qMin(int(start.size()) - 1, int(in.size()) - from); n > 0 && keep == 0; --n)
                    if (in.endsWith(start.left(n)))
                        keep = n;
                out += in.mid(from, in.size() - from - keep);
                m_held = in.right(keep);
                return out;
            }
            out += in.mid(from, at - from);
            const int close = in.indexOf(end, at);
            if (close < 0) {
                m_held = in.mid(at);
                return out;
            }
            const int idStart = at + start.size() - int(qstrlen("zv-ping-"));
            const QByteArray id = in.mid(idStart, in.indexOf('"', idStart) - idStart);
            *answers += "<iq type='result' id='" + id + "'/>";
            ++m_count;
            from = close + end.size();
        }
    }
    // The pings answered so far.
    int count() const { return m_count; }

private:
    QByteArray m_held;
    int m_count = 0;
};

// A client stream on a plain socket, written and read without the event
// loop's help: it writes what the connection takes, reads only when asked,
// and keeps little memory of its own (what the connection did not take can
// be dropped).
class RawClient
{
public:
    ~RawClient() { close(); }

    // The server's pings are answered and set aside as they are read (see
    // ServerPings), unless the test looks at them itself.
    void keepPings() { m_keepPings = true; }
    int pingsAnswered() const { return m_pings.count(); }

    // The loopback address the connection comes from (127.0.0.x), for
    // clients that stand for stations of several addresses.
    void setSource(const QByteArray &address) { m_source = address; }

    bool connectTo(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (!m_source.isEmpty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, m_source.constData(), &from.sin_addr) != 1
                || ::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
                return false;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }

    static QByteArray header(const QString &domain, const QByteArray &more = QByteArray())
    {
        return "<?xml version='1.0'?><stream:stream to='" + domain.toUtf8()
            + "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'" + more + '>';
    }

    // The login's steps in one write (header, PLAIN, header, the bind of
    // `resource` as request "bind-1"): the server takes them in order.
    static QByteArray loginSteps(const QString &domain, const QString &user, const QString &password = "pw",
                                 const QString &resource = "raw")
    {
        const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
        return header(domain) + "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain.toBase64()
            + "</auth>" + header(domain) + "<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
            + "<resource>" + resource.toUtf8() + "</resource></bind></iq>";
    }

    // Opens the stream, logs in with PLAIN and binds a resource.
    bool login(quint16 port, const QString &user, const QString &domain, const QString &password = "pw",
               int receiveBuffer = 0)
    {
        const QByteArray plain = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
        return connectTo(port, receiveBuffer) && send(header(domain)) && waitFor("</stream:features>")
            && send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain.toBase64() + "</auth>")
            && waitFor("<success") && send(header(domain)) && waitFor("</stream:features>")
            && send("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>raw</resource>"
                    "</bind></iq>")
            && waitFor("bind-1");
    }

    // A DIGEST-MD5 login (RFC 2831) as a client makes it, up to the step
    // that carries the password check: the mechanism chosen, the server's
    // challenge taken, the response of `user` with `password` at `realm`
    // sent. False when no challenge with a nonce came.
    bool sendDigestResponse(const QString &user, const QString &password, const QString &realm)
    {
        send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='DIGEST-MD5'/>");
        QElapsedTimer t;
        t.start();
        while (!m_in.contains("</challenge>") && t.elapsed() < 30000) {
            if (!readMore())
                return false;
            QTest::qWait(2);
        }
        const int end = m_in.indexOf("</challenge>");
        const int start = m_in.indexOf("<challenge");
        if (end < 0 || start < 0)
            return false;
        const int body = m_in.indexOf('>', start) + 1;
        const QByteArray challenge = QByteArray::fromBase64(m_in.mid(body, end - body));
        m_in.remove(0, end + int(qstrlen("</challenge>")));
        const QRegularExpressionMatch nonce =
            QRegularExpression(QStringLiteral("nonce=\"([^\"]*)\"")).match(QString::fromLatin1(challenge));
        return nonce.hasMatch()
            && send("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                    + digestResponse(user, password, realm, nonce.captured(1).toLatin1()).toBase64() + "</response>");
    }
    // The client's DIGEST-MD5 response to the server's nonce.
    static QByteArray digestResponse(const QString &user, const QString &password, const QString &realm,
                                     const QByteArray &nonce)
    {
        const QByteArray cnonce = "c0ffee4711", nc = "00000001", uri = "xmpp/" + realm.toUtf8();
        auto md5 = [](const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Md5); };
        const QByteArray a1 =
            md5(user.toUtf8() + ':' + realm.toUtf8() + ':' + password.toUtf8()) + ':' + nonce + ':' + cnonce;
        const QByteArray response = md5(md5(a1).toHex() + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:"
                                        + md5("AUTHENTICATE:" + uri).toHex())
                                        .toHex();
        return "username=\"" + user.toUtf8() + "\",realm=\"" + realm.toUtf8() + "\",nonce=\"" + nonce + "\",cnonce=\""
            + cnonce + "\",nc=" + nc + ",qop=auth,digest-uri=\"" + uri + "\",response=" + response + ",charset=utf-8";
    }

    // Writes as much as the connection takes now; the rest as the server
    // reads on (see writeMore).
    bool send(const QByteArray &bytes)
    {
        m_out += bytes;
        writeMore();
        return m_fd >= 0;
    }
    void writeMore()
    {
        while (!m_out.isEmpty() && m_fd >= 0) {
            const ssize_t n = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                return;
            m_out.remove(0, int(n));
        }
    }
    bool allWritten() const { return m_out.isEmpty(); }
    int fd() const { return m_fd; }
    void dropUnsent()
    {
        m_out.clear();
        m_out.squeeze();
    }

    // Reads what has come; false once the server closed the connection.
    bool readMore()
    {
        if (m_fd < 0)
            return false;
        QByteArray answers;
        for (;;) {
            char buf[16384];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                const QByteArray got(buf, int(n));
                m_in += m_keepPings ? got : m_pings.setAside(got, &answers);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_closedByPeer = true;
            if (!answers.isEmpty() && !m_closedByPeer)
                send(answers);
            return !m_closedByPeer;
        }
    }
    bool closedByPeer()
    {
        readMore();
        return m_closedByPeer;
    }
    QByteArray received() const { return m_in; }
    void clearReceived() { m_in.clear(); }

    // (As long as a test station waits for what must come: see kAnswerWaitMs.)
    bool waitFor(const QByteArray &needle, int timeoutMs = 30000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            writeMore();
            readMore();
            const int at = m_in.indexOf(needle);
            if (at >= 0) {
                m_in.remove(0, at + needle.size());
                return true;
            }
            QTest::qWait(2);
        }
        return false;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        dropUnsent();
    }

private:
    QByteArray m_source;
    bool m_keepPings = false;
    ServerPings m_pings;
    int m_fd = -1;
    bool m_closedByPeer = false;
    QByteArray m_in;
    QByteArray m_out;
};
